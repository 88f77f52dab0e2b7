// Colours and blending of the adjustments window: the colour views of the
// colour menu (the whole image, or one of eight colours) with their change
// markers and reset, the blending opacity, and the "Blend with" menu whose
// exposure labels come from the source photographs' exposure times.
#include "SettingsAdjustments.h"

#include "AdjustmentsTables.h"
#include "AppPaths.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "wq_blend.h"
#include "wq_settings.h"
#include "wq_workdiv.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include <cmath>
#include <cstring>

namespace {

// Calling data() detaches a shared QByteArray, so writes through the pointer stay in this array.
// The pointer is good until the array is resized or reassigned, and callers check for at least
// kSlots * 4 bytes before they index it.
float* floatsOf(QByteArray& b) {
    return reinterpret_cast<float*>(b.data());
}

// The nine colour views, in menu order.
const char* const kColorTitles[] = {
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Image Colors"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Red"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Orange"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Yellow"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Green"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Cyan"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Blue"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Purple"),
    QT_TRANSLATE_NOOP("SettingsAdjustments", "Magenta"),
};

// Tells the window of a left double click before the slider resets itself,
// so the value change it makes is not taken for a move.
class ColorDoubleClickWatch : public QObject {
  public:
    // `target` is the window's doubleClicking_, which the value handlers compare with their own
    // slider. The window is the parent and owns the watch.
    ColorDoubleClickWatch(QPointer<QObject>* target, QObject* parent)
        : QObject(parent), target_(target) {}
    // An event filter runs before the slider's own handler, so the target is already set when the
    // reset emits valueChanged.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
            *target_ = o;
        // The event is passed on in every case, because the slider itself must still do the reset.
        return false;
    }

  private:
    QPointer<QObject>* target_;
};

// Reads a number in the user's locale first and in the C locale second, so with a decimal comma
// both "0,5" and "0.5" give 0.5. Text that parses to an infinity or NaN is refused as well, so
// callers get a finite number or false.
bool typedValue(const QString& text, double* out) {
    bool ok = false;
    *out = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok) *out = QLocale::c().toDouble(text.trimmed(), &ok);
    return ok && std::isfinite(*out);
}

}  // namespace

// ---------------------------------------------------------------- widgets

QComboBox* SettingsAdjustments::colorMenu() const {
    // Gives null until the colour section is built, since a missing name yields a null pointer
    // that the cast passes through. Callers therefore test the result.
    return qobject_cast<QComboBox*>(controls_.value("cmbColor"));
}

QComboBox* SettingsAdjustments::blendWithMenu() const {
    return qobject_cast<QComboBox*>(controls_.value("cmbBlendWith"));
}

