// The wire form of the controller side's messages: one OSC message each, its fields in the order of the
// protocol's table (chai/wire/protocol.h).
#pragma once

#include <string_view>

#include "chai/controller.h"
#include "chai/wire/encoder.h"

namespace CPNS::Osc {

// Encodes message with the given tag in place of its own (pushes carry none).
void EncodeReply(const Remote::CMessage& message, std::int32_t tag, COscWriter& writer, Datagram& out);

void EncodeError(std::int32_t tag, std::int32_t code, std::string_view text, COscWriter& writer,
                 Datagram& out);

}  // namespace CPNS::Osc
