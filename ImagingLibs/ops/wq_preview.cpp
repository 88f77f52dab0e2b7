/*
 * Samples, crops and counts pixels in buffers that the caller supplies. levelForTargetDim picks a
 * pyramid level by repeated halving, and extract_basepreview walks the same halvings to turn a
 * level's size back into a pixel step for sampling the source. downsample_decimate samples in the
 * same way for any size ratio. preserve_aspect_ratio works out a smaller size, runs extract_crop
 * into a scratch block for each image and packs the results back into the buffer. The pixel loops
 * reach masks through get_bit and set_bit, and interleaved samples through Three and copy3. The
 * histogram functions fill or read plain bin arrays.
 */
#include "wq_preview.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>
#include "wq_log.h"
#include "wq_vector_state.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;

// The leftmost pixel sits in the highest bit: k = 10 reads byte 1 under mask 0x20.
inline bool get_bit(const uint8_t* m, int64_t k) {
    return (m[k >> 3] & (0x80 >> (k & 7))) != 0;
}
// Rewrites the whole byte to add one bit. Mask rows have no padding, so the end of one row and the
// start of the next can share a byte, and rows can't be written concurrently without care.
inline void set_bit(uint8_t* m, int64_t k) {
    m[k >> 3] = uint8_t(m[k >> 3] | (0x80 >> (k & 7)));
}

struct Size {
    int64_t w, h;
};

// Rounds up, so 5 becomes 3 and 1 stays 1; a positive size never reaches 0.
inline Size halve(Size s) {
    return {(s.w >> 1) + (s.w & 1), (s.h >> 1) + (s.h & 1)};
}

// The preview's halving: small levels stop shrinking.
inline Size halve_guarded(Size s) {
    // One short side freezes both: 100 x 3 stays 100 x 3, while 4 x 4 still becomes 2 x 2.
    return (s.w < 4 || s.h < 4) ? s : halve(s);
}

// Number of halvings the preview code tries for an image.
inline int32_t halvings_tried(int64_t w, int64_t h) {
    // Truncated log2 of the mean side: 4000 x 3000 has mean 3500, log2 about 11.8, so 11 halvings.
    // Callers make sure both sides are at least 1, which keeps the logarithm at 0 or above.
    return int32_t(std::log(0.5 * double(float(w + h))) / kLn2);
}

// The three samples a pixel is copied or read by.
struct Three {
    // Positions for 1 sample are 0, 0, 0; for 3 they are 0, 1, 2; for 4 they are 0, 1, 3, so
    // sample 2 is passed over.
    int64_t p[3];
    explicit Three(int64_t spp) : p{0, (spp - 1) >> 1, spp - 1} {}
};

// The three writes run in order, which matters when the counts differ: from 3 samples to 1 all
// land on position 0 and the last source sample remains, while from 1 to 3 the grey value is
// repeated.
template <typename S, typename D, typename Conv>
inline void copy3(const S* s, const Three& ts, D* d, const Three& td, Conv conv) {
    for (int k = 0; k < 3; ++k) d[td.p[k]] = conv(s[ts.p[k]]);
}

}  // namespace

