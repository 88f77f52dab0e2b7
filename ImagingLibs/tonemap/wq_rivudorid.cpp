// "Devareze Rivudorid": local Laplacian compression of the log luminance with
// precomputed zone pyramids, then the luminance map and the final colour
// mapping (wq_rivudorid_final.cpp).
#include "wq_rivudorid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_preview.h"
#include "wq_rgbe.h"
#include "wq_tm_common.h"
#include "wq_workdiv.h"

using namespace tv::tm;

namespace {

constexpr int kBins = 65536;

// Pyramid geometry: levels 0 .. n + 1, level k + 1 of ceil(w_k / 2) x
// ceil(h_k / 2), stored one after another.
struct Pyr {
    int n = 0;  // levels 0 .. n carry detail; n + 1 holds the smoothed rest
    int L = 1;  // n + 1 levels processed
    std::vector<int64_t> W, H, off;
    int64_t total = 0;
};

// The levels need exactly this many floats; pyram_len2's 1.5 x w x h falls
// short for some odd sizes (5 x 5 needs 39, not 38), so buffers are sized
// by the larger of the two.
Pyr make_pyr(int64_t w, int64_t h) {
    Pyr p;
    const int64_t mn = std::min(w, h);
    int n = int(std::log(double(mn)) / std::log(2.0));
    // floor(log2) exactly, whatever the rounding of the quotient.
    while (n > 0 && (int64_t(1) << n) > mn) --n;
    while ((int64_t(1) << (n + 1)) <= mn) ++n;
    p.n = n;
    p.L = n + 1;
    p.W.resize(n + 2);
    p.H.resize(n + 2);
    p.off.resize(n + 2);
    p.W[0] = w, p.H[0] = h, p.off[0] = 0;
    for (int k = 1; k <= n + 1; ++k) {
        p.W[k] = (p.W[k - 1] + 1) / 2;
        p.H[k] = (p.H[k - 1] + 1) / 2;
        p.off[k] = p.off[k - 1] + p.W[k - 1] * p.H[k - 1];
    }
    p.total = p.off[n + 1] + p.W[n + 1] * p.H[n + 1];
    return p;
}

int64_t pyramid_floats(int64_t w, int64_t h) {
    return std::max<int64_t>(make_pyr(w, h).total, int64_t(pyram_len2(int32_t(w), int32_t(h))));
}

// ---- reduction and up-sampling ---------------------------------------------

// Reads a sample as stored; the zone precalculation passes a remapping
// instead, so that the remapped full-resolution level is never stored.
struct AsIs {
    float operator()(float v) const { return v; }
};

// One output sample of the binomial reduction centred on input (cx, cy),
// every input sample read through m.
template <typename M = AsIs>
inline float down_px(const float* s, int64_t sw, int64_t sh, int64_t cx, int64_t cy, bool pano,
                     const M& m = M()) {
    int64_t xl = cx - 1, xr = cx + 1;
    bool hl = xl >= 0, hr = xr < sw;
    if (pano) {
        if (!hl) xl = sw - 1, hl = true;
        if (!hr) xr = 0, hr = true;
    }
    const bool vu = cy >= 1, vd = cy + 1 < sh;
    const int nx = int(hl) + int(hr), ny = int(vu) + int(vd);
    const float* rc = s + cy * sw;
    const float* ru = vu ? rc - sw : nullptr;
    const float* rd = vd ? rc + sw : nullptr;
    const float c = m(rc[cx]);
    if (nx >= 1 && ny >= 1) {
        float wc, ws, wd;
        if (nx == 2 && ny == 2)
            wc = 0.25f, ws = 0.125f, wd = 0.0625f;
        else if (nx == 1 && ny == 1)
            wc = 0.444f, ws = 0.222f, wd = 0.111f;
        else
            wc = 0.333f, ws = 0.1667f, wd = float(1.0 / 12.0);
        float sides = 0.0f, diag = 0.0f;
        if (hl) sides += m(rc[xl]);
        if (hr) sides += m(rc[xr]);
        if (vu) sides += m(ru[cx]);
        if (vd) sides += m(rd[cx]);
        if (vu && hl) diag += m(ru[xl]);
        if (vu && hr) diag += m(ru[xr]);
        if (vd && hl) diag += m(rd[xl]);
        if (vd && hr) diag += m(rd[xr]);
        return wc * c + ws * sides + wd * diag;
    }
    // A row or column of one sample: the one-dimensional filter renormalised.
    auto w1 = [](int k, float& centre, float& side) {
        if (k == 2)
            centre = 0.5f, side = 0.25f;
        else if (k == 1)
            centre = float(2.0 / 3.0), side = float(1.0 / 3.0);
        else
            centre = 1.0f, side = 0.0f;
    };
    float cxw, sxw, cyw, syw;
    w1(nx, cxw, sxw);
    w1(ny, cyw, syw);
    float hs = 0.0f, vs = 0.0f;
    if (hl) hs += m(rc[xl]);
    if (hr) hs += m(rc[xr]);
    if (vu) vs += m(ru[cx]);
    if (vd) vs += m(rd[cx]);
    return cxw * cyw * c + sxw * cyw * hs + cxw * syw * vs;
}

template <typename M = AsIs>
void down_rows(const float* s, int64_t sw, int64_t sh, float* d, int64_t dw, bool pano, int64_t y0,
               int64_t y1, const M& m = M()) {
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t cy = 2 * y;
        float* out = d + y * dw;
        const bool inner = cy >= 1 && cy + 1 < sh;
        if (!inner || dw < 3) {
            for (int64_t x = 0; x < dw; ++x) out[x] = down_px(s, sw, sh, 2 * x, cy, pano, m);
            continue;
        }
        out[0] = down_px(s, sw, sh, 0, cy, pano, m);
        const float* ru = s + (cy - 1) * sw;
        const float* rc = s + cy * sw;
        const float* rd = s + (cy + 1) * sw;
        // Same expression as down_px's interior case, so any split of the
        // rows gives the same bytes.
        int64_t x = 1;
        for (; x < dw - 1; ++x) {
            const int64_t cx = 2 * x;
            if (cx + 1 >= sw) break;
            const float sides = m(rc[cx - 1]) + m(rc[cx + 1]) + m(ru[cx]) + m(rd[cx]);
            const float diag = m(ru[cx - 1]) + m(ru[cx + 1]) + m(rd[cx - 1]) + m(rd[cx + 1]);
            out[x] = 0.25f * m(rc[cx]) + 0.125f * sides + 0.0625f * diag;
        }
        for (; x < dw; ++x) out[x] = down_px(s, sw, sh, 2 * x, cy, pano, m);
    }
}

