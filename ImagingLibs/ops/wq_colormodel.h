// Colour-model conversions of one colour: RGB <-> HSL, HSV and YCbCr, the
// daylight white of a colour temperature and the RGB <-> XYZ matrices of the
// three working colour spaces.
//
// Conventions:
//  - Each conversion reads three float32 from `in` and writes three to `out`.
//    All inputs are read before any output is written, so in and out may be
//    the same array.
//  - RGB is red, green, blue. The *_norm functions take RGB in 0..1;
//    `rgb2hsl` and `hsl2rgb` work on 0..maxv (for example 255 or 65535).
//  - HSL / HSV are hue, saturation, lightness (value). Hue is a fraction of
//    the circle in 0..1 (0 red, 1/3 green, 2/3 blue).
//  - YCbCr is Y, Cb, Cr on the scale of the RGB values, chroma centred on 0.
//  - No state; every function is safe on any thread.
#pragma once

#include <cstdint>

extern "C" {

// RGB (0..1) to HSL. A pure primary gets a saturation of 0.99999, not 1: the
// branch for lightness >= 0.5 adds 1e-5 to its denominator. Returns 1.
int32_t rgb2hsl_norm(const float* rgb, float* hsl);
// HSL to RGB (0..1). Returns 1.
int32_t hsl2rgb_norm(const float* hsl, float* rgb);
// RGB (0..1) to HSV. Returns 1.
int32_t rgb2hsv_norm(const float* rgb, float* hsv);
// HSV to RGB (0..1). H must lie in 0..1; H = 1 gives the colour of H = 0.
// Returns 1.
int32_t hsv2rgb_norm(const float* hsv, float* rgb);
// RGB in 0..maxv to HSL. Writes nothing when maxv < 1.
void rgb2hsl(const float* rgb, float* hsl, float maxv);
// HSL to RGB in 0..maxv.
void hsl2rgb(const float* hsl, float* rgb, float maxv);
// One channel of the HSL inverse for hue position t (wrapped once into 0..1).
float hue2rgb(float p, float q, float t);
// RGB to YCbCr with the JFIF coefficients, without the offset of 128. Returns 1.
int32_t rgb2ybr(const float* rgb, float* ybr);
// YCbCr to RGB; negative results become 0, there is no upper limit. Returns 1.
int32_t ybr2rgb(const float* ybr, float* rgb);

// XYZ of the CIE daylight white of `kelvin`, normalised to Y = 1. Writes
// nothing when the chromaticity y comes out 0.
void kelvin2XYZ(int32_t kelvin, float* xyz);

// Copies the RGB-to-XYZ and XYZ-to-RGB matrices (row-major 3 x 3) of colour
// space 0 sRGB (D65), 1 Adobe RGB (1998) (D65) or 2 ProPhoto RGB (D50).
// Writes nothing for any other index. Returns 1.
int32_t getRGB_to_from_XYZ(int32_t colorSpace, float* toXYZ, float* fromXYZ);

}  // extern "C"
