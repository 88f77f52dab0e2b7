// The preview view driven by real pointer events (offscreen): normal and
// polygonal lassos closed into regions, masks and notifications (at zoom 2
// stored at half size), the contextual menu, the hovered area, base-size
// changes, and the magnet lasso snapping to a synthetic edge. Screenshots go
// to build/screens/preview/.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "MiscUtils.h"
#include "MiscUtilsPresets.h"
#include "ShellFakes.h"
#include "WQSelectionImageView.h"
#include "NotificationCenter.h"
#include "PresetCategoryMenu.h"
#include "WQPreview.h"
#include "test_support.h"

namespace {

// The application of the shared GUI test main.
QApplication& app() {
    return *qApp;
}

// Pointer events in view coordinates (origin bottom left), sent directly so
// that button states and click counts are exactly those of a user.
struct Pointer {
    QWidget* w;
    QPointF at(QPointF v) const { return QPointF(v.x(), w->height() - v.y()); }
    void send(QEvent::Type t, QPointF v, Qt::MouseButton b, Qt::MouseButtons held) {
        const QPointF p = at(v);
        QMouseEvent e(t, p, w->mapToGlobal(p), b, held, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    }
    void press(QPointF v) { send(QEvent::MouseButtonPress, v, Qt::LeftButton, Qt::LeftButton); }
    void release(QPointF v) { send(QEvent::MouseButtonRelease, v, Qt::LeftButton, Qt::NoButton); }
    void drag(QPointF v) { send(QEvent::MouseMove, v, Qt::NoButton, Qt::LeftButton); }
    void move(QPointF v) { send(QEvent::MouseMove, v, Qt::NoButton, Qt::NoButton); }
    void doubleClick(QPointF v) {
        press(v);
        release(v);
        send(QEvent::MouseButtonDblClick, v, Qt::LeftButton, Qt::LeftButton);
        release(v);
    }
    // A press, a drag through `pts` (linearly, `per` events a segment) and
    // a release at the last point.
    void lasso(const std::vector<QPointF>& pts, int per = 8) {
        press(pts.front());
        for (size_t i = 1; i < pts.size(); ++i)
            for (int k = 1; k <= per; ++k)
                drag(pts[i - 1] + (pts[i] - pts[i - 1]) * (double(k) / per));
        release(pts.back());
    }
};

// A real-looking backdrop: a vertical gradient with a bright disc.
QImage backdrop(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(40, 60, 110));
    g.setColorAt(1, QColor(150, 120, 80));
    p.fillRect(img.rect(), g);
    p.setBrush(QColor(230, 220, 180));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(w * 0.6, h * 0.4), h * 0.2, h * 0.2);
    return img;
}

void saveScreen(QWidget& w, const std::string& name) {
    const auto dir = tvtest::build_dir() / "screens" / "preview";
    std::filesystem::create_directories(dir);
    w.grab().save(QString::fromStdString((dir / (name + ".png")).string()));
}

class PreviewView : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        view.resize(200, 150);
        view.setImage(backdrop(200, 150));
        view.setBasePreviewSize(QSizeF(100, 75), QSizeF(200, 150));
        view.setPreviewZoom(2.0f);
        view.setIsSelectiveAdjustmentMode(true);
        view.setSelectiveAdjustmentType(1);
        view.setToolType(1);
        view.setLassoType(0);
        view.show();
        token = NotificationCenter::defaultCenter().addObserver("HandleBrushToolActions",
                                                                [this](const Notification& n) {
                                                                    EXPECT_EQ(&view, n.sender);
                                                                    posts.push_back(n.userInfo);
                                                                });
    }
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(token); }

    QApplication& application = app();  // before any widget
    WQPreview view;
    Pointer ptr{&view};
    std::vector<QVariantMap> posts;
    NotificationCenter::Token token = 0;
};

QRectF pathBounds(const QVariant& v) {
    return v.value<BezierPathPtr>()->bounds();
}

}  // namespace

