/*
 * Blends weighted photographs through pyramids packed finest level first in flat buffers.
 * fusion_blend takes one photograph: it reduces each level into the next, adds the weighted
 * difference between a level and its expanded coarser level to the accumulator, then adds the last
 * level as a weighted low pass. fusion_collapse afterwards walks from the coarsest detail level to
 * the finest, overwriting the accumulator with rebuilt pixels until level 0 goes to the output. It
 * reads detail as offset by 32767, so the accumulator's detail levels must start at that value and
 * its low pass at zero. fusion_gauss builds a one-channel pyramid in the layout fusion_blend
 * expects of weights.
 */
#include "wq_fusion_pyramid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "wq_parallel_rows.h"
#include "wq_log.h"

namespace {

// Kernel for a pixel with all eight neighbours: 1/4 of the centre, 1/8 of each side neighbour
// (summed in dir) and 1/16 of each diagonal one (summed in diag), which adds up to 1.
template <typename T>
T reduce_interior(T c, double dir, double diag);
// Each term is truncated before the addition, so a flat area of 255 gives 63 + 127 + 63 = 253.
// reduce_inner truncates the same way; the two must stay in step or the fast columns would differ
// from the rest.
template <>
uint8_t reduce_interior<uint8_t>(uint8_t c, double dir, double diag) {
    return static_cast<uint8_t>(c / 4 + (static_cast<int64_t>(dir) >> 3) +
                                (static_cast<int64_t>(diag) >> 4));
}
template <>
uint16_t reduce_interior<uint16_t>(uint16_t c, double dir, double diag) {
    return static_cast<uint16_t>(c / 4 + (static_cast<int64_t>(dir) >> 3) +
                                 (static_cast<int64_t>(diag) >> 4));
}
template <>
float reduce_interior<float>(float c, double dir, double diag) {
    return static_cast<float>(0.25 * c + 0.125 * dir + 0.0625 * diag);
}

// Kernel for a pixel missing neighbours on one axis only, which leaves three side and two diagonal
// neighbours. The weights add up to about 0.9998, so with integer truncation a flat 100 gives
// 16.67 + 50.01 + 33.3 = 99.98, stored as 99.
template <typename T>
T reduce_edge(T c, double dir, double diag) {
    const double v = diag / 12.0 + dir * 0.1667 + c * 0.333;
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(v);
    else
        return static_cast<T>(static_cast<int64_t>(v));
}

// Kernel for a pixel missing a neighbour on both axes. Two side neighbours remain at 1/4 each
// beside half the centre; the single diagonal neighbour is not used. A flat 255 gives 127 + 127 =
// 254 in integers.
template <typename T>
T reduce_corner(T c, double dir) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(0.5 * c + 0.25 * dir);
    else
        return static_cast<T>(c / 2 + (static_cast<int64_t>(dir) >> 2));
}

// An integer pixel with all eight neighbours: the sums the double
// formula adds are whole numbers far below 2^53, so adding them as integers
// gives the same value.
template <typename T, int C>
void reduce_inner(const T* up, const T* mid, const T* down, T* out, int32_t x0, int32_t x1,
                  int32_t c) {
    // A non-zero C fixes the channel count at compile time, so the inner loop has a constant
    // length; C = 0 falls back to the run-time c.
    const int32_t n = C ? C : c;
    for (int32_t x = x0; x < x1; ++x) {
        const int64_t o = int64_t(2 * x) * n;
        for (int32_t ch = 0; ch < n; ++ch) {
            // Offsets l and r reach one pixel to either side without a check, so the caller must
            // keep x0 at 1 or more and 2 x + 1 inside the row for the last x.
            const int64_t l = o - n + ch, m = o + ch, r = o + n + ch;
            const int64_t dir = int64_t(mid[l]) + mid[r] + up[m] + down[m];
            const int64_t diag = int64_t(up[l]) + up[r] + down[l] + down[r];
            out[int64_t(x) * n + ch] = T(mid[m] / 4 + (dir >> 3) + (diag >> 4));
        }
    }
}

