// The lassos of selective adjustments on the real preview of the merged
// Venice bracket (../shared/testdata), drawn with mouse events sent through
// the window as the platform delivers them (double clicks are made by the
// toolkit from two clicks): ordinary lassos become one selection each, and a
// lasso without area (a click, a double click that closes nothing, two
// corners, corners in a line, a loop outside the picture) is ignored; none
// raises an alert or leaves the preview unrendered. Corners clicked beside
// the picture are taken at its edge; a closed lasso's outline stays drawn
// until the next drawing, and Clear All and Undo take every line of a lasso
// off the preview. Undo while a lasso is being drawn takes back its corners
// only: the closed lassos, their outline and their settings stay; the
// panel's Redo puts back what its Undo took. A closed lasso is one
// history entry that the panel's undo takes back, and Process renders the
// selection inside it only. Offscreen, and on a real X server with a window
// manager (under_xserver.sh). Screenshots under build/screens/.
#include <gtest/gtest.h>

#include "Alerts.h"
#include "BrushToolController.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "test_support.h"
#include "venice_window_test.h"
#include "window_waits.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUndoStack>
#include <QWindow>

#include <cstring>
#include <string>
#include <vector>

namespace {

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

QString platformTag() {
    return QGuiApplication::platformName() == "xcb" ? "x" : "offscreen";
}

// The adjustments window with its panel: both grabbed where they stand.
QImage grabWithPanel(QWidget* window, QWidget* panel) {
    QRect all = window->frameGeometry();
    if (panel && panel->isVisible()) all = all.united(panel->frameGeometry());
    QImage canvas(all.size(), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter p(&canvas);
    p.drawPixmap(window->geometry().topLeft() - all.topLeft(), window->grab());
    if (panel && panel->isVisible())
        p.drawPixmap(panel->geometry().topLeft() - all.topLeft(), panel->grab());
    return canvas;
}

// One gesture on the preview, at points given as fractions of the view's
// width and height (x rightwards, y downwards; outside 0..1 is off the
// picture: for a drag as far as the fraction says, for a click a few
// pixels beside the picture's edge, on the area around it), or a button of
// the panel.
struct Gesture {
    enum Kind { Click, DoubleClick, Drag, Move, ClearAll, Undo, Redo, RedoOff, Grey } kind;
    std::vector<QPointF> points;  // one point, or the corners a drag passes
};

Gesture click(double x, double y) {
    return {Gesture::Click, {{x, y}}};
}
Gesture doubleClick(double x, double y) {
    return {Gesture::DoubleClick, {{x, y}}};
}
Gesture drag(std::vector<QPointF> corners) {
    return {Gesture::Drag, std::move(corners)};
}
// The pointer moved over the view without a button: a polygonal lasso's
// open side follows it.
Gesture move(double x, double y) {
    return {Gesture::Move, {{x, y}}};
}
const Gesture kClearAll{Gesture::ClearAll, {}}, kUndo{Gesture::Undo, {}}, kRedo{Gesture::Redo, {}};
// Looks that the panel's Redo is off: nothing is left to redo.
const Gesture kRedoOff{Gesture::RedoOff, {}};
// Saturation -100 for the open selection: the area it covers goes grey.
const Gesture kGrey{Gesture::Grey, {}};

struct LassoCase {
    const char* name;
    int lassoType;  // 0 normal, 1 polygonal
    std::vector<Gesture> gestures;
    int lassos;       // selections the lassos made (history entries, regions)
    QPointF inside;   // a point the selection covers (none: too thin to name one)
    QPointF outside;  // a point it does not cover
    int lassoStateAfter = 0;
    // Whether a lasso's lines are drawn over the picture afterwards (the
    // last closed lasso's outline, or an unfinished one); -1: not looked at.
    int drawn = -1;
    // Whether the settings made grey (kGrey) are still the selection's and
    // the inside is shown grey (1), or went with it (0); -1: none made.
    int grey = -1;
    // An unfinished lasso whose open side must start at its last corner,
    // not run to where the pointer was before (a Redo of its corners).
    bool openSideAtLastCorner = false;
};

// The four corners of the quadrilateral the ordinary lassos draw.
const std::vector<QPointF> kCorners{{0.2, 0.25}, {0.55, 0.2}, {0.6, 0.6}, {0.25, 0.65}};

std::vector<Gesture> fourCorners() {
    std::vector<Gesture> g;
    for (const QPointF& c : kCorners) g.push_back(click(c.x(), c.y()));
    return g;
}

std::vector<Gesture> operator+(std::vector<Gesture> a, const std::vector<Gesture>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A closed loop through the corners, for a drag.
std::vector<QPointF> loop(std::vector<QPointF> corners) {
    corners.push_back(corners.front());
    return corners;
}

const QPointF kIn{0.4, 0.4}, kOut{0.85, 0.85};

const LassoCase kCases[] = {
    {"four corners closed by a click on the first", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25)}, 1, kIn, kOut, 0, 1},
    {"four corners closed by a double click on the fourth", 1,
     fourCorners() + std::vector<Gesture>{doubleClick(0.25, 0.65)}, 1, kIn, kOut},
    {"four corners closed by a double click on the first", 1,
     fourCorners() + std::vector<Gesture>{doubleClick(0.2, 0.25)}, 1, kIn, kOut, 0, 1},
    // Beside the picture, left and right of the portrait preview: the
    // corners are taken at the edge, so the selection reaches it.
    {"begun and closed beside the picture",
     1,
     {click(-1, 0.2), click(0.6, 0.2), click(0.6, 0.6), click(-1, 0.6), click(-1, 0.2)},
     1,
     {0.01, 0.4},
     kOut,
     0,
     1},
    {"closed by a double click beside the picture",
     1,
     {click(0.4, 0.2), click(0.4, 0.6), click(2, 0.6), doubleClick(2, 0.2)},
     1,
     {0.99, 0.4},
     {0.2, 0.4},
     0,
     1},
    {"a closed lasso and an unfinished one, then Clear All",
     1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), click(0.7, 0.7), click(0.8, 0.7),
                                          click(0.8, 0.8), kClearAll},
     0,
     {},
     kIn,
     0,
     0},
    {"a closed lasso, then Clear All",
     1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kClearAll},
     0,
     {},
     kIn,
     0,
     0},
    {"a closed lasso taken back by Undo",
     1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kUndo},
     0,
     {},
     kIn,
     0,
     0},
    // Undo while a lasso is being drawn takes back its corners only: the
    // closed lasso, its outline and its settings stay; the next Undo takes
    // the closed lasso.
    {"closed + adjusted, then unfinished, then Undo", 1,
     fourCorners() +
         std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7), kUndo},
     1, kIn, kOut, 0, 1, 1},
    {"closed + adjusted, then unfinished, then Undo twice",
     1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7),
                                          kUndo, kUndo},
     0,
     {},
     kIn,
     0,
     0,
     0},
    // What the panel's Undo takes, its Redo puts back: the corners, the
    // closed lasso with its selection and settings, newest first; anything
    // done in between ends what can be redone.
    {"closed + adjusted, then unfinished, then Undo and Redo", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7),
                                          move(0.9, 0.9), kUndo, kRedo, kRedoOff},
     1, kIn, kOut, 11, 1, 1, true},
    {"closed + adjusted, then unfinished, then Undo twice and Redo once", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7),
                                          kUndo, kUndo, kRedo},
     1, kIn, kOut, 0, 1, 1},
    {"closed + adjusted, then unfinished, then Undo twice and Redo twice", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7),
                                          move(0.9, 0.9), kUndo, kUndo, kRedo, kRedo, kRedoOff},
     1, kIn, kOut, 11, 1, 1, true},
    {"closed + adjusted, Undo, then a new lasso: nothing to redo",
     1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, kUndo, click(0.7, 0.7),
                                          click(0.9, 0.7), click(0.9, 0.9), click(0.7, 0.7),
                                          kRedoOff},
     1,
     {0.8, 0.75},
     kIn,
     0,
     1,
     0},
    {"closed + adjusted, then unfinished, Undo, then a corner: nothing to redo", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), click(0.8, 0.7),
                                          kUndo, click(0.7, 0.8), kRedoOff},
     1, kIn, kOut, 11, -1, 1},
    {"closed + adjusted, then one corner, then Undo", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), kGrey, click(0.7, 0.7), kUndo}, 1, kIn,
     kOut, 0, 1, 1},
    {"four corners closed, then one click and a double click elsewhere", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), click(0.8, 0.3), doubleClick(0.8, 0.3)},
     1, kIn, kOut},
    {"four corners closed, then a double click", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), doubleClick(0.7, 0.7)}, 1, kIn, kOut},
    {"four corners closed, then a drag", 1,
     fourCorners() + std::vector<Gesture>{click(0.2, 0.25), drag({{0.7, 0.7}, {0.8, 0.8}})}, 1, kIn,
     kOut, 11},
    {"a lone click", 1, {click(0.5, 0.5)}, 0, {}, kIn, 11},
    {"a lone double click", 1, {doubleClick(0.5, 0.5)}, 0, {}, kIn},
    {"two corners closed by a double click",
     1,
     {click(0.2, 0.2), doubleClick(0.6, 0.6)},
     0,
     {},
     kIn},
    {"three corners in a line",
     1,
     {click(0.2, 0.2), click(0.4, 0.4), doubleClick(0.6, 0.6)},
     0,
     {},
     kIn},
    // Thinner than the rows a partial rendering needs: still a selection.
    {"a sliver three pixels high",
     1,
     {click(0.2, 0.5), click(0.6, 0.5), doubleClick(0.6, 0.508)},
     1,
     {},
     kIn},
    {"a sliver three pixels wide",
     1,
     {click(0.5, 0.2), click(0.5, 0.6), doubleClick(0.517, 0.6)},
     1,
     {},
     kIn},
    {"a loop dragged", 0, {drag(loop(kCorners))}, 1, kIn, kOut, 0, 1},
    {"a loop dragged, then Undo", 0, {drag(loop(kCorners)), kUndo}, 0, {}, kIn, 0, 0},
    {"a loop dragged, then Undo and Redo",
     0,
     {drag(loop(kCorners)), kUndo, kRedo},
     1,
     kIn,
     kOut,
     0,
     1},
    {"a drag there and back along a line",
     0,
     {drag({{0.2, 0.5}, {0.6, 0.5}, {0.2, 0.5}})},
     0,
     {},
     kIn},
    {"a loop dragged partly off the picture",
     0,
     {drag({{0.3, 0.3}, {-0.2, 0.3}, {-0.2, 0.6}, {0.3, 0.6}, {0.3, 0.3}})},
     1,
     {0.15, 0.45},
     kOut},
    {"a loop dragged off the picture",
     0,
     {drag({{0.0, 0.3}, {-0.2, 0.3}, {-0.2, 0.7}, {0.0, 0.7}, {0.0, 0.3}})},
     0,
     {},
     kIn},
    {"a press released where it was", 0, {click(0.5, 0.5)}, 0, {}, kIn},
};

