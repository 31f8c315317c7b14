// Snapshots as users take them: quorvantis-bridge beside quorvantis-host with the demo model, a snapshot folder
// of the test's own, saved and recalled over HTTP and plain OSC, compared with the host's own view (its
// `show` command) after the host's own user changed everything.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "bridge_fixture.h"
#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "child.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qvtest::CChild;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using qvbridgetest::CHttpAnswer;
using qvbridgetest::COscClient;
using qvbridgetest::Module;
using qvbridgetest::PortAfter;
using qvbridgetest::Request;

CHttpAnswer Post(std::uint16_t port, const std::string& what, const json& body) {
    return Request(port, http::verb::post, "/bridge/snapshots/" + what, body.dump(), "application/json", "",
                   30s);
}

// A save as a client makes it: again after a while when the bridge says it is still reading a host (503).
CHttpAnswer Save(std::uint16_t port, const json& body) {
    CHttpAnswer a = Post(port, "save", body);
    for (int k = 0; k < 100 && a.status == 503; ++k) {
        std::this_thread::sleep_for(100ms);
        a = Post(port, "save", body);
    }
    return a;
}

// One OSC message of texts and an optional float, written out by hand as OSC 1.0 lays it out.
std::vector<std::uint8_t> Osc(const std::string& address, std::initializer_list<std::string> texts,
                              std::optional<float> number = std::nullopt) {
    std::vector<std::uint8_t> out;
    auto padded = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        out.resize(out.size() + 4 - text.size() % 4, 0);
    };
    padded(address);
    padded("," + std::string(texts.size(), 's') + (number ? "f" : ""));
    for (const std::string& t : texts) {
        padded(t);
    }
    if (number) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &*number, 4);
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return out;
}

// Between the bridge and the host: passes datagrams both ways, and while `dropEvery` is N > 0 drops every
// Nth of them each way.
class CLossyRelay {
  public:
    explicit CLossyRelay(std::uint16_t host) {
        m_front = Bound();
        m_back = Bound();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(host);
        ::connect(m_back, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_front, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CLossyRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    std::uint16_t Port() const { return m_port; }
    std::atomic<int> dropEvery{0};
    std::atomic<std::uint64_t> dropped{0};

  private:
    static int Bound() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        return fd;
    }
    bool Drop(std::uint64_t& count) {
        int every = dropEvery.load();
        if (every > 0 && ++count % static_cast<std::uint64_t>(every) == 0) {
            ++dropped;
            return true;
        }
        return false;
    }
    void Run() {
        std::uint8_t buffer[65536];
        sockaddr_in bridge{};
        bool known = false;
        std::uint64_t up = 0, down = 0;
        while (!m_stop) {
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) {
                continue;
            }
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof bridge;
                ssize_t n =
                    ::recvfrom(m_front, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&bridge), &len);
                known = true;
                if (n > 0 && !Drop(up)) {
                    ::send(m_back, buffer, static_cast<std::size_t>(n), 0);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(m_back, buffer, sizeof buffer, 0);
                if (n > 0 && known && !Drop(down)) {
                    ::sendto(m_front, buffer, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&bridge), sizeof bridge);
                }
            }
        }
    }
    int m_front = -1, m_back = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Two views of the host by its `show` that agree, or the first line where they do not. A parameter's value
// agrees within one raw step: the wire carries 16 bits (the host's 0.5 comes back as raw 32768, 0.500008).
std::string Disagreement(const std::string& a, const std::string& b) {
    std::istringstream as(a), bs(b);
    std::string la, lb;
    const std::regex value(R"((.*" = )([0-9.e+-]+)(: .*))");
    while (true) {
        bool ga = static_cast<bool>(std::getline(as, la)), gb = static_cast<bool>(std::getline(bs, lb));
        if (!ga && !gb) {
            return {};
        }
        std::smatch ma, mb;
        if (ga && gb && std::regex_match(la, ma, value) && std::regex_match(lb, mb, value) &&
            ma[1] == mb[1] && ma[3] == mb[3] &&
            std::fabs(std::stod(ma[2]) - std::stod(mb[2])) * 65535 <= 1.0) {
            continue;
        }
        if (la != lb || ga != gb) {
            return la + "\n  against\n" + lb;
        }
    }
}

