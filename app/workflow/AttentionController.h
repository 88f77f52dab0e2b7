// The crop note (nib "CropMessage"): run modally by the document's crop
// command when no rectangle is drawn on a 32-bit image; its OK ends the run
// with code 1.
#pragma once

#include "FinishingInterfaces.h"

class AttentionController : public IAttentionController {
    Q_OBJECT
  public:
    explicit AttentionController(QObject* parent = nullptr);
    // The OK button.
    void envoiOK();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
};
