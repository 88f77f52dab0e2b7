// Saving a finished 8- or 16-bit picture as JPEG or TIFF: every save of a
// processed image (the Save panel, the automation's save, the hand-back to a
// host, the batch) goes through write_picture, which makes the image what
// the chosen file holds (its bits and its channels) and calls the writer.
//
// Conventions:
//  - A JPEG holds 8-bit grey or RGB; an 8-bit TIFF 8-bit samples; a 16-bit
//    TIFF 16-bit samples. 16-bit samples become 8 by their high bytes, 8-bit
//    samples become 16 by v x 257 (0 stays 0, 255 becomes 65535); an alpha
//    sample (the second of two, the fourth of four) is dropped.
//  - What a writer reads as it is (16-bit rows written as 8 through the
//    writers' from16Bits, padded rows) is handed over in place; anything
//    else is converted into a buffer of the call's own, which goes with it.
//  - The caller owns every buffer; nothing is kept after a call.
#pragma once

#include <cstdint>

#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_settings.h"

namespace tv {

// The kinds of file a finished picture is saved as.
enum class PictureFormat { Jpeg, Tiff8, Tiff16 };

// The picture as its owner holds it: interleaved samples, rows from the top.
struct PictureRows {
    const void* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t samplesPerPixel = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
    int32_t bitsPerSample = 0;    // 8 or 16 (host byte order)
    int64_t rowBytes = 0;         // from one row to the next, at least one row's samples
};

// What the file carries beside its pixels, as the writers take it
// (wq_jpeg.h, wq_tiffwrite.h).
struct PictureExtras {
    int32_t quality = 100;  // JPEG, 1..100
    int32_t xResolution = 300;
    int32_t yResolution = 300;
    int32_t orientation = 1;
    const uint8_t* icc = nullptr;
    int32_t iccLength = 0;
    const MetadataBuf* meta = nullptr;
    const GpsBuf* gps = nullptr;
    int32_t iptcLength = 0;
    const uint8_t* iptc = nullptr;
    int32_t method = 0;
    const TmParam* settings = nullptr;
    int32_t xmpLength = 0;  // TIFF: a packet the caller already has
    const uint8_t* xmp = nullptr;
    // JPEG: rows still being made. A picture that must be converted first
    // waits for all of them.
    const JpegRowGate* gate = nullptr;
};

// Writes `rows` as `format` at `path`. Returns the writer's answer: the
// height on success, else its negative code; -1 as well for a null path or
// pixels, a size below 1, samplesPerPixel outside 1..4, bitsPerSample other
// than 8 or 16, or rowBytes shorter than a row (or odd for 16 bits, or
// beyond what the writers count); -3 when a gate says the rows will never
// come (nothing written); -4 when memory for a conversion runs out (nothing
// written).
int32_t write_picture(const char* path, PictureFormat format, const PictureRows& rows,
                      const PictureExtras& extras);

}  // namespace tv
