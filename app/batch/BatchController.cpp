#include "BatchController.h"

#include <QWidget>

BatchController::BatchController(QObject* parent) : IBatchController(parent) {}

QWidget* BatchController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("batchWindow");
    w->setWindowTitle(tr("Batch Processing"));
    return w;
}
