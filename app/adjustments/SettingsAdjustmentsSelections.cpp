// The adjustments window's side of selective adjustments: the brush-tool
// session (the brush and lasso panel, opened for colour or blending
// selections), one settings block per selection in the selection list, the
// removal of selections and the controls a session leaves usable. The
// selection map, the strokes and their rendering belong to the preview.
//
// While a session is open the settings pipeline reads and writes the last
// block of the list (`selectionMode`); the list is handed to the preview,
// which copies it on the GUI thread for each render.
#include "SettingsAdjustments.h"
#include "OwnerWindow.h"

#include "AppPaths.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "ShellControllers.h"
#include "SmallViews.h"
#include "WQPreview.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>

#include <algorithm>

namespace {

float* floatsOf(QByteArray& b) {
    return reinterpret_cast<float*>(b.data());
}

// The view shown by a tab outlet (a tab view or a stack of pages).
QWidget* selectedTabView(QWidget* tabs) {
    if (auto* t = qobject_cast<QTabWidget*>(tabs)) return t->currentWidget();
    if (auto* s = qobject_cast<QStackedWidget*>(tabs)) return s->currentWidget();
    return nullptr;
}

void selectFirstTab(QWidget* tabs) {
    if (auto* t = qobject_cast<QTabWidget*>(tabs); t && t->count() > 0) t->setCurrentIndex(0);
    if (auto* s = qobject_cast<QStackedWidget*>(tabs); s && s->count() > 0) s->setCurrentIndex(0);
}

// An undo walk that keeps answering "IsNotLastInSelection" removes one
// stroke per answer; no history holds this many, so a walk past it is a
// fault of the preview and is cut short rather than left to spin.
constexpr int kMaxUndoSteps = 1 << 20;

}  // namespace

QAbstractButton* SettingsAdjustments::brushToolButton(int type) const {
    return qobject_cast<QAbstractButton*>(
        outlet(type == 2 ? "btnBrushToolBlending" : "btnBrushToolColor"));
}

bool SettingsAdjustments::isOwnBrushToolSender(const void* sender) const {
    // Requests come from the panel of this window's document, the preview
    // view or the preview controller; every adjustments window hears them,
    // so another document's requests are left to its own window.
    if (!sender) return true;
    if (previewView_ && sender == static_cast<const void*>(previewView_)) return true;
    if (preview_ && sender == dynamic_cast<const void*>(preview_.get())) return true;
    if (const MyDocument* d = doc())
        for (const WindowController* c : d->windowControllers())
            if (sender == dynamic_cast<const void*>(c)) return true;
    return false;
}

// ---------------------------------------------------------------- session

void SettingsAdjustments::clickBrushTool(QAbstractButton* sender) {
    MyDocument* d = doc();
    if (!sender || !d || !preview_) return;
    // One panel at a time: a second click only keeps its button on.
    if (d->hasWinCtrl("BrushTool") >= 0) {
        sender->setChecked(true);
        return;
    }
    const int type = sender == brushToolButton(1) ? 1 : 2;
    const int loupe = d->hasWinCtrl("TMPreviewLoupe");
    if (loupe >= 0 && loupe < int(d->windowControllers().size()))
        d->windowControllers()[size_t(loupe)]->close();

    auto made = ShellControllers::make(ShellControllers::shared().brushToolController);
    if (!made) {
        sender->setChecked(false);
        return;
    }
    made->setSelectiveAdjustmentType(type);
    made->setPreviewSize(preview_->getPreviewSize());
    made->setIsBilateralFilteredImageReady(preview_->isBilateralFilteredImageReady());
    IBrushToolController* panel = made.get();
    d->addWindowController(made.release());

    QWidget* panelWindow = panel->window();
    bool forceHideHelp = false;
    const QRect frame = brushToolFrame(panelWindow, type, &forceHideHelp);
    panel->positionWindowWithRect(frame, forceHideHelp);
    // A floating tool window: above the document's windows, the workflow
    // shortcuts window just below it.
    panelWindow->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    for (WindowController* c : WindowController::orderedControllers())
        if (c->windowNibName() == "Overview") {
            c->orderWindowBelow(panel);
            break;
        }
    d->showWindows();
    // The panel the user asked for takes the keyboard (its fields are typed
    // into) and the window manager's close key.
    panelWindow->activateWindow();
    sender->setChecked(true);

    preview_->setSelectiveAdjustmentType(type);
    preview_->setToolType(0);
    preview_->updatePreviewSize();
    if (previewView_) previewView_->setToolType(0);
    startNewSelection();
    if (previewView_) {
        previewView_->setShowMagnifCursor(false);
        previewView_->setIsSelectiveAdjustmentMode(true);
        previewView_->setSelectiveAdjustmentType(type);
        previewView_->update();
    }
    if (type == 2) setBlendingOpacityDefault(50);
    enableOrDisableAdjustmentControls(false, type == 2 ? "BrushToolBlending" : "BrushToolColor");
    preview_->setIsInBrushToolSession(true);
}

