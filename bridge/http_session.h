// One HTTP connection of the OSCQuery port: requests read in turn and answered through the protocol, until it
// closes or becomes a WebSocket (handed to a CWsSession).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "connections.h"
#include "namespace_json.h"
#include "oscquery_protocol.h"

namespace qvbridge {

class COscQueryServer;

class CHttpSession : public CConnection, public std::enable_shared_from_this<CHttpSession> {
  public:
    CHttpSession(COscQueryServer& server, boost::asio::ip::tcp::socket socket);

    void Close() override;
    void Read();

  private:
    void OnRead(boost::beast::error_code ec);
    void Send(CHttpResponse response, bool close);
    struct CStreamed;
    // A large body a slice at a time, as HTTP chunks: the next slice is made when the last has gone out, so
    // that the loop serves others between them and a slow reader holds one slice.
    void SendStream(CHttpResponse head, std::unique_ptr<CNamespaceStream> stream, std::string first,
                    bool close);
    void WriteSlice(std::shared_ptr<CStreamed> streamed);
    void Finish(bool close);

    COscQueryServer& m_server;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
};

}  // namespace qvbridge
