// The preset menu of the adjustments window, driven offscreen in a temporary
// home holding nested groups of preset files: the menu's commands, built-in
// presets and group submenus; saving (names, reserved names, xmllint and
// exiftool on the files), loading (our files and other programs' XMP),
// deleting; the method defaults and the previous session; a thumbnail of
// the panel applied as one history step. Screenshots of the window with the
// menu open and with the real preset panel in its column.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "Alerts.h"

#include <fstream>
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "SettingsRangeCheck.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQPresetsController.h"
#include "../preview/preview_fixtures.h"
#include "replacing_rows.h"
#include "test_support.h"
#include "window_waits.h"
#include "wq_settings.h"
#include "wq_xmp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <cmath>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads one slot of a settings block, which is 60 floats in 240 bytes, so slots run from 0 to 59
// and the caller must stay within them. A shorter block, such as the empty array a failed lookup
// may give, yields NAN; NAN equals nothing, so a comparison on it fails instead of reading past
// the end.
float at(const QByteArray& b, int slot) {
    return b.size() >= 240 ? reinterpret_cast<const float*>(b.constData())[slot] : NAN;
}

// Starts from the method's defaults and then overwrites the listed slots: block(4, {{0, 7}}) is
// method 4's defaults with slot 0 set to 7. The bytes are zeroed first, so two blocks built alike
// compare equal byte for byte.
QByteArray block(int method, std::initializer_list<std::pair<int, float>> changes = {}) {
    QByteArray b(240, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    for (auto [slot, v] : changes) reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

// The ASSERT inside returns from this helper only: a failed write marks the test as failed, but
// the caller carries on with its next line.
void writePreset(const fs::path& path, int method,
                 std::initializer_list<std::pair<int, float>> changes = {}) {
    fs::create_directories(path.parent_path());
    const QByteArray b = block(method, changes);
    ASSERT_EQ(write_xmp(path.string().c_str(), method, reinterpret_cast<const float*>(b.data())),
              1);
}

// The menu as text: "---" a separator, "(title)" a disabled item,
// "Group>[a,b]" a submenu.
QStringList describe(const QMenu* menu) {
    QStringList out;
    // The order of the checks matters: a submenu is recognised before the enabled state is looked
    // at, so a group is always written out with its contents, and the parentheses mark plain
    // disabled items only.
    for (const QAction* a : menu->actions()) {
        if (a->isSeparator())
            out << "---";
        else if (a->menu())
            out << a->text() + ">[" + describe(a->menu()).join(",") + "]";
        else if (!a->isEnabled())
            out << "(" + a->text() + ")";
        else
            out << a->text();
    }
    return out;
}

// Searches depth first in menu order and returns the first match, so "A2" is found inside the Alps
// submenu. A submenu's own title is never matched, as its action is only a way down to its items.
QAction* findAction(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* inner = findAction(a->menu(), text)) return inner;
        } else if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// Listed in menu order, because the tests compare whole lists. Cases that expect fewer entries
// take them out of a copy.
const QStringList kBuiltinsAll{"Detailed",  "Balanced",  "Realistic", "Photographic", "Natural",
                               "Painterly", "Vibrant",   "Enhanced",  "Realistic 2",  "Interior",
                               "Deep",      "Surreal",   "Grunge",    "Creative",     "Soft",
                               "Smooth",    "Monochrome"};

// Gives each test its own data home, defaults file and document, and answers alerts and file
// panels from members, so nothing waits for a user. A test sets the answers (saveAs, pick,
// confirmAnswer), runs a menu command and then reads back what was recorded (alerts, confirmed,
// proposedName).
class AdjustmentsPresets : public ::testing::Test {
  protected:
    void SetUp() override {
        oldHome_ = qgetenv("XDG_DATA_HOME");
        // The data home and the defaults file are redirected before any controller is installed,
        // so no window made later can read or write the user's own presets and settings.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((tmp / "data").string()));
        // Only the path is worked out here. The folder itself appears when writePreset creates the
        // parents of a file, so a test without user presets starts with none from the fixture.
        presets = tmp / "data" / "Tonvantara" / "Presets";
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
        // Alerts are collected as "title|message", which is why the expected texts below start
        // with "Error|". The presenter captures this fixture and has to be removed before the
        // fixture goes away.
        Alerts::setPresenter([this](const QString& title, const QString& message, const QString&) {
            alerts << title + "|" + message;
        });
        doc.setW(300), doc.setH(200), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        // Several source images are what makes fusion presets available. Tests of the single-image
        // window set the count to 1 before they open it.
        doc.setImagesCount(3);
        doc.setLowResSourceImages(QByteArray(10, '\1'));
        doc.setSourceImagesDumpPath("/tmp/dump");
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        // No event loop runs between tests, so objects waiting for deleteLater would linger. They
        // are destroyed here, while the alert presenter, the controllers and the temporary home
        // are still in place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Alerts::setPresenter({});
        removeFakeControllers();
        qputenv("XDG_DATA_HOME", oldHome_);
    }

    // Nested groups of our presets, a fusion one, and other programs' XMP.
    void makeUserPresets() {
        writePreset(presets / "Alps" / "A1.xmp", 1);
        writePreset(presets / "Alps" / "A2.xmp", 3);
        writePreset(presets / "Mid.xmp", 4);
        // Deep lies inside Zoo on disk, which lets the menu test show that a nested folder becomes
        // a group of its own beside Zoo. F1 below uses method 10, a fusion method, and so must
        // disappear for a single image.
        writePreset(presets / "Zoo" / "Deep" / "D1.xmp", 1);
        writePreset(presets / "Zoo" / "Z1.xmp", 3);
        writePreset(presets / "Zoo" / "F1.xmp", 10);
        const fs::path xmp = tvtest::shared_testdata() / "xmp";
        // The shared test data is optional. Without it the folder is not iterated, and the tests
        // run with our own presets alone. The "other_" prefix on the copies lets a test recognise
        // them if one were listed.
        if (!tvtest::shared_testdata().empty())
            for (const auto& f : fs::directory_iterator(xmp))
                if (f.path().extension() == ".xmp")
                    fs::copy_file(f.path(), presets / ("other_" + f.path().filename().string()));
    }

    // Opens the window through the same document command the application uses, then looks for it
    // among the document's controllers. The dialogs are replaced before the window is handed out,
    // so no real file panel can block a test. Returns nullptr if the command refuses or no such
    // window is found.
    SettingsAdjustments* open() {
        if (!DocumentCommands::procToneMapping(doc)) return nullptr;
        for (WindowController* c : doc.windowControllers())
            if (auto* a = qobject_cast<SettingsAdjustments*>(c)) {
                a->setPresetDialogs(dialogs());
                return a;
            }
        return nullptr;
    }
    // The callbacks capture the fixture and read its members when they are called, not when they
    // are installed. A test can therefore change pick, saveAs or confirmAnswer after open() and
    // the next command sees the new value.
    SettingsAdjustments::PresetDialogs dialogs() {
        SettingsAdjustments::PresetDialogs d;
        d.savePath = [this](const QString& folder, const QString& proposed) {
            // Recorded before the cancel check, so the proposed name can be tested even when the
            // panel is cancelled, which an empty saveAs stands for.
            proposedName = proposed;
            if (saveAs.isEmpty()) return QString();
            // Without a saveFolder the file goes to the folder the window itself offered, so a
            // plain save also tests that offer.
            return (saveFolder.isEmpty() ? folder : saveFolder) + "/" + saveAs;
        };
        d.loadPath = [this](const QString&) { return pick; };
        d.deletePath = [this](const QString&) { return pick; };
        d.confirmDelete = [this](const QString& name) {
            confirmed << name;
            return confirmAnswer;
        };
        return d;
    }
    // Triggers an item wherever it sits in the menu, submenus included, then delivers the posted
    // events so that work queued by the choice is done before the caller checks. As the ASSERT
    // returns from here only, a missing item fails the test without stopping it.
    static void click(SettingsAdjustments* a, const QString& title) {
        QAction* act = findAction(a->presetMenu(), title);
        ASSERT_NE(act, nullptr) << title.toStdString();
        act->trigger();
        QCoreApplication::sendPostedEvents();
    }
    static void setDefault(const QString& key, const QVariant& v) {
        UserDefaults::standard().setObject(key, v);
        UserDefaults::standard().synchronize();
    }
    QString presetPath(const QString& name) const {
        return QString::fromStdString((presets / name.toStdString()).string());
    }

    // Declared first and so destroyed last: the temporary folder outlives the document and the
    // other members.
    tvtest::TempDir tmp;
    fs::path presets;
    MyDocument doc;
    QStringList alerts, confirmed;
    QString saveAs, saveFolder, pick, proposedName;
    bool confirmAnswer = true;
    QByteArray oldHome_;
};

// Opens the window once per row and compares the whole menu as text, so a wrong order or a stray
// separator fails as surely as a missing item.
TEST_F(AdjustmentsPresets, MenuListsCommandsBuiltinsAndGroups) {
    makeUserPresets();
    // Top-level entries and groups come in one sequence. Deep stands before Zoo although its
    // folder lies inside it, and within Zoo the files are sorted: F1, Z1.
    const QStringList user{"Alps>[A1,A2]", "Mid", "Deep>[D1]", "Zoo>[F1,Z1]"};
    // For a single image F1 goes, being a fusion preset, while Zoo stays because Z1 is still in
    // it.
    const QStringList userTm{"Alps>[A1,A2]", "Mid", "Deep>[D1]", "Zoo>[Z1]"};
    QStringList builtinsTm = kBuiltinsAll;
    // These two are the built-in presets that a single image does not get.
    builtinsTm.removeAll("Natural");
    builtinsTm.removeAll("Interior");
    // The head of the menu without a usable previous session: the disabled "Unlisted" comes before
    // the defaults item. When a session is listed the two change places and "Previous Session"
    // follows, so that row spells out its own head.
    const QStringList head{"Load Preset...",   "Save Preset...",
                           "Delete Preset...", "---",
                           "(Unlisted)",       "Defaults for current method"};
    const struct Case {
        const char* name;
        int images;
        QVariantMap defaults;
        QStringList expected;
    } cases[] = {
        {"with fusion",
         3,
         {},
         head + QStringList{"---"} + kBuiltinsAll + QStringList{"---"} + user},
        {"single image",
         1,
         {},
         head + QStringList{"---"} + builtinsTm + QStringList{"---"} + userTm},
        {"previous session listed",
         3,
         {{"PreviousProcessingMethod", 3}, {"PreviousSettingsMethod3", block(3)}},
         QStringList{"Load Preset...", "Save Preset...", "Delete Preset...", "---",
                     "Defaults for current method", "(Unlisted)", "Previous Session", "---"} +
             kBuiltinsAll + QStringList{"---"} + user},
        {"previous fusion session hidden for a single image",
         1,
         {{"PreviousProcessingMethod", 10}, {"PreviousSettingsMethod10", block(10)}},
         head + QStringList{"---"} + builtinsTm + QStringList{"---"} + userTm},
        {"previous session without its settings",
         3,
         {{"PreviousProcessingMethod", 3}},
         head + QStringList{"---"} + kBuiltinsAll + QStringList{"---"} + user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults and the image count are set before the window is opened, since the menu is
        // compared as it stands right after opening.
        for (auto it = c.defaults.begin(); it != c.defaults.end(); ++it)
            setDefault(it.key(), it.value());
        doc.setImagesCount(c.images);
        SettingsAdjustments* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(describe(a->presetMenu()), c.expected);
        // Other programs' XMP files are no entries; user entries carry
        // their group and no file name.
        for (const QVariant& v : a->presetDicoArr()) {
            const QVariantMap e = v.toMap();
            EXPECT_FALSE(e.value("PresetName").toString().startsWith("other_"));
            EXPECT_FALSE(e.contains("PresetFileName"));
            // 240 bytes are the 60 floats of a full block, so each entry carries complete settings
            // and not a partial set.
            EXPECT_EQ(e.value("PresetParam").toByteArray().size(), 240);
        }
        a->close();
        // The closed window must really be gone before the next row, or open() could find the old
        // controller, with the old menu, on the document.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Rows must not leak into each other. If PreviousSettingsMethod3 stayed from the third
        // row, the last row, which sets only the method, would have settings after all and list a
        // previous session.
        for (auto it = c.defaults.begin(); it != c.defaults.end(); ++it)
            UserDefaults::standard().removeObject(it.key());
    }
}

// A batch panel edits settings for one fixed method. Its menu must offer that method's presets
// only, and loading a file of another method must leave the panel as it was.
TEST_F(AdjustmentsPresets, BatchPanelListsItsMethodOnly) {
    makeUserPresets();
    setDefault("PreviousProcessingMethod", 3);
    setDefault("PreviousSettingsMethod3", block(3));
    auto made = ShellControllers::shared().settingsAdjustments(2);
    auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
    ASSERT_NE(panel, nullptr);
    // The method is handed over before the window is first asked for. The settings themselves are
    // a null value here, so only the method is given.
    panel->setCurrentCustomSettingsDico({{"PresetMethod", 3}, {"PresetParam", QVariant()}});
    panel->window();
    // Only method 3 is left: A2 in Alps and Z1 in Zoo. Mid (4) and D1 (1) belong to other methods,
    // and Deep goes altogether because no entry of it remains. The save and delete commands and
    // "Unlisted" are absent too.
    EXPECT_EQ(
        describe(panel->presetMenu()),
        (QStringList{"Load Preset...", "---", "Defaults for current method", "Previous Session",
                     "---", "Balanced", "Vibrant", "Soft", "---", "Alps>[A2]", "Zoo>[Z1]"}));
    const fs::path dir = tvtest::build_dir() / "screens" / "adjustments";
    fs::create_directories(dir);
    EXPECT_TRUE(panel->window()->grab().save(
        QString::fromStdString((dir / "batch_panel_presets.png").string())));

    // A preset of another method is refused, naming both methods.
    writePreset(tmp / "fusion.xmp", 10);
    pick = QString::fromStdString((tmp / "fusion.xmp").string());
    // This panel did not come from open(), so the test's dialogs have to be installed by hand
    // before the load command is used.
    panel->setPresetDialogs(dialogs());
    panel->clickPreset("Load Preset...");
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(
        alerts[0].contains("belongs to the method Fusion/Natural while the settings you "
                           "are customizing belongs to the method Devareze Rivudorid"))
        << alerts[0].toStdString();
    EXPECT_EQ(panel->tmMethod(), 3);
}

// Walks one window through a chain of menu choices and checks the method, settings, name, button
// text and history after each.
TEST_F(AdjustmentsPresets, ChoosingPresetsDefaultsAndPreviousSession) {
    makeUserPresets();
    setDefault("PreviousProcessingMethod", 4);
    setDefault("PreviousSettingsMethod4", block(4, {{0, 7}}));
    setDefault("PreviousProcessingPreset", "Evening");
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);

    // The order of the steps counts: "Defaults for current method" acts on method 4 only because
    // "Previous Session" before it switched there. An empty settings value means the block is not
    // compared with a built one; listed presets are compared with their menu entry further down.
    const struct Step {
        const char* item;
        int method;
        QByteArray settings;
        const char* name;
    } steps[] = {
        {"Balanced", 3, QByteArray(), "Balanced"},
        {"A2", 3, QByteArray(), "A2"},
        {"Previous Session", 4, block(4, {{0, 7}}), "Evening"},
        {"Defaults for current method", 4, block(4), "Realistic"},
        {"Vibrant", 3, QByteArray(), "Vibrant"},
    };
    size_t history = a->history().done().size();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.item);
        click(a, s.item);
        EXPECT_EQ(a->tmMethod(), s.method);
        if (!s.settings.isEmpty()) {
            EXPECT_EQ(a->storedSettings(s.method), s.settings);
        }
        EXPECT_EQ(a->currentPresetName(), s.name);
        // "Evening" is the name stored with the previous session and not an item of this menu, so
        // the button falls back to "Unlisted" while the window still reports the stored name.
        EXPECT_EQ(a->presetButton()->text(), s.name == QString("Evening") ? "Unlisted" : s.name)
            << "the button shows the chosen item";
        // The expected count is raised by one in each round, so a choice that adds no step, or
        // two, fails at that item.
        EXPECT_EQ(a->history().done().size(), ++history);
        // A listed preset applies the settings read from its file.
        for (const QVariant& v : a->presetDicoArr())
            if (v.toMap().value("PresetName") == s.item) {
                EXPECT_EQ(a->storedSettings(s.method),
                          v.toMap().value("PresetParam").toByteArray());
            }
    }
    // Vibrant's resource is not the method's defaults.
    EXPECT_NE(a->storedSettings(3), block(3));

    // Defaults keep or take the colours as asked.
    a->updateBaseOrSelectionHdrRenderingParam(3, block(3, {{23, 4}, {0, 9}}));
    // With false the colour slots survive: slot 23 keeps the 4 set above, while slot 0 drops its 9
    // for the default. With true the result is the plain defaults block, colours included.
    EXPECT_EQ(at(a->getDefaultParam(3, false), 23), 4);
    EXPECT_EQ(at(a->getDefaultParam(3, false), 0), at(block(3), 0));
    EXPECT_EQ(a->getDefaultParam(3, true), block(3));
    // No method has the number 0; the answer is an empty array, not a block of zeros.
    EXPECT_TRUE(a->getDefaultParam(0, true).isEmpty());
}

