// "Zode Zidezivava": per-pixel photoreceptor curve with black and white
// points from the image statistics, colour settings and selections.
#include "wq_zode.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "wq_colormodel.h"
#include "wq_parallel_rows.h"
#include "wq_tm_common.h"
#include "wq_vector_state.h"

using namespace tv::tm;

namespace {

// Everything one block contributes once per call.
struct BlockValues {
    // Multiplies the adaptation level before the power is taken, so a factor below 1 lowers the
    // semi-saturation and brightens the block.
    float B;      // brightness factor exp(-t b)
    float lo;     // black point (output units)
    float scale;  // 1 / (white - black)
    bool satOn;
    float satFactor;
    bool tempOn;
    float fx, fz;  // temperature shift factors
};

// The per-image values of the body.
struct ImageValues {
    float maxOut;
    float a;  // key scale
    float c;  // adaptation mix
    float m;  // exponent
    float medA;
    int nSel;
    int x0, x1;
    // Index 0 is the base block; the selection numbered j uses index j + 1.
    std::vector<BlockValues> blocks;
};

// Statistics are natural logs, so adding L = log(a) to one scales its luminance by a.
// tm_simple_orig calls this once per band; it reads settings, statistics, width and bit depth but
// not the height, so the bands of one picture get identical values and join without a seam.
ImageValues image_values(const float* s, int nSel, const float* S, int width, int outBits) {
    ImageValues v;
    v.maxOut = outBits == 16 ? 65535.0f : 255.0f;
    // The distance from the median to the 99.5 % point sets where the median lands. Up to 4 the
    // median is scaled to exp(-1.5), about 0.223; beyond that it goes lower, at d = 6 to
    // exp(-2.5), about 0.082. Both branches give the same value at d = 4, so there is no jump
    // between pictures on either side.
    const double d = double(S[4]) - S[3];
    const double k = d > 4.0 ? std::exp(0.5 - 0.5 * d) : std::exp(-1.5);
    const double a = k / std::exp(double(S[3]));
    v.a = float(a);
    double c;
    // Contrast moves c linearly around 0.5: -10 gives 0, 0 gives 0.5 and 10 gives 1. When
    // compression is positive as well, F weakens the move: with both at 10, F is 2 and c is (20 +
    // 10) / 40 = 0.75.
    if (s[2] > 0.0f && s[1] > 0.0f) {
        const double F = 0.1 * s[1] + 1.0;
        c = (10.0 * F + s[2]) / (20.0 * F);
    } else {
        c = (s[2] + 10.0) / 20.0;
    }
    v.c = float(c);
    const double L = std::log(a);
    const double lmin = S[0] + L, lmax = S[1] + L;
    // L cancels out of the fraction, which is the part of the log range lying between the median
    // and the 99.5 % point. A fraction of 0.5 gives 0.3 + 0.6 * 0.379, about 0.53. The division
    // needs stats[0] below stats[1], which check_arguments ensures for the entries that call it.
    double m = 0.3 + 0.6 * std::pow(((S[4] + L) - (S[3] + L)) / (lmax - lmin), 1.4);
    // Negative compression pulls the exponent towards 0.01 and positive compression towards 0.9,
    // reaching them at -10 and 10. At -5 an exponent of 0.51 becomes 0.26; at 5 an exponent of 0.5
    // becomes 0.7.
    if (s[1] < 0.0f)
        m = (m - 0.01) * (s[1] + 10.0) / 10.0 + 0.01;
    else if (s[1] > 0.0f)
        m = 0.9 - (0.9 - m) * (10.0 - s[1]) / 10.0;
    v.m = float(m);
    const double medA = std::exp(double(S[3])) * a;
    v.medA = float(medA);
    const double Imax = std::exp(lmax), Imin = std::exp(lmin);
    v.nSel = nSel;
    v.blocks.resize(nSel + 1);
    for (int k2 = 0; k2 <= nSel; ++k2) {
        const float* blk = s + size_t(k2) * kSlots;
        const double b = blk[0];
        // The three pieces meet without a jump in B: at b = 0 the product t * b is 0 whatever t
        // is, and at b = -6 both formulas give 0.5. Brightness 10 gives t = 0.3 and B = exp(-3),
        // about 0.05; brightness -10 gives t = 0.9 and B = exp(9), about 8100.
        double t;
        if (b > 0.0)
            t = 0.4 - 0.01 * b;
        else if (b > -6.0)
            t = 0.5;
        else
            t = 0.5 + 0.1 * (-6.0 - b);
        const double B = std::exp(-t * b);
        // The darkest and brightest luminances go through the same curve as the pixels in
        // render_block, with this block's own B. The stretch therefore follows the brightness
        // setting. A change to the curve there has to be made here too, or the end points no
        // longer match the pixels.
        const double whiteAdapt = c * Imax + (1.0 - c) * medA;
        const double blackAdapt = c * Imin + (1.0 - c) * medA;
        const double Vw = v.maxOut * Imax / (Imax + 1e-20 + std::pow(B * whiteAdapt, m));
        const double Vb = v.maxOut * Imin / (Imin + 1e-20 + std::pow(B * blackAdapt, m));
        // The clip settings are read from block 0 for the selections as well. White clip 10 lowers
        // the white point by 30 % of the span and black clip 10 raises the black point by 20 %, so
        // with both at 10 half the span is left and the division below stays positive.
        const double hi = Vw - 0.03 * s[3] * (Vw - Vb);
        const double lo = Vb + 0.02 * s[4] * (Vw - Vb);
        BlockValues& bv = v.blocks[k2];
        bv.B = float(B);
        bv.lo = float(lo);
        bv.scale = float(1.0 / (hi - lo));
        // The cast affects the test alone: 0.5 leaves the step off, while 1.5 turns it on with the
        // unrounded factor 1.15. The factor runs from 0 (grey) at -10 to 2 at 10.
        bv.satOn = int(blk[13]) != 0;
        bv.satFactor = float(0.1 * blk[13] + 1.0);
        int32_t kelvin = 0;
        // The base drops the fraction of its temperature setting and a selection keeps it: 2.5
        // gives 5980 for the base but 5850 for a selection.
        if (k2 == 0) {
            const int T = int(blk[12]);
            bv.tempOn = T != 0;
            kelvin = 6500 - 260 * T;
        } else {
            bv.tempOn = blk[12] != 0.0f;
            kelvin = int32_t(6500.0 - 260.0 * blk[12]);
        }
        // Factors of 1 are neutral, so a block whose temperature is off still holds defined
        // values.
        bv.fx = bv.fz = 1.0f;
        if (bv.tempOn) temperature_factors(kelvin, bv.fx, bv.fz);
    }
    const float s56 = s[56], s57 = s[57];
    // The comparisons are made in float before the casts, so a huge slot value cannot overflow the
    // int. A NaN fails them and gives the full width. The range is half open, and an x1 not above
    // x0 leaves the column loop nothing to do.
    v.x0 = (s56 > 0.0f && s56 < float(width - 1)) ? int(s56) : 0;
    v.x1 = s57 > 0.0f ? int(s57 < float(width) ? s57 : float(width)) : width;
    return v;
}

// Curve, saturation and colour tables of one block for one pixel.
inline void render_block(const BlockValues& bv, const ImageValues& iv, float R, float G, float B,
                         float u, float Ia, int32_t built, int32_t brightOn, const float* hue,
                         const float* bright, float out[3]) {
    // One sigma serves the three channels, since it comes from the pixel's luminance and not from
    // the channel.
    const float sigma = std::pow(Ia * bv.B, iv.m);
    const float C[3] = {R, G, B};
    for (int i = 0; i < 3; ++i) {
        const float cu = C[i] * u;
        // A channel equal to sigma lands at half of maxOut, 127.5 for 8-bit output. The tiny term
        // keeps 0 / 0 out when both the channel and sigma are 0.
        const float V = iv.maxOut * cu / (cu + 1e-20f + sigma);
        out[i] = (V - bv.lo) * bv.scale;
    }
    if (bv.satOn) {
        float hsl[3];
        rgb2hsl_norm(out, hsl);
        hsl[1] = hsl[1] * bv.satFactor;
        // A factor above 1 can push saturation past the HSL range: 0.7 doubled is 1.4 and is held
        // at 1.
        if (hsl[1] > 1.0f) hsl[1] = 1.0f;
        hsl2rgb_norm(hsl, out);
    }
    apply_color_tables(built, brightOn, 0.0f, hue, bright, out);
}

}  // namespace

