// Older translation-only alignment and smaller alignment helpers.
//
// tr_align aligns a set of photographs (one after another in one buffer,
// interleaved unsigned 8- or 16-bit samples, at least 3 per pixel, rows not
// padded) by whole-pixel shifts found on median-threshold bit pyramids, and
// rewrites the set in place. The helpers below are pure and keep nothing
// between calls. Transforms follow wq_transform.h (c6, c7 stored times
// 100000).
#pragma once

#include <cstdint>

#include "wq_transform.h"

extern "C" {

// Aligns n photographs by translation, in place. maxShift is the largest
// shift as a fraction of the width. io[0] = 1 keeps w x h (uncovered areas
// white); any other value crops to the area every photograph covers; io
// receives the new width and height. Photographs are written back in buffer
// order, photograph k at k x newW x newH x spp samples.
// Returns the horizontal plus the vertical span of the shifts (0 or more);
// -4 when memory runs out; -2 for a null pointer, n < 1, w or h not
// positive, spp < 3 or bps not 8 or 16 (nothing written).
int tr_align(int n, int w, int h, int spp, int bps, int* io, float maxShift, void* buffer);

// Grey image of the photograph starting at sample firstSample (luma 54 / 183
// / 19 of samples 0, 1, 2), its 256-bin histogram, the threshold (the value
// at `rank`) and `levels` 1-bit threshold images: level 0 at w x h, each
// further level halved with a 3 x 3 binomial kernel; rows of (w_l + 7) / 8
// bytes, leftmost pixel in the highest bit, a row's last partial byte 0,
// levels one after another in `bits`. grey needs w x h bytes and work2
// (w / 2) x (h / 2) bytes. Returns the threshold; -1 for a null pointer or a
// size that is not positive, -2 for bps other than 8 and 16.
int remplPyram(int w, int h, int spp, int bps, long firstSample, int* histogram,
               unsigned char* grey, unsigned char* work2, const void* src, unsigned char* bits,
               int levels, int rank);

// Bytes that remplPyram writes into `bits` for w x h and `levels` levels.
long remplPyramSize(int w, int h, int levels);

// The rank moved until the histogram value at it lies within 15..235: times
// 0.95 while above 235, times 1.05 while 14 or below, at most `tries` times.
int verifPercentile2(const int (*histograms)[256], int photo, int tries, int rank);

// Downhill simplex over the 8 coefficients of a perspective transform from 9
// vertices (8 floats each), minimising the L1 residual sum. Returns 1; -4
// when memory runs out; -2 for a null pointer or dims other than 8.
int find_transform(int dims, int count, const int* x1, const int* y1, const int* x2, const int* y2,
                   float* vertices, float* T);

// Rotation and translation mapping p to q and the direction p2 - p to
// q2 - q. Returns 1; -1 when p and p2 share their x or their y, or no
// rotation fits (T then unchanged).
int trRot(float* T, WQPointF p, WQPointF p2, WQPointF q, WQPointF q2);

// L1 residual sum, truncated, of the affine (6) or perspective (8)
// transform at table[offset] over count matches.
int calc_diff4trans(int count, const float* table, int offset, const int* x1, const int* y1,
                    const int* x2, const int* y2);
int calc_diff8trans(int count, const float* table, int offset, const int* x1, const int* y1,
                    const int* x2, const int* y2);

// Match arrays for evaluate_single_transform8.
struct WQMatchData {
    const int* x1;
    const int* y1;
    const int* x2;
    const int* y2;
};

// Residuals x2 - x', y2 - y' of m / 2 matches under the perspective p.
void evaluate_single_transform8(const double* p, int m, const void* data, double* residuals);

// Squared Euclidean distance of count values into *sum; returns count.
int descr_diff5(const float* a, int offsetA, const float* b, int offsetB, int count, float* sum);

// C = A B for n x n matrices, row by row; returns n.
int matrix_mult(int n, const float* A, const float* B, float* C);

// Images of (x0, y0), (x1, y0), (x0, y1), (x1, y1) under T, in double
// precision.
void transformRectPerspectD(const double* T, double x0, double y0, double x1, double y1, double* ax,
                            double* ay, double* bx, double* by, double* cx, double* cy, double* dx,
                            double* dy);

// Angle in degrees at (x0, y0) between the directions to (x1, y1) and to
// (x2, y2); 0 when a direction has no length.
float angleBetweenVectors(float x0, float y0, float x1, float y1, float x2, float y2);

// The inverse of T through the images of the square (0, 0)..(1000, 1000).
void inverse_transform_perspect(const float* T, float* inverse);

// A list of points as two parallel arrays.
struct WQPointList {
    const int* x;
    const int* y;
};

// Bounding box of count points; all four 0 when count < 1 or the list is
// null.
void getCurPointsBoundingRect(const WQPointList* points, int count, int* minX, int* minY, int* maxX,
                              int* maxY);

// qsort comparator of ints, descending.
int compareIntRev(const void* a, const void* b);

// Mersenne-Twister state: an index word, then 624 words. mt_init fills the
// words with 0..623 so the first draw regenerates them; mt_random returns
// the next word untempered.
void mt_init(unsigned* state);
unsigned mt_random(unsigned* state);

}  // extern "C"
