// The document image window: the screen image of RGBE data, zoom, title,
// frame and resize rules, the crop note, and the save panel's accessory
// (sizes, the application list from .desktop entries, opening the saved
// file with the chosen application).
#include "AttentionController.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "SavePanelModel.h"
#include "ShellFakes.h"
#include "Keys.h"
#include "fat_mount.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"
#include "WQWindowController.h"
#include "WorkflowControllers.h"
#include "test_support.h"
#include "workflow_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QPointer>
#include <QUndoCommand>
#include <QUndoStack>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <functional>
#include <set>

// Readable paths in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace fs = std::filesystem;
using wftest::q;
using wftest::screens;
using wftest::settle;
using wftest::waitFor;

namespace {

// One pixel of RGBE rows: red, green, blue mantissas and the exponent.
QByteArray rgbeRow(const std::vector<std::array<uint8_t, 4>>& pixels) {
    const int w = int(pixels.size());
    QByteArray row(4 * w, '\0');
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) row[c * w + x] = char(pixels[size_t(x)][size_t(c)]);
    return row;
}

}  // namespace

TEST(DocumentWindow, ScreenImageScalesMantissasByTheDocumentsMean) {
    const QByteArray row = rgbeRow({{200, 100, 50, 0},    // exponent 0: black
                                    {200, 100, 50, 128},  // x 1
                                    {255, 100, 1, 129},   // x 2, clamped
                                    {3, 7, 255, 127}});   // x 0.5, truncated
    // (mean, factor, expected pixels)
    struct Case {
        float mean, factor;
        QRgb px[4];
    } cases[] = {
        {0, 1, {qRgb(0, 0, 0), qRgb(200, 100, 50), qRgb(255, 200, 2), qRgb(1, 3, 127)}},
        {-5, 1, {qRgb(0, 0, 0), qRgb(200, 100, 50), qRgb(255, 200, 2), qRgb(1, 3, 127)}},
        {256, 1, {qRgb(0, 0, 0), qRgb(100, 50, 25), qRgb(255, 100, 1), qRgb(0, 1, 63)}},
        {128, 2, {qRgb(0, 0, 0), qRgb(255, 200, 100), qRgb(255, 255, 4), qRgb(3, 7, 255)}},
    };
    for (const Case& c : cases) {
        MyDocument doc;
        auto* wq = new WQWindowController;
        doc.addWindowController(wq);
        doc.setPixMoy(c.mean);
        const QImage img = wq->rgbeScreenRep(row, 4, 1, c.factor);
        ASSERT_EQ(img.format(), QImage::Format_RGB888);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(img.pixel(x, 0), c.px[x])
                << "mean " << c.mean << " factor " << c.factor << " pixel " << x << ": "
                << qRed(img.pixel(x, 0)) << " " << qGreen(img.pixel(x, 0)) << " "
                << qBlue(img.pixel(x, 0));
    }
    WQWindowController wq;
    EXPECT_TRUE(wq.rgbeScreenRep(row.left(15), 4, 1, 1).isNull());
    EXPECT_TRUE(wq.rgbeScreenRep(row, 0, 1, 1).isNull());
    const QByteArray lut = WQWindowController::generateExpLUT();
    ASSERT_EQ(lut.size(), 1024);
    float t[256];
    std::memcpy(t, lut.constData(), sizeof t);
    EXPECT_EQ(t[128], 1.0f);
    EXPECT_EQ(t[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(t[255], std::ldexp(1.0f, 127));
}

// The screen image is made in bands of rows on the user's processor count:
// every count gives the one-thread image.
TEST(DocumentWindow, ScreenImageThreadCountChangesNothing) {
    const int w = 333, h = 257;
    QByteArray rgbe(4 * w * h, Qt::Uninitialized);
    uint32_t seed = 99;
    for (char& c : rgbe) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    MyDocument doc;
    auto* wq = new WQWindowController;
    doc.addWindowController(wq);
    doc.setPixMoy(90);
    UserDefaults& d = UserDefaults::standard();
    const QVariant before = d.objectForKey("MaxNumberOfCores");
    d.setObject("MaxNumberOfCores", 1);
    const QImage one = wq->rgbeScreenRep(rgbe, w, h, 1.5f);
    ASSERT_EQ(one.size(), QSize(w, h));
    for (int threads : {2, 5, 8, 32}) {
        d.setObject("MaxNumberOfCores", threads);
        EXPECT_EQ(wq->rgbeScreenRep(rgbe, w, h, 1.5f), one) << threads << " threads";
    }
    if (before.isValid())
        d.setObject("MaxNumberOfCores", before);
    else
        d.removeObject("MaxNumberOfCores");
}

TEST(DocumentWindow, ZoomTitleFrameAndResize) {
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    doc.setFileName("/some/where/photo.hdr");
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
    wq->showWindow();
    ASSERT_TRUE(wq->isVisible());
    WQImageView* view = wq->imageView();
    EXPECT_EQ(view->image().size(), QSize(128, 26));
    EXPECT_TRUE(view->isHdrImage());
    EXPECT_FLOAT_EQ(doc.exposureLevel(), 1.0f);
    EXPECT_EQ(wq->window()->windowTitle(), "photo.hdr (zoomed to 100%)");

    struct Case {
        float zoom;
        const char* title;
    } cases[] = {{0.667f, "photo.hdr (zoomed to 67%)"},
                 {0.5f, "photo.hdr (zoomed to 50%)"},
                 {-2.0f, "photo.hdr (zoomed to 200%)"}};
    for (const Case& c : cases) {
        wq->scaleImageTo(c.zoom);
        EXPECT_EQ(wq->window()->windowTitle(), c.title);
        EXPECT_FLOAT_EQ(wq->niveauZoom(), std::fabs(c.zoom));
        EXPECT_EQ(view->size(), QSize(int(128 * std::fabs(c.zoom)), int(26 * std::fabs(c.zoom))));
        // The standard frame fits the view (plus the scroll area's frame),
        // the top edge kept; the window takes it (within its minimum size).
        const int frame = 2 * wq->scrollView()->frameWidth();
        const QRect top = wq->window()->geometry();
        const QRect f = wq->windowWillUseStandardFrame(QRect(-5000, -5000, 20000, 20000));
        EXPECT_EQ(f.size(), view->size() + QSize(frame, frame));
        EXPECT_EQ(f.top(), top.top());
        EXPECT_EQ(wq->window()->width(),
                  std::max(f.width(), wq->window()->minimumSizeHint().width()));
    }
    // Larger than the screen: the default frame's height and width are taken.
    const QRect def(0, 0, 200, 150);
    wq->scaleImageTo(8);
    const QRect std8 = wq->windowWillUseStandardFrame(def);
    EXPECT_EQ(std8.height(), 150);
    EXPECT_EQ(std8.top(), 0);
    EXPECT_EQ(std8.width(), 200);
    EXPECT_EQ(std8.left(), 0);

    // An undone geometry change: the view takes size x |zoom|, the zoom stays.
    wq->scaleImageTo(1);
    wq->resetAfterUndo(QSize(64, 13), -2);
    EXPECT_EQ(view->size(), QSize(128, 26));
    EXPECT_FLOAT_EQ(wq->niveauZoom(), 1.0f);

    // A resize by the user keeps the view covering the visible area...
    wq->scaleImageTo(1);
    wq->window()->resize(600, 400);
    settle();
    const QSize v = view->size();
    EXPECT_GE(v.width(), 600 - 2 * wq->scrollView()->frameWidth() - 20);
    EXPECT_NEAR(double(v.height()) / v.width(), 26.0 / 128.0, 0.02);
    // ... and a view that fills it exactly is left as it is.
    wq->userResizedWindow();
    EXPECT_EQ(view->size(), v);

    // Pointer positions go out once the HDR viewer asked for them, y upwards.
    QList<QVariantMap> coords;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "coordChange", [&](const Notification& n) { coords << n.userInfo; }, wq);
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 5), QPointF(10, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
    EXPECT_TRUE(coords.isEmpty());
    installFakeControllers();
    wq->createHDRViewer();
    EXPECT_GE(doc.hasHDRViewer(), 0);
    QCoreApplication::sendEvent(view, &move);
    ASSERT_EQ(coords.size(), 1);
    EXPECT_FLOAT_EQ(coords[0].value("coordX").toFloat(), 10);
    EXPECT_FLOAT_EQ(coords[0].value("coordY").toFloat(), float(view->height() - 5));
    NotificationCenter::defaultCenter().removeObserver(token);
    doc.closeAllWindows();
    removeFakeControllers();
    settle();
}

// An image narrower than the window's menu bar: shown at its zoom in the
// middle of a window as wide as the bar, not stretched as if the user had
// widened the window; a narrower image later (after straightening) keeps
// the bar whole.
TEST(DocumentWindow, AnImageNarrowerThanTheMenuBarKeepsItsZoomAndTheBarItsTitles) {
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    doc.setFileName("/some/where/small.hdr");
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
    // The bar as the application's menu gives it: every title, and the
    // width that shows them all.
    // It comes once the window is made and fitted to its image, and widens
    // the window to show its titles, as the application's menu does.
    QWidget* w = wq->window();
    auto* bar = new QMenuBar(w);
    bar->setNativeMenuBar(false);
    for (const char* t : {"Tonvantara", "File", "Edit", "Image", "View", "Window", "Help"})
        bar->addMenu(t);
    bar->setProperty("widthForAllTitles", 420);
    w->layout()->setMenuBar(bar);
    w->resize(std::max(w->width(), 420), w->height() + bar->sizeHint().height());
    wq->showWindow();
    settle();
    WQImageView* view = wq->imageView();
    EXPECT_EQ(view->size(), QSize(128, 26)) << "shown at 100 %, not stretched";
    EXPECT_EQ(wq->window()->windowTitle(), "small.hdr (zoomed to 100%)");
    EXPECT_GE(wq->window()->width(), 420);
    const QWidget* viewport = wq->scrollView()->viewport();
    EXPECT_NEAR(view->x(), (viewport->width() - 128) / 2, 1) << "centred";
    // Straightened and cropped: a narrower image, the bar stays whole.
    wq->scaleImageTo(0.5f);
    settle();
    EXPECT_EQ(view->size(), QSize(64, 13));
    EXPECT_GE(wq->window()->width(), 420);
    EXPECT_GE(bar->width(), 420);
    const QRect help = bar->actionGeometry(bar->actions().last());
    EXPECT_TRUE(help.isValid() && help.right() < bar->width()) << "Help shows";
    wq->window()->grab().save(screens() + "/document_window_small_image.png");
    doc.closeAllWindows();
    settle();
}

TEST(DocumentWindow, ADocumentWithoutImageHasAnInvisibleWindow) {
    MyDocument doc;
    doc.setDocType("Radiance RGBE");
    auto* wq = new WQWindowController;
    doc.addWindowController(wq);
    doc.showWindows();
    EXPECT_FALSE(wq->isVisible());
    EXPECT_TRUE(wq->imageView()->image().isNull());
}

TEST(DocumentWindow, ALoadedFileShowsLoadingWhileItsImageIsMade) {
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    QStringList started;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "ImageProcessing",
        [&](const Notification& n) { started << n.userInfo.value("ProcessingStatus").toString(); });
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    auto* wq = new WQWindowController;
    doc.addWindowController(wq);
    wq->showWindow();
    settle();
    // Shown, then removed once the image was made.
    EXPECT_EQ(started, QStringList({"ProcessingStarted", "ProcessingCompleted"}));
    EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
    NotificationCenter::defaultCenter().removeObserver(token);
    doc.closeAllWindows();
    removeFakeControllers();
    settle();
}

