// "Zizudir Evoziviz" colour reconstruction: black and white points of the
// compressed luminance, then each pixel's colour around it.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_colormodel.h"
#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_tm_common.h"
#include "wq_tonemap.h"
#include "wq_log.h"

namespace {

using tv::tm::sane;

// Evaluation takes x², x³ ready made, so one pixel's powers of the log luminance serve the
// clipping and both saturation steps.
struct Cubic {
    float a = 0, b = 0, c = 0, d = 0;
    float at(float x, float x2, float x3) const { return a * x3 + b * x2 + c * x + d; }
};

// A smooth step from y0 at x0 to y1 at x1 made of two cubic segments that
// meet half way.
struct Step {
    Cubic lo, hi;
    float mid = 0;
    // Both halves use the middle as their inflection point, so they are the same cubic up to
    // rounding. That is why x0 may also lie above x1, as with satSh, although at() picks lo for x
    // below mid. Equal ends give coefficients of zero, and at() then returns 0.
    void build(float x0, float y0, float x1, float y1) {
        mid = (x0 + x1) / 2;
        coeffPoly3(&lo.a, &lo.b, &lo.c, &lo.d, x0, y0, mid, (y0 + y1) / 2);
        coeffPoly3(&hi.a, &hi.b, &hi.c, &hi.d, x1, y1, mid, (y0 + y1) / 2);
    }
    float at(float x, float x2, float x3) const {
        return x < mid ? lo.at(x, x2, x3) : hi.at(x, x2, x3);
    }
};

// Exponents and temperature factors of one selection, taken from block s + 1. The defaults leave
// the luminance unchanged and take the square root of the colour ratios.
struct SelSetup {
    float gamma = 1, bs = 0.5f, fx = 1, fz = 1;
    bool temp = false;
};

// Everything a row of the rendering needs, built once per call.
struct Render {
    // 0 reads rows of four byte planes, the fourth being an exponent; 1 and 2 read 16 and 8 bit
    // samples through the cam table; 10 reads floats directly.
    int32_t kind = 0;
    const float* blocks = nullptr;  // sane copies, 60 floats each
    // Number of selections. Block 0 holds the global settings and blocks 1 to S those of the
    // selections.
    int32_t S = 0;
    const uint8_t* map = nullptr;
    // Entries 3, 4 and 5 are compared with the natural log of the luminance: 3 splits shadows from
    // highlights, 4 and 5 are where the two saturation offsets reach full size.
    const float* stats = nullptr;
    const float* expTable = nullptr;
    const float* cam = nullptr;
    const tv::tm::ColorTables* tables = nullptr;
    // Columns x0 up to but not including x1 are rendered; pixels outside keep whatever the output
    // buffer held.
    int32_t x0 = 0, x1 = 0;
    // bs is the exponent on channel / Y, q the exponent of the global curve, and mu the share of
    // that curve against the local luminance.
    float bs = 0, q = 0, mu = 0, gamma = 1, fx = 1, fz = 1;
    bool temp = false;
    float cHi = 0, cLo = 0, key = 1, c1 = 1, i1 = 1, fh = 1, ps = 0.45f, sigma = 1;
    int32_t nSat = 0;
    Step clip, satHi, satSh;
    float Hs = 0, Sh = 0;
    std::vector<SelSetup> sel;
    float Q = 255;
    float strength = 0, shadowsClip = 0, hiSmooth = 0, shSmooth = 0, satHiSlot = 0, satShSlot = 0,
          colorTemp = 0;
};

float slot(const Render& R, int32_t block, int32_t i) {
    return R.blocks[size_t(block) * 60 + i];
}

// Blends c towards a plain power curve of the source colour. The share tau grows with the gap
// between that curve's luminance and ub, so pixels where both agree stay as they are.
void smoothing(const Render& R, float f, const float* src, float ub, float* c) {
    const float l[3] = {static_cast<float>(std::pow(src[0] * f, R.ps)),
                        static_cast<float>(std::pow(src[1] * f, R.ps)),
                        static_cast<float>(std::pow(src[2] * f, R.ps))};
    const float Lg = 0.2f * l[0] + 0.7f * l[1] + 0.1f * l[2];
    const float delta = Lg - ub;
    float tau = 0;
    bool set = false;
    if (R.hiSmooth > 0 && Lg > ub) {
        // The ramp meets the constant at a gap of 0.1: with hiSmooth 10, a gap of 0.05 gives 0.05
        // and one of 0.1 or more gives 0.1. The shadow branch below works alike at half that
        // strength, and its two negative signs cancel.
        tau = delta < 0.1f ? R.hiSmooth * delta / 10 : R.hiSmooth / 100;
        set = true;
    }
    if (R.shSmooth > 0 && ub > Lg) {
        tau = delta > -0.1f ? R.shSmooth * delta / -20 : R.shSmooth / 200;
        set = true;
    }
    if (!set) return;
    float lc[3] = {l[0], l[1], l[2]};
    // The saturation setting has to be applied to the blended-in colour too, or smoothing would
    // pull the pixel back to the source's saturation.
    if (R.nSat != 0) {
        float hsl[3];
        rgb2hsl_norm(lc, hsl);
        hsl[1] = std::min(1.f, hsl[1] * R.sigma);
        hsl2rgb_norm(hsl, lc);
    }
    for (int i = 0; i < 3; ++i) c[i] = c[i] * (1 - tau) + lc[i] * tau;
}

// Rebuilds a colour from its smallest and largest channel and the table colour for its hue.
// Without tables for the block, c is left untouched and unclamped.
void individual(const Render& R, int32_t block, float* c) {
    const auto& T = *R.tables;
    if (!T.built[block]) return;
    float hsv[3];
    rgb2hsv_norm(c, hsv);
    const float V = hsv[2];
    // V * (1 - saturation) is the smallest channel. For a grey it equals V, so hi - lo is 0 and
    // the hue table has no effect.
    float lo = std::clamp(V * (1 - hsv[1]), 0.f, 1.f), hi = V;
    const int32_t j = tv::tm::hue_index(hsv[0]);
    if (V > 0 && T.brightOn[block]) {
        // A table entry of 0.5 changes nothing. With V 0.8, lo 0.4 and entry 1, kappa is 1 * 0.5 +
        // 1 = 1.5; the factor 1 - lo / V lets the effect fade towards grey. V > 0 guards the
        // division.
        const float kappa = (2 * T.bright[size_t(block) * 4096 + j] - 1) * (1 - lo / V) + 1;
        lo *= kappa;
        hi *= kappa;
    }
    const float* col = &T.hue[size_t(block) * 3 * 4096 + size_t(3) * j];
    for (int i = 0; i < 3; ++i) c[i] = std::clamp(col[i] * (hi - lo) + lo, 0.f, 1.f);
}

// Renders rows [0, rows) of the given slab.
int32_t tm31(const Render& R, const DimParam& dim, int32_t rows, const void* src, FILE* srcFile,
             uint8_t* rowBuf, const float* lum, const uint8_t* map, void* out,
             WQProgressCallback cb) {
    const int32_t w = dim.width, spp = dim.samplesPerPixel;
    const bool swap = dim.blueFirst != 0;
    // With three samples per pixel this gives 0, 1, 2, or 2, 1, 0 when blue comes first. The same
    // positions serve input and output.
    const int32_t cr = swap ? spp - 1 : 0, cg = (spp - 1) / 2, cb_ = swap ? 0 : spp - 1;
    // Counted in samples, not bytes. An inRowLength that is zero or too small falls back to
    // tightly packed rows.
    const int64_t inRow = std::max<int64_t>(int64_t(w) * spp, dim.inRowLength);
    // At least 1, so the modulo below never divides by zero. With 100 rows the step is 10, and ten
    // calls take the progress from 0.82 to 1.00.
    const int32_t step = std::max(1, static_cast<int32_t>(rows / 10 + 0.5));
    float prog = 0.80f;
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* rgbe = nullptr;
        if (R.kind == 0) {
            if (srcFile) {
                // Four items of width bytes are asked for, so a result of 4 means that the three
                // colour planes and the exponent plane of this row all arrived.
                const size_t got = std::fread(rowBuf, size_t(w), 4, srcFile);
                if (got != 4) {
                    wq_log(
                        "tm3 could not read from input file at %zu  - returned  %d  instead of 4\n",
                        size_t(y), int(got));
                    return -312;
                }
                rgbe = rowBuf;
            } else {
                rgbe = static_cast<const uint8_t*>(src) + int64_t(4) * w * y;
            }
        }
        for (int32_t x = R.x0; x < R.x1; ++x) {
            float in[3];
            int32_t E = 0;
            if (R.kind == 0) {
                // An exponent of 0 marks black whatever the other bytes hold; Y is then 0 and the
                // pixel skips the whole calculation.
                E = rgbe[3 * w + x];
                if (E == 0)
                    in[0] = in[1] = in[2] = 0;
                else
                    in[0] = rgbe[x], in[1] = rgbe[w + x], in[2] = rgbe[2 * w + x];
            } else {
                const int64_t i = y * inRow + int64_t(x) * spp;
                if (R.kind == 1) {
                    const auto* s = static_cast<const uint16_t*>(src) + i;
                    in[0] = R.cam[s[cr]], in[1] = R.cam[s[cg]], in[2] = R.cam[s[cb_]];
                } else if (R.kind == 2) {
                    const auto* s = static_cast<const uint8_t*>(src) + i;
                    in[0] = R.cam[s[cr]], in[1] = R.cam[s[cg]], in[2] = R.cam[s[cb_]];
                } else {
                    const auto* s = static_cast<const float*>(src) + i;
                    in[0] = s[cr], in[1] = s[cg], in[2] = s[cb_];
                }
            }
            float res[3] = {0, 0, 0};
            const float Y = 0.2126f * in[0] + 0.7152f * in[1] + 0.0722f * in[2];
            // Black, negative and NaN luminance leave res at zero, which keeps Y out of the
            // divisions and Ya out of the logarithm below.
            if (Y > 0) {
                const float L = lum[int64_t(y) * w + x];
                // Only the absolute luminance needs the exponent. In the ratios channel / Y it
                // would cancel, so those use the raw bytes.
                const float Ya = R.kind == 0 ? Y * R.expTable[E] : Y;
                // The log luminance only steers the clipping and saturation steps.
                const bool needLam = R.shadowsClip > 0 || R.satHiSlot != 0 || R.satShSlot != 0;
                const float lam = needLam ? std::log(Ya) : 0.f;
                float u = L;
                if (R.mu > 0 || R.shadowsClip > 0) {
                    const float z = Ya / R.key;
                    // A logarithmic curve that gives 0 for z = 0. At z = stats[1] the power is 1
                    // and the divisor log(10), which c1 cancels, so r is 1.
                    const float r = std::log(z + 1) * R.c1 /
                                    std::log(8 * static_cast<float>(std::pow(z * R.i1, 0.23f)) + 2);
                    u = R.mu * static_cast<float>(std::pow(r, R.q)) + (1 - R.mu) * L;
                }
                const float lam2 = lam * lam, lam3 = lam2 * lam;
                // Deep shadows are drawn to the fixed level 0.02: wholly below cLo, partly up to
                // cHi, not at all above it.
                if (R.shadowsClip > 0 && lam < R.cHi) {
                    const float wgt =
                        lam < R.cLo ? 1.f : std::clamp(R.clip.at(lam, lam2, lam3), 0.f, 1.f);
                    u = u * (1 - wgt) + 0.02f * wgt;
                }
                int32_t level = 0, s = 0;
                if (R.S > 0 && map) {
                    // Two bytes per pixel: strength, then selection index, with 255 for no
                    // selection. Too large an index falls back to the last selection.
                    const uint8_t sv = map[2 * (int64_t(y) * w + x)],
                                  idx = map[2 * (int64_t(y) * w + x) + 1];
                    if (idx != 255) {
                        s = std::min<int32_t>(idx, R.S - 1);
                        // Adding 1 lets the full strength 255 reach 256, where only the selection
                        // counts. Strength 0 stays 0, so level 1 never occurs.
                        level = sv > 0 ? sv + 1 : 0;
                    }
                }
                // Brings the raw channels to absolute scale for smoothing(), which, unlike the
                // ratios, cannot do without the exponent.
                const float f = R.kind == 0 ? R.fh * R.expTable[E] : R.fh;
                float col[3] = {in[0], in[1], in[2]};
                float base[3] = {0, 0, 0};
                // At level 256 the global rendering would have a weight of 0, so it is not
                // computed.
                if (level < 256) {
                    if (R.colorTemp != 0)
                        tv::tm::shift_temperature(col[0], col[1], col[2], Y, R.fx, R.fz);
                    const float ub = R.gamma != 1 ? static_cast<float>(std::pow(u, R.gamma)) : u;
                    float hs = 0;
                    if (R.satHiSlot != 0 && lam >= R.stats[3])
                        hs = lam >= R.stats[5] ? R.Hs : R.satHi.at(lam, lam2, lam3);
                    else if (R.satShSlot != 0 && lam < R.stats[3])
                        hs = lam <= R.stats[4] ? R.Sh : R.satSh.at(lam, lam2, lam3);
                    // Exponent 0 turns the pixel grey and 1 keeps the full channel ratios, so the
                    // clamp holds the saturation between these ends.
                    float sx = std::clamp(hs + R.bs, 0.f, 1.f);
                    // R.gamma carries the same factor 2.2 for this kind, so ratio and luminance
                    // together amount to the whole colour raised to 2.2.
                    if (R.kind == 10) sx *= 2.2f;
                    // The default saturation gives the square root, which is
                    // exact and much cheaper than a power.
                    if (sx == 0.5f)
                        for (int i = 0; i < 3; ++i) base[i] = std::sqrt(col[i] / Y) * ub;
                    else
                        for (int i = 0; i < 3; ++i)
                            base[i] = static_cast<float>(std::pow(col[i] / Y, sx)) * ub;
                    // Smoothing comes first because individual() clamps to 0..1 and replaces the
                    // hue; blending afterwards would mix the source hue back in.
                    if (R.hiSmooth > 0 || R.shSmooth > 0) smoothing(R, f, col, ub, base);
                    individual(R, 0, base);
                }
                float selc[3] = {0, 0, 0};
                if (level > 0) {
                    const SelSetup& ss = R.sel[s];
                    float c2[3] = {in[0], in[1], in[2]};
                    if (ss.temp)
                        tv::tm::shift_temperature(c2[0], c2[1], c2[2], Y, ss.fx, ss.fz);
                    else if (level < 256)
                        c2[0] = col[0], c2[1] = col[1], c2[2] = col[2];
                    // The selection starts from the same u as the global rendering, shadow
                    // clipping included, and only then applies its own brightness exponent.
                    const float us = ss.gamma != 1 ? static_cast<float>(std::pow(u, ss.gamma)) : u;
                    if (ss.bs == 0.5f)
                        for (int i = 0; i < 3; ++i) selc[i] = std::sqrt(c2[i] / Y) * us;
                    else
                        for (int i = 0; i < 3; ++i)
                            selc[i] = static_cast<float>(std::pow(c2[i] / Y, ss.bs)) * us;
                    if (R.hiSmooth > 0 || R.shSmooth > 0) smoothing(R, f, c2, us, selc);
                    individual(R, s + 1, selc);
                }
                if (level == 0) {
                    std::memcpy(res, base, sizeof res);
                } else if (level == 256) {
                    std::memcpy(res, selc, sizeof res);
                } else {
                    // Strength 127 gives level 128 and beta 0.5, an even mix of both renderings.
                    const float beta = float(256 - level) / 256;
                    for (int i = 0; i < 3; ++i) res[i] = selc[i] * (1 - beta) + base[i] * beta;
                }
            }
            // The output offset counts samples too. Only the three colour samples are written, so
            // a further sample of the pixel keeps its value.
            const int64_t o = int64_t(y) * dim.outRowLength + int64_t(x) * spp;
            if (dim.outBits == 8) {
                auto* p = static_cast<uint8_t*>(out) + o;
                p[cr] = uint8_t(tv::tm::out_code(res[0], R.Q));
                p[cg] = uint8_t(tv::tm::out_code(res[1], R.Q));
                p[cb_] = uint8_t(tv::tm::out_code(res[2], R.Q));
            } else if (dim.outBits == 16) {
                auto* p = static_cast<uint16_t*>(out) + o;
                p[cr] = uint16_t(tv::tm::out_code(res[0], R.Q));
                p[cg] = uint16_t(tv::tm::out_code(res[1], R.Q));
                p[cb_] = uint16_t(tv::tm::out_code(res[2], R.Q));
            }
        }
        if (cb && y % step == 0) progress(cb, prog += 0.02f);
    }
    return rows;
}

}  // namespace

