// Legacy "Realistic" fusion of two photographs: each photograph is split by
// the fast bilateral filter into two smoothed levels and two detail layers,
// weighed per pixel by how close its samples lie to mid-grey, and the layers
// are recombined with a gain on small details; colour goes through hue,
// saturation and lightness, and highlights lose their saturation.
//
// Conventions:
//  - Photographs (`src`): n photographs one after another, each h rows of w
//    pixels of 3 interleaved bytes (red, green, blue), rows not padded.
//    Output: w x h pixels of 3 bytes, same layout; it is written only in the
//    last stage, so a refused, failed or stopped call leaves it unchanged.
//  - Parameter block: nine floats (init_realistic_param gives the defaults):
//      0  strength s of the mid-grey table exp(-s (i / 256 - 0.5)^2)   15
//      1  scale of the detail gain table (slot 1 / 5, at most 1)      2
//      2  detail factor 1 + slot 2 x 0.1                              0
//      3  passed to the bilateral filter as 2 slot 3 + 1 (not read)   3
//      4  base of the bilateral grid: max(1, slot 4 x 10 x r),        5
//         r = sqrt((fullW + fullH) / 2) / 56.568542
//      5  sigma_s of the bilateral passes                             0.2
//      6  sigma_r of the bilateral passes                             0.2
//      7  non-zero: exactly two photographs, brightness mask used     1
//      8  highlight term (10 - slot 8) x 0.1 x 0.85 x 255, kept in    10
//         0 .. 0.85 x 255, which lowers the highlight thresholds
//  - Progress goes through progress() (wq_workdiv.h); a callback that asks
//    to stop ends the fusion, which then returns the image count without
//    writing the output.
//  - The process-wide rand() is reseeded with 0 so the jittered kernels of
//    the bilateral filter repeat on every run; two fusions must not run at
//    the same time with anything else that draws on rand().
//  - Return codes: the image count on success (and when stopped);
//    -1 for a null pointer, n below 1, a size below 1, a non-finite slot 4
//    or a slot 5 or 6 that is not a positive number; -1001 when slot 7
//    is non-zero and n is not 2; -2 when the weight planes are not 8-bit;
//    -3 when an internal consistency check fails (a detail gain above 1, or
//    a pixel whose factors are not finite, as from a non-numeric slot;
//    the values are printed to standard error); -4 when memory runs out.
//  - Everything runs on the caller's thread.
#pragma once

#include <cstdint>

#include "wq_types.h"

extern "C" {

// Writes the nine defaults above into param (nothing for a null pointer).
void init_realistic_param(float* param);

// The fusion: n photographs of w x h (the working size) out of an image of
// fullW x fullH (used only in the grid base of slot 4). bitDepthPoids must
// be 8. Returns as listed above.
int32_t wq_fusion2(float* param, int32_t n, int32_t w, int32_t h, int32_t fullW, int32_t fullH,
                   const uint8_t* src, uint8_t* out, int32_t bitDepthPoids,
                   WQProgressCallback callback);

// Sets slot 7 to 1 and fuses two photographs of w x h (also the full size).
// A null param gives -1 and changes nothing.
int32_t wq_combi_realistic(float* param, int32_t w, int32_t h, const uint8_t* src, uint8_t* out,
                           int32_t bitDepthPoids, WQProgressCallback callback);

// The same for a loupe region of w x h out of an image of fullW x fullH.
int32_t wq_combi_realistic_loupe(float* param, int32_t w, int32_t h, int32_t fullW, int32_t fullH,
                                 const uint8_t* src, uint8_t* out, int32_t bitDepthPoids,
                                 WQProgressCallback callback);

// Empty test hooks, kept for callers that still link them.
void saveTestImage(const void* unused);
void dbgSaveTestImage(const void* unused);

}  // extern "C"
