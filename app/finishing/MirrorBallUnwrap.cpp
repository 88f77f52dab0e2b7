/*
 * Builds the panorama backwards: every output pixel asks sourcePosition which point of the ball
 * photograph it shows, and tapsFor turns that point into source pixels that exist. The nearest
 * pixel is then copied, or interpolate mixes a 2 x 2 or 4 x 4 neighbourhood. remapSamples does
 * this for interleaved 8-bit and 16-bit samples, remapRgbe for rows of separate mantissas and
 * exponents. Both run their rows through forEachRow, which reports progress and ends early on the
 * stop flag.
 */
#include "MirrorBallUnwrap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace MirrorBall {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Where one output pixel reads: the clamped top-left tap, the fractions
// and the nearest pixel.
struct Taps {
    int ix = 0, iy = 0;
    float fx = 0, fy = 0;
    int nx = 0, ny = 0;
};

// The clamp to 1..w-3 keeps the Spline16 taps ix-1..ix+2 inside 0..w-1; it needs w and h of at
// least 4, or its bounds would cross. Near the border the fractions can leave 0..1: for w = 100
// and x = 99.2, ix is 97, fx is 2.2 and nx is 98. The interpolators therefore clamp the fractions
// again.
Taps tapsFor(int i, int j, int w, int h) {
    double x = 0, y = 0;
    sourcePosition(i, j, w, h, &x, &y);
    Taps t;
    // Clamped as doubles first: a position far outside never overflows int.
    t.ix = int(std::clamp(x, 1.0, double(w - 3)));
    t.iy = int(std::clamp(y, 1.0, double(h - 3)));
    t.fx = float(x - t.ix);
    t.fy = float(y - t.iy);
    t.nx = t.fx > 0.5f ? t.ix + 1 : t.ix;
    t.ny = t.fy > 0.5f ? t.iy + 1 : t.iy;
    return t;
}

// Weights of the taps at -1, 0, 1 and 2 around the position; they sum to 1. At t = 0 only wgt[1]
// counts, at t = 1 only wgt[2], and t = 0.5 gives -0.075, 0.575, 0.575, -0.075. The negative outer
// weights can push a result outside the range of its inputs, so callers must limit it.
void spline16Weights(float t, float wgt[4]) {
    t = std::clamp(t, 0.f, 1.f);
    wgt[0] = ((0.8f - t / 3.f) * t - 7.f / 15.f) * t;
    wgt[1] = ((t - 1.8f) * t - 0.2f) * t + 1.f;
    wgt[2] = ((1.2f - t) * t + 0.8f) * t;
    wgt[3] = ((t / 3.f - 0.2f) * t - 2.f / 15.f) * t;
}

// The interpolated value of a channel read through get(x, y).
// V is float for bitmaps; double for RGBE, whose largest values do not fit
// a float.
template <typename V, typename Get>
V interpolate(int mode, const Taps& t, Get get) {
    if (mode == Bilinear) {
        const V fx = std::clamp(t.fx, 0.f, 1.f), fy = std::clamp(t.fy, 0.f, 1.f);
        const V top = get(t.ix, t.iy) * (1 - fx) + get(t.ix + 1, t.iy) * fx;
        const V bottom = get(t.ix, t.iy + 1) * (1 - fx) + get(t.ix + 1, t.iy + 1) * fx;
        return top * (1 - fy) + bottom * fy;
    }
    float wx[4], wy[4];
    spline16Weights(t.fx, wx);
    spline16Weights(t.fy, wy);
    V sum = 0;
    for (int r = 0; r < 4; ++r) {
        V row = 0;
        for (int c = 0; c < 4; ++c) row += get(t.ix - 1 + c, t.iy - 1 + r) * wx[c];
        sum += row * wy[r];
    }
    return sum;
}

// The width limit of 2^27 keeps the doubled output width within an int.
bool accepted(int w, int h) {
    return w >= kMinSide && h >= kMinSide && w <= (1 << 28) / 2 && h <= (1 << 28);
}

// Calls rowFn(i) for each output row with progress and the stop flag.
template <typename RowFn>
bool forEachRow(int h, const Control& control, RowFn rowFn) {
    // A height of 100 reports every 5 rows; the lower bound of 1 avoids a modulo by zero below 20
    // rows.
    const int every = std::max(1, h / 20);
    for (int i = 0; i < h; ++i) {
        if (control.stop && control.stop->load()) return false;
        if (i % every == 0 && control.progress) control.progress(int(int64_t(i) * 100 / h));
        rowFn(i);
    }
    if (control.progress) control.progress(100);
    return true;
}

