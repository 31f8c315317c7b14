// The network library opens its OSC endpoint when an instance is started and tells a host program where it
// listens, or why it could not open; it closes with the last release.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chai/endpoint.h"
#include "chai/factory.h"

namespace {

using CPNS::OscEndpoint;

// Null unsets.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

struct CQuery {
    OscEndpoint::State state;
    std::string address;
    std::string reason;
};

CQuery Query() {
    CPT::UTF8String address, reason;
    OscEndpoint::State state = OscEndpoint::Query(address, reason);
    return {state, address.c_str(), reason.c_str()};
}

TEST(OscEndpointStatus, OpenWhileAnInstanceIsStartedRefusedBeyondLoopbackWithoutAToken) {
    SetEnvironment("CHAI_OSC_TOKEN", nullptr);
    SetEnvironment("CHAI_OSC", "127.0.0.1:0");
    CPNS::ICHAI* chai = CPNS::Factory::CreateCHAI("status");
    ASSERT_NE(chai, nullptr);
    EXPECT_EQ(Query().state, OscEndpoint::State::None);  // created, not yet started
    ASSERT_TRUE(chai->Start());
    CQuery open = Query();
    EXPECT_EQ(open.state, OscEndpoint::State::Open);
    EXPECT_EQ(open.address.rfind("127.0.0.1:", 0), 0u) << open.address;
    EXPECT_NE(open.address, "127.0.0.1:0");  // the port picked
    chai->Release();
    EXPECT_EQ(Query().state, OscEndpoint::State::None);

    SetEnvironment("CHAI_OSC", "0.0.0.0:0");
    chai = CPNS::Factory::CreateCHAI("status");
    ASSERT_TRUE(chai->Start());  // the in-process network works without the endpoint
    CQuery refused = Query();
    EXPECT_EQ(refused.state, OscEndpoint::State::Failed);
    EXPECT_NE(refused.reason.find("token"), std::string::npos) << refused.reason;
    chai->Release();
    EXPECT_EQ(Query().state, OscEndpoint::State::None);

    SetEnvironment("CHAI_OSC", "nowhere:1");
    chai = CPNS::Factory::CreateCHAI("status");
    ASSERT_TRUE(chai->Start());
    EXPECT_EQ(Query().state, OscEndpoint::State::Failed);
    chai->Release();
    SetEnvironment("CHAI_OSC", nullptr);
}

}  // namespace
