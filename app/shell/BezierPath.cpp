/*
 * Measures and scales a stored path. Both methods walk the element list in order. Measuring
 * carries the last end point along, because an element holds only its own end, while scaling
 * rewrites the list in place, so a box taken earlier no longer fits.
 */
#include "BezierPath.h"

#include <algorithm>

QRectF BezierPath::bounds() const {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    auto add = [&](QPointF p) {
        if (!any) {
            x0 = x1 = p.x();
            y0 = y1 = p.y();
            any = true;
            return;
        }
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    };
    QPointF cur;
    for (const Element& e : el_) {
        switch (e.kind) {
            case Kind::Move:
            case Kind::Line:
                add(e.p);
                cur = e.p;
                break;
            case Kind::Curve:
                // Points along the curve: tight enough for pixel boxes.
                for (int i = 1; i <= 32; ++i) {
                    // Bernstein weights: at i = 16, t = 0.5 and they are 1/8, 3/8, 3/8, 1/8. The
                    // loop skips t = 0, the end point the previous element added.
                    const double t = i / 32.0, u = 1 - t;
                    add(cur * (u * u * u) + e.c1 * (3 * u * u * t) + e.c2 * (3 * u * t * t) +
                        e.p * (t * t * t));
                }
                cur = e.p;
                break;
            case Kind::Close:
                break;
        }
    }
    return any ? QRectF(x0, y0, x1 - x0, y1 - y0) : QRectF();
}

void BezierPath::scale(double f) {
    for (Element& e : el_) {
        e.p *= f;
        e.c1 *= f;
        e.c2 *= f;
    }
}
