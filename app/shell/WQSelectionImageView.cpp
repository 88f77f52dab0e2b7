/*
 * Lets the user draw lassos over an image, ties each closed region to an exposure and offers a
 * menu to mark, reassign or remove it. A drag moves the lasso state from 0 to 1 and the release to
 * 2, at which advanceDrawing() files the path. Paths and photo indexes lie in two parallel lists,
 * with -1 for a region that has no photograph yet. Marking a region posts its bounds, and the best
 * exposure, which comes back as another notification, is stored for the region indexSelectedRect_
 * points to. That index is therefore shared by the menu, the marking and the answer.
 */
#include "WQSelectionImageView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "BezierPainting.h"
#include "Keys.h"

namespace {

// With the winding rule, an area a lasso circles twice in the same direction still counts as
// inside when the menu looks for the region under the pointer.
QPainterPath painterPath(const BezierPath& p, double scale) {
    return toPainterPath(p, scale, Qt::WindingFill);
}

}  // namespace

WQSelectionImageView::WQSelectionImageView(QWidget* parent) : QWidget(parent) {
    bestExposureToken_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kBestExpoCalculated,
        [this](const Notification& n) { setBestExposure(n.userInfo); });
}

WQSelectionImageView::~WQSelectionImageView() {
    // The observer captures this, so it must be gone before the view is; a later notification
    // would otherwise call into a destroyed object.
    NotificationCenter::defaultCenter().removeObserver(bestExposureToken_);
}

void WQSelectionImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QPointF WQSelectionImageView::toView(QPointF w) const {
    // Flips y to grow upwards: in a view 100 high, a widget y of 30 becomes 70.
    return QPointF(w.x(), height() - w.y());
}

bool WQSelectionImageView::validIndex() const {
    // Equal list lengths are part of the test, because callers use the one index in both lists.
    return indexSelectedRect_ >= 0 && indexSelectedRect_ < photoAssignedSelectedRects_.size() &&
           photoAssignedSelectedRects_.size() == selectedBezierPaths_.size();
}

// ---------------------------------------------------------------------------
// Pointer events

void WQSelectionImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (previewMode_) return;
    currentPt_ = toView(event->position());
    // A press only arms the drag. The lasso begins with the first move, so a plain click adds no
    // region and drops none.
    tracking_ = true;
}

void WQSelectionImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!tracking_) return QWidget::mouseMoveEvent(event);
    currentPt_ = toView(event->position());
    if (dessineLasso_ == 0) {
        origPt_ = currentPt_;
        // Lets go of the previous lasso, which the region list may still share. Without this the
        // new points would be added to that stored region.
        curBezierPath_.reset();
        // Regions that never got a photograph go when the next lasso starts.
        QList<BezierPathPtr> paths;
        QList<int> photos;
        for (qsizetype i = 0; i < photoAssignedSelectedRects_.size(); ++i) {
            // Both lists are rebuilt in step: photos 2, -1, 0 become 2, 0, and the second path
            // goes with its -1.
            if (photoAssignedSelectedRects_[i] == -1) continue;
            photos << photoAssignedSelectedRects_[i];
            if (i < selectedBezierPaths_.size()) paths << selectedBezierPaths_[i];
        }
        selectedBezierPaths_ = paths;
        photoAssignedSelectedRects_ = photos;
        dessineLasso_ = 1;
    } else {
        drawNow();
    }
}

void WQSelectionImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !tracking_) return QWidget::mouseReleaseEvent(event);
    tracking_ = false;
    currentPt_ = toView(event->position());
    if (dessineLasso_ > 0) {
        // State 2 asks advanceDrawing() to close the lasso; a click without a move is still at 0
        // and skips this.
        dessineLasso_ = 2;
        drawNow();
    }
}

// ---------------------------------------------------------------------------
// Drawing

void WQSelectionImageView::drawNow() {
    // The state advances before the repaint, so the new point is already visible in it. With no
    // lasso under way this is a plain repaint, which is how setBestExposure() and
    // removeSelection() use it.
    advanceDrawing();
    repaint();
}

