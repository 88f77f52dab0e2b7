/*
 * Builds the sheet in its constructor: the table on top, the buttons for existing entries below
 * it, then the rows for adding presets and custom settings, and OK at the bottom. The table and
 * the combo boxes start empty and are reached through the public pointers. OK is the only button
 * connected here.
 */
#include "BatchRenderingsPanel.h"

#include "BatchWidgets.h"
#include "WindowController.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using batchui::named;
using batchui::tr_;

BatchRenderingsPanel::BatchRenderingsPanel(QWidget* parent) : QDialog(parent) {
    setObjectName("adjustPanel");
    setWindowTitle(tr_("Renderings"));
    setWindowModality(Qt::WindowModal);
    tblMultSettings = named(new QTableWidget(0, 2), "tblMultSettings");
    // Focus shows even while the list is empty.
    WindowController::showFocusRing(tblMultSettings);
    tblMultSettings->setHorizontalHeaderLabels({tr_("Name"), tr_("Type")});
    // The name column takes the width left over, while the type column stays as wide as its
    // contents.
    tblMultSettings->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblMultSettings->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tblMultSettings->verticalHeader()->hide();
    // The row height follows the font, so larger text is not cut off: a font height of 16 gives
    // rows of 22.
    tblMultSettings->verticalHeader()->setDefaultSectionSize(
        tblMultSettings->fontMetrics().height() + 6);
    tblMultSettings->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several entries can be selected at once, so code acting on the selection must expect more
    // than one row.
    tblMultSettings->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tblMultSettings->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cmbFilterPresetsByCategory2 = named(new QComboBox, "cmbFilterPresetsByCategory2");
    cmbMultSettingsPreset = named(new QComboBox, "cmbMultSettingsPreset");
    btnMultSettingsAddPreset =
        named(new QPushButton(tr_("Add Preset")), "btnMultSettingsAddPreset");
    cmbMultSettingsCustom = named(new QComboBox, "cmbMultSettingsCustom");
    btnMultSettingsSetCustom =
        named(new QPushButton(tr_("Add Custom Settings")), "btnMultSettingsSetCustom");
    btnMultSettingsUpdate = named(new QPushButton(tr_("Edit…")), "btnMultSettingsUpdate");
    btnMultSettingsRemove = named(new QPushButton(tr_("Remove")), "btnMultSettingsRemove");
    btnMultSettingsAllRemove =
        named(new QPushButton(tr_("Remove All")), "btnMultSettingsAllRemove");
    btnMultSettingsOK = named(new QPushButton(tr_("OK")), "btnMultSettingsOK");
    btnMultSettingsOK->setDefault(true);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(tr_("Preset:")), 0, 0);
    grid->addWidget(cmbFilterPresetsByCategory2, 0, 1);
    grid->addWidget(cmbMultSettingsPreset, 0, 2);
    grid->addWidget(btnMultSettingsAddPreset, 0, 3);
    grid->addWidget(new QLabel(tr_("Custom:")), 1, 0);
    // Spans columns 1 and 2, which keeps both add buttons aligned in column 3.
    grid->addWidget(cmbMultSettingsCustom, 1, 1, 1, 2);
    grid->addWidget(btnMultSettingsSetCustom, 1, 3);
    grid->setColumnStretch(2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnMultSettingsUpdate);
    buttons->addWidget(btnMultSettingsRemove);
    buttons->addWidget(btnMultSettingsAllRemove);
    buttons->addStretch();
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(btnMultSettingsOK);
    // Installing this layout on the dialog makes the dialog the parent of the widgets in it and
    // its nested layouts, which were created without one.
    auto* main = new QVBoxLayout(this);
    main->addWidget(tblMultSettings, 1);
    main->addLayout(buttons);
    main->addLayout(grid);
    main->addLayout(bottom);
    resize(640, 420);
    // Closes the sheet with result 1, the value of QDialog::Accepted; Escape gives 0 through
    // QDialog's own handling.
    connect(btnMultSettingsOK, &QPushButton::clicked, this, [this] { done(1); });
}
