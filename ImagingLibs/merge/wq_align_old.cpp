/*
 * Aligns a set of photographs by whole-pixel shifts and supplies free-standing numeric helpers for
 * transforms, descriptors and pseudo-random numbers. tr_align drives the shift search: remplPyram
 * first gives it a histogram per photograph, which fixes the brightness order and a threshold
 * rank, then builds one-bit pyramids for each pair of neighbours in that order. The pyramids are
 * compared from the coarsest level to the finest, the pair shifts are added up along the order,
 * and the buffer is rewritten in place. The remaining functions do not take part in that path;
 * they work on caller-owned arrays and keep no state between calls.
 */
#include "wq_align_old.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "wq_matching.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Returns the grey value of the pixel at a zero-based rank, counted from the darkest. With 3
// pixels of value 10 and 5 of value 20, rank 2 gives 10 and rank 3 gives 20. A rank at or past the
// pixel count gives 255.
int valueAtRank(const int* hist, long rank) {
    long cum = 0;
    for (int v = 0; v < 256; ++v) {
        cum += hist[v];
        if (cum > rank) return v;
    }
    return 255;
}

// Each row starts on a byte boundary, so a 10-pixel row takes 2 bytes. remplPyram, remplPyramSize
// and tr_align all step through the levels with this size and must agree on it.
long levelBytes(int w, int h) {
    return long((w + 7) / 8) * h;
}

// Sets a bit where the grey value is strictly above the threshold, leftmost pixel in the highest
// bit. Only whole groups of eight columns are marked; the last w % 8 columns stay 0, which is why
// difference leaves them out.
void markLevel(const unsigned char* g, int w, int h, int threshold, unsigned char* bits) {
    const int stride = (w + 7) / 8, full = w / 8;
    memset(bits, 0, size_t(levelBytes(w, h)));
    for (int y = 0; y < h; ++y)
        for (int b = 0; b < full; ++b) {
            unsigned char byte = 0;
            for (int i = 0; i < 8; ++i)
                if (g[size_t(y) * w + b * 8 + i] > threshold) byte |= (unsigned char)(0x80 >> i);
            bits[size_t(y) * stride + b] = byte;
        }
}

// Halves g (w x h) into out (w / 2 x h / 2), output pixel centred on source
// pixel (2x + 1, 2y + 1); where the right column or bottom row is missing
// the remaining taps take their own weights.
void halve(const unsigned char* g, int w, int h, unsigned char* out) {
    const int w2 = w / 2, h2 = h / 2;
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) {
            const int cx = 2 * x + 1, cy = 2 * y + 1;
            const bool right = cx + 1 < w, below = cy + 1 < h;
            auto at = [&](int xx, int yy) { return int(g[size_t(yy) * w + xx]); };
            int v;
            // The centre column is 2x + 1, so the right neighbour is missing only in the last
            // output column of an even width; the same holds for the bottom row and an even
            // height.
            if (right && below) {
                v = (at(cx - 1, cy - 1) + 2 * at(cx, cy - 1) + at(cx + 1, cy - 1) +
                     2 * at(cx - 1, cy) + 4 * at(cx, cy) + 2 * at(cx + 1, cy) + at(cx - 1, cy + 1) +
                     2 * at(cx, cy + 1) + at(cx + 1, cy + 1)) >>
                    4;
            } else if (right || below) {
                // Two rows (or columns) of three: weights 21, 43, 85 over 256.
                int side = 0, diag = 0, line = 0;
                if (right) {
                    diag = at(cx - 1, cy - 1) + at(cx + 1, cy - 1);
                    side = at(cx - 1, cy) + at(cx + 1, cy);
                    line = at(cx, cy - 1);
                } else {
                    diag = at(cx - 1, cy - 1) + at(cx - 1, cy + 1);
                    side = at(cx, cy - 1) + at(cx, cy + 1);
                    line = at(cx - 1, cy);
                }
                // The two diagonal taps, three edge taps and the centre add up to 42 + 129 + 85 =
                // 256, so a flat area keeps its value.
                v = (21 * diag + 43 * (side + line) + 85 * at(cx, cy)) >> 8;
            } else {
                v = (16 * at(cx - 1, cy - 1) + 57 * (at(cx, cy - 1) + at(cx - 1, cy)) +
                     113 * at(cx, cy)) >>
                    8;
            }
            out[size_t(y) * w2 + x] = (unsigned char)std::min(255, v);
        }
}

