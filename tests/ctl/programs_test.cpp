// The built programs together, as a person or a script runs them: quorvantis-host with the built module and
// its demo model on a free port of loopback, and quorvantis-ctl against the address the host prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

// QV_CTL_E2E_MODULE wins over the path compiled in, but a variable set to nothing counts as not
// set.
std::string Module() {
    const char* other = std::getenv("QV_CTL_E2E_MODULE");  // another build of the module
    return other != nullptr && *other != '\0' ? other : QV_MODULE_PATH;
}

struct CCtlRun {
    int status;
    std::string output;
};

// Runs quorvantis-ctl once against `host` and waits up to 15 s for it to end. `words` follow
// --host directly, so a test can put further options such as --json or --reply-timeout ahead of
// the command.
CCtlRun Ctl(const std::string& host, std::vector<std::string> words) {
    std::vector<std::string> argv = {QV_CTL, "--host", host};
    argv.insert(argv.end(), words.begin(), words.end());
    CChild ctl(argv);
    // Output is read after Finish, so it is the whole of what the run printed.
    int status = ctl.Finish(15s);
    return {status, ctl.Output()};
}

// One host serves the whole test, and the steps build on each other: the cutoff and tempo set
// through quorvantis-ctl are looked for again in what the host's own `show` prints.
TEST(CtlWithHost, TreeSetAndGetShowTheEchoThenTheHostQuits) {
    // Port 0 lets the system pick a free port, so the address to use has to be read back from the
    // host's output.
    CChild host({QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", Module()});
    ASSERT_TRUE(host.ReadUntil("ready for commands")) << host.Output();
    // The leading newline ties the match to the start of a line.
    std::size_t at = host.Output().find("\nosc: listening on ");
    ASSERT_NE(at, std::string::npos) << host.Output();
    // 19 is the length of the text searched for, newline and trailing space included; the address
    // runs from there to the end of the line.
    at += 19;
    std::string endpoint = host.Output().substr(at, host.Output().find('\n', at) - at);
    ASSERT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;

    CCtlRun tree = Ctl(endpoint, {"tree"});
    ASSERT_EQ(tree.status, 0) << tree.output;
    // The percentage is the raw value's share of 65535: 27852 / 65535 is 42.5%. The expected text
    // spans several lines, so it also fixes their order and indentation.
    EXPECT_NE(tree.output.find("device #1 \"Quorvantis Demo Host\" (sub 0)\n  input #1 \"Engine\"\n"
                               "    text     #65533 \"Engine\"\n"
                               "    modifier #65533 \"BPM\" (1 .. 280): \"120.0\" (raw 27852, 42.5%)\n"),
              std::string::npos)
        << tree.output;
    EXPECT_NE(tree.output.find("modifier #65533 \"Cutoff\" (Min .. Max): \"1.26 kHz\" (raw 39321, 60.0%)"),
              std::string::npos);

    // A plain number is a share of the range: 0.25 * 65535 = 16383.75, shown as raw 16384.
    CCtlRun set = Ctl(endpoint, {"set", "Keys/PlugIn 0/Parameters/Cutoff", "0.25"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.output, "Keys/PlugIn 0/Parameters/Cutoff = \"112 Hz\" (raw 16384, 25.0%)\n");
    CCtlRun get = Ctl(endpoint, {"--json", "get", "Keys/PlugIn 0/Parameters/Cutoff"});
    EXPECT_EQ(get.status, 0);
    EXPECT_NE(get.output.find("\"value\":{\"raw\":16384,\"text\":\"112 Hz\""), std::string::npos)
        << get.output;
    // With # the number is the raw value itself. 29725 goes out and 29724 is shown, so the line
    // printed is the value the host settled on, not the one sent.
    CCtlRun tempo = Ctl(endpoint, {"set", "Engine/BPM", "#29725"});
    EXPECT_EQ(tempo.output, "Engine/BPM = \"128.0\" (raw 29724, 45.4%)\n");
    // Status 3 stands for a path that names nothing usable; the cases below expect it for a
    // control of the wrong kind too.
    EXPECT_EQ(Ctl(endpoint, {"get", "Keys/PlugIn 0/Parameters/Nothing"}).status, 3);
    // A device's control without its input: what is wrong with it, not that "PlugIn 0" is no input of Keys.
    struct CCase {
        std::vector<std::string> words;
        const char* said;
    } cases[] = {
        {{"select", "Keys/PlugIn 0/Cutoff", "1"}, "\"Cutoff\" is a modifier, not a selector (use set)"},
        {{"get", "Keys/PlugIn 0/Nothing"},
         "device \"Keys/PlugIn 0\" has no control \"Nothing\" in any of its inputs (it has \"Synth\", "
         "\"Parameters\")"},
    };
    for (const CCase& c : cases) {
        CCtlRun wrong = Ctl(endpoint, c.words);
        EXPECT_EQ(wrong.status, 3) << wrong.output;
        EXPECT_NE(wrong.output.find(c.said), std::string::npos) << wrong.output;
    }

    // The host took both as its user sees them (raw 16384 is 0.250004 of the range).
    host.Write("show\nquit\n");
    // The host has ended before its output is searched, so the answers to both commands are in it.
    EXPECT_EQ(host.Finish(), 0) << host.Output();
    EXPECT_NE(host.Output().find("tempo 128.00 BPM"), std::string::npos);
    EXPECT_NE(host.Output().find("parameter 0 \"Cutoff\" = 0.250004: \"112\" Hz"), std::string::npos)
        << host.Output();
    EXPECT_NE(host.Output().find("host: UnloadUserExit answered 1"), std::string::npos);

    // Gone: no host there.
    CCtlRun gone = Ctl(endpoint, {"--reply-timeout", "100", "tree"});
    // Status 4 is no answer from a host, as distinct from 3, where a host answered but the path
    // was wrong.
    EXPECT_EQ(gone.status, 4);
    EXPECT_NE(gone.output.find("quorvantis-ctl: no host at " + endpoint), std::string::npos) << gone.output;
}

TEST(CtlWithHost, TheHostRefusesAnAddressBeyondLoopbackWithoutAToken) {
    ::unsetenv("CHAI_OSC_TOKEN");
    // The child inherits this process's environment, hence the unsetenv first: a token left there
    // would change the case under test.
    CChild host({QV_HOST, "--osc", "0.0.0.0:0", "--trace-mask", "none", Module()});
    host.CloseInput();
    EXPECT_EQ(host.Finish(), 1);
    EXPECT_NE(
        host.Output().find("quorvantis-host: no OSC endpoint for --osc 0.0.0.0:0: refusing to listen on "
                           "0.0.0.0:0: beyond loopback a token is required (set CHAI_OSC_TOKEN)"),
        std::string::npos)
        << host.Output();
    // The module is unloaded in order even though the endpoint was refused and the host exits with
    // 1.
    EXPECT_NE(host.Output().find("host: UnloadUserExit answered 1"), std::string::npos);
}

TEST(CtlWithHost, ATakenPortIsToldAsTheOptionThatNamedIt) {
    // A datagram socket, because the host's endpoint is UDP and a TCP socket on the same number
    // would not collide. SOCK_CLOEXEC keeps the host from inheriting it.
    int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind above asked for port 0; getsockname tells which port was given. The socket stays
    // open until the host has ended, or the port would be free again.
    socklen_t len = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::unsetenv("CHAI_OSC");
    CChild host({QV_HOST, "--osc", where, "--trace-mask", "none", Module()});
    host.CloseInput();
    EXPECT_EQ(host.Finish(), 1);
    ::close(taken);
    EXPECT_NE(
        host.Output().find("quorvantis-host: no OSC endpoint for --osc " + where + ": cannot bind " + where),
        std::string::npos)
        << host.Output();
    EXPECT_EQ(host.Output().find("CHAI_OSC"), std::string::npos) << host.Output();  // the user never set it
}

TEST(CtlWithHost, WithATokenOnlyAControllerThatHasItIsServed) {
    // A weak token is refused at start, without being repeated.
    ::setenv("CHAI_OSC_TOKEN", "letmein", 1);
    {
        // The block ends this host before the next token is set.
        CChild weak({QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", Module()});
        weak.CloseInput();
        EXPECT_EQ(weak.Finish(), 1);
        EXPECT_NE(weak.Output().find("refusing the token set in CHAI_OSC_TOKEN: the token is too weak"),
                  std::string::npos)
            << weak.Output();
        EXPECT_EQ(weak.Output().find("letmein"), std::string::npos) << weak.Output();
    }
    const std::string token = "9c4e1f0a7b3d52e8c6a1f4b09d7e23c5";
    ::setenv("CHAI_OSC_TOKEN", token.c_str(), 1);
    // The host gets the token from the environment at its start. It is unset right after, so the
    // quorvantis-ctl runs below do not inherit it and hold just the token given by --token.
    CChild host({QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", Module()});
    ::unsetenv("CHAI_OSC_TOKEN");
    ASSERT_TRUE(host.ReadUntil("ready for commands")) << host.Output();
    std::size_t at = host.Output().find("\nosc: listening on ") + 19;
    const std::string endpoint = host.Output().substr(at, host.Output().find('\n', at) - at);
    CCtlRun served = Ctl(endpoint, {"--token", token, "get", "Engine/BPM"});
    EXPECT_EQ(served.status, 0) << served.output;
    EXPECT_NE(served.output.find("120"), std::string::npos) << served.output;
    // Without a token the run ends as if no host were there, with status 4; one short attempt
    // keeps that wait brief.
    CCtlRun without = Ctl(endpoint, {"--reply-timeout", "100", "--attempts", "1", "get", "Engine/BPM"});
    EXPECT_EQ(without.status, 4) << without.output;
    CCtlRun wrong =
        Ctl(endpoint, {"--token", "0000000000000000000000000000000000000000x", "get", "Engine/BPM"});
    // A wrong token is told apart from a missing one: status 1 and a message.
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_NE(wrong.output.find("wrong token"), std::string::npos) << wrong.output;
    host.Write("quit\n");
    EXPECT_EQ(host.Finish(), 0) << host.Output();
    EXPECT_EQ(host.Output().find(token), std::string::npos);  // never printed
}

TEST(CtlWithHost, SigtermStopsTheHostWithUnloadUserExit) {
    CChild host({QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", Module()});
    ASSERT_TRUE(host.ReadUntil("ready for commands")) << host.Output();
    // Serving, with every thread of its start-up done (a sanitizer's runtime may lose a signal sent to a
    // thread that is just ending).
    std::size_t at = host.Output().find("\nosc: listening on ") + 19;
    // A complete tree proves that the host is answering requests before the signal is sent.
    CCtlRun tree = Ctl(host.Output().substr(at, host.Output().find('\n', at) - at), {"tree", "--no-values"});
    EXPECT_EQ(tree.status, 0) << tree.output;
    ::kill(host.Pid(), SIGTERM);
    EXPECT_EQ(host.Finish(20s), 0) << host.Output();
    // Both lines are in one string, so they must follow each other directly: the signal is noticed
    // first, then the module is unloaded, with nothing printed between.
    EXPECT_NE(host.Output().find("host: signal received, stopping\nhost: UnloadUserExit answered 1"),
              std::string::npos)
        << host.Output();
}

}  // namespace
