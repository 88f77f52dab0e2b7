/*
 * Shows one raw file as a small RGB picture and lets the user try white balances on it. loadRaw
 * must succeed first: it stores the RawInfo bytes and the preview size that setQV needs, and setQV
 * does nothing without them. startFrom and the menu set previewTemperature_, but only applyWB and
 * direct calls of setQV render. The conversion runs synchronously, so applyWB disables controls
 * and repaints them beforehand. Identification and conversion go through two replaceable functions
 * shared by all panels.
 */
#include "BatchRawPreview.h"

#include "Alerts.h"
#include "BatchOptionsRules.h"
#include "BatchWidgets.h"
#include "wq_raw.h"
#include "wq_rotate.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

using batchui::combo;
using batchui::named;
using batchui::tr_;

namespace {

constexpr int kViewSide = 400;

int defaultConvert(int threads, const QString& path, const RawConvParams& params, RawInfo& info,
                   void* out) {
    // The encoded name stays in a local because constData() points into it and must remain valid
    // during the call.
    const QByteArray p = QFile::encodeName(path);
    return int(raw_convert(threads, p.constData(), &params, &info, 0, 0, out));
}

int defaultIdentify(const QString& path, RawInfo& info) {
    ColorSpaceInfo cs{};
    const QByteArray p = QFile::encodeName(path);
    return int(get_raw_info(p.constData(), &cs, &info));
}

BatchRawPreview::Converter& converter() {
    // Created at the first call and then shared by the whole program, so a replacement affects
    // panels that already exist too.
    static BatchRawPreview::Converter c = defaultConvert;
    return c;
}

BatchRawPreview::Identifier& identifier() {
    static BatchRawPreview::Identifier i = defaultIdentify;
    return i;
}

}  // namespace

void BatchRawPreview::setConverter(Converter c) {
    // An empty function restores the default, so the stored converter can be called without a
    // check.
    converter() = c ? std::move(c) : Converter(defaultConvert);
}

void BatchRawPreview::setIdentifier(Identifier i) {
    identifier() = i ? std::move(i) : Identifier(defaultIdentify);
}

BatchRawPreview::BatchRawPreview(QWidget* parent) : QDialog(parent) {
    setObjectName("rawPreview2");
    setWindowTitle(tr_("White Balance Preview"));
    setWindowModality(Qt::WindowModal);
    wbPreview = named(new QLabel, "wbPreview");
    wbPreview->setFixedSize(kViewSide, kViewSide);
    wbPreview->setAlignment(Qt::AlignCenter);
    wbPreview->setFrameShape(QFrame::StyledPanel);
    txtLoadRaw = named(new QLabel(tr_("Loading RAW file…")), "txtLoadRaw");
    txtLoadRaw->hide();
    txtRefresh = named(new QLabel(tr_("Refreshing…")), "txtRefresh");
    txtRefresh->hide();
    cmbPreviewWB = combo("cmbPreviewWB", batchui::whiteBalanceTitles(true), 0);
    txtPreviewTemperature = named(new QLineEdit, "txtPreviewTemperature");
    // The validator only limits typing to digits in a wide range; the limits of 2000 and 50000 are
    // applied by checkTemperature on Apply.
    txtPreviewTemperature->setValidator(new QIntValidator(0, 999999, txtPreviewTemperature));
    txtPreviewTemperature->setMaximumWidth(80);
    btnApply = named(new QPushButton(tr_("Apply")), "btnApply");
    btnPreviewOK = named(new QPushButton(tr_("OK")), "btnPreviewOK");
    btnPreviewCancel = named(new QPushButton(tr_("Cancel")), "btnPreviewCancel");
    btnPreviewOK->setDefault(true);

    auto* wbRow = new QHBoxLayout;
    wbRow->addWidget(new QLabel(tr_("White balance:")));
    wbRow->addWidget(cmbPreviewWB);
    wbRow->addWidget(txtPreviewTemperature);
    wbRow->addWidget(new QLabel("K"));
    wbRow->addWidget(btnApply);
    wbRow->addStretch();
    auto* status = new QHBoxLayout;
    status->addWidget(txtLoadRaw);
    status->addWidget(txtRefresh);
    status->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addLayout(status);
    buttons->addStretch();
    buttons->addWidget(btnPreviewCancel);
    buttons->addWidget(btnPreviewOK);
    auto* main = new QVBoxLayout(this);
    main->addWidget(wbPreview, 0, Qt::AlignHCenter);
    main->addLayout(wbRow);
    main->addLayout(buttons);

    // activated is emitted for the user's choices only, so setCurrentIndex in startFrom does not
    // run setPreviewWB2.
    connect(cmbPreviewWB, &QComboBox::activated, this, [this] { setPreviewWB2(); });
    connect(btnApply, &QPushButton::clicked, this, [this] { applyWB(); });
    connect(btnPreviewOK, &QPushButton::clicked, this, [this] { done(1); });
    connect(btnPreviewCancel, &QPushButton::clicked, this, [this] { done(0); });
}

