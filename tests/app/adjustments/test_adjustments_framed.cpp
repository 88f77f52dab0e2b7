// The adjustments window, its histogram panel and the Finishing Touch window
// of HDR images, in this process, on a real X server with a window manager
// (under_xserver.sh, whose screen size TV_XSCREEN sets): the preview is
// fitted to the box the framed window gives it and shows every row and
// column of the picture at the zoom its label states, for landscape and
// portrait pictures, small ones at 100 % and large ones fitted; the panels
// open beside the picture when the screen has room for them; the loupe
// stays above the window whose preview it magnifies at every click, and the
// brush panel above the window it serves at every stroke. These are
// skipped offscreen: only a window manager adds the frame and stacks the
// windows. The loupe's square under the pointer is checked offscreen too.
// Screenshots of the screen go to build/screens/adjustments_framed_*.png.
#include "test_support.h"

#include "AdjustmentsControllers.h"
#include "BrushToolController.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "FinalTouchController.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "OwnerWindow.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "TMPreviewLoupe.h"
#include "UserDefaults.h"
#include "WQImageView.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "WQWindowController.h"
#include "wq_radiance.h"
#include "window_waits.h"
#include "x_input.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QRect globalRect(const QWidget* w) {
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

std::string text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
           "x" + std::to_string(r.height());
}