// Expects a box whose grid layout already holds the whole-image rows. It moves those rows into a
// stacked page, adds a second page shared by the eight single colours, and puts the menu and Reset
// above both. With any other layout nothing is built.
void SettingsAdjustments::buildColorSection(QWidget* box) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        // Registration under the object name is what lets colorMenu() and the "tabColor" lookups
        // find the widget later.
        controls_.insert(name, widget);
        return widget;
    };
    // The whole image's sliders move to the first page of the colour views.
    auto* tab = static_cast<QStackedWidget*>(add(new QStackedWidget, "tabColor"));
    auto* global = new QWidget;
    auto* globalGrid = new QGridLayout(global);
    globalGrid->setContentsMargins(0, 0, 0, 0);
    globalGrid->setColumnStretch(1, 1);
    int row = 0;
    for (const char* stem : {"GlobalSaturation", "GlobalBrightness", "GlobalTemperature"}) {
        // The label is looked up by object name below the box, the slider and field in controls_.
        // A part that is absent leaves its cell empty while the row still counts, so the remaining
        // rows keep their places.
        QWidget* parts[] = {box->findChild<QLabel*>(QString("lbl") + stem),
                            controls_.value(QString("sld") + stem),
                            controls_.value(QString("txt") + stem)};
        for (int c = 0; c < 3; ++c) {
            if (!parts[c]) continue;
            // The widget leaves the old grid first so that one layout manages it. Adding it to the
            // new grid then makes it a child of the page.
            grid->removeWidget(parts[c]);
            globalGrid->addWidget(parts[c], row, c);
        }
        ++row;
    }
    tab->addWidget(global);

    // One colour's saturation, hue and brightness.
    auto* single = new QWidget;
    auto* singleGrid = new QGridLayout(single);
    singleGrid->setContentsMargins(0, 0, 0, 0);
    singleGrid->setColumnStretch(1, 1);
    const std::pair<const char*, const char*> rows[] = {
        {"IndividualColorSaturation", QT_TR_NOOP("Saturation")},
        {"IndividualColorHue", QT_TR_NOOP("Hue")},
        {"IndividualColorBrightness", QT_TR_NOOP("Brightness")}};
    // One range, that of method 1 and slot 21, serves all three sliders whichever method or colour
    // is selected. Slider positions are whole numbers, so a setting is position divided by ticks:
    // with -10 to 10 at 10 ticks the slider runs from -100 to 100, and position 25 means 2.5.
    const adj::SliderRange range =
        adj::sliderRange(1, 21) ? *adj::sliderRange(1, 21) : adj::SliderRange{-10, 10, 0, 10};
    row = 0;
    for (auto [stem, title] : rows) {
        auto* label = new QLabel(tr(title), single);
        label->setObjectName(QString("lbl") + stem);
        auto* s = static_cast<WQSlider*>(
            add(new WQSlider(Qt::Horizontal, single), QString("sld") + stem));
        s->setProperty("ticks", range.ticks);
        s->setRange(int(std::lround(range.min * range.ticks)),
                    int(std::lround(range.max * range.ticks)));
        // A key step is a tenth of a unit and a page step a tenth of the range, 1 and 20 positions
        // at 10 ticks over -10 to 10. The lower bound of 1 keeps a coarse slider movable when the
        // division gives 0.
        s->setSingleStep(std::max(1, range.ticks / 10));
        s->setPageStep(std::max(1, int((range.max - range.min) * range.ticks / 10)));
        // Zero is neutral for a single colour, the same value getSettingsWithColorsReset writes
        // into these slots.
        s->setDefaultValue(0.0f);
        auto* t = static_cast<QLineEdit*>(add(new QLineEdit(single), QString("txt") + stem));
        t->setFixedWidth(58);
        t->setAlignment(Qt::AlignRight);
        singleGrid->addWidget(label, row, 0);
        singleGrid->addWidget(s, row, 1);
        singleGrid->addWidget(t, row, 2);
        ++row;
    }
    tab->addWidget(single);

    auto* scroll = new QScrollArea(box);
    scroll->setObjectName("scrollColor");
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(tab);
    // As tall as the taller page: the view never scrolls at its own size.
    scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* header = new QHBoxLayout;
    auto* menu = static_cast<QComboBox*>(add(new QComboBox(box), "cmbColor"));
    for (const char* title : kColorTitles) menu->addItem(tr(title));
    auto* reset =
        static_cast<QPushButton*>(add(new QPushButton(tr("Reset"), box), "btnResetColors"));
    reset->setToolTip(tr("Brings every colour setting back to neutral"));
    header->addWidget(menu, 1);
    header->addWidget(reset);
    grid->addLayout(header, 0, 0, 1, 3);
    grid->addWidget(scroll, 1, 0, 1, 3);

    // `activated` reports a choice made by the user and not setCurrentIndex, so selectColor can
    // move the menu itself without being called again.
    connect(menu, &QComboBox::activated, this, [this](int i) { selectColor(i); });
    connect(reset, &QPushButton::clicked, this, [this] { resetAllColorSettings(); });
    // One watch is enough for the three sliders, as it records which object was double-clicked.
    auto* watch = new ColorDoubleClickWatch(&doubleClicking_, this);
    const std::pair<const char*, const char*> kinds[] = {
        {"Saturation", "IndividualColorSaturation"},
        {"Hue", "IndividualColorHue"},
        {"Brightness", "IndividualColorBrightness"}};
    for (auto [kindName, stem] : kinds) {
        WQSlider* s = slider(QString("sld") + stem);
        QLineEdit* t = textField(QString("txt") + stem);
        const QString kind = kindName;
        connectColorSlider(s, t, kind, "Individual", watch);
    }
}

