/*
 * Applies the dark or light colour scheme to widgets and keeps open windows in step with it. The
 * scheme is read from the user defaults on each query unless an instance forces dark.
 * setColorSchemeForWindows registers a window, colours it and hands it to skinView, which descends
 * through boxes, tabs and scroll areas and passes buttons and pop-ups to their own helpers.
 * setColorScheme stores a new choice and skins the registered windows again, so skinning has to be
 * repeatable. Smaller methods adjust titles, enabled states and image scale.
 */
#include "MiscUtils.h"

#include "Keys.h"
#include "SkinImages.h"
#include "UserDefaults.h"
#include "WQRButtonCell.h"
#include "WQRPopUpButtonCell.h"
#include "WQScroller.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPaintEvent>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include <vector>

namespace {

QColor grey(double v) {
    return QColor::fromRgbF(float(v), float(v), float(v), 1.0f);
}

// Widgets take their background from different palette roles, so all three get the colour. The
// backgroundColor property records it; skinView clears the record when a field goes back to the
// light scheme.
void setBackground(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    p.setColor(QPalette::Base, c);
    p.setColor(QPalette::Button, c);
    w->setPalette(p);
    w->setAutoFillBackground(true);
    w->setProperty("backgroundColor", c);
}

void setTextColor(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    // The Disabled group is left out, so a disabled widget keeps its own off colour. Greying a
    // widget through this function works only while it stays enabled.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, c);
        p.setColor(group, QPalette::Text, c);
        p.setColor(group, QPalette::ButtonText, c);
    }
    w->setPalette(p);
    w->setProperty("textColor", c);
}

// Draws a box's border after the box painted itself (flat, filled by its
// palette), in the colour of its "borderColor" property. The toolkit's own
// box frame shades its inside, which would not give the scheme's colour.
class BoxBorderPainter : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QGroupBox*>(watched);
        if (!box || event->type() != QEvent::Paint) return false;
        // The box paints its title and border here instead of through the
        // style, whose group-box frame shades the inside.
        QPainter p(box);
        p.setRenderHint(QPainter::Antialiasing);
        const QFontMetrics fm(box->font());
        const QString title = box->title();
        // With a title the top edge moves down by half a line, so the border runs through the
        // middle of the text: a font height of 16 puts it at 8. The half pixels below centre the
        // one-pixel pen on the pixel grid.
        const int top = title.isEmpty() ? 0 : fm.height() / 2;
        const QColor border = box->property("borderColor").value<QColor>();
        if (border.isValid()) {
            p.setPen(QPen(border, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(box->rect()).adjusted(0.5, top + 0.5, -0.5, -0.5), 4, 4);
        }
        if (!title.isEmpty()) {
            // Drawn after the border: the fill blanks out the stretch of line behind the title,
            // with 4 pixels to spare on either side of the text.
            const QRect text(8, 0, fm.horizontalAdvance(title) + 8, fm.height());
            p.fillRect(text, box->palette().color(QPalette::Window));
            p.setPen(box->palette().color(QPalette::WindowText));
            p.drawText(text, Qt::AlignCenter, title);
        }
        // True stops the event here, so the box's own painting does not run; its children get
        // their own paint events and are not affected.
        return true;
    }
};

void setBoxColors(QGroupBox* box, const QColor& fill, const QColor& border, const QColor& text) {
    // One painter serves all boxes, as it keeps no state and reads the colour from the box itself.
    // Removing it before installing keeps it on a box once, however often the box is skinned.
    static BoxBorderPainter* painter = new BoxBorderPainter;
    setBackground(box, fill);
    setTextColor(box, text);
    box->setFlat(true);
    box->setProperty("borderColor", border);
    box->removeEventFilter(painter);
    box->installEventFilter(painter);
    box->update();
}

bool isTextField(QWidget* w) {
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w);
}

bool isEditable(QWidget* w) {
    auto* e = qobject_cast<QLineEdit*>(w);
    return e && !e->isReadOnly();
}

