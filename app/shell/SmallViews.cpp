/*
 * Paints a histogram, a preset thumbnail, a favourite star and a curve over a grid, and answers
 * mouse clicks on the thumbnail, the star and a slider. The histogram turns 256 counts into one
 * vertical line per pixel column and keeps the path for later paints. It shares with the curve
 * view a helper that flips paths whose y runs upwards. Clicks go out through the default
 * NotificationCenter, with the widget itself and the details as named values.
 */
#include "SmallViews.h"

#include "Keys.h"
#include "MiscUtils.h"
#include "NotificationCenter.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstring>

// Needs 256 entries in counts. Each column takes the nearest bin, so a view narrower than 256
// skips bins and a wider one repeats them. Unusable input gives an empty result, from which
// curveFor() makes an empty path.
std::vector<float> HistoLumView::columnHeights(const int32_t* counts, int width, float height,
                                               int histMax) {
    std::vector<float> out;
    if (!counts || width < 1 || histMax <= 0) return out;
    // The first column shows bin 0 and the last bin 255. At width 511 the step is 0.5, so column 3
    // gives 1.5 + 0.5, bin 2. A single column would divide by zero and gets step 0.
    const float sx = width > 1 ? 255.0f / float(width - 1) : 0.0f;
    const float k = (height - 1) / float(histMax);
    out.resize(size_t(width));
    for (int i = 0; i < width; ++i) {
        const int b = std::min(255, int(sx * float(i) + 0.5f));
        const int c = counts[b];
        // The added 1 keeps small counts visible. Height 101 and histMax 200 make k 0.5: a count
        // of 1 rises to 1.5 and 200 to the full 101, while 400 would reach 201 and is cut to 101
        // below.
        const float v = c > 0 ? float(c) * k + 1 : 0;
        out[size_t(i)] = std::min(v, height);
    }
    return out;
}

QPainterPath HistoLumView::curveFor(const int32_t* counts, int width, float height, int histMax) {
    QPainterPath path;
    const std::vector<float> h = columnHeights(counts, width, height, histMax);
    for (size_t i = 0; i < h.size(); ++i) {
        path.moveTo(double(i), 0);
        path.lineTo(double(i), h[i]);
    }
    return path;
}

namespace {
QColor channelColour(int clr, const MiscUtils& m) {
    switch (clr) {
        case 1:
            return Qt::red;
        case 2:
            return Qt::green;
        case 3:
            return Qt::blue;
        default:
            return m.frontButtonDark().isValid() ? m.frontButtonDark() : QColor(Qt::gray);
    }
}
// Paints a path given in view coordinates (y upwards).
void strokeUp(QPainter& p, const QPainterPath& path, int h, const QPen& pen) {
    p.save();
    // The shift has to come before the flip, so that y lands at h - y: in a view 100 high, 30 is
    // drawn at 70.
    p.translate(0, h);
    p.scale(1, -1);
    p.setPen(pen);
    p.drawPath(path);
    p.restore();
}
}  // namespace

void HistoLumView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    MiscUtils m;
    const QColor back = m.backBoxDark().isValid() ? m.backBoxDark() : QColor(Qt::white);
    p.fillRect(e->rect(), back);
    const QPen pen(channelColour(clr_, m), 1);
    // The kept path fits only the size, counts and histMax_ it was built from, so drawHisto_ has
    // to be set again when one of them changes. The colour is chosen anew at each paint.
    if (!drawHisto_ && !curHistoPath_.isEmpty()) {
        strokeUp(p, curHistoPath_, height(), pen);
        return;
    }
    if (!source_ || histMax_ == 0) return;
    const QByteArray data = source_->histoData();
    // 1024 bytes are 256 counts of 4 bytes. With less data drawHisto_ stays as it is, and the next
    // paint asks the source again.
    if (data.size() < 1024) return;
    int32_t counts[256];
    std::memcpy(counts, data.constData(), sizeof counts);
    curHistoPath_ = curveFor(counts, width(), float(height()), histMax_);
    strokeUp(p, curHistoPath_, height(), pen);
    drawHisto_ = false;
}

