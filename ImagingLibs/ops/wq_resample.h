// Image resampling and blur: the general bilinear resizer, the expand step of
// float pyramids and the separable Gaussian blur of a byte plane.
//
// Conventions:
//  - Buffers belong to the caller; nothing is allocated for the caller,
//    nothing is kept after a call returns.
//  - No function here starts threads, takes a progress callback or keeps
//    state; every call is re-entrant and runs on the calling thread.
//  - Interleaved images: sample c of pixel (x, y) lies at
//    y x stride + x x samplesPerPixel + c. Per pixel exactly three samples
//    are computed: 0, (samplesPerPixel - 1) / 2 and samplesPerPixel - 1 (all
//    of a grey or RGB pixel); any other destination sample is left unwritten.
//  - RgbeImage: row y starts at 4 x width x y bytes and holds width red
//    mantissas, width green, width blue and width shared exponents; a value
//    is mantissa x 2^(exponent - 136), exponent 0 is black.
//  - Sizes and offsets are computed in 64 bits.
#pragma once

#include <cstdint>

extern "C" {

// Sample-type codes of wq_downsample.
enum {
    WQ_SAMPLES_U8 = 8,             // interleaved uint8 -> interleaved uint8
    WQ_SAMPLES_U16 = 16,           // interleaved uint16 -> uint16 (or uint8, see below)
    WQ_SAMPLES_RGBE = 32,          // RgbeImage -> RgbeImage
    WQ_SAMPLES_F32_TO_RGBE = 323,  // interleaved float32 -> RgbeImage
    WQ_SAMPLES_F32 = 3232,         // interleaved float32 -> interleaved float32
};

// First destination byte that asks code 16 for 8-bit output.
inline constexpr uint8_t kWqDownsampleTo8BitMark = 0xA8;

// Bilinear resampling of src (srcW x srcH) into dst (dstW x dstH).
//  srcStride, dstStride: row lengths in samples of each buffer's own type
//    (bytes, uint16 or float32); ignored for an RgbeImage (rows of 4 x width
//    bytes). Each must be at least width x samplesPerPixel where it is used.
//  samplesPerPixel: at least 1 (1, 2 or 3 in practice); ignored for code 32.
//    Code 323 reads red, green and blue from samples 0, 1 and 2 (all from
//    sample 0 for a grey image, from samples 0, 0 and 1 for two samples).
//  code: see the enum above. With code 16 the first byte of dst is read
//    before anything is written: 0xA8 gives 8-bit output (the high byte of
//    every source sample is interpolated, dstStride counts bytes); any other
//    value gives 16-bit output.
// The last column and the last row of the destination repeat the column and
// row before them.
// Returns dstH - 1 on success; 0 (nothing written) when a pointer is null,
// dstW or dstH is below 2, the destination is wider or higher than the
// source, samplesPerPixel is below 1, a stride is too short, or the code is
// none of the above; -4 when code 32 cannot allocate its decoding table.
int32_t wq_downsample(int32_t srcW, int32_t srcH, int32_t srcStride, int32_t dstW, int32_t dstH,
                      int32_t dstStride, int32_t samplesPerPixel, int32_t code, const void* src,
                      void* dst);

// Expand step of a float32 pyramid: dst (dstW x dstH) is built around source
// pixel (x / 2, y / 2) with the five-tap pyramid kernel, so dstW is 2 x srcW
// or 2 x srcW - 1 (likewise the height). Both images are packed interleaved
// float32 with `channels` values per pixel. wrap non-zero makes the left and
// right edges neighbours (360-degree panoramas); vertical edges never wrap.
// Returns dstH on success; 0 when dstH is below 1, a pointer is null,
// dstW or channels is below 1, or the source is smaller than half the
// destination (rounded up) in either dimension; -2 when typeCode is not 323.
int32_t wq_upsample(int32_t dstW, int32_t dstH, int32_t srcW, int32_t srcH, int32_t channels,
                    int32_t typeCode, int32_t wrap, const float* src, float* dst);

// Separable Gaussian blur (standard deviation radius / 2) of a plane of
// width x height bytes. The kernel is cut at the image edges and
// renormalised by the weights that remain. src and dst may be the same
// buffer. A radius of 0 (or below) copies the plane.
//  bytesPerPixel must be 1 and bitsPerSample 8; `unused` is not read.
// Returns height on success; -1 when a pointer is null or width or height is
// below 1; -4 when the kernel or the scratch plane cannot be allocated
// (checked before the format); -2 when bitsPerSample is not 8 or
// bytesPerPixel is not 1. The destination is untouched on failure.
int32_t wq_downtower(int32_t radius, int32_t width, int32_t height, int32_t bytesPerPixel,
                     int32_t bitsPerSample, void* unused, const uint8_t* src, uint8_t* dst);

}  // extern "C"
