// Chromatic-aberration correction: the driver, channel loads and stores, the
// edge responses and the feature points. The model fit and the resampling
// live in wq_ca_fit.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wq_ca.h"
#include "wq_rgbe.h"
#include "wq_vector_state.h"

namespace {

// Largest width or height whose cell offsets fit the int16 point arrays.
constexpr int32_t kMaxSide = 9 * 32767 + 1;

// 65535^(1/4): the top of the 16-bit range after the 16-bit tone transform.
constexpr float kTop16 = 15.99993896484375f;

// Brings a loaded plane into the common compressed range of the edge
// responses (the tone transform of the correction).
void tone_transform(int bits, const CaStats& st, const float* in, float* out, int64_t n) {
    if (bits == 32) {
        for (int64_t i = 0; i < n; ++i) {
            const float v = (in[i] - st.minimum) * st.scale;
            if (v > 65535.0f)
                out[i] = kTop16;
            else if (!(v >= 0.0f))
                out[i] = 0.0f;
            else
                out[i] = kTop16 * std::pow(v / 65535.0f, 0.11363637f);
        }
    } else if (bits == 8) {
        for (int64_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? std::sqrt(in[i]) : 0.0f;
    } else {
        const float e = float(1.0 / std::pow(2.0, bits * 0.125));
        for (int64_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? std::pow(in[i], e) : 0.0f;
    }
}

// Edge response of one loaded plane into P2: tone transform into D,
// smoothing, gradient magnitude, energy, border taper. Returns the energy
// through *energy; 1 or the filter's failure code.
int32_t edge_response(int bits, const CaStats& st, const float* plane, float* D, float* P2,
                      float* P3, int32_t w, int32_t h, float* energy) {
    const int64_t n = int64_t(w) * h;
    tone_transform(bits, st, plane, D, n);
    const int32_t rc = FilterImage(D, P2, P3, w, h, 4);
    if (rc != 1) return rc;
    std::memcpy(D, P2, size_t(n) * sizeof(float));
    AbsGradient(D, P2, w, h);
    float e = 1e-10f;
    for (int64_t i = 0; i < n; ++i) e += P2[i] * P2[i];
    *energy = e;
    WindowImage(P2, w, h, 2);
    return 1;
}

inline int32_t hist_bin(float x) {
    return int32_t(std::log(1.0f + std::fabs(x)) * 64.0f + 0.5f) & 2047;
}

// Images below the cell grid's minimum size are passed through unchanged.
void copy_image(int32_t w, int32_t h, int64_t sampleStride, int32_t bits, const void* src,
                void* dst) {
    if (bits == 32) {
        std::memcpy(dst, src, size_t(4 * int64_t(w) * h));
        return;
    }
    const int64_t bytes = bits / 8;
    for (int64_t y = 0; y < h; ++y)
        std::memcpy(static_cast<uint8_t*>(dst) + y * sampleStride * bytes,
                    static_cast<const uint8_t*>(src) + y * sampleStride * bytes,
                    size_t(3 * int64_t(w) * bytes));
}

void fill_white16(int32_t w, int32_t h, void* dst) {
    std::memset(dst, 0xFF, size_t(6 * int64_t(w) * h));
}

// Copies sample c of every pixel (for an RgbeImage row section c, 3 being
// the exponents) from src to dst.
void copy_channel(int c, int32_t w, int32_t h, int64_t sampleStride, int32_t bits, const void* src,
                  void* dst) {
    const int64_t W = w;
    if (bits == 32) {
        const uint8_t* s = static_cast<const uint8_t*>(src);
        uint8_t* o = static_cast<uint8_t*>(dst);
        for (int64_t y = 0; y < h; ++y)
            std::memcpy(o + y * 4 * W + c * W, s + y * 4 * W + c * W, size_t(W));
    } else if (bits == 8) {
        const uint8_t* s = static_cast<const uint8_t*>(src);
        uint8_t* o = static_cast<uint8_t*>(dst);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x)
                o[y * sampleStride + 3 * x + c] = s[y * sampleStride + 3 * x + c];
    } else {
        const uint16_t* s = static_cast<const uint16_t*>(src);
        uint16_t* o = static_cast<uint16_t*>(dst);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x)
                o[y * sampleStride + 3 * x + c] = s[y * sampleStride + 3 * x + c];
    }
}

// Whether a fitted field really lines a channel up better with green. The
// fit scores candidates by the correlation of gradient magnitudes, which the
// edges of a dark, noisy channel can mislead (a night photograph whose
// channels lie within 0.2 px was given fields of 1.6 px). The check measures
// the misregistration itself: around the strongest feature point of each
// cell, the shift that best maps a patch of the channel onto the same patch
// of green (normalised cross-correlation of the tone-transformed planes,
// refined to a fraction of a pixel), before and after the resampling.
class RegistrationCheck {
  public:
    static constexpr int kHalf = 16;  // patches of 2 kHalf pixels square
    static constexpr int kReach = 4;  // whole-pixel shifts searched each way
    static constexpr int kSplit = 3;  // each cell split kSplit x kSplit ways
    // A mean reduction below this many pixels is within what the measurement
    // itself varies by (a field of 0.2 px on channels already within 0.1 px
    // measures either way); it does not count.
    static constexpr double kNoise = 0.02;

