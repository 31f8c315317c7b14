/*
 * Lets a test make chosen operations fail and raise notifications, errors and connection changes
 * on demand. InjectFault stores a plan per fault in g_faults, ShouldFail uses it up one call at a
 * time, and g_faultMutex guards the table because the two may run on different threads. The calls
 * that take an object refuse null and otherwise cast it down to the implementation class, so they
 * must be given objects of this library.
 */
#include "chai/testing.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include "device.h"
#include "faults.h"
#include "instance.h"
#include "network.h"

namespace chai {

namespace {

struct CFaultPlan {
    int skip = 0;
    int count = 0;
};

std::mutex g_faultMutex;
std::array<CFaultPlan, 5> g_faults;

}  // namespace

// Spends the fault's plan by one step: the skipped calls come first, then the failing ones. With
// skip 2 and count 1, two calls pass, the third fails and later ones pass again.
bool ShouldFail(CPNS::Testing::Fault fault) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    CFaultPlan& plan = g_faults[static_cast<std::size_t>(fault)];
    if (plan.count == 0) {
        return false;
    }
    if (plan.skip > 0) {
        --plan.skip;
        return false;
    }
    --plan.count;
    return true;
}

}  // namespace chai

namespace CPNS::Testing {

void InjectFault(Fault fault, int count, int skip) {
    std::lock_guard<std::mutex> guard(chai::g_faultMutex);
    chai::g_faults[static_cast<std::size_t>(fault)] =
        chai::CFaultPlan{skip < 0 ? 0 : skip, count < 0 ? 0 : count};
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(chai::g_faultMutex);
    chai::g_faults = {};
}

bool RaiseNotification(ICHAI* chai, int code) {
    if (chai == nullptr) {
        return false;
    }
    static_cast<chai::CInstance*>(chai)->PostNotification(code);
    return true;
}

bool RaiseDeviceNotification(IBaseLocalDevice* device, int code) {
    if (device == nullptr) {
        return false;
    }
    auto* impl = static_cast<chai::CDevice*>(static_cast<ILocalDevice*>(device));
    chai::PostDeviceNotification(impl->shared_from_this(), code);
    return true;
}

bool RaiseError(ICHAI* chai, int code) {
    if (chai == nullptr) {
        return false;
    }
    static_cast<chai::CInstance*>(chai)->PostError(code);
    return true;
}

bool Disconnect(ICHAI* chai) {
    return chai != nullptr && static_cast<chai::CInstance*>(chai)->Disconnect();
}

bool Reconnect(ICHAI* chai) {
    return chai != nullptr && static_cast<chai::CInstance*>(chai)->Reconnect();
}

bool WaitIdle(std::chrono::milliseconds timeout) {
    struct CDone {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    };
    // Shared with the posted job, because a wait that times out returns while the job may still be
    // queued; locals on this stack would be gone when it runs.
    auto done = std::make_shared<CDone>();
    const bool posted = chai::CNetwork::Get().Post([done] {
        {
            std::lock_guard<std::mutex> guard(done->mutex);
            done->done = true;
        }
        done->signal.notify_all();
    });
    if (!posted) {
        return false;
    }
    std::unique_lock<std::mutex> guard(done->mutex);
    return done->signal.wait_for(guard, timeout, [&] { return done->done; });
}

int LiveInstances() {
    return chai::CNetwork::Get().LiveInstances();
}

bool ThreadsRunning() {
    return chai::CNetwork::Get().ThreadsRunning();
}

}  // namespace CPNS::Testing