// Closing the image window closes the document, also while the HDR viewer
// is open beside it: the save question comes first; Cancel closes nothing,
// Don't Save closes the document with all its windows.
TEST(DocumentWindow, ClosingTheImageWindowClosesTheDocumentWithItsViewer) {
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    QStringList asked;
    int answer = kAlertSecondButtonReturn;  // Cancel
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        asked << r.title;
        return AlertAnswer{answer};
    });
    DocumentController& dc = DocumentController::sharedDocumentController();
    auto* doc = static_cast<MyDocument*>(dc.addDocument(std::make_unique<MyDocument>()));
    ASSERT_TRUE(DocumentOpening::readFromURL(
        *doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    doc->setFileName("/some/where/merged.hdr");
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc->addWindowController(wq);
    wq->showWindow();
    wq->createHDRViewer();
    settle();
    ASSERT_GE(doc->hasHDRViewer(), 0);
    doc->undoManager()->push(new QUndoCommand("Merge"));  // an unsaved merge
    QPointer<MyDocument> alive(doc);
    QPointer<WindowController> window(wq);

    wq->window()->close();
    settle();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked.first().startsWith("Do you want to save the changes"));
    ASSERT_TRUE(alive);
    EXPECT_TRUE(window && window->isVisible());
    EXPECT_GE(doc->hasHDRViewer(), 0);
    EXPECT_EQ(doc->windowControllers().size(), 2u);

    answer = kAlertThirdButtonReturn;  // Don't Save
    wq->window()->close();
    settle();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_FALSE(alive) << "the document is closed";
    EXPECT_FALSE(window);
    const auto docs = dc.documents();
    EXPECT_TRUE(std::find(docs.begin(), docs.end(), doc) == docs.end());
    AlertPresenter::setResponder({});
    removeFakeControllers();
    settle();
}