// Turns three sources into actions for updateColorSetting: a drag sends "SliderMoving" on each
// change and "SliderStopped" at release, a change without a drag (keys, wheel) sends
// "SliderStopped" at once, and an edited field sends "DisplayedText".
void SettingsAdjustments::connectColorSlider(WQSlider* s, QLineEdit* t, const QString& kind,
                                             const QString& colorType, QObject* watch) {
    s->installEventFilter(watch);
    connect(s, &QSlider::valueChanged, this, [this, s, kind, colorType] {
        // The change comes from the reset of a double click, which must not be handled as a move.
        if (doubleClicking_ == s) return;
        if (s->isSliderDown()) {
            // The empty event is just a mark that this drag changed the value. The release handler
            // below asks whether the mark exists and never reads its contents.
            pendingRelease_.insert(s, {});
            updateColorSetting(s, kind, colorType, "SliderMoving");
            return;
        }
        // The whole-image sliders use colour 0 for their slot. The field next to the slider is
        // filled from the position here, so -35 at 10 ticks shows as -3.5.
        const int color = colorType == "Individual" ? selectedColor_ : 0;
        const int slot = adj::indexColorSetting(kind, selectedMethod_, color);
        if (slot >= 0)
            showSliderText(selectedMethod_, slot,
                           double(s->value()) / std::max(1, s->property("ticks").toInt()));
        updateColorSetting(s, kind, colorType, "SliderStopped");
    });
    connect(s, &QSlider::sliderReleased, this, [this, s, kind, colorType] {
        // A press and release without movement left no mark, so it causes no change and no history
        // step.
        if (!pendingRelease_.remove(s)) return;
        updateColorSetting(s, kind, colorType, "SliderStopped");
    });
    connect(t, &QLineEdit::editingFinished, this, [this, t, kind, colorType] {
        // editingFinished also arrives when the field merely loses focus. The modified flag lets
        // through text the user typed, and clearing it stops Enter followed by a focus change from
        // applying the same text twice.
        if (!t->isModified()) return;
        t->setModified(false);
        updateColorSetting(t, kind, colorType, "DisplayedText");
    });
}

