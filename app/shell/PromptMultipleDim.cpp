/*
 * Asks how photographs of different sizes should be brought to one size, and reports the choice as
 * an index. The window is built in code with default texts, which the caller's dictionary then
 * replaces where it has a matching key. That dictionary is read only in windowDidLoad, so it has
 * to be set before then.
 */
#include "PromptMultipleDim.h"

#include "MiscUtils.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

PromptMultipleDim::PromptMultipleDim(QObject* parent)
    : WindowController("PromptMultipleDim", parent) {}

QWidget* PromptMultipleDim::loadWindow() {
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    txtHeading = new QLabel(tr("The photographs differ in size"));
    txtMessage = new QLabel(tr("How should they be brought to one size?"));
    txtMessage->setWordWrap(true);
    layout->addWidget(txtHeading);
    layout->addWidget(txtMessage);
    // The ids equal the indices in options, the same numbers that multipleDimTreatment returns.
    auto* group = new QButtonGroup(w);
    const QString titles[3] = {tr("Rotate the portrait photographs"),
                               tr("Rotate the landscape photographs"), tr("Do not rotate")};
    for (int i = 0; i < 3; ++i) {
        options[i] = new QRadioButton(titles[i]);
        group->addButton(options[i], i);
        layout->addWidget(options[i]);
    }
    // One option is checked from the start, so an untouched prompt answers 0.
    options[0]->setChecked(true);
    auto* row = new QHBoxLayout;
    btnCancel = new QPushButton(tr("Cancel"));
    auto* ok = new QPushButton(tr("OK"));
    row->addStretch();
    row->addWidget(btnCancel);
    row->addWidget(ok);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &PromptMultipleDim::clickOK);
    connect(btnCancel, &QPushButton::clicked, this, &PromptMultipleDim::clickCancel);
    setCancelButton(btnCancel);
    return w;
}

// Needs the controls that loadWindow made. A key that is absent leaves its default text standing.
void PromptMultipleDim::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
    if (dicoMultipleDim_.isEmpty()) return;
    if (dicoMultipleDim_.contains("Heading"))
        txtHeading->setText(dicoMultipleDim_.value("Heading").toString());
    if (dicoMultipleDim_.contains("Message"))
        txtMessage->setText(dicoMultipleDim_.value("Message").toString());
    for (int i = 0; i < 3; ++i) {
        // Keys count from 1 and the array from 0: "Option1" labels options[0].
        const QString key = QString("Option%1").arg(i + 1);
        if (dicoMultipleDim_.contains(key))
            options[i]->setText(dicoMultipleDim_.value(key).toString());
    }
    btnCancel->setText(tr("Cancel"));
}

// The null test allows a call before the window is built; the answer is then 0, the same as for
// the first option.
int PromptMultipleDim::multipleDimTreatment() const {
    for (int i = 0; i < 3; ++i)
        if (options[i] && options[i]->isChecked()) return i;
    return 0;
}