// Swaps `name` for its dark or light counterpart in the check-box and radio
// table; empty when the table leaves it alone.
struct CheckSwap {
    const char* from;
    const char* image;
    // Used only when the button already had an alternate image; otherwise `image` serves for both
    // states.
    const char* alternate;
};
const CheckSwap kDarkSwaps[] = {
    {"checkbox-empty", "checkbox-empty-dark", "checkbox-ticked-dark"},
    {"checkbox-small", "checkbox-small-dark", "checkbox-small-ticked-dark"},
    {"radio-button-unselected", "radio-button-unselected-dark", "radio-button-selected-dark"},
};
const CheckSwap kLightSwaps[] = {
    {"checkbox-small-dark", "checkbox-small-dark", "checkbox-small-ticked-dark"},
    {"checkbox-empty-dark", "checkbox-empty", "checkbox-ticked"},
    {"radio-button-unselected-dark", "radio-button-unselected", "radio-button-selected"},
};

}  // namespace

MiscUtils::MiscUtils()
    : backListDark_(grey(0.26817)),
      backDarkColor_(grey(0.24905)),
      backBoxDark_(grey(0.22086)),
      backDisabledButtonDark_(grey(0.18428)),
      backButtonDark_(grey(0.16646)),
      backLightWindowColor_(grey(0.957)),
      backLightBoxColor_(grey(0.91)),
      backMediumBoxColor_(grey(0.85)),
      frontLightColor_(grey(0.93934)),
      frontButtonDark_(grey(0.8556)),
      frontMediumLightColor_(grey(0.7)),
      frontDarkColor_(grey(0.1)) {}

// Read afresh on each call, so a change of the setting takes effect without a new instance. Unless
// dark is forced, anything other than the dark name, a missing setting included, counts as light.
bool MiscUtils::isDark() const {
    return force_ || UserDefaults::standard().stringForKey(DefaultsKey::kColorScheme) ==
                         ColorSchemeName::kDark;
}

QColor MiscUtils::getMiddleGreyColor() {
    return grey(0.4292827);
}

QColor MiscUtils::getColorForRefresh() const {
    return isDark() ? QColor::fromRgbF(0.8f, 1.0f, 0.9f) : QColor::fromRgbF(0.2f, 0.6f, 0.3f);
}

QColor MiscUtils::platformLightGray() {
    return grey(2.0 / 3.0);
}

QColor MiscUtils::platformGray() {
    return grey(0.5);
}

namespace {

// The windows skinned so far, each with the skinning it gets again when the
// scheme changes (none: the plain window skinning with its force flag).
struct SchemeFollower {
    // Becomes null when the window is destroyed; followerOf then drops the entry.
    QPointer<QWidget> window;
    bool forcedDark = false;
    std::function<void()> skin;
};
std::vector<SchemeFollower>& schemeFollowers() {
    static std::vector<SchemeFollower> followers;
    return followers;
}
// Clears out destroyed windows on every lookup. The pointer returned goes into the vector, so it
// is valid only until an entry is added or removed.
SchemeFollower* followerOf(const QWidget* w) {
    auto& all = schemeFollowers();
    std::erase_if(all, [](const SchemeFollower& f) { return f.window.isNull(); });
    for (SchemeFollower& f : all)
        if (f.window == w) return &f;
    return nullptr;
}

}  // namespace

void MiscUtils::setColorScheme(bool dark) {
    UserDefaults& d = UserDefaults::standard();
    // Has to be stored before the loop, because the skinning reads the scheme back through isDark.
    d.setObject(DefaultsKey::kColorScheme,
                dark ? ColorSchemeName::kDark : QString("ColorSchemeLight"));
    d.synchronize();
    followerOf(nullptr);  // drops the windows gone
    // A copy: a skinning may skin (and so register) further windows.
    const std::vector<SchemeFollower> all = schemeFollowers();
    for (const SchemeFollower& f : all) {
        if (!f.window) continue;
        if (f.skin) {
            f.skin();
        } else {
            // A new instance with the remembered flag, so a window first skinned as forced dark
            // stays dark when the user picks light.
            MiscUtils m;
            m.setForceColorSchemeToDark(f.forcedDark);
            m.setColorSchemeForWindows({f.window});
        }
        f.window->update();
    }
}

