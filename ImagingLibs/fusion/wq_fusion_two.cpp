/*
 * Mixes two photographs of a bracketed set in successive passes: a sparse sum decides which of the
 * pair is darker, that photograph's brightness becomes an 8-bit mask, a box blur softens the mask
 * in two directions, and the mask weighs the pair into the output, which then goes to the colour
 * adjustment. The mask and blur planes belong to the call and swap roles between the blur passes.
 * The hue, saturation and lightness conversions at the end keep no state.
 */
#include "wq_fusion_two.h"

#include <cmath>
#include <memory>
#include <new>

#include "wq_adjust.h"

namespace {

// 8-bit view of a sample: the high byte of a 16-bit one.
inline int32_t byte_at(const void* base, int64_t index, int32_t bits) {
    return bits == 8 ? static_cast<const uint8_t*>(base)[index]
                     : static_cast<const uint16_t*>(base)[index] >> 8;
}

inline int32_t sample_at(const void* base, int64_t index, int32_t bits) {
    return bits == 8 ? static_cast<const uint8_t*>(base)[index]
                     : static_cast<const uint16_t*>(base)[index];
}

// Samples a grid of at most 50 points per direction: a width of 4000 gives a step of 81 and 50
// columns. The divisor does not follow the visited count, so results compare only between
// photographs of equal size and layout.
int64_t brightness(const void* photo, int32_t w, int32_t h, int32_t spp, int32_t bits) {
    const int32_t sx = w > 50 ? w / 50 + 1 : 1, sy = h > 50 ? h / 50 + 1 : 1;
    const int32_t g = (spp - 1) / 2, l = spp - 1;
    int64_t sum = 0;
    for (int32_t y = 0; y < h; y += sy)
        for (int32_t x = 0; x < w; x += sx) {
            const int64_t i = (int64_t(y) * w + x) * spp;
            sum +=
                byte_at(photo, i, bits) + byte_at(photo, i + g, bits) + byte_at(photo, i + l, bits);
        }
    return sum / (int64_t(spp) * 2500);
}

}  // namespace

extern "C" {

int32_t wq_combi_2images(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap,
                         int32_t n, const void* src, void* out, DimParam dim) {
    if (!param || !src || !out) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    const int32_t inBits = dim.inBits, outBits = dim.outBits;
    if (n < 1 || w < 1 || h < 0 || spp < 1) return -1;
    if ((inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16)) return -1;
    if (inBits == 16 && outBits == 8) return -1;
    if (dim.outRowLength < int64_t(w) * spp) return -1;
    const float s0 = param->slot[0], s1 = param->slot[1];
    if (!(s0 >= 0) || !(s1 >= 0)) return -1;
    if (h == 0) return 0;
    // Comparing as floats before the cast keeps huge settings from overflowing it: with n = 3,
    // slots of 1.9 and 7 pick photographs 1 and 2.
    const int32_t a = s0 < static_cast<float>(n) ? static_cast<int32_t>(s0) : 0;
    const int32_t b = s1 < static_cast<float>(n) ? static_cast<int32_t>(s1) : n - 1;

    const int64_t plane = int64_t(w) * h;
    const int32_t bytes = inBits / 8;
    const auto* base = static_cast<const uint8_t*>(src);
    const void* photoA = base + a * plane * spp * bytes;
    const void* photoB = base + b * plane * spp * bytes;
    const bool bDarker =
        brightness(photoB, w, h, spp, inBits) < brightness(photoA, w, h, spp, inBits);
    const void* D = bDarker ? photoB : photoA;
    const void* B = bDarker ? photoA : photoB;

    std::unique_ptr<uint8_t[]> mask(new (std::nothrow) uint8_t[size_t(plane)]);
    std::unique_ptr<uint8_t[]> blur(new (std::nothrow) uint8_t[size_t(plane)]);
    if (!mask || !blur) return -4;
    const int32_t g = (spp - 1) / 2, l = spp - 1;
    for (int64_t p = 0; p < plane; ++p) {
        const int64_t i = p * spp;
        const int32_t s =
            byte_at(D, i, inBits) + byte_at(D, i + g, inBits) + byte_at(D, i + l, inBits);
        // The sum runs 0 .. 765 and 204 maps to the middle value 128. Black gives 50 and sums from
        // 536 up give 255, so the darker photograph keeps a share everywhere.
        const int32_t t = static_cast<int32_t>(static_cast<float>(s - 204) * 0.38333333f);
        mask[p] = static_cast<uint8_t>(t < -127 ? 0 : (t + 128 > 254 ? 255 : t + 128));
    }
    // Column 0 and row 0 never take part in the blur, not even for themselves.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = mask.get() + int64_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            // The window x - 10 .. x + 9 is cut at the borders, and dividing by the real count
            // keeps the mean right there: column 0 averages columns 1 .. 9 in a row of ten or
            // more.
            int32_t lo = x - 10 < 1 ? 1 : x - 10, hi = x + 9 > w - 1 ? w - 1 : x + 9;
            if (hi < lo) {
                blur[int64_t(y) * w + x] = row[x];
                continue;
            }
            int32_t sum = 0;
            for (int32_t c = lo; c <= hi; ++c) sum += row[c];
            blur[int64_t(y) * w + x] = static_cast<uint8_t>(sum / (hi - lo + 1));
        }
    }
    for (int32_t x = 0; x < w; ++x) {
        for (int32_t y = 0; y < h; ++y) {
            // Reads the finished horizontal pass and writes back into mask, so no averaged row
            // feeds its neighbours. This window is symmetric, up to 21 rows.
            int32_t lo = y - 10 < 1 ? 1 : y - 10, hi = y + 10 > h - 1 ? h - 1 : y + 10;
            if (hi < lo) {
                mask[int64_t(y) * w + x] = blur[int64_t(y) * w + x];
                continue;
            }
            int32_t sum = 0;
            for (int32_t r = lo; r <= hi; ++r) sum += blur[int64_t(r) * w + x];
            mask[int64_t(y) * w + x] = static_cast<uint8_t>(sum / (hi - lo + 1));
        }
    }
    blur.reset();

    const int32_t idxIn[3] = {0, g, l};
    const int32_t idxOut[3] = {dim.blueFirst ? l : 0, g, dim.blueFirst ? 0 : l};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int64_t p = int64_t(y) * w + x;
            const float f = mask[p] / 256.0f;
            const int64_t o = int64_t(y) * dim.outRowLength + int64_t(x) * spp;
            for (int c = 0; c < 3; ++c) {
                const float v = sample_at(B, p * spp + idxIn[c], inBits) * (1.0f - f) +
                                sample_at(D, p * spp + idxIn[c], inBits) * f;
                if (outBits == 8) {
                    const int32_t r = v < 1.0f ? 0 : (v > 254.0f ? 255 : static_cast<int32_t>(v));
                    static_cast<uint8_t*>(out)[o + idxOut[c]] = static_cast<uint8_t>(r);
                } else {
                    // An 8-bit mix is stretched by 255 for 16-bit output, 100 becoming 25500; the
                    // below-1 test looks at the value before that stretch.
                    const float s = inBits == 8 ? v * 255.0f : v;
                    int32_t r = v < 1.0f ? 0 : (s >= 65535.0f ? 65535 : static_cast<int32_t>(s));
                    static_cast<uint16_t*>(out)[o + idxOut[c]] = static_cast<uint16_t>(r);
                }
            }
        }
    }
    wq_adjust_colors(nbProc, 0, 13, param, localAdjustmentMap, out, dim);
    return h;
}

