// The transport's logic with a fake library and a fake clock: tags, errors, bounds and
// subscription leases.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "chai/wire/encoder.h"
#include "fake_backend.h"
#include "osc/server_core.h"
#include "osc_capture.h"
#include "osc_peer.h"

namespace {

using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscLimits;
using CPNS::Osc::COscServerCore;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using CPNS::Osc::EncodeBundle;
using CPNS::Osc::RequestKind;
using CPNS::Remote::CMessage;
using osc_test::CFakeBackend;
using osc_test::CSeen;
using namespace std::chrono_literals;
using osc_test::Ints;
using osc_test::Peer;

class OscServerCore : public ::testing::Test {
  protected:
    void Make(COscLimits limits = {}) {
        m_core = std::make_unique<COscServerCore>(
            m_backend,
            [this](const CNetAddress& to, std::span<const std::uint8_t> d) {
                std::lock_guard lock(m_mutex);
                std::vector<CSeen> each = osc_test::DescribeEach(d, to);
                m_datagrams.push_back({d.size(), d[0] == '#', each.size()});
                m_seen.insert(m_seen.end(), each.begin(), each.end());
            },
            limits, [this] { return m_now; });
    }

    void Receive(const Datagram& d, const CNetAddress& from) { m_core->HandleDatagram(d, from); }
    // Returns what was sent since the last call and leaves the list empty. Tests also call it just
    // to drop replies they don't check.
    std::vector<CSeen> Take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_seen, {});
    }

    CFakeBackend m_backend;
    std::unique_ptr<COscServerCore> m_core;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
    std::mutex m_mutex;
    std::vector<CSeen> m_seen;  // each message sent, a bundle's in order
    struct CDatagram {
        std::size_t size;
        bool bundle;
        std::size_t messages;
    };
    std::vector<CDatagram> m_datagrams;
    const CNetAddress m_a = Peer(1, 5000);
    const CNetAddress m_b = Peer(1, 5001);
};

TEST_F(OscServerCore, RepliesToTheSourceWithTheClientsTag) {
    Make();
    // Both clients use tag 77, so the tag alone cannot route the replies.
    Receive(Ints("/chai/value", {77, 1, 2, 16, 3, 0}), m_a);
    Receive(Ints("/chai/value", {77, 1, 2, 16, 4, 0}), m_b);
    auto sent = m_backend.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].link, sent[1].link);  // a link per peer
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "/chai/value/reply");
    // The tag and the five request numbers come back first, then the result. The final "N" is how
    // Describe shows an argument that is neither int nor string: by its type letter.
    EXPECT_EQ(seen[0].args,
              (std::vector<std::string>{"77", "1", "2", "16", "3", "0", "1234", "s:12.3 dB", "N"}));
    EXPECT_EQ(seen[0].to, m_a);
    EXPECT_EQ(seen[1].Arg(4), "4");
    EXPECT_EQ(seen[1].to, m_b);

    // A tag is an arbitrary int32 to the core, so a negative one must come back unchanged.
    Receive(Ints("/chai/devices", {-3}), m_a);
    seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "/chai/device");
    EXPECT_EQ(seen[0].Arg(0), "-3");
    EXPECT_EQ(seen[1].address, "/chai/devices/end");
    EXPECT_EQ(seen[1].args, (std::vector<std::string>{"-3", "1", "1"}));
}