class SnapshotE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder =
            fs::temp_directory_path() / ("qv-snapshot-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        m_host = std::make_unique<CChild>(std::vector<std::string>{
            QV_HOST, "--osc", "127.0.0.1:0", "--trace-mask", "none", "--quiet-notices", Module()});
        ASSERT_TRUE(m_host->ReadUntil("ready for commands", 10s)) << m_host->Output();
        m_hostPort = PortAfter(m_host->Output(), "\nosc: listening on ");
    }
    void TearDown() override {
        StopBridge();
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    void StartBridge(std::uint16_t hostPort = 0, std::optional<fs::path> folder = std::nullopt) {
        m_bridge = std::make_unique<CChild>(std::vector<std::string>{
            QV_BRIDGE, "--host", "127.0.0.1:" + std::to_string(hostPort != 0 ? hostPort : m_hostPort),
            "--http", "127.0.0.1:0", "--osc", "127.0.0.1:0", "--no-dns-sd", "--snapshots",
            folder.value_or(m_folder).string()});
        ASSERT_TRUE(m_bridge->ReadUntil("osc: listening on ", 10s)) << m_bridge->Output();
        m_http = PortAfter(m_bridge->Output(), "oscquery: http://");
        m_osc = PortAfter(m_bridge->Output(), "osc: listening on ");
        auto end = std::chrono::steady_clock::now() + 20s;
        for (const char* path : {"/Keys/Delay/Parameters/Sync", "/Bass/Compressor/Parameters/Knee",
                                 "/Drums/Compressor/Parameters/Knee", "/Drums/Meter"}) {
            while (Request(m_http, path).status != 200 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(Request(m_http, path).status, 200) << path;
        }
    }
    void StopBridge() {
        if (m_bridge) {
            EXPECT_EQ(m_bridge->Stop(SIGTERM), 0) << m_bridge->Output();
            for (const char* bad : {"Sanitizer", "runtime error"}) {
                EXPECT_EQ(m_bridge->Output().find(bad), std::string::npos) << m_bridge->Output();
            }
            m_bridge.reset();
        }
    }
    // The host's own view of everything, once every notice it had to send has gone.
    std::string Show() {
        std::size_t from = m_host->Output().size();
        m_host->Write("sync\nshow\n");
        EXPECT_TRUE(m_host->ReadUntil("\"Quorvantis Compressor\"\n", 10s, from))
            << m_host->Output().substr(from);
        const std::string& out = m_host->Output();
        std::size_t begin = out.find("engine \"", from);
        std::size_t end = out.find("loadable 0:", from);
        if (begin == std::string::npos || end == std::string::npos) {
            return {};
        }
        return out.substr(begin, end - begin);
    }
    // Everything that a snapshot holds changes: the host's own user turns the tempo, banks and parameters;
    // programs and a performance are chosen over the bridge.
    void ChangeEverything() {
        m_host->Write(
            "tempo 97.5\nbank 0 2\nbank 1 0\nparam 0 0 0 0.1\nparam 0 1 4 0.9\nparam 1 0 3 0.3\n"
            "param 2 0 0 0.05\nsync\n");
        COscClient client;
        for (const auto& [path, item] : {std::pair{"/Keys/Synth/Program/raw", 4},
                                         {"/Bass/Compressor/Program/raw", 2},
                                         {"/Drums/Compressor/Program/raw", 0}}) {
            client.Send(m_osc, qvbridge::EncodeValue(path, qvbridge::CValue{'i', 0, item, {}}));
            ASSERT_TRUE(ValueBecomes(path, item)) << path;
        }
        client.Send(m_osc, qvbridge::EncodeValue("/Bass/Performance", qvbridge::CValue{'i', 0, 2, {}}));
        ASSERT_TRUE(ValueBecomes("/Bass/Performance/raw", 2));
        ASSERT_TRUE(ValueBecomes("/Engine/BPM/bpm", 97.5));
    }
    json Value(const std::string& path) {
        json j = Request(m_http, path + "?VALUE").Json();
        return j.is_object() && j.contains("VALUE") ? j["VALUE"][0] : json();
    }
    bool ValueBecomes(const std::string& path, const json& want, std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Value(path) == want) {
                return true;
            }
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }

    fs::path m_folder;
    std::unique_ptr<CChild> m_host, m_bridge;
    std::uint16_t m_hostPort = 0, m_http = 0, m_osc = 0;
};

TEST_F(SnapshotE2e, SaveChangeEverythingRecallAndTheHostShowsWhatWasSaved) {
    StartBridge();
    std::string before = Show();
    ASSERT_NE(before.find("program 1/5 \"Warm Pad\""), std::string::npos) << before;
    // Saved over plain OSC, the answer as feedback.
    COscClient client;
    client.Send(m_osc, Osc("/bridge/snapshot/save", {"Sound check: é"}));
    auto refused = client.Until("/bridge/error", 3s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->args[1].s.find("':'"), std::string::npos) << refused->args[1].s;
    client.Send(m_osc, Osc("/bridge/snapshot/save", {"Sound check é"}));
    auto saved = client.Until("/bridge/snapshot/saved", 3s);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->args[0].s, "Sound check é");
    EXPECT_GE(saved->args[1].i, 30);
    EXPECT_TRUE(fs::is_regular_file(m_folder / "Sound check é.json"));

    ChangeEverything();
    std::string changed = Show();
    ASSERT_NE(changed, before);

    CHttpAnswer recalled = Post(m_http, "recall", {{"name", "Sound check é"}});
    ASSERT_EQ(recalled.status, 200) << recalled.body;
    json report = recalled.Json();
    EXPECT_GE(report["restored"].get<int>(), 8) << report;
    EXPECT_EQ(report["unreached"], 0) << report;
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ(Disagreement(Show(), before), "");
    EXPECT_EQ(Value("/bridge/snapshot/current"), "Sound check é");

    // Again: nothing differs, nothing is sent.
    json again = Post(m_http, "recall", {{"name", "Sound check é"}}).Json();
    EXPECT_EQ(again["restored"], 0) << again;
    EXPECT_EQ(again["skipped"], report["restored"].get<int>() + report["skipped"].get<int>()) << again;
}

