// The adjustments window's widgets: the settings column (method menu, preset
// menu, one page per method built from the control table, the shared colour
// sliders, undo and redo), the preview column of nib type 1 and the OK and
// Cancel buttons of the batch panel; loading, closing and the hand-over to
// the embedded preview.
#include "SettingsAdjustments.h"
#include "OwnerWindow.h"

#include "AppPaths.h"
#include "DocumentSaving.h"
#include "FinalRendering.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "NotificationCenter.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQPreview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The label beside each control, by control name.
QString labelFor(const QString& control) {
    // Built once, on the first call. The texts are stored untranslated and only marked for the
    // translation tools. Each method has controls of its own, so the same text can stand under
    // several names, as "Strength" does for sldStrength and sldTM3Param0.
    static const QHash<QString, const char*> labels{
        {"sldDRI", QT_TRANSLATE_NOOP("SettingsAdjustments", "Luminosity")},
        {"sldStrength", QT_TRANSLATE_NOOP("SettingsAdjustments", "Strength")},
        {"sldWP", QT_TRANSLATE_NOOP("SettingsAdjustments", "White Point")},
        {"sldBP", QT_TRANSLATE_NOOP("SettingsAdjustments", "Black Point")},
        {"sldMC", QT_TRANSLATE_NOOP("SettingsAdjustments", "Detail Contrast")},
        {"sldSmooth2", QT_TRANSLATE_NOOP("SettingsAdjustments", "Micro-smoothing")},
        {"sldHL", QT_TRANSLATE_NOOP("SettingsAdjustments", "Highlights Smoothness")},
        {"sldShS", QT_TRANSLATE_NOOP("SettingsAdjustments", "Shadows Smoothness")},
        {"sldShC", QT_TRANSLATE_NOOP("SettingsAdjustments", "Shadows Clipping")},
        {"sldSatHL", QT_TRANSLATE_NOOP("SettingsAdjustments", "Highlights Saturation")},
        {"sldSatSH", QT_TRANSLATE_NOOP("SettingsAdjustments", "Shadows Saturation")},
        {"sldSmoothingCont", QT_TRANSLATE_NOOP("SettingsAdjustments", "Lighting Effects")},
        {"sldCompression", QT_TRANSLATE_NOOP("SettingsAdjustments", "Compression")},
        {"sldContrast", QT_TRANSLATE_NOOP("SettingsAdjustments", "Contrast")},
        {"sldWP2", QT_TRANSLATE_NOOP("SettingsAdjustments", "White Clip")},
        {"sldBP2", QT_TRANSLATE_NOOP("SettingsAdjustments", "Black Clip")},
        {"sldTM3Param0", QT_TRANSLATE_NOOP("SettingsAdjustments", "Strength")},
        {"sldTM3Param1", QT_TRANSLATE_NOOP("SettingsAdjustments", "Tone Compression")},
        {"sldTM3Param2", QT_TRANSLATE_NOOP("SettingsAdjustments", "Lighting Effect")},
        {"sldTM3WP", QT_TRANSLATE_NOOP("SettingsAdjustments", "White Clip")},
        {"sldTM3BP", QT_TRANSLATE_NOOP("SettingsAdjustments", "Black Clip")},
        {"sldTM3Luminance", QT_TRANSLATE_NOOP("SettingsAdjustments", "Luminance")},
        {"sldTM4Param0", QT_TRANSLATE_NOOP("SettingsAdjustments", "Strength")},
        {"sldTM4Param1", QT_TRANSLATE_NOOP("SettingsAdjustments", "Lighting")},
        {"sldTM4Param2", QT_TRANSLATE_NOOP("SettingsAdjustments", "Brightness Boost")},
        {"sldTM4WP", QT_TRANSLATE_NOOP("SettingsAdjustments", "White Clip")},
        {"sldTM4BP", QT_TRANSLATE_NOOP("SettingsAdjustments", "Black Clip")},
        {"sldTM4Param5", QT_TRANSLATE_NOOP("SettingsAdjustments", "Micro-contrast")},
        {"sldTM4Luminance", QT_TRANSLATE_NOOP("SettingsAdjustments", "Luminance")},
        {"sldAdjustAccentuation", QT_TRANSLATE_NOOP("SettingsAdjustments", "Strength")},
        {"sldAdjustBlending", QT_TRANSLATE_NOOP("SettingsAdjustments", "Exposure Balance")},
        {"sldAdjustShadows", QT_TRANSLATE_NOOP("SettingsAdjustments", "Shadows Contrast")},
        {"sldAdjustWhite", QT_TRANSLATE_NOOP("SettingsAdjustments", "White Clip")},
        {"sldAdjustBlack", QT_TRANSLATE_NOOP("SettingsAdjustments", "Black Clip")},
        {"sldAdjustSharpness", QT_TRANSLATE_NOOP("SettingsAdjustments", "Local Contrast")},
        {"sldIntensiveStrength", QT_TRANSLATE_NOOP("SettingsAdjustments", "Strength")},
        {"sldIntensiveRadius", QT_TRANSLATE_NOOP("SettingsAdjustments", "Radius")},
        {"sldRealisticStrength", QT_TRANSLATE_NOOP("SettingsAdjustments", "Depth")},
        {"sldRealisticHL", QT_TRANSLATE_NOOP("SettingsAdjustments", "Highlights")},
        {"sldRealisticSH", QT_TRANSLATE_NOOP("SettingsAdjustments", "Shadows")},
        {"sldRealisticSharpness", QT_TRANSLATE_NOOP("SettingsAdjustments", "Local Contrast")},
        {"sldGlobalSaturation", QT_TRANSLATE_NOOP("SettingsAdjustments", "Saturation")},
        {"sldGlobalBrightness", QT_TRANSLATE_NOOP("SettingsAdjustments", "Brightness")},
        {"sldGlobalTemperature", QT_TRANSLATE_NOOP("SettingsAdjustments", "Temperature")},
        {"chkPano", QT_TRANSLATE_NOOP("SettingsAdjustments", "360° image")},
        {"chkTM3Pano360", QT_TRANSLATE_NOOP("SettingsAdjustments", "360° image")},
        {"chkTM4Pano360", QT_TRANSLATE_NOOP("SettingsAdjustments", "360° image")},
        {"chkAdjust360", QT_TRANSLATE_NOOP("SettingsAdjustments", "360° image")},
        {"chkRealistic360", QT_TRANSLATE_NOOP("SettingsAdjustments", "360° image")},
        {"chkCont", QT_TRANSLATE_NOOP("SettingsAdjustments", " Lighting Effects")},
    };
    // A control with no entry is shown under its own control name, so a row added to the control
    // table without a label still gets visible text. The text is translated here, at each call,
    // and the context must match the "SettingsAdjustments" given in the table or the translation
    // is not found.
    const char* text = labels.value(control, nullptr);
    return text ? SettingsAdjustments::tr(text) : control;
}

