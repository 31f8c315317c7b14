// Small figures the benchmarks report: percentiles of samples and durations in microseconds.
#pragma once

#include <chrono>
#include <vector>

namespace qvbench {

// The sample at fraction p (0 to 1) of the sorted samples, nearest below; samples must not be empty.
double Percentile(std::vector<double> samples, double p);

double Micros(std::chrono::steady_clock::duration d);

}  // namespace qvbench
