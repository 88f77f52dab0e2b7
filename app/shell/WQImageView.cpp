#include "WQImageView.h"

#include "AppPaths.h"
#include "Keys.h"
#include "NotificationCenter.h"

#include <QAbstractScrollArea>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

WQImageView::WQImageView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(false);
}

void WQImageView::setImage(const QImage& image) {
    image_ = image;
    const bool resized = !image.isNull() && QSizeF(image.size()) != tailleImage_;
    if (resized) tailleImage_ = image.size();
    update();
    if (resized) emit imageSizeChanged(tailleImage_);
}

void WQImageView::appliqueTransform(float zoom) {
    resize(int(std::lround(tailleImage_.width() * zoom)),
           int(std::lround(tailleImage_.height() * zoom)));
    update();
}

float WQImageView::niveauZoomPourEcran() const {
    const double w = tailleImage_.width(), h = tailleImage_.height();
    if (h <= 0) return 1.0f;
    const float a = float(w / h);
    QSizeF screen = screenOverride_;
    if (screen.isEmpty()) {
        if (const QScreen* s = QGuiApplication::primaryScreen()) screen = s->geometry().size();
    }
    if (a > 1) {
        const float limit = float(screen.width() * 0.667);
        if (w > limit) return float(limit / w);
    } else {
        const float limit = float(screen.height() * 0.667);
        if (h > limit) return float(limit / h);
    }
    return 1.0f;
}

float WQImageView::rotateImageView(int orientation) {
    const float angle = orientation == 3   ? 180.0f
                        : orientation == 6 ? -90.0f
                        : orientation == 8 ? 90.0f
                                           : 0.0f;
    AppPaths::logLine(
        QString::asprintf("rotateImageView from: %d   angle: %1.0f", orientation, double(angle)));
    if (angle != 0) {
        boundsRotation_ = std::fmod(boundsRotation_ + angle, 360.0f);
        update();
    }
    return angle;
}

