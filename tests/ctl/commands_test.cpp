// quorvantis-ctl's commands against a real transport on loopback with a small tree of the test's own: the
// readable and JSON output, changes and their echoes, pushes, learning, and the errors with their exit
// statuses (no host, a silent host, an unknown name, a host error).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "commands.h"
#include "ctl_run.h"
#include "link.h"
#include "mixer.h"
#include "options.h"

namespace {

using namespace std::chrono_literals;
using qvctl::CCtlError;
using Kind = qvctl::CCtlError::Kind;
using ctltest::CRun;
using ctltest::Ctl;

// GoogleTest builds a new fixture for each test, so every test starts with its own mixer at its
// starting values and may change them freely.
class CtlCommands : public ::testing::Test {
  protected:
    ctltest::CMixer mixer;
    // Must stay declared after mixer: members are initialised in order of declaration, and the
    // endpoint is asked of the finished mixer.
    std::string host = mixer.Endpoint();
};

TEST_F(CtlCommands, TreeShowsDevicesInputsControlsValuesAndItems) {
    CRun run = Ctl(host, {"tree"});
    ASSERT_EQ(run.status, 0) << (run.error ? run.error->text : "");
    // Device numbers are read from the running mixer rather than written into the expected text,
    // so the test does not depend on how they are given out.
    const std::string dev1 = std::to_string(mixer.m_desk->Dev());
    // Cuts the output before the first indented "device" line, which leaves the root and its own
    // input. The root's line starts at the margin, so the two leading spaces keep it from
    // matching.
    EXPECT_EQ(run.out.substr(0, run.out.find("  device")),
              "device #" + dev1 +
                  " \"Desk\" (sub 0)\n"
                  "  input #1 \"Master\"\n"
                  "    modifier #65533 \"Level\" (0 .. 100): \"100 %\" (raw 65535, 100.0%)\n"
                  "    text     #65533 \"Caption\"\n");
    // A child device is indented two spaces more than its parent, and the star marks the
    // selector's current item. The quoted text comes with the control's value, while the last
    // percentage follows from the raw value: 32768 / 65535 is 50.0%.
    EXPECT_NE(run.out.find("  device #" + std::to_string(mixer.m_strip1->Dev()) +
                           " \"Strip 1\" (sub 256)\n"
                           "    input #1 \"Main\"\n"
                           "      modifier #65533 \"Gain\" (0 .. 100): \"50 %\" (raw 32768, 50.0%)\n"
                           "      selector #65533 \"Mode\" (items 0 to 2): item 1 \"Soft\"\n"
                           "        - 0 \"Off\"\n"
                           "        * 1 \"Soft\"\n"
                           "        - 2 \"Hard\"\n"),
              std::string::npos)
        << run.out;

    // A subtree, without values.
    run = Ctl(host, {"tree", "Strip 2", "--no-values"});
    // The chosen device becomes the top of the output and loses its indentation. With --no-values
    // the selector's list of items goes too, though its range of items stays.
    EXPECT_EQ(run.out, "device #" + std::to_string(mixer.m_strip2->Dev()) +
                           " \"Strip 2\" (sub 512)\n"
                           "  input #1 \"Main\"\n"
                           "    modifier #65533 \"Gain\" (0 .. 100)\n"
                           "    selector #65533 \"Mode\" (items 0 to 2)\n");

    run = Ctl(host, {"--json", "tree", "--items", "2"});
    ASSERT_EQ(run.status, 0);
    nlohmann::json j = nlohmann::json::parse(run.out);
    // The JSON lists the devices flat, without nesting; the parent number carries the tree. With
    // the desk first, index 1 is Strip 1.
    ASSERT_EQ(j["devices"].size(), 3u);
    EXPECT_EQ(j["generation"], 1);
    const nlohmann::json& strip = j["devices"][1];
    EXPECT_EQ(strip["name"], "Strip 1");
    EXPECT_EQ(strip["parent"], mixer.m_desk->Dev());
    EXPECT_EQ(strip["path"], "Strip 1");
    const nlohmann::json& gain = strip["inputs"][0]["controls"][0];
    EXPECT_EQ(gain["path"], "Strip 1/Main/Gain");
    EXPECT_EQ(gain["kind"], "modifier");
    // Compares the whole object, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(gain["value"], (nlohmann::json{{"raw", 32768}, {"text", "50 %"}, {"text2", ""}}));
    EXPECT_EQ(gain["low"], "0");
    EXPECT_TRUE(gain["mid"].is_null());
    const nlohmann::json& mode = strip["inputs"][0]["controls"][1];
    EXPECT_EQ(mode["value"], (nlohmann::json{{"item", 1}, {"text", "Soft"}}));
    // The selector has items 0 to 2, three in all, and --items 2 cuts the list after two;
    // itemsComplete must then be false, so that a reader does not take the short list for the
    // whole.
    EXPECT_EQ(mode["items"].size(), 2u);
    EXPECT_FALSE(mode["itemsComplete"]);
    EXPECT_TRUE(j["devices"][0]["inputs"][0]["controls"][1]["value"].is_null());  // the caption
}

TEST_F(CtlCommands, GetSetAndSelectShowTheEcho) {
    EXPECT_EQ(Ctl(host, {"get", "Master/Level"}).out, "Master/Level = \"100 %\" (raw 65535, 100.0%)\n");
    // The printed line shows the value after the change: 0.25 * 65535 = 16383.75, rounded to
    // 16384.
    EXPECT_EQ(Ctl(host, {"set", "Strip 1/Main/Gain", "0.25"}).out,
              "Strip 1/Main/Gain = \"25 %\" (raw 16384, 25.0%)\n");
    EXPECT_EQ(mixer.m_strip1->Raw(0xFFFD), 16384);
    EXPECT_EQ(mixer.m_strip2->Raw(0xFFFD), 32768);  // the other strip untouched
    // The path is typed in lower case and names the root, but the answer uses the control's own
    // path. The step adds to the current value: 16384 + 100 = 16484, which is 25.2%, while the
    // text still reads 25 %.
    EXPECT_EQ(Ctl(host, {"set", "desk/strip 1/main/gain", "+#100"}).out,
              "Strip 1/Main/Gain = \"25 %\" (raw 16484, 25.2%)\n");
    // Half the range down from 16484 would be below zero; the value stops at 0 and does not wrap
    // round.
    EXPECT_EQ(Ctl(host, {"set", "Strip 1/Main/Gain", "-50%"}).out,
              "Strip 1/Main/Gain = \"0 %\" (raw 0, 0.0%)\n");

    CRun json =
        Ctl(host, {"--json", "set", "#" + std::to_string(mixer.m_strip2->Dev()) + "/#1/#m65533", "#1000"});
    // Addressed by numbers alone, the control is still reported under its names. The echo key
    // tells that the value was confirmed.
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["path"], "Strip 2/Main/Gain");
    EXPECT_EQ(j["value"]["raw"], 1000);
    EXPECT_EQ(j["echo"], true);

