/*
 * Allocates zeroed, packed bitmaps and reduces their rows to 8-bit grey or RGB; the reduction
 * trusts the stored sizes, so they must keep matching the pixel buffer.
 */
#include "WQBitmap.h"

#include <limits>
#include <new>

std::unique_ptr<WQBitmap> WQBitmap::make(int width, int height, int spp, int bps, bool alpha,
                                         const QString& colorSpaceName) {
    if (width < 1 || height < 1 || spp < 1 || (bps != 8 && bps != 16)) return nullptr;
    // Widened before multiplying: 100 pixels of 3 samples at 16 bits give 100 * 3 * 2 = 600 bytes.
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

void WQBitmap::screenRows(int firstRow, int endRow, uint8_t* bits, int64_t bytesPerLine) const {
    const int s = samplesPerPixel;
    // With two samples only the first is shown; in RGB, samples past the third are skipped.
    const bool grey = s <= 2;
    const int step = bitsPerSample / 8;
    // 16-bit samples are in host (little-endian) order: the high byte is
    // the second one.
    const int hi = step == 2 ? 1 : 0;
    for (int y = firstRow; y < endRow; ++y) {
        const uint8_t* in = row(y);
        // Offset by the absolute row, so `bits` must stand for row 0 even when firstRow is
        // greater.
        uint8_t* out = bits + bytesPerLine * y;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = in + size_t(x) * s * step;
            if (grey)
                out[x] = p[hi];
            else
                for (int c = 0; c < 3; ++c) out[x * 3 + c] = p[c * step + hi];
        }
    }
}
