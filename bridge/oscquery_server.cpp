/*
 * Accepts connections, gives each to an HTTP session, and spreads the frames for WebSocket clients
 * over a set of writer threads. The server keeps only weak pointers to the WebSocket sessions, so
 * each walk over them locks a session first and passes over those that have gone. Stream, Announce
 * and AnnounceNode choose the clients, make each distinct frame once and gather the deliveries,
 * which are posted to the writers when the gathering object goes out of scope. On the way down the
 * connections are closed first and the writer threads stopped after.
 */
#include "oscquery_server.h"

#include <algorithm>

#include "bridge.h"
#include "chai/wire/encoder.h"
#include "http_session.h"
#include "listen_socket.h"
#include "service.h"
#include "ws_session.h"

namespace qvbridge {

namespace asio = boost::asio;
using asio::ip::tcp;

COscQueryServer::COscQueryServer(asio::io_context& io, CBridge& bridge)
    : m_io(io),
      m_bridge(bridge),
      m_acceptor(io),
      m_protocol(bridge),
      m_wsClients(bridge.Options().wsClients, kMaxConnectionsPerAddress),
      m_acceptPause(io) {
    // With a thread count of 0 no writer is made, and NextStrand then gives each session the main
    // loop.
    StartWriters(bridge.Options().wsThreads);
}

void COscQueryServer::StartWriters(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        auto writer = std::make_unique<CWriter>();
        // The thread keeps a plain pointer to the writer's loop. That holds because the writer
        // lives behind a unique_ptr, so its address stays the same when the vector grows.
        writer->thread = std::thread([io = &writer->io] { io->run(); });
        m_writers.push_back(std::move(writer));
    }
}

// The connections still on the writer threads are cut with their loops (their handlers, holding the last of
// each session, destroyed with them).
void COscQueryServer::StopWriters() {
    // All loops are told to stop before the first join, so the threads wind down side by side and
    // not one after the other.
    for (auto& w : m_writers) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : m_writers) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
    }
    // Only after the joins: a loop must not be destroyed while its thread still runs in it.
    m_writers.clear();
}

// Gives the writers out in turn. Index 0 stands for the main loop, so writer k has index k + 1:
// with two writers the calls give 1, 2, 1, 2.
std::pair<std::size_t, asio::io_context&> COscQueryServer::NextStrand() {
    if (m_writers.empty()) {
        return {0, m_io};
    }
    const std::size_t k = m_nextWriter++ % m_writers.size();
    return {k + 1, m_writers[k]->io};
}

// A change's frames for many clients, gathered on the loop: one job for each writer thread, which hands them
// to its clients in the order they came.
class COscQueryServer::CDeliveries {
  public:
    // `clients`: how many there are in all, to size each share once (the loop's own share is empty but for
    // clients that could not be moved).
    CDeliveries(std::size_t strands, std::size_t clients)
        : m_shares(strands), m_each(clients / (strands > 1 ? strands - 1 : 1) + 1) {}
    // A copy would post the same frames a second time from its own destructor.
    CDeliveries(const CDeliveries&) = delete;
    CDeliveries& operator=(const CDeliveries&) = delete;
    // The sending happens here, so nothing leaves before the caller's walk over the sessions is
    // done. Empty shares post nothing.
    ~CDeliveries() {
        for (auto& share : m_shares) {
            if (share.empty()) {
                continue;
            }
            // Sessions in one share have the same strand index, so the first one's executor serves
            // them all.
            auto strand = share.front().first->Strand();
            // The job owns the share, and its shared pointers keep the sessions alive until their
            // frames are delivered.
            asio::post(strand, [share = std::move(share)]() mutable {
                for (auto& [session, frame] : share) {
                    session->Deliver(std::move(frame));
                }
            });
        }
    }
    void Add(std::shared_ptr<CWsSession> session, CWsSession::CFrame frame) {
        // The callers make one share for each writer and one for the main loop, the same numbering
        // as in NextStrand.
        auto& share = m_shares[session->StrandIndex() % m_shares.size()];
        if (share.empty()) {
            // Reserved at the first frame, so an unused share costs no memory. With 100 clients
            // and 5 strands m_each is 100 / 4 + 1 = 26, enough for an even spread without growing.
            share.reserve(m_each);
        }
        share.emplace_back(std::move(session), std::move(frame));
    }

  private:
    std::vector<std::vector<std::pair<std::shared_ptr<CWsSession>, CWsSession::CFrame>>> m_shares;
    std::size_t m_each;
};

