// The read-only list of the rendering settings stored in a document's
// settings XMP (nib "EmbeddedSettings"): the method's name and one row a
// setting, built in code. Without settings of a method that has rows (a
// missing or unreadable block, "Fusion/2 images", "Average") the window
// closes itself instead of showing.
#pragma once

#include "FinishingInterfaces.h"
#include "InspectionModel.h"

#include <vector>

class QLabel;

class EmbeddedSettings : public IEmbeddedSettings {
    Q_OBJECT
  public:
    explicit EmbeddedSettings(QObject* parent = nullptr);

    void showWindow() override;
    // The rows shown (empty when the window closes itself).
    const std::vector<Inspection::SettingRow>& rows() const { return rows_; }
    bool closesItself() const { return closesItself_; }
    QLabel* txtMethod() const { return txtMethod_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::vector<Inspection::SettingRow> rows_;
    bool closesItself_ = false;
    QLabel* txtMethod_ = nullptr;
    QLabel* lblSettingName_ = nullptr;
    QLabel* txtSettingValue_ = nullptr;
};