// These three sliders can appear in the rows of the control table, yet they are shared by all
// methods and built once in the colour section. loadWindow and connectControls both skip them with
// this test; without it a page would register a second widget under the same name and replace the
// shared one in controls_.
bool isGlobalColorSlider(const QString& name) {
    return name == "sldGlobalSaturation" || name == "sldGlobalBrightness" ||
           name == "sldGlobalTemperature";
}

// Reads a typed number in the user's locale, else in the C locale.
bool typedNumber(const QString& text, double* out) {
    // The user's locale is tried first and wins where both could read the text: with German
    // settings "1,5" is 1.5, and "1.234" is 1234 because the dot groups thousands there.
    bool ok = false;
    *out = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok) *out = QLocale::c().toDouble(text.trimmed(), &ok);
    return ok && std::isfinite(*out);
}

// Notices a left double click on a slider before the slider resets itself,
// so the value change it makes is not taken for a move.
class DoubleClickWatch : public QObject {
  public:
    explicit DoubleClickWatch(std::function<void(QObject*)> seen, QObject* parent)
        : QObject(parent), seen_(std::move(seen)) {}
    // An event filter runs before the slider's own handler, so the slider is already noted when
    // its reset changes the value.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
            seen_(o);
        // The event is passed on; answering true would swallow the double click and the slider
        // would no longer reset.
        return false;
    }

  private:
    std::function<void(QObject*)> seen_;
};

// Marks a left press on the preview view until the view hands it on.
class PressMark : public QObject {
  public:
    // The mark is a dynamic property on the view itself, which lets the filter that sets it and
    // the handlers in loadWindow that read it share it without a member. Before the first press
    // the property does not exist and reads as false.
    static constexpr const char* kName = "brushPressPending";
    using QObject::QObject;
    // A left press sets the mark and a left release clears it, so a press the view did not report
    // cannot turn a later plain move into the start of a stroke. The event goes on to the view in
    // either case.
    bool eventFilter(QObject* o, QEvent* e) override {
        if ((e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
            o->setProperty(kName, e->type() == QEvent::MouseButtonPress);
        return false;
    }
};

// The loupe's square under the pointer is taken away by a pointer move
// outside the preview view, but only the view reports moves, and none comes
// once the pointer has left it: the square stayed drawn where the pointer
// last was. Its leaving is told as a move outside the view. A wheel step
// may scroll the picture under a still pointer: a square already drawn is
// put back under the pointer (or taken away when the pointer is no longer
// over the picture); a wheel step never draws one.
class PointerWatch : public QObject {
  public:
    PointerWatch(WQPreview* view, std::function<void(QPointF)> moved)
        : QObject(view), view_(view), moved_(std::move(moved)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Leave) {
            // (-1, -1) lies outside any picture, so the receiver handles the leave as it would a
            // move off the view. Nothing is sent while no square is drawn.
            if (view_->showHoveredArea()) moved_(QPointF(-1, -1));
        } else if (e->type() == QEvent::Wheel) {
            // The position is copied because the event no longer exists when the timer's function
            // runs.
            const QPointF global = static_cast<QWheelEvent*>(e)->globalPosition();
            // After the scroll view has taken the step.
            QTimer::singleShot(0, this, [this, global] {
                // Tested when the timer fires and not when the wheel turned, since the square may
                // have been taken away in between.
                if (!view_->showHoveredArea()) return;
                // The global position is still that of the pointer, but the view has moved under
                // it, so the same point now maps to another place in the picture.
                const QPointF p = view_->mapFromGlobal(global);
                // The receiver counts y from the bottom edge while Qt counts from the top: in a
                // view 400 high, a pointer 100 below the top is handed on as y = 300.
                moved_(view_->rect().contains(p.toPoint()) ? QPointF(p.x(), view_->height() - p.y())
                                                           : QPointF(-1, -1));
            });
        }
        return false;
    }

  private:
    WQPreview* view_;
    std::function<void(QPointF)> moved_;
};

// The lasso's presses beside the picture (on the area around it: the
// preview's frame, or the scroll area when it is larger than the picture)
// land there, not on the view: a polygon begun or closed there lost those
// corners. With the lasso tool they go to the view, held to the picture's
// edge, with the moves and the release that follow them.
class LassoBesideThePicture : public QObject {
  public:
    // One filter serves one area and is its child, so it goes when the area goes. The view is held
    // by a QPointer because it can be destroyed first; the pointer then reads as null and
    // eventFilter leaves events alone.
    LassoBesideThePicture(QWidget* area, WQPreview* view) : QObject(area), view_(view) {}
    // Forwarding starts with a left press beside the picture, continues with the moves and ends
    // with the release. In between, the area does not get these events itself. Whatever does not
    // belong to such a drag is answered with false and takes its normal way.
    bool eventFilter(QObject* watched, QEvent* e) override {
        const auto type = e->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
            type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
            return false;
        // An event the view passed up to the area (one it ignored) is the
        // view's own: never sent back to it.
        if (sending_ || !view_ || !view_->takesLassoPresses() || view_->width() < 1 ||
            view_->height() < 1)
            return false;
        auto* m = static_cast<QMouseEvent*>(e);
        auto* area = static_cast<QWidget*>(watched);
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
            // Presses on the picture reach the view itself.
            const QPoint at = view_->mapFrom(area, m->position().toPoint());
            // mapFrom needs the area to be an ancestor of the view, which holds for both the frame
            // and the scroll area's viewport. A double click is tested like a press because Qt
            // sends it in place of the second press of a quick pair.
            if (view_->rect().contains(at) || m->button() != Qt::LeftButton) return false;
            pressed_ = true;
        } else if (!pressed_) {
            // A move or release with no press beside the picture before it is not part of a
            // forwarded drag and stays with the area.
            return false;
        } else if (type == QEvent::MouseButtonRelease) {
            // The release ends the forwarding but is itself still sent below, so the view sees the
            // end of the drag it was given.
            pressed_ = false;
        }
        const QPointF p = view_->mapFrom(area, m->position().toPoint()).toPointF();
        // Coordinates are held to the last pixel inside the view: in a view 600 wide, x = -20
        // becomes 0 and x = 650 becomes 599. A corner set beside the picture thus lands on its
        // nearest edge.
        const QPointF held(std::clamp(p.x(), 0.0, double(view_->width() - 1)),
                           std::clamp(p.y(), 0.0, double(view_->height() - 1)));
        // A new event is needed because positions are relative to the receiving widget. The global
        // position is worked out from the held point, so both positions name the same place.
        QMouseEvent moved(type, held, view_->mapToGlobal(held), m->button(), m->buttons(),
                          m->modifiers(), m->pointingDevice());
        // The constructor does not take over the time of the original event, so it is copied for
        // code that measures the time between clicks.
        moved.setTimestamp(m->timestamp());
        // sendEvent delivers before it returns, so the flag covers the whole nested delivery,
        // including an ignored event that climbs back up to this area.
        sending_ = true;
        QCoreApplication::sendEvent(view_, &moved);
        sending_ = false;
        return true;
    }

  private:
    QPointer<WQPreview> view_;
    bool pressed_ = false;  // a press beside the picture, until its release
    bool sending_ = false;
};

}  // namespace

