#include "SettingsAdjustments.h"

#include <QWidget>

SettingsAdjustments::SettingsAdjustments(int nibType, QObject* parent)
    : ISettingsAdjustments(nibType, parent) {}

void SettingsAdjustments::setBpr(int bytesPerRow) {
    bpr_ = bytesPerRow;
}

void SettingsAdjustments::setIsLargeFileProc(int flag) {
    largeFileProc_ = flag;
}

void SettingsAdjustments::setColorSyncProfileData(const QByteArray& icc) {
    profile_ = icc;
}

bool SettingsAdjustments::needsSaveAndReimport() const {
    return false;
}

void SettingsAdjustments::displayHisto() {}

IWQPreviewController* SettingsAdjustments::wqPreviewController() {
    return nullptr;
}

IWQPresetsController* SettingsAdjustments::wqPresetsController() {
    return nullptr;
}

void SettingsAdjustments::mouseDown(QPointF) {}

void SettingsAdjustments::mouseMoved(QPointF) {}

void SettingsAdjustments::handleBrushToolActionsNotif(const QVariantMap&) {}

bool SettingsAdjustments::isNeedsWindowMinimised() const {
    return false;
}

void SettingsAdjustments::startNewSelection() {}

int SettingsAdjustments::isThumbRefreshingInProgress() const {
    return 0;
}

void SettingsAdjustments::setNeedToClose(bool flag) {
    needToClose_ = flag;
}

QWidget* SettingsAdjustments::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("adjustmentsWindow");
    w->setWindowTitle(nibType() == 1 ? tr("Adjust & Preview") : tr("Adjustments"));
    return w;
}

void SettingsAdjustments::setCurrentCustomSettingsDico(const QVariantMap& dico) {
    currentCustomSettingsDico_ = dico;
}

void SettingsAdjustments::setDisplayedEvList(const QVariantList& evList) {
    displayedEvList_ = evList;
}

QVariantMap SettingsAdjustments::currentCustomSettingsDico() const {
    return currentCustomSettingsDico_;
}
