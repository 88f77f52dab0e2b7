// WQSelectionImageView: the view of the deghosting window in which the user
// draws lasso regions around ghosted areas and assigns a source photograph
// to each, either the best exposed one (asked of the window) or one chosen
// from a submenu of the source photographs.
//
// Conventions:
//  - View coordinates have their origin at the bottom left, y upwards;
//    regions are kept in base-preview coordinates (view coordinates divided
//    by the zoom), in drawing order, with the assigned photograph at the
//    same index of photoAssignedSelectedRects (-1: none yet).
//  - Exposure entries (setOrderedExposures): {"displayedEV" (float),
//    "indexOrderedEV" (int), "sourcePhotoThumbnail" (QImage, optional)}.
//  - Notifications on the default centre: posts "selectionMarked"
//    {"coordData": 16 bytes, float32 left, top, right, bottom of the
//    region's bounds in base-preview coordinates; "areaMarked": "Yes"} when
//    a region is marked and {"areaMarked": "No"} when the last region goes;
//    observes "bestExpoCalculated" {"indexBestExposure"} from any sender,
//    which the window posts before its handling of "selectionMarked"
//    returns.
//  - As in WQPreview, the lasso advances only in drawNow(); toolkit repaints
//    change no state. GUI thread only.
#pragma once

#include <QImage>
#include <QList>
#include <QPointF>
#include <QVariantList>
#include <QWidget>

#include "NotificationCenter.h"
#include "WQPreview.h"  // BezierPathPtr

class QMenu;

class WQSelectionImageView : public QWidget {
    Q_OBJECT
  public:
    explicit WQSelectionImageView(QWidget* parent = nullptr);
    ~WQSelectionImageView() override;

    void setImage(const QImage& image);
    void setOrderedExposures(const QVariantList& exposures) { orderedExposures_ = exposures; }
    void setSelectedBezierPaths(const QList<BezierPathPtr>& paths) { selectedBezierPaths_ = paths; }
    void setPhotoAssignedSelectedRects(const QList<int>& photos) {
        photoAssignedSelectedRects_ = photos;
    }
    const QList<BezierPathPtr>& selectedBezierPaths() const { return selectedBezierPaths_; }
    const QList<int>& photoAssignedSelectedRects() const { return photoAssignedSelectedRects_; }
    void setPreviewMode(bool on) { previewMode_ = on; }
    void setQuickSelectionMode(bool on) { quickSelectionMode_ = on; }
    void setPreviewZoom(float zoom) { previewZoom_ = zoom; }

    // Asks the window for the best photograph of the region under the last
    // contextual click (or the newest region in quick mode).
    void markSelection();
    // Removes that region.
    void removeSelection();
    // Assigns the photograph of exposure entry `tag` to that region.
    void replacePhoto(int tag);
    // The window's answer to "selectionMarked".
    void setBestExposure(const QVariantMap& userInfo);

    // "+1.5 EV photo", "-1.50 EV photo", "0 EV photo".
    static QString evFormatted(double ev);

    // The contextual menu for a point in view coordinates (the caller owns
    // it), or null when none is shown.
    QMenu* menuForEvent(QPointF viewPoint);

    int indexSelectedRect() const { return indexSelectedRect_; }
    int lassoState() const { return dessineLasso_; }
    void drawNow();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    QPointF toView(QPointF widgetPoint) const;
    void advanceDrawing();
    bool validIndex() const;

    QImage image_;
    QList<BezierPathPtr> selectedBezierPaths_;
    QList<int> photoAssignedSelectedRects_;
    QVariantList orderedExposures_;
    int indexSelectedRect_ = -1;
    float previewZoom_ = 1.0f;
    bool previewMode_ = false, quickSelectionMode_ = false;
    int dessineLasso_ = 0;
    bool tracking_ = false;
    QPointF origPt_, currentPt_;
    BezierPathPtr curBezierPath_;
    NotificationCenter::Token bestExposureToken_ = 0;
};