// Fills rows y0 .. y1 - 1 of the coarse level d from the fine level s, coarse pixel (x, y) being
// centred on fine pixel (2 x, 2 y). Only those rows of d are written, so separate row ranges can
// run at the same time as long as s and d do not overlap.
template <typename T>
void reduce(int32_t wl, int32_t hl, int32_t wl1, int32_t c, int32_t panorama, const T* s, T* d,
            int64_t y0, int64_t y1) {
    for (int32_t y = int32_t(y0); y < y1; ++y) {
        const int32_t cy = 2 * y;
        const bool hasUp = cy > 0, hasDown = cy + 1 < hl;
        // Columns 1 .. inner - 1 have both neighbours (2 x + 1 < wl) without
        // wrapping.
        const int32_t inner = std::min(wl1, wl / 2);
        // An empty range (0, 0) means the general loop below handles the whole row, as it does for
        // float samples and for rows lacking a neighbour above or below.
        int32_t skipFrom = 0, skipTo = 0;
        if constexpr (!std::is_floating_point_v<T>) {
            if (hasUp && hasDown && inner > 1) {
                const int64_t row = int64_t(wl) * c;
                const T* mid = s + cy * row;
                T* out = d + int64_t(y) * wl1 * c;
                if (c == 3)
                    reduce_inner<T, 3>(mid - row, mid, mid + row, out, 1, inner, c);
                else if (c == 1)
                    reduce_inner<T, 1>(mid - row, mid, mid + row, out, 1, inner, c);
                else
                    reduce_inner<T, 0>(mid - row, mid, mid + row, out, 1, inner, c);
                skipFrom = 1;
                skipTo = inner;
            }
        }
        for (int32_t x = 0; x < wl1; ++x) {
            if (x == skipFrom && skipTo > skipFrom) {
                // The loop's own increment then lands on skipTo, the first column reduce_inner did
                // not write.
                x = skipTo - 1;
                continue;
            }
            const int32_t cx = 2 * x;
            int32_t lx = cx - 1, rx = cx + 1;
            // -1 marks a missing neighbour; a panorama wraps to the opposite side instead. With an
            // even wl the last centre is at most wl - 2 and has a right neighbour, so only an odd
            // wl can reach rx = wl.
            if (lx < 0) lx = panorama ? wl - 1 : -1;
            if (rx >= wl) rx = panorama ? 0 : -1;
            const bool hasL = lx >= 0, hasR = rx >= 0;
            // fusion_reduce demands at least 2 pixels each way, so an axis can lack one neighbour
            // but not both. That is what lets the edge and corner kernels use fixed weights.
            const bool rowMissing = !hasUp || !hasDown, colMissing = !hasL || !hasR;
            for (int32_t ch = 0; ch < c; ++ch) {
                auto at = [&](int32_t xx, int32_t yy) -> double {
                    return static_cast<double>(s[(int64_t(yy) * wl + xx) * c + ch]);
                };
                const T centre = s[(int64_t(cy) * wl + cx) * c + ch];
                double dir = 0, diag = 0;
                if (hasL) dir += at(lx, cy);
                if (hasR) dir += at(rx, cy);
                if (hasUp) dir += at(cx, cy - 1);
                if (hasDown) dir += at(cx, cy + 1);
                if (hasUp && hasL) diag += at(lx, cy - 1);
                if (hasUp && hasR) diag += at(rx, cy - 1);
                if (hasDown && hasL) diag += at(lx, cy + 1);
                if (hasDown && hasR) diag += at(rx, cy + 1);
                T v;
                if (!rowMissing && !colMissing)
                    v = reduce_interior<T>(centre, dir, diag);
                else if (rowMissing && colMissing)
                    v = reduce_corner<T>(centre, dir);
                else
                    v = reduce_edge<T>(centre, dir, diag);
                d[(int64_t(y) * wl1 + x) * c + ch] = v;
            }
        }
    }
}

// A coarse level to expand; neighbours outside the level repeat the border
// except across the panorama wrap.
struct Expander {
    // First sample of the coarse level, borrowed from the caller's buffer.
    const uint16_t* coarse;
    int32_t w1, h1, c, panorama;

    // Valid for a column at most one step outside the level, which is all the expansion asks for.
    // Rows are clamped even in a panorama, as the wrap is horizontal only.
    int32_t col(int32_t x) const {
        if (x < 0) return panorama ? w1 - 1 : 0;
        if (x >= w1) return panorama ? 0 : w1 - 1;
        return x;
    }
    int32_t row(int32_t y) const { return y < 0 ? 0 : (y >= h1 ? h1 - 1 : y); }
};

// Expansion at fine pixel (x, y): the clamped coarse rows of a fine row
// (ExpandRow) and the coarse columns of a fine pixel (ExpandCols) are worked
// out once and serve every channel (expand_at).
struct ExpandRow {
    const uint16_t* up;    // coarse row j - 1 (clamped)
    const uint16_t* mid;   // row j
    const uint16_t* down;  // row j + 1 (clamped)
    bool yo;

    // Fine row y sits on coarse row y / 2 when even and halfway to the next when odd: y = 5 gives
    // j = 2 with yo set, so rows 2 and 3 weigh most.
    ExpandRow(const Expander& e, int32_t y) {
        const int32_t j = y >> 1;
        const int64_t stride = int64_t(e.w1) * e.c;
        up = e.coarse + e.row(j - 1) * stride;
        mid = e.coarse + e.row(j) * stride;
        down = e.coarse + e.row(j + 1) * stride;
        yo = y & 1;
    }
};

struct ExpandCols {
    int64_t l, c, r;  // sample offsets of coarse columns i - 1, i, i + 1 (clamped or wrapped)
    bool xo;

    // The offsets already include the channel count, so expand_at only adds ch. Fine column 0 gets
    // l = 0 when clamped, or the last coarse column in a panorama.
    ExpandCols(const Expander& e, int32_t x) {
        const int32_t i = x >> 1;
        l = int64_t(e.col(i - 1)) * e.c;
        c = int64_t(e.col(i)) * e.c;
        r = int64_t(e.col(i + 1)) * e.c;
        xo = x & 1;
    }
};

