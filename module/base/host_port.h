// CHostPort: the host as the devices and inputs see it, the typed operations they use and nothing more.
// Each operation is one request of the opcode protocol; its flag is fixed here, not chosen by the caller:
//   Get     the module reads a value from the host (FlagGet)
//   Set     the module orders the host to change something (FlagSet)
//   plain   no flag (the host answers the question as it always did)
// Texts come back as UTF-8, converted from the record's field; without an answer they are empty.
//
// Any thread, no lock: each operation runs on the calling thread and may nest inside a host's request.
#pragma once

#include <cstdint>
#include <string>

#include <quorvantis/userexit.h>

class CHostPort {
  public:
    CHostPort() = default;
    CHostPort(const CHostPort&) = delete;
    CHostPort& operator=(const CHostPort&) = delete;

    // What the host said about itself: its version ((major << 16) + minor), and its texts (UTF-8) once the
    // host has initialized the module.
    virtual int32_t HostVersion() const = 0;
    virtual const std::string& HostProductName() const = 0;
    virtual const std::string& HostProductDescription() const = 0;
    virtual const std::string& HostSerialNumber() const = 0;

    // The engine.
    virtual int32_t TrackCount() = 0;       // Get
    virtual double Tempo() = 0;             // Get; 0 when the host leaves it unanswered
    virtual void SetTempo(double bpm) = 0;  // Set
    // Whether the host offers `token` for a track (position -1) or a plug-in.
    virtual int32_t QueryFeature(int32_t track, int32_t position, const char* token) = 0;  // Get

    // Tracks.
    virtual std::string TrackName(int32_t track) = 0;                             // plain
    virtual int32_t PerformanceCount(int32_t track) = 0;                          // plain
    virtual std::string PerformanceName(int32_t track, int32_t performance) = 0;  // plain
    virtual int32_t CurrentPerformance(int32_t track) = 0;                        // plain
    virtual void SelectPerformance(int32_t track, int32_t performance) = 0;       // Set
    virtual int32_t BankCount(int32_t track) = 0;                                 // plain
    virtual int32_t CurrentBank(int32_t track) = 0;                               // plain
    virtual std::string BankName(int32_t track, int32_t bank) = 0;                // Get
    virtual void SelectBank(int32_t track, int32_t bank) = 0;                     // Set
    virtual int32_t PlugInCount(int32_t track) = 0;                               // plain
    virtual bool PlugInPresent(int32_t track, int32_t position) = 0;              // plain
    virtual int32_t AvailablePlugInCount() = 0;                                   // plain
    // The host's entry `index` of its list of available plug-ins (first = index, second = -1 when asked).
    virtual PlugInEntryRecord AvailablePlugIn(int32_t index) = 0;  // Get
    // Loads the entry's plug-in on track `first` at position `second` (-1: the first free one).
    virtual void LoadPlugIn(PlugInEntryRecord& entry) = 0;           // Set
    virtual void UnloadPlugIn(int32_t track, int32_t position) = 0;  // Set

    // Plug-ins.
    virtual std::string PlugInInputName(int32_t track, int32_t position) = 0;               // Get
    virtual std::string PlugInTitle(int32_t track, int32_t position) = 0;                   // Get
    virtual int32_t PlugInVersion(int32_t track, int32_t position) = 0;                     // plain
    virtual int32_t ProgramCount(int32_t track, int32_t position) = 0;                      // Get
    virtual int32_t CurrentProgram(int32_t track, int32_t position) = 0;                    // Get
    virtual std::string ProgramName(int32_t track, int32_t position, int32_t program) = 0;  // Get
    virtual void SelectProgram(int32_t track, int32_t position, int32_t program) = 0;       // Set
    virtual int32_t ParameterCount(int32_t track, int32_t position) = 0;                    // Get
    // The host's record of one parameter: value and texts as the host wrote them.
    virtual ParameterRecord ParameterInfo(int32_t track, int32_t position, int32_t index) = 0;    // Get
    virtual void SetParameter(int32_t track, int32_t position, int32_t index, double value) = 0;  // Set

  protected:
    virtual ~CHostPort() = default;
};
