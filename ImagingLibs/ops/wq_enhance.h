// Tone operations on interleaved RGB photographs of 8 or 16 bits: the
// enhancement of raw-converted images, a simulated exposure change and a
// levels curve with a saturation scale.
//
// Conventions:
//  - Pixels are three samples, red, green, blue (bytes or 16-bit samples in
//    host byte order). Row lengths are counted in samples; the caller owns
//    every buffer.
//  - Channel-order flags: non-zero means the pixel is blue, green, red (red is
//    sample 2, blue sample 0). Green is always sample 1.
//  - Work is divided by rows with DivideWork (wq_workdiv.h) over `threads`
//    threads (1 or less: all rows on the calling thread); a band whose thread
//    cannot be started runs on the calling thread. The bytes written never
//    depend on the thread count.
//  - Lookup tables are built per call before the threads start and released
//    before the call returns; no state is kept between calls.
//  - Arguments are checked at the top: null pointers, then sizes, then bits.
//    Nothing is written when a check fails.
#pragma once

#include <cstdint>

#include "wq_workdiv.h"

extern "C" {

// Brightens mid-tones and highlights in place through a lightness curve in
// CIE Lab (hue and chroma kept), then clips with half of any excess spilled
// into the other two channels. Rows are packed: 3 x width samples each.
// `reserved` is not read; callers pass 2.0 as strength.
// Returns 3 x width; -1 pixels null or width / height not positive; -2 bits
// neither 8 nor 16; -4 out of memory.
int32_t enhanceRawConvertedImage(int32_t threads, int32_t width, int32_t height, int32_t bits,
                                 void* pixels, float reserved, float strength);

// Simulated exposure change: each input code goes through a gamma table
// (code / 2^inBits)^(1/gamma), the Lab lightness is multiplied by 2^exposureEV
// (limited to 100) and the result, scaled to the output bits, is clipped with
// spill and truncated into `out`.
// Returns height; -1 a pointer null, width / height not positive, a row
// length below 3 x width, exposure not finite or gamma not a finite positive
// number; -2 a bit depth neither 8 nor 16; -4 out of memory.
int32_t adjustImageExposure(int32_t threads, int32_t width, int32_t height, int32_t inBlueFirst,
                            int32_t outBlueFirst, int32_t inRowLength, float exposureEV,
                            float gamma, int32_t outRowLength, int32_t inBits, int32_t outBits,
                            const void* in, void* out);

// Levels: input gamma, black and white points (percent of the input range),
// output gamma through a table of the input bits; then, when saturationPercent
// is not exactly 100, the HSL saturation is scaled by it. 16-bit values
// written as 8-bit keep their high byte; 8-bit values written as 16-bit stay
// in 0..255. `in` and `out` may be the same buffer when both bit depths and
// both row lengths are equal.
// Returns height; -1 a pointer null, width / height not positive, a row
// length below 3 x width or a gamma not a finite positive number, or a point
// or the saturation not finite; -2 a bit depth neither 8 nor 16; -4 out of
// memory.
int32_t adjustImageLevels(int32_t threads, int32_t width, int32_t height, int32_t inBlueFirst,
                          int32_t outBlueFirst, int32_t inRowLength, float inputGamma,
                          float blackPercent, float whitePercent, float outputGamma,
                          float saturationPercent, int32_t outRowLength, int32_t inBits,
                          int32_t outBits, const void* in, void* out);

// Band functions: rows firstRow..endRow-1 of the operations above, with the
// tables already built. Exposed for the thread entries and for tests.
void enhanceRawConvertedImage_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t bits,
                                   void* pixels, const float* curve);
void adjustImageExposure_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t inBlueFirst,
                              int32_t outBlueFirst, int32_t inRowLength, float gain,
                              int32_t outRowLength, int32_t inBits, int32_t outBits,
                              const float* table, const void* in, void* out);
void adjustImageLevels_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t inBlueFirst,
                            int32_t outBlueFirst, int32_t inRowLength, float saturationPercent,
                            int32_t outRowLength, int32_t inBits, int32_t outBits,
                            const int32_t* table, int32_t tableSize, const void* in, void* out);

// Thread entries for DivideWork: each takes its argument block (a WorkSlice
// head and the call's parameters), runs the band function and returns 0.
void* enhanceRawConvertedImage_tile_threaded(void* args);
void* adjustImageExposure_tile_threaded(void* args);
void* adjustImageLevels_tile_threaded(void* args);

}  // extern "C"