void MiscUtils::followColorScheme(QWidget* window, std::function<void()> skin) {
    if (!window || !skin) return;
    // Runs before the lookup because the callback may itself register windows, this one included,
    // and growing the vector would invalidate a pointer fetched earlier. If the window has an
    // entry by then, that entry takes over the callback; a second call replaces the first callback
    // in the same way.
    skin();
    if (SchemeFollower* f = followerOf(window))
        f->skin = std::move(skin);
    else
        schemeFollowers().push_back({window, false, std::move(skin)});
}

void MiscUtils::setColorSchemeForWindows(const QList<QWidget*>& windows) {
    const bool dark = isDark();
    for (QWidget* w : windows) {
        if (!w) continue;
        // Registered on first sight only: a window that already has an entry keeps its callback
        // and its force flag.
        if (!followerOf(w)) schemeFollowers().push_back({w, force_, {}});
        setBackground(w, dark ? backDarkColor_ : backLightWindowColor_);
        // The window's own palette carries the scheme's text colour: labels
        // and text views inside plain layout containers, which the skinning
        // does not enter, inherit it and stay readable on the background.
        setTextColor(w, dark ? frontLightColor_ : frontDarkColor_);
        setBackAndFontColorsFor(w, true, true,
                                dark ? "DarkWindowBackground" : "LightWindowBackground");
    }
}

void MiscUtils::setBackAndFontColorsFor(QWidget* view, bool includeButtons, bool removeTextBorder,
                                        const QString& colorScheme) {
    skinView(view, includeButtons, removeTextBorder, colorScheme, false);
}