// One worker's slab of rows of the colour stage.
struct Tm3Job {
    // The job owns none of its pointers. R and the buffers must outlive the worker, and result may
    // be read only after the join.
    const Render* R;
    DimParam dim;
    int32_t rows;
    const void* src;
    const float* lum;
    const uint8_t* map;
    void* out;
    WQProgressCallback cb;
    int32_t result;
};

extern "C" void* tm3_threaded(void* p) {
    auto* s = static_cast<Tm3Job*>(p);
    // The file and row buffer are null because slabs are read from memory; a shared file position
    // could not serve several workers.
    s->result =
        tm31(*s->R, s->dim, s->rows, s->src, nullptr, nullptr, s->lum, s->map, s->out, s->cb);
    return nullptr;
}

namespace {

// Lets the unique_ptr in calc_tm3 close the raw copy on each early return as well as at the end.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

namespace tv_evz {

// Each pass of tm30 in bands of pixels. The smallest and largest values are
// taken per band and then over the bands in order; the histogram counts of
// the bands add up exactly.
int32_t tm30_threads(const TmParam* param, float* lum, DimParam dim, int32_t threads) {
    // Works in place and returns the height, 0 for an empty plane, -1 for missing arguments, -4
    // for lack of memory and -5 if the black point does not lie below the white point.
    if (!param || !lum) return -1;
    const int32_t w = dim.width, h = dim.height;
    if (h <= 0 || w <= 0) return 0;
    const int64_t N = int64_t(w) * h;
    const int32_t bands = int32_t(std::min<int64_t>(tv_evz::plane_threads(threads, N), N));
    std::vector<float> lows(static_cast<size_t>(bands)), highs(lows.size());
    tv_evz::for_bands(threads, bands, N, [&](int32_t b, int64_t lo, int64_t hi) {
        float m = 5, M = -1e30f;
        for (int64_t i = lo; i < hi; ++i) {
            float v = lum[i];
            // The capped value is written back, because the histogram and the final scaling read
            // the plane again and must see what the minimum and maximum saw.
            if (!(v <= 5)) v = 5;  // NaN too
            lum[i] = v;
            m = std::min(m, v);
            M = std::max(M, v);
        }
        lows[b] = m;
        highs[b] = M;
    });
    // Taken over the bands in order, std::min and std::max keep the first
    // of equal values (+0 and -0), as one pass over every value does.
    float m = 5, M = -1e30f;
    for (int32_t b = 0; b < bands; ++b) {
        m = std::min(m, lows[b]);
        M = std::max(M, highs[b]);
    }
    float o, e;
    // Stretches the range over 65536 bins. A flat positive plane has no range, so its value goes
    // to the middle: with M = 2, e is 16383.75 and 2 * e + 0.5 gives bin 32768.
    if (M > m) {
        o = m;
        e = 65535 / (M - m);
    } else {
        o = 0;
        e = M < 1e-30f ? 3.27675e8f : 32767.5f / M;
    }
    // One histogram per band, added up (counts add up exactly); a single
    // one when memory for the others is short.
    int32_t hb = bands;
    // The trailing parentheses zero the counts. Each band takes 65536 counters of its own, so
    // bands never write to the same one.
    std::unique_ptr<int32_t[]> histo(new (std::nothrow) int32_t[size_t(hb) * 65536]());
    // hb must drop to 1 here, since the band split and the summing below both follow it.
    if (!histo && hb > 1) histo.reset(new (std::nothrow) int32_t[size_t(hb = 1) * 65536]());
    if (!histo) return -4;
    tv_evz::for_bands(hb > 1 ? threads : 1, hb, N, [&](int32_t b, int64_t lo, int64_t hi) {
        int32_t* hist = histo.get() + size_t(b) * 65536;
        for (int64_t i = lo; i < hi; ++i) {
            const float bf = (lum[i] - o) * e + 0.5f;
            // The limits are tested on the float, before the conversion, because converting an
            // out-of-range float to int is undefined. NaN ends up in bin 0.
            int32_t bin = bf >= 65535.f ? 65535 : (bf > 0 ? int32_t(bf) : 0);
            ++hist[bin];
        }
    });
    for (int32_t b = 1; b < hb; ++b) {
        const int32_t* hist = histo.get() + size_t(b) * 65536;
        for (int32_t i = 0; i < 65536; ++i) histo[i] += hist[i];
    }
    // Slot 4 counts half percents: 2 puts about 1 percent of the pixels at or below the black
    // point. Slot 3 counts whole percents above the white point.
    const float bc = std::min(10.f, std::max(0.f, sane(param->slot[4])));
    const float wc = std::min(10.f, std::max(0.f, sane(param->slot[3])));
    const int64_t nb = static_cast<int64_t>(bc / 200 * w * h);
    int32_t a = 65536;
    int64_t run = 0;
    for (int32_t i = 0; i < 65536; ++i) {
        run += histo[i];
        // With nb 0 the very first bin already satisfies this, so the black point is the smallest
        // value.
        if (run >= nb) {
            a = i;
            break;
        }
    }
    // The number of pixels to stay below the white point. The scan below takes bins off from the
    // top until no more than that remain.
    const int64_t nw = static_cast<int64_t>(w * (100 - (wc + 0.0001f)) / 100 * h);
    int32_t d = 65534;
    if (N > nw) {
        int64_t count = N;
        int32_t bin = 65534;
        for (; bin > 0; --bin) {
            count -= histo[bin];
            if (count <= nw) break;
        }
        d = bin - 1;
    }
    const float A = o + a / e, B = o + d / e;
    // A flat plane with a black share above zero can end here: a is then 32768 and d 32767.
    // Written as a negation, the test rejects NaN as well.
    if (!(A < B)) return -5;
    tv::parallel_rows(tv_evz::plane_threads(threads, N), 0, N, [&](int64_t i0, int64_t i1) {
        // A maps to 0 and B to 1. Values under A are cut to 0, but those over B stay above 1 for
        // the later stages.
        for (int64_t i = i0; i < i1; ++i) lum[i] = std::max(0.f, (lum[i] - A) / (B - A));
    });
    return h;
}

}  // namespace tv_evz

extern "C" {

// Finds the cubic through both points that is flat at x0 and has its inflection at x1. From (0, 0)
// to (1, 0.5), l is 2, a -0.25, b 0.75, and c and d are 0.
void coeffPoly3(float* a, float* b, float* c, float* d, float x0, float y0, float x1, float y1) {
    // This is 2 * (x1 - x0)³ multiplied out, so it vanishes when both x are equal and no such
    // cubic exists.
    const float l = (x0 - x1) * 6 * x0 * x1 + 2 * (x1 * x1 * x1 - x0 * x0 * x0);
    if (l == 0) {
        *a = *b = *c = *d = 0;
        return;
    }
    *a = (y0 - y1) / l;
    *b = -3 * x1 * *a;
    *c = (6 * x0 * x1 - 3 * x0 * x0) * *a;
    *d = y0 - (*a * x0 * x0 * x0 + *b * x0 * x0 + *c * x0);
}

int32_t tm30(const TmParam* param, float* lum, DimParam dim) {
    return tv_evz::tm30_threads(param, lum, dim, 1);
}

int32_t calc_tm3(int32_t kind, TmParam* param, const uint8_t* map, const float* stats,
                 const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                 WQProgressCallback cb, int32_t storeCache, float* cache, const void* source,
                 float* lum, void* out) {
    // Negative results are errors. Any other value means success but need not be the height, since
    // a threaded run yields the row count of its last slab.
    if (!param || !stats || !out) return -1;
    const bool disk = opt.scratchDisk > 0;
    // With a scratch disk both may be null: the source comes from a file and the luminance has a
    // place inside out.
    if (!disk && (!source || !lum)) return -1;
    if (kind == 0 && !expTable) return -1;
    if ((kind == 1 || kind == 2) && !camTable) return -1;
    if (kind != 0 && kind != 1 && kind != 2 && kind != 10) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (w < 1 || h < 1 || spp < 3 || dim.outRowLength < int64_t(w) * spp) return -1;
    try {
        const int32_t S = tv::tm::selection_count(param->slot, map);
        // R.blocks points into this vector and R.tables at the local tables, so both must live
        // until the last worker is joined.
        const std::vector<float> blocks = tv::tm::sane_blocks(param->slot, S);
        tv::tm::ColorTables tables;
        static const int kZero[3] = {2, 8, 12};
        tv::tm::build_color_tables(
            1, blocks.data(), S, kZero, 3, [](const float*) { return false; }, tables);
        Render R;
        R.kind = kind;
        R.blocks = blocks.data();
        R.S = S;
        R.stats = stats;
        R.expTable = expTable;
        R.cam = camTable;
        R.tables = &tables;
        const float s2 = blocks[2];
        const float s56 = blocks[56], s57 = blocks[57];
        // Slots 56 and 57 limit the columns: 100 and 300 render columns 100 to 299. Values of 0
        // select the full width.
        R.x0 = (s56 > 0 && s56 < w - 1) ? int32_t(s56) : 0;
        R.x1 = s57 > 0 ? std::min(w, int32_t(s57)) : w;
        // Two scales share slot 2: up to 10 it runs from -10 to 10 with 0 as the middle, above
        // that it is a percentage. Both 0 and 50 give 0.5.
        R.bs = s2 > 10 ? s2 / 100 : (s2 + 10) / 20;
        R.q = 0.45f + (s2 > 50 ? (s2 - 50) * 0.011f - 0.1f : 0.f);
        const float s1 = std::max(1.f, blocks[1]);
        // Larger s1 means less of the global curve. The two lines for kinds 1 and 2 meet at 40,
        // where both give about 0.456; for the other kinds s1 = 100 gives 0.
        if (kind == 1 || kind == 2)
            R.mu = s1 > 40 ? (129.4f - s1) * 0.0051f : (100 - s1) * 0.0076f;
        else
            R.mu = (100 - s1) * 0.009f;
        // Turns brightness into an exponent: 0 gives 1, 10 gives about 0.35 and -10 gives 2. A
        // result outside the accepted range falls back to 1, which changes nothing.
        auto gammaOf = [](float bri) {
            const double g = bri >= 0 ? std::exp(-0.15 * std::log(2.0) * bri)
                                      : std::exp(-0.1 * std::log(2.0) * bri);
            const float gf = static_cast<float>(g);
            return (gf > 0.34f && gf < 2.01f) ? gf : 1.f;
        };
        R.gamma = gammaOf(blocks[8]) * (kind == 10 ? 2.2f : 1.f);
        R.colorTemp = blocks[12];
        tv::tm::temperature_factors(int32_t(6500 - 260 * R.colorTemp), R.fx, R.fz);
        R.shadowsClip = blocks[11];
        R.hiSmooth = blocks[9];
        R.shSmooth = blocks[10];
        R.satHiSlot = blocks[13];
        R.satShSlot = blocks[14];
        const float lmin = std::log(stats[2]);
        // shadowsClip is a percentage of the way from the log of stats[2] up to stats[3]; 10 puts
        // cHi a tenth of the way up.
        R.cHi = lmin + 0.01f * R.shadowsClip * (stats[3] - lmin);
        R.cLo = R.cHi - 0.4f * (std::log(stats[0] * stats[1]) - stats[3]);
        R.clip.build(R.cLo, 1.f, R.cHi, 0.f);
        // Scaled by the room left on that side, so that slots from -10 to 10 keep the exponent in
        // 0..1. With bs 0.5, 10 gives 0.5 and a sum of 1, -10 gives a sum of 0.
        R.Hs = R.satHiSlot / 10 * (R.satHiSlot > 0 ? 1 - R.bs : R.bs);
        // Both saturation steps start from 0 at stats[3], so there is no jump where shadows turn
        // into highlights.
        R.satHi.build(stats[3], 0.f, stats[5], R.Hs);
        R.Sh = R.satShSlot / 10 * (R.satShSlot > 0 ? 1 - R.bs : R.bs);
        R.satSh.build(stats[3], 0.f, stats[4], R.Sh);
        // The key is a divisor in tm31, so a value that is not positive is replaced by 1.
        R.key = stats[0] > 0 ? stats[0] : 1.f;
        if (stats[1] > 0) {
            R.c1 = std::log(10.f) / std::log(1 + stats[1]);
            R.i1 = 1 / stats[1];
        }
        const float wcs = blocks[3];
        const float wc = (wcs >= 0 && wcs <= 10) ? (100 - (wcs + 0.001f)) / 100 : 0.99748998880386f;
        R.fh = R.hiSmooth > 0 ? wc / std::exp(stats[6]) : 1.f;
        R.ps = kind == 10 ? 1.f : 0.45f;
        // The cast drops the fraction, so 0.5 counts as no change. A setting of 5 gives a sigma of
        // 1.5, one of -3 gives 0.7.
        R.nSat = (s2 > 0 || s2 < -2) ? int32_t(s2) : 0;
        R.sigma = 1 + 0.1f * R.nSat;
        R.sel.resize(size_t(S));
        for (int32_t s = 0; s < S; ++s) {
            SelSetup& ss = R.sel[s];
            ss.gamma = gammaOf(slot(R, s + 1, 8));
            // Selections know only the -10 to 10 scale: -10 gives exponent 0, 0 gives 0.5 and 10
            // gives 1.
            ss.bs = (slot(R, s + 1, 2) + 10) / 20;
            const float t = slot(R, s + 1, 12);
            ss.temp = t != 0;
            if (ss.temp) tv::tm::temperature_factors(int32_t(6500 - 260 * t), ss.fx, ss.fz);
        }
        R.Q = dim.outBits == 16 ? 65535.f : 255.f;

        int32_t result;
        if (disk) {
            // The luminance lies in the output buffer behind the rows still
            // to be written; the source rows come from the raw copy.
            std::unique_ptr<FILE, FileCloser> f(
                opt.uncompFileIn ? std::fopen(opt.uncompFileIn, "rb") : nullptr);
            if (!f) return -1;
            std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(4) * w]);
            if (!row) return -4;
            float* dl = lum;
            if (!dl)
                dl = reinterpret_cast<float*>(static_cast<uint8_t*>(out) +
                                              2 * int64_t(h) * (dim.outRowLength - 2 * int64_t(w)));
            // With the luminance inside out, rows must be rendered from the top by one thread. For
            // w 100, h 10 and 300 samples per row it fills bytes 2000 to 6000, and 16 bit writes,
            // six bytes per pixel against four read, catch up only at the last pixel.
            const int32_t r = tm30(param, dl, dim);
            if (r < 0) return r;
            result = tm31(R, dim, h, nullptr, f.get(), row.get(), dl, map, out, cb);
        } else {
            // Slot 19 set to 1 means lum is already scaled to its black and white points; a second
            // pass would move them again.
            if (static_cast<int32_t>(param->slot[19]) != 1) {
                const int32_t r = tv_evz::tm30_threads(param, lum, dim, opt.nbProc);
                if (r < 0) return r;
                // Saved after scaling and before rendering, so the copy is in the state that slot
                // 19 = 1 expects of lum.
                if (storeCache && cache) std::memcpy(cache, lum, sizeof(float) * size_t(w) * h);
            }
            const int32_t n = std::min(opt.nbProc, 32);
            if (n < 2) {
                result = tm31(R, dim, h, source, nullptr, nullptr, lum, map, out, cb);
            } else {
                // Sized once and never grown, because the workers hold pointers to the elements.
                std::vector<Tm3Job> slabs(static_cast<size_t>(n));
                std::vector<pthread_t> ids(static_cast<size_t>(n));
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
                const int32_t g = h / n;
                const int32_t inBytes = kind == 1 ? 2 : (kind == 10 ? 4 : 1);
                const int64_t inRow = std::max<int64_t>(int64_t(w) * spp, dim.inRowLength);
                const int32_t outBytes = dim.outBits / 8;
                int32_t started = 0;
                bool failed = false;
                for (int32_t k = 0; k < n; ++k) {
                    Tm3Job& s = slabs[k];
                    const int32_t first = k * g;
                    s.R = &R;
                    s.dim = dim;
                    s.dim.planarOutput = 0;
                    // The last slab takes the remainder: 103 rows on 4 threads give 25, 25, 25 and
                    // 28.
                    s.rows = k == n - 1 ? h - first : g;
                    s.dim.height = s.rows;
                    s.src = kind == 0 ? static_cast<const uint8_t*>(source) + int64_t(4) * w * first
                                      : static_cast<const uint8_t*>(source) +
                                            int64_t(first) * inRow * inBytes;
                    s.lum = lum + int64_t(first) * w;
                    s.map = map ? map + int64_t(2) * first * w : nullptr;
                    s.out =
                        static_cast<uint8_t*>(out) + int64_t(first) * dim.outRowLength * outBytes;
                    // Only the first slab reports progress, so the callback is never entered by
                    // two workers at once.
                    s.cb = k == 0 ? cb : nullptr;
                    s.result = 0;
                    if (tv::start_thread(&ids[k], &attr, tm3_threaded, &s) != 0) {
                        failed = true;
                        break;
                    }
                    ++started;
                }
                pthread_attr_destroy(&attr);
                // Workers already started are joined even after a failure, because they still use
                // R and slabs, which vanish when this function returns.
                for (int32_t k = 0; k < started; ++k) pthread_join(ids[k], nullptr);
                if (failed) return -2;
                result = slabs[n - 1].result;
            }
        }
        if (dim.planarOutput == 3 && result >= 0) {
            const size_t bytes = size_t(w) * h * spp * (dim.outBits / 8);
            // The source buffer is handed over in place of a scratch buffer, so callers must not
            // count on it still holding the image afterwards.
            if (kind > 0 && source && !disk) {
                result = rgb_interleaved2color_planes(const_cast<void*>(source), out, dim);
            } else {
                std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[bytes]);
                if (!scratch) return -4;
                result = rgb_interleaved2color_planes(scratch.get(), out, dim);
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        // Keeps a failed vector allocation from leaving a function with C linkage as an exception.
        return -4;
    }
}

}  // extern "C"
