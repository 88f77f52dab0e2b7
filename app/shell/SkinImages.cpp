/*
 * Resolves interface image names to pictures and paints check box and radio button indicators with
 * them. A lookup tries the shared registry, then a PNG in the resources folder, then a drawing
 * made here from the name, and what the last two yield goes into the registry. The drawing helpers
 * build on one another: a transparent canvas, a button face on it, a pop-up face on that. Buttons
 * carry their image names as widget properties, which the indicator style reads at each paint, so
 * a changed name needs no new style.
 */
#include "SkinImages.h"

#include "AppPaths.h"
#include "FocusStyle.h"

#include <QFile>
#include <QHash>
#include <QLinearGradient>
#include <QMutex>
#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QPainterPath>
#include <QRegularExpression>
#include <QVariant>
#include <QWidget>

namespace SkinImages {

namespace {

// Guards registry(), which has no lock of its own. The mutex is not recursive, so code that holds
// it must not call named(), exists() or add().
QMutex gLock;
QHash<QString, QImage>& registry() {
    static QHash<QString, QImage> r;
    return r;
}

// Reads a size from the end of a name: "button-white_156x28" gives 156 by 28, while
// "WorkflowTutorials" has no such ending and takes the fallback.
QSize sizeFromName(const QString& name, QSize fallback) {
    static const QRegularExpression re("_(\\d+)x(\\d+)$");
    auto m = re.match(name);
    if (!m.hasMatch()) return fallback;
    return QSize(m.captured(1).toInt(), m.captured(2).toInt());
}

QImage blank(QSize s) {
    QImage img(s, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels. The faces leave their rounded corners unpainted, so
    // without this fill the corners would show noise.
    img.fill(Qt::transparent);
    return img;
}

// A rounded button face: vertical gradient, 1-pixel rim.
QImage buttonFace(QSize s, QColor top, QColor bottom, QColor rim) {
    QImage img = blank(s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the middle of the 1-pixel pen on pixel centres, which keeps
    // straight edges sharp and the rim inside the image. At 156 by 28 the outline runs from 0.5 to
    // 155.5 and from 0.5 to 27.5.
    QRectF r(0.5, 0.5, s.width() - 1.0, s.height() - 1.0);
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setPen(QPen(rim, 1));
    p.setBrush(g);
    p.drawRoundedRect(r, 5, 5);
    return img;
}

// A pop-up face with the arrow pair in its right end cap.
QImage comboFace(QSize s, QColor top, QColor bottom, QColor rim, QColor arrow, int cap) {
    QImage img = buttonFace(s, top, bottom, rim);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rim, 1));
    // For a width of 290 and a cap of 13 the divider stands at 276.5, the middle of a pixel
    // column, and the arrows are centred at 283, midway between it and the rim at 289.5.
    const double x = s.width() - cap - 0.5;
    p.drawLine(QPointF(x, 3), QPointF(x, s.height() - 3));
    const double cx = s.width() - cap / 2.0 - 0.5, cy = s.height() / 2.0;
    // Serves as half the base of each arrow and as its height: a face 21 pixels high gives 3, one
    // of 15 about 2.1. The floor of 2 keeps the arrows visible on lower faces.
    const double a = std::max(2.0, s.height() / 7.0);
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    QPainterPath up, down;
    up.moveTo(cx - a, cy - 1);
    up.lineTo(cx + a, cy - 1);
    up.lineTo(cx, cy - 1 - a);
    up.closeSubpath();
    down.moveTo(cx - a, cy + 1);
    down.lineTo(cx + a, cy + 1);
    down.lineTo(cx, cy + 1 + a);
    down.closeSubpath();
    p.drawPath(up);
    p.drawPath(down);
    return img;
}

QImage checkFace(bool radio, bool on, bool dark, int side) {
    QImage img = blank(QSize(side, side));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QColor face = dark ? QColor::fromRgbF(0.17, 0.17, 0.17) : QColor::fromRgbF(0.98, 0.98, 0.98);
    QColor rim = dark ? QColor::fromRgbF(0.55, 0.55, 0.55) : QColor::fromRgbF(0.45, 0.45, 0.45);
    // A green that keeps 3:1 against the box of either scheme.
    QColor mark = dark ? QColor::fromRgbF(0.30, 0.72, 0.35) : QColor::fromRgbF(0.16, 0.52, 0.22);
    p.setPen(QPen(rim, 1));
    p.setBrush(face);
    QRectF r(0.5, 0.5, side - 1.0, side - 1.0);
    if (radio)
        p.drawEllipse(r);
    else
        p.drawRoundedRect(r, 2, 2);
    if (on) {
        p.setPen(Qt::NoPen);
        p.setBrush(mark);
        // A quarter of the side comes off at each edge: side 16 leaves a mark 7 pixels wide, from
        // 4.5 to 11.5, and side 12 leaves one of 5.
        QRectF in = r.adjusted(side * 0.25, side * 0.25, -side * 0.25, -side * 0.25);
        if (radio)
            p.drawEllipse(in);
        else
            p.drawRoundedRect(in, 1, 1);
    }
    return img;
}

// Returns a null image for a name it does not know. A prefix only picks the branch, the whole name
// still has to match: "combobox_290x20" enters the first branch and leaves it with a null image.
// The registry is not touched here; named() stores the result.
QImage builtIn(const QString& name) {
    const bool dark = name.contains("-dark");
    const QColor darkTop = QColor::fromRgbF(0.30, 0.30, 0.30),
                 darkBottom = QColor::fromRgbF(0.22, 0.22, 0.22);
    const QColor darkRim = QColor::fromRgbF(0.10, 0.10, 0.10);
    const QColor lightTop = QColor::fromRgbF(1.0, 1.0, 1.0),
                 lightBottom = QColor::fromRgbF(0.90, 0.90, 0.90);
    const QColor lightRim = QColor::fromRgbF(0.62, 0.62, 0.62);
    if (name.startsWith("combobox")) {
        static const QRegularExpression re("^combobox(-disabled|-dark)?_290x(15|18|21)$");
        auto m = re.match(name);
        if (!m.hasMatch()) return {};
        const int h = m.captured(2).toInt();
        // The end cap grows with the height: 15 gives 11, 18 gives 13, 21 gives 15. The pattern
        // above lets no other height through.
        const int cap = h == 15 ? 11 : h == 21 ? 15 : 13;
        if (m.captured(1) == "-dark")
            return comboFace(QSize(290, h), darkTop, darkBottom, darkRim,
                             QColor::fromRgbF(0.85, 0.85, 0.85), cap);
        if (m.captured(1) == "-disabled")
            return comboFace(QSize(290, h), QColor::fromRgbF(0.95, 0.95, 0.95),
                             QColor::fromRgbF(0.92, 0.92, 0.92), QColor::fromRgbF(0.78, 0.78, 0.78),
                             QColor::fromRgbF(0.70, 0.70, 0.70), cap);
        return comboFace(QSize(290, h), lightTop, lightBottom, lightRim,
                         QColor::fromRgbF(0.25, 0.25, 0.25), cap);
    }
    if (name == "button-white_156x28" || name == "button-white_192x24" ||
        name == "WorkflowTutorials")
        return buttonFace(sizeFromName(name, QSize(221, 28)), lightTop, lightBottom, lightRim);
    if (name == "button-grey_180x28" || name == "WorkflowLargeActive" ||
        name == "WorkflowSmallActive")
        return buttonFace(sizeFromName(name, QSize(221, 28)), QColor::fromRgbF(0.80, 0.80, 0.80),
                          QColor::fromRgbF(0.70, 0.70, 0.70), QColor::fromRgbF(0.5, 0.5, 0.5));
    if (name == "button-grey-dark_250x28" || name == "WorkflowLargeActive-dark")
        return buttonFace(sizeFromName(name, QSize(221, 28)), QColor::fromRgbF(0.36, 0.36, 0.36),
                          QColor::fromRgbF(0.28, 0.28, 0.28), darkRim);
    // The names without a size at the end take 228 by 28. Both schemes share the green gradient,
    // so the dark flag changes just the rim.
    if (name == "button-green_228x28" || name == "button-green-dark_250x28" ||
        name == "button-green-save" || name == "button-border-green")
        return buttonFace(sizeFromName(name, QSize(228, 28)), QColor::fromRgbF(0.36, 0.70, 0.38),
                          QColor::fromRgbF(0.24, 0.55, 0.27),
                          dark ? darkRim : QColor::fromRgbF(0.16, 0.40, 0.18));
    if (name == "WorkflowTutorials-dark")
        return buttonFace(QSize(221, 28), QColor::fromRgbF(0.26, 0.40, 0.27),
                          QColor::fromRgbF(0.20, 0.32, 0.21), QColor::fromRgbF(0.30, 0.70, 0.35));
    if (name == "WorkflowLargeInactive-dark")
        return buttonFace(QSize(221, 28), darkTop, darkBottom, darkRim);
    // The selected tab starts at the shade where the unselected one ends, 0.90, and darkens to
    // 0.80.
    if (name == "tab-preferences" || name == "tab-preferences-selected")
        return buttonFace(
            QSize(96, 28), name.endsWith("selected") ? lightBottom : lightTop,
            name.endsWith("selected") ? QColor::fromRgbF(0.80, 0.80, 0.80) : lightBottom, lightRim);
    if (name.startsWith("button-lighting-adjustment-")) {
        static const QRegularExpression re("^button-lighting-adjustment-(on|off)(-dark)?$");
        auto m = re.match(name);
        if (!m.hasMatch()) return {};
        const bool on = m.captured(1) == "on";
        return buttonFace(
            QSize(28, 28), on ? QColor::fromRgbF(0.36, 0.70, 0.38) : (dark ? darkTop : lightTop),
            on ? QColor::fromRgbF(0.24, 0.55, 0.27) : (dark ? darkBottom : lightBottom),
            dark ? darkRim : lightRim);
    }
    if (name == "scrollbar-handle-dark" || name == "scrollbar-handle-dark-rotated") {
        const bool rotated = name.endsWith("rotated");
        QSize s = rotated ? QSize(40, 10) : QSize(10, 40);
        QImage img = blank(s);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(0.52, 0.52, 0.52));
        // The 1.5-pixel margin leaves the handle 7 pixels thick, upright or rotated, so a radius
        // of 3.5 rounds its ends into half circles.
        p.drawRoundedRect(QRectF(1.5, 1.5, s.width() - 3.0, s.height() - 3.0), 3.5, 3.5);
        return img;
    }
    // The end anchor forces the longer alternative where a shorter one leaves text over:
    // "checkbox-small-ticked-dark" is captured as "checkbox-small-ticked", not as
    // "checkbox-small".
    static const QRegularExpression check(
        "^(checkbox-empty|checkbox-ticked|checkbox-small|checkbox-small-ticked|"
        "radio-button-unselected|radio-button-selected)(-dark)?$");
    auto m = check.match(name);
    if (m.hasMatch()) {
        const QString base = m.captured(1);
        const bool radio = base.startsWith("radio");
        // The radio name is compared whole, because "radio-button-unselected" contains "selected"
        // too.
        const bool on = base.contains("ticked") || base == "radio-button-selected";
        const int side = base.startsWith("checkbox-small") ? 12 : 16;
        return checkFace(radio, on, dark, side);
    }
    return {};
}

}  // namespace

