// Fusion experiments: two smoothing filters of an 8-bit plane, an edge mask
// drawn from a Laplacian pyramid, and two weighted combinations of bracketed
// photographs. They are diagnostics: each traces its work to standard error.
//
// Conventions:
//  - Planes: 8-bit single-channel images of w x h bytes, rows not padded.
//  - Photographs: n images one after another, each h rows of w pixels of spp
//    interleaved samples (8- or 16-bit), rows not padded. Red is sample 0,
//    green sample (spp - 1) / 2, blue sample spp - 1.
//  - Output: h rows of `outRowStride` samples, 8- or 16-bit.
//  - Luma weight table of the combinations: entry i (0..255) is
//    exp(-(i / 255 - 0.5)^2 x (p x 0.8 + 10)), p the weight-width argument,
//    so the weight peaks at mid-grey.
//  - Arguments named `unused...` are not read.
//  - Return codes: h on success; -1 for a null pointer, a size below 1, a
//    radius out of range or a plane too small for the pyramid; -2 for a
//    depth or sample count the operation does not handle; -4 when memory
//    runs out. Nothing is written to the output before the checks pass.
//  - Everything runs on the caller's thread; nothing is kept between calls.
#pragma once

#include <cstdint>

extern "C" {

// Box mean: every output pixel is the mean of the source pixels in the
// (2r + 1) x (2r + 1) window around it, the window cut at the plane's
// borders, (int)(sum / count) clamped to 0..255. Pixels whose row mod
// (h / 4) and column mod (w / 4) equal r print their column, row, count,
// source and result (none when w or h is below 4). r below 0 gives -1.
// src and dst may not overlap.
int32_t wq_smooth_test(const void* unused0, int32_t r, const void* unused1, int32_t w, int32_t h,
                       const void* unused2, const uint8_t* src, uint8_t* dst);

// Edge-stopping radial mean of radius r (1 or more): rays of r points leave
// every pixel at angle steps of asin(1 / r); each ray stops at the first
// point whose mask byte is 0, and the output is the mean of the source at
// the counted points (points shared with the ray before count once; the
// pixel itself is not counted), 0 when nothing was counted. Prints the ray
// table's size and the same sample lines as wq_smooth_test.
// Returns h; -1 for bad arguments (r below 1); -4 when the ray tables cannot
// be allocated. dst may not overlap src or mask.
int32_t wq_smooth_test2(const void* unused0, int32_t r, int32_t w, int32_t h, const uint8_t* src,
                        const uint8_t* mask, uint8_t* dst);

// Edge mask from a Laplacian pyramid. `pyramid` holds pyram_len2(w, h)
// bytes with the image at level 0; levels 1..6 are written into it. A pixel
// whose level-0 Laplacian has |m| >= 13 and whose level-3 Laplacian around it
// (bilinear, counting only coefficients of m's sign) is also that strong
// becomes 0, every other pixel 255; dst then receives wq_smooth_test2 of the
// image with radius 20 and that mask. w and h must be 33 or more (six
// halvings down to 2 x 2). Returns h; -1 for bad arguments; -4 when the
// Laplacian buffer cannot be allocated.
int32_t wq_lapl_test(const void* unused0, int32_t unused1, int32_t unused2, int32_t w, int32_t h,
                     int32_t unused3, uint8_t* pyramid, uint8_t* dst);

// Combination with edge-aware smoothed luma: each photograph's luma
// ((54 R + 183 G + 19 B) >> 8, or >> 16 for 16-bit input) goes through
// wq_lapl_test; each photograph then weighs the luma weight table at its
// smoothed luma, and every output sample is the weighted mean of the
// photographs' samples (8-bit input scaled by 256 for 16-bit output). A
// non-zero saturation multiplies the HSL saturation of the first, middle and
// last samples by (saturation x 0.1 + 1), at most 1 (spp 3 or more).
// inBits and outBits are 8 or 16 (16-bit photographs need 16-bit output);
// outRowStride is at least w x spp. Returns h; -1, -2, -4 as above, or a
// negative result of wq_lapl_test.
int32_t wq_combi_test_newep(const void* unused0, const void* unused1, int32_t n, int32_t w,
                            int32_t h, int32_t outRowStride, float p, float saturation, int32_t spp,
                            int32_t inBits, int32_t outBits, const void* src, void* out);

// Multi-scale combination of 8-bit photographs: every channel of every
// photograph is split into nine full-resolution scales, scale N + 1 being
// scale N smoothed by wq_smooth_tile (spatial radius 2^(N + 1), range radius
// 80, flat range kernel), each scale but the last replaced by its difference
// from the next. Every scale of the output is the mean of the photographs'
// scales weighted by the luma weight table at their luma smoothed with
// wq_smoothing (radius 2 for scale 0, 4 for scale 1, 8 for the others); the
// sum of the scales is clamped to 0..255. spatialRadius is only printed.
// inBits must be 8. Returns h; -1, -2 or -4 as above.
int32_t wq_combi_test(const void* unused0, int32_t spatialRadius, int32_t n, int32_t w, int32_t h,
                      int32_t outRowStride, float p, int32_t spp, int32_t inBits,
                      const void* unused1, const uint8_t* src, uint8_t* out);

}  // extern "C"
