// From the click that opens three 24 MP JPEGs to the Selected Photos
// dialog on screen: the files are screened, their capture data and
// thumbnails read and the dialog laid out.
// The photographs are the Venice bracket upscaled to 4000 x 6000 with
// ImageMagick (EXIF, exposure tags and thumbnails kept), written once into
// a temporary folder; a second set is the same photographs with their EXIF
// thumbnails taken out by exiftool (exposure tags kept), as exported and
// converted photographs often come.
#include "LoadPhotosController.h"
#include "UserDefaults.h"
#include "workflow_test_support.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

QStringList withThumbnails, withoutThumbnails;

bool makePhotos(const fs::path& folder) {
    const fs::path venice = fs::path(TV_SOURCE_DIR) / "samples/venice";
    fs::create_directories(folder / "bare");
    for (const char* name : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const fs::path out = folder / name;
        const fs::path bare = folder / "bare" / name;
        const std::string cmd = "convert '" + (venice / name).string() +
                                "' -resize 4000x6000! -quality 92 '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) return false;
        const std::string strip =
            "exiftool -q -ThumbnailImage= -o '" + bare.string() + "' '" + out.string() + "'";
        if (std::system(strip.c_str()) != 0) return false;
        withThumbnails << QString::fromStdString(out.string());
        withoutThumbnails << QString::fromStdString(bare.string());
    }
    return true;
}

void BM_ClickToSelectedPhotos24MP(benchmark::State& state) {
    const QStringList& photos = state.range(0) ? withThumbnails : withoutThumbnails;
    for (auto _ : state) {
        auto* c = new LoadPhotosController;
        c->setInputFiles(photos);
        c->selectDialogTab();
        c->window()->show();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(c->selectedTab());
        state.PauseTiming();
        if (c->selectedTab() != "TabBracketedStandard") state.SkipWithError("not the set's page");
        c->close();
        delete c;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClickToSelectedPhotos24MP)
    ->ArgName("exif_thumbnails")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tvtest::TempDir dir;
    if (!makePhotos(dir.path())) {
        fprintf(stderr, "bench_load_panel: ImageMagick's convert and exiftool are needed\n");
        return 1;
    }
    wftest::installWorkflowRoom();
    UserDefaults::standard().setObject("MaxNumberOfCores", 8);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    wftest::removeWorkflowRoom();
    return 0;
}
