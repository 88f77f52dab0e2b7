/*
 * Runs the white-balance row of a bracketed set and the sheet where a choice is previewed and
 * given to some or all photographs. entries_ is the shared state: updateGlobalWB creates it and
 * overwrites every entry from the row, the sheet's Apply button changes one group, and reloadTable
 * redraws the list from it. Three temperatures stay apart: valTemperature_ for the row,
 * previewTemperature_ for the picture and applyTemperature_ for the next Apply. setPreviewRaw
 * saves entries_ before it opens the sheet, cancelRawPreview puts the saved list back, and
 * rawPreviewDidEnd brings the row into line with the outcome. Conversions run synchronously on the
 * calling thread.
 */
#include "RawWhiteBalancePanel.h"

#include "MiscUtils.h"
#include "RawWhiteBalance.h"
#include "wq_raw.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

// Both the side of the square view and the longer side asked of the conversion.
constexpr int kPreviewSide = 320;

// Follows the system's language, not the application's translation, and decides between "IL" and
// "EV" in the exposure labels.
bool isFrench() {
    return QLocale::system().name().left(2).toLower() == "fr";
}

}  // namespace

// Both out pointers must be valid. The labels come back hidden, and the caller shows one around a
// slow step; they get a parent widget once the returned row is added to an installed layout.
QHBoxLayout* rawPreviewBusyRow(QLabel** loading, QLabel** refreshing) {
    auto* row = new QHBoxLayout;
    *loading = new QLabel(QObject::tr("Loading raw file..."));
    *refreshing = new QLabel(QObject::tr("Refreshing..."));
    MiscUtils skin;
    QPalette pal = (*refreshing)->palette();
    pal.setColor(QPalette::WindowText, skin.getColorForRefresh());
    for (QLabel* note : {*loading, *refreshing}) {
        note->setPalette(pal);
        note->hide();
        row->addWidget(note);
    }
    row->addStretch(1);
    return row;
}

RawWhiteBalancePanel::RawWhiteBalancePanel(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    cmbWB_ = new QComboBox;
    cmbWB_->setObjectName("cmbWB");
    txtTemperature_ = new QLineEdit;
    txtTemperature_->setFixedWidth(64);
    // The range starts at 0 rather than 2000 so that a low number still counts as finished input
    // and typed() can raise it: 500 becomes 2000.
    txtTemperature_->setValidator(new QIntValidator(0, 99999, txtTemperature_));
    btnPreviewWB_ = new QPushButton(tr("Preview..."));
    row->addWidget(cmbWB_, 1);
    row->addWidget(txtTemperature_);
    row->addWidget(new QLabel("K"));
    row->addWidget(btnPreviewWB_);
    buildWhiteBalanceMenu(cmbWB_, false);
    txtTemperature_->setEnabled(false);
    buildSheet();
    // activated fires on a user's choice only, so the setCurrentIndex calls elsewhere in this
    // class do not rerun updateGlobalWB and overwrite the entries.
    connect(cmbWB_, &QComboBox::activated, this, [this] { updateGlobalWB(); });
    connect(txtTemperature_, &QLineEdit::editingFinished, this, [this] {
        if (cmbWB_->currentIndex() != 7) return;
        // Must come before updateGlobalWB, which for Custom leaves valTemperature_ alone when the
        // field already has text.
        valTemperature_ = typed(txtTemperature_);
        updateGlobalWB();
    });
    connect(btnPreviewWB_, &QPushButton::clicked, this, [this] { setPreviewRaw(); });
}

