// "Devareze Rivudorid": local Laplacian compression of the log luminance with
// precomputed zone pyramids, then the luminance map and the final colour
// mapping (wq_rivudorid_final.cpp).
#include "wq_rivudorid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_preview.h"
#include "wq_rgbe.h"
#include "wq_tm_common.h"
#include "wq_memory.h"
#include "wq_workdiv.h"
#include "wq_vector_state.h"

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

// Large buffers of this operator are written right after they are had,
// backed by huge pages where the system offers them (`advise_huge_pages`).
void advise_huge(void* p, size_t bytes) {
    tv::advise_huge_pages(p, bytes, size_t(16) << 20);
}

// A WorkBuffer of `bytes` advised as above; false when out of memory.
bool allocate_large(tv::WorkBuffer& b, size_t bytes) {
    if (!b.allocate(bytes)) return false;
    advise_huge(b.data(), bytes);
    return true;
}

// ---- work division ------------------------------------------------------------

// Runs task(worker, k) for k = 0 .. count - 1 on up to `threads` workers of
// the engine's team that take the tasks in order from a common counter, so
// that a worker the system holds back leaves its share to the others.
// Worker numbers are below min(threads, count); one worker never runs two
// tasks at once, so a buffer per worker number is safe. Returns the number
// of workers no thread could take (their tasks ran on the calling thread).
template <typename F>
int run_dynamic(int threads, int count, F&& task) {
    const int workers = std::min(threads, count);
    if (workers < 2) {
        for (int k = 0; k < count; ++k) task(0, k);
        return 0;
    }
    std::atomic<int> next{0};
    return run_tasks(workers, workers, [&](int worker, int) {
        for (int k = next.fetch_add(1); k < count; k = next.fetch_add(1)) task(worker, k);
    });
}

// Rows 0 .. rows - 1 through body(worker, first, end) in bands of at least
// minRows rows, up to four a worker, dealt out as in run_dynamic. Every row
// is computed the same way whatever the split. Returns run_dynamic's count.
template <typename F>
int run_rows(int threads, int64_t rows, int64_t minRows, F&& body) {
    const int64_t bands =
        std::min<int64_t>(int64_t(std::max(threads, 1)) * 4, rows / std::max<int64_t>(minRows, 1));
    if (threads < 2 || bands < 2) {
        body(0, int64_t(0), rows);
        return 0;
    }
    return run_dynamic(threads, int(bands), [&](int worker, int b) {
        body(worker, rows * b / bands, rows * (b + 1) / bands);
    });
}

// Rows 0 .. rows - 1 through body(first, end), in bands over threads when
// there are enough rows.
template <typename F>
void rows_parallel(int threads, int64_t rows, F&& body) {
    run_rows(threads, rows, 64, [&](int, int64_t first, int64_t end) { body(first, end); });
}

// ---- reduction and up-sampling ---------------------------------------------

// Reads a sample as stored; the zone precalculation passes a remapping
// instead, so that the remapped full-resolution level is never stored.
struct AsIs {
    float operator()(float v) const { return v; }
};

// One output sample of the binomial reduction centred on column cx of the
// input row rc, with the rows above (ru) and below (rd), null outside the
// image; every input sample read through m.
template <typename M = AsIs>
inline float down_px(const float* ru, const float* rc, const float* rd, int64_t sw, int64_t cx,
                     bool pano, const M& m = M()) {
    int64_t xl = cx - 1, xr = cx + 1;
    bool hl = xl >= 0, hr = xr < sw;
    if (pano) {
        if (!hl) xl = sw - 1, hl = true;
        if (!hr) xr = 0, hr = true;
    }
    const bool vu = ru != nullptr, vd = rd != nullptr;
    const int nx = int(hl) + int(hr), ny = int(vu) + int(vd);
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

// One output row of the reduction from the input rows ru, rc, rd (null
// outside the image).
template <typename M = AsIs>
void down_row(const float* ru, const float* rc, const float* rd, int64_t sw, float* out, int64_t dw,
              bool pano, const M& m = M()) {
    if (!ru || !rd || dw < 3) {
        for (int64_t x = 0; x < dw; ++x) out[x] = down_px(ru, rc, rd, sw, 2 * x, pano, m);
        return;
    }
    out[0] = down_px(ru, rc, rd, sw, 0, pano, m);
    // Same expression as down_px's interior case, so any split of the
    // rows gives the same bytes; up to xe both columns beside 2x are
    // inside the row.
    const int64_t xe = std::min(dw - 1, sw / 2);
    int64_t x = 1;
    for (; x < xe; ++x) {
        const int64_t cx = 2 * x;
        const float sides = m(rc[cx - 1]) + m(rc[cx + 1]) + m(ru[cx]) + m(rd[cx]);
        const float diag = m(ru[cx - 1]) + m(ru[cx + 1]) + m(rd[cx - 1]) + m(rd[cx + 1]);
        out[x] = 0.25f * m(rc[cx]) + 0.125f * sides + 0.0625f * diag;
    }
    for (; x < dw; ++x) out[x] = down_px(ru, rc, rd, sw, 2 * x, pano, m);
}

template <typename M = AsIs>
void down_rows(const float* s, int64_t sw, int64_t sh, float* d, int64_t dw, bool pano, int64_t y0,
               int64_t y1, const M& m = M()) {
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t cy = 2 * y;
        const float* rc = s + cy * sw;
        down_row(cy >= 1 ? rc - sw : nullptr, rc, cy + 1 < sh ? rc + sw : nullptr, sw, d + y * dw,
                 dw, pano, m);
    }
}

