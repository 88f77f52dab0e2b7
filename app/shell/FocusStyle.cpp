#include "FocusStyle.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTimer>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
QString& baseName() {
    static QString name;
    return name;
}

// Whether `button` is the default button of a window in which another push
// button has the focus: Return presses that one, so this one must not look
// as if it would be pressed.
bool defaultGivenAway(const QWidget* button) {
    const auto* b = qobject_cast<const QPushButton*>(button);
    if (!b || !b->isDefault()) return false;
    const QWidget* focus = b->window() ? b->window()->focusWidget() : nullptr;
    const auto* other = qobject_cast<const QPushButton*>(focus);
    return other && other != b && other->isEnabled() && other->isVisible();
}

// The default buttons of `w`'s window, drawn again after the focus moved
// among its controls.
void repaintDefaultButtons(QWidget* w) {
    if (!w || !w->window()) return;
    for (QPushButton* b : w->window()->findChildren<QPushButton*>())
        if (b->isDefault()) b->update();
}
}  // namespace

namespace {
// The buttons of `radio`'s group: its exclusive button group, or else the
// auto-exclusive radio buttons beside it.
QList<QAbstractButton*> groupOf(QAbstractButton* radio) {
    if (QButtonGroup* g = radio->group()) return g->exclusive() ? g->buttons() : QList{radio};
    if (!radio->autoExclusive() || !radio->parentWidget()) return {radio};
    QList<QAbstractButton*> group;
    for (QRadioButton* b :
         radio->parentWidget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly))
        if (b->autoExclusive() && !b->group()) group << b;
    return group;
}

// A radio group is one stop of the Tab chain, on its ticked button (the
// first enabled one when none is ticked): Space there keeps the choice, the
// arrows change it. The others take the focus from a click only.
void tabStopOnTicked(QAbstractButton* radio) {
    const QList<QAbstractButton*> group = groupOf(radio);
    if (group.size() < 2) return;
    QAbstractButton* stop = nullptr;
    for (QAbstractButton* b : group)
        if (b->isChecked() && b->isEnabled()) stop = b;
    for (QAbstractButton* b : group)
        if (!stop && b->isEnabled()) stop = b;
    for (QAbstractButton* b : group) {
        // A button kept out of the chain on purpose stays out.
        const Qt::FocusPolicy policy = b->focusPolicy();
        if (policy != Qt::StrongFocus && policy != Qt::ClickFocus && policy != Qt::TabFocus)
            continue;
        b->setFocusPolicy(b == stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

// Whether the style shows the focus of `w` itself: the standard controls
// do; a view, a text area, a field without a frame, a control that paints
// itself and one drawn by a style sheet show nothing when they have it.
bool styleShowsFocus(const QWidget* w) {
    // A style sheet draws the control in its own way ("border: none" on a
    // disclosure button), without the focus.
    if (!w->styleSheet().isEmpty()) return false;
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
        qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QTabBar*>(w))
        return true;
    if (qobject_cast<const QComboBox*>(w)) return !w->inherits("WQRPopUpButtonCell");
    if (const auto* e = qobject_cast<const QLineEdit*>(w)) return e->hasFrame();
    return false;
}
}  // namespace

namespace {
// Whether the keyboard has moved the focus in `w`'s window (Tab, Shift+Tab,
// the arrows or a shortcut): the toolkit's styles show the focus from then
// on, and a click alone does not set it off.
bool keyboardFocusIn(const QWidget* w) {
    const QWidget* window = w ? w->window() : nullptr;
    return window && window->testAttribute(Qt::WA_KeyboardFocusChange);
}

// A frame in the highlight colour inside a control's edges while it has the
// focus, for the controls whose style shows none (a list without a current
// row, a log, a frameless area of thumbnails). Drawn over the control, so
// that no neighbour or edge of the window hides part of it.
class FocusRing : public QWidget {
  public:
    explicit FocusRing(QWidget* target) : QWidget(target), target_(target) {
        setObjectName("focusRing");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
        target->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != target_) return false;
        if (event->type() == QEvent::FocusIn) {
            // As the style's own frames: only once the keyboard moved the
            // focus in this window, not after a click.
            if (!keyboardFocusIn(target_)) return false;
            setGeometry(target_->rect());
            raise();
            show();
        } else if (event->type() == QEvent::FocusOut) {
            hide();
        } else if (event->type() == QEvent::Resize && isVisible()) {
            setGeometry(target_->rect());
        } else if (event->type() == QEvent::ChildAdded && isVisible()) {
            raise();
        }
        return false;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QPalette& pal = target_->palette();
        FocusStyle::drawFocusFrame(&p, rect(), pal,
                                   {pal.color(target_->backgroundRole()),
                                    pal.color(QPalette::Window), pal.color(QPalette::Base)});
    }

  private:
    QWidget* target_;
};
}  // namespace

