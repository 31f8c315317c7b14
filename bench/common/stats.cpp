/*
 * Picks percentiles from a sorted copy, so the caller's samples keep their order.
 */
#include "stats.h"

#include <algorithm>

namespace qvbench {

double Percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    // With 2,000 samples, p = 0.99 gives index 1979.
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace qvbench
