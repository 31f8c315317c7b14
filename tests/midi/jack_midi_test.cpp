// The class library over JACK: the peer's ports are the installed drivers, a device opened by a port's name
// receives and sends through a port of its own connected to it, and a port that goes and comes back is
// connected again.
#include <gtest/gtest.h>

#include "jack_peer.h"
#include "jack_server.h"
#include "midi/midi_device_lists.h"
#include "midi/midi_out_device.h"
#include "midi_fixture.h"
#include "platform/midi_backend.h"

namespace {

class JackMidiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!m_server.Start(error))
            GTEST_SKIP() << "no JACK server for this test: " << error;
        ASSERT_TRUE(platform::UseMidiBackend(platform::MidiBackend::Jack, &error)) << error;
        ASSERT_TRUE(m_peer.Open("peer", error)) << error;
    }
    void TearDown() override {
        m_peer.Close();
        std::string error;
        EXPECT_TRUE(platform::UseMidiBackend(platform::MidiBackend::Virtual, &error)) << error;
        m_server.Stop();
    }

    qvjack::JackServer m_server;
    qvjack::JackPeer m_peer;
};

template <class List>
bool Lists(List& list, const std::string& name) {
    list.Load();
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.m_names[static_cast<size_t>(i)] == name)
            return true;
    return false;
}

TEST_F(JackMidiTest, PeerPortsAreTheDriversAndMessagesPassBothWays) {
    CMidiInDeviceList inputs;
    CMidiOutDeviceList outputs;
    EXPECT_TRUE(Lists(inputs, m_peer.OutName()));
    EXPECT_TRUE(Lists(outputs, m_peer.InName()));
    EXPECT_FALSE(Lists(inputs, m_peer.InName())) << "an input port is not a source";

    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    EXPECT_EQ(in.GetName(), m_peer.OutName());
    ASSERT_TRUE(m_peer.WaitConnected());
    m_peer.Send({0xB0, 74, 100});
    m_peer.Send({0x91, 60, 0});  // Note On velocity 0 arrives as Note Off, as from any driver
    m_peer.Send({0xF0, 0x7D, 0x01, 0xF7});
    ASSERT_TRUE(in.WaitFor(3));
    EXPECT_EQ(in.Messages(),
              (std::vector<std::string>{"ControlChange 0 74 100", "NoteOff 1 60 64", "SysEx F0 7D 01 F7"}));

    CMidiOutDevice out;
    ASSERT_TRUE(out.Open(m_peer.InName().c_str()));
    ASSERT_TRUE(m_peer.WaitInConnected());
    EXPECT_TRUE(out.SendControlChange14(2, 7, 0x3FFF));
    EXPECT_TRUE(out.SendPitchBend(0, 0x2000));
    ASSERT_TRUE(m_peer.WaitFor(3));
    EXPECT_EQ(m_peer.Received(),
              (std::vector<qvjack::Bytes>{{0xB2, 7, 0x7F}, {0xB2, 39, 0x7F}, {0xE0, 0x00, 0x40}}));
    EXPECT_TRUE(out.Close());
    EXPECT_TRUE(in.Close());
}

TEST_F(JackMidiTest, APortThatComesBackIsConnectedAgain) {
    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    ASSERT_TRUE(m_peer.WaitConnected());
    m_peer.DropOut();
    ASSERT_TRUE(m_peer.RestoreOut());
    ASSERT_TRUE(m_peer.WaitConnected()) << "the back-end did not connect the port again";
    m_peer.Send({0xB0, 1, 2});
    ASSERT_TRUE(in.WaitFor(1));
    EXPECT_EQ(in.Messages(), (std::vector<std::string>{"ControlChange 0 1 2"}));
}

TEST_F(JackMidiTest, StreamsAndAbsentPortsAreRefused) {
    CMidiOutDevice out;
    EXPECT_FALSE(out.Open("nobody:nothing"));
    std::string error;
    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    EXPECT_FALSE(platform::UseMidiBackend(platform::MidiBackend::Virtual, &error)) << "a port is open";
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(in.Close());
}

}  // namespace
