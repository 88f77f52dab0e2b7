/*
 * Shows a preview picture and turns pointer events into lasso outlines, brush signals or loupe
 * clicks. The event handlers turn positions into y-up view points and pass them to press, dragged,
 * moved and buttonUp, which set the lasso state dessineLasso_. drawNow then lets advanceDrawing
 * extend or close the path for that state, reports lasting changes through lassoChanged and
 * repaints. Closing brings the path to base-preview coordinates, stores a region in
 * selectedRegions_ and posts a notification with its mask. An open path is in view coordinates and
 * a closed one in base coordinates, and painting, snapping and resizing depend on that difference.
 */
#include "WQPreview.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

#include "AppPaths.h"
#include "BezierPainting.h"
#include "Keys.h"
#include "NotificationCenter.h"
#include "ProcessUtils.h"

namespace {

QPainterPath painterPath(const BezierPath& p, double scale) {
    return toPainterPath(p, scale);
}

// Strictly within 5 points of `o` in both directions.
bool nearOrigin(QPointF p, QPointF o) {
    return std::fabs(p.x() - o.x()) < 5 && std::fabs(p.y() - o.y()) < 5;
}

// The area a path encloses, in its units squared, wherever it crosses
// itself. A path whose corners lie on one line encloses none, though its
// filled mask may still show the line.
double enclosedArea(const BezierPath& p) {
    // Shoelace sum: the corners of a 2 x 2 square give twice = 8, so area 4. simplified() comes
    // first because loops of opposite direction in a self-crossing outline would cancel in the
    // sum.
    double area = 0;
    for (const QPolygonF& polygon : painterPath(p, 1.0).simplified().toFillPolygons()) {
        double twice = 0;
        for (qsizetype i = 0, n = polygon.size(); i < n; ++i) {
            const QPointF& u = polygon[i];
            const QPointF& v = polygon[(i + 1) % n];
            twice += u.x() * v.y() - v.x() * u.y();
        }
        area += std::fabs(twice) / 2;
    }
    return area;
}

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The cast to int cuts towards zero,
// so the half is added on the side of the sign, which keeps the rings of the magnet search
// symmetric.
int roundAway(double v) {
    return int(v > 0 ? v + 0.5 : v - 0.5);
}

}  // namespace

WQPreview::WQPreview(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt sends moves only while a button is held, and the open side of a
    // polygonal lasso and windowMouseMoved need the moves in between.
    setMouseTracking(true);
    resetCursor();
}

WQPreview::~WQPreview() = default;

void WQPreview::setImage(const QImage& image) {
    image_ = image;
    update();
}

void WQPreview::setIsSelectiveAdjustmentMode(bool on) {
    isSelectiveAdjustmentMode_ = on;
    resetCursor();
}

void WQPreview::setIsLargeFileProc(int large) {
    isLargeFileProc_ = large;
    resetCursor();
}

void WQPreview::setShowMagnifCursor(bool show) {
    showMagnifCursor_ = show;
    resetCursor();
}

void WQPreview::setPreviewZoom(float zoom) {
    previewZoom_ = zoom;
    // The zoom counts in whole percents, cut off: 1.004 gives 100 and is not zoomed, 0.996 gives
    // 99 and is. closeLasso and the closed outline in paintEvent must agree on this flag, since
    // one divides by the zoom and the other multiplies by it.
    isZoomed_ = int(zoom * 100) != 100;
}

void WQPreview::resetCursor() {
    // Large-file processing comes before the magnifier: the view then has no cursor of its own and
    // shows its parent's.
    if (isLargeFileProc_ > 0)
        unsetCursor();
    else if (showMagnifCursor_)
        setCursor(Qt::CrossCursor);  // no magnifier image among our resources
    else
        setCursor(Qt::ArrowCursor);
}

QPointF WQPreview::toView(QPointF w) const {
    // In a view 300 high, widget y 20 becomes 280. The lasso, the hovered rectangle and the
    // signals use these y-up points.
    return QPointF(w.x(), height() - w.y());
}

// ---------------------------------------------------------------------------
// Pointer events

void WQPreview::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // press() gets no event, so the time is kept here for its double-click test.
    pressMs_ = qint64(event->timestamp());
    press(toView(event->position()), 1);
}

void WQPreview::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    pressMs_ = qint64(event->timestamp());
    press(toView(event->position()), 2);
}

void WQPreview::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = toView(event->position());
    // tracking_ is set by press() for the lassos drawn by dragging, so these moves extend the
    // path. The polygonal lasso leaves it off and follows the pointer through moved().
    if (tracking_)
        dragged(p);
    else if (event->buttons() & Qt::LeftButton) {
        // A drag outside the lasso's loop: the brush paints through the window.
        if (isSelectiveAdjustmentMode_) emit windowMouseMoved(p);
    } else
        moved(p);
}

