/*
 * Turns the HTTP socket's bound address into page URLs and presents them as console text or as
 * JSON. The order of the URLs matters: the console draws a QR code for the first one alone, and
 * the announced name is appended last. The JSON form tries a code for each URL.
 */
#include "connect_info.h"

#include <sstream>

#include "network/interfaces.h"
#include "network/served.h"
#include "qr_code.h"

namespace qvbridge {

std::vector<std::string> ConnectUrls(const boost::asio::ip::address& bound, std::uint16_t port,
                                     const std::string& announced) {
    std::vector<std::string> urls = PageUrls(bound, port, InterfaceAddresses());
    if (!announced.empty()) {
        urls.push_back("http://" + announced + ":" + std::to_string(port) + "/ui/");
    }
    return urls;
}

void PrintConnect(std::ostream& out, const std::vector<std::string>& urls) {
    std::ostringstream text;  // one write: the DNS-SD thread may print too
    for (const std::string& url : urls) {
        text << "page: " << url << "\n";
    }
    if (!urls.empty()) {
        if (auto code = EncodeQr(urls.front())) {
            text << QrForTerminal(*code);
        }
    }
    out << text.str() << std::flush;
}

nlohmann::json ConnectJson(const std::vector<std::string>& urls) {
    nlohmann::json qr = nlohmann::json::array();
    for (const std::string& url : urls) {
        // A URL that cannot be encoded stays in urls but gets no entry in qr, so the two arrays
        // must be matched by url, not by index.
        if (auto code = EncodeQr(url)) {
            qr.push_back({{"url", url}, {"rows", QrRows(*code)}});
        }
    }
    return {{"urls", urls}, {"qr", qr}};
}

void PrintServing(std::ostream& out, const boost::asio::ip::address& http, std::uint16_t httpPort,
                  const std::string& osc) {
    std::vector<CInterfaceAddress> interfaces = InterfaceAddresses();
    boost::asio::ip::address shown = UsableAddress(http, {}, interfaces);
    out << "oscquery: http://" << UrlHost(shown) << ":" << httpPort << "/\n"
        << "osc: listening on " << osc << "\n";
    // A bind to loopback alone stops at the two lines above.
    if (http.is_unspecified() || !shown.is_loopback()) {
        PrintConnect(out, PageUrls(http, httpPort, interfaces));
    }
    out << std::flush;
}

}  // namespace qvbridge
