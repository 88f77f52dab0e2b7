// The Finishing Touch window on real photographs, offscreen: presets and
// controls, the preview queue, the undo step, "Final" at 8 and 16 bits,
// the crop drawn on the document window, undo from outside, the hand-back
// to a host, screenshots of each tab.
#include "WindowKeys.h"
#include "test_support.h"
#include "x_input.h"

#include "AdjustmentsInterfaces.h"
#include "BatchCore.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "FinalTouchController.h"
#include "FinishingPipeline.h"
#include "Keys.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"
#include "WQWindowController.h"
#include "window_waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QUndoCommand>
#include <QUndoStack>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace finishing;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

fs::path screens() {
    const fs::path p = tvtest::build_dir() / "screens";
    fs::create_directories(p);
    return p;
}

// The undo step a Process result leaves on the document.
class ProcessStep : public QUndoCommand {
  public:
    ProcessStep() : QUndoCommand("HDR Adjustments") {}
    int id() const override { return kHdrAdjustmentsUndoId; }
};

class FinalTouchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        ShellControllers& m = ShellControllers::shared();
        m.wqWindowController = [] { return std::make_unique<WQWindowController>(); };
        m.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
        FinalTouchController::setContrastCurveBuilder(&tvbatch::getContrastCurveLUT);
        AlertPresenter::installForPlatformAlerts();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title;
            return AlertAnswer{};
        });
        UserDefaults::standard().removeObject("FinalTouchSettings");
        UserDefaults::standard().removeObject("FinalTouchWindowRelativePosit");
        UserDefaults::standard().setObject("MaxNumberOfCores", 4);
    }
    void TearDown() override {
        FinalTouchController::setPreviewDelayForTesting({});
        FinalTouchController::setHostHooks({});
        DocumentSaving::setApplicationHooks({});
        AlertPresenter::setResponder({});
        WQWindowController::setPanelRunnerForTesting({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    // Opens the photograph with its document window.
    void open(MyDocument& doc, const char* file) {
        const fs::path p = tvtest::shared_testdata() / file;
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(p), DocumentOpening::typeNameForPath(q(p))))
            << file;
        doc.makeWindowControllers();
        doc.showWindows();
        ASSERT_NE(doc.wqController(), nullptr);
    }
    static FinalTouchController* window(MyDocument& doc, const QString& tab = QString()) {
        DocumentCommands::performPostProcess(doc, tab);
        const int i = doc.hasWinCtrl("FinalTouch");
        return i < 0 ? nullptr : qobject_cast<FinalTouchController*>(doc.windowControllerAt(i));
    }
    static WQImageView* view(MyDocument& doc) {
        return static_cast<WQWindowController*>(doc.wqController())->imageView();
    }
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    QStringList alerts;
};

}  // namespace

