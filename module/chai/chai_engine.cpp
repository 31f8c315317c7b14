#include "chai/chai_engine.h"

#include "base/trace.h"
#include "chai/endpoint.h"

namespace {

constexpr unsigned short kGlobalLearningSignal = CPNS::Enums::SIG_GlobalLearning;
// A controller renews global learning well within this; without a renewal it ends.
constexpr unsigned long kLearningLeaseMs = 2000;

// Passing a null pointer to %s is undefined, and the engine name may be null.
const char* ShownName(const char* name) {
    return name != nullptr ? name : "(NULL)";
}

}  // namespace

CCHAIEngine::~CCHAIEngine() {
    DeInit();
}

bool CCHAIEngine::Initialize(const char* name) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::Initialize(%s) start\n", ShownName(name));
    bool result = false;
    m_chai = CPNS::Factory::CreateCHAI(name);
    if (m_chai != nullptr) {
        m_chai->RegisterNotificationHandler(this);
        m_chai->RegisterSignalHandler(this);
        result = CreateCopperLanObjects();
        if (result) {
            m_learnTimer.store(m_chai->CreateTimer(this), std::memory_order_release);
            m_chai->Start();
        }
    }
    if (result) {
        TraceEndpoint();
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::Initialize(%s)=%d\n", ShownName(name), result ? 1 : 0);
    return result;
}

void CCHAIEngine::TraceEndpoint() {
    // A host without a console shows nothing of the library's standard error: where controllers reach it,
    // or why they cannot, goes to the host's own trace.
    CPT::UTF8String address, reason;
    switch (CPNS::OscEndpoint::Query(address, reason)) {
        case CPNS::OscEndpoint::State::Open:
            TraceMessage(kTraceEndpoint, "OSC endpoint on %s\n", address.c_str());
            break;
        case CPNS::OscEndpoint::State::Failed:
            TraceMessage(kTraceEndpoint, "no OSC endpoint: %s\n", reason.c_str());
            break;
        case CPNS::OscEndpoint::State::None:
            break;
    }
}

bool CCHAIEngine::DeInit() {
    TraceMessage(kTraceUserExit, "CCHAIEngine::DeInit() start\n");
    if (m_chai != nullptr) {
        m_chai->UnregisterSignalHandler(this);
        m_chai->UnregisterNotificationHandler(this);
        // Release disposes of the learning timer with everything else the instance made.
        m_chai->Release();
        // Makes a further DeInit, such as the destructor's, do nothing but trace.
        m_chai = nullptr;
        m_learnTimer.store(nullptr, std::memory_order_release);
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::DeInit() end\n");
    return true;
}

// Leaves m_chai set: DeInit later repeats the unregistering and releases the instance. It takes
// the library's lock directly, so the owner and count kept by Lock are not touched.
void CCHAIEngine::DetachHandlers() {
    if (m_chai == nullptr) {
        return;
    }
    m_chai->Lock();
    m_chai->UnregisterSignalHandler(this);
    m_chai->UnregisterNotificationHandler(this);
    if (CPNS::ICHAI_Timer* timer = m_learnTimer.load(std::memory_order_acquire)) {
        timer->Stop();
    }
    m_chai->Unlock();
}

void CCHAIEngine::OnCHAI_Notification(CPNS::ICHAI* /*source*/, int code) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Notification(%d) start\n", code);
    switch (code) {
        case CPNS::Enums::NC_Connected:
            OnConnected();
            break;
        case CPNS::Enums::NC_Disconnected:
            OnDisconnected();
            break;
        case CPNS::Enums::NC_NetworkStable:
            OnNetworkStable();
            break;
        case CPNS::Enums::NC_NetworkChanged:
            OnNetworkChanged();
            break;
        case CPNS::Enums::NC_GroupChanged:
            OnGroupChanged();
            break;
        default:
            break;
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Notification(%d) end\n", code);
}

void CCHAIEngine::OnCHAI_DeviceDeclaration(CPNS::ICHAI* /*source*/, int code) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_DeviceDeclaration(%d) start\n", code);
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_DeviceDeclaration(%d) end\n", code);
}

