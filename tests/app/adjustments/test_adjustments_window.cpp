// The adjustments window driven offscreen as a user drives it, with the
// fake preview recording the requests: initial method and settings, host
// runs, slider drags with and without live refresh, typed values, double
// clicks, method pages, the selective-adjustments alert, undo and redo,
// closing and reopening, and the batch settings panel.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "MyDocument.h"
#include "PrefController.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WindowKeys.h"
#include "test_support.h"
#include "wq_settings.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QButtonGroup>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUndoStack>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

float at(const QByteArray& b, int slot) {
    return b.size() >= 240 ? reinterpret_cast<const float*>(b.constData())[slot] : NAN;
}

QByteArray block(int method, std::initializer_list<std::pair<int, float>> changes = {}) {
    QByteArray b(240, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    for (auto [slot, v] : changes) reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

QString hostText(int method, int values) {
    QStringList items{QString::number(method)};
    for (int k = 0; k < values; ++k) items << (k == 0 ? "42" : k == 1 ? "60" : "0");
    return items.join(':');
}

class AdjustmentsWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
        DocumentSaving::setApplicationHooks(
            {[this] { return waitAction; }, [this] { return run; }, [this] { ++terminated; },
             [this](int v) { waitAction = v; },
             [this](const std::function<void(QVariantMap&)>& e) { e(run); }});
        doc.setW(300), doc.setH(200), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(3);
        doc.setLowResSourceImages(QByteArray(10, '\1'));
        doc.setSourceImagesDumpPath("/tmp/dump");
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DocumentSaving::setApplicationHooks({});
        removeFakeControllers();
    }

    // Opens the document's adjustments window as the Adjust command does.
    SettingsAdjustments* open() {
        if (!DocumentCommands::procToneMapping(doc)) return nullptr;
        for (WindowController* c : doc.windowControllers())
            if (auto* a = qobject_cast<SettingsAdjustments*>(c)) return a;
        return nullptr;
    }
    static FakeWQPreviewController* previewOf(SettingsAdjustments* a) {
        return dynamic_cast<FakeWQPreviewController*>(a->wqPreviewController());
    }
    static void setDefault(const QString& key, const QVariant& v) {
        UserDefaults::standard().setObject(key, v);
        UserDefaults::standard().synchronize();
    }
    // Drags a slider through positions (in its own units) and lets go.
    static void drag(WQSlider* s, std::initializer_list<double> positions) {
        const int ticks = s->property("ticks").toInt();
        s->setSliderDown(true);
        for (double p : positions) s->setValue(int(std::lround(p * ticks)));
        s->setSliderDown(false);
    }

    tvtest::TempDir tmp;
    MyDocument doc;
    int waitAction = 0, terminated = 0;
    QVariantMap run;
};

