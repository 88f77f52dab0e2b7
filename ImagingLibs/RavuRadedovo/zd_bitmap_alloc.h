#pragma once
// Internal to the bitmap classes: the size check, the pixel allocation and
// the checks of a copy out to caller memory that several bitmap kinds share. Not part of the
// library's public interface.

#include <cstdint>

#include "zd_bitmaps.h"

namespace ZiDezavo::bitmap_detail {

// cArgumentException when either side is below one pixel.
inline void CheckSize(int32_t pWidth, int32_t pHeight) {
    if (pWidth < 1) ZD_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight < 1) ZD_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
}

// Pixel block of pBytesPerPixel bytes a pixel, or cOutOfMemoryException
// with pOutOfMemoryMessage.
template <typename Sample>
Sample* AllocPixels(
    int32_t pWidth, int32_t pHeight, int32_t pBytesPerPixel, int32_t& pStride,
    const char* pOutOfMemoryMessage = "Out of memory while allocating bitmap array.") {
    CheckSize(pWidth, pHeight);
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, pBytesPerPixel, pStride);
    if (block == nullptr) ZD_THROW(cOutOfMemoryException, pOutOfMemoryMessage);
    return static_cast<Sample*>(block);
}

// CopyToBGR8 of a bitmap of pSelf's size: pointer, width, height, then a
// stride of at least three bytes a pixel (cArgumentNullException, then
// cArgumentException).
inline void CheckCopyToBGR8(const cBitmap& pSelf, const uint8_t* pDstBGR8, int32_t pDstWidth,
                            int32_t pDstHeight, int32_t pDstStride) {
    if (pDstBGR8 == nullptr) ZD_THROW(cArgumentNullException, "Argument pDstBGR8 cannot be null.");
    if (pDstWidth != pSelf.fWidth)
        ZD_THROW(cArgumentException, "Argument pDstWidth must be equal to this->fWidth.");
    if (pDstHeight != pSelf.fHeight)
        ZD_THROW(cArgumentException, "Argument pDstHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pDstStride) < 3 * static_cast<int64_t>(pDstWidth))
        ZD_THROW(cArgumentException,
                 "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
}

}  // namespace ZiDezavo::bitmap_detail
