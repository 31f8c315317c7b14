/*
 * Parses a range into a network address and a prefix length, then tests addresses against it bit
 * by bit. IPv4-mapped IPv6 input is reduced to IPv4 both when parsing and when matching, so the
 * two sides meet in one form. A range built without ParseCidr must hold its network in that form
 * too, as Contains reduces only the address.
 */
#include "cidr.h"

#include <charconv>
#include <vector>

namespace qvbridge {

namespace ip = boost::asio::ip;

namespace {

std::vector<unsigned char> Bytes(const ip::address& a) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

ip::address Plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

// Both vectors must hold at least `prefix` bits; Contains compares the families first for this
// reason. Bits count from the top of each byte: bit 10 is mask 0x20 of byte 1. Prefix 0 matches
// everything.
bool PrefixEqual(const std::vector<unsigned char>& x, const std::vector<unsigned char>& y, unsigned prefix) {
    for (unsigned bit = 0; bit < prefix; ++bit) {
        unsigned mask = 0x80u >> (bit % 8);
        if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CCidr::Contains(const ip::address& address) const {
    ip::address a = Plain(address);
    if (a.is_v4() != network.is_v4()) {
        return false;
    }
    return PrefixEqual(Bytes(a), Bytes(network), prefix);
}

std::string CCidr::ToString() const {
    return network.to_string() + "/" + std::to_string(prefix);
}

std::optional<CCidr> ParseCidr(std::string_view text, std::string& why) {
    std::size_t slash = text.find('/');
    boost::system::error_code ec;
    ip::address network = ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) {
        why = "not an address: " + std::string(text.substr(0, slash));
        return std::nullopt;
    }
    network = Plain(network);
    // The limit follows the reduced address, so a mapped network takes a prefix of 0 to 32.
    // Without a slash the full width stays, a range of one address.
    unsigned most = network.is_v4() ? 32 : 128;
    unsigned prefix = most;
    if (slash != std::string_view::npos) {
        std::string_view bits = text.substr(slash + 1);
        auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // from_chars stops at the first character that is no digit, so the end check is what
        // refuses "24x".
        if (bits.empty() || err != std::errc() || end != bits.data() + bits.size() || prefix > most) {
            why = "a prefix length 0 to " + std::to_string(most) + " after the /";
            return std::nullopt;
        }
    }
    std::vector<unsigned char> bytes = Bytes(network);
    for (unsigned bit = prefix; bit < most; ++bit) {
        if ((bytes[bit / 8] & (0x80u >> (bit % 8))) != 0) {
            why = "bits set beyond the prefix /" + std::to_string(prefix);
            return std::nullopt;
        }
    }
    return CCidr{network, prefix};
}

}  // namespace qvbridge
