// The document's menu commands on its image: rotate, crop (32-bit, from
// the rectangle drawn in the image view), unwrap a mirror ball, reduce
// chromatic aberrations and noise, exposure of the screen image and zoom.
//
// Conventions:
//  - GUI thread; the two reductions run on the document's serial worker
//    and hand back through the main queue (`endProcessingOnLoadedImage`);
//    a document closed meanwhile gets nothing back.
//  - The commands that change pixels register one step on the document's
//    QUndoStack named "Rotate", "Cropping", "Unwrap", "Reduce Chromatic
//    Aberrations" or "Reduce Noise"; undo restores the image, size and
//    orientation exactly as they were, redo the result. Exposure and zoom
//    change no pixels and register nothing.
//  - Rotate and crop take grey (1-sample) documents as well as colour ones.
//    A crop rectangle reaching past the image is clipped to it first; an
//    empty one shows the "CropMessage" note and changes nothing.
#pragma once

#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QVariantMap>

class MyDocument;
class HistoSettings;
struct WQBitmap;

namespace DocumentCommands {

// 8-bit screen image of the document (LDR bitmap, or the RGBE data through
// the document window at `exposureLevel`); null when there is none.
QImage screenImage(MyDocument& doc, float exposure);
// An 8-bit RGB(A)/grey QImage of a bitmap (16-bit samples keep their high
// bytes); null for an empty bitmap.
QImage imageFromBitmap(const WQBitmap& bmp);

// angle 90 (clockwise) or 270; other angles do nothing. Returns true when
// the image turned.
bool rotate(MyDocument& doc, int angle);
// Crop of a 32-bit document to the rectangle drawn in its image view:
// origin (top-left, view points), size (view points) and the view's frame
// width; 8/16-bit documents open the finishing window on its crop tab.
bool crop(MyDocument& doc, QPointF origNew, QSizeF sizeNew, double viewFrameWidth);
// Asks the document window's image view for its rectangle, then as above.
bool crop(MyDocument& doc);
bool remap(MyDocument& doc);
// Start the reductions; `request` may carry "NextProcessToLaunch" and
// "NoiseReductionStrength". False when nothing was started.
bool reduceCA(MyDocument& doc, const QVariantMap& request = {});
bool reduceNoise(MyDocument& doc, const QVariantMap& request = {});
void endProcessingOnLoadedImage(MyDocument& doc, const QVariantMap& request);

// Exposure of the screen image of a 32-bit document (factor 2 or 0.5).
void exposureAdjust(MyDocument& doc, float factor);
void zoomIn(MyDocument& doc);
void zoomOut(MyDocument& doc);
void zoom100(MyDocument& doc);
void zoomNormal(MyDocument& doc);

// In window mode 1 or 2, opens the histogram panel fed by the adjustments
// window (mode 2) or the document's first window (mode 1); returns it, or
// null when none was opened. The modal histogram of mode 0 belongs to the
// finishing windows.
HistoSettings* viewHistogram(MyDocument& doc);
// The 32-bit histogram, run modally.
void viewHist32(MyDocument& doc);
// The image properties window, when none is open.
void getImageInfo(MyDocument& doc);

// Opens the adjustments window (with preview) for the document; false when
// it cannot be made or the 16-bit alpha repack fails.
bool procToneMapping(MyDocument& doc);
// Opens the finishing window (on its crop tab for "Crop") unless one is open.
void performPostProcess(MyDocument& doc, const QString& tab);
void postProcess(MyDocument& doc);

// Whether the menu command `action` ("rotate90:", "crop:", ...) is enabled
// for the document; `hasMainWindow` says whether the application has a
// main window, `title` is the item's title (some rules go by title).
bool validateMenuItem(const MyDocument& doc, const QString& action, bool hasMainWindow,
                      const QString& title = QString());

}  // namespace DocumentCommands
