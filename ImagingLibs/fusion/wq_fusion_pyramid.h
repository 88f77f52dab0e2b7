// Multi-resolution blend of the exposure fusion: reduce a level with a 3 x 3
// binomial kernel, add a photograph's Laplacian pyramid weighted by the
// Gaussian pyramid of its weights into an accumulator, and collapse the
// accumulator into the fused 8- or 16-bit image.
//
// Conventions:
//  - Level geometry: w_0 = w, w_(l+1) = w_l / 2 + w_l % 2, likewise h. L
//    detail levels 0 .. L - 1 and the low-pass level L.
//  - Pyramid buffer: the levels one after another from level 0, each
//    w_l x h_l pixels of c interleaved samples, rows not padded (image
//    pyramids c = spp, weight pyramids c = 1). Offsets are in samples.
//  - Working samples are 15-bit values (0 .. 32767) in uint16: an 8-bit
//    sample v enters as v x 128, a 16-bit one as v >> 1.
//  - Accumulator: a 16-bit pyramid with c = spp; its detail levels start at
//    32767 and hold 32767 + the blended Laplacian coefficient (clamped to
//    0 .. 65535), its low-pass level starts at 0 and holds the weighted sum.
//  - Weights are 8- or 16-bit and weigh weight / 2^weightBits.
//  - panorama non-zero: column -1 of a level is its last column and column
//    w_l its first, in every filter; rows never wrap.
//  - File mode: the weight pyramid lies at the start of an open stream (raw
//    samples in machine order); read failures print a line on standard
//    error and give -3.
//  - The C entries run on the caller's thread; their twins in namespace tv
//    below split the same rows over `threads` threads and write the same
//    bytes for every thread count. Sizes and offsets are 64-bit.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// Number of detail levels for a w x h image: (int)(ln(min(w, h)) / ln 2) - 1
// (one less above 6 for 32-bit output). May be 0 or negative for tiny images.
int32_t fusion_levels(int32_t w, int32_t h, int32_t outBits);

// Sample offset of level `level` in a pyramid buffer of c channels.
int64_t fusion_level_offset(int32_t w, int32_t h, int32_t c, int32_t level);

// Reduce level (wl x hl) at srcOffset into (wl1 x hl1) at dstOffset of the
// same buffer; c channels of `depth` bits (8, 16 unsigned or 32 float).
// Output pixel (x, y) is centred on source pixel (2x, 2y): inside, 1/4
// centre, 1/8 each direct and 1/16 each diagonal neighbour; on an edge
// (one row or column missing) 0.333, 0.1667 and 1/12; in a corner
// centre / 2 + (the two direct neighbours) >> 2.
// Returns 1; -1 (nothing written) for a null buffer, a level under 2 x 2,
// a destination larger than the source halved (rounded up), c < 1, a depth
// other than 8/16/32 or a negative offset.
int32_t fusion21a(int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t c, int32_t depth,
                  int32_t panorama, int64_t srcOffset, int64_t dstOffset, void* buffer);

// Gaussian pyramid of one plane: reduces level 0 into levels 1 .. levels.
// Returns levels, or -1 when a reduce rejects its arguments.
int32_t fusion21(int32_t levels, int32_t w, int32_t h, int32_t depth, int32_t panorama,
                 void* buffer);

// Adds level l's weighted Laplacian coefficients into the accumulator:
// a' = clamp(a + (int)((fine - E) x W), 0, 65535) with E the expansion of
// level l + 1. Weights come from `weights` at `weightOffset`, or, with
// readRows, row by row from `weightFile` at weightOffset through rowBuffer.
// Returns hl, -3 on a read failure.
struct Fusion22Level {
    int32_t weightBits;
    int32_t panorama;
    int32_t readRows;
    FILE* weightFile;
    void* rowBuffer;
    int64_t weightOffset;
    int64_t levelOffset;
    int64_t nextOffset;
    const void* weights;
    uint16_t* image;
    uint16_t* acc;
};
int32_t fusion22et23(int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t spp,
                     const Fusion22Level* level);

