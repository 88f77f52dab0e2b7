// HDR merge: bracketed 8- or 16-bit photographs into one RgbeImage.
//
// Conventions:
//  - The caller owns every buffer. The source holds the n photographs one
//    after another, each h unpadded rows of w pixels of spp interleaved
//    unsigned samples; photograph k starts at sample k x w x h x spp. Of each
//    pixel the merge reads red = sample 0, green = sample (spp - 1) / 2 and
//    blue = sample spp - 1 (all three the grey sample when spp is 1).
//  - The output is an RgbeImage (wq_rgbe_image.h) of 4 x w x h bytes.
//  - Exposure times are in any unit; only their ratios matter.
//  - The merge splits its rows over the threads set by
//    wq_hdr_merge_set_threads (one by default: the calling thread alone) and
//    returns when all are done; the bytes written do not depend on the thread
//    count. Progress goes through progress() (wq_workdiv.h) from the calling
//    thread; the merge never stops on the callback's answer.
#pragma once

#include <cstdint>

#include "wq_types.h"

extern "C" {

// Statistics of a merge at the working scale (256 x the unit scale), of the
// luminance 0.2 R + 0.7 G + 0.1 B of the merged values before packing.
struct HdrMergeStats {
    float minLum;   // smallest luminance above 0 (1e9 x 256 when there is none)
    float maxLum;   // largest luminance below the over-range value (0 when none)
    float meanLum;  // mean luminance below the over-range value (0 when none)
};

// Merges n photographs into `out`.
//  progressFn  progress callback or null.
//  mode        2: leave over-range pixels (four 255 bytes) and black pixels
//              (four 0 bytes) as they are; any other value (callers pass 0):
//              fill them with a grey of the largest / smallest luminance.
//  n, w, h     photograph count (at least 1), width and height.
//  spp         samples per pixel (at least 1).
//  evGuess     not above -0.5: use deltaT as given. Above -0.5 with n > 1:
//              estimate the times first (0 from the photographs' brightness,
//              a positive value spaces them evenly by that many EV) and write
//              them to deltaT.
//  bps         8 or 16.
//  curveFlag   1: the response gamma is the value the caller placed in
//              lut[0]; any other value: gamma 2.2.
//  lut         2^bps floats, overwritten with the response table:
//              lut[v] = (v / 2^bps)^gamma, lut[0] = lut[1].
//  deltaT      n exposure times (in/out); null counts as all times 1.0. Not
//              read when n is 1.
//  src         the photographs; stats: out; out: the RgbeImage to fill.
// Returns h (0 when h is 0);
//  -1 a null lut, src, stats or out, n < 1, a negative size, spp < 1, or an
//     exposure time that is not a finite number above 0;
//  -2 bps other than 8 and 16;
//  -4 a working array cannot be allocated.
// On every error nothing is written, except that a failure of the times
// produced by the estimate (-1) comes after lut and deltaT were written.
int wq_hdr_merge(WQProgressCallback progressFn, int mode, int n, int w, int h, int spp,
                 float evGuess, int bps, int curveFlag, float* lut, float* deltaT, const void* src,
                 HdrMergeStats* stats, unsigned char* out);

// Sets the number of threads every later wq_hdr_merge call splits its rows
// over, process-wide: below 1 counts as 1, above 256 as 256. The default is
// 1. Returns the count that was in force.
int wq_hdr_merge_set_threads(int threads);

}  // extern "C"
