// The first "Zode Zidezivava" picture of a 24 MP 8-bit photograph in the
// adjustments window's live preview, offscreen, as the program shows it: a
// QApplication (whose start leaves the GUI library's vector state in use on
// the main thread, from which the program's threads start), a photograph
// document of 6000 x 4000 (the middle photograph of the synthetic bracket),
// the window opened on "Zizudir Evoziviz" with "MaxNumberOfCores" 8, then
// the "Zode Zidezivava" chosen in its menu, timed from the choice to the
// picture on the preview (its render queue idle, the picture set). Two
// cases, each run on a new document, whose photograph nothing has judged
// before:
//  - settled: chosen once the window is quiet (the preview idle and the
//    preset panel's thumbnail passes ended);
//  - at once: chosen right after the window opened, while the thumbnails
//    of the panel still render.
// Prints wall seconds and the processor seconds of the whole process.
//
//   bench_first_zode_preview [runs per case, default 3]
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "AdjustmentsControllers.h"
#include "AdjustmentsTables.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreviewController.h"
#include "gui_waits.h"
#include "synthetic_bracket.h"
#include "test_support.h"

namespace {

using benchgui::processorSeconds;
using benchgui::waitFor;

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
    UserDefaults::standard().setObject("MaxNumberOfCores", 8);
    UserDefaults::standard().setObject("ShowHistogram", "NO");

    const int w = tvbench::kW, h = tvbench::kH;
    const std::vector<uint8_t> bracket = tvbench::make_photographs();
    const uint8_t* middle = bracket.data() + size_t(3) * w * h;

    installFakeControllers();
    installPreviewControllers(ShellControllers::shared());
    installAdjustmentsControllers(ShellControllers::shared());

    std::printf("%d x %d (%.1f MP) 8-bit photograph, 8 threads, %d runs per case\n", w, h,
                w * h / 1e6, runs);
    std::printf("| case | run | choice to picture, wall (cpu) s |\n|---|---|---|\n");
    for (const bool settled : {true, false}) {
        for (int run = 0; run < runs; ++run) {
            // The window opens on the method it closed with: each run on
            // "Zizudir Evoziviz".
            UserDefaults::standard().setObject("LastUsedMethod", "1");
            std::shared_ptr<WQBitmap> photo =
                WQBitmap::make(w, h, 3, 8, false, "NSCalibratedRGBColorSpace");
            if (!photo) return 1;
            std::memcpy(photo->pixels.data(), middle, photo->pixels.size());
            MyDocument doc;
            doc.setFileName(QString::fromStdString((tmp / "photo.jpg").string()));
            doc.setDocType("JPEG");
            doc.setW(w), doc.setH(h), doc.setSpp(3), doc.setBps(8), doc.setIsHdrType(0);
            doc.setImagesCount(1);
            doc.setImageDataLDR(photo);
            if (!DocumentCommands::procToneMapping(doc)) return 1;
            QPointer<SettingsAdjustments> a;
            for (WindowController* c : doc.windowControllers())
                if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
            auto* pc = a ? dynamic_cast<WQPreviewController*>(a->wqPreviewController()) : nullptr;
            if (!pc) return 1;
            if (a->tmMethod() == 2) {
                std::fprintf(stderr, "the window opened on the Zode Zidezivava\n");
                return 1;
            }
            if (settled) {
                pc->waitUntilIdle(600000);
                if (!waitFor([&] { return a->isThumbRefreshingInProgress() == 0; }, 600000))
                    return 1;
            }
            QElapsedTimer t;
            t.start();
            const double cpu = processorSeconds();
            a->setMethod(adj::methodName(2));
            if (a->tmMethod() != 2) {
                std::fprintf(stderr, "the method is not offered for this document\n");
                return 1;
            }
            if (!pc->waitUntilIdle(600000)) return 1;
            const double wall = t.nsecsElapsed() / 1e9, used = processorSeconds() - cpu;
            const bool shown = !pc->calculatedBasePreview().isNull();
            std::printf("| %s | %d | %.2f (%.2f)%s |\n", settled ? "settled" : "at once", run + 1,
                        wall, used, shown ? "" : " (no picture)");
            std::fflush(stdout);
            // The thumbnails still rendering go with the window.
            waitFor([&] { return !a || a->isThumbRefreshingInProgress() == 0; }, 600000);
            if (a) a->close();
            for (WindowController* c : std::vector<WindowController*>(doc.windowControllers()))
                if (c->isWindowLoaded()) c->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return 0;
}