TEST_F(SnapshotE2e, ASubtreeIsSavedAndRecalledAloneAndTheNamespaceHasATriggerForIt) {
    StartBridge();
    CHttpAnswer saved = Post(m_http, "save", {{"name", "Keys synth"}, {"subtree", "/Keys/Synth"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.Json()["controls"], 5);  // the program and four parameters
    json list = Request(m_http, "/bridge/snapshots").Json();
    ASSERT_EQ(list["snapshots"].size(), 1u) << list;
    EXPECT_EQ(list["snapshots"][0]["subtree"], "/Keys/Synth");

    COscClient client;
    client.Send(m_osc, qvbridge::EncodeValue("/Keys/Synth/Program", qvbridge::CValue{'i', 0, 3, {}}));
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Program/raw", 3));
    m_host->Write("param 0 0 0 0.1\nparam 1 0 0 0.1\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Bass/Synth/Parameters/Cutoff/raw", 6554));
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff/raw", 6554));
    // The snapshot's own node: a write of its recall trigger (no value over plain OSC) recalls it.
    json trigger = Request(m_http, "/bridge/snapshot/Keys_synth/recall").Json();
    EXPECT_EQ(trigger["ACCESS"], 2) << trigger;
    client.Send(m_osc, Osc("/bridge/snapshot/Keys_synth/recall", {}));
    auto done = client.Until("/bridge/snapshot/current", 10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->args[0].s, "Keys synth");
    EXPECT_EQ(Value("/Keys/Synth/Program/raw"), 1);
    EXPECT_EQ(Value("/Keys/Synth/Parameters/Cutoff/raw"), 39321);
    EXPECT_EQ(Value("/Bass/Synth/Parameters/Cutoff/raw"), 6554);  // not in the snapshot: left alone
}

TEST_F(SnapshotE2e, ATreeThatChangedIsRecalledWhereItMatchesAndTheRestIsReported) {
    StartBridge();
    ASSERT_EQ(Post(m_http, "save", {{"name", "Verse"}}).status, 200);
    // The EQ goes from Keys, the Drums' meter's place gets a delay, and values change.
    m_host->Write("unload 0 1\nunload 2 1\nload 2 qv.delay 1\nparam 0 0 0 0.1\ntempo 100\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Engine/BPM/bpm", 100.0));
    auto gone = [&] { return Request(m_http, "/Keys/EQ").status == 404; };
    for (int k = 0; k < 200 && !gone(); ++k) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gone());
    std::string before = Show();

    json report = Post(m_http, "recall", {{"name", "Verse"}}).Json();
    EXPECT_EQ(report["restored"], 2) << report;  // the cutoff and the tempo
    EXPECT_EQ(report["plugIns"], json({"/Keys/EQ: gone", "/Drums/Meter: gone"})) << report;
    EXPECT_GE(report["unreached"].get<int>(), 6) << report;  // the EQ's program and five parameters
    EXPECT_NE(report["missing"].dump().find("/Keys/EQ/Parameters/Low_Gain"), std::string::npos) << report;
    std::string after = Show();
    // No plug-in was loaded or unloaded: the chains are as they were before the recall.
    EXPECT_NE(after.find("position 1: empty"), std::string::npos) << after;
    EXPECT_NE(after.find("\"Delay\" (qv.delay)"), std::string::npos) << after;
    EXPECT_NE(after.find("tempo 120.00 BPM"), std::string::npos) << after;

    // A performance switched since: recalled first, then its plug-ins' values.
    ASSERT_EQ(Post(m_http, "save", {{"name", "Bass main"}, {"subtree", "/Bass"}}).status, 200);
    COscClient client;
    client.Send(m_osc, qvbridge::EncodeValue("/Bass/Performance", qvbridge::CValue{'i', 0, 2, {}}));
    ASSERT_TRUE(ValueBecomes("/Bass/Performance/raw", 2));
    json bass = Post(m_http, "recall", {{"name", "Bass main"}}).Json();
    EXPECT_EQ(bass["unreached"], 0) << bass;
    EXPECT_EQ(Value("/Bass/Performance/raw"), 1);
    EXPECT_EQ(Value("/Bass/Synth/Parameters/Cutoff/raw"), 49151);
}