// Looks the control up in the registry that loadWindow fills. The answer is null both for a name
// that was not built and for a widget of another class, so callers must test it; which names exist
// depends on the kind of window.
WQSlider* SettingsAdjustments::slider(const QString& name) const {
    return qobject_cast<WQSlider*>(controls_.value(name));
}

QLineEdit* SettingsAdjustments::textField(const QString& name) const {
    return qobject_cast<QLineEdit*>(controls_.value(name));
}

QCheckBox* SettingsAdjustments::checkBox(const QString& name) const {
    return qobject_cast<QCheckBox*>(controls_.value(name));
}

// Null in the batch panel, which is built without a history row.
QAbstractButton* SettingsAdjustments::undoButton() const {
    return qobject_cast<QAbstractButton*>(controls_.value("btnUndo"));
}

QAbstractButton* SettingsAdjustments::redoButton() const {
    return qobject_cast<QAbstractButton*>(controls_.value("btnRedo"));
}

// Built in the batch panel only; in the main adjustments window this is null and "Next: Finish"
// takes its place.
QAbstractButton* SettingsAdjustments::okButton() const {
    return qobject_cast<QAbstractButton*>(controls_.value("btnOK"));
}

// Both kinds of window have this button. In the main window it starts hidden and
// adjustUIforReturnToHost decides whether it shows; in the batch panel it is visible from the
// start.
QAbstractButton* SettingsAdjustments::cancelButton() const {
    return qobject_cast<QAbstractButton*>(controls_.value("btnCancel"));
}

// Null in the batch panel, which is how adjustUIforReturnToHost knows that it has nothing to
// retitle there.
QAbstractButton* SettingsAdjustments::processButton() const {
    return qobject_cast<QAbstractButton*>(controls_.value("btnProcess"));
}