    // Picks the patch centres from the feature points and keeps green's
    // patches (tone-transformed).
    RegistrationCheck(int32_t w, int32_t h, int32_t bits, const CaStats& st, const float* green,
                      const float* values, const uint8_t* cellCol, const uint8_t* cellRow,
                      const int16_t* xoff, const int16_t* yoff, int32_t count)
        : w_(w), toneBits_(bits == 32 ? 16 : bits), st_(st) {
        const int64_t cw = (w - 1) / 9, ch = (h - 1) / 9;
        const int64_t margin = kHalf + kReach + 1;
        constexpr int S = kSplit;
        std::vector<int64_t> best(size_t(81 * S * S), -1);
        for (int32_t i = 0; i < count; ++i) {
            if (cellCol[i] > 8 || cellRow[i] > 8) continue;
            const int64_t x = cellCol[i] * cw + xoff[i], y = cellRow[i] * ch + yoff[i];
            if (x < margin || y < margin || x >= w - margin || y >= h - margin) continue;
            const int64_t sx = std::min<int64_t>(S - 1, xoff[i] * S / std::max<int64_t>(cw, 1));
            const int64_t sy = std::min<int64_t>(S - 1, yoff[i] * S / std::max<int64_t>(ch, 1));
            int64_t& b = best[size_t(((cellRow[i] * S + sy) * 9 + cellCol[i]) * S + sx)];
            if (b < 0 || values[i] > values[b]) b = i;
        }
        const int side = 2 * kHalf;
        for (int64_t b : best) {
            if (b < 0) continue;
            const int64_t x = cellCol[b] * cw + xoff[b], y = cellRow[b] * ch + yoff[b];
            const size_t at = patches_.size();
            patches_.resize(at + size_t(side) * side);
            for (int r = 0; r < side; ++r)
                tone_transform(toneBits_, st_, green + (y - kHalf + r) * int64_t(w) + x - kHalf,
                               patches_.data() + at + size_t(r) * side, side);
            if (!textured(patches_.data() + at, size_t(side) * side)) {
                patches_.resize(at);
                continue;
            }
            centres_.push_back({x, y});
        }
    }

    // True when the resampled plane lies closer to green than the loaded one
    // over the patches by more than kNoise: the mean shift, a patch measured
    // in only one of the
    // two counting as kReach in the other (its shift is out of reach or its
    // correlation too weak). Without a measurable patch nothing shows that
    // the field helps, so false.
    bool improves(const float* loaded, const float* resampled) const {
        double before = 0.0, after = 0.0;
        int used = 0;
        for (size_t k = 0; k < centres_.size(); ++k) {
            const double b = shift(k, loaded), a = shift(k, resampled);
            if (b < 0.0 && a < 0.0) continue;
            before += b < 0.0 ? kReach : b;
            after += a < 0.0 ? kReach : a;
            ++used;
        }
        return used > 0 && after < before - kNoise * used;
    }

  private:
    struct Centre {
        int64_t x, y;
    };

    // A patch whose standard deviation is below a quarter of a level of the
    // compressed range (about 5 levels of 8-bit mid-grey) has no structure to
    // register.
    static bool textured(const float* p, size_t n) {
        double s = 0.0, ss = 0.0;
        for (size_t i = 0; i < n; ++i) s += p[i], ss += double(p[i]) * p[i];
        return ss - s * s / double(n) >= 0.0625 * double(n);
    }

