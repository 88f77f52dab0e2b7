/*
 * Turns image pyramids into one blended result and writes it as 8-bit, 16-bit or RgbeImage output.
 * Reduction halves a level; accumulation takes each image level minus the expansion of the next
 * coarser one, multiplies it by the weights and adds it to the result pyramid, and the top level
 * adds its weighted samples directly. Detail levels are kept around 32767 so that negative
 * differences fit unsigned samples, and the collapse takes that offset off again. Each image must
 * therefore be accumulated before the collapse starts, which runs from the coarsest level down and
 * overwrites the result pyramid in place.
 */
#include "wq_deghost_pyramid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "wq_parallel_rows.h"
#include "wq_side_by_side.h"
#include "wq_rgbe_image.h"
#include "wq_log.h"

namespace {

// Neighbours of one source pixel, xl and xr as columns, yu and yd as rows. A diagonal neighbour
// exists exactly when both its column and its row do, so the corners need no entries of their own.
struct Taps {
    int64_t xl, xr, yu, yd;  // -1 when missing
};

// Wrapping applies to columns only; the top and bottom rows have no neighbour beyond them. With w
// = 5 and wrap set, x = 4 gets xr = 0, while without wrap it gets -1.
inline Taps taps_of(int x, int y, int w, int h, int wrap) {
    Taps t;
    t.xl = x > 0 ? x - 1 : (wrap ? w - 1 : -1);
    t.xr = x + 1 < w ? x + 1 : (wrap ? 0 : -1);
    t.yu = y > 0 ? y - 1 : -1;
    t.yd = y + 1 < h ? y + 1 : -1;
    return t;
}

// The step through int64_t cuts the fraction toward zero and leaves the narrowing to an integer
// conversion, because a double outside the range of a narrow T has no defined direct conversion.
template <typename T>
inline T store_int(double v) {
    return static_cast<T>(static_cast<int64_t>(v));
}

// The integer kernels truncate each term on its own, as the weights of the
// blend were tuned with that rounding.
// srcRow(y) gives row y of the source level (ws x spp samples).
template <typename T, typename SrcRow>
void reduce_rows(int ws, int hs, int wd, int spp, int wrap, const SrcRow& srcRow, T* dst,
                 int64_t Y0, int64_t Y1) {
    constexpr bool isFloat = std::is_floating_point_v<T>;
    for (int Y = int(Y0); Y < Y1; ++Y) {
        // With a destination height of (hs + 1) / 2 the doubled row stays inside by itself (hs = 5
        // gives rows 0, 2, 4). The clamp covers a larger height passed by a caller.
        const int sy = std::min(2 * Y, hs - 1);
        // Inside the level the integer kernel needs no tap tests: the sums
        // of whole numbers are exact, so this gives the bytes of the general
        // path below.
        int Xfast = 0, Xend = 0;
        if constexpr (!isFloat) {
            if (sy > 0 && sy + 1 < hs) {
                // Source column 2X has both neighbours for 1 <= X < ws / 2.
                Xfast = 1;
                // With ws = 5 only X = 1 qualifies (source columns 1, 2, 3); X = 2 sits on column
                // 4, has no right neighbour without wrap and is left to the general path. The
                // bound wd keeps the span inside the output row.
                Xend = std::min(wd, ws / 2);
            }
        }
        for (int X = 0; X < wd; ++X) {
            if (X == Xfast && Xend > Xfast) {
                const T* up = srcRow(sy - 1);
                const T* mid = srcRow(sy);
                const T* down = srcRow(sy + 1);
                T* out = dst + int64_t(Y) * wd * spp;
                for (; X < Xend; ++X) {
                    const int64_t a = int64_t(2 * X) * spp;
                    for (int c = 0; c < spp; ++c) {
                        const int64_t l = a - spp + c, m = a + c, r = a + spp + c;
                        const int64_t centre = mid[m];
                        const int64_t direct = int64_t(mid[l]) + mid[r] + up[m] + down[m];
                        const int64_t diag = int64_t(up[l]) + up[r] + down[l] + down[r];
                        // The weights 1/4, 4 x 1/8 and 4 x 1/16 add up to 1, so the sum cannot
                        // exceed the largest tap and fits T. Cutting each term separately can lose
                        // a little: nine taps of 1001 give 250 + 500 + 250 = 1000.
                        out[int64_t(X) * spp + c] =
                            static_cast<T>(centre / 4 + (direct >> 3) + (diag >> 4));
                    }
                }
                // The span has moved X on to Xend, a column that is still to be done. It goes
                // through the general path below unless the row is already complete.
                if (X >= wd) break;
            }
            const int sx = std::min(2 * X, ws - 1);
            const Taps t = taps_of(sx, sy, ws, hs, wrap);
            // Counts of missing neighbours per axis, 0 to 2. They choose the kernel below: none
            // missing is the interior, one in total an edge, one on each axis a corner, and two on
            // one axis a level one pixel wide or high.
            const int mx = (t.xl < 0) + (t.xr < 0);
            const int my = (t.yu < 0) + (t.yd < 0);
            auto at = [&](int64_t x, int64_t y, int c) -> double {
                return static_cast<double>(srcRow(int(y))[x * spp + c]);
            };
            for (int c = 0; c < spp; ++c) {
                const double centre = at(sx, sy, c);
                double direct = 0, diag = 0;
                double wDirect = 0, wDiag = 0;
                const int64_t xs[2] = {t.xl, t.xr};
                const int64_t ys[2] = {t.yu, t.yd};
                // The taps that exist are added up and counted. The counts matter only to the last
                // case below, which divides by the weights actually present.
                for (int64_t xx : xs)
                    if (xx >= 0) direct += at(xx, sy, c), wDirect += 1;
                for (int64_t yy : ys)
                    if (yy >= 0) direct += at(sx, yy, c), wDirect += 1;
                for (int64_t yy : ys)
                    for (int64_t xx : xs)
                        if (xx >= 0 && yy >= 0) diag += at(xx, yy, c), wDiag += 1;
                T out;
                if (mx == 0 && my == 0) {
                    if constexpr (isFloat)
                        out = static_cast<T>(0.25f * static_cast<float>(centre) +
                                             0.125f * static_cast<float>(direct) +
                                             0.0625f * static_cast<float>(diag));
                    else
                        out = static_cast<T>(static_cast<int64_t>(centre) / 4 +
                                             (static_cast<int64_t>(direct) >> 3) +
                                             (static_cast<int64_t>(diag) >> 4));
                } else if (mx + my == 1) {
                    // On an edge three direct and two diagonal taps remain, and the weights add up
                    // to 0.333 + 0.5001 + 0.1667, slightly under 1. A flat 8-bit area of 255 thus
                    // comes to 254.94 and is stored as 254.
                    const double v = diag / 12.0 + direct * 0.1667 + centre * 0.333;
                    if constexpr (isFloat)
                        out = static_cast<T>(v);
                    else
                        out = store_int<T>(v);
                } else if (mx == 1 && my == 1) {
                    // In a corner the single diagonal tap is left out: half the centre plus a
                    // quarter of each of the two direct neighbours already adds up to 1.
                    if constexpr (isFloat)
                        out = static_cast<T>(0.5f * static_cast<float>(centre) +
                                             0.25f * static_cast<float>(direct));
                    else
                        out = static_cast<T>(static_cast<int64_t>(centre) / 2 +
                                             (static_cast<int64_t>(direct) >> 2));
                } else {
                    // A level one pixel wide or high: the binomial weights of
                    // the taps that exist, normalised.
                    const double v = (4 * centre + 2 * direct + diag) / (4 + 2 * wDirect + wDiag);
                    // For example, a column one pixel wide with both vertical neighbours gives (4c
                    // + 2(u + d)) / 8, and a single pixel gives 4c / 4, its own value.
                    if constexpr (isFloat)
                        out = static_cast<T>(v);
                    else
                        out = store_int<T>(v);
                }
                dst[(int64_t(Y) * wd + X) * spp + c] = out;
            }
        }
    }
}

// Gives reduce_rows a whole level stored in one piece. The row accessor is a parameter because
// deghost_accumulate_rows reduces from a small window of rows instead.
template <typename T>
void reduce_level(int ws, int hs, int wd, int spp, int wrap, const T* src, T* dst, int64_t Y0,
                  int64_t Y1) {
    const int64_t stride = int64_t(ws) * spp;
    reduce_rows(
        ws, hs, wd, spp, wrap, [src, stride](int y) { return src + y * stride; }, dst, Y0, Y1);
}

// Coarse indices used by the 8-bit expansion. Where an edge does not wrap, the border index is
// repeated, so unlike Taps there is no missing entry and the weights need no adjusting.
struct Neigh {
    int64_t l, c, r, u, m, d;  // column indices l, c, r; row indices u, m, d
};

// Fine pixel x has its centre at coarse column x / 2. With wc = 4 and x = 7 the centre is 3 and
// the right neighbour is 3 again, or 0 with wrap; rows repeat the border row in either case.
inline Neigh expand_neigh(int x, int y, int wc, int hc, int wrap) {
    Neigh n;
    n.c = std::min(x / 2, wc - 1);
    n.m = std::min(y / 2, hc - 1);
    n.l = n.c > 0 ? n.c - 1 : (wrap ? wc - 1 : 0);
    n.r = n.c + 1 < wc ? n.c + 1 : (wrap ? 0 : wc - 1);
    n.u = n.m > 0 ? n.m - 1 : 0;
    n.d = n.m + 1 < hc ? n.m + 1 : hc - 1;
    return n;
}

// The 16-bit expansion along one fine row: the coarse rows above, at and
// below the row's centre are found once, the columns per pixel. The weights
// are applied in double and truncated, in the order the blend was tuned with.
struct ExpandRow {
    // These point into the caller's coarse level, which must stay alive and unchanged while the
    // row is being expanded.
    const uint16_t *u, *m, *d;  // coarse rows
    // Set for an odd fine row, which lies halfway between coarse rows m and d.
    bool yo;
    int wc, spp, wrap;

