// Registration of the benchmarks whose range(0) is the worker thread count.
#pragma once

#include <benchmark/benchmark.h>

namespace tvbench {

// 1, 2, 4 and 8 threads, timed on the wall clock in milliseconds; use as
// BENCHMARK(BM_X)->Apply(tvbench::thread_counts).
inline void thread_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace tvbench
