/*
 * Marks pixels of a bracketed set that do not follow from the next shorter exposure, and packs
 * them into a bit mask. Brightness cut-offs decide where a pixel is usable; neighbours in order of
 * exposure time are then compared pixel by pixel into a byte map of 0 or 255. That map is level 0
 * of a pyramid, which is reduced, widened at its coarsest level and expanded back before the final
 * threshold. The cut-offs must be taken before the time estimate reuses the code array, and the
 * mask is first touched after the last error return. Only the thread count outlives a call.
 */
#include "wq_ghost_detect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_deghost_pyramid.h"
#include "wq_expo.h"
#include "wq_memory.h"
#include "wq_parallel_rows.h"
#include "wq_workdiv.h"
#include "wq_vector_state.h"

namespace {

// Limits on the luma scale 54 r + 183 g + 19 b of 8-bit samples, so 0..65280. A pixel below lower
// is too dark for its colour to count; one above upper is near saturation.
struct Cutoffs {
    int lower, upper;
};

// With b = code / 256, lower falls from 10240 to 2560 as b rises to 150: b = 95 gives 55 x 7680 /
// 110 + 2560 = 6400. From b = 200 upper falls towards 56320: b = 225 gives 58880.
Cutoffs cutoffs_of(int code) {
    const int b = code >> 8;
    Cutoffs c;
    if (b <= 150) {
        c.lower =
            b < 41 ? 10240 : static_cast<int>(static_cast<float>((150 - b) * 7680) / 110.0 + 2560);
        c.upper = 61440;
    } else {
        c.lower = 2560;
        if (b < 200)
            c.upper = 61440;
        else if (b > 249)
            c.upper = 56320;
        else
            c.upper = static_cast<int>(static_cast<float>((200 - b) * 5120) / 50.0 + 61440);
    }
    return c;
}

float dark_factor(int o) {
    double d;
    if (o < 11)
        d = 3.0;
    else if (o <= 20)
        d = 4.0 - 0.1 * o;
    else if (o <= 40)
        d = 2.5 - 0.025 * o;
    else if (o <= 60)
        d = 2.1 - 0.015 * o;
    else
        d = 1.0;
    return static_cast<float>(d);
}

// Number of halvings, so the pyramid has one level more. A longer side of 3999 is halved four
// times, rounding up, to 250; one of 4000 five times, to 125.
int level_count(int w, int h) {
    const int side = w > h ? w : h;
    if (side < 1000) return 2;
    if (side < 2000) return 3;
    if (side < 4000) return 4;
    if (side < 8000) return 5;
    return 6;
}

// Predicts each pixel from the same pixel of the next shorter exposure and averages the errors
// over the usable pairs. A pixel's result depends on no other pixel, so bands can run on separate
// threads.
template <typename S>
void difference_map(int n, int64_t npix, int spp, int shift, int channelOrder,
                    const std::vector<int>& order, const std::vector<float>& ratio,
                    const std::vector<Cutoffs>& cut, int T, const S* src, uint8_t* diff,
                    int64_t first, int64_t end) {
    const int rI = channelOrder ? spp - 1 : 0;
    const int gI = (spp - 1) / 2;
    const int bI = channelOrder ? 0 : spp - 1;
    const int64_t plane = npix * spp;
    // dark_factor of every brightness code o (5 .. 255 occur), so that the
    // loop below reads it instead of computing it per pixel.
    float dark[256];
    for (int o = 0; o < 256; ++o) dark[o] = dark_factor(o);
    for (int64_t i = first; i < end; ++i) {
        float sum[3] = {0, 0, 0};
        float wsum = 0;
        int count = 0;
        int prev[3] = {0, 0, 0};
        int K = 0;
        for (int J = 0; J < n; ++J) {
            const S* px = src + int64_t(order[J]) * plane + i * spp;
            const int own[3] = {int(px[rI]) >> shift, int(px[gI]) >> shift, int(px[bI]) >> shift};
            const int Yown = 54 * own[0] + 183 * own[1] + 19 * own[2];
            if (J > 0) {
                const Cutoffs& cp = cut[order[J - 1]];
                const Cutoffs& cc = cut[order[J]];
                const bool prevLow = K < cp.lower, curLow = Yown < cc.lower;
                bool compare = false;
                int cur[3] = {own[0], own[1], own[2]};
                int pv[3] = {prev[0], prev[1], prev[2]};
                int Kc = K;
                if (prevLow && curLow) {
                    compare = false;
                } else if (!prevLow && !curLow) {
                    // Two pixels above their upper limits say nothing about movement. With just
                    // one above, the pair still counts, since the prediction is capped at 255 as
                    // well.
                    compare = !(K > cp.upper && Yown > cc.upper);
                } else {
                    // One of the pair is too dark to trust its colour: compare
                    // brightness only.
                    const int Y = Yown < 512 ? 512 : Yown;
                    Kc = K < 512 ? 512 : K;
                    for (int c = 0; c < 3; ++c) {
                        cur[c] = Y / 256;
                        pv[c] = Kc / 256;
                    }
                    compare = true;
                }
                if (compare) {
                    int o = Kc >> 8;
                    // The floor of 5 keeps a nearly black pixel from predicting almost nothing. Kc
                    // stays as it was, so the weight below still reflects the real darkness.
                    if (o < 5) {
                        o = 5;
                        pv[0] = pv[1] = pv[2] = 5;
                    }
                    const float N = ratio[J - 1] * (o < 256 ? dark[o] : dark_factor(o));
                    float g = static_cast<float>(Kc) / static_cast<float>(cp.lower);
                    if (g > 1.0f) g = 1.0f;
                    for (int c = 0; c < 3; ++c) {
                        float predicted = static_cast<float>(pv[c]) * N;
                        if (predicted > 255.0f) predicted = 255.0f;
                        // Example: K = 1000, lower 2560, Yown = 20000, ratio 1.88. Then cur = 78,
                        // pv = 5, N = 5.64, predicted = 28.2 and g = 0.39, so 0.39 x 49.8 is added
                        // per channel.
                        sum[c] += g * std::fabs(static_cast<float>(cur[c]) - predicted);
                    }
                    wsum += g;
                    ++count;
                }
            }
            // Updated even when the pair was skipped, so a comparison is between direct neighbours
            // in time.
            prev[0] = own[0];
            prev[1] = own[1];
            prev[2] = own[2];
            K = Yown;
        }
        float D = 0;
        // A mean weight of 0.25 or less means the evidence is too dark, and D stays 0. The example
        // pair alone gives D = 3 x 49.8 = 149, halved to 74: a candidate for T = 70 but not for T
        // = 80.
        if (count > 0 && wsum / static_cast<float>(count) > 0.25f)
            D = sum[0] / wsum + sum[1] / wsum + sum[2] / wsum;
        diff[i] = (static_cast<int>(D) / 2 > T) ? 255 : 0;
    }
}

// Spreads non-zero values of the top level by one pixel, first along rows
// and then along columns. False (the level unchanged) when its copy cannot
// be had.
bool widen(int w, int h, uint8_t* level, int threads) {
    std::vector<uint8_t> copy;
    try {
        copy.resize(size_t(w) * size_t(h));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int pass = 0; pass < 2; ++pass) {
        tv::parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y)
                for (int x = 0; x < w; ++x) {
                    const int64_t i = int64_t(y) * w + x;
                    const bool horiz = pass == 0;
                    const bool hasNext = horiz ? x + 1 < w : y + 1 < h;
                    const bool hasPrev = horiz ? x > 0 : y > 0;
                    const int64_t step = horiz ? 1 : w;
                    // A non-zero next neighbour wins over the previous one and over the pixel
                    // itself, so this is no maximum: a row 0 9 5 0 becomes 9 5 9 5.
                    uint8_t v = level[i];
                    if (hasNext && level[i + step])
                        v = level[i + step];
                    else if (hasPrev && level[i - step])
                        v = level[i - step];
                    copy[size_t(i)] = v;
                }
        });
        // Copied back only after the whole pass. Writing in place would let a value travel further
        // than one pixel and make the result depend on the bands.
        std::memcpy(level, copy.data(), copy.size());
    }
    return true;
}

