// The adjustments window's state and rules: plug-in take-over, the settings
// pipeline, method choice, initial settings, history and preview requests.
// The widgets are built in SettingsAdjustmentsWindow.cpp.
#include "SettingsAdjustments.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "DocumentSaving.h"
#include "Keys.h"
#include "MiscUtilsPresets.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "ShellControllers.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQPreview.h"
#include "wq_settings.h"
#include "wq_xmp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// Key of a method's block in settingValuesDico_, so method 3 is kept under "Method3". The log
// texts about missing controls use the same form.
QString methodKey(int m) {
    return QString("Method%1").arg(m);
}

// Defaults key of the last settings used with a method. sendRefreshPreviewRequestFor and
// saveHdrSettingsInPref write it; setMethod and buildInitialSettingValuesDico read it back, so its
// form has to stay the same for settings already saved to be found.
QString previousKey(int m) {
    return QString("PreviousRenderingMethodAdjustWindow%1").arg(m);
}

// data() detaches a shared array first, so writing through this pointer does not reach other
// copies of the block. The pointer holds only until the array is assigned or resized, and the
// caller has to check the size before indexing.
float* floatsOf(QByteArray& b) {
    return reinterpret_cast<float*>(b.data());
}

}  // namespace

// Sets up the state only: plug-in run, core count, preview and preset controllers, and
// notification observers. The method and its settings come later from chooseInitialMethod and
// buildInitialSettingValuesDico.
SettingsAdjustments::SettingsAdjustments(int nibType, QObject* parent)
    : ISettingsAdjustments(nibType, parent) {
    // Comes first because it decides isSetPresetForBatchPlugin_, which the preview and the preset
    // panel are given a few lines below.
    takePluginRun();
    UserDefaults& d = UserDefaults::standard();
    nbProc_ = adj::clampedProcessorCount(d.integerForKey(DefaultsKey::kMaxNumberOfCores, 0));
    // With another nib type preview_ and presets_ stay null here, which is why the methods below
    // test them before each use.
    if (nibType == 1) {
        ShellControllers& m = ShellControllers::shared();
        preview_ = ShellControllers::make(m.wqPreviewController);
        presets_ = ShellControllers::make(m.wqPresetsController);
        if (preview_) preview_->setIsBatchPlugin(isSetPresetForBatchPlugin_);
        if (presets_) presets_->setIsBatchPlugin(isSetPresetForBatchPlugin_);
    }
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    // The observers capture a guarded pointer instead of this: it turns null when the object is
    // destroyed, so a callback that still arrives then does nothing.
    QPointer<SettingsAdjustments> self(this);
    observers_.push_back(
        nc.addObserver(NotificationName::kSliderDoubleClicked, [self](const Notification& n) {
            if (!self) return;
            QObject* s = qvariant_cast<QObject*>(n.userInfo.value("WQSliderID"));
            if (!n.userInfo.contains("sliderDefaultValue") || !s) return;
            self->sliderDoubleClicked(s, n.userInfo.value("sliderDefaultValue").toDouble());
        }));
    observers_.push_back(
        nc.addObserver(NotificationName::kHandleBrushToolActions, [self](const Notification& n) {
            // The notification centre is shared by the whole application, so a brush action is
            // taken only when its sender belongs to this window.
            if (self && self->isOwnBrushToolSender(n.sender))
                self->handleBrushToolActionsNotif(n.userInfo);
        }));
    // A brush stroke or a lasso added ends what the brush panel's Undo can
    // redo.
    observers_.push_back(nc.addObserver("BrushToolEvent", [self](const Notification&) {
        if (self) self->dropPanelRedoIfChanged();
    }));
    // The brush panel closing ends the brush-tool session.
    observers_.push_back(nc.addObserver("CloseBrushTool", [self](const Notification&) {
        if (self) self->closeBrushToolNotif();
    }));
    // The preset panel's notifications (main adjustment window only).
    if (isMainAdjustmentWindow()) observePresetNotifications();
}

// The settings are saved while the members are still intact, then the observers are removed so
// that no notification can reach a handler once the preview is gone.
SettingsAdjustments::~SettingsAdjustments() {
    AppPaths::logLine("dealloc SettingsCtrl");
    saveHdrSettingsInPref();
    for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    // The preview holds pointers into the window; it goes first.
    preview_.reset();
    presets_.reset();
}

// Gives an empty map when the application has set no hook, so callers can look up keys without
// testing for a run first.
QVariantMap SettingsAdjustments::automationDico() const {
    const auto& hooks = DocumentSaving::applicationHooks();
    return hooks.automationDico ? hooks.automationDico() : QVariantMap();
}

bool SettingsAdjustments::usesSharedMemory() const {
    return automationDico().value("useSharedMemory").toInt() == 1;
}

// Takes over a waiting plug-in run. It acts only in wait state 1 and moves the state to 2, so the
// same run is not taken twice; automationToneMappingSettings in turn reads the host's settings
// only in state 2. Without the hook, or in another state, the flags keep their initial values.
void SettingsAdjustments::takePluginRun() {
    const auto& hooks = DocumentSaving::applicationHooks();
    if (!hooks.automationWaitAction || hooks.automationWaitAction() != 1) return;
    const QVariantMap dico = automationDico();
    const bool shm = dico.value("useSharedMemory").toInt() == 1;
    AppPaths::logLine(QString(" automationDico? %1  -  sharedMemory: %2")
                          .arg(dico.isEmpty() ? 0 : 1)
                          .arg(shm ? 1 : 0));
    // The two kinds of host keep this choice under different keys, so the shared-memory flag picks
    // the key. Only the exact text "NO" asks for save and reimport; a missing value does not.
    UserDefaults& d = UserDefaults::standard();
    if (d.stringForKey(shm ? "ToneMappingPluginShowFinishing" : "ShowFinalTouchWindow") == "NO")
        needsSaveAndReimport_ = true;
    if (hooks.setAutomationWaitAction) hooks.setAutomationWaitAction(2);
    const QString type = dico.value("PluginProcessType").toString();
    AppPaths::logLine("ProcessType is: " + type);
    // Both flags can be set in one run, when a shared-memory host asks for "SetPresetForBatch". A
    // run that names no process type leaves both as they were.
    if (dico.contains("PluginProcessType")) {
        isSetPresetForBatchPlugin_ = type == "SetPresetForBatch";
        isEditForToneMappingPlugin_ = shm;
    }
    // Tells the host side that the adjustments window is open. The change goes through the hook
    // because automationDico() hands out a copy, and inserting into that would not reach the run.
    if ((shm || type == "SetPresetForBatch" || type == "ToneMap" || type == "C1PluginMergeToHDR") &&
        hooks.updateAutomationDico)
        hooks.updateAutomationDico(
            [](QVariantMap& run) { run.insert("PluginAdjustWindowAction", "Open"); });
}