    // Rows do not wrap: for the first coarse row u is the same row as m, and for the last one d is
    // the same row as m.
    ExpandRow(const uint16_t* coarse, int wcIn, int hc, int sppIn, int wrapIn, int y)
        : yo(y & 1), wc(wcIn), spp(sppIn), wrap(wrapIn) {
        const int mr = std::min(y / 2, hc - 1);
        const int ur = mr > 0 ? mr - 1 : 0;
        const int dr = mr + 1 < hc ? mr + 1 : hc - 1;
        const int64_t stride = int64_t(wc) * spp;
        u = coarse + ur * stride;
        m = coarse + mr * stride;
        d = coarse + dr * stride;
    }

    // Sample offsets of the left, centre and right coarse columns of x.
    struct Cols {
        int64_t l, c, r;
    };
    // Applies the edge rule of expand_neigh to columns and multiplies by spp, so that at() only
    // has to add the channel number.
    Cols cols(int x) const {
        const int c = std::min(x / 2, wc - 1);
        const int l = c > 0 ? c - 1 : (wrap ? wc - 1 : 0);
        const int r = c + 1 < wc ? c + 1 : (wrap ? 0 : wc - 1);
        return {int64_t(l) * spp, int64_t(c) * spp, int64_t(r) * spp};
    }

    // An even coordinate lies on a coarse sample and takes it with its two neighbours at about
    // 1/8, 3/4, 1/8; an odd one lies halfway and takes half of each side. Their products give four
    // cases, each with weights adding up to 1. Accumulation subtracts this value and the collapse
    // adds it back, so both must keep using the same expression, truncation included.
    [[gnu::always_inline]] int at(const Cols& k, bool xo, int ch) const {
        const int64_t l = k.l + ch, c = k.c + ch, r = k.r + ch;
        if (!xo && !yo) {
            const int diag = u[l] + u[r] + d[l] + d[r];
            const int direct = m[l] + m[r] + u[c] + d[c];
            return static_cast<int>(0.0156 * diag + (0.09375 * direct + 0.5626 * m[c]));
        }
        // Plain mean of the four surrounding coarse samples, cut downward: 10, 11, 11, 11 give 43
        // >> 2 = 10.
        if (xo && yo) return (m[c] + m[r] + d[c] + d[r]) >> 2;
        // Odd row, even column: with m[c] = d[c] = 100 and the four side samples at 60 this is
        // 0.0625 x 240 + 0.375 x 200 = 90.
        if (yo)
            return static_cast<int>(0.0625 * (m[l] + m[r] + d[l] + d[r]) + 0.375 * (m[c] + d[c]));
        // Even row, odd column: the case above with rows and columns exchanged.
        return static_cast<int>(0.0625 * (u[c] + d[c] + u[r] + d[r]) + 0.375 * (m[c] + m[r]));
    }
};

inline int clamp16(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, 65535));
}

// The index i counts weights, not bytes. Division is by 2^bits rather than by the full weight, so
// an 8-bit 128 gives exactly 0.5 and 255 gives just under 1.
inline float weight_at(const void* w, int weightBits, int64_t i) {
    const float m = weightBits == 8 ? 1.0f / 256.0f : 1.0f / 65536.0f;
    return weightBits == 8 ? static_cast<const uint8_t*>(w)[i] * m
                           : static_cast<const uint16_t*>(w)[i] * m;
}

// One row of the accumulation: a pixel of weight 0 adds
// (int)(difference x 0) = 0 to every sample, so neither its expansion nor
// its sum is computed.
// Pixels x0 .. x1 - 1 of a row of the accumulation. Inside the row
// (Interior) both coarse neighbours of a pixel's centre column exist, so
// the columns need no tests; the photographs' three samples are unrolled.
// The coarse columns of fine column x: worked out directly inside the row,
// where no edge rule applies, and by the row's own rule near its edges.
template <bool Interior>
inline ExpandRow::Cols cols_at(const ExpandRow& e, int x, int n) {
    // Valid only for 2 <= x < 2 (wc - 1), which the callers' spans ensure. With wc = 4 and x = 5
    // the columns are 1, 2, 3; at x = 0 the left offset would fall before the row.
    if constexpr (Interior) {
        ExpandRow::Cols k;
        k.c = int64_t(x >> 1) * n;
        k.l = k.c - n;
        k.r = k.c + n;
        return k;
    } else {
        return e.cols(x);
    }
}

// Adds the weighted difference between the image row and its expansion to the result row. Interior
// may be set only for spans that satisfy the column bounds of cols_at.
template <int Spp, bool Interior, typename Weight>
void accumulate_span(const ExpandRow& e, int x0, int x1, int spp, const Weight* wrow,
                     const uint16_t* imgRow, uint16_t* resRow) {
    // Spp above 0 fixes the sample count at compile time so that the inner loop can be unrolled;
    // Spp = 0 takes it from the argument.
    const int n = Spp > 0 ? Spp : spp;
    const float scale = sizeof(Weight) == 1 ? 1.0f / 256.0f : 1.0f / 65536.0f;
    for (int x = x0; x < x1; ++x) {
        const float g = wrow[x] * scale;
        if (g == 0.0f) continue;
        const int64_t p = int64_t(x) * n;
        const ExpandRow::Cols k = cols_at<Interior>(e, x, n);
        const bool xo = x & 1;
        for (int c = 0; c < n; ++c) {
            const int B = e.at(k, xo, c);
            // The difference is signed and its product is cut toward zero. A sample of 1000
            // against an expansion of 1100 at weight 128 / 256 gives -50, which takes a result
            // sample of 32767 to 32717.
            const int d = static_cast<int>(static_cast<float>(int(imgRow[p + c]) - B) * g);
            resRow[p + c] = static_cast<uint16_t>(clamp16(int64_t(d) + resRow[p + c]));
        }
    }
}

