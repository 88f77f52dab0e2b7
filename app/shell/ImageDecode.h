// Decoders of the 8- and 16-bit photographs a document opens (TIFF through
// libtiff, JPEG through libjpeg), delivering the interleaved pixels and the
// embedded colour profile of the file's first image.
//
// Conventions:
//  - No state; each call opens and closes its own file on the calling thread.
//  - A decoded bitmap keeps the file's sample count: an alpha sample (TIFF
//    extra sample, or the fourth/second sample of RGBA/grey-alpha) stays
//    last and sets `hasAlpha`. 16-bit samples are in host byte order.
//  - Null on any failure; `error`, when given, receives a one-line reason
//    (unreadable file, unsupported layout, truncated data).
#pragma once

#include "WQBitmap.h"

#include <QString>

#include <memory>

namespace ImageDecode {

// 8/16-bit TIFF of any compression libtiff reads, chunky or planar, strips
// or tiles; palette and YCbCr images come back as 8-bit RGB(A).
std::unique_ptr<WQBitmap> readTiff(const QString& path, QString* error = nullptr);
// Baseline or progressive JPEG (grey or RGB), with its ICC profile.
std::unique_ptr<WQBitmap> readJpeg(const QString& path, QString* error = nullptr);

}  // namespace ImageDecode
