// Time of cTmRenderer (the Ravu Radedovo renderer) on a 24-megapixel HDR
// image: the synthetic 6000 x 4000 bracket of bench_merge (exposures 1/16,
// 1/2 and 4 s) merged with wq_hdr_merge, turned into an XYZ float bitmap as
// the driver does (linear sRGB to the PCS), rendered into 8-bit BGR at the
// method's default settings.
//
// bench_radedovo --write-hdr=PATH writes the merged image as a Radiance file
// and exits, so that bench/compare_radedovo.sh can time other tone mappers on
// the same image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "synthetic_bracket.h"
#include "wq_hdr_merge.h"
#include "wq_radiance.h"
#include "zd_bitmaps.h"
#include "zd_colorspace.h"
#include "zd_renderer.h"

namespace {

using tvbench::kH;
using tvbench::kN;
using tvbench::kTimes;
using tvbench::kW;
using tvbench::make_photographs;

// The merged RgbeImage (row-planar: w red, w green, w blue, w exponents).
const std::vector<uint8_t>& merged() {
    static const std::vector<uint8_t> rgbe = [] {
        const std::vector<uint8_t> src = make_photographs();
        std::vector<float> lut(256);
        std::vector<float> times(kTimes, kTimes + kN);
        std::vector<uint8_t> out(size_t(4) * kW * kH);
        HdrMergeStats stats{};
        if (wq_hdr_merge(nullptr, 0, kN, kW, kH, 3, -1.0f, 8, 0, lut.data(), times.data(),
                         src.data(), &stats, out.data()) != kH)
            out.clear();
        return out;
    }();
    return rgbe;
}

std::unique_ptr<ZiDezavo::cBitmapXYZ32> make_xyz() {
    const std::vector<uint8_t>& rgbe = merged();
    if (rgbe.empty()) return nullptr;
    auto bmp = std::make_unique<ZiDezavo::cBitmapXYZ32>(kW, kH);
    for (int y = 0; y < kH; ++y) {
        const uint8_t* row = rgbe.data() + size_t(y) * kW * 4;
        float* o = bmp->GetScanline(y);
        for (int x = 0; x < kW; ++x) {
            const int e = row[3 * kW + x];
            for (int c = 0; c < 3; ++c)
                o[3 * x + c] = e == 0 ? 0.0f : std::ldexp(float(row[c * kW + x]), e - 136);
        }
    }
    ZiDezavo::cColorSpace_sRGB srgb;
    bmp->Transform(srgb.GetToPCSTransform());
    return bmp;
}

// One renderer per call, as the driver does: construct, set, render.
void BM_RadedovoRender24MP(benchmark::State& state) {
    const std::unique_ptr<ZiDezavo::cBitmapXYZ32> in = make_xyz();
    if (!in) {
        state.SkipWithError("merge failed");
        return;
    }
    ZiDezavo::cBitmapBGR8 out(kW, kH, ZiDezavo::eColorSpaceID(0));
    for (auto _ : state) {
        auto r = std::make_unique<ZiDezavo::cTmRenderer>();
        r->SetInput(in.get());
        r->SetOutput(&out);
        // Strength 50, WhiteClip 0.6035908, everything else 0.
        r->SetToneMappingParams(60.0f, 0.0f, true, 20.0f, true, 0.0f, 100.0f, 60.0f, 0.0f, false,
                                false, false, 0.6035908f / 20.0f, 0.0f, 0, 0.0f, 0.0f);
        r->Render();
        benchmark::DoNotOptimize(out.GetBitmapArray());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_RadedovoRender24MP)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    const char* opt = "--write-hdr=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], opt, std::strlen(opt)) == 0) {
            const std::vector<uint8_t>& rgbe = merged();
            if (rgbe.empty()) return 1;
            const int rc =
                wq_io_rgbe_write(argv[i] + std::strlen(opt), kW, kH, nullptr, nullptr, rgbe.data());
            return rc == kH ? 0 : 1;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
