// One decoder per reply and push of the wire protocol that speaks of the tree: each reads a received message
// by the protocol table's field names into the tree's own records, or says it is not that message. The
// callers decide what a message that is not well formed means to them (quorvantis-ctl fails, the bridge
// asks again).
//
// Threads: pure functions; any thread, no lock.
#pragma once

#include <chai/wire/protocol.h>
#include <chai/wire/received.h>

#include <cstdint>
#include <optional>
#include <string>

#include "remote_tree.h"

namespace qvclient {

using CPNS::Osc::CReceived;

// The form of a reply or push that a control's kind decides (an unknown kind takes the text's form, which no
// well-formed message of another kind matches).
CPNS::Osc::MessageId InfoReplyOf(std::int32_t kind);
CPNS::Osc::MessageId ValueReplyOf(std::int32_t kind);
CPNS::Osc::MessageId RefreshOf(std::int32_t kind);

// /chai/device: the device without its inputs.
std::optional<CRemoteDevice> DecodeDevice(const CReceived& m);
// /chai/input: the input without its controls.
std::optional<CRemoteInput> DecodeInput(const CReceived& m);
// /chai/info/reply of a control of `kind`: the control with its info, without a value.
std::optional<CRemoteControl> DecodeInfo(const CReceived& m, std::int32_t kind);
// /chai/value/reply of a control of `kind`: its value, read and present.
std::optional<CValueReading> DecodeValue(const CReceived& m, std::int32_t kind);
// /chai/refresh: the value it carries, by the form its kind field names; nothing when it is not exactly
// that form.
std::optional<CValueReading> DecodeRefresh(const CReceived& m);
// The same read without the check, for a push shown as it came: the fields of its kind's form, where they
// are (a selector's places for a kind of no form).
CValueReading RefreshReading(const CReceived& m);

// /chai/item/reply: the item's value and text.
struct CItemReading {
    std::int32_t value = 0;
    std::optional<std::string> text;
};
std::optional<CItemReading> DecodeItem(const CReceived& m);
// Puts item `item` of a selector in place: its text, and its value where it is not its number. The items
// grow to hold it.
void SetItem(CRemoteControl& selector, std::size_t item, const CItemReading& reading);

}  // namespace qvclient
