// The bracketed batch window driven as a user drives it: stored settings
// restored with their range checks and written back as numbers, the run's
// start checks and their alerts, folders of brackets listed into sets, a run
// with its live report, the badge, the results and their metadata, stop,
// and a close during a run.
#include "Alerts.h"
#include "AppIconTile.h"
#include "BatchAdvancedPanel.h"
#include "BatchController.h"
#include "BatchRenderingsPanel.h"
#include "BatchRunView.h"
#include "BatchWindowSettings.h"
#include "ConvertController.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "ShellFakes.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WindowKeys.h"
#include "batch_window_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// No settings are stored by the test itself, so the values read here are what the window falls
// back on. window() is called to build it without putting it on the screen.
TEST_F(BatchWindowTest, OpensWithTheMenusAndDefaultsOfTheWindow) {
    BatchController c;
    c.window();
    EXPECT_EQ(c.window()->windowTitle(), "Batch Processing");
    // "All" takes index 0 and there is no entry for a single photograph, so index i stands for i +
    // 1 files: index 2 is "3" and index 18 is "19". Tests below pick the size by index, so index 4
    // means sets of 5.
    EXPECT_EQ(c.cmbBrackets->count(), 19);
    EXPECT_EQ(c.cmbBrackets->itemText(0), "All");
    EXPECT_EQ(c.cmbBrackets->itemText(18), "19");
    EXPECT_EQ(c.cmbBrackets->currentText(), "3");
    EXPECT_EQ(c.lblStandardBrackets->text(),
              "Batch will merge 3 files at a time, from the above list.");
    EXPECT_EQ(c.selSaveAs->currentText(), "JPEG");
    EXPECT_EQ(c.cmbWB->currentText(), "As Shot");
    EXPECT_EQ(c.cmbOutColor->currentText(), "Adobe RGB");
    EXPECT_EQ(c.cmbPreset->itemText(0), "--- Select a Preset ---");
    EXPECT_EQ(c.cmbPreset->currentIndex(), 0);
    // The catalogue, then the two fusion entries this window adds.
    const QVariantList presets = c.presetDicoArr();
    ASSERT_GE(presets.size(), 3);
    // Counted from the end because the catalogue in front of these two entries may grow. The
    // assertion on the size comes first, as size() - 2 would otherwise index outside a shorter
    // list.
    EXPECT_EQ(presets[presets.size() - 2].toMap().value("PresetName").toString(), "Fusion/Auto");
    EXPECT_EQ(presets.last().toMap().value("PresetName").toString(), "Average");
    // Every preset carries a settings block of exactly 240 bytes, the two added fusion entries
    // included. Custom entries of the renderings list are held to the same length further down.
    for (const QVariant& v : presets)
        EXPECT_EQ(v.toMap().value("PresetParam").toByteArray().size(), 240)
            << v.toMap().value("PresetName").toString().toStdString();
    // Contrast and sharpening menus with their separator after "None".
    EXPECT_EQ(c.cmbContrastPreset->itemText(2), "Very Mild Contrast");
    // The separator counts as an item. With "None" at 0 and the separator at 1, the first contrast
    // choice stands at 2, and index 4 of the sharpening menu is its third choice.
    EXPECT_EQ(c.cmbSharpenPreset->itemText(4), "Strong Sharpening");
    // The exposure list: -9 to +9 EV, " 0 EV" with its leading space.
    const auto evs = BatchController::getExposureMenuList();
    // Entry i holds i - 9 EV: 0 gives -9, 9 gives 0 and 18 gives +9. The round-trip test relies on
    // the same rule when it picks index 11 and expects "+2 EV".
    ASSERT_EQ(evs.size(), 19u);
    EXPECT_EQ(evs.front().title, "-9 EV");
    EXPECT_EQ(evs[9].title, " 0 EV");
    EXPECT_EQ(evs.back().title, "+9 EV");
    EXPECT_EQ(evs.back().value, 9.0f);
    EXPECT_EQ(c.cmbDeghostingBaseExposure->currentText(), " 0 EV");
    // Idle: Stop cannot be pressed, no progress.
    EXPECT_FALSE(c.btnStop->isEnabled());
    // The window has not been shown, so a plain isVisible() would be false for any of its widgets.
    // isVisibleTo() asks instead whether the indicator would appear once the window does.
    EXPECT_FALSE(c.avancementIndicator->isVisibleTo(c.window()));
    // Without stored folders the source is the home's Documents folder.
    EXPECT_EQ(c.sourcePath(), QDir(q(home.path())).filePath("Documents"));
}

// Runs a table of stored dictionaries, each through a controller of its own. What lies outside its
// range, has the wrong type or lacks a companion key is passed over, and the control keeps its
// default instead of taking the nearest allowed value.
TEST_F(BatchWindowTest, RestoresStoredSettingsWithinTheirRanges) {
    // The title of menu item 7 is read from a short-lived controller rather than written out, so
    // the case follows the catalogue. The lambda releases that controller before the first case
    // stores anything.
    const QString presetTitle = [] {
        BatchController probe;
        probe.window();
        return probe.cmbPreset->itemText(7);
    }();
    // One row of the table: the label for the trace, the dictionary to store, and the check made
    // on the window that was built from it.
    struct Case {
        const char* what;
        QVariantMap stored;
        std::function<void(BatchController&)> check;
    };
    // Without a settings version the preset number is an old menu position and is moved to
    // today's: 5 stays 5, 20 becomes 21, 30 becomes 32, and 500, beyond the menu, falls back to
    // the placeholder at 0. With a version the stored name decides, so the 30 beside it has no
    // effect. Old naming numbers are mapped as well: 4 is read as 2 and the unknown 9 as 3.
    const Case cases[] = {
        {"naming 4 reads as 2",
         {{"NamingOption", 4}},
         [](BatchController& c) { EXPECT_EQ(c.namingOption(), 2); }},
        {"naming 9 reads as 3",
         {{"NamingOption", 9}},
         [](BatchController& c) { EXPECT_EQ(c.namingOption(), 3); }},
        {"naming 5 stays",
         {{"NamingOption", 5}},
         [](BatchController& c) { EXPECT_EQ(c.namingOption(), 5); }},
        {"legacy preset 5",
         {{"LastSelectedPreset", 5}},
         [](BatchController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 5); }},
        {"legacy preset 20",
         {{"LastSelectedPreset", 20}},
         [](BatchController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 21); }},
        {"legacy preset 30",
         {{"LastSelectedPreset", 30}},
         [](BatchController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 32); }},
        {"legacy preset beyond the menu",
         {{"LastSelectedPreset", 500}},
         [](BatchController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 0); }},
        {"preset by name with a version",
         {{"SavedSettingsVersion", "1.0"},
          {"LastSelectedPresetName", presetTitle},
          {"LastSelectedPreset", 30}},
         [presetTitle](BatchController& c) { EXPECT_EQ(c.cmbPreset->currentText(), presetTitle); }},
        {"noise strength 40 ignored",
         {{"NoiseSettings",
           QVariantMap{{"NeedNoiseReduction", 1}, {"NoiseReductionStrength", 40}}}},
         [](BatchController& c) {
             // The switch and the strength are judged separately: the strength of 40 is dropped
             // for the default 100, yet the switch stored beside it is still taken.
             EXPECT_TRUE(c.chkNR->isChecked());
             EXPECT_EQ(c.sldNR->value(), 100);
         }},
        {"noise strength 151 ignored",
         {{"NoiseSettings",
           QVariantMap{{"NeedNoiseReduction", 0}, {"NoiseReductionStrength", 151}}}},
         [](BatchController& c) {
             // 151 is one past the highest strength accepted; the case of 150 below shows that the
             // limit itself still counts as valid.
             EXPECT_FALSE(c.chkNR->isChecked());
             EXPECT_EQ(c.sldNR->value(), 100);
         }},
        {"noise strength 50 restored",
         {{"NoiseSettings",
           QVariantMap{{"NeedNoiseReduction", 1}, {"NoiseReductionStrength", 50}}}},
         [](BatchController& c) { EXPECT_EQ(c.sldNR->value(), 50); }},
        {"noise strength 150 restored",
         {{"NoiseSettings",
           QVariantMap{{"NeedNoiseReduction", 1}, {"NoiseReductionStrength", 150}}}},
         [](BatchController& c) {
             // The upper limit is inclusive, and restoring the slider must bring the percentage
             // text beside it up to date too.
             EXPECT_EQ(c.sldNR->value(), 150);
             EXPECT_EQ(c.txtNR->text(), "150%");
         }},
        {"noise strength without its switch ignored",
         {{"NoiseSettings", QVariantMap{{"NoiseReductionStrength", 60}}}},
         [](BatchController& c) { EXPECT_EQ(c.sldNR->value(), 100); }},
        {"indices outside their menus ignored",
         {{"FrameCount", 19},
          {"SaveFormatLDR", 3},
          {"SaveFormatHDR", -1},
          {"RawConversionSettings", QVariantMap{{"OutputColorSpace", 7}}},
          {"SaveJpegQuality", 9}},
         [](BatchController& c) {
             // FrameCount is a menu index, not a number of photographs: the menu's indexes end at
             // 18, so 19 is refused although "19" is one of its texts. The control stays at "3".
             EXPECT_EQ(c.cmbBrackets->currentText(), "3");
             EXPECT_EQ(c.selSaveAs->currentText(), "JPEG");
             EXPECT_EQ(c.selSaveHDR->currentIndex(), 0);
             EXPECT_EQ(c.cmbOutColor->currentText(), "Adobe RGB");
             // The stored quality of 9 is refused as well, and the default of 90 stays instead of
             // being clamped to a lower limit.
             EXPECT_EQ(c.stpQuality->value(), 90);
         }},
        {"the skip needs the HDR file",
         {{"Create32bitHDR", 0}, {"SkipHdrProcessing", 1}},
         [](BatchController& c) { EXPECT_FALSE(c.chkSkipTonemapping->isChecked()); }},
        {"texts are not booleans",
         {{"NeedCAReduction", "YES"}, {"Create32bitHDR", "YES"}},
         [](BatchController& c) {
             // Switches are stored as numbers. The text "YES" is not taken for true, so both boxes
             // stay off.
             EXPECT_FALSE(c.chkCA->isChecked());
             EXPECT_FALSE(c.chkGenerateHDR->isChecked());
         }},
        {"resize needs all its keys",
         {{"BatchBracketedResizeOptions",
           QVariantMap{{"NeedResize", 1}, {"ResizeToLongEdge", 800}}}},
         [](BatchController& c) {
             // The stored group lacks the short edge and the proportional switch, so it is dropped
             // as a whole: not even the valid long edge of 800 is taken, and the field keeps 1000.
             EXPECT_FALSE(c.chkResizeOutput->isChecked());
             EXPECT_EQ(c.txtResizeToWidth->text(), "1000");
         }},
        {"proportional resize leaves the short edge empty",
         {{"BatchBracketedResizeOptions", QVariantMap{{"NeedResize", 1},
                                                      {"ResizeToLongEdge", 800},
                                                      {"ResizeToShortEdge", 0},
                                                      {"ResizeProportional", 1}}}},
         [](BatchController& c) {
             // Here all four keys are present, so the group is accepted. A short edge of 0 under
             // proportional resizing shows as an empty field, not as "0".
             EXPECT_TRUE(c.chkResizeOutput->isChecked());
             EXPECT_EQ(c.txtResizeToWidth->text(), "800");
             EXPECT_EQ(c.txtResizeToHeight->text(), "");
             EXPECT_TRUE(c.chkProportionalResizeShortEdge->isChecked());
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The settings have to be in place before the window is built, since that is when they are
        // taken over. The controller is made inside the loop so that no control carries a value
        // over from the previous case.
        store(k.stored);
        BatchController c;
        c.window();
        k.check(c);
    }
}

