// The workflow shortcuts window: the button states of the document kinds
// and the frame arithmetic as tables; the window driven as a user would
// (modes, buttons, drops, processing, plug-in runs), with screenshots.
#include "MiscUtilsPresets.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "OverviewController.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WorkflowControllers.h"
#include "WorkflowHooks.h"
#include "test_support.h"
#include "workflow_test_support.h"
#include "wq_xmp.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QUrl>

namespace fs = std::filesystem;
using wftest::q;
using wftest::screens;
using wftest::settle;

TEST(ShortcutsRules, ButtonStatesOfTheDocumentKinds) {
    using S = OverviewController::ButtonStates;
    const struct {
        const char* kind;
        int type, bps, isResult;
        bool settings;
        bool tm, redo, save, settingsOn;
        const char* title;
        int size;
    } cases[] = {
        {"loaded 8-bit photograph", 0, 8, 0, false, true, false, false, false, "Adjust HDR Image",
         14},
        {"merged HDR", 0, 32, 2, false, true, false, false, false, "Adjust HDR Image", 14},
        {"merged HDR with settings", 0, 32, 2, true, true, false, false, true, "Adjust HDR Image",
         14},
        {"processed result", 1, 16, 4, true, true, true, true, true, "Double HDR Effect", 12},
        {"fused result", 11, 8, 0, false, true, false, true, false, "Adjust HDR Image", 14},
        {"being closed", -1, 8, 0, true, false, false, false, false, nullptr, 0},
        {"unknown depth", 0, 12, 0, false, false, false, false, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        const S s = OverviewController::buttonStatesFor(c.type, c.bps, c.isResult, c.settings);
        EXPECT_EQ(s.tm, c.tm) << c.kind;
        EXPECT_EQ(s.redo, c.redo) << c.kind;
        EXPECT_EQ(s.saveImage, c.save) << c.kind;
        EXPECT_EQ(s.settings, c.settingsOn) << c.kind;
        EXPECT_EQ(s.retitle, c.title != nullptr) << c.kind;
        if (c.title) {
            EXPECT_EQ(s.tmTitle, c.title) << c.kind;
            EXPECT_EQ(s.tmFontSize, c.size) << c.kind;
        }
    }
    EXPECT_EQ(OverviewController::imageNameFor("Large", false, true), "WorkflowLargeInactive-dark");
    EXPECT_EQ(OverviewController::imageNameFor("Browse", true, false), "button-browse");
    EXPECT_EQ(OverviewController::imageNameFor("Browse", true, true), "WorkflowLargeActive-dark");
}

TEST(ShortcutsRules, FrameArithmetic) {
    const QRectF v(0, 40, 1920, 1040);  // y-up: the top at 1080
    const QRectF cur(100, 200, 900, 760);
    using F = OverviewController;
    // Guided without the stored frame: 1100 wide, same height and top.
    F::ModeFrame m = F::modeFrame(true, false, cur, 300, v, {});
    EXPECT_EQ(m.frame, QRectF(100, 200, 1100, 760));
    EXPECT_EQ(m.minimum, QSizeF(800, 720));
    // Advanced: the button column's width, 720 high, same top.
    m = F::modeFrame(false, false, cur, 300, v, {});
    EXPECT_EQ(m.frame, QRectF(100, 960 - 720, 300, 720));
    EXPECT_EQ(m.minimum, QSizeF(900, 720));
    // Stored guided frame: its place and size, the top no higher than the
    // screen's.
    m = F::modeFrame(true, true, cur, 300, v, {50, 2000, 1200, 700});
    EXPECT_EQ(m.frame, QRectF(50, 1080 - 720, 1200, 720));
    // A stored left edge near the right of the screen keeps the window's.
    m = F::modeFrame(true, true, cur, 300, v, {1920 - 100, 900});
    EXPECT_EQ(m.frame.x(), 100);
    EXPECT_EQ(m.frame.height(), 760);
    // One left of the screen goes to the screen's edge; fewer than two
    // numbers are ignored (guided takes the screen's top).
    m = F::modeFrame(false, true, cur, 300, v, {-50, 900});
    EXPECT_EQ(m.frame, QRectF(0, 900 - 720, 300, 720));
    m = F::modeFrame(true, true, cur, 300, v, {500});
    EXPECT_EQ(m.frame, QRectF(100, 1080 - 760, 1100, 760));

    EXPECT_DOUBLE_EQ(F::centredLeft(1100, 300, 400), 500);
    EXPECT_FALSE(F::acceptsDrop({}));
}

namespace {

class Shortcuts : public ::testing::Test {
  protected:
    void SetUp() override {
        wftest::installWorkflowRoom();
        for (const char* key : {"InterfaceMode", "InterfaceGuidedModeWinRect",
                                "InterfaceAdvancedModeWinRect", "ColorScheme", "LastKeyWindow"})
            UserDefaults::standard().removeObject(key);
        WorkflowHooks::ApplicationHooks hooks;
        hooks.browsePhotos = [this] { calls << "browsePhotos"; };
        hooks.openDocumentPanel = [this] { calls << "openDocumentPanel"; };
        hooks.processBatch = [this] { calls << "processBatch"; };
        hooks.batchConvert = [this] { calls << "batchConvert"; };
        hooks.checkForUpdate = [this] { calls << "checkForUpdate"; };
        hooks.openTutorial = [this] { calls << "openTutorial"; };
        hooks.openManual = [this](const QString& lang) { calls << "openManual:" + lang; };
        hooks.receiveFilesToOpen = [this](const QStringList& paths, bool drag) {
            calls << QString("receiveFilesToOpen:%1:%2").arg(paths.size()).arg(drag);
            return true;
        };
        WorkflowHooks::setApplicationHooks(hooks);
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview") c->close();
        wftest::removeWorkflowRoom();
        WorkflowHooks::setApplicationHooks({});
    }
    OverviewController* overview() {
        auto* c = new OverviewController;
        QObject::connect(c, &WindowController::windowWillClose, c, &QObject::deleteLater);
        c->showWindow();
        settle();
        return c;
    }
    QStringList calls;
};

}  // namespace

TEST_F(Shortcuts, OpensGuidedAndClosesSavingTheStoredModesFrame) {
    UserDefaults::standard().setObject("InterfaceMode", 1);
    OverviewController* c = overview();
    QWidget* w = c->window();
    EXPECT_TRUE(c->rowGuided->isChecked());
    EXPECT_EQ(w->width(), 1100);
    EXPECT_TRUE(c->boxCenter->isVisible());
    // The centre panel sits in the middle of the part right of the column.
    EXPECT_EQ(c->boxCenter->x(), 300 + (1100 - 300) / 2 - 200);
    c->window()->close();
    settle();
    const QVariantList stored =
        UserDefaults::standard().objectForKey("InterfaceAdvancedModeWinRect").toList();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[2].toInt(), 1100);
    EXPECT_FALSE(UserDefaults::standard().hasKey("InterfaceGuidedModeWinRect"));

    // The matrix switches to the advanced mode: the button column alone,
    // 720 high, not resizable, titled "Workflow Shortcuts".
    UserDefaults::standard().removeObject("InterfaceMode");
    c = overview();
    c->rowAdvanced->click();
    EXPECT_EQ(UserDefaults::standard().integerForKey("InterfaceMode"), 1);
    EXPECT_EQ(c->window()->size(), QSize(300, 720));
    EXPECT_EQ(c->window()->minimumSize(), c->window()->maximumSize());
    EXPECT_EQ(c->window()->windowTitle(), "Workflow Shortcuts");
    EXPECT_FALSE(c->boxCenter->isVisible());
    c->rowGuided->click();
    EXPECT_EQ(c->window()->width(), 1100);
    EXPECT_EQ(c->window()->minimumSize(), QSize(800, 720));
}

