// Plane transforms, their small linear algebra, and the threaded warp.
#include "wq_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wq_parallel_rows.h"
#include "wq_workdiv.h"

namespace {

constexpr double kPerspectScale = 100000.0;
constexpr int kMaxThreads = 32;

// The projective matrix that maps the unit square's corners (0,0), (1,0),
// (1,1), (0,1) onto q0..q3 (closed form; see Heckbert, "Fundamentals of
// Texture Mapping and Image Warping", 1989).
void square_to_quad(const WQPointF q[4], double m[9]) {
    const double x0 = q[0].x, y0 = q[0].y, x1 = q[1].x, y1 = q[1].y;
    const double x2 = q[2].x, y2 = q[2].y, x3 = q[3].x, y3 = q[3].y;
    const double sx = x0 - x1 + x2 - x3;
    const double sy = y0 - y1 + y2 - y3;
    double g = 0.0, hh = 0.0;
    if (sx != 0.0 || sy != 0.0) {
        const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
        const double del = dx1 * dy2 - dx2 * dy1;
        g = (sx * dy2 - dx2 * sy) / del;
        hh = (dx1 * sy - sx * dy1) / del;
    }
    m[0] = x1 - x0 + g * x1;
    m[1] = x3 - x0 + hh * x3;
    m[2] = x0;
    m[3] = y1 - y0 + g * y1;
    m[4] = y3 - y0 + hh * y3;
    m[5] = y0;
    m[6] = g;
    m[7] = hh;
    m[8] = 1.0;
}

// One perspective step, quotient in double precision, result kept as floats.
inline void apply_perspect(const float* c, float& x, float& y) {
    const double X = x, Y = y;
    const double d = static_cast<double>(c[6]) / kPerspectScale * X +
                     static_cast<double>(c[7]) / kPerspectScale * Y + 1.0;
    const double nx = static_cast<double>(c[0]) * X + static_cast<double>(c[1]) * Y + c[2];
    const double ny = static_cast<double>(c[3]) * X + static_cast<double>(c[4]) * Y + c[5];
    x = static_cast<float>(nx / d);
    y = static_cast<float>(ny / d);
}

// Everything one band of the warp needs; each thread gets its own copy.
struct WarpArgs {
    int srcW, srcH, srcRowSamples, outW, rowStart, rowEnd, spp, bps, xOffset, yOffset;
    int perspective;
    const int* order;
    const float* table;
    int k;
    int64_t srcOffset;
    const void* src;
    void* out;  // first sample of rowStart
    int result;
};

// One step of a perspective chain with the quotients c6 / 100000 and
// c7 / 100000 taken once: apply_perspect computes the same doubles for
// every point, so the results are the same bits.
struct PerspectStep {
    double c0, c1, c2, c3, c4, c5, q6, q7;
    explicit PerspectStep(const float* c)
        : c0(c[0]),
          c1(c[1]),
          c2(c[2]),
          c3(c[3]),
          c4(c[4]),
          c5(c[5]),
          q6(static_cast<double>(c[6]) / kPerspectScale),
          q7(static_cast<double>(c[7]) / kPerspectScale) {}
    void apply(float& x, float& y) const {
        const double X = x, Y = y;
        const double d = q6 * X + q7 * Y + 1.0;
        const double nx = c0 * X + c1 * Y + c2;
        const double ny = c3 * X + c4 * Y + c5;
        x = static_cast<float>(nx / d);
        y = static_cast<float>(ny / d);
    }
    // apply() on n points at once.
    void applyRow(int n, float* __restrict xs, float* __restrict ys) const {
        for (int i = 0; i < n; ++i) {
            const double X = xs[i], Y = ys[i];
            const double d = q6 * X + q7 * Y + 1.0;
            const double nx = c0 * X + c1 * Y + c2;
            const double ny = c3 * X + c4 * Y + c5;
            xs[i] = static_cast<float>(nx / d);
            ys[i] = static_cast<float>(ny / d);
        }
    }
};

// The output column x's offset position (x - xOffset, dy) for x < n.
void first_positions(int n, int xOffset, float dy, float* __restrict xs, float* __restrict ys) {
    for (int x = 0; x < n; ++x) {
        xs[x] = static_cast<float>(x - xOffset);
        ys[x] = dy;
    }
}

// The affine transform's source position of output column x, row dy.
void affine_positions(int n, int xOffset, float dy, const float* A, float* __restrict xs,
                      float* __restrict ys) {
    const float a0 = A[0], a1 = A[1], a2 = A[2], a3 = A[3], a4 = A[4], a5 = A[5];
    for (int x = 0; x < n; ++x) {
        const float dx = static_cast<float>(x - xOffset);
        xs[x] = a0 * dx + a1 * dy + a2;
        ys[x] = a3 * dx + a4 * dy + a5;
    }
}

#if defined(__SSE2__)
// The three 8-bit samples at p as floats in the low lanes.
inline __m128 load3(const uint8_t* p) {
    const int v = int(unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16);
    const __m128i z = _mm_setzero_si128();
    const __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z);
    return _mm_cvtepi32_ps(b);
}

