/*
 * Blends several exposures of one scene into a single 8-bit picture, giving each pixel more of
 * whichever photograph is better exposed there. The three exported entry points end in wq_fusion2,
 * which checks the arguments, calls fuse and turns allocation exceptions into return codes. fuse
 * first builds its lookup tables and, for a masked pair, the brightness mask, because that mask
 * steers the splitting of each photograph into base and detail layers. It then computes and
 * smooths one weight plane per photograph, and only afterwards mixes the layers pixel by pixel.
 * State passes between the stages in local buffers, apart from the reseeded rand().
 */
#include "wq_realistic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "wq_bilateral.h"
#include "wq_colormodel.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

// Sizes the output pointer arrays handed to the filter, and must match the two base and two detail
// planes in Layers.
constexpr int32_t kLevels = 2;

float ramp(float v) {
    return v < 0 ? 0.0f : (v > 255 ? 255.0f : v);
}

// The planes of one photograph, each w x h x 3 bytes. Detail is stored offset by 128, so 128 means
// no detail and lower bytes are negative.
struct Layers {
    std::vector<uint8_t> base1, base2, detail1, detail2;
};

// Step 3: where the brighter photograph burns out or the darker one sinks
// into shadow, the second bilateral level may use its wide kernel; elsewhere
// the mask stays 0 and that level keeps the first level's result.
void brightness_mask(const uint8_t* src, int32_t w, int32_t h, float highlight, float unusedArg,
                     float r, float sigmaR, std::vector<uint8_t>& mask) {
    // Widened before multiplying, so that large pictures do not overflow 32 bits.
    const int64_t plane = int64_t(w) * h;
    double sum0 = 0, sum1 = 0;
    for (int64_t i = 0; i < plane * 3; ++i) {
        sum0 += src[i];
        sum1 += src[plane * 3 + i];
    }
    // Brightness is judged over the whole photograph, not per pixel; on a tie the second one
    // counts as the bright one. Reading a second photograph here relies on wq_fusion2 having
    // refused a mask for any count but two.
    const uint8_t* bright = sum1 >= sum0 ? src + plane * 3 : src;
    const uint8_t* dark = sum1 >= sum0 ? src : src + plane * 3;
    const float hiCentre = 745.0f - highlight;
    std::vector<uint8_t> raw(size_t(plane), 0);
    for (int64_t i = 0; i < plane; ++i) {
        const float sb = float(bright[i * 3] + bright[i * 3 + 1] + bright[i * 3 + 2]);
        const float sd = float(dark[i * 3] + dark[i * 3 + 1] + dark[i * 3 + 2]);
        // A ramp 20 steps wide over the sum of three channels. With highlight 0 the centre is 745:
        // a sum of 735 gives 0, 745 gives 127.5 and 755 gives 255. A larger highlight moves the
        // ramp towards darker pixels.
        const float hi = ramp((sb - (hiCentre - 10.0f)) * 255.0f / 20.0f);
        // The opposite ramp for shadows: a sum of 110 or more gives 0, 100 gives 127.5, and 90 or
        // less gives 255.
        const float lo = ramp((110.0f - sd) * 255.0f / 20.0f);
        raw[size_t(i)] = uint8_t(std::max(hi, lo));
    }
    // The filter needs a destination for each level, but only the second level is kept as the
    // mask; this one is dropped.
    std::vector<uint8_t> l1(size_t(plane), 0);
    void* outs[kLevels] = {l1.data(), mask.data()};
    bilateralFilter(kLevels, 1, w, h, 1, 8, unusedArg, std::fmax(1.0f, 9.0f * r), 10.0f, sigmaR,
                    raw.data(), 1, 8, nullptr, nullptr, nullptr, nullptr, outs);
    // Stretches 0..50 over the full byte range, so 10 becomes 51. Values from 51 up are set
    // directly, since 51 * 255 / 50 is 260 and would wrap to 4.
    for (auto& v : mask) v = v < 51 ? uint8_t(v * 255 / 50) : 255;
}

