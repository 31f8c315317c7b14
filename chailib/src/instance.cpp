/*
 * Runs the life of an instance: it makes and removes devices and timers, declares devices on the
 * network and queues callbacks to the registered handlers. Where both locks are needed, the
 * library lock comes first and the network mutex second. Notification handlers are called later,
 * from queued jobs that hold the library lock without the mutex. The handler fields and m_released
 * are written under both locks, which lets those jobs read them with the library lock alone. After
 * Release, jobs still queued do nothing.
 */
#include "instance.h"

#include <algorithm>
#include <utility>

#include "controller_core.h"
#include "device.h"
#include "faults.h"
#include "input.h"
#include "network.h"
#include "osc/endpoint.h"
#include "timers.h"

namespace chai {

namespace {

CMessage Deleted(std::int32_t dev) {
    CMessage message;
    message.type = CMessage::Type::Deleted;
    message.dev = dev;
    return message;
}

}  // namespace

void CInstance::Release() {
    std::shared_ptr<CInstance> self = shared_from_this();  // keeps the object until this call ends
    CNetwork& network = CNetwork::Get();
    // Locked by hand and not by a scope object, because UnlockAll below gives up this hold
    // together with those the caller already had.
    m_lock.Lock();
    std::vector<std::shared_ptr<CTimer>> timers;
    {
        std::lock_guard<std::mutex> guard(network.m_mutex);
        // A repeated call finds the flag set and skips the teardown; the endpoint flag and the
        // network's list keep the later steps from counting twice.
        const bool already = m_released;
        m_released = true;
        if (!already) {
            // Children were made after their parents: the reverse order takes every sub-device before its
            // parent.
            std::vector<CPT::CDeviceID> leftNetwork;
            // RemoveDevice shrinks m_devices itself, so the loop ends. The ids gathered here are
            // not posted, since the handler is cleared next and queued jobs return on m_released.
            while (!m_devices.empty()) {
                RemoveDevice(m_devices.back(), leftNetwork);
            }
            m_handler = nullptr;
            m_signalHandlers.clear();
            // Moved out so that Dispose runs after the network mutex is dropped, yet still under
            // the library lock.
            timers.swap(m_timers);
        }
    }
    for (const auto& timer : timers) {
        timer->Dispose();
    }
    m_lock.UnlockAll();  // a caller that still held it must not leave it locked for the jobs that follow
    // Closed without the lock: closing joins the transport's threads, which may be waiting for it.
    if (m_usesEndpoint.exchange(false)) {
        CPNS::Osc::EndpointInstanceReleased();
    }
    network.RemoveInstance(this);
}

bool CInstance::RedeclareDevices() {
    CLockScope lock(m_lock);
    std::vector<std::shared_ptr<CDevice>> declared;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        if (!Visible()) {
            return false;
        }
        declared = DeclareAll();
    }
    AnnounceDeclaration(CPNS::Enums::DC_Redeclared, declared);
    return true;
}

// A second Start, or one after Release, returns false before the endpoint is touched, so an
// instance counts as its user at most once.
bool CInstance::Start() {
    if (!StartOnNetwork()) {
        return false;
    }
    // Opened without the library lock, as it is closed; a refusal leaves the in-process network working.
    m_usesEndpoint.store(true);
    CPNS::Osc::EndpointInstanceStarted();
    return true;
}

bool CInstance::StartOnNetwork() {
    CLockScope lock(m_lock);
    std::vector<std::shared_ptr<CDevice>> declared;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        if (m_started || m_released) {
            return false;
        }
        // Both flags are set before DeclareAll, because the generation it sends adds up visible
        // instances and would otherwise leave this one out.
        m_started = true;
        m_connected = true;
        // Posted ahead of the device news: next come one activation per newly declared device, the
        // declaration itself and, last, network stable.
        PostNotification(CPNS::Enums::NC_Connected);
        declared = DeclareAll();
    }
    AnnounceDeclaration(CPNS::Enums::DC_Declared, declared);
    PostNotification(CPNS::Enums::NC_NetworkStable);
    return true;
}

