// The document image view (zoom, HDR rectangle, crop tool, grid), the small
// shared views and the histogram panel, driven offscreen; screenshots of
// the image view and the panel go to build/screens/.
#include "test_support.h"

#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "HistoWindow.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "WQImageView.h"

#include <QCoreApplication>
#include <QDir>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

QString screensDir() {
    const QString d = q(tvtest::build_dir() / "screens");
    QDir().mkpath(d);
    return d;
}

struct Posts {
    std::vector<Notification> got;
    NotificationCenter::Token token;
    explicit Posts(const QString& name) {
        token = NotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification& n) { got.push_back(n); });
    }
    ~Posts() { NotificationCenter::defaultCenter().removeObserver(token); }
};

QImage photo() {
    const fs::path p = tvtest::shared_testdata() / "jpeg/Canon_40D.jpg";
    MyDocument doc;
    if (!tvtest::shared_testdata().empty() && DocumentOpening::readFromURL(doc, q(p), "JPEG") &&
        doc.imageDataLDR())
        return DocumentCommands::imageFromBitmap(*doc.imageDataLDR());
    QImage img(100, 67, QImage::Format_RGB888);  // a gradient when the photographs are absent
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(x * 2, y * 3, 128));
    return img;
}

}  // namespace

TEST(ImageView, ZoomFitsTwoThirdsOfTheScreen) {
    WQImageView v;
    v.setScreenSizeForTesting(QSizeF(1500, 900));
    v.setTailleImage(QSizeF(3000, 2000));
    EXPECT_FLOAT_EQ(v.niveauZoomPourEcran(), float(float(1500 * 0.667) / 3000.0));
    v.setTailleImage(QSizeF(500, 1000));
    EXPECT_FLOAT_EQ(v.niveauZoomPourEcran(), float(float(900 * 0.667) / 1000.0));
    v.setTailleImage(QSizeF(100, 80));
    EXPECT_FLOAT_EQ(v.niveauZoomPourEcran(), 1.0f);
    v.setTailleImage(QSizeF(100, 0));
    EXPECT_FLOAT_EQ(v.niveauZoomPourEcran(), 1.0f);
    v.setTailleImage(QSizeF(200, 100));
    v.appliqueTransform(1.5f);
    EXPECT_EQ(v.size(), QSize(300, 150));
}

TEST(ImageView, ControlDragOnAnHdrImageRecordsTheRectangleFromTheTop) {
    WQImageView v;
    v.resize(200, 100);
    v.setIsHdrImage(true);
    v.show();
    QTest::mousePress(&v, Qt::LeftButton, Qt::ControlModifier, QPoint(30, 20));
    for (QPoint p : {QPoint(30, 20), QPoint(60, 40), QPoint(90, 70)}) {
        QMouseEvent move(QEvent::MouseMove, p, v.mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                         Qt::ControlModifier);
        QCoreApplication::sendEvent(&v, &move);
    }
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::ControlModifier, QPoint(90, 70));
    EXPECT_EQ(v.origNew(), QPointF(30, 20));
    EXPECT_EQ(v.sizeNew(), QSizeF(60, 50));
    // Without Control nothing is recorded.
    v.clearHdrRectangle();
    QTest::mousePress(&v, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(v.sizeNew(), QSizeF(0, 0));
}