void WQPreview::mouseReleaseEvent(QMouseEvent* event) {
    // A release that ends no lasso drag goes to the base class; buttonUp() is for presses that set
    // tracking_.
    if (event->button() != Qt::LeftButton || !tracking_) return QWidget::mouseReleaseEvent(event);
    buttonUp(toView(event->position()));
}

// Sorts a press by mode: outside selective adjustment it is a loupe click, tool 0 paints through
// windowMouseMoved, tool 1 is the lasso and other tools get windowMouseDown. Lasso presses emit
// neither signal here.
void WQPreview::press(QPointF p, int clickCount) {
    if (!isSelectiveAdjustmentMode_) {
        // Loupe click: the visible rectangle starts at the view's origin.
        previewLocation_ = QPointF(float(p.x()), float(p.y()));
        // QRectF::topLeft() is the corner with the smallest y, which in this y-up space is the
        // lower-left corner of the hovered rectangle.
        loupeLocationInPreview_ = hoveredRect_.topLeft();
        resetCursor();
        previewClicked_ = 1;
        emit windowMouseDown(p);
        return;
    }
    if (selectionToolType_ == 0) {
        emit windowMouseMoved(p);
        return;
    }
    if (selectionToolType_ != 1) {
        emit windowMouseDown(p);
        return;
    }
    if (lassoType_ == 1 && clickCount == 2 && dessineLasso_ == 0) {
        // The toolkit delivers the second press of a double click twice, as
        // a press and then as the double click: the press has already done
        // what a press does (closed the lasso, or started one that the
        // double click closes), so here the double click has nothing to
        // close and starts nothing either.
        return;
    }
    // A closingPressMs_ below 0 means that no closing press is remembered. Time and place must
    // both fit, so a quick press elsewhere still starts a new lasso.
    if (lassoType_ == 1 && clickCount == 1 && dessineLasso_ == 0 && closingPressMs_ >= 0 &&
        pressMs_ - closingPressMs_ <= QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
        nearOrigin(p, closingPress_)) {
        // The second press of a double click on the corner that closed the
        // lasso: it starts no new lasso, and the closed one stays on show.
        closingPressMs_ = -1;
        return;
    }
    closingPressMs_ = -1;
    // Keeps the outline on show when a new lasso begins, so that takeBackUnfinishedLasso() can
    // bring it back. Later presses of the same lasso skip this, or they would overwrite it.
    // Sharing the pointer is enough here, because the new lasso gets a path object of its own.
    if (dessineLasso_ == 0) outlineBefore_ = hasDrawnLasso_ ? curBezierPath_ : nullptr;
    hasDrawnLasso_ = false;
    if (lassoType_ == 1) {
        // State 11 means a side is open. A double click, or a press within 5 points of the first
        // corner, asks for closing (12); another press asks for a corner (10). drawNow() carries
        // the request out at once, so the state is 11 or 0 again afterwards.
        if (dessineLasso_ == 11) {
            if (clickCount == 2 || nearOrigin(p, origPt_))
                dessineLasso_ = 12;
            else
                dessineLasso_ = 10;
        } else if (dessineLasso_ == 0) {
            curBezierPath_.reset();
            origPt_ = p;
            dessineLasso_ = 10;
        } else {
            dessineLasso_ = 10;
        }
        currentPt_ = p;
        drawNow();
        // State 0 with an outline on show means that this press closed the lasso. It is remembered
        // so that the second press of a double click does not begin a new one.
        if (dessineLasso_ == 0 && hasDrawnLasso_) {
            closingPress_ = p;
            closingPressMs_ = pressMs_;
        }
        return;
    }
    // The magnet lasso stays open between drags, so a double click can close it away from its
    // start.
    if (lassoType_ == 2 && dessineLasso_ == 1 && clickCount == 2) {
        dessineLasso_ = 12;
        drawNow();
        return;
    }
    // The press alone draws nothing: the path begins with the first dragged() step, so a plain
    // click leaves no lasso behind.
    currentPt_ = p;
    tracking_ = true;
}

void WQPreview::dragged(QPointF p) {
    currentPt_ = p;
    if (lassoType_ != 0 && lassoType_ != 2) return;
    // The first step of a drag sets the start point and adds nothing to the path. A magnet lasso
    // that is still open has state 1 already and goes on from where it was.
    if (dessineLasso_ == 0) {
        origPt_ = currentPt_;
        curBezierPath_.reset();
        dessineLasso_ = 1;
        cntMouseDown_ = 0;
        // This start does not go through drawNow(), so it has to be announced here.
        lassoChanged();
    } else if (cntMouseDown_ % 5 == 0) {
        // Thins the points out: the first step leaves the counter at 1, so the path grows at steps
        // 6, 11, 16 and so on of a new lasso.
        drawNow();
    }
    ++cntMouseDown_;
}

