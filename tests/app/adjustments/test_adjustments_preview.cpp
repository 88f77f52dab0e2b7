// The adjustments window with the real live preview on the merged Venice
// bracket (../shared/testdata), offscreen: every method page renders, and a
// slider dragged with live refresh during a slow render never overlaps two
// renders and ends on the last value. Screenshots of each page go to
// build/screens/.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "PreviewSizes.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "WindowKeys.h"
#include "../preview/preview_fixtures.h"
#include "test_support.h"
#include "wq_hdr_process.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

// Counts renders, the most running at once, and the strength of the last.
struct SlowSpy {
    std::atomic<int> calls{0}, active{0}, maxActive{0};
    std::mutex mutex;
    float lastStrength = -1;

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
            QThread::msleep(40);
            const int rc =
                hdr_process_figures(nullptr, nbProc, photoCount, w, h, spp, rowOut, bitsIn, bitsOut,
                                    method, s, map, stats, useCache, fillCache, reuseStats,
                                    storedBW, cache, indexes, ghosts, src, dst, given, used);
            {
                std::lock_guard<std::mutex> lock(mutex);
                lastStrength = s->slot[1];
            }
            --active;
            return rc;
        };
    }
};

class AdjustmentsPreview : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tvtest::shared_testdata().empty())
            venice_ = new previewtest::Doc(previewtest::mergeVenice(1));
    }
    static void TearDownTestSuite() {
        delete venice_;
        venice_ = nullptr;
    }
    void SetUp() override {
        if (tvtest::shared_testdata().empty())
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
        ASSERT_TRUE(venice_ && !venice_->rgbe.isEmpty()) << "the Venice bracket did not merge";
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        UserDefaults::standard().setObject("ShowHistogram", "NO");
        installFakeControllers();
        installPreviewControllers(ShellControllers::shared());
        installAdjustmentsControllers(ShellControllers::shared());
        const previewtest::Doc& d = *venice_;
        doc.setW(d.w), doc.setH(d.h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(d.count);
        doc.setImageDataHDR(d.rgbe);
        doc.setLowResSourceImages(d.photos);
        doc.setSourceImagesDumpPath("/nonexistent/dump");
        doc.setBpsSourcePhotos(8);
        const int32_t order[3] = {1, 0, 2};
        doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));
    }
    void TearDown() override {
        if (a) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    bool open() {
        if (!DocumentCommands::procToneMapping(doc)) return false;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        pc = a ? dynamic_cast<WQPreviewController*>(a->wqPreviewController()) : nullptr;
        return pc != nullptr;
    }

    static previewtest::Doc* venice_;
    tvtest::TempDir tmp;
    MyDocument doc;
    QPointer<SettingsAdjustments> a;
    WQPreviewController* pc = nullptr;
};

previewtest::Doc* AdjustmentsPreview::venice_ = nullptr;

// Mean brightness of an image, to tell a rendering from a blank view.
double meanLevel(const QImage& image) {
    const QImage g = image.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < g.height(); ++y)
        for (int x = 0; x < g.width(); ++x) sum += g.constScanLine(y)[x];
    return g.isNull() ? 0 : sum / (double(g.width()) * g.height());
}

TEST_F(AdjustmentsPreview, EveryMethodPageShowsAndRenders) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pc->waitUntilIdle());
    QComboBox* menu = a->methodMenu();
    ASSERT_EQ(menu->count(), 10);
    for (int i = 0; i < menu->count(); ++i) {
        const QString title = menu->itemData(i).toString();
        if (title.startsWith('-')) continue;
        a->setMethod(title);
        const int m = adj::methodForTitle(title);
        ASSERT_TRUE(pc->waitUntilIdle()) << title.toStdString();
        EXPECT_EQ(pc->currentMethod(), m);
        const QImage shown = pc->calculatedBasePreview();
        ASSERT_FALSE(shown.isNull()) << title.toStdString();
        const double level = meanLevel(shown);
        EXPECT_GT(level, 10) << title.toStdString();
        EXPECT_LT(level, 245) << title.toStdString();
        EXPECT_TRUE(
            a->window()->grab().save(screensDir() + QString("/adjustments_method_%1.png").arg(m)));
    }
}

