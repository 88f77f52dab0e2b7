/*
 * Float pixel storage in three layouts: 12-byte pixels in one block, 12-byte pixels spread over
 * tiles, and 4-byte single-channel pixels. Constructors check the size, allocate and, for the
 * copying forms, pull the pixels in through CopyFromXYZ32, which validates its source with
 * CheckCopyIn before touching memory. Strides count bytes, and the allocator sets them, so rows
 * are reached through the stride or GetScanline and not by multiplying the width. The destructors
 * release what the constructors allocated.
 */
#include <cstring>

#include "zd_bitmap_alloc.h"
#include "zd_bitmaps.h"

namespace ZiDezavo {

namespace {

using bitmap_detail::AllocPixels;
using bitmap_detail::CheckSize;

// The float bitmaps report a failed allocation in their own words.
constexpr const char* kFloatOutOfMemory = "Cannot alloc bitmap array.";

// Tests run in the order width, height, stride, pointer, so a null source with a wrong width is
// reported as a wrong width. A pixel is three floats, so a width of 100 needs a stride of at least
// 1200 bytes; the product is taken in 64 bits so that a large width cannot wrap and pass.
void CheckCopyIn(const cBitmap& pSelf, int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                 const float* pFromXYZ32) {
    if (pFromWidth != pSelf.fWidth)
        ZD_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != pSelf.fHeight)
        ZD_THROW(cArgumentException, "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < 12 * static_cast<int64_t>(pSelf.fWidth))
        ZD_THROW(cArgumentException,
                 "Argument pFromStride must be greater than or equal to 12*this->fWidth.");
    if (pFromXYZ32 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
}

// Truncates instead of rounding: 0.5 gives 127.5 and so 127, and only values of 1 or more are sure
// to reach 255. Testing the range first matters because converting NaN or a far too large float to
// an integer is undefined.
uint8_t ToByte(float v) {
    if (!(v > 0.0f)) return 0;  // below 0, and NaN
    if (v > 1.0f) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(v * 255.0f));
}

}  // namespace

// ---- cBitmapXYZ32 ----

float* cBitmapXYZ32::AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride) {
    // pStride is an output, the distance in bytes between rows.
    return AllocPixels<float>(pWidth, pHeight, 12, pStride, kFloatOutOfMemory);
}

