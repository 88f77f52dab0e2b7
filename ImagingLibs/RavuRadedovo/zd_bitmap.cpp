/*
 * Behaviour shared by the bitmap classes, chiefly ownership of the colour space: each assignment
 * replaces the owned object with a newly made one.
 */
#include <memory>

#include "zd_bitmaps.h"

namespace ZiDezavo {

cBitmap::~cBitmap() = default;

int32_t cBitmap::GetStride() const {
    return fStride;
}

void cBitmap::SwapWidthHeight() {
    ZD_THROW(cInvalidOperationException, "SwapWidthHeight() is not implemented for this class.");
}

cBitmapLDR::~cBitmapLDR() = default;

void cBitmapLDR::AssignColorSpace(const cColorSpace* pColorSpace) {
    if (pColorSpace == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pColorSpace cannot be null.");
    cColorSpace* clone = pColorSpace->Clone();  // first: pColorSpace may be our own
    delete fColorSpace;
    fColorSpace = clone;
}

void cBitmapLDR::AssignColorSpace(eColorSpaceID pID) {
    // Created before the delete, so that a throw here leaves the old colour space in place.
    cColorSpace* created = cColorSpace::FromID(pID);
    delete fColorSpace;
    fColorSpace = created;
}

void cBitmapLDR::GetWhiteBalance(float* x, float* y) const {
    const cVector2 w = fColorSpace->GetWhiteBalance();
    // Either pointer may be null when only one coordinate is wanted.
    if (x != nullptr) *x = w.x;
    if (y != nullptr) *y = w.y;
}

}  // namespace ZiDezavo
