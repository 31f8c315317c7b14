// What standard OSCQuery clients do to the bridge's namespace, and what they must be able to rely on: a
// client that sends every readable-writable value back changes nothing on the host, actions act only when
// written, URLs built from FULL_PATH reach their node, and a plug-in that takes another's name is announced
// as moved.
#include <sys/types.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "demo_model.h"

namespace {

using namespace qvbridgetest;

// The host's own view, as its `show` command prints it.
std::string Show(CChild& host) {
    const std::size_t from = host.Output().size();
    host.Write("show\n");
    if (!host.ReadUntil("\nloadable 3:", 10s, from) ||
        !host.ReadUntil("\n", 5s, host.Output().rfind("loadable 3:"))) {
        return "no answer to show";
    }
    std::string out = host.Output().substr(from);
    return out.substr(out.find("engine "), out.rfind('\n') - out.find("engine "));
}

void Methods(const json& node, std::vector<json>& out) {
    if (node.contains("TYPE")) {
        out.push_back(node);
    }
    if (node.contains("CONTENTS")) {
        for (const auto& [segment, child] : node["CONTENTS"].items()) {
            Methods(child, out);
        }
    }
}

std::vector<std::uint8_t> Message(const std::string& address, const std::string& type, const json& value) {
    if (type == "f") {
        return qvbridge::EncodeValue(address, {'f', value.get<float>(), 0, {}});
    }
    if (type == "i") {
        return qvbridge::EncodeValue(address, {'i', 0, value.get<std::int32_t>(), {}});
    }
    return qvbridge::EncodeValue(address, {'s', 0, 0, value.get<std::string>()});
}

class BridgeClients : public BridgeE2e {
  protected:
    // A value that the host echoes, set and put back exactly (the host holds 0 as the wire's 0): when it is
    // back, every set sent before it has been handled.
    void Fence(COscClient& client) {
        const std::string raw = "/Keys/Delay/Parameters/Sync/raw";
        ASSERT_EQ(Value(raw), 0);
        client.Send(m_osc, Message(raw, "i", 1));
        ASSERT_TRUE(ValueBecomes(raw, [&](const json& v) { return v == 1; }));
        client.Send(m_osc, Message(raw, "i", 0));
        ASSERT_TRUE(ValueBecomes(raw, [&](const json& v) { return v == 0; }));
    }
};

// What a generic client does to restore or sync: every readable-writable VALUE sent back, over plain OSC and
// over the WebSocket, in the standard form and in the one with sub-addresses.
TEST_F(BridgeClients, SendingEveryValueBackChangesNothingOnTheHost) {
    const std::string before = Show(*m_host);
    ASSERT_NE(before.find("position 0: \"Synth\""), std::string::npos) << before;
    COscClient client;
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    std::size_t sent = 0;
    for (const char* query : {"/", "/?QV_SUBS"}) {
        std::vector<json> methods;
        Methods(Request(m_http, query).Json(), methods);
        ASSERT_GT(methods.size(), 30u) << query;
        for (const json& m : methods) {
            if (m.value("ACCESS", 0) != 3 || !m.contains("VALUE")) {
                EXPECT_FALSE(m.value("ACCESS", 0) & 1 && !m.contains("VALUE")) << m;
                continue;
            }
            auto datagram = Message(m["FULL_PATH"], m["TYPE"], m["VALUE"][0]);
            client.Send(m_osc, datagram);
            ws.Binary(datagram);
            ++sent;
        }
    }
    EXPECT_GT(sent, 60u);
    Fence(client);
    m_host->Write("sync\n");
    EXPECT_EQ(Show(*m_host), before);
}

// Actions act each time they are written, and only then: unload an impulse (a message without a value is
// enough), load a choice by name.
TEST_F(BridgeClients, TriggersActWhenWrittenAndChoicesByName) {
    COscClient client;
    auto compressors = [&] {
        std::string show = Show(*m_host);
        std::size_t n = 0;
        for (std::size_t at = show.find("(qv.comp)"); at != std::string::npos;
             at = show.find("(qv.comp)", at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_EQ(compressors(), 2u);
    client.Send(m_osc, qvbridge::EncodeStrings("/Drums/Compressor/Unload_PlugIn", {}));
    auto gone = [&] { return Request(m_http, "/Drums/Compressor").status == 404; };
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !gone() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gone());
    EXPECT_EQ(compressors(), 1u);
    json load = Request(m_http, "/Drums/PlugIn").Json();
    ASSERT_TRUE(load["RANGE"][0]["VALS"].is_array());
    ASSERT_EQ(load["RANGE"][0]["VALS"].size(), 4u) << load;
    const std::string name = load["RANGE"][0]["VALS"][3];  // the compressor, by name
    client.Send(m_osc, Osc("/Drums/PlugIn", name));
    EXPECT_TRUE(WaitFor("/Drums/Compressor")) << Show(*m_host);
    // The choice's prompt and the position are no change.
    client.Send(m_osc, qvbridge::EncodeValue("/Drums/PlugIn", {'i', 0, 0, {}}));
    client.Send(m_osc, Osc("/Drums/Position", 0.5f));
    auto error = client.Until("/bridge/error", 3s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args[0].s, "/Drums/Position");
    Fence(client);
    EXPECT_EQ(compressors(), 2u);
}

// A host of our own: a track whose plug-in title needs escaping, and two plug-ins of one title.
class BridgeNames : public BridgeE2e {
  protected:
    void SetUp() override {
        CHostData data = DemoModel();
        data.tracks.resize(1);
        CHostTrack& t = data.tracks[0];
        t.name = "Lead Vox";
        t.performances.clear();
        t.chain.clear();
        CHostPlugIn eq = *data.FindPlugIn("qv.eq");
        CHostPlugIn echo = *data.FindPlugIn("qv.delay");
        echo.key = "qv.cafe";
        echo.id = 0x43414645;
        echo.title = "Caf\xE9 Echo";  // the host's own code page
        echo.loadable = false;
        data.plugIns.push_back(echo);
        t.chain = {eq, echo, eq};
        m_model =
            std::filesystem::temp_directory_path() / ("qv-names-" + std::to_string(::getpid()) + ".json");
        std::ofstream(m_model) << ModelToJson(data);
        StartHost("127.0.0.1:0", m_model.string());
        StartBridgeFor({"/Lead_Vox/EQ.2/Parameters/Q", "/Lead_Vox/Caf%C3%A9_Echo/Parameters/Mix"});
    }
    void TearDown() override {
        BridgeE2e::TearDown();
        std::filesystem::remove(m_model);
    }
    std::filesystem::path m_model;
};

TEST_F(BridgeNames, UrlsReachTheNodeAsWrittenAndDecoded) {
    for (const char* target : {"/Lead_Vox/Caf%C3%A9_Echo", "/Lead_Vox/Caf%25C3%25A9_Echo",
                               "/Lead_Vox/Caf%C3%A9_Echo/", "/Lead_Vox/Caf%C3%A9_Echo?FULL_PATH"}) {
        CHttpAnswer a = Request(m_http, target);
        EXPECT_EQ(a.status, 200) << target;
        EXPECT_EQ(a.Json()["FULL_PATH"], "/Lead_Vox/Caf%C3%A9_Echo") << target;
    }
    EXPECT_EQ(Request(m_http, "/Lead_Vox/Caf%C3%A9").status, 404);
    EXPECT_EQ(Request(m_http, "/Lead_Vox/Caf%zz").status, 400);
}

TEST_F(BridgeNames, APlugInThatTakesAnotherOnesNameIsAnnouncedAsMoved) {
    CWsClient ws(m_http);
    ASSERT_TRUE(ws.Ok());
    json q = Request(m_http, "/Lead_Vox/EQ.2/Parameters/Q").Json();
    m_host->Write("unload 0 0\n");
    std::vector<json> said;
    auto text = [&](const CWsClient::CFrame& f) {
        if (f.text) {
            said.push_back(json::parse(f.data));
        }
        return f.text && said.back().value("COMMAND", "") == "PATH_RENAMED";
    };
    ASSERT_TRUE(ws.Until(text, 10s));
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], json({{"COMMAND", "PATH_REMOVED"}, {"DATA", "/Lead_Vox/EQ"}}));
    EXPECT_EQ(said.back()["DATA"], json({{"OLD", "/Lead_Vox/EQ.2"}, {"NEW", "/Lead_Vox/EQ"}}));
    // The moved plug-in is the same one: the old address is gone.
    EXPECT_EQ(Request(m_http, "/Lead_Vox/EQ.2").status, 404);
    EXPECT_EQ(Request(m_http, "/Lead_Vox/EQ/Parameters/Q?QV_ID").Json()["QV_ID"], q["QV_ID"]);
}

}  // namespace

