// Building the inputs of the live preview from the document: the image
// reduced to the base sizes, the source photographs reduced from their
// low-resolution copies, the deghosting planes, the "Original" of a single
// image, and the histogram of a shown bitmap. QtCore and the engine only;
// run on the preview's render queue, on copies of the document's data.
#pragma once

#include <QByteArray>
#include <QList>

#include "PreviewRenderer.h"

// What a rebuild reads of the document, copied on the GUI thread.
struct PreviewDocumentData {
    // The image: RgbeImage bytes for an HDR document, the bitmap's pixels
    // (rows of rowStrideOrig samples) otherwise; empty when there is none.
    QByteArray image;
    // The low-resolution source photographs, 8-bit, one after another.
    QByteArray lowResSourceImages;
    // int32 photograph indexes in ascending exposure order.
    QByteArray orderedPhotosArr;
};

// The middle photograph: the index at entry kMax / 2 of the ordered list
// when it names a photograph, else 0.
int middlePhotograph(int kMax, const QByteArray& orderedPhotosArr);

// The brush's colour reference while the method is 3: photograph `index`
// of the source photographs at the "Devareze Rivudorid" size (w x h x spp
// bytes each, `count` of them), not smoothed. Photographs of another size
// (kept from an earlier size, which a single image's rebuild may do) are
// not taken: then the photograph at the base preview size when that size
// is the same, else w x h x spp zero bytes.
QByteArray tm3ColourReference(const QByteArray& tm3Photos, const QByteArray& basePhotos, int count,
                              int index, int w, int h, int baseW, int baseH, int spp);

// Reduces the document's inputs to the renderer's base sizes (the image, the
// "Devareze Rivudorid" input unless its length already fits, the source
// photographs, the deghosting planes), and judges a photograph whole first
// (PreviewRenderer::judgeWholePhotograph). Returns the result of the last
// reduction (0 or more: success), -1 without image data, -4 when memory for
// a reduced image runs out. `tm3Rebuilt` tells whether the "Devareze
// Rivudorid" inputs were reduced again.
int rebuildPreviewInputs(PreviewRenderer& r, const PreviewDocumentData& doc, bool* tm3Rebuilt);

// The 8-bit "Original" of a single image's reduced input (w x h x spp
// bytes at the base size, or at the "Devareze Rivudorid" size when the
// data has that length); empty for missing data.
QByteArray originalFromSingleImageInput(const PreviewRenderer& r, const QByteArray& data);

// The four 256-bin histograms (luminance, red, green, blue) of an 8-bit
// bitmap as 1024 int32 (4096 bytes); empty for an empty bitmap.
QByteArray previewHistogram(const QByteArray& bitmap, int w, int h, int spp);