// The pushed message describes the whole network, not this instance: if another visible instance
// stands at generation 2 with 3 declared devices, the first start of this one with 2 devices sends
// generation 3 and count 5. Devices already declared are left out of the result, so they are not
// announced as activated again.
std::vector<std::shared_ptr<CDevice>> CInstance::DeclareAll() {
    CNetwork& network = CNetwork::Get();
    std::vector<std::shared_ptr<CDevice>> declared;
    for (const auto& device : m_devices) {
        if (!device->m_declared) {
            device->m_declared = true;
            network.m_declared[device->NetworkId()] = device;
            declared.push_back(device);
        }
    }
    ++m_generation;
    CMessage message;
    message.type = CMessage::Type::Declared;
    message.generation = network.Generation();
    message.count = static_cast<std::int32_t>(network.m_declared.size());
    network.PushToSubscribers(message);
    return declared;
}

void CInstance::AnnounceDeclaration(int code, const std::vector<std::shared_ptr<CDevice>>& declared) {
    for (const auto& device : declared) {
        PostDeviceNotification(device, CPNS::Enums::DN_Activated);
    }
    PostDeclaration(code);
}

void CInstance::RemoveDevice(const std::shared_ptr<CDevice>& device,
                             std::vector<CPT::CDeviceID>& leftNetwork) {
    CNetwork& network = CNetwork::Get();
    // A copy, because each child takes itself out of its parent's m_children during the recursion,
    // which would invalidate the iterators.
    std::vector<CDevice*> children = device->m_children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (std::shared_ptr<CDevice> child = FindDevice(*it)) {
            RemoveDevice(child, leftNetwork);
        }
    }
    device->m_deleted = true;
    device->m_notificationHandler = nullptr;
    device->m_explorationHandler = nullptr;
    for (const auto& input : device->m_inputs) {
        // Callers may still hold pointers to the input, so the flag makes their later refreshes,
        // option changes and registrations fail.
        input->m_deleted = true;
        input->m_handler = nullptr;
    }
    // An undeclared device causes no Deleted message and adds no id. Children were handled above,
    // so their ids come before their parent's.
    if (device->m_declared) {
        device->m_declared = false;
        network.m_declared.erase(device->NetworkId());
        network.PushToSubscribers(Deleted(device->NetworkId()));
        leftNetwork.push_back(device->GetDeviceID());
    }
    if (CDevice* parent = device->Parent()) {
        auto& siblings = parent->m_children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), device.get()), siblings.end());
    }
    // Has to stay the last step: Release passes a reference to an element of this very vector, and
    // after the erase that reference no longer names the device.
    m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
}

// Compares addresses without dereferencing the argument, so null or a pointer from another
// instance is simply not found.
std::shared_ptr<CDevice> CInstance::FindDevice(const CPNS::IBaseLocalDevice* device) const {
    for (const auto& candidate : m_devices) {
        if (static_cast<const CPNS::IBaseLocalDevice*>(candidate.get()) == device) {
            return candidate;
        }
    }
    return nullptr;
}

bool CInstance::SubDeviceInUse(unsigned short number) const {
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [number](const auto& device) { return device->SubDevice() == number; });
}

CPNS::ILocalDevice* CInstance::CreateLocalDevice(
    CPT::CombinedEnums<CPNS::Enums::DeviceCapabilitiesA, unsigned long> caps) {
    if (ShouldFail(CPNS::Testing::Fault::CreateLocalDevice)) {
        return nullptr;
    }
    CLockScope lock(m_lock);
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    if (m_released) {
        return nullptr;
    }
    // Instances draw device ids from one sequence in the network. Nothing is announced yet: the
    // device waits for the next DeclareAll. m_devices owns it and the caller borrows the pointer.
    auto device = std::make_shared<CDevice>(*this, network.m_nextDeviceId++, 0, nullptr, caps.GetValue());
    m_devices.push_back(device);
    return device.get();
}

