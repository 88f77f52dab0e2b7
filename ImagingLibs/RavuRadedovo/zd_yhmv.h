// YHMV: a pixel's luminance apart from its colour.
//
// Conventions:
//  - A pixel is held as its luminance Y, its hue, and the minimum and maximum
//    of its linear ProPhoto RGB components divided by Y. Rebuilding
//    multiplies the colour by a new luminance, so hue and saturation in
//    ProPhoto RGB are kept exactly.
//  - YHMV planes: a cBitmapU16T of 7 samples a pixel: samples 0-1 the
//    luminance (float32), 2 the hue code (trunc(hue / 360 x 65535)), 3-4 the
//    minimum and 5-6 the maximum (float32 each, machine byte order, not
//    aligned to 4 bytes: always read and written with memcpy). HMV planes: 5
//    samples, the hue code, the minimum and the maximum as they are.
//  - The object is a 65536-entry table from hue code to a unit RGB triple
//    (largest component 1, smallest the saturation floor); the hue curves of
//    the renderers reshape it through UpdateHMVToRGBLUT.
//  - Quantising a float to 16 bits: 0 below 0 (and for NaN), 65535 above 1,
//    else trunc(v x 65535) ("reference"); the four-pixel converters use
//    min(floor(v x 65536), 65535) after clamping to 0..1.
//  - Everything runs on the calling thread. Bitmaps are the caller's.
//  - Errors: cArgumentNullException for null bitmaps or tables,
//    cArgumentException for bitmaps whose sizes or sample counts do not
//    match; nothing is written before the checks pass.
#pragma once

#include <cstdint>
#include <vector>

#include "zd_bitmaps.h"
#include "zd_math.h"

namespace ZiDezavo {

class cYHMVColorSpace {
  public:
    // Fills the neutral table.
    cYHMVColorSpace();
    ~cYHMVColorSpace();

    // XYZ (PCS) input -> 7-sample YHMV planes of the same size. A pixel with
    // Y not above 0 (or NaN) is stored with luminance 1e-6 and min = max = 1.
    // The flags are accepted for symmetry and not polled. Rows are split
    // over `threads` threads (each pixel is converted on its own).
    static void XYZToYHMV(bool* cancelRequest, bool* cancelled, const cBitmapXYZ32* input,
                          cBitmapU16T* output, int threads = 1);
    // 8- or 16-bit input in its colour space -> 5-sample HMV planes.
    static void RGBToHMV(bool* cancelRequest, bool* cancelled, const cBitmapLDR* input,
                         cBitmapU16T* output);
    // Scalar conversions, hue as a fraction 0..1 of the circle.
    static void RGBToHMV(float r, float g, float b, float& hue, float& min, float& max);
    static void HMVToRGB(float hue, float min, float max, float& r, float& g, float& b);

    // Refills the neutral table.
    void ComputeHMVToRGBLUT();
    // Rebuilds the table from a 65536-entry saturation table (0.5 neutral)
    // and a 65536-entry hue-shift table (32767 neutral), both read at the
    // unshifted code.
    void UpdateHMVToRGBLUT(const float* saturation, const uint16_t* hueShift);

    // YHMV planes -> 8- or 16-bit BGR output through the from-linear table:
    // L = Y x scale when bwScale = 1 / (white - black) is exactly 1 (or when
    // white <= black), else max(0, (Y - black) x bwScale); linear ProPhoto RGB
    // = L x (min + (max - min) x table entry), quantised, through the contrast
    // table, times M, quantised, through fromLinear. The lightness table is
    // accepted and not used. Rows are split over `threads` threads.
    void YHMVToRGB(const cBitmapU16T* planes, cBitmapLDR* output, const uint16_t* fromLinear,
                   float scale, float black, float white, cMatrix33 M, const float* contrast,
                   const float* lightness, int threads = 1) const;
    // HMV planes -> output, lightness applied, no contrast table.
    void HMVToRGB(const cBitmapU16T* planes, cBitmapLDR* output, const uint16_t* fromLinear,
                  cMatrix33 M, const float* lightness) const;

    // Row converters: row of planes -> row of 3 x width samples (bits 8 or 16).
    void zkYHMVToRGB_RowSimple(const uint16_t* row, void* out, int width, int bits,
                               const uint16_t* fromLinear, float scale, float bwScale, float black,
                               const cMatrix33& M, const float* contrast) const;
    void YHMVToRGB_RowRef(const uint16_t* row, void* out, int width, int bits,
                          const uint16_t* fromLinear, float scale, const cMatrix33& M,
                          const float* contrast, const float* lightness) const;
    void HMVToRGB_RowRef(const uint16_t* row, void* out, int width, int bits,
                         const uint16_t* fromLinear, const cMatrix33& M,
                         const float* lightness) const;
    // The same with the four-pixel quantisation (one pixel at a time here:
    // the result does not depend on the grouping).
    void YHMVToRGB_RowSSE(const uint16_t* row, void* out, int width, int bits,
                          const uint16_t* fromLinear, float scale, const cMatrix33& M,
                          const float* contrast, const float* lightness) const;
    void HMVToRGB_RowSSE(const uint16_t* row, void* out, int width, int bits,
                         const uint16_t* fromLinear, const cMatrix33& M,
                         const float* lightness) const;

    // Entry i as (r, g, b).
    const float* GetEntry(int code) const { return &fTable[size_t(code) * 3]; }

    // The hue code of a hue in degrees (NaN -> 0, clamped to 0..65535).
    static uint16_t HueCode(float hueDegrees);
    // Reference quantisation to 16 bits.
    static uint16_t Quantise16(float v);

  private:
    std::vector<float> fTable;  // 65536 x (r, g, b)
};

}  // namespace ZiDezavo