namespace {

// Plain OSC as clients that are not OSCQuery clients send it: address patterns that set many controls at
// once, and a registration by float.
TEST_F(BridgeE2e, PatternsSetEveryControlTheyMatch) {
    COscClient client;
    client.Send(m_osc, Osc("/*/Synth/Parameters/Volume", 0.25f));
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Volume", Near(0.25)));
    EXPECT_TRUE(ValueBecomes("/Bass/Synth/Parameters/Volume", Near(0.25)));
    client.Send(m_osc, qvbridge::EncodeValue("/Keys/{EQ,Delay}/Program", {'i', 0, 1, {}}));
    EXPECT_TRUE(ValueBecomes("/Keys/EQ/Program/raw", [](const json& v) { return v == 1; }));
    EXPECT_TRUE(ValueBecomes("/Keys/Delay/Program/raw", [](const json& v) { return v == 1; }));
    client.Send(m_osc, Osc("/Ke?s/Synth/Parameters/[R-S]*", 0.125f));  // Resonance
    EXPECT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Resonance", Near(0.125)));
    EXPECT_TRUE(Near(0.25)(Value("/Keys/Synth/Parameters/Volume")));
    // A pattern that matches nothing, and a query by pattern, are errors.
    client.Send(m_osc, Osc("/*/Nothing", 1.0f));
    auto error = client.Until("/bridge/error", 3s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args[0].s, "/*/Nothing");
    client.Send(m_osc, qvbridge::EncodeStrings("/*/Synth/Parameters/Volume", {}));
    error = client.Until("/bridge/error", 3s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args[1].s, "a pattern takes one value");

    COscClient listener;
    client.Send(m_osc, Osc("/bridge/register", static_cast<float>(listener.Port())));
    client.Send(m_osc, Osc("/bridge/register", 9000.5f));
    error = client.Until("/bridge/error", 3s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args[0].s, "/bridge/register");
    m_host->Write("param 1 0 1 0.5\n");  // Bass/Synth Resonance
    EXPECT_TRUE(listener.Until("/Bass/Synth/Parameters/Resonance", 3s));
}

}  // namespace