QRect SettingsAdjustments::brushToolFrame(QWidget* panel, int type, bool* forceHideHelp) {
    *forceHideHelp = false;
    QWidget* w = window();
    const QRect win = OwnerWindow::frameNow(w);
    // The panel's own size: as laid out, or as last sized by the user.
    QSize size = panel->testAttribute(Qt::WA_Resized) ? panel->size() : panel->sizeHint();
    if (size.isEmpty()) size = panel->size();
    // The panel stands on the settings column and leaves the controls of
    // the session in sight: in a blending session its lower edge is the
    // top of the blending section (the colour section, unused, goes under
    // it); in a colour session it hangs under the colour section, over the
    // blending and help sections, which close when the panel needs their
    // room; its own help goes when even that room is short.
    if (type == 2) {
        QWidget* blending = outlet("scrollBlending");
        int bottom = 0;
        if (blending && blending->isVisible())
            bottom = blending->mapToGlobal(QPoint(0, 0)).y();
        else if (scrollView_)
            bottom = scrollView_->mapToGlobal(QPoint(0, scrollView_->height())).y();
        else
            bottom = w->mapToGlobal(QPoint(0, w->height())).y();
        return QRect(QPoint(win.x(), std::max(0, bottom - size.height())), size);
    }
    QWidget* colors = outlet("boxSectionColor");
    const int end = scrollView_ ? scrollView_->mapToGlobal(QPoint(0, scrollView_->height())).y()
                                : w->mapToGlobal(QPoint(0, w->height())).y();
    auto top = [&] {
        return colors && colors->isVisible() ? colors->mapToGlobal(QPoint(0, colors->height())).y()
                                             : end - size.height();
    };
    // The room under the colour section, down to the end of the settings.
    auto room = [&] { return end - top(); };
    if (size.height() > room() && (displayStateSectionHelp_ || displayStateSectionBlending_)) {
        // Closed for the panel's time only: its end opens them again.
        if (!sectionsClosedForPanel_)
            sectionsClosedForPanel_ = {displayStateSectionHelp_, displayStateSectionBlending_};
        displayStateSectionHelp_ = false;
        displayStateSectionBlending_ = false;
        adjustHeightScrollableSections();
    }
    *forceHideHelp = size.height() > room();
    return QRect(QPoint(win.x(), std::max(0, top())), size);
}

void SettingsAdjustments::startNewSelection() {
    if (!preview_) return;
    const int type = preview_->selectiveAdjustmentType();
    if (type != 1 && type != 2) return;
    // Colour selections start from the method's defaults; blending ones too,
    // half blended with the photograph of the base exposure.
    QByteArray block = adj::defaultBlock(selectedMethod_);
    if (block.size() < adj::kSlots * 4) return;
    block.detach();
    if (type == 2) {
        floatsOf(block)[51] = 50;
        floatsOf(block)[52] = 0;
        QMutexLocker locker(&lock_);
        needsBlendingOnly_ = true;
    }
    QVariantList list = selectionParametersList_;
    list.append(block);
    setSelectionParametersList(list);
    setCurrentPresetName(QString());
    bulkUpdateControlsForMethod(selectedMethod_, type);
    if (type == 1) showFirstColorView();
    NotificationCenter::defaultCenter().post(
        "BrushToolEvent", this,
        {{"EventType", "AddSelection"},
         {"SelectionNumber", int(selectionParametersList_.size())},
         {"PreviousSelectionReversibility",
          preview_->hasReversiblePreviousSelection() ? "PreviousIsReversible" : "NotReversible"}});
}