// Runs the save command with typed names that need changing or refusing and looks at what lands on
// disk, in the menu and in the alerts.
TEST_F(AdjustmentsPresets, SaveNamesAndReservedNames) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    // The 42 in slot 1 is a marker: reading it back from the file proves that the window's current
    // settings were saved, not the method's defaults.
    a->updateBaseOrSelectionHdrRenderingParam(1, block(1, {{1, 42}}));
    const QString elsewhere = QString::fromStdString((tmp / "elsewhere").string());
    QDir().mkpath(elsewhere);
    // The name rules, row by row: a missing suffix is added, an .xmp suffix keeps its case,
    // .preset is replaced by .xmp and a leading dot is dropped. Names of menu items are refused
    // with or without a suffix, but only in the presets folder, where the file would become an
    // entry of the same name.
    const struct Case {
        const char* typed;
        bool inPresets;
        const char* written;  // "" nothing written
    } cases[] = {
        {"Soft", true, "Soft.xmp"},
        {"Soft.XMP", true, "Soft.XMP"},
        {"Soft.preset", true, "Soft.xmp"},
        {".hidden", true, "hidden.xmp"},
        {"Previous Session", true, ""},
        {"Unlisted.xmp", true, ""},
        {"Defaults for current method.preset", true, ""},
        {"Previous Session", false, "Previous Session.xmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        alerts.clear();
        saveAs = c.typed;
        saveFolder = c.inPresets ? QString() : elsewhere;
        const QString folder = c.inPresets ? QString::fromStdString(presets.string()) : elsewhere;
        // Hidden files are counted as well, before and after, so a leftover temporary file whose
        // name starts with a dot would show up too.
        const int before = int(QDir(folder).entryList(QDir::Files | QDir::Hidden).size());
        a->clickPreset("Save Preset...");
        // The document has no file name yet, so the general name is proposed.
        EXPECT_EQ(proposedName, "MySettings.xmp");
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        if (QString(c.written).isEmpty()) {
            // A refused name must leave the folder as it was and give exactly one alert; the
            // checks on the written file below do not apply, hence the continue.
            EXPECT_EQ(files.size(), before);
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_TRUE(alerts[0].startsWith("Error|File name ")) << alerts[0].toStdString();
            EXPECT_TRUE(alerts[0].contains("is reserved"));
            continue;
        }
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
        const QString path = folder + "/" + c.written;
        ASSERT_TRUE(QFile::exists(path)) << files.join(",").toStdString();
        EXPECT_EQ(files.size(), before + 1) << "no temporary file left";
        if (tvtest::have_tool("xmllint")) {
            const auto lint = tvtest::run_tool({"xmllint", "--noout", path.toStdString()});
            EXPECT_EQ(lint.exitCode, 0) << lint.err;
        }
        // The buffer must hold all 60 floats, as the parser writes through a bare pointer. It
        // starts zeroed, so the 42 checked below can only come from the file.
        QByteArray back(240, '\0');
        EXPECT_GT(parse_xmp(QFile::encodeName(path).constData(), 1,
                            reinterpret_cast<float*>(back.data())),
                  0);
        EXPECT_EQ(at(back, 1), 42);
        if (c.inPresets) {
            // Listed at once, and named after its file.
            const QString base = QFileInfo(path).completeBaseName();
            // The base name drops the last suffix only, so Soft.XMP is listed as "Soft".
            EXPECT_NE(findAction(a->presetMenu(), base), nullptr);
            EXPECT_EQ(a->currentPresetName(), base);
            EXPECT_EQ(a->presetButton()->text(), base);
        }
        // Later rows save under the same name. With Soft.xmp left behind, the "Soft.preset" row
        // would overwrite it and the count of one more file would fail.
        QFile::remove(path);
    }
    auto* panel = dynamic_cast<FakeWQPresetsController*>(a->wqPresetsController());
    ASSERT_NE(panel, nullptr);
    // Four rows write into the presets folder: Soft, Soft.XMP, Soft.preset and .hidden. The
    // refused names and the save made elsewhere must not refresh the panel's list.
    EXPECT_EQ(panel->calls.count("refreshPresetList"), 4);

    // The document's name is proposed; a cancelled panel writes nothing.
    doc.setFileName(QString::fromStdString((tmp / "Harbour.hdr").string()));
    saveAs.clear();
    a->clickPreset("Save Preset...");
    EXPECT_EQ(proposedName, "Harbour.xmp");
}

