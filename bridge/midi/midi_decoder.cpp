/*
 * Turns raw channel messages into events whose keys can be compared with those of the bindings.
 * Only ControlChange keeps state, per channel: the last MSBs and the selected parameter. That
 * makes order matter: an MSB has to come before its LSB, and a parameter selection before its data
 * entry. The other methods mask their input and build one event.
 */
#include "midi_decoder.h"

namespace qvbridge::midi {

namespace {

CMidiEvent Event(MessageType type, int channel, int number, int value) {
    CMidiEvent e;
    e.key.type = type;
    e.key.channel = channel & 15;
    e.key.number = number;
    e.value = value;
    return e;
}

}  // namespace

// One controller can yield up to three events, the plain cc first. Controller 7 at 100 gives cc 7
// = 100 and a coarse cc14 7 = 12800; controller 39 at 5 then gives cc 39 = 5 and cc14 7 = 12805.
std::vector<CMidiEvent> CDecoder::ControlChange(int channel, int controller, int value) {
    channel &= 15;
    controller &= 127;
    value &= 127;
    CChannel& c = m_channels[static_cast<std::size_t>(channel)];
    std::vector<CMidiEvent> events;
    CMidiEvent plain = Event(MessageType::Cc, channel, controller, value);
    // -1 marks a half not yet received, so data entry counts only after both. Halves 2 and 44
    // select parameter 2 << 7 | 44 = 300.
    bool selected = c.nrpn && c.paramMsb >= 0 && c.paramLsb >= 0;
    int parameter = selected ? c.paramMsb << 7 | c.paramLsb : -1;
    switch (controller) {
        case 99:
        case 98:
        case 101:
        case 100:
            plain.selection = true;
            if (controller == 99 || controller == 101)
                c.paramMsb = value;
            else
                c.paramLsb = value;
            // RPN selection (101, 100) shares the two halves but clears this flag, so data entry
            // after it yields no nrpn event.
            c.nrpn = controller == 99 || controller == 98;
            events.push_back(plain);
            return events;
        default:
            break;
    }
    events.push_back(plain);
    if (controller < 32) {
        c.msb[static_cast<std::size_t>(controller)] = value;
        CMidiEvent wide = Event(MessageType::Cc14, channel, controller, value << 7);
        wide.coarse = true;
        events.push_back(wide);
    } else if (controller < 64) {
        // The MSB is kept between calls, so an LSB sent alone makes a fine move around it.
        int msb = c.msb[static_cast<std::size_t>(controller - 32)];
        events.push_back(Event(MessageType::Cc14, channel, controller - 32, msb << 7 | value));
    }
    if (parameter >= 0 && controller == 6) {
        c.dataMsb = value;
        CMidiEvent data = Event(MessageType::Nrpn, channel, parameter, value << 7);
        data.coarse = true;
        events.push_back(data);
    } else if (parameter >= 0 && controller == 38) {
        events.push_back(Event(MessageType::Nrpn, channel, parameter, c.dataMsb << 7 | value));
    }
    return events;
}

CMidiEvent CDecoder::Note(int channel, int note, int velocity) {
    return Event(MessageType::Note, channel, note & 127, velocity & 127);
}

CMidiEvent CDecoder::PitchBend(int channel, int value) {
    return Event(MessageType::PitchBend, channel, 0, value & 0x3FFF);
}

CMidiEvent CDecoder::Program(int channel, int program) {
    return Event(MessageType::Program, channel, 0, program & 127);
}

CMidiEvent CDecoder::Aftertouch(int channel, int value) {
    return Event(MessageType::Aftertouch, channel, 0, value & 127);
}

}  // namespace qvbridge::midi
