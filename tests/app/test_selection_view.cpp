// The deghosting selection view driven by real pointer events (offscreen),
// with a stand-in for the deghosting window that answers "selectionMarked"
// with "bestExpoCalculated" as the real one does. Screenshots go to
// build/screens/deghost/.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <cstring>
#include <filesystem>
#include <vector>

#include "NotificationCenter.h"
#include "WQSelectionImageView.h"
#include "test_support.h"

namespace {

// The application of the shared GUI test main.
QApplication& app() {
    return *qApp;
}

struct Pointer {
    QWidget* w;
    void send(QEvent::Type t, QPointF v, Qt::MouseButton b, Qt::MouseButtons held) {
        const QPointF p(v.x(), w->height() - v.y());
        QMouseEvent e(t, p, w->mapToGlobal(p), b, held, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    }
    // A lasso through `pts` in view coordinates, `per` drag events a side.
    void lasso(const std::vector<QPointF>& pts, int per = 6) {
        send(QEvent::MouseButtonPress, pts.front(), Qt::LeftButton, Qt::LeftButton);
        for (size_t i = 1; i < pts.size(); ++i)
            for (int k = 1; k <= per; ++k)
                send(QEvent::MouseMove, pts[i - 1] + (pts[i] - pts[i - 1]) * (double(k) / per),
                     Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, pts.back(), Qt::LeftButton, Qt::NoButton);
    }
    void rect(double x0, double y0, double x1, double y1) {
        lasso({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
    }
};

QVariantList exposures(int n) {
    QVariantList out;
    for (int i = 0; i < n; ++i) {
        QVariantMap e;
        e["displayedEV"] = float(-2 + i);
        e["indexOrderedEV"] = i;
        QImage thumb(16, 12, QImage::Format_RGB32);
        thumb.fill(QColor(40 * i, 40 * i, 40 * i));
        e["sourcePhotoThumbnail"] = thumb;
        out << e;
    }
    return out;
}

class SelectionView : public ::testing::Test {
  protected:
    void SetUp() override {
        view.resize(240, 160);
        QImage img(240, 160, QImage::Format_RGB32);
        QPainter p(&img);
        p.fillRect(img.rect(), QColor(70, 90, 120));
        p.fillRect(QRect(100, 40, 60, 80), QColor(160, 150, 130));
        p.end();
        view.setImage(img);
        view.setPreviewZoom(2.0f);
        view.setOrderedExposures(exposures(5));
        view.show();
        // The deghosting window: enables its preview on "Yes" and answers
        // with the best exposure.
        token = NotificationCenter::defaultCenter().addObserver(
            "selectionMarked", [this](const Notification& n) {
                marks.push_back(n.userInfo);
                if (n.userInfo.value("areaMarked") == "Yes") {
                    QVariantMap answer;
                    if (answerWith >= 0) answer["indexBestExposure"] = answerWith;
                    NotificationCenter::defaultCenter().post("bestExpoCalculated", nullptr, answer);
                }
            });
    }
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(token); }

    QApplication& application = app();  // before any widget
    WQSelectionImageView view;
    Pointer ptr{&view};
    std::vector<QVariantMap> marks;
    int answerWith = 3;
    NotificationCenter::Token token = 0;
};

void saveScreen(QWidget& w, const std::string& name) {
    const auto dir = tvtest::build_dir() / "screens" / "deghost";
    std::filesystem::create_directories(dir);
    w.grab().save(QString::fromStdString((dir / (name + ".png")).string()));
}

std::vector<float> coords(const QVariantMap& m) {
    const QByteArray d = m.value("coordData").toByteArray();
    std::vector<float> out(4);
    if (d.size() == 16) std::memcpy(out.data(), d.constData(), 16);
    return out;
}

}  // namespace

TEST_F(SelectionView, QuickModeMarksEachClosedLassoAtOnce) {
    view.setQuickSelectionMode(true);
    ptr.rect(100, 40, 160, 120);
    ASSERT_EQ(1u, marks.size());
    EXPECT_EQ("Yes", marks[0].value("areaMarked").toString());
    // Left, top, right, bottom at half the drawn size, y upwards.
    const std::vector<float> c = coords(marks[0]);
    EXPECT_NEAR(50, c[0], 0.01);
    EXPECT_NEAR(60, c[1], 0.01);
    EXPECT_NEAR(80, c[2], 0.01);
    EXPECT_NEAR(20, c[3], 0.01);
    EXPECT_EQ(QList<int>{3}, view.photoAssignedSelectedRects());
    EXPECT_EQ(0, view.indexSelectedRect());
    ASSERT_EQ(1, view.selectedBezierPaths().size());
    EXPECT_EQ(QRectF(50, 20, 30, 40), view.selectedBezierPaths()[0]->bounds());

    // An answer without an index assigns the middle exposure.
    answerWith = -1;
    ptr.rect(20, 20, 70, 70);
    EXPECT_EQ((QList<int>{3, 2}), view.photoAssignedSelectedRects());
    saveScreen(view, "quick_mode_two_regions");
}

// White pixels of the widget's row `y` (top down) between x0 and x1.
int whiteInRow(QWidget& w, int y, int x0, int x1) {
    const QImage img = w.grab().toImage();
    int n = 0;
    for (int x = x0; x <= x1; ++x)
        if (qGray(img.pixel(x, y)) > 200) ++n;
    return n;
}

TEST_F(SelectionView, UnmarkedLassosStayDrawnUntilTheNextLasso) {
    ptr.rect(100, 40, 160, 120);
    EXPECT_TRUE(marks.empty());
    EXPECT_EQ(QList<int>{-1}, view.photoAssignedSelectedRects());
    EXPECT_EQ(1, view.selectedBezierPaths().size());
    saveScreen(view, "unmarked_drawn_dashed");
    // After the release the closed lasso is still on screen (dashed: about
    // half of its top edge, at row 160 - 120), for the user to right-click.
    EXPECT_GT(whiteInRow(view, 40, 100, 160), 15);
    ptr.rect(20, 20, 70, 70);
    EXPECT_EQ(QList<int>{-1}, view.photoAssignedSelectedRects()) << "the first one went";
    EXPECT_EQ(0, whiteInRow(view, 40, 100, 160)) << "the dropped lasso is still drawn";
    EXPECT_EQ(QRectF(10, 10, 25, 25), view.selectedBezierPaths()[0]->bounds());

    // A press with a single drag event leaves no region behind.
    ptr.send(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    ptr.send(QEvent::MouseMove, {30, 30}, Qt::NoButton, Qt::LeftButton);
    ptr.send(QEvent::MouseButtonRelease, {30, 30}, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(view.selectedBezierPaths().isEmpty());
    EXPECT_EQ(0, view.lassoState());
    ptr.rect(20, 20, 70, 70);
    EXPECT_EQ(1, view.selectedBezierPaths().size()) << "ready for the next lasso";
}

TEST_F(SelectionView, ContextMenuMarksReplacesAndRemoves) {
    ptr.rect(100, 40, 160, 120);
    // Outside every region: no menu, and mark and remove do nothing.
    EXPECT_FALSE(std::unique_ptr<QMenu>(view.menuForEvent({20, 20})));
    EXPECT_EQ(-1, view.indexSelectedRect());
    view.markSelection();
    view.removeSelection();
    EXPECT_TRUE(marks.empty());
    EXPECT_EQ(1, view.selectedBezierPaths().size());

    // An unassigned region: mark enabled, remove disabled.
    {
        std::unique_ptr<QMenu> menu(view.menuForEvent({130, 80}));
        ASSERT_TRUE(menu);
        EXPECT_EQ("Contextual Menu", menu->title());
        ASSERT_EQ(2, menu->actions().size());
        EXPECT_EQ("Mark selection as ghosted area", menu->actions()[0]->text());
        EXPECT_TRUE(menu->actions()[0]->isEnabled());
        EXPECT_EQ("Remove selection", menu->actions()[1]->text());
        EXPECT_FALSE(menu->actions()[1]->isEnabled());
        menu->actions()[0]->trigger();
    }
    EXPECT_EQ(QList<int>{3}, view.photoAssignedSelectedRects());
    saveScreen(view, "marked_region");

    // An assigned region: the photo submenu, the current photo checked.
    {
        std::unique_ptr<QMenu> menu(view.menuForEvent({130, 80}));
        ASSERT_TRUE(menu);
        const QList<QAction*> a = menu->actions();
        ASSERT_EQ(4, a.size());
        EXPECT_FALSE(a[0]->isEnabled());
        EXPECT_TRUE(a[0]->isChecked());
        EXPECT_TRUE(a[1]->isEnabled());
        EXPECT_TRUE(a[2]->isSeparator());
        EXPECT_EQ("Set another photo for selection", a[3]->text());
        ASSERT_TRUE(a[3]->menu());
        const QList<QAction*> photos = a[3]->menu()->actions();
        ASSERT_EQ(5, photos.size());
        const char* labels[] = {"-2 EV photo", "-1 EV photo", "0 EV photo", "+1 EV photo",
                                "+2 EV photo"};
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(QString(labels[j]), photos[j]->text());
            EXPECT_EQ(j, photos[j]->data().toInt());
            EXPECT_EQ(j == 3, photos[j]->isChecked());
            EXPECT_EQ(j != 3, photos[j]->isEnabled());
            EXPECT_FALSE(photos[j]->icon().isNull());
        }
        photos[0]->trigger();
    }
    EXPECT_EQ(QList<int>{0}, view.photoAssignedSelectedRects());

    // Removing the only region says so without coordinates.
    {
        std::unique_ptr<QMenu> menu(view.menuForEvent({130, 80}));
        ASSERT_TRUE(menu);
        menu->actions()[1]->trigger();
    }
    EXPECT_TRUE(view.selectedBezierPaths().isEmpty());
    ASSERT_EQ(2u, marks.size());
    EXPECT_EQ("No", marks[1].value("areaMarked").toString());
    EXPECT_FALSE(marks[1].contains("coordData"));

    // Quick mode offers only the removal (and the photos of a marked region).
    view.setQuickSelectionMode(true);
    ptr.rect(100, 40, 160, 120);
    std::unique_ptr<QMenu> menu(view.menuForEvent({130, 80}));
    ASSERT_TRUE(menu);
    EXPECT_EQ("Remove selection", menu->actions()[0]->text());
    EXPECT_EQ(3, menu->actions().size());
}

TEST_F(SelectionView, PreviewModeIgnoresThePointer) {
    view.setPreviewMode(true);
    ptr.rect(100, 40, 160, 120);
    EXPECT_TRUE(view.selectedBezierPaths().isEmpty());
    EXPECT_FALSE(std::unique_ptr<QMenu>(view.menuForEvent({130, 80})));
}

TEST(SelectionViewLabels, ExposureLabels) {
    EXPECT_EQ("+1.5 EV photo", WQSelectionImageView::evFormatted(1.5));
    EXPECT_EQ("+2 EV photo", WQSelectionImageView::evFormatted(2));
    EXPECT_EQ("-1.50 EV photo", WQSelectionImageView::evFormatted(-1.5));
    EXPECT_EQ("0 EV photo", WQSelectionImageView::evFormatted(0));
    EXPECT_EQ("+0.67 EV photo", WQSelectionImageView::evFormatted(0.67));
}
