// The endpoint on real UDP over loopback, with a fake library behind it: binding, refusal beyond loopback
// without a token, replies to the request's source, errors for malformed datagrams, clean shutdown.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "osc/encoder.h"
#include "osc/server.h"
#include "osc_capture.h"
#include "osc_client.h"

namespace {

using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscConfig;
using CPNS::Osc::COscServer;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using CPNS::Osc::ParseEndpoint;

CNetAddress Endpoint(const char* text) {
    std::string error;
    auto a = ParseEndpoint(text, error);
    EXPECT_TRUE(a) << text << ": " << error;
    return a.value_or(CNetAddress{});
}

TEST(OscEndpoint, ParsesAddresses) {
    struct CCase {
        const char* text;
        bool ok;
        bool loopback;
        const char* shown;
    };
    const CCase cases[] = {
        {"127.0.0.1:9000", true, true, "127.0.0.1:9000"},
        {"localhost:0", true, true, "127.0.0.1:0"},
        {"127.8.9.10:65535", true, true, "127.8.9.10:65535"},
        {"0.0.0.0:9000", true, false, "0.0.0.0:9000"},
        {"192.168.1.2:9000", true, false, "192.168.1.2:9000"},
        {"[::1]:9000", true, true, "[0:0:0:0:0:0:0:1]:9000"},
        {"[::ffff:127.0.0.1]:1", false, false, ""},
        {"[fe80::1:2]:7", true, false, "[fe80:0:0:0:0:0:1:2]:7"},
        {"[1:2:3:4:5:6:7:8]:7", true, false, "[1:2:3:4:5:6:7:8]:7"},
        {"127.0.0.1", false, false, ""},
        {"127.0.0.1:65536", false, false, ""},
        {"127.0.0.1:-1", false, false, ""},
        {"127.0.0.1:90x", false, false, ""},
        {"256.0.0.1:9000", false, false, ""},
        {"127.0.0:9000", false, false, ""},
        {"example.org:9000", false, false, ""},
        {"[1:2:3:4:5:6:7:8:9]:7", false, false, ""},
        {"[1::2::3]:7", false, false, ""},
        {":9000", false, false, ""},
    };
    for (const CCase& c : cases) {
        std::string error;
        auto a = ParseEndpoint(c.text, error);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a && c.ok) {
            EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
            EXPECT_EQ(a->ToString(), c.shown);
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(OscEndpoint, RefusesBeyondLoopbackWithoutAToken) {
    osc_test::CFakeBackend backend;
    std::string error;
    COscConfig config;
    config.bind = Endpoint("0.0.0.0:0");
    EXPECT_EQ(COscServer::Open(backend, config, error), nullptr);
    EXPECT_NE(error.find("CHAI_OSC_TOKEN"), std::string::npos) << error;

    config.token = "a long shared token";
    error.clear();
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_NE(server->Address().port, 0);

    // With the token, requests need hello first, even over loopback.
    osc_test::CClient client;
    CNetAddress to = Endpoint("127.0.0.1:0");
    to.port = server->Address().port;
    client.Send(COscWriter("/chai/devices").Int(1).Finish(), to);
    auto seen = client.Receive();
    EXPECT_EQ(seen.address, "/chai/error");
    EXPECT_EQ(seen.Arg(1), "5");
    client.Send(COscWriter("/chai/hello").Int(2).String(config.token).Finish(), to);
    EXPECT_EQ(client.Receive().address, "/chai/hello/reply");
    client.Send(COscWriter("/chai/devices").Int(3).Finish(), to);
    EXPECT_EQ(client.Receive().address, "/chai/device");
    EXPECT_EQ(client.Receive().address, "/chai/devices/end");
}

TEST(OscEndpoint, ServesLoopbackOnAPickedPort) {
    osc_test::CFakeBackend backend;
    std::string error;
    COscConfig config;
    config.bind = Endpoint("127.0.0.1:0");
    auto server = COscServer::Open(backend, config, error);
    ASSERT_NE(server, nullptr) << error;
    CNetAddress bound = server->Address();
    EXPECT_NE(bound.port, 0);
    EXPECT_TRUE(bound.IsLoopback());

    // A second endpoint on the same port cannot bind, and says so.
    COscConfig same;
    same.bind = bound;
    EXPECT_EQ(COscServer::Open(backend, same, error), nullptr);
    EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;

    osc_test::CClient one, two;
    one.Send(COscWriter("/chai/value").Int(8).Int(1).Int(1).Int(16).Int(2).Int(0).Finish(), bound);
    two.Send({'#', 'b', 'u', 'n'}, bound);
    auto reply = one.Receive();
    EXPECT_EQ(reply.address, "/chai/value/reply");
    EXPECT_EQ(reply.Arg(0), "8");
    auto error2 = two.Receive();
    EXPECT_EQ(error2.address, "/chai/error");
    EXPECT_EQ(error2.Arg(1), "2");

    // Many requests in a burst: each is answered, nothing is lost on the way.
    for (int tag = 100; tag < 150; ++tag) {
        one.Send(COscWriter("/chai/subscribe").Int(tag).Finish(), bound);
    }
    for (int tag = 100; tag < 150; ++tag) {
        auto seen = one.Receive();
        ASSERT_EQ(seen.address, "/chai/subscribed");
        EXPECT_EQ(seen.Arg(0), std::to_string(tag));
    }
    server.reset();  // stops with its threads joined and links released
    EXPECT_EQ(backend.Links(), 0);
}

}  // namespace
