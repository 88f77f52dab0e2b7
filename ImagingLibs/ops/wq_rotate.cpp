/*
 * Copies an image into a second buffer, turned a quarter either way or transposed. wq_rotate
 * checks its arguments and picks a copy loop by bits; both loops walk the destination in row order
 * and ask a shared Mapping which source pixel belongs at each position. The destination has m.w
 * rows of m.h pixels, so the two sizes trade places in the offsets.
 */
#include "wq_rotate.h"

namespace {

// Source pixel of destination pixel (xd, yd) for each angle.
struct Mapping {
    int32_t angle;
    int64_t w, h;
    void source(int64_t xd, int64_t yd, int64_t& xs, int64_t& ys) const {
        if (angle == 90) {
            xs = yd;
            // With w = 3 and h = 2, destination (0, 0) reads source (0, 1): the bottom-left pixel
            // becomes the top-left one.
            ys = h - 1 - xd;
        } else if (angle == 270) {
            xs = w - 1 - yd;
            ys = xd;
        } else {
            xs = yd;
            ys = xd;
        }
    }
};

template <typename T>
void rotate_interleaved(const Mapping& m, int64_t spp, const T* src, T* dst) {
    // For 1 sample all three positions are 0; for 4 they are 0, 1 and 3, so sample 2 stays
    // unwritten.
    const int64_t p[3] = {0, (spp - 1) >> 1, spp - 1};
    // Destination row yd comes from one source column.
    for (int64_t yd = 0; yd < m.w; ++yd) {
        T* out = dst + yd * m.h * spp;
        for (int64_t xd = 0; xd < m.h; ++xd) {
            int64_t xs, ys;
            m.source(xd, yd, xs, ys);
            const T* in = src + (ys * m.w + xs) * spp;
            T* o = out + xd * spp;
            for (int k = 0; k < 3; ++k) o[p[k]] = in[p[k]];
        }
    }
}

void rotate_rgbe(const Mapping& m, const uint8_t* src, uint8_t* dst) {
    for (int64_t yd = 0; yd < m.w; ++yd) {
        uint8_t* out = dst + yd * 4 * m.h;
        for (int64_t xd = 0; xd < m.h; ++xd) {
            int64_t xs, ys;
            m.source(xd, yd, xs, ys);
            const uint8_t* in = src + ys * 4 * m.w + xs;
            // Planes lie one image width apart: m.w bytes in the source, m.h in the destination.
            for (int64_t p = 0; p < 4; ++p) out[p * m.h + xd] = in[p * m.w];
        }
    }
}

}  // namespace

extern "C" {

int32_t wq_rotate(int32_t angle, int32_t width, int32_t height, int32_t samplesPerPixel,
                  int32_t bits, const void* src, void* dst) {
    if (!src || !dst) return 0;
    if (width < 1) return 0;
    if (angle != 90 && angle != 270 && angle != -90) return 0;
    if (height < 1 || (bits != 8 && bits != 16 && bits != 32)) return width;
    if (bits != 32 && samplesPerPixel < 1) return 0;
    const Mapping m{angle, width, height};
    if (bits == 8)
        rotate_interleaved(m, samplesPerPixel, static_cast<const uint8_t*>(src),
                           static_cast<uint8_t*>(dst));
    else if (bits == 16)
        rotate_interleaved(m, samplesPerPixel, static_cast<const uint16_t*>(src),
                           static_cast<uint16_t*>(dst));
    else
        rotate_rgbe(m, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
    return width;
}

}  // extern "C"
