// Fast bilateral smoothing of 8- and 16-bit interleaved images.
//
// Conventions:
//  - The caller owns every buffer. An image is width x height pixels of spp
//    interleaved unsigned samples (bytes for bps 8, uint16_t for bps 16),
//    rows of width x spp samples one after another, no padding.
//  - The spatial kernel is a sparse grid of sample points (KernelEntry) whose
//    step grows with the level, so that wide kernels cost no more per pixel
//    than narrow ones. The grid positions of levels whose step is above 3 are
//    jittered with the process-wide rand(); call srand() first when the
//    result of such a level has to be repeatable.
//  - Everything runs on the calling thread; nothing is kept between calls.
//  - Images smaller than the kernels are padded by repeated mirror
//    reflection, so a kernel always stays centred on its pixel.
#pragma once

#include <cstdint>

extern "C" {

// One sample point of a sparse spatial kernel: its offset from the top-left
// corner of the kernel window (never negative) and its weight.
struct KernelEntry {
    int32_t xpos;
    int32_t ypos;
    float weight;
};

// An image with its border. With mainImageHasBorders set, mainImage is a
// copy of the source extended by borderWidth pixels on every side (rows of
// width + 2 borderWidth pixels). With it clear, mainImage is the unpadded
// source and the border lives in four strips: top and bottom borderWidth
// rows of width + 2 borderWidth pixels, left and right height rows of
// borderWidth pixels. Samples have the image's type.
struct PaddedImage {
    const void* source;
    void* mainImage;
    int32_t borderWidth;
    int32_t mainImageHasBorders;
    void* top;
    void* bottom;
    void* left;
    void* right;
};

// Edge-preserving smoothing of the preview: one bilateral level (base 5,
// sigma_s 0.8, sigma_r 0.1; an 11 x 11 spatial kernel) followed by a 3 x 3
// box pass. Writes the line "wq_smooth_bilateral <w> x <h>  - <spp>  bps:
// <bps>" to standard error first. dst receives width x height x spp samples.
// nbProc is not used. Returns 1; -1 for a null src or dst, width, height or
// spp below 1; -2 for bps other than 8 and 16; -4 when a working buffer
// cannot be allocated (dst is then left as it was).
int wq_smooth_bilateral(int nbProc, int width, int height, int spp, int bps, const void* src,
                        void* dst);

// The same smoothing without the standard-error line, through a temporary
// buffer copied to dst. Returns as wq_smooth_bilateral.
int smooth_image_color(int unused, int width, int height, int spp, int bps, const void* src,
                       void* dst);

// The general filter. Level L (1..levels) filters image L-1 (the source,
// then each previous output) into outputs[L-1], then smooths it with
// smoothImage3x3.
//  mode          0 bilateral; non-zero plain spatial smoothing with kernel A.
//  bps           8 or 16; sigmaS, sigmaR and base shape the kernels and the
//                range weights (exp(-(d / maxv)^2 / sigmaR^2)).
//  mask          null, or one byte a pixel (rows of width bytes), read from
//                level 2 on, bilateral 8-bit only: 0 keeps the pixel, 1..9
//                uses kernel A, from 10 kernel B on a lattice that grows
//                denser with the byte (always above 200).
//  halfCountsA   levels entries, or null for 6 at every level.
//  halfCountsB   levels entries, or null for 13 at every level.
//  detail        null, or levels pointers each null or an image-sized buffer
//                that receives input - output + 128 (8-bit) or + 32768
//                (16-bit), clamped.
//  outputs       levels image-sized buffers.
// Returns nothing; invalid arguments (null source or outputs, sizes or spp
// below 1, bps other than 8 and 16, a half-count below 1) write nothing.
// When a buffer cannot be allocated the outputs not yet written keep their
// contents.
void bilateralFilter(int levels, int mode, int width, int height, int spp, int bps, float unused,
                     float base, float sigmaS, float sigmaR, const void* source, int spp2, int bps2,
                     const unsigned char* mask, const int* halfCountsA, const int* halfCountsB,
                     void** detail, void** outputs);

// 3 x 3 box smoothing: the first and last rows and the first and last pixel
// of every row are copied; every other sample is the integer mean of the
// nine samples of its channel around it. src and dst must not overlap.
void smoothImage3x3(const void* src, int width, int height, int spp, int bps, void* dst);

// Builds the sparse kernel of `level` into out, which must hold
// fastSpatialKernelNumEntries(...) entries; s is sigma_s x sqrt(3) and n the
// extent of the grid (max(min(width, height), 2999) in the filter).
void makeFastSpatialKernel(int n, int level, const int* halfCounts, KernelEntry* out, float s,
                           float base);

// The number of entries makeFastSpatialKernel produces (0 for bad arguments).
int fastSpatialKernelNumEntries(int n, int level, const int* halfCounts, float s, float base);

// The entry count for a given grid step (0 for bad arguments).
int fastSpatialKernelNumEntriesImpl(int n, int level, int step, const int* halfCounts);

// The limit of the grid step of a level: the spatial extent at which the
// kernel's weights become negligible, over the half width of the kernel.
float getProposedLevelFactor(int n, const int* halfCounts, float step0, float s2, float level);
float getProposedLevelFactorImpl(int n, const int* halfCounts, float step0, float factor, float s2,
                                 float level);

// Fills work with the normalised bilateral weights of the count kernel
// entries around pixel (x, y): spatial weight x rangeTable[|I - Ic|], I the
// mean of a pixel's samples and Ic that of the centre entry. rowSamples is
// the row length of img->mainImage in samples.
void fusion2f(int width, int height, int spp, int bps, int rowSamples, const PaddedImage* img,
              const float* rangeTable, int x, int y, int windowSize, int count,
              const KernelEntry* kernel, KernelEntry* work);

// Address of the first sample of pixel (x, y) of an image in strip form
// (mainImageHasBorders clear); null when it is not in strip form or (x, y)
// lies beyond the border.
const void* imageData(int width, int height, int spp, int bps, int rowSamples,
                      const PaddedImage* img, int x, int y);

}  // extern "C"
