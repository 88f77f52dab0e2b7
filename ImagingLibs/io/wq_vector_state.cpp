// The clearing of the upper vector state (see wq_vector_state.h).
#include "wq_vector_state.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace tv {

namespace {

bool detect() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
    if ((c & kOsXsave) == 0 || (c & kAvx) == 0) return false;
    // The system must save the SSE and AVX registers (XCR0 bits 1 and 2);
    // without that, an AVX instruction faults.
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
#else
    return false;
#endif
}

}  // namespace

bool has_upper_vector_state() {
    static const bool has = detect();
    return has;
}

void clear_upper_vector_state() {
#if defined(__x86_64__)
    if (has_upper_vector_state()) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace tv
