// Every request of the module answered from the host model, by the text-field rule, and the empty answer
// for whatever the host does not have.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fake_module.h"
#include "host_records.h"
#include "sim_host.h"
#include "sim_model.h"
#include "test_model.h"

namespace {

// Runs the fake module against a host that answers from the model. m_module must exist before
// SetUp, because Entry attaches the newest CFakeModule to the block. m_host is declared last, so
// it is destroyed first, while the model and the module are still there.
class AnswersTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_host.Start(&CFakeModule::Entry), 1); }

    CSimModel m_model{TestModel()};
    CFakeModule m_module;
    CSimHost m_host{m_model};
};

// A record whose text fields hold junk without a terminating zero, as a careless caller would pass it.
template <typename Record>
Record Junk() {
    // Each byte becomes 0x58, so an index that a test forgets to set reads as 0x58585858 and finds
    // nothing. A test therefore sets the index fields it needs after calling Junk.
    Record record;
    std::memset(&record, 'X', sizeof record);
    return record;
}

TEST_F(AnswersTest, CountsAndCurrents) {
    struct Case {
        uint32_t opcode;
        int64_t a;
        int64_t answer;
    };
    // Zero has two meanings here: a real index or count of 0, and the answer for something that
    // does not exist. The version packs two numbers, 2 in the high half and 5 in the low 16 bits,
    // which makes 131077.
    const Case cases[] = {
        {OpVersion, 0, (2 << 16) + 5},
        {OpTrackCount | FlagGet, 0, 2},
        {OpPerformanceCount, 0, 2},
        {OpPerformanceCount, 1, 0},
        {OpPerformanceCount, 2, 0},
        {OpPerformanceCount, -1, 0},
        {OpCurrentPerformance, 0, 0},
        {OpCurrentPerformance, 1, 0},
        {OpPlugInCount, 0, 2},
        {OpPlugInCount, 1, 1},
        {OpPlugInCount, 7, 0},
        {OpBankCount, 0, 2},
        {OpBankCount, 1, 0},
        {OpCurrentBank, 0, 1},
        {OpCurrentBank, 1, 0},
        {OpCurrentBank, 0x100000000LL, 1},  // the integer is the low 32 bits of a
        {OpAvailablePlugInCount, 0, 2},     // b is not loadable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_module.Call(c.opcode, c.a), c.answer)
            << "opcode " << (c.opcode & OpcodeNumberMask) << " a " << c.a;
    }

    struct PairCase {
        uint32_t opcode;
        PairRecord record;
        int64_t answer;
    };
    // Track 0 has a plug-in at position 0 and an empty position 1, while track 1 has a plug-in
    // without programs or parameters. An empty position, a missing position and a plug-in with
    // nothing to count all answer 0.
    const PairCase pairs[] = {
        {OpProgramCount | FlagGet, {0, 0}, 2},   {OpProgramCount | FlagGet, {0, 1}, 0},
        {OpProgramCount | FlagGet, {1, 0}, 0},   {OpCurrentProgram | FlagGet, {0, 0}, 1},
        {OpCurrentProgram, {0, 5}, 0},           {OpPlugInVersion, {0, 0}, 7},
        {OpPlugInVersion, {-1, 0}, 0},           {OpParameterCount | FlagGet, {0, 0}, 2},
        {OpParameterCount | FlagGet, {1, 0}, 0}, {OpParameterCount | FlagGet, {0, -3}, 0},
    };
    // The loop variable is a copy, so the table can stay const while the host gets a record it may
    // write to.
    for (PairCase c : pairs) {
        EXPECT_EQ(m_module.Call(c.opcode, &c.record), c.answer)
            << "opcode " << (c.opcode & OpcodeNumberMask) << " (" << c.record.track << "," << c.record.second
            << ")";
    }
    // Starts at a value other than the model's tempo, so that 100.0 afterwards can only have been
    // written by the host.
    double tempo = 0.0;
    EXPECT_EQ(m_module.Call(OpTempo | FlagGet, &tempo), 1);
    EXPECT_EQ(tempo, 100.0);
    // No notice comes of a question.
    m_host.WaitIdle();
    EXPECT_TRUE(m_host.Transcript().Notices().empty());
}

