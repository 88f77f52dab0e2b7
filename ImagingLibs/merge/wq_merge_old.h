// The merge library's remaining operations: percentile statistics of a
// merged image, the earlier merge entry with its consistency check between
// exposures, a gamma estimate from exposure times, median selection, the
// grey fill of a Radiance file and a blend of two exposures by brightness.
//
// Conventions:
//  - The caller owns every buffer. Sources are as for wq_hdr_merge
//    (wq_hdr_merge.h): n photographs one after another, each h unpadded rows
//    of w pixels of spp interleaved unsigned 8- or 16-bit samples.
//  - RgbeImage outputs are 4 x w x h bytes (wq_rgbe_image.h); statistics are
//    at the working scale (256 x the unit scale).
//  - Diagnostic lines go to standard error.
//  - Everything runs on the calling thread.
#pragma once

#include <cstdint>

#include "wq_hdr_merge.h"

extern "C" {

// Percentiles of a logarithmic histogram: 65536 bins, bin b standing for
// exp(ln(min) + b (ln(max) - ln(min)) / 65536). stats = {min (in), max (in),
// median value (out), dynamic range (out)}. Finds the bins at the 0.2 %,
// 50 % and 99.95 % points of w x h pixels, writes the median value and the
// ratio of the top to the bottom value, prints
// "stats_from_histo32  min-max [min - max]  - percentile b1,b2,b3  ->  v1 , v2 , v3  - DR: dr"
// and returns the median bin. Returns -1 (printing nothing) for a null
// argument, w or h below 1, or unless 0 < min < max.
int stats_from_histo32(int w, int h, const int* histogram, float* stats);

// The earlier merge. Differences from wq_hdr_merge:
//  channelOrder  0: samples 0, 1, 2 are blue, green, red; other values red,
//                green, blue; 2 also skips the grey fill of over-range and
//                black pixels.
//  evScale       times are scaled so that the median photograph's time
//                becomes 2 x evScale, then replaced by their inverses
//                (written back to times).
//  curveType     2: lut[v] = (v / 2^bps)^0.45 x 65535; 1: (v / 2^bps)^lut[0];
//                other values (v / 2^bps)^2.2; then lut[0] = lut[1].
//  out           its first byte on entry selects the consistency check: 1
//                (threshold 1.0) or 2 (threshold 0.8) turn it on, other
//                values off. A pixel whose luminance indices do not rise
//                with exposure as the response expects is the plain mean of
//                lut[v] / time over all photographs.
//  stats         the mean is written only when at least one pixel counted
//                (a pixel over range in every photograph does not).
// Returns h (0 when h is 0); -1 for a null argument, n < 1, a negative size,
// spp < 1, a time that is negative or not finite, or an evScale that is not
// a finite number above 0; -2 for bps other than 8 and 16; -4 when a working
// array cannot be allocated. Nothing is written on an error.
int calc_hdr(int channelOrder, int n, int w, int h, int spp, int bps, float evScale, int curveType,
             float* lut, float* times, const void* src, HdrMergeStats* stats, unsigned char* out);

// The luminance-slope table of the consistency check: 65536 floats, linear
// between knots; entries 65280 to 65535 are not written.
void rempliPenteExposition(float* table);

// Estimates the photographs' response gamma from their exposure times on a
// grid of about 50 x 50 positions. Returns the gamma x 1000 (2200 when no
// pair of photographs gives a usable estimate); -1 for a null argument,
// n < 1, w, h or spp below 1, bps other than 8 and 16, or fewer than two
// positions exposed in every photograph.
int calc_courbe(int n, int w, int h, int bps, int spp, const float* times, const void* src);

// Quick-select: moves the element that sorts to index (count - 1) / 2 there
// and returns it; count < 2 changes nothing (returns values[0] for count 1,
// 0 for count < 1 or null values). fqs2 moves companions along.
float fqs(float* values, int count);
float fqs2(float* values, int* companions, int count);

// Reads a Radiance file of w x h pixels into out and fills over-range pixels
// (exponent byte 255) with a grey of the largest of maxs and black pixels
// (exponent byte 0) with a grey of the smallest of mins (unit scale).
// Returns h; 0 when h < 1; -1 for a null argument or pairs < 1; the
// reader's negative code when the file cannot be read.
int replaceOutliersWithMinMax(int pairs, const float* mins, const float* maxs, const char* path,
                              int w, int h, unsigned char* out);

// Blends two 8-bit interleaved exposures by the first one's brightness:
// out = first (1 - d) + second d with d = 0.5 exp(-((255 - s0) / 255)^2 / 0.1),
// s0 the first image's sample 0, for the first three samples of each pixel
// (all of them when spp is below 3; other samples are not written). rowBytes is the row length of
// all three images. Prints its table to standard error. Returns h; 0 when h < 1; -1 for a null
// image, w < 1, spp < 1 or rowBytes below w x spp.
int wq_fusionzk2(int nbProc, int w, int h, int rowBytes, int bps, int spp,
                 const unsigned char* first, const unsigned char* second, unsigned char* out);

}  // extern "C"
