// Selection-map rescaling and mean levels of photographs.
#include "wq_selection.h"
#include "wq_vector_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

using Scratch = std::unique_ptr<uint8_t[]>;

// Two bytes per pixel. A failed allocation gives a null pointer instead of an exception, so
// callers must test the result.
Scratch alloc_map(int64_t pixels, bool zeroed) {
    const size_t bytes = size_t(pixels) * 2;
    return Scratch(zeroed ? new (std::nothrow) uint8_t[bytes]()
                          : new (std::nothrow) uint8_t[bytes]);
}

inline const uint8_t* px(const uint8_t* m, int64_t w, int64_t x, int64_t y) {
    return m + (y * w + x) * 2;
}

// Halving with the /16 kernel of the pyramid reduce. The centre is clamped to
// the source so that a destination larger than half the source cannot read
// outside it.
void halve(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* src, uint8_t* dst) {
    for (int64_t j = 0; j < dh; ++j) {
        const int64_t cy = std::min<int64_t>(2 * j, sh - 1);
        const int64_t uy = cy > 0 ? cy - 1 : cy;
        const int64_t dy = cy + 1 < sh ? cy + 1 : cy;
        uint8_t* out = dst + j * dw * 2;
        for (int64_t i = 0; i < dw; ++i) {
            const int64_t cx = std::min<int64_t>(2 * i, sw - 1);
            const int64_t lx = cx > 0 ? cx - 1 : cx;
            const int64_t rx = cx + 1 < sw ? cx + 1 : cx;
            const uint8_t* c = px(src, sw, cx, cy);
            const uint8_t idx = c[1];
            const int cs = c[0];
            auto s = [&](int64_t x, int64_t y) {
                const uint8_t* q = px(src, sw, x, y);
                // A neighbour of another selection contributes the centre's strength, so the
                // weights still add up to 16 and foreign strengths never leak in.
                return q[1] == idx ? int(q[0]) : cs;
            };
            const int sum = s(lx, uy) + s(rx, uy) + s(lx, dy) + s(rx, dy) +
                            2 * (s(cx, uy) + s(cx, dy) + s(lx, cy) + s(rx, cy)) + 4 * cs;
            // Divides by 16, rounding up only above one half: a sum of 24 gives 1, a sum of 25
            // gives 2. The largest sum, 16 x 255 = 4080, gives exactly 255 with no remainder, so
            // the byte cannot overflow.
            out[i * 2] = uint8_t((sum >> 4) + ((sum & 15) > 8 ? 1 : 0));
            out[i * 2 + 1] = idx;
        }
    }
}

// Doubling with the weights of the float pyramid expand.
void double_map(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t wrap, const uint8_t* src,
                uint8_t* dst) {
    for (int64_t y = 0; y < dh; ++y) {
        // Two destination rows share one source row; the clamp repeats the last source row when dh
        // exceeds 2 x sh.
        const int64_t cy = std::min<int64_t>(y >> 1, sh - 1);
        const int64_t uy = cy > 0 ? cy - 1 : cy;
        const int64_t dy = cy + 1 < sh ? cy + 1 : cy;
        uint8_t* out = dst + y * dw * 2;
        for (int64_t x = 0; x < dw; ++x) {
            const int64_t cx = std::min<int64_t>(x >> 1, sw - 1);
            // Only the horizontal neighbours can wrap: with wrap set, column 0 takes column sw - 1
            // as its left neighbour. Without it, an edge pixel stands in for its missing
            // neighbour.
            const int64_t lx = cx > 0 ? cx - 1 : (wrap ? sw - 1 : cx);
            const int64_t rx = cx + 1 < sw ? cx + 1 : (wrap ? 0 : cx);
            const uint8_t* c = px(src, sw, cx, cy);
            const uint8_t idx = c[1];
            const int cs = c[0];
            auto s = [&](int64_t xx, int64_t yy) {
                const uint8_t* q = px(src, sw, xx, yy);
                return q[1] == idx ? int(q[0]) : cs;
            };
            const int C = cs, L = s(lx, cy), R = s(rx, cy), U = s(cx, uy), D = s(cx, dy);
            const int UR = s(rx, uy), DR = s(rx, dy);
            float v;
            // The parity of x and y tells where the output pixel lies: on a source pixel, halfway
            // to the right or lower neighbour, or in the middle of four pixels. In each case the
            // weights sum to 1, so a uniform strength is kept apart from float rounding.
            if ((x & 1) == 0 && (y & 1) == 0) {
                const int UL = s(lx, uy), DL = s(lx, dy);
                v = float(0.5626 * C + 0.09375 * (L + R + U + D) + 0.0156 * (UL + UR + DL + DR));
            } else if ((y & 1) == 0) {
                v = float(0.375 * (C + R) + 0.0625 * (U + UR + D + DR));
            } else if ((x & 1) == 0) {
                const int DL = s(lx, dy);
                v = float(0.375 * (C + D) + 0.0625 * (L + R + DL + DR));
            } else {
                v = 0.25f * float(C + R + D + DR);
            }
            // The limit has to come before the cast, because a float too large for uint8_t has no
            // defined conversion. The cast itself drops the fraction.
            if (v > 255.0f) v = 255.0f;
            out[x * 2] = uint8_t(v);
            out[x * 2 + 1] = idx;
        }
    }
}