// Builds the opacity slider and field for slot 51 and the "Blend with" menu, which stays empty
// until populateListEvPerPhoto fills it.
void SettingsAdjustments::buildBlendingSection(QWidget* parent, QBoxLayout* layout) {
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        controls_.insert(name, widget);
        return widget;
    };
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName("scrollBlending");
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setColumnStretch(1, 1);
    const adj::SliderRange range =
        adj::sliderRange(1, 51) ? *adj::sliderRange(1, 51) : adj::SliderRange{0, 100, 0, 1};
    auto* label = new QLabel(tr("Blending"), box);
    label->setObjectName("lblBlendingOpacity");
    auto* s = static_cast<WQSlider*>(add(new WQSlider(Qt::Horizontal, box), "sldBlendingOpacity"));
    s->setProperty("ticks", range.ticks);
    s->setRange(int(std::lround(range.min * range.ticks)),
                int(std::lround(range.max * range.ticks)));
    // One key step is a whole unit here, unlike the tenth of a unit on the colour sliders.
    s->setSingleStep(std::max(1, range.ticks));
    s->setPageStep(std::max(1, int((range.max - range.min) * range.ticks / 10)));
    // The default is given as a slider position, hence the multiplication by ticks.
    s->setDefaultValue(float(range.def * range.ticks));
    auto* t = static_cast<QLineEdit*>(add(new QLineEdit(box), "txtBlendingOpacity"));
    t->setFixedWidth(58);
    t->setAlignment(Qt::AlignRight);
    auto* menu = static_cast<QComboBox*>(add(new QComboBox(box), "cmbBlendWith"));
    grid->addWidget(label, 0, 0);
    grid->addWidget(s, 0, 1);
    grid->addWidget(t, 0, 2);
    grid->addWidget(menu, 1, 0, 1, 3);
    scroll->setWidget(box);
    scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(scroll);

    auto* watch = new ColorDoubleClickWatch(&doubleClicking_, this);
    s->installEventFilter(watch);
    // Drags and single steps both enter through setBlendingOpacity. The release handler below
    // finishes a drag if an event was left pending for this slider.
    connect(s, &QSlider::valueChanged, this, [this, s] { setBlendingOpacity(s); });
    connect(s, &QSlider::sliderReleased, this, [this, s] {
        const auto it = pendingRelease_.find(s);
        if (it == pendingRelease_.end()) return;
        // The event is copied and its entry erased before sliderReleased runs, since erasing
        // invalidates the iterator and a remaining entry could be released a second time.
        SettingControlEvent e = it.value();
        pendingRelease_.erase(it);
        // The value is taken again from the final position, so the release reports where the
        // slider stands and not where it stood when the event was queued.
        e.value = double(s->value()) / std::max(1, s->property("ticks").toInt());
        needsBlendingOnly_ = true;
        sliderReleased(e);
    });
    connect(t, &QLineEdit::editingFinished, this, [this, t] {
        if (!t->isModified()) return;
        t->setModified(false);
        typeBlendingOpacity(t);
    });
    connect(menu, &QComboBox::activated, this, [this](int i) { selectBlendWith(i); });
}

// ---------------------------------------------------------------- colours

void SettingsAdjustments::setupColorMenu() {
    // Rebuilds the menu from the plain titles, which drops any change markers;
    // adjustColorMenuListItems puts them back. Signals are blocked so that listeners do not see
    // the passing states of an emptied and refilled menu.
    QComboBox* menu = colorMenu();
    if (!menu) return;
    const QSignalBlocker block(menu);
    menu->clear();
    for (const char* title : kColorTitles) menu->addItem(tr(title));
    // An index outside the nine views falls back to the whole image.
    if (selectedColor_ < 0 || selectedColor_ >= menu->count()) selectedColor_ = 0;
    menu->setCurrentIndex(selectedColor_);
    // Two pages serve nine views: page 0 for the whole image and page 1 for every single colour.
    if (auto* tab = qobject_cast<QStackedWidget*>(controls_.value("tabColor")))
        tab->setCurrentIndex(selectedColor_ == 0 ? 0 : 1);
}

// Switches the colour view without changing any setting. An index outside the menu is ignored and
// the current view stays.
void SettingsAdjustments::selectColor(int index) {
    QComboBox* menu = colorMenu();
    if (menu && (index < 0 || index >= menu->count())) return;
    // A call from code has not moved the menu yet. It must be brought into step, because
    // updateColorSetting reads the selected colour back from the menu.
    if (menu && menu->currentIndex() != index) {
        const QSignalBlocker block(menu);
        menu->setCurrentIndex(index);
    }
    selectedColor_ = index;
    // A colour chosen while a selection is edited is no lasting choice.
    if (!preview_ || preview_->selectiveAdjustmentType() == 0) {
        UserDefaults& d = UserDefaults::standard();
        d.setObject("LastUsedColorView", selectedColor_);
        d.synchronize();
    }
    if (auto* tab = qobject_cast<QStackedWidget*>(controls_.value("tabColor")))
        tab->setCurrentIndex(selectedColor_ == 0 ? 0 : 1);
    // The eight colours share their sliders, so these must be reloaded with the new colour's
    // values or they would go on showing the previous colour's.
    bulkUpdateControlsForMethod(selectedMethod_, 1);
}