void WQImageView::showHideScrollersFor(QAbstractScrollArea* scrollView) const {
    if (!scrollView) return;
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollView->setVerticalScrollBarPolicy(
        height() > scrollView->height() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void WQImageView::clearHdrRectangle() {
    origNew_ = {};
    wNew_ = hNew_ = 0;
    dessineRect_ = false;
    update();
}

void WQImageView::setAreaType(int code) {
    areaType_ = code;
    static const Qt::CursorShape kShapes[] = {
        Qt::SizeHorCursor, Qt::CrossCursor,   Qt::CrossCursor,   Qt::CrossCursor,  Qt::CrossCursor,
        Qt::SizeVerCursor, Qt::SizeHorCursor, Qt::SizeVerCursor, Qt::SizeHorCursor};
    if (code >= 10 && code <= 18)
        setCursor(kShapes[code - 10]);
    else if (code == 20)
        setCursor(Qt::OpenHandCursor);
    else
        setCursor(Qt::ArrowCursor);
}

void WQImageView::setCropRatio(float ratio) {
    const float old = cropRatio_;
    cropRatio_ = ratio;
    // Only leaving a free ratio reshapes the rectangle at once; between two
    // fixed ratios the new one takes effect at the next drag.
    if (!hasCrop_ || ratio <= 0 || old != 0) return;
    float x = float(cropRect_.x()), y = float(cropRect_.y()), w = float(cropRect_.width());
    float h = w / ratio;
    const float H = float(height());
    if (y + h > H) {
        y = H - h - 1;
        if (y < 0) {
            h = H - 1;
            w = ratio * h;
            y = 0;
        }
    }
    cropRect_ = QRectF(x, y, w, h);
    needRedrawCropRectangle_ = true;
    areaType_ = 100;
    // The redraw step of a drag, without movement: it may hold the new
    // rectangle inside the view.
    applyCropStep(previousPt_, previousPt_);
    areaType_ = 0;
    update();
    postCropRect();
}

void WQImageView::applyCropStep(QPointF prev, QPointF cur) {
    // Float arithmetic throughout, as the rectangle's rules are stated.
    const float r = cropRatio_;
    const float X = hasCrop_ ? float(cropRect_.x()) : 0.0f;
    const float Y = hasCrop_ ? float(cropRect_.y()) : 0.0f;
    const float W = hasCrop_ ? float(cropRect_.width()) : 0.0f;
    const float H = hasCrop_ ? float(cropRect_.height()) : 0.0f;
    float x = X, y = Y, w = W, h = H;
    int code = areaType_;
    if (code == 0) {
        // A new rectangle from the press point; with a ratio the pointer is
        // corrected so that the drag has it: the shorter side leads.
        const float ox = float(cropOrigPt_.x()), oy = float(cropOrigPt_.y());
        float cx = float(cur.x()), cy = float(cur.y());
        const float ddx = cx - ox, ddy = cy - oy;
        const double q = ddy != 0 ? std::fabs(double(ddx)) / std::fabs(double(ddy)) : double(r) + 1;
        if (r > 0 && q != double(r)) {
            if (q > double(r))
                cx = ox + (ddx < 0 ? -1.0f : 1.0f) * std::fabs(ddy) * r;
            else
                cy = oy + (ddy < 0 ? -1.0f : 1.0f) * std::fabs(ddx) / r;
        }
        x = std::min(ox, cx);
        w = std::fabs(cx - ox);
        y = std::min(oy, cy);
        h = std::fabs(cy - oy);
    } else {
        if (!hasCrop_) return;
        const float dx = float(cur.x() - prev.x()), dy = float(cur.y() - prev.y());
        if (r > 0 && code >= 15 && code <= 18) {
            code -= 4;  // an edge drag keeps the ratio as a corner drag does
            areaType_ = code;
        }
        switch (code) {
            case 11:
                x += dx;
                w -= dx;
                h += dy;
                break;
            case 12:
                w += dx;
                h += dy;
                break;
            case 13:
                w += dx;
                y += dy;
                h -= dy;
                break;
            case 14:
                x += dx;
                w -= dx;
                y += dy;
                h -= dy;
                break;
            case 15:
                h += dy;
                break;
            case 16:
                w += dx;
                break;
            case 17:
                y += dy;
                h -= dy;
                break;
            case 18:
                x += dx;
                w -= dx;
                break;
            case 20:
                x += dx;
                y += dy;
                break;
            default:
                break;
        }
        if (r > 0) {
            const float a = h > 0 ? w / h : r + 1;
            if (a != r) {
                if ((w >= W) == (a > r)) {
                    // The width leads; the bottom corners keep the top edge.
                    h = w / r;
                    if (code == 13 || code == 14) y = Y + (H - h);
                } else {
                    // The height leads; the left corners keep the right edge.
                    w = r * h;
                    if (code == 11 || code == 14) x = X + (W - w);
                }
            }
        }
    }
    // Inside the view: a step that would reach the right or top edge keeps
    // the previous extent on that axis.
    const float bw = float(width()), bh = float(height());
    x = std::max(0.0f, x);
    y = std::max(0.0f, y);
    bool held = false;
    if (x + w >= bw) {
        x = X;
        w = W;
        held = true;
    }
    if (y + h >= bh) {
        y = Y;
        h = H;
        held = true;
    }
    if (held && r != 0 && h > 0) {
        if (w / h > r)
            w = r * h;
        else if (w / h < r)
            h = w / r;
    }
    cropRect_ = QRectF(x, y, w, h);
    hasCrop_ = true;
}

void WQImageView::postCropRect() {
    NotificationCenter::defaultCenter().post(NotificationName::kCropRectangleDrawn, this,
                                             {{"cropRectPath", cropRect_}});
}

void WQImageView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    if (isHdrImage_ && (e->modifiers() & Qt::ControlModifier)) {
        hdrDrag_ = true;
        origPt_ = {};
        return;
    }
    if (!isHdrImage_ && toolType_ == 1) {
        cropDrag_ = true;
        cropDragStarted_ = false;
        // The rectangle starts where the button went down: the first
        // movement the window system reports may already lie far from it.
        cropPressPt_ = toViewPoint(e->position());
    }
}

void WQImageView::mouseMoveEvent(QMouseEvent* e) {
    const QPointF p = toViewPoint(e->position());
    if (hdrDrag_) {
        currentPt_ = p;
        if (origPt_.isNull())
            origPt_ = p;
        else {
            dessineRect_ = true;
            update();
        }
        return;
    }
    if (!cropDrag_) return;
    cropCurrentPt_ = p;
    if (!cropDragStarted_) {
        // The first movement starts the drag from the press point; a new
        // rectangle replaces the old one. The movement up to here counts
        // from the press point at the next step.
        cropDragStarted_ = true;
        cropOrigPt_ = cropPressPt_;
        if (areaType_ == 0) {
            hasCrop_ = false;
            cropRect_ = QRectF();
        }
        needRedrawCropRectangle_ = true;
        cntMouseDown_ = 0;
        previousPt_ = cropPressPt_;
    } else {
        applyCropStep(previousPt_, cropCurrentPt_);
        previousPt_ = p;
    }
    ++cntMouseDown_;
    update();
}

void WQImageView::mouseReleaseEvent(QMouseEvent* e) {
    if (hdrDrag_) {
        hdrDrag_ = false;
        if (!origPt_.isNull()) {
            wNew_ = float(std::fabs(currentPt_.x() - origPt_.x()));
            hNew_ = float(std::fabs(currentPt_.y() - origPt_.y()));
            origNew_ = QPointF(std::min(currentPt_.x(), origPt_.x()),
                               height() - std::max(currentPt_.y(), origPt_.y()));
        }
        origPt_ = {};
        dessineRect_ = false;
        update();
        return;
    }
    if (cropDrag_) {
        cropDrag_ = false;
        // A press without a drag changes nothing and posts nothing.
        if (!cropDragStarted_) return;
        cropDragStarted_ = false;
        applyCropStep(previousPt_, toViewPoint(e->position()));
        if (hasCrop_) postCropRect();
        update();
    }
}

void WQImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (image_.isNull()) {
        p.fillRect(rect(), Qt::darkGray);
    } else if (boundsRotation_ == 0) {
        p.drawImage(rect(), image_);
    } else {
        // The turned image fills the view: a quarter turn swaps the sides
        // it is drawn with. Positive angles turn counter-clockwise on
        // screen, as in the view's y-up coordinates.
        p.fillRect(rect(), Qt::darkGray);
        p.save();
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(-boundsRotation_);
        const bool quarter = std::fmod(std::fabs(boundsRotation_), 180.0f) == 90.0f;
        const double w = quarter ? height() : width(), h = quarter ? width() : height();
        p.drawImage(QRectF(-w / 2, -h / 2, w, h), image_);
        p.restore();
    }

    if (isHdrImage_) {
        QRectF r;
        if (dessineRect_)
            r = toWidgetRect(QRectF(origPt_, currentPt_).normalized());
        else if (wNew_ > 0 && hNew_ > 0)
            r = QRectF(origNew_, QSizeF(wNew_, hNew_));
        if (!r.isEmpty()) {
            p.setPen(QPen(Qt::white, 1, Qt::DashLine));
            p.drawRect(r);
        }
        return;
    }
    if (needsGrid_) {
        // The grid alone: squares of 50 points centred in the view.
        p.setPen(QPen(QColor::fromRgbF(0.7f, 0.7f, 0.7f, 1.0f), 1));
        const int W = width(), H = height();
        const int x0 = int((W - 50 * (W / 50)) * 0.5);
        const int y0 = int((H - 50 * (H / 50)) * 0.5);
        for (int x = x0; x < W; x += 50) p.drawLine(x, 0, x, H);
        // Counted from the bottom edge, as the view's y axis goes up.
        for (int y = y0; y < H; y += 50) p.drawLine(0, H - y, W, H - y);
        return;
    }
    if (needRedrawCropRectangle_ && hasCrop_) {
        // The outline, and a light veil over the four bands around it.
        const QRectF r = toWidgetRect(cropRect_);
        QPen pen(Qt::white, 2.0);
        pen.setCapStyle(Qt::SquareCap);
        p.setPen(pen);
        p.drawRect(r);
        const QColor veil(255, 255, 255, int(0.3 * 255 + 0.5));
        const double W = width();
        p.fillRect(QRectF(0, 0, W, r.top()), veil);
        p.fillRect(QRectF(0, r.bottom(), W, height() - r.bottom()), veil);
        p.fillRect(QRectF(0, r.top(), r.left(), r.height()), veil);
        p.fillRect(QRectF(r.right(), r.top(), W - r.right(), r.height()), veil);
    }
}
