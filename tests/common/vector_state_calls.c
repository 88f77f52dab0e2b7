/* Reads the upper vector state at the calls engine code makes into the C
 * and math libraries, for the tests of engine entries that must run with
 * that state clear (wq_vector_state.h).
 *
 * Linked into a test program, these definitions take the engine's calls of
 * the math functions its pixel loops use (where a transition would be paid
 * at every call) and of memcpy, memmove and memset (whose versions for
 * processors with AVX clear the state on their way out, so that a read
 * after the first of them no longer tells what the entry itself did). While
 * watching, each call ORs the upper in-use bits of XGETBV 1 into a record
 * and counts itself; then it passes the call on. The program must only
 * start watching where the processor reports that state (see
 * upper_vector_state.h). Not for sanitizer builds, whose run-time library
 * takes the memory functions itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vector_state_calls.h"

static int watching;
static uint64_t upper;
static long calls;

void tvtest_watch_calls(int on) {
    __atomic_store_n(&watching, on, __ATOMIC_SEQ_CST);
}

uint64_t tvtest_upper_at_calls(void) {
    return __atomic_load_n(&upper, __ATOMIC_SEQ_CST);
}

long tvtest_calls_watched(void) {
    return __atomic_load_n(&calls, __ATOMIC_SEQ_CST);
}

void tvtest_forget_calls(void) {
    __atomic_store_n(&upper, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&calls, 0, __ATOMIC_SEQ_CST);
}

static void look(void) {
    if (!__atomic_load_n(&watching, __ATOMIC_RELAXED)) return;
#if defined(__x86_64__)
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    const uint64_t bits = ((uint64_t)hi << 32 | lo) & ((1u << 2) | (1u << 6));
    __atomic_fetch_or(&upper, bits, __ATOMIC_SEQ_CST);
#endif
    __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST);
}

/* The next definition of the function: the C or math library's. */
#define NEXT(name)                  \
    static __typeof__(&name) next_; \
    if (!next_) next_ = (__typeof__(&name))dlsym(RTLD_NEXT, #name);

#define PASS1(type, name) \
    type name(type x) {   \
        look();           \
        NEXT(name)        \
        return next_(x);  \
    }
#define PASS2(type, name)       \
    type name(type x, type y) { \
        look();                 \
        NEXT(name)              \
        return next_(x, y);     \
    }

PASS1(double, log)
PASS1(float, logf)
PASS1(double, log2)
PASS1(float, log10f)
PASS1(double, exp)
PASS1(float, expf)
PASS1(double, exp2)
PASS1(float, exp2f)
PASS1(double, sqrt)
PASS1(float, sqrtf)
PASS1(double, asin)
PASS1(double, cos)
PASS2(double, pow)
PASS2(float, powf)
PASS2(double, hypot)
PASS2(double, atan2)
PASS2(double, fmax)
PASS2(double, fmin)
PASS2(float, fmaxf)
PASS2(float, fminf)
PASS2(double, fmod)
PASS2(float, fmodf)

double ldexp(double x, int e) {
    look();
    NEXT(ldexp)
    return next_(x, e);
}

float ldexpf(float x, int e) {
    look();
    NEXT(ldexpf)
    return next_(x, e);
}

double frexp(double x, int* e) {
    look();
    NEXT(frexp)
    return next_(x, e);
}

void sincos(double x, double* s, double* c) {
    look();
    NEXT(sincos)
    next_(x, s, c);
}

void* memcpy(void* to, const void* from, size_t n) {
    look();
    NEXT(memcpy)
    return next_(to, from, n);
}

void* memmove(void* to, const void* from, size_t n) {
    look();
    NEXT(memmove)
    return next_(to, from, n);
}

void* memset(void* to, int c, size_t n) {
    look();
    NEXT(memset)
    return next_(to, c, n);
}