template <int Spp, typename Weight>
void accumulate_row_of(const ExpandRow& e, int wl, int wn, int spp, const Weight* wrow,
                       const uint16_t* imgRow, uint16_t* resRow) {
    // Pixel x has its centre column x / 2 and both its neighbours inside
    // the coarse level for 2 <= x < 2 (wn - 1).
    const int xs = std::min(wl, 2), xe = std::max(xs, std::min(wl, 2 * (wn - 1)));
    // With wl = 8 and wn = 4 the spans are 0 .. 1, 2 .. 5 and 6 .. 7. When the coarse level is too
    // narrow, xe equals xs, the middle span is empty and the edge rule handles the whole row.
    accumulate_span<Spp, false>(e, 0, xs, spp, wrow, imgRow, resRow);
    accumulate_span<Spp, true>(e, xs, xe, spp, wrow, imgRow, resRow);
    accumulate_span<Spp, false>(e, xe, wl, spp, wrow, imgRow, resRow);
}

// wbase is the index of the row's first weight within wrow, so one function serves both a full
// weight plane (y x wl) and a buffer holding a single row (0). The branches differ only in weight
// type and loop unrolling, not in the arithmetic.
void accumulate_row(int wl, int wn, int hn, int spp, int weightBits, int wrap, int y,
                    const void* wrow, int64_t wbase, const uint16_t* imgRow, const uint16_t* next,
                    uint16_t* resRow) {
    const ExpandRow e(next, wn, hn, spp, wrap, y);
    if (weightBits == 8) {
        const uint8_t* wr = static_cast<const uint8_t*>(wrow) + wbase;
        if (spp == 3)
            accumulate_row_of<3>(e, wl, wn, spp, wr, imgRow, resRow);
        else
            accumulate_row_of<0>(e, wl, wn, spp, wr, imgRow, resRow);
    } else {
        const uint16_t* wr = static_cast<const uint16_t*>(wrow) + wbase;
        if (spp == 3)
            accumulate_row_of<3>(e, wl, wn, spp, wr, imgRow, resRow);
        else
            accumulate_row_of<0>(e, wl, wn, spp, wr, imgRow, resRow);
    }
}

// The weighted low pass of the top level (count pixels at off of the image
// and result pyramids), added with 16-bit wrap-around.
void accumulate_top(int threads, int64_t count, int spp, int weightBits, const void* topWeights,
                    int64_t topBase, const uint16_t* img, uint16_t* res) {
    const int channels = spp == 3 ? 3 : 1;
    tv::parallel_rows(threads, 0, count, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            const float g = weight_at(topWeights, weightBits, topBase + i);
            for (int c = 0; c < channels; ++c) {
                const int64_t p = i * spp + c;
                // The top carries no 32767 offset, so its result level has to start from 0. A
                // sample of 20000 at weight 128 / 256 adds 10000, and the shares of the other
                // images add up on top of it.
                const int t = clamp16(static_cast<int64_t>(static_cast<float>(img[p]) * g));
                res[p] = static_cast<uint16_t>(res[p] + t);
            }
        }
    });
}

// Works in place: px holds the blended detail plus 32767, and the expansion of the finished
// coarser level is added with the offset removed. A stored 32717 (detail -50) over an expansion of
// 20000 becomes 19950. Running a span twice would add the expansion twice.
template <int Spp, bool Interior>
void collapse_span(const ExpandRow& er, int x0, int x1, int spp, uint16_t* row) {
    const int n = Spp > 0 ? Spp : spp;
    for (int x = x0; x < x1; ++x) {
        const ExpandRow::Cols k = cols_at<Interior>(er, x, n);
        const bool xo = x & 1;
        uint16_t* px = row + int64_t(x) * n;
        for (int c = 0; c < n; ++c)
            px[c] = static_cast<uint16_t>(clamp16(int64_t(px[c]) + er.at(k, xo, c) - 32767));
    }
}

// One collapse step from the coarse level into the fine one.
// Rows y0 .. y1 - 1 of one collapse step.
void collapse_band(int wf, int wc, int hc, int spp, uint16_t* fine, const uint16_t* coarse,
                   int wrap, int64_t y0, int64_t y1) {
    // Columns without tests inside the row, as in accumulate_row_of.
    const int xs = std::min(wf, 2), xe = std::max(xs, std::min(wf, 2 * (wc - 1)));
    // The coarse level is only read here and must already be collapsed itself. Fine rows do not
    // depend on one another, so bands may run in any order.
    for (int y = int(y0); y < y1; ++y) {
        const ExpandRow er(coarse, wc, hc, spp, wrap, y);
        uint16_t* row = fine + int64_t(y) * wf * spp;
        if (spp == 3) {
            collapse_span<3, false>(er, 0, xs, spp, row);
            collapse_span<3, true>(er, xs, xe, spp, row);
            collapse_span<3, false>(er, xe, wf, spp, row);
        } else {
            // Other sample counts take the edge rule across the whole row, which gives the same
            // columns as the direct form inside it.
            collapse_span<0, false>(er, 0, wf, spp, row);
        }
    }
}

void collapse_into(int threads, int wf, int hf, int wc, int hc, int spp, uint16_t* fine,
                   const uint16_t* coarse, int wrap) {
    tv::parallel_rows(threads, 0, hf, [&](int64_t y0, int64_t y1) {
        collapse_band(wf, wc, hc, spp, fine, coarse, wrap, y0, y1);
    });
}

// Called for a band of rows of level 0 before they are converted.
using PrepareRows = std::function<void(int64_t y0, int64_t y1)>;

// Declared ahead because deghost_output calls it before its definition. With prepare given, a band
// of level0 need only be finished when prepare returns for that band; null means level0 is
// complete on entry.
int output_impl(int threads, const float* params, int w, int h, int spp, int outBits, int pyrBits,
                int outRowSamples, int outChannelOrder, const uint16_t* level0,
                HdrMergeStats* stats, void* out, const PrepareRows* prepare);

}  // namespace