// Saves settings that differ from the defaults, loads them back, and compares the applied block
// with what exiftool reads from the same file. A mistake made alike in our writer and our reader
// would pass a plain round trip; the outside reader catches it.
TEST_F(AdjustmentsPresets, SavedPresetLoadsBackTheSameSixtyValues) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    // Method 2 with its own, colour and blending slots away from defaults.
    const QByteArray chosen = block(2, {{1, 0.3f},
                                        {2, 4.5f},
                                        {3, 0.2f},
                                        {4, 0.1f},
                                        {12, 0.4f},
                                        {13, 1.5f},
                                        {0, -0.7f},
                                        {22, 3},
                                        {35, -2},
                                        {47, 1},
                                        {51, 40},
                                        {52, 1}});
    // The block is stored first and method 2 is then brought up with it, so the save that follows
    // writes method 2 and not the method the window opened on.
    a->updateBaseOrSelectionHdrRenderingParam(2, chosen);
    a->handleBulkSettingsUpdateForMethod(2, true);
    saveAs = "Roundtrip";
    saveFolder = QString::fromStdString(tmp.path().string());
    a->clickPreset("Save Preset...");
    const QString path = QString::fromStdString((tmp / "Roundtrip.xmp").string());
    ASSERT_TRUE(QFile::exists(path));

    // Back to another method, then load the file.
    click(a, "Detailed");
    ASSERT_EQ(a->tmMethod(), 1);
    pick = path;
    // Taken after the switch to Detailed, so the count below covers the load alone.
    const size_t history = a->history().done().size();
    a->clickPreset("Load Preset...");
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
    ASSERT_EQ(a->tmMethod(), 2);
    EXPECT_EQ(a->history().done().size(), history + 1);
    EXPECT_EQ(a->currentPresetName(), "Detailed") << "loading keeps the preset name";
    const QByteArray applied = a->storedSettings(2);
    ASSERT_EQ(applied.size(), 240);

    // What an independent reader finds in the file is what was applied.
    if (!tvtest::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    // The options ask for bare tag names and unconverted numbers, limited to our own namespace, so
    // that the lines can be parsed as name, colon, values.
    const auto out =
        tvtest::run_tool({"exiftool", "-s", "-n", "-XMP-wqtm:all", path.toStdString()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    std::map<std::string, std::vector<float>> tags;
    std::istringstream lines(out.out);
    // Splits each output line at its first colon. "BlendWithEV   : 1" gives the name without its
    // trailing blanks and one value; a list such as "0, 3, 0" has its commas turned into blanks
    // and gives three. A value that is text yields no float and so creates no tag.
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(name.find_last_not_of(' ') + 1);
        std::string values = line.substr(colon + 1);
        for (char& ch : values)
            if (ch == ',') ch = ' ';
        std::istringstream in(values);
        for (float v; in >> v;) tags[name].push_back(v);
    }
    // Which slot each tag stands for. These are the single numbers; the next table holds the tags
    // with eight values.
    const std::pair<const char*, int> single[] = {
        {"Brightness", 0},        {"Compression", 1},      {"Contrast", 2},
        {"WhiteClip", 3},         {"BlackClip", 4},        {"Saturation", 13},
        {"ColorTemperature", 12}, {"BlendingOpacity", 51}, {"BlendWithEV", 52}};
    // Each tag fills eight slots in a row from the given one: 21 to 28, 31 to 38 and 41 to 48. The
    // changed slots 22, 35 and 47 are the second, fifth and seventh of their rows, so a shifted or
    // swapped list shows.
    const std::pair<const char*, int> eight[] = {{"SaturationIndividualColors", 21},
                                                 {"TemperatureIndividualColors", 31},
                                                 {"BrightnessIndividualColors", 41}};
    std::vector<bool> seen(60, false);
    for (auto [name, slot] : single) {
        // Looking up a missing tag gives an empty list, so the size check fails and prints the
        // whole output instead of reading a value that is not there.
        ASSERT_EQ(tags[name].size(), 1u) << name << "\n" << out.out;
        // The numbers pass through decimal text in the file, hence a tolerance and no exact
        // comparison.
        EXPECT_NEAR(tags[name][0], at(applied, slot), 1e-4) << name;
        seen[size_t(slot)] = true;
    }
    for (auto [name, first] : eight) {
        ASSERT_EQ(tags[name].size(), 8u) << name << "\n" << out.out;
        for (int k = 0; k < 8; ++k) {
            EXPECT_NEAR(tags[name][size_t(k)], at(applied, first + k), 1e-4) << name << k;
            seen[size_t(first + k)] = true;
        }
    }
    // The slots the file does not hold are the method's defaults.
    const QByteArray def = block(2);
    // The tables cover 9 + 24 = 33 slots, which leaves 27 to check here. These never went through
    // text, so they must match the defaults exactly.
    for (int slot = 0; slot < 60; ++slot)
        if (!seen[size_t(slot)]) {
            EXPECT_EQ(at(applied, slot), at(def, slot)) << slot;
        }
    // Compares all slots with the block first chosen. That works because the slots changed above
    // are all among those the file holds.
    for (int slot = 0; slot < 60; ++slot)
        EXPECT_NEAR(at(applied, slot), at(chosen, slot), 1e-4) << slot;
}

// Each refusal must raise one alert and leave the method and the stored settings as they were. The
// cases go from unusable files, through impossible values, to a preset that does not fit the
// window.
TEST_F(AdjustmentsPresets, LoadRefusesWhatItCannotApply) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    const QByteArray before = a->settingValuesDico().value("Method1").toByteArray();
    // Two different failures: the file can be read but holds no settings for a method of this
    // window, or it cannot be read at all, as with the missing file.
    const QString notHdr = "Error|XMP file does not contain HDR Rendering settings.\r\n\r\n";
    const QString unreadable = "Error|Error found when reading XMP file.\r\n\r\n";
    // A file of a method the window has no page for.
    writePreset(tmp / "method5.xmp", 5);
    std::vector<std::pair<QString, QString>> cases = {
        {QString::fromStdString((tmp / "method5.xmp").string()), notHdr},
        {QString::fromStdString((tmp / "missing.xmp").string()), unreadable},
    };
    if (!tvtest::shared_testdata().empty())
        for (const auto& f : fs::directory_iterator(tvtest::shared_testdata() / "xmp"))
            if (f.path().extension() == ".xmp")
                cases.push_back({QString::fromStdString(f.path().string()), notHdr});
    for (const auto& [path, alert] : cases) {
        SCOPED_TRACE(path.toStdString());
        alerts.clear();
        pick = path;
        a->clickPreset("Load Preset...");
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0], alert);
        EXPECT_EQ(a->tmMethod(), 1);
        EXPECT_EQ(a->settingValuesDico().value("Method1").toByteArray(), before);
    }

    // Values no control gives: refused with the preset's and the setting's
    // names, nothing applied.
    for (const char* value : {"1e30", "-1e30", "nan"}) {
        SCOPED_TRACE(value);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the load command reads it.
        std::ofstream(tmp / "extreme.xmp")
            << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
               "xmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'>"
               "<wqtm:Method>Zizudir Evoziviz</wqtm:Method><wqtm:Strength>"
            << value << "</wqtm:Strength></rdf:Description></rdf:RDF></x:xmpmeta>\n";
        pick = QString::fromStdString((tmp / "extreme.xmp").string());
        alerts.clear();
        a->clickPreset("Load Preset...");
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(
            alerts[0].startsWith("Error|The preset extreme cannot be used: its setting Strength"))
            << alerts[0].toStdString();
        // Checked after each value, so one that got through could not hide behind a later refusal.
        EXPECT_EQ(a->settingValuesDico().value("Method1").toByteArray(), before);
    }

    // A fusion preset in a single-image window.
    a->close();
    // The old controller must be destroyed before open() runs again, so that the new window is
    // built with the image count of 1.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    doc.setImagesCount(1);
    a = open();
    writePreset(tmp / "fusion.xmp", 10);
    pick = QString::fromStdString((tmp / "fusion.xmp").string());
    alerts.clear();
    a->clickPreset("Load Preset...");
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].contains("is an Exposure Fusion preset")) << alerts[0].toStdString();
    EXPECT_EQ(a->tmMethod(), 1);
}

