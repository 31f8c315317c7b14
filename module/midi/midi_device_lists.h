// The installed MIDI input and output drivers, less those the application profile tells us to ignore.
#pragma once

#include <string>
#include <vector>

#include "platform/midi.h"

class CMidiInDeviceList {
  public:
    virtual ~CMidiInDeviceList() = default;
    virtual void Clear();
    // Rebuilds the list; returns how many drivers it holds.
    int Load();
    int GetCount() const { return static_cast<int>(m_names.size()); }

    std::vector<std::string> m_names;
    std::vector<platform::MidiInCaps> m_caps;
    std::vector<int> m_ids;

  protected:
    virtual bool UnderDebugger() const;
};

class CMidiOutDeviceList {
  public:
    virtual ~CMidiOutDeviceList() = default;
    virtual void Clear();
    // Rebuilds the list, the MIDI mapper first; returns how many drivers it holds.
    int Load();
    int GetCount() const { return static_cast<int>(m_names.size()); }

    std::vector<std::string> m_names;
    std::vector<platform::MidiOutCaps> m_caps;
    std::vector<int> m_ids;

  protected:
    virtual bool UnderDebugger() const;
};
