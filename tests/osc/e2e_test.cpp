// The transport over real UDP on loopback with the network library behind it: a device answers, is changed
// and pushes, as a remote controller sees it. One test is driven by liblo's own tools (oscsend encodes the
// requests, oscdump decodes the replies).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "osc/controller_backend.h"
#include "osc/endpoint.h"
#include "osc/server.h"
#include "osc_client.h"
#include "osc_peer.h"
#include "recorder.h"

namespace {

using chaitest::CStartedTree;
using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscConfig;
using CPNS::Osc::COscServer;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using osc_test::CClient;
using osc_test::CSeen;
using namespace std::chrono_literals;
using osc_test::Ints;
using osc_test::Loopback;

// Polls done every 5 ms and returns as soon as it holds. done runs at least once, even with a zero
// timeout, and a success seen after the deadline still counts. Needed for effects on other threads
// that send no reply to wait for.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs a server, a device tree and one client for each test. A fatal failure in SetUp keeps the
// test body from running, so the tests can use server and to without checking them.
class OscOverUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        COscConfig config;
        // Port 0 lets the system pick a free port, so the real one has to be read back from
        // Address() after Open.
        config.bind = Loopback(0);
        std::string error;
        server = COscServer::Open(backend, config, error);
        ASSERT_NE(server, nullptr) << error;
        to = server->Address();
        dev = tree.Dev(tree.root);
        in = tree.In(tree.root);
    }

    // Members are destroyed from the last up, so the server is gone before the backend it was
    // opened on and before the tree.
    CStartedTree tree;
    CPNS::Osc::CControllerBackend backend;
    std::unique_ptr<COscServer> server;
    CNetAddress to;
    int dev = 0, in = 0;
    CClient client;
};

// Most requests start with a tag that the reply repeats, which is how the checks below pair them.
// /chai/modifier has no tag: success is silent and an error carries tag 0.
TEST_F(OscOverUdp, DiscoveryExplorationAndChanges) {
    client.Send(Ints("/chai/devices", {1}), to);
    CSeen root = client.Receive();
    CSeen child = client.Receive();
    CSeen end = client.Receive();
    EXPECT_EQ(root.address, "/chai/device");
    // A string argument is seen as "s:" plus its text, so the empty name is "s:" and cannot be
    // mistaken for a number.
    EXPECT_EQ(root.args, (std::vector<std::string>{"1", std::to_string(dev), "0", "0", "s:", "1", "0"}));
    EXPECT_EQ(child.Arg(2), std::to_string(dev));  // its parent
    EXPECT_EQ(child.Arg(3), "256");
    EXPECT_EQ(end.address, "/chai/devices/end");
    EXPECT_EQ(end.args, (std::vector<std::string>{"1", "2", "1"}));

    client.Send(Ints("/chai/inputs", {2, dev}), to);
    CSeen input = client.Receive();
    EXPECT_EQ(input.address, "/chai/input");
    EXPECT_EQ(input.args, (std::vector<std::string>{"2", std::to_string(dev), std::to_string(in), "s:Root",
                                                    std::to_string(0x40004), "0"}));
    EXPECT_EQ(client.Receive().address, "/chai/inputs/end");

    // Set under the instance's lock: the request that reads it travels through the kernel, which the thread
    // checker does not see as an ordering.
    tree.chai->Lock();
    // Only "value" requests are answered. For any other kind the && stops before
    // AnswerModifierValue and the handler returns false, which is what makes the /chai/info
    // request below come back as unanswered.
    tree.root.onRequest = [&](const char* what, unsigned short request) {
        return std::string(what) == "value" &&
               tree.root.device->AnswerModifierValue(request, CPNS::Value(27852, 0), "120.0",
                                                     CPT::UTF8String());
    };
    tree.chai->Unlock();
    // 0xFFFD is 65533, and the reply must repeat it as that number, not as the -3 a signed 16-bit
    // reading would give.
    client.Send(Ints("/chai/value", {3, dev, in, 16, 0xFFFD, 0}), to);
    CSeen value = client.Receive();
    EXPECT_EQ(value.address, "/chai/value/reply");
    EXPECT_EQ(value.args, (std::vector<std::string>{"3", std::to_string(dev), std::to_string(in), "16",
                                                    "65533", "0", "27852", "s:120.0", "s:"}));
    client.Send(Ints("/chai/info", {4, dev, in, 16, 1, 0}), to);
    CSeen unanswered = client.Receive();
    EXPECT_EQ(unanswered.address + " " + unanswered.Arg(0), "/chai/unanswered 4");
    // No device 999 exists: error code 3 with the request's tag. Below, a known device with the
    // unknown input 77 gives code 4.
    client.Send(Ints("/chai/value", {5, 999, in, 16, 0, 0}), to);
    CSeen unknown = client.Receive();
    EXPECT_EQ(unknown.address + " " + unknown.Arg(0) + " " + unknown.Arg(1), "/chai/error 5 3");

    client.Send(Ints("/chai/modifier", {dev, in, 5, 0, 1234, 0}), to);
    client.Send(Ints("/chai/modifier", {dev, in, 5, 0, -3, 1}), to);
    client.Send(Ints("/chai/modifier", {dev, 77, 5, 0, 1, 0}), to);
    // Accepted changes send nothing back, so the log is polled. The third change is refused and
    // must not be counted, hence exactly 2.
    EXPECT_TRUE(WaitUntil([&] { return tree.root.log.Count("modifier") == 2; }));
    CSeen refused = client.Receive();
    EXPECT_EQ(refused.address + " " + refused.Arg(0) + " " + refused.Arg(1), "/chai/error 0 4");
    auto events = tree.root.log.Events();
    std::vector<int> values;
    for (const auto& e : events) {
        if (e.what == "modifier") {
            values.push_back(e.c);
            EXPECT_EQ(e.a, 5);
        }
    }
    EXPECT_EQ(values, (std::vector<int>{1234, 65533}));  // the relative -3 as its 16-bit pattern

    // A malformed datagram is answered and reaches no device.
    std::size_t before = tree.root.log.Events().size();
    // The address takes 14 characters and two zeros to reach 16 bytes, a multiple of four as OSC
    // requires. The type tags then announce a blob, but the datagram ends before any blob data.
    client.Send({'/', 'c', 'h', 'a', 'i', '/', 'm', 'o', 'd', 'i', 'f', 'i', 'e', 'r', 0, 0, ',', 'b', 0, 0},
                to);
    CSeen malformed = client.Receive();
    EXPECT_EQ(malformed.address + " " + malformed.Arg(0) + " " + malformed.Arg(1), "/chai/error 0 2");
    EXPECT_EQ(tree.root.log.Events().size(), before);
}

