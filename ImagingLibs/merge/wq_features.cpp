#include "wq_features.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "wq_parallel_rows.h"
#include "wq_transform.h"
#include "wq_log.h"

namespace {

inline unsigned lumaAt(const void* buf, size_t sample, int spp, int bps) {
    const size_t m = sample + size_t((spp - 1) / 2), l = sample + size_t(spp - 1);
    unsigned s0, sm, sl;
    if (bps == 8) {
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        s0 = p[sample], sm = p[m], sl = p[l];
    } else {
        const uint16_t* p = static_cast<const uint16_t*>(buf);
        s0 = p[sample] >> 8, sm = p[m] >> 8, sl = p[l] >> 8;
    }
    return (54 * s0 + 183 * sm + 19 * sl) >> 8;
}

// Integral image with its size, so every box read can be clipped.
struct Integral {
    const int* I;
    int w;
    int h;
    // Sum over the inclusive pixel rectangle x0..x1, y0..y1, clipped.
    long box(int x0, int y0, int x1, int y1) const {
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 > w - 1) x1 = w - 1;
        if (y1 > h - 1) y1 = h - 1;
        if (x1 < x0 || y1 < y0) return 0;
        auto at = [&](int x, int y) -> long {
            return (x < 0 || y < 0) ? 0 : long(I[size_t(y) * size_t(w) + size_t(x)]);
        };
        return at(x1, y1) - at(x0 - 1, y1) - at(x1, y0 - 1) + at(x0 - 1, y0 - 1);
    }
};

// Second-derivative box filters of size L = 3 l centred on (x, y).
void hessianBoxes(const Integral& I, int x, int y, int l, long& dxx, long& dyy, long& dxy) {
    const int L = 3 * l, half = (L - 1) / 2, side = l - 1, band = (l - 1) / 2;
    dyy = I.box(x - side, y - half, x + side, y + half) -
          3 * I.box(x - side, y - band, x + side, y + band);
    dxx = I.box(x - half, y - side, x + half, y + side) -
          3 * I.box(x - band, y - side, x + band, y + side);
    dxy = I.box(x + 1, y + 1, x + l, y + l) + I.box(x - l, y - l, x - 1, y - 1) -
          I.box(x + 1, y - l, x + l, y - 1) - I.box(x - l, y + 1, x - 1, y + l);
}

// out[x] += above[x] for x < n.
void addRow(size_t n, const int* __restrict above, int* __restrict out) {
    for (size_t x = 0; x < n; ++x) out[x] += above[x];
}

// The sum of boxes over columns from..end-1 of a row: B[x + r] - B[x - q]
// - T[x + r] + T[x - q] for the box's rows (T the row above it, B its last
// row) and columns x - q + 1 .. x + r. Unsigned arithmetic: the
// intermediate sums may leave the int range, the filters' sums do not.
struct BoxColumns {
    const unsigned *br, *bq, *tr, *tq;
    BoxColumns(const int* T, const int* B, int q, int r)
        : br(reinterpret_cast<const unsigned*>(B + r)),
          bq(reinterpret_cast<const unsigned*>(B - q)),
          tr(reinterpret_cast<const unsigned*>(T + r)),
          tq(reinterpret_cast<const unsigned*>(T - q)) {}
};

// Two boxes combined as a - k b, column by column, into out[from..end-1]
// (added to what out holds when Add). The parameters do not overlap the
// output, so that the compiler does several columns at once.
template <bool Add>
void combineBoxes(int from, int end, const unsigned* __restrict a0, const unsigned* __restrict a1,
                  const unsigned* __restrict a2, const unsigned* __restrict a3,
                  const unsigned* __restrict b0, const unsigned* __restrict b1,
                  const unsigned* __restrict b2, const unsigned* __restrict b3, unsigned k,
                  int* __restrict out) {
    for (int x = from; x < end; ++x) {
        const unsigned v = (a0[x] - a1[x] - a2[x] + a3[x]) - k * (b0[x] - b1[x] - b2[x] + b3[x]);
        out[x] = Add ? int(unsigned(out[x]) + v) : int(v);
    }
}

template <bool Add = false>
void combineBoxes(int from, int end, const BoxColumns& a, const BoxColumns& b, unsigned k,
                  int* out) {
    combineBoxes<Add>(from, end, a.br, a.bq, a.tr, a.tq, b.br, b.bq, b.tr, b.tq, k, out);
}

