// The host model with the arrival of every SetParameter order noted, for timing changes end to end.
#pragma once

#include <atomic>
#include <cstdint>

#include "host_model.h"
#include "sim_model.h"

namespace qvbench {

class CTimedModel : public CHostModel {
  public:
    explicit CTimedModel(CSimModel& inner) : m_inner(inner) {}
    int64_t Answer(const CHostRequest& request) override;

    CSimModel& m_inner;
    std::atomic<int64_t> m_at{0};  // steady_clock ticks of the last order
    std::atomic<int> m_orders{0};
};

}  // namespace qvbench
