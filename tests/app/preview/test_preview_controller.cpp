// The live preview controller driven as the adjustments window drives it,
// offscreen, on the merged Venice bracket: fit, levels, zoom, the views
// "Rendered", "Original" and "Split", the histogram, and a stream of
// requests from a worker thread racing size changes on the GUI thread.
// Screenshots of each state go to build/screens/ and are compared with the
// computed bitmaps by ImageMagick's `compare`.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Alerts.h"
#include "BezierPath.h"
#include "BrushStamp.h"
#include "HistoWindow.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PreviewInputs.h"
#include "PreviewSizes.h"
#include "RenderingFailures.h"
#include "MergeToHDR.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "Keys.h"
#include "preview_fixtures.h"
#include "test_support.h"
#include "window_waits.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"

namespace {

QByteArray block(int method, std::initializer_list<std::pair<int, float>> changes = {}) {
    QByteArray b(tv::kTmParamBytes, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    for (auto [slot, v] : changes) reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

QVariantMap requestFor(int method, const QByteArray& settings, int sameCore = 0) {
    return {{"tmMethod", method},
            {"baseHdrRenderingParamData", settings},
            {"isSameCoreHdrParam", sameCore},
            {"needsBlendingOnly", 0}};
}

// Watches the dispatcher: how many renders ran, whether two ever
// overlapped, and the settings and output of the last one.
struct Spy {
    std::atomic<int> calls{0}, active{0}, maxActive{0};
    std::mutex mutex;
    float lastSlot6 = -1;
    QByteArray lastOutput;
    // The last render's inputs: its settings and statistics before the
    // call, its source, geometry and cache flags.
    struct Call {
        int method = 0, photoCount = 0, w = 0, h = 0, spp = 0, bitsIn = 0;
        int useCache = 0, fillCache = 0, reuseStats = 0, storedBW = 0;
        std::vector<float> settings, stats;
        QByteArray source;
    } last;

    HdrDispatcher dispatcher() {
        return [this](int32_t nbProc, int32_t photoCount, int32_t w, int32_t h, int32_t spp,
                      int32_t rowOut, int32_t bitsIn, int32_t bitsOut, int32_t method, TmParam* s,
                      const uint8_t* map, float* stats, int32_t useCache, int32_t fillCache,
                      int32_t reuseStats, int32_t storedBW, uint8_t* cache, int32_t* indexes,
                      uint8_t* ghosts, void* src, void* dst, const RgbeConversionFigures* given,
                      RgbeConversionFigures* used) {
            const int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            ++calls;
            Call c;
            c.method = method, c.photoCount = photoCount, c.w = w, c.h = h, c.spp = spp;
            c.bitsIn = bitsIn, c.useCache = useCache, c.fillCache = fillCache;
            c.reuseStats = reuseStats, c.storedBW = storedBW;
            c.settings.assign(s->slot, s->slot + 60 * (1 + int(s->slot[55] > 0 ? s->slot[55] : 0)));
            c.stats.assign(stats, stats + 10);
            const qint64 image =
                bitsIn == 32 ? qint64(4) * w * h : qint64(w) * h * spp * bitsIn / 8;
            c.source = QByteArray(static_cast<const char*>(src),
                                  method >= 10 ? image * photoCount : image);
            const int rc =
                hdr_process_figures(nullptr, nbProc, photoCount, w, h, spp, rowOut, bitsIn, bitsOut,
                                    method, s, map, stats, useCache, fillCache, reuseStats,
                                    storedBW, cache, indexes, ghosts, src, dst, given, used);
            {
                std::lock_guard<std::mutex> lock(mutex);
                lastSlot6 = s->slot[6];
                lastOutput = QByteArray(static_cast<const char*>(dst), qint64(w) * h * spp);
                last = std::move(c);
            }
            --active;
            return rc;
        };
    }
};

// The adjustments window's preview area and a merged document.
struct Window {
    QWidget window;
    QWidget* box = nullptr;
    QScrollArea* scroll = nullptr;
    WQPreview* view = nullptr;
    QCheckBox *chkPreview = nullptr, *chkRefresh = nullptr;
    QPushButton *plus = nullptr, *minus = nullptr, *fit = nullptr;
    WQSlider* zoom = nullptr;
    QLineEdit* zoomText = nullptr;
    QLabel* refresh = nullptr;
    MyDocument doc;
    previewtest::Doc data;
    std::unique_ptr<WQPreviewController> preview;

    // `viewRect`: the preview's initial rectangle, which sets the levels.
    // `overrides` replace set-up properties; `adjust` changes the document.
    explicit Window(const previewtest::Doc& d, QSize viewRect = {600, 420},
                    const QVariantMap& overrides = {},
                    const std::function<void(MyDocument&)>& adjust = {})
        : data(d) {
        window.resize(900, 700);
        box = new QWidget(&window);
        box->setGeometry(10, 10, 600, 420);
        scroll = new QScrollArea(box);
        scroll->setFrameShape(QFrame::NoFrame);
        view = new WQPreview;
        scroll->setWidget(view);
        chkPreview = new QCheckBox(&window);
        chkPreview->setChecked(true);
        chkRefresh = new QCheckBox(&window);
        plus = new QPushButton("+", &window);
        minus = new QPushButton("-", &window);
        fit = new QPushButton("fit", &window);
        zoom = new WQSlider(Qt::Horizontal, &window);
        zoom->setRange(100, 199);
        zoomText = new QLineEdit(&window);
        refresh = new QLabel(&window);

        doc.setW(d.w), doc.setH(d.h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImageDataHDR(d.rgbe);
        doc.setLowResSourceImages(d.photos);
        // Photographs in ascending exposure: 1 (-2 EV), 0, 2 (+2 EV).
        const int32_t order[3] = {1, 0, 2};
        doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));
        if (adjust) adjust(doc);

        preview = std::make_unique<WQPreviewController>();
        auto obj = [](QObject* o) { return QVariant::fromValue(o); };
        QVariantMap props(
            {{"wOrig", d.w},
             {"hOrig", d.h},
             {"basePreviewW", viewRect.width()},
             {"basePreviewH", viewRect.height()},
             {"basePreviewX", 0},
             {"basePreviewY", 0},
             {"sppImage", 3},
             {"imagesCount", d.count},
             {"rowStrideOrig", 3 * d.w},
             {"docType", 0},
             {"nbProc", 4},
             {"CurrentMethod", 1},
             {"bpsSourcePhotos", 8},
             {"hdrImageAverage", d.average},
             {"listEvPerPhoto",
              QByteArray(reinterpret_cast<const char*>(d.evs.data()), qint64(d.evs.size()) * 4)},
             {"docuForImage", obj(&doc)},
             {"adjustAndPreviewWindow", obj(&window)},
             {"wqPreviewView", obj(view)},
             {"boxPreviewFrame", obj(box)},
             {"scrollPreview", obj(scroll)},
             {"chkPreview", obj(chkPreview)},
             {"chkRefresh", obj(chkRefresh)},
             {"btnZoomPlus", obj(plus)},
             {"btnZoomMinus", obj(minus)},
             {"btnFitToScreen", obj(fit)},
             {"sldPreviewZoom", obj(zoom)},
             {"txtPreviewZoom", obj(zoomText)},
             {"txtRefresh", obj(refresh)}});
        for (auto it = overrides.begin(); it != overrides.end(); ++it) props[it.key()] = it.value();
        preview->setInitPreviewObjectProperties(props);
        preview->setIsLargeFileProc(0);
        preview->initialiseAndSetPreviewSize();
        window.show();
    }

    // Shows `method` at its defaults, fitted to the frame, and waits for it.
    bool showFitted(int method) {
        preview->updateTMPreview(requestFor(method, block(method)));
        preview->fitToWindow();
        return preview->waitUntilIdle();
    }
};

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

// The view as drawn on screen, saved under build/screens/<name>.png.
QImage grabView(Window& w, const QString& name) {
    const QImage shot = w.view->grab().toImage().convertToFormat(QImage::Format_RGB888);
    shot.save(screensDir() + "/" + name + ".png");
    return shot;
}

// ImageMagick's count of differing pixels between two saved images. Started
// through posix_spawn rather than QProcess: QProcess's child start leaves
// ThreadSanitizer blind to the locks of this process's main thread.
long differingPixels(const QString& a, const QString& b) {
    const tvtest::ToolResult r =
        tvtest::run_tool({"compare", "-metric", "AE", a.toStdString(), b.toStdString(), "null:"});
    bool ok = false;
    const long n = QString::fromStdString(r.err).trimmed().toLong(&ok);
    return ok ? n : -1;
}

class PreviewController : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::tvtest::shared_testdata().empty())
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
        UserDefaults::useFileForTesting(QString::fromStdString((tmp_ / "defaults.ini").string()));
    }
    tvtest::TempDir tmp_;
};

}  // namespace