void describe(const Integral& I, int count, const int* xs, const int* ys, int* scale,
              float* descriptors) {
    for (int f = 0; f < count; ++f) {
        const int x = xs[f], y = ys[f];
        long dxx, dyy, dxy;
        hessianBoxes(I, x, y, 5, dxx, dyy, dxy);
        const long D = dxx + dyy;
        if (D < 0 || scale[f] < 0) scale[f] = D < 0 ? -std::abs(scale[f]) : std::abs(scale[f]);
        float* d = descriptors + size_t(f) * 64;
        int k = 0;
        for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx) {
                float sdx = 0, sadx = 0, sdy = 0, sady = 0;
                for (int wy = 0; wy < 2; ++wy)
                    for (int wx = 0; wx < 2; ++wx) {
                        const int x0 = x - 16 + sx * 8 + wx * 4, y0 = y - 16 + sy * 8 + wy * 4;
                        const float hx = float(I.box(x0, y0, x0 + 1, y0 + 3) -
                                               I.box(x0 + 2, y0, x0 + 3, y0 + 3));
                        const float hy = float(I.box(x0, y0, x0 + 3, y0 + 1) -
                                               I.box(x0, y0 + 2, x0 + 3, y0 + 3));
                        sdx += hx, sadx += std::fabs(hx), sdy += hy, sady += std::fabs(hy);
                    }
                d[k++] = sdx, d[k++] = sadx, d[k++] = sdy, d[k++] = sady;
            }
        double sum = 0;
        for (int i = 0; i < 64; ++i) sum += double(d[i]) * d[i];
        if (sum > 0) {
            const double norm = std::sqrt(sum);
            for (int i = 0; i < 64; ++i) d[i] = float(d[i] / norm);
        }
    }
}

}  // namespace

extern "C" {

int classementCompareSums(const void* a, const void* b) {
    const uint64_t x = *static_cast<const uint64_t*>(a), y = *static_cast<const uint64_t*>(b);
    return x > y ? -1 : (x < y ? 1 : 0);
}

int classementImages(int n, int w, int h, int spp, int bps, const void* buf, float* bright,
                     int* order) {
    return tv::align::classement_images(1, n, w, h, spp, bps, buf, bright, order);
}

int greyscale(int w, int h, int spp, int bps, int firstSample, const void* samples,
              unsigned char* out) {
    if (!samples || !out || w <= 0 || h <= 0 || spp <= 0 || firstSample < 0) return 0;
    if (bps != 8 && bps != 16) return 0;
    const size_t pixels = size_t(w) * size_t(h);
    for (size_t p = 0; p < pixels; ++p)
        out[p] = (unsigned char)lumaAt(samples, size_t(firstSample) + p * size_t(spp), spp, bps);
    return h;
}

int wqsubcalc(const int* integral, int stride, int offset, int x0, int y0, int x1, int y1) {
    if (!integral || stride <= 0) return 0;
    auto at = [&](int x, int y) -> long {
        return (x < 0 || y < 0) ? 0 : long(integral[long(offset) + long(y) * stride + x]);
    };
    // A column past the row's end would read the next row's sums.
    if (x1 > stride - 1) x1 = stride - 1;
    if (x1 < x0 || y1 < y0) return 0;
    return int(at(x1, y1) - at(x0 - 1, y1) - at(x1, y0 - 1) + at(x0 - 1, y0 - 1));
}

int wqdescriptor(int count, int stride, const int* x, const int* y, int* scale, const int* integral,
                 float* descriptors) {
    if (count < 1 || stride <= 0 || !x || !y || !scale || !integral || !descriptors) return 0;
    // Without the image height the box reads are clipped only at the top
    // and left; the caller keeps every window inside the image.
    Integral I{integral, stride, 0x7fffffff};
    describe(I, count, x, y, scale, descriptors);
    return count;
}

int wqdetect(int octaves, int w, int h, int maxFeatures, int xOffset, int yOffset,
             const unsigned char* grey, const void* /*unused*/, int* xs, int* ys, int* scale,
             float* descriptors) {
    tv::align::DetectScratch scratch;
    return tv::align::detect(scratch, octaves, w, h, maxFeatures, xOffset, yOffset, grey, xs, ys,
                             scale, descriptors);
}

}  // extern "C"