inline int bitAt(const unsigned char* bits, int stride, int x, int y) {
    return (bits[size_t(y) * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
}

// Differing bits between a (at x, y) and b (at x + sx, y + sy) over the
// overlap of the marked columns.
long difference(const unsigned char* a, const unsigned char* b, int w, int h, int sx, int sy) {
    const int stride = (w + 7) / 8, cols = (w / 8) * 8;
    // Both ranges are clipped so that x + sx and y + sy stay inside b. With 16 columns, sx = 3
    // compares x from 0 to 12 and sx = -3 compares x from 3 to 15.
    const int x0 = std::max(0, -sx), x1 = std::min(cols, cols - sx);
    const int y0 = std::max(0, -sy), y1 = std::min(h, h - sy);
    long count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            count += bitAt(a, stride, x, y) ^ bitAt(b, stride, x + sx, y + sy);
    return count;
}

// T[6] and T[7] are stored multiplied by 100000, which keeps the small perspective terms in a
// range similar to the others. With T[6] = 10 and T[7] = 0, x = 1000 gives a divisor of 1.1. A
// divisor of zero is not caught here.
void mapPerspective(const float* T, double x, double y, double& ox, double& oy) {
    const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
    ox = (T[0] * x + T[1] * y + T[2]) / d;
    oy = (T[3] * x + T[4] * y + T[5]) / d;
}

}  // namespace

extern "C" {

// Stops at the same level as remplPyram, when a side reaches zero, so a buffer of this size holds
// what that function writes for the same w, h and levels.
long remplPyramSize(int w, int h, int levels) {
    long total = 0;
    for (int l = 0; l < levels && w > 0 && h > 0; ++l, w /= 2, h /= 2) total += levelBytes(w, h);
    return total;
}

// Converts one photograph to grey, fills its histogram and writes the bitmaps of the levels back
// to back into bits. firstSample counts samples, not bytes. grey needs w * h bytes and ends up
// holding the last level built; work2 needs (w / 2) * (h / 2) bytes if more than one level is
// asked for. Returns the threshold, 0 to 255, or a negative value for bad arguments.
int remplPyram(int w, int h, int spp, int bps, long firstSample, int* histogram,
               unsigned char* grey, unsigned char* work2, const void* src, unsigned char* bits,
               int levels, int rank) {
    if (!histogram || !grey || !work2 || !src || !bits) return -1;
    if (w <= 0 || h <= 0 || spp < 3 || levels < 1 || firstSample < 0) return -1;
    if (bps != 8 && bps != 16) return -2;
    const size_t N = size_t(w) * size_t(h);
    std::fill(histogram, histogram + 256, 0);
    for (size_t p = 0; p < N; ++p) {
        const size_t s = size_t(firstSample) + p * size_t(spp);
        unsigned r, g, b;
        if (bps == 8) {
            const uint8_t* q = static_cast<const uint8_t*>(src);
            r = q[s], g = q[s + 1], b = q[s + 2];
        } else {
            const uint16_t* q = static_cast<const uint16_t*>(src);
            // 16-bit samples are reduced to their high byte, so one 256-entry histogram serves
            // both depths.
            r = q[s] >> 8, g = q[s + 1] >> 8, b = q[s + 2] >> 8;
        }
        // The weights add up to 256, so the result cannot exceed 255 and is a valid histogram
        // index.
        grey[p] = (unsigned char)((54 * r + 183 * g + 19 * b) >> 8);
        ++histogram[grey[p]];
    }
    // The threshold comes from the full-size histogram and is kept for the smaller levels, so the
    // levels of one photograph are cut at the same brightness.
    const int threshold = valueAtRank(histogram, rank);
    int lw = w, lh = h;
    unsigned char* out = bits;
    markLevel(grey, lw, lh, threshold, out);
    for (int l = 1; l < levels && lw / 2 > 0 && lh / 2 > 0; ++l) {
        out += levelBytes(lw, lh);
        halve(grey, lw, lh, work2);
        lw /= 2, lh /= 2;
        memcpy(grey, work2, size_t(lw) * size_t(lh));
        markLevel(grey, lw, lh, threshold, out);
    }
    return threshold;
}

// Moves the rank in 5 % steps until the threshold it selects lies in 15..235, or until the tries
// run out. A rank of 1000 that selects 250 becomes 950, then 902. Truncation stops a rise from a
// rank below 20, since 19 * 1.05 gives 19 again.
int verifPercentile2(const int (*histograms)[256], int photo, int tries, int rank) {
    if (!histograms || photo < 0) return rank;
    for (int t = 0; t < tries; ++t) {
        const int v = valueAtRank(histograms[photo], rank);
        if (v > 235)
            rank = int(rank * 0.95);
        else if (v <= 14)
            rank = int(rank * 1.05);
        else
            break;
    }
    return rank;
}

// Finds one shift per photograph and moves the pixels in place. On input only io[0] is read, where
// 1 keeps the size; on success io receives the new width and height. Returns the sum of the
// horizontal and vertical shift spans, -2 for bad arguments or -4 when memory runs out.
int tr_align(int n, int w, int h, int spp, int bps, int* io, float maxShift, void* buffer) {
    if (!io || !buffer) return -2;
    if (n < 1 || w <= 0 || h <= 0 || spp < 3) return -2;
    if (bps != 8 && bps != 16) return -2;
    const size_t N = size_t(w) * size_t(h), bytes = size_t(bps / 8);
    const size_t plane = N * size_t(spp);
    try {
        // 1. Histograms, threshold ranks and the brightness order.
        std::vector<int> hist(size_t(n) * 256), rank(static_cast<size_t>(n));
        std::vector<long> key(static_cast<size_t>(n));
        std::vector<unsigned char> grey(N), work2(std::max<size_t>(N / 4, 1));
        // A zero, negative or NaN shift gives -inf or NaN, a huge one a value
        // past int: neither may reach the int conversion.
        const double lv = std::log2(double(maxShift) * 0.25 * w * 2);
        // maxShift scales with the width: 0.1 at w = 4000 gives log2(200), about 7.6, so 7 levels.
        // Since each level adds at most one pixel to a doubled shift, 7 levels reach 127 pixels.
        int levels = lv >= 1 ? (lv < 30 ? int(lv) : 30) : 1;
        while (levels > 1 && ((w >> (levels - 1)) < 8 || (h >> (levels - 1)) < 2)) --levels;
        std::vector<unsigned char> bitsA(size_t(remplPyramSize(w, h, levels))), bitsB(bitsA.size());
        for (int k = 0; k < n; ++k) {
            int* hk = &hist[size_t(k) * 256];
            // A one-level run made for the histogram alone; the bitmap and threshold it produces
            // are not used.
            remplPyram(w, h, spp, bps, long(size_t(k) * plane), hk, grey.data(), work2.data(),
                       buffer, bitsA.data(), 1, 0);
            const int median = valueAtRank(hk, long(N / 2));
            // Very bright photographs are cut at a low rank and very dark ones at a high rank,
            // where detail is more likely to remain; the others are cut at the median.
            rank[size_t(k)] = median >= 236 ? int(0.17 * double(N))
                              : median < 15 ? int(0.9 * double(N))
                                            : int(N / 2);
            // Medians are multiplied by 256 so that near-black photographs sort last: a median of
            // 5 gives 1280, while one below 5 uses its 95th-percentile value, at most 255.
            key[size_t(k)] =
                median < 5 ? valueAtRank(hk, long(0.95 * double(N))) : long(median) * 256;
        }
        std::vector<int> order(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) order[size_t(k)] = k;
        // Brightest first; photographs with equal keys keep their input order, so the result is
        // repeatable.
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return key[size_t(a)] > key[size_t(b)]; });
        const auto* histograms = reinterpret_cast<const int(*)[256]>(hist.data());

        // 2-4. Shifts along the brightness order.
        std::vector<int> sx(static_cast<size_t>(n), 0), sy(static_cast<size_t>(n), 0);
        for (int i = 1; i < n; ++i) {
            const int a = order[size_t(i - 1)], b = order[size_t(i)];
            const int ra = verifPercentile2(histograms, a, 40, rank[size_t(a)]);
            const int rb = verifPercentile2(histograms, b, 40, rank[size_t(b)]);
            std::vector<int> scratch(256);
            remplPyram(w, h, spp, bps, long(size_t(a) * plane), scratch.data(), grey.data(),
                       work2.data(), buffer, bitsA.data(), levels, ra);
            remplPyram(w, h, spp, bps, long(size_t(b) * plane), scratch.data(), grey.data(),
                       work2.data(), buffer, bitsB.data(), levels, rb);
            std::vector<long> offset(static_cast<size_t>(levels), 0);
            std::vector<int> lw(static_cast<size_t>(levels)), lh(static_cast<size_t>(levels));
            int cw = w, ch = h;
            long off = 0;
            int built = 0;
            for (int l = 0; l < levels && cw > 0 && ch > 0; ++l, ++built) {
                // Repeats the halving of remplPyram so that each offset points to the start of the
                // same level in both bitmaps.
                offset[size_t(l)] = off, lw[size_t(l)] = cw, lh[size_t(l)] = ch;
                off += levelBytes(cw, ch);
                cw /= 2, ch /= 2;
            }
            int dx = 0, dy = 0;
            for (int l = built - 1; l >= 0; --l) {
                // A shift found at the coarser level is worth twice as many pixels here. A final
                // shift of 5 is reached as 1, then 2 * 1 + 0 = 2, then 2 * 2 + 1 = 5.
                const int cx = 2 * dx, cy = 2 * dy;
                long best = -1, first = -1;
                bool allSame = true;
                int bx = cx, by = cy;
                for (int ey = -1; ey <= 1; ++ey)
                    for (int ex = -1; ex <= 1; ++ex) {
                        const long d = difference(bitsA.data() + offset[size_t(l)],
                                                  bitsB.data() + offset[size_t(l)], lw[size_t(l)],
                                                  lh[size_t(l)], cx + ex, cy + ey);
                        if (first < 0)
                            first = d;
                        else if (d != first)
                            allSame = false;
                        if (best < 0 || d < best) best = d, bx = cx + ex, by = cy + ey;
                    }
                // When all nine candidates tie, as in a featureless picture, the doubled shift is
                // kept. Otherwise the first candidate would win and the shift would drift by (-1,
                // -1) at each level.
                if (allSame) bx = cx, by = cy;
                dx = bx, dy = by;
            }
            // The pair shift is relative to a, so adding a's own shift makes it relative to the
            // brightest photograph, which stays at 0. This relies on walking the pairs in order.
            sx[size_t(b)] = sx[size_t(a)] + dx;
            sy[size_t(b)] = sy[size_t(a)] + dy;
        }

        // 5. Translate into the common area.
        const int xmin = *std::min_element(sx.begin(), sx.end()),
                  xmax = *std::max_element(sx.begin(), sx.end());
        const int ymin = *std::min_element(sy.begin(), sy.end()),
                  ymax = *std::max_element(sy.begin(), sy.end());
        // Shifts that leave no common area keep the size rather than crop to
        // nothing.
        const bool keep = io[0] == 1 || xmax - xmin >= w || ymax - ymin >= h;
        const int newW = keep ? w : w - (xmax - xmin), newH = keep ? h : h - (ymax - ymin);
        // Output pixel x shows reference pixel x + ox, found in photograph k at
        // x + ox + its shift.
        const int ox = keep ? 0 : -xmin, oy = keep ? 0 : -ymin;
        const size_t newPlane = size_t(newW) * size_t(newH) * size_t(spp);
        // Allocated before the first write to the buffer, so running out of memory leaves the
        // photographs untouched.
        std::vector<uint8_t> work(newPlane * bytes);
        uint8_t* buf = static_cast<uint8_t*>(buffer);
        const size_t pixelBytes = size_t(spp) * bytes;
        for (int k = 0; k < n; ++k) {
            for (int y = 0; y < newH; ++y)
                for (int x = 0; x < newW; ++x) {
                    const int px = x + ox + sx[size_t(k)], py = y + oy + sy[size_t(k)];
                    uint8_t* dst = &work[(size_t(y) * size_t(newW) + size_t(x)) * pixelBytes];
                    if (px < 0 || py < 0 || px >= w || py >= h)
                        memset(dst, 0xff, pixelBytes);
                    else
                        memcpy(dst,
                               buf + size_t(k) * plane * bytes +
                                   (size_t(py) * size_t(w) + size_t(px)) * pixelBytes,
                               pixelBytes);
                }
            // Photographs are packed at the new, possibly smaller, spacing. Going upwards in k,
            // the write ends at or before the start of photograph k + 1, so pixels still to be
            // read are not overwritten; work covers the overlap within one photograph.
            memcpy(buf + size_t(k) * newPlane * bytes, work.data(), work.size());
        }
        io[0] = newW, io[1] = newH;
        return (xmax - xmin) + (ymax - ymin);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Accepts only the eight-parameter form; another dims returns -2 without touching T or vertices.
int find_transform(int dims, int count, const int* x1, const int* y1, const int* x2, const int* y2,
                   float* vertices, float* T) {
    if (dims != 8) return -2;
    return find_affine(8, count, x1, y1, x2, y2, vertices, T);
}

// Builds a rotation plus shift from two point pairs, taking the angle from the cross and dot
// products of the two difference vectors. p lands on q; p2 lands on q2 only if both distances are
// equal. For (0,0) to (5,5) and (10,10) to (-5,15) the sine is 1, a quarter turn. Pairs with equal
// x or equal y in the source are refused with -1, and only T[0] to T[5] are written.
int trRot(float* T, WQPointF p, WQPointF p2, WQPointF q, WQPointF q2) {
    if (!T) return -1;
    if (p.x == p2.x || p.y == p2.y) return -1;
    const double ux = double(p.x) - p2.x, uy = double(p.y) - p2.y;
    const double vx = double(q.x) - q2.x, vy = double(q.y) - q2.y;
    const double u2 = ux * ux + uy * uy;
    const double s = (ux * vy - uy * vx) / u2, c = (ux * vx + uy * vy) / u2;
    // Written as a negated test so that NaN is refused too.
    if (!(s >= -1 && s <= 1)) return -1;
    double a = std::asin(s);
    if (c >= -1 && c <= 1) {
        const double b = std::acos(c);
        if (std::fabs(b) < std::fabs(a)) a = b;
    }
    const double ca = std::cos(a), sa = std::sin(a);
    T[0] = float(ca), T[1] = float(-sa), T[2] = float(q.x - (p.x * ca - p.y * sa));
    T[3] = float(sa), T[4] = float(ca), T[5] = float(q.y - p.x * sa - p.y * ca);
    return 1;
}

// Adds up |dx| + |dy| over the points for the six coefficients starting at table + offset, where
// offset counts floats. Null arguments give 0, the same as a perfect fit, so the caller has to
// rule them out first.
int calc_diff4trans(int count, const float* table, int offset, const int* x1, const int* y1,
                    const int* x2, const int* y2) {
    if (!table || !x1 || !y1 || !x2 || !y2 || offset < 0) return 0;
    const float* T = table + offset;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += std::fabs(x2[i] - (T[0] * x1[i] + T[1] * y1[i] + T[2])) +
               std::fabs(y2[i] - (T[3] * x1[i] + T[4] * y1[i] + T[5]));
    }
    // The sum is capped before the conversion to int; NaN fails the comparison and also gets the
    // largest, that is worst, score.
    return sum < 2147483647.0 ? int(sum) : 2147483647;
}

int calc_diff8trans(int count, const float* table, int offset, const int* x1, const int* y1,
                    const int* x2, const int* y2) {
    if (!table || !x1 || !y1 || !x2 || !y2 || offset < 0) return 0;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        double ox, oy;
        // The perspective counterpart of calc_diff4trans, reading eight coefficients; a zero
        // divisor ends in the capped score below.
        mapPerspective(table + offset, x1[i], y1[i], ox, oy);
        sum += std::fabs(x2[i] - ox) + std::fabs(y2[i] - oy);
    }
    return sum < 2147483647.0 ? int(sum) : 2147483647;
}

