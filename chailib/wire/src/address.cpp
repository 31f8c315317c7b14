/*
 * Turns ADDRESS:PORT text into CNetAddress values and back, and gives those values a loopback test
 * and a hash. ParseEndpoint splits the text at its last colon, checks the port, then hands a
 * bracketed host to ParseIPv6 and any other host to ParseIPv4. Both parsers write the address
 * bytes, highest first, into the same 16-byte ip array, and family (4 or 6) tells how to read
 * them. No host name is looked up: "localhost" is simply replaced by 127.0.0.1.
 */
#include "chai/wire/address.h"

#include <charconv>
#include <cstdio>

namespace CPNS::Osc {

namespace {

// Bytes go into ip as the parts are read, so a false return can leave it half written. The last
// twelve bytes are not touched.
bool ParseIPv4(std::string_view text, std::array<std::uint8_t, 16>& ip) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        std::size_t digits = static_cast<std::size_t>(end - text.data());
        // Both limits are needed: "256" has few enough digits but too large a value, while "0001"
        // has a small value but four digits. Leading zeros stay decimal, so "010" is 10.
        if (ec != std::errc() || digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ip[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    // Leftover text, as in "1.2.3.4.5", fails here.
    return text.empty();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Groups of up to four hex digits separated by ':', with at most one "::". No embedded IPv4.
bool ParseIPv6(std::string_view text, std::array<std::uint8_t, 16>& ip) {
    // Groups before the "::" go to head and those after it to tail, because a tail group's place
    // is known only once all of them are counted.
    std::array<std::uint16_t, 8> head{}, tail{};
    std::size_t heads = 0, tails = 0;
    bool gap = false;
    std::size_t pos = 0;
    if (text.substr(0, 2) == "::") {
        gap = true;
        pos = 2;
    }
    while (pos < text.size()) {
        unsigned value = 0;
        std::size_t digits = 0;
        // Up to five digits are taken so that the check below can see a group that is too long:
        // "12345" stops at digits 5 and fails.
        while (pos < text.size() && HexDigit(text[pos]) >= 0 && digits < 5) {
            value = value * 16 + static_cast<unsigned>(HexDigit(text[pos]));
            ++pos;
            ++digits;
        }
        // The count is tested before the store, so a ninth group cannot be written past the
        // arrays.
        if (digits == 0 || digits > 4 || heads + tails >= 8) {
            return false;
        }
        (gap ? tail[tails++] : head[heads++]) = static_cast<std::uint16_t>(value);
        if (pos == text.size()) {
            break;
        }
        if (text[pos] != ':') {
            return false;
        }
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            if (gap) {
                return false;
            }
            gap = true;
            ++pos;
        } else if (pos == text.size()) {
            // A lone colon at the end, as in "1:", is refused; "1::" took the branch above and
            // ends the loop normally.
            return false;
        }
    }
    // A "::" has to stand for at least one group, so at most seven may be written beside it;
    // without it there must be exactly eight.
    if (gap ? heads + tails > 7 : heads != 8) {
        return false;
    }
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t k = 0; k < heads; ++k) {
        groups[k] = head[k];
    }
    for (std::size_t k = 0; k < tails; ++k) {
        // Tail groups are set against the end: "fe80::1:2" has tails 2, so they land in groups 6
        // and 7 and the zeros between remain.
        groups[8 - tails + k] = tail[k];
    }
    for (std::size_t k = 0; k < 8; ++k) {
        ip[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        ip[2 * k + 1] = static_cast<std::uint8_t>(groups[k]);
    }
    return true;
}

}  // namespace

bool CNetAddress::IsLoopback() const {
    if (family == 4) {
        return ip[0] == 127;
    }
    if (family == 6) {
        static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
        bool mapped = true;
        for (std::size_t k = 0; k < 10; ++k) {
            mapped = mapped && ip[k] == 0;
        }
        mapped = mapped && ip[10] == 0xff && ip[11] == 0xff;
        return ip == kLoopback || (mapped && ip[12] == 127);
    }
    return false;
}

// IPv6 is written with all eight groups and no "::", as in [0:0:0:0:0:0:0:1]:9000, which
// ParseEndpoint reads back. The "(none)" text for other families does not parse.
std::string CNetAddress::ToString() const {
    char buffer[64];
    if (family == 4) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
        return buffer;
    }
    if (family == 6) {
        std::string text = "[";
        for (std::size_t k = 0; k < 8; ++k) {
            std::snprintf(buffer, sizeof buffer, k == 0 ? "%x" : ":%x", (ip[2 * k] << 8) | ip[2 * k + 1]);
            text += buffer;
        }
        std::snprintf(buffer, sizeof buffer, "]:%u", port);
        return text + buffer;
    }
    return "(none)";
}

std::size_t CNetAddressHash::operator()(const CNetAddress& a) const {
    std::size_t h = a.family * 1315423911u + a.port;
    // All 16 bytes are hashed even for IPv4, so the unused ones must hold the same values in
    // addresses that should be found as equal.
    for (std::uint8_t b : a.ip) {
        h = h * 131 + b;
    }
    return h;
}

std::optional<CNetAddress> ParseEndpoint(std::string_view text, std::string& error) {
    // The last colon is the one before the port, since IPv6 has colons of its own: "[::1]:9000"
    // gives host "[::1]" and port "9000".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = "expected ADDRESS:PORT, got '" + std::string(text) + "'";
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    CNetAddress address;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing end with the end of the port refuses trailing text such as "80x". Port 0 is
    // accepted.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        error = "bad port '" + std::string(port) + "'";
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(value);
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address.family = 6;
        if (!ParseIPv6(host.substr(1, host.size() - 2), address.ip)) {
            error = "bad IPv6 address '" + std::string(host) + "'";
            return std::nullopt;
        }
        return address;
    }
    address.family = 4;
    if (!ParseIPv4(host, address.ip)) {
        error = "bad address '" + std::string(host) + "' (a dotted IPv4 address, [IPv6] or localhost)";
        return std::nullopt;
    }
    return address;
}

}  // namespace CPNS::Osc
