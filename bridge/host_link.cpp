#include "host_link.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_set>

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::udp;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;
constexpr std::size_t kTag = CPNS::Osc::kTagField;

// The addresses the protocol's table names as pushes: they carry no tag and answer no request.
bool IsPush(const std::string& address) {
    static const std::unordered_set<std::string_view> pushes = [] {
        std::unordered_set<std::string_view> out;
        for (const CPNS::Osc::CProtocolEntry& e : CPNS::Osc::Protocol()) {
            if (e.direction == CPNS::Osc::Direction::Push) {
                out.insert(e.address);
            }
        }
        return out;
    }();
    return pushes.contains(address);
}

udp::endpoint CHostLink::Local() const {
    boost::system::error_code ec;
    udp::endpoint local = m_socket.local_endpoint(ec);
    return ec ? udp::endpoint{} : local;
}

// The address bytes are in network order on both sides and are copied as they are. A family other
// than 6 is taken as IPv4, using the first 4 of the address bytes.
udp::endpoint ToEndpoint(const CPNS::Osc::CNetAddress& address) {
    if (address.family == 6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address.ip.data(), 16);
        return {asio::ip::address_v6(bytes), address.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.ip.data(), 4);
    return {asio::ip::address_v4(bytes), address.port};
}

CPNS::Osc::CNetAddress FromEndpoint(const udp::endpoint& endpoint) {
    CPNS::Osc::CNetAddress a;
    a.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        a.family = 6;
        auto bytes = endpoint.address().to_v6().to_bytes();
        std::memcpy(a.ip.data(), bytes.data(), 16);
    } else {
        a.family = 4;
        auto bytes = endpoint.address().to_v4().to_bytes();
        std::memcpy(a.ip.data(), bytes.data(), 4);
    }
    return a;
}

// The buffer of 65536 bytes holds the largest possible UDP datagram, so none is cut short. The
// mask and the added 1 put the first tag between 1 and 0x40000000.
CHostLink::CHostLink(asio::io_context& io, const CPNS::Osc::CNetAddress& host, CLinkSettings settings,
                     std::function<void(CMessage&&)> onPush)
    : m_io(io),
      m_host(host),
      m_settings(settings),
      m_onPush(std::move(onPush)),
      m_socket(io),
      m_timer(io),
      m_buffer(65536) {
    // Tags start somewhere new each run, so that late replies to a previous run's requests match nothing.
    m_nextTag = static_cast<std::int32_t>(std::random_device{}() & 0x3FFFFFFF) + 1;
}

CHostLink::~CHostLink() {
    *m_alive = false;
    Close();
}

// Of the two callbacks, refused runs at most once in the link's life, while renewed runs for each
// session after the first, when state tied to the old session may need setting up again.
void CHostLink::UseToken(std::string_view token, std::function<void(const std::string&)> refused,
                         std::function<void()> renewed) {
    m_session = std::make_unique<CPNS::Osc::COscClientSession>(token);
    m_refused = std::move(refused);
    m_renewed = std::move(renewed);
}

bool CHostLink::Open(std::string& error) {
    if (m_session && !m_session->Ready()) {
        error = "cannot speak to " + m_host.ToString() +
                " with a token: the system's cryptography is not available";
        return false;
    }
    boost::system::error_code ec;
    udp::endpoint target = ToEndpoint(m_host);
    m_socket.open(target.protocol(), ec);
    if (!ec) {
        // A query answers a whole input at once: room for its burst of refreshes, so that none is dropped.
        boost::system::error_code ignored;
        m_socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
        m_socket.connect(target, ec);
    }
    if (!ec) {
        m_socket.non_blocking(true, ec);  // a burst is read to its end without waiting (Receive)
    }
    if (ec) {
        error = "cannot reach " + m_host.ToString() + ": " + ec.message();
        return false;
    }
    m_open = true;
    Receive();
    if (m_session) {
        BeginHello();
    }
    Tick();
    return true;
}

// Requests still queued or in flight are not finished by this, so their done callbacks do not run.
void CHostLink::Close() {
    if (!m_open) {
        return;
    }
    m_open = false;
    boost::system::error_code ec;
    m_timer.cancel();
    m_socket.close(ec);
}

void CHostLink::CQueue::Push(std::unique_ptr<CRequest> r, bool front) {
    auto& bucket = m_byPriority[r->priority];
    if (front) {
        bucket.push_front(std::move(r));
    } else {
        bucket.push_back(std::move(r));
    }
    ++m_size;
}

