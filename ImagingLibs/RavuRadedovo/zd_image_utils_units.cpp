// Unit-range conversions between integer and float bitmaps, from-linear
// conversions, and the forms that create their destination.
#include <memory>

#include "zd_image_utils.h"
#include "zd_image_utils_checks.h"

namespace ZiDezavo {

using image_utils_detail::RequireNotNull;
using image_utils_detail::RequireSameSize;
using image_utils_detail::RowOf;

namespace {

// A float in 0..1 to a code of 0..top: NaN and values below 0 give 0, above
// 1 the top code, otherwise v * top truncated.
template <typename T>
T QuantizeTo(float v, float top) {
    // The range tests must come before the cast, because converting a float that does not fit an
    // integer type is undefined. An infinity is caught by one of these two tests.
    if (!(v >= 0.0f)) return 0;  // below 0, and NaN
    if (v > 1.0f) return static_cast<T>(top);
    // Truncation means only 1.0 itself is sure to reach the top code: with top = 255, 0.5 gives
    // 127.5 and is stored as 127.
    return static_cast<T>(static_cast<int32_t>(v * top));
}

// The typed pixel pointer is passed beside the bitmap, which here supplies only the size and the
// stride. The division is done in double and rounded to float once: code 128 of 255 becomes about
// 0.50196, and the top code becomes exactly 1.
template <typename T>
void IntToUnit(const cBitmap* src, const T* data, cBitmapXYZ32* dst, double top) {
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const T* s = RowOf(src, data, r);
        float* d = dst->GetScanline(r);
        for (int32_t i = 0; i < 3 * src->fWidth; ++i)
            d[i] = static_cast<float>(static_cast<double>(s[i]) / top);
    }
}

// Reverse direction of IntToUnit: every sample is quantised on its own and keeps its position, so
// blue stays first. The sizes must have been compared already, as the loops follow src alone.
template <typename T>
void UnitToInt(const cBitmapXYZ32* src, cBitmap* dst, T* data, float top) {
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const float* s = src->GetScanline(r);
        T* d = RowOf(dst, data, r);
        for (int32_t i = 0; i < 3 * src->fWidth; ++i) d[i] = QuantizeTo<T>(s[i], top);
    }
}

// Like UnitToInt, but the stored code comes out of a table, so the transfer curve is applied in
// the lookup. The table must be indexed by the result of QuantizeUnit, which also takes care of
// NaN and out-of-range samples.
template <typename T, typename Lut>
void LinearToInt(const cBitmapXYZ32* src, cBitmap* dst, T* data, const Lut& lut) {
    for (int32_t r = 0; r < src->fHeight; ++r) {
        const float* s = src->GetScanline(r);
        T* d = RowOf(dst, data, r);
        for (int32_t i = 0; i < 3 * src->fWidth; ++i)
            d[i] = lut.fLUT[cTransferLUT::QuantizeUnit(s[i])];
    }
}

// Creates the destination, runs the conversion into it, and hands it over;
// when the conversion throws, the new bitmap is deleted first.
template <typename B, typename F>
B* Allocating(std::unique_ptr<B> made, F convert) {
    // The unique_ptr still owns the bitmap during the conversion, and release comes only after it
    // has returned. From then on the caller must delete the result.
    convert(made.get());
    return made.release();
}

}  // namespace

