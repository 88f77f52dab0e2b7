// A closed drawing path (moves, lines, cubic curves) in image coordinates
// with the origin at the bottom left, as the selection tools draw it.
// QtCore only; the painting code turns it into a QPainterPath.
#pragma once

#include <QPointF>
#include <QRectF>

#include <vector>

class BezierPath {
  public:
    enum class Kind { Move, Line, Curve, Close };
    struct Element {
        Kind kind;
        QPointF p;       // end point (Move, Line, Curve)
        QPointF c1, c2;  // control points (Curve)
    };

    void moveTo(QPointF p) { el_.push_back({Kind::Move, p, {}, {}}); }
    void lineTo(QPointF p) { el_.push_back({Kind::Line, p, {}, {}}); }
    void curveTo(QPointF p, QPointF c1, QPointF c2) { el_.push_back({Kind::Curve, p, c1, c2}); }
    void close() { el_.push_back({Kind::Close, {}, {}, {}}); }

    bool isEmpty() const { return el_.empty(); }
    // Moves the end point of the last element (a no-op on an empty path).
    void setLastPoint(QPointF p) {
        if (!el_.empty()) el_.back().p = p;
    }
    const std::vector<Element>& elements() const { return el_; }
    // The smallest rectangle holding the path (curves included); a null
    // rectangle for an empty path.
    QRectF bounds() const;
    // Scales every point by f on both axes, in place.
    void scale(double f);

  private:
    std::vector<Element> el_;
};
