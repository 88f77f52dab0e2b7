// The Preferences window: stored values shown in their ranges, what typing
// and clicking store (read back from the settings file itself after each
// action), the legacy suffix key, the pages and their sizes.
#include "OverviewController.h"
#include "PrefController.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WindowKeys.h"
#include "test_support.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <unistd.h>

namespace {

// The window under test and the tests share this one store, so a value set here is what the next
// opened window loads.
UserDefaults& defaults() {
    return UserDefaults::standard();
}

// What the settings file on disk holds for `key` (invalid when absent).
QVariant onDisk(const QString& key) {
    // The file is read through a QSettings of its own, without asking defaults(), so a value that
    // had not been written out would make the expectation fail. An absent key turns into 0 or an
    // empty string on conversion; telling absence from a stored zero takes isValid().
    QSettings file(defaults().filePath(), QSettings::IniFormat);
    return file.value(key);
}

// The keys clear() removes, the current and the legacy suffix type among them. A test that stores
// a further key needs it listed here too, or its value carries over into the tests that follow.
const char* const kKeys[] = {"InterfaceMode",
                             "GeneralQuality",
                             "ShowHDRViewer",
                             "RefreshContinuouslyV6",
                             "ShowFinalTouchWindow",
                             "BypassLoadDialog",
                             "BypassBothLoadAndMergeDialog",
                             "SkipMultipleDragPrompt",
                             "MaxNumberOfCores",
                             "FolderTemporaryFiles",
                             "DefaultSaveFileFormatHDR",
                             "WriteExrViaMacAPI",
                             "TagKeyword",
                             "ToneMappingInitSettings",
                             "DocumentNameRoot",
                             "DocumentNameSuffixNeed",
                             "DocumentNameSuffixTypeV5.1",
                             "DocumentNameSuffixType",
                             "DocumentNameSuffixValue",
                             "ColorScheme"};

// Every test starts with none of the listed keys stored and removes them again afterwards, so the
// tests do not depend on the order they run in.
class Preferences : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* k : kKeys) defaults().removeObject(k);
        defaults().synchronize();
    }
    // A fresh window, loaded from the current defaults.
    std::unique_ptr<PrefController> open() {
        auto p = std::make_unique<PrefController>();
        // Called for its effect, the result being dropped: after it the callers reach the controls
        // directly, and several tests do so without showing the window.
        p->window();
        return p;
    }
    // Stands in for a user who edits a field and leaves it. QLineEdit::setText does not send
    // editingFinished, so the signal is sent by hand; setText on its own changes the field without
    // committing the edit, which some tests below rely on.
    static void type(QLineEdit* field, const QString& text) {
        field->setText(text);
        emit field->editingFinished();
    }
};

}  // namespace