    // Length of the shift of patch k of `plane` against green's, or -1 when
    // the patch is flat, the correlation peak is below 0.9 or lies at the
    // edge of the search.
    double shift(size_t k, const float* plane) const {
        constexpr int R = kReach, side = 2 * kHalf, span = side + 2 * R;
        const Centre c = centres_[k];
        std::vector<float> win(size_t(span) * span);
        for (int r = 0; r < span; ++r)
            tone_transform(toneBits_, st_,
                           plane + (c.y - kHalf - R + r) * int64_t(w_) + c.x - kHalf - R,
                           win.data() + size_t(r) * span, span);
        const float* g = patches_.data() + k * size_t(side) * side;
        double sg = 0.0, sgg = 0.0;
        for (int i = 0; i < side * side; ++i) sg += g[i], sgg += double(g[i]) * g[i];
        const double n = double(side) * side, vg = sgg - sg * sg / n;
        double corr[2 * R + 1][2 * R + 1];
        int bx = 0, by = 0;
        double peak = -3.0;
        for (int sy = -R; sy <= R; ++sy)
            for (int sx = -R; sx <= R; ++sx) {
                double s = 0.0, ssq = 0.0, sgp = 0.0;
                for (int r = 0; r < side; ++r) {
                    const float* p = win.data() + size_t(r + R + sy) * span + R + sx;
                    const float* q = g + size_t(r) * side;
                    // One row in float (32 products of values below 17), rows
                    // summed in double.
                    float rs = 0.0f, rsq = 0.0f, rgp = 0.0f;
                    for (int i = 0; i < side; ++i) {
                        rs += p[i];
                        rsq += p[i] * p[i];
                        rgp += p[i] * q[i];
                    }
                    s += rs;
                    ssq += rsq;
                    sgp += rgp;
                }
                const double vp = ssq - s * s / n;
                double v = -2.0;
                if (vp >= 0.0625 * n) v = (sgp - s * sg / n) / std::sqrt(vp * vg);
                corr[sy + R][sx + R] = v;
                if (v > peak) peak = v, bx = sx, by = sy;
            }
        if (!(peak >= 0.9) || std::abs(bx) == R || std::abs(by) == R) return -1.0;
        auto parabola = [](double l, double m, double r) {
            const double d = l - 2.0 * m + r;
            return d < -1e-9 ? std::clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
        };
        const double dx = bx + parabola(corr[by + R][bx + R - 1], peak, corr[by + R][bx + R + 1]);
        const double dy = by + parabola(corr[by + R - 1][bx + R], peak, corr[by + R + 1][bx + R]);
        return std::hypot(dx, dy);
    }

    int32_t w_;
    // The loaded planes of an RgbeImage span 0..65536 like 16-bit ones and
    // are compressed the same way here: the fit's own 32-bit transform is so
    // steep at the image's minimum that the undershoot of the resampling
    // there would read as structure.
    int32_t toneBits_;
    CaStats st_;
    std::vector<Centre> centres_;
    std::vector<float> patches_;
};

}  // namespace

