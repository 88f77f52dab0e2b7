#include "exr_pool.h"

#include "wq_memory.h"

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
    try {
        if (Imf::globalThreadCount() < cores) Imf::setGlobalThreadCount(cores);
    } catch (const std::exception&) {
        try {
            Imf::setGlobalThreadCount(0);
        } catch (const std::exception&) {
        }
        if (note) *note = "OpenEXR blocks compressed without the pool: a thread did not start";
        return 0;
    }
    const int count = Imf::globalThreadCount();
    if (note && count > 0) *note = "OpenEXR pool of " + std::to_string(count) + " threads";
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
