// Time of wq_smooth_bilateral on a 24-megapixel 8-bit RGB image
// (6000 x 4000) of smooth gradients with fine noise, so that the range
// weights vary as on a photograph.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wq_bilateral.h"

namespace {

constexpr int kW = 6000, kH = 4000;

std::vector<uint8_t> make_image() {
    std::vector<uint8_t> img(size_t(kW) * kH * 3);
    uint32_t s = 12345;
    uint8_t* p = img.data();
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                s = s * 1664525u + 1013904223u;
                const double v = 128 + 90 * std::sin(x * 0.003 + c) * std::cos(y * 0.004) +
                                 int((s >> 24) % 17) - 8;
                *p++ = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    return img;
}

void BM_SmoothBilateral24MP(benchmark::State& state) {
    static const std::vector<uint8_t> src = make_image();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        const int r = wq_smooth_bilateral(1, kW, kH, 3, 8, src.data(), dst.data());
        if (r != 1) state.SkipWithError("wq_smooth_bilateral failed");
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_SmoothBilateral24MP)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
