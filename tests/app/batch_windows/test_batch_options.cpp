// The options of the bracketed batch window as a user sets them: the
// enable rules of the output controls, the merge-options sheet (alignment,
// the deghosting word riding on its slider, white balance and its checks),
// the naming sheet with its suffix rule and samples, the raw white-balance
// preview, custom settings edited in the settings panel, and a run that
// uses them end to end.
#include "BatchAdvancedPanel.h"
#include "BatchMergePanel.h"
#include "BatchNamingPanel.h"
#include "BatchOptionsRules.h"
#include "BatchRawPreview.h"
#include "BatchRenderingsPanel.h"
#include "MiscUtils.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "batch_window_fixture.h"
#include "window_waits.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>

#include <cstring>
#include <functional>

namespace {

class BatchOptionsTest : public BatchWindowTest {};

// A raw file's identification and conversion as a test plays them: the
// size and turn code it reports, and what the conversion was asked.
struct FakeRaw {
    int w = 0, h = 0, turn = 0;
    int calls = 0, threads = -1, askedW = 0, askedH = 0, temperature = 0;
    void install() {
        BatchRawPreview::setIdentifier([this](const QString&, RawInfo& info) {
            info.v[0] = w;
            info.v[1] = h;
            info.v[18] = turn;
            return 1;
        });
        BatchRawPreview::setConverter(
            [this](int t, const QString&, const RawConvParams& p, RawInfo& info, void* out) {
                ++calls;
                threads = t;
                askedW = info.v[2];
                askedH = info.v[3];
                temperature = p.v[2];
                info.v[0] = askedW;
                info.v[1] = askedH;
                std::memset(out, 128, size_t(askedW) * askedH * 3);
                return askedH;
            });
    }
    ~FakeRaw() {
        BatchRawPreview::setIdentifier({});
        BatchRawPreview::setConverter({});
    }
};

}  // namespace

TEST(BatchOptionRules, DeghostingWordsNamingAndTemperatures) {
    // The word and where it sits over a slider 300 wide at x 10, label 60.
    const struct {
        int v;
        const char* word;
        int x;
    } ghost[] = {{0, "None", 10},
                 {1, "Very Mild", 10 + 30 - 30},
                 {50, "Medium", 10 + 150 - 30},
                 {79, "Strong", 10 + 210 - 30},
                 {80, "Very Strong", 10 + 300 - 60},
                 {100, "Very Strong", 250}};
    for (const auto& c : ghost) {
        EXPECT_EQ(batchwin::deghostingWord(c.v), c.word) << c.v;
        EXPECT_EQ(batchwin::deghostingLabelX(c.v, 10, 300, 60), c.x) << c.v;
    }
    // Naming: the controls' option and its sample.
    const struct {
        int row;
        bool shortName, numberEnds, concatenate;
        int option;
        const char* sample;
    } naming[] = {
        {0, false, true, true, 1, "Set01Evoziviz3from_IMG_3421.jpg"},
        {0, true, false, false, 2, "Set01Evoziviz.jpg"},
        {0, true, true, false, 4, "Set01.jpg"},
        {1, true, true, true, 3, "IMG_3421_2_3Evoziviz.jpg"},
        {1, false, false, false, 5, "IMG_3421And3moreEvoziviz.jpg"},
    };
    for (const auto& c : naming) {
        const int o = batchwin::namingOptionFrom(c.row, c.shortName, c.numberEnds, c.concatenate);
        EXPECT_EQ(o, c.option);
        EXPECT_EQ(batchwin::namingSample(o), c.sample);
    }
    // A suffix stands last before the extension, as the run writes it.
    EXPECT_EQ(batchwin::namingSample(1, "_v2"), "Set01Evoziviz3from_IMG_3421_v2.jpg");
    EXPECT_EQ(batchwin::namingSample(4, "-x y"), "Set01-x y.jpg");
    EXPECT_EQ(batchwin::namingSample(5, "_v2"), "IMG_3421And3moreEvoziviz_v2.jpg");
    EXPECT_EQ(batchwin::namingSample(0, "_v2"), "");
    // White balance: the menu's values and back.
    const int values[] = {0, -1, 5500, 6500, 7500, 2850, 3800};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(batchwin::temperatureForIndex(i), values[i]);
        EXPECT_EQ(batchwin::indexWBfromTemperature(values[i]), i);
    }
    EXPECT_EQ(batchwin::indexWBfromTemperature(4000), batchwin::kWBCustom);
    // Typed custom temperatures.
    const struct {
        const char* typed;
        int value;
        const char* alert;
        bool invalid;
    } temps[] = {
        {"1500", 2000, "Temperature can not be lower than 2000.  1500 has been replaced by 2000",
         false},
        {"", 5500, "", true},
        {"0", 5500, "", true},
        {"60000", 50000,
         "Temperature can not be higher than 50000.  60000 has been replaced by 50000", false},
        {"4000", 4000, "", false},
        {"2000", 2000, "", false},
        {"50000", 50000, "", false},
    };
    for (const auto& c : temps) {
        const auto r = batchwin::checkTemperature(c.typed, 7);
        EXPECT_EQ(r.value, c.value) << c.typed;
        EXPECT_EQ(r.text, QString::number(c.value));
        EXPECT_EQ(r.alert.trimmed(), c.alert) << c.typed;
        EXPECT_EQ(r.invalid, c.invalid) << c.typed;
    }
    // The preview's size: the longer side fills the view.
    int w = 0, h = 0;
    batchwin::previewSize(6000, 4000, 400, w, h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 266);
    batchwin::previewSize(4000, 6000, 400, w, h);
    EXPECT_EQ(w, 266);
    EXPECT_EQ(h, 400);
}

