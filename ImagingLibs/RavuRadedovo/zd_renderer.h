// The Ravu Radedovo renderer: an XYZ float image rendered for display.
//
// Conventions:
//  - Input: a cBitmapXYZ32 in the profile connection space (CIE XYZ relative
//    to D50), Y linear luminance of any magnitude. Output: a cBitmapBGR8 or
//    cBitmapBGR16 of the same size, in its own colour space. Both stay the
//    caller's; the renderer keeps pointers to them between calls.
//  - The log10 luminance is split into a smooth base (bilateral grid) and a
//    detail layer; the base is compressed and the detail reshaped through two
//    65536-entry tables; a black and a white point are measured from the
//    histogram of the result (or taken from the caller); colour pixels are
//    rebuilt from the new luminance and each pixel's own ProPhoto RGB
//    chromaticity (YHMV), through a key-framed contrast curve and the output
//    colour space's transfer curve.
//  - Four phases (preparation, phase 1, phase 2, final rendering) each carry a
//    "needed" flag, so a later Render repeats only what a change requires.
//    SetToneMappingParams marks every phase.
//  - Cancellation is cooperative: Render(cancelRequest, cancelled) polls
//    *cancelRequest between steps; when it sees it set it sets *cancelled and
//    returns, leaving that phase's flag set. A caller cancelling from another
//    thread must make the flag's access atomic on its side.
//  - The renderer runs entirely on the calling thread; one thread at a time.
//    It holds several 65536-entry tables: create it on the heap.
//  - Errors are thrown by value: cArgumentNullException from SetInput,
//    SetOutput and SetHueCurves, cInvalidOperationException from Render's
//    checks (messages below), allocation failures as std::bad_alloc or
//    cOutOfMemoryException (working bitmap). Nothing changes before a check
//    fails.
//  - Non-finite input: NaN (and values not above 0) count as the darkest
//    luminance, infinities as the largest float, so every table index and
//    every output sample stays defined.
//  - A uniform image (no base or detail range) keeps its own luminance and is
//    rendered with exposure 1 (times 2^exposure stops): its output is its own
//    level, clipped to the output range.
#pragma once

#include <cstdint>
#include <vector>

#include "zd_bitmaps.h"
#include "zd_spline.h"
#include "zd_math.h"
#include "zd_yhmv.h"

namespace ZiDezavo {

class cTmRenderer {
  public:
    cTmRenderer();
    virtual ~cTmRenderer();
    cTmRenderer(const cTmRenderer&) = delete;
    cTmRenderer& operator=(const cTmRenderer&) = delete;

    // "Argument pInput is null." for null. Marks every phase.
    void SetInput(cBitmapXYZ32* pInput);
    // "Argument pOutput is null." for null. Marks the final rendering.
    void SetOutput(cBitmapLDR* pOutput);

    // The settings of a render, in percent where not stated:
    //  pGlobalContrast  compression of the base (0 none, 50 halves the log
    //                   range, negative values expand it)
    //  pBoost           level-dependent strengthening (<= 0: off)
    //  pCurveFollowsContrast, pCurveStrength  contrast-curve position:
    //                   (100 + strength) / 200 over key frames 0..4, plus
    //                   0.35 x contrast / 100 when following (capped at 1)
    //  pAutoExposure, pExposureStops  exposure when no black/white scaling applies
    //  pSmoothingScale  spatial scale of the base (100: a fortieth of the
    //                   longest side)
    //  pEdgeTolerance   range scale of the base
    //  pBaseBlur        extra Gaussian blur of the base
    //  pWrapHorizontally  left and right edges meet (360-degree panorama)
    //  pReservedFlag1/2 stored only
    //  pWhiteClip, pBlackClip  percent of pixels allowed above the white and
    //                   below the black point
    //  requestType      1: use pBlack and pWhite when pWhite > 0; 9: statistics
    //                   only (the final rendering is skipped unless a setting
    //                   that it depends on changed); other: measure the points
    void SetToneMappingParams(float pGlobalContrast, float pBoost, bool pCurveFollowsContrast,
                              float pCurveStrength, bool pAutoExposure, float pExposureStops,
                              float pSmoothingScale, float pEdgeTolerance, float pBaseBlur,
                              bool pWrapHorizontally, bool pReservedFlag1, bool pReservedFlag2,
                              float pWhiteClip, float pBlackClip, int requestType, float pBlack,
                              float pWhite);

    // Renders. Throws cInvalidOperationException "Input image is not set.",
    // "Output image is not set.", "The input and output images do not have
    // the same width.", "... the same height.", checked in that order.
    void Render();
    void Render(bool* cancelRequest, bool* cancelled);

