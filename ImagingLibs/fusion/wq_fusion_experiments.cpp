/*
 * Smooths 8-bit planes, marks edges with a Laplacian pyramid and merges several photographs by
 * weights looked up from smoothed luma. The pieces chain: the ray mean consumes a mask, the
 * pyramid function builds that mask and finishes by calling the ray mean, and the first
 * combination runs the pyramid function on the luma of each photograph before averaging. The
 * second combination takes another path, splitting the channels into nine scales and merging them
 * scale by scale. No state outlives a call, and output is written only after arguments are checked
 * and smoothing has finished.
 */
#include "wq_fusion_experiments.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <vector>

#include "wq_fusion_intensive.h"
#include "wq_fusion_pyramid.h"
#include "wq_fusion_two.h"
#include "wq_preview.h"
#include "wq_resample.h"
#include "wq_log.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Takes a value already converted to an integer, so the caller chooses the rounding: the two
// smoothing filters truncate, while wq_combi_test rounds to nearest before calling.
uint8_t clamp_byte(int32_t v) {
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Whether pixel (x, y) is one of the traced samples of the smoothing tests.
bool traced(int32_t x, int32_t y, int32_t r, int32_t w, int32_t h) {
    const int32_t qw = w / 4, qh = h / 4;
    // The tests for qw and qh come first because the modulo would otherwise divide by zero. With a
    // 40 x 40 plane and r = 3, columns and rows 3, 13, 23 and 33 are traced; an r of 10 or more
    // matches nothing there.
    return qw > 0 && qh > 0 && x % qw == r && y % qh == r;
}

// The argument p sets how steeply weights fall away from mid-grey. With p = 0 the factor is 10, so
// entry 0 is exp(-2.5), about 0.082, while entries 127 and 128 are almost 1.
std::vector<float> luma_weights(float p) {
    std::vector<float> t(256);
    const float f = float(p * 0.8 + 10);
    for (int i = 0; i < 256; ++i) {
        const float d = float(i) / 255 - 0.5f;
        t[size_t(i)] = float(std::exp(-(d * d) * f));
    }
    return t;
}

// An offset from the centre pixel. A point with counted false stays in its ray because it must
// still test the mask; only its sample is left out of the mean.
struct RayPoint {
    int32_t dx, dy;
    bool counted;
};

// The rays of wq_smooth_test2: r points each, duplicates of the ray before
// dropped or left uncounted.
std::vector<RayPoint> make_rays(int32_t r, int32_t* kept, int32_t* most, float* step) {
    // r x sin(a) = 1, so the ends of neighbouring rays lie about one pixel apart. r must be 1 or
    // more, which the caller checks; at 0 the quotient has no arcsine.
    const float a = float(std::asin(1.0 / r));
    // The nominal number of rays: r = 20 gives a step of about 0.05002 and 126 rays. The loop
    // below can run one step more than this rounded count, which the reserve of b + 2 rays covers.
    const int32_t b = int32_t(kTwoPi / a + 0.5);
    std::vector<RayPoint> rays;
    rays.reserve(size_t(b + 2) * size_t(r));
    std::vector<RayPoint> ray(static_cast<size_t>(r));
    int32_t count = 0;
    for (double t = 0; t < kTwoPi; t += a) {
        const double c = std::cos(t), s = std::sin(t);
        for (int32_t j = 1; j <= r; ++j)
            ray[size_t(j - 1)] = {int32_t(std::lround(c * j)), int32_t(std::lround(s * j)), true};
        if (count > 0) {
            const RayPoint* prev = rays.data() + size_t(count - 1) * size_t(r);
            // Rays are compared by their last point alone: if it rounds to the same pixel as that
            // of the last kept ray, the whole ray is dropped and count does not advance.
            if (prev[r - 1].dx == ray[size_t(r - 1)].dx && prev[r - 1].dy == ray[size_t(r - 1)].dy)
                continue;
            // Compares with all points of the last kept ray, whatever their own flags, because
            // near the centre the same pixel can sit at a different index. Earlier rays are not
            // consulted.
            for (auto& pt : ray)
                for (int32_t j = 0; j < r; ++j)
                    if (prev[j].dx == pt.dx && prev[j].dy == pt.dy) pt.counted = false;
        }
        // Kept rays lie end to end, so ray k starts at k x r. Both the prev pointer above and
        // wq_smooth_test2 rely on that layout.
        rays.insert(rays.end(), ray.begin(), ray.end());
        ++count;
    }
    *kept = count;
    *most = b;
    *step = a;
    return rays;
}

// Halves with rounding up, once per level, and has to agree with the level sizes of the pyramid.
// For 33 the levels are 33, 17, 9, 5, 3, 2, 1.
int32_t level_w(int32_t w, int32_t level) {
    for (int32_t l = 0; l < level; ++l) w = w / 2 + w % 2;
    return w;
}

}  // namespace

