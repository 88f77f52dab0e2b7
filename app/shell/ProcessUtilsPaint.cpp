// The painting parts of ProcessUtils (library tv_shell_gui, QtGui): a path
// rendered into a mask.
#include "ProcessUtils.h"

#include "AppPaths.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// Copies the elements one by one with their coordinates unchanged; the flip to rows from the top
// is left to the painter. The fill rule stays Qt's default, odd-even, so an area that the path
// encloses twice is not filled.
QPainterPath toPainterPath(const BezierPath& p) {
    QPainterPath q;
    for (const BezierPath::Element& e : p.elements()) {
        switch (e.kind) {
            case BezierPath::Kind::Move:
                q.moveTo(e.p);
                break;
            case BezierPath::Kind::Line:
                q.lineTo(e.p);
                break;
            case BezierPath::Kind::Curve:
                q.cubicTo(e.c1, e.c2, e.p);
                break;
            case BezierPath::Kind::Close:
                // Filling closes an open subpath by itself, but a stroke draws only the segments
                // present, so the softness ramp needs this closing edge.
                q.closeSubpath();
                break;
        }
    }
    return q;
}

}  // namespace

// Paints the path white on a transparent image of the preview's size, then samples that image's
// red channel for each mask pixel. Without preview keys the painting has the base size. A missing
// Is1Bit gives a soft mask, a missing LassoSoftness a hard edge.
QByteArray ProcessUtils::maskBitmapFromBezierPath(const BezierPath* path, const QVariantMap& info) {
    if (!path || info.isEmpty() || !info.contains("BaseWidth") || !info.contains("BaseHeight"))
        return {};
    const int bw = info.value("BaseWidth").toInt(), bh = info.value("BaseHeight").toInt();
    // Masks are at most the size of a photograph of this program.
    if (bw < 1 || bh < 1 || int64_t(bw) * bh > (int64_t(1) << 31)) return {};
    int pw = bw, ph = bh;
    if (info.contains("PreviewWidth") && info.contains("PreviewHeight")) {
        pw = info.value("PreviewWidth").toInt();
        ph = info.value("PreviewHeight").toInt();
        if (pw < 1) pw = bw;
        if (ph < 1) ph = bh;
    }
    if (int64_t(pw) * ph > (int64_t(1) << 31)) return {};
    const int n = std::max(0, info.value("LassoSoftness").toInt());
    const bool oneBit = info.value("Is1Bit").toInt() == 1;
    const bool scaling = pw < bw || ph < bh;
    const float sx = float(pw) / float(bw), sy = float(ph) / float(bh);

    // Bits run on from row to row without padding: 10 x 3 pixels are 30 bits, and (30 >> 3) + 1
    // gives 4 bytes. The zero fill means unselected, so the 1-bit loop only has to set bits.
    QByteArray mask(oneBit ? qsizetype((int64_t(bw) * bh >> 3) + 1) : qsizetype(bw) * bh, '\0');
    const QRectF b = path->bounds();
    AppPaths::logLine(QString::asprintf(
        "*** maskBitmapFromBezierPath softness: %d - %d x %d (preview: %d x %d) - path bounds: "
        "%1.0f %1.0f  %1.0f x %1.0f",
        n, bw, bh, pw, ph, b.x(), b.y(), b.width(), b.height()));

    QImage img(pw, ph, QImage::Format_RGBA8888);
    if (img.isNull()) return {};
    img.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&img);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Path units are pixels with the origin at the bottom left.
        painter.translate(0, ph);
        // Points pass through the scale first and the shift second: at ph = 100, y = 10 becomes
        // -10 and then row 90.
        painter.scale(1, -1);
        const QPainterPath qp = toPainterPath(*path);
        painter.fillPath(qp, Qt::white);
        if (n > 0) {
            // Strokes inside the path from grey k / n at width 2k down to
            // black at the thinnest line: a ramp of n pixels along the edge.
            painter.setClipPath(qp);
            // Wide strokes must come first, since each narrower one overwrites the middle of the
            // last. The clip hides the outer half, so width 2k reaches k pixels inwards. With n =
            // 4 the greys are 255, 191, 128, 64 and 0.
            for (int k = n; k >= 0; --k) {
                const int g = int(std::lround(255.0 * k / n));
                QPen pen(QColor(g, g, g, 255));
                pen.setWidthF(k == 0 ? 1.0 : 2.0 * k);
                painter.setPen(pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawPath(qp);
            }
        }
    }
    const int spp = 4;
    const int64_t bpr = img.bytesPerLine();
    const uchar* px = img.constBits();
    auto red = [&](int64_t x, int64_t y) { return px[y * bpr + x * spp]; };
    uint8_t* m = reinterpret_cast<uint8_t*>(mask.data());
    for (int64_t i = 0; i < bh; ++i)
        for (int64_t j = 0; j < bw; ++j) {
            if (oneBit) {
                const int64_t x = std::min<int64_t>(j, pw - 1), y = std::min<int64_t>(i, ph - 1);
                // In a mask 10 wide, column 1 of row 2 is pixel 21: byte 2, bit 0x80 >> 5 = 0x04.
                if (red(x, y) != 0) m[(i * bw + j) >> 3] |= uint8_t(0x80 >> ((i * bw + j) & 7));
            } else if (scaling) {
                // Nearest neighbour, rounded down: from base width 1000 to preview width 500,
                // column 999 reads column 499. The bound keeps float rounding from stepping past
                // the last column.
                const int64_t x = std::min<int64_t>(int64_t(float(j) * sx), pw - 1);
                const int64_t y = std::min<int64_t>(int64_t(float(i) * sy), ph - 1);
                m[i * bw + j] = red(x, y);
            } else {
                m[i * bw + j] = red(j, i);
            }
        }
    return mask;
}

// Masks are painted afresh from the scaled paths, not resampled, so the path has to be scaled
// first. The factor comes from the widths alone and serves both axes: 2000 to 1000 gives 0.5.
// Regions without a path pass through unchanged.
QList<SelectionRegion> ProcessUtils::rescaledSelectedRegions(const QList<SelectionRegion>& regions,
                                                             QSizeF from, QSizeF to) {
    QList<SelectionRegion> out = regions;
    if (out.isEmpty() || from.width() <= 0) return out;
    const float f = float(to.width() / from.width());
    const int nw = int(to.width()), nh = int(to.height());
    for (SelectionRegion& r : out) {
        if (!r.selectedBezierPath) continue;
        r.selectedBezierPath->scale(f);  // shared with the caller's list
        // A region with the null marker keeps it; only its path is scaled.
        if (r.selectionMask) {
            QVariantMap info;
            info["BaseWidth"] = nw;
            info["BaseHeight"] = nh;
            info["Is1Bit"] = 1;
            r.selectionMask = maskBitmapFromBezierPath(r.selectedBezierPath.get(), info);
        }
    }
    return out;
}