TEST_F(OscOverUdp, QueriesAndPushesReachTheSubscriber) {
    // The values come back as /chai/refresh messages, the same address pushes use, though this
    // client has not subscribed. The end message alone carries the tag 7.
    client.Send(Ints("/chai/query", {7, dev, in}), to);
    CSeen first = client.Receive();
    CSeen second = client.Receive();
    CSeen end = client.Receive();
    EXPECT_EQ(first.address, "/chai/refresh");
    EXPECT_EQ(first.args, (std::vector<std::string>{std::to_string(dev), std::to_string(in), "16", "65533",
                                                    "0", "27852", "s:120.0", "s:", "0"}));
    EXPECT_EQ(second.Arg(2), "48");
    EXPECT_EQ(end.address, "/chai/query/end");
    EXPECT_EQ(end.Arg(0), "7");

    // Not subscribed: no pushes.
    tree.root.input->RefreshSelectorValue(3, 0, 2, "Two", 0);
    // Lets the unwanted push run its course before subscribing; one still queued could otherwise
    // go out after the subscription. If it had been sent, the next Receive would return it instead
    // of /chai/subscribed.
    CPNS::Testing::WaitIdle(2s);
    client.Send(Ints("/chai/subscribe", {8}), to);
    EXPECT_EQ(client.Receive().address, "/chai/subscribed");
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // Control 3, index 0, value 4, text "Four" and the final 1 reappear in that order after the
    // device, the input and the kind 32.
    tree.root.input->RefreshSelectorValue(3, 0, 4, "Four", 1);
    CSeen push = client.ReceiveAddress("/chai/refresh");
    EXPECT_EQ(push.args, (std::vector<std::string>{std::to_string(dev), std::to_string(in), "32", "3", "0",
                                                   "4", "s:Four", "1"}));
    // The first 2 is the number of devices, unchanged; the second was 1 in the first listing of a
    // fresh tree and goes up with the new declaration.
    tree.chai->RedeclareDevices();
    CSeen declared = client.ReceiveAddress("/chai/declared");
    EXPECT_EQ(declared.args, (std::vector<std::string>{"2", "2"}));
    tree.chai->DeleteLocalDevice(tree.child.device);
    CSeen deleted = client.ReceiveAddress("/chai/deleted");
    // The child's id is worked out from the root's, which relies on the child being numbered
    // directly after it.
    EXPECT_EQ(deleted.Arg(0), std::to_string(tree.Dev(tree.root) + 1));
}

