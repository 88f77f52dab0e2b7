// The renderings sheet of the bracketed batch window ("adjustPanel"): the
// list of renderings every set receives, with the controls that add
// presets and custom settings to it and remove entries. The window
// controller owns the list and acts on the controls; this class only lays
// them out.
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;
class QTableWidget;

class BatchRenderingsPanel : public QDialog {
    Q_OBJECT
  public:
    explicit BatchRenderingsPanel(QWidget* parent);

    QTableWidget* tblMultSettings = nullptr;
    QComboBox* cmbFilterPresetsByCategory2 = nullptr;
    QComboBox* cmbMultSettingsPreset = nullptr;
    QPushButton* btnMultSettingsAddPreset = nullptr;
    QComboBox* cmbMultSettingsCustom = nullptr;
    QPushButton* btnMultSettingsSetCustom = nullptr;
    QPushButton* btnMultSettingsUpdate = nullptr;
    QPushButton* btnMultSettingsRemove = nullptr;
    QPushButton* btnMultSettingsAllRemove = nullptr;
    QPushButton* btnMultSettingsOK = nullptr;
};