TEST_F(PreviewView, NormalLassoAtZoomTwoIsKeptAndAnnouncedAtHalfSize) {
    view.setCurrentSelectionNumber(3);
    ptr.press({40, 30});
    for (int k = 1; k <= 12; ++k) ptr.drag({40.0 + 10 * k, 30});
    EXPECT_EQ(1, view.lassoState());
    for (int k = 1; k <= 12; ++k) ptr.drag({160, 30.0 + 7.5 * k});
    for (int k = 1; k <= 12; ++k) ptr.drag({160.0 - 10 * k, 120});
    for (int k = 1; k <= 12; ++k) ptr.drag({40, 120.0 - 7.5 * k});
    saveScreen(view, "normal_lasso_open");
    ptr.release({40, 30});
    saveScreen(view, "normal_lasso_closed");

    ASSERT_EQ(1u, posts.size());
    const QVariantMap& info = posts[0];
    EXPECT_EQ("LassoSelectionDrawn", info.value("requestedAction").toString());
    const QRectF b = pathBounds(info.value("SelectedBezierPath"));
    EXPECT_NEAR(20, b.left(), 3);
    EXPECT_NEAR(80, b.right(), 3);
    EXPECT_NEAR(15, b.top(), 3);  // y grows upwards: top() is the lower edge
    EXPECT_NEAR(60, b.bottom(), 3);

    // The soft mask covers the lasso at the base size, rows from the top.
    const QByteArray mask = info.value("SelectionMaskData").toByteArray();
    ASSERT_EQ(100 * 75, mask.size());
    auto at = [&](int x, int yUp) { return uint8_t(mask[(74 - yUp) * 100 + x]); };
    EXPECT_EQ(255, at(50, 37));
    EXPECT_EQ(255, at(25, 20));
    EXPECT_EQ(0, at(10, 37));
    EXPECT_EQ(0, at(50, 70));
    EXPECT_EQ(0, at(90, 5));

    ASSERT_EQ(1, view.selectedRegions().size());
    const QVariantMap region = view.selectedRegions()[0].toMap();
    EXPECT_EQ(3, region.value("SelectionNumber").toInt());
    EXPECT_FALSE(region.value("selectionMask").isValid()) << "the null placeholder";
    EXPECT_EQ(b, pathBounds(region.value("selectedBezierPath")));
    EXPECT_EQ(0, view.lassoState());
    EXPECT_TRUE(view.hasDrawnLasso());
}

