// Reduced and cropped copies of images, pyramid size arithmetic and
// histograms, for previews, thumbnails, the loupe and image statistics.
//
// Conventions:
//  - Buffers belong to the caller; nothing is kept after a call. No function
//    starts threads, reports progress or keeps state (all are re-entrant).
//  - Interleaved 8- and 16-bit images: sample c of pixel (x, y) at
//    y x rowLength + x x samplesPerPixel + c, the row length counted in
//    samples of the buffer's own width; 16-bit samples in host byte order.
//  - Three-sample copy: a pixel is copied or read as samples 0,
//    (samplesPerPixel - 1) >> 1 and samplesPerPixel - 1 (the red, green and
//    blue of an RGB pixel; one sample three times for grey). Other samples of
//    a destination are not written. Source and destination positions are
//    computed each from its own samples per pixel.
//  - Bits code 32 is an RgbeImage: row y at 4 x width x y bytes, four planes
//    (red, green, blue mantissas, exponent) of width bytes; all four planes
//    of a pixel are copied and row lengths are ignored.
//  - Bits code 1 is a one-bit mask: row y starts at bit y x width, no row
//    padding, bit k in byte k >> 3 under 0x80 >> (k & 7). Mask writers only
//    set bits, so the caller hands over a cleared destination.
//  - Pyramid level rule: level k + 1 has width (w >> 1) + (w & 1) and height
//    (h >> 1) + (h & 1) of level k. In levelForTargetDim and
//    extract_basepreview a halving leaves both sizes unchanged when either
//    is below 4.
//  - Sizes and offsets are computed in 64 bits.
//  - method_has_settings, which the preview code also consults, lives with
//    the settings block (wq_settings.h).
#pragma once

#include <cstdint>

