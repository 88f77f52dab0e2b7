/*
 * Builds the sheet that decides how photographs are grouped into bracketed sets, either by a fixed
 * set size with chosen frames or by limits for automatic detection. The constructor makes the
 * controls, lays them out, connects them and then runs the refresh methods once, so that menus,
 * labels and enabled states start in agreement. After that the signals of the controls call the
 * same refresh methods. The getters read the controls afresh at each call, and no second copy of
 * the values is kept. The OK button gets no handler here; the owner of the sheet connects it.
 */
#include "BatchAdvancedPanel.h"

#include <QCheckBox>
#include "BatchWidgets.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

using batchui::named;
using batchui::tr_;

BatchAdvancedPanel::BatchAdvancedPanel(QWidget* parent) : QDialog(parent) {
    setObjectName("advancedPanel");
    setWindowTitle(tr_("Advanced selection"));
    setWindowModality(Qt::WindowModal);
    btnAdvancedPartialSelect =
        named(new QRadioButton(tr_("Frames of each set")), "btnAdvancedPartialSelect");
    btnAdvancedAutoDetect =
        named(new QRadioButton(tr_("Automatic detection")), "btnAdvancedAutoDetect");
    btnAdvancedPartialSelect->setChecked(true);
    cmbAdvancedFramesNumber = named(new QComboBox, "cmbAdvancedFramesNumber");
    cmbAdvancedFramesNumber->addItems({"3", "5", "7", "9"});
    // Index 1 is the size 5, so the table starts with five rows.
    cmbAdvancedFramesNumber->setCurrentIndex(1);
    tblAdvancedFramesSelected = named(new QTableWidget(0, 1), "tblAdvancedFramesSelected");
    tblAdvancedFramesSelected->horizontalHeader()->hide();
    tblAdvancedFramesSelected->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblAdvancedFramesSelected->verticalHeader()->hide();
    tblAdvancedFramesSelected->verticalHeader()->setDefaultSectionSize(
        tblAdvancedFramesSelected->fontMetrics().height() + 6);
    tblAdvancedFramesSelected->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblAdvancedFramesSelected->setSelectionMode(QAbstractItemView::MultiSelection);
    tblAdvancedFramesSelected->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One stop of the Tab chain: Tab goes on to the next control instead of
    // moving the current frame; the arrows move it, Space keeps or drops it.
    tblAdvancedFramesSelected->setTabKeyNavigation(false);
    cmbAdvancedAutoFrom = named(new QComboBox, "cmbAdvancedAutoFrom");
    cmbAdvancedAutoFrom->addItems({"3", "5", "7", "9", "11"});
    cmbAdvancedAutoTo = named(new QComboBox, "cmbAdvancedAutoTo");
    chkAdvancedAutoEven =
        named(new QCheckBox(tr_("Allow an even number of frames")), "chkAdvancedAutoEven");
    sldAdvancedAutoTimeDiff = named(new QSlider(Qt::Horizontal), "sldAdvancedAutoTimeDiff");
    // T = 2^(v / 25 - 1) seconds: half a second to 128 seconds, 2 seconds
    // in the middle of the first half.
    sldAdvancedAutoTimeDiff->setRange(0, 200);
    sldAdvancedAutoTimeDiff->setValue(50);
    lblAdvancedAutoTimeDiff = named(new QLabel, "lblAdvancedAutoTimeDiff");
    lblAdvancedNote = named(new QLabel, "lblAdvancedNote");
    lblAdvancedNote->setWordWrap(true);
    btnAdvancedOK = named(new QPushButton(tr_("OK")), "btnAdvancedOK");
    btnAdvancedCancel = named(new QPushButton(tr_("Cancel")), "btnAdvancedCancel");
    btnAdvancedOK->setDefault(true);

    auto* grid = new QGridLayout;
    // Each label names its control and is off with it, so that the mode
    // left out looks off as a whole.
    const auto label = [](const QString& text, QWidget* control) {
        auto* l = new QLabel(text);
        // modeChanged greys a label by its buddy; a label made without one would look enabled in
        // both modes.
        l->setBuddy(control);
        return l;
    };
    grid->addWidget(btnAdvancedPartialSelect, 0, 0);
    grid->addWidget(label(tr_("Frames per set:"), cmbAdvancedFramesNumber), 0, 1);
    grid->addWidget(cmbAdvancedFramesNumber, 0, 2);
    grid->addWidget(tblAdvancedFramesSelected, 1, 1, 1, 2);
    grid->addWidget(btnAdvancedAutoDetect, 2, 0);
    grid->addWidget(label(tr_("From:"), cmbAdvancedAutoFrom), 2, 1);
    grid->addWidget(cmbAdvancedAutoFrom, 2, 2);
    grid->addWidget(label(tr_("To:"), cmbAdvancedAutoTo), 3, 1);
    grid->addWidget(cmbAdvancedAutoTo, 3, 2);
    grid->addWidget(chkAdvancedAutoEven, 4, 1, 1, 2);
    grid->addWidget(label(tr_("Longest pause within a set:"), sldAdvancedAutoTimeDiff), 5, 1);
    auto* timeRow = new QHBoxLayout;
    timeRow->addWidget(sldAdvancedAutoTimeDiff);
    timeRow->addWidget(lblAdvancedAutoTimeDiff);
    grid->addLayout(timeRow, 5, 2);
    grid->setColumnStretch(2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnAdvancedCancel);
    buttons->addWidget(btnAdvancedOK);
    // Installing this layout makes the controls and labels children of the dialog. modeChanged
    // looks for the labels with findChildren, so it can run only after this.
    auto* main = new QVBoxLayout(this);
    main->addLayout(grid);
    main->addWidget(lblAdvancedNote);
    main->addLayout(buttons);
    resize(560, 560);

    // One connection covers both modes: the two radio buttons exclude each other, so choosing
    // either one toggles this one.
    connect(btnAdvancedPartialSelect, &QRadioButton::toggled, this, [this] { modeChanged(); });
    connect(cmbAdvancedFramesNumber, &QComboBox::currentIndexChanged, this,
            [this] { reloadFrames(); });
    connect(chkAdvancedAutoEven, &QCheckBox::toggled, this, [this] { evenChanged(); });
    connect(cmbAdvancedAutoFrom, &QComboBox::currentIndexChanged, this,
            [this] { updateAvancedAutoTo(); });
    connect(sldAdvancedAutoTimeDiff, &QSlider::valueChanged, this, [this] {
        const double t = autoTimeDiff();
        // One decimal is shown only for a broken number below 10: slider 0 gives "0.5 seconds", 50
        // gives "2 seconds", and 110, about 10.6, gives "11 seconds".
        const bool fraction = t != std::floor(t) && std::floor(t) <= 9;
        lblAdvancedAutoTimeDiff->setText(
            QString("%1 %2").arg(t, 0, 'f', fraction ? 1 : 0).arg(tr_("seconds")));
    });
    connect(btnAdvancedCancel, &QPushButton::clicked, this, [this] { done(0); });
    // The slider got its value before the handler was connected, so the signal is sent once by
    // hand to fill the time label.
    emit sldAdvancedAutoTimeDiff->valueChanged(sldAdvancedAutoTimeDiff->value());
    reloadFrames();
    updateAvancedAutoTo();
    modeChanged();
}

