/*
 * Finds the picture a histogram should count and describes it as a pointer with its layout, next
 * to small helpers for window names and text colours. pictureOf picks the holder, and
 * Picture::samples then points into it without copying, so the Picture must outlive the Samples
 * taken from it.
 */
#include "InspectionCommon.h"

#include "DocumentCommands.h"
#include "MyDocument.h"
#include "WQBitmap.h"
#include "WorkflowInterfaces.h"

#include <QCoreApplication>
#include <QWidget>

namespace Inspection {

QString displayName(const Document* doc) {
    if (doc) return doc->displayName();
    return QCoreApplication::translate("Inspection", "Untitled");
}

Samples Picture::samples() const {
    Samples s;
    if (bitmap) {
        s.data = bitmap->pixels.data();
        s.width = bitmap->width;
        s.height = bitmap->height;
        s.spp = bitmap->samplesPerPixel;
        s.bps = bitmap->bitsPerSample;
        s.rowBytes = bitmap->rowBytes;
        // A buffer too short for its stated rows becomes an empty description, which the 256-bin
        // histograms count as no pixels.
        if (bitmap->pixels.size() < size_t(s.rowBytes) * size_t(s.height)) s = Samples{};
    } else if (!image.isNull()) {
        s.data = image.constBits();
        s.width = image.width();
        s.height = image.height();
        s.spp = 3;
        s.bps = 8;
        s.rowBytes = image.bytesPerLine();
    }
    return s;
}

Picture pictureOf(MyDocument& doc) {
    Picture p;
    const auto& bmp = doc.imageDataLDR();
    // The screen image is 8 bits deep: a 16-bit document is counted from its
    // own samples so its statistics keep their precision.
    if (bmp && bmp->bitsPerSample == 16 && bmp->samplesPerPixel >= 3) {
        p.bitmap = bmp;
        return p;
    }
    QImage shown;
    if (IWQWindowController* wq = doc.wqController())
        if (IImageView* view = wq->retourneView()) shown = view->image();
    if (shown.isNull() && bmp) shown = DocumentCommands::imageFromBitmap(*bmp);
    // RGB888 matches the 3 samples of 8 bits that samples() states. Rows may carry padding, hence
    // its use of bytesPerLine: 5 pixels fill 15 bytes of a 16-byte row.
    if (!shown.isNull()) p.image = shown.convertToFormat(QImage::Format_RGB888);
    return p;
}

void setTextColour(QWidget* w, const QColor& colour) {
    if (!w || !colour.isValid()) return;
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    w->setPalette(pal);
}

}  // namespace Inspection