namespace {

// Whether the picture's luminances all lie within one rounding step of each
// other (see kZodeFlatRatio). Only the pixels are asked: the statistics'
// largest value is never below 0, so a picture darker than 1 shows a range
// there that it does not have. Unlit pixels (exponent byte 0, or a
// luminance that is not positive) are left out, as the statistics leave
// them out. The scan ends at the first pair of pixels that are apart.
bool picture_is_flat(const float* expTable, const void* src, const DimParam& dim) {
    const int64_t w = dim.width, spp = dim.samplesPerPixel;
    // With one sample per pixel gi and bi are both 0, and as the three weights add up to 1 the
    // luminance is that sample itself.
    const int64_t gi = (spp - 1) / 2, bi = spp - 1;
    const bool floatIn = dim.inputLayout == 10;
    double lo = 0.0, hi = 0.0;
    bool lit = false;
    for (int64_t y = 0; y < dim.height; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            double lum;
            if (floatIn) {
                const float* f = static_cast<const float*>(src) + (y * w + x) * spp;
                lum = 0.2125 * f[0] + 0.7154 * f[gi] + 0.0721 * f[bi];
            } else {
                // A row is four runs of w bytes, red, green, blue and then the exponents, so it
                // takes 4 * w bytes.
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                const uint8_t E = row[3 * w + x];
                if (E == 0) continue;
                lum =
                    (0.2125 * row[x] + 0.7154 * row[w + x] + 0.0721 * row[2 * w + x]) * expTable[E];
            }
            if (!(lum > 0.0)) continue;  // NaN too
            if (!lit) {
                lo = hi = lum;
                lit = true;
                continue;
            }
            lo = std::min(lo, lum);
            hi = std::max(hi, lum);
            // With a smallest value of 1.0, a largest of 1.0078125 still counts as flat and 1.01
            // ends the scan.
            if (!(hi <= lo * kZodeFlatRatio)) return false;
        }
    }
    // Also reached when no pixel was lit, so a wholly black picture counts as flat.
    return true;
}

