// A controller's shared state: its inbox, which library threads fill, and its subscription.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "chai/controller.h"

struct CPNS::Remote::CController::Core {
    static constexpr std::size_t kInboxLimit =
        1u << 20;  // a reader that never reads loses the newest beyond this

    explicit Core(std::int32_t controllerId) : id(controllerId) {}

    void Deliver(const CMessage& message) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (inbox.size() >= kInboxLimit) {
                ++dropped;
                return;
            }
            inbox.push_back(message);
        }
        arrived.notify_all();
    }

    const std::int32_t id;
    std::atomic<std::int32_t> nextTag{1};

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<CMessage> inbox;  // guarded by mutex
    std::uint64_t dropped = 0;   // guarded by mutex

    // Guarded by the network's mutex.
    bool subscribed = false;
    bool leased = false;
    std::chrono::steady_clock::time_point leaseEnd;
};