// Finite-check of the per-pixel factors; prints the pair when it fails.
bool factors_ok(int32_t x, int32_t y, float f1, float f2, int32_t l1, int32_t l2) {
    if (std::isfinite(f1) && f1 >= 0 && std::isfinite(f2) && f2 >= 0 && f2 <= 1) return true;
    wq_log("i=%d j=%d factor1=%f factor2=%f luminance1=%d luminance2=%d\n", x, y, f1, f2, l1, l2);
    return false;
}

int32_t fuse(const float* param, int32_t n, int32_t w, int32_t h, int32_t fullW, int32_t fullH,
             const uint8_t* src, uint8_t* out, WQProgressCallback callback) {
    std::srand(0);
    const int64_t plane = int64_t(w) * h, photo = plane * 3;
    // Scale relative to a picture whose mean side is 3200, where r is 1. It uses the full size, so
    // a cut-out gets the same kernels as the whole picture; the mask's kernel depends on it too.
    const float r = float(std::sqrt((double(fullW) + double(fullH)) / 2.0) / 56.568542);
    const float base = std::fmax(1.0f, param[4] * 10.0f * r);
    const float sigmaS = param[5], sigmaR = param[6];
    const float unusedArg = 2.0f * param[3] + 1.0f;
    const bool masked = param[7] != 0.0f;
    // Slot 8 at 10 gives 0, at 5 gives 108.375, and at 0 or below stays at 216.75.
    const float highlight =
        std::fmin(std::fmax((10.0f - param[8]) * 0.1f * 0.85f * 255.0f, 0.0f), 0.85f * 255.0f);

    // Extra gain indexed by detail magnitude, 0 to 128 inclusive, hence 129 entries. With slot 1
    // at 2 it starts at 0.4 and has dropped to about 0.019 by magnitude 10, so strong edges get
    // practically none.
    float lev[129];
    bool levOk = true;
    for (int k = 0; k <= 128; ++k) {
        const float d = float(k) * 10.0f / 128.0f;
        lev[k] = float(std::exp(-(d * d) / 0.2f)) * param[1] / 5.0f;
        // Written as a negation so that NaN fails too. Entry 0 is slot 1 / 5, so a slot 1 above 5
        // is refused.
        if (!(lev[k] <= 1.0f)) levOk = false;
    }
    if (!levOk) {
        for (int k = 0; k <= 128; ++k) wq_log("poidsLev[%d]=%f\n", k, lev[k]);
        return -3;
    }
    float mid[256];
    for (int i = 0; i < 256; ++i) {
        const float d = float(i) / 256.0f - 0.5f;
        mid[i] = float(std::exp(-param[0] * d * d));
    }

    std::vector<uint8_t> mask;
    if (masked) {
        mask.assign(size_t(plane), 0);
        brightness_mask(src, w, h, highlight, unusedArg, r, sigmaR, mask);
        if (!progress(callback, 0.1f)) return n;
    }

    std::vector<Layers> layers(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        Layers& L = layers[size_t(k)];
        L.base1.assign(size_t(photo), 0);
        L.base2.assign(size_t(photo), 0);
        // Starts as "no detail", not as zero, which would read as a detail of -128.
        L.detail1.assign(size_t(photo), 128);
        L.detail2.assign(size_t(photo), 128);
        void* outs[kLevels] = {L.base1.data(), L.base2.data()};
        void* det[kLevels] = {L.detail1.data(), L.detail2.data()};
        bilateralFilter(kLevels, 0, w, h, 3, 8, unusedArg, base, sigmaS, sigmaR, src + k * photo, 3,
                        8, masked ? mask.data() : nullptr, nullptr, nullptr, det, outs);
        if (!progress(callback, 0.1f + 0.6f * float(k + 1) / float(n))) return n;
    }

    std::vector<uint8_t> weights, smoothed;
    try {
        weights.resize(size_t(n) * size_t(plane));
        smoothed.resize(size_t(n) * size_t(plane));
    } catch (const std::bad_alloc&) {
        wq_log("CAN'T ALLOCATE POIDSBUFFER\n");
        return -4;
    }
    std::vector<float> poids(static_cast<size_t>(n));
    for (int64_t i = 0; i < plane; ++i) {
        float sum = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint8_t* px = src + k * photo + i * 3;
            // The channel factors add up to 1, with green dominating.
            poids[size_t(k)] = 0.2f * mid[px[0]] + 0.7f * mid[px[1]] + 0.1f * mid[px[2]];
            sum += poids[size_t(k)];
        }
        // If every table value underflowed to 0, the photographs share equally instead of dividing
        // by zero.
        for (auto& p : poids) p = sum > 0 ? p / sum : 1.0f / float(n);
        // Near white in the first photograph: its share fades out towards
        // pure white and the others take it over.
        const uint8_t* p0 = src + i * 3;
        const int32_t s0 = p0[0] + p0[1] + p0[2];
        if (n > 1 && s0 >= 723 && poids[0] < 1.0f) {
            // Fades from the full share at 723 to none at 765. With a sum of 744 and a share of
            // 0.5, keep is 0.25 and scale 1.5, so a second photograph rises to 0.75 and the total
            // stays 1. The test for a share below 1 protects the division.
            const float keep = poids[0] * float(765 - s0) / 42.0f;
            const float scale = (1.0f - keep) / (1.0f - poids[0]);
            for (int32_t k = 1; k < n; ++k) poids[size_t(k)] *= scale;
            poids[0] = keep;
        }
        for (int32_t k = 0; k < n; ++k) {
            if (!(poids[size_t(k)] <= 1.0f)) return -3;
            weights[size_t(k * plane + i)] = uint8_t(std::lround(poids[size_t(k)] * 255.0f));
        }
    }
    // Each plane is smoothed on its own, so a pixel's weights no longer add up to 255; the
    // recombination normalises them again.
    for (int32_t k = 0; k < n; ++k) {
        void* outs[1] = {smoothed.data() + k * plane};
        bilateralFilter(1, 0, w, h, 1, 8, unusedArg, base, sigmaS, sigmaR,
                        weights.data() + k * plane, 1, 8, nullptr, nullptr, nullptr, nullptr, outs);
    }
    if (!progress(callback, 0.8f)) return n;

    // Recombination: the weighted base of the second level plus both
    // weighted detail layers, small details gaining up to slot 1 / 5.
    const float factor = 1.0f + param[2] * 0.1f;
    // Lies between 0 and 216.75, so 255 - threshold below cannot reach zero.
    const float threshold = 0.85f * 255.0f - highlight;
    std::vector<uint8_t> result(static_cast<size_t>(photo));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = int64_t(y) * w + x;
            float wsum = 0;
            for (int32_t k = 0; k < n; ++k) {
                poids[size_t(k)] = float(smoothed[size_t(k * plane + i)]);
                wsum += poids[size_t(k)];
            }
            for (auto& p : poids) p = wsum > 0 ? p / wsum : 1.0f / float(n);
            float rgb[3], baseRgb[3], gain1 = 0;
            for (int c = 0; c < 3; ++c) {
                float b = 0, d1 = 0, d2 = 0;
                for (int32_t k = 0; k < n; ++k) {
                    const Layers& L = layers[size_t(k)];
                    const size_t s = size_t(i * 3 + c);
                    b += poids[size_t(k)] * float(L.base2[s]);
                    d1 += poids[size_t(k)] * (float(L.detail1[s]) - 128.0f);
                    d2 += poids[size_t(k)] * (float(L.detail2[s]) - 128.0f);
                }
                // The magnitude is truncated to an index: with default slots, a detail of -3.7
                // reads entry 3, about 0.304, for a gain of about 1.304.
                const float g1 = factor + lev[std::min(128, int(std::fabs(d1)))];
                const float g2 = factor + lev[std::min(128, int(std::fabs(d2)))];
                if (c == 1) gain1 = g1;
                // Needed only for the base lightness that factors_ok logs.
                baseRgb[c] = std::fmin(std::fmax(b / 255.0f, 0.0f), 1.0f);
                const float v = (b + d2 * g2 + d1 * g1) / 255.0f;
                // fmax drops a NaN and yields 0, so a bad gain would pass as black here; the
                // factors_ok call is what catches it.
                rgb[c] = std::fmin(std::fmax(v, 0.0f), 1.0f);
            }
            float hsl[3], baseHsl[3];
            rgb2hsl_norm(rgb, hsl);
            rgb2hsl_norm(baseRgb, baseHsl);
            const float L255 = hsl[2] * 255.0f;
            float shape = 0;
            if (L255 > threshold) {
                const float t = (L255 - threshold) / (255.0f - threshold);
                // The fourth power keeps the onset gentle. At threshold 216.75, a lightness of
                // 235.875 gives t = 0.5 and shape about 0.46, leaving some 54% of the saturation;
                // at 255 almost none remains.
                shape = 1.0f - float(std::exp(-10.0 * double(t) * t * t * t));
            }
            if (!factors_ok(x, y, gain1, shape, int32_t(baseHsl[2] * 255.0f), int32_t(L255)))
                return -3;
            hsl[1] *= 1.0f - shape;
            hsl2rgb_norm(hsl, rgb);
            for (int c = 0; c < 3; ++c) {
                const float v = std::fmin(std::fmax(rgb[c], 0.0f), 1.0f) * 255.0f;
                result[size_t(i * 3 + c)] = uint8_t(std::lround(v));
            }
        }
    std::copy(result.begin(), result.end(), out);
    progress(callback, 1.0f);
    return n;
}

}  // namespace

