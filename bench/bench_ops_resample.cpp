// Throughput of the resizer and of the fusion pyramid reduce, in bytes per
// second, to set beside the machine's memory bandwidth.
//
// Bytes counted: the whole source image plus the destination written. The
// bilinear resizer at 1/4 reads only two of every four source rows, so its
// figure is an image rate rather than the memory traffic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "wq_pyramid.h"
#include "wq_resample.h"

namespace {

template <typename T>
std::vector<T> pattern(size_t n) {
    return tvbench::pattern<T>(n, 17);
}

// 24 MP RGB 16-bit to a quarter of each side (the preview's base size).
void BM_DownsampleRgb16Quarter(benchmark::State& state) {
    const int w = 6000, h = 4000, spp = 3, dw = w / 4, dh = h / 4;
    const auto src = pattern<uint16_t>(size_t(w) * h * spp);
    std::vector<uint16_t> dst(size_t(dw) * dh * spp, 0);
    for (auto _ : state) {
        dst[0] = 0;  // not the 8-bit mark
        benchmark::DoNotOptimize(
            wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 16, src.data(), dst.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t((src.size() + dst.size()) * 2));
}
BENCHMARK(BM_DownsampleRgb16Quarter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same to 8-bit output through the marked destination.
void BM_DownsampleRgb16QuarterTo8(benchmark::State& state) {
    const int w = 6000, h = 4000, spp = 3, dw = w / 4, dh = h / 4;
    const auto src = pattern<uint16_t>(size_t(w) * h * spp);
    std::vector<uint8_t> dst(size_t(dw) * dh * spp, 0);
    for (auto _ : state) {
        dst[0] = kWqDownsampleTo8BitMark;
        benchmark::DoNotOptimize(
            wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 16, src.data(), dst.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * 2 + dst.size()));
}
BENCHMARK(BM_DownsampleRgb16QuarterTo8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One reduce of a 24 MP three-channel 16-bit pyramid level, wrap off and on.
void BM_PyramidReduceShort(benchmark::State& state) {
    const int W = 6000, H = 4000, c = 3, w = W / 2, h = H / 2;
    const int wrap = int(state.range(0));
    const size_t srcN = size_t(W) * H * c, dstN = size_t(w) * h * c;
    auto levels = pattern<int16_t>(srcN + dstN);
    for (auto& v : levels) v = int16_t(uint16_t(v) % 32641);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            wq_short_downsample(W, H, w, h, c, wrap, 0, int64_t(srcN), levels.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t((srcN + dstN) * 2));
}
BENCHMARK(BM_PyramidReduceShort)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Laplacian step at the same size: subtract the expansion of the level below.
void BM_PyramidDiffShort(benchmark::State& state) {
    const int W = 6000, H = 4000, c = 3, w = W / 2, h = H / 2;
    const auto coarse = pattern<int16_t>(size_t(w) * h * c);
    auto fine = pattern<int16_t>(size_t(W) * H * c);
    for (auto _ : state) {
        benchmark::DoNotOptimize(wq_short_diff(W, H, w, h, c, 0, coarse.data(), fine.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t((coarse.size() + 2 * fine.size()) * 2));
}
BENCHMARK(BM_PyramidDiffShort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
