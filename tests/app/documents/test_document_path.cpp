// Files opened as the application opens them: through the shared document
// controller into MyDocument and the application's document window (the
// stand-in controller until the workflow windows exist). Real photographs
// end in a window whose image view has the image's size at the zoom that
// fits the screen; refused files leave no document and no window; a file
// opened twice is one document; a raw file shows one window when its
// conversion ends; closing the window closes the document (and, during a
// host's tone-mapping run, the program). Also the window's RGBE screen
// image against hand-computed pixels, the HDR viewer placement and the save
// panel. Screenshots go to build/screens/.
#include "test_support.h"

#include "AppDelegate.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "ControllerWiring.h"
#include "WQWindowController.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUndoCommand>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Lets queued calls and deferred deletions run.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

int liveWindowsOfNib(const QString& nib) {
    int n = 0;
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == nib) ++n;
    return n;
}

WQWindowController* documentWindow(Document* doc) {
    return doc ? qobject_cast<WQWindowController*>(
                     doc->windowControllerAt(doc->hasWinCtrl("MyDocument")))
               : nullptr;
}

class DocumentPath : public ::testing::Test {
  protected:
    void SetUp() override {
        ShellControllers::shared().wqWindowController = [] {
            return std::make_unique<WQWindowController>();
        };
        installDocumentFactory();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
    }
    void TearDown() override {
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        settle();
        AlertPresenter::setResponder({});
        DocumentSaving::setApplicationHooks({});
        DocumentController::sharedDocumentController().setDocumentFactory({});
        removeFakeControllers();
    }
    Document* open(const QString& path) {
        return DocumentController::sharedDocumentController().openDocumentWithContentsOfURL(path,
                                                                                            true);
    }
    static size_t documentCount() {
        return DocumentController::sharedDocumentController().documents().size();
    }
    QStringList alerts;
};

}  // namespace