// Every command that changes the size of the picture, followed by every
// zoom command, a reduction and an undo: the window's picture keeps the
// document's shape and the title's figure is the window's true scale (a
// view sized from the picture before the command showed the new one
// squeezed into the old shape). The photograph of the issue's walk,
// samples/venice/IMG_4211.jpg (720 x 1080); Edit > Crop of an HDR picture on
// the atrium (1024 x 676). Screenshots under build/screens/.
TEST_F(FinalTouchTest, EveryZoomAfterASizeChangeShowsTheDocumentsShape) {
    TV_REQUIRE_TESTDATA();
    const QString venice = q(fs::path(TV_SOURCE_DIR) / "samples/venice/IMG_4211.jpg");
    const QString atrium = q(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr");
    ModalRunner::setResponder([](WindowController&) { return 1; });  // the unwrap's OK
    // A drag on the document window's view from and to fractions of it.
    const auto drag = [](WQImageView* v, QPointF a, QPointF b, Qt::KeyboardModifiers keys) {
        const QPoint from(int(v->width() * a.x()), int(v->height() * a.y()));
        const QPoint to(int(v->width() * b.x()), int(v->height() * b.y()));
        QTest::mousePress(v, Qt::LeftButton, keys, from);
        for (int i = 0; i <= 10; ++i) QTest::mouseMove(v, from + (to - from) * i / 10);
        QTest::mouseRelease(v, Qt::LeftButton, keys, to);
    };
    const struct Case {
        const char* name;
        const QString* file;
        std::function<void(MyDocument&)> command;
    } cases[] = {
        {"unwrap", &venice, [](MyDocument& d) { ASSERT_TRUE(DocumentCommands::remap(d)); }},
        {"rotate", &venice, [](MyDocument& d) { ASSERT_TRUE(DocumentCommands::rotate(d, 90)); }},
        {"edit_crop_hdr", &atrium,
         [&](MyDocument& d) {
             drag(view(d), {0.1, 0.1}, {0.4, 0.9}, Qt::ControlModifier);
             ASSERT_TRUE(DocumentCommands::crop(d));
         }},
        {"edit_crop_finishing", &venice,
         [&](MyDocument& d) {
             DocumentCommands::crop(d);  // an 8-bit picture: Finishing Touch's crop page
             const int i = d.hasWinCtrl("FinalTouch");
             ASSERT_GE(i, 0);
             auto* ft = qobject_cast<FinalTouchController*>(d.windowControllerAt(i));
             ASSERT_EQ(ft->tabView()->currentIndex(), 2);
             drag(view(d), {0.1, 0.3}, {0.9, 0.6}, {});
             ASSERT_TRUE(ft->cropApplyButton()->isEnabled());
             QTest::mouseClick(ft->cropApplyButton(), Qt::LeftButton);
             QTest::mouseClick(ft->doneButton(), Qt::LeftButton);
             settle();
         }},
        {"straighten", &venice,
         [&](MyDocument& d) {
             FinalTouchController* ft = window(d);
             ASSERT_NE(ft, nullptr);
             QTest::mouseClick(ft->tabButton(3), Qt::LeftButton);
             QLineEdit* rotation = ft->textField(3, 1);
             rotation->selectAll();
             QTest::keyClicks(rotation, "8");
             QTest::keyClick(rotation, Qt::Key_Return);
             ft->waitForPreviews();
             QTest::mouseClick(ft->doneButton(), Qt::LeftButton);
             settle();
         }},
    };
    const struct Step {
        const char* name;
        std::function<void(MyDocument&)> run;
    } steps[] = {
        {"zoom_in", [](MyDocument& d) { DocumentCommands::zoomIn(d); }},
        {"zoom_out", [](MyDocument& d) { DocumentCommands::zoomOut(d); }},
        {"actual_size", [](MyDocument& d) { DocumentCommands::zoom100(d); }},
        {"fit_to_screen", [](MyDocument& d) { DocumentCommands::zoomNormal(d); }},
        {"reduce_noise",
         [](MyDocument& d) {
             const int steps = d.undoManager()->count();
             ASSERT_TRUE(DocumentCommands::reduceNoise(d));
             ASSERT_TRUE(QTest::qWaitFor([&] { return d.undoManager()->count() > steps; }, 120000));
             settle();
         }},
        {"undo_noise", [](MyDocument& d) { d.undoManager()->undo(); }},
        {"undo_command", [](MyDocument& d) { d.undoManager()->undo(); }},
        {"zoom_in_again", [](MyDocument& d) { DocumentCommands::zoomIn(d); }},
    };
    // The view shows the whole picture at the title's scale.
    const auto check = [](MyDocument& d, const char* when) {
        SCOPED_TRACE(when);
        auto* wq = static_cast<WQWindowController*>(d.wqController());
        WQImageView* v = wq->imageView();
        const QSize pic(d.wImage(), d.hImage());
        EXPECT_EQ(v->tailleImage(), QSizeF(pic));
        EXPECT_EQ(v->image().size(), pic);
        const double scale = double(v->width()) / pic.width();
        EXPECT_NEAR(double(v->height()) / pic.height(), scale, 1.5 / pic.height())
            << "view " << v->width() << " x " << v->height() << ", picture " << pic.width() << " x "
            << pic.height();
        const QRegularExpressionMatch m =
            QRegularExpression(R"(\(zoomed to (\d+)%\)$)").match(wq->window()->windowTitle());
        // The window holds the picture without scrolling where the screen
        // has the room, and adds no band beside it.
        const QSize port = wq->scrollView()->viewport()->size();
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        if (v->width() < room.width() - 100 && v->height() < room.height() - 100) {
            EXPECT_LE(std::abs(port.width() - v->width()), 2)
                << "viewport " << port.width() << " x " << port.height();
            EXPECT_LE(std::abs(port.height() - v->height()), 2)
                << "viewport " << port.width() << " x " << port.height();
        }
        ASSERT_TRUE(m.hasMatch()) << wq->window()->windowTitle().toStdString();
        EXPECT_NEAR(m.captured(1).toInt(), scale * 100, 1.0)
            << wq->window()->windowTitle().toStdString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MyDocument doc;
        ASSERT_TRUE(
            DocumentOpening::readFromURL(doc, *c.file, DocumentOpening::typeNameForPath(*c.file)));
        doc.setFileName(*c.file);
        doc.makeWindowControllers();
        doc.showWindows();
        ASSERT_NE(doc.wqController(), nullptr);
        settle();
        const QSize before(doc.wImage(), doc.hImage());
        c.command(doc);
        settle();
        ASSERT_NE(QSize(doc.wImage(), doc.hImage()), before) << "the command kept the size";
        check(doc, "after the command");
        QWidget* w = doc.wqController()->window();
        for (const Step& s : steps) {
            s.run(doc);
            settle();
            check(doc, s.name);
            w->grab().save(
                q(screens() / (std::string("size_change_") + c.name + "_" + s.name + ".png")));
        }
        doc.closeAllWindows();
        settle();
    }
    ModalRunner::setResponder({});
}

TEST_F(FinalTouchTest, ContrastPresetsNoneAndTheCustomMark) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(0);
    QComboBox* presets = ft->contrastPresetPopUp();
    ASSERT_EQ(presets->itemText(2), "Very Mild Contrast");
    ASSERT_EQ(presets->itemText(6), "Extreme Contrast");

    ft->chooseContrastPreset(4);  // "Medium Contrast"
    EXPECT_EQ(ft->slider(0, 0)->value(), -50);
    EXPECT_EQ(ft->slider(0, 3)->value(), 25);
    EXPECT_EQ(ft->textField(0, 0)->text(), "-50");
    EXPECT_EQ(presets->currentText(), "Medium Contrast");
    const std::vector<uint16_t> medium = ft->curveLUT();
    EXPECT_EQ(medium, tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f));
    // Smooth and monotone, the middle kept, the quarter darkened.
    for (size_t i = 1; i < 65536; ++i) ASSERT_LE(medium[i - 1], medium[i]) << i;
    EXPECT_NEAR(medium[32768], 32768, 2);
    EXPECT_LT(medium[16384], 14000);

    // A slider move after a preset shows a disabled "Custom".
    ft->slider(0, 0)->setValue(-40);
    ft->waitForPreviews();
    EXPECT_EQ(presets->currentText(), "Custom");
    EXPECT_EQ(presets->currentIndex(), presets->count() - 1);
    // Opening the pop-up takes it away again.
    ft->selectPresetContrastNotif();
    EXPECT_NE(presets->itemText(presets->count() - 1), "Custom");

    // "None" resets the sliders and the curve.
    ft->chooseContrastPreset(0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ft->slider(0, i)->value(), 0);
    EXPECT_EQ(ft->curveLUT(), identityCurve());
    EXPECT_EQ(presets->currentIndex(), 0);

    // One slider up and back to 0: the identity again, and "None".
    ft->slider(0, 3)->setValue(10);
    ft->waitForPreviews();
    EXPECT_EQ(presets->currentText(), "Custom");
    ft->slider(0, 3)->setValue(0);
    ft->waitForPreviews();
    EXPECT_EQ(ft->curveLUT(), identityCurve());
    EXPECT_EQ(presets->currentIndex(), 0);
    ft->clickCancel();
    settle();
}

TEST_F(FinalTouchTest, SharpeningPresetEnablesItsControlsAndRendersOnce) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(1);
    EXPECT_FALSE(ft->slider(1, 1)->isEnabled());  // amount 0
    const int before = ft->renderCount();
    ft->chooseSharpenPreset(4);  // "Strong Sharpening"
    EXPECT_EQ(ft->renderCount(), before + 1);
    EXPECT_EQ(ft->slider(1, 0)->value(), 150);
    EXPECT_EQ(ft->slider(1, 1)->value(), 3);
    EXPECT_EQ(ft->slider(1, 2)->value(), 2);
    EXPECT_TRUE(ft->slider(1, 1)->isEnabled());
    EXPECT_TRUE(ft->textField(1, 2)->isEnabled());
    EXPECT_EQ(ft->sharpenPresetPopUp()->currentText(), "Strong Sharpening");
    EXPECT_TRUE(ft->hasSharpenAdjustments());

    // A typed amount of 0 disables radius and threshold.
    ft->textField(1, 0)->setText("0");
    emit ft->textField(1, 0)->editingFinished();
    ft->waitForPreviews();
    EXPECT_FALSE(ft->slider(1, 1)->isEnabled());
    EXPECT_FALSE(ft->textField(1, 2)->isEnabled());
    // Reset of the tab's controls: amount 0, radius 1, threshold 0.
    ft->resetProcess(1);
    EXPECT_EQ(ft->slider(1, 1)->value(), 1);
    EXPECT_EQ(ft->slider(1, 2)->value(), 0);
    ft->clickCancel();
    settle();
}