namespace {

TEST(Programs, SayTheirVersion) {
    for (const char* program : {QV_BRIDGE, QV_HOST}) {
        CChild child({program, "--version"});
        EXPECT_EQ(child.Finish(), 0) << program;
        const std::string name = std::filesystem::path(program).filename().string();
        EXPECT_EQ(child.Output().rfind(name + " ", 0), 0u) << child.Output();
        EXPECT_EQ(child.Output().back(), '\n');
    }
}

}  // namespace

namespace {

// The npm `oscquery` package reads the service (HOST_INFO and the tree) as its own parser understands the
// proposal; node-osc sets over the OSC port it names; node's ws listens and sees a tree change by path,
// after which the package reads the tree again.
TEST_F(BridgeE2e, NpmOscqueryPackageReadsSetsListensAndFollowsATreeChange) {
    const std::string modules = "/usr/local/lib/quorvantis-node/node_modules";  // tools/bootstrap.sh
    if (!Have("node") || !std::filesystem::exists(modules + "/oscquery") ||
        !std::filesystem::exists(modules + "/node-osc") || !std::filesystem::exists("/usr/share/nodejs/ws")) {
        GTEST_SKIP() << "oscquery, node-osc (tools/bootstrap.sh) or Debian's node-ws not installed";
    }
    std::string script = R"js(
const { OSCQueryDiscovery } = require('oscquery');
const { Client } = require('node-osc');
const WebSocket = require('ws');
const fail = (why) => { console.log('FAIL ' + why); process.exit(1); };
setTimeout(() => fail('timed out'), 20000);
(async () => {
  const service = await new OSCQueryDiscovery().queryNewService('127.0.0.1', PORT);
  const info = service.hostInfo;
  if (info.oscTransport !== 'UDP' || !info.extensions.LISTEN) fail('host info ' + JSON.stringify(info));
  const methods = new Map(service.flat().map((m) => [m.full_path, m]));
  const cutoff = methods.get('/Keys/Synth/Parameters/Cutoff');
  const arg = cutoff.arguments[0];
  if (arg.type !== 'f' || arg.range.min !== 0 || arg.range.max !== 1 || arg.clipmode !== 'both') fail(JSON.stringify(cutoff));
  const program = methods.get('/Keys/Synth/Program').arguments[0];
  if (program.type !== 's' || !program.range.vals.includes(program.value)) fail(JSON.stringify(program));
  const unload = methods.get('/Keys/Delay/Unload_PlugIn');
  if (unload.access !== 2 || unload.arguments[0].value !== undefined) fail(JSON.stringify(unload));
  for (const m of methods.values()) if (service.resolvePath(m.full_path).getChildren().length) fail('a method with children ' + m.full_path);
  console.log('read ' + methods.size + ' methods');

  const osc = new Client(info.oscIp, info.oscPort);
  const ws = new WebSocket('ws://' + info.wsIp + ':' + info.wsPort + '/');
  ws.on('open', () => {
    ws.send(JSON.stringify({ COMMAND: 'LISTEN', DATA: '/Keys/Synth/Parameters/Resonance' }));
    setTimeout(() => osc.send('/Keys/Synth/Parameters/Resonance', 0.375), 200);
  });
  ws.on('message', async (data, binary) => {
    if (binary) {
      const address = data.subarray(0, data.indexOf(0)).toString();
      if (address === '/Keys/Synth/Parameters/Resonance' && Math.abs(data.readFloatBE(data.length - 4) - 0.375) < 1e-4) {
        console.log('streamed ' + address);
        osc.send('/Keys/Delay/Unload_PlugIn');
      }
      return;
    }
    const m = JSON.parse(data.toString());
    if (m.COMMAND === 'PATH_REMOVED') {
      if (typeof m.DATA !== 'string') fail('PATH_REMOVED ' + data);
      await service.update();
      if (m.DATA === '/Keys/Delay' && service.resolvePath('/Keys/Delay') === null) {
        console.log('removed ' + m.DATA);
        osc.close();
        ws.close();
        process.exit(0);
      }
    }
  });
})().catch((e) => fail(e.stack));
)js";
    script.replace(script.find("PORT"), 4, std::to_string(m_http));
    setenv("NODE_PATH", (modules + ":/usr/share/nodejs").c_str(), 1);
    CChild node({"node", "-e", script});
    EXPECT_EQ(node.Finish(25s), 0) << node.Output();
    EXPECT_NE(node.Output().find("streamed /Keys/Synth/Parameters/Resonance"), std::string::npos)
        << node.Output();
    EXPECT_NE(node.Output().find("removed /Keys/Delay"), std::string::npos) << node.Output();
    EXPECT_EQ(Request(m_http, "/Keys/Delay").status, 404);
}

}  // namespace