// Builds the widgets and registers those that other code looks up by name. Buttons with a fixed
// action are connected on the spot, while sliders, fields and check boxes are left to
// connectControls, so setting their ranges and defaults here triggers no setting change.
QWidget* SettingsAdjustments::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("TMSettingsWindow");
    auto* root = new QHBoxLayout(w);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(8);

    // Names must be unique in the window: inserting a second widget under a name replaces the
    // first in the registry, which then can no longer be found there. The widget comes back as a
    // plain QWidget, so callers cast it to the class they have just created.
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        controls_.insert(name, widget);
        return widget;
    };

    // The settings column.
    auto* column = new QWidget(w);
    column->setObjectName("boxMiddleLeft");
    column->setFixedWidth(392);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    if (isMainAdjustmentWindow()) {
        auto* top = new QGridLayout;
        cmbMethod_ = static_cast<QComboBox*>(add(new QComboBox(column), "cmbMethod"));
        cmbPreset_ = static_cast<QPushButton*>(add(makePresetMenuButton(column), "cmbPreset"));
        top->addWidget(new QLabel(tr("Method"), column), 0, 0);
        top->addWidget(cmbMethod_, 0, 1);
        auto* lblPreset = static_cast<QLabel*>(add(new QLabel(tr("Preset"), column), "lblPreset"));
        top->addWidget(lblPreset, 1, 0);
        top->addWidget(cmbPreset_, 1, 1);
        top->setColumnStretch(1, 1);
        col->addLayout(top);
    } else {
        // The batch panel edits the method it was handed; its name heads it.
        auto* name = static_cast<QLabel*>(add(new QLabel(column), "lblMethodName"));
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        col->addWidget(name);
        // The presets of that method.
        auto* presetRow = new QHBoxLayout;
        presetRow->addWidget(add(new QLabel(tr("Preset"), column), "lblPreset"));
        cmbPreset_ = static_cast<QPushButton*>(add(makePresetMenuButton(column), "cmbPreset"));
        presetRow->addWidget(cmbPreset_, 1);
        col->addLayout(presetRow);
    }

    scrollView_ = new QScrollArea(column);
    scrollView_->setObjectName("scrollView");
    // The contents take the width of the scroll area and only scroll downwards, so nothing on a
    // page may need more width than the fixed column gives.
    scrollView_->setWidgetResizable(true);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(4, 4, 4, 4);
    tabMethod_ = new QStackedWidget(inner);
    tabMethod_->setObjectName("tabMethod");
    innerLayout->addWidget(tabMethod_);

    // A slider row: label, slider, value field.
    auto sliderRow = [&](QGridLayout* grid, int row, QWidget* parent, const QString& sldName,
                         const QString& txtName, const adj::SliderRange& range) {
        // The object name of the label is derived from the slider's: "sldStrength" gives
        // "lblStrength". Slider names must therefore start with a prefix of three letters.
        auto* label = new QLabel(labelFor(sldName), parent);
        label->setObjectName("lbl" + sldName.mid(3));
        auto* s = static_cast<WQSlider*>(add(new WQSlider(Qt::Horizontal, parent), sldName));
        // QSlider holds whole numbers, so a setting is stored as value times ticks and the factor
        // stays on the slider for reading it back. With 10 ticks, a range of -10 to 10 becomes
        // -100 to 100, and position 37 stands for 3.7.
        s->setProperty("ticks", range.ticks);
        // Rounded and not cut off: a product that comes out a hair below a whole number would
        // otherwise lose a step at the end of the range.
        s->setRange(int(std::lround(range.min * range.ticks)),
                    int(std::lround(range.max * range.ticks)));
        // One arrow step is a tenth of a unit, but at least one position: 10 ticks give a step of
        // 1, and 1 tick would give 0 without the lower bound. The page step below is a tenth of
        // the whole range, 20 positions for -10 to 10 at 10 ticks.
        s->setSingleStep(std::max(1, range.ticks / 10));
        s->setPageStep(std::max(1, int((range.max - range.min) * range.ticks / 10)));
        s->setDefaultValue(float(range.def * range.ticks));
        auto* t = static_cast<QLineEdit*>(add(new QLineEdit(parent), txtName));
        t->setFixedWidth(58);
        t->setAlignment(Qt::AlignRight);
        grid->addWidget(label, row, 0);
        grid->addWidget(s, row, 1);
        grid->addWidget(t, row, 2);
    };

    // One page per method, filled from its rows in the control table. A control added to the table
    // gets its widget here and its connection in connectControls; both go by the control's name
    // and kind.
    for (int m : adj::methods()) {
        auto* page = new QWidget;
        page->setObjectName(QString::number(m));
        auto* grid = new QGridLayout(page);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setColumnStretch(1, 1);
        int row = 0;
        for (const adj::ControlRow& r : adj::controlRows(m)) {
            // The loop ends here instead of skipping the row, so a method's own rows must stand
            // before its colour and blending rows in the table. A row with a lower slot placed
            // after them would get no widget.
            if (r.slot > 20) break;  // colour and blending rows
            const QString name = r.control;
            if (isGlobalColorSlider(name)) continue;
            if (r.kind == adj::ControlKind::Slider) {
                // The range is used without a test, so the table must give a range for each slider
                // row that reaches this line.
                sliderRow(grid, row++, page, name, r.text, *adj::sliderRange(m, r.slot));
            } else if (r.kind == adj::ControlKind::CheckBox) {
                auto* c = static_cast<QCheckBox*>(add(new QCheckBox(labelFor(name), page), name));
                grid->addWidget(c, row++, 0, 1, 3);
            } else if (r.kind == adj::ControlKind::LightingButtons) {
                // The five preset buttons with their title, shown or
                // hidden together.
                auto* box = new QWidget(page);
                auto* v = new QVBoxLayout(box);
                v->setContentsMargins(0, 0, 0, 0);
                v->addWidget(new QLabel(tr("Lighting Effects"), box));
                auto* h = new QHBoxLayout;
                v->addLayout(h);
                h->setSpacing(2);
                // The order matters: the position in this list is the mode number that
                // connectControls hands to updateLightingEffectModeButtons, from 0 for "Very High"
                // to 4 for "Very Low".
                const std::pair<const char*, const char*> buttons[] = {
                    {"btnSmoothingVH", QT_TR_NOOP("Very High")},
                    {"btnSmoothingH", QT_TR_NOOP("High")},
                    {"btnSmoothingM", QT_TR_NOOP("Medium")},
                    {"btnSmoothingL", QT_TR_NOOP("Low")},
                    {"btnSmoothingVL", QT_TR_NOOP("Very Low")}};
                // Emptied first so that the positions start at 0 for the set being built.
                smoothingButtons_.clear();
                for (auto [bname, title] : buttons) {
                    auto* b =
                        static_cast<QPushButton*>(add(new QPushButton(tr(title), box), bname));
                    b->setCheckable(true);
                    b->setMinimumWidth(20);
                    // The width of the titles is ignored, so the five buttons share the row evenly
                    // and a long translation cannot widen the fixed column.
                    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
                    h->addWidget(b);
                    smoothingButtons_.push_back(b);
                }
                box->setObjectName("boxSmoothingButtons");
                grid->addWidget(box, row++, 0, 1, 3);
            }
        }
        // No row was added, so the method has nothing of its own to set; the note keeps its page
        // from being blank.
        if (row == 0) {
            auto* note = new QLabel(tr("This method has no settings of its own; its colours are "
                                       "adjusted below."),
                                    page);
            note->setWordWrap(true);
            grid->addWidget(note, row++, 0, 1, 3);
        }
        // The photo lists of "Fusion/2 images" (SettingsAdjustmentsFusion2.cpp).
        if (m == 13 && isMainAdjustmentWindow()) buildFusion2Controls(page, grid, row++);
        // By now row is one past the last row in use. This empty row takes all spare height and
        // keeps the controls at the top of the page.
        grid->setRowStretch(row, 1);
        // Pages are found by their index in the stack, which need not equal the method number, so
        // the pairing is kept here.
        pageOfMethod_.insert(m, tabMethod_->addWidget(page));
    }

    auto* colors = new QGroupBox(tr("Image Colors"), inner);
    colors->setObjectName("boxSectionColor");
    auto* colorGrid = new QGridLayout(colors);
    colorGrid->setColumnStretch(1, 1);
    // From -10 to 10 with default 0 and 10 ticks per unit, which makes the sliders run from -100
    // to 100 in steps of 0.1.
    const adj::SliderRange global{-10, 10, 0, 10};
    sliderRow(colorGrid, 0, colors, "sldGlobalSaturation", "txtGlobalSaturation", global);
    sliderRow(colorGrid, 1, colors, "sldGlobalBrightness", "txtGlobalBrightness", global);
    sliderRow(colorGrid, 2, colors, "sldGlobalTemperature", "txtGlobalTemperature", global);
    innerLayout->addWidget(colors);
    // Colour views and blending (SettingsAdjustmentsColors.cpp).
    buildColorSection(colors);
    buildBlendingSection(inner, innerLayout);
    innerLayout->addStretch(1);
    // Set after the layout has been installed, as QScrollArea requires. The scroll area takes
    // ownership of the widget.
    scrollView_->setWidget(inner);
    col->addWidget(scrollView_, 1);

    auto* bottom = new QHBoxLayout;
    if (isMainAdjustmentWindow()) {
        auto* undo = static_cast<QPushButton*>(add(new QPushButton(tr("Undo"), column), "btnUndo"));
        auto* redo = static_cast<QPushButton*>(add(new QPushButton(tr("Redo"), column), "btnRedo"));
        // There is no history yet; both buttons stay off until there is a step to take back or
        // repeat.
        undo->setEnabled(false);
        redo->setEnabled(false);
        connect(undo, &QPushButton::clicked, this, [this] { setUndo(); });
        connect(redo, &QPushButton::clicked, this, [this] { setRedo(); });
        bottom->addWidget(undo);
        bottom->addWidget(redo);
        bottom->addStretch(1);
        auto* cancel =
            static_cast<QPushButton*>(add(new QPushButton(tr("Cancel"), column), "btnCancel"));
        // Shown later by adjustUIforReturnToHost, when the finishing step is skipped and the
        // window itself is the last chance to cancel.
        cancel->setVisible(false);
        connect(cancel, &QPushButton::clicked, this, [this] { clickCancel(); });
        setCancelButton(cancel);
        auto* process = static_cast<QPushButton*>(
            add(new QPushButton(tr("Next: Finish"), column), "btnProcess"));
        connect(process, &QPushButton::clicked, this, [this] { clickProcess(); });
        bottom->addWidget(cancel);
        bottom->addWidget(process);
    } else {
        bottom->addStretch(1);
        auto* cancel =
            static_cast<QPushButton*>(add(new QPushButton(tr("Cancel"), column), "btnCancel"));
        auto* ok = static_cast<QPushButton*>(add(new QPushButton(tr("OK"), column), "btnOK"));
        ok->setDefault(true);
        // The answer codes are 0 for Cancel and 1 for OK.
        connect(cancel, &QPushButton::clicked, this, [this] { panelAnswer(0); });
        setCancelButton(cancel);
        connect(ok, &QPushButton::clicked, this, [this] { panelAnswer(1); });
        bottom->addWidget(cancel);
        bottom->addWidget(ok);
    }
    col->addLayout(bottom);
    root->addWidget(column);

    // Other nib types get no preview widgets, so code that uses the view, its frame or its scroll
    // area has to test for them first.
    if (nibType() == 1) {
        // The preview column.
        auto* right = new QWidget(w);
        right->setObjectName("boxMiddleRight");
        auto* rv = new QVBoxLayout(right);
        rv->setContentsMargins(0, 0, 0, 0);
        auto* bar = new QWidget(right);
        bar->setObjectName("boxTopFrame");
        auto* hb = new QHBoxLayout(bar);
        hb->setContentsMargins(0, 0, 0, 0);
        auto* show =
            static_cast<QCheckBox*>(add(new QCheckBox(tr("Preview"), bar), "btnShowPreview"));
        show->setChecked(true);
        // On: the middle photograph on the left half, the preview on the right.
        auto* split = static_cast<QCheckBox*>(add(new QCheckBox(tr("Split"), bar), "btnSplitView"));
        split->setToolTip(tr("Shows the photograph on the left and the preview on the right"));
        chkRefresh_ = static_cast<QCheckBox*>(
            add(new QCheckBox(tr("Refresh loupe only"), bar), "chkRefresh"));
        // Hidden until loupeClosed(false) tells that a loupe is open, since the option has no
        // meaning without one.
        chkRefresh_->setVisible(false);
        txtRefresh_ = static_cast<QLabel*>(add(new QLabel(bar), "txtRefresh"));
        auto* minus = static_cast<QPushButton*>(add(new QPushButton("-", bar), "btnZoomMinus"));
        // The application's slider: a double-click brings it back to 100.
        auto* zoom =
            static_cast<WQSlider*>(add(new WQSlider(Qt::Horizontal, bar), "sldPreviewZoom"));
        zoom->setRange(100, 199);
        zoom->setDefaultValue(100);
        zoom->setFixedWidth(100);
        auto* zoomText = static_cast<QLineEdit*>(add(new QLineEdit("100%", bar), "txtPreviewZoom"));
        zoomText->setFixedWidth(56);
        auto* plus = static_cast<QPushButton*>(add(new QPushButton("+", bar), "btnZoomPlus"));
        auto* fit =
            static_cast<QPushButton*>(add(new QPushButton(tr("Fit"), bar), "btnFitToScreen"));
        for (QPushButton* b : {minus, plus}) b->setFixedWidth(32);
        // As wide as its title: the bar holds both view boxes, both brushes
        // and the zoom controls at the smallest opening width.
        fit->setFixedWidth(fit->fontMetrics().horizontalAdvance(fit->text()) + 24);
        hb->addWidget(show);
        hb->addWidget(split);
        // Selective adjustments: the brush-tool buttons and the pointer of
        // the preview view handed to the preview controller.
        for (auto [name, title] :
             {std::pair{"btnBrushToolColor", QT_TR_NOOP("Brush: Colors")},
              std::pair{"btnBrushToolBlending", QT_TR_NOOP("Brush: Blending")}}) {
            auto* b = static_cast<QPushButton*>(add(new QPushButton(tr(title), bar), name));
            // A checkable button has already switched its state when clicked arrives. A click
            // during an open session has therefore just turned it off, which is why clickBrushTool
            // sets the state again in each outcome.
            b->setCheckable(true);
            connect(b, &QPushButton::clicked, this, [this, b] { clickBrushTool(b); });
            hb->addWidget(b);
        }
        hb->addWidget(chkRefresh_);
        hb->addWidget(txtRefresh_);
        hb->addStretch(1);
        hb->addWidget(minus);
        hb->addWidget(zoom);
        hb->addWidget(zoomText);
        hb->addWidget(plus);
        hb->addWidget(fit);
        rv->addWidget(bar);

        boxPreviewFrame_ = add(new QWidget(right), "boxPreviewFrame");
        // This is also the least size reported to the preview in previewSetupProperties before the
        // window has been laid out.
        boxPreviewFrame_->setMinimumSize(640, 480);
        scrollPreview_ = new QScrollArea(boxPreviewFrame_);
        scrollPreview_->setObjectName("scrollPreview");
        scrollPreview_->setFrameShape(QFrame::NoFrame);
        scrollPreview_->setAlignment(Qt::AlignCenter);
        previewView_ = new WQPreview;
        previewView_->setObjectName("previewView");
        scrollPreview_->setWidget(previewView_);
        // Two areas can lie beside the picture: the viewport, which surrounds a picture smaller
        // than itself, and the frame that holds the scroll area. Each gets its own filter, because
        // a filter keeps the state of one drag.
        for (QWidget* beside :
             {static_cast<QWidget*>(boxPreviewFrame_), scrollPreview_->viewport()})
            beside->installEventFilter(new LassoBesideThePicture(beside, previewView_));
        // A press of the brush reaches the view as a pointer move: it is
        // marked here so the preview starts a new stroke with it.
        previewView_->installEventFilter(new PressMark(previewView_));
        previewView_->installEventFilter(
            new PointerWatch(previewView_, [this](QPointF p) { mouseMoved(p); }));
        // The first move reported after a press is the press itself: it uses up the mark and goes
        // to mouseDown. The moves that follow find the mark cleared and go to mouseMoved. If the
        // mark were left set, each move would start a new stroke.
        connect(previewView_, &WQPreview::windowMouseMoved, this, [this](QPointF p) {
            if (previewView_->property(PressMark::kName).toBool()) {
                previewView_->setProperty(PressMark::kName, false);
                mouseDown(p);
            } else
                mouseMoved(p);
        });
        connect(previewView_, &WQPreview::windowMouseDown, this, [this](QPointF p) {
            // A press reported directly uses up the mark as well; otherwise the next move would be
            // counted as a second press.
            previewView_->setProperty(PressMark::kName, false);
            mouseDown(p);
        });
        // A lasso begun, closed or taken off the picture ends what the
        // brush panel's Undo can redo.
        connect(previewView_, &WQPreview::lassoDrawingChanged, this,
                [this] { dropPanelRedoIfChanged(); });
        // Lets the view ask which selection lies under a point without knowing the preview
        // controller. The preview is looked up at each question, and an empty answer means there
        // is no preview, as distinct from an index or code given by the hit test.
        previewView_->setSelectionLookup([this](QPointF p) -> std::optional<int> {
            if (!preview_) return std::nullopt;
            return preview_->indexOfClickedSelectionAtPoint(p);
        });
        auto* frameLayout = new QVBoxLayout(boxPreviewFrame_);
        frameLayout->setContentsMargins(0, 0, 0, 0);
        frameLayout->addWidget(scrollPreview_);
        rv->addWidget(boxPreviewFrame_, 1);
        histogramRoom_ = add(new QWidget(right), "boxHistogramRoom");
        // Hidden and without height, so the preview frame, which has the stretch, gets the full
        // column until this room is needed.
        histogramRoom_->setFixedHeight(0);
        histogramRoom_->hide();
        rv->addWidget(histogramRoom_);
        root->addWidget(right, 1);
        // The preset thumbnails beside the preview.
        root->addWidget(add(makePresetPanelColumn(w), "boxThumbnails"));

        w->resize(1360, 760);
    } else {
        // Room for the settings column alone: its fixed 392 plus the margins of 8 on both sides
        // make 408.
        w->resize(410, 720);
    }
    // The sections, the Advanced box, help and the zoom controls' places.
    buildSections(w, column, col);
    return w;
}

