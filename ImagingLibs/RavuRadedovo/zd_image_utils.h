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

    // ---- Unit-range conversions (no matrix, sample order kept) ----
    // Integer codes to floats in 0..1: v / 255 or v / 65535 (255 and 65535
    // give exactly 1). Floats back: 0 below 0 and for NaN, the top code above
    // 1, otherwise v * 255 (or 65535) truncated. Checks: source null,
    // destination null, widths, heights (see the .cpp for the messages).
    static void BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32);
    static void BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32);
    static void BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8);
    static void BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16);
    // Linear floats to codes through the destination colour space's
    // from-linear curve, sampled once into a 65536-entry table (index as
    // cTransferLUT::QuantizeUnit: NaN and below 0 -> 0, above 1 -> 65535).
    static void BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8);
    static void BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16);

    // Allocating forms: a new bitmap of the source's size, owned by the
    // caller. A null source throws before anything is created; a refused
    // colour-space id or a failed allocation passes on and leaves nothing.
    static cBitmapXYZ32* BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8);
    static cBitmapXYZ32* BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16);
    static cBitmapBGR8* BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pColorSpaceID);
    static cBitmapBGR16* BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pColorSpaceID);
    static cBitmapBGR8* BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32,
                                          eColorSpaceID pColorSpaceID);
    static cBitmapBGR16* BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32,
                                            eColorSpaceID pColorSpaceID);
    static cBitmapXYZ32* BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8);
    static cBitmapXYZ32* BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16);

    // ---- Rectangle copies and fills ----
    // Copies a pWidth x pHeight rectangle from (pSrcX, pSrcY) of the source
    // to (pDstX, pDstY) of the destination. Checks, in order: source null,
    // destination null, pWidth < 1, pHeight < 1, source top/left, source
    // bottom/right, destination top/left, destination bottom/right. Source
    // and destination may be one bitmap with overlapping rectangles: the
    // result is that of a copy through a separate buffer.
    static void Copy(const cBitmapBGR8* pSrcBGR, cBitmapBGR8* pDstBGR, int32_t pSrcX, int32_t pSrcY,
                     int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight);
    static void Copy(const cBitmapBGR16* pSrcBGR, cBitmapBGR16* pDstBGR, int32_t pSrcX,
                     int32_t pSrcY, int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight);
    static void Copy(const cBitmapY8* pSrcY8, cBitmapY8* pDstY8, int32_t pSrcX, int32_t pSrcY,
                     int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight);
    // Dispatches on GetBitsPerChannel (8: the BGR8 copy, else the BGR16
    // copy); differing depths throw cArgumentException.
    static void Copy(const cBitmapLDR* pSrcBGR, cBitmapLDR* pDstBGR, int32_t pSrcX, int32_t pSrcY,
                     int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight);
    // Every pixel set; integer colours come red, green, blue (stored blue,
    // green, red), float values in storage order.
    static void Fill(cBitmapBGR8* pBGR, uint8_t pRed, uint8_t pGreen, uint8_t pBlue);
    static void Fill(cBitmapBGR8* pBGR, uint8_t pValue);
    static void Fill(cBitmapBGR16* pBGR, uint16_t pRed, uint16_t pGreen, uint16_t pBlue);
    static void Fill(cBitmapBGR16* pBGR, uint16_t pValue);
    static void Fill(cBitmapXYZ32* pXYZ32, float pValue0, float pValue1, float pValue2);
    static void Fill(cBitmapXYZ32* pXYZ32, float pValue);

    // ---- Channel operations and statistics of float bitmaps ----
    // pChannel 0..2 (cInvalidOperationException outside, after the pointer
    // checks). The plain arrays are packed: pixel (x, y) at y * fWidth + x.
    static void ExtractChannel(const cBitmapXYZ32* pSrcXYZ32, float* pDest, int32_t pChannel);
    static void ReplaceChannel(const float* pSrc, cBitmapXYZ32* pDstXYZ32, int32_t pChannel);
    static void GetMinMax(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel, float& pMin,
                          float& pMax);
    static float GetMax(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel);
    static float GetMin(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel);
    // Values below pFloor become pFloor.
    static void ClampLow(cBitmapXYZ32* pSrcXYZ32, int32_t pChannel, float pFloor);
    // (v - min) / (max - min) per channel or over all three; a flat range
    // maps to 0.5.
    static void Normalize(cBitmapXYZ32* pXYZ32, bool pPerChannel);
    // Per-channel means, summed in double.
    static void Mean(const cBitmapXYZ32* pSrc, float& pMean0, float& pMean1, float& pMean2);

    // ---- Pixel arithmetic and image differences ----
    // pSrc1 = pSrc1 - pSrc2.
    static void Sub(cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2);
    // In place; a factor of exactly 1 writes nothing.
    static void Mul(cBitmapXYZ32* pXYZ32, const float pFactor);
    // pDst = pSrc x factor; pDst = pSrc1 x pSrc2. The destination may be a
    // source.
    static void Mul(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const float pFactor);
    static void Mul(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, cBitmapXYZ32* pDst);
    // Sums of absolute differences for storage positions 0, 1, 2 (for the
    // integer bitmaps blue, green, red), in double; the forms without
    // references return (sum 0 + sum 1) + sum 2.
    static void Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static double Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2);
    static void Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static double Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2);
    static void Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static double Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2);
    // The largest absolute difference of any sample, 0 for equal bitmaps.
    static int32_t MaxDiff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2);
    static int32_t MaxDiff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2);
};

}  // namespace ZiDezavo