// Colours the direct children of `view`, not `view` itself, and recurses into the containers it
// knows. A plain QWidget matches no branch, so its contents are left alone. The order of the tests
// counts: a table view is also a scroll area and has to be caught first.
void MiscUtils::skinView(QWidget* view, bool includeButtons, bool removeTextBorder,
                         const QString& request, bool insideBox) {
    if (!view) return;
    const bool dark = isDark();
    QColor text = dark ? frontLightColor_ : frontDarkColor_;
    if (request == "DarkBoxBackgroundMediumLightFront") text = frontMediumLightColor_;
    QColor back;
    if (request == "LightBoxBackground")
        back = backLightBoxColor_;
    else if (request == "LightWindowBackground")
        back = backLightWindowColor_;
    else if (request == "DarkBoxBackground")
        back = force_ ? backBoxDark_ : backLightBoxColor_;
    else if (request == "DarkWindowBackground")
        back = force_ ? backDarkColor_ : backLightWindowColor_;
    else
        back = backDarkColor_;

    const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* sub : children) {
        if (sub->isWindow()) continue;
        if (isTextField(sub)) {
            if (dark) {
                // A label draws no background of its own (as a text field
                // without one), so only its palette learns the colour.
                if (qobject_cast<QLabel*>(sub)) {
                    QPalette p = sub->palette();
                    p.setColor(QPalette::Window, back);
                    sub->setPalette(p);
                    sub->setProperty("backgroundColor", back);
                } else {
                    setBackground(sub, back);
                }
            }
            setTextColor(sub, text);
            // The original frame is noted on the first pass only. By a later pass the dark scheme
            // may have removed it, and noting that would lose the state to return to.
            if (auto* edit = qobject_cast<QLineEdit*>(sub)) {
                // The field's own frame, for a return from the dark scheme.
                if (!edit->property("frameBeforeScheme").isValid())
                    edit->setProperty("frameBeforeScheme", edit->hasFrame());
                if (dark && removeTextBorder) edit->setFrame(false);
                // Editable fields get a darker grey than the dark window colour, so they still
                // show as input areas without a frame.
                if (dark && isEditable(sub)) {
                    edit->setFrame(false);
                    setBackground(sub, backButtonDark_);
                    sub->setAttribute(Qt::WA_MacShowFocusRect, false);
                }
                if (!dark) {
                    // Back from the dark scheme: the frame and the field
                    // colours a field has in the light one.
                    edit->setFrame(edit->property("frameBeforeScheme").toBool());
                    // setBackground switches auto-fill on, so the flag shows that a field was
                    // coloured. Taking the application's brushes back and clearing the flag undoes
                    // it; a field without the flag is not touched.
                    if (edit->autoFillBackground()) {
                        QPalette p = edit->palette();
                        const QPalette plain = QApplication::palette(edit);
                        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
                            p.setBrush(role, plain.brush(role));
                        edit->setPalette(p);
                        edit->setAutoFillBackground(false);
                        edit->setProperty("backgroundColor", QVariant());
                    }
                }
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(sub)) {
            skinButton(button, includeButtons, text);
        } else if (qobject_cast<QComboBox*>(sub)) {
            skinPopUp(sub, insideBox);
            if (includeButtons) setTextColor(sub, text);
        } else if (auto* box = qobject_cast<QGroupBox*>(sub)) {
            const QColor fill = dark ? backBoxDark_ : backLightBoxColor_;
            QColor border = grey(0.7);  // the toolkit's own box border
            // An invalid colour tells BoxBorderPainter to draw no border.
            if (dark) border = removeTextBorder ? QColor() : QColor(Qt::black);
            setBoxColors(box, fill, border, text);
            // skinView colours children, so a lone container in the box is entered directly: a box
            // holding one panel with five buttons gets the panel passed. A lone label or button
            // has to be coloured itself, so there the box is passed. insideBox is true from here
            // down, and pop-ups then take the box's colour.
            const auto inner = box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            QWidget* content = inner.size() == 1 ? inner.front() : box;
            if (content != box && !isTextField(content) && !qobject_cast<QAbstractButton*>(content))
                skinView(content, includeButtons, removeTextBorder, request, true);
            else
                skinView(box, includeButtons, removeTextBorder, request, true);
        } else if (auto* tabs = qobject_cast<QTabWidget*>(sub)) {
            // Every page, selected in turn; the last stays selected, but an
            // open window skinned again by a scheme change keeps the page
            // the user is looking at.
            const int shown = tabs->isVisible() ? tabs->currentIndex() : -1;
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                skinView(tabs->widget(i), includeButtons, removeTextBorder, request, insideBox);
            }
            if (shown >= 0) tabs->setCurrentIndex(shown);
            setTextColor(tabs, text);
        } else if (auto* table = qobject_cast<QTableView*>(sub)) {
            for (QHeaderView* h : {table->horizontalHeader(), table->verticalHeader()}) {
                setBackground(h, back);
                setTextColor(h, text);
                setBackground(h->viewport(), back);
            }
            setTextColor(table, text);
            if (dark) {
                setBackground(table, back);
                setBackground(table->viewport(), back);
            }
        } else if (auto* scroll = qobject_cast<QAbstractScrollArea*>(sub)) {
            setBackground(scroll, back);
            QWidget* first = scroll->viewport();
            setBackground(first, back);
            if (auto* area = qobject_cast<QScrollArea*>(scroll); area && area->widget()) {
                setBackground(area->widget(), back);
                skinView(area->widget(), includeButtons, removeTextBorder, request, insideBox);
            } else {
                skinView(first, includeButtons, removeTextBorder, request, insideBox);
            }
            setColorSchemeForControls({scroll});
        }
    }
}

// The drop-down list opens in a window of its own, which skinView passes over, so it is coloured
// here through the combo box. Unlike setTextColor this covers the Disabled group too, giving
// entries that cannot be chosen a middle grey.
void MiscUtils::skinPopUpList(QComboBox* popup) {
    QAbstractItemView* list = popup->view();
    if (!list) return;
    const bool dark = isDark();
    QPalette p = list->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor back = dark ? backListDark_ : backLightWindowColor_;
        const QColor text = group == QPalette::Disabled
                                ? getMiddleGreyColor()
                                : (dark ? frontLightColor_ : frontDarkColor_);
        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            p.setColor(group, role, back);
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(group, role, text);
    }
    list->setPalette(p);
    // The list's frame: the window that holds it takes the pop-up's palette
    // or the menus' when the list opens; the list's colours go round it too.
    if (QWidget* frame = list->parentWidget()) {
        frame->setPalette(p);
        frame->setAutoFillBackground(true);
    }
}