void cBitmapXYZ32::FreeBitmapData(float* pXYZ32) {
    if (pXYZ32 == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pXYZ32' cannot be null.");
    cMemUtils::BitmapFree(pXYZ32);
}

cBitmapXYZ32::cBitmapXYZ32(int32_t pWidth, int32_t pHeight) {
    CheckSize(pWidth, pHeight);
    fWidth = pWidth;
    fHeight = pHeight;
    fData = AllocBitmapData(pWidth, pHeight, fStride);
}

cBitmapXYZ32::cBitmapXYZ32(const cBitmapXYZ32* pFrom) {
    if (pFrom == nullptr) ZD_THROW(cArgumentNullException, "Argument pFrom cannot be null.");
    fWidth = pFrom->fWidth;
    fHeight = pFrom->fHeight;
    fData = AllocBitmapData(fWidth, fHeight, fStride);
    // The destructor does not run for an object whose constructor throws, so the block has to be
    // released here.
    try {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    } catch (...) {
        FreeBitmapData(fData);
        throw;
    }
}

cBitmapXYZ32::~cBitmapXYZ32() {
    if (fData != nullptr) cMemUtils::BitmapFree(fData);
}

void cBitmapXYZ32::CopyFromXYZ32(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                                 const float* pFromXYZ32) {
    CheckCopyIn(*this, pFromWidth, pFromHeight, pFromStride, pFromXYZ32);
    auto* dst = reinterpret_cast<uint8_t*>(fData);
    const auto* src = reinterpret_cast<const uint8_t*>(pFromXYZ32);
    // With equal strides the padding is copied along with the pixels, so the source must hold
    // pFromStride bytes for its last row as well.
    if (pFromStride == fStride) {
        std::memcpy(dst, src, static_cast<size_t>(pFromHeight) * static_cast<size_t>(pFromStride));
        return;
    }
    // Source rows lie pFromStride / 4 floats apart.
    const int64_t srcRowBytes = static_cast<int64_t>(pFromStride / 4) * 4;
    for (int32_t r = 0; r < fHeight; ++r)
        std::memcpy(dst + static_cast<int64_t>(r) * fStride, src + r * srcRowBytes,
                    12 * static_cast<size_t>(fWidth));
}

// Works in place: the same three floats are passed as inputs and as outputs, so Apply has to have
// read all its inputs before it writes the first result.
void cBitmapXYZ32::Transform(cMatrix33 pMatrix) {
    for (int32_t r = 0; r < fHeight; ++r) {
        float* p = GetScanline(r);
        for (int32_t x = 0; x < fWidth; ++x, p += 3)
            pMatrix.Apply(p[0], p[1], p[2], p[0], p[1], p[2]);
    }
}

// Only scales and clamps. Channel order stays as stored, and no matrix or transfer curve is
// applied. Padding bytes in the target rows are left untouched.
void cBitmapXYZ32::BGRFloatToBGR8Data(int32_t pToWidth, int32_t pToHeight, int32_t pToStride,
                                      uint8_t* pToBGR8) const {
    if (pToWidth != fWidth)
        ZD_THROW(cArgumentException, "Argument pToWidth must be equal to  this->fWidth.");
    if (pToHeight != fHeight)
        ZD_THROW(cArgumentException, "Argument pToHeight must be equal to  this->fHeight.");
    if (pToBGR8 == nullptr) ZD_THROW(cArgumentNullException, "Argument pToBGR8 cannot be null.");
    // A tighter stride would make rows overlap or run past the buffer.
    if (static_cast<int64_t>(pToStride) < 3 * static_cast<int64_t>(pToWidth))
        ZD_THROW(cArgumentException,
                 "Argument pToStride must be greater than or equal to 3*pToWidth.");
    for (int32_t r = 0; r < fHeight; ++r) {
        const float* s = GetScanline(r);
        uint8_t* d = pToBGR8 + static_cast<int64_t>(r) * pToStride;
        for (int32_t i = 0; i < 3 * fWidth; ++i) d[i] = ToByte(s[i]);
    }
}

// ---- cBitmapXYZ32T ----

cBitmapXYZ32T::cBitmapXYZ32T(int32_t pWidth, int32_t pHeight) {
    CheckSize(pWidth, pHeight);
    fWidth = pWidth;
    fHeight = pHeight;
    // The tile count and tile height returned here must stay unchanged, since the destructor hands
    // them back to TiledBitmapFree.
    fTiles = cMemUtils::TiledBitmapAlloc(pWidth, pHeight, 12, fStride, fTileCount, fTileHeight);
    if (fTiles == nullptr) ZD_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
}

cBitmapXYZ32T::cBitmapXYZ32T(const cBitmapXYZ32* pFrom) {
    if (pFrom == nullptr) ZD_THROW(cArgumentNullException, "Argument pFrom cannot be null.");
    fWidth = pFrom->fWidth;
    fHeight = pFrom->fHeight;
    fTiles = cMemUtils::TiledBitmapAlloc(fWidth, fHeight, 12, fStride, fTileCount, fTileHeight);
    if (fTiles == nullptr) ZD_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
    // As in cBitmapXYZ32, a throwing constructor gets no destructor call, so the tiles are
    // released by hand.
    try {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    } catch (...) {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
        throw;
    }
}

cBitmapXYZ32T::~cBitmapXYZ32T() {
    if (fTiles == nullptr) return;
    // An exception that leaves a destructor ends the program through std::terminate.
    try {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
    } catch (const cException&) {
        // Nothing can be reported from a destructor; the memory is released.
    }
}

void cBitmapXYZ32T::CopyFromXYZ32(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                                  const float* pFromXYZ32) {
    CheckCopyIn(*this, pFromWidth, pFromHeight, pFromStride, pFromXYZ32);
    const int64_t srcRowFloats = pFromStride / 4;
    // Always row by row, because the target rows are not one continuous block; GetScanline finds
    // each row in its tile.
    for (int32_t r = 0; r < fHeight; ++r)
        std::memcpy(GetScanline(r), pFromXYZ32 + r * srcRowFloats,
                    12 * static_cast<size_t>(fWidth));
}

// ---- cBitmapY32 ----

float* cBitmapY32::AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride) {
    return AllocPixels<float>(pWidth, pHeight, 4, pStride, kFloatOutOfMemory);
}

// Refuses null, whereas the destructor below skips it.
void cBitmapY32::FreeBitmapData(float* pY32) {
    if (pY32 == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pY32' cannot be null.");
    cMemUtils::BitmapFree(pY32);
}

cBitmapY32::cBitmapY32(int32_t pWidth, int32_t pHeight) {
    CheckSize(pWidth, pHeight);
    fWidth = pWidth;
    fHeight = pHeight;
    fData = AllocBitmapData(pWidth, pHeight, fStride);
}

cBitmapY32::~cBitmapY32() {
    if (fData != nullptr) cMemUtils::BitmapFree(fData);
}

}  // namespace ZiDezavo