void CCHAIEngine::OnCHAI_DeviceDeletion(CPNS::ICHAI* /*source*/, CPT::CDeviceID /*device*/) {}

void CCHAIEngine::OnCHAI_Error(CPNS::ICHAI* /*source*/, int /*code*/) {}

void CCHAIEngine::OnCHAI_Warning(CPNS::ICHAI* /*source*/, const CPT::UTF8String& /*detail*/,
                                 CPT::CombinedEnums<CPNS::Enums::WarningCodes> /*codes*/) {}

void CCHAIEngine::OnCHAI_Timer(CPNS::ICHAI* /*source*/, CPNS::ICHAI_Timer* timer) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Timer() start\n");
    // The null test keeps a null timer from matching an m_learnTimer that is itself null.
    if (timer != nullptr && timer == m_learnTimer.load(std::memory_order_acquire)) {
        m_globalLearning.store(false, std::memory_order_release);
        OnGlobalLearningChanged(false);
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Timer() end\n");
}

void CCHAIEngine::OnCHAI_Signal(CPNS::ICHAI* /*source*/, unsigned short signal, unsigned short value) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Signal() start\n");
    if (signal == kGlobalLearningSignal) {
        CPNS::ICHAI_Timer* timer = m_learnTimer.load(std::memory_order_acquire);
        // A nonzero value starts or renews the lease: signals at 0 and 1500 ms keep learning on
        // until 3500 ms. The hook runs on each renewal too, not just on a change, and after the
        // flag is stored, so it reads the new state.
        if (value != 0) {
            m_globalLearning.store(true, std::memory_order_release);
            if (timer != nullptr) {
                timer->Start(kLearningLeaseMs, true);
            }
            OnGlobalLearningChanged(true);
        } else {
            m_globalLearning.store(false, std::memory_order_release);
            if (timer != nullptr) {
                timer->Stop();
            }
            OnGlobalLearningChanged(false);
        }
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Signal() end\n");
}

void CCHAIEngine::Lock() {
    const std::thread::id self = std::this_thread::get_id();
    // Equality can be trusted without the lock, since a thread's id is stored only by that thread
    // while it holds the lock. That also makes the plain increment free of races.
    if (m_lockOwner.load(std::memory_order_acquire) == self) {
        ++m_lockCount;
        return;
    }
    TraceMessage(kTraceEngineLock, "CCHAIEngine::Lock(): Locking CHAI\n");
    // Without an instance a mutex of our own keeps the lock exclusive; the outermost UnLock releases
    // whichever of the two this Lock took, even if the instance came or went in between.
    CPNS::ICHAI* chai = m_chai;
    if (chai != nullptr) {
        chai->Lock();
    } else {
        m_noLibrary.lock();
    }
    // Written only after the lock is held, because these members belong to its holder.
    m_lockedChai = chai;
    m_lockOwner.store(self, std::memory_order_release);
    m_lockCount = 1;
}

void CCHAIEngine::UnLock() {
    // An UnLock from a thread that does not hold the lock would release another thread's hold.
    if (m_lockOwner.load(std::memory_order_acquire) != std::this_thread::get_id() || m_lockCount <= 0) {
        return;
    }
    // Lock, Lock, UnLock, UnLock takes the count through 1, 2, 1, 0, and only the last call goes
    // on to release.
    if (--m_lockCount > 0) {
        return;
    }
    CPNS::ICHAI* chai = m_lockedChai;
    m_lockedChai = nullptr;
    // Must precede the release: afterwards another thread may already have stored its id, and this
    // store would wipe it out. For the same reason the instance is first copied to a local.
    m_lockOwner.store(std::thread::id(), std::memory_order_release);
    if (chai != nullptr) {
        chai->Unlock();
    } else {
        m_noLibrary.unlock();
    }
    TraceMessage(kTraceEngineLock, "CCHAIEngine::UnLock(): CHAI unlocked\n");
}
