// The user exit's side of the host port: each typed operation as the one host call it is.
#pragma once

#include "base/host_port.h"

// A forward declaration is enough for a reference member; only the implementation needs the full
// class.
class CCHAIUserExit;

// An adapter without state of its own: it forwards to one user exit and holds nothing but the
// reference to it.
class CUserExitPort final : public CHostPort {
  public:
    // The user exit is borrowed, not owned, and must outlive the port.
    explicit CUserExitPort(CCHAIUserExit& userExit) : m_userExit(userExit) {}
    ~CUserExitPort() override = default;

    int32_t HostVersion() const override;
    const std::string& HostProductName() const override;
    const std::string& HostProductDescription() const override;
    const std::string& HostSerialNumber() const override;

    // From here on the operations are not const: they send requests, and two identical reads may
    // give different answers.
    int32_t TrackCount() override;
    double Tempo() override;
    void SetTempo(double bpm) override;
    // The token is borrowed for the length of the call; the port does not keep it.
    int32_t QueryFeature(int32_t track, int32_t position, const char* token) override;

    std::string TrackName(int32_t track) override;
    int32_t PerformanceCount(int32_t track) override;
    std::string PerformanceName(int32_t track, int32_t performance) override;
    int32_t CurrentPerformance(int32_t track) override;
    void SelectPerformance(int32_t track, int32_t performance) override;
    int32_t BankCount(int32_t track) override;
    int32_t CurrentBank(int32_t track) override;
    std::string BankName(int32_t track, int32_t bank) override;
    void SelectBank(int32_t track, int32_t bank) override;
    int32_t PlugInCount(int32_t track) override;
    bool PlugInPresent(int32_t track, int32_t position) override;
    int32_t AvailablePlugInCount() override;
    PlugInEntryRecord AvailablePlugIn(int32_t index) override;
    // Takes the record by reference because the call may write to it; the other operations take
    // their arguments by value or as a borrowed token.
    void LoadPlugIn(PlugInEntryRecord& entry) override;
    void UnloadPlugIn(int32_t track, int32_t position) override;

    std::string PlugInInputName(int32_t track, int32_t position) override;
    std::string PlugInTitle(int32_t track, int32_t position) override;
    int32_t PlugInVersion(int32_t track, int32_t position) override;
    int32_t ProgramCount(int32_t track, int32_t position) override;
    int32_t CurrentProgram(int32_t track, int32_t position) override;
    std::string ProgramName(int32_t track, int32_t position, int32_t program) override;
    void SelectProgram(int32_t track, int32_t position, int32_t program) override;
    int32_t ParameterCount(int32_t track, int32_t position) override;
    ParameterRecord ParameterInfo(int32_t track, int32_t position, int32_t index) override;
    void SetParameter(int32_t track, int32_t position, int32_t index, double value) override;

  private:
    // Being a reference, it cannot be null or be pointed elsewhere, which also rules out assigning
    // one port to another.
    CCHAIUserExit& m_userExit;
};