void WQSelectionImageView::advanceDrawing() {
    if (previewMode_) return;
    if (dessineLasso_ == 1) {
        // The path is created at the first point added, starting from where the drag's first move
        // was.
        if (!curBezierPath_) {
            curBezierPath_ = std::make_shared<BezierPath>();
            curBezierPath_->moveTo(origPt_);
        }
        curBezierPath_->lineTo(currentPt_);
    } else if (dessineLasso_ == 2) {
        // Reset before the path is checked, so a drag of a single move, which has no path yet,
        // also ends cleanly and leaves no region.
        dessineLasso_ = 0;
        if (!curBezierPath_) return;
        curBezierPath_->lineTo(origPt_);
        // Stored regions do not depend on the zoom: at zoom 2 a point at 200 is kept as 100. This
        // comes after the closing line, since origPt_ is still in view coordinates.
        if (previewZoom_ != 1.0f && previewZoom_ > 0) curBezierPath_->scale(1.0 / previewZoom_);
        QList<BezierPathPtr> paths = selectedBezierPaths_;
        QList<int> photos = photoAssignedSelectedRects_;
        paths << curBezierPath_;
        photos << -1;
        selectedBezierPaths_ = paths;
        photoAssignedSelectedRects_ = photos;
        if (quickSelectionMode_) {
            // In quick mode the new region is chosen and announced at once, without the menu. The
            // index has to be set first, because markSelection() works on it.
            indexSelectedRect_ = int(paths.size()) - 1;
            markSelection();
        }
    }
}

void WQSelectionImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!image_.isNull()) painter.drawImage(rect(), image_);
    if (previewMode_) return;
    // The paths have y growing upwards, so the painter is flipped for them, after the image has
    // been drawn the right way up.
    painter.translate(0, height());
    painter.scale(1, -1);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    QPen dashed(Qt::white, 1.0);
    dashed.setDashPattern({4, 4});
    if (dessineLasso_ == 1 && curBezierPath_) {
        painter.setPen(dashed);
        // The lasso being drawn is still in view coordinates and needs no scaling, unlike the
        // closed regions below.
        painter.drawPath(painterPath(*curBezierPath_, 1.0));
    }
    // A closed lasso without a photograph keeps the dashed line it was
    // closed with until the next lasso drops it (every paint here starts
    // from the bare image); a region with a photograph is drawn solid.
    const QPen solid(Qt::white, 1.0);
    const double s = previewZoom_ != 1.0f ? previewZoom_ : 1.0;
    for (qsizetype i = 0; i < selectedBezierPaths_.size(); ++i) {
        if (i >= photoAssignedSelectedRects_.size() || !selectedBezierPaths_[i]) continue;
        painter.setPen(photoAssignedSelectedRects_[i] >= 0 ? solid : dashed);
        painter.drawPath(painterPath(*selectedBezierPaths_[i], s));
    }
}

// ---------------------------------------------------------------------------
// Regions and photographs

QMenu* WQSelectionImageView::menuForEvent(QPointF viewPoint) {
    if (previewMode_ || selectedBezierPaths_.isEmpty() ||
        selectedBezierPaths_.size() != photoAssignedSelectedRects_.size())
        return nullptr;
    // The hit is remembered for the menu's actions, which run later and take no region of their
    // own. A miss leaves no region chosen, and a best exposure that arrives then is ignored.
    indexSelectedRect_ = -1;
    const double s = previewZoom_ != 1.0f ? previewZoom_ : 1.0;
    // Where regions overlap, the one earliest in the list wins.
    for (qsizetype i = 0; i < selectedBezierPaths_.size(); ++i)
        if (selectedBezierPaths_[i] &&
            painterPath(*selectedBezierPaths_[i], s).contains(viewPoint)) {
            indexSelectedRect_ = int(i);
            break;
        }
    if (indexSelectedRect_ < 0) return nullptr;

    auto* menu = new QMenu(tr("Contextual Menu"));
    QAction* mark = nullptr;
    // Quick mode marks a region as soon as it is closed, so it has no such entry.
    if (!quickSelectionMode_) {
        mark = menu->addAction(tr("Mark selection as ghosted area"));
        connect(mark, &QAction::triggered, this, &WQSelectionImageView::markSelection);
    }
    QAction* remove = menu->addAction(tr("Remove selection"));
    connect(remove, &QAction::triggered, this, &WQSelectionImageView::removeSelection);

    const int photo = photoAssignedSelectedRects_[indexSelectedRect_];
    // A region without a photograph can only be marked: removal is greyed out and there is no
    // photograph to exchange.
    if (photo < 0) {
        remove->setEnabled(false);
        return menu;
    }
    if (mark) {
        mark->setEnabled(false);
        mark->setCheckable(true);
        mark->setChecked(true);
    }
    menu->addSeparator();
    // The parent menu owns the submenu, so deleting the returned menu frees both.
    auto* sub = new QMenu(QStringLiteral("Set another photo for selection"), menu);
    QAction* holder = menu->addAction(tr("Set another photo for selection"));
    holder->setMenu(sub);
    for (qsizetype j = 0; j < orderedExposures_.size(); ++j) {
        const QVariantMap e = orderedExposures_[j].toMap();
        QAction* item = sub->addAction(evFormatted(e.value("displayedEV").toDouble()));
        item->setData(int(j));
        const QImage thumb = e.value("sourcePhotoThumbnail").value<QImage>();
        if (!thumb.isNull()) item->setIcon(QPixmap::fromImage(thumb));
        item->setCheckable(true);
        // The current photograph is found by the entry's own "indexOrderedEV", while the action
        // passes on the list position j; the two need not be equal.
        const bool current = e.value("indexOrderedEV").toInt() == photo;
        item->setChecked(current);
        item->setEnabled(!current);
        connect(item, &QAction::triggered, this, [this, j] { replacePhoto(int(j)); });
    }
    return menu;
}