TEST_F(PreviewController, FitLevelsZoomAndTheViews) {
    const previewtest::Doc d = previewtest::mergeVenice(1);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    int histograms = 0;
    qint64 lastLuminanceCount = 0;
    const auto token =
        NotificationCenter::defaultCenter().addObserver("histoUpdated", [&](const Notification& n) {
            ++histograms;
            const QByteArray h = n.userInfo.value("histoData").toByteArray();
            ASSERT_EQ(h.size(), 4096);
            lastLuminanceCount = 0;
            for (int i = 0; i < 256; ++i)
                lastLuminanceCount += reinterpret_cast<const int32_t*>(h.constData())[i];
        });

    // The window's first settings, then its fit: a portrait image fills the
    // box's height.
    p.updateTMPreview(requestFor(1, block(1)));
    p.fitToWindow();
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(p.basePreviewSize(), PreviewSizes::fitBasePreviewSize({600, 420}, d.w, d.h));
    EXPECT_EQ(p.basePreviewSize().height(), 420);
    EXPECT_EQ(p.shownSize(), p.basePreviewSize());
    EXPECT_EQ(p.previewSizeLevel(),
              PreviewSizes::sizeLevelForPreviewDim(QSizeF(p.basePreviewSize()), QSizeF(d.w, d.h),
                                                   600, p.levelLimits()));
    ASSERT_FALSE(p.calculatedBasePreview().isNull());
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    EXPECT_EQ(p.getPreviewSize(), p.basePreviewSize().width() * p.basePreviewSize().height());
    // The first request came before any input: only the rebuild rendered,
    // and its render posts no histogram. A plain request does.
    EXPECT_EQ(histograms, 0);
    p.updateTMPreview(requestFor(1, block(1), 1));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(histograms, 1);
    EXPECT_EQ(lastLuminanceCount,
              qint64(p.basePreviewSize().width()) * p.basePreviewSize().height());
    EXPECT_EQ(UserDefaults::standard()
                  .objectForKey("WQPreviewSizeSettings")
                  .toMap()
                  .value("PreviewHeight")
                  .toInt(),
              420);

    // The rendered view on screen is the computed bitmap.
    p.calculatedBasePreview().save(screensDir() + "/preview_fit_bitmap.png");
    const QImage fitShot = grabView(w, "preview_fit");
    EXPECT_EQ(fitShot.size(), p.shownSize());
    EXPECT_EQ(differingPixels(screensDir() + "/preview_fit.png",
                              screensDir() + "/preview_fit_bitmap.png"),
              0);

    // Level up and down: each rebuilds at the level's size and renders.
    const int level = p.previewSizeLevel();
    const int before = spy.calls.load();
    p.changePreviewSizeLevelUpOrDown(true);
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(p.previewSizeLevel(), std::min(level + 1, p.levelLimits().maxLevel));
    const QSizeF up =
        PreviewSizes::previewDimForSizeLevel(p.previewSizeLevel(), QSizeF(d.w, d.h), 600);
    EXPECT_EQ(p.basePreviewSize(), QSize(int(up.width()), int(up.height())));
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    EXPECT_EQ(spy.calls.load(), before + 1);
    grabView(w, "preview_level_up");
    p.changePreviewSizeLevelUpOrDown(false);
    p.changePreviewSizeLevelUpOrDown(false);
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(p.previewSizeLevel(), std::max(level - 1, p.levelLimits().minLevel));
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    grabView(w, "preview_level_down");

    // Zoom only magnifies: no render, the shown size grows (capped at the
    // image), the view draws the same bitmap larger.
    const int rendered = spy.calls.load();
    p.changePreviewZoomTo(150);
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(spy.calls.load(), rendered);
    EXPECT_EQ(p.shownSize(), PreviewSizes::shownSize(p.basePreviewSize().width(),
                                                     p.basePreviewSize().height(), 1.5f, d.w, d.h));
    // The field reads the shown size against the image's.
    EXPECT_EQ(w.zoomText->text(),
              QString("%1%").arg(std::lround(100.0 * p.shownSize().width() / d.w)));
    EXPECT_EQ(w.view->size(), p.shownSize());
    grabView(w, "preview_zoom_150");
    p.changePreviewZoomTo(100);

    // "Original": the middle photograph (index 0 at entry 1 of the order).
    p.fitToWindow();
    ASSERT_TRUE(p.waitUntilIdle());
    const QSize base = p.basePreviewSize();
    const qint64 one = qint64(base.width()) * base.height() * 3;
    ASSERT_EQ(p.basePreviewSourcePhotos().size(), 3 * one);
    const QImage middle(reinterpret_cast<const uchar*>(p.basePreviewSourcePhotos().constData()),
                        base.width(), base.height(), base.width() * 3, QImage::Format_RGB888);
    middle.save(screensDir() + "/preview_original_bitmap.png");
    p.changePreviewState("Original");
    EXPECT_FALSE(w.plus->isEnabled());
    EXPECT_FALSE(w.zoom->isEnabled());
    EXPECT_EQ(w.view->image().convertToFormat(QImage::Format_RGB888), middle);
    grabView(w, "preview_original");
    EXPECT_EQ(differingPixels(screensDir() + "/preview_original.png",
                              screensDir() + "/preview_original_bitmap.png"),
              0);
    EXPECT_EQ(lastLuminanceCount, qint64(base.width()) * base.height());

    // "Split": the photograph on the left, the preview on the right, no seam.
    p.changePreviewState("Split");
    const QImage split = w.view->image().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(split.size(), base);
    const QImage rendered8 = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    const int half = base.width() / 2;
    EXPECT_EQ(split.copy(0, 0, half, base.height()), middle.copy(0, 0, half, base.height()));
    EXPECT_EQ(split.copy(half, 0, base.width() - half, base.height()),
              rendered8.copy(half, 0, base.width() - half, base.height()));
    grabView(w, "preview_split");

    // Back to "Rendered": the controls come back and the bitmap is shown.
    p.changePreviewState("Rendered");
    EXPECT_TRUE(w.fit->isEnabled());
    EXPECT_EQ(w.view->image(), p.calculatedBasePreview());
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PreviewController, RequestsThatRenderNothing) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    ASSERT_TRUE(w.showFitted(1));
    const int calls = spy.calls.load();
    const QImage shown = p.calculatedBasePreview();
    // Methods 5 to 9 and above 15, a request without a method, and any
    // request while the preview check box is off.
    for (int method : {5, 6, 7, 8, 9, 16}) p.updateTMPreview(requestFor(method, block(1)));
    p.updateTMPreview({{"baseHdrRenderingParamData", block(1)}});
    w.chkPreview->setChecked(false);
    p.updateTMPreview(requestFor(2, block(2)));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(spy.calls.load(), calls);
    EXPECT_EQ(p.currentMethod(), 1);
    EXPECT_EQ(p.calculatedBasePreview(), shown);
    // Refreshing on release shows "Refreshing..." while the render runs and
    // hides it with the result.
    UserDefaults::standard().setObject("RefreshContinuouslyV6", 0);
    w.chkPreview->setChecked(true);
    p.updateTMPreview(requestFor(1, block(1, {{0, 35}})));
    EXPECT_FALSE(w.refresh->isHidden());
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_TRUE(w.refresh->isHidden());
    EXPECT_EQ(w.refresh->text(), "Refreshing...");
    const int afterRefresh = spy.calls.load();
    const QImage refreshed = p.calculatedBasePreview();
    EXPECT_NE(refreshed, shown);
    // "RefreshLoupeOnly" leaves the base preview alone.
    w.chkPreview->setChecked(true);
    QVariantMap loupeOnly = requestFor(2, block(2));
    loupeOnly["RefreshLoupeOnly"] = 1;
    p.updateTMPreview(loupeOnly);
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(spy.calls.load(), afterRefresh);
    EXPECT_EQ(p.calculatedBasePreview(), refreshed);
}

