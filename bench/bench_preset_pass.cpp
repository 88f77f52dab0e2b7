// The preset panel's built-in thumbnail pass on a 24 MP merged document (the
// synthetic bracket of synthetic_bracket.h, with its low-resolution
// photographs), by thread count. The pass is timed through the functions
// its worker calls, in its order: the one reduction of the document to the
// working size, then every built-in preset rendered by hdr_process, the
// tone-mapping presets first, then the fusion ones. Left out: the hand-over
// of each image to its view on the GUI thread (a copy of a thumbnail).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QVariantList>

#include <chrono>
#include <cstdio>
#include <vector>

#include "MiscUtilsPresets.h"
#include "PresetPanelRules.h"
#include "synthetic_merge.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

struct Preset {
    int method = 0;
    QByteArray param;
};

// The built-in list in the pass's order: tone mapping, then fusion.
const std::vector<Preset>& builtIns() {
    static const std::vector<Preset> list = [] {
        std::vector<Preset> all;
        const QVariantList raw = MiscUtilsPresets::factoryPresetsListArr();
        for (int pass = 0; pass < 2; ++pass)
            for (const QVariant& v : raw) {
                const QVariantMap m = v.toMap();
                const int method = m.value("PresetMethod").toInt();
                if ((method >= 10) != (pass == 1)) continue;
                const QByteArray param = MiscUtilsPresets::presetParamForEntry(m);
                if (!param.isEmpty()) all.push_back({method, param});
            }
        return all;
    }();
    return list;
}

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// range(0): threads. The time is the whole pass on the wall clock (to
// "PresetThumbsLoaded"); the CPU column is the processor time of every
// thread, which a loaded machine does not distort; first_ms is the wall
// time to the first thumbnail, reduction included.
void BM_BuiltInPass24MP(benchmark::State& state) {
    const tvbench::MergedDocument& d = tvbench::merged_document();
    const std::vector<Preset>& presets = builtIns();
    if (d.rgbe.isEmpty() || presets.empty()) {
        state.SkipWithError(d.rgbe.isEmpty() ? "the synthetic bracket did not merge"
                                             : "no built-in preset could be read");
        return;
    }
    double first = 0, reduction = 0, toneMapping = 0, fusion = 0;
    int rendered = 0;
    // Every thread count must render the same thumbnails.
    quint32 digest = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        PresetPanel::ThumbSource s;
        s.docW = tvbench::kW, s.docH = tvbench::kH, s.spp = 3, s.photoCount = tvbench::kN;
        s.nbProc = int(state.range(0)), s.dynamicRange = 12;
        if (!PresetPanel::prepareThumbSource(s, d.rgbe, 32, 0, d.photos, {}, {})) {
            state.SkipWithError("the document could not be reduced");
            return;
        }
        reduction += msSince(t0);
        rendered = 0;
        digest = 2166136261u;
        for (const Preset& p : presets) {
            const Clock::time_point t1 = Clock::now();
            const PresetPanel::Thumb t = PresetPanel::renderThumb(s, p.method, p.param);
            (p.method >= 10 ? fusion : toneMapping) += msSince(t1);
            if (t.pixels.isEmpty()) continue;
            if (rendered++ == 0) first += msSince(t0);
            for (char c : t.pixels) digest = (digest ^ quint8(c)) * 16777619u;
        }
        state.SetIterationTime(msSince(t0) / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["first_ms"] = first / n;
    state.counters["reduction_ms"] = reduction / n;
    state.counters["tm_ms"] = toneMapping / n;
    state.counters["fusion_ms"] = fusion / n;
    state.counters["thumbs"] = double(rendered);
    state.counters["digest"] = double(digest % 1000000);
    state.counters["presets"] = double(presets.size());
}
BENCHMARK(BM_BuiltInPass24MP)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    // The built-in presets are read through Qt's file classes.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
