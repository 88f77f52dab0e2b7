// The single-photo batch window driven as a user drives it: its menus, the
// file type codes and the folder listing, the stored settings with their
// range checks, the custom settings edited in the settings panel, the run's
// start checks, and runs over a folder of mixed photographs and HDR files
// with their report, results and link.
#include "ConvertController.h"
#include "ConvertWindowSettings.h"
#include "MiscUtils.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "batch_window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>

namespace {

// Adds three kinds of input to the shared fixture: stored settings, files in a source folder, and
// pictures made by ImageMagick. Tests that only list a folder use empty files. Tests that convert
// need real pictures, so they check for the test data or the tool first.
class ConvertWindowTest : public BatchWindowTest {
  protected:
    // Replaces the whole stored map, so keys from an earlier call do not leak into the next case.
    // It has to run before the controller that should read the settings is created.
    void storeSingle(const QVariantMap& settings) {
        UserDefaults::standard().setObject(DefaultsKey::kBatchSingleSettings, settings);
        UserDefaults::standard().synchronize();
    }
    // An empty file of that name in `folder`.
    static void touch(const fs::path& folder, const char* name) {
        // The folder is made on demand, so a test can name a new one directly. A failed ASSERT
        // here leaves only this helper; the calling test carries on.
        fs::create_directories(folder);
        QFile f(q(folder / name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // copy_file without options throws when the target exists, so each target name can be used
    // once per test. The source is taken below the shared test data, so callers check first that
    // the data is there.
    static void copyShared(const char* from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(tvtest::shared_testdata() / from, to);
    }
    // ImageMagick's convert with arguments; false when it is missing.
    static bool magick(const std::vector<std::string>& args) {
        // A nonzero exit of the tool also gives false. A caller that must tell a missing tool from
        // a failed conversion calls have_tool("convert") first, as the mixed folder test does.
        if (!tvtest::have_tool("convert")) return false;
        std::vector<std::string> all{"convert"};
        all.insert(all.end(), args.begin(), args.end());
        return tvtest::run_tool(all).exitCode == 0;
    }
};

// A settings block of 240 bytes, the size each preset's PresetParam has, filled with one value.
// Different fills let a test tell which block arrived, and tell it from the method's defaults.
QByteArray block(char fill) {
    return QByteArray(240, fill);
}

}  // namespace

TEST_F(ConvertWindowTest, OpensWithItsMenusAndPresets) {
    ConvertController c;
    c.window();
    EXPECT_EQ(c.cmbSaveLDR->currentText(), "JPEG");
    EXPECT_EQ(c.cmbWB->count(), 7);
    EXPECT_EQ(c.cmbWB->findText("Custom"), -1);
    EXPECT_EQ(c.cmbOutColor->currentText(), "Adobe RGB");
    QStringList custom;
    for (int i = 0; i < c.cmbCustomSettings->count(); ++i)
        custom << c.cmbCustomSettings->itemText(i);
    EXPECT_EQ(custom, QStringList({"Zizudir Evoziviz", "Devareze Rivudorid", "Ravu Radedovo",
                                   "Zode Zidezivava"}));
    EXPECT_EQ(c.cmbPreset->itemText(0), "--- Select a Preset ---");
    EXPECT_EQ(c.cmbContrastPreset->itemText(6), "Extreme Contrast");
    EXPECT_TRUE(c.chkNR->isChecked());
    EXPECT_EQ(c.txtNR->text(), "100%");
    EXPECT_EQ(c.sldNR->defaultValue(), 100.0f);
    EXPECT_FALSE(c.btnStop->isEnabled());
    EXPECT_EQ(c.curMethod(), 1);
    // No "Fusion" preset, none of a method above 9; every entry has settings.
    ASSERT_FALSE(c.presetDicoArr().isEmpty());
    // Walks the preset entries themselves, not the menu, so the checks also cover what the
    // category filter would hide.
    for (const QVariant& v : c.presetDicoArr()) {
        const QVariantMap e = v.toMap();
        EXPECT_FALSE(e.value("PresetCategory").toStringList().contains("Fusion"))
            << e.value("PresetName").toString().toStdString();
        EXPECT_LE(e.value("PresetMethod").toInt(), 9);
        EXPECT_EQ(e.value("PresetParam").toByteArray().size(), 240);
    }
    // The category filter narrows the preset menu.
    const int all = c.cmbPreset->count();
    c.cmbFilterPresetsByCategory->setCurrentText("Zizudir Evoziviz");
    // Selecting an entry from code does not emit the combo box's activated() signal, which is kept
    // for the user. The explicit call applies the filter without depending on which signal the
    // window listens to.
    c.setFilterPresetsByCategory();
    EXPECT_LT(c.cmbPreset->count(), all);
    // Entry 0 is the "--- Select a Preset ---" title, so a count above 1 means that at least one
    // real preset is left. The index 0 checked next means that none of them is selected.
    EXPECT_GT(c.cmbPreset->count(), 1);
    EXPECT_EQ(c.cmbPreset->currentIndex(), 0);
    // Preset mode: the custom controls are off, and the other way round.
    EXPECT_FALSE(c.btnSetCustomSettings->isEnabled());
    // Ticked now so that the return to preset mode below has something to clear. Saving custom
    // settings makes sense only while custom settings are in use.
    c.chkSaveCustomSettings->setChecked(true);
    c.optProcessCustomSettings->setChecked(true);
    EXPECT_TRUE(c.btnSetCustomSettings->isEnabled());
    EXPECT_FALSE(c.cmbPreset->isEnabled());
    c.optProcessPreset->setChecked(true);
    EXPECT_FALSE(c.chkSaveCustomSettings->isChecked());
    // Quality for JPEG only.
    c.cmbSaveLDR->setCurrentIndex(1);
    // The menu positions are also the stored SaveFormatLDR values: 2 is JPEG, the default, and 0
    // gives TIFF files in the second run of the mixed folder test.
    EXPECT_FALSE(c.stpQuality->isEnabled());
    c.cmbSaveLDR->setCurrentIndex(2);
    EXPECT_TRUE(c.stpQuality->isEnabled());
    // White balance of the raw conversion.
    const int kelvin[] = {0, -1, 5500, 6500, 7500, 2850, 3800};
    for (int i = 0; i < 7; ++i) {
        c.cmbWB->setCurrentIndex(i);
        // The result goes by menu position: entry 4 gives 7500, for example. Entry 0, "As Shot",
        // gives 0 and entry 1 gives -1, which are markers and not temperatures, so a caller has to
        // treat them apart.
        EXPECT_EQ(c.colorTemperature(), kelvin[i]);
    }
}

TEST_F(ConvertWindowTest, FileTypesAndTheFolderListing) {
    // Extensions count in all lower or all upper case only: "a.tif" and "a.TIFF" give 1, while the
    // mixed "a.Tif" gives 0. Code 0 stands for a file the window does not take, which includes a
    // name without an extension. The HDR formats start at 100, above the photograph and raw codes.
    const struct {
        const char* name;
        int code;
    } types[] = {{"a.tif", 1},   {"a.TIFF", 1}, {"a.Tif", 0},  {"a.jpg", 2},   {"a.JPE", 2},
                 {"a.Jpg", 0},   {"a.psd", 3},  {"a.cr3", 11}, {"a.NEF", 12},  {"a.arw", 16},
                 {"a.kdc", 19},  {"a.dng", 20}, {"a.3fr", 23}, {"a.hdr", 100}, {"a.HDR", 100},
                 {"a.exr", 101}, {"a.Exr", 0},  {"a.txt", 0},  {"a", 0}};
    // The folder "none" is not created, so the type has to come from the name alone, without
    // opening the file.
    for (const auto& t : types)
        EXPECT_EQ(ConvertController::determineTypeFichier(q(home / "none" / t.name)), t.code)
            << t.name;

    const fs::path mixed = home / "mixed";
    for (const char* n :
         {"img10.tif", "img2.tif", "img1.tif", ".DS_Store", "x.Tif", "notes.txt", "b.hdr"})
        touch(mixed, n);
    // A folder whose name ends in a photograph's extension; the listing must leave it out.
    fs::create_directories(mixed / "sub.tif");
    ConvertController c;
    c.window();
    c.chooseSource(q(mixed));
    // Seven files go in and four come out: the hidden file, the text file and the mixed-case
    // "x.Tif" are dropped. Digits are ordered by their value, so img2 comes before img10, where a
    // plain string comparison would put img10 first.
    EXPECT_EQ(c.fileList(), QStringList({"b.hdr", "img1.tif", "img2.tif", "img10.tif"}));
    EXPECT_EQ(c.tblFileList->rowCount(), 4);
    EXPECT_EQ(c.tblFileList->item(3, 0)->text(), "img10.tif");
    // Not a plain yes or no: 1 means HDR files among others, and 2, as checked below, means
    // nothing but HDR files.
    EXPECT_EQ(c.hasHDRfiles(), 1);
    EXPECT_TRUE(c.txtSourcePath->isEnabled());
    // No raw file: the raw controls are off.
    EXPECT_FALSE(c.cmbWB->isEnabled());
    EXPECT_FALSE(c.cmbOutColor->isEnabled());
    // HDR files only: still off.
    const fs::path hdrOnly = home / "hdr";
    touch(hdrOnly, "a.hdr");
    touch(hdrOnly, "b.exr");
    c.chooseSource(q(hdrOnly));
    EXPECT_EQ(c.hasHDRfiles(), 2);
    EXPECT_FALSE(c.cmbWB->isEnabled());
    EXPECT_FALSE(c.lblRaw1->isEnabled());
    // An empty folder leaves the list as it was.
    fs::create_directories(home / "empty");
    c.chooseSource(q(home / "empty"));
    EXPECT_EQ(c.fileList(), QStringList({"a.hdr", "b.exr"}));
    // A raw file turns them on.
    if (!tvtest::shared_testdata().empty()) {
        // Only this last part needs a real file from the shared data, so the rest of the test runs
        // without it.
        copyShared("raw/exiftool_Nikon.nef", home / "raws" / "r.nef");
        c.chooseSource(q(home / "raws"));
        EXPECT_TRUE(c.cmbWB->isEnabled());
        EXPECT_TRUE(c.cmbOutColor->isEnabled());
    }
}

// A photograph with a range that the conversion makes flat (a dark 16-bit
// grey with a 2 x 2 star, in three equal channels) is refused in the
// window's report in words true of the photograph, not as a flat picture.
TEST_F(ConvertWindowTest, APhotographFlatOnlyAfterItsConversionIsToldSoInTheReport) {
    const fs::path src = home / "star";
    fs::create_directories(src);
    if (!magick({(tvtest::fixtures() / "grey16_star.tif").string(), "-type", "TrueColor", "-depth",
                 "16", (src / "star16.tif").string()}))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    ConvertController c;
    c.showWindow();
    c.chooseSource(q(src));
    // Fatal, because the report checked below makes sense only if the star picture is the one file
    // in the run.
    ASSERT_EQ(c.fileList().size(), 1);
    c.optProcessCustomSettings->setChecked(true);
    c.cmbCustomSettings->setCurrentText("Zode Zidezivava");
    // Noise reduction would give the photograph other tones.
    c.chkNR->setChecked(false);
    QTest::mouseClick(c.btnOK, Qt::LeftButton);
    // The click only starts the run. The wait is needed before the report is read, since the lines
    // are added while the run goes on.
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_TRUE(c.reportText().contains(
        "## Error when rendering with Zode Zidezivava: the photograph has a range of brightness, "
        "but this method reads all its tones below about 1280 of 65535 as one, the darkest of the "
        "others, and what remains has no range\r\n"))
        << c.reportText().toStdString();
    EXPECT_FALSE(c.reportText().contains("flat")) << c.reportText().toStdString();
}

TEST_F(ConvertWindowTest, StoredSettingsWithinTheirRanges) {
    // Takes a preset's title from the menu itself, so the "preset by name" case does not depend on
    // the name of a particular preset. The probe window is gone before the cases store their
    // settings.
    const QString presetTitle = [] {
        ConvertController probe;
        probe.window();
        return probe.cmbPreset->itemText(5);
    }();
    const QVariantMap v{{"SavedSettingsVersion", "1.0"}};
    // Adds the version mark to a case's settings. The two legacy cases leave it out on purpose,
    // because its absence makes the window read LastSelectedPreset as an old index: 23 becomes 24
    // while 4 stays 4, so old positions beyond some point after 4 move by one.
    auto with = [&](QVariantMap m) {
        m.insert(v);
        return m;
    };
    // One stored map and what the window must show after reading it. The check receives a window
    // that has already loaded the settings.
    struct Case {
        const char* what;
        QVariantMap stored;
        std::function<void(ConvertController&)> check;
    };
    // Values out of range are ignored, not clamped: a quality of 101 leaves the built-in 90 and
    // does not become 100. A settings block is accepted only with its full 240 bytes and the
    // number of its method; otherwise the defaults stay.
    const Case cases[] = {
        {"quality 5 ignored", with({{"SaveJpegQuality", 5}}),
         [](ConvertController& c) { EXPECT_EQ(c.stpQuality->value(), 90); }},
        {"quality 101 ignored", with({{"SaveJpegQuality", 101}}),
         [](ConvertController& c) { EXPECT_EQ(c.stpQuality->value(), 90); }},
        {"quality 50 restored", with({{"SaveJpegQuality", 50}}),
         [](ConvertController& c) { EXPECT_EQ(c.stpQuality->value(), 50); }},
        {"legacy preset 23 selects 24",
         {{"LastSelectedPreset", 23}},
         [](ConvertController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 24); }},
        {"legacy preset 4 selects 4",
         {{"LastSelectedPreset", 4}},
         [](ConvertController& c) { EXPECT_EQ(c.cmbPreset->currentIndex(), 4); }},
        {"preset by name", with({{"LastSelectedPresetName", presetTitle}}),
         [&](ConvertController& c) { EXPECT_EQ(c.cmbPreset->currentText(), presetTitle); }},
        {"format and colour space out of range",
         with({{"SaveFormatLDR", 3},
               {"RawConversionSettings", QVariantMap{{"OutputColorSpace", 7}}}}),
         [](ConvertController& c) {
             // Each value falls back to its own default without spoiling the other: format 3
             // leaves JPEG at index 2, and colour space 7 leaves "Adobe RGB" at index 1.
             EXPECT_EQ(c.cmbSaveLDR->currentIndex(), 2);
             EXPECT_EQ(c.cmbOutColor->currentIndex(), 1);
         }},
        {"format, colour space, boxes",
         with({{"SaveFormatLDR", 0},
               {"NeedNoiseReduction", 0},
               {"NeedCAReduction", 1},
               {"RawConversionSettings", QVariantMap{{"WB", 4}, {"OutputColorSpace", 2}}}}),
         [](ConvertController& c) {
             // A stored 0 is a real choice and must not be taken for a missing value. Here it has
             // to replace the default format, index 2, and switch off noise reduction, which is on
             // by default.
             EXPECT_EQ(c.cmbSaveLDR->currentIndex(), 0);
             EXPECT_EQ(c.cmbOutColor->currentIndex(), 2);
             EXPECT_EQ(c.cmbWB->currentIndex(), 0);  // always starts at "As Shot"
             EXPECT_FALSE(c.chkNR->isChecked());
             EXPECT_TRUE(c.chkCA->isChecked());
         }},
        {"custom block of method 3 only into method 3",
         with({{"ProcessType", 1},
               {"CustomSettingsV6Method", 1},
               {"CustomSettingsParam", block('\x03')},
               {"CustomSettingsParamMethod", 3},
               {"SaveCustomSettingsXMP", 1}}),
         [](ConvertController& c) {
             EXPECT_TRUE(c.optProcessCustomSettings->isChecked());
             // CustomSettingsV6Method is a position in the custom menu counted from 0, not a
             // method number: position 1 is "Devareze Rivudorid", whose method is 3. The two
             // numberings must not be mixed up.
             EXPECT_EQ(c.cmbCustomSettings->currentText(), "Devareze Rivudorid");
             EXPECT_EQ(c.tmParam(3), block('\x03'));
             for (int m : {1, 2, 4})
                 EXPECT_EQ(c.tmParam(m), batchwin::defaultParamForMethod(m)) << m;
             EXPECT_EQ(c.curMethod(), 3);
             EXPECT_TRUE(c.chkSaveCustomSettings->isChecked());
         }},
        {"a block without its method is dropped",
         with({{"CustomSettingsV6Method", 0}, {"CustomSettingsParam", block('\x03')}}),
         [](ConvertController& c) {
             // The menu position 0 is valid, but it is not used to guess which method the block
             // belongs to. All four methods keep their defaults.
             for (int m = 1; m <= 4; ++m)
                 EXPECT_EQ(c.tmParam(m), batchwin::defaultParamForMethod(m)) << m;
             EXPECT_EQ(c.curMethod(), 1);
         }},
        {"a short block is dropped",
         with({{"CustomSettingsV6Method", 0},
               {"CustomSettingsParam", QByteArray(100, '\x05')},
               {"CustomSettingsParamMethod", 1}}),
         [](ConvertController& c) { EXPECT_EQ(c.tmParam(1), batchwin::defaultParamForMethod(1)); }},
        {"the save box only with custom settings",
         with({{"ProcessType", 0}, {"SaveCustomSettingsXMP", 1}}),
         [](ConvertController& c) { EXPECT_FALSE(c.chkSaveCustomSettings->isChecked()); }},
    };
    // Settings are stored first and a new controller is made for each case, so nothing carries
    // over from the window of the case before. The trace names the failing case.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        storeSingle(k.stored);
        ConvertController c;
        c.window();
        k.check(c);
    }
    // "BatchStickySettings" "NO": the built-in choices whatever is stored.
    storeSingle(with({{"SaveFormatLDR", 0}, {"SaveJpegQuality", 50}, {"NeedNoiseReduction", 0}}));
    // The values stored above all differ from the built-in ones (format 0 against JPEG, quality 50
    // against 90, noise reduction off against on), so a restore by mistake would show in the
    // checks below.
    UserDefaults::standard().setObject(DefaultsKey::kBatchStickySettings, "NO");
    ConvertController sticky;
    sticky.window();
    EXPECT_EQ(sticky.cmbSaveLDR->currentText(), "JPEG");
    EXPECT_EQ(sticky.stpQuality->value(), 90);
    EXPECT_TRUE(sticky.chkNR->isChecked());
    EXPECT_EQ(sticky.cmbWB->currentText(), "As Shot");
    EXPECT_EQ(sticky.cmbOutColor->currentText(), "Adobe RGB");
    EXPECT_EQ(sticky.cmbPreset->currentIndex(), 0);
}

TEST_F(ConvertWindowTest, CustomSettingsPanelAndStoredRoundTrip) {
    // With the fake controllers installed, the settings panel that the window opens is a
    // FakeSettingsAdjustments, which the responder can inspect and fill in without a user.
    installFakeControllers();
    // What the panel's modal run returns: 1 accepts, 0 cancels. The responder captures it by
    // reference, so the test changes the answer between clicks.
    int code = 1;
    QVariantMap handed;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* panel = qobject_cast<FakeSettingsAdjustments*>(&w);
        EXPECT_NE(panel, nullptr);
        // An EXPECT does not stop the function, so the null panel needs its own way out. A fatal
        // ASSERT cannot be used in a lambda that returns a value.
        if (!panel) return 0;
        EXPECT_EQ(panel->nibType(), 2);
        handed = panel->customSettings;
        // The panel's settings are changed whatever the answer will be. That gives the cancelled
        // case its meaning: the window must ignore this new block when the responder returns 0.
        panel->customSettings = {{"PresetMethod", handed.value("PresetMethod")},
                                 {"PresetParam", block('\x07')},
                                 {"IndexBlendWithPhoto", 9}};
        return code;
    });
    {
        // This controller lives in its own scope and is gone before the second one is made, so
        // whatever the second window shows has come through the stored settings.
        ConvertController c;
        c.window();
        c.optProcessCustomSettings->setChecked(true);
        c.cmbCustomSettings->setCurrentText("Ravu Radedovo");
        QTest::mouseClick(c.btnSetCustomSettings, Qt::LeftButton);
        // The panel must be given the method of the selected entry, here 4, with the settings that
        // method has at the time, which are still the defaults.
        EXPECT_EQ(handed.value("PresetMethod").toInt(), 4);
        EXPECT_EQ(handed.value("IsSinglePhoto").toInt(), 1);
        EXPECT_EQ(handed.value("PresetParam").toByteArray(), batchwin::defaultParamForMethod(4));
        EXPECT_EQ(c.tmParam(4), block('\x07'));
        EXPECT_EQ(c.curMethod(), 4);
        // Cancelled: the settings stay, the method is the panel's.
        code = 0;
        c.cmbCustomSettings->setCurrentText("Zizudir Evoziviz");
        c.clickSetCustomSettings();
        // The panel offered a block of 0x07 bytes here too, but after the cancel method 1 still
        // has its defaults.
        EXPECT_EQ(c.tmParam(1), batchwin::defaultParamForMethod(1));
        EXPECT_EQ(c.curMethod(), 1);
        // The custom entry of a method carries its settings.
        const QVariantMap e = c.getPresetDicoForPresetName("Ravu Radedovo", "Custom Settings");
        EXPECT_EQ(e.value("PresetMethod").toInt(), 4);
        EXPECT_EQ(e.value("PresetParam").toByteArray(), block('\x07'));
        // A name that is not in the custom menu gives an empty map, not the settings of some other
        // method.
        EXPECT_TRUE(c.getPresetDicoForPresetName("Fusion/Natural", "Custom Settings").isEmpty());
        // Stored for the method it belongs to.
        c.cmbCustomSettings->setCurrentText("Ravu Radedovo");
        // The cancelled panel left the current method at 1. Accepting the panel for method 4 again
        // makes 4 current, so its block is the one to be stored.
        code = 1;
        c.clickSetCustomSettings();
        // The menu is moved to another entry before saving, so the selected entry and the method
        // of the stored block differ. The new window below must restore both separately.
        c.cmbCustomSettings->setCurrentText("Zode Zidezivava");
        c.saveBatchSettings();
    }
    ConvertController again;
    again.window();
    EXPECT_TRUE(again.optProcessCustomSettings->isChecked());
    EXPECT_EQ(again.cmbCustomSettings->currentText(), "Zode Zidezivava");
    EXPECT_EQ(again.tmParam(4), block('\x07'));
    // The block goes back into method 4 only. Method 2 keeps its defaults, although the restored
    // menu entry is not the one the block was edited under.
    EXPECT_EQ(again.tmParam(2), batchwin::defaultParamForMethod(2));
    EXPECT_EQ(again.curMethod(), 4);
    // The responder holds references to locals of this test, so it must be removed before they go
    // out of scope.
    ModalRunner::setResponder({});
    removeFakeControllers();
}

