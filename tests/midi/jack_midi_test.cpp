// The class library over JACK: the peer's ports are the installed drivers, a device opened by a port's name
// receives and sends through a port of its own connected to it, and a port that goes and comes back is
// connected again.
#include <gtest/gtest.h>

#include <thread>

#include "jack_peer.h"
#include "jack_server.h"
#include "midi/midi_device_lists.h"
#include "midi/midi_out_device.h"
#include "midi_fixture.h"
#include "platform/midi_backend.h"

namespace {

// Gives each test a server and a peer of its own. The order matters: the server must answer before
// the back-end and the peer connect to it, and both leave it before it is stopped.
class JackMidiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (qvjack::FindJackd().empty())
            GTEST_SKIP() << "jackd is not installed (tools/bootstrap.sh installs jackd2)";
        ASSERT_TRUE(m_server.Start(error)) << error;
        ASSERT_TRUE(qvjack::UseJackDrivers(error)) << error;
        ASSERT_TRUE(m_peer.Open("peer", error)) << error;
    }
    // GoogleTest calls this after a skipped or failed SetUp as well; Stop then copes with a server
    // that never started.
    void TearDown() override {
        m_peer.Close();
        std::string error;
        // The switch is refused while a port is open, so a test has to close its devices by the
        // end of its body, by hand or through their destructors.
        EXPECT_TRUE(platform::UseMidiBackend(platform::MidiBackend::Virtual, &error)) << error;
        m_server.Stop();
    }

    qvjack::JackServer m_server;
    qvjack::JackPeer m_peer;
};

// A connection JACK reports may carry nothing until the server's next cycles: active sensing goes until some
// arrives, and is left out of what the tests compare.
bool Live(qvjack::JackPeer& peer, RecordingIn& in) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // A probe sent before the connection carries may be lost, so one goes out in every round.
        // Several can be under way when the first arrives, and the rest may turn up after this
        // returns.
        peer.Send({0xFE});
        for (const std::string& m : in.Messages())
            if (m == "ActiveSensing")
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> Played(RecordingIn& in) {
    std::vector<std::string> played;
    for (const std::string& m : in.Messages())
        if (m != "ActiveSensing")
            played.push_back(m);
    return played;
}

// RecordingIn::WaitFor would count the active sensing probes too and could return before the real
// messages are in; this counts only what Played keeps.
bool PlayedAtLeast(RecordingIn& in, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Played(in).size() < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Serves the input and the output list alike, which share Load, GetCount and m_names.
template <class List>
bool Lists(List& list, const std::string& name) {
    list.Load();
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.m_names[static_cast<size_t>(i)] == name)
            return true;
    return false;
}

TEST_F(JackMidiTest, PeerPortsAreTheDriversAndMessagesPassBothWays) {
    CMidiInDeviceList inputs;
    CMidiOutDeviceList outputs;
    // Directions cross over: what the peer puts out is an input for the class library, and the
    // other way round.
    EXPECT_TRUE(Lists(inputs, m_peer.OutName()));
    EXPECT_TRUE(Lists(outputs, m_peer.InName()));
    EXPECT_FALSE(Lists(inputs, m_peer.InName())) << "an input port is not a source";

    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    EXPECT_EQ(in.GetName(), m_peer.OutName());
    ASSERT_TRUE(m_peer.WaitConnected());
    ASSERT_TRUE(Live(m_peer, in));
    m_peer.Send({0xB0, 74, 100});
    m_peer.Send({0x91, 60, 0});  // Note On velocity 0 arrives as Note Off, as from any driver
    m_peer.Send({0xF0, 0x7D, 0x01, 0xF7});
    ASSERT_TRUE(PlayedAtLeast(in, 3));
    // Handlers get channels from zero, so status 0x91 shows as channel 1. The note sent with
    // velocity 0 is expected with release velocity 64, not 0.
    EXPECT_EQ(Played(in),
              (std::vector<std::string>{"ControlChange 0 74 100", "NoteOff 1 60 64", "SysEx F0 7D 01 F7"}));

    CMidiOutDevice out;
    ASSERT_TRUE(out.Open(m_peer.InName().c_str()));
    ASSERT_TRUE(m_peer.WaitInConnected());
    // At most 500 rounds of 20 ms, ten seconds in all. The probes stay in the peer's list, since
    // Received does not empty it, and are filtered out below.
    for (int k = 0; k < 500 && m_peer.Received().empty(); ++k) {  // until the connection carries
        out.SendActiveSensing();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(m_peer.Received().empty());
    // 0x3FFF splits into two seven-bit halves of 0x7F: the high one goes to controller 7, the low
    // one to 7 + 32 = 39, both with status 0xB0 | 2 = 0xB2. The bend 0x2000 goes out low half
    // first, as 0x00 and then 0x40.
    EXPECT_TRUE(out.SendControlChange14(2, 7, 0x3FFF));
    EXPECT_TRUE(out.SendPitchBend(0, 0x2000));
    auto sent = [&] {
        std::vector<qvjack::Bytes> messages;
        for (const qvjack::Bytes& m : m_peer.Received())
            if (m != qvjack::Bytes{0xFE})  // the probes
                messages.push_back(m);
        return messages;
    };
    for (int k = 0; k < 500 && sent().size() < 3; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent(), (std::vector<qvjack::Bytes>{{0xB2, 7, 0x7F}, {0xB2, 39, 0x7F}, {0xE0, 0x00, 0x40}}));
    EXPECT_TRUE(out.Close());
    EXPECT_TRUE(in.Close());
}

TEST_F(JackMidiTest, APortThatComesBackIsConnectedAgain) {
    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    // The first connection must stand before the port is dropped; otherwise the second wait could
    // be met by a late first connection.
    ASSERT_TRUE(m_peer.WaitConnected());
    m_peer.DropOut();
    ASSERT_TRUE(m_peer.RestoreOut());
    // The device is not opened again here, so a new connection can only come from the back-end
    // noticing the port's return.
    ASSERT_TRUE(m_peer.WaitConnected()) << "the back-end did not connect the port again";
    ASSERT_TRUE(Live(m_peer, in));
    m_peer.Send({0xB0, 1, 2});
    ASSERT_TRUE(PlayedAtLeast(in, 1));
    EXPECT_EQ(Played(in), (std::vector<std::string>{"ControlChange 0 1 2"}));
}

TEST_F(JackMidiTest, StreamsAndAbsentPortsAreRefused) {
    CMidiOutDevice out;
    // A name that matches no port makes Open fail rather than leave a device waiting for the port
    // to appear.
    EXPECT_FALSE(out.Open("nobody:nothing"));
    std::string error;
    RecordingIn in;
    ASSERT_TRUE(in.Open(m_peer.OutName().c_str()));
    // An open device pins the back-end: the switch must fail with a reason in error. Closing it
    // afterwards lets TearDown make the same switch.
    EXPECT_FALSE(platform::UseMidiBackend(platform::MidiBackend::Virtual, &error)) << "a port is open";
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(in.Close());
}

}  // namespace
