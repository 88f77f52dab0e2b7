// The adjustments window's column layout and handlers: the section
// arithmetic and the zoom controls' shifts as tables, the opening frames,
// sections opened and closed and kept across windows, contextual help on
// hover, the zoom field and buttons and the preset panel's buttons driven
// offscreen with the fake preview and preset panel recording the calls, and
// the skip box of a shared-memory host run. Screenshots go to build/screens/.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "HistoWindow.h"
#include "MyDocument.h"
#include "SettingsAdjustments.h"
#include "NotificationCenter.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QWindow>

namespace {

using Geometry = SettingsAdjustments::ColumnGeometry;
using State = SettingsAdjustments::ColumnState;

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

// A column as a nib would give it: 300 points that never resize, method
// settings 400 high, colours 150, blending 60, help 90.
Geometry nibColumn() {
    Geometry g;
    g.hNoResizable = 300;
    g.hSectionHdr = 400;
    g.hSectionColor = 150;
    g.jInitScrollHDR = 450;
    g.jInitScrollColor = 620;
    g.jInitBtnSectionBlending = 640;
    g.jInitScrollBlending = 700;
    g.jInitPresetMenu = 760;
    g.yInitBtnHelp = 100;
    g.helpHeight = 90;
    g.blendingHeight = 60;
    return g;
}

TEST(ColumnLayout, ScrollableSectionsFollowTheContentHeightAndSections) {
    const struct Case {
        const char* name;
        float height, document;
        bool help, blending, batch;
        float hView, hColor, yView, yColor, yBlending, yPreset, yHelp;
    } cases[] = {
        // Room for everything: the settings keep their nib height.
        {"tall", 850, 1000, true, true, false, 400, 150, 400, 230, 150, 90, 100},
        // Short settings take only their height; the sections below move up.
        {"short settings", 850, 300, true, true, false, 300, 150, 500, 330, 250, 190, 100},
        // Closing Blending moves the preset menu up by its height more.
        {"blending closed", 850, 300, true, false, false, 300, 150, 500, 330, 250, 250, 100},
        // Closing help gives its height to the settings; its button drops.
        {"help closed", 850, 1000, false, true, false, 490, 150, 310, 140, 60, 0, 10},
        // The batch panel has no help to give.
        {"batch panel", 850, 1000, false, true, true, 400, 150, 400, 230, 150, 90, 0},
        // 130 beyond the colours is still enough ...
        {"at the limit", 580, 1000, true, true, false, 130, 150, 400, 230, 150, 90, 100},
        // ... one point less splits the room evenly.
        {"split", 579, 1000, true, true, false, 139.5f, 139.5f, 389.5f, 230, 150, 90, 100},
        {"tiny", 500, 1000, true, true, false, 100, 100, 350, 230, 150, 90, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        s.contentHeight = c.height;
        s.methodDocumentHeight = c.document;
        s.helpOpen = c.help;
        s.blendingOpen = c.blending;
        s.batchPanel = c.batch;
        const auto f = SettingsAdjustments::scrollableSectionFrames(nibColumn(), s);
        EXPECT_FLOAT_EQ(f.hScrollView, c.hView);
        EXPECT_FLOAT_EQ(f.hScrollColor, c.hColor);
        EXPECT_FLOAT_EQ(f.yScrollView, c.yView);
        EXPECT_FLOAT_EQ(f.yScrollColor, c.yColor);
        EXPECT_FLOAT_EQ(f.yBoxSectionColor, c.yColor + c.hColor);
        EXPECT_FLOAT_EQ(f.yScrollBlending, c.yBlending);
        EXPECT_FLOAT_EQ(f.yBtnSectionBlending, c.yBlending + 60);
        EXPECT_FLOAT_EQ(f.yPresetMenu, c.yPreset);
        EXPECT_EQ(f.blendingHidden, !c.blending);
        EXPECT_EQ(f.helpPlaced, !c.batch);
        if (!c.batch) {
            EXPECT_FLOAT_EQ(f.yBtnHelp, c.yHelp);
            EXPECT_EQ(f.helpHidden, !c.help);
        }
    }
}

TEST(ColumnLayout, ZoomControlsSlideLeftInStages) {
    // A left margin of 60 before the minus button leaves M = 40 to give.
    const struct {
        float d, slider, fit, buttons;
    } cases[] = {{-10, 0, 0, 0},  {0, 0, 0, 0},     {20, 20, 0, 0},   {25, 25, 5, 0},
                 {30, 30, 10, 0}, {50, 50, 30, 20}, {70, 70, 50, 40}, {200, 70, 50, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        const auto z = SettingsAdjustments::zoomControlShifts(c.d, 60);
        EXPECT_FLOAT_EQ(z.sliderAndField, c.slider);
        EXPECT_FLOAT_EQ(z.fitButtonAndLabel, c.fit);
        EXPECT_FLOAT_EQ(z.zoomButtons, c.buttons);
    }
}

TEST(ColumnLayout, OpeningFrames) {
    const QRect screen(0, 0, 1440, 877);
    EXPECT_EQ(SettingsAdjustments::mainWindowOpeningFrame(screen), QRect(30, 0, 1410, 876));
    // A batch panel taller than the screen is fitted; a smaller one stays.
    EXPECT_EQ(SettingsAdjustments::batchPanelOpeningFrame(QRect(100, 40, 410, 1000), screen),
              QRect(100, 0, 410, 872));
    EXPECT_EQ(SettingsAdjustments::batchPanelOpeningFrame(QRect(100, 40, 410, 700), screen),
              QRect(100, 40, 410, 700));
}

class LayoutWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
        DocumentSaving::setApplicationHooks(
            {[this] { return waitAction; }, [this] { return run; }, [] {},
             [this](int v) { waitAction = v; },
             [this](const std::function<void(QVariantMap&)>& e) { e(run); }});
        doc.setW(300), doc.setH(200), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(3);
        doc.setLowResSourceImages(QByteArray(10, '\1'));
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DocumentSaving::setApplicationHooks({});
        removeFakeControllers();
    }
    SettingsAdjustments* open() {
        if (!DocumentCommands::procToneMapping(doc)) return nullptr;
        for (WindowController* c : doc.windowControllers())
            if (auto* a = qobject_cast<SettingsAdjustments*>(c)) {
                a->showWindow();
                QCoreApplication::processEvents();
                return a;
            }
        return nullptr;
    }
    static FakeWQPreviewController* previewOf(SettingsAdjustments* a) {
        return dynamic_cast<FakeWQPreviewController*>(a->wqPreviewController());
    }
    static FakeWQPresetsController* presetsOf(SettingsAdjustments* a) {
        return dynamic_cast<FakeWQPresetsController*>(a->wqPresetsController());
    }
    template <class T>
    static T* get(SettingsAdjustments* a, const char* name) {
        return qobject_cast<T*>(a->outlet(name));
    }

    tvtest::TempDir tmp;
    MyDocument doc;
    int waitAction = 0;
    QVariantMap run;
};

TEST_F(LayoutWindow, SectionsOpenAndCloseAndAreKeptForTheNextWindow) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    // First opening: help and Blending open, Advanced closed.
    EXPECT_TRUE(a->displayStateSectionHelp());
    EXPECT_TRUE(a->displayStateSectionBlending());
    EXPECT_FALSE(a->displayStateBoxAdvanced());
    EXPECT_TRUE(a->outlet("boxHelp")->isVisible());
    EXPECT_TRUE(a->outlet("scrollBlending")->isVisible());
    EXPECT_FALSE(a->outlet("boxAdvanced")->isVisible());
    EXPECT_EQ(a->outlet("btnAdvanced")->property("imageName").toString().left(28),
              "additional-options-collapsed");
    a->window()->grab().save(screensDir() + "/adjustments_layout_help_open.png");
    // The zoom controls, the percentage field included, lie inside their
    // box at the opening width, clear of the controls to their left.
    {
        QWidget* box = a->outlet("boxZoomControls");
        ASSERT_NE(box, nullptr);
        for (const char* name : {"btnZoomMinus", "btnZoomPlus", "btnFitToScreen", "sldPreviewZoom",
                                 "txtPreviewZoom"}) {
            const QWidget* c = a->outlet(name);
            ASSERT_NE(c, nullptr) << name;
            EXPECT_TRUE(c->isVisible()) << name;
            EXPECT_GE(c->x(), 0) << name;
            EXPECT_LE(c->x() + c->width(), box->width()) << name;
        }
    }
    // The settings take the height of the method's own page: no empty band
    // between the colours and the Blending section.
    {
        QWidget* w = a->window();
        QWidget* colors = a->outlet("boxSectionColor");
        const int colorsBottom = colors->mapTo(w, QPoint(0, colors->height())).y();
        const int blendingTop = a->outlet("btnSectionBlending")->mapTo(w, QPoint(0, 0)).y();
        EXPECT_GE(blendingTop, colorsBottom);
        EXPECT_LE(blendingTop - colorsBottom, 24);
    }