// The sheet has two independent halves: the left menu and field change only the picture, the right
// ones only prepare what the Apply button writes into entries_.
void RawWhiteBalancePanel::buildSheet() {
    rawPreview_ = new QDialog(this);
    rawPreview_->setObjectName("rawPreview");
    rawPreview_->setWindowTitle(tr("White Balance"));
    auto* h = new QHBoxLayout(rawPreview_);
    auto* left = new QVBoxLayout;
    wbPreview_ = new QLabel;
    wbPreview_->setFixedSize(kPreviewSide, kPreviewSide);
    wbPreview_->setAlignment(Qt::AlignCenter);
    left->addWidget(wbPreview_, 0, Qt::AlignCenter);
    auto* prow = new QHBoxLayout;
    cmbPreviewWB_ = new QComboBox;
    buildWhiteBalanceMenu(cmbPreviewWB_, false);
    txtPreviewTemperature_ = new QLineEdit;
    txtPreviewTemperature_->setFixedWidth(64);
    txtPreviewTemperature_->setValidator(new QIntValidator(0, 99999, txtPreviewTemperature_));
    prow->addWidget(new QLabel(tr("Preview:")));
    prow->addWidget(cmbPreviewWB_, 1);
    prow->addWidget(txtPreviewTemperature_);
    prow->addWidget(new QLabel("K"));
    left->addLayout(prow);
    auto* busy = rawPreviewBusyRow(&txtLoadRaw_, &txtRefresh_);
    left->addLayout(busy);
    h->addLayout(left);

    auto* right = new QVBoxLayout;
    auto* arow = new QHBoxLayout;
    cmbApplyWB_ = new QComboBox;
    buildWhiteBalanceMenu(cmbApplyWB_, false);
    txtApplyTemperature_ = new QLineEdit;
    txtApplyTemperature_->setFixedWidth(64);
    txtApplyTemperature_->setValidator(new QIntValidator(0, 99999, txtApplyTemperature_));
    arow->addWidget(new QLabel(tr("Apply:")));
    arow->addWidget(cmbApplyWB_, 1);
    arow->addWidget(txtApplyTemperature_);
    arow->addWidget(new QLabel("K"));
    right->addLayout(arow);
    auto* grow = new QHBoxLayout;
    cmbPhotosToApplyWB_ = new QComboBox;
    // The item positions are the group numbers passed to applyToGroup (0 all, 1 under, 2 normal
    // and over), so this order must not change.
    cmbPhotosToApplyWB_->addItems(
        {tr("All photos"), tr("Underexposed photos"), tr("Normal & overexposed photos")});
    btnApply_ = new QPushButton(tr("Apply"));
    grow->addWidget(new QLabel(tr("To:")));
    grow->addWidget(cmbPhotosToApplyWB_, 1);
    grow->addWidget(btnApply_);
    right->addLayout(grow);
    tbl_ = new QTableWidget(0, 3);
    tbl_->setObjectName("tblWhiteBalanceInfoPerPhoto");
    tbl_->setHorizontalHeaderLabels({tr("Photo"), tr("White Balance"), tr("Temperature")});
    tbl_->verticalHeader()->hide();
    // The table only displays entries_; an edit made in a cell would be lost at the next
    // reloadTable.
    tbl_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl_->setSelectionMode(QAbstractItemView::NoSelection);
    tbl_->horizontalHeader()->setStretchLastSection(true);
    tbl_->setMinimumWidth(340);
    right->addWidget(tbl_, 1);
    auto* brow = new QHBoxLayout;
    btnPreviewCancel_ = new QPushButton(tr("Cancel"));
    btnPreviewOK_ = new QPushButton(tr("OK"));
    btnPreviewOK_->setDefault(true);
    brow->addStretch(1);
    brow->addWidget(btnPreviewCancel_);
    brow->addWidget(btnPreviewOK_);
    right->addLayout(brow);
    h->addLayout(right);

    connect(cmbPreviewWB_, &QComboBox::activated, this, [this] { setPreviewWB(); });
    connect(txtPreviewTemperature_, &QLineEdit::editingFinished, this,
            [this] { typePreviewTemperature(); });
    connect(cmbApplyWB_, &QComboBox::activated, this, [this] { chooseApplyWB(); });
    connect(txtApplyTemperature_, &QLineEdit::editingFinished, this,
            [this] { typeApplyTemperature(); });
    connect(btnApply_, &QPushButton::clicked, this, [this] { applyWhiteBalancePerPhoto(); });
    connect(btnPreviewOK_, &QPushButton::clicked, this, [this] { okRawPreview(); });
    connect(btnPreviewCancel_, &QPushButton::clicked, this, [this] { cancelRawPreview(); });
}

void RawWhiteBalancePanel::setPhotographs(const QStringList& paths,
                                          const std::vector<float>& exposures) {
    paths_ = paths;
    exposures_ = exposures;
    // updateGlobalWB calls entriesFor only on an empty list, so entries left from the former set
    // would keep their old ranks and labels.
    entries_.clear();
    updateGlobalWB();
}