// co_down: level sw x sh to ceil(sw / 2) x ceil(sh / 2).
template <typename M = AsIs>
void co_down(const float* s, int64_t sw, int64_t sh, float* d, bool pano, int threads,
             const M& m = M()) {
    const int64_t dw = (sw + 1) / 2, dh = (sh + 1) / 2;
    // As many bands as give each at least 64 rows: a preview-sized level
    // still spreads over several threads.
    const int bands = int(std::min<int64_t>(threads, dh / 64));
    if (bands >= 2) {
        run_bands(bands, dh, [&](int, int64_t first, int64_t rows) {
            down_rows(s, sw, sh, d, dw, pano, first, first + rows, m);
        });
    } else {
        down_rows(s, sw, sh, d, dw, pano, 0, dh, m);
    }
}

// Bilinear up-sampling of the coarse level at fine position (x, y).
inline float up_at(const float* c, int64_t cw, int64_t ch, int64_t x, int64_t y, bool pano) {
    const int64_t x0 = x >> 1, y0 = y >> 1;
    int64_t x1 = x0 + 1, y1 = y0 + 1;
    if (x1 >= cw) x1 = pano ? 0 : x0;
    if (y1 >= ch) y1 = y0;
    const bool ox = x & 1, oy = y & 1;
    const float* r0 = c + y0 * cw;
    if (!ox && !oy) return r0[x0];
    if (ox && !oy) return (r0[x0] + r0[x1]) * 0.5f;
    const float* r1 = c + y1 * cw;
    if (!ox) return (r0[x0] + r1[x0]) * 0.5f;
    return (r0[x0] + r0[x1] + r1[x0] + r1[x1]) * 0.25f;
}

// co_diff (float mode): detail = fine - up(coarse).
void co_diff(const float* fine, int64_t fw, const float* coarse, int64_t cw, int64_t ch, bool pano,
             float* detail, int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = 0; x < fw; ++x)
            detail[y * fw + x] = fine[y * fw + x] - up_at(coarse, cw, ch, x, y, pano);
}

// co_diff (16-bit mode): (detail x scale) truncated, limited to +-32767.
template <typename M = AsIs>
void co_diff16(const float* fine, int64_t fw, int64_t fh, const float* coarse, int64_t cw,
               int64_t ch, bool pano, float scale, int16_t* detail, const M& m = M()) {
    for (int64_t y = 0; y < fh; ++y)
        for (int64_t x = 0; x < fw; ++x) {
            float v = (m(fine[y * fw + x]) - up_at(coarse, cw, ch, x, y, pano)) * scale;
            if (v > 32767.0f) v = 32767.0f;
            if (v < -32767.0f) v = -32767.0f;
            if (!(v == v)) v = 0.0f;
            detail[y * fw + x] = int16_t(v);
        }
}