TEST_F(AnswersTest, TextsFollowTheFieldRuleAndWhatIsMissingIsEmpty) {
    // The engine texts; the product name is cut to 255 characters and a zero.
    TextRecord text = Junk<TextRecord>();
    EXPECT_EQ(m_module.Call(OpProductName | FlagGet, &text), 1);
    EXPECT_EQ(FieldText(text.text), std::string(255, 'P'));
    EXPECT_EQ(text.text[255], '\0');
    // Filled with junk again, so that nothing left from the product name can help the next check
    // to pass.
    text = Junk<TextRecord>();
    EXPECT_EQ(m_module.Call(OpEngineName | FlagGet, &text), 1);
    EXPECT_EQ(FieldText(text.text), "Engine");

    TrackTextRecord track = Junk<TrackTextRecord>();
    track.track = 1;
    EXPECT_EQ(m_module.Call(OpTrackName, &track), 1);
    EXPECT_EQ(FieldText(track.name), "T1");
    EXPECT_EQ(std::string(track.reserved, 4), "XXXX");  // the host leaves the rest of the record alone
    // Track 2 does not exist. The name must still be overwritten with an empty text, or the module
    // would read the junk as a name.
    track = Junk<TrackTextRecord>();
    track.track = 2;
    EXPECT_EQ(m_module.Call(OpTrackName, &track), 0);
    EXPECT_EQ(FieldText(track.name), "");

    struct IndexCase {
        uint32_t opcode;
        int32_t track, index;
        const char* name;
    };
    for (IndexCase c :
         {IndexCase{OpPerformanceName, 0, 1, "Perf1"}, IndexCase{OpPerformanceName, 0, 2, ""},
          IndexCase{OpPerformanceName, 1, 0, ""}, IndexCase{OpBankName | FlagGet, 0, 0, "B0"},
          IndexCase{OpBankName | FlagGet, 0, -1, ""}, IndexCase{OpBankName | FlagGet, 9, 0, ""}}) {
        IndexTextRecord record = Junk<IndexTextRecord>();
        record.track = c.track;
        record.index = c.index;
        // In this table an empty name stands for something the host does not have, so the expected
        // answer of 1 or 0 follows from the name. The two tables below work the same way.
        EXPECT_EQ(m_module.Call(c.opcode, &record), *c.name != '\0' ? 1 : 0) << c.track << "/" << c.index;
        EXPECT_EQ(FieldText(record.name), c.name);
    }

    struct PositionCase {
        uint32_t opcode;
        int32_t track, position;
        const char* text;
    };
    // Position 1 of track 0 is in the chain but empty, and position 2 lies past its end; both give
    // an empty text and the answer 0. The last row does the same for a negative track.
    for (PositionCase c :
         {PositionCase{OpPlugInPresent, 0, 0, "Alpha Title"}, PositionCase{OpPlugInPresent, 0, 1, ""},
          PositionCase{OpPlugInPresent, 0, 2, ""}, PositionCase{OpPlugInTitle | FlagGet, 1, 0, "Beta"},
          PositionCase{OpPlugInInputName | FlagGet, 0, 0, "Alpha In"},
          PositionCase{OpPlugInInputName | FlagGet, -5, 0, ""}}) {
        PositionTextRecord record = Junk<PositionTextRecord>();
        record.track = c.track;
        record.position = c.position;
        EXPECT_EQ(m_module.Call(c.opcode, &record), *c.text != '\0' ? 1 : 0) << c.track << "/" << c.position;
        EXPECT_EQ(FieldText(record.text), c.text);
    }

    // The plug-in has two programs, so 1 is the last valid index, 2 is just past the end and -1
    // lies before the start.
    for (auto [program, name] : {std::pair{1, "P1"}, std::pair{2, ""}, std::pair{-1, ""}}) {
        ProgramTextRecord record = Junk<ProgramTextRecord>();
        record.track = 0;
        record.position = 0;
        record.program = program;
        EXPECT_EQ(m_module.Call(OpProgramName | FlagGet, &record), *name != '\0' ? 1 : 0);
        EXPECT_EQ(FieldText(record.name), name);
    }
}

