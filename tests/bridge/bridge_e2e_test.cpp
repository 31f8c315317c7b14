// quorvantis-bridge as users run it: beside quorvantis-host with the built module and its demo model, on free
// ports of loopback, driven over HTTP, WebSocket and plain OSC, and by the tools people use (liblo's
// oscsend/oscdump, Pure Data, node's ws) when they are installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge_fixture.h"

namespace {

using namespace qvbridgetest;
using namespace std::chrono_literals;

TEST_F(BridgeE2e, HttpServesTheNamespaceAndItsAttributes) {
    CHttpAnswer root = Request(m_http, "/");
    ASSERT_EQ(root.status, 200);
    EXPECT_EQ(root.type, "application/json");
    json tree = root.Json();
    for (const char* top : {"Keys", "Bass", "Drums", "Engine", "bridge"}) {
        EXPECT_TRUE(tree["CONTENTS"].contains(top)) << top;
    }
    json cutoff =
        tree["CONTENTS"]["Keys"]["CONTENTS"]["Synth"]["CONTENTS"]["Parameters"]["CONTENTS"]["Cutoff"];
    EXPECT_EQ(cutoff["FULL_PATH"], "/Keys/Synth/Parameters/Cutoff");
    EXPECT_EQ(cutoff["TYPE"], "f");
    EXPECT_EQ(cutoff["QV_ROLE"], "parameter");
    EXPECT_EQ(cutoff["ACCESS"], 3);
    EXPECT_NEAR(cutoff["VALUE"][0].get<double>(), 39321 / 65535.0, 1e-6);  // the demo's 60 %
    EXPECT_FALSE(cutoff.contains("CONTENTS")) << "a method with children";
    EXPECT_EQ(cutoff["RANGE"][0]["MAX"], 1.0);
    EXPECT_EQ(cutoff["CLIPMODE"], json({"both"}));
    // The value sub-addresses, for a client that asks for them.
    json subs = Request(m_http, "/Keys/Synth/Parameters/Cutoff?QV_SUBS").Json();
    EXPECT_EQ(subs["CONTENTS"]["raw"]["VALUE"][0], 39321);
    EXPECT_EQ(subs["CONTENTS"]["text"]["VALUE"][0], "1.26 kHz");

    // A selector by its items' names; the item number beside it.
    json program = Request(m_http, "/Keys/Delay/Program").Json();
    EXPECT_EQ(program["QV_ROLE"], "program");
    EXPECT_EQ(program["TYPE"], "s");
    EXPECT_EQ(program["RANGE"][0]["VALS"], json({"Slapback", "Quarter Note", "Café Echo"}));
    EXPECT_EQ(program["VALUE"][0], program["RANGE"][0]["VALS"][program["QV_INDEX"].get<int>()]);
    EXPECT_EQ(program["QV_ITEMS"][2], "Café Echo");
    EXPECT_EQ(Request(m_http, "/Engine/BPM/bpm?VALUE").Json()["VALUE"][0], 120.0);
    EXPECT_EQ(Request(m_http, "/Engine/BPM/bpm?UNIT").Json()["UNIT"], json({"time.bpm"}));
    // Actions: unload is an impulse without a value; load a write-only choice by name; the position takes
    // nothing.
    json unload = Request(m_http, "/Keys/Synth/Unload_PlugIn").Json();
    EXPECT_EQ(unload["TYPE"], "I");
    EXPECT_EQ(unload["ACCESS"], 2);
    EXPECT_FALSE(unload.contains("VALUE"));
    EXPECT_FALSE(Request(m_http, "/Keys/Synth/Unload_PlugIn?QV_SUBS").Json().contains("CONTENTS"));
    json load = Request(m_http, "/Keys/PlugIn").Json();
    EXPECT_EQ(load["TYPE"], "s");
    EXPECT_EQ(load["ACCESS"], 2);
    EXPECT_FALSE(load.contains("VALUE"));
    EXPECT_EQ(load["RANGE"][0]["VALS"].size() + 1, load["QV_ITEMS"].size());  // without the prompt
    EXPECT_EQ(Request(m_http, "/Keys/Position?ACCESS").Json()["ACCESS"], 0);
    EXPECT_EQ(Request(m_http, "/Keys/Position?VALUE").status, 204);
    EXPECT_EQ(Request(m_http, "/Keys/Performance?QV_ROLE").Json()["QV_ROLE"], "performance");
    // Escaped names travel percent-encoded in URLs.
    EXPECT_EQ(Request(m_http, "/Keys/Synth/Unload_PlugIn?QV_ROLE").Json()["QV_ROLE"], "unload");

    json info = Request(m_http, "/?HOST_INFO").Json();
    EXPECT_EQ(info["OSC_PORT"], m_osc);
    EXPECT_EQ(info["OSC_TRANSPORT"], "UDP");
    EXPECT_EQ(info["EXTENSIONS"]["LISTEN"], true);
    EXPECT_EQ(info["EXTENSIONS"]["PATH_RENAMED"], true);
    EXPECT_EQ(info["EXTENSIONS"]["QV_SUBS"], true);
    EXPECT_EQ(info["EXTENSIONS"]["QV_PATH_ADDED_NODE"], true);

    EXPECT_EQ(Request(m_http, "/Keys?VALUE").status, 204);
    EXPECT_EQ(Request(m_http, "/Keys/Synth?BOGUS").status, 400);
    EXPECT_EQ(Request(m_http, "/Keys/Nothing").status, 404);
    EXPECT_EQ(Request(m_http, "/Keys/%zz").status, 400);
    EXPECT_EQ(Request(m_http, "/", http::verb::post).status, 405);
    CHttpAnswer head = Request(m_http, "/Keys", http::verb::head);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    CHttpAnswer page = Request(m_http, "/ui/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(Request(m_http, "/ui/%2e%2e/%2e%2e/bin/quorvantis-bridge").status, 400);
    EXPECT_EQ(Request(m_http, "/ui").status, 301);
}

// The full tree cut `depth` levels below its top, as a depth-limited read should give it.
json Pruned(json node, int depth) {
    if (!node.contains("CONTENTS")) {
        return node;
    }
    if (depth == 0) {
        node["QV_CUT"] = node["CONTENTS"].size();
        node.erase("CONTENTS");
        return node;
    }
    for (auto& [segment, child] : node["CONTENTS"].items()) {
        child = Pruned(child, depth - 1);
    }
    return node;
}

TEST_F(BridgeE2e, DepthLimitedReadsCutTheTreeAndSaySo) {
    json full = Request(m_http, "/").Json();
    ASSERT_TRUE(full.is_object());
    EXPECT_EQ(full.dump().find("QV_CUT"), std::string::npos) << "a read without DEPTH is cut";
    // The cut read against the whole read of the same state: on a loaded machine the mirror may still take a late
    // text, so the whole node is read before and after, until both agree.
    auto sameAsPruned = [&](const std::string& path, const std::string& query, int depth) {
        auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            json before = Request(m_http, path).Json();
            json cut = Request(m_http, path + query).Json();
            if (before == Request(m_http, path).Json() || std::chrono::steady_clock::now() > end) {
                EXPECT_EQ(cut, Pruned(before, depth)) << path << query;
                return;
            }
        }
    };
    for (int depth : {0, 1, 3}) {
        sameAsPruned("/", "?DEPTH=" + std::to_string(depth), depth);
    }
    sameAsPruned("/Keys", "?DEPTH=2", 2);
    sameAsPruned("/Keys", "?DEPTH=999&token=x", 999);
    json keys = Request(m_http, "/Keys").Json();
    json synth = Request(m_http, "/Keys?DEPTH=1").Json()["CONTENTS"]["Synth"];
    EXPECT_EQ(synth["QV_CUT"], 3) << synth;  // Program, Unload_PlugIn, Parameters
    EXPECT_FALSE(synth.contains("CONTENTS"));
    // A leaf has nothing to cut.
    json raw = Request(m_http, "/Keys/Synth/Parameters/Cutoff/raw?DEPTH=0&QV_SUBS").Json();
    EXPECT_FALSE(raw.contains("QV_CUT"));
    EXPECT_EQ(raw["VALUE"][0], 39321);
    // With ?CONTENTS: the same children, cut the same way.
    json contents = Request(m_http, "/Keys?CONTENTS&DEPTH=1").Json()["CONTENTS"];
    ASSERT_EQ(contents.size(), keys["CONTENTS"].size());
    EXPECT_EQ(contents["Synth"]["QV_CUT"], 3);

    for (const char* bad : {"/?DEPTH", "/?DEPTH=-1", "/?DEPTH=two", "/?DEPTH=1000", "/Keys?DEPTH=1x"}) {
        CHttpAnswer answer = Request(m_http, bad);
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_NE(answer.body.find("DEPTH"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(Request(m_http, "/?HOST_INFO").Json()["EXTENSIONS"]["QV_DEPTH"], true);
}

TEST_F(BridgeE2e, OscSetsReachTheHostAndFeedbackComesBackOnTheSameAddress) {
    COscClient client;
    client.Send(m_osc, Osc("/Keys/Synth/Parameters/Cutoff", 0.25f));
    auto echo = client.Until("/Keys/Synth/Parameters/Cutoff", 3s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->args[0].type, 'f');
    EXPECT_NEAR(echo->args[0].f, 0.25, 1e-4);
    auto text = client.Until("/Keys/Synth/Parameters/Cutoff/text", 1s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->args[0].s, "112 Hz");  // the host's own display of 25 %

    // A selector by its text, then the tempo in BPM.
    client.Send(m_osc, Osc("/Keys/Synth/Program", std::string("bright lead")));
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Program", [](const json& v) { return v == "Bright Lead"; }));
    client.Send(m_osc, Osc("/Engine/BPM/bpm", 100.0f));
    EXPECT_TRUE(ValueBecomes("/Engine/BPM/bpm", Near(100.0)));

    // What does not fit gets an error and never reaches the host.
    client.Send(m_osc, Osc("/Keys/Synth/Program", std::string("No Such Program")));
    auto error = client.Until("/bridge/error", 2s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args[0].s, "/Keys/Synth/Program");
    client.Send(m_osc, Osc("/Keys/Nothing/Here", 1.0f));
    ASSERT_TRUE(client.Until("/bridge/error", 2s));
    client.Send(m_osc, {'/', 'x', 0, 0, 1, 2});                                        // not OSC at all
    client.Send(m_osc, qvbridge::EncodeStrings("/Keys/Synth/Parameters/Cutoff", {}));  // a query
    auto answer = client.Until("/Keys/Synth/Parameters/Cutoff", 2s);
    ASSERT_TRUE(answer);
    EXPECT_NEAR(answer->args[0].f, 0.25, 1e-4);
    EXPECT_EQ(Value("/Keys/Synth/Program"), "Bright Lead");
    EXPECT_EQ(Value("/Keys/Synth/Program/raw"), 2);

    // A registered port gets the host's own changes too.
    COscClient listener;
    client.Send(m_osc, qvbridge::EncodeValue("/bridge/register", {'i', 0, listener.Port(), {}}));
    std::this_thread::sleep_for(100ms);
    m_host->Write("param 1 0 1 0.5\n");  // Bass/Synth Resonance
    auto pushed = listener.Until("/Bass/Synth/Parameters/Resonance", 3s);
    ASSERT_TRUE(pushed);
    EXPECT_NEAR(pushed->args[0].f, 0.5, 1e-4);
}

TEST_F(BridgeE2e, WebSocketStreamsListenedValuesAndTreeChanges) {
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    ws.Text({{"COMMAND", "LISTEN"}, {"DATA", "/Keys/Synth/Parameters/Cutoff"}});
    ws.Text({{"COMMAND", "LISTEN"}, {"DATA", "/No/Such"}});
    // (Devices still being read may show up first, as PATH_ADDED.)
    auto refused = ws.Until(
        [](const CWsClient::CFrame& f) {
            return f.text && json::parse(f.data, nullptr, false).value("COMMAND", "") == "ERROR";
        },
        3s);
    ASSERT_TRUE(refused);
    EXPECT_NE(json::parse(refused->data)["DATA"].get<std::string>().find("/No/Such"), std::string::npos);

    m_host->Write("param 0 0 0 0.75\n");
    auto frame = ws.Until(
        [](const CWsClient::CFrame& f) {
            if (f.text) {
                return false;
            }
            auto m = qvbridge::DecodeDatagram(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
            return !m.empty() && m[0].address == "/Keys/Synth/Parameters/Cutoff" &&
                   m[0].args[0].type == 'f' && std::fabs(m[0].args[0].f - 0.75) < 1e-4;
        },
        3s);
    EXPECT_TRUE(frame);

    // A binary OSC frame sets, as over UDP.
    ws.Binary(Osc("/Keys/EQ/Parameters/Q", 0.1f));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.1)));
    // Bytes that are not UTF-8 (in a text or an address) are refused in an ERROR, and the bridge serves on.
    for (const std::vector<std::uint8_t>& bad :
         {Osc("/Keys/Synth/Program", std::string("\xff\xfe")), Osc("/No/\xff\xfe", 0.1f)}) {
        ws.Binary(bad);
        EXPECT_TRUE(ws.Until(
            [](const CWsClient::CFrame& f) {
                return f.text && json::parse(f.data, nullptr, false).value("COMMAND", "") == "ERROR";
            },
            3s));
    }
    ws.Binary(Osc("/Keys/EQ/Parameters/Q", 0.2f));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.2)));

    // The tree: a plug-in unloaded and loaded again is removed and added, at the same address, by path;
    // a client that asks for it gets the node with PATH_ADDED.
    auto command = [](const char* name) {
        return [name](const CWsClient::CFrame& f) {
            return f.text && json::parse(f.data, nullptr, false).value("COMMAND", "") == name;
        };
    };
    CWsClient rich(m_http, "", "", "/?QV_PATH_ADDED_NODE");
    ASSERT_TRUE(rich.Ok());
    m_host->Write("unload 0 1\n");
    auto removed = ws.Until(command("PATH_REMOVED"), 5s);
    ASSERT_TRUE(removed);
    EXPECT_EQ(json::parse(removed->data)["DATA"], "/Keys/EQ");
    m_host->Write("load 0 qv.eq 1\n");
    auto added = ws.Until(command("PATH_ADDED"), 5s);
    ASSERT_TRUE(added);
    EXPECT_EQ(json::parse(added->data)["DATA"], "/Keys/EQ");
    auto node = rich.Until(command("PATH_ADDED"), 5s);
    ASSERT_TRUE(node);
    EXPECT_EQ(json::parse(node->data)["DATA"]["FULL_PATH"], "/Keys/EQ");
    EXPECT_TRUE(json::parse(node->data)["DATA"]["CONTENTS"].contains("Parameters"));

    // A page of another site may not drive the host; the bridge's own page may, by any name it is reached by.
    const std::string port = std::to_string(m_http);
    struct {
        std::string origin, host;
        bool taken;
    } const origins[] = {
        {"http://127.0.0.1:" + port, "127.0.0.1:" + port, true},
        {"http://localhost:" + port, "localhost:" + port, true},
        {"http://LOCALHOST:" + port, "localhost:" + port, true},
        {"http://evil.example", "127.0.0.1:" + port, false},
        {"http://localhost:" + port, "127.0.0.1:" + port, false},  // another origin than the request's
        {"http://127.0.0.1:1", "127.0.0.1:" + port, false},        // another port is another site's page
        {"null", "127.0.0.1:" + port, false},
        // A name pointed at loopback by another site: without a token only addresses and localhost are taken.
        {"http://evil.example:" + port, "evil.example:" + port, false},
    };
    for (const auto& o : origins) {
        EXPECT_EQ(CWsClient(m_http, o.origin, o.host).Ok(), o.taken) << o.origin << " to " << o.host;
    }

    ws.Text({{"COMMAND", "NONSENSE"}});
    EXPECT_TRUE(ws.Until(command("ERROR"), 3s));
    ws.Binary({1, 2, 3});
    EXPECT_TRUE(ws.Until(command("ERROR"), 3s));
}