extern "C" {

// These defaults switch the mask on, so a caller fusing any count but two must clear slot 7 before
// wq_fusion2.
void init_realistic_param(float* param) {
    if (!param) return;
    const float defaults[9] = {15.0f, 2.0f, 0.0f, 3.0f, 5.0f, 0.2f, 0.2f, 1.0f, 10.0f};
    std::copy(defaults, defaults + 9, param);
}

int32_t wq_fusion2(float* param, int32_t n, int32_t w, int32_t h, int32_t fullW, int32_t fullH,
                   const uint8_t* src, uint8_t* out, int32_t bitDepthPoids,
                   WQProgressCallback callback) {
    if (!param || !src || !out || n < 1 || w < 1 || h < 1 || fullW < 1 || fullH < 1) return -1;
    if (param[7] != 0.0f && n != 2) return -1001;
    if (bitDepthPoids != 8) return -2;
    // The bilateral filter needs a finite grid base and positive, finite
    // sigmas: a zero or non-numeric one would turn its weights into NaN.
    if (!std::isfinite(param[4]) || !std::isfinite(param[5]) || !std::isfinite(param[6]) ||
        !(param[5] > 0.0f) || !(param[6] > 0.0f))
        return -1;
    try {
        return fuse(param, n, w, h, fullW, fullH, src, out, callback);
    } catch (const std::bad_alloc&) {
        // Exceptions must not cross the C interface; length_error comes from a vector asked for
        // more than its maximum size.
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
}

int32_t wq_combi_realistic(float* param, int32_t w, int32_t h, const uint8_t* src, uint8_t* out,
                           int32_t bitDepthPoids, WQProgressCallback callback) {
    if (!param) return -1;
    // Written into the caller's own block, where it remains after the call.
    param[7] = 1.0f;
    return wq_fusion2(param, 2, w, h, w, h, src, out, bitDepthPoids, callback);
}

int32_t wq_combi_realistic_loupe(float* param, int32_t w, int32_t h, int32_t fullW, int32_t fullH,
                                 const uint8_t* src, uint8_t* out, int32_t bitDepthPoids,
                                 WQProgressCallback callback) {
    if (!param) return -1;
    param[7] = 1.0f;
    return wq_fusion2(param, 2, w, h, fullW, fullH, src, out, bitDepthPoids, callback);
}

void saveTestImage(const void*) {}
void dbgSaveTestImage(const void*) {}

}  // extern "C"
