// Time of wq_fusion5 ("Fusion/Natural", default settings) on three
// 24-megapixel 8-bit photographs of a synthetic scene (6000 x 4000, RGB,
// exposures 1/16, 1/2 and 4 units), by worker count, in memory and through
// temporary files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wq_fusion_driver.h"
#include "wq_preview.h"
#include "wq_settings.h"

namespace {

constexpr int kW = 6000, kH = 4000, kN = 3;
const float kTimes[kN] = {1.0f / 16, 1.0f / 2, 4.0f};

// Radiance over about 12 stops left to right, modulated by slow waves so
// that every photograph holds dark, mid and saturated regions.
std::vector<uint8_t> make_photographs() {
    std::vector<uint8_t> src(size_t(kN) * kW * kH * 3);
    std::vector<double> col(kW);
    for (int x = 0; x < kW; ++x) col[size_t(x)] = std::exp2(-8.0 + 12.0 * x / kW);
    for (int k = 0; k < kN; ++k) {
        uint8_t* p = src.data() + size_t(k) * kW * kH * 3;
        for (int y = 0; y < kH; ++y) {
            const double rowMod = 0.55 + 0.45 * std::sin(y * 0.0031);
            for (int x = 0; x < kW; ++x, p += 3) {
                const double l = col[size_t(x)] * rowMod *
                                 (0.8 + 0.2 * std::sin(x * 0.017 + y * 0.011)) * kTimes[k];
                const double tint[3] = {1.0, 0.85, 0.7};
                for (int c = 0; c < 3; ++c) {
                    const double v = std::pow(l * tint[c], 1.0 / 2.2) * 256.0 + 0.5;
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

// range(0): worker threads; range(1): 1 spills to temporary files.
void BM_FusionNatural(benchmark::State& state) {
    const auto& photos = photographs();
    std::vector<uint8_t> src(photos.size());
    std::vector<uint16_t> work(size_t(pyram_len2(kW, kH)) * 3);
    const DimParam d = make_dim_param(kW, kH, 3, 8, 8, 0, 3 * kW);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = int32_t(state.range(0));
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string paths[3] = {dir + "/com.kelvory.tonvantara.source.temp",
                                  dir + "/com.kelvory.tonvantara.fusion1.temp",
                                  dir + "/com.kelvory.tonvantara.fusion2.temp"};
    if (state.range(1)) {
        o.scratchDisk = 1;
        o.sourceFile = paths[0].c_str();
        o.tempPath1 = paths[1].c_str();
        o.tempPath2 = paths[2].c_str();
    }
    const int32_t fixedExpo[kN] = {-1, -1, -1};
    for (auto _ : state) {
        state.PauseTiming();
        src = photos;  // the temporary-file mode reuses the photographs' memory
        TmParam p;
        def_param(10, p.slot);
        state.ResumeTiming();
        const int32_t rc = wq_fusion5(nullptr, &p, nullptr, kN, 16, 16, o, d, 0, nullptr,
                                      src.data(), fixedExpo, nullptr, 0, work.data());
        if (rc != 1) {
            state.SkipWithError("wq_fusion5 failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

BENCHMARK(BM_FusionNatural)
    ->ArgNames({"threads", "files"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