// Picks one of four formulas by the parity of the fine column and row. In each the weights add up
// to 1; a flat 100 at an odd row and even column gives (6 x 200 + 400) >> 4 = 100.
inline int32_t expand_at(const ExpandRow& R, const ExpandCols& C, int32_t ch) {
    auto at = [&](const uint16_t* row, int64_t col) -> int64_t { return row[col + ch]; };
    if (!C.xo && !R.yo) {
        // Both coordinates even: the fine pixel lies on a coarse one, and all nine coarse samples
        // around it count. These factors are not exact binary fractions, so this case stays in
        // double; expand_row repeats the expression and has to keep giving the same truncated
        // result.
        const double dir =
            double(at(R.mid, C.l) + at(R.mid, C.r) + at(R.up, C.c) + at(R.down, C.c));
        const double diag =
            double(at(R.up, C.l) + at(R.up, C.r) + at(R.down, C.l) + at(R.down, C.r));
        return static_cast<int32_t>(0.5626 * double(at(R.mid, C.c)) + 0.09375 * dir +
                                    0.0156 * diag);
    }
    if (C.xo && R.yo)
        return static_cast<int32_t>(
            (at(R.mid, C.c) + at(R.mid, C.r) + at(R.down, C.c) + at(R.down, C.r)) >> 2);
    // 0.375 a + 0.0625 b, both factors powers of two apart: (6 a + b) / 16
    // exactly, and the sums are not negative, so the shift rounds as the
    // cast of the double did.
    if (R.yo)
        return static_cast<int32_t>((6 * (at(R.mid, C.c) + at(R.down, C.c)) + at(R.mid, C.l) +
                                     at(R.mid, C.r) + at(R.down, C.l) + at(R.down, C.r)) >>
                                    4);
    return static_cast<int32_t>((6 * (at(R.mid, C.c) + at(R.mid, C.r)) + at(R.up, C.c) +
                                 at(R.down, C.c) + at(R.up, C.r) + at(R.down, C.r)) >>
                                4);
}

// Values of a row's expansion worked out at a time, in a buffer on the
// stack.
constexpr int32_t kChunkValues = 1024;

// The expansion of fine pixels x0 .. x1 - 1 of a row into ex (n values a
// pixel, x0's first), the values expand_at gives: the columns with both
// coarse neighbours inside the level each by its parity's formula, the
// others through expand_at. NC is the channel count when known (3), else 0.
template <int NC>
void expand_row(const Expander& E, const ExpandRow& er, int32_t x0, int32_t x1, int32_t spp,
                int32_t* ex) {
    const int32_t n = NC ? NC : spp;
    for (int32_t x = x0; x < x1; ++x) {
        int32_t* e = ex + int64_t(x - x0) * n;
        const int32_t i = x >> 1;
        // The first and last coarse columns need clamping or wrapping, which ExpandCols does.
        // Without this test M[ch - n] or M[ch + n] would read a neighbouring row or outside the
        // level. A level one or two columns wide takes this path throughout.
        if (i < 1 || i + 1 >= E.w1) {
            const ExpandCols ec(E, x);
            for (int32_t ch = 0; ch < n; ++ch) e[ch] = expand_at(er, ec, ch);
            continue;
        }
        const uint16_t* U = er.up + int64_t(i) * n;
        const uint16_t* M = er.mid + int64_t(i) * n;
        const uint16_t* D = er.down + int64_t(i) * n;
        for (int32_t ch = 0; ch < n; ++ch) {
            const int64_t ml = M[ch - n], mc = M[ch], mr = M[ch + n];
            const int64_t uc = U[ch], ur = U[ch + n], dc = D[ch], dr = D[ch + n];
            if (!(x & 1) && !er.yo) {
                const double dir = double(ml + mr + uc + dc);
                const double diag = double(U[ch - n] + ur + D[ch - n] + dr);
                e[ch] = static_cast<int32_t>(0.5626 * double(mc) + 0.09375 * dir + 0.0156 * diag);
            } else if (!er.yo) {
                e[ch] = static_cast<int32_t>((6 * (mc + mr) + uc + dc + ur + dr) >> 4);
            } else if (!(x & 1)) {
                e[ch] = static_cast<int32_t>((6 * (mc + dc) + ml + mr + D[ch - n] + dr) >> 4);
            } else {
                e[ch] = static_cast<int32_t>((mc + mr + dc + dr) >> 2);
            }
        }
    }
}

// Calls body(x0, x1, ex) for the row's pixels a few hundred at a time, ex
// holding their expansion.
template <typename Body>
void expanded_chunks(const Expander& E, const ExpandRow& er, int32_t wl, Body&& body) {
    int32_t stack[kChunkValues];
    const int32_t n = E.c;
    std::vector<int32_t> wide;  // a pixel of more channels than the stack buffer holds
    if (n > kChunkValues) wide.resize(size_t(n));
    int32_t* ex = wide.empty() ? stack : wide.data();
    // Whole pixels only: with 3 channels a chunk is 341 pixels, or 1023 values. Above 1024
    // channels the division gives 0, so the chunk is raised to the single pixel that wide holds.
    // The channel count must be at least 1.
    const int32_t chunk = std::max(1, kChunkValues / n);
    for (int32_t x0 = 0; x0 < wl; x0 += chunk) {
        const int32_t x1 = std::min(wl, x0 + chunk);
        if (n == 3)
            expand_row<3>(E, er, x0, x1, n, ex);
        else
            expand_row<0>(E, er, x0, x1, n, ex);
        body(x0, x1, ex);
    }
}

