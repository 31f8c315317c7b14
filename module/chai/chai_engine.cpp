#include "chai/chai_engine.h"

#include "host/trace.h"

namespace {

constexpr unsigned short kGlobalLearningSignal = CPNS::Enums::SIG_GlobalLearning;
constexpr unsigned long kLearningRenewalMs = 2000;

const char* NameOrNull(const char* name) {
    return name != nullptr ? name : "(NULL)";
}

}  // namespace

CCHAIEngine::~CCHAIEngine() {
    DeInit();
}

bool CCHAIEngine::Initialize(const char* name) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::Initialize(%s) start\n", NameOrNull(name));
    bool result = false;
    m_chai = CPNS::Factory::CreateCHAI(name);
    if (m_chai != nullptr) {
        m_chai->RegisterNotificationHandler(this);
        m_chai->RegisterSignalHandler(this);
        result = CreateCopperLanObjects();
        if (result) {
            m_learnTimer = m_chai->CreateTimer(static_cast<CPNS::ICHAI_Timer_NotificationHandler*>(this));
            m_chai->Start();
        }
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::Initialize(%s)=%d\n", NameOrNull(name), result ? 1 : 0);
    return result;
}

bool CCHAIEngine::DeInit() {
    TraceMessage(kTraceUserExit, "CCHAIEngine::DeInit() start\n");
    if (m_chai != nullptr) {
        m_chai->UnregisterSignalHandler(this);
        m_chai->UnregisterNotificationHandler(this);
        m_chai->Release();  // disposes of the learning timer with everything else
        m_chai = nullptr;
        m_learnTimer = nullptr;
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::DeInit() end\n");
    return true;
}

void CCHAIEngine::StopNotifications() {
    if (m_chai == nullptr) {
        return;
    }
    m_chai->Lock();
    m_chai->UnregisterSignalHandler(this);
    m_chai->UnregisterNotificationHandler(this);
    if (m_learnTimer != nullptr) {
        m_chai->DeleteTimer(m_learnTimer);
        m_learnTimer = nullptr;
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

void CCHAIEngine::OnCHAI_Signal(CPNS::ICHAI* /*source*/, unsigned short signal, unsigned short value) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Signal() start\n");
    if (signal == kGlobalLearningSignal) {
        if (value != 0) {
            m_globalLearning = true;
            if (m_learnTimer != nullptr) {
                m_learnTimer->Start(kLearningRenewalMs, true);
            }
            OnGlobalLearningChanged(true);
        } else {
            m_globalLearning = false;
            if (m_learnTimer != nullptr) {
                m_learnTimer->Stop();
            }
            OnGlobalLearningChanged(false);
        }
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Signal() end\n");
}

void CCHAIEngine::OnCHAI_Timer(CPNS::ICHAI* /*source*/, CPNS::ICHAI_Timer* timer) {
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Timer() start\n");
    if (timer != nullptr && timer == m_learnTimer) {
        m_globalLearning = false;
        OnGlobalLearningChanged(false);
    }
    TraceMessage(kTraceUserExit, "CCHAIEngine::OnCHAI_Timer() end\n");
}

void CCHAIEngine::Lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (m_lockOwner.load() == me) {
        ++m_lockCount;
        return;
    }
    TraceMessage(kTraceEngineLock, "CCHAIEngine::Lock(): Locking CHAI\n");
    CPNS::ICHAI* chai = m_chai;
    if (chai != nullptr) {
        chai->Lock();
    } else {
        m_noLibrary.lock();
    }
    m_lockedChai = chai;
    m_lockOwner = me;
    m_lockCount = 1;
}

void CCHAIEngine::UnLock() {
    if (m_lockOwner.load() != std::this_thread::get_id()) {
        return;  // not this thread's lock: unlocking it would free another thread's hold
    }
    if (--m_lockCount > 0) {
        return;
    }
    CPNS::ICHAI* chai = m_lockedChai;
    m_lockedChai = nullptr;
    m_lockOwner = std::thread::id();
    if (chai != nullptr) {
        chai->Unlock();
    } else {
        m_noLibrary.unlock();
    }
    TraceMessage(kTraceEngineLock, "CCHAIEngine::UnLock(): CHAI unlocked\n");
}
