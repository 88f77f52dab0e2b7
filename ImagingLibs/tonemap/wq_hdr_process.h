// Method dispatcher for the previews and preset thumbnails: renders any
// processing method by its number into an output buffer, preparing the
// statistics block, camera and exponent tables, DimParam and optimParam the
// operators need and translating the preview's cache requests into the
// settings' cache mode (slot 19). The final processing and the batch code
// call the operators directly.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Renders `method` of `source` into `destination`.
//  nbProc: worker threads. photoCount: photographs (fusion methods).
//  width, height, samplesPerPixel; outputRowLength: samples from one output
//  row to the next; inputBits 8/16 (photograph) or 32 (RgbeImage); outputBits
//  8 (callers).
//  settings: 60 slots, then one 60-slot block per selection (slot 55).
//  Slot 19 is the cache mode during the call and 0 afterwards; slot 9 is
//  restored after a "Fusion/Interior" call; the "Ravu Radedovo" writes 17, 18.
//  selectionMap: two bytes a pixel, or null. stats: ten floats in and out.
//  useCache / fillCache: reuse / store the core rendering (cache); the
//  "Zizudir Evoziviz" also works on a source copy in `cache`, which must hold
//  the larger of the source bytes and 4 x width x height bytes.
//  reuseStats: the "Zode Zidezivava" takes `stats` as they are.
//  useStoredBlackWhite: the "Ravu Radedovo" uses slots 17 and 18.
//  photoIndexList, ghostMasks: fusion ghost planes (or null).
//  source: the image, or the photographs one after another (fusion).
// Returns the operator's result (0 or more is success); 256 for a method
// without an operator (0 and below, 5 to 9); 0 for a method above 15;
// -4 when the dispatcher's own memory runs out; -1 for a null settings,
// stats, source or destination, or a size below 1 (nothing is changed);
// any other negative value from the operator.
int32_t hdr_process(int32_t nbProc, int32_t photoCount, int32_t width, int32_t height,
                    int32_t samplesPerPixel, int32_t outputRowLength, int32_t inputBits,
                    int32_t outputBits, int32_t method, TmParam* settings,
                    const uint8_t* selectionMap, float* stats, int32_t useCache, int32_t fillCache,
                    int32_t reuseStats, int32_t useStoredBlackWhite, uint8_t* cache,
                    int32_t* photoIndexList, uint8_t* ghostMasks, void* source, void* destination);

// hdr_process with a progress callback (or null) for the operators that
// report their progress: "Zizudir Evoziviz", "Devareze Rivudorid" and the
// exposure fusions ("Fusion/Natural", "Fusion/Interior"). The others run
// without one. The rendering is the same as hdr_process's.
int32_t hdr_process_progress(WQProgressCallback progress, int32_t nbProc, int32_t photoCount,
                             int32_t width, int32_t height, int32_t samplesPerPixel,
                             int32_t outputRowLength, int32_t inputBits, int32_t outputBits,
                             int32_t method, TmParam* settings, const uint8_t* selectionMap,
                             float* stats, int32_t useCache, int32_t fillCache, int32_t reuseStats,
                             int32_t useStoredBlackWhite, uint8_t* cache, int32_t* photoIndexList,
                             uint8_t* ghostMasks, void* source, void* destination);

}  // extern "C"