TEST(CropNote, OkEndsTheModalRunWithOne) {
    AttentionController note;
    EXPECT_EQ(note.windowNibName(), "CropMessage");
    QTimer::singleShot(0, [&] {
        note.window()->grab().save(screens() + "/workflow_crop_note.png");
        note.envoiOK();
    });
    EXPECT_EQ(note.runModal(), 1);
}

// ---------------------------------------------------------------- save panel

TEST(SavePanel, SizeChoicesFollowTheImage) {
    using SavePanelModel::sizeItems;
    QStringList titles;
    for (const auto& i : sizeItems(1100, 800)) titles << i.title;
    EXPECT_EQ(titles, QStringList({"Full Size (1100 x 800)", "Half Size (550 x 400)",
                                   "Low-res (1024 x 744)", "Low-res (800 x 581)"}));
    // (W, H, the three low-resolution sizes)
    struct Case {
        int w, h;
        QSize lo[3];
    } cases[] = {{1100, 800, {{1280, 930}, {1024, 744}, {800, 581}}},
                 {2000, 3000, {{853, 1280}, {682, 1024}, {533, 800}}},
                 {4000, 4000, {{1280, 1280}, {1024, 1024}, {800, 800}}}};
    for (const Case& c : cases) {
        const QVariantMap lo = SavePanelModel::loResWithAndHeightFromOrig(c.w, c.h);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(QSize(lo.value(QString("WidthLoRes%1").arg(i + 1)).toInt(),
                            lo.value(QString("HeightLoRes%1").arg(i + 1)).toInt()),
                      c.lo[i])
                << c.w << "x" << c.h << " size " << i + 1;
    }
    EXPECT_TRUE(sizeItems(0, 800).isEmpty());

    WQWindowController wq;
    UserDefaults::standard().setObject("SaveWithSizeType", "LowRes2");
    wq.populateSaveSizeMenuForOrigW(1100, 800);
    EXPECT_EQ(wq.cmbSaveSize()->currentText(), "Low-res (1024 x 744)");
    EXPECT_EQ(wq.sizeForSavingFromOrigW(1100, 800), QVariantMap({{"WidthForSaving", 1024},
                                                                 {"HeightForSaving", 744},
                                                                 {"SaveWithSizeType", "LowRes2"}}));
    UserDefaults::standard().setObject("SaveWithSizeType", "LowRes1");  // not offered
    wq.populateSaveSizeMenuForOrigW(1100, 800);
    EXPECT_EQ(wq.cmbSaveSize()->currentIndex(), 0);
    wq.cmbSaveSize()->setCurrentIndex(1);
    EXPECT_EQ(wq.sizeForSavingFromOrigW(1100, 800).value("SaveWithSizeType"), "Half");
    wq.populateSaveSizeMenuForOrigW(0, 0);
    EXPECT_EQ(wq.cmbSaveSize()->count(), 0);
    EXPECT_TRUE(wq.sizeForSavingFromOrigW(0, 0).isEmpty());
    UserDefaults::standard().removeObject("SaveWithSizeType");
}