// One row of a photograph's weighted detail added into the accumulator:
// acc += (fine - expansion) x weight x 2^-bits, limited to 0 .. 65535. The
// product is exact in a double (at most 34 significant bits) and its cast
// truncates toward zero, as the integer division does. WT is the weight
// type (8 or 16 bits).
template <typename WT>
void add_row(const Expander& E, const ExpandRow& er, int32_t wl, const WT* wrow,
             const uint16_t* fine, uint16_t* acc) {
    // 256 for 8-bit weights and 65536 for 16-bit ones, so even the largest weight stays just below
    // 1.
    constexpr int64_t unit = int64_t(1) << (8 * sizeof(WT));
    const int32_t n = E.c;
    expanded_chunks(E, er, wl, [&](int32_t x0, int32_t x1, const int32_t* ex) {
        for (int32_t x = x0; x < x1; ++x) {
            const int64_t W = wrow[x];
            if (W == 0) continue;  // adds (int)0 to every sample
            const int64_t o = int64_t(x) * n;
            const int32_t* e = ex + int64_t(x - x0) * n;
            for (int32_t ch = 0; ch < n; ++ch) {
                const int32_t diff = int32_t(fine[o + ch]) - e[ch];
                // Division rather than a shift, because diff can be negative: -3 with weight 128
                // of 256 gives -384 / 256 = -1, where a shift would give -2. The limit applies at
                // each photograph's addition, not once at the end.
                const int64_t a = int64_t(acc[o + ch]) + int64_t(diff) * W / unit;
                acc[o + ch] = static_cast<uint16_t>(a < 0 ? 0 : (a > 65535 ? 65535 : a));
            }
        }
    });
}

inline double weight_at(const void* base, int64_t index, int32_t bits) {
    return bits == 8 ? static_cast<const uint8_t*>(base)[index]
                     : static_cast<const uint16_t*>(base)[index];
}

// Reads count weight samples at sample offset `offset` of the file into dst.
int32_t read_weights(FILE* f, int64_t offset, int64_t count, int32_t bits, void* dst,
                     const char* what) {
    // Offsets and counts are in samples, so they are scaled to bytes here. A failed seek or a
    // short read gives -3, and a short read may already have changed part of dst.
    const int32_t bytes = bits / 8;
    if (fseeko(f, offset * bytes, SEEK_SET) != 0) return -3;
    const size_t got = fread(dst, size_t(bytes), size_t(count), f);
    if (got != size_t(count)) {
        wq_log("%s - returned %d instead of %d\n", what, static_cast<int>(got),
               static_cast<int>(count));
        return -3;
    }
    return 1;
}

}  // namespace

extern "C" {

// Number of detail levels for the smaller side: the whole part of its base-2 logarithm, minus 1. A
// side of 1000 gives 9 - 1 = 8, or 7 with 32-bit output. A side of 1 gives -1, which fusion_blend
// refuses, and sides of 2 or 3 give 0.
int32_t fusion_levels(int32_t w, int32_t h, int32_t outBits) {
    const int32_t m = w < h ? w : h;
    if (m < 1) return 0;
    // Rounding to float before truncating lets a quotient that falls a hair below a whole number
    // still count as that number, which matters for exact powers of two.
    int32_t L = static_cast<int32_t>(static_cast<float>(std::log(double(m)) / std::log(2.0))) - 1;
    if (L > 6 && outBits == 32) --L;
    return L;
}

// Samples, not bytes, that precede a level, with c samples a pixel. Sizes halve rounding up: 5 x 3
// with one channel puts level 1 (3 x 2) at 15 and level 2 at 15 + 6 = 21. Every other halving here
// must round the same way or the levels would no longer line up.
int64_t fusion_level_offset(int32_t w, int32_t h, int32_t c, int32_t level) {
    int64_t off = 0, wl = w, hl = h;
    for (int32_t l = 0; l < level; ++l) {
        off += wl * hl * c;
        wl = wl / 2 + wl % 2;
        hl = hl / 2 + hl % 2;
    }
    return off;
}

}  // extern "C"

