#include "zd_image_utils.h"

#include <memory>

namespace ZiDezavo {

namespace {

#define ZD_REQUIRE_NOT_NULL(p, msg) \
    if ((p) == nullptr) ZD_THROW(cArgumentNullException, msg)

void CheckSameSize(const cBitmap* a, const cBitmap* b, const char* pWidthMessage,
                   const char* pHeightMessage) {
    if (a->fWidth != b->fWidth)
        throw cArgumentException(pWidthMessage, __LINE__, __FILE__, __TIMESTAMP__,
                                 __PRETTY_FUNCTION__);
    if (a->fHeight != b->fHeight)
        throw cArgumentException(pHeightMessage, __LINE__, __FILE__, __TIMESTAMP__,
                                 __PRETTY_FUNCTION__);
}

inline uint8_t* Row8(const cBitmap* b, uint8_t* base, int32_t r) {
    return base + static_cast<int64_t>(r) * b->fStride;
}

// Every pixel of a float bitmap multiplied in place; all three values are
// read before any is written, so source and destination may coincide.
void TransformPixels(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const cMatrix33& m) {
    for (int32_t r = 0; r < pSrc->fHeight; ++r) {
        const float* s = pSrc->GetScanline(r);
        float* d = pDst->GetScanline(r);
        for (int32_t x = 0; x < pSrc->fWidth; ++x, s += 3, d += 3) {
            const float x0 = s[0], x1 = s[1], x2 = s[2];
            m.Apply(x0, x1, x2, d[0], d[1], d[2]);
        }
    }
}

}  // namespace

void cImageUtils::ColorTransform(const cBitmapXYZ32* pSrcXYZ32, cBitmapXYZ32* pDstXYZ32,
                                 cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pDstXYZ32, "Argument pDstXYZ32 cannot be null.");
    CheckSameSize(pSrcXYZ32, pDstXYZ32,
                  "Argument pSrcXYZ32->fWidth must be equal to pDstXYZ32->fWidth.",
                  "Argument pSrcXYZ32->fHeight must be equal to pDstXYZ32->fHeight.");
    TransformPixels(pSrcXYZ32, pDstXYZ32, pMatrix);
}

void cImageUtils::ColorTransform(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pXYZ32, "Argument pXYZ32 cannot be null.");
    ColorTransform(pXYZ32, pXYZ32, pMatrix);
}

void cImageUtils::TransformInPlace(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pXYZ32, "Argument pXYZ32 cannot be null.");
    TransformPixels(pXYZ32, pXYZ32, pMatrix);
}

void cImageUtils::BGR8ToFloat3(cBitmapBGR8* pFromBGR8, cBitmapXYZ32* pToXYZ32,
                               cTransferLUT_I8F32* pTransferLUT, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pFromBGR8, "Argument pFromBGR8 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToXYZ32, "Argument pToXYZ32 cannot be null.");
    CheckSameSize(pFromBGR8, pToXYZ32,
                  "Argument pFromBGR8->fWidth must be equal to pToXYZ32->fWidth.",
                  "Argument pFromBGR8->fHeight must be equal to pToXYZ32->fHeight.");
    ZD_REQUIRE_NOT_NULL(pTransferLUT, "Argument pTransferLUT cannot be null.");
    const float* T = pTransferLUT->fLUT;
    for (int32_t r = 0; r < pFromBGR8->fHeight; ++r) {
        const uint8_t* s = Row8(pFromBGR8, pFromBGR8->fData, r);
        float* d = pToXYZ32->GetScanline(r);
        for (int32_t x = 0; x < pFromBGR8->fWidth; ++x, s += 3, d += 3)
            pMatrix.Apply(T[s[2]], T[s[1]], T[s[0]], d[0], d[1], d[2]);
    }
}