// Finds the slot for a setting of the selected method and colour, reads the sender's value and
// hands both to handleSettingControlChangeFor, with the action as the event type.
void SettingsAdjustments::updateColorSetting(QObject* sender, const QString& setting,
                                             const QString& colorType, const QString& action) {
    // The menu decides which colour is edited; its index of -1 when nothing is selected counts as
    // the whole image.
    if (QComboBox* menu = colorMenu()) selectedColor_ = std::max(0, menu->currentIndex());
    // Drops a change from the page that does not match the view: "Global" belongs to colour 0 and
    // "Individual" to colours 1 to 8.
    if ((colorType == "Global") != (selectedColor_ == 0)) return;
    const int slot = adj::indexColorSetting(setting, selectedMethod_, selectedColor_);
    // A negative slot means the selected method has no such setting.
    if (slot < 0) return;
    double value = 0;
    if (auto* s = qobject_cast<WQSlider*>(sender))
        value = double(s->value()) / std::max(1, s->property("ticks").toInt());
    else if (auto* f = qobject_cast<QLineEdit*>(sender)) {
        // Unreadable text changes nothing; the colour view is filled again from the stored
        // settings, which replaces the bad text.
        if (!typedValue(f->text(), &value)) {
            bulkUpdateControlsForMethod(selectedMethod_, 1);
            return;
        }
    }
    handleSettingControlChangeFor({selectedMethod_, slot, action, value, sender});
    adjustColorListItem(selectedColor_, value != 0);
}

// Recomputes every marker from the stored block, for use after settings changed other than through
// one colour control.
void SettingsAdjustments::adjustColorMenuListItems() {
    QComboBox* menu = colorMenu();
    if (selectedMethod_ < 1 || !menu || menu->count() == 0) return;
    const QByteArray s = getActiveSettingValues(selectedMethod_);
    if (s.size() < adj::kSlots * 4) return;
    const float* v = reinterpret_cast<const float*>(s.constData());
    // A result of 0 clears all markers and 1 marks the whole-image entry. The single colours are
    // then judged by their own slots.
    const int k = has_color_param(selectedMethod_, v);
    for (int i = 0; i < menu->count() && i <= 8; ++i) {
        bool marked = false;
        // Colour i has its three values in slots 20 + i, 30 + i and 40 + i, so Green, entry 4, is
        // marked when slot 24, 34 or 44 is not zero. Entry 0 has no slots in these groups and
        // follows k instead.
        if (k != 0) marked = i == 0 ? k == 1 : (v[20 + i] != 0 || v[30 + i] != 0 || v[40 + i] != 0);
        adjustColorListItem(i, marked);
    }
}

// The marker is an asterisk at the end of the title, "Red" becoming "Red*". Repeated calls with
// the same state return before touching the menu, so asterisks do not pile up. A translated title
// must not contain an asterisk itself, as unmarking cuts at the first one.
void SettingsAdjustments::adjustColorListItem(int index, bool marked) {
    QComboBox* menu = colorMenu();
    if (!menu || index < 0 || index >= menu->count()) return;
    QString title = menu->itemText(index);
    const qsizetype star = title.indexOf('*');
    if (marked && star < 0)
        title += '*';
    else if (!marked && star >= 0)
        title.truncate(star);
    else
        return;
    // The selection is kept across the title change with signals blocked, so marking an entry
    // never counts as choosing it.
    const int selected = menu->currentIndex();
    const QSignalBlocker block(menu);
    menu->setItemText(index, title);
    menu->setCurrentIndex(selected);
}