// co_up: fine += up(coarse) (the rebuild step).
void co_up_add(float* fine, int64_t fw, const float* coarse, int64_t cw, int64_t ch, bool pano,
               int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = 0; x < fw; ++x) fine[y * fw + x] += up_at(coarse, cw, ch, x, y, pano);
}

// Rows 0 .. rows - 1 through body(first, end), in bands over threads when
// there are enough rows; every row is computed the same way either way.
template <typename F>
void rows_parallel(int threads, int64_t rows, F body) {
    if (threads >= 2 && rows / threads >= 64) {
        run_bands(threads, rows, [&](int, int64_t first, int64_t n) { body(first, first + n); });
    } else {
        body(0, rows);
    }
}

// ---- remapping ----------------------------------------------------------------

struct Remap {
    float slope, half;
    double p5, p7;  // the level's lighting values (slots 5 and 7)
};

Remap remap_params(const float* s, int i, int n) {
    const double strength = s[0], tc = s[1], le = s[2];
    const double h = strength >= 50.0 ? 1.1 - 0.011 * strength : 0.9 - 0.007 * strength;
    const double m = tc > 0.0 ? 0.92 - tc / 20.0 : 0.92 - tc / 10.0;
    // A single level (shorter side of 1 pixel) has no level exponent: 0.
    const double B = n > 0 ? std::pow(double(i) / n, 5.0) : 0.0;
    Remap r;
    r.p5 = le * B * 0.015;
    r.p7 = (std::pow(2.0, 0.04 * le) - 1.0) * B;
    double slope = h / (r.p7 + 1.0);
    if (!(slope > 0.0)) slope = 0.0;
    if (slope > 1.0) slope = 1.0;
    r.slope = float(slope);
    r.half = float(m / (r.p5 + 1.0));
    return r;
}

inline float remap(float v, float g, const Remap& r) {
    const float hiB = g + r.half, loB = g - r.half;
    if (v > hiB) return v * r.slope + hiB * (1.0f - r.slope);
    if (v < loB) return v * r.slope + loB * (1.0f - r.slope);
    return v;
}

// The remapping around one value as a reader for the reductions.
struct Remapper {
    float g;
    Remap r;
    float operator()(float v) const { return remap(v, g, r); }
};

// ---- zone statistics ----------------------------------------------------------

// Start F (0 .. 65535 - f) of the window of f bins F + 1 .. F + f holding
// most pixels (smallest F on ties); its count in *best.
int64_t best_window(const std::vector<int64_t>& hist, int64_t f, int64_t* best) {
    int64_t sum = 0;
    for (int64_t k = 1; k <= f; ++k) sum += hist[k];
    int64_t bestF = 0, bestSum = sum;
    for (int64_t F = 1; F + f <= kBins - 1; ++F) {
        sum += hist[F + f] - hist[F];
        if (sum > bestSum) bestSum = sum, bestF = F;
    }
    *best = bestSum;
    return bestF;
}

// tm_stats: zone values z (up to 8) from the levels' histograms; slot 18.
// Returns the zone count, 0 when nothing usable was found.
int tm_stats(const Pyr& P, const float* pyr, float* s, std::vector<float>& z) {
    const int64_t n0 = P.W[0] * P.H[0];
    float mn = pyr[0], mx = pyr[0];
    for (int64_t i = 1; i < n0; ++i) {
        mn = std::min(mn, pyr[i]);
        mx = std::max(mx, pyr[i]);
    }
    const double e = mx > mn ? 65535.0 / (double(mx) - mn) : 1.0;
    const int64_t c = int64_t(e * ((double(s[10]) - 5.0) * 0.1 + 1.0) * 0.92);
    if (c < 1) return 0;
    std::vector<int64_t> hist(kBins);
    std::vector<int64_t> starts(P.L);
    int64_t f = 0;
    int zones = 0;
    for (int lev = 0; lev < P.L; ++lev) {
        std::fill(hist.begin(), hist.end(), 0);
        const float* p = pyr + P.off[lev];
        const int64_t N = P.W[lev] * P.H[lev];
        for (int64_t i = 0; i < N; ++i) {
            const double b = (double(p[i]) - mn) * e;
            int64_t k = b > 0.0 ? int64_t(b) : 0;
            if (k > kBins - 1) k = kBins - 1;
            ++hist[k];
        }
        if (lev == 0) {
            int64_t F = 0;
            for (int k = 4; k <= 8; ++k) {
                f = c * k;
                zones = k;
                if (f >= kBins) {
                    f = kBins - 1;
                    zones = int(65535 / c);
                }
                int64_t best = 0;
                F = best_window(hist, f, &best);
                if (double(hist[0] + best) * 100.0 / double(N) > 85.0) break;
            }
            starts[0] = F;
        } else {
            int64_t best = 0;
            starts[lev] = best_window(hist, f, &best);
        }
        // The log dynamic range from the 3 % and 99.95 % points of level 1
        // (of level 0 when it is the only level).
        if (lev == 1 || P.L == 1) {
            int64_t cum = 0, bin3 = -1, bin9995 = -1;
            for (int64_t k = 0; k < kBins; ++k) {
                cum += hist[k];
                if (bin3 < 0 && double(cum) > double(N) * 3.0 / 100.0) bin3 = k;
                if (bin9995 < 0 && double(cum) > double(N) * 99.95 / 100.0) bin9995 = k;
            }
            if (bin3 < 0) bin3 = 0;
            if (bin9995 < 0) bin9995 = kBins - 1;
            double r = double(bin9995 - bin3) / e;
            r = std::min(8.5, std::max(2.5, r));
            s[18] = float(r);
        }
    }
    if (zones < 1) return 0;
    std::vector<int64_t> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    const int64_t sv = sorted[std::max(P.L / 2, 1) - 1];
    z.resize(zones);
    for (int j = 0; j < zones; ++j) z[j] = float(double(sv + int64_t(j) * c) / e + mn);
    return zones;
}