TEST_F(AdjustmentsPreview, LiveDragDuringASlowRenderEndsOnTheLastValue) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pc->waitUntilIdle());
    SlowSpy spy;
    pc->setDispatcherForTesting(spy.dispatcher());
    WQSlider* s = a->slider("sldStrength");
    s->setSliderDown(true);
    for (int v = 20; v <= 80; v += 6) {
        s->setValue(v);
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    s->setValue(83);
    s->setSliderDown(false);
    ASSERT_TRUE(pc->waitUntilIdle());
    EXPECT_EQ(spy.maxActive.load(), 1);
    EXPECT_GE(spy.calls.load(), 1);
    EXPECT_EQ(spy.lastStrength, 83);
    EXPECT_EQ(reinterpret_cast<const float*>(a->storedSettings(1).constData())[1], 83);
    EXPECT_EQ(a->history().done().size(), 2u);
}

}  // namespace

// The zoom field reads the shown image against the full image, and a value
// typed into it means the same: "50" and Enter show the image at 50 % and
// the field reads "50%". The preview's magnification of its base preview
// stays within 100 to 199: a value beyond it is clamped to it, text without
// a number reads 0 and gives the base preview itself.
TEST_F(AdjustmentsPreview, TypingAZoomShowsTheImageAtThatZoom) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pc->waitUntilIdle());
    auto* field = a->window()->findChild<QLineEdit*>("txtPreviewZoom");
    auto* slider = a->window()->findChild<QSlider*>("sldPreviewZoom");
    ASSERT_TRUE(field && slider);
    const int wOrig = venice_->w;
    const auto shownPercent = [&] {
        return int(std::lround(100.0 * pc->shownSize().width() / wOrig));
    };
    const auto type = [&](const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
    };
    // Fitted, and smaller by the minus button until 50 % lies among the
    // magnifications: the field reads the base preview's share of the image.
    EXPECT_EQ(field->text(), QString("%1%").arg(shownPercent()));
    auto* minus = a->window()->findChild<QAbstractButton*>("btnZoomMinus");
    ASSERT_TRUE(minus);
    while (shownPercent() >= 50 && minus->isEnabled()) {
        QTest::mouseClick(minus, Qt::LeftButton);
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();
    }
    const int base = shownPercent();
    EXPECT_EQ(field->text(), QString("%1%").arg(base));
    ASSERT_LT(base, 50);
    ASSERT_GT(base * 199 / 100, 50) << "50 % lies within the magnifications";

    type("50");
    EXPECT_EQ(field->text(), "50%");
    EXPECT_EQ(shownPercent(), 50);
    if (auto* view = a->window()->findChild<WQPreview*>()) {
        EXPECT_EQ(view->size(), pc->shownSize());
    }
    const int magnification = slider->value();
    EXPECT_GT(magnification, 100);
    EXPECT_LT(magnification, 199);
    a->window()->grab().save(screensDir() + "/adjustments_zoom_typed_50.png");

    // The same value again changes nothing; a percent sign is read too.
    type("50%");
    EXPECT_EQ(field->text(), "50%");
    EXPECT_EQ(slider->value(), magnification);

    struct Case {
        const char* text;
        int magnification;
    };
    for (const Case c : {Case{"500", 199}, Case{"abc", 100}, Case{"5", 100}, Case{"-20", 100}}) {
        SCOPED_TRACE(c.text);
        type(c.text);
        EXPECT_EQ(slider->value(), c.magnification);
        EXPECT_EQ(field->text(), QString("%1%").arg(shownPercent()));
        const QSize base = pc->basePreviewSize();
        EXPECT_EQ(pc->shownSize(),
                  PreviewSizes::shownSize(base.width(), base.height(),
                                          float(c.magnification) / 100.0f, wOrig, venice_->h));
    }
}