TEST_F(FinalTouchTest, TypedValuesAreClampedAndOtherTabsIgnored) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(0);
    ft->showContrastOptions(true);
    ASSERT_EQ(ft->slider(0, 3)->maximum(), 100);
    ft->textField(0, 3)->setText("500");
    emit ft->textField(0, 3)->editingFinished();
    ft->waitForPreviews();
    EXPECT_EQ(ft->slider(0, 3)->value(), 100);
    EXPECT_EQ(ft->textField(0, 3)->text(), "100");
    EXPECT_EQ(ft->curveLUT(), tvbatch::getContrastCurveLUT(0, 0, 0, 1.0f));

    // A sharpening event while the contrast tab is shown changes nothing...
    const int renders = ft->renderCount();
    ft->handleSettingControlChangeFor(
        {{"ProcessType", 1}, {"ParamIndex", 0}, {"ControlType", "DisplayedText"}, {"Sender", 40}});
    EXPECT_EQ(ft->slider(1, 0)->value(), 0);
    // ...but the window's own updates reach any tab, without rendering.
    ft->handleSettingControlChangeFor(
        {{"ProcessType", 1}, {"ParamIndex", 0}, {"ControlType", "ControlUpdate"}, {"Sender", 40}});
    EXPECT_EQ(ft->slider(1, 0)->value(), 40);
    ft->waitForPreviews();
    EXPECT_EQ(ft->renderCount(), renders);
    // An event without its sender is dropped.
    ft->handleSettingControlChangeFor(
        {{"ProcessType", 0}, {"ParamIndex", 0}, {"ControlType", "SliderMoving"}});
    EXPECT_EQ(ft->renderCount(), renders);
    ft->clickCancel();
    settle();
}

TEST_F(FinalTouchTest, ClosingUntouchedChangesNothing) {
    TV_REQUIRE_TESTDATA();
    for (const char* f : {"jpeg/landscape_6.jpg", "tiff/flower-rgb-contig-16.tif"}) {
        SCOPED_TRACE(f);
        MyDocument doc;
        open(doc, f);
        const auto image = doc.imageDataLDR();
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        ft->clickDone();
        settle();
        EXPECT_EQ(doc.hasWinCtrl("FinalTouch"), -1);
        EXPECT_EQ(doc.imageDataLDR(), image);
        EXPECT_EQ(doc.undoManager()->count(), 0);
        EXPECT_EQ(doc.hdrProcessType(), 11);
    }
}

// By keyboard alone: on each page Tab and Shift+Tab go from the page
// buttons through the page's controls to Reset, Cancel and Done and come
// back, changing neither the page, a value nor the photograph on the way
// (a field left as it was renders nothing and adds no step to undo).
TEST_F(FinalTouchTest, TabGoesRoundEveryControlOfEachPage) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    QWidget* w = ft->window();
    ASSERT_TRUE(windowkeys::activate(w));
    const auto image = doc.imageDataLDR();
    const auto state = [&] {
        QString s = QString("page %1 undo %2")
                        .arg(ft->tabView()->currentIndex())
                        .arg(doc.undoManager()->count());
        for (QAbstractSlider* c : w->findChildren<QAbstractSlider*>())
            s += QString(" %1").arg(c->value());
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
            if (b->isCheckable()) s += b->isChecked() ? '1' : '0';
        return s.toStdString();
    };
    // The crop page leaves the keyboard to the photograph's window, where
    // the frame is drawn, and takes it back from this one.
    for (int page : {0, 1, 3}) {
        QTest::mouseClick(ft->tabButton(page), Qt::LeftButton);
        settle();
        ASSERT_TRUE(windowkeys::activate(w));
        const std::string before = state();
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(testing::Message() << "page " << page << (backwards ? ", Shift+Tab" : ""));
            const windowkeys::Walk walk = windowkeys::walkTabs(w, ft->tabButton(0), backwards);
            EXPECT_TRUE(walk.cameRound) << walk.describe();
            // Every stop shows its focus; every control is a stop.
            EXPECT_EQ(windowkeys::classFaults(w, walk), "") << walk.describe();
            std::vector<QWidget*> expected = {ft->resetButton(), ft->cancelButton(),
                                              ft->doneButton()};
            for (int i = 1; i < 4; ++i) expected.push_back(ft->tabButton(i));
            for (QWidget* c : ft->tabView()->widget(page)->findChildren<QWidget*>())
                if (c->isVisible() && c->isEnabled() && (c->focusPolicy() & Qt::TabFocus) &&
                    !c->focusProxy() && !c->parentWidget()->inherits("QComboBox") &&
                    !c->parentWidget()->inherits("QAbstractSpinBox"))
                    expected.push_back(c);
            for (QWidget* c : expected) {
                if (!c->isVisible() || !c->isEnabled()) continue;
                EXPECT_TRUE(walk.contains(c))
                    << c->metaObject()->className() << " " << c->objectName().toStdString() << ": "
                    << walk.describe();
            }
            EXPECT_EQ(state(), before);
            EXPECT_EQ(doc.imageDataLDR(), image);
        }
    }
    ft->clickDone();
    settle();
}

TEST_F(FinalTouchTest, EightBitFinalAfterContrastAndCropAddsNothingAndUndoes) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");  // 450 x 600 stored, shown upright: 600 x 450
    const auto original = doc.imageDataLDR();
    const std::vector<uint8_t> bytes = original->pixels;
    FinalTouchController* ft = window(doc, "Crop");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->tabView()->currentIndex(), 2);
    EXPECT_EQ(view(doc)->toolType(), 1);
    ft->changeTabTo(0);
    ft->chooseContrastPreset(3);  // "Mild Contrast"
    ft->changeTabTo(2);
    // A rectangle over the middle of the view: (x, y up) in view points.
    WQImageView* v = view(doc);
    const double sx = v->width() / 600.0, sy = v->height() / 450.0;
    const QRectF drawn(200 * sx, 100 * sy, 300 * sx, 200 * sy);
    ft->cropRectangleDrawn({{"cropRectPath", drawn}});
    EXPECT_TRUE(ft->cropApplyButton()->isEnabled());
    ft->clickCropApply();
    EXPECT_NEAR(doc.wImage(), 300, 2);
    EXPECT_NEAR(doc.hImage(), 200, 2);
    const auto shown = doc.imageDataLDR();
    ft->clickDone();
    settle();
    // "Final" added nothing: the preview is the result, one step restores.
    EXPECT_EQ(doc.imageDataLDR(), shown);
    ASSERT_EQ(doc.undoManager()->count(), 1);
    EXPECT_EQ(doc.undoManager()->undoText(), "Finishing Touch");
    doc.undoManager()->undo();
    EXPECT_EQ(doc.imageDataLDR()->pixels, bytes);
    EXPECT_EQ(doc.wImage(), 600);
    doc.undoManager()->redo();
    EXPECT_EQ(doc.imageDataLDR(), shown);
}

