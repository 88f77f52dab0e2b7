// What the document and the other windows use of the finishing and
// inspection windows (subsystem 11).
#pragma once

#include "WindowController.h"

#include <QByteArray>
#include <QImage>
#include <QRect>

// Note shown modally when no crop rectangle is drawn (nib "CropMessage").
class IAttentionController : public WindowController {
    Q_OBJECT
  public:
    explicit IAttentionController(QObject* parent = nullptr)
        : WindowController("CropMessage", parent) {}
};

// Finishing Touch window (nib "FinalTouch").
class IFinalTouchController : public WindowController {
    Q_OBJECT
  public:
    explicit IFinalTouchController(QObject* parent = nullptr)
        : WindowController("FinalTouch", parent) {}
    // The tab shown first (2 = crop).
    virtual void startWithTab(int tab) = 0;
};

// HDR viewer (nib "HDRViewer"); follows "coordChange" of its document's
// window once added to the document.
class IHDRViewerController : public WindowController {
    Q_OBJECT
  public:
    explicit IHDRViewerController(QObject* parent = nullptr)
        : WindowController("HDRViewer", parent) {}
    // Divides the viewer's scale by `factor`.
    virtual void setEchelle(float factor) = 0;
    virtual void setAbsoluteEchelle(float scale) = 0;
};

// Brightness and colour histograms (nib "HistogramWindow"), run modally.
class IHistogramController : public WindowController {
    Q_OBJECT
  public:
    explicit IHistogramController(QObject* parent = nullptr)
        : WindowController("HistogramWindow", parent) {}
};

// 32-bit histogram (nib "Hist32Window"), run modally.
class IHist32Controller : public WindowController {
    Q_OBJECT
  public:
    explicit IHist32Controller(QObject* parent = nullptr)
        : WindowController("Hist32Window", parent) {}
};

// Image properties (nib "ImageProperty").
class IInfoController : public WindowController {
    Q_OBJECT
  public:
    explicit IInfoController(QObject* parent = nullptr)
        : WindowController("ImageProperty", parent) {}
};

// Settings stored in the document's XMP (nib "EmbeddedSettings").
class IEmbeddedSettings : public WindowController {
    Q_OBJECT
  public:
    explicit IEmbeddedSettings(QObject* parent = nullptr)
        : WindowController("EmbeddedSettings", parent) {}
};

// Unwrap Mirror Ball (nib "RemapWindow"), run modally; the document acts
// when the modal answer is 1.
class IRemapController : public WindowController {
    Q_OBJECT
  public:
    explicit IRemapController(QObject* parent = nullptr)
        : WindowController("RemapWindow", parent) {}
    // Unwrapped RGBE data of twice the width, or null.
    virtual QByteArray hdrRemap(const QByteArray& rgbe, int largeur, int hauteur) = 0;
    // The unwrapped bitmap, or a null image.
    virtual QImage ldrRemap(const QImage& bitmap) = 0;
};

// The preview loupe (nib "TMPreviewLoupe").
class ITMPreviewLoupe : public WindowController {
    Q_OBJECT
  public:
    explicit ITMPreviewLoupe(QObject* parent = nullptr)
        : WindowController("TMPreviewLoupe", parent) {}
    virtual void afficheLoupeImage(const QImage& image, int tmMethod) = 0;
};

// The brush and lasso panel of selective adjustments (nib "BrushTool"); the
// adjustments window sets the session type and the preview size before the
// window is built.
class IBrushToolController : public WindowController {
    Q_OBJECT
  public:
    explicit IBrushToolController(QObject* parent = nullptr)
        : WindowController("BrushTool", parent) {}
    // 1 colour selections, 2 blending selections.
    virtual void setSelectiveAdjustmentType(int type) = 0;
    // Pixels of the preview's base image.
    virtual void setPreviewSize(int pixels) = 0;
    virtual void setIsBilateralFilteredImageReady(bool ready) = 0;
    // Places the window at `rect`; with the flag the help is hidden.
    virtual void positionWindowWithRect(const QRect& rect, bool needsForceHideHelp) = 0;
};