// The stored values differ from the defaults on purpose: FrameCount 5 would show "6", colour space
// 0 is not the default and destination type 1 is not the source folder. If the reset missed one of
// them, the expectations below would show it.
TEST_F(BatchWindowTest, StickyNoKeepsTheFoldersAndResetsTheRest) {
    const fs::path src = home / "src", dst = home / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    store({{"SaveFormatLDR", 0},
           {"FrameCount", 5},
           {"DestinationType", 1},
           {"RawConversionSettings", QVariantMap{{"OutputColorSpace", 0}}}},
          {q(src), q(dst)});
    // This key is a text, unlike the switches inside the settings dictionary, where a text is
    // ignored. It is set after the settings are stored and before the window reads them.
    UserDefaults::standard().setObject(DefaultsKey::kBatchStickySettings, "NO");
    BatchController c;
    c.window();
    // The two folders are kept in a list of their own, apart from the settings dictionary, so they
    // survive while the dictionary is passed over.
    EXPECT_EQ(c.sourcePath(), q(src));
    EXPECT_EQ(c.destPath(), q(dst));
    EXPECT_EQ(c.selSaveAs->currentText(), "JPEG");
    EXPECT_EQ(c.cmbBrackets->currentText(), "3");
    EXPECT_EQ(c.cmbWB->currentText(), "As Shot");
    EXPECT_EQ(c.cmbOutColor->currentText(), "Adobe RGB");
    // The destination path is remembered, but the choice to use it is not: results go to the
    // source folder again until the user picks the custom location.
    EXPECT_TRUE(c.optDestinationCreateInSourceFolder->isChecked());
}

// Sets many controls, lets Cancel store them, looks at the raw stored dictionary and then reads
// everything back through a second controller. A setting added to the window needs a line in both
// halves to be covered.
TEST_F(BatchWindowTest, SavedSettingsRoundTripAsNumbers) {
    const fs::path src = home / "src", dst = home / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    {
        // The first controller lives in a block of its own, so it is gone before the second is
        // built. What the second shows can then come only from the stored settings.
        BatchController c;
        c.chooseSourceFolder(q(src));
        c.chooseDestination(q(dst));
        c.selSaveAs->setCurrentIndex(0);
        // Index 4 is the entry "5", the text expected after the restore. An off-by-one between
        // index and number would show there.
        c.cmbBrackets->setCurrentIndex(4);
        c.chkAlign->setChecked(true);
        c.chkGhost->setChecked(true);
        c.sldDeghostingStrength->setValue(70);
        c.cmbDeghostingBaseExposure->setCurrentIndex(11);
        c.chkNR->setChecked(true);
        c.sldNR->setValue(120);
        c.cmbWhoNR->setCurrentIndex(2);
        c.chkCA->setChecked(true);
        c.cmbOutColor->setCurrentIndex(2);
        c.chkLensCorrection->setChecked(false);
        // The HDR file is switched on together with the skip because a stored skip without it is
        // not restored.
        c.chkGenerateHDR->setChecked(true);
        c.chkSkipTonemapping->setChecked(true);
        c.selSaveHDR->setCurrentIndex(1);
        c.stpQuality->setValue(77);
        c.cmbPreset->setCurrentIndex(3);
        c.kiesCancel();  // Cancel stores the settings
    }
    // The dictionary is read directly, since a window that restores correctly would hide a value
    // stored with the wrong type.
    const QVariantMap d =
        UserDefaults::standard().objectForKey(DefaultsKey::kBatchBracketedSettings).toMap();
    // Each of these must be stored as an int, switches included. A boolean or a text would fail
    // here, and a switch stored as text would be ignored at the next start.
    for (const char* key : {"ProcessType", "FrameCount", "NeedCAReduction", "Create32bitHDR",
                            "SkipHdrProcessing", "SelectionType", "ProcessSubfolders",
                            "DestinationType", "SaveFormatLDR", "SaveJpegQuality", "NamingOption"})
        EXPECT_EQ(d.value(key).typeId(), QMetaType::Int) << key;
    EXPECT_EQ(d.value("AlignmentSettings").toMap().value("NeedAlignment").typeId(), QMetaType::Int);
    // The version has to be present because it makes the next start find the preset by its name
    // instead of reading the number as an old menu position.
    EXPECT_FALSE(d.value("SavedSettingsVersion").toString().isEmpty());
    const QVariantList folders =
        UserDefaults::standard().objectForKey(DefaultsKey::kBatchDefaultFolders).toList();
    // The order in this list is the only thing that tells the folders apart: the source comes
    // first and the destination second.
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0].toString(), q(src));
    EXPECT_EQ(folders[1].toString(), q(dst));

    BatchController c;
    c.window();
    EXPECT_EQ(c.sourcePath(), q(src));
    EXPECT_EQ(c.selSaveAs->currentIndex(), 0);
    EXPECT_EQ(c.cmbBrackets->currentText(), "5");
    EXPECT_TRUE(c.chkAlign->isChecked());
    EXPECT_TRUE(c.chkGhost->isChecked());
    EXPECT_EQ(c.sldDeghostingStrength->value(), 70);
    // Index 11 in the exposure list is 11 - 9 = +2 EV.
    EXPECT_EQ(c.cmbDeghostingBaseExposure->currentText(), "+2 EV");
    EXPECT_TRUE(c.chkNR->isChecked());
    EXPECT_EQ(c.sldNR->value(), 120);
    EXPECT_EQ(c.cmbWhoNR->currentIndex(), 2);
    EXPECT_TRUE(c.chkCA->isChecked());
    EXPECT_EQ(c.cmbOutColor->currentText(), "ProPhoto RGB");
    EXPECT_FALSE(c.chkLensCorrection->isChecked());
    EXPECT_TRUE(c.chkGenerateHDR->isChecked());
    EXPECT_TRUE(c.chkSkipTonemapping->isChecked());
    EXPECT_EQ(c.selSaveHDR->currentIndex(), 1);
    EXPECT_EQ(c.stpQuality->value(), 77);
    EXPECT_EQ(c.cmbPreset->currentIndex(), 3);
    // The custom option was not clicked in the first half: choosing a destination folder selected
    // it, and that selection has been stored and restored with the path.
    EXPECT_TRUE(c.optDestinationCustom->isChecked());
}

// The third value is the least length a common start must have. "IMG_3421" and "IMG_3425" share
// the seven characters "IMG_342", enough for 2, while "IMG_1" and "IMG_2" share only the four of
// "IMG_" and give nothing when 5 are asked for.
TEST(BatchWindowNames, CommonLeadingPart) {
    const struct {
        const char *a, *b;
        int min;
        const char* result;  // null: none
    } cases[] = {
        {"IMG_3421", "IMG_3425", 2, "IMG_342"},
        {"A1", "B1", 1, nullptr},
        {"A1", "B1", 0, ""},
        {"abc", "abc", 2, "abc"},
        {"IMG_1", "IMG_2", 5, nullptr},
    };
    for (const auto& k : cases) {
        const QString r = StringUtils::debutCommun(k.a, k.b, k.min);
        // A null result in the table means there is no common start long enough; the function may
        // say so with a null or with an empty string.
        if (k.result)
            EXPECT_EQ(r, QString(k.result)) << k.a << " " << k.b;
        else
            EXPECT_TRUE(r.isNull() || r.isEmpty()) << k.a << " " << k.b;
    }
}