void WQPresetThumbView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    if (!image_.isNull()) p.drawImage(rect(), image_);
    if (isSelectedPreset_) {
        QSizeF s = thumbFrameSize_;
        if (s.width() <= 0 || s.height() <= 0) s = e->rect().size();
        // The pen is centred on the outline, so at the top and left edges only the inner 2 of its
        // 4 pixels fall inside the view.
        p.setPen(QPen(getColorForSelectedThumbnail(), 4.0));
        p.drawRect(QRectF(QPointF(0, 0), s));
    }
}

void WQPresetThumbView::mousePressEvent(QMouseEvent*) {
    if (needsDisableClick_) return;
    // The press does not touch isSelectedPreset_ here; it only announces which preset was hit.
    NotificationCenter::defaultCenter().post(NotificationName::kPresetThumbSelected, this,
                                             {{"presetLabel", presetLabel_},
                                              {"presetParam", QByteArray(presetParam_)},
                                              {"presetMethod", presetMethod_}});
}

void WQFavoriteRatingView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A five-pointed star, yellow when favourite, grey otherwise.
    const QRectF r = rect().adjusted(1, 1, -1, -1);
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
        // Ten points 36 degrees apart, the first straight up, alternate between the outer radius
        // and 0.4 of it. A view of 22 by 22 gives radii 10 and 4.
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rad = (i % 2 ? 0.4 : 1.0) * std::min(r.width(), r.height()) / 2;
        star << QPointF(r.center().x() + rad * std::cos(a), r.center().y() + rad * std::sin(a));
    }
    p.setBrush(ratingState_ == 1 ? QColor(255, 204, 0) : QColor(140, 140, 140));
    p.setPen(Qt::NoPen);
    p.drawPolygon(star);
}

void WQFavoriteRatingView::mousePressEvent(QMouseEvent*) {
    // Swaps 0 and 1, so the state must be one of these. It runs before the post, whose values are
    // read afterwards.
    setRatingState(1 - ratingState_);
    NotificationCenter::defaultCenter().post(NotificationName::kPresetFavoriteRatingSelected, this,
                                             {{"PresetRatingState", ratingState_},
                                              {"PresetType", presetType_},
                                              {"PresetID", QString(presetID_)}});
}

void CurveView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    MiscUtils m;
    const float W = float(width()), H = float(height());
    p.fillRect(e->rect(), m.backBoxDark().isValid() ? m.backBoxDark() : QColor(Qt::white));
    p.setPen(Qt::black);
    p.drawRect(e->rect().adjusted(0, 0, -1, -1));
    p.setPen(Qt::gray);
    p.drawLine(QPointF(0, H / 2), QPointF(W, H / 2));
    p.drawLine(QPointF(W / 2, 0), QPointF(W / 2, H));
    QPen dashed(Qt::gray);
    dashed.setDashPattern({4, 4});
    p.setPen(dashed);
    // View y runs downwards, so this diagonal rises from bottom left to top right, matching the
    // upward y of the curve drawn over it.
    p.drawLine(QPointF(0, H), QPointF(W, 0));
    if (!curCurvePath_.isEmpty())
        strokeUp(p, curCurvePath_, height(),
                 QPen(m.frontButtonDark().isValid() ? m.frontButtonDark() : QColor(Qt::gray)));
}

void WQSlider::mousePressEvent(QMouseEvent* e) {
    // A double click arrives as press, release, double-click event; the
    // double-click event carries the restore (below).
    QSlider::mousePressEvent(e);
}

void WQSlider::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QSlider::mouseDoubleClickEvent(e);
        return;
    }
    // The slider holds whole numbers, so a default of 2.5 sets 3, within the slider's range, while
    // the notification carries the unrounded 2.5. A changed value emits valueChanged before the
    // notification is posted.
    setValue(int(std::lround(defaultValue_)));
    NotificationCenter::defaultCenter().post(
        NotificationName::kSliderDoubleClicked, this,
        {{"sliderDefaultValue", defaultValue_},
         {"WQSliderID", QVariant::fromValue(static_cast<QObject*>(this))}});
}
