// Process in the adjustments window, offscreen, on the synthetic 24-megapixel
// bracket merged by the engine, with 8 worker threads: for each method the
// time from the Process click to the result on the document, beside the
// engine run directly on the same input and settings (the dispatcher, or
// for "Zizudir Evoziviz" its operator at 16 bits, as the window renders
// it). The engine's input and output buffers of the direct run are made and
// written before its clock starts; the window's column includes everything
// from the click (reading the source dump, the result bitmap, the screen
// image, the undo step). The difference is the window's own work. One run
// per method; prints a table of wall seconds and processor seconds of the
// whole process (all threads). With TONVANTARA_DEBUG=1 the window logs its
// steps ("Process click/worker/result/end") to standard error. The last
// column times a fresh buffer of the result's size, made and zeroed as the
// window makes its result bitmap, right after: what any new result costs.
//
//   bench_adjustments_process [method ...]   (default: every method)
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QThread>
#include <QUndoStack>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "AdjustmentsControllers.h"
#include "AdjustmentsTables.h"
#include "DocumentCommands.h"
#include "FinalRendering.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "PreviewSizes.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreviewController.h"
#include "gui_waits.h"
#include "synthetic_bracket.h"
#include "test_support.h"
#include "wq_evoziviz.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

using benchgui::processorSeconds;
using benchgui::waitFor;

// "Zizudir Evoziviz" at 16 bits straight through its operator, as the
// window calls it; `work` is sized by the operator and already written.
int evoziviz16(int w, int h, QByteArray& settings, void* source, std::vector<uint8_t>& work) {
    std::vector<float> gamma(1, 0.0f);
    float expTable[256];
    for (int e = 0; e < 256; ++e) expTable[e] = std::ldexp(1.0f, e - 136);
    DimParam dim = make_dim_param(w, h, 3, 32, 16, 3 * w, 3 * w);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = 8;
    opt.requestType = 1;
    float stats[10] = {0};
    return wq_tm_evoziviz(0, reinterpret_cast<TmParam*>(settings.data()), nullptr, stats, expTable,
                          gamma.data(), dim, opt, nullptr, source, work.data());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::set<int> only;
    for (int i = 1; i < argc; ++i) only.insert(std::atoi(argv[i]));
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
    std::printf(
        "| method | Process wall (cpu) s | direct engine wall (cpu) s | window's share, wall "
        "(cpu) | same bytes | fresh 144 MB (ms) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int method : adj::methods()) {
        if (!only.empty() && !only.count(method)) continue;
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
        // Process starts from a quiet window: the preview idle and the preset
        // panel's thumbnail passes ended (they would render beside it).
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController()))
            pc->waitUntilIdle(600000);
        if (!waitFor([&] { return a->isThumbRefreshingInProgress() == 0; }, 600000)) return 1;
        QByteArray settings = a->storedSettings(method);
        // "Ravu Radedovo" renders at the black and white points the preview
        // measured; the direct run gets them too.
        int storedBlackWhite = 0;
        if (method == 4 && a->wqPreviewController()) {
            const QVariantMap scaling = a->wqPreviewController()->getScalingInfo(settings);
            float* slot = reinterpret_cast<float*>(settings.data());
            if (scaling.contains("FloorForScaling") && scaling.contains("CeilForScaling")) {
                slot[17] = scaling.value("FloorForScaling").toFloat();
                slot[18] = scaling.value("CeilForScaling").toFloat();
                storedBlackWhite = 1;
            } else {
                slot[17] = slot[18] = 0;
            }
        }
        QElapsedTimer t;
        t.start();
        double cpu = processorSeconds();
        a->processButton()->click();
        if (!waitFor([&] { return !a || !a->isProcessing(); }, 1800000)) return 1;
        const double window = t.nsecsElapsed() / 1e9;
        const double windowCpu = processorSeconds() - cpu;
        const bool done = doc.isResult() == 4;
        const std::shared_ptr<WQBitmap> result = done ? doc.imageDataLDR() : nullptr;
        const QImage shown = doc.screenRepImage();

        // The engine directly, 16 bits: the dispatcher, or for method 1 the
        // operator as the window calls it.
        const bool fusion = method >= 10;
        std::vector<uint8_t> out;
        if (method == 1) {
            int64_t sizes[2] = {0, 0}, total = 0;
            DimParam dim = make_dim_param(w, h, 3, 32, 16, 3 * w, 3 * w);
            mem4evoziviz(0, reinterpret_cast<const TmParam*>(settings.constData()), sizes, &total,
                         dim);
            out.assign(size_t(std::max<int64_t>(total, 1)), 0);
        } else {
            out.assign(size_t(w) * h * 3 * 2, 0);
        }
        std::vector<uint8_t> src = photos;
        QByteArray hdr = rgbe;
        hdr.detach();
        float engineStats[10] = {0};
        t.restart();
        cpu = processorSeconds();
        if (method == 1)
            evoziviz16(w, h, settings, hdr.data(), out);
        else
            hdr_process(8, fusion ? n : 1, w, h, 3, 3 * w, fusion ? 8 : 32, 16, method,
                        reinterpret_cast<TmParam*>(settings.data()), nullptr, engineStats, 0, 0, 0,
                        storedBlackWhite, nullptr, nullptr, nullptr,
                        fusion ? static_cast<void*>(src.data()) : static_cast<void*>(hdr.data()),
                        out.data());
        const double direct = t.nsecsElapsed() / 1e9;
        const double directCpu = processorSeconds() - cpu;
        // The window's result is the engine's, byte for byte (for method 1
        // the start of the operator's buffer), and the document window shows
        // the picture the document commands make of it.
        // What a fresh buffer of the result's size costs here and now
        // (readied as the window readies its result bitmap, then zeroed):
        // the floor of the window's "result bitmap" step.
        t.restart();
        {
            std::vector<uint8_t> fresh;
            fresh.reserve(size_t(w) * h * 3 * 2);
            adj::prepareFreshBuffer(fresh.data(), fresh.capacity());
            fresh.resize(fresh.capacity());
        }
        const double freshMs = t.nsecsElapsed() / 1e6;
        const bool same =
            result && out.size() >= result->pixels.size() &&
            (method == 1 || out.size() == result->pixels.size()) &&
            std::memcmp(out.data(), result->pixels.data(), result->pixels.size()) == 0 &&
            shown == DocumentCommands::imageFromBitmap(*result);
        std::printf("| %d %s | %.2f (%.2f)%s | %.2f (%.2f) | %+.0f %% (%+.0f %%) | %s | %.0f |\n",
                    method, adj::methodName(method).toUtf8().constData(), window, windowCpu,
                    done ? "" : " (no result)", direct, directCpu,
                    100.0 * (window - direct) / direct, 100.0 * (windowCpu - directCpu) / directCpu,
                    same ? "yes" : "NO", freshMs);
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
