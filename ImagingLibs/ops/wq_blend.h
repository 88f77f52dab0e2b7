// Blending a source photograph back into a rendered result.
//
// Conventions:
//  - The result is interleaved 8- or 16-bit RGB (DimParam outBits), changed in
//    place; rows advance by outRowLength samples; red is sample 0, or the last
//    sample when blueFirst is non-zero; green is sample (spp - 1) / 2.
//  - Sources: the source photographs of one set, one after another in one
//    buffer, each `height` rows of inRowLength samples at inBits (8 or 16) bits,
//    always red first (blueFirst does not apply to them). Width, height and
//    samples per pixel are common to sources and result.
//  - Settings: params holds 1 + count blocks, count as in wq_adjust.h (slot 55
//    of the global block when a selection map is given, at most 255). Slot 51
//    is the opacity in percent (at most 99 % is used), slot 52 the exposure
//    value of the photograph to blend.
//  - Selection map at the result's size as in wq_adjust.h: a pixel of strength
//    s > 0 takes its selection's blend with weight (s + 1) / 256.
//  - Threads: bands of at least 3 rows on the call's own joinable threads
//    (started through tv::start_thread), joined before it returns; a band
//    whose thread cannot be started runs on the calling thread. No state
//    survives a call.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Blends each set's source photograph (the one whose EV is nearest its slot
// 52; the first photograph when sourceCount < 2 or evs is null) into the
// result at the set's opacity. Reads DimParam elements 0 to 7.
// Returns 1 when no set has an opacity above 0 (result untouched); otherwise
// the row count of the last band (the height when one band ran); -1 for a
// null params, sources or result, a size below 1, samples per pixel below 1,
// bits other than 8 or 16 or a row shorter than width x samples per pixel
// (result untouched); -4 when a table cannot be allocated (result untouched
// when it happens before the bands run; a band whose own small allocation
// fails leaves its rows as they were, the others complete).
int32_t wq_blend(int32_t nbProc, int32_t sourceCount, const TmParam* params, const float* sourceEvs,
                 const uint8_t* selectionMap, const void* sources, DimParam geometry, void* result);

// Index of the exposure value nearest target: an exact match wins at once; of
// two at the same distance the smaller value for a negative target, the
// larger for a positive one and the earlier for 0. Returns 0 when evs is null
// or n < 2.
int32_t getIndexClosestEv(int32_t n, const float* evs, float target);

// Band body: `rows` rows starting at the given pointers. opacity and offsets
// (samples into `sources`) hold count + 1 sets. Returns rows (0 for none) or
// -4 when the selection weights cannot be allocated (nothing written).
int32_t blend_orig(int32_t rows, const float* opacity, const int64_t* offsets, int32_t count,
                   const uint8_t* selectionMap, const void* sources, DimParam geometry,
                   void* result);

// Argument record of one band of wq_blend.
struct BlendArgs {
    int32_t band;
    int32_t bandCount;
    DimParam geometry;
    const float* opacity;
    const int64_t* offsets;
    int32_t count;
    const uint8_t* selectionMap;  // at row 0, or null
    const void* sources;          // at row 0 of the first photograph
    void* result;                 // at row 0
    int32_t resultCode;           // written by the band
};

// Thread entry: computes the band's rows and pointers, runs blend_orig and
// stores its result in the record. Returns null.
void* blend_threaded(void* args);

}  // extern "C"

namespace tv {
// a + (b - a) x t in float32. In our namespace, not global: a global lerp
// collides with std::lerp, which <math.h> and <cmath> bring into scope.
float lerp(float a, float b, float t);
}  // namespace tv
