// One entry of the MIDI map: which MIDI message drives which readable address, and how. The message is
// written as people write it in the map file ("cc 1 74", "cc14 1 7", "nrpn 2 300", "note 10 36", "pb 1",
// "pc 1", "at 1"; channels 1 to 16).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qvbridge::midi {

enum class MessageType { Cc, Cc14, Nrpn, Note, PitchBend, Program, Aftertouch };

struct CMidiKey {
    MessageType type = MessageType::Cc;
    int channel = 0;  // 0 to 15
    int number = 0;   // controller, NRPN parameter or note; 0 for pb, pc and at

    friend auto operator<=>(const CMidiKey&, const CMidiKey&) = default;
    // The largest value the message carries: 127, or 16383 for the 14-bit ones.
    int MaxValue() const;
};

// "cc 1 74" and back; nothing with the reason for text that is not one of the forms above.
std::optional<CMidiKey> ParseKey(const std::string& text, std::string& error);
std::string FormatKey(const CMidiKey& key);

enum class Mode { Absolute, Relative, RelativeBinaryOffset, RelativeSignedBit, Toggle, Trigger, Next, Prev };

std::optional<Mode> ParseMode(const std::string& text);
const char* ModeName(Mode mode);
bool IsRelative(Mode mode);

struct CBinding {
    CBinding() = default;
    CBinding(CMidiKey key_, std::string path_, Mode mode_ = Mode::Absolute, bool pickup_ = false,
             std::optional<double> step_ = std::nullopt)
        : key(key_), path(std::move(path_)), mode(mode_), pickup(pickup_), step(step_) {}

    CMidiKey key;
    std::string path;
    Mode mode = Mode::Absolute;
    bool pickup = false;
    std::optional<double> step;  // relative modes: the part of a modifier's range one tick moves

    friend bool operator==(const CBinding&, const CBinding&) = default;
};

// Why an entry cannot work as written (a mode its message cannot drive, a step out of range), empty when it
// can.
std::string CheckBinding(const CBinding& binding);

}  // namespace qvbridge::midi
