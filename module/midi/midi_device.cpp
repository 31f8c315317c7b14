/*
 * Holds the open state that MIDI devices share: the base Open calls fail, and Close puts the state
 * back before it calls OnClosed.
 */
#include "midi/midi_device.h"

#include <cstdio>

#include "base/trace.h"

CMidiDevice::CMidiDevice(const char* className) : m_className(className) {}

CMidiDevice::~CMidiDevice() = default;

int CMidiDevice::Open(int, uintptr_t, uintptr_t, uint32_t) {
    return 0;
}

int CMidiDevice::Open(const char*, uintptr_t, uintptr_t, uint32_t) {
    return 0;
}

int CMidiDevice::Close() {
    m_name[0] = 0;
    m_isOpen = 0;
    m_deviceId = kNoDevice;
    OnClosed();
    return 1;
}

uint32_t CMidiDevice::Message(uint32_t, uintptr_t, uintptr_t) {
    return 0;
}

const char* CMidiDevice::GetErrorText(uint32_t) {
    m_errorText[0] = 0;
    return m_errorText;
}

void CMidiDevice::MarkOpen(int deviceId) {
    m_isOpen = 1;
    m_deviceId = deviceId;
    OnOpened();
}

int CMidiDevice::OpenNamed(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags,
                           const std::vector<std::string>& namesFromMapper) {
    // An empty name could otherwise match a driver listed as an empty string because its
    // capabilities were unreadable.
    if (!name || !*name)
        return 0;
    for (size_t i = 0; i < namesFromMapper.size(); ++i) {
        if (namesFromMapper[i] != name)
            continue;
        // Entry 0 stands for the mapper, so a match at index 3 opens device 2.
        int id = static_cast<int>(i) - 1;
        TraceMessage(kTraceMidi, "%s::Open(\"%s\" %d) start\n", m_className, name, id);
        if (!Open(id, callback, instance, flags))
            return 0;
        // Copied after Open, because a derived Open may first call Close, which clears m_name.
        std::snprintf(m_name, sizeof m_name, "%s", name);
        std::snprintf(m_lastName, sizeof m_lastName, "%s", name);
        return 1;
    }
    TraceMessage(kTraceMidi, "%s::Open(\"%s\") failed!\n", m_className, name);
    return 0;
}