void WQPreview::buttonUp(QPointF p) {
    tracking_ = false;
    currentPt_ = p;
    // The button went up without a drag, so there is nothing to close.
    if (dessineLasso_ <= 0) return;
    if (lassoType_ == 0) {
        // The freehand lasso closes wherever the button is released. The release point itself is
        // not added: closeLasso() goes straight from the last stored point to the start.
        dessineLasso_ = 2;
    } else if (lassoType_ == 2) {
        if (!nearOrigin(currentPt_, origPt_)) return;  // stays open; the next drag goes on
        dessineLasso_ = 12;
    } else {
        return;
    }
    drawNow();
    emit windowMouseDown(p);
}

void WQPreview::moved(QPointF p) {
    // From state 10 on a polygonal lasso is open, and each move redraws its open side to the
    // pointer. The signal goes out in either case.
    if (lassoType_ == 1 && dessineLasso_ >= 10 &&
        (!isSelectiveAdjustmentMode_ || selectionToolType_ == 1)) {
        currentPt_ = p;
        drawNow();
    }
    emit windowMouseMoved(p);
}

void WQPreview::lassoChanged() {
    // Counted before the signal, so a slot run by it already reads the new number.
    ++lassoRevision_;
    emit lassoDrawingChanged();
}

namespace {
BezierPathPtr ownCopy(const BezierPathPtr& path) {
    // A copy of the path object itself, since copying the pointer would still share the points;
    // null stays null.
    return path ? std::make_shared<BezierPath>(*path) : nullptr;
}
// The regions with paths of their own: a change of the preview's size
// scales the view's paths in place.
QVariantList ownRegions(const QVariantList& regions) {
    QVariantList out;
    for (const QVariant& v : regions) {
        QVariantMap m = v.toMap();
        if (auto path = m.value("selectedBezierPath").value<BezierPathPtr>())
            m["selectedBezierPath"] = QVariant::fromValue(ownCopy(path));
        out << m;
    }
    return out;
}
}  // namespace

// The snapshot holds its own paths, because the view goes on changing its current path in place
// through added points, setLastPoint and scale.
WQPreview::LassoDrawing WQPreview::lassoDrawing() const {
    return {dessineLasso_,           origPt_,        ownCopy(curBezierPath_),
            ownCopy(outlineBefore_), hasDrawnLasso_, ownRegions(selectedRegions_),
            indexOfClickedSelection_};
}

void WQPreview::restoreLassoDrawing(const LassoDrawing& d) {
    // Ends a drag in progress and forgets the closing press, as both belong to the drawing being
    // replaced.
    tracking_ = false;
    closingPressMs_ = -1;
    dessineLasso_ = d.state;
    origPt_ = d.origin;
    currentPt_ = d.origin;
    // Copied again, so that drawing on after the restore leaves the snapshot as it was and it can
    // be restored once more.
    curBezierPath_ = ownCopy(d.path);
    outlineBefore_ = ownCopy(d.outlineBefore);
    hasDrawnLasso_ = d.drawn;
    selectedRegions_ = ownRegions(d.regions);
    indexOfClickedSelection_ = d.clickedSelection;
    // The open side of a polygonal lasso goes from its last corner. Where the
    // pointer was when the corners were taken back is long gone (it went to
    // the panel's Undo): the side starts at that corner again, and the next
    // move of the pointer over the view draws it out.
    if (curBezierPath_ && !curBezierPath_->isEmpty()) {
        const auto& e = curBezierPath_->elements();
        // The last element is the open side's loose end and the one before it the last fixed
        // corner. With a corner at (50, 10) and the loose end at (80, 30), the end goes back to
        // (50, 10).
        if (dessineLasso_ == 11 && e.size() >= 2 && e.back().kind == BezierPath::Kind::Line) {
            currentPt_ = e[e.size() - 2].p;
            curBezierPath_->setLastPoint(currentPt_);
        } else {
            currentPt_ = e.back().p;
        }
    }
    lassoChanged();
    update();
}

// Drops the outline, whether open or closed, and the one kept for taking back. The regions in
// selectedRegions_ stay.
void WQPreview::forgetLasso() {
    dessineLasso_ = 0;
    tracking_ = false;
    hasDrawnLasso_ = false;
    closingPressMs_ = -1;
    curBezierPath_.reset();
    outlineBefore_.reset();
    lassoChanged();
    update();
}