// Ends on item 0 whatever was selected before, so a caller that wants another item selects it
// afterwards.
void RawWhiteBalancePanel::buildWhiteBalanceMenu(QComboBox* menu, bool multiple) {
    menu->clear();
    menu->addItems(RawWhiteBalance::titles());
    if (multiple) {
        // Lands at index 8, after the eight titles 0 to 7. updateGlobalWB and rawPreviewDidEnd use
        // that number directly.
        menu->addItem(RawWhiteBalance::multipleTitle());
        // Shown, never chosen.
        if (auto* model = qobject_cast<QStandardItemModel*>(menu->model()))
            model->item(8)->setEnabled(false);
    }
    menu->setCurrentIndex(0);
}

// Empty or non-numeric text converts to 0 and therefore comes back as 2000.
int RawWhiteBalancePanel::typed(QLineEdit* text) {
    return RawWhiteBalance::clampTemperature(text->text().trimmed().toInt());
}

void RawWhiteBalancePanel::updateGlobalWB() {
    const int i = cmbWB_->currentIndex();
    // "Multiple" stands for differing entries; going on would level them to one value.
    if (i == 8) return;
    if (i >= 0 && i <= 6) {
        valTemperature_ = RawWhiteBalance::temperatureForIndex(i);
        txtTemperature_->setEnabled(false);
        // As Shot (0) and Auto (-1) have no kelvin value to show, so the field is blanked for
        // them.
        txtTemperature_->setText(valTemperature_ > 0 ? QString::asprintf("%d", valTemperature_)
                                                     : QString());
    } else if (i == 7) {
        txtTemperature_->setEnabled(true);
        // Custom starts from the number already shown: after Daylight the field holds 5500 and
        // valTemperature_ stays 5500. After As Shot or Auto the field is empty, so 6500 is filled
        // in.
        if (txtTemperature_->text().isEmpty()) {
            txtTemperature_->setText("6500");
            valTemperature_ = 6500;
        }
    }
    const QString title = cmbWB_->currentText();
    if (entries_.isEmpty())
        entries_ = RawWhiteBalance::entriesFor(exposures_, title, valTemperature_, isFrench());
    // Group 0 overwrites title and temperature of every photograph, including choices made per
    // group in the sheet; rank, side and label are kept.
    RawWhiteBalance::applyToGroup(entries_, 0, title, valTemperature_);
    reloadTable();
}

void RawWhiteBalancePanel::setPreviewRaw() {
    // The copy that cancelRawPreview restores, taken before the sheet can change anything.
    savedEntries_ = entries_;
    const int n = int(exposures_.size());
    if (n < 1 || paths_.size() != n) return;
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return exposures_[size_t(a)] < exposures_[size_t(b)]; });
    // The same middle photograph that entriesFor takes as reference, so the preview shows the one
    // labelled 0 EV.
    rawFileName_ = paths_[order[size_t(n / 2)]];
    RawInfo info{};
    ColorSpaceInfo cs{};
    cs.v[0] = 1.0f;
    // When the raw's information cannot be read or has no size, the sheet is not opened.
    if (get_raw_info(QFile::encodeName(rawFileName_).constData(), &cs, &info) < 0 ||
        info.v[0] < 1 || info.v[1] < 1)
        return;
    txtLoadRaw_->show();
    // convertPreview needs this record together with the file it was read from, so rawInfoData_
    // and rawFileName_ have to change as a pair.
    rawInfoData_ = QByteArray(reinterpret_cast<const char*>(&info), sizeof info);
    const QSize s = RawWhiteBalance::previewSize(kPreviewSide, info.v[0], info.v[1]);
    wPreviewWB_ = s.width();
    hPreviewWB_ = s.height();
    previewTemperature_ = applyTemperature_ = valTemperature_;
    // A row at 5500 opens both menus on Daylight (2); 5600 matches no preset and opens them on
    // Custom (7).
    const int idx = RawWhiteBalance::indexForTemperature(valTemperature_);
    cmbPreviewWB_->setCurrentIndex(idx);
    cmbApplyWB_->setCurrentIndex(idx);
    // Selecting an item from code runs no activated handler, so the enabled state is set by hand
    // here.
    txtPreviewTemperature_->setEnabled(idx == 7);
    txtApplyTemperature_->setEnabled(idx == 7);
    txtPreviewTemperature_->setText(
        previewTemperature_ > 0 ? QString::asprintf("%d", previewTemperature_) : QString());
    // Converted before the sheet opens, so the picture is there when it appears.
    refreshWhiteBalancePreviewImage();
    txtLoadRaw_->hide();
    reloadTable();
    applyColorScheme();
    // open() returns at once; the outcome arrives later through the OK and Cancel handlers.
    rawPreview_->open();
}

