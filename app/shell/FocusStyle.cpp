#include "FocusStyle.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTimer>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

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
        FocusStyle::drawFocusFrame(&p, rect(), target_->palette());
    }

  private:
    QWidget* target_;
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

void FocusStyle::drawFocusFrame(QPainter* painter, const QRect& rect, const QPalette& palette) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 2, 2);
    painter->restore();
}

void FocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
    // The toolkit's own frame is faint and shown only after a key moved the
    // focus.
    if (element == PE_FrameFocusRect && qstyleoption_cast<const QStyleOptionFocusRect*>(option)) {
        if (option->rect.width() > 2 && option->rect.height() > 2)
            drawFocusFrame(painter, option->rect, option->palette);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FocusStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (button && (element == CE_PushButton || element == CE_PushButtonBevel)) {
        QStyleOptionButton o = *button;
        if (defaultGivenAway(widget)) o.features &= ~QStyleOptionButton::DefaultButton;
        QProxyStyle::drawControl(element, &o, painter, widget);
        // The base style marks a focused button only by the outline it also
        // gives the default button.
        if (element == CE_PushButton && (o.state & State_HasFocus))
            drawFocusFrame(painter, o.rect.adjusted(2, 2, -2, -2), o.palette);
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
    // handle.
    if (control == CC_Slider && (option->state & State_HasFocus))
        drawFocusFrame(painter, option->rect, option->palette);
}
