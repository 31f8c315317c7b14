// Turns the MIDI messages of one input into the events the map is written in: a controller is a "cc", and
// also the MSB or LSB of a "cc14" or, after NRPN parameter selection (controllers 99 and 98), data entry
// (6 and 38) of an "nrpn"; notes, pitch bend, program change and channel pressure are events of their own.
#pragma once

#include <array>
#include <vector>

#include "midi_binding.h"

namespace qvbridge::midi {

struct CMidiEvent {
    CMidiKey key;
    int value = 0;           // 0 to key.MaxValue()
    bool selection = false;  // an NRPN/RPN parameter selection, which drives nothing by itself
    bool coarse = false;     // the MSB of a 14-bit value, whose LSB may follow

    // A press: a value above 0 (a note on, a button down); program changes always are.
    bool Press() const { return value > 0 || key.type == MessageType::Program; }
};

class CDecoder {
  public:
    std::vector<CMidiEvent> ControlChange(int channel, int controller, int value);
    // Velocity 0: a note off.
    CMidiEvent Note(int channel, int note, int velocity);
    CMidiEvent PitchBend(int channel, int value);
    CMidiEvent Program(int channel, int program);
    CMidiEvent Aftertouch(int channel, int value);

  private:
    struct CChannel {
        std::array<int, 32> msb{};  // last MSB of each 14-bit controller
        int paramMsb = -1, paramLsb = -1;
        bool nrpn = false;  // the selected parameter is an NRPN (not an RPN)
        int dataMsb = 0;
    };
    std::array<CChannel, 16> m_channels{};
};

}  // namespace qvbridge::midi
