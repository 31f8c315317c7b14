// The requests of the wire protocol: which addresses exist, what arguments each takes and in what range.
// A request that passes ParseRequest is well-formed; whether its device and input exist is for the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "chai/wire/message.h"

namespace CPNS::Osc {

enum class RequestKind : std::uint8_t {
    Hello,
    Devices,
    Inputs,
    Property,
    Info,
    Item,
    Value,
    Query,
    Modifier,
    Selector,
    Text,
    Event,
    SourceLost,
    Signal,
    Subscribe,
    Unsubscribe,
    Bye,
};

// The numbers in wire order, the tag left out: /chai/info t dev in kind mode control is
// tag = t, n = {dev, in, kind, mode, control}.
struct COscRequest {
    RequestKind kind = RequestKind::Devices;
    bool tagged = false;  // a request that expects an answer
    std::int32_t tag = 0;
    std::array<std::int32_t, 6> n{};
    std::string text;  // the token of hello, the text of a text change

    // The number of a field named in the protocol's table (Field::Info::dev), the tag counted as a field.
    std::int32_t At(std::size_t field) const { return n[field - (tagged ? 1 : 0)]; }
};

struct CRequestError {
    std::int32_t tag = 0;
    std::int32_t code = 0;  // CPNS::Remote::ErrorCode
    std::string text;
};

// The most of a peer's own bytes an error text repeats.
constexpr std::size_t kEchoLimit = 32;
// text cut to kEchoLimit bytes, "..." marking a cut.
std::string EchoPrefix(std::string_view text);

// Maps one decoded message to a request, or says why it is refused.
bool ParseRequest(const COscMessage& message, COscRequest& out, CRequestError& error);

}  // namespace CPNS::Osc
