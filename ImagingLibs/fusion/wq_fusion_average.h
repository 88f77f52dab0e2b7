// "Average" and "Fusion/Auto": the per-pixel mean of the bracketed
// photographs, with the colour settings ("Average") or a soft-light blend
// with a blurred, inverted copy of its luminance ("Fusion/Auto").
//
// Conventions:
//  - Photographs: n photographs one after another, h rows of w pixels of spp
//    interleaved unsigned 8- or 16-bit samples, rows not padded.
//  - Of every pixel the first (0), middle ((spp - 1) / 2) and last (spp - 1)
//    samples are read and written; other samples of the output are left as
//    they are. With blueFirst the values of the first and last are exchanged
//    on output.
//  - Output: h rows of outStride samples (8 or 16 bits by outBits).
//  - Results: h on success (0 when h is 0), -1 for bad arguments (nothing
//    written). Everything runs on the caller's thread except the colour
//    adjustment.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Float to an 8-bit value: truncated inside 0 .. 255, 0 at or below 0, 255 at or above 255.
uint8_t lim8f(float v);
// The larger of two ints.
int32_t get_max(int32_t a, int32_t b);

// "Average": means of the n photographs (integer division), converted to the
// output depth (8 -> 16: x 256; 16 -> 8: >> 8), then the colour settings of
// method 14 (`wq_adjust_colors`, whose result is not checked). dim supplies
// width, height, samplesPerPixel, inBits, outBits, outRowLength, blueFirst.
int32_t moyenne(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap, int32_t n,
                const void* src, void* out, DimParam dim);

// "Fusion/Auto": the mean, then (spp > 1) a soft light with the mean's
// inverted luminance 255 - ((19 first + 183 middle + 54 last) >> 8), blurred
// over 2t columns and 2t + 1 rows with t = 4n + 2. maskScratch holds
// 2 x w x h bytes; when null the start of src serves (and is overwritten).
// n = 0 gives black. 16-bit photographs with 8-bit output write the mean's
// high byte. A blur window without any contributing column or row (width
// or height 1) keeps the unblurred mask value.
// Returns h; -1 for bad arguments (also when src is too small to serve as scratch).
int32_t hsauto(int32_t n, int32_t w, int32_t h, int32_t outStride, int32_t blueFirst,
               int32_t inBits, int32_t outBits, int32_t spp, uint8_t* maskScratch, void* src,
               void* out);

}  // extern "C"
