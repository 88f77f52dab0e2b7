#include "WQPresetsController.h"

void WQPresetsController::setPresetsControllerObjectsAndProperties(const QVariantMap& properties) {
    properties_ = properties;
}

void WQPresetsController::setBpr(int bytesPerRow) {
    bpr_ = bytesPerRow;
}

void WQPresetsController::setColorSyncProfileData(const QByteArray& icc) {
    profile_ = icc;
}

void WQPresetsController::setIsBatchPlugin(bool flag) {
    batchPlugin_ = flag;
}

void WQPresetsController::initialiseAndLoadPresetThumbnails() {}

int WQPresetsController::thumbRefreshingInProgressNumber() const {
    return 0;
}

void WQPresetsController::setNeedToClose(bool flag) {
    needToClose_ = flag;
}

void WQPresetsController::refreshPresetList() {}

void WQPresetsController::changePresetType(const QString&) {}

void WQPresetsController::changePresetCategory() {}

void WQPresetsController::adjustThumbnailDisplay(const QString&, bool) {}

void WQPresetsController::showHideCollection(bool) {}

void WQPresetsController::checkNeedScroller() {}

bool WQPresetsController::needsResizeWindowForThumbnails() const {
    return false;
}

void WQPresetsController::receivedArrowKeyDown(int) {}
