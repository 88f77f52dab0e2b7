#pragma once
// Internal to the renderers: what the tone mapper and the colour equaliser
// share (the checks every Render call makes before it touches an image, the
// hue curves they hold, the output transfer table). Not part of the
// library's public interface.

#include <cstdint>
#include <vector>

#include "zd_exceptions.h"
#include "zd_math.h"
#include "zd_spline.h"

namespace ZiDezavo {

class cColorSpace;

namespace render_detail {

// Entries of the 16-bit lookup tables.
constexpr int kTableSize = 65536;

// trunc(v) limited to 0..65535; NaN gives 0.
inline int TableIndex(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return int(v);
}

// cInvalidOperationException when an image is missing or the two differ in
// size; cArgumentNullException when a cancel flag is missing.
template <typename Input, typename Output>
void CheckRenderCall(const Input* pInput, const Output* pOutput, const bool* pCancelRequest,
                     const bool* pCancelled) {
    if (pInput == nullptr) ZD_THROW(cInvalidOperationException, "Input image is not set.");
    if (pOutput == nullptr) ZD_THROW(cInvalidOperationException, "Output image is not set.");
    if (pInput->GetWidth() != pOutput->GetWidth())
        ZD_THROW(cInvalidOperationException,
                 "The input and output images do not have the same width.");
    if (pInput->GetHeight() != pOutput->GetHeight())
        ZD_THROW(cInvalidOperationException,
                 "The input and output images do not have the same height.");
    if (pCancelRequest == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelRequest cannot be null.");
    if (pCancelled == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelled cannot be null.");
}

// ProPhoto RGB (the working space of the hue planes) to the PCS.
cMatrix33 ProPhotoToPCS();

// A new neutral hue curve: two points at 0.5, fixed tangents. Owned by the
// caller.
cHermiteSpline* MakeFlatCurve();

// SetHueCurves of both renderers: refuses a null curve (HH, HS, HL in that
// order, cArgumentNullException) before anything changes, then replaces each
// held curve by a copy of the given one where they differ. pChanged is set
// as each is replaced, so a failed copy still reports the ones taken before.
void TakeHueCurves(cHermiteSpline*& pHeldHH, cHermiteSpline*& pHeldHS, cHermiteSpline*& pHeldHL,
                   const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                   const cHermiteSpline* pHLCurve, bool& pChanged);

// The output space's from-linear curve as kTableSize 16-bit codes (curve
// values outside 0..1 held at the ends of the code range).
void FillFromLinearLUT(const cColorSpace* pSpace, std::vector<uint16_t>& pLUT);

}  // namespace render_detail
}  // namespace ZiDezavo