TEST_F(AdjustmentsWindow, InitialMethodPresetAndSettings) {
    const struct Case {
        const char* name;
        QVariantMap defaults;
        int images;
        int width, height;
        int method;
        const char* preset;
        int slot;
        float value;
    } cases[] = {
        {"start from defaults",
         {{"ToneMappingInitSettings", 0},
          {"LastUsedMethod", 3},
          {"PreviousRenderingMethodAdjustWindow3", block(3, {{0, 65}})}},
         3,
         300,
         200,
         1,
         "Detailed",
         0,
         0},
        {"stored settings",
         {{"LastUsedMethod", 3},
          {"LastUsedPreset", "Mine"},
          {"PreviousRenderingMethodAdjustWindow3", block(3, {{0, 65}})}},
         3,
         300,
         200,
         3,
         "Mine",
         0,
         65},
        {"fusion with one photograph",
         {{"LastUsedMethod", 10}, {"LastUsedColorView", 4}, {"LastUsedPreset", "Mine"}},
         1,
         300,
         200,
         1,
         "Detailed",
         1,
         70},
        {"portrait drops 360",
         {{"LastUsedMethod", 1}, {"PreviousRenderingMethodAdjustWindow1", block(1, {{15, 1}})}},
         3,
         200,
         300,
         1,
         "",
         15,
         0},
        {"landscape keeps 360",
         {{"LastUsedMethod", 1}, {"PreviousRenderingMethodAdjustWindow1", block(1, {{15, 1}})}},
         3,
         300,
         200,
         1,
         "",
         15,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults& d = UserDefaults::standard();
        for (const char* key :
             {"ToneMappingInitSettings", "LastUsedMethod", "LastUsedPreset", "LastUsedColorView",
              "PreviousRenderingMethodAdjustWindow1", "PreviousRenderingMethodAdjustWindow3"})
            d.removeObject(key);
        for (auto it = c.defaults.begin(); it != c.defaults.end(); ++it)
            d.setObject(it.key(), it.value());
        d.synchronize();
        doc.setImagesCount(c.images);
        doc.setW(c.width), doc.setH(c.height);
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->tmMethod(), c.method);
        EXPECT_EQ(a->currentPresetName(), c.preset);
        EXPECT_EQ(a->selectedColor(), 0);
        EXPECT_EQ(at(a->storedSettings(c.method), c.slot), c.value);
        // Every other method starts from its defaults.
        for (int m : {2, 4, 15}) EXPECT_EQ(a->storedSettings(m), block(m)) << m;
        EXPECT_EQ(a->methodPages()->currentWidget()->objectName(), QString::number(c.method));
        // The first request belongs to the set-up.
        FakeWQPreviewController* p = previewOf(a);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->lastRequest.value("tmMethod").toInt(), c.method);
        EXPECT_EQ(p->lastRequest.value("isInit").toInt(), 1);
        EXPECT_EQ(a->history().done().size(), 1u);
        if (c.height > c.width) {
            EXPECT_FALSE(a->checkBox("chkPano")->isEnabled());
        }
        a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(AdjustmentsWindow, HostRunIsTakenOverAndItsSettingsChecked) {
    const struct {
        QString text;
        int method;
        float slot0;
    } cases[] = {
        {hostText(3, 59), 1, 0},   // 60 items: ignored
        {hostText(3, 61), 3, 42},  // 62 items: the first 61 count
        {hostText(7, 60), 1, 0},   // no method 7
    };
    for (const auto& c : cases) {
        UserDefaults::standard().removeObject("LastUsedMethod");
        waitAction = 1;
        run = {{"PluginProcessType", "ToneMap"}, {"tmSettingsFromPsPlugin", c.text}};
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(waitAction, 2);
        EXPECT_EQ(run.value("PluginAdjustWindowAction").toString(), "Open");
        EXPECT_EQ(a->tmMethod(), c.method) << c.text.left(10).toStdString();
        EXPECT_EQ(at(a->storedSettings(c.method), 0), c.slot0);
        // Closed while the run is still "Open": the application ends.
        const int before = terminated;
        a->close();
        EXPECT_EQ(terminated, before + 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A run that went on to its result does not end anything.
    waitAction = 1;
    run = {{"PluginProcessType", "ToneMap"}};
    SettingsAdjustments* a = open();
    run["PluginAdjustWindowAction"] = "Processing";
    const int before = terminated;
    a->close();
    EXPECT_EQ(terminated, before);
}

TEST_F(AdjustmentsWindow, SetPresetForBatchRunTitlesTheProcessButton) {
    waitAction = 1;
    run = {{"PluginProcessType", "SetPresetForBatch"}};
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isSetPresetForBatchPlugin());
    EXPECT_EQ(a->window()->windowTitle(), "Choose or create a Preset");
    EXPECT_EQ(a->methodMenu()->count(), 9);
    a->setCurrentPresetName(QString());
    EXPECT_EQ(a->processButton()->text(), "Choose Preset...");
    a->setCurrentPresetName("Balanced");
    EXPECT_EQ(a->processButton()->text(), "Choose Preset");
    EXPECT_TRUE(previewOf(a)->batchPlugin);
}

TEST_F(AdjustmentsWindow, DragWithoutLiveRefreshRendersOnceOnRelease) {
    setDefault("RefreshContinuouslyV6", "NO");
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    FakeWQPreviewController* p = previewOf(a);
    const int requests = p->count("updateTMPreview");
    const size_t entries = a->history().done().size();
    WQSlider* s = a->slider("sldStrength");
    s->setSliderDown(true);
    s->setValue(40);
    s->setValue(45);
    // Only the text follows the drag.
    EXPECT_EQ(a->textField("txtStrength")->text(), "45");
    EXPECT_EQ(at(a->storedSettings(1), 1), 70);
    EXPECT_EQ(p->count("updateTMPreview"), requests);
    s->setSliderDown(false);
    EXPECT_EQ(p->count("updateTMPreview"), requests + 1);
    EXPECT_EQ(a->history().done().size(), entries + 1);
    EXPECT_EQ(at(a->storedSettings(1), 1), 45);
    EXPECT_EQ(at(p->lastRequest.value("baseHdrRenderingParamData").toByteArray(), 1), 45);
    EXPECT_TRUE(a->currentPresetName().isEmpty());
    // The request's bookkeeping: the method's settings and its number.
    const UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(at(d.objectForKey("PreviousRenderingMethodAdjustWindow1").toByteArray(), 1), 45);
    EXPECT_EQ(d.integerForKey("LastTonemappingMethod"), 1);
    // A keyboard step is a whole change.
    s->setFocus();
    s->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(at(a->storedSettings(1), 1), 46);
    EXPECT_EQ(a->history().done().size(), entries + 2);
}

TEST_F(AdjustmentsWindow, LiveRefreshFollowsTheDragAndRecordsOnRelease) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    FakeWQPreviewController* p = previewOf(a);
    const int requests = p->count("updateTMPreview");
    const size_t entries = a->history().done().size();
    WQSlider* s = a->slider("sldGlobalBrightness");
    s->setSliderDown(true);
    s->setValue(10);
    EXPECT_EQ(at(a->storedSettings(1), 8), 1.0f);
    s->setValue(25);
    EXPECT_EQ(p->count("updateTMPreview"), requests + 2);
    EXPECT_EQ(a->history().done().size(), entries);
    s->setSliderDown(false);
    EXPECT_EQ(at(a->storedSettings(1), 8), 2.5f);
    EXPECT_EQ(at(p->lastRequest.value("baseHdrRenderingParamData").toByteArray(), 8), 2.5f);
    EXPECT_EQ(a->history().done().size(), entries + 1);
}

TEST_F(AdjustmentsWindow, RequestsTellWhetherOnlyNonCoreSettingsChanged) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    FakeWQPreviewController* p = previewOf(a);
    auto type = [&](const char* field, const QString& text) {
        QLineEdit* t = a->textField(field);
        t->setText(text);
        t->setModified(true);
        emit t->editingFinished();
    };
    // The first change after opening has no stored change to compare with.
    type("txtGlobalBrightness", "3");
    EXPECT_EQ(p->lastRequest.value("isSameCoreHdrParam").toInt(), 0);
    type("txtGlobalBrightness", "4");  // a colour slot
    EXPECT_EQ(p->lastRequest.value("isSameCoreHdrParam").toInt(), 1);
    EXPECT_EQ(p->lastRequest.value("needsBlendingOnly").toInt(), 0);
    EXPECT_EQ(p->lastRequest.value("isInit").toInt(), 0);
    type("txtDRI", "2");  // a core slot
    EXPECT_EQ(p->lastRequest.value("isSameCoreHdrParam").toInt(), 0);
    type("txtMC", "1");  // core again
    EXPECT_EQ(p->lastRequest.value("isSameCoreHdrParam").toInt(), 0);
    type("txtGlobalTemperature", "1");
    EXPECT_EQ(p->lastRequest.value("isSameCoreHdrParam").toInt(), 1);
    // A drag's release stores what the drag stored last: the same core.
    drag(a->slider("sldDRI"), {4});
    EXPECT_EQ(at(p->lastRequest.value("baseHdrRenderingParamData").toByteArray(), 0), 4);

    // A slot without a control takes no typed value and changes nothing.
    const QByteArray before = a->storedSettings(4);
    const int requests = p->count("updateTMPreview");
    a->handleSettingControlChangeFor({4, 6, "DisplayedText", 3, nullptr});
    a->handleSettingControlChangeFor({4, 60, "CheckBox", 1, nullptr});
    a->handleSettingControlChangeFor({0, 1, "CheckBox", 1, nullptr});
    EXPECT_EQ(a->storedSettings(4), before);
    EXPECT_EQ(p->count("updateTMPreview"), requests);
}