std::size_t COscQueryServer::QueueFrames() const {
    // A setting of 0 counts as 1, so the limit is never zero; QueueBytes does the same.
    return std::max<std::size_t>(m_bridge.Options().wsQueueFrames, 1);
}

std::size_t COscQueryServer::QueueBytes() const {
    return std::max<std::size_t>(m_bridge.Options().wsQueueBytes, 1);
}

COscQueryServer::~COscQueryServer() {
    *m_alive = false;
    // The connections are closed while the writer threads still run; only then are the threads
    // stopped.
    Close();
    StopWriters();
}

// Each step runs only if those before it succeeded, so `ec` still holds the first failure when the
// message is made.
bool COscQueryServer::Open(const CPNS::Osc::CNetAddress& address, std::string& error) {
    boost::system::error_code ec;
    asio::ip::udp::endpoint u = ToEndpoint(address);
    tcp::endpoint local(u.address(), u.port());
    m_acceptor.open(local.protocol(), ec);
    if (!ec) {
        ClaimListenPort(m_acceptor, ec);
    }
    if (!ec) {
        m_acceptor.bind(local, ec);
    }
    if (!ec) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = "cannot listen for HTTP on " + address.ToString() + ": " + ec.message();
        return false;
    }
    // Read back from the socket: if port 0 was asked for, only this tells which one the system
    // chose.
    tcp::endpoint bound = m_acceptor.local_endpoint();
    m_local = FromEndpoint(asio::ip::udp::endpoint(bound.address(), bound.port()));
    // Before Accept, so that no request can arrive while the protocol still lacks its access
    // object.
    m_protocol.Open(m_local);
    Accept();
    return true;
}

void COscQueryServer::Close() {
    boost::system::error_code ec;
    m_acceptor.close(ec);
    m_acceptPause.cancel();
    m_connections.CloseAll();  // HTTP keep-alives and WebSockets alike: the loop then runs out
    m_wsClients.CloseAll();
    m_sessions.clear();
}

void COscQueryServer::Add(const std::shared_ptr<CWsSession>& session) {
    // Sessions without a page id replace nobody. The new session joins the list after the loop, so
    // it does not find and replace itself.
    if (!session->Page().empty()) {
        for (const auto& w : m_sessions) {
            if (auto other = w.lock(); other && other->Page() == session->Page()) {
                other->Replaced();
            }
        }
    }
    m_sessions.push_back(session);
}

void COscQueryServer::Remove(const std::weak_ptr<CWsSession>& session) {
    // Compares owners rather than locked pointers, because the session may already be gone, and
    // lock would then give null for it. Other expired entries are swept out on the way.
    m_sessions.remove_if([&session](const std::weak_ptr<CWsSession>& w) {
        return w.expired() || (!w.owner_before(session) && !session.owner_before(w));
    });
}

void COscQueryServer::Accept() {
    std::weak_ptr<bool> alive = m_alive;
    m_acceptor.async_accept([this, alive](boost::system::error_code ec, tcp::socket socket) {
        // The handler may run after the server is destroyed, so `alive` is tested first, before
        // any member is touched.
        if (alive.expired() || !m_acceptor.is_open()) {
            return;
        }
        if (!ec) {
            boost::system::error_code ignored;
            tcp::endpoint peer = socket.remote_endpoint(ignored);
            // Value frames are small and must not wait for the previous one's acknowledgement.
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<CHttpSession>(*this, std::move(socket));
            if (!ignored && m_connections.Admit(session, peer.address()) == CConnections::Verdict::Admitted) {
                session->Read();
            } else {
                session->Close();  // full of busy ones: the client tries again later
            }
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
            // Out of file descriptors (or memory): the connection waits in the backlog; accepting again at
            // once would only spin.
            m_acceptPause.expires_after(std::chrono::milliseconds(100));
            m_acceptPause.async_wait([this, alive](boost::system::error_code waited) {
                // `waited` is set when Close cancels the timer, and accepting then must not start
                // again.
                if (!waited && !alive.expired() && m_acceptor.is_open()) {
                    Accept();
                }
            });
            return;
        }
        // Takes the next connection, also after an error other than those handled above; without
        // this call the server would accept no more.
        Accept();
    });
}