TEST_F(AnswersTest, ParameterInfoFollowsTheValue) {
    struct Case {
        int32_t track, position, index;
        double value;  // set first when not NaN
        int64_t answer;
        double reported;
        const char* name;
        const char* label;
        const char* display;
    };
    // The rows share one model and run in order, so a value set by one row stays for the later
    // ones. NAN means that the row asks for the value as it stands: Gain reads 0.25 in the first
    // row and 0.75 once the second has set it.
    const Case cases[] = {
        {0, 0, 0, NAN, 1, 0.25, "Gain", "dB", "-5.0"},
        {0, 0, 0, 0.75, 1, 0.75, "Gain", "dB!", "5.0"},  // the upper segment has a label of its own
        {0, 0, 1, NAN, 1, 0.0, "Mode", "", "Off"},
        {0, 0, 1, 0.5, 1, 0.5, "Mode", "", "On"},
        {0, 0, 2, NAN, 0, 0.0, "", "", ""},
        {0, 1, 0, NAN, 0, 0.0, "", "", ""},
        {3, 0, 0, NAN, 0, 0.0, "", "", ""},
    };
    for (const Case& c : cases) {
        if (!std::isnan(c.value)) {
            // The change is made in the model directly, and the test does nothing with the notices
            // collected for it. A null result means success; otherwise the result is the text of
            // the error.
            CNoticeBatch notices;
            ASSERT_EQ(m_model.SetParameter(c.track, c.position, c.index, c.value, notices), nullptr);
        }
        ParameterRecord record = Junk<ParameterRecord>();
        record.track = c.track;
        record.position = c.position;
        record.index = c.index;
        EXPECT_EQ(m_module.Call(OpParameterInfo | FlagGet, &record), c.answer) << c.index;
        // For a missing parameter the value must be overwritten with 0.0 too, just as the texts
        // are emptied.
        EXPECT_EQ(record.value, c.reported);
        EXPECT_EQ(FieldText(record.name), c.name);
        EXPECT_EQ(FieldText(record.label), c.label);
        EXPECT_EQ(FieldText(record.display), c.display);
    }
    // Without a display the value shows with three decimals: Gamma, in track 0's other performance.
    CNoticeBatch notices;
    // The other performance brings its own chain, so track 0, position 0 now holds Gamma. The
    // zeroed record below asks for exactly that place and for parameter 0.
    ASSERT_EQ(m_model.SelectPerformance(0, 1, notices), nullptr);
    ParameterRecord record{};
    EXPECT_EQ(m_module.Call(OpParameterInfo | FlagGet, &record), 1);
    EXPECT_EQ(FieldText(record.display), "0.500");
}