// The bilinear sample of three 8-bit samples, the three at once: the same
// float operations in the same order as the scalar loop (products summed
// left to right, clamped to 0..255, half added, truncated), so the same
// bytes.
inline void sample3(const uint8_t* p00, const uint8_t* p10, const uint8_t* p01, const uint8_t* p11,
                    float w00, float w10, float w01, float w11, uint8_t* o) {
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(w00), load3(p00)),
                          _mm_mul_ps(_mm_set1_ps(w10), load3(p10)));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(w01), load3(p01)));
    v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(w11), load3(p11)));
    // max and min give their second operand on equal values: -0 becomes 0,
    // which gives the same byte.
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i i = _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f)));
    const __m128i w16 = _mm_packs_epi32(i, i);
    const int r = _mm_cvtsi128_si32(_mm_packus_epi16(w16, w16));
    o[0] = uint8_t(r), o[1] = uint8_t(r >> 8), o[2] = uint8_t(r >> 16);
}
#endif

// SPP is the sample count when it is known at compile time (3), else 0 and
// the count comes from the arguments.
template <typename T, int SPP>
void warp_band(const WarpArgs& a) {
    const T* src = static_cast<const T*>(a.src) + a.srcOffset;
    T* out = static_cast<T*>(a.out);
    const T white = (sizeof(T) == 1) ? T(255) : T(65535);
    const float top = (sizeof(T) == 1) ? 255.0f : 65535.0f;
    const int spp = SPP > 0 ? SPP : a.spp;
    const int gs = (spp - 1) / 2, bs = spp - 1;
    const float* affine = a.table + int64_t(a.k) * 6;
    const float fw = static_cast<float>(a.srcW), fh = static_cast<float>(a.srcH);
    // The chain of multi_transform_point_perspect: the transform of order[0]
    // alone for k = 0, else those of order[1] .. order[k].
    std::vector<PerspectStep> chain;
    if (a.perspective) {
        if (a.k <= 0)
            chain.emplace_back(a.table + int64_t(a.order[0]) * 8);
        else
            for (int i = 1; i <= a.k; ++i) chain.emplace_back(a.table + int64_t(a.order[i]) * 8);
    }
    // The source positions of a row are worked out first, each step over
    // the whole row in a loop the compiler does several columns at once
    // (the same operations, column by column).
    std::vector<float> rowX(size_t(std::max(a.outW, 0))), rowY(rowX.size());
    for (int y = a.rowStart; y < a.rowEnd; ++y) {
        T* o = out + int64_t(y - a.rowStart) * a.outW * spp;
        const float dy = static_cast<float>(y - a.yOffset);
        if (a.perspective) {
            first_positions(a.outW, a.xOffset, dy, rowX.data(), rowY.data());
            for (const PerspectStep& step : chain) step.applyRow(a.outW, rowX.data(), rowY.data());
        } else {
            affine_positions(a.outW, a.xOffset, dy, affine, rowX.data(), rowY.data());
        }
        for (int x = 0; x < a.outW; ++x, o += spp) {
            const float sx = rowX[size_t(x)], sy = rowY[size_t(x)];
            // Truncation puts (-1, 0) on column 0, which is sampled with a
            // negative fraction; a position past the last row or column
            // repeats the edge pixel as its second neighbour. Written so that
            // NaN counts as outside and no huge value reaches the int
            // conversion.
            if (!(sx > -1.0f && sx < fw && sy > -1.0f && sy < fh)) {
                o[0] = white;
                o[gs] = white;
                o[bs] = white;
                continue;
            }
            const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
            const int ix1 = std::min(ix + 1, a.srcW - 1), iy1 = std::min(iy + 1, a.srcH - 1);
            const float fx = sx - static_cast<float>(ix), fy = sy - static_cast<float>(iy);
            const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy);
            const float w01 = (1.0f - fx) * fy, w11 = fx * fy;
            const T* p00 = src + int64_t(iy) * a.srcRowSamples + int64_t(ix) * spp;
            const T* p10 = src + int64_t(iy) * a.srcRowSamples + int64_t(ix1) * spp;
            const T* p01 = src + int64_t(iy1) * a.srcRowSamples + int64_t(ix) * spp;
            const T* p11 = src + int64_t(iy1) * a.srcRowSamples + int64_t(ix1) * spp;
#if defined(__SSE2__)
            if constexpr (sizeof(T) == 1 && SPP == 3) {
                sample3(p00, p10, p01, p11, w00, w10, w01, w11, o);
                continue;
            }
#endif
            for (int s = 0; s < spp; ++s) {
                float v = w00 * p00[s] + w10 * p10[s] + w01 * p01[s] + w11 * p11[s];
                if (v < 0.0f) v = 0.0f;
                if (v > top) v = top;
                if (sizeof(T) == 1) v += 0.5f;
                o[s] = static_cast<T>(static_cast<int>(v));
            }
        }
    }
}

