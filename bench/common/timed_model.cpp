/*
 * Notes set orders on their way to the inner model.
 */
#include "timed_model.h"

#include <chrono>

namespace qvbench {

int64_t CTimedModel::Answer(const CHostRequest& request) {
    if (request.Number() == OpSetParameter && (request.opcode & FlagSet) != 0) {
        // Stored before the count, so whoever sees the new count finds its time.
        m_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        m_orders.fetch_add(1);
    }
    return m_inner.Answer(request);
}

}  // namespace qvbench
