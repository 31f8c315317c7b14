// A bridge of the benchmark's own on a loop thread: started with its options, asked what it holds on its own
// loop (so that the benchmark's thread never races it), and stopped.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge.h"
#include "options.h"

namespace qvbench {

class CLoopBridge {
  public:
    CLoopBridge() = default;
    CLoopBridge(const CLoopBridge&) = delete;
    CLoopBridge& operator=(const CLoopBridge&) = delete;
    ~CLoopBridge() { Stop(); }

    // Starts the bridge, then `beforeRun(io)` (timers of the benchmark's own on its loop), then the loop's
    // thread; false with the reason when the bridge did not start.
    bool Start(const qvbridge::COptions& options, std::string& error,
               const std::function<void(boost::asio::io_context&)>& beforeRun = {}) {
        m_io = std::make_unique<boost::asio::io_context>();
        m_work.emplace(boost::asio::make_work_guard(*m_io));
        m_bridge = std::make_unique<qvbridge::CBridge>(*m_io, options);
        if (!m_bridge->Start(error)) {
            m_bridge.reset();
            m_work.reset();
            m_io.reset();
            return false;
        }
        if (beforeRun) {
            beforeRun(*m_io);
        }
        m_thread = std::thread([this] { m_io->run(); });
        return true;
    }

    // Runs f on the bridge's loop and answers what it answered.
    template <typename F>
    auto OnLoop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(*m_io, [&task] { task(); });
        return result.get();
    }

    // Stops the bridge on its loop, `alsoOnLoop` just after (the benchmark's own timers), then the loop.
    void Stop(const std::function<void()>& alsoOnLoop = {}) {
        if (!m_bridge) {
            return;
        }
        OnLoop([&] {
            m_bridge->Stop();
            if (alsoOnLoop) {
                alsoOnLoop();
            }
            return 0;
        });
        m_work.reset();
        m_io->stop();
        m_thread.join();
        m_bridge.reset();
        m_io.reset();
    }

    bool Running() const { return m_bridge != nullptr; }
    qvbridge::CBridge& Bridge() { return *m_bridge; }

  private:
    std::unique_ptr<boost::asio::io_context> m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::unique_ptr<qvbridge::CBridge> m_bridge;
    std::thread m_thread;
};

}  // namespace qvbench
