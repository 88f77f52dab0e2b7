/*
 * Smooths an image into a grey plane while keeping its edges, and marks strong grey steps in a
 * packed bit mask. smooth_image averages only those neighbours whose grey level is close to the
 * pixel's own, using a histogram that slides down each column. thresholded_gradient_mask reads a
 * grey plane of the same layout, width bytes a row without padding, and also marks borders.
 */
#include "wq_magnet.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Bits run from the high end and continue across rows without padding: k = 10 is mask 0x20 in byte
// 1.
inline void set_bit(uint8_t* m, int64_t k) {
    m[k >> 3] = uint8_t(m[k >> 3] | (0x80 >> (k & 7)));
}

// Adds sign x (one count per pixel) of columns x0..x1 of row y to the window
// histogram.
inline void add_row(int32_t* hist, const uint8_t* g, int64_t width, int64_t y, int64_t x0,
                    int64_t x1, int32_t sign) {
    const uint8_t* row = g + y * width;
    for (int64_t x = x0; x <= x1; ++x) hist[row[x]] += sign;
}

}  // namespace

extern "C" {

int32_t smooth_image(int32_t radius, int32_t range, int32_t width, int32_t height,
                     int32_t samplesPerPixel, int32_t rowLength, const uint8_t* src,
                     uint8_t* grey) {
    if (!src || !grey || samplesPerPixel < 1) return -1;
    // Also rejects empty images, since radius 0 already fails for a width or height of 0.
    if (radius < 0 || 2 * int64_t(radius) >= width || 2 * int64_t(radius) >= height) return -5;
    const int64_t w = width, h = height, r = radius, spp = samplesPerPixel;
    std::vector<uint8_t> copy;
    const uint8_t* g = src;
    if (spp >= 2) {
        try {
            copy.assign(size_t(w * h), 0);
        } catch (const std::bad_alloc&) {
            return -4;
        }
        // rowLength counts only when it exceeds the packed row; one-sample images are read as
        // width bytes a row.
        const int64_t stride = spp * w > rowLength ? spp * w : rowLength;
        const int64_t pg = (spp - 1) / 2, pb = spp - 1;
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t* row = src + y * stride;
            uint8_t* out = copy.data() + y * w;
            for (int64_t x = 0; x < w; ++x) {
                const uint8_t* p = row + x * spp;
                const double v = 0.2 * p[0] + 0.65 * p[pg] + 0.15 * p[pb];
                out[x] = uint8_t(float(v));
            }
        }
        g = copy.data();
    }
    // A sliding window histogram: each step down a column adds one row and
    // drops one, instead of rescanning the whole window.
    int32_t hist[256];
    for (int64_t x = 0; x < w; ++x) {
        const int64_t x0 = x - r > 0 ? x - r : 0;
        const int64_t x1 = x + r < w - 1 ? x + r : w - 1;
        std::memset(hist, 0, sizeof hist);
        // The window is cut off at the image edges, so border pixels average fewer samples.
        for (int64_t y = 0; y <= r && y < h; ++y) add_row(hist, g, w, y, x0, x1, 1);
        for (int64_t y = 0; y < h; ++y) {
            if (y > 0) {
                if (y + r < h) add_row(hist, g, w, y + r, x0, x1, 1);
                // With r = 2, the step to y = 3 adds row 5 and drops row 0, leaving rows 1..5. The
                // dropped row must still hold the values that were added, so grey must not overlap
                // a one-sample src.
                if (y > r) add_row(hist, g, w, y - r - 1, x0, x1, -1);
            }
            const int64_t v = g[y * w + x];
            const int64_t lo = v - range > 0 ? v - range : 0;
            // The upper end is exclusive: v = 100 with range 10 averages levels 90..109.
            const int64_t hi = v + range < 256 ? v + range : 256;
            int64_t count = 0, sum = 0;
            for (int64_t k = lo; k < hi; ++k) {
                count += hist[k];
                sum += k * hist[k];
            }
            // With a range of 0 or less no level is selected and the grey byte keeps its old
            // value.
            if (count > 0) grey[y * w + x] = uint8_t(sum / count);
        }
    }
    return height;
}

// Bits are only ever set, so the caller must clear the mask first.
int32_t thresholded_gradient_mask(int32_t threshold, int32_t width, int32_t height,
                                  const uint8_t* grey, uint8_t* mask) {
    if (height < 1 || width < 1 || !grey || !mask) return 0;
    // Compares the sum of four differences with four times the threshold, which avoids a division:
    // threshold 10 needs a sum above 40.
    const int64_t w = width, h = height, limit = 4 * int64_t(threshold);
    if (h >= 2 && w >= 3) {
        for (int64_t y = 1; y < h; ++y) {
            const uint8_t* row = grey + y * w;
            const uint8_t* up = row - w;
            for (int64_t x = 1; x < w - 1; ++x) {
                const int32_t c = row[x];
                const int64_t d = std::abs(c - row[x - 1]) + std::abs(c - up[x - 1]) +
                                  std::abs(c - up[x]) + std::abs(c - up[x + 1]);
                if (d > limit) set_bit(mask, y * w + x);
            }
        }
    }
    const int64_t nb = w >> 3;
    if (nb >= 1) {
        std::memset(mask, 0xFF, size_t(nb));
        // For a 16 x 10 image the last row starts at bit 144, so bytes 18 and 19 are filled.
        std::memset(mask + (((h - 1) * w) >> 3), 0xFF, size_t(nb));
    }
    for (int64_t y = 0; y < h; ++y) {
        set_bit(mask, y * w);
        set_bit(mask, y * w + w - 1);
    }
    return height;
}

}  // extern "C"
