#include "http_session.h"

#include <boost/beast/websocket.hpp>

#include "bridge.h"
#include "oscquery_server.h"
#include "ws_session.h"

namespace qvbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

CHttpSession::CHttpSession(COscQueryServer& server, tcp::socket socket)
    : m_server(server), m_stream(std::move(socket)) {}

void CHttpSession::Close() {
    beast::error_code ec;
    m_stream.socket().close(ec);
}

void CHttpSession::Read() {
    Idle(true);
    m_parser.emplace();
    m_parser->body_limit(kMaxRequestBody);
    m_parser->header_limit(16 << 10);
    m_stream.expires_after(std::chrono::seconds(30));
    auto self = shared_from_this();
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void CHttpSession::OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    if (ec) {
        // Not a request we can read: say so once and close.
        CHttpRequest none;
        none.version(11);
        none.keep_alive(false);
        Send(TextAnswer(none, http::status::bad_request, "bad request: " + ec.message()), true);
        return;
    }
    CHttpRequest request = m_parser->release();
    beast::error_code remoteError;
    const auto remote = m_stream.socket().remote_endpoint(remoteError);
    if (auto refused = m_server.Protocol().Refusal(request, remote.address())) {
        Send(std::move(*refused), !request.keep_alive());
        return;
    }
    if (websocket::is_upgrade(request)) {
        if (!m_server.Protocol().Admitted(request)) {
            Send(TextAnswer(request, http::status::unauthorized, "a token is needed"), true);
            return;
        }
        if (!m_server.Protocol().SameOrigin(request)) {
            // Any web page the user opens may try a WebSocket to loopback: only the bridge's own pages
            // (and clients that are no browser, which send no Origin) may drive the host.
            Send(TextAnswer(request, http::status::forbidden, "WebSocket from another origin"), true);
            return;
        }
        // The bound of WebSocket clients: the one past it is told so, and may try again when one has gone.
        CConnections& clients = m_server.WsClients();
        if (const auto room = clients.Room(remote.address()); room != CConnections::Verdict::Admitted) {
            const std::string why = room == CConnections::Verdict::Full
                                        ? "too many WebSocket clients: the bridge takes " +
                                              std::to_string(clients.Limit()) + " at once (--ws-clients)"
                                        : "too many WebSocket clients from this address: " +
                                              std::to_string(clients.PerAddress()) + " at most";
            CHttpResponse res = TextAnswer(request, http::status::service_unavailable, why);
            res.set(http::field::retry_after, "5");
            Send(std::move(res), true);
            return;
        }
        m_stream.expires_never();
        bool subs = false, nodes = false;
        std::string page;
        std::string_view target(request.target().data(), request.target().size());
        if (std::size_t q = target.find('?'); q != std::string_view::npos) {
            for (const auto& [name, value] : QueryParameters(target.substr(q + 1))) {
                subs = subs || name == kSubsExtension;
                nodes = nodes || name == kNodesExtension;
                if (name == kPageExtension) {
                    page = value;
                }
            }
        }
        if (!page.empty() && !PageIdValid(page)) {
            Send(TextAnswer(request, http::status::bad_request,
                            std::string(kPageExtension) + ": 16 to 64 letters, digits, '-' or '_'"),
                 true);
            return;
        }
        auto [index, strand] = m_server.NextStrand();
        auto ws = std::make_shared<CWsSession>(m_server, m_stream.release_socket(), index, strand, subs,
                                               nodes, page);
        clients.Admit(ws, remote.address(), /*idle=*/false);
        ws->Run(std::move(request));
        return;
    }
    Idle(false);
    bool close = !request.keep_alive();
    auto self = shared_from_this();
    if (m_server.Protocol().Snapshots(request,
                                      [self, close](CHttpResponse r) { self->Send(std::move(r), close); })) {
        return;
    }
    if (auto midi = m_server.Protocol().MidiLearn(request)) {
        Send(std::move(*midi), close);
        return;
    }
    beast::error_code ignored;
    std::unique_ptr<CNamespaceStream> stream;
    CHttpResponse response =
        m_server.Protocol().Handle(request, m_stream.socket().local_endpoint(ignored), &stream);
    if (stream) {
        std::string first;
        if (stream->Next(first, m_server.Protocol().Bridge().Options().bodySlice)) {
            SendStream(std::move(response), std::move(stream), std::move(first), close);
            return;
        }
        response.body() = std::move(first);  // one slice: sent whole, with its length, as any answer
        response.prepare_payload();
    }
    if (request.method() == http::verb::head) {
        std::size_t length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    Send(std::move(response), close);
}

void CHttpSession::Send(CHttpResponse response, bool close) {
    auto self = shared_from_this();
    auto shared = std::make_shared<CHttpResponse>(std::move(response));
    if (close) {
        shared->keep_alive(false);
    }
    // The read's deadline has gone by when a large host's whole tree took long to put together: the
    // answer gets time of its own to go out.
    m_stream.expires_after(std::chrono::seconds(30));
    http::async_write(m_stream, *shared, [self, shared, close](beast::error_code ec, std::size_t) {
        if (ec || close || shared->need_eof()) {
            beast::error_code ignored;
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->Read();
    });
}

struct CHttpSession::CStreamed {
    http::response<http::empty_body> head;
    std::optional<http::response_serializer<http::empty_body>> serializer;
    std::unique_ptr<CNamespaceStream> stream;
    std::string slice;  // being written
    bool more = true;   // slices after it
    bool close = false;
};

void CHttpSession::SendStream(CHttpResponse head, std::unique_ptr<CNamespaceStream> stream, std::string first,
                              bool close) {
    auto streamed = std::make_shared<CStreamed>();
    const bool keepAlive = !close && head.keep_alive();
    static_cast<http::response_header<>&>(streamed->head) = std::move(head.base());
    streamed->head.keep_alive(keepAlive);
    streamed->head.chunked(true);
    streamed->stream = std::move(stream);
    streamed->slice = std::move(first);
    streamed->close = !keepAlive;
    streamed->serializer.emplace(streamed->head);
    // The slices go out as they are written, each chunk's tail too: no waiting for the client's
    // acknowledgement of the one before (Nagle).
    beast::error_code ignored;
    m_stream.socket().set_option(tcp::no_delay(true), ignored);
    auto self = shared_from_this();
    m_stream.expires_after(std::chrono::seconds(30));
    http::async_write_header(m_stream, *streamed->serializer,
                             [self, streamed](beast::error_code ec, std::size_t) {
                                 if (ec) {
                                     self->Finish(true);
                                     return;
                                 }
                                 self->WriteSlice(streamed);
                             });
}

void CHttpSession::WriteSlice(std::shared_ptr<CStreamed> streamed) {
    auto self = shared_from_this();
    m_stream.expires_after(std::chrono::seconds(30));
    auto written = [self, streamed](beast::error_code ec, std::size_t) {
        if (ec || !streamed->more) {
            self->Finish(ec || streamed->close);
            return;
        }
        // The next slice, made now that the last is out: between the two the loop has served others.
        streamed->slice.clear();
        streamed->more =
            streamed->stream->Next(streamed->slice, self->m_server.Protocol().Bridge().Options().bodySlice);
        self->WriteSlice(streamed);
    };
    if (streamed->slice.empty()) {
        // The end: the last chunk, then the next request (or the end of the connection).
        streamed->more = false;
        asio::async_write(m_stream, http::make_chunk_last(), std::move(written));
    } else if (!streamed->more) {
        // The last slice and the last chunk go out in one write.
        asio::async_write(
            m_stream,
            beast::buffers_cat(http::make_chunk(asio::buffer(streamed->slice)), http::make_chunk_last()),
            std::move(written));
    } else {
        asio::async_write(m_stream, http::make_chunk(asio::buffer(streamed->slice)), std::move(written));
    }
}

void CHttpSession::Finish(bool close) {
    if (close) {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    Read();
}

}  // namespace qvbridge
