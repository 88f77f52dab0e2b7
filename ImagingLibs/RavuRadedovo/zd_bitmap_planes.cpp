/*
 * Implements the tiled 16-bit working planes and the 8-bit grey bitmap. Arguments are checked
 * before any pixel memory is requested, and the pixel memory then belongs to the bitmap until its
 * destructor runs. Grey images are built from interleaved blue, green, red rows by one weighted
 * sum in integer arithmetic, can be halved for smaller versions, and can be written back as three
 * equal channels. Rows are addressed through byte strides, so source, destination and own padding
 * may differ.
 */
#include <cstring>
#include <memory>

#include "zd_bitmap_alloc.h"
#include "zd_bitmaps.h"

namespace ZiDezavo {

namespace {

using bitmap_detail::AllocPixels;
using bitmap_detail::CheckSize;

// The pointer is tested first, then width, then height. Callers compare the stride with the width
// afterwards, so that comparison works on a width of at least 1. The null message is a parameter
// because each caller names its own argument.
void CheckSource(const void* pSrc, const char* pNullMessage, int32_t pSrcWidth,
                 int32_t pSrcHeight) {
    if (pSrc == nullptr)
        throw cArgumentNullException(pNullMessage, __LINE__, __FILE__, __TIMESTAMP__,
                                     __PRETTY_FUNCTION__);
    if (pSrcWidth < 1)
        ZD_THROW(cArgumentException, "Argument pSrcWidth must be greater than zero.");
    if (pSrcHeight < 1)
        ZD_THROW(cArgumentException, "Argument pSrcHeight must be greater than zero.");
}

}  // namespace

// ---- cBitmapU16T ----

cBitmapU16T::cBitmapU16T(int32_t pWidth, int32_t pHeight, int32_t pPlane) {
    CheckSize(pWidth, pHeight);
    if (pPlane < 1) ZD_THROW(cArgumentException, "Argument pPlane must be greater than zero.");
    // 2 * pPlane must stay a valid pixel size; a larger one could never fit a
    // tile row anyway.
    if (pPlane > cMemUtils::kMaxTileBytes / 8)
        ZD_THROW(cInvalidOperationException, "Scanline width exceeds max tile size.");
    fWidth = pWidth;
    fHeight = pHeight;
    fPlanes = pPlane;
    // One pixel takes 2 * pPlane bytes, so 5 planes need 10 bytes. The stride, tile count and tile
    // height come from this call; GetScanline divides by the tile height, and the destructor
    // passes count and height back to free the tiles.
    fTiles =
        cMemUtils::TiledBitmapAlloc(pWidth, pHeight, 2 * pPlane, fStride, fTileCount, fTileHeight);
    if (fTiles == nullptr) ZD_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
}

cBitmapU16T::~cBitmapU16T() {
    if (fTiles == nullptr) return;
    // Destructors are noexcept by default, so a cException leaving this one would end the program
    // through std::terminate.
    try {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
    } catch (const cException&) {
        // Nothing can be reported from a destructor; the memory is released.
    }
}

// ---- cBitmapY8 ----

uint8_t* cBitmapY8::AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride) {
    return AllocPixels<uint8_t>(pWidth, pHeight, 1, pStride);
}