TEST_F(PreviewController, RequestsFromAWorkerRaceSizeChangesWithoutOverlap) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    ASSERT_TRUE(w.showFitted(10));

    // The adjustments window's rendering thread: a stream of settings, one
    // colour slot moving, sent one at a time.
    constexpr int kRequests = 40;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 1; i <= kRequests; ++i) {
            p.updateTMPreview(requestFor(10, block(10, {{6, float(i)}}), 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sent = true;
    });
    // Meanwhile on the GUI thread: level changes and a fit.
    for (int i = 0; i < 6 && !sent; ++i) {
        p.changePreviewSizeLevelUpOrDown(i % 2 == 0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    p.fitToWindow();
    sender.join();
    ASSERT_TRUE(p.waitUntilIdle());

    EXPECT_EQ(spy.maxActive.load(), 1);
    // The newest request won: the last render used its settings, and what
    // is shown is that render's output.
    EXPECT_EQ(spy.lastSlot6, float(kRequests));
    const QImage shown = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(shown.size(), p.basePreviewSize());
    QByteArray packed;
    for (int y = 0; y < shown.height(); ++y)
        packed.append(reinterpret_cast<const char*>(shown.constScanLine(y)), shown.width() * 3);
    EXPECT_TRUE(packed == spy.lastOutput);
    // Dropped requests: fewer renders than requests plus rebuilds.
    EXPECT_LT(spy.calls.load(), kRequests + 9);
}

TEST_F(PreviewController, AClickOpensTheLoupeThatFollowsTheSettings) {
    const previewtest::Doc d = previewtest::mergeVenice(1);
    ASSERT_FALSE(d.rgbe.isEmpty());
    installFakeControllers();
    Window w(d);
    WQPreviewController& p = *w.preview;
    auto* adjust = new FakeSettingsAdjustments(1);
    w.doc.addWindowController(adjust);
    QObject::connect(w.view, &WQPreview::windowMouseDown, w.view,
                     [&p](QPointF at) { p.parentWindowMouseDown(at); });
    ASSERT_TRUE(w.showFitted(2));
    ASSERT_EQ(w.doc.hasWinCtrl("TMPreviewLoupe"), -1);

    // A click in the rendered preview opens the loupe with its detail.
    QTest::mouseClick(w.view, Qt::LeftButton, {}, QPoint(p.shownSize().width() - 3, 4));
    ASSERT_TRUE(p.waitUntilIdle());
    const int index = w.doc.hasWinCtrl("TMPreviewLoupe");
    ASSERT_GE(index, 0);
    auto* loupe = qobject_cast<FakeTMPreviewLoupe*>(w.doc.windowControllers()[size_t(index)]);
    ASSERT_NE(loupe, nullptr);
    EXPECT_TRUE(adjust->calls.contains("loupeClosed:NO"));
    EXPECT_EQ(w.view->previewClickedStatus(), 0);
    ASSERT_EQ(loupe->lastImage.size(), QSize(400, 400));
    EXPECT_EQ(loupe->lastMethod, 2);
    const QImage first = loupe->lastImage;
    first.save(screensDir() + "/preview_loupe.png");

    // Every later request refreshes it with the same crop; the sizes of the
    // preview are those from before.
    const QSize base = p.basePreviewSize();
    p.updateTMPreview(requestFor(2, block(2, {{1, 60}, {2, 30}})));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(loupe->lastImage.size(), QSize(400, 400));
    EXPECT_NE(loupe->lastImage, first);
    EXPECT_EQ(p.basePreviewSize(), base);
    EXPECT_EQ(p.calculatedBasePreview().size(), base);
    removeFakeControllers();
}

TEST_F(PreviewController, AFailedLevelChangeRestoresLevelAndSize) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    QStringList alerts;
    Alerts::setPresenter([&](const QString& title, const QString& message, const QString& button) {
        alerts << title + "|" + message + "|" + button;
    });
    std::vector<QString> statuses;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "BilateralFilteredImageStatus",
        [&](const Notification& n) {
            statuses.push_back(n.userInfo.value("statusBilateralFilteredImage").toString());
        },
        &p);
    p.updateTMPreview(requestFor(1, block(1)));
    p.fitToWindow();
    ASSERT_TRUE(p.waitUntilIdle());
    // The smoothed colour reference of the brush arrives for this size.
    for (int i = 0; i < 500 && !p.isBilateralFilteredImageReady(); ++i) QTest::qWait(20);
    EXPECT_TRUE(p.isBilateralFilteredImageReady());
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), "IsInProgress");
    EXPECT_EQ(statuses.back(), "IsReady");

    const int level = p.previewSizeLevel();
    const QSize base = p.basePreviewSize();
    const QImage shown = p.calculatedBasePreview();
    // The document loses its image: the rebuild fails with -1.
    w.doc.setImageDataHDR(QByteArray());
    p.changePreviewSizeLevelUpOrDown(level < p.levelLimits().maxLevel);
    ASSERT_TRUE(p.waitUntilIdle());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0], "Error|Could not resize preview.\n\nError code returned is -1|OK");
    EXPECT_EQ(p.previewSizeLevel(), level);
    EXPECT_EQ(p.basePreviewSize(), base);
    EXPECT_EQ(p.calculatedBasePreview(), shown);
    // The inputs still match the size: the next request renders.
    p.updateTMPreview(requestFor(1, block(1, {{0, 30}})));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(p.calculatedBasePreview().size(), base);
    EXPECT_NE(p.calculatedBasePreview(), shown);
    EXPECT_EQ(alerts.size(), 1);
    NotificationCenter::defaultCenter().removeObserver(token);
    Alerts::setPresenter({});
}

TEST_F(PreviewController, AFitInABoxLargerThanTheImageStillRenders) {
    // Half size: the box is larger than the image in both directions.
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    w.window.resize(d.w + 500, d.h + 400);
    w.box->setGeometry(10, 10, d.w + 300, d.h + 200);
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    ASSERT_TRUE(w.showFitted(1));
    // The base preview never exceeds the image, and the fit rendered it.
    EXPECT_LE(p.basePreviewSize().width(), d.w);
    EXPECT_LE(p.basePreviewSize().height(), d.h);
    ASSERT_FALSE(p.calculatedBasePreview().isNull());
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    // Later requests render at that size.
    const int calls = spy.calls.load();
    const QImage fitted = p.calculatedBasePreview();
    p.updateTMPreview(requestFor(1, block(1, {{0, 35}})));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_GT(spy.calls.load(), calls);
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    EXPECT_NE(p.calculatedBasePreview(), fitted);
}

// A single HDR image has no photographs: its "Original" is the image
// itself, scaled and gamma-encoded, the same picture as the rendering and
// at the same place, neither blown out nor sheared.
TEST_F(PreviewController, TheOriginalOfASingleHdrImageIsThatImage) {
    const previewtest::Doc d = previewtest::readHdr("mpi_atrium_3.hdr");
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(w.showFitted(method));
        p.changePreviewState("Original");
        const QImage original = w.view->image().convertToFormat(QImage::Format_Grayscale8);
        const QImage rendered =
            p.calculatedBasePreview().convertToFormat(QImage::Format_Grayscale8);
        grabView(w, QString("preview_original_single_%1").arg(method));
        ASSERT_EQ(original.size(), rendered.size());
        // Pearson correlation of the two pictures' grey levels.
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        qint64 n = 0, white = 0;
        for (int y = 0; y < original.height(); ++y)
            for (int x = 0; x < original.width(); ++x) {
                const double a = original.constScanLine(y)[x], b = rendered.constScanLine(y)[x];
                sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, ++n;
                white += a >= 254;
            }
        const double cov = sab / n - (sa / n) * (sb / n);
        const double corr =
            cov / std::sqrt((saa / n - (sa / n) * (sa / n)) * (sbb / n - (sb / n) * (sb / n)));
        EXPECT_GT(corr, 0.6);
        EXPECT_LT(double(white) / n, 0.2);
        p.changePreviewState("Rendered");
    }
}