// ---- zone precalculation --------------------------------------------------------

// Zone pyramid of one zone value: the 16-bit detail of every level of the
// level-0 log luminance remapped around zv.
void co_precalculate(const Pyr& P, const float* lev0, const float* s, float zv, bool pano,
                     int threads, float* win, int16_t* zp) {
    const float scale = s[11] > 0.0f ? 32767.0f / s[11] : 1.0f;
    const int64_t n0 = P.W[0] * P.H[0];
    const bool lighting = s[2] != 0.0f;
    // Every level 0 .. L - 1 gets its zone detail, also with a lighting
    // effect: a level left out would lose its detail wherever the zones
    // are used while the exactly computed pixels keep it.
    for (int i = 0; i < P.L; ++i) {
        if (!lighting && i > 0) break;
        const Remap r = remap_params(s, i, P.n);
        const Remapper rm{zv, r};
        const int upto = lighting ? i + 1 : P.L;
        // Level 0 remapped once into the window buffer's level 0, which the
        // levels above leave free: the reduction reads every sample nine
        // times, and the remapped values are the same floats either way.
        rows_parallel(threads, P.H[0], [&](int64_t y0, int64_t y1) {
            for (int64_t p = y0 * P.W[0]; p < y1 * P.W[0]; ++p) win[p] = rm(lev0[p]);
        });
        co_down(win, P.W[0], P.H[0], win + P.off[1], pano, threads);
        for (int k = 1; k < upto; ++k)
            co_down(win + P.off[k], P.W[k], P.H[k], win + P.off[k + 1], pano, threads);
        const int from = lighting ? i : 0, to = lighting ? i : P.L - 1;
        for (int k = from; k <= to; ++k) {
            if (k == 0)
                co_diff16(win, P.W[0], P.H[0], win + P.off[1], P.W[1], P.H[1], pano, scale, zp);
            else
                co_diff16(win + P.off[k], P.W[k], P.H[k], win + P.off[k + 1], P.W[k + 1],
                          P.H[k + 1], pano, scale, zp + P.off[k]);
        }
    }
    (void)n0;
}

// ---- level processing -------------------------------------------------------------

// Detail of level i at one pixel, recomputed from a window of level 0
// remapped around g. Returns false (coef untouched) when the remapping
// changed no value.
bool exact_coef(int i, int64_t x, int64_t y, float g, const Remap& r, const float* lev0, int64_t w,
                int64_t h, bool pano, std::vector<float>& buf, float& coef) {
    const int64_t step = int64_t(1) << (i + 1);
    const int64_t ry0 = std::max<int64_t>(0, (y / 2 - 1) * step);
    const int64_t ry1 = std::min<int64_t>(h, step * ((y + 1) / 2 + 1));
    int64_t cx0 = (x / 2 - 1) * step, cx1 = step * ((x + 1) / 2 + 1);
    bool wrapAll = false;
    if (!pano) {
        cx0 = std::max<int64_t>(0, cx0);
        cx1 = std::min<int64_t>(w, cx1);
    } else if (cx1 - cx0 >= w) {
        cx0 = 0, cx1 = w, wrapAll = true;
    }
    const int64_t ww = cx1 - cx0, wh = ry1 - ry0;
    int64_t W[2 + 32], H[2 + 32], off[2 + 32];
    W[0] = ww, H[0] = wh, off[0] = 0;
    for (int k = 1; k <= i + 1; ++k) {
        W[k] = (W[k - 1] + 1) / 2;
        H[k] = (H[k - 1] + 1) / 2;
        off[k] = off[k - 1] + W[k - 1] * H[k - 1];
    }
    const int64_t total = off[i + 1] + W[i + 1] * H[i + 1];
    if (int64_t(buf.size()) < total) buf.resize(size_t(total));
    float* b = buf.data();
    bool changed = false;
    for (int64_t yy = 0; yy < wh; ++yy) {
        const float* src = lev0 + (ry0 + yy) * w;
        float* dst = b + yy * ww;
        for (int64_t xx = 0; xx < ww; ++xx) {
            int64_t cx = cx0 + xx;
            if (cx < 0) cx += w;
            if (cx >= w) cx -= w;
            const float v = src[cx];
            const float m = remap(v, g, r);
            changed |= m != v;
            dst[xx] = m;
        }
    }
    if (!changed) return false;
    for (int k = 0; k <= i; ++k) co_down(b + off[k], W[k], H[k], b + off[k + 1], wrapAll, 1);
    const int64_t px = ((x << i) - cx0) >> i, py = ((y << i) - ry0) >> i;
    coef = b[off[i] + py * W[i] + px] - up_at(b + off[i + 1], W[i + 1], H[i + 1], px, py, wrapAll);
    return true;
}

