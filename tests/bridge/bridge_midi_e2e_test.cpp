// quorvantis-bridge with MIDI controllers, as users run it: beside quorvantis-host with the built module, a
// JACK dummy server of the test's own, and a JACK MIDI peer that plays the controller (its "out" port is the
// bridge's --midi-in, its "in" port the bridge's --midi-out).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "bridge_clients.h"
#include "child.h"
#include "jack_peer.h"
#include "jack_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qvbridgetest::Module;
using qvbridgetest::PortAfter;
using qvbridgetest::Request;
using qvjack::Bytes;
using qvtest::CChild;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Plain OSC to the bridge from a socket of the test's own.
class COsc {
  public:
    // The address is zeroed, so the port is 0 and the system picks a free one. Send and Error
    // share this one socket, so an answer sent back to a message's sender arrives where Error
    // reads.
    COsc() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~COsc() { ::close(m_fd); }
    // Sends one datagram holding a single message with one string argument. The port is taken in
    // host byte order, as PortAfter gives it, and is turned to network order here.
    void Send(std::uint16_t port, const std::string& address, const std::string& text) {
        auto datagram = qvbridge::EncodeValue(address, qvbridge::CValue{'s', 0, 0, text});
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The text of the next /bridge/error within the time (the feedback this client also gets is passed over).
    std::optional<std::string> Error(std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so a steady flow of feedback cannot extend the wait.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop look at the deadline again, so a silent
            // socket overruns the timeout by about one slice at most.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // Larger than any UDP payload over IPv4, so a datagram is never cut short before it is
            // decoded.
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            // One datagram may decode to several messages. The first error with two arguments
            // wins, its second argument being the text; whatever follows it in the same datagram
            // is dropped.
            for (auto& m :
                 qvbridge::DecodeDatagram(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))))
                if (m.address == "/bridge/error" && m.args.size() == 2)
                    return m.args[1].s;
        }
        return std::nullopt;
    }

  private:
    int m_fd = -1;
};

