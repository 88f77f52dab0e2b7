#include "wq_pyramid.h"

#include <memory>
#include <new>

#include "wq_parallel_rows.h"

namespace {

// The nine pixels around a reduce centre, as 32-bit integers.
struct Nine {
    int32_t ul, u, ur, l, c, r, dl, d, dr;
};

// 16-bit full kernel: each partial sum is shifted (floored) on its own.
inline int32_t short_full(const Nine& n) {
    const int32_t v =
        ((n.ul + n.ur + n.dl + n.dr) >> 4) + ((n.u + n.d + n.l + n.r) >> 3) + (n.c >> 2);
    return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

// Edge formula of a wrapped level's top or bottom row: the centre, three
// direct and two diagonal neighbours. Its weights sum to 0.99977, which the
// fusion's results carry.
inline double edge_value(int32_t diag2, int32_t direct3, int32_t c) {
    return double(diag2) / 12.0 + (double(direct3) * 0.1667 + double(c) * 0.333);
}

inline int32_t short_edge(int32_t diag2, int32_t direct3, int32_t c) {
    const double v = edge_value(diag2, direct3, c);
    return v >= 32767.0 ? 32767 : (v <= -32768.0 ? -32768 : int32_t(v));
}

// 8-bit full kernel: a remainder of exactly 8 rounds down.
inline int32_t uchar_full(const Nine& n) {
    const int32_t s = n.ul + n.ur + n.dl + n.dr + 2 * (n.u + n.d + n.l + n.r) + 4 * n.c;
    const int32_t v = (s >> 4) + ((s & 15) > 8 ? 1 : 0);
    return v > 255 ? 255 : v;
}

inline int32_t uchar_edge(int32_t diag2, int32_t direct3, int32_t c) {
    const float f = float(edge_value(diag2, direct3, c));
    const double v = double(f) + 0.5;
    return v >= 255.0 ? 255 : (v <= 0.0 ? 0 : int32_t(v));
}

// Reduce of one level. NC is the channel count when it is known at compile
// time (1 or 3, the fusion's), 0 for any other count (taken from `channels`).
template <typename T, int32_t (*Full)(const Nine&), int32_t (*Edge)(int32_t, int32_t, int32_t),
          int NC>
void reduce_level(int64_t W, int32_t H, int64_t w, int64_t h, int64_t channels, int32_t wrap,
                  const T* src, T* dst, int64_t j0, int64_t j1) {
    const int64_t c = NC ? NC : channels, rowLen = W * c;
    const bool oddH = (H & 1) != 0;
    for (int64_t j = j0; j < j1; ++j) {
        const int64_t cy = 2 * j;
        const bool noUp = cy == 0;
        const bool noDown = j == h - 1 && oddH;
        const T* rc = src + cy * rowLen;
        const T* ru = noUp ? rc : rc - rowLen;
        const T* rd = noDown ? rc : rc + rowLen;
        // A level of one row lacks both neighbours; the edge formula needs
        // one of them, so such a row repeats itself as without wrap.
        const bool edgeRow = wrap && (noUp != noDown);
        T* out = dst + j * w * c;
        for (int64_t i = 0; i < w; ++i) {
            const int64_t cx = 2 * i;
            const int64_t lx = cx > 0 ? cx - 1 : (wrap ? W - 1 : cx);
            const int64_t rx = cx + 1 < W ? cx + 1 : (wrap ? 0 : cx);
            const int64_t oc = cx * c, ol = lx * c, orr = rx * c;
            for (int64_t k = 0; k < c; ++k) {
                const Nine n{ru[ol + k],  ru[oc + k], ru[orr + k], rc[ol + k], rc[oc + k],
                             rc[orr + k], rd[ol + k], rd[oc + k],  rd[orr + k]};
                int32_t v;
                if (!edgeRow) {
                    v = Full(n);
                } else if (noUp) {
                    v = Edge(n.dl + n.dr, n.l + n.r + n.d, n.c);
                } else {
                    v = Edge(n.ul + n.ur, n.l + n.r + n.u, n.c);
                }
                out[i * c + k] = T(v);
            }
        }
    }
}

template <typename T, int32_t (*Full)(const Nine&), int32_t (*Edge)(int32_t, int32_t, int32_t)>
int32_t reduce(int32_t W, int32_t H, int32_t w, int32_t h, int32_t channels, int32_t wrap,
               int64_t srcOffset, int64_t dstOffset, T* base, int threads = 1) {
    if (!base || W < 1 || H < 1 || w < 1 || h < 1 || channels < 1) return 0;
    if (srcOffset < 0 || dstOffset < 0) return 0;
    // Larger destinations would read rows and columns the source lacks.
    if (int64_t(w) > (int64_t(W) + 1) / 2 || int64_t(h) > (int64_t(H) + 1) / 2) return 0;
    const T* src = base + srcOffset;
    T* dst = base + dstOffset;
    // Each destination row reads only source rows, which no band writes.
    threads = tv::threads_for(threads, int64_t(w) * h, tv::kLevelPixelsPerThread);
    tv::parallel_rows(threads, 0, h, [&](int64_t j0, int64_t j1) {
        if (channels == 1)
            reduce_level<T, Full, Edge, 1>(W, H, w, h, 1, wrap, src, dst, j0, j1);
        else if (channels == 3)
            reduce_level<T, Full, Edge, 3>(W, H, w, h, 3, wrap, src, dst, j0, j1);
        else
            reduce_level<T, Full, Edge, 0>(W, H, w, h, channels, wrap, src, dst, j0, j1);
    });
    const int32_t rows = h - (H & 1);
    return rows >= 2 ? rows : 1;
}

enum class ExpandOp { Set, Subtract, Subtract128 };

template <ExpandOp Op, typename F>
inline void apply(F& f, int32_t e) {
    if constexpr (Op == ExpandOp::Set) {
        f = F(e);
    } else if constexpr (Op == ExpandOp::Subtract) {
        f = F(int32_t(f) - e);
    } else {
        f = F(int32_t(f) - 128 * e);
    }
}

// Expand of one level with NC channels. The right neighbour column of the
// last coarse column is the row's first (wrap) or the column itself; with
// the lower row taken as the row itself at the last coarse row, the lower
// right pixel then follows the border rules without further tests (R at the
// last row, the next row's first pixel or D at the last column).
template <typename C, typename F, ExpandOp Op, int NC>
void expand_level_pixels(int64_t W, int64_t w, int64_t h, int32_t wrap, const C* coarse, F* fine,
                         int64_t y0, int64_t y1) {
    const int64_t coarseRow = w * NC;
    const int64_t pairs = W >> 1;  // fine columns 2 cx and 2 cx + 1 both inside
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t cy = y >> 1;
        const C* rc = coarse + cy * coarseRow;
        const C* rd = cy == h - 1 ? rc : rc + coarseRow;
        F* out = fine + y * W * NC;
        const bool oddRow = (y & 1) != 0;
        for (int64_t cx = 0; cx <= pairs; ++cx) {
            const int64_t x = 2 * cx;
            if (x >= W) break;
            const int64_t rx = cx + 1 < w ? cx + 1 : (wrap ? 0 : cx);
            const C* pc = rc + cx * NC;
            const C* pr = rc + rx * NC;
            F* o = out + x * NC;
            const bool second = x + 1 < W;
            if (!oddRow) {
                for (int k = 0; k < NC; ++k) {
                    const int32_t vc = pc[k], vr = pr[k];
                    apply<Op>(o[k], vc);
                    if (second) apply<Op>(o[NC + k], (vc + vr) >> 1);
                }
            } else {
                const C* pd = rd + cx * NC;
                const C* pdr = rd + rx * NC;
                for (int k = 0; k < NC; ++k) {
                    const int32_t vc = pc[k], vr = pr[k], vd = pd[k], vdr = pdr[k];
                    apply<Op>(o[k], (vc + vd) >> 1);
                    if (second) apply<Op>(o[NC + k], (vc + vr + vd + vdr) >> 2);
                }
            }
        }
    }
}

// Expand of one level with NC channels, through the horizontal pair sums of
// a coarse row: S[x] = 2 C for even x and C + R for odd x, R the next
// coarse column (the row's first with wrap, else the column itself at the
// last one). A fine pixel of an even row is S >> 1 (C, or (C + R) >> 1);
// of an odd row, (S(row) + S(row below)) >> 2, which is (C + D) >> 1 for even
// x (2 (C + D) >> 2 floors alike) and (C + R + D + DR) >> 2 for odd x; the
// last coarse row is its own row below. The same values as pixel by pixel,
// in loops the compiler can run on vectors.
template <typename C, int NC>
void pair_sums(int64_t W, int64_t w, int32_t wrap, const C* row, int32_t* S) {
    const int64_t pairs = W >> 1;  // fine columns 2 cx and 2 cx + 1 both inside
    for (int64_t cx = 0; cx < pairs; ++cx) {
        const int64_t rx = cx + 1 < w ? cx + 1 : (wrap ? 0 : cx);
        for (int k = 0; k < NC; ++k) {
            const int32_t vc = row[cx * NC + k];
            S[2 * cx * NC + k] = 2 * vc;
            S[(2 * cx + 1) * NC + k] = vc + int32_t(row[rx * NC + k]);
        }
    }
    if (W & 1)
        for (int k = 0; k < NC; ++k) S[(W - 1) * NC + k] = 2 * int32_t(row[pairs * NC + k]);
}

template <typename C, typename F, ExpandOp Op, int NC>
void expand_level(int64_t W, int64_t w, int64_t h, int32_t wrap, const C* coarse, F* fine,
                  int64_t y0, int64_t y1) {
    const int64_t coarseRow = w * NC, n = W * NC;
    std::unique_ptr<int32_t[]> sums(new (std::nothrow) int32_t[size_t(2 * n)]);
    if (!sums) {
        expand_level_pixels<C, F, Op, NC>(W, w, h, wrap, coarse, fine, y0, y1);
        return;
    }
    int32_t* Sa = sums.get();      // pair sums of coarse row `rowA`
    int32_t* Sb = sums.get() + n;  // of coarse row `rowB`
    int64_t rowA = -1, rowB = -1;
    auto sumsOf = [&](int64_t cy) -> const int32_t* {
        if (cy == rowA) return Sa;
        if (cy == rowB) return Sb;
        // Replace the row not asked for next: rows are asked in order.
        if (rowA < rowB) {
            pair_sums<C, NC>(W, w, wrap, coarse + cy * coarseRow, Sa);
            rowA = cy;
            return Sa;
        }
        pair_sums<C, NC>(W, w, wrap, coarse + cy * coarseRow, Sb);
        rowB = cy;
        return Sb;
    };
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t cy = y >> 1;
        F* out = fine + y * n;
        if ((y & 1) == 0) {
            const int32_t* S = sumsOf(cy);
            for (int64_t i = 0; i < n; ++i) apply<Op>(out[i], S[i] >> 1);
        } else {
            const int64_t cd = cy == h - 1 ? cy : cy + 1;
            const int32_t* S0 = sumsOf(cy);
            const int32_t* S1 = sumsOf(cd);
            for (int64_t i = 0; i < n; ++i) apply<Op>(out[i], (S0[i] + S1[i]) >> 2);
        }
    }
}