// The endpoint as the library opens it: CHAI_OSC picks the address; calls nest; it closes on the last.
TEST(OscEndpointLifecycle, OpensFromTheEnvironmentAndClosesOnTheLastRelease) {
    CStartedTree tree;
    ::setenv("CHAI_OSC", "127.0.0.1:0", 1);
    ASSERT_TRUE(CPNS::Osc::EndpointInstanceStarted());
    EXPECT_TRUE(CPNS::Osc::EndpointInstanceStarted());
    auto address = CPNS::Osc::EndpointAddress();
    ASSERT_TRUE(address);
    EXPECT_NE(address->port, 0);
    CClient client;
    client.Send(Ints("/chai/devices", {1}), *address);
    EXPECT_EQ(client.Receive().address, "/chai/device");
    CPNS::Osc::EndpointInstanceReleased();
    EXPECT_TRUE(CPNS::Osc::EndpointAddress());
    CPNS::Osc::EndpointInstanceReleased();
    EXPECT_FALSE(CPNS::Osc::EndpointAddress());

    ::setenv("CHAI_OSC", "0.0.0.0:0", 1);
    ::unsetenv("CHAI_OSC_TOKEN");
    EXPECT_FALSE(CPNS::Osc::EndpointInstanceStarted());  // refused beyond loopback without a token
    CPNS::Osc::EndpointInstanceReleased();
    ::setenv("CHAI_OSC", "none", 1);
    EXPECT_FALSE(CPNS::Osc::EndpointInstanceStarted());
    EXPECT_TRUE(CPNS::Osc::EndpointError().empty());
    CPNS::Osc::EndpointInstanceReleased();
}

// liblo's tools as the client. oscsend sends from a fresh port each time and exits, so a relay on loopback
// passes its requests on and sends the replies to oscdump's port: the bytes are liblo's both ways.
class CRelay {
  public:
    CRelay(const CNetAddress& endpoint, std::uint16_t dumpPort)
        : m_endpoint(endpoint), m_dump(Loopback(dumpPort)) {
        // Receiving gives up after 100 ms so that Run gets to look at m_stop. Without this the
        // join in the destructor could wait forever on a quiet socket.
        timeval tv{0, 100000};
        ::setsockopt(m_socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_thread = std::thread([this] { Run(); });
    }
    // The thread uses the socket and the addresses, so it has to be joined before the members are
    // destroyed.
    ~CRelay() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t Port() const { return m_socket.Port(); }

  private:
    void Run() {
        std::uint8_t buffer[65536];
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(m_socket.Fd(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                continue;
            }
            bool fromEndpoint = ntohs(from.sin_port) == m_endpoint.port;
            if (fromEndpoint) {
                std::lock_guard lock(m_mutex);
                m_answers.push_back(n > 0 && buffer[0] == '#');
            }
            m_socket.Send(Datagram(buffer, buffer + n), fromEndpoint ? m_dump : m_endpoint);
        }
    }

  public:
    // Whether each datagram from the endpoint so far was a bundle.
    std::vector<bool> Answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

  private:
    std::mutex m_mutex;
    std::vector<bool> m_answers;
    CNetAddress m_endpoint, m_dump;
    CClient m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A file that does not exist yet reads as empty, so callers can poll before the program has
// created it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts a program with its output (both streams) in a file or nowhere. It dies with the test, so that it
// never outlives a failed run holding the test's streams.
int Spawn(std::vector<std::string> args, const char* output = nullptr) {
    // Built before the fork: the test process has other threads, and a child that allocated memory
    // could hang on a lock one of them held. args is taken by value so that these pointers are
    // writable and stay valid.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = ::open(output != nullptr ? output : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Only the parent gets here, without waiting for the program. A negative result means the fork
    // failed; a program that could not be started shows up later as exit code 127.
    return pid;
}

// Blocks until the process ends and reaps it. Gives its exit code, or -1 when a signal ended it.
int WaitExit(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OscOverUdp, DrivenByOscsendAndOscdump) {
    tree.chai->Lock();
    tree.root.onRequest = [&](const char*, unsigned short request) {
        return tree.root.device->AnswerModifierValue(request, CPNS::Value(40000, 0), "61 %", "Cutoff");
    };
    tree.chai->Unlock();
    std::uint16_t dumpPort = CClient().Port();  // a free port, closed again for oscdump to take
    std::string dumpFile = ::testing::TempDir() + "osc_e2e_dump_" + std::to_string(::getpid()) + ".txt";
    int dump = Spawn({QV_OSCDUMP, "-L", std::to_string(dumpPort)}, dumpFile.c_str());
    ASSERT_GT(dump, 0);
    CClient probe;
    bool listening = WaitUntil([&] {
        probe.Send(Ints("/probe", {1}), Loopback(dumpPort));
        std::this_thread::sleep_for(20ms);
        return ReadFile(dumpFile).find("/probe") != std::string::npos;
    });
    ASSERT_TRUE(listening) << "oscdump did not start";

    CRelay relay(to, dumpPort);
    std::string port = std::to_string(relay.Port());
    auto send = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {QV_OSCSEND, "127.0.0.1", port});
        return WaitExit(Spawn(args));
    };
    EXPECT_EQ(send({"/chai/devices", "i", "41"}), 0);
    EXPECT_EQ(send({"/chai/value", "iiiiii", "42", std::to_string(dev), std::to_string(in), "16", "7", "0"}),
              0);
    EXPECT_EQ(
        send({"/chai/modifier", "iiiiii", std::to_string(dev), std::to_string(in), "7", "0", "555", "0"}), 0);
    EXPECT_EQ(send({"/chai/value", "iiiiis", "43", "1", "1", "16", "7", "oops"}), 0);
    EXPECT_EQ(send({"/chai/nowhere", "N"}), 0);

