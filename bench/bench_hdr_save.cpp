// The window's Save As of a 24 MP merged HDR document, as Radiance (.hdr)
// and as OpenEXR (.exr, through the wq_exr2 converter): from the chosen
// name to the file in place, by the document's own save (the save panel
// answered by a fake). The document is the synthetic 24 MP bracket merged
// once (synthetic_merge.h). Counters: the file's size and the processor
// time of one save, the converter's included.
#include "DocumentSaving.h"
#include "MyDocument.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "synthetic_merge.h"
#include "test_support.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

MyDocument* gDoc = nullptr;

// Processor time of this process's threads and of its finished children
// (the converter), in seconds: on a shared machine the wall time mostly
// tells how long the save waited for a core.
double processorSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}
fs::path gFolder;

// state.range(0): the save panel's format (0 Radiance, 1 OpenEXR).
void BM_SaveHdrDocument24MP(benchmark::State& state) {
    const int format = int(state.range(0));
    const fs::path base = gFolder / (format == 0 ? "merge_hdr" : "merge_exr");
    FakeWQWindowController* wq = FakeRegistry::shared().wqWindowController;
    const double cpu0 = processorSeconds();
    for (auto _ : state) {
        wq->savePanelPath = QString::fromStdString(base.string());
        wq->savePanelFormat = format;
        if (DocumentSaving::saveHDR(*gDoc) <= 0) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    state.SetLabel(format == 0 ? "Radiance .hdr" : "OpenEXR .exr");
    const fs::path written = base.string() + (format == 0 ? ".hdr" : ".exr");
    state.counters["MB"] = double(fs::file_size(written)) / 1e6;
    state.counters["cpu_s"] = (processorSeconds() - cpu0) / double(state.iterations());
}
BENCHMARK(BM_SaveHdrDocument24MP)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const tvbench::MergedDocument& merged = tvbench::merged_document();
    if (merged.rgbe.isEmpty()) {
        std::fprintf(stderr, "bench_hdr_save: the synthetic merge failed\n");
        return 1;
    }
    installFakeControllers();
    // Replacing the file of the run before is answered "Replace".
    AlertPresenter::setResponder(
        [](const AlertRequest&) { return AlertAnswer{kAlertFirstButtonReturn}; });
    tvtest::TempDir dir;
    gFolder = dir.path();
    // The saves remember their folder: in a settings file of the run's own.
    UserDefaults::useFileForTesting(QString::fromStdString((dir / "defaults.ini").string()));
    {
        MyDocument doc;
        doc.setImageDataHDR(merged.rgbe);
        doc.setW(tvbench::kW);
        doc.setH(tvbench::kH);
        doc.setBps(32);
        doc.setIsHdrType(1);
        doc.makeWindowControllers();
        gDoc = &doc;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        gDoc = nullptr;
    }
    AlertPresenter::setResponder({});
    removeFakeControllers();
    return 0;
}