extern "C" {

// Budget of a float pyramid in samples: width x height x 1.5 + 0.5, the
// product rounded to float32 and the sum rounded to float32 before the
// truncation (so (6001, 4001) gives 36015000). 0 for a negative size.
uint64_t pyram_len2(int32_t width, int32_t height);

// Exact sample count of a pyramid: n = trunc(log2(min(width, height))) (in
// float32), the sum of the level sizes of levels 0 .. n - 1 (halving without
// the guard of 4; only level 0 when n is below 2). 0 when a size is below 1.
int64_t pyram_len(int32_t width, int32_t height);

// The pyramid level that the preview uses as its base image for a target
// long side (every caller passes 1024): one level larger than the closer of
// the two levels around the target. Writes the level's size to *levelW and
// *levelH and returns the number of halvings (0 and the full size when the
// long side is not above the target or a size is below 1). Returns -1 when
// an output pointer is null.
int32_t levelForTargetDim(int32_t target, int32_t width, int32_t height, int32_t* levelW,
                          int32_t* levelH);

// Decimates the source to one of its pyramid levels: destination pixel
// (c, r) is source pixel (c x f, r x f), f = 2^k for level k, no averaging.
//  bits 1: masks; 8: three-sample copy into rows of dstW x spp bytes;
//  16: three-sample copy, written as the high bytes (rows of dstW x spp
//  bytes) when to8Bit is non-zero, else as 16-bit samples; 32: RgbeImage.
//  srcRowLength (samples) is used for bits 8 and 16.
// Returns dstH; -1 when a size is below 5, a pointer is null, or (bits 8
// and 16) samplesPerPixel is below 1 or srcRowLength below
// srcW x samplesPerPixel; -5 when dstW x dstH is not a pyramid level of the
// source; 0 for a bits code other than 1, 8, 16 and 32.
int32_t extract_basepreview(int32_t bits, int32_t srcW, int32_t srcH, int32_t samplesPerPixel,
                            int32_t srcRowLength, int32_t dstW, int32_t dstH, int32_t to8Bit,
                            const void* src, const void* unused, void* dst);

// Nearest-neighbour resize to any size: destination pixel (j, i) is source
// pixel (trunc(j x srcW / dstW), trunc(i x srcH / dstH)) in float32, capped
// at the last column and row. Row lengths are the larger of samples per
// pixel x width and the given length. bits 1: masks (samples per pixel and
// row lengths unused); 8: three-sample copy; 16: the high bytes of the three
// samples, so the output is always 8-bit (source row length in samples).
// `unused` is not read.
// Returns dstH; 0 when dstH or dstW is below 1, a source size is below 1 or
// a pointer is null; -1 for a bits code other than 1, 8 and 16, or (bits 8
// and 16) a samples-per-pixel count below 1.
int32_t downsample_decimate(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t srcSamplesPerPixel, int32_t dstSamplesPerPixel, int32_t bits,
                            int32_t unused, int32_t srcRowLength, int32_t dstRowLength,
                            const void* src, void* dst);

// Copies the rectangle (left, top, cropW x cropH) of one image or of each
// image of a set lying one after another in the source.
//  One image: bits 1 (masks), 8 and 16 (three-sample copy, destination rows
//  of cropW x spp samples) and 32 (RgbeImage). Several images: bits 8 and
//  16 only; image k of the source begins k x srcH x srcRowLength samples in,
//  image k of the result k x cropH x cropW x spp samples in.
// Returns cropH; -1 when a source or crop size is below 5, a pointer is
// null, or (bits 8 and 16) samplesPerPixel is below 1 or srcRowLength below
// srcW x samplesPerPixel; -2 when left or top is negative or not inside the
// image, or the rectangle reaches past the right or bottom edge; 0 when the
// bits code is not supported for the number of images (or it is below 1).
int32_t extract_crop(int32_t imageCount, int32_t srcW, int32_t srcH, int32_t samplesPerPixel,
                     int32_t srcRowLength, int32_t bits, int32_t cropW, int32_t cropH, int32_t left,
                     int32_t top, const void* src, void* dst);

// Crops each of a set of aligned images (one after another in `buffer`,
// size[0] x size[1] each) from its top-left corner to the aspect ratio the
// photographs (photoW x photoH) had before alignment, and packs the results
// at the start of the buffer; size receives the cropped size. Diagnostic
// lines go to standard error.
// Returns 0 when the ratios already agree (to two decimals), else the new
// width; -1 when a pointer is null or a size is below 1; -4 when a scratch
// block cannot be allocated (size unchanged; images before it are packed).
// When a crop fails (a new size below 5) the new width is returned at once
// with size unchanged.
int32_t preserve_aspect_ratio(int32_t imageCount, int32_t photoW, int32_t photoH,
                              int32_t samplesPerPixel, int32_t bits, int32_t size[2], void* buffer);

// Adds one count per pixel to four 256-bin histograms in histo[1024]:
// luminance (54 r + 183 g + 19 b) >> 8, then red, green and blue. Pixels
// follow one another without row padding, samplesPerPixel apart; the
// three-sample rule gives r, g, b. The block is only added to.
// Returns width x height; 0 when that is 0 or below, a pointer is null or
// samplesPerPixel is below 1.
int64_t histo4preview(int32_t width, int32_t height, int32_t samplesPerPixel, const uint8_t* pixels,
                      int32_t histo[1024]);

// Vertical scale of the histogram display: the largest bin value below 5 %
// of total, at least 1. A null histogram gives 1.
int32_t histo_max4display(int32_t total, const int32_t histo[256]);

// Adds each value to bin trunc((v - low) x (bins - 1) / (high - low)),
// limited to 0 .. bins - 1 (a NaN value counts in bin 0). Returns 1; -1
// when low is not below high, bins is below 1 or a pointer is null (count 0
// allows null values).
int32_t log_histo(uint64_t count, int32_t bins, const float* values, int32_t* histo, float low,
                  float high);

// The first bin at which the running sum exceeds trunc(total x fraction)
// (float32); bins when none does; 0 when bins is below 1 or the histogram
// is null. A negative or NaN product counts as 0.
int64_t percentile(uint64_t total, int32_t bins, const int32_t* histo, float fraction);

}  // extern "C"