namespace {

// Pure Data sends only floats: it registers its port by a float, sets a selector by its item number, and hears
// the feedback, item names included, on [netreceive].
TEST_F(BridgeE2e, PureDataRegistersByFloatAndHearsTheFeedback) {
    if (!Have("pd")) {
        GTEST_SKIP() << "Pure Data (puredata-core) not installed";
    }
    std::uint16_t port = 0;
    {
        COscClient probe;  // a free port for Pd's [netreceive]: taken from the system, then given back
        port = probe.Port();
    }
    std::filesystem::path patch =
        std::filesystem::temp_directory_path() / ("qv-bridge-pd-" + std::to_string(::getpid()) + ".pd");
    std::ofstream(patch) << "#N canvas 0 0 450 300 12;\n"
                            "#X obj 10 10 loadbang;\n"
                            "#X msg 10 40 connect 127.0.0.1 "
                         << m_osc
                         << ";\n"
                            "#X obj 10 160 netsend -u -b;\n"
                            "#X obj 200 40 delay 300;\n"
                            "#X msg 200 70 "
                         << port
                         << ";\n"
                            "#X obj 200 100 oscformat bridge register;\n"
                            "#X obj 300 40 delay 800;\n"
                            "#X msg 300 70 2;\n"
                            "#X obj 300 100 oscformat Keys Delay Program;\n"
                            "#X obj 10 200 netreceive -u -b "
                         << port
                         << ";\n"
                            "#X obj 10 230 oscparse;\n"
                            "#X obj 10 260 print qv;\n"
                            "#X obj 400 40 delay 4000;\n"
                            "#X msg 400 70 \\; pd quit;\n"
                            "#X connect 0 0 1 0;\n"
                            "#X connect 1 0 2 0;\n"
                            "#X connect 0 0 3 0;\n"
                            "#X connect 3 0 4 0;\n"
                            "#X connect 4 0 5 0;\n"
                            "#X connect 5 0 2 0;\n"
                            "#X connect 0 0 6 0;\n"
                            "#X connect 6 0 7 0;\n"
                            "#X connect 7 0 8 0;\n"
                            "#X connect 8 0 2 0;\n"
                            "#X connect 9 0 10 0;\n"
                            "#X connect 10 0 11 0;\n"
                            "#X connect 0 0 12 0;\n"
                            "#X connect 12 0 13 0;\n";
    CChild pd({"pd", "-nogui", "-nosound", "-nomidi", "-noprefs", "-stderr", "-open", patch.string()});
    EXPECT_TRUE(ValueBecomes(
        "/Keys/Delay/Program/raw", [](const json& v) { return v == 2; }, 10s));
    EXPECT_TRUE(pd.ReadUntil("qv: list Keys Delay Program raw 2", 10s)) << pd.Output();
    EXPECT_TRUE(pd.ReadUntil("qv: list Keys Delay Program Café\\ Echo", 5s))
        << pd.Output();  // Pd escapes the space
    pd.Stop(0, 10s);
    std::filesystem::remove(patch);
}

}  // namespace