TEST_F(SnapshotE2e, ACrossfadeMovesInStepsOfTheMergeWindowAndATouchStopsThatControl) {
    StartBridge();
    ASSERT_EQ(Post(m_http, "save", {{"name", "Bright"}}).status, 200);
    m_host->Write("param 0 0 0 0\nparam 0 0 1 0\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff/raw", 0));
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Resonance/raw", 0));
    COscClient client;
    client.Send(m_osc, Osc("/bridge/snapshot/recall", {"Bright"}, 1.5f));
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> steps;
    bool touched = false;
    auto start = std::chrono::steady_clock::now();
    auto recalled = client.Until("/bridge/snapshot/recalled", 15s, [&](const qvbridge::CMessage& m) {
        if (m.address == "/Keys/Synth/Parameters/Cutoff/raw") {
            steps.emplace_back(std::chrono::steady_clock::now(), static_cast<int>(m.args[0].i));
        }
        // Halfway, a user takes the resonance: it stays where the user put it.
        if (!touched && std::chrono::steady_clock::now() - start > 600ms) {
            touched = true;
            client.Send(m_osc, qvbridge::EncodeValue("/Keys/Synth/Parameters/Resonance/raw",
                                                     qvbridge::CValue{'i', 0, 1000, {}}));
        }
    });
    ASSERT_TRUE(recalled);
    EXPECT_EQ(recalled->args[0].s, "Bright");
    EXPECT_EQ(recalled->args[4].i, 1) << "stopped";  // the resonance
    // Steps on the way up, never back, over the fade's length, the last one exact.
    ASSERT_GE(steps.size(), 10u);
    for (std::size_t k = 1; k < steps.size(); ++k) {
        EXPECT_GE(steps[k].second, steps[k - 1].second);
    }
    EXPECT_EQ(steps.back().second, 39321);
    EXPECT_GE(steps.back().first - steps.front().first, 1s);
    EXPECT_EQ(Value("/Keys/Synth/Parameters/Cutoff/raw"), 39321);
    EXPECT_EQ(Value("/Keys/Synth/Parameters/Resonance/raw"), 1000);
}

TEST_F(SnapshotE2e, RefusedNamesBadFilesAndAFolderThatCannotBeWrittenAreClearErrors) {
    StartBridge();
    for (const char* name : {"", "../../etc/x", "a\\b", "CON", "C:", "..", ".hidden"}) {
        CHttpAnswer a = Post(m_http, "save", {{"name", name}});
        EXPECT_EQ(a.status, 400) << name << ": " << a.body;
        EXPECT_NE(a.body.find("a snapshot name"), std::string::npos) << a.body;
    }
    EXPECT_FALSE(fs::exists(m_folder.parent_path().parent_path() / "etc" / "x.json"));
    EXPECT_EQ(Post(m_http, "save", {{"name", "x"}, {"subtree", "/Nowhere"}}).status, 400);
    EXPECT_EQ(Post(m_http, "save", {{"name", "x"}, {"subtree", "/bridge"}}).status, 400);
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/snapshots/save", "name=x",
                      "application/x-www-form-urlencoded")
                  .status,
              415);
    // A page of another site cannot save, recall or delete.
    EXPECT_EQ(Request(m_http, http::verb::post, "/bridge/snapshots/save", R"({"name":"x"})",
                      "application/json", "http://evil.example")
                  .status,
              403);
    EXPECT_EQ(Post(m_http, "recall", {{"name", "never saved"}}).status, 400);
    EXPECT_EQ(Post(m_http, "recall", {{"name", "never saved"}, {"withPlugIns", true}}).status, 400);
    EXPECT_EQ(Post(m_http, "recall", {{"name", "x"}, {"withPlugIns", "yes"}}).body,
              "withPlugIns: true or false\n");

    ASSERT_EQ(Post(m_http, "save", {{"name", "Good"}}).status, 200);
    std::ofstream(m_folder / "Edited.json")
        << "{\"format\": \"quorvantis-snapshot\", \"version\": 1, \"subtree\": "
           "\"/\", \"controls\": [{\"path\": 5}]}";
    json list = Request(m_http, "/bridge/snapshots").Json();
    ASSERT_EQ(list["snapshots"].size(), 2u) << list;
    EXPECT_EQ(list["snapshots"][0]["name"], "Edited");
    EXPECT_NE(list["snapshots"][0]["error"].get<std::string>().find("controls[0].path"), std::string::npos)
        << list;
    EXPECT_EQ(list["snapshots"][1]["name"], "Good");
    CHttpAnswer bad = Post(m_http, "recall", {{"name", "Edited"}});
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(bad.body.find("controls[0].path: expected a text"), std::string::npos) << bad.body;
    EXPECT_EQ(Post(m_http, "recall", {{"name", "Good"}}).status, 200);

    // A restart finds the snapshots in the folder; one whose folder cannot be made says why.
    StopBridge();
    StartBridge();
    json again = Request(m_http, "/bridge/snapshots").Json();
    EXPECT_EQ(again["snapshots"].size(), 2u) << again;
    EXPECT_EQ(Request(m_http, "/bridge/snapshot/Good/recall").status, 200);
    StopBridge();
    std::ofstream(m_folder / "a file") << "x";
    StartBridge(0, m_folder / "a file" / "snapshots");
    CHttpAnswer unwritable = Post(m_http, "save", {{"name", "Good"}});
    EXPECT_EQ(unwritable.status, 500) << unwritable.body;
    EXPECT_NE(unwritable.body.find("cannot make the snapshot folder"), std::string::npos) << unwritable.body;
    EXPECT_EQ(Request(m_http, "/bridge/snapshots").Json()["snapshots"].size(), 0u);
}