MyDocument* SettingsAdjustments::doc() const {
    return dynamic_cast<MyDocument*>(document());
}

void SettingsAdjustments::displayHisto() {
    placeHistogramPanel();
    if (preview_) preview_->displayHisto();
}

void SettingsAdjustments::mouseDown(QPointF location) {
    if (nibType() == 1 && preview_) preview_->parentWindowMouseDown(location);
}

void SettingsAdjustments::mouseMoved(QPointF location) {
    if (nibType() == 1 && preview_) preview_->parentWindowMouseMoved(location);
}

int SettingsAdjustments::isThumbRefreshingInProgress() const {
    return presets_ ? presets_->thumbRefreshingInProgressNumber() : 0;
}

// The flag changes under the lock that sendRefreshPreviewRequestFor holds while it tests it, so
// once this returns with true no further request is put together.
void SettingsAdjustments::setNeedToClose(bool flag) {
    if (presets_) presets_->setNeedToClose(flag);
    QMutexLocker locker(&lock_);
    needToClose_ = flag;
}

void SettingsAdjustments::setCurrentCustomSettingsDico(const QVariantMap& dico) {
    currentCustomSettingsDico_ = dico;
}

void SettingsAdjustments::setCurrentPresetName(const QString& name) {
    currentPresetName_ = name;
    adjustUIforReturnToHost();
}

// Replaces the selections' blocks and hands the preview the address of the member, not of the
// argument. The current selection becomes the last entry, the one getActiveSettingValues edits:
// three blocks give number 2, an empty list gives -1.
void SettingsAdjustments::setSelectionParametersList(const QVariantList& list) {
    selectionParametersList_ = list;
    if (preview_) preview_->updateSelectionParametersList(&selectionParametersList_);
    if (previewView_) previewView_->setCurrentSelectionNumber(int(list.size()) - 1);
    // New settings of a selection end what the brush panel's Undo can redo.
    dropPanelRedoIfChanged();
}

// A method without an entry gives an empty array, so callers test the size before they read floats
// from it.
QByteArray SettingsAdjustments::storedSettings(int method) const {
    return settingValuesDico_.value(methodKey(method)).toByteArray();
}

// The batch preset title is tested first because a shared-memory run of that type sets both flags.
QString SettingsAdjustments::windowTitleForDocumentDisplayName(const QString& name) const {
    if (isSetPresetForBatchPlugin_) return tr("Choose or create a Preset");
    if (isEditForToneMappingPlugin_) return tr("Tone Mapping Plugin");
    return (nibType() == 1 ? tr("Adjust & Preview - ") : tr("Adjustments - ")) + name;
}

// ---------------------------------------------------------------- pipeline

bool SettingsAdjustments::selectionMode() const {
    // Needs both a selection block and an active tool type. With blocks in the list but no tool
    // active, edits go to the method's base settings again.
    return !selectionParametersList_.isEmpty() && preview_ &&
           preview_->selectiveAdjustmentType() > 0;
}

// Live refresh is the default: without a stored value the answer is true.
bool SettingsAdjustments::isRefreshContinuously() {
    const UserDefaults& d = UserDefaults::standard();
    if (!d.hasKey(DefaultsKey::kRefreshContinuouslyV6)) return true;
    const QString s = d.stringForKey(DefaultsKey::kRefreshContinuouslyV6);
    // "NO" and "0" turn it off; the Preferences write "YES"/"NO".
    if (s.compare("NO", Qt::CaseInsensitive) == 0) return false;
    // The number covers "0" and "1"; the text test keeps "YES" on, whatever number the defaults
    // make of that word.
    return d.integerForKey(DefaultsKey::kRefreshContinuouslyV6, 1) != 0 ||
           s.compare("YES", Qt::CaseInsensitive) == 0;
}

// The block an edit starts from: in a selection the last selection's block, whatever method is
// asked for, else the stored block of the method.
QByteArray SettingsAdjustments::getActiveSettingValues(int method) const {
    if (selectionMode()) return selectionParametersList_.last().toByteArray();
    return storedSettings(method);
}

// Compares new settings with those stored now, so it has to run before the new ones replace them.
// A short or missing block counts as different, which also keeps the comparison from reading past
// its end.
bool SettingsAdjustments::checkSameCoreHdrParam(int method, const QByteArray& params) const {
    const QByteArray stored = storedSettings(method);
    if (params.size() < adj::kSlots * 4 || stored.size() < adj::kSlots * 4) return false;
    return has_same_hdr_settings(method, reinterpret_cast<const float*>(stored.constData()),
                                 reinterpret_cast<const float*>(params.constData())) == 1;
}

// The one place where an edited block is stored. In a selection it replaces the last selection's
// block and leaves the base settings and the comparison flag alone. Otherwise it works out
// isSameCoreHdrParam_ and then stores the block, both under the lock that
// sendRefreshPreviewRequestFor takes for its snapshot, so a request can not pair the flag with
// another block.
void SettingsAdjustments::updateBaseOrSelectionHdrRenderingParam(int method,
                                                                 const QByteArray& data) {
    if (selectionMode()) {
        QVariantList list = selectionParametersList_;
        list.last() = data;
        setSelectionParametersList(list);
        return;
    }
    QMutexLocker locker(&lock_);
    // Starts as false and turns true only when the previous store was for the same method, the
    // method is in the list and the comparison with the old block succeeds. The first store after
    // a change of method therefore leaves it false.
    isSameCoreHdrParam_ = false;
    static const int coreMethods[] = {1, 2, 3, 4, 10, 11, 15};
    if (method == prevSelectedMethod_ && !data.isEmpty() &&
        std::find(std::begin(coreMethods), std::end(coreMethods), method) != std::end(coreMethods))
        isSameCoreHdrParam_ = checkSameCoreHdrParam(method, data);
    prevSelectedMethod_ = method;
    // The map is changed in a copy and assigned back whole. The constructor with pointer and size
    // makes a deep copy of the block, so a float pointer the caller still has into its array can
    // not alter the stored settings.
    QVariantMap dico = settingValuesDico_;
    // "Fusion/2 images" renders the two photographs the lists show.
    dico.insert(methodKey(method),
                method == 13 ? withFusion2Choice(data) : QByteArray(data.constData(), data.size()));
    settingValuesDico_ = dico;
}

