#include "exr_pool.h"

#include "wq_memory.h"
#include "wq_workdiv.h"

#include <ImfThreading.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace tv {

namespace {

// Address space the process may still take under its limit; nullopt without
// a limit, 0 when it cannot be told.
std::optional<int64_t> addressSpaceLeft() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const int64_t used = address_space_used();
    if (used < 0) return 0;
    return int64_t(limit.rlim_cur) > used ? int64_t(limit.rlim_cur) - used : 0;
}

// What the pool's threads reserve: a default stack and a guard page each.
// (batchrunner keeps one malloc arena under a limit, so they take no arena
// of their own there.)
int64_t poolReserve(int threads) {
    const size_t stack = thread_stack_bytes();
    const int64_t page = std::max<long>(sysconf(_SC_PAGESIZE), 4096);
    return int64_t(threads) * (int64_t(stack) + page);
}

// Threads left to the rest of the program beside the pool: a limit on
// processes that the pool would use up would refuse the work after it.
constexpr int kSpare = 2;

int startOnce(std::string* note) {
    const int cores = std::clamp(int(std::thread::hardware_concurrency()), 1, 64);
    if (const std::optional<int64_t> left = addressSpaceLeft()) {
        const int64_t pool = poolReserve(cores);
        constexpr int64_t kBeside = int64_t(256) << 20;
        if (*left < pool + kBeside) {
            if (note)
                *note =
                    "OpenEXR blocks compressed without the pool: " + std::to_string(*left >> 20) +
                    " MB of address space left, the pool's " + "threads need " +
                    std::to_string(pool >> 20) + " MB";
            return 0;
        }
    }
    // The size is decided once, here, from threads that did start.
    const int given = threads_to_be_had(cores + kSpare);
    const int wanted = std::min(cores, given - kSpare);
    if (wanted < 1) {
        if (note)
            *note = "OpenEXR blocks compressed without the pool: the system gives " +
                    std::to_string(given) + " more threads";
        return 0;
    }
    // The library cannot take a thread refused while it makes its pool: the
    // threads it started go on running on what it has freed, and end the
    // program. Once the pool exists, a thread refused while it grows leaves
    // the pool whole with the threads it has. So it is made with one thread
    // and grown a thread at a time, and never taken down: a limit that
    // tightened since the count only leaves it smaller (with none, the
    // blocks are compressed on the calling thread).
    for (int n = 1; n <= wanted; ++n) {
        try {
            Imf::setGlobalThreadCount(n);
        } catch (const std::exception&) {
            break;
        }
    }
    const int count = Imf::globalThreadCount();
    if (note) {
        if (count == 0)
            *note = "OpenEXR blocks compressed without the pool: its first thread did not start";
        else if (count < wanted)
            *note = "OpenEXR pool of " + std::to_string(count) + " of " + std::to_string(wanted) +
                    " threads: the system gave no more";
        else
            *note =
                "OpenEXR pool of " + std::to_string(count) + (count == 1 ? " thread" : " threads");
    }
    return count;
}

}  // namespace

int start_exr_pool(std::string* note) {
    static std::once_flag once;
    static int threads = 0;
    std::call_once(once, [&] { threads = startOnce(note); });
    return threads;
}

}  // namespace tv