TEST(ImageView, CropToolResizesByAreaKeepsTheRatioAndPosts) {
    WQImageView v;
    v.resize(300, 200);
    v.setToolType(1);
    v.setSelectedCropRect(QRectF(50, 50, 100, 60));
    struct Case {
        int area;
        QRectF want;
    } cases[] = {
        {11, {40, 50, 110, 65}},  // top-left corner: x += dx, w -= dx, h += dy
        {12, {50, 50, 90, 65}},   // top-right: w += dx, h += dy
        {13, {50, 55, 90, 55}},   // bottom-right: w += dx, y += dy, h -= dy
        {14, {40, 55, 110, 55}},  // bottom-left
        {15, {50, 50, 100, 65}},  // top edge
        {16, {50, 50, 90, 60}},   // right edge
        {17, {50, 55, 100, 55}},  // bottom edge
        {18, {40, 50, 110, 60}},  // left edge
        {20, {40, 55, 100, 60}},  // move
        {19, {50, 50, 100, 60}},  // nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        v.setSelectedCropRect(QRectF(50, 50, 100, 60));
        v.setAreaType(c.area);
        v.applyCropStep(QPointF(0, 0), QPointF(-10, 5));
        EXPECT_EQ(v.selectedCropRect(), c.want);
    }
    // With a ratio an edge acts as the corner after it, and that code stays.
    v.setCropRatio(2.0f);
    v.setSelectedCropRect(QRectF(50, 50, 100, 50));
    v.setAreaType(16);
    v.applyCropStep(QPointF(0, 0), QPointF(20, 0));
    EXPECT_EQ(v.areaType(), 12);
    EXPECT_DOUBLE_EQ(v.selectedCropRect().width() / v.selectedCropRect().height(), 2.0);

    // A drag of a new rectangle posts it at the end.
    Posts posts("CropRectangleDrawn");
    v.setCropRatio(0);
    v.setAreaType(0);
    v.show();
    QTest::mousePress(&v, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    for (QPoint p : {QPoint(20, 20), QPoint(100, 80), QPoint(120, 100)}) {
        QMouseEvent move(QEvent::MouseMove, p, v.mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(&v, &move);
    }
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::NoModifier, QPoint(120, 100));
    ASSERT_EQ(posts.got.size(), 1u);
    const QRectF r = posts.got[0].userInfo["cropRectPath"].toRectF();
    EXPECT_EQ(r, QRectF(20, 100, 100, 80));  // y upwards from the bottom
}

TEST(ImageView, ScreenshotWithCropRectangleAndGrid) {
    const QImage img = photo();
    WQImageView v;
    v.setTailleImage(img.size());
    v.setImage(img);
    v.appliqueTransform(float(600.0 / img.width()));
    v.setToolType(1);
    v.setSelectedCropRect(
        QRectF(v.width() * 0.2, v.height() * 0.2, v.width() * 0.5, v.height() * 0.55));
    v.setNeedsGrid(true);
    v.show();
    const QImage shot = v.grab().toImage();
    ASSERT_TRUE(shot.save(screensDir() + "/image_view_crop_grid.png"));
    // Outside the rectangle is veiled (darker) than the same place unveiled.
    const QPoint outside(5, 5);
    const QColor veiled = shot.pixelColor(outside);
    const QColor plain = img.scaled(v.size()).pixelColor(outside);
    EXPECT_LT(veiled.lightness(), plain.lightness() + 1);
    // Grid lines every 50 points, from the bottom edge.
    EXPECT_GT(shot.pixelColor(50, v.height() / 2 + 3).lightness(), 0);
}

TEST(ImageView, RotateImageViewTurnsByTheAngleOfTheOrientation) {
    const struct {
        int orientation;
        float angle;
    } cases[] = {{1, 0}, {2, 0},  {3, 180}, {4, 0}, {5, 0}, {6, -90},
                 {7, 0}, {8, 90}, {0, 0},   {9, 0}, {-3, 0}};
    for (const auto& c : cases) {
        WQImageView v;
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.rotateImageView(c.orientation), c.angle) << c.orientation;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v.boundsRotation(), c.angle);
        const std::string line = QString::asprintf("rotateImageView from: %d   angle: %1.0f",
                                                   c.orientation, double(c.angle))
                                     .toStdString();
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // Turns add up, as the view's own rotation does.
    WQImageView v;
    v.rotateImageView(6);
    v.rotateImageView(6);
    EXPECT_EQ(v.boundsRotation(), -180.0f);

    // Drawn turned: a left-red, right-blue image turned by -90 degrees
    // (clockwise) has red at the top and blue at the bottom.
    QImage img(40, 40, QImage::Format_RGB888);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) img.setPixel(x, y, x < 20 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    WQImageView turned;
    turned.setImage(img);
    turned.resize(40, 40);
    turned.rotateImageView(6);
    const QImage shot = turned.grab().toImage();
    EXPECT_EQ(shot.pixelColor(20, 5), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(20, 34), QColor(0, 0, 255));
}