void cImageUtils::BGR16ToFloat3(cBitmapBGR16* pFromBGR16, cBitmapXYZ32* pToXYZ32,
                                cTransferLUT_I16F32* pTransferLUT, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pFromBGR16, "Argument pFromBGR16 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToXYZ32, "Argument pToXYZ32 cannot be null.");
    CheckSameSize(pFromBGR16, pToXYZ32,
                  "Argument pFromBGR16->fWidth must be equal to pToXYZ32->fWidth.",
                  "Argument pFromBGR16->fHeight must be equal to pToXYZ32->fHeight.");
    ZD_REQUIRE_NOT_NULL(pTransferLUT, "Argument pTransferLUT cannot be null.");
    const float* T = pTransferLUT->fLUT;
    auto* base = reinterpret_cast<uint8_t*>(pFromBGR16->fData);
    for (int32_t r = 0; r < pFromBGR16->fHeight; ++r) {
        const auto* s = reinterpret_cast<const uint16_t*>(Row8(pFromBGR16, base, r));
        float* d = pToXYZ32->GetScanline(r);
        for (int32_t x = 0; x < pFromBGR16->fWidth; ++x, s += 3, d += 3)
            pMatrix.Apply(T[s[2]], T[s[1]], T[s[0]], d[0], d[1], d[2]);
    }
}

void cImageUtils::Float3ToBGR8(cBitmapXYZ32* pFromXYZ32, cBitmapBGR8* pToBGR8,
                               cTransferLUT_F32I8* pTransfer, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToBGR8, "Argument pToBGR8 cannot be null.");
    CheckSameSize(pFromXYZ32, pToBGR8,
                  "Argument pFromXYZ32->fWidth must be equal to pToBGR8->fWidth.",
                  "Argument pFromXYZ32->fHeight must be equal to pToBGR8->fHeight.");
    ZD_REQUIRE_NOT_NULL(pTransfer, "Argument pTransfer cannot be null.");
    const uint8_t* T = pTransfer->fLUT;
    for (int32_t r = 0; r < pFromXYZ32->fHeight; ++r) {
        const float* s = pFromXYZ32->GetScanline(r);
        uint8_t* d = Row8(pToBGR8, pToBGR8->fData, r);
        for (int32_t x = 0; x < pFromXYZ32->fWidth; ++x, s += 3, d += 3) {
            float R, G, B;
            pMatrix.Apply(s[0], s[1], s[2], R, G, B);
            d[0] = T[cTransferLUT::QuantizeUnit(B)];
            d[1] = T[cTransferLUT::QuantizeUnit(G)];
            d[2] = T[cTransferLUT::QuantizeUnit(R)];
        }
    }
}

void cImageUtils::Float3ToBGR16(cBitmapXYZ32* pFromXYZ32, cBitmapBGR16* pToBGR16,
                                cTransferLUT_F32I16* pTransfer, cMatrix33 pMatrix) {
    ZD_REQUIRE_NOT_NULL(pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToBGR16, "Argument pToBGR16 cannot be null.");
    CheckSameSize(pFromXYZ32, pToBGR16,
                  "Argument pFromXYZ32->fWidth must be equal to pToBGR16->fWidth.",
                  "Argument pFromXYZ32->fHeight must be equal to pToBGR16->fHeight.");
    ZD_REQUIRE_NOT_NULL(pTransfer, "Argument pTransfer cannot be null.");
    const uint16_t* T = pTransfer->fLUT;
    auto* base = reinterpret_cast<uint8_t*>(pToBGR16->fData);
    for (int32_t r = 0; r < pFromXYZ32->fHeight; ++r) {
        const float* s = pFromXYZ32->GetScanline(r);
        auto* d = reinterpret_cast<uint16_t*>(Row8(pToBGR16, base, r));
        for (int32_t x = 0; x < pFromXYZ32->fWidth; ++x, s += 3, d += 3) {
            float R, G, B;
            pMatrix.Apply(s[0], s[1], s[2], R, G, B);
            d[0] = T[cTransferLUT::QuantizeUnit(B)];
            d[1] = T[cTransferLUT::QuantizeUnit(G)];
            d[2] = T[cTransferLUT::QuantizeUnit(R)];
        }
    }
}