bool CInstance::DeleteLocalDevice(CPNS::IBaseLocalDevice* device) {
    CLockScope lock(m_lock);
    std::vector<CPT::CDeviceID> leftNetwork;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        std::shared_ptr<CDevice> found = device != nullptr ? FindDevice(device) : nullptr;
        if (!found) {
            return false;
        }
        // Takes the sub-devices too. A declared device with declared children s1 and s2, listed in
        // that order, yields three ids: s2, s1, then the device.
        RemoveDevice(found, leftNetwork);
    }
    for (const auto& id : leftNetwork) {
        PostDeletion(id);
    }
    return true;
}

CPNS::ICHAI_Timer* CInstance::CreateTimer(CPNS::ICHAI_Timer_NotificationHandler* handler) {
    if (handler == nullptr || ShouldFail(CPNS::Testing::Fault::CreateTimer)) {
        return nullptr;
    }
    CLockScope lock(m_lock);
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    if (m_released) {
        return nullptr;
    }
    // The timer gets a weak reference to the instance; a shared one would form a cycle, as
    // m_timers owns the timer.
    auto timer = std::make_shared<CTimer>(network.Timers(), weak_from_this(), handler);
    m_timers.push_back(timer);
    return timer.get();
}

bool CInstance::DeleteTimer(CPNS::ICHAI_Timer* timer) {
    CLockScope lock(m_lock);  // an expiry in flight holds it: deletion waits for its end
    std::shared_ptr<CTimer> found;
    {
        std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
        auto it = std::find_if(m_timers.begin(), m_timers.end(), [timer](const auto& candidate) {
            return static_cast<CPNS::ICHAI_Timer*>(candidate.get()) == timer;
        });
        if (it == m_timers.end()) {
            return false;
        }
        found = std::move(*it);
        m_timers.erase(it);
    }
    found->Dispose();
    return true;
}

bool CInstance::RegisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler* handler) {
    if (handler == nullptr) {
        return false;
    }
    CLockScope lock(m_lock);
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_released) {
        return false;
    }
    // Registering twice succeeds but lists the handler once, so a signal reaches it once and a
    // single unregistration removes it.
    if (std::find(m_signalHandlers.begin(), m_signalHandlers.end(), handler) == m_signalHandlers.end()) {
        m_signalHandlers.push_back(handler);
    }
    return true;
}

bool CInstance::UnregisterSignalHandler(CPNS::ICHAI_SignalNotificationHandler* handler) {
    CLockScope lock(m_lock);
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    auto it = std::find(m_signalHandlers.begin(), m_signalHandlers.end(), handler);
    if (it == m_signalHandlers.end()) {
        return false;
    }
    m_signalHandlers.erase(it);
    return true;
}

bool CInstance::RegisterNotificationHandler(CPNS::ICHAI_NotificationHandler* handler) {
    CLockScope lock(m_lock);
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (m_released) {
        return false;
    }
    // Replaces an earlier handler; null clears the slot.
    m_handler = handler;
    return true;
}

bool CInstance::UnregisterNotificationHandler(CPNS::ICHAI_NotificationHandler* handler) {
    CLockScope lock(m_lock);
    std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
    if (handler == nullptr || m_handler != handler) {
        return false;
    }
    m_handler = nullptr;
    return true;
}

// The handler is looked up when the job runs, not when it is posted, so one registered in between
// gets the call and one removed in between does not. The job's self keeps the instance alive,
// which lets the callers' lambdas capture a bare this.
void CInstance::PostToHandler(const char* what, std::function<void(CPNS::ICHAI_NotificationHandler*)> call) {
    std::shared_ptr<CInstance> self = shared_from_this();
    CNetwork::Get().Post([self, what, call = std::move(call)] {
        CLockScope lock(self->m_lock);
        if (self->m_released || self->m_handler == nullptr) {
            return;
        }
        CPNS::ICHAI_NotificationHandler* handler = self->m_handler;
        self->Invoke(what, [&] { call(handler); });
    });
}