// The save panel shows the program's scheme, the dark one included, as the
// document window behind it does: the panel, its file list and its name
// field (once light in the dark scheme).
TEST(SavePanel, FollowsTheColourScheme) {
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
    const struct {
        const char* scheme;
        bool dark;
    } cases[] = {{"ColorSchemeDark", true}, {"ColorSchemeLight", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        UserDefaults::standard().setObject(DefaultsKey::kColorScheme, c.scheme);
        std::function<int(QFileDialog&)> check = [&](QFileDialog& panel) {
            panel.resize(900, 560);
            panel.show();
            QCoreApplication::processEvents();
            panel.grab().save(screens() + "/save_panel_" + (c.dark ? "dark" : "light") + ".png");
            const auto lightness = [](const QWidget* w, QPalette::ColorRole role) {
                return w->palette().color(role).lightness();
            };
            const auto* list = panel.findChild<QAbstractItemView*>("listView");
            const auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
            EXPECT_NE(list, nullptr);
            EXPECT_NE(name, nullptr);
            if (c.dark) {
                EXPECT_LT(lightness(&panel, QPalette::Window), 100);
                EXPECT_GT(lightness(&panel, QPalette::WindowText), 150);
                if (list) {
                    EXPECT_LT(lightness(list, QPalette::Base), 100);
                }
                if (name) {
                    EXPECT_LT(lightness(name, QPalette::Base), 100);
                    EXPECT_GT(lightness(name, QPalette::Text), 150);
                }
            } else {
                EXPECT_GT(lightness(&panel, QPalette::Window), 150);
                EXPECT_LT(lightness(&panel, QPalette::WindowText), 100);
            }
            return int(QDialog::Rejected);
        };
        bool shown = false;
        WQWindowController::setPanelRunnerForTesting([&, check = std::move(check)](QFileDialog& p) {
            shown = true;
            return check(p);
        });
        DocumentSaving::saveHDR(doc);
        EXPECT_TRUE(shown) << "no save panel";
    }
    WQWindowController::setPanelRunnerForTesting({});
    UserDefaults::standard().removeObject(DefaultsKey::kColorScheme);
}

namespace {

enum class By { Mouse, Keyboard };

// What the save panel showed when it came up.
struct PanelShown {
    QString folder;
    QString name;
};

QLineEdit* nameField(QFileDialog& panel) {
    return panel.findChild<QLineEdit*>("fileNameEdit");
}

// Shows the panel as the program does and notes where it opened.
PanelShown showPanel(QFileDialog& panel) {
    panel.resize(900, 560);
    panel.show();
    panel.activateWindow();
    settle();
    return {panel.directory().absolutePath(), nameField(panel) ? nameField(panel)->text() : ""};
}

// Types `name` over the name field and presses Save.
int typeNameAndSave(QFileDialog& panel, const QString& name) {
    QLineEdit* field = nameField(panel);
    if (!field) return QDialog::Rejected;
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, name);
    auto* buttons = panel.findChild<QDialogButtonBox*>("buttonBox");
    QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
    if (!save) return QDialog::Rejected;
    QTest::mouseClick(save, Qt::LeftButton);
    settle();
    return panel.result();
}

// Picks entry `format` of the Format pop-up and saves, as a user does: by
// mouse (the pop-up's list, then Save), or by keyboard (arrows on the
// pop-up, then Return in the name field). `shot`: a screenshot of the panel
// with the format chosen.
int chooseFormatAndSave(QFileDialog& panel, int format, By by, const QString& shot) {
    auto* formats = panel.findChild<QComboBox*>("cmbFormat");
    QLineEdit* field = nameField(panel);
    auto* buttons = panel.findChild<QDialogButtonBox*>("buttonBox");
    QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
    if (!formats || !field || !save) return QDialog::Rejected;
    if (by == By::Mouse) {
        QTest::mouseClick(formats, Qt::LeftButton);
        QAbstractItemView* list = formats->view();
        if (!waitFor([&] { return list->isVisible(); }, tvtest::kWindowWaitMs))
            return QDialog::Rejected;
        // The list lets go of the release of the click that opened it for a
        // double-click's time.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        const QRect item = list->visualRect(list->model()->index(format, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
        waitFor([&] { return !list->isVisible(); }, tvtest::kWindowWaitMs);
    } else {
        formats->setFocus();
        for (int guard = 0; formats->currentIndex() != format && guard < 8; ++guard)
            QTest::keyClick(formats, formats->currentIndex() < format ? Qt::Key_Down : Qt::Key_Up);
        field->setFocus();
    }
    settle();
    if (!shot.isEmpty()) panel.grab().save(screens() + "/" + shot + ".png");
    if (by == By::Mouse)
        QTest::mouseClick(save, Qt::LeftButton);
    else
        QTest::keyClick(field, Qt::Key_Return);
    settle();
    return panel.result();
}

std::string kindOf(const fs::path& file) {
    if (file.extension() == ".exr") {
        const auto r = tvtest::run_tool({"exrheader", file.string()});
        return r.exitCode == 0 ? "EXR" : "not EXR: " + r.err;
    }
    const auto r = tvtest::run_tool({"identify", "-format", "%m %z", file.string()});
    return r.exitCode == 0 ? r.out : "unreadable: " + r.err;
}

// A document of `bps` bits in `folder` (8: a JPEG photograph opened from
// there; 16: a 16-bit picture named as one there; 32: a Radiance image
// opened from there), in a document window of its own.
void makeDocument(MyDocument& doc, int bps, const fs::path& folder) {
    if (bps == 16) {
        const int w = 40, h = 30;
        auto bmp = WQBitmap::make(w, h, 3, 16, false, "NSCalibratedRGBColorSpace");
        for (size_t i = 0; i < bmp->pixels.size(); ++i) bmp->pixels[i] = uint8_t(i * 7);
        doc.setImageDataLDR(std::move(bmp));
        doc.setSpp(3);
        doc.setW(w);
        doc.setH(h);
        doc.setBps(16);
        doc.setFileName(q(folder / "bracket_merge.tif"));
    } else {
        const bool hdr = bps == 32;
        const fs::path src =
            tvtest::fixtures() / (hdr ? "radiance_mesh_cyl_render.hdr" : "exif_canon_s40_mm.jpg");
        const fs::path copy = folder / (hdr ? "render.hdr" : "photo.jpg");
        fs::copy_file(src, copy);
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(copy), hdr ? "Radiance RGBE" : "JPEG"));
    }
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
}