// Hue is 0, 2 or 4 for the largest channel plus the scaled difference of the other two, over 6.
// Grey skips the divisions, where d would be zero, and reports hue and saturation 0.
void rgb_to_hsl(float r, float g, float b, float* hue, float* sat, float* light) {
    const float mx = std::fmax(r, std::fmax(g, b)), mn = std::fmin(r, std::fmin(g, b));
    const float L = (mx + mn) / 2.0f;
    float H = 0, S = 0;
    if (mx != mn) {
        const float d = mx - mn;
        S = L < 0.5f ? d / (mx + mn) : d / (2.0f - mx - mn);
        if (mx == r)
            H = (g - b) / d;
        else if (mx == g)
            H = (b - r) / d + 2.0f;
        else
            H = (r - g) / d + 4.0f;
        H /= 6.0f;
        // Negative when red is largest and blue exceeds green: (1, 0, 0.5) gives -0.083, wrapped
        // to 0.917.
        if (H < 0) H += 1.0f;
    }
    *hue = H;
    *sat = S;
    *light = L;
}

// One channel's curve over the hue circle: rising from p to q in the first sixth, flat to one
// half, back at p from two thirds. One wrap each way covers the thirds hsl_to_rgb adds or
// subtracts.
float hue_to_rgb(float p, float q, float t) {
    if (t < 0) t += 1.0f;
    if (t > 1) t -= 1.0f;
    if (6.0f * t < 1.0f) return p + (q - p) * 6.0f * t;
    if (2.0f * t < 1.0f) return q;
    if (3.0f * t < 2.0f) return p + (q - p) * (4.0f - 6.0f * t);
    return p;
}

void hsl_to_rgb(float hue, float sat, float light, float* r, float* g, float* b) {
    if (sat == 0) {
        *r = *g = *b = light;
        return;
    }
    // q is the largest and p the smallest channel, with light as their mean. Hue 0, saturation 1
    // and light 0.5 give 1 and 0, pure red.
    const float q = light <= 0.5f ? light * (1.0f + sat) : light + sat - light * sat;
    const float p = 2.0f * light - q;
    *r = hue_to_rgb(p, q, hue + 1.0f / 3.0f);
    *g = hue_to_rgb(p, q, hue);
    *b = hue_to_rgb(p, q, hue - 1.0f / 3.0f);
}

}  // extern "C"