// The document window shows each preview: packed rows of a multiple of 4
// bytes straight from the rendered bitmap, other widths converted; the shown
// image outlives the document's bitmap, and an undo shows the original.
TEST_F(FinalTouchTest, TheDocumentWindowShowsEveryPreview) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");  // shown upright: 600 x 450
    const QImage original = DocumentCommands::imageFromBitmap(*doc.imageDataLDR());
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(0);
    ft->chooseContrastPreset(4);  // "Medium Contrast"
    ASSERT_EQ(doc.wImage() * 3 % 4, 0);
    const QImage contrast = DocumentCommands::imageFromBitmap(*doc.imageDataLDR());
    EXPECT_NE(contrast, original);
    EXPECT_EQ(view(doc)->image(), contrast);
    const QImage shownContrast = view(doc)->image();

    // A crop to an odd width, then a sharpening preview of that size.
    ft->changeTabTo(2);
    WQImageView* v = view(doc);
    const double sx = v->width() / 600.0, sy = v->height() / 450.0;
    ft->cropRectangleDrawn({{"cropRectPath", QRectF(100 * sx, 100 * sy, 301 * sx, 200 * sy)}});
    ft->clickCropApply();
    ASSERT_NE(doc.wImage() * 3 % 4, 0) << doc.wImage();
    ft->changeTabTo(1);
    ft->chooseSharpenPreset(4);  // "Strong Sharpening"
    EXPECT_EQ(view(doc)->image(), DocumentCommands::imageFromBitmap(*doc.imageDataLDR()));
    // The first preview's image still holds its pixels.
    EXPECT_EQ(shownContrast, contrast);

    ft->changeTabTo(0);
    ft->chooseContrastPreset(6);  // "Extreme Contrast", at the cropped size
    EXPECT_EQ(view(doc)->image(), DocumentCommands::imageFromBitmap(*doc.imageDataLDR()));
    doc.undoManager()->undo();
    settle();
    EXPECT_EQ(view(doc)->image().convertToFormat(original.format()), original);
}

TEST_F(FinalTouchTest, SixteenBitFinalReappliesEverythingAndStaysSixteenBit) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "tiff/flower-rgb-contig-16.tif");
    const auto original = doc.imageDataLDR();
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(0);
    ft->chooseContrastPreset(4);  // "Medium Contrast"
    ft->changeTabTo(1);
    ft->chooseSharpenPreset(3);  // "Medium Sharpening"
    ft->changeTabTo(3);
    ft->textField(3, 1)->setText("2");
    emit ft->textField(3, 1)->editingFinished();
    ft->waitForPreviews();
    EXPECT_TRUE(ft->isInStraighteningMode());
    // Previews are 8-bit.
    EXPECT_EQ(doc.imageDataLDR()->bitsPerSample, 8);
    ft->changeTabTo(2);
    WQImageView* v = view(doc);
    ft->cropRectangleDrawn({{"cropRectPath", QRectF(v->width() * 0.1, v->height() * 0.2,
                                                    v->width() * 0.6, v->height() * 0.5)}});
    ft->clickCropApply();
    const QRectF crop = ft->appliedCropFractions();
    ft->clickDone();
    settle();
    const auto result = doc.imageDataLDR();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bitsPerSample, 16);
    EXPECT_EQ(doc.bps(), 16);

    // The same as the pipeline rendering the original with these values.
    RenderRequest rq;
    rq.process = kFinal;
    rq.spp = original->samplesPerPixel;
    rq.threads = 4;
    rq.source = original;
    rq.hasContrast = rq.hasSharpening = rq.hasStraightening = true;
    rq.curve = tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f);
    rq.sharpening = sharpeningFor(100, 2, 5);
    rq.rotation = 2;
    rq.crop = crop;
    rq.colorSpaceName = original->colorSpaceName;
    const RenderResult ref = renderFinishing(rq);
    ASSERT_TRUE(ref.image);
    EXPECT_EQ(result->width, ref.image->width);
    EXPECT_EQ(result->height, ref.image->height);
    EXPECT_EQ(result->pixels, ref.image->pixels);

    ASSERT_EQ(doc.undoManager()->count(), 1);
    doc.undoManager()->undo();
    EXPECT_EQ(doc.imageDataLDR(), original);
}

TEST_F(FinalTouchTest, ABurstAgainstASlowRendererEndsWithTheFinalValues) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "tiff/pc260001.tif");
    const auto original = doc.imageDataLDR();
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(1);
    FinalTouchController::setPreviewDelayForTesting(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
    for (int v = 10; v <= 120; v += 10) {
        ft->slider(1, 0)->setValue(v);
        QCoreApplication::processEvents();
    }
    // The text field followed every value.
    EXPECT_EQ(ft->textField(1, 0)->text(), "120");
    ft->waitForPreviews();
    EXPECT_LT(ft->renderCount(), 12);
    RenderRequest rq;
    rq.process = kSharpening;
    rq.threads = 4;
    rq.work = workingCopyOf(*original, 3);
    rq.hasSharpening = true;
    rq.sharpening = sharpeningFor(120, 1, 0);
    const RenderResult ref = renderFinishing(rq);
    ASSERT_TRUE(ref.image);
    EXPECT_EQ(doc.imageDataLDR()->pixels, ref.image->pixels);
    ft->clickCancel();
    settle();
}

TEST_F(FinalTouchTest, ASecondWindowKeepsTheFirstWindowsFinishing) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "tiff/flower-rgb-contig-16.tif");
    const auto original = doc.imageDataLDR();
    FinalTouchController* first = window(doc);
    ASSERT_NE(first, nullptr);
    first->changeTabTo(0);
    first->chooseContrastPreset(5);  // "Strong Contrast"
    first->clickDone();
    settle();
    const auto afterFirst = doc.imageDataLDR();
    ASSERT_NE(afterFirst, original);

    FinalTouchController* second = window(doc);
    ASSERT_NE(second, nullptr);
    second->changeTabTo(1);
    second->chooseSharpenPreset(2);  // "Mild Sharpening"
    second->clickDone();
    settle();
    EXPECT_EQ(doc.bps(), 16);
    ASSERT_EQ(doc.undoManager()->count(), 2);
    // The second result was rendered from the first one's.
    RenderRequest rq;
    rq.process = kFinal;
    rq.spp = 3;
    rq.source = afterFirst;
    rq.hasSharpening = true;
    rq.curve = identityCurve();
    rq.sharpening = sharpeningFor(50, 1, 5);
    rq.colorSpaceName = afterFirst->colorSpaceName;
    EXPECT_EQ(doc.imageDataLDR()->pixels, renderFinishing(rq).image->pixels);
    doc.undoManager()->undo();
    EXPECT_EQ(doc.imageDataLDR(), afterFirst);
    doc.undoManager()->undo();
    EXPECT_EQ(doc.imageDataLDR(), original);
}

