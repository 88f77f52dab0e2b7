// The live preview's re-render: a 1 MP base preview of the St. Louis merge
// (../shared/testdata) rendered through the preview's render for the main
// methods, by thread count, in three cases: a change of a core setting (a
// full render), a change served from the kept core map (or the kept
// statistics), and a change of the blending only. Also the rebuild of the
// base-preview inputs from a 24 MP document, and the judging of a 24 MP
// photograph whole.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PreviewInputs.h"
#include "PreviewRenderer.h"
#include "PreviewSizes.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_hdr_merge.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

struct Merge {
    int w = 0, h = 0;
    QByteArray rgbe, photos;
    std::vector<float> evs;
};

const Merge& stLouis() {
    static const Merge m = [] {
        Merge r;
        std::vector<uint8_t> photos;
        const std::string err = tvtest::decode_bracket(
            tvtest::shared_testdata() / "brackets" / "stlouis_arch",
            {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
             "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
            2, photos, r.w, r.h);
        if (!err.empty()) return Merge{};
        r.evs = {-4.72f, -1.82f, 1.18f, 4.09f};
        std::vector<float> times = {1 / 26.4f, 1 / 3.53f, 2.27f, 17.0f};
        std::vector<float> lut(256);
        HdrMergeStats stats{};
        r.rgbe = QByteArray(qint64(4) * r.w * r.h, '\0');
        wq_hdr_merge(nullptr, 0, 4, r.w, r.h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                     photos.data(), &stats, reinterpret_cast<uint8_t*>(r.rgbe.data()));
        int lw = 0, lh = 0;
        levelForTargetDim(1024, r.w, r.h, &lw, &lh);
        const qint64 one = qint64(lw) * lh * 3;
        r.photos = QByteArray(one * 4, '\0');
        for (int k = 0; k < 4; ++k)
            wq_downsample(r.w, r.h, 3 * r.w, lw, lh, 3 * lw, 3, WQ_SAMPLES_U8,
                          photos.data() + size_t(3) * r.w * r.h * k, r.photos.data() + one * k);
        return r;
    }();
    return m;
}

QByteArray block(int method, int slot = -1, float value = 0) {
    QByteArray b(tv::kTmParamBytes, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    if (slot >= 0) reinterpret_cast<float*>(b.data())[slot] = value;
    return b;
}

// A non-core (colour) slot and a core slot of each method.
int colourSlot(int method) {
    return method == 2 ? 12 : (method == 11 ? 6 : (method >= 10 ? 6 : 8));
}
int coreSlot(int method) {
    return method == 2 ? 1 : (method == 11 ? 0 : (method >= 10 ? 0 : 0));
}

// A renderer on the base preview of the merge, for `method` on `threads`.
void setUp(PreviewRenderer& r, const Merge& m, int method, int threads) {
    r.wOrig = m.w, r.hOrig = m.h, r.rowStrideOrig = 3 * m.w, r.spp = 3, r.iDocType = 0;
    r.bpsIn = 32, r.kMax = 4, r.nbProc = threads, r.pixMoy = 0.5f;
    r.estimatedDynamicRange = 12;
    r.listEvPerPhoto = QByteArray(reinterpret_cast<const char*>(m.evs.data()), 16);
    r.basePreviewW = 1224, r.basePreviewH = 918;
    const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize({1224, 918}, {double(m.w), double(m.h)});
    r.tm3BasePreviewW = int(tm3.width()), r.tm3BasePreviewH = int(tm3.height());
    bool rebuilt = false;
    rebuildPreviewInputs(r, {m.rgbe, m.photos, {}}, &rebuilt);
    r.curMethod = method;
}

// args: method, threads, case (0 core change, 1 cached, 2 blend only).
void BM_PreviewRerender(benchmark::State& state) {
    const Merge& m = stLouis();
    if (m.rgbe.isEmpty()) {
        state.SkipWithError("shared test data (../shared/testdata) is absent");
        return;
    }
    const int method = int(state.range(0)), kase = int(state.range(2));
    PreviewRenderer r;
    setUp(r, m, method, int(state.range(1)));
    r.baseHdrRenderingParamData = block(method, kase == 2 ? 51 : -1, 40);
    r.isSameCoreHdrParam = false;
    r.needsBlendingOnly = false;
    if (r.render({}).bitmap.isEmpty()) {
        state.SkipWithError("render failed");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        ++i;
        if (kase == 0) {
            r.baseHdrRenderingParamData = block(method, coreSlot(method), float(10 + i % 40));
            r.isSameCoreHdrParam = false;
        } else if (kase == 1) {
            r.baseHdrRenderingParamData = block(method, colourSlot(method), float(i % 40));
            r.isSameCoreHdrParam = true;
        } else {
            QByteArray b = block(method, 51, float(20 + i % 60));
            r.baseHdrRenderingParamData = b;
            r.isSameCoreHdrParam = true;
            r.needsBlendingOnly = true;
        }
        benchmark::DoNotOptimize(r.render({}).bitmap.constData());
    }
}

void previewArgs(benchmark::internal::Benchmark* b) {
    for (int method : {1, 2, 3, 4, 10, 11, 15})
        for (int kase : {0, 1, 2})
            for (int threads : {1, 2, 4, 8}) b->Args({method, threads, kase});
    // The CPU column is the processor time of every thread of the render,
    // the measure that a loaded machine does not distort.
    b->ArgNames({"method", "threads", "case"})
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
}
BENCHMARK(BM_PreviewRerender)->Apply(previewArgs);

// The rebuild of the inputs (image and "Devareze Rivudorid" input) from a
// 24 MP HDR document to a 1224 x 816 base preview.
void BM_PreviewRebuild24MP(benchmark::State& state) {
    const int w = 6000, h = 4000;
    QByteArray rgbe(qint64(4) * w * h, '\0');
    for (qint64 p = 0; p < qint64(w) * h; ++p) {
        rgbe[4 * p] = char(64 + p % 128), rgbe[4 * p + 1] = char(64 + (p / w) % 128);
        rgbe[4 * p + 2] = char(100), rgbe[4 * p + 3] = char(128 + (p % 7));
    }
    for (auto _ : state) {
        PreviewRenderer r;
        r.wOrig = w, r.hOrig = h, r.rowStrideOrig = 3 * w, r.spp = 3, r.iDocType = 0, r.bpsIn = 32;
        r.basePreviewW = 1224, r.basePreviewH = 816;
        const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize({1224, 816}, {double(w), double(h)});
        r.tm3BasePreviewW = int(tm3.width()), r.tm3BasePreviewH = int(tm3.height());
        bool rebuilt = false;
        benchmark::DoNotOptimize(rebuildPreviewInputs(r, {rgbe, {}, {}}, &rebuilt));
    }
}
BENCHMARK(BM_PreviewRebuild24MP)->Unit(benchmark::kMillisecond);

// The verdict of the "Zode Zidezivava" on a 24 MP 8-bit photograph, judged
// whole once when the method is first shown (a full-size rendering), by
// thread count.
void BM_PreviewWholePhotograph24MP(benchmark::State& state) {
    const int w = 6000, h = 4000;
    QByteArray photo(qint64(3) * w * h, '\0');
    for (qint64 p = 0; p < qint64(w) * h; ++p)
        for (int k = 0; k < 3; ++k) photo[3 * p + k] = char(20 + (p * 7 + k * 31) % 230);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        const auto whole =
            measureWholePhotograph(engineDispatcher(), threads, w, h, 3, qint64(3) * w, 8, photo);
        if (!whole || whole->result <= 0) {
            state.SkipWithError("the photograph was not measured");
            return;
        }
    }
}
BENCHMARK(BM_PreviewWholePhotograph24MP)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// `bench_preview --digest`: an MD5 of every render of methods 1 to 4 and 10
// to 15 (first render, a core change, a render from the kept core map) at
// 1, 3 and 8 threads, one line each, so that two builds can be compared
// byte for byte with diff.
int printDigests() {
    const Merge& m = stLouis();
    if (m.rgbe.isEmpty()) {
        std::fprintf(stderr, "shared test data (../shared/testdata) is absent\n");
        return 1;
    }
    for (int method : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
        for (int threads : {1, 3, 8}) {
            PreviewRenderer r;
            setUp(r, m, method, threads);
            for (int step = 0; step < 3; ++step) {
                if (step == 0) {
                    r.baseHdrRenderingParamData = block(method);
                    r.isSameCoreHdrParam = false;
                } else if (step == 1) {
                    r.baseHdrRenderingParamData = block(method, coreSlot(method), 33);
                    r.isSameCoreHdrParam = false;
                } else {
                    r.baseHdrRenderingParamData = block(method, colourSlot(method), 17);
                    r.isSameCoreHdrParam = true;
                }
                const PreviewRenderResult out = r.render({});
                std::printf("method %d threads %d step %d %dx%d %s\n", method, threads, step,
                            out.width, out.height,
                            QCryptographicHash::hash(out.bitmap, QCryptographicHash::Md5)
                                .toHex()
                                .constData());
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--digest") == 0) return printDigests();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
