#include "DeghostingController.h"

DeghostingController::DeghostingController(QObject* parent) : IDeghostingController(parent) {}

void DeghostingController::calculateBestExposure(const QVariantMap&) {}

QWidget* DeghostingController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("deghostingWindow");
    w->setWindowTitle(tr("Deghosting"));
    return w;
}