void cImageUtils::BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32) {
    ZD_REQUIRE_NOT_NULL(pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    CheckSameSize(pDstBGR32, pSrcBGR8,
                  "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.",
                  "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    std::unique_ptr<cTransferLUT_I8F32> lut(
        new cTransferLUT_I8F32(pSrcBGR8->GetColorSpace()->GetToLinearTransfer()));
    const float* T = lut->fLUT;
    for (int32_t r = 0; r < pSrcBGR8->fHeight; ++r) {
        const uint8_t* s = Row8(pSrcBGR8, pSrcBGR8->fData, r);
        float* d = pDstBGR32->GetScanline(r);
        for (int32_t i = 0; i < 3 * pSrcBGR8->fWidth; ++i) d[i] = T[s[i]];
    }
}

void cImageUtils::BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32) {
    ZD_REQUIRE_NOT_NULL(pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pDstBGR32, "Argument pDstBGR32 cannot be null.");
    CheckSameSize(pDstBGR32, pSrcBGR16,
                  "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.",
                  "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    std::unique_ptr<cTransferLUT_I16F32> lut(
        new cTransferLUT_I16F32(pSrcBGR16->GetColorSpace()->GetToLinearTransfer()));
    const float* T = lut->fLUT;
    auto* base = reinterpret_cast<uint8_t*>(pSrcBGR16->fData);
    for (int32_t r = 0; r < pSrcBGR16->fHeight; ++r) {
        const auto* s = reinterpret_cast<const uint16_t*>(Row8(pSrcBGR16, base, r));
        float* d = pDstBGR32->GetScanline(r);
        for (int32_t i = 0; i < 3 * pSrcBGR16->fWidth; ++i) d[i] = T[s[i]];
    }
}

void cImageUtils::Convert(cBitmapBGR16* pFromBGR16, cBitmapBGR8* pToBGR8) {
    ZD_REQUIRE_NOT_NULL(pFromBGR16, "Argument pFromBGR16 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToBGR8, "Argument pToBGR8 cannot be null.");
    CheckSameSize(pFromBGR16, pToBGR8,
                  "Argument pFromBGR16->fWidth must be equal to pToBGR8->fWidth.",
                  "Argument pFromBGR16->fHeight must be equal to pToBGR8->fHeight.");
    auto* base = reinterpret_cast<uint8_t*>(pFromBGR16->fData);
    for (int32_t r = 0; r < pFromBGR16->fHeight; ++r) {
        const auto* s = reinterpret_cast<const uint16_t*>(Row8(pFromBGR16, base, r));
        uint8_t* d = Row8(pToBGR8, pToBGR8->fData, r);
        for (int32_t i = 0; i < 3 * pFromBGR16->fWidth; ++i)
            d[i] = static_cast<uint8_t>(s[i] / 257);
    }
}

void cImageUtils::Convert(cBitmapBGR8* pFromBGR8, cBitmapBGR16* pToBGR16) {
    ZD_REQUIRE_NOT_NULL(pFromBGR8, "Argument pFromBGR8 cannot be null.");
    ZD_REQUIRE_NOT_NULL(pToBGR16, "Argument pToBGR16 cannot be null.");
    CheckSameSize(pFromBGR8, pToBGR16,
                  "Argument pFromBGR8->fWidth must be equal to pToBGR16->fWidth.",
                  "Argument pFromBGR8->fHeight must be equal to pToBGR16->fHeight.");
    auto* base = reinterpret_cast<uint8_t*>(pToBGR16->fData);
    for (int32_t r = 0; r < pFromBGR8->fHeight; ++r) {
        const uint8_t* s = Row8(pFromBGR8, pFromBGR8->fData, r);
        auto* d = reinterpret_cast<uint16_t*>(Row8(pToBGR16, base, r));
        for (int32_t i = 0; i < 3 * pFromBGR8->fWidth; ++i)
            d[i] = static_cast<uint16_t>(s[i] * 257);
    }
}

}  // namespace ZiDezavo
