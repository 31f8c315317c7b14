// CCHAIEngine: owns the network library instance, turns its notifications into named operations, keeps the
// network's global learning state, and offers the re-entrant engine lock around the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "chai/chai.h"

class CCHAIEngine : public CPNS::ICHAI_NotificationHandler,
                    public CPNS::ICHAI_Timer_NotificationHandler,
                    public CPNS::ICHAI_SignalNotificationHandler {
  public:
    CCHAIEngine() = default;
    CCHAIEngine(const CCHAIEngine&) = delete;
    CCHAIEngine& operator=(const CCHAIEngine&) = delete;

    // Network notifications, in the library's order.
    void OnCHAI_Notification(CPNS::ICHAI* source, int code) override;
    void OnCHAI_DeviceDeclaration(CPNS::ICHAI* source, int code) override;
    void OnCHAI_DeviceDeletion(CPNS::ICHAI* source, CPT::CDeviceID device) override;
    void OnCHAI_Error(CPNS::ICHAI* source, int code) override;
    void OnCHAI_Warning(CPNS::ICHAI* source, const CPT::UTF8String& detail,
                        CPT::CombinedEnums<CPNS::Enums::WarningCodes> codes) override;
    ~CCHAIEngine() override;

    // The derived class creates its local devices and inputs; true when the library is to be started.
    virtual bool CreateCopperLanObjects() = 0;
    virtual void OnConnected() {}
    virtual void OnDisconnected() {}
    virtual void OnNetworkStable() {}
    virtual void OnNetworkChanged() {}
    virtual void OnGroupChanged() {}
    virtual void OnGlobalLearningChanged(bool /*learning*/) {}

    void OnCHAI_Timer(CPNS::ICHAI* source, CPNS::ICHAI_Timer* timer) override;
    void OnCHAI_Signal(CPNS::ICHAI* source, unsigned short signal, unsigned short value) override;

    // Creates the library instance under the name (UTF-8, or null for none), registers for its notifications
    // and signals, builds the objects and, when they were built, creates the learning timer and starts the
    // library. The result of CreateCopperLanObjects; false when no instance could be made.
    bool Initialize(const char* name);
    // Releases the library instance and everything it made. Always true.
    bool DeInit();

    // The engine lock: the library's lock, re-entrant per thread. Only the outermost Lock and UnLock of the
    // holding thread reach the library.
    void Lock();
    void UnLock();

    bool IsGlobalLearning() const { return m_globalLearning.load(); }

    // The library instance; null before Initialize and after DeInit. Devices and inputs use it directly.
    CPNS::ICHAI* m_chai = nullptr;

  protected:
    // Ends every engine callback (waiting for one in flight), so that a derived class may be torn down while
    // the library still runs. DeInit stays the one that releases the library.
    void StopNotifications();

  private:
    std::atomic<bool> m_globalLearning{false};
    CPNS::ICHAI_Timer* m_learnTimer = nullptr;
    int32_t m_lockCount = 0;                     // written by the holding thread only
    std::atomic<std::thread::id> m_lockOwner{};  // none while m_lockCount is 0
    CPNS::ICHAI* m_lockedChai = nullptr;         // what the outermost Lock locked, for its UnLock
    std::mutex m_noLibrary;                      // stands in for the library's lock while there is none
};
