// The finishing pipeline of the Finishing Touch window, without widgets: the
// rules the window follows (crop area codes, crop rectangle, aspect ratios,
// placement) and the rendering of one snapshot of the window's values into
// a new bitmap.
//
// Conventions:
//  - Images are interleaved 8- or 16-bit samples, rows from the top. The
//    working copy is always 8 bits with packed rows; only "Final" renders
//    the document's own image at its own depth.
//  - Rendering order: the tone stage (contrast curve and sharpening over an
//    HSL map), then the straightening, then the crop. The crop is kept as
//    fractions of the straightened, uncropped frame, so one rectangle means
//    the same region on the reduced straightening preview, on the full-size
//    working copy and on the 16-bit image, and successive crops compose.
//  - `renderFinishing` works only on what its request holds (shared,
//    read-only buffers and plain values): it may run on any thread. The
//    caller installs the result on the GUI thread.
//  - Coordinates handed in by the image view follow the view's rule: y
//    grows upwards from the lower-left corner.
#pragma once

#include "WQBitmap.h"

#include <QByteArray>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

namespace finishing {

// Kinds of rendering (the request's `process`).
inline constexpr const char* kContrast = "ContrastAdjustments";
inline constexpr const char* kSharpening = "SharpeningAdjustments";
inline constexpr const char* kStraightening = "StraighteningAdjustments";
inline constexpr const char* kCrop = "Crop";
inline constexpr const char* kUndoCrop = "UndoCrop";
inline constexpr const char* kFinal = "Final";

// Straightening previews of larger working copies run on a copy reduced to
// about this many pixels.
inline constexpr int64_t kStraighteningPreviewPixels = 1500000;
// The size of the straightening input for a w x h working copy: itself up
// to kStraighteningPreviewPixels, else reduced by
// k = sqrt(1,500,000 / (w x h)) with each side truncated.
QSize straighteningInputSize(int w, int h);

// Sharpening triple handed to the tone stage: {factor, radius, threshold}
// when the factor (amount / 100 + 1) truncated is 1 or more, else zeros.
struct Sharpening {
    float factor = 0, radius = 0, threshold = 0;
};
Sharpening sharpeningFor(float amountSlider, float radiusSlider, float thresholdSlider);

// The identity tone curve of the pipeline: entry i = i, entry 65536 = 0.
std::vector<uint16_t> identityCurve();

// Area code of a pointer position over a drawn crop rectangle (both in view
// coordinates): 20 inside (move), 11..14 corners, 15..18 edges, 10 and 0
// as the window's table gives them.
int cropAreaCode(const QRectF& rect, QPointF point);

// A drawn rectangle in pixels of the image shown (x, y from the top), as
// the window computes it from the view: `viewHeight` the view's bounds
// height, `viewWidth` its frame width, `imageW` x `imageH` the image shown.
// Past the right or bottom edge the size stops one pixel short of it.
// `ok` false when there is no rectangle or no image.
struct PixelRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool ok = false;
};
PixelRect cropRectInPixels(const QRectF& bounds, double viewHeight, double viewWidth, int imageW,
                           int imageH);

// A pixel rectangle is applied only when both sides exceed 5 pixels.
bool isCropApplicable(const PixelRect& r);

// Composes a crop drawn on the image shown (`r`, in pixels of `shownW` x
// `shownH`) with the crop already applied (`applied`, fractions of the
// uncropped frame; a null rectangle for none). Returns the new fractions.
QRectF composeCrop(const QRectF& applied, const PixelRect& r, int shownW, int shownH);

// The pixel rectangle of crop fractions on a w x h frame (rounded, inside
// the frame).
QRect cropPixels(const QRectF& fractions, int w, int h);

// Aspect-ratio pop-up: titles in order for the image's orientation and the
// MLS mode, and the float32 ratio of an index (1 uses the working copy's
// size; an unknown index is free, 0).
QStringList cropRatioTitles(bool landscape, bool mls);
float cropRatioForIndex(int index, bool landscape, int wInit, int hInit);
// MLS mode: the "RealEstate" filter, and a portrait image or a first
// preferred language that is missing, shorter than two letters or other
// than Japanese, French and German.
bool isMlsMode(const QString& defaultFilter, bool portrait, const QString& firstLanguage);

// Window placement, in screen coordinates with y growing downwards:
// `docFrame` the document window's frame, `screen` the visible screen,
// `size` this window's size, `saved` the stored {dx, dy} (y upwards, as
// they are stored). Returns the top-left point: the stored place when it is
// on the screen, else beside the document window where the screen has the
// room, else over its right edge; always whole on the screen.
QPoint windowPlacement(const QRect& docFrame, const QRect& screen, QSize size,
                       const QVariant& saved);
// The {dx, dy} stored for a window frame beside the document's frame.
QVariantList relativeWindowPosition(const QRect& docFrame, const QRect& windowFrame);

// An 8-bit image with packed rows.
struct Plane8 {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    int w = 0, h = 0;
    bool isNull() const { return !pixels || w < 1 || h < 1; }
};

// The 8-bit working copy of a bitmap: its bytes (8 bits) or the high byte
// of every sample (16 bits), alpha dropped; null for other depths or when
// memory runs out.
Plane8 workingCopyOf(const WQBitmap& bitmap, int spp);

// One rendering's snapshot.
struct RenderRequest {
    QString process;
    int spp = 3;
    bool hasAlpha = false;
    int threads = 1;
    // Tone stage values.
    bool hasContrast = false, hasSharpening = false, hasStraightening = false;
    std::vector<uint16_t> curve;  // 65537 entries, or empty for the identity
    Sharpening sharpening;
    // Straightening values (slider units).
    int perspective = 0, perspectiveH = 0, rotation = 0;
    // The applied crop (fractions of the straightened frame), null for none.
    QRectF crop;
    // Previews: the working copy and the cached inputs made from it.
    Plane8 work;
    Plane8 straightenedWork;  // the straightened working copy, or null
    Plane8 reducedToned;      // the toned, reduced straightening input, or null
    // The HSL map of `hslPlane` (the working copy or its straightened
    // version), kept between renderings; null when none is kept.
    std::shared_ptr<const std::vector<uint8_t>> hsl;
    Plane8 hslPlane;
    // "Final": the document's image (any row padding), its colour data.
    std::shared_ptr<const WQBitmap> source;
    QString colorSpaceName;
    QByteArray icc;
};

struct RenderResult {
    // The new image, or null when the rendering stopped (log says why).
    std::shared_ptr<WQBitmap> image;
    // Inputs worth keeping for the next previews (null when not made).
    Plane8 straightenedWork;
    Plane8 reducedToned;
    // A map made by this rendering, and the plane it belongs to.
    std::shared_ptr<const std::vector<uint8_t>> hsl;
    Plane8 hslPlane;
    // The size of the straightened, uncropped frame of this rendering.
    QSize frame;
    QString log;
};

RenderResult renderFinishing(const RenderRequest& request);

}  // namespace finishing
