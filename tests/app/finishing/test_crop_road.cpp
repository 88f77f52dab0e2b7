// The main road on an HDR image, offscreen with the real adjustments,
// preview and Finishing Touch windows: a Radiance file opened, Process, the
// crop dragged with the mouse on the document window, Apply, Done, saved as
// TIFF; the saved size checked with ImageMagick's identify. Screenshots of
// the drawn rectangle and of the result go to build/screens/.
#include "test_support.h"

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "FinalTouchController.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQImageView.h"
#include "WQPreviewController.h"
#include "WQWindowController.h"
#include "window_waits.h"
#include "x_input.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QUndoStack>
#include <QWindow>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

fs::path screens() {
    const fs::path p = tvtest::build_dir() / "screens";
    fs::create_directories(p);
    return p;
}

// On a real X server (see under_xserver.sh) the pointer is moved and
// pressed through the server with xdotool, as a user's hand would.
bool onXServer() {
    return QGuiApplication::platformName() == "xcb" && tvtest::have_tool("xdotool");
}

void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    tvtest::run_tool(args);
    QTest::qWait(80);
}

void pointerTo(QWidget* w, QPoint local) {
    const QPoint g = w->mapToGlobal(local);
    xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y())});
}

void click(QWidget* w) {
    if (!onXServer()) {
        QTest::mouseClick(w, Qt::LeftButton);
        return;
    }
    pointerTo(w, w->rect().center());
    xdo({"click", "1"});
}

void drag(QWidget* w, QPoint from, QPoint to) {
    if (!onXServer()) {
        QTest::mousePress(w, Qt::LeftButton, {}, from);
        for (int k = 0; k <= 10; ++k) QTest::mouseMove(w, from + (to - from) * k / 10);
        QTest::mouseRelease(w, Qt::LeftButton, {}, to);
        return;
    }
    // The first movement of a drag fixes its origin: the button goes down
    // just beside `from` and the pointer's first step is onto it.
    pointerTo(w, from - QPoint(2, 2));
    xdo({"mousedown", "1"});
    for (int k = 0; k <= 10; ++k) pointerTo(w, from + (to - from) * k / 10);
    xdo({"mouseup", "1"});
}

