// The network thread: runs posted jobs one at a time, in the order they were posted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "service_thread.h"

namespace chai {

class CWorkQueue final : public CServiceThread {
  public:
    using Job = std::function<void()>;

    // Jobs posted with a limit are refused once that many are waiting (controller traffic); others always go
    // in.
    static constexpr std::size_t kControllerLimit = 1u << 16;

    ~CWorkQueue() = default;

    // Start and Stop as CServiceThread's; Stop runs what is queued first. Called on the thread itself (from
    // a job) Stop only asks it to end after that job.
    bool Post(Job job, bool limited = false);
    bool IsWorkerThread() const { return IsServiceThread(); }

  private:
    void Run() override;

    std::deque<Job> m_jobs;  // guarded by m_mutex
};

}  // namespace chai