class LassoVenice : public adjtest::VeniceWindowTest {
  protected:
    void SetUp() override {
        VeniceWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShellControllers::shared().brushToolController = [] {
            return std::make_unique<BrushToolController>();
        };
        Alerts::setPresenter([this](const QString& title, const QString& message, const QString&) {
            alerts << title + ": " + message;
        });
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UserDefaults::standard().removeObject("ColorScheme");
        Alerts::setPresenter({});
        removeFakeControllers();
    }
    bool open() {
        if (!DocumentCommands::procToneMapping(doc)) return false;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        pc = a ? dynamic_cast<WQPreviewController*>(a->wqPreviewController()) : nullptr;
        if (!pc || !pc->waitUntilIdle()) return false;
        // A window manager places and shows the window in its own time.
        a->window()->activateWindow();
        return tvtest::waitExposed(a->window());
    }
    // Closes the window once its preset thumbnails are drawn (they hold a
    // close until they end).
    bool closeWindow() {
        if (!QTest::qWaitFor([this] { return !a || a->isThumbRefreshingInProgress() == 0; },
                             120000))
            return false;
        if (a) a->close();
        return tvtest::waitWindow([this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !a;
        });
    }
    BrushToolController* panel() const {
        const int i = doc.hasWinCtrl("BrushTool");
        return i < 0 ? nullptr
                     : qobject_cast<BrushToolController*>(doc.windowControllers()[size_t(i)]);
    }
    // A colour session with the lasso of the given type.
    BrushToolController* lassoSession(int lassoType) {
        QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
        BrushToolController* p = panel();
        if (!p) return nullptr;
        QTest::mouseClick(p->btnTabLasso, Qt::LeftButton);
        p->cmbLassoType->setCurrentIndex(lassoType);
        emit p->cmbLassoType->activated(lassoType);
        return pc->waitUntilIdle() ? p : nullptr;
    }
    // A point of the view (fractions of its size) in the window's pixels.
    QPoint inWindow(QPointF f) const {
        WQPreview* view = a->previewView();
        const QPoint p(int(f.x() * view->width()), int(f.y() * view->height()));
        return view->mapTo(view->window(), p);
    }
    // A click's point: off the picture, 6 pixels beside its edge.
    QPoint clickInWindow(QPointF f) const {
        WQPreview* view = a->previewView();
        const auto at = [](double t, int size) {
            return t < 0 ? -6 : t > 1 ? size + 5 : int(t * size);
        };
        const QPoint p(at(f.x(), view->width()), at(f.y(), view->height()));
        return view->mapTo(view->window(), p);
    }
    void perform(const Gesture& g) {
        ASSERT_TRUE(a && a->previewView());
        if (g.kind == Gesture::Grey) {
            ASSERT_NO_FATAL_FAILURE(setSaturation(-100));
            greySettings = a->selectionParametersList().last().toByteArray();
            return;
        }
        if (g.kind == Gesture::RedoOff) {
            BrushToolController* p = panel();
            ASSERT_TRUE(p);
            EXPECT_FALSE(p->btnRedoStroke->isEnabled()) << "Redo is on with nothing to redo";
            return;
        }
        if (g.kind == Gesture::ClearAll || g.kind == Gesture::Undo || g.kind == Gesture::Redo) {
            BrushToolController* p = panel();
            ASSERT_TRUE(p);
            QPushButton* b = g.kind == Gesture::ClearAll ? p->btnClearAll
                             : g.kind == Gesture::Undo   ? p->btnUndoStroke
                                                         : p->btnRedoStroke;
            ASSERT_TRUE(b->isEnabled()) << b->text().toStdString() << " is disabled";
            QTest::mouseClick(b, Qt::LeftButton);
            QCoreApplication::processEvents();
            return;
        }
        QWindow* w = a->previewView()->window()->windowHandle();
        ASSERT_TRUE(w);
        QPoint first = inWindow(g.points.front());
        if (g.kind != Gesture::Drag) {
            first = clickInWindow(g.points.front());
            // A click meant beside the picture lands on the area around it.
            const QPointF f = g.points.front();
            if (f.x() < 0 || f.x() > 1 || f.y() < 0 || f.y() > 1) {
                QWidget* under = a->window()->childAt(first);
                ASSERT_TRUE(under && under != a->previewView() &&
                            under->isAncestorOf(a->previewView()))
                    << "no room beside the picture at " << first.x() << "," << first.y()
                    << " under " << (under ? under->metaObject()->className() : "nothing") << " "
                    << (under ? under->objectName().toStdString() : "") << " view "
                    << a->previewView()->width() << "x" << a->previewView()->height() << " parent "
                    << a->previewView()->parentWidget()->width() << "x"
                    << a->previewView()->parentWidget()->height();
            }
        }
        switch (g.kind) {
            case Gesture::Click:
                QTest::mouseClick(w, Qt::LeftButton, {}, first);
                break;
            case Gesture::DoubleClick:
                // Two presses within the double-click time: the toolkit
                // makes the second a double click.
                QTest::mouseDClick(w, Qt::LeftButton, {}, first);
                break;
            case Gesture::Move:
                QTest::mouseMove(w, inWindow(g.points.front()));
                break;
            case Gesture::ClearAll:
            case Gesture::Undo:
            case Gesture::Redo:
            case Gesture::RedoOff:
            case Gesture::Grey:
                break;
            case Gesture::Drag: {
                QTest::mousePress(w, Qt::LeftButton, {}, first);
                QPointF from = g.points.front();
                for (size_t k = 1; k < g.points.size(); ++k) {
                    const QPointF to = g.points[k];
                    const int steps = 12;
                    for (int i = 1; i <= steps; ++i)
                        QTest::mouseMove(w, inWindow(from + (to - from) * i / steps));
                    from = to;
                }
                QTest::mouseRelease(w, Qt::LeftButton, {}, inWindow(from));
                break;
            }
        }
        QCoreApplication::processEvents();
    }
    // The selection strength at a point of the view (fractions of its size).
    int strengthAt(QPointF f) const {
        const selection::SelectionMap& m = pc->selectionMap();
        if (!m.hasValidMap()) return 0;
        const int x = std::clamp(int(f.x() * m.width()), 0, m.width() - 1);
        const int y = std::clamp(int(f.y() * m.height()), 0, m.height() - 1);
        return uchar(m.map()[2 * (qint64(y) * m.width() + x)]);
    }
    // Whether lines are drawn over the picture: the view as shown against
    // the preview image alone, scaled as the view draws it.
    bool linesDrawn() const {
        WQPreview* view = a->previewView();
        const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage bare(shown.size(), QImage::Format_RGB32);
        bare.setDevicePixelRatio(shown.devicePixelRatio());
        bare.fill(Qt::black);
        QPainter painter(&bare);
        painter.drawImage(QRect(QPoint(), view->size()), view->image());
        painter.end();
        return shown != bare;
    }
    // How far the shown preview is from grey around a point of the view
    // (fractions of its size): the mean spread of the channels.
    double colourfulnessAt(QPointF f) const {
        const QImage shown = a->previewView()->image().convertToFormat(QImage::Format_RGB888);
        const int cx = int(f.x() * shown.width()), cy = int(f.y() * shown.height());
        double sum = 0;
        int n = 0;
        for (int y = std::max(0, cy - 4); y <= std::min(shown.height() - 1, cy + 4); ++y)
            for (int x = std::max(0, cx - 4); x <= std::min(shown.width() - 1, cx + 4); ++x) {
                const uchar* px = shown.constScanLine(y) + 3 * x;
                sum += std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
                ++n;
            }
        return n ? sum / n : 0;
    }
    int selectedPixels() const {
        const QByteArray& map = pc->selectionMap().map();
        int n = 0;
        for (qsizetype i = 0; i < map.size(); i += 2) n += map[i] != 0;
        return n;
    }
    void setSaturation(int value) {
        WQSlider* s = a->slider("sldGlobalSaturation");
        s->setValue(value * s->property("ticks").toInt());
        ASSERT_TRUE(pc->waitUntilIdle());
    }
    // Process; the 16-bit result, after which the document is HDR again.
    std::vector<uint16_t> process() {
        EXPECT_TRUE(
            QTest::qWaitFor([this] { return a->isThumbRefreshingInProgress() == 0; }, 120000));
        a->processButton()->click();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !a || !a->isProcessing(); }, 300000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<uint16_t> out;
        const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
        if (!r) return out;
        out.resize(size_t(bracket_->w) * bracket_->h * 3);
        std::memcpy(out.data(), r->pixels.data(), out.size() * 2);
        doc.undoManager()->undo();
        doc.undoManager()->clear();
        doc.setXmpFinalData({});
        doc.setProcessingMethod(0);
        for (WindowController* w : doc.windowControllers())
            if (w->windowNibName() == "FinalTouch") w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return out;
    }

    QPointer<SettingsAdjustments> a;
    WQPreviewController* pc = nullptr;
    QStringList alerts;
    QByteArray greySettings;  // the open selection's settings once made grey
};

}  // namespace