// Needs the widgets from loadWindow and must run once per window, since a second run would connect
// each control twice and send each change twice.
void SettingsAdjustments::connectControls() {
    // One watch serves all sliders and remembers the last one double-clicked, which onSliderValue
    // compares with the slider whose value has changed.
    auto* watch = new DoubleClickWatch([this](QObject* o) { doubleClicking_ = o; }, this);
    // One generic connection per row of the control table.
    QSet<QString> done;
    for (int m : adj::methods()) {
        for (const adj::ControlRow& r : adj::controlRows(m)) {
            const QString name = r.control;
            // A control that several rows name is connected for the first of them only, with that
            // row's method and slot. Without the set of names it would report one change once per
            // row.
            if (r.slot > 20 || isGlobalColorSlider(name) || done.contains(name)) continue;
            done.insert(name);
            const int slot = r.slot;
            if (r.kind == adj::ControlKind::Slider) {
                WQSlider* s = slider(name);
                QLineEdit* t = textField(r.text);
                if (!s) continue;
                s->installEventFilter(watch);
                connect(s, &QSlider::valueChanged, this,
                        [this, s, m, slot] { onSliderValue(s, m, slot); });
                // An entry exists only if the value changed during the drag, so pressing and
                // letting go without moving sends nothing.
                connect(s, &QSlider::sliderReleased, this, [this, s] {
                    // The drag's last position, once, as "SliderStopped".
                    const auto it = pendingRelease_.find(s);
                    if (it == pendingRelease_.end()) return;
                    // Copied before the entry is erased, because erasing invalidates the iterator.
                    // Erasing before the call also means the release cannot be handled twice.
                    SettingControlEvent e = it.value();
                    pendingRelease_.erase(it);
                    e.value = double(s->value()) / std::max(1, s->property("ticks").toInt());
                    sliderReleased(e);
                });
                if (t)
                    connect(t, &QLineEdit::editingFinished, this, [this, t, m, slot] {
                        // editingFinished comes on Return and again when the field loses focus.
                        // isModified is true only after typing, and text set by the program clears
                        // it, so with the flag reset below, one entry counts once and merely
                        // tabbing through the field changes nothing.
                        if (!t->isModified()) return;
                        t->setModified(false);
                        double v = 0;
                        if (!typedNumber(t->text(), &v)) {
                            // Text that is no number sends no setting change; the controls are
                            // brought up to date in bulk instead.
                            bulkUpdateControlsForMethod(selectedMethod_, 0);
                            return;
                        }
                        // The value goes on as the number the user sees, not as a slider position,
                        // and the kind "DisplayedText" tells the receiver which of the two it is
                        // converting.
                        handleSettingControlChangeFor({m, slot, "DisplayedText", v, t});
                    });
            } else if (r.kind == adj::ControlKind::CheckBox) {
                if (QCheckBox* c = checkBox(name))
                    connect(c, &QCheckBox::clicked, this, [this, c, m, slot](bool on) {
                        handleSettingControlChangeFor({m, slot, "CheckBox", on ? 1.0 : 0.0, c});
                    });
            }
        }
    }
    // The index travels as the mode, so it must be captured by value; the loop variable is gone
    // when a click comes.
    for (size_t k = 0; k < smoothingButtons_.size(); ++k) {
        QPushButton* b = smoothingButtons_[k];
        connect(b, &QPushButton::clicked, this,
                [this, b, k] { updateLightingEffectModeButtons(int(k), b); });
    }
    // The shared colour sliders go through the colour action.
    const std::pair<const char*, const char*> global[] = {{"Saturation", "GlobalSaturation"},
                                                          {"Brightness", "GlobalBrightness"},
                                                          {"Temperature", "GlobalTemperature"}};
    // The stem gives both widget names: "GlobalSaturation" leads to sldGlobalSaturation and
    // txtGlobalSaturation. The first text of each pair is the setting's name for the colour
    // action.
    for (auto [setting, stem] : global) {
        WQSlider* s = slider(QString("sld") + stem);
        QLineEdit* t = textField(QString("txt") + stem);
        const QString kind = setting;
        connectColorSlider(s, t, kind, "Global", watch);
    }
    // activated comes from a choice by the user and not from setCurrentIndex, so code can select
    // an entry without switching the method again. The batch panel has no such menu.
    if (cmbMethod_)
        connect(cmbMethod_, &QComboBox::activated, this,
                [this](int i) { setMethod(cmbMethod_->itemData(i).toString()); });
}