extern "C" {

// Builds a summed-area table in one pass, then gets any window sum from four table entries, so the
// cost per pixel does not grow with r.
int32_t wq_smooth_test(const void*, int32_t r, const void*, int32_t w, int32_t h, const void*,
                       const uint8_t* src, uint8_t* dst) {
    if (!src || !dst || w < 1 || h < 1 || r < 0) return -1;
    // Summed-area table: the integer sums are exact, and below 2^24 they
    // equal the single-precision running sum.
    const int64_t W = w + 1;
    std::vector<int64_t> sat;
    try {
        // The table has one extra row and column at the top and left. They stay zero, so windows
        // touching those borders need no special case.
        sat.assign(size_t(W) * size_t(h + 1), 0);
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
    for (int32_t y = 0; y < h; ++y) {
        int64_t row = 0;
        for (int32_t x = 0; x < w; ++x) {
            row += src[int64_t(y) * w + x];
            // The entry above already covers the earlier rows; adding the running sum of this row
            // up to x completes the rectangle from the origin through (x, y).
            sat[size_t((y + 1) * W + x + 1)] = sat[size_t(y * W + x + 1)] + row;
        }
    }
    for (int32_t y = 0; y < h; ++y) {
        const int32_t y0 = y - r < 0 ? 0 : y - r, y1 = y + r > h - 1 ? h - 1 : y + r;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = x - r < 0 ? 0 : x - r, x1 = x + r > w - 1 ? w - 1 : x + r;
            // Bottom-right minus the part above minus the part to the left, plus the corner that
            // was subtracted twice. For pixel (0, 0) with r = 1 in a 5 x 5 plane, the window is
            // columns and rows 0..1 and the count is 4 instead of 9.
            const int64_t s = sat[size_t((y1 + 1) * W + x1 + 1)] - sat[size_t(y0 * W + x1 + 1)] -
                              sat[size_t((y1 + 1) * W + x0)] + sat[size_t(y0 * W + x0)];
            const int32_t cnt = (x1 - x0 + 1) * (y1 - y0 + 1);
            // The count is at least 1 because the window holds its own pixel. The cast truncates:
            // a sum of 11 over 4 pixels gives 2.
            const uint8_t v = clamp_byte(int32_t(float(s) / float(cnt)));
            dst[int64_t(y) * w + x] = v;
            if (traced(x, y, r, w, h))
                wq_log("%d %d  cnt: %d       %d  ->  %d\n", x, y, cnt, src[int64_t(y) * w + x], v);
        }
    }
    return h;
}

// Builds the rays once as offsets, then walks the same table from each pixel. The walk goes
// outward along a ray, so a zero in the mask hides what lies behind it in that direction.
int32_t wq_smooth_test2(const void*, int32_t r, int32_t w, int32_t h, const uint8_t* src,
                        const uint8_t* mask, uint8_t* dst) {
    if (!src || !mask || !dst || w < 1 || h < 1 || r < 1) return -1;
    std::vector<RayPoint> rays;
    int32_t kept = 0, most = 0;
    float a = 0;
    try {
        rays = make_rays(r, &kept, &most, &a);
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
    wq_log("-- radius%d:  delta: %1.2f  %1.2f   -  cntAngle:  %d  of  %d\n", r, a,
           a * 180.0 / 3.14159265358979, kept, most);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int64_t sum = 0;
            int32_t cnt = 0;
            for (int32_t k = 0; k < kept; ++k) {
                const RayPoint* ray = rays.data() + size_t(k) * size_t(r);
                for (int32_t j = 0; j < r; ++j) {
                    const int32_t px = x + ray[j].dx, py = y + ray[j].dy;
                    // The bounds test must precede the mask lookup, which would otherwise index
                    // outside the plane. A point off the plane adds nothing to the mean.
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    const int64_t i = int64_t(py) * w + px;
                    // Tested before the counted flag, so an uncounted point can also end the ray.
                    // If the third point has mask 0, only the first two can contribute; the
                    // blocking point itself never does.
                    if (mask[i] == 0) break;
                    if (ray[j].counted) {
                        sum += src[i];
                        ++cnt;
                    }
                }
            }
            // The count is 0 when, for example, mask zeros block the first point of all rays; the
            // result is then 0 rather than a division by zero. The centre is in no ray, so its own
            // value does not serve as a fallback.
            const uint8_t v = cnt ? clamp_byte(int32_t(float(sum) / float(cnt))) : 0;
            dst[int64_t(y) * w + x] = v;
            if (traced(x, y, r, w, h))
                wq_log("%d %d  cnt: %d       %d  ->  %d\n", x, y, cnt, src[int64_t(y) * w + x], v);
        }
    return h;
}

// Works in three stages: fill the pyramid and keep the difference between each level and its
// upsampled successor, compare levels 0 and 3 to draw the mask, then smooth level 0 behind that
// mask. The caller's pyramid buffer is both input and working space.
int32_t wq_lapl_test(const void*, int32_t, int32_t, int32_t w, int32_t h, int32_t, uint8_t* pyramid,
                     uint8_t* dst) {
    if (!pyramid || !dst || w < 1 || h < 1) return -1;
    constexpr int32_t kLevels = 6;
    // Level 5 must still be at least 2 wide and high. A side of 33 shrinks to 2 at level 5 and
    // passes; a side of 32 shrinks to 1 and is refused.
    if (level_w(w, kLevels - 1) < 2 || level_w(h, kLevels - 1) < 2) return -1;
    const int64_t lapLen = fusion_level_offset(w, h, 1, kLevels);
    // Level 6 has no Laplacian of its own but is needed to compute that of level 5, so its samples
    // count towards the space required in the pyramid.
    const int64_t end = lapLen + int64_t(level_w(w, kLevels)) * level_w(h, kLevels);
    if (end > int64_t(pyram_len2(w, h))) return -1;

    std::vector<int16_t> lap;
    std::vector<float> coarse, fine;
    std::vector<uint8_t> edges;
    try {
        lap.resize(size_t(lapLen));
        // Sized for the largest use, level 1 here and level 0 for fine; later passes use only the
        // front of both buffers.
        coarse.resize(size_t(level_w(w, 1)) * size_t(level_w(h, 1)));
        fine.resize(size_t(w) * size_t(h));
        edges.resize(size_t(w) * size_t(h));
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }

    for (int32_t p = 0; p < kLevels; ++p) {
        const int32_t wl = level_w(w, p), hl = level_w(h, p);
        const int32_t wl1 = level_w(w, p + 1), hl1 = level_w(h, p + 1);
        const int64_t off = fusion_level_offset(w, h, 1, p);
        const int64_t off1 = fusion_level_offset(w, h, 1, p + 1);
        wq_log("== lapl nivo%d   %d x %d  ->  %d x %d  -   %d  ->  %d  - r:  %d\n", p, wl, hl, wl1,
               hl1, int32_t(off), int32_t(off1), 1 << p);
        // Has to run before the copy below, which reads the coarser level at off1. The next pass
        // then takes that level as its finer one, so the levels must go in ascending order.
        if (fusion21a(wl, hl, wl1, hl1, 1, 8, 0, off, off1, pyramid) < 0) return -1;
        const int64_t n1 = int64_t(wl1) * hl1, n0 = int64_t(wl) * hl;
        for (int64_t i = 0; i < n1; ++i) coarse[size_t(i)] = pyramid[off1 + i];
        if (wq_upsample(wl, hl, wl1, hl1, 1, 323, 0, coarse.data(), fine.data()) <= 0) return -1;
        // Laplacian values sit at the same offsets as the pyramid samples, which is why off3 can
        // index lap later. A sample of 100 against an upsampled 96.6 is stored as 3.
        for (int64_t i = 0; i < n0; ++i)
            lap[size_t(off + i)] = int16_t(std::lround(float(pyramid[off + i]) - fine[size_t(i)]));
    }

    const int32_t w3 = level_w(w, 3), h3 = level_w(h, 3);
    const int64_t off3 = fusion_level_offset(w, h, 1, 3);
    wq_log("Refining  comparing from level: %d  %d x %d  -   PositInitLevel4Compare: %d\n", 3, w3,
           h3, int32_t(off3));
    for (int32_t y = 0; y < h; ++y) {
        const float fy = float(y) / 8.0f;
        // One level-3 sample spans 8 pixels: row 20 gives 2.5, hence rows 2 and 3 in equal parts.
        // y0 cannot pass the last row because h3 is h / 8 rounded up; y1 can, so it is clamped.
        const int32_t y0 = int32_t(fy), y1 = y0 + 1 < h3 ? y0 + 1 : h3 - 1;
        const float ay = fy - float(y0);
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = int64_t(y) * w + x;
            const int32_t m = lap[size_t(i)];
            edges[size_t(i)] = 255;
            // Squaring tests both signs at once: 12 gives 144 and leaves the pixel open, 13 gives
            // 169 and sends it on to the level-3 comparison.
            if (m * m <= 156) continue;
            const float fx = float(x) / 8.0f;
            const int32_t x0 = int32_t(fx), x1 = x0 + 1 < w3 ? x0 + 1 : w3 - 1;
            const float ax = fx - float(x0);
            const int32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
            const float ws[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
            float sum = 0, wsum = 0;
            for (int k = 0; k < 4; ++k) {
                const int32_t d = lap[size_t(off3 + int64_t(ys[k]) * w3 + xs[k])];
                // Coefficients that are zero or of opposite sign are left out of both sums, so
                // they do not dilute the mean. With m = 20 and equally weighted neighbours 16, 16,
                // -30 and 0, the mean is 8 / 0.5 = 16, and 256 > 156 makes an edge.
                if ((d > 0) != (m > 0) || d == 0) continue;
                sum += ws[k] * float(d);
                wsum += ws[k];
            }
            // With no neighbour of matching sign the mean is 0, so the pixel keeps its 255 and
            // does not stop rays.
            const float mean = wsum > 0 ? sum / wsum : 0.0f;
            if (mean * mean > 156.0f) edges[size_t(i)] = 0;
        }
    }
    // The image is the first w x h bytes of the pyramid, so the pyramid pointer serves directly as
    // the source plane. An allocation failure inside comes back as -4.
    const int32_t rc = wq_smooth_test2(nullptr, 20, w, h, pyramid, edges.data(), dst);
    return rc < 0 ? rc : h;
}

// First fills one smoothed luma plane per photograph, then makes a single pass over the output
// pixels. Since wq_lapl_test does the smoothing, its minimum plane size applies here too.
int32_t wq_combi_test_newep(const void*, const void*, int32_t n, int32_t w, int32_t h,
                            int32_t outRowStride, float p, float saturation, int32_t spp,
                            int32_t inBits, int32_t outBits, const void* src, void* out) {
    if (!src || !out || n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (int64_t(outRowStride) < int64_t(w) * spp) return -1;
    if ((inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16)) return -2;
    if (inBits == 16 && outBits == 8) return -2;

    const int64_t plane = int64_t(w) * h, photo = plane * spp;
    std::vector<uint8_t> planes, pyr;
    try {
        planes.resize(size_t(n) * size_t(plane));
        // One pyramid buffer serves all photographs in turn: level 0 is overwritten with the next
        // luma and the coarser levels are rebuilt from it.
        pyr.resize(size_t(pyram_len2(w, h)));
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
    // With one sample per pixel all three roles fall on sample 0, and as 54 + 183 + 19 = 256 the
    // luma equals that sample for 8-bit input. With four samples the roles are 0, 1 and 3.
    const int32_t ig = (spp - 1) / 2, ib = spp - 1;
    for (int32_t k = 0; k < n; ++k) {
        for (int64_t i = 0; i < plane; ++i) {
            const int64_t s = k * photo + i * spp;
            if (inBits == 8) {
                const uint8_t* px = static_cast<const uint8_t*>(src) + s;
                pyr[size_t(i)] = uint8_t((54 * px[0] + 183 * px[ig] + 19 * px[ib]) >> 8);
            } else {
                const uint16_t* px = static_cast<const uint16_t*>(src) + s;
                const int32_t y = 54 * px[0] + 183 * px[ig] + 19 * px[ib];
                // The largest sum, 65535 x 256 = 16776960, fits in 32 bits and is above the bound,
                // giving 255.
                pyr[size_t(i)] = y >= 0xFF0000 ? 255 : uint8_t(y >> 16);
            }
        }
        const int32_t rc =
            wq_lapl_test(nullptr, 0, 0, w, h, 0, pyr.data(), planes.data() + k * plane);
        if (rc < 0) return rc;
    }

    const std::vector<float> table = luma_weights(p);
    const float top = outBits == 8 ? 255.0f : 65535.0f;
    // Only the widening case scales: 8-bit white becomes 255 x 256 = 65280, slightly below top.
    const float scale = (inBits == 8 && outBits == 16) ? 256.0f : 1.0f;
    const float satFactor = float(saturation * 0.1 + 1);
    std::vector<float> acc(static_cast<size_t>(spp));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = int64_t(y) * w + x;
            float wsum = 0;
            for (auto& a : acc) a = 0;
            for (int32_t k = 0; k < n; ++k) {
                const float wk = table[planes[size_t(k * plane + i)]];
                wsum += wk;
                const int64_t s = k * photo + i * spp;
                for (int32_t c = 0; c < spp; ++c) {
                    const float v = inBits == 8 ? float(static_cast<const uint8_t*>(src)[s + c])
                                                : float(static_cast<const uint16_t*>(src)[s + c]);
                    acc[size_t(c)] += wk * v * scale;
                }
            }
            // Dividing once after the loop turns the sums into means. It needs a non-zero weight
            // from at least one photograph; with p = 0 the smallest table entry is about 0.082.
            for (auto& a : acc) a /= wsum;
            // From three samples up, the indices 0, ig and ib are distinct, so the write-back
            // below does not overwrite one role with another. Other samples keep their plain mean.
            if (saturation != 0 && spp >= 3) {
                float hue, sat, light;
                rgb_to_hsl(acc[0] / top, acc[size_t(ig)] / top, acc[size_t(ib)] / top, &hue, &sat,
                           &light);
                sat *= satFactor;
                // The factor can push the value past full saturation: with saturation 5 it is 1.5,
                // so 0.8 would become 1.2.
                if (sat > 1) sat = 1;
                float r, g, b;
                hsl_to_rgb(hue, sat, light, &r, &g, &b);
                acc[0] = r * top;
                acc[size_t(ig)] = g * top;
                acc[size_t(ib)] = b * top;
            }
            // Only output rows follow outRowStride; source rows are packed. Samples between w x
            // spp and the stride are left untouched.
            const int64_t o = int64_t(y) * outRowStride + int64_t(x) * spp;
            for (int32_t c = 0; c < spp; ++c) {
                float v = acc[size_t(c)];
                // Clamping comes before the integer casts because converting an out-of-range float
                // is undefined. The casts then truncate.
                v = v < 0 ? 0 : (v > top ? top : v);
                if (outBits == 8)
                    static_cast<uint8_t*>(out)[o + c] = uint8_t(v);
                else
                    static_cast<uint16_t*>(out)[o + c] = uint16_t(v);
            }
        }
    return h;
}

// Prepares three smoothed luma planes per photograph, splits the channels into scales, then adds
// up the weighted scales. All scales stay in memory together, since merging one scale needs that
// scale from all photographs.
int32_t wq_combi_test(const void*, int32_t spatialRadius, int32_t n, int32_t w, int32_t h,
                      int32_t outRowStride, float p, int32_t spp, int32_t inBits, const void*,
                      const uint8_t* src, uint8_t* out) {
    if (!src || !out || n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (int64_t(outRowStride) < int64_t(w) * spp) return -1;
    if (inBits != 8) return -2;
    constexpr int32_t kScales = 9;
    const int64_t plane = int64_t(w) * h, photo = plane * spp;
    wq_log("wq_combi_test %d x %d  - spatialRadius: %d  - levels:  %d\n", w, h, spatialRadius,
           kScales - 1);
    const std::vector<float> table = luma_weights(p);
    // The smoother indexes this kernel by grey-level distance from 0 to the range radius, so
    // radius 80 needs 81 entries.
    const std::vector<float> flat(81, 1.0f);

    // scales[((k x spp) + c) x 9 + N] is scale N of channel c of photograph k.
    std::vector<int16_t> scales;
    std::vector<uint8_t> cur, next, luma, smooth;
    try {
        // This is the dominant cost: three photographs of three channels take 81 planes of 16-bit
        // values, or 162 bytes per pixel.
        scales.resize(size_t(n) * size_t(spp) * kScales * size_t(plane));
        cur.resize(size_t(plane));
        next.resize(size_t(plane));
        luma.resize(size_t(plane));
        smooth.resize(size_t(n) * 3 * size_t(plane));
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
    auto scale_at = [&](int32_t k, int32_t c, int32_t N) {
        return scales.data() + ((int64_t(k) * spp + c) * kScales + N) * plane;
    };
    const int32_t sx[3] = {w / 4, w / 2, 3 * w / 4}, sy[3] = {h / 4, h / 2, 3 * h / 4};

    const time_t t0 = std::time(nullptr);
    const int32_t ig = (spp - 1) / 2, ib = spp - 1;
    const int32_t lumaRadius[3] = {2, 4, 8};
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* ph = src + k * photo;
        for (int64_t i = 0; i < plane; ++i) {
            const uint8_t* px = ph + i * spp;
            luma[size_t(i)] = uint8_t((54 * px[0] + 183 * px[ig] + 19 * px[ib]) >> 8);
        }
        for (int32_t j = 0; j < 3; ++j) {
            const int32_t rc = wq_smoothing(1, lumaRadius[j], 80, w, h, flat.data(), luma.data(),
                                            smooth.data() + (int64_t(k) * 3 + j) * plane);
            if (rc == -4) return -4;
            if (rc < 0) return -1;
        }
    }
    wq_log("weight pyram total:  %ld sec.\n", long(std::time(nullptr) - t0));

    for (int32_t k = 0; k < n; ++k)
        for (int32_t c = 0; c < spp; ++c) {
            int16_t* s0 = scale_at(k, c, 0);
            for (int64_t i = 0; i < plane; ++i) {
                cur[size_t(i)] = src[k * photo + i * spp + c];
                s0[i] = cur[size_t(i)];
            }
            for (int32_t N = 0; N + 1 < kScales; ++N) {
                if (k == 0 && c == 0)
                    wq_log("appel wq_smoothing at posit:  %d  ->  %d\n", int32_t(N * plane),
                           int32_t((N + 1) * plane));
                // The tile is the whole plane, so wq_smooth_tile works directly between cur and
                // next and never touches the tile buffers, which may therefore be null. Radii run
                // from 2 to 256; from 128 on it takes its column-by-column route.
                const WQTileCore core{0, w, 0, h};
                const WQTileRecord rec{w, h, 0, 0, 0, 0};
                wq_smooth_tile(1 << (N + 1), 80, core, rec, w, h, flat.data(), cur.data(),
                               next.data(), nullptr, nullptr);
                int16_t* sN = scale_at(k, c, N);
                int16_t* sN1 = scale_at(k, c, N + 1);
                // The smoothed image is stored as scale N + 1 before scale N becomes a difference,
                // because the next pass subtracts from it in turn.
                for (int64_t i = 0; i < plane; ++i) sN1[i] = next[size_t(i)];
                for (int32_t q = 0; q < 3 && k == 0; ++q) {
                    const int64_t i = int64_t(sy[q]) * w + sx[q];
                    wq_log("level: %d , ch: %d  - %d %d  - smoothed:  %d  %d ->  diff:  %d\n", N, c,
                           sx[q], sy[q], sN[i], sN1[i], sN[i] - sN1[i]);
                }
                // Must follow the trace above, which prints the undifferenced values. Differences
                // run from -255 to 255, hence 16-bit storage. The last scale is never reduced, so
                // the scales of one channel add up to the source again.
                for (int64_t i = 0; i < plane; ++i) sN[i] = int16_t(sN[i] - sN1[i]);
                // The smoothed bytes become the input of the next pass, so the smoothing
                // accumulates from scale to scale.
                cur.swap(next);
            }
        }
    wq_log("---  lapl pyram total:  %ld sec.\n", long(std::time(nullptr) - t0));

    // Reconstruction from the coarsest scale to the finest; every scale is
    // a weighted mean over the photographs, so the weights of one scale sum
    // to 1 and the scales add up to the combined image.
    std::vector<float> acc(size_t(plane) * size_t(spp), 0.0f);
    for (int32_t N = kScales - 1; N >= 0; --N) {
        wq_log("----------  Recons level  %d   - rad: %d   ----------\n", N,
               N + 1 < kScales ? 1 << (N + 1) : 0);
        // Maps nine scales to three luma planes: scale 0 uses plane 0, scale 1 plane 1, and scales
        // 2 to 8 share plane 2.
        const int32_t j = N < 2 ? N : 2;
        for (int64_t i = 0; i < plane; ++i) {
            float wsum = 0;
            for (int32_t k = 0; k < n; ++k)
                wsum += table[smooth[size_t((int64_t(k) * 3 + j) * plane + i)]];
            const int32_t x = int32_t(i % w), y = int32_t(i / w);
            const bool trace = (x == sx[1] && y == sy[1]);
            for (int32_t c = 0; c < spp; ++c) {
                float sum = 0;
                for (int32_t k = 0; k < n; ++k) {
                    const uint8_t l = smooth[size_t((int64_t(k) * 3 + j) * plane + i)];
                    // All channels of a pixel share these weights. With p = 0, smoothed lumas of
                    // 128 and 0 weigh about 1 and 0.082, or 0.92 and 0.08 once divided by the sum.
                    const float wk = table[l] / wsum;
                    const int16_t d = scale_at(k, c, N)[i];
                    sum += wk * float(d);
                    if (trace) wq_log("  im%d: ch:%d  %d  -  w: %d - %1.2f\n", k, c, d, l, wk);
                }
                float& a = acc[size_t(i * spp + c)];
                if (trace) {
                    if (N == kScales - 1)
                        wq_log("%d %d   -              %d  ->  %d\n", x, y, int32_t(a),
                               int32_t(a + sum));
                    else
                        wq_log("%d %d   -     diff: %d      %d   ->   %d\n", x, y, int32_t(sum),
                               int32_t(a), int32_t(a + sum));
                }
                a += sum;
            }
        }
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < spp; ++c) {
                // Weights can differ between scales, so the total may leave 0..255 and needs the
                // clamp. With a single photograph its weight is 1 at all scales, and the
                // differences cancel back to the source sample.
                const float v = acc[size_t((int64_t(y) * w + x) * spp + c)];
                out[int64_t(y) * outRowStride + int64_t(x) * spp + c] =
                    clamp_byte(int32_t(std::lround(v)));
            }
    return h;
}

}  // extern "C"