TEST_F(FinalTouchTest, AnOutsideUndoResetsOverAProcessResultAndClosesOtherwise) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    doc.undoManager()->push(new ProcessStep);
    const auto processed = doc.imageDataLDR();
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(0);
    ft->chooseContrastPreset(4);
    ASSERT_NE(doc.imageDataLDR(), processed);
    // Undo from the menu: the window starts over from the Process result.
    doc.undoManager()->undo();
    settle();
    ASSERT_GE(doc.hasWinCtrl("FinalTouch"), 0);
    EXPECT_EQ(doc.imageDataLDR(), processed);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ft->slider(0, i)->value(), 0);
    EXPECT_EQ(ft->contrastPresetPopUp()->currentIndex(), 0);
    // The next rendering registers a step of its own again.
    ft->chooseContrastPreset(2);
    EXPECT_EQ(doc.undoManager()->count(), 2);
    EXPECT_EQ(doc.undoManager()->undoText(), "Finishing Touch");

    // An undo down to the Process step itself closes the window.
    doc.undoManager()->undo();
    doc.undoManager()->undo();
    settle();
    EXPECT_EQ(doc.hasWinCtrl("FinalTouch"), -1);
}

TEST_F(FinalTouchTest, PlugInHandBackThroughSharedMemoryOrCancellation) {
    TV_REQUIRE_TESTDATA();
    int wait = 2, terminated = 0, cancelled = 0;
    QVariantMap dico{{"useSharedMemory", 1}, {"outputPath", "/tmp/tv_finishing_handback.tif"}};
    DocumentSaving::ApplicationHooks app;
    app.automationWaitAction = [&] { return wait; };
    app.automationDico = [&] { return dico; };
    app.terminate = [&] { ++terminated; };
    DocumentSaving::setApplicationHooks(app);
    QByteArray handed;
    FinalTouchController::HostHooks hooks;
    hooks.setAutomationWaitAction = [&](int v) { wait = v; };
    hooks.sendSharedMemoryBack = [&](const WQBitmap& b, const QString& path, MyDocument&) {
        EXPECT_EQ(path, "/tmp/tv_finishing_handback.tif");
        handed =
            QByteArray(reinterpret_cast<const char*>(b.pixels.data()), qsizetype(b.pixels.size()));
        return true;
    };
    hooks.answerHostCancelled = [&] { ++cancelled; };
    FinalTouchController::setHostHooks(hooks);
    QVariantMap action;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kUserAction, [&](const Notification& n) { action = n.userInfo; });

    {
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(wait, 3);
        EXPECT_TRUE(ft->isPsPlugin());
        EXPECT_EQ(ft->doneButton()->text(), "OK");
        EXPECT_TRUE(ft->tabButton(2)->isHidden());
        ft->changeTabTo(3);  // no straightening tab in this mode
        EXPECT_NE(ft->tabView()->currentIndex(), 3);
        ft->changeTabTo(0);
        ft->chooseContrastPreset(4);
        const QByteArray finished(reinterpret_cast<const char*>(doc.imageDataLDR()->pixels.data()),
                                  qsizetype(doc.imageDataLDR()->pixels.size()));
        ft->clickDone();
        settle();
        EXPECT_EQ(handed, finished);
        EXPECT_EQ(action.value("actionTaken").toString(), "SavedForToneMappingPlugin");
        EXPECT_EQ(terminated, 1);
        EXPECT_TRUE(alerts.isEmpty());
    }
    {
        // The block cannot be written: the user is told and the host gets
        // the cancellation.
        wait = 2;
        hooks.sendSharedMemoryBack = {};
        FinalTouchController::setHostHooks(hooks);
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        ft->clickDone();
        settle();
        EXPECT_EQ(alerts, QStringList({"Error"}));
        EXPECT_EQ(cancelled, 1);
        EXPECT_EQ(terminated, 1);
    }
    {
        // Cancel in a "ToneMap" run ends the application without "Final".
        wait = 2;
        dico = {{"PluginProcessType", "ToneMap"}};
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        EXPECT_FALSE(ft->isPsPlugin());
        EXPECT_EQ(ft->doneButton()->text(), "Save & Reimport");
        ft->changeTabTo(0);
        ft->chooseContrastPreset(4);
        const int steps = doc.undoManager()->count();
        ft->clickCancel();
        settle();
        EXPECT_EQ(terminated, 2);
        EXPECT_EQ(doc.undoManager()->count(), steps);
    }
    NotificationCenter::defaultCenter().removeObserver(token);
}

// The user's road on an 8-bit photograph: crop dragged on the image, a
// 2-degree rotation, "Medium Contrast" and "Strong Sharpening", Done, save.
TEST_F(FinalTouchTest, TheRoadFromPhotographToSavedPicture) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("tiffinfo");
    tvtest::TempDir tmp;
    MyDocument doc;
    open(doc, "tiff/pc260001.tif");  // 640 x 480
    doc.undoManager()->push(new ProcessStep);
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ASSERT_TRUE(ft->isVisible());
    EXPECT_TRUE(tvtest::waitExposed(ft->window()));

    // Crop: drag on the document window's image view.
    QTest::mouseClick(ft->tabButton(2), Qt::LeftButton);
    ASSERT_EQ(ft->tabView()->currentIndex(), 2);
    WQImageView* v = view(doc);
    const QPoint from(int(v->width() * 0.2), int(v->height() * 0.2));
    const QPoint to(int(v->width() * 0.8), int(v->height() * 0.9));
    QTest::mousePress(v, Qt::LeftButton, {}, from);
    // The view starts the rectangle at the first movement of the drag.
    for (int i = 0; i <= 10; ++i) QTest::mouseMove(v, from + (to - from) * i / 10);
    QTest::mouseRelease(v, Qt::LeftButton, {}, to);
    ASSERT_TRUE(ft->cropApplyButton()->isEnabled());
    v->grab().save(q(screens() / "finishing_crop_drawn.png"));
    QTest::mouseClick(ft->cropApplyButton(), Qt::LeftButton);
    EXPECT_NEAR(doc.wImage(), 640 * 0.6, 3);
    EXPECT_NEAR(doc.hImage(), 480 * 0.7, 3);

    // Straightening: 2 degrees typed.
    QTest::mouseClick(ft->tabButton(3), Qt::LeftButton);
    EXPECT_TRUE(v->isNeedsGrid());
    QLineEdit* rotation = ft->textField(3, 1);
    rotation->selectAll();
    QTest::keyClicks(rotation, "2");
    QTest::keyClick(rotation, Qt::Key_Return);
    ft->waitForPreviews();
    v->grab().save(q(screens() / "finishing_straighten_grid.png"));

    // Contrast and sharpening presets.
    QTest::mouseClick(ft->tabButton(0), Qt::LeftButton);
    EXPECT_FALSE(v->isNeedsGrid());
    emit ft->contrastPresetPopUp()->activated(4);
    QTest::mouseClick(ft->tabButton(1), Qt::LeftButton);
    emit ft->sharpenPresetPopUp()->activated(4);
    ft->waitForPreviews();

    QTest::mouseClick(ft->doneButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(doc.hasWinCtrl("FinalTouch"), -1);
    ASSERT_TRUE(doc.imageDataLDR());
    const int w = doc.wImage(), h = doc.hImage();
    // Rotated, then cropped to what was drawn.
    EXPECT_LT(w, 640 * 0.6);
    EXPECT_GT(w, 640 * 0.5);
    EXPECT_EQ(doc.bps(), 8);
    EXPECT_EQ(doc.undoManager()->undoText(), "Finishing Touch");

    const fs::path out = tmp / "finished";
    WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
        panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(1);  // TIFF
        panel.selectFile(q(out));
        return int(QDialog::Accepted);
    });
    ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    const fs::path tif = tmp / "finished.tif";
    ASSERT_TRUE(fs::exists(tif));
    const auto id = tvtest::run_tool({"identify", "-format", "%w %h %z", tif.string()});
    EXPECT_EQ(id.out, std::to_string(w) + " " + std::to_string(h) + " 8") << id.err;
    const auto info = tvtest::run_tool({"tiffinfo", tif.string()});
    EXPECT_NE(info.out.find("Bits/Sample: 8"), std::string::npos) << info.out;
    tvtest::run_tool({"convert", tif.string(), (screens() / "finishing_road_result.png").string()});
    doc.closeAllWindows();
    settle();
}