// A plain combo box gets only its list coloured; a WQRPopUpButtonCell is also told the colour
// behind it, which depends on whether it stands in a group box.
void MiscUtils::skinPopUp(QWidget* popup, bool insideBox) {
    if (auto* combo = qobject_cast<QComboBox*>(popup)) skinPopUpList(combo);
    auto* cell = qobject_cast<WQRPopUpButtonCell*>(popup);
    if (!cell) return;
    const bool dark = isDark();
    if (insideBox)
        cell->setCustomBackgroundColor(dark ? backBoxDark_ : backLightBoxColor_);
    else
        cell->setCustomBackgroundColor(dark ? backDarkColor_ : backLightWindowColor_);
}

void MiscUtils::skinButton(QAbstractButton* button, bool includeButtons, const QColor& text) {
    const bool dark = isDark();
    // Both names are read before handleCheckboxOrRadioFor changes the images, and the tests below
    // go by these old names.
    const QString n = SkinImages::imageName(button);
    const QString a = SkinImages::alternateImageName(button);
    if (n == "button-green-save") return;

    const bool white = n.startsWith("button-white_");
    const bool greyB = n.startsWith("button-grey_");
    const bool green = n.startsWith("button-green_");
    const bool borderGreen = n.startsWith("button-border-green");
    const bool showHide = n == "show-hide-original";
    const bool tabPrefs = n == "tab-preferences";
    const bool hasImage = !n.isEmpty();

    if (hasImage) {
        handleCheckboxOrRadioFor(button, dark);
        if (dark && (white || greyB || green || borderGreen || n == "WorkflowLargeActive" ||
                     n == "WorkflowSmallActive"))
            button->setProperty("buttonType", 5);

        QString newName, newAlt;
        // The branches run from special cases to the general rule, which appends or strips
        // "-dark": "x-image" becomes "x-image-dark" and back. The first match wins, so a new
        // special case belongs above the general rule.
        bool changeImage = true;
        if (dark && green) {
            newName = "button-green-dark_250x28";
        } else if (dark && white) {
            newName = "WorkflowLargeActive-dark";
        } else if (n == "button-lighting-adjustment-on" || n == "button-lighting-adjustment-off") {
            // The image follows the checked state and is set for both states of the button, so it
            // must be chosen again after a toggle.
            newName = getImageNameLightingButtonForState(button->isChecked() ? 1 : 0);
            newAlt = newName;
            if (newName.isEmpty()) changeImage = false;
        } else if (dark && tabPrefs) {
            newName = "WorkflowLargeInactive-dark";
            newAlt = "WorkflowTutorials-dark";
        } else if (dark && borderGreen) {
            newName = button->isEnabled() ? "WorkflowTutorials-dark" : "WorkflowLargeInactive-dark";
        } else if (greyB || qobject_cast<WQRButtonCell*>(button)) {
            // These keep their image; a WQRButtonCell learns the scheme through
            // setColorSchemeForControls instead.
            changeImage = false;
        } else if (dark && !n.endsWith("-dark")) {
            newName = n + "-dark";
            if (!a.isEmpty()) newAlt = a + "-dark";
        } else if (!dark && n.endsWith("-dark") && n.size() > 5) {
            newName = n.left(n.size() - 5);
            if (a.size() > 5) newAlt = a.left(a.size() - 5);
        } else {
            changeImage = false;
        }
        // When no image of the new name exists, the button keeps the one it has.
        if (changeImage && !newName.isEmpty() && SkinImages::exists(newName)) {
            SkinImages::setImageName(button, newName);
            if (!a.isEmpty()) {
                if (!newAlt.isEmpty() && SkinImages::exists(newAlt))
                    SkinImages::setAlternateImageName(button, newAlt);
            } else {
                SkinImages::setAlternateImageName(button, newName);
            }
        }
    }

    // The kinds excluded here keep their title colour. A button without a bezelStyle property
    // reads as 0 and is coloured.
    if (includeButtons && !showHide && !tabPrefs && !greyB && !green &&
        button->property("bezelStyle").toInt() != 8) {
        setTextColor(button, (white && dark) ? frontButtonDark_ : text);
    }
    button->update();
}