TEST_F(AdjustmentsWindow, TypedValuesAreClampedAndDoubleClickRestoresTheDefault) {
    setDefault("LastUsedMethod", 4);
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    ASSERT_EQ(a->tmMethod(), 4);
    auto type = [&](const char* field, const QString& text) {
        QLineEdit* t = a->textField(field);
        t->setText(text);
        t->setModified(true);
        emit t->editingFinished();
    };
    type("txtTM4Param0", "250");
    EXPECT_EQ(at(a->storedSettings(4), 0), 100);
    EXPECT_EQ(a->slider("sldTM4Param0")->value(), 100);
    EXPECT_EQ(a->textField("txtTM4Param0")->text(), "100");
    type("txtTM4WP", "4");
    EXPECT_NEAR(at(a->storedSettings(4), 3), 0.6036, 1e-4);
    EXPECT_EQ(a->textField("txtTM4WP")->text(), "4.0");
    type("txtTM4WP", "20");
    EXPECT_NEAR(at(a->storedSettings(4), 3), 10, 1e-5);
    type("txtTM4Param1", "abc");  // not a number: the field shows the value again
    EXPECT_EQ(at(a->storedSettings(4), 1), 0);
    EXPECT_EQ(a->textField("txtTM4Param1")->text(), "0");

    FakeWQPreviewController* p = previewOf(a);
    const int requests = p->count("updateTMPreview");
    WQSlider* s = a->slider("sldTM4WP");
    QTest::mouseDClick(s, Qt::LeftButton);
    EXPECT_NEAR(at(a->storedSettings(4), 3), 0.6035908, 1e-4);
    EXPECT_EQ(a->textField("txtTM4WP")->text(), "4.0");
    EXPECT_EQ(p->count("updateTMPreview"), requests + 1);
}

