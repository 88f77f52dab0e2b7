// RGBE image conversions: float pixels to and from RgbeImage, half floats,
// and the statistics stored with an HDR image or handed to tone mapping.
//
// Conventions:
//  - An RgbeImage is h rows of 4 x w bytes, each row row-planar: w red
//    mantissas, w green, w blue, then w shared exponents. A channel with
//    mantissa m and exponent byte E stands for m x 2^(E - 136); E = 0 is
//    black whatever the mantissas hold.
//  - Encoding a pixel: v = the largest channel. v <= 1e-32 gives four zero
//    bytes; otherwise v = f x 2^e (0.5 <= f < 1), s = f x 256 / v rounded to
//    float32, each mantissa is channel x s truncated and the exponent byte
//    is e + 128. The largest channel's mantissa lies in 128..255.
//  - Float samples as every float encoder reads them (tv::encode_float_rows,
//    the one road of fbuf2rgbe, fp2rgbe and the 32-bit PSD reader): +inf,
//    an overflowed highlight, stands for the largest finite value of the
//    whole picture over its red, green and blue (1.0 when it holds no
//    finite positive value), in every channel alike, so that a sun stored
//    as +inf stays neutral; a negative, NaN or -inf channel is 0, and finite
//    values above 1e38 are held at 1e38 (the top of the exponent range).
//    The statistics see the values so read.
//  - Statistics "on the 256-fold scale" are 256 times the luminance of the
//    decoded values (the scale of the merge's statistics).
//  - Every buffer is the caller's; widths and heights are pixel counts;
//    sizes are computed in 64 bits. Nothing here starts threads or keeps
//    state between calls, so every function is re-entrant.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wq_tiffinfo.h"