// A page that lost its link opens a new WebSocket under its own id: the lost one is closed, so that a set it
// still delivers late (held in the lost connection while the link was down) is not applied over what the user
// did since. An id the bridge cannot take is refused.
TEST_F(BridgeE2e, APageThatConnectsAgainReplacesItsLostWebSocket) {
    const std::string target = "/?QV_SUBS&QV_PAGE=0123456789abcdef0123";
    CWsClient lost(m_http, "", "", target);
    ASSERT_TRUE(lost.Ok());
    CWsClient again(m_http, "", "", target);
    ASSERT_TRUE(again.Ok());
    again.Binary(Osc("/Keys/EQ/Parameters/Q", 0.6f));
    ASSERT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.6)));
    try {
        lost.Binary(Osc("/Keys/EQ/Parameters/Q", 0.9f));
    } catch (const boost::system::system_error&) {
        // already reset: nothing could be delivered
    }
    // What the bridge took from either connection is applied in a few milliseconds; a later set on the new
    // one marks the time.
    std::this_thread::sleep_for(300ms);
    again.Binary(Osc("/Keys/Synth/Parameters/Cutoff", 0.25f));
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff", Near(0.25)));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.6), 100ms));
    // Another page, or a client without an id, is not touched.
    CWsClient other(m_http, "", "", "/?QV_PAGE=fedcba9876543210fedc");
    ASSERT_TRUE(other.Ok());
    other.Binary(Osc("/Keys/EQ/Parameters/Q", 0.125f));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.125)));
    again.Binary(Osc("/Keys/EQ/Parameters/Q", 0.375f));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q", Near(0.375)));
    for (const std::string& bad :
         std::vector<std::string>{"short", "0123456789abcdef0123/..", std::string(65, 'a')}) {
        EXPECT_FALSE(CWsClient(m_http, "", "", "/?QV_PAGE=" + bad).Ok()) << bad;
    }
}

