// The adjustments window on the live preview, offscreen: the St. Louis
// bracket (../shared/testdata) merged at half size, the window opened as
// the Adjust command opens it with 8 worker threads, then for each method
// N changes of one core slider, each timed from the slider event to the new
// preview on the view (the window's own share, the event's handling until
// it returns, timed apart). Prints the medians in milliseconds.
//
//   bench_adjustments_slider [events per method, default 50]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "PreviewSizes.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQPreviewController.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_hdr_merge.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int events = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
    UserDefaults::standard().setObject("MaxNumberOfCores", 8);
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    // A window large enough for a base preview of about 1 MP.
    UserDefaults::standard().setObject("PreviewAndAdjustDialogWidth", 1700.0);
    UserDefaults::standard().setObject("PreviewAndAdjustDialogHeight", 1040.0);

    int w = 0, h = 0;
    std::vector<uint8_t> photos;
    const std::string err =
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "stlouis_arch",
                               {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                                "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
                               2, photos, w, h);
    if (!err.empty()) {
        std::fprintf(stderr, "the St. Louis bracket cannot be read: %s\n", err.c_str());
        return 1;
    }
    std::vector<float> times = {1 / 26.4f, 1 / 3.53f, 2.27f, 17.0f};
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    QByteArray rgbe(qint64(4) * w * h, '\0');
    wq_hdr_merge(nullptr, 0, 4, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(), photos.data(),
                 &stats, reinterpret_cast<uint8_t*>(rgbe.data()));
    int lw = 0, lh = 0;
    levelForTargetDim(1024, w, h, &lw, &lh);
    const qint64 one = qint64(lw) * lh * 3;
    QByteArray low(one * 4, '\0');
    for (int k = 0; k < 4; ++k)
        wq_downsample(w, h, 3 * w, lw, lh, 3 * lw, 3, WQ_SAMPLES_U8,
                      photos.data() + size_t(3) * w * h * k, low.data() + one * k);

    MyDocument doc;
    doc.setW(w), doc.setH(h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
    doc.setImagesCount(4);
    doc.setImageDataHDR(rgbe);
    doc.setLowResSourceImages(low);
    doc.setSourceImagesDumpPath("/nonexistent/dump");
    doc.setBpsSourcePhotos(8);
    const int32_t order[4] = {0, 1, 2, 3};
    doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));

    installPreviewControllers(ShellControllers::shared());
    installAdjustmentsControllers(ShellControllers::shared());
    if (!DocumentCommands::procToneMapping(doc)) return 1;
    auto* a = qobject_cast<SettingsAdjustments*>(doc.windowControllers().front());
    auto* pc = a ? dynamic_cast<WQPreviewController*>(a->wqPreviewController()) : nullptr;
    if (!pc || !pc->waitUntilIdle(600000)) return 1;
    const QSize base = pc->basePreviewSize();
    std::printf("base preview %d x %d (%.2f MP), %d events per method\n", base.width(),
                base.height(), base.width() * base.height() / 1e6, events);
    std::printf("| method | slider | event to preview (ms) | window's share (ms) |\n");
    std::printf("|---|---|---|---|\n");

    const std::pair<int, const char*> sliders[] = {
        {1, "sldStrength"},          {2, "sldCompression"},         {3, "sldTM3Param0"},
        {4, "sldTM4Param0"},         {10, "sldAdjustAccentuation"}, {11, "sldIntensiveStrength"},
        {15, "sldRealisticStrength"}};
    for (auto [method, name] : sliders) {
        a->setMethod(adj::methodName(method));
        pc->waitUntilIdle(600000);
        WQSlider* s = a->slider(name);
        std::vector<double> total, own;
        for (int i = 0; i < events; ++i) {
            const int span = s->maximum() - s->minimum();
            const int value = s->minimum() + span / 4 + (i % 2 ? span / 2 : 0) + i % 5;
            QElapsedTimer t;
            t.start();
            // A keyboard-like change: handled, stored and requested at once.
            s->setValue(value);
            own.push_back(t.nsecsElapsed() / 1e6);
            pc->waitUntilIdle(600000);
            total.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("| %d | %s | %.1f | %.2f |\n", method, name, median(total), median(own));
        std::fflush(stdout);
    }
    a->close();
    return 0;
}