template <typename C, typename F, ExpandOp Op>
int32_t expand(int32_t W, int32_t H, int32_t w, int32_t h, int32_t channels, int32_t wrap,
               const C* coarse, F* fine, int threads = 1) {
    if (channels != 1 && channels != 3) return -1;
    if (!coarse || !fine || W < 0 || H < 0 || w < 0 || h < 0) return -1;
    if (H == 0) return 0;
    if (int64_t(w) < (int64_t(W) + 1) / 2 || int64_t(h) < (int64_t(H) + 1) / 2) return -1;
    // Each fine row is written from the coarse level only.
    threads = tv::threads_for(threads, int64_t(W) * H, tv::kLevelPixelsPerThread);
    tv::parallel_rows(threads, 0, H, [&](int64_t y0, int64_t y1) {
        if (channels == 1)
            expand_level<C, F, Op, 1>(W, w, h, wrap, coarse, fine, y0, y1);
        else
            expand_level<C, F, Op, 3>(W, w, h, wrap, coarse, fine, y0, y1);
    });
    return H;
}

}  // namespace

extern "C" {

int32_t wq_short_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t channels, int32_t wrap, int64_t srcOffset, int64_t dstOffset,
                            int16_t* base) {
    return reduce<int16_t, short_full, short_edge>(srcW, srcH, dstW, dstH, channels, wrap,
                                                   srcOffset, dstOffset, base);
}

