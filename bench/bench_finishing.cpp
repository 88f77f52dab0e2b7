// The Finishing Touch pipeline on a 24 MP result (6000 x 4000, a smooth
// pattern): one preview rendering of each kind on the 8-bit working copy,
// and "Final" with every adjustment at 8 and 16 bits, by thread count.
#include "BatchCore.h"
#include "FinishingPipeline.h"
#include "WQBitmap.h"
#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace finishing;

namespace {

constexpr int kW = 6000, kH = 4000;

std::shared_ptr<WQBitmap> photo(int bits) {
    std::shared_ptr<WQBitmap> b =
        WQBitmap::make(kW, kH, 3, bits, false, "NSCalibratedRGBColorSpace");
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = 0.5 + 0.45 * std::sin(x * 0.003 * (c + 1) + y * 0.002) *
                                           std::cos(y * 0.004 - x * 0.001 * c);
                if (bits == 8) {
                    b->row(y)[3 * x + c] = uint8_t(v * 255);
                } else {
                    const uint16_t s = uint16_t(v * 65535);
                    std::memcpy(b->row(y) + 2 * (3 * x + c), &s, 2);
                }
            }
    return b;
}

const std::shared_ptr<WQBitmap>& photo8() {
    static auto b = photo(8);
    return b;
}
const std::shared_ptr<WQBitmap>& photo16() {
    static auto b = photo(16);
    return b;
}

RenderRequest request(const char* process, int threads) {
    RenderRequest rq;
    rq.process = process;
    rq.threads = threads;
    static const Plane8 work = workingCopyOf(*photo8(), 3);
    rq.work = work;
    rq.curve = tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f);
    rq.sharpening = sharpeningFor(100, 2, 5);
    rq.hasContrast = rq.hasSharpening = true;
    return rq;
}

// The window keeps the HSL map of the working copy after the first preview.
void keepMap(RenderRequest& rq) {
    const RenderResult first = renderFinishing(rq);
    rq.hsl = first.hsl;
    rq.hslPlane = first.hslPlane;
}

void BM_ContrastPreview(benchmark::State& state) {
    RenderRequest rq = request(kContrast, int(state.range(0)));
    keepMap(rq);
    for (auto _ : state) benchmark::DoNotOptimize(renderFinishing(rq).image);
}
void BM_SharpeningPreview(benchmark::State& state) {
    RenderRequest rq = request(kSharpening, int(state.range(0)));
    keepMap(rq);
    for (auto _ : state) benchmark::DoNotOptimize(renderFinishing(rq).image);
}
// The reduced, toned input is built by the first straightening rendering and
// reused by the next ones: the steady cost of a slider move.
void BM_StraighteningPreview(benchmark::State& state) {
    RenderRequest rq = request(kStraightening, int(state.range(0)));
    rq.hasStraightening = true;
    rq.rotation = 2;
    rq.reducedToned = renderFinishing(rq).reducedToned;
    for (auto _ : state) benchmark::DoNotOptimize(renderFinishing(rq).image);
}
void runFinal(benchmark::State& state, const std::shared_ptr<WQBitmap>& source) {
    RenderRequest rq = request(kFinal, int(state.range(0)));
    rq.source = source;
    rq.hasStraightening = true;
    rq.rotation = 2;
    rq.crop = QRectF(0.1, 0.1, 0.8, 0.8);
    for (auto _ : state) benchmark::DoNotOptimize(renderFinishing(rq).image);
}
void BM_Final8(benchmark::State& state) {
    runFinal(state, photo8());
}
void BM_Final16(benchmark::State& state) {
    runFinal(state, photo16());
}

}  // namespace

// The CPU column is the processor time of the whole process (every worker
// thread), which stays meaningful on a loaded machine where the wall clock
// does not.
BENCHMARK(BM_ContrastPreview)->Apply(tvbench::thread_counts)->MeasureProcessCPUTime();
BENCHMARK(BM_SharpeningPreview)->Apply(tvbench::thread_counts)->MeasureProcessCPUTime();
BENCHMARK(BM_StraighteningPreview)->Apply(tvbench::thread_counts)->MeasureProcessCPUTime();
BENCHMARK(BM_Final8)->Apply(tvbench::thread_counts)->MeasureProcessCPUTime();
BENCHMARK(BM_Final16)->Apply(tvbench::thread_counts)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
