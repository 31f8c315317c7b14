// Builds OSC 1.0 messages and bundles. Strings stop at an embedded NUL, as they would on the wire anyway.
//
// Threads: a writer is used by one thread at a time; no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chai/wire/protocol.h"

namespace CPNS::Osc {

using Datagram = std::vector<std::uint8_t>;

class COscWriter {
  public:
    explicit COscWriter(std::string_view address);

    COscWriter& Int(std::int32_t value);
    COscWriter& Int64(std::int64_t value);  // 'h'
    COscWriter& Float(float value);         // 'f'
    COscWriter& Double(double value);       // 'd'
    COscWriter& Bool(bool value);           // 'T' or 'F', no data
    COscWriter& Impulse();                  // 'I', no data
    COscWriter& String(std::string_view text);
    COscWriter& Nil();
    // A text that may be absent: 's', or 'N' when absent.
    COscWriter& Text(const std::optional<std::string>& text);
    COscWriter& Blob(std::span<const std::uint8_t> bytes);

    // Writes the message into out, replacing its contents; the writer may then be reused with Reset.
    void Finish(Datagram& out) const;
    Datagram Finish() const;
    void Reset(std::string_view address);

  private:
    std::string m_address;
    std::string m_tags;
    Datagram m_data;
};

// A message of the table whose fields are all ints, given in the table's order (a request's tag first).
// Empty when the entry has other fields or another count: the caller named the wrong message.
Datagram Encode(const CProtocolEntry& entry, std::initializer_list<std::int32_t> fields);
inline Datagram Encode(MessageId id, std::initializer_list<std::int32_t> fields) {
    return Encode(Entry(id), fields);
}

// A message of strings alone (a list of names, an error's address and reason).
Datagram EncodeStrings(std::string_view address, const std::vector<std::string>& texts);

// A bundle of the given packets (messages or bundles), with the "immediately" time tag.
Datagram EncodeBundle(std::span<const Datagram> elements);

}  // namespace CPNS::Osc
