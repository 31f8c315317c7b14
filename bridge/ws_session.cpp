#include "ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <iostream>
#include <sstream>

#include "bridge.h"
#include "oscquery_server.h"

namespace qvbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// One line in one write: the writer threads say theirs side by side.
void Say(const std::string& peer, const std::string& why) {
    std::cerr << ("quorvantis-bridge: closed the WebSocket client " + peer + ": " + why + "\n") << std::flush;
}

// The connection moved to the loop of its strand; where the system cannot move a socket (Windows before 8.1),
// it stays on the loop it came from, which then serves it as its strand.
tcp::socket MoveTo(tcp::socket socket, asio::io_context& strand) {
    if (&asio::query(socket.get_executor(), asio::execution::context) == &strand) {
        return socket;
    }
    beast::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) {
        return socket;
    }
    const auto native = socket.release(ec);
    if (ec) {
        return socket;
    }
    tcp::socket moved(strand);
    moved.assign(local.protocol(), native, ec);
    if (ec) {
        socket.assign(local.protocol(), native, ec);
        return socket;
    }
    return moved;
}

}  // namespace

CWsSession::CWsSession(COscQueryServer& server, tcp::socket socket, std::size_t strandIndex,
                       asio::io_context& strand, bool subs, bool nodes, std::string page)
    : m_server(server),
      m_ws(MoveTo(std::move(socket), strand)),
      m_maxFrames(server.QueueFrames()),
      m_maxBytes(server.QueueBytes()),
      m_liveness(m_ws.get_executor()),
      m_subs(subs),
      m_nodes(nodes),
      m_page(std::move(page)) {
    const bool moved = &asio::query(m_ws.get_executor(), asio::execution::context) == &strand;
    m_strandIndex = moved ? strandIndex : 0;
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().set_option(asio::socket_base::send_buffer_size(kWsSendBuffer), ec);
    std::ostringstream peer;
    peer << beast::get_lowest_layer(m_ws).socket().remote_endpoint(ec);
    m_peer = peer.str();
}

void CWsSession::Run(CHttpRequest request) {
    asio::dispatch(Strand(), [self = shared_from_this(), request = std::move(request)] {
        // A tablet that went to sleep or off the network leaves its connection half open: a ping after half
        // the idle time, and without any frame or pong by its end the connection is closed.
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = kWsIdleTimeout;
        timeouts.keep_alive_pings = true;
        CWsSession* s = self.get();
        s->m_ws.set_option(timeouts);
        s->m_ws.read_message_max(kMaxRequestBody);
        s->m_ws.control_callback(
            [s](websocket::frame_type, beast::string_view) { s->m_heard = Clock::now(); });
        s->m_ws.async_accept(request, [self](beast::error_code ec) {
            if (!ec) {
                self->Accepted();
            }
        });
    });
}

void CWsSession::Accepted() {
    std::weak_ptr<CWsSession> weak = shared_from_this();
    // Posted before anything the client sends: the loop has it among its clients before its first message.
    m_server.OnLoop([weak, server = &m_server] {
        if (auto self = weak.lock()) {
            server->Add(self);
        }
    });
    m_heard = Clock::now();
    Watch();
    Read();
}

bool CWsSession::Listens(std::string_view address) const {
    if (m_listens.empty()) {
        return false;
    }
    // The address, then each node above it up to "/".
    for (std::string_view a = address;;) {
        if (m_listens.find(a) != m_listens.end()) {
            return true;
        }
        std::size_t slash = a.rfind('/');
        if (a == "/" || slash == std::string_view::npos) {
            return false;
        }
        a = slash == 0 ? std::string_view("/") : a.substr(0, slash);
    }
}

void CWsSession::Queue(CFrame frame) {
    asio::post(Strand(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
        self->Deliver(std::move(frame));
    });
}

void CWsSession::Deliver(CFrame frame) {
    if (m_closing.load()) {
        return;
    }
    // A client that cannot keep up would hold everything it missed: it goes, and may come back (the page
    // reconnects and reads what changed).
    if (m_queue.size() >= m_maxFrames || (!m_queue.empty() && m_queuedBytes + frame.Size() > m_maxBytes)) {
        Overflow();
        return;
    }
    m_queuedBytes += frame.Size();
    m_queue.push_back(std::move(frame));
    m_waiting.store(m_queue.size(), std::memory_order_relaxed);
    m_waitingBytes.store(m_queuedBytes, std::memory_order_relaxed);
    if (!m_writing) {
        Write();
    }
}

