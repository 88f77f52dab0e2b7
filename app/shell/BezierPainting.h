// Turns a BezierPath into a QPainterPath for the views that draw selections
// (kept apart from BezierPath itself, which is QtCore only).
#pragma once

#include <QPainterPath>

#include "BezierPath.h"

// The path with every point multiplied by `scale`, filled by `rule`.
inline QPainterPath toPainterPath(const BezierPath& p, double scale,
                                  Qt::FillRule rule = Qt::OddEvenFill) {
    QPainterPath q;
    q.setFillRule(rule);
    for (const BezierPath::Element& e : p.elements()) {
        switch (e.kind) {
            case BezierPath::Kind::Move:
                q.moveTo(e.p * scale);
                break;
            case BezierPath::Kind::Line:
                q.lineTo(e.p * scale);
                break;
            case BezierPath::Kind::Curve:
                q.cubicTo(e.c1 * scale, e.c2 * scale, e.p * scale);
                break;
            case BezierPath::Kind::Close:
                q.closeSubpath();
                break;
        }
    }
    return q;
}