TEST_F(AdjustmentsWindow, EveryMethodPageShowsAndRequestsItsMethod) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    QComboBox* menu = a->methodMenu();
    ASSERT_EQ(menu->count(), 10);
    FakeWQPreviewController* p = previewOf(a);
    for (int i = 0; i < menu->count(); ++i) {
        const QString title = menu->itemData(i).toString();
        a->setMethod(title);
        const int m = adj::methodForTitle(title);
        EXPECT_EQ(a->tmMethod(), m) << title.toStdString();
        EXPECT_EQ(a->methodPages()->currentWidget()->objectName(), QString::number(m));
        EXPECT_EQ(p->lastRequest.value("tmMethod").toInt(), m);
        EXPECT_EQ(menu->currentData().toString(), adj::methodName(m));
        // A method never used before shows its defaults under its default
        // preset's name; "Fusion/2 images" with the photographs its lists
        // show.
        EXPECT_EQ(a->storedSettings(m), m == 13 ? block(13, {{1, 1}}) : block(m));
    }
    const UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.integerForKey("LastFusionMethod"), 13);
    EXPECT_EQ(d.integerForKey("LastTonemappingMethod"), 1);  // the hyphen item
    // Method 1 starts in the slider mode of its lighting effects; checking
    // "Lighting Effects" turns to the five preset buttons.
    a->setMethod("Zizudir Evoziviz");
    QCheckBox* mode = a->checkBox("chkCont");
    auto* veryLow = a->window()->findChild<QPushButton*>("btnSmoothingVL");
    EXPECT_TRUE(a->slider("sldSmoothingCont")->isVisibleTo(a->window()));
    EXPECT_FALSE(mode->isChecked());
    EXPECT_FALSE(veryLow->isVisibleTo(a->window()));
    mode->click();
    EXPECT_EQ(at(a->storedSettings(1), 16), 0);
    EXPECT_FALSE(a->slider("sldSmoothingCont")->isVisibleTo(a->window()));
    EXPECT_TRUE(veryLow->isVisibleTo(a->window()));
    EXPECT_EQ(mode->text(), " Lighting Effects");
    const size_t entries = a->history().done().size();
    const int requests = p->count("updateTMPreview");
    veryLow->click();
    EXPECT_EQ(at(a->storedSettings(1), 5), 4);
    EXPECT_TRUE(veryLow->isChecked());
    EXPECT_FALSE(a->window()->findChild<QPushButton*>("btnSmoothingH")->isChecked());
    EXPECT_EQ(p->count("updateTMPreview"), requests + 1);
    EXPECT_EQ(a->history().done().size(), entries);
}

TEST_F(AdjustmentsWindow, CancelInTheSelectiveAlertKeepsMethodAndMenu) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->setSelectionParametersList({block(1)});
    QString shown;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->informativeText();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Cancel") b->click();
    });
    a->methodMenu()->setCurrentIndex(2);
    a->setMethod(a->methodMenu()->itemData(2).toString());
    EXPECT_TRUE(shown.startsWith("Changing the HDR method"));
    EXPECT_EQ(a->tmMethod(), 1);
    EXPECT_EQ(a->methodMenu()->currentData().toString(), "Zizudir Evoziviz");
    EXPECT_EQ(a->selectionParametersList().size(), 1);
}

TEST_F(AdjustmentsWindow, UndoAndRedo) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    drag(a->slider("sldStrength"), {30});
    ASSERT_EQ(a->history().done().size(), 2u);
    EXPECT_TRUE(a->undoButton()->isEnabled());
    EXPECT_FALSE(a->redoButton()->isEnabled());
    a->undoButton()->click();
    EXPECT_EQ(at(a->storedSettings(1), 1), 70);
    EXPECT_EQ(a->slider("sldStrength")->value(), 70);
    EXPECT_FALSE(a->undoButton()->isEnabled());
    EXPECT_TRUE(a->redoButton()->isEnabled());
    // A new change keeps Redo.
    drag(a->slider("sldMC"), {2});
    EXPECT_TRUE(a->redoButton()->isEnabled());
    a->redoButton()->click();
    EXPECT_EQ(at(a->storedSettings(1), 1), 30);
    EXPECT_EQ(a->textField("txtStrength")->text(), "30");
    EXPECT_FALSE(a->redoButton()->isEnabled());
}

TEST_F(AdjustmentsWindow, ClosingBringsTheDocumentWindowBackAndReopeningRestores) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    a->setMethod("Devareze Rivudorid");
    drag(a->slider("sldTM3Param0"), {61});
    EXPECT_EQ(doc.wqController(), nullptr);
    a->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(doc.wqController(), nullptr);
    const UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.integerForKey("LastUsedMethod"), 3);
    EXPECT_TRUE(d.hasKey("PreviewAndAdjustDialogHeight"));
    // The main window opens with its Advanced box closed.
    EXPECT_EQ(d.objectForKey("TMSettingsDialogBoxes").toMap().value("BoxAdvanced").toInt(), 0);

    SettingsAdjustments* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->tmMethod(), 3);
    EXPECT_EQ(at(again->storedSettings(3), 0), 61);
    EXPECT_EQ(again->slider("sldTM3Param0")->value(), 61);
}