// co_down: level sw x sh to ceil(sw / 2) x ceil(sh / 2). Returns the number
// of workers no thread could take.
int co_down(const float* s, int64_t sw, int64_t sh, float* d, bool pano, int threads) {
    const int64_t dw = (sw + 1) / 2, dh = (sh + 1) / 2;
    return run_rows(threads, dh, 32, [&](int, int64_t first, int64_t end) {
        down_rows(s, sw, sh, d, dw, pano, first, end);
    });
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

// Columns a fine row is up-sampled in at a time (a buffer on the stack).
constexpr int64_t kSpan = 512;

// up_at of fine row y at columns xa .. xb - 1 (xa even, at most kSpan of
// them) into u, the same floats column by column; the columns with both
// coarse neighbours inside the level in a loop without tests.
inline void up_span(const float* c, int64_t cw, int64_t ch, int64_t y, bool pano, int64_t xa,
                    int64_t xb, float* u) {
    const int64_t cy0 = y >> 1, cy1 = cy0 + 1 < ch ? cy0 + 1 : cy0;
    const float* r0 = c + cy0 * cw;
    const float* r1 = c + cy1 * cw;
    const int64_t ka = xa >> 1;
    const int64_t inner = std::min((xb - xa) / 2, std::max<int64_t>(0, cw - 1 - ka));
    if (!(y & 1)) {
        for (int64_t j = 0; j < inner; ++j) {
            const int64_t k = ka + j;
            u[2 * j] = r0[k];
            u[2 * j + 1] = (r0[k] + r0[k + 1]) * 0.5f;
        }
    } else {
        for (int64_t j = 0; j < inner; ++j) {
            const int64_t k = ka + j;
            u[2 * j] = (r0[k] + r1[k]) * 0.5f;
            u[2 * j + 1] = (r0[k] + r0[k + 1] + r1[k] + r1[k + 1]) * 0.25f;
        }
    }
    for (int64_t x = xa + 2 * inner; x < xb; ++x) u[x - xa] = up_at(c, cw, ch, x, y, pano);
}

// Calls f(x, up) for every column of fine row y, up the value of up_at.
template <typename F>
inline void up_row(const float* c, int64_t cw, int64_t ch, int64_t y, bool pano, int64_t fw,
                   F&& f) {
    float u[kSpan];
    for (int64_t xa = 0; xa < fw; xa += kSpan) {
        const int64_t xb = std::min(fw, xa + kSpan);
        up_span(c, cw, ch, y, pano, xa, xb, u);
        for (int64_t x = xa; x < xb; ++x) f(x, u[x - xa]);
    }
}

// co_diff (float mode): detail = fine - up(coarse).
void co_diff(const float* fine, int64_t fw, const float* coarse, int64_t cw, int64_t ch, bool pano,
             float* detail, int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
        const float* fr = fine + y * fw;
        float* dr = detail + y * fw;
        up_row(coarse, cw, ch, y, pano, fw, [&](int64_t x, float up) { dr[x] = fr[x] - up; });
    }
}

