// The processor's record of the vector registers in use, for the tests of
// engine work that must start with the upper vector state clear
// (wq_vector_state.h): a way to mark that state in use on a thread and to
// read it there.
#pragma once

#include <cstdint>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "wq_vector_state.h"

namespace tvtest {

// The in-use bits that cost the engine's SSE code a transition: 2, the upper
// halves of ymm0-15; 6, the registers zmm16-31.
constexpr uint64_t kUpperVectorBits = (uint64_t(1) << 2) | (uint64_t(1) << 6);

// Whether the processor reports which register states are in use (XGETBV
// with ECX = 1: CPUID.(EAX=0Dh,ECX=1):EAX bit 2).
inline bool reads_in_use_state() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 27)) == 0) return false;
    if (__get_cpuid_max(0, nullptr) < 0xd) return false;
    __cpuid_count(0xd, 1, a, b, c, d);
    return (a & (1u << 2)) != 0;
#else
    return false;
#endif
}

// The register states in use on the calling thread now (XGETBV 1); only
// where reads_in_use_state().
inline uint64_t in_use_state() {
#if defined(__x86_64__)
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (uint64_t(hi) << 32) | lo;
#else
    return 0;
#endif
}

// One 256-bit instruction and nothing else: the upper halves of the ymm
// registers are in use on the calling thread afterwards, as the GUI
// library leaves them. ymm1 is call-clobbered; it is left out of the
// clobbers so that the compiler does not clear the state again on the way
// out, as it does for a register it knows an AVX function used.
#if defined(__x86_64__)
__attribute__((noinline, target("avx"))) inline void mark_upper_in_use() {
    __asm__ volatile("vcmpps $0x0f, %%ymm1, %%ymm1, %%ymm1" :::);
}
#else
inline void mark_upper_in_use() {}
#endif

// The upper bits in use on the calling thread now (0: clear).
inline uint64_t upper_in_use() {
    return in_use_state() & kUpperVectorBits;
}

// Empty when the state can be marked and read on this machine; otherwise
// why a test of it must skip. Leaves the state marked on the caller.
inline std::string upper_state_unobservable() {
    if (!tv::has_upper_vector_state()) return "the processor has no AVX state to clear";
    if (!reads_in_use_state())
        return "the processor does not report the registers in use (no XGETBV with ECX=1)";
    mark_upper_in_use();
    if ((in_use_state() & (uint64_t(1) << 2)) == 0)
        return "the machine does not show the marked registers as in use";
    return {};
}

}  // namespace tvtest