// A window closed to make room for a new one stores nothing; the one the
// user closes stores its frame, and opens there again.
TEST_F(Shortcuts, OnlyTheUsersCloseStoresTheFrame) {
    OverviewController* c = overview();
    c->window()->move(40, 150);
    settle();
    const QRect placed = c->window()->geometry();
    c->closeForReplacement();
    settle();
    EXPECT_FALSE(UserDefaults::standard().hasKey("InterfaceGuidedModeWinRect"));
    c = overview();
    c->window()->move(40, 150);
    settle();
    c->window()->close();
    settle();
    ASSERT_TRUE(UserDefaults::standard().hasKey("InterfaceGuidedModeWinRect"));
    c = overview();
    EXPECT_EQ(c->window()->geometry(), placed) << "the stored frame did not give the same place";
}

// Becoming key, the shortcuts window hands the key status to the main
// window the user works in, a document window or any other.
TEST_F(Shortcuts, KeyStatusGoesBackToTheMainWindow) {
    OverviewController* c = overview();
    // A main window that is no document window: the batch window.
    WindowController batch("Batch");
    batch.window()->resize(300, 200);
    batch.showWindow();
    batch.window()->activateWindow();
    settle();
    ASSERT_EQ(QApplication::activeWindow(), batch.window());
    c->window()->activateWindow();
    settle();
    EXPECT_EQ(QApplication::activeWindow(), batch.window()) << "the shortcuts window kept the key";
    // Without another main window the shortcuts window stays key.
    batch.close();
    c->window()->activateWindow();
    settle();
    EXPECT_EQ(QApplication::activeWindow(), c->window());
}