TEST(ImageView, ScrollersShowTheVerticalOneOnlyForATallerView) {
    QScrollArea area;
    area.resize(200, 150);
    WQImageView* v = new WQImageView;
    area.setWidget(v);
    const struct {
        QSize view;
        Qt::ScrollBarPolicy vertical;
    } cases[] = {{{300, 100}, Qt::ScrollBarAlwaysOff},
                 {{100, 150}, Qt::ScrollBarAlwaysOff},
                 {{100, 151}, Qt::ScrollBarAlwaysOn},
                 {{50, 900}, Qt::ScrollBarAlwaysOn},
                 {{50, 20}, Qt::ScrollBarAlwaysOff}};
    for (const auto& c : cases) {
        v->resize(c.view);
        v->showHideScrollersFor(&area);
        EXPECT_EQ(area.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(area.verticalScrollBarPolicy(), c.vertical)
            << c.view.width() << "x" << c.view.height();
    }
    v->showHideScrollersFor(nullptr);  // nothing to set
}

TEST(SmallViews, HistogramColumnsMapToBinsAndScale) {
    int32_t counts[256];
    for (int i = 0; i < 256; ++i) counts[i] = i;
    counts[1] = 1;
    // 256 columns: column i reads bin i; count 1 of 1000 in a view 101 high
    // is 1 x 100 / 1000 + 1 = 1.1; an empty bin draws nothing.
    std::vector<float> h = HistoLumView::columnHeights(counts, 256, 101.0f, 1000);
    ASSERT_EQ(h.size(), 256u);
    EXPECT_FLOAT_EQ(h[1], 1.1f);
    EXPECT_EQ(h[0], 0.f);
    EXPECT_FLOAT_EQ(h[200], 200 * 0.1f + 1);
    counts[255] = 5000;  // above the maximum: full height
    h = HistoLumView::columnHeights(counts, 256, 101.0f, 1000);
    EXPECT_FLOAT_EQ(h[255], 101.0f);
    // 128 columns sample every second bin (rounded).
    for (int i = 0; i < 256; ++i) counts[i] = i;
    h = HistoLumView::columnHeights(counts, 128, 1001.0f, 1000);
    const float sx = 255.0f / 127.0f;
    for (int i : {1, 2, 64, 127})
        EXPECT_NEAR(h[size_t(i)], std::min(255, int(sx * i + 0.5f)) + 1.0, 1e-3) << i;
    // No maximum: nothing to draw.
    EXPECT_TRUE(HistoLumView::columnHeights(counts, 128, 100.f, 0).empty());
}

TEST(SmallViews, ClicksPostTheirNotifications) {
    Posts thumbs("PresetThumbSelected"), stars("PresetFavoriteRatingSelected"),
        sliders("SliderDoubleClicked");
    WQPresetThumbView thumb;
    thumb.resize(40, 30);
    thumb.setPresetLabel("Vivid");
    thumb.setPresetMethod(11);
    thumb.setNeedsDisableClick(true);
    QTest::mouseClick(&thumb, Qt::LeftButton);
    EXPECT_TRUE(thumbs.got.empty());
    thumb.setNeedsDisableClick(false);
    QTest::mouseClick(&thumb, Qt::LeftButton);
    ASSERT_EQ(thumbs.got.size(), 1u);
    EXPECT_EQ(thumbs.got[0].userInfo["presetLabel"].toString(), "Vivid");
    EXPECT_EQ(thumbs.got[0].userInfo["presetMethod"].toInt(), 11);

    WQFavoriteRatingView star;
    star.resize(16, 16);
    star.setPresetID("/presets/a.xmp");
    QTest::mouseClick(&star, Qt::LeftButton);
    EXPECT_EQ(star.imageName(), "star-yellow");
    QTest::mouseClick(&star, Qt::LeftButton);
    ASSERT_EQ(stars.got.size(), 2u);
    EXPECT_EQ(stars.got[0].userInfo["PresetRatingState"].toInt(), 1);
    EXPECT_EQ(stars.got[1].userInfo["PresetRatingState"].toInt(), 0);
    EXPECT_EQ(stars.got[1].userInfo["PresetID"].toString(), "/presets/a.xmp");

    WQSlider slider;
    slider.setRange(0, 100);
    slider.resize(120, 20);
    slider.setValue(80);
    slider.setDefaultValue(25);
    QTest::mouseDClick(&slider, Qt::LeftButton);
    EXPECT_EQ(slider.value(), 25);
    ASSERT_EQ(sliders.got.size(), 1u);
    EXPECT_FLOAT_EQ(sliders.got[0].userInfo["sliderDefaultValue"].toFloat(), 25.f);
}

TEST(HistogramPanel, FollowsTheSourceSwitchesTabsAndStopsObservingWhenGone) {
    installFakeControllers();
    MyDocument doc;
    doc.makeWindowControllers();
    doc.setNoMenuAccess(1);
    HistoSettings* panel = DocumentCommands::viewHistogram(doc);
    ASSERT_NE(panel, nullptr);
    EXPECT_GE(doc.hasWinCtrl("HistoSettings"), 0);
    // A second request opens no second panel.
    EXPECT_EQ(DocumentCommands::viewHistogram(doc), nullptr);

    // Four channels of a photograph's histogram, posted by the source.
    const QImage img = photo().convertToFormat(QImage::Format_RGB888);
    std::vector<int32_t> h(1024, 0);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            const int r = qRed(c), g = qGreen(c), b = qBlue(c);
            ++h[(r * 54 + g * 183 + b * 19) >> 8];
            ++h[256 + r];
            ++h[512 + g];
            ++h[768 + b];
        }
    const QByteArray data(reinterpret_cast<const char*>(h.data()), 4096);
    WindowController* source = doc.windowControllerAt(0);
    NotificationCenter::defaultCenter().post("histoUpdated", source,
                                             {{"histoData", data}, {"updateHistMax", "YES"}});
    EXPECT_EQ(panel->pixelsCount(), img.width() * img.height());
    EXPECT_GT(panel->histView(0)->histMax(), 0);
    EXPECT_EQ(panel->histoData(), data.left(1024));
    panel->changeTabTo(1);
    EXPECT_EQ(panel->currentHisto(), 1);
    EXPECT_EQ(panel->histoData(), data.mid(1024, 1024));
    EXPECT_TRUE(panel->buttonForTabAtIndex(1)->isChecked());
    EXPECT_FALSE(panel->buttonForTabAtIndex(0)->isChecked());
    panel->showLevel(128);
    EXPECT_TRUE(panel->levelText().contains("128"));
    EXPECT_FALSE(panel->percentileText().isEmpty());
    // A post from another sender is ignored.
    NotificationCenter::defaultCenter().post("histoUpdated", &doc,
                                             {{"histoData", QByteArray(4096, 0)}});
    EXPECT_EQ(panel->histoData(), data.mid(1024, 1024));

    panel->changeTabTo(0);
    panel->window()->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(panel->window()->grab().toImage().save(screensDir() + "/histogram_panel.png"));
    panel->changeTabTo(2);
    QCoreApplication::processEvents();
    ASSERT_TRUE(
        panel->window()->grab().toImage().save(screensDir() + "/histogram_panel_green.png"));

    // Closing the panel removes it; later posts reach nobody.
    panel->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(doc.hasWinCtrl("HistoSettings"), -1);
    NotificationCenter::defaultCenter().post("histoUpdated", source, {{"histoData", data}});
    removeFakeControllers();
}