namespace tv {

// Counts levels 0 to `levels` inclusive, rounding odd sizes up as the reductions do. For 5 x 3 and
// levels = 2 the sizes are 5 x 3, 3 x 2 and 2 x 1, so the total is 15 + 6 + 2 = 23.
int64_t deghost_pyramid_pixels(int w, int h, int levels) {
    int64_t total = 0;
    int64_t lw = w, lh = h;
    for (int l = 0; l <= levels; ++l) {
        total += lw * lh;
        lw = (lw + 1) / 2;
        lh = (lh + 1) / 2;
    }
    return total;
}

// Both offsets count samples, not bytes, and 32 bits means float samples. Returns hd, or -1 for a
// bad argument and -2 for another depth, in which case nothing is written.
int deghost_reduce(int threads, int ws, int hs, int wd, int hd, int spp, int bits, int wrap,
                   int64_t srcOff, int64_t dstOff, void* buffer) {
    if (!buffer || ws < 1 || hs < 1 || wd < 1 || hd < 1 || spp < 1 || srcOff < 0 || dstOff < 0)
        return -1;
    if (bits != 8 && bits != 16 && bits != 32) return -2;
    // Each band writes its own destination rows and only reads the source level, so no locking is
    // needed provided the two levels do not overlap in the buffer.
    parallel_rows(threads, 0, hd, [&](int64_t y0, int64_t y1) {
        switch (bits) {
            case 8: {
                auto* b = static_cast<uint8_t*>(buffer);
                reduce_level<uint8_t>(ws, hs, wd, spp, wrap, b + srcOff, b + dstOff, y0, y1);
                break;
            }
            case 16: {
                auto* b = static_cast<uint16_t*>(buffer);
                reduce_level<uint16_t>(ws, hs, wd, spp, wrap, b + srcOff, b + dstOff, y0, y1);
                break;
            }
            default: {
                auto* b = static_cast<float*>(buffer);
                reduce_level<float>(ws, hs, wd, spp, wrap, b + srcOff, b + dstOff, y0, y1);
                break;
            }
        }
    });
    return hd;
}

// Builds a one-channel pyramid in place behind level 0, in the layout from which
// deghost_accumulate reads its weights. The buffer must hold deghost_pyramid_pixels(w, h, levels)
// samples; for 5 x 3, level 1 starts at sample 15 and level 2 at 21. Returns the height of the
// last level made, or h when levels is 0.
int deghost_gauss(int threads, int levels, int w, int h, int bits, int wrap, void* buffer) {
    if (!buffer || w < 1 || h < 1) return -1;
    int64_t off = 0;
    int lw = w, lh = h, r = h;
    for (int l = 0; l < levels; ++l) {
        const int nw = (lw + 1) / 2, nh = (lh + 1) / 2;
        // The new level starts right where the current one ends, and the next turn reads it as its
        // source, so the levels must be made in this order.
        r = deghost_reduce(threads, lw, lh, nw, nh, 1, bits, wrap, off, off + int64_t(lw) * lh,
                           buffer);
        if (r < 0) return r;
        off += int64_t(lw) * lh;
        lw = nw;
        lh = nh;
    }
    return r;
}

// One-channel, whole-number counterpart of ExpandRow: the weights are in 256ths (144 + 4 x 24 + 4
// x 4, or 2 x 96 + 4 x 16), so a flat 255 stays 255. The sum is shifted once at the end rather
// than cut term by term. Returns hf.
int deghost_expand8(int threads, int wf, int hf, int wc, int hc, int wrap, const uint8_t* coarse,
                    uint8_t* fine) {
    if (!coarse || !fine || wf < 1 || hf < 1 || wc < 1 || hc < 1) return -1;
    // Columns 2 .. 2 (wc - 1) - 1 have both neighbours of their centre
    // column inside the coarse level.
    const int xs = std::min(wf, 2), xe = std::max(xs, std::min(wf, 2 * (wc - 1)));
    parallel_rows(threads, 0, hf, [&](int64_t y0, int64_t y1) {
        for (int y = int(y0); y < y1; ++y) {
            // Only the row indices of this result are used, so any column would do.
            const Neigh rowN = expand_neigh(0, y, wc, hc, wrap);
            const uint8_t* u = coarse + rowN.u * wc;
            const uint8_t* m = coarse + rowN.m * wc;
            const uint8_t* d = coarse + rowN.d * wc;
            uint8_t* out = fine + int64_t(y) * wf;
            const bool yOdd = y & 1;
            for (int x = xs; x < xe; ++x) {
                const int c = x >> 1, l = c - 1, r = c + 1;
                int v;
                if (!(x & 1) && !yOdd)
                    v = (144 * m[c] + 24 * (m[l] + m[r] + u[c] + d[c]) +
                         4 * (u[l] + u[r] + d[l] + d[r])) >>
                        8;
                else if ((x & 1) && yOdd)
                    v = (m[c] + m[r] + d[c] + d[r]) >> 2;
                else if (yOdd)
                    v = (96 * (m[c] + d[c]) + 16 * (m[l] + m[r] + d[l] + d[r])) >> 8;
                else
                    v = (96 * (m[c] + m[r]) + 16 * (u[c] + d[c] + u[r] + d[r])) >> 8;
                out[x] = static_cast<uint8_t>(std::min(v, 255));
            }
            // The border columns, through the general taps.
            for (int x = 0; x < wf; ++x) {
                // Jumps over the columns done above: with wf = 8 and wc = 4 this loop visits 0, 1,
                // 6 and 7. A coarse level wider than half the fine one can put xe at wf, hence the
                // test that follows.
                if (x == xs) x = xe;
                if (x >= wf) break;
                const Neigh n = expand_neigh(x, y, wc, hc, wrap);
                auto p = [&](int64_t cx, int64_t cy) -> int { return coarse[cy * wc + cx]; };
                const bool xo = x & 1, yo = y & 1;
                int v;
                if (!xo && !yo)
                    v = (144 * p(n.c, n.m) +
                         24 * (p(n.l, n.m) + p(n.r, n.m) + p(n.c, n.u) + p(n.c, n.d)) +
                         4 * (p(n.l, n.u) + p(n.r, n.u) + p(n.l, n.d) + p(n.r, n.d))) >>
                        8;
                else if (xo && yo)
                    v = (p(n.c, n.m) + p(n.r, n.m) + p(n.c, n.d) + p(n.r, n.d)) >> 2;
                else if (yo)
                    v = (96 * (p(n.c, n.m) + p(n.c, n.d)) +
                         16 * (p(n.l, n.m) + p(n.r, n.m) + p(n.l, n.d) + p(n.r, n.d))) >>
                        8;
                else
                    v = (96 * (p(n.c, n.m) + p(n.r, n.m)) +
                         16 * (p(n.c, n.u) + p(n.c, n.d) + p(n.r, n.u) + p(n.r, n.d))) >>
                        8;
                fine[int64_t(y) * wf + x] = static_cast<uint8_t>(std::min(v, 255));
            }
        }
    });
    return hf;
}

// The next coarser image level must already be reduced, since its expansion is subtracted here.
// weightOff counts pixels, because weights have one channel, while levelOff and nextOff count
// samples. In file mode the weights come from fp and rowBuf must hold wl of them; otherwise
// `weights` is the whole pyramid. Returns the samples of the level, -16, -1 or -2 for bad
// arguments, -3 for a seek or read failure and -4 when out of memory.
int deghost_accumulate_level(int threads, int wl, int hl, int wn, int hn, int spp, int bits,
                             int weightBits, int fileMode, FILE* fp, void* rowBuf,
                             int64_t weightOff, int64_t levelOff, int64_t nextOff,
                             const void* weights, const uint16_t* imgPyr, uint16_t* resPyr,
                             int wrap) {
    if (bits != 16) return -16;
    if (!imgPyr || !resPyr || (fileMode ? (!fp || !rowBuf) : !weights)) return -1;
    if (weightBits != 8 && weightBits != 16) return -2;
    const int64_t wbytes = weightBits / 8;
    const uint16_t* img = imgPyr + levelOff;
    const uint16_t* next = imgPyr + nextOff;
    uint16_t* res = resPyr + levelOff;

    // A deeper level read from file is needed whole; level 0 goes row by row
    // so that the file mode never holds a full-size weight plane.
    std::vector<uint8_t> levelBuf;
    const void* levelWeights = nullptr;
    if (!fileMode) {
        levelWeights = static_cast<const uint8_t*>(weights) + weightOff * wbytes;
    } else if (weightOff != 0) {
        const int64_t count = int64_t(wl) * hl;
        // The exception is turned into a return code here because this function is also reached
        // through the C entry points.
        try {
            levelBuf.resize(size_t(count * wbytes));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        if (fseeko(fp, off_t(weightOff * wbytes), SEEK_SET) != 0) return -3;
        // Elements of wbytes bytes make the returned count a number of weights, directly
        // comparable with the level's pixel count. A short read stops the blend instead of leaving
        // part of the weights at 0.
        const size_t got = fread(levelBuf.data(), size_t(wbytes), size_t(count), fp);
        if (got != size_t(count)) {
            wq_log("could not read fpPyramPoids fusion22 - returned %d instead of %d\n", int(got),
                   int(count));
            return -3;
        }
        levelWeights = levelBuf.data();
    }

    // Binds the level's parameters; wbase is passed through to accumulate_row, so both loops below
    // can share it.
    auto row = [&](int y, const void* wrow, int64_t wbase) {
        const int64_t at = int64_t(y) * wl * spp;
        accumulate_row(wl, wn, hn, spp, weightBits, wrap, y, wrow, wbase, img + at, next, res + at);
    };
    // With the weights in memory the rows are independent and go to the threads.
    if (levelWeights) {
        parallel_rows(threads, 0, hl, [&](int64_t y0, int64_t y1) {
            for (int y = int(y0); y < y1; ++y) row(y, levelWeights, int64_t(y) * wl);
        });
        return spp * wl * hl;
    }
    // Read on one thread, as each row moves the position of the shared file and reuses rowBuf.
    for (int y = 0; y < hl; ++y) {
        if (fseeko(fp, off_t(wbytes * (int64_t(y) * wl)), SEEK_SET) != 0) return -3;
        const size_t got = fread(rowBuf, size_t(wbytes), size_t(wl), fp);
        if (got != size_t(wl)) {
            wq_log("could not read fpPyramPoids - returned %d instead of %d\n", int(got), wl);
            return -3;
        }
        row(y, rowBuf, 0);
    }
    return spp * wl * hl;
}

namespace {

// Levels first .. L - 1: each reduced into the next, then its coefficients
// accumulated with their weights. Level `first` is lw x lh pixels at the
// start of img and res; its weights start `weightBase` pixels into the
// weight pyramid. On return lw, lh and off (pixels from level `first` on)
// describe the top level.
int reduce_and_accumulate_levels(int threads, int first, int L, int spp, int bits, int weightBits,
                                 int fileMode, FILE* fp, void* rowBuf, int64_t weightBase,
                                 const void* weights, uint16_t* img, uint16_t* res, int wrap,
                                 int& lw, int& lh, int64_t& off) {
    for (int l = first; l < L; ++l) {
        const int nw = (lw + 1) / 2, nh = (lh + 1) / 2;
        const int64_t next = off + int64_t(lw) * lh;
        // The reduction comes first: accumulating level l needs level l + 1 of the same image for
        // the expansion.
        int r = deghost_reduce(threads, lw, lh, nw, nh, spp, 16, wrap, off * spp, next * spp, img);
        if (r < 0) return r;
        // Weight offsets are in pixels and include weightBase, while image and result offsets are
        // multiplied by spp. The two bases differ when img starts at level 1 but the weight
        // pyramid still starts at level 0.
        r = deghost_accumulate_level(threads, lw, lh, nw, nh, spp, bits, weightBits, fileMode, fp,
                                     rowBuf, weightBase + off, off * spp, next * spp, weights, img,
                                     res, wrap);
        if (r < 0) return r;
        off = next;
        lw = nw;
        lh = nh;
    }
    return 0;
}

}  // namespace

// Adds one image to the result pyramid and is called once per image. Level 0 of imgPyr must be
// filled in; the levels behind it are overwritten. In resPyr the detail levels must start at 32767
// and the top at 0 before the first image. When weightPyr is given, fpPyr and rowBuf are not used.
// Returns the sample count of the top level or a negative code.
int deghost_accumulate(int threads, int L, int w, int h, int spp, int bits, int weightBits,
                       int wrap, const void* weightPyr, FILE* fpPyr, void* rowBuf, uint16_t* imgPyr,
                       uint16_t* resPyr) {
    if (!weightPyr && !fpPyr) return -1;
    if (!imgPyr || !resPyr || (!weightPyr && !rowBuf) || w < 1 || h < 1 || spp < 1 || L < 0)
        return -1;
    if (bits != 16) return -16;
    if (weightBits != 8 && weightBits != 16) return -2;
    const int fileMode = weightPyr ? 0 : 1;
    int lw = w, lh = h;
    int64_t off = 0;  // pixels before the top level
    const int r =
        reduce_and_accumulate_levels(threads, 0, L, spp, bits, weightBits, fileMode, fpPyr, rowBuf,
                                     0, weightPyr, imgPyr, resPyr, wrap, lw, lh, off);
    if (r < 0) return r;

    const int64_t wbytes = weightBits / 8;
    const int64_t count = int64_t(lw) * lh;
    std::vector<uint8_t> topBuf;
    const void* topWeights;
    int64_t topBase;
    if (!fileMode) {
        topWeights = weightPyr;
        // In memory the top is found off pixels into the whole pyramid; in file mode the buffer
        // holds nothing but the top, so its base is 0.
        topBase = off;
    } else {
        try {
            topBuf.resize(size_t(count * wbytes));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        // After the levels are done, off is the pixel count of everything below the top, which is
        // where the top's weights begin in the file.
        if (fseeko(fpPyr, off_t(off * wbytes), SEEK_SET) != 0) return -3;
        const size_t got = fread(topBuf.data(), size_t(wbytes), size_t(count), fpPyr);
        if (got != size_t(count)) {
            wq_log("could not read fpPyramPoids low pass - returned %d instead of %d\n", int(got),
                   int(count));
            return -3;
        }
        topWeights = topBuf.data();
        topBase = 0;
    }
    accumulate_top(threads, count, spp, weightBits, topWeights, topBase, imgPyr + off * spp,
                   resPyr + off * spp);
    return static_cast<int>(spp * count);
}

// Adds the expansion of the coarse level to the fine one in place. Offsets count samples. Steps
// must run from the top down, one per level, because each reads the finished result of the one
// before.
int deghost_collapse_step(int threads, int wf, int hf, int wc, int hc, int spp, int bits,
                          int64_t fineOff, int64_t coarseOff, uint16_t* pyr, int wrap) {
    if (bits != 16) return -16;
    if (!pyr || wf < 1 || hf < 1 || wc < 1 || hc < 1 || spp < 1) return -1;
    collapse_into(threads, wf, hf, wc, hc, spp, pyr + fineOff, pyr + coarseOff, wrap);
    return hf;
}

}  // namespace tv

extern "C" {

// Single-thread entry point with C linkage, like the wrappers after it: each passes 1 as the
// thread count and returns the code of the function it calls.
int deghost21a(int ws, int hs, int wd, int hd, int spp, int bits, int wrap, int64_t srcOff,
               int64_t dstOff, int /*unused*/, void* buffer) {
    return tv::deghost_reduce(1, ws, hs, wd, hd, spp, bits, wrap, srcOff, dstOff, buffer);
}

int deghost21(int levels, int w, int h, int bits, int wrap, void* buffer) {
    return tv::deghost_gauss(1, levels, w, h, bits, wrap, buffer);
}

int deghost22b(int wf, int hf, int wc, int hc, int wrap, const uint8_t* coarse, uint8_t* fine) {
    return tv::deghost_expand8(1, wf, hf, wc, hc, wrap, coarse, fine);
}

int deghost22et23(int wl, int hl, int wn, int hn, int spp, int bits, int weightBits, int fileMode,
                  FILE* fp, void* rowBuf, int64_t weightOff, int64_t levelOff, int64_t nextOff,
                  const void* weights, const uint16_t* imgPyr, uint16_t* resPyr, int wrap) {
    return tv::deghost_accumulate_level(1, wl, hl, wn, hn, spp, bits, weightBits, fileMode, fp,
                                        rowBuf, weightOff, levelOff, nextOff, weights, imgPyr,
                                        resPyr, wrap);
}

int deghost22(int L, int w, int h, int spp, int bits, int weightBits, int wrap,
              const void* weightPyr, FILE* fpPyr, void* rowBuf, uint16_t* imgPyr,
              uint16_t* resPyr) {
    return tv::deghost_accumulate(1, L, w, h, spp, bits, weightBits, wrap, weightPyr, fpPyr, rowBuf,
                                  imgPyr, resPyr);
}

int deghost31et32(int wf, int hf, int wc, int hc, int spp, int bits, int64_t fineOff,
                  int64_t coarseOff, uint16_t* pyr, int wrap) {
    return tv::deghost_collapse_step(1, wf, hf, wc, hc, spp, bits, fineOff, coarseOff, pyr, wrap);
}

// Takes components in 0 .. 1 and gives the hue as a fraction of a full turn. For (0.75, 0.25, 0.5)
// the lightness is 0.5, the saturation 0.5 / 1 = 0.5, and the hue -0.5 / 6, which is below 0 and
// becomes 0.9167. A grey pixel gets hue and saturation 0, which also avoids dividing by a zero
// difference.
void d_frgb2hsl(float r, float g, float b, float* hue, float* sat, float* light) {
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    const float l = (mx + mn) / 2.0f;
    float h = 0.0f, s = 0.0f;
    if (mx != mn) {
        const float d = mx - mn;
        s = l < 0.5f ? d / (mx + mn) : d / (2.0f - mx - mn);
        if (r == mx)
            h = (g - b) / d;
        else if (g == mx)
            h = (b - r) / d + 2.0f;
        else
            h = (r - g) / d + 4.0f;
        h /= 6.0f;
        if (h < 0.0f) h += 1.0f;
        if (h > 1.0f) h -= 1.0f;
    }
    *hue = h;
    *sat = s;
    *light = l;
}

// One component as a function of its place on the hue circle: it rises from p to q over the first
// sixth, holds q up to one half, falls back until two thirds and then stays at p. t is brought
// into range by at most one turn, so it must lie within -1 .. 2.
float d_fhue2rgb(float p, float q, float t) {
    if (t < 0.0f) t += 1.0f;
    if (t > 1.0f) t -= 1.0f;
    if (6.0f * t < 1.0f) return p + (q - p) * 6.0f * t;
    if (2.0f * t < 1.0f) return q;
    if (3.0f * t < 2.0f) return p + (q - p) * (4.0f - 6.0f * t);
    return p;
}

// Reverses d_frgb2hsl. For hue 0.9167, saturation 0.5 and lightness 0.5, q = 0.75 and p = 0.25;
// the three places 0.25, 0.9167 and 0.5833 on the circle give 0.75, 0.25 and 0.5 again.
void d_fhsl2rgb(float hue, float sat, float light, float* r, float* g, float* b) {
    if (sat == 0.0f) {
        *r = *g = *b = light;
        return;
    }
    const float q = light <= 0.5f ? light * (1.0f + sat) : light + sat - light * sat;
    const float p = 2.0f * light - q;
    *r = d_fhue2rgb(p, q, hue + 0.333333333333f);
    *g = d_fhue2rgb(p, q, hue);
    *b = d_fhue2rgb(p, q, hue - 0.3333333333333f);
}

}  // extern "C"

namespace tv {

// For a level 0 that is already collapsed, hence no prepare step.
int deghost_output(int threads, const float* params, int w, int h, int spp, int outBits,
                   int pyrBits, int outRowSamples, int outChannelOrder, const uint16_t* level0,
                   HdrMergeStats* stats, void* out) {
    return output_impl(threads, params, w, h, spp, outBits, pyrBits, outRowSamples, outChannelOrder,
                       level0, stats, out, nullptr);
}

}  // namespace tv

namespace {

// Sizes of levels 0 .. L of a pyramid over w x h, and each level's offset
// in samples from the start of level `from` (levels before it get 0).
// False when the lists cannot be had.
bool level_sizes(int L, int w, int h, int spp, int from, std::vector<int>& lw, std::vector<int>& lh,
                 std::vector<int64_t>& off) {
    try {
        lw.assign(size_t(L) + 1, 0);
        lh.assign(size_t(L) + 1, 0);
        off.assign(size_t(L) + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    lw[0] = w;
    lh[0] = h;
    for (int l = 1; l <= L; ++l) {
        lw[l] = (lw[l - 1] + 1) / 2;
        lh[l] = (lh[l - 1] + 1) / 2;
        // With from = 0 the offsets cover one whole pyramid; with from = 1 level 1 sits at 0, for
        // callers that keep level 0 in a buffer of its own. For 5 x 3 and spp = 3, level 2 is at
        // 45 + 18 = 63 in the first case and at 18 in the second.
        if (l > from) off[l] = off[l - 1] + int64_t(lw[l - 1]) * lh[l - 1] * spp;
    }
    return true;
}

// Level 0 holds 32768 for full scale, which leaves headroom up to 65535. Returns the number of
// samples, or -16, -1, -2 or -4 for a wrong pyramid depth, a bad argument, a wrong output depth or
// missing memory. stats is needed for 32-bit output and params for 16-bit output.
int output_impl(int threads, const float* params, int w, int h, int spp, int outBits, int pyrBits,
                int outRowSamples, int outChannelOrder, const uint16_t* level0,
                HdrMergeStats* stats, void* out, const PrepareRows* prepare) {
    using tv::parallel_rows;
    using tv::side_by_side;
    if (pyrBits != 16) return -16;
    if (!level0 || !out || spp < 1 || w < 0 || (outBits == 32 && !stats) ||
        (outBits == 16 && !params))
        return -1;
    const int64_t npix = int64_t(w) * h;
    if (outBits == 32) {
        if (h < 1) {
            *stats = {1e9f, 0.0f, 0.0f};
            return 0;
        }
        // Read before the conversion, because stats is overwritten with the extremes of the result
        // later on. An empty range uses a scale of 1.
        const float mn = stats->minLum, mxv = stats->maxLum;
        const float s = mn < mxv ? mxv - mn : 1.0f;
        auto* o = static_cast<unsigned char*>(out);
        // Picks the three colour samples: 0, 1, 2 for spp = 3, and sample 0 three times for spp =
        // 1.
        const int gI = (spp - 1) / 2, bI = spp - 1;
        // Power, scale and offset in double (exponent the float 2.2f),
        // rounded to float once at the end; a sample has 65536 values, so a
        // large image takes them from a table of the same expression.
        auto radiance = [&](int v) {
            // v = 32768 gives the maximum passed in and v = 16384 gives mn + 0.218 x s, since 0.5
            // to the power 2.2 is about 0.218. Samples above 32768 go beyond that maximum, and a
            // negative result becomes 0.
            const float r = static_cast<float>(
                std::pow(double(v * (1.0f / 32768.0f)), double(2.2f)) * double(s) + double(mn));
            return r < 0.0f ? 0.0f : r;
        };
        std::vector<float> table;
        // The table pays once an image has more samples than four tables' worth, from 87382 pixels
        // on. It changes the speed only, not the values.
        if (npix * 3 > 4 * 65536) {
            try {
                table.resize(65536);
            } catch (const std::bad_alloc&) {
                table.clear();  // computed per sample instead
            }
            if (!table.empty())
                parallel_rows(threads, 0, 65536, [&](int64_t v0, int64_t v1) {
                    for (int64_t v = v0; v < v1; ++v) table[size_t(v)] = radiance(int(v));
                });
        }
        // Rows go in blocks: the threads convert a block and keep each
        // pixel's luminance, and one thread adds them up in pixel order, so
        // that the mean is the sum one thread would make, while the threads
        // convert the next block. The extremes and the count do not depend
        // on the order: each row finds its own.
        constexpr int kBlockRows = tv::kDeghostOutputBlockRows;
        // One entry per row, written by the thread that converts the row and merged after all
        // blocks are done.
        struct RowExtremes {
            double ymin, ymax;
            int64_t count;
        };
        std::vector<double> lums;
        std::vector<RowExtremes> ext;
        int blockRows = kBlockRows;
        try {
            ext.resize(size_t(h));
            lums.resize(size_t(2 * kBlockRows) * size_t(w));
        } catch (const std::bad_alloc&) {
            try {
                // Two rows rather than one, because the next row may be converted while the
                // previous one is still being added up.
                lums.assign(size_t(2) * size_t(w), 0.0);  // one row at a time
                ext.resize(size_t(h));
            } catch (const std::bad_alloc&) {
                return -4;
            }
            blockRows = 1;
        }
        // Blocks use the two halves of lums in turn, so block k is written into one half while
        // block k - 1 is read from the other.
        auto lumsOf = [&](int by) {
            return lums.data() + ((by / blockRows) % 2) * int64_t(blockRows) * w;
        };
        auto convert = [&](int by) {
            const int ey = std::min(h, by + blockRows);
            double* block = lumsOf(by);
            parallel_rows(threads, by, ey, [&](int64_t y0, int64_t y1) {
                // Must come before the loop: it finishes the rows of level0 that the loop is about
                // to read.
                if (prepare) (*prepare)(y0, y1);
                for (int64_t y = y0; y < y1; ++y) {
                    unsigned char* row = o + 4 * int64_t(w) * y;
                    double* ly = block + (y - by) * int64_t(w);
                    RowExtremes e{1e9, 0, 0};
                    for (int x = 0; x < w; ++x) {
                        const uint16_t* px = level0 + (int64_t(y) * w + x) * spp;
                        float ch[3];
                        const int idx[3] = {0, gI, bI};
                        for (int c = 0; c < 3; ++c)
                            ch[c] = table.empty() ? radiance(px[idx[c]]) : table[px[idx[c]]];
                        const double Y = 0.2 * ch[0] + 0.7 * ch[1] + 0.1 * ch[2];
                        ly[x] = Y;
                        // A luminance at or above this bound, or one that is NaN, fails the
                        // comparison and stays out of the maximum and the count; add() applies the
                        // same test to the sum, so the mean stays consistent. The minimum below
                        // ignores pixels at 0.
                        if (Y < 999999999.0) {
                            e.ymax = std::max(e.ymax, Y);
                            ++e.count;
                        }
                        if (Y > 0 && Y < e.ymin) e.ymin = Y;
                        // An output row is four runs of w bytes, which is why the positions passed
                        // are w, 2w and 3w.
                        pix96to32(ch[0], ch[1], ch[2], w, 2 * int64_t(w), 3 * int64_t(w), x, row);
                    }
                    ext[size_t(y)] = e;
                }
            });
        };
        double sum = 0;
        // Always adds from the first pixel of a block to the last. A floating-point sum depends on
        // its order, so adding per thread would make the mean vary with the thread count.
        auto add = [&](int by) {
            const int ey = std::min(h, by + blockRows);
            const double* block = lumsOf(by);
            const int64_t n = int64_t(ey - by) * w;
            double s = sum;
            // Adding 0 leaves the sum as it is (it is never -0).
            for (int64_t i = 0; i < n; ++i) s += block[i] < 999999999.0 ? block[i] : 0.0;
            sum = s;
        };
        for (int by = 0; by < h; by += blockRows) {
            // The first block has no predecessor to add. Later ones are converted while the block
            // before is summed; a single thread converts and then sums the same block instead.
            if (by == 0 || threads < 2)
                convert(by);
            else
                side_by_side([&] { add(by - blockRows); }, [&] { convert(by); });
            if (threads < 2) add(by);
        }
        // The loop is always one block behind in its sums, so the last one is still due. The
        // expression is that block's first row: for h = 100 and blocks of, say, 32 rows it gives
        // 96.
        if (threads >= 2) add((h - 1) / blockRows * blockRows);
        double ymin = 1e9, ymax = 0;
        int64_t count = 0;
        for (const RowExtremes& e : ext) {
            ymax = std::max(ymax, e.ymax);
            if (e.ymin < ymin) ymin = e.ymin;
            count += e.count;
        }
        *stats = {float(ymin), float(ymax), float(count ? sum / double(count) : sum)};
        // These are the extremes of the converted image, known only once every row is done, which
        // is why the replacement below is a second pass.
        const float greyHigh = stats->maxLum, greyLow = stats->minLum;
        parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) {
                unsigned char* row = o + 4 * int64_t(w) * y;
                for (int x = 0; x < w; ++x) {
                    // The fourth run of the row marks the pixels to replace: 255 becomes a grey of
                    // the maximum luminance and 0 a grey of the minimum.
                    const unsigned char e = row[3 * int64_t(w) + x];
                    if (e == 255 || e == 0) {
                        const float v = e == 255 ? greyHigh : greyLow;
                        pix96to32(v, v, v, w, 2 * int64_t(w), 3 * int64_t(w), x, row);
                    }
                }
            }
        });
        return static_cast<int>(spp * npix);
    }
    if (outBits != 8 && outBits != 16) return -2;
    const int last = spp - 1;
    // The cast to int drops the fraction, so an adjustment strictly between -1 and 1 counts as
    // off: 0.9 does nothing, while 1.5 is applied in full.
    const bool hsl = static_cast<int>(params ? params[3] : 0) != 0;
    const bool gam = static_cast<int>(params ? params[6] : 0) != 0;
    const bool clip = params && (params[4] > 0 || params[5] > 0);

    parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
        if (prepare) (*prepare)(y0, y1);
        // Created per band so that threads do not share it, and filled only when a pixel has more
        // samples than the fixed array buf can hold.
        std::vector<float> all;
        if (spp > 16) all.resize(size_t(spp));
        for (int64_t y = y0; y < y1; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint16_t* px = level0 + (int64_t(y) * w + x) * spp;
                // Rows are outRowSamples apart, and samples after the first w x spp of a row are
                // left untouched.
                const int64_t o = int64_t(y) * outRowSamples + int64_t(x) * spp;
                // With spp = 3 the exchange maps 0, 1, 2 to 2, 1, 0; a single sample has nothing
                // to exchange.
                auto dst = [&](int c) -> int64_t {
                    if (outChannelOrder && spp > 1) {
                        if (c == 0) return o + last;
                        if (c == last) return o;
                    }
                    return o + c;
                };
                // The shift by 7 takes 32768 to 256, so 16384 becomes 128 and the headroom is
                // capped at 255. The params adjustments further down do not apply to 8-bit output.
                if (outBits == 8) {
                    auto* out8 = static_cast<uint8_t*>(out);
                    for (int c = 0; c < spp; ++c)
                        out8[dst(c)] = static_cast<uint8_t>(std::min(px[c] >> 7, 255));
                    continue;
                }
                auto* out16 = static_cast<uint16_t*>(out);
                float v[4] = {0, 0, 0, 0};
                const int gI = (spp - 1) / 2;
                const int idx[3] = {0, gI, last};
                float buf[16];
                float* val = spp > 16 ? all.data() : buf;
                // Doubling moves full scale from 32768 to 65536; float leaves room for values
                // above it until the final clamp.
                for (int c = 0; c < spp; ++c) val[c] = px[c] * 2.0f;
                if (hsl || gam) {
                    for (int c = 0; c < 3; ++c) v[c] = val[idx[c]] / 65536.0f;
                    if (hsl) {
                        float hh, ss, ll;
                        d_frgb2hsl(v[0], v[1], v[2], &hh, &ss, &ll);
                        // A setting of 5 multiplies the saturation by 1.5 and one of -5 halves it;
                        // the product is capped at 1.
                        ss *= params[3] * 0.1f + 1.0f;
                        if (ss > 1.0f) ss = 1.0f;
                        d_fhsl2rgb(hh, ss, ll, &v[0], &v[1], &v[2]);
                    }
                    if (gam) {
                        // A setting of 20 gives the exponent 0.5, so 0.25 becomes 0.5; negative
                        // settings darken. Values at or below 0 skip the power, which has no real
                        // result for a negative base and a fractional exponent.
                        const float e = std::exp2(-0.05f * params[6]);
                        for (int c = 0; c < 3; ++c) v[c] = v[c] > 0 ? std::pow(v[c], e) : 0.0f;
                    }
                    for (int c = 0; c < 3; ++c) val[idx[c]] = v[c] * 65536.0f;
                }
                if (clip) {
                    // With params[4] = 50 and params[5] = 0 the divisor is 32768, so a sample at
                    // half of full scale is stretched to full scale.
                    const float den = (1.0f - params[4] / 100.0f) * 65536.0f - params[5] / 100.0f;
                    for (int c = 0; c < spp; ++c)
                        val[c] = (val[c] - params[5] / 100.0f) * 65536.0f / den;
                }
                for (int c = 0; c < spp; ++c) {
                    const float f = val[c];
                    // NaN and values from 65535 upwards are settled before the cast, since
                    // converting a float that does not fit an integer type is undefined. clamp16
                    // then raises negative values to 0.
                    int64_t t =
                        std::isnan(f) ? 0 : (f >= 65535.0f ? 65535 : static_cast<int64_t>(f));
                    out16[dst(c)] = static_cast<uint16_t>(clamp16(t));
                }
            }
        }
    });
    return static_cast<int>(spp * npix);
}

}  // namespace