TEST_F(BatchOptionsTest, OutputControlsFollowEachOther) {
    BatchController c;
    c.showWindow();
    // Quality for JPEG only.
    c.selSaveAs->setCurrentIndex(1);
    EXPECT_FALSE(c.stpQuality->isEnabled());
    EXPECT_FALSE(c.lblQuality->isEnabled());
    c.selSaveAs->setCurrentIndex(2);
    EXPECT_TRUE(c.stpQuality->isEnabled());
    // HDR file with the renderings skipped: no format, no renderings.
    EXPECT_FALSE(c.chkSkipTonemapping->isEnabled());
    QTest::mouseClick(c.chkGenerateHDR, Qt::LeftButton);
    EXPECT_TRUE(c.selSaveHDR->isEnabled());
    c.chkSkipTonemapping->setChecked(true);
    for (QWidget* w : std::initializer_list<QWidget*>{c.selSaveAs, c.optProcessOnce,
                                                      c.optProcessMultiple, c.cmbPreset})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Turning the HDR file off turns skipping off too.
    QTest::mouseClick(c.chkGenerateHDR, Qt::LeftButton);
    EXPECT_FALSE(c.chkSkipTonemapping->isChecked());
    EXPECT_TRUE(c.selSaveAs->isEnabled());
    EXPECT_TRUE(c.cmbPreset->isEnabled());
    EXPECT_FALSE(c.selSaveHDR->isEnabled());
    // Exposure spacing.
    EXPECT_FALSE(c.cmbEV->isEnabled());
    EXPECT_EQ(c.cmbEV->currentText(), "2");
    c.chkForceEV->setChecked(true);
    EXPECT_TRUE(c.cmbEV->isEnabled());
    c.optEVWithoutExif->setChecked(true);
    c.cmbEV->setCurrentText("1 1/3");
    const tvbatch::BatchOptions o = c.currentOptions();
    EXPECT_TRUE(o.forceEV);
    EXPECT_EQ(o.evCellTag, 1);
    EXPECT_EQ(o.evIndex, 4);
    // Proportional resizing empties and disables the short edge.
    c.chkResizeOutput->setChecked(true);
    EXPECT_TRUE(c.txtResizeToHeight->isEnabled());
    QTest::mouseClick(c.chkProportionalResizeShortEdge, Qt::LeftButton);
    EXPECT_TRUE(c.txtResizeToHeight->text().isEmpty());
    EXPECT_FALSE(c.txtResizeToHeight->isEnabled());
    // The destination field shows the source folder unless custom.
    EXPECT_EQ(c.txtDestPath->text(), c.sourcePath());
    EXPECT_FALSE(c.btnChooseDest->isEnabled());
}