TEST_F(SnapshotE2e, ARecallWhileDatagramsAreDroppedEndsWithTheHostEqualToTheSnapshot) {
    CLossyRelay relay(m_hostPort);
    StartBridge(relay.Port());
    std::string before = Show();
    ASSERT_EQ(Post(m_http, "save", {{"name", "Verse"}}).status, 200);
    ChangeEverything();
    relay.dropEvery = 4;  // a quarter of the datagrams each way
    CHttpAnswer recalled = Post(m_http, "recall", {{"name", "Verse"}});
    ASSERT_EQ(recalled.status, 200) << recalled.body;
    EXPECT_GT(relay.dropped.load(), 0u);
    json report = recalled.Json();
    EXPECT_EQ(report["unreached"], 0) << report;
    relay.dropEvery = 0;
    EXPECT_EQ(Disagreement(Show(), before), "") << report;
}

// The bridge asks the host for its device list every few seconds; a save meanwhile is not refused, since
// the tree it read stands until that list says otherwise. Here the host's answers are held back for a while,
// so that the list stays asked most of the time.
TEST_F(SnapshotE2e, ASaveIsNotRefusedWhileTheDeviceListIsAskedAgain) {
    CLossyRelay relay(m_hostPort);
    StartBridge(relay.Port());
    ASSERT_EQ(Save(m_http, {{"name", "Before"}}).status, 200);
    relay.dropEvery = 1;
    std::vector<int> statuses;
    for (auto end = std::chrono::steady_clock::now() + 3500ms; std::chrono::steady_clock::now() < end;) {
        statuses.push_back(Post(m_http, "save", {{"name", "Meanwhile"}}).status);
        std::this_thread::sleep_for(250ms);
    }
    relay.dropEvery = 0;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<std::ptrdiff_t>(statuses.size()))
        << testing::PrintToString(statuses);
}

// The tracks of the host's `show` from track `from` up to track `to` (or the end), without the empty places
// (a chain that grew keeps its length when a plug-in at its end goes).
std::string Tracks(const std::string& show, int from, int to) {
    std::size_t begin = show.find("track " + std::to_string(from) + " ");
    std::size_t end = show.find("track " + std::to_string(to) + " ");
    if (begin == std::string::npos) {
        return {};
    }
    std::istringstream lines(show.substr(begin, end == std::string::npos ? end : end - begin));
    std::string out, line;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, std::regex(R"( *position [0-9]+: empty)"))) {
            out += line + "\n";
        }
    }
    return out;
}