TEST_F(BatchWindowTest, FoldersOfBracketsAreListedIntoSets) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    // A subfolder, a hidden file and a text file are put among the ten photographs before the
    // folder is chosen, so the list has something to leave out.
    fs::create_directories(sony / "sub");
    tvtest::write_file(sony / ".DS_Store", "x", 1);
    tvtest::write_file(sony / "notes.txt", "x", 1);
    BatchController c;
    c.chooseSourceFolder(q(sony));
    // Numeric order, no subfolder, no .DS_Store; the text file is filtered
    // out of the sets ("All" keeps every photograph).
    const QStringList names = tableColumn(c.tblFileList, 0);
    // Ten names mean the three additions were left out. The first and last names pin the numeric
    // order that the grouping into sets depends on.
    ASSERT_EQ(names.size(), 10) << names.join(",").toStdString();
    EXPECT_EQ(names.first(), "DSC08191.JPG");
    EXPECT_EQ(names.last(), "DSC08200.JPG");
    // Sets of 3: three sets, the tenth photograph in none.
    EXPECT_EQ(tableColumn(c.tblFileList, 1),
              QStringList({"1", "1", "1", "2", "2", "2", "3", "3", "3", ""}));
    // Ten photographs in sets of 5 make two full sets. "All" makes one set of all ten, and 19 at a
    // time leaves every row without a set, because an incomplete set gets no number.
    const struct {
        int index;
        QStringList sets;
        const char* text;
    } cases[] = {
        {4,
         {"1", "1", "1", "1", "1", "2", "2", "2", "2", "2"},
         "Batch will merge 5 files at a time, from the above list."},
        {0,
         {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1"},
         "Batch will merge to one image ALL files listed above."},
        {18,
         {"", "", "", "", "", "", "", "", "", ""},
         "Batch will merge 19 files at a time, from the above list."},
    };
    for (const auto& k : cases) {
        c.cmbBrackets->setCurrentIndex(k.index);
        EXPECT_EQ(tableColumn(c.tblFileList, 1), k.sets) << k.index;
        EXPECT_EQ(c.lblStandardBrackets->text(), k.text);
    }
    // Filters: no TIFF here, every file is a JPEG.
    c.cmbFilter->setCurrentIndex(1);
    // The list can become empty through the filter alone; the next choice brings all ten back, so
    // filtering hides photographs without removing them from the source.
    EXPECT_EQ(c.tblFileList->rowCount(), 0);
    c.cmbFilter->setCurrentIndex(2);
    EXPECT_EQ(c.tblFileList->rowCount(), 10);

    // Selecting a row shows its embedded thumbnail; Remove drops the rows.
    c.cmbBrackets->setCurrentIndex(4);
    // The size was put back to 5 just before, because the table above ended with 19 and the set
    // numbers after the removal are compared below.
    c.tblFileList->selectRow(0);
    ASSERT_NE(c.thumbView->pixmap().isNull(), true);
    EXPECT_GT(c.thumbView->pixmap().width(), c.thumbView->pixmap().height());
    EXPECT_TRUE(c.btnRemove->isEnabled());
    // With multiple selection a second selectRow() adds to the first instead of replacing it, so
    // one press of Remove takes both the first and the last row.
    c.tblFileList->setSelectionMode(QAbstractItemView::MultiSelection);
    c.tblFileList->selectRow(9);
    QTest::mouseClick(c.btnRemove, Qt::LeftButton);
    const QStringList left = tableColumn(c.tblFileList, 0);
    EXPECT_EQ(left.size(), 8);
    EXPECT_FALSE(left.contains("DSC08191.JPG"));
    EXPECT_FALSE(left.contains("DSC08200.JPG"));
    // The sets are formed again from what is left: of the remaining eight, the first five,
    // DSC08192 to DSC08196, become set 1 and the other three are too few for a second.
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "1", "1", "1", "", "", ""}));
    // The row whose thumbnail was shown is gone, so the view has to be emptied and not keep the
    // old picture.
    EXPECT_TRUE(c.thumbView->pixmap().isNull());

    // Individual files: the folder of the first is the source.
    const fs::path venice = copyBrackets("venice_handheld_aeb");
    // Files chosen one by one replace the folder listing entirely; the eight photographs left
    // above play no further part.
    c.chooseSourceFiles(
        {q(venice / "IMG_4209.jpg"), q(venice / "IMG_4210.jpg"), q(venice / "IMG_4211.jpg")});
    EXPECT_EQ(c.sourcePath(), q(venice));
    c.cmbBrackets->setCurrentIndex(2);
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "1"}));
    // A portrait photograph gives a portrait thumbnail.
    c.tblFileList->selectRow(1);
    ASSERT_FALSE(c.thumbView->pixmap().isNull());
    EXPECT_LT(c.thumbView->pixmap().width(), c.thumbView->pixmap().height());
}

// Each case lacks one thing a run needs. The refusal comes before stuurOK() returns, so the alert
// and the idle state can be checked at once, without waiting.
TEST_F(BatchWindowTest, RunStartChecks) {
    const fs::path src = home / "src";
    fs::create_directories(src);
    // The alert field holds only the start of the expected text. An empty reportEnd means that the
    // report must have stayed empty.
    struct Case {
        const char* what;
        std::function<void(BatchController&)> set;
        const char* alert;  // start of "title|message"
        const char* reportEnd;
    };
    // Missing presets or renderings are refused before a report is begun. A destination problem is
    // found later, so those two cases also expect the report to end with the line saying the batch
    // could not proceed.
    const Case cases[] = {
        {"no preset chosen", [](BatchController&) {},
         "No Preset selected|Please select a Preset on the pull-down menu on the top right.", ""},
        {"no rendering in the list",
         [](BatchController& c) { c.optProcessMultiple->setChecked(true); },
         "Error|There are no settings specified. Please set at least one preset or custom "
         "settings.",
         ""},
        {"a destination that does not exist",
         [&](BatchController& c) {
             // The folder "gone" is not created by the test, so the path is set but leads nowhere.
             c.chooseDestination(q(home / "gone"));
             c.chkGenerateHDR->setChecked(true);
             c.chkSkipTonemapping->setChecked(true);  // no rendering needed: no preset alert
         },
         "Error|The selected Custom Location doesn't seem to exist.",
         "*** Batch could not proceed"},
        {"an empty custom destination",
         [&](BatchController& c) {
             // A preset is chosen first, or the check for a preset would stop the run before the
             // empty destination is looked at.
             c.cmbPreset->setCurrentIndex(1);
             c.optDestinationCustom->setChecked(true);
         },
         "Error|The selected Custom Location is empty.", "*** Batch could not proceed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The list of alerts belongs to the fixture and outlives the controller, so it is emptied
        // for each case; otherwise the count of 1 below would hold for the first case only.
        alerts.clear();
        BatchController c;
        c.chooseSourceFolder(q(src));
        k.set(c);
        c.stuurOK();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].startsWith(k.alert)) << alerts[0].toStdString();
        EXPECT_FALSE(c.isRunning());
        if (*k.reportEnd)
            EXPECT_TRUE(c.reportText().endsWith(k.reportEnd)) << c.reportText().toStdString();
        else
            EXPECT_TRUE(c.reportText().isEmpty()) << c.reportText().toStdString();
        // A refused start must leave the idle look untouched: no badge on the icon, OK still shown
        // and Stop not pressable.
        EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
        EXPECT_FALSE(c.btnOK->isHidden());
        EXPECT_FALSE(c.btnStop->isEnabled());
    }
}

// A file the list shows without a set is named in the report with why, and
// the final line counts it as a warning rather than a plain success.
TEST_F(BatchWindowTest, TheReportNamesAFileNoSetUses) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    // Sixty-four letters x under a .jpg name: the extension gets the file into the list, but it
    // does not begin as a JPEG does. Its name also sorts it behind the ten photographs.
    tvtest::write_file(sony / "zz.jpg", std::vector<unsigned char>(64, 'x'));
    BatchController c;
    prepareRun(c, sony, 4);  // two sets of 5, and zz.jpg
    // Eleven rows, of which the two sets of five take rows 0 to 9. The file in row 10 is left
    // without a set number.
    ASSERT_EQ(c.tblFileList->rowCount(), 11);
    EXPECT_EQ(c.tblFileList->item(10, 0)->text(), "zz.jpg");
    EXPECT_EQ(c.tblFileList->item(10, 1)->text(), "");
    QTest::mouseClick(c.btnOK, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    const QString report = c.tvwReport->toPlainText();
    EXPECT_TRUE(
        report.contains("## Note: zz.jpg was not used - it is not a JPEG file, or its "
                        "header is damaged; left over after the last whole set of 5"))
        << report.toStdString();
    // The unused file does not hold up the rest: the run still counts as completed, and the two
    // whole sets give one result each.
    EXPECT_TRUE(report.contains("*** Batch successfully completed ***")) << report.toStdString();
    EXPECT_EQ(QDir(q(sony / "TonvantaraResults1")).entryList(QDir::Files).size(), 2);
}

