/*
 * Paints a push button as one flat colour while it is held down, and otherwise as a skin, its own
 * image or the style's bevel with the title on top. Each paint asks for the highlight first and
 * goes on to the skin only when that colour is invalid. Both choices sort the button by image name
 * and scheme through kindsOf. Nothing is cached, so a change of name, size or scheme shows at the
 * next paint.
 */
#include "WQRButtonCell.h"

#include "Keys.h"
#include "MiscUtils.h"
#include "SkinImages.h"

#include <QPainter>
#include <QStyleOptionButton>

WQRButtonCell::WQRButtonCell(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

void WQRButtonCell::setColorScheme(const QString& scheme) {
    scheme_ = scheme;
    update();
}

namespace {
struct Kinds {
    bool dark, white, grey, green, borderGreen, activeDark;
};
// The suffix ties the white, grey and green kinds to the scheme: in a dark scheme
// "button-grey-dark_250x28" is grey, but "button-grey_180x28" has no kind at all. The border-green
// and activeDark tests look at the name alone.
Kinds kindsOf(const QString& n, const QString& scheme) {
    Kinds k{};
    k.dark = scheme == ColorSchemeName::kDark || scheme == ColorSchemeName::kDarkForLightButton;
    const QString suffix = k.dark ? "-dark_" : "_";
    k.white = n.startsWith("button-white" + suffix) || n == "WorkflowTutorials";
    k.grey = n.startsWith("button-grey" + suffix) || n == "WorkflowLargeActive" ||
             n == "WorkflowSmallActive";
    k.green = n.startsWith("button-green" + suffix);
    k.borderGreen = n.startsWith("button-border-green");
    k.activeDark = n == "WorkflowTutorials-dark" || n == "WorkflowLargeActive-dark";
    return k;
}
}  // namespace

QColor WQRButtonCell::highlightFillColor() const {
    if (!isDown()) return {};
    const Kinds k = kindsOf(SkinImages::imageName(this), scheme_);
    // White in a dark scheme must be tested before plain white, because k.white is set for both.
    if ((k.white && k.dark) || k.activeDark) return Qt::black;
    if (k.white) return MiscUtils::platformGray();
    if (k.green || k.borderGreen)
        return k.dark ? QColor::fromRgbF(0.1f, 0.15f, 0.1f) : QColor::fromRgbF(0.15f, 0.2f, 0.15f);
    if (k.grey) return QColor::fromRgbF(0.3f, 0.3f, 0.3f);
    return {};
}

QString WQRButtonCell::skinNameForFrame() const {
    const QString n = SkinImages::imageName(this);
    const QImage img = SkinImages::named(n);
    const int w = width(), h = height();
    // An image that already has the button's exact size needs no skin; the empty name makes
    // paintEvent draw the image itself.
    if (!img.isNull() && img.size() == size()) return QString();
    const Kinds k = kindsOf(n, scheme_);
    if (k.white) {
        if (k.dark && w <= 221) return "WorkflowLargeActive-dark";
        // The narrower skin is tried first. In a light scheme a button 150 wide takes the 156
        // skin, one of 170 by 24 takes the 192 skin, and one of 170 by 28 matches neither and gets
        // the empty name.
        if (w <= 156) return "button-white_156x28";
        if (h <= 24) return "button-white_192x24";
    } else if (k.grey) {
        if (k.dark) return "button-grey-dark_250x28";
        if (w <= 180) return "button-grey_180x28";
    } else if (k.green) {
        if (k.dark) return "button-green-dark_250x28";
        if (w <= 228) return "button-green_228x28";
    } else if (n == "tab-preferences") {
        return k.dark ? "WorkflowLargeInactive-dark" : "tab-preferences";
    } else if (n == "tab-preferences-selected") {
        return k.dark ? "WorkflowTutorials-dark" : "tab-preferences-selected";
    }
    return QString();
}

void WQRButtonCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect frame = rect();
    const QColor fill = highlightFillColor();
    if (fill.isValid()) {
        p.fillRect(frame, fill);
        return;
    }
    const QString n = SkinImages::imageName(this);
    const QImage image = SkinImages::named(n);
    const QString skinName = skinNameForFrame();
    const QImage skin = skinName.isEmpty() ? QImage() : SkinImages::named(skinName);
    p.save();
    if (!skin.isNull()) {
        // Four corners of the skin, each half the frame, so the rounded ends
        // stay unstretched whatever the button's size.
        const int hw = frame.width() / 2, hh = frame.height() / 2;
        // The right and lower parts take the odd pixel, so the corners meet without a gap: a width
        // of 101 splits into 50 and 51.
        const int rw = frame.width() - hw, rh = frame.height() - hh;
        const int sw = skin.width(), sh = skin.height();
        p.drawImage(QRect(0, 0, hw, hh), skin, QRect(0, 0, hw, hh));
        p.drawImage(QRect(hw, 0, rw, hh), skin, QRect(sw - rw, 0, rw, hh));
        p.drawImage(QRect(0, hh, hw, rh), skin, QRect(0, sh - rh, hw, rh));
        p.drawImage(QRect(hw, hh, rw, rh), skin, QRect(sw - rw, sh - rh, rw, rh));
    } else if (!image.isNull()) {
        p.drawImage(frame, image);
    } else {
        QStyleOptionButton opt;
        initStyleOption(&opt);
        // The title is drawn further down in the adjusted colour, so the style gets none.
        opt.text.clear();
        style()->drawControl(QStyle::CE_PushButtonBevel, &opt, &p, this);
    }
    p.restore();

    // The title, recoloured for the scheme.
    const MiscUtils::AdjustedTitle t = MiscUtils::getAdjustedTitleForButtonCell(this, scheme_);
    QFont f = font();
    if (t.valid && t.bold) f.setBold(true);
    p.setFont(f);
    QColor c = palette().color(QPalette::ButtonText);
    if (t.valid && t.color.isValid()) c = t.color;
    p.setPen(c);
    p.drawText(frame, Qt::AlignCenter, text());
}