// co_diff (16-bit mode), rows y0 .. y1 - 1: (detail x scale) truncated,
// limited to +-32767.
template <typename M = AsIs>
void co_diff16(const float* fine, int64_t fw, const float* coarse, int64_t cw, int64_t ch,
               bool pano, float scale, int16_t* detail, int64_t y0, int64_t y1, const M& m = M()) {
    for (int64_t y = y0; y < y1; ++y) {
        const float* fr = fine + y * fw;
        int16_t* dr = detail + y * fw;
        up_row(coarse, cw, ch, y, pano, fw, [&](int64_t x, float up) {
            float v = (m(fr[x]) - up) * scale;
            if (v > 32767.0f) v = 32767.0f;
            if (v < -32767.0f) v = -32767.0f;
            if (!(v == v)) v = 0.0f;
            dr[x] = int16_t(v);
        });
    }
}

// co_up: fine += up(coarse) (the rebuild step).
void co_up_add(float* fine, int64_t fw, const float* coarse, int64_t cw, int64_t ch, bool pano,
               int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
        float* fr = fine + y * fw;
        up_row(coarse, cw, ch, y, pano, fw, [&](int64_t x, float up) { fr[x] += up; });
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

// Both sides are computed and one is chosen, which lets a loop of
// remappings run on vector registers; the chosen value is the same float.
inline float remap(float v, float g, const Remap& r) {
    const float hiB = g + r.half, loB = g - r.half;
    const float above = v * r.slope + hiB * (1.0f - r.slope);
    const float below = v * r.slope + loB * (1.0f - r.slope);
    return v > hiB ? above : (v < loB ? below : v);
}

// remap of in[0 .. n) into out; true when a value changed. Four values at
// a time on vector registers: every lane does remap's operations (both
// sides computed, one chosen), so the floats are the same.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

inline bool remap_row(const float* in, float* out, int64_t n, float g, Remap r) {
    const float hiB = g + r.half, loB = g - r.half, slope = r.slope;
    const float hiC = hiB * (1.0f - slope), loC = loB * (1.0f - slope);
    const Float4 hi4 = {hiB, hiB, hiB, hiB}, lo4 = {loB, loB, loB, loB};
    const Float4 sl4 = {slope, slope, slope, slope};
    const Float4 hiC4 = {hiC, hiC, hiC, hiC}, loC4 = {loC, loC, loC, loC};
    Int4 changed4 = {0, 0, 0, 0};
    int64_t x = 0;
    for (; x + 4 <= n; x += 4) {
        Float4 v;
        std::memcpy(&v, in + x, sizeof v);
        const Float4 above = v * sl4 + hiC4;
        const Float4 below = v * sl4 + loC4;
        const Float4 m = v > hi4 ? above : (v < lo4 ? below : v);
        changed4 |= m != v;
        std::memcpy(out + x, &m, sizeof m);
    }
    bool changed = (changed4[0] | changed4[1] | changed4[2] | changed4[3]) != 0;
    for (; x < n; ++x) {
        const float v = in[x];
        const float m = remap(v, g, r);
        changed |= m != v;
        out[x] = m;
    }
    return changed;
}

// The remapping around one value as a reader for the reductions.
struct Remapper {
    float g;
    Remap r;
    float operator()(float v) const { return remap(v, g, r); }
};

// ---- zone statistics ----------------------------------------------------------

// Minimum and maximum of v[0 .. n) as the loop "mn = min(mn, v[i]),
// mx = max(mx, v[i])" from mn = mx = v[0] finds them (a NaN after the first
// value is passed over), in bands over the threads.
void min_max(int threads, const float* v, int64_t n, float& mn, float& mx) {
    const int workers = std::max(threads, 1);
    std::vector<float> lo(size_t(workers), v[0]), hi(size_t(workers), v[0]);
    run_rows(threads, n, int64_t(1) << 16, [&](int w, int64_t a, int64_t b) {
        float l = lo[size_t(w)], h = hi[size_t(w)];
        for (int64_t i = a; i < b; ++i) {
            l = std::min(l, v[i]);
            h = std::max(h, v[i]);
        }
        lo[size_t(w)] = l, hi[size_t(w)] = h;
    });
    mn = mx = v[0];
    for (int w = 0; w < workers; ++w) {
        mn = std::min(mn, lo[size_t(w)]);
        mx = std::max(mx, hi[size_t(w)]);
    }
}

// Histogram of kBins bins of the n samples bin(i) (0 .. kBins - 1), counted
// in bands over the threads.
template <typename B>
void histogram(int threads, int64_t n, std::vector<int64_t>& hist, const B& bin) {
    std::fill(hist.begin(), hist.end(), 0);
    if (threads < 2 || n < (int64_t(1) << 17)) {
        for (int64_t i = 0; i < n; ++i) ++hist[size_t(bin(i))];
        return;
    }
    std::vector<std::vector<int64_t>> part(size_t(threads), std::vector<int64_t>(kBins, 0));
    run_rows(threads, n, int64_t(1) << 16, [&](int w, int64_t a, int64_t b) {
        int64_t* h = part[size_t(w)].data();
        for (int64_t i = a; i < b; ++i) ++h[bin(i)];
    });
    for (const std::vector<int64_t>& h : part)
        for (int k = 0; k < kBins; ++k) hist[size_t(k)] += h[size_t(k)];
}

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
int tm_stats(const Pyr& P, const float* pyr, float* s, std::vector<float>& z, int threads) {
    const int64_t n0 = P.W[0] * P.H[0];
    float mn, mx;
    min_max(threads, pyr, n0, mn, mx);
    const double e = mx > mn ? 65535.0 / (double(mx) - mn) : 1.0;
    const int64_t c = int64_t(e * ((double(s[10]) - 5.0) * 0.1 + 1.0) * 0.92);
    if (c < 1) return 0;
    std::vector<int64_t> hist(kBins);
    std::vector<int64_t> starts(P.L);
    int64_t f = 0;
    int zones = 0;
    for (int lev = 0; lev < P.L; ++lev) {
        const float* p = pyr + P.off[lev];
        const int64_t N = P.W[lev] * P.H[lev];
        histogram(threads, N, hist, [&](int64_t i) {
            const double b = (double(p[i]) - mn) * e;
            int64_t k = b > 0.0 ? int64_t(b) : 0;
            if (k > kBins - 1) k = kBins - 1;
            return k;
        });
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

// A zone pyramid holds the 16-bit detail of every level 0 .. L - 1 of the
// level-0 log luminance remapped around the zone value. Without a lighting
// effect one remapping serves every level; with one, each level has a
// remapping of its own, so level i comes from its own reduction of the
// remapped level 0. Every level gets its zone detail, also with a lighting
// effect: a level left out would lose its detail wherever the zones are
// used while the exactly computed pixels keep it.
//
// The zones are computed side by side, one pass for every remapping: each
// row of level 0 is read once for all zones and remapped into a few rows
// of each zone (the remapped level 0 is never stored; the first reduction
// and the level-0 detail read it through the remapping, the same floats as
// a stored copy), and every step is cut into row bands of every zone taken
// in turn by the workers of the team.

float zone_scale(const float* s) {
    return s[11] > 0.0f ? 32767.0f / s[11] : 1.0f;
}

// Floats of the levels 1 .. n + 1 of a remapped pyramid (level k at
// offset off[k] - off[1]).
int64_t upper_levels(const Pyr& P) {
    return P.total - P.off[1];
}

struct ZonePass {
    const Pyr* P;
    const float* lev0;
    bool pano;
    float scale;
    std::vector<Remapper> rm;  // one a zone of the group
    std::vector<float*> lv;    // levels 1 .. n + 1 of each zone
    std::vector<int16_t*> zp;  // each zone's pyramid
    float* rings;              // 3 rows of level 0 a zone, for each worker
    int threads;
};

// Runs task(worker, zone, first, end) over the rows of a level of `rows`
// rows for every zone, in bands of at least minRows rows.
template <typename F>
int zone_rows(const ZonePass& q, int64_t rows, int64_t minRows, F&& task) {
    const int zones = int(q.rm.size());
    const int64_t per = std::max<int64_t>(
        1, std::min<int64_t>(rows / minRows, (int64_t(q.threads) * 4 + zones - 1) / zones));
    return run_dynamic(q.threads, int(per) * zones, [&](int worker, int t) {
        const int k = t % zones;
        const int64_t b = t / zones;
        task(worker, k, rows * b / per, rows * (b + 1) / per);
    });
}

// One remapping of every zone of the group: levels 1 .. last + 1, then the
// details of levels from .. to. Returns the number of workers no thread
// could take.
int zone_pass(const ZonePass& q, int last, int from, int to) {
    const Pyr& P = *q.P;
    const int zones = int(q.rm.size());
    auto lvl = [&](int k, int lev) { return q.lv[size_t(k)] + (P.off[lev] - P.off[1]); };
    // Level 1 of every zone: each band reads its rows of level 0 once.
    int failed = run_rows(q.threads, P.H[1], 8, [&](int worker, int64_t a, int64_t b) {
        float* rings = q.rings + size_t(worker) * zones * 3 * P.W[0];
        const int64_t sw = P.W[0], sh = P.H[0];
        int64_t mapped = -1;
        for (int64_t y = a; y < b; ++y) {
            const int64_t cy = 2 * y;
            const int64_t lastRow = std::min(cy + 1, sh - 1);
            const int64_t firstRow = std::max(cy - 1 >= 0 ? cy - 1 : 0, mapped + 1);
            for (int k = 0; k < zones; ++k) {
                float* ring = rings + size_t(k) * 3 * sw;
                auto row = [&](int64_t r) { return ring + (r % 3) * sw; };
                const Remapper& m = q.rm[size_t(k)];
                for (int64_t r = firstRow; r <= lastRow; ++r)
                    remap_row(q.lev0 + r * sw, row(r), sw, m.g, m.r);
                down_row(cy >= 1 ? row(cy - 1) : nullptr, row(cy),
                         cy + 1 < sh ? row(cy + 1) : nullptr, sw, lvl(k, 1) + y * P.W[1], P.W[1],
                         q.pano);
            }
            mapped = lastRow;
        }
    });
    for (int lev = 1; lev <= last; ++lev)
        failed += zone_rows(q, P.H[lev + 1], 16, [&](int, int k, int64_t a, int64_t b) {
            down_rows(lvl(k, lev), P.W[lev], P.H[lev], lvl(k, lev + 1), P.W[lev + 1], q.pano, a, b);
        });
    for (int lev = from; lev <= to; ++lev) {
        if (lev == 0) {
            // Each row of level 0 once for all zones.
            failed += run_rows(q.threads, P.H[0], 16, [&](int, int64_t a, int64_t b) {
                for (int64_t y = a; y < b; ++y)
                    for (int k = 0; k < zones; ++k)
                        co_diff16(q.lev0, P.W[0], lvl(k, 1), P.W[1], P.H[1], q.pano, q.scale,
                                  q.zp[size_t(k)], y, y + 1, q.rm[size_t(k)]);
            });
            continue;
        }
        failed += zone_rows(q, P.H[lev], 16, [&](int, int k, int64_t a, int64_t b) {
            co_diff16(lvl(k, lev), P.W[lev], lvl(k, lev + 1), P.W[lev + 1], P.H[lev + 1], q.pano,
                      q.scale, q.zp[size_t(k)] + P.off[lev], a, b);
        });
    }
    return failed;
}

// ---- level processing -------------------------------------------------------------

// Floats of the pyramid of a ww x wh window, levels 0 .. i + 1.
int64_t window_floats(int64_t ww, int64_t wh, int i) {
    int64_t total = 0;
    for (int k = 0; k <= i + 1; ++k) {
        total += ww * wh;
        ww = (ww + 1) / 2;
        wh = (wh + 1) / 2;
    }
    return total;
}

// Detail of level i at one pixel, recomputed from a window of level 0
// remapped around g, in b (window_floats of the window). Large windows are
// remapped and reduced in row bands over the threads. Returns false (coef
// untouched) when the remapping changed no value.
bool exact_coef(int i, int64_t x, int64_t y, float g, const Remap& r, const float* lev0, int64_t w,
                int64_t h, bool pano, float* b, int threads, float& coef) {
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
    std::atomic<bool> changed{false};
    run_rows(threads, wh, 64, [&](int, int64_t y0, int64_t y1) {
        bool any = false;
        const bool inside = cx0 >= 0 && cx1 <= w;
        for (int64_t yy = y0; yy < y1; ++yy) {
            const float* src = lev0 + (ry0 + yy) * w;
            float* dst = b + yy * ww;
            if (inside) {
                any |= remap_row(src + cx0, dst, ww, g, r);
                continue;
            }
            for (int64_t xx = 0; xx < ww; ++xx) {
                int64_t cx = cx0 + xx;
                if (cx < 0) cx += w;
                if (cx >= w) cx -= w;
                const float v = src[cx];
                const float m = remap(v, g, r);
                any |= m != v;
                dst[xx] = m;
            }
        }
        if (any) changed.store(true, std::memory_order_relaxed);
    });
    if (!changed.load(std::memory_order_relaxed)) return false;
    for (int k = 0; k <= i; ++k) co_down(b + off[k], W[k], H[k], b + off[k + 1], wrapAll, threads);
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
    // Level 0 only, when not null: level 1 of each zone's remapped pyramid
    // (level-0 remapping r0), from which the zones' 16-bit level-0 details
    // are computed where they are needed instead of being stored.
    const float* const* zoneLevel1 = nullptr;
    Remap r0{};
    float zoneScale = 1.0f;
};

// The 16-bit level-0 detail of zone k at pixel p, as co_diff16 stores it.
inline float zone_level0(const LevelCtx& c, int k, int64_t p) {
    const Pyr& P = *c.P;
    const int64_t y = p / P.W[0], x = p % P.W[0];
    float v = (remap(c.lev0[p], (*c.z)[size_t(k)], c.r0) -
               up_at(c.zoneLevel1[k], P.W[1], P.H[1], x, y, c.pano)) *
              c.zoneScale;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    if (!(v == v)) v = 0.0f;
    return float(int16_t(v));
}

// Pixels p0 .. p1 - 1 of the level; buf holds the largest window of the
// level, threads serve each exact computation.
void process_pixels(const LevelCtx& c, int64_t p0, int64_t p1, float* buf, int threads) {
    const Pyr& P = *c.P;
    const int64_t wl = P.W[c.i];
    const int64_t off = P.off[c.i];
    const std::vector<float>& z = *c.z;
    const int Z = int(z.size());
    const float zscale = c.s[11] / 32767.0f;
    for (int64_t p = p0; p < p1; ++p) {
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
            const float zb =
                c.zoneLevel1 ? zone_level0(c, b, p) : float(c.zonePyrs[c.zoneStride * b + off + p]);
            const float za =
                c.zoneLevel1 ? zone_level0(c, a, p) : float(c.zonePyrs[c.zoneStride * a + off + p]);
            c.detail[p] = (zb * (1.0f - q) + za * q) * zscale;
        } else {
            const int64_t y = p / wl, x = p % wl;
            float coef;
            if (exact_coef(c.i, x, y, g, c.r, c.lev0, P.W[0], P.H[0], c.pano, buf, threads, coef))
                c.detail[p] = coef;
        }
    }
}

// Windows of at least this many floats are shared out in row bands, one
// pixel after another; smaller ones go one to a worker, unless the level
// has too few pixels to keep the workers busy.
constexpr int64_t kBandedWindow = int64_t(1) << 20;
constexpr int64_t kPixelsPerWorker = 8;

// co_process_level: new coefficients of level i into the detail buffer.
// Pixels are independent. Small windows (the lower levels, most pixels):
// the pixels in chunks over the workers, each with a window buffer of its
// own, carved from the window buffer win (winFloats) while it holds them.
// Large windows or few pixels (the upper levels, each window a good part
// of the image): one pixel after another in win, each window's remapping
// and reductions in row bands over the threads.
void co_process_level(const LevelCtx& c, int threads, float* win, int64_t winFloats) {
    const Pyr& P = *c.P;
    const int64_t n = P.W[c.i] * P.H[c.i];
    const int64_t span = int64_t(6) << c.i;
    const int64_t cap = window_floats(std::min(span, P.W[0]), std::min(span, P.H[0]), c.i);
    if (threads < 2 || cap >= kBandedWindow || n < kPixelsPerWorker * threads) {
        tv::WorkBuffer own;
        if (cap > winFloats) {
            if (!allocate_large(own, size_t(cap) * 4)) throw std::bad_alloc();
            win = own.as<float>();
        }
        process_pixels(c, 0, n, win, threads);
        return;
    }
    int t = int(std::min<int64_t>(threads, n));
    const int64_t inWin = winFloats / cap;
    tv::WorkBuffer extra;
    if (t > inWin && !allocate_large(extra, size_t(t - inWin) * size_t(cap) * 4)) {
        t = int(std::min<int64_t>(t, inWin));
        if (t < 1) throw std::bad_alloc();
    }
    auto buffer = [&](int worker) {
        return worker < inWin ? win + worker * cap : extra.as<float>() + (worker - inWin) * cap;
    };
    // Pixels needing the exact computation cluster in parts of the image,
    // so the level is cut into many small chunks taken in turn.
    const int64_t chunk = std::max<int64_t>(1, n / (int64_t(t) * 32));
    const int chunks = int((n + chunk - 1) / chunk);
    run_dynamic(t, chunks, [&](int worker, int k) {
        const int64_t p0 = int64_t(k) * chunk;
        process_pixels(c, p0, std::min(n, p0 + chunk), buffer(worker), 1);
    });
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
int co_map_scaling(const float* lum, int64_t w, int64_t h, const float* s, float* map,
                   int threads) {
    const int64_t n = w * h;
    if (n <= 0) return -102;
    // An infinite luminance (an exponential past the float range) has no
    // place on a linear scale: it is counted in the top bin and left out of
    // the maximum.
    const int workers = std::max(threads, 1);
    std::vector<float> lo(size_t(workers), lum[0]), hi(size_t(workers), 0.0f);
    run_rows(threads, n, int64_t(1) << 16, [&](int k, int64_t a, int64_t b) {
        float l = lo[size_t(k)], u = hi[size_t(k)];
        for (int64_t i = a; i < b; ++i) {
            l = std::min(l, lum[i]);
            if (std::isfinite(lum[i])) u = std::max(u, lum[i]);
        }
        lo[size_t(k)] = l, hi[size_t(k)] = u;
    });
    float mn = lum[0], mx = 0.0f;
    for (int k = 0; k < workers; ++k) {
        mn = std::min(mn, lo[size_t(k)]);
        mx = std::max(mx, hi[size_t(k)]);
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
        histogram(threads, n, hist, [&](int64_t i) {
            const double b = (double(lum[i]) - offset) * scale;
            return b > 0.0 ? int64_t(std::min(b, 65535.0)) : int64_t(0);
        });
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
    rows_parallel(threads, h, [&](int64_t y0, int64_t y1) {
        for (int64_t i = y0 * w; i < y1 * w; ++i) {
            const double v = (double(lum[i]) - bv) * inv;
            map[i] = v > 0.0 ? float(v) : 0.0f;
        }
    });
    return int(h);
}

// ---- log luminance ------------------------------------------------------------------

// Level 0 of the pyramid into pyr and its copy into lev0.
void co_acquistion(const void* src, DimParam dim, const float* expTable, float* pyr, float* lev0,
                   int threads) {
    const int64_t w = dim.width, h = dim.height;
    auto put = [&](int64_t p, float L) {
        const float v = L > 0.0f ? std::log(L) : 0.0f;
        pyr[p] = v;
        lev0[p] = v;
    };
    if (dim.inBits == 32) {
        rows_parallel(threads, h, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) {
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                for (int64_t x = 0; x < w; ++x)
                    put(y * w + x,
                        (0.2126f * row[x] + 0.7152f * row[w + x] + 0.0722f * row[2 * w + x]) *
                            expTable[row[3 * w + x]]);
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
                put(y * w + x, 0.2126f * R + 0.7152f * G + 0.0722f * B);
            }
    });
}

// Copies n floats in bands over the threads.
void copy_floats(float* d, const float* s, int64_t n, int threads) {
    run_rows(threads, n, int64_t(1) << 18,
             [&](int, int64_t a, int64_t b) { std::memcpy(d + a, s + a, size_t(b - a) * 4); });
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
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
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
            if (!allocate_large(own, size_t(floats) * 4)) throw std::bad_alloc();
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
        if (pyr == cache) tv::clear_bytes(pyr, size_t(cacheLen) * 4, std::max(threads, 1));
        float* win = take(pyrLen, ownWin);

        const float tc = sane(s[1]), le = sane(s[2]);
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
        co_acquistion(src, dim, expTable, pyr, lev0, threads);
        for (int k = 0; k <= P.n; ++k)
            co_down(pyr + P.off[k], P.W[k], P.H[k], pyr + P.off[k + 1], pano, threads);

        std::vector<float> z;
        int zones = 0;
        if (statsOn) {
            zones = tm_stats(P, pyr, cs, z, threads);
            s[18] = cs[18];
            if (zones < 1) {
                s[10] = cs[10] = -1.0f;
                statsOn = false;
                zones = 0;
            }
        }
        float fraction = start;
        progress(progressFn, fraction);

        tv::WorkBuffer zonePyrs, zoneLevels;
        // Level 1 of each zone while level 0 is processed, and the floats of
        // the window buffer they hold.
        std::vector<const float*> zoneLevel1;
        int64_t winUsed = 0;
        for (int i = 0; i <= P.n; ++i) {
            rows_parallel(threads, P.H[i], [&](int64_t y0, int64_t y1) {
                co_diff(pyr + P.off[i], P.W[i], pyr + P.off[i + 1], P.W[i + 1], P.H[i + 1], pano,
                        detail, y0, y1);
            });
            if (i == 0 && statsOn) {
                const int workers = std::max(threads, 1);
                std::vector<float> bigs(size_t(workers), 0.0f);
                run_rows(threads, wh, int64_t(1) << 16, [&](int k, int64_t a, int64_t b) {
                    float big = bigs[size_t(k)];
                    for (int64_t p = a; p < b; ++p) big = std::max(big, std::fabs(detail[p]));
                    bigs[size_t(k)] = big;
                });
                float big = 0.0f;
                for (float v : bigs) big = std::max(big, v);
                s[11] = cs[11] = big;
                if (zones > 0) {
                    if (!allocate_large(zonePyrs, size_t(zones) * size_t(P.total) * 2))
                        throw std::bad_alloc();
                    // The zones' remapped levels: as many as the window
                    // buffer holds, the others in one allocation; without
                    // the memory for all, the zones go in groups.
                    const int64_t upper = upper_levels(P);
                    const int64_t inWin = pyrLen / upper;
                    int group = zones;
                    if (group > inWin &&
                        !allocate_large(zoneLevels, size_t(group - inWin) * size_t(upper) * 4))
                        group = int(std::min<int64_t>(group, inWin));
                    if (group < 1) throw std::bad_alloc();
                    auto levels = [&](int k) {
                        return k < inWin ? win + k * upper
                                         : zoneLevels.as<float>() + (k - inWin) * upper;
                    };
                    // With every zone's levels in memory at once, the level-1
                    // pass of the level-0 remapping comes last and stays for
                    // the level-0 processing, which computes the zones'
                    // level-0 details where it needs them: the largest part
                    // of the zone pyramids is never written.
                    const bool level0Later = group == zones;
                    const int workers = std::max(threads, 1);
                    std::vector<float> rings(size_t(workers) * size_t(group) * 3 * size_t(P.W[0]));
                    const bool lighting = cs[2] != 0.0f;
                    const int passes = lighting ? P.L : 1;
                    int failed = 0;
                    for (int step = 0; step < passes; ++step) {
                        const int pass = level0Later ? (step + 1) % passes : step;
                        for (int first = 0; first < zones; first += group) {
                            const int count = std::min(group, zones - first);
                            ZonePass q{&P, lev0, pano,         zone_scale(cs), {},
                                       {}, {},   rings.data(), threads};
                            const Remap r = remap_params(cs, pass, P.n);
                            for (int k = 0; k < count; ++k) {
                                q.rm.push_back(Remapper{z[size_t(first + k)], r});
                                q.lv.push_back(levels(k));
                                q.zp.push_back(zonePyrs.as<int16_t>() +
                                               size_t(first + k) * size_t(P.total));
                            }
                            const int from = level0Later && pass == 0 ? 1 : pass;
                            failed += lighting
                                          ? zone_pass(q, pass, from, pass)
                                          : zone_pass(q, P.L - 1, level0Later ? 1 : 0, P.L - 1);
                        }
                        fraction += zoneShare / passes;
                        progress(progressFn, fraction);
                    }
                    // A worker that could not be started: this call computes
                    // every coefficient exactly (and the next call on the
                    // block skips the statistics).
                    if (failed) s[10] = cs[10] = -1.0f;
                    if (level0Later) {
                        for (int k = 0; k < zones; ++k) zoneLevel1.push_back(levels(k));
                        winUsed = std::min<int64_t>(zones, inWin) * upper;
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
            if (i == 0 && !zoneLevel1.empty()) {
                c.zoneLevel1 = zoneLevel1.data();
                c.r0 = r;
                c.zoneScale = zone_scale(cs);
                co_process_level(c, threads, win + winUsed, pyrLen - winUsed);
                zoneLevel1.clear();
                zoneLevels.reset();
            } else {
                co_process_level(c, threads, win, pyrLen);
            }
            progress(progressFn, fraction);
            copy_floats(pyr + P.off[i], detail, P.W[i] * P.H[i], threads);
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
        const int sr = co_map_scaling(pyr, w, h, cs, detail, threads);
        if (sr < 0) return sr;
        if (cache && cs[19] == 2.0f) copy_floats(cache, detail, wh, threads);
        return co_final(progressFn, s, map, src, detail, out, fraction, dim, opt);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