// Works on a copy and stores nothing; resetAllColorSettings does the storing. Any kind other than
// "DefaultSettings" means the active settings.
QByteArray SettingsAdjustments::getSettingsWithColorsReset(const QString& kind) const {
    QByteArray s = kind == "DefaultSettings" ? adj::defaultBlock(selectedMethod_)
                                             : getActiveSettingValues(selectedMethod_);
    if (s.size() < adj::kSlots * 4) return QByteArray();
    // Building the array from pointer and length copies the bytes, so the writes below reach
    // neither the stored block nor the defaults.
    s = QByteArray(s.constData(), s.size());
    float* v = floatsOf(s);
    if (has_color_param(selectedMethod_, v) == 0) return s;
    float def[adj::kSlots];
    def_param(selectedMethod_, def);
    // The whole-image values return to the method's own defaults and not to a fixed 0. Their slots
    // depend on the method, and a setting the method lacks is skipped.
    for (const char* k : {"Saturation", "Brightness", "Temperature"}) {
        const int slot = adj::indexColorSetting(k, selectedMethod_, 0);
        if (slot >= 0) v[slot] = def[slot];
    }
    // Clears slots 21 to 29, 31 to 39 and 41 to 49. Slots 20, 30 and 40 are left alone because
    // they lie outside the single-colour groups.
    for (int base : {20, 30, 40})
        for (int i = 1; i <= 9; ++i) v[base + i] = 0;
    return s;
}

// The block is stored first because the bulk update that follows works from the stored settings of
// the method. The flag adds the reset to the done history, so it can be undone.
void SettingsAdjustments::resetAllColorSettings() {
    const QByteArray s = getSettingsWithColorsReset("ActiveSettings");
    if (s.isEmpty()) return;
    updateBaseOrSelectionHdrRenderingParam(selectedMethod_, s);
    handleBulkSettingsUpdateForMethod(selectedMethod_, true);
    // The settings are no longer known to be those of a preset, so the name goes before the preset
    // selections are refreshed.
    setCurrentPresetName(QString());
    refreshPresetSelections();
}

// ---------------------------------------------------------------- blending

void SettingsAdjustments::setBlendingOpacity(QObject* sender) {
    auto* s = qobject_cast<WQSlider*>(sender);
    if (!s || doubleClicking_ == s) return;
    // Marks the change as one of blending before the settings pipeline runs, as the other blending
    // handlers do.
    needsBlendingOnly_ = true;
    onSliderValue(s, selectedMethod_, 51);
}

void SettingsAdjustments::typeBlendingOpacity(QObject* sender) {
    auto* t = qobject_cast<QLineEdit*>(sender);
    if (!t) return;
    double v = 0;
    if (!typedValue(t->text(), &v)) {
        // Flag 2 refills the blending view alone from the stored settings, which removes the
        // unreadable text.
        bulkUpdateControlsForMethod(selectedMethod_, 2);
        return;
    }
    needsBlendingOnly_ = true;
    handleSettingControlChangeFor({selectedMethod_, 51, "DisplayedText", v, t});
}

// The index counts entries of displayedEvList_, which are in ascending exposure order, and not
// photos in document order.
void SettingsAdjustments::selectBlendWith(int index) {
    if (displayedEvList_.isEmpty() || index < 0 || index >= displayedEvList_.size()) return;
    const QVariantMap entry = displayedEvList_.at(index).toMap();
    if (!entry.contains("ValueDisplayedEV")) return;
    QComboBox* menu = blendWithMenu();
    if (menu && menu->currentIndex() != index && index < menu->count()) {
        const QSignalBlocker block(menu);
        menu->setCurrentIndex(index);
    }
    QByteArray s = getActiveSettingValues(selectedMethod_);
    if (s.size() < adj::kSlots * 4) return;
    s = QByteArray(s.constData(), s.size());
    // Slot 52 stores the exposure value itself and not the menu index. updateIndexSelectedEV later
    // finds the entry from that value, so the choice can be matched against another list of
    // exposures.
    floatsOf(s)[52] = entry.value("ValueDisplayedEV").toFloat();
    setCurrentPresetName(QString());
    updateBaseOrSelectionHdrRenderingParam(selectedMethod_, s);
    // The batch panel has no preview to refresh, so storing the value completes the choice there.
    if (isBatchSettingsPanel()) return;
    WQSlider* opacity = slider("sldBlendingOpacity");
    // At opacity 0 the choice is stored, but it causes no preview request and no history step.
    if (opacity && opacity->value() > 0) {
        needsBlendingOnly_ = true;
        sendRefreshPreviewRequestFor(selectedMethod_, false);
        addToDoneHistory(selectedMethod_);
    }
}