void WQSelectionImageView::contextMenuEvent(QContextMenuEvent* event) {
    // exec() blocks until the menu closes, so the menu is deleted only after the chosen action has
    // run.
    std::unique_ptr<QMenu> menu(menuForEvent(toView(event->pos())));
    if (menu) menu->exec(event->globalPos());
}

void WQSelectionImageView::markSelection() {
    if (!validIndex()) return;
    const BezierPathPtr& path = selectedBezierPaths_[indexSelectedRect_];
    if (!path) return;
    const QRectF b = path->bounds();
    // The order is left, top, right, bottom with y upwards, in zoom-free coordinates: bounds at
    // (10, 20) sized 30 by 40 give 10, 60, 40, 20.
    const float coords[4] = {float(b.x()), float(b.y() + b.height()), float(b.x() + b.width()),
                             float(b.y())};
    QVariantMap info;
    // The byte array copies the four floats, so the notification does not depend on the local
    // array.
    info["coordData"] = QByteArray(reinterpret_cast<const char*>(coords), sizeof coords);
    info["areaMarked"] = QStringLiteral("Yes");
    NotificationCenter::defaultCenter().post(NotificationName::kSelectionMarked, this, info);
}

void WQSelectionImageView::setBestExposure(const QVariantMap& userInfo) {
    // An answer that arrives when no region is chosen has nowhere to go.
    if (!validIndex()) return;
    // An answer without an index falls back to the middle exposure: 2 of 5, and also 2 of 4.
    const int photo = userInfo.contains("indexBestExposure")
                          ? userInfo.value("indexBestExposure").toInt()
                          : int(orderedExposures_.size() / 2);
    QList<int> photos = photoAssignedSelectedRects_;
    photos[indexSelectedRect_] = photo;
    photoAssignedSelectedRects_ = photos;
    drawNow();
}

void WQSelectionImageView::replacePhoto(int tag) {
    if (!validIndex() || tag < 0 || tag >= orderedExposures_.size()) return;
    QList<int> photos = photoAssignedSelectedRects_;
    // What is stored is the entry's ordered index and not the tag, so that the menu can tick the
    // right photograph next time.
    photos[indexSelectedRect_] = orderedExposures_[tag].toMap().value("indexOrderedEV").toInt();
    photoAssignedSelectedRects_ = photos;
    update();
}

void WQSelectionImageView::removeSelection() {
    if (indexSelectedRect_ < 0 || indexSelectedRect_ >= photoAssignedSelectedRects_.size()) return;
    QList<int> photos = photoAssignedSelectedRects_;
    QList<BezierPathPtr> paths = selectedBezierPaths_;
    photos.removeAt(indexSelectedRect_);
    // The path list is checked separately, as this method does not require the two lists to be
    // equally long.
    if (indexSelectedRect_ < paths.size()) paths.removeAt(indexSelectedRect_);
    photoAssignedSelectedRects_ = photos;
    selectedBezierPaths_ = paths;
    drawNow();
    // The "No" is posted only once the last region has gone; while others remain, no notification
    // is sent.
    if (photos.isEmpty()) {
        QVariantMap info;
        info["areaMarked"] = QStringLiteral("No");
        NotificationCenter::defaultCenter().post(NotificationName::kSelectionMarked, this, info);
    }
}

QString WQSelectionImageView::evFormatted(double v) {
    // Whole values get no decimals, halves one and others two: 2 gives "+2", 1.5 gives "+1.5" and
    // 1.25 gives "+1.25". Zero has no sign.
    const int frac = int((v - int(v)) * 100);
    const char* fmt = frac == 0 ? "%1.0f" : frac == 50 ? "%1.1f" : "%1.2f";
    // The number is formatted apart, so a translated label never acts as a
    // format.
    return QString(v > 0 ? "+" : "") + QString::asprintf(fmt, v) + " " + tr("EV photo");
}
