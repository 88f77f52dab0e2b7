// Planes of the fusion pyramids: reduce a level to half size with a 3 x 3
// binomial kernel, expand a level to twice its size by bilinear averaging,
// and subtract the expansion from the finer level (Gaussian to Laplacian).
//
// Conventions:
//  - A level is W x H pixels of c interleaved channels (c is 1 or 3), rows
//    without padding: c x W x H elements of int16 or uint8.
//  - The level below W x H is ceil(W / 2) x ceil(H / 2) ((W >> 1) + (W & 1));
//    coarse pixel (i, j) stands for fine pixels (2i, 2j) .. (2i + 1, 2j + 1).
//  - 16-bit planes hold signed values on a scale where an 8-bit sample v
//    stands as v x 128 (0 .. 32640); expanding an 8-bit level into a 16-bit
//    one multiplies by 128.
//  - wrap non-zero: the left and right image edges touch (360-degree
//    panoramas); vertical edges never wrap.
//  - The integer arithmetic (shifts, roundings, border rules) is part of the
//    contract: the fusion's results depend on it to the last unit.
//  - Every call works through one whole level on the calling thread, without
//    state or allocation; calls on disjoint levels may run concurrently.
//  - Offsets and sizes are computed in 64 bits.
#pragma once

#include <cstdint>

extern "C" {

// Reduce: level (srcW x srcH) at element offset srcOffset of `base` into
// level (dstW x dstH) at element offset dstOffset of the same array (the
// fusion lays a pyramid's levels one after the other). The source holds
// non-negative values. Of srcH only the parity is used, to tell whether the
// last destination row lacks a lower neighbour.
// 16-bit: ((UL + UR + DL + DR) >> 4) + ((U + D + L + R) >> 3) + (C >> 2),
// limited to 32767. 8-bit: s = diagonals + 2 x direct + 4 x C, result
// s >> 4 rounded up only for a remainder above 8.
// With wrap, the top row (and the last one for an odd srcH) uses an edge
// formula over the centre and its five remaining neighbours.
// Returns dstH - (srcH mod 2) when that is at least 2, else 1; 0 (nothing
// written) when `base` is null, a size or the channel count is below 1, an
// offset is negative, or dstW or dstH exceeds half the source rounded up.
int32_t wq_short_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t channels, int32_t wrap, int64_t srcOffset, int64_t dstOffset,
                            int16_t* base);
int32_t wq_uchar_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t channels, int32_t wrap, int64_t srcOffset, int64_t dstOffset,
                            uint8_t* base);

// Expand: fine pixel (x, y) from coarse pixels C = (x >> 1, y >> 1), its
// right R, lower D and lower-right DR neighbours: both even C; x odd
// (C + R) >> 1; y odd (C + D) >> 1; both odd (C + R + D + DR) >> 2. At the
// last coarse column R is the row's first pixel with wrap, else C; at the
// last coarse row D is C and DR is R.
//  wq_short_upsample  int16 -> int16  fine = E
//  wq_short_diff      int16 -> int16  fine = fine - E (16-bit wrap-around)
//  wq_uchar_diff      uint8 -> int16  fine = fine - 128 x E
//  wq_uchar_upsample  uint8 -> uint8  fine = E
// Arguments: fine size (fineW x fineH), coarse size (coarseW x coarseH),
// channels, wrap, coarse level, fine level.
// Returns fineH; 0 when fineH is 0; -1 (nothing written) when channels is
// neither 1 nor 3, a pointer is null, a size is negative, or the coarse
// level is smaller than half the fine level rounded up.
int32_t wq_short_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                          int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine);
int32_t wq_short_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                      int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine);
int32_t wq_uchar_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                      int32_t channels, int32_t wrap, const uint8_t* coarse, int16_t* fine);
int32_t wq_uchar_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                          int32_t channels, int32_t wrap, const uint8_t* coarse, uint8_t* fine);

}  // extern "C"

namespace tv {

// wq_short_downsample, wq_uchar_downsample, wq_short_diff and
// wq_short_upsample with the rows of the result split over up to `threads`
// threads of the engine's team; the results are the same for any count.
int32_t uchar_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t channels,
                         int32_t wrap, int64_t srcOffset, int64_t dstOffset, uint8_t* base,
                         int threads);
int32_t short_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                       int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine,
                       int threads);
int32_t short_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t channels,
                         int32_t wrap, int64_t srcOffset, int64_t dstOffset, int16_t* base,
                         int threads);
int32_t short_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH, int32_t channels,
                   int32_t wrap, const int16_t* coarse, int16_t* fine, int threads);

}  // namespace tv