TEST_F(ConvertWindowTest, RunStartChecks) {
    ConvertController c;
    c.showWindow();
    // Preset mode without a preset: the alert, nothing starts.
    c.stuurOK();
    // This can be checked without a wait, because the refusal happens inside the start call. The
    // alert is recorded as its title and its text joined by "|".
    EXPECT_FALSE(c.isRunning());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0],
              "No Preset selected|Please select an item on the Preset pop-up menu list.");
    // A suffix of 33 characters: Cancel starts nothing.
    c.optProcessCustomSettings->setChecked(true);
    // One character over the limit of 32, the smallest length that brings up the question.
    c.txtSuffix->setText(QString(33, 's'));
    answer = 1;
    c.stuurOK();
    EXPECT_FALSE(c.isRunning());
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0],
              "Note|The suffix you entered is 33 characters long.  It will be shortened to the "
              "first 32 characters.\r\n");
    // After Cancel the field keeps what the user typed; it is cut only when the user agrees.
    EXPECT_EQ(c.txtSuffix->text().size(), 33);
    // OK cuts it to 32 and runs; a destination that is a file stops the run.
    touch(home.path(), "afile");
    // The path exists but is a file, so checking only for existence would not be enough to refuse
    // it.
    c.chooseCustomizedDest(q(home / "afile"));
    answer = 0;
    c.stuurOK();
    EXPECT_EQ(c.txtSuffix->text(), QString(32, 's'));
    // Unlike the preset and suffix checks, the destination is checked within the run, so its
    // message is in the report and not in an alert. This test chose no source either, yet the
    // report speaks only of the destination.
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_EQ(c.reportText(),
              "The selected Custom Location doesn't seem to exist.\r\n\r\nPlease choose another "
              "destination location or check the 'Created in Source Folder' option.\r\n\r\n"
              "*** Batch could not proceed\r\n");
    EXPECT_FALSE(c.tvwReport->toHtml().contains("href="));
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
}

