// Helpers shared by the operators of the tone-mapping library (not public).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <new>

#include "wq_adjust.h"
#include "wq_colormodel.h"
#include "wq_settings.h"

namespace tv::tm {

inline constexpr int kLutSize = 4096;
inline constexpr int kSlots = 60;

// A settings value as the operators use it: NaN reads as 0 and the infinities
// (and anything huge) are limited, so no integer conversion overflows.
inline float sane(float v) {
    if (std::isnan(v)) return 0.0f;
    if (v > 1e6f) return 1e6f;
    if (v < -1e6f) return -1e6f;
    return v;
}

// Number of selection blocks that follow block 0 (0 without a map), at most
// 255 as the colour adjustments take it.
inline int selection_count(const float* settings, const void* map) {
    if (!map) return 0;
    const float v = sane(settings[55]);
    if (!(v > 0.0f)) return 0;
    return v > 255.0f ? 255 : int(v);
}

// Selection of pixel x from its row of the selection map (two bytes a pixel:
// strength, then block index, 255 for none). Leaves h and j alone where the
// pixel has no selection; otherwise j is the block index (limited to
// nSel - 1) and h its weight out of 256.
inline void selection_at(const uint8_t* mrow, int x, int nSel, int& h, int& j) {
    const int index = mrow[2 * x + 1];
    if (index == 255) {
        j = index;
        return;
    }
    j = index > nSel - 1 ? nSel - 1 : index;
    const int sv = mrow[2 * x];
    h = sv > 0 ? sv + 1 : 0;
}

// Copies 1 + count blocks with every slot made sane.
inline std::vector<float> sane_blocks(const float* settings, int count) {
    std::vector<float> out(size_t(count + 1) * kSlots);
    for (size_t i = 0; i < out.size(); ++i) out[i] = sane(settings[i]);
    return out;
}

// Colour tables of one call: per block a hue table (4096 x 3), a brightness
// table (4096), a "built" flag and a "brightness in use" flag.
struct ColorTables {
    std::vector<float> hue;
    std::vector<float> bright;
    std::vector<int32_t> built;
    std::vector<int32_t> brightOn;
};

// Builds the tables of every block whose copy (with `zeroSlots` set to 0)
// reports individual colours for `method`, or for which `force(block)` holds.
// Throws std::bad_alloc.
template <typename Force>
void build_color_tables(int method, const float* blocks, int count, const int* zeroSlots, int nZero,
                        Force force, ColorTables& t) {
    t.hue.assign(size_t(3) * kLutSize * (count + 1), 0.0f);
    t.bright.assign(size_t(kLutSize) * (count + 1), 0.0f);
    t.built.assign(count + 1, 0);
    t.brightOn.assign(count + 1, 0);
    for (int k = 0; k <= count; ++k) {
        TmParam copy;
        for (int i = 0; i < kSlots; ++i) copy.slot[i] = blocks[size_t(k) * kSlots + i];
        for (int i = 0; i < nZero; ++i) copy.slot[zeroSlots[i]] = 0.0f;
        if (has_color_param(method, copy.slot) == 2 || force(blocks + size_t(k) * kSlots)) {
            float s = 0, te = 0, b = 0;
            const int32_t r = getColorAdjustmentLUTs(method, &copy, kLutSize, 8, &s, &te, &b,
                                                     &t.hue[size_t(3) * kLutSize * k],
                                                     &t.bright[size_t(kLutSize) * k]);
            if (r == -4) throw std::bad_alloc();
            if (r >= 0) {
                t.built[k] = 1;
                t.brightOn[k] = r;
            }
        }
    }
}

// Shift factors of a colour-temperature target (X / 0.950456, Z / 1.088754);
// (1, 1) when the white cannot be computed.
void temperature_factors(int32_t kelvin, float& fx, float& fz);

// The temperature shift of linear RGB through XYZ, keeping the luminance Y
// given; negative results become 0.
inline void shift_temperature(float& R, float& G, float& B, float Y, float fx, float fz) {
    float X = 0.4124f * R + 0.3576f * G + 0.1805f * B;
    float Z = 0.0193f * R + 0.1192f * G + 0.9505f * B;
    X *= fx;
    Z *= fz;
    R = 3.2406f * X - 1.5372f * Y - 0.4986f * Z;
    G = -0.9689f * X + 1.8758f * Y + 0.0415f * Z;
    B = 0.0557f * X - 0.2040f * Y + 1.0570f * Z;
    if (R < 0.0f) R = 0.0f;
    if (G < 0.0f) G = 0.0f;
    if (B < 0.0f) B = 0.0f;
}

// Colour a selection block renders from: the source shifted by the block's
// own temperature when it has one; else the base-shifted colour where the
// base is still blended in (h < 256); else the source itself, since full
// strength skips the base rendering.
template <typename Block>
void selection_source(const Block& b, int h, float Y, const float src[3], const float base[3],
                      float sel[3]) {
    if (b.tempOn) {
        sel[0] = src[0], sel[1] = src[1], sel[2] = src[2];
        shift_temperature(sel[0], sel[1], sel[2], Y, b.fx, b.fz);
    } else if (h < 256) {
        sel[0] = base[0], sel[1] = base[1], sel[2] = base[2];
    } else {
        sel[0] = src[0], sel[1] = src[1], sel[2] = src[2];
    }
}

// Mixes a selection's rendering into out: baseWeight/256 of out is kept.
inline void blend_selection(const float sel[3], int baseWeight, float out[3]) {
    if (baseWeight > 0) {
        const float wgt = baseWeight / 256.0f;
        for (int i = 0; i < 3; ++i) out[i] = sel[i] * (1.0f - wgt) + out[i] * wgt;
    } else {
        for (int i = 0; i < 3; ++i) out[i] = sel[i];
    }
}

// Hue index of the colour tables for a hue in 0..1.
// Bounded before the conversion: a NaN or a huge hue (from settings no
// control gives) has no int value.
inline int hue_index(float hue) {
    const float f = hue * 4095.0f;
    if (!(f >= 0.0f)) return 0;
    if (f >= 4095.0f) return 4095;
    return int(f);
}

// Applies one block's colour tables to `out` (0..1) through HSV. The
// brightness table (when brightOn) and the factor 1 + lambda (when lambda is
// not 0) scale the value and the low end by their change weighted by the
// saturation; the hue table (when built) then gives the colour between the
// two. Without a hue table the colour keeps its own pattern and only the
// brightness factor applies. hue: 4096 x 3 floats; bright: 4096 floats.
inline void apply_color_tables(int32_t built, int32_t brightOn, float lambda, const float* hue,
                               const float* bright, float out[3]) {
    const bool lam = lambda != 0.0f;
    if (!(built || brightOn || lam)) return;
    float hsv[3];
    rgb2hsv_norm(out, hsv);
    float value = hsv[2];
    float low = value * (1.0f - hsv[1]);
    if (!(low > 0.0f)) low = 0.0f;
    if (low > 1.0f) low = 1.0f;
    const int i = hue_index(hsv[0]);
    float f = 1.0f;
    if (value > 0.0f && (brightOn || lam)) {
        float E = brightOn ? 2.0f * bright[i] : 1.0f;
        if (lam) E = (1.0f + lambda) * E;
        f = (E - 1.0f) * (1.0f - low / value) + 1.0f;
        value *= f;
        low *= f;
    }
    for (int c = 0; c < 3; ++c) {
        float x = built ? hue[3 * i + c] * (value - low) + low : out[c] * f;
        if (!(x > 0.0f)) x = 0.0f;
        if (x > 1.0f) x = 1.0f;
        out[c] = x;
    }
}

// An output sample: min(maxOut, max(0, v x maxOut)) truncated; NaN gives 0.
inline uint32_t out_code(float v, float maxOut) {
    const float c = v * maxOut;
    if (!(c > 0.0f)) return 0;
    if (c >= maxOut) return uint32_t(maxOut);
    return uint32_t(c);
}

// Band of thread i of n over `height` rows: i x (height / n) up to the next
// band, the last band to the end.
inline void band_rows(int64_t height, int n, int i, int64_t& start, int64_t& rows) {
    const int64_t per = height / n;
    start = per * i;
    rows = (i == n - 1) ? height - start : per;
}

// Runs body(band, firstRow, rows) for `bands` bands of `height` rows (the
// split of band_rows) on threads of the engine's team (tv::run_on_team), or
// with a test's thread starter installed on joinable threads started through
// tv::start_thread. A band no thread can take runs on the calling thread
// (after the started threads have been joined). Returns the number of such
// bands.
int run_bands(int bands, int64_t height,
              const std::function<void(int band, int64_t first, int64_t rows)>& body);

// Runs task(k) for k = 0 .. count - 1 on up to `workers` threads at once
// (worker w takes tasks w, w + workers, ...), threads of the team as for
// run_bands; tasks of a worker no thread can take run on the calling
// thread. Returns the number of such workers.
int run_tasks(int workers, int count, const std::function<void(int worker, int task)>& task);

}  // namespace tv::tm