extern "C" {

uint64_t pyram_len2(int32_t width, int32_t height) {
    if (width < 0 || height < 0) return 0;
    // The multiplication is done in 64 bits and only then rounded. For 6001 x 4001 the product
    // 24010001 becomes 24010000 as a float, and the later 36015000.5 becomes 36015000.
    const float product = float(int64_t(width) * int64_t(height));
    const float budget = float(double(product) * 1.5 + 0.5);
    return uint64_t(budget);
}

int64_t pyram_len(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return 0;
    const int32_t m = width < height ? width : height;
    // Narrowing to float before truncating absorbs a tiny error in the division, so a power of two
    // whose quotient falls just under a whole number doesn't lose a level.
    const int32_t n = int32_t(float(std::log(double(float(m))) / kLn2));
    Size s{width, height};
    int64_t total = s.w * s.h;
    // Level 0 is already in the total, so the loop adds n - 1 levels. For 8 x 8, n is 3 and the
    // sum is 64 + 16 + 4 = 84.
    for (int32_t k = 1; k < n; ++k) {
        s = halve(s);
        total += s.w * s.h;
    }
    return total;
}

int32_t levelForTargetDim(int32_t target, int32_t width, int32_t height, int32_t* levelW,
                          int32_t* levelH) {
    if (!levelW || !levelH) return -1;
    // This early return also keeps sizes below 1 away from the logarithm in halvings_tried.
    if ((width > height ? width : height) <= target || width < 1 || height < 1) {
        *levelW = width;
        *levelH = height;
        return 0;
    }
    const int32_t n = halvings_tried(width, height);
    const bool wide = width >= height;
    auto longSide = [wide](Size s) { return wide ? s.w : s.h; };
    Size s{width, height};
    // Both start at the full long side, so the comparison after the loop is defined even when no
    // halving is tried.
    int64_t before = longSide(s), after = before;
    int32_t i = 0;
    for (int32_t step = 0; step < n; ++step) {
        before = longSide(s);
        s = halve_guarded(s);
        after = longSide(s);
        // Leaving before the increment makes i the number of halvings whose result is still above
        // the target.
        if (after <= target) break;
        ++i;
    }
    // The flag is set when the level above the target is the closer one, and then one halving
    // fewer is used. With target 1024, a long side of 6000 ends at 1500 and 750; 476 is not below
    // 274, so level 2 (1500) is taken. A side of 5000 ends at 1250 and 625; 226 is below 399, so
    // level 1 (2500) is taken.
    const int32_t flag = (before - target < target - after) ? 1 : 0;
    // A long side of 1100 gives i = 0 and flag 1, so the result has to be held at 0.
    const int32_t level = i - flag > 0 ? i - flag : 0;
    // Halved again from the full size, because s has already gone past the chosen level.
    Size out{width, height};
    for (int32_t k = 0; k < level; ++k) out = halve_guarded(out);
    *levelW = int32_t(out.w);
    *levelH = int32_t(out.h);
    return level;
}

// Finds which level the destination size is, derives the step f from it, then copies every f-th
// pixel of every f-th row. Halving rule and limit match levelForTargetDim, so a size returned
// there for the same source is accepted here if both sides are at least 5.
int32_t extract_basepreview(int32_t bits, int32_t srcW, int32_t srcH, int32_t samplesPerPixel,
                            int32_t srcRowLength, int32_t dstW, int32_t dstH, int32_t to8Bit,
                            const void* src, const void* /*unused*/, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!src || !dst) return -1;
    if (srcW < 5 || srcH < 5 || dstW < 5 || dstH < 5) return -1;
    int64_t f = 1;
    if (dstW != srcW || dstH != srcH) {
        const int32_t n = halvings_tried(srcW, srcH);
        Size s{srcW, srcH};
        int32_t k = 0;
        // Stops at the first level no wider than the destination; the check after the loop then
        // demands that both sides match exactly. A destination larger than the source stops after
        // one halving and is refused there.
        while (k < n) {
            s = halve_guarded(s);
            ++k;
            if (s.w <= dstW) break;
        }
        if (s.w != dstW || s.h != dstH) return -5;
        // Because halving rounds up, the last sampled position stays inside the source: width 7 at
        // level 1 gives 4 columns, read from 0, 2, 4 and 6.
        f = int64_t(1) << k;
    }
    const int64_t spp = samplesPerPixel, sw = srcW, dw = dstW;
    // Masks and RgbeImage rows are addressed from the width alone, so the sample count and row
    // length are checked just for interleaved data.
    if (bits == 8 || bits == 16) {
        if (spp < 1 || int64_t(srcRowLength) < sw * spp) return -1;
    }
    const int64_t srow = srcRowLength;
    switch (bits) {
        case 1: {
            const auto* s = static_cast<const uint8_t*>(src);
            auto* d = static_cast<uint8_t*>(dst);
            for (int64_t r = 0; r < dstH; ++r)
                for (int64_t c = 0; c < dw; ++c)
                    if (get_bit(s, r * f * sw + c * f)) set_bit(d, r * dw + c);
            break;
        }
        case 8: {
            const auto* s = static_cast<const uint8_t*>(src);
            auto* d = static_cast<uint8_t*>(dst);
            const Three t(spp);
            for (int64_t r = 0; r < dstH; ++r)
                for (int64_t c = 0; c < dw; ++c)
                    copy3(s + srow * r * f + spp * c * f, t, d + (r * dw + c) * spp, t,
                          [](uint8_t v) { return v; });
            break;
        }
        case 16: {
            const auto* s = static_cast<const uint16_t*>(src);
            const Three t(spp);
            for (int64_t r = 0; r < dstH; ++r)
                for (int64_t c = 0; c < dw; ++c) {
                    // The pointer is 16 bits wide, so the row length counts samples here, not
                    // bytes.
                    const uint16_t* p = s + srow * r * f + spp * c * f;
                    const int64_t o = (r * dw + c) * spp;
                    // The reduction to 8 bits drops the low byte without rounding: 0x12FF becomes
                    // 0x12.
                    if (to8Bit)
                        copy3(p, t, static_cast<uint8_t*>(dst) + o, t,
                              [](uint16_t v) { return uint8_t(v >> 8); });
                    else
                        copy3(p, t, static_cast<uint16_t*>(dst) + o, t,
                              [](uint16_t v) { return v; });
                }
            break;
        }
        case 32: {
            const auto* s = static_cast<const uint8_t*>(src);
            auto* d = static_cast<uint8_t*>(dst);
            for (int64_t r = 0; r < dstH; ++r) {
                const uint8_t* rs = s + r * f * 4 * sw;
                uint8_t* rd = d + r * 4 * dw;
                // Planes are sw bytes apart in the source row but dw apart in the destination row.
                // The exponent is taken from the same column as its mantissas, so each pixel keeps
                // its value.
                for (int64_t p = 0; p < 4; ++p)
                    for (int64_t c = 0; c < dw; ++c) rd[p * dw + c] = rs[p * sw + c * f];
            }
            break;
        }
        default:
            // Reached after the size checks, so an unknown bits code with a size that is no level
            // gives -5 instead.
            return 0;
    }
    return dstH;
}