TEST_F(OscServerCore, MalformedDatagramsAreAnsweredAndReachNothing) {
    Make();
    // The first element is a valid signal, the second announces an int but carries no bytes for
    // it. The signal must not reach the backend either, so the whole bundle has to be validated
    // before its first element is handled.
    Datagram goodThenBad = EncodeBundle(
        std::vector<Datagram>{Ints("/chai/signal", {1, 1}), Datagram{'/', 'x', 0, 0, ',', 'i', 0, 0}});
    const Datagram garbage[] = {
        {},
        {'#', 'b', 'u', 'n'},
        {'/', 'c', 'h', 'a', 'i', 0, 0, 0, ',', 'b', 0, 0},
        {0xff, 0xff, 0xff, 0xff},
        goodThenBad,
    };
    for (const Datagram& d : garbage) {
        Receive(d, m_a);
    }
    EXPECT_TRUE(m_backend.Sent().empty());
    auto seen = Take();
    // One error per datagram, including the empty one and the bundle of two elements.
    ASSERT_EQ(seen.size(), std::size(garbage));
    for (const CSeen& s : seen) {
        EXPECT_EQ(s.address, "/chai/error");
        EXPECT_EQ(s.Arg(0), "0");
        EXPECT_EQ(s.Arg(1), "2");
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        EXPECT_EQ(s.Arg(2).rfind("s:malformed datagram", 0), 0u) << s.Arg(2);
        EXPECT_EQ(s.to, m_a);
    }

    // Well-formed OSC, malformed requests: the code says why, the tag is repeated where there is one.
    Receive(Ints("/chai/volume", {5}), m_a);
    Receive(Ints("/chai/info", {6, 1, 1, 99, 1, 0}), m_a);
    Receive(Ints("/chai/modifier", {1, 1, 0, 0, 70000, 0}), m_a);
    EXPECT_TRUE(m_backend.Sent().empty());
    seen = Take();
    ASSERT_EQ(seen.size(), 3u);
    // Tag and code are joined to compare both at once. The unknown address gives tag 0 although 5
    // was sent, kind 99 repeats tag 6, and the untagged modifier with 70000, above 65535, gives 0.
    EXPECT_EQ(seen[0].args[0] + " " + seen[0].args[1], "0 1");
    EXPECT_EQ(seen[1].args[0] + " " + seen[1].args[1], "6 2");
    EXPECT_EQ(seen[2].args[0] + " " + seen[2].args[1], "0 2");

    // An error repeats a short prefix of what it got, never a whole address.
    const std::string longAddress = "/chai/" + std::string(500, 'x');
    Receive(COscWriter(longAddress).Finish(), m_a);
    seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    // The echo keeps 32 bytes of the address: 6 for "/chai/" and 26 of the 500 x's.
    EXPECT_EQ(seen[0].Arg(2), "s:unknown address /chai/" + std::string(26, 'x') + "...");
}

TEST_F(OscServerCore, BundlesAreHandledInOrderAndRefusedChangesSayWhy) {
    Make();
    Receive(EncodeBundle(std::vector<Datagram>{Ints("/chai/modifier", {1, 1, 0, 0, 5, 0}),
                                               Ints("/chai/modifier", {9, 1, 0, 0, 6, 0}),
                                               Ints("/chai/signal", {12336, 1})}),
            m_a);
    auto sent = m_backend.Sent();
    // Device 9 passes the parser and is refused further on, so its request is recorded here as
    // well. The refusal does not stop the signal behind it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].request.n[4], 5);
    EXPECT_EQ(sent[1].request.n[0], 9);
    EXPECT_EQ(sent[2].request.kind, RequestKind::Signal);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);  // the unknown device of the second change
    EXPECT_EQ(seen[0].address, "/chai/error");
    EXPECT_EQ(seen[0].Arg(0) + " " + seen[0].Arg(1), "0 3");
}

// A bundle's answers share bundles, each within the bound, in the order they were made; a message alone is
// answered by messages alone, and so is a bundle whose answer is one message.
TEST_F(OscServerCore, ABundleIsAnsweredInBundlesWithinTheBound) {
    COscLimits limits;
    limits.replyBundle = 256;
    Make(limits);
    std::vector<Datagram> requests{Ints("/chai/devices", {1})};
    for (std::int32_t tag = 2; tag <= 7; ++tag) {
        requests.push_back(Ints("/chai/value", {tag, 1, 2, 16, tag, 0}));
    }
    requests.push_back(Ints("/chai/value", {8, 9, 2, 16, 3, 0}));  // an unknown device
    requests.push_back(Ints("/chai/volume", {9}));                 // an unknown address
    Receive(EncodeBundle(requests), m_a);
    auto seen = Take();
    std::vector<std::string> order;
    for (const CSeen& s : seen) {
        EXPECT_EQ(s.to, m_a);
        order.push_back(s.address + " " + s.Arg(0));
    }
    std::vector<std::string> expected{"/chai/device 1", "/chai/devices/end 1"};
    for (int tag = 2; tag <= 7; ++tag) {
        expected.push_back("/chai/value/reply " + std::to_string(tag));
    }
    expected.push_back("/chai/error 8");
    expected.push_back("/chai/error 0");  // an unknown address has no tag to repeat
    EXPECT_EQ(order, expected);
    ASSERT_GT(m_datagrams.size(), 1u);  // the bound split them
    ASSERT_LT(m_datagrams.size(), expected.size());
    for (const CDatagram& d : m_datagrams) {
        EXPECT_LE(d.size, limits.replyBundle);
        EXPECT_EQ(d.bundle, d.messages > 1);
    }

    m_datagrams.clear();
    Receive(Ints("/chai/devices", {10}), m_a);
    Receive(EncodeBundle(std::vector<Datagram>{Ints("/chai/value", {11, 1, 2, 16, 3, 0})}), m_a);
    EXPECT_EQ(Take().size(), 3u);
    ASSERT_EQ(m_datagrams.size(), 3u);
    for (const CDatagram& d : m_datagrams) {
        EXPECT_FALSE(d.bundle);
    }
}

