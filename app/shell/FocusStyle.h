// The application's style: the toolkit's own, with the keyboard focus and
// the off state drawn so that a user working by keyboard sees them.
//
//  - The focus is a frame in the highlight colour all round the control (or
//    round its handle, text or current row), drawn as the toolkit's own
//    styles decide: once the keyboard has moved the focus in that window
//    (Tab, the arrows, a shortcut), and from then on; clicks alone show
//    none.
//  - Every mark of a state or of the focus keeps a contrast of 3:1 against
//    what is around it, in both schemes: the edge of a check box or radio
//    button against the window, its tick against its box, the focus frame
//    against the ground it is drawn on (a ticked page button's face is the
//    highlight colour itself).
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
//  - The focus stays where the keyboard can go on from: a window whose
//    focused control was hidden while another window was in front moves it
//    to its next stop, and Tab or Shift+Tab pressed on a control the user
//    cannot reach (hidden, off) goes on through the window's chain.
//
// `install` makes it the application's style once; every window does so
// when it is built (WindowController), so the tests' windows have it too.
#pragma once

#include <QColor>
#include <QList>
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
    // The focus frame round `rect`, in `palette`'s highlight colour made to
    // stand out against each of `grounds` (when not given: the window, the
    // fields and the shades of a button face).
    static void drawFocusFrame(QPainter* painter, const QRect& rect, const QPalette& palette,
                               QList<QColor> grounds = {});

    // The contrast every state and focus mark keeps against its ground.
    static constexpr double kMinContrast = 3.0;
    // The contrast ratio of two colours (1 to 21).
    static double contrast(const QColor& a, const QColor& b);
    // `wanted`, or the nearest colour towards white or black that keeps
    // `minContrast` against each of `behind`.
    static QColor standingOut(const QColor& wanted, const QList<QColor>& behind,
                              double minContrast = kMinContrast);
    // The colour of the focus frame drawn over `grounds`.
    static QColor focusColor(const QPalette& palette, const QList<QColor>& grounds);
    // The shades the base style gives a face of colour `face`.
    static QList<QColor> faceGrounds(const QColor& face);

    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
};