void MiscUtils::handleCheckboxOrRadioFor(QWidget* button, bool dark) {
    const QString n = SkinImages::imageName(button);
    if (!n.startsWith("checkbox-") && !n.startsWith("radio-")) return;
    const bool hadAlternate = !SkinImages::alternateImageName(button).isEmpty();
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
        button->setStyle(SkinImages::indicatorStyle());
    // A name missing from the table leaves the images as they are. In a second pass with the dark
    // scheme the names are already the dark ones and match nothing.
    for (const CheckSwap& s : dark ? kDarkSwaps : kLightSwaps) {
        if (n == s.from) {
            SkinImages::setImageName(button, s.image);
            SkinImages::setAlternateImageName(button, hadAlternate ? s.alternate : s.image);
            return;
        }
    }
}

QString MiscUtils::getImageNameLightingButtonForState(int state) const {
    QString name = state ? "button-lighting-adjustment-on" : "button-lighting-adjustment-off";
    if (isDark()) name += "-dark";
    return name;
}

void MiscUtils::adjustImageForButton(QAbstractButton* button, const QString& buttonType) {
    // The image depends on the enabled state, by the same choice as in skinButton, so callers have
    // to come back after enabling or disabling the button.
    if (!button || !isDark() || buttonType != "Border-Green") return;
    SkinImages::setImageName(
        button, button->isEnabled() ? "WorkflowTutorials-dark" : "WorkflowLargeInactive-dark");
}

MiscUtils::AdjustedTitle MiscUtils::getAdjustedTitleForButtonCell(const QWidget* cell,
                                                                  const QString& scheme) {
    AdjustedTitle t;
    if (!cell) return t;
    // Disabled wins over the scheme. An invalid colour means the title keeps its own, and `valid`
    // says whether there is anything to change: an enabled button with a "button-grey" image in
    // the light scheme has no colour but is bold, so it counts.
    if (!cell->isEnabled())
        t.color = getMiddleGreyColor();
    else if (scheme == ColorSchemeName::kDark)
        t.color = grey(0.7);
    const QString n = SkinImages::imageName(cell);
    // The bold titles of the green and grey buttons came with a later
    // toolkit; ours is always recent enough.
    t.bold = n.startsWith("button-green") || n.startsWith("button-grey");
    t.valid = t.color.isValid() || t.bold;
    return t;
}

void MiscUtils::adjustColorSchemeAdjustableButtonTitle(QAbstractButton* button,
                                                       const QString& title, bool isTab) {
    if (!button) return;
    QColor c = button->isEnabled() ? (isDark() ? frontButtonDark_ : frontDarkColor_)
                                   : getMiddleGreyColor();
    if (isTab) {
        QFont f = button->font();
        f.setBold(button->isChecked());
        button->setFont(f);
    }
    setTextColor(button, c);
    // A null title leaves the text alone; an empty one that is not null clears it.
    if (!title.isNull()) button->setText(title);
    button->update();
}

void MiscUtils::adjustLayoutTabButtons(const QList<QAbstractButton*>& buttons) {
    // Bold marks the checked tab, so the whole row has to be passed again after a switch for the
    // previous one to lose it.
    for (QAbstractButton* b : buttons) adjustColorSchemeAdjustableButtonTitle(b, QString(), true);
}

void MiscUtils::adjustTextColor(QWidget* control, bool enabled) {
    if (!control) return;
    setTextColor(control,
                 enabled ? (isDark() ? frontLightColor_ : frontDarkColor_) : platformLightGray());
}

void MiscUtils::adjustLayoutForControls(const QList<QWidget*>& controls) {
    for (QWidget* c : controls)
        if (c && isTextField(c) && !qobject_cast<QAbstractButton*>(c))
            adjustTextColor(c, c->isEnabled());
}

void MiscUtils::enableWithTick(const QAbstractButton* tick, const QList<QWidget*>& controls) {
    if (!tick) return;
    const bool on = tick->isChecked() && tick->isEnabled();
    MiscUtils skin;
    for (QWidget* c : controls) {
        if (!c) continue;
        // A label keeps its enabled state (its palette's off colours are
        // not the scheme's) and is greyed by colour instead.
        if (qobject_cast<QLabel*>(c))
            skin.adjustTextColor(c, on);
        else
            c->setEnabled(on);
    }
}

