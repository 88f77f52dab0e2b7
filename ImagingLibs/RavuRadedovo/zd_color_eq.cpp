/*
 * Recolours an image in two phases whose results are kept between calls. The first converts the
 * input into hue, minimum and maximum planes; the second reshapes the hue table with the three
 * curves and writes the output through a matrix and a from-linear table. Setters only mark what
 * has become stale, and Render runs the marked phases in order, so the planes exist before the
 * final phase reads them.
 */
#include "zd_color_eq.h"

#include <memory>

#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_render_shared.h"

namespace ZiDezavo {

using render_detail::kTableSize;
using render_detail::MakeFlatCurve;

cColorEqRenderer::cColorEqRenderer() : fFromLinearLUT(kTableSize, 0) {
    fToPCS = render_detail::ProPhotoToPCS();
    // The unique_ptrs delete the YHMV space and the curves made so far when
    // a later one fails; the failure then passes on.
    std::unique_ptr<cYHMVColorSpace> yhmv(new cYHMVColorSpace());
    std::unique_ptr<cHermiteSpline> hh(MakeFlatCurve());
    std::unique_ptr<cHermiteSpline> hs(MakeFlatCurve());
    std::unique_ptr<cHermiteSpline> hl(MakeFlatCurve());
    // Ownership moves to the raw members only once all four objects exist, because release cannot
    // throw and the destructor does not run for a constructor that fails.
    fYHMVSpace = yhmv.release();
    fHHCurve = hh.release();
    fHSCurve = hs.release();
    fHLCurve = hl.release();
}

cColorEqRenderer::~cColorEqRenderer() {
    delete fYHMVSpace;
    delete fYHMVPlanes;
    delete fHHCurve;
    delete fHSCurve;
    delete fHLCurve;
}

void cColorEqRenderer::SetInput(cBitmapLDR* pInput) {
    if (pInput == nullptr) ZD_THROW(cArgumentNullException, "Argument pInput is null.");
    fInput = pInput;
    fFromLinearLUTValid = false;
    AllRenderingNeeded();
}

void cColorEqRenderer::SetOutput(cBitmapLDR* pOutput) {
    if (pOutput == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput is null.");
    fOutput = pOutput;
    fFromLinearLUTValid = false;
    fFinalNeeded = true;
}

void cColorEqRenderer::SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                                    const cHermiteSpline* pHLCurve) {
    render_detail::TakeHueCurves(fHHCurve, fHSCurve, fHLCurve, pHHCurve, pHSCurve, pHLCurve,
                                 fFinalNeeded);
}

void cColorEqRenderer::AllRenderingNeeded() {
    fPrepareNeeded = fFinalNeeded = true;
}

void cColorEqRenderer::FinalRenderingNeeded() {
    fFinalNeeded = true;
}

// To be called after the output's colour space is replaced: the renderer holds just the bitmap
// pointer and would otherwise go on using the table filled for the old space. The matrix needs no
// flag, being recomputed in each final rendering.
void cColorEqRenderer::OutputColorSpaceChanged() {
    fFromLinearLUTValid = false;
    fFinalNeeded = true;
}

void cColorEqRenderer::Render() {
    // Nothing else holds the address of these local flags, so they serve merely to satisfy the
    // cancellable overload.
    bool cancelRequest = false, cancelled = false;
    Render(&cancelRequest, &cancelled);
}

void cColorEqRenderer::Render(bool* cancelRequest, bool* cancelled) {
    render_detail::CheckRenderCall(fInput, fOutput, cancelRequest, cancelled);

    // A flag is cleared after its phase has completed. Cancellation or an exception leaves it set,
    // and the next Render repeats that phase from its start.
    if (fPrepareNeeded) {
        PrepareForRendering(cancelRequest, cancelled);
        if (*cancelled) return;
        fPrepareNeeded = false;
    }
    if (fFinalNeeded) {
        FinalRendering(cancelRequest, cancelled);
        if (*cancelled) return;
        fFinalNeeded = false;
    }
}

void cColorEqRenderer::PrepareForRendering(bool* cancelRequest, bool* cancelled) {
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    delete fYHMVPlanes;
    // Reset before the allocation: if that throws, the destructor would otherwise delete the old
    // planes a second time.
    fYHMVPlanes = nullptr;
    fYHMVPlanes = new cBitmapU16T(fInput->GetWidth(), fInput->GetHeight(), 5);
    cYHMVColorSpace::RGBToHMV(cancelRequest, cancelled, fInput, fYHMVPlanes);
    // A request that arrives during the conversion counts as cancelled even if the planes are
    // complete, so partly filled planes are not taken as finished.
    if (*cancelRequest) *cancelled = true;
}

void cColorEqRenderer::PreprocessCurvesAndTransforms(cMatrix33& M, const uint16_t*& fromLinear,
                                                     const float*& saturation,
                                                     const float*& lightness,
                                                     const uint16_t*& hueShift) {
    const cColorSpace* cs = fOutput->GetColorSpace();
    // Read from right to left: linear ProPhoto RGB to the PCS, then the PCS to the output's linear
    // RGB.
    M = cs->GetFromPCSTransform() * fToPCS;
    if (!fFromLinearLUTValid) {
        render_detail::FillFromLinearLUT(cs, fFromLinearLUT);
        fFromLinearLUTValid = true;
    }
    fromLinear = fFromLinearLUT.data();
    saturation = fHSCurve->GetLUT16f();
    lightness = fHLCurve->GetLUT16f();
    hueShift = fHHCurve->GetLUT16i();
}

void cColorEqRenderer::FinalRendering(bool* cancelRequest, bool* cancelled) {
    cMatrix33 M;
    const uint16_t* fromLinear;
    const float *saturation, *lightness;
    const uint16_t* hueShift;
    PreprocessCurvesAndTransforms(M, fromLinear, saturation, lightness, hueShift);
    fYHMVSpace->UpdateHMVToRGBLUT(saturation, hueShift);
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // This call receives no cancel flag, so the check above is the last chance to stop before the
    // output is written.
    fYHMVSpace->HMVToRGB(fYHMVPlanes, fOutput, fromLinear, M, lightness);
}

}  // namespace ZiDezavo