int saveAs(MyDocument& doc) {
    return doc.bps() == 32 ? DocumentSaving::saveHDR(doc) : DocumentSaving::saveDocumentAs(doc);
}

}  // namespace

// Save As after a first save as x.jpg: the panel shows x.jpg selected in
// its list; a format chosen in the pop-up (by mouse, or by keyboard and
// Return in the name field) changes the name to that format's, and the file
// written is that one, in that format, while x.jpg stays as it was. The
// list's selection used to win: the panel returned x.jpg, which was
// rewritten as JPEG under a question about replacing x.jpg. The panel opens
// in the document's folder (not the folder last saved to elsewhere, nor the
// program's working folder) with the document's name proposed.
TEST(SavePanel, AnotherFormatWritesItsOwnFileAndLeavesTheFirst) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("exrheader");
    const struct Case {
        int bps;
        const char* proposed;  // the name the first panel proposes
        const char* first;     // the first save
        int format;            // the entry chosen for the second
        const char* written;
        const char* kind;  // identify's "%m %z", or EXR
    } cases[] = {
        {8, "photo.jpg", "x.jpg", 1, "x.tif", "TIFF 8"},
        {16, "bracket_merge.jpg", "x.jpg", 0, "x.tif", "TIFF 16"},
        {16, "bracket_merge.jpg", "x.jpg", 1, "x.tif", "TIFF 8"},
        {32, "render.hdr", "x.hdr", 1, "x.exr", "EXR"},
        {32, "render.hdr", "x.hdr", 2, "x.tif", "TIFF 32"},
    };
    tvtest::TempDir elsewhere;  // the working folder, and the last save's
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(q(elsewhere.path())));
    QStringList questions;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        questions << r.title;
        return AlertAnswer{kAlertFirstButtonReturn};  // Replace; Save for the float TIFF
    });
    for (const Case& c : cases)
        for (const By by : {By::Mouse, By::Keyboard}) {
            const std::string name = std::to_string(c.bps) + "-bit to " + c.written + " (" +
                                     c.kind + ") by " + (by == By::Mouse ? "mouse" : "keyboard");
            SCOPED_TRACE(name);
            for (const char* key :
                 {"LastSaveFormat8bit", "LastSaveFormat16bit", "DefaultSaveFileFormatHDR",
                  "checkOpenSavedImage", "checkOpenSavedHdrImage"})
                UserDefaults::standard().removeObject(key);
            UserDefaults::standard().setObject(DefaultsKey::kLastSaveDirectory,
                                               q(elsewhere.path()));
            UserDefaults::standard().setObject(DefaultsKey::kLastSaveDirectory32bit,
                                               q(elsewhere.path()));
            tvtest::TempDir dir;
            const fs::path folder = dir / "photos";
            fs::create_directories(folder);
            MyDocument doc;
            makeDocument(doc, c.bps, folder);
            if (HasFatalFailure()) break;

            PanelShown shown;
            WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
                shown = showPanel(panel);
                return typeNameAndSave(panel, c.first);
            });
            ASSERT_GT(saveAs(doc), 0);
            EXPECT_EQ(shown.folder, q(folder));
            EXPECT_EQ(shown.name, c.proposed);
            const fs::path first = folder / c.first;
            const auto firstBytes = tvtest::read_file(first);
            ASSERT_FALSE(firstBytes.empty());
            // By keyboard the file of the chosen format is there already:
            // the question names it, not the first.
            const fs::path written = folder / c.written;
            if (by == By::Keyboard) {
                const std::string stale = "an older file";
                tvtest::write_file(written, stale.data(), stale.size());
            }

            questions.clear();
            WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
                shown = showPanel(panel);
                const bool shot = c.bps == 8;
                return chooseFormatAndSave(panel, c.format, by,
                                           shot ? QString("save_as_format_changed_by_%1")
                                                      .arg(by == By::Mouse ? "mouse" : "keyboard")
                                                : QString());
            });
            ASSERT_GT(saveAs(doc), 0);
            EXPECT_EQ(shown.folder, q(folder));
            EXPECT_EQ(shown.name, c.first);
            EXPECT_EQ(kindOf(written), c.kind);
            EXPECT_EQ(tvtest::read_file(first), firstBytes) << c.first << " was written again";
            for (const QString& question : questions)
                EXPECT_FALSE(question.contains(c.first)) << question.toStdString();
            if (by == By::Keyboard) {
                EXPECT_TRUE(questions.contains(
                    QString("%1 already exists. Do you want to replace it?").arg(c.written)))
                    << questions.join(" | ").toStdString();
            }
            // Nothing else was written, here or in the working folder.
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(folder))
                names.insert(e.path().filename().string());
            std::set<std::string> wanted{c.first, c.written};
            if (c.bps != 16) wanted.insert(c.bps == 32 ? "render.hdr" : "photo.jpg");
            EXPECT_EQ(names, wanted);
            EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        }
    WQWindowController::setPanelRunnerForTesting({});
    AlertPresenter::setResponder({});
    QDir::setCurrent(startedIn);
}