std::string screenName() {
    const QSize s = QGuiApplication::primaryScreen()->size();
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// An RGBE picture of w x h made from the atrium photograph: the atrium's
// pixel at (x * sw / w, y * sh / h), or at the swapped place when the
// picture is transposed (a portrait from the landscape photograph).
struct Rgbe {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

Rgbe readAtrium() {
    Rgbe a;
    a.w = 1024, a.h = 676;
    a.px.resize(size_t(4) * a.w * a.h);
    const fs::path src = tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr";
    if (wq_io_read_rgbe(a.w, a.h, src.string().c_str(), a.px.data()) != a.h) a.px.clear();
    return a;
}

bool writePicture(const Rgbe& atrium, int w, int h, bool transposed, const fs::path& path) {
    std::vector<uint8_t> out(size_t(4) * w * h);
    const int sw = transposed ? atrium.h : atrium.w, sh = transposed ? atrium.w : atrium.h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sx = int(int64_t(x) * sw / w), sy = int(int64_t(y) * sh / h);
            if (transposed) std::swap(sx, sy);
            // Rows of an RgbeImage are planar: w reds, w greens, w blues, w exponents.
            for (int c = 0; c < 4; ++c)
                out[size_t(4) * w * y + size_t(c) * w + x] =
                    atrium.px[size_t(4) * atrium.w * sy + size_t(c) * atrium.w + sx];
        }
    return wq_io_rgbe_write(path.string().c_str(), w, h, nullptr, nullptr, out.data()) == h;
}

// The preview as the window draws it: the rendering the view holds, at
// the size it is shown, wholly inside the part of the preview box that the
// window shows, pixel for pixel in a grab of the real window, and the zoom
// label giving the shown size against the picture's.
::testing::AssertionResult showsWholePicture(SettingsAdjustments* a, int pictureW, int pictureH) {
    QWidget* w = a->window();
    WQPreview* view = a->previewView();
    auto* scroll = w->findChild<QScrollArea*>("scrollPreview");
    QWidget* box = w->findChild<QWidget*>("boxPreviewFrame");
    auto* label = w->findChild<QLineEdit*>("txtPreviewZoom");
    if (!view || !scroll || !box || !label) return ::testing::AssertionFailure() << "no preview";
    const QImage rendering = view->image().convertToFormat(QImage::Format_RGB32);
    if (rendering.isNull()) return ::testing::AssertionFailure() << "nothing rendered";
    // The rendering is the whole picture, not a part of it.
    if (std::abs(qint64(rendering.width()) * pictureH - qint64(rendering.height()) * pictureW) >
        std::max(pictureW, pictureH))
        return ::testing::AssertionFailure()
               << "rendering " << rendering.width() << "x" << rendering.height()
               << " is not the shape of the picture " << pictureW << "x" << pictureH;
    if (view->size() != rendering.size())
        return ::testing::AssertionFailure()
               << "shown at " << view->width() << "x" << view->height() << ", rendered at "
               << rendering.width() << "x" << rendering.height();
    const QString zoom = QString("%1%").arg(std::lround(100.0 * view->width() / pictureW));
    if (label->text() != zoom)
        return ::testing::AssertionFailure() << "the label says " << label->text().toStdString()
                                             << " of a picture shown at " << zoom.toStdString();

    // Where the window shows the view, and what of it the window lets show.
    const QRect shown(view->mapTo(w, QPoint(0, 0)), view->size());
    QRect visible(scroll->viewport()->mapTo(w, QPoint(0, 0)), scroll->viewport()->size());
    visible &= QRect(box->mapTo(w, QPoint(0, 0)), box->size());
    visible &= w->rect();
    if (!visible.contains(shown))
        return ::testing::AssertionFailure()
               << "picture at " << text(shown) << " in a box showing " << text(visible);
    const QImage grab = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (grab.size() != w->size())
        return ::testing::AssertionFailure() << "grab of " << grab.width() << "x" << grab.height();
    // Rows and columns of the picture that the window does not draw.
    int firstBadRow = -1, badRows = 0, firstBadCol = -1;
    for (int y = 0; y < rendering.height(); ++y) {
        const auto* want = reinterpret_cast<const QRgb*>(rendering.constScanLine(y));
        const auto* got = reinterpret_cast<const QRgb*>(grab.constScanLine(shown.y() + y));
        bool rowOk = true;
        for (int x = 0; x < rendering.width(); ++x) {
            const QRgb p = want[x], g = got[shown.x() + x];
            if (std::abs(qRed(p) - qRed(g)) > 2 || std::abs(qGreen(p) - qGreen(g)) > 2 ||
                std::abs(qBlue(p) - qBlue(g)) > 2) {
                rowOk = false;
                if (firstBadCol < 0 || x < firstBadCol) firstBadCol = x;
            }
        }
        if (!rowOk) {
            ++badRows;
            if (firstBadRow < 0) firstBadRow = y;
        }
    }
    if (badRows > 0)
        return ::testing::AssertionFailure()
               << badRows << " of " << rendering.height()
               << " rows not drawn as rendered, from row " << firstBadRow << " (first column "
               << firstBadCol << ")";
    return ::testing::AssertionSuccess();
}

// The document's adjustments window, once the window manager has framed
// it, the preview has been fitted again and the preset thumbnails are drawn.
SettingsAdjustments* settledAdjustments(MyDocument& doc) {
    SettingsAdjustments* a = nullptr;
    for (WindowController* c : doc.windowControllers())
        if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
    if (!a) return nullptr;
    auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController());
    QWidget* w = a->window();
    if (!pc) return nullptr;
    // Only a window manager frames the window (not the offscreen platform).
    if (QGuiApplication::platformName() == "xcb" && !tvtest::waitWindow([&] {
            return w->windowHandle() && !w->windowHandle()->frameMargins().isNull();
        }))
        return nullptr;
    if (!tvtest::waitExposed(w)) return nullptr;
    QTest::qWait(800);
    if (!pc->waitUntilIdle()) return nullptr;
    if (!QTest::qWaitFor([&] { return a->isThumbRefreshingInProgress() == 0; }, 120000))
        return nullptr;
    QTest::qWait(500);
    settle();
    return a;
}

// Opens the adjustments window of the picture's document and waits until
// it has settled.
SettingsAdjustments* openAdjustments(MyDocument& doc, const fs::path& picture) {
    if (!DocumentOpening::readFromURL(doc, q(picture), "Radiance RGBE")) return nullptr;
    doc.setFileName(q(picture));
    doc.makeWindowControllers();
    doc.showWindows();
    if (!DocumentCommands::procToneMapping(doc)) return nullptr;
    return settledAdjustments(doc);
}