namespace {
// The relative luminance and contrast ratio of the accessibility
// guidelines: a part of the interface that tells a state or the focus
// keeps 3:1 against what is around it.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = c.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}
}  // namespace

double FocusStyle::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor FocusStyle::standingOut(const QColor& wanted, const QList<QColor>& behind,
                               double minContrast) {
    const auto enough = [&](const QColor& c) {
        for (const QColor& b : behind)
            if (contrast(c, b) < minContrast) return false;
        return true;
    };
    if (enough(wanted)) return wanted;
    // Towards white on a dark ground, towards black on a light one, keeping
    // the hue as long as it can; the end of the road is the farthest of the
    // two.
    double darkest = 1;
    for (const QColor& b : behind) darkest = std::min(darkest, luminance(b));
    const bool lighten = darkest < 0.18;
    const QColor end = lighten ? QColor(Qt::white) : QColor(Qt::black);
    const QColor from = wanted.toRgb();
    for (int step = 1; step <= 20; ++step) {
        const double t = step / 20.0;
        const QColor c = QColor::fromRgbF(float(from.redF() + (end.redF() - from.redF()) * t),
                                          float(from.greenF() + (end.greenF() - from.greenF()) * t),
                                          float(from.blueF() + (end.blueF() - from.blueF()) * t));
        if (enough(c)) return c;
    }
    const QColor other = lighten ? QColor(Qt::black) : QColor(Qt::white);
    double best = 0, bestOther = 0;
    for (const QColor& b : behind) {
        best = best == 0 ? contrast(end, b) : std::min(best, contrast(end, b));
        bestOther = bestOther == 0 ? contrast(other, b) : std::min(bestOther, contrast(other, b));
    }
    return bestOther > best ? other : end;
}

QColor FocusStyle::focusColor(const QPalette& palette, const QList<QColor>& grounds) {
    // Above the least, for the smoothed pixels of its corners and edges.
    return standingOut(palette.color(QPalette::Active, QPalette::Highlight), grounds,
                       kMinContrast + 0.6);
}

QList<QColor> FocusStyle::faceGrounds(const QColor& face) {
    // The base style shades a face from a little lighter to a little
    // darker than its colour.
    return {face, face.lighter(150), face.darker(115)};
}

namespace {
// Whether the user can reach `w` now: shown, on and in a shown window.
bool reachable(const QWidget* w) {
    return w && w->isVisible() && w->isEnabled() && w->window()->isVisible();
}

// Moves the focus of `window` on from `from` (one of its controls, perhaps
// hidden or off) to the next stop of its chain, or the one before.
bool focusNextStop(QWidget* window, QWidget* from, bool forward) {
    if (!window) return false;
    QWidget* c = from && from->window() == window ? from : window;
    for (int i = 0; i < 10000; ++i) {
        c = forward ? c->nextInFocusChain() : c->previousInFocusChain();
        if (!c || c == from) break;
        if (c != window && c->window() == window && reachable(c) &&
            (c->focusPolicy() & Qt::TabFocus) && !c->focusProxy()) {
            c->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        if (c == window && from == window) break;
    }
    return false;
}

// Keeps the keyboard focus on a control the user can reach. A window keeps
// its focused control while another window is in front; when that control
// is hidden (its section closed, its panel rebuilt) or a program sets the
// focus on a hidden one, the window would take the keys back into it and
// Tab would find nothing. So a window whose focused control went away gets
// its next stop, and Tab, Shift+Tab and Ctrl+Tab pressed on a control the
// user cannot reach go on from it through the window's chain.
class FocusKeeper : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(event);
            if ((k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab) || reachable(w))
                return false;
            QWidget* window = QApplication::activeWindow();
            if (!window || (w->window() != window && w != window)) return false;
            const bool forward = k->key() == Qt::Key_Tab && !(k->modifiers() & Qt::ShiftModifier);
            return focusNextStop(window, w, forward);
        }
        if (event->type() == QEvent::Hide && !w->isWindow()) {
            QWidget* window = w->window();
            if (window->focusWidget() != w) return false;
            // Once the change is over: a control hidden and shown again in
            // one go keeps its focus.
            QTimer::singleShot(0, w, [w, window = QPointer<QWidget>(window)] {
                if (window && window->isVisible() && window->focusWidget() == w && !reachable(w))
                    focusNextStop(window, w, true);
            });
        }
        return false;
    }
};
}  // namespace

