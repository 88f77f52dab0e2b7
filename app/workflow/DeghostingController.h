// The deghosting selection window (nib "Deghosting"), where the user marks
// the regions that moved between the exposures before they are merged.
// Only its frame so far: a titled window.
#pragma once

#include "WorkflowInterfaces.h"

class DeghostingController : public IDeghostingController {
    Q_OBJECT
  public:
    explicit DeghostingController(QObject* parent = nullptr);

    // Does nothing yet: the window holds no exposures to choose from.
    void calculateBestExposure(const QVariantMap& userInfo) override;

  protected:
    QWidget* loadWindow() override;
};