// Whether the window manager's stacking puts `over` above `under` (it may
// take a while after a click to restack): the failure names both places.
::testing::AssertionResult aboveInStacking(QWidget* over, QWidget* under, const char* what) {
    int above = -1, below = -1;
    if (tvtest::waitWindow([&] {
            above = tvtest::stackingPlace(over);
            below = tvtest::stackingPlace(under);
            return above >= 0 && below >= 0 && above > below;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << what << " is at place " << above << " of the stacking, the adjustments window at "
           << below << " (bottom first)";
}

// Counts the hidings of the window of an object name while installed: a
// panel hidden and shown again at once (for a transient parent given late)
// can stay off the screen under a busy window manager.
struct HidesOf : QObject {
    explicit HidesOf(const char* name) : name(name) { qApp->installEventFilter(this); }
    ~HidesOf() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Hide && o->objectName() == name) ++count;
        return false;
    }
    QString name;
    int count = 0;
};

void installControllers() {
    installFakeControllers();
    ShellControllers& m = ShellControllers::shared();
    installPreviewControllers(m);
    installAdjustmentsControllers(m);
    m.wqWindowController = [] { return std::make_unique<WQWindowController>(); };
    m.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
    m.tmPreviewLoupe = [] { return std::make_unique<TMPreviewLoupe>(); };
}

// The set-up of a panel's stacking case: defaults in `tmp` without the
// histogram panel, the controllers, and the atrium (1024 x 676) copied
// there; its path.
fs::path stackingCaseAtrium(const tvtest::TempDir& tmp) {
    UserDefaults::useFileForTesting(q(tmp / "defaults.ini"));
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    installControllers();
    const fs::path file = tmp / "atrium.hdr";
    fs::copy_file(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", file);
    fs::create_directories(tvtest::build_dir() / "screens");
    return file;
}

// The document's window controller of a nib name, as the class it is.
template <typename T>
T* controllerOf(MyDocument& doc, const char* nib) {
    const int i = doc.hasWinCtrl(nib);
    return i < 0 ? nullptr : qobject_cast<T*>(doc.windowControllerAt(i));
}

}  // namespace

// The picture fills its box on opening, whatever its size and orientation:
// none of its rows or columns is left under the edge of the box, so a
// horizon or a border can be judged without scrolling or resizing.
TEST(FramedWindows, EveryPictureOpensWholeAtTheZoomItsLabelStates) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X server with a window manager (under_xserver.sh)";
    TV_REQUIRE_TESTDATA();
    const Rgbe atrium = readAtrium();
    ASSERT_FALSE(atrium.px.empty()) << "mpi_atrium_3.hdr unread";
    struct Picture {
        const char* name;
        int w, h;
        bool transposed;
        bool atFullSize;  // smaller than the box: shown at 100 %
    };
    const Picture pictures[] = {
        {"small_landscape", 639, 425, false, true},    {"small_portrait", 300, 420, true, true},
        {"landscape", 1024, 676, false, false},        {"portrait", 676, 1024, true, false},
        {"large_landscape", 3600, 2376, false, false}, {"large_portrait", 2000, 3000, true, false},
    };
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(q(tmp / "defaults.ini"));
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    installControllers();
    fs::create_directories(tvtest::build_dir() / "screens");
    for (const Picture& p : pictures) {
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.w) + "x" + std::to_string(p.h) +
                     " at " + screenName());
        const fs::path file = tmp / (std::string(p.name) + ".hdr");
        ASSERT_TRUE(writePicture(atrium, p.w, p.h, p.transposed, file));
        {
            MyDocument doc;
            SettingsAdjustments* a = openAdjustments(doc, file);
            ASSERT_NE(a, nullptr) << "the adjustments window did not open and settle";
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                q(tvtest::build_dir() / "screens" /
                  ("adjustments_framed_" + screenName() + "_" + p.name + ".png")));
            EXPECT_TRUE(showsWholePicture(a, p.w, p.h));
            if (p.atFullSize) {
                EXPECT_EQ(a->previewView()->size(), QSize(p.w, p.h));
            }
            QWidget* w = a->window();
            auto* scroll = w->findChild<QScrollArea*>("scrollPreview");
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
        }
        settle();
    }
    removeFakeControllers();
}