TEST_F(FinalTouchTest, ScreenshotsOfEachTabInBothSchemes) {
    TV_REQUIRE_TESTDATA();
    for (const char* scheme : {"light", "dark"}) {
        UserDefaults::standard().setObject("ColorScheme",
                                           QString(scheme) == "dark" ? "ColorSchemeDark" : "");
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        ft->changeTabTo(0);
        ft->showContrastOptions(true);
        ft->chooseContrastPreset(6);  // "Extreme Contrast": the strongest curve
        ft->changeTabTo(1);
        ft->showSharpenOptions(true);
        ft->chooseSharpenPreset(3);
        const char* names[] = {"contrast", "sharpening", "crop", "straightening"};
        for (int tab = 0; tab < 4; ++tab) {
            ft->changeTabTo(tab);
            QCoreApplication::processEvents();
            const fs::path p =
                screens() / (std::string("finishing_touch_") + names[tab] + "_" + scheme + ".png");
            EXPECT_TRUE(ft->window()->grab().save(q(p))) << p;
            // Every tab's title reads on its button: some of its pixels
            // stand well apart from the button's face.
            for (int other = 0; other < 4; ++other) {
                const QImage face = ft->tabButton(other)->grab().toImage();
                const int bg = qGray(face.pixel(4, face.height() / 2));
                int contrast = 0;
                for (int y = face.height() / 4; y < face.height() * 3 / 4; ++y)
                    for (int x = face.width() / 4; x < face.width() * 3 / 4; ++x)
                        contrast = std::max(contrast, std::abs(qGray(face.pixel(x, y)) - bg));
                EXPECT_GT(contrast, 100) << scheme << ": tab " << other << " shown " << tab;
            }
        }
        // The states and the focus of every control, the ticked page
        // button's included, keep 3:1 against their ground.
        ASSERT_TRUE(windowkeys::activate(ft->window()));
        for (int tab : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << scheme << ", tab " << tab);
            ft->changeTabTo(tab);
            EXPECT_EQ(windowkeys::contrastFaults(ft->window()), "");
        }
        ft->tabButton(3)->setFocus(Qt::TabFocusReason);
        const fs::path focused =
            screens() / (std::string("finishing_touch_page_button_focus_") + scheme + ".png");
        EXPECT_TRUE(windowkeys::windowPicture(ft->window()).save(q(focused))) << focused;
        ft->clickCancel();
        settle();
    }
    UserDefaults::standard().removeObject("ColorScheme");
}

// The options buttons ("More options" under the preset None, "Fewer
// options") draw as buttons in both colour schemes: the edge of the button
// stands apart from the tab's background beside it, as a border does, where
// a flat button leaves only its title on the background.
TEST_F(FinalTouchTest, TheOptionsButtonsDrawAsButtonsInBothSchemes) {
    TV_REQUIRE_TESTDATA();
    for (const char* scheme : {"light", "dark"}) {
        UserDefaults::standard().setObject("ColorScheme",
                                           QString(scheme) == "dark" ? "ColorSchemeDark" : "");
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        ft->chooseContrastPreset(0);  // "None"
        ft->chooseSharpenPreset(0);
        for (int tab : {0, 1}) {
            for (bool shown : {false, true}) {
                SCOPED_TRACE(std::string(scheme) + (tab ? " sharpening" : " contrast") +
                             (shown ? " options shown" : " options hidden"));
                ft->changeTabTo(tab);
                if (tab == 0) ft->showContrastOptions(shown);
                if (tab == 1) ft->showSharpenOptions(shown);
                QCoreApplication::processEvents();
                QPushButton* b = ft->optionsButton(tab);
                ASSERT_TRUE(b->isVisible());
                EXPECT_EQ(b->text(), shown ? "Fewer options" : "More options");
                // The page as drawn: the button's edge against the page's
                // background just right of the button, on the same row.
                QWidget* page = b->parentWidget();
                const QImage img = page->grab().toImage();
                const QRect r = b->geometry();
                const int bg =
                    qGray(img.pixel(std::min(r.right() + 12, img.width() - 1), r.center().y()));
                int edge = 0, apart = 0;
                for (int x = r.left() + 2; x < r.right() - 2; ++x)
                    for (int y : {r.top(), r.top() + 1, r.bottom() - 1, r.bottom()}) {
                        ++edge;
                        apart += std::abs(qGray(img.pixel(x, y)) - bg) > 12;
                    }
                for (int y = r.top() + 2; y < r.bottom() - 2; ++y)
                    for (int x : {r.left(), r.left() + 1, r.right() - 1, r.right()}) {
                        ++edge;
                        apart += std::abs(qGray(img.pixel(x, y)) - bg) > 12;
                    }
                EXPECT_GT(apart, edge / 2) << apart << " of " << edge << " edge pixels";
                if (tab == 1)
                    page->window()->grab().save(
                        q(screens() / (std::string("finishing_touch_sharpening_none_") +
                                       (shown ? "options_" : "") + scheme + ".png")));
            }
        }
        ft->clickCancel();
        settle();
    }
    UserDefaults::standard().removeObject("ColorScheme");
}