// Covers a declined and an accepted deletion, paths that must be refused, and a presets folder
// that has gone.
TEST_F(AdjustmentsPresets, DeleteRemovesTheFileAndItsEntry) {
    makeUserPresets();
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    auto* panel = dynamic_cast<FakeWQPresetsController*>(a->wqPresetsController());
    ASSERT_NE(findAction(a->presetMenu(), "Z1"), nullptr);

    // Declined: nothing goes.
    pick = presetPath("Zoo/Z1.xmp");
    confirmAnswer = false;
    a->clickPreset("Delete Preset...");
    // The question shows the file name with its suffix but without its folder.
    EXPECT_EQ(confirmed, QStringList{"Z1.xmp"});
    EXPECT_TRUE(QFile::exists(pick));

    confirmAnswer = true;
    a->clickPreset("Delete Preset...");
    EXPECT_FALSE(QFile::exists(pick));
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
    EXPECT_EQ(findAction(a->presetMenu(), "Z1"), nullptr) << "the entry goes with its file";
    // D1 lies in a folder inside Zoo. Deleting one file of Zoo must leave the nested group alone.
    EXPECT_NE(findAction(a->presetMenu(), "D1"), nullptr);
    // Only the accepted deletion refreshes the panel; the declined one before it must not have
    // done so.
    EXPECT_EQ(panel->calls.count("refreshPresetList"), 1);

    // Only files of the presets folder are deleted.
    writePreset(tmp / "outside.xmp", 1);
    // The second path starts with the presets folder but leads out of it: after Zoo/.. the next
    // three steps up reach Tonvantara, data and the temporary home, where outside.xmp lies. A
    // check of the path's beginning alone would let it pass.
    const struct Case {
        QString path;
    } refused[] = {{QString::fromStdString((tmp / "outside.xmp").string())},
                   {presetPath("Zoo/../../../../outside.xmp")},
                   {presetPath("Zoo/missing.xmp")}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path.toStdString());
        alerts.clear();
        pick = c.path;
        a->clickPreset("Delete Preset...");
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].startsWith("Error|Could not delete ")) << alerts[0].toStdString();
    }
    // The refused paths above named this file twice, once directly and once by the detour, so the
    // alerts alone would not prove it was spared.
    EXPECT_TRUE(fs::exists(tmp / "outside.xmp"));

    // Without a presets folder there is nothing to delete.
    fs::remove_all(presets);
    // pick still holds a path, yet the only alert expected is the one about the folder.
    alerts.clear();
    a->clickPreset("Delete Preset...");
    EXPECT_EQ(alerts, QStringList{"Error|Presets folder does not exist.\r\n\r\n"});
}

