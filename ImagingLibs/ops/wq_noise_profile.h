// Noise profile of an 8-bit RGB photograph, measured in 32 x 32 blocks.
//
// Conventions:
//  - The analysis image is 8-bit RGB, 3 bytes a pixel, rows of `rowLength`
//    bytes (at least 3 x width). A sample of 0 or 255 counts as clipped.
//  - Blocks of 32 x 32 pixels are cut from the top-left corner; a partial
//    block at the right or bottom edge is ignored.
//  - The profile is written into the slots 0, 7, 17 and 18 of a
//    `NoiseReductionParams` (see wq_noise.h for the whole block). On entry
//    slot 0 holds the strength factor (the user's strength in percent / 100).
//  - Nothing outlives a call; the call starts no thread.
#pragma once

#include <cstdint>

extern "C" {

// The settings of the noise reduction of photographs: 21 float32 slots.
struct NoiseReductionParams {
    float slot[21];
};
static_assert(sizeof(NoiseReductionParams) == 84, "NoiseReductionParams is 21 float32");

// Bytes of scratch that auto_profile needs for an image of this size: 64 per
// whole block plus 2048 (a little for alignment). 0 for negative sizes.
int64_t auto_profile_scratch_size(int32_t width, int32_t height);

// Measures the noise of `image` and writes slots 0 (noise scale), 7 (chroma
// kept from the source), 17 and 18 (highlight thresholds) of params.
// `scratch` holds the per-block tables; it must hold at least
// auto_profile_scratch_size(width, height) bytes, or be null, in which case
// the tables go into memory of the call's own.
// Returns the noise scale truncated toward zero (at least 7) on success;
// -1 for a null params or image or a row length below 3 x width;
// -2 when there is no whole block (width or height below 32) or no block
// with a brightness from 4 to 251; -3 when the usable blocks do not fall into
// a non-empty darker and a non-empty brighter half; -4 when memory cannot be
// allocated. params are unchanged on every failure.
int32_t auto_profile(int32_t width, int32_t height, int32_t rowLength, NoiseReductionParams* params,
                     void* scratch, const uint8_t* image);

// The close measurement of the n x n block whose first sample is at
// `offset`: the mean absolute difference of the sample pairs that straddle
// the lines at n/4, n/2 and 3n/4 (both samples from 2 to 253), times
// (n - 1)^2 x 6. A block without any valid pair gives 0. The first two
// arguments are not read.
float recalcDeviations(int32_t unused1, int32_t unused2, int32_t rowLength, int32_t n,
                       int32_t offset, const uint8_t* image);

// Comparison of the first four bytes of two 8-byte (value, index) records:
// -1, 0 or 1. float_cmp gives 1 whenever either value is NaN and they differ.
int int_cmp(const void* a, const void* b);
int float_cmp(const void* a, const void* b);

// order = the indices of values in ascending order of value (equal values
// in index order). Returns n, 0 when n < 1 or a pointer is null, -4 when
// the record array cannot be allocated.
int32_t iclassement2(int32_t n, const int32_t* values, int32_t* order);
// The same for floats (NaN values last); returns n as a float, 0 when n < 1
// or a pointer is null, -4 when the record array cannot be allocated.
float fClassementCroissant2(int32_t n, const float* values, int32_t* order);

}  // extern "C"