int32_t downsample_decimate(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t srcSamplesPerPixel, int32_t dstSamplesPerPixel, int32_t bits,
                            int32_t /*unused*/, int32_t srcRowLength, int32_t dstRowLength,
                            const void* src, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (dstH < 1 || dstW < 1 || srcW < 1 || srcH < 1 || !src || !dst) return 0;
    if (bits != 1 && bits != 8 && bits != 16) return -1;
    if (bits != 1 && (srcSamplesPerPixel < 1 || dstSamplesPerPixel < 1)) return -1;
    const float sx = float(srcW) / float(dstW);
    const float sy = float(srcH) / float(dstH);
    const int64_t sspp = srcSamplesPerPixel, dspp = dstSamplesPerPixel;
    // A row length that is too short, such as 0, means tightly packed rows.
    const int64_t srow = sspp * srcW > srcRowLength ? sspp * srcW : srcRowLength;
    const int64_t drow = dspp * dstW > dstRowLength ? dspp * dstW : dstRowLength;
    // Source columns depend only on the destination column.
    std::vector<int64_t> xs(static_cast<size_t>(dstW));
    for (int32_t j = 0; j < dstW; ++j) {
        // Width 10 to 4 gives a step of 2.5 and columns 0, 2, 5 and 7; when enlarging, the step is
        // below 1 and columns repeat. The cap covers float rounding that would reach srcW.
        const int64_t x = int64_t(float(j) * sx);
        xs[size_t(j)] = x < srcW - 1 ? x : srcW - 1;
    }
    const Three ts(sspp), td(dspp);
    for (int64_t i = 0; i < dstH; ++i) {
        int64_t y = int64_t(float(i) * sy);
        if (y > srcH - 1) y = srcH - 1;
        for (int64_t j = 0; j < dstW; ++j) {
            const int64_t x = xs[size_t(j)];
            if (bits == 1) {
                if (get_bit(static_cast<const uint8_t*>(src), y * srcW + x))
                    set_bit(static_cast<uint8_t*>(dst), i * dstW + j);
            } else if (bits == 8) {
                copy3(static_cast<const uint8_t*>(src) + y * srow + x * sspp, ts,
                      static_cast<uint8_t*>(dst) + i * drow + j * dspp, td,
                      [](uint8_t v) { return v; });
            } else {
                // The destination is bytes for 16-bit sources too, so drow counts bytes while srow
                // counts 16-bit samples.
                copy3(static_cast<const uint16_t*>(src) + y * srow + x * sspp, ts,
                      static_cast<uint8_t*>(dst) + i * drow + j * dspp, td,
                      [](uint16_t v) { return uint8_t(v >> 8); });
            }
        }
    }
    return dstH;
}

