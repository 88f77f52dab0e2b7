// Colour adjustments from the settings block. The tables are built once per
// call; the per-pixel work only indexes them. The float/double steps follow
// the tone-mapping operators, which read the same tables inside their own
// loops, so that a setting looks the same whichever method renders it.
#include "wq_adjust.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_bands.h"
#include "wq_colormodel.h"

namespace {

// Entries per table for one full turn of hue; wq_adjust_colors lays the tables of successive
// settings end to end at this stride.
constexpr int32_t kTable = 4096;
// Sector values per quantity. getColorAdjustmentCurve spreads them over unevenly spaced hue knots
// and closes the circle by repeating the first.
constexpr int32_t kSectors = 8;

// Clamp that also sends NaN to 0: the results index tables.
inline float clamp01(float c) {
    if (!(c > 0.0f)) return 0.0f;
    return c > 1.0f ? 1.0f : c;
}

// trunc(c x maxv) for c in 0..1; NaN gives 0.
inline int32_t to_code(float c, float maxv) {
    const float v = c * maxv;
    if (!(v > 0.0f)) return 0;
    // Codes are cut, not rounded: c = 0.5 with maxv = 255 gives 127.5 and returns 127. The upper
    // test keeps the result a valid index into a table of maxv + 1 entries.
    return v >= maxv ? int32_t(maxv) : int32_t(v);
}

// trunc of a double into int32, NaN giving 0 and the ends limited.
inline int32_t trunc_int(double v) {
    // NaN is the one value unequal to itself. It and the two ends are handled first because
    // converting an out-of-range double to int32 is undefined.
    if (!(v == v)) return 0;
    if (v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int32_t(v);
}

bool any_set(const float* v) {
    for (int i = 0; i < kSectors; ++i)
        if (v[i] != 0.0f) return true;  // NaN counts as set
    return false;
}

template <typename T>
std::unique_ptr<T[]> make_table(size_t n) {
    // The trailing () zero-fills the array. A failed allocation gives a null pointer instead of an
    // exception, so callers must test the result before use.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Adjusts the rows in place. Set 0 is the base setting and sets 1..count are those the map can
// select, so each per-set array holds count + 1 entries. Each pixel is reduced to its largest
// channel, smallest channel and hue, rebuilt by one_set, and blended with a second set where the
// map asks for it. Returns rows, or -4 before any pixel is touched.
template <typename Sample>
int32_t adjust_rows(int32_t width, int32_t rows, int32_t spp, int32_t blueFirst, int32_t rowLength,
                    float clipGain, float clipOffset, int32_t colorSpace, const float* linear,
                    const void* encode, int32_t tableSize, int32_t count, const float* extraGains,
                    const float* brightnesses, const float* temperatures, const float* hueTables,
                    const int32_t* curveFlags, const float* brightnessCurves, const uint8_t* map,
                    Sample* image) {
    const int bits = sizeof(Sample) * 8;
    const float maxv = bits == 8 ? 255.0f : 65535.0f;
    const float inv = 1.0f / maxv;
    const int32_t sets = count + 1;

    std::vector<double> power;
    std::vector<float> kx, kz;
    try {
        // These vectors are the allocations made here, and they come before the pixel loop so that
        // a failure leaves the rows unchanged.
        power.resize(size_t(sets));
        kx.resize(size_t(sets), 1.0f);
        kz.resize(size_t(sets), 1.0f);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int32_t s = 0; s < sets; ++s) {
        // The constant is ln 2, so the exponent is 2^(-0.05 x brightness). Brightness 20 gives
        // 0.5, a square root that lifts 0.25 to 0.5; brightness 0 gives exactly 1, which lets
        // rgb_color_adjust skip pow.
        power[size_t(s)] = std::exp(double(brightnesses[s]) * -0.05 * 0.6931471805599453);
        if (temperatures[s] != 0.0f) {
            float xyz[3] = {0.950456f, 1.0f, 1.088754f};
            // Each unit moves the colour temperature by 260 K from 6500 K, so a setting of 10 asks
            // for 3900 K. The result is divided by the white preloaded in xyz, leaving kx and kz
            // as ratios that are 1 at that white.
            kelvin2XYZ(trunc_int(double(temperatures[s]) * -260.0 + 6500.0), xyz);
            kx[size_t(s)] = float(double(xyz[0]) / 0.950456);
            kz[size_t(s)] = float(double(xyz[2]) / 1.088754);
        }
    }
    float toXYZ[9] = {0}, fromXYZ[9] = {0};
    getRGB_to_from_XYZ(colorSpace, toXYZ, fromXYZ);

    const int ri = blueFirst ? spp - 1 : 0;
    const int bi = blueFirst ? 0 : spp - 1;
    // With three samples the indices are 0, 1 and 2. With one sample all three are 0, so the pixel
    // is read three times and the last write below is the one that stays.
    const int gi = (spp - 1) / 2;
    const bool useMap = map && count > 0;

    // Computes set number `set` for one pixel into c. The sets lie end to end in the hue and
    // brightness tables, so entry k of a set is at k + tableSize x set.
    auto one_set = [&](int32_t set, int32_t k, float lo, float hi, int32_t* c) {
        rgb_color_adjust(curveFlags[set], k + tableSize * set, brightnessCurves, hueTables, lo, hi,
                         power[size_t(set)], extraGains[set], maxv, &c[0], &c[1], &c[2]);
        // Temperature 0 skips the trip through linear light. That trip truncates at the index and
        // again in the encode table, so codes could change even with kx = kz = 1.
        if (temperatures[set] != 0.0f)
            rgb_temperature_adjust(c[0], c[1], c[2], bits, linear, encode, kx[size_t(set)],
                                   kz[size_t(set)], toXYZ, fromXYZ, &c[0], &c[1], &c[2]);
    };

    for (int64_t y = 0; y < rows; ++y) {
        // rowLength counts samples, not bytes, and may exceed width x spp. The offset is formed in
        // 64 bits so that large images do not overflow it.
        Sample* row = image + y * int64_t(rowLength);
        // The map has no padding: two bytes per pixel, strength first and then the selection
        // index.
        const uint8_t* mrow = useMap ? map + y * int64_t(width) * 2 : nullptr;
        for (int64_t x = 0; x < width; ++x) {
            Sample* p = row + x * spp;
            float r = float(p[ri]) * inv, g = float(p[gi]) * inv, b = float(p[bi]) * inv;
            // A gain of 1 means no stretch, and the offset is then ignored. With offset 0.15 and
            // gain 1 / 0.7, an input of 0.15 becomes 0, 0.5 stays 0.5 and 0.85 becomes 1.
            if (clipGain > 1.0f) {
                r = clamp01((r - clipOffset) * clipGain);
                g = clamp01((g - clipOffset) * clipGain);
                b = clamp01((b - clipOffset) * clipGain);
            }
            float hi = g > r ? g : r;
            if (b > hi) hi = b;
            float mn = g < r ? g : r;
            if (b < mn) mn = b;
            float hue = 0.0f, sat = 0.0f;
            // Black and greys skip this block, which would divide by zero for them. They keep hue
            // 0 and saturation 0, so lo equals hi and the hue table entry has no effect on them.
            if (hi != 0.0f && mn != hi) {
                const float d = hi - mn;
                sat = d / hi;
                // The largest channel picks the third of the hue circle, in units of 60 degrees.
                // For r = 1, g = 0.5, b = 0 this is 0.5, or 0.0833 of a turn, which is table entry
                // 341 of 4096.
                if (r == hi)
                    hue = (g - b) / d;
                else if (g == hi)
                    hue = (b - r) / d + 2.0f;
                else
                    hue = (r - g) / d + 4.0f;
                hue = hue / 6.0f;
                // Hues between magenta and red come out negative: r = 1, g = 0, b = 0.5 gives
                // -0.0833, which wraps to 0.9167.
                if (hue < 0.0f) hue += 1.0f;
                if (hue > 1.0f) hue -= 1.0f;
            }
            const float lo = clamp01(float(double(hi) * (1.0 - double(sat))));
            // hue lies in 0..1 here, so k stays within 0..tableSize - 1; a hue that rounds to
            // exactly 1 uses the last entry.
            const int32_t k = int32_t(hue * float(tableSize - 1));

            int32_t w = 0, sel = 0;
            if (mrow) {
                const uint8_t strength = mrow[x * 2];
                const uint8_t index = mrow[x * 2 + 1];
                // Index 255 marks a pixel without a selection, which keeps the base setting
                // whatever its strength says.
                if (index != 255) {
                    // An index beyond the last selection is limited to it. The + 1 skips set 0,
                    // the base.
                    sel = (index < count - 1 ? index : count - 1) + 1;
                    // Strength 1..255 becomes weight 2..256, so full strength reaches 256 and
                    // replaces the base completely, while 0 keeps the base alone.
                    w = strength ? strength + 1 : 0;
                }
            }
            int32_t c0[3] = {0, 0, 0}, c1[3] = {0, 0, 0};
            // Each set is computed only if its weight is not zero. At w = 256 c0 keeps its zeros,
            // which the blend multiplies by 0.
            if (w < 256) one_set(0, k, lo, hi, c0);
            if (w > 0) {
                one_set(sel, k, lo, hi, c1);
                // The weights add up to 256, so the shift restores the scale: 100 and 200 at w =
                // 128 give 150. Even 65535 x 256 fits in int32.
                for (int i = 0; i < 3; ++i) c0[i] = (c0[i] * (256 - w) + c1[i] * w) >> 8;
            }
            p[ri] = Sample(c0[0]);
            p[gi] = Sample(c0[1]);
            p[bi] = Sample(c0[2]);
        }
    }
    return rows;
}

}  // namespace

extern "C" {

// Reads the global saturation, temperature and brightness and the three groups of eight sector
// values out of one settings block. The slots of saturation and brightness depend on the method;
// those of temperature and the sectors do not. Pointers are not checked here, so
// getColorAdjustmentLUTs does it first.
int32_t get_color_param(int32_t method, const TmParam* param, float* s, float* t, float* b,
                        float* sectorSat, float* sectorTemp, float* sectorBright) {
    const float* p = param->slot;
    int satSlot = 13, brightSlot = 6;
    switch (method) {
        case 1:
            satSlot = 2;
            brightSlot = 8;
            break;
        case 2:
            satSlot = 13;
            brightSlot = 0;
            break;
        case 3:
        case 4:
            satSlot = 13;
            brightSlot = 8;
            break;
        case 10:
        case 15:
            satSlot = 3;
            brightSlot = 6;
            break;
        case 11:
            satSlot = 1;
            brightSlot = 6;
            break;
        // Method 10 and 15 share one layout; numbers not listed keep the slots set at the
        // declaration, 13 and 6.
        default:
            break;
    }
    // Method 4 stores saturation on another scale, with a different slope for positive values: 5
    // gives (5 x 1.2 - 2) / 10 = 0.4, and 0 gives -0.2.
    if (method == 4) {
        const double v = p[13];
        const double k = v > 0.0 ? 1.2 : 0.8;
        *s = float(v * k - 2.0) / 10.0f;
    } else {
        *s = p[satSlot] / 10.0f;
    }
    *t = p[12];
    *b = p[brightSlot];
    // The groups start ten slots apart but use eight each: 21..28, 31..38 and 41..48.
    for (int i = 0; i < kSectors; ++i) {
        sectorSat[i] = p[21 + i];
        sectorTemp[i] = p[31 + i];
        sectorBright[i] = p[41 + i];
    }
    return 9;
}

int32_t getColorAdjustmentCurve(const float* values, int32_t N, float* curve) {
    if (!values || !curve || N < 1) return -1;
    const int32_t n = N < 1000 ? N : 1000;
    std::unique_ptr<float[]> pos(new (std::nothrow) float[size_t(n) + 1]);
    std::unique_ptr<float[]> val(new (std::nothrow) float[size_t(n) + 1]);
    if (!pos || !val) return -4;

    // The knots sit at 0, 30, 60, 120, 180, 240, 270, 330 and 360 degrees, so the segments differ
    // in width and u below is relative to each one.
    const float xk[9] = {0.0f,        1.0f / 12.0f, 1.0f / 6.0f,   1.0f / 3.0f, 0.5f,
                         2.0f / 3.0f, 0.75f,        11.0f / 12.0f, 1.0f};
    float yk[9];
    // Maps a setting of -10, 0 or 10 to 0, 0.5 or 1.
    for (int i = 0; i < 8; ++i) yk[i] = float((double(values[i]) / 10.0 + 1.0) * 0.5);
    // The end of the circle takes the value of its start, so there is no jump in the curve at red.
    yk[8] = yk[0];

    const float nf = float(n);
    for (int i = 0; i < 8; ++i) {
        const int32_t a = int32_t(xk[i] * nf);
        const int32_t e = int32_t(xk[i + 1] * nf);
        // Both ends are included, and the next segment starts at the index where this one stops.
        // Every index 0..n is therefore filled, and a shared one is written twice.
        for (int32_t j = a; j <= e; ++j) {
            const float u = (float(j) / nf - xk[i]) / (xk[i + 1] - xk[i]);
            const float u2 = u * u;
            const float u3 = u2 * u;
            // h0 and h1 are the cubic Hermite weights and add up to 1. The value uses them alone,
            // so it is flat at each knot.
            const float h1 = float(3.0 * double(u2) - 2.0 * double(u3));
            const float h0 = float(1.0 - 3.0 * double(u2) + 2.0 * double(u3));
            // The position also gets a slope of 0.2 at both ends of the segment, because u - h1 is
            // the sum of the two Hermite tangent weights.
            float p = float(double(xk[i] * h0 + xk[i + 1] * h1) + 0.2 * (double(u) - double(h1)));
            // The limits keep the indices P and Q below inside 0..N - 1.
            if (p < 0.0f) p = 0.0f;
            if (p > 1.0f) p = 1.0f;
            pos[size_t(j)] = p;
            val[size_t(j)] = h0 * yk[i] + h1 * yk[i + 1];
        }
    }

    const float last = float(N - 1);
    for (int32_t j = 0; j < n; ++j) {
        const int32_t P = int32_t(pos[size_t(j)] * last);
        const int32_t Q = int32_t(pos[size_t(j) + 1] * last);
        // Several points may fall on one entry, and the last one stays.
        if (P == Q) {
            curve[P] = val[size_t(j)];
        } else if (Q > P) {
            // Fills the gap between two points linearly and stops before Q, which the next point
            // writes. With N = 4096 and n = 1000 a step covers about four entries.
            for (int32_t m = P; m < Q; ++m) {
                const float f = float(m - P) / float(Q - P);
                curve[m] = float(double(f * val[size_t(j) + 1]) +
                                 (1.0 - double(f)) * double(val[size_t(j)]));
            }
        }
    }
    // No step writes past its own Q - 1, so the final entry is set separately.
    curve[N - 1] = val[size_t(n)];
    return 0;
}

// Builds the tables of one settings block. Each hue table entry is an RGB triple that
// rgb_color_adjust uses as mixing weights between a pixel's smallest and largest channel. Returns
// 1 when a sector brightness curve was written and 0 when it was left untouched; wq_adjust_colors
// stores this as the curve flag. Negative values are errors.
int32_t getColorAdjustmentLUTs(int32_t method, const TmParam* param, int32_t N, int32_t sectors,
                               float* saturation, float* temperature, float* brightness,
                               float* hueTable, float* brightnessCurve) {
    if (!param || !saturation || !temperature || !brightness || !hueTable || !brightnessCurve)
        return -1;
    // N must be at least 2 because the hue step divides by N - 1.
    if (N < 2 || sectors != kSectors) return -1;
    float satv[kSectors], tempv[kSectors], brightv[kSectors];
    float s = 0.0f, t = 0.0f, b = 0.0f;
    get_color_param(method, param, &s, &t, &b, satv, tempv, brightv);
    *saturation = s;
    *temperature = t;
    *brightness = b;

    // A pointer left null stands for a neutral curve, so the loop below uses 0.5 for saturation
    // and no hue shift.
    std::unique_ptr<float[]> satCurve, tempCurve;
    if (any_set(satv)) {
        satCurve.reset(new (std::nothrow) float[size_t(N)]());
        if (!satCurve || getColorAdjustmentCurve(satv, N, satCurve.get()) < 0) return -4;
    }
    if (any_set(tempv)) {
        tempCurve.reset(new (std::nothrow) float[size_t(N)]());
        if (!tempCurve || getColorAdjustmentCurve(tempv, N, tempCurve.get()) < 0) return -4;
    }
    int32_t built = 0;
    if (any_set(brightv)) {
        if (getColorAdjustmentCurve(brightv, N, brightnessCurve) < 0) return -4;
        built = 1;
    }

    const float step = 1.0f / float(N - 1);
    for (int32_t j = 0; j < N; ++j) {
        const float c = satCurve ? satCurve[j] : 0.5f;
        float x = 2.0f * c;
        if (s != 0.0f) x = float(double(x) * (1.0 + double(s)));
        // a is the saturation change: 0 neutral, -1 fully grey, limited to 2 above. Global
        // saturation 1 with neutral sectors gives x = 2 and a = 1.
        const float a = (x < 3.0f ? x : 3.0f) - 1.0f;

        float d = 0.0f;
        if (tempCurve) {
            const int32_t deg = trunc_int(double(j) * 360.0 / double(N));
            // The shift is in turns: up to 60 degrees either way for hues of 91 to 219 degrees,
            // and up to 30 elsewhere.
            const double scale = (deg >= 91 && deg <= 219) ? 0.16667 : 0.08333;
            d = float((2.0 * double(tempCurve[j]) - 1.0) * scale);
        }

        float S, V;
        // Raising S and V together pushes both ends apart. At a = 1 both are 1.5, so the HSV
        // weights run from 1.5 x (1 - 1.5) = -0.75 to 1.5: the largest channel rises above hi and
        // the smallest falls below lo, until rgb_color_adjust clamps them.
        if (a > 0.0f) {
            S = V = float(1.0 + 0.5 * double(a));
        } else {
            S = a + 1.0f;
            V = 1.0f;
        }
        float* e = hueTable + size_t(j) * 3;
        // Without saturation the hue does not matter. The three weights are equal, so every
        // channel becomes the pixel's largest one.
        if (S == 0.0f) {
            e[0] = e[1] = e[2] = V;
            continue;
        }
        float h = float(j) * step + d;
        // The shift can carry the hue past either end of the circle, so it is wrapped back into
        // 0..1.
        if (h < 0.0f) h += 1.0f;
        if (h > 1.0f) h -= 1.0f;
        const float hsv[3] = {h, S, V};
        hsv2rgb_norm(hsv, e);
    }
    return built;
}

// Rebuilds one pixel from its smallest channel lo, largest channel hi and table entry k, which
// already includes the offset of the set. Order matters: sector brightness and extra gain scale lo
// and hi, the hue weights then spread them over the channels, and the brightness power comes last
// on clamped values.
int32_t rgb_color_adjust(int32_t curveFlag, int32_t k, const float* brightnessCurves,
                         const float* hueTables, float lo, float hi, double power, float extraGain,
                         float maxv, int32_t* red, int32_t* green, int32_t* blue) {
    // hi > 0 protects the division lo / hi. brightnessCurves is read only when the flag is 1,
    // since the curve is otherwise not filled.
    if (hi > 0.0f && (curveFlag == 1 || extraGain != 0.0f)) {
        float m = curveFlag == 1 ? 2.0f * brightnessCurves[k] : 1.0f;
        if (extraGain != 0.0f) m = float((double(extraGain) + 1.0) * double(m));
        m = m - 1.0f;
        // The gain is weighted by saturation, 1 - lo / hi, so greys stay as they are. With m = 2
        // before the subtraction, lo = 0.2 and hi = 0.4, f is 1.5 and the pair becomes 0.3 and
        // 0.6; their ratio is kept.
        const float f = float(double(m) * (1.0 - double(lo / hi)) + 1.0);
        lo *= f;
        hi *= f;
    }
    const float* T = hueTables + size_t(k) * 3;
    float c[3];
    // Weight 0 gives lo and weight 1 gives hi. Weights outside 0..1 come from raised saturation,
    // so the clamp is needed before pow and to_code.
    for (int i = 0; i < 3; ++i) c[i] = clamp01(lo + T[i] * (hi - lo));
    if (power != 1.0)
        for (int i = 0; i < 3; ++i) c[i] = float(std::pow(double(c[i]), power));
    *red = to_code(c[0], maxv);
    *green = to_code(c[1], maxv);
    *blue = to_code(c[2], maxv);
    return 1;
}

// Shifts the white of one pixel: codes to linear light, to XYZ, scaling of X and Z, then back to
// codes. Both tables need an entry for every code of the depth, and encodeTable holds uint8 or
// uint16 according to bits. The inputs are passed by value, so the outputs may be the same
// variables.
int32_t rgb_temperature_adjust(int32_t red, int32_t green, int32_t blue, int32_t bits,
                               const float* linearTable, const void* encodeTable, float kx,
                               float kz, const float* toXYZ, const float* fromXYZ, int32_t* redOut,
                               int32_t* greenOut, int32_t* blueOut) {
    const int32_t maxv = bits == 8 ? 255 : 65535;
    auto lin = [&](int32_t code) {
        if (code < 0) code = 0;
        if (code > maxv) code = maxv;
        return linearTable[code];
    };
    const float r = lin(red), g = lin(green), b = lin(blue);
    float X = toXYZ[0] * r + toXYZ[1] * g + toXYZ[2] * b;
    const float Y = toXYZ[3] * r + toXYZ[4] * g + toXYZ[5] * b;
    float Z = toXYZ[6] * r + toXYZ[7] * g + toXYZ[8] * b;
    // Y is left alone, so the change affects colour but not luminance, apart from clamping and
    // truncation.
    X *= kx;
    Z *= kz;
    int32_t out[3];
    for (int i = 0; i < 3; ++i) {
        const float c =
            clamp01(fromXYZ[3 * i] * X + fromXYZ[3 * i + 1] * Y + fromXYZ[3 * i + 2] * Z);
        // The clamped linear value is scaled to an index into encodeTable, which turns it back
        // into a gamma-coded sample.
        const int32_t idx = to_code(c, float(maxv));
        out[i] = bits == 8 ? static_cast<const uint8_t*>(encodeTable)[idx]
                           : static_cast<const uint16_t*>(encodeTable)[idx];
    }
    *redOut = out[0];
    *greenOut = out[1];
    *blueOut = out[2];
    return 1;
}

// Picks the sample type for adjust_rows. image and selectionMap must both point at the first row
// to process, and rowLength is in samples. Returns the number of rows, or -4 from adjust_rows.
int32_t adjust_colors_orig(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t blueFirst,
                           int32_t rowLength, int32_t bits, float clipGain, float clipOffset,
                           int32_t colorSpace, const float* linearTable, const void* encodeTable,
                           int32_t tableSize, int32_t count, const float* extraGains,
                           const float* brightnesses, const float* temperatures,
                           const float* hueTables, const int32_t* curveFlags,
                           const float* brightnessCurves, const uint8_t* selectionMap,
                           void* image) {
    if (rows < 1) return 0;
    if (bits == 8)
        return adjust_rows(width, rows, samplesPerPixel, blueFirst, rowLength, clipGain, clipOffset,
                           colorSpace, linearTable, encodeTable, tableSize, count, extraGains,
                           brightnesses, temperatures, hueTables, curveFlags, brightnessCurves,
                           selectionMap, static_cast<uint8_t*>(image));
    if (bits == 16)
        return adjust_rows(width, rows, samplesPerPixel, blueFirst, rowLength, clipGain, clipOffset,
                           colorSpace, linearTable, encodeTable, tableSize, count, extraGains,
                           brightnesses, temperatures, hueTables, curveFlags, brightnessCurves,
                           selectionMap, static_cast<uint16_t*>(image));
    return rows;  // other depths: nothing read or written
}

// Thread entry for one band. It finds its own rows from the band number, so each record carries
// the pointers of the whole image, and it reports through a->result instead of the return value.
void* adjust_colors_threaded(void* args) {
    auto* a = static_cast<AdjustColorsArgs*>(args);
    const int32_t per = a->height / a->bandCount;
    const int32_t first = a->band * per;
    // The last band also takes the remainder: 10 rows in 3 bands are split into 0..2, 3..5 and
    // 6..9.
    const int32_t end = a->band == a->bandCount - 1 ? a->height : first + per;
    // Image and map must advance by the same number of rows, but by different strides: rowLength
    // samples for the image, two bytes per pixel for the map.
    unsigned char* img =
        static_cast<unsigned char*>(a->image) + int64_t(first) * a->rowLength * (a->bits / 8);
    const uint8_t* map =
        a->selectionMap ? a->selectionMap + int64_t(first) * a->width * 2 : nullptr;
    a->result = adjust_colors_orig(a->width, end - first, a->samplesPerPixel, a->blueFirst,
                                   a->rowLength, a->bits, a->clipGain, a->clipOffset, a->colorSpace,
                                   a->linearTable, a->encodeTable, a->tableSize, a->count,
                                   a->extraGains, a->brightnesses, a->temperatures, a->hueTables,
                                   a->curveFlags, a->brightnessCurves, map, img);
    return nullptr;
}

// Adjusts a whole image in place. params[0] is the base setting and params[1..count] belong to the
// selections. Returns 1 with the image untouched when no setting asks for a change, -1 on bad
// arguments, -4 when memory runs out, and otherwise the row count of the last band.
int32_t wq_adjust_colors(int32_t nbProc, int32_t colorSpace, int32_t method, const TmParam* params,
                         const uint8_t* selectionMap, void* image, DimParam geometry) {
    if (!params || !image) return -1;
    const DimParam& g = geometry;
    if (g.width < 1 || g.height < 1 || g.samplesPerPixel < 1) return -1;
    if (int64_t(g.outRowLength) < int64_t(g.width) * g.samplesPerPixel) return -1;
    if (g.outBits != 8 && g.outBits != 16) return -1;
    if (colorSpace < 0 || colorSpace > 2) return -1;

    const int32_t count = tv::ops::selection_count(params, selectionMap);
    const int32_t sets = count + 1;
    const float* p0 = params[0].slot;

    float clipGain = 1.0f, clipOffset = 0.0f;
    bool stretch = false;
    // The stretch comes from the base setting and applies to every pixel, selected or not. Slots 4
    // and 5 both at 10 give A = 0.85 and B = 0.15, hence a gain of 1 / 0.7.
    if ((method == 10 || method == 15) && (p0[4] > 0.0f || p0[5] > 0.0f)) {
        stretch = true;
        const float A = float(1.0 - double(p0[4]) * 1.5 / 100.0);
        const float B = float(double(p0[5]) * 1.5 / 100.0);
        clipOffset = B;
        // If the two limits meet or cross, the gain stays 1, which adjust_rows takes as no
        // stretch; this also avoids dividing by zero.
        clipGain = A > B ? 1.0f / (A - B) : 1.0f;
    }

    const int32_t maxv = g.outBits == 8 ? 255 : 65535;
    auto hue = make_table<float>(size_t(sets) * kTable * 3);
    auto curves = make_table<float>(size_t(sets) * kTable);
    auto flags = make_table<int32_t>(size_t(sets));
    auto temps = make_table<float>(size_t(sets));
    auto brights = make_table<float>(size_t(sets));
    auto gains = make_table<float>(size_t(sets));
    auto linear = make_table<float>(size_t(maxv) + 1);
    auto encode = make_table<unsigned char>((size_t(maxv) + 1) * size_t(g.outBits / 8));
    if (!hue || !curves || !flags || !temps || !brights || !gains || !linear || !encode) return -4;

    bool needed = false;
    for (int32_t s = 0; s < sets && !needed; ++s) {
        // Method 4 has an extra gain in slot 7, so a setting that changes just that slot still
        // counts as a change.
        if (method == 4)
            needed = params[s].slot[7] != 0.0f || has_color_param(4, params[s].slot) > 0;
        else
            needed = has_color_param(method, params[s].slot) > 0;
    }
    if (!needed && !stretch) return 1;

    const double gamma = colorSpace == 2 ? 1.8 : 2.2;
    // Both tables are indexed by code: linear gives light in 0..1, and encode gives the code for a
    // linear value scaled to 0..maxv. They use a pure power law.
    for (int32_t i = 0; i <= maxv; ++i) {
        const double v = double(i) * (1.0 / double(maxv));
        const float l = float(std::pow(v, gamma));
        linear[size_t(i)] = l < 1.0f ? l : 1.0f;
        float e = float(std::pow(v, 1.0 / gamma) * double(maxv));
        // Limits the value before the integer conversion, in case rounding in pow lands above the
        // top code.
        if (!(e < float(maxv))) e = float(maxv);
        if (g.outBits == 8)
            encode[size_t(i)] = uint8_t(e);
        else
            reinterpret_cast<uint16_t*>(encode.get())[i] = uint16_t(e);
    }

    for (int32_t s = 0; s < sets; ++s) {
        float sat = 0.0f;
        // The global saturation returned in sat is not needed further, because it is already part
        // of the hue table.
        const int32_t r = getColorAdjustmentLUTs(
            method, &params[s], kTable, kSectors, &sat, &temps[size_t(s)], &brights[size_t(s)],
            hue.get() + size_t(s) * kTable * 3, curves.get() + size_t(s) * kTable);
        if (r < 0) return r;
        flags[size_t(s)] = r;
        gains[size_t(s)] = method == 4 ? params[s].slot[7] / 10.0f : 0.0f;
    }

    int32_t bands = 1;
    // Threads are used only when each band gets at least 3 rows: 10 rows with nbProc = 4 run as
    // one band, with nbProc = 3 as three.
    if (nbProc >= 2 && g.height / nbProc >= 3) bands = nbProc;
    std::vector<AdjustColorsArgs> rec;
    try {
        rec.resize(size_t(bands));
        // The bands share the tables, which they only read, and write separate rows, so they need
        // no locking. The tables belong to this function and must outlive every band.
        for (int32_t i = 0; i < bands; ++i) {
            AdjustColorsArgs& a = rec[size_t(i)];
            a = AdjustColorsArgs{};
            a.band = i;
            a.bandCount = bands;
            a.width = g.width;
            a.height = g.height;
            a.samplesPerPixel = g.samplesPerPixel;
            a.blueFirst = g.blueFirst;
            a.rowLength = g.outRowLength;
            a.bits = g.outBits;
            a.clipGain = clipGain;
            a.clipOffset = clipOffset;
            a.colorSpace = colorSpace;
            a.linearTable = linear.get();
            a.encodeTable = encode.get();
            a.tableSize = kTable;
            a.count = count;
            a.extraGains = gains.get();
            a.brightnesses = brights.get();
            a.temperatures = temps.get();
            a.hueTables = hue.get();
            a.curveFlags = flags.get();
            a.brightnessCurves = curves.get();
            a.selectionMap = selectionMap;
            a.image = image;
        }
        tv::ops::run_bands(bands, adjust_colors_threaded, rec.data(), sizeof(AdjustColorsArgs));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // A band that could not allocate its per-set factors wrote nothing; say
    // so rather than report the last band's success.
    for (const AdjustColorsArgs& a : rec)
        if (a.result < 0) return a.result;
    return rec.back().result;
}

// Stores a rendering as 8-bit samples. 16-bit input is scaled by 255 / 65535 with rounding to
// nearest, and the product fits in 32 bits. The two buffers must not overlap.
void wq_core_to_cache(int32_t bits, int64_t samples, const void* rendering, uint8_t* cache) {
    if (bits == 8) {
        std::memcpy(cache, rendering, size_t(samples));
        return;
    }
    const auto* in = static_cast<const uint16_t*>(rendering);
    for (int64_t i = 0; i < samples; ++i)
        cache[i] = uint8_t((uint32_t(in[i]) * 255 + 32767) / 65535);
}

// Expands cached samples to the depth of the rendering. Multiplying by 257 maps 0..255 onto the
// full 0..65535, and wq_core_to_cache returns the same byte from the result: 128 becomes 32896 and
// then 128 again.
void wq_core_from_cache(int32_t bits, int64_t samples, const uint8_t* cache, void* rendering) {
    if (bits == 8) {
        std::memcpy(rendering, cache, size_t(samples));
        return;
    }
    auto* out = static_cast<uint16_t*>(rendering);
    for (int64_t i = 0; i < samples; ++i) out[i] = uint16_t(cache[i] * 257);
}

}  // extern "C"