extern "C" {

void InitHist(int32_t hist[2048]) {
    if (hist) std::memset(hist, 0, 2048 * sizeof(int32_t));
}

void UpdateHist(int32_t hist[2048], float x) {
    if (hist) ++hist[hist_bin(x)];
}

float ThrFromHist(const uint32_t hist[2048], uint32_t target, int32_t* above) {
    if (!hist) return 0.0f;
    uint64_t sum = 0, before = 0;
    int k = 2047;
    for (; k > 0; --k) {
        before = sum;
        sum += hist[k];
        if (sum > target) break;
    }
    if (k == 0) {
        before = sum;
        sum += hist[0];
    }
    if (above) *above = int32_t(before);
    return std::exp(float(k + 1) / 64.0f) - 1.0f;
}

int32_t FilterImage(const float* src, float* dst, float* scratch, int32_t w, int32_t h,
                    int32_t size) {
    if (!src || !dst) return -1;
    if (size < 4) return -2;
    if (w < 1 || h < 1) return -1;
    const int64_t W = w, H = h, n = W * H;
    std::vector<float> own;
    try {
        if (!scratch) {
            own.assign(size_t(W + n), 0.0f);
            scratch = own.data();
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    float* hbuf = scratch;        // horizontal pass result, w x h
    float* colsum = scratch + n;  // one row of column sums
    const int v = (3 * size) / 4;
    const int K[3] = {v % 2 ? v : v - 1, v % 2 ? v : v + 1, v % 2 ? v : v + 1};
    const float norm = float(K[0]) * K[0] * float(K[1]) * K[1] * float(K[2]) * K[2];
    float big = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = src[i] / norm;
        big = std::max(big, std::fabs(dst[i]));
    }
    const float u = 1e-6f * big;
    for (int pass = 0; pass < 3; ++pass) {
        if (K[pass] == 1) continue;
        const int64_t r = K[pass] / 2;
        for (int64_t y = 0; y < H; ++y) {
            const float* p = dst + y * W;
            float* o = hbuf + y * W;
            auto px = [&](int64_t x) { return p[std::clamp<int64_t>(x, 0, W - 1)]; };
            float s = float(r) * p[0] + u;
            for (int64_t j = 0; j < r; ++j) s += px(j);
            for (int64_t x = 0; x < W; ++x) {
                s += px(x + r);
                o[x] = s;
                s -= px(x - r);
            }
        }
        auto row = [&](int64_t y) { return hbuf + std::clamp<int64_t>(y, 0, H - 1) * W; };
        for (int64_t x = 0; x < W; ++x) colsum[x] = float(r) * hbuf[x] + u;
        for (int64_t j = 0; j < r; ++j) {
            const float* q = row(j);
            for (int64_t x = 0; x < W; ++x) colsum[x] += q[x];
        }
        for (int64_t y = 0; y < H; ++y) {
            const float* add = row(y + r);
            const float* sub = row(y - r);
            float* o = dst + y * W;
            for (int64_t x = 0; x < W; ++x) {
                colsum[x] += add[x];
                o[x] = colsum[x];
                colsum[x] -= sub[x];
            }
        }
    }
    return 1;
}

void AbsGradient(const float* src, float* dst, int32_t w, int32_t h) {
    if (!src || !dst || w < 1 || h < 1) return;
    const int64_t W = w, H = h;
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            float g = 0.0f;
            if (y > 0 && y < H - 1 && x > 0 && x < W - 1) {
                const float* m = src + y * W + x;
                const float tl = m[-W - 1], tm = m[-W], tr = m[-W + 1];
                const float ml = m[-1], mr = m[1];
                const float bl = m[W - 1], bm = m[W], br = m[W + 1];
                if (tl > 6.0f && tm > 6.0f && tr > 6.0f && ml > 6.0f && mr > 6.0f && bl > 6.0f &&
                    bm > 6.0f && br > 6.0f) {
                    const float gx = (tr + 2.0f * mr + br) - (tl + 2.0f * ml + bl);
                    const float gy = (bl + 2.0f * bm + br) - (tl + 2.0f * tm + tr);
                    g = std::sqrt(gx * gx + gy * gy);
                }
            }
            dst[y * W + x] = g;
        }
}

void WindowImage(float* plane, int32_t w, int32_t h, int32_t n) {
    if (!plane || w < 1 || h < 1 || n < 1) return;
    auto f = [n](int64_t d) { return d < n ? float(d) / float(n) : 1.0f; };
    for (int64_t y = 0; y < h; ++y) {
        const float fy = f(std::min<int64_t>(y, h - 1 - y));
        float* row = plane + y * w;
        for (int64_t x = 0; x < w; ++x) row[x] *= f(std::min<int64_t>(x, w - 1 - x)) * fy;
    }
}

int32_t constructMask(int32_t w, int32_t h, const float* response, float* scratch, float* values,
                      uint8_t* cellCol, uint8_t* cellRow, int16_t* xoff, int16_t* yoff) {
    if (!response || !values || !cellCol || !cellRow || !xoff || !yoff) return -1;
    if (h < 10 || w < 10) return 0;
    if (w > kMaxSide || h > kMaxSide) return -1;
    const int64_t W = w, N = W * h;
    const int64_t d = std::min<int64_t>(N, kCaMaxPoints);
    const int64_t quota = (d / 5) / 81;
    const int64_t cw = (w - 1) / 9, ch = (h - 1) / 9;
    std::vector<uint8_t> own;
    uint8_t* flags;
    try {
        if (scratch) {
            flags = reinterpret_cast<uint8_t*>(scratch + N);
        } else {
            own.resize(size_t(N));
            flags = own.data();
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    std::memset(flags, 0, size_t(N));
    int64_t count = 0;
    auto add = [&](int64_t pixel, int cx, int cy, int64_t ox, int64_t oy) {
        if (flags[pixel]) return;
        flags[pixel] = 1;
        values[count] = response[pixel];
        cellCol[count] = uint8_t(cx);
        cellRow[count] = uint8_t(cy);
        xoff[count] = int16_t(ox);
        yoff[count] = int16_t(oy);
        ++count;
    };
    uint32_t hist[2048];
    for (int cy = 0; cy < 9; ++cy)
        for (int cx = 0; cx < 9; ++cx) {
            const int64_t bx = cx * cw, by = cy * ch;
            float m = 0.0f;
            for (int64_t y = 0; y < ch; ++y)
                for (int64_t x = 0; x < cw; ++x) {
                    const float r = response[(by + y) * W + bx + x];
                    m = std::max(m, r * r);
                }
            const float s = m > 0.0f ? 1073741824.0f / m : 1073741824.0f;
            std::memset(hist, 0, sizeof hist);
            for (int64_t y = 0; y < ch; ++y)
                for (int64_t x = 0; x < cw; ++x) {
                    const float r = response[(by + y) * W + bx + x];
                    ++hist[hist_bin(r * r * s)];
                }
            const int64_t target = std::min<int64_t>(quota, cw * ch);
            int32_t above = 0;
            const float thr = ThrFromHist(hist, uint32_t(target), &above);
            int64_t step = 1;
            float J;
            if (above < target / 3) {
                while ((cw * ch) / (step * step) > target) ++step;
                J = 0.0f;
            } else {
                J = thr / s;
            }
            // The first cell's margin is at least one pixel, so every accepted
            // pixel's left and upper neighbours lie inside the image even in
            // images narrower or lower than 73 pixels.
            const int64_t x0 = cx == 0 ? std::max<int64_t>(1, (W - 1) / 72) : 1;
            const int64_t x1 = cx == 8 ? (7 * cw) / 8 : cw - 1;
            const int64_t y0 = cy == 0 ? std::max<int64_t>(1, (int64_t(h) - 1) / 72) : 1;
            const int64_t y1 = cy == 8 ? (7 * ch) / 8 : ch - 1;
            for (int64_t y = y0; y < y1; y += step) {
                if (!(x0 < x1 && count <= d - 5)) break;
                for (int64_t x = x0; x < x1 && count <= d - 5; x += step) {
                    const int64_t pixel = (by + y) * W + bx + x;
                    const float r = response[pixel];
                    if (!(r * r >= J)) continue;
                    add(pixel, cx, cy, x, y);
                    add(pixel + 1, cx, cy, x + 1, y);
                    add(pixel + W, cx, cy, x, y + 1);
                    add(pixel - 1, cx, cy, x - 1, y);
                    add(pixel - W, cx, cy, x, y - 1);
                }
            }
        }
    return int32_t(count);
}

int32_t load_channel(int32_t channel, int32_t w, int32_t h, int32_t sampleStride, int32_t bits,
                     int32_t bias, const void* src, float minmax[2], float* out) {
    if (!src || !out) return -1;
    if (w < 0 || h < 0 || sampleStride < 0 || channel < 0 || channel > 2) return -1;
    const int64_t W = w, S = sampleStride;
    if (bits == 8) {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x) out[y * W + x] = float(p[y * S + 3 * x + channel]);
    } else if (bits == 16) {
        const uint16_t* p = static_cast<const uint16_t*>(src);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x) out[y * W + x] = float(p[y * S + 3 * x + channel]);
    } else if (bits == 32) {
        float table[256];
        exp_lut(table, bias);
        const uint8_t* p = static_cast<const uint8_t*>(src);
        float mn = 1e10f, mx = 0.0f;
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t* row = p + y * 4 * W;
            for (int64_t x = 0; x < W; ++x) {
                const float v = float(row[channel * W + x]) * table[row[3 * W + x]];
                out[y * W + x] = v;
                mn = std::min(mn, v);
                mx = std::max(mx, v);
            }
        }
        if (channel == 1 && minmax) {
            minmax[0] = mn;
            minmax[1] = mx;
        }
    } else {
        return 0;
    }
    return h;
}