TEST_F(BridgeE2e, ReadsTheHostAgainWhenItComesBack) {
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff", Near(39321 / 65535.0)));
    std::uint16_t port = m_hostPort;
    m_host.reset();     // killed, as a crash would
    bool gone = false;  // the bridge notices, and shows no stale tree
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !gone && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        gone = Request(m_http, "/Keys").status == 404;
    }
    EXPECT_TRUE(gone);
    StartHostAgain(port);
    m_host->Write("param 0 0 0 0.125\n");
    EXPECT_TRUE(WaitFor("/Keys/Synth/Parameters/Cutoff", 15s)) << m_bridge->Output();
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff", Near(0.125), 5s));
    // And it is subscribed again: the new host's changes come through.
    m_host->Write("tempo 90\n");
    EXPECT_TRUE(ValueBecomes("/Engine/BPM/bpm", Near(90.0), 5s));
}

// A host whose endpoint has a token: the bridge opens a sealed session with --host-token.
class BridgeWithHostToken : public BridgeE2e {
  protected:
    static constexpr const char* kToken = "7f3a9c2e5b8d1f4a6c0e9b2d";
    // Starts no bridge, unlike the base fixture, because each test gives its own token options.
    // The variable is removed as soon as the host runs, since later children would inherit it.
    void SetUp() override {
        // Only the host gets the token from its environment; the bridge must be given it.
        setenv("CHAI_OSC_TOKEN", kToken, 1);
        StartHost();
        unsetenv("CHAI_OSC_TOKEN");
    }
};

