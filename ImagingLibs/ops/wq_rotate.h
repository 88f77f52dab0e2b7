// Quarter turns and transposition of an image into a second buffer, used to
// bring camera conversions, thumbnails and previews upright.
//
// Conventions:
//  - Source w x h; destination h x w (the sizes swap for every angle), the
//    same number of bytes. Source and destination are different buffers,
//    both the caller's. Runs on the calling thread, keeps no state.
//  - bits 8 and 16: interleaved, samplesPerPixel s, rows of exactly s x width
//    samples; per pixel samples 0, (s - 1) >> 1 and s - 1 are copied (the
//    whole pixel for 1 or 3 samples), other destination samples are not
//    written.
//  - bits 32: an RgbeImage (rows of 4 x width bytes in four planes); all four
//    plane bytes of a pixel move together; samplesPerPixel is ignored.
#pragma once

#include <cstdint>

extern "C" {

// With source pixel S(x, y) and destination pixel D(x', y'):
//    90  quarter turn clockwise          D(x', y') = S(y', h - 1 - x')
//   270  quarter turn counter-clockwise  D(x', y') = S(w - 1 - y', x')
//   -90  transposition                   D(x', y') = S(y', x')
// Returns width (the number of destination rows) when width is at least 1,
// else 0. Nothing is written, and width is still returned, for a bits value
// other than 8, 16 and 32 or a height below 1. Any other angle code (for
// example 180, the sum of two quarter turns) is refused: nothing is written
// and 0 is returned, as for a null pointer or (bits 8 and 16)
// samplesPerPixel below 1.
int32_t wq_rotate(int32_t angle, int32_t width, int32_t height, int32_t samplesPerPixel,
                  int32_t bits, const void* src, void* dst);

}  // extern "C"
