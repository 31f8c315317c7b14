/*
 * Translates between the text of a map entry and its typed form, and checks that the parts of a
 * finished entry fit together. ParseKey and FormatKey share one table, ParseMode and ModeName
 * another, so a name is read and written from the same row. Channels are 1 to 16 in text and 0 to
 * 15 in a key, and only these two key functions shift them. CheckBinding expects a binding that is
 * already filled in and returns the first reason against it.
 */
#include "midi_binding.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace qvbridge::midi {

namespace {

// `numbered` decides whether the text has a third word; `maxNumber` is read only when it does.
struct CTypeName {
    MessageType type;
    const char* name;
    bool numbered;
    int maxNumber;
};

// cc14 stops at 31 because its LSB travels on the controller 32 higher, so 31 pairs with 63. An
// nrpn number joins two 7-bit halves: 127 << 7 | 127 = 16383.
constexpr CTypeName kTypes[] = {
    {MessageType::Cc, "cc", true, 127},        {MessageType::Cc14, "cc14", true, 31},
    {MessageType::Nrpn, "nrpn", true, 16383},  {MessageType::Note, "note", true, 127},
    {MessageType::PitchBend, "pb", false, 0},  {MessageType::Program, "pc", false, 0},
    {MessageType::Aftertouch, "at", false, 0},
};

// The whole word must be a number: "12x" stops before the end and is refused, as is a value too
// large for int. "-1" does parse, so callers check the range themselves.
std::optional<int> Integer(const std::string& word) {
    int value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

struct CModeName {
    Mode mode;
    const char* name;
};

constexpr CModeName kModes[] = {
    {Mode::Absolute, "absolute"},
    {Mode::Relative, "relative"},
    {Mode::RelativeBinaryOffset, "relative-binary-offset"},
    {Mode::RelativeSignedBit, "relative-signed-bit"},
    {Mode::Toggle, "toggle"},
    {Mode::Trigger, "trigger"},
    {Mode::Next, "next"},
    {Mode::Prev, "prev"},
};

}  // namespace

// The 14-bit types carry two 7-bit halves, hence 16383; ScaleOnto and ScaleFrom divide and
// multiply by this.
int CMidiKey::MaxValue() const {
    switch (type) {
        case MessageType::Cc14:
        case MessageType::Nrpn:
        case MessageType::PitchBend:
            return 16383;
        default:
            return 127;
    }
}

// Splits at whitespace, so extra spaces do no harm, then lets the first word pick the table row
// that rules the rest. `error` is written only on failure.
std::optional<CMidiKey> ParseKey(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) {
        error = "an empty MIDI message";
        return std::nullopt;
    }
    for (const CTypeName& t : kTypes) {
        if (words[0] != t.name)
            continue;
        // The count includes the name: "cc 1 74" is three words, "pb 1" two. Surplus words are an
        // error too.
        std::size_t want = t.numbered ? 3 : 2;
        if (words.size() != want) {
            error = std::string("\"") + t.name + "\" takes " +
                    (t.numbered ? "a channel and a number" : "a channel") + ": \"" + t.name +
                    (t.numbered ? " CH NUM\"" : " CH\"");
            return std::nullopt;
        }
        auto channel = Integer(words[1]);
        if (!channel || *channel < 1 || *channel > 16) {
            error = "channel \"" + words[1] + "\" is not 1 to 16";
            return std::nullopt;
        }
        CMidiKey key;
        key.type = t.type;
        key.channel = *channel - 1;
        if (t.numbered) {
            auto number = Integer(words[2]);
            if (!number || *number < 0 || *number > t.maxNumber) {
                error = std::string("the number \"") + words[2] + "\" of " + t.name + " is not 0 to " +
                        std::to_string(t.maxNumber) +
                        (t.type == MessageType::Cc14 ? " (the MSB controller; its LSB is NUM+32)" : "");
                return std::nullopt;
            }
            // Types without a number keep 0, which is also what the decoder puts in their events,
            // so the keys compare equal.
            key.number = *number;
        }
        return key;
    }
    error = "unknown MIDI message \"" + words[0] + "\" (cc, cc14, nrpn, note, pb, pc or at)";
    return std::nullopt;
}

// Gives the form ParseKey reads back: channel 0, number 74 becomes "cc 1 74".
std::string FormatKey(const CMidiKey& key) {
    for (const CTypeName& t : kTypes) {
        if (t.type != key.type)
            continue;
        std::string text = std::string(t.name) + " " + std::to_string(key.channel + 1);
        if (t.numbered)
            text += " " + std::to_string(key.number);
        return text;
    }
    return "";
}

std::optional<Mode> ParseMode(const std::string& text) {
    for (const CModeName& m : kModes)
        if (text == m.name)
            return m.mode;
    return std::nullopt;
}

const char* ModeName(Mode mode) {
    for (const CModeName& m : kModes)
        if (m.mode == mode)
            return m.name;
    return "";
}

bool IsRelative(Mode mode) {
    return mode == Mode::Relative || mode == Mode::RelativeBinaryOffset || mode == Mode::RelativeSignedBit;
}

std::string CheckBinding(const CBinding& binding) {
    if (binding.path.empty() || binding.path[0] != '/')
        return "the path \"" + binding.path + "\" is not an address (it starts with /)";
    // Delta reads a single 7-bit value as a signed step, so the 14-bit types are refused here as
    // well.
    if (IsRelative(binding.mode) && binding.key.type != MessageType::Cc)
        return std::string("mode \"") + ModeName(binding.mode) + "\" takes a cc message (encoders send cc)";
    if (binding.step && !IsRelative(binding.mode) && binding.mode != Mode::Next && binding.mode != Mode::Prev)
        return "\"step\" is for the relative modes and next/prev";
    // Written as a negated range so that NaN, which fails each comparison, is refused too.
    if (binding.step && !(*binding.step > 0 && *binding.step <= 1))
        return "\"step\" is a part of the range, above 0 and at most 1";
    if (binding.pickup && binding.mode != Mode::Absolute)
        return "\"pickup\" is for the absolute mode";
    return "";
}

}  // namespace qvbridge::midi