TEST_F(BridgeWithHostToken, SetsAndFeedbackTravelSealed) {
    StartBridge({"--host-token", kToken});
    COscClient client;
    client.Send(m_osc, Osc("/Keys/Synth/Parameters/Cutoff", 0.25f));
    auto echo = client.Until("/Keys/Synth/Parameters/Cutoff", 3s);
    ASSERT_TRUE(echo);
    EXPECT_NEAR(echo->args[0].f, 0.25, 1e-4);
    auto text = client.Until("/Keys/Synth/Parameters/Cutoff/text", 1s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->args[0].s, "112 Hz");
    // The host's own change comes back through the session's subscription.
    m_host->Write("tempo 90\n");
    EXPECT_TRUE(ValueBecomes("/Engine/BPM/bpm", Near(90.0), 5s));
    // The token may not turn up in the program's output; the third test checks the same for failed
    // starts.
    EXPECT_EQ(m_bridge->Output().find(kToken), std::string::npos);
}

TEST_F(BridgeWithHostToken, OpensANewSessionWhenTheHostRestarts) {
    StartBridge({"--host-token", kToken});
    std::uint16_t port = m_hostPort;
    m_host.reset();  // its sessions die with it
    bool gone = false;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !gone && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        gone = Request(m_http, "/Keys").status == 404;
    }
    ASSERT_TRUE(gone);
    setenv("CHAI_OSC_TOKEN", kToken, 1);
    StartHostAgain(port);
    unsetenv("CHAI_OSC_TOKEN");
    EXPECT_TRUE(WaitFor("/Keys/Synth/Parameters/Cutoff", 15s)) << m_bridge->Output();
    m_host->Write("tempo 90\n");
    EXPECT_TRUE(ValueBecomes("/Engine/BPM/bpm", Near(90.0), 5s)) << m_bridge->Output();
}

TEST_F(BridgeWithHostToken, AWrongTokenOrAHostWithoutOneEndsTheBridgeWithTheReason) {
    // Port and process of the token host are put aside first: StartHost overwrites both members,
    // and replacing m_host would end the host that the first case needs.
    std::uint16_t withToken = m_hostPort;
    std::unique_ptr<CChild> tokenHost = std::move(m_host);
    StartHost();  // this one has no token
    const std::string wrong = "0123456789abcdef01234567";
    struct CCase {
        std::uint16_t port;
        std::string token;
        const char* said;
    } cases[] = {
        {withToken, wrong, "refused the host token"},
        {m_hostPort, kToken, "does not take a host token"},  // never falls back to the clear
    };
    for (const CCase& c : cases) {
        CChild bridge({QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(c.port), "--http", "127.0.0.1:0",
                       "--osc", "127.0.0.1:0", "--no-dns-sd", "--host-token", c.token});
        // No signal is sent: the bridge must end by itself, with status 1. Refused options end
        // with 2 instead, as EndsOnSigtermAndRefusesBadOptions checks.
        EXPECT_EQ(bridge.Stop(0, 10s), 1) << bridge.Output();
        EXPECT_NE(bridge.Output().find(c.said), std::string::npos) << bridge.Output();
        EXPECT_EQ(bridge.Output().find(c.token), std::string::npos) << bridge.Output();
    }
}

TEST_F(BridgeE2e, MirrorEqualsTheHostAfterQuiescenceThroughADroppingRelay) {
    CDroppingRelay relay(m_hostPort);
    CChild lossy({QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(relay.Port()), "--http", "127.0.0.1:0",
                  "--osc", "127.0.0.1:0", "--no-dns-sd"});
    ASSERT_TRUE(lossy.ReadUntil("osc: listening on ", 10s));
    std::uint16_t lossyHttp = PortAfter(lossy.Output(), "oscquery: http://");
    // The host's own user turns many controls while datagrams are lost on the way.
    for (int k = 0; k < 40; ++k) {
        m_host->Write("param " + std::to_string(k % 3) + " 0 " + std::to_string(k % 4) + " " +
                      std::to_string((k % 10) / 10.0) + "\n");
        if (k % 10 == 0) {
            m_host->Write("tempo " + std::to_string(80 + k) + "\n");
        }
        std::this_thread::sleep_for(10ms);
    }
    m_host->Write("sync\n");
    // The reference: the same host read through the bridge without losses.
    auto settledEqual = [&]() {
        std::map<std::string, json> lossless, lossyValues;
        Collect(Request(m_http, "/?QV_SUBS").Json(), lossless);
        Collect(Request(lossyHttp, "/?QV_SUBS").Json(), lossyValues);
        return !lossless.empty() && lossless == lossyValues;
    };
    bool equal = false;
    auto end = std::chrono::steady_clock::now() + 60s;  // the sanitizers' builds are slow
    while (!equal && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(500ms);
        equal = settledEqual();
    }
    EXPECT_TRUE(equal);
    EXPECT_GT(relay.Dropped(), 10u);
    EXPECT_EQ(lossy.Stop(SIGTERM), 0);
}

TEST_F(BridgeE2e, EndsOnSigtermAndRefusesBadOptions) {
    // TearDown stops the same bridge once more and expects 0 again, so Stop has to give the exit
    // status of a child that has already ended.
    EXPECT_EQ(m_bridge->Stop(SIGTERM), 0);
    CChild open({QV_BRIDGE, "--host", "127.0.0.1:9", "--http", "0.0.0.0:0", "--no-dns-sd"});
    EXPECT_EQ(open.Stop(0, 5s), 2);  // beyond loopback without a token
    EXPECT_NE(open.Output().find("needs a token"), std::string::npos) << open.Output();
    CChild bad({QV_BRIDGE, "--bogus"});
    EXPECT_EQ(bad.Stop(0, 5s), 2);
}