bool WQPreview::takeBackUnfinishedLasso() {
    // False tells the caller that no lasso was open and nothing changed.
    if (dessineLasso_ == 0) return false;
    dessineLasso_ = 0;
    tracking_ = false;
    closingPressMs_ = -1;
    curBezierPath_ = std::move(outlineBefore_);
    outlineBefore_.reset();
    // Set after the move above: the earlier outline, if there was one, is a finished lasso and
    // goes back on show as such.
    hasDrawnLasso_ = curBezierPath_ != nullptr;
    lassoChanged();
    update();
    return true;
}

// ---------------------------------------------------------------------------
// Drawing

void WQPreview::drawNow() {
    // The pointer moving the open side of a polygonal lasso changes nothing
    // kept: only a corner, a begun or closed lasso or an outline taken off
    // counts as a change.
    const auto elements = [this] { return curBezierPath_ ? curBezierPath_->elements().size() : 0; };
    // The values before the step, to compare afterwards. Moving the loose end changes none of
    // them, while a closed lasso changes the state and, if it selects something, the number of
    // regions.
    const int state = dessineLasso_;
    const bool drawn = hasDrawnLasso_;
    const BezierPath* path = curBezierPath_.get();
    const size_t count = elements();
    const qsizetype regions = selectedRegions_.size();
    advanceDrawing();
    if (state != dessineLasso_ || drawn != hasDrawnLasso_ || path != curBezierPath_.get() ||
        count != elements() || regions != selectedRegions_.size())
        lassoChanged();
    // Paints at once, where update() would queue the painting and could merge several steps into
    // one.
    repaint();
}

// Carries out one step for the current state: 10 fixes a corner and becomes 11, 1 adds a drag
// point, 2 and 12 close the lasso. It changes data and paints nothing; drawNow() does the
// announcing and painting.
void WQPreview::advanceDrawing() {
    hoveredAreaColor_ = std::clamp(hoveredAreaColor_, 0, 255);
    if (hasDrawnLasso_) {
        // The closed lasso was on show since it closed; this drawing ends it.
        hasDrawnLasso_ = false;
        if (selectiveAdjustmentType_ != 0 && selectionToolType_ == 1) return;
    }
    if (!isSelectiveAdjustmentMode_ || selectionToolType_ != 1) return;

    if (lassoType_ == 1 && dessineLasso_ == 10) {
        if (curBezierPath_) {
            // Two points at the same place: the first stays as the corner, the second is the loose
            // end that setLastPoint moves below. With one point, the next move would drag the
            // corner away.
            curBezierPath_->lineTo(currentPt_);
            curBezierPath_->lineTo(currentPt_);
        } else {
            curBezierPath_ = std::make_shared<BezierPath>();
            curBezierPath_->moveTo(origPt_);
            // The start needs the same loose end. From (10, 10) with the pointer at (50, 10) the
            // path is a move to (10, 10) and a line to (50, 10).
            curBezierPath_->lineTo(origPt_);
        }
        dessineLasso_ = 11;
    }
    // Runs right after a corner is set as well as on later moves. The check for a line keeps the
    // starting point from being moved.
    if (lassoType_ == 1 && dessineLasso_ == 11 && curBezierPath_ &&
        curBezierPath_->elements().back().kind == BezierPath::Kind::Line)
        curBezierPath_->setLastPoint(currentPt_);

    if (dessineLasso_ == 1) {
        if (!curBezierPath_) {
            curBezierPath_ = std::make_shared<BezierPath>();
            curBezierPath_->moveTo(origPt_);
        }
        if (lassoType_ == 2) {
            const QPointF m = magnetPoint();
            // magnetPoint() answers with a NaN x when it cannot search; that step then adds no
            // point and the lasso stays open.
            if (!std::isnan(m.x())) curBezierPath_->lineTo(m);
        } else {
            curBezierPath_->lineTo(currentPt_);
        }
    } else if (dessineLasso_ == 2 || dessineLasso_ == 12) {
        closeLasso();
    }
}

QVariantMap WQPreview::pathInfo() const {
    // The lasso is handed over in base-preview coordinates, so it is drawn
    // into a mask of the base size: drawn at the shown size instead, a
    // zoomed lasso would land in the wrong rows of the mask.
    QVariantMap info;
    info["BaseWidth"] = int(basePreviewSize_.width());
    info["BaseHeight"] = int(basePreviewSize_.height());
    info["PreviewWidth"] = int(basePreviewSize_.width());
    info["PreviewHeight"] = int(basePreviewSize_.height());
    info["LassoSoftness"] = lassoSoftness_;
    return info;
}

QByteArray WQPreview::maskFor(const BezierPath& path) const {
    return ProcessUtils::maskBitmapFromBezierPath(&path, pathInfo());
}

