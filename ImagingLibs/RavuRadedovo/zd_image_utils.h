// ZiDezavo image utilities: static operations over bitmaps that the caller
// creates, owns and frees.
//
// Common frame: the checks listed for each operation come first, in order,
// before any pixel is written; only the fWidth x fHeight pixels are touched
// (never the row or column padding); rows run top to bottom, pixels left to
// right, each output pixel computed from the pixel at the same position.
// A matrix applies as out_i = (m[i][0]*x0 + m[i][1]*x1) + m[i][2]*x2 in
// float32. Integer bitmaps store blue, green, red; the matrices act on
// (red, green, blue). Quantising conversions map NaN to 0 and clamp
// infinities, so a table index is never out of range.
// Exceptions: cArgumentNullException for a null pointer ("Argument pX cannot
// be null."), cArgumentException for sizes that differ.
#pragma once

#include "zd_bitmaps.h"

namespace ZiDezavo {

class cImageUtils {
  public:
    // Destination pixel = matrix x source pixel; source and destination may be
    // the same bitmap.
    static void ColorTransform(const cBitmapXYZ32* pSrcXYZ32, cBitmapXYZ32* pDstXYZ32,
                               cMatrix33 pMatrix);
    // In place.
    static void ColorTransform(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix);
    static void TransformInPlace(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix);

    // Samples through the table (indexed by the code), then the matrix on
    // (R, G, B) into float positions 0, 1, 2.
    static void BGR8ToFloat3(cBitmapBGR8* pFromBGR8, cBitmapXYZ32* pToXYZ32,
                             cTransferLUT_I8F32* pTransferLUT, cMatrix33 pMatrix);
    static void BGR16ToFloat3(cBitmapBGR16* pFromBGR16, cBitmapXYZ32* pToXYZ32,
                              cTransferLUT_I16F32* pTransferLUT, cMatrix33 pMatrix);
    // Matrix rows 0, 1, 2 give R, G, B; each quantised to a 16-bit index
    // (cTransferLUT::QuantizeUnit) and looked up; stored blue, green, red.
    static void Float3ToBGR8(cBitmapXYZ32* pFromXYZ32, cBitmapBGR8* pToBGR8,
                             cTransferLUT_F32I8* pTransfer, cMatrix33 pMatrix);
    static void Float3ToBGR16(cBitmapXYZ32* pFromXYZ32, cBitmapBGR16* pToBGR16,
                              cTransferLUT_F32I16* pTransfer, cMatrix33 pMatrix);

    // Each sample through the source colour space's to-linear curve, sample
    // order kept (blue, green, red floats).
    static void BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32);
    static void BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32);

    // 16 -> 8 bits: v / 257 (truncated); 8 -> 16 bits: v * 257.
    static void Convert(cBitmapBGR16* pFromBGR16, cBitmapBGR8* pToBGR8);
    static void Convert(cBitmapBGR8* pFromBGR8, cBitmapBGR16* pToBGR16);
};

}  // namespace ZiDezavo