namespace tv::align {

int detect(DetectScratch& scratch, int octaves, int w, int h, int maxFeatures, int xOffset,
           int yOffset, const unsigned char* grey, int* xs, int* ys, int* scale,
           float* descriptors) {
    if (!grey || !xs || !ys || !scale || !descriptors) return -2;
    if (octaves < 1 || w <= 0 || h <= 0 || maxFeatures < 1) return -2;
    if (w <= 42 || h <= 42) return 0;
    const size_t W = size_t(w), H = size_t(h), N = W * H;
    // The responses of three rows (the scan looks one row up and down), made
    // as the scan reaches them: a scan that has found enough features stops
    // before the rows below are computed. Every entry of the integral image
    // and every response the scan reads is written first, so what the
    // scratch held from an earlier call does not matter.
    try {
        scratch.integral.reserve(N), scratch.ring.reserve(9 * W);
        scratch.dxx.reserve(W), scratch.dyy.reserve(W), scratch.dxy.reserve(W);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    int* const integral = scratch.integral.data();
    float* const ring = scratch.ring.data();
    // The row's running sum, then the row above added in a loop of its own,
    // which the compiler does several columns at once.
    for (size_t y = 0; y < H; ++y) {
        int* out = integral + y * W;
        int row = 0;
        for (size_t x = 0; x < W; ++x) {
            row += grey[y * W + x];
            out[x] = row;
        }
        if (y) addRow(W, out - W, out);
    }
    const Integral I{integral, w, h};
    const int lobes[3] = {3, 5, 7};
    const double norms[3] = {1.0, 7.72, 29.64};
    int computed = 19;  // last row of responses made
    // Every box of a response row lies inside the image: the rows made are
    // 20..h-21 and the columns 20..w-21, and the largest lobe reaches 10
    // pixels (11 with the corner before the box). The sums are taken in
    // 32-bit integers (an integral entry is at most 255 w h, below 2^31
    // for a tile, and a filter's sum far less), row pointer against row
    // pointer, so that the compiler does several columns at once.
    auto makeRow = [&](int y) {
        float* row = ring + size_t(y % 3) * 3 * W;
        const int* In = integral;
        auto line = [&](int yy) { return In + size_t(yy) * W; };
        for (int s = 0; s < 3; ++s) {
            const int l = lobes[s], L = 3 * l, half = (L - 1) / 2, side = l - 1, band = (l - 1) / 2;
            // box(x0, y0, x1, y1) = B[x1] - B[x0 - 1] - T[x1] + T[x0 - 1] with
            // T the row above y0 and B row y1; columns relative to x.
            const int *yT0 = line(y - half - 1), *yB0 = line(y + half);
            const int *yT1 = line(y - band - 1), *yB1 = line(y + band);
            const int *xT = line(y - side - 1), *xB = line(y + side);
            const int *pT = line(y), *pB = line(y + l);          // rows y+1 .. y+l
            const int *mT = line(y - l - 1), *mB = line(y - 1);  // rows y-l .. y-1
            int* dxxO = scratch.dxx.data();
            int* dyyO = scratch.dyy.data();
            int* dxyO = scratch.dxy.data();
            const int from = 20, end = w - 20;
            // dyy: the lobe's full height less three times its middle band.
            combineBoxes(from, end, BoxColumns(yT0, yB0, side + 1, side),
                         BoxColumns(yT1, yB1, side + 1, side), 3u, dyyO);
            // dxx: the same across.
            combineBoxes(from, end, BoxColumns(xT, xB, half + 1, half),
                         BoxColumns(xT, xB, band + 1, band), 3u, dxxO);
            // dxy: lower right + upper left - upper right - lower left,
            // the four boxes as two differences.
            combineBoxes(from, end, BoxColumns(pT, pB, 0, l), BoxColumns(pT, pB, l + 1, -1), 1u,
                         dxyO);
            combineBoxes<true>(from, end, BoxColumns(mT, mB, l + 1, -1), BoxColumns(mT, mB, 0, l),
                               1u, dxyO);
            const double norm = norms[s];
            float* __restrict out = row + size_t(s) * W;
            for (int x = 20; x < w - 20; ++x) {
                const double d =
                    double(dxxO[x]) * double(dyyO[x]) - 0.81 * double(dxyO[x]) * double(dxyO[x]);
                out[x] = float(d / norm);
            }
        }
    };
    auto r = [&](int s, int x, int y) -> double {
        return ring[size_t(y % 3) * 3 * W + size_t(s) * W + size_t(x)];
    };
    const double P = double(w - 42) * double(h - 42);
    double Ls = 0.6, Lc = 0.5;
    long c = 0;
    int found = 0;
    bool done = false;
    for (int y = 21; y < h - 21 && !done; ++y) {
        while (computed < y + 1) makeRow(++computed);
        for (int x = 21; x < w - 21 && !done; ++x) {
            ++c;
            if (c % 50 == 0) {
                const double f = double(found) / maxFeatures, v = double(c) / P;
                if (f > v) {
                    Ls = std::max(0.2, Ls - 0.001);
                    Lc = std::max(0.2, Lc - 0.001);
                } else if (f < v) {
                    Ls = std::min(0.8, Ls + 0.1);
                    Lc = std::min(0.7, Lc + 0.1);
                }
            }
            const double v = r(1, x, y);
            const bool high = v >= 10000, low = v <= -10000;
            if (!high && !low) continue;
            bool extremum = true;
            for (int s = 0; s < 3 && extremum; ++s)
                for (int j = -1; j <= 1 && extremum; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        if (s == 1 && i == 0 && j == 0) continue;
                        const double o = r(s, x + i, y + j);
                        if (high ? !(v > o) : !(v < o)) {
                            extremum = false;
                            break;
                        }
                    }
            if (!extremum) continue;
            const double dx = (r(1, x + 1, y) - r(1, x - 1, y)) / 2,
                         dy = (r(1, x, y + 1) - r(1, x, y - 1)) / 2,
                         ds = (r(2, x, y) - r(0, x, y)) / 2;
            const double dxx = r(1, x + 1, y) + r(1, x - 1, y) - 2 * v,
                         dyy = r(1, x, y + 1) + r(1, x, y - 1) - 2 * v,
                         dss = r(2, x, y) + r(0, x, y) - 2 * v;
            const double dxy = (r(1, x + 1, y + 1) - r(1, x - 1, y + 1) - r(1, x + 1, y - 1) +
                                r(1, x - 1, y - 1)) /
                               4,
                         dxs = (r(2, x + 1, y) - r(2, x - 1, y) - r(0, x + 1, y) + r(0, x - 1, y)) /
                               4,
                         dys = (r(2, x, y + 1) - r(2, x, y - 1) - r(0, x, y + 1) + r(0, x, y - 1)) /
                               4;
            double A[9] = {dxx, dxy, dxs, dxy, dyy, dys, dxs, dys, dss};
            double b[3] = {-dx, -dy, -ds}, off[3];
            if (gauss_elim(3, A, b, off) != 1) {
                wq_log("%d  %d rejete - resolution impossible\n", y, x);
                continue;
            }
            if (!(std::fabs(off[0]) <= Ls && std::fabs(off[1]) <= Ls && std::fabs(off[2]) <= Lc))
                continue;
            xs[found] = x * 100 + int(off[0] * 100);
            ys[found] = y * 100 + int(off[1] * 100);
            scale[found] = int(off[2] * 100);  // first octave: 0 x 100
            if (found == maxFeatures) done = true;
            ++found;
        }
    }
    // Back to whole pixels, halves rounded up.
    auto round100 = [](int v) {
        const int q = v + 50;
        return q >= 0 ? q / 100 : -((-q + 99) / 100);
    };
    for (int i = 0; i < found; ++i) {
        xs[i] = round100(xs[i]);
        ys[i] = round100(ys[i]);
    }
    describe(I, found, xs, ys, scale, descriptors);
    for (int i = 0; i < found; ++i) {
        xs[i] += xOffset;
        ys[i] += yOffset;
    }
    return found;
}

}  // namespace tv::align

namespace tv::align {

int classement_images(int threads, int n, int w, int h, int spp, int bps, const void* buf,
                      float* bright, int* order) {
    if (n < 1 || !buf || !bright || !order || w <= 0 || h <= 0 || spp <= 0) return 0;
    struct Entry {
        uint64_t sum;
        int index;
    };
    std::vector<Entry> e(static_cast<size_t>(n));
    const size_t pixels = size_t(w) * size_t(h);
    for (int k = 0; k < n; ++k) {
        std::atomic<uint64_t> total{0};
        if (bps == 8 || bps == 16) {
            const size_t base = size_t(k) * pixels * size_t(spp);
            tv::parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
                uint64_t part = 0;
                for (size_t p = size_t(y0) * size_t(w); p < size_t(y1) * size_t(w); ++p)
                    part += lumaAt(buf, base + p * size_t(spp), spp, bps);
                total.fetch_add(part, std::memory_order_relaxed);
            });
        }
        e[size_t(k)] = {total.load(), k};
        bright[k] = float(double(e[size_t(k)].sum) / double(pixels));
    }
    qsort(e.data(), e.size(), sizeof(Entry), classementCompareSums);
    for (int k = 0; k < n; ++k) order[k] = e[size_t(k)].index;
    return n;
}

}  // namespace tv::align
