// Exposure estimation: brightness codes and mean levels of photographs, and
// relative exposure times derived from the levels.
//
// Photographs are unsigned 8- or 16-bit interleaved samples, one after
// another in one buffer. Nothing here starts a thread or keeps state between
// calls.
//
// Brightness code of a photograph (written by mediane_images, read by the
// ghost detection for its cut-offs), from its histogram of 256 luminance
// bins (54 R + 183 G + 19 B over 256):
//   - b50 x 256 when the median bin b50 lies in 5..252;
//   - 65536 + b17 when b50 is 253 or more (b17: the 17 % bin);
//   - b95 itself when b50 is 4 or less (b95: the 95 % bin).
// The percentile bin of a target T is the smallest bin whose cumulative count
// exceeds T; 256 when none does.
#pragma once

#include <cstdint>

extern "C" {

// One brightness code per photograph into codes[n]. Photograph k starts at
// sample k x rowSamples x h of `src`; its w x h pixels are read consecutively
// spp samples apart (rows must be unpadded: pass rowSamples = w x spp). Red is
// sample 0, blue sample spp - 1 (sample 2 for spp 4, sample 0 for spp 1 or 2)
// and green the blue offset / 2. bps is 8 or 16; any other depth leaves the
// histograms empty.
// Returns (int)(0.5 x w x h); -1 when src or codes is null or a size is
// negative (nothing written).
int mediane_images(int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                   int* codes);

// The levels the exposure estimate reads: per photograph the mean of its
// luminance bins (as above, 0..255) x 256, rounded; 0 for another depth or
// an empty photograph. Channel positions and layout as mediane_images.
// One scale for every photograph: the percentile codes above change scale at
// a median of 4 (a night photograph's raw 95 % bin stood against its
// brighter neighbour's median x 256, so an 8:1 step read as some 185:1), and
// a median carries little where most of a frame is black or white. The mean
// is also the level the photo-loading window gives guess_ev, so the merge's
// estimate agrees with the values the user was shown.
// Returns n; -1 when src or levels is null or a size is negative.
int mean_levels(int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                int* levels);

// Relative exposure times from brightness codes or mean levels. The photographs are ordered
// brightest first (larger code first, lower index first among equal codes).
// evStep > 0: the photograph at place i gets 2^((n/2 - i) x evStep).
// evStep <= 0: an empirical slope table turns the ratio of neighbouring codes
// into EV differences, with the photograph at place n/2 as reference (time 1).
// Codes are clamped to 1..65535 first, so a black photograph (code 0) gets a
// finite time.
// flag 0: times[k] receives photograph k's time; any other flag: times[i]
// receives the log2 time of place i (in brightness order).
// In every case codes[] is overwritten with the order (photograph indices,
// brightest first).
// Returns n; 0 when n < 1; -1 when codes or times is null (nothing written).
int guess_ev(int flag, int n, int* codes, float* times, float evStep);

}  // extern "C"

namespace tv::expo {
// mediane_images and mean_levels with each photograph's histogram counted
// over `threads` threads (integer counts: the same codes for any count).
int mediane_images(int threads, int n, int w, int h, int rowSamples, int spp, int bps,
                   const void* src, int* codes);
int mean_levels(int threads, int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                int* levels);
}  // namespace tv::expo
