// Selection masks and region replacement: drawn selections (closed paths)
// as pixel masks, enlarged and rescaled masks, the low-resolution copies of
// the source photographs that previews work on, and the replacement of
// selected regions of a rendered image by the matching photograph.
//
// Conventions:
//  - 1-bit mask: width x height bits, rows from the top, pixel p in byte
//    p / 8 under bit 0x80 >> (p % 8); one plane takes (w x h >> 3) + 1
//    bytes. Soft mask: one byte a pixel, 0 outside to 255 inside.
//  - Every length is checked against the dimensions it must hold: data
//    that is too short gives no result (an empty array) instead of being
//    read past its end.
//  - No state; everything runs on the calling thread. The painting of a
//    path (maskBitmapFromBezierPath, rescaledSelectedRegions) needs QtGui
//    and lives in the library tv_shell_gui; the rest is in tv_shell_core.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "BezierPath.h"
#include "WQBitmap.h"

struct SelectionRegion {
    std::shared_ptr<BezierPath> selectedBezierPath;  // shared with the caller
    std::optional<QByteArray> selectionMask;         // nullopt: the null marker
    std::optional<int> indexPhoto;                   // negative: no photograph
};

class ProcessUtils {
  public:
    // Always no result: the caller reduces the image itself.
    static QByteArray resizedImageDataFromBitmap(const WQBitmap& bitmap, QSizeF size);

    // The mask of a path at BaseWidth x BaseHeight ("pathInfo" keys
    // BaseWidth, BaseHeight, PreviewWidth, PreviewHeight, Is1Bit,
    // LassoSoftness). (tv_shell_gui)
    static QByteArray maskBitmapFromBezierPath(const BezierPath* path, const QVariantMap& pathInfo);

    // A 1-bit mask enlarged from `from` to `to` by nearest neighbour inside
    // the path's bounding box; empty when the mask is shorter than `from`
    // needs or a size is below 1.
    static QByteArray upscalePreviewMask(const QByteArray& mask, QSizeF from, QSizeF to,
                                         const BezierPath* path);

    // 8-bit copies of the source photographs at the preview's base size
    // (keys wImage, hImage, sppImage, bpsImage, imagesCount, optional Flip);
    // the photographs are reduced on up to `threads` threads, each into its
    // own part, so the copies do not depend on the count.
    static QByteArray createLowResSourceImagesFrom(const QByteArray& sources,
                                                   const QVariantMap& imageDims, int threads = 1);

    // The regions with their paths scaled from the old to the new width and
    // their masks made again at the new size. (tv_shell_gui)
    static QList<SelectionRegion> rescaledSelectedRegions(const QList<SelectionRegion>& regions,
                                                          QSizeF from, QSizeF to);

    // The rendered image with its selected regions replaced by the
    // regions' photographs. `imageData` or else `bitmap` holds the rendered
    // image; replaceActionInfo holds "sourcePhotosData" (the photographs'
    // bytes, or for a bitmap with two or more photographs the path of the
    // file holding them), "imageDims" (wImage, hImage, sppImage, bpsTM,
    // bpsSource, imagesCount) and optionally "blendingInfo"
    // {"BlendingOpacity"}. Empty on any failure.
    static QByteArray replaceSelectedRegions(const QList<SelectionRegion>& regions,
                                             const QByteArray& imageData, const WQBitmap* bitmap,
                                             const QVariantMap& replaceActionInfo);
};
