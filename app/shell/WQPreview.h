// WQPreview: the view of the live preview in the adjustments window. It
// shows the preview image and does the pointer work of the preview: the
// loupe click, the brush footprint under the pointer, the lassos of
// selective adjustments (normal, polygonal and magnet), which it closes,
// turns into selection masks and announces, and the contextual menu that
// removes the selection under the pointer.
//
// Conventions:
//  - "View coordinates" have their origin at the bottom left of the view and
//    y growing upwards, like the paths of the selection masks; every point
//    the view takes or gives (hovered rectangle, lasso points, menu point,
//    previewLocation) is in them. Regions are kept in base-preview
//    coordinates: view coordinates divided by the zoom.
//  - Where the window handles a press or a pointer move, the view emits
//    windowMouseDown / windowMouseMoved; the adjustments window connects them
//    to its preview controller. Plain pointer moves over the view are both
//    handled by the view (the open side of a polygonal lasso) and emitted,
//    so the window must not hand them back to the view.
//  - "Draws at once" is drawNow(): the lasso state advances (points are
//    added, lassos close) only there, then the view repaints; a repaint
//    caused by anything else changes no state, so the lasso does not depend
//    on how often the toolkit repaints.
//  - A closed lasso is announced on the default notification centre as
//    "HandleBrushToolActions" {"requestedAction": "LassoSelectionDrawn",
//    "SelectionMaskData": soft mask at the base-preview size,
//    "SelectedBezierPath": BezierPathPtr}; the contextual menu's action posts
//    {"requestedAction": "RemoveSelectionBrush", "indexOfClickedSelection"}.
//  - Region dictionaries (selectedRegions): "selectedBezierPath"
//    (BezierPathPtr), "selectionMask" (an invalid QVariant as the null
//    placeholder, or QByteArray), "SelectionNumber" (int).
//  - GUI thread only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "BezierPath.h"

class QMenu;

using BezierPathPtr = std::shared_ptr<BezierPath>;
Q_DECLARE_METATYPE(BezierPathPtr)

class WQPreview : public QWidget {
    Q_OBJECT
  public:
    explicit WQPreview(QWidget* parent = nullptr);
    ~WQPreview() override;

    // The preview image, drawn scaled into the view.
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

    // --- set by the windows ---
    void setIsSelectiveAdjustmentMode(bool on);
    void setSelectiveAdjustmentType(int type) { selectiveAdjustmentType_ = type; }
    void setToolType(int type) { selectionToolType_ = type; }  // 0 brush, 1 lasso
    void setLassoType(int type) { lassoType_ = type; }         // 0 normal, 1 polygonal, 2 magnet
    void setLassoSoftness(int softness) { lassoSoftness_ = softness; }
    void setBrushShape(int shape) { brushShape_ = shape; }  // 0 rounded, 1 squared
    void setBrushSoftnessFactor(float f) { brushSoftnessFactor_ = f; }
    void setCurrentSelectionNumber(int n) { currentSelectionNumber_ = n; }
    void setIndexOfClickedSelection(int i) { indexOfClickedSelection_ = i; }
    void setShowHoveredArea(bool show) { showHoveredArea_ = show; }
    void setHoveredRect(const QRectF& r) { hoveredRect_ = r; }
    void setHoveredAreaColor(int grey) { hoveredAreaColor_ = grey; }
    void setPreviewClicked(int clicked) { previewClicked_ = clicked; }
    void setIsLargeFileProc(int large);
    void setShowMagnifCursor(bool show);
    void setPreviewZoom(float zoom);
    void setSelectedRegions(const QVariantList& regions) {
        selectedRegions_ = regions;
        lassoChanged();
    }
    void setBasePreviewSize(QSizeF base, QSizeF preview);
    void setOrderedExposures(const QVariantList& exposures) { orderedExposures_ = exposures; }

    // The answer of the preview controller for a point of the view: the
    // selection index, -1 for one selection only, -2 for no selection
    // (no menu), other negative codes for failures; nullopt when the window
    // has no preview controller.
    using SelectionLookup = std::function<std::optional<int>(QPointF)>;
    void setSelectionLookup(SelectionLookup lookup) { selectionLookup_ = std::move(lookup); }

