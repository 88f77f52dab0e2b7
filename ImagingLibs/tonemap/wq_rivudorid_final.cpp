// "Devareze Rivudorid" final colour mapping: luminance map plus source
// colours (as ratios to the pixel's luminance) to the 8- or 16-bit output,
// with the display exponent, luminance, temperature, saturation, individual
// colours and the selections.
#include <cmath>
#include <new>
#include <vector>

#include "wq_colormodel.h"
#include "wq_rivudorid.h"
#include "wq_tm_common.h"

using namespace tv::tm;

namespace {

struct FinalBlock {
    float gamma;
    float sat;     // saturation exponent
    float lambda;  // Luminance / 10
    bool tempOn;
    float fx, fz;
};

FinalBlock final_block(const float* blk, float range) {
    FinalBlock b;
    const float M = float((blk[8] + range - 5.0f) * 0.045 + 0.8);
    b.gamma = (M > 0.2f && M < 1.41f) ? float(1.0 / (2.2 * M)) : float(1.0 / 2.2);
    b.sat = float((blk[13] + 10.0) / 20.0);
    b.lambda = float(blk[9] / 10.0);
    b.tempOn = blk[12] != 0.0f;
    b.fx = b.fz = 1.0f;
    if (b.tempOn) temperature_factors(int32_t(6500.0 - 260.0 * blk[12]), b.fx, b.fz);
    return b;
}

inline void final_render(const FinalBlock& b, float R, float G, float B, float Y, float v,
                         int32_t built, int32_t brightOn, const float* hue, const float* bright,
                         float out[3]) {
    const float vp = b.gamma == 1.0f ? v : std::pow(v, b.gamma);
    const float C[3] = {R, G, B};
    for (int i = 0; i < 3; ++i) out[i] = std::pow(C[i] / Y, b.sat) * vp;
    apply_color_tables(built, brightOn, b.lambda, hue, bright, out);
}

}  // namespace