// Selective adjustments on the live preview: two brush selections and a
// lasso, each with its own saturation, change the preview only inside
// them; undo puts the preview back exactly.
TEST_F(PreviewController, BrushAndLassoSelectionsChangeOnlyTheirArea) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    ASSERT_TRUE(w.showFitted(1));
    const QImage plain = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    const int W = p.basePreviewSize().width(), H = p.basePreviewSize().height();

    // Method 1 keeps its saturation in slot 2.
    QVariantList list{block(1, {{2, 10}})};
    p.updateSelectionParametersList(&list);
    p.setSelectiveAdjustmentType(1);
    p.setToolType(0);
    p.handleBrushToolActionsNotif(
        {{"requestedAction", "UpdateBrushToolMask"},
         {"BrushToolMaskInfo", brushstamp::maskInfo({W * H, 20, 30, 50, 100, false, 0})}});
    const int r = p.brushSettings().radius;
    ASSERT_GT(r, 2);
    int registered = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "BrushToolEvent", [&](const Notification& n) {
            if (n.userInfo.value("EventType") == "BrushMovementRegistered") ++registered;
        });

    // A stroke of the first selection (view y grows upwards), then a second
    // selection, then a lasso as a third.
    p.pointerAt(QPointF(60, 300), true, true);
    for (int i = 1; i <= 4; ++i) p.pointerAt(QPointF(60 + 8 * i, 300 - 5 * i), true, false);
    list.append(block(1, {{2, -10}}));
    p.pointerAt(QPointF(200, 120), true, true);
    p.pointerAt(QPointF(210, 130), true, false);
    ASSERT_TRUE(p.waitUntilIdle());
    list.append(block(1, {{2, 15}}));
    QByteArray mask(W * H, '\0');
    for (int y = 40; y < 100; ++y)
        for (int x = 150; x < 230; ++x) mask[y * W + x] = char(200);
    auto path = std::make_shared<BezierPath>();
    path->moveTo({150, double(H - 100)});
    path->lineTo({230, double(H - 100)});
    path->lineTo({230, double(H - 40)});
    path->close();
    p.lassoSelectionDrawn({{"requestedAction", "LassoSelectionDrawn"},
                           {"SelectionMaskData", mask},
                           {"SelectedBezierPath", QVariant::fromValue(path)}});
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(registered, 8);
    EXPECT_EQ(p.selectionMap().history().size(), 8u);
    EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(60, 300)), 0);
    EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(200, 120)), 1);
    EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(190, H - 70)), 2);
    EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(10, 10)), -1);

    // Only painted pixels differ from the render without selections.
    const QImage painted = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(painted.size(), plain.size());
    const QByteArray& map = p.selectionMap().map();
    long changedInside = 0, changedOutside = 0;
    QImage diff(W, H, QImage::Format_RGB888);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uchar* a = plain.constScanLine(y) + 3 * x;
            const uchar* b = painted.constScanLine(y) + 3 * x;
            const bool differs = a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
            const bool inside = map.at(2 * (y * W + x)) != 0;
            if (differs) ++(inside ? changedInside : changedOutside);
            int v = 0;
            for (int c = 0; c < 3; ++c) v = std::max(v, std::abs(int(a[c]) - int(b[c])));
            diff.setPixel(x, y, qRgb(std::min(255, 4 * v), inside ? 60 : 0, 0));
        }
    plain.save(screensDir() + "/selections-plain.png");
    painted.save(screensDir() + "/selections-painted.png");
    diff.save(screensDir() + "/selections-difference.png");
    EXPECT_EQ(changedOutside, 0);
    EXPECT_GT(changedInside, 1000);
    // The view shows the hovered brush over the rendering (the adjustments
    // window puts the view into the brush session).
    w.view->setSelectiveAdjustmentType(1);
    w.view->setToolType(0);
    p.pointerAt(QPointF(120, 200), false, false);
    grabView(w, "selections-preview");

    // Undo the lasso, then every stroke of the second and first selections,
    // as the brush panel and the adjustments window do.
    int removals = 0;
    const auto removal = NotificationCenter::defaultCenter().addObserver(
        "HandleBrushToolActions", [&](const Notification& n) {
            if (n.userInfo.value("requestedAction") != "RemoveSelectionBrush") return;
            ++removals;
            list.removeLast();
        });
    for (int guard = 0; guard < 10 && !list.isEmpty(); ++guard)
        p.handleBrushToolActionsNotif({{"requestedAction", "UndoBrushStroke"}});
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(removals, 3);
    EXPECT_TRUE(p.selectionMap().history().empty());
    p.updateSelectionParametersList(nullptr);
    p.setSelectiveAdjustmentType(0);
    p.updateTMPreview(requestFor(1, block(1)));
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888), plain);
    NotificationCenter::defaultCenter().removeObserver(token);
    NotificationCenter::defaultCenter().removeObserver(removal);
}

// A lasso that selects no pixel never reaches the map or the rendering; a
// lasso one row high and the smallest brush at the picture's top and bottom
// edges render bands thinner than the operator filters over: each renders,
// none raises an alert.
TEST_F(PreviewController, SelectionsWithoutAreaAreDroppedAndThinOnesRender) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    ASSERT_TRUE(w.showFitted(1));
    QStringList alerts;
    Alerts::setPresenter([&](const QString& title, const QString& message, const QString&) {
        alerts << title + ": " + message;
    });
    const int W = p.basePreviewSize().width(), H = p.basePreviewSize().height();
    const QSize shown = p.shownSize();
    QVariantList list{block(1, {{2, 10}})};
    p.updateSelectionParametersList(&list);
    p.setSelectiveAdjustmentType(1);
    p.setToolType(0);
    // The smallest brush.
    p.handleBrushToolActionsNotif(
        {{"requestedAction", "UpdateBrushToolMask"},
         {"BrushToolMaskInfo", brushstamp::maskInfo({W * H, 0, 0, 50, 100, false, 0})}});
    ASSERT_LT(p.brushSettings().radius, 4);
    int registered = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "BrushToolEvent", [&](const Notification& n) {
            if (n.userInfo.value("EventType") == "BrushMovementRegistered") ++registered;
        });
    auto polygon = [](std::vector<QPointF> corners) {
        auto path = std::make_shared<BezierPath>();
        path->moveTo(corners.front());
        for (size_t i = 1; i < corners.size(); ++i) path->lineTo(corners[i]);
        path->lineTo(corners.front());
        return path;
    };
    // Rows y0..y1 and columns x0..x1 of the map (rows from the top) at 200.
    auto maskOf = [&](int x0, int x1, int y0, int y1) {
        QByteArray mask(qsizetype(W) * H, '\0');
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) mask[y * W + x] = char(200);
        return mask;
    };
    const struct {
        const char* name;
        std::shared_ptr<BezierPath> path;
        QByteArray mask;
        int entries;  // history entries after it
    } lassos[] = {
        {"a point", polygon({{80, 80}, {80, 80}}), maskOf(0, -1, 0, -1), 0},
        {"a loop off the picture", polygon({{W + 10.0, 40}, {W + 60.0, 40}, {W + 60.0, 90}}),
         maskOf(0, -1, 0, -1), 0},
        {"a loop over the picture whose mask holds no pixel",
         polygon({{40, 40}, {120, 40}, {120, 90}}), maskOf(0, -1, 0, -1), 0},
        {"one row", polygon({{40, H - 50.0}, {140, H - 50.0}, {140, H - 51.0}}),
         maskOf(40, 140, 50, 50), 1},
    };
    for (const auto& l : lassos) {
        SCOPED_TRACE(l.name);
        const int before = registered;
        p.lassoSelectionDrawn({{"requestedAction", "LassoSelectionDrawn"},
                               {"SelectionMaskData", l.mask},
                               {"SelectedBezierPath", QVariant::fromValue(l.path)}});
        ASSERT_TRUE(p.waitUntilIdle());
        EXPECT_EQ(int(p.selectionMap().history().size()), l.entries);
        EXPECT_EQ(registered - before, l.entries > 0 ? 1 : 0);
        EXPECT_EQ(alerts.join(" / ").toStdString(), "");
        EXPECT_FALSE(p.calculatedBasePreview().isNull());
    }
    const QImage withRow = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    // The smallest brush at the top edge, the bottom edge (view y grows
    // upwards) and the corners.
    const QPointF edges[] = {{shown.width() / 2.0, shown.height() - 0.5},
                             {shown.width() / 2.0, 1.5},
                             {0.5, shown.height() - 0.5},
                             {shown.width() - 0.5, 1.5}};
    for (const QPointF& at : edges) {
        SCOPED_TRACE(std::to_string(at.x()) + ", " + std::to_string(at.y()));
        const int before = registered;
        p.pointerAt(at, true, true);
        ASSERT_TRUE(p.waitUntilIdle());
        EXPECT_EQ(registered - before, 1);
        EXPECT_EQ(alerts.join(" / ").toStdString(), "");
    }
    // The widened bands changed the picture under the strokes only.
    const QImage after = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(after.size(), withRow.size());
    ASSERT_EQ(after.size(), QSize(W, H));
    const QByteArray& map = p.selectionMap().map();
    int changedInside = 0, changedOutside = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uchar* a = after.constScanLine(y) + 3 * x;
            const uchar* b = withRow.constScanLine(y) + 3 * x;
            if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
            ++(map.at(2 * (y * W + x)) != 0 ? changedInside : changedOutside);
        }
    EXPECT_EQ(changedOutside, 0);
    EXPECT_GT(changedInside, 0);
    NotificationCenter::defaultCenter().removeObserver(token);
    Alerts::setPresenter({});
}