int32_t extract_crop(int32_t imageCount, int32_t srcW, int32_t srcH, int32_t samplesPerPixel,
                     int32_t srcRowLength, int32_t bits, int32_t cropW, int32_t cropH, int32_t left,
                     int32_t top, const void* src, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!src || !dst) return -1;
    if (srcW < 5 || srcH < 5 || cropW < 5 || cropH < 5) return -1;
    if (left < 0 || top < 0 || left >= srcW || top >= srcH) return -2;
    // The rectangle must lie inside the image: reading past it would leave
    // the caller's buffer.
    if (int64_t(left) + cropW > srcW || int64_t(top) + cropH > srcH) return -2;
    const bool interleaved = bits == 8 || bits == 16;
    if (imageCount < 1 || (imageCount > 1 && !interleaved)) return 0;
    if (bits != 1 && !interleaved && bits != 32) return 0;
    const int64_t spp = samplesPerPixel, sw = srcW, cw = cropW, ch = cropH;
    if (interleaved && (spp < 1 || int64_t(srcRowLength) < sw * spp)) return -1;
    const int64_t srow = srcRowLength;
    // Copied bit by bit, since neither the left edge nor a packed row start needs to fall on a
    // byte boundary.
    if (bits == 1) {
        const auto* s = static_cast<const uint8_t*>(src);
        auto* d = static_cast<uint8_t*>(dst);
        for (int64_t r = 0; r < ch; ++r)
            for (int64_t c = 0; c < cw; ++c)
                if (get_bit(s, (top + r) * sw + left + c)) set_bit(d, r * cw + c);
        return cropH;
    }
    if (bits == 32) {
        const auto* s = static_cast<const uint8_t*>(src);
        auto* d = static_cast<uint8_t*>(dst);
        for (int64_t r = 0; r < ch; ++r) {
            const uint8_t* rs = s + (top + r) * 4 * sw;
            uint8_t* rd = d + r * 4 * cw;
            for (int64_t p = 0; p < 4; ++p)
                std::memcpy(rd + p * cw, rs + p * sw + left, size_t(cw));
        }
        return cropH;
    }
    const Three t(spp);
    for (int64_t k = 0; k < imageCount; ++k) {
        // The source step between images includes row padding, while the results are packed
        // without any.
        const int64_t so = k * int64_t(srcH) * srow, dof = k * ch * cw * spp;
        for (int64_t r = 0; r < ch; ++r)
            for (int64_t c = 0; c < cw; ++c) {
                const int64_t si = so + (top + r) * srow + (left + c) * spp;
                const int64_t di = dof + (r * cw + c) * spp;
                if (bits == 8)
                    copy3(static_cast<const uint8_t*>(src) + si, t, static_cast<uint8_t*>(dst) + di,
                          t, [](uint8_t v) { return v; });
                else
                    copy3(static_cast<const uint16_t*>(src) + si, t,
                          static_cast<uint16_t*>(dst) + di, t, [](uint16_t v) { return v; });
            }
    }
    return cropH;
}

int32_t preserve_aspect_ratio(int32_t imageCount, int32_t photoW, int32_t photoH,
                              int32_t samplesPerPixel, int32_t bits, int32_t size[2],
                              void* buffer) {
    if (!size || !buffer) return -1;
    if (photoW < 1 || photoH < 1 || size[0] < 1 || size[1] < 1) return -1;
    const int32_t aw = size[0], ah = size[1];
    const float ro = float(photoW) / float(photoH);
    const float ra = float(aw) / float(ah);
    // Ratios are compared as rounded hundredths, so 1.5 becomes 150 and small differences left by
    // alignment don't cause a crop.
    const int32_t po = int32_t(double(ro) * 100.0 + 0.5);
    const int32_t pa = int32_t(double(ra) * 100.0 + 0.5);
    wq_log("orig ratio: %1.4f (%d) vs aligned ratio:  %1.4f (%d)\n", double(ro), po, double(ra),
           pa);
    if (po == pa) return 0;
    int32_t nw, nh;
    // The side that already fits is kept and the other shrinks. Photos of 3000 x 2000 (150)
    // aligned to 3000 x 1900 (158) keep height 1900 and get width 1.5 x 1900 = 2850.
    if (po < pa) {
        nh = ah;
        nw = int32_t(ro * float(ah));
    } else {
        nw = aw;
        nh = int32_t(float(aw) / ro);
    }
    wq_log("---- orig %d x %d  (r: %1.4f)  -> aligned: %d x %d (r: %1.4f)   -> %d x %d\n", photoW,
           photoH, double(ro), aw, ah, double(ra), nw, nh);
    const int64_t imageBytes = int64_t(aw) * samplesPerPixel * bits * ah / 8;
    // Whole bytes: a one-bit crop whose size is not a multiple of 8 still
    // fills part of its last byte.
    const int64_t blockBytes = (int64_t(samplesPerPixel) * bits * nh * nw + 7) / 8;
    auto* base = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < imageCount; ++i) {
        std::vector<uint8_t> block;
        try {
            // The zero fill is needed: mask crops only set bits, and samples that copy3 passes
            // over would otherwise be undefined when the block is copied back.
            block.assign(size_t(blockBytes > 0 ? blockBytes : 0), 0);
        } catch (const std::bad_alloc&) {
            return -4;
        }
        const int32_t rows = extract_crop(1, aw, ah, samplesPerPixel, samplesPerPixel * aw, bits,
                                          nw, nh, 0, 0, base + i * imageBytes, block.data());
        wq_log("cropping aligned image %d   %d x %d (ratio: %1.4f)  ->  %d x %d (ratio: %1.4f)\n",
               i, aw, ah, double(ra), nw, nh, double(float(nw) / float(nh)));
        // Apart from the buffer pointers each call gets the same arguments, so a refusal comes at
        // the first image, before the buffer is changed.
        if (rows < 1) return nw;
        // Every crop is smaller than its image, so block i never reaches the
        // images not yet cropped.
        std::memcpy(base + i * blockBytes, block.data(), size_t(blockBytes));
    }
    // Set only after the last image is packed, so an early return leaves the old size in place.
    size[0] = nw;
    size[1] = nh;
    return nw;
}