// Refuses null by throwing, which is why the destructor tests fData itself and calls BitmapFree
// directly.
void cBitmapY8::FreeBitmapData(uint8_t* pY8) {
    if (pY8 == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pY8' cannot be null.");
    cMemUtils::BitmapFree(pY8);
}

cBitmapY8::cBitmapY8(int32_t pWidth, int32_t pHeight) {
    CheckSize(pWidth, pHeight);
    fWidth = pWidth;
    fHeight = pHeight;
    fData = AllocBitmapData(pWidth, pHeight, fStride);
}

cBitmapY8::~cBitmapY8() {
    if (fData != nullptr) cMemUtils::BitmapFree(fData);
}

// Picks the converter by sample depth. The weights are applied to the stored samples as they are:
// the colour space of the source is not consulted and nothing is linearised. The stride is passed
// on in bytes for both depths.
cBitmapY8* cBitmapY8::FromBitmapLDR(cBitmapLDR* pSrcLDR) {
    if (pSrcLDR == nullptr) ZD_THROW(cArgumentNullException, "Argument pSrcLDR cannot be null.");
    switch (pSrcLDR->GetBitsPerChannel()) {
        case 8:
            return FromBGR8(pSrcLDR->GetBitmapArray(), pSrcLDR->fWidth, pSrcLDR->fHeight,
                            pSrcLDR->fStride);
        case 16:
            return FromBGR16(reinterpret_cast<const uint16_t*>(pSrcLDR->GetBitmapArray()),
                             pSrcLDR->fWidth, pSrcLDR->fHeight, pSrcLDR->fStride);
        default:
            return nullptr;
    }
}

cBitmapY8* cBitmapY8::FromBGR8(const uint8_t* pSrcBGR8, int32_t pSrcWidth, int32_t pSrcHeight,
                               int32_t pSrcStride) {
    CheckSource(pSrcBGR8, "Argument pSrcBGR8 cannot be null.", pSrcWidth, pSrcHeight);
    // Compared in 64 bits because 3 * 800000000 = 2400000000 already exceeds int32_t. A negative
    // stride fails here too, so bottom-up images are refused.
    if (static_cast<int64_t>(pSrcStride) < 3 * static_cast<int64_t>(pSrcWidth))
        ZD_THROW(cArgumentException,
                 "Argument pSrcStride must be greater than or equal to 3*pSrcWidth.");
    std::unique_ptr<cBitmapY8> grey(new cBitmapY8(pSrcWidth, pSrcHeight));
    for (int32_t r = 0; r < pSrcHeight; ++r) {
        const uint8_t* s = pSrcBGR8 + static_cast<int64_t>(r) * pSrcStride;
        uint8_t* d = grey->fData + static_cast<int64_t>(r) * grey->fStride;
        // The weights add up to 65535, so the shifted sum always fits a byte. Pure green 255 gives
        // 38469 * 255 = 9809595, and >> 16 leaves 149.
        for (int32_t x = 0; x < pSrcWidth; ++x, s += 3)
            d[x] = static_cast<uint8_t>((7471u * s[0] + 38469u * s[1] + 19595u * s[2]) >> 16);
    }
    return grey.release();
}

cBitmapY8* cBitmapY8::FromBGR16(const uint16_t* pSrcBGR16, int32_t pSrcWidth, int32_t pSrcHeight,
                                int32_t pSrcStride) {
    CheckSource(pSrcBGR16, "Argument pSrcBGR16 cannot be null.", pSrcWidth, pSrcHeight);
    if (static_cast<int64_t>(pSrcStride) < 6 * static_cast<int64_t>(pSrcWidth))
        ZD_THROW(cArgumentException,
                 "Argument pSrcStride must be greater than or equal to 2*3*pSrcWidth.");
    std::unique_ptr<cBitmapY8> grey(new cBitmapY8(pSrcWidth, pSrcHeight));
    // Row offsets are counted in bytes, so the arithmetic must be done on a byte pointer; on
    // uint16_t it would step twice as far.
    const auto* base = reinterpret_cast<const uint8_t*>(pSrcBGR16);
    for (int32_t r = 0; r < pSrcHeight; ++r) {
        // The stride is in bytes and may be odd: samples are read with memcpy.
        const uint8_t* s = base + static_cast<int64_t>(r) * pSrcStride;
        uint8_t* d = grey->fData + static_cast<int64_t>(r) * grey->fStride;
        // The shift of 24 is 16 for the weights plus 8 to go from 16-bit to 8-bit samples. White
        // gives 65535 * 65535 = 4294836225, which becomes 255.
        for (int32_t x = 0; x < pSrcWidth; ++x, s += 6) {
            uint16_t px[3];
            std::memcpy(px, s, sizeof px);
            // 65535 * 65535 fits in 32 unsigned bits, so the sum cannot wrap.
            const uint32_t sum = 7471u * px[0] + 38469u * px[1] + 19595u * px[2];
            d[x] = static_cast<uint8_t>(sum >> 24);
        }
    }
    return grey.release();
}

void cBitmapY8::CopyToBGR8(uint8_t* pDstBGR8, int32_t pDstWidth, int32_t pDstHeight,
                           int32_t pDstStride) const {
    bitmap_detail::CheckCopyToBGR8(*this, pDstBGR8, pDstWidth, pDstHeight, pDstStride);
    for (int32_t r = 0; r < fHeight; ++r) {
        const uint8_t* s = fData + static_cast<int64_t>(r) * fStride;
        uint8_t* d = pDstBGR8 + static_cast<int64_t>(r) * pDstStride;
        // Writes exactly 3 * fWidth bytes a row; the destination's row padding is left untouched.
        for (int32_t x = 0; x < fWidth; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
    }
}

// Integer division drops an odd last column or row: 5 x 3 becomes 2 x 1. A side of 1 becomes 0,
// which goes to the size check in the constructor. The caller owns the result.
cBitmapY8* cBitmapY8::Halve() const {
    std::unique_ptr<cBitmapY8> half(new cBitmapY8(fWidth / 2, fHeight / 2));
    for (int32_t y = 0; y < half->fHeight; ++y) {
        const uint8_t* s0 = fData + static_cast<int64_t>(2 * y) * fStride;
        // The second row is always inside the image: y stays below fHeight / 2, so 2 * y + 1 is at
        // most fHeight - 1. With 5 rows the last pair is rows 2 and 3.
        const uint8_t* s1 = s0 + fStride;
        uint8_t* d = half->fData + static_cast<int64_t>(y) * half->fStride;
        // Four bytes can add up to 1020, hence the 32-bit sum. The mean is truncated: 10, 11, 11,
        // 11 add up to 43 and give 10.
        for (int32_t x = 0; x < half->fWidth; ++x)
            d[x] = static_cast<uint8_t>(
                (static_cast<uint32_t>(s0[2 * x]) + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >>
                2);
    }
    return half.release();
}

}  // namespace ZiDezavo
