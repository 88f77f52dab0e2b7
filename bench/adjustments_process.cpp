// Process in the adjustments window, offscreen, on the synthetic 24-megapixel
// bracket merged by the engine, with 8 worker threads: for each method the
// time from the Process click to the result on the document, beside the
// engine's dispatcher run directly on the same input and settings. The
// difference is the window's own work (snapshot, settings block, blend,
// XMP, result bitmap and the hand-over). One run per method; prints a table
// in seconds.
//
//   bench_adjustments_process
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QThread>
#include <QUndoStack>

#include <cstdio>
#include <vector>

#include "AdjustmentsControllers.h"
#include "AdjustmentsTables.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "PreviewSizes.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQPreviewController.h"
#include "synthetic_bracket.h"
#include "test_support.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
    UserDefaults::standard().setObject("MaxNumberOfCores", 8);
    UserDefaults::standard().setObject("ShowHistogram", "NO");

    const int w = tvbench::kW, h = tvbench::kH, n = tvbench::kN;
    std::vector<uint8_t> photos = tvbench::make_photographs();
    std::vector<float> times(tvbench::kTimes, tvbench::kTimes + n);
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    QByteArray rgbe(qint64(4) * w * h, '\0');
    {
        std::vector<uint8_t> src = photos;
        if (wq_hdr_merge(nullptr, 0, n, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(), src.data(),
                         &stats, reinterpret_cast<uint8_t*>(rgbe.data())) != h) {
            std::fprintf(stderr, "the synthetic bracket did not merge\n");
            return 1;
        }
    }
    int lw = 0, lh = 0;
    levelForTargetDim(1024, w, h, &lw, &lh);
    const qint64 one = qint64(lw) * lh * 3;
    QByteArray low(one * n, '\0');
    for (int k = 0; k < n; ++k)
        wq_downsample(w, h, 3 * w, lw, lh, 3 * lw, 3, WQ_SAMPLES_U8,
                      photos.data() + size_t(3) * w * h * k, low.data() + one * k);
    const QString dump = QString::fromStdString((tmp / "dump.raw").string());
    tvtest::write_file(tmp / "dump.raw", photos.data(), photos.size());

    MyDocument doc;
    doc.setFileName(QString::fromStdString((tmp / "synthetic.hdr").string()));
    doc.setDocType("Radiance RGBE");
    doc.setW(w), doc.setH(h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
    doc.setImagesCount(n);
    doc.setImageDataHDR(rgbe);
    doc.setLowResSourceImages(low);
    doc.setSourceImagesDumpPath(dump);
    doc.setBpsSourcePhotos(8);
    const int32_t order[3] = {0, 1, 2};
    doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));

    installFakeControllers();
    installPreviewControllers(ShellControllers::shared());
    installAdjustmentsControllers(ShellControllers::shared());

    std::printf("%d x %d (%.1f MP), 8 threads, one run per method\n", w, h, w * h / 1e6);
    std::printf("| method | Process (s) | direct hdr_process (s) | window's share |\n");
    std::printf("|---|---|---|---|\n");
    for (int method : adj::methods()) {
        if (!DocumentCommands::procToneMapping(doc)) return 1;
        QPointer<SettingsAdjustments> a;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        if (!a) return 1;
        QComboBox* menu = a->methodMenu();
        for (int i = 0; i < menu->count(); ++i)
            if (adj::methodForTitle(menu->itemData(i).toString()) == method)
                a->setMethod(menu->itemData(i).toString());
        if (a->tmMethod() != method) {
            a->close();
            continue;  // not offered for this document
        }
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController()))
            pc->waitUntilIdle(600000);
        QByteArray settings = a->storedSettings(method);
        QElapsedTimer t;
        t.start();
        a->processButton()->click();
        if (!waitFor([&] { return !a || !a->isProcessing(); }, 1800000)) return 1;
        const double window = t.nsecsElapsed() / 1e9;
        const bool done = doc.isResult() == 4;

        // The dispatcher directly; method 1 gives 8-bit rows only there.
        const bool fusion = method >= 10;
        const int bits = method == 1 ? 8 : 16;
        std::vector<uint8_t> out(size_t(w) * h * 3 * size_t(bits / 8), 0);
        std::vector<uint8_t> cache(method == 1 ? size_t(w) * h * 4 : 0, 0);
        std::vector<uint8_t> src = photos;
        QByteArray hdr = rgbe;
        float engineStats[10] = {0};
        t.restart();
        hdr_process(8, fusion ? n : 1, w, h, 3, 3 * w, fusion ? 8 : 32, bits, method,
                    reinterpret_cast<TmParam*>(settings.data()), nullptr, engineStats, 0, 0, 0, 0,
                    method == 1 ? cache.data() : nullptr, nullptr, nullptr,
                    fusion ? static_cast<void*>(src.data()) : static_cast<void*>(hdr.data()),
                    out.data());
        const double direct = t.nsecsElapsed() / 1e9;
        std::printf("| %d %s | %.2f%s | %.2f | %+.0f %% |\n", method,
                    adj::methodName(method).toUtf8().constData(), window,
                    done ? "" : " (no result)", direct, 100.0 * (window - direct) / direct);
        std::fflush(stdout);

        // Back to the HDR document for the next method.
        if (a) a->close();
        for (WindowController* c : std::vector<WindowController*>(doc.windowControllers()))
            if (c->isWindowLoaded()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done && doc.undoManager()->canUndo()) doc.undoManager()->undo();
        doc.setImagesCount(n);
    }
    return 0;
}