std::unique_ptr<CHostLink::CRequest> CHostLink::CQueue::PopFront() {
    auto first = m_byPriority.begin();
    std::unique_ptr<CRequest> r = std::move(first->second.front());
    first->second.pop_front();
    if (first->second.empty()) {
        m_byPriority.erase(first);
    }
    --m_size;
    return r;
}

void CHostLink::Request(Build build, IsLast isLast, Done done, std::uint64_t priority) {
    auto request = std::make_unique<CRequest>();
    request->build = std::move(build);
    request->isLast = std::move(isLast);
    request->done = std::move(done);
    request->priority = priority;
    if (m_queue.Size() >= m_settings.maxQueued) {
        request->result.error = 6;
        request->result.text = "too many requests waiting";
        Finish(std::move(request));
        return;
    }
    m_queue.PushBack(std::move(request));
    Pump();
}

void CHostLink::Send(const CPNS::Osc::Datagram& datagram) {
    if (!m_outgoing.empty()) {
        Flush();  // what was asked before goes before it
    }
    if (!m_session) {
        SendRaw(datagram);
        return;
    }
    // Outside a session the host would drop it unanswered: as good as lost, and the sender repeats what matters.
    CPNS::Osc::Datagram sealed = m_session->Established() ? m_session->Seal(datagram) : CPNS::Osc::Datagram{};
    if (!sealed.empty()) {
        SendRaw(sealed);
    }
}

void CHostLink::SendRaw(const CPNS::Osc::Datagram& datagram) {
    if (!m_open) {
        return;
    }
    boost::system::error_code ec;
    m_socket.send(asio::buffer(datagram), 0, ec);  // a lost datagram is the sender's to repeat
    m_datagramsOut += ec ? 0 : 1;
}

void CHostLink::Enqueue(CPNS::Osc::Datagram datagram) {
    // What waits is one bundle at most: once the next would not fit, it is full and leaves at once, so that
    // the host starts on it while the rest of the turn (a burst of replies) is being handled.
    if (!m_outgoing.empty() && m_outgoingBytes + 4 + datagram.size() > m_settings.bundleBytes) {
        SendOutgoing();
    }
    m_outgoingBytes += 4 + datagram.size();
    m_outgoing.push_back(std::move(datagram));
    if (m_flushPosted) {
        return;
    }
    m_flushPosted = true;
    std::weak_ptr<bool> alive = m_alive;
    asio::post(m_io, [this, alive] {
        if (!alive.expired()) {
            Flush();
        }
    });
}

void CHostLink::Flush() {
    m_flushPosted = false;
    SendOutgoing();
}

void CHostLink::SendOutgoing() {
    std::vector<CPNS::Osc::Datagram> outgoing = std::move(m_outgoing);
    ClearOutgoing();
    // A bundle even of one: the host answers a bundle in bundles (a query's hundreds of refreshes in a few
    // datagrams).
    if (!outgoing.empty()) {
        Send(CPNS::Osc::EncodeBundle(outgoing));
    }
}

void CHostLink::ClearOutgoing() {
    m_outgoing.clear();
    m_outgoingBytes = kBundleHeader;
}

void CHostLink::FailAll() {
    std::vector<std::unique_ptr<CRequest>> failed;
    for (auto& [tag, request] : m_inflight) {
        failed.push_back(std::move(request));
    }
    m_inflight.clear();
    while (!m_queue.Empty()) {
        failed.push_back(m_queue.PopFront());
    }
    for (auto& request : failed) {
        request->result.error = -1;
        request->result.text = "no answer from " + m_host.ToString();
        Finish(std::move(request));
    }
}

void CHostLink::Pump() {
    while (m_open && Ready() && m_inflight.size() < m_settings.window && !m_queue.Empty()) {
        Start(m_queue.PopFront());
    }
}

// Tags run from 1 to 0x7FFFFFFE and then start again at 1, so they are never 0 or negative.
std::int32_t CHostLink::NextTag() {
    std::int32_t tag = m_nextTag;
    m_nextTag = m_nextTag >= 0x7FFFFFFE ? 1 : m_nextTag + 1;
    return tag;
}

void CHostLink::BeginHello() {
    m_handshaking = true;
    m_helloAttempts = 0;
    m_answer.reset();
    ClearOutgoing();  // their requests go again in the new session, with new tags
    // What was in flight was sealed for the session that is being replaced: it goes again in the new one.
    std::vector<std::unique_ptr<CRequest>> waiting;
    for (auto& [tag, request] : m_inflight) {
        waiting.push_back(std::move(request));
    }
    m_inflight.clear();
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        m_queue.PushFront(std::move(*it));
    }
    SendHello();
}