struct LevelCtx {
    const Pyr* P;
    int i;
    const float* gauss;  // level i of the pyramid before replacement
    const float* lev0;
    float* detail;  // in: co_diff of the level; out: the new coefficients
    const float* s;
    Remap r;
    bool zonesOn;
    const std::vector<float>* z;
    const int16_t* zonePyrs;
    int64_t zoneStride;
    bool pano;
};

void process_pixels(const LevelCtx& c, int64_t p0, int64_t p1, std::vector<float>& buf) {
    const Pyr& P = *c.P;
    const int64_t wl = P.W[c.i];
    const int64_t off = P.off[c.i];
    const std::vector<float>& z = *c.z;
    const int Z = int(z.size());
    const float zscale = c.s[11] / 32767.0f;
    for (int64_t p = p0; p < p1; ++p) {
        {
            const int64_t y = p / wl, x = p % wl;
            const float g = c.gauss[p];
            if (c.zonesOn && g >= z[0] && g <= z[Z - 1]) {
                int a, b;
                if (g == z[0]) {
                    a = b = 0;
                } else if (g == z[Z - 1]) {
                    a = b = Z - 1;
                } else {
                    a = 0;
                    while (a + 1 < Z - 1 && z[a + 1] <= g) ++a;
                    b = a + 1;
                }
                const float q = z[b] == z[a] ? 1.0f : (z[b] - g) / (z[b] - z[a]);
                const float zb = c.zonePyrs[c.zoneStride * b + off + p];
                const float za = c.zonePyrs[c.zoneStride * a + off + p];
                c.detail[p] = (zb * (1.0f - q) + za * q) * zscale;
            } else {
                float coef;
                if (exact_coef(c.i, x, y, g, c.r, c.lev0, P.W[0], P.H[0], c.pano, buf, coef))
                    c.detail[p] = coef;
            }
        }
    }
}

// co_process_level: new coefficients of level i into the detail buffer.
// Pixels are independent, so the rows are split over threads when the
// windows are small enough to give each thread a buffer of its own.
void co_process_level(const LevelCtx& c, int threads) {
    const Pyr& P = *c.P;
    const int64_t hl = P.H[c.i];
    // Each thread needs a window buffer of its own: at most about 6 x 2^i
    // level-0 rows and columns with their reductions. Keep them within
    // about 1 GiB together.
    const int64_t span = (int64_t(6) << c.i) + 2;
    const int64_t winFloats = std::min(span, P.H[0]) * std::min(span, P.W[0]) * 2;
    const int64_t budget = int64_t(1) << 28;
    int t = threads;
    while (t >= 2 && winFloats * t > budget) --t;
    const int64_t n = P.W[c.i] * hl;
    if (t > n) t = int(n);
    if (t >= 2) {
        // Pixels needing the exact computation cluster in parts of the
        // image, so the level is cut into many small chunks dealt out in
        // turn to the workers.
        const int64_t chunk = std::max<int64_t>(1, n / (int64_t(t) * 32));
        const int chunks = int((n + chunk - 1) / chunk);
        std::vector<std::vector<float>> bufs(t);
        run_tasks(t, chunks, [&](int worker, int k) {
            const int64_t p0 = int64_t(k) * chunk;
            process_pixels(c, p0, std::min(n, p0 + chunk), bufs[worker]);
        });
        return;
    }
    std::vector<float> buf;
    process_pixels(c, 0, n, buf);
}

// ---- luminance map ----------------------------------------------------------------

