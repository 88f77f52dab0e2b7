#include "TMPreviewLoupe.h"

#include <QWidget>

TMPreviewLoupe::TMPreviewLoupe(QObject* parent) : ITMPreviewLoupe(parent) {}

void TMPreviewLoupe::afficheLoupeImage(const QImage& image, int tmMethod) {
    image_ = image;
    tmMethod_ = tmMethod;
}

QWidget* TMPreviewLoupe::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("loupeWindow");
    w->setWindowTitle(tr("Loupe"));
    return w;
}
