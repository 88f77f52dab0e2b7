/*
 * Converts whole bitmaps between 8-bit or 16-bit blue-green-red samples and three-float pixels,
 * and multiplies float pixels by a 3x3 matrix. Towards float, a sample indexes a to-linear table
 * and the matrix follows; towards integers, the matrix comes first and its result is quantised to
 * index a from-linear table. The public methods check their arguments and then run a row-by-row
 * loop, mostly through the templates shared by both sample widths. Nothing is kept between calls.
 */
#include "zd_image_utils.h"

#include <memory>

#include "zd_image_utils_checks.h"

namespace ZiDezavo {

using image_utils_detail::RequireNotNull;
using image_utils_detail::RequireSameSize;
using image_utils_detail::RowOf;

namespace {

// Every pixel of a float bitmap multiplied in place; all three values are
// read before any is written, so source and destination may coincide.
void TransformPixels(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const cMatrix33& m) {
    // The loop bounds come from the source alone, so the caller must have made sure that the
    // destination has the same size.
    for (int32_t r = 0; r < pSrc->fHeight; ++r) {
        const float* s = pSrc->GetScanline(r);
        float* d = pDst->GetScanline(r);
        for (int32_t x = 0; x < pSrc->fWidth; ++x, s += 3, d += 3) {
            const float x0 = s[0], x1 = s[1], x2 = s[2];
            m.Apply(x0, x1, x2, d[0], d[1], d[2]);
        }
    }
}

// Integer samples (blue, green, red) through a to-linear table T, then the
// matrix, into a float bitmap of the same size.
template <typename S>
void IntToFloat3(const cBitmap* src, const S* data, const float* T, const cMatrix33& m,
                 cBitmapXYZ32* dst) {
    // A sample is used directly as the index, so T needs an entry for each value of S: 0 to 255
    // for 8 bits, 0 to 65535 for 16 bits.
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const S* s = RowOf(src, data, r);
        float* d = dst->GetScanline(r);
        // The order is reversed here because the matrix takes red first. A stored triple 10, 20,
        // 30 is blue 10, green 20, red 30, so Apply receives T[30], T[20], T[10].
        for (int32_t x = 0; x < src->fWidth; ++x, s += 3, d += 3)
            m.Apply(T[s[2]], T[s[1]], T[s[0]], d[0], d[1], d[2]);
    }
}

// Float pixels through the matrix, then quantised and looked up in the
// from-linear table T, into integer samples (blue, green, red).
template <typename S>
void Float3ToInt(const cBitmapXYZ32* src, const S* T, const cMatrix33& m, const cBitmap* dst,
                 S* data) {
    // The samples are written through the separate data pointer; dst only serves to locate the
    // row, which is why it can be const.
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const float* s = src->GetScanline(r);
        S* d = RowOf(dst, data, r);
        for (int32_t x = 0; x < src->fWidth; ++x, s += 3, d += 3) {
            // The matrix results stay in locals because they are still linear floats: they must
            // become table indices before anything can be stored in the integer row.
            float R, G, B;
            m.Apply(s[0], s[1], s[2], R, G, B);
            // T must have an entry for each index QuantizeUnit can return, as no range check is
            // made here. The third matrix output, blue, goes to the first sample, which restores
            // the stored order.
            d[0] = T[cTransferLUT::QuantizeUnit(B)];
            d[1] = T[cTransferLUT::QuantizeUnit(G)];
            d[2] = T[cTransferLUT::QuantizeUnit(R)];
        }
    }
}

// Integer samples through a to-linear table T, channel order kept.
template <typename S>
void IntToLinear(const cBitmap* src, const S* data, const float* T, cBitmapXYZ32* dst) {
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const S* s = RowOf(src, data, r);
        float* d = dst->GetScanline(r);
        // Samples are handled one by one with no regard to channel, so a width of 4 gives 12
        // lookups. Unlike in IntToFloat3, d[0] therefore holds blue, not the first matrix output.
        for (int32_t i = 0; i < 3 * src->fWidth; ++i) d[i] = T[s[i]];
    }
}

}  // namespace

