// Noise reduction of a merged HDR image (RgbeImage) on wavelet planes.
//
// Conventions:
//  - An RgbeImage is height rows of 4 x width bytes: width red mantissas,
//    width green, width blue, then width shared exponents; a channel stands
//    for mantissa x 2^(exponent - 136), exponent 0 is black.
//  - Two passes share one five-scale decomposition with holes (`smooth_line`
//    with steps 1, 2, 4, 8, 16) and soft thresholds. The chroma pass
//    denoises the chromaticities R/(R+G+B), G/(R+G+B), B/(R+G+B) and puts
//    them back into the darker pixels; the luma pass (strength 100 and up)
//    denoises the logarithm of the luma with thresholds that follow the
//    image's brightness distribution (`hdr_stats`).
//  - The decomposition needs at least 32 columns and 32 rows; smaller images
//    are left as they are (result 0).
//  - Encoding a pixel: m = max(R, G, B); m <= 1e-32 gives four zero bytes,
//    else m = f x 2^e (0.5 <= f < 1), q = f x 256 / m, each mantissa is
//    channel x q truncated (a negative channel stores 0) and the exponent
//    byte is e + 128.
//  - Buffers are the caller's, except the work buffers each call allocates
//    and frees. Everything runs on the calling thread, without progress
//    reports and without state kept between calls.
//  - Result -1: a null pointer, a negative size, or input and output being
//    the same buffer (the passes use the output as scratch while they still
//    read the input).
#pragma once

#include <cstdint>

extern "C" {

// Denoises `input` into `output` (separate buffers of 4 x width x height
// bytes). strength 50..150 (anything else counts as 100): below 100 only the
// chroma pass runs with a gentler factor; 100 adds the luma pass; above 100
// both run in strong mode. rowLength and samplesPerPixel are not read; bits
// must be 32. When the luma pass runs, `input` receives the chroma pass's
// result on the way.
// Returns the last pass's result (the height) on success; 0 when the image
// is narrower or lower than 32 pixels or when bits is not 32 and only the
// chroma pass was asked for (nothing changed); -2 when bits is not 32 and
// the luma pass was asked for; -3 when the brightness statistics are empty
// (every pixel has the same log(R+G+B) or the same log-luma); -4 when memory
// cannot be had (after a failed luma pass input holds the chroma result and
// output is zero); -1 for null buffers or negative sizes.
int32_t denoise1(int32_t strength, int32_t width, int32_t height, int32_t rowLength,
                 int32_t samplesPerPixel, int32_t bits, uint8_t* input, uint8_t* output);

// Brightness statistics in natural-log units from the 1st, 50th and 99th
// percentiles of h = log(R+G+B) and y = log(luma) (both 0 where not
// positive), over 65536-bin histograms; x is the strength factor / 300:
//  stats[0] = mh - 0.25 (mh - p1h)    stats[1] = mh + 0.5 (p99h - mh)
//  stats[2] = (p1y + my) / 2          stats[3] = my
//  stats[4] = p99y                    stats[5] = (p99y - my) x (x x 2 x Ry)
// where Ry is the range of y. The maxima start at 0, so a maximum is never
// below 0. The unnamed arguments are not read.
// Returns 1; -3 when one of the two ranges is empty; -4 when a histogram
// cannot be allocated; -1 for a null pointer or a negative size. stats are
// written only on success.
int32_t hdr_stats(void* unused, int32_t width, int32_t height, int32_t unused1, int32_t unused2,
                  int32_t unused3, float x, const uint8_t* image, float stats[6]);

// Chroma pass. Pixels with 0 < R+G+B < lo take the denoised chromaticities;
// with `strong` non-zero, pixels with lo <= R+G+B < hi fade from the
// denoised to their own colour; other pixels keep their values. `work` holds
// 5 x width x height floats; output serves as one float plane of scratch
// before it receives the result. factor scales the scale thresholds.
// Returns height; 0 when bits is not 32 or the image is below 32 x 32
// (nothing done); -4 when the line buffer cannot be allocated; -1 for null
// pointers or negative sizes.
int32_t denoise_chroma(int32_t strong, int32_t width, int32_t height, int32_t unused1,
                       int32_t unused2, int32_t bits, float factor, float lo, float hi, float* work,
                       const uint8_t* input, uint8_t* output);

// Luma pass with the statistics s2..s5 of hdr_stats. Black pixels (luma not
// positive) stay black. `work` holds at least 3 x width x height floats.
// Returns height; -2 when bits is not 32; 0 when the image is below 32 x 32
// (nothing done); -4 when the line buffer cannot be allocated; -1 for null
// pointers or negative sizes.
int32_t denoise_lumin(int32_t strong, int32_t width, int32_t height, int32_t unused1,
                      int32_t unused2, int32_t bits, float s2, float s3, float s4, float s5,
                      float* work, const uint8_t* input, uint8_t* output);

// One line of the decomposition with holes: dst[i] = 2 src[i] + src[i - step]
// + src[i + step] for i in 0..n-1, where src[j] is the sample j x stride and
// indices beyond the ends are mirrored (-j becomes j, n - 1 + j becomes
// n - 1 - j). Does nothing unless 0 <= 2 x step <= n and both pointers are
// given.
void smooth_line(float* dst, const float* src, int32_t stride, int32_t n, int32_t step);

}  // extern "C"