    EXPECT_EQ(Ctl(host, {"select", "Strip 1/Main/Mode", "hard"}).out,
              "Strip 1/Main/Mode = item 2 \"Hard\"\n");
    EXPECT_EQ(Ctl(host, {"select", "Strip 1/Main/Mode", "#0"}).out, "Strip 1/Main/Mode = item 0 \"Off\"\n");
    j = nlohmann::json::parse(Ctl(host, {"--json", "get", "Strip 1/Main/Mode"}).out);
    // The full comparison also proves that get adds no echo key, as it changes nothing.
    EXPECT_EQ(j, (nlohmann::json{{"path", "Strip 1/Main/Mode"},
                                 {"dev", mixer.m_strip1->Dev()},
                                 {"in", 1},
                                 {"kind", "selector"},
                                 {"number", 65533},
                                 {"index", 0},
                                 {"value", {{"item", 0}, {"text", "Off"}}}}));

    // Without waiting: sent, nothing printed.
    CRun quiet = Ctl(host, {"set", "Strip 1/Main/Gain", "1", "--no-wait"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    // With --no-wait the command may return before the mixer has handled the message, so the value
    // is polled for up to 100 * 10 ms, one second. The check after the loop is the one that fails
    // if it did not arrive.
    for (int k = 0; k < 100 && mixer.m_strip1->Raw(0xFFFD) != 65535; ++k) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(mixer.m_strip1->Raw(0xFFFD), 65535);
}

TEST_F(CtlCommands, UnknownNamesWrongKindsAndMissingValuesFailWithTheirStatus) {
    // The kind separates the causes: Unknown for a name, index or control kind that does not fit
    // the tree, HostError for a control that exists but has no value, Usage for a value that
    // cannot be sent, such as 2 where a fraction ends at 1.
    const std::tuple<std::vector<std::string>, Kind, const char*> cases[] = {
        {{"get", "Strip 9/Main/Gain"}, Kind::Unknown, "no device \"Strip 9\""},
        {{"get", "Strip 1/Main/Volume"},
         Kind::Unknown,
         "has no control \"Volume\" (it has \"Gain\", \"Mode\")"},
        {{"set", "Strip 1/Main/Mode", "0.5"}, Kind::Unknown, "is a selector, not a modifier (use select)"},
        {{"select", "Strip 1/Main/Gain", "Off"}, Kind::Unknown, "is a modifier, not a selector"},
        {{"select", "Strip 1/Main/Mode", "Loud"}, Kind::Unknown, "has no item \"Loud\""},
        {{"get", "Master/Caption"}, Kind::HostError, "Master/Caption has no value"},
        {{"get", "Master/Level[3]"}, Kind::Unknown, "has no index 3"},
        {{"set", "Master/Level", "2"}, Kind::Usage, "outside the range"},
    };
    for (const auto& [words, kind, reason] : cases) {
        CRun run = Ctl(host, words);
        ASSERT_TRUE(run.error) << words[1];
        EXPECT_EQ(run.error->kind, kind) << words[1];
        // The exit status is the numeric value of the error's kind, so renumbering Kind changes
        // what scripts see.
        EXPECT_EQ(run.status, static_cast<int>(kind));
        EXPECT_NE(run.error->text.find(reason), std::string::npos) << run.error->text;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(mixer.m_desk->Raw(0xFFFD), 65535);  // nothing was sent
}

TEST_F(CtlCommands, WatchPrintsPushesUnderItsPrefixesUntilTheCount) {
    // Written by the watcher thread and read here only after join, which is why it needs no lock;
    // done is polled while that thread still runs and must therefore be atomic.
    CRun watched;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        watched = Ctl(host, {"watch", "Strip 1", "--count", "2", "--timeout", "10"});
        done = true;
    });
    // Turned until the watcher has subscribed and seen two of the changes; from one sender, as one controller
    // (the endpoint admits a bounded number of them).
    qvctl::CLinkSettings settings;
    settings.host = mixer.Address();
    qvctl::CLink sender(settings);
    // Sends a modifier change for control 0xFFFD of the strip's input as a raw OSC message, past
    // the command line, so that the change comes from another client than the watcher.
    auto turn = [&](ctltest::CMixerDevice& strip, int raw) {
        sender.Send(CPNS::Osc::COscWriter("/chai/modifier")
                        .Int(strip.Dev())
                        .Int(strip.m_input->GetInputNumber())
                        .Int(0xFFFD)
                        .Int(0)
                        .Int(raw)
                        .Int(0)
                        .Finish());
    };
    // The value differs in each round, so every turn is a real change. The loop lasts about 400 *
    // 20 ms = 8 s at most, less than the watcher's 10 s time-out, and that time-out lets the join
    // below return even if no push arrives.
    for (int k = 0; k < 400 && !done; ++k) {
        turn(*mixer.m_strip2, 200 + k);  // not under the prefix
        turn(*mixer.m_strip1, 100 + k);
        std::this_thread::sleep_for(20ms);
    }
    watcher.join();
    ASSERT_EQ(watched.status, 0) << (watched.error ? watched.error->text : "");
    std::istringstream lines(watched.out);
    std::string first, second, third, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(first, "watching " + host + " (interrupt to stop)");
    // rfind with position 0 tests for a prefix. The raw number is left open because it depends on
    // the round in which the watcher subscribed; the first rounds send about 100, or 0.2%, so the
    // text reads 0 %.
    EXPECT_EQ(second.rfind("refresh Strip 1/Main/Gain = \"0 %\" (raw ", 0), 0u) << second;
    EXPECT_EQ(third.rfind("refresh Strip 1/Main/Gain = \"0 %\" (raw ", 0), 0u) << third;
    // A fourth line would mean that --count let a push too many through, or that one from Strip 2
    // was not filtered out.
    EXPECT_FALSE(std::getline(lines, rest));

    // JSON lines, ended by the time-out.
    CRun json;
    std::thread jsonWatcher([&] { json = Ctl(host, {"--json", "watch", "--timeout", "1"}); });
    // Gives the watcher time to subscribe; a push sent earlier would be lost to it. About 700 ms
    // of its one second then remain for the push to arrive.
    std::this_thread::sleep_for(300ms);
    mixer.m_desk->m_input->RefreshSelectorValue(0xFFFD, 0, 4, "Four", 1);
    jsonWatcher.join();
    ASSERT_EQ(json.status, 0);
    ASSERT_FALSE(json.out.empty());
    nlohmann::json push = nlohmann::json::parse(json.out.substr(0, json.out.find('\n')));
    // The desk's tree has no selector 65533, so there are no names to show and the path falls back
    // to numbers, with the kind letter s. Item 4, its text and the final 1 are the arguments of
    // the refresh call above.
    EXPECT_EQ(push, (nlohmann::json{{"push", "refresh"},
                                    {"path", "#" + std::to_string(mixer.m_desk->Dev()) + "/#1/#s65533"},
                                    {"dev", mixer.m_desk->Dev()},
                                    {"in", 1},
                                    {"kind", "selector"},
                                    {"number", 65533},
                                    {"index", 0},
                                    {"value", {{"item", 4}, {"text", "Four"}}},
                                    {"attr", 1}}));
}

TEST_F(CtlCommands, LearnOnRenewsAndPrintsAnnouncementsThenSwitchesOff) {
    CRun learned;
    // With --count 1 the single announcement below ends the command, which then switches learning
    // off by itself; the 10 s are a bound for the case that it does not come.
    std::thread learner([&] { learned = Ctl(host, {"learn", "on", "--count", "1", "--timeout", "10"}); });
    // The first signal arrives once the learner has subscribed; then a control is touched.
    for (int k = 0; k < 300 && mixer.Signals().empty(); ++k) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1200ms);  // long enough for one renewal
    mixer.m_strip1->Announce(0xFFFD);
    learner.join();
    ASSERT_EQ(learned.status, 0) << (learned.error ? learned.error->text : "");
    EXPECT_NE(learned.out.find("learn Strip 1/Main/Gain \"Main/Gain\"\n"), std::string::npos) << learned.out;
    EXPECT_NE(learned.out.find("learning off\n"), std::string::npos);
    // The off signal may reach the mixer after the command has ended, so it is awaited for up to a
    // second before the list is examined.
    for (int k = 0; k < 100 && (mixer.Signals().empty() || mixer.Signals().back() != 0); ++k) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<int> signals = mixer.Signals();
    ASSERT_GE(signals.size(), 3u);  // on, renewed, off
    EXPECT_EQ(signals.front(), 1);
    EXPECT_EQ(signals[1], 1);
    EXPECT_EQ(signals.back(), 0);