// A recall with plug-ins makes each chain the snapshot's: a plug-in unloaded since comes back by the item that
// loaded it (the bridge saw that load, or the file says it), another in its place and one the snapshot did not
// have go, and an item the host no longer lists is said; then the values are recalled as always.
TEST_F(SnapshotE2e, ARecallWithPlugInsMakesEachChainTheSnapshotsAndSaysWhatItCouldNot) {
    StartBridge();
    // The EQ that the host started with came from no load the bridge saw: loaded again over the bridge, it
    // is known by its item from then on.
    m_host->Write("unload 0 1\nsync\n");
    auto status = [&](const char* path) { return Request(m_http, path).status; };
    auto becomes = [&](const char* path, int want) {
        for (int k = 0; k < 200 && status(path) != want; ++k) {
            std::this_thread::sleep_for(50ms);
        }
        return status(path) == want;
    };
    ASSERT_TRUE(becomes("/Keys/EQ", 404));
    COscClient client;
    client.Send(m_osc, Osc("/Keys/PlugIn", {"Quorvantis EQ"}));
    ASSERT_TRUE(becomes("/Keys/EQ/Parameters/Low_Gain", 200));
    m_host->Write("param 0 1 0 0.8\nparam 1 1 0 0.1\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Low_Gain/raw", 52428));
    ASSERT_EQ(Save(m_http, {{"name", "Set"}}).status, 200);
    std::string before = Show();
    ASSERT_NE(before.find("position 1: \"EQ\" (qv.eq)"), std::string::npos) << before;

    // What the bridge did not see loaded, the file may say, written by hand; and an item the host lacks.
    json file;
    std::ifstream(m_folder / "Set.json") >> file;
    bool linked = false;
    for (json& p : file["plugIns"]) {
        if (p["path"] == "/Keys/EQ") {
            EXPECT_EQ(p["load"], "Quorvantis EQ") << p;
            EXPECT_EQ(p["position"], 1) << p;
            linked = true;
        } else {
            EXPECT_FALSE(p.contains("load")) << p;
        }
        if (p["path"] == "/Bass/Compressor") {
            p["load"] = "Quorvantis Compressor";
        }
        if (p["path"] == "/Drums/Compressor") {
            p["load"] = "Quorvantis Compressor Pro";
        }
    }
    EXPECT_TRUE(linked) << file;
    std::ofstream(m_folder / "Set.json") << file.dump(2);

    // Saved again, the items written by hand stay.
    ASSERT_EQ(Save(m_http, {{"name", "Set"}}).status, 200);
    std::ifstream(m_folder / "Set.json") >> file;
    EXPECT_NE(file.dump().find(R"("load":"Quorvantis Compressor Pro")"), std::string::npos) << file;

    // Keys: another plug-in in the EQ's place and one more at the end; Bass and Drums: a compressor gone.
    m_host->Write("unload 0 1\nload 0 qv.comp 1\nload 0 qv.delay 3\nunload 1 1\nunload 2 0\nsync\n");
    ASSERT_TRUE(becomes("/Keys/Delay.2", 200));
    ASSERT_TRUE(becomes("/Drums/Compressor", 404));
    ASSERT_TRUE(becomes("/Bass/Compressor", 404));

    // Without being asked, nothing is loaded or unloaded.
    json plain = Post(m_http, "recall", {{"name", "Set"}}).Json();
    EXPECT_EQ(plain["loaded"], json::array()) << plain;
    EXPECT_EQ(plain["unloaded"], json::array()) << plain;
    EXPECT_EQ(status("/Keys/Delay.2"), 200);

    CHttpAnswer recalled = Post(m_http, "recall", {{"name", "Set"}, {"withPlugIns", true}});
    ASSERT_EQ(recalled.status, 200) << recalled.body;
    json report = recalled.Json();
    EXPECT_EQ(report["unloaded"], json({"/Keys/Compressor", "/Keys/Delay.2"})) << report;
    EXPECT_EQ(report["loaded"], json({"/Keys/EQ", "/Bass/Compressor"})) << report;
    EXPECT_EQ(
        report["couldNot"],
        json({"/Drums/Compressor: not loaded: \"Quorvantis Compressor Pro\" is not in the host's load list"}))
        << report;
    EXPECT_EQ(report["plugIns"], json({"/Drums/Compressor: gone"})) << report;
    std::string after = Show();
    // Keys and Bass as saved, the EQ's and the compressor's values with them; the Drums without their
    // compressor.
    EXPECT_EQ(Disagreement(Tracks(after, 0, 2), Tracks(before, 0, 2)), "");
    EXPECT_NE(
        after.find("\"Drums\": bank none, performance none\n  position 0: empty\n  position 1: \"Meter\""),
        std::string::npos)
        << after;

    // Again: the chains are the snapshot's, nothing to do; the loaded plug-ins keep their items for the next
    // save.
    json again = Post(m_http, "recall", {{"name", "Set"}, {"withPlugIns", true}}).Json();
    EXPECT_EQ(again["loaded"], json::array()) << again;
    EXPECT_EQ(again["unloaded"], json::array()) << again;
    EXPECT_EQ(again["restored"], 0) << again;
    ASSERT_EQ(Save(m_http, {{"name", "Set again"}}).status, 200);
    std::ifstream(m_folder / "Set again.json") >> file;
    std::set<std::string> loads;
    for (const json& p : file["plugIns"]) {
        if (p.contains("load")) {
            loads.insert(p["path"].get<std::string>() + " " + p["load"].get<std::string>());
        }
    }
    EXPECT_EQ(loads,
              (std::set<std::string>{"/Keys/EQ Quorvantis EQ", "/Bass/Compressor Quorvantis Compressor"}));
}