// Plain scaling to 0..1: no transfer curve and no matrix, so the floats keep the encoding of the
// source and its blue, green, red order.
void cImageUtils::BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32) {
    RequireNotNull(pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    RequireNotNull(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    RequireSameSize(pDstBGR32, pSrcBGR8,
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.",
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    IntToUnit(pSrcBGR8, pSrcBGR8->fData, pDstBGR32, 255.0);
}

void cImageUtils::BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32) {
    RequireNotNull(pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    RequireNotNull(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    RequireSameSize(pDstBGR32, pSrcBGR16,
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.",
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    // Same scaling as the 8-bit form with the 16-bit top code, so 65535 becomes 1.0.
    IntToUnit(pSrcBGR16, pSrcBGR16->fData, pDstBGR32, 65535.0);
}

// Samples are taken as already encoded, and the colour space of the destination plays no part.
// BGR32LinearToBGR8 is the form that applies a curve.
void cImageUtils::BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    RequireNotNull(pDstBGR8, "Argument pDstBGR8 cannot be null.");
    RequireSameSize(pSrcBGR32, pDstBGR8,
                    "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth.",
                    "Argument pSrcBGR32->fHeight must be equal to pDstBGR8->fHeight.");
    UnitToInt(pSrcBGR32, pDstBGR8, pDstBGR8->fData, 255.0f);
}

void cImageUtils::BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    RequireNotNull(pDstBGR16, "Argument pDstBGR16 cannot be null.");
    RequireSameSize(pSrcBGR32, pDstBGR16,
                    "Argument pSrcBGR32->fWidth must be equal to pDstBGR16->fWidth.",
                    "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight.");
    // The top code is exact in float32. A sample of 0.5 gives 32767.5 and is stored as 32767.
    UnitToInt(pSrcBGR32, pDstBGR16, pDstBGR16->fData, 65535.0f);
}

void cImageUtils::BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    RequireNotNull(pDstBGR8, "Argument pDstBGR8 cannot be null.");
    RequireSameSize(pSrcBGR32, pDstBGR8,
                    "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth.",
                    "Argument pSrcBGR32->fHeight must be equal to pDstBGR8->fHeight.");
    // The curve belongs to the destination's colour space, so that must be the intended one before
    // the call. The table is built once per call, after the checks and before the pixel loop, and
    // is freed on return or when something throws.
    const std::unique_ptr<cTransferLUT_F32I8> lut(
        new cTransferLUT_F32I8(pDstBGR8->GetColorSpace()->GetFromLinearTransfer()));
    LinearToInt(pSrcBGR32, pDstBGR8, pDstBGR8->fData, *lut);
}

void cImageUtils::BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    RequireNotNull(pDstBGR16, "Argument pDstBGR16 cannot be null.");
    RequireSameSize(pSrcBGR32, pDstBGR16,
                    "Argument pSrcBGR32->fWidth must be equal to pDstBGR16->fWidth.",
                    "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight.");
    // Built for each call as in the 8-bit form, but with 16-bit entries. Callers converting many
    // small bitmaps pay for a new table each time.
    const std::unique_ptr<cTransferLUT_F32I16> lut(
        new cTransferLUT_F32I16(pDstBGR16->GetColorSpace()->GetFromLinearTransfer()));
    LinearToInt(pSrcBGR32, pDstBGR16, pDstBGR16->fData, *lut);
}

// The null check cannot be left to the two-argument form, since the size of the new bitmap is read
// from the source first. The sizes then match by construction, so the size check inside cannot
// fail.
cBitmapXYZ32* cImageUtils::BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8) {
    RequireNotNull(pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    return Allocating(std::make_unique<cBitmapXYZ32>(pSrcBGR8->fWidth, pSrcBGR8->fHeight),
                      [&](cBitmapXYZ32* d) { BGR8ToBGR32(pSrcBGR8, d); });
}

cBitmapXYZ32* cImageUtils::BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16) {
    RequireNotNull(pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    return Allocating(std::make_unique<cBitmapXYZ32>(pSrcBGR16->fWidth, pSrcBGR16->fHeight),
                      [&](cBitmapXYZ32* d) { BGR16ToBGR32(pSrcBGR16, d); });
}

// pColorSpaceID only goes to the new bitmap. It does not change the stored codes, because the
// conversion applies no curve.
cBitmapBGR8* cImageUtils::BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pColorSpaceID) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    return Allocating(
        std::make_unique<cBitmapBGR8>(pSrcBGR32->fWidth, pSrcBGR32->fHeight, pColorSpaceID),
        [&](cBitmapBGR8* d) { BGR32ToBGR8(pSrcBGR32, d); });
}

cBitmapBGR16* cImageUtils::BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32,
                                        eColorSpaceID pColorSpaceID) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    return Allocating(
        std::make_unique<cBitmapBGR16>(pSrcBGR32->fWidth, pSrcBGR32->fHeight, pColorSpaceID),
        [&](cBitmapBGR16* d) { BGR32ToBGR16(pSrcBGR32, d); });
}

// Here pColorSpaceID does affect the pixels: the new bitmap is created with it, and the
// two-argument form then asks that bitmap's colour space for the curve.
cBitmapBGR8* cImageUtils::BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32,
                                            eColorSpaceID pColorSpaceID) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    return Allocating(
        std::make_unique<cBitmapBGR8>(pSrcBGR32->fWidth, pSrcBGR32->fHeight, pColorSpaceID),
        [&](cBitmapBGR8* d) { BGR32LinearToBGR8(pSrcBGR32, d); });
}

// As in the 8-bit form, the ID passed to the new bitmap selects the from-linear curve used to fill
// it.
cBitmapBGR16* cImageUtils::BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32,
                                              eColorSpaceID pColorSpaceID) {
    RequireNotNull(pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    return Allocating(
        std::make_unique<cBitmapBGR16>(pSrcBGR32->fWidth, pSrcBGR32->fHeight, pColorSpaceID),
        [&](cBitmapBGR16* d) { BGR32LinearToBGR16(pSrcBGR32, d); });
}

// No colour space ID is needed, because the to-linear curve is that of the source bitmap and the
// result holds linear floats. The caller owns the returned bitmap.
cBitmapXYZ32* cImageUtils::BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8) {
    RequireNotNull(pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    return Allocating(std::make_unique<cBitmapXYZ32>(pSrcBGR8->fWidth, pSrcBGR8->fHeight),
                      [&](cBitmapXYZ32* d) { BGR8ToBGR32Linear(pSrcBGR8, d); });
}

cBitmapXYZ32* cImageUtils::BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16) {
    RequireNotNull(pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    return Allocating(std::make_unique<cBitmapXYZ32>(pSrcBGR16->fWidth, pSrcBGR16->fHeight),
                      [&](cBitmapXYZ32* d) { BGR16ToBGR32Linear(pSrcBGR16, d); });
}

}  // namespace ZiDezavo
