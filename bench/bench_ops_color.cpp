// Cost of the colour adjustments, the blend and the selection-map rescaling
// on a 12-megapixel 8-bit image, by thread count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "wq_adjust.h"
#include "wq_blend.h"
#include "wq_selection.h"

namespace {

constexpr int kW = 4000, kH = 3000;

// Both row lengths are 12000 bytes, that is 4000 packed RGB pixels, which matches the kW * kH * 3
// buffers used below.
DimParam geometry() {
    return make_dim_param(kW, kH, 3, 8, 8, kW * 3, kW * 3);
}

// The top byte of each step.
std::vector<uint8_t> pattern(size_t n) {
    return tvbench::pattern<uint8_t>(n, 24);
}

void BM_AdjustColors(benchmark::State& state) {
    const std::vector<uint8_t> src = pattern(size_t(kW) * kH * 3);
    std::vector<uint8_t> img = src;
    TmParam p{};
    p.slot[3] = 3;               // saturation
    p.slot[12] = 2;              // temperature
    p.slot[6] = state.range(1);  // brightness: pow per channel when not 0
    p.slot[24] = 5;
    for (auto _ : state) {
        state.PauseTiming();
        // The adjustment works in place, so without this copy each pass would adjust the previous
        // result; the pause keeps the copy out of the time.
        img = src;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            wq_adjust_colors(int(state.range(0)), 0, 10, &p, nullptr, img.data(), geometry()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
// Each pair is thread count, then brightness. Wall time is used because the default CPU time
// covers only the main thread, not the workers.
BENCHMARK(BM_AdjustColors)->Args({1, 0})->Args({8, 0})->Args({1, 5})->Args({8, 5})->UseRealTime();

void BM_Blend(benchmark::State& state) {
    const std::vector<uint8_t> src = pattern(size_t(kW) * kH * 3);
    // Filled once, so later passes start from what the one before left here.
    std::vector<uint8_t> img(src.size(), 100);
    TmParam p{};
    p.slot[51] = 40;
    for (auto _ : state)
        benchmark::DoNotOptimize(wq_blend(int(state.range(0)), 1, &p, nullptr, nullptr, src.data(),
                                          geometry(), img.data()));
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Blend)->Arg(1)->Arg(8)->UseRealTime();

void BM_RescaleMapToFullSize(benchmark::State& state) {
    // Enlarging to 4000 x 3000 is a factor of 4 per axis, so 16 output pixels per map entry.
    const int pw = 1000, ph = 750;
    std::vector<uint8_t> map(size_t(pw) * ph * 2);
    // Entries are two bytes and a row is 2000 bytes, so i / 2000 is the row number: the second
    // byte forms horizontal stripes of 0, 1, 2, with row 3 back at 0.
    for (size_t i = 0; i < map.size(); i += 2) {
        map[i] = uint8_t(i % 251);
        map[i + 1] = uint8_t((i / 2000) % 3);
    }
    std::vector<uint8_t> full(size_t(kW) * kH * 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rescale_adjustment_map(pw, ph, kW, kH, 0, map.data(), full.data()));
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_RescaleMapToFullSize)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