void SettingsAdjustments::showFirstColorView() {
    selectFirstTab(outlet("tabColor"));
    if (auto* colors = qobject_cast<QComboBox*>(outlet("cmbColor")); colors && colors->count() > 0)
        colors->setCurrentIndex(0);
    selectedColor_ = 0;
}

void SettingsAdjustments::setBlendingOpacityDefault(double value) {
    if (auto* s = qobject_cast<WQSlider*>(outlet("sldBlendingOpacity")))
        s->setDefaultValue(float(value * std::max(1, s->property("ticks").toInt())));
}

void SettingsAdjustments::closeBrushToolNotif() {
    if (!preview_) return;
    const int type = preview_->selectiveAdjustmentType();
    // No session of this window is open (another document's panel closed).
    if (type == 0) return;
    // The panel's Redo goes with the panel.
    panelRedo_.clear();
    if (QAbstractButton* b = brushToolButton(type)) b->setChecked(false);
    if (type == 1) showFirstColorView();
    preview_->setSelectiveAdjustmentType(0);
    // The last selection never received a stroke: it goes; the others stay
    // for the final rendering.
    const int count = int(selectionParametersList_.size());
    if (count > 0 && preview_->getSelectionIndexLastBrushStroke() == count - 2) {
        QVariantList list = selectionParametersList_;
        list.removeLast();
        setSelectionParametersList(list);
    }
    if (previewView_) {
        previewView_->setIsSelectiveAdjustmentMode(false);
        previewView_->setSelectiveAdjustmentType(0);
        previewView_->update();
    }
    auto* show = qobject_cast<QAbstractButton*>(outlet("btnShowPreview"));
    if (!show || show->isChecked()) enableOrDisableAdjustmentControls(true, "any");
    preview_->setIsInBrushToolSession(false);
    bulkUpdateControlsForMethod(selectedMethod_, 0);
    setBlendingOpacityDefault(0);
    // The Blending and Help sections the panel closed for its room open
    // again as the user had them.
    if (sectionsClosedForPanel_) {
        displayStateSectionHelp_ = sectionsClosedForPanel_->help;
        displayStateSectionBlending_ = sectionsClosedForPanel_->blending;
        sectionsClosedForPanel_.reset();
        adjustHeightScrollableSections();
    }
}

void SettingsAdjustments::enableOrDisableAdjustmentControls(bool enable, const QString& type) {
    if (!isWindowLoaded()) return;
    MiscUtils skin;
    skin.setForceColorSchemeToDark(true);
    QList<QWidget*> views{tabMethod_ ? tabMethod_->currentWidget() : nullptr};
    for (const char* name : {"boxLS", "boxAdditional", "boxPresetMenu", "boxSectionHDR"})
        views << outlet(name);
    for (QWidget* v : views)
        if (v) skin.changeEnabilityControlsInView(v, enable);
    // The method and preset menus head the column in this window (the boxes
    // that hold them elsewhere): they follow the buttons.
    QList<QWidget*> buttons;
    for (const char* name :
         {"btnZoomThumbs", "btnTwoColumns", "btnUndo", "btnRedo", "cmbPresetCategory", "btnProcess",
          "btnPresetsBuiltin", "btnPresetsCustom", "cmbMethod", "cmbPreset"})
        buttons << outlet(name);
    // The zoom buttons come back as the preview has them: "+" stays off at
    // the largest size, where it could do nothing.
    const char* zoomButtons[] = {"btnZoomMinus", "btnZoomPlus", "btnFitToScreen"};
    for (const char* name : zoomButtons)
        if (QWidget* b = outlet(name)) b->setEnabled(enable);
    if (enable && preview_) preview_->refreshResizingControls();
    if (QWidget* thumbs = outlet("scrollThumbnails")) {
        const auto subs = thumbs->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        buttons << (subs.size() > 1 ? subs.front() : thumbs);
    }
    for (QWidget* b : buttons)
        if (b) b->setEnabled(enable);
    // Controls that stay off whatever the session: the 360-degree boxes of
    // a portrait image.
    if (enable && jMax_ > iMax_)
        for (const char* name :
             {"chkPano", "chkTM3Pano360", "chkTM4Pano360", "chkAdjust360", "chkRealistic360"})
            if (QWidget* c = outlet(name)) c->setEnabled(false);
    // Undo and redo also follow the history once enabled again.
    if (enable) {
        if (QAbstractButton* b = undoButton()) b->setEnabled(history_.canUndo());
        if (QAbstractButton* b = redoButton()) b->setEnabled(history_.canRedo());
    }
    if (enable || type != "BrushToolColor") {
        for (QWidget* v : {selectedTabView(outlet("tabColor")), outlet("boxSectionColor")})
            if (v) skin.changeEnabilityControlsInView(v, enable);
    }
    if (enable || type != "BrushToolBlending") {
        QWidget* blending = nullptr;
        if (auto* area = qobject_cast<QScrollArea*>(outlet("scrollBlending")))
            blending = area->widget();
        else if (QWidget* s = outlet("scrollBlending")) {
            const auto subs = s->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            if (!subs.isEmpty()) blending = subs.front();
        }
        if (blending) skin.changeEnabilityControlsInView(blending, enable);
    }
}