namespace tv {

// Builds one level from the previous one inside the same buffer. Both offsets count samples of the
// given depth, not bytes, and the two levels must not overlap. Returns 1, or -1 when an argument
// is refused before anything is written.
int32_t fusion_reduce(int32_t threads, int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t c,
                      int32_t depth, int32_t panorama, int64_t srcOffset, int64_t dstOffset,
                      void* buffer) {
    if (!buffer) return -1;
    if (wl < 2 || hl < 2 || wl1 < 1 || hl1 < 1 || c < 1) return -1;
    // Keeps every centre 2 x and 2 y inside the fine level: with wl = 5 the coarse width may be at
    // most 3, whose last centre is column 4.
    if (wl1 > wl / 2 + wl % 2 || hl1 > hl / 2 + hl % 2) return -1;
    if (depth != 8 && depth != 16 && depth != 32) return -1;
    if (srcOffset < 0 || dstOffset < 0) return -1;
    threads = threads_for(threads, int64_t(wl1) * hl1, kLevelPixelsPerThread);
    parallel_rows(threads, 0, hl1, [&](int64_t y0, int64_t y1) {
        if (depth == 8) {
            auto* b = static_cast<uint8_t*>(buffer);
            reduce<uint8_t>(wl, hl, wl1, c, panorama, b + srcOffset, b + dstOffset, y0, y1);
        } else if (depth == 16) {
            auto* b = static_cast<uint16_t*>(buffer);
            reduce<uint16_t>(wl, hl, wl1, c, panorama, b + srcOffset, b + dstOffset, y0, y1);
        } else {
            auto* b = static_cast<float*>(buffer);
            reduce<float>(wl, hl, wl1, c, panorama, b + srcOffset, b + dstOffset, y0, y1);
        }
    });
    return 1;
}

// Reduces level after level in one buffer, which needs room for the original and all reduced
// levels. A level narrower or lower than 2 pixels makes fusion_reduce fail, so too many levels
// give -1 after the earlier ones have been written. With no levels the buffer is left alone.
int32_t fusion_gauss(int32_t threads, int32_t levels, int32_t w, int32_t h, int32_t depth,
                     int32_t panorama, void* buffer) {
    int32_t wl = w, hl = h;
    int64_t off = 0;
    for (int32_t l = 0; l < levels; ++l) {
        const int32_t wl1 = wl / 2 + wl % 2, hl1 = hl / 2 + hl % 2;
        const int64_t next = off + int64_t(wl) * hl;
        if (fusion_reduce(threads, wl, hl, wl1, hl1, 1, depth, panorama, off, next, buffer) < 0)
            return -1;
        off = next;
        wl = wl1;
        hl = hl1;
    }
    return levels;
}

// Adds one level of weighted detail to the accumulator. The coarser image level must already have
// been reduced, since the detail is measured against its expansion. Returns hl, or -3 when a
// weight row cannot be read; rows before it have then been added already.
int32_t fusion_add_level(int32_t threads, int32_t wl, int32_t hl, int32_t wl1, int32_t hl1,
                         int32_t spp, const Fusion22Level* lv) {
    const Expander E{lv->image + lv->nextOffset, wl1, hl1, spp, lv->panorama};
    const uint16_t* fine = lv->image + lv->levelOffset;
    uint16_t* acc = lv->acc + lv->levelOffset;
    // wbase is the sample position of the row's first weight within wrow: the full offset for
    // weights in memory, 0 for a row just read into rowBuffer.
    auto row = [&](int32_t y, const void* wrow, int64_t wbase) {
        const ExpandRow er(E, y);
        uint16_t* accRow = acc + int64_t(y) * wl * spp;
        const uint16_t* fineRow = fine + int64_t(y) * wl * spp;
        if (lv->weightBits == 8)
            add_row(E, er, wl, static_cast<const uint8_t*>(wrow) + wbase, fineRow, accRow);
        else
            add_row(E, er, wl, static_cast<const uint16_t*>(wrow) + wbase, fineRow, accRow);
    };
    // With the weights in memory each row touches only its own part of the accumulator, so rows
    // can be shared among threads.
    if (!lv->readRows) {
        threads = threads_for(threads, int64_t(wl) * hl, kLevelPixelsPerThread);
        parallel_rows(threads, 0, hl, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y)
                row(int32_t(y), lv->weights, lv->weightOffset + y * wl);
        });
        return hl;
    }
    // Rows run one after another here, because they share the file position and a rowBuffer that
    // must hold wl weights.
    for (int32_t y = 0; y < hl; ++y) {
        if (read_weights(lv->weightFile, lv->weightOffset + int64_t(y) * wl, wl, lv->weightBits,
                         lv->rowBuffer, "could not read fpPyramPoids") < 0)
            return -3;
        row(y, lv->rowBuffer, 0);
    }
    return hl;
}