int32_t wq_uchar_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                            int32_t channels, int32_t wrap, int64_t srcOffset, int64_t dstOffset,
                            uint8_t* base) {
    return reduce<uint8_t, uchar_full, uchar_edge>(srcW, srcH, dstW, dstH, channels, wrap,
                                                   srcOffset, dstOffset, base);
}

int32_t wq_short_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                          int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine) {
    return expand<int16_t, int16_t, ExpandOp::Set>(fineW, fineH, coarseW, coarseH, channels, wrap,
                                                   coarse, fine);
}

int32_t wq_short_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                      int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine) {
    return expand<int16_t, int16_t, ExpandOp::Subtract>(fineW, fineH, coarseW, coarseH, channels,
                                                        wrap, coarse, fine);
}

int32_t wq_uchar_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                      int32_t channels, int32_t wrap, const uint8_t* coarse, int16_t* fine) {
    return expand<uint8_t, int16_t, ExpandOp::Subtract128>(fineW, fineH, coarseW, coarseH, channels,
                                                           wrap, coarse, fine);
}

int32_t wq_uchar_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                          int32_t channels, int32_t wrap, const uint8_t* coarse, uint8_t* fine) {
    return expand<uint8_t, uint8_t, ExpandOp::Set>(fineW, fineH, coarseW, coarseH, channels, wrap,
                                                   coarse, fine);
}

}  // extern "C"