TEST_F(BatchOptionsTest, MergeSheetAlignmentDeghostingAndWhiteBalance) {
    BatchController c;
    c.showWindow();
    QTest::mouseClick(c.btnMergeOptions, Qt::LeftButton);
    BatchMergePanel* p = c.mergePanel();
    ASSERT_TRUE(p->isVisible());
    // Alignment on turns cropping on; off disables it and keeps its state.
    c.chkCrop->setChecked(false);
    QTest::mouseClick(c.chkAlign, Qt::LeftButton);
    EXPECT_TRUE(c.chkCrop->isChecked());
    EXPECT_TRUE(c.chkCrop->isEnabled());
    QTest::mouseClick(c.chkAlign, Qt::LeftButton);
    EXPECT_TRUE(c.chkCrop->isChecked());
    EXPECT_FALSE(c.chkCrop->isEnabled());
    // Shift: the interface's 12, and 0 means 1 percent.
    EXPECT_EQ(c.txtAlignmentShift->text(), "12%");
    c.sldAlignmentShift->setValue(0);
    EXPECT_EQ(p->getMaxShift(), 1.0f);
    EXPECT_EQ(c.txtAlignmentShift->text(), "1%");
    EXPECT_EQ(c.currentOptions().maxShiftPercent, 1.0f);
    // The deghosting word rides on the knob: left end, middle fifth, right end.
    const QRect s = c.sldDeghostingStrength->geometry();
    p->updateDeghostingStrength(0);
    EXPECT_EQ(c.lblDeghostingStrength->text(), "None");
    EXPECT_EQ(c.lblDeghostingStrength->x(), s.x());
    p->updateDeghostingStrength(50);
    EXPECT_EQ(c.lblDeghostingStrength->text(), "Medium");
    EXPECT_NEAR(c.lblDeghostingStrength->geometry().center().x(), s.x() + s.width() / 2, 1);
    p->updateDeghostingStrength(80);
    EXPECT_EQ(c.lblDeghostingStrength->text(), "Very Strong");
    EXPECT_EQ(c.lblDeghostingStrength->geometry().right(), s.right());
    EXPECT_EQ(c.txtDeghostingStrength->text(), "80");
    // Typed values outside 1..100 are clamped in the field itself.
    for (const auto& [typed, kept] : {std::pair{"150", 100}, {"0", 1}, {"35", 35}}) {
        c.txtDeghostingStrength->setText(typed);
        p->typeDeghostingStrength();
        EXPECT_EQ(c.txtDeghostingStrength->text(), QString::number(kept));
        EXPECT_EQ(c.sldDeghostingStrength->value(), kept);
    }
    // A double click while the sheet is open brings the texts up to date.
    {
        const QSignalBlocker b1(c.sldNR), b2(c.sldAlignmentShift);
        c.sldNR->setValue(100);
        c.sldAlignmentShift->setValue(12);
    }
    NotificationCenter::defaultCenter().post(NotificationName::kSliderDoubleClicked, c.sldNR,
                                             {{"WQSliderID", "sldNR"}});
    EXPECT_EQ(c.txtNR->text(), "100%");
    EXPECT_EQ(c.txtAlignmentShift->text(), "12%");

    // White balance: Tungsten fixes 2850; Custom keeps it editable.
    c.cmbWB->setCurrentIndex(5);
    c.getTemperature();
    EXPECT_EQ(c.valTemperature(), 2850);
    EXPECT_EQ(c.txtTemperature->text(), "2850");
    EXPECT_FALSE(c.txtTemperature->isEnabled());
    c.cmbWB->setCurrentIndex(7);
    c.getTemperature();
    EXPECT_TRUE(c.txtTemperature->isEnabled());
    EXPECT_EQ(c.txtTemperature->text(), "2850");
    // Custom 1500 confirmed: 2000 with the alert naming 1500.
    c.txtTemperature->setText("1500");
    QTest::mouseClick(p->btnHDROK, Qt::LeftButton);
    EXPECT_FALSE(p->isVisible());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0],
              "Note|Temperature can not be lower than 2000.  1500 has been replaced by "
              "2000\r\n\r\n");
    EXPECT_EQ(c.txtTemperature->text(), "2000");
    EXPECT_EQ(c.valTemperature(), 2000);
    EXPECT_EQ(c.currentOptions().temperature, 2000);
    // An empty custom field gives 5500 without an alert.
    c.setMorePreprocessingOptions();
    c.txtTemperature->clear();
    c.okSettingsHDR();
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(c.valTemperature(), 5500);
    EXPECT_EQ(c.txtTemperature->text(), "5500");
    // Auto is not examined.
    c.setMorePreprocessingOptions();
    c.cmbWB->setCurrentIndex(1);
    c.getTemperature();
    c.txtTemperature->setText("abc");
    c.okSettingsHDR();
    EXPECT_EQ(c.valTemperature(), -1);
    // Closed, the sheet no longer listens to double clicks.
    c.txtNR->setText("x");
    NotificationCenter::defaultCenter().post(NotificationName::kSliderDoubleClicked, c.sldNR, {});
    EXPECT_EQ(c.txtNR->text(), "x");
}

