// The everyday jobs of a user, through the built programs with their exit codes and outputs: quorvantis-host
// in the background with its demo model, quorvantis-ctl run once per job against it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

struct CRun {
    int status;
    std::string output;
};

CRun RunProgram(std::vector<std::string> argv, std::chrono::milliseconds timeout = 20s) {
    CChild child(std::move(argv));
    child.CloseInput();
    int status = child.Finish(timeout);
    return {status, child.Output()};
}

std::string EndpointOf(const std::string& output) {
    std::size_t at = output.find("osc: listening on ");
    if (at == std::string::npos) {
        return "";
    }
    at += 18;
    return output.substr(at, output.find('\n', at) - at);
}

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A host serves the jobs of each test, in the background as a service: no standard input read.
class Everyday : public testing::Test {
  protected:
    void SetUp() override {
        m_host = std::make_unique<CChild>(
            std::vector<std::string>{QV_HOST, "--no-input", "--osc", "127.0.0.1:0", QV_MODULE_PATH});
        ASSERT_TRUE(m_host->ReadUntil("host: serving until SIGINT or SIGTERM")) << m_host->Output();
        m_endpoint = EndpointOf(m_host->Output());
    }
    void TearDown() override {
        ::kill(m_host->Pid(), SIGTERM);
        m_host->Finish(20s);
        m_host.reset();
    }

    CRun Ctl(std::vector<std::string> words) {
        std::vector<std::string> argv = {QV_CTL, "--host", m_endpoint};
        argv.insert(argv.end(), words.begin(), words.end());
        return RunProgram(argv);
    }

    std::unique_ptr<CChild> m_host;
    std::string m_endpoint;
};

TEST_F(Everyday, TheHostServesInTheBackgroundQuietlyAndIgnoresItsInput) {
    ASSERT_FALSE(m_endpoint.empty()) << m_host->Output();
    // Quiet: no trace line at start, only the host's own lines.
    EXPECT_FALSE(Holds(m_host->Output(), "trace [")) << m_host->Output();
    // Its standard input is never read: a quit there changes nothing.
    m_host->Write("quit\n");
    m_host->CloseInput();
    CRun tree = Ctl({"tree", "--no-values"});
    EXPECT_EQ(tree.status, 0) << tree.output;
}

TEST_F(Everyday, FindAndTurnAParameterAndTheTempoInBpm) {
    CRun find = Ctl({"find", "cutoff"});
    EXPECT_EQ(find.status, 0) << find.output;
    EXPECT_TRUE(Holds(find.output, "Keys/PlugIn 0/Parameters/Cutoff (modifier) = \"1.26 kHz\""))
        << find.output;
    EXPECT_TRUE(Holds(find.output, "Bass/PlugIn 0/Parameters/Cutoff (modifier)")) << find.output;
    // By display text too, and an input-less path.
    EXPECT_TRUE(Holds(Ctl({"find", "warm pad"}).output, "Keys/PlugIn 0/Synth/Program (selector) = item 1"));
    CRun set = Ctl({"set", "Keys/PlugIn 0/Cutoff", "50%"});
    EXPECT_EQ(set.output, "Keys/PlugIn 0/Parameters/Cutoff = \"632 Hz\" (raw 32768, 50.0%)\n");

    const std::pair<const char*, const char*> tempos[] = {{"128", "Engine/BPM = \"128.0\""},
                                                          {"+1bpm", "Engine/BPM = \"129.0\""},
                                                          {"-2.5", "Engine/BPM = \"126.5\""},
                                                          {"97BPM", "Engine/BPM = \"97.0\""}};
    for (const auto& [value, echo] : tempos) {
        CRun run = Ctl({"set", "Engine/BPM", value});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(Holds(run.output, echo)) << value << ": " << run.output;
    }
    CRun tooFast = Ctl({"set", "Engine/BPM", "300"});
    EXPECT_EQ(tooFast.status, 2);
    EXPECT_TRUE(Holds(tooFast.output, "BPM takes 1 to 280, not \"300\"")) << tooFast.output;
}

// Every plug-in's input carries its own name, whatever its track; the names lead to what they say.
TEST_F(Everyday, EveryPlugInIsNamedAfterItself) {
    CRun ls = Ctl({"ls", "Bass"});
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_TRUE(
        Holds(ls.output, "Bass/PlugIn 0 (\"Synth\") (device)\nBass/PlugIn 1 (\"Compressor\") (device)"))
        << ls.output;
    CRun drums = Ctl({"ls", "Drums/PlugIn 0"});
    EXPECT_TRUE(Holds(drums.output, "Drums/PlugIn 0/Compressor (input)")) << drums.output;
    EXPECT_EQ(Ctl({"get", "Bass/PlugIn 1/Compressor/Program"}).status, 0);
}