// Return typed in the Suffix field does what a click on Run, the default
// button, does: the suffix's own check first, then the run.
TEST_F(ConvertWindowTest, ReturnInTheSuffixFieldRuns) {
    fs::create_directories(home / "empty");
    ConvertController c;
    c.showWindow();
    c.chooseSource(q(home / "empty"));
    c.optProcessCustomSettings->setChecked(true);
    // The key events are meant for the field as a user would have it, with the focus in it; the
    // last check of the test relies on this too.
    c.txtSuffix->setFocus();
    QTest::keyClicks(c.txtSuffix, QString(33, 's'));
    answer = 1;  // Cancel: nothing starts
    QTest::keyClick(c.txtSuffix, Qt::Key_Return);
    // Exactly one question: if the field and the default button both acted on the same Return, the
    // user would be asked twice.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Note|The suffix you entered is 33 characters long."))
        << questions[0].toStdString();
    EXPECT_FALSE(c.isRunning());
    EXPECT_EQ(c.reportText(), "");
    // OK: cut to 32 characters, and the run goes (over an empty folder it
    // ends at once with its reason).
    answer = 0;
    // Enter on the keypad is a different key code from Return, so it is tried separately and must
    // start the run as well.
    QTest::keyClick(c.txtSuffix, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(c.txtSuffix->text(), QString(32, 's'));
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    // The whole text is compared, including the wide gap between the words, so a change in the
    // spacing fails here.
    EXPECT_EQ(c.reportText(), "Did not find any    files\r\n*** Batch could not proceed\r\n")
        << c.reportText().toStdString();
    // The Run button is hidden while a run goes on; the focus must still be in the field
    // afterwards.
    EXPECT_TRUE(c.txtSuffix->hasFocus());
}

TEST_F(ConvertWindowTest, RunsAFolderOfMixedFilesToItsReport) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const fs::path src = home / "singles";
    const fs::path tiff = tvtest::shared_testdata() / "tiff";
    // The prefixes a1 to c2 fix the listing order, and with it the order of the report lines and
    // the row numbers used for the second run.
    copyShared("tiff/flower-rgb-contig-08.tif", src / "a1_rgb8.tif");
    copyShared("tiff/flower-rgb-contig-16.tif", src / "a2_rgb16.tif");
    // The tool is known to be there at this point, so a false result is a real failure and not a
    // reason to skip.
    ASSERT_TRUE(magick({(tiff / "flower-rgb-contig-16.tif").string(), "-alpha", "set",
                        (src / "a3_rgba16.tif").string()}));
    copyShared("tiff/flower-minisblack-16.tif", src / "a4_grey16.tif");
    ASSERT_TRUE(magick({(tiff / "flower-rgb-contig-16.tif").string(), "-depth", "12",
                        (src / "a5_d12.tif").string()}));
    ASSERT_TRUE(magick({(tiff / "flower-rgb-contig-08.tif").string(), "-units", "PixelsPerInch",
                        "-density", "71", (src / "a6_dpi71.tif").string()}));
    copyShared("jpeg/Canon_40D.jpg", src / "b1_canon.jpg");
    copyShared("hdr/rgb_32x32.hdr", src / "c1.hdr");
    copyShared("exr/GammaChart.exr", src / "c2.exr");

    ConvertController c;
    c.showWindow();
    c.chooseSource(q(src));
    ASSERT_EQ(c.fileList().size(), 9);
    c.optProcessCustomSettings->setChecked(true);
    c.cmbCustomSettings->setCurrentText("Zizudir Evoziviz");
    c.chkSaveCustomSettings->setChecked(true);
    QStringList live;
    // Keeps the report's text at each change, to show later that the lines appear while the run
    // goes on and not all at once at its end.
    QObject::connect(c.tvwReport, &QTextBrowser::textChanged,
                     [&] { live << c.tvwReport->toPlainText(); });
    QTest::mouseClick(c.btnOK, Qt::LeftButton);
    // The run must count as started as soon as the click returns; the badge and button checks
    // below rely on it.
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "Batching");
    EXPECT_TRUE(c.btnOK->isHidden());
    EXPECT_TRUE(c.btnStop->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
    EXPECT_FALSE(c.btnOK->isHidden());
    const QString res = q(src / "TonvantaraConversion1");
    EXPECT_EQ(c.resPath(), res);
    const QString tm = "Tone Mapping with Zizudir Evoziviz: ";
    // Of nine files, seven are converted and two refused: a4 for its single channel and a5 for its
    // 12 bits. A refused file gets an error line in its place and the run goes on. The two HDR
    // files have no "Reducing noise..." line although the box is ticked. The path follows a lone
    // "\r", not "\r\n".
    const QString expected =
        "Reducing noise...\r\n" + tm + "a1_rgb8.tif\r\n" + "Reducing noise...\r\n" + tm +
        "a2_rgb16.tif\r\n" + "Reducing noise...\r\n" + tm + "a3_rgba16.tif\r\n" +
        "## Only RGB color images are supported - found number of samples per pixel is 1  for "
        "file: a4_grey16.tif\r\n" +
        "## Unsupported Bit Depth: 12  for file: a5_d12.tif\r\n" + "Reducing noise...\r\n" + tm +
        "a6_dpi71.tif\r\n" + "Reducing noise...\r\n" + tm + "b1_canon.jpg\r\n" + tm + "c1.hdr\r\n" +
        tm + "c2.exr\r\n" + "*** Batch completed - 2 error(s)  0 warning(s)\r\n" +
        "Results are in:\r" + res + "\r\n";
    EXPECT_EQ(c.reportText(), expected) << c.reportText().toStdString();
    EXPECT_GE(live.size(), 5);
    // The report ends with the link to the results, which opens them.
    EXPECT_TRUE(c.tvwReport->toHtml().contains("href=\"" + QUrl::fromLocalFile(res).toString()));
    QString opened;
    // The opener is replaced so that no file manager starts, and the path it would show is
    // recorded. It is reset after the click, because the lambda refers to a local variable.
    batchui::setFolderOpener([&](const QString& p) { opened = p; });
    emit c.tvwReport->anchorClicked(QUrl::fromLocalFile(res));
    batchui::setFolderOpener({});
    EXPECT_EQ(opened, res);
    // The settings of the method rendered are stored, and written once.
    EXPECT_EQ(UserDefaults::standard()
                  .objectForKey(DefaultsKey::previousRenderingMethodBatch(1))
                  .toByteArray(),
              c.tmParam(1));
    const QStringList xmp = QDir(res).entryList({"*.xmp"}, QDir::Files);
    // One settings file for the whole run, named after the method without its space, even though
    // seven pictures were made with it.
    ASSERT_EQ(xmp, QStringList({"ZizudirEvoziviz.xmp"}));
    if (tvtest::have_tool("exiftool")) {
        const auto x =
            tvtest::run_tool({"exiftool", "-XMP-wqtm:all", (res + "/" + xmp[0]).toStdString()});
        EXPECT_EQ(x.exitCode, 0);
        EXPECT_FALSE(x.out.empty()) << x.err;
    }
    // Seven results, valid JPEGs; 71 dpi becomes 300, 72 stays.
    const QStringList jpgs = QDir(res).entryList({"*.jpg"}, QDir::Files, QDir::Name);
    // Each result takes its source's name with the new extension. The two refused files, a4 and
    // a5, leave nothing behind.
    EXPECT_EQ(jpgs, QStringList({"a1_rgb8.jpg", "a2_rgb16.jpg", "a3_rgba16.jpg", "a6_dpi71.jpg",
                                 "b1_canon.jpg", "c1.jpg", "c2.jpg"}));
    for (const QString& f : jpgs) {
        const std::string path = (res + "/" + f).toStdString();
        SCOPED_TRACE(path);
        if (tvtest::have_tool("djpeg")) {
            // djpeg decodes the whole picture, so a truncated or damaged file shows up in its exit
            // code, which a look at the header would not reveal.
            EXPECT_EQ(tvtest::run_tool({"djpeg", "-outfile", "/dev/null", path}).exitCode, 0);
        }
        if (tvtest::have_tool("identify")) {
            EXPECT_EQ(tvtest::run_tool({"identify", path}).exitCode, 0);
        }
    }
    if (tvtest::have_tool("exiftool")) {
        const auto r71 = tvtest::run_tool(
            {"exiftool", "-s3", "-XResolution", (res + "/a6_dpi71.jpg").toStdString()});
        // With -s3 exiftool prints the bare value, so the output is just the number and a line
        // end.
        EXPECT_EQ(r71.out, "300\n");
        const auto r72 = tvtest::run_tool(
            {"exiftool", "-s3", "-XResolution", (res + "/a1_rgb8.jpg").toStdString()});
        EXPECT_EQ(r72.out, "72\n");
    }

    // A second run: two selected files as 16-bit TIFFs into a new folder.
    c.cmbSaveLDR->setCurrentIndex(0);
    c.chkSaveCustomSettings->setChecked(false);
    c.tblFileList->selectRow(1);
    // Adds row 7, c1.hdr, to row 1, a2_rgb16.tif. Without a clear flag the first selection stays,
    // and the Rows flag extends the single index to its whole row.
    c.tblFileList->selectionModel()->select(
        c.tblFileList->model()->index(7, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    c.stuurOK();
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    const QString res2 = q(src / "TonvantaraConversion2");
    // With no error the closing line has another wording and gives no counts. The results go into
    // the next numbered folder, so those of the first run are not overwritten.
    EXPECT_TRUE(c.reportText().endsWith(
        "*** Batch successfully completed ***\r\nResults are in:\r" + res2 + "\r\n"))
        << c.reportText().toStdString();
    const QStringList tifs = QDir(res2).entryList(QDir::Files, QDir::Name);
    // Files of every type are listed here, so the check also shows that no settings file is
    // written once its box is cleared.
    EXPECT_EQ(tifs, QStringList({"a2_rgb16.tif", "c1.tif"}));
    for (const QString& f : tifs) {
        if (!tvtest::have_tool("tiffinfo")) break;
        const auto t = tvtest::run_tool({"tiffinfo", (res2 + "/" + f).toStdString()});
        EXPECT_EQ(t.exitCode, 0) << t.err;
        EXPECT_NE(t.out.find("Bits/Sample: 16"), std::string::npos) << t.out;
    }
}

// A photograph whose name is not valid UTF-8, beside its look-alike named
// with U+FFFD in its place and another photograph: the window names it when
// it lists the folder, and the run names it in its report and converts the
// others, the look-alike once and as itself.
TEST_F(ConvertWindowTest, APhotographWhoseNameIsNotUtf8IsNamedAndTheOthersConverted) {
    TV_REQUIRE_TESTDATA();
    const fs::path src = home / "names";
    copyShared("tiff/flower-rgb-contig-08.tif", src / "a1.tif");
    // The byte E9 cannot stand alone before a "." in UTF-8. Decoding puts U+FFFD in its place,
    // which is exactly the name of the look-alike copied next. A run that went by the decoded name
    // would therefore convert the look-alike twice.
    copyShared("tiff/flower-rgb-contig-08.tif", src / "b\xe9.tif");
    copyShared("tiff/flower-rgb-contig-16.tif", src / "b\xEF\xBF\xBD.tif");
    const QString lookAlike = QString("b") + QChar(0xFFFD);
    ConvertController c;
    c.showWindow();
    // Drops whatever was recorded earlier, so the count below covers only what choosing the folder
    // brings up.
    alerts.clear();
    c.chooseSource(q(src));
    EXPECT_EQ(c.fileList(), QStringList({"a1.tif", lookAlike + ".tif"}));
    ASSERT_EQ(alerts.size(), 1) << alerts.join("\n").toStdString();
    EXPECT_TRUE(alerts[0].startsWith("Error|The photographs below in the folder " + q(src) +
                                     " cannot be converted"))
        << alerts[0].toStdString();
    // The invalid byte is written out as the four characters \xe9, so the user can tell this file
    // from the look-alike.
    EXPECT_TRUE(alerts[0].endsWith("\n" + q(src) + "/b\\xe9.tif")) << alerts[0].toStdString();

    c.optProcessCustomSettings->setChecked(true);
    c.cmbCustomSettings->setCurrentText("Zizudir Evoziviz");
    c.chkNR->setChecked(false);
    QTest::mouseClick(c.btnOK, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    const QString report = c.reportText();
    const QString refused = "## Error: b\\xe9.tif was not converted - its name is not valid UTF-8";
    // The refused file is reported before the first conversion, not at its place in the sorted
    // order.
    EXPECT_TRUE(report.startsWith(refused)) << report.toStdString();
    // Two conversions in all, one of them the look-alike, leaves one for a1.tif. Together the two
    // counts show that nothing was converted twice.
    EXPECT_EQ(report.count("Tone Mapping with Zizudir Evoziviz: "), 2) << report.toStdString();
    EXPECT_EQ(report.count("Tone Mapping with Zizudir Evoziviz: " + lookAlike + ".tif\r\n"), 1)
        << report.toStdString();
    const QString res = q(src / "TonvantaraConversion1");
    EXPECT_TRUE(
        report.endsWith("*** Batch completed - 1 error(s)  0 warning(s)\r\n"
                        "Results are in:\r" +
                        res + "\r\n"))
        << report.toStdString();
    EXPECT_EQ(QDir(res).entryList(QDir::Files, QDir::Name),
              QStringList({"a1.jpg", lookAlike + ".jpg"}));
}

TEST_F(ConvertWindowTest, StopAndCloseDuringARun) {
    TV_REQUIRE_TESTDATA();
    const fs::path src = home / "many";
    // Six copies give the run enough work for the stop to arrive before the end; the check on the
    // saved files below depends on that.
    for (int i = 1; i <= 6; ++i)
        copyShared("jpeg/landscape_6.jpg", src / ("p" + std::to_string(i) + ".jpg"));
    {
        ConvertController c;
        c.showWindow();
        c.chooseSource(q(src));
        c.optProcessCustomSettings->setChecked(true);
        c.stuurOK();
        // Waits for the first rendering line, so that Stop is pressed in the middle of the work
        // and not before it has begun.
        ASSERT_TRUE(waitFor([&] { return c.reportText().contains("Tone Mapping with"); }));
        QTest::mouseClick(c.btnStop, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        EXPECT_TRUE(c.reportText().endsWith("*** Batch stopped by user\r\n"))
            << c.reportText().toStdString();
        EXPECT_FALSE(c.reportText().contains("Results are in:"));
        EXPECT_FALSE(c.tvwReport->toHtml().contains("href="));
        const int saved = int(QDir(q(src / "TonvantaraConversion1")).entryList(QDir::Files).size());
        EXPECT_GE(saved, 1);
        // A stop keeps the results already written but leaves the rest undone, so between one and
        // five files are expected. They are counted before the next run starts.
        EXPECT_LT(saved, 6);
        // Closed during a run: it stops and closes once the run has ended.
        c.stuurOK();
        ASSERT_TRUE(c.isRunning());
        c.window()->close();
        // Closing only asks the run to stop: the window has to stay while the worker is busy, and
        // it goes away without a second close once the run has ended.
        EXPECT_TRUE(c.isVisible());
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        EXPECT_FALSE(c.isVisible());
    }
    // Released during a run: waits for the worker.
    auto c = std::make_unique<ConvertController>();
    c->chooseSource(q(src));
    c->optProcessCustomSettings->setChecked(true);
    c->stuurOK();
    ASSERT_TRUE(c->isRunning());
    // The controller is destroyed while its run is going on. The destructor has to wait for the
    // worker, which would otherwise go on without its controller, and the badge must be cleared by
    // the time it returns.
    c.reset();
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "");
    // Lets the event loop run a little longer, so that an event still queued for the destroyed
    // controller would cause its trouble inside this test.
    QTest::qWait(50);
}

TEST_F(ConvertWindowTest, ScreensIdleAndRunning) {
    TV_REQUIRE_TESTDATA();
    const fs::path src = home / "screens";
    for (const char* n : {"Canon_40D.jpg", "landscape_6.jpg", "sony-alpha-6000.jpg"})
        copyShared((std::string("jpeg/") + n).c_str(), src / n);
    copyShared("hdr/rgb_32x32.hdr", src / "rgb_32x32.hdr");
    const QString screens = screensDir();
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        // The scheme is set before the window is made, so that it is drawn in that scheme from the
        // start.
        useScheme(scheme);
        ConvertController c;
        c.showWindow();
        c.chooseSource(q(src));
        // This run uses a preset, so one must be selected or the start check would refuse it.
        // findText gives -1 for a missing name and entry 0 is only the title, so both fall back to
        // entry 2.
        c.cmbPreset->setCurrentIndex(
            c.cmbPreset->findText("Detailed") > 0 ? c.cmbPreset->findText("Detailed") : 2);
        EXPECT_TRUE(c.window()->grab().save(screens + "/convertwindow_idle_" + scheme + ".png"));
        // One Stop, the one that acts, and only while a run goes on.
        EXPECT_EQ(stopsShown(c.window()), "shown 0, pressable 0");
        c.stuurOK();
        // The picture of the running state is taken only once rendering has been reported, so that
        // it shows a report with content and the Stop button in use.
        ASSERT_TRUE(waitFor([&] { return c.reportText().contains("Tone Mapping with"); }));
        EXPECT_TRUE(c.window()->grab().save(screens + "/convertwindow_running_" + scheme + ".png"));
        EXPECT_EQ(stopsShown(c.window()), "shown 1, pressable 1");
        ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
        EXPECT_EQ(stopsShown(c.window()), "shown 0, pressable 0");
        EXPECT_TRUE(c.reportText().contains("Results are in:")) << c.reportText().toStdString();
        EXPECT_TRUE(c.window()->grab().save(screens + "/convertwindow_done_" + scheme + ".png"));
    }
}
