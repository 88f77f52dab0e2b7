// "Zizudir Evoziviz" luminance and gradient stage: log-luminance, its
// pyramid, per-level attenuation of the gradient magnitudes and the
// divergence of the attenuated field.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_workdiv.h"
#include "wq_log.h"
#include "wq_parallel_rows.h"

namespace {

// Marks a type 0 pixel that has no logarithm. It must be replaced before the pyramid is built,
// because reduce_level averages neighbours and one marker would spread into the coarser levels.
// Testing it with == works because the same constant is stored and compared.
constexpr float kInvalid = -1e9f;

// Level sizes of the log-luminance pyramid: halve rounding up while both
// sides are at least 6, else keep the size.
struct Levels {
    // Entry k is the size of level k, with level 0 the full image.
    std::vector<int32_t> w, h;
    // Start of level k counted in floats, not bytes. The same offsets serve the output buffer, the
    // copy kept in the input buffer and the pyramid file.
    std::vector<int64_t> off;
    // Floats in the whole packed pyramid, so the output and, in memory mode, the input buffer need
    // room for this many.
    int64_t total = 0;
};

// Yields exactly count entries, repeating the last size once halving stops, so callers can index
// levels without a check. For 100 x 60 and count 5 the sizes are 100x60, 50x30, 25x15, 13x8 and
// 7x4, the offsets 0, 6000, 7500, 7875 and 7979, and the total 8007.
Levels make_levels(int32_t W, int32_t H, int32_t count) {
    Levels l;
    int32_t w = W, h = H;
    for (int32_t k = 0; k < count; ++k) {
        l.w.push_back(w);
        l.h.push_back(h);
        l.off.push_back(l.total);
        l.total += int64_t(w) * h;
        // Both sides are tested together, so the two axes halve at the same levels. Starting from
        // at least 10 pixels a side, no level gets a side shorter than 3.
        if (w >= 6 && h >= 6) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    return l;
}

// The weights are doubles, so the whole sum is formed in double and rounded to float once. Float
// weights would change the low bits of the result.
inline float wsum(double a, float c, double b, float s1, double d, float s2) {
    return static_cast<float>(a * c + b * s1 + d * s2);
}

// One pyramid reduction (level of w x h into cw x ch). A level that was not
// halved is copied unchanged.
void reduce_level(const float* f, int32_t w, int32_t h, float* g, int32_t cw, int32_t ch, bool pano,
                  int32_t threads) {
    // Equal sizes are the sign that make_levels stopped halving. Without this exit the fine row 2
    // * a below would run past the end of the level.
    if (cw == w && ch == h) {
        std::memcpy(g, f, sizeof(float) * size_t(w) * h);
        return;
    }
    // No bounds check here: each branch below may ask only for neighbours that its edge flags show
    // to exist.
    auto F = [&](int32_t r, int32_t c) { return f[int64_t(r) * w + c]; };
    // The middle of the top row takes part in the panorama rule for the missing row above.
    const int32_t mid = w / 2;
    const int32_t t = tv_evz::plane_threads(threads, int64_t(cw) * ch);
    tv::parallel_rows(t, 0, ch, [&](int64_t a0, int64_t a1) {
        for (int32_t a = int32_t(a0); a < int32_t(a1); ++a) {
            // Coarse pixel (a, b) sits on fine pixel (2a, 2b). With an even height the last such
            // row still has a row below it, so bottom is true only for odd heights: h = 15 gives
            // ch = 8 and a last R of 14, while h = 14 ends at R = 12. The same holds for last and
            // the width.
            const int32_t R = 2 * a;
            const bool top = R == 0, bottom = R + 1 >= h;
            for (int32_t b = 0; b < cw; ++b) {
                const int32_t C = 2 * b;
                const bool first = C == 0, last = C + 1 >= w;
                const float c = F(R, C);
                float v;
                // Interior pixel: weight 1/4 for the centre, 1/8 for each of four sides and 1/16
                // for each of four diagonals, which adds up to 1 and so leaves a constant area
                // unchanged.
                if (!top && !bottom && !first && !last) {
                    const float s = F(R, C - 1) + F(R, C + 1) + F(R - 1, C) + F(R + 1, C);
                    const float d =
                        F(R - 1, C - 1) + F(R - 1, C + 1) + F(R + 1, C - 1) + F(R + 1, C + 1);
                    v = wsum(0.25, c, 0.125, s, 0.0625, d);
                } else if (top && bottom) {
                    // A single fine row: average along it.
                    const float l = first ? c : F(R, C - 1), r = last ? c : F(R, C + 1);
                    v = static_cast<float>(0.5 * c + 0.25 * static_cast<float>(l + r));
                } else if (top && first) {
                    // Corners use the centre at one half and the two inner side neighbours at a
                    // quarter each, with no diagonal. They are tested before the plain edges, so
                    // the panorama rules do not reach the corners.
                    v = static_cast<float>(
                        0.5 * c +
                        0.25 * static_cast<float>(F(R, C + 1 < w ? C + 1 : C) + F(R + 1, C)));
                } else if (top && last) {
                    v = static_cast<float>(0.5 * c +
                                           0.25 * static_cast<float>(F(R, C - 1) + F(R + 1, C)));
                } else if (top) {
                    // A panorama has no row above the top one, so p0 stands in for the upper
                    // neighbour and p0 and pm for the two upper diagonals. That allows the full
                    // interior weights, and every inner column gets the same two substitutes.
                    if (pano) {
                        const float p0 = F(0, 0), pm = F(0, mid);
                        const float s = F(R, C - 1) + F(R, C + 1) + p0 + F(R + 1, C);
                        const float d = p0 + pm + F(R + 1, C - 1) + F(R + 1, C + 1);
                        v = wsum(0.25, c, 0.125, s, 0.0625, d);
                    } else {
                        const float s = F(R, C - 1) + F(R, C + 1) + F(R + 1, C);
                        const float d = F(R + 1, C - 1) + F(R + 1, C + 1);
                        // One side of the 3 x 3 window is missing, so the interior ratio 4:2:1 is
                        // divided by what remains: 4 + 3 * 2 + 2 * 1 = 12. The weights become
                        // about 1/3, 1/6 and 1/12 and still add up to nearly 1.
                        v = static_cast<float>(0.33333 * c + 0.166667 * s + d / 12.0);
                    }
                } else if (bottom) {
                    // Odd height: the top row's rule mirrored (no panorama pole below).
                    if (first) {
                        v = static_cast<float>(
                            0.5 * c +
                            0.25 * static_cast<float>((C + 1 < w ? F(R, C + 1) : c) + F(R - 1, C)));
                    } else if (last) {
                        v = static_cast<float>(
                            0.5 * c + 0.25 * static_cast<float>(F(R, C - 1) + F(R - 1, C)));
                    } else {
                        const float s = F(R, C - 1) + F(R, C + 1) + F(R - 1, C);
                        const float d = F(R - 1, C - 1) + F(R - 1, C + 1);
                        v = static_cast<float>(0.33333 * c + 0.166667 * s + d / 12.0);
                    }
                } else if (first) {
                    // In a panorama the left neighbour of column 0 is the last column of the same
                    // row, so the full window is available again.
                    if (pano) {
                        const int32_t L = w - 1;
                        const float s = F(R, L) + F(R, C + 1) + F(R - 1, C) + F(R + 1, C);
                        const float d =
                            F(R - 1, L) + F(R - 1, C + 1) + F(R + 1, L) + F(R + 1, C + 1);
                        v = wsum(0.25, c, 0.125, s, 0.0625, d);
                    } else {
                        const float s = F(R, C + 1) + F(R - 1, C) + F(R + 1, C);
                        const float d = F(R - 1, C + 1) + F(R + 1, C + 1);
                        v = static_cast<float>(0.33333 * c + 0.166667 * s + d / 12.0);
                    }
                } else {  // last column of an odd width
                    // Reached only when the width is odd, because an even width leaves one more
                    // fine column to the right of the last sampled one. The panorama case wraps to
                    // column 0.
                    if (pano) {
                        const float s = F(R, C - 1) + F(R, 0) + F(R - 1, C) + F(R + 1, C);
                        const float d =
                            F(R - 1, C - 1) + F(R - 1, 0) + F(R + 1, C - 1) + F(R + 1, 0);
                        v = wsum(0.25, c, 0.125, s, 0.0625, d);
                    } else {
                        const float s = F(R, C - 1) + F(R - 1, C) + F(R + 1, C);
                        const float d = F(R - 1, C - 1) + F(R + 1, C - 1);
                        v = static_cast<float>(0.33333 * c + 0.166667 * s + d / 12.0);
                    }
                }
                // Every coarse pixel is written by the band that owns its row and f is only read,
                // so the split into bands cannot change the result.
                g[int64_t(a) * cw + b] = v;
            }
        }
    });
}

// Gradient magnitudes of one level, in place (three-row windows, in bands
// over `threads` threads). Returns the sum of the magnitudes as summed in
// pixel order and rounded to float, with *ok set; *ok is false when the
// windows cannot be allocated.
float gradient_level(float* lvl, int32_t w, int32_t h, float scale, bool pano, int32_t threads,
                     bool* ok) {
    // A difference outside -100 to 100 becomes 0 and is not cut to the limit. This also drops the
    // infinite step next to a pixel whose logarithm is minus infinity, which would otherwise make
    // the level's sum infinite.
    auto clampg = [](float g) { return (g < -100.f || g > 100.f) ? 0.f : g; };
    // Must be read before the pass starts, since the magnitudes overwrite row 0 in place.
    const float pole = lvl[w / 2];
    *ok = tv_evz::rows_in_place_banded(
        lvl, w, h, threads, [&](int32_t r, const float* up, const float* cur, const float* dn) {
            // The left and right edges wrap only on inner rows; the first and last row use the
            // plain edge rule even in a panorama.
            const bool wrapRow = pano && r > 0 && r + 1 < h;
            float* o = lvl + int64_t(r) * w;
            for (int32_t c = 0; c < w; ++c) {
                const float ce = cur[c];
                // A missing neighbour is replaced by the centre value, which turns the central
                // difference into a one-sided one at the border.
                float l = c > 0 ? cur[c - 1] : (wrapRow ? cur[w - 1] : ce);
                float rr = c + 1 < w ? cur[c + 1] : (wrapRow ? cur[0] : ce);
                // In a panorama the inner pixels of the top row take the middle of that row as
                // their upper neighbour. The two corners keep their own value.
                float u = up ? up[c] : ((pano && r == 0 && c > 0 && c + 1 < w) ? pole : ce);
                float d = dn ? dn[c] : ce;
                const float gx = clampg(rr - l), gy = clampg(d - u);
                // The differences are not halved here; the factor for the distance between the two
                // neighbours is part of scale. With gx = 3, gy = 4 and scale 0.5 the magnitude is
                // 5 * 0.5 = 2.5.
                const float m =
                    static_cast<float>(std::sqrt(static_cast<double>(gx * gx + gy * gy)) * scale);
                o[c] = m;
            }
        });
    if (!*ok) return 0;
    // The magnitudes have replaced the level by now, so this sums the new contents. common_steps
    // divides it by the pixel count to get the mean.
    return tv_evz::ordered_sum_to_float(lvl, int64_t(w) * h, threads);
}

// Attenuation of one level, over the team when the level is large enough
// (one team serves every level of a call).
void attenuate(float* lvl, int32_t w, int32_t h, float alpha, float e, float b,
               tv_evz::Team* team) {
    // Small levels, and calls without a team, run on the calling thread. tm1b treats each pixel on
    // its own, so both paths give the same values.
    if (team && int64_t(w) * h >= 1201) {
        team->run(0, h, [&](int32_t lo, int32_t hi) {
            tm1b(w, hi - lo, int64_t(lo) * w, lvl, alpha, e, b);
        });
    } else {
        tm1b(w, h, 0, lvl, alpha, e, b);
    }
}

// Coarse-to-fine expansion multiplied into the fine factors:
// fine(i, j) *= expand(coarse)(i, j).
void expand_multiply(const float* coarse, int32_t cw, int32_t ch, float* fine, int32_t fw,
                     int32_t fh, bool pano, float* dst, int32_t threads) {
    // dst may equal fine (in place): each row reads only its own fine row.
    const int32_t t = tv_evz::plane_threads(threads, int64_t(fw) * fh);
    // The inverse layout of reduce_level: fine pixel (2a, 2e) takes the coarse value itself, and
    // the odd positions average the coarse neighbours on either side. The coarse level must not
    // overlap dst, because other rows still read it while this one is written.
    tv::parallel_rows(t, 0, fh, [&](int64_t i0, int64_t i1) {
        for (int32_t i = int32_t(i0); i < int32_t(i1); ++i) {
            const int32_t a = std::min(i / 2, ch - 1);
            const bool hasDown = a + 1 < ch;
            const float* c0 = coarse + int64_t(a) * cw;
            const float* c1 = hasDown ? c0 + cw : nullptr;
            const bool oddRow = (i & 1) != 0;
            float* out = dst + int64_t(i) * fw;
            const float* in = fine + int64_t(i) * fw;
            for (int32_t j = 0; j < fw; ++j) {
                const int32_t e = std::min(j / 2, cw - 1);
                const bool oddCol = (j & 1) != 0;
                const bool hasRight = e + 1 < cw;
                const float c = c0[e];
                float v;
                // Example with coarse values 1 and 3 in one row and 5 and 7 below: the even-even
                // pixel gets 1, the one to its right 2, the one under it 3 and the odd-odd one 4.
                if (!oddRow && !oddCol) {
                    v = c;
                } else if (!oddRow) {
                    // Past the last coarse column a panorama averages with column 0 of the same
                    // row, but not on the last coarse row, where the value is repeated.
                    if (hasRight)
                        v = (c + c0[e + 1]) * 0.5f;
                    else
                        v = (pano && hasDown) ? (c + c0[0]) * 0.5f : c;
                } else if (!oddCol) {
                    v = hasDown ? (c + c1[e]) * 0.5f : c;
                } else if (hasRight && hasDown) {
                    v = (c + c0[e + 1] + c1[e] + c1[e + 1]) * 0.25f;
                } else if (hasDown) {
                    // No coarse column to the right: a panorama takes column 0 of both rows
                    // instead, otherwise the two values above each other are averaged.
                    v = pano ? (c + c0[0] + c1[e] + c1[0]) * 0.25f : (c + c1[e]) * 0.5f;
                } else {
                    // No coarse row below, so only the horizontal neighbour can take part, without
                    // wrapping.
                    v = hasRight ? (c + c0[e + 1]) * 0.5f : c;
                }
                out[j] = in[j] * v;
            }
        }
    });
}

// Source of log-luminance rows for the divergence: the kept copy in memory
// or the pyramid file.
struct LumRows {
    // Borrowed, as is file; the caller keeps the buffer or the open file alive while divergence
    // runs. When mem is set the file is not used.
    const float* mem = nullptr;
    // Must already stand at the first row of the level, since read does not seek.
    FILE* file = nullptr;
    int32_t w = 0;
    int64_t level = 0;  // element offset of the level
    bool longMessages = false;
    // From memory r picks the row. From the file the next w floats are taken whatever r is, so
    // rows must be requested as 0, 1, 2 and so on without gaps; r then matters only for the
    // message.
    int32_t read(int32_t r, float* dst) const {
        if (mem) {
            std::memcpy(dst, mem + level + int64_t(r) * w, sizeof(float) * w);
            return 0;
        }
        const size_t got = std::fread(dst, 4, size_t(w), file);
        if (got != size_t(w)) {
            if (r == 0)
                wq_log(longMessages
                           ? "can not read temporary file at 0 - returned %ld instead of 4\n"
                           : "can not read temporary file at 0 - returned %zu instead of 4\n",
                       got);
            else
                wq_log("can not read temporary file at %ld - returned %ld instead of 4\n", long(r),
                       long(got));
            return -2;
        }
        return 0;
    }
};

// One row of the divergence: row (phi in, divergence out) from the
// log-luminance rows L, U above and D below (U, D null at the top and
// bottom); prevPhi holds phi of the row above as it was and is replaced by
// this row's phi.
inline void divergence_row(float* row, const float* L, const float* U, const float* D,
                           float* prevPhi, int32_t w, bool clamp100) {
    // Holds phi of the left pixel, because row[c - 1] has already been replaced by its divergence.
    float leftPhi = 0;
    for (int32_t c = 0; c < w; ++c) {
        const float p = row[c];
        const float l = L[c];
        float d = 0;
        // The link to the right and the one below are weighted by this pixel's phi, those to the
        // left and above by the neighbour's. Each link thus enters its two pixels with opposite
        // signs: phi {2, 3} and logs {1, 4} in a single row give 2 * 3 = 6 and 2 * -3 = -6.
        if (c + 1 < w) d += p * (L[c + 1] - l);
        if (D) d += p * (D[c] - l);
        if (c > 0) d += leftPhi * (L[c - 1] - l);
        if (U) d += prevPhi[c] * (U[c] - l);
        // As with the gradients, an outlier is set to 0, not limited. This breaks the balance
        // between neighbouring pixels, and only calc_tm1old asks for it.
        if (clamp100 && (d > 100.f || d < -100.f)) d = 0;
        leftPhi = p;
        prevPhi[c] = p;  // prevPhi[c] is read before it is replaced
        row[c] = d;
    }
}

// Divergence of Phi * grad(lambda) over one level; phi (in out) is replaced
// by the divergence. From memory the rows run in bands over `threads`
// threads, each band starting from a copy of phi's row above it taken
// before any band begins; from the file they run in order.
int32_t divergence(float* phi, int32_t w, int32_t h, const LumRows& src, bool clamp100,
                   int32_t threads) {
    // The file can only be read front to back, so it gets a single band. No more bands than rows
    // are made, which keeps every band non-empty.
    const int32_t bands = src.mem ? std::min(tv_evz::plane_threads(threads, int64_t(w) * h), h) : 1;
    if (bands >= 2) {
        const float* lam = src.mem + src.level;
        // One row of phi for each band. The first band's row stays unset, which is fine because
        // row 0 has no row above and fills it before row 1 reads it.
        std::unique_ptr<float[]> prev(new (std::nothrow) float[size_t(w) * bands]);
        if (!prev) return -4;
        for (int32_t b = 1; b < bands; ++b) {
            // Has to match the split that for_bands uses, or a band would start from the wrong
            // row. With h = 10 and 3 bands the bands start at rows 3 and 6, so rows 2 and 5 are
            // saved before their owners overwrite them.
            const int64_t lo = int64_t(h) * b / bands;
            std::memcpy(prev.get() + size_t(w) * b, phi + (lo - 1) * w, sizeof(float) * w);
        }
        tv_evz::for_bands(threads, bands, h, [&](int32_t b, int64_t lo, int64_t hi) {
            float* prevPhi = prev.get() + size_t(w) * b;
            for (int64_t r = lo; r < hi; ++r)
                divergence_row(phi + r * w, lam + r * w, r > 0 ? lam + (r - 1) * w : nullptr,
                               r + 1 < h ? lam + (r + 1) * w : nullptr, prevPhi, w, clamp100);
        });
        return 0;
    }
    // Four rows in one block: three for the sliding window of log-luminance and one for the
    // previous phi.
    std::unique_ptr<float[]> buf(new (std::nothrow) float[size_t(4) * w]);
    if (!buf) return -4;
    // lam[0] is the row above, lam[1] the current one and lam[2] the one below.
    float* lam[3] = {buf.get(), buf.get() + w, buf.get() + 2 * size_t(w)};
    float* prevPhi = buf.get() + 3 * size_t(w);
    if (src.read(0, lam[1]) < 0) return -2;
    if (h > 1 && src.read(1, lam[2]) < 0) return -2;
    for (int32_t r = 0; r < h; ++r) {
        divergence_row(phi + int64_t(r) * w, lam[1], r > 0 ? lam[0] : nullptr,
                       r + 1 < h ? lam[2] : nullptr, prevPhi, w, clamp100);
        // Rotating the pointers moves the window down without copying. The oldest row's storage
        // becomes the target of the next read.
        float* t = lam[0];
        lam[0] = lam[1];
        lam[1] = lam[2];
        lam[2] = t;
        // Reads one row ahead of the next step. Near the bottom nothing is read and lam[2] holds
        // an old row, but the last step passes a null pointer for the row below and does not look
        // at it.
        if (r + 2 < h && src.read(r + 2, lam[2]) < 0) return -2;
    }
    return 0;
}

// calc_tm0 with the logarithms taken in row bands over `threads` threads;
// the statistics are then summed in one pass in pixel order, so they do not
// depend on the thread count.
int32_t log_luminance(int32_t type, int32_t spp, int32_t width, int32_t rowLength, int32_t height,
                      int32_t outW, int32_t outH, float* stats, const float* expTable,
                      const float* camTable, const void* input, float* out, int32_t threads) {
    if (type < 0) return 1;
    if (width < 10 || height < 10) return -1;
    if (!stats || !input || !out || outW < 1 || outH < 1) return -1;
    if (type == 0 && !expTable) return -1;
    if (type > 0 && (!camTable || spp < 1)) return -1;
    const int32_t W = width, H = height;
    // Counted in samples, not bytes. A rowLength of 0 or less means the rows are packed without
    // padding.
    const int64_t step = rowLength > 0 ? rowLength : int64_t(W) * spp;
    const double P = type == 1 ? 65535.0 : 255.0;
    // Lowest luminance allowed for integer input, so that black does not give a logarithm of minus
    // infinity. For P = 255 it is about 0.0013, with a logarithm near -6.65.
    const float floorY = static_cast<float>(P * std::pow(1.0 / P, 2.2));
    tv::parallel_rows(threads, 0, outH, [&](int64_t y0, int64_t y1) {
        for (int32_t y = int32_t(y0); y < int32_t(y1); ++y) {
            // Output rows and columns beyond the input repeat the last input row or column.
            const int32_t sy = std::min(y, H - 1);
            float* o = out + int64_t(y) * outW;
            for (int32_t x = 0; x < outW; ++x) {
                const int32_t sx = std::min(x, W - 1);
                float lam;
                if (type == 0) {
                    // Type 0 rows are stored as four planes of W bytes each: red, green, blue,
                    // then the shared exponent. That is why the samples of one pixel lie W bytes
                    // apart.
                    const uint8_t* row = static_cast<const uint8_t*>(input) + int64_t(4) * W * sy;
                    const uint8_t e = row[3 * W + sx];
                    const float Y =
                        0.2126f * row[sx] + 0.7152f * row[W + sx] + 0.0722f * row[2 * W + sx];
                    // The exponent byte only selects a factor from expTable. A zero exponent or a
                    // luminance of 0 has no usable logarithm and gets the marker.
                    lam = e != 0 && Y > 0
                              ? static_cast<float>(std::log(static_cast<double>(Y * expTable[e])))
                              : kInvalid;
                } else {
                    const int64_t i = sy * step + int64_t(sx) * spp;
                    int32_t s0, sg, sb;
                    if (type == 1) {
                        const auto* s = static_cast<const uint16_t*>(input) + i;
                        // The index formula covers colour and grey alike: spp = 3 reads samples 0,
                        // 1 and 2, while spp = 1 reads sample 0 three times.
                        s0 = s[0], sg = s[(spp - 1) / 2], sb = s[spp - 1];
                    } else {
                        const auto* s = static_cast<const uint8_t*>(input) + i;
                        s0 = s[0], sg = s[(spp - 1) / 2], sb = s[spp - 1];
                    }
                    const float Y =
                        0.2126f * camTable[s0] + 0.7152f * camTable[sg] + 0.0722f * camTable[sb];
                    lam = std::log(std::max(floorY, Y));
                }
                o[x] = lam;
            }
        }
    });
    // A valid logarithm is finite or minus infinity, never the marker.
    int64_t count = 0;
    double sum = 0, mn = 1e9, mx = -1e9;
    bool anyInvalid = false;
    for (int32_t y = 0; y < outH; ++y) {
        const float* o = out + int64_t(y) * outW;
        for (int32_t x = 0; x < outW; ++x) {
            const float lam = o[x];
            if (type == 0 && lam == kInvalid) {
                anyInvalid = true;
            } else if (y < H && x < W) {
                // Repeated border pixels are left out, so padding the output does not shift the
                // statistics.
                ++count;
                sum += lam;
                mn = std::min<double>(mn, lam);
                mx = std::max<double>(mx, lam);
            }
        }
    }
    // The mean of the logarithms makes this the geometric mean. Luminances 1 and 4 give stats[0] =
    // 2, stats[1] = 4 / 2 = 2 and stats[2] = 1. Without a valid pixel stats[0] keeps the value the
    // caller passed.
    if (count > 0) stats[0] = static_cast<float>(std::exp(sum / double(count)));
    // Stored relative to the mean; log_stats multiplies the two again to recover the maximum.
    if (stats[0] > 0) stats[1] = static_cast<float>(std::exp(mx) / stats[0]);
    stats[2] = static_cast<float>(std::exp(mn));
    if (anyInvalid) {
        // Invalid pixels take the mean logarithm here, whereas calc_tm0s gives them the minimum,
        // so the two sources differ around such pixels.
        const float fill =
            count > 0 ? static_cast<float>(sum / double(count)) : static_cast<float>(mn);
        const int64_t n = int64_t(outW) * outH;
        for (int64_t i = 0; i < n; ++i)
            if (out[i] == kInvalid) out[i] = fill;
    }
    return H;
}

struct Numbers {
    // Factor on a level's mean gradient that gives the offset b in tm1b.
    double ms;
    // alphaMul scales the mean gradient into the divisor alpha, and e is the exponent of tm1b.
    float alphaMul, e;
};

Numbers numbers_from(const TmParam* p) {
    Numbers n;
    const float s7 = p->slot[7], s6 = p->slot[6], s0 = p->slot[0];
    // Two straight pieces that meet at 11, where both give about 0.7333; 15 gives 0.4 + 0.7333 =
    // 1.1333.
    n.ms = s7 <= 11 ? s7 / 15.0 : (s7 - 11) / 10.0 + 0.7333;
    // Also two pieces, joined at 2 with the value 0.8. There dc is 2^0.8, about 1.741, and
    // alphaMul about 0.174.
    const double x = s6 <= 2 ? s6 / 2.5 : (s6 - 2) * 0.125 + 0.8;
    const double dc = std::pow(2.0, x);
    // Grows with slot 0: 0 gives 0.07 and 10 gives 0.13. The sign is turned below so that larger
    // gradients receive smaller factors.
    const float inner = static_cast<float>(((s0 + 10) * 0.6 + 1) / 100);
    n.e = -inner;
    n.alphaMul = static_cast<float>(0.1 * dc);
    return n;
}

// Statistics floats 3..6 from the histogram of level 0, counted in bands
// over `threads` threads (one histogram a band, added up: counts add up
// exactly).
void log_stats(const float* lam, int64_t count, const TmParam* p, float* stats, int32_t threads) {
    // Both logarithms below need positive arguments. The negated tests also catch NaN, and on any
    // early return stats 3 to 6 stay as they were.
    if (!(stats[2] > 0) || !(stats[1] * stats[0] > 0)) return;
    int32_t bands = int32_t(std::min<int64_t>(tv_evz::plane_threads(threads, count), count));
    bands = std::max(bands, 1);
    // The trailing parentheses zero the counters, which the counting relies on.
    std::unique_ptr<int32_t[]> histo(new (std::nothrow) int32_t[size_t(bands) * 65536]());
    // If the histograms for all bands do not fit in memory, a single one is tried. bands is
    // changed inside the expression so that the calls below agree with the smaller block.
    if (!histo && bands > 1) histo.reset(new (std::nothrow) int32_t[size_t(bands = 1) * 65536]());
    if (!histo) return;
    const float lo = std::log(stats[2]), hi = std::log(stats[1] * stats[0]);
    if (!(lo < hi)) return;  // log_histo's refusal
    tv_evz::for_bands(
        bands > 1 ? threads : 1, bands, count, [&](int32_t b, int64_t b0, int64_t b1) {
            log_histo(uint64_t(b1 - b0), 65536, lam + b0, histo.get() + size_t(b) * 65536, lo, hi);
        });
    // Everything is gathered in band 0's histogram, which the percentile calls then read.
    for (int32_t b = 1; b < bands; ++b) {
        const int32_t* h = histo.get() + size_t(b) * 65536;
        for (int32_t i = 0; i < 65536; ++i) histo[i] += h[i];
    }
    const float q = adjust_percentile(uint64_t(count), 65536, histo.get(), 0.5f);
    // Width of one bin in log units; lo plus bin times bw turns a bin number back into a
    // logarithm. With lo = -4 and hi = 4, bin 32768 maps to 0.
    const double bw = (double(hi) - lo) * std::ldexp(1.0, -16);
    auto pct = [&](float f) { return double(percentile(uint64_t(count), 65536, histo.get(), f)); };
    // stats[3] is taken at q, stats[4] halfway between 0 and q, and stats[5] halfway between q and
    // 1. For q = 0.5 the fractions are 0.5, 0.25 and 0.75.
    stats[4] = static_cast<float>(lo + pct(q / 2) * bw);
    stats[5] = static_cast<float>(lo + pct(1 - (1 - q) * 0.5f) * bw);
    stats[3] = static_cast<float>(lo + pct(q) * bw);
    // slot 3 is a percentage counted from the top: 1 asks for the 0.99 fraction.
    stats[6] = static_cast<float>(lo + pct((100 - p->slot[3]) / 100) * bw);
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens the pyramid file tempPath2 in `mode`; an empty File, with the
// message printed, when it cannot be opened.
File open_pyramid_file(const optimParam& opt, const char* mode) {
    File f(std::fopen(opt.tempPath2, mode));
    if (!f) wq_log("can not open temporary file\n");
    return f;
}

// Steps 1 to 6 common to both variants. On success the output holds the
// attenuation factors of every level and the log-luminance pyramid is kept
// at the start of `in` (memory) or in tempPath2.
int32_t common_steps(int32_t type, const TmParam* p, const Levels& lv, float* stats,
                     const float* expTable, const float* camTable, const DimParam& dim,
                     const optimParam& opt, WQProgressCallback cb, void* in, float* out,
                     float* frac) {
    const int32_t W = dim.width, H = dim.height;
    const bool disk = opt.scratchDisk != 0;
    const bool pano = static_cast<int32_t>(p->slot[15]) != 0;
    // The scratch-disk path goes through calc_tm0s, which handles type 0 alone.
    if (disk && type != 0) return -1;
    int32_t r;
    if (disk)
        r = calc_tm0s(type, W, H, stats, expTable, opt.sourceFile, opt.uncompFileIn, out);
    else
        r = log_luminance(type, dim.samplesPerPixel, W, dim.inRowLength, H, W, H, stats, expTable,
                          camTable, in, out, opt.nbProc);
    if (r < 0) return r;
    const int32_t n = int32_t(lv.w.size());
    // Each level is built from the one before, so the loop must go upwards, and it must finish
    // before gradient_level replaces any logarithms.
    for (int32_t k = 0; k + 1 < n; ++k)
        reduce_level(out + lv.off[k], lv.w[k], lv.h[k], out + lv.off[k + 1], lv.w[k + 1],
                     lv.h[k + 1], pano, opt.nbProc);
    // Needs level 0 as logarithms, so it comes before the gradient loop as well.
    log_stats(out, int64_t(W) * H, p, stats, opt.nbProc);
    if (disk) {
        File f = open_pyramid_file(opt, "wb");
        if (!f) return -1;
        if (std::fwrite(out, 4, size_t(lv.total), f.get()) != size_t(lv.total)) {
            wq_log("could not write to temporary file\n");
            return -2;
        }
        // Closed by hand because buffered data may fail to be written only at this point, and the
        // deleter would drop that error. release() keeps the file from being closed twice.
        if (std::fclose(f.release()) != 0) {
            wq_log("could not write to temporary file\n");
            return -2;
        }
    } else {
        // The source pixels are overwritten here: from now on `in` holds the log-luminance that
        // divergence reads, while out is free for the gradients.
        std::memmove(in, out, sizeof(float) * size_t(lv.total));
    }
    *frac = 0.06f;
    if (cb) progress(cb, *frac);
    const Numbers num = numbers_from(p);
    // Worker threads (not in scratch-disk mode) for the attenuation only.
    std::unique_ptr<tv_evz::Team> team;
    if (!disk && opt.nbProc >= 2) team.reset(new tv_evz::Team(opt.nbProc));
    for (int32_t k = 0; k < n; ++k) {
        // 1/2 at level 0, 1/4 at level 1 and so on: the two neighbours of a central difference are
        // two pixels apart, which is 2^(k+1) pixels of the full image.
        const float scale = static_cast<float>(std::ldexp(1.0, -(k + 1)));
        float* lvl = out + lv.off[k];
        bool ok = false;
        const float sum = gradient_level(lvl, lv.w[k], lv.h[k], scale, pano, opt.nbProc, &ok);
        if (!ok) return -4;
        if (k == 0 && cb) progress(cb, *frac += 0.12f);
        const float mean = static_cast<float>(sum) / static_cast<float>(int64_t(lv.w[k]) * lv.h[k]);
        const float alpha = mean * num.alphaMul;
        // A flat level has mean 0, and tm1b would divide by an alpha of 0. Skipping it leaves its
        // magnitudes, all 0, as the factors.
        if (alpha > 0)
            attenuate(lvl, lv.w[k], lv.h[k], alpha, num.e, static_cast<float>(mean * num.ms),
                      team.get());
        if (k == 0 && cb) progress(cb, *frac += 0.12f);
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t calc_tm0(int32_t type, int32_t spp, int32_t width, int32_t rowLength, int32_t /*width2*/,
                 int32_t height, int32_t outW, int32_t outH, float* stats, const float* expTable,
                 const float* camTable, const void* input, float* out) {
    // Runs on one thread. The caller's outW and outH may exceed the input size, unlike in
    // common_steps, where they are equal to it.
    return log_luminance(type, spp, width, rowLength, height, outW, outH, stats, expTable, camTable,
                         input, out, 1);
}

int32_t calc_tm0s(int32_t type, int32_t width, int32_t height, float* stats, const float* expTable,
                  const char* sourceFile, const char* uncompFileIn, float* out) {
    if (width < 10 || height < 10) return -1;
    if (type > 0) return -3;
    if (!stats || !expTable || !sourceFile || !uncompFileIn || !out) return -1;
    const int32_t W = width, H = height;
    // The output is borrowed as a byte buffer: four bytes a pixel fill exactly W * H floats.
    const int32_t rr = wq_io_read_rgbe(W, H, sourceFile, reinterpret_cast<uint8_t*>(out));
    // Running out of memory stays distinguishable as -4; other read failures are merged into -1.
    if (rr < 0) return rr == -4 ? -4 : -1;
    {
        File f(std::fopen(uncompFileIn, "wb"));
        if (!f) return -1;
        const size_t bytes = size_t(4) * W * H;
        if (std::fwrite(out, 1, bytes, f.get()) != bytes) return -2;
        if (std::fclose(f.release()) != 0) return -2;
    }
    // One scanline is read back at a time into its own buffer, so storing logarithms in out does
    // not disturb the bytes still being read.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(4) * W]);
    if (!row) return -4;
    File f(std::fopen(uncompFileIn, "rb"));
    if (!f) return -1;
    int64_t count = 0;
    double sum = 0, mn = 1e9, mx = -1e9;
    bool anyInvalid = false;
    for (int32_t y = 0; y < H; ++y) {
        if (std::fread(row.get(), 1, size_t(4) * W, f.get()) != size_t(4) * W) return -2;
        float* o = out + int64_t(y) * W;
        const uint8_t* r = row.get();
        for (int32_t x = 0; x < W; ++x) {
            const uint8_t e = r[3 * W + x];
            const float Y = 0.2126f * r[x] + 0.7152f * r[W + x] + 0.0722f * r[2 * W + x];
            if (e != 0 && Y > 0) {
                const float lam =
                    static_cast<float>(std::log(static_cast<double>(Y * expTable[e])));
                o[x] = lam;
                ++count;
                sum += lam;
                mn = std::min<double>(mn, lam);
                mx = std::max<double>(mx, lam);
            } else {
                o[x] = kInvalid;
                anyInvalid = true;
            }
        }
    }
    if (count > 0) stats[0] = static_cast<float>(std::exp(sum / double(count)));
    if (stats[0] > 0) stats[1] = static_cast<float>(std::exp(mx) / stats[0]);
    stats[2] = static_cast<float>(std::exp(mn));
    if (anyInvalid) {
        // The darkest valid logarithm is the fill here, so invalid pixels count as dark instead of
        // average.
        const float fill = static_cast<float>(mn);
        for (int64_t i = 0; i < int64_t(W) * H; ++i)
            if (out[i] == kInvalid) out[i] = fill;
    }
    return H;
}

void tm1b(int32_t rowLength, int32_t rowCount, int64_t offset, float* buf, float alpha,
          float exponent, float b) {
    // offset counts floats, which lets several callers work on separate row ranges of the same
    // buffer.
    float* p = buf + offset;
    const int64_t n = int64_t(rowLength) * rowCount;
    for (int64_t i = 0; i < n; ++i) {
        const float v = p[i];
        // Computes ((v + b) / alpha)^exponent, so alpha must not be 0. With alpha = 0.174, b =
        // 0.733 and exponent -0.07, a gradient of 1 gives about 0.85 and one of 10 about 0.75, so
        // strong edges are reduced more. Gradients up to 1e-5 get the factor 0.
        p[i] = v > 1e-5f ? static_cast<float>(std::pow(static_cast<double>((v + b) / alpha),
                                                       static_cast<double>(exponent)))
                         : 0.f;
    }
}

void* tm1b_threaded(void* job) {
    auto* j = static_cast<Tm1bJob*>(job);
    const int32_t g = j->totalRows / j->count;
    const int32_t first = g * j->index;
    // The last job also takes the remainder: 10 rows over 3 jobs are split as 3, 3 and 4, starting
    // at rows 0, 3 and 6.
    const int32_t rows = j->index == j->count - 1 ? j->totalRows - first : g;
    tm1b(j->rowLength, rows, j->first + int64_t(first) * j->rowLength, j->buf, j->alpha,
         j->exponent, j->b);
    return nullptr;
}

// Moves q by one percent at a time until its bin lies from 16384 to 58982, which is a quarter to
// about nine tenths of 65536 bins. The limits are fixed and do not follow bins. After 40 steps the
// last q is returned even if it misses; from 0.5 it stays between about 0.33 and 0.75.
float adjust_percentile(uint64_t total, int32_t bins, const int32_t* histo, float start) {
    float q = start;
    if (!histo || bins < 1) return q;
    for (int32_t i = 0; i < 40; ++i) {
        const int64_t b = percentile(total, bins, histo, q);
        if (b >= 16384 && b <= 58982) break;
        q *= b > 58982 ? 0.99f : 1.01f;
    }
    return q;
}

int32_t calc_tm1(int32_t type, TmParam* param, int32_t levels, float* stats, const float* expTable,
                 const float* camTable, DimParam dim, optimParam opt, WQProgressCallback cb,
                 void* in, float* out) {
    if (!param) return -1;
    // The slot is cut to an integer first, so 0.5 still selects calc_tm1old, which takes no level
    // count and uses five.
    if (static_cast<int32_t>(param->slot[16]) != 0)
        return calc_tm1new(type, param, levels, stats, expTable, camTable, dim, opt, cb, in, out);
    return calc_tm1old(type, param, stats, expTable, camTable, dim, opt, cb, in, out);
}

// Multiplies the factors of five levels into level 0 and takes one divergence there. On success
// the first width * height floats of out are the result; the coarser levels behind them hold
// leftover products.
int32_t calc_tm1old(int32_t type, TmParam* param, float* stats, const float* expTable,
                    const float* camTable, DimParam dim, optimParam opt, WQProgressCallback cb,
                    void* in, float* out) {
    // Building the level vectors or the team can throw, and the exception must not leave a
    // function with C linkage.
    try {
        if (!param || !stats || !in || !out) return -1;
        if (dim.width < 10 || dim.height < 10) return -1;
        const Levels lv = make_levels(dim.width, dim.height, 5);
        const bool pano = static_cast<int32_t>(param->slot[15]) != 0;
        float frac = 0;
        int32_t r =
            common_steps(type, param, lv, stats, expTable, camTable, dim, opt, cb, in, out, &frac);
        if (r < 0) return r;
        // From coarse to fine, because level k needs the finished product of level k + 1. The
        // coarsest level has nothing above it and is used as it is.
        for (int32_t k = int32_t(lv.w.size()) - 2; k >= 0; --k)
            expand_multiply(out + lv.off[k + 1], lv.w[k + 1], lv.h[k + 1], out + lv.off[k], lv.w[k],
                            lv.h[k], pano, out + lv.off[k], opt.nbProc);
        if (cb) progress(cb, frac += 0.06f);
        LumRows src;
        src.w = dim.width;
        // Declared outside the branch so that the file stays open until divergence has read it.
        File f;
        if (opt.scratchDisk) {
            f = open_pyramid_file(opt, "rb");
            if (!f) return -1;
            src.file = f.get();
        } else {
            // src.level stays 0, which is the full-size level at the start of the buffer.
            src.mem = static_cast<const float*>(in);
        }
        r = divergence(out, dim.width, dim.height, src, true, opt.nbProc);
        return r < 0 ? r : dim.height;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Leaves a divergence in each of the levels 0 to levels - 2, or in level 0 alone for fewer than 3
// levels. Each one uses the factors of its own level and of the four or five above it, as far as
// they exist.
int32_t calc_tm1new(int32_t type, TmParam* param, int32_t levels, float* stats,
                    const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                    WQProgressCallback cb, void* in, float* out) {
    try {
        if (!param || !stats || !in || !out) return -1;
        if (dim.width < 10 || dim.height < 10) return -1;
        if (levels < 1) levels = 1;
        // Four extra levels are just enough: the last j is levels - 2, and its j + 5 equals levels
        // + 3, the coarsest index. With levels = 1 the start is limited to level 4.
        const Levels lv = make_levels(dim.width, dim.height, levels + 4);
        const int32_t coarsest = int32_t(lv.w.size()) - 1;
        const bool pano = static_cast<int32_t>(param->slot[15]) != 0;
        float frac = 0;
        int32_t r =
            common_steps(type, param, lv, stats, expTable, camTable, dim, opt, cb, in, out, &frac);
        if (r < 0) return r;
        // The intermediate products belong to level 1 or coarser, so level 1 is the largest that a
        // scratch buffer has to hold.
        const size_t l1 = size_t(lv.w[1]) * lv.h[1];
        std::unique_ptr<float[]> scratch(new (std::nothrow) float[2 * l1]);
        if (!scratch) return -4;
        File f;
        if (opt.scratchDisk) {
            f = open_pyramid_file(opt, "rb");
            if (!f) return -1;
        }
        const int32_t last = std::max(levels - 2, 0);
        // Must run upwards: divergence destroys the factors of level j, and later rounds read only
        // the levels above it.
        for (int32_t j = 0; j <= last; ++j) {
            const int32_t t = std::min(param->slot[18] <= 0 ? j + 5 : j + 4, coarsest);
            // Products of the levels between t and j in two alternating buffers;
            // the last one (level j) goes into the output in place.
            const float* cur = out + lv.off[t];
            int32_t cw = lv.w[t], ch = lv.h[t];
            int32_t ping = 0;
            for (int32_t k = t; k > j; --k) {
                // Intermediate products go to scratch because the factors of levels j + 1 and up
                // are needed unchanged in the next rounds. For j = 0 and t = 5, levels 4, 3, 2 and
                // 1 land in buffers 0, 1, 0 and 1, and level 0 goes to out. Alternating keeps the
                // source apart from the target.
                float* dst = (k - 1 == j) ? out + lv.off[j] : scratch.get() + ping * l1;
                expand_multiply(cur, cw, ch, out + lv.off[k - 1], lv.w[k - 1], lv.h[k - 1], pano,
                                dst, opt.nbProc);
                cur = dst;
                cw = lv.w[k - 1];
                ch = lv.h[k - 1];
                ping ^= 1;
            }
            LumRows src;
            src.w = lv.w[j];
            src.level = lv.off[j];
            src.longMessages = true;
            if (f) {
                // The file has the same layout as the memory pyramid, so the float offset times 4
                // is the byte position. Seeking is needed each round because the previous
                // divergence left the file at the end of its level.
                if (std::fseek(f.get(), long(lv.off[j] * 4), SEEK_SET) != 0) return -1;
                src.file = f.get();
                src.level = 0;
            } else {
                src.mem = static_cast<const float*>(in);
            }
            // Unlike in calc_tm1old, large divergences are kept here.
            r = divergence(out + lv.off[j], lv.w[j], lv.h[j], src, false, opt.nbProc);
            if (r < 0) return r;
        }
        return dim.height;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
