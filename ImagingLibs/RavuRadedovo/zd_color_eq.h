// The colour equaliser: an 8- or 16-bit image recoloured through three hue
// curves (hue shift, saturation and lightness, each a function of the hue).
//
// Conventions:
//  - Input and output: cBitmapBGR8 or cBitmapBGR16 of one size, each in its
//    own colour space; both stay the caller's, and the renderer keeps
//    pointers to them between calls.
//  - Pixels are converted once to HMV (hue, minimum and maximum of the
//    linear ProPhoto RGB components; zd_yhmv.h), recoloured through the hue
//    table reshaped by the curves, and written through the output colour
//    space's transfer curve. Curves are flat at 0.5 by default, which leaves
//    the colours as they are (converted between the two colour spaces, in
//    16-bit steps, components outside 0..1 clamped).
//  - Hue curves: x is the hue (0..1 around the circle, 0 red, 1/3 green,
//    2/3 blue), y above 0.5 shifts the hue forward, saturates or lightens,
//    below 0.5 the opposite.
//  - Two phases with a "needed" flag each: the HMV conversion (after a new
//    input) and the final rendering (after a new output or curve), so a
//    curve edit repeats only the final rendering.
//  - Cancellation is cooperative: Render(cancelRequest, cancelled) reads
//    *cancelRequest between steps; when set, *cancelled becomes true and that
//    phase's flag stays set.
//  - Runs on the calling thread; one thread at a time. Errors are thrown by
//    value: cArgumentNullException from SetInput, SetOutput, SetHueCurves and
//    Render's flag pointers, cInvalidOperationException from Render's checks,
//    allocation failures as std::bad_alloc or cOutOfMemoryException. Nothing
//    changes before a check fails.
#pragma once

#include <cstdint>
#include <vector>

#include "zd_bitmaps.h"
#include "zd_math.h"
#include "zd_spline.h"
#include "zd_yhmv.h"

namespace ZiDezavo {

class cColorEqRenderer {
  public:
    cColorEqRenderer();
    virtual ~cColorEqRenderer();
    cColorEqRenderer(const cColorEqRenderer&) = delete;
    cColorEqRenderer& operator=(const cColorEqRenderer&) = delete;

    // "Argument pInput is null." for null. Marks both phases.
    void SetInput(cBitmapLDR* pInput);
    // "Argument pOutput is null." for null. Marks the final rendering.
    void SetOutput(cBitmapLDR* pOutput);
    // "Argument pHHCurve is null.", "Argument pHSCurve is null.", "Argument
    // pHLCurve is null.", checked in that order; each curve that differs from
    // the one held is copied and marks the final rendering.
    void SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                      const cHermiteSpline* pHLCurve);

    void AllRenderingNeeded();
    void FinalRenderingNeeded();
    void OutputColorSpaceChanged();

    // Throws cInvalidOperationException "Input image is not set.", "Output
    // image is not set.", "The input and output images do not have the same
    // width.", "The input and output images do not have the same height.",
    // in that order; then runs the phases whose flags are set.
    void Render();
    void Render(bool* cancelRequest, bool* cancelled);

    void PrepareForRendering(bool* cancelRequest, bool* cancelled);
    void FinalRendering(bool* cancelRequest, bool* cancelled);
    // M: linear ProPhoto RGB to the output's linear RGB; the from-linear
    // table of the output colour space (rebuilt when stale); the saturation,
    // lightness and hue-shift tables of the curves.
    void PreprocessCurvesAndTransforms(cMatrix33& M, const uint16_t*& fromLinear,
                                       const float*& saturation, const float*& lightness,
                                       const uint16_t*& hueShift);

    bool IsPrepareNeeded() const { return fPrepareNeeded; }
    bool IsFinalNeeded() const { return fFinalNeeded; }

  private:
    cBitmapLDR* fInput = nullptr;
    cBitmapLDR* fOutput = nullptr;
    cYHMVColorSpace* fYHMVSpace = nullptr;
    cBitmapU16T* fYHMVPlanes = nullptr;
    cHermiteSpline* fHHCurve = nullptr;
    cHermiteSpline* fHSCurve = nullptr;
    cHermiteSpline* fHLCurve = nullptr;
    std::vector<uint16_t> fFromLinearLUT;
    bool fFromLinearLUTValid = false;
    bool fPrepareNeeded = true;
    bool fFinalNeeded = true;
    cMatrix33 fToPCS;
};

}  // namespace ZiDezavo