namespace tv {

// Overwrites resPyr, which must hold the sum of all images. With L < 1 nothing is written and 0 is
// returned.
int deghost_collapse(int threads, const float* params, int L, int w, int h, int spp, int outBits,
                     int pyrBits, int outRowSamples, int outChannelOrder, uint16_t* resPyr,
                     HdrMergeStats* stats, void* out, int wrap) {
    if (L < 1) return 0;
    if (pyrBits != 16) return -16;
    if (!resPyr || !out || w < 1 || h < 1 || spp < 1) return -1;
    std::vector<int> lw, lh;
    std::vector<int64_t> off;
    if (!level_sizes(L, w, h, spp, 0, lw, lh, off)) return -4;
    // Starts with level L - 1 over the top and ends with level 0, which lies at the start of
    // resPyr and is what the output reads.
    for (int l = L - 1; l >= 0; --l) {
        const int r = deghost_collapse_step(threads, lw[l], lh[l], lw[l + 1], lh[l + 1], spp, 16,
                                            off[l], off[l + 1], resPyr, wrap);
        if (r < 0) return r;
    }
    return deghost_output(threads, params, w, h, spp, outBits, pyrBits, outRowSamples,
                          outChannelOrder, resPyr, stats, out);
}

// Does the work of deghost_accumulate without storing level 0 of the image: rows(y, buffer) makes
// a row when it is needed. It is called from several threads and more than once for the same y, so
// it must allow that and give the same samples each time. startLevel0 belongs to the first image
// only, as it wipes res0; the levels in resUpper must be set up by the caller. Weights are taken
// from memory only.
int deghost_accumulate_rows(int threads, int L, int w, int h, int spp, int weightBits, int wrap,
                            const void* weightPyr, const DeghostLevelRows& rows, uint16_t* imgUpper,
                            uint16_t* res0, uint16_t* resUpper, bool startLevel0) {
    if (!weightPyr || !rows || !imgUpper || !res0 || !resUpper || w < 1 || h < 1 || spp < 1 ||
        L < 1)
        return -1;
    if (weightBits != 8 && weightBits != 16) return -2;
    const int64_t stride = int64_t(w) * spp;
    const int w1 = (w + 1) / 2, h1 = (h + 1) / 2;
    // The workers cannot return a code, so a failed allocation is noted here and checked after
    // each parallel pass.
    std::atomic<bool> failed{false};

    // Level 1 from rows of level 0 made for a few output rows at a time.
    constexpr int kRowsAtOnce = 8;
    parallel_rows(threads, 0, h1, [&](int64_t y0, int64_t y1) {
        std::unique_ptr<uint16_t[]> buf(new (std::nothrow)
                                            uint16_t[size_t((2 * kRowsAtOnce + 2) * stride)]);
        if (!buf) {
            failed = true;
            return;
        }
        for (int64_t b0 = y0; b0 < y1; b0 += kRowsAtOnce) {
            const int64_t b1 = std::min<int64_t>(y1, b0 + kRowsAtOnce);
            // Output rows b0 .. b1 - 1 need source rows 2 b0 - 1 .. 2 (b1 - 1) + 1, cut to the
            // image. For b0 = 8 and b1 = 16 these are rows 15 to 31, 17 rows, which fit the 18
            // allocated.
            const int first = std::max(0, std::min(int(2 * b0), h - 1) - 1);
            const int last = std::min(h - 1, std::min(int(2 * (b1 - 1)), h - 1) + 1);
            for (int y = first; y <= last; ++y) rows(y, buf.get() + (y - first) * stride);
            const uint16_t* base = buf.get();
            // The accessor turns an absolute row number of level 0 into a place in the window, so
            // reduce_rows still sees the real h and applies its edge kernels only at the true top
            // and bottom.
            reduce_rows(
                w, h, w1, spp, wrap,
                [base, first, stride](int y) { return base + (y - first) * stride; }, imgUpper, b0,
                b1);
        }
    });
    if (failed) return -4;

    // Level 0 against the expansion of level 1, a row of level 0 at a time.
    const int64_t wbytes = weightBits / 8;
    // Starts only after the pass above has finished, because expanding row y also reads the level
    // 1 row after y / 2, which another band may have made.
    parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
        std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[size_t(stride)]);
        if (!row) {
            failed = true;
            return;
        }
        for (int y = int(y0); y < y1; ++y) {
            // The first image starts each row of level 0 at "no detail"
            // while the row is at hand, instead of a pass of its own.
            if (startLevel0) std::fill_n(res0 + y * stride, stride, uint16_t(32767));
            // A row of weight 0 adds nothing (a photograph outside its
            // ghosts), so its samples are not made.
            const auto* wr = static_cast<const uint8_t*>(weightPyr) + int64_t(y) * w * wbytes;
            // Testing bytes works for 8- and 16-bit weights alike. The fill must stay ahead of
            // this skip, or a zero-weight row of the first image would leave its result row
            // without the 32767 start value.
            if (std::all_of(wr, wr + w * wbytes, [](uint8_t b) { return b == 0; })) continue;
            rows(y, row.get());
            accumulate_row(w, w1, h1, spp, weightBits, wrap, y, weightPyr, int64_t(y) * w,
                           row.get(), imgUpper, res0 + y * stride);
        }
    });
    if (failed) return -4;

    // Levels 1 .. L - 1 and the top as in deghost_accumulate, with offsets
    // counted from level 1.
    int lw = w1, lh = h1;
    int64_t off = 0;  // pixels of levels 1 .. L - 1
    const int64_t npix = int64_t(w) * h;
    // The weight pyramid still contains level 0, so its level 1 begins npix pixels in, while
    // imgUpper and resUpper begin with level 1 itself. With L = 1 no level is processed here and
    // level 1 is the top.
    const int r =
        reduce_and_accumulate_levels(threads, 1, L, spp, 16, weightBits, 0, nullptr, nullptr, npix,
                                     weightPyr, imgUpper, resUpper, wrap, lw, lh, off);
    if (r < 0) return r;
    const int64_t count = int64_t(lw) * lh;
    accumulate_top(threads, count, spp, weightBits, weightPyr, npix + off, imgUpper + off * spp,
                   resUpper + off * spp);
    return static_cast<int>(spp * count);
}