// Writes the signed x and y errors of each point as neighbouring entries, so m is twice the number
// of points and data must hold at least m / 2 of them. An odd m leaves one entry without a
// partner, which is set to 0.
void evaluate_single_transform8(const double* p, int m, const void* data, double* residuals) {
    if (!p || !data || !residuals) return;
    const WQMatchData* d = static_cast<const WQMatchData*>(data);
    for (int i = 0; i < m / 2; ++i) {
        const double w = p[6] / 100000.0 * d->x1[i] + p[7] / 100000.0 * d->y1[i] + 1;
        residuals[2 * i] = d->x2[i] - (p[0] * d->x1[i] + p[1] * d->y1[i] + p[2]) / w;
        residuals[2 * i + 1] = d->y2[i] - (p[3] * d->x1[i] + p[4] * d->y1[i] + p[5]) / w;
    }
    if (m % 2) residuals[m - 1] = 0;
}

// The sum of squared differences goes out through sum, without a square root; the return value is
// just count, or 0 on a null pointer, in which case sum is left alone.
int descr_diff5(const float* a, int offsetA, const float* b, int offsetB, int count, float* sum) {
    if (!a || !b || !sum) return 0;
    float s = 0;
    for (int i = 0; i < count; ++i) {
        const float d = a[offsetA + i] - b[offsetB + i];
        s += d * d;
    }
    *sum = s;
    return count;
}

