// Where a bound address is served, worked out from the machine's addresses: the page's addresses that people
// can type (never 0.0.0.0), the interfaces to announce on, and an address to give a client in place of a
// wildcard.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces.h"

namespace qvbridge {

// The addresses a socket bound to `bound` answers on: itself, or for a wildcard every address of the machine
// (an IPv6 wildcard takes IPv4 too). Beyond loopback first, then IPv4 before IPv6; link-local IPv6 left out
// (it needs a zone that no URL bar takes).
std::vector<boost::asio::ip::address> ServedAddresses(const boost::asio::ip::address& bound,
                                                      const std::vector<CInterfaceAddress>& interfaces);
// "http://ADDRESS:PORT/ui/" for each served address.
std::vector<std::string> PageUrls(const boost::asio::ip::address& bound, std::uint16_t port,
                                  const std::vector<CInterfaceAddress>& interfaces);
// The interfaces to announce a service bound to `bound` on: none for a wildcard (every interface), the one
// holding the address otherwise (the loopback interface for a loopback address); nullopt when no interface
// holds it (announce nowhere).
std::optional<std::vector<unsigned>> AnnouncedInterfaces(const boost::asio::ip::address& bound,
                                                         const std::vector<CInterfaceAddress>& interfaces);
// The address to name to a client for a socket bound to `bound`, when the client reached the bridge at `via`:
// the bound address itself unless it is a wildcard; else `via` when it is of a family the socket takes; else
// the first served address (loopback when the client came over loopback).
boost::asio::ip::address UsableAddress(const boost::asio::ip::address& bound,
                                       const boost::asio::ip::address& via,
                                       const std::vector<CInterfaceAddress>& interfaces);
// An address as a URL's host: brackets around IPv6.
std::string UrlHost(const boost::asio::ip::address& address);

}  // namespace qvbridge