// Each sheet opens at its first control, wherever the focus was when it
// last closed: Tab on, Space, OK (or Cancel), and the next opening starts
// over.
TEST_F(BatchOptionsTest, EachSheetOpensAtItsFirstControl) {
    BatchController c;
    c.showWindow();
    c.window()->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(c.window()));
    if (!c.btnAdvancedBrackets->isChecked()) c.btnAdvancedBrackets->click();
    ASSERT_TRUE(c.btnAdvancedOptions->isEnabled());
    const struct {
        const char* name;
        QAbstractButton* opener;
        std::function<QDialog*()> sheet;
        std::function<QAbstractButton*()> close;  // OK, or Cancel
        const char* first;                        // the object name of its first control
    } sheets[] = {
        {"merge options", c.btnMergeOptions, [&] { return c.mergePanel(); },
         [&] { return c.mergePanel()->btnHDROK; }, "chkAlign"},
        {"naming", c.btnNaming, [&] { return c.namingPanel(); },
         [&] { return c.namingPanel()->btnNamingOK; }, nullptr},
        {"advanced", c.btnAdvancedOptions, [&] { return c.advancedPanel(); },
         [&] { return c.advancedPanel()->btnAdvancedCancel; }, nullptr},
    };
    for (const auto& k : sheets) {
        SCOPED_TRACE(k.name);
        QWidget* first = nullptr;
        for (int opening = 0; opening < 3; ++opening) {
            QTest::mouseClick(k.opener, Qt::LeftButton);
            QDialog* sheet = k.sheet();
            ASSERT_TRUE(sheet && sheet->isVisible());
            ASSERT_TRUE(tvtest::waitActive(sheet));
            QWidget* focus = sheet->focusWidget();
            ASSERT_TRUE(focus) << "no control has the focus";
            if (!first) {
                first = focus;
                if (k.first) {
                    EXPECT_EQ(first->objectName().toStdString(), k.first);
                }
            }
            EXPECT_EQ(focus, first)
                << "opening " << opening << " starts at " << focus->objectName().toStdString();
            // Somewhere else in the sheet, a box ticked and back, then closed.
            // Offscreen the sheet may not be the active window: the keys go
            // to its focused control.
            QTest::keyClick(sheet->focusWidget(), Qt::Key_Tab);
            QTest::keyClick(sheet->focusWidget(), Qt::Key_Tab);
            EXPECT_NE(sheet->focusWidget(), first);
            if (qobject_cast<QCheckBox*>(sheet->focusWidget())) {
                QTest::keyClick(sheet->focusWidget(), Qt::Key_Space);
                QTest::keyClick(sheet->focusWidget(), Qt::Key_Space);
            }
            k.close()->click();
            ASSERT_FALSE(sheet->isVisible());
        }
    }
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(" / ").toStdString();
}