TEST(FramedWindows, ALandscapePreviewFitsItsBoxAndThePanelsOpenBesideThePicture) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X server with a window manager (under_xserver.sh)";
    TV_REQUIRE_TESTDATA();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string size = std::to_string(QGuiApplication::primaryScreen()->size().width()) +
                             "x" +
                             std::to_string(QGuiApplication::primaryScreen()->size().height());
    tvtest::TempDir tmp;
    const fs::path hdr = tmp / "atrium.hdr";
    fs::copy_file(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", hdr);  // 1024 x 676

    for (const char* scheme : {"dark", "light"}) {
        SCOPED_TRACE(std::string(scheme) + " scheme at " + size);
        UserDefaults::useFileForTesting(q(tmp / (std::string(scheme) + ".ini")));
        UserDefaults::standard().setObject("ColorScheme",
                                           QString(scheme) == "dark" ? "ColorSchemeDark" : "");
        installControllers();
        const std::string shot =
            (tvtest::build_dir() / "screens" / ("adjustments_framed_" + size + "_" + scheme))
                .string();
        fs::create_directories(tvtest::build_dir() / "screens");
        {
            MyDocument doc;
            ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(hdr), "Radiance RGBE"));
            doc.setFileName(q(hdr));
            doc.makeWindowControllers();
            doc.showWindows();
            auto* wq = static_cast<WQWindowController*>(doc.wqController());
            ASSERT_NE(wq, nullptr);

            ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
            QPointer<SettingsAdjustments> a;
            for (WindowController* c : doc.windowControllers())
                if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
            ASSERT_TRUE(a);
            auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController());
            ASSERT_NE(pc, nullptr);
            QWidget* w = a->window();
            // Framed by the window manager, then fitted again.
            ASSERT_TRUE(tvtest::waitWindow(
                [&] { return w->windowHandle() && !w->windowHandle()->frameMargins().isNull(); }));
            QTest::qWait(800);
            ASSERT_TRUE(pc->waitUntilIdle());
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return a->isThumbRefreshingInProgress() == 0; }, 120000));
            QTest::qWait(500);
            settle();
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot) +
                                                                 "_adjust.png");

            EXPECT_TRUE(screen.contains(w->frameGeometry())) << text(w->frameGeometry());
            auto* scroll = w->findChild<QScrollArea*>("scrollPreview");
            ASSERT_NE(scroll, nullptr);
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
                << "view " << text(globalRect(a->previewView())) << " in "
                << text(globalRect(scroll->viewport()));
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
            // The whole picture is in its box, and fills it across.
            const QRect view = globalRect(a->previewView());
            EXPECT_LE(view.width(), scroll->viewport()->width()) << text(view);
            EXPECT_LE(view.height(), scroll->viewport()->height()) << text(view);
            EXPECT_GE(view.width(), scroll->viewport()->width() - 4) << text(view);
            EXPECT_TRUE(showsWholePicture(a, 1024, 676));

            // The histogram panel: on the screen and off the settings column.
            // A landscape picture fitted to its box leaves no room beside it
            // in a window that takes the screen: the panel takes the window's
            // bottom right corner, over the preset column.
            const int hi = doc.hasWinCtrl("HistoSettings");
            ASSERT_GE(hi, 0) << "no histogram panel";
            const QRect hf = doc.windowControllerAt(hi)->window()->frameGeometry();
            EXPECT_TRUE(screen.contains(hf)) << text(hf);
            EXPECT_FALSE(hf.intersects(globalRect(w->findChild<QWidget*>("boxMiddleLeft"))))
                << text(hf);
            EXPECT_GE(hf.right(), w->geometry().right() - 30) << text(hf);
            EXPECT_GE(hf.bottom(), w->geometry().bottom() - 30) << text(hf);
            // Nothing of the picture's box, where the lasso takes its presses
            // beside the picture, lies under the panel: the box ends above it.
            QWidget* box = w->findChild<QWidget*>("boxPreviewFrame");
            ASSERT_NE(box, nullptr);
            // (The window manager frames the panel a moment after it is
            // placed; the box follows the framed panel.)
            (void)tvtest::waitWindow([&] { return !hf.intersects(globalRect(box)); });
            ASSERT_TRUE(pc->waitUntilIdle());
            settle();
            EXPECT_FALSE(hf.intersects(globalRect(box)))
                << "panel " << text(hf) << " over the picture's box " << text(globalRect(box));
            EXPECT_TRUE(showsWholePicture(a, 1024, 676));
            QWidget* histoPanel = doc.windowControllerAt(hi)->window();
            EXPECT_TRUE(histoPanel->isVisible());

            // Process: Finishing Touch opens beside the picture it finishes
            // when the screen has room for it.
            a->processButton()->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !a || !a->isProcessing(); }, 300000));
            settle();
            const int fi = doc.hasWinCtrl("FinalTouch");
            ASSERT_GE(fi, 0);
            QWidget* ft = doc.windowControllerAt(fi)->window();
            ASSERT_TRUE(tvtest::waitExposed(ft));
            QTest::qWait(600);
            settle();
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot) +
                                                                 "_finishing.png");
            QWidget* docView = wq->imageView();
            const QRect pictureRect = globalRect(docView).intersected(wq->window()->geometry());
            const QRect ff = ft->frameGeometry();
            EXPECT_TRUE(screen.contains(ff)) << text(ff);
            const bool room =
                screen.right() - wq->window()->frameGeometry().right() >= ff.width() ||
                wq->window()->frameGeometry().left() - screen.left() >= ff.width();
            if (room) {
                EXPECT_FALSE(ff.intersects(pictureRect))
                    << "Finishing Touch " << text(ff) << " over the picture " << text(pictureRect);
            }
            ft->close();
            settle();
        }
        settle();
        removeFakeControllers();
    }
}