// The path of a user's change: the control's value becomes a setting, a typed one is held to the
// slider's range, the controls follow, the value goes into its slot of the active block, the block
// is stored, and then the preview is asked and the history extended. While a slider moves, the
// path ends early: without live refresh before storing, with it before the history.
void SettingsAdjustments::handleSettingControlChangeFor(const SettingControlEvent& e) {
    if (e.type.isEmpty() || e.slot < 0 || e.slot > 59) return;
    float v = 0;
    if (!adj::settingValueFromControl(e.method, e.slot, e.type, e.value, selectionMode(), &v))
        return;
    if (e.type == "DisplayedText") {
        if (!adj::isTableMethod(e.method)) {
            AppPaths::logLine("nothing for key: " + methodKey(e.method));
            return;
        }
        if (!adj::controlFor(e.method, e.slot)) {
            AppPaths::logLine(QString("nothing for key: Param%1").arg(e.slot));
            return;
        }
        // A typed number can lie outside what the slider reaches. It is turned into a slider
        // position, and when that is out of range the value is worked out again from the nearest
        // end: with a range of 0 to 10, position 12 gives the setting for 10. The condition is
        // written as a negation so that NaN also counts as outside; it ends at the minimum.
        if (const adj::SliderRange* r = adj::sliderRange(e.method, e.slot)) {
            const double pos = adj::sliderFromSetting(e.method, e.slot, v);
            if (!(pos >= r->min && pos <= r->max))
                adj::settingValueFromControl(e.method, e.slot, "SliderMoving",
                                             pos > r->max ? r->max : r->min, selectionMode(), &v);
        }
    }
    const bool live = isRefreshContinuously();
    // With live refresh off, a drag in the main window only changes the number beside the slider.
    // The block, the preview and the history wait for the release, which comes back here as
    // "SliderStopped".
    if (e.type == "SliderMoving" && !live && isMainAdjustmentWindow()) {
        updateControlFromSettingValue(v, e);
        scheduleRelease(e);
        return;
    }
    static const QStringList handled{"DisplayedText",       "CheckBox",
                                     "ItemSelected",        "SliderStopped",
                                     "SliderDoubleClicked", "SliderMoving"};
    if (!handled.contains(e.type)) return;
    // On release the slider already stands at its place and the field followed the drag, so there
    // is nothing to show again.
    if (e.type != "SliderStopped") updateControlFromSettingValue(v, e);

    QByteArray block = getActiveSettingValues(selectedMethod_);
    // A missing or short block is replaced by the method's defaults, because writing to a slot
    // near 59 would otherwise run past its end.
    if (block.size() < adj::kSlots * 4) block = adj::defaultBlock(selectedMethod_);
    block.detach();
    floatsOf(block)[e.slot] = v;
    // Edited settings are no longer those of the named preset. The name is cleared before the
    // history entry is made, so the entry carries an empty name and an undo back to it shows no
    // preset.
    currentPresetName_.clear();
    adjustUIforReturnToHost();

    // The batch panel has no preview or history to feed; the stored block is what panelAnswer
    // hands back later.
    if (isBatchSettingsPanel()) {
        updateBaseOrSelectionHdrRenderingParam(e.method, block);
        return;
    }
    const int loupeOnly = chkRefresh_ && chkRefresh_->isChecked() ? 1 : 0;
    updateBaseOrSelectionHdrRenderingParam(e.method, block);
    if (e.type == "SliderMoving") {
        // Live refresh: the preview's queue keeps only the newest request,
        // so every position may ask; the history entry follows the release.
        sendRefreshPreviewRequestFor(e.method, false, loupeOnly);
        return;
    }
    if (e.type == "SliderDoubleClicked" || (e.type == "SliderStopped" && live))
        sendRefreshPreviewRequestFor(e.method, false, loupeOnly);
    else
        sendRefreshPreviewRequestFor(e.method, false);
    addToDoneHistory(e.method);
}

// Only refreshes an entry that already waits for this slider, so that the release replays the
// newest position instead of the first. Without a waiting "SliderMoving" entry nothing is added.
void SettingsAdjustments::scheduleRelease(const SettingControlEvent& e) {
    // Qt has no run-loop mode that waits for mouse tracking: the pending
    // release is replayed by the slider's own release signal (or at once
    // for a keyboard change, see onSliderValue). A global colour slider
    // keeps its own entry.
    if (e.sender && pendingRelease_.contains(e.sender) &&
        pendingRelease_.value(e.sender).type == "SliderMoving")
        pendingRelease_.insert(e.sender, e);
}

// Sends the last event through the normal path again under another type, with method, slot and
// value kept. This is where a drag is finally stored and gets its single history entry.
void SettingsAdjustments::sliderReleased(const SettingControlEvent& e) {
    SettingControlEvent stopped = e;
    stopped.type = "SliderStopped";
    handleSettingControlChangeFor(stopped);
}

// Brings the controls in line with a value the user has just set, touching only those that did not
// cause the change. showSlot is the counterpart for loading whole blocks and sets everything.
void SettingsAdjustments::updateControlFromSettingValue(float v, const SettingControlEvent& e) {
    if (e.method < 1 || e.method > 19 || e.slot < 0 || e.slot > 59) return;
    // The null sender makes this a display update only; with a sender the function would store
    // slot 5 and ask for a preview itself.
    if (e.method == 1 && e.slot == 5) updateLightingEffectModeButtons(int(v), nullptr);
    const adj::ControlRow* row = adj::controlFor(e.method, e.slot);
    if (!row) {
        AppPaths::logLine(adj::isTableMethod(e.method)
                              ? QString("nothing for key: Param%1").arg(e.slot)
                              : "nothing for key: " + methodKey(e.method));
        return;
    }
    const double pos = adj::sliderFromSetting(e.method, e.slot, v);
    const double text = adj::textFromSetting(e.method, e.slot, v);
    // Neither a typed number nor a double click leaves slider and field in agreement, so both are
    // set, the field also to bring a corrected or rounded value into view.
    if (e.type == "DisplayedText" || e.type == "SliderDoubleClicked") {
        if (row->kind == adj::ControlKind::Slider) {
            setSliderPosition(slider(row->control), pos);
            setFieldValue(textField(row->text), e.method, e.slot, text);
        }
    } else if (e.type == "SliderMoving") {
        // The slider is under the user's hand during a drag, so only its number is written. Some
        // sliders have no field.
        if (row->text) setFieldValue(textField(row->text), e.method, e.slot, text);
    } else if (e.type == "ItemSelected" && row->kind == adj::ControlKind::Menu) {
        if (e.slot == 52) updateIndexSelectedEV(v);
    } else if (e.type == "CheckBox") {
        // The check box of slot 16 in method 1 works the other way round: a value above 0 means
        // slider mode and an unchecked box, 0 means the preset buttons and a checked box.
        if (e.method == 1 && e.slot == 16) {
            switchLightingEffectMode(v > 0);
            if (QCheckBox* c = checkBox(row->control)) {
                const QSignalBlocker block(c);
                c->setChecked(!(v > 0));
            }
        } else if (QCheckBox* c = checkBox(row->control)) {
            const QSignalBlocker block(c);
            c->setChecked(v > 0);
        }
    }
}

