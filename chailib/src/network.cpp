/*
 * Holds the network shared by all instances in the process: it counts live instances, runs the
 * queue and timers while there is at least one, and sends messages to controllers. The lifecycle
 * mutex guards the count with the starting and stopping, the network mutex guards the lists, and
 * the two are taken in turn, not nested. The push and lookup methods take no lock themselves, so
 * their callers must hold the network mutex.
 */
#include "network.h"

#include "controller_core.h"
#include "device.h"
#include "instance.h"

namespace chai {

CNetwork& CNetwork::Get() {
    // Never destroyed: library threads and late releases may still reach it while the process exits.
    static CNetwork* network = new CNetwork();
    return *network;
}

void CNetwork::AddInstance(const std::shared_ptr<CInstance>& instance) {
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycle);
        if (m_liveInstances++ == 0) {
            m_queue.Start();
            m_timers.Start();
        }
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_instances.push_back(instance);
}

void CNetwork::RemoveInstance(CInstance* instance) {
    std::shared_ptr<CInstance> last;  // freed outside the mutex
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
            if (it->get() == instance) {
                last = std::move(*it);
                m_instances.erase(it);
                break;
            }
        }
    }
    // An instance not in the list, such as one already removed, must not lower the count.
    if (!last) {
        return;
    }
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    if (--m_liveInstances == 0) {
        m_queue.Stop();
        m_timers.Stop();
    }
}

int CNetwork::LiveInstances() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    return m_liveInstances;
}

void CNetwork::PushToSubscribers(const CMessage& message) {
    const auto now = std::chrono::steady_clock::now();
    // Subscribers behind one sink (a transport) get the push in one call, so that it is encoded once.
    auto& batched = m_pushBatch;
    batched.clear();
    for (auto& [id, core] : m_controllers) {
        // A lease that has run out ends the subscription here, when the next push comes; a
        // subscription without a lease stays.
        if (core->subscribed && core->leased && now >= core->leaseEnd) {
            core->subscribed = false;
        }
        if (!core->subscribed) {
            continue;
        }
        if (core->sink) {
            batched.emplace_back(core->sink.get(), core->member);
        } else {
            core->Deliver(message);
        }
    }
    auto& members = m_pushMembers;
    // With entries S1, T2 and S3 (sink and member), the first round pushes to S with members 1 and
    // 3 and nulls both entries, the second pushes to T with 2, and the third is skipped.
    for (std::size_t first = 0; first < batched.size(); ++first) {
        CPNS::Remote::CMessageSink* sink = batched[first].first;
        if (sink == nullptr) {
            continue;  // already pushed with an earlier member of its sink
        }
        members.clear();
        for (std::size_t i = first; i < batched.size(); ++i) {
            if (batched[i].first == sink) {
                members.push_back(batched[i].second);
                batched[i].first = nullptr;
            }
        }
        sink->Push(message, members);
    }
}

void CNetwork::PushTo(std::int32_t controller, const CMessage& message) {
    auto it = m_controllers.find(controller);
    // A message for an unknown controller id is dropped without notice.
    if (it != m_controllers.end()) {
        it->second->Deliver(message);
    }
}

std::int32_t CNetwork::Generation() const {
    // Visible instances at generations 2 and 3 give 5; a disconnected or released one adds
    // nothing.
    std::int32_t generation = 0;
    for (const auto& instance : m_instances) {
        if (instance->Visible()) {
            generation += instance->m_generation;
        }
    }
    return generation;
}

std::shared_ptr<CDevice> CNetwork::FindDeclared(std::int32_t dev) const {
    auto it = m_declared.find(dev);
    return it == m_declared.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CInstance>> CNetwork::VisibleInstances() const {
    std::vector<std::shared_ptr<CInstance>> visible;
    for (const auto& instance : m_instances) {
        if (instance->Visible()) {
            visible.push_back(instance);
        }
    }
    return visible;
}

}  // namespace chai
