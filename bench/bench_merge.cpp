// Time of wq_hdr_merge on three 24-megapixel 8-bit photographs of a
// synthetic scene (6000 x 4000, RGB, exposures 1/16, 1/2 and 4 s).
//
// bench_merge --write-photos=DIR writes the same photographs as binary PPM
// files (DIR/bracket_0.ppm .. bracket_2.ppm) and exits, so that
// bench/compare_merge.sh can time other merge programs on identical input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wq_hdr_merge.h"

namespace {

constexpr int kW = 6000, kH = 4000, kN = 3;
const float kTimes[kN] = {1.0f / 16, 1.0f / 2, 4.0f};

// Radiance over about 12 stops left to right, modulated by slow waves so
// that every photograph holds dark, mid and saturated regions.
std::vector<uint8_t> make_photographs() {
    std::vector<uint8_t> src(size_t(kN) * kW * kH * 3);
    std::vector<double> col(kW);
    for (int x = 0; x < kW; ++x) col[x] = std::exp2(-8.0 + 12.0 * x / kW);
    for (int k = 0; k < kN; ++k) {
        uint8_t* p = src.data() + size_t(k) * kW * kH * 3;
        for (int y = 0; y < kH; ++y) {
            const double rowMod = 0.55 + 0.45 * std::sin(y * 0.0031);
            for (int x = 0; x < kW; ++x, p += 3) {
                const double l =
                    col[x] * rowMod * (0.8 + 0.2 * std::sin(x * 0.017 + y * 0.011)) * kTimes[k];
                const double tint[3] = {1.0, 0.85, 0.7};
                for (int c = 0; c < 3; ++c) {
                    double v = std::pow(l * tint[c], 1.0 / 2.2) * 256.0 + 0.5;
                    p[c] = uint8_t(v > 255 ? 255 : v);
                }
            }
        }
    }
    return src;
}

const std::vector<uint8_t>& photographs() {
    static const std::vector<uint8_t> src = make_photographs();
    return src;
}

void BM_HdrMerge24MP(benchmark::State& state) {
    const std::vector<uint8_t>& src = photographs();
    std::vector<float> lut(256);
    std::vector<unsigned char> out(size_t(4) * kW * kH);
    for (auto _ : state) {
        std::vector<float> times(kTimes, kTimes + kN);
        HdrMergeStats stats{};
        const int rc = wq_hdr_merge(nullptr, 0, kN, kW, kH, 3, -1.0f, 8, 0, lut.data(),
                                    times.data(), src.data(), &stats, out.data());
        if (rc != kH) state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_HdrMerge24MP)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The estimate of the exposure times on top of the merge.
void BM_HdrMerge24MPEstimatedTimes(benchmark::State& state) {
    const std::vector<uint8_t>& src = photographs();
    std::vector<float> lut(256);
    std::vector<unsigned char> out(size_t(4) * kW * kH);
    for (auto _ : state) {
        std::vector<float> times(kN, 1.0f);
        HdrMergeStats stats{};
        const int rc = wq_hdr_merge(nullptr, 0, kN, kW, kH, 3, 0.0f, 8, 0, lut.data(), times.data(),
                                    src.data(), &stats, out.data());
        if (rc != kH) state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HdrMerge24MPEstimatedTimes)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int write_photographs(const std::string& dir) {
    const std::vector<uint8_t>& src = photographs();
    for (int k = 0; k < kN; ++k) {
        const std::string path = dir + "/bracket_" + std::to_string(k) + ".ppm";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::perror(path.c_str());
            return 1;
        }
        std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
        const size_t bytes = size_t(kW) * kH * 3;
        const bool ok = std::fwrite(src.data() + size_t(k) * bytes, 1, bytes, f) == bytes;
        if (std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "bench_merge: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s %.6g\n", path.c_str(), double(kTimes[k]));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* opt = "--write-photos=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], opt, std::strlen(opt)) == 0)
            return write_photographs(argv[i] + std::strlen(opt));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