void* warp_thread(void* p) {
    WarpArgs* a = static_cast<WarpArgs*>(p);
    if (a->bps == 8) {
        if (a->spp == 3)
            warp_band<uint8_t, 3>(*a);
        else
            warp_band<uint8_t, 0>(*a);
    } else {
        if (a->spp == 3)
            warp_band<uint16_t, 3>(*a);
        else
            warp_band<uint16_t, 0>(*a);
    }
    a->result = a->rowEnd;
    return nullptr;
}

}  // namespace

extern "C" {

int gauss_elim(int n, double* A, double* b, double* x) {
    if (n < 1 || A == nullptr || b == nullptr || x == nullptr) return -1;
    for (int c = 0; c < n - 1; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(A[r * n + c]) > std::fabs(A[piv * n + c])) piv = r;
        if (piv != c) {
            for (int j = 0; j < n; ++j) std::swap(A[c * n + j], A[piv * n + j]);
            std::swap(b[c], b[piv]);
        }
        const double p = A[c * n + c];
        if (p == 0.0) return -1;
        for (int r = c + 1; r < n; ++r) {
            const double f = A[r * n + c] / p;
            for (int j = c; j < n; ++j) A[r * n + j] -= f * A[c * n + j];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int j = r + 1; j < n; ++j) s -= A[r * n + j] * x[j];
        x[r] = s / A[r * n + r];
    }
    return 1;
}

