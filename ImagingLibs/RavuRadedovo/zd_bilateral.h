// Edge-preserving split of a single-channel float image into a smooth base.
//
// Conventions:
//  - Planes are width x height float32, row-major, rows width floats apart,
//    no padding; the caller owns them.
//  - The filter is a bilateral grid: pixels are splatted into a down-sampled
//    (space x space x value) grid of (sum, count) pairs, the grid is blurred
//    with (1, 2, 1) along each axis twice, normalised, and read back by
//    trilinear interpolation.
//  - Every grid index is clamped into the grid, so values outside [min, max],
//    NaN values and a spatial scale as wide as the image never reach memory
//    outside it.
//  - Everything runs on the calling thread; nothing is kept between calls.
//  - Errors are thrown as ZiDezavo exceptions (cArgumentException for a
//    refused argument); a failed grid allocation lets std::bad_alloc pass.
#pragma once

namespace ZiDezavo {

class cBilateral {
  public:
    // Smooths input into output. sigmaS is the spatial scale in pixels,
    // sigmaR the value scale, min and max the smallest and largest input
    // value, blur the factor of the final Gaussian blur (sigma =
    // max(width, height) x blur / 3000; 0 switches it off), wrapHorizontally
    // makes the left and right edges meet (360-degree panoramas).
    // cancelRequest is polled once, after the grid is allocated: when set,
    // *cancelled becomes true and output is not written.
    // Throws cArgumentNullException for a null plane (or a null flag),
    // cArgumentException for width or height below 1, or for sigmaS, sigmaR,
    // min or max not finite, sigmaS or sigmaR not above 0, or a grid of more
    // than 2^31 cells. The slicing splits rows over `threads` threads (each
    // pixel is interpolated on its own); the splatting, whose float sums
    // depend on their order, stays on the calling thread.
    static void Filter_Fast(bool* cancelRequest, bool* cancelled, float* input, float* output,
                            int width, int height, float sigmaS, float sigmaR, float min, float max,
                            float blur, bool wrapHorizontally, int threads = 1);

    // Three passes of a box filter of fractional radius (an approximate
    // Gaussian of the given sigma) from source into destination; the two may
    // be the same plane. sigma <= 0 (or NaN) copies. Throws like Filter_Fast
    // for null planes or sizes below 1.
    static void FastGaussianBlur(float* source, float* destination, int width, int height,
                                 float sigma);
};

}  // namespace ZiDezavo