// A lasso without area (a point, a line however its corners fall on the
// pixels at zoom 2, a loop beyond the picture) is neither kept nor
// announced, and leaves the view ready for the next lasso; a thin lasso
// that does enclose pixels is kept.
TEST_F(PreviewView, LassosWithoutAreaAreNeitherKeptNorAnnounced) {
    const struct {
        const char* name;
        int lassoType;
        std::function<void(Pointer&)> draw;
        bool kept;
    } cases[] = {
        {"polygonal: a lone double click", 1,
         [](Pointer& p) {
             p.doubleClick({51, 41});
         },
         false},
        {"polygonal: two corners", 1,
         [](Pointer& p) {
             p.press({21, 21}), p.release({21, 21});
             p.doubleClick({131, 97});
         },
         false},
        {"polygonal: three corners in a line at odd points", 1,
         [](Pointer& p) {
             for (QPointF c : {QPointF(21, 23), QPointF(77, 65)}) p.press(c), p.release(c);
             p.doubleClick({133, 107});
         },
         false},
        {"normal: there and back along a slanted line", 0,
         [](Pointer& p) {
             p.lasso({{21, 23}, {133, 107}, {21, 23}});
         },
         false},
        {"normal: a loop beyond the picture's right edge", 0,
         [](Pointer& p) {
             p.lasso({{200, 30}, {260, 30}, {260, 120}, {200, 120}, {200, 30}});
         },
         false},
        {"polygonal: a sliver two pixels high", 1,
         [](Pointer& p) {
             for (QPointF c : {QPointF(21, 61), QPointF(171, 61)}) p.press(c), p.release(c);
             p.doubleClick({171, 65});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posts.clear();
        view.setSelectedRegions({});
        view.setLassoType(c.lassoType);
        c.draw(ptr);
        EXPECT_EQ(posts.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(view.selectedRegions().size(), c.kept ? 1 : 0);
        EXPECT_EQ(0, view.lassoState());
        EXPECT_EQ(view.hasDrawnLasso(), c.kept);
    }
    // The view is ready for the next lasso.
    posts.clear();
    view.setLassoType(0);
    ptr.lasso({{20, 20}, {120, 20}, {120, 100}, {20, 100}, {20, 20}});
    EXPECT_EQ(1u, posts.size());
}

TEST_F(PreviewView, ShortPressesAndDragsCloseNothing) {
    // A press without a drag.
    ptr.press({50, 50});
    ptr.release({50, 50});
    // Five drag events: no drawing has added a point yet.
    ptr.press({50, 50});
    for (int k = 1; k <= 5; ++k) ptr.drag({50.0 + 10 * k, 50});
    ptr.release({100, 50});
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(view.selectedRegions().isEmpty());
    EXPECT_EQ(0, view.lassoState());
    // The view is ready for the next lasso.
    ptr.lasso({{20, 20}, {120, 20}, {120, 100}, {20, 100}, {20, 20}});
    EXPECT_EQ(1u, posts.size());
}

TEST_F(PreviewView, PolygonalLassoClosesNearItsFirstCornerOrOnADoubleClick) {
    view.setLassoType(1);
    ptr.press({20, 20});
    ptr.release({20, 20});
    ptr.move({100, 25});  // the open side follows the pointer
    ASSERT_TRUE(view.workingPath());
    EXPECT_EQ(QPointF(100, 25), view.workingPath()->elements().back().p);
    ptr.press({120, 20});
    ptr.release({120, 20});
    ptr.press({120, 100});
    ptr.release({120, 100});
    saveScreen(view, "polygonal_lasso_open");
    ptr.press({25, 20});  // exactly 5 away: one more corner
    ptr.release({25, 20});
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(11, view.lassoState());
    ptr.press({22, 24});  // within 5 of the first corner: closes
    ptr.release({22, 24});
    ASSERT_EQ(1u, posts.size());
    const QRectF b = pathBounds(posts[0].value("SelectedBezierPath"));
    EXPECT_NEAR(10, b.left(), 0.01);
    EXPECT_NEAR(60, b.right(), 0.01);
    EXPECT_NEAR(10, b.top(), 0.01);
    EXPECT_NEAR(50, b.bottom(), 0.01);

    // A second polygonal lasso closes on a double click far from its start.
    ptr.press({140, 20});
    ptr.release({140, 20});
    ptr.press({190, 20});
    ptr.release({190, 20});
    ptr.doubleClick({190, 140});
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(2, view.selectedRegions().size());
    const QRectF b2 = pathBounds(posts[1].value("SelectedBezierPath"));
    EXPECT_NEAR(70, b2.left(), 0.01);
    EXPECT_NEAR(95, b2.right(), 0.01);
    EXPECT_NEAR(70, b2.bottom(), 0.01);
}

TEST_F(PreviewView, ContextMenuRemovesTheSelectionUnderThePointer) {
    int answer = 0;
    QPointF asked;
    view.setSelectionLookup([&](QPointF p) -> std::optional<int> {
        asked = p;
        return answer;
    });
    struct Case {
        int answer;
        const char* title;  // nullptr: no menu
        int index;
    };
    const Case cases[] = {{3, "Remove Selection #4", 3},
                          {0, "Remove Selection #1", 0},
                          {-1, "Remove Selection", 0},
                          {-2, nullptr, 0},
                          {-4, nullptr, 0},
                          {255, nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        answer = c.answer;
        view.setIndexOfClickedSelection(-7);
        std::unique_ptr<QMenu> menu(view.menuForEvent({30, 40}));
        EXPECT_EQ(QPointF(30, 40), asked);
        if (!c.title) {
            EXPECT_FALSE(menu);
            EXPECT_EQ(-7, view.indexOfClickedSelection());
            continue;
        }
        ASSERT_TRUE(menu);
        EXPECT_EQ("Contextual Menu", menu->title());
        ASSERT_EQ(1, menu->actions().size());
        EXPECT_EQ(QString(c.title), menu->actions()[0]->text());
        EXPECT_EQ(c.index, view.indexOfClickedSelection());
        posts.clear();
        menu->actions()[0]->trigger();
        ASSERT_EQ(1u, posts.size());
        EXPECT_EQ("RemoveSelectionBrush", posts[0].value("requestedAction").toString());
        EXPECT_EQ(c.index, posts[0].value("indexOfClickedSelection").toInt());
    }
    // Outside a selective adjustment, or without a preview controller: no menu.
    answer = 1;
    view.setSelectiveAdjustmentType(0);
    EXPECT_FALSE(std::unique_ptr<QMenu>(view.menuForEvent({30, 40})));
    view.setSelectiveAdjustmentType(1);
    view.setSelectionLookup([](QPointF) { return std::optional<int>(); });
    EXPECT_FALSE(std::unique_ptr<QMenu>(view.menuForEvent({30, 40})));
}

TEST_F(PreviewView, RegionsFollowRemovalsAndBaseSizeChanges) {
    for (int n = 0; n < 3; ++n) {
        view.setCurrentSelectionNumber(n == 2 ? 1 : n);
        const double x = 10 + 60 * n;
        ptr.lasso({{x, 20}, {x + 40, 20}, {x + 40, 100}, {x, 100}, {x, 20}});
    }
    ASSERT_EQ(3, view.selectedRegions().size());
    view.removeLassoedAreasFor("Nothing");
    EXPECT_EQ(3, view.selectedRegions().size());
    view.setIndexOfClickedSelection(1);
    view.removeLassoedAreasFor("RemoveClickedSelection");
    ASSERT_EQ(1, view.selectedRegions().size());
    EXPECT_EQ(0, view.selectedRegions()[0].toMap().value("SelectionNumber").toInt());
    ptr.lasso({{10, 20}, {50, 20}, {50, 100}, {10, 100}, {10, 20}});
    view.removeLassoedAreasFor("RemoveLastLasso");
    EXPECT_EQ(1, view.selectedRegions().size());

    // Only the shown size changes: the regions stay as they are.
    const QRectF before = pathBounds(view.selectedRegions()[0].toMap().value("selectedBezierPath"));
    view.setBasePreviewSize(QSizeF(100, 75), QSizeF(300, 225));
    EXPECT_EQ(QSizeF(200, 150), view.previewSize());
    EXPECT_TRUE(view.selectedRegions()[0].toMap().contains("SelectionNumber"));
    // A new base size scales every region and drops the selection numbers.
    view.setBasePreviewSize(QSizeF(200, 150), QSizeF(200, 150));
    const QVariantMap r = view.selectedRegions()[0].toMap();
    EXPECT_FALSE(r.contains("SelectionNumber"));
    const QRectF after = pathBounds(r.value("selectedBezierPath"));
    EXPECT_NEAR(2 * before.left(), after.left(), 1e-3);
    EXPECT_NEAR(2 * before.width(), after.width(), 1e-3);
}

TEST_F(PreviewView, HoveredAreaAndLoupeClick) {
    view.setToolType(0);
    view.setHoveredRect(QRectF(60, 40, 50, 50));
    view.setShowHoveredArea(true);
    view.setBrushSoftnessFactor(0.6f);
    view.setHoveredAreaColor(300);
    view.drawNow();
    EXPECT_EQ(255, view.hoveredAreaColor());
    saveScreen(view, "brush_footprint");
    const QImage shot = view.grab().toImage();
    // The outline crosses the top of the circle; its centre is untouched.
    int brightest = 0;
    for (int y = 57; y <= 63; ++y) brightest = std::max(brightest, qGray(shot.pixel(85, y)));
    EXPECT_GE(brightest, 150);  // an anti-aliased line over a dark sky
    EXPECT_EQ(backdrop(200, 150).pixelColor(85, 150 - 65), shot.pixelColor(85, 150 - 65));

    // A rectangle with a negative origin is not drawn.
    view.setHoveredRect(QRectF(-1, 40, 50, 50));
    view.drawNow();
    EXPECT_EQ(backdrop(200, 150), view.grab().toImage().convertToFormat(QImage::Format_RGB32));

    // In the brush tool a press goes to the window's pointer-moved handling;
    // outside selective mode it is a loupe click.
    std::vector<QPointF> moved, down;
    QObject::connect(&view, &WQPreview::windowMouseMoved, [&](QPointF p) { moved.push_back(p); });
    QObject::connect(&view, &WQPreview::windowMouseDown, [&](QPointF p) { down.push_back(p); });
    ptr.press({70, 50});
    ptr.release({70, 50});
    EXPECT_EQ(std::vector<QPointF>{QPointF(70, 50)}, moved);
    view.setIsSelectiveAdjustmentMode(false);
    view.setHoveredRect(QRectF(12, 13, 50, 50));
    ptr.press({33, 44});
    EXPECT_EQ(1, view.previewClickedStatus());
    EXPECT_EQ(QPointF(33, 44), view.previewLocation());
    EXPECT_EQ(QPointF(12, 13), view.loupeLocationInPreview());
    EXPECT_EQ(std::vector<QPointF>{QPointF(33, 44)}, down);
}

TEST(PreviewViewLabels, ExposureLabels) {
    EXPECT_EQ("Replace with photo at EV + 1.5", WQPreview::evFormatted(1.5));
    EXPECT_EQ("Replace with photo at EV + 2", WQPreview::evFormatted(2));
    EXPECT_EQ("Replace with photo at EV  -1.50", WQPreview::evFormatted(-1.5));
    EXPECT_EQ("Replace with photo at EV  0", WQPreview::evFormatted(0));
    EXPECT_EQ("Replace with photo at EV + 0.33", WQPreview::evFormatted(0.33));
}

// ---------------------------------------------------------------------------
// Magnet lasso

namespace {

// A base-size 1-bit mask whose edge pixels are the outline of the rectangle
// x0..x1 x rows r0..r1 (rows from the top).
QByteArray outlineMask(int W, int H, int x0, int x1, int r0, int r1) {
    QByteArray m(W * H / 8 + 1, '\0');
    auto set = [&](int x, int r) {
        const int i = r * W + x;
        m[i / 8] = char(uint8_t(m[i / 8]) | (0x80 >> (i % 8)));
    };
    for (int x = x0; x <= x1; ++x) set(x, r0), set(x, r1);
    for (int r = r0; r <= r1; ++r) set(x0, r), set(x1, r);
    return m;
}

bool maskBit(const QByteArray& m, int W, int x, int r) {
    const int i = r * W + x;
    return (uint8_t(m[i / 8]) & (0x80 >> (i % 8))) != 0;
}

}  // namespace

TEST(MagnetLasso, RingTable) {
    app();
    WQPreview v;
    v.precalculateCircleCoord();
    ASSERT_EQ(49u, v.circleCoord().size());
    EXPECT_EQ((std::vector<QPoint>{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}), v.circleCoord()[0]);
    for (size_t r = 1; r <= 49; ++r)
        for (const QPoint& p : v.circleCoord()[r - 1])
            EXPECT_NEAR(double(r), std::hypot(p.x(), p.y()), 0.75);
}

class Magnet : public PreviewView {
  protected:
    void SetUp() override {
        PreviewView::SetUp();
        view.resize(100, 75);
        view.setImage(backdrop(100, 75));
        view.setBasePreviewSize(QSizeF(100, 75), QSizeF(100, 75));
        view.setPreviewZoom(1.0f);
        view.setLassoType(2);
        mask = outlineMask(100, 75, 30, 70, 20, 55);
        view.setMagnetMask(mask);
        // Draw the edge into the backdrop so that the screenshots show it.
        QImage img = backdrop(100, 75);
        for (int r = 0; r < 75; ++r)
            for (int x = 0; x < 100; ++x)
                if (maskBit(mask, 100, x, r)) img.setPixelColor(x, r, QColor(255, 80, 0));
        view.setImage(img);
    }
    // Points of a path in rows from the top.
    std::vector<QPoint> pixels(const BezierPath& p) const {
        std::vector<QPoint> out;
        for (const auto& e : p.elements()) out.emplace_back(int(e.p.x()), int(75 - e.p.y()));
        return out;
    }
    QByteArray mask;
};

TEST_F(Magnet, DraggedPointsSnapToTheNearestEdge) {
    view.setMagnetRadius(10);
    // Along the left edge (x = 30), six pixels inside it, rows 30 to 45
    // (the top and bottom edges are 10 pixels away or more).
    ptr.press({36, 75 - 30.0});
    for (int k = 0; k <= 60; ++k) ptr.drag({36, 75 - (30.0 + 0.25 * k)});
    ASSERT_TRUE(view.workingPath());
    const auto pts = pixels(*view.workingPath());
    ASSERT_GE(pts.size(), 5u);
    for (size_t i = 1; i < pts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(30, pts[i].x()) << "snapped onto the edge";
    }
    // Released far from its start the magnet lasso stays open...
    ptr.release({36, 75 - 45.0});
    EXPECT_EQ(1, view.lassoState());
    EXPECT_TRUE(posts.empty());
    // ...the next drag goes on with the same path, and a double click closes it.
    const size_t before = view.workingPath()->elements().size();
    ptr.press({36, 75 - 45.0});
    for (int k = 0; k <= 30; ++k) ptr.drag({36.0 + k, 75 - 45.0});
    ptr.release({66, 75 - 45.0});
    EXPECT_GT(view.workingPath()->elements().size(), before);
    saveScreen(view, "magnet_lasso_open");
    ptr.doubleClick({66, 75 - 45.0});
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(0, view.lassoState());
    saveScreen(view, "magnet_lasso_closed");
}

TEST_F(Magnet, RadiusLimits) {
    // Radius 1 searches no ring: the pointer pixel, clamped into the image.
    view.setMagnetRadius(1);
    ptr.press({36, 40});
    for (int k = 0; k <= 6; ++k) ptr.drag({36, 40});
    ASSERT_TRUE(view.workingPath());
    EXPECT_EQ(QPointF(36, 40), view.workingPath()->elements().back().p);
    ptr.release({36, 40});
    // Closed where it began, the lasso encloses nothing: it is not announced.
    EXPECT_EQ(0, view.lassoState());
    EXPECT_TRUE(posts.empty());

    // Radius 50 uses all 49 rings; 51 adds no point.
    view.setMagnetRadius(51);
    ptr.press({85, 40});
    for (int k = 0; k <= 12; ++k) ptr.drag({85, 40.0 - k});
    ASSERT_TRUE(view.workingPath());
    EXPECT_EQ(1u, view.workingPath()->elements().size()) << "only the first move";
    ptr.release({85, 28});
    view.setMagnetRadius(50);
    ptr.press({85, 40});
    for (int k = 0; k <= 6; ++k) ptr.drag({85, 40});
    EXPECT_EQ(70, view.workingPath()->elements().back().p.x()) << "the right edge, 15 pixels away";
}

TEST_F(Magnet, AttachToEdgesRetracesAClosedLasso) {
    view.setLassoType(0);
    view.setMagnetRadius(12);
    // A normal lasso a few pixels outside the rectangle 30..70 x rows 20..55.
    ptr.lasso({{25, 75 - 15.0}, {76, 75 - 15.0}, {76, 75 - 61.0}, {25, 75 - 61.0}, {25, 75 - 15.0}},
              30);
    ASSERT_EQ(1u, posts.size());
    view.attachToEdges(true);
    const QVariantMap r = view.selectedRegions().last().toMap();
    EXPECT_TRUE(r.contains("indexPhoto"));
    const BezierPathPtr path = r.value("selectedBezierPath").value<BezierPathPtr>();
    ASSERT_TRUE(path);
    const auto pts = pixels(*path);
    ASSERT_GT(pts.size(), 20u);
    int onEdge = 0;
    for (const QPoint& p : pts)
        if (p.x() >= 0 && p.x() < 100 && p.y() >= 0 && p.y() < 75 &&
            maskBit(mask, 100, p.x(), p.y()))
            ++onEdge;
    EXPECT_GE(onEdge, int(pts.size() * 9 / 10)) << onEdge << " of " << pts.size();
    EXPECT_EQ(pts.front(), pts.back()) << "closed";

    // Without attaching, the region takes a copy of the working path.
    view.attachToEdges(false);
    const BezierPathPtr copy =
        view.selectedRegions().last().toMap().value("selectedBezierPath").value<BezierPathPtr>();
    EXPECT_EQ(view.workingPath()->elements().size(), copy->elements().size());
}

TEST_F(Magnet, SegmentSamplesEveryFourPixels) {
    // One closed segment of length 9 and one of 8 along an empty mask: the
    // samples lie at 0, 4, 8 and 0, 4 from each start.
    view.setMagnetMask(QByteArray(100 * 75 / 8 + 1, '\0'));
    view.setMagnetRadius(3);
    view.setLassoType(1);
    ptr.press({40, 40});
    ptr.release({40, 40});
    ptr.press({49, 40});
    ptr.release({49, 40});
    ptr.press({49, 48});
    ptr.release({49, 48});
    ptr.doubleClick({49, 48});
    ASSERT_EQ(1u, posts.size());
    const size_t n = view.workingPath()->elements().size();
    view.attachToEdges(true);
    const BezierPathPtr p =
        view.selectedRegions().last().toMap().value("selectedBezierPath").value<BezierPathPtr>();
    std::vector<QPointF> got;
    for (const auto& e : p->elements()) got.push_back(e.p);
    (void)n;
    // The first corner is a zero-length element: it only starts the path.
    const std::vector<QPointF> head = {{40, 40}, {40, 40}, {44, 40}, {48, 40}, {49, 40}, {49, 44}};
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(head, std::vector<QPointF>(got.begin(), got.begin() + 6));
    EXPECT_EQ(QPointF(40, 40), got.back()) << "closed on the first point";
}

// ---------------------------------------------------------------------------
// Category filter menu of the preset lists

TEST(PresetCategoryMenu, FromTheBuiltInListAndAUserGroup) {
    app();
    QVariantList entries = MiscUtilsPresets::factoryPresetsListArr();
    QVariantMap user;
    user["PresetCategory"] = QStringList{"My Presets", "Trips"};
    entries << user;
    std::unique_ptr<QMenu> menu(PresetCategoryMenu::createCategoryMenuFrom(entries));
    ASSERT_TRUE(menu);
    EXPECT_EQ("Preset Filter", menu->title());
    QStringList titles;
    for (QAction* a : menu->actions()) {
        titles << (a->isSeparator() ? QString("--") : a->data().toString());
        if (!a->isSeparator()) {
            EXPECT_EQ(a->data().toString(), a->text().replace("&&", "&"));
        }
        EXPECT_TRUE(a->shortcut().isEmpty());
    }
    EXPECT_EQ(
        QStringList({"All Styles", "Compact List", "--", "Artistic", "Realistic", "Real Estate",
                     "Black & White", "--", "Zizudir Evoziviz", "Devareze Rivudorid",
                     "Ravu Radedovo", "Zode Zidezivava", "Fusion", "--", "My Presets", "Trips"}),
        titles);
    menu->popup(QPoint(0, 0));
    const auto dir = tvtest::build_dir() / "screens" / "preview";
    std::filesystem::create_directories(dir);
    menu->grab().save(QString::fromStdString((dir / "category_menu.png").string()));
    menu->hide();
}

// ---------------------------------------------------------------------------
// The views in a window of each colour scheme, the preview's menu asking the
// window's preview controller (here the fake of the preview subsystem).

TEST(PreviewViewInWindow, AsksThePreviewControllerAndShowsInBothSchemes) {
    app();
    FakeWQPreviewController controller;
    // The deghosting window's answer to a marked region.
    const auto answer =
        NotificationCenter::defaultCenter().addObserver("selectionMarked", [](const Notification&) {
            NotificationCenter::defaultCenter().post("bestExpoCalculated", nullptr,
                                                     {{"indexBestExposure", 1}});
        });
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QWidget window;
        window.resize(460, 190);
        auto* preview = new WQPreview(&window);
        preview->setGeometry(10, 20, 200, 150);
        preview->setImage(backdrop(200, 150));
        auto* deghost = new WQSelectionImageView(&window);
        deghost->setGeometry(240, 20, 200, 150);
        deghost->setImage(backdrop(200, 150).mirrored(true, false));
        preview->setSelectionLookup([&](QPointF p) -> std::optional<int> {
            return controller.indexOfClickedSelectionAtPoint(p);
        });
        MiscUtils schemes;
        schemes.setForceColorSchemeToDark(dark);
        schemes.setColorSchemeForWindows({&window});
        window.show();

        preview->setBasePreviewSize(QSizeF(200, 150), QSizeF(200, 150));
        preview->setIsSelectiveAdjustmentMode(true);
        preview->setSelectiveAdjustmentType(1);
        preview->setToolType(1);
        Pointer ptr{preview};
        ptr.lasso({{30, 30}, {120, 40}, {110, 120}, {40, 110}, {30, 30}});
        Pointer ptr2{deghost};
        deghost->setQuickSelectionMode(true);
        ptr2.lasso({{60, 40}, {150, 40}, {150, 120}, {60, 120}, {60, 40}});
        const auto dir = tvtest::build_dir() / "screens" / "preview";
        std::filesystem::create_directories(dir);
        window.grab().save(QString::fromStdString(
            (dir / (dark ? "views_dark_scheme.png" : "views_light_scheme.png")).string()));

        controller.clickedSelection = -2;  // no selection there: no menu
        EXPECT_FALSE(std::unique_ptr<QMenu>(preview->menuForEvent({5, 5})));
        controller.clickedSelection = 2;
        std::unique_ptr<QMenu> menu(preview->menuForEvent({70, 70}));
        ASSERT_TRUE(menu);
        EXPECT_EQ("Remove Selection #3", menu->actions()[0]->text());
        EXPECT_EQ(QList<int>{1}, deghost->photoAssignedSelectedRects());
    }
    NotificationCenter::defaultCenter().removeObserver(answer);
}
