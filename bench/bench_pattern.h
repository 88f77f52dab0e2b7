// Benchmark input: deterministic pseudo-random samples, so that runs on
// different days time the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvbench {

// n samples from a linear congruential sequence, each the generator state
// shifted right by `shift` and cut to T.
template <typename T>
std::vector<T> pattern(size_t n, int shift) {
    std::vector<T> v(n);
    uint32_t s = 12345;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = T(s >> shift);
    }
    return v;
}

}  // namespace tvbench
