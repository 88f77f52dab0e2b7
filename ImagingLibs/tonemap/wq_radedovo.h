// "Ravu Radedovo" (method 4), rendered by the ZiDezavo engine (cTmRenderer):
// the operator entry wq_tm_radedovo (cache, optional statistics pass on a
// reduced copy, colour adjustments) and cpp_tm_radedovo (conversion into the
// engine's types, the engine's 17 parameters, rendering, copy back, and the
// engine's exceptions turned into result codes).
//
// Settings read, block 0: 0 Strength, 1 Lighting, 2 Boost, 3 WhiteClip,
// 4 BlackClip, 5 Microcontrast, 11 (1 sets the engine's eleventh flag),
// 15 IsPano360, 17 / 18 black and white points, 19 cache mode; the colour
// slots act through wq_adjust_colors. Written: 17 and 18, the points the
// engine measured, whenever a render ran with requestType other than 1.
// requestType (optimParam): 0 automatic, 1 use the stored points, 9
// statistics only.
// Colour-space index: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB.
#pragma once

#include "wq_tonemap.h"

extern "C" {

// Renders the method.
//  colorSpace: 0..2. settings: 1 + nSel blocks (slots 17, 18 of block 0 are
//  written). map: selection map or null. cache: the rendering before the
//  colour adjustments, 8-bit at either output depth (height x outRowLength
//  bytes; wq_core_to_cache), or null; slot 19 = 1 reuses it, 2 fills it. src: RgbeImage (inBits 32)
//  or 8/16-bit photograph of 3 samples. out: height rows of outRowLength samples.
// With requestType 0 and a longer side above 2048 the points are measured on
// a copy whose longer side is 1024 and then applied to the full rendering.
// Returns 1 after a rendering, 9 after a statistics-only request; -1 engine
// error, null pointer or a geometry outside the contract (size below 1,
// samples other than 3, outBits other than 8/16, colour space outside 0..2,
// a short row); -2 input bits other than 8, 16 or 32; -4 memory exhausted
// (also when the reduced copy cannot be allocated).
int32_t wq_tm_radedovo(int32_t colorSpace, float* settings, const uint8_t* map, uint8_t* cache,
                       const void* src, void* out, DimParam dim, optimParam opt);

// One engine rendering of src into out with opt.requestType.
// Returns 1; -1 engine error; -2 unsupported input bits; -4 memory exhausted.
int32_t cpp_tm_radedovo(int32_t colorSpace, float* settings, const void* src, void* out,
                        DimParam dim, optimParam opt);

}  // extern "C"
