/*
 * Draws a combo box from a skin chosen by scheme, enabled state and frame height, then the current
 * item's title over it. The height is first reduced to a size class, and both the skin name and
 * the end-cap width follow from that class and the bigger-size flag. Painting joins the stretched
 * left part and the fixed cap in an off-screen image, then places that image in the frame.
 */
#include "WQRPopUpButtonCell.h"

#include "Keys.h"
#include "MiscUtils.h"
#include "SkinImages.h"

#include <QPainter>
#include <QStyleOptionComboBox>

#include <cmath>

WQRPopUpButtonCell::WQRPopUpButtonCell(QWidget* parent) : QComboBox(parent) {}

void WQRPopUpButtonCell::setColorScheme(const QString& scheme) {
    scheme_ = scheme;
    update();
}
void WQRPopUpButtonCell::setCustomBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}
void WQRPopUpButtonCell::setBiggerSize(bool bigger) {
    bigger_ = bigger;
    update();
}

// The ranges below agree with the exact heights: up to 17 is Small, 18 to 24 Medium, and 25 or
// more Large.
WQRPopUpButtonCell::SizeClass WQRPopUpButtonCell::sizeClass() const {
    switch (height()) {
        case 15:
            return SizeClass::Small;
        case 22:
            return SizeClass::Medium;
        case 26:
            return SizeClass::Large;
        default:
            break;
    }
    // Qt has no control sizes; the frame's height stands in for them.
    if (height() < 18) return SizeClass::Small;
    if (height() < 25) return SizeClass::Medium;
    return SizeClass::Large;
}

QString WQRPopUpButtonCell::skinName() const {
    const bool dark = scheme_ == ColorSchemeName::kDark;
    // Dark wins over disabled, so a disabled button in the dark scheme keeps the normal dark skin.
    QString root = dark ? "combobox-dark_" : (isEnabled() ? "combobox_" : "combobox-disabled_");
    switch (sizeClass()) {
        case SizeClass::Small:
            return root + "290x15";
        case SizeClass::Large:
            return root + "290x21";
        case SizeClass::Medium:
            return root + (bigger_ ? "290x21" : "290x18");
    }
    return root + "290x18";
}

// These widths belong to the skins skinName() picks by the same conditions; change the two
// together, or the arrow is cut in the wrong place.
int WQRPopUpButtonCell::endCapWidth() const {
    switch (sizeClass()) {
        case SizeClass::Small:
            return scheme_ == ColorSchemeName::kDark ? 12 : 11;
        case SizeClass::Large:
            return 15;
        case SizeClass::Medium:
            return bigger_ ? 15 : 13;
    }
    return 13;
}

QSize WQRPopUpButtonCell::sizeHint() const {
    QSize s = QComboBox::sizeHint();
    // A height of 22 puts a button laid out at its hint in the Medium class.
    s.setHeight(22);
    return s;
}

void WQRPopUpButtonCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect frame = rect();
    const QImage skin = SkinImages::named(skinName());
    if (!skin.isNull()) {
        const int cap = endCapWidth();
        const int left = std::max(0, frame.width() - cap);
        QImage composed(frame.width(), skin.height(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it is cleared before the skin is drawn on it.
        composed.fill(Qt::transparent);
        {
            QPainter c(&composed);
            // The left part is cropped when the frame is narrow and stretched when it is wide.
            // With a skin 290 wide and a cap of 13, a frame of 200 copies 187 columns unscaled,
            // while a frame of 400 stretches 277 columns over 387.
            c.drawImage(QRect(0, 0, left, skin.height()), skin,
                        QRect(0, 0, std::min(left, skin.width() - cap), skin.height()));
            c.drawImage(QRect(left, 0, cap, skin.height()), skin,
                        QRect(skin.width() - cap, 0, cap, skin.height()));
        }
        if (background_.isValid()) p.fillRect(frame, background_);
        QRect dest = frame;
        if (sizeClass() != SizeClass::Small) {
            // Medium and Large skins keep their own height and are centred: a skin 18 high in a
            // frame of 22 starts at 2. Small ones fill the frame's height.
            dest.setTop(int(std::lround(frame.height() * 0.5 - skin.height() * 0.5)));
            dest.setHeight(skin.height());
        }
        p.drawImage(dest, composed);
    }
    // The current item's title, in the colour the scheme gives.
    const MiscUtils::AdjustedTitle t = MiscUtils::getAdjustedTitleForButtonCell(this, scheme_);
    QColor c = palette().color(QPalette::ButtonText);
    if (t.valid && t.color.isValid()) c = t.color;
    QFont f = font();
    if (t.valid && t.bold) f.setBold(true);
    p.setFont(f);
    p.setPen(c);
    p.drawText(frame.adjusted(8, 0, -endCapWidth() - 4, 0), Qt::AlignVCenter | Qt::AlignLeft,
               currentText());
}