tv::ThreadSetting g_threads;

}  // namespace

extern "C" {

int wq_ghost_detect(const float* params, int n, int w, int h, int spp, int bps, float evGuess,
                    int channelOrder, float* deltaT, const void* src, unsigned char* mask) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!params || !deltaT || !src || !mask) return -1;
    if (n < 1 || w < 0 || h < 0 || spp < 1) return -1;
    const int64_t npix = int64_t(w) * h;
    const int64_t result = (npix + 7) & ~int64_t(7);
    // Checked in 64 bits first, because w * spp is later computed as int and the result is
    // returned as int.
    if (result > INT_MAX || npix * spp > INT_MAX / 2 || int64_t(w) * spp > INT_MAX) return -1;
    if (bps != 8 && bps != 16) return -2;
    if (npix < 1) return 0;

    const int T = static_cast<int>(params[0]);
    const int L = T <= 69 ? static_cast<int>(0.6 * T - 27) : 15;

    // The candidates go straight into level 0 of the pyramid below. It
    // comes from calloc: fresh pages the system has cleared already, first
    // touched on the threads. Without it there is no mask: the candidates
    // alone are not the mask the smoothing makes, and a merge with them
    // would differ from the one asked for.
    const int nl = level_count(w, h);
    // Levels lie one behind another in a single block, sizes rounded up. A 5 x 3 image with two
    // halvings has levels 5 x 3, 3 x 2 and 2 x 1 at offsets 0, 15 and 21, 23 bytes in total.
    std::vector<int> lw(size_t(nl) + 1), lh(size_t(nl) + 1);
    std::vector<int64_t> off(size_t(nl) + 1);
    lw[0] = w;
    lh[0] = h;
    off[0] = 0;
    for (int l = 1; l <= nl; ++l) {
        lw[l] = (lw[l - 1] + 1) / 2;
        lh[l] = (lh[l - 1] + 1) / 2;
        off[l] = off[l - 1] + int64_t(lw[l - 1]) * lh[l - 1];
    }
    const int64_t total = off[nl] + int64_t(lw[nl]) * lh[nl];
    // Memory from calloc must go back through free, not delete[]; the owner does this on every
    // return path.
    struct FreeBytes {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], FreeBytes> levels(
        static_cast<uint8_t*>(std::calloc(size_t(total), 1)));
    if (!levels) return -4;
    tv::advise_huge_pages(levels.get(), size_t(total), size_t(32) << 20);
    uint8_t* const diff = levels.get();
    std::vector<int> codes, order;
    std::vector<float> ratio, times;
    std::vector<Cutoffs> cut;
    try {
        codes.resize(size_t(n));
        order.resize(size_t(n));
        ratio.resize(size_t(n));
        cut.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return -4;
    }

    // Read once, so a change of the setting during the call does not affect it.
    const int threads = g_threads.get();
    tv::expo::mediane_images(threads, n, w, h, w * spp, spp, bps, src, codes.data());
    for (int k = 0; k < n; ++k) cut[size_t(k)] = cutoffs_of(codes[size_t(k)]);
    // The estimate works on a copy; deltaT changes only when an estimate was made.
    times.assign(deltaT, deltaT + n);
    if (evGuess > -0.5f && n > 1) {
        tv::expo::mean_levels(threads, n, w, h, w * spp, spp, bps, src, codes.data());
        guess_ev(0, n, codes.data(), times.data(), evGuess);
        std::memcpy(deltaT, times.data(), sizeof(float) * size_t(n));
    }
    // Comes before the division and the power below, which need finite times above 0.
    for (float t : times)
        if (!(std::isfinite(t) && t > 0.0f)) return -1;

    fClassementCroissant(n, times.data(), order.data());
    // Gain from one exposure to the next on the scale of the samples: four times the exposure time
    // gives about 1.88. Only the first n - 1 entries are used.
    for (int j = 0; j + 1 < n; ++j)
        ratio[size_t(j)] = static_cast<float>(
            std::pow(double(times[size_t(order[j + 1])]) / double(times[size_t(order[j])]),
                     0.4545454680919647));

    tv::parallel_rows(threads, 0, npix, [&](int64_t first, int64_t end) {
        if (bps == 8)
            difference_map(n, npix, spp, 0, channelOrder, order, ratio, cut, T,
                           static_cast<const uint8_t*>(src), diff, first, end);
        else
            difference_map(n, npix, spp, 8, channelOrder, order, ratio, cut, T,
                           static_cast<const uint16_t*>(src), diff, first, end);
    });

    // Smooth and widen the candidates through a small pyramid so that the
    // mask covers whole moving objects rather than their noisy edges.
    const uint8_t* level0 = diff;
    for (int l = 0; l < nl; ++l)
        tv::deghost_reduce(threads, lw[l], lh[l], lw[l + 1], lh[l + 1], 1, 8, 0, off[l], off[l + 1],
                           levels.get());
    // One pixel here stands for a square of 2^nl image pixels a side, 16 for nl = 4, so this small
    // step widens the mask considerably.
    if (!widen(lw[nl], lh[nl], levels.get() + off[nl], threads)) return -4;
    for (int l = nl - 1; l >= 0; --l)
        tv::deghost_expand8(threads, lw[l], lh[l], lw[l + 1], lh[l + 1], 0,
                            levels.get() + off[l + 1], levels.get() + off[l]);
    // Whole mask bytes per band, so that no two threads share a byte.
    tv::parallel_rows(threads, 0, (npix + 7) / 8, [&](int64_t b0, int64_t b1) {
        // The last byte may be partial: 20 pixels take 3 bytes, and the loop stops at 20 rather
        // than 24.
        const int64_t end = std::min(npix, b1 * 8);
        for (int64_t i = b0 * 8; i < end; ++i)
            if (level0[i] > L) mask[i >> 3] |= static_cast<unsigned char>(0x80 >> (i & 7));
    });
    return static_cast<int>(result);
}

int wq_ghost_detect_set_threads(int threads) {
    return g_threads.set(threads);
}

}  // extern "C"