void save_channel(int32_t channel, int32_t w, int32_t h, int32_t sampleStride, int32_t bits,
                  int32_t bias, const float* in, void* dst) {
    if (!in || !dst || w < 0 || h < 0 || sampleStride < 0 || channel < 0 || channel > 2) return;
    const int64_t W = w, S = sampleStride;
    // Rounded and limited in float first, so that no value (however large,
    // negative or not a number) reaches an undefined integer conversion.
    auto quantise = [](float v, float top) -> float {
        const float r = v + 0.5f;
        if (!(r >= 1.0f)) return 0.0f;
        if (r >= top) return top;
        return std::trunc(r);
    };
    if (bits == 8) {
        uint8_t* p = static_cast<uint8_t*>(dst);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x)
                p[y * S + 3 * x + channel] = uint8_t(quantise(in[y * W + x], 255.0f));
    } else if (bits == 16) {
        uint16_t* p = static_cast<uint16_t*>(dst);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < W; ++x)
                p[y * S + 3 * x + channel] = uint16_t(quantise(in[y * W + x], 65535.0f));
    } else if (bits == 32) {
        float table[256];
        exp_lut(table, bias);
        uint8_t* p = static_cast<uint8_t*>(dst);
        for (int64_t y = 0; y < h; ++y) {
            uint8_t* row = p + y * 4 * W;
            for (int64_t x = 0; x < W; ++x) {
                const float t = table[row[3 * W + x]];
                row[channel * W + x] = t <= 0.0f ? 0 : uint8_t(quantise(in[y * W + x] / t, 255.0f));
            }
        }
    }
}