// The loupe's dashed square follows the pointer over the preview; wheel
// steps that change no zoom leave the picture as they found it, and however
// the pointer then leaves the preview, the square goes with it: the preview
// shows the rendering alone, pixel for pixel. Offscreen and on a real X
// server.
TEST(FramedWindows, WheelStepsAndThePointerLeavingLeaveNoMarkOnThePreview) {
    TV_REQUIRE_TESTDATA();
    const Rgbe atrium = readAtrium();
    ASSERT_FALSE(atrium.px.empty()) << "mpi_atrium_3.hdr unread";
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(q(tmp / "defaults.ini"));
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    installControllers();
    const fs::path file = tmp / "atrium.hdr";
    ASSERT_TRUE(writePicture(atrium, 1024, 676, false, file));
    {
        MyDocument doc;
        SettingsAdjustments* a = openAdjustments(doc, file);
        ASSERT_NE(a, nullptr) << "the adjustments window did not open and settle";
        QWidget* w = a->window();
        WQPreview* view = a->previewView();
        auto* label = w->findChild<QLineEdit*>("txtPreviewZoom");
        ASSERT_NE(label, nullptr);
        auto shown = [&] {
            settle();
            QTest::qWait(50);
            settle();
            return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        auto differing = [](const QImage& x, const QImage& y) {
            if (x.size() != y.size()) return qint64(-1);
            qint64 n = 0;
            for (int r = 0; r < x.height(); ++r)
                for (int c = 0; c < x.width(); ++c) {
                    const QRgb p = x.pixel(c, r), g = y.pixel(c, r);
                    if (std::abs(qRed(p) - qRed(g)) > 2 || std::abs(qGreen(p) - qGreen(g)) > 2 ||
                        std::abs(qBlue(p) - qBlue(g)) > 2)
                        ++n;
                }
            return n;
        };
        const QImage rendering = view->image().convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(rendering.isNull());
        ASSERT_EQ(differing(shown(), rendering), 0) << "the preview is not the rendering";
        auto inWindow = [&](const char* name) {
            QWidget* c = w->findChild<QWidget*>(name);
            return c ? c->mapTo(w, c->rect().center()) : QPoint();
        };
        const struct {
            const char* name;
            QPoint to;  // in the window
        } leaves[] = {
            {"onto the settings column", inWindow("boxMiddleLeft")},
            {"onto the zoom bar", inWindow("boxTopFrame")},
            {"onto the preset column", inWindow("boxThumbnails")},
            {"out of the window", QPoint(w->width() + 40, w->height() / 2)},
        };
        const QString zoom = label->text();
        for (const auto& leave : leaves) {
            SCOPED_TRACE(std::string("the pointer leaves ") + leave.name);
            ASSERT_FALSE(leave.to.isNull());
            const QPoint at = view->rect().center() + QPoint(37, -21);
            QTest::mouseMove(view, at);
            const QImage square = shown();
            ASSERT_GT(differing(square, rendering), 0) << "no square under the pointer";
            const QPointF global = view->mapToGlobal(QPointF(at));
            for (int step = 0; step < 3; ++step) {
                QWheelEvent wheel(QPointF(at), global, QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(view, &wheel);
            }
            EXPECT_EQ(label->text(), zoom);
            EXPECT_EQ(differing(shown(), square), 0) << "the wheel steps changed the preview";
            QTest::mouseMove(w, leave.to);
            EXPECT_EQ(differing(shown(), rendering), 0) << "a mark is left on the preview";
        }
    }
    settle();
    removeFakeControllers();
}

// A click on the preview opens the loupe; every later click moves it, and
// the window manager brings the clicked adjustments window to the front.
// The loupe floats over that window as the histogram panel does: after
// each click it is still above it, so the user sees the new place (the
// window covers the whole screen at 1280 x 800 and 1600 x 1000). So it is
// again after the loupe was closed and opened anew, after it was hidden
// and shown again, and over a new adjustments window of the document; it
// closes with the window it magnifies.
TEST(FramedWindows, TheLoupeStaysAboveItsWindowAtEveryClick) {
    if (!tvtest::onXServer() || !tvtest::have_tool("xprop"))
        GTEST_SKIP() << "needs a real X server with a window manager (under_xserver.sh)";
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    const fs::path file = stackingCaseAtrium(tmp);
    {
        MyDocument doc;
        SettingsAdjustments* a = openAdjustments(doc, file);
        ASSERT_NE(a, nullptr) << "the adjustments window did not open and settle";
        auto loupe = [&] { return controllerOf<TMPreviewLoupe>(doc, "TMPreviewLoupe"); };
        // A click of the user's on the preview, on a part of the picture the
        // loupe leaves in sight, the `n`th of such places (each one another
        // place), and the loupe's new picture of that place.
        auto clickPreview = [&](int n) -> ::testing::AssertionResult {
            WQPreview* view = a->previewView();
            const QRect shown(view->mapToGlobal(QPoint(0, 0)), view->size());
            const QRect covered = loupe() ? OwnerWindow::frameNow(loupe()->window()) : QRect();
            QPoint p;
            for (int k = 0, found = -1; k < 64 && found < n; ++k) {
                // A walk over the picture in steps of about a sixth of it.
                const QPoint c(shown.x() + shown.width() * (1 + (k * 5) % 7) / 8,
                               shown.y() + shown.height() * (1 + (k * 3) % 7) / 8);
                if (!covered.adjusted(-10, -10, 10, 10).contains(c)) ++found, p = c;
            }
            if (p.isNull() || covered.contains(p))
                return ::testing::AssertionFailure() << "the loupe hides the whole picture";
            const qint64 before = loupe() ? loupe()->loupeImage().cacheKey() : 0;
            tvtest::run_tool({"xdotool", "mousemove", "--sync", std::to_string(p.x()),
                              std::to_string(p.y()), "click", "1"});
            if (!tvtest::waitWindow([&] {
                    TMPreviewLoupe* l = loupe();
                    return l && l->isVisible() && !l->loupeImage().isNull() &&
                           l->loupeImage().cacheKey() != before;
                }))
                return ::testing::AssertionFailure()
                       << "no loupe picture of the click at " << p.x() << "," << p.y();
            auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController());
            if (!pc || !pc->waitUntilIdle())
                return ::testing::AssertionFailure() << "the preview did not settle";
            settle();
            return ::testing::AssertionSuccess();
        };
        // The window manager's stacking, which a click on the preview
        // changes: the loupe above the adjustments window.
        auto loupeAbove = [&]() -> ::testing::AssertionResult {
            TMPreviewLoupe* l = loupe();
            if (!l) return ::testing::AssertionFailure() << "no loupe";
            return aboveInStacking(l->window(), a->window(), "the loupe");
        };
        const std::string shot =
            (tvtest::build_dir() / "screens" / ("adjustments_framed_" + screenName() + "_loupe"))
                .string();

        {
            SCOPED_TRACE("two clicks on the preview");
            {
                HidesOf hides("loupeWindow");  // shown once
                ASSERT_TRUE(clickPreview(0));
                EXPECT_EQ(hides.count, 0);
            }
            EXPECT_TRUE(loupeAbove()) << "after the first click";
            ASSERT_TRUE(clickPreview(1));
            EXPECT_TRUE(loupeAbove()) << "after the second click";
            ASSERT_TRUE(clickPreview(2));
            EXPECT_TRUE(loupeAbove()) << "after the third click";
            QTest::qWait(300);
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot) +
                                                                 "_over_window.png");
        }
        {
            SCOPED_TRACE("closed and opened anew");
            loupe()->close();
            ASSERT_TRUE(tvtest::waitWindow([&] { return loupe() == nullptr; }));
            ASSERT_TRUE(clickPreview(0));
            ASSERT_TRUE(clickPreview(1));
            EXPECT_TRUE(loupeAbove());
        }
        {
            SCOPED_TRACE("hidden and shown again");
            QWidget* lw = loupe()->window();
            lw->hide();
            ASSERT_TRUE(tvtest::waitWindow([&] { return tvtest::stackingPlace(lw) < 0; }));
            doc.showWindows();
            ASSERT_TRUE(tvtest::waitExposed(lw));
            ASSERT_TRUE(clickPreview(2));
            EXPECT_TRUE(loupeAbove());
        }
        {
            SCOPED_TRACE("a new adjustments window");
            // The loupe goes with the window it magnifies.
            a->window()->close();
            settle();
            EXPECT_EQ(doc.hasWinCtrl("PreviewAndAdjust"), -1);
            EXPECT_EQ(loupe(), nullptr) << "the loupe was left without its window";
            settle();
            ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
            a = settledAdjustments(doc);
            ASSERT_NE(a, nullptr) << "the new adjustments window did not open and settle";
            ASSERT_TRUE(clickPreview(0));
            ASSERT_TRUE(clickPreview(1));
            EXPECT_TRUE(loupeAbove());
            ASSERT_NE(loupe()->window()->windowHandle(), nullptr);
            EXPECT_EQ(loupe()->window()->windowHandle()->transientParent(),
                      a->window()->windowHandle());
        }
    }
    settle();
    removeFakeControllers();
}

