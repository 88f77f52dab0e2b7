// The adjustments window, its histogram panel and the Finishing Touch window
// of a landscape HDR image, in this process, on a real X server with a
// window manager (under_xserver.sh, whose screen size TV_XSCREEN sets): the
// preview is fitted to the box the framed window gives it, so it opens
// without scroll bars, and the panels open beside the picture when the
// screen has room for them. Skipped offscreen: only a window manager adds
// the frame. Screenshots of the screen in both colour schemes go to
// build/screens/adjustments_framed_*.png.
#include "test_support.h"

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "FinalTouchController.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQImageView.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "WQWindowController.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <filesystem>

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

}  // namespace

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
        installFakeControllers();
        ShellControllers& m = ShellControllers::shared();
        installPreviewControllers(m);
        installAdjustmentsControllers(m);
        m.wqWindowController = [] { return std::make_unique<WQWindowController>(); };
        m.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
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
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return w->windowHandle() && !w->windowHandle()->frameMargins().isNull(); },
                10000));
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

            // Process: Finishing Touch opens beside the picture it finishes
            // when the screen has room for it.
            a->processButton()->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !a || !a->isProcessing(); }, 300000));
            settle();
            const int fi = doc.hasWinCtrl("FinalTouch");
            ASSERT_GE(fi, 0);
            QWidget* ft = doc.windowControllerAt(fi)->window();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(ft));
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
