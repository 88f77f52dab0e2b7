/*
 * Builds the sheet of merge settings and keeps its texts, the word above the deghosting slider and
 * the greyed controls in step with the widgets. The constructor creates the controls with their
 * starting values before it connects any signal, so it ends by filling the texts itself. From then
 * on a moved slider, a typed strength or a changed tick runs one of the small update methods,
 * which write only to widgets of this panel. No setting is stored apart from the widgets: the
 * owner reads and sets them through the public pointers.
 */
#include "BatchMergePanel.h"

#include "BatchOptionsRules.h"
#include "BatchWidgets.h"
#include "MiscUtils.h"
#include "SmallViews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using batchui::combo;
using batchui::named;
using batchui::tr_;

namespace {

// Shared by the track and the slider in it. The word is placed by the slider's geometry but drawn
// inside the track, which clips its children, so the two widths must stay equal.
constexpr int kTrackWidth = 300;

}  // namespace

BatchMergePanel::BatchMergePanel(QWidget* parent) : QDialog(parent) {
    setObjectName("hdrPanel");
    setWindowTitle(tr_("Merge Options"));
    setWindowModality(Qt::WindowModal);

    // ---- alignment ----
    chkAlign = named(new QCheckBox(tr_("Align source images")), "chkAlign");
    chkCrop = named(new QCheckBox(tr_("Crop aligned result")), "chkCrop");
    chkPerspective = named(new QCheckBox(tr_("Include perspective correction")), "chkPerspective");
    sldAlignmentShift = named(new WQSlider(Qt::Horizontal), "sldAlignmentShift");
    sldAlignmentShift->setRange(0, 30);
    sldAlignmentShift->setValue(12);
    sldAlignmentShift->setDefaultValue(12);
    txtAlignmentShift = named(new QLabel, "txtAlignmentShift");
    txtAlignmentShift->setMinimumWidth(40);
    auto* alignBox = new QGroupBox(tr_("Alignment"));
    auto* al = new QGridLayout(alignBox);
    al->addWidget(chkAlign, 0, 0);
    al->addWidget(chkCrop, 0, 1);
    al->addWidget(chkPerspective, 1, 0, 1, 2);
    lblAlignmentShift = new QLabel(tr_("Maximum shift:"));
    al->addWidget(lblAlignmentShift, 2, 0);
    auto* shiftRow = new QHBoxLayout;
    shiftRow->addWidget(sldAlignmentShift, 1);
    shiftRow->addWidget(txtAlignmentShift);
    al->addLayout(shiftRow, 2, 1);

    // ---- deghosting: the word rides above the slider's knob ----
    chkGhost = named(new QCheckBox(tr_("Reduce ghosting artifacts")), "chkGhost");
    auto* track = named(new QWidget, "deghostingTrack");
    // The word and the slider sit in the track without a layout, so nothing undoes a later move()
    // of the word. Their heights therefore have to fit by hand: the word takes rows 0 to 17 and
    // the slider rows 20 to 43 of the track's 46.
    track->setFixedSize(kTrackWidth, 46);
    lblDeghostingStrength = named(new QLabel(track), "lblDeghostingStrength");
    sldDeghostingStrength = named(new WQSlider(Qt::Horizontal, track), "sldDeghostingStrength");
    sldDeghostingStrength->setRange(0, 100);
    sldDeghostingStrength->setDefaultValue(50);
    sldDeghostingStrength->setGeometry(0, 20, kTrackWidth, 24);
    lblDeghostingStrength->setGeometry(0, 0, 90, 18);
    txtDeghostingStrength = named(new QLineEdit, "txtDeghostingStrength");
    txtDeghostingStrength->setMaximumWidth(50);
    // Created empty: the panel places and greys this list but adds no entries to it.
    cmbDeghostingBaseExposure = named(new QComboBox, "cmbDeghostingBaseExposure");
    auto* ghostBox = new QGroupBox(tr_("Deghosting"));
    auto* gl = new QGridLayout(ghostBox);
    gl->addWidget(chkGhost, 0, 0, 1, 2);
    lblGhostStrength_ = new QLabel(tr_("Strength:"));
    gl->addWidget(lblGhostStrength_, 1, 0);
    auto* ghostRow = new QHBoxLayout;
    ghostRow->addWidget(track);
    ghostRow->addWidget(txtDeghostingStrength);
    ghostRow->addStretch();
    gl->addLayout(ghostRow, 1, 1);
    lblBaseExposure_ = new QLabel(tr_("Base exposure:"));
    gl->addWidget(lblBaseExposure_, 2, 0);
    gl->addWidget(cmbDeghostingBaseExposure, 2, 1, Qt::AlignLeft);

    // ---- noise and aberrations ----
    chkNR = named(new QCheckBox(tr_("Reduce noise")), "chkNR");
    cmbWhoNR =
        combo("cmbWhoNR",
              {tr_("Underexposed photos"), tr_("Underexposed and median"), tr_("All photos")}, 0);
    sldNR = named(new WQSlider(Qt::Horizontal), "sldNR");
    sldNR->setRange(50, 150);
    sldNR->setValue(100);
    sldNR->setDefaultValue(100);
    txtNR = named(new QLabel, "txtNR");
    txtNR->setMinimumWidth(40);
    chkCA = named(new QCheckBox(tr_("Reduce chromatic aberrations")), "chkCA");
    auto* noiseBox = new QGroupBox(tr_("Noise and chromatic aberrations"));
    auto* nl = new QGridLayout(noiseBox);
    nl->addWidget(chkNR, 0, 0);
    nl->addWidget(cmbWhoNR, 0, 1);
    lblNoiseStrength_ = new QLabel(tr_("Strength:"));
    nl->addWidget(lblNoiseStrength_, 1, 0);
    auto* nrRow = new QHBoxLayout;
    nrRow->addWidget(sldNR, 1);
    nrRow->addWidget(txtNR);
    nl->addLayout(nrRow, 1, 1);
    nl->addWidget(chkCA, 2, 0, 1, 2);

    // ---- raw conversion ----
    cmbWB = combo("cmbWB", batchui::whiteBalanceTitles(true), 0);
    txtTemperature = named(new QLineEdit, "txtTemperature");
    txtTemperature->setValidator(new QIntValidator(0, 999999, txtTemperature));
    txtTemperature->setMaximumWidth(80);
    // The field starts disabled and no method of this class enables it, so the owner has to do
    // that when the white balance calls for a typed temperature.
    txtTemperature->setEnabled(false);
    cmbOutColor = combo("cmbOutColor", {"sRGB", "Adobe RGB", "ProPhoto RGB"}, 1);
    chkLensCorrection = named(new QCheckBox(tr_("Lens correction")), "chkLensCorrection");
    chkLensCorrection->setChecked(true);
    btnPreviewWB = named(new QPushButton(tr_("Preview…")), "btnPreviewWB");
    auto* rawBox = new QGroupBox(tr_("RAW conversion"));
    auto* rl = new QGridLayout(rawBox);
    rl->addWidget(new QLabel(tr_("White balance:")), 0, 0);
    auto* wbRow = new QHBoxLayout;
    wbRow->addWidget(cmbWB);
    wbRow->addWidget(txtTemperature);
    wbRow->addWidget(new QLabel("K"));
    wbRow->addWidget(btnPreviewWB);
    wbRow->addStretch();
    rl->addLayout(wbRow, 0, 1);
    rl->addWidget(new QLabel(tr_("Color space:")), 1, 0);
    auto* csRow = new QHBoxLayout;
    csRow->addWidget(cmbOutColor);
    csRow->addWidget(chkLensCorrection);
    csRow->addStretch();
    rl->addLayout(csRow, 1, 1);

    // The button is not connected to accept() here, because the owner checks the temperature
    // before the sheet may close.
    btnHDROK = named(new QPushButton(tr_("OK")), "btnHDROK");
    btnHDROK->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnHDROK);
    auto* main = new QVBoxLayout(this);
    main->addWidget(alignBox);
    main->addWidget(ghostBox);
    main->addWidget(noiseBox);
    main->addWidget(rawBox);
    main->addLayout(buttons);

    // clicked comes only from the user, while toggled also follows setChecked(). Settings read
    // back with aligning on and cropping off thus keep cropping off, where a click on the same box
    // would tick it.
    connect(chkAlign, &QCheckBox::clicked, this, [this] { chooseAlign(); });
    // However they get their ticks (a click, settings read back), the
    // options' controls follow them.
    for (QCheckBox* tick : {chkAlign, chkGhost, chkNR})
        connect(tick, &QCheckBox::toggled, this, [this] { changeAlign(); });
    connect(sldAlignmentShift, &QSlider::valueChanged, this,
            [this] { updateAlignmentShift(getMaxShift()); });
    // The comparison skips work when the field already shows the value. Dragging from 50 to 60
    // finds "50" in the field, differs from "60", and so updates the field, the word and its
    // place.
    connect(sldDeghostingStrength, &QSlider::valueChanged, this, [this](int v) {
        if (txtDeghostingStrength->text() != QString::number(v)) updateDeghostingStrength(v);
    });
    connect(txtDeghostingStrength, &QLineEdit::editingFinished, this,
            [this] { typeDeghostingStrength(); });
    connect(sldNR, &QSlider::valueChanged, this, [this](int v) { updateStrengthNR(v); });
    // The setValue() calls above ran before the connections existed, so no slot has seen them.
    // These calls give the texts their first contents, and changeAlign() greys the controls of the
    // options that start unticked.
    updateAlignmentShift(getMaxShift());
    updateDeghostingStrength(sldDeghostingStrength->value());
    updateStrengthNR(sldNR->value());
    changeAlign();
}

