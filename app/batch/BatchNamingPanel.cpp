/*
 * Lets the user choose how result files are named and shows a sample name that follows each
 * choice. Two radio rows, three ticks and a suffix together stand for one option number:
 * showOption() spreads a number over the widgets, and selectedOption() combines them into a number
 * again. Every change ends in refreshNaming(), which greys what does not apply and rebuilds the
 * sample. The widgets hold the only copy of the choice.
 */
#include "BatchNamingPanel.h"

#include "BatchOptionsRules.h"
#include "BatchWidgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using batchui::named;
using batchui::tr_;

BatchNamingPanel::BatchNamingPanel(QWidget* parent) : QDialog(parent) {
    setObjectName("namingPanel");
    setWindowTitle(tr_("Naming of results"));
    setWindowModality(Qt::WindowModal);
    optNamingRow0 = named(new QRadioButton(tr_("Set number and rendering")), "optNamingRow0");
    optNamingRow1 = named(new QRadioButton(tr_("Names of the source images")), "optNamingRow1");
    mtrNamingOption = new QButtonGroup(this);
    mtrNamingOption->setObjectName("mtrNamingOption");
    // The ids equal the values selectedRowTag() returns, so keep the two in step.
    mtrNamingOption->addButton(optNamingRow0, 0);
    mtrNamingOption->addButton(optNamingRow1, 1);
    optNamingRow0->setChecked(true);
    chkShortName = named(new QCheckBox(tr_("Short name")), "chkShortName");
    chkNamingNumberEnds = named(new QCheckBox(tr_("Set number only")), "chkNamingNumberEnds");
    chkConcatenate = named(new QCheckBox(tr_("Join all file names")), "chkConcatenate");
    txtSuffix = named(new QLineEdit, "txtSuffix");
    lblNamingSample = named(new QLabel, "lblNamingSample");
    lblNamingSample->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = lblNamingSample->font();
    f.setBold(true);
    lblNamingSample->setFont(f);
    btnNamingOK = named(new QPushButton(tr_("OK")), "btnNamingOK");
    btnNamingOK->setDefault(true);

    auto* grid = new QGridLayout;
    grid->addWidget(optNamingRow0, 0, 0, 1, 3);
    grid->addWidget(chkShortName, 1, 1);
    grid->addWidget(chkNamingNumberEnds, 1, 2);
    grid->addWidget(optNamingRow1, 2, 0, 1, 3);
    grid->addWidget(chkConcatenate, 3, 1, 1, 2);
    // The radio buttons span all columns from column 0, while their ticks start in column 1, so
    // this width is the ticks' indent.
    grid->setColumnMinimumWidth(0, 20);
    grid->addWidget(new QLabel(tr_("Suffix:")), 4, 0, 1, 2);
    grid->addWidget(txtSuffix, 4, 2);
    grid->addWidget(new QLabel(tr_("Sample:")), 5, 0, 1, 2);
    grid->addWidget(lblNamingSample, 5, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnNamingOK);
    auto* main = new QVBoxLayout(this);
    main->addLayout(grid);
    main->addStretch();
    main->addLayout(buttons);
    setMinimumWidth(460);

    // idClicked reports user clicks only; a row chosen by setChecked() needs its own
    // refreshNaming() call, as showOption() makes.
    connect(mtrNamingOption, &QButtonGroup::idClicked, this, [this] { refreshNaming(); });
    for (QCheckBox* b : {chkShortName, chkNamingNumberEnds, chkConcatenate})
        connect(b, &QCheckBox::toggled, this, [this] { refreshNaming(); });
    // The sample follows the suffix as it is typed.
    connect(txtSuffix, &QLineEdit::textChanged, this, [this] { refreshNaming(); });
    refreshNaming();
}

// Option 4 selects the first row with both of its ticks on; 3 selects the second row with joining
// on, and 5 the same row with it off. A number outside 2 to 5 gives the first row with its ticks
// off. The setters may refresh the sample from a half-set state, so the last call has to stay
// last.
void BatchNamingPanel::showOption(int option, const QString& suffix) {
    (option == 3 || option == 5 ? optNamingRow1 : optNamingRow0)->setChecked(true);
    chkShortName->setChecked(option == 2 || option == 4);
    chkNamingNumberEnds->setChecked(option == 4);
    chkConcatenate->setChecked(option != 5);
    txtSuffix->setText(suffix);
    refreshNaming();
}

int BatchNamingPanel::selectedRowTag() const {
    return optNamingRow1->isChecked() ? 1 : 0;
}

// Ticks are passed as they stand, even greyed ones, together with the row.
int BatchNamingPanel::selectedOption() const {
    return batchwin::namingOptionFrom(selectedRowTag(), chkShortName->isChecked(),
                                      chkNamingNumberEnds->isChecked(),
                                      chkConcatenate->isChecked());
}

// The number-only tick needs both the first row and a short name: with the first row chosen and
// the short name off, it is greyed but keeps its state. Only enabled states and the label change
// here, so none of the connected signals fires and the method cannot call itself.
void BatchNamingPanel::refreshNaming() {
    const bool first = selectedRowTag() == 0;
    chkShortName->setEnabled(first);
    chkNamingNumberEnds->setEnabled(first && chkShortName->isChecked());
    chkConcatenate->setEnabled(!first);
    lblNamingSample->setText(batchwin::namingSample(selectedOption(), txtSuffix->text()));
}

// Return in the suffix field applies the suffix and stays, as in every other
// field of our windows: the user sees the sample before confirming with OK.
// The field has taken the text by then; the dialog would press OK.
void BatchNamingPanel::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad carries KeypadModifier, which is masked out so that it counts as
    // plain; Shift+Return does not.
    const bool plainReturn = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                             (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plainReturn && focusWidget() == txtSuffix) {
        refreshNaming();
        event->accept();
        return;
    }
    // Other keys, and Return with the focus elsewhere, keep the dialog's usual handling, such as
    // Escape closing it.
    QDialog::keyPressEvent(event);
}
