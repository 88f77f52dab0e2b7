// Magnet mask of the live preview's edge-following brush: an edge-keeping
// smoothing of one photograph into grey, then a one-bit mask of the pixels
// whose grey value differs strongly from their upper and left neighbours,
// plus a frame around the image.
//
// Conventions:
//  - Grey images are one byte per pixel, rows of width bytes, no padding.
//  - The mask holds one bit per pixel, row y starting at bit y x width, bit
//    k in byte k >> 3 under 0x80 >> (k & 7); the caller hands over
//    (width x height >> 3) + 1 cleared bytes and the writer only sets bits.
//  - Both functions run on the calling thread and keep no state.
#pragma once

#include <cstdint>

extern "C" {

// Edge-keeping smoothing: each grey pixel v becomes the mean of the grey
// values in its (2 radius + 1)^2 window (cut at the image edges) that lie in
// max(v - range, 0) .. min(v + range, 256) - 1; a pixel with no such value is
// not written. The grey value of an RGB pixel is
// trunc(0.2 sample 0 + 0.65 sample (s - 1) / 2 + 0.15 sample s - 1); with one
// sample per pixel the source is read as grey with rows of width bytes.
// Colour source rows are max(s x width, rowLength) bytes.
// Returns height; -5 when 2 x radius is not below width or height, or the
// radius is negative; -4 when the grey working copy cannot be allocated;
// -1 when a pointer is null or samplesPerPixel is below 1.
int32_t smooth_image(int32_t radius, int32_t range, int32_t width, int32_t height,
                     int32_t samplesPerPixel, int32_t rowLength, const uint8_t* src, uint8_t* grey);

// Sets the bit of every inner pixel (x, y), 1 <= y < height,
// 1 <= x < width - 1, whose absolute differences to its left, upper-left,
// upper and upper-right neighbours sum to more than 4 x threshold, then a
// frame: the first width >> 3 bytes of the first row and as many from the
// byte holding the start of the last row, and the first and last pixel of
// every row.
// Returns height; 0 (nothing written) when height or width is below 1 or a
// pointer is null.
int32_t thresholded_gradient_mask(int32_t threshold, int32_t width, int32_t height,
                                  const uint8_t* grey, uint8_t* mask);

}  // extern "C"
