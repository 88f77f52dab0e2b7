#include "WQBitmap.h"

#include <limits>
#include <new>

std::unique_ptr<WQBitmap> WQBitmap::make(int width, int height, int spp, int bps, bool alpha,
                                         const QString& colorSpaceName) {
    if (width < 1 || height < 1 || spp < 1 || (bps != 8 && bps != 16)) return nullptr;
    const int64_t rowBytes = int64_t(width) * spp * (bps / 8);
    // At most 16 GiB, checked before the product can overflow.
    if (rowBytes > (int64_t(1) << 34) / height) return nullptr;
    const int64_t total = rowBytes * height;
    try {
        auto b = std::make_unique<WQBitmap>();
        b->width = width;
        b->height = height;
        b->samplesPerPixel = spp;
        b->bitsPerSample = bps;
        b->hasAlpha = alpha;
        b->rowBytes = rowBytes;
        b->colorSpaceName = colorSpaceName;
        b->pixels.assign(size_t(total), 0);
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