TEST_F(DocumentPath, RealPhotographsOpenInADocumentWindowOfTheirSize) {
    struct Case {
        fs::path file;
        const char* docType;
        int bps, w, h;
        bool reduced;  // larger than the screen allows: zoomed out to fit
    };
    const fs::path data = tvtest::shared_testdata();
    const Case cases[] = {
        {tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", "Radiance RGBE", 32, 128, 26, false},
        {data / "jpeg/sony-alpha-6000.jpg", "JPEG", 8, 1500, 1000, true},
        {data / "tiff/tiff_16bit_RGB.tiff", "TIFF", 16, 100, 40, false},
        {data / "hdr/mpi_atrium_3.hdr", "Radiance RGBE", 32, 1024, 676, true},
    };
    int opened = 0;
    for (const Case& c : cases) {
        if (!fs::exists(c.file)) continue;  // the shared photographs are absent
        SCOPED_TRACE(c.file.string());
        Document* d = open(q(c.file));
        ASSERT_NE(d, nullptr);
        auto* doc = qobject_cast<MyDocument*>(d);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(documentCount(), 1u);
        EXPECT_EQ(doc->fileName(), q(c.file));
        EXPECT_EQ(doc->docType(), c.docType);
        EXPECT_EQ(doc->bps(), c.bps);
        EXPECT_EQ(QSize(doc->wImage(), doc->hImage()), QSize(c.w, c.h));

        WQWindowController* wq = documentWindow(doc);
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(doc->wqController(), wq);
        EXPECT_TRUE(wq->isVisible());
        EXPECT_EQ(liveWindowsOfNib("MyDocument"), 1);
        WQImageView* view = wq->imageView();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(wq->scrollView()->widget(), view);
        EXPECT_EQ(view->image().size(), QSize(c.w, c.h));
        EXPECT_EQ(view->image().format(), QImage::Format_RGB888);
        const float zoom = view->niveauZoomPourEcran();
        EXPECT_EQ(zoom < 1.0f, c.reduced);
        EXPECT_FLOAT_EQ(wq->niveauZoom(), zoom);
        // The zoomed image, enlarged (same ratio) to cover a window that
        // cannot be as small as a tiny image.
        const QSize zoomed(int(std::lround(c.w * zoom)), int(std::lround(c.h * zoom)));
        EXPECT_GE(view->width(), zoomed.width());
        EXPECT_GE(view->height(), zoomed.height());
        EXPECT_NEAR(double(view->height()) / view->width(), double(c.h) / c.w, 0.02);
        if (zoomed.width() >= 400 && zoomed.height() >= 300) {
            EXPECT_EQ(view->size(), zoomed);
        }
        EXPECT_EQ(view->isHdrImage(), c.bps == 32);
        if (c.bps == 32) {
            EXPECT_FLOAT_EQ(doc->exposureLevel(), 1.0f);
        }
        if (c.bps == 16) {
            // The screen shows the high byte of each 16-bit sample.
            const WQBitmap& bmp = *doc->imageDataLDR();
            const uint8_t* px = bmp.row(c.h / 2) + size_t(c.w / 2) * bmp.samplesPerPixel * 2;
            const QColor shown = view->image().pixelColor(c.w / 2, c.h / 2);
            EXPECT_EQ(shown, QColor(px[1], px[3], px[5]));
        }
        wq->window()->grab().save(q(tvtest::build_dir() / "screens" /
                                    ("document_window_" + c.file.stem().string() + ".png")));
        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
        EXPECT_EQ(liveWindowsOfNib("MyDocument"), 0);
        ++opened;
    }
    EXPECT_GE(opened, 1);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
}

TEST_F(DocumentPath, RefusedFilesLeaveNoDocumentAndNoWindow) {
    tvtest::TempDir tmp;
    const std::string garbage = "not a photograph at all";
    tvtest::write_file(tmp / "broken.jpg", garbage.data(), garbage.size());
    tvtest::write_file(tmp / "notes.txt", garbage.data(), garbage.size());
    // A Radiance header that promises more pixels than follow.
    const std::string shortHdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 40 +X 60\n\x01\x02";
    tvtest::write_file(tmp / "short.hdr", shortHdr.data(), shortHdr.size());
    const struct {
        const char* name;
        const char* alert;
    } cases[] = {
        {"broken.jpg", "Error|Could not open broken.jpg."},
        {"short.hdr", "Error|Could not open short.hdr."},
        {"notes.txt",
         "Error|Could not open notes.txt.\nTonvantara Pro does not open files of "
         "this type."},
        {"missing.tif", "Error|Could not open missing.tif."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        EXPECT_EQ(open(q(tmp / c.name)), nullptr);
        settle();
        EXPECT_EQ(documentCount(), 0u);
        EXPECT_EQ(liveWindowsOfNib("MyDocument"), 0);
        EXPECT_EQ(liveWindowsOfNib("Progress"), 0);
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts.front().startsWith(c.alert)) << alerts.front().toStdString();
    }
}

TEST_F(DocumentPath, AFileOpenedTwiceIsOneDocumentBroughtFront) {
    tvtest::TempDir tmp;
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", tmp / "photo.jpg");
    fs::create_symlink(tmp / "photo.jpg", tmp / "link.jpg");
    Document* first = open(q(tmp / "photo.jpg"));
    ASSERT_NE(first, nullptr);
    WQWindowController* wq = documentWindow(first);
    ASSERT_NE(wq, nullptr);
    wq->window()->hide();
    for (const fs::path& spelling :
         {tmp / "photo.jpg", tmp / "." / "photo.jpg", tmp / "link.jpg"}) {
        SCOPED_TRACE(spelling.string());
        EXPECT_EQ(open(q(spelling)), first);
        EXPECT_EQ(documentCount(), 1u);
        EXPECT_EQ(liveWindowsOfNib("MyDocument"), 1);
    }
    EXPECT_TRUE(wq->isVisible());
    EXPECT_EQ(WindowController::orderedControllers().front(), wq);

    // Closing the document's window closes the document; the file then
    // opens anew.
    wq->close();
    ASSERT_TRUE(waitUntil([] { return documentCount() == 0; }, tvtest::kWindowWaitMs));
    settle();
    EXPECT_EQ(liveWindowsOfNib("MyDocument"), 0);
    Document* again = open(q(tmp / "photo.jpg"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(documentCount(), 1u);
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(DocumentPath, ARawFileShowsOneWindowWhenItsConversionEnds) {
    installFakeControllers();
    ShellControllers::shared().wqWindowController = [] {
        return std::make_unique<WQWindowController>();
    };
    ShellControllers::shared().rawController = [] {
        auto raw = std::make_unique<FakeRawController>();
        std::shared_ptr<WQBitmap> bmp =
            WQBitmap::make(64, 48, 3, 8, false, "NSCalibratedRGBColorSpace");
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64 * 3; ++x) bmp->row(y)[x] = uint8_t(x + y);
        raw->bitmap = bmp;
        return raw;
    };
    tvtest::TempDir tmp;
    const std::string bytes = "raw";
    tvtest::write_file(tmp / "shot.NEF", bytes.data(), bytes.size());
    Document* d = open(q(tmp / "shot.NEF"));
    ASSERT_NE(d, nullptr);
    // Converting: the progress window only.
    EXPECT_EQ(d->hasWinCtrl("MyDocument"), -1);
    EXPECT_GE(d->hasWinCtrl("Progress"), 0);
    EXPECT_EQ(open(q(tmp / "shot.NEF")), d);
    ASSERT_TRUE(waitUntil([d] { return d->hasWinCtrl("MyDocument") >= 0; }));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 200) settle();
    EXPECT_EQ(liveWindowsOfNib("MyDocument"), 1);
    EXPECT_EQ(d->hasWinCtrl("Progress"), -1);
    WQWindowController* wq = documentWindow(d);
    ASSERT_NE(wq, nullptr);
    EXPECT_TRUE(wq->isVisible());
    EXPECT_EQ(wq->imageView()->image().size(), QSize(64, 48));
    EXPECT_EQ(documentCount(), 1u);
}

TEST_F(DocumentPath, ARawFileWhoseConversionFailsOpensAnewTheNextTime) {
    installFakeControllers();
    ShellControllers::shared().wqWindowController = [] {
        return std::make_unique<WQWindowController>();
    };
    ShellControllers::shared().rawController = [] { return std::make_unique<FakeRawController>(); };
    tvtest::TempDir tmp;
    const std::string bytes = "raw";
    tvtest::write_file(tmp / "shot.NEF", bytes.data(), bytes.size());
    QPointer<Document> d = open(q(tmp / "shot.NEF"));
    ASSERT_NE(d, nullptr);
    // No image: the progress window closes and no document window comes.
    ASSERT_TRUE(waitUntil([d] { return d->windowControllers().empty(); }));
    settle();
    EXPECT_EQ(liveWindowsOfNib("MyDocument"), 0);
    // Nothing to bring front: the file is read again, in a new document.
    Document* again = open(q(tmp / "shot.NEF"));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(documentCount(), 1u);
    EXPECT_GE(again->hasWinCtrl("Progress"), 0);
}

TEST_F(DocumentPath, ClosingTheWindowDuringAHostsToneMappingRunEndsTheProgram) {
    int wait = 1, terminations = 0;
    DocumentSaving::setApplicationHooks({[&wait] { return wait; },
                                         [] {
                                             return QVariantMap{{"PluginProcessType", "ToneMap"}};
                                         },
                                         [&terminations] { ++terminations; }});
    Document* d = open(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg"));
    ASSERT_NE(d, nullptr);
    documentWindow(d)->close();
    ASSERT_TRUE(waitUntil([] { return documentCount() == 0; }, tvtest::kWindowWaitMs));
    EXPECT_EQ(terminations, 1);
    // Without a waiting host the window closes quietly.
    wait = 0;
    d = open(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg"));
    ASSERT_NE(d, nullptr);
    documentWindow(d)->close();
    ASSERT_TRUE(waitUntil([] { return documentCount() == 0; }, tvtest::kWindowWaitMs));
    EXPECT_EQ(terminations, 1);
}

TEST_F(DocumentPath, TheApplicationQuitsWhenAHostsImageWindowClosesDuringItsRun) {
    AppDelegate delegate;
    installApplicationHooks(&delegate);
    bool terminating = false;
    QObject::connect(&delegate, &AppDelegate::terminating, [&] { terminating = true; });
    // The plug-in server answers the client when the quit cancels the run.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "userAction", [&delegate](const Notification&) { delegate.setAutomationWaitAction(0); });
    Document* d = delegate.openDocument(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg"));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(documentWindow(d), nullptr);
    delegate.setAutomationDico({{"PluginProcessType", "ToneMap"}});
    delegate.setAutomationWaitAction(1);
    documentWindow(d)->close();
    EXPECT_TRUE(waitUntil([&] { return terminating; }, tvtest::kWindowWaitMs));
    EXPECT_EQ(delegate.automationWaitAction(), 0);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// The save panel proposes the document's name with the extension of the
// chosen format and changes it with the format; a name typed with its
// extension is written as typed (it was written "result.jpg.jpg").
TEST_F(DocumentPath, TheSavePanelNameFollowsTheFormatAndATypedExtensionIsKept) {
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    const fs::path photo = tmp / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", photo);
    auto* doc = qobject_cast<MyDocument*>(open(q(photo)));
    ASSERT_NE(doc, nullptr);
    ASSERT_NE(documentWindow(doc), nullptr);
    UserDefaults::standard().removeObject("LastSaveFormat8bit");
    QStringList proposed;
    WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
        auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
        auto* format = panel.findChild<QComboBox*>("cmbFormat");
        EXPECT_TRUE(name && format);
        if (!name || !format) return int(QDialog::Rejected);
        proposed << name->text();
        format->setCurrentIndex(1);  // "TIFF"
        proposed << name->text();
        name->setText("my.photo");  // a name of the user's own with a dot
        format->setCurrentIndex(0);
        proposed << name->text();
        // Typed with its extension, then the format chosen.
        name->setText("result.jpg");
        format->setCurrentIndex(1);
        format->setCurrentIndex(0);
        proposed << name->text();
        panel.setDirectory(q(tmp.path()));
        return int(QDialog::Accepted);
    });
    EXPECT_GT(DocumentSaving::saveDocumentAs(*doc), 0);
    WQWindowController::setPanelRunnerForTesting({});
    EXPECT_EQ(proposed.join(" | ").toStdString(),
              "venice.jpg | venice.tif | my.photo.jpg | result.jpg");
    ASSERT_TRUE(fs::exists(tmp / "result.jpg"));
    EXPECT_FALSE(fs::exists(tmp / "result.jpg.jpg"));
    EXPECT_EQ(doc->fileName().toStdString(), (tmp / "result.jpg").string());
    const auto r = tvtest::run_tool({"identify", "-format", "%m", (tmp / "result.jpg").string()});
    EXPECT_EQ(r.out, "JPEG") << r.err;

    // Only a name typed, the pop-up left at the format the panel
    // remembered: the typed extension says the format ("venice_final.jpg"
    // was written as a 16-bit TIFF of that name's stem, "x.tiff" as
    // "x.tiff.tif").
    const struct Row {
        int bps;
        int remembered;  // the panel's remembered entry
        const char* typed;
        const char* written;
        const char* format;  // ImageMagick's "%m %z" of the file
        int rememberedAfter;
    } rows[] = {
        {16, 0, "venice_final.jpg", "venice_final.jpg", "JPEG 8", 2},
        {16, 2, "result.jpeg", "result.jpeg", "JPEG 8", 2},
        {16, 2, "x.tiff", "x.tiff", "TIFF 16", 0},
        {16, 1, "y.TIF", "y.TIF", "TIFF 8", 1},
        {8, 0, "x.tiff", "x.tiff", "TIFF 8", 1},
        {8, 1, "z.JPE", "z.JPE", "JPEG 8", 0},
        {8, 1, "z.hdr", "z.hdr.tif", "TIFF 8", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.typed) + " at " + std::to_string(row.bps) + " bits");
        tvtest::TempDir out;
        auto* made = qobject_cast<MyDocument*>(
            DocumentController::sharedDocumentController().makeUntitledDocumentOfType("TIFF"));
        ASSERT_NE(made, nullptr);
        std::shared_ptr<WQBitmap> b =
            WQBitmap::make(40, 30, 3, row.bps, false, "NSCalibratedRGBColorSpace");
        for (size_t i = 0; i < b->pixels.size(); ++i) b->pixels[i] = uint8_t(i * 5);
        made->setImageDataLDR(b);
        made->setW(40);
        made->setH(30);
        made->setBps(row.bps);
        made->setSpp(3);
        made->setIsResult(4);
        made->setFileName(q(out / "venice_Evoziviz.tif"));
        made->makeWindowControllers();
        ASSERT_NE(documentWindow(made), nullptr);
        const char* key = row.bps == 16 ? "LastSaveFormat16bit" : "LastSaveFormat8bit";
        UserDefaults::standard().setObject(key, row.remembered);
        QString shown;
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            auto* format = panel.findChild<QComboBox*>("cmbFormat");
            if (format) shown = format->currentText();
            panel.findChild<QLineEdit*>("fileNameEdit")->setText(row.typed);
            panel.setDirectory(q(out.path()));
            return int(QDialog::Accepted);
        });
        EXPECT_GT(DocumentSaving::saveDocumentAs(*made), 0);
        WQWindowController::setPanelRunnerForTesting({});
        EXPECT_EQ(shown, DocumentSaving::formatList(row.bps).value(row.remembered));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{row.written});
        const fs::path file = out / row.written;
        const auto id = tvtest::run_tool({"identify", "-format", "%m %z", file.string()});
        EXPECT_EQ(id.out, row.format) << id.err;
        EXPECT_EQ(made->fileName().toStdString(), file.string());
        EXPECT_EQ(UserDefaults::standard().integerForKey(key, -1), row.rememberedAfter);
        DocumentController::sharedDocumentController().closeDocument(made);
        settle();
    }
}

