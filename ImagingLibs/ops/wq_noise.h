// Noise reduction of 8- and 16-bit photographs.
//
// Conventions:
//  - Images are interleaved RGB, 3 samples a pixel, rows of `rowLength`
//    samples (at least 3 x width), 16-bit samples in host order. Source and
//    destination are separate, non-overlapping buffers of the same layout
//    (rowLength x height samples each).
//  - The destination is used as scratch for the noise profile before the
//    result is written into it; it is fully rewritten on success.
//  - Settings: `NoiseReductionParams` (wq_noise_profile.h), 21 float32 slots.
//    `nr_def` writes the defaults; the caller then puts the strength factor
//    (strength in percent / 100, honoured from 0.5 to 1.5, else taken as 1)
//    into slot 0. The call replaces slots 0, 7, 17 and 18 by the measured
//    profile, so afterwards the block holds the settings that were used.
//  - Threads: the image is cut into overlapping tiles that the call's own
//    joinable threads (DivideWork) process; a band whose thread cannot be
//    started runs on the calling thread. The tuning values live in a record
//    of each call, so calls may run at the same time.
//  - Tile geometry: pad 8 and overlap 32 around tiles of `tileSize`. With 2
//    or more threads a remainder of more than a quarter tile becomes a tile
//    column (row) of its own, so the tile layout, and with it the result,
//    can differ between 1 thread and several; any two thread counts of 2 or
//    more give the same bytes, as do 1 thread and a failed thread start.
//  - No progress is reported and the call cannot be cancelled.
//  - Return codes: 1 success; -1 bad argument (null pointer, size below 1, row
//    shorter than 3 x width, tile size below 128, overlapping buffers);
//    -2 unsupported format; -4 out of memory.
#pragma once

#include <cstdint>

#include "wq_noise_filter.h"
#include "wq_noise_profile.h"
#include "wq_workdiv.h"

extern "C" {

constexpr int32_t kDenoisePad = 8;
constexpr int32_t kDenoiseOverlap = 32;
constexpr int32_t kDenoiseMinTileSize = 128;

// Writes the 21 defaults and returns 1 (0 for a null pointer).
int32_t nr_def(NoiseReductionParams* params);

// Fills `tuning` from the settings block (both non-null):
// highnoiseLevelReduce = min(max(1 - slot 1, 0), 0.99); highlight thresholds
// slot 17 and slot 17 + slot 18 with the falling ramp between them;
// lumaMix = 1 - slot 6; chromaMix = 1 - slot 7; levelNR = slots 8 to 11;
// level n noise level = slot (2 + n) x 2^-n x max(slot 0, 0.00001) x 1.5;
// sharpening amounts from slots 12 to 16 (level 0: slot 12 / 8 x slot 13,
// level n > 0: twice that with slot 13 + n); chroma sharpening slot 19 / 8.
void calcParams(const NoiseReductionParams* params, NrTuning* tuning);

// Reduces the noise of the source into the destination (see Conventions).
// `workMem`: null, or at least mem4denoise(width, height, tileSize,
// max(threads, 1)) bytes of working memory aligned for float (it is cleared
// where used; it also holds the 8-bit analysis copy when large enough). Threads below 1
// count as 1. Returns 1; -1 bad argument; -2 when samples per pixel is not 3
// or bits per sample is neither 8 nor 16 (nothing written, params
// unchanged); -4 when memory cannot be allocated (params may already hold
// the profile; the destination may have served as scratch).
int32_t denoise2(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t rowLength,
                 int32_t bitsPerSample, int32_t tileSize, int32_t threads,
                 NoiseReductionParams* params, void* workMem, const void* source,
                 void* destination);

// Working memory of denoise2 in bytes: threads x 24 x (P + T), P the floats
// of one padded tile's four-level pyramid and T of its level 0. -1 for a
// size or thread count below 1, a tile size below 128, or a size that does
// not fit an int32.
int32_t mem4denoise(int32_t width, int32_t height, int32_t tileSize, int32_t threads);

// The tile geometry for any pad and overlap: tile columns and rows, tile
// width and height, the largest padded tile and the padded image size.
// Returns 1; -1 for a null pointer, a size below 1 or a tile size below 1.
int32_t getDenoiseTileInfo(int32_t width, int32_t height, int32_t tileSize, int32_t threads,
                           int32_t pad, int32_t overlap, int32_t* nx, int32_t* ny, int32_t* tw,
                           int32_t* th, int32_t* lastW, int32_t* lastH, int32_t* paddedW,
                           int32_t* paddedH);

// Pixels of a pyramid of levels 0 to `levels` (each level halves rounding
// up). -1 when the sum does not fit an int32.
int32_t len_pyram(int32_t levels, int32_t width, int32_t height);

// The pyramid of one padded tile in place in regionA (level 0 = the tile,
// levels 1 to 3 after it). Regions as mem4denoise sizes them: A and B hold
// 3 x P floats, C and D 3 x T. `core` is the rectangle whose result counts;
// it lies at least 8 pixels inside the tile. Returns 1; -1 for a null pointer.
int32_t denoise_tile(int32_t tileW, int32_t tileH, const int32_t core[4], int32_t samplesPerPixel,
                     int32_t unused1, int32_t threads, int32_t unused2, float* regionB,
                     float* regionC, float* regionD, float* regionA, const NrTuning* tuning);

// Filters and sharpens one level in place in `image` (ycc, out and
// workspace are scratch of the level's size). With 2 or more threads the
// rectangle's rows are split into bands on threads of the call's own; a band
// whose thread cannot be started runs on the calling thread. The result does
// not depend on the thread count. Returns 1; -1 for a null pointer.
int32_t noiseReduce_set(int32_t level, int32_t width, int32_t height, const int32_t rect[4],
                        int32_t samplesPerPixel, int32_t threads, int32_t firstLevel,
                        float* workspace, float* out, float* ycc, float* image,
                        const NrTuning* tuning);

// Band record of noiseReduce_set's threads.
struct NrBandArgs {
    int32_t level, width;
    int32_t rect[4];  // the band's rows
    const NrTuning* tuning;
    float *workspace, *out, *ycc, *image;
    int32_t result;
};
// Thread entries of noiseReduce_set: filter, then sharpen one band.
void* nr_threaded(void* args);
void* sharpen_threaded(void* args);

// Job record of the tile pass (one DivideWork argument block over tile numbers).
struct DenoiseTileJob {
    WorkSlice slice;
    unsigned char* workMem;
    int64_t bytesPerThread;
    int64_t P;
    int32_t lastW, lastH, nx, ny, tw, th, rowLength, samplesPerPixel, bits;
    const uint8_t* src8;
    const uint16_t* src16;
    uint8_t* dst8;
    uint16_t* dst16;
    int32_t width, height, overlap, pad;
    float inputScale;
    const NrTuning* tuning;
};

// Job record of the mix pass (one DivideWork argument block over padded rows).
struct DenoiseMixJob {
    WorkSlice slice;
    int32_t pad;
    int32_t paddedW, paddedH, rowLength, bits;
    const void* source;
    void* destination;
    const NrTuning* tuning;
};

// DivideWork work functions of the two passes.
void* denoise2_tile_threaded(void* job);
void* denoise2_chroma_tile_threaded(void* job);

}  // extern "C"
