// Deghosting blend: puts chosen photographs back into the ghosted areas of
// a merged (or 8- / 16-bit) image through Laplacian pyramid blending, and
// the weight helpers it shares with the Interior local pass of the fusion.
//
// Conventions:
//  - The caller owns every buffer; nothing is kept after a call returns.
//  - Ghost-mask planes: one bit per pixel, pixel i = y x w + x of a plane at
//    byte i >> 3 under bit 0x80 >> (i & 7), rows not padded; plane k starts
//    at bit k x w x h (planes follow one another without a gap).
//  - Weight planes: w x h unsigned samples of `bits` bits (8 or 16), full
//    weight M = 2^bits - 1, one plane after another.
//  - Working scale of HDR values: 256 x the RgbeImage value (see
//    wq_rgbe_image.h); HdrMergeStats holds values at that scale.
//  - The helpers run on the calling thread. wq_deghost splits its work over
//    the threads set by wq_deghost_set_threads (one by default: the calling
//    thread alone) and returns when all are done; the bytes written do not
//    depend on the thread count. Progress goes through progress()
//    (wq_workdiv.h) from the calling thread and the callback's answer is not
//    acted upon.
#pragma once

#include <cstdint>

#include "wq_hdr_merge.h"
#include "wq_types.h"

extern "C" {

// For every pixel the first plane (in plane order) whose mask bit is set
// gets M, every other plane 0; a pixel in no plane is 0 everywhere.
// Returns h; with bits other than 8 and 16 (or a null pointer, a negative
// size) nothing is written and -2 (-1) is returned.
int adj1_32(int w, int h, int bits, int planes, const unsigned char* mask, void* weights);

// Box mean of radius r: every pixel at least r pixels from each border
// becomes the mean of the (2r + 1) x (2r + 1) box around it (horizontal pass
// into `scratch`, w x h samples of the same depth, then vertical pass back;
// the vertical pass counts the rows of the border band as 0, so values
// within 2r of the top and bottom fall off). The border band of width r keeps
// its values; nothing changes when r >= h - r or r >= w - r. `unused` is
// ignored. Returns h; -1 for a null pointer, r < 0 or a negative size; -2 for
// bits other than 8 and 16.
int smooth_nosubsample(int r, int w, int h, int bits, int unused, void* scratch, void* plane);

// Writes plane n - 1 from planes 0 .. n-2: n = 1: M everywhere; n = 2:
// M - plane 0; more: M - sum where the sum is at most M, else 0.
// Returns w x h; -1 for a null pointer, n < 1 or a negative size; -2 for
// bits other than 8 and 16.
int final_poids32(int w, int h, int bits, int n, void* weights);

// The blend.
//  progressFn    progress callback or null.
//  params        60 floats: [0] > 0 selects the wide transition (box radius
//                30 instead of 10); [1] > 0 removes one pyramid level;
//                [3..6] adjust 16-bit output (saturation, white clip, black
//                clip, gamma).
//  n             images: n - 1 photographs and the base last.
//  w, h          size of every image.
//  outRowSamples samples per output row for 8- and 16-bit output (at least
//                w x spp; ignored for RgbeImage output).
//  opt           scratchDisk non-zero with sourceFile, tempPath1 and
//                tempPath2 all given, 8- or 16-bit input and n >= 3 or
//                16-bit input: the images, weight planes and weight pyramid
//                go through three temporary files at those paths. Each file
//                is created exclusively (mode 0600; an existing path is not
//                used) and removed before the call returns; when one cannot
//                be created, or `data` is too small to hold the weight planes
//                and the result pyramid, the blend works in memory.
//  outChannelOrder non-zero: first and last sample of each output pixel
//                exchanged (8- and 16-bit output).
//  spp           samples per pixel (3 for HDR input).
//  bpsIn, bpsOut 8, 16 or 32; 32 in: photographs are 8-bit (high bytes of
//                16-bit photographs), the base an RgbeImage, and the output
//                must be 32 (an RgbeImage); 16 in with 8 out is refused.
//  weightBits    8 or 16; pyrBits 16 (32 when bpsIn is 32).
//  pyrSize       pixels of one pyramid the caller reserved: at least the
//                pixels of levels 0 .. L (L below).
//  wrap          non-zero: left and right edges are neighbours.
//  exposures     n - 1 exposure times of the photographs (bpsIn 32).
//  data          the n images one after another. In the file mode its
//                contents are overwritten (it holds the weight planes and
//                the result pyramid once the images are on disk).
//  unused        photograph indices the blend does not read (may be null).
//  mask          n - 1 ghost-mask planes (may be null when n is 1).
//  stats         out for bpsIn 32: {min, max, mean} of the result. With
//                bpsIn 8 or 16 and bpsOut 32 its min and max on entry set the
//                output range.
//  out           the output (RgbeImage of 4 x w x h bytes, or rows of
//                outRowSamples samples); it also holds the image pyramid, so
//                it must offer pyrSize x spp 16-bit samples.
// L = (int)log2(min(w, h)) - 1, minus 1 when params[1] > 0, minus 1 more
// when (int)log2(min(w, h)) >= 7 and the output is an RgbeImage.
// Returns spp x w x h;
//   0 when L < 1 (an image under 4 pixels on its short side; nothing written);
//  -1 a null pointer, n < 1, a size below 1, a product that does not fit,
//     pyrSize too small, a short output row or an exposure time that is not
//     a finite number above 0;
//  -2 depths inconsistent for HDR input, spp other than 3 for HDR input, or
//     a temporary-file write failure;
//  -3 a temporary-file seek or read failure;
//  -4 out of memory;
//  -5 unsupported bit depths (with a line on standard error).
// When the base's luminance range is empty (its maximum not above its
// minimum) the base is copied to `out` unchanged.
int wq_deghost(WQProgressCallback progressFn, const float* params, int n, int w, int h,
               int outRowSamples, optimParam opt, int outChannelOrder, int spp, int bpsIn,
               int bpsOut, int weightBits, int pyrBits, int64_t pyrSize, int wrap,
               const float* exposures, void* data, const int* unused, const unsigned char* mask,
               HdrMergeStats* stats, void* out);

// Sets the number of threads every later wq_deghost call uses, process-wide:
// below 1 counts as 1, above 256 as 256. The default is 1. Returns the count
// that was in force.
int wq_deghost_set_threads(int threads);

}  // extern "C"