// A merged HDR image saved as Radiance or OpenEXR kept the name the merge
// gave it, in its window's title too, while a saved result takes the saved
// file's name. A save that fails keeps the merge's name and the changes.
TEST_F(DocumentPath, ASavedHdrImageTakesTheSavedName) {
    TV_REQUIRE_TOOL("exrheader");
    tvtest::TempDir tmp;
    const struct Row {
        const char* typed;
        int format;  // 0 Radiance, 1 OpenEXR
        const char* written;
    } rows[] = {{"frob.hdr", 0, "frob.hdr"}, {"x.exr", 1, "x.exr"}, {"y", 1, "y.exr"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        auto* doc = qobject_cast<MyDocument*>(
            DocumentController::sharedDocumentController().makeUntitledDocumentOfType(
                "Radiance RGBE"));
        ASSERT_NE(doc, nullptr);
        doc->setImageDataHDR(QByteArray(16 * 12 * 4, char(128)));
        doc->setW(16);
        doc->setH(12);
        doc->setBps(32);
        doc->setIsHdrType(1);
        doc->setPixMoy(128.f);
        doc->setIsResult(2);
        const QString merged = q(tmp / "IMG_01_02_03.hdr");  // as the merge names it
        doc->setFileName(merged);
        doc->makeWindowControllers();
        WQWindowController* wq = documentWindow(doc);
        ASSERT_NE(wq, nullptr);
        wq->showWindow();
        const auto title = [wq] { return wq->window()->windowTitle().toStdString(); };
        EXPECT_EQ(title().rfind("IMG_01_02_03.hdr (zoomed to", 0), 0u) << title();

        // Into a folder that is a plain file: nothing written, nothing renamed.
        const fs::path notAFolder = tmp / "not_a_folder";
        tvtest::write_file(notAFolder, "x", 1);
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(row.format);
            panel.selectFile(q(notAFolder / row.typed));
            return int(QDialog::Accepted);
        });
        alerts.clear();
        EXPECT_LT(DocumentSaving::saveHDR(*doc), 0);
        EXPECT_EQ(alerts.size(), 1) << alerts.join(";").toStdString();
        EXPECT_EQ(doc->fileName(), merged);
        EXPECT_TRUE(doc->isDocumentEdited());

        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(row.format);
            panel.findChild<QLineEdit*>("fileNameEdit")->setText(row.typed);
            panel.setDirectory(q(tmp.path()));
            return int(QDialog::Accepted);
        });
        EXPECT_GT(DocumentSaving::saveHDR(*doc), 0);
        WQWindowController::setPanelRunnerForTesting({});
        const fs::path saved = tmp / row.written;
        ASSERT_TRUE(fs::exists(saved));
        if (row.format == 1) {
            const auto h = tvtest::run_tool({"exrheader", saved.string()});
            EXPECT_NE(h.out.find("(0 0) - (15 11)"), std::string::npos) << h.out << h.err;
        } else {
            const std::vector<unsigned char> bytes = tvtest::read_file(saved);
            ASSERT_GE(bytes.size(), 2u);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "#?");
        }
        EXPECT_EQ(doc->fileName().toStdString(), saved.string());
        EXPECT_EQ(title().rfind(std::string(row.written) + " (zoomed to", 0), 0u) << title();
        EXPECT_FALSE(doc->isDocumentEdited());
        DocumentController::sharedDocumentController().closeDocument(doc);
        settle();
        fs::remove(saved);
        fs::remove(notAFolder);
    }
}

