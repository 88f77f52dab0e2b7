// Row loops split over threads through DivideWork, for C++ callers.
//
// `tv::parallel_rows(threads, first, end, body)` calls body(from, to) over
// disjoint bands that cover first..end-1 exactly once (in no fixed order)
// and returns when all bands are done. Bands run on threads started through tv::start_thread; a
// band whose thread cannot be started runs on the calling thread, so the work
// is always done. The body must not throw and must write only what its own
// rows own; then the result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "wq_vector_state.h"
#include "wq_workdiv.h"

namespace tv {

// Largest thread count the engine's setters accept.
constexpr int kMaxThreads = 256;

// A thread count for a setter: below 1 gives 1, above kMaxThreads gives
// kMaxThreads.
inline int clamp_threads(int threads) {
    return std::clamp(threads, 1, kMaxThreads);
}

// The threads worth waking for a step of `items` items when each should
// get at least `minPerThread` of them: on the small levels of a pyramid,
// waking the team costs more than the level's work.
inline int threads_for(int threads, int64_t items, int64_t minPerThread) {
    const int64_t useful = std::max<int64_t>(1, items / std::max<int64_t>(1, minPerThread));
    return int(std::min<int64_t>(clamp_threads(threads), useful));
}

// Pixels a pyramid level step gives each thread at least.
constexpr int64_t kLevelPixelsPerThread = 16384;

// As parallel_rows below, with the threads taking `chunkRows` rows at a time
// (at least 1): small chunks for steps that wait for their slowest thread
// many times over.
template <typename Body>
void parallel_rows_chunked(int threads, int64_t first, int64_t end, int64_t chunkRows, Body&& body);

template <typename Body>
void parallel_rows(int threads, int64_t first, int64_t end, Body&& body) {
    parallel_rows_chunked(threads, first, end, 0, std::forward<Body>(body));
}

template <typename Body>
void parallel_rows_chunked(int threads, int64_t first, int64_t end, int64_t chunkRows,
                           Body&& body) {
    if (end <= first) return;
    threads = clamp_threads(threads);
    if (threads == 1 || end - first == 1) {
        // One band on the calling thread starts clear, as DivideWork's does.
        clear_upper_vector_state();
        body(first, end);
        return;
    }
    // The division works on int32 rows: a longer range is cut into at most
    // INT32_MAX parts of equal size (rows of `unit` items).
    int64_t unit = 1;
    while ((end - first + unit - 1) / unit > INT32_MAX) unit *= 2;
    struct Args {
        WorkSlice slice;
        Body* body;
        int64_t first, end, unit;
    };
    Args args{{0, 0, 0, 0}, &body, first, end, unit};
    const int64_t rows = (end - first + unit - 1) / unit;
    // Threads take chunks of about a quarter of a share from a common
    // counter, so that a thread the system holds back leaves less waiting.
    const int64_t chunk = chunkRows > 0 ? std::max<int64_t>(1, chunkRows / unit)
                                        : std::max<int64_t>(1, rows / (int64_t(threads) * 4));
    DivideWorkDynamic(
        0, int32_t(rows), int32_t(chunk), threads, nullptr,
        [](void* p) -> void* {
            const Args* a = static_cast<const Args*>(p);
            const int64_t from = a->first + int64_t(a->slice.firstRow) * a->unit;
            const int64_t to = std::min(a->end, a->first + int64_t(a->slice.endRow) * a->unit);
            if (to > from) (*a->body)(from, to);
            return nullptr;
        },
        nullptr, &args, sizeof args);
}

// A process-wide thread count with its setter's rules (see clamp_threads).
class ThreadSetting {
  public:
    int get() const { return count_.load(std::memory_order_relaxed); }
    int set(int threads) {
        return count_.exchange(clamp_threads(threads), std::memory_order_relaxed);
    }

  private:
    std::atomic<int> count_{1};
};

}  // namespace tv
