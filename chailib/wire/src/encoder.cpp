/*
 * Builds OSC messages and bundles as big-endian bytes padded to four. COscWriter gathers type tags
 * and argument data in two buffers, because the tags come first on the wire but are complete only
 * after the last argument; Finish joins them behind the address. Encode and EncodeStrings are
 * short ways through the same writer, and EncodeBundle wraps finished messages.
 */
#include "chai/wire/encoder.h"

#include <algorithm>
#include <cstring>

namespace CPNS::Osc {

namespace {

void PutBE32(Datagram& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void PutString(Datagram& out, std::string_view text) {
    // Cuts the text at its first zero byte, since a reader stops there and would take the rest for
    // the next argument.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    out.insert(out.end(), text.begin(), text.end());
    // Adds one to four zeros, so there is always a terminator: "abc" gets one, "abcd" four.
    out.resize(out.size() + 4 - text.size() % 4, 0);
}

}  // namespace

COscWriter::COscWriter(std::string_view address) {
    Reset(address);
}

void COscWriter::Reset(std::string_view address) {
    m_address.assign(address);
    m_tags.clear();
    // The comma is there even with no arguments; DecodeMessage strips it.
    m_tags.push_back(',');
    m_data.clear();
}

COscWriter& COscWriter::Int(std::int32_t value) {
    m_tags.push_back('i');
    PutBE32(m_data, static_cast<std::uint32_t>(value));
    return *this;
}

COscWriter& COscWriter::Int64(std::int64_t value) {
    m_tags.push_back('h');
    PutBE32(m_data, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
    PutBE32(m_data, static_cast<std::uint32_t>(value));
    return *this;
}

COscWriter& COscWriter::Float(float value) {
    m_tags.push_back('f');
    std::uint32_t bits;
    // Copies the float's bits unchanged, so that they go out in the same byte order as an integer.
    std::memcpy(&bits, &value, sizeof bits);
    PutBE32(m_data, bits);
    return *this;
}

COscWriter& COscWriter::Double(double value) {
    m_tags.push_back('d');
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutBE32(m_data, static_cast<std::uint32_t>(bits >> 32));
    PutBE32(m_data, static_cast<std::uint32_t>(bits));
    return *this;
}

COscWriter& COscWriter::Bool(bool value) {
    // The tag itself is the value, so nothing is added to m_data.
    m_tags.push_back(value ? 'T' : 'F');
    return *this;
}

COscWriter& COscWriter::Impulse() {
    m_tags.push_back('I');
    return *this;
}

COscWriter& COscWriter::String(std::string_view text) {
    m_tags.push_back('s');
    PutString(m_data, text);
    return *this;
}

COscWriter& COscWriter::Nil() {
    m_tags.push_back('N');
    return *this;
}

COscWriter& COscWriter::Text(const std::optional<std::string>& text) {
    // Either tag fits a 'T' in a protocol pattern, which TypesMatch takes as text or nil, not as
    // the true that Bool writes.
    return text ? String(*text) : Nil();
}

COscWriter& COscWriter::Blob(std::span<const std::uint8_t> bytes) {
    m_tags.push_back('b');
    PutBE32(m_data, static_cast<std::uint32_t>(bytes.size()));
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    // The outer % 4 turns a padding of four into none: 5 bytes get three zeros, 8 bytes get none.
    m_data.resize(m_data.size() + (4 - bytes.size() % 4) % 4, 0);
    return *this;
}

void COscWriter::Finish(Datagram& out) const {
    out.clear();
    // The extra 8 covers the padding of the address and the tags, at most four bytes each.
    out.reserve(m_address.size() + m_tags.size() + m_data.size() + 8);
    PutString(out, m_address);
    PutString(out, m_tags);
    out.insert(out.end(), m_data.begin(), m_data.end());
}

Datagram COscWriter::Finish() const {
    Datagram out;
    Finish(out);
    return out;
}

Datagram Encode(const CProtocolEntry& entry, std::initializer_list<std::int32_t> fields) {
    // Serves only entries whose arguments are all 'i'. Another type or a wrong number of fields
    // gives an empty datagram, which callers have to check for.
    if (fields.size() != entry.types.size() || entry.types.find_first_not_of('i') != std::string_view::npos) {
        return {};
    }
    COscWriter w(entry.address);
    for (std::int32_t value : fields) {
        w.Int(value);
    }
    return w.Finish();
}

Datagram EncodeStrings(std::string_view address, const std::vector<std::string>& texts) {
    COscWriter m(address);
    for (const std::string& t : texts) {
        m.String(t);
    }
    return m.Finish();
}

Datagram EncodeBundle(std::span<const Datagram> elements) {
    static constexpr std::uint8_t kHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    Datagram out(kHeader, kHeader + 8);
    PutBE32(out, 0);
    PutBE32(out, 1);  // "immediately"
    for (const Datagram& element : elements) {
        // Elements are copied without padding, so each must already be a multiple of four bytes
        // long, as Finish leaves them.
        PutBE32(out, static_cast<std::uint32_t>(element.size()));
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

}  // namespace CPNS::Osc
