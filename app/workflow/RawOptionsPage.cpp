/*
 * Lets the user choose how a single raw file is converted: white balance, colour space, fusion and
 * lens correction, with a sheet that previews the white balance. prepareForRaw resets the page for
 * a file and looks up its lenses; singleRawProcessingOptions then gathers the choices into the map
 * whose keys RawController reads. The sheet works on its own copy of the temperature,
 * previewTemperature_, and the page's valTemperature_ takes it over only when the sheet ends with
 * code 1. Conversions for the preview run inside the call that asks for them, so the controls are
 * updated before and after each one.
 */
#include "RawOptionsPage.h"

#include "Alerts.h"
#include "MetaData.h"
#include "MiscUtils.h"
#include "RawWhiteBalance.h"
#include "RawWhiteBalancePanel.h"
#include "wq_raw.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

constexpr int kPreviewSide = 300;

int32_t word(const QByteArray& rec, int slot) {
    int32_t v = 0;
    if (rec.size() >= 4 * (slot + 1)) std::memcpy(&v, rec.constData() + 4 * slot, 4);
    return v;
}

// The whole-number quotient of a rational as a float (the fraction dropped).
float quotient(const QByteArray& rec, int slot) {
    const int32_t n = word(rec, slot), d = word(rec, slot + 1);
    // The division is done on integers before the cast: 560000 over 100000 gives 5.0, not 5.6. A
    // denominator below 1 gives 0, which also covers a record too short to hold it.
    return d < 1 ? 0.0f : float(n / d);
}

// At most 64 bytes are copied into 65 zeroed ones, so the text ends in a zero byte even when the
// field is full. A record too short for the field gives all zeros.
QByteArray text65(const QByteArray& rec, int offset) {
    QByteArray t(65, '\0');
    if (rec.size() >= offset + 64) std::memcpy(t.data(), rec.constData() + offset, 64);
    return t;
}

}  // namespace

RawOptionsPage::RawOptionsPage(QWidget* parent) : QWidget(parent) {
    setObjectName("boxRawOptions");
    auto* g = new QGridLayout(this);
    cmbWB_ = new QComboBox;
    fillWBMenu(cmbWB_);
    txtTemperature_ = new QLineEdit;
    txtTemperature_->setFixedWidth(70);
    txtTemperature_->setEnabled(false);
    btnPreview_ = new QPushButton(tr("Preview..."));
    cmbOutColor_ = new QComboBox;
    cmbOutColor_->addItems({"sRGB", "Adobe RGB", "ProPhoto RGB"});
    cmbOutColor_->setCurrentIndex(1);
    chkEnableFusion_ = new QCheckBox(tr("Enable exposure fusion of the raw file"));
    chkLensCorrection_ = new QCheckBox(tr("Lens correction"));
    cmbLens_ = new QComboBox;
    g->addWidget(new QLabel(tr("White balance:")), 0, 0);
    g->addWidget(cmbWB_, 0, 1);
    g->addWidget(txtTemperature_, 0, 2);
    g->addWidget(new QLabel("K"), 0, 3);
    g->addWidget(btnPreview_, 0, 4);
    g->addWidget(new QLabel(tr("Color space:")), 1, 0);
    g->addWidget(cmbOutColor_, 1, 1);
    g->addWidget(chkEnableFusion_, 2, 0, 1, 5);
    g->addWidget(chkLensCorrection_, 3, 0);
    g->addWidget(cmbLens_, 3, 1, 1, 4);
    chkLensCorrection_->hide();
    cmbLens_->hide();
    // activated fires only when the user picks an entry, so the setCurrentIndex calls elsewhere do
    // not run these handlers. toggled, used for the lens check box, also fires when the code
    // changes the state.
    connect(cmbWB_, &QComboBox::activated, this, [this] { setWB(); });
    connect(txtTemperature_, &QLineEdit::editingFinished, this, [this] { getTemperature(); });
    connect(btnPreview_, &QPushButton::clicked, this, [this] { setPreviewRaw(); });
    connect(chkLensCorrection_, &QCheckBox::toggled, this, [this] { changeLensCorrection(); });
    buildSheet();
}

// Handlers compare the menu position with fixed numbers (7 is the typed temperature), so the order
// of the titles is part of the contract.
void RawOptionsPage::fillWBMenu(QComboBox* menu) {
    menu->clear();
    menu->addItems(RawWhiteBalance::titles());
    menu->setCurrentIndex(0);
}