// Every zoom step the mouse can take, the keyboard can take: "+" and "-"
// are stops whenever they can act, View > Zoom In and Zoom Out are on
// exactly then and do what the buttons do, and a button that can do
// nothing (at the largest or smallest size) is off, looks off and is no
// stop; a brush session ended does not turn it on again.
TEST_F(AdjustmentsPreview, EveryZoomStepTheMouseTakesTheKeyboardTakes) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pc->waitUntilIdle());
    QWidget* w = a->window();
    ASSERT_TRUE(windowkeys::activate(w));
    auto* plus = w->findChild<QAbstractButton*>("btnZoomPlus");
    auto* minus = w->findChild<QAbstractButton*>("btnZoomMinus");
    ASSERT_TRUE(plus && minus);
    const PreviewSizes::LevelLimits limits = pc->levelLimits();
    ASSERT_LT(limits.minLevel, limits.maxLevel);
    const auto menuOn = [&](const char* action) {
        return DocumentCommands::validateMenuItem(doc, action, true, QString());
    };
    const auto stops = [&] {
        return windowkeys::walkTabs(w, w->findChild<QWidget*>("sldPreviewZoom"), false, 400);
    };
    // Up to the largest size by Zoom In (Ctrl++), as far as it goes.
    for (int i = 0; i < 20 && menuOn("zoomIn:"); ++i) {
        const int level = pc->previewSizeLevel();
        DocumentCommands::zoomIn(doc);
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();
        EXPECT_EQ(pc->previewSizeLevel(), level + 1);
    }
    EXPECT_EQ(pc->previewSizeLevel(), limits.maxLevel);
    EXPECT_FALSE(plus->isEnabled()) << "\"+\" is on at the largest size";
    EXPECT_TRUE(minus->isEnabled());
    EXPECT_TRUE(menuOn("zoomOut:"));
    // A brush session begun and ended leaves it so.
    a->enableOrDisableAdjustmentControls(false, "BrushToolColor");
    a->enableOrDisableAdjustmentControls(true, "BrushToolColor");
    EXPECT_FALSE(plus->isEnabled()) << "the end of a brush session turned \"+\" on";
    EXPECT_TRUE(minus->isEnabled());
    {
        const windowkeys::Walk walk = stops();
        EXPECT_FALSE(walk.contains(plus)) << walk.describe();
        EXPECT_TRUE(walk.contains(minus)) << walk.describe();
    }
    w->grab().save(screensDir() + "/adjustments_zoom_largest.png");

    // "-" by keyboard: Space on it; then "+" is a stop and Zoom In is on.
    minus->setFocus(Qt::TabFocusReason);
    QTest::keyClick(minus, Qt::Key_Space);
    ASSERT_TRUE(pc->waitUntilIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(pc->previewSizeLevel(), limits.maxLevel - 1);
    EXPECT_TRUE(plus->isEnabled());
    EXPECT_TRUE(menuOn("zoomIn:"));
    for (const bool backwards : {false, true}) {
        const windowkeys::Walk walk =
            windowkeys::walkTabs(w, w->findChild<QWidget*>("sldPreviewZoom"), backwards, 400);
        EXPECT_TRUE(walk.contains(plus)) << walk.describe();
    }
    plus->setFocus(Qt::TabFocusReason);
    QTest::keyClick(plus, Qt::Key_Space);
    ASSERT_TRUE(pc->waitUntilIdle());
    EXPECT_EQ(pc->previewSizeLevel(), limits.maxLevel);

    // Down to the smallest size by Zoom Out: then "-" can do nothing.
    for (int i = 0; i < 40 && menuOn("zoomOut:"); ++i) {
        DocumentCommands::zoomOut(doc);
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(pc->previewSizeLevel(), limits.minLevel);
    EXPECT_FALSE(minus->isEnabled());
    EXPECT_TRUE(plus->isEnabled());
    EXPECT_TRUE(menuOn("zoomIn:"));
    w->grab().save(screensDir() + "/adjustments_zoom_smallest.png");

    // View > Fit to Screen is on exactly when "Fit" is, and does what a
    // click on it does.
    auto* fit = w->findChild<QAbstractButton*>("btnFitToScreen");
    ASSERT_TRUE(fit);
    EXPECT_EQ(menuOn("zoomNormal:"), fit->isEnabled());
    ASSERT_TRUE(fit->isEnabled()) << "\"Fit\" is off at the smallest size";
    DocumentCommands::zoomNormal(doc);
    ASSERT_TRUE(pc->waitUntilIdle());
    QCoreApplication::processEvents();
    const int fitted = pc->previewSizeLevel();
    EXPECT_NE(fitted, limits.minLevel);
    EXPECT_EQ(menuOn("zoomNormal:"), fit->isEnabled());
    DocumentCommands::zoomOut(doc);
    ASSERT_TRUE(pc->waitUntilIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(menuOn("zoomNormal:"), fit->isEnabled());
    fit->click();
    ASSERT_TRUE(pc->waitUntilIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(pc->previewSizeLevel(), fitted) << "the menu item and the button differ";
    EXPECT_EQ(menuOn("zoomNormal:"), fit->isEnabled());
}