// Selects the menu entry closest to a stored exposure value without changing the settings. A batch
// panel searches the list it was given, a document window searches when it has more than one
// image.
void SettingsAdjustments::updateIndexSelectedEV(float ev) {
    const MyDocument* d = doc();
    // Exposures derived from a single raw count as one image, so such a document takes the branch
    // without a search.
    int n = hasExposuresDerivedFromSingleRaw_ ? 1 : d ? d->imagesCount() : 0;
    bool searched = false;
    if (isBatchSettingsPanel()) {
        if (!isToneMappingOnly_ && displayedEvList_.size() > 1) {
            n = int(displayedEvList_.size());
            searched = true;
        }
    } else {
        searched = n > 1;
    }
    if (searched) {
        // With a list that does not match the image count an index would point at the wrong photo,
        // so the menu stays as it is.
        if (displayedEvList_.size() != n) return;
        std::vector<float> values(size_t(n), 0.0f);
        for (int i = 0; i < n; ++i)
            values[size_t(i)] =
                displayedEvList_.at(i).toMap().value("ValueDisplayedEV", 0).toFloat();
        const int i = getIndexClosestEv(n, values.data(), ev);
        QComboBox* menu = blendWithMenu();
        if (menu && i >= 0 && i < n && i < menu->count()) {
            const QSignalBlocker block(menu);
            menu->setCurrentIndex(i);
        }
    } else if (WQSlider* s = slider("sldBlendingOpacity")) {
        // Nothing to choose from: the slider shows no blending; the stored
        // settings keep theirs.
        const QSignalBlocker block(s);
        s->setValue(0);
    }
}

// Expresses each time in stops relative to the middle one and rounds to whole, third or half
// stops. Times 0.01, 0.04 and 0.0025 give the order 2, 0, 1 and the reference 0.01; the values are
// 0, 2 and -2 in document order, the entries run -2, 0, +2.
bool SettingsAdjustments::exposureEntries(const std::vector<float>& t, const QString& language,
                                          QVariantList* entries, std::vector<float>* values) {
    const int count = int(t.size());
    if (count < 1) return false;
    // A time of 0, below 0 or not finite has no exposure value.
    for (float x : t)
        if (!(x > 0) || !std::isfinite(x)) return false;
    std::vector<int32_t> order(size_t(count), 0);
    fClassementCroissant(count, t.data(), order.data());
    // The reference is the time of middle rank. With an even count it is the longer of the two
    // middle ones, rank 2 of 0 to 3 for four photos.
    const float c = t[size_t(order[size_t(count / 2)])];
    const QString lang = language.left(2).toLower();
    const QString unit = lang == "fr" ? "IL" : "EV";
    const QString w = tr("Blend with");
    const QString p = tr("photo");
    static const float kSteps[] = {0.0f, 0.33333334f, 0.5f, 0.6666667f, 1.0f};
    static const char* const kFractions[] = {"", " 1/3", " 1/2", " 2/3", ""};
    std::vector<float> evs(size_t(count), 0.0f);
    QStringList titles;
    for (int i = 0; i < count; ++i) {
        const float m = std::log2(t[size_t(i)] / c);
        const float a = std::fabs(m);
        const float n = std::trunc(a);
        const float f = a - n;
        // Picks the nearest step for the fraction. A ratio of 0.4 is -1.32 stops: the fraction
        // 0.32 lies between 0.3 and 0.41, so it becomes 1/3 and the label reads "-1 1/3 EV". From
        // 0.7 up the value moves to the next whole stop.
        const int v = f < 0.3f ? 0 : f < 0.41f ? 1 : f < 0.58f ? 2 : f < 0.7f ? 3 : 4;
        float value = n + kSteps[v];
        if (m < 0) value = -value;
        if (value == 0) value = 0;  // no "-0"
        evs[size_t(i)] = value;
        // Taken from the rounded value and not from n, so 1.8 stops, rounded to 2, is labelled 2.
        const int whole = int(value);
        QString integer = QString::asprintf("%d", whole);
        // A pure fraction shows a blank in place of "0".
        if (v >= 1 && v <= 3 && whole == 0) integer = " ";
        // The conversion to int loses the minus of -1/2 but keeps that of -2. The sign is
        // therefore added for a negative value only when the number does not already carry one.
        QString sign;
        if (value > 0)
            sign = "+";
        else if (value == 0)
            sign = " ";
        else
            sign = integer.startsWith('-') ? QString() : QString("-");
        const QString label =
            QString("%1%2%3 %4").arg(sign, integer, QString::fromLatin1(kFractions[v]), unit);
        if (lang == "ja")
            titles << QString("%1 %2%3").arg(label, p, w);
        else if (lang == "fr")
            titles << QString("%1 %2%3").arg(w, p, label);
        else
            titles << QString("%1 %2 %3").arg(w, label, p);
    }
    entries->clear();
    for (int k = 0; k < count; ++k) {
        // Titles and values were computed by document index; going through the ranks here puts the
        // entries in ascending order of time.
        const int i = order[size_t(k)];
        entries->append(QVariantMap{{"TitleDisplayedEV", titles[i]},
                                    {"ValueDisplayedEV", double(evs[size_t(i)])}});
    }
    *values = evs;
    return true;
}

