// MiscUtils, colour side: the light and dark colour schemes and the
// skinning of windows, view trees and controls. A MiscUtils object is made
// for one skinning pass and dropped after it.
//
// The scheme is the user default "ColorScheme": "ColorSchemeDark" selects
// the dark scheme, anything else (or nothing) the light one. The force flag
// (`setForceColorSchemeToDark`) makes this object's calls dark whatever the
// default says; "dark" below means either.
//
// Qt mapping of the view classes the rules name: text field = QLineEdit or
// QLabel; button = QAbstractButton (its image names as the dynamic
// properties of SkinImages, its button type and bezel style as the integer
// properties "buttonType" and "bezelStyle"); pop-up button = QComboBox;
// box = QGroupBox; tab view = QTabWidget; table view = QTableView; scroll
// view = QAbstractScrollArea. Other widgets are left alone and not entered.
// Colours go into the widgets' palettes; the text colour given to a button
// or text field is also kept in its property "textColor" (a QColor).
#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <functional>

class QAbstractButton;
class QComboBox;
class QWidget;

class MiscUtils {
  public:
    MiscUtils();

    // --- scheme ---
    void setForceColorSchemeToDark(bool force) { force_ = force; }
    bool forceColorSchemeToDark() const { return force_; }
    // True when the user default is "ColorSchemeDark" or the flag is set.
    bool isDark() const;

    // --- colours (calibrated greys made by the constructor) ---
    QColor backListDark() const { return backListDark_; }
    QColor backDarkColor() const { return backDarkColor_; }
    QColor backBoxDark() const { return backBoxDark_; }
    QColor backDisabledButtonDark() const { return backDisabledButtonDark_; }
    QColor backButtonDark() const { return backButtonDark_; }
    QColor backLightWindowColor() const { return backLightWindowColor_; }
    QColor backLightBoxColor() const { return backLightBoxColor_; }
    QColor backMediumBoxColor() const { return backMediumBoxColor_; }
    QColor frontLightColor() const { return frontLightColor_; }
    QColor frontButtonDark() const { return frontButtonDark_; }
    QColor frontMediumLightColor() const { return frontMediumLightColor_; }
    QColor frontDarkColor() const { return frontDarkColor_; }
    void setBackListDark(const QColor& c) { backListDark_ = c; }
    void setBackDarkColor(const QColor& c) { backDarkColor_ = c; }
    void setBackBoxDark(const QColor& c) { backBoxDark_ = c; }
    void setBackDisabledButtonDark(const QColor& c) { backDisabledButtonDark_ = c; }
    void setBackButtonDark(const QColor& c) { backButtonDark_ = c; }
    void setBackLightWindowColor(const QColor& c) { backLightWindowColor_ = c; }
    void setBackLightBoxColor(const QColor& c) { backLightBoxColor_ = c; }
    void setBackMediumBoxColor(const QColor& c) { backMediumBoxColor_ = c; }
    void setFrontLightColor(const QColor& c) { frontLightColor_ = c; }
    void setFrontButtonDark(const QColor& c) { frontButtonDark_ = c; }
    void setFrontMediumLightColor(const QColor& c) { frontMediumLightColor_ = c; }
    void setFrontDarkColor(const QColor& c) { frontDarkColor_ = c; }
    // Grey 0.4292827: disabled titles.
    static QColor getMiddleGreyColor();
    // The refresh label's colour for this object's scheme.
    QColor getColorForRefresh() const;
    // The platform's light grey (disabled text fields) and grey.
    static QColor platformLightGray();
    static QColor platformGray();

    // --- scheme changes ---
    // Stores the scheme (the user default) and brings every window skinned
    // so far into it at once, open or hidden: each window's own skinning
    // (followColorScheme) runs again, else the plain window skinning with
    // the force flag it was skinned with. The one place a scheme changes.
    static void setColorScheme(bool dark);
    // Runs `skin` now and again at every scheme change while `window`
    // lives: a window whose skinning does more than setColorSchemeForWindows
    // (its tables, its own controls) gives it here.
    static void followColorScheme(QWidget* window, std::function<void()> skin);

    // --- skinning ---
    // Window background and its content view's tree. Each window skinned
    // here follows later scheme changes (setColorScheme).
    void setColorSchemeForWindows(const QList<QWidget*>& windows);
    // Skins the direct subviews of `view` (recursively through boxes, tab
    // views and scroll views). `colorScheme` is the background request:
    // "LightBoxBackground", "DarkBoxBackground", "LightWindowBackground",
    // "DarkWindowBackground", "DarkBoxBackgroundMediumLightFront" or empty.
    void setBackAndFontColorsFor(QWidget* view, bool includeButtons, bool removeTextBorder,
                                 const QString& colorScheme);
    // Hands the scheme to the custom cells and scrollers of the controls.
    void setColorSchemeForControls(const QList<QWidget*>& controls);
    // Swaps a check box's or radio button's images for the scheme.
    void handleCheckboxOrRadioFor(QWidget* button, bool isDark);
    QString getImageNameLightingButtonForState(int state) const;
    void adjustImageForButton(QAbstractButton* button, const QString& buttonType);
    // The title colour and weight a skinned cell draws with; `valid` false
    // when the title stays as it is.
    struct AdjustedTitle {
        bool valid = false;
        QColor color;  // invalid: keep the title's colour
        bool bold = false;
    };
    static AdjustedTitle getAdjustedTitleForButtonCell(const QWidget* cell, const QString& scheme);
    void adjustColorSchemeAdjustableButtonTitle(QAbstractButton* button, const QString& title,
                                                bool isTab);
    void adjustLayoutTabButtons(const QList<QAbstractButton*>& buttons);
    void adjustTextColor(QWidget* control, bool enabled);
    void adjustLayoutForControls(const QList<QWidget*>& controls);
    void changeEnabilityControlsInView(QWidget* view, bool enable);
    // The controls of an option that act only while its box `tick` is
    // ticked (a strength, a choice, the labels that name them): on with the
    // tick, off without it, so that they look off (labels greyed) and are
    // no stop of the Tab chain. `enableWithTick` does it now; `followTick`
    // does it now and whenever the tick changes.
    static void enableWithTick(const QAbstractButton* tick, const QList<QWidget*>& controls);
    static void followTick(QAbstractButton* tick, const QList<QWidget*>& controls);
    // Scale that fits an image of that size into `share` of the main screen.
    static float scalingForImageSize(double width, double height, double share);

  private:
    void skinView(QWidget* view, bool includeButtons, bool removeTextBorder, const QString& request,
                  bool insideBox);
    void skinButton(QAbstractButton* button, bool includeButtons, const QColor& text);
    void skinPopUp(QWidget* popup, bool insideBox);
    // The list a pop-up opens: a window of its own, which no skinning of
    // its pop-up's window reaches.
    void skinPopUpList(QComboBox* popup);

    bool force_ = false;
    QColor backListDark_, backDarkColor_, backBoxDark_, backDisabledButtonDark_, backButtonDark_;
    QColor backLightWindowColor_, backLightBoxColor_, backMediumBoxColor_;
    QColor frontLightColor_, frontButtonDark_, frontMediumLightColor_, frontDarkColor_;
};