TEST_F(AdjustmentsWindow, CloseIsRefusedWhileThumbnailsRender) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    auto* presets = dynamic_cast<FakeWQPresetsController*>(a->wqPresetsController());
    ASSERT_NE(presets, nullptr);
    presets->refreshing = 1;
    a->close();
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(presets->needToClose);
    // No request renders once the window is closing.
    FakeWQPreviewController* p = previewOf(a);
    const int requests = p->count("updateTMPreview");
    drag(a->slider("sldStrength"), {20});
    EXPECT_EQ(p->count("updateTMPreview"), requests);
    presets->refreshing = 0;
    a->close();
}

TEST_F(AdjustmentsWindow, BatchPanelAnswersItsSettings) {
    auto made = ShellControllers::shared().settingsAdjustments(2);
    auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowNibName(), "BatchSettingsAdjustment");
    EXPECT_EQ(panel->wqPreviewController(), nullptr);
    panel->setCurrentCustomSettingsDico(
        {{"PresetMethod", 3}, {"PresetParam", block(3, {{0, 60}})}, {"IsSinglePhoto", 1}});
    panel->window();
    EXPECT_EQ(panel->tmMethod(), 3);
    EXPECT_TRUE(panel->isToneMappingOnly());
    EXPECT_EQ(panel->slider("sldTM3Param0")->value(), 60);
    EXPECT_EQ(panel->methodMenu(), nullptr);
    drag(panel->slider("sldTM3Param0"), {35});
    EXPECT_EQ(at(panel->storedSettings(3), 0), 35);
    EXPECT_TRUE(panel->history().done().empty());
    QTimer::singleShot(0, [panel] { panel->okButton()->click(); });
    EXPECT_EQ(panel->runModal(), 1);
    const QVariantMap answer = panel->currentCustomSettingsDico();
    EXPECT_EQ(answer.value("PresetMethod").toInt(), 3);
    EXPECT_EQ(at(answer.value("PresetParam").toByteArray(), 0), 35);
    EXPECT_TRUE(answer.contains("IndexBlendWithPhoto"));
    made.reset();
    EXPECT_EQ(UserDefaults::standard().integerForKey("LastUsedMethod"), 3);
    EXPECT_EQ(at(UserDefaults::standard()
                     .objectForKey("PreviousRenderingMethodAdjustWindow3")
                     .toByteArray(),
                 0),
              35);

    // A null PresetParam starts from the defaults; Cancel answers 0.
    auto other = ShellControllers::shared().settingsAdjustments(2);
    auto* p2 = qobject_cast<SettingsAdjustments*>(other.get());
    p2->setCurrentCustomSettingsDico({{"PresetMethod", 4}, {"PresetParam", QVariant()}});
    p2->window();
    EXPECT_EQ(p2->storedSettings(4), block(4));
    QTimer::singleShot(0, [p2] { p2->cancelButton()->click(); });
    EXPECT_EQ(p2->runModal(), 0);
    EXPECT_EQ(p2->currentCustomSettingsDico().value("PresetMethod").toInt(), 4);
}

TEST_F(AdjustmentsWindow, ProcessorCount) {
    for (auto [stored, expected] : {std::pair{0, 1}, {64, 32}, {6, 6}}) {
        setDefault("MaxNumberOfCores", stored);
        SettingsAdjustments a(1);
        EXPECT_EQ(a.nbProc(), expected) << stored;
    }
}

// Cancel of a host run that skips finishing closes the window while the
// run is still held by it: the application's end then answers the waiting
// host with its cancellation, and the document keeps its image.
TEST_F(AdjustmentsWindow, CancelInAHostRunClosesAndEndsTheRun) {
    const QByteArray image(4 * 300 * 200, '\x42');
    doc.setImageDataHDR(image);
    setDefault("ToneMappingPluginShowFinishing", "NO");
    waitAction = 1;
    run = {{"useSharedMemory", 1}, {"PluginProcessType", "ToneMap"}, {"outputPath", "/block"}};
    QPointer<SettingsAdjustments> a = open();
    ASSERT_TRUE(a);
    a->showWindow();
    ASSERT_TRUE(a->skipFinishingCheckBox()->isChecked());
    EXPECT_TRUE(a->cancelButton()->isVisible());
    EXPECT_EQ(a->processButton()->text(), "OK");
    const auto screens = tvtest::build_dir() / "screens";
    std::filesystem::create_directories(screens);
    EXPECT_TRUE(a->window()->grab().save(
        QString::fromStdString((screens / "adjustments_host_skip_finishing.png").string())));
    // Without skipping, the run goes on to the Finishing Touch: no Cancel.
    a->skipFinishingCheckBox()->click();
    EXPECT_FALSE(a->cancelButton()->isVisible());
    EXPECT_EQ(a->processButton()->text(), "Next: Finish");
    a->skipFinishingCheckBox()->click();

    drag(a->slider("sldStrength"), {30});
    a->cancelButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull()) << "the window closes";
    EXPECT_EQ(terminated, 1) << "the run ends";
    // Still waiting: the quit answers the host "CancelToneMappingPlugin".
    EXPECT_EQ(waitAction, 2);
    EXPECT_EQ(run.value("PluginAdjustWindowAction").toString(), "Open");
    EXPECT_EQ(doc.imageDataHDR(), image);
    EXPECT_EQ(doc.isResult(), 0);
    EXPECT_EQ(doc.undoManager()->count(), 0);
    EXPECT_TRUE(doc.xmpFinalData().isEmpty());
}