bool BatchAdvancedPanel::partialSelect() const {
    return btnAdvancedPartialSelect->isChecked();
}
int BatchAdvancedPanel::framesNumberIndex() const {
    return cmbAdvancedFramesNumber->currentIndex();
}
int BatchAdvancedPanel::autoFrom() const {
    return cmbAdvancedAutoFrom->currentText().toInt();
}
int BatchAdvancedPanel::autoTo() const {
    return cmbAdvancedAutoTo->currentText().toInt();
}
bool BatchAdvancedPanel::autoEven() const {
    return chkAdvancedAutoEven->isChecked();
}
double BatchAdvancedPanel::autoTimeDiff() const {
    return timeDiffForSlider(sldAdvancedAutoTimeDiff->value());
}

double BatchAdvancedPanel::timeDiffForSlider(int v) {
    // Each 25 steps double the time: 0, 25, 50 and 75 give 0.5, 1, 2 and 4 seconds. The division
    // is by 25.0 because a whole-number division would leave the time unchanged within each 25
    // steps.
    return std::pow(2.0, v / 25.0 - 1.0);
}

std::vector<int> BatchAdvancedPanel::selectedFrames() const {
    std::vector<int> rows;
    for (const QModelIndex& i : tblAdvancedFramesSelected->selectionModel()->selectedRows())
        rows.push_back(i.row());
    // The selection model does not promise the rows in table order. Callers get them ascending and
    // counted from 0, so the first frame is 0.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void BatchAdvancedPanel::modeChanged() {
    const bool partial = partialSelect();
    cmbAdvancedFramesNumber->setEnabled(partial);
    tblAdvancedFramesSelected->setEnabled(partial);
    cmbAdvancedAutoFrom->setEnabled(!partial);
    cmbAdvancedAutoTo->setEnabled(!partial);
    chkAdvancedAutoEven->setEnabled(!partial);
    sldAdvancedAutoTimeDiff->setEnabled(!partial);
    // This label shows a value and has no buddy, so the loop below passes it over and it is
    // switched here.
    lblAdvancedAutoTimeDiff->setEnabled(!partial);
    for (QLabel* l : findChildren<QLabel*>())
        if (l->buddy()) l->setEnabled(l->buddy()->isEnabled());
    lblAdvancedNote->setText(
        partial ? tr_("This option is useful, for instance, when your camera can bracket five "
                      "frames but with a maximum EV spacing limited to 1 EV, and you wish to "
                      "combine only the -2, 0 and +2 EV frames, discarding the -1 and +1 EV "
                      "ones.\nHold down the Control key to select the frames you want to "
                      "include in the processed set.")
                : tr_("This option is useful when some of the photos in the processed folder "
                      "are not part of a bracketed set and/or when the number of frames per "
                      "bracketed set varies.\n\nNote that the automatic detection is based on "
                      "the metadata information of the image files and not on the image "
                      "content. It can therefore only work with photos shot under different "
                      "exposure settings -such as Auto Exposure Bracketed photos- with their "
                      "EXIF data preserved."));
}

