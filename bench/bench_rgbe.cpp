// Throughput of the RGBE encoder, the half conversion and the Radiance
// writer and reader on a photograph-sized image.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "wq_radiance.h"
#include "wq_rgbe.h"

namespace {

// Times four conversions on one deterministic scene, with all input prepared before the timed
// loops. The encoder benchmark starts from the float scene itself, while the other three start
// from its RGBE encoding. The two file benchmarks share one path per process, and each removes its
// file at the end; the reader writes its own first, so it can run alone under a filter.
constexpr int kWidth = 2048, kHeight = 1365;

// Smooth HDR gradients with noise, like a merged photograph.
std::vector<float> scene() {
    std::vector<float> f(size_t(kWidth) * kHeight * 3);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> n(0.95f, 1.05f);
    // Noise is drawn per channel in a fixed order from a fixed seed, so every call returns the
    // same samples. Values stay positive, from about 0.95 at the origin to about 92 in the blue of
    // the far corner (23.47 * 3.728 * 1.05).
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int k = 0; k < 3; ++k)
                f[(size_t(y) * kWidth + x) * 3 + k] =
                    (1.0f + x * 0.01f + k) * (1.0f + y * 0.002f) * n(rng);
    return f;
}

std::vector<uint8_t> encoded() {
    const std::vector<float> f = scene();
    std::vector<uint8_t> rgbe(size_t(4) * kWidth * kHeight);
    float mn, mx, mean;
    fbuf2rgbe(kWidth, kHeight, 3, &mn, &mx, &mean, f.data(), rgbe.data());
    return rgbe;
}

std::string temp_path() {
    // An empty TMPDIR counts as unset; the process id keeps concurrent runs from sharing a file.
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/bench_rgbe_" + std::to_string(getpid()) +
           ".hdr";
}

void BM_fbuf2rgbe(benchmark::State& state) {
    const std::vector<float> f = scene();
    std::vector<uint8_t> rgbe(size_t(4) * kWidth * kHeight);
    for (auto _ : state) {
        float mn, mx, mean;
        benchmark::DoNotOptimize(
            fbuf2rgbe(kWidth, kHeight, 3, &mn, &mx, &mean, f.data(), rgbe.data()));
    }
    // Items are pixels, 2,795,520 per iteration.
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_fbuf2rgbe)->Unit(benchmark::kMillisecond);

void BM_rgbe2fp_half(benchmark::State& state) {
    const std::vector<uint8_t> rgbe = encoded();
    std::vector<uint16_t> out(size_t(3) * kWidth * kHeight);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rgbe2fp(kWidth, kHeight, 3 * kWidth, 0, 1, rgbe.data(), out.data()));
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_rgbe2fp_half)->Unit(benchmark::kMillisecond);

void BM_RadianceWrite(benchmark::State& state) {
    const std::vector<uint8_t> rgbe = encoded();
    const std::string path = temp_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            wq_io_rgbe_write(path.c_str(), kWidth, kHeight, nullptr, nullptr, rgbe.data()));
    unlink(path.c_str());
    // Counts the RGBE buffer in memory, 11,182,080 bytes per iteration, whatever the size of the
    // file.
    state.SetBytesProcessed(state.iterations() * int64_t(rgbe.size()));
}
BENCHMARK(BM_RadianceWrite)->Unit(benchmark::kMillisecond);

void BM_RadianceRead(benchmark::State& state) {
    // Not const, because the loop reads the file back into the buffer it was written from.
    std::vector<uint8_t> rgbe = encoded();
    const std::string path = temp_path();
    wq_io_rgbe_write(path.c_str(), kWidth, kHeight, nullptr, nullptr, rgbe.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(wq_io_read_rgbe(kWidth, kHeight, path.c_str(), rgbe.data()));
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * int64_t(rgbe.size()));
}
BENCHMARK(BM_RadianceRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