// An undo of another document also closes the window: every undo of the
// application is heard, not only its own document's.
TEST_F(FinalTouchTest, AnUndoInAnotherDocumentClosesTheWindow) {
    TV_REQUIRE_TESTDATA();
    MyDocument other;
    open(other, "jpeg/landscape_6.jpg");
    MyDocument doc;
    open(doc, "tiff/pc260001.tif");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    // A step pushed elsewhere is no undo.
    other.undoManager()->push(new ProcessStep);
    settle();
    ASSERT_GE(doc.hasWinCtrl("FinalTouch"), 0);
    // An undo elsewhere closes the window.
    other.undoManager()->undo();
    settle();
    EXPECT_EQ(doc.hasWinCtrl("FinalTouch"), -1);

    // Reopened: a redo elsewhere leaves it open; an undo of its own
    // document closes it.
    ft = window(doc);
    ASSERT_NE(ft, nullptr);
    other.undoManager()->redo();
    settle();
    ASSERT_GE(doc.hasWinCtrl("FinalTouch"), 0);
    ft->changeTabTo(0);
    ft->chooseContrastPreset(3);
    doc.undoManager()->undo();
    settle();
    EXPECT_EQ(doc.hasWinCtrl("FinalTouch"), -1);
}

// Reset follows each tab's own rule when the tab is chosen: on the crop
// tab only straightening counts; an applied crop leaves it on until then.
TEST_F(FinalTouchTest, ResetOnTheCropTabFollowsStraighteningOnly) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc, "Crop");
    ASSERT_NE(ft, nullptr);
    EXPECT_FALSE(ft->resetButton()->isEnabled());
    WQImageView* v = view(doc);
    ft->cropRectangleDrawn({{"cropRectPath", QRectF(v->width() * 0.2, v->height() * 0.2,
                                                    v->width() * 0.5, v->height() * 0.5)}});
    ft->clickCropApply();
    ASSERT_TRUE(ft->isCropped());
    EXPECT_TRUE(ft->resetButton()->isEnabled());  // after the crop's rendering
    ft->changeTabTo(0);
    ft->changeTabTo(2);
    EXPECT_FALSE(ft->resetButton()->isEnabled());  // a crop alone does not count
    ft->changeTabTo(3);
    ft->textField(3, 1)->setText("2");
    emit ft->textField(3, 1)->editingFinished();
    ft->waitForPreviews();
    ft->changeTabTo(2);
    EXPECT_TRUE(ft->resetButton()->isEnabled());
    ft->clickReset();
    EXPECT_FALSE(ft->isCropped());
    ft->clickCancel();
    settle();
}

// On the straightening page Reset is on exactly while a value is not 0, as
// the other pages grey it when there is nothing to reset: off when the
// page is chosen at 0, 0, 0, on after a value, off again after Reset.
TEST_F(FinalTouchTest, ResetOnTheStraighteningPageIsOffAtZero) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    ft->changeTabTo(3);
    EXPECT_FALSE(ft->resetButton()->isEnabled()) << "on with every value at 0";
    for (int field = 0; field < 3; ++field) {
        SCOPED_TRACE(field);
        ft->textField(3, field)->setText("2");
        emit ft->textField(3, field)->editingFinished();
        ft->waitForPreviews();
        QCoreApplication::processEvents();
        EXPECT_TRUE(ft->resetButton()->isEnabled());
        ft->clickReset();
        ft->waitForPreviews();
        QCoreApplication::processEvents();
        EXPECT_FALSE(ft->resetButton()->isEnabled()) << "on after Reset put every value at 0";
    }
    ft->clickCancel();
    settle();
}

// With their options hidden, the contrast tab shows shadows and darks, the
// sharpening tab its presets alone; shown, every control.
TEST_F(FinalTouchTest, HiddenOptionsHideTheControlsBelowTheOptionsButton) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    const struct {
        int process, param;
        bool shownWithoutOptions;
    } rows[] = {{0, 0, true},  {0, 1, true},  {0, 2, false}, {0, 3, false},
                {1, 0, false}, {1, 1, false}, {1, 2, false}};
    for (bool options : {false, true}) {
        ft->showContrastOptions(options);
        ft->showSharpenOptions(options);
        for (const auto& r : rows) {
            ft->changeTabTo(r.process);
            QCoreApplication::processEvents();
            const bool want = options || r.shownWithoutOptions;
            EXPECT_EQ(ft->slider(r.process, r.param)->isVisible(), want)
                << r.process << "/" << r.param << " options " << options;
            EXPECT_EQ(ft->textField(r.process, r.param)->isVisible(), want);
        }
        ft->changeTabTo(0);
        EXPECT_EQ(ft->curveView()->isVisible(), options);
        for (int tab : {0, 1}) {
            ft->changeTabTo(tab);
            QCoreApplication::processEvents();
            ft->window()->grab().save(q(screens() / (std::string("finishing_touch_options_") +
                                                     (options ? "shown_" : "hidden_") +
                                                     (tab ? "sharpening" : "contrast") + ".png")));
        }
    }
    ft->clickCancel();
    settle();
}

// Without the document window the straightening grid cannot be shown: both
// log lines name the image.
TEST_F(FinalTouchTest, NoDocumentWindowLogsTheGridRequest) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    const fs::path p = tvtest::shared_testdata() / "jpeg/landscape_6.jpg";
    ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(p), "JPEG"));
    auto* ft = new FinalTouchController;
    doc.addWindowController(ft);
    ft->window();
    testing::internal::CaptureStderr();
    ft->showHideGridForStraightening(true);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string image = QString("image %1 x %2 - %3 %4 - %5")
                                  .arg(doc.wImage())
                                  .arg(doc.hImage())
                                  .arg(doc.spp())
                                  .arg(doc.bps())
                                  .arg(doc.docType())
                                  .toStdString();
    EXPECT_NE(log.find("no wqController for " + image), std::string::npos) << log;
    EXPECT_NE(log.find("no view for wqController " + image), std::string::npos) << log;
}