// The slider goes down to 0, so its value is raised here: 0 gives 1 and 12 gives 12. Code that
// needs the shift should call this instead of reading the slider.
float BatchMergePanel::getMaxShift() const {
    return float(std::max(1, sldAlignmentShift->value()));
}

void BatchMergePanel::updateAlignmentShift(float percent) {
    txtAlignmentShift->setText(QString::asprintf("%1.0f%%", double(percent)));
}

// Serves both directions, from the slider and from the typed field. The slider's signals are
// blocked while it is set, so its valueChanged handler does not call back into this method; other
// listeners to that signal are not told of the change either.
void BatchMergePanel::updateDeghostingStrength(int v) {
    {
        const QSignalBlocker block(sldDeghostingStrength);
        sldDeghostingStrength->setValue(v);
    }
    txtDeghostingStrength->setText(QString::number(v));
    lblDeghostingStrength->setText(batchwin::deghostingWord(v));
    // The label has to take the size of its new word first, since the width read below goes into
    // the position. Only x changes; the label keeps its y.
    lblDeghostingStrength->adjustSize();
    const QRect s = sldDeghostingStrength->geometry();
    const int w = lblDeghostingStrength->width();
    lblDeghostingStrength->move(batchwin::deghostingLabelX(v, s.x(), s.width(), w),
                                lblDeghostingStrength->y());
}