// Two brush selections survive level changes: the map is rescaled to each
// new base size with its selection indices, the render with selections
// still differs from the one without only inside them, and below level 0
// the scroll view centres the smaller preview.
TEST_F(PreviewController, SelectionsFollowLevelChanges) {
    const previewtest::Doc d = previewtest::mergeVenice(1);
    ASSERT_FALSE(d.rgbe.isEmpty());
    // A view taller than the box: the fitted preview sits below level 0.
    Window w(d, {600, 700});
    WQPreviewController& p = *w.preview;
    ASSERT_TRUE(w.showFitted(1));
    const int W0 = p.basePreviewSize().width(), H0 = p.basePreviewSize().height();
    EXPECT_EQ(p.initialScrollAlignment(), w.scroll->alignment());

    QVariantList list{block(1, {{2, 10}}), block(1, {{2, -10}})};
    QVariantList first{list.first()};
    p.updateSelectionParametersList(&first);
    p.setSelectiveAdjustmentType(1);
    p.setToolType(0);
    p.handleBrushToolActionsNotif(
        {{"requestedAction", "UpdateBrushToolMask"},
         {"BrushToolMaskInfo", brushstamp::maskInfo({W0 * H0, 20, 30, 50, 100, false, 0})}});
    p.pointerAt(QPointF(60, 300), true, true);
    for (int i = 1; i <= 4; ++i) p.pointerAt(QPointF(60 + 8 * i, 300 - 5 * i), true, false);
    p.updateSelectionParametersList(&list);
    p.pointerAt(QPointF(200, 120), true, true);
    p.pointerAt(QPointF(210, 130), true, false);
    ASSERT_TRUE(p.waitUntilIdle());
    p.setSelectiveAdjustmentType(0);
    ASSERT_EQ(p.selectionMap().map().size(), 2 * W0 * H0);

    // At the size now shown: the indices where the strokes went, only the
    // two selections' indices in the map, and a render that differs from the
    // plain one inside the selections only.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const int W = p.basePreviewSize().width(), H = p.basePreviewSize().height();
        const QByteArray map = p.selectionMap().map();
        ASSERT_EQ(map.size(), 2 * qint64(W) * H);
        const double sx = double(W) / W0, sy = double(H) / H0;
        EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(76 * sx, 290 * sy)), 0);
        EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(205 * sx, 125 * sy)), 1);
        EXPECT_EQ(p.indexOfClickedSelectionAtPoint(QPointF(10 * sx, 10 * sy)), -1);
        bool seen[256] = {};
        for (qint64 i = 0; i < qint64(W) * H; ++i) seen[quint8(map.at(2 * i + 1))] = true;
        for (int v = 2; v < 255; ++v) EXPECT_FALSE(seen[v]) << "index " << v;
        EXPECT_TRUE(seen[0] && seen[1]);

        const QImage painted = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
        ASSERT_EQ(painted.size(), QSize(W, H));
        painted.save(screensDir() + "/selections_" + QString(when).replace(' ', '_') + ".png");
        p.updateSelectionParametersList(nullptr);
        p.updateTMPreview(requestFor(1, block(1)));
        ASSERT_TRUE(p.waitUntilIdle());
        const QImage plain = p.calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
        p.updateSelectionParametersList(&list);
        long inside = 0, outside = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uchar* a = plain.constScanLine(y) + 3 * x;
                const uchar* b = painted.constScanLine(y) + 3 * x;
                if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])
                    ++(map.at(2 * (qint64(y) * W + x)) != 0 ? inside : outside);
            }
        EXPECT_EQ(outside, 0);
        EXPECT_GT(inside, 100);
    };
    // Up one level, then down two.
    const int level = p.previewSizeLevel();
    ASSERT_TRUE(level - 1 >= p.levelLimits().minLevel && level + 1 <= p.levelLimits().maxLevel)
        << "level " << level << " in " << p.levelLimits().minLevel << ".."
        << p.levelLimits().maxLevel;
    p.changePreviewSizeLevelUpOrDown(true);
    ASSERT_TRUE(p.waitUntilIdle());
    ASSERT_EQ(p.previewSizeLevel(), level + 1);
    check("level up");
    p.changePreviewSizeLevelUpOrDown(false);
    p.changePreviewSizeLevelUpOrDown(false);
    ASSERT_TRUE(p.waitUntilIdle());
    ASSERT_EQ(p.previewSizeLevel(), level - 1);
    check("level down");

    // Centred below level 0, back to the set-up's placement at 0 and above.
    while (p.previewSizeLevel() >= 0 && p.previewSizeLevel() > p.levelLimits().minLevel) {
        p.changePreviewSizeLevelUpOrDown(false);
        ASSERT_TRUE(p.waitUntilIdle());
    }
    ASSERT_LT(p.previewSizeLevel(), 0);
    EXPECT_EQ(w.scroll->alignment(), Qt::Alignment(Qt::AlignCenter));
    w.box->grab().save(screensDir() + "/preview_level_negative_box.png");
    while (p.previewSizeLevel() < 0) {
        p.changePreviewSizeLevelUpOrDown(true);
        ASSERT_TRUE(p.waitUntilIdle());
    }
    EXPECT_EQ(w.scroll->alignment(), p.initialScrollAlignment());
    p.updateSelectionParametersList(nullptr);
}

// Method 3 keeps the brush's colour reference at its own base size: the
// middle photograph of the source photographs at that size.
TEST_F(PreviewController, MethodThreeColourReferenceIsTheMiddlePhotograph) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    ASSERT_TRUE(w.showFitted(3));
    const QSize tm3 = p.tm3BasePreviewSize();
    const QByteArray ref = p.bilateralFilteredTm3Original();
    ASSERT_EQ(ref.size(), qint64(tm3.width()) * tm3.height() * 3);
    EXPECT_NE(ref, QByteArray(ref.size(), '\0'));
    // The same photograph as the "Original" view's (index 0, entry 1 of the
    // order) when both sizes agree; otherwise a reduction of it, close on
    // average.
    const qint64 n = qint64(p.basePreviewSize().width()) * p.basePreviewSize().height() * 3;
    ASSERT_GE(p.basePreviewSourcePhotos().size(), n);
    auto mean = [](const QByteArray& b, qint64 len) {
        double s = 0;
        for (qint64 i = 0; i < len; ++i) s += quint8(b.at(i));
        return s / double(len);
    };
    EXPECT_NEAR(mean(ref, ref.size()), mean(p.basePreviewSourcePhotos(), n), 3.0);
}

namespace {

// Every render of the dispatcher, with what it was given: the settings and
// the source as they were on the way in, the photograph per plane, and the
// output.
struct Recorder {
    struct Call {
        int w = 0, h = 0, method = 0, rc = 0;
        std::vector<float> settings;
        std::vector<int32_t> indexes;
        bool hasMask = false;
        QByteArray source, output;
    };
    std::mutex mutex;
    std::vector<Call> calls;

    HdrDispatcher dispatcher() {
        return [this](int32_t nbProc, int32_t photoCount, int32_t w, int32_t h, int32_t spp,
                      int32_t rowOut, int32_t bitsIn, int32_t bitsOut, int32_t method, TmParam* s,
                      const uint8_t* map, float* stats, int32_t useCache, int32_t fillCache,
                      int32_t reuseStats, int32_t storedBW, uint8_t* cache, int32_t* indexes,
                      uint8_t* ghosts, void* src, void* dst, const RgbeConversionFigures* given,
                      RgbeConversionFigures* used) {
            Call c;
            c.w = w, c.h = h, c.method = method;
            c.settings.assign(s->slot, s->slot + 60);
            if (indexes) c.indexes.assign(indexes, indexes + photoCount);
            c.hasMask = ghosts != nullptr;
            c.source = QByteArray(static_cast<const char*>(src), qint64(w) * h * spp * photoCount);
            c.rc =
                hdr_process_figures(nullptr, nbProc, photoCount, w, h, spp, rowOut, bitsIn, bitsOut,
                                    method, s, map, stats, useCache, fillCache, reuseStats,
                                    storedBW, cache, indexes, ghosts, src, dst, given, used);
            c.output = QByteArray(static_cast<const char*>(dst), qint64(w) * h * spp);
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::move(c));
            return c.rc;
        };
    }
    // The last render of w x h, or null.
    const Call* last(int w, int h) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->w == w && it->h == h) return &*it;
        return nullptr;
    }
};

