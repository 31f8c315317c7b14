// One library instance: the lock, the registrations, the devices and timers it made, its declarations.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chai/objects.h"
#include "recursive_lock.h"

namespace chai {

class CDevice;
class CTimer;

class CInstance final : public CPNS::ICHAI, public std::enable_shared_from_this<CInstance> {
  public:
    CInstance(std::int32_t id, const char* name) : m_id(id), m_name(name) {}

    void Release() override;
    void Lock() override { m_lock.Lock(); }
    void Unlock() override { m_lock.Unlock(); }
    bool RedeclareDevices() override;
    CPNS::ILocalDevice* CreateLocalDevice(
        CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) override;
    bool DeleteLocalDevice(CPNS::IBaseLocalDevice* device) override;
    bool Start() override;
    CPNS::ICHAI_Timer* CreateTimer(CPNS::ICHAI_Timer_NotificationHandler* handler) override;
    bool DeleteTimer(CPNS::ICHAI_Timer* timer) override;
    bool RegisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler* handler) override;
    bool UnregisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler* handler) override;
    bool RegisterNotificationHandler(CPNS::ICHAI_NotificationHandler* handler) override;
    bool UnregisterNotificationHandler(CPNS::ICHAI_NotificationHandler* handler) override;

    CRecursiveLock& LibraryLock() { return m_lock; }
    std::int32_t Id() const { return m_id; }
    const CPT::UTF8String& Name() const { return m_name; }

    // Runs one handler call; an exception that escapes it becomes a warning instead of ending the thread.
    template <typename F>
    void Invoke(const char* what, F&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            PostWarning(std::string(what) + " threw: " + e.what(), CPNS::Enums::WC_CallbackException);
        } catch (...) {
            PostWarning(std::string(what) + " threw", CPNS::Enums::WC_CallbackException);
        }
    }

    // Callbacks to this instance's handlers, queued for the network thread; each checks, under the library
    // lock, that the instance and its handler are still there.
    void PostNotification(int code);
    void PostDeclaration(int code);
    void PostDeletion(CPT::CDeviceID id);
    void PostError(int code);
    void PostWarning(std::string detail, CPNS::Enums::WarningCodes codes);
    void PostSignal(unsigned short signal, unsigned short value);

    // Start without the transport's endpoint.
    bool StartOnNetwork();

    // Testing hooks.
    bool Disconnect();
    bool Reconnect();

    // With the library lock and the network mutex held:
    bool Visible() const { return m_started && m_connected && !m_released; }
    // Declares every device not yet declared; returns those newly declared, in creation order.
    std::vector<std::shared_ptr<CDevice>> DeclareAll();
    // Takes a device and everything below it off the network and out of this instance.
    void RemoveDevice(const std::shared_ptr<CDevice>& device, std::vector<CPT::CDeviceID>& leftNetwork);
    std::shared_ptr<CDevice> FindDevice(const CPNS::IBaseLocalDevice* device) const;
    bool SubDeviceInUse(unsigned short number) const;
    unsigned short NextRequest() { return ++m_nextRequest; }

    // Guarded (network.h).
    bool m_released = false;
    bool m_started = false;
    bool m_connected = false;
    // This instance counts among the OSC endpoint's users (it was started); touched by Start and Release
    // only.
    std::atomic<bool> m_usesEndpoint{false};
    std::int32_t m_generation = 0;
    CPNS::ICHAI_NotificationHandler* m_handler = nullptr;
    std::vector<CPNS::ICHAI_SignalNotificationHandler*> m_signalHandlers;
    std::vector<std::shared_ptr<CDevice>> m_devices;  // creation order
    std::vector<std::shared_ptr<CTimer>> m_timers;

  private:
    void PostToHandler(const char* what, std::function<void(CPNS::ICHAI_NotificationHandler*)> call);
    void AnnounceDeclaration(int code, const std::vector<std::shared_ptr<CDevice>>& declared);

    const std::int32_t m_id;
    const CPT::UTF8String m_name;
    CRecursiveLock m_lock;
    unsigned short m_nextRequest = 0;  // used on the network thread only
};

}  // namespace chai