void COscQueryServer::Stream(const std::string& control, std::span<const CStreamedValue> values) {
    if (values.empty()) {
        return;
    }
    // Each distinct choice of messages (a bit for each) is made into its frame once.
    std::vector<std::pair<unsigned, std::shared_ptr<const std::vector<std::uint8_t>>>> made;
    CDeliveries deliveries(m_writers.size() + 1, m_sessions.size());
    for (auto& weak : m_sessions) {
        auto s = weak.lock();
        if (!s || !s->Listening()) {
            continue;
        }
        const bool listens = s->Listens(control);
        unsigned mask = 0;
        // One bit for each value, so the loop ends at 32: shifting a 32-bit number that far is
        // undefined. For a control with sub-addresses x and y, a client with Subs gets mask 7, one
        // without gets 1, and one that listens only to y's address gets 4.
        for (std::size_t k = 0; k < values.size() && k < 32; ++k) {
            // A sub-address's message also goes to a client that listens to that very address.
            const bool wanted =
                values[k].sub ? (listens && s->Subs()) || s->ListensTo(values[k].address) : listens;
            mask |= wanted ? 1u << k : 0u;
        }
        if (mask == 0) {
            continue;
        }
        auto it = std::find_if(made.begin(), made.end(), [mask](const auto& m) { return m.first == mask; });
        if (it == made.end()) {
            std::vector<std::vector<std::uint8_t>> chosen;
            std::shared_ptr<const std::vector<std::uint8_t>> single;
            for (std::size_t k = 0; k < values.size() && k < 32; ++k) {
                if ((mask & (1u << k)) != 0) {
                    single = values[k].message;
                    chosen.push_back(*values[k].message);
                }
            }
            // A single message goes out as it is, sharing the caller's buffer; two or more are
            // wrapped in one bundle, so each client gets one frame for each change.
            if (chosen.size() > 1) {
                single = std::make_shared<const std::vector<std::uint8_t>>(CPNS::Osc::EncodeBundle(chosen));
            }
            it = made.insert(made.end(), {mask, std::move(single)});
        }
        deliveries.Add(std::move(s), {nullptr, it->second});
    }
}

// Paths leaves out the clients that asked for nodes and Nodes those that did not; any other
// audience takes in both. The text is copied once and shared by all the frames.
void COscQueryServer::Announce(const std::string& text, bool sub, Audience audience) {
    auto shared = std::make_shared<const std::string>(text);
    CDeliveries deliveries(m_writers.size() + 1, m_sessions.size());
    for (auto& weak : m_sessions) {
        auto s = weak.lock();
        if (!s || (sub && !s->Subs()) || (audience == Audience::Paths && s->Nodes()) ||
            (audience == Audience::Nodes && !s->Nodes())) {
            continue;
        }
        deliveries.Add(std::move(s), {shared, nullptr});
    }
}

void COscQueryServer::AnnounceNode(const std::function<std::string(bool subs)>& make, bool sub) {
    // One text for clients without sub-addresses and one for those with them. Each is made when
    // the first such client turns up, so `make` runs twice at most, and not at all when nobody
    // qualifies.
    std::shared_ptr<const std::string> made[2];
    CDeliveries deliveries(m_writers.size() + 1, m_sessions.size());
    for (auto& weak : m_sessions) {
        auto s = weak.lock();
        if (!s || !s->Nodes() || (sub && !s->Subs())) {
            continue;
        }
        auto& text = made[s->Subs() ? 1 : 0];
        if (!text) {
            text = std::make_shared<const std::string>(make(s->Subs()));
        }
        deliveries.Add(std::move(s), {text, nullptr});
    }
}

bool COscQueryServer::HasNodeListeners() const {
    for (const auto& weak : m_sessions) {
        if (auto s = weak.lock(); s && s->Nodes()) {
            return true;
        }
    }
    return false;
}

bool COscQueryServer::HasListeners() const {
    for (const auto& weak : m_sessions) {
        // Asking whether the pointer has expired is enough here, as nothing is read from the
        // session.
        if (!weak.expired()) {
            return true;
        }
    }
    return false;
}

// The longest queue of any one client, not the sum: queues of 3, 10 and 0 give 10, and no clients
// give 0.
std::size_t COscQueryServer::Backlog() const {
    std::size_t most = 0;
    for (const auto& weak : m_sessions) {
        if (auto s = weak.lock()) {
            most = std::max(most, s->Waiting());
        }
    }
    return most;
}

// The same measure in bytes. The client with the most bytes waiting need not be the one with the
// most frames.
std::size_t COscQueryServer::BacklogBytes() const {
    std::size_t most = 0;
    for (const auto& weak : m_sessions) {
        if (auto s = weak.lock()) {
            most = std::max(most, s->WaitingBytes());
        }
    }
    return most;
}

}  // namespace qvbridge
