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
    if (tailleImage_.isEmpty() && !image.isNull()) tailleImage_ = image.size();
    update();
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
    cropRatio_ = ratio;
    if (!hasCrop_ || ratio <= 0) return;
    // Keep the rectangle's width and top edge; its height follows the ratio
    // and is kept inside the view.
    QRectF r = cropRect_;
    double nh = r.width() / ratio;
    if (nh > height()) {
        nh = height();
        r.setWidth(nh * ratio);
    }
    const double top = r.y() + r.height();
    r.setHeight(nh);
    r.moveTop(std::max(0.0, top - nh));
    cropRect_ = r;
    const int saved = areaType_;
    areaType_ = 100;
    needRedrawCropRectangle_ = true;
    update();
    areaType_ = saved;
    postCropRect();
}

void WQImageView::applyCropStep(QPointF prev, QPointF cur) {
    const double dx = cur.x() - prev.x(), dy = cur.y() - prev.y();
    int code = areaType_;
    if (cropRatio_ > 0 && code >= 15 && code <= 18) {
        code -= 4;  // an edge drag keeps the ratio as a corner drag does
        areaType_ = code;
    }
    if (code == 0) {
        cropRect_ = QRectF(cropOrigPt_, cur).normalized();
        if (cropRatio_ > 0) {
            const double w = cropRect_.width();
            const double h = w / cropRatio_;
            const double y = cur.y() < cropOrigPt_.y() ? cropOrigPt_.y() - h : cropOrigPt_.y();
            cropRect_ = QRectF(cropRect_.x(), y, w, h);
        }
        hasCrop_ = true;
        return;
    }
    if (!hasCrop_) return;
    double x = cropRect_.x(), y = cropRect_.y(), w = cropRect_.width(), h = cropRect_.height();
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
            return;
    }
    if (cropRatio_ > 0 && code >= 11 && code <= 14) {
        const double nh = w / cropRatio_;
        if (code == 13 || code == 14) y += h - nh;  // bottom corners keep the top edge
        h = nh;
    }
    if (w < 1 || h < 1) return;
    cropRect_ = QRectF(x, y, w, h);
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
        needRedrawCropRectangle_ = false;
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
    if (!needRedrawCropRectangle_) {
        cropOrigPt_ = p;
        if (areaType_ == 0) hasCrop_ = false;
        needRedrawCropRectangle_ = true;
        cntMouseDown_ = 0;
        previousPt_ = p;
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
        if (needRedrawCropRectangle_) applyCropStep(previousPt_, toViewPoint(e->position()));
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
    } else if (needRedrawCropRectangle_ && hasCrop_) {
        // Veil outside the rectangle, then its outline and thirds.
        const QRectF r = toWidgetRect(cropRect_);
        QPainterPath veil;
        veil.addRect(rect());
        veil.addRect(r);
        p.fillPath(veil, QColor(0, 0, 0, 150));
        p.setPen(QPen(Qt::white, 1));
        p.drawRect(r);
        p.setPen(QPen(QColor(255, 255, 255, 110), 1));
        for (int i = 1; i < 3; ++i) {
            p.drawLine(QPointF(r.x() + r.width() * i / 3, r.top()),
                       QPointF(r.x() + r.width() * i / 3, r.bottom()));
            p.drawLine(QPointF(r.left(), r.y() + r.height() * i / 3),
                       QPointF(r.right(), r.y() + r.height() * i / 3));
        }
    }
    if (needsGrid_) {
        p.setPen(QPen(QColor(255, 255, 255, 140), 1));
        for (int x = 50; x < width(); x += 50) p.drawLine(x, 0, x, height());
        // Squares counted from the bottom edge, as the view's y axis goes up.
        for (int y = 50; y < height(); y += 50) p.drawLine(0, height() - y, width(), height() - y);
    }
}
