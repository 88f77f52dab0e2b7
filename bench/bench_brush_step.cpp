// One brush step on the live preview: the selection map written under the
// brush, then the stroke's rows re-rendered on the kept image, as the
// preview controller's render queue does for every pointer move. The base
// preview is 1224 x 816 (1 MP), reduced from the synthetic 24 MP merge
// (synthetic_bracket.h); one selection with its own settings, a round brush
// of radius 30 (61 rows a step) moving along a row.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "PreviewInputs.h"
#include "PreviewRenderer.h"
#include "PreviewSizes.h"
#include "SelectionMap.h"
#include "synthetic_merge.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

constexpr int kBaseW = 1224, kBaseH = 816, kRadius = 30;

QByteArray block(int method, int slot = -1, float value = 0) {
    QByteArray b(tv::kTmParamBytes, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    if (slot >= 0) reinterpret_cast<float*>(b.data())[slot] = value;
    return b;
}

selection::BrushSettings roundBrush(int r) {
    selection::BrushSettings b;
    const int side = 2 * r + 1;
    b.radius = r;
    b.stamp = QByteArray(qint64(side) * side, '\0');
    for (int i = -r; i <= r; ++i)
        for (int k = -r; k <= r; ++k)
            if (i * i + k * k <= r * r) b.stamp[(i + r) * side + (k + r)] = char(255);
    return b;
}

// args: method, threads.
void BM_BrushStep(benchmark::State& state) {
    const tvbench::MergedDocument& m = tvbench::merged_document();
    if (m.rgbe.isEmpty()) {
        state.SkipWithError("the synthetic bracket did not merge");
        return;
    }
    const int method = int(state.range(0));
    const int w = tvbench::kW, h = tvbench::kH;
    PreviewRenderer r;
    r.wOrig = w, r.hOrig = h, r.rowStrideOrig = 3 * w, r.spp = 3, r.iDocType = 0;
    r.bpsIn = 32, r.kMax = tvbench::kN, r.nbProc = int(state.range(1)), r.pixMoy = 0.5f;
    r.estimatedDynamicRange = 12;
    // The photographs' exposure values: 1/16, 1/2 and 4 s around the middle.
    const float evs[tvbench::kN] = {-4.0f, -1.0f, 2.0f};
    r.listEvPerPhoto = QByteArray(reinterpret_cast<const char*>(evs), qint64(sizeof evs));
    r.basePreviewW = kBaseW, r.basePreviewH = kBaseH;
    const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize({kBaseW, kBaseH}, {double(w), double(h)});
    r.tm3BasePreviewW = int(tm3.width()), r.tm3BasePreviewH = int(tm3.height());
    bool rebuilt = false;
    rebuildPreviewInputs(r, {m.rgbe, m.photos, {}}, &rebuilt);
    r.curMethod = method;
    r.baseHdrRenderingParamData = block(method);

    // The whole preview once, as before the brush tool is taken up.
    if (r.render({}).bitmap.isEmpty()) {
        state.SkipWithError("render failed");
        return;
    }
    const int mw = r.renderWidth(false), mh = r.renderHeight(false);
    selection::SelectionMap map;
    map.setSize(mw, mh);
    map.ensureMap();
    const selection::BrushSettings brush = roundBrush(kRadius);
    // One selection whose settings differ from the image's (a core slot).
    const QList<QByteArray> blocks{block(method, method >= 10 ? 0 : 1, 30)};

    const int cy = mh / 2;
    int step = 0;
    bool press = true;
    for (auto _ : state) {
        // Along the row and back, a few pixels a step as a slow stroke.
        const int span = mw - 2 * kRadius;
        const int pos = (step * 7) % (2 * span);
        const int cx = kRadius + (pos < span ? pos : 2 * span - pos);
        ++step;
        map.brushStep(cx, cy, press, 1, 0, brush);
        press = false;
        const selection::Rect& rect = map.history().back().rect;
        PreviewRenderEvent event;
        event.kind = PreviewRenderEvent::BrushStroke;
        event.x0 = std::max(0, rect[0]), event.x1 = std::min(mw - 1, rect[1]);
        event.y0 = std::max(0, rect[2]), event.y1 = std::min(mh - 1, rect[3]);
        r.selectionParametersList = blocks;
        r.localAdjustmentMap = map.map();
        const PreviewRenderResult res = r.render(event);
        if (res.bitmap.isEmpty()) {
            state.SkipWithError("brush render failed");
            return;
        }
        benchmark::DoNotOptimize(res.bitmap.constData());
    }
    state.counters["rows"] = double(2 * kRadius + 1);
    state.counters["base_w"] = double(mw);
    state.counters["base_h"] = double(mh);
}

void brushArgs(benchmark::internal::Benchmark* b) {
    for (int method : {1, 3, 4, 10})
        for (int threads : {1, 8}) b->Args({method, threads});
    // Wall time per step (the pointer waits on it) beside the processor time
    // of every thread, which a loaded machine does not distort.
    b->ArgNames({"method", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
}
BENCHMARK(BM_BrushStep)->Apply(brushArgs);

}  // namespace

BENCHMARK_MAIN();
