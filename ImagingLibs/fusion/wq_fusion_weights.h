// Exposure fusion weights: how much of each bracketed photograph every pixel
// of the fused image takes.
//
// Conventions:
//  - Photographs: n photographs one after another, each h rows of w pixels
//    of spp interleaved unsigned samples (8 or 16 bits, `inBits`), rows not
//    padded; photograph k starts at sample k x w x h x spp. Red is sample 0,
//    green sample (spp - 1) / 2, blue sample spp - 1.
//  - Weight store: n planes of w x h samples of `weightBits` (8 or 16
//    unsigned, 32 float), plane k in row order for photograph k. The weights
//    of one pixel sum to about 2^weightBits (1.0 for floats); a photograph
//    that takes a pixel alone gets 2^weightBits - 1.
//  - Ghost planes: bit p + m x w x h (most significant bit of each byte
//    first) of `ghostMasks` is pixel p of plane m; fixedExpo[m] names the
//    photograph that alone is used inside plane m (the highest m naming a
//    photograph counts). fixedExpo[0] < 0 means there are no planes.
//  - File mode: the photographs lie in an open stream laid out as in memory;
//    every row of every photograph is read into a row buffer of n x w x spp
//    samples before its weights are computed.
//  - Results: -1 bad arguments (nothing written), -3 read or positioning
//    failure of the source stream, -4 allocation failure.
//  - Sizes and offsets are computed in 64 bits. Results do not depend on the
//    worker count.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// Brightness statistics of the photographs: saturated[k] counts the pixels
// whose three samples all exceed 250 (8-bit) or 64000 (16-bit); key[k] comes
// from the luma histogram (54 R + 183 G + 19 B) >> 8 with median bin m: the
// 95 % bin when m < 5, m x 256 for 5..252, 65536 + the 17 % bin above; order
// lists the indices from the largest key to the smallest (lower index first
// among equals). Returns n, -1 for bad arguments.
int32_t stats_order_photos(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t inBits,
                           const void* src, int32_t* saturated, int32_t* key, int32_t* order);

// Weights of `rows` rows starting at row `firstRow` (whole image: 0, h).
// Memory mode reads `src` (the start of all photographs); file mode reads
// `sourceFile` through `rowBuffer`. expoTables holds n tables of 2^inBits
// floats, contrast 65536 floats, balance n floats (0: no balance).
// Returns rows, -3 on a read failure, -4 when scratch cannot be allocated.
int32_t adj1b_orig(int32_t n, int32_t w, int32_t firstRow, int32_t rows, int32_t h, int32_t spp,
                   int32_t inBits, int32_t weightBits, const float* expoTables,
                   const float* contrast, const float* balance, int32_t fileMode, FILE* sourceFile,
                   void* rowBuffer, const void* src, const int32_t* fixedExpo,
                   const uint8_t* ghostMasks, void* weights);

// Worker record of the threaded weight computation.
struct Adj1bWorker {
    int32_t w, h, spp, inBits, weightBits, n;
    const int32_t* fixedExpo;
    const float* expoTables;
    const float* contrast;
    const float* balance;
    const void* src;
    void* weights;
    const uint8_t* ghostMasks;
    int32_t index, count;  // worker i of N takes rows i x (h / N) .. , the last one the rest
    int32_t result;
};
void* adj1b_threaded(void* record);

// Weight maps of all photographs.
//  param: TmParam slots 0 (Strength), 1 (ExposureBalance), 2 (ShadowsContrast).
//  out32: non-zero makes the contrast table linear (v / 65536).
//  fileMode with sourceFile and rowBuffer: read the photographs from the
//  stream on the caller's thread; otherwise from src with nbProc workers.
//  fixedExpo: n entries (first entry -1 when there are no ghost planes).
//  darkest (out): index of the darkest photograph.
// Returns the row count of the last band (positive), -1 bad arguments,
// -3 read failure of the stream, -4 allocation failure.
int32_t fusion1(int32_t nbProc, const float* param, int32_t n, int32_t w, int32_t h, int32_t spp,
                int32_t inBits, int32_t weightBits, int32_t out32, int32_t fileMode,
                FILE* sourceFile, void* rowBuffer, const void* src, const int32_t* fixedExpo,
                const uint8_t* ghostMasks, int32_t* darkest, void* weights);

}  // extern "C"