// A file that is missing or empty gives an empty string. The JSON checks then parse it to a
// discarded value, which equals no expected document, so they fail without throwing.
std::string ReadFile(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Each test writes its map with WriteMap, then calls StartBridge, which needs the host port and
// the peer's port names that SetUp has made ready. m_bridge stays null until then. A test plays
// MIDI through m_peer and watches the effect over HTTP with Value and Becomes.
class BridgeMidi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side from sharing a map
        // file or snapshots.
        m_dir = std::filesystem::temp_directory_path() /
                ("qv-bridge-midi-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::string error;
        // TearDown runs after a skip too, with m_bridge and m_host still null and neither the
        // server nor the peer started.
        if (qvjack::FindJackd().empty())
            GTEST_SKIP() << "jackd is not installed (tools/bootstrap.sh installs jackd2)";
        // The server comes first because the peer is a client of it, and the bridge is later told
        // the peer's port names.
        ASSERT_TRUE(m_jack.Start(error)) << error;
        ASSERT_TRUE(m_peer.Open("controller", error)) << error;
        // Port 0 lets the system choose, so parallel runs do not collide. The real port is read
        // from the host's output below, which is why the ready line is awaited first.
        m_host = std::make_unique<CChild>(std::vector<std::string>{
            QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", Module()});
        ASSERT_TRUE(m_host->ReadUntil("ready for commands", 10s)) << m_host->Output();
        m_hostPort = PortAfter(m_host->Output(), "\nosc: listening on ");
    }
    void TearDown() override {
        // Null when SetUp skipped or failed, or when a test ended before StartBridge.
        if (m_bridge) {
            // The bridge must end by itself with status 0 on SIGTERM. Its output is searched only
            // after that, so reports that sanitizers print at exit are seen as well.
            EXPECT_EQ(m_bridge->Stop(SIGTERM), 0) << m_bridge->Output();
            for (const char* bad : {"Sanitizer", "runtime error"})
                EXPECT_EQ(m_bridge->Output().find(bad), std::string::npos) << m_bridge->Output();
        }
        // Taken down in the reverse of the order of starting: the bridge before the host and the
        // controller it uses, the JACK server after its clients, and the directory once no process
        // needs it.
        m_bridge.reset();
        m_host.reset();
        m_peer.Close();
        m_jack.Stop();
        std::filesystem::remove_all(m_dir);
    }

    std::string MapPath() const { return (m_dir / "map.json").string(); }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when this returns. Call it before StartBridge, since the bridge reads its map at start.
    void WriteMap(const json& mappings) { std::ofstream(MapPath()) << json{{"mappings", mappings}}.dump(2); }

    void StartBridge() {
        // Both listening ports are 0 and are read back from the output, so the addresses need no
        // agreement beforehand.
        m_bridge = std::make_unique<CChild>(std::vector<std::string>{
            QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(m_hostPort), "--http", "127.0.0.1:0", "--osc",
            "127.0.0.1:0", "--no-dns-sd", "--midi-in", m_peer.OutName(), "--midi-out", m_peer.InName(),
            "--midi-map", MapPath(), "--snapshots", (m_dir / "snapshots").string()});
        // The HTTP port is looked up in the same output right after this wait, so its line has to
        // be printed no later than the OSC one.
        ASSERT_TRUE(m_bridge->ReadUntil("osc: listening on ", 10s)) << m_bridge->Output();
        m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
        m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
        // The predicate takes anything, but Becomes passes over null, so this waits until each
        // control has a value to show. Tests may then read starting values without a race.
        for (const char* path : {"/Keys/Synth/Parameters/Cutoff", "/Keys/Delay/Parameters/Sync",
                                 "/Drums/Compressor/Parameters/Knee"})
            ASSERT_TRUE(Becomes(path, [](const json&) { return true; })) << path << "\n"
                                                                         << m_bridge->Output();
        ASSERT_TRUE(m_peer.WaitConnected()) << "the bridge did not connect to the controller's output";
        ASSERT_TRUE(m_peer.WaitInConnected()) << "the bridge did not connect to the controller's input";
        ASSERT_TRUE(Live()) << m_bridge->Output();
    }
    // The messages the bridge's input has counted.
    std::uint64_t Received() {
        // Parsing without exceptions turns a bad body into a discarded value, which is no object
        // and so counts as 0. Only the first input is read, as StartBridge names just one.
        json status = json::parse(Request(m_http, "/bridge/midi").body, nullptr, false);
        if (!status.is_object() || !status.contains("QV_MIDI"))
            return 0;
        return status["QV_MIDI"]["inputs"][0]["received"].get<std::uint64_t>();
    }
    // A connection JACK reports may carry nothing until the server's next cycles: an unmapped controller goes
    // until the bridge has counted one.
    bool Live() {
        // The count before sending is the baseline, so messages from earlier in the test, or from
        // before a reconnection, are not taken for a sign of life.
        std::uint64_t before = Received();
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            // A control change on channel 16, which no map in these tests uses, so it raises the
            // count without moving a control.
            m_peer.Send({0xBF, 127, 0});
            std::this_thread::sleep_for(30ms);
            if (Received() > before)
                return true;
        }
        return false;
    }
    // Plays a message until `done` holds (at most ten seconds): a message the server lost in a missed cycle of
    // a loaded machine is played again. For messages whose repetition changes nothing once done holds.
    bool PlayUntil(const Bytes& message, const std::function<bool()>& done) {
        // The vector type is spelt out to choose the overload below; a bare {message} could
        // initialise a Bytes as well.
        return PlayUntil(std::vector<Bytes>{message}, done);
    }
    bool PlayUntil(const std::vector<Bytes>& messages, const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            // The whole sequence is repeated in order, never a part of it, because a 14-bit value
            // needs its MSB and LSB together.
            for (const Bytes& message : messages)
                m_peer.Send(message);
            // Ten looks 30 ms apart give the bridge about 300 ms to react before the messages go
            // again. They are sent before the first look, so each is played at least once even if
            // the condition already holds.
            for (int k = 0; k < 10; ++k) {
                if (done())
                    return true;
                std::this_thread::sleep_for(30ms);
            }
        }
        return false;
    }
    // Null stands for every way of having no value: an unreadable body, an unknown path or an
    // answer without VALUE. Callers test for it before they judge the value.
    json Value(const std::string& path) {
        json j = json::parse(Request(m_http, path + "?VALUE").body, nullptr, false);
        return j.is_object() && j.contains("VALUE") ? j["VALUE"][0] : json();
    }
    // Returns at the first match, so it shows that a value is reached, not that it stays. To show
    // that nothing moved, wait first and then call it.
    bool Becomes(const std::string& path, const std::function<bool(const json&)>& want,
                 std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            json v = Value(path);
            if (!v.is_null() && want(v))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The default tolerance is about six steps of the raw 0 to 65535 scale, enough for rounding
    // but far below one 7-bit step of 1/127. Anything but a number fails.
    static std::function<bool(const json&)> Near(double x, double within = 1e-4) {
        return
            [x, within](const json& v) { return v.is_number() && std::fabs(v.get<double>() - x) < within; };
    }
    static std::function<bool(const json&)> Is(int x) {
        return [x](const json& v) { return v == x; };
    }

    std::filesystem::path m_dir;
    // Members are destroyed in reverse order, so even without TearDown the bridge and host go
    // before the peer, and the peer before the server.
    qvjack::JackServer m_jack;
    qvjack::JackPeer m_peer;
    std::unique_ptr<CChild> m_host, m_bridge;
    std::uint16_t m_hostPort = 0, m_http = 0, m_osc = 0;
};

// Channels count from 1 in the map but from 0 in the status byte: "cc 1" is 0xB0, "note 10" is
// 0x99 and "pc 2" is 0xC1. Every mapping has a path of its own, so one step does not feed
// another's control.
TEST_F(BridgeMidi, EveryModeDrivesTheHost) {
    WriteMap(json::array({
        {{"midi", "cc 1 74"}, {"path", "/Keys/Synth/Parameters/Cutoff"}},
        {{"midi", "cc14 1 7"}, {"path", "/Keys/Synth/Parameters/Resonance"}},
        {{"midi", "cc 1 16"}, {"path", "/Keys/Synth/Parameters/Volume"}, {"mode", "relative"}},
        {{"midi", "note 10 36"}, {"path", "/Keys/Delay/Parameters/Sync"}, {"mode", "toggle"}},
        {{"midi", "cc 1 20"}, {"path", "/Keys/Synth/Program"}, {"mode", "next"}},
        {{"midi", "pc 2"}, {"path", "/Keys/Delay/Program"}},
        {{"midi", "cc 1 75"}, {"path", "/Keys/Delay/Parameters/Mix"}, {"pickup", true}},
    }));
    StartBridge();
    // The absolute messages are played again until they show: what a missed cycle of a loaded machine's
    // server lost comes again (the relative and button ones below cannot be).
    auto shows = [&](const std::string& path, const std::function<bool(const json&)>& want) {
        // The path and the predicate are copied, so the returned closure does not depend on the
        // arguments of this call.
        return [&, path, want] {
            json v = Value(path);
            return !v.is_null() && want(v);
        };
    };
    // 127 is the top of seven bits and reads as 1.0. The 14-bit pair that follows carries 32 * 128
    // + 1 = 4097 of 16383, which rounds to 16389 raw; its LSB goes on controller 39, which is 7 +
    // 32.
    EXPECT_TRUE(PlayUntil({0xB0, 74, 127}, shows("/Keys/Synth/Parameters/Cutoff", Near(1.0))));
    // 14 bits: MSB then LSB, a value no 7-bit message can carry.
    EXPECT_TRUE(PlayUntil(std::vector<Bytes>{{0xB0, 7, 0x20}, {0xB0, 39, 0x01}},
                          shows("/Keys/Synth/Parameters/Resonance/raw",
                                Is(static_cast<int>(std::lround((0x20 * 128 + 1) / 16383.0 * 65535))))));
    // Relative: three ticks up from 80 %, one tick 1/128 of the range.
    json volume = Value("/Keys/Synth/Parameters/Volume/raw");
    // Three ticks are 3 * 512 = 1536 raw steps. From 80 %, about 52428, that gives some 53964,
    // which is clear of the upper end, so no clamping hides a wrong step.
    m_peer.Send({0xB0, 16, 3});
    EXPECT_TRUE(Becomes("/Keys/Synth/Parameters/Volume/raw", Is(volume.get<int>() + 3 * 512)));
    m_peer.Send({0x99, 36, 100});
    // Waiting for on matters: the check for off below would otherwise be met by the state before
    // the first press.
    EXPECT_TRUE(Becomes("/Keys/Delay/Parameters/Sync", Near(1.0)));
    // The release must leave the toggle alone. If it flipped the value too, the second press would
    // end at on and not at off.
    m_peer.Send({0x89, 36, 0});
    m_peer.Send({0x99, 36, 100});
    EXPECT_TRUE(Becomes("/Keys/Delay/Parameters/Sync", Near(0.0)));
    m_peer.Send({0xB0, 20, 127});
    EXPECT_TRUE(Becomes("/Keys/Synth/Program/raw", Is(2)));  // a selector's item number
    // A program change has one data byte, and here 2 arrives as raw item 2, with no offset.
    EXPECT_TRUE(PlayUntil({0xC1, 2}, shows("/Keys/Delay/Program/raw", Is(2))));
    // Soft takeover: Mix is at 30 %; a knob far below does not move it, passing it takes it over.
    m_peer.Send({0xB0, 75, 5});
    // Gives a wrongly applied message time to show, as Becomes would accept the old value at once.
    // 5 / 127 is about 0.04, far below 0.3.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Becomes("/Keys/Delay/Parameters/Mix", Near(0.3, 0.01)));
    // 60 / 127 is about 0.47, so the knob has passed 0.3 since its last position of 0.04 and takes
    // the control over.
    EXPECT_TRUE(PlayUntil({0xB0, 75, 60}, shows("/Keys/Delay/Parameters/Mix", Near(60 / 127.0, 0.001))));
    // The mappings and ports as GET /bridge/midi lists them.
    json status = json::parse(Request(m_http, "/bridge/midi").body, nullptr, false);
    ASSERT_TRUE(status.contains("QV_MIDI")) << status.dump();
    EXPECT_EQ(status["QV_MIDI"]["drivers"], "jack");
    EXPECT_EQ(status["QV_MIDI"]["inputs"][0]["name"], m_peer.OutName());
    EXPECT_EQ(status["QV_MIDI"]["inputs"][0]["open"], true);
    // The least that must have come in: one from Live, one for Cutoff, two for the 14-bit pair,
    // one relative, three notes, one for next, one program change and two for Mix, which makes 12.
    // Replays only add to it.
    EXPECT_GE(status["QV_MIDI"]["inputs"][0]["received"], 12u)
        << "the server missed " << m_peer.Xruns() << " cycles";
    EXPECT_EQ(status["QV_MIDI"]["mappings"].size(), 7u);
}

// A program change onto the list of snapshots recalls the one of its number (in the order of their names).
TEST_F(BridgeMidi, AProgramChangeRecallsTheSnapshotOfItsNumber) {
    std::filesystem::create_directories(m_dir / "snapshots");
    // The two snapshots put the same control at opposite ends of its raw range, so a recall of the
    // wrong one cannot pass.
    for (const auto& [name, raw] : {std::pair{"1 Dark", 0}, {"2 Bright", 65535}}) {
        std::ofstream(m_dir / "snapshots" / (std::string(name) + ".json")) << json{
            {"format", "quorvantis-snapshot"},
            {"version", 1},
            {"subtree", "/Keys/Synth"},
            {"controls", json::array({{{"path", "/Keys/Synth/Parameters/Cutoff"},
                                       {"role", "parameter"},
                                       {"kind", "modifier"},
                                       {"raw", raw}}})}}.dump();
    }
    WriteMap(json::array({{{"midi", "pc 3"}, {"path", "/bridge/snapshot/select"}}}));
    StartBridge();
    json select = json::parse(Request(m_http, "/bridge/snapshot/select").body, nullptr, false);
    EXPECT_EQ(select["QV_ITEMS"], json({"1 Dark", "2 Bright"})) << select;
    // Channel 3, program 1. Programs count from 0, so this is the second name in the list, and
    // program 0 below is the first.
    m_peer.Send({0xC2, 1});
    EXPECT_TRUE(Becomes("/Keys/Synth/Parameters/Cutoff/raw", Is(65535)));
    EXPECT_TRUE(Becomes("/bridge/snapshot/current", [](const json& v) { return v == "2 Bright"; }));
    m_peer.Send({0xC2, 0});
    EXPECT_TRUE(Becomes("/Keys/Synth/Parameters/Cutoff/raw", Is(0)));
    EXPECT_TRUE(Becomes("/bridge/snapshot/current", [](const json& v) { return v == "1 Dark"; }));
}

TEST_F(BridgeMidi, LearnAndForgetWriteTheFileWhole) {
    WriteMap(json::array({{{"midi", "cc 1 1"}, {"path", "/Keys/Synth/Parameters/Cutoff"}}}));
    StartBridge();
    COsc osc;
    osc.Send(m_osc, "/bridge/midi/learn", "/Keys/Synth/Parameters/Cutoff");
    // The value is the path while learning and empty once done. Without this wait, the empty value
    // tested next could be the one from before learning began.
    EXPECT_TRUE(
        Becomes("/bridge/midi/learn", [](const json& v) { return v == "/Keys/Synth/Parameters/Cutoff"; }));
    EXPECT_TRUE(PlayUntil({0xB2, 30, 64}, [&] { return Value("/bridge/midi/learn") == ""; }));
    // Read as soon as the value empties, so the bridge has to write the file before it reports
    // learning as done. Comparing the whole document also shows that "cc 1 1" is gone and that no
    // extra keys were written.
    json learnt = json::parse(ReadFile(MapPath()), nullptr, false);
    EXPECT_EQ(
        learnt,
        (json{{"mappings", json::array({{{"midi", "cc 3 30"}, {"path", "/Keys/Synth/Parameters/Cutoff"}}})}}))
        << "learning replaced what the path had";
    // The learnt mapping must work at once, without a restart.
    m_peer.Send({0xB2, 30, 0});
    EXPECT_TRUE(Becomes("/Keys/Synth/Parameters/Cutoff", Near(0.0)));

    osc.Send(m_osc, "/bridge/midi/learn", "/Keys/Nothing");
    auto error = osc.Error(3s);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "no control at /Keys/Nothing");
    // Over HTTP: learn, then forget; another site's page may do neither, and a bad body is refused.
    const std::string volume = R"({"path": "/Keys/Synth/Parameters/Volume"})";
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/midi/learn", volume, "application/json",
                      "http://evil.example")
                  .status,
              403);
    // A path that is not a string is a malformed request, 400; a well-formed one that names no
    // control is 422.
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/midi/learn", "{\"path\": 1}").status, 400);
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/midi/learn", R"({"path": "/Keys/Nothing"})").status,
              422);
    auto learning = Request(m_http, http::verb::post, "/bridge/midi/learn", volume);
    EXPECT_EQ(learning.status, 200) << learning.body;
    EXPECT_EQ(learning.Json()["learning"], "/Keys/Synth/Parameters/Volume");
    EXPECT_TRUE(PlayUntil({0xB0, 9, 1}, [&] {
        json v = Value("/bridge/midi/mappings");
        return v.is_string() && v.get<std::string>().find("Volume") != std::string::npos;
    }));
    // One mapping is forgotten over HTTP and the other over OSC, so both ways are covered before
    // the list is checked for either name.
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/midi/forget", volume).status, 200);
    osc.Send(m_osc, "/bridge/midi/forget", "/Keys/Synth/Parameters/Cutoff");
    EXPECT_TRUE(Becomes("/bridge/midi/mappings", [](const json& v) {
        return v.is_string() && v.get<std::string>().find("Cutoff") == std::string::npos &&
               v.get<std::string>().find("Volume") == std::string::npos;
    }));
    // With its last mapping forgotten the file keeps its "mappings" key with an empty array, the
    // same form a newly created file has.
    EXPECT_EQ(json::parse(ReadFile(MapPath()), nullptr, false), (json{{"mappings", json::array()}}));
    EXPECT_FALSE(std::filesystem::exists(MapPath() + ".tmp"));
}