// Black and white bins of the clip percentages in a 65536-bin histogram.
void clip_bins(const std::vector<int64_t>& hist, int64_t n, double bc, double wc, int64_t& black,
               int64_t& white) {
    black = 0, white = kBins - 1;
    if (bc > 0.0) {
        const double target = bc / 100.0 * double(n);
        int64_t cum = 0;
        for (int64_t k = 0; k < kBins; ++k) {
            cum += hist[k];
            if (double(cum) >= target) {
                black = k >= kBins - 2 ? kBins - 1 : k + 1;
                break;
            }
        }
    }
    if (wc > 0.0) {
        const double target = (100.0 - wc) / 100.0 * double(n);
        int64_t left = n;
        white = 0;
        for (int64_t b = kBins - 1; b >= 1; --b) {
            left -= hist[b];
            if (double(left) <= target) {
                white = b - 1;
                break;
            }
        }
    }
}

// Clip points closer than this many bins are too coarse to trust: the
// histogram is rebuilt over the part of the range below the white point.
constexpr int64_t kFineBins = 1024;

int co_map_scaling(const float* lum, int64_t w, int64_t h, const float* s, float* map) {
    const int64_t n = w * h;
    if (n <= 0) return -102;
    // An infinite luminance (an exponential past the float range) has no
    // place on a linear scale: it is counted in the top bin and left out of
    // the maximum.
    float mn = lum[0], mx = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        mn = std::min(mn, lum[i]);
        if (std::isfinite(lum[i])) mx = std::max(mx, lum[i]);
    }
    if (mn < 0.0f) return -101;
    double scale, offset;
    if (mx > mn) {
        scale = 65535.0 / (double(mx) - mn);
        offset = mn;
    } else {
        scale = mx < 1e-30f ? 3.27675e8 : 32767.5 / mx;
        offset = 0.0;
    }
    std::vector<int64_t> hist;
    try {
        hist.assign(kBins, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const double bc = s[4], wc = s[3];
    int64_t black = 0, white = kBins - 1;
    // A few pixels far brighter than the rest (a light source, or the
    // largest value standing for an infinity) put every other pixel into
    // the lowest bins, so that both clip points land in bin 0 or 1 and the
    // map turns black. Then the histogram is made again over the range up
    // to the top of the white bin, where the pixels above it count in the
    // top bin, and so on until the clip points lie far enough apart.
    for (int pass = 0; pass < 8; ++pass) {
        std::fill(hist.begin(), hist.end(), 0);
        for (int64_t i = 0; i < n; ++i) {
            const double b = (double(lum[i]) - offset) * scale;
            int64_t k = b > 0.0 ? int64_t(std::min(b, 65535.0)) : 0;
            ++hist[k];
        }
        clip_bins(hist, n, bc, wc, black, white);
        if (white - black >= kFineBins || !(wc > 0.0) || white >= kBins - 1) break;
        const double top = double(white + 1) / scale + offset;
        if (!(top > offset)) break;
        const double finer = 65535.0 / (top - offset);
        if (!(finer > scale * 2.0) || !std::isfinite(finer)) break;
        scale = finer;
    }
    const double bv = black / scale + offset;
    double wv = white / scale + offset;
    // Clip points that meet (a nearly flat image) would divide by zero: keep
    // one bin between them.
    if (!(wv > bv)) wv = bv + 1.0 / scale;
    const double inv = 1.0 / (wv - bv);
    for (int64_t i = 0; i < n; ++i) {
        const double v = (double(lum[i]) - bv) * inv;
        map[i] = v > 0.0 ? float(v) : 0.0f;
    }
    return int(h);
}

// ---- log luminance ------------------------------------------------------------------

void co_acquistion(const void* src, DimParam dim, const float* expTable, float* lev0, int threads) {
    const int64_t w = dim.width, h = dim.height;
    if (dim.inBits == 32) {
        rows_parallel(threads, h, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) {
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                for (int64_t x = 0; x < w; ++x) {
                    const float L =
                        (0.2126f * row[x] + 0.7152f * row[w + x] + 0.0722f * row[2 * w + x]) *
                        expTable[row[3 * w + x]];
                    lev0[y * w + x] = L > 0.0f ? std::log(L) : 0.0f;
                }
            }
        });
        return;
    }
    const int n = 1 << dim.inBits;
    const double mx = n - 1;
    std::vector<float> t(n);
    t[0] = 0.0f;
    for (int i = 1; i < n; ++i) t[i] = float(std::pow(i / mx, 2.2) * mx);
    const int64_t spp = dim.samplesPerPixel;
    int64_t ri = 0, gi = (spp - 1) / 2, bi = spp - 1;
    if (dim.blueFirst) std::swap(ri, bi);
    rows_parallel(threads, h, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const int64_t p = y * dim.inRowLength + x * spp;
                float R, G, B;
                if (dim.inBits == 8) {
                    const uint8_t* s = static_cast<const uint8_t*>(src);
                    R = t[s[p + ri]], G = t[s[p + gi]], B = t[s[p + bi]];
                } else {
                    const uint16_t* s = static_cast<const uint16_t*>(src);
                    R = t[s[p + ri]], G = t[s[p + gi]], B = t[s[p + bi]];
                }
                const float L = 0.2126f * R + 0.7152f * G + 0.0722f * B;
                lev0[y * w + x] = L > 0.0f ? std::log(L) : 0.0f;
            }
    });
}

}  // namespace