// Row-major n x n product. C must not overlap A or B, because its entries are written while the
// inputs are still being read. The return value is n even when nothing was computed.
int matrix_mult(int n, const float* A, const float* B, float* C) {
    if (!A || !B || !C || n < 1) return n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            float s = 0;
            for (int k = 0; k < n; ++k) s += A[i * n + k] * B[k * n + j];
            C[i * n + j] = s;
        }
    return n;
}

// Corners come out in the order (x0, y0), (x1, y0), (x0, y1), (x1, y1), row by row rather than
// around the outline.
void transformRectPerspectD(const double* T, double x0, double y0, double x1, double y1, double* ax,
                            double* ay, double* bx, double* by, double* cx, double* cy, double* dx,
                            double* dy) {
    if (!T || !ax || !ay || !bx || !by || !cx || !cy || !dx || !dy) return;
    auto map = [&](double x, double y, double* ox, double* oy) {
        const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
        *ox = (T[0] * x + T[1] * y + T[2]) / d;
        *oy = (T[3] * x + T[4] * y + T[5]) / d;
    };
    map(x0, y0, ax, ay);
    map(x1, y0, bx, by);
    map(x0, y1, cx, cy);
    map(x1, y1, dx, dy);
}

// Angle in degrees, 0 to 180, at the corner (x0, y0), by the law of cosines. For (0,0), (1,0),
// (0,1) the squared sides are 1, 1 and 2, giving 90. A side of zero length gives 0.
float angleBetweenVectors(float x0, float y0, float x1, float y1, float x2, float y2) {
    const double a2 = double(x1 - x0) * (x1 - x0) + double(y1 - y0) * (y1 - y0);
    const double b2 = double(x2 - x0) * (x2 - x0) + double(y2 - y0) * (y2 - y0);
    const double c2 = double(x2 - x1) * (x2 - x1) + double(y2 - y1) * (y2 - y1);
    if (!(a2 > 0 && b2 > 0)) return 0;
    double c = (a2 + b2 - c2) / (2 * std::sqrt(a2) * std::sqrt(b2));
    // Rounding can push the cosine of nearly parallel sides just past 1, where acos would return
    // NaN.
    c = std::max(-1.0, std::min(1.0, c));
    return float(std::acos(c) * 180.0 / kPi);
}