TEST_F(LassoVenice, DegenerateLassosAreIgnoredAndOrdinaryOnesMakeOneSelection) {
    for (const LassoCase& c : kCases) {
        SCOPED_TRACE(std::string(c.lassoType == 1 ? "polygonal: " : "normal: ") + c.name);
        ASSERT_TRUE(open());
        BrushToolController* p = lassoSession(c.lassoType);
        ASSERT_TRUE(p);
        WQPreview* view = a->previewView();
        ASSERT_EQ(a->selectionParametersList().size(), 1);
        greySettings.clear();
        for (const Gesture& g : c.gestures) {
            ASSERT_NO_FATAL_FAILURE(perform(g));
            ASSERT_TRUE(pc->waitUntilIdle());
        }
        QCoreApplication::processEvents();

        EXPECT_EQ(alerts.join(" / ").toStdString(), "");
        alerts.clear();
        // The preview shows the rendering, which reflects the selection map.
        const QImage rendered = pc->calculatedBasePreview();
        ASSERT_FALSE(rendered.isNull());
        EXPECT_EQ(view->image().convertToFormat(QImage::Format_RGB888),
                  rendered.convertToFormat(QImage::Format_RGB888));
        EXPECT_EQ(int(pc->selectionMap().history().size()), c.lassos);
        EXPECT_EQ(view->selectedRegions().size(), c.lassos);
        EXPECT_EQ(a->selectionParametersList().size(), 1) << "a lasso adds to the open selection";
        EXPECT_EQ(view->lassoState(), c.lassoStateAfter);
        if (c.openSideAtLastCorner) {
            const BezierPathPtr& path = view->workingPath();
            ASSERT_TRUE(path && path->elements().size() >= 2);
            const auto& e = path->elements();
            EXPECT_EQ(e.back().p, e[e.size() - 2].p)
                << "the open side runs to (" << e.back().p.x() << ", " << e.back().p.y()
                << "), not from the last corner";
        }
        if (c.drawn >= 0) {
            EXPECT_EQ(linesDrawn(), c.drawn == 1)
                << (c.drawn ? "no lasso lines drawn" : "lasso lines left drawn");
        }
        if (c.lassos > 0) {
            EXPECT_GT(selectedPixels(), 0);
            if (!c.inside.isNull()) {
                EXPECT_GT(strengthAt(c.inside), 128);
            }
            EXPECT_EQ(strengthAt(c.outside), 0);
        } else {
            EXPECT_EQ(selectedPixels(), 0);
        }
        if (c.grey >= 0) {
            QString slug = QString(c.name).toLower().replace(QRegularExpression("[^a-z]+"), "_");
            EXPECT_TRUE(grabWithPanel(a->window(), p->window())
                            .save(screensDir() + "/lasso_" + slug + "_" + platformTag() + ".png"));
            ASSERT_FALSE(greySettings.isEmpty());
            const QByteArray now = a->selectionParametersList().last().toByteArray();
            if (c.grey == 1) {
                EXPECT_EQ(now, greySettings) << "the selection lost its settings";
                EXPECT_LT(colourfulnessAt(kIn), 2.0) << "the selection is no longer shown grey";
            } else {
                EXPECT_NE(now, greySettings);
                EXPECT_GT(colourfulnessAt(kIn), 6.0);
            }
        }
        // The next case starts without selections.
        if (p->btnClearAll->isEnabled()) QTest::mouseClick(p->btnClearAll, Qt::LeftButton);
        ASSERT_TRUE(pc->waitUntilIdle());
        p->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(a->selectionParametersList().isEmpty());
        ASSERT_TRUE(closeWindow());
    }
}