    // Open the Advanced box on a window too short for the settings: each
    // closed section gives its height to them.
    QTest::mouseClick(get<QAbstractButton>(a, "btnAdvanced"), Qt::LeftButton);
    a->window()->resize(a->window()->width(), a->window()->minimumHeight());
    QCoreApplication::processEvents();
    auto* scroll = get<QScrollArea>(a, "scrollView");
    ASSERT_LT(scroll->height(), scroll->widget()->sizeHint().height());
    const int room = scroll->maximumHeight();
    QTest::mouseClick(get<QAbstractButton>(a, "btnSectionBlending"), Qt::LeftButton);
    EXPECT_EQ(scroll->maximumHeight() - room, int(a->columnGeometry().blendingHeight));
    QTest::mouseClick(get<QAbstractButton>(a, "btnHelpContextual"), Qt::LeftButton);
    EXPECT_EQ(scroll->maximumHeight() - room,
              int(a->columnGeometry().blendingHeight + a->columnGeometry().helpHeight));
    EXPECT_FALSE(a->displayStateSectionHelp());
    EXPECT_FALSE(a->displayStateSectionBlending());
    EXPECT_TRUE(a->displayStateBoxAdvanced());
    EXPECT_FALSE(a->outlet("boxHelp")->isVisible());
    EXPECT_FALSE(a->outlet("scrollBlending")->isVisible());
    EXPECT_TRUE(a->outlet("boxAdvanced")->isVisible());
    EXPECT_TRUE(a->outlet("sldHL")->isVisible());
    EXPECT_TRUE(get<QAbstractButton>(a, "btnAdvanced")->isChecked());
    QCoreApplication::processEvents();
    a->window()->grab().save(screensDir() + "/adjustments_layout_help_closed_advanced_open.png");
    a->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QVariantMap boxes =
        UserDefaults::standard().objectForKey("TMSettingsDialogBoxes").toMap();
    EXPECT_EQ(boxes.value("BoxHelp").toInt(), 0);
    EXPECT_EQ(boxes.value("BoxBlending").toInt(), 0);
    EXPECT_EQ(boxes.value("BoxAdvanced").toInt(), 1);