// Inverts without matrix algebra: the corners of a 1000 x 1000 square are sent through T, and
// calc_transform4 gets each image paired with its original corner. T is read before inverse is
// written, so both may be the same array.
void inverse_transform_perspect(const float* T, float* inverse) {
    if (!T || !inverse) return;
    float ax, ay, bx, by, cx, cy, dx, dy;
    transformRectPerspectF(T, 0, 0, 1000, 1000, &ax, &ay, &bx, &by, &cx, &cy, &dx, &dy);
    calc_transform4(inverse, {ax, ay}, {0, 0}, {bx, by}, {1000, 0}, {cx, cy}, {0, 1000}, {dx, dy},
                    {1000, 1000});
}

// Both limits are inclusive. An empty list gives 0, 0, 0, 0, which a single point at the origin
// gives as well.
void getCurPointsBoundingRect(const WQPointList* points, int count, int* minX, int* minY, int* maxX,
                              int* maxY) {
    if (!minX || !minY || !maxX || !maxY) return;
    *minX = *minY = *maxX = *maxY = 0;
    if (!points || !points->x || !points->y || count < 1) return;
    *minX = *maxX = points->x[0];
    *minY = *maxY = points->y[0];
    for (int i = 1; i < count; ++i) {
        *minX = std::min(*minX, points->x[i]), *maxX = std::max(*maxX, points->x[i]);
        *minY = std::min(*minY, points->y[i]), *maxY = std::max(*maxY, points->y[i]);
    }
}