void CHostLink::SendHello() {
    ++m_helloAttempts;
    m_helloDeadline = std::chrono::steady_clock::now() + m_settings.replyTimeout;
    // The second hello is repeated alone: the host answers a repeat with the same session.
    SendRaw(m_answer ? *m_answer : m_session->Hello(NextTag()));
}

bool CHostLink::OnHelloDatagram(std::span<const std::uint8_t> datagram) {
    if (!m_handshaking) {
        return false;
    }
    if (!m_answer) {
        if (auto answer = m_session->Answer(datagram)) {
            m_answer = std::move(answer);
            m_helloAttempts = 0;
            SendHello();
            return true;
        }
    } else if (m_session->Accept(datagram)) {
        m_handshaking = false;
        m_answer.reset();
        if (++m_sessions > 1 && m_renewed) {
            m_renewed();
        }
        Pump();
        return true;
    }
    for (const CMessage& m : DecodeDatagram(datagram)) {
        if (!m.IsInt(kTag) || m.Int(kTag) != m_session->HelloTag()) {
            continue;
        }
        std::string why;
        if (m.HasAddress(MessageId::Error) && m.Int(F::Error::code) == 5) {
            why = m_host.ToString() +
                  " refused the host token: " + m.Text(F::Error::text).value_or("wrong token");
        } else if (m.HasAddress(MessageId::Error)) {
            why = m_host.ToString() + " does not take a host token (it answered error " +
                  std::to_string(m.Int(F::Error::code)) + ": " + m.Text(F::Error::text).value_or("") + ")";
        } else if (m.HasAddress(MessageId::HelloReply)) {
            // An endpoint without a token; the bridge does not fall back to speaking in the clear.
            why = m_host.ToString() + " has no token: run the bridge without --host-token for it";
        } else {
            continue;
        }
        m_handshaking = false;
        FailAll();
        if (!m_refusedOnce && m_refused) {
            m_refusedOnce = true;
            std::weak_ptr<bool> alive = m_alive;
            asio::post(m_io, [this, alive, why] {
                if (!alive.expired()) {
                    m_refused(why);
                }
            });
        }
        return true;
    }
    return false;
}

// With 3 attempts and a timeout of 100 ms, hellos go out at about 0, 100 and 200 ms, and at 300 ms
// the waiting requests fail and a new exchange begins.
void CHostLink::HelloTick(std::chrono::steady_clock::time_point now) {
    if (!m_handshaking || now < m_helloDeadline) {
        return;
    }
    if (m_helloAttempts < m_settings.attempts) {
        SendHello();
        return;
    }
    // No host (or one that holds back after wrong tokens): what waits fails as with any silence, and the
    // exchange starts over, so that a host that comes back is met.
    FailAll();
    BeginHello();
}

void CHostLink::Start(std::unique_ptr<CRequest> request) {
    std::int32_t tag = NextTag();
    ++request->attempts;
    request->result.replies.clear();
    request->deadline = std::chrono::steady_clock::now() + m_settings.replyTimeout;
    CPNS::Osc::Datagram datagram = request->build(tag);
    m_inflight.emplace(tag, std::move(request));
    Enqueue(std::move(datagram));
}

void CHostLink::Finish(std::unique_ptr<CRequest> request) {
    // Called on the loop, never from inside Request, so a caller's state is settled when done runs. The
    // requests that end in one turn are done in one later turn, in the order they ended: one handler for
    // the loop to run, not one each.
    m_finished.push_back(std::move(request));
    if (m_finished.size() > 1) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    asio::post(m_io, [this, alive] {
        if (alive.expired()) {
            return;
        }
        // A done that ends another request (or starts one that fails at once) adds to the end: done in
        // this same turn, after the others.
        for (std::size_t k = 0; k < m_finished.size() && !alive.expired(); ++k) {
            std::unique_ptr<CRequest> r = std::move(m_finished[k]);
            if (r->done) {
                r->done(std::move(r->result));
            }
        }
        if (!alive.expired()) {
            m_finished.clear();
        }
    });
}

void CHostLink::Receive() {
    std::weak_ptr<bool> alive = m_alive;
    m_socket.async_receive(
        asio::buffer(m_buffer), [this, alive](const boost::system::error_code& ec, std::size_t n) {
            if (alive.expired() || !m_open || ec == asio::error::operation_aborted) {
                return;
            }
            // What else has come is taken at once, without another wait: a burst of replies is handled in
            // one turn, so the places it frees in the window are taken together (their requests leave in
            // one bundle), and the system is asked to wait once for it, not once a datagram.
            bool more = Received(ec, n);
            for (std::size_t k = 1; more && k < kBurst && !alive.expired() && m_open; ++k) {
                boost::system::error_code next;
                const std::size_t size = m_socket.receive(asio::buffer(m_buffer), 0, next);
                more = next != asio::error::would_block && Received(next, size);
            }
            if (!alive.expired() && m_open) {
                Receive();
            }
        });
}