// The lock covers the lookup and the insert but not the file reading or drawing between them, so
// two threads may both build the same image. Once stored, an image is returned without a look at
// the disk; a PNG changed later is not noticed.
QImage named(const QString& name) {
    if (name.isEmpty()) return {};
    {
        QMutexLocker l(&gLock);
        auto it = registry().find(name);
        if (it != registry().end()) return *it;
    }
    QImage img;
    const QString res = AppPaths::resourcesFolder();
    if (!res.isEmpty()) {
        const QString file = res + "/interface/" + name + ".png";
        if (QFile::exists(file)) img.load(file);
    }
    // Also reached when the PNG exists but cannot be decoded, since a failed load leaves the image
    // null.
    if (img.isNull()) img = builtIn(name);
    // A miss is not stored: an unknown name repeats the file check and the name matching at each
    // call, and a PNG that appears later is still found.
    if (!img.isNull()) {
        QMutexLocker l(&gLock);
        registry().insert(name, img);
    }
    return img;
}

// Does the full lookup, so a true answer also leaves the image in the registry for the next
// named().
bool exists(const QString& name) {
    return !named(name).isNull();
}

// The registry is asked first, so an entry made here hides a PNG or built-in skin of the same
// name. A null image counts as an entry too and leaves the name without an image.
void add(const QString& name, const QImage& image) {
    QMutexLocker l(&gLock);
    registry().insert(name, image);
}