    SettingsAdjustments* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->outlet("boxHelp")->isVisible());
    EXPECT_FALSE(again->outlet("scrollBlending")->isVisible());
    EXPECT_TRUE(again->outlet("boxAdvanced")->isVisible());
    EXPECT_FALSE(get<QAbstractButton>(again, "btnHelpContextual")->isChecked());
    EXPECT_FALSE(get<QAbstractButton>(again, "btnSectionBlending")->isChecked());
}

// Where the histogram panel goes: beside the window where the screen has
// room, else in the window's bottom right corner over the preset column,
// never over the settings column, always on the screen.
TEST(HistogramPanelPlace, BesideTheWindowElseOverThePresetColumn) {
    const QSize panel(300, 220);
    const struct {
        const char* name;
        QRect window, screen;
        QPoint place;
    } cases[] = {
        {"room on the right", {0, 0, 1200, 900}, {0, 0, 1600, 1000}, {1210, 670}},
        {"room on the left only", {400, 0, 1100, 900}, {0, 0, 1500, 1000}, {90, 670}},
        {"the window takes the screen", {30, 1, 1570, 999}, {0, 0, 1600, 1000}, {1290, 770}},
        {"a narrow window: beside its column", {30, 1, 700, 999}, {0, 0, 1000, 1000}, {450, 770}},
        {"a low screen: on it", {30, -40, 1570, 999}, {0, 0, 1600, 900}, {1290, 680}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect column(c.window.x(), c.window.y() + 20, 420, c.window.height() - 20);
        const QPoint p =
            SettingsAdjustments::histogramPanelPlace(c.window, column, panel, c.screen);
        EXPECT_EQ(p, c.place);
        EXPECT_FALSE(QRect(p, panel).intersects(column));
        EXPECT_TRUE(c.screen.contains(QRect(p, panel)));
    }
}

// The histogram panel opens after the first render, later than the window's
// opening frame: it still goes beside the settings column (not over it and
// its Process button), stays where the user moves it, and closes with the
// window, which gives the document its menus back.
TEST_F(LayoutWindow, TheHistogramPanelOpensBesideTheColumnAndGoesWithTheWindow) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(doc.noMenuAccess(), 2);
    ASSERT_EQ(doc.hasWinCtrl("HistoSettings"), -1);
    // Shown once: a panel hidden and shown again at once can stay off the
    // screen under a busy window manager.
    struct Hides : QObject {
        int count = 0;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Hide && o->objectName() == "HistoSettings") ++count;
            return false;
        }
    } hides;
    qApp->installEventFilter(&hides);
    QWidget* panel = DocumentCommands::viewHistogram(doc)->window();
    qApp->removeEventFilter(&hides);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(hides.count, 0);
    QWidget* w = a->window();
    const QRect f = w->frameGeometry();
    QWidget* column = get<QWidget>(a, "boxMiddleLeft");
    const QRect columnRect(column->mapToGlobal(QPoint(0, 0)), column->size());
    EXPECT_FALSE(panel->frameGeometry().intersects(columnRect));
    // The window takes the screen: the panel goes in its bottom right
    // corner, on the screen.
    EXPECT_TRUE(w->screen()->availableGeometry().contains(panel->frameGeometry()));
    EXPECT_EQ(panel->frameGeometry().bottom(), f.bottom() - 10);
    const QRect process(get<QAbstractButton>(a, "btnProcess")->mapToGlobal(QPoint(0, 0)),
                        get<QAbstractButton>(a, "btnProcess")->size());
    EXPECT_FALSE(panel->frameGeometry().intersects(process));
    // It floats over the adjustments window: a click there does not bury it.
    ASSERT_NE(panel->windowHandle(), nullptr);
    EXPECT_EQ(panel->windowHandle()->transientParent(), w->windowHandle());

    panel->move(panel->pos() + QPoint(-40, -30));
    const QPoint moved = panel->pos();
    a->displayHisto();
    EXPECT_EQ(panel->pos(), moved);

    a->window()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(doc.hasWinCtrl("HistoSettings"), -1);
    EXPECT_EQ(doc.hasWinCtrl("PreviewAndAdjust"), -1);
    EXPECT_EQ(doc.noMenuAccess(), 0);
    EXPECT_TRUE(DocumentCommands::validateMenuItem(doc, "procToneMapping:", true, QString()));
}

