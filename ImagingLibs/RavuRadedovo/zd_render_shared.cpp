/*
 * Supplies the renderers with their shared colour matrix, hue curves and output table. It keeps no
 * state of its own: curves live behind raw pointers that the caller owns, and a replaced one is
 * deleted here.
 */
#include "zd_render_shared.h"

#include <memory>

#include "zd_colorspace.h"
#include "zd_transfer.h"

namespace ZiDezavo::render_detail {

cMatrix33 ProPhotoToPCS() {
    const cColorSpace_ProPhotoRGB pp;
    return pp.GetToPCSTransform();
}

cHermiteSpline* MakeFlatCurve() {
    // Held by a unique_ptr until release, so an exception while the points are set does not leak
    // the curve.
    std::unique_ptr<cHermiteSpline> c(new cHermiteSpline());
    c->SetInterpolationMode(kSplineFixedTangents);
    c->MovePoint(0, 0.0f, 0.5f);
    c->MovePoint(1, 1.0f, 0.5f);
    return c.release();
}

void TakeHueCurves(cHermiteSpline*& pHeldHH, cHermiteSpline*& pHeldHS, cHermiteSpline*& pHeldHL,
                   const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                   const cHermiteSpline* pHLCurve, bool& pChanged) {
    if (pHHCurve == nullptr) ZD_THROW(cArgumentNullException, "Argument pHHCurve is null.");
    if (pHSCurve == nullptr) ZD_THROW(cArgumentNullException, "Argument pHSCurve is null.");
    if (pHLCurve == nullptr) ZD_THROW(cArgumentNullException, "Argument pHLCurve is null.");
    cHermiteSpline** held[] = {&pHeldHH, &pHeldHS, &pHeldHL};
    const cHermiteSpline* given[] = {pHHCurve, pHSCurve, pHLCurve};
    for (int i = 0; i < 3; ++i) {
        if (**held[i] != *given[i]) {
            // Copied before the delete, so a throwing copy leaves the held curve valid.
            cHermiteSpline* copy = new cHermiteSpline(*given[i]);
            delete *held[i];
            *held[i] = copy;
            pChanged = true;
        }
    }
}

void FillFromLinearLUT(const cColorSpace* pSpace, std::vector<uint16_t>& pLUT) {
    cTransfer* t = pSpace->GetFromLinearTransfer();
    pLUT.resize(kTableSize);
    // TableIndex truncates rather than rounds: a curve value of 0.5 becomes 32767.5 and is stored
    // as 32767.
    for (int i = 0; i < kTableSize; ++i)
        pLUT[size_t(i)] = uint16_t(TableIndex(t->Function(float(i) / 65535.0f) * 65535.0f));
}

}  // namespace ZiDezavo::render_detail