namespace tv {

int32_t short_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t channels,
                         int32_t wrap, int64_t srcOffset, int64_t dstOffset, int16_t* base,
                         int threads) {
    return reduce<int16_t, short_full, short_edge>(srcW, srcH, dstW, dstH, channels, wrap,
                                                   srcOffset, dstOffset, base, threads);
}

int32_t uchar_downsample(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t channels,
                         int32_t wrap, int64_t srcOffset, int64_t dstOffset, uint8_t* base,
                         int threads) {
    return reduce<uint8_t, uchar_full, uchar_edge>(srcW, srcH, dstW, dstH, channels, wrap,
                                                   srcOffset, dstOffset, base, threads);
}

int32_t short_upsample(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH,
                       int32_t channels, int32_t wrap, const int16_t* coarse, int16_t* fine,
                       int threads) {
    return expand<int16_t, int16_t, ExpandOp::Set>(fineW, fineH, coarseW, coarseH, channels, wrap,
                                                   coarse, fine, threads);
}

int32_t short_diff(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH, int32_t channels,
                   int32_t wrap, const int16_t* coarse, int16_t* fine, int threads) {
    return expand<int16_t, int16_t, ExpandOp::Subtract>(fineW, fineH, coarseW, coarseH, channels,
                                                        wrap, coarse, fine, threads);
}

}  // namespace tv