TEST_F(Everyday, ProgramsAndPerformancesByNameNumberOrStep) {
    const std::string program = "Keys/PlugIn 0/Synth/Program";
    EXPECT_EQ(Ctl({"select", program, "bright lead"}).output, program + " = item 2 \"Bright Lead\"\n");
    EXPECT_EQ(Ctl({"select", program, "3"}).output, program + " = item 3 \"Sub Bass\"\n");
    EXPECT_EQ(Ctl({"next", program}).output, program + " = item 4 \"Glass Bells\"\n");
    CRun last = Ctl({"next", program});
    EXPECT_EQ(last.status, 3);
    EXPECT_TRUE(Holds(last.output, "has no item after item 4 \"Glass Bells\" (the last)")) << last.output;
    EXPECT_EQ(Ctl({"prev", program}).output, program + " = item 3 \"Sub Bass\"\n");

    // An unknown item lists the items and what comes close.
    CRun unknown = Ctl({"select", program, "Warm"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_TRUE(Holds(unknown.output,
                      "(it has 0 \"Init\", 1 \"Warm Pad\", 2 \"Bright Lead\", 3 \"Sub Bass\", "
                      "4 \"Glass Bells\"); did you mean \"Warm Pad\"?"))
        << unknown.output;

    // A performance switch says which plug-ins went and came; the previous one has no item 0 to go to.
    CRun chorus = Ctl({"select", "Keys/Performance", "Chorus"});
    EXPECT_EQ(chorus.status, 0) << chorus.output;
    EXPECT_TRUE(
        Holds(chorus.output, "Keys/Keys/Performance = item 2 \"Chorus\"\n  went Keys/PlugIn 0 (\"Synth\")"))
        << chorus.output;
    EXPECT_TRUE(Holds(chorus.output, "  came Keys/PlugIn 0 (\"Synth\")")) << chorus.output;
    EXPECT_TRUE(Holds(Ctl({"prev", "Keys/Performance"}).output, "item 1 \"Verse\""));
    EXPECT_EQ(Ctl({"prev", "Keys/Performance"}).status, 3);

    // Banks step by their names as well, one bank each time, and the ends say so.
    EXPECT_EQ(Ctl({"next", "Keys/Bank"}).output, "Keys/Keys/Bank = \"Organs\" (raw 32768, 50.0%)\n");
    EXPECT_EQ(Ctl({"next", "Keys/Bank"}).output, "Keys/Keys/Bank = \"Pads\" (raw 65535, 100.0%)\n");
    CRun end = Ctl({"next", "Keys/Bank"});
    EXPECT_EQ(end.status, 3);
    EXPECT_TRUE(Holds(end.output, "Keys/Keys/Bank has no value after \"Pads\" (the last)")) << end.output;
    EXPECT_EQ(Ctl({"prev", "Keys/Bank"}).output, "Keys/Keys/Bank = \"Organs\" (raw 32768, 50.0%)\n");
}

TEST_F(Everyday, LoadAndUnloadSayWhatWhereWhileAWatcherSeesTheDevicesComeAndGo) {
    CChild watch({QV_CTL, "--host", m_endpoint, "watch", "Drums", "--timeout", "15"});
    ASSERT_TRUE(watch.ReadUntil("watching ")) << watch.Output();

    CRun load = Ctl({"load", "Drums", "Quorvantis EQ"});
    EXPECT_EQ(load.status, 0) << load.output;
    EXPECT_EQ(load.output, "loaded \"Quorvantis EQ\" as Drums/PlugIn 2 (\"EQ\")\n");
    // The watcher names the devices as it finds them after each declaration.
    EXPECT_TRUE(watch.ReadUntil("devices; came Drums/PlugIn 2 (\"EQ\")\n")) << watch.Output();
    CRun unload = Ctl({"unload", "Drums/PlugIn 2"});
    EXPECT_EQ(unload.status, 0) << unload.output;
    EXPECT_EQ(unload.output, "unloaded Drums/PlugIn 2 (\"EQ\")\n");
    EXPECT_TRUE(watch.ReadUntil("devices; went Drums/PlugIn 2 (\"EQ\")\n")) << watch.Output();
    ::kill(watch.Pid(), SIGINT);
    EXPECT_EQ(watch.Finish(), 0) << watch.Output();

    // The meter may not be unloaded: it has no unload selector, and the error says so.
    CRun refused = Ctl({"unload", "Drums/PlugIn 1"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(Holds(refused.output, "is not a plug-in that can be unloaded")) << refused.output;
    EXPECT_EQ(Ctl({"load", "Drums", "Nothing"}).status, 3);
    // The prompt loads nothing and is no error.
    EXPECT_EQ(Ctl({"select", "Drums/PlugIn", "#0"}).output,
              "Drums/Drums/PlugIn = item 0 \"Select PlugIn to be loaded\"\n");
}

// The bridge's readable paths name the same controls as the paths of device names.
TEST_F(Everyday, ReadablePathsLeadToWhatTheBridgeNamesThem) {
    // A second EQ on the track takes ".2" after the first one's title.
    ASSERT_EQ(Ctl({"load", "Keys", "Quorvantis EQ"}).status, 0);
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"get", "/Keys/Synth/Parameters/Cutoff"},
         "Keys/PlugIn 0/Parameters/Cutoff = \"1.26 kHz\" (raw 39321, 60.0%)\n"},
        {{"select", "/Keys/Delay/Program", "Café Echo"},
         "Keys/PlugIn 2/Delay/Program = item 2 \"Café Echo\"\n"},
        {{"set", "/Engine/BPM", "128"}, "Engine/BPM = \"128.0\" (raw 29724, 45.4%)\n"},
        {{"set", "/Keys/EQ/Parameters/Low_Gain", "0.75"},
         "Keys/PlugIn 1/Parameters/Low Gain = \"12.0 dB\" (raw 49151, 75.0%)\n"},
        {{"get", "/Keys/EQ.2/Parameters/Low_Gain"},
         "Keys/PlugIn 3/Parameters/Low Gain = \"0.0 dB\" (raw 32768, 50.0%)\n"},
        // OSC is case-sensitive, but one match without regard to case is what was meant.
        {{"get", "/engine/bpm"}, "Engine/BPM = \"128.0\" (raw 29724, 45.4%)\n"},
        // A performance switch then tells of the plug-ins it replaced.
        {{"select", "/Keys/Performance", "#1"}, "Keys/Keys/Performance = item 1 \"Verse\"\n  went "},
    };
    for (const auto& [words, echo] : cases) {
        CRun run = Ctl(words);
        EXPECT_EQ(run.status, 0) << words[1] << ": " << run.output;
        EXPECT_EQ(run.output.substr(0, std::string(echo).size()), echo) << words[1];
    }

    // find and ls show each control's readable path; --json gives it as "readable".
    CRun find = Ctl({"find", "low gain"});
    EXPECT_TRUE(Holds(find.output,
                      "Keys/PlugIn 1/Parameters/Low Gain (modifier) = \"12.0 dB\" (raw 49151, "
                      "75.0%)  /Keys/EQ/Parameters/Low_Gain\n"))
        << find.output;
    EXPECT_TRUE(Holds(find.output,
                      "Keys/PlugIn 3/Parameters/Low Gain (modifier) = \"0.0 dB\" (raw 32768, "
                      "50.0%)  /Keys/EQ.2/Parameters/Low_Gain\n"))
        << find.output;
    CRun json = Ctl({"--json", "ls", "/Keys/Delay"});
    EXPECT_TRUE(Holds(json.output,
                      "\"path\": \"Keys/PlugIn 2/Parameters\",\n    \"readable\": "
                      "\"/Keys/Delay/Parameters\""))
        << json.output;
    CRun controls = Ctl({"--json", "ls", "/Keys/Delay/Parameters"});
    EXPECT_TRUE(Holds(controls.output, "\"readable\": \"/Keys/Delay/Parameters/Feedback\""))
        << controls.output;
    CRun tracks = Ctl({"--json", "ls", "/"});
    EXPECT_TRUE(Holds(tracks.output, "\"path\": \"Keys\",\n    \"readable\": \"/Keys\"")) << tracks.output;

    // A watch on a readable path shows that control only: the tempo's change before it is left out.
    CChild watch({QV_CTL, "--host", m_endpoint, "watch", "/Keys/Synth/Parameters/Cutoff", "--count", "1",
                  "--timeout", "15"});
    ASSERT_TRUE(watch.ReadUntil("watching ")) << watch.Output();
    EXPECT_EQ(Ctl({"set", "/Engine/BPM", "100"}).status, 0);
    EXPECT_EQ(Ctl({"set", "/Keys/Synth/Parameters/Cutoff", "50%"}).status, 0);
    EXPECT_EQ(watch.Finish(), 0) << watch.Output();
    EXPECT_TRUE(Holds(watch.Output(), "Keys/PlugIn 0/Parameters/Cutoff")) << watch.Output();
    EXPECT_FALSE(Holds(watch.Output(), "BPM")) << watch.Output();

    // A readable path of a device serves load and unload.
    CRun unload = Ctl({"unload", "/Keys/EQ.2"});
    EXPECT_EQ(unload.output, "unloaded Keys/PlugIn 3 (\"EQ\")\n");

    const std::tuple<std::vector<std::string>, int, const char*> mistakes[] = {
        {{"get", "/Keys/Synth/Parameters/Cutof"},
         3,
         "nothing is published at \"/Keys/Synth/Parameters/Cutof\"; did you mean "
         "\"/Keys/Synth/Parameters/Cutoff\""},
        // Spaces are "_" only: another spelling names nothing.
        {{"get", "/Keys/EQ/Parameters/Low%20Gain"}, 3, "did you mean \"/Keys/EQ/Parameters/Low_Gain\""},
        {{"get", "/Keys"}, 3, "\"/Keys\" is a track, not a control (ls /Keys shows what it holds)"},
        {{"ls", "/Engine/BPM"}, 3, "\"/Engine/BPM\" is a tempo, not a device or an input"},
        {{"unload", "/Engine"}, 3, "\"/Engine\" is an input, not a device"},
        {{"get", "/Engine/BPM[x]"}, 2, "bad index in \"/Engine/BPM[x]\""},
        {{"set", "/Keys/Synth/Program", "1"}, 3, "\"Program\" is a selector, not a modifier"},
    };
    for (const auto& [words, status, text] : mistakes) {
        CRun run = Ctl(words);
        EXPECT_EQ(run.status, status) << words[1] << ": " << run.output;
        EXPECT_TRUE(Holds(run.output, text)) << run.output;
    }
}

TEST_F(Everyday, LearningAnnouncesTheControlThatSetAccepts) {
    CChild learn({QV_CTL, "--host", m_endpoint, "learn", "on", "--count", "2", "--timeout", "15"});
    ASSERT_TRUE(learn.ReadUntil("learning on")) << learn.Output();
    EXPECT_EQ(Ctl({"set", "Engine/BPM", "+1"}).status, 0);
    EXPECT_EQ(Ctl({"set", "Keys/Bank", "+#1"}).status, 0);
    EXPECT_EQ(learn.Finish(), 0);
    EXPECT_TRUE(Holds(learn.Output(), "learn Engine/BPM \"Engine/BPM\"\n")) << learn.Output();
    EXPECT_TRUE(Holds(learn.Output(), "learn Keys/Keys/Bank \"Keys/Bank\"\n")) << learn.Output();
    // What learning printed is a path that set takes.
    EXPECT_EQ(Ctl({"set", "Keys/Keys/Bank", "0"}).status, 0);
}

TEST_F(Everyday, MistakesSayWhatThereIs) {
    const std::tuple<std::vector<std::string>, int, const char*> cases[] = {
        {{"get", "Keyz/Bank"},
         3,
         "no device \"Keyz\" (there are \"Keys\", \"Bass\", \"Drums\"); did you mean \"Keys\"?"},
        {{"get", "Keys/PlugIn 7/Cutoff"}, 3, "did you mean"},
        {{"get", "Keys/Bnk"}, 3, "input \"Keys\" has no control \"Bnk\" (it has \"Track\", \"Bank\""},
        {{"set", "Engine/Engine", "1"},
         3,
         "\"Engine\" is a text (a caption), not a modifier; input \"Engine\" has modifier \"BPM\""},
        {{"watch", "Foo"}, 3, "nothing is published at \"Foo\""},
        {{"watch", "Keys/Keys/Bnk"}, 3, "did you mean \"Keys/Keys/Bank\"?"},
        {{"find", "no such thing"}, 3, "no control's path or value holds \"no such thing\""},
        {{}, 2, "usage: quorvantis-ctl [options] COMMAND [arguments]"},
        {{"--version"}, 0, "quorvantis-ctl 0."},
        {{"--help"}, 0, "EXIT STATUS"},
    };
    for (const auto& [words, status, text] : cases) {
        CRun run = Ctl(words);
        EXPECT_EQ(run.status, status) << run.output;
        EXPECT_TRUE(Holds(run.output, text)) << run.output;
    }
}

TEST_F(Everyday, TheBashCompletionComesFromTheCommandTableAndTheHost) {
    CRun script = Ctl({"completion", "bash"});
    ASSERT_EQ(script.status, 0);
    const std::string file = testing::TempDir() + "quorvantis-ctl.bash";
    std::ofstream(file) << script.output;
    // Completed as bash would: the command, then a path asked of the host.
    const std::string ctlDir = std::string(QV_CTL).substr(0, std::string(QV_CTL).rfind('/'));
    CRun completed = RunProgram(
        {"/bin/bash", "-c",
         "PATH=" + ctlDir + ":$PATH; source " + file + "; COMP_WORDS=(quorvantis-ctl --host " + m_endpoint +
             " se); COMP_CWORD=3; _quorvantis_ctl; echo \"${COMPREPLY[*]}\";"
             " COMP_WORDS=(quorvantis-ctl --host " +
             m_endpoint + " get Engine/B); COMP_CWORD=4; _quorvantis_ctl; echo \"${COMPREPLY[*]}\""});
    EXPECT_EQ(completed.status, 0) << completed.output;
    EXPECT_EQ(completed.output, "set select\nEngine/BPM\n");
}

// Bad model files end the host with status 2 and their reason, never with a crash or without end.
TEST(HostModelFiles, EveryBadFileExits2WithItsReason) {
    const std::string dir = testing::TempDir();
    std::ofstream(dir + "overflow.json") << R"({"tempo": 1e400})";
    std::ofstream(dir + "underflow.json") << R"({"tempo": -1e309})";
    const std::tuple<std::vector<std::string>, const char*> cases[] = {
        {{"--model", dir + "overflow.json"}, "overflow.json: number overflow parsing '1e400'"},
        {{"--model", dir + "underflow.json", "--dump-model"}, "number overflow parsing '-1e309'"},
        {{"--model", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"--model", dir}, "not a regular file"},
    };
    for (const auto& [options, reason] : cases) {
        std::vector<std::string> argv = {QV_HOST};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(QV_MODULE_PATH);
        CRun run = RunProgram(argv);
        EXPECT_EQ(run.status, 2) << options[1] << ": " << run.output;
        EXPECT_TRUE(Holds(run.output, reason)) << run.output;
    }
}

// With every trace line on and an output that nobody reads, the endpoint keeps answering: the lines are
// dropped and counted, not waited for on the library's threads.
TEST(HostOutput, AnUnreadOutputNeverStopsTheEndpoint) {
    CChild host({QV_HOST, "--no-input", "--trace-mask", "all", "--osc", "127.0.0.1:0", QV_MODULE_PATH});
    ASSERT_TRUE(host.ReadUntil("host: serving until")) << host.Output();
    const std::string endpoint = EndpointOf(host.Output());
    // From here on nothing reads the host's output. Each tree is a few hundred requests, each answered
    // with trace lines: far more than a pipe holds.
    for (int k = 0; k < 6; ++k) {
        CRun tree = RunProgram({QV_CTL, "--host", endpoint, "tree"});
        ASSERT_EQ(tree.status, 0) << k << ": " << tree.output.substr(0, 500);
    }
    ::kill(host.Pid(), SIGTERM);
    EXPECT_EQ(host.Finish(30s), 0);
    EXPECT_TRUE(Holds(host.Output(), "lines of output dropped (the output was not read in time)"));
    EXPECT_TRUE(Holds(host.Output(), "host: UnloadUserExit answered 1")) << host.Output().substr(0, 2000);
}

}  // namespace

namespace {

// A shell loop of short runs against one host: each run says goodbye and the host lets it go at once, so none
// of them is ever refused for want of a controller slot.
TEST(ManyRuns, AThousandRunsInARowAllSucceed) {
    CChild host({QV_HOST, "--no-input", "--osc", "127.0.0.1:0", QV_MODULE_PATH});
    ASSERT_TRUE(host.ReadUntil("host: serving until")) << host.Output();
    const std::string endpoint = EndpointOf(host.Output());
    int failed = 0;
    std::string first;
    for (int k = 0; k < 1000; ++k) {
        CRun run = RunProgram({QV_CTL, "--host", endpoint, "set", "Engine/BPM", k % 2 == 0 ? "+1" : "-1"});
        if (run.status != 0) {
            if (failed++ == 0) {
                first = std::to_string(k) + ": " + run.output;
            }
        }
    }
    EXPECT_EQ(failed, 0) << "first failure at run " << first;
    ::kill(host.Pid(), SIGTERM);
    EXPECT_EQ(host.Finish(30s), 0);
}

}  // namespace