// A photograph or subfolder whose name is not valid UTF-8 (mostly beside a
// look-alike named with U+FFFD in its place, a photograph too): in every
// mode of listing, the folder is not listed and the window names what it
// cannot take; the run names it in its report, makes no set around it and
// writes nothing.
TEST_F(BatchWindowTest, ANameThatIsNotUtf8IsNamedAndNoSetIsMadeAroundIt) {
    TV_REQUIRE_TESTDATA();
    // These three bytes are U+FFFD in UTF-8, the character a decoder puts in place of bytes it
    // cannot read. A name decoded that way would point to the look-alike file instead of the real
    // one.
    const std::string fffd = "\xEF\xBF\xBD";
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    // The last photograph of the first scene of five, and its look-alike.
    fs::copy_file(sony / "DSC08195.JPG", sony / ("DSC08195" + fffd + ".JPG"));
    // The byte E9 with no continuation byte after it is not valid UTF-8. The look-alike had to be
    // copied first, because after this rename no DSC08195.JPG is left to copy from.
    fs::rename(sony / "DSC08195.JPG", sony / "DSC08195\xe9.JPG");
    const fs::path scenes = home / "scenes", perScene = home / "per scene";
    // The first tree has well-named subfolders and will hold one badly named photograph. The
    // second is the reverse: its photographs are well named, but one subfolder is not and another
    // is its look-alike.
    for (const char* sub : {"a", "b"}) fs::create_directories(scenes / sub);
    for (const char* sub : {"a", "b\xe9", "b\xEF\xBF\xBD"}) fs::create_directories(perScene / sub);
    // For k = 0 to 2 this copies DSC08191 to DSC08193 and DSC08196 to DSC08198, keeping clear of
    // the renamed DSC08195. Only the last copy into "b", at k = 2, gets the name with the stray
    // byte.
    for (int k = 0; k < 3; ++k) {
        const std::string one = "DSC0819" + std::to_string(1 + k) + ".JPG";
        const std::string other = "DSC0819" + std::to_string(6 + k) + ".JPG";
        fs::copy_file(sony / one, scenes / "a" / one);
        fs::copy_file(sony / other, scenes / "b" / (k == 2 ? "DSC08198\xe9.JPG" : other));
        for (const char* sub : {"a", "b\xe9", "b\xEF\xBF\xBD"})
            fs::copy_file(sony / one, perScene / sub / one);
    }
    // The refused text is the name as the window prints it, with the unreadable byte written out
    // as a backslash, x and two hex digits. It is given relative to the chosen folder.
    struct Case {
        const char* what;
        fs::path folder;
        int subfolders;  // -1 none, else the item of cmbSubfolderProcess
        std::string refused;
    };
    const Case cases[] = {
        {"a photograph beside its look-alike", sony, -1, "DSC08195\\xe9.JPG"},
        {"a photograph of interleaved subfolders", scenes, 1, "b/DSC08198\\xe9.JPG"},
        {"a subfolder processed on its own", perScene, 0, "b\\xe9"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BatchController c;
        c.window();
        // The subfolder mode is set before the folder is chosen, so the folder is listed in the
        // mode under test from the start.
        c.chkSubfolder->setChecked(k.subfolders >= 0);
        if (k.subfolders >= 0) c.cmbSubfolderProcess->setCurrentIndex(k.subfolders);
        // (The folder of the case before, which the window restored, has
        // been named already.)
        alerts.clear();
        prepareRun(c, k.folder, 4, false);  // sets of 5
        // Exactly one alert for the whole folder: it starts with the folder and ends with the path
        // of the refused entry, and the look-alike must not be named in its place.
        ASSERT_EQ(alerts.size(), 1) << alerts.join("\n").toStdString();
        EXPECT_TRUE(alerts[0].startsWith("Error|The folder " + q(k.folder) + " cannot be used"))
            << alerts[0].toStdString();
        EXPECT_TRUE(
            alerts[0].endsWith("\n" + q(k.folder) + "/" + QString::fromStdString(k.refused)))
            << alerts[0].toStdString();
        // The whole folder is refused, not just the one entry: leaving only that photograph out
        // would shift the later ones into the wrong sets.
        EXPECT_EQ(c.tblFileList->rowCount(), 0);
        // Listed again for another option: nothing new to say.
        c.cmbBrackets->setCurrentIndex(2);
        EXPECT_EQ(alerts.size(), 1);
        // The run is tried only for the plain folder; for the two subfolder cases the refusal at
        // listing is the whole check.
        if (k.subfolders >= 0) continue;

        // The size goes back to 5, since it was changed just above only to have the folder listed
        // again.
        c.cmbBrackets->setCurrentIndex(4);
        QTest::mouseClick(c.btnOK, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        const QString report = c.tvwReport->toPlainText();
        EXPECT_TRUE(report.contains("## Error: The folder " + q(k.folder) + " cannot be used"))
            << report.toStdString();
        EXPECT_TRUE(report.contains(q(k.folder) + "/" + QString::fromStdString(k.refused)))
            << report.toStdString();
        EXPECT_TRUE(report.contains("*** Batch could not proceed")) << report.toStdString();
        EXPECT_FALSE(report.contains("successfully")) << report.toStdString();
        // The refusal comes before the results folder is made, so not even an empty one is left
        // behind.
        EXPECT_FALSE(fs::exists(k.folder / "TonvantaraResults1"));
    }
}

TEST_F(BatchWindowTest, RunsAFolderOfBracketsWithALiveReport) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    BatchController c;
    prepareRun(c, sony, 4);  // two sets of 5
    // A copy of the whole report is kept at each change. The connection is made before OK is
    // pressed, so the first lines of the run are caught too.
    QStringList liveReports;
    QObject::connect(c.tvwReport, &QTextBrowser::textChanged,
                     [&] { liveReports << c.tvwReport->toPlainText(); });
    QTest::mouseClick(c.btnOK, Qt::LeftButton);
    ASSERT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
    // The click returns while the run is still going on. This makes it possible to check the
    // running look here, before waiting for the end.
    EXPECT_TRUE(c.isRunning());
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "Batching");
    EXPECT_TRUE(c.btnOK->isHidden());
    EXPECT_TRUE(c.btnCancel->isHidden());
    EXPECT_TRUE(c.btnStop->isEnabled());
    EXPECT_EQ(stopsShown(c.window()), "shown 1, pressable 1");
    // While a run goes on, the window also gives up its title bar's close button. Another test
    // closes the window all the same, as a window manager can.
    EXPECT_FALSE(c.window()->windowFlags() & Qt::WindowCloseButtonHint);
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
    EXPECT_FALSE(c.btnOK->isHidden());
    EXPECT_FALSE(c.btnStop->isEnabled());
    EXPECT_EQ(stopsShown(c.window()), "shown 0, pressable 0");
    const QString report = c.tvwReport->toPlainText();
    EXPECT_TRUE(report.contains("*** Batch successfully completed ***")) << report.toStdString();
    // The report grew while the run went on, not only at its end.
    EXPECT_GE(liveReports.size(), 3);
    // The results folder is the report's link, and the link opens it.
    const QString results = q(sony / "TonvantaraResults1");
    // The link is compared in its URL form, since the path is turned into a file URL in the report
    // and may be encoded there.
    EXPECT_TRUE(c.tvwReport->toHtml().contains("href=\"" + QUrl::fromLocalFile(results).toString()))
        << c.tvwReport->toHtml().toStdString();
    QString opened;
    // The opener is replaced so that the link only records its path instead of starting a file
    // manager. It is cleared again below because it is shared by all controllers and refers to a
    // variable of this test.
    BatchController::setFolderOpener([&](const QString& p) { opened = p; });
    emit c.tvwReport->anchorClicked(QUrl::fromLocalFile(results));
    EXPECT_EQ(opened, results);
    BatchController::setFolderOpener({});
    // Two results, valid JPEGs with the median photograph's metadata.
    const QStringList files = QDir(results).entryList(QDir::Files, QDir::Name);
    // Named after the set's photographs (naming option 3).
    ASSERT_EQ(files, QStringList({"DSC08191_2_3_4_5.jpg", "DSC08196_197_198_199_200.jpg"}));
    for (const QString& f : files) {
        const std::string path = (fs::path(results.toStdString()) / f.toStdString()).string();
        SCOPED_TRACE(path);
        // The checks with outside programs are made only where those programs are installed.
        // Without them the test still covers the names and the number of the results.
        if (tvtest::have_tool("djpeg")) {
            // The decoder reads the whole picture and throws the output away, so an exit code of 0
            // says that the file can be decoded to its end and not only that its header is right.
            EXPECT_EQ(tvtest::run_tool({"djpeg", "-outfile", "/dev/null", path}).exitCode, 0);
        }
        if (tvtest::have_tool("identify")) {
            const auto id = tvtest::run_tool({"identify", "-format", "%w %h", path});
            EXPECT_EQ(id.out, "200 113");
        }
        if (tvtest::have_tool("exiftool")) {
            const auto v = tvtest::run_tool({"exiftool", "-validate", "-warning", "-a", path});
            EXPECT_EQ(v.exitCode, 0) << v.out;
            const auto m = tvtest::run_tool({"exiftool", "-s3", "-Model", path});
            // The line break belongs to what the tool prints and is part of the comparison. The
            // model shows that the camera's metadata was carried over into the merged result.
            EXPECT_EQ(m.out, "DSC-RX100M6\n");
        }
    }
}

TEST_F(BatchWindowTest, StopEndsAfterTheCurrentRendering) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    BatchController c;
    prepareRun(c, sony, 1);  // five sets of 2
    c.stuurOK();
    ASSERT_TRUE(c.isRunning());
    // Stop is held back until the report shows the first tone mapping. Pressed earlier, it could
    // end the run with no result, and at least one is expected below.
    ASSERT_TRUE(waitFor([&] { return c.reportText().contains("> Tone Mapping with"); }));
    // A change of the controls during the run applies to the next run.
    c.selSaveAs->setCurrentIndex(0);
    QTest::mouseClick(c.btnStop, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    const QString report = c.reportText();
    // The line about the stop must be the last one. A stopped run gives neither the line with the
    // results folder nor a link to it, although files have been written.
    EXPECT_TRUE(report.endsWith("*** Batch stopped by user")) << report.toStdString();
    EXPECT_FALSE(report.contains("Results are in:"));
    EXPECT_FALSE(c.tvwReport->toHtml().contains("href="));
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
    const QStringList files = QDir(q(sony / "TonvantaraResults1")).entryList(QDir::Files);
    // The rendering under way is finished, so there is at least one file; with five sets planned,
    // fewer than five show that the run did end early.
    EXPECT_GE(files.size(), 1);
    EXPECT_LT(files.size(), 5);
    // The format was changed to another one in mid-run, yet each file is a JPEG: the run works
    // with the options it was started with.
    for (const QString& f : files) EXPECT_TRUE(f.endsWith(".jpg")) << f.toStdString();
}

// A run that throws (memory that ran out where the run did not look, a
// thread the system refused) still ends as a run: the window leaves its
// running look, the report names the cause and the final line counts it.
TEST_F(BatchWindowTest, ARunThatThrowsEndsWithItsCauseInTheReport) {
    // Each case is a function that throws and the text its exception must leave in the report. The
    // second cause is the system's own wording for the error code.
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* cause;
    };
    const Case cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"thread",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         "Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run view is used here without a controller, with a bare widget as its window, so the
        // failure can be put straight into the work function.
        QWidget window;
        BatchRunView view;
        view.build("Cancel");
        tvbatch::BatchReport report;
        bool ended = false;
        tvbatch::RunCounts counts;
        // start() takes the work to be done, what to do with its counts at the end and a callback
        // that is given a number, unused here. The end handler calls finish() itself, as the view
        // does not leave its running look on its own account here.
        view.start(
            &window, &window, report,
            [&c]() -> tvbatch::RunCounts {
                // This call throws, so the return below it is not reached and the work function
                // hands back no counts.
                c.fail();
                return {};
            },
            [&](const tvbatch::RunCounts& n) {
                counts = n;
                ended = true;
                view.finish(&window, report.text(), QString());
            },
            [](int) {});
        // Waiting on the flag set in the end handler shows that the handler is called even though
        // the work threw. Without that a window would stay in its running look.
        ASSERT_TRUE(waitFor([&] { return ended; })) << "the run never ended";
        EXPECT_FALSE(view.isRunning());
        // The work returned nothing, so this single error is the exception itself, counted by the
        // view.
        EXPECT_EQ(counts.errors, 1);
        EXPECT_TRUE(report.text().contains(QString("## The batch ended early: ") + c.cause))
            << report.text().toStdString();
        EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
        view.shutdown();
    }
}