// One Undo after "Save As" TIFF 16-bit of a finished result kept the TIFF's
// name on the unfinished picture, in the window's title too. The file holds
// the finished picture: the unfinished one takes back its name of before
// the save, with changes to save.
TEST_F(DocumentPath, AnUndoPastASaveAsGivesThePictureBackItsEarlierName) {
    TV_REQUIRE_TOOL("tiffinfo");
    tvtest::TempDir tmp;
    const QString processed = q(tmp / "venice_Evoziviz.tif");  // named by the processing
    const auto bitmap = [](int level) {
        std::shared_ptr<WQBitmap> b =
            WQBitmap::make(40, 30, 3, 16, false, "NSCalibratedRGBColorSpace");
        std::fill(b->pixels.begin(), b->pixels.end(), uint8_t(level));
        return b;
    };
    auto* doc = qobject_cast<MyDocument*>(
        DocumentController::sharedDocumentController().makeUntitledDocumentOfType("TIFF"));
    ASSERT_NE(doc, nullptr);
    doc->setImageDataLDR(bitmap(40));
    doc->setW(40);
    doc->setH(30);
    doc->setBps(16);
    doc->setSpp(3);
    doc->setIsResult(4);
    doc->setFileName(processed);
    doc->makeWindowControllers();
    WQWindowController* wq = documentWindow(doc);
    ASSERT_NE(wq, nullptr);
    wq->showWindow();
    const auto title = [wq] { return wq->window()->windowTitle().toStdString(); };
    // The finishing step: a finished picture in place of the processed one.
    struct Finishing : QUndoCommand {
        MyDocument& d;
        std::shared_ptr<WQBitmap> before, after;
        Finishing(MyDocument& doc, std::shared_ptr<WQBitmap> finished)
            : QUndoCommand("Finishing Touch"),
              d(doc),
              before(doc.imageDataLDR()),
              after(std::move(finished)) {}
        void redo() override { d.setImageDataLDR(after); }
        void undo() override { d.setImageDataLDR(before); }
    };
    doc->undoManager()->push(new Finishing(*doc, bitmap(200)));
    doc->undoManager()->setClean();  // as the processing left it: nothing but the steps

    WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
        panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(0);  // "TIFF 16-bit"
        panel.findChild<QLineEdit*>("fileNameEdit")->setText("final");
        panel.setDirectory(q(tmp.path()));
        return int(QDialog::Accepted);
    });
    ASSERT_GT(DocumentSaving::saveDocumentAs(*doc), 0);
    WQWindowController::setPanelRunnerForTesting(
        [](QFileDialog&) { return int(QDialog::Rejected); });
    const fs::path saved = tmp / "final.tif";
    const auto info = tvtest::run_tool({"tiffinfo", saved.string()});
    EXPECT_NE(info.out.find("Bits/Sample: 16"), std::string::npos) << info.out;
    EXPECT_EQ(doc->fileName().toStdString(), saved.string());
    EXPECT_EQ(title().rfind("final.tif (zoomed to", 0), 0u) << title();
    EXPECT_FALSE(doc->isDocumentEdited());

    // Undo: the unfinished picture, under its own name, with changes.
    doc->undoManager()->undo();
    EXPECT_EQ(doc->imageDataLDR()->pixels.front(), 40);
    EXPECT_EQ(doc->fileName().toStdString(), processed.toStdString());
    EXPECT_EQ(title().rfind("venice_Evoziviz.tif (zoomed to", 0), 0u) << title();
    EXPECT_TRUE(doc->isDocumentEdited());
    alerts.clear();
    // Asked; "Save", then the panel cancelled: it stays.
    EXPECT_FALSE(DocumentSaving::canCloseDocument(*doc, false));
    WQWindowController::setPanelRunnerForTesting({});
    ASSERT_FALSE(alerts.isEmpty());
    EXPECT_NE(alerts.first().indexOf("venice_Evoziviz.tif"), -1) << alerts.first().toStdString();

    // A step after the save keeps the file's name on the saved picture
    // when undone, and gives the earlier name back below it.
    doc->undoManager()->redo();
    doc->savedAs(q(saved));
    doc->undoManager()->push(new Finishing(*doc, bitmap(220)));
    EXPECT_EQ(doc->fileName().toStdString(), saved.string());
    doc->undoManager()->undo();
    EXPECT_EQ(doc->fileName().toStdString(), saved.string());
    EXPECT_FALSE(doc->isDocumentEdited());
    doc->undoManager()->undo();
    EXPECT_EQ(doc->fileName().toStdString(), processed.toStdString());
}

