// The application's style: the toolkit's own, with the keyboard focus and
// the off state drawn so that a user working by keyboard sees them.
//
//  - The focus is a frame in the highlight colour all round the control (or
//    round its handle, text or current row), drawn whether the focus came
//    from the keyboard or the mouse.
//  - A focused push button and the default button look apart: the focused
//    one carries the frame, and while another push button has the focus the
//    default button loses its default look, since Return then presses the
//    focused button.
//  - A slider that is off is drawn faded, as the other controls are.
//  - A radio group is one stop of the Tab chain, on its ticked button.
//  - A control whose drawing shows no focus (a list, a text area, a field
//    without a frame, a view of our own) gets a ring inside its edges while
//    it has the focus.
// The last two hold for every widget the style polishes, and again for the
// controls of a window each time it shows (`focusRules`).
//
// `install` makes it the application's style once; every window does so
// when it is built (WindowController), so the tests' windows have it too.
#pragma once

#include <QProxyStyle>

class FocusStyle : public QProxyStyle {
    Q_OBJECT
  public:
    // Over a new instance of the style the application had before `install`.
    FocusStyle();

    static void install();
    // The radio group and focus ring rules above, for one widget.
    static void focusRules(QWidget* widget);
    // The ring, for a control that shows no focus of its own.
    static void showFocusRing(QWidget* control);
    // The focus frame round `rect`, in `palette`'s highlight colour.
    static void drawFocusFrame(QPainter* painter, const QRect& rect, const QPalette& palette);

    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
};