// Two ways of ending a run from outside: the window is closed while it works, and then the
// controller itself is released.
TEST_F(BatchWindowTest, ClosingDuringARunStopsItAndClosesWhenItEnded) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    {
        BatchController c;
        prepareRun(c, sony, 1);
        c.stuurOK();
        ASSERT_TRUE(c.isRunning());
        // As a window manager closes it, close button hidden or not.
        c.window()->close();
        // close() only asks the run to stop. The window stays visible until the run has ended and
        // then closes by itself, as the check after the wait shows.
        EXPECT_TRUE(c.isVisible());
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        EXPECT_FALSE(c.isVisible());
        // Stopped before its first set or after one: no final status line.
        EXPECT_FALSE(c.reportText().contains("completed")) << c.reportText().toStdString();
        EXPECT_FALSE(c.reportText().contains("Results are in:"));
        // A folder that does not exist lists as empty, so this also holds when the run was stopped
        // before its first set wrote anything.
        EXPECT_LT(QDir(q(sony / "TonvantaraResults1")).entryList(QDir::Files).size(), 5);
        EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
    }
    {
        // A controller released during its run waits for the worker.
        fs::remove_all(sony / "TonvantaraResults1");
        // Held by pointer so that it can be released in the middle of the run, which a local
        // variable could not be.
        auto c = std::make_unique<BatchController>();
        prepareRun(*c, sony, 1, false);
        c->stuurOK();
        ASSERT_TRUE(c->isRunning());
        // The destructor has to wait for the worker; a worker that went on would use a controller
        // that is gone. The badge must be cleared by the time it returns.
        c.reset();
        EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
        QTest::qWait(50);  // finishes and report pieces of the ended run go nowhere
    }
}

TEST_F(BatchWindowTest, ScreensInBothSchemes) {
    TV_REQUIRE_TESTDATA();
    const fs::path venice = copyBrackets("venice_handheld_aeb");
    const QString screens = screensDir();
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        useScheme(scheme);
        EXPECT_EQ(MiscUtils().isDark(), QString(scheme) == "dark");
        // The results of the scheme before are removed so that both passes start from the same
        // folder.
        fs::remove_all(venice / "TonvantaraResults1");
        BatchController c;
        prepareRun(c, venice, -1);
        c.tblFileList->selectRow(1);
        ASSERT_FALSE(c.thumbView->pixmap().isNull());
        const QString base = screens + "/batchwindow_";
        EXPECT_TRUE(c.window()->grab().save(base + "idle_" + scheme + ".png"));
        c.stuurOK();
        // The picture of the running window is taken once the report shows a tone mapping, so that
        // it has lines in it; the wait for the end comes only after the picture.
        ASSERT_TRUE(waitFor([&] { return c.reportText().contains("> Tone Mapping with"); }));
        EXPECT_TRUE(c.window()->grab().save(base + "running_" + scheme + ".png"));
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        EXPECT_TRUE(c.reportText().contains("*** Batch successfully completed ***"))
            << c.reportText().toStdString();
        EXPECT_TRUE(c.window()->grab().save(base + "done_" + scheme + ".png"));
        c.optProcessMultiple->setChecked(true);
        c.setAddUpdateSettings();
        c.renderingsPanel()->cmbMultSettingsPreset->setCurrentText("Detailed");
        // The words name what is done to the list. In this mode "AddPreset" takes the preset
        // chosen in the sheet's menu, and "AddCustom" adds a custom entry, so the picture shows
        // both kinds.
        c.updateListRequestedHdrProcesses("AddPreset");
        c.updateListRequestedHdrProcesses("AddCustom");
        EXPECT_TRUE(c.renderingsPanel()->grab().save(base + "renderings_" + scheme + ".png"));
        c.renderingsPanel()->done(1);
        // The advanced mode is switched on before its sheet is opened. Two rows are then selected,
        // so the picture shows chosen and unchosen frames.
        c.btnAdvancedBrackets->setChecked(true);
        c.advancedPanel()->open();
        c.advancedPanel()->tblAdvancedFramesSelected->selectRow(0);
        c.advancedPanel()->tblAdvancedFramesSelected->selectRow(4);
        EXPECT_TRUE(c.advancedPanel()->grab().save(base + "advanced_" + scheme + ".png"));
        c.advancedPanel()->done(0);
    }
}

// The preset pop-up's list, a window of its own, is drawn in the window's
// scheme: dark in the dark scheme from the start, and light again at once
// when the user changes the scheme while the batch window is open.
TEST_F(BatchWindowTest, ThePresetListFollowsTheScheme) {
    const QString screens = screensDir();
    // The scheme is set before the window is built, because the first check is about a list that
    // has been dark from the start.
    useScheme("dark");
    BatchController c;
    c.showWindow();
    QComboBox* presets = c.cmbPreset;
    ASSERT_GT(presets->count(), 2);
    // The lightness of the list as drawn, and of its text against it.
    const auto listShot = [&](const char* name) {
        // The list is opened by a click, as a user does it, and drawn from its own top-level
        // window, since a picture of the batch window would not contain it.
        QTest::mouseClick(presets, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return presets->view()->isVisible(); }));
        QWidget* popup = presets->view()->window();
        const QImage shot = popup->grab().toImage();
        shot.save(screens + "/batch_preset_list_" + name + ".png");
        const QPalette p = presets->view()->palette();
        // Lightness runs from 0 to 255. A distance of more than 100 between text and background
        // keeps the list readable in either scheme, which the background alone would not prove.
        EXPECT_GT(
            std::abs(p.color(QPalette::Text).lightness() - p.color(QPalette::Base).lightness()),
            100);
        // The list is closed and the events are worked off, so that the next call opens it afresh
        // after the scheme has changed.
        presets->hidePopup();
        QCoreApplication::processEvents();
        // A point beside the items' text, inside the list's frame.
        return shot.pixelColor(shot.width() - 6, shot.height() / 2).lightness();
    };
    // 128 is the middle of the lightness range: below it the list counts as dark, above it as
    // light.
    EXPECT_LT(listShot("dark"), 128);
    MiscUtils::setColorScheme(false);
    QCoreApplication::processEvents();
    EXPECT_GT(listShot("light_after_dark"), 128);
    MiscUtils::setColorScheme(true);
    QCoreApplication::processEvents();
    // Going back to dark shows that the list follows each change and not only the first one.
    EXPECT_LT(listShot("dark_after_light"), 128);
    EXPECT_LT(c.window()->grab().toImage().pixelColor(3, 3).lightness(), 128);
    c.close();
}

TEST_F(BatchWindowTest, RenderingsListOperations) {
    BatchController c;
    c.window();
    c.optProcessMultiple->setChecked(true);
    EXPECT_TRUE(c.btnAddUpdateSettings->isEnabled());
    QTest::mouseClick(c.btnAddUpdateSettings, Qt::LeftButton);
    BatchRenderingsPanel* p = c.renderingsPanel();
    ASSERT_TRUE(p->isVisible());
    EXPECT_EQ(p->cmbMultSettingsCustom->count(), 7);
    EXPECT_EQ(p->cmbMultSettingsCustom->itemText(0), "Zizudir Evoziviz");
    EXPECT_EQ(p->cmbMultSettingsCustom->itemText(6), "Fusion/Interior");
    // Gives each row as "name|kind", so one comparison covers the names, the kinds and the order
    // of the list.
    auto names = [&] {
        QStringList out;
        for (int r = 0; r < p->tblMultSettings->rowCount(); ++r)
            out << p->tblMultSettings->item(r, 0)->text() + "|" +
                       p->tblMultSettings->item(r, 1)->text();
        return out;
    };
    // Custom settings are counted per method: 01, 02; after removing 01
    // the next is 03.
    p->cmbMultSettingsCustom->setCurrentIndex(0);
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    p->cmbMultSettingsCustom->setCurrentText("Fusion/Natural");
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    p->cmbMultSettingsPreset->setCurrentText("Detailed");
    QTest::mouseClick(p->btnMultSettingsAddPreset, Qt::LeftButton);
    EXPECT_EQ(names(), QStringList({"Zizudir Evoziviz Custom Settings 01|Custom Settings",
                                    "Zizudir Evoziviz Custom Settings 02|Custom Settings",
                                    "Fusion/Natural Custom Settings 01|Custom Settings",
                                    "Detailed|Built-in Preset"}));
    EXPECT_FALSE(p->btnMultSettingsRemove->isEnabled());
    p->tblMultSettings->selectRow(0);
    EXPECT_TRUE(p->btnMultSettingsRemove->isEnabled());
    QTest::mouseClick(p->btnMultSettingsRemove, Qt::LeftButton);
    // The method has to be chosen again, since the menu was left on "Fusion/Natural" and the
    // numbers run separately for each method.
    p->cmbMultSettingsCustom->setCurrentIndex(0);
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    EXPECT_EQ(names().last(), "Zizudir Evoziviz Custom Settings 03|Custom Settings");
    EXPECT_EQ(names().size(), 4);
    // Custom entries carry the method's settings; the run gets them in order.
    const auto entries = c.renderings();
    ASSERT_EQ(entries.size(), 4u);
    // After the removal the order is custom 02, the fusion entry, "Detailed" and custom 03, so
    // index 1 is the fusion entry. Its method number and its 240 bytes came from the method, not
    // from a preset.
    EXPECT_EQ(entries[1].presetMethod, 10);
    EXPECT_EQ(entries[1].presetParam.size(), 240);
    EXPECT_EQ(entries[2].presetName, "Detailed");
    // The category filter narrows the presets offered.
    const int all = p->cmbMultSettingsPreset->count();
    p->cmbFilterPresetsByCategory2->setCurrentText("Fusion");
    EXPECT_LT(p->cmbMultSettingsPreset->count(), all);
    // "Average", one of the two entries the window adds to the catalogue, belongs to the fusion
    // category and must remain on offer under this filter.
    EXPECT_GE(p->cmbMultSettingsPreset->findText("Average"), 0);
    EXPECT_LT(p->cmbMultSettingsPreset->findText("Detailed"), 0);
    QTest::mouseClick(p->btnMultSettingsOK, Qt::LeftButton);
    EXPECT_FALSE(p->isVisible());

    // The list is stored and restored in order.
    c.kiesCancel();
    BatchController again;
    again.window();
    EXPECT_TRUE(again.optProcessMultiple->isChecked());
    QStringList restored;
    for (const auto& e : again.renderings()) restored << e.presetName;
    // The gap in the numbers stays: 02 is not renumbered to 01 when the list is stored, and the
    // entries come back under their own names.
    EXPECT_EQ(restored, QStringList({"Zizudir Evoziviz Custom Settings 02",
                                     "Fusion/Natural Custom Settings 01", "Detailed",
                                     "Zizudir Evoziviz Custom Settings 03"}));
    // The sheet's table is filled from the restored list before the sheet has been opened, so
    // table and list agree from the start.
    EXPECT_EQ(again.renderingsPanel()->tblMultSettings->rowCount(), 4);
    QTest::mouseClick(again.renderingsPanel()->btnMultSettingsAllRemove, Qt::LeftButton);
    EXPECT_TRUE(again.renderings().empty());

    // One-preset mode: choosing a preset makes it the whole list.
    again.optProcessOnce->setChecked(true);
    again.cmbPreset->setCurrentIndex(again.cmbPreset->findText("Detailed"));
    // The same word as in the sheet, but in one-preset mode it replaces the list instead of adding
    // to it: the result is one entry, whatever was there before.
    again.updateListRequestedHdrProcesses("AddPreset");
    ASSERT_EQ(again.renderings().size(), 1u);
    EXPECT_EQ(again.renderings()[0].presetName, "Detailed");
    // Index 0 is the "Select a Preset" line. Taking it over with "Set" must leave the list empty
    // and not hold an entry without settings.
    again.cmbPreset->setCurrentIndex(0);
    again.updateListRequestedHdrProcesses("Set");
    EXPECT_TRUE(again.renderings().empty());
}