// A preset file whose Strength holds `value`, as a hand-edited file would.
void writeExtremePreset(const fs::path& path, const char* value) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
                           "xmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'>"
                           "<wqtm:Method>Zizudir Evoziviz</wqtm:Method><wqtm:Strength>"
                        << value << "</wqtm:Strength></rdf:Description></rdf:RDF></x:xmpmeta>\n";
}

// Presets with impossible values still appear in the menu and are refused when chosen. The same
// must hold for the previous session and for a thumbnail, while the method menu mends the values
// instead.
TEST_F(AdjustmentsPresets, ListedPresetsAndPreviousSessionRefuseValuesNoControlGives) {
    // Three kinds of bad number: 1e308 is beyond what a float can hold, -1e30 fits a float but
    // lies far below any control's range, and nan compares false with both ends of a range, so a
    // simple range test can miss it.
    const std::pair<const char*, const char*> files[] = {
        {"Huge", "1e308"}, {"Below", "-1e30"}, {"NotANumber", "nan"}};
    for (const auto& [name, value] : files)
        writeExtremePreset(presets / (std::string(name) + ".xmp"), value);
    // A defaults file damaged by hand: a Strength no slider reaches.
    setDefault("PreviousProcessingMethod", 1);
    // Slot 1 is the setting the alerts call Strength, so this damaged session is refused with the
    // same wording as the files.
    setDefault("PreviousSettingsMethod1", block(1, {{1, 1e30f}}));
    setDefault("PreviousProcessingPreset", "Evening");
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    // Method, settings, name and history are noted once after opening. Since no refusal may change
    // them, the same values serve all the checks that follow.
    const QByteArray before = a->storedSettings(1);
    const QString name = a->currentPresetName();
    const size_t history = a->history().done().size();
    // Takes the menu item and the name the alert should show, which differ for the previous
    // session: the item is "Previous Session", the alert says "Evening".
    const auto refused = [&](const QString& item, const QString& shownAs) {
        SCOPED_TRACE(item.toStdString());
        alerts.clear();
        click(a, item);
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].startsWith("Error|The preset " + shownAs +
                                         " cannot be used: its setting Strength"))
            << alerts[0].toStdString();
        EXPECT_EQ(a->tmMethod(), 1);
        EXPECT_EQ(a->storedSettings(1), before);
        EXPECT_EQ(a->currentPresetName(), name);
        EXPECT_EQ(a->history().done().size(), history);
    };
    for (const auto& [file, value] : files) refused(file, file);
    refused("Previous Session", "Evening");

    // The same from a thumbnail of the presets panel.
    alerts.clear();
    // The thumbnail belongs to method 4, so an unchanged method 1 also shows that the check comes
    // before any switch of method.
    a->presetThumbnailSelected({{"presetLabel", "Crisp"},
                                {"presetMethod", 4},
                                {"presetParam", block(4, {{0, std::nanf("")}})}});
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].startsWith("Error|The preset Crisp cannot be used"))
        << alerts[0].toStdString();
    EXPECT_EQ(a->tmMethod(), 1);
    EXPECT_EQ(a->storedSettings(1), before);

    // The method menu takes the method's last settings from the defaults
    // file: values no control gives come back within the controls' ranges.
    setDefault("PreviousRenderingMethodAdjustWindow4",
               block(4, {{0, std::nanf("")}, {1, 1e30f}, {15, -HUGE_VALF}}));
    // Changing the method is not refused, unlike choosing a preset: the NAN in slot 0 becomes the
    // method's default, and the values that are too large or too small are brought into range.
    a->setMethod(adj::methodName(4));
    EXPECT_EQ(a->tmMethod(), 4);
    // An empty string means that no setting is out of range.
    EXPECT_EQ(adj::settingOutOfRange(a->storedSettings(4), 4), QString());
    EXPECT_EQ(at(a->storedSettings(4), 0), at(block(4), 0));
}