int calc_transform3(float* T, WQPointF s0, WQPointF d0, WQPointF s1, WQPointF d1, WQPointF s2,
                    WQPointF d2) {
    if (T == nullptr) return -1;
    const WQPointF s[3] = {s0, s1, s2}, d[3] = {d0, d1, d2};
    double A[36] = {};
    double b[6], x[6];
    for (int i = 0; i < 3; ++i) {
        double* rx = A + (2 * i) * 6;
        double* ry = A + (2 * i + 1) * 6;
        rx[0] = s[i].x;
        rx[1] = s[i].y;
        rx[2] = 1.0;
        ry[3] = s[i].x;
        ry[4] = s[i].y;
        ry[5] = 1.0;
        b[2 * i] = d[i].x;
        b[2 * i + 1] = d[i].y;
    }
    if (gauss_elim(6, A, b, x) != 1) return -1;
    for (int i = 0; i < 6; ++i) T[i] = static_cast<float>(x[i]);
    return 1;
}

void calc_transform4(float* T, WQPointF s0, WQPointF d0, WQPointF s1, WQPointF d1, WQPointF s2,
                     WQPointF d2, WQPointF s3, WQPointF d3) {
    if (T == nullptr) return;
    const WQPointF s[4] = {s0, s1, s2, s3}, d[4] = {d0, d1, d2, d3};
    double ms[9], md[9], msInv[9], m[9];
    square_to_quad(s, ms);
    square_to_quad(d, md);
    // source -> unit square -> destination
    calcAdj(ms, msInv);
    MultMatrixMatrix(md, msInv, m);
    for (int i = 0; i < 6; ++i) T[i] = static_cast<float>(m[i] / m[8]);
    T[6] = static_cast<float>(m[6] / m[8] * kPerspectScale);
    T[7] = static_cast<float>(m[7] / m[8] * kPerspectScale);
}

void calcAdj(const double* m, double* adj) {
    adj[0] = m[4] * m[8] - m[5] * m[7];
    adj[1] = m[2] * m[7] - m[1] * m[8];
    adj[2] = m[1] * m[5] - m[2] * m[4];
    adj[3] = m[5] * m[6] - m[3] * m[8];
    adj[4] = m[0] * m[8] - m[2] * m[6];
    adj[5] = m[2] * m[3] - m[0] * m[5];
    adj[6] = m[3] * m[7] - m[4] * m[6];
    adj[7] = m[1] * m[6] - m[0] * m[7];
    adj[8] = m[0] * m[4] - m[1] * m[3];
}

void MultMatrixVector(const double* M, const double* v, double* out) {
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = M[3 * i] * v[0] + M[3 * i + 1] * v[1] + M[3 * i + 2] * v[2];
    std::memcpy(out, r, sizeof(r));
}

void MultMatrixMatrix(const double* A, const double* B, double* out) {
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    std::memcpy(out, r, sizeof(r));
}

void transformRectPerspectF(const float* T, float x0, float y0, float x1, float y1, float* ax,
                            float* ay, float* bx, float* by, float* cx, float* cy, float* dx,
                            float* dy) {
    float px[4] = {x0, x1, x0, x1}, py[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; ++i) apply_perspect(T, px[i], py[i]);
    *ax = px[0];
    *ay = py[0];
    *bx = px[1];
    *by = py[1];
    *cx = px[2];
    *cy = py[2];
    *dx = px[3];
    *dy = py[3];
}

void multi_transform_point_perspect(int k, const float* table, const int* order, float* xOut,
                                    float* yOut, float x, float y) {
    if (k <= 0) {
        apply_perspect(table + int64_t(order[0]) * 8, x, y);
    } else {
        for (int i = 1; i <= k; ++i) apply_perspect(table + int64_t(order[i]) * 8, x, y);
    }
    *xOut = x;
    *yOut = y;
}