TEST_F(BridgeE2e, LibloToolsWithOneFixedPort) {
    if (!Have("oscsend") || !Have("oscdump")) {
        GTEST_SKIP() << "liblo-tools (oscsend, oscdump) not installed";
    }
    std::uint16_t port = 0;
    {
        COscClient probe;  // a free port for oscdump: taken from the system, then given back
        port = probe.Port();
    }
    CChild dump({"stdbuf", "-oL", "oscdump", std::to_string(port)});
    std::this_thread::sleep_for(300ms);
    CChild reg(
        {"oscsend", "127.0.0.1", std::to_string(m_osc), "/bridge/register", "i", std::to_string(port)});
    reg.Stop(0, 5s);
    CChild set({"oscsend", "127.0.0.1", std::to_string(m_osc), "/Keys/Delay/Parameters/Mix", "f", "0.5"});
    set.Stop(0, 5s);
    EXPECT_TRUE(dump.ReadUntil("/Keys/Delay/Parameters/Mix f 0.5", 5s)) << dump.Output();
    EXPECT_TRUE(dump.ReadUntil("/Keys/Delay/Parameters/Mix/text s", 2s)) << dump.Output();
    // Pure Data's [oscformat] sends a float to a selector: taken as the item number. The feedback names the
    // item, and gives its number at /raw.
    CChild program({"oscsend", "127.0.0.1", std::to_string(m_osc), "/Keys/Delay/Program", "f", "1"});
    program.Stop(0, 5s);
    EXPECT_TRUE(dump.ReadUntil("/Keys/Delay/Program s \"Quarter Note\"", 5s)) << dump.Output();
    EXPECT_TRUE(dump.ReadUntil("/Keys/Delay/Program/raw i 1", 5s)) << dump.Output();
}

TEST_F(BridgeE2e, PureDataSendsFloats) {
    if (!Have("pd")) {
        GTEST_SKIP() << "Pure Data (puredata-core) not installed";
    }
    // The process id in the name keeps test processes that run at the same time from writing each
    // other's patch.
    std::filesystem::path patch =
        std::filesystem::temp_directory_path() / ("qv-bridge-" + std::to_string(::getpid()) + ".pd");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when Pd opens it. In the patch loadbang connects at once and starts two delays: after 300 ms
    // the value 0.3 goes through oscformat to netsend, and after 1500 ms Pd quits by itself.
    std::ofstream(patch) << "#N canvas 0 0 450 300 12;\n"
                            "#X obj 10 10 loadbang;\n"
                            "#X msg 10 40 connect 127.0.0.1 "
                         << m_osc
                         << ";\n"
                            "#X obj 10 160 netsend -u -b;\n"
                            "#X obj 200 40 delay 300;\n"
                            "#X msg 200 70 0.3;\n"
                            "#X obj 200 100 oscformat Keys Synth Parameters Volume;\n"
                            "#X obj 300 40 delay 1500;\n"
                            "#X msg 300 70 \\; pd quit;\n"
                            "#X connect 0 0 1 0;\n"
                            "#X connect 1 0 2 0;\n"
                            "#X connect 0 0 3 0;\n"
                            "#X connect 3 0 4 0;\n"
                            "#X connect 4 0 5 0;\n"
                            "#X connect 5 0 2 0;\n"
                            "#X connect 0 0 6 0;\n"
                            "#X connect 6 0 7 0;\n";
    CChild pd({"pd", "-nogui", "-nosound", "-nomidi", "-noprefs", "-stderr", "-open", patch.string()});
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Volume", Near(0.3), 10s));
    pd.Stop(0, 10s);
    std::filesystem::remove(patch);
}

TEST_F(BridgeE2e, NodeWebSocketClientListens) {
    const char* modules = "/usr/share/nodejs";
    if (!Have("node") || !std::filesystem::exists(std::string(modules) + "/ws")) {
        GTEST_SKIP() << "node with Debian's node-ws not installed";
    }
    std::string script =
        "const WebSocket = require('ws');"
        "const ws = new WebSocket('ws://127.0.0.1:" +
        std::to_string(m_http) +
        "/');"
        "ws.on('open', () => { ws.send(JSON.stringify({COMMAND: 'LISTEN', DATA: '/Engine'}));"
        "  setTimeout(() => console.log('listening'), 200); });"
        "ws.on('message', (data, isBinary) => { if (isBinary) {"
        "  const address = data.subarray(0, data.indexOf(0)).toString();"
        "  console.log('frame ' + address); if (address === '/Engine/BPM') process.exit(0); } });"
        "setTimeout(() => process.exit(3), 10000);";
    setenv("NODE_PATH", modules, 1);
    CChild node({"node", "-e", script});
    ASSERT_TRUE(node.ReadUntil("listening", 10s)) << node.Output();
    m_host->Write("tempo 133\n");
    EXPECT_TRUE(node.ReadUntil("frame /Engine/BPM\n", 5s)) << node.Output();
    EXPECT_EQ(node.Output().find("frame /Engine/BPM/"), std::string::npos)
        << "a sub-address streamed to a client that did not ask for them";
    EXPECT_EQ(node.Stop(0, 10s), 0);
}

TEST_F(BridgeE2e, NodeOscClientAndServerPair) {
    const std::string modules = "/usr/local/lib/quorvantis-node/node_modules";  // tools/bootstrap.sh
    if (!Have("node") || !std::filesystem::exists(modules + "/node-osc")) {
        GTEST_SKIP() << "node-osc not installed (tools/bootstrap.sh installs it)";
    }
    std::uint16_t port = 0;
    {
        COscClient probe;  // a free port for the server: taken from the system, then given back
        port = probe.Port();
    }
    // The library's ordinary pair: a Server on a port of its own, a Client sending to the bridge.
    std::string script =
        "const { Client, Server } = require('node-osc');"
        "const server = new Server(" +
        std::to_string(port) +
        ", '127.0.0.1', () => {"
        "  const client = new Client('127.0.0.1', " +
        std::to_string(m_osc) +
        ");"
        "  client.send('/bridge/register', " +
        std::to_string(port) +
        ", () => client.send('/Keys/Synth/Parameters/Resonance', 0.42, () => client.close()));"
        "});"
        "server.on('message', (m) => { console.log('got ' + m.join(' '));"
        "  if (m[0] === '/Keys/Synth/Parameters/Resonance') { server.close(); process.exit(0); } });"
        "setTimeout(() => process.exit(3), 10000);";
    setenv("NODE_PATH", modules.c_str(), 1);
    CChild node({"node", "-e", script});
    // The server has another port than the client that sends, so it hears of the set only because
    // it was registered first. The script sends the set from the callback of the registration to
    // keep that order.
    EXPECT_TRUE(node.ReadUntil("got /Keys/Synth/Parameters/Resonance 0.42", 10s)) << node.Output();
    EXPECT_EQ(node.Stop(0, 10s), 0);
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Resonance", Near(0.42)));
}

