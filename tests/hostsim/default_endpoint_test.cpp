// The network library's endpoint when nothing sets CHAI_OSC, as in a real host: the built module and its
// network library loaded from their files by the simulator, the endpoint taken from a settings file in the
// user's folder (or, on Windows, beside the library), else the default on loopback. Whatever the file holds,
// the host runs on, and the module's trace says where the endpoint is or why there is none.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "demo_model.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"

namespace {

namespace fs = std::filesystem;

constexpr char kStrongToken[] = "9f2c4e7a1b8d3f60c5e2a9d47b1e8c3f";

void SetEnvironment(const char* name, const fs::path& value, bool set = true) {
#ifdef _WIN32
    // The C runtime's copy (getenv) and the system's, both from the wide text: the narrow forms would pass
    // through the ANSI code page.
    const std::wstring wide = fs::path(name).wstring();
    _wputenv_s(wide.c_str(), set ? value.wstring().c_str() : L"");
    SetEnvironmentVariableW(wide.c_str(), set ? value.wstring().c_str() : nullptr);
#else
    if (set) {
        ::setenv(name, value.c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// A UDP port on loopback held for the test's length: the endpoint's port taken by someone else.
class CHeldPort {
  public:
    CHeldPort() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
            m_port = ntohs(address.sin_port);
        }
    }
    ~CHeldPort() {
#ifdef _WIN32
        closesocket(m_socket);
        WSACleanup();
#else
        ::close(m_socket);
#endif
    }
    int Port() const {
        return m_port;
    }

  private:
#ifdef _WIN32
    SOCKET m_socket;
#else
    int m_socket;
#endif
    int m_port = 0;
};

class DefaultEndpoint : public testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        // A space and a character beyond ASCII, as in a user's own folder names.
        m_root = fs::temp_directory_path() /
                 ("qv endpoint " + std::to_string(Pid()) + "-" + std::to_string(serial++));
        m_config = m_root / fs::path(u8"J\u00fcrgen's settings");
        fs::create_directories(m_config);
        SetEnvironment("CHAI_OSC", {}, false);
        SetEnvironment("CHAI_OSC_TOKEN", {}, false);
#ifdef _WIN32
        SetEnvironment("APPDATA", m_config);
#else
        SetEnvironment("XDG_CONFIG_HOME", m_config);
#endif
    }
    void TearDown() override {
        SetEnvironment("CHAI_OSC", "none");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    static long Pid() {
#ifdef _WIN32
        return static_cast<long>(GetCurrentProcessId());
#else
        return static_cast<long>(::getpid());
#endif
    }

    fs::path UserFile() const {
#ifdef _WIN32
        return m_config / "Quorvantis" / "chai.ini";
#else
        return m_config / "quorvantis" / "chai.ini";
#endif
    }
    static void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        // A token is only taken from a file that is the owner's alone.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Starts the module from `modulePath` as a host does, and answers the lines about the endpoint its trace
    // carried; the host must still answer and unload it afterwards.
    std::vector<std::string> Run(const std::string& modulePath = QV_MODULE_PATH) {
        CModuleFile module(modulePath);
        EXPECT_TRUE(module.IsLoaded()) << module.Error();
        if (!module.IsLoaded()) {
            return {};
        }
        CSimModel model(DemoModel());
        CSimHost host(model, CReportMode::Posted);
        std::mutex mutex;
        std::vector<std::string> lines;
        host.SetTraceSink([&](const CTraceLine& line) {
            if (line.text.find("OSC endpoint") != std::string::npos) {
                std::lock_guard lock(mutex);
                lines.push_back(line.text);
            }
        });
        host.RunOnHostThread([&] {
            EXPECT_EQ(host.Start(module.Entry()), 1);
            host.Dispatch(OpInitUserExit);
        });
        EXPECT_TRUE(host.IsAttached());
        EXPECT_EQ(host.Act([&](CNoticeBatch& n) { return model.SetTempo(101.0, n); }), nullptr);
        EXPECT_EQ(host.Unload(), 1);
        std::lock_guard lock(mutex);
        return lines;
    }

    fs::path m_root;
    fs::path m_config;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += line;
    }
    return all;
}

