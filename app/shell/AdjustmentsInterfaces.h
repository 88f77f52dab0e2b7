// What the document, the workflow windows and the panels use of the
// adjustments window (subsystem 10): SettingsAdjustments, made with nib
// type 1 ("PreviewAndAdjust", with preview and preset panel) or 2 (the
// settings panel of the batch windows, nib "BatchSettingsAdjustment"); type
// 0 loads "SettingsAdjustments", which nothing opens.
#pragma once

#include "WindowController.h"

#include <QByteArray>
#include <QPointF>
#include <QVariantMap>

class IWQPreviewController;
class IWQPresetsController;

class ISettingsAdjustments : public WindowController {
    Q_OBJECT
  public:
    explicit ISettingsAdjustments(int nibType, QObject* parent = nullptr)
        : WindowController(nibType == 1   ? "PreviewAndAdjust"
                           : nibType == 2 ? "BatchSettingsAdjustment"
                                          : "SettingsAdjustments",
                           parent),
          nibType_(nibType) {}
    int nibType() const { return nibType_; }

    // Set before the window shows.
    virtual void setBpr(int bytesPerRow) = 0;
    virtual void setIsLargeFileProc(int flag) = 0;
    virtual void setColorSyncProfileData(const QByteArray& icc) = 0;
    // Whether the result still has to be saved and reimported into a host.
    virtual bool needsSaveAndReimport() const = 0;
    // Posts its histogram as "histoUpdated".
    virtual void displayHisto() = 0;
    // The embedded preview, or null (nib type 2).
    virtual IWQPreviewController* wqPreviewController() = 0;
    virtual IWQPresetsController* wqPresetsController() = 0;
    // Window mouse events (forwarded to the preview for nib type 1).
    virtual void mouseDown(QPointF location) = 0;
    virtual void mouseMoved(QPointF location) = 0;
    // Observer of "HandleBrushToolActions".
    virtual void handleBrushToolActionsNotif(const QVariantMap& userInfo) = 0;
    virtual bool isNeedsWindowMinimised() const = 0;
    virtual void startNewSelection() = 0;
    virtual int isThumbRefreshingInProgress() const = 0;
    virtual void setNeedToClose(bool flag) = 0;
    // The loupe of the preview: NO when one has just been opened, YES when
    // the user closed it; shows or hides the check box that limits
    // refreshing to the loupe.
    virtual void loupeClosed(bool closed) { (void)closed; }

    // The batch settings panel (nib type 2): the batch window hands in
    // {"PresetMethod", "PresetParam" (settings data or null), and
    // "IsSinglePhoto" 1 for the single-photo batch} and the exposure list
    // of its sets (entries with "TitleDisplayedEV"), runs the window
    // modally and, after OK, reads {"PresetMethod", "PresetParam",
    // "IndexBlendWithPhoto"} back.
    virtual void setCurrentCustomSettingsDico(const QVariantMap& dico) = 0;
    virtual void setDisplayedEvList(const QVariantList& evList) = 0;
    virtual QVariantMap currentCustomSettingsDico() const = 0;

  private:
    int nibType_;
};

// The id() of the undo step that a Process result registers ("HDR
// Adjustments"). The Finishing Touch window recognises that step by it, not
// by its localized name.
inline constexpr int kHdrAdjustmentsUndoId = 0x54564841;
