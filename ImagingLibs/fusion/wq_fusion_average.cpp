/*
 * Averages a stack of bracketed photographs pixel by pixel and finishes the result in one of two
 * ways. Both entry points check the geometry first, then take 64-bit sums from pixel_sums and
 * divide by n. moyenne stores the means and passes the output to wq_adjust_colors. hsauto stores
 * them while building an inverted luminance mask, blurs the mask with two box_mean passes, then
 * reads the means back from the output and blends them with it. The output buffer therefore
 * carries state between the two pixel loops of hsauto.
 */
#include "wq_fusion_average.h"

#include <vector>

#include "wq_adjust.h"
#include "wq_vector_state.h"

namespace {

// The index counts samples, not bytes. Every depth other than 8 is read as 16 bits, so callers
// validate the depth first.
inline uint32_t sample_at(const void* base, int64_t index, int32_t bits) {
    return bits == 8 ? static_cast<const uint8_t*>(base)[index]
                     : static_cast<const uint16_t*>(base)[index];
}

inline void store(void* out, int64_t index, int32_t bits, uint32_t v) {
    if (bits == 8)
        static_cast<uint8_t*>(out)[index] = static_cast<uint8_t>(v);
    else
        static_cast<uint16_t*>(out)[index] = static_cast<uint16_t>(v);
}

// Sums of the first, middle and last samples of pixel p over n photographs.
void pixel_sums(int32_t n, int64_t plane, int32_t spp, int32_t bits, const void* src, int64_t p,
                uint64_t sums[3]) {
    // With spp = 4 these are 0, 1 and 3; with spp = 1 all three are 0, so the sums are equal.
    const int32_t idx[3] = {0, (spp - 1) / 2, spp - 1};
    sums[0] = sums[1] = sums[2] = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int64_t base = (k * plane + p) * spp;
        for (int c = 0; c < 3; ++c) sums[c] += sample_at(src, base + idx[c], bits);
    }
}

bool geometry_ok(int32_t w, int32_t h, int32_t spp, int32_t inBits, int32_t outBits,
                 int64_t outStride) {
    // A height of 0 passes here; the callers then return 0 before touching a pixel.
    if (w < 1 || h < 0 || spp < 1) return false;
    if ((inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16)) return false;
    return outStride >= int64_t(w) * spp;
}

// Means of the mask over the window [x - before, x + after] restricted to
// 1 .. len - 1; a window without any such index keeps the value.
void box_mean(const uint8_t* in, uint8_t* out, int64_t len, int64_t stride, int32_t before,
              int32_t after, std::vector<int64_t>& prefix) {
    // prefix[i + 1] holds the sum of samples 1 to i, with sample 0 counted as zero. Each window
    // then costs one subtraction, whatever its width.
    prefix.assign(size_t(len) + 1, 0);
    for (int64_t i = 0; i < len; ++i) prefix[i + 1] = prefix[i] + (i > 0 ? in[i * stride] : 0);
    for (int64_t i = 0; i < len; ++i) {
        int64_t lo = i - before, hi = i + after;
        // For len = 5, before = after = 2 and i = 0, the window becomes 1 .. 2 and the divisor 2,
        // so border means are not darkened by absent samples.
        if (lo < 1) lo = 1;
        if (hi > len - 1) hi = len - 1;
        if (hi < lo) {
            out[i * stride] = in[i * stride];
            continue;
        }
        int64_t m = (prefix[hi + 1] - prefix[lo]) / (hi - lo + 1);
        out[i * stride] = static_cast<uint8_t>(m > 255 ? 255 : m);
    }
}

}  // namespace

extern "C" {

// NaN fails both comparisons and gives 0, so the cast only sees values strictly between 0 and 255.
uint8_t lim8f(float v) {
    if (v >= 255.0f) return 255;
    if (v > 0.0f) return static_cast<uint8_t>(v);
    return 0;
}

int32_t get_max(int32_t a, int32_t b) {
    return a > b ? a : b;
}

int32_t moyenne(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap, int32_t n,
                const void* src, void* out, DimParam dim) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!param || !src || !out) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (n < 1 || !geometry_ok(w, h, spp, dim.inBits, dim.outBits, dim.outRowLength)) return -1;
    if (h == 0) return 0;
    const int64_t plane = int64_t(w) * h;
    // Only the output offsets are exchanged; sums stay in source order. With spp = 3 and blueFirst
    // set they are 2, 1, 0.
    const int32_t idx[3] = {dim.blueFirst ? spp - 1 : 0, (spp - 1) / 2,
                            dim.blueFirst ? 0 : spp - 1};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint64_t sums[3];
            pixel_sums(n, plane, spp, dim.inBits, src, int64_t(y) * w + x, sums);
            const int64_t o = int64_t(y) * dim.outRowLength + int64_t(x) * spp;
            for (int c = 0; c < 3; ++c) {
                uint64_t m = sums[c] / uint64_t(n);
                if (dim.inBits == 8 && dim.outBits == 16)
                    m *= 256;
                else if (dim.inBits == 16 && dim.outBits == 8)
                    m >>= 8;
                const uint64_t top = dim.outBits == 8 ? 255 : 65535;
                store(out, o + idx[c], dim.outBits, static_cast<uint32_t>(m > top ? top : m));
            }
        }
    }
    wq_adjust_colors(nbProc, 0, 14, param, localAdjustmentMap, out, dim);
    return h;
}