// Where the save panel opens when the document has no folder of its own:
// the folder last saved to, else the home folder; never the program's
// working folder (a relative name names nothing).
TEST(SavePanel, WithoutTheDocumentsFolderItOpensInTheFolderLastSavedTo) {
    tvtest::TempDir dir, working;
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(q(working.path())));
    fs::create_directories(dir / "photos");
    fs::create_directories(dir / "saved");
    const struct Case {
        QString document;  // the document's file name
        QString remembered;
        QString opens;
    } cases[] = {
        {q(dir / "photos/IMG_1.jpg"), q(dir / "saved"), q(dir / "photos")},
        // The file has gone since: its folder is still the document's.
        {q(dir / "photos/gone.jpg"), q(dir / "saved"), q(dir / "photos")},
        {q(dir / "gone/IMG_1.jpg"), q(dir / "saved"), q(dir / "saved")},
        {"IMG_1.jpg", q(dir / "saved"), q(dir / "saved")},
        {"", q(dir / "saved"), q(dir / "saved")},
        {"", "", QDir::homePath()},
        {"IMG_1.jpg", "saved", QDir::homePath()},
    };
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", dir / "photos/IMG_1.jpg");
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", working / "IMG_1.jpg");
    fs::create_directories(working / "saved");
    for (const Case& c : cases) {
        SCOPED_TRACE(("document \"" + c.document + "\", last saved to \"" + c.remembered + "\"")
                         .toStdString());
        MyDocument doc;
        auto bmp = WQBitmap::make(8, 6, 3, 8, false, "NSCalibratedRGBColorSpace");
        doc.setImageDataLDR(std::move(bmp));
        doc.setSpp(3);
        doc.setW(8);
        doc.setH(6);
        doc.setBps(8);
        doc.setFileName(c.document);
        auto* wq = new WQWindowController;
        wq->setSkipProgress(true);
        doc.addWindowController(wq);
        UserDefaults::standard().setObject(DefaultsKey::kLastSaveDirectory, c.remembered);
        QString opened;
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            opened = panel.directory().absolutePath();
            return int(QDialog::Rejected);
        });
        EXPECT_EQ(DocumentSaving::saveDocumentAs(doc), 0);
        EXPECT_EQ(opened, c.opens);
    }
    WQWindowController::setPanelRunnerForTesting({});
    UserDefaults::standard().removeObject(DefaultsKey::kLastSaveDirectory);
    QDir::setCurrent(startedIn);
}