// The brush panel of a colour session opens over the settings column; the
// user paints strokes on the preview, and each press on the preview makes
// the window manager bring the adjustments window, which takes the screen,
// to the front. The panel floats over that window: after each stroke it is
// still above it, with its Undo and Clear All in reach. So it is again after
// it was hidden and shown again, and after it was closed and opened anew;
// it opens shown once, and closes with the window it serves, which ends the
// session.
TEST(FramedWindows, TheBrushPanelStaysAboveItsWindowAtEveryStroke) {
    if (!tvtest::onXServer() || !tvtest::have_tool("xprop"))
        GTEST_SKIP() << "needs a real X server with a window manager (under_xserver.sh)";
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    const fs::path file = stackingCaseAtrium(tmp);
    ShellControllers::shared().brushToolController = [] {
        return std::make_unique<BrushToolController>();
    };
    // The brush steps the preview registers; the count is left alone once
    // the test ends, also at a failed assertion.
    struct Steps {
        int count = 0;
        NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
            "BrushToolEvent", [this](const Notification& n) {
                if (n.userInfo.value("EventType").toString() == "BrushMovementRegistered") ++count;
            });
        ~Steps() { NotificationCenter::defaultCenter().removeObserver(token); }
    } steps;
    const int& strokes = steps.count;
    {
        MyDocument doc;
        SettingsAdjustments* a = openAdjustments(doc, file);
        ASSERT_NE(a, nullptr) << "the adjustments window did not open and settle";
        auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController());
        ASSERT_NE(pc, nullptr);
        auto panel = [&] { return controllerOf<BrushToolController>(doc, "BrushTool"); };
        // The user's click on "Brush: Colors"; the panel on the screen.
        auto openPanel = [&]() -> ::testing::AssertionResult {
            QAbstractButton* b = a->brushToolButton(1);
            if (!b || !b->isVisible())
                return ::testing::AssertionFailure() << "no Brush: Colors button";
            tvtest::clickOn(b);
            if (!tvtest::waitWindow([&] { return panel() && panel()->isVisible(); }))
                return ::testing::AssertionFailure() << "no brush panel";
            if (!tvtest::waitExposed(panel()->window()))
                return ::testing::AssertionFailure() << "the brush panel is not on the screen";
            if (!pc->waitUntilIdle())
                return ::testing::AssertionFailure() << "the preview did not settle";
            settle();
            return ::testing::AssertionSuccess();
        };
        // A stroke of the user's across the preview, on a part of the
        // picture the panel leaves in sight, the `n`th of such places: a
        // press, a drag of 80 pixels in steps, a release.
        auto paint = [&](int n) -> ::testing::AssertionResult {
            WQPreview* view = a->previewView();
            const QRect shown(view->mapToGlobal(QPoint(0, 0)), view->size());
            const QRect covered =
                panel() ? OwnerWindow::frameNow(panel()->window()).adjusted(-10, -10, 10, 10)
                        : QRect();
            QPoint p;
            for (int k = 0, found = -1; k < 64 && found < n; ++k) {
                const QPoint c(shown.x() + shown.width() * (1 + (k * 5) % 7) / 8,
                               shown.y() + shown.height() * (1 + (k * 3) % 7) / 8);
                const QRect stroke(c, QSize(80, 1));
                if (!covered.intersects(stroke) && shown.contains(stroke)) ++found, p = c;
            }
            if (p.isNull())
                return ::testing::AssertionFailure() << "the panel hides the whole picture";
            const int before = strokes;
            // Each step is its own call, the events taken between them: this
            // process is the program, and motions queued while it waits for
            // xdotool would reach it merged into one.
            auto at = [](int x, int y) {
                return std::vector<std::string>{"xdotool", "mousemove", "--sync", std::to_string(x),
                                                std::to_string(y)};
            };
            std::vector<std::string> press = at(p.x(), p.y());
            press.insert(press.end(), {"mousedown", "1"});
            tvtest::run_tool(press);
            for (int dx = 10; dx <= 80; dx += 10) {
                QTest::qWait(40);
                tvtest::run_tool(at(p.x() + dx, p.y()));
            }
            QTest::qWait(40);
            tvtest::run_tool({"xdotool", "mouseup", "1"});
            // The press and the drag steps, each a brush step.
            if (!tvtest::waitWindow([&] { return strokes >= before + 2; }))
                return ::testing::AssertionFailure()
                       << "no stroke registered at " << p.x() << "," << p.y();
            if (!pc->waitUntilIdle())
                return ::testing::AssertionFailure() << "the preview did not settle";
            settle();
            return ::testing::AssertionSuccess();
        };
        // The window manager's stacking, which a press on the preview
        // changes: the panel above the adjustments window.
        auto panelAbove = [&]() -> ::testing::AssertionResult {
            BrushToolController* b = panel();
            if (!b) return ::testing::AssertionFailure() << "no brush panel";
            return aboveInStacking(b->window(), a->window(), "the brush panel");
        };
        const std::string shot =
            (tvtest::build_dir() / "screens" / ("adjustments_framed_" + screenName() + "_brush"))
                .string();

        {
            SCOPED_TRACE("three strokes on the preview");
            {
                HidesOf hides("BrushToolWindow");  // shown once
                ASSERT_TRUE(openPanel());
                EXPECT_EQ(hides.count, 0);
            }
            EXPECT_TRUE(panelAbove()) << "when it opened";
            for (int n = 0; n < 3; ++n) {
                ASSERT_TRUE(paint(n)) << "stroke " << n + 1;
                EXPECT_TRUE(panelAbove()) << "after stroke " << n + 1;
            }
            EXPECT_TRUE(panel()->btnClearAll->isEnabled());
            QTest::qWait(300);
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot) +
                                                                 "_over_window.png");
        }
        {
            SCOPED_TRACE("hidden and shown again");
            QWidget* pw = panel()->window();
            pw->hide();
            ASSERT_TRUE(tvtest::waitWindow([&] { return tvtest::stackingPlace(pw) < 0; }));
            doc.showWindows();
            ASSERT_TRUE(tvtest::waitExposed(pw));
            ASSERT_TRUE(paint(3));
            EXPECT_TRUE(panelAbove());
        }
        {
            SCOPED_TRACE("closed and opened anew");
            panel()->close();
            ASSERT_TRUE(tvtest::waitWindow([&] { return panel() == nullptr; }));
            EXPECT_EQ(pc->selectiveAdjustmentType(), 0) << "the session outlived its panel";
            ASSERT_TRUE(openPanel());
            ASSERT_TRUE(paint(0));
            ASSERT_TRUE(paint(1));
            EXPECT_TRUE(panelAbove());
        }
        {
            SCOPED_TRACE("its window closes");
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return a->isThumbRefreshingInProgress() == 0; }, 120000));
            a->window()->close();
            settle();
            EXPECT_EQ(doc.hasWinCtrl("PreviewAndAdjust"), -1);
            EXPECT_EQ(panel(), nullptr) << "the brush panel was left without its window";
        }
    }
    settle();
    removeFakeControllers();
}