// ---------------------------------------------------------------- requests

void SettingsAdjustments::handleBrushToolActionsNotif(const QVariantMap& userInfo) {
    if (userInfo.isEmpty() || !userInfo.contains("requestedAction")) return;
    const QString action = userInfo.value("requestedAction").toString();
    if (action == "UndoLasso" || action == "UndoBrushStroke") {
        panelUndo(userInfo);
        return;
    }
    if (action == "RedoLasso" || action == "RedoBrushStroke") {
        panelRedo();
        return;
    }
    if (action == "AddNewSelection") {
        startNewSelection();
    } else if (action == "ChangedSelectionTool") {
        if (userInfo.contains("ToolType")) {
            const int tool = userInfo.value("ToolType").toInt();
            if (preview_) preview_->setToolType(tool);
            if (previewView_) previewView_->setToolType(tool);
        }
        if (userInfo.contains("LassoType") && previewView_)
            previewView_->setLassoType(userInfo.value("LassoType").toInt());
    } else if (action == "LassoSelectionDrawn") {
        if (preview_) preview_->lassoSelectionDrawn(QVariantMap(userInfo));
    } else if (action == "RemoveSelectionBrush" || action == "RemoveSelectionLasso") {
        removeSelection(userInfo, action == "RemoveSelectionLasso");
    } else if (action == "ClearAll") {
        setSelectionParametersList({});
        if (preview_) preview_->resetSelections();
        // Nothing of a lasso stays drawn: neither the lines of one the user
        // had not closed nor the outline of the last one closed.
        if (previewView_) previewView_->forgetLasso();
        sendRefreshPreviewRequestFor(selectedMethod_, false);
        startNewSelection();
    } else if (preview_) {
        preview_->handleBrushToolActionsNotif(userInfo);
    }
}

SettingsAdjustments::PanelStep SettingsAdjustments::panelStepNow() const {
    PanelStep step;
    if (preview_) step.selections = preview_->keptSelections();
    step.parameters = selectionParametersList_;
    if (previewView_) step.drawing = previewView_->lassoDrawing();
    return step;
}

SettingsAdjustments::PanelMark SettingsAdjustments::panelMarkNow() const {
    return {preview_ ? preview_->selectionsRevision() : 0,
            previewView_ ? previewView_->lassoRevision() : 0, selectionParametersList_};
}

void SettingsAdjustments::panelUndo(const QVariantMap& userInfo) {
    if (!preview_) return;
    dropPanelRedoIfChanged();
    PanelStep before = panelStepNow();
    inPanelStep_ = true;
    if (userInfo.value("requestedAction") == "UndoLasso" && previewView_ &&
        previewView_->takeBackUnfinishedLasso()) {
        // A lasso still being drawn is no selection yet: Undo takes back its
        // corners and leaves every selection, outline and setting as it was.
    } else {
        preview_->handleBrushToolActionsNotif(userInfo);
        // The outline on show is that of the lasso the undo took back.
        if (previewView_) previewView_->forgetLasso();
    }
    inPanelStep_ = false;
    panelRedo_.push_back(std::move(before));
    panelMark_ = panelMarkNow();
    announcePanelRedo();
}