// The whole screen, window manager's frames included, on a real X server.
void screenshot(const std::string& name) {
    if (!onXServer()) return;
    QTest::qWait(300);
    if (QScreen* s = QGuiApplication::primaryScreen())
        s->grabWindow(0).save(q(screens() / ("crop_road_xserver_" + name + ".png")));
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace

TEST(CropRoad, AProcessedHdrImageIsCroppedWithTheMouseAndSaved) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(q(tmp / "defaults.ini"));
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    installFakeControllers();
    ShellControllers& m = ShellControllers::shared();
    installPreviewControllers(m);
    installAdjustmentsControllers(m);
    m.wqWindowController = [] { return std::make_unique<WQWindowController>(); };
    m.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
    QStringList alerts;
    AlertPresenter::installForPlatformAlerts();
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title + ": " + r.message;
        return AlertAnswer{};
    });

    const fs::path hdr = tmp / "atrium.hdr";
    fs::copy_file(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", hdr);  // 1024 x 676
    {
        MyDocument doc;
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(hdr), "Radiance RGBE"));
        doc.setFileName(q(hdr));
        doc.makeWindowControllers();
        doc.showWindows();
        auto* wq = static_cast<WQWindowController*>(doc.wqController());
        ASSERT_NE(wq, nullptr);
        WQImageView* v = wq->imageView();
        EXPECT_TRUE(v->isHdrImage());
        EXPECT_TRUE(wq->window()->windowTitle().startsWith("atrium.hdr"));

        // Adjust, then Process with the window's first method.
        ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
        QPointer<SettingsAdjustments> a;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        ASSERT_TRUE(a);
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController())) {
            ASSERT_TRUE(pc->waitUntilIdle());
        }
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !a || a->isThumbRefreshingInProgress() == 0; }, 120000));
        a->processButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !a || !a->isProcessing(); }, 300000));
        settle();
        ASSERT_TRUE(doc.imageDataLDR()) << alerts.join("\n").toStdString();
        EXPECT_EQ(doc.wImage(), 1024);
        EXPECT_EQ(doc.hImage(), 676);
        // The view left its HDR mode with the picture, and the window is
        // titled with the result's name.
        EXPECT_FALSE(v->isHdrImage());
        const QString resultName = QFileInfo(doc.fileName()).fileName();
        EXPECT_NE(resultName, "atrium.hdr");
        EXPECT_TRUE(wq->window()->windowTitle().startsWith(resultName))
            << wq->window()->windowTitle().toStdString();

        // The Finishing Touch window opened on the result, above the
        // document window that takes the focus for the crop tool.
        const int i = doc.hasWinCtrl("FinalTouch");
        ASSERT_GE(i, 0);
        auto* ft = qobject_cast<FinalTouchController*>(doc.windowControllerAt(i));
        ASSERT_NE(ft, nullptr);
        ASSERT_TRUE(tvtest::waitExposed(ft->window()));
        ASSERT_NE(ft->window()->windowHandle(), nullptr);
        EXPECT_EQ(ft->window()->windowHandle()->transientParent(), wq->window()->windowHandle());

        // Crop: drag on the document window's image view.
        screenshot("1_finishing");
        click(ft->tabButton(2));
        settle();
        ASSERT_EQ(ft->tabView()->currentIndex(), 2);
        if (onXServer()) {
            // The document window took the focus, the Finishing Touch window
            // stays above it.
            QTest::qWait(300);
            EXPECT_GT(tvtest::stackingPlace(ft->window()), tvtest::stackingPlace(wq->window()));
            screenshot("2_crop_tab");
        }
        EXPECT_EQ(v->toolType(), 1);
        EXPECT_FALSE(ft->cropApplyButton()->isEnabled());
        const QPoint from(int(v->width() * 0.25), int(v->height() * 0.2));
        const QPoint to(int(v->width() * 0.75), int(v->height() * 0.8));
        drag(v, from, to);
        settle();
        ASSERT_TRUE(ft->cropApplyButton()->isEnabled()) << "no rectangle was drawn";
        v->grab().save(q(screens() / "crop_road_drawn.png"));
        screenshot("3_drawn");
        click(ft->cropApplyButton());
        settle();
        screenshot("4_applied");
        EXPECT_NEAR(doc.wImage(), 1024 * 0.5, 4);
        EXPECT_NEAR(doc.hImage(), 676 * 0.6, 4);

        click(ft->doneButton());
        settle();
        ASSERT_TRUE(tvtest::waitWindow([&] { return doc.hasWinCtrl("FinalTouch") == -1; }));
        screenshot("5_done");
        const int w = doc.wImage(), h = doc.hImage();
        EXPECT_NEAR(w, 1024 * 0.5, 4);
        EXPECT_NEAR(h, 676 * 0.6, 4);

        const fs::path out = tmp / "cropped";
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(1);  // TIFF
            panel.selectFile(q(out));
            return int(QDialog::Accepted);
        });
        ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
        WQWindowController::setPanelRunnerForTesting({});
        const fs::path tif = tmp / "cropped.tif";
        ASSERT_TRUE(fs::exists(tif));
        const auto id = tvtest::run_tool({"identify", "-format", "%w %h", tif.string()});
        EXPECT_EQ(id.out, std::to_string(w) + " " + std::to_string(h)) << id.err;
        tvtest::run_tool({"convert", tif.string(), (screens() / "crop_road_result.png").string()});

        // Undo back to the HDR image: the view takes its HDR mode again.
        while (doc.undoManager()->canUndo()) doc.undoManager()->undo();
        settle();
        EXPECT_TRUE(v->isHdrImage());
        EXPECT_TRUE(wq->window()->windowTitle().startsWith("atrium.hdr"))
            << wq->window()->windowTitle().toStdString();
        // The document goes with its windows, unasked.
    }
    settle();
    AlertPresenter::setResponder({});
    removeFakeControllers();
}
