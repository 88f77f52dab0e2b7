#include "wq_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tv {

namespace {

// MemAvailable of /proc/meminfo in bytes, or -1.
int64_t mem_available() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return -1;
    char line[256];
    int64_t kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        long long v = 0;
        if (std::sscanf(line, "MemAvailable: %lld kB", &v) == 1) {
            kb = v;
            break;
        }
    }
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

}  // namespace

int64_t address_space_used() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return -1;
    long long pages = -1;
    const bool ok = std::fscanf(f, "%lld", &pages) == 1;
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return ok && pages >= 0 && page > 0 ? pages * page : -1;
}

size_t thread_stack_bytes() {
    size_t stack = size_t(8) << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t s = 0;
        if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0) stack = s;
        pthread_attr_destroy(&attr);
    }
    return stack;
}

int64_t available_memory_bytes() {
    int64_t available = mem_available();
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        const int64_t used = address_space_used();
        if (used >= 0) {
            const int64_t left = int64_t(as.rlim_cur) > used ? int64_t(as.rlim_cur) - used : 0;
            if (available < 0 || left < available) available = left;
        }
    }
    return available;
}

std::string memory_problem(int64_t bytes) {
    const int64_t available = available_memory_bytes();
    if (available < 0 || bytes <= available) return std::string();
    return memory_refusal(bytes);
}

namespace {

// "2.3 MB" under 100 MB, else "1.35 GB".
std::string amount(int64_t bytes) {
    char text[32];
    if (bytes >= int64_t(100'000'000))
        std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

}  // namespace

std::string memory_refusal(int64_t bytes) {
    // Under a limit on the address space that leaves less than the machine
    // has, the limit refused it: the reader is told how much of it the
    // program holds, which may be memory a failed step has not given back,
    // not that the machine is too small.
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        const int64_t limit = int64_t(as.rlim_cur);
        const int64_t held = address_space_used();
        const int64_t machine = mem_available();
        if (held >= 0 && (machine < 0 || limit - held < machine)) {
            if (bytes > limit)
                return "too large for the memory limit of " + amount(limit) + " (" +
                       memory_need(bytes) + ")";
            return "more than the memory limit leaves (" + memory_need(bytes) +
                   "; the program holds " + amount(held) + " of its " + amount(limit) + ")";
        }
    }
    return "too large for this machine (" + memory_need(bytes) + ")";
}

std::string memory_need(int64_t bytes) {
    // Under a tight limit a photograph of a few megabytes can be refused:
    // its need is then told in megabytes, never as "0.0 GB".
    char text[48];
    if (bytes >= int64_t(100'000'000))
        std::snprintf(text, sizeof text, "needs %.1f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "needs %.1f MB", double(bytes) / 1e6);
    return text;
}

void advise_huge_pages(void* data, size_t bytes, size_t from) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (!data || bytes < from) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (a + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (a + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
    (void)from;
#endif
}

}  // namespace tv