// An answer made on another thread while the bundle is handled takes its place among the others.
TEST_F(OscServerCore, ABundlesAnswersFromOtherThreadsKeepTheRequestsOrder) {
    Make();
    m_backend.answerElsewhere = [](const CPNS::Osc::COscRequest& r) { return r.n[3] == 2; };
    std::vector<Datagram> requests;
    for (std::int32_t k = 1; k <= 3; ++k) {
        requests.push_back(Ints("/chai/value", {k, 1, 2, 16, k, 0}));
    }
    Receive(EncodeBundle(requests), m_a);
    std::vector<std::string> tags;
    for (const CSeen& s : Take()) {
        tags.push_back(s.Arg(0));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_EQ(m_datagrams.size(), 1u);
    EXPECT_TRUE(m_datagrams[0].bundle);
}

TEST_F(OscServerCore, AFullTableLetsTheIdlestUnsubscribedPeerGoAndOtherwiseSaysWhenToRetry) {
    COscLimits limits;
    limits.maxPeers = 3;
    Make(limits);
    const CNetAddress c = Peer(1, 5002), d = Peer(1, 5003);
    Receive(Ints("/chai/subscribe", {1}), m_a);
    m_now += 1s;
    Receive(Ints("/chai/devices", {2}), m_b);
    m_now += 1s;
    Receive(Ints("/chai/devices", {3}), c);
    m_now += 1s;
    Receive(Ints("/chai/devices", {4}), d);  // b goes: idle longest without a subscription
    m_now += 1s;
    Receive(Ints("/chai/devices", {5}), m_b);  // back in, c goes
    EXPECT_EQ(m_core->Peers(), 3u);
    for (const CSeen& s : Take()) {
        EXPECT_NE(s.address, "/chai/error") << s.Arg(2);
    }
    m_core->Housekeep();  // the links of those let go are released here, off the receiving thread
    EXPECT_EQ(m_backend.Links(), 3);
    EXPECT_EQ(m_backend.LinksMade(), 5);

    // With every slot subscribed and renewed, nobody is let go and the refusal says when a slot can free
    // itself: b and d, silent since they subscribed, count as gone 30 s after it.
    Receive(Ints("/chai/subscribe", {6}), m_b);
    Receive(Ints("/chai/subscribe", {7}), d);
    Take();
    m_now += 20s;
    Receive(Ints("/chai/subscribe", {8}), m_a);  // a renewal is served with the table full
    Receive(Ints("/chai/devices", {9}), c);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "/chai/subscribed");
    EXPECT_EQ(seen[1].args,
              (std::vector<std::string>{"9", "6", "s:busy: too many controllers, retry in 10 s"}));
}