TEST_F(BridgeMidi, AHostChangeGoesOutToTheControllerInFullResolution) {
    WriteMap(json::array({
        {{"midi", "cc 1 74"}, {"path", "/Keys/Synth/Parameters/Cutoff"}},
        {{"midi", "nrpn 1 300"}, {"path", "/Keys/Synth/Parameters/Resonance"}},
    }));
    StartBridge();
    // Host changes until the connection to the controller carries one.
    for (int k = 0; k < 50 && m_peer.Received().empty(); ++k) {
        // The two values alternate so that each write is a real change; repeating one value might
        // send nothing. Fifty rounds of up to 200 ms bound the wait to about ten seconds.
        m_host->Write("param 0 0 0 " + std::string(k % 2 ? "0.2" : "0.3") + "\n");
        m_peer.WaitFor(1, 200ms);
    }
    ASSERT_FALSE(m_peer.Received().empty());
    // Lets late messages of the loop arrive before Take empties the list, so the counts awaited
    // below start from zero.
    std::this_thread::sleep_for(100ms);
    m_peer.Take();
    m_host->Write("param 0 0 0 0.5\n");
    ASSERT_TRUE(m_peer.WaitFor(1));
    // 0.5 * 127 is 63.5, which goes out rounded up to 64.
    EXPECT_EQ(m_peer.Take()[0], (Bytes{0xB0, 74, 64}));
    m_host->Write("param 0 0 1 1\n");
    // One change on an NRPN mapping takes four messages: the parameter number on controllers 99
    // and 98, 300 being 2 * 128 + 44, then the value on 6 and 38. Full scale is 16383, so both
    // halves are 127.
    ASSERT_TRUE(m_peer.WaitFor(4));
    EXPECT_EQ(m_peer.Take(),
              (std::vector<Bytes>{{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 127}, {0xB0, 38, 127}}));
}