void CInstance::PostNotification(int code) {
    PostToHandler("OnCHAI_Notification", [this, code](CPNS::ICHAI_NotificationHandler* handler) {
        handler->OnCHAI_Notification(this, code);
    });
}

void CInstance::PostDeclaration(int code) {
    PostToHandler("OnCHAI_DeviceDeclaration", [this, code](CPNS::ICHAI_NotificationHandler* handler) {
        handler->OnCHAI_DeviceDeclaration(this, code);
    });
}

void CInstance::PostDeletion(CPT::CDeviceID id) {
    PostToHandler("OnCHAI_DeviceDeletion", [this, id](CPNS::ICHAI_NotificationHandler* handler) {
        handler->OnCHAI_DeviceDeletion(this, id);
    });
}

void CInstance::PostError(int code) {
    PostToHandler("OnCHAI_Error", [this, code](CPNS::ICHAI_NotificationHandler* handler) {
        handler->OnCHAI_Error(this, code);
    });
}

void CInstance::PostWarning(std::string detail, CPNS::Enums::WarningCodes codes) {
    std::shared_ptr<CInstance> self = shared_from_this();
    CNetwork::Get().Post([self, detail = CPT::UTF8String(std::move(detail)), codes] {
        CLockScope lock(self->m_lock);
        if (self->m_released || self->m_handler == nullptr) {
            return;
        }
        try {
            self->m_handler->OnCHAI_Warning(self.get(), detail, codes);
        } catch (...) {
            // A warning about a warning would never end.
        }
    });
}

void CInstance::PostSignal(unsigned short signal, unsigned short value) {
    std::shared_ptr<CInstance> self = shared_from_this();
    CNetwork::Get().Post([self, signal, value] {
        CLockScope lock(self->m_lock);
        if (self->m_released) {
            return;
        }
        // A copy, because handlers may register or unregister during the round. With A, B and C
        // listed and A removing B, B is skipped and C is still called; one added during the round
        // waits for the next signal.
        const std::vector<CPNS::ICHAI_SignalNotificationHandler*> handlers = self->m_signalHandlers;
        for (auto* handler : handlers) {
            // An earlier handler may have unregistered a later one.
            const auto& now = self->m_signalHandlers;
            if (self->m_released || std::find(now.begin(), now.end(), handler) == now.end()) {
                continue;
            }
            self->Invoke("OnCHAI_Signal", [&] { handler->OnCHAI_Signal(self.get(), signal, value); });
        }
    });
}

// Takes the devices off the network but keeps them in m_devices with their handlers, in contrast
// to RemoveDevice. Since the declared flags are cleared, Reconnect finds them due for declaration
// again.
bool CInstance::Disconnect() {
    CLockScope lock(m_lock);
    std::vector<std::shared_ptr<CDevice>> left;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        if (!Visible()) {
            return false;
        }
        m_connected = false;
        for (const auto& device : m_devices) {
            if (device->m_declared) {
                device->m_declared = false;
                network.m_declared.erase(device->NetworkId());
                network.PushToSubscribers(Deleted(device->NetworkId()));
                left.push_back(device);
            }
        }
    }
    PostNotification(CPNS::Enums::NC_Disconnected);
    for (const auto& device : left) {
        PostDeviceNotification(device, CPNS::Enums::DN_Deactivated);
    }
    return true;
}

bool CInstance::Reconnect() {
    CLockScope lock(m_lock);
    std::vector<std::shared_ptr<CDevice>> declared;
    {
        std::lock_guard<std::mutex> guard(CNetwork::Get().m_mutex);
        // Accepts just an instance that was started and then disconnected. Success raises the
        // generation: 1 after the start becomes 2 here, if nothing was redeclared in between.
        if (!m_started || m_connected || m_released) {
            return false;
        }
        m_connected = true;
        PostNotification(CPNS::Enums::NC_Connected);
        declared = DeclareAll();
    }
    AnnounceDeclaration(CPNS::Enums::DC_Redeclared, declared);
    PostNotification(CPNS::Enums::NC_NetworkStable);
    return true;
}

}  // namespace chai
