// CCHAIEngine: owner of the network library instance. It creates the instance under the host's engine name,
// turns the library's numbered notifications into named operations, keeps the network's global learning
// state, and offers the re-entrant engine lock that guards every change of the device tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "chai/chai.h"

class CHostPort;

class CCHAIEngine : public CPNS::ICHAI_NotificationHandler,
                    public CPNS::ICHAI_Timer_NotificationHandler,
                    public CPNS::ICHAI_SignalNotificationHandler {
  public:
    CCHAIEngine() = default;
    CCHAIEngine(const CCHAIEngine&) = delete;
    CCHAIEngine& operator=(const CCHAIEngine&) = delete;

    // Library notifications.
    void OnCHAI_Notification(CPNS::ICHAI* source, int code) override;
    void OnCHAI_DeviceDeclaration(CPNS::ICHAI* source, int code) override;
    void OnCHAI_DeviceDeletion(CPNS::ICHAI* source, CPT::CDeviceID device) override;
    void OnCHAI_Error(CPNS::ICHAI* source, int code) override;
    void OnCHAI_Warning(CPNS::ICHAI* source, const CPT::UTF8String& detail,
                        CPT::CombinedEnums<CPNS::Enums::WarningCodes> codes) override;
    ~CCHAIEngine() override;

    // Builds the derived class's devices and inputs; true when the library is to be started.
    virtual bool CreateCopperLanObjects() = 0;
    virtual void OnConnected() {}
    virtual void OnDisconnected() {}
    virtual void OnNetworkStable() {}
    virtual void OnNetworkChanged() {}
    virtual void OnGroupChanged() {}
    virtual void OnGlobalLearningChanged(bool /*state*/) {}

    // Expiry of the learning timer; signals of the network (global learning).
    void OnCHAI_Timer(CPNS::ICHAI* source, CPNS::ICHAI_Timer* timer) override;
    void OnCHAI_Signal(CPNS::ICHAI* source, unsigned short signal, unsigned short value) override;

    // Creates the instance (name may be null), registers, builds the objects and starts the library.
    // Answers what CreateCopperLanObjects answered, false when no instance could be made.
    bool Initialize(const char* name);
    // Unregisters and releases the instance; always true.
    bool DeInit();

    // The engine lock: the library's lock, counted per thread so that only the outermost pair reaches it.
    void Lock();
    void UnLock();

    bool IsGlobalLearning() const { return m_globalLearning.load(std::memory_order_acquire); }

    // The host, as the devices and inputs of this engine reach it; null unless the owner bound one. Bound
    // once, before any device exists.
    CHostPort* Host() const { return m_host; }

    // The library instance; null before Initialize and after DeInit. Devices and inputs read it directly.
    CPNS::ICHAI* m_chai = nullptr;

  protected:
    // Traces where the library's OSC endpoint listens, or why it does not, once the library is started.
    static void TraceEndpoint();
    // Stops every callback of the library to this object: unregisters it and stops the learning timer, under
    // the library's lock, so that a callback in flight has returned when it does. The most derived class
    // calls it first in its destructor; from then on no callback can meet the object half destroyed.
    void DetachHandlers();
    void BindHost(CHostPort* host) { m_host = host; }

    std::atomic<bool> m_globalLearning{false};
    std::atomic<CPNS::ICHAI_Timer*> m_learnTimer{nullptr};
    // Only the owning thread touches the count; the owner is read by every thread that asks for the lock.
    int32_t m_lockCount = 0;
    std::atomic<std::thread::id> m_lockOwner{};
    CPNS::ICHAI* m_lockedChai = nullptr;  // what the outermost Lock locked, for its UnLock
    std::mutex m_noLibrary;               // stands in for the library's lock while there is none
    CHostPort* m_host = nullptr;
};

// The host of an engine; null for no engine or an engine without a host.
inline CHostPort* HostOf(const CCHAIEngine* engine) {
    return engine != nullptr ? engine->Host() : nullptr;
}