TEST_F(OscServerCore, ByeLetsThePeerGoAtOnce) {
    Make();
    Receive(Ints("/chai/subscribe", {1}), m_a);
    Take();
    CMessage deleted;
    deleted.type = CMessage::Type::Deleted;
    deleted.dev = 4;
    m_backend.Push(deleted);
    EXPECT_EQ(Take().size(), 1u);

    Receive(COscWriter("/chai/bye").Finish(), m_a);
    EXPECT_EQ(m_core->Peers(), 0u);
    EXPECT_EQ(m_core->Subscribers(), 0u);
    m_backend.Push(deleted);
    EXPECT_TRUE(Take().empty());  // no reply to the bye, no push after it
    // The peer is gone but its link is still waiting to be released by Housekeep, so there is work
    // at once. The zero time-out keeps the test from blocking.
    EXPECT_TRUE(m_core->WaitForWork(0ms));
    m_core->Housekeep();
    EXPECT_EQ(m_backend.Links(), 0);

    Receive(COscWriter("/chai/bye").Finish(), m_b);  // from a stranger: nothing
    // By now a is a stranger too, but a bye with an argument fails as a request and is answered.
    Receive(COscWriter("/chai/bye").Int(3).Finish(), m_a);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"0", "2", "s:/chai/bye takes no arguments"}));
    Receive(Ints("/chai/devices", {2}), m_a);
    EXPECT_EQ(Take().size(), 2u);
    // One link for a before its bye and one now: neither bye from a stranger made a link.
    EXPECT_EQ(m_backend.LinksMade(), 2);
}

TEST_F(OscServerCore, PushesAreEncodedOnceForAllSubscribersAndCounted) {
    std::vector<std::pair<std::size_t, CSeen>> batches;
    // Built here instead of by Make in order to pass the last callback, which takes one datagram
    // for several receivers. Each batch is kept as its number of receivers and its decoded
    // message.
    m_core = std::make_unique<COscServerCore>(
        m_backend,
        [this](const CNetAddress& to, std::span<const std::uint8_t> d) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(osc_test::Describe(d, to));
        },
        COscLimits{}, [this] { return m_now; },
        [&](std::span<const CNetAddress> to, std::span<const std::uint8_t> d) {
            batches.emplace_back(to.size(), osc_test::Describe(d, to[0]));
        });
    const CNetAddress c = Peer(1, 5002);
    Receive(Ints("/chai/subscribe", {1}), m_a);
    Receive(Ints("/chai/subscribe", {2}), m_b);
    Receive(Ints("/chai/devices", {3}), c);  // no subscription
    Take();
    CMessage deleted;
    deleted.type = CMessage::Type::Deleted;
    for (int dev = 1; dev <= 3; ++dev) {
        deleted.dev = dev;
        m_backend.Push(deleted);
    }
    // Three pushes make three batches, not six sends. Each goes to a and b; c has a link but must
    // not be counted.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2].first, 2u);
    EXPECT_EQ(batches[2].second.address, "/chai/deleted");
    EXPECT_EQ(batches[2].second.args, (std::vector<std::string>{"3"}));
    // Pushes that went out through the batch callback must not also go through the single one.
    EXPECT_TRUE(Take().empty());

    // Each subscriber hears how many pushes it was sent; a renewal keeps counting, a new subscription starts
    // again.
    Receive(Ints("/chai/subscribe", {4}), m_a);
    Receive(Ints("/chai/unsubscribe", {5}), m_b);
    Receive(Ints("/chai/subscribe", {6}), m_b);
    Take();
    // The counts differ between subscribers, so they arrive through the single-receiver callback.
    m_core->SendPushCounts();
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    // The order in which subscribers are told is not part of the test, so sort by port to put a
    // (5000) before b (5001).
    std::sort(seen.begin(), seen.end(), [](const CSeen& x, const CSeen& y) { return x.to.port < y.to.port; });
    EXPECT_EQ(seen[0].address, "/chai/pushes");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"3"}));
    EXPECT_EQ(seen[0].to, m_a);
    EXPECT_EQ(seen[1].args, (std::vector<std::string>{"0"}));
    EXPECT_EQ(seen[1].to, m_b);
}

TEST_F(OscServerCore, AnAnswerTooLargeForADatagramBecomesAnError) {
    Make();
    Receive(Ints("/chai/subscribe", {1}), m_a);
    Take();
    CMessage refresh;
    refresh.type = CMessage::Type::Refresh;
    refresh.kind = 48;
    // A UDP datagram over IPv4 carries at most 65507 bytes, so this text cannot fit. The
    // subscriber gets an error in place of the push.
    refresh.text = std::string(70000, 'x');
    m_backend.Push(refresh);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/chai/error");
    EXPECT_EQ(seen[0].Arg(1), "2");
    EXPECT_NE(seen[0].Arg(2).find("too large for a datagram"), std::string::npos) << seen[0].Arg(2);
}