// Tells a drag from a single step. During a drag each move is handled as "SliderMoving" and the
// final request waits for the release. A setValue from code also arrives here unless signals are
// blocked, and would count as a complete step.
void SettingsAdjustments::onSliderValue(WQSlider* s, int method, int slot) {
    // The change comes from the slider's own reset on a double click and is not a move by the
    // user.
    if (doubleClicking_ == s) return;
    // Turns ticks back into the position: 37 at 10 ticks is 3.7. A slider without the property
    // reads 0 ticks, and the lower bound of 1 prevents a division by zero.
    const double pos = double(s->value()) / std::max(1, s->property("ticks").toInt());
    SettingControlEvent e{method, slot, "SliderMoving", pos, s};
    if (s->isSliderDown()) {
        // Each move overwrites the slider's entry, so one release follows a drag however many
        // moves it had.
        pendingRelease_.insert(s, e);
        handleSettingControlChangeFor(e);
        return;
    }
    // A keyboard or page step is a whole change: its field shows the value
    // and it is released at once (one request, one history entry).
    pendingRelease_.remove(s);
    showSliderText(method, slot, pos);
    sliderReleased(e);
}

// Shows what a step sets before it is released. The position is first turned into the stored
// setting and then into its text, because the number shown need not equal the position. If there
// is no row, no field or no valid conversion, the field keeps its text.
void SettingsAdjustments::showSliderText(int method, int slot, double position) {
    float v = 0;
    const adj::ControlRow* row = adj::controlFor(method, slot);
    if (!row || !row->text ||
        !adj::settingValueFromControl(method, slot, "SliderMoving", position, selectionMode(), &v))
        return;
    setFieldValue(textField(row->text), method, slot, adj::textFromSetting(method, slot, v));
}

// The "Refresh loupe only" box is of use only with an open loupe, so it is shown and enabled
// together with it. Windows built without the preview column have no such box.
void SettingsAdjustments::loupeClosed(bool closed) {
    if (!chkRefresh_) return;
    chkRefresh_->setEnabled(!closed);
    chkRefresh_->setVisible(!closed);
}