void MiscUtils::followTick(QAbstractButton* tick, const QList<QWidget*>& controls) {
    if (!tick) return;
    // Guarded pointers, since a control may be destroyed before the tick; such a control is
    // skipped when the tick changes.
    QList<QPointer<QWidget>> held;
    for (QWidget* c : controls) held << c;
    const auto apply = [tick, held] {
        QList<QWidget*> alive;
        for (const QPointer<QWidget>& c : held)
            if (c) alive << c.data();
        enableWithTick(tick, alive);
    };
    // With the tick as context the connection ends with it, so the raw pointer in the lambda is
    // not used after it is gone. Only toggling triggers this: after enabling or disabling the tick
    // itself, enableWithTick has to be called again.
    QObject::connect(tick, &QAbstractButton::toggled, tick, apply);
    apply();
}

void MiscUtils::changeEnabilityControlsInView(QWidget* view, bool enable) {
    if (!view) return;
    auto subs = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // Goes down through nested containers with one child each to the level where the controls are.
    // If the last one has no children it is the control itself: a view holding a single button
    // ends with that button in the list and leaves the loop by the break.
    while (subs.size() == 1) {
        QWidget* only = subs.front();
        subs = only->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        if (subs.isEmpty()) subs = {only};
        if (subs.size() == 1 && subs.front() == only) break;
    }
    const QColor text = isDark() ? frontLightColor_ : frontDarkColor_;
    for (QWidget* w : subs) {
        // A label is greyed by colour and stays enabled, as setTextColor does not reach the
        // Disabled group.
        if (isTextField(w)) {
            if (qobject_cast<QLineEdit*>(w)) w->setEnabled(enable);
            setTextColor(w, enable ? text : platformGray());
        } else {
            w->setEnabled(enable);
            // Thumbnail views take clicks through this property.
            if (w->property("acceptsClicks").isValid()) w->setProperty("acceptsClicks", enable);
        }
    }
}

void MiscUtils::setColorSchemeForControls(const QList<QWidget*>& controls) {
    const QString value = isDark() ? ColorSchemeName::kDark : QString();
    for (QWidget* c : controls) {
        if (auto* pop = qobject_cast<WQRPopUpButtonCell*>(c)) {
            pop->setColorScheme(value);
        } else if (auto* cell = qobject_cast<WQRButtonCell*>(c)) {
            const QString n = SkinImages::imageName(cell);
            // Buttons with these images get kDarkForLightButton in both schemes.
            if (n == "button-green-save" || n.startsWith("button-grey_") ||
                n.startsWith("button-green_") || n.startsWith("button-green-dark_") ||
                n.startsWith("button-border-green"))
                cell->setColorScheme(ColorSchemeName::kDarkForLightButton);
            else
                cell->setColorScheme(value);
            cell->update();
        } else if (auto* scroll = qobject_cast<QAbstractScrollArea*>(c)) {
            if (auto* view = qobject_cast<WQScrollView*>(scroll)) view->setColorScheme(value);
            for (QScrollBar* bar : {scroll->verticalScrollBar(), scroll->horizontalScrollBar()})
                if (auto* s = qobject_cast<WQScroller*>(bar)) s->setColorScheme(value);
        }
    }
}

// Compares the longer side with the same side of the primary screen times `share` and never
// enlarges. For 6000 x 4000, a 1920 x 1080 screen and a share of 0.5 the limit is 960 and the
// result 0.16. A square image is measured by its height.
float MiscUtils::scalingForImageSize(double width, double height, double share) {
    // Written as negations so that NaN is caught along with zero and negative sizes.
    if (!(width > 0) || !(height > 0)) return 1.0f;
    QRect frame;
    if (QScreen* s = QGuiApplication::primaryScreen()) frame = s->geometry();
    const bool wide = width > height;
    const double side = wide ? width : height;
    const float limit = float(share * (wide ? frame.width() : frame.height()));
    if (side > limit) return float(limit / side);
    return 1.0f;
}