// Bilinear resampling that keeps selections apart: the output takes the
// index of the heaviest of the four pixels, and the pixels of another
// selection lend it the dominant pixel's strength instead of their own.
void resample(bool reduce, int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* src,
              uint8_t* dst) {
    // Source pixels per destination pixel, without a half-pixel shift: destination 0 falls exactly
    // on source 0. Reducing 1000 to 600 steps by about 1.67, so column 3 reads near source column
    // 5.
    const float rx = float(sw) / float(dw);
    const float ry = float(sh) / float(dh);
    for (int64_t row = 0; row < dh; ++row) {
        const float y = float(row) * ry;
        int64_t y0 = int64_t(y);
        const float fy = y - float(y0);
        if (y0 > sh - 1) y0 = sh - 1;  // float rounding at the last row
        // On the last row both samples come from the same row, so the fraction in fy no longer
        // matters and nothing beyond the map is read.
        const int64_t y1 = y0 >= sh - 1 ? y0 : y0 + 1;
        uint8_t* out = dst + row * dw * 2;
        for (int64_t col = 0; col < dw; ++col) {
            const float x = float(col) * rx;
            int64_t x0 = int64_t(x);
            const float fx = x - float(x0);
            if (x0 > sw - 1) x0 = sw - 1;
            const int64_t x1 = x0 >= sw - 1 ? x0 : x0 + 1;
            const uint8_t* p[4] = {px(src, sw, x0, y0), px(src, sw, x1, y0), px(src, sw, x0, y1),
                                   px(src, sw, x1, y1)};
            const float w[4] = {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy,
                                fx * fy};
            // Comparisons are strict, so a tie goes to the earlier pixel in the order of p: when
            // all four weights are 0.25, the upper-left pixel supplies the index.
            int dom = 0;
            float best = w[0];
            if (w[1] > w[0]) {
                dom = 1;
                best = w[1];
            }
            if (w[2] > best) {
                dom = 2;
                best = w[2];
            }
            if (w[3] > best) dom = 3;
            const uint8_t idx = p[dom][1];
            float s[4];
            for (int k = 0; k < 4; ++k) s[k] = float(p[k][1] == idx ? p[k][0] : p[dom][0]);
            float t;
            if (reduce) {
                // Truncating after every term makes reduction darker than a single truncation
                // would: four strengths of 255 at weight 0.25 run 63, 126, 189, 252, while the
                // enlarging branch gives 255.
                t = std::trunc(w[0] * s[0]);
                t = std::trunc(t + w[1] * s[1]);
                t = std::trunc(t + w[2] * s[2]);
                t = std::trunc(t + w[3] * s[3]);
            } else {
                t = w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3];
            }
            // The negated test also sends a NaN to 255, so the cast below only sees values from 0
            // to 255.
            if (!(t <= 255.0f)) t = 255.0f;
            if (t < 0.0f) t = 0.0f;
            out[col * 2] = uint8_t(t);
            out[col * 2 + 1] = idx;
        }
    }
}

bool bad_sizes(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
    return sw < 0 || sh < 0 || dw < 0 || dh < 0;
}

}  // namespace