// The title follows the document's name through a rename that is undone
// and redone, as a processing step or a save under another name does.
TEST(DocumentWindow, TitleFollowsTheNameThroughUndoAndRedo) {
    MyDocument doc;
    doc.setFileName("/photos/merged.hdr");
    auto* wq = new WQWindowController;
    doc.addWindowController(wq);
    const auto title = [wq] { return wq->window()->windowTitle(); };
    EXPECT_TRUE(title().startsWith("merged.hdr")) << title().toStdString();
    struct Rename : QUndoCommand {
        MyDocument& d;
        QString before, after;
        Rename(MyDocument& doc, QString to)
            : d(doc), before(doc.fileName()), after(std::move(to)) {}
        void redo() override { d.setFileName(after); }
        void undo() override { d.setFileName(before); }
    };
    doc.undoManager()->push(new Rename(doc, "/photos/result.tif"));
    EXPECT_TRUE(title().startsWith("result.tif")) << title().toStdString();
    doc.undoManager()->undo();
    EXPECT_TRUE(title().startsWith("merged.hdr")) << title().toStdString();
    doc.undoManager()->redo();
    EXPECT_TRUE(title().startsWith("result.tif")) << title().toStdString();
}

TEST(DocumentWindow, HdrViewerOpensToTheLeftAndMakesRoom) {
    MyDocument doc;
    auto* wq = new WQWindowController;
    doc.addWindowController(wq);
    // No viewer available: nothing but a log line.
    ShellControllers::shared().hdrViewerController = {};
    wq->createHDRViewer();
    EXPECT_EQ(doc.hasHDRViewer(), -1);

    installFakeControllers();
    QWidget* own = wq->window();
    own->resize(300, 200);
    own->show();
    own->move(700, 120);
    wq->createHDRViewer();
    ASSERT_GE(doc.hasHDRViewer(), 0);
    QWidget* viewer = doc.windowControllerAt(doc.hasHDRViewer())->window();
    EXPECT_EQ(viewer->frameGeometry().right() + 1, own->frameGeometry().left());
    EXPECT_EQ(viewer->frameGeometry().top(), own->frameGeometry().top());
    doc.removeHDRViewer(doc.hasHDRViewer());
    settle();

    // Too close to the screen's left edge: the document window moves right.
    own->move(10, 50);
    wq->createHDRViewer();
    ASSERT_GE(doc.hasHDRViewer(), 0);
    viewer = doc.windowControllerAt(doc.hasHDRViewer())->window();
    // The viewer 5 points inside the screen's left edge, the document
    // window against its right edge.
    EXPECT_EQ(viewer->frameGeometry().left(), 5);
    EXPECT_EQ(own->frameGeometry().left(), viewer->frameGeometry().right() + 1);
    EXPECT_EQ(viewer->frameGeometry().top(), own->frameGeometry().top());
    // Closing the viewer gives the room back: the window returns.
    doc.removeHDRViewer(doc.hasHDRViewer());
    settle();
    EXPECT_EQ(own->pos(), QPoint(10, 50));
    removeFakeControllers();
}