// Weights come from weightPyramid when given, otherwise from weightFile, where rowBuffer is needed
// too. image needs room for levels 0 .. L, as its reduced levels are written behind the
// photograph; in file mode the photograph itself is overwritten by weights. Returns the low-pass
// sample count, -1 for refused arguments or a failed reduction, -16 for an unsupported pyramid
// depth and -3 for a failed read. A failure part way leaves the finer levels already added to acc.
int32_t fusion_blend(int32_t threads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t pyrBits,
                     int32_t weightBits, int32_t panorama, const void* weightPyramid,
                     FILE* weightFile, void* rowBuffer, uint16_t* image, uint16_t* acc) {
    if (!weightPyramid && !weightFile) return -1;
    if (weightFile && !weightPyramid && !rowBuffer) return -1;
    if (!image || !acc) return -1;
    if (L < 0 || w < 1 || h < 1 || spp < 1) return -1;
    if (weightBits != 8 && weightBits != 16) return -1;
    if (pyrBits != 16) return -16;
    const bool fromFile = weightPyramid == nullptr;
    // The weight levels read from the file borrow level 0 of the photograph,
    // which only a pyramid with at least one detail level has finished with.
    if (fromFile && L < 1) return -1;
    int32_t wl = w, hl = h;
    for (int32_t l = 0; l < L; ++l) {
        const int32_t wl1 = wl / 2 + wl % 2, hl1 = hl / 2 + hl % 2;
        const int64_t off = fusion_level_offset(w, h, spp, l);
        const int64_t next = off + int64_t(wl) * hl * spp;
        // Must precede fusion_add_level, which expands the level written here.
        if (fusion_reduce(threads, wl, hl, wl1, hl1, spp, 16, panorama, off, next, image) < 0)
            return -1;
        // The values are matched by position, so their order has to follow the field order of
        // Fusion22Level. The weight offset is computed with one channel, as a pixel has a single
        // weight for all its samples.
        Fusion22Level lv{weightBits, panorama,  0,
                         weightFile, rowBuffer, fusion_level_offset(w, h, 1, l),
                         off,        next,      weightPyramid,
                         image,      acc};
        if (fromFile) {
            // At level 0 the photograph is still being read as the fine level, so its room cannot
            // be borrowed yet and the weights come in row by row.
            if (l == 0) {
                lv.readRows = 1;
            } else {
                // Level 0 of the photograph is no longer needed: its room takes this weight level.
                if (read_weights(weightFile, lv.weightOffset, int64_t(wl) * hl, weightBits, image,
                                 "could not read fpPyramPoids fusion22") < 0)
                    return -3;
                lv.weights = image;
                // The level was read to the start of image, so its position in the file no longer
                // applies.
                lv.weightOffset = 0;
            }
        }
        if (fusion_add_level(threads, wl, hl, wl1, hl1, spp, &lv) < 0) return -3;
        wl = wl1;
        hl = hl1;
    }
    // Low pass: the plain weighted sum.
    const int64_t off = fusion_level_offset(w, h, spp, L);
    int64_t woff = fusion_level_offset(w, h, 1, L);
    const void* wsrc = weightPyramid;
    if (fromFile) {
        if (read_weights(weightFile, woff, int64_t(wl) * hl, weightBits, image,
                         "could not read fpPyramPoids low pass") < 0)
            return -3;
        wsrc = image;
        woff = 0;
    }
    // Turns a stored weight into a fraction: 128 in 8 bits becomes 0.5, so a sample of 20000 adds
    // 10000.
    const double scale = std::ldexp(1.0, -weightBits);
    const int32_t channels = spp == 3 ? 3 : 1;
    // In file mode the weights lie at the image buffer's start; both are
    // only read here, so the pixels can go in any order.
    threads = threads_for(threads, int64_t(wl) * hl, kLevelPixelsPerThread);
    parallel_rows(threads, 0, int64_t(wl) * hl, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            const double W = weight_at(wsrc, woff + p, weightBits) * scale;
            for (int32_t ch = 0; ch < channels; ++ch) {
                const int64_t i = off + p * spp + ch;
                int64_t add = static_cast<int64_t>(image[i] * W);
                if (add < 0) add = 0;
                const int64_t a = acc[i] + add;
                acc[i] = static_cast<uint16_t>(a > 65535 ? 65535 : a);
            }
        }
    });
    return spp * wl * hl;
}

