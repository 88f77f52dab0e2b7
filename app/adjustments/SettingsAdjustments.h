// The adjustments window: nib type 1 ("PreviewAndAdjust") with the live
// preview and the preset panel, nib type 2 ("SettingsAdjustments") the
// settings panel of the batch windows. Only its frame so far: a titled
// window that keeps what it is given.
#pragma once

#include "AdjustmentsInterfaces.h"

class SettingsAdjustments : public ISettingsAdjustments {
    Q_OBJECT
  public:
    explicit SettingsAdjustments(int nibType, QObject* parent = nullptr);

    void setBpr(int bytesPerRow) override;
    void setIsLargeFileProc(int flag) override;
    void setColorSyncProfileData(const QByteArray& icc) override;
    bool needsSaveAndReimport() const override;
    // No histogram yet, so nothing is posted.
    void displayHisto() override;
    // Null: the panels come with the window with preview, not built yet.
    IWQPreviewController* wqPreviewController() override;
    IWQPresetsController* wqPresetsController() override;
    void mouseDown(QPointF location) override;
    void mouseMoved(QPointF location) override;
    void handleBrushToolActionsNotif(const QVariantMap& userInfo) override;
    bool isNeedsWindowMinimised() const override;
    void startNewSelection() override;
    int isThumbRefreshingInProgress() const override;
    void setNeedToClose(bool flag) override;
    void setCurrentCustomSettingsDico(const QVariantMap& dico) override;
    void setDisplayedEvList(const QVariantList& evList) override;
    QVariantMap currentCustomSettingsDico() const override;

    int bpr() const { return bpr_; }
    int isLargeFileProc() const { return largeFileProc_; }
    const QByteArray& profileData() const { return profile_; }
    bool needToClose() const { return needToClose_; }

  protected:
    QWidget* loadWindow() override;

  private:
    int bpr_ = 0;
    int largeFileProc_ = 0;
    QByteArray profile_;
    bool needToClose_ = false;
    QVariantMap currentCustomSettingsDico_;
    QVariantList displayedEvList_;
};
