#include "ws_session.h"

#include "bridge.h"
#include "oscquery_server.h"

namespace qvbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

CWsSession::CWsSession(COscQueryServer& server, tcp::socket socket, bool subs, bool nodes)
    : m_server(server),
      m_ws(std::move(socket)),
      m_liveness(m_ws.get_executor()),
      m_subs(subs),
      m_nodes(nodes) {}

void CWsSession::Run(CHttpRequest request) {
    // A tablet that went to sleep or off the network leaves its connection half open: a ping after half the
    // idle time, and without any frame or pong by its end the connection is closed.
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = kWsIdleTimeout;
    timeouts.keep_alive_pings = true;
    m_ws.set_option(timeouts);
    m_ws.read_message_max(kMaxRequestBody);
    m_ws.control_callback([this](websocket::frame_type, beast::string_view) { m_heard = Clock::now(); });
    auto self = shared_from_this();
    m_ws.async_accept(request, [self](beast::error_code ec) {
        if (ec) {
            return;
        }
        self->m_server.Add(self);
        self->m_heard = Clock::now();
        self->Watch();
        self->Read();
    });
}

bool CWsSession::Listens(const std::string& address) const {
    if (m_listens.empty()) {
        return false;
    }
    for (std::string a = address;; a = ParentOf(a)) {
        if (m_listens.count(a) != 0) {
            return true;
        }
        if (a == "/") {
            return false;
        }
    }
}

void CWsSession::Queue(std::shared_ptr<const std::string> text,
                       std::shared_ptr<const std::vector<std::uint8_t>> binary) {
    if (m_closing) {
        return;
    }
    if (m_queue.size() >= kMaxWsQueue) {
        // A client that cannot keep up would hold everything it missed: it goes, and may come back.
        m_closing = true;
        beast::get_lowest_layer(m_ws).close();
        return;
    }
    m_queue.push_back({std::move(text), std::move(binary)});
    if (m_queue.size() == 1) {
        Write();
    }
}

void CWsSession::Close() {
    m_closing = true;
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
        if (ec || !self || self->m_closing) {
            return;
        }
        if (Clock::now() - self->m_heard > kWsIdleTimeout) {
            self->Close();
            return;
        }
        self->Watch();
    });
}

void CWsSession::Read() {
    auto self = shared_from_this();
    m_ws.async_read(m_buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) {
            self->m_server.Remove(self.get());
            return;
        }
        self->m_heard = Clock::now();
        self->OnMessage();
        self->m_buffer.consume(self->m_buffer.size());
        self->Read();
    });
}

void CWsSession::OnMessage() {
    auto data = m_buffer.data();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    m_server.Protocol().OnWsMessage(m_ws.got_text(), bytes, m_listens, [this](std::string error) {
        Queue(std::make_shared<const std::string>(std::move(error)), nullptr);
    });
}

void CWsSession::Write() {
    auto self = shared_from_this();
    CFrame& f = m_queue.front();
    auto done = [self](beast::error_code ec, std::size_t) {
        if (ec) {
            self->m_closing = true;
            return;
        }
        self->m_queue.pop_front();
        if (!self->m_queue.empty()) {
            self->Write();
        }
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