void BatchAdvancedPanel::reloadFrames() {
    static const char* const kNames[] = {"first frame",   "second frame", "third frame",
                                         "fourth frame",  "fifth frame",  "sixth frame",
                                         "seventh frame", "eighth frame"};
    // The menu indexes 0 to 3 give 3, 5, 7 and 9 rows.
    const int n = 2 * framesNumberIndex() + 3;
    // Another set size starts with no frame selected, since the same row can mean another frame:
    // row 2 is the last of three but the third of five.
    tblAdvancedFramesSelected->clearSelection();
    tblAdvancedFramesSelected->setRowCount(n);
    // The last row is named apart, so five rows read first to fourth and then last. Nine rows use
    // all eight names of the array; a larger size would need more of them.
    for (int r = 0; r < n; ++r)
        tblAdvancedFramesSelected->setItem(
            r, 0, new QTableWidgetItem(r == n - 1 ? tr_("last frame") : tr_(kNames[r])));
}

void BatchAdvancedPanel::evenChanged() {
    // Clearing and refilling would send index changes from a half-filled menu. They are blocked,
    // and the To menu is refreshed once at the end instead.
    const QSignalBlocker block(cmbAdvancedAutoFrom);
    cmbAdvancedAutoFrom->clear();
    if (autoEven()) {
        for (int v = 2; v <= 11; ++v) cmbAdvancedAutoFrom->addItem(QString::number(v));
        // Index 1 is 3 in the list from 2 to 11, as index 0 is in the odd list, so From returns to
        // 3 whichever way the box is switched.
        cmbAdvancedAutoFrom->setCurrentIndex(1);
    } else {
        cmbAdvancedAutoFrom->addItems({"3", "5", "7", "9", "11"});
        cmbAdvancedAutoFrom->setCurrentIndex(0);
    }
    updateAvancedAutoTo();
}

void BatchAdvancedPanel::updateAvancedAutoTo() {
    const QString previous = cmbAdvancedAutoTo->currentText();
    // The From value 2 offers the sizes of 3.
    const int from = std::max(3, autoFrom());
    const QSignalBlocker block(cmbAdvancedAutoTo);
    cmbAdvancedAutoTo->clear();
    // Without even sizes the step of 2 stays odd because From is odd then: From 7 offers 7, 9 and
    // 11.
    for (int v = from; v <= 11; v += autoEven() ? 1 : 2)
        cmbAdvancedAutoTo->addItem(QString::number(v));
    // The former To value is kept if it is still offered. After a change to From 7, a To of 9
    // stays, while a To of 5 is gone and the first entry, 7, takes its place.
    const int again = cmbAdvancedAutoTo->findText(previous);
    cmbAdvancedAutoTo->setCurrentIndex(again >= 0 ? again : 0);
}
