// Pyramid stages of the deghosting blend and of the ghost detection: the
// reduce step, the 8- and 16-bit expand kernels, the weighted accumulation of
// Laplacian levels, the collapse and the conversion into the output format.
//
// Conventions:
//  - A pyramid is its levels one after another in one caller buffer: level 0
//    holds w x h pixels, level l + 1 ceil(w_l / 2) x ceil(h_l / 2), each
//    pixel spp interleaved samples (one for weight pyramids). Offsets are in
//    samples from the buffer start; the caller tracks them.
//  - Image pyramids hold 15-bit values (0..32767) in uint16 samples.
//  - The result pyramid (uint16): levels 0 .. L-1 hold Laplacian values with
//    an offset of 32767 (32767 = no detail); the top level L holds the
//    weighted low pass without offset.
//  - wrap non-zero: the left and right edges are neighbours (a 360-degree
//    panorama); vertical neighbours are always clamped.
//  - The expansions of the accumulation and of the collapse take the same
//    wrap flag (their last argument), so that a collapse undoes the split.
//  - The C entries run on the calling thread; their twins in namespace tv
//    below split the same work over `threads` threads (rows, or pixels of
//    the top level) and give the same bytes for every thread count. Nothing
//    is kept between calls. Only deghost22 / deghost22et23 (a weight level
//    read from file), deghost3 / deghost33 (small tables, a block of
//    luminances) and deghost_accumulate_rows (a few rows of level 0 per
//    band) allocate; when a table cannot be allocated deghost33 computes per
//    sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "wq_hdr_merge.h"

extern "C" {

// Reduces the level of ws x hs pixels at sample offset srcOff of `buffer`
// into the level of wd x hd pixels at dstOff, channel by channel (3 x 3
// binomial kernel; border pixels drop the missing taps). bits selects the
// sample type: 8 (uint8), 16 (uint16) or 32 (float). `unused` is ignored.
// Returns hd; -1 for a null buffer or sizes below 1; -2 for other bits.
int deghost21a(int ws, int hs, int wd, int hd, int spp, int bits, int wrap, int64_t srcOff,
               int64_t dstOff, int unused, void* buffer);

// Builds a single-channel pyramid of `levels` reductions from level 0 at
// offset 0. Returns the height of the last level written (h when levels < 1);
// negative as deghost21a.
int deghost21(int levels, int w, int h, int bits, int wrap, void* buffer);

// Overwrites the fine level (wf x hf uint8 samples) with the expansion of
// the coarse level (wc x hc). Returns hf; -1 for a null level or sizes
// below 1.
int deghost22b(int wf, int hf, int wc, int hc, int wrap, const uint8_t* coarse, uint8_t* fine);

// One level of the accumulation: for every pixel of the level (wl x hl at
// levelOff of imgPyr) and channel, result += (image - expand(next level at
// nextOff)) x weight / 2^weightBits, clamped to 0..65535.
// Weights: from `weights` + weightOff (in samples) when fileMode is 0; else
// from the weight-pyramid file `fp` (whole pyramid from its start; level 0,
// weightOff 0, row by row through rowBuf, which holds at least wl weight
// samples, deeper levels whole).
// Returns spp x wl x hl; -16 when bits is not 16; -2 for weight bits other
// than 8 and 16; -3 on a file seek or read failure (with a line on standard
// error); -4 out of memory; -1 for a null buffer.
int deghost22et23(int wl, int hl, int wn, int hn, int spp, int bits, int weightBits, int fileMode,
                  FILE* fp, void* rowBuf, int64_t weightOff, int64_t levelOff, int64_t nextOff,
                  const void* weights, const uint16_t* imgPyr, uint16_t* resPyr, int wrap);

// Builds the image pyramid of L levels above level 0 (already in imgPyr)
// and accumulates it, weighted, into resPyr: Laplacian levels 0 .. L-1 and
// the top level L (weighted low pass, added with 16-bit wrap-around; with
// spp other than 3 only the first channel). The weight pyramid comes from
// weightPyr when it is not null, else from the file fpPyr.
// Returns spp x (pixels of the top level); -1 when both weight sources are
// missing (or another pointer is null); -3 file failure; -4 out of memory;
// -16 bits other than 16.
int deghost22(int L, int w, int h, int spp, int bits, int weightBits, int wrap,
              const void* weightPyr, FILE* fpPyr, void* rowBuf, uint16_t* imgPyr, uint16_t* resPyr);

// One collapse step: level l (wf x hf at fineOff) becomes
// clamp(sample + expand(level l + 1 at coarseOff) - 32767, 0, 65535).
// Returns hf; -16 when bits is not 16.
int deghost31et32(int wf, int hf, int wc, int hc, int spp, int bits, int64_t fineOff,
                  int64_t coarseOff, uint16_t* pyr, int wrap);

// Writes level 0 of a collapsed pyramid (16-bit) into the output:
//  outBits 32: an RgbeImage (rows of 4 x w bytes); the values are
//    pow(sample / 32768, 2.2) x (max - min) + min with min and max the first
//    two fields of *stats on entry; *stats then receives the statistics of
//    the result, and over-range and black pixels are filled with greys of
//    the maximum and the minimum.
//  outBits 16: sample x 2, adjusted by params[3..6] (saturation, white and
//    black clip, gamma), clamped to 0..65535.
//  outBits 8: sample >> 7, clamped to 0..255.
//  8- and 16-bit rows are outRowSamples samples apart; outChannelOrder
//  non-zero swaps the first and last sample of each pixel.
// Returns spp x w x h; -16 when pyrBits is not 16; -2 other output bits.
int deghost33(const float* params, int w, int h, int spp, int outBits, int pyrBits,
              int outRowSamples, int outChannelOrder, const uint16_t* level0, HdrMergeStats* stats,
              void* out);

// Collapses the result pyramid of L levels (levels 0..L) and converts it
// with deghost33. Returns spp x w x h; 0 when L < 1 (nothing written); -4
// when its tables cannot be allocated; -16 pyramid bits other than 16; -2
// other output bits.
int deghost3(const float* params, int L, int w, int h, int spp, int outBits, int pyrBits,
             int outRowSamples, int outChannelOrder, uint16_t* resPyr, HdrMergeStats* stats,
             void* out, int wrap);

// Colour conversions on floats 0..1 (hue, saturation, lightness 0..1).
void d_frgb2hsl(float r, float g, float b, float* hue, float* sat, float* light);
float d_fhue2rgb(float p, float q, float t);
void d_fhsl2rgb(float hue, float sat, float light, float* r, float* g, float* b);

}  // extern "C"

