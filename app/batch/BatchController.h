// The batch window for bracketed sets (nib "Batch"). Only its frame so far:
// a window titled "Batch Processing".
#pragma once

#include "BatchInterfaces.h"

class BatchController : public IBatchController {
    Q_OBJECT
  public:
    explicit BatchController(QObject* parent = nullptr);

  protected:
    QWidget* loadWindow() override;
};
