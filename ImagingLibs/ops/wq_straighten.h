// Straightening of a photograph (converging verticals, converging
// horizontals, tilt) with the largest crop of the photograph's own aspect
// ratio that the straightened frame still covers.
//
// Conventions:
//  - ProjectiveTransform: eight float32 t0..t7; (x, y) maps to
//    ((t0 x + t1 y + t2) / d, (t3 x + t4 y + t5) / d) with
//    d = t6 x / 100000 + t7 y / 100000 + 1 (see wq_transform.h). Given to the
//    warp, it maps output pixel coordinates to source positions.
//  - Its inverse is always formed the same way: the 3 x 3 matrix in double,
//    its adjugate (calcAdj), each element divided by the last one, stored as
//    float32 with elements 6 and 7 times 100000.
//  - Images: interleaved samples of 8 or 16 bits, source rows rowSamples
//    samples apart; the destination is written unpadded, outWidth x
//    samplesPerPixel samples a row. The caller owns both buffers.
//  - The geometry runs on the calling thread; the warp (align_with_transf)
//    splits output rows over `threads` threads and joins them. The bytes do
//    not depend on the thread count. No state is kept between calls.
#pragma once

#include <cstdint>

extern "C" {

// Builds the transform of a vertical perspective factor, a horizontal one and
// a rotation in degrees, fits the optimal crop (unless crop[0] is 1 on entry)
// and warps src into dst. crop[0] and crop[1] receive the output width and
// height, never more than w and h, so dst needs w x h x samplesPerPixel
// samples. Without a crop, or when none can be fitted, the whole warped frame
// (w x h) is written with the areas outside the source white.
// Returns the output height (the warp's result); -1 a pointer null, w, h or
// samplesPerPixel not positive, rowSamples below w x samplesPerPixel, a
// factor or the angle not finite, or factors so strong that the straightened
// frame folds over (a perspective denominator not positive at a frame
// corner); -2 bits neither 8 nor 16. Nothing is written on an error.
int straightenImage(int threads, int w, int h, int rowSamples, int samplesPerPixel, int bits,
                    float factorV, float factorH, float rotationDegrees, int crop[2],
                    const void* src, void* dst);

// The crop of aspect ratio w / h inside the frame covered by transform T:
// *offsetX and *offsetY are the negated left and top coordinates of the crop
// in output coordinates of T; *cropWidth and *cropHeight its truncated size.
// The signs of the factors pick the corner of the covered box the crop sits
// in (0 counts as positive: top and right). Returns 1; 0 when no crop can be
// determined (outputs then unchanged), also for null pointers.
int calcOptimalCropRect(const float T[8], int w, int h, float* offsetX, float* offsetY,
                        int* cropWidth, float factorV, float factorH, int* cropHeight);

// Intersection of the line through (x1, y1), (x2, y2) with the line through
// (x3, y3), (x4, y4). Returns 0 when the lines are parallel within 1e-7, or
// when onFirst (onSecond) is set and the point lies outside the first
// (second) segment's bounding box widened by 1e-5; otherwise writes *x, *y
// and returns 1.
int calcIntersection(int onFirst, int onSecond, double* x, double* y, double x1, double y1,
                     double x2, double y2, double x3, double y3, double x4, double y4);

// Point and matrix helpers.
// The ProjectiveTransform image of (x, y), in double precision.
void transformViaArray(const float T[8], double* xOut, double* yOut, double x, double y);
// The same, stored as float32.
void transformViaArrayF(const float T[8], float* xOut, float* yOut, double x, double y);
// A full 3 x 3 homography M (row-major): ((m0 x + m1 y + m2) / e, (m3 x + m4 y + m5) / e),
// e = m6 x + m7 y + m8.
void transform9ViaArrayF(const float M[9], float* xOut, float* yOut, double x, double y);
// A linear map: (m0 x + m2 y, m1 x + m3 y).
void transform4ViaArrayF(const float M[4], float* xOut, float* yOut, double x, double y);
// The inverse ProjectiveTransform of T as described above.
void calcInverseTransform(const float T[8], float inverse[8]);
// out = a x b, row-major 3 x 3, in float32. out may not alias a or b.
void matrixMult33(const float a[9], const float b[9], float out[9]);

}  // extern "C"