// Collects what the preview and the preset panel need to start, read afresh at each call. Entries
// for a document or widget that does not exist are left out, so a receiver has to check for the
// key. The pointers are borrowed and the window keeps its widgets.
QVariantMap SettingsAdjustments::previewSetupProperties() const {
    QVariantMap p;
    const MyDocument* d = doc();
    // Wraps each object as a plain QObject pointer, so the receiver must read that type and cast
    // it to the class it expects.
    auto obj = [](QObject* o) { return QVariant::fromValue(o); };
    p.insert("wOrig", iMax_);
    p.insert("hOrig", jMax_);
    p.insert("sppImage", spp_);
    p.insert("rowStrideOrig", rowStride_);
    p.insert("docType", docType_);
    p.insert("nbProc", nbProc_);
    p.insert("CurrentMethod", selectedMethod_);
    if (d) {
        p.insert("imagesCount", d->imagesCount());
        p.insert("flipOrig", d->flipOrig());
        p.insert("bpsSourcePhotos", d->bpsSourcePhotos());
        p.insert("hdrImageAverage", d->pixMoy());
        p.insert("estimatedDynamicRange", d->estimatedDynamicRange());
        p.insert("docuForImage", obj(const_cast<MyDocument*>(d)));
    }
    if (boxPreviewFrame_) {
        const QRect r = boxPreviewFrame_->geometry();
        // Before the first layout a new child widget has only Qt's small default size, so the
        // box's minimum stands in for it: 100 by 30 would be reported as 640 by 480.
        const QSize size = boxPreviewFrame_->size().expandedTo(boxPreviewFrame_->minimumSize());
        p.insert("basePreviewW", size.width());
        p.insert("basePreviewH", size.height());
        p.insert("basePreviewX", r.x());
        p.insert("basePreviewY", r.y());
    }
    if (isWindowLoaded()) {
        p.insert("adjustAndPreviewWindow", obj(const_cast<SettingsAdjustments*>(this)->window()));
        p.insert("settingsAdjustments", obj(const_cast<SettingsAdjustments*>(this)));
    }
    if (!listEvPerPhoto_.isEmpty()) p.insert("listEvPerPhoto", listEvPerPhoto_);
    if (previewView_) p.insert("wqPreviewView", obj(previewView_));
    if (boxPreviewFrame_) p.insert("boxPreviewFrame", obj(boxPreviewFrame_));
    if (scrollPreview_) p.insert("scrollPreview", obj(scrollPreview_));
    for (const char* name : {"boxTopFrame", "txtRefresh", "sldPreviewZoom", "btnZoomPlus",
                             "btnZoomMinus", "btnFitToScreen", "btnBrushToolColor", "chkRefresh",
                             "txtPreviewZoom", "sldBlendingOpacity"})
        if (QWidget* c = controls_.value(name)) p.insert(name, obj(c));
    // Passed under another key than its object name: the receiver finds the btnShowPreview widget
    // as "chkPreview".
    if (QWidget* c = controls_.value("btnShowPreview")) p.insert("chkPreview", obj(c));
    return p;
}

// Starts the preview and then the preset thumbnails. Each is given its properties, row length and
// colour profile before it is initialised, because initialising already works with them.
void SettingsAdjustments::startPreview() {
    if (nibType() != 1) return;
    if (preview_) {
        preview_->setInitPreviewObjectProperties(previewSetupProperties());
        preview_->setBpr(bpr_);
        preview_->setColorSyncProfileData(profile_);
        preview_->setIsLargeFileProc(largeFileProc_);
        preview_->initialiseAndSetPreviewSize();
    }
    loupeClosed(true);
    if (presets_) {
        // Collected again instead of reusing the first set, so that the thumbnails get the values
        // as they stand after the preview's start.
        QVariantMap p = previewSetupProperties();
        addPresetPanelProperties(p);
        presets_->setPresetsControllerObjectsAndProperties(p);
        presets_->setBpr(bpr_);
        presets_->setColorSyncProfileData(profile_);
        presets_->initialiseAndLoadPresetThumbnails();
    }
}

// Runs the setup in dependent steps: connections, image format, initial method, layout, preview,
// menus, and last the settings themselves. The later steps read members filled by the earlier
// ones, so a moved call can find empty lists or zero sizes.
void SettingsAdjustments::windowDidLoad() {
    QWidget* w = window();
    // Colours: the main window is always dark; the batch panel follows the
    // user's scheme.
    MiscUtils skin;
    skin.setForceColorSchemeToDark(isMainAdjustmentWindow());
    skin.setColorSchemeForWindows({w});
    skin.setBackAndFontColorsFor(w, true, true, "DarkBoxBackground");
    connectControls();

    MyDocument* d = doc();
    if (isMainAdjustmentWindow() && d) {
        NotificationCenter::defaultCenter().post(NotificationName::kRefreshStateShortcutButtons,
                                                 this,
                                                 {{"ActiveDocumentState", "IsBeingAdjusted"}});
        iMax_ = d->wImage();
        jMax_ = d->hImage();
        spp_ = d->spp();
        // The pixel format as a code: 0 for 32-bit or Radiance images, 1 for 16-bit and 2 for the
        // rest.
        docType_ = d->docType() == "Radiance RGBE" || d->bps() == 32 ? 0 : d->bps() == 16 ? 1 : 2;
        // The length of a row in samples, not bytes. For a width of 4000 with 3 samples per pixel,
        // a floating-point image gives 12000 without padding, and a 16-bit image with 24000 bytes
        // per row gives 12000 as well. For 8-bit images bytes and samples are the same.
        rowStride_ = docType_ == 0 ? iMax_ * spp_ : docType_ == 1 ? bpr_ / 2 : bpr_;
        if (jMax_ > iMax_)
            for (const char* name :
                 {"chkPano", "chkTM3Pano360", "chkTM4Pano360", "chkAdjust360", "chkRealistic360"})
                if (QCheckBox* c = checkBox(name)) {
                    c->setChecked(false);
                    c->setEnabled(false);
                }
    }
    // With fewer than two photographs, or no document, there is nothing to fuse and only tone
    // mapping applies.
    isToneMappingOnly_ = !d || d->imagesCount() < 2;
    // Several 8-bit exposures behind a 16-bit document are taken as the sign that they were
    // derived from one raw file.
    hasExposuresDerivedFromSingleRaw_ =
        d && d->imagesCount() >= 2 && d->bps() == 16 && d->bpsSourcePhotos() == 8;
    // Starting values for chooseInitialMethod, so that the method is defined even if it makes no
    // other choice.
    selectedMethod_ = 1;
    prevSelectedMethod_ = 0;
    chooseInitialMethod();
    // Column geometry as built, the sections' states and the help.
    captureColumnGeometry();
    applySectionStatesAtLoad();
    createTrackingForDisplayHelp();
    // The preview sizes itself from its box: lay the window out first.
    if (w->layout()) w->layout()->activate();
    // The "Blend with" menu; its exposure values go to the preview.
    populateListEvPerPhoto();
    setPreviewControlTooltips();
    startPreview();
    setPreviewControlTooltips();
    setHelpTextFont();
    buildInitialSettingValuesDico();
    populatePresetMenuList();
    if (isMainAdjustmentWindow()) {
        refreshPresetSelections();
        populateMethodMenuList();
    }
    // The opening frame and the column laid out for it.
    applyOpeningFrame();
    // Windows opened on behalf of a host change their closing buttons. The skip box is prepared
    // first because adjustUIforReturnToHost reads it. Choosing a preset for a batch without shared
    // memory also takes away the preset menu and the brushes.
    if (needsSaveAndReimport_ || usesSharedMemory() || isSetPresetForBatchPlugin_) {
        if (usesSharedMemory()) prepareSkipFinishing();
        if (!usesSharedMemory() && isSetPresetForBatchPlugin_)
            for (const char* name :
                 {"cmbPreset", "lblPreset", "btnBrushToolBlending", "btnBrushToolColor"})
                if (QWidget* c = controls_.value(name)) {
                    c->setEnabled(false);
                    c->setVisible(false);
                }
        adjustUIforReturnToHost();
    }
    if (d && isMainAdjustmentWindow())
        w->setWindowTitle(windowTitleForDocumentDisplayName(
            d->fileName().isEmpty() ? tr("Untitled") : QFileInfo(d->fileName()).fileName()));
    else
        w->setWindowTitle(windowTitleForDocumentDisplayName(QString()).chopped(3));
    // Colour menu and "Fusion/2 images" lists.
    setupColorMenu();
    if (isMainAdjustmentWindow()) setupFusion2Lists();
    orderTabsDownTheColumn();
    // The flag is up only during this first fill, so that handlers can tell it from changes made
    // by the user. It must come down again before the window is used.
    isInit_ = true;
    handleBulkSettingsUpdateForMethod(selectedMethod_, isMainAdjustmentWindow());
    isInit_ = false;
    // Process will need the full-size result's memory: it is readied now,
    // while the photographer looks at the preview, not after the click.
    if (d && isMainAdjustmentWindow() && !isSetPresetForBatchPlugin_ && iMax_ > 0 && jMax_ > 0 &&
        spp_ > 0) {
        readyPixels_ = std::make_shared<adj::ReadyPixels>();
        // Two bytes per sample: 6000 by 4000 with 3 samples needs 144,000,000. The casts come
        // before the multiplication because 30000 by 30000 with 3 samples would exceed an int, and
        // the test above keeps negative sizes from turning into huge ones.
        readyPixels_->start(size_t(iMax_) * size_t(jMax_) * size_t(spp_) * 2);
    }
    // The preview box has its size once the window is on screen: fit then.
    QTimer::singleShot(0, this, [this] {
        if (preview_) preview_->fitToWindow();
    });
}

