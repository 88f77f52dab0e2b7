/*
 * Paints scroll bars for the dark scheme and fits them to a scroll area whose corner follows the
 * same colours. A bar outside the dark scheme, or one without a usable skin or knob, is left to
 * the toolkit. The scroll area creates both bars itself, and its accessors rely on that to hand
 * them back with their own type.
 */
#include "WQScroller.h"

#include "Keys.h"
#include "MiscUtils.h"
#include "SkinImages.h"

#include <QPainter>
#include <QStyleOptionSlider>

WQScroller::WQScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

void WQScroller::setColorScheme(const QString& scheme) {
    scheme_ = scheme;
    update();
}

void WQScroller::paintEvent(QPaintEvent* event) {
    if (scheme_ != ColorSchemeName::kDark) {
        QScrollBar::paintEvent(event);
        return;
    }
    MiscUtils colours;
    QPainter p(this);
    p.fillRect(rect(), isEnabled() ? colours.backButtonDark() : colours.backDarkColor());
    // A disabled bar, or one with nothing to scroll, shows the bare slot without a knob.
    if (!isEnabled() || maximum() <= minimum()) return;
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    // The knob's rectangle comes from the style, so the skin is drawn where the toolkit places the
    // slider.
    const QRect knob =
        style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    const bool vertical = isVerticalByShape();
    const QImage skin =
        SkinImages::named(vertical ? "scrollbar-handle-dark" : "scrollbar-handle-dark-rotated");
    if (skin.isNull() || knob.isEmpty()) {
        QScrollBar::paintEvent(event);
        return;
    }
    // Two end caps and a 5-pixel middle strip stretched between them.
    const int length = vertical ? skin.height() : skin.width();
    // A skin 25 long gives caps of 10 around the strip from 10 to 15.
    const int cap = (length - 5) / 2;
    if (vertical) {
        const int w = skin.width();
        // On a short knob the caps are squeezed to half its length each, so they never overlap:
        // with a cap of 10, a knob 12 high gets two caps of 6 and no middle.
        const int capH = std::min(cap, knob.height() / 2);
        p.drawImage(QRect(knob.left(), knob.top(), knob.width(), capH), skin, QRect(0, 0, w, cap));
        p.drawImage(QRect(knob.left(), knob.top() + capH, knob.width(), knob.height() - 2 * capH),
                    skin, QRect(0, cap, w, 5));
        // QRect::bottom() is the last row inside the rectangle, hence the 1 added to reach the
        // edge; right() below works the same way.
        p.drawImage(QRect(knob.left(), knob.bottom() + 1 - capH, knob.width(), capH), skin,
                    QRect(0, length - cap, w, cap));
    } else {
        const int h = skin.height();
        const int capW = std::min(cap, knob.width() / 2);
        p.drawImage(QRect(knob.left(), knob.top(), capW, knob.height()), skin, QRect(0, 0, cap, h));
        p.drawImage(QRect(knob.left() + capW, knob.top(), knob.width() - 2 * capW, knob.height()),
                    skin, QRect(cap, 0, 5, h));
        p.drawImage(QRect(knob.right() + 1 - capW, knob.top(), capW, knob.height()), skin,
                    QRect(length - cap, 0, cap, h));
    }
}

WQScrollView::WQScrollView(QWidget* parent) : QScrollArea(parent) {
    setVerticalScrollBar(new WQScroller(Qt::Vertical, this));
    setHorizontalScrollBar(new WQScroller(Qt::Horizontal, this));
    corner_ = new QWidget(this);
    // The corner's colour is set through its palette, which shows only if the widget fills its own
    // background.
    corner_->setAutoFillBackground(true);
    setCornerWidget(corner_);
}

// Null if the bar has been replaced by one of another class.
WQScroller* WQScrollView::verticalScroller() const {
    return qobject_cast<WQScroller*>(verticalScrollBar());
}
WQScroller* WQScrollView::horizontalScroller() const {
    return qobject_cast<WQScroller*>(horizontalScrollBar());
}

// Recolours the corner only; each scroller holds a scheme of its own, which this leaves alone.
// Outside the dark scheme the corner takes the view's palette again, which undoes the dark colour.
void WQScrollView::setColorScheme(const QString& scheme) {
    scheme_ = scheme;
    // The corner between the two scrollers takes the slot colour when dark.
    QPalette pal = corner_->palette();
    if (scheme_ == ColorSchemeName::kDark)
        pal.setColor(QPalette::Window, MiscUtils().backButtonDark());
    else
        pal = palette();
    corner_->setPalette(pal);
    update();
}