void CWsSession::Overflow() {
    std::ostringstream why;
    why << "the client reads too slowly: " << m_queue.size() << " frames (" << m_queuedBytes
        << " bytes) were waiting";
    Say(m_peer, why.str());
    m_closing.store(true);
    m_closeReason = why.str();
    // What waits goes at once; the frame being written cannot be taken back.
    while (m_queue.size() > (m_writing ? 1 : 0)) {
        m_queuedBytes -= m_queue.back().Size();
        m_queue.pop_back();
    }
    m_waiting.store(m_queue.size(), std::memory_order_relaxed);
    m_waitingBytes.store(m_queuedBytes, std::memory_order_relaxed);
    std::weak_ptr<CWsSession> weak = shared_from_this();
    m_liveness.cancel();
    m_liveness.expires_after(kWsCloseWait);
    m_liveness.async_wait([weak](beast::error_code ec) {
        if (auto self = weak.lock(); self && !ec) {
            self->CloseNow();
        }
    });
    if (!m_writing) {
        SendClose();
    }
}

void CWsSession::SendClose() {
    m_writing = true;
    auto self = shared_from_this();
    websocket::close_reason reason(websocket::close_code::policy_error, m_closeReason);
    m_ws.async_close(reason, [self](beast::error_code) { self->CloseNow(); });
}

void CWsSession::Replaced() {
    Say(m_peer, "its page connected again");
    Close();
}

void CWsSession::Close() {
    m_closing.store(true);
    if (auto self = weak_from_this().lock()) {
        asio::dispatch(Strand(), [self] { self->CloseNow(); });
    }
}

void CWsSession::CloseNow() {
    m_closing.store(true);
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
}

// Beast's own idle timer is re-armed by each read it starts: what was heard last (a frame, a pong) is checked
// here as well, so that a peer that answers nothing is let go however the reads went.
void CWsSession::Watch() {
    std::weak_ptr<CWsSession> weak = shared_from_this();
    m_liveness.expires_after(std::chrono::seconds(1));
    m_liveness.async_wait([weak](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->m_closing.load()) {
            return;
        }
        if (Clock::now() - self->m_heard > kWsIdleTimeout) {
            Say(self->m_peer, "it answered nothing for " + std::to_string(kWsIdleTimeout.count()) + " s");
            self->CloseNow();
            return;
        }
        self->Watch();
    });
}

void CWsSession::Read() {
    auto self = shared_from_this();
    m_ws.async_read(m_buffer, [self](beast::error_code ec, std::size_t) {
        std::weak_ptr<CWsSession> weak = self;
        COscQueryServer* server = &self->m_server;
        if (ec) {
            if (ec == beast::error::timeout) {
                Say(self->m_peer, "it answered nothing for " + std::to_string(kWsIdleTimeout.count()) + " s");
            }
            self->m_closing.store(true);
            server->OnLoop([weak, server] { server->Remove(weak); });
            return;
        }
        self->m_heard = Clock::now();
        if (!self->m_closing.load()) {
            auto data = self->m_buffer.data();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            server->OnLoop([weak, text = self->m_ws.got_text(),
                            bytes = std::vector<std::uint8_t>(begin, begin + data.size())] {
                if (auto s = weak.lock()) {
                    s->OnMessage(text, bytes);
                }
            });
        }
        self->m_buffer.consume(self->m_buffer.size());
        self->Read();
    });
}

void CWsSession::OnMessage(bool text, const std::vector<std::uint8_t>& bytes) {
    if (m_closing.load()) {
        return;  // read before the close took effect: it no longer speaks for its client
    }
    m_server.Protocol().OnWsMessage(text, bytes, m_listens, [this](std::string error) {
        Queue({std::make_shared<const std::string>(std::move(error)), nullptr});
    });
}

void CWsSession::Write() {
    if (m_queue.empty()) {
        m_writing = false;
        if (!m_closeReason.empty()) {
            SendClose();
        }
        return;
    }
    m_writing = true;
    auto self = shared_from_this();
    CFrame& f = m_queue.front();
    auto done = [self](beast::error_code ec, std::size_t) {
        if (ec) {
            self->m_writing = false;
            self->CloseNow();  // its read ends too, and with it the session
            return;
        }
        self->m_queuedBytes -= self->m_queue.front().Size();
        self->m_queue.pop_front();
        self->m_waiting.store(self->m_queue.size(), std::memory_order_relaxed);
        self->m_waitingBytes.store(self->m_queuedBytes, std::memory_order_relaxed);
        self->Write();
    };
    if (f.binary) {
        m_ws.binary(true);
        m_ws.async_write(asio::buffer(*f.binary), done);
    } else {
        m_ws.text(true);
        m_ws.async_write(asio::buffer(*f.text), done);
    }
}

}  // namespace qvbridge