void cImageUtils::ColorTransform(const cBitmapXYZ32* pSrcXYZ32, cBitmapXYZ32* pDstXYZ32,
                                 cMatrix33 pMatrix) {
    // The null checks have to come before the size check, which compares members of both bitmaps.
    RequireNotNull(pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    RequireNotNull(pDstXYZ32, "Argument pDstXYZ32 cannot be null.");
    RequireSameSize(pSrcXYZ32, pDstXYZ32,
                    "Argument pSrcXYZ32->fWidth must be equal to pDstXYZ32->fWidth.",
                    "Argument pSrcXYZ32->fHeight must be equal to pDstXYZ32->fHeight.");
    TransformPixels(pSrcXYZ32, pDstXYZ32, pMatrix);
}

void cImageUtils::ColorTransform(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    // Checked here as well so that the message names pXYZ32; the call below would report pSrcXYZ32
    // instead.
    RequireNotNull(pXYZ32, "Argument pXYZ32 cannot be null.");
    ColorTransform(pXYZ32, pXYZ32, pMatrix);
}

// Gives the same result as the one-bitmap ColorTransform, but goes straight to the pixel loop,
// since a bitmap needs no size comparison with itself.
void cImageUtils::TransformInPlace(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    RequireNotNull(pXYZ32, "Argument pXYZ32 cannot be null.");
    TransformPixels(pXYZ32, pXYZ32, pMatrix);
}

void cImageUtils::BGR8ToFloat3(cBitmapBGR8* pFromBGR8, cBitmapXYZ32* pToXYZ32,
                               cTransferLUT_I8F32* pTransferLUT, cMatrix33 pMatrix) {
    RequireNotNull(pFromBGR8, "Argument pFromBGR8 cannot be null.");
    RequireNotNull(pToXYZ32, "Argument pToXYZ32 cannot be null.");
    RequireSameSize(pFromBGR8, pToXYZ32,
                    "Argument pFromBGR8->fWidth must be equal to pToXYZ32->fWidth.",
                    "Argument pFromBGR8->fHeight must be equal to pToXYZ32->fHeight.");
    // The table is checked last, so a call with both mismatched sizes and a null table reports the
    // sizes. It is only read here and stays with the caller.
    RequireNotNull(pTransferLUT, "Argument pTransferLUT cannot be null.");
    IntToFloat3(pFromBGR8, pFromBGR8->fData, pTransferLUT->fLUT, pMatrix, pToXYZ32);
}

void cImageUtils::BGR16ToFloat3(cBitmapBGR16* pFromBGR16, cBitmapXYZ32* pToXYZ32,
                                cTransferLUT_I16F32* pTransferLUT, cMatrix33 pMatrix) {
    RequireNotNull(pFromBGR16, "Argument pFromBGR16 cannot be null.");
    RequireNotNull(pToXYZ32, "Argument pToXYZ32 cannot be null.");
    RequireSameSize(pFromBGR16, pToXYZ32,
                    "Argument pFromBGR16->fWidth must be equal to pToXYZ32->fWidth.",
                    "Argument pFromBGR16->fHeight must be equal to pToXYZ32->fHeight.");
    RequireNotNull(pTransferLUT, "Argument pTransferLUT cannot be null.");
    // The element type of fData selects the 16-bit instance of the template; the steps are those
    // of BGR8ToFloat3.
    IntToFloat3(pFromBGR16, pFromBGR16->fData, pTransferLUT->fLUT, pMatrix, pToXYZ32);
}

void cImageUtils::Float3ToBGR8(cBitmapXYZ32* pFromXYZ32, cBitmapBGR8* pToBGR8,
                               cTransferLUT_F32I8* pTransfer, cMatrix33 pMatrix) {
    RequireNotNull(pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    RequireNotNull(pToBGR8, "Argument pToBGR8 cannot be null.");
    RequireSameSize(pFromXYZ32, pToBGR8,
                    "Argument pFromXYZ32->fWidth must be equal to pToBGR8->fWidth.",
                    "Argument pFromXYZ32->fHeight must be equal to pToBGR8->fHeight.");
    RequireNotNull(pTransfer, "Argument pTransfer cannot be null.");
    // The matrix must lead to linear RGB in the space whose from-linear curve the table holds,
    // because the lookup comes after it.
    Float3ToInt(pFromXYZ32, pTransfer->fLUT, pMatrix, pToBGR8, pToBGR8->fData);
}

void cImageUtils::Float3ToBGR16(cBitmapXYZ32* pFromXYZ32, cBitmapBGR16* pToBGR16,
                                cTransferLUT_F32I16* pTransfer, cMatrix33 pMatrix) {
    RequireNotNull(pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    RequireNotNull(pToBGR16, "Argument pToBGR16 cannot be null.");
    RequireSameSize(pFromXYZ32, pToBGR16,
                    "Argument pFromXYZ32->fWidth must be equal to pToBGR16->fWidth.",
                    "Argument pFromXYZ32->fHeight must be equal to pToBGR16->fHeight.");
    RequireNotNull(pTransfer, "Argument pTransfer cannot be null.");
    // Here the table entries are 16-bit, so the looked-up values are stored without further
    // scaling.
    Float3ToInt(pFromXYZ32, pTransfer->fLUT, pMatrix, pToBGR16, pToBGR16->fData);
}

void cImageUtils::BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32) {
    RequireNotNull(pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    RequireNotNull(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    // The destination is passed first, unlike in the conversions above. The argument order and the
    // two messages belong together, so swap them only as a pair.
    RequireSameSize(pDstBGR32, pSrcBGR8,
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.",
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    // The table is built from the bitmap's own to-linear curve, after the checks, and the
    // unique_ptr frees it on return. No matrix is applied, so the result stays in the primaries of
    // the source space.
    std::unique_ptr<cTransferLUT_I8F32> lut(
        new cTransferLUT_I8F32(pSrcBGR8->GetColorSpace()->GetToLinearTransfer()));
    IntToLinear(pSrcBGR8, pSrcBGR8->fData, lut->fLUT, pDstBGR32);
}

void cImageUtils::BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32) {
    RequireNotNull(pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    RequireNotNull(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    RequireSameSize(pDstBGR32, pSrcBGR16,
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.",
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    // A table for 16-bit samples is built anew on each call, however small the bitmap, which
    // matters when many small bitmaps are converted.
    std::unique_ptr<cTransferLUT_I16F32> lut(
        new cTransferLUT_I16F32(pSrcBGR16->GetColorSpace()->GetToLinearTransfer()));
    IntToLinear(pSrcBGR16, pSrcBGR16->fData, lut->fLUT, pDstBGR32);
}

void cImageUtils::Convert(cBitmapBGR16* pFromBGR16, cBitmapBGR8* pToBGR8) {
    RequireNotNull(pFromBGR16, "Argument pFromBGR16 cannot be null.");
    RequireNotNull(pToBGR8, "Argument pToBGR8 cannot be null.");
    RequireSameSize(pFromBGR16, pToBGR8,
                    "Argument pFromBGR16->fWidth must be equal to pToBGR8->fWidth.",
                    "Argument pFromBGR16->fHeight must be equal to pToBGR8->fHeight.");
    // Only the sample depth changes: no curve, matrix or colour space is consulted, so the values
    // stay encoded as they were.
    for (int32_t r = 0; r < pFromBGR16->fHeight; ++r) {
        const uint16_t* s = RowOf(pFromBGR16, pFromBGR16->fData, r);
        uint8_t* d = RowOf(pToBGR8, pToBGR8->fData, r);
        // 65535 / 257 is 255, so the quotient fits a byte. The division truncates rather than
        // rounds: 256 becomes 0, 257 becomes 1 and 65534 becomes 254.
        for (int32_t i = 0; i < 3 * pFromBGR16->fWidth; ++i)
            d[i] = static_cast<uint8_t>(s[i] / 257);
    }
}

void cImageUtils::Convert(cBitmapBGR8* pFromBGR8, cBitmapBGR16* pToBGR16) {
    RequireNotNull(pFromBGR8, "Argument pFromBGR8 cannot be null.");
    RequireNotNull(pToBGR16, "Argument pToBGR16 cannot be null.");
    RequireSameSize(pFromBGR8, pToBGR16,
                    "Argument pFromBGR8->fWidth must be equal to pToBGR16->fWidth.",
                    "Argument pFromBGR8->fHeight must be equal to pToBGR16->fHeight.");
    for (int32_t r = 0; r < pFromBGR8->fHeight; ++r) {
        const uint8_t* s = RowOf(pFromBGR8, pFromBGR8->fData, r);
        uint16_t* d = RowOf(pToBGR16, pToBGR16->fData, r);
        // Multiplying by 257 repeats the byte in both halves, so 0xAB becomes 0xABAB and 255
        // becomes exactly 65535. Converting back with the other overload restores each 8-bit
        // value, while a 16-bit value such as 300 goes to 1 and returns as 257.
        for (int32_t i = 0; i < 3 * pFromBGR8->fWidth; ++i)
            d[i] = static_cast<uint16_t>(s[i] * 257);
    }
}

}  // namespace ZiDezavo