TEST_F(BatchOptionsTest, NamingSheetSuffixAndOptions) {
    BatchController c;
    c.showWindow();
    EXPECT_EQ(c.namingOption(), 3);
    QTest::mouseClick(c.btnNaming, Qt::LeftButton);
    BatchNamingPanel* p = c.namingPanel();
    ASSERT_TRUE(p->isVisible());
    // The stored option shows: second row, concatenate on.
    EXPECT_TRUE(p->optNamingRow1->isChecked());
    EXPECT_TRUE(p->chkConcatenate->isChecked());
    EXPECT_FALSE(p->chkShortName->isEnabled());
    EXPECT_EQ(p->lblNamingSample->text(), "IMG_3421_2_3Evoziviz.jpg");
    // First row: the short name box, and the number box only with it.
    p->optNamingRow0->click();
    EXPECT_TRUE(p->chkShortName->isEnabled());
    EXPECT_FALSE(p->chkConcatenate->isEnabled());
    EXPECT_FALSE(p->chkNamingNumberEnds->isEnabled());
    EXPECT_EQ(p->lblNamingSample->text(), "Set01Evoziviz3from_IMG_3421.jpg");
    p->chkShortName->setChecked(true);
    EXPECT_TRUE(p->chkNamingNumberEnds->isEnabled());
    p->chkNamingNumberEnds->setChecked(true);
    EXPECT_EQ(p->lblNamingSample->text(), "Set01.jpg");
    // Not taken until OK.
    EXPECT_EQ(c.namingOption(), 3);
    // Return in the suffix field applies it and stays, as any field: the
    // sheet stays open and nothing is taken until OK.
    p->activateWindow();
    p->txtSuffix->setFocus();
    p->txtSuffix->selectAll();
    QTest::keyClicks(p->txtSuffix, "_ty");
    EXPECT_EQ(p->lblNamingSample->text(), "Set01_ty.jpg") << "the sample misses the typed suffix";
    QTest::keyClicks(p->txtSuffix, "ped");
    QTest::keyClick(p->txtSuffix, Qt::Key_Return);
    QTest::keyClick(p->txtSuffix, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(p->isVisible()) << "Return in the suffix closed the sheet";
    EXPECT_EQ(p->txtSuffix->text(), "_typed");
    EXPECT_EQ(c.namingOption(), 3);
    EXPECT_NE(c.namingSuffix(), "_typed");
    // A suffix of exactly 32 characters passes without a question.
    const QString s32(32, 'a');
    p->txtSuffix->setText(s32);
    QTest::mouseClick(p->btnNamingOK, Qt::LeftButton);
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(c.namingSuffix(), s32);
    EXPECT_EQ(c.namingOption(), 4);
    EXPECT_FALSE(p->isVisible());
    // 33 characters: the note; OK keeps the first 32, Cancel empties it.
    for (const auto& [button, kept] : {std::pair{0, QString(32, 'b')}, {1, QString()}}) {
        answer = button;
        c.setNaming();
        p->txtSuffix->setText(QString(33, 'b'));
        p->optNamingRow1->click();
        p->chkConcatenate->setChecked(false);
        EXPECT_EQ(p->lblNamingSample->text(),
                  "IMG_3421And3more" + QString("Evoziviz") + QString(33, 'b') + ".jpg");
        c.okSettingsNaming();
        ASSERT_FALSE(questions.isEmpty());
        EXPECT_EQ(questions.last(), "Note|Suffix will be shortened to first 32 characters\r\n");
        EXPECT_EQ(c.namingSuffix(), kept);
        EXPECT_EQ(c.namingOption(), 5);
    }
    EXPECT_EQ(questions.size(), 2);
    // The run gets both; the option is stored with the window's settings.
    c.namingSuffix();
    EXPECT_EQ(c.currentOptions().namingOption, 5);
    c.kiesCancel();
    BatchController again;
    again.window();
    EXPECT_EQ(again.namingOption(), 5);
    EXPECT_TRUE(again.namingPanel()->optNamingRow1->isChecked());
    EXPECT_FALSE(again.namingPanel()->chkConcatenate->isChecked());
}

TEST_F(BatchOptionsTest, RawPreviewSizesThreadsAndWhiteBalanceBack) {
    FakeRaw raw;
    raw.install();
    BatchController c;
    c.showWindow();
    UserDefaults::standard().setObject(DefaultsKey::kMaxNumberOfCores, 0);
    // 6000 x 4000, not turned, in a 400-point view: 400 x 266.
    raw.w = 6000;
    raw.h = 4000;
    c.setMorePreprocessingOptions();
    ASSERT_TRUE(c.setPreviewRaw("/nowhere/a.nef"));
    BatchRawPreview* p = c.rawPreview();
    EXPECT_TRUE(p->isVisible());
    EXPECT_FALSE(c.mergePanel()->isVisible());
    EXPECT_EQ(p->qvW(), 400);
    EXPECT_EQ(p->qvH(), 266);
    EXPECT_EQ(raw.askedW, 400);
    EXPECT_EQ(raw.askedH, 266);
    // "MaxNumberOfCores" 0 reaches the conversion as 1.
    EXPECT_EQ(raw.threads, 1);
    EXPECT_EQ(p->wbPreview->pixmap().size(), QSize(400, 266));
    EXPECT_TRUE(p->txtLoadRaw->isHidden());
    // Cancel leaves the white balance as it was and reopens the merge sheet.
    p->cmbPreviewWB->setCurrentIndex(4);
    p->setPreviewWB2();
    EXPECT_EQ(p->previewTemperature(), 7500);
    QTest::mouseClick(p->btnPreviewCancel, Qt::LeftButton);
    EXPECT_EQ(c.valTemperature(), 0);
    EXPECT_EQ(c.cmbWB->currentIndex(), 0);
    EXPECT_TRUE(c.mergePanel()->isVisible());

    // 4000 x 6000 turned (code 6): asked 400 x 266, shown 266 x 400.
    raw.w = 4000;
    raw.h = 6000;
    raw.turn = 6;
    UserDefaults::standard().setObject(DefaultsKey::kMaxNumberOfCores, 64);
    ASSERT_TRUE(c.setPreviewRaw("/nowhere/b.cr2"));
    EXPECT_EQ(raw.askedW, 400);
    EXPECT_EQ(raw.askedH, 266);
    EXPECT_EQ(raw.threads, 32);
    EXPECT_EQ(p->qvW(), 266);
    EXPECT_EQ(p->qvH(), 400);
    EXPECT_EQ(p->wbPreview->pixmap().size(), QSize(266, 400));
    // Shade confirmed: 7500 and "Shade" in the merge sheet.
    p->cmbPreviewWB->setCurrentIndex(4);
    p->setPreviewWB2();
    QTest::mouseClick(p->btnApply, Qt::LeftButton);
    EXPECT_EQ(raw.temperature, 7500);
    QTest::mouseClick(p->btnPreviewOK, Qt::LeftButton);
    EXPECT_EQ(c.valTemperature(), 7500);
    EXPECT_EQ(c.cmbWB->currentText(), "Shade");
    EXPECT_FALSE(c.txtTemperature->isEnabled());

    // A custom 4000 comes back as "Custom", editable, showing 4000.
    ASSERT_TRUE(c.setPreviewRaw("/nowhere/b.cr2"));
    EXPECT_EQ(p->cmbPreviewWB->currentText(), "Shade");
    p->cmbPreviewWB->setCurrentIndex(7);
    p->setPreviewWB2();
    EXPECT_TRUE(p->txtPreviewTemperature->isEnabled());
    // An empty custom value is refused before any conversion.
    p->txtPreviewTemperature->clear();
    const int before = raw.calls;
    p->applyWB();
    EXPECT_EQ(raw.calls, before);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].startsWith("Error|Invalid value for temperature."))
        << alerts[0].toStdString();
    p->txtPreviewTemperature->setText("4000");
    p->applyWB();
    EXPECT_EQ(raw.temperature, 4000);
    p->done(1);
    EXPECT_EQ(c.valTemperature(), 4000);
    EXPECT_EQ(c.cmbWB->currentText(), "Custom");
    EXPECT_TRUE(c.txtTemperature->isEnabled());
    EXPECT_EQ(c.txtTemperature->text(), "4000");

    // No readable raw file: nothing happens, the merge sheet stays.
    raw.w = 0;
    c.setMorePreprocessingOptions();
    p->hide();
    EXPECT_FALSE(c.setPreviewRaw("/nowhere/c.txt"));
    EXPECT_TRUE(c.mergePanel()->isVisible());
    EXPECT_FALSE(p->isVisible());
}