// Follows a thumbnail's click through to the window: settings, name, one history step and the
// notification that highlights the thumbnail. Undo must then take back the method together with
// the settings.
TEST_F(AdjustmentsPresets, ThumbnailClickAppliesOneHistoryStep) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    QList<QString> highlighted;
    // The observer captures a local list by reference, so it has to be removed before the test
    // ends.
    auto token = NotificationCenter::defaultCenter().addObserver(
        QString(NotificationName::kPresetItemSelected),
        [&](const Notification& n) { highlighted << n.userInfo.value("presetLabel").toString(); });
    // Once the thumbnails are reported as loaded, the window announces its current preset, so the
    // panel can highlight it without a click.
    a->presetThumbsLoaded();
    EXPECT_TRUE(a->hasLoadedPresetThumbs());
    EXPECT_EQ(highlighted.value(0), a->currentPresetName());

    // A thumbnail of this window's panel.
    auto* box = a->window()->findChild<QWidget*>("boxPresetMain");
    ASSERT_NE(box, nullptr);
    // Being a child of this box is what places the thumbnail in this window, and it also gives the
    // box ownership of it.
    auto* thumb = new WQPresetThumbView(box);
    thumb->setPresetLabel("Crisp");
    thumb->setPresetMethod(4);
    thumb->setPresetParam(block(4, {{0, 3}}));
    thumb->setGeometry(0, 0, 40, 40);
    thumb->show();
    const QByteArray before = a->storedSettings(1);
    const size_t history = a->history().done().size();
    QTest::mouseClick(thumb, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(a->tmMethod(), 4);
    EXPECT_EQ(a->storedSettings(4), block(4, {{0, 3}}));
    EXPECT_EQ(a->currentPresetName(), "Crisp");
    EXPECT_EQ(a->history().done().size(), history + 1);
    EXPECT_EQ(highlighted.last(), "Crisp");

    a->setUndo();
    EXPECT_EQ(a->tmMethod(), 1);
    EXPECT_EQ(a->storedSettings(1), before);

    // A thumbnail of another window changes nothing here.
    QWidget other;
    // The same kind of thumbnail under a separate top-level widget. After the undo the window is
    // on method 1, so a wrongly accepted click would show as method 3.
    auto* foreign = new WQPresetThumbView(&other);
    foreign->setPresetLabel("Foreign");
    foreign->setPresetMethod(3);
    foreign->setPresetParam(block(3));
    foreign->resize(40, 40);
    other.show();
    QTest::mouseClick(foreign, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(a->tmMethod(), 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// The window with its preset menu open, saved under build/screens.
TEST_F(AdjustmentsPresets, ScreenshotOfTheOpenMenu) {
    makeUserPresets();
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    QWidget* w = a->window();
    w->resize(1360, 820);
    QCoreApplication::processEvents();
    const fs::path dir = tvtest::build_dir() / "screens" / "adjustments";
    fs::create_directories(dir);
    for (bool dark : {false, true}) {
        // The scheme is set for the menu as well as the window, because the menu is a top-level
        // widget of its own.
        MiscUtils schemes;
        schemes.setForceColorSchemeToDark(dark);
        schemes.setColorSchemeForWindows({w, a->presetMenu()});
        QMenu* menu = a->presetMenu();
        QPushButton* b = a->presetButton();
        // popup() returns at once, where exec() would wait for a choice. The menu opens at the
        // button's lower left corner.
        menu->popup(b->mapToGlobal(QPoint(0, b->height())));
        QCoreApplication::processEvents();
        QImage shot = w->grab().toImage();
        QPainter p(&shot);
        // Grabbing the window does not include the menu, which is a separate window, so its
        // picture is painted in at the same place below the button. The painter has to end before
        // the image is saved.
        p.drawPixmap(b->mapTo(w, QPoint(0, b->height())), menu->grab());
        p.end();
        menu->hide();
        EXPECT_TRUE(shot.save(QString::fromStdString(
            (dir / (std::string("preset_menu_") + (dark ? "dark" : "light") + ".png")).string())));
    }
}

// The real preset panel in the window's right column, on a real image.
TEST_F(AdjustmentsPresets, PanelShowsInItsColumn) {
    if (tvtest::shared_testdata().empty())
        GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
    const previewtest::Doc d = previewtest::readHdr("mpi_atrium_3.hdr");
    ASSERT_FALSE(d.rgbe.isEmpty());
    makeUserPresets();
    // The histogram is switched off before the window opens.
    UserDefaults::standard().setObject("ShowHistogram", "NO");
    // The real preview controllers take over from the fakes of SetUp, and the adjustments
    // controllers are then installed again on top of them.
    installPreviewControllers(ShellControllers::shared());
    installAdjustmentsControllers(ShellControllers::shared());
    doc.setW(d.w), doc.setH(d.h), doc.setImagesCount(1);
    doc.setImageDataHDR(d.rgbe);
    // Clears the ten bytes SetUp put there, which are no picture; the test now works from the real
    // image data set above.
    doc.setLowResSourceImages(QByteArray());
    int loaded = 0;
    QStringList highlighted;
    auto& nc = NotificationCenter::defaultCenter();
    // Both observers are in place before the window opens, so no notification sent while it opens
    // can be missed.
    auto t1 = nc.addObserver(QString(NotificationName::kPresetThumbsLoaded),
                             [&](const Notification&) { ++loaded; });
    auto t2 = nc.addObserver(
        QString(NotificationName::kPresetItemSelected),
        [&](const Notification& n) { highlighted << n.userInfo.value("presetLabel").toString(); });
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->showWindow();
    auto* panel = dynamic_cast<WQPresetsController*>(a->wqPresetsController());
    ASSERT_NE(panel, nullptr);
    // The wait keeps the event loop running while the thumbnails are made from the real image,
    // hence the generous limit of two minutes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded >= 1; }, 120000));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(a->hasLoadedPresetThumbs());
    EXPECT_TRUE(highlighted.contains(a->currentPresetName()));

    // The panel sits in the column right of the preview, inside the window.
    QWidget* w = a->window();
    auto* scroll = w->findChild<QScrollArea*>("scrollPreset");
    auto* preview = w->findChild<QWidget*>("boxPreviewFrame");
    ASSERT_TRUE(scroll && preview);
    // Both rectangles are mapped to the window's coordinates. The two widgets have different
    // parents, so their own positions could not be compared.
    const QRect s(scroll->mapTo(w, QPoint(0, 0)), scroll->size());
    const QRect p(preview->mapTo(w, QPoint(0, 0)), preview->size());
    EXPECT_GE(s.left(), p.right());
    EXPECT_LE(s.right(), w->width());
    EXPECT_GT(s.height(), 300);
    ASSERT_FALSE(panel->filteredPresetList().empty());

    // A click on a thumbnail applies it as one step.
    const auto& first = panel->entries(panel->visibleTab())[size_t(panel->filteredPresetList()[1])];
    // The filtered list holds indices into the entries of the visible tab, so [1] means the second
    // thumbnail shown, not the second entry of the tab.
    ASSERT_TRUE(first.thumb);
    const size_t history = a->history().done().size();
    QTest::mouseClick(first.thumb, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(a->currentPresetName(), first.name);
    EXPECT_EQ(a->tmMethod(), first.method);
    EXPECT_EQ(a->history().done().size(), history + 1);
    // The entry is looked up again through the panel, so the highlight is read from its state
    // after the click.
    EXPECT_TRUE(
        panel->entries(panel->visibleTab())[size_t(panel->filteredPresetList()[1])].highlighted);

    const fs::path dir = tvtest::build_dir() / "screens" / "adjustments";
    fs::create_directories(dir);
    // Saves the window once in light and once in dark colours, with events processed in between so
    // that the new scheme is drawn before the grab.
    auto shoot = [&](const std::string& name) {
        for (bool dark : {false, true}) {
            MiscUtils schemes;
            schemes.setForceColorSchemeToDark(dark);
            schemes.setColorSchemeForWindows({w});
            QCoreApplication::processEvents();
            EXPECT_TRUE(w->grab().save(QString::fromStdString(
                (dir / (name + (dark ? "_dark" : "_light") + ".png")).string())));
        }
    };
    shoot("preset_panel");

    // Two columns of large thumbnails widen the panel's column and the
    // window by the same amount: the column stays right of the preview.
    auto* two = w->findChild<QPushButton*>("btnTwoColumns");
    auto* large = w->findChild<QPushButton*>("btnZoomThumbs");
    ASSERT_TRUE(two && large);
    const int before = scroll->width();
    // setChecked() changes the button but emits no clicked signal, so the panel is told of each
    // change directly. The button is set first, so its new state is already there when the panel
    // adjusts.
    two->setChecked(true);
    panel->adjustThumbnailDisplay("ChangeThumbnailsColumn", false);
    large->setChecked(true);
    panel->adjustThumbnailDisplay("ChangeThumbnailsSize", false);
    // The column takes the new width once the window's layout has run.
    EXPECT_TRUE(tvtest::waitWindow([&] {
        // The layout has settled when the column around the scroll area has the scroll area's
        // width and its right edge lies inside the window. Measuring earlier could catch the old
        // geometry.
        return scroll->parentWidget()->parentWidget()->width() == scroll->width() &&
               scroll->mapTo(w, QPoint(scroll->width(), 0)).x() <= w->width();
    }));
    EXPECT_GT(scroll->width(), before);
    const QRect s2(scroll->mapTo(w, QPoint(0, 0)), scroll->size());
    const QRect p2(preview->mapTo(w, QPoint(0, 0)), preview->size());
    EXPECT_GE(s2.left(), p2.right());
    EXPECT_LE(s2.right(), w->width());
    EXPECT_EQ(scroll->parentWidget()->width(), scroll->width());
    shoot("preset_panel_two_columns_large");

    // The pointer turns null if closing deletes the window. The test waits for that or for the
    // thumbnail work to stop, so nothing is still running when the document and the image go away.
    QPointer<SettingsAdjustments> alive(a);
    a->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alive || alive->isThumbRefreshingInProgress() == 0; },
                                60000));
    // Removed only after the wait, as a late notification may still arrive during it. The
    // observers write to locals of this test, so they must not outlive it.
    nc.removeObserver(t1);
    nc.removeObserver(t2);
}

}  // namespace