void evaluate_resize(const double* p, int m, const void* data, double* residuals) {
    const WQResizeData* d = static_cast<const WQResizeData*>(data);
    const int n = std::max(d->n, 0);
    std::vector<double> r(size_t(4) * n + 1, 0.0);
    const double w = d->w, h = d->h;
    const float cx[4] = {static_cast<float>(-p[0]), static_cast<float>(p[2] - p[0]),
                         static_cast<float>(-p[0]), static_cast<float>(p[2] - p[0])};
    const float cy[4] = {static_cast<float>(-p[1]), static_cast<float>(-p[1]),
                         static_cast<float>(p[3] - p[1]), static_cast<float>(p[3] - p[1])};
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) {
            float x, y;
            multi_transform_point_perspect(i, d->table, d->order, &x, &y, cx[c], cy[c]);
            double v = 0.0;
            const bool left = (c == 0 || c == 2), upper = (c == 0 || c == 1);
            if (left) {
                if (x < 0.0f) v -= x;
            } else if (x > w) {
                v += x - w;
            }
            if (upper) {
                if (y < 0.0f) v -= y;
            } else if (y > h) {
                v += y - h;
            }
            r[size_t(4) * i + c] = v;
            sum += v;
        }
    }
    const double area = double(d->w) * double(d->h);
    if (sum >= 0.01)
        r[size_t(4) * n] = sum + area / 100000.0;
    else
        r[size_t(4) * n] = static_cast<float>(
            (static_cast<float>(area) - static_cast<float>(p[2]) * static_cast<float>(p[3])) /
            100000.0f);
    for (int i = 0; i < m; ++i) residuals[i] = (size_t(i) < r.size()) ? r[i] : 0.0;
}

void make_identity(float* T, int count) {
    T[0] = 1.0f;
    T[1] = T[2] = T[3] = 0.0f;
    T[4] = 1.0f;
    T[5] = 0.0f;
    if (count == 8) T[6] = T[7] = 0.0f;
}

void convert_trans_6to8(const float* T6, float* T8) {
    for (int i = 0; i < 6; ++i) T8[i] = T6[i];
    T8[6] = T8[7] = 0.0f;
}

int align_with_transf(int nbProc, int srcW, int srcH, int srcRowSamples, int outW, int rowStart,
                      int rowEnd, int spp, int bps, int xOffset, int yOffset, int perspective,
                      const int* order, const float* table, int k, long srcOffset, const void* src,
                      void* out) {
    if (src == nullptr || out == nullptr || table == nullptr) return -1;
    if (perspective && order == nullptr) return -1;
    if (srcW < 1 || srcH < 1 || spp < 1 || outW < 0 || rowStart < 0 || rowEnd < rowStart || k < 0 ||
        srcOffset < 0 || int64_t(srcRowSamples) < int64_t(srcW) * spp)
        return -1;
    if (bps != 8 && bps != 16) return 0;

    WarpArgs base{};
    base.srcW = srcW;
    base.srcH = srcH;
    base.srcRowSamples = srcRowSamples;
    base.outW = outW;
    base.spp = spp;
    base.bps = bps;
    base.xOffset = xOffset;
    base.yOffset = yOffset;
    base.perspective = perspective;
    base.order = order;
    base.table = table;
    base.k = k;
    base.srcOffset = srcOffset;
    base.src = src;
    const int64_t sampleBytes = bps / 8;
    auto band_out = [&](int firstRow) {
        return static_cast<unsigned char*>(out) +
               int64_t(firstRow - rowStart) * outW * spp * sampleBytes;
    };

    const int threads = std::min(nbProc, kMaxThreads);
    if (threads < 2) {
        WarpArgs a = base;
        a.rowStart = rowStart;
        a.rowEnd = rowEnd;
        a.out = out;
        warp_thread(&a);
        return a.result;
    }

    // Every pixel depends on the transform and the source alone, so the
    // bands (taken from the engine's team) give the bytes of one pass.
    tv::parallel_rows(threads, rowStart, rowEnd, [&](int64_t from, int64_t to) {
        WarpArgs a = base;
        a.rowStart = int(from);
        a.rowEnd = int(to);
        a.out = band_out(a.rowStart);
        warp_thread(&a);
    });
    return rowEnd;
}

}  // extern "C"
