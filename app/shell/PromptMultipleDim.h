// The prompt for photographs of different sizes (nib "PromptMultipleDim"):
// a heading, a message and three choices from `dicoMultipleDim` {Heading,
// Message, Option1, Option2, Option3}. Run modally, its OK ends the run with
// 1 and its Cancel (or closing it) with 0. Controls are public members so
// tests can drive them without showing anything.
#pragma once

#include "WindowController.h"

#include <QVariantMap>

class QLabel;
class QPushButton;
class QRadioButton;

class PromptMultipleDim : public WindowController {
    Q_OBJECT
  public:
    explicit PromptMultipleDim(QObject* parent = nullptr);
    void clickOK() { stopModalWithCode(1); }
    void clickCancel() { stopModalWithCode(0); }
    // The selected row of the rotation options (0, 1 or 2).
    int multipleDimTreatment() const;
    void setDicoMultipleDim(const QVariantMap& texts) { dicoMultipleDim_ = texts; }

    QLabel* txtHeading = nullptr;
    QLabel* txtMessage = nullptr;
    QRadioButton* options[3] = {nullptr, nullptr, nullptr};
    QPushButton* btnCancel = nullptr;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    QVariantMap dicoMultipleDim_;
};