// Orders ints from largest to smallest for qsort-style callers. It compares instead of
// subtracting, since a difference such as 2147483647 - (-1) would overflow.
int compareIntRev(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x > y ? -1 : (x < y ? 1 : 0);
}

// The state takes 625 words: the read position, then the 624 generator words. The fixed fill makes
// each run give the same sequence, and position 624 makes the first mt_random call generate a
// block before reading.
void mt_init(unsigned* state) {
    if (!state) return;
    for (unsigned i = 0; i < 624; ++i) state[1 + i] = i;
    state[0] = 624;
}

// Hands out one state word per call and renews all 624 when they are used up. Words are returned
// as stored, without the tempering step of the standard Mersenne Twister, so the sequence differs
// from std::mt19937.
unsigned mt_random(unsigned* state) {
    if (!state) return 0;
    unsigned* mt = state + 1;
    if (state[0] >= 624) {
        for (int i = 0; i < 624; ++i) {
            const unsigned y = (mt[i] & 0x80000000u) | (mt[(i + 1) % 624] & 0x7fffffffu);
            // The renewal works in place and in rising order: from i = 227 on, (i + 397) % 624
            // points to words already renewed, so changing the loop order would change the
            // sequence.
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
        }
        state[0] = 0;
    }
    return mt[state[0]++];
}

}  // extern "C"