void SettingsAdjustments::panelRedo() {
    dropPanelRedoIfChanged();
    if (panelRedo_.empty() || !preview_) return;
    const PanelStep step = std::move(panelRedo_.back());
    panelRedo_.pop_back();
    inPanelStep_ = true;
    // The settings first: the preview renders the selections put back with
    // the settings they had.
    setSelectionParametersList(step.parameters);
    preview_->putBackSelections(step.selections);
    if (previewView_) previewView_->restoreLassoDrawing(step.drawing);
    bulkUpdateControlsForMethod(selectedMethod_, preview_->selectiveAdjustmentType());
    inPanelStep_ = false;
    panelMark_ = panelMarkNow();
    const int count = int(selectionParametersList_.size());
    // Undo works again on what came back: a stroke of the open selection,
    // or the corners of a lasso being drawn.
    const bool undoable = preview_->hasBrushStrokeInSelection(count - 1, QVariant()) ||
                          (previewView_ && previewView_->lassoState() != 0);
    NotificationCenter::defaultCenter().post(
        "BrushToolEvent", this,
        {{"EventType", "SelectionRestored"},
         {"SelectionNumber", count},
         {"BrushMovementOrderInSelection",
          undoable ? "IsNotLastInSelection" : "ReachedEndOfLastSelection"},
         {"HasStrokes", preview_->getSelectionIndexLastBrushStroke() >= 0},
         {"PreviousSelectionReversibility",
          preview_->hasReversiblePreviousSelection() ? "PreviousIsReversible" : "NotReversible"}});
    announcePanelRedo();
}

void SettingsAdjustments::dropPanelRedoIfChanged() {
    if (inPanelStep_ || panelRedo_.empty() || panelMarkNow() == panelMark_) return;
    panelRedo_.clear();
    announcePanelRedo();
}

void SettingsAdjustments::announcePanelRedo() {
    NotificationCenter::defaultCenter().post(
        "BrushToolEvent", this,
        {{"EventType", "RedoAvailability"}, {"RedoAvailable", !panelRedo_.empty()}});
}

void SettingsAdjustments::removeSelection(const QVariantMap& userInfo, bool isLasso) {
    if (!preview_ || selectionParametersList_.isEmpty()) return;
    const int n = int(selectionParametersList_.size());
    bool known = true;
    const int k = userInfo.contains("indexOfClickedSelection")
                      ? userInfo.value("indexOfClickedSelection").toInt(&known)
                      : n - 1;
    // The hit test answers negative codes on failure: only a selection of
    // the list can be removed, and nothing else (undo, renumbering) runs.
    if (!known || k < 0 || k >= n) {
        AppPaths::logLine(QString("No selection %1 to remove (%2 selections)").arg(k).arg(n));
        return;
    }
    bool undone = false;
    if (userInfo.value("BrushStrokeStatus").toString() != "BrushStrokeUndone") {
        const QVariantMap request{{"indexOfClickedSelection", k},
                                  {"IsUndoSelection", "YES"},
                                  {"SelectionType", isLasso ? "LassoSelection" : "BrushSelection"}};
        int steps = 0;
        for (;;) {
            const QString answer = preview_->undoBrushStroke(request);
            if (answer.isEmpty() || answer == "ReachedEndOfClickedSelection") break;
            if (++steps >= kMaxUndoSteps) {
                AppPaths::logLine(QString("Undo of selection %1 did not end").arg(k));
                break;
            }
        }
        if (k != n - 1) preview_->adjustLocalAdjustmentMapsSelectionIndexBy(-1, k);
        undone = true;
    }
    QVariantList list = selectionParametersList_;
    list.removeAt(k);
    setSelectionParametersList(list);
    if (undone) sendRefreshPreviewRequestFor(selectedMethod_, false);
    if (k == n - 1)
        bulkUpdateControlsForMethod(selectedMethod_, preview_->selectiveAdjustmentType());
    if (selectionParametersList_.isEmpty()) {
        preview_->resetSelections();
        startNewSelection();
    }
    const int count = int(selectionParametersList_.size());
    NotificationCenter::defaultCenter().post(
        "BrushToolEvent", this,
        {{"EventType", "SelectionRemoved"},
         {"SelectionNumber", count},
         {"BrushMovementOrderInSelection",
          preview_->hasBrushStrokeInSelection(count - 1, QVariant()) ? "IsNotLastInSelection"
                                                                     : "ReachedEndOfLastSelection"},
         {"PreviousSelectionReversibility",
          preview_->hasReversiblePreviousSelection() ? "PreviousIsReversible" : "NotReversible"}});
}
