// Base of the MIDI input, output and stream devices: open state, driver names, device id, error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CMidiDevice {
  public:
    // Device id while nothing is open (-1 is the MIDI mapper).
    static constexpr int kNoDevice = -2;
    static constexpr int kMapper = -1;
    // "Not given" for a callback or an instance: the device supplies its own.
    static constexpr uintptr_t kAbsent = ~uintptr_t{0};

    explicit CMidiDevice(const char* className = "CMidiDevice");
    virtual ~CMidiDevice();
    CMidiDevice(const CMidiDevice&) = delete;
    CMidiDevice& operator=(const CMidiDevice&) = delete;

    virtual int Open(int deviceId, uintptr_t callback, uintptr_t instance, uint32_t flags);
    virtual int Open(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags);
    virtual void OnOpened() {}
    virtual int Reset() { return 1; }
    virtual int Close();
    virtual void OnClosed() {}
    virtual uint32_t Message(uint32_t message, uintptr_t param1, uintptr_t param2);
    virtual const char* GetErrorText(uint32_t error);
    virtual int GetDeviceId() const { return m_deviceId; }

    bool IsOpen() const { return m_isOpen != 0; }
    const char* GetName() const { return m_name; }
    const char* GetLastName() const { return m_lastName; }
    const char* GetClassName() const { return m_className; }

  protected:
    void MarkOpen(int deviceId);
    // Opens the first driver from the mapper (-1) to count - 1 whose name is this one, by id.
    int OpenNamed(const char* name, uintptr_t callback, uintptr_t instance, uint32_t flags,
                  const std::vector<std::string>& namesFromMapper);

    int m_isOpen = 0;
    char m_name[32] = {};
    char m_lastName[32] = {};
    int m_deviceId = kNoDevice;
    char m_errorText[256] = {};
    const char* m_className;
};