TEST_F(BridgeE2e, SeveralHostsStandUnderTheirEngineNames) {
    std::uint16_t first = m_hostPort;
    std::unique_ptr<CChild> firstHost = std::move(m_host);
    StartHost();
    CChild both({QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(first), "--host",
                 "127.0.0.1:" + std::to_string(m_hostPort), "--http", "127.0.0.1:0", "--osc", "127.0.0.1:0",
                 "--no-dns-sd"});
    ASSERT_TRUE(both.ReadUntil("osc: listening on ", 10s));
    std::uint16_t http = PortAfter(both.Output(), "oscquery: http://");
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end &&
           (Request(http, "/Quorvantis_Demo_Host.2/Keys/Synth/Parameters/Cutoff").status != 200 ||
            Request(http, "/Quorvantis_Demo_Host.2/Engine/BPM").status != 200 ||
            Request(http, "/Quorvantis_Demo_Host/Keys/Synth/Parameters/Cutoff").status != 200)) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Request(http, "/Quorvantis_Demo_Host/Keys/Synth/Parameters/Cutoff?QV_ROLE").status, 200);
    EXPECT_EQ(Request(http, "/Quorvantis_Demo_Host.2/Engine/BPM?QV_ROLE").Json()["QV_ROLE"], "tempo");
    EXPECT_EQ(Request(http, "/Keys").status, 404);
    // A set reaches the host it names, and only that one.
    COscClient client;
    client.Send(PortAfter(both.Output(), "osc: listening on "),
                Osc("/Quorvantis_Demo_Host.2/Keys/Synth/Parameters/Cutoff", 0.9f));
    bool changed = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !changed && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        json v = Request(http, "/Quorvantis_Demo_Host.2/Keys/Synth/Parameters/Cutoff?VALUE").Json();
        changed = v.is_object() && Near(0.9)(v["VALUE"][0]);
    }
    EXPECT_TRUE(changed);
    // The other host kept its value (which host takes the plain name is the one whose tree came first).
    json other = Request(http, "/Quorvantis_Demo_Host/Keys/Synth/Parameters/Cutoff?VALUE").Json();
    EXPECT_TRUE(other.is_object() && Near(39321 / 65535.0)(other["VALUE"][0])) << other.dump();
    EXPECT_EQ(both.Stop(SIGTERM), 0);
}

}  // namespace

namespace {

// The bridge in this process on a loop thread of its own, so that a test can set what the command line
// does not and look at it between loop turns.
class CLoopBridge {
  public:
    explicit CLoopBridge(std::uint16_t hostPort, std::size_t announceSlice, std::size_t bodySlice = 0) {
        std::string error;
        qvbridge::ParseOptions({"--host", "127.0.0.1:" + std::to_string(hostPort), "--http", "127.0.0.1:0",
                                "--osc", "127.0.0.1:0", "--no-dns-sd"},
                               m_options, error);
        m_options.announceSlice = announceSlice;
        if (bodySlice != 0) {
            m_options.bodySlice = bodySlice;
        }
        m_bridge = std::make_unique<qvbridge::CBridge>(m_io, m_options);
        m_ok = m_bridge->Start(error);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~CLoopBridge() {
        asio::post(m_io, [this] { m_bridge->Stop(); });
        m_work.reset();
        m_thread.join();
    }
    bool Ok() const { return m_ok; }
    template <typename F>
    auto OnLoop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(m_io, [&task] { task(); });
        return result.get();
    }
    qvbridge::CBridge& Bridge() { return *m_bridge; }
    asio::io_context::executor_type Executor() { return m_io.get_executor(); }
    std::uint16_t Http() {
        return OnLoop([this] { return m_bridge->HttpAddress().port; });
    }
    bool SettledWithin(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (OnLoop([this] { return m_bridge->Settled() && m_bridge->Space().Size() > 8; })) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work{
        asio::make_work_guard(m_io)};
    qvbridge::COptions m_options;
    std::unique_ptr<qvbridge::CBridge> m_bridge;
    bool m_ok = false;
    std::thread m_thread;
};

void Paths(const json& node, std::set<std::string>& out) {
    out.insert(node.value("FULL_PATH", ""));
    if (node.contains("CONTENTS")) {
        for (const auto& [k, child] : node["CONTENTS"].items()) {
            Paths(child, out);
        }
    }
}

void EraseSubtree(std::set<std::string>& tree, const std::string& path) {
    tree.erase(path);
    std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->starts_with(prefix);) {
        it = tree.erase(it);
    }
}

// A client's copy of the namespace, kept by applying every announcement as it comes.
struct CClientTree {
    std::set<std::string> paths;
    std::set<std::string> initial;     // the tree read before the first announcement
    std::vector<std::string> orphans;  // PATH_ADDED before its parent was there
    std::size_t added = 0;
    void Apply(const json& message) {
        std::string command = message.value("COMMAND", "");
        if (command == "PATH_REMOVED") {
            EraseSubtree(paths, message["DATA"].get<std::string>());
        } else if (command == "PATH_RENAMED") {
            std::string from = message["DATA"]["OLD"], to = message["DATA"]["NEW"];
            std::set<std::string> moved;
            for (const std::string& p : paths) {
                if (p == from || p.starts_with(from + "/")) {
                    moved.insert(to + p.substr(from.size()));
                }
            }
            EraseSubtree(paths, from);
            paths.insert(moved.begin(), moved.end());
        } else if (command == "PATH_ADDED") {
            ++added;
            std::string path = message["DATA"].value("FULL_PATH", "");
            if (path != "/" && paths.count(qvbridge::ParentOf(path)) == 0) {
                orphans.push_back(path);
            }
            EraseSubtree(paths, path);
            Paths(message["DATA"], paths);
        }
    }
};

// The bridge's own token: the hosts' strength rule, and wrong guesses limited per address without holding
// back an address that presented the right one.
class BridgeWithToken : public BridgeE2e {
  protected:
    static constexpr const char* kToken = "4c9e1a7f2b8d3e6a0f5c9b1d7e2a4f8c";
    void SetUp() override { StartHost(); }
    std::unique_ptr<CChild> Bridge(const std::string& token) {
        return std::make_unique<CChild>(
            std::vector<std::string>{QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(m_hostPort), "--http",
                                     "127.0.0.1:0", "--osc", "127.0.0.1:0", "--no-dns-sd", "--token", token});
    }
    // The status of a GET with a token, by curl from a loopback address of its own.
    int Curl(const std::string& from, const std::string& token) {
        const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 --interface " +
                                    from + " -H 'Authorization: Bearer " + token +
                                    "' http://127.0.0.1:" + std::to_string(m_http) + "/ 2>/dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        char code[16] = {};
        if (pipe == nullptr || std::fgets(code, sizeof code, pipe) == nullptr) {
            if (pipe != nullptr) {
                ::pclose(pipe);
            }
            return 0;
        }
        ::pclose(pipe);
        return std::atoi(code);
    }
};

TEST_F(BridgeWithToken, AWeakTokenIsRefusedAtStartWithoutBeingQuoted) {
    for (const char* weak : {"a", "Password1!Password1!", "Summer2024!Summer2024!", "Aa1!Bb2@Cc3#Dd4$"}) {
        auto bridge = Bridge(weak);
        EXPECT_NE(bridge->Stop(0, 10s), 0) << bridge->Output();
        EXPECT_NE(bridge->Output().find("the token is too weak"), std::string::npos) << bridge->Output();
        if (std::string(weak).size() > 1) {
            EXPECT_EQ(bridge->Output().find(weak), std::string::npos) << bridge->Output();
        }
    }
}

TEST_F(BridgeWithToken, WrongGuessesWaitPerAddressAndNeverHoldBackTheTokensHolder) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    m_bridge = Bridge(kToken);
    ASSERT_TRUE(m_bridge->ReadUntil("osc: listening on ", 10s)) << m_bridge->Output();
    m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
    m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
    const std::string wrong = "0000000000000000ffffffffffffffff";
    // The holder of the token proves it once; then someone guesses from its address and from another one.
    ASSERT_EQ(Curl("127.0.0.1", kToken), 200);
    std::vector<int> guesses;
    for (int k = 0; k < 8; ++k) {
        guesses.push_back(Curl("127.0.0.2", wrong));
    }
    // Two looked at, then held for 1 s, 2 s ... (answered 429 without being looked at).
    EXPECT_EQ(guesses[0], 401);
    EXPECT_EQ(guesses[1], 401);
    EXPECT_EQ(guesses[2], 429);
    EXPECT_GE(std::count(guesses.begin(), guesses.end(), 429), 4) << ::testing::PrintToString(guesses);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(Curl("127.0.0.1", wrong), 401);  // from the proven address: looked at, its own budget
        EXPECT_EQ(Curl("127.0.0.1", kToken), 200);
    }
    // /bridge/hello: the same limits, from an address that never had the token; a held guess is unanswered.
    COscClient guesser(INADDR_LOOPBACK + 3);
    for (int k = 0; k < 6; ++k) {
        guesser.Send(m_osc, Osc("/bridge/hello", wrong));
    }
    int answered = 0;
    while (guesser.Until("/bridge/error", 1s)) {
        ++answered;
    }
    EXPECT_LE(answered, 2);
    COscClient holder;
    holder.Send(m_osc, Osc("/bridge/hello", std::string(kToken)));
    EXPECT_TRUE(holder.Until("/bridge/hello/reply", 3s));
}

}  // namespace