// Brings a field into line with its menu and returns the temperature to store. Auto clears it and
// gives -1, Tungsten shows and gives 2850, Custom on an empty field fills in and gives 6500, and
// As Shot clears it and gives 0.
int RawWhiteBalancePanel::handleTemperatureDisplayForText(QLineEdit* text, QComboBox* menu) {
    const int i = menu->currentIndex();
    if (i == 1) {
        text->setEnabled(false);
        text->clear();
        return -1;
    }
    if (i >= 2 && i <= 6) {
        text->setEnabled(false);
        const int t = RawWhiteBalance::temperatureForIndex(i);
        text->setText(QString::asprintf("%d", t));
        return t;
    }
    if (i == 7) {
        text->setEnabled(true);
        if (!text->text().isEmpty()) return 0;
        text->setText("6500");
        return 6500;
    }
    text->setEnabled(false);
    text->clear();
    return 0;
}

void RawWhiteBalancePanel::setPreviewWB() {
    // Set before the refresh, which converts with previewTemperature_. Entries are untouched.
    previewTemperature_ = handleTemperatureDisplayForText(txtPreviewTemperature_, cmbPreviewWB_);
    txtRefresh_->show();
    refreshWhiteBalancePreviewImage();
    txtRefresh_->hide();
}

void RawWhiteBalancePanel::typePreviewTemperature() {
    const int t = typed(txtPreviewTemperature_);
    // The clamped number goes back into the field first because refreshPreviewWB reads the field
    // again: a typed 1500 is shown and converted as 2000.
    txtPreviewTemperature_->setText(QString::number(t));
    previewTemperature_ = t;
    refreshPreviewWB();
}

// Only remembers the value; photographs change when applyWhiteBalancePerPhoto runs.
void RawWhiteBalancePanel::chooseApplyWB() {
    applyTemperature_ = handleTemperatureDisplayForText(txtApplyTemperature_, cmbApplyWB_);
}

void RawWhiteBalancePanel::typeApplyTemperature() {
    const int t = typed(txtApplyTemperature_);
    txtApplyTemperature_->setText(QString::number(t));
    applyTemperature_ = t;
}

void RawWhiteBalancePanel::applyWhiteBalancePerPhoto() {
    // For Custom the field decides, so its text is read and clamped again right before use.
    if (cmbApplyWB_->currentIndex() == 7) typeApplyTemperature();
    RawWhiteBalance::applyToGroup(entries_, cmbPhotosToApplyWB_->currentIndex(),
                                  cmbApplyWB_->currentText(), applyTemperature_);
    reloadTable();
}

void RawWhiteBalancePanel::refreshPreviewWB() {
    const int value = txtPreviewTemperature_->text().trimmed().toInt();
    const int i = cmbPreviewWB_->currentIndex();
    // Presets and Custom need a positive number in the field. As Shot and Auto (0 and 1) go on
    // with an empty field and keep previewTemperature_ as it is.
    if (value < 1 && i > 1) return;
    if (i > 1) previewTemperature_ = value;
    txtRefresh_->show();
    const QList<QWidget*> controls = {cmbPreviewWB_, txtPreviewTemperature_, btnPreviewCancel_,
                                      btnPreviewOK_};
    for (QWidget* w : controls) {
        w->setEnabled(false);
        // repaint() draws the disabled state immediately; the conversion that follows blocks the
        // event loop, so a queued update would come too late.
        w->repaint();
    }
    refreshWhiteBalancePreviewImage();
    txtRefresh_->hide();
    for (QWidget* w : controls) w->setEnabled(true);
    // The loop above enabled the field along with the rest, but it may be edited only under
    // Custom.
    txtPreviewTemperature_->setEnabled(i == 7);
}

