// Plane transforms and warping, shared by the alignment and the straightening.
//
// ProjectiveTransform: single-precision coefficients c0..c7 (perspective) or
// c0..c5 (affine). A point (x, y) maps to
//   affine:      x' = c0 x + c1 y + c2,  y' = c3 x + c4 y + c5
//   perspective: d = (c6 / 100000) x + (c7 / 100000) y + 1,
//                x' = (c0 x + c1 y + c2) / d,  y' = (c3 x + c4 y + c5) / d.
// c6 and c7 are always stored 100000 times their value. The identity has
// c0 = c4 = 1 and every other coefficient 0. A transform maps output
// (reference) coordinates to coordinates in the image that is sampled.
//
// Transform table: one transform per photograph, 8 (perspective) or 6
// (affine) floats apart. With a brightness order order[], the chain of
// position k is the transforms of order[1], order[2], .. order[k] applied in
// that order; position 0 is the transform of order[0] alone.
//
// 3 x 3 matrices are nine doubles, row by row. Everything here is pure and
// runs on the calling thread except align_with_transf, which splits its rows
// over up to 32 threads of the engine's team (tv::parallel_rows) and returns
// when every band is done.
#pragma once

#include <cstdint>

extern "C" {

// A point, passed by value.
struct WQPointF {
    float x;
    float y;
};

// The affine transform T with T(sk) = dk for three pairs, solved in double
// precision and stored as floats. Returns 1; -1 when the system is singular
// (T is then left unchanged) or T is null.
int calc_transform3(float* T, WQPointF s0, WQPointF d0, WQPointF s1, WQPointF d1, WQPointF s2,
                    WQPointF d2);

// The perspective transform T with T(sk) = dk for four pairs, in closed form
// in double precision, c6 and c7 stored times 100000. Nothing is checked: a
// degenerate configuration (three points on a line) gives coefficients that
// are not finite, which callers test.
void calc_transform4(float* T, WQPointF s0, WQPointF d0, WQPointF s1, WQPointF d1, WQPointF s2,
                     WQPointF d2, WQPointF s3, WQPointF d3);

// Solves A x = b (A is n x n, row by row) by elimination with partial
// pivoting; A and b are destroyed. Returns 1; -1 when a pivot before the last
// is exactly 0 (the last pivot is not tested: a singular last row gives
// values that are not finite).
int gauss_elim(int n, double* A, double* b, double* x);

// adj = the adjugate (transposed cofactor matrix) of M, so that M adj is
// det(M) times the identity: the inverse of a projective matrix up to scale.
void calcAdj(const double* M, double* adj);

// out = M v and out = A B.
void MultMatrixVector(const double* M, const double* v, double* out);
void MultMatrixMatrix(const double* A, const double* B, double* out);

// Images of the rectangle corners (x0, y0), (x1, y0), (x0, y1), (x1, y1),
// in that order, each as x then y, under the perspective transform T.
void transformRectPerspectF(const float* T, float x0, float y0, float x1, float y1, float* ax,
                            float* ay, float* bx, float* by, float* cx, float* cy, float* dx,
                            float* dy);

// Maps (x, y) through the chain of position k of a perspective table.
void multi_transform_point_perspect(int k, const float* table, const int* order, float* xOut,
                                    float* yOut, float x, float y);

// Data of the crop fit's residual function.
struct WQResizeData {
    int32_t w;  // photograph width and height
    int32_t h;
    int32_t n;  // photographs in the table
    int32_t reserved;
    const float* table;    // perspective transform table
    const int32_t* order;  // brightness order
};

// Residuals of the crop fit for the rectangle with top-left corner (-p0, -p1)
// and size p2 x p3: four per photograph (how far each mapped corner lies
// outside the w x h frame), then one that is the area given up when every
// corner is inside, else the total overshoot plus w x h / 100000. m should be
// 4n + 1; residuals beyond 4n + 1 are set to 0 and a shorter m receives the
// first m residuals only.
void evaluate_resize(const double* p, int m, const void* data, double* residuals);

// The identity in T[0..count-1]: c0 = c4 = 1, c1 c2 c3 c5 = 0, and c6 c7 = 0
// only when count is 8.
void make_identity(float* T, int count);
// T8 = the affine T6 with c6 = c7 = 0.
void convert_trans_6to8(const float* T6, float* T8);

// Resamples an 8- or 16-bit interleaved image through a transform into output
// rows rowStart..rowEnd-1 (out holds those rows from its start, outW x spp
// samples each, unpadded). The source starts at sample srcOffset of src with
// rows of srcRowSamples samples. Output pixel (x, y) samples the source at
// T(x - xOffset, y - yOffset), where T is the chain of position k of a
// perspective table when `perspective` is non-zero (a single transform: k = 0
// and order[0] its index), else the affine transform k of a 6-float table.
// Bilinear interpolation; 8-bit samples are rounded, 16-bit truncated. A
// position whose truncation falls outside the source, or that is not finite,
// is white: samples 0, (spp - 1) / 2 and spp - 1 get 255 or 65535. On the
// last source row and column the missing neighbour repeats the edge pixel.
// nbProc (clamped to 32) threads fill equal bands of rows, the last band the
// remainder; below 2 the calling thread does all. When a thread cannot be
// started the calling thread fills the rest. The bytes do not depend on
// nbProc.
// Returns rowEnd; 0 when bps is neither 8 nor 16; -1 when src, out or table
// is null (or order with perspective), a size is not positive, rowEnd is
// below rowStart, srcRowSamples is below srcW x spp or k is negative. Nothing
// is written on an error.
int align_with_transf(int nbProc, int srcW, int srcH, int srcRowSamples, int outW, int rowStart,
                      int rowEnd, int spp, int bps, int xOffset, int yOffset, int perspective,
                      const int* order, const float* table, int k, long srcOffset, const void* src,
                      void* out);

}  // extern "C"