TEST_F(BridgeMidi, AControllerThatGoesAndComesBackIsPickedUpAgain) {
    WriteMap(json::array({{{"midi", "cc 1 74"}, {"path", "/Keys/Synth/Parameters/Cutoff"}}}));
    StartBridge();
    // The bridge process keeps running throughout; only the controller's port goes and returns, so
    // the bridge itself has to connect again.
    m_peer.DropOut();
    ASSERT_TRUE(m_peer.RestoreOut());
    ASSERT_TRUE(m_peer.WaitConnected()) << m_bridge->Output();
    ASSERT_TRUE(Live()) << Request(m_http, "/bridge/midi").body << "\n"
                        << m_bridge->Output() << "\nxruns " << m_peer.Xruns();
    m_peer.Send({0xB0, 74, 0});
    EXPECT_TRUE(Becomes("/Keys/Synth/Parameters/Cutoff", Near(0.0)));
}

// Bad map files stop the bridge at start with exit status 2, naming the file, the entry and the reason, and
// the file stays as it was. No JACK needed: the bridge reads the file before anything else.
TEST(BridgeMidiFile, ABadFileEndsTheBridgeWithStatusTwoAndIsLeftAlone) {
    auto dir = std::filesystem::temp_directory_path() / ("qv-bridge-midi-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The expected text is a part of the message, not all of it. Entries are numbered from 1
    // there, so the sole entry of a map is "entry 1".
    struct CCase {
        std::string text, says;
    } cases[] = {
        {"{\"mappings\": [", "not JSON"},
        {R"({"mappings": [{"midi": "cc 1 74", "path": "/a", "mod": "relative"}]})",
         "entry 1 (\"cc 1 74\"): unknown key \"mod\""},
        {R"({"mappings": [{"midi": "cc 0 74", "path": "/a"}]})",
         "entry 1 (\"cc 0 74\"): channel \"0\" is not 1 to 16"},
        {R"({"mappings": [{"midi": "cc 1 74", "path": "/a", "mode": "spin"}]})", "unknown mode \"spin\""},
    };
    for (const CCase& c : cases) {
        std::string path = (dir / "map.json").string();
        std::ofstream(path) << c.text;
        // The map is closed by now, its stream having been a temporary. A host need not answer,
        // since the bridge is expected to end over the file.
        CChild bridge({QV_BRIDGE, "--host", "127.0.0.1:9", "--no-dns-sd", "--midi-map", path});
        EXPECT_EQ(bridge.Finish(), 2) << bridge.Output();
        EXPECT_NE(bridge.Output().find(path + ": "), std::string::npos) << bridge.Output();
        EXPECT_NE(bridge.Output().find(c.says), std::string::npos) << bridge.Output();
        // Compared as text, so even a rewrite with the same meaning but other spacing would fail.
        EXPECT_EQ(ReadFile(path), c.text);
    }
    // A missing file is created, holding no mappings.
    std::string fresh = (dir / "new.json").string();
    CChild bridge({QV_BRIDGE, "--host", "127.0.0.1:9", "--no-dns-sd", "--midi-map", fresh});
    // With a good map the bridge stays up, so this waits for the listening line and then stops it,
    // where the cases above wait for it to end by itself.
    ASSERT_TRUE(bridge.ReadUntil("osc: listening on ", 10s)) << bridge.Output();
    EXPECT_EQ(bridge.Stop(SIGTERM), 0);
    EXPECT_EQ(json::parse(ReadFile(fresh), nullptr, false), (json{{"mappings", json::array()}}));
    std::filesystem::remove_all(dir);
}

}  // namespace
