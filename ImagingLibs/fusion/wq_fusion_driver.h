// Exposure-fusion driver: "Fusion/Natural" (method 10) and "Fusion/Interior"
// (method 15) from bracketed 8- or 16-bit photographs, and the memory
// estimate of an in-memory run.
//
// Conventions:
//  - Photographs (`src`): n photographs one after another, each h rows of w
//    pixels of spp interleaved unsigned samples (`inBits` 8 or 16), rows not
//    padded; photograph k starts at sample k x w x h x spp. Sample 0 is red,
//    (spp - 1) / 2 green, spp - 1 blue.
//  - Work buffer (`work`): pyram_len2(w, h) x spp uint16 samples from the
//    caller, plus `scratchBytes` more bytes that the driver may use for its
//    accumulator and weight store. The result lies at its start: h rows of
//    `outRowLength` samples (DimParam), 8- or 16-bit by `outBits`, the first
//    and last samples exchanged when `blueFirst` is set.
//  - `src` also serves as scratch: "Fusion/Interior" leaves its first
//    2 x w x h x spp bytes holding two 8-bit images unless a `cacheBuf`
//    lets it restore them; the temporary-file mode leaves it holding the
//    accumulator. Callers that need the photographs afterwards keep a copy.
//  - Temporary files: with `scratchDisk` set and `sourceFile`, `tempPath1`
//    and `tempPath2` of optimParam all given, a "Fusion/Natural" run keeps
//    the photographs, the weight maps and one weight pyramid in three files
//    instead of memory (never for fewer than three 8-bit photographs, and
//    only when `src` can hold the weights and the accumulator). Each path
//    names a folder and a name root (for example
//    "/tmp/com.kelvory.tonvantara.fusion1.temp"; a name without a folder
//    goes to the system temporary folder, $TMPDIR or /tmp): the file is created
//    exclusively with mode 0600 under that name, or under the name with a
//    random number appended when it is taken, and the driver removes every
//    file it created before it returns. When a file cannot be created the
//    run continues in memory. "Fusion/Interior" always runs in memory.
//  - Settings (TmParam): slot 9 exactly 1.0 selects "Fusion/Interior";
//    slot 19 exactly 1.0 reuses the cached rendering of `cacheBuf` (kept
//    in 8 bits at either output depth: wq_core_to_cache); slots 0,
//    1, 2 and 8 steer the weights and the collapse; the colour slots go to
//    wq_adjust_colors. "Fusion/Interior" rewrites slots 0, 1, 2, 10 and 18
//    (callers that reuse the settings keep a copy).
//  - Threads: the weights, the pyramids and blends, the Interior local pass
//    and the colour adjustment start `nbProc` threads of their own (none in
//    the temporary-file mode) and join them; the result never depends on the
//    thread count.
//  - "Fusion/Interior" sets the process-wide InterpolationInterval to 1.
//  - Progress: progressFn (or null) is told the fraction done per
//    photograph blended and 1.0 at the end; it cannot stop the fusion.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Renders "Fusion/Natural" or "Fusion/Interior" into `work`.
//  n: photographs, at least 2. weightBits: 8 or 16 (callers 16). pyrBits:
//  16. opt: nbProc, scratchDisk, sourceFile, tempPath1, tempPath2.
//  dim: width, height, samplesPerPixel (3 for Interior), inBits, outBits,
//  outRowLength (samples, at least w x spp; the output must fit the
//  pyram_len2(w, h) x spp x 2 bytes of `work`), blueFirst.
//  panorama: non-zero joins the left and right edges in every filter.
//  cacheBuf (or null): w x h x spp bytes, 2 x w x h x spp for Interior.
//  fixedExpo: n int32 (first entry -1 when there are no ghost planes);
//  ghostMasks: the ghost planes of a deghosted merge, or null.
// Returns 1 on success (also when the cached rendering was reused); -1 for
// a null pointer (param, src, fixedExpo, work), n below 2, a size below 4
// on the short side, spp below 1 (other than 3 for Interior) or an output
// row too short or too long for `work`; -2 for an unsupported depth (inBits
// other than 8 or 16, 32 included; outBits other than 8 or 16; weightBits
// other than 8 or 16; pyrBits other than 16) or a short write to a
// temporary file; -3 when a temporary file cannot be positioned or read;
// -4 when memory cannot be allocated; a negative result of the weights,
// the blend or the local pass is returned as it is.
int32_t wq_fusion5(WQProgressCallback progressFn, TmParam* param, const uint8_t* localAdjustmentMap,
                   int32_t n, int32_t weightBits, int32_t pyrBits, optimParam opt, DimParam dim,
                   int32_t panorama, uint8_t* cacheBuf, void* src, const int32_t* fixedExpo,
                   const uint8_t* ghostMasks, uint64_t scratchBytes, void* work);

// Bytes that an in-memory wq_fusion5 allocates on top of `work` and `src`.
// With P = pyram_len2(w, h), A = spp x pyrBits / 8 x P and
// S1 = A + (P + w x h x (n - 1)) x weightBits / 8: type 1 (Natural) S1,
// type 2 (Interior) max(S1, A + 4P + 2 spp (w h + 4P)).
// Returns 1 with *size written; -1 (size untouched) for a type other than 1
// or 2 or a null size.
int32_t mem4fusion(int32_t type, int32_t n, int32_t weightBits, int32_t pyrBits, uint64_t* size,
                   DimParam dim);

}  // extern "C"