extern "C" {

int32_t downsample_map_one_level(int32_t mode, int32_t srcW, int32_t srcH, int32_t dstW,
                                 int32_t dstH, const uint8_t* src, uint8_t* dst) {
    if (!src || !dst || bad_sizes(srcW, srcH, dstW, dstH)) return -1;
    // Zero sizes must stop here: the resampler divides by the destination sizes, and an empty
    // source would clamp its coordinates to -1.
    if (dstH == 0 || dstW == 0 || srcW == 0 || srcH == 0) return 0;
    if (mode)
        halve(srcW, srcH, dstW, dstH, src, dst);
    else
        resample(true, srcW, srcH, dstW, dstH, src, dst);
    return dstH;
}

int32_t upsample_map_one_level(int32_t mode, int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                               int32_t wrapX, const uint8_t* src, uint8_t* dst) {
    if (!src || !dst || bad_sizes(srcW, srcH, dstW, dstH)) return -1;
    if (dstH == 0 || dstW == 0 || srcW == 0 || srcH == 0) return 0;
    // wrapX matters only for doubling; the bilinear step treats left and right edges as ends.
    if (mode)
        double_map(srcW, srcH, dstW, dstH, wrapX, src, dst);
    else
        resample(false, srcW, srcH, dstW, dstH, src, dst);
    return dstH;
}

int32_t rescale_adjustment_map(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                               int32_t wrapX, const uint8_t* src, uint8_t* dst) {
    if (!src || !dst) return -1;
    if (srcW < 1 || srcH < 1 || dstW < 1 || dstH < 1) return -1;
    const bool enlarge = dstW > srcW && dstH > srcH;
    const bool reduce = dstW < srcW && dstH < srcH;
    // One equal dimension is enough to refuse: 100 x 100 to 200 x 100 returns 0.
    if (!enlarge && !reduce) return 0;

    // The number of octaves follows from the widths alone; the heights get the same count, and the
    // bilinear step absorbs any difference in aspect ratio.
    const float ratio = enlarge ? float(dstW) / float(srcW) : float(srcW) / float(dstW);
    const float p2 = float(std::log(double(ratio)) / 0.6931471805599453);
    // p counts whole octaves and f is the fraction left. Reducing a width of 1000 to 300 gives a
    // ratio of 3.33 and p2 of about 1.74, hence p = 1.
    const int p = int(p2);
    const float f = p2 - float(p);

    if (reduce) {
        if (p == 0) return downsample_map_one_level(0, srcW, srcH, dstW, dstH, src, dst);
        // Reduction takes the fractional step first, to the destination size times 2^p, so that
        // the halvings that follow are exact: 1000 goes to 600, then to 300.
        const int64_t iw = int64_t(dstW) << p;
        const int64_t ih = int64_t(dstH) << p;
        // The step functions take 32-bit sizes, so larger intermediate maps are refused before
        // anything is allocated.
        if (iw > INT32_MAX || ih > INT32_MAX) return -4;
        Scratch a = alloc_map(iw * ih, true);
        Scratch b = alloc_map(iw * ih, false);
        if (!a || !b) return -4;
        int32_t res =
            downsample_map_one_level(0, srcW, srcH, int32_t(iw), int32_t(ih), src, a.get());
        int64_t cw = iw, ch = ih;
        for (int k = 0; k < p; ++k) {
            // b holds the input of each halving and a receives the output, so the newest level is
            // in a when the loop ends.
            std::memcpy(b.get(), a.get(), size_t(cw * ch * 2));
            res = downsample_map_one_level(1, int32_t(cw), int32_t(ch), int32_t(cw / 2),
                                           int32_t(ch / 2), b.get(), a.get());
            cw /= 2;
            ch /= 2;
        }
        std::memcpy(dst, a.get(), size_t(int64_t(dstW) * dstH * 2));
        return res;
    }

    // Enlargement: octaves of doubling, then one resampling step for the
    // fraction left. The doublings go through the destination only when the
    // doubled map fits in it; otherwise (a destination of another aspect
    // ratio) they alternate between two scratch maps, so nothing is ever
    // written past the destination.
    if (p == 0) return upsample_map_one_level(0, srcW, srcH, dstW, dstH, wrapX, src, dst);
    const int64_t rw = int64_t(srcW) << p;
    const int64_t rh = int64_t(srcH) << p;
    if (rw > INT32_MAX || rh > INT32_MAX) return -4;
    // Rows are packed, so only the pixel count has to fit. Going from 100 x 100 to 450 x 390, the
    // 400 x 400 map has 160000 pixels against 175500 and passes through dst although it is taller.
    const bool viaDst = rw * rh <= int64_t(dstW) * dstH;
    Scratch a = alloc_map(rw * rh, true);
    Scratch b;
    if (!viaDst) b = alloc_map(rw * rh, false);
    if (!a || (!viaDst && !b)) return -4;
    std::memcpy(a.get(), src, size_t(int64_t(srcW) * srcH * 2));
    int32_t res = 0;
    int64_t cw = srcW, ch = srcH;
    for (int k = 0; k < p; ++k) {
        if (viaDst) {
            res = upsample_map_one_level(1, int32_t(cw), int32_t(ch), int32_t(cw * 2),
                                         int32_t(ch * 2), wrapX, a.get(), dst);
            // The doubled map has four times the pixels at two bytes each, hence the factor 8. It
            // becomes the input of the next pass.
            std::memcpy(a.get(), dst, size_t(cw * ch * 8));
        } else {
            res = upsample_map_one_level(1, int32_t(cw), int32_t(ch), int32_t(cw * 2),
                                         int32_t(ch * 2), wrapX, a.get(), b.get());
            // Swapping ownership makes the newest map a again without copying it.
            std::swap(a, b);
        }
        cw *= 2;
        ch *= 2;
    }
    // The width test catches sizes that float rounding turns into an exact power of two, where f
    // is 0 but the doublings miss dstW: 1 to 16777217 yields a width of 16777216.
    if (f > 0.0f || cw != dstW)
        return upsample_map_one_level(0, int32_t(cw), int32_t(ch), dstW, dstH, wrapX, a.get(), dst);
    if (!viaDst) {
        // Exact doubling of the width but a taller map than the destination:
        // keep the rows that fit.
        const int64_t rows = std::min<int64_t>(ch, dstH);
        std::memcpy(dst, a.get(), size_t(rows * dstW * 2));
        return int32_t(rows);
    }
    // Here the last doubling already wrote its result into dst, and res is that map's height.
    return res;
}

void average_images(int32_t count, int32_t width, int32_t height, int32_t rowLength,
                    int32_t samplesPerPixel, int32_t bitsPerSample, const void* images,
                    int32_t* results) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!results || count < 1) return;
    // Invalid arguments are not reported through a return value; the loop still runs and writes 0
    // for every image.
    const bool ok = images && (bitsPerSample == 8 || bitsPerSample == 16) && width >= 1 &&
                    height >= 1 && samplesPerPixel >= 1 && samplesPerPixel <= 4 &&
                    int64_t(rowLength) >= int64_t(width) * samplesPerPixel;
    const bool colour = samplesPerPixel >= 3;
    const int64_t step = samplesPerPixel;
    for (int32_t i = 0; i < count; ++i) {
        if (!ok) {
            results[i] = 0;
            continue;
        }
        const int64_t first = int64_t(i) * rowLength * height;
        float sum = 0.0f;
        for (int64_t y = 0; y < height; ++y) {
            const int64_t row = first + y * rowLength;
            for (int64_t x = 0; x < width; ++x) {
                const int64_t at = row + x * step;
                int r, g, b;
                if (bitsPerSample == 8) {
                    const uint8_t* s = static_cast<const uint8_t*>(images) + at;
                    r = s[0];
                    g = colour ? s[1] : r;
                    b = colour ? s[2] : r;
                } else {
                    const uint16_t* s = static_cast<const uint16_t*>(images) + at;
                    r = s[0] >> 8;
                    g = colour ? s[1] >> 8 : r;
                    b = colour ? s[2] >> 8 : r;
                }
                // The weights add up to 256, so a grey pixel keeps its level: 100 x 256 >> 8 is
                // 100.
                sum += float((54 * r + 183 * g + 19 * b) >> 8);
            }
        }
        const float mean = float(double(sum) * 256.0 / double(float(width) * float(height)));
        // Adding 0.5 before the truncating cast rounds to nearest. Three pixels of luminance 100,
        // 100 and 101 sum to 301, scale to 25685.33 and give 25685.
        results[i] = int32_t(double(mean) + 0.5);
    }
}

}  // extern "C"