void RawOptionsPage::buildSheet() {
    rawPreview_ = new QDialog(this);
    rawPreview_->setObjectName("rawPreview");
    rawPreview_->setWindowTitle(tr("White Balance Preview"));
    auto* v = new QVBoxLayout(rawPreview_);
    wbPreview_ = new QLabel;
    wbPreview_->setFixedSize(kPreviewSide, kPreviewSide);
    wbPreview_->setAlignment(Qt::AlignCenter);
    v->addWidget(wbPreview_, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    cmbPreviewWB_ = new QComboBox;
    fillWBMenu(cmbPreviewWB_);
    txtPreviewTemperature_ = new QLineEdit;
    txtPreviewTemperature_->setFixedWidth(70);
    btnApplyWB_ = new QPushButton(tr("Apply"));
    btnApplyWB_->setCheckable(true);
    row->addWidget(new QLabel(tr("White balance:")));
    row->addWidget(cmbPreviewWB_);
    row->addWidget(txtPreviewTemperature_);
    row->addWidget(new QLabel("K"));
    row->addWidget(btnApplyWB_);
    v->addLayout(row);
    auto* status = rawPreviewBusyRow(&txtLoadRaw_, &txtRefresh_);
    btnPreviewCancel_ = new QPushButton(tr("Cancel"));
    btnPreviewOK_ = new QPushButton(tr("OK"));
    btnPreviewOK_->setDefault(true);
    status->addWidget(btnPreviewCancel_);
    status->addWidget(btnPreviewOK_);
    v->addLayout(status);
    connect(cmbPreviewWB_, &QComboBox::activated, this, [this] { setPreviewWB(); });
    connect(btnApplyWB_, &QPushButton::clicked, this, [this] { applyWB(); });
    connect(btnPreviewOK_, &QPushButton::clicked, this, [this] { okRawPreview(); });
    connect(btnPreviewCancel_, &QPushButton::clicked, this, [this] { cancelRawPreview(); });
}

// The menu goes back to its first entry before getTemperature runs, because that call derives
// valTemperature_ from the entry selected at that moment. The metadata is used for the lens lookup
// only and is not kept.
void RawOptionsPage::prepareForRaw(const QString& path, const QByteArray& rawInfo,
                                   const QByteArray& metadata) {
    path_ = path;
    rawInfoData_ = rawInfo;
    fillWBMenu(cmbWB_);
    fillWBMenu(cmbPreviewWB_);
    txtTemperature_->clear();
    txtTemperature_->setEnabled(false);
    cmbOutColor_->setCurrentIndex(1);
    getTemperature();
    lensLookup(path, metadata);
}

void RawOptionsPage::lensLookup(const QString& path, const QByteArray& metadata) {
    chkLensCorrection_->hide();
    chkLensCorrection_->setEnabled(false);
    cmbLens_->hide();
    cmbLens_->setEnabled(false);
    cmbLens_->clear();
    lensItems_.clear();
    // A photograph without an answer must not keep the previous one's lens.
    lensCorrectionInfo_.clear();
    QVariantMap lens{{"FocalLength", quotient(metadata, 10)},
                     {"Aperture", quotient(metadata, 2)},
                     {"CameraModel", text65(metadata, 92)},
                     {"LensInfo", text65(metadata, 176)}};
    const QVariantMap answer = MetaData::getMatchingAndCompatibleLensesForFile(path, lens);
    if (answer.isEmpty()) return;
    const QString status = answer.value("LensesFoundStatus").toString();
    const QStringList exact = answer.value("ExactMatchLenses").toStringList();
    const QStringList compatible = answer.value("CompatibleLenses").toStringList();
    // The lens controls appear only for these two statuses and when at least one list has an
    // entry. Any other non-empty answer still stores the lens description, with index -1.
    if ((status == "UniqueExactMatch" || status == "MultipleMatchesOrCompatible") &&
        !(exact.isEmpty() && compatible.isEmpty())) {
        if (!exact.isEmpty()) lens["ExactMatchLenses"] = exact;
        if (!compatible.isEmpty()) lens["CompatibleLenses"] = compatible;
        chkLensCorrection_->show();
        chkLensCorrection_->setEnabled(true);
        chkLensCorrection_->setChecked(true);
        cmbLens_->show();
        // This has to follow setChecked(true): that call can emit toggled, and
        // changeLensCorrection would then enable the menu even for a unique match.
        cmbLens_->setEnabled(status != "UniqueExactMatch");
        lensItems_ = RawWhiteBalance::lensMenuItems(exact, compatible);
        // An empty item becomes a separator, which takes up a position in the combo box as well.
        // Menu positions therefore stay equal to positions in lensItems_, as lensIndexOnConfirm is
        // given both.
        for (const QString& item : lensItems_)
            if (item.isEmpty())
                cmbLens_->insertSeparator(cmbLens_->count());
            else
                cmbLens_->addItem(item);
        lens["LensCorrectionIndex"] = 0;
    } else {
        lens["LensCorrectionIndex"] = -1;
    }
    lensCorrectionInfo_ = lens;
}

void RawOptionsPage::changeLensCorrection() {
    // isHidden reports an explicit hide, not whether the widget is on screen, so the test also
    // holds while the page itself is not shown.
    if (!chkLensCorrection_->isHidden()) cmbLens_->setEnabled(chkLensCorrection_->isChecked());
}

// Also updates the stored lens index from the current menu choice, so calling it changes the
// page's state. Temperature is whatever the field shows, and an empty field gives 0;
// RawController::temperatureForWB uses it only for choice 7.
QVariantMap RawOptionsPage::singleRawProcessingOptions() {
    if (!chkLensCorrection_->isHidden() && !lensCorrectionInfo_.isEmpty())
        lensCorrectionInfo_["LensCorrectionIndex"] = RawWhiteBalance::lensIndexOnConfirm(
            chkLensCorrection_->isChecked(), cmbLens_->currentIndex(), lensItems_);
    QVariantMap o{
        {"EnableFusion", chkEnableFusion_->isChecked() ? 1 : 0},
        {"RawConversionSettings",
         QVariantMap{{"WB", cmbWB_->currentIndex()},
                     {"Temperature", txtTemperature_->text().trimmed().toInt()},
                     {"OutputColorSpace", cmbOutColor_->currentIndex()},
                     // Without a lens answer the conversion decides by itself.
                     {"ApplyLensCorrection",
                      chkLensCorrection_->isHidden() || chkLensCorrection_->isChecked() ? 1 : 0}}}};
    if (!lensCorrectionInfo_.isEmpty()) o["LensCorrectionInfo"] = lensCorrectionInfo_;
    return o;
}

void RawOptionsPage::setWB() {
    getTemperature();
}

// For choice 7 the typed text is the source and is not clamped here; text that is not a number
// gives 0. For the other choices the direction is reversed and the field is overwritten, with
// values of 0 or less shown as blank.
int RawOptionsPage::getTemperature() {
    const int i = cmbWB_->currentIndex();
    if (i == 7) {
        txtTemperature_->setEnabled(true);
        valTemperature_ = txtTemperature_->text().trimmed().toInt();
    } else {
        valTemperature_ = RawWhiteBalance::temperatureForIndex(i);
        txtTemperature_->setEnabled(false);
        txtTemperature_->setText(valTemperature_ > 0 ? QString::asprintf("%d", valTemperature_)
                                                     : QString());
    }
    return valTemperature_;
}

void RawOptionsPage::selectTemperature(QComboBox* menu, int t) {
    menu->setCurrentIndex(RawWhiteBalance::indexForTemperature(t));
}

// Does nothing without a path or a complete RawInfo. The sheet starts from the page's current
// temperature, which also discards what an earlier cancelled preview left, and it opens only if
// the first conversion succeeds.
void RawOptionsPage::setPreviewRaw() {
    if (path_.isEmpty() || rawInfoData_.size() < qsizetype(sizeof(RawInfo))) return;
    txtLoadRaw_->show();
    RawInfo info;
    std::memcpy(&info, rawInfoData_.constData(), sizeof info);
    const QSize s = RawWhiteBalance::previewSize(kPreviewSide, info.v[0], info.v[1]);
    wPreviewWB_ = s.width();
    hPreviewWB_ = s.height();
    previewTemperature_ = valTemperature_;
    selectTemperature(cmbPreviewWB_, previewTemperature_);
    txtPreviewTemperature_->setEnabled(cmbPreviewWB_->currentIndex() == 7);
    txtPreviewTemperature_->setText(
        previewTemperature_ > 0 ? QString::asprintf("%d", previewTemperature_) : QString());
    const bool ok = convertRawForWhiteBalancePreview();
    txtLoadRaw_->hide();
    if (ok) {
        MiscUtils skin;
        skin.setColorSchemeForWindows({rawPreview_});
        rawPreview_->open();
    }
}

// Records the choice without converting; a new picture waits for applyWB. The Apply button is
// released only if the temperature really changed, so picking the same entry again leaves it as it
// was.
void RawOptionsPage::setPreviewWB() {
    const int before = previewTemperature_;
    const int i = cmbPreviewWB_->currentIndex();
    if (i == 7) {
        txtPreviewTemperature_->setEnabled(true);
        previewTemperature_ = txtPreviewTemperature_->text().trimmed().toInt();
    } else {
        previewTemperature_ = RawWhiteBalance::temperatureForIndex(i);
        txtPreviewTemperature_->setEnabled(false);
        txtPreviewTemperature_->setText(
            previewTemperature_ > 0 ? QString::asprintf("%d", previewTemperature_) : QString());
    }
    if (previewTemperature_ != before) btnApplyWB_->setChecked(false);
}

void RawOptionsPage::applyWB() {
    const int i = cmbPreviewWB_->currentIndex();
    const int typed = txtPreviewTemperature_->text().trimmed().toInt();
    // Choices 0 and 1 have no temperature in the field, so they skip the checks and keep the value
    // setPreviewWB stored. For presets the field holds the preset's own number; an entry below 1
    // stops here with the old preview in place.
    if (i > 1) {
        if (typed < 1) {
            Alerts::show(tr("Error"),
                         tr("Invalid value for temperature.\r\n\r\nPlease enter a numeric value "
                            "between 2000 and 50000, or select another setting than Custom for "
                            "the White Balance"),
                         tr("OK"));
            return;
        }
        const int c = RawWhiteBalance::clampTemperature(typed);
        if (c != typed) {
            txtPreviewTemperature_->setText(QString::number(c));
            const QString note =
                c == 2000 ? tr("Temperature can not be lower than 2000.  %1 has been replaced by "
                               "2000\r\n\r\n")
                          : tr("Temperature can not be higher than 50000.  %1 has been replaced "
                               "by 50000\r\n\r\n");
            Alerts::show(tr("Note"), note.arg(typed), tr("OK"));
        }
        previewTemperature_ = c;
    }
    txtRefresh_->show();
    const QList<QWidget*> controls = {cmbPreviewWB_, txtPreviewTemperature_, btnPreviewCancel_,
                                      btnPreviewOK_};
    for (QWidget* w : controls) w->setEnabled(false);
    convertRawForWhiteBalancePreview();
    txtRefresh_->hide();
    for (QWidget* w : controls) w->setEnabled(true);
    // The loop above enabled every control in the list, so the temperature field is put back to
    // being editable for choice 7 only.
    txtPreviewTemperature_->setEnabled(i == 7);
}

bool RawOptionsPage::convertRawForWhiteBalancePreview() {
    if (wPreviewWB_ < 10 || hPreviewWB_ < 10 || path_.isEmpty()) return false;
    RawInfo info;
    std::memcpy(&info, rawInfoData_.constData(), sizeof info);
    // For these three values the picture is turned on its side, so the expected size has its sides
    // swapped: 300 by 200 becomes 200 by 300. convertPreview is still given the unswapped size.
    const int flip = info.v[18];
    const bool turn = flip == 4 || flip == 5 || flip == 6;
    requested_ = turn ? QSize(hPreviewWB_, wPreviewWB_) : QSize(wPreviewWB_, hPreviewWB_);
    QSize actual;
    const QByteArray px =
        RawWhiteBalance::convertPreview(path_, rawInfoData_, {wPreviewWB_, hPreviewWB_},
                                        cmbOutColor_->currentIndex(), previewTemperature_, &actual);
    if (px.isEmpty()) return false;
    // Corrects the height to the proportions really delivered, for the next conversion: with a
    // width of 300 and a result of 150 by 100 it becomes 300 / 1.5 = 200. Turned and upright
    // results keep the old height.
    if (!turn && actual.height() > 0 && actual.height() < actual.width())
        hPreviewWB_ = int(wPreviewWB_ / (double(actual.width()) / actual.height()));
    // The QImage built on px only borrows its bytes, and px is gone when this method returns, so
    // copy() is needed to keep image_ valid. The row length is given because rows are packed: 101
    // pixels take 303 bytes, where QImage would otherwise assume rows aligned to 4 bytes, 304.
    image_ = QImage(reinterpret_cast<const uchar*>(px.constData()), actual.width(), actual.height(),
                    actual.width() * 3, QImage::Format_RGB888)
                 .copy();
    // The view keeps its place and takes the preview's proportions.
    const QSize shown = image_.size().scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio);
    wbPreview_->setFixedSize(shown);
    wbPreview_->setPixmap(
        QPixmap::fromImage(image_.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    return true;
}

// Null until a conversion has succeeded; after a failed one it is still the previous picture.
const QImage& RawOptionsPage::previewImage() const {
    return image_;
}

// With any code but 1 valTemperature_ stays as it was before the sheet opened, and the page's menu
// and field are set from it again in both cases.
void RawOptionsPage::rawPreviewDidEnd(int code) {
    rawPreview_->hide();
    if (code == 1) valTemperature_ = previewTemperature_;
    selectTemperature(cmbWB_, valTemperature_);
    if (cmbPreviewWB_->currentIndex() == 7) txtTemperature_->setEnabled(false);
    txtTemperature_->setText(valTemperature_ > 0 ? QString::asprintf("%d", valTemperature_)
                                                 : QString());
}
