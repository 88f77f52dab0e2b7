#include "ConvertController.h"

#include <QWidget>

ConvertController::ConvertController(QObject* parent) : IConvertController(parent) {}

QWidget* ConvertController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("convertWindow");
    w->setWindowTitle(tr("Batch Convert"));
    return w;
}
