// "Fusion/2 images": two of the bracketed photographs mixed through a soft
// mask made from the darker one's brightness, so that the darker photograph
// fills the bright areas and the brighter one the dark areas; then the
// colour settings of method 13.
//
// Conventions:
//  - Photographs: n photographs one after another, h rows of w pixels of spp
//    interleaved unsigned 8- or 16-bit samples, rows not padded. 16-bit
//    photographs need 16-bit output.
//  - Of every pixel the first (0), middle ((spp - 1) / 2) and last (spp - 1)
//    samples are read and written; with blueFirst the first and last are
//    exchanged on output; other output samples are left as they are.
//  - The pair: a = (int) slot 0 of the settings when below n, else 0;
//    b = (int) slot 1 when below n, else n - 1.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Output: h rows of dim.outRowLength samples of dim.outBits.
// Returns h (0 when h is 0); -1 for bad arguments (null pointers, sizes,
// depths, a negative or non-numeric slot 0 or 1, 16-bit photographs with
// 8-bit output); -4 when the blur plane cannot be allocated. The colour
// adjustment's result is not checked. A width or height of 1 leaves the
// mask unblurred along that direction.
int32_t wq_combi_2images(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap,
                         int32_t n, const void* src, void* out, DimParam dim);

// Red, green, blue in 0..1 to hue, saturation, lightness in 0..1 and back.
void rgb_to_hsl(float r, float g, float b, float* hue, float* sat, float* light);
float hue_to_rgb(float p, float q, float t);
void hsl_to_rgb(float hue, float sat, float light, float* r, float* g, float* b);

}  // extern "C"
