// Method dispatcher for the previews and preset thumbnails: renders any
// processing method by its number into an output buffer, preparing the
// statistics block, camera and exponent tables, DimParam and optimParam the
// operators need and translating the preview's cache requests into the
// settings' cache mode (slot 19). The final processing and the batch code
// call the operators directly, through the twins below where an operator
// renders three channels only.
//
// Images of one sample: "Zizudir Evoziviz", "Ravu Radedovo" and
// "Fusion/Interior" work on red, green and blue, which in an image of one
// sample all address that sample. Such an image renders as its value copied
// into three equal channels, and the result is the blue channel of that
// rendering (the value the other operators leave in a one-sample pixel:
// they write red, green and blue to the same sample, blue last). The copy is
// made for the call and freed before it returns; a cache passed with such an
// image keeps its one-sample size.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_tonemap.h"
#include "wq_types.h"

extern "C" {

// Renders `method` of `source` into `destination`.
//  nbProc: worker threads. photoCount: photographs (fusion methods).
//  width, height, samplesPerPixel; outputRowLength: samples from one output
//  row to the next; inputBits 8/16 (photograph) or 32 (RgbeImage); outputBits
//  8 (the previews) or 16 (a photograph of batchrunner, Process): every
//  method hands back rows of outputRowLength samples of that depth, a cached
//  re-render of a band too (the caches keep their size at either depth).
//  settings: 60 slots, then one 60-slot block per selection (slot 55).
//  Slot 19 is the cache mode during the call and 0 afterwards; slot 9 is
//  restored after a "Fusion/Interior" call; the "Ravu Radedovo" writes 17, 18.
//  selectionMap: two bytes a pixel, or null. stats: ten floats in and out.
//  useCache / fillCache: reuse / store the core rendering (cache); the
//  "Zizudir Evoziviz" also works on a source copy in `cache`, which must hold
//  the larger of the source bytes and 4 x width x height bytes.
//  reuseStats: the "Zode Zidezivava" takes `stats` as they are, those of
//  the whole picture of which the source is a part (a band, a crop), and
//  judges the source by them alone (tm_simple_part).
//  useStoredBlackWhite: the "Ravu Radedovo" uses slots 17 and 18.
//  photoIndexList, ghostMasks: fusion ghost planes (or null).
//  source: the image, or the photographs one after another (fusion).
// Returns the operator's result (0 or more is success); 256 for a method
// without an operator (0 and below, 5 to 9); 0 for a method above 15;
// -4 when the dispatcher's own memory runs out; -1 for a null settings,
// stats, source or destination, or a size below 1 (nothing is changed);
// any other negative value from the operator. A "Zode Zidezivava" refusal
// of an 8- or 16-bit photograph as flat (-5) is told apart from the
// photograph's own flatness: converted_flat_code (wq_tonemap.h) gives the
// code, -5 or one of the kZode...TonesMerged codes.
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

// hdr_process_progress with the conversion figures of a photograph (8- or
// 16-bit input) rendered by the "Zode Zidezivava" (method 2); other methods
// and inputs neither read nor write them.
//  givenFigures (or null): the figures of the whole photograph of which the
//  source is a part (a crop, a band of rows), as a rendering of that whole
//  photograph handed them back. The source is converted with them
//  (convert_to_rgbe_figures), so that each of its pixels is the whole
//  conversion's at that place; with reuseStats and the whole photograph's
//  statistics the part renders as it does in the whole rendering.
//  usedFigures (or null): receives the figures the conversion applied,
//  those given or else the source's own, when the call succeeds.
// A flat refusal is told apart (converted_flat_code) only for a source
// converted and judged by itself: given figures or statistics are the
// whole photograph's, and a refusal by them says nothing of the part.
// Results as hdr_process's.
int32_t hdr_process_figures(WQProgressCallback progress, int32_t nbProc, int32_t photoCount,
                            int32_t width, int32_t height, int32_t samplesPerPixel,
                            int32_t outputRowLength, int32_t inputBits, int32_t outputBits,
                            int32_t method, TmParam* settings, const uint8_t* selectionMap,
                            float* stats, int32_t useCache, int32_t fillCache, int32_t reuseStats,
                            int32_t useStoredBlackWhite, uint8_t* cache, int32_t* photoIndexList,
                            uint8_t* ghostMasks, void* source, void* destination,
                            const RgbeConversionFigures* givenFigures,
                            RgbeConversionFigures* usedFigures);

// The operators as the final processing and the batch call them, with the
// arguments and results of mem4evoziviz, wq_tm_evoziviz, wq_tm_radedovo
// and wq_fusion5, for images of one sample too (above):
//  - hdr_mem4evoziviz gives the work buffer hdr_tm_evoziviz needs;
//  - hdr_tm_evoziviz leaves the result at the start of `work` in rows of
//    dim.outRowLength samples (at most 3 x width; longer rows cost a copy);
//  - hdr_tm_radedovo uses one buffer of three channels for the source and
//    the rendering;
//  - hdr_fusion5 renders "Fusion/Interior" (slot 9 = 1) of one-sample
//    photographs into a work buffer of its own and writes the kept channel
//    at the start of `work`; `scratchBytes` is not used then.
// Images of three samples go to the operators unchanged.
int32_t hdr_mem4evoziviz(int32_t kind, const TmParam* param, int64_t* sizes, int64_t* total,
                         DimParam dim);
int32_t hdr_tm_evoziviz(int32_t kind, TmParam* param, const uint8_t* map, float* stats,
                        const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                        WQProgressCallback cb, const void* source, uint8_t* work);
int32_t hdr_tm_radedovo(int32_t colorSpace, float* settings, const uint8_t* map, uint8_t* cache,
                        const void* src, void* out, DimParam dim, optimParam opt);
int32_t hdr_fusion5(WQProgressCallback progressFn, TmParam* param,
                    const uint8_t* localAdjustmentMap, int32_t n, int32_t weightBits,
                    int32_t pyrBits, optimParam opt, DimParam dim, int32_t panorama,
                    uint8_t* cacheBuf, void* src, const int32_t* fixedExpo,
                    const uint8_t* ghostMasks, uint64_t scratchBytes, void* work);

}  // extern "C"
