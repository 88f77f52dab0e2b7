// Window titles. Each window carries its own title and nothing else: the
// window manager reads exactly that title (no program name appended), and
// the program stays known to it by WM_CLASS and its desktop file. Windows
// titled with their document's name follow a save under another name and
// the undo of the step that renamed the document.
//
// Offscreen for the names; on a real X server (under_xserver.sh: Xvfb with
// openbox) the small windows are also shown framed, and their title bars
// saved to build/screens/titles_*.png.
#include "AppDelegate.h"
#include "BrushToolController.h"
#include "ControllerWiring.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "FinalTouchController.h"
#include "HDRViewerController.h"
#include "HistoWindow.h"
#include "HistogramController.h"
#include "InfoController.h"
#include "MyDocument.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQWindowController.h"
#include "test_support.h"
#include "window_waits.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUndoCommand>
#include <QUndoStack>

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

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

// A step that renames the document, as processing does (the result takes
// its own name; the undo gives the HDR image's name back).
struct Rename : QUndoCommand {
    Document& doc;
    QString before, after;
    Rename(Document& d, QString to) : doc(d), before(d.fileName()), after(std::move(to)) {}
    void redo() override { doc.setFileName(after); }
    void undo() override { doc.setFileName(before); }
};

bool onXServer() {
    return QGuiApplication::platformName() == "xcb" && tvtest::have_tool("xprop");
}

// A property of a top-level window as xprop prints it ("" when missing).
QString xprop(QWidget* w, const char* property) {
    const auto r = tvtest::run_tool(
        {"xprop", "-id", std::to_string(quint64(w->winId())), "-notype", property});
    const QString out = QString::fromStdString(r.out).trimmed();
    const int eq = out.indexOf(" = ");
    return eq < 0 ? QString() : out.mid(eq + 3);
}

// The title the window manager shows: _NET_WM_NAME without its quotes.
QString wmTitle(QWidget* w) {
    QString v = xprop(w, "_NET_WM_NAME");
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
    return v;
}

// Waits until the window manager has framed `w`.
bool framed(QWidget* w) {
    return tvtest::waitWindow([w] { return !xprop(w, "_NET_FRAME_EXTENTS").isEmpty(); });
}

}  // namespace

// ------------------------------------------------------------- the program

// The program's own identity: a name for WM_CLASS and the settings, the
// desktop file, and no display name that Qt would add to every title.
TEST(ApplicationIdentity, NamesTheProgramWithoutADisplayNameForTitles) {
    AppDelegate::setApplicationIdentity();
    EXPECT_EQ(QCoreApplication::applicationName(), "Tonvantara");
    EXPECT_EQ(QGuiApplication::desktopFileName(), "tonvantara");
    EXPECT_EQ(QCoreApplication::organizationName(), "kelvory");
    EXPECT_FALSE(QCoreApplication::applicationVersion().isEmpty());
    // Without a display name of its own the display name is the
    // application name, and Qt appends nothing to a window's title.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());

    // The desktop entry names the product and the window class the
    // window manager matches it by.
    const auto entry = tvtest::read_file(tvtest::fixtures().parent_path().parent_path() /
                                         "resources/tonvantara.desktop");
    const QString text = QString::fromUtf8(
        QByteArray(reinterpret_cast<const char*>(entry.data()), qsizetype(entry.size())));
    EXPECT_TRUE(text.contains("\nName=Tonvantara Pro\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nStartupWMClass=Tonvantara\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nExec=tonvantara %F\n")) << text.toStdString();
}

// An alert speaks for the program: titled with its name.
TEST(ApplicationIdentity, AlertsAreTitledWithTheProgramsName) {
    AppDelegate::setApplicationIdentity();
    QString title;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                title = box->windowTitle();
                box->done(0);
            }
    });
    AlertPresenter::setResponder({});
    AlertPresenter::run({"Error", "Something went wrong", {"OK"}});
    EXPECT_EQ(title, "Tonvantara Pro");
}

// ------------------------------------------------- titles that follow names

class FollowingTitles : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{}; });
    }
    void TearDown() override {
        AlertPresenter::setResponder({});
        settle();
        removeFakeControllers();
    }
    tvtest::TempDir tmp_;
};

