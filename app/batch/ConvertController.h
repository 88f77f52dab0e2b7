// The batch window for single photographs (nib "BatchConvert"). Only its
// frame so far: a window titled "Batch Convert".
#pragma once

#include "BatchInterfaces.h"

class ConvertController : public IConvertController {
    Q_OBJECT
  public:
    explicit ConvertController(QObject* parent = nullptr);

  protected:
    QWidget* loadWindow() override;
};