// Counterpart of deghost_collapse for a result whose level 0 lies apart from the levels above it.
// Both buffers are overwritten.
int deghost_collapse_rows(int threads, const float* params, int L, int w, int h, int spp,
                          int outBits, int outRowSamples, int outChannelOrder, uint16_t* res0,
                          uint16_t* resUpper, HdrMergeStats* stats, void* out, int wrap) {
    if (L < 1) return 0;
    if (!res0 || !resUpper || !out || w < 1 || h < 1 || spp < 1) return -1;
    std::vector<int> lw, lh;
    std::vector<int64_t> off;  // samples from level 1
    if (!level_sizes(L, w, h, spp, 1, lw, lh, off)) return -4;
    // Stops at level 1, which must be complete before any band of level 0 is collapsed. With L = 1
    // there is nothing to do, as resUpper is the top itself.
    for (int l = L - 1; l >= 1; --l)
        collapse_into(threads, lw[l], lh[l], lw[l + 1], lh[l + 1], spp, resUpper + off[l],
                      resUpper + off[l + 1], wrap);
    // Level 0 is collapsed band by band as the output converts it, in one
    // pass over it instead of two.
    const PrepareRows collapse0 = [&](int64_t y0, int64_t y1) {
        // Has to run exactly once for each row, since the collapse adds to res0 in place;
        // output_impl calls it during its first conversion of a band and not in its later pass.
        collapse_band(w, lw[1], lh[1], spp, res0, resUpper, wrap, y0, y1);
    };
    return output_impl(threads, params, w, h, spp, outBits, 16, outRowSamples, outChannelOrder,
                       res0, stats, out, &collapse0);
}

}  // namespace tv

extern "C" {

// Single-thread form of the output step alone, for a level 0 that has already been collapsed.
int deghost33(const float* params, int w, int h, int spp, int outBits, int pyrBits,
              int outRowSamples, int outChannelOrder, const uint16_t* level0, HdrMergeStats* stats,
              void* out) {
    return tv::deghost_output(1, params, w, h, spp, outBits, pyrBits, outRowSamples,
                              outChannelOrder, level0, stats, out);
}

// Single-thread collapse of the whole pyramid followed by the output.
int deghost3(const float* params, int L, int w, int h, int spp, int outBits, int pyrBits,
             int outRowSamples, int outChannelOrder, uint16_t* resPyr, HdrMergeStats* stats,
             void* out, int wrap) {
    return tv::deghost_collapse(1, params, L, w, h, spp, outBits, pyrBits, outRowSamples,
                                outChannelOrder, resPyr, stats, out, wrap);
}

}  // extern "C"