// The Preferences choice of the settings a new window starts from, chosen
// as the user chooses it: by the row's title.
TEST_F(AdjustmentsWindow, PreferencesStartSettingsChoiceIsHonoured) {
    const struct {
        const char* row;
        int method;
        float slot0;
        const char* preset;
    } cases[] = {
        {"Default settings", 1, 0, "Detailed"},
        {"Previous session's settings", 3, 65, "Mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        setDefault("LastUsedMethod", 3);
        setDefault("LastUsedPreset", "Mine");
        setDefault("PreviousRenderingMethodAdjustWindow3", block(3, {{0, 65}}));
        {
            PrefController prefs;
            prefs.window();
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* b : prefs.matrix("mtrStartSettings")->buttons())
                if (b->text() == c.row) chosen = b;
            ASSERT_NE(chosen, nullptr);
            chosen->click();
            prefs.close();
        }
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->tmMethod(), c.method);
        EXPECT_EQ(at(a->storedSettings(c.method), 0), c.slot0);
        EXPECT_EQ(at(a->storedSettings(3), 0), c.method == 3 ? 65 : at(block(3), 0));
        EXPECT_EQ(a->currentPresetName(), c.preset);
        a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Settings that blend a photograph in open a closed Blending section,
// whether a method change, undo or redo brings them; settings without
// blending leave it as it is. A method change shows its settings from the
// top.
TEST_F(AdjustmentsWindow, BlendingSectionOpensForSettingsThatBlend) {
    setDefault("TMSettingsDialogBoxes", QVariantMap{{"BoxBlending", 0}});
    setDefault("PreviousRenderingMethodAdjustWindow3", block(3, {{51, 30}}));
    setDefault("PreviousRenderingMethodAdjustWindow4", block(4, {{51, 0}}));
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    a->window()->resize(1100, 640);
    QCoreApplication::processEvents();
    auto* section = qobject_cast<QAbstractButton*>(a->outlet("btnSectionBlending"));
    ASSERT_NE(section, nullptr);
    EXPECT_FALSE(a->displayStateSectionBlending());

    a->setMethod("Ravu Radedovo");  // opacity 0
    EXPECT_FALSE(a->displayStateSectionBlending());
    EXPECT_FALSE(section->isChecked());
    a->setMethod("Devareze Rivudorid");  // opacity 30
    EXPECT_TRUE(a->displayStateSectionBlending());
    EXPECT_TRUE(section->isChecked());
    EXPECT_TRUE(a->outlet("scrollBlending")->isVisible());

    // Closed by the user; undo back to method 4 keeps it closed, redo to
    // the blending settings opens it again.
    section->click();
    EXPECT_FALSE(a->displayStateSectionBlending());
    a->undoButton()->click();
    EXPECT_EQ(a->tmMethod(), 4);
    EXPECT_FALSE(a->displayStateSectionBlending());
    a->redoButton()->click();
    EXPECT_EQ(a->tmMethod(), 3);
    EXPECT_TRUE(a->displayStateSectionBlending());

    // The settings column starts at the top of the new method's settings.
    auto* scroll = qobject_cast<QScrollArea*>(a->outlet("scrollView"));
    ASSERT_NE(scroll, nullptr);
    a->setMethod("Zizudir Evoziviz");
    a->changeTabAdvanced(true);
    QCoreApplication::processEvents();
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the settings are taller than the column";
    bar->setValue(bar->maximum());
    a->setMethod("Zode Zidezivava");
    a->setMethod("Zizudir Evoziviz");
    EXPECT_EQ(bar->value(), 0);
    a->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A window opening on settings that blend shows the section as well.
    setDefault("TMSettingsDialogBoxes", QVariantMap{{"BoxBlending", 0}});
    setDefault("LastUsedMethod", 3);
    SettingsAdjustments* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->displayStateSectionBlending());
}