// A lasso is one history entry: the panel's undo takes it back whole, and
// the selection it emptied goes, a fresh one taking its place.
TEST_F(LassoVenice, UndoTakesBackTheWholeLasso) {
    ASSERT_TRUE(open());
    BrushToolController* p = lassoSession(1);
    ASSERT_TRUE(p);
    for (const Gesture& g : fourCorners() + std::vector<Gesture>{doubleClick(0.25, 0.65)})
        ASSERT_NO_FATAL_FAILURE(perform(g));
    ASSERT_TRUE(pc->waitUntilIdle());
    ASSERT_EQ(pc->selectionMap().history().size(), 1u);
    ASSERT_GT(strengthAt(kIn), 128);
    ASSERT_TRUE(p->btnUndoStroke->isEnabled());

    QTest::mouseClick(p->btnUndoStroke, Qt::LeftButton);
    ASSERT_TRUE(pc->waitUntilIdle());
    EXPECT_TRUE(pc->selectionMap().history().empty());
    EXPECT_EQ(selectedPixels(), 0);
    EXPECT_EQ(a->selectionParametersList().size(), 1);
    EXPECT_EQ(alerts.join(" / ").toStdString(), "");
}

// The lasso on show in both colour schemes, then Process: the result differs
// from a Process without selections inside the lasso and nowhere outside it.
TEST_F(LassoVenice, ProcessRendersTheLassoedSelectionOnly) {
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        UserDefaults::standard().setObject("ColorScheme",
                                           QString(scheme) == "dark" ? "ColorSchemeDark" : "");
        ASSERT_TRUE(open());
        BrushToolController* p = lassoSession(1);
        ASSERT_TRUE(p);
        // A lasso, on show once closed; then a double click that closes
        // nothing, and the selection made grey.
        for (const Gesture& g : fourCorners() + std::vector<Gesture>{click(0.2, 0.25)})
            ASSERT_NO_FATAL_FAILURE(perform(g));
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();
        EXPECT_TRUE(a->previewView()->hasDrawnLasso());
        EXPECT_TRUE(
            grabWithPanel(a->window(), p->window())
                .save(screensDir() +
                      QString("/lasso_polygonal_closed_%1_%2.png").arg(scheme, platformTag())));
        ASSERT_NO_FATAL_FAILURE(perform(doubleClick(0.7, 0.75)));
        ASSERT_TRUE(pc->waitUntilIdle());
        setSaturation(-100);
        QCoreApplication::processEvents();
        EXPECT_TRUE(
            grabWithPanel(a->window(), p->window())
                .save(screensDir() +
                      QString("/lasso_polygonal_grey_%1_%2.png").arg(scheme, platformTag())));
        EXPECT_EQ(alerts.join(" / ").toStdString(), "");
        if (QString(scheme) == "light") {
            if (p->btnClearAll->isEnabled()) QTest::mouseClick(p->btnClearAll, Qt::LeftButton);
            ASSERT_TRUE(pc->waitUntilIdle());
            p->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_TRUE(closeWindow());
        }
    }
    BrushToolController* p = panel();
    ASSERT_TRUE(p);
    p->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(a->selectionParametersList().size(), 1);
    const QByteArray fullMap =
        pc->generateLocalAdjustmentMapAtSize(QSize(bracket_->w, bracket_->h));
    ASSERT_EQ(fullMap.size(), qint64(bracket_->w) * bracket_->h * 2);
    const std::vector<uint16_t> with = process();
    ASSERT_FALSE(with.empty());
    ASSERT_TRUE(open());
    ASSERT_TRUE(a->selectionParametersList().isEmpty());
    const std::vector<uint16_t> without = process();
    ASSERT_EQ(without.size(), with.size());

    QImage diff(bracket_->w, bracket_->h, QImage::Format_RGB888);
    int changedOutside = 0, strong = 0, changedInside = 0;
    for (int y = 0; y < bracket_->h; ++y)
        for (int x = 0; x < bracket_->w; ++x) {
            const size_t i = size_t(y) * bracket_->w + x;
            int d = 0;
            for (int c = 0; c < 3; ++c)
                d = std::max(d, std::abs(int(with[3 * i + c]) - int(without[3 * i + c])) >> 8);
            const uchar strength = uchar(fullMap[qsizetype(2 * i)]);
            if (strength == 0) changedOutside += d > 1;
            if (strength >= 64) ++strong, changedInside += d > 3;
            uchar* px = diff.scanLine(y) + 3 * x;
            px[0] = px[1] = uchar(std::min(255, d * 8));
            px[2] = uchar(std::max(std::min(255, d * 8), strength / 3));
        }
    EXPECT_TRUE(diff.save(screensDir() + "/lasso_process_difference_" + platformTag() + ".png"));
    EXPECT_EQ(changedOutside, 0) << "pixels changed outside the lasso";
    // The quadrilateral covers about a sixth of the picture.
    EXPECT_GT(strong, bracket_->w * bracket_->h / 10);
    EXPECT_GT(changedInside, strong / 2);
    EXPECT_EQ(alerts.join(" / ").toStdString(), "");
}
