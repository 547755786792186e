// The peak-memory counter the planning benchmarks report.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace tarn_bench {

// Records the process's peak resident size so far, in MiB, as the counter "peak_rss_mib".
// It is a high-water mark: run one benchmark per process (--benchmark_filter) to read it
// per workload.
inline void record_peak_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace tarn_bench