bool BatchRawPreview::loadRaw(const QString& path) {
    RawInfo info{};
    // Everything is checked before the first member is written, so a failed load leaves the
    // previous file and its size in place.
    if (identifier()(path, info) < 0 || info.v[0] < 1 || info.v[1] < 1) return false;
    txtLoadRaw->show();
    rawFileName_ = path;
    // The whole record is kept as bytes; its length later tells setQV and the requested-size
    // getters whether a file was loaded.
    rawInfoData_ = QByteArray(reinterpret_cast<const char*>(&info), sizeof info);
    batchwin::previewSize(info.v[0], info.v[1], wbPreview->width(), qvW_, qvH_);
    return true;
}

void BatchRawPreview::startFrom(int temperature) {
    previewTemperature_ = temperature;
    const int index = batchwin::indexWBfromTemperature(temperature);
    // A value outside the table gives index 7, which is selected only if the menu has that entry.
    // The field's state is then taken from the menu's actual index, so this line comes first.
    if (index < cmbPreviewWB->count()) cmbPreviewWB->setCurrentIndex(index);
    txtPreviewTemperature->setEnabled(cmbPreviewWB->currentIndex() == batchwin::kWBCustom);
    txtPreviewTemperature->setText(temperature > 0 ? QString::number(temperature) : QString());
}

int BatchRawPreview::requestedWidth() const {
    if (rawInfoData_.size() < int(sizeof(RawInfo))) return 0;
    return reinterpret_cast<const RawInfo*>(rawInfoData_.constData())->v[2];
}

int BatchRawPreview::requestedHeight() const {
    if (rawInfoData_.size() < int(sizeof(RawInfo))) return 0;
    return reinterpret_cast<const RawInfo*>(rawInfoData_.constData())->v[3];
}

