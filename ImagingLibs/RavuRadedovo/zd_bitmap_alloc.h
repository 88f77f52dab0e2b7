#pragma once
// Internal to the bitmap classes: the size check and pixel allocation that
// several bitmap kinds share. Not part of the library's public interface.

#include <cstdint>

#include "zd_bitmaps.h"

namespace ZiDezavo::bitmap_detail {

// cArgumentException when either side is below one pixel.
inline void CheckSize(int32_t pWidth, int32_t pHeight) {
    if (pWidth < 1) ZD_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight < 1) ZD_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
}

// Pixel block of pBytesPerPixel bytes a pixel, or cOutOfMemoryException.
template <typename Sample>
Sample* AllocPixels(int32_t pWidth, int32_t pHeight, int32_t pBytesPerPixel, int32_t& pStride) {
    CheckSize(pWidth, pHeight);
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, pBytesPerPixel, pStride);
    if (block == nullptr)
        ZD_THROW(cOutOfMemoryException, "Out of memory while allocating bitmap array.");
    return static_cast<Sample*>(block);
}

}  // namespace ZiDezavo::bitmap_detail