// Save Preset through the replacing write's rows: a size limit and a full
// folder keep the old preset a link leads to whole and the link a link (the
// preset was written beside and renamed over the link, which made it a
// file); a link is written through.
TEST_F(AdjustmentsPresets, SavePresetKeepsTheOldFileOnAFailureAndWritesThroughALink) {
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->updateBaseOrSelectionHdrRenderingParam(1, block(1, {{1, 42}}));
    tvtest::expectReplacingRows(tmp / "rows",
                                {"Save Preset", "mine.xmp", [&](const fs::path& dest) {
                                     // The save command receives its target through the fixture's
                                     // dialog, so the folder is taken from the row's destination
                                     // and the name repeats the one given above.
                                     saveFolder = QString::fromStdString(dest.parent_path());
                                     saveAs = "mine.xmp";
                                     a->clickPreset("Save Preset...");
                                     // The same value is returned however the save went, as the
                                     // command gives this code no result to pass on.
                                     return tvtest::Saved::kUnsaid;
                                 }});
}

// Load, Save and Delete Preset… open their panels in the presets folder
// (Load opened in the program's working folder), whatever that folder is.
TEST_F(AdjustmentsPresets, PresetPanelsOpenInThePresetsFolder) {
    // The program is moved to an unrelated folder, so a panel that opened in the working folder
    // would report this one and fail the comparison.
    tvtest::TempDir working;
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(working.path().string())));
    SettingsAdjustments* a = open();
    ASSERT_NE(a, nullptr);
    a->setPresetDialogs({});  // the real panels
    for (const char* command : {"Load Preset...", "Save Preset...", "Delete Preset..."}) {
        SCOPED_TRACE(command);
        QString opened;
        // Set up before the click, since the panel appears while the command is running. It notes
        // the folder and then cancels, so nothing is loaded, written or deleted.
        whenFilePanelShows([&](QFileDialog& panel) {
            opened = panel.directory().absolutePath();
            panel.reject();
        });
        click(a, command);
        EXPECT_EQ(opened.toStdString(), presets.string());
    }
    // Cancelling a panel is no error and must raise no alert.
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(" | ").toStdString();
    // The working folder belongs to the whole process, so it is put back for later tests, and
    // before the temporary folder is destroyed.
    QDir::setCurrent(startedIn);
}