// A slider counts whole ticks while the tables work with positions. With 10 ticks a unit, position
// 2.5 becomes 25; a missing "ticks" property counts as 1. Signals are blocked so that a value set
// from code is not taken for a move by the user.
void SettingsAdjustments::setSliderPosition(WQSlider* s, double position) {
    if (!s) return;
    const int ticks = std::max(1, s->property("ticks").toInt());
    const QSignalBlocker block(s);
    s->setValue(int(std::lround(position * ticks)));
}

// Writes a number in the format of its control row. Slot 51 is first converted for display,
// because the blending opacity reads differently in a selection. Signals are blocked so that the
// text does not come back as typed input.
void SettingsAdjustments::setFieldValue(QLineEdit* field, int method, int slot, double text) {
    if (!field) return;
    const adj::ControlRow* row = adj::controlFor(method, slot);
    if (slot == 51) text = adj::shownBlendingOpacity(text, selectionMode());
    const QSignalBlocker block(field);
    field->setText(adj::formatValue(row ? row->format : adj::NumberFormat::None, text));
}

void SettingsAdjustments::showSlot(int method, int slot, float v) {
    const adj::ControlRow* row = adj::controlFor(method, slot);
    if (!row) return;
    switch (row->kind) {
        case adj::ControlKind::Slider:
            setSliderPosition(slider(row->control), adj::sliderFromSetting(method, slot, v));
            setFieldValue(textField(row->text), method, slot,
                          adj::textFromSetting(method, slot, v));
            break;
        case adj::ControlKind::CheckBox:
            if (method == 1 && slot == 16) {
                switchLightingEffectMode(v > 0);
                if (QCheckBox* c = checkBox(row->control)) {
                    const QSignalBlocker block(c);
                    c->setChecked(!(v > 0));
                }
            } else if (QCheckBox* c = checkBox(row->control)) {
                const QSignalBlocker block(c);
                c->setChecked(v > 0);
            }
            break;
        case adj::ControlKind::LightingButtons:
            updateLightingEffectModeButtons(int(v), nullptr);
            break;
        case adj::ControlKind::Menu:
            if (slot == 52) updateIndexSelectedEV(v);
            break;
    }
}

// Shows the active block in the method's controls; nothing is stored. With flags 0 all rows are
// considered, bit 1 limits the update to the three sliders of the chosen colour, bit 2 to the
// blending slots 51 and 52. With both bits a slot has to pass both tests.
void SettingsAdjustments::bulkUpdateControlsForMethod(int method, int flags) {
    if (!adj::isTableMethod(method)) return;
    QByteArray active = getActiveSettingValues(method);
    if (active.size() < adj::kSlots * 4) return;
    const float* v = reinterpret_cast<const float*>(active.constData());
    QList<int> keep;
    // The slots of the chosen colour are looked up once here. Colour 0 stands for the global
    // sliders, which have a temperature where the single colours have a hue.
    if (flags & 1) {
        for (const char* kind :
             {"Saturation", "Brightness", selectedColor_ == 0 ? "Temperature" : "Hue"})
            keep << adj::indexColorSetting(kind, selectedMethod_, selectedColor_);
    }
    for (const adj::ControlRow& row : adj::controlRows(method)) {
        const int slot = row.slot;
        if ((flags & 1) && !keep.contains(slot)) continue;
        if ((flags & 2) && slot != 51 && slot != 52) continue;
        // The individual colour sliders show the chosen colour's slot only.
        if (slot > 20 && slot < 50 && slot % 10 != selectedColor_) continue;
        showSlot(method, slot, v[slot]);
    }
    // The colour views whose settings are not neutral.
    adjustColorMenuListItems();
}

// Puts a slider back to its default by way of handleSettingControlChangeFor, so the reset is
// stored, previewed and added to the history like an edit. The default arrives in ticks: 50 with
// 10 ticks a unit is position 5, which is then converted to the setting.
void SettingsAdjustments::sliderDoubleClicked(QObject* s, double defaultTicks) {
    if (doubleClicking_ == s) doubleClicking_.clear();
    if (!adj::isTableMethod(selectedMethod_)) return;
    auto* ws = qobject_cast<WQSlider*>(s);
    // The notification reaches all open windows, and object names repeat between them. Looking the
    // name up again and comparing pointers rejects a slider of another window.
    if (!ws || slider(ws->objectName()) != ws) return;
    const int ticks = std::max(1, ws->property("ticks").toInt());
    for (const adj::ControlRow& row : adj::controlRows(selectedMethod_)) {
        if (row.kind != adj::ControlKind::Slider || ws->objectName() != row.control) continue;
        int slot = row.slot;
        // The row found first may belong to another colour that uses the same slider, so its last
        // digit is replaced: slot 31 with colour 4 chosen becomes 34. With no single colour chosen
        // the row is passed over.
        if (slot > 20 && slot < 50) {
            if (selectedColor_ < 1) continue;
            slot = slot / 10 * 10 + selectedColor_;
        }
        // The slider's default is a position; the stored value is the
        // setting it stands for.
        const double position = defaultTicks / ticks;
        const float value = adj::settingFromSlider(selectedMethod_, slot, position);
        handleSettingControlChangeFor(
            {selectedMethod_, slot, "SliderDoubleClicked", double(value), ws});
        // A colour slider back at its default may leave its colour neutral.
        if (index_is_color_param(selectedMethod_, slot)) adjustColorMenuListItems();
        return;
    }
}

