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

// A drag on the view in its own coordinates (y up from the bottom edge):
// the press at `from`, a first movement reported at `via`, then the pointer
// at `to`.
static void dragInViewVia(WQImageView& v, QPointF from, QPointF via, QPointF to) {
    auto widget = [&v](QPointF p) { return QPoint(int(p.x()), int(v.height() - p.y())); };
    QTest::mousePress(&v, Qt::LeftButton, Qt::NoModifier, widget(from));
    for (QPointF p : {via, to}) {
        QMouseEvent move(QEvent::MouseMove, widget(p), v.mapToGlobal(widget(p)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&v, &move);
    }
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::NoModifier, widget(to));
}

// The same with the first movement on the press point.
static void dragInView(WQImageView& v, QPointF from, QPointF to) {
    dragInViewVia(v, from, from, to);
}

// The crop rectangle's rules on a 300 x 200 view (y up): the drag of a new
// rectangle with and without a ratio, corner drags that keep the ratio and
// the opposite edge, and moves held inside the view.
TEST(ImageView, CropRectangleRulesOfNewDragsResizesAndBounds) {
    const struct Case {
        const char* what;
        QRectF start;  // null: no rectangle yet
        float ratio;
        int area;
        QPointF from, to;
        QRectF want;
    } cases[] = {
        {"new, free", {}, 0, 0, {10, 10}, {110, 30}, {10, 10, 100, 20}},
        {"new, ratio 1.5: the width follows the height",
         {},
         1.5f,
         0,
         {10, 10},
         {110, 30},
         {10, 10, 30, 20}},
        {"new, ratio 1.5: the height follows a narrow drag",
         {},
         1.5f,
         0,
         {10, 10},
         {40, 110},
         {10, 10, 30, 20}},
        {"new, ratio 1.5, dragged down and left",
         {},
         1.5f,
         0,
         {200, 150},
         {100, 130},
         {170, 130, 30, 20}},
        {"new, ratio and no height: zero width", {}, 1.5f, 0, {10, 10}, {110, 10}, {10, 10, 0, 0}},
        {"new, past the right edge: nothing drawn yet",
         {},
         0,
         0,
         {250, 10},
         {320, 60},
         {0, 10, 0, 50}},
        {"top-left corner with a ratio, width grows: the right edge stays",
         {100, 50, 90, 60},
         1.5f,
         11,
         {100, 110},
         {90, 130},
         {70, 50, 120, 80}},
        {"top-left corner with a ratio, width leads: the bottom stays",
         {100, 50, 90, 60},
         1.5f,
         11,
         {100, 110},
         {90, 112},
         {90, 50, 100, 66.666664}},
        {"bottom-right corner with a ratio: the top edge stays",
         {100, 50, 90, 60},
         1.5f,
         13,
         {190, 50},
         {220, 50},
         {100, 30, 120, 80}},
        {"right edge with a ratio acts as the top-right corner",
         {100, 50, 90, 60},
         1.5f,
         16,
         {190, 80},
         {220, 80},
         {100, 50, 120, 80}},
        {"move onto the right edge keeps the horizontal extent",
         {250, 50, 40, 30},
         0,
         20,
         {260, 60},
         {280, 65},
         {250, 55, 40, 30}},
        {"move onto the top edge keeps the vertical extent",
         {50, 160, 40, 30},
         0,
         20,
         {60, 170},
         {65, 190},
         {55, 160, 40, 30}},
        {"move below the bottom edge stops at it",
         {50, 10, 40, 30},
         0,
         20,
         {60, 20},
         {60, 0},
         {50, 0, 40, 30}},
        {"resize past the top edge with a ratio keeps the height and the ratio",
         {100, 100, 90, 60},
         1.5f,
         12,
         {190, 160},
         {230, 230},
         {100, 100, 90, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WQImageView v;
        v.resize(300, 200);
        v.show();
        v.setToolType(1);
        v.setCropRatio(c.ratio);
        if (!c.start.isNull()) v.setSelectedCropRect(c.start);
        v.setAreaType(c.area);
        Posts posts("CropRectangleDrawn");
        dragInView(v, c.from, c.to);
        const QRectF got = v.selectedCropRect();
        EXPECT_NEAR(got.x(), c.want.x(), 1e-3);
        EXPECT_NEAR(got.y(), c.want.y(), 1e-3);
        EXPECT_NEAR(got.width(), c.want.width(), 1e-3);
        EXPECT_NEAR(got.height(), c.want.height(), 1e-3);
        ASSERT_EQ(posts.got.size(), 1u);
        EXPECT_EQ(posts.got[0].userInfo["cropRectPath"].toRectF(), got);
    }
}

// The window system may report the first movement of a drag well away from
// the press (a quick flick, coalesced motion): the rectangle still starts,
// or moves, from where the button went down.
TEST(ImageView, ACropDragCountsFromThePressNotFromTheFirstMovement) {
    const struct Case {
        const char* what;
        QRectF start;  // null: no rectangle yet
        int area;
        QPointF from, via, to;
        QRectF want;
    } cases[] = {
        {"new rectangle", {}, 0, {10, 10}, {60, 40}, {110, 30}, {10, 10, 100, 20}},
        {"new rectangle, dragged down and left",
         {},
         0,
         {200, 150},
         {180, 140},
         {100, 130},
         {100, 130, 100, 20}},
        {"move", {100, 50, 40, 30}, 20, {110, 60}, {130, 70}, {150, 80}, {140, 70, 40, 30}},
        {"right edge", {100, 50, 40, 30}, 16, {140, 60}, {150, 60}, {170, 60}, {100, 50, 70, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WQImageView v;
        v.resize(300, 200);
        v.show();
        v.setToolType(1);
        if (!c.start.isNull()) v.setSelectedCropRect(c.start);
        v.setAreaType(c.area);
        Posts posts("CropRectangleDrawn");
        dragInViewVia(v, c.from, c.via, c.to);
        EXPECT_EQ(v.selectedCropRect(), c.want);
        ASSERT_EQ(posts.got.size(), 1u);
        EXPECT_EQ(posts.got[0].userInfo["cropRectPath"].toRectF(), c.want);
    }
}

TEST(ImageView, APressWithoutADragChangesNothingAndPostsNothing) {
    WQImageView v;
    v.resize(300, 200);
    v.show();
    v.setToolType(1);
    v.setSelectedCropRect(QRectF(20, 30, 100, 50));
    Posts posts("CropRectangleDrawn");
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(150, 100));
    EXPECT_EQ(v.selectedCropRect(), QRectF(20, 30, 100, 50));
    EXPECT_TRUE(posts.got.empty());
    // Without the crop tool a drag draws nothing either.
    v.setToolType(0);
    dragInView(v, {10, 10}, {100, 100});
    EXPECT_EQ(v.selectedCropRect(), QRectF(20, 30, 100, 50));
    EXPECT_TRUE(posts.got.empty());
}

// Only leaving a free ratio reshapes a drawn rectangle at once (its height
// follows the width, kept below the view's top); between two fixed ratios
// the rectangle waits for the next drag.
TEST(ImageView, RatioChangesReshapeOnlyWhenLeavingAFreeRatio) {
    const struct Case {
        const char* what;
        QRectF start;
        float before, after;
        QRectF want;
        bool posted;
    } cases[] = {
        {"free to 4:3", {20, 20, 120, 60}, 0, 4.0f / 3.0f, {20, 20, 120, 90}, true},
        {"4:3 to 16:9 waits",
         {20, 20, 120, 90},
         4.0f / 3.0f,
         16.0f / 9.0f,
         {20, 20, 120, 90},
         false},
        {"16:9 to free waits", {20, 20, 120, 90}, 16.0f / 9.0f, 0, {20, 20, 120, 90}, false},
        {"free to square near the top moves down",
         {10, 150, 90, 20},
         0,
         1,
         {10, 109, 90, 90},
         true},
        {"free to square taller than the view", {0, 0, 290, 10}, 0, 1, {0, 0, 199, 199}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WQImageView v;
        v.resize(300, 200);
        v.setToolType(1);
        v.setCropRatio(c.before);
        v.setSelectedCropRect(c.start);
        Posts posts("CropRectangleDrawn");
        v.setCropRatio(c.after);
        EXPECT_EQ(v.cropRatio(), c.after);
        const QRectF got = v.selectedCropRect();
        EXPECT_NEAR(got.x(), c.want.x(), 1e-3);
        EXPECT_NEAR(got.y(), c.want.y(), 1e-3);
        EXPECT_NEAR(got.width(), c.want.width(), 1e-3);
        EXPECT_NEAR(got.height(), c.want.height(), 1e-3);
        EXPECT_EQ(posts.got.size(), c.posted ? 1u : 0u);
        EXPECT_EQ(v.areaType(), 0);
    }
}

// The overlay: a white outline and a light veil around the rectangle; with
// the grid on, the grid alone, its squares centred in the view.
TEST(ImageView, ScreenshotsOfTheCropOverlayAndTheCentredGrid) {
    QImage flat(230, 170, QImage::Format_RGB888);
    flat.fill(QColor(60, 60, 60));
    WQImageView v;
    v.setTailleImage(flat.size());
    v.setImage(flat);
    v.appliqueTransform(1.0f);
    v.setToolType(1);
    v.setSelectedCropRect(QRectF(40, 40, 120, 80));
    v.show();
    QImage shot = v.grab().toImage();
    ASSERT_TRUE(shot.save(screensDir() + "/image_view_crop_overlay.png"));
    // Outside: veiled lighter; inside: the picture; on the edge: white.
    EXPECT_GT(shot.pixelColor(10, 10).lightness(), 100);
    EXPECT_EQ(shot.pixel(100, 85), qRgb(60, 60, 60));
    EXPECT_EQ(shot.pixel(40, 85), qRgb(255, 255, 255));

    v.setNeedsGrid(true);
    shot = v.grab().toImage();
    ASSERT_TRUE(shot.save(screensDir() + "/image_view_grid.png"));
    // No veil and no outline under the grid.
    EXPECT_EQ(shot.pixel(30, 30), qRgb(60, 60, 60));
    EXPECT_EQ(shot.pixel(40, 85), qRgb(60, 60, 60));
    // 230 = 4 x 50 + 30: vertical lines from x = 15; 170 = 3 x 50 + 20:
    // horizontal lines from 10 above the bottom edge. Grey 0.7.
    const QRgb line = QColor::fromRgbF(0.7f, 0.7f, 0.7f).rgb();
    for (int x : {15, 65, 115, 165, 215}) EXPECT_EQ(shot.pixel(x, 5), line) << x;
    EXPECT_EQ(shot.pixel(50, 5), qRgb(60, 60, 60));
    for (int y : {10, 60, 110, 160}) EXPECT_EQ(shot.pixel(5, 170 - y), line) << y;

    // The same on a photograph, for the eye.
    const QImage img = photo();
    WQImageView p;
    p.setTailleImage(img.size());
    p.setImage(img);
    p.appliqueTransform(float(600.0 / img.width()));
    p.setToolType(1);
    p.setSelectedCropRect(
        QRectF(p.width() * 0.2, p.height() * 0.2, p.width() * 0.5, p.height() * 0.55));
    p.show();
    ASSERT_TRUE(p.grab().save(screensDir() + "/image_view_crop_photo.png"));
    p.setNeedsGrid(true);
    ASSERT_TRUE(p.grab().save(screensDir() + "/image_view_crop_grid.png"));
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