int64_t histo4preview(int32_t width, int32_t height, int32_t samplesPerPixel, const uint8_t* pixels,
                      int32_t histo[1024]) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!pixels || !histo || samplesPerPixel < 1 || width < 1 || height < 1) return 0;
    const int64_t n = int64_t(width) * height, spp = samplesPerPixel;
    const Three t(spp);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + i * spp;
        const int32_t r = p[t.p[0]], g = p[t.p[1]], b = p[t.p[2]];
        // The weights add up to 256, so grey keeps its value and white gives 255. A pixel of 200,
        // 100, 50 gives 30050 >> 8 = 117 and counts in entries 117, 456, 612 and 818.
        int32_t lum = (54 * r + 183 * g + 19 * b) >> 8;
        if (lum > 255) lum = 255;
        ++histo[lum];
        ++histo[256 + r];
        ++histo[512 + g];
        ++histo[768 + b];
    }
    return n;
}

int32_t histo_max4display(int32_t total, const int32_t histo[256]) {
    int32_t m = 1;
    if (!histo) return m;
    // Bins at or above this limit are ignored, so one large flat area doesn't squash the rest of
    // the display. With total 1000 the limit is 50, and bins of 10, 49 and 300 give 49.
    const int64_t t = int64_t(double(float(total)) * 0.05);
    for (int k = 0; k < 256; ++k)
        if (histo[k] > m && histo[k] < t) m = histo[k];
    return m;
}

int32_t log_histo(uint64_t count, int32_t bins, const float* values, int32_t* histo, float low,
                  float high) {
    // Written as a negated comparison so that a NaN limit is refused as well.
    if (!(low < high) || bins < 1 || !histo || (count > 0 && !values)) return -1;
    // With bins - 1 in the scale, a value equal to high falls in the last bin: for 0 to 4 in 5
    // bins, 3.9 goes to bin 3 and 4 to bin 4. No logarithm is taken here.
    const float scale = float(bins - 1) / (high - low);
    for (uint64_t i = 0; i < count; ++i) {
        const float t = (values[i] - low) * scale;
        int32_t bin;
        // The range is tested before the conversion, because converting a NaN or an out-of-range
        // float to an integer is undefined. The negated test sends NaN to bin 0.
        if (!(t >= 0.0f))
            bin = 0;
        else if (t >= float(bins))
            bin = bins - 1;
        else
            bin = int32_t(t);
        if (bin > bins - 1) bin = bins - 1;
        ++histo[bin];
    }
    return 1;
}

int64_t percentile(uint64_t total, int32_t bins, const int32_t* histo, float fraction) {
    if (bins < 1 || !histo) return 0;
    const float product = float(total) * fraction;
    // The bound lies just under 2^64, so the conversion can't overflow; larger products saturate.
    const uint64_t target =
        product > 0.0f ? (product < 1.8e19f ? uint64_t(product) : UINT64_MAX) : 0;
    int64_t sum = 0;
    for (int32_t k = 0; k < bins; ++k) {
        sum += histo[k];
        // The sign test comes first because a negative sum would turn into a huge unsigned number.
        // For bins 10, 20, 70 with total 100 and fraction 0.25 the target is 25, and the sum 30
        // passes it at bin 1. Fraction 0 gives the first bin where the sum is positive.
        if (sum > 0 && uint64_t(sum) > target) return k;
    }
    return bins;
}

}  // extern "C"
