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

namespace ImageDecode {

// What a caller takes from readTiff beyond 8/16-bit unsigned samples.
struct TiffReadOptions {
    // 32-bit IEEE float samples (three or one a pixel) are read as they are,
    // in a bitmap whose `bitsPerSample` is 32 (the batch's HDR photographs);
    // refused otherwise.
    bool floats = false;
    // A depth other than 8, 16 or 32 comes back as a bitmap with the
    // header's size, sample count and depth but no pixels, for a caller that
    // names the depth in its own words; refused with the reason otherwise.
    bool headerForOtherDepths = false;
    // With headerForOtherDepths: 32-bit integer samples come back so too
    // (their bitmap has no pixels, which tells them from floats), for a
    // caller that names every depth it does not merge alike.
    bool integers32AsOtherDepth = false;
};

// The one TIFF reader of the program and the batch (TiffDecode.cpp): the
// first image of `path`, 8/16-bit samples of any compression libtiff reads,
// strips or tiles, chunky or planar; tags the file leaves out take libtiff's
// defaults. RGB(A) and grey(-alpha) keep their samples; palette, YCbCr (any
// subsampling, JPEG-coded or not) and other 8-bit layouts come back as 8-bit
// RGB(A) as libtiff converts them. Refused with the reason: a file libtiff
// cannot open (libtiff's words), a directory libtiff warns about where it
// says where the strips or tiles lie (their offsets or byte counts: a wrong
// count, type or value; libtiff's words), a size beyond the engine's limits or the
// machine's memory, uncompressed samples the file is too short to hold, a
// strip or tile that cannot be read, and a strip or tile whose decoding drew
// any message from libtiff or its codec ("strip N of the LZW-compressed
// image is damaged (libtiff's first message)"): a codec that warns goes on
// and gives a chunk that looks whole (PackBits drops what would overrun it,
// libjpeg pads a cut scan with grey). Let through are libjpeg's warning of
// padding before a JPEG chunk's end-of-image marker and libtiff's notices of
// a chunk it reads whole (a last JPEG strip coded at the full strip height,
// a progressive JPEG chunk, old-style LZW codes). A JPEG strip or tile whose
// scans do not cover its frame or pass tv::kJpegMaxScans, or whose frame
// names a component id twice, is refused too (checked on the raw chunk
// before it is decoded).
std::unique_ptr<WQBitmap> readTiff(const QString& path, QString* error = nullptr,
                                   const TiffReadOptions& options = {});
// The first image of a TIFF as readTiff gives it, its pixels not read.
struct TiffHeader {
    int width = 0, height = 0;
    // Of the bitmap readTiff gives: a layout libtiff converts has 3 (RGB)
    // or 4 (RGBA) 8-bit samples, whatever the file stores.
    int samplesPerPixel = 0;
    int bitsPerSample = 0;
    bool hasAlpha = false;
};
// readTiff without the pixels, for a caller that checks a set of files
// before it decodes any: the same header, with libtiff's defaults, and the
// same refusals in the same words for everything readTiff checks before it
// reserves the pixels (the file, the depth, the layout, the size). False,
// with the reason, when readTiff would refuse the file so.
bool readTiffHeader(const QString& path, TiffHeader* header, QString* error = nullptr,
                    const TiffReadOptions& options = {});
// Baseline or progressive JPEG (grey or RGB), with its ICC profile. The
// frame is checked before anything is reserved against the data its decoder
// reads and its scans (tv::jpeg_count_data, tv::jpeg_probe_data: more than
// tv::kJpegMaxScans scans, or scans that leave part of the frame uncovered,
// are refused), and the read ends at libjpeg's first warning of damaged data
// (wq_jpeg_scan.h; stray bytes ahead of the first scan are skipped as djpeg
// skips them): a truncated or corrupt file is refused, never padded with
// grey. An empty file is refused as "the file is empty"; 12-bit, lossless
// and hierarchical files as unsupported.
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

// Why an image of width x height, samplesPerPixel samples of bitsPerSample
// bits, cannot be decoded: a size beyond the engine's limits (wq_limits.h),
// samples beyond the memory the machine can still give ("too large for this
// machine (needs N GB)"), or uncompressed samples of storedBytes (-1 when
// compressed) that a file of fileBytes is too short to hold ("truncated
// image data").
// Empty when it can be tried. Decoders ask before they reserve the image.
QString sizeProblem(int64_t width, int64_t height, int samplesPerPixel, int bitsPerSample,
                    int64_t storedBytes, int64_t fileBytes);

}  // namespace ImageDecode
