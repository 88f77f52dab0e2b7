// Cost of the chromatic-aberration correction of a 12-megapixel 16-bit
// photograph and of a 4-megapixel RgbeImage (single-threaded by design).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "wq_ca.h"

namespace {

// Soft-edged squares with a little noise, so the point selection has real
// edges to choose from and the cells are not sparse.
std::vector<uint16_t> photo16(int w, int h) {
    const std::vector<uint16_t> noise = tvbench::pattern<uint16_t>(size_t(w) * h, 24);
    std::vector<uint16_t> img(size_t(3) * w * h);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const double v = 0.5 + 2.0 * std::sin(x * 0.05) * std::sin(y * 0.05);
            const double c = std::fmin(1.0, std::fmax(0.0, v));
            for (int k = 0; k < 3; ++k)
                img[size_t(3 * (y * w + x) + k)] =
                    uint16_t(8000 + 50000 * c + noise[size_t(y * w + x)]);
        }
    return img;
}

void BM_CaCorrect16(benchmark::State& state) {
    const int w = 4000, h = 3000;
    const std::vector<uint16_t> src = photo16(w, h);
    std::vector<uint16_t> dst(src.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(ca_correct(w, h, 6 * w, 16, nullptr, src.data(), 0, dst.data()));
}
BENCHMARK(BM_CaCorrect16)->Unit(benchmark::kMillisecond);

void BM_CaCorrectRgbe(benchmark::State& state) {
    const int w = 2400, h = 1600;
    std::vector<uint8_t> img = tvbench::pattern<uint8_t>(size_t(w) * h * 4, 24);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* row = img.data() + y * 4 * w;
            row[x] |= 0x80;
            row[3 * w + x] = uint8_t(128 + ((x / 40 + y / 40) & 3));
        }
    std::vector<uint8_t> dst(img.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(ca_correct(w, h, 0, 32, nullptr, img.data(), 0, dst.data()));
}
BENCHMARK(BM_CaCorrectRgbe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