extern "C" {

int32_t mem4rivudorid(int32_t, size_t* size, int32_t, int32_t, int32_t, int32_t, DimParam dim) {
    if (!size || dim.width < 1 || dim.height < 1) return -1;
    const int64_t wh = int64_t(dim.width) * dim.height;
    // 64 bytes let the work area start on an aligned address.
    *size = size_t(4 * wh + 8 * pyramid_floats(dim.width, dim.height) + 64);
    return 1;
}

int32_t wq_tm_rivudorid(WQProgressCallback progressFn, float* settings, const uint8_t* map,
                        int32_t useCache, float* cache, const void* src, DimParam dim,
                        optimParam opt, size_t workBytes, void* out) {
    if (!settings || !src || !out) return -1;
    if (dim.width < 1 || dim.height < 1 || dim.samplesPerPixel < 1) return -1;
    if (dim.inBits != 8 && dim.inBits != 16 && dim.inBits != 32) return -1;
    if (dim.outBits != 8 && dim.outBits != 16) return -1;
    if (dim.planarOutput == 3 || dim.inputLayout == 10) return -1;
    const int64_t rowSamples = int64_t(dim.width) * dim.samplesPerPixel;
    if (dim.outRowLength < rowSamples || (dim.inBits != 32 && dim.inRowLength < rowSamples))
        return -1;
    try {
        // Cache reuse: the cache holds the luminance map; nothing else runs.
        if (useCache && cache)
            return co_final(progressFn, settings, map, src, cache, out, 0.0f, dim, opt);
        const int64_t w = dim.width, h = dim.height, wh = w * h;
        const int threads = opt.scratchDisk ? 0 : opt.nbProc;
        const Pyr P = make_pyr(w, h);
        const int64_t pyrLen =
            std::max<int64_t>(P.total, int64_t(pyram_len2(dim.width, dim.height)));

        // Work memory: the level-0 copy at the start of the output, then the
        // caller's work area (aligned for floats) for the detail buffer,
        // pyramid and window buffer; what does not fit is allocated.
        uint8_t* outB = static_cast<uint8_t*>(out);
        const int64_t outBytes = h * dim.outRowLength * (dim.outBits / 8);
        const int64_t head = std::max(outBytes, 4 * wh);
        float* lev0 = reinterpret_cast<float*>(outB);
        uint8_t* work = nullptr;
        int64_t avail = 0;
        if (workBytes > 0) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(outB + head);
            const uintptr_t aligned = (start + 63) & ~uintptr_t(63);
            avail = int64_t(workBytes) - int64_t(aligned - start);
            if (avail > 0) work = reinterpret_cast<uint8_t*>(aligned);
        }
        auto take = [&](int64_t floats, tv::WorkBuffer& own) -> float* {
            if (work && floats * 4 <= avail) {
                float* p = reinterpret_cast<float*>(work);
                work += floats * 4;
                avail -= floats * 4;
                return p;
            }
            if (!own.allocate(size_t(floats) * 4)) throw std::bad_alloc();
            return own.as<float>();
        };
        tv::WorkBuffer ownDetail, ownPyr, ownWin;
        float* detail = take(wh, ownDetail);
        float* pyr;
        const int64_t cacheLen = int64_t(pyram_len2(dim.width, dim.height));
        if (cache && P.total <= cacheLen) {
            pyr = cache;
        } else {
            pyr = take(pyrLen, ownPyr);
        }

        float* s = settings;

        // A cache is zeroed as callers expect; every level of the pyramid is
        // written before it is read.
        if (pyr == cache) std::memset(pyr, 0, size_t(cacheLen) * 4);
        float* win = take(pyrLen, ownWin);

        const float strength = sane(s[0]), tc = sane(s[1]), le = sane(s[2]);
        (void)strength;
        bool statsOn = !(sane(s[10]) < 0.0f);
        s[10] = tc < 0.0f ? 4.0f : (tc < 2.0f ? 2.0f : 0.0f);
        // The working copy of block 0 the stages read (sane values, the
        // slots written so far).
        float cs[kSlots];
        for (int i = 0; i < kSlots; ++i) cs[i] = sane(s[i]);
        const bool pano = cs[15] == 1.0f;

        float start = 0.03f, zoneShare = 0.0f, levelShare = 0.8f;
        if (statsOn) {
            start = 0.05f;
            zoneShare = le > 0.0f ? 0.5f : 0.2f;
            levelShare = le > 0.0f ? 0.3f : 0.4f;
        }

        float expTable[256];
        exp_lut(expTable, -8);
        co_acquistion(src, dim, expTable, pyr, threads);
        std::memcpy(lev0, pyr, size_t(wh) * 4);
        for (int k = 0; k <= P.n; ++k)
            co_down(pyr + P.off[k], P.W[k], P.H[k], pyr + P.off[k + 1], pano, threads);

        std::vector<float> z;
        int zones = 0;
        if (statsOn) {
            zones = tm_stats(P, pyr, cs, z);
            s[18] = cs[18];
            if (zones < 1) {
                s[10] = cs[10] = -1.0f;
                statsOn = false;
                zones = 0;
            }
        }
        float fraction = start;
        progress(progressFn, fraction);

        tv::WorkBuffer zonePyrs;
        for (int i = 0; i <= P.n; ++i) {
            rows_parallel(threads, P.H[i], [&](int64_t y0, int64_t y1) {
                co_diff(pyr + P.off[i], P.W[i], pyr + P.off[i + 1], P.W[i + 1], P.H[i + 1], pano,
                        detail, y0, y1);
            });
            if (i == 0 && statsOn) {
                float big = 0.0f;
                for (int64_t k = 0; k < wh; ++k) big = std::max(big, std::fabs(detail[k]));
                s[11] = cs[11] = big;
                if (zones > 0) {
                    if (!zonePyrs.allocate(size_t(zones) * size_t(P.total) * 2))
                        throw std::bad_alloc();
                    // Zones in batches of `threads` workers, each with a
                    // window buffer of its own (worker 0 the shared one).
                    tv::WorkBuffer extraBuffer;
                    const int workers = std::min(threads, zones);
                    bool parallel = workers >= 2;
                    if (parallel)
                        parallel = extraBuffer.allocate(size_t(workers - 1) * size_t(P.total) * 4);
                    float* const extra = extraBuffer.as<float>();
                    if (parallel) {
                        // One pass over all zones: a worker goes on to its
                        // next zone without waiting for the others (each
                        // zone has its own slot, each worker its buffer).
                        const int failed = run_tasks(workers, zones, [&](int worker, int k) {
                            float* wb = worker == 0 ? win : extra + size_t(worker - 1) * P.total;
                            co_precalculate(P, lev0, cs, z[k], pano, 1, wb,
                                            zonePyrs.as<int16_t>() + size_t(k) * P.total);
                        });
                        if (failed) s[10] = cs[10] = -1.0f;
                        fraction += zoneShare;
                        progress(progressFn, fraction);
                    } else {
                        for (int k = 0; k < zones; ++k) {
                            co_precalculate(P, lev0, cs, z[k], pano, threads, win,
                                            zonePyrs.as<int16_t>() + size_t(k) * P.total);
                            fraction += zoneShare / zones;
                            progress(progressFn, fraction);
                        }
                    }
                }
            }
            fraction += levelShare / P.L;
            const Remap r = remap_params(cs, i, P.n);
            s[5] = cs[5] = float(r.p5);
            s[7] = cs[7] = float(r.p7);
            LevelCtx c{&P,
                       i,
                       pyr + P.off[i],
                       lev0,
                       detail,
                       cs,
                       r,
                       cs[10] >= 0.0f && zones > 0,
                       &z,
                       zonePyrs.as<int16_t>(),
                       P.total,
                       pano};
            co_process_level(c, threads);
            progress(progressFn, fraction);
            std::memcpy(pyr + P.off[i], detail, size_t(P.W[i] * P.H[i]) * 4);
        }
        zonePyrs.reset();
        ownWin.reset();

        for (int k = P.n; k >= 0; --k)
            rows_parallel(threads, P.H[k], [&](int64_t y0, int64_t y1) {
                co_up_add(pyr + P.off[k], P.W[k], pyr + P.off[k + 1], P.W[k + 1], P.H[k + 1], pano,
                          y0, y1);
            });
        rows_parallel(threads, h, [&](int64_t y0, int64_t y1) {
            for (int64_t k = y0 * w; k < y1 * w; ++k) pyr[k] = std::exp(pyr[k]);
        });
        const int sr = co_map_scaling(pyr, w, h, cs, detail);
        if (sr < 0) return sr;
        if (cache && cs[19] == 2.0f) std::memcpy(cache, detail, size_t(wh) * 4);
        return co_final(progressFn, s, map, src, detail, out, fraction, dim, opt);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