extern "C" {

int32_t co_final_orig(WQProgressCallback progressFn, const float* s, const uint8_t* map,
                      const int32_t* flags, const int32_t* brightFlags, const float* hueTables,
                      float fraction, DimParam dim, optimParam opt, const float* brightTables,
                      const void* src, const float* lum, void* out) {
    (void)opt;
    const int nSel = selection_count(s, map);
    const bool rgbe = dim.inBits == 32;
    std::vector<float> table;
    try {
        if (!rgbe) {
            const int n = 1 << dim.inBits;
            const double mx = n - 1;
            table.resize(n);
            table[0] = 0.0f;
            for (int i = 1; i < n; ++i) table[i] = float(std::pow(i / mx, 2.2) * mx);
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const float maxOut = float((1 << dim.outBits) - 1);
    const float range = s[18];
    std::vector<FinalBlock> blocks(nSel + 1);
    for (int k = 0; k <= nSel; ++k) blocks[k] = final_block(s + size_t(k) * kSlots, range);
    const int64_t w = dim.width;
    const float s56 = s[56], s57 = s[57];
    const int64_t x0 = (s56 > 0.0f && s56 < float(w - 1)) ? int64_t(s56) : 0;
    const int64_t x1 = (s57 > 0.0f && s57 < float(w)) ? int64_t(s57) : w;
    const int64_t spp = dim.samplesPerPixel;
    int64_t ri = 0, gi = (spp - 1) / 2, bi = spp - 1;
    if (dim.blueFirst) std::swap(ri, bi);
    const int interval = int(dim.height / 10.0 + 0.5);
    const float step = (1.0f - fraction) / 10.0f;
    const FinalBlock& base = blocks[0];

    for (int64_t y = 0; y < dim.height; ++y) {
        const uint8_t* mrow = map ? map + 2 * w * y : nullptr;
        const float* lrow = lum + w * y;
        for (int64_t x = x0; x < x1; ++x) {
            float R, G, B;
            if (rgbe) {
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                R = row[x], G = row[w + x], B = row[2 * w + x];
            } else if (dim.inBits == 8) {
                const uint8_t* p = static_cast<const uint8_t*>(src) + y * dim.inRowLength + x * spp;
                R = table[p[ri]], G = table[p[gi]], B = table[p[bi]];
            } else {
                const uint16_t* p =
                    static_cast<const uint16_t*>(src) + y * dim.inRowLength + x * spp;
                R = table[p[ri]], G = table[p[gi]], B = table[p[bi]];
            }
            float o[3] = {0.0f, 0.0f, 0.0f};
            const float Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
            if (Y > 0.0f) {
                const float v = lrow[x];
                int h = 0, j = 0;
                if (nSel > 0) selection_at(mrow, x, nSel, h, j);
                const int baseWeight = 256 - h;
                float bR = R, bG = G, bB = B;
                if (h != 256) {
                    if (base.tempOn) shift_temperature(bR, bG, bB, Y, base.fx, base.fz);
                    final_render(base, bR, bG, bB, Y, v, flags[0], brightFlags[0], hueTables,
                                 brightTables, o);
                }
                if (h > 0) {
                    const int k = j + 1;
                    const FinalBlock& fb = blocks[k];
                    const float src[3] = {R, G, B}, shifted[3] = {bR, bG, bB};
                    float sIn[3];
                    selection_source(fb, h, Y, src, shifted, sIn);
                    const float sR = sIn[0], sG = sIn[1], sB = sIn[2];
                    float sel[3];
                    final_render(fb, sR, sG, sB, Y, v, flags[k], brightFlags[k],
                                 hueTables + size_t(3) * kLutSize * k,
                                 brightTables + size_t(kLutSize) * k, sel);
                    blend_selection(sel, baseWeight, o);
                }
            }
            const int64_t p = y * dim.outRowLength + x * spp;
            const uint32_t cR = out_code(o[0], maxOut), cG = out_code(o[1], maxOut),
                           cB = out_code(o[2], maxOut);
            if (dim.outBits == 8) {
                uint8_t* d = static_cast<uint8_t*>(out);
                d[p + ri] = uint8_t(cR), d[p + gi] = uint8_t(cG), d[p + bi] = uint8_t(cB);
            } else {
                uint16_t* d = static_cast<uint16_t*>(out);
                d[p + ri] = uint16_t(cR), d[p + gi] = uint16_t(cG), d[p + bi] = uint16_t(cB);
            }
        }
        if (progressFn && interval > 0 && y % interval == interval - 1) {
            fraction += step;
            progress(progressFn, fraction);
        }
    }
    return dim.height;
}

void* co_final_threaded(void* p) {
    CoFinalArgs* a = static_cast<CoFinalArgs*>(p);
    a->result =
        co_final_orig(a->progressFn, a->settings, a->map, a->flags, a->brightFlags, a->hueTables,
                      a->fraction, a->dim, a->opt, a->brightTables, a->src, a->lum, a->out);
    return nullptr;
}

int32_t co_final(WQProgressCallback progressFn, const float* settings, const uint8_t* map,
                 const void* src, const float* lum, void* out, float fraction, DimParam dim,
                 optimParam opt) {
    if (!settings || !src || !lum || !out) return -1;
    if (dim.width < 1 || dim.height < 1 || dim.samplesPerPixel < 1) return -1;
    if (dim.inBits != 8 && dim.inBits != 16 && dim.inBits != 32) return -1;
    if (dim.outBits != 8 && dim.outBits != 16) return -1;
    const int64_t rowSamples = int64_t(dim.width) * dim.samplesPerPixel;
    if (dim.outRowLength < rowSamples || (dim.inBits != 32 && dim.inRowLength < rowSamples))
        return -1;
    try {
        const int nSel = selection_count(settings, map);
        const std::vector<float> blocks = sane_blocks(settings, nSel);
        const float* s = blocks.data();
        ColorTables t;
        const int zero[3] = {8, 12, 13};
        build_color_tables(
            3, s, nSel, zero, 3, [](const float* blk) { return blk[9] != 0.0f; }, t);
        const int threads = opt.scratchDisk ? 0 : opt.nbProc;
        const int64_t w = dim.width;
        const int64_t inRowBytes =
            dim.inBits == 32 ? 4 * w : int64_t(dim.inRowLength) * (dim.inBits / 8);
        const int64_t outRowBytes = int64_t(dim.outRowLength) * (dim.outBits / 8);
        auto args_for = [&](int64_t first, int64_t rows, bool withProgress) {
            CoFinalArgs a;
            a.progressFn = withProgress ? progressFn : nullptr;
            a.settings = s;
            a.map = map ? map + 2 * w * first : nullptr;
            a.flags = t.built.data();
            a.brightFlags = t.brightOn.data();
            a.hueTables = t.hue.data();
            a.fraction = fraction;
            a.dim = dim;
            a.dim.height = int32_t(rows);
            a.opt = opt;
            a.brightTables = t.bright.data();
            a.src = static_cast<const uint8_t*>(src) + first * inRowBytes;
            a.lum = lum + w * first;
            a.out = static_cast<uint8_t*>(out) + first * outRowBytes;
            a.result = 0;
            return a;
        };
        if (threads < 2) {
            CoFinalArgs a = args_for(0, dim.height, true);
            co_final_threaded(&a);
            return a.result;
        }
        std::vector<CoFinalArgs> args(threads);
        const int failed =
            run_bands(threads, dim.height, [&](int band, int64_t first, int64_t rows) {
                args[band] = args_for(first, rows, band == 0);
                co_final_threaded(&args[band]);
            });
        (void)failed;  // a band whose thread failed ran on the calling thread
        for (int i = 0; i < threads; ++i)
            if (args[i].result < 0) return args[i].result;
        return args[threads - 1].result;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