// A null button and an unset property both give an empty string.
QString imageName(const QWidget* button) {
    return button ? button->property("imageName").toString() : QString();
}
QString alternateImageName(const QWidget* button) {
    return button ? button->property("alternateImageName").toString() : QString();
}
void setImageName(QWidget* button, const QString& name) {
    if (button) {
        button->setProperty("imageName", name);
        // Setting a dynamic property does not repaint the widget by itself.
        button->update();
    }
}
// Asks for no repaint. Call it before setImageName(), whose update() then shows the effect of both
// names.
void setAlternateImageName(QWidget* button, const QString& name) {
    if (button) button->setProperty("alternateImageName", name);
}

namespace {
// Over the application's style, so that these buttons show the focus as
// every other control does.
class IndicatorStyle : public FocusStyle {
  public:
    // Needs a widget to read the names from. Other elements, calls without a widget and names
    // without an image fall through to FocusStyle, so a missing skin still leaves a usable
    // indicator.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if ((element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) && widget) {
            const QString off = imageName(widget);
            QString on = alternateImageName(widget);
            // A button without an alternate name shows the same image in both states.
            if (on.isEmpty()) on = off;
            const QImage img = named((option->state & State_On) ? on : off);
            if (!img.isNull()) {
                const QRect r = option->rect;
                // A 16-pixel image keeps its size in a 20 by 20 rectangle and is moved in by 2; in
                // a 13 by 13 one it shrinks to 13. An image narrower than 12 is enlarged to 12
                // where the rectangle has room.
                const int side = std::min({r.width(), r.height(), std::max(img.width(), 12)});
                const QRect dest(r.x() + (r.width() - side) / 2, r.y() + (r.height() - side) / 2,
                                 side, side);
                // The painter is the caller's, so the halved opacity of a disabled button must not
                // outlast this drawing.
                painter->save();
                painter->setRenderHint(QPainter::SmoothPixmapTransform);
                if (!(option->state & State_Enabled)) painter->setOpacity(0.5);
                painter->drawImage(dest, img);
                painter->restore();
                return;
            }
        }
        FocusStyle::drawPrimitive(element, option, painter, widget);
    }
};
}  // namespace

QStyle* indicatorStyle() {
    // The style is a child of qApp and is deleted with it, so callers must not delete it. The
    // QPointer then turns null, and a call under a new application builds another style instead of
    // returning a dangling pointer.
    static QPointer<QStyle> style;
    if (!style) {
        FocusStyle::install();
        style = new IndicatorStyle;
        style->setParent(qApp);
    }
    return style;
}

}  // namespace SkinImages