TEST_F(AnswersTest, LoadableListAndFeatures) {
    PlugInEntryRecord entry = Junk<PlugInEntryRecord>();
    // The index counts loadable plug-ins, not all that the host knows: b is skipped, so index 1 is
    // c. The value in second is no part of the question and is there to show that the host does
    // not touch it.
    entry.first = 1;
    entry.second = -1;
    EXPECT_EQ(m_module.Call(OpAvailablePlugIn | FlagGet, &entry), 1);
    EXPECT_EQ(FieldText(entry.key), "c");
    EXPECT_EQ(FieldText(entry.name), "Gamma");
    EXPECT_EQ(entry.id.number, 0x43434343u);
    EXPECT_EQ(std::memcmp(entry.id.fixed, PlugInIdFixedBytes, 12), 0);
    EXPECT_EQ(entry.second, -1);  // left as the module set it
    entry = Junk<PlugInEntryRecord>();
    // Two plug-ins are loadable, so index 2 is the first past the end. The key, the name and the
    // number of the id must then be cleared of junk.
    entry.first = 2;
    EXPECT_EQ(m_module.Call(OpAvailablePlugIn | FlagGet, &entry), 0);
    EXPECT_EQ(FieldText(entry.key), "");
    EXPECT_EQ(FieldText(entry.name), "");
    EXPECT_EQ(entry.id.number, 0u);

    struct Case {
        int32_t track, position;
        const char* token;
        int64_t answer;
    };
    // Position -1 asks the track and a position from 0 up asks the plug-in there. A track's own
    // answer wins over the engine's even when it is 0: for TkBank track 0 gives 0, while track 1
    // has none of its own and gets the engine's 1.
    const Case cases[] = {
        {0, -1, "TkBank", 0},                              // the track's own answer
        {1, -1, "TkBank", 1},                              // the engine's
        {0, -1, "TkPerf", 2},    {0, -1, "TkLoadPlg", 0},  // nobody's
        {0, 0, "PlgUnload", -1},                           // the plug-in's own
        {1, 0, "PlgUnload", 0},  {0, 1, "PlgUnload", 0},   // an empty position
        {2, -1, "TkBank", 0},                              // no such track
        {0, -2, "TkBank", 0},
    };
    for (const Case& c : cases) {
        FeatureRecord record{};
        record.track = c.track;
        record.position = c.position;
        WriteFieldText(record.token, c.token);
        EXPECT_EQ(m_module.Call(OpQueryFeature | FlagGet, &record), c.answer) << c.token << " " << c.track;
    }
    // A token that fills the whole field without a zero is read within the field.
    FeatureRecord unterminated = Junk<FeatureRecord>();
    // Track and position are valid here, so the 0 comes from the unknown token and not from a
    // missing track.
    unterminated.track = 0;
    unterminated.position = -1;
    EXPECT_EQ(m_module.Call(OpQueryFeature | FlagGet, &unterminated), 0);
}

TEST_F(AnswersTest, NullRecordsAndUnknownOpcodesAnswerZero) {
    // These opcodes take a record. Call without a second argument passes a null address, and the
    // host has to answer 0 before it reads or writes through it, for a question as well as for a
    // change.
    for (uint32_t number : {OpTrackName, OpPerformanceName, OpSelectPerformance, OpPlugInPresent,
                            OpProgramCount, OpProgramName, OpSelectProgram, OpPlugInTitle, OpLoadPlugIn,
                            OpUnloadPlugIn, OpParameterInfo, OpSetParameter, OpTempo, OpProductName,
                            OpBankName, OpSelectBank, OpCurrentProgram, OpQueryFeature, OpAvailablePlugIn}) {
        EXPECT_EQ(m_module.Call(number | FlagGet), 0) << number;
        EXPECT_EQ(m_module.Call(number | FlagSet), 0) << number;
    }
    for (uint32_t number : {15u, 21u, 50u, 84u + 1, 0xFFFFFFu}) {
        // 12345 is not the address of a record, so an unknown number that was handled as if it
        // carried one would be likely to crash here.
        EXPECT_EQ(m_module.Call(number, 12345), 0) << number;
    }
    // Notices may arrive later than the call that causes them, so the transcript is read after the
    // host has come to rest.
    m_host.WaitIdle();
    EXPECT_TRUE(m_host.Transcript().Notices().empty());
    // The list above includes opcodes that change the host, such as OpSetParameter and
    // OpLoadPlugIn, so the model is compared as a whole.
    EXPECT_EQ(m_model.Snapshot(), TestModel());
}

}  // namespace