// A host read again whole while a client listens: its tree comes in many slices, so that the loop answers
// HTTP in between, and the client that applies every announcement in turn ends with the bridge's namespace.
// The host has 4 tracks of 4 plug-ins of 64 parameters: each plug-in's subtree is hundreds of slices.
class BridgeAnnouncing : public BridgeE2e {
  protected:
    void SetUp() override {
        CHostData data;
        data.productName = "Wide Host";
        data.engineName = "Wide";
        data.version = (1 << 16) + 46;
        CHostPlugIn plugIn;
        plugIn.key = "wide";
        plugIn.id = 0x57494445;
        plugIn.name = "Wide";
        plugIn.title = "Wide Synth";
        plugIn.inputName = "Wide In";
        for (int i = 0; i < 64; ++i) {
            plugIn.parameters.push_back({"Param " + std::to_string(i), "dB", (i % 10) / 10.0, {}});
        }
        data.plugIns.push_back(plugIn);
        for (int t = 0; t < 4; ++t) {
            CHostTrack track;
            track.name = "Track " + std::to_string(t);
            track.chain.assign(4, plugIn);
            data.tracks.push_back(std::move(track));
        }
        m_model =
            std::filesystem::temp_directory_path() / ("qv-announce-" + std::to_string(::getpid()) + ".json");
        std::ofstream(m_model) << ModelToJson(data);
        StartHost("127.0.0.1:0", m_model.string());
    }
    void TearDown() override { std::filesystem::remove(m_model); }
    std::filesystem::path m_model;
};

