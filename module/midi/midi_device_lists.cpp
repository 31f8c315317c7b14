/*
 * Builds lists of the MIDI input and output drivers from what the system reports, leaving out
 * those the profile marks as ignored. Both Load methods empty their list and then run one shared
 * template, which differs only in the first id and the driver calls handed to it. Name, capability
 * record and driver id go into three parallel vectors, so one index selects the same driver in
 * each.
 */
#include "midi/midi_device_lists.h"

#include <cstring>

#include "base/trace.h"
#include "platform/debugger.h"
#include "platform/midi_backend.h"
#include "platform/profile.h"

namespace {

// Reads every driver's capabilities and keeps those the profile does not ignore.
template <class Caps, class GetCaps, class NameOf>
void LoadDrivers(bool input, int firstId, int count, bool debugging, GetCaps getCaps, NameOf nameOf,
                 std::vector<std::string>& names, std::vector<Caps>& caps, std::vector<int>& ids) {
    if (input)
        TraceMessage(kTraceMidiDriver, "CMidiInDeviceList::Load(): start\n");
    else
        TraceMessage(kTraceMidi, "CMidiOutDeviceList::Load(): start\n");
    // The counter must stay signed: outputs start at -1, and the cast passes that to the driver
    // call as 0xFFFFFFFF, the mapper. With a count of 0 the mapper is still asked for once.
    for (int id = firstId; id < count; ++id) {
        Caps c{};
        if (getCaps(static_cast<uint32_t>(id), &c, static_cast<uint32_t>(sizeof c)) != platform::kMmNoError)
            continue;
        // The full name: the record holds 31 characters of it (JACK's "client:port" names are longer).
        std::string name = nameOf(static_cast<uint32_t>(id));
        if (name.empty())
            name.assign(c.name, strnlen(c.name, sizeof c.name));
        // The name is the profile key, so it has to be settled, with its fallback, before either
        // lookup.
        if (platform::ProfileGetInt("MIDIIgnore", name.c_str(), 0) != 0) {
            TraceMessage(kTraceMidiDriver,
                         input ? "  Ignored input driver \"%s\"!\n" : "  Ignored output driver \"%s\"!\n",
                         name.c_str());
            continue;
        }
        if (debugging && platform::ProfileGetInt("MIDIIgnoreDebug", name.c_str(), 0) != 0) {
            TraceMessage(kTraceMidiDriver,
                         input ? "  Ignored input driver \"%s\" in debug mode!\n"
                               : "  Ignored output driver \"%s\" in debug mode!\n",
                         name.c_str());
            continue;
        }
        TraceMessage(kTraceMidiDriver,
                     input ? "MIDI Input driver \"%s\" ID %d added to list\n"
                           : "MIDI Output driver \"%s\" ID %d added to list\n",
                     name.c_str(), id);
        // Skipped drivers leave gaps, so a position is not an id: with driver 1 of 0 to 2 ignored,
        // the ids are 0 and 2, and position 1 means driver 2.
        names.push_back(name);
        caps.push_back(c);
        ids.push_back(id);
    }
    if (input)
        TraceMessage(kTraceMidiDriver, "CMidiInDeviceList::Load(): end\n");
    else
        TraceMessage(kTraceMidi, "CMidiOutDeviceList::Load(): end\n");
}

}  // namespace

void CMidiInDeviceList::Clear() {
    m_names.clear();
    m_caps.clear();
    m_ids.clear();
}

bool CMidiInDeviceList::UnderDebugger() const {
    return platform::IsDebuggerPresent();
}

int CMidiInDeviceList::Load() {
    Clear();
    LoadDrivers(true, 0, static_cast<int>(platform::MidiInGetNumDevs()), UnderDebugger(),
                platform::MidiInGetDevCaps, platform::MidiInDriverName, m_names, m_caps, m_ids);
    return GetCount();
}

void CMidiOutDeviceList::Clear() {
    m_names.clear();
    m_caps.clear();
    m_ids.clear();
}

bool CMidiOutDeviceList::UnderDebugger() const {
    return platform::IsDebuggerPresent();
}

int CMidiOutDeviceList::Load() {
    Clear();
    // Starting at -1 puts the mapper at the front, unless its capabilities cannot be read or the
    // profile ignores it.
    LoadDrivers(false, -1, static_cast<int>(platform::MidiOutGetNumDevs()), UnderDebugger(),
                platform::MidiOutGetDevCaps, platform::MidiOutDriverName, m_names, m_caps, m_ids);
    return GetCount();
}