TEST_F(LayoutWindow, TheBatchPanelOpensWithBlendingAndWithoutHelp) {
    UserDefaults::standard().setObject("TMSettingsDialogBoxes",
                                       QVariantMap{{"BoxHelp", 1}, {"BoxBlending", 0}});
    for (const char* scheme : {"ColorSchemeDark", "ColorSchemeLight"}) {
        SCOPED_TRACE(scheme);
        UserDefaults::standard().setObject("ColorScheme", QString(scheme));
        auto made = ShellControllers::shared().settingsAdjustments(2);
        auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
        ASSERT_NE(panel, nullptr);
        panel->setCurrentCustomSettingsDico({{"PresetMethod", 1}, {"PresetParam", QVariant()}});
        panel->showWindow();
        QCoreApplication::processEvents();
        EXPECT_TRUE(panel->displayStateSectionBlending());
        EXPECT_FALSE(panel->displayStateSectionHelp());
        EXPECT_TRUE(panel->outlet("scrollBlending")->isVisible());
        EXPECT_FALSE(panel->outlet("btnHelpContextual")->isVisible());
        EXPECT_FALSE(panel->outlet("boxHelp")->isVisible());
        panel->window()->grab().save(
            screensDir() +
            QString("/adjustments_layout_batch_%1.png").arg(QString(scheme).mid(11).toLower()));
        panel->close();
    }
}