// Plane `m` of the document's ghost mask (pixel p of plane m at bit
// p + m x W x H, most significant bit first) as a plane of its own.
QByteArray docPlane(const QByteArray& mask, int W, int H, int m) {
    const qint64 n = qint64(W) * H;
    QByteArray plane((n + 7) / 8, '\0');
    for (qint64 p = 0; p < n; ++p) {
        const qint64 k = n * m + p;
        if (quint8(mask[k >> 3]) & (0x80 >> (k & 7)))
            plane[p >> 3] = char(plane[p >> 3] | (0x80 >> (p & 7)));
    }
    return plane;
}

// The planes the list names, each through `make` (a plane of the document
// in, one of w x h bits out), laid one after another as the engine reads
// them.
QByteArray planesFor(const QVariantMap& ghosts, int W, int H, int kMax, int w, int h,
                     const std::function<QByteArray(const QByteArray&)>& make) {
    const QByteArray mask = ghosts.value("ghostMask").toByteArray();
    const QByteArray list = ghosts.value("indexFixedExpo").toByteArray();
    const qint64 n = qint64(w) * h;
    QByteArray out;
    for (int m = 0; m < kMax && (m + 1) * 4 <= list.size(); ++m) {
        int32_t photo = 0;
        std::memcpy(&photo, list.constData() + 4 * m, 4);
        if (photo < 0 || photo >= kMax) break;
        const QByteArray small = make(docPlane(mask, W, H, m));
        out.resize((n * (m + 1) + 7) / 8, '\0');
        for (qint64 p = 0; p < n; ++p)
            if (quint8(small[p >> 3]) & (0x80 >> (p & 7))) {
                const qint64 k = n * m + p;
                out[k >> 3] = char(out[k >> 3] | (0x80 >> (k & 7)));
            }
    }
    return out;
}

// The engine's render of `c` (same settings and source) with the given
// photograph list and planes.
QByteArray referenceRender(const Recorder::Call& c, std::vector<int32_t> indexes,
                           QByteArray planes) {
    std::vector<float> settings = c.settings;
    std::vector<float> stats(10, 0.0f);
    PreviewRenderer sizes;
    sizes.spp = 3, sizes.kMax = 3;
    std::vector<uint8_t> work(
        size_t(std::max<qint64>(sizes.workBufferLength(c.method, c.w, c.h), 1)), 0);
    std::vector<uint8_t> out(
        size_t(std::max<qint64>(qint64(c.w) * c.h * 4, qint64(pyram_len2(c.w, c.h)) * 3 * 2)), 0);
    QByteArray source = c.source;
    const int rc = hdr_process(
        4, 3, c.w, c.h, 3, c.w * 3, 8, 8, c.method, reinterpret_cast<TmParam*>(settings.data()),
        nullptr, stats.data(), 0, 0, 0, 0, work.data(), indexes.data(),
        planes.isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(planes.data()), source.data(),
        out.data());
    if (rc < 0) return {};
    return QByteArray(reinterpret_cast<const char*>(out.data()), qint64(c.w) * c.h * 3);
}

// A rectangle of a W x H 1-bit mask.
QByteArray region(int W, int H, QRect r) {
    QByteArray m((qint64(W) * H + 7) / 8, '\0');
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const qint64 p = qint64(y) * W + x;
            m[p >> 3] = char(m[p >> 3] | (0x80 >> (p & 7)));
        }
    return m;
}

}  // namespace

