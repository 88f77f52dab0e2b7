// The image properties window of a document (nib "ImageProperty"): size,
// colour depth, the capture data of its metadata and, for a 32-bit
// document, its dynamic range from the same percentiles as the deep
// histogram window. Filled once, when it loads; at most one a document.
#pragma once

#include "FinishingInterfaces.h"

class QLabel;

class InfoController : public IInfoController {
    Q_OBJECT
  public:
    explicit InfoController(QObject* parent = nullptr);

    // The dynamic range of the document's log histogram (0: none).
    double getDR() const;
    QLabel* field(const QString& name);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
};
