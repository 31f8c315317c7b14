/*
 * Claims a listening port exclusively; it must run before the bind, and failure lands in `ec`.
 */
#include <winsock2.h>

#include "listen_socket.h"

namespace qvbridge {

void ClaimListenPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    using Exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(Exclusive(true), ec);
}

}  // namespace qvbridge