// The controller's command: on its own against the host with the bridge's folder, and through the bridge.
TEST_F(SnapshotE2e, QuorvantisCtlSavesAndRecallsOnItsOwnAndThroughTheBridgeWithTheSameFiles) {
    StartBridge();
    auto ctl = [&](std::vector<std::string> args, std::string* output = nullptr) {
        std::vector<std::string> argv{QV_CTL, "--host", "127.0.0.1:" + std::to_string(m_hostPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        CChild child(argv);
        int status = child.Finish(30s);
        if (output != nullptr) {
            *output = child.Output();
        }
        return status;
    };
    std::string before = Show();
    std::string output;
    ASSERT_EQ(ctl({"snapshot", "save", "Own", "--snapshots", m_folder.string()}, &output), 0) << output;
    EXPECT_EQ(output, "saved \"Own\": 36 controls\n");
    // The bridge reads the same file the controller wrote, and the other way round.
    json list = Request(m_http, "/bridge/snapshots").Json();
    ASSERT_EQ(list["snapshots"].size(), 1u) << list;
    EXPECT_EQ(list["snapshots"][0]["controls"], 36);
    ChangeEverything();
    ASSERT_EQ(ctl({"snapshot", "recall", "Own", "--snapshots", m_folder.string()}, &output), 0) << output;
    EXPECT_NE(output.find("0 not reached"), std::string::npos) << output;
    EXPECT_EQ(Disagreement(Show(), before), "");

    const std::string bridge = "127.0.0.1:" + std::to_string(m_osc);
    ASSERT_EQ(ctl({"--bridge", bridge, "snapshot", "save", "Keys only", "/Keys"}, &output), 0) << output;
    ASSERT_EQ(ctl({"--bridge", bridge, "snapshot", "list"}, &output), 0) << output;
    EXPECT_EQ(output, "Keys only\nOwn\n");
    m_host->Write("param 0 0 0 0.1\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff/raw", 6554));
    ASSERT_EQ(
        ctl({"--json", "--bridge", bridge, "snapshot", "recall", "Keys only", "--fade", "0.3"}, &output), 0)
        << output;
    EXPECT_EQ(json::parse(output)["restored"], 1) << output;
    EXPECT_EQ(Value("/Keys/Synth/Parameters/Cutoff/raw"), 39321);
    EXPECT_EQ(ctl({"--bridge", bridge, "snapshot", "recall", "never"}, &output), 1);
    EXPECT_NE(output.find("no snapshot \"never\""), std::string::npos) << output;
    EXPECT_EQ(ctl({"--bridge", bridge, "snapshot", "save", "a/b"}, &output), 1);
    EXPECT_NE(output.find("cannot hold '/'"), std::string::npos) << output;
    EXPECT_EQ(ctl({"snapshot", "recall", "never", "--snapshots", m_folder.string()}, &output), 3) << output;
    EXPECT_EQ(ctl({"snapshot", "save"}, &output), 2) << output;
    ASSERT_EQ(ctl({"--bridge", bridge, "snapshot", "delete", "Keys only"}, &output), 0) << output;
    EXPECT_FALSE(fs::exists(m_folder / "Keys only.json"));
}

// Unloads sent again while their plug-ins stand, a load sent again only when nothing came for long: with a
// quarter of the datagrams dropped each way the chain still ends as saved, its plug-in loaded once.
TEST_F(SnapshotE2e, ARecallWithPlugInsWhileDatagramsAreDroppedLoadsOnceAndEndsAsSaved) {
    CLossyRelay relay(m_hostPort);
    StartBridge(relay.Port());
    auto becomes = [&](const char* path, int want) {
        for (int k = 0; k < 200 && Request(m_http, path).status != want; ++k) {
            std::this_thread::sleep_for(50ms);
        }
        return Request(m_http, path).status == want;
    };
    m_host->Write("unload 0 1\nsync\n");
    ASSERT_TRUE(becomes("/Keys/EQ", 404));
    COscClient client;
    client.Send(m_osc, Osc("/Keys/PlugIn", {"Quorvantis EQ"}));
    ASSERT_TRUE(becomes("/Keys/EQ/Parameters/Q", 200));
    m_host->Write("param 0 1 3 0.9\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Keys/EQ/Parameters/Q/raw", 58982));
    ASSERT_EQ(Save(m_http, {{"name", "Keys"}, {"subtree", "/Keys"}}).status, 200);
    std::string before = Show();
    m_host->Write("unload 0 1\nload 0 qv.comp 1\nload 0 qv.delay 3\nsync\n");
    ASSERT_TRUE(becomes("/Keys/Delay.2", 200));

    relay.dropEvery = 4;
    CHttpAnswer recalled = Post(m_http, "recall", {{"name", "Keys"}, {"withPlugIns", true}});
    ASSERT_EQ(recalled.status, 200) << recalled.body;
    json report = recalled.Json();
    relay.dropEvery = 0;
    EXPECT_GT(relay.dropped.load(), 0u);
    EXPECT_EQ(report["loaded"], json({"/Keys/EQ"})) << report;
    EXPECT_EQ(report["unloaded"], json({"/Keys/Compressor", "/Keys/Delay.2"})) << report;
    EXPECT_EQ(report["unreached"], 0) << report;
    std::string after = Show();
    EXPECT_EQ(Disagreement(Tracks(after, 0, 1), Tracks(before, 0, 1)), "") << report;
}

