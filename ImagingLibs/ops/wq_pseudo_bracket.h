// Four pseudo-bracketed exposures made from one photograph, for the
// exposure-fusion methods when only one raw conversion exists.
//
// Conventions:
//  - Geometry comes in a DimParam by value; read are width, height, inBits,
//    outBits, inRowLength (samples) and blueFirst (the input pixels are blue,
//    green, red). Samples per pixel are taken as 3.
//  - The output holds four images one after another, each height rows of
//    3 x width samples of outBits, red first; image k starts k x S bytes in,
//    S = height x 3 x width x outBits / 8. The caller allocates 4 x S bytes.
//  - The images grow brighter from 0 to 3. Threads as in wq_enhance.h.
#pragma once

#include <cstdint>

#include "wq_types.h"

extern "C" {

// Builds the four exposures through adjustImageLevels and adjustImageExposure,
// calling `progress` (may be null) after each step; a callback that sets its
// flag ends the call with -5, the images made so far left in `out`.
// Returns 4; -1 a pointer null, width / height not positive or inRowLength
// below 3 x width; -2 inBits below outBits or either not 8 or 16; -4 out of
// memory; -5 stopped by the callback. Nothing is written on -1 or -2.
int32_t createFakeExposures(int32_t threads, WQProgressCallback progress, const void* in, void* out,
                            DimParam dim);

}  // extern "C"