// Ends the open lasso: back to the start point, then to base coordinates, then the test whether it
// selects something. The state is 0 on each way out, so the next press begins a new lasso.
void WQPreview::closeLasso() {
    if (!curBezierPath_) {
        dessineLasso_ = 0;
        return;
    }
    curBezierPath_->lineTo(origPt_);
    dessineLasso_ = 0;
    // The points were taken in the zoomed view: at zoom 2, (200, 100) becomes (100, 50). This must
    // come before the mask and the area, which are measured in base pixels.
    if (isZoomed_ && previewZoom_ > 0) curBezierPath_->scale(1.0 / previewZoom_);

    // The region needs a path apart from curBezierPath_: setBasePreviewSize() scales both in
    // place, and one shared object would be scaled twice. The notification below carries the same
    // object as the region.
    auto copy = std::make_shared<BezierPath>(*curBezierPath_);
    const QByteArray mask = maskFor(*copy);
    if (enclosedArea(*copy) < 1.0 ||
        !std::any_of(mask.cbegin(), mask.cend(), [](char c) { return c != 0; })) {
        // A lasso that encloses less than a pixel (a point, a line) or no
        // pixel of the picture (a loop off the picture) selects nothing: it
        // leaves no region and is not announced, so it never reaches the
        // selection map.
        curBezierPath_.reset();
        hasDrawnLasso_ = false;
        return;
    }
    hasDrawnLasso_ = true;

    QVariantMap region;
    region["selectedBezierPath"] = QVariant::fromValue(copy);
    // The region starts without a mask of its own; the mask travels in the notification.
    region["selectionMask"] = QVariant();
    region["SelectionNumber"] = currentSelectionNumber_;
    QVariantList regions = selectedRegions_;
    regions << region;
    selectedRegions_ = regions;

    QVariantMap info;
    info["requestedAction"] = QStringLiteral("LassoSelectionDrawn");
    info["SelectionMaskData"] = mask;
    info["SelectedBezierPath"] = QVariant::fromValue(copy);
    NotificationCenter::defaultCenter().post(NotificationName::kHandleBrushToolActions, this, info);
}

void WQPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The picture is stretched to the widget and drawn before the flip below, which would turn it
    // upside down.
    if (!image_.isNull()) painter.drawImage(rect(), image_);
    // Drawing in view coordinates (origin bottom left).
    painter.translate(0, height());
    painter.scale(1, -1);
    const int g = std::clamp(hoveredAreaColor_, 0, 255);
    const QColor grey(g, g, g);
    // A closed outline is kept in base coordinates and must be multiplied by the zoom; an open one
    // is already in view coordinates and is drawn as it is.
    auto stroke = [&](bool scaled) {
        if (!curBezierPath_) return;
        const double s = scaled && isZoomed_ ? previewZoom_ : 1.0;
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(grey, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(painterPath(*curBezierPath_, s));
    };

    // A finished outline stands alone: the return leaves out the hovered area and the open lasso.
    if (hasDrawnLasso_ && selectiveAdjustmentType_ != 0 && selectionToolType_ == 1) {
        stroke(true);
        return;
    }
    const QRectF& r = hoveredRect_;
    // A negative origin or a side under one point counts as no hovered area.
    if (showHoveredArea_ && selectionToolType_ == 0 && r.x() >= 0 && r.y() >= 0 && r.width() >= 1 &&
        r.height() >= 1) {
        painter.setBrush(Qt::NoBrush);
        QPen pen(grey, 1.0);
        if (selectiveAdjustmentType_ <= 0) {
            pen.setDashPattern({4, 1});
            painter.setPen(pen);
            painter.drawRect(r);
        } else {
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(pen);
            if (brushShape_ == 0)
                painter.drawEllipse(r);
            else
                painter.drawRect(r);
            const float f = brushSoftnessFactor_;
            if (f < 1.0f) {
                // The dashed inner shape shares the centre of the outer one: with a factor of 0.5,
                // a brush 40 wide gets an inner shape 20 wide that begins 10 further in.
                const QSizeF inner(float(r.width() * f), float(r.height() * f));
                const QRectF ir(r.center() - QPointF(inner.width() / 2, inner.height() / 2), inner);
                pen.setDashPattern({4, 3});
                painter.setPen(pen);
                if (brushShape_ == 1)
                    painter.drawRect(ir);
                else
                    painter.drawEllipse(ir);
            }
        }
    }
    if (isSelectiveAdjustmentMode_ && selectionToolType_ == 1 &&
        (dessineLasso_ == 1 || dessineLasso_ == 10 || dessineLasso_ == 11))
        stroke(false);
}