TEST_F(LayoutWindow, HelpFollowsThePointerWithOneTrackingPerControl) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    const int areas = a->trackingAreaCount();
    EXPECT_GT(areas, 20);
    const struct {
        const char* control;
        const char* setting;
    } cases[] = {{"sldStrength", "Strength"},
                 {"txtStrength", "Strength"},
                 {"chkPano", "360image"},
                 {"lblSmoothing", "LightingAdjustments"},
                 {"sldTM3Param0", "Strength3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        QWidget* control = a->outlet(c.control);
        ASSERT_NE(control, nullptr);
        const QString expected = StringUtils::contextualHelpFor(c.setting);
        ASSERT_FALSE(expected.isEmpty());
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(control, &enter);
        EXPECT_EQ(a->helpText(), expected);
        if (QString(c.control) == "sldStrength")
            a->window()->grab().save(screensDir() + "/adjustments_layout_help_shown.png");
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(control, &leave);
        EXPECT_EQ(a->helpText(), "");
        // A control shared by several methods still has one tracking.
        EXPECT_EQ(
            control->findChildren<QObject*>("helpTracking", Qt::FindDirectChildrenOnly).size(), 1);
    }
    // The shared colour sliders serve every method and are tracked once.
    EXPECT_FALSE(a->setTrackingAreaForView(a->outlet("sldGlobalSaturation"), "Saturation"));
    EXPECT_FALSE(a->setTrackingAreaForView(nullptr, "Strength"));
    EXPECT_EQ(a->trackingAreaCount(), areas);
    a->removeTrackingForDisplayHelp();
    EXPECT_EQ(a->trackingAreaCount(), 0);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(a->outlet("sldStrength"), &enter);
    EXPECT_EQ(a->helpText(), "");
}

