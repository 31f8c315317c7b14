// The user exit object the entry creates, looked at from inside: what it keeps of the host's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/chai_user_exit.h"
#include "host_records.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

class ChaiUserExitTest : public testing::Test {
  protected:
    void Start() { ASSERT_EQ(m_host.Start(&UserExitInit), 1); }
    CCHAIUserExit& Object() {
        return *static_cast<CCHAIUserExit*>(static_cast<CUserExit*>(m_host.Block().userExit));
    }

    CScriptedModel m_model;
    CSimHost m_host{m_model};
};

TEST_F(ChaiUserExitTest, KeepsTheHostVersion) {
    m_model.SetResult(OpVersion, 0x0001002E);
    Start();
    EXPECT_EQ(Object().HostVersion(), 0x0001002E);
    EXPECT_EQ(Object().HostVersion() >> 16, 1);
    EXPECT_EQ(Object().HostVersion() & 0xFFFF, 46);
}

TEST_F(ChaiUserExitTest, VersionIsZeroWithoutACallback) {
    m_host.Block().hostCallback = nullptr;
    Start();
    EXPECT_EQ(Object().HostVersion(), 0);
}

TEST_F(ChaiUserExitTest, InitKeepsTheFourTextsInUtf8) {
    m_model.SetText(OpProductName, "Caf\xE9 Host");
    m_model.SetText(OpProductDescription, "Description \x80");
    m_model.SetText(OpSerialNumber, "SN-1");
    m_model.SetText(OpEngineName, "Engine");
    Start();
    EXPECT_EQ(m_host.Dispatch(OpInitUserExit), 1);
    EXPECT_EQ(Object().HostProductName(), "Caf\xC3\xA9 Host");
    EXPECT_EQ(Object().HostProductDescription(), "Description \xE2\x82\xAC");
    EXPECT_EQ(Object().HostSerialNumber(), "SN-1");
    EXPECT_EQ(Object().HostEngineName(), "Engine");
    EXPECT_TRUE(Object().IsEngineStarted());
    EXPECT_NE(Object().m_chai, nullptr);
}

// The four texts share one buffer cleared once: a text the host leaves alone repeats the one before.
TEST_F(ChaiUserExitTest, TextsTheHostDoesNotWriteRepeatThePreviousOne) {
    m_model.SetText(OpProductName, "Only Name");
    Start();
    m_host.Dispatch(OpInitUserExit);
    EXPECT_EQ(Object().HostProductName(), "Only Name");
    EXPECT_EQ(Object().HostProductDescription(), "Only Name");
    EXPECT_EQ(Object().HostSerialNumber(), "Only Name");
    EXPECT_EQ(Object().HostEngineName(), "Only Name");
}

TEST_F(ChaiUserExitTest, HostWritingNothingLeavesAllTextsEmpty) {
    Start();
    m_host.Dispatch(OpInitUserExit);
    EXPECT_EQ(Object().HostProductName(), "");
    EXPECT_EQ(Object().HostProductDescription(), "");
    EXPECT_EQ(Object().HostSerialNumber(), "");
    EXPECT_EQ(Object().HostEngineName(), "");
}

// A host that fills a whole field without its zero: the module reads the 256 bytes and not one more.
TEST_F(ChaiUserExitTest, UnterminatedHostTextIsReadToTheFieldEnd) {
    m_model.SetHandler(OpProductName, [](const CHostRequest& request) -> int64_t {
        std::memset(request.As<TextRecord>()->text, 'A', TextFieldSize);
        return 1;
    });
    m_model.SetText(OpSerialNumber, "SN");
    Start();
    m_host.Dispatch(OpInitUserExit);
    EXPECT_EQ(Object().HostProductName(), std::string(TextFieldSize, 'A'));
    EXPECT_EQ(Object().HostProductDescription(), std::string(TextFieldSize, 'A'));
    EXPECT_EQ(Object().HostSerialNumber(), "SN");
}

TEST_F(ChaiUserExitTest, QueryFeatureAndMidiDataAnswerZero) {
    Start();
    FeatureRecord feature{0, -1, QV_FEATURE_TK_BANK};
    EXPECT_EQ(m_host.Dispatch(OpQueryFeature | FlagGet, &feature), 0);
    // The bytes are wrapped and dropped; ASan sees that no more than `length` of them are read.
    const uint8_t shortMessage[] = {0x90, 0x40, 0x7F};
    uint8_t sysex[300] = {0xF0};
    sysex[299] = 0xF7;
    const MidiDataRecord records[] = {
        {1, 0, shortMessage, 3, 0},  {2, 0, sysex, 300, 0},      {3, 0, nullptr, 5, 0},
        {4, 0, shortMessage, -1, 0}, {5, 0, shortMessage, 0, 0},
    };
    for (MidiDataRecord midi : records) {
        EXPECT_EQ(m_host.Dispatch(OpMidiData, &midi), 0) << "record " << midi.tag;
    }
}

}  // namespace