TEST_F(Shortcuts, ButtonsCallTheApplicationAndDropsGoToTheOpenRouting) {
    OverviewController* c = overview();
    for (QPushButton* b : {c->btnLoad, c->btnBrowse, c->btnOpen, c->btnBatchBracketed,
                           c->btnBatchSingle, c->btnCheckUpdates, c->btnTutorial, c->btnManual})
        b->click();
    EXPECT_EQ(calls,
              (QStringList{"browsePhotos", "browsePhotos", "openDocumentPanel", "processBatch",
                           "batchConvert", "checkForUpdate", "openTutorial", "openManual:"}));
    calls.clear();

    tvtest::TempDir dir;
    const QString jpg = q(tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    const QString txt = q(tvtest::fixtures() / "builtin_presets.txt");
    const QString tif = q(dir.path() / "a.tif");
    QFile(jpg).copy(tif);
    Qt::DropAction offered = Qt::CopyAction;
    EXPECT_FALSE(dropFilesOn(c->window(), {tif, txt}, &offered));
    EXPECT_EQ(offered, Qt::IgnoreAction);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(dropFilesOn(c->window(), {jpg}, &offered));
    EXPECT_EQ(offered, Qt::LinkAction);
    EXPECT_EQ(calls, QStringList{"receiveFilesToOpen:1:1"});
}

TEST_F(Shortcuts, StatesFollowTheMainDocumentProcessingAndPluginRuns) {
    OverviewController* c = overview();
    // A processed 16-bit result whose window is in front.
    auto* doc = qobject_cast<MyDocument*>(
        DocumentController::sharedDocumentController().addDocument(std::make_unique<MyDocument>()));
    auto* wq = new FakeWQWindowController;
    doc->addWindowController(wq);
    ASSERT_EQ(doc->wqController(), wq);
    doc->setBps(16);
    doc->setIsResult(4);
    doc->wqController()->showWindow();
    settle();
    doc->setHdrProcessType(1);  // posts the refresh
    EXPECT_TRUE(c->btnRedo->isEnabled());
    EXPECT_TRUE(c->btnSaveImage->isEnabled());
    EXPECT_EQ(c->btnTM->text(), "Double HDR Effect");
    // 12 points where "Adjust HDR Image" has 14: smaller than the button's
    // own font in that proportion.
    EXPECT_NEAR(c->btnTM->font().pointSizeF(), c->btnLoad->font().pointSizeF() * 12 / 14, 0.01);

    NotificationCenter::defaultCenter().post("RefreshStateShortcutButtons", nullptr,
                                             {{"ActiveDocumentState", "IsBeingAdjusted"}});
    for (QPushButton* b :
         {c->btnTM, c->btnRedo, c->btnSaveImage, c->btnSaveSettings, c->btnViewSettings})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_TRUE(c->btnLoad->isEnabled());

    NotificationCenter::defaultCenter().post("ImageProcessing", nullptr,
                                             {{"ProcessingStatus", "ProcessingStarted"}});
    EXPECT_FALSE(c->btnBrowse->isEnabled());
    NotificationCenter::defaultCenter().post("ImageProcessing", nullptr,
                                             {{"ProcessingStatus", "ProcessingCompleted"}});
    EXPECT_TRUE(c->btnBrowse->isEnabled());
    NotificationCenter::defaultCenter().post("ImageProcessing", nullptr, {});
    EXPECT_TRUE(c->btnBrowse->isEnabled());

    const QString title = c->window()->windowTitle();
    c->hideWQRInterfaceFor("C1Plugin");
    EXPECT_EQ(c->window()->windowTitle(), title);
    EXPECT_TRUE(c->boxMain->isHidden());
    c->hideWQRInterfaceFor("ToneMappingPlugin");
    EXPECT_EQ(c->window()->windowTitle(), "Tonvantara Tone Mapping Plugin 3.0");
    c->hideWQRInterfaceFor("BatchPlugin");
    EXPECT_EQ(c->window()->windowTitle(), "Batch Plugin");
}

// The load area stands on the dark window in both schemes: once a
// processing run ends it is drawn as before it began, its prompt in light
// text (the light scheme once set it dark on the dark window, unreadable).
TEST_F(Shortcuts, TheLoadAreaLooksTheSameAfterAProcessingRun) {
    for (int scheme : {0, 1}) {
        SCOPED_TRACE(scheme == 1 ? "dark" : "light");
        OverviewController* c = overview();
        c->setColorScheme(scheme);
        settle();
        const QList<QLabel*> labels = c->boxCenter->findChildren<QLabel*>();
        ASSERT_FALSE(labels.isEmpty());
        const QColor text = labels.first()->palette().color(QPalette::WindowText);
        const QColor back = c->boxCenter->palette().color(QPalette::Window);
        EXPECT_GT(text.lightness(), back.lightness() + 100)
            << text.name().toStdString() << " on " << back.name().toStdString();
        const QImage before = c->boxCenter->grab().toImage();
        NotificationCenter::defaultCenter().post("ImageProcessing", nullptr,
                                                 {{"ProcessingStatus", "ProcessingStarted"}});
        NotificationCenter::defaultCenter().post("ImageProcessing", nullptr,
                                                 {{"ProcessingStatus", "ProcessingCompleted"}});
        settle();
        EXPECT_EQ(labels.first()->palette().color(QPalette::WindowText), text);
        EXPECT_EQ(c->boxCenter->grab().toImage(), before);
        c->close();
        settle();
    }
}

TEST_F(Shortcuts, Screenshots) {
    for (const char* scheme : {"ColorSchemeLight", "ColorSchemeDark"}) {
        UserDefaults::standard().setObject("ColorScheme", QString(scheme));
        const QString suffix = QString(scheme) == "ColorSchemeDark" ? "_dark" : "_light";
        OverviewController* c = overview();
        EXPECT_EQ(c->cmbColorScheme->currentIndex(), QString(scheme) == "ColorSchemeDark" ? 1 : 0);
        // The load area and the mode choices stand on the dark window in
        // both schemes: their texts are light.
        QList<QWidget*> texts = {c->rowGuided, c->rowAdvanced};
        for (QFrame* box : {c->boxCenter, c->boxModes})
            for (QLabel* label : box->findChildren<QLabel*>()) texts << label;
        for (QWidget* text : texts)
            EXPECT_GT(text->palette().color(QPalette::WindowText).lightnessF(), 0.6)
                << suffix.toStdString() << " " << text->metaObject()->className();
        EXPECT_TRUE(c->window()->grab().save(screens() + "/shortcuts_guided" + suffix + ".png"));
        c->rowAdvanced->click();
        settle();
        EXPECT_TRUE(c->window()->grab().save(screens() + "/shortcuts_advanced" + suffix + ".png"));
        c->window()->close();
        settle();
    }
}

// At a fresh start Redo With Other Settings, Save Final Image (which did
// nothing), Save Settings and View Settings looked enabled with no
// document; after a document was closed they were greyed and "Adjust HDR
// Image" was drawn in a much larger font. The buttons that act on a
// document are enabled only while there is one to act on, and the window
// after a document closed, whichever way, is the window of a fresh start,
// pixel for pixel, in both colour schemes.
TEST_F(Shortcuts, ButtonsActOnlyOnADocumentTheSameAfterOneWasClosed) {
    struct Look {
        QList<bool> enabled;
        std::string title, font;
        QImage picture;
    };
    const auto look = [](OverviewController* c) {
        Look l;
        for (QPushButton* b : {c->btnTM, c->btnRedo, c->btnSaveImage, c->btnSaveSettings,
                               c->btnViewSettings, c->btnLoad, c->btnBatchBracketed})
            l.enabled << b->isEnabled();
        l.title = c->btnTM->text().toStdString();
        l.font = c->btnTM->font().toString().toStdString();
        // Without the focus, which every stop shows and which the window
        // takes when it becomes active again: the rest must be as it was.
        if (QWidget* f = c->window()->focusWidget()) f->clearFocus();
        l.picture = c->window()->grab().toImage();
        return l;
    };
    const QList<bool> none = {false, false, false, false, false, true, true};
    // Ways a document goes: nothing to save, or "Don't Save" first (its
    // state -1 before it is destroyed).
    for (const char* scheme : {"ColorSchemeLight", "ColorSchemeDark"}) {
        for (const bool discarded : {false, true}) {
            SCOPED_TRACE(std::string(scheme) + (discarded ? ", discarded" : ", nothing to save"));
            UserDefaults::standard().setObject("ColorScheme", QString(scheme));
            const QString suffix = QString(scheme) == "ColorSchemeDark" ? "_dark" : "_light";
            OverviewController* c = overview();
            const Look fresh = look(c);
            EXPECT_EQ(fresh.enabled, none);
            EXPECT_EQ(fresh.title, "Adjust HDR Image");
            EXPECT_EQ(fresh.font, c->btnLoad->font().toString().toStdString())
                << "the render button's font is the others'";
            if (!discarded) fresh.picture.save(screens() + "/shortcuts_fresh" + suffix + ".png");

            // A loaded photograph in front: only the render button acts, in
            // its own font.
            auto* doc = qobject_cast<MyDocument*>(
                DocumentController::sharedDocumentController().addDocument(
                    std::make_unique<MyDocument>()));
            auto* wq = new FakeWQWindowController;
            doc->addWindowController(wq);
            doc->setBps(8);
            wq->showWindow();
            settle();
            doc->setHdrProcessType(0);  // posts the refresh
            const Look loaded = look(c);
            EXPECT_EQ(loaded.enabled, QList<bool>({true, false, false, false, false, true, true}));
            EXPECT_EQ(loaded.title, "Adjust HDR Image");
            EXPECT_EQ(loaded.font, fresh.font);
            // Processed: redo and save act too; the longer title is smaller.
            doc->setIsResult(4);
            doc->setHdrProcessType(1);
            const Look processed = look(c);
            EXPECT_EQ(processed.enabled, QList<bool>({true, true, true, false, false, true, true}));
            EXPECT_EQ(processed.title, "Double HDR Effect");
            EXPECT_LT(c->btnTM->font().pointSizeF(), c->btnLoad->font().pointSizeF());
            if (!discarded)
                processed.picture.save(screens() + "/shortcuts_result" + suffix + ".png");

            if (discarded) doc->setHdrProcessType(-1);
            DocumentController::sharedDocumentController().closeDocument(doc);
            settle();
            const Look after = look(c);
            EXPECT_EQ(after.enabled, none);
            EXPECT_EQ(after.title, fresh.title);
            EXPECT_EQ(after.font, fresh.font);
            EXPECT_TRUE(after.picture == fresh.picture) << "the window differs from a fresh start";
            if (!discarded) after.picture.save(screens() + "/shortcuts_closed" + suffix + ".png");
            c->window()->close();
            settle();
        }
    }
    UserDefaults::standard().removeObject("ColorScheme");
}

// The shortcuts window's Save Settings saves the main document's settings
// as a preset where the preset lists read: its panel opens in the presets
// folder, not the program's working folder.
TEST_F(Shortcuts, SaveSettingsOpensInThePresetsFolder) {
    tvtest::TempDir data, working;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(q(data.path())));
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(q(working.path())));
    OverviewController* c = overview();
    auto* doc = qobject_cast<MyDocument*>(
        DocumentController::sharedDocumentController().addDocument(std::make_unique<MyDocument>()));
    doc->addWindowController(new FakeWQWindowController);
    doc->setBps(16);
    doc->setIsResult(4);
    doc->setFileName(q(working / "IMG_9.tif"));
    std::vector<float> values(60, 0.f);
    values[1] = 70.f;
    const auto seed = data / "seed.xmp";
    ASSERT_EQ(write_xmp(seed.c_str(), 1, values.data()), 1);
    const auto bytes = tvtest::read_file(seed);
    QByteArray packet(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
    packet.append('\0');
    doc->setXmpOrigData(packet);
    doc->setXmpOrigLength(int(packet.size() - 1));
    fs::remove(seed);
    doc->wqController()->showWindow();
    settle();
    doc->setHdrProcessType(1);  // the buttons follow the document
    ASSERT_TRUE(c->btnSaveSettings->isEnabled());
    QString opened;
    whenFilePanelShows([&](QFileDialog& panel) {
        opened = panel.directory().absolutePath();
        auto* buttons = panel.findChild<QDialogButtonBox*>("buttonBox");
        if (QPushButton* b = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr)
            QTest::mouseClick(b, Qt::LeftButton);
        else
            panel.reject();
    });
    QTest::mouseClick(c->btnSaveSettings, Qt::LeftButton);
    const QString presets = MiscUtilsPresets::userPresetFolder();
    EXPECT_EQ(opened, presets);
    EXPECT_TRUE(QFileInfo::exists(presets + "/IMG_9.xmp"));
    EXPECT_TRUE(QDir(q(working.path())).isEmpty());
    QDir::setCurrent(startedIn);
    qputenv("XDG_DATA_HOME", dataHome);
}
