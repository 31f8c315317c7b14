// A network address in the system's socket form and back: the one conversion that the transport's sockets
// (POSIX and Winsock) and quorvantis-ctl's socket share.
//
// Threads: pure functions; any thread, no lock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "chai/wire/address.h"

namespace CPNS::Osc {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

// Fills out (all of it, zeros where unused) and says how much of it the address takes.
SocketLength ToSystem(const CNetAddress& address, sockaddr_storage& out);
// Family 0 for a family other than IPv4 and IPv6.
CNetAddress FromSystem(const sockaddr_storage& in);

}  // namespace CPNS::Osc