// Rebuilds level v in place as expanded level v + 1 plus boosted detail. Level v + 1 must already
// hold finished pixels, either the low pass or the result of the previous step, and a second run
// on the same level would take pixels for detail. With finalLevel set it also writes the output,
// where any outBits other than 16 is treated as 8.
int32_t fusion_collapse_step(int32_t threads, int32_t finalLevel, const float* param, int32_t L,
                             int32_t v, int32_t wv, int32_t hv, int32_t wv1, int32_t hv1,
                             int32_t spp, int32_t outBits, int32_t outStride, int32_t blueFirst,
                             int32_t pyrBits, int32_t panorama, int64_t offset, int64_t nextOffset,
                             uint16_t* acc, void* out) {
    if (pyrBits != 16) return -16;
    // Detail strength, so param must hold at least nine values. Up to 5 it acts equally on all
    // levels; above 5 finer levels get more and coarser ones less.
    const float s8 = param[8];
    float s = s8;
    if (s8 > 5) {
        // With a single detail level there is no half to divide by: that level counts as the
        // finest.
        const int32_t half = L / 2;
        // With s8 = 10 and L = 8, half is 4 and k is 0.4. Level 0 gets 10 x 1.4 = 14, level 4
        // stays at 10, and level 7 gets 10 / 1.3, about 7.7. Both branches meet at r = 1, so there
        // is no jump at the middle level.
        const float r = half > 0 ? static_cast<float>(v) / half : 0.0f;
        const float k = s8 * 0.08f - 0.4f;
        if (v > half)
            s = s8 * (1.0f / ((r - 1.0f) * k + 1.0f));
        else
            s = s8 * ((1.0f - r) * k + 1.0f);
    }
    // A strength of 5 gives f = 1. At 0 or below the detail is added unchanged.
    const float f = s / 5.0f;
    const Expander E{acc + nextOffset, wv1, hv1, spp, panorama};
    uint16_t* lev = acc + offset;
    // Positions of the middle, first and last output channels. With one channel all three are 0,
    // and the same sample is simply written three times.
    const int32_t g = (spp - 1) / 2;
    const int32_t first = blueFirst ? spp - 1 : 0, last = blueFirst ? 0 : spp - 1;
    // The boosted detail depends on the sample alone: a large level takes
    // it from a table of all 65536 sample values.
    auto boost = [f](int32_t D) -> int64_t {
        // The gain fades as the detail grows, so faint texture is lifted and strong edges are left
        // alone. With f = 1, D = 1000 gives t = 0.305 and a factor of 0.628, hence 1627; at D =
        // 10000 the factor is practically 0 and the result stays 10000.
        const float t = static_cast<float>(std::abs(D)) * 0.0003051851f;
        const float ex = -(t * t) / 0.2f;
        double val = std::exp(double(ex)) * D * f + D;
        if (std::isnan(val)) return int64_t(0);  // a factor no control gives
        // Converting a double outside the int64_t range is undefined, so huge values are limited
        // first. The limit is still far beyond what the final clamp to 0 .. 32767 lets through.
        if (val > 1e9) val = 1e9;
        if (val < -1e9) val = -1e9;
        return static_cast<int64_t>(val);
    };
    std::unique_ptr<int64_t[]> table;
    // Worth building only above 262144 samples. If the allocation fails, table stays null and the
    // loop below calls boost directly, with the same results.
    if (f > 0 && int64_t(wv) * hv * spp > 4 * 65536) {
        table.reset(new (std::nothrow) int64_t[65536]);
        if (table)
            parallel_rows(threads, 0, 65536, [&](int64_t a, int64_t b) {
                // Indexed by the stored sample, so the 32767 offset is taken off here: entry 32767
                // is zero detail.
                for (int64_t u = a; u < b; ++u) table[u] = boost(int32_t(u) - 32767);
            });
    }
    parallel_rows(
        threads_for(threads, int64_t(wv) * hv, kLevelPixelsPerThread), 0, hv,
        [&](int64_t ya, int64_t yb) {
            for (int32_t y = int32_t(ya); y < yb; ++y) {
                const ExpandRow er(E, y);
                expanded_chunks(E, er, wv, [&](int32_t x0, int32_t x1, const int32_t* ex) {
                    for (int32_t x = x0; x < x1; ++x) {
                        const int64_t i = (int64_t(y) * wv + x) * spp;
                        const int32_t* e = ex + int64_t(x - x0) * spp;
                        for (int32_t ch = 0; ch < spp; ++ch) {
                            const int32_t D = int32_t(lev[i + ch]) - 32767;
                            int64_t Dp = D;
                            if (f > 0) Dp = table ? table[lev[i + ch]] : boost(D);
                            int64_t R = e[ch] + Dp;
                            // The rebuilt pixel replaces the detail and carries no 32767 offset,
                            // which is the form the next finer step expands. The coarser level is
                            // only read, so rows do not depend on each other.
                            lev[i + ch] =
                                static_cast<uint16_t>(R < 0 ? 0 : (R > 32767 ? 32767 : R));
                        }
                        if (finalLevel) {
                            // outStride counts output samples, not bytes, and may exceed the row's
                            // own length.
                            const int64_t o = int64_t(y) * outStride + int64_t(x) * spp;
                            const uint16_t R0 = lev[i], G0 = lev[i + g], B0 = lev[i + spp - 1];
                            if (outBits == 16) {
                                auto* po = static_cast<uint16_t*>(out);
                                // Pixels lie in 0 .. 32767, so doubling reaches at most 65534,
                                // while the shift by 7 below maps 32767 to 255.
                                po[o + first] = static_cast<uint16_t>(2 * R0);
                                po[o + g] = static_cast<uint16_t>(2 * G0);
                                po[o + last] = static_cast<uint16_t>(2 * B0);
                            } else {
                                auto* po = static_cast<uint8_t*>(out);
                                po[o + first] = static_cast<uint8_t>(R0 >> 7);
                                po[o + g] = static_cast<uint8_t>(G0 >> 7);
                                po[o + last] = static_cast<uint8_t>(B0 >> 7);
                            }
                        }
                    }
                });
            }
        });
    return hv;
}

// Runs the steps that turn the accumulated pyramid into a picture, destroying acc's detail on the
// way. Returns the number of output samples, or the negative code of the check, allocation or step
// that failed.
int32_t fusion_collapse(int32_t threads, const float* param, int32_t L, int32_t w, int32_t h,
                        int32_t spp, int32_t outBits, int32_t pyrBits, int32_t outStride,
                        int32_t blueFirst, int32_t panorama, uint16_t* acc, void* out) {
    if (!param || !acc || !out) return -1;
    if (w < 1 || h < 1 || spp < 1) return -1;
    if (outStride < int64_t(w) * spp) return -1;
    if (outBits != 8 && outBits != 16) return -1;
    if (pyrBits != 16) return -16;
    // Without a detail level no step would run, so 0 is returned and out is left unwritten.
    if (L < 1) return 0;
    std::unique_ptr<int32_t[]> ws(new (std::nothrow) int32_t[size_t(L) + 2]);
    std::unique_ptr<int32_t[]> hs(new (std::nothrow) int32_t[size_t(L) + 2]);
    if (!ws || !hs) return -4;
    ws[0] = w;
    hs[0] = h;
    for (int32_t v = 1; v <= L; ++v) {
        // Rounds up as fusion_level_offset does, so the sizes and offsets describe the same
        // levels.
        ws[v] = ws[v - 1] / 2 + ws[v - 1] % 2;
        hs[v] = hs[v - 1] / 2 + hs[v - 1] % 2;
    }
    // Coarse to fine is required, as each step expands what the one before it wrote. Only v = 0
    // produces output.
    for (int32_t v = L - 1; v >= 0; --v) {
        const int64_t off = fusion_level_offset(w, h, spp, v);
        const int64_t next = off + int64_t(ws[v]) * hs[v] * spp;
        const int32_t r = fusion_collapse_step(threads, v == 0, param, L, v, ws[v], hs[v],
                                               ws[v + 1], hs[v + 1], spp, outBits, outStride,
                                               blueFirst, pyrBits, panorama, off, next, acc, out);
        if (r < 0) return r;
    }
    return spp * w * h;
}

}  // namespace tv