// Sets the title and tip of the button that ends the window, and the Cancel button with it. The
// first matching case wins, in the order tone-mapping edit, batch preset, reimport. It works from
// the current state, so it can be called again whenever the skip box or the preset name changes.
void SettingsAdjustments::adjustUIforReturnToHost() {
    QAbstractButton* process = processButton();
    if (!process) return;
    QString title = tr("Next: Finish");
    QString tip =
        tr("Apply your HDR settings to the image at original resolution so that you can "
           "then finish and save it");
    if (isEditForToneMappingPlugin_) {
        const bool skip = chkSkipFinishing_ && chkSkipFinishing_->isChecked();
        if (QAbstractButton* cancel = cancelButton()) {
            // With the finishing step skipped, the button reads "OK" and goes straight back to the
            // host, so Cancel is offered beside it. Otherwise Cancel is hidden and switched off
            // together.
            cancel->setVisible(skip);
            cancel->setEnabled(skip);
        }
        title = skip ? tr("OK") : tr("Next: Finish");
        tip = skip ? tr("Apply your HDR settings to the image at original resolution and return to "
                        "Photoshop")
                   : tr("Apply your HDR settings to the image at original resolution so that you "
                        "can then finish and return to Photoshop");
    } else if (isSetPresetForBatchPlugin_) {
        // Without a chosen preset the title ends in dots, since the click then leads to saving the
        // settings as a new preset first.
        const bool chosen = !currentPresetName_.isEmpty();
        title = chosen ? tr("Choose Preset") : tr("Choose Preset") + "...";
        tip = chosen ? tr("Select this Preset for batch processing your photos")
                     : tr("Save your adjusted HDR settings as a new Preset, then select it for "
                          "batch processing");
    } else if (needsSaveAndReimport_) {
        title = tr("Finish & Reimport");
    }
    process->setText(title);
    process->setToolTip(tip);
}

void SettingsAdjustments::saveGeometry() {
    if (!isWindowLoaded()) return;
    const QRect f = OwnerWindow::frameNow(window());
    UserDefaults& d = UserDefaults::standard();
    // The two window kinds keep separate places. The prefix forms the keys, as in
    // "PreviewAndAdjustDialogTopLeft", so changing it would lose the stored positions.
    const QString prefix = nibType() == 1 ? "PreviewAndAdjustDialog" : "TMSettingsDialog";
    // The frame's top-left corner; Qt's y grows downwards already.
    d.setObject(prefix + "TopLeft", QVariantList{double(f.x()), double(f.y())});
    d.setObject(prefix + "Height", double(f.height()));
    // Without the preview column the window is only as wide as the fixed column, so no width is
    // stored.
    if (nibType() == 1) d.setObject(prefix + "Width", double(f.width()));
    d.setObject("TMSettingsDialogBoxes",
                QVariantMap{{"BoxHelp", displayStateSectionHelp_ ? 1 : 0},
                            {"BoxBlending", displayStateSectionBlending_ ? 1 : 0},
                            {"BoxAdvanced", displayStateBoxAdvanced_ ? 1 : 0}});
    d.synchronize();
}

// Closes the panels that work on this window's preview. The batch panel skips this, so it leaves
// the document's panels open.
void SettingsAdjustments::closeToolPanels() {
    MyDocument* d = doc();
    if (!d || !isMainAdjustmentWindow()) return;
    for (const char* nib : {"TMPreviewLoupe", "BrushTool", "HistoSettings"}) {
        // Looked up anew for each panel, because closing one can change the document's list and
        // shift the indices. A negative index means the panel is not open.
        const int i = d->hasWinCtrl(nib);
        if (i < 0) continue;
        if (WindowController* c = d->windowControllerAt(i)) c->close();
    }
}

// Answers whether the window may close now, and if so puts everything away: geometry, tool panels,
// the document's side, then the host. The order matters, as the geometry is read from the window
// while it is still there and the panels go before the document handles the close.
bool SettingsAdjustments::windowShouldClose() {
    AppPaths::logLine("in TMSettingsWindow should close");
    const int refreshing = isThumbRefreshingInProgress();
    AppPaths::logLine(QString("ThumbRefreshingInProgress is:  %1").arg(refreshing));
    // Thumbnails still being made use this window, so the close is refused and the wish recorded.
    // Nothing has been saved or closed yet, so the whole method can run again later.
    if (refreshing > 0) {
        setNeedToClose(true);
        return false;
    }
    saveGeometry();
    closeToolPanels();
    if (MyDocument* d = doc()) DocumentSaving::handleCloseAdjustWindow(*d, this);
    const QVariantMap run = automationDico();
    const QString type = run.value("PluginProcessType").toString();
    // These runs were started by a host that waits for an answer. Other windows close without
    // touching the application.
    if (run.value("useSharedMemory").toInt() == 1 || type == "SetPresetForBatch" ||
        type == "ToneMap" || type == "C1PluginMergeToHDR") {
        const QString action = run.value("PluginAdjustWindowAction").toString();
        AppPaths::logLine("strWindowAction: " + action);
        // Closed before the run went on to its result: the host is answered
        // by the application's quit.
        if (action == "Open") {
            const auto& hooks = DocumentSaving::applicationHooks();
            if (hooks.terminate) hooks.terminate();
        }
    }
    // No more requests once the window goes.
    {
        // The flag is shared with other threads, so it is set under the lock, held just for this
        // assignment.
        QMutexLocker locker(&lock_);
        needToClose_ = true;
    }
    // The readied result memory goes with it (a running Process holds its own share).
    readyPixels_.reset();
    AppPaths::logLine("end ToneMappingSettings should close");
    return true;
}
