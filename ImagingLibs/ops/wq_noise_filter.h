// Per-level kernels of the noise reduction of photographs: the similarity
// filter, the sharpening and the edge-aware reconstruction of a pyramid.
//
// Conventions:
//  - A level image is float32 RGB, 3 samples a pixel, width x height pixels
//    without row gaps, in 8-bit units (0 to 255 for real pixels).
//  - Its luma image (ycc) has the same layout and holds Y = 0.299 R +
//    0.587 G + 0.114 B, B - Y and R - Y.
//  - A workspace pixel holds three float32 written by the filter and read by
//    the sharpening: the mix amount c, the threshold T and the noise level N.
//  - A rectangle is {first column, end column, first row, end row}, ends
//    exclusive. The filter and the sharpening touch only its pixels and read
//    up to 2 pixels around it, so the caller keeps it at least 2 pixels
//    inside the level.
//  - The tuning values come in an `NrTuning` record that `calcParams`
//    (wq_noise.h) fills from the settings; one call's record is never shared
//    with another call, so two noise reductions may run at once.
//  - The kernels keep no state and start no thread. Arguments documented as
//    "not read" are kept for the callers' sake; so is samples per pixel,
//    since a level always has 3.
#pragma once

#include <cstdint>

extern "C" {

// Tuning values of one noise reduction (formulas in wq_noise.h, calcParams).
// The per-level arrays are indexed by pyramid level 0 to 3.
struct NrTuning {
    float highnoiseLevelReduce;
    float highlightNRlowThreshold;
    float highlightNRhighThreshold;
    float highlightNRslope;
    float highlightNRintercept;
    float highlightNRbelowThreshold;
    float highlightNRaboveThreshold;
    float lumaMix;
    float chromaMix;
    float levelNR[4];
    float levelNoiseLevel[4];
    float levelSharpAmount[4];
    float chromaSharpeningAmount;
};

// Similarity threshold of level 0 (doubling with each level) and the
// reconstruction's similarity threshold and roll-off, in 8-bit units.
constexpr float NRsimilarityThreshold = 0.00001f;
constexpr float reconSimilarityThreshold = 10.0f;
constexpr float reconSimilarityRolloff = 50.0f;

// Filters the rectangle of `image` into `out` (which holds a copy of image on
// entry) and fills the rectangle's workspace pixels. A level number other
// than 1, 2 or 3 counts as 0. Returns 1; -1 for a null pointer.
int32_t noiseReduce_orig(int32_t level, int32_t width, int32_t unused1, const int32_t rect[4],
                         int32_t samplesPerPixel, int32_t unused2, const float* image,
                         const float* ycc, float* workspace, float* out, const NrTuning* tuning);

// Sharpens the rectangle of `out` (the filter's result) into `image`; the
// rest of image is left alone. Returns 1; -1 for a null pointer.
int32_t sharpen_orig(int32_t level, int32_t width, int32_t unused1, const int32_t rect[4],
                     int32_t samplesPerPixel, const float* out, const float* workspace,
                     float* image, const NrTuning* tuning);

// Builds a width x height image in `out` from `small` ((width + 1) / 2 x
// (height + 1) / 2), guided by the width x height image `guide`. Row 0,
// column 0, the last row and the last column of out are not written.
// Returns 1; -1 for a null pointer.
int32_t similarityReconstruct(int32_t width, int32_t height, int32_t unused, const float* small,
                              const float* guide, float* out);

// Small helpers whose code the kernels carry inline.
void RGBtoYCbCr(float* Y, float* Cb, float* Cr, float R, float G, float B);
void YCbCrToRGB(float* R, float* G, float* B, float Y, float Cb, float Cr);
// Small pixel (x, y) = image pixel (2x, 2y); returns small height (0 below 1).
int32_t similarityLift(int32_t width, int32_t unused, int32_t smallWidth, int32_t smallHeight,
                       const float* image, float* small);
// Sum of the absolute differences of the three samples at indices i and j.
float getDistance(int32_t i, int32_t j, const float* image);
// Reconstruction similarity of the sum of absolute differences of two pixels.
float reconDistanceSimilarity(float R1, float G1, float B1, float R2, float G2, float B2);
// One neighbour of the filter at sample index `index`: adds its weight
// (similarity of its luma and colour differences to Y, Cb, Cr under the
// threshold T and noise level N, times the spatial weight) to weightSum and
// weight x rgb[index..index + 2] to sum.
void zk_NRgetSimilarity(float sum[3], float* weightSum, int32_t index, const float* ycc,
                        const float* rgb, float Y, float Cb, float Cr, float T, float N, float invN,
                        float spatialWeight);
// One neighbour of the sharpening: the weight rises with the RGB distance d
// of the two pixels up to N and falls to 0 at 1.25 N. The three floats after
// N4 are not read; wOverN = weight / N, wOverN4 = weight / (N / 4).
void sharpSimilarityFromSimPixel(float sum[3], float* weightSum, int32_t centre, int32_t neighbour,
                                 const float* rgb, float N, float N4, float unused1, float unused2,
                                 float unused3, float wOverN, float wOverN4, float weight);
// Both outputs = the input x the filter's brightness factor of (R, G, B):
// 1 - min(max(R + G + B, 0), 765) / 765 x highnoiseLevelReduce.
void noiseTransferFunction(float* Tout, float* Nout, float R, float G, float B, float T, float N,
                           const NrTuning* tuning);
// With d the sum of absolute RGB differences of two pixels (sample
// indices): max(0, d(i1, i4) - (d(i0, i1) + d(i1, i2) + d(i3, i4) +
// d(i4, i5)) x (strength + 150) / 150).
float edgeSmoothCompareOpposingPoints(float strength, int32_t i0, int32_t i1, int32_t i2,
                                      int32_t i3, int32_t i4, int32_t i5, const float* image);
// The comparison above summed over the four orientations of the 3 x 3
// neighbourhood of `centre` (sample index): each pair of opposite
// neighbours (above-left/below-right, left/right, below-left/above-right,
// below/above) against the two lines of three, across the pair's
// direction, that pass through them. The float before strength is not read.
float edgeSmoothInverseSimSum(int32_t rowStride, int32_t pixelStep, const float* image,
                              int32_t centre, float unused, float strength);
// out = b - a (differencePass) or a - b (unDifferencePass), sample by sample.
void differencePass(int32_t width, int32_t height, const float* a, const float* b, float* out);
void unDifferencePass(int32_t width, int32_t height, const float* a, const float* b, float* out);

}  // extern "C"
