// Where people can reach the web surface: the page's address on each of the machine's addresses that the
// bridge serves, and its DNS-SD name once announced. Printed in the console at start (with a QR code of the
// first), and given to the page's "connect another device" panel.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace qvbridge {

// The page's addresses for an HTTP socket bound to `bound`; `announced` ("host.local", empty when none) last.
std::vector<std::string> ConnectUrls(const boost::asio::ip::address& bound, std::uint16_t port,
                                     const std::string& announced);
// "page: URL" a line each, then the first one's QR code (when the build has an encoder).
void PrintConnect(std::ostream& out, const std::vector<std::string>& urls);
// What the bridge prints once serving: "oscquery: URL" (an address one can type, not a wildcard), "osc:
// listening on ADDRESS", and with a wildcard or a bind beyond loopback the page's addresses.
void PrintServing(std::ostream& out, const boost::asio::ip::address& http, std::uint16_t httpPort,
                  const std::string& osc);
// {"urls": [...], "qr": [{"url", "rows": ["0101…", …]}, …]} ("qr" empty without an encoder).
nlohmann::json ConnectJson(const std::vector<std::string>& urls);

}  // namespace qvbridge
