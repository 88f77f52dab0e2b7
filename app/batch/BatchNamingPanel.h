// The naming sheet of the bracketed batch window ("namingPanel"): which
// parts make a result's name, with a sample name, and the suffix. The
// controls may show another choice until OK confirms it; the window
// controller takes the option and the suffix from them then.
#pragma once

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class BatchNamingPanel : public QDialog {
    Q_OBJECT
  public:
    explicit BatchNamingPanel(QWidget* parent);

    // Shows `option` (1..5) and `suffix` in the controls.
    void showOption(int option, const QString& suffix);
    // The option the controls select.
    int selectedOption() const;
    // The selected row of mtrNamingOption (its tag: 0 first, 1 second).
    int selectedRowTag() const;
    // Enables the boxes of the selected row and shows the sample.
    void refreshNaming();

    QRadioButton* optNamingRow0 = nullptr;  // mtrNamingOption, tag 0
    QRadioButton* optNamingRow1 = nullptr;  // mtrNamingOption, tag 1
    QButtonGroup* mtrNamingOption = nullptr;
    QCheckBox* chkShortName = nullptr;
    QCheckBox* chkNamingNumberEnds = nullptr;
    QCheckBox* chkConcatenate = nullptr;
    QLineEdit* txtSuffix = nullptr;
    QLabel* lblNamingSample = nullptr;
    QPushButton* btnNamingOK = nullptr;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};