TEST_F(BridgeAnnouncing, SlicesKeepTheLoopAnsweringAndTheClientsTreeWhole) {
    CLoopBridge bridge(m_hostPort, 8);  // a plug-in is dozens of slices
    ASSERT_TRUE(bridge.Ok());
    ASSERT_TRUE(bridge.SettledWithin(20s));
    std::uint16_t http = bridge.Http();
    // Nobody listened: nothing was made to be announced.
    EXPECT_EQ(bridge.OnLoop([&] { return bridge.Bridge().AnnouncementsWaiting(); }), 0u);

    CWsClient ws(http, "", "", "/?QV_PATH_ADDED_NODE&QV_SUBS");
    ASSERT_TRUE(ws.Ok());
    // A client of the proposal's form beside it: tree changes as paths, each added node read by GET.
    CWsClient byPath(http);
    ASSERT_TRUE(byPath.Ok());
    CClientTree client;
    Paths(Request(http, "/?QV_SUBS").Json(), client.paths);
    client.initial = client.paths;
    ASSERT_GT(client.paths.size(), 1000u);

    // The host goes and comes back on the same port: the bridge removes its tree and reads it again.
    std::uint16_t port = m_hostPort;
    m_host.reset();
    auto text = [](const CWsClient::CFrame& f) { return f.text; };
    auto next = ws.Until(text, 10s);
    ASSERT_TRUE(next);
    client.Apply(json::parse(next->data));
    // While the tree is being announced, an HTTP request is answered before the announcements end. Seen from
    // the loop itself, so that how fast this thread runs makes no difference: a task on every turn holds the
    // loop once the new tree's announcements are queued, while a request is sent, then notes how many were still
    // waiting on the turn its answer reached the socket.
    ASSERT_EQ(bridge.OnLoop([&] { return bridge.Bridge().AnnouncementsWaiting(); }), 0u);
    struct CWatch {
        std::promise<void> held, release;
        std::promise<std::size_t> answered;
        std::atomic<int> fd{-1};
        std::atomic<bool> quit{false};
        bool released = false;
    };
    auto watch = std::make_shared<CWatch>();
    std::shared_future<void> release = watch->release.get_future().share();
    std::function<void()> tick;
    tick = [&bridge, watch, release, &tick] {
        if (watch->quit) {
            return;
        }
        const std::size_t waiting = bridge.Bridge().AnnouncementsWaiting();
        if (!watch->released) {
            if (waiting > 16) {  // the tree's, more than slices' worth: not a change or two before it
                watch->held.set_value();
                release.wait();
                watch->released = true;
            }
        } else {
            char c;
            if (::recv(watch->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                watch->answered.set_value(waiting);
                return;
            }
        }
        asio::post(bridge.Executor(), tick);
    };
    auto held = watch->held.get_future();
    auto answered = watch->answered.get_future();
    // However the test ends, the loop goes on and the ticks stop before this frame goes.
    struct CStop {
        CLoopBridge& bridge;
        std::shared_ptr<CWatch> watch;
        bool releasing = true;
        ~CStop() {
            watch->quit = true;
            if (releasing) {
                watch->release.set_value();
            }
            bridge.OnLoop([] { return 0; });  // every tick queued before it has seen quit
        }
    } stop{bridge, watch};
    asio::post(bridge.Executor(), tick);
    StartHostAgain(port, m_model.string());
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready)
        << "the tree's announcements were never left for a later turn";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(http);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /?HOST_INFO HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http) +
                                "\r\nConnection: close\r\n\r\n";
    // The listener's backlog takes the connection and the socket the request while the loop is held.
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    watch->fd = fd;
    stop.releasing = false;
    watch->release.set_value();
    ASSERT_TRUE(sent);
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << "no answer";
    EXPECT_GT(answered.get(), 0u) << "answered only once the announcements had ended";
    std::string answer(12, '\0');
    EXPECT_EQ(::recv(fd, answer.data(), answer.size(), MSG_WAITALL), 12);
    EXPECT_EQ(answer, "HTTP/1.1 200");
    ::close(fd);

    // After quiescence the client, having applied everything in order, holds the bridge's namespace.
    ASSERT_TRUE(bridge.SettledWithin(30s));
    std::set<std::string> bridgeTree;
    Paths(Request(http, "/?QV_SUBS").Json(), bridgeTree);
    // Read until the client holds that tree, or a while longer: a slow machine may leave gaps between frames
    // while the slices still go.
    const auto readUntil = std::chrono::steady_clock::now() + 30s;
    do {
        while (auto f = ws.Until(text, 1s)) {
            client.Apply(json::parse(f->data));
        }
    } while (client.paths != bridgeTree && std::chrono::steady_clock::now() < readUntil);
    EXPECT_TRUE(client.orphans.empty()) << client.orphans.front();
    EXPECT_GT(client.added, 1000u);  // split into many, node by node
    EXPECT_EQ(client.paths, bridgeTree);

    CClientTree byPathTree;
    byPathTree.paths = client.initial;
    const auto byPathUntil = std::chrono::steady_clock::now() + 30s;
    do {
        while (auto f = byPath.Until(text, 1s)) {
            json message = json::parse(f->data);
            if (message.value("COMMAND", "") == "PATH_ADDED") {
                ASSERT_TRUE(message["DATA"].is_string()) << f->data;
                CHttpAnswer node = Request(http, message["DATA"].get<std::string>() + "?QV_SUBS");
                if (node.status != 200) {
                    continue;  // gone since: its removal follows
                }
                message["DATA"] = node.Json();
            }
            byPathTree.Apply(message);
        }
    } while (byPathTree.paths != bridgeTree && std::chrono::steady_clock::now() < byPathUntil);
    EXPECT_EQ(byPathTree.paths, bridgeTree);
}

namespace {

// One GET on a connection of its own in the given HTTP version: the body, and whether it came in chunks.
std::pair<std::string, bool> GetAs(std::uint16_t port, const std::string& target, unsigned version) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    http::request<http::empty_body> req{http::verb::get, target, version};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(s, buffer, parser, ec);
    if (ec) {
        return {"error: " + ec.message(), false};
    }
    return {parser.get().body(), parser.chunked()};
}

// A tree larger than a slice goes in chunks, made a slice at a time, and its bytes are those of the whole
// text that an HTTP/1.0 client gets with its length; curl, and a second request on the same connection,
// read it as any answer.
TEST_F(BridgeE2e, ALargeTreeGoesInChunksWithTheSameBytes) {
    CLoopBridge bridge(m_hostPort, 4096, /*bodySlice=*/700);
    ASSERT_TRUE(bridge.Ok());
    ASSERT_TRUE(bridge.SettledWithin(30s));
    const std::uint16_t http = bridge.Http();
    for (const std::string target : {"/", "/?DEPTH=3", "/?QV_SUBS", "/Keys", "/bridge/learning"}) {
        SCOPED_TRACE(target);
        auto [whole, wholeChunked] = GetAs(http, target, 10);
        auto [sliced, chunked] = GetAs(http, target, 11);
        EXPECT_FALSE(wholeChunked);
        EXPECT_EQ(chunked, whole.size() > 700) << whole.size();
        EXPECT_EQ(sliced, whole);
        EXPECT_FALSE(json::parse(whole, nullptr, false).is_discarded());
    }
    EXPECT_GT(GetAs(http, "/", 10).first.size(), 7000u) << "a tree of ten slices at least";
    // curl, a client the project did not write.
    if (std::system("command -v curl >/dev/null 2>&1") == 0) {
        const std::string out =
            (std::filesystem::temp_directory_path() / ("qv-chunked-" + std::to_string(::getpid()) + ".json"))
                .string();
        const std::string command =
            "curl -s --http1.1 -o " + out + " http://127.0.0.1:" + std::to_string(http) + "/";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(out, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(out);
        EXPECT_EQ(text, GetAs(http, "/", 10).first);
    }
    // Kept alive: a second request on the connection after the chunks.
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), http});
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buffer;
    for (const std::string target : {"/", "/bridge/learning?VALUE"}) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        http::response_parser<http::string_body> parser;
        beast::error_code ec;
        http::read(s, buffer, parser, ec);
        ASSERT_FALSE(ec) << target << ": " << ec.message();
        EXPECT_EQ(parser.get().result_int(), 200u);
        EXPECT_FALSE(json::parse(parser.get().body(), nullptr, false).is_discarded());
    }
}

}  // namespace