// The program's HDR saves onto a FAT folder mounted through FUSE, whose
// file system keeps no file modes, hard links or exclusive renames: every
// HDR format is saved, then saved again over the file (the user chose to
// replace it), whole each time as an outside reader shows, and nothing else
// is left in the folder.
TEST(FatFolder, TheProgramSavesEveryHdrFormatOntoIt) {
    tvtest::TempDir dir;
    const fs::path folder = dir / "fat";
    tvtest::FatMount fat(dir.path(), folder, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
    AlertPresenter::setResponder(
        [](const AlertRequest&) { return AlertAnswer{kAlertFirstButtonReturn}; });
    struct Save {
        int format;
        const char* ext;
        const char* tool;
        const char* wanted;
    } saves[] = {{0, ".hdr", "identify", "HDR"},
                 {1, ".exr", "exrheader", "compression"},
                 {2, ".tif", "tiffinfo", "Bits/Sample: 32"}};
    for (const Save& s : saves) {
        SCOPED_TRACE(s.ext);
        if (!tvtest::have_tool(s.tool)) continue;
        const fs::path out = folder / (std::string("saved") + s.ext);
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(s.format);
            panel.selectFile(q(folder / "saved"));
            return int(QDialog::Accepted);
        });
        for (int round = 0; round < 2; ++round) {
            ASSERT_GT(DocumentSaving::saveHDR(doc), 0) << "round " << round;
            const auto r = tvtest::run_tool({s.tool, out.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE((r.out + r.err).find(s.wanted), std::string::npos) << r.out << r.err;
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_EQ(e.path(), out) << "left behind";
        }
        fs::remove(out);
    }
    WQWindowController::setPanelRunnerForTesting({});
    AlertPresenter::setResponder({});
}

namespace {

// XDG application folders of the test's own with .desktop fixtures: two
// that open saved images (one of them HDR only), a hidden one and one
// without Exec; the viewer records its arguments.
class AppFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        oldHome_ = qgetenv("XDG_DATA_HOME");
        oldDirs_ = qgetenv("XDG_DATA_DIRS");
        fs::create_directories(dir_ / "home/applications");
        fs::create_directories(dir_ / "sys/applications");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir_ / "home").string()));
        qputenv("XDG_DATA_DIRS", QByteArray::fromStdString((dir_ / "sys").string()));
        script_ = dir_ / "record-args";
        writeText(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               (dir_ / "args.txt").string() + ".part\"\nmv \"" +
                               (dir_ / "args.txt").string() + ".part\" \"" +
                               (dir_ / "args.txt").string() + "\"\n");
        fs::permissions(script_, fs::perms::owner_all);
        entry("home", "viewer.desktop", "Image Viewer", script_.string() + " --view %f --icon %i",
              "image/jpeg;image/tiff;image/x-exr;");
        entry("sys", "hdrtool.desktop", "HDR Tool", script_.string() + " %U",
              "image/vnd.radiance;");
        entry("sys", "hidden.desktop", "Hidden Tool", script_.string() + " %f",
              "image/jpeg;image/vnd.radiance;", "Hidden=true\n");
        entry("sys", "noexec.desktop", "No Exec", "", "image/jpeg;");
        // The user's entry shadows a system entry of the same name.
        entry("sys", "viewer.desktop", "Old Viewer", script_.string() + " %f", "image/png;");
        UserDefaults::standard().removeObject("appForOpeningSavedHdrImage");
        UserDefaults::standard().removeObject("checkOpenSavedHdrImage");
    }
    void TearDown() override {
        qputenv("XDG_DATA_HOME", oldHome_);
        qputenv("XDG_DATA_DIRS", oldDirs_);
        WQWindowController::setPanelRunnerForTesting({});
    }
    static void writeText(const fs::path& p, const std::string& s) {
        tvtest::write_file(p, s.data(), s.size());
    }
    void entry(const char* folder, const char* file, const char* name, const std::string& exec,
               const char* mime, const char* extra = "") {
        std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\n";
        if (!exec.empty()) text += "Exec=" + exec + "\n";
        text += "MimeType=" + std::string(mime) + "\n" + extra;
        const fs::path p = dir_ / folder / "applications" / file;
        writeText(p, text);
        paths_[file + std::string(folder)] = p;
    }
    tvtest::TempDir dir_;
    fs::path script_;
    QByteArray oldHome_, oldDirs_;
    std::map<std::string, fs::path> paths_;
};

}  // namespace

TEST_F(AppFolders, TheFixturesAreValidDesktopEntries) {
    TV_REQUIRE_TOOL("desktop-file-validate");
    for (const char* f : {"viewer.desktop", "hdrtool.desktop"}) {
        const auto r = tvtest::run_tool(
            {"desktop-file-validate",
             (dir_ / (std::string(f) == "viewer.desktop" ? "home" : "sys") / "applications" / f)
                 .string()});
        EXPECT_EQ(r.exitCode, 0) << f << ": " << r.out << r.err;
    }
}