namespace tv {

// Pixels of levels 0 .. levels of a w x h pyramid (levels + 1 levels).
int64_t deghost_pyramid_pixels(int w, int h, int levels);

// The entries above with the work split over `threads` threads (clamped to
// 1..256); arguments, results and bytes written are those of the entry named
// in the comment. A band whose thread cannot start runs on the calling
// thread. The file mode of the accumulation reads level 0 row by row on the
// calling thread.
int deghost_reduce(int threads, int ws, int hs, int wd, int hd, int spp, int bits, int wrap,
                   int64_t srcOff, int64_t dstOff, void* buffer);  // deghost21a
int deghost_gauss(int threads, int levels, int w, int h, int bits, int wrap,
                  void* buffer);  // deghost21
int deghost_expand8(int threads, int wf, int hf, int wc, int hc, int wrap, const uint8_t* coarse,
                    uint8_t* fine);  // deghost22b
int deghost_accumulate_level(int threads, int wl, int hl, int wn, int hn, int spp, int bits,
                             int weightBits, int fileMode, FILE* fp, void* rowBuf,
                             int64_t weightOff, int64_t levelOff, int64_t nextOff,
                             const void* weights, const uint16_t* imgPyr, uint16_t* resPyr,
                             int wrap);  // deghost22et23
int deghost_accumulate(int threads, int L, int w, int h, int spp, int bits, int weightBits,
                       int wrap, const void* weightPyr, FILE* fpPyr, void* rowBuf, uint16_t* imgPyr,
                       uint16_t* resPyr);  // deghost22
int deghost_collapse_step(int threads, int wf, int hf, int wc, int hc, int spp, int bits,
                          int64_t fineOff, int64_t coarseOff, uint16_t* pyr,
                          int wrap);  // deghost31et32
int deghost_output(int threads, const float* params, int w, int h, int spp, int outBits,
                   int pyrBits, int outRowSamples, int outChannelOrder, const uint16_t* level0,
                   HdrMergeStats* stats, void* out);  // deghost33
int deghost_collapse(int threads, const float* params, int L, int w, int h, int spp, int outBits,
                     int pyrBits, int outRowSamples, int outChannelOrder, uint16_t* resPyr,
                     HdrMergeStats* stats, void* out, int wrap);  // deghost3

// Rows of RgbeImage output deghost_output converts at a time, in order:
// a block's rows are all read before the next block is written, so level
// 0 may lie in `out` itself when it starts at least 4 x w x this many bytes
// past the start and the output rows written stay below the rows of level
// 0 still to read.
constexpr int kDeghostOutputBlockRows = 256;

// Writes row y of a level 0 that is not kept (w x spp samples).
using DeghostLevelRows = std::function<void(int y, uint16_t* row)>;

// deghost_accumulate (16-bit images, weights from memory) for an image
// whose level 0 is made row by row by `rows` instead of being kept:
// levels 1 .. L of its pyramid go to imgUpper, and the results of level 0
// and of levels 1 .. L are in res0 and resUpper (levels one after another
// from level 1, as the pyramid without its level 0). weightPyr is the whole
// weight pyramid from level 0. startLevel0: each row of res0 is first set to
// 32767 ("no detail"), as for the first image. The bytes are those of
// deghost_accumulate.
// Returns spp x (pixels of the top level); -1 a null pointer or L < 1; -2
// weight bits other than 8 and 16; -4 out of memory.
int deghost_accumulate_rows(int threads, int L, int w, int h, int spp, int weightBits, int wrap,
                            const void* weightPyr, const DeghostLevelRows& rows, uint16_t* imgUpper,
                            uint16_t* res0, uint16_t* resUpper, bool startLevel0);

// deghost_collapse of a result pyramid held as res0 and resUpper (see
// deghost_accumulate_rows), 16-bit.
int deghost_collapse_rows(int threads, const float* params, int L, int w, int h, int spp,
                          int outBits, int outRowSamples, int outChannelOrder, uint16_t* res0,
                          uint16_t* resUpper, HdrMergeStats* stats, void* out, int wrap);

}  // namespace tv