TEST_F(OscServerCore, RequestsInFlightAreCappedAndForgottenAfterTheirTimeout) {
    COscLimits limits;
    limits.maxInFlight = 2;
    Make(limits);
    // Without automatic replies the requests stay in flight and fill the two slots.
    m_backend.autoReply = false;
    for (int tag = 1; tag <= 3; ++tag) {
        Receive(Ints("/chai/value", {tag, 1, 1, 16, 0, 0}), m_a);
    }
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args,
              (std::vector<std::string>{"3", "6", "s:busy: too many requests in flight, retry in 1 s"}));
    auto sent = m_backend.Sent();
    // The third request was refused by the core and did not reach the backend.
    ASSERT_EQ(sent.size(), 2u);

    // The answer to the first frees its slot; a reply whose request is not in flight goes nowhere.
    CMessage reply;
    reply.type = CMessage::Type::Unanswered;
    // The tag is the one the backend was given; the core must turn it back into the client's own,
    // which is 1 for this request.
    reply.tag = sent[0].request.tag;
    m_backend.Push(reply);
    // The same answer again: its request is no longer in flight, so just one message may come out.
    m_backend.Push(reply);
    seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/chai/unanswered");
    EXPECT_EQ(seen[0].Arg(0), "1");
    // Request 2 still holds a slot and 4 takes the freed one, which leaves none for 5.
    Receive(Ints("/chai/value", {4, 1, 1, 16, 0, 0}), m_a);
    Receive(Ints("/chai/value", {5, 1, 1, 16, 0, 0}), m_a);
    EXPECT_EQ(Take().size(), 1u);  // 5 is busy
    EXPECT_EQ(m_backend.Sent().size(), 3u);

    m_now += 10s;
    m_core->Housekeep();
    Receive(Ints("/chai/value", {6, 1, 1, 16, 0, 0}), m_a);
    // A busy error would show up here, so silence means 2 and 4 no longer count. It also shows
    // that the client is not told about forgotten requests.
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(m_backend.Sent().size(), 4u);
    reply.tag = m_backend.Sent()[1].request.tag;  // answered too late
    m_backend.Push(reply);
    EXPECT_TRUE(Take().empty());
}

TEST_F(OscServerCore, PushesGoToSubscribersUntilTheLeaseLapses) {
    Make();
    Receive(Ints("/chai/subscribe", {11}), m_a);
    Receive(Ints("/chai/devices", {12}), m_b);  // b has a link but no subscription
    auto seen = Take();
    // One reply to the subscription and two to the device listing.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].address, "/chai/subscribed");
    EXPECT_EQ(seen[0].Arg(0), "11");

    CMessage refresh;
    refresh.type = CMessage::Type::Refresh;
    refresh.dev = 1;
    refresh.input = 2;
    refresh.kind = 32;
    refresh.control = 3;
    refresh.value = 4;
    refresh.text = "Bank B";
    refresh.attr = 1;
    // Pushes the refresh once and returns what was sent for it, so an empty result means nobody is
    // subscribed.
    auto pushed = [&] {
        m_backend.Push(refresh);
        return Take();
    };
    seen = pushed();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/chai/refresh");
    // The "0" before the value is a field this test does not set.
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"1", "2", "32", "3", "0", "4", "s:Bank B", "1"}));
    EXPECT_EQ(seen[0].to, m_a);

    m_now += 59s;
    EXPECT_EQ(pushed().size(), 1u);
    Receive(Ints("/chai/subscribe", {13}), m_a);  // renewed until 119 s
    EXPECT_EQ(Take().size(), 1u);
    m_now += 59s;
    EXPECT_EQ(pushed().size(), 1u);
    // This is 119 s after the first subscription. The renewal at 59 s lasts 60 s, and the push at
    // 118 s still went out, so a lease is over at the very moment it ends.
    m_now += 1s;
    EXPECT_TRUE(pushed().empty());
    // Housekeep has not run yet: an expired lease stops pushes and drops out of the count by the
    // clock alone.
    EXPECT_EQ(m_core->Subscribers(), 0u);

    // Housekeeping tells the library, so that it stops producing pushes for the peer.
    m_core->Housekeep();
    auto sent = m_backend.Sent();
    ASSERT_FALSE(sent.empty());
    // No client sent this request; the core made it for the expired lease.
    EXPECT_EQ(sent.back().request.kind, RequestKind::Unsubscribe);

    // The lease is fresh, so it is the unsubscribe that ends the pushes here, not the clock.
    Receive(Ints("/chai/subscribe", {14}), m_a);
    Receive(Ints("/chai/unsubscribe", {15}), m_a);
    Take();
    EXPECT_TRUE(pushed().empty());
}