TEST_F(DefaultEndpoint, TheSettingsFileSaysWhereAndTheHostRunsOnWhateverItHolds) {
    struct CCase {
        const char* text;
        const char* expected;  // in the one trace line about the endpoint; null: no line
    };
    const std::string strong = std::string("endpoint = 127.0.0.1:0\r\ntoken = ") + kStrongToken + "\r\n";
    const CCase cases[] = {
        {"# where controllers reach the host\nendpoint = 127.0.0.1:0\n", "UE: OSC endpoint on 127.0.0.1:"},
        {strong.c_str(), "UE: OSC endpoint on 127.0.0.1:"},
        {"\xEF\xBB\xBF; from Notepad\r\nendpoint=[::1]:0\r\n", "UE: OSC endpoint on [0:0:0:0:0:0:0:1]:"},
        {"endpoint = none\n", nullptr},
        {"endpoint 127.0.0.1:0\n", "chai.ini, line 1: expected key = value"},
        {"\nport = 9000\n", "chai.ini, line 2: unknown key"},
        {"endpoint = 127.0.0.1:0\nendpoint = 127.0.0.1:1\n", "line 2: the endpoint is set twice"},
        {"endpoint = nowhere:9000\n", "UE: no OSC endpoint: "},
        {"endpoint = 0.0.0.0:0\n", "beyond loopback a token is required"},
        {"endpoint = 127.0.0.1:0\ntoken = passwordpassword\n", "the token is too weak"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.text);
        Write(UserFile(), c.text);
        std::vector<std::string> lines = Run();
        if (c.expected == nullptr) {
            EXPECT_TRUE(lines.empty()) << Joined(lines);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << Joined(lines);
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(":0\n"), std::string::npos) << "a port was picked: " << lines[0];
        EXPECT_EQ(lines[0].find("password"), std::string::npos) << "the token is never shown";
    }
}

TEST_F(DefaultEndpoint, APortTakenIsSaidAndTheHostRunsOnWithoutAnEndpoint) {
    CHeldPort held;
    ASSERT_NE(held.Port(), 0);
    Write(UserFile(), "endpoint = 127.0.0.1:" + std::to_string(held.Port()) + "\n");
    std::vector<std::string> lines = Run();
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_EQ(lines[0].rfind("UE: no OSC endpoint: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(std::to_string(held.Port())), std::string::npos) << lines[0];
}

#ifndef _WIN32
// A token is a secret: a file that holds one and that others may read is refused.
TEST_F(DefaultEndpoint, ATokenInAFileOthersMayReadIsRefused) {
    Write(UserFile(), std::string("endpoint = 127.0.0.1:0\ntoken = ") + kStrongToken + "\n");
    fs::permissions(UserFile(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    std::vector<std::string> lines = Run();
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_NE(lines[0].find("others than its owner may read it"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(kStrongToken), std::string::npos);
}
#endif

// Without a file: 127.0.0.1:9000. Another program (or engineer) may hold that port; then it is said.
TEST_F(DefaultEndpoint, WithoutAFileTheDefaultIsLoopbackPort9000) {
    std::vector<std::string> lines = Run();
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    const bool open = lines[0] == "UE: OSC endpoint on 127.0.0.1:9000\n";
    const bool taken = lines[0].rfind("UE: no OSC endpoint: ", 0) == 0 &&
                       lines[0].find("127.0.0.1:9000") != std::string::npos;
    EXPECT_TRUE(open || taken) << lines[0];
}

#ifdef _WIN32
// Beside chai.dll in the user exit folder, wherever that is; the user's own file comes first.
TEST_F(DefaultEndpoint, TheFileBesideTheLibraryServesWhenTheUserHasNone) {
    const fs::path folder = m_root / "User Exits";
    fs::create_directories(folder);
    const fs::path built = fs::path(QV_MODULE_PATH).parent_path();
    for (const char* name : {"Quorvantis.dll", "chai.dll"}) {
        fs::copy_file(built / name, folder / name);
    }
    Write(folder / "chai.ini", "endpoint = 127.0.0.1:0\n");
    std::vector<std::string> lines = Run((folder / "Quorvantis.dll").string());
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_EQ(lines[0].rfind("UE: OSC endpoint on 127.0.0.1:", 0), 0u) << lines[0];

    Write(UserFile(), "endpoint = none\n");
    EXPECT_TRUE(Run((folder / "Quorvantis.dll").string()).empty());
}
#endif

}  // namespace
