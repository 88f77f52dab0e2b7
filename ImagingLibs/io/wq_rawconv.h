// Conversion of a camera raw file to an RGB image in the caller's buffer.
//
// The file is identified by get_raw_info (wq_raw.h) first: the RawInfo it
// filled gives the capacity of the output buffer. Each conversion runs its
// own WQLibRaw processor on the calling thread.
#pragma once

#include <cstdint>

#include "wq_raw.h"

extern "C" {

// Four int32 built by the caller:
//   v[0] conversion type: 0 16-bit, Rec. 709 curve, PPG; 1 16-bit linear, PPG;
//        2 8-bit preview, bilinear; 10 bilinear; 12 AHD; 20 PPG; 22 bilinear
//        without highlight recovery; any other: as 20
//   v[1] output colour space: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB
//        (anything else: sRGB)
//   v[2] white-balance temperature in kelvin (1..50000; else the camera's)
//   v[3] 1: highlight recovery (not for types 2 and 22)
struct RawConvParams {
    int32_t v[4];
};

// Converts the raw file at path.
//   threads   not used (libraw runs on the calling thread)
//   info      the record get_raw_info filled; v[0], v[1] receive the size
//             written, v[2], v[3] (preview) the wanted size, lowered to the
//             image size; v[4] the padded row length for rowLength -4;
//             v[19] the highlight statistic (highlight recovery only)
//   rowLength 0: rows of 3 x width samples; -4: rows padded to a multiple of
//             4 samples when they fit; larger: samples per row (16-bit only)
//   swap      non-zero writes B, G, R
//   out       16-bit: max(v[0] x v[1], v[4] x v[5]) x 8 bytes as identified;
//             preview: v[2] x v[3] x 3 bytes
// Returns the number of rows written (0 for a preview of height 0), -1 for a
// null argument, kRawConvertNoMemory when the memory left to the process
// cannot hold raw_convert_need of the file's size (checked before libraw
// unpacks it and starts its threads, whose failure to start would end the
// program) or libraw ran out of it, or libraw's negative error code when the
// file cannot be opened, unpacked or processed; out is then not written. An image larger
// than the capacity is cut to its top-left part, never written beyond it.
enum { kRawConvertNoMemory = -100007 };  // libraw's LIBRAW_UNSUFFICIENT_MEMORY

// What a conversion of a width x height photograph (RawInfo v[4], v[5])
// holds of its own at its peak beside the caller's output buffer: libraw's
// raw data, its four-sample image and its interpolation's work, and the
// stacks of the threads it starts (one for each processor on line).
int64_t raw_convert_need(int32_t width, int32_t height);

int32_t raw_convert(int32_t threads, const char* path, const RawConvParams* params, RawInfo* info,
                    int32_t rowLength, int32_t swap, void* out);
int32_t raw_convert2(int32_t threads, const char* path, const RawConvParams* params, RawInfo* info,
                     int32_t rowLength, int32_t swap, void* out);

// Output curve of the conversion (65536 entries): the Rec. 709 transfer
// curve, or linear for type 1; 64000 is full scale for the camera model
// "D2X", 65535 for any other.
void srgb_curve(uint16_t* curve, int32_t type, const char* model);

}  // extern "C"