extern "C" {

// Fills table[E] = 2^(E - 128 + bias) for E = 0..255 and returns 256.
// bias -8 decodes a mantissa to its true value (m x 2^(E - 136)); bias 0 to
// 256 times it (the merge's working scale).
int32_t exp_lut(float table[256], int32_t bias);

// Decodes pixel `index` of a row-planar row into rgb (mantissa x table[E]);
// the offsets are byte distances of the green, blue and exponent planes from
// the row start (normally w, 2w and 3w). Exponent 0 gives 0, 0, 0.
void rgbe2float(const uint8_t* row, const float table[256], int32_t greenOffset, int32_t blueOffset,
                int32_t exponentOffset, int32_t index, float rgb[3]);

// Encodes an interleaved float image (rows of width x samplesPerPixel
// floats) into an RgbeImage of 4 x width x height bytes. Red is sample 0,
// green sample (n - 1) / 2 and blue sample n - 1, where n is the samples per
// pixel less one for 2 and 4 (the last sample is alpha); one sample gives
// grey. Reports on the 256-fold scale the smallest positive luminance
// (0.3 r + 0.6 g + 0.1 b), the largest and the mean over all pixels. With
// no pixels: minimum 2.56e10, maximum 0, mean not written.
// Returns the height; 0 when the height is below 1 or an argument is null
// or a size is negative.
int32_t fbuf2rgbe(int32_t width, int32_t height, int32_t samplesPerPixel, float* minimum,
                  float* maximum, float* mean, const float* source, uint8_t* rgbe);

// Encodes the uncompressed 32-bit float pixels of a TIFF file into an
// RgbeImage, reading the width (element 0), height (1), samples per pixel
// (3) and pixel offset (5) of `info`; the byte order is taken from the
// file's first two bytes for this call only. The pixels must lie in one
// block at that offset, as in a file of a single strip: for several strips
// the first StripOffsets value is the offsets array's place, and tiles have
// none (the program reads such files through libtiff instead). Statistics as fbuf2rgbe, the
// minimum of an empty image being 2.56e13.
// Returns 1 on success; -1 when an argument is null or invalid, the file
// cannot be opened, does not start with "II" or "MM", or ends before the
// pixels its header announces; -4 when memory runs out.
int32_t fp2rgbe(const char* path, const TiffInfo* info, float* minimum, float* maximum, float* mean,
                uint8_t* rgbe);

// Reads four bytes and returns the float32 they hold: least significant byte
// first when byteOrder is 0x4949 ("II"), most significant first otherwise.
// Returns 0 when the file ends before four bytes.
float readfloat(int32_t byteOrder, FILE* file);

// The float32 held by four bytes in memory, most significant first.
float morder2float(const uint8_t bytes[4]);

// Decodes an RgbeImage into interleaved RGB: float32, or 16-bit half floats
// when halfFlag is non-zero. Pixel x of row y lands at value index
// y x stride + 3x. With range > 0 the values are normalised: lo = exp of the
// smallest log luminance, hi = exp of its 99.5 % point (logMinMaxMoy), and
// each channel becomes max(0, (c - lo) x range / (hi - lo)) when hi > lo.
// Returns the height; 0 when the height is below 1 or an argument is null or
// invalid (stride below 3 x width); -4 when memory runs out.
int32_t rgbe2fp(int32_t width, int32_t height, int32_t stride, int32_t range, int32_t halfFlag,
                const uint8_t* rgbe, void* destination);

// IEEE 754 binary16 bits of a float32, rounded to nearest, ties to even;
// overflow gives signed infinity, NaN keeps its sign and top mantissa bits.
uint16_t floatToHalf(float value);

// Statistics of an RgbeImage on the 256-fold scale, luminance
// ((54 R + 183 G + 19 B) >> 8) x 2^(E - 128): the mean over pixels with
// E > 0; minimum (above 1e-7) and maximum over pixels with 51 <= E <= 199.
// *maximum is also an input: exactly 1.0 re-encodes the image in place so
// that the maximum found decodes to luminance 1. An empty image gives
// minimum 1e11, maximum 0, mean 0. Null output pointers: nothing is done.
void hdrMinMax(int32_t width, int32_t height, uint8_t* rgbe, float* minimum, float* maximum,
               float* mean);

// Log-luminance statistics (ten floats, LogLumStats). On entry stats[0] = 32
// with stats[1] = 1 or 3 selects grey or RGB float input (rows of width or
// 3 x width floats); anything else an RgbeImage decoded with `table`
// (exp_lut bias -8). On return: 0 smallest and 1 largest natural log
// luminance (1e11 and 0 without pixels; the largest never below 0), 2 mean,
// 3 median, 4 99.5 % point, 5 33.3 % point of at most 40000 samples;
// 6 to 9 are not written.
// Returns the height; 0 for an empty image; -1 for a null argument; -4 when
// memory runs out (statistics untouched).
int32_t logMinMaxMoy(int32_t width, int32_t height, const float table[256], const void* pixels,
                     float stats[10]);

// logMinMaxMoy with the logarithms taken on `threads` threads (below 2: on
// the calling thread); the statistics are the same to the bit for every
// thread count.
int32_t logMinMaxMoy_threads(int32_t threads, int32_t width, int32_t height, const float table[256],
                             const void* pixels, float stats[10]);

// Renders an RgbeImage to 8 bits for the loupe: each channel c x exposure
// becomes 256 x c^0.45 clamped to 0..255. step 3 writes RGB (rows of
// 3 x width bytes); any other step writes one grey byte per pixel at
// out[step x i]. Returns the height (0 when below 1 or an argument is null).
int32_t convert_hdr_to_ldr8(int32_t width, int32_t height, int32_t step, const uint8_t* rgbe,
                            uint8_t* out, float exposure);

// Renders an RgbeImage to float RGB in 0..1 through the minimum and maximum
// of hdrMinMax, into out[4i .. 4i + 2] (the fourth float is left alone).
// Returns the height; -1 when the maximum does not exceed the minimum
// (also for an empty image) or an argument is null.
int32_t hdr2cgbuf(int32_t width, int32_t height, uint8_t* rgbe, float* out);

}  // extern "C"

#ifdef __cplusplus
#include <functional>

namespace tv {

// Where a row's float samples lie: pixel x's red, green and blue at
// red[x * step], green[x * step] and blue[x * step].
struct FloatRow {
    const float* red = nullptr;
    const float* green = nullptr;
    const float* blue = nullptr;
    int64_t step = 3;
};

// Encodes width x height float pixels into an RgbeImage by the encoding rule,
// reading the samples as described above, and reports the float encoders'
// statistics on the 256-fold scale (the minimum starting at
// emptyMinimum x 256; the mean over all pixels). `row(y, r)` points r at row
// y, or returns false when it cannot be read, which ends the encoding. A
// picture holding +inf asks for its rows a second time, once the largest
// finite value is known. Null statistics pointers are not written.
// Returns false when a row could not be read.
bool encode_float_rows(int64_t width, int64_t height,
                       const std::function<bool(int64_t, FloatRow&)>& row, uint8_t* rgbe,
                       float emptyMinimum, float* minimum, float* maximum, float* mean);

}  // namespace tv
#endif