    EXPECT_EQ(Ctl(host, {"learn", "off"}).out, "learning off\n");
    // With --once learning is switched on a single time and the command returns without renewing
    // it, which the JSON states.
    EXPECT_EQ(Ctl(host, {"--json", "learn", "on", "--once"}).out, "{\"learning\":true,\"renewed\":false}\n");
}

TEST(CtlHosts, NoHostTimesOutOrIsRefusedWithStatus4) {
    // A closed port on loopback: refused at once.
    CRun refused = Ctl("127.0.0.1:9", {"tree"});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.status, 4);
    EXPECT_NE(refused.error->text.find("no host at 127.0.0.1:9"), std::string::npos) << refused.error->text;

    // A port that takes datagrams and never answers: every attempt waits its time, then it gives up.
    int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one; getsockname then reads
    // back which.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto start = std::chrono::steady_clock::now();
    // The path does not matter here: the run gives up while asking for the devices, before a name
    // can be looked up.
    CRun timedOut = Ctl(endpoint, {"get", "Engine/BPM"});
    auto took = std::chrono::steady_clock::now() - start;
    // Even a run that gave up said goodbye last, so that a host that was only slow frees its slot.
    std::vector<std::string> received;
    std::uint8_t buffer[2048];
    ssize_t n;
    // Nobody read the socket during the run, so its datagrams are still queued. MSG_DONTWAIT makes
    // recv return -1 once the queue is empty, which ends the loop instead of blocking.
    while ((n = ::recv(silent, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        for (const qvctl::CReply& m : qvctl::DecodeDatagram({buffer, static_cast<std::size_t>(n)})) {
            received.push_back(m.address);
        }
    }
    ::close(silent);
    // The two equal requests are the two attempts, followed by one goodbye.
    EXPECT_EQ(received, (std::vector<std::string>{"/chai/devices", "/chai/devices", "/chai/bye"}));
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(timedOut.status, 4);
    EXPECT_NE(timedOut.error->text.find("no answer within 300 ms, 2 attempts"), std::string::npos)
        << timedOut.error->text;
    // Two attempts of 300 ms take about 0.6 s; the wide limit leaves room for a slow machine.
    EXPECT_LT(took, 5s);  // bounded
}

TEST(CtlHosts, ATokenEndpointNeedsTheToken) {
    const char* token = "open sesame, 7 times over";
    ctltest::CMixer guarded(token);
    const std::string host = guarded.Endpoint();
    // Without a session nothing is answered at all.
    CRun without = Ctl(host, {"--reply-timeout", "200", "--attempts", "1", "get", "Master/Level"});
    ASSERT_TRUE(without.error);
    // The endpoint stays silent towards a client without a session, so to the caller it looks like
    // a missing host, with the same status 4. One attempt of 200 ms keeps that wait short.
    EXPECT_EQ(without.status, 4);
    CRun wrong = Ctl(host, {"--token", "wrong but long enough 123", "get", "Master/Level"});
    ASSERT_TRUE(wrong.error);
    // A wrong token does get an answer, hence status 1 rather than the 4 of a host that stays
    // silent.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.error->text.find("wrong token"), std::string::npos) << wrong.error->text;
    EXPECT_EQ(wrong.error->text.find("wrong but"), std::string::npos);  // the token is never printed
    CRun right = Ctl(host, {"get", "Master/Level"}, token);             // from CHAI_OSC_TOKEN
    EXPECT_EQ(right.status, 0) << (right.error ? right.error->text : "");
    EXPECT_NE(right.out.find("Level"), std::string::npos) << right.out;

    // A token given to an endpoint that has none is an error that says so.
    ctltest::CMixer open;
    // The reverse mismatch is an error too, although the same get works on an open endpoint
    // without a token.
    CRun extra = Ctl(open.Endpoint(), {"--token", token, "get", "Master/Level"});
    ASSERT_TRUE(extra.error);
    EXPECT_EQ(extra.status, 1);
    EXPECT_NE(extra.error->text.find("does not take a token"), std::string::npos) << extra.error->text;
}

}  // namespace