FocusStyle::FocusStyle()
    : QProxyStyle(
          QStyleFactory::create(baseName().isEmpty() ? QStringLiteral("Fusion") : baseName())) {}

void FocusStyle::install() {
    if (qobject_cast<FocusStyle*>(QApplication::style())) return;
    if (QApplication::style() && !QApplication::style()->name().isEmpty())
        baseName() = QApplication::style()->name();
    QApplication::setStyle(new FocusStyle);
    qApp->installEventFilter(new FocusKeeper(qApp));
    // Once the event is over: the focus also moves when a window is being
    // destroyed, whose controls must not be looked at then.
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
        QTimer::singleShot(0, qApp, [now = QPointer<QWidget>(now)] {
            repaintDefaultButtons(now ? now.data() : QApplication::activeWindow());
        });
    });
}

void FocusStyle::showFocusRing(QWidget* control) {
    if (!control || control->property("hasFocusRing").toBool()) return;
    control->setProperty("hasFocusRing", true);
    new FocusRing(control);
}

void FocusStyle::focusRules(QWidget* w) {
    if (!w) return;
    if (auto* r = qobject_cast<QRadioButton*>(w); r && !r->property("tabStopOnTicked").toBool()) {
        r->setProperty("tabStopOnTicked", true);
        QObject::connect(r, &QAbstractButton::toggled, r, [r] { tabStopOnTicked(r); });
        tabStopOnTicked(r);
    }
    // A scroll area round a picture or a panel is no control: the keys it
    // would take only scroll, which the controls it holds (a zoom slider)
    // do better. One whose code takes keys of its own (the thumbnails the
    // arrows step through) was given its ring before and stays a stop.
    if (w->metaObject() == &QScrollArea::staticMetaObject && !w->property("hasFocusRing").toBool())
        w->setFocusPolicy(Qt::NoFocus);
    if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && !w->isWindow() &&
        !styleShowsFocus(w))
        showFocusRing(w);
}

void FocusStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    focusRules(widget);
}