// The sheet offers each preset once: a preset in the list leaves the menu
// until it is removed again, and the previous session is offered only
// while the list is empty. Saving custom settings is possible only with a
// custom entry in the list.
TEST_F(BatchWindowTest, RenderingsSheetOffersWhatTheListLacks) {
    UserDefaults& d = UserDefaults::standard();
    // A previous session consists of two stored values: the number of its method and, under a key
    // formed from that number, its settings. Both are written before the controller is made.
    d.setObject(DefaultsKey::kPreviousProcessingMethod, 1);
    d.setObject(DefaultsKey::previousSettingsMethod(1), batchwin::defaultParamForMethod(1));
    const QString previous = "Previous Session (non-batch)";
    BatchController c;
    c.showWindow();
    c.optProcessMultiple->setChecked(true);
    QTest::mouseClick(c.btnAddUpdateSettings, Qt::LeftButton);
    BatchRenderingsPanel* p = c.renderingsPanel();
    QComboBox* menu = p->cmbMultSettingsPreset;
    EXPECT_FALSE(c.chkSaveCustomSettings->isEnabled());
    EXPECT_GE(menu->findText(previous), 0);
    EXPECT_GE(menu->findText("Detailed"), 0);

    menu->setCurrentIndex(menu->findText("Detailed"));
    QTest::mouseClick(p->btnMultSettingsAddPreset, Qt::LeftButton);
    // One added entry takes two lines out of the menu: the preset itself, and the previous
    // session, because the list is no longer empty.
    EXPECT_LT(menu->findText("Detailed"), 0);
    EXPECT_LT(menu->findText(previous), 0);
    EXPECT_FALSE(c.chkSaveCustomSettings->isEnabled());

    p->cmbMultSettingsCustom->setCurrentText("Fusion/Natural");
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    EXPECT_TRUE(c.chkSaveCustomSettings->isEnabled());
    // Removing the custom entry closes the box again; removing "Detailed"
    // offers it again.
    const int rows = p->tblMultSettings->rowCount();
    // Entries are added at the end, so the last row is the custom one and "Detailed" is in row 0.
    // Removing the custom entry first leaves that row where it was.
    p->tblMultSettings->selectRow(rows - 1);
    QTest::mouseClick(p->btnMultSettingsRemove, Qt::LeftButton);
    EXPECT_FALSE(c.chkSaveCustomSettings->isEnabled());
    p->tblMultSettings->selectRow(0);
    QTest::mouseClick(p->btnMultSettingsRemove, Qt::LeftButton);
    EXPECT_GE(menu->findText("Detailed"), 0);
    // With the last entry removed the list is empty again, which is what brings the previous
    // session back to the menu.
    EXPECT_GE(menu->findText(previous), 0);
    // The previous session in the list; Remove All brings it back to the menu.
    menu->setCurrentIndex(menu->findText(previous));
    QTest::mouseClick(p->btnMultSettingsAddPreset, Qt::LeftButton);
    ASSERT_EQ(p->tblMultSettings->rowCount(), 1);
    // The kind shown in the table is shorter than the title in the menu, so a search by the menu's
    // title would not find it here.
    EXPECT_EQ(p->tblMultSettings->item(0, 1)->text(), "Previous Session");
    EXPECT_LT(menu->findText(previous), 0);
    QTest::mouseClick(p->btnMultSettingsAllRemove, Qt::LeftButton);
    EXPECT_GE(menu->findText(previous), 0);
    EXPECT_EQ(p->tblMultSettings->rowCount(), 0);
}

// A restored list takes the settings of the last session of the adjustments
// window into its first previous-session entry, under that entry's own
// name; a second such entry stays as it was stored.
TEST_F(BatchWindowTest, RestoredListRefreshesTheFirstPreviousSession) {
    // Two different methods are used so that the two previous-session entries can be told apart
    // after the restore, by method and by settings.
    const QByteArray old1 = batchwin::defaultParamForMethod(10);
    const QByteArray old2 = batchwin::defaultParamForMethod(11);
    const QVariantList stored = {QVariantMap{{"PresetName", "Detailed"},
                                             {"PresetMethod", 1},
                                             {"PresetParam", batchwin::defaultParamForMethod(1)},
                                             {"SettingType", "Preset"}},
                                 QVariantMap{{"PresetName", "My evening"},
                                             {"PresetMethod", 10},
                                             {"PresetParam", old1},
                                             {"SettingType", "Previous Session"}},
                                 QVariantMap{{"PresetName", "My morning"},
                                             {"PresetMethod", 11},
                                             {"PresetParam", old2},
                                             {"SettingType", "Previous Session"}}};
    // Everything is stored before the window is built. The refresh happens while the list is
    // restored, not at some later step of the test.
    store({{"SavedSettingsVersion", "6.2"}, {"ProcessType", 1}, {"ListHdrProcesses", stored}});
    QByteArray latest = batchwin::defaultParamForMethod(3);
    // One changed byte makes this block different from the method's defaults, so the check below
    // can tell the stored session from freshly made default settings.
    latest[0] = 7;
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::kPreviousProcessingMethod, 3);
    d.setObject(DefaultsKey::previousSettingsMethod(3), latest);
    BatchController c;
    c.window();
    const auto list = c.renderings();
    ASSERT_EQ(list.size(), 3u);
    // Only the content of the entry is replaced: the name stays "My evening", while the method
    // goes from 10 to 3 and the settings become the changed block.
    EXPECT_EQ(list[1].presetName, "My evening");
    EXPECT_EQ(list[1].presetMethod, 3);
    EXPECT_EQ(list[1].presetParam, latest);
    // The second entry keeps its name, method 11 and old settings. Refreshing it as well would
    // leave two equal renderings in the list.
    EXPECT_EQ(list[2].presetName, "My morning");
    EXPECT_EQ(list[2].presetMethod, 11);
    EXPECT_EQ(list[2].presetParam, old2);
}

TEST_F(BatchWindowTest, RunsEveryRenderingOfTheList) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    BatchController c;
    c.chooseSourceFolder(q(sony));
    c.cmbBrackets->setCurrentIndex(4);  // two sets of 5
    c.optProcessMultiple->setChecked(true);
    BatchRenderingsPanel* p = c.renderingsPanel();
    p->cmbMultSettingsPreset->setCurrentText("Detailed");
    QTest::mouseClick(p->btnMultSettingsAddPreset, Qt::LeftButton);
    p->cmbMultSettingsCustom->setCurrentText("Fusion/Natural");
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    c.selSaveAs->setCurrentIndex(1);  // TIFF 8-bit
    c.stuurOK();
    ASSERT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_TRUE(c.reportText().contains("*** Batch successfully completed ***"))
        << c.reportText().toStdString();
    const QString results = q(sony / "TonvantaraResults1");
    const QStringList files = QDir(results).entryList({"*.tif"}, QDir::Files, QDir::Name);
    // Two sets with two renderings each make 2 x 2 = 4 files. Fewer would mean that one
    // rendering's file replaced another's or that an entry was left out.
    ASSERT_EQ(files.size(), 4) << files.join(",").toStdString();
    for (const QString& f : files) {
        const std::string path = (fs::path(results.toStdString()) / f.toStdString()).string();
        SCOPED_TRACE(path);
        if (tvtest::have_tool("tiffinfo")) {
            const auto t = tvtest::run_tool({"tiffinfo", path});
            EXPECT_EQ(t.exitCode, 0) << t.err;
            EXPECT_NE(t.out.find("Bits/Sample: 8"), std::string::npos) << t.out;
        }
        if (tvtest::have_tool("exiftool")) {
            const auto v = tvtest::run_tool({"exiftool", "-validate", "-warning", "-a", path});
            EXPECT_EQ(v.exitCode, 0) << v.out;
        }
    }
}

