// What the bridge's tests need of its programs without the host simulator: the module's path, the port a
// program says it took, and HTTP requests with bounded waits.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace qvbridgetest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline const char* Module() {
    const char* other = std::getenv("QV_MODULE");
    return other != nullptr && *other != '\0' ? other : QV_MODULE_PATH;
}

// The port after "PREFIX127.0.0.1:" in a program's output; 0 when it is not there.
inline std::uint16_t PortAfter(const std::string& output, const std::string& prefix) {
    std::size_t at = output.find(prefix);
    if (at == std::string::npos) {
        return 0;
    }
    std::size_t colon = output.find(':', at + prefix.size());
    return static_cast<std::uint16_t>(std::atoi(output.c_str() + colon + 1));
}

struct CHttpAnswer {
    int status = 0;
    std::string type;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends `req` on a connection of its own to loopback's `port` and reads the answer, waiting at most `timeout`;
// status 0 when none came.
template <typename Body>
CHttpAnswer Exchange(std::uint16_t port, http::request<Body>& req,
                     std::chrono::seconds timeout = std::chrono::seconds(5)) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    beast::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
        return {};
    }
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(req.method() == http::verb::head);  // a HEAD answer has a length but no body
    http::read(s, buffer, parser, ec);
    if (ec) {
        return {};
    }
    auto& res = parser.get();
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

inline CHttpAnswer Request(std::uint16_t port, const std::string& target, http::verb verb = http::verb::get,
                           const std::string& auth = "") {
    http::request<http::empty_body> req{verb, target, 11};
    if (!auth.empty()) {
        req.set(http::field::authorization, auth);
    }
    return Exchange(port, req);
}

// A request with a body (`type` its content type) and, when given, the Origin a browser page would send;
// its answer waited for at most `timeout` (a snapshot's recall answers when it is done).
inline CHttpAnswer Request(std::uint16_t port, http::verb verb, const std::string& target,
                           const std::string& body, const std::string& type = "application/json",
                           const std::string& origin = "",
                           std::chrono::seconds timeout = std::chrono::seconds(5)) {
    http::request<http::string_body> req{verb, target, 11};
    if (!body.empty()) {
        req.set(http::field::content_type, type);
        req.body() = body;
        req.prepare_payload();
    }
    if (!origin.empty()) {
        req.set(http::field::origin, origin);
    }
    return Exchange(port, req, timeout);
}

}  // namespace qvbridgetest
