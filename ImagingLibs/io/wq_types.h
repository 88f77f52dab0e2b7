// Tonvantara imaging engine: the records every engine call shares.
//
// Conventions of the engine (ImagingLibs):
//  - Every entry point is a plain function over buffers that the caller
//    allocates, fills and frees; nothing keeps a buffer after it returns.
//  - Results are int: a positive value (often 1, a row count or the height)
//    is success; -1 open or read failure or invalid dimensions; -2 unsupported
//    format or bit depth; -3 bad structure, write failure or temporary-file
//    failure; -4 out of memory; -5 cancelled through the progress callback;
//    -10 bad JPEG marker; -12 final TIFF write failed; -1000 alignment
//    cancelled. Each entry point documents the codes it returns.
//  - Sizes and offsets are computed in 64 bits inside the engine even where an
//    interface takes int32.
//  - `DimParam` and `optimParam` travel by value; everything else by pointer.
//  - Long calls report through `progress()` (wq_workdiv.h) with a
//    `WQProgressCallback`; a callback that sets the flag asks to stop.
//  - Diagnostics go to standard error, one line starting with the function's
//    name; nothing here shows anything to the user or reads a user setting.
#pragma once

#include <cstdint>

extern "C" {

// Progress callback: (pointer to an int32 abort flag, fraction done 0..1).
// Setting the flag to a non-zero value asks the running operation to stop.
typedef void (*WQProgressCallback)(int32_t* abortFlag, float fraction);

// Image geometry handed by value to every operator.
struct DimParam {
    int32_t width;
    int32_t height;
    int32_t samplesPerPixel;  // red at 0, green at (spp - 1) / 2, blue at spp - 1
    int32_t inBits;           // 8 or 16 for interleaved photographs, 32 for an RgbeImage
    int32_t outBits;          // 8 or 16
    int32_t inRowLength;      // samples from one input row to the next
    int32_t outRowLength;     // samples (not bytes) from one output row to the next
    int32_t blueFirst;        // non-zero: blue is the first sample of a pixel, red the last
    int32_t planarOutput;     // 3: three separate colour planes; otherwise interleaved
    int32_t inputLayout;      // 10: interleaved 32-bit float input; otherwise as inBits says
};
static_assert(sizeof(DimParam) == 40, "DimParam is ten int32");

// Sets {0, 0, 3, 8, 8, 0, 0, 0, 0, 0}.
void init_dim_param(DimParam* d);

// The geometry of an interleaved image with red first: the given fields as
// passed (row lengths in samples, 0 where the operator does not read them),
// blueFirst, planarOutput and inputLayout 0.
DimParam make_dim_param(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t inBits,
                        int32_t outBits, int32_t inRowLength, int32_t outRowLength);

// Run options of one operator call.
struct optimParam {
    int32_t nbProc;          // worker threads the operator may start
    int32_t scratchDisk;     // non-zero: keep large intermediates in temporary files
    const char* sourceFile;  // Radiance file re-read in scratch-disk mode
    const char* uncompFileIn;
    const char* tempPath1;
    const char* tempPath2;
    const char* tempPath3;
    const char* tempPath4;
    const char* tempPath5;
    int32_t requestType;  // 0 automatic, 1 final rendering, 9 statistics only
};

// Zeroes every field (null paths).
void init_optim_param(optimParam* o);

}  // extern "C"

namespace tv {
// Number of float32 slots of one settings block (TmParam); 240 bytes.
inline constexpr int kTmParamSlots = 60;
inline constexpr int kTmParamBytes = kTmParamSlots * 4;
}  // namespace tv