namespace {

// liblo's tools: a pattern sets two controls and oscdump hears both; an impulse (oscsend's "I") and a message
// without arguments each trigger an unload.
TEST_F(BridgeE2e, LibloToolsSendPatternsAndImpulses) {
    if (!Have("oscsend") || !Have("oscdump")) {
        GTEST_SKIP() << "liblo-tools (oscsend, oscdump) not installed";
    }
    std::uint16_t port = 0;
    {
        COscClient probe;
        port = probe.Port();
    }
    CChild dump({"stdbuf", "-oL", "oscdump", std::to_string(port)});
    std::this_thread::sleep_for(300ms);
    const std::string osc = std::to_string(m_osc);
    CChild({"oscsend", "127.0.0.1", osc, "/bridge/register", "i", std::to_string(port)}).Finish(5s);
    CChild({"oscsend", "127.0.0.1", osc, "/*/Synth/Parameters/Volume", "f", "0.5"}).Finish(5s);
    EXPECT_TRUE(dump.ReadUntil("/Keys/Synth/Parameters/Volume f 0.5", 5s)) << dump.Output();
    EXPECT_TRUE(dump.ReadUntil("/Bass/Synth/Parameters/Volume f 0.5", 5s)) << dump.Output();
    CChild({"oscsend", "127.0.0.1", osc, "/Keys/Delay/Unload_PlugIn", "I"}).Finish(5s);
    CChild({"oscsend", "127.0.0.1", osc, "/Bass/Compressor/Unload_PlugIn"}).Finish(5s);
    for (const char* path : {"/Keys/Delay", "/Bass/Compressor"}) {
        bool gone = false;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !gone && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(50ms);
            gone = Request(m_http, path).status == 404;
        }
        EXPECT_TRUE(gone) << path;
    }
    EXPECT_EQ(Request(m_http, "/Keys/Synth").status, 200);
}

}  // namespace

namespace {

// A client of our own written from the proposal's text alone, strict where it allows no choice.
int RunStrictClient(std::uint16_t http, std::string& output) {
    CChild client({"python3", QV_STRICT_CLIENT, "http://127.0.0.1:" + std::to_string(http)});
    int status = client.Finish(120s);
    output = client.Output();
    return status;
}

TEST_F(BridgeE2e, AStrictClientFindsNothingToRefuse) {
    std::string output;
    EXPECT_EQ(RunStrictClient(m_http, output), 0) << output;
    EXPECT_NE(output.find(" 0 faults"), std::string::npos) << output;
}

TEST_F(BridgeNames, AStrictClientFindsNothingToRefuseInEscapedNames) {
    std::string output;
    EXPECT_EQ(RunStrictClient(m_http, output), 0) << output;
}

}  // namespace