    const std::string expected[] = {
        "/chai/devices/end iii 41 2 1",
        "/chai/value/reply iiiiiiiss 42 " + std::to_string(dev) + " " + std::to_string(in) +
            " 16 7 0 40000 \"61 %\" \"Cutoff\"",
        "/chai/error iis 43 2 \"/chai/value takes t dev in kind control index\"",
        "/chai/error iis 0 1 \"unknown address /chai/nowhere\"",
    };
    bool all = WaitUntil([&] {
        std::string text = ReadFile(dumpFile);
        for (const auto& line : expected) {
            if (text.find(line) == std::string::npos) {
                return false;
            }
        }
        return true;
    });
    std::string text = ReadFile(dumpFile);
    EXPECT_TRUE(all) << text;
    EXPECT_TRUE(WaitUntil([&] { return tree.root.log.Count("modifier") == 1; }));
    // Messages alone were answered by messages alone.
    const std::vector<bool> alone = relay.Answers();
    EXPECT_EQ(std::count(alone.begin(), alone.end(), true), 0);

    // A bundle (oscsendfile sends the lines of one time tag as one) is answered in a bundle, which oscdump
    // takes apart: the query's refreshes and its end, then the value's reply. An answer the library makes
    // on its network thread after the bundle was handled (the host held its lock) goes alone, so the bundle
    // is sent again, with new tags, until one came back whole in one datagram.
    std::string bundleFile = ::testing::TempDir() + "osc_e2e_bundle_" + std::to_string(::getpid()) + ".txt";
    const std::string d = std::to_string(dev), i = std::to_string(in);
    bool whole = false;
    for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
        const std::string query = std::to_string(44 + 2 * attempt), value = std::to_string(45 + 2 * attempt);
        std::ofstream(bundleFile) << "00000000.00000001 /chai/query iii " << query << " " << d << " " << i
                                  << "\n"
                                  << "00000000.00000001 /chai/value iiiiii " << value << " " << d << " " << i
                                  << " 16 7 0\n";
        const std::size_t before = relay.Answers().size();
        EXPECT_EQ(WaitExit(Spawn({QV_OSCSENDFILE, "127.0.0.1", port, bundleFile})), 0);
        const std::string answers[] = {
            "/chai/refresh iiiiiissi " + d + " " + i + " 16 65533 0 27852 \"120.0\" \"\" 0",
            "/chai/query/end iiii " + query + " " + d + " " + i + " 2",
            "/chai/value/reply iiiiiiiss " + value + " " + d + " " + i + " 16 7 0 40000 \"61 %\" \"Cutoff\"",
        };
        all = WaitUntil([&] {
            std::string dumped = ReadFile(dumpFile);
            for (const auto& line : answers) {
                if (dumped.find(line) == std::string::npos) {
                    return false;
                }
            }
            return true;
        });
        ASSERT_TRUE(all) << ReadFile(dumpFile);
        std::vector<bool> bundled = relay.Answers();
        bundled.erase(bundled.begin(), bundled.begin() + static_cast<std::ptrdiff_t>(before));
        whole = bundled == std::vector<bool>{true};  // four answers, one datagram
    }
    EXPECT_TRUE(whole);
    std::remove(bundleFile.c_str());
    ::kill(dump, SIGTERM);
    WaitExit(dump);
    std::remove(dumpFile.c_str());
}

}  // namespace