// ---------------------------------------------------------------------------
// Selections

QMenu* WQPreview::menuForEvent(QPointF viewPoint) {
    // Returns null when there is nothing to remove at this point; otherwise the caller owns the
    // menu, which has no parent.
    if (selectiveAdjustmentType_ <= 0 || !selectionLookup_) return nullptr;
    const std::optional<int> answer = selectionLookup_(viewPoint);
    if (!answer) return nullptr;
    const int k = *answer;
    // -1: the only selection; -2 (no selection) and failures show nothing.
    const int index = k == -1 ? 0 : k;
    if (index < 0 || index > 254) return nullptr;
    auto* menu = new QMenu(tr("Contextual Menu"));
    QAction* item = menu->addAction(k == -1 ? tr("Remove Selection")
                                            : tr("Remove Selection #%1").arg(index + 1));
    connect(item, &QAction::triggered, this, &WQPreview::removeSelectionMenuAction);
    // The action carries no index, so the slot reads it from here; it has to be set before the
    // menu runs.
    indexOfClickedSelection_ = index;
    return menu;
}

void WQPreview::contextMenuEvent(QContextMenuEvent* event) {
    // exec() returns after the menu has closed, so the pointer may delete the menu at the end of
    // this function.
    std::unique_ptr<QMenu> menu(menuForEvent(toView(event->pos())));
    if (menu) menu->exec(event->globalPos());
}

void WQPreview::removeSelectionMenuAction() {
    if (selectiveAdjustmentType_ > 0) {
        QVariantMap info;
        info["requestedAction"] = QStringLiteral("RemoveSelectionBrush");
        info["indexOfClickedSelection"] = indexOfClickedSelection_;
        NotificationCenter::defaultCenter().post(NotificationName::kHandleBrushToolActions, this,
                                                 info);
    }
    dessineLasso_ = 0;
}

void WQPreview::removeLassoedAreasFor(const QString& what) {
    if (selectedRegions_.isEmpty()) return;
    QVariantList kept;
    // Uses the index stored when the context menu was built, compared with the number each region
    // got when its lasso closed.
    if (what == "RemoveClickedSelection") {
        for (const QVariant& v : selectedRegions_) {
            const QVariantMap m = v.toMap();
            if (m.contains("SelectionNumber") &&
                m.value("SelectionNumber").toInt() != indexOfClickedSelection_)
                kept << v;
        }
    } else if (what == "RemoveLastLasso") {
        kept = selectedRegions_.mid(0, selectedRegions_.size() - 1);
    } else {
        // An unknown request leaves the list alone and announces nothing.
        return;
    }
    selectedRegions_ = kept;
    lassoChanged();
}

void WQPreview::setBasePreviewSize(QSizeF base, QSizeF preview) {
    if (base == basePreviewSize_) return;
    const QSizeF old = basePreviewSize_;
    // Stored before the masks are redrawn, because maskFor() takes its size from here.
    basePreviewSize_ = base;
    previewSize_ = preview;
    // With no earlier size there is no ratio to scale by, so a first call just stores the sizes.
    if (selectedRegions_.isEmpty() || old.width() < 1) return;
    // One factor, from the widths, serves both axes: a base width going from 400 to 800 scales the
    // paths by 2.
    const float s = float(base.width() / old.width());
    QVariantList rebuilt;
    for (const QVariant& v : selectedRegions_) {
        const QVariantMap m = v.toMap();
        const BezierPathPtr path = m.value("selectedBezierPath").value<BezierPathPtr>();
        if (path) path->scale(s);
        QVariant mask = m.value("selectionMask");
        // Redraws a mask the region already had, after its path was scaled, so both fit the new
        // base size. A region without a mask stays without one.
        if (path && mask.isValid() && !mask.isNull()) mask = maskFor(*path);
        QVariantMap r;
        r["selectedBezierPath"] = m.value("selectedBezierPath");
        r["selectionMask"] = mask;
        rebuilt << r;
    }
    if (curBezierPath_) curBezierPath_->scale(s);
    selectedRegions_ = rebuilt;
    lassoChanged();
}

QString WQPreview::evFormatted(double v) {
    // The hundredths choose the decimals: 2 is shown as "2", 1.5 (hundredths 50) as "1.5" and 1.25
    // as "1.25".
    const int frac = int((v - int(v)) * 100);
    const char* fmt = frac == 0 ? "%1.0f" : frac == 50 ? "%1.1f" : "%1.2f";
    // The number is formatted on its own, so that a translated label never
    // acts as a format.
    return tr("Replace with photo at EV ") + (v > 0 ? "+" : "") + " " + QString::asprintf(fmt, v);
}