// Blends one photograph, whose working samples lie at level 0 of `image`
// (a pyramid buffer of spp channels, at least fusion_level_offset(w, h,
// spp, L + 1) samples; pyram_len2(w, h) x spp covers it), into
// `acc`. The weight pyramid comes from weightPyramid in memory, or from the
// start of weightFile (rowBuffer: w weight samples). pyrBits must be 16.
// Returns spp x w_L x h_L; -1 bad arguments or no weights given; -3 read or
// positioning failure of the file; -16 for pyrBits other than 16.
int32_t fusion22(int32_t L, int32_t w, int32_t h, int32_t spp, int32_t pyrBits, int32_t weightBits,
                 int32_t panorama, const void* weightPyramid, FILE* weightFile, void* rowBuffer,
                 uint16_t* image, uint16_t* acc);

// One collapse step: rebuilds level v in place from level v + 1 with the
// detail boost of `param` slot 8; at the final level also writes the output.
// Returns hv, -16 for pyrBits other than 16.
int32_t fusion31et32(int32_t finalLevel, const float* param, int32_t L, int32_t v, int32_t wv,
                     int32_t hv, int32_t wv1, int32_t hv1, int32_t spp, int32_t outBits,
                     int32_t outStride, int32_t blueFirst, int32_t pyrBits, int32_t panorama,
                     int64_t offset, int64_t nextOffset, uint16_t* acc, void* out);

// Collapses the accumulator into `out`: h rows of outStride samples, the
// first, middle and last sample of each pixel (first and last exchanged with
// blueFirst), 2 x R for 16-bit and R >> 7 for 8-bit output. param slot 8
// (Sharpness) boosts small details; param is not changed.
// Returns spp x w x h; 0 when L < 1 (nothing written); -1 bad arguments;
// -4 allocation failure; -16 for pyrBits other than 16.
int32_t fusion3_main(const float* param, int32_t L, int32_t w, int32_t h, int32_t spp,
                     int32_t outBits, int32_t pyrBits, int32_t outStride, int32_t blueFirst,
                     int32_t panorama, uint16_t* acc, void* out);

// Creates a temporary file exclusively (mode 0600) named `root` in `dir`
// (the system temporary folder when dir is null or empty), adding a random
// number to the name when it is taken. Writes the path into pathOut.
// Returns an open "w+b" stream, null on failure. The caller closes the
// stream and removes the file.
FILE* fusion_temp_create(const char* dir, const char* root, char* pathOut, size_t pathSize);

}  // extern "C"

namespace tv {

// The entries above with their rows split over `threads` threads (clamped to
// 1..256); arguments, results and bytes written are those of the entry named
// in the comment. A band whose thread cannot start runs on the calling
// thread. Level 0 weights read row by row from a file are read on the
// calling thread.
int32_t fusion_reduce(int32_t threads, int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t c,
                      int32_t depth, int32_t panorama, int64_t srcOffset, int64_t dstOffset,
                      void* buffer);  // fusion21a
int32_t fusion_gauss(int32_t threads, int32_t levels, int32_t w, int32_t h, int32_t depth,
                     int32_t panorama, void* buffer);  // fusion21
int32_t fusion_add_level(int32_t threads, int32_t wl, int32_t hl, int32_t wl1, int32_t hl1,
                         int32_t spp, const Fusion22Level* level);  // fusion22et23
int32_t fusion_blend(int32_t threads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t pyrBits,
                     int32_t weightBits, int32_t panorama, const void* weightPyramid,
                     FILE* weightFile, void* rowBuffer, uint16_t* image,
                     uint16_t* acc);  // fusion22
int32_t fusion_collapse_step(int32_t threads, int32_t finalLevel, const float* param, int32_t L,
                             int32_t v, int32_t wv, int32_t hv, int32_t wv1, int32_t hv1,
                             int32_t spp, int32_t outBits, int32_t outStride, int32_t blueFirst,
                             int32_t pyrBits, int32_t panorama, int64_t offset, int64_t nextOffset,
                             uint16_t* acc, void* out);  // fusion31et32
int32_t fusion_collapse(int32_t threads, const float* param, int32_t L, int32_t w, int32_t h,
                        int32_t spp, int32_t outBits, int32_t pyrBits, int32_t outStride,
                        int32_t blueFirst, int32_t panorama, uint16_t* acc,
                        void* out);  // fusion3_main

}  // namespace tv