TEST_F(LayoutWindow, ZoomFieldSliderAndButtons) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    FakeWQPreviewController* p = previewOf(a);
    ASSERT_NE(p, nullptr);
    auto* field = get<QLineEdit>(a, "txtPreviewZoom");
    auto* zoom = get<QSlider>(a, "sldPreviewZoom");
    ASSERT_TRUE(field && zoom);
    const struct {
        const char* typed;
        const char* shown;
        int level;
    } typed[] = {{"250", "199%", 199}, {"50", "100%", 100}, {"150", "150", 150}, {"", "100%", 100}};
    for (const auto& c : typed) {
        SCOPED_TRACE(c.typed);
        p->calls.clear();
        field->setText(c.typed);
        a->typePreviewZoom();
        EXPECT_EQ(field->text(), c.shown);
        EXPECT_EQ(zoom->value(), c.level);
        EXPECT_EQ(p->calls, QStringList{QString("changePreviewZoomTo:%1").arg(c.level)});
    }
    // The same level again asks nothing.
    p->calls.clear();
    field->setText("100");
    a->typePreviewZoom();
    EXPECT_TRUE(p->calls.isEmpty());

    // Minus and plus put the field and slider back at 100 first.
    for (const char* button : {"btnZoomMinus", "btnZoomPlus"}) {
        SCOPED_TRACE(button);
        zoom->setValue(170);
        EXPECT_EQ(field->text(), "170%");
        p->calls.clear();
        QTest::mouseClick(get<QAbstractButton>(a, button), Qt::LeftButton);
        EXPECT_EQ(field->text(), "100");
        EXPECT_EQ(zoom->value(), 100);
        EXPECT_EQ(p->calls, QStringList{QString("changePreviewSizeLevelUpOrDown:%1")
                                            .arg(QString(button) == "btnZoomPlus")});
    }
    // The application's slider: a double-click brings the zoom back to 100
    // and says so.
    auto* wqZoom = qobject_cast<WQSlider*>(zoom);
    ASSERT_NE(wqZoom, nullptr);
    EXPECT_EQ(wqZoom->defaultValue(), 100.0f);
    zoom->setValue(160);
    p->calls.clear();
    int doubleClicks = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "SliderDoubleClicked",
        [&](const Notification& n) { doubleClicks += n.sender == static_cast<const void*>(zoom); });
    QTest::mouseDClick(zoom, Qt::LeftButton);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(zoom->value(), 100);
    EXPECT_EQ(doubleClicks, 1);
    EXPECT_EQ(p->calls, QStringList{"changePreviewZoomTo:100"});
    p->calls.clear();
    QTest::mouseClick(get<QAbstractButton>(a, "btnFitToScreen"), Qt::LeftButton);
    auto* show = get<QAbstractButton>(a, "btnShowPreview");
    auto* split = get<QAbstractButton>(a, "btnSplitView");
    ASSERT_TRUE(split && split->isVisible() && !split->isChecked());
    QTest::mouseClick(show, Qt::LeftButton);
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(p->calls, (QStringList{"fitToWindow", "changePreviewState:Original",
                                     "changePreviewState:Rendered"}));
    // Ticking "Split" splits the view and locks the settings; one view at a
    // time, so unticking "Preview" during the split leaves only the original.
    p->calls.clear();
    QWidget* strength = a->outlet("sldStrength");
    ASSERT_NE(strength, nullptr);
    QTest::mouseClick(split, Qt::LeftButton);
    EXPECT_TRUE(split->isChecked());
    EXPECT_FALSE(strength->isEnabled());
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_FALSE(split->isChecked());
    QTest::mouseClick(split, Qt::LeftButton);
    EXPECT_TRUE(show->isChecked());
    QTest::mouseClick(split, Qt::LeftButton);
    EXPECT_TRUE(strength->isEnabled());
    EXPECT_EQ(p->calls, (QStringList{"changePreviewState:Split", "changePreviewState:Original",
                                     "changePreviewState:Split", "changePreviewState:Rendered"}));
    // The refresh-the-loupe-only box lives while a loupe is open.
    QCheckBox* loupeOnly = a->refreshCheckBox();
    ASSERT_NE(loupeOnly, nullptr);
    EXPECT_FALSE(loupeOnly->isVisible());
    a->loupeClosed(false);
    EXPECT_TRUE(loupeOnly->isVisible());
    EXPECT_TRUE(loupeOnly->isEnabled());
    a->loupeClosed(true);
    EXPECT_FALSE(loupeOnly->isVisible());
    EXPECT_FALSE(loupeOnly->isEnabled());
}

TEST_F(LayoutWindow, NarrowingTheTopFrameBy25MovesOnlyTheSliderFieldAndFit) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    QWidget* bar = a->outlet("boxTopFrame");
    ASSERT_NE(bar, nullptr);
    const char* names[] = {"sldPreviewZoom", "txtPreviewZoom", "btnFitToScreen", "btnZoomMinus",
                           "btnZoomPlus"};
    const int loadWidth = int(a->initTopFrameWidth());
    ASSERT_GT(loadWidth, 300);
    bar->resize(loadWidth, bar->height());
    a->repositionButtons();
    QHash<QString, int> atLoad;
    for (const char* n : names) atLoad.insert(n, a->outlet(n)->x());
    bar->resize(loadWidth - 25, bar->height());
    a->repositionButtons();
    const QHash<QString, int> expected{{"sldPreviewZoom", 25},
                                       {"txtPreviewZoom", 25},
                                       {"btnFitToScreen", 5},
                                       {"btnZoomMinus", 0},
                                       {"btnZoomPlus", 0}};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(atLoad.value(n) - a->outlet(n)->x(), expected.value(n));
    }
}

