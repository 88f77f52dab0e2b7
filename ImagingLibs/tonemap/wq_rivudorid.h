// "Devareze Rivudorid" (method 3): local Laplacian compression of the natural
// log luminance. At every pyramid level each detail coefficient is recomputed
// from the input remapped around the pixel's own smoothed value; the remapped
// pyramids are precomputed for 4 to 8 reference values (zones) and
// interpolated, and only pixels outside the zones are computed exactly. The
// rebuilt luminance is scaled between clip points into a luminance map, and
// the final colour mapping (co_final) turns map and source colours into the
// output.
//
// Settings read, block 0: 0 Strength, 1 ToneCompression, 2 LightingEffect,
// 3 WhiteClip (%), 4 BlackClip (%), 15 IsPano360, 19 cache mode; the final
// colour mapping reads 8 Brightness, 9 Luminance, 12 ColorTemperature,
// 13 Saturation and the individual colours of every block, 55 to 57.
// Written into block 0 as working values:
//   10: on entry a negative value switches the zone statistics off for this
//       call; then 4 (ToneCompression < 0), 2 (0 <= ToneCompression < 2) or 0,
//       and -1 when the zone statistics fail or a zone worker cannot start
//       (the next call on the block then skips the statistics);
//   11: the largest absolute level-0 detail coefficient;
//   5, 7: the last level's lighting parameters;
//   18: the log dynamic range measured by the zone statistics.
// So every call needs a block of its own (a fresh def_param block renders
// the defaults).
//
// An image whose shorter side is 1 pixel is a single level (level exponent 0).
// A full-strength selection whose own temperature is 0 renders the unshifted
// source colours. Planar output and float input are not supported (-1).
#pragma once

#include "wq_tonemap.h"

extern "C" {

// Work memory (bytes) that lets wq_tm_rivudorid allocate nothing large:
// 4 x width x height + 8 x pyram_len2(width, height), stored in *size.
// The other arguments are not read. Returns 1; -1 when size is null or the
// width or height is below 1.
int32_t mem4rivudorid(int32_t unused, size_t* size, int32_t unused2, int32_t unused3,
                      int32_t unused4, int32_t unused5, DimParam dim);

// Renders the method.
//  progressFn: progress callback or null.
//  settings: 1 + nSel blocks; block 0 is written (see above).
//  map: selection map or null.
//  useCache, cache: with useCache non-zero and a cache given, the cache's
//    width x height floats are the luminance map and only co_final runs.
//    A cache (pyram_len2(width, height) floats) otherwise serves as the
//    pyramid storage and, with slot 19 = 2, receives the luminance map.
//  src: RgbeImage (inBits 32) or interleaved 8/16-bit photograph.
//  dim: width, height, samplesPerPixel, inBits, outBits 8/16, inRowLength,
//    outRowLength (samples), blueFirst.
//  opt: nbProc, scratchDisk (non-zero: no worker threads).
//  workBytes: work memory appended to the output buffer.
//  out: max(output bytes, 4 x width x height) bytes, then workBytes more.
// Returns co_final's result (rows of the last band) on success; -1 for a
// null pointer, a size below 1, bits outside 8/16/32, outBits other than
// 8/16, a short row, planar output or float input; -4 out of memory;
// -101 / -102 when the luminance cannot be scaled.
int32_t wq_tm_rivudorid(WQProgressCallback progressFn, float* settings, const uint8_t* map,
                        int32_t useCache, float* cache, const void* src, DimParam dim,
                        optimParam opt, size_t workBytes, void* out);

// Final colour mapping of the luminance map lum (width x height floats) and
// the source colours into out. fraction: progress reached so far.
// Returns the rows of the last band; -4 out of memory; -1 for a null pointer
// or a bad geometry.
int32_t co_final(WQProgressCallback progressFn, const float* settings, const uint8_t* map,
                 const void* src, const float* lum, void* out, float fraction, DimParam dim,
                 optimParam opt);

// Body of co_final over one band (dim.height rows, pointers at the band's
// first row). Returns the rows of the band, or -4 when its input table
// cannot be allocated.
int32_t co_final_orig(WQProgressCallback progressFn, const float* settings, const uint8_t* map,
                      const int32_t* flags, const int32_t* brightFlags, const float* hueTables,
                      float fraction, DimParam dim, optimParam opt, const float* brightTables,
                      const void* src, const float* lum, void* out);

// Argument record of one band of co_final.
struct CoFinalArgs {
    WQProgressCallback progressFn;
    const float* settings;
    const uint8_t* map;
    const int32_t* flags;
    const int32_t* brightFlags;
    const float* hueTables;
    float fraction;
    DimParam dim;
    optimParam opt;
    const float* brightTables;
    const void* src;
    const float* lum;
    void* out;
    int32_t result;
};

// Thread entry: runs co_final_orig on the record and stores its result.
void* co_final_threaded(void* args);

}  // extern "C"
