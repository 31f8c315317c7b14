// The command language of quorvantis-host: each command moves the host and sends its notices, or says
// what is wrong and changes nothing.
#include <gtest/gtest.h>

#include "command_shell.h"
#include "fake_module.h"
#include "test_model.h"

namespace {

using Outcome = CCommandShell::Outcome;

// Feeds text lines to the command shell and compares three things: the outcome and text it
// returns, the notices a fake module receives, and the data left in the model. The shell works on
// the same host and model that the fixture owns, so a test can look at the effect of a command
// from both sides. Within a test the commands share one model, and each sees what the earlier ones
// left. The fake module is started first, since the notices are checked through it.
class CommandShellTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_host.Start(&CFakeModule::Entry), 1); }

    CSimModel m_model{TestModel()};
    CFakeModule m_module;
    CSimHost m_host{m_model};
    CCommandShell m_shell{m_host, m_model};
};

TEST_F(CommandShellTest, CommandsMoveTheHost) {
    struct Case {
        const char* line;
        const char* output;
        std::vector<CHostNotice> notices;
    };
    // The order of the rows matters. Track 0 starts with two positions, the second one empty, so
    // "load 0 c" without a position lands in 1. Track 1 starts with one, so "load 1 a 1" adds at
    // the end. In a chain "-" leaves a position empty but still counts, which makes "c - a" three
    // positions, and the whole chain gives a single notice. Blanks and tabs around the words are
    // skipped.
    const Case cases[] = {
        {"param 0 0 0 0.75",
         "track 0 position 0 parameter 0 \"Gain\" = 0.75: \"5.0\" dB!\n",
         {CHostNotice::ParameterUpdate(0, 0, 0)}},
        {"  tempo\t133.5 ", "tempo 133.50 BPM\n", {CHostNotice::Tempo(133.5)}},
        {"bank 0 0", "track 0 bank 0 \"B0\"\n", {CHostNotice::Track(OpCurrentBank, 0)}},
        {"program 0 0 0",
         "track 0 position 0 program 0 \"P0\"\n",
         {CHostNotice::Pair(OpCurrentProgram, 0, 0)}},
        {"load 0 c", "track 0 position 1: loaded c\n", {CHostNotice::Pair(OpLoadPlugIn, 0, 1)}},
        {"load 1 a 1", "track 1 position 1: loaded a\n", {CHostNotice::Pair(OpLoadPlugIn, 1, 1)}},
        {"unload 1 0", "track 1 position 0: unloaded\n", {CHostNotice::Pair(OpUnloadPlugIn, 1, 0)}},
        {"chain 1 c - a", "track 1 chain of 3 positions\n", {CHostNotice::Track(OpPlugInCount, 1)}},
        {"chain 1", "track 1 chain of 0 positions\n", {CHostNotice::Track(OpPlugInCount, 1)}},
        {"perf 0 1",
         "track 0 performance 1 \"Perf1\"\n",
         {CHostNotice::Pair(OpSelectPerformance, 0, 1), CHostNotice::Track(OpCurrentPerformance, 0)}},
        {"", "", {}},
        {"# a comment", "", {}},
        {"wait 1", "", {}},
        {"sync", "", {}},
    };
    for (const Case& c : cases) {
        // Without this the notices of earlier rows would be compared too.
        m_module.Clear();
        CCommandShell::Result result = m_shell.Execute(c.line);
        EXPECT_EQ(result.outcome, Outcome::Done) << c.line << ": " << result.output;
        EXPECT_EQ(result.output, c.output) << c.line;
        // Read straight after Execute, so the notices must have reached the module by the time it
        // returns.
        EXPECT_EQ(m_module.Notices(), c.notices) << c.line;
    }
    CHostData data = m_model.Snapshot();
    EXPECT_EQ(data.tempo, 133.5);
    // Emptied by the "chain 1" row, which names no keys.
    EXPECT_TRUE(data.tracks[1].chain.empty());
    EXPECT_EQ(data.tracks[0].currentPerformance, 1);

    CCommandShell::Result shown = m_shell.Execute("show");
    EXPECT_EQ(shown.outcome, Outcome::Done);
    // Selecting performance 1 has replaced the chain of track 0: position 0 held the "Gain"
    // parameter in the first row and now holds c.
    EXPECT_NE(shown.output.find("track 0 \"T0\": bank 0/2 \"B0\", performance 1/2 \"Perf1\"\n"
                                "  position 0: \"Gamma\" (c), program none\n"
                                "    parameter 0 \"Level\" = 0.5: \"0.500\"\n"),
              std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("loadable 1: c \"Gamma\"\n"), std::string::npos) << shown.output;
    EXPECT_EQ(m_shell.Execute("quit").outcome, Outcome::Quit);
    EXPECT_EQ(m_shell.Execute("exit").outcome, Outcome::Quit);
    EXPECT_EQ(m_shell.Execute("help").outcome, Outcome::Done);
}

TEST_F(CommandShellTest, BadCommandsChangeNothing) {
    struct Case {
        const char* line;
        const char* error;
    };
    // A number must use up its whole word and fit its type, so "0.5x" and 99999999999 give the
    // usage line, while "nan" is read as a number and refused for its value. A position equal to
    // the count is allowed and appends: with 2 positions 0 to 2 are valid, and 5000 is not. "chain
    // 0 a zz" starts with a good key, so it would show a chain that was changed before all its
    // keys were checked.
    const Case cases[] = {
        {"jump 1", "unknown command \"jump\" (try help)"},
        {"param 0 0 0", "usage: param TRACK POSITION INDEX VALUE"},
        {"param 0 0 x 0.5", "usage: param TRACK POSITION INDEX VALUE"},
        {"param 0 0 0 0.5x", "usage: param TRACK POSITION INDEX VALUE"},
        {"param 0 0 9 0.5", "no such parameter"},
        {"param 0 1 0 0.5", "no plug-in at that position"},
        {"param 0 0 0 nan", "the value is not a finite number"},
        {"tempo", "usage: tempo BPM"},
        {"tempo 1000", "the tempo is outside 0.1 to 999 BPM"},
        {"bank 0", "usage: bank TRACK BANK"},
        {"bank 0 7", "no such bank"},
        {"bank 99999999999 0", "usage: bank TRACK BANK"},
        {"perf 1 0", "no such performance"},
        {"program 0 0 5", "no such program"},
        {"load 0", "usage: load TRACK KEY [POSITION]"},
        {"load 0 zz", "no plug-in of that key"},
        {"load 0 a -2", "no such position"},
        {"load 0 a 5000", "no such position: track 0 has 2 positions (0 to 2, 2 adds one at the end)"},
        {"load 1 a 999", "no such position: track 1 has 1 position (0 to 1, 1 adds one at the end)"},
        {"unload 0 1", "no plug-in at that position"},
        {"chain x", "usage: chain TRACK [KEY|-]..."},
        {"chain 0 a zz", "no plug-in of that key"},
        {"wait -1", "usage: wait MS (0 to 60000)"},
        {"wait 60001", "usage: wait MS (0 to 60000)"},
    };
    for (const Case& c : cases) {
        CCommandShell::Result result = m_shell.Execute(c.line);
        EXPECT_EQ(result.outcome, Outcome::Failed) << c.line;
        EXPECT_EQ(result.output, c.error) << c.line;
    }
    // Lets notices still under way arrive, so that a late one is not missed by the next check.
    m_host.WaitIdle();
    EXPECT_TRUE(m_module.Notices().empty());
    // One comparison of the whole data after all rows is enough, as no row is meant to change it.
    EXPECT_EQ(m_model.Snapshot(), TestModel());
}

}  // namespace