// ---------------------------------------------------------------------------
// Magnet lasso

void WQPreview::precalculateCircleCoord() {
    // Built once, at the first magnet search, and reused afterwards.
    if (!circleCoord_.empty()) return;
    for (int r = 1; r <= 49; ++r) {
        // The angle whose sine is 1/r moves about one pixel along the ring. For r = 1 it is a
        // quarter turn and gives (1, 0), (0, 1), (-1, 0) and (0, -1).
        const double s = std::asin(1.0 / r);
        std::vector<QPoint> ring;
        for (int k = 0;; ++k) {
            const double a = k * s;
            if (k > 0 && a >= 2 * M_PI) break;
            ring.emplace_back(roundAway(r * std::cos(a)), roundAway(r * std::sin(a)));
        }
        circleCoord_.push_back(std::move(ring));
    }
}

// One bit per pixel, rows from the top, highest bit first, with no padding between rows. For a
// width of 10, x = 3 and r = 2 give bit 23: byte 2, lowest bit. Points off the picture count as
// unmarked, so searches may run over the border.
bool WQPreview::magnetBit(int x, int r) const {
    const int W = int(basePreviewSize_.width()), H = int(basePreviewSize_.height());
    if (x < 0 || r < 0 || x >= W || r >= H) return false;
    const int64_t i = int64_t(r) * W + x;
    if (i / 8 >= magnetMask_.size()) return false;  // a mask shorter than the preview
    return (uint8_t(magnetMask_[qsizetype(i / 8)]) & (0x80 >> (i % 8))) != 0;
}

QPointF WQPreview::magnetPoint() {
    const QPointF none(std::nan(""), 0);
    precalculateCircleCoord();
    // A radius R uses rings 1 to R - 1, so the 49 rings serve radii from 1 to 50. A radius of 0
    // wraps to a huge unsigned number and ends here too.
    if (circleCoord_.size() < static_cast<unsigned long>(unsigned(magnetRadius_ - 1))) {
        AppPaths::logLine(QString::asprintf("circleCoordDataArray too small - %ld instead of %d",
                                            long(circleCoord_.size()), magnetRadius_ - 1));
        return none;
    }
    const int W = int(basePreviewSize_.width()), H = int(basePreviewSize_.height());
    const float zoom = previewZoom_;
    if (W < 1 || H < 1 || !(zoom > 0)) return currentPt_;
    // From the y-up view to a mask pixel with rows from the top: with H = 100 and zoom 2, the
    // point (60, 50) becomes x = 30, r = 75.
    const int x = int(currentPt_.x() / zoom), r = int(H - currentPt_.y() / zoom);
    const int cx = std::clamp(x, 0, W - 1), cr = std::clamp(r, 0, H - 1);
    int px = cx, pr = cr;
    if (magnetBit(cx, cr)) {
        px = x, pr = r;
    } else {
        bool found = false;
        // Goes outwards ring by ring and stops at the first marked pixel, so a nearer ring wins.
        // If none is found, the pointer's own pixel, held inside the picture, is used.
        for (int ring = 1; ring <= magnetRadius_ - 1 && !found; ++ring)
            for (const QPoint& d : circleCoord_[size_t(ring - 1)])
                if (magnetBit(cx + d.x(), cr + d.y())) {
                    px = cx + d.x(), pr = cr + d.y();
                    found = true;
                    break;
                }
    }
    const float F = float(height());
    // The reverse of the conversion above: in a view 200 high at zoom 2, pixel (30, 75) gives (60,
    // 50) again.
    return QPointF(float(px) * zoom, F - float(pr) * zoom);
}