    // --- read by the windows ---
    bool showHoveredArea() const { return showHoveredArea_; }
    QPointF previewLocation() const { return previewLocation_; }
    QPointF loupeLocationInPreview() const { return loupeLocationInPreview_; }
    int previewClickedStatus() const { return previewClicked_; }
    const QVariantList& selectedRegions() const { return selectedRegions_; }
    int hoveredAreaColor() const { return hoveredAreaColor_; }
    int indexOfClickedSelection() const { return indexOfClickedSelection_; }
    int lassoState() const { return dessineLasso_; }
    bool hasDrawnLasso() const { return hasDrawnLasso_; }
    // The lasso takes the view's presses (selective adjustments with the
    // lasso tool).
    bool takesLassoPresses() const { return isSelectiveAdjustmentMode_ && selectionToolType_ == 1; }
    // Ends an unfinished lasso and takes the outline of the last closed one
    // off the view (Clear All, an undo that took the lasso back).
    void forgetLasso();
    // Takes back the corners of an unfinished lasso and nothing else: the
    // outline that was on show before it began is shown again. False when
    // no lasso is being drawn.
    bool takeBackUnfinishedLasso();
    const BezierPathPtr& workingPath() const { return curBezierPath_; }
    // What is drawn of the lassos: the corners of one being drawn, the
    // outline of the last one closed and the regions. Kept where an undo
    // takes some of it, so that a redo can draw it again as it was.
    struct LassoDrawing {
        int state = 0;
        QPointF origin;
        BezierPathPtr path, outlineBefore;  // copies of their own
        bool drawn = false;
        QVariantList regions;
        int clickedSelection = -1;
    };
    LassoDrawing lassoDrawing() const;
    void restoreLassoDrawing(const LassoDrawing& drawing);
    // Changes whenever what is drawn of the lassos changes (lassoDrawingChanged()
    // is emitted then).
    quint64 lassoRevision() const { return lassoRevision_; }
    QSizeF basePreviewSize() const { return basePreviewSize_; }
    QSizeF previewSize() const { return previewSize_; }
    float previewZoom() const { return previewZoom_; }
    bool isZoomed() const { return isZoomed_; }

    // The label "Replace with photo at EV +1.5" of an exposure value.
    static QString evFormatted(double ev);
    // "RemoveClickedSelection" or "RemoveLastLasso"; other texts do nothing.
    void removeLassoedAreasFor(const QString& what);
    void removeUnusedSelectedRegions() {}

    // The contextual menu for a point in view coordinates (the caller owns
    // it), or null when none is shown.
    QMenu* menuForEvent(QPointF viewPoint);
    void removeSelectionMenuAction();

    // --- magnet lasso ---
    void setMagnetMask(const QByteArray& mask) { magnetMask_ = mask; }
    void setMagnetRadius(int radius) { magnetRadius_ = radius; }
    // Builds the table of rings 1..49 of (dx, dy) pairs once.
    void precalculateCircleCoord();
    const std::vector<std::vector<QPoint>>& circleCoord() const { return circleCoord_; }
    // Re-traces the last closed lasso along the magnet mask's edges.
    void attachToEdges(bool attach);

    // The view's drawing step: advances the lasso, then repaints.
    void drawNow();

  signals:
    // The press is passed on to the window's press handling.
    void windowMouseDown(QPointF viewPoint);
    // The event is passed on to the window's pointer-moved handling.
    void windowMouseMoved(QPointF viewPoint);
    // What is drawn of the lassos changed (see lassoRevision()).
    void lassoDrawingChanged();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    QPointF toView(QPointF widgetPoint) const;
    void press(QPointF p, int clickCount);
    void dragged(QPointF p);
    void buttonUp(QPointF p);
    void moved(QPointF p);
    void advanceDrawing();
    void closeLasso();
    QPointF magnetPoint();
    QVariantMap pathInfo() const;
    QByteArray maskFor(const BezierPath& path) const;
    void resetCursor();
    bool magnetBit(int x, int r) const;
    void lassoChanged();

    QImage image_;
    // Loupe.
    QPointF previewLocation_, loupeLocationInPreview_;
    int previewClicked_ = 0;
    bool showMagnifCursor_ = true;
    int isLargeFileProc_ = 0;
    // Hovered area.
    QRectF hoveredRect_;
    bool showHoveredArea_ = false;
    int hoveredAreaColor_ = 255;
    // Mode.
    bool isSelectiveAdjustmentMode_ = false;
    int selectiveAdjustmentType_ = 0;
    int selectionToolType_ = 0;
    // Brush.
    int brushShape_ = 0;
    float brushSoftnessFactor_ = 1.0f;
    // Lasso.
    int lassoType_ = 0;
    int lassoSoftness_ = 0;
    int dessineLasso_ = 0;
    QPointF origPt_, currentPt_;
    BezierPathPtr curBezierPath_;
    bool hasDrawnLasso_ = false;
    // The closed lasso's outline that was on show when the lasso being
    // drawn began (taking that lasso back shows it again).
    BezierPathPtr outlineBefore_;
    quint64 lassoRevision_ = 0;
    unsigned cntMouseDown_ = 0;
    bool tracking_ = false;  // inside the drag loop of a press
    // The press that closed the last lasso: the second press of a double
    // click there belongs to it and starts nothing.
    QPointF closingPress_;
    qint64 closingPressMs_ = -1;
    qint64 pressMs_ = 0;  // the time of the press being handled
    // Selections.
    int currentSelectionNumber_ = 0;
    int indexOfClickedSelection_ = -1;
    QVariantList selectedRegions_;
    SelectionLookup selectionLookup_;
    // Geometry.
    QSizeF basePreviewSize_, previewSize_;
    float previewZoom_ = 1.0f;
    bool isZoomed_ = false;
    // Magnet lasso.
    QByteArray magnetMask_;
    int magnetRadius_ = 30;
    std::vector<std::vector<QPoint>> circleCoord_;
    QVariantList orderedExposures_;
};
