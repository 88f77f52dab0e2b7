// Cost of the noise reduction of a 24-megapixel 16-bit photograph, by thread
// count, with the tile sizes the callers choose (1024 below 5 threads, 512
// from 5 on) and working memory allocated once, as a series of photographs
// would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_pattern.h"
#include "wq_noise.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// A smooth gradient with low-amplitude pseudo-random grain, so the profile
// finds usable blocks in both brightness halves.
std::vector<uint16_t> photograph() {
    const std::vector<uint16_t> grain = tvbench::pattern<uint16_t>(size_t(kW) * kH * 3, 23);
    std::vector<uint16_t> px(grain.size());
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * kW + x) * 3 + c;
                px[i] = uint16_t(4000 + (x * 50000LL) / kW + (grain[i] & 511));
            }
    return px;
}

void BM_Denoise16(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int tile = threads < 5 ? 1024 : 512;
    static const std::vector<uint16_t> src = photograph();
    std::vector<uint16_t> dst(src.size());
    std::vector<unsigned char> mem(size_t(mem4denoise(kW, kH, tile, threads)));
    for (auto _ : state) {
        state.PauseTiming();
        memset(mem.data(), 0, mem.size());
        NoiseReductionParams p;
        nr_def(&p);
        p.slot[0] = 1.0f;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            denoise2(kW, kH, 3, kW * 3, 16, tile, threads, &p, mem.data(), src.data(), dst.data()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Denoise16)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