// The method menu parts the tone mapping from the fusions with a line that
// can not be chosen; the preset name follows the settings a method change
// brings; undo and redo retitle a batch preset run's button.
TEST_F(AdjustmentsWindow, MethodMenuSeparatorAndPresetNames) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    QComboBox* menu = a->methodMenu();
    ASSERT_EQ(menu->count(), 10);
    const QModelIndex line = menu->model()->index(4, 0);
    EXPECT_FALSE(menu->model()->flags(line) & Qt::ItemIsSelectable);
    EXPECT_FALSE(menu->model()->flags(line) & Qt::ItemIsEnabled);
    EXPECT_EQ(menu->itemText(4), QString());
    EXPECT_EQ(menu->itemData(5).toString(), "Fusion/Natural");

    auto* presetButton = qobject_cast<QAbstractButton*>(a->outlet("cmbPreset"));
    ASSERT_NE(presetButton, nullptr);
    // Stored settings of a method that match none of its presets.
    setDefault("PreviousRenderingMethodAdjustWindow3", block(3, {{0, 65}}));
    a->setMethod("Devareze Rivudorid");
    EXPECT_EQ(a->currentPresetName(), "");
    EXPECT_EQ(presetButton->text(), "Unlisted");
    // Stored settings that are one of its presets carry its name.
    QVariantMap preset;
    for (const QVariant& v : a->presetDicoArr())
        if (v.toMap().value("PresetMethod").toInt() == 4 && preset.isEmpty()) preset = v.toMap();
    ASSERT_FALSE(preset.isEmpty());
    setDefault("PreviousRenderingMethodAdjustWindow4", preset.value("PresetParam"));
    a->setMethod("Ravu Radedovo");
    EXPECT_EQ(a->currentPresetName(), preset.value("PresetName").toString());
    EXPECT_EQ(presetButton->text(), preset.value("PresetName").toString());
    a->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    waitAction = 1;
    run = {{"PluginProcessType", "SetPresetForBatch"}};
    SettingsAdjustments* b = open();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->currentPresetName(), "Detailed");
    EXPECT_EQ(b->processButton()->text(), "Choose Preset");
    drag(b->slider("sldStrength"), {30});
    EXPECT_EQ(b->processButton()->text(), "Choose Preset...");
    b->undoButton()->click();
    EXPECT_EQ(b->currentPresetName(), "Detailed");
    EXPECT_EQ(b->processButton()->text(), "Choose Preset");
    b->redoButton()->click();
    EXPECT_EQ(b->processButton()->text(), "Choose Preset...");
}

// The preview controls explain themselves, the help text is set at 11
// points with room between its lines, and the window's place is stored as
// its top-left corner.
// By keyboard alone the zoom buttons on both sides of the field and the
// preset thumbnails take the focus from Tab, which goes round the whole
// window without changing the zoom; the thumbnails, which have no frame of
// their own, show the focus with a ring.
TEST_F(AdjustmentsWindow, TabReachesTheZoomButtonsAndThePresetsWithVisibleFocus) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    QWidget* w = a->window();
    ASSERT_TRUE(windowkeys::activate(w));
    auto* zoom = qobject_cast<QAbstractSlider*>(a->outlet("sldPreviewZoom"));
    ASSERT_NE(zoom, nullptr);
    const int before = zoom->value();
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        const windowkeys::Walk walk =
            windowkeys::walkTabs(w, a->outlet("btnZoomMinus"), backwards, 400);
        EXPECT_TRUE(walk.cameRound) << walk.describe();
        // Every stop shows its focus; every control is a stop.
        EXPECT_EQ(windowkeys::classFaults(w, walk), "") << walk.describe();
        if (!backwards)
            walk.sheet.save(QString::fromStdString(
                (tvtest::build_dir() / "screens" / "adjust_tab_stops.png").string()));
        for (const char* name : {"btnZoomPlus", "btnFitToScreen", "sldPreviewZoom", "scrollPreset"})
            EXPECT_TRUE(walk.contains(a->outlet(name))) << name << ": " << walk.describe();
        EXPECT_EQ(zoom->value(), before);
    }
    QWidget* presets = a->outlet("scrollPreset");
    presets->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    auto* ring = presets->findChild<QWidget*>("focusRing", Qt::FindDirectChildrenOnly);
    ASSERT_NE(ring, nullptr) << "no focus shown on the thumbnails";
    EXPECT_TRUE(ring->isVisible());
    // Over the whole area, not a line along the one edge its holder leaves.
    EXPECT_EQ(ring->geometry(), presets->rect());
    w->grab().save(QString::fromStdString(
        (tvtest::build_dir() / "screens" / "adjust_presets_focus.png").string()));
    a->outlet("btnZoomMinus")->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ring->isVisible()) << "the ring stays after the focus left";
}