// Fills the "Blend with" menu. The batch panel shows the list it was handed, while a document
// window discards its lists and builds them again from the document's exposure times.
void SettingsAdjustments::populateListEvPerPhoto() {
    QComboBox* menu = blendWithMenu();
    if (menu) {
        const QSignalBlocker block(menu);
        menu->clear();
    }
    if (isBatchSettingsPanel()) {
        if (!menu) return;
        const QSignalBlocker block(menu);
        if (isToneMappingOnly_) {
            menu->addItem(tr("Blend with original"));
            return;
        }
        for (const QVariant& e : displayedEvList_) {
            const QVariantMap entry = e.toMap();
            if (entry.contains("TitleDisplayedEV"))
                menu->addItem(entry.value("TitleDisplayedEV").toString());
        }
        return;
    }
    // Both lists are emptied before the checks below, so an early return leaves none from a former
    // state.
    listEvPerPhoto_.clear();
    displayedEvList_.clear();
    const MyDocument* d = doc();
    const QByteArray times = d ? d->deltaT() : QByteArray();
    const int n = d ? d->imagesCount() : 0;
    if (!hasExposuresDerivedFromSingleRaw_ && !times.isEmpty() && n > 1) {
        // The times are 4-byte floats, one per image, so three images need exactly 12 bytes. Any
        // other size cannot be assigned to the photos, and the menu remains empty.
        if (times.size() != qint64(n) * 4) return;
        std::vector<float> t(size_t(n), 0.0f);
        // Copying the bytes into a float vector avoids reading floats through a byte pointer.
        std::memcpy(t.data(), times.constData(), size_t(n) * 4);
        const QString language = QLocale().uiLanguages().value(0);
        AppPaths::logLine("Preferred language: " + language);
        QVariantList entries;
        std::vector<float> values;
        if (!exposureEntries(t, language, &entries, &values)) return;
        // These values stay in document order, whereas displayedEvList_ is in ascending order. An
        // index into one must not be used for the other.
        listEvPerPhoto_ =
            QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * 4));
        displayedEvList_ = entries;
        if (!menu) return;
        const QSignalBlocker block(menu);
        for (const QVariant& e : entries)
            menu->addItem(e.toMap().value("TitleDisplayedEV").toString());
        // The same middle rank that exposureEntries takes as its reference, so the entry of value
        // 0 is preselected: index 1 of three.
        menu->setCurrentIndex(int(entries.size()) / 2);
        return;
    }
    // Without several usable exposures there is a single entry. displayedEvList_ is empty in this
    // case, so selectBlendWith ignores a click on it.
    if (menu) {
        const QSignalBlocker block(menu);
        menu->addItem(tr("Blend with original"));
    }
}