extern "C" {

// The C entry points from here to fusion3_main pass a thread count of 1 to their tv counterparts
// and return the result unchanged.
int32_t fusion21a(int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t c, int32_t depth,
                  int32_t panorama, int64_t srcOffset, int64_t dstOffset, void* buffer) {
    return tv::fusion_reduce(1, wl, hl, wl1, hl1, c, depth, panorama, srcOffset, dstOffset, buffer);
}

int32_t fusion21(int32_t levels, int32_t w, int32_t h, int32_t depth, int32_t panorama,
                 void* buffer) {
    return tv::fusion_gauss(1, levels, w, h, depth, panorama, buffer);
}

int32_t fusion22et23(int32_t wl, int32_t hl, int32_t wl1, int32_t hl1, int32_t spp,
                     const Fusion22Level* level) {
    return tv::fusion_add_level(1, wl, hl, wl1, hl1, spp, level);
}

int32_t fusion22(int32_t L, int32_t w, int32_t h, int32_t spp, int32_t pyrBits, int32_t weightBits,
                 int32_t panorama, const void* weightPyramid, FILE* weightFile, void* rowBuffer,
                 uint16_t* image, uint16_t* acc) {
    return tv::fusion_blend(1, L, w, h, spp, pyrBits, weightBits, panorama, weightPyramid,
                            weightFile, rowBuffer, image, acc);
}

int32_t fusion31et32(int32_t finalLevel, const float* param, int32_t L, int32_t v, int32_t wv,
                     int32_t hv, int32_t wv1, int32_t hv1, int32_t spp, int32_t outBits,
                     int32_t outStride, int32_t blueFirst, int32_t pyrBits, int32_t panorama,
                     int64_t offset, int64_t nextOffset, uint16_t* acc, void* out) {
    return tv::fusion_collapse_step(1, finalLevel, param, L, v, wv, hv, wv1, hv1, spp, outBits,
                                    outStride, blueFirst, pyrBits, panorama, offset, nextOffset,
                                    acc, out);
}

int32_t fusion3_main(const float* param, int32_t L, int32_t w, int32_t h, int32_t spp,
                     int32_t outBits, int32_t pyrBits, int32_t outStride, int32_t blueFirst,
                     int32_t panorama, uint16_t* acc, void* out) {
    return tv::fusion_collapse(1, param, L, w, h, spp, outBits, pyrBits, outStride, blueFirst,
                               panorama, acc, out);
}

// Creates a new file for reading and writing, in dir, else in TMPDIR, else in /tmp. On success the
// caller owns the stream and the file on disk, whose path is in pathOut for later removal. On
// failure the result is null and pathOut is untouched.
FILE* fusion_temp_create(const char* dir, const char* root, char* pathOut, size_t pathSize) {
    if (!root || !*root || !pathOut || pathSize == 0) return nullptr;
    std::string folder = dir && *dir ? dir : "";
    if (folder.empty()) {
        const char* t = getenv("TMPDIR");
        folder = t && *t ? t : "/tmp";
    }
    if (folder.back() != '/') folder += '/';
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + root;
        // The first try uses the plain name; later ones append a dot and a random number below
        // 1000000000, up to 100 tries in all.
        if (attempt > 0) path += "." + std::to_string(rd() % 1000000000u);
        // The extra byte is for the terminating zero. A path that does not fit is refused before
        // the file exists, as a truncated one could not be used to remove it.
        if (path.size() + 1 > pathSize) return nullptr;
        // O_EXCL together with O_CREAT makes open fail if the name is taken, so an existing file
        // is not reused or emptied. Mode 0600 limits access to the owner, and O_CLOEXEC keeps the
        // descriptor out of programs started by exec.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another try; a missing folder or denied access would fail
            // again under any suffix.
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* f = fdopen(fd, "w+b");
        if (!f) {
            // fdopen takes over the descriptor only on success, so here it must be closed and the
            // empty file removed by hand.
            close(fd);
            unlink(path.c_str());
            return nullptr;
        }
        memcpy(pathOut, path.c_str(), path.size() + 1);
        return f;
    }
    return nullptr;
}

}  // extern "C"