// Has two uses. With a null sender it only checks the button of `preset`, as the display functions
// need; with a sender it also stores the choice in slot 5, clears the preset name and asks for a
// preview.
void SettingsAdjustments::updateLightingEffectModeButtons(int preset, QObject* sender) {
    for (size_t k = 0; k < smoothingButtons_.size(); ++k) {
        const QSignalBlocker block(smoothingButtons_[k]);
        smoothingButtons_[k]->setChecked(int(k) == preset);
    }
    if (!sender) return;
    QByteArray block = storedSettings(1);
    // Without a complete stored block of method 1 the click changes nothing but the buttons.
    if (block.size() < adj::kSlots * 4) return;
    block.detach();
    floatsOf(block)[5] = float(preset);
    // Stored where every other action stores (the selection's block in a
    // selection), from the settings the other actions read.
    QByteArray active = getActiveSettingValues(1);
    if (active.size() >= adj::kSlots * 4) {
        active.detach();
        floatsOf(active)[5] = float(preset);
        block = active;
    }
    updateBaseOrSelectionHdrRenderingParam(1, block);
    setCurrentPresetName(QString());
    sendRefreshPreviewRequestFor(selectedMethod_, false);
}

// Swaps the preset buttons for the continuous slider or back. It changes only what is shown: the
// caller stores slot 16, and the blocked signals keep the check box from reporting a change of its
// own.
void SettingsAdjustments::switchLightingEffectMode(bool sliderMode) {
    if (QCheckBox* c = checkBox("chkCont")) {
        const QSignalBlocker block(c);
        c->setChecked(!sliderMode);
        c->setText(sliderMode ? tr(" Lighting Effects Mode") : tr(" Lighting Effects"));
    }
    if (WQSlider* s = slider("sldSmoothingCont")) {
        s->setEnabled(sliderMode);
        s->setVisible(sliderMode);
    }
    if (QLineEdit* t = textField("txtSmoothing")) t->setVisible(sliderMode);
    for (QPushButton* b : smoothingButtons_) b->setEnabled(!sliderMode);
    if (!smoothingButtons_.empty())
        smoothingButtons_.front()->parentWidget()->setVisible(!sliderMode);
    // The buttons and the slider differ in height: the sections below follow.
    if (isWindowLoaded()) adjustHeightScrollableSections();
}

// ---------------------------------------------------------------- method choice

QStringList SettingsAdjustments::methodMenuItems() const {
    // Without a document the menu is built as for a single photograph.
    const MyDocument* d = doc();
    return adj::methodMenuTitles(d ? d->imagesCount() : 1, hasExposuresDerivedFromSingleRaw_,
                                 isSetPresetForBatchPlugin_);
}

// Each entry is shown translated but carries its untranslated title as item data. Lookups go
// through findData with that title, so they work in every language.
void SettingsAdjustments::populateMethodMenuList() {
    if (!cmbMethod_) return;
    const QSignalBlocker block(cmbMethod_);
    cmbMethod_->clear();
    // The hyphen line parts the tone-mapping methods from the fusions; it
    // is drawn as a separator, so it can not be chosen.
    for (const QString& t : methodMenuItems()) {
        // methodForTitle gives 1 for the hyphen line too, so an answer of 1 for a title that is
        // not method 1's own name marks the separator.
        if (adj::methodForTitle(t) == 1 && t != adj::methodName(1))
            cmbMethod_->insertSeparator(cmbMethod_->count());
        else
            cmbMethod_->addItem(tr(t.toUtf8().constData()), t);
    }
}

// Answers whether the caller may go on. True means there was nothing to discard or the user
// agreed, and the selections are then gone; on false the caller has to leave its state as it was.
// The question is modal, so this does not return before it is answered.
bool SettingsAdjustments::hasResetSelectiveAdjustments(const QString& reason) {
    if (selectionParametersList_.isEmpty()) return true;
    QString info;
    if (reason == "NewMethod")
        info =
            tr("Changing the HDR method will discard the selective adjustments you made with "
               "the Brush or Lasso Tool. Do you want to continue?");
    else if (reason == "PreviousSession")
        info =
            tr("Returning to the settings of the previous session will discard the selective "
               "adjustments you made with the Brush or Lasso Tool. Do you want to continue?");
    else if (reason == "Undo")
        info =
            tr("The Undo operation will return to a previous Preset and discard the selective "
               "adjustments you made with the Brush or Lasso Tool. Do you want to continue?");
    else
        info =
            tr("You have selected a new Preset. Updating the image with the new Preset will "
               "discard the selective adjustments you made with the Brush or Lasso Tool. Do "
               "you want to continue?");
    QMessageBox box(QMessageBox::Warning, tr("Selective adjustments will be discarded"),
                    tr("Selective adjustments will be discarded"), QMessageBox::NoButton,
                    isWindowLoaded() ? window() : nullptr);
    box.setObjectName("selectiveAlert");
    box.setInformativeText(info);
    QPushButton* ok = box.addButton(tr("OK"), QMessageBox::AcceptRole);
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.exec();
    // Closing the box in some other way than with OK counts as a refusal.
    if (box.clickedButton() != ok) return false;
    setSelectionParametersList({});
    if (preview_) preview_->resetSelections();
    return true;
}

// The user's choice of a method: it takes the settings last used with that method, or its defaults
// when none of full size are saved, and then loads the whole window from them.
void SettingsAdjustments::setMethod(const QString& title) {
    // The menu already shows the new title when this runs, so a refusal has to set it back; the
    // blocked signals keep that from asking again.
    if (!hasResetSelectiveAdjustments("NewMethod")) {
        // Back to the method still shown.
        if (cmbMethod_) {
            const QSignalBlocker block(cmbMethod_);
            const int i = cmbMethod_->findData(adj::methodName(selectedMethod_));
            if (i >= 0) cmbMethod_->setCurrentIndex(i);
        }
        return;
    }
    const int m = adj::methodForTitle(title);
    const QVariant stored = UserDefaults::standard().objectForKey(previousKey(m));
    if (stored.toByteArray().size() >= adj::kSlots * 4) {
        // The name shown belongs to the settings shown: the preset of the
        // method they equal, else none (the menu then shows "Unlisted").
        setCurrentPresetName(presetNameForSettings(m, stored.toByteArray()));
        // Read back from the user's defaults file: held to the method's
        // ranges like every other stored block.
        updateBaseOrSelectionHdrRenderingParam(m,
                                               adj::validatedPresetData(stored.toByteArray(), m));
    } else {
        setCurrentPresetName(tr(adj::presetNameForDefaultMethod(m).toUtf8().constData()));
        updateBaseOrSelectionHdrRenderingParam(m, adj::defaultBlock(m));
    }
    // Needs the block stored just before, since controls, preview request and history entry are
    // all read from it.
    handleBulkSettingsUpdateForMethod(m, true);
}

