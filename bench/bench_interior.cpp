// The Interior local pass on a 12-megapixel fused image and its darkest
// photograph, by thread count; and the whole "Fusion/Interior" rendering
// (wq_fusion5 as the method dispatcher calls it, 16-bit output) of the
// synthetic 24-megapixel bracket, by thread count.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_pattern.h"
#include "bench_threads.h"
#include "synthetic_bracket.h"
#include "wq_fusion_driver.h"
#include "wq_interior.h"
#include "wq_preview.h"
#include "wq_settings.h"

namespace {

void BM_InteriorLocalPass(benchmark::State& state) {
    const int w = 4000, h = 3000;
    const uint64_t P = pyram_len2(w, h);
    // Smooth-ish content: a pattern of low bits over gradients, so every
    // intensity class has pixels.
    std::vector<uint8_t> base(2 * 3 * (size_t)w * h);
    const auto noise = tvbench::pattern<uint8_t>(base.size(), 27);
    for (size_t i = 0; i < base.size() / 2; ++i) {
        const size_t x = (i / 3) % (size_t)w;
        base[i] = (uint8_t)(x * 255 / w / 2 + 100 + (noise[i] & 15));
        base[base.size() / 2 + i] = (uint8_t)(x * 255 / w + (noise[i] & 15) / 2);
    }
    float param[60] = {};
    param[10] = 5.625f;
    param[18] = 1.0f;
    const DimParam dim = make_dim_param(w, h, 3, 8, 8, 0, 3 * w);
    optimParam opt{};
    opt.nbProc = (int32_t)state.range(0);
    InterpolationInterval = 1;
    std::vector<uint8_t> src, out(2 * 3 * P);
    for (auto _ : state) {
        state.PauseTiming();
        src = base;
        state.ResumeTiming();
        benchmark::DoNotOptimize(wq_fusion_local(2, nullptr, param, 0, src.data(), dim, opt,
                                                 nullptr, nullptr, 0, nullptr, out.data()));
    }
}
BENCHMARK(BM_InteriorLocalPass)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_FusionInterior24MP(benchmark::State& state) {
    static const std::vector<uint8_t> photos = tvbench::make_photographs();
    const int w = tvbench::kW, h = tvbench::kH;
    DimParam dim = make_dim_param(w, h, 3, 8, 16, 3 * w, 3 * w);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = int32_t(state.range(0));
    std::vector<int32_t> fixedExpo(tvbench::kN, -1);
    std::vector<uint8_t> src;
    std::vector<uint8_t> work(pyram_len2(w, h) * 3 * 2, 1);
    for (auto _ : state) {
        state.PauseTiming();
        src = photos;  // scratch of the Interior finish
        TmParam p{};
        def_param(15, p.slot);
        p.slot[9] = 1.0f;
        state.ResumeTiming();
        const int32_t r =
            wq_fusion5(nullptr, &p, nullptr, tvbench::kN, 16, 16, opt, dim, 0, nullptr, src.data(),
                       fixedExpo.data(), nullptr, 0, work.data());
        if (r < 0) state.SkipWithError("wq_fusion5 failed");
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_FusionInterior24MP)->Apply(tvbench::thread_counts)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
