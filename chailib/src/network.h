// The in-process network: every instance, its declared devices, the controllers, and the library's two
// threads.
//
// Locking. m_mutex (a plain mutex, held briefly, never while a handler runs) guards the object data of every
// instance, device and input and the controllers' subscriptions; the fields named "guarded" in each class are
// written with both their instance's library lock and m_mutex held, so a reader needs either. Order: an
// instance's library lock, then m_mutex, then a controller's inbox or the timer thread's mutex. Nobody takes
// a library lock while holding m_mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "chai/controller.h"
#include "timers.h"
#include "work_queue.h"

namespace chai {

class CInstance;
class CDevice;
using CControllerCore = CPNS::Remote::CController::Core;
using CMessage = CPNS::Remote::CMessage;

class CNetwork {
  public:
    static CNetwork& Get();

    // Instances come and go here; the first one starts the threads, the last one stops them.
    void AddInstance(const std::shared_ptr<CInstance>& instance);
    void RemoveInstance(CInstance* instance);

    bool Post(CWorkQueue::Job job, bool limited = false) { return m_queue.Post(std::move(job), limited); }
    // A thread that runs library callbacks for a while besides the network and timer threads (the transport's
    // receive thread, while it runs a request under the library lock).
    class CLibraryThreadScope {
      public:
        CLibraryThreadScope() { ++Depth(); }
        ~CLibraryThreadScope() { --Depth(); }
        CLibraryThreadScope(const CLibraryThreadScope&) = delete;
        CLibraryThreadScope& operator=(const CLibraryThreadScope&) = delete;
        static int& Depth() {
            thread_local int depth = 0;
            return depth;
        }
    };
    bool OnLibraryThread() const {
        return m_queue.IsWorkerThread() || m_timers.IsTimerThread() || CLibraryThreadScope::Depth() > 0;
    }
    CTimerThread& Timers() { return m_timers; }
    int LiveInstances();
    bool ThreadsRunning() { return m_queue.Running() && m_timers.Running(); }

    // With m_mutex held:
    void PushToSubscribers(const CMessage& message);
    void PushTo(std::int32_t controller, const CMessage& message);
    std::int32_t Generation() const;  // declarations of every visible instance
    std::shared_ptr<CDevice> FindDeclared(std::int32_t dev) const;
    std::vector<std::shared_ptr<CInstance>> VisibleInstances() const;

    std::mutex m_mutex;
    std::vector<std::shared_ptr<CInstance>> m_instances;  // guarded by m_mutex, in creation order
    std::unordered_map<std::int32_t, std::shared_ptr<CDevice>> m_declared;   // guarded by m_mutex
    std::map<std::int32_t, std::shared_ptr<CControllerCore>> m_controllers;  // guarded by m_mutex
    std::int32_t m_nextDeviceId = 1;                                         // guarded by m_mutex
    std::int32_t m_nextControllerId = 1;                                     // guarded by m_mutex

  private:
    // Scratch of PushToSubscribers, kept to spare an allocation per push; guarded by m_mutex.
    std::vector<std::pair<CPNS::Remote::CMessageSink*, std::uint64_t>> m_pushBatch;
    std::vector<std::uint64_t> m_pushMembers;

    std::mutex m_lifecycle;   // serialises starting and stopping the threads
    int m_liveInstances = 0;  // guarded by m_lifecycle
    CWorkQueue m_queue;
    CTimerThread m_timers;
};

}  // namespace chai