TEST_F(OscServerCore, SubscribersAreCappedAndIdlePeersLetGo) {
    COscLimits limits;
    limits.maxSubscribers = 1;
    Make(limits);
    Receive(Ints("/chai/subscribe", {1}), m_a);
    Receive(Ints("/chai/subscribe", {2}), m_b);
    Receive(Ints("/chai/subscribe", {3}), m_a);  // a renewal is no new subscriber
    auto seen = Take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].address, "/chai/subscribed");
    EXPECT_EQ(seen[1].args,
              (std::vector<std::string>{"2", "6", "s:busy: too many subscribers, retry in 30 s"}));
    EXPECT_EQ(seen[2].address, "/chai/subscribed");
    EXPECT_EQ(m_backend.Links(), 2);

    // b idles out after 5 s of silence; a keeps its link while subscribed, then idles out after its lease.
    m_now += 4s;
    m_core->Housekeep();
    EXPECT_EQ(m_backend.Links(), 2);
    m_now += 1s;
    m_core->Housekeep();
    EXPECT_EQ(m_backend.Links(), 1);
    EXPECT_EQ(m_core->Peers(), 1u);
    m_now += 55s;
    m_core->Housekeep();
    EXPECT_EQ(m_backend.Links(), 0);

    m_backend.refuseLinks = true;
    Receive(Ints("/chai/devices", {7}), m_a);
    seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args,
              (std::vector<std::string>{"7", "6", "s:busy: no link to the library, retry in 1 s"}));
}

TEST_F(OscServerCore, ANewSubscriberTakesTheSlotOfOneThatIsGoneAndLeasesLapse) {
    COscLimits limits;
    limits.maxSubscribers = 2;
    Make(limits);
    const CNetAddress c = Peer(1, 5002);
    Receive(Ints("/chai/subscribe", {1}), m_a);  // a's controller dies after this
    Receive(Ints("/chai/subscribe", {2}), m_b);  // b's renews every 20 s
    Take();
    const int linkOfA = m_backend.Sent().front().link;
    m_now += 20s;
    Receive(Ints("/chai/subscribe", {3}), m_b);
    m_now += 9s;
    Receive(Ints("/chai/subscribe", {4}), c);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].args,
              (std::vector<std::string>{"4", "6", "s:busy: too many subscribers, retry in 1 s"}));
    // 30 s of silence: a counts as gone, long before its lease would end.
    m_now += 1s;
    Receive(Ints("/chai/subscribe", {5}), c);
    seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/chai/subscribed");
    EXPECT_EQ(m_core->Subscribers(), 2u);
    const auto sent = m_backend.Sent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const CFakeBackend::CSent& s) {
        return s.link == linkOfA && s.request.kind == RequestKind::Unsubscribe;
    }));
    CMessage deleted;
    deleted.type = CMessage::Type::Deleted;
    deleted.dev = 4;
    m_backend.Push(deleted);
    seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    for (const CSeen& s : seen) {
        EXPECT_NE(s.to, m_a);
    }
    // Without renewals both lapse when their leases end (b's at 80 s, c's at 90 s), asked for or not.
    m_now += 50s;
    m_core->Housekeep();
    EXPECT_EQ(m_core->Subscribers(), 1u);
    m_now += 10s;
    m_core->Housekeep();
    EXPECT_EQ(m_core->Subscribers(), 0u);
    m_backend.Push(deleted);
    EXPECT_TRUE(Take().empty());
}

}  // namespace