// Image Properties and the histogram panel took the document's name when
// they opened and kept it: after a save under another name they named a
// file the document no longer was.
TEST_F(FollowingTitles, ImagePropertiesAndHistogramFollowSaveAsAndUndo) {
    const fs::path photo = tmp_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", photo);
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(photo), "JPEG"))
        << DocumentOpening::lastOpenError().toStdString();
    doc.makeWindowControllers();
    FakeWQWindowController* wq = FakeRegistry::shared().wqWindowController;
    ASSERT_NE(wq, nullptr);

    auto* info = new InfoController;
    doc.addWindowController(info);
    auto* histo = new HistoSettings;
    doc.addWindowController(histo);
    auto* settings = new HDRViewerController;
    doc.addWindowController(settings);
    const auto titles = [&] {
        return QStringList{info->window()->windowTitle(), histo->window()->windowTitle(),
                           settings->window()->windowTitle()};
    };
    const auto named = [](const QString& name) {
        return QStringList{"Image Properties - " + name, "Histogram - " + name,
                           "HDR Viewer - " + name};
    };
    EXPECT_EQ(titles(), named("venice.jpg"));

    // Processing renames the document (an undoable step), then Save As
    // under another name.
    doc.undoManager()->push(new Rename(doc, q(tmp_ / "venice_Evoziviz.tif")));
    EXPECT_EQ(titles(), named("venice_Evoziviz.tif"));
    wq->savePanelPath = q(tmp_ / "final");
    wq->savePanelFormat = 0;  // "JPEG"
    ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    ASSERT_EQ(doc.fileName(), q(tmp_ / "final.jpg"));
    EXPECT_EQ(titles(), named("final.jpg"));

    // Undo back to the picture that was opened: its name again.
    doc.undoManager()->undo();
    EXPECT_EQ(doc.fileName(), q(photo));
    EXPECT_EQ(titles(), named("venice.jpg"));
    doc.undoManager()->redo();
    EXPECT_EQ(titles(), named("venice_Evoziviz.tif"));

    // A document without a file is "Untitled".
    doc.setFileName(QString());
    EXPECT_EQ(titles(), named("Untitled"));
}

// The document window followed renames through its undo stack only: a
// save under another name of a document with nothing to save left its old
// name in the title.
TEST_F(FollowingTitles, TheDocumentWindowFollowsASaveAsOfAnUnchangedDocument) {
    MyDocument doc;
    doc.setFileName("/photos/venice.jpg");
    auto* window = new WQWindowController;
    window->setSkipProgress(true);
    doc.addWindowController(window);
    EXPECT_TRUE(window->window()->windowTitle().startsWith("venice.jpg (zoomed to "))
        << window->window()->windowTitle().toStdString();
    ASSERT_TRUE(doc.undoManager()->isClean());
    // What a save does to the document: its new name, nothing to save.
    doc.setFileName("/photos/venice copy.jpg");
    doc.undoManager()->setClean();
    EXPECT_TRUE(window->window()->windowTitle().startsWith("venice copy.jpg (zoomed to "))
        << window->window()->windowTitle().toStdString();
}

// ------------------------------------------------- framed on a real server

namespace {

// Shows `w`, waits for its frame and checks that the window manager reads
// the window's own title; saves the window with its title bar.
void checkFramed(QWidget* w, const QString& expected, const std::string& name) {
    SCOPED_TRACE(name);
    w->show();
    w->raise();
    ASSERT_TRUE(tvtest::waitExposed(w));
    ASSERT_TRUE(framed(w)) << "no frame from the window manager";
    QTest::qWait(300);
    settle();
    EXPECT_EQ(w->windowTitle(), expected);
    EXPECT_EQ(wmTitle(w), expected);
    const QString cls = xprop(w, "WM_CLASS");
    EXPECT_TRUE(cls.endsWith("\"Tonvantara\"")) << cls.toStdString();
    const QString dir = q(tvtest::build_dir() / "screens");
    QDir().mkpath(dir);
    const QRect f = w->frameGeometry();
    if (QScreen* s = QGuiApplication::primaryScreen())
        s->grabWindow(0, f.x(), f.y(), f.width(), f.height())
            .save(dir + "/titles_" + QString::fromStdString(name) + ".png");
    // How much room the title has: the frame's width against the title's
    // width in the window's own font (the window manager's font is of the
    // same size).
    std::cout << "[ title ] " << name << ": frame " << f.width() << " px, title \""
              << expected.toStdString() << "\" about "
              << QFontMetrics(w->font()).horizontalAdvance(expected) << " px\n";
}

}  // namespace