void FocusStyle::drawFocusFrame(QPainter* painter, const QRect& rect, const QPalette& palette,
                                QList<QColor> grounds) {
    if (grounds.isEmpty()) {
        grounds = faceGrounds(palette.color(QPalette::Active, QPalette::Button));
        grounds << palette.color(QPalette::Active, QPalette::Window)
                << palette.color(QPalette::Active, QPalette::Base);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(focusColor(palette, grounds), 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 2, 2);
    painter->restore();
}

namespace {
// A check box's or radio button's box as the base style draws it, but with
// its edge and its tick standing out against the window and the box: the
// base style's edge is the window's colour a little darker, lost on a dark
// window.
void drawIndicator(QPainter* painter, const QStyleOption* option, bool radio) {
    const QPalette& pal = option->palette;
    const QColor window = pal.color(QPalette::Window);
    QColor fill = pal.color(QPalette::Base);
    if (option->state & QStyle::State_Sunken)
        fill = QColor::fromRgbF(float((fill.redF() + window.redF()) / 2),
                                float((fill.greenF() + window.greenF()) / 2),
                                float((fill.blueF() + window.blueF()) / 2));
    const QColor text = pal.color(QPalette::Text);
    // The edge most of the way from the window to the text: its smoothed
    // pixels still keep the contrast.
    const QColor edgeWanted = QColor::fromRgbF(float(0.3 * window.redF() + 0.7 * text.redF()),
                                               float(0.3 * window.greenF() + 0.7 * text.greenF()),
                                               float(0.3 * window.blueF() + 0.7 * text.blueF()));
    const QColor edge = FocusStyle::standingOut(edgeWanted, {window, fill});
    const QColor mark = FocusStyle::standingOut(text, {fill});

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (!(option->state & QStyle::State_Enabled)) painter->setOpacity(0.4);
    const int side = std::min(option->rect.width(), option->rect.height());
    const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0 + 0.5,
                     option->rect.y() + (option->rect.height() - side) / 2.0 + 0.5, side - 1.0,
                     side - 1.0);
    painter->setPen(QPen(edge, radio ? 1.5 : 1.0));
    painter->setBrush(fill);
    if (radio)
        painter->drawEllipse(box);
    else
        painter->drawRoundedRect(box, 2, 2);
    painter->setPen(Qt::NoPen);
    painter->setBrush(mark);
    if (radio && (option->state & QStyle::State_On)) {
        const qreal r = box.width() * 0.27;
        painter->drawEllipse(box.center(), r, r);
    } else if (!radio && (option->state & QStyle::State_NoChange)) {
        const qreal h = std::max(2.0, box.height() * 0.16);
        painter->drawRect(QRectF(box.left() + box.width() * 0.25, box.center().y() - h / 2,
                                 box.width() * 0.5, h));
    } else if (!radio && (option->state & QStyle::State_On)) {
        QPainterPath tick;
        tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
        tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.28);
        painter->setPen(QPen(mark, std::max(1.8, box.width() * 0.16), Qt::SolidLine, Qt::RoundCap,
                             Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
    }
    painter->restore();
}
}  // namespace

void FocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
    // The toolkit's own frame is faint; ours is shown when the base style
    // would show its own, once the keyboard moved the focus.
    if (element == PE_FrameFocusRect && qstyleoption_cast<const QStyleOptionFocusRect*>(option)) {
        if ((option->state & State_KeyboardFocusChange) && option->rect.width() > 2 &&
            option->rect.height() > 2)
            drawFocusFrame(painter, option->rect, option->palette);
        return;
    }
    if (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) {
        drawIndicator(painter, option, element == PE_IndicatorRadioButton);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    // The base style marks a focused field by a faint line.
    if (element == PE_FrameLineEdit && (option->state & State_HasFocus) &&
        (option->state & State_KeyboardFocusChange))
        drawFocusFrame(painter, option->rect, option->palette);
}

void FocusStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (button && (element == CE_PushButton || element == CE_PushButtonBevel)) {
        QStyleOptionButton o = *button;
        if (defaultGivenAway(widget)) o.features &= ~QStyleOptionButton::DefaultButton;
        QProxyStyle::drawControl(element, &o, painter, widget);
        // The base style marks a focused button only by the outline it also
        // gives the default button. Inside the button, so against its face:
        // a ticked page button's face is the highlight colour itself.
        if (element == CE_PushButton && (o.state & State_HasFocus) &&
            (o.state & State_KeyboardFocusChange))
            drawFocusFrame(painter, o.rect.adjusted(2, 2, -2, -2), o.palette,
                           faceGrounds(o.palette.color(QPalette::Button)));
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void FocusStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
    if (control == CC_Slider && !(option->state & State_Enabled)) {
        // The base style draws an off slider almost as an enabled one.
        painter->save();
        painter->setOpacity(0.4);
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        painter->restore();
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // The base style marks a focused slider by nothing but a tint of its
    // handle, a pop-up or a spin box by a faint line.
    if ((control == CC_Slider || control == CC_ComboBox || control == CC_SpinBox) &&
        (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange))
        drawFocusFrame(painter, option->rect, option->palette);
}