// Where the advanced selection cannot be had, the window says why; the
// time-gap slider of the detection is logarithmic, T = 2^(v/25 - 1) s.
TEST_F(BatchWindowTest, AdvancedSelectionAvailabilityAndTimeGap) {
    BatchController c;
    c.showWindow();
    EXPECT_TRUE(c.btnAdvancedBrackets->isEnabled());
    EXPECT_FALSE(c.lblAdvancedSelection->isVisible());
    // Each option that rules the advanced selection out is switched on and off again, so both the
    // disabling and the recovery are checked.
    c.chkSubfolder->setChecked(true);
    EXPECT_FALSE(c.btnAdvancedBrackets->isEnabled());
    EXPECT_TRUE(c.lblAdvancedSelection->isVisible());
    EXPECT_EQ(c.lblAdvancedSelection->text(),
              "Advanced selection is not available with process subfolders option.");
    c.chkSubfolder->setChecked(false);
    EXPECT_TRUE(c.btnAdvancedBrackets->isEnabled());
    EXPECT_FALSE(c.lblAdvancedSelection->isVisible());
    c.optSelectFiles->setChecked(true);
    EXPECT_FALSE(c.btnAdvancedBrackets->isEnabled());
    EXPECT_EQ(c.lblAdvancedSelection->text(),
              "Advanced selection is not available with individual files.");
    EXPECT_TRUE(c.lblAdvancedSelection->isVisible());
    EXPECT_TRUE(c.window()->grab().save(screensDir() + "/batchwindow_advanced_unavailable.png"));
    c.optSelectFolder->setChecked(true);
    EXPECT_TRUE(c.btnAdvancedBrackets->isEnabled());

    // The sheet's controls can be used without opening it, so the slider's conversion is tested
    // directly.
    BatchAdvancedPanel* p = c.advancedPanel();
    struct Step {
        int value;
        double seconds;
        const char* shown;
    };
    // Worked through the formula, 60 gives 2^(2.4 - 1) = 2.639 and is shown as 2.6, while 110
    // gives 2^(4.4 - 1) = 10.556 and is shown as 11. Each 25 steps double the gap.
    for (const Step& t :
         {Step{0, 0.5, "0.5 seconds"}, Step{25, 1, "1 seconds"}, Step{50, 2, "2 seconds"},
          Step{60, 2.639, "2.6 seconds"}, Step{100, 8, "8 seconds"},
          Step{110, 10.556, "11 seconds"}, Step{200, 128, "128 seconds"}}) {
        SCOPED_TRACE(t.value);
        p->sldAdvancedAutoTimeDiff->setValue(t.value);
        // The table gives the seconds to three decimals, so the comparison allows 0.001.
        EXPECT_NEAR(p->autoTimeDiff(), t.seconds, 0.001);
        EXPECT_EQ(p->lblAdvancedAutoTimeDiff->text(), t.shown);
    }
}

// Escape in either batch window is its Cancel (Batch Processing) or Close
// (Batch Convert) button: the window closes, whatever control has the
// focus; a key with a modifier is not Escape.
TEST_F(BatchWindowTest, EscapeIsTheCancelOrCloseButtonOfBothBatchWindows) {
    const struct {
        const char* name;
        bool convert;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } cases[] = {
        {"Batch Processing, Escape", false, Qt::NoModifier, true},
        {"Batch Convert, Escape", true, Qt::NoModifier, true},
        {"Batch Processing, Shift+Escape", false, Qt::ShiftModifier, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Both windows are held through their common base, so the second half of the loop is the
        // same for either. The pointers to the derived types are needed only to reach the button.
        std::unique_ptr<WindowController> c;
        QPushButton* cancel = nullptr;
        QString title;
        if (k.convert) {
            auto* convert = new ConvertController;
            c.reset(convert);
            // The comma makes window() run first, so the window has been built by the time the
            // button's pointer is read.
            cancel = (convert->window(), convert->btnCancel);
            title = "Close";
        } else {
            auto* batch = new BatchController;
            c.reset(batch);
            cancel = (batch->window(), batch->btnCancel);
            title = "Cancel";
        }
        ASSERT_EQ(cancel->text(), title);
        ASSERT_TRUE(windowkeys::activate(c->window()));
        // From a list, which keeps other keys for itself.
        auto* list = c->window()->findChild<QTableWidget*>();
        // If a window has no table, the key goes to the window itself.
        QWidget* target = list ? static_cast<QWidget*>(list) : c->window();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape, k.modifiers);
        // The window is tested for being closed, not the button for being pressed, so it does not
        // matter by which route the key gets there.
        EXPECT_EQ(!c->isVisible(), k.closes);
        // Closes the window the case with Shift has left open, before the next case activates its
        // own.
        c->close();
    }
}

// The file list, the log and the empty renderings list show the focus
// (their style shows none while they are empty or read-only): a ring round
// the control while it has it, gone when it leaves.
TEST_F(BatchWindowTest, ListsAndTheLogShowTheFocus) {
    BatchController c;
    c.showWindow();
    ASSERT_TRUE(windowkeys::activate(c.window()));
    c.optProcessMultiple->setChecked(true);
    BatchRenderingsPanel* panel = c.renderingsPanel();
    panel->open();
    ASSERT_TRUE(windowkeys::activate(panel));
    // As a user working by keyboard: the focus shows from the first Tab on.
    windowkeys::useKeyboard(panel);
    // The list must be empty here, because it is in that state that its own style shows no focus.
    ASSERT_EQ(panel->tblMultSettings->rowCount(), 0);
    panel->tblMultSettings->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    // The ring is found by its object name. The events were worked off just before, so that it has
    // had time to appear after the change of focus.
    auto* ring = panel->findChild<QWidget*>("focusRing");
    ASSERT_NE(ring, nullptr) << "the empty renderings list shows no focus";
    EXPECT_TRUE(ring->isVisible());
    panel->done(0);
    // The sheet was the active window until it closed. The batch window has to be active again
    // before a focus in it can show.
    ASSERT_TRUE(windowkeys::activate(c.window()));
    windowkeys::useKeyboard(c.window());
    for (QWidget* control :
         {static_cast<QWidget*>(c.tblFileList), static_cast<QWidget*>(c.tvwReport)}) {
        SCOPED_TRACE(control->objectName().toStdString());
        control->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QWidget* shown = nullptr;
        // Several rings may exist in the window, one for each control that has had the focus, so
        // the visible one is looked for and not simply the first.
        for (QWidget* r : c.window()->findChildren<QWidget*>("focusRing"))
            if (r->isVisible()) shown = r;
        ASSERT_NE(shown, nullptr);
        // Drawn over the whole control, where no neighbour hides part of it.
        EXPECT_EQ(shown->parentWidget(), control);
        // A child's geometry is given in its parent's coordinates, so equality with the control's
        // own rectangle means that the ring covers it exactly.
        EXPECT_EQ(shown->geometry(), control->rect());
    }
    EXPECT_TRUE(c.window()->grab().save(screensDir() + "/batchwindow_log_focus.png"));
    c.btnOK->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    for (QWidget* r : c.window()->findChildren<QWidget*>("focusRing"))
        EXPECT_FALSE(r->isVisible()) << "a ring stayed after the focus left";
}

// The advanced selection sheet by keyboard alone: Tab goes from the frames
// list past the options to Cancel and OK and back, without moving the
// list's current frame or selecting one; Space on the list keeps a frame.
TEST_F(BatchWindowTest, AdvancedSelectionGoesRoundByTab) {
    BatchController c;
    c.showWindow();
    c.optSelectFolder->setChecked(true);
    BatchAdvancedPanel* p = c.advancedPanel();
    p->open();
    ASSERT_TRUE(windowkeys::activate(p));
    QTableWidget* frames = p->tblAdvancedFramesSelected;
    // Row 1 is made current without being selected. Current row and selection can then change
    // independently, and a Tab that touched either would alter the state text.
    frames->setCurrentCell(1, 0, QItemSelectionModel::NoUpdate);
    // Puts the current row, the number of selected frames and the partial mode into one text, so a
    // failure shows at once which of the three has changed.
    const auto state = [&] {
        return QString("row %1, %2 selected, partial %3")
            .arg(frames->currentRow())
            .arg(p->selectedFrames().size())
            .arg(p->partialSelect())
            .toStdString();
    };
    const std::string before = state();
    // Four walks in all: both modes, each forwards and backwards. The partial mode comes first, as
    // the sheet opens in it.
    for (const bool automatic : {false, true}) {
        if (automatic) p->btnAdvancedAutoDetect->setChecked(true);
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(automatic ? "automatic" : "partial") +
                         (backwards ? ", Shift+Tab" : ", Tab"));
            QWidget* start = automatic ? static_cast<QWidget*>(p->btnAdvancedAutoDetect)
                                       : static_cast<QWidget*>(frames);
            const windowkeys::Walk walk = windowkeys::walkTabs(p, start, backwards);
            EXPECT_TRUE(walk.cameRound) << walk.describe();
            // Every stop shows its focus; every control is a stop.
            EXPECT_EQ(windowkeys::classFaults(p, walk), "") << walk.describe();
            // Cancel and OK must be reached in both modes. The other stops depend on the mode:
            // four controls for the automatic detection, the number of frames for the partial
            // selection.
            std::vector<QWidget*> expected = {p->btnAdvancedCancel, p->btnAdvancedOK};
            if (automatic) {
                for (QWidget* w : std::initializer_list<QWidget*>{
                         p->cmbAdvancedAutoFrom, p->cmbAdvancedAutoTo, p->chkAdvancedAutoEven,
                         p->sldAdvancedAutoTimeDiff})
                    expected.push_back(w);
            } else {
                expected.push_back(p->cmbAdvancedFramesNumber);
            }
            for (QWidget* w : expected) EXPECT_TRUE(walk.contains(w)) << walk.describe();
            if (!automatic) {
                EXPECT_EQ(state(), before);
            }
        }
    }
    // The walks ended in automatic mode, so the partial selection is switched on again before
    // frames are chosen by key.
    p->btnAdvancedPartialSelect->setChecked(true);
    frames->setFocus();
    QTest::keyClick(frames, Qt::Key_Space);
    // Frames are counted from 0. Row 1, made current at the start and not moved by the walks, is
    // the one the first Space selects.
    EXPECT_EQ(p->selectedFrames(), std::vector<int>{1});
    QTest::keyClick(frames, Qt::Key_Down);
    QTest::keyClick(frames, Qt::Key_Space);
    // Down moves to row 2 without giving up row 1, and Space adds to the selection; were it to
    // replace it, only {2} would be left.
    EXPECT_EQ(p->selectedFrames(), (std::vector<int>{1, 2}));
    p->done(0);
}

