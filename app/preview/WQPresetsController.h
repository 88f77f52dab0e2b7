// The preset panel embedded in the adjustments window: the thumbnails of the
// built-in and the user's presets. Only its frame so far: it keeps what it
// is given and shows no thumbnails.
#pragma once

#include "PreviewInterfaces.h"

class WQPresetsController : public IWQPresetsController {
  public:
    void setPresetsControllerObjectsAndProperties(const QVariantMap& properties) override;
    void setBpr(int bytesPerRow) override;
    void setColorSyncProfileData(const QByteArray& icc) override;
    void setIsBatchPlugin(bool flag) override;
    // Nothing to render yet, so nothing is posted.
    void initialiseAndLoadPresetThumbnails() override;
    int thumbRefreshingInProgressNumber() const override;
    void setNeedToClose(bool flag) override;
    void refreshPresetList() override;
    void changePresetType(const QString& type) override;
    void changePresetCategory() override;
    void adjustThumbnailDisplay(const QString& change, bool isInit) override;
    void showHideCollection(bool show) override;
    void checkNeedScroller() override;
    bool needsResizeWindowForThumbnails() const override;
    void receivedArrowKeyDown(int step) override;

    const QVariantMap& properties() const { return properties_; }
    int bpr() const { return bpr_; }
    const QByteArray& profileData() const { return profile_; }
    bool isBatchPlugin() const { return batchPlugin_; }
    bool needToClose() const { return needToClose_; }

  private:
    QVariantMap properties_;
    int bpr_ = 0;
    QByteArray profile_;
    bool batchPlugin_ = false;
    bool needToClose_ = false;
};
