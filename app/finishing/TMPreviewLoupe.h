// The loupe of the tone-mapping preview (nib "TMPreviewLoupe"): a part of
// the rendered image at full size. Only its frame so far: a titled window
// that keeps the last image it was given.
#pragma once

#include "FinishingInterfaces.h"

class TMPreviewLoupe : public ITMPreviewLoupe {
    Q_OBJECT
  public:
    explicit TMPreviewLoupe(QObject* parent = nullptr);

    void afficheLoupeImage(const QImage& image, int tmMethod) override;

    const QImage& loupeImage() const { return image_; }
    int tmMethod() const { return tmMethod_; }

  protected:
    QWidget* loadWindow() override;

  private:
    QImage image_;
    int tmMethod_ = 0;
};