bool CHostLink::Received(const boost::system::error_code& ec, std::size_t size) {
    if (!ec) {
        m_portRefused = false;
        ++m_datagramsIn;
        OnDatagram(size);
        return true;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
        // The host is not there now (Windows says reset where POSIX says refused): the requests will
        // time out, and the host is taken as gone rather than stalled.
        m_portRefused = true;
    }
    return false;
}

void CHostLink::OnDatagram(std::size_t size) {
    std::span<const std::uint8_t> datagram(m_buffer.data(), size);
    std::optional<CPNS::Osc::Datagram> opened;
    if (m_session) {
        if (!m_session->Established()) {
            OnHelloDatagram(datagram);
            return;
        }
        // In a session only what is sealed for it counts; anything else is forged or stray.
        opened = m_session->Open(datagram);
        if (!opened) {
            if (auto echo = m_session->PathAnswer()) {
                SendRaw(*echo);  // the host probes this address before it answers here
            }
            return;
        }
        datagram = *opened;
    }
    std::vector<CMessage> messages = DecodeDatagram(datagram);
    for (CMessage& m : messages) {
        if (IsPush(m.address)) {
            if (m_onPush) {
                m_onPush(std::move(m));
            }
            continue;
        }
        if (!m.IsInt(kTag)) {
            continue;
        }
        auto it = m_inflight.find(m.Int(kTag));
        if (it == m_inflight.end()) {
            continue;  // a late reply to an attempt given up
        }
        CRequest& request = *it->second;
        bool last = false;
        if (m.HasAddress(MessageId::Error)) {
            std::int32_t code = m.Int(F::Error::code);
            if (code == 6 && request.attempts < m_settings.attempts) {
                // Busy: back into the queue, behind what waits.
                std::unique_ptr<CRequest> again = std::move(it->second);
                m_inflight.erase(it);
                m_queue.PushBack(std::move(again));
                continue;
            }
            request.result.error = code != 0 ? code : 2;
            request.result.text = m.Text(F::Error::text).value_or("");
            last = true;
        } else if (m.HasAddress(MessageId::Unanswered)) {
            request.result.unanswered = true;
            last = true;
        } else {
            last = !request.isLast || request.isLast(m);
            request.result.replies.push_back(std::move(m));
            request.deadline = std::chrono::steady_clock::now() + m_settings.replyTimeout;
        }
        if (last) {
            std::unique_ptr<CRequest> done = std::move(it->second);
            m_inflight.erase(it);
            Finish(std::move(done));
        }
    }
    Pump();
}

// Runs every 20 ms while the link is open, so a deadline is noticed up to about that much late.
// HelloTick comes first, since it may empty m_inflight.
void CHostLink::Tick() {
    if (!m_open) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    HelloTick(now);
    // The tags are collected first because Start adds to m_inflight, which must not change while
    // it is being walked.
    std::vector<std::int32_t> expired;
    bool gaveUp = false;
    for (auto& [tag, request] : m_inflight) {
        if (request->deadline <= now) {
            expired.push_back(tag);
        }
    }
    for (std::int32_t tag : expired) {
        auto it = m_inflight.find(tag);
        std::unique_ptr<CRequest> request = std::move(it->second);
        m_inflight.erase(it);
        // The count includes the first sending: with 3 attempts a silent host gets the request
        // three times, and it fails at the third timeout.
        if (request->attempts < m_settings.attempts) {
            Start(std::move(request));
        } else {
            request->result.error = -1;
            request->result.text = "no answer from " + m_host.ToString();
            Finish(std::move(request));
            gaveUp = true;
        }
    }
    // Tested once after the loop, so several requests given up in one tick lead to a single new
    // hello, which also puts the remaining ones back in the queue.
    if (gaveUp && m_session && m_session->Established()) {
        // The host may have forgotten the session (it restarted, or let it go): a new one.
        BeginHello();
    }
    Pump();
    std::weak_ptr<bool> alive = m_alive;
    m_timer.expires_after(std::chrono::milliseconds(20));
    m_timer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec) {
            Tick();
        }
    });
}

}  // namespace qvbridge
