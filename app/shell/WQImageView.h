// The view that shows a document's image in the document image window.
// On top of the image it keeps: the frame size of the zoom level (image
// size x zoom) and the zoom that fits the screen; for a 32-bit document,
// the rectangle the user drags with Control held (read by the document's
// crop command); for 8/16-bit documents, the Finishing Touch crop tool
// (new rectangle, move, corner and edge resize, fixed ratio, veil outside,
// "CropRectangleDrawn"); and a straightening grid of 50-point squares.
//
// Conventions:
//  - GUI thread. Coordinates follow the toolkit the code was designed on:
//    y grows upwards from the lower-left corner of the view; `origNew` is
//    the HDR rectangle's top-left corner measured from the top of the view.
//  - Area codes of `setAreaType`: 0 new rectangle, 11..14 corners
//    (top-left, top-right, bottom-right, bottom-left), 15..18 edges (top,
//    right, bottom, left; with a ratio they act as the corner after them
//    and that corner's code is stored), 20 move, 10/19/100 and others
//    nothing.
//  - Posts "CropRectangleDrawn" {"cropRectPath": QRectF} with the view as
//    sender at the end of a crop drag and after a ratio change.
#pragma once

#include "WorkflowInterfaces.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

class QAbstractScrollArea;

class WQImageView : public QWidget, public IImageView {
    Q_OBJECT
  public:
    explicit WQImageView(QWidget* parent = nullptr);

    QImage image() const override { return image_; }
    // Shows `image`. Every picture the document window shows comes through
    // here, so a picture of another size than the view's image size (a
    // crop, a rotation, an unwrap, a straightening, an undo of one) takes
    // it as the new image size and says so (imageSizeChanged): no command
    // can leave the zooms to size the window from the old picture.
    void setImage(const QImage& image) override;

    void setTailleImage(QSizeF size) { tailleImage_ = size; }
    QSizeF tailleImage() const { return tailleImage_; }
    void setIsHdrImage(bool hdr) { isHdrImage_ = hdr; }
    bool isHdrImage() const { return isHdrImage_; }
    // Frame = image size x zoom.
    void appliqueTransform(float zoom);
    // Zoom that fits two thirds of the screen (1 when the image fits).
    float niveauZoomPourEcran() const;
    // The screen size used by niveauZoomPourEcran (tests set their own).
    void setScreenSizeForTesting(QSizeF size) { screenOverride_ = size; }

    void setToolType(int t) { toolType_ = t; }
    int toolType() const { return toolType_; }
    void setCropRatio(float ratio);
    float cropRatio() const { return cropRatio_; }
    void setAreaType(int code);
    int areaType() const { return areaType_; }
    void setNeedRedrawCropRectangle(bool v) { needRedrawCropRectangle_ = v; }
    bool needRedrawCropRectangle() const { return needRedrawCropRectangle_; }
    void setNeedsGrid(bool v) {
        needsGrid_ = v;
        update();
    }
    bool isNeedsGrid() const { return needsGrid_; }

    // The last HDR rectangle: top-left corner from the top of the view,
    // and its size (view points).
    QPointF origNew() const { return origNew_; }
    QSizeF sizeNew() const { return QSizeF(wNew_, hNew_); }
    void clearHdrRectangle();
    // The crop rectangle in view coordinates (y upwards); null when none.
    QRectF selectedCropRect() const { return hasCrop_ ? cropRect_ : QRectF(); }
    void setSelectedCropRect(const QRectF& r) {
        cropRect_ = r;
        hasCrop_ = !r.isNull();
        needRedrawCropRectangle_ = hasCrop_;
        update();
    }

    void setPreviewZoom(float z) {
        previewZoom_ = z;
        isZoomed_ = int(z * 100) != 100;
    }
    bool isZoomed() const { return isZoomed_; }

    // Turns the view for the EXIF orientation `orientation`: 3 by 180
    // degrees, 6 by -90, 8 by 90 (added to the turn it already has,
    // counter-clockwise positive); any other code turns nothing. Logs
    // "rotateImageView from: <code>   angle: <angle>" and returns the angle.
    float rotateImageView(int orientation);
    // The view's turn in degrees, the sum of the rotateImageView angles.
    float boundsRotation() const { return boundsRotation_; }
    // Horizontal scroller on; vertical scroller on exactly when the view
    // is higher than `scrollView`.
    void showHideScrollersFor(QAbstractScrollArea* scrollView) const;

    // Applies one drag step of the crop tool from `prev` to `cur` (view
    // coordinates, y upwards) with the current area code: a new rectangle
    // from the press point (area 0), else the move or resize of the area;
    // with a ratio the rectangle keeps it, and a step that would reach the
    // view's right or top edge keeps the previous extent on that axis.
    void applyCropStep(QPointF prev, QPointF cur);

  signals:
    // The image size changed with the picture given to setImage.
    void imageSizeChanged(QSizeF size);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    QPointF toViewPoint(QPointF widgetPos) const {
        return {widgetPos.x(), height() - widgetPos.y()};
    }
    QRectF toWidgetRect(const QRectF& r) const {
        return {r.x(), height() - r.y() - r.height(), r.width(), r.height()};
    }
    void postCropRect();

    QImage image_;
    QSizeF tailleImage_;
    QSizeF screenOverride_;
    bool isHdrImage_ = false;
    int toolType_ = 0;
    // HDR rectangle
    QPointF origPt_, currentPt_, origNew_;
    float wNew_ = 0, hNew_ = 0;
    bool dessineRect_ = false, hdrDrag_ = false;
    // crop tool
    QPointF cropPressPt_, cropOrigPt_, cropCurrentPt_, previousPt_;
    QRectF cropRect_;
    bool hasCrop_ = false, needRedrawCropRectangle_ = false, cropDrag_ = false;
    bool cropDragStarted_ = false;
    int areaType_ = 0;
    float cropRatio_ = 0;
    unsigned cntMouseDown_ = 0;
    bool needsGrid_ = false;
    float previewZoom_ = 1.0f;
    bool isZoomed_ = false;
    float boundsRotation_ = 0;
};