// The argument checks of tm_simple, tm_simple_rows and tm_simple_part: 0,
// or their result. `wholePicture`: the rows are the picture the statistics
// were taken of, so its pixels are asked whether it is flat; rows of a
// larger picture are judged by that picture's statistics alone (a band of
// one sky, or of black, is no flat picture when the picture has a range).
int32_t check_arguments(const float* settings, const float* stats, const float* expTable,
                        const void* src, const void* dst, const DimParam& dim, bool wholePicture) {
    if (!settings || !stats || !expTable || !src || !dst) return -1;
    if (dim.width < 1 || dim.height < 1 || dim.samplesPerPixel < 1) return -1;
    if (dim.outBits != 8 && dim.outBits != 16) return -1;
    // A planar row holds one sample per pixel and an interleaved row all of them: at width 100
    // with 3 samples, 100 against 300.
    const int64_t rowNeed =
        dim.planarOutput == 3 ? int64_t(dim.width) : int64_t(dim.width) * dim.samplesPerPixel;
    if (dim.outRowLength < rowNeed) return -1;
    // A NaN or infinite statistic says nothing of the picture's range: it is
    // told apart from a flat picture.
    if (!std::isfinite(stats[0]) || !std::isfinite(stats[1]) || !std::isfinite(stats[3]) ||
        !std::isfinite(stats[4]))
        return -3;
    // This also protects image_values, which divides by the log range.
    if (!(stats[0] < stats[1])) return -5;
    // Comes last because it may read the whole picture, and because the pointers and sizes must
    // have been checked before pixels are read.
    if (wholePicture && picture_is_flat(expTable, src, dim)) return -5;
    return 0;
}

// The hue and brightness tables of tm_simple and tm_simple_rows.
ColorTables simple_color_tables(const float* blocks, int count) {
    ColorTables t;
    const int zero[3] = {0, 12, 13};
    build_color_tables(
        2, blocks, count, zero, 3, [](const float* blk) { return blk[13] != 0.0f; }, t);
    return t;
}

}  // namespace