// Shows the page of a method and sets up its shared sliders, but not their values;
// handleBulkSettingsUpdateForMethod loads those afterwards.
void SettingsAdjustments::prepareInterfaceForMethod(int method) {
    if (!tabMethod_) return;
    if (pageOfMethod_.contains(method)) {
        tabMethod_->setCurrentIndex(pageOfMethod_.value(method));
        // Each method's page is as tall as its own controls.
        for (int i = 0; i < tabMethod_->count(); ++i) {
            QWidget* page = tabMethod_->widget(i);
            const bool shown = i == tabMethod_->currentIndex();
            // A stacked widget sizes itself by its largest page. Pages with the Ignored policy
            // drop out of that, so a short page does not inherit the height of a tall one.
            page->setSizePolicy(QSizePolicy::Preferred,
                                shown ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        }
        tabMethod_->updateGeometry();
        // The settings' scroll view takes the new page's height, and the
        // sections below follow it up or down.
        if (isWindowLoaded()) adjustHeightScrollableSections();
        // The new settings are read from their top.
        if (scrollView_ && scrollView_->verticalScrollBar())
            scrollView_->verticalScrollBar()->setValue(0);
    } else
        AppPaths::logLine(QString("Could not select tab view item with method:  %1").arg(method));
    // The shared colour sliders take the defaults of the method shown.
    const QByteArray def = adj::defaultBlock(method);
    const float* d = reinterpret_cast<const float*>(def.constData());
    const std::pair<const char*, const char*> global[] = {{"sldGlobalSaturation", "Saturation"},
                                                          {"sldGlobalBrightness", "Brightness"},
                                                          {"sldGlobalTemperature", "Temperature"}};
    for (auto [name, kind] : global) {
        WQSlider* s = slider(name);
        if (!s) continue;
        const int slot = adj::indexColorSetting(kind, method, 0);
        const int ticks = std::max(1, s->property("ticks").toInt());
        // The slider wants its default in ticks: 0.5 with 10 ticks a unit becomes 5. A method
        // without this colour slot gets 0. sliderDoubleClicked divides by the same ticks again.
        s->setDefaultValue(float((slot >= 0 ? d[slot] : 0.0f) * ticks));
    }
}

// Loads the window for a method whose block is already stored: menu, page, controls, preset marks,
// preview and, if asked, the history. Undo and redo pass false, as a new entry would disturb the
// history they are moving through.
void SettingsAdjustments::handleBulkSettingsUpdateForMethod(int method, bool addToHistory) {
    if (isMainAdjustmentWindow() && cmbMethod_) {
        populateMethodMenuList();
        const int i = cmbMethod_->findData(adj::methodName(method));
        if (i >= 0) {
            const QSignalBlocker block(cmbMethod_);
            cmbMethod_->setCurrentIndex(i);
        }
    }
    prepareInterfaceForMethod(method);
    if (auto* name = qobject_cast<QLabel*>(controls_.value("lblMethodName")))
        name->setText(tr(adj::methodName(method).toUtf8().constData()));
    // Has to be set before the calls below: the preview request is made for selectedMethod_, not
    // for the method passed to it.
    selectedMethod_ = method;
    bulkUpdateControlsForMethod(method, 0);
    refreshPresetSelections();
    if (isMainAdjustmentWindow()) sendRefreshPreviewRequestFor(method, false);
    if (addToHistory) addToDoneHistory(method);
    // Settings that blend a photograph in show the section that says so.
    const QByteArray settings = storedSettings(method);
    // Slot 51 is the blending opacity, so a value above 0 opens the section. It is only opened
    // here; one the user has open stays open with settings that blend nothing in.
    if (!displayStateSectionBlending_ && settings.size() >= adj::kSlots * 4 &&
        reinterpret_cast<const float*>(settings.constData())[51] > 0)
        openOrCloseBlending(true);
}

// ---------------------------------------------------------------- initial settings

QStringList SettingsAdjustments::automationToneMappingSettings() const {
    // The settings a plug-in host sent, as text parts with the method number first, or an empty
    // list outside a run. It works only after takePluginRun has moved the wait state to 2.
    const auto& hooks = DocumentSaving::applicationHooks();
    if (!hooks.automationWaitAction || hooks.automationWaitAction() != 2) return {};
    const QString text = automationDico().value("tmSettingsFromPsPlugin").toString();
    const QStringList items = text.split(':');
    // Splitting an empty text still gives one part, so the count is logged as 0 for it. The
    // expected 61 parts are the method and its 60 values.
    AppPaths::logLine(QString("automationToneMappingSettings - settingArrays: %1 (vs 61)")
                          .arg(text.isEmpty() ? 0 : items.size()));
    int method = 0;
    QByteArray block;
    // Outside input: only a text naming a method of the table with numbers
    // in every used place is taken.
    if (!adj::parseHostSettings(text, isToneMappingOnly_, &method, &block)) return {};
    return items;
}

// Decides the method, colour view and preset name the window opens with. The batch panel takes the
// method from the settings it was given; otherwise a preset file of a batch run, the host's
// settings or the last session decide, and host settings go before the last session.
void SettingsAdjustments::chooseInitialMethod() {
    UserDefaults& d = UserDefaults::standard();
    if (isBatchSettingsPanel()) {
        if (!currentCustomSettingsDico_.isEmpty()) {
            const int m = currentCustomSettingsDico_.value("PresetMethod").toInt();
            // toInt gives 0 for a missing key, which would pass as method 0, so the key itself is
            // tested as well.
            if (m >= 0 && m <= 19 && currentCustomSettingsDico_.contains("PresetMethod"))
                selectedMethod_ = m;
            isToneMappingOnly_ = currentCustomSettingsDico_.value("IsSinglePhoto").toInt() == 1;
        }
        return;
    }
    // Mode 1, also used when nothing is saved, opens with the last session's method and preset.
    // Other modes keep the current method with "Detailed".
    int mode =
        d.hasKey("ToneMappingInitSettings") ? int(d.integerForKey("ToneMappingInitSettings")) : 1;
    QString name = "Detailed";
    if (isSetPresetForBatchPlugin_) {
        // Keeps the last session from replacing the method of the preset file the batch run names.
        mode = 0;
        const QString path = automationDico().value("xmpPresetPath").toString();
        if (!path.isEmpty() && QFileInfo(path).suffix().compare("xmp", Qt::CaseInsensitive) == 0) {
            const int m = parse_xmp(QFile::encodeName(path).constData(), -1, nullptr);
            // Fusions, numbered above 9, are refused when only tone mapping is possible, as are
            // methods outside the table. The file then changes neither the method nor the name.
            if (m >= 1 && !(m > 9 && isToneMappingOnly_) && adj::isTableMethod(m)) {
                selectedMethod_ = m;
                name = QFileInfo(path).completeBaseName();
                for (const QVariant& e : MiscUtilsPresets::factoryPresetsListArr()) {
                    const QVariantMap entry = e.toMap();
                    // Factory presets can have a file name that differs from the name shown. The
                    // menu knows the shown one, so the file's base name is translated when the
                    // list has it.
                    if (entry.value("PresetName").toString() != name &&
                        entry.value("PresetFileName").toString() == name)
                        name = entry.value("PresetName").toString();
                }
            }
        }
    }
    const QStringList host = automationToneMappingSettings();
    if (mode == 1 || !host.isEmpty()) {
        // Settings sent by a host belong to no preset, so the name stays empty for them.
        name = host.isEmpty() ? d.stringForKey("LastUsedPreset") : QString();
        QString method;
        if (!host.isEmpty())
            method = host.first();
        else if (d.hasKey("LastUsedMethod"))
            method = d.stringForKey("LastUsedMethod");
        if (!method.isEmpty()) {
            int y = method.trimmed().toInt();
            int color = 0;
            if (d.hasKey("LastUsedColorView") && d.integerForKey("LastUsedColorView") >= 0)
                color = int(d.integerForKey("LastUsedColorView"));
            const MyDocument* document = doc();
            // A fusion needs the small source images and the dump of the full ones. If either is
            // missing, or there is no document, a saved fusion can not be used.
            const bool fusionData = document && !document->lowResSourceImages().isEmpty() &&
                                    !document->sourceImagesDumpPath().isEmpty();
            // The saved number may come from a document with other possibilities. A fusion without
            // its data, or a number outside the table, falls back to method 1 with "Detailed" and
            // the global colour view.
            if ((y > 9 && (!fusionData || isToneMappingOnly_)) || !adj::isTableMethod(y)) {
                name = "Detailed";
                y = 1;
                color = 0;
            }
            selectedMethod_ = y;
            selectedColor_ = color;
        }
    }
    currentPresetName_ = name;
}

// Fills the map with one block for each method: the defaults, except for at most one method that
// takes saved or supplied settings. In the batch panel that one is selectedMethod_, so
// chooseInitialMethod has to run first.
void SettingsAdjustments::buildInitialSettingValuesDico() {
    UserDefaults& d = UserDefaults::standard();
    const int mode =
        d.hasKey("ToneMappingInitSettings") ? int(d.integerForKey("ToneMappingInitSettings")) : 1;
    bool hasOverride = false;
    int overrideMethod = 0;
    QByteArray overrideBlock;
    if (isSetPresetForBatchPlugin_) {
        const QString path = automationDico().value("xmpPresetPath").toString();
        if (!path.isEmpty() && QFileInfo(path).suffix().compare("xmp", Qt::CaseInsensitive) == 0) {
            const QByteArray p = QFile::encodeName(path);
            const int m = parse_xmp(p.constData(), -1, nullptr);
            // Starts zeroed, so a slot the preset file does not set reads as 0 and not as leftover
            // memory.
            QByteArray b(adj::kSlots * 4, '\0');
            if (m >= 1 && parse_xmp(p.constData(), m, floatsOf(b)) >= 1) {
                hasOverride = true;
                overrideMethod = m;
                overrideBlock = b;
            }
        }
    } else if (!automationToneMappingSettings().isEmpty()) {
        hasOverride =
            adj::parseHostSettings(automationDico().value("tmSettingsFromPsPlugin").toString(),
                                   isToneMappingOnly_, &overrideMethod, &overrideBlock);
    }
    QVariantMap dico;
    for (int a : adj::methods()) {
        QByteArray candidate;
        if (isMainAdjustmentWindow()) {
            const bool hasC = hasOverride || d.hasKey("LastUsedMethod");
            const int c = hasOverride ? overrideMethod : int(d.integerForKey("LastUsedMethod"));
            // Only the method last used, or the one named by the override, can take its saved
            // block. If method 2 was last used, the others start from their defaults even when
            // they have saved settings; setMethod picks those up when the user changes to them.
            const bool useDefaults = !hasC || c != a || (!hasOverride && mode != 1);
            if (!useDefaults) {
                const QByteArray source =
                    hasOverride ? overrideBlock : d.objectForKey(previousKey(a)).toByteArray();
                if (source.size() >= adj::kSlots * 4)
                    candidate = adj::validatedPresetData(source, c);
            }
            // Applies to restored settings only, never to the defaults: when jMax_ is larger than
            // iMax_, slot 15 of methods 1, 3, 4 and 15 and slot 7 of method 10 start at 0,
            // whatever was saved.
            if (jMax_ > iMax_ && candidate.size() >= adj::kSlots * 4) {
                if (a == 1 || a == 3 || a == 4 || a == 15) floatsOf(candidate)[15] = 0;
                if (a == 10) floatsOf(candidate)[7] = 0;
            }
        } else if (!currentCustomSettingsDico_.isEmpty() && a == selectedMethod_) {
            candidate = currentCustomSettingsDico_.value("PresetParam").toByteArray();
            // An incomplete block from the batch window is dropped, and the defaults then take its
            // place.
            if (candidate.size() < adj::kSlots * 4) candidate.clear();
        }
        const bool use = !candidate.isEmpty() && mode == 1;
        dico.insert(methodKey(a), use ? candidate : adj::defaultBlock(a));
    }
    // "Fusion/2 images" renders the two photographs the lists show.
    dico.insert(methodKey(13), withFusion2Choice(dico.value(methodKey(13)).toByteArray()));
    setSettingValuesDico(dico);
}

// Remembers the session for the next start. If the method has no settings its old key is removed,
// so that stale ones are not restored. A batch preset run leaves the last preset name alone. The
// file is written at once, as the destructor calls this and can not wait for a timer.
void SettingsAdjustments::saveHdrSettingsInPref() {
    UserDefaults& d = UserDefaults::standard();
    d.setObject("LastUsedMethod", selectedMethod_);
    const QByteArray s = storedSettings(selectedMethod_);
    if (s.isEmpty())
        d.removeObject(previousKey(selectedMethod_));
    else
        d.setObject(previousKey(selectedMethod_), s);
    if (!isSetPresetForBatchPlugin_) d.setObject("LastUsedPreset", currentPresetName_);
    d.synchronize();
}

// Marks the current preset in the menu and in the thumbnails. A batch preset run shows no choice
// in the menu, and the thumbnails are told only once they are loaded.
void SettingsAdjustments::refreshPresetSelections() {
    selectPresetMenuItem(isSetPresetForBatchPlugin_ ? QString() : currentPresetName_);
    if (hasLoadedPresetThumbs_)
        NotificationCenter::defaultCenter().post(NotificationName::kPresetItemSelected, this,
                                                 {{"presetLabel", currentPresetName_}});
}

// Records the stored block with the preset name, so both have to be up to date before the call.
// Nothing is recorded while a selection tool is active: an entry holds only base settings and
// could not bring back a selection's.
void SettingsAdjustments::addToDoneHistory(int method) {
    if (preview_ && preview_->selectiveAdjustmentType() > 0) return;
    const QByteArray s = storedSettings(method);
    if (s.isEmpty()) return;
    history_.addDone({method, QByteArray(s.constData(), s.size()), currentPresetName_});
    if (QAbstractButton* b = undoButton()) b->setEnabled(history_.canUndo());
    if (QAbstractButton* b = redoButton()) b->setEnabled(history_.canRedo());
}

// Looks at the target first, applies it, and moves the history only at the end, so a refused
// question or an empty entry leaves the history where it was. The question comes up only when the
// step changes the method.
void SettingsAdjustments::setUndo() {
    const auto e = history_.undoTarget();
    if (!e || e->settings.isEmpty()) return;
    if (e->method != selectedMethod_ && !hasResetSelectiveAdjustments("Undo")) return;
    // Through the setter: a batch preset run titles its button after it.
    setCurrentPresetName(e->presetName);
    updateBaseOrSelectionHdrRenderingParam(e->method, e->settings);
    handleBulkSettingsUpdateForMethod(e->method, false);
    history_.commitUndo();
    if (QAbstractButton* b = redoButton()) b->setEnabled(history_.canRedo());
    if (QAbstractButton* b = undoButton()) b->setEnabled(history_.canUndo());
}

// Follows the same order as setUndo: look, apply, then commit. The buttons are updated after the
// commit, because canUndo and canRedo depend on the new place in the history.
void SettingsAdjustments::setRedo() {
    const auto e = history_.redoTarget();
    if (!e || e->settings.isEmpty()) return;
    setCurrentPresetName(e->presetName);
    updateBaseOrSelectionHdrRenderingParam(e->method, e->settings);
    handleBulkSettingsUpdateForMethod(e->method, false);
    history_.commitRedo();
    if (QAbstractButton* b = undoButton()) b->setEnabled(history_.canUndo());
    if (QAbstractButton* b = redoButton()) b->setEnabled(history_.canRedo());
}

// ---------------------------------------------------------------- preview requests

void SettingsAdjustments::sendRefreshPreviewRequestFor(int method, bool continuous, int) {
    QVariantMap request;
    {
        // Held only to take the snapshot: the render runs on the preview's
        // queue, never under this lock.
        QMutexLocker locker(&lock_);
        // Tested under the lock that setNeedToClose takes, so a window about to close does not
        // start another rendering.
        if (!isMainAdjustmentWindow() || needToClose_) return;
        const QByteArray settings = storedSettings(method);
        if (settings.isEmpty()) return;
        request = {{"tmMethod", method},
                   {"baseHdrRenderingParamData", settings},
                   {"isSameCoreHdrParam", isSameCoreHdrParam_ ? 1 : 0},
                   {"needsBlendingOnly", needsBlendingOnly_ ? 1 : 0},
                   {"RefreshLoupeOnly", chkRefresh_ && chkRefresh_->isChecked() ? 1 : 0},
                   {"isInit", isInit_ ? 1 : 0}};
        // Counts for one request only. It is cleared in the same locked section that read it, so a
        // flag set meanwhile from another thread under the lock is not lost.
        needsBlendingOnly_ = false;
    }
    if (nibType() == 1 && preview_) preview_->updateTMPreview(request);
    if (continuous) return;
    refreshPresetSelections();
    UserDefaults& d = UserDefaults::standard();
    // Saved with each such request, so setMethod finds the latest settings when the user leaves
    // this method and comes back.
    d.setObject(previousKey(method), request.value("baseHdrRenderingParamData"));
    // Methods below 10 are tone mapping, the rest fusions, and each group remembers its own last
    // method: 3 goes to the first key, 10 to the second.
    d.setObject(selectedMethod_ < 10 ? "LastTonemappingMethod" : "LastFusionMethod",
                selectedMethod_);
    // Written out once the changes pause: a drag asks for many requests, and
    // writing the file for each would cost the window more than a frame.
    if (!syncTimer_) {
        syncTimer_ = new QTimer(this);
        syncTimer_->setSingleShot(true);
        syncTimer_->setInterval(300);
        connect(syncTimer_, &QTimer::timeout, this, [] { UserDefaults::standard().synchronize(); });
    }
    // Starting a running timer restarts it, so the file is written 300 ms after the last request.
    // If the window goes before that, the destructor's save writes it instead.
    syncTimer_->start();
}

// Always asks for the method now selected, so selectedMethod_ has to be up to date before the
// call.
void SettingsAdjustments::sendRefreshPreviewRequestFor(int, bool) {
    sendRefreshPreviewRequestFor(selectedMethod_, false,
                                 chkRefresh_ && chkRefresh_->isChecked() ? 1 : 0);
}

// ---------------------------------------------------------------- the batch panel

void SettingsAdjustments::panelAnswer(int code) {
    // Code 1 accepts the panel. The answer is put together before the panel ends, so that it is
    // ready when the batch window goes on. A blend menu with no choice has index -1, which is
    // handed over as 0.
    if (code == 1) {
        // Without settings for the method the batch window gets back what
        // it handed in.
        const QByteArray s = storedSettings(selectedMethod_);
        const auto* blendWith = qobject_cast<QComboBox*>(controls_.value("cmbBlendWith"));
        if (!s.isEmpty())
            currentCustomSettingsDico_ = {
                {"PresetMethod", selectedMethod_},
                {"PresetParam", s},
                {"IndexBlendWithPhoto", blendWith ? std::max(0, blendWith->currentIndex()) : 0}};
    }
    // A modal run has to be ended with the code, since its caller waits for it; a panel shown
    // without one is simply closed.
    if (isRunningModal())
        stopModalWithCode(code);
    else
        close();
}