int32_t hsauto(int32_t n, int32_t w, int32_t h, int32_t outStride, int32_t blueFirst,
               int32_t inBits, int32_t outBits, int32_t spp, uint8_t* maskScratch, void* src,
               void* out) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    // Without photographs src may be null, but then the caller has to supply maskScratch.
    if (!out || (n > 0 && !src)) return -1;
    if (n < 0 || !geometry_ok(w, h, spp, inBits, outBits, outStride)) return -1;
    if (h == 0) return 0;
    const int64_t plane = int64_t(w) * h;
    uint8_t* mask = maskScratch;
    if (!mask) {
        // The photographs' own memory serves as scratch only when it is large enough.
        if (n < 1 || int64_t(n) * plane * spp * (inBits / 8) < 2 * plane) return -1;
        mask = static_cast<uint8_t*>(src);
    }
    const int32_t g = (spp - 1) / 2, l = spp - 1;
    const uint32_t top = outBits == 8 ? 255 : 65535;
    for (int64_t p = 0; p < plane; ++p) {
        uint64_t m[3] = {0, 0, 0};
        if (n > 0) {
            uint64_t sums[3];
            pixel_sums(n, plane, spp, inBits, src, p, sums);
            for (int c = 0; c < 3; ++c) {
                // Scaling before the division keeps the fraction of the mean: a sum of 5 over 2
                // photographs gives 640, where moyenne divides first and gives 512.
                if (inBits == 8 && outBits == 16)
                    m[c] = sums[c] * 256 / uint64_t(n);
                else if (inBits == 16 && outBits == 8)
                    m[c] = (sums[c] / uint64_t(n)) >> 8;
                else
                    m[c] = sums[c] / uint64_t(n);
                if (m[c] > top) m[c] = top;
            }
        }
        const int64_t o = (p / w) * outStride + (p % w) * spp;
        // The means are stored in source order even when blueFirst is set, because the blend loop
        // reads them back and does the exchange itself.
        store(out, o, outBits, uint32_t(m[0]));
        store(out, o + g, outBits, uint32_t(m[1]));
        store(out, o + l, outBits, uint32_t(m[2]));
        const int shift = outBits == 8 ? 8 : 16;
        // The weights add up to 256, so an 8-bit grey of 100 gives 155, and both depths give an
        // 8-bit mask. When the mask lies in src, byte p is written after pixel p was read, and
        // later pixels start beyond it.
        mask[p] = static_cast<uint8_t>(255 - ((19 * m[0] + 183 * m[1] + 54 * m[2]) >> shift));
    }
    // Single-sample images end here with the plain mean; the mask is not used.
    if (spp == 1) return h;

    const int32_t t = 4 * n + 2;
    // The second plane of the scratch takes the row pass, and the column pass writes back into the
    // first, so the blurred mask ends up in mask.
    uint8_t* half = mask + plane;
    std::vector<int64_t> prefix;
    for (int32_t y = 0; y < h; ++y)
        box_mean(mask + int64_t(y) * w, half + int64_t(y) * w, w, 1, t, t - 1, prefix);
    for (int32_t x = 0; x < w; ++x) box_mean(half + x, mask + x, h, w, t, t, prefix);

    const int32_t firstOut = blueFirst ? l : 0, lastOut = blueFirst ? 0 : l;
    for (int64_t p = 0; p < plane; ++p) {
        const int64_t o = (p / w) * outStride + (p % w) * spp;
        const int64_t mk = mask[p];
        // All three samples are read before any is stored, since the exchange would otherwise
        // overwrite one still needed.
        const uint32_t c[3] = {sample_at(out, o, outBits), sample_at(out, o + g, outBits),
                               sample_at(out, o + l, outBits)};
        uint32_t r[3];
        for (int i = 0; i < 3; ++i) {
            const int64_t cv = c[i];
            if (outBits == 8) {
                // A screen term and a multiply term are weighted by cv and its complement. For cv
                // = 100 and mk = 155 this is (195 * 100 + 155 * 60) >> 8 = 112.
                const int64_t v = ((255 - (((255 - mk) * (255 - cv)) >> 8)) * cv +
                                   (255 - cv) * (mk * cv / 256)) >>
                                  8;
                r[i] = static_cast<uint32_t>(v > 255 ? 255 : v);
            } else {
                // The mask stays 8-bit here, so G is a 16-bit sample times an 8-bit factor and the
                // final shift by 8 returns it to 16 bits. For cv = 25600 and mk = 155, G is
                // 7388100 and the result 28859.
                const int64_t G = cv * (255 - (((65535 - cv) * (255 - mk)) >> 16)) +
                                  ((mk * cv) >> 16) * (65535 - cv);
                r[i] = G >= 0xFFFF00 ? 65535u : static_cast<uint32_t>(G >> 8);
            }
        }
        store(out, o + firstOut, outBits, r[0]);
        store(out, o + g, outBits, r[1]);
        store(out, o + lastOut, outBits, r[2]);
    }
    return h;
}

}  // extern "C"