// Replaces the last region's path with the current outline, either copied as it is or followed in
// steps of 4 pixels and pulled to marked mask pixels nearby. The outline must be closed, as its
// points are read in base coordinates.
void WQPreview::attachToEdges(bool attach) {
    if (selectedRegions_.isEmpty() || !curBezierPath_ || curBezierPath_->elements().size() < 2)
        return;
    auto out = std::make_shared<BezierPath>();
    if (!attach) {
        *out = *curBezierPath_;
    } else {
        const auto& el = curBezierPath_->elements();
        const int N = int(el.size());
        const int W = int(basePreviewSize_.width()), H = int(basePreviewSize_.height());
        const int R = magnetRadius_;
        auto clampPx = [&](int& x, int& r) {
            x = std::clamp(x, 0, std::max(0, W - 1));
            r = std::clamp(r, 0, std::max(0, H - 1));
        };
        // The last point of a closed outline repeats the first, so the one before it is the true
        // predecessor of the start. It gives the direction in which the outline arrives there.
        QPointF P = el[size_t(N - 2)].p, first;
        float prevAngle = 0, curAngle = 0, c = 1, s = 1;
        for (int n = 0; n < N; ++n) {
            const QPointF Q = el[size_t(n)].p;
            const int adx = std::abs(int(Q.x() - P.x())), ady = std::abs(int(Q.y() - P.y()));
            // Two points in the same pixel have no direction and are skipped, but the outline must
            // still get its starting move and its closing line.
            if (n > 0 && adx == 0 && ady == 0) {
                if (n == 1) {
                    out->moveTo(Q);
                    first = Q;
                } else if (n == N - 1) {
                    out->lineTo(first);
                }
                continue;
            }
            const int d = int(std::sqrt(double(adx) * adx + double(ady) * ady));
            int steps = 0;
            if (d >= 5) {
                // The end point is left to the next segment, which begins there: d = 12 gives 2
                // steps (at 0, 4 and 8), d = 14 gives 3 (at 0, 4, 8 and 12). Below 5 pixels just
                // the corner is taken, with the previous direction.
                steps = d / 4 - (d % 4 == 0 ? 1 : 0);
                if (adx == 0)
                    curAngle = Q.y() > P.y() ? float(M_PI / 2) : float(-M_PI / 2);
                else if (ady == 0)
                    curAngle = Q.x() > P.x() ? 0.f : -3.1415927f;
                else
                    curAngle = float(std::atan2(Q.y() - P.y(), Q.x() - P.x()));
                c = std::cos(curAngle), s = std::sin(curAngle);
            }
            // The first round finds the arriving direction and adds no point.
            if (n == 0) {
                P = Q;
                prevAngle = curAngle;
                continue;
            }
            for (int i = 0; i <= steps; ++i) {
                float sc = c, ss = s;
                QPointF S = P;
                if (i == 0) {
                    // At a corner the search runs across the mean of the arriving and the leaving
                    // direction, so it favours neither side.
                    const float mid = (prevAngle + curAngle) / 2;
                    sc = std::cos(mid), ss = std::sin(mid);
                } else {
                    // In float32, so that a vertical step does not drift
                    // to the next column through cos(pi / 2) != 0.
                    S = QPointF(float(P.x()) + float(4 * i) * c, float(P.y()) + float(4 * i) * s);
                }
                int x = int(S.x()), r = int(H - S.y());
                clampPx(x, r);
                bool found = magnetBit(x, r);
                // Looks across the direction of travel, left side first, then right, one pixel
                // further each time. Going right, it tests the rows r - 1, r + 1, r - 2 and so on.
                // If nothing is marked, the point stays where it was drawn.
                for (int k = 1; k <= R - 1 && !found; ++k) {
                    int x1 = int(float(x) - ss * float(k)), r1 = int(float(r) - sc * float(k));
                    clampPx(x1, r1);
                    if (magnetBit(x1, r1)) {
                        x = x1, r = r1, found = true;
                        break;
                    }
                    int x2 = int(float(x) + ss * float(k)), r2 = int(float(r) + sc * float(k));
                    clampPx(x2, r2);
                    if (magnetBit(x2, r2)) x = x2, r = r2, found = true;
                }
                // A corner that found no edge, or landed on the border, goes to the picture's
                // corner when it is near two sides. With W = H = 100 and R = 10, (4, 95) becomes
                // (0, 99).
                if (i == 0 && (!found || x == 0 || x == W - 1 || r == 0 || r == H - 1)) {
                    if (x < R && r < R)
                        x = 0, r = 0;
                    else if (x < R && r >= H - R)
                        x = 0, r = H - 1;
                    else if (r < R && x >= W - R)
                        x = W - 1, r = 0;
                    else if (x >= W - R && r >= H - R)
                        x = W - 1, r = H - 1;
                }
                const QPointF pt(x, H - r);
                if (n == 1 && i == 0) {
                    out->moveTo(pt);
                    first = pt;
                } else if (n == N - 1 && i == steps) {
                    // The last step takes the stored first point instead of its own, so the
                    // outline ends exactly where it began.
                    out->lineTo(first);
                } else {
                    out->lineTo(pt);
                }
            }
            P = Q;
            prevAngle = curAngle;
        }
    }
    QVariantMap last = selectedRegions_.last().toMap();
    QVariantMap region;
    region["selectedBezierPath"] = QVariant::fromValue(out);
    region["selectionMask"] = last.value("selectionMask");
    region["indexPhoto"] = last.value("indexPhoto");
    // The region is replaced, not added, so the number of regions stays the same; its mask and
    // indexPhoto are carried over.
    selectedRegions_.last() = region;
    dessineLasso_ = 0;
    // If the closed outline was on show, this drawing takes it off the view.
    drawNow();
}