extern "C" {

// For a pixel it forms the unit u and the luminance, mixes the adaptation level, renders the base
// block, renders the selection's block where the map has one, blends the two and quantises. It
// checks no arguments itself: tm_simple, tm_simple_part and tm_simple_rows run check_arguments
// first. The settings must hold one block per selection after the base.
int32_t tm_simple_orig(const float* s, const uint8_t* map, const float* S, const float* expTable,
                       const int32_t* flags, const int32_t* brightFlags, DimParam dim,
                       const float* hueTables, const float* brightTables, const void* src,
                       void* dst) {
    const int nSel = selection_count(s, map);
    const ImageValues iv = image_values(s, nSel, S, dim.width, dim.outBits);
    const int64_t w = dim.width;
    const int64_t spp = dim.samplesPerPixel;
    const bool floatIn = dim.inputLayout == 10;
    int64_t ri = 0, gi = (spp - 1) / 2, bi = spp - 1;
    int64_t oR = ri, oB = bi;
    // Affects interleaved output alone: with three samples red goes to offset 2 and blue to 0,
    // while green stays at 1. The planar branch keeps red, green, blue.
    if (dim.blueFirst) std::swap(oR, oB);
    const bool planar = dim.planarOutput == 3;
    // Taken from the band's height, so the plane offsets suit a call over a whole picture, not a
    // band. render_simple clears planarOutput and tm_simple_rows refuses 3, so neither reaches the
    // planar branch.
    const int64_t planeSize = w * dim.height;
    const float c = iv.c, oneMinusC = 1.0f - iv.c;
    const BlockValues& base = iv.blocks[0];

    for (int64_t y = 0; y < dim.height; ++y) {
        // The map holds two bytes per pixel.
        const uint8_t* mrow = map ? map + 2 * w * y : nullptr;
        uint8_t* d8 = static_cast<uint8_t*>(dst);
        uint16_t* d16 = static_cast<uint16_t*>(dst);
        for (int64_t x = iv.x0; x < iv.x1; ++x) {
            float R, G, B, u;
            bool black = false;
            if (floatIn) {
                const float* f = static_cast<const float*>(src) + (y * w + x) * spp;
                R = f[ri], G = f[gi], B = f[bi];
                u = iv.a;
            } else {
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                const uint8_t E = row[3 * w + x];
                R = row[x], G = row[w + x], B = row[2 * w + x];
                // Brings a mantissa to scaled luminance units. With the table from the header,
                // mantissa 128 and E = 129 give 128 * 2^-7 = 1.0 before the key scale.
                u = expTable[E] * iv.a;
                // An exponent of 0 skips the curve and the selections alike; out stays 0 and is
                // still written.
                black = E == 0;
            }
            float out[3] = {0.0f, 0.0f, 0.0f};
            if (!black) {
                const float Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
                // At c = 1 the adaptation follows the pixel alone and at c = 0 the median alone.
                // With c = 0.5, a scaled luminance of 0.1 and a median of 0.3 give 0.2.
                const float Ia = c * Y * u + oneMinusC * iv.medA;
                int h = 0, j = 0;
                if (nSel > 0) selection_at(mrow, x, nSel, h, j);
                // Strengths count in 256ths: h = 64 leaves the base a weight of 192.
                const int baseWeight = 256 - h;
                float bR = R, bG = G, bB = B;
                // At h = 256 the base would have weight 0, so its render is skipped. bR, bG and bB
                // then still hold the unshifted source when they are passed on as `shifted`.
                if (h != 256) {
                    if (base.tempOn) shift_temperature(bR, bG, bB, Y, base.fx, base.fz);
                    render_block(base, iv, bR, bG, bB, u, Ia, flags[0], brightFlags[0], hueTables,
                                 brightTables, out);
                }
                if (h > 0) {
                    const int k = j + 1;
                    const BlockValues& bv = iv.blocks[k];
                    // This local src hides the function's source pointer until the block ends.
                    const float src[3] = {R, G, B}, shifted[3] = {bR, bG, bB};
                    float sIn[3];
                    selection_source(bv, h, Y, src, shifted, sIn);
                    const float sR = sIn[0], sG = sIn[1], sB = sIn[2];
                    float sel[3];
                    // Tables lie block after block, so block k starts 3 * kLutSize * k floats into
                    // the hue tables and kLutSize * k into the brightness tables.
                    render_block(bv, iv, sR, sG, sB, u, Ia, flags[k], brightFlags[k],
                                 hueTables + size_t(3) * kLutSize * k,
                                 brightTables + size_t(kLutSize) * k, sel);
                    blend_selection(sel, baseWeight, out);
                }
            }
            const uint32_t cR = out_code(out[0], iv.maxOut);
            const uint32_t cG = out_code(out[1], iv.maxOut);
            const uint32_t cB = out_code(out[2], iv.maxOut);
            if (planar) {
                // Planes: red, green, blue each width x height samples.
                const int64_t p = y * dim.outRowLength + x;
                if (dim.outBits == 8) {
                    d8[p] = uint8_t(cR), d8[planeSize + p] = uint8_t(cG),
                    d8[2 * planeSize + p] = uint8_t(cB);
                } else {
                    d16[p] = uint16_t(cR), d16[planeSize + p] = uint16_t(cG),
                    d16[2 * planeSize + p] = uint16_t(cB);
                }
            } else {
                // With one sample per pixel the three offsets coincide, and the blue code, written
                // last, is the one that remains.
                const int64_t p = y * dim.outRowLength + x * spp;
                if (dim.outBits == 8) {
                    d8[p + oR] = uint8_t(cR), d8[p + gi] = uint8_t(cG), d8[p + oB] = uint8_t(cB);
                } else {
                    d16[p + oR] = uint16_t(cR), d16[p + gi] = uint16_t(cG),
                            d16[p + oB] = uint16_t(cB);
                }
            }
        }
    }
    return dim.height;
}

// The outcome travels in the record because the thread's return value is null. The record must
// outlive the thread, which render_simple ensures by joining before its vector is destroyed.
void* tm_simple_threaded(void* p) {
    TmSimpleArgs* a = static_cast<TmSimpleArgs*>(p);
    a->result = tm_simple_orig(a->settings, a->map, a->stats, a->expTable, a->flags, a->brightFlags,
                               a->dim, a->hueTables, a->brightTables, a->src, a->dst);
    return nullptr;
}

int32_t tm_simple_rows(const float* settings, const uint8_t* map, const float* stats,
                       const float* expTable, const void* src, void* dst, DimParam dim,
                       int32_t threads, void (*rowsDone)(void* context, int32_t first, int32_t end),
                       void* context) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (const int32_t bad = check_arguments(settings, stats, expTable, src, dst, dim, true);
        bad != 0)
        return bad;
    if (dim.planarOutput == 3) return -1;
    try {
        // The blocks and tables are made once here and shared by the bands, which only read them,
        // so they have to exist before the first band starts.
        const int nSel = selection_count(settings, map);
        const std::vector<float> blocks = sane_blocks(settings, nSel);
        const float* s = blocks.data();
        const ColorTables t = simple_color_tables(s, nSel);
        const int64_t w = dim.width;
        // Layout 10 takes 4 bytes for each float sample; otherwise a pixel is three mantissa bytes
        // and one exponent byte.
        const int64_t inPixelBytes = dim.inputLayout == 10 ? int64_t(dim.samplesPerPixel) * 4 : 4;
        const int64_t outRowBytes = int64_t(dim.outRowLength) * (dim.outBits / 8);
        // Every row depends only on its own source row: any banding gives
        // the same pixels.
        tv::parallel_rows(threads, 0, dim.height, [&](int64_t first, int64_t end) {
            DimParam band = dim;
            band.height = int32_t(end - first);
            tm_simple_orig(s, map ? map + 2 * w * first : nullptr, stats, expTable, t.built.data(),
                           t.brightOn.data(), band, t.hue.data(), t.bright.data(),
                           static_cast<const uint8_t*>(src) + first * w * inPixelBytes,
                           static_cast<uint8_t*>(dst) + first * outRowBytes);
            if (rowsDone) rowsDone(context, int32_t(first), int32_t(end));
        });
        // The return value is worked out from the split render_simple uses, so both entries report
        // the same count however parallel_rows cut the rows.
        int64_t start = 0, rows = dim.height;
        const int bands = std::max(1, threads);
        band_rows(dim.height, bands, bands - 1, start, rows);
        return int32_t(rows);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"

namespace {

// tm_simple and tm_simple_part, which differ only in what they ask of the
// picture (see check_arguments).
int32_t render_simple(const float* settings, const uint8_t* map, const float* stats,
                      const float* expTable, const void* src, void* dst, DimParam dim,
                      int32_t threads, bool wholePicture) {
    if (const int32_t bad = check_arguments(settings, stats, expTable, src, dst, dim, wholePicture);
        bad != 0)
        return bad;
    try {
        const int nSel = selection_count(settings, map);
        const std::vector<float> blocks = sane_blocks(settings, nSel);
        const float* s = blocks.data();
        const ColorTables t = simple_color_tables(s, nSel);

        // Planar output is written interleaved first and rewritten at the
        // end, so every thread count gives the same layout.
        const bool planar = dim.planarOutput == 3;
        DimParam body = dim;
        body.planarOutput = 0;
        // Temporary interleaved rows are packed, because the row length of a planar request counts
        // one plane's samples: width 100 with 3 samples needs 300 here.
        if (planar) body.outRowLength = dim.width * dim.samplesPerPixel;

        const int64_t w = dim.width;
        const int64_t inPixelBytes = dim.inputLayout == 10 ? int64_t(dim.samplesPerPixel) * 4 : 4;
        const int64_t outRowBytes = int64_t(body.outRowLength) * (dim.outBits / 8);
        int32_t result = 0;
        if (threads < 2) {
            result = tm_simple_orig(s, map, stats, expTable, t.built.data(), t.brightOn.data(),
                                    body, t.hue.data(), t.bright.data(), src, dst);
        } else {
            // Both vectors get their full size up front. The running threads hold pointers into
            // args, so it must not grow until they are joined.
            std::vector<TmSimpleArgs> args(threads);
            std::vector<pthread_t> ids(threads);
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
            int started = 0;
            bool failed = false;
            for (int i = 0; i < threads; ++i) {
                int64_t start, rows;
                band_rows(dim.height, threads, i, start, rows);
                TmSimpleArgs& a = args[i];
                a.settings = s;
                a.map = map ? map + 2 * w * start : nullptr;
                a.stats = stats;
                a.expTable = expTable;
                a.flags = t.built.data();
                a.brightFlags = t.brightOn.data();
                a.dim = body;
                // The height is the one dimension that differs between bands.
                a.dim.height = int32_t(rows);
                a.hueTables = t.hue.data();
                a.brightTables = t.bright.data();
                a.src = static_cast<const uint8_t*>(src) + start * w * inPixelBytes;
                a.dst = static_cast<uint8_t*>(dst) + start * outRowBytes;
                a.result = 0;
                if (tv::start_thread(&ids[i], &attr, tm_simple_threaded, &a) != 0) {
                    failed = true;
                    break;
                }
                ++started;
            }
            pthread_attr_destroy(&attr);
            // The started threads are joined even after a failure, since they still use the
            // records and tables of this call and write to the caller's output.
            for (int i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
            if (failed) return -2;
            result = args[threads - 1].result;
        }
        if (planar) {
            // Room for the whole interleaved picture: 100 x 50 with 3 samples at 8 bits takes
            // 15000 bytes. The leading size_t keeps the product out of int arithmetic.
            std::vector<uint8_t> scratch(size_t(w) * dim.height * dim.samplesPerPixel *
                                         (dim.outBits / 8));
            // The conversion's own result replaces the row count from the render.
            result = rgb_interleaved2color_planes(scratch.data(), dst, body);
        }
        return result;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // namespace

extern "C" {

int32_t tm_simple(const float* settings, const uint8_t* map, const float* stats,
                  const float* expTable, const void* src, void* dst, DimParam dim,
                  int32_t threads) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    return render_simple(settings, map, stats, expTable, src, dst, dim, threads, true);
}

int32_t tm_simple_part(const float* settings, const uint8_t* map, const float* stats,
                       const float* expTable, const void* src, void* dst, DimParam dim,
                       int32_t threads) {
    return render_simple(settings, map, stats, expTable, src, dst, dim, threads, false);
}

}  // extern "C"
