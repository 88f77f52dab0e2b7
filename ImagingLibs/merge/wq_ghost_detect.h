// Automatic ghost detection: the areas of a bracketed set where something
// moved between the exposures, as a 1-bit mask.
//
// Conventions:
//  - The source holds n photographs one after another, each h unpadded rows
//    of w pixels of spp interleaved unsigned 8- or 16-bit samples. Red is
//    sample 0, green sample (spp - 1) / 2 and blue sample spp - 1 (red and
//    blue exchanged when channelOrder is non-zero). 16-bit samples are used
//    shifted right by 8.
//  - The mask has one bit per pixel, pixel i = y x w + x at byte i >> 3
//    under bit 0x80 >> (i & 7), rows not padded. The caller supplies it
//    zeroed with at least w x h / 8 + 1 bytes; the detection only sets bits.
//  - The detection splits its pixels over the threads set by
//    wq_ghost_detect_set_threads (one by default: the calling thread alone)
//    and returns when all are done; the mask does not depend on the thread
//    count. No progress reporting, nothing kept.
#pragma once

#include <cstdint>

extern "C" {

// Detects ghosts and sets their bits in `mask`.
//  params      60 floats; (int)params[0] is the detection threshold T
//              (larger T: fewer candidates). The final threshold on the
//              smoothed map is 0.6 T - 27 for T up to 69, else 15.
//  n, w, h, spp, bps (8 or 16)  the photographs.
//  evGuess     above -0.5: estimate the exposure times from the photographs
//              first (0: from their brightness, a positive value spaces them
//              evenly by that many EV) and write them to deltaT.
//  channelOrder 0: red first; non-zero: blue first.
//  deltaT      n exposure times (in/out); only ratios matter.
// Returns the number of mask bits written rounded up to whole bytes
// ((w x h + 7) with the low three bits cleared; 0 for an empty image);
//  -1 a null pointer, n < 1, a negative size, spp < 1, a product that does
//     not fit, or an exposure time that is not a finite number above 0;
//  -2 bps other than 8 and 16;
//  -4 the difference map, the level tables or the smoothing's copy cannot be
//     allocated (no mask is made without its smoothing).
// Nothing is written on an error (deltaT may hold the estimate when the
// estimated times are the failure).
int wq_ghost_detect(const float* params, int n, int w, int h, int spp, int bps, float evGuess,
                    int channelOrder, float* deltaT, const void* src, unsigned char* mask);

// Sets the number of threads every later wq_ghost_detect call uses,
// process-wide: below 1 counts as 1, above 256 as 256. The default is 1.
// Returns the count that was in force.
int wq_ghost_detect_set_threads(int threads);

}  // extern "C"
