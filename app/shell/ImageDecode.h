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

#include <cstdint>
#include <memory>

struct tiff;  // libtiff's TIFF

namespace ImageDecode {

// 8/16-bit TIFF of any compression libtiff reads, chunky or planar, strips
// or tiles; palette and YCbCr images come back as 8-bit RGB(A). A JPEG strip
// or tile whose data is cut or corrupt is refused (TiffMessages), not
// padded with grey.
std::unique_ptr<WQBitmap> readTiff(const QString& path, QString* error = nullptr);
// Baseline or progressive JPEG (grey or RGB), with its ICC profile. The
// frame is checked before anything is reserved (tv::jpeg_frame_check), and
// the read ends at libjpeg's first "premature end of data" warning: a
// truncated file is refused, never padded with grey.
std::unique_ptr<WQBitmap> readJpeg(const QString& path, QString* error = nullptr);
// The same decoding straight into a packed frame of width x height pixels of
// `components` 8-bit samples (rows of width x components bytes), for a
// caller that already holds the memory: 1 decoded; 0 the file's frame is
// another (nothing written); -1 the file cannot be read (`error` says why;
// part of the frame may be written).
int readJpegInto(const QString& path, uint8_t* dst, int width, int height, int components,
                 QString* error = nullptr);
// The same decoding and checks as readJpeg, the pixels at 1/scaleDenom of
// the size (1, 2, 4 or 8, each side rounded up), or at the next larger of
// these fractions while the longer side would be under minLongerSide;
// without the colour profile. libjpeg still reads every coefficient of
// every scan, so the verdict is readJpeg's, at a fraction of its time and
// memory for a sequential file. For thumbnails and the screening of a set.
std::unique_ptr<WQBitmap> readJpegReduced(const QString& path, int scaleDenom,
                                          int minLongerSide = 0, QString* error = nullptr);

// What libtiff said while one handle was open: its first error, and the
// first sign of damaged JPEG data in a strip or tile. libjpeg gives "Corrupt
// JPEG data: ..." and "Premature end of JPEG file" as warnings only and
// pads the rest of the strip with flat grey; a reader ends the read on
// `damagedJpeg`. Must outlive the handle it was given to.
struct TiffMessages {
    QString error;
    // "strip N of the JPEG-compressed image is damaged (libjpeg's text)"
    QString damagedJpeg;
};

// libtiff's handle of `path` when it is a regular file (tv::open_source_fd:
// a FIFO or device is never opened to wait on); null otherwise. libtiff's
// errors and warnings for this handle go to `messages` when given, and to
// nowhere otherwise (never to the process-wide handlers).
tiff* openTiffSource(const QString& path, TiffMessages* messages = nullptr);

// The first image of an open TIFF through libtiff's RGBA reading, as libtiff
// upsamples and converts it (YCbCr of any subsampling, palette, JPEG-coded
// YCbCr): 8-bit RGB, or RGBA when the file has an extra sample. Null when a
// strip or tile cannot be read or its JPEG data is damaged (`error` says
// which), or the image is too large.
std::unique_ptr<WQBitmap> readTiffRgba(tiff* tif, const TiffMessages& messages,
                                       QString* error = nullptr);

// Bytes the samples of an open TIFF's first image take in the file when
// they are stored uncompressed, as libtiff lays them out (subsampled YCbCr
// takes fewer than three samples a pixel); -1 when they are compressed.
int64_t tiffStoredBytes(tiff* tif);

// Why an image of width x height, samplesPerPixel samples of bitsPerSample
// bits, cannot be decoded: a size beyond the engine's limits (wq_limits.h),
// samples beyond the memory the machine can still give ("too large for this
// machine (needs N GB)"), or uncompressed samples of storedBytes (not
// negative; see tiffStoredBytes) that a file of fileBytes is too short to
// hold ("truncated image data").
// Empty when it can be tried. Decoders ask before they reserve the image.
QString sizeProblem(int64_t width, int64_t height, int samplesPerPixel, int bitsPerSample,
                    int64_t storedBytes, int64_t fileBytes);

}  // namespace ImageDecode