// Tab goes down the settings column as it is shown: group after group,
// top to bottom, and along each row from left to right, never back up to a
// group above (Shift+Tab the same way up).
TEST_F(AdjustmentsWindow, TabGoesDownTheSettingsColumnInTheOrderShown) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    QWidget* w = a->window();
    ASSERT_TRUE(windowkeys::activate(w));
    QWidget* column = a->outlet("boxMiddleLeft");
    ASSERT_NE(column, nullptr);
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        const windowkeys::Walk walk =
            windowkeys::walkTabs(w, a->outlet("cmbMethod"), backwards, 400);
        EXPECT_TRUE(walk.cameRound) << walk.describe();
        // The column's stops from the top down (the start, the method
        // pop-up at the top, heads them both ways).
        std::vector<QWidget*> stops{a->outlet("cmbMethod")};
        for (QWidget* v : walk.visited)
            if (column->isAncestorOf(v) && v != stops.front()) stops.push_back(v);
        if (backwards) std::reverse(stops.begin() + 1, stops.end());
        ASSERT_GT(stops.size(), 5u) << walk.describe();
        // Where each stop is drawn in the column.
        const auto place = [&](QWidget* v) {
            return QRect(v->mapTo(column, QPoint(0, 0)), v->size());
        };
        // Each below the one before, or beside it on its row.
        for (size_t i = 1; i < stops.size(); ++i) {
            const QRect prev = place(stops[i - 1]), cur = place(stops[i]);
            const bool sameRow = cur.top() < prev.bottom() && prev.top() < cur.bottom();
            const bool below = cur.top() >= prev.top();
            EXPECT_TRUE(sameRow ? cur.left() > prev.left() : below)
                << stops[i - 1]->objectName().toStdString() << " (" << prev.top() << ") then "
                << stops[i]->objectName().toStdString() << " (" << cur.top()
                << "): " << walk.describe();
        }
    }
}

// The Save Preset question of a batch preset run by keyboard alone, in both
// schemes: Tab goes round the name and the buttons, each showing its focus.
TEST_F(AdjustmentsWindow, TabReachesEveryControlOfSavePreset) {
    for (const char* scheme : {"", "ColorSchemeDark"}) {
        SCOPED_TRACE(*scheme ? "dark" : "light");
        if (*scheme)
            UserDefaults::standard().setObject("ColorScheme", scheme);
        else
            UserDefaults::standard().removeObject("ColorScheme");
        waitAction = 1;
        run = {{"PluginProcessType", "SetPresetForBatch"}};
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        a->showWindow();
        a->setCurrentPresetName(QString());
        a->processButton()->click();
        QInputDialog* panel = a->presetNamePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(windowkeys::activate(panel));
        auto* name = panel->findChild<QLineEdit*>();
        ASSERT_NE(name, nullptr);
        windowkeys::expectEveryStopShown(
            panel, name,
            QString::fromStdString(
                (tvtest::build_dir() / "screens" /
                 (std::string("save_preset_tab_stops_") + (*scheme ? "dark" : "light") + ".png"))
                    .string()));
        panel->reject();
        a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    UserDefaults::standard().removeObject("ColorScheme");
}

TEST_F(AdjustmentsWindow, TooltipsHelpFontAndStoredPlace) {
    for (int images : {3, 1}) {
        SCOPED_TRACE(images);
        doc.setImagesCount(images);
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        a->showWindow();
        EXPECT_TRUE(a->outlet("btnZoomMinus")->toolTip().startsWith("Decreases the preview"));
        EXPECT_TRUE(a->outlet("btnZoomPlus")->toolTip().startsWith("Increases the preview"));
        EXPECT_TRUE(a->outlet("sldPreviewZoom")->toolTip().startsWith("Adjusts the zoom"));
        EXPECT_EQ(a->outlet("txtPreviewZoom")->toolTip(), a->outlet("sldPreviewZoom")->toolTip());
        EXPECT_EQ(
            a->outlet("btnShowPreview")->toolTip(),
            images >= 2 ? "View or hide photo at normal exposure" : "View or hide original image");
        auto* help = qobject_cast<QTextBrowser*>(a->outlet("tvwHelp"));
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->font().pointSize(), 11);
        EXPECT_TRUE(help->font().families().contains("Lucida Grande"));
        a->mouseEnteredHelp("Strength");
        EXPECT_FALSE(help->toPlainText().isEmpty());
        const QTextBlockFormat f = help->document()->firstBlock().blockFormat();
        EXPECT_EQ(f.lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
        EXPECT_EQ(f.lineHeight(), 2);

        a->window()->move(120, 60);
        const QRect frame = a->window()->frameGeometry();
        a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QVariantList topLeft =
            UserDefaults::standard().objectForKey("PreviewAndAdjustDialogTopLeft").toList();
        ASSERT_EQ(topLeft.size(), 2);
        EXPECT_EQ(topLeft[0].toDouble(), frame.x());
        EXPECT_EQ(topLeft[1].toDouble(), frame.y());
    }
}

}  // namespace