TEST_F(Preferences, StoredValuesAreShownInTheirRanges) {
    const int cpus = PrefController::processorCount();
    // sysconf gives -1 when the count cannot be found out; the expected value is then 1, so at
    // least one processor is always reported.
    EXPECT_EQ(cpus, std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    // One row of the table: `store` prepares the defaults before the window exists, `check` looks
    // at the controls of the window opened from them.
    struct Case {
        const char* name;
        std::function<void()> store;
        std::function<void(PrefController&)> check;
    };
    const Case cases[] = {
        {"nothing stored", [] {},
         [&](PrefController& p) {
             // With no key present the window falls back to its own defaults: full quality, as
             // many cores as the machine has, and the temporary folder on row 0, which means no
             // folder of the user's own.
             EXPECT_EQ(p.txtGeneralQuality()->text(), "100");
             EXPECT_EQ(p.txtCoresMax()->text(), QString::number(cpus));
             EXPECT_EQ(p.lblCores()->text(), QString("CPUs  (from %1 available)").arg(cpus));
             EXPECT_EQ(p.matrix("mtrRefreshWhenSliderStopped")->checkedId(), 1);
             EXPECT_TRUE(p.check("chkShowPostProcess")->isChecked());
             EXPECT_TRUE(p.check("chkSaveExrWithMacAPI")->isChecked());
             EXPECT_FALSE(p.check("chkShowHDRViewer")->isChecked());
             EXPECT_EQ(p.matrix("mtrTemporaryDir")->checkedId(), 0);
             EXPECT_EQ(p.cmbDocumentNameSuffix()->currentIndex(), 1);
             // The drag choice can be used only while the bypass box is on, and without a stored
             // value that box is off.
             EXPECT_FALSE(p.cmbMultipleDragProcess()->isEnabled());
         }},
        {"out of range",
         [] {
             // Numbers past a limit are shown at that limit: 5 becomes 20 and 64 cores become 32.
             // The format index is treated otherwise: 7 goes back to the first item, not to the
             // last.
             defaults().setObject("GeneralQuality", 5);
             defaults().setObject("MaxNumberOfCores", 64);
             defaults().setObject("DefaultSaveFileFormatHDR", 7);
             // Both of these are valid values that differ from what is shown when nothing is
             // stored (row 1 and a ticked box), so the checks prove that they were read.
             defaults().setObject("RefreshContinuouslyV6", 0);
             defaults().setObject("ShowFinalTouchWindow", "NO");
         },
         [](PrefController& p) {
             EXPECT_EQ(p.txtGeneralQuality()->text(), "20");
             EXPECT_EQ(p.txtCoresMax()->text(), "32");
             EXPECT_EQ(p.cmbDefSaveFileFormatHDR()->currentIndex(), 0);
             EXPECT_EQ(p.matrix("mtrRefreshWhenSliderStopped")->checkedId(), 0);
             EXPECT_FALSE(p.check("chkShowPostProcess")->isChecked());
         }},
        {"zero cores and the legacy suffix type 1",
         [] {
             defaults().setObject("MaxNumberOfCores", 0);
             // Only the legacy key is stored here, and its 1 has to come up as "Custom text".
             // DocumentNameSuffixNeed is absent, yet the text field is enabled, so an absent key
             // counts as on.
             defaults().setObject("DocumentNameSuffixType", 1);
             // The row is 1 minus the stored number, so 0 selects row 1. The name root and the
             // interface mode below use the stored number as the row itself.
             defaults().setObject("ToneMappingInitSettings", 0);
             defaults().setObject("DocumentNameRoot", 1);
             defaults().setObject("InterfaceMode", 1);
             defaults().setObject("FolderTemporaryFiles", "/tmp/somewhere");
             defaults().setObject("BypassLoadDialog", "YES");
             defaults().setObject("BypassBothLoadAndMergeDialog", 1);
         },
         [](PrefController& p) {
             EXPECT_EQ(p.txtCoresMax()->text(), "1");
             EXPECT_EQ(p.cmbDocumentNameSuffix()->currentText(), "Custom text");
             EXPECT_TRUE(p.txtDocumentNameSuffix()->isEnabled());
             EXPECT_EQ(p.matrix("mtrStartSettings")->checkedId(), 1);
             EXPECT_EQ(p.matrix("mtrDocumentNameRoot")->checkedId(), 1);
             EXPECT_EQ(p.matrix("mtrInterfaceMode")->checkedId(), 1);
             EXPECT_EQ(p.matrix("mtrTemporaryDir")->checkedId(), 1);
             EXPECT_EQ(p.lblTemporaryDir()->text(), "/tmp/somewhere");
             EXPECT_TRUE(p.chkBypassDragDialog()->isChecked());
             EXPECT_TRUE(p.cmbMultipleDragProcess()->isEnabled());
             EXPECT_EQ(p.cmbMultipleDragProcess()->currentIndex(), 1);
         }},
        {"legacy suffix type 0, a current type outside the list",
         [] {
             defaults().setObject("DocumentNameSuffixType", 0);
             // The current key wins over the legacy one even when its value is unusable. Falling
             // back to the legacy 0 would be noticed, since the pop-up is expected at item 0 and
             // not at the default item 1.
             defaults().setObject("DocumentNameSuffixTypeV5.1", 9);
             // "NO" disables both the pop-up and the text field, whatever kind is selected.
             defaults().setObject("DocumentNameSuffixNeed", "NO");
         },
         [](PrefController& p) {
             // 9 leaves the pop-up as built (its first item).
             EXPECT_EQ(p.cmbDocumentNameSuffix()->currentIndex(), 0);
             EXPECT_FALSE(p.cmbDocumentNameSuffix()->isEnabled());
             EXPECT_FALSE(p.txtDocumentNameSuffix()->isEnabled());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not for each row, so the keys of the previous row
        // have to go here. The order matters: clear, store, then open, because the window reads
        // the defaults as it is opened.
        clear();
        c.store();
        auto p = open();
        c.check(*p);
    }
    // The rule is also called directly, without a window. With both flags false it gives 1, the
    // item the "nothing stored" row expects.
    EXPECT_EQ(PrefController::shownSuffixType(false, 0, true, 0), 1);
    EXPECT_EQ(PrefController::shownSuffixType(false, 0, false, 0), 1);
}

// One window serves the whole test, so each step starts from the state the previous one left.
TEST_F(Preferences, TypingAndClickingStoreAtOnce) {
    auto p = open();
    // Typed values are clamped in the field and stored.
    const struct {
        const char* typed;
        const char* shown;
        // 150 and 19 lie just outside the range 20 to 100 and move to the nearer end. "abc" comes
        // after 85 on purpose of the check: it gives the lower limit 20 rather than bringing back
        // the last good number.
        int stored;
    } quality[] = {{"150", "100", 100}, {"19", "20", 20}, {"85", "85", 85}, {"abc", "20", 20}};
    for (const auto& c : quality) {
        type(p->txtGeneralQuality(), c.typed);
        EXPECT_EQ(p->txtGeneralQuality()->text(), c.shown);
        EXPECT_EQ(onDisk("GeneralQuality").toInt(), c.stored) << c.typed;
    }
    type(p->txtCoresMax(), "0");
    EXPECT_EQ(p->txtCoresMax()->text(), "1");
    EXPECT_EQ(onDisk("MaxNumberOfCores").toInt(), 1);
    type(p->txtCoresMax(), "48");  // no upper limit here; readers cap at 32
    EXPECT_EQ(onDisk("MaxNumberOfCores").toInt(), 48);

    // Boxes store "YES" / "NO".
    const struct {
        const char* box;
        const char* key;
    } boxes[] = {{"chkShowHDRViewer", "ShowHDRViewer"},
                 {"chkShowPostProcess", "ShowFinalTouchWindow"},
                 {"chkSkipMultipleDragPrompt", "SkipMultipleDragPrompt"},
                 {"chkSaveExrWithMacAPI", "WriteExrViaMacAPI"}};
    for (const auto& b : boxes) {
        QCheckBox* box = p->check(b.box);
        // A wrong name has to end the test here, because the pointer is used on the next line.
        ASSERT_NE(box, nullptr) << b.box;
        // The boxes do not all start alike (the post-process box is on, the HDR viewer box off),
        // so the expected text is worked out from the state found. Two clicks cover both values
        // and put the box back.
        const bool was = box->isChecked();
        box->click();
        EXPECT_EQ(onDisk(b.key).toString(), was ? "NO" : "YES") << b.key;
        box->click();
        EXPECT_EQ(onDisk(b.key).toString(), was ? "YES" : "NO") << b.key;
    }
    // Bypass on also stores the dialog choice.
    p->cmbMultipleDragProcess()->setCurrentIndex(1);
    // Turning the box on is what enables the pop-up, so the index is set beforehand from code,
    // which also works on a disabled pop-up.
    p->chkBypassDragDialog()->click();
    EXPECT_EQ(onDisk("BypassLoadDialog").toString(), "YES");
    EXPECT_EQ(onDisk("BypassBothLoadAndMergeDialog").toInt(), 1);
    EXPECT_TRUE(p->cmbMultipleDragProcess()->isEnabled());

    // Matrices: start settings store 1 - row.
    p->matrix("mtrStartSettings")->button(1)->click();
    EXPECT_EQ(onDisk("ToneMappingInitSettings").toInt(), 0);
    p->matrix("mtrStartSettings")->button(0)->click();
    EXPECT_EQ(onDisk("ToneMappingInitSettings").toInt(), 1);
    p->matrix("mtrInterfaceMode")->button(1)->click();
    EXPECT_EQ(onDisk("InterfaceMode").toInt(), 1);
    p->matrix("mtrRefreshWhenSliderStopped")->button(0)->click();
    EXPECT_EQ(onDisk("RefreshContinuouslyV6").toInt(), 0);
    p->matrix("mtrDocumentNameRoot")->button(1)->click();
    EXPECT_EQ(onDisk("DocumentNameRoot").toInt(), 1);

    // The HDR format pop-up stores its index.
    p->cmbDefSaveFileFormatHDR()->setCurrentIndex(2);
    // QComboBox sends `activated` only for a choice made by the user, not for setCurrentIndex, so
    // the signal is called by hand to act as that choice.
    p->cmbDefSaveFileFormatHDR()->activated(2);
    EXPECT_EQ(onDisk("DefaultSaveFileFormatHDR").toInt(), 2);

    // The temporary folder: row 1 stores nothing until a folder is chosen;
    // row 0 removes the key and empties the label.
    tvtest::TempDir dir;
    p->matrix("mtrTemporaryDir")->button(1)->click();
    EXPECT_FALSE(onDisk("FolderTemporaryFiles").isValid());
    // The path is handed over directly, so the test needs no folder dialog.
    p->chooseTemporaryDir(QString::fromStdString(dir.path().string()));
    EXPECT_EQ(defaults().stringForKey("FolderTemporaryFiles"),
              QString::fromStdString(dir.path().string()));
    EXPECT_EQ(p->lblTemporaryDir()->text(), QString::fromStdString(dir.path().string()));
    p->matrix("mtrTemporaryDir")->button(0)->click();
    EXPECT_FALSE(onDisk("FolderTemporaryFiles").isValid());
    // The key has to be gone from the shared store as well as from the file.
    EXPECT_FALSE(defaults().hasKey("FolderTemporaryFiles"));
    EXPECT_EQ(p->lblTemporaryDir()->text(), "");

    // Suffix: on stores the kind and the text too; "Custom text" enables
    // the field.
    p->txtDocumentNameSuffix()->setText("mine");
    p->cmbDocumentNameSuffix()->setCurrentIndex(2);
    p->cmbDocumentNameSuffix()->activated(2);
    EXPECT_EQ(onDisk("DocumentNameSuffixTypeV5.1").toInt(), 2);
    EXPECT_TRUE(p->txtDocumentNameSuffix()->isEnabled());
    p->chkDocumentNameSuffix()->click();  // off
    EXPECT_EQ(onDisk("DocumentNameSuffixNeed").toString(), "NO");
    EXPECT_FALSE(p->txtDocumentNameSuffix()->isEnabled());
    p->chkDocumentNameSuffix()->click();  // on again
    EXPECT_EQ(onDisk("DocumentNameSuffixNeed").toString(), "YES");
    EXPECT_EQ(onDisk("DocumentNameSuffixValue").toString(), "mine");
}

TEST_F(Preferences, ABlankKeywordIsRemovedOnEditButKeptOnClose) {
    defaults().setObject("TagKeyword", "holiday");
    defaults().synchronize();
    auto p = open();
    EXPECT_EQ(p->txtTagKeyword()->text(), "holiday");
    type(p->txtTagKeyword(), "seaside");
    EXPECT_EQ(onDisk("TagKeyword").toString(), "seaside");
    // Only the first blank finds a key to remove. The other two check that a blank entry does not
    // write one back.
    for (const char* blank : {"  ", " ", ""}) {
        type(p->txtTagKeyword(), blank);
        EXPECT_FALSE(onDisk("TagKeyword").isValid()) << '"' << blank << '"';
    }
    // Closing stores the field as it is, two blanks too, and the suffix.
    p->txtTagKeyword()->setText("  ");
    p->txtDocumentNameSuffix()->setText("v2");
    p->showWindow();
    p->close();
    EXPECT_EQ(onDisk("TagKeyword").toString(), "  ");
    EXPECT_EQ(onDisk("DocumentNameSuffixValue").toString(), "v2");
}

TEST_F(Preferences, PagesSwitchByTheirButtonsAndFitTheWindow) {
    auto p = open();
    p->showWindow();
    // Lets pending layout and show events run before the controls and sizes are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(p->tabPref()->currentIndex(), 0);
    EXPECT_TRUE(p->tabButton(0)->isChecked());
    EXPECT_FALSE(p->tabButton(1)->isChecked());
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    int heights[3];
    for (int page : {0, 1, 2}) {
        // A real mouse event on the page button, unlike the later calls of changeTabTo, so the
        // button's own wiring is tested too.
        QTest::mouseClick(p->tabButton(page), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(p->tabPref()->currentIndex(), page);
        // Exactly one page button is on at a time, the one of the page shown.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p->tabButton(i)->isChecked(), i == page);
        heights[page] = p->window()->height();
        // Every control of the page lies inside the window.
        for (QWidget* c : p->tabPref()->widget(page)->findChildren<QWidget*>())
            if (c->isVisible()) {
                // Compares the bottom edge of the control, in window coordinates, with the window
                // height; a page taller than its window would fail here.
                EXPECT_LE(c->mapTo(p->window(), QPoint(0, c->height())).y(), p->window()->height())
                    << c->objectName().toStdString();
            }
        EXPECT_TRUE(p->window()->grab().save(
            screens + QString("/inspect_preferences_%1_light.png").arg(page)));
    }
    // The window takes its height from the page. If the first and last page were equally high, a
    // window that did not resize would go unnoticed.
    EXPECT_NE(heights[0], heights[2]);
    // A click on the page already shown keeps it on and changes nothing.
    QTest::mouseClick(p->tabButton(2), Qt::LeftButton);
    EXPECT_TRUE(p->tabButton(2)->isChecked());
    EXPECT_EQ(p->tabPref()->currentIndex(), 2);
    EXPECT_EQ(p->window()->height(), heights[2]);
    // An index without a page, such as 7, gives the first button. Changing to page 3, one past the
    // last, is ignored and page 2 stays.
    EXPECT_EQ(p->buttonForTabAtIndex(7), p->tabButton(0));
    p->changeTabTo(3);
    EXPECT_EQ(p->tabPref()->currentIndex(), 2);
    p->close();

    // Stored before the second window is opened, so that the window comes up dark from the start
    // instead of being switched while open.
    defaults().setObject("ColorScheme", "ColorSchemeDark");
    auto dark = open();
    dark->showWindow();
    for (int page : {0, 1, 2}) {
        dark->changeTabTo(page);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dark->window()->grab().save(
            screens + QString("/inspect_preferences_%1_dark.png").arg(page)));
    }
    dark->close();
}

// The scheme chosen in the workflow shortcuts window reaches an open
// Preferences window at once, both ways, on the page it shows.
TEST_F(Preferences, AnOpenWindowFollowsASchemeChangeAtOnce) {
    auto* overview = new OverviewController;
    // No smart pointer owns this controller: closing its window schedules its deletion, so it has
    // to be closed at the end of the test and not used after that.
    QObject::connect(overview, &WindowController::windowWillClose, overview, &QObject::deleteLater);
    overview->showWindow();
    auto p = open();
    p->showWindow();
    p->changeTabTo(1);
    QCoreApplication::processEvents();
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    // The window's own colour, a corner of its picture.
    const auto lightness = [&] {
        const QImage shot = p->window()->grab().toImage();
        return shot.pixelColor(2, shot.height() - 3).lightness();
    };
    EXPECT_GT(lightness(), 128) << "light at first";
    // The window starts light, so going to item 1 (dark) first and then to item 0 (light) makes
    // both steps a real change.
    for (const int item : {1, 0}) {
        SCOPED_TRACE(item == 1 ? "to dark" : "to light");
        QComboBox* scheme = overview->cmbColorScheme;
        scheme->setCurrentIndex(item);
        emit scheme->activated(item);
        QCoreApplication::processEvents();
        // One comparison covers both ways: for item 1 the lightness must be below 128, for item 0
        // it must not be.
        EXPECT_EQ(lightness() < 128, item == 1) << lightness();
        EXPECT_EQ(p->tabPref()->currentIndex(), 1) << "the page stays";
        // Every label stays readable on the window.
        for (QLabel* l : p->window()->findChildren<QLabel*>()) {
            if (!l->isVisible() || !l->isEnabled() || l->text().isEmpty()) continue;
            const QPalette pal = l->palette();
            // Labels are compared with the window's colour, which they stand on. The gap must
            // exceed 100 of 255: text at 30 on a window at 240 passes with 210, text still dark on
            // a dark window does not.
            EXPECT_GT(std::abs(pal.color(QPalette::WindowText).lightness() -
                               p->window()->palette().color(QPalette::Window).lightness()),
                      100)
                << l->text().toStdString();
        }
        // The fields are read on their own colour, as in a window opened
        // in that scheme.
        for (QLineEdit* e : p->window()->findChildren<QLineEdit*>()) {
            if (!e->isVisible() || !e->isEnabled() || e->isReadOnly()) continue;
            const QPalette pal = e->palette();
            EXPECT_GT(std::abs(pal.color(QPalette::Text).lightness() -
                               pal.color(QPalette::Base).lightness()),
                      100)
                << e->objectName().toStdString();
        }
        p->window()->grab().save(screens + (item == 1 ? "/preferences_follows_dark.png"
                                                      : "/preferences_follows_light.png"));
    }
    p->close();
    overview->close();
    // The test does not return to an event loop that would carry out the deleteLater, so the
    // deletion is forced here, before the test ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// By keyboard alone: on each page Tab and Shift+Tab go from the page
// buttons through every control of the page that can be used and come back,
// changing neither the page nor any setting on the way.
TEST_F(Preferences, TabGoesRoundEveryControlOfEachPage) {
    auto p = open();
    QWidget* w = p->window();
    // Keyboard focus moves only in an active window, so without activation the walks below would
    // mean nothing and the test stops.
    ASSERT_TRUE(windowkeys::activate(w));
    // A snapshot as one string: the page, a digit for each checkable button, the field texts and
    // the pop-up indexes. It searches the whole window, so a change on a page that is not shown is
    // caught as well.
    const auto state = [&] {
        QString s = QString("page %1").arg(p->tabPref()->currentIndex());
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
            if (b->isCheckable()) s += b->isChecked() ? '1' : '0';
        for (QLineEdit* e : w->findChildren<QLineEdit*>()) s += "|" + e->text();
        for (QComboBox* c : w->findChildren<QComboBox*>())
            s += QString("|%1").arg(c->currentIndex());
        return s.toStdString();
    };
    for (int page : {0, 1, 2}) {
        p->changeTabTo(page);
        QCoreApplication::processEvents();
        // Taken after the page change, so that only the walk itself can make a difference. It is
        // compared after each direction.
        const std::string before = state();
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(testing::Message() << "page " << page << (backwards ? ", Shift+Tab" : ""));
            const windowkeys::Walk walk = windowkeys::walkTabs(w, p->tabButton(0), backwards);
            EXPECT_TRUE(walk.cameRound) << walk.describe();
            // Every stop shows its focus; every control is a stop.
            EXPECT_EQ(windowkeys::classFaults(w, walk), "") << walk.describe();
            // The walk is started from button 0, so the other two page buttons are the ones to
            // look for.
            for (int i = 1; i < 3; ++i) EXPECT_TRUE(walk.contains(p->tabButton(i)));
            int controls = 0;
            for (QWidget* c : p->tabPref()->widget(page)->findChildren<QWidget*>()) {
                // Leaves out what Tab cannot stop at by itself: hidden or disabled widgets, those
                // without Tab focus, those that pass focus on to a proxy, and the inner parts of a
                // pop-up, which the pop-up stands for.
                if (!c->isVisible() || !c->isEnabled() || !(c->focusPolicy() & Qt::TabFocus) ||
                    c->focusProxy() || c->parentWidget()->inherits("QComboBox"))
                    continue;
                ++controls;
                EXPECT_TRUE(walk.contains(c))
                    << c->objectName().toStdString() << ": " << walk.describe();
            }
            // Without this, a page on which the filter let nothing through would pass with no
            // control checked.
            EXPECT_GT(controls, 0);
            EXPECT_EQ(state(), before);
        }
    }
    p->close();
}

// Goes the way the shell takes: the installer fills the prefController entry and make() builds a
// controller from it. The cast gives null for any other class, so the test stops before using the
// result.
TEST_F(Preferences, TheMakerGivesThePreferencesWindow) {
    ShellControllers controllers;
    installPrefController(controllers);
    auto made = ShellControllers::make(controllers.prefController);
    ASSERT_NE(qobject_cast<PrefController*>(made.get()), nullptr);
    EXPECT_EQ(made->windowNibName(), "Preferences");
}