// A merge deghosted automatically (one plane) or from the user's regions
// (one plane per photograph used): every fusion method's preview and loupe
// are the engine's render given the document's own planes and its list of
// one photograph per plane, the entries past the planes -1.
TEST_F(PreviewController, DeghostedMergesRenderWithTheDocumentsPlanes) {
    installFakeControllers();
    QStringList alerts;
    Alerts::setPresenter(
        [&](const QString& t, const QString& m, const QString&) { alerts << t + ": " + m; });
    const int W = 720, H = 1080;
    struct Case {
        const char* name;
        QList<QByteArray> regions;
        QList<int> photos;
        std::vector<int32_t> list;  // the photograph per plane the merge stores
    };
    const std::vector<Case> cases = {
        {"automatic", {}, {}, {0, -1, -1}},
        {"regions",
         {region(W, H, QRect(60, 500, 200, 260)), region(W, H, QRect(380, 120, 240, 300)),
          region(W, H, QRect(420, 700, 200, 200))},
         {2, 0, 2},
         {2, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const previewtest::DeghostedDoc m = previewtest::mergeVeniceDeghosted(c.regions, c.photos);
        ASSERT_FALSE(m.doc.rgbe.isEmpty());
        ASSERT_EQ(m.doc.w, W);
        ASSERT_EQ(m.doc.h, H);
        ASSERT_EQ(ghostPlanePhotos(m.ghosts), QList<int32_t>(c.list.begin(), c.list.end()));
        const QString dump =
            QString::fromStdString((tmp_ / (std::string(c.name) + ".dump")).string());
        {
            QFile f(dump);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(m.full), m.full.size());
        }
        Window w(m.doc);
        w.doc.setGhostingMaskInfo(m.ghosts);
        w.doc.setSourceImagesDumpPath(dump);
        WQPreviewController& p = *w.preview;
        Recorder rec;
        p.setDispatcherForTesting(rec.dispatcher());
        auto* adjust = new FakeSettingsAdjustments(1);
        w.doc.addWindowController(adjust);
        QObject::connect(w.view, &WQPreview::windowMouseDown, w.view,
                         [&p](QPointF at) { p.parentWindowMouseDown(at); });
        ASSERT_TRUE(w.showFitted(10));
        const int bw = p.basePreviewSize().width(), bh = p.basePreviewSize().height();
        // The loupe, on a detail that holds ghosted regions of both cases.
        QTest::mouseClick(w.view, Qt::LeftButton, {},
                          QPoint(p.shownSize().width() * 2 / 3, p.shownSize().height() / 4));
        ASSERT_TRUE(p.waitUntilIdle());
        ASSERT_GE(w.doc.hasWinCtrl("TMPreviewLoupe"), 0);
        PreviewRenderer geometry;
        geometry.wOrig = W, geometry.hOrig = H;
        LoupeRequest click;
        click.px = w.view->previewLocation().x(), click.py = w.view->previewLocation().y();
        click.previewW = p.shownSize().width(), click.previewH = p.shownSize().height();
        const QPoint o = loupeCropOrigin(geometry, click);

        const QByteArray basePlanes =
            planesFor(m.ghosts, W, H, 3, bw, bh, [&](const QByteArray& plane) {
                QByteArray small((qint64(bw) * bh + 7) / 8, '\0');
                EXPECT_GT(downsample_decimate(W, H, bw, bh, 1, 1, 1, 0, 0, 0, plane.constData(),
                                              small.data()),
                          0);
                return small;
            });
        const QByteArray loupePlanes =
            planesFor(m.ghosts, W, H, 3, 400, 400, [&](const QByteArray& plane) {
                QByteArray crop(400 * 400 / 8, '\0');
                EXPECT_GE(extract_crop(1, W, H, 1, W, 1, 400, 400, o.x(), o.y(), plane.constData(),
                                       crop.data()),
                          1);
                return crop;
            });
        ASSERT_FALSE(basePlanes.isEmpty());
        ASSERT_FALSE(loupePlanes.isEmpty());
        const std::vector<int32_t> none(3, -1);
        for (int method : {10, 11, 12, 13, 14, 15}) {
            SCOPED_TRACE(method);
            p.updateTMPreview(requestFor(method, block(method)));
            ASSERT_TRUE(p.waitUntilIdle());
            const Recorder::Call* preview = rec.last(bw, bh);
            ASSERT_NE(preview, nullptr);
            ASSERT_EQ(preview->method, method);
            EXPECT_EQ(preview->indexes, c.list);
            EXPECT_TRUE(preview->hasMask);
            if (preview->rc >= 0) {
                EXPECT_TRUE(preview->output == referenceRender(*preview, c.list, basePlanes));
            }
            // The loupe crops the planes for "Fusion/Natural" only.
            const Recorder::Call* loupe = rec.last(400, 400);
            ASSERT_NE(loupe, nullptr);
            ASSERT_EQ(loupe->method, method);
            const bool crops = method == 10;
            EXPECT_EQ(loupe->indexes, crops ? c.list : none);
            if (loupe->rc >= 0) {
                EXPECT_TRUE(loupe->output == referenceRender(*loupe, crops ? c.list : none,
                                                             crops ? loupePlanes : QByteArray()));
            }
        }
        // The rendered preview of the last case's "Fusion/Natural", looked at.
        p.updateTMPreview(requestFor(10, block(10)));
        ASSERT_TRUE(p.waitUntilIdle());
        grabView(w, QString("preview_deghosted_%1").arg(c.name));
    }
    EXPECT_TRUE(alerts.isEmpty()) << qPrintable(alerts.join("\n"));
    Alerts::setPresenter({});
    removeFakeControllers();
}

// With the preview box off a size change reduces the inputs again but
// renders nothing: the view keeps its image until the box is on again.
// The first-settings flag follows every request that names a method, even
// one the preview does not render.
TEST_F(PreviewController, WithThePreviewBoxOffSizeChangesRenderNothing) {
    const previewtest::Doc d = previewtest::mergeVenice(1);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    ASSERT_TRUE(w.showFitted(1));
    const int calls = spy.calls.load();
    const QImage shown = p.calculatedBasePreview();
    const QSize fitted = p.basePreviewSize();

    w.chkPreview->setChecked(false);
    p.changePreviewSizeLevelUpOrDown(true);
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_NE(p.basePreviewSize(), fitted);
    p.fitToWindow();
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(spy.calls.load(), calls);
    EXPECT_EQ(p.calculatedBasePreview(), shown);
    EXPECT_EQ(w.view->image(), shown);
    // A request with the box off leaves the flag alone.
    p.updateTMPreview({{"tmMethod", 5}, {"isInit", 1}});
    EXPECT_FALSE(p.isInit());

    w.chkPreview->setChecked(true);
    for (auto [method, init] : {std::pair{5, 1}, {16, 0}, {7, 1}}) {
        p.updateTMPreview({{"tmMethod", method}, {"isInit", init}});
        EXPECT_EQ(p.isInit(), init == 1) << method;
    }
    p.updateTMPreview(requestFor(1, block(1, {{0, 35}})));
    EXPECT_FALSE(p.isInit());
    ASSERT_TRUE(p.waitUntilIdle());
    EXPECT_EQ(spy.calls.load(), calls + 1);
    EXPECT_EQ(p.calculatedBasePreview().size(), p.basePreviewSize());
    EXPECT_NE(p.calculatedBasePreview(), shown);
}

// A rebuild puts the top of the preview at the top of its scroll view; the
// zoom field reads the zoom of the shown image against the full image.
TEST_F(PreviewController, RebuildsScrollToTheTopAndTheFieldShowsTheRealZoom) {
    const previewtest::Doc d = previewtest::mergeVenice(1);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Window w(d);
    WQPreviewController& p = *w.preview;
    EXPECT_EQ(w.zoom->defaultValue(), 100.0f);
    ASSERT_TRUE(w.showFitted(1));
    auto realZoom = [&] {
        return QString("%1%").arg(std::lround(100.0 * p.shownSize().width() / d.w));
    };
    // 280 x 420 of 720 x 1080.
    EXPECT_EQ(w.zoomText->text(), "39%");
    EXPECT_EQ(w.zoomText->text(), realZoom());

    // Levels up until the preview is taller than its box, scrolled down.
    while (p.shownSize().height() <= w.box->height() + 50 &&
           p.previewSizeLevel() < p.levelLimits().maxLevel) {
        p.changePreviewSizeLevelUpOrDown(true);
        ASSERT_TRUE(p.waitUntilIdle());
    }
    EXPECT_EQ(w.zoomText->text(), realZoom());
    QScrollBar* bar = w.scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    p.changePreviewSizeLevelUpOrDown(true);
    ASSERT_TRUE(p.waitUntilIdle());
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    w.box->grab().save(screensDir() + "/preview_rebuilt_top.png");

    // A zoom keeps the base preview's top rows at the top; a double-click on
    // the slider goes back to 100 and says so.
    p.changePreviewZoomTo(150);
    EXPECT_EQ(bar->value(),
              std::min(bar->maximum(), p.shownSize().height() - p.basePreviewSize().height()));
    EXPECT_EQ(w.zoomText->text(), realZoom());
    EXPECT_EQ(w.zoom->value(), 150);
    int doubleClicks = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "SliderDoubleClicked", [&](const Notification& n) {
            ++doubleClicks;
            EXPECT_EQ(n.sender, static_cast<const void*>(w.zoom));
        });
    QTest::mouseDClick(w.zoom, Qt::LeftButton);
    EXPECT_EQ(doubleClicks, 1);
    EXPECT_EQ(w.zoom->value(), 100);
    EXPECT_EQ(p.previewZoom(), 1.0f);
    EXPECT_EQ(p.shownSize(), p.basePreviewSize());
    EXPECT_EQ(w.zoomText->text(), realZoom());
    EXPECT_EQ(UserDefaults::standard()
                  .objectForKey("WQPreviewSizeSettings")
                  .toMap()
                  .value("PreviewZoom")
                  .toFloat(),
              1.0f);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// A grey document (a grey photograph, grey photographs for the fusions):
// the live preview of each method that renders colour only ("Zizudir
// Evoziviz", "Ravu Radedovo", "Fusion/Interior") shows one sample a pixel,
// the blue channel of the method's render of the grey value in three equal
// channels. Screenshots under build/screens.
TEST_F(PreviewController, GreyDocumentsPreviewTheColourOnlyMethods) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    const qint64 n = qint64(d.w) * d.h;
    QByteArray grey(n * d.count, '\0');
    for (qint64 i = 0; i < grey.size(); ++i) {
        const auto* px = reinterpret_cast<const uint8_t*>(d.photos.constData()) + 3 * i;
        grey[i] = char((54 * px[0] + 183 * px[1] + 19 * px[2]) >> 8);
    }
    std::shared_ptr<WQBitmap> bitmap =
        WQBitmap::make(d.w, d.h, 1, 8, false, "NSCalibratedWhiteColorSpace");
    ASSERT_TRUE(bitmap);
    for (int y = 0; y < d.h; ++y)
        std::memcpy(bitmap->row(y), grey.constData() + n + qint64(y) * d.w, size_t(d.w));
    Window w(d, {600, 420},
             {{"sppImage", 1}, {"docType", 2}, {"rowStrideOrig", int(bitmap->rowBytes)}},
             [&](MyDocument& doc) {
                 doc.setImageDataHDR(QByteArray());
                 doc.setImageDataLDR(bitmap);
                 doc.setSpp(1), doc.setBps(8), doc.setIsHdrType(0);
                 doc.setLowResSourceImages(grey);
             });
    WQPreviewController& p = *w.preview;
    Spy spy;
    p.setDispatcherForTesting(spy.dispatcher());
    for (int method : {1, 4, 15}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(w.showFitted(method));
        Spy::Call c;
        {
            std::lock_guard<std::mutex> lock(spy.mutex);
            c = spy.last;
        }
        ASSERT_EQ(c.method, method);
        ASSERT_EQ(c.spp, 1);
        ASSERT_EQ(c.useCache, 0) << "a fresh render";
        const QImage shown = p.calculatedBasePreview();
        ASSERT_EQ(shown.format(), QImage::Format_Grayscale8);
        ASSERT_EQ(shown.size(), QSize(c.w, c.h));
        EXPECT_EQ(w.view->image(), shown);
        grabView(w, QString("preview_grey_m%1").arg(method));

        // The same render of the value in three equal channels.
        const int bytes = c.bitsIn / 8;
        QByteArray rgbSource(c.source.size() * 3, '\0');
        for (qint64 i = 0; i < c.source.size() / bytes; ++i)
            for (int k = 0; k < 3; ++k)
                std::memcpy(rgbSource.data() + (3 * i + k) * bytes,
                            c.source.constData() + i * bytes, size_t(bytes));
        std::vector<uint8_t> rgb(size_t(3) * c.w * c.h, 0);
        std::vector<uint8_t> cache(size_t(c.w) * c.h * 3 * 2 * std::max(c.photoCount, 2) + 65536);
        std::vector<float> settings = c.settings, stats = c.stats;
        ASSERT_GE(hdr_process(4, c.photoCount, c.w, c.h, 3, 3 * c.w, c.bitsIn, 8, method,
                              reinterpret_cast<TmParam*>(settings.data()), nullptr, stats.data(), 0,
                              c.fillCache, c.reuseStats, c.storedBW, cache.data(), nullptr, nullptr,
                              rgbSource.data(), rgb.data()),
                  0);
        QImage blue(c.w, c.h, QImage::Format_Grayscale8);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) blue.scanLine(y)[x] = rgb[(size_t(y) * c.w + x) * 3 + 2];
        EXPECT_EQ(shown, blue);
    }
}