TEST(FramedTitles, SmallWindowsShowTheirOwnTitlesUnderAWindowManager) {
    if (!onXServer()) GTEST_SKIP() << "needs a real X server (under_xserver.sh)";
    AppDelegate::setApplicationIdentity();
    AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{}; });
    UserDefaults::standard().setObject("InterfaceMode", 1);
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    delegate.installMainMenu();
    tvtest::TempDir tmp;

    // The shortcuts window, guided: the program's name and version.
    delegate.showOverview();
    settle();
    WindowController* overview = nullptr;
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview") overview = c;
    ASSERT_NE(overview, nullptr);
    checkFramed(overview->window(), "Tonvantara " + QCoreApplication::applicationVersion(),
                "shortcuts");

    // An HDR image with its document window, the adjustments window, the
    // histogram panel, Image Properties, the HDR viewer and the deep
    // histogram.
    const fs::path hdr = tmp / "radiance_mesh_cyl_render.hdr";
    fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
    auto* doc = qobject_cast<MyDocument*>(openApplicationDocument(q(hdr)));
    ASSERT_NE(doc, nullptr);
    const QString name = "radiance_mesh_cyl_render.hdr";
    ASSERT_TRUE(tvtest::waitWindow([&] { return doc->wqController() != nullptr; }));
    auto* wq = dynamic_cast<WindowController*>(doc->wqController());
    ASSERT_NE(wq, nullptr);
    checkFramed(wq->window(), wq->window()->windowTitle(), "document");
    EXPECT_TRUE(wq->window()->windowTitle().startsWith(name));

    ASSERT_TRUE(DocumentCommands::procToneMapping(*doc));
    settle();
    const int adjustAt = doc->hasWinCtrl("PreviewAndAdjust");
    ASSERT_GE(adjustAt, 0);
    checkFramed(doc->windowControllerAt(adjustAt)->window(), "Adjust & Preview - " + name,
                "adjustments");

    // The panel opens with the adjustments window when the user default
    // asks for it, else through View > Histogram.
    DocumentCommands::viewHistogram(*doc);
    ASSERT_GE(doc->hasWinCtrl("HistoSettings"), 0);
    WindowController* histo = doc->windowControllerAt(doc->hasWinCtrl("HistoSettings"));
    checkFramed(histo->window(), "Histogram - " + name, "histogram_panel");
    histo->close();

    auto* brush = new BrushToolController;
    doc->addWindowController(brush);
    brush->setSelectiveAdjustmentType(1);
    brush->setPreviewSize(1000000);
    brush->setIsBilateralFilteredImageReady(true);
    checkFramed(brush->window(), "Brush / Lasso Tool", "brush");
    brush->close();

    auto* hist32 = new Hist32Controller;
    doc->addWindowController(hist32);
    checkFramed(hist32->window(), "32-bit Brightness Histogram - " + name, "histogram32");
    hist32->close();

    DocumentCommands::getImageInfo(*doc);
    const int infoAt = doc->hasWinCtrl("ImageProperty");
    ASSERT_GE(infoAt, 0);
    checkFramed(doc->windowControllerAt(infoAt)->window(), "Image Properties - " + name,
                "image_properties");
    doc->windowControllerAt(infoAt)->close();

    auto* viewer = new HDRViewerController;
    doc->addWindowController(viewer);
    checkFramed(viewer->window(), "HDR Viewer - " + name, "hdr_viewer");
    viewer->close();
    settle();
    DocumentController::sharedDocumentController().closeAllDocuments();
    settle();

    // A result with its brightness histogram and Finishing Touch, named as
    // the adjustments name a result.
    const QString result = "radiance_mesh_cyl_render_Evoziviz.jpg";
    const fs::path jpeg = tmp / result.toStdString();
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    auto* photo = qobject_cast<MyDocument*>(openApplicationDocument(q(jpeg)));
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(tvtest::waitWindow([&] { return photo->wqController() != nullptr; }));
    auto* histogram = new HistogramController;
    photo->addWindowController(histogram);
    checkFramed(histogram->window(), "Brightness & Colors Histograms - " + result, "histogram");
    histogram->close();
    auto* finishing = new FinalTouchController;
    photo->addWindowController(finishing);
    checkFramed(finishing->window(), "Finishing Touch - " + result, "finishing_touch");
    finishing->clickCancel();
    settle();

    DocumentController::sharedDocumentController().closeAllDocuments();
    for (WindowController* c : WindowController::allControllers())
        if (c->isWindowLoaded()) c->close();
    settle();
    AlertPresenter::setResponder({});
    UserDefaults::standard().removeObject("InterfaceMode");
}