TEST_F(AppFolders, TheSavedHdrImageOpensInTheChosenApplication) {
    MyDocument doc;
    ASSERT_TRUE(DocumentOpening::readFromURL(
        doc, q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr"), "Radiance RGBE"));
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc.addWindowController(wq);
    const fs::path out = dir_ / "saved image (1).hdr";
    QStringList appTitles;
    bool sizeShown = true;
    WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
        EXPECT_TRUE(panel.testOption(QFileDialog::DontUseNativeDialog));
        auto* apps = panel.findChild<QComboBox*>("cmbApp");
        EXPECT_NE(apps, nullptr);
        if (!apps) return int(QDialog::Rejected);
        for (int i = 0; i < apps->count(); ++i) appTitles << apps->itemText(i);
        sizeShown = !panel.findChild<QComboBox*>("cmbSaveSize")->isHidden();
        panel.findChild<QCheckBox*>("chkOpenSaved")->setChecked(true);
        apps->setCurrentIndex(1);
        panel.grab().save(screens() + "/workflow_save_panel.png");
        panel.selectFile(q(out.parent_path() / out.stem()));
        return int(QDialog::Accepted);
    });
    ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
    // HDR mode: the entries of the HDR kinds, by Name, then "Add application...".
    EXPECT_EQ(appTitles, QStringList({"Image Viewer", "HDR Tool", "Add application..."}));
    EXPECT_FALSE(sizeShown);
    ASSERT_TRUE(fs::exists(out));
    // The application was started with the path as one argument.
    QElapsedTimer clock;
    clock.start();
    const fs::path args = dir_ / "args.txt";
    while (!fs::exists(args) && clock.elapsed() < 20000) QCoreApplication::processEvents();
    ASSERT_TRUE(fs::exists(args));
    const auto bytes = tvtest::read_file(args);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), out.string() + "\n");
    EXPECT_EQ(UserDefaults::standard().stringForKey("appForOpeningSavedHdrImage"),
              q(paths_["hdrtool.desktopsys"]));
    EXPECT_EQ(UserDefaults::standard().stringForKey("checkOpenSavedHdrImage"), "YES");

    // Outside readers take the file.
    if (tvtest::have_tool("identify")) {
        const auto r = tvtest::run_tool({"identify", out.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("128x26"), std::string::npos) << r.out;
    }
    if (tvtest::have_tool("pfsin")) {
        EXPECT_EQ(tvtest::run_redirected({"pfsin", out.string()}, {}, dir_ / "pfs.out"), 0);
    }

    // Cancelled: nothing, and the out-arguments stay as the caller set them.
    WQWindowController::setPanelRunnerForTesting(
        [](QFileDialog&) { return int(QDialog::Rejected); });
    int format = 7, app = 9;
    EXPECT_TRUE(wq->showSavePanel({"JPEG", "TIFF"}, 0, &format, 0, &app).isNull());
    EXPECT_EQ(format, 7);
    EXPECT_EQ(app, 9);
    doc.closeAllWindows();
    settle();
}

TEST_F(AppFolders, TheListKeepsTheDefaultAndAddsAnApplication) {
    WQWindowController wq;
    // A remembered application that no entry lists is shown last, selected.
    const fs::path other = dir_ / "other.desktop";
    writeText(other, "[Desktop Entry]\nType=Application\nName=Other\nExec=true %f\n");
    UserDefaults::standard().setObject("appForOpeningSavedImage", q(other));
    WQWindowController::setPanelRunnerForTesting(
        [](QFileDialog&) { return int(QDialog::Rejected); });
    int format = 0, app = 0;
    wq.showSavePanel({"JPEG", "TIFF"}, 0, &format, 0, &app);
    QStringList titles;
    for (int i = 0; i < wq.cmbApp()->count(); ++i) titles << wq.cmbApp()->itemText(i);
    EXPECT_EQ(titles, QStringList({"Image Viewer", "Other", "Add application..."}));
    EXPECT_EQ(wq.cmbApp()->currentIndex(), 1);
    EXPECT_EQ(wq.appPaths().size(), 2);
    EXPECT_FALSE(wq.cmbApp()->isEnabled()) << "the open-with box is off";
    EXPECT_TRUE(wq.appPathsForOpeningSavedImage().isEmpty());
    wq.setOpenSaved(true);
    EXPECT_TRUE(wq.cmbApp()->isEnabled());
    EXPECT_EQ(wq.appPathsForOpeningSavedImage().size(), 2);

    // "Add application..." picks a .desktop file and puts it before itself.
    WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
        EXPECT_EQ(panel.windowTitle(), "Add imaging application");
        panel.selectFile(q(paths_["hdrtool.desktopsys"]));
        return int(QDialog::Accepted);
    });
    wq.cmbApp()->setCurrentIndex(2);
    wq.setApp();
    titles.clear();
    for (int i = 0; i < wq.cmbApp()->count(); ++i) titles << wq.cmbApp()->itemText(i);
    EXPECT_EQ(titles, QStringList({"Image Viewer", "Other", "HDR Tool", "Add application..."}));
    EXPECT_EQ(wq.cmbApp()->currentIndex(), 2);
    EXPECT_EQ(wq.appPaths().last(), q(paths_["hdrtool.desktopsys"]));
    // Cancelled: nothing changes.
    WQWindowController::setPanelRunnerForTesting(
        [](QFileDialog&) { return int(QDialog::Rejected); });
    wq.cmbApp()->setCurrentIndex(3);
    wq.setApp();
    EXPECT_EQ(wq.cmbApp()->count(), 4);
    UserDefaults::standard().removeObject("appForOpeningSavedImage");
}