// A photograph of sky at 255 over a grey of 200 (900 x 600, 8-bit RGB) is
// flat as Process converts it whole, and refused. Judged whole, every render
// of the "Zode Zidezivava" is refused, at the window's first sizes, at every
// preview size and after a slider change: the user is told once, the view
// shows no rendering, and the loupe stays blank. Another method renders it;
// back to the "Zode Zidezivava", the refusal is told once more.
TEST_F(PreviewController, APhotographRefusedWholeIsToldOnceAtEverySize) {
    const int W = 900, H = 600, skyRows = 338;
    std::shared_ptr<WQBitmap> bitmap =
        WQBitmap::make(W, H, 3, 8, false, "NSCalibratedRGBColorSpace");
    ASSERT_TRUE(bitmap);
    for (int y = 0; y < H; ++y) std::memset(bitmap->row(y), y < skyRows ? 255 : 200, size_t(3) * W);
    previewtest::Doc d;
    d.w = W, d.h = H, d.evs = {0.0f};
    installFakeControllers();
    Window w(d, {600, 420},
             {{"docType", 2}, {"rowStrideOrig", int(bitmap->rowBytes)}, {"CurrentMethod", 2}},
             [&](MyDocument& doc) {
                 doc.setImageDataHDR(QByteArray());
                 doc.setImageDataLDR(bitmap);
                 doc.setBps(8), doc.setIsHdrType(0);
             });
    WQPreviewController& p = *w.preview;
    QObject::connect(w.view, &WQPreview::windowMouseDown, w.view,
                     [&p](QPointF at) { p.parentWindowMouseDown(at); });
    QStringList alerts;
    // A message box waits for the user in an event loop of its own, in
    // which the results of the renders queued behind arrive: while an alert
    // is shown, the loop turns until this holds, when set.
    std::function<bool()> shownUntil;
    Alerts::setPresenter([&](const QString& title, const QString& message, const QString&) {
        alerts << title + "|" + message;
        if (const auto until = std::exchange(shownUntil, {})) {
            EXPECT_TRUE(tvtest::waitWindow(until));
        }
    });
    const QString words = tv::pictureRefusalWords(2, kZodeSaturatedTonesMerged8);
    const auto refusedOnce = [&](const char* when, int told) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(p.waitUntilIdle(tvtest::kWindowWaitMs));
        ASSERT_EQ(alerts.size(), told);
        EXPECT_TRUE(alerts.back().endsWith(" - " + words)) << alerts.back().toStdString();
        EXPECT_TRUE(p.calculatedBasePreview().isNull());
        EXPECT_TRUE(w.view->image().isNull());
    };

    // The window opens: a request and a fit, each of which renders.
    QVariantMap opening = requestFor(2, block(2));
    opening["isInit"] = 1;
    p.updateTMPreview(opening);
    p.fitToWindow();
    refusedOnce("opened", 1);
    // Every size level, then the picture's own size in a box that holds it.
    for (int level = p.previewSizeLevel(); level < p.levelLimits().maxLevel; ++level) {
        p.changePreviewSizeLevelUpOrDown(true);
        refusedOnce(("size " + std::to_string(p.basePreviewSize().width())).c_str(), 1);
    }
    w.box->resize(1000, 700);
    p.fitToWindow();
    refusedOnce("at 100 %", 1);
    ASSERT_EQ(p.basePreviewSize(), QSize(W, H));
    // Refreshing on release, a slider's render shows the refreshing label
    // while it runs.
    UserDefaults::standard().setObject(DefaultsKey::kRefreshContinuouslyV6, 0);
    p.updateTMPreview(requestFor(2, block(2, {{0, 30}})));
    refusedOnce("a slider moved", 1);
    EXPECT_TRUE(w.refresh->isHidden());
    // The loupe opens over the border, blank.
    QTest::mouseClick(w.view, Qt::LeftButton, {}, QPoint(W / 2, skyRows));
    refusedOnce("the loupe opened", 1);
    const int index = w.doc.hasWinCtrl("TMPreviewLoupe");
    ASSERT_GE(index, 0);
    auto* loupe = qobject_cast<FakeTMPreviewLoupe*>(w.doc.windowControllers()[size_t(index)]);
    ASSERT_NE(loupe, nullptr);
    EXPECT_TRUE(loupe->lastImage.isNull());

    // Another method renders the photograph, the loupe with it.
    p.updateTMPreview(requestFor(1, block(1)));
    ASSERT_TRUE(p.waitUntilIdle(tvtest::kWindowWaitMs));
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(p.calculatedBasePreview().size(), QSize(W, H));
    EXPECT_EQ(loupe->lastImage.size(), QSize(400, 400));
    // Back to the method, with a size change queued behind: the alert is
    // shown while the size change's render is refused too.
    p.updateTMPreview(requestFor(2, block(2)));
    p.changePreviewSizeLevelUpOrDown(false);
    const int smaller = p.basePreviewSize().width();
    shownUntil = [smaller] {
        return UserDefaults::standard()
                   .objectForKey(DefaultsKey::kWQPreviewSizeSettings)
                   .toMap()
                   .value("PreviewWidth")
                   .toInt() == smaller;
    };
    refusedOnce("back to the method", 2);
    EXPECT_FALSE(shownUntil) << "no alert was shown";
    EXPECT_TRUE(loupe->lastImage.isNull());
    EXPECT_EQ(loupe->lastMethod, 2);
    Alerts::setPresenter({});
    removeFakeControllers();
}

// The histogram panel's read-out under the pointer, from the preview's
// histogram of a picture of known grey pixels: the level, its count and the
// share of pixels below it with two decimals.
TEST(HistogramReadOut, LevelCountAndShareBelowOfKnownPixels) {
    const struct {
        std::vector<int> greys;
        int level;
        QString count, below;
    } cases[] = {
        {{10, 10, 10, 100, 100, 200, 250, 250}, 100, "Count: 2", "Below: 37.50%"},
        {{10, 10, 10, 100, 100, 200, 250, 250}, 0, "Count: 0", "Below: 0.00%"},
        {{10, 10, 10, 100, 100, 200, 250, 250}, 255, "Count: 0", "Below: 100.00%"},
        {{5, 50, 50}, 50, "Count: 2", "Below: 33.33%"},
        {{5, 50, 50}, 6, "Count: 0", "Below: 33.33%"},
        {{0, 0, 0, 0, 0, 0, 255}, 255, "Count: 1", "Below: 85.71%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below.toStdString() + " at " + std::to_string(c.level));
        QByteArray picture;
        for (int g : c.greys) picture.append(3, char(g));
        const QByteArray histo = previewHistogram(picture, int(c.greys.size()), 1, 3);
        ASSERT_EQ(histo.size(), 4096);
        HistoSettings panel;
        panel.receiveUpdateHistoNotif({{"histoData", histo}, {"updateHistMax", "YES"}});
        EXPECT_EQ(panel.pixelsCount(), int(c.greys.size()));
        // The pointer over the level's column of the brightness view.
        HistoLumView* view = panel.histView(0);
        view->resize(256, 100);
        const QPointF at(c.level * (view->width() - 1) / 255.0, 50);
        QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(view, &move);
        EXPECT_EQ(panel.levelText(), QString("Level: %1").arg(c.level));
        EXPECT_EQ(panel.countText(), c.count);
        EXPECT_EQ(panel.percentileText(), c.below);
    }
}