TEST_F(BatchWindowTest, AdvancedSelectionPartialAndAutomatic) {
    TV_REQUIRE_TESTDATA();
    const fs::path sony = copyBrackets("sony_rx100m6_sequence");
    BatchController c;
    c.showWindow();
    c.chooseSourceFolder(q(sony));
    // The options button depends on the mode: it can be pressed only once the advanced selection
    // has been switched on.
    EXPECT_FALSE(c.btnAdvancedOptions->isEnabled());
    QTest::mouseClick(c.btnAdvancedBrackets, Qt::LeftButton);
    ASSERT_TRUE(c.btnAdvancedBrackets->isChecked());
    EXPECT_FALSE(c.cmbBrackets->isEnabled());
    QTest::mouseClick(c.btnAdvancedOptions, Qt::LeftButton);
    BatchAdvancedPanel* p = c.advancedPanel();
    ASSERT_TRUE(p->isVisible());
    // Partial selection of 5 frames: 5 rows, the last named "last frame".
    ASSERT_EQ(p->tblAdvancedFramesSelected->rowCount(), 5);
    EXPECT_EQ(p->tblAdvancedFramesSelected->item(0, 0)->text(), "first frame");
    EXPECT_EQ(p->tblAdvancedFramesSelected->item(4, 0)->text(), "last frame");
    // Fewer than two frames: an alert, the sheet stays.
    QTest::mouseClick(p->btnAdvancedOK, Qt::LeftButton);
    // The first OK came with nothing selected, the second comes with one row, so the two alerts
    // are expected in this order.
    p->tblAdvancedFramesSelected->selectRow(0);
    QTest::mouseClick(p->btnAdvancedOK, Qt::LeftButton);
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_TRUE(alerts[0].startsWith("Error|No frame selected."));
    EXPECT_TRUE(alerts[1].startsWith("Error|Only one frame is selected."));
    // The key named is this keyboard's, as in the sheet's own note.
    for (const QString& a : alerts) {
        EXPECT_TRUE(a.contains("hold down the Control key")) << a.toStdString();
        EXPECT_FALSE(a.contains("command", Qt::CaseInsensitive)) << a.toStdString();
    }
    EXPECT_TRUE(p->isVisible());
    // Frames 1, 3 and 5 of each set of 5.
    p->tblAdvancedFramesSelected->selectRow(2);
    // Row 0 is still selected from the alert check. Together with rows 2 and 4 it makes frames 1,
    // 3 and 5.
    p->tblAdvancedFramesSelected->selectRow(4);
    QTest::mouseClick(p->btnAdvancedOK, Qt::LeftButton);
    EXPECT_FALSE(p->isVisible());
    EXPECT_EQ(tableColumn(c.tblFileList, 0),
              QStringList({"DSC08191.JPG", "DSC08193.JPG", "DSC08195.JPG", "DSC08196.JPG",
                           "DSC08198.JPG", "DSC08200.JPG"}));
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "1", "2", "2", "2"}));
    // Removing a photograph of a set of 3 leaves a set of 2; removing
    // another of that set drops it: the counts follow the list.
    c.tblFileList->selectRow(0);
    QTest::mouseClick(c.btnRemove, Qt::LeftButton);
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "2", "2", "2"}));
    // Only one photograph of the pair is removed here, but the other cannot form a set alone and
    // leaves the list with it. The second set is then numbered 1.
    c.tblFileList->selectRow(0);
    QTest::mouseClick(c.btnRemove, Qt::LeftButton);
    EXPECT_EQ(tableColumn(c.tblFileList, 0),
              QStringList({"DSC08196.JPG", "DSC08198.JPG", "DSC08200.JPG"}));
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "1"}));

    // Automatic detection, 3 to 5 frames: the complete five-frame bracket.
    c.advancedPanel()->open();
    QTest::mouseClick(p->btnAdvancedAutoDetect, Qt::LeftButton);
    EXPECT_FALSE(p->cmbAdvancedFramesNumber->isEnabled());
    p->cmbAdvancedAutoTo->setCurrentText("5");
    // Even sizes offer From 2..11 with "3" selected; To follows From.
    p->chkAdvancedAutoEven->setChecked(true);
    // From 2 to 11 are ten entries. The entry "2" is put in front, so the selection has to be kept
    // by its number and not by its index.
    EXPECT_EQ(p->cmbAdvancedAutoFrom->count(), 10);
    EXPECT_EQ(p->cmbAdvancedAutoFrom->currentText(), "3");
    EXPECT_EQ(p->cmbAdvancedAutoTo->currentText(), "5");
    p->chkAdvancedAutoEven->setChecked(false);
    p->cmbAdvancedAutoFrom->setCurrentText("5");
    // The upper limit must not lie below the lower one, so its menu starts at the lower one's
    // value.
    EXPECT_EQ(p->cmbAdvancedAutoTo->itemText(0), "5");
    p->cmbAdvancedAutoFrom->setCurrentText("3");
    p->cmbAdvancedAutoTo->setCurrentText("5");
    EXPECT_TRUE(
        p->grab().save(q(tvtest::build_dir() / "screens" / "batchwindow_advanced_auto_light.png")));
    QTest::mouseClick(p->btnAdvancedOK, Qt::LeftButton);
    // DSC08197 and DSC08199 are back although the partial selection had left them out: the
    // detection works on the photographs of the folder, not on the rows shown at the moment.
    EXPECT_EQ(tableColumn(c.tblFileList, 0),
              QStringList({"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG",
                           "DSC08200.JPG"}));
    EXPECT_EQ(tableColumn(c.tblFileList, 1), QStringList({"1", "1", "1", "1", "1"}));

    // The run processes the detected set only.
    c.cmbPreset->setCurrentIndex(c.cmbPreset->findText("Detailed"));
    c.stuurOK();
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_TRUE(c.reportText().contains("*** Batch successfully completed ***"))
        << c.reportText().toStdString();
    // The name is built from the numbers of the set. DSC08196 and DSC08200 share only "DSC08", so
    // the later photographs add three digits each; in a set from DSC08191 to DSC08195, which
    // shares "DSC0819", one digit each is enough.
    EXPECT_EQ(QDir(q(sony / "TonvantaraResults1")).entryList(QDir::Files),
              QStringList({"DSC08196_197_198_199_200.jpg"}));

    // Individual files make the advanced selection unavailable.
    c.chooseSourceFiles({q(sony / "DSC08191.JPG"), q(sony / "DSC08192.JPG")});
    EXPECT_FALSE(c.btnAdvancedBrackets->isEnabled());
    // The window goes back to the standard sets by itself, so it cannot stay in a mode that is no
    // longer available.
    EXPECT_TRUE(c.btnStandardBrackets->isChecked());
}

// Every Choose… button of both batch windows opens the program's own file
// panel (the toolkit's widgets, which the colour scheme and the tests
// reach), in the source folder, never in the working folder the program
// was started from: the folder of brackets, the chosen files and the
// results folder of the bracketed window, the source and results folders
// of the single-photo one. A panel cancelled leaves the choice as it was.
TEST_F(BatchWindowTest, EveryChooseButtonOpensTheProgramsPanelInTheSourceFolder) {
    const fs::path photos = home / "photos", working = home / "working";
    fs::create_directories(photos);
    fs::create_directories(working);
    const QString startedIn = QDir::currentPath();
    // The working folder is moved to a place different from the source folder. A panel that fell
    // back on it would show "working" instead of "photos".
    ASSERT_TRUE(QDir::setCurrent(q(working)));
    enum class Window { Bracketed, SinglePhoto };
    enum class Button { SourceFolder, SourceFiles, Results };
    const struct {
        const char* what;
        Window window;
        Button button;
        QFileDialog::FileMode mode;
    } cases[] = {
        {"bracketed, folder of brackets", Window::Bracketed, Button::SourceFolder,
         QFileDialog::Directory},
        {"bracketed, chosen files", Window::Bracketed, Button::SourceFiles,
         QFileDialog::ExistingFiles},
        {"bracketed, results folder", Window::Bracketed, Button::Results, QFileDialog::Directory},
        {"single photo, source folder", Window::SinglePhoto, Button::SourceFolder,
         QFileDialog::Directory},
        {"single photo, results folder", Window::SinglePhoto, Button::Results,
         QFileDialog::Directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both controllers are made for each case, but only the window under test is shown.
        BatchController bracketed;
        ConvertController single;
        QPushButton* button = nullptr;
        // The two windows have no common way to ask for the source, so each branch supplies its
        // own function for the check at the end.
        std::function<QString()> source;
        if (c.window == Window::Bracketed) {
            bracketed.showWindow();
            bracketed.chooseSourceFolder(q(photos));
            // The bracketed window has one button for its source. The option decides whether it
            // asks for a folder or for files, so the option is clicked first.
            if (c.button == Button::SourceFiles) bracketed.optSelectFiles->click();
            if (c.button == Button::Results) bracketed.optDestinationCustom->click();
            button =
                c.button == Button::Results ? bracketed.btnChooseDest : bracketed.btnChooseSource;
            source = [&] { return bracketed.sourcePath(); };
        } else {
            single.showWindow();
            single.chooseSource(q(photos));
            if (c.button == Button::Results) single.optDestinationCustom->click();
            button = c.button == Button::Results ? single.btnChooseDest : single.btnChooseSource;
            source = [&] { return single.sourcePath(); };
        }
        ASSERT_TRUE(button->isEnabled());
        bool shown = false, ours = false;
        QString opened;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        // The handler is set up before the click because the panel has to be examined while it is
        // open. The handler also closes it, and the values it copies out are compared afterwards.
        whenFilePanelShows([&](QFileDialog& panel) {
            shown = true;
            ours = panel.testOption(QFileDialog::DontUseNativeDialog);
            opened = panel.directory().absolutePath();
            mode = panel.fileMode();
            if (c.window == Window::Bracketed && c.button == Button::SourceFiles)
                panel.grab().save(screensDir() + "/batch_choose_files_panel.png");
            // Rejecting is the same as Cancel, and the source compared at the end must then still
            // be the one chosen before.
            panel.reject();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(shown) << "no panel came up";
        EXPECT_TRUE(ours) << "the panel is not the program's own";
        EXPECT_EQ(opened, q(photos));
        // The mode starts as AnyFile, which no case expects, so a panel that did not come up
        // cannot pass this check by chance.
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(source(), q(photos));
    }
    // The working folder belongs to the whole process, so it is put back for the tests that run
    // after this one.
    QDir::setCurrent(startedIn);
}