TEST_F(LayoutWindow, PresetPanelButtonsAndKeys) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    FakeWQPresetsController* p = presetsOf(a);
    ASSERT_NE(p, nullptr);
    auto* builtin = get<QAbstractButton>(a, "btnPresetsBuiltin");
    auto* custom = get<QAbstractButton>(a, "btnPresetsCustom");
    ASSERT_TRUE(builtin && custom);
    p->calls.clear();
    QTest::mouseClick(custom, Qt::LeftButton);
    EXPECT_TRUE(custom->isChecked());
    // Clicked again (off): back on, and the type stays.
    QTest::mouseClick(custom, Qt::LeftButton);
    EXPECT_TRUE(custom->isChecked());
    QTest::mouseClick(get<QAbstractButton>(a, "btnZoomThumbs"), Qt::LeftButton);
    QTest::mouseClick(get<QAbstractButton>(a, "btnTwoColumns"), Qt::LeftButton);
    a->clickPresetCategory();
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::KeypadModifier);
    QApplication::sendEvent(a->window(), &down);
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::KeypadModifier);
    QApplication::sendEvent(a->window(), &up);
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(a->window(), &other);
    EXPECT_EQ(
        p->calls,
        (QStringList{"changePresetType:ShowCustom", "adjustThumbnailDisplay:ChangeThumbnailsSize",
                     "adjustThumbnailDisplay:ChangeThumbnailsColumn", "changePresetCategory",
                     "receivedArrowKeyDown:1", "receivedArrowKeyDown:-1"}));
}

TEST_F(LayoutWindow, SkipFinishingInASharedMemoryRun) {
    const struct {
        const char* stored;
        bool skip;
        const char* title;
        const char* tip;
    } cases[] = {
        {"NO", true, "OK",
         "Apply your HDR settings to the image at original resolution and return to Photoshop"},
        {"YES", false, "Next: Finish",
         "Apply your HDR settings to the image at original resolution so that you can then "
         "finish and return to Photoshop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        UserDefaults::standard().setObject("ToneMappingPluginShowFinishing", QString(c.stored));
        waitAction = 1;
        run = {{"useSharedMemory", 1}, {"PluginProcessType", "ToneMap"}, {"outputPath", "/x.tif"}};
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        QCheckBox* skip = a->skipFinishingCheckBox();
        ASSERT_NE(skip, nullptr);
        EXPECT_TRUE(skip->isVisible());
        EXPECT_TRUE(skip->isEnabled());
        EXPECT_EQ(skip->isChecked(), c.skip);
        EXPECT_EQ(a->needsSaveAndReimport(), c.skip);
        EXPECT_EQ(a->processButton()->text(), c.title);
        EXPECT_EQ(a->processButton()->toolTip(), c.tip);
        EXPECT_EQ(a->cancelButton()->isVisible(), c.skip);
        // The user turns it over: title, tooltip, Cancel and the default.
        QTest::mouseClick(skip, Qt::LeftButton);
        EXPECT_EQ(a->needsSaveAndReimport(), !c.skip);
        EXPECT_EQ(a->processButton()->text(), c.skip ? "Next: Finish" : "OK");
        EXPECT_EQ(a->cancelButton()->isVisible(), !c.skip);
        EXPECT_EQ(UserDefaults::standard().stringForKey("ToneMappingPluginShowFinishing"),
                  c.skip ? "YES" : "NO");
        if (!c.skip) a->window()->grab().save(screensDir() + "/adjustments_layout_skip_box.png");
        a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        run.clear();
        waitAction = 0;
    }
    // Outside a host run the box stays hidden.
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->skipFinishingCheckBox()->isVisible());
}

}  // namespace
