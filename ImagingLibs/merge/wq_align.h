// Alignment of the bracketed photographs of one set.
//
// The n photographs lie one after another in one buffer, each h rows of w
// pixels of spp interleaved unsigned samples of bps bits (8 or 16), rows not
// padded. rt_align orders them by brightness, matches features tile by tile
// between neighbours in that order, estimates one affine or perspective
// transform per photograph, chains the transforms to the brightest
// photograph and resamples every photograph into the common frame, in place.
// Areas that a photograph does not cover become white.
//
// Process-wide state: MAX_MATCHES_OPTIMIZED (wq_matching.h) and the standard
// generator (seeded with srand(0) on every call), so one alignment runs at a
// time. The brightness order and the resampling run on nbProc threads of the
// engine's team; the feature detection and matching of the tiles on the
// calling thread and nbProc - 1 threads of the team (reached through one
// thread started for the call), while the calling thread alone estimates
// the transforms pair after pair (drawing from the generator) and reports
// progress. The bytes do not depend on nbProc. This is the one engine call
// that stops when the progress callback asks to (-1000).
#pragma once

#include <cstdint>

#include "wq_types.h"

extern "C" {

// Aligns the set in place.
//   nbProc      threads, clamped to 1..32
//   maxShiftX/Y largest expected displacement in pixels
//   perspective non-zero: perspective transforms; 0: affine
//   io          in: io[0] = 1 keeps w x h, anything else crops to the area
//               every photograph covers; out (on success): new width, height
//   progressFn  progress callback or null
// Returns the crop measure (xmax - xmin) + (ymax - ymin) truncated, 0 or
// more, and writes one line "rt_align: ..." to the log (wq_log). Errors:
//   -1    w or h not positive (empty tile grid)
//   -2    buf or io null, n < 1, spp < 1, or bps not 8 or 16 (nothing done)
//   -4    memory ran out (buffer unchanged unless it happened while
//         resampling)
//   -1000 the progress callback asked to stop; during matching the buffer is
//         unchanged, during resampling the photographs done so far are
//         replaced and io is not written.
// Any other exception raised while the photographs are detected or matched,
// on any thread, is thrown to the caller once every helper thread has
// stopped; the buffer is then unchanged.
// A crop that would keep less than 30 % of the width or height abandons the
// alignment: every photograph is resampled through the identity.
int rt_align(int nbProc, int maxShiftX, int maxShiftY, int perspective, int n, int w, int h,
             int spp, int bps, int* io, void* buf, WQProgressCallback progressFn);

}  // extern "C"