// The window opens active and stays the window the user can activate on
// every tab: the crop tab once handed the keyboard to the document window
// and took it back each time this window was activated.
TEST_F(FinalTouchTest, TheWindowTakesTheFocusOnEveryTab) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    QWidget* docWindow = doc.wqController()->window();
    ASSERT_TRUE(tvtest::waitActive(ft->window())) << "not active when it opened";
    for (int tab : {0, 2, 3}) {
        SCOPED_TRACE("tab " + std::to_string(tab));
        ft->changeTabTo(tab);
        settle();
        EXPECT_EQ(QApplication::activeWindow(), ft->window()) << "choosing the tab moved the focus";
        docWindow->activateWindow();
        ASSERT_TRUE(tvtest::waitActive(docWindow));
        ft->window()->activateWindow();
        EXPECT_TRUE(tvtest::waitActive(ft->window()));
        // Given a moment to take it back: the focus stays.
        QTest::qWait(100);
        settle();
        EXPECT_EQ(QApplication::activeWindow(), ft->window());
    }
    ft->clickCancel();
    settle();
}

// On a real X server with its window manager (test_final_touch_xserver):
// the window is the active one as it opens, still after its Crop page is
// chosen, a value typed into a field after a click reaches it, and the
// window manager's close key closes the window, not the document's.
TEST_F(FinalTouchTest, TakesTheKeyboardOnARealXServer) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::onXServer()) GTEST_SKIP() << "needs an X server with a window manager";
    constexpr int kDeadline = tvtest::kWindowWaitMs;
    MyDocument doc;
    open(doc, "jpeg/landscape_6.jpg");
    FinalTouchController* ft = window(doc);
    ASSERT_NE(ft, nullptr);
    QWidget* w = ft->window();
    QWidget* docWindow = doc.wqController()->window();
    const auto active = [&](QWidget* which) {
        return QApplication::activeWindow() == which &&
               tvtest::activeXWindow() == static_cast<unsigned long>(which->winId());
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return active(w); }, kDeadline))
        << "not the active window when it opened";
    ft->changeTabTo(2);
    // Given the time to move the focus, the window keeps it.
    QTest::qWait(500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return active(w); }, kDeadline))
        << "the Crop page handed the keyboard to the document window";
    ft->changeTabTo(0);
    QLineEdit* field = ft->textField(0, 0);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible(); }, kDeadline));
    tvtest::clickOn(field);
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, kDeadline));
    field->selectAll();
    tvtest::typeText("35");
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "35"; }, kDeadline))
        << "the typed value did not reach the field: '" << field->text().toStdString() << "'";
    tvtest::pressKeys("alt+F4");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, kDeadline))
        << "the close key did not close the window";
    EXPECT_TRUE(docWindow->isVisible()) << "the document window went";
    settle();
}

// The window takes the keys of a dialog: a value typed in a field with
// Return is applied and previewed while the window stays; Escape is its
// Cancel; Return on the focused Cancel cancels; Return on a slider is Done.
TEST_F(FinalTouchTest, ReturnAndEscapeAsInADialog) {
    TV_REQUIRE_TESTDATA();
    enum Focus { kShadowsField, kShadowsSlider, kCancel };
    const struct {
        const char* name;
        Focus focus;
        Qt::Key key;
        bool staysOpen;
        int finished;  // the document's processing type afterwards: 11 once closed
    } cases[] = {
        {"-30 and Return in Shadows", kShadowsField, Qt::Key_Return, true, -1},
        {"Escape in Shadows", kShadowsField, Qt::Key_Escape, false, 11},
        {"Return on the focused Cancel", kCancel, Qt::Key_Return, false, 11},
        {"Return on the Shadows slider", kShadowsSlider, Qt::Key_Return, false, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        doc.setHdrProcessType(-1);
        FinalTouchController* ft = window(doc);
        ASSERT_NE(ft, nullptr);
        ft->changeTabTo(0);
        QWidget* w = ft->window();
        QPushButton* cancel = nullptr;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "Cancel") cancel = b;
        ASSERT_NE(cancel, nullptr);
        QWidget* target = c.focus == kShadowsField    ? static_cast<QWidget*>(ft->textField(0, 0))
                          : c.focus == kShadowsSlider ? static_cast<QWidget*>(ft->slider(0, 0))
                                                      : static_cast<QWidget*>(cancel);
        target->setFocus();
        if (c.focus == kShadowsField) {
            ft->textField(0, 0)->selectAll();
            QTest::keyClicks(target, "-30");
        }
        QTest::keyClick(target, c.key);
        ft->waitForPreviews();
        settle();
        EXPECT_EQ(doc.hasWinCtrl("FinalTouch") >= 0 && ft->isVisible(), c.staysOpen);
        if (c.staysOpen) {
            EXPECT_EQ(ft->slider(0, 0)->value(), -30) << "the typed value is applied";
            EXPECT_EQ(w->focusWidget(), ft->textField(0, 0)) << "and keeps the focus";
            ft->clickCancel();
            settle();
        } else {
            EXPECT_EQ(doc.hdrProcessType(), c.finished);
        }
    }
}

// Save in the question on closing or quitting always shows the save panel,
// also for a document whose image window is not open (the adjustments
// window took its place): a cancelled panel keeps the document open, a
// chosen file is written and lets it close.
TEST_F(FinalTouchTest, SaveInTheCloseQuestionShowsThePanelWithoutTheImageWindow) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    for (const bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "a file chosen" : "the panel cancelled");
        MyDocument doc;
        open(doc, "jpeg/landscape_6.jpg");
        doc.undoManager()->push(new ProcessStep);
        doc.addWindowController(new WindowController("OtherWindow"));
        doc.removeWindowController(static_cast<WQWindowController*>(doc.wqController()));
        settle();
        ASSERT_EQ(doc.wqController(), nullptr);
        ASSERT_TRUE(doc.isDocumentEdited());
        int panels = 0;
        const fs::path out = tmp / (choose ? "chosen" : "none");
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            ++panels;
            if (!choose) return int(QDialog::Rejected);
            panel.selectFile(q(out));
            return int(QDialog::Accepted);
        });
        alerts.clear();
        EXPECT_EQ(DocumentSaving::canCloseDocument(doc, false), choose);
        EXPECT_EQ(panels, 1) << "Save showed its panel";
        EXPECT_EQ(alerts.size(), 1) << "the question alone, nothing more";
        // In the format last chosen, whichever that is.
        bool written = false;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            written = written || e.path().stem() == "chosen";
        EXPECT_EQ(written, choose);
        WQWindowController::setPanelRunnerForTesting({});
        doc.closeAllWindows();
        settle();
    }
}

// A merge document whose merge has not ended holds nothing to save: closing
// or quitting asks nothing about it rather than offer a Save that cannot
// save.
TEST_F(FinalTouchTest, ADocumentWithoutItsImageIsNotAskedAbout) {
    MyDocument doc;
    doc.setIsHdrType(1);
    doc.undoManager()->push(new ProcessStep);
    doc.addWindowController(new WindowController("Progress"));
    ASSERT_TRUE(doc.isDocumentEdited());
    alerts.clear();
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_TRUE(alerts.isEmpty()) << "asked: " << alerts.join(", ").toStdString();
    doc.closeAllWindows();
    settle();
}
