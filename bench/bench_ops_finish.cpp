// Cost of the HDR noise reduction on a 4-megapixel RGBE image and of the
// HSL map and the finishing touch on a 12-megapixel 8-bit image, by thread
// count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "wq_finishing.h"
#include "wq_hdr_noise.h"

namespace {

constexpr int kW = 4000, kH = 3000;

// An RgbeImage of random mantissas (largest one at least 128) and
// exponents around 1.
std::vector<uint8_t> rgbe(int w, int h) {
    std::vector<uint8_t> img = tvbench::pattern<uint8_t>(size_t(w) * h * 4, 24);
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = img.data() + y * 4 * w;
        for (int64_t x = 0; x < w; ++x) {
            row[x] |= 0x80;
            row[3 * w + x] = uint8_t(130 + (row[3 * w + x] & 7));
        }
    }
    return img;
}

void BM_Denoise1(benchmark::State& state) {
    const int w = 2400, h = 1600;
    const std::vector<uint8_t> src = rgbe(w, h);
    std::vector<uint8_t> in(src.size()), out(src.size());
    for (auto _ : state) {
        state.PauseTiming();
        in = src;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            denoise1(int32_t(state.range(0)), w, h, w * 4, 3, 32, in.data(), out.data()));
    }
}
BENCHMARK(BM_Denoise1)->Arg(99)->Arg(140)->Unit(benchmark::kMillisecond);

void BM_GetHsl(benchmark::State& state) {
    const std::vector<uint8_t> img = tvbench::pattern<uint8_t>(size_t(kW) * kH * 3, 24);
    std::vector<uint8_t> map(img.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            get_hsl(int32_t(state.range(0)), kW, kH, 3, 0, kW * 3, 8, img.data(), map.data()));
}
BENCHMARK(BM_GetHsl)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tone curve alone (amount 0) and with sharpening at radius 1.5.
void BM_PostAdj(benchmark::State& state) {
    const std::vector<uint8_t> src = tvbench::pattern<uint8_t>(size_t(kW) * kH * 3, 24);
    std::vector<uint8_t> map(src.size()), img(src.size());
    get_hsl(8, kW, kH, 3, 0, kW * 3, 8, src.data(), map.data());
    std::vector<uint16_t> curve(65536);
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = uint16_t(65535 - i);
    const float sharp[3] = {state.range(1) ? 1.0f : 0.0f, 1.5f, 2.0f};
    for (auto _ : state) {
        state.PauseTiming();
        img = src;
        state.ResumeTiming();
        benchmark::DoNotOptimize(post_adj(int32_t(state.range(0)), kW, kH, 3, 0, kW * 3, 8,
                                          curve.data(), sharp, map.data(), img.data()));
    }
}
BENCHMARK(BM_PostAdj)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