// quorvantis-ctl's recall with plug-ins, on its own with the file's load items and through the bridge.
TEST_F(SnapshotE2e, QuorvantisCtlRecallsWithPlugInsOnItsOwnAndThroughTheBridge) {
    StartBridge();
    auto ctl = [&](std::vector<std::string> args, std::string& output) {
        std::vector<std::string> argv{QV_CTL, "--host", "127.0.0.1:" + std::to_string(m_hostPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        CChild child(argv);
        int status = child.Finish(60s);
        output = child.Output();
        return status;
    };
    auto becomes = [&](const char* path, int want) {
        for (int k = 0; k < 200 && Request(m_http, path).status != want; ++k) {
            std::this_thread::sleep_for(50ms);
        }
        return Request(m_http, path).status == want;
    };
    std::string output;
    ASSERT_EQ(ctl({"snapshot", "save", "Keys", "/Keys", "--snapshots", m_folder.string()}, output), 0)
        << output;
    // On its own quorvantis-ctl sees no loads: the item is given in the file.
    json file;
    std::ifstream(m_folder / "Keys.json") >> file;
    ASSERT_EQ(file["plugIns"][1]["path"], "/Keys/EQ") << file;
    EXPECT_EQ(file["plugIns"][1]["position"], 1) << file;
    file["plugIns"][1]["load"] = "Quorvantis EQ";
    std::ofstream(m_folder / "Keys.json") << file.dump(2);
    std::string before = Show();
    // Saved again on its own: the item stays with the EQ, which still stands as it stood.
    ASSERT_EQ(ctl({"snapshot", "save", "Keys", "/Keys", "--snapshots", m_folder.string()}, output), 0)
        << output;

    m_host->Write("unload 0 1\nload 0 qv.delay 3\nsync\n");
    ASSERT_TRUE(becomes("/Keys/Delay.2", 200));
    ASSERT_EQ(ctl({"snapshot", "recall", "Keys", "--with-plugins", "--snapshots", m_folder.string()}, output),
              0)
        << output;
    EXPECT_NE(output.find("  unloaded /Keys/Delay.2\n  loaded /Keys/EQ\n"), std::string::npos) << output;
    EXPECT_EQ(Disagreement(Tracks(Show(), 0, 1), Tracks(before, 0, 1)), "");

    m_host->Write("unload 0 1\nload 0 qv.comp 1\nsync\n");
    ASSERT_TRUE(becomes("/Keys/Compressor", 200));
    const std::string bridge = "127.0.0.1:" + std::to_string(m_osc);
    ASSERT_EQ(ctl({"--json", "--bridge", bridge, "snapshot", "recall", "Keys", "--with-plugins"}, output), 0)
        << output;
    json report = json::parse(output, nullptr, false);
    EXPECT_EQ(report["unloaded"], json({"/Keys/Compressor"})) << output;
    EXPECT_EQ(report["loaded"], json({"/Keys/EQ"})) << output;
    EXPECT_EQ(report["couldNot"], json::array()) << output;
    EXPECT_EQ(Disagreement(Tracks(Show(), 0, 1), Tracks(before, 0, 1)), "");
}

bool Have(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// liblo's own tools: oscsend saves and recalls, oscdump on a registered port hears the answers.
TEST_F(SnapshotE2e, LibloToolsSaveAndRecallAndHearTheAnswers) {
    if (!Have("oscsend") || !Have("oscdump")) {
        GTEST_SKIP() << "liblo-tools (oscsend, oscdump) not installed";
    }
    StartBridge();
    std::uint16_t port = 0;
    {
        COscClient probe;  // a free port for oscdump: taken from the system, then given back
        port = probe.Port();
    }
    CChild dump({"stdbuf", "-oL", "oscdump", std::to_string(port)});
    std::this_thread::sleep_for(300ms);
    auto send = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"oscsend", "127.0.0.1", std::to_string(m_osc)});
        CChild(args).Stop(0, 5s);
    };
    send({"/bridge/register", "i", std::to_string(port)});
    send({"/bridge/snapshot/save", "ss", "Pad", "/Keys"});
    EXPECT_TRUE(dump.ReadUntil("/bridge/snapshot/saved si \"Pad\" 18", 5s)) << dump.Output();
    m_host->Write("param 0 0 0 0.1\nsync\n");
    ASSERT_TRUE(ValueBecomes("/Keys/Synth/Parameters/Cutoff/raw", 6554));
    send({"/bridge/snapshot/recall", "sf", "Pad", "0.3"});
    EXPECT_TRUE(dump.ReadUntil("/bridge/snapshot/recalled siiiii \"Pad\" 1 17 0 0 0", 10s)) << dump.Output();
    EXPECT_TRUE(dump.ReadUntil("/bridge/snapshot/current s \"Pad\"", 5s)) << dump.Output();
    send({"/bridge/snapshot/delete", "s", "Nothing"});
    send({"/bridge/snapshot/delete", "s", "Pad"});
    EXPECT_TRUE(dump.ReadUntil("/bridge/snapshot/deleted s \"Pad\"", 5s)) << dump.Output();
    EXPECT_FALSE(fs::exists(m_folder / "Pad.json"));
}

}  // namespace