int32_t ch_match(int32_t channel, int32_t w, int32_t h, int32_t bits, const CaStats* stats,
                 const float* green, const float* plane, float* D, float* work2, float* values,
                 int16_t* xoff, int16_t* yoff, uint8_t* cellCol, uint8_t* cellRow,
                 float energies[2], int32_t* pointCount, float field[200]) {
    if (!stats || !green || !plane || !D || !values || !xoff || !yoff || !cellCol || !cellRow ||
        !energies || !pointCount || !field)
        return -1;
    if (channel != 0 && channel != 2) return -1;
    if (w < 10 || h < 10 || w > kMaxSide || h > kMaxSide) return -1;
    std::memset(field, 0, 200 * sizeof(float));
    const int64_t n = int64_t(w) * h;
    std::vector<float> ownP2;
    float* P2;
    float* P3 = nullptr;
    try {
        if (work2) {
            P2 = work2;
            P3 = work2 + n;
        } else {
            ownP2.resize(size_t(n));
            P2 = ownP2.data();
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const float N = float(n);
    if (channel == 0) {
        int32_t rc = edge_response(bits, *stats, green, D, P2, P3, w, h, &energies[0]);
        if (rc != 1) return rc;
        rc = constructMask(w, h, P2, P3, values, cellCol, cellRow, xoff, yoff);
        if (rc < 0) return rc;
        *pointCount = rc;
        // The feature values are normalised in the pass that builds them only,
        // so that the blue pass reuses them as they are.
        const float g = N / std::sqrt(energies[0]);
        for (int32_t i = 0; i < rc; ++i) values[i] *= g;
    }
    const int32_t rc = edge_response(bits, *stats, plane, D, P2, P3, w, h, &energies[1]);
    if (rc != 1) return rc;
    const float c = N / std::sqrt(energies[1]);
    for (int64_t i = 0; i < n; ++i) P2[i] *= c;
    return optimElastic(w, h, field, P2, values, cellCol, cellRow, xoff, yoff, *pointCount);
}

int32_t ca_correct(int32_t w, int32_t h, int32_t stride, int32_t bits, float* work, const void* src,
                   int32_t mode, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!src || !dst) return -1;
    if (reinterpret_cast<uintptr_t>(dst) % alignof(float) != 0) return -1;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return -1;
    if (bits != 8 && bits != 16 && bits != 32) return -1;
    const int64_t W = w, H = h, n = W * H;
    if (bits == 8 && int64_t(stride) < 3 * W) return -1;
    if (bits == 16 && int64_t(stride) / 2 < 3 * W) return -1;
    const int32_t ss = bits == 16 ? stride / 2 : bits == 8 ? stride : 0;

    if (w < 10 || h < 10) {
        if (mode == 1)
            fill_white16(w, h, dst);
        else
            copy_image(w, h, ss, bits, src, dst);
        return 1;
    }

    try {
        std::vector<float> ownP0, ownP1;
        float *P0, *P1, *work2 = nullptr;
        if (work) {
            P0 = work;
            P1 = work + n;
            work2 = work + 2 * n;
        } else {
            ownP0.assign(size_t(n), 0.0f);
            ownP1.assign(size_t(n), 0.0f);
            P0 = ownP0.data();
            P1 = ownP1.data();
        }
        std::vector<float> values(kCaMaxPoints);
        std::vector<int16_t> xoff(kCaMaxPoints), yoff(kCaMaxPoints);
        std::vector<uint8_t> cellCol(kCaMaxPoints), cellRow(kCaMaxPoints);

        int32_t bias = 0;
        if (bits == 32) {
            int M = 0;
            const uint8_t* p = static_cast<const uint8_t*>(src);
            for (int64_t y = 0; y < H; ++y)
                for (int64_t x = 0; x < W; ++x) M = std::max<int>(M, p[y * 4 * W + 3 * W + x]);
            bias = 136 - M;
        }
        float minmax[2] = {0.0f, 0.0f};
        load_channel(1, w, h, ss, bits, bias, src, minmax, P0);
        CaStats stats{minmax[0], minmax[1], 1.0f};
        if (stats.maximum > stats.minimum) stats.scale = 65536.0f / (stats.maximum - stats.minimum);

        float* D = static_cast<float*>(dst);
        float energies[2] = {0.0f, 0.0f};
        int32_t count = 0;
        float fieldR[200], fieldB[200];
        load_channel(0, w, h, ss, bits, bias, src, nullptr, P1);
        int32_t rc =
            ch_match(0, w, h, bits, &stats, P0, P1, D, work2, values.data(), xoff.data(),
                     yoff.data(), cellCol.data(), cellRow.data(), energies, &count, fieldR);
        if (rc != 1) return rc;

        if (mode == 1) {
            fill_white16(w, h, dst);
            const int64_t cw = (W - 1) / 9, ch = (H - 1) / 9;
            uint16_t* out = static_cast<uint16_t*>(dst);
            for (int32_t i = 0; i < count; ++i) {
                const int64_t pixel = (cellRow[i] * ch + yoff[i]) * W + cellCol[i] * cw + xoff[i];
                const float v = std::fmin(65535.0f, 2.0f * values[i]);
                const uint16_t s =
                    uint16_t(std::trunc(std::fmax(0.0f, std::fmin(65535.0f, 65535.0f - v))));
                out[3 * pixel] = out[3 * pixel + 1] = out[3 * pixel + 2] = s;
            }
            return 1;
        }

        load_channel(2, w, h, ss, bits, bias, src, nullptr, P1);
        rc = ch_match(2, w, h, bits, &stats, P0, P1, D, work2, values.data(), xoff.data(),
                      yoff.data(), cellCol.data(), cellRow.data(), energies, &count, fieldB);
        if (rc != 1) return rc;
        const RegistrationCheck check(w, h, bits, stats, P0, values.data(), cellCol.data(),
                                      cellRow.data(), xoff.data(), yoff.data(), count);
        std::vector<float>().swap(values);
        std::vector<int16_t>().swap(xoff);
        std::vector<int16_t>().swap(yoff);
        std::vector<uint8_t>().swap(cellCol);
        std::vector<uint8_t>().swap(cellRow);

        // Green (and for RgbeImage every exponent) goes over first: the red and
        // blue mantissas are quantised against the exponents in dst.
        copy_channel(1, w, h, ss, bits, src, dst);
        if (bits == 32) copy_channel(3, w, h, ss, bits, src, dst);

        // A channel whose field does not line it up better with green keeps its
        // samples unchanged.
        for (int c = 0; c <= 2; c += 2) {
            load_channel(c, w, h, ss, bits, bias, src, nullptr, P0);
            rc = BicubMatcher(P0, P1, c == 0 ? fieldR : fieldB, w, h);
            if (rc != 1) return rc;
            if (check.improves(P0, P1))
                save_channel(c, w, h, ss, bits, bias, P1, dst);
            else
                copy_channel(c, w, h, ss, bits, src, dst);
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 1;
}

}  // extern "C"