// Runs when editing ends, not at each key, so a half-typed number is left alone. toInt() gives 0
// for an empty or non-numeric text, which becomes 1, and "250" becomes 100. The corrected number
// is then written back to the field, and setText() does not raise editingFinished again.
void BatchMergePanel::typeDeghostingStrength() {
    const int v = std::clamp(txtDeghostingStrength->text().toInt(), 1, 100);
    updateDeghostingStrength(v);
}

void BatchMergePanel::updateStrengthNR(int v) {
    txtNR->setText(QString::asprintf("%d%%", v));
}

// Cropping is only switched on here, never off: unticking aligning leaves its tick as it was, and
// the user may untick it again while aligning stays on.
void BatchMergePanel::chooseAlign() {
    if (chkAlign->isChecked()) chkCrop->setChecked(true);
    changeAlign();
}

// Handles all three options on each call, whichever tick changed, so one method can serve all the
// toggles and the constructor. chkCA is absent because no other control depends on it.
void BatchMergePanel::changeAlign() {
    // As in Merge to HDR Options: what an unticked option would set is off.
    MiscUtils::enableWithTick(chkAlign, {chkCrop, chkPerspective, lblAlignmentShift,
                                         sldAlignmentShift, txtAlignmentShift});
    MiscUtils::enableWithTick(chkGhost,
                              {lblGhostStrength_, sldDeghostingStrength, txtDeghostingStrength,
                               lblDeghostingStrength, lblBaseExposure_, cmbDeghostingBaseExposure});
    MiscUtils::enableWithTick(chkNR, {cmbWhoNR, lblNoiseStrength_, sldNR, txtNR});
}

// Takes the values from the sliders, so they must already hold their new positions when this is
// called.
void BatchMergePanel::sliderDoubleClicked() {
    updateAlignmentShift(float(sldAlignmentShift->value()));
    updateDeghostingStrength(sldDeghostingStrength->value());
    updateStrengthNR(sldNR->value());
}