    // The black and white points of the last measuring render (or those the
    // caller gave, until a render measures new ones).
    void GetRequestedStats(float* pBlack, float* pWhite) const;

    void AllRenderingNeeded();
    void ToneMapPhase1Needed();
    void ToneMapPhase2Needed();
    void FinalRenderingNeeded();
    void OutputColorSpaceChanged();

    // Hue curves (hue shift, saturation, lightness as functions of hue; flat
    // at 0.5 by default). "Argument pHHCurve is null." etc. A changed curve is
    // copied and marks the final rendering.
    void SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                      const cHermiteSpline* pHLCurve);

    // The phases, for callers that drive them one by one.
    void PrepareForRendering(bool* cancelRequest, bool* cancelled);
    void ToneMappingPhase1(bool* cancelRequest, bool* cancelled);
    void ToneMappingPhase2(bool* cancelRequest, bool* cancelled);
    void FinalRendering(bool* cancelRequest, bool* cancelled);
    void PreprocessCurvesAndTransforms(cMatrix33& M, const uint16_t*& fromLinear,
                                       const float*& contrast, const float*& saturation,
                                       const float*& lightness, const uint16_t*& hueShift,
                                       float& scale);

    // Read access for diagnostics and tests.
    float GetExposure() const { return fExposure; }
    float GetBlack() const { return fBlack; }
    float GetWhite() const { return fWhite; }
    float GetMinY() const { return fMinY; }
    float GetMaxY() const { return fMaxY; }
    bool IsPrepareNeeded() const { return fPrepareNeeded; }
    bool IsPhase1Needed() const { return fPhase1Needed; }
    bool IsPhase2Needed() const { return fPhase2Needed; }
    bool IsFinalNeeded() const { return fFinalNeeded; }
    float GetCurvePosition() const { return fCurvePosition; }
    // Diagnostic lines on standard error when not 0.
    void SetVerbose(int v) { fVerbose = v; }
    // Threads for the full-size passes of the phases (1 by default). The
    // result does not depend on it: statistics of bands are combined in
    // row order, sums stay in row order.
    void SetThreads(int threads) { fThreads = threads < 1 ? 1 : threads; }

  private:
    void ReleasePlanes();

    cBitmapXYZ32* fInput = nullptr;
    cBitmapLDR* fOutput = nullptr;
    cYHMVColorSpace* fYHMVSpace = nullptr;
    cBitmapU16T* fYHMVPlanes = nullptr;
    float* fLogLuminance = nullptr;
    float* fBase = nullptr;
    float* fDetail = nullptr;
    cContrastCurve* fContrastCurve = nullptr;
    cHermiteSpline* fHHCurve = nullptr;
    cHermiteSpline* fHSCurve = nullptr;
    cHermiteSpline* fHLCurve = nullptr;
    std::vector<uint16_t> fFromLinearLUT;
    bool fFromLinearLUTValid = false;
    std::vector<float> fContrastLUT;
    float fExposure = 1.0f;
    float fGlobalContrast = 0.0f;
    float fBoost = 0.0f;
    bool fCurveFollowsContrast = true;
    float fCurveStrength = 0.0f;
    bool fAutoExposure = true;
    float fExposureStops = 0.0f;
    float fSmoothingScale = 100.0f, fEdgeTolerance = 100.0f, fBaseBlur = 100.0f;
    bool fWrapHorizontally = false;
    bool fReservedFlag1 = false, fReservedFlag2 = false;
    float fWhiteClip = 0.0f, fBlackClip = 0.0f;
    bool fPrepareNeeded = true, fPhase1Needed = true, fPhase2Needed = true, fFinalNeeded = true;
    float fCurvePosition = -1000.0f;
    float fMinY = 0.0f, fMaxY = 0.0f;
    float fLogMinY = 0.0f, fLogMaxY = 0.0f;
    float fWhite = 1.0f, fBlack = 0.0f;
    int32_t fRequestType = 0;
    float fRequestedWhite = 0.0f, fRequestedBlack = 0.0f;
    float fBaseMax = 0.0f, fBaseMin = 0.0f, fDetailMax = 0.0f, fDetailMin = 0.0f;
    double fBaseMean = 0.0, fDetailMeanAbs = 0.0;
    std::vector<float> fBaseLUT;
    std::vector<float> fDetailLUT;
    cMatrix33 fToPCS;
    int32_t fVerbose = 0;
    int32_t fThreads = 1;
};

}  // namespace ZiDezavo
