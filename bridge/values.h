// Values between the readable address space and the host's wire: what a control's address and its value
// sub-addresses report, and what a client's argument sent to one of them asks the host to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chai/wire/encoder.h"
#include "chai/wire/received.h"
#include "mirror.h"

namespace qvbridge {

// A message as received (host replies and pushes, what plain OSC clients send), from the wire codec.
using CMessage = CPNS::Osc::CReceived;
using CArg = CPNS::Osc::CReceivedArg;
using CPNS::Osc::DecodeDatagram;

// Which address of a control: its own, or a value sub-address.
enum class Sub : std::uint8_t { Own, Raw, Bpm, Step, Text };
const char* SubName(Sub sub);  // "", "raw", "bpm", "step", "text"
// The sub-addresses a control has: raw and step for modifiers, bpm for the tempo, raw (the item number) for
// selectors, text for every control with a value.
std::vector<Sub> SubsOf(const CMirrorControl& control, bool tempo);

// One OSC value: 'f', 'i' or 's'.
struct CValue {
    char type = 0;
    float f = 0;
    std::int32_t i = 0;
    std::string s;

    friend bool operator==(const CValue&, const CValue&) = default;
};

// One OSC message with one value, as clients receive it.
std::vector<std::uint8_t> EncodeValue(const std::string& address, const CValue& value);
// A message of strings alone, from the wire codec.
using CPNS::Osc::EncodeStrings;

// A selector's item text ("" when it was not read), a view of the control's own text: used at once, under
// the mirror's lock.
std::string_view ItemText(const CMirrorControl& control, std::int32_t item);
// The value an address reports; nothing for a control without a value and for write-only addresses.
std::optional<CValue> ValueOf(const CMirrorControl& control, Sub sub);
// The OSCQuery type of an address ("f", "i", "s").
const char* TypeOf(const CMirrorControl& control, Sub sub);

// The tempo's scale on the wire: 1 BPM at raw 0, 281 at 65535. Its range is the host's own, 1 to 280, as
// quorvantis-ctl has it too: a set beyond is clamped.
inline constexpr double kMinBpm = 1.0;
inline constexpr double kMaxBpm = 280.0;
double RawToBpm(std::int32_t raw);
std::int32_t BpmToRaw(double bpm);

// What a set asks of the host.
struct CCommand {
    enum class Kind { Modifier, Selector, Text } kind = Kind::Modifier;
    std::int32_t value = 0;  // modifier raw or delta, selector item
    bool relative = false;
    std::string text;
};

// The command for one argument sent to (control, sub), or the reason it does not fit.
struct CSetResult {
    std::optional<CCommand> command;
    std::string error;
};
CSetResult ParseSet(const CMirrorControl& control, Sub sub, const CArg& arg);

}  // namespace qvbridge