void BatchRawPreview::setQV() {
    if (rawInfoData_.size() < int(sizeof(RawInfo)) || qvW_ < 1 || qvH_ < 1) return;
    RawInfo info;
    std::memcpy(&info, rawInfoData_.constData(), sizeof info);
    // Read before the conversion, because the converter receives info by reference and may change
    // it.
    const int turn = info.v[18];
    const bool turned = batchwin::isTurned(turn);
    // A turned photograph is converted as it lies and turned afterwards.
    const int askW = turned ? qvH_ : qvW_;
    // For a turned photograph the sides are swapped: a preview of 266 x 400 is asked as 400 x 266
    // and gets its final shape from wq_rotate.
    const int askH = turned ? qvW_ : qvH_;
    info.v[2] = askW;
    info.v[3] = askH;
    // Stored before converting, so requestedWidth and requestedHeight report the request even if
    // the conversion fails. What the converter writes into the local info is not stored.
    std::memcpy(rawInfoData_.data(), &info, sizeof info);
    std::vector<uint8_t> pixels;
    try {
        pixels.assign(size_t(askW) * size_t(askH) * 3, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    RawConvParams params{};
    params.v[0] = 2;  // quick view
    params.v[1] = outColor_;
    params.v[2] = previewTemperature_;
    params.v[3] = 0;
    const int r =
        converter()(batchwin::previewThreads(), rawFileName_, params, info, pixels.data());
    // The conversion may write less than was asked (an image smaller than
    // the view): the rows are then that size, and the image shown never
    // claims more than the buffer holds.
    int bufW = askW, bufH = askH;
    // A reported size is taken only if both sides fit the request; otherwise the size asked for
    // stands, which is what the buffer was allocated for.
    if (info.v[0] >= 1 && info.v[1] >= 1 && info.v[0] <= askW && info.v[1] <= askH) {
        bufW = info.v[0];
        bufH = info.v[1];
    }
    // Limits the rows of an unturned landscape picture to its proportions: 6000 x 4000 reported
    // with bufW 400 gives int(266.67) = 266. std::min lets this only reduce the height.
    if (turn == 0 && info.v[1] > 0 && info.v[1] < info.v[0])
        bufH = std::min(bufH, int(bufW / (double(info.v[0]) / info.v[1])));
    // On failure the picture shown before and qvW_ and qvH_ stay as they were.
    if (r < 1) return;
    QImage image;
    if (turned) {
        std::vector<uint8_t> turnedPixels(size_t(bufW) * size_t(bufH) * 3, 0);
        if (wq_rotate(turn == 6 ? 90 : 270, bufW, bufH, 3, 8, pixels.data(), turnedPixels.data()) <=
            0)
            return;
        // The rotated picture has its sides exchanged. The row length is passed because the rows
        // are packed without padding, and copy() is needed because QImage does not own the
        // vector's memory, which is freed at the end of this block.
        image = QImage(turnedPixels.data(), bufH, bufW, bufH * 3, QImage::Format_RGB888).copy();
        qvW_ = bufH;
        qvH_ = bufW;
    } else {
        image = QImage(pixels.data(), bufW, bufH, bufW * 3, QImage::Format_RGB888).copy();
        // The next setQV starts from this size, so after a smaller conversion later requests stay
        // that small until loadRaw sets the size again.
        qvW_ = bufW;
        qvH_ = bufH;
    }
    wbPreview->setPixmap(QPixmap::fromImage(image));
}

void BatchRawPreview::setPreviewWB2() {
    const int index = cmbPreviewWB->currentIndex();
    const int before = previewTemperature_;
    if (index >= 0 && index < batchwin::kWBCustom) {
        previewTemperature_ = batchwin::temperatureForIndex(index);
        txtPreviewTemperature->setEnabled(false);
        txtPreviewTemperature->setText(
            previewTemperature_ > 0 ? QString::number(previewTemperature_) : QString());
    } else {
        // Choosing Custom only opens the field; the temperature keeps its earlier value until
        // Apply reads the text.
        txtPreviewTemperature->setEnabled(true);
    }
    if (previewTemperature_ != before) btnApply->setDown(false);
}

void BatchRawPreview::applyWB() {
    const int index = cmbPreviewWB->currentIndex();
    // Indexes 0 and 1 have no kelvin value to check; setPreviewWB2 or startFrom has already set
    // theirs.
    if (index > 1) {
        const batchwin::TemperatureCheck c =
            batchwin::checkTemperature(txtPreviewTemperature->text(), index);
        if (c.invalid) {
            Alerts::show(tr_("Error"),
                         tr_("Invalid value for temperature.\r\n\r\nPlease enter a numeric value "
                             "between 2000 and 50000, or select another setting than Custom for "
                             "the White Balance"),
                         tr_("OK"));
            return;
        }
        // The field shows the corrected value before the note appears: 1500 typed becomes 2000,
        // and the preview is still rendered with it.
        txtPreviewTemperature->setText(c.text);
        if (!c.alert.isEmpty()) Alerts::show(tr_("Note"), c.alert, tr_("OK"));
        previewTemperature_ = c.value;
    }
    txtRefresh->show();
    for (QWidget* w : std::initializer_list<QWidget*>{cmbPreviewWB, txtPreviewTemperature,
                                                      btnPreviewCancel, btnPreviewOK}) {
        w->setEnabled(false);
        // repaint() draws at once; an ordinary update would wait for the event loop, which setQV
        // holds up.
        w->repaint();
    }
    setQV();
    txtRefresh->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{cmbPreviewWB, btnPreviewCancel, btnPreviewOK})
        w->setEnabled(true);
    // The field is left out of the loop above because it may be edited only under Custom.
    txtPreviewTemperature->setEnabled(cmbPreviewWB->currentIndex() == batchwin::kWBCustom);
}