void RawWhiteBalancePanel::refreshWhiteBalancePreviewImage() {
    // The same lower limit as in convertPreview; it also covers a call before any raw has been
    // read, while the sizes are still too small.
    if (wPreviewWB_ < 10 || hPreviewWB_ < 10) return;
    QSize actual;
    const int outColor = cmbOutColor_ ? cmbOutColor_->currentIndex() : 1;
    const QByteArray px =
        RawWhiteBalance::convertPreview(rawFileName_, rawInfoData_, {wPreviewWB_, hPreviewWB_},
                                        outColor, previewTemperature_, &actual);
    // A failed conversion leaves the previous picture in place.
    if (px.isEmpty()) return;
    RawInfo info;
    std::memcpy(&info, rawInfoData_.constData(), sizeof info);
    const bool turn = info.v[18] == 4 || info.v[18] == 5 || info.v[18] == 6;
    // The next request takes the proportions really delivered: an answer of 300 x 200 makes
    // hPreviewWB_ 320 / 1.5 = 213. Turned and upright pictures keep the size from setPreviewRaw.
    if (!turn && actual.height() > 0 && actual.height() < actual.width())
        hPreviewWB_ = int(wPreviewWB_ / (double(actual.width()) / actual.height()));
    // QImage only wraps the bytes of px, which dies with this call, so the deep copy is required.
    // The row length is given because the rows are packed, while QImage would otherwise expect
    // them padded to 4 bytes.
    image_ = QImage(reinterpret_cast<const uchar*>(px.constData()), actual.width(), actual.height(),
                    actual.width() * 3, QImage::Format_RGB888)
                 .copy();
    // The view keeps its place and takes the preview's proportions.
    const QSize shown = image_.size().scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio);
    wbPreview_->setFixedSize(shown);
    wbPreview_->setPixmap(
        QPixmap::fromImage(image_.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// Called at each opening of the sheet, so a change between light and dark is picked up the next
// time it opens.
void RawWhiteBalancePanel::applyColorScheme() {
    MiscUtils skin;
    skin.setColorSchemeForWindows({rawPreview_});
    // The list keeps its own colours, readable in either scheme.
    const bool dark = skin.isDark();
    const QColor back = dark ? skin.backBoxDark() : skin.backLightBoxColor();
    const QColor front = dark ? skin.frontLightColor() : skin.frontDarkColor();
    tbl_->setStyleSheet(
        QString("QTableWidget { background: %1; color: %2; gridline-color: %3; }"
                "QHeaderView::section { background: %4; color: %2; }")
            .arg(back.name(), front.name(), skin.getMiddleGreyColor().name(),
                 (dark ? skin.backDarkColor() : skin.backLightWindowColor()).name()));
}

void RawWhiteBalancePanel::reloadTable() {
    tbl_->setRowCount(int(entries_.size()));
    const QStringList t = RawWhiteBalance::titles();
    for (int r = 0; r < int(entries_.size()); ++r) {
        // Rows run from the darkest to the brightest photograph while entries_ stays in load
        // order, so each row looks up its entry by rank.
        const QVariantMap e = RawWhiteBalance::entryForRow(entries_, r);
        const QString title = e.value("WhiteBalance").toString();
        // The table owns its items and deletes the one a new item replaces.
        tbl_->setItem(r, 0, new QTableWidgetItem(e.value("DisplayedEV").toString()));
        tbl_->setItem(r, 1, new QTableWidgetItem(title));
        tbl_->setItem(
            r, 2,
            new QTableWidgetItem(title == t[0] || title == t[1]
                                     ? QString()
                                     : QString::asprintf("%d", e.value("Temperature").toInt())));
    }
}

void RawWhiteBalancePanel::cancelRawPreview() {
    // Restored before rawPreviewDidEnd, which compares the entries to decide whether the row shows
    // "Multiple".
    entries_ = savedEntries_;
    reloadTable();
    rawPreviewDidEnd(0);
}

void RawWhiteBalancePanel::rawPreviewDidEnd(int code) {
    rawPreview_->hide();
    // Code 1 is confirmation; any other code leaves the row's temperature as it was.
    if (code == 1) valTemperature_ = applyTemperature_;
    const bool differ = RawWhiteBalance::photographsDiffer(entries_);
    // Rebuilt first because item 8 exists only when the photographs differ, and because rebuilding
    // resets the selection. Temperatures 5500, 5500, 3800 select "Multiple" and blank the field; a
    // uniform Daylight set with valTemperature_ 5500 selects item 2 and shows 5500.
    buildWhiteBalanceMenu(cmbWB_, differ);
    cmbWB_->setCurrentIndex(differ ? 8 : RawWhiteBalance::indexForTemperature(valTemperature_));
    if (cmbPreviewWB_->currentIndex() == 7) txtTemperature_->setEnabled(false);
    txtTemperature_->setText(
        !differ && valTemperature_ > 0 ? QString::asprintf("%d", valTemperature_) : QString());
}
