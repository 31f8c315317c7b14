// A controller's shared state: its inbox, which library threads fill, and its subscription.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "chai/controller.h"

struct CPNS::Remote::CController::Core {
    static constexpr std::size_t kInboxLimit =
        1u << 20;  // a reader that never reads loses the newest beyond this

    explicit Core(std::int32_t controllerId) : id(controllerId) {}
    Core(std::int32_t controllerId, std::shared_ptr<CMessageSink> messageSink, std::uint64_t sinkMember)
        : id(controllerId), sink(std::move(messageSink)), member(sinkMember) {}

    void Deliver(const CMessage& message) {
        if (sink) {
            sink->Deliver(member, message);
            return;
        }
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
    // A transport's controller: messages go to the sink, requests run on the caller's thread when they can.
    const std::shared_ptr<CMessageSink> sink;
    const std::uint64_t member = 0;
    // Its requests queued for the network thread and not yet done: while any is, later ones queue too.
    std::atomic<int> queued{0};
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