// Strides count samples of T, not bytes, and may include padding at the end of a row.
template <typename T>
bool remapSamples(const T* src, int w, int h, int spp, int64_t srcRow, T* dst, int64_t dstRow,
                  const Control& control, float maxValue) {
    if (!src || !dst || !accepted(w, h) || spp < 3 || spp > 4 || srcRow < int64_t(w) * spp ||
        dstRow < int64_t(w) * 2 * spp)
        return false;
    const int W = 2 * w;
    const int mode = control.interpolation;
    return forEachRow(h, control, [&](int i) {
        T* out = dst + int64_t(i) * dstRow;
        for (int j = 0; j < W; ++j) {
            const Taps t = tapsFor(i, j, w, h);
            T* o = out + int64_t(j) * spp;
            const T* nearest = src + int64_t(t.ny) * srcRow + int64_t(t.nx) * spp;
            // Any value other than the two interpolating modes falls back to the nearest pixel.
            if (mode != Bilinear && mode != Spline16) {
                std::memcpy(o, nearest, sizeof(T) * size_t(spp));
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const float v = interpolate<float>(mode, t, [&](int x, int y) {
                    return float(src[int64_t(y) * srcRow + int64_t(x) * spp + c]);
                });
                // Spline16 can overshoot, so the value is limited before the cast, which drops the
                // fraction: 127.9 becomes 127.
                o[c] = T(std::clamp(v, 0.f, maxValue));
            }
            // The output has no alpha; its fourth sample, when there is one,
            // follows the nearest source pixel so nothing stays undefined.
            if (spp == 4) o[3] = nearest[3];
        }
    });
}

}  // namespace

// Row i gives the polar angle theta (0 at the top, pi at the bottom), column j the longitude phi.
// The angle a sets the distance from the ball's centre as sin(a / 2), and b the direction around
// it. The middle of the output reads near the picture's centre (a near 0), and the left edge at
// mid-height reads near the rim (a near pi). In the top row a is pi / 2, so for h = 100 every
// column reads y = 50 x (1 - 0.707), about 14.6.
void sourcePosition(int i, int j, int w, int h, double* x, double* y) {
    const int W = 2 * w;
    const double theta = kPi * i / double(h - 1);
    const double phi = 2 * kPi * (j - W / 4) / double(W - 1);
    const double a = std::acos(std::sin(phi) * std::sin(theta));
    const double b = std::atan2(std::cos(theta), -std::cos(phi) * std::sin(theta));
    const double r = std::sin(a / 2);
    *x = (w / 2) * (1 + std::cos(b) * r);
    *y = (h / 2) * (1 - std::sin(b) * r);
}

bool remap8(const uint8_t* src, int w, int h, int spp, int64_t srcRow, uint8_t* dst, int64_t dstRow,
            const Control& control) {
    return remapSamples(src, w, h, spp, srcRow, dst, dstRow, control, 255.f);
}

bool remap16(const uint16_t* src, int w, int h, int spp, int64_t srcRow, uint16_t* dst,
             int64_t dstRow, const Control& control) {
    return remapSamples(src, w, h, spp, srcRow, dst, dstRow, control, 65535.f);
}

QByteArray remapRgbe(const QByteArray& rgbe, int w, int h, const Control& control) {
    if (!accepted(w, h) || rgbe.size() < int64_t(w) * h * 4) return QByteArray();
    const int W = 2 * w;
    QByteArray out;
    try {
        // The zero fill matters: black pixels are skipped below and rely on it.
        out = QByteArray(qsizetype(int64_t(W) * h * 4), '\0');
    } catch (const std::bad_alloc&) {
        return QByteArray();
    }
    const auto* s = reinterpret_cast<const uint8_t*>(rgbe.constData());
    auto* d = reinterpret_cast<uint8_t*>(out.data());
    const int mode = control.interpolation;
    // Decoded channel c of pixel (x, y): mantissa x 2^(E - 128), 0 for E 0.
    auto channel = [&](int c, int x, int y) {
        const uint8_t* row = s + int64_t(y) * 4 * w;
        const uint8_t e = row[3 * w + x];
        return e == 0 ? 0.0 : std::ldexp(double(row[c * w + x]), int(e) - 128);
    };
    const bool ok = forEachRow(h, control, [&](int i) {
        uint8_t* row = d + int64_t(i) * 4 * W;
        for (int j = 0; j < W; ++j) {
            const Taps t = tapsFor(i, j, w, h);
            if (mode != Bilinear && mode != Spline16) {
                const uint8_t* srow = s + int64_t(t.ny) * 4 * w;
                for (int c = 0; c < 4; ++c) row[c * W + j] = srow[c * w + t.nx];
                continue;
            }
            // Negative sums from Spline16 are cut to 0, as a mantissa has no sign.
            double v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = std::max(0.0, interpolate<double>(
                                         mode, t, [&](int x, int y) { return channel(c, x, y); }));
            const double m = std::max({v[0], v[1], v[2]});
            if (!(m > 1e-32)) continue;  // four zero bytes already
            int e = 0;
            // m equals f x 2^e with f in 0.5..1, so the largest mantissa lands in 128..255. The
            // factor 256 is 2^8, hence the exponent byte e + 128 - 8. A value of 128 gives f = 0.5
            // and e = 8, so mantissa 128 and exponent byte 128, which channel() decodes to 128
            // again.
            const double f = std::frexp(m, &e);
            for (int c = 0; c < 3; ++c)
                row[c * W + j] = uint8_t(std::min(255.0, v[c] * f * 256.0 / m));
            row[3 * W + j] = uint8_t(std::clamp(e + 120, 0, 255));
        }
    });
    return ok ? out : QByteArray();
}

}  // namespace MirrorBall