// The red over blue of the preview of a raw file at a custom temperature.
double previewRedOverBlue(BatchRawPreview* p, int kelvin, const std::string& name) {
    p->cmbPreviewWB->setCurrentIndex(7);
    p->setPreviewWB2();
    p->txtPreviewTemperature->setText(QString::number(kelvin));
    p->applyWB();
    const QImage img = p->wbPreview->pixmap().toImage().convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(img.width(), p->qvW());
    EXPECT_EQ(img.height(), p->qvH());
    double r = 0, b = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            r += qRed(px);
            b += qBlue(px);
        }
    QDir().mkpath(q(tvtest::build_dir() / "screens"));
    img.save(q(tvtest::build_dir() / "screens" /
               ("rawpreview_" + name + "_" + std::to_string(kelvin) + ".png")));
    return r / std::max(1.0, b);
}

TEST_F(BatchOptionsTest, RawPreviewOfTheKodakFileAtTwoTemperatures) {
    TV_REQUIRE_TESTDATA();
    BatchController c;
    c.showWindow();
    // The Kodak file, read in place: the preview shows it at the view's
    // size at either temperature. (The only fully decodable raw file of
    // the test data; its camera has no colour matrix, so the conversion
    // keeps the camera's own balance for it: what the temperature asks of
    // the conversion is checked with a fake converter above.)
    c.setMorePreprocessingOptions();
    ASSERT_TRUE(c.setPreviewRaw(q(tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC")));
    BatchRawPreview* p = c.rawPreview();
    EXPECT_GT(p->qvW(), 0);
    for (int kelvin : {3000, 9000}) {
        const double ratio = previewRedOverBlue(p, kelvin, "kdc");
        EXPECT_GT(ratio, 0.2) << kelvin;
        EXPECT_LT(ratio, 5.0) << kelvin;
        // A picture, not a blank: the preview's pixels vary.
        const QImage img = p->wbPreview->pixmap().toImage();
        EXPECT_NE(img.pixel(img.width() / 4, img.height() / 4),
                  img.pixel(3 * img.width() / 4, 3 * img.height() / 4));
    }
    p->done(1);
    EXPECT_EQ(c.valTemperature(), 9000);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
}

TEST_F(BatchOptionsTest, CustomSettingsEditedInTheSettingsPanel) {
    installFakeControllers();
    const QByteArray edited(240, '\x01');
    int answerCode = 1;
    QVariantMap handed;
    QVariantList evList;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* panel = qobject_cast<FakeSettingsAdjustments*>(&w);
        EXPECT_NE(panel, nullptr);
        if (!panel) return 0;
        EXPECT_EQ(panel->nibType(), 2);
        handed = panel->customSettings;
        evList = panel->evList;
        panel->customSettings = {{"PresetMethod", handed.value("PresetMethod")},
                                 {"PresetParam", edited},
                                 {"IndexBlendWithPhoto", 9}};
        return answerCode;
    });
    BatchController c;
    c.window();
    c.optProcessMultiple->setChecked(true);
    BatchRenderingsPanel* p = c.renderingsPanel();
    // New custom settings: the panel opens for the method without settings.
    p->cmbMultSettingsCustom->setCurrentIndex(0);
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    EXPECT_EQ(handed.value("PresetMethod").toInt(), 1);
    EXPECT_TRUE(handed.value("PresetParam").isNull());
    ASSERT_EQ(evList.size(), 19);
    EXPECT_EQ(evList[0].toMap().value("TitleDisplayedEV").toString(), "-9 EV");
    ASSERT_EQ(c.renderings().size(), 1u);
    EXPECT_EQ(c.renderings()[0].presetParam, edited);
    // Cancelled: nothing added.
    answerCode = 0;
    QTest::mouseClick(p->btnMultSettingsSetCustom, Qt::LeftButton);
    EXPECT_EQ(c.renderings().size(), 1u);
    // Editing the selected custom entry hands its settings and takes the
    // panel's back; a preset entry cannot be edited.
    p->cmbMultSettingsPreset->setCurrentText("Detailed");
    QTest::mouseClick(p->btnMultSettingsAddPreset, Qt::LeftButton);
    p->tblMultSettings->selectRow(1);
    EXPECT_FALSE(p->btnMultSettingsUpdate->isEnabled());
    p->tblMultSettings->selectRow(0);
    EXPECT_TRUE(p->btnMultSettingsUpdate->isEnabled());
    answerCode = 1;
    const QByteArray second(240, '\x02');
    ModalRunner::setResponder([&](WindowController& w) {
        auto* panel = qobject_cast<FakeSettingsAdjustments*>(&w);
        handed = panel->customSettings;
        panel->customSettings = {{"PresetMethod", 1}, {"PresetParam", second}};
        return 1;
    });
    QTest::mouseClick(p->btnMultSettingsUpdate, Qt::LeftButton);
    EXPECT_EQ(handed.value("PresetParam").toByteArray(), edited);
    ASSERT_EQ(c.renderings().size(), 2u);
    EXPECT_EQ(c.renderings()[0].presetParam, second);
    EXPECT_EQ(c.renderings()[0].presetName, "Zizudir Evoziviz Custom Settings 01");
    EXPECT_EQ(c.renderings()[1].presetName, "Detailed");
    ModalRunner::setResponder({});
    removeFakeControllers();
}

TEST_F(BatchOptionsTest, RunsWithMergeSheetNamingAndResizing) {
    TV_REQUIRE_TESTDATA();
    const fs::path venice = copyBrackets("venice_handheld_aeb");
    BatchController c;
    prepareRun(c, venice, -1);
    // Merge sheet: deghosting; an OpenEXR file beside the rendering.
    c.setMorePreprocessingOptions();
    c.chkGhost->setChecked(true);
    c.mergePanel()->updateDeghostingStrength(60);
    c.okSettingsHDR();
    c.chkGenerateHDR->setChecked(true);
    c.selSaveHDR->setCurrentIndex(1);
    // Naming option 5 with a suffix; long edge 300.
    c.setNaming();
    c.namingPanel()->optNamingRow1->setChecked(true);
    c.namingPanel()->chkConcatenate->setChecked(false);
    c.namingPanel()->txtSuffix->setText("_v");
    c.okSettingsNaming();
    ASSERT_EQ(c.namingOption(), 5);
    c.chkResizeOutput->setChecked(true);
    c.txtResizeToWidth->setText("300");
    c.chkProportionalResizeShortEdge->setChecked(true);
    c.stuurOK();
    ASSERT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
    ASSERT_TRUE(waitFor([&] { return !c.isRunning(); }));
    ASSERT_TRUE(c.reportText().contains("*** Batch successfully completed ***"))
        << c.reportText().toStdString();
    const QString results = q(venice / "TonvantaraResults1");
    const QStringList exr = QDir(results).entryList({"*.exr"}, QDir::Files);
    ASSERT_EQ(exr, QStringList({"IMG_4209And2more_v.exr"}));
    if (tvtest::have_tool("exrheader")) {
        const auto h = tvtest::run_tool({"exrheader", (results + "/" + exr[0]).toStdString()});
        EXPECT_EQ(h.exitCode, 0) << h.err;
    }
    const QStringList jpg = QDir(results).entryList({"*.jpg"}, QDir::Files);
    ASSERT_EQ(jpg.size(), 1);
    EXPECT_TRUE(QRegularExpression("^IMG_4209And2more.*_v\\.jpg$").match(jpg[0]).hasMatch())
        << jpg[0].toStdString();
    if (tvtest::have_tool("identify")) {
        const auto id = tvtest::run_tool(
            {"identify", "-format", "%[fx:max(w,h)]", (results + "/" + jpg[0]).toStdString()});
        EXPECT_EQ(id.out, "300");
    }
}

TEST_F(BatchOptionsTest, ScreensOfTheSheets) {
    FakeRaw raw;
    raw.install();
    raw.w = 3000;
    raw.h = 2000;
    const QString screens = screensDir();
    for (const char* scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        useScheme(scheme);
        BatchController c;
        c.showWindow();
        const QString base = screens + "/batchoptions_";
        c.setMorePreprocessingOptions();
        c.chkAlign->setChecked(true);
        c.chkGhost->setChecked(true);
        c.mergePanel()->updateDeghostingStrength(50);
        EXPECT_TRUE(c.mergePanel()->grab().save(base + "merge_" + scheme + ".png"));
        c.okSettingsHDR();
        c.setNaming();
        EXPECT_TRUE(c.namingPanel()->grab().save(base + "naming_" + scheme + ".png"));
        c.namingPanel()->done(0);
        c.setMorePreprocessingOptions();
        ASSERT_TRUE(c.setPreviewRaw("/nowhere/a.nef"));
        EXPECT_TRUE(c.rawPreview()->grab().save(base + "rawpreview_" + scheme + ".png"));
        c.rawPreview()->done(0);
        c.mergePanel()->done(1);
        EXPECT_TRUE(c.window()->grab().save(base + "window_" + scheme + ".png"));
    }
}
