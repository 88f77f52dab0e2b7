// "Zizudir Evoziviz" multigrid solver: V-cycles of red-black sweeps,
// residual restriction and piecewise-constant correction.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_log.h"

namespace {

// Solves for a plane in logarithms by multigrid cycles and hands back its exponential. calc_tm2old
// lays the levels end to end in u, with right-hand sides at the same offsets in f or in the rhs
// file. Going down, each level is smoothed by blur1 or blur2, and residual_row and restrict_level
// turn what is left into the next level's right-hand side. Going up, correct_level spreads the
// coarse correction, which is added to the saved solution and smoothed again. With scratchDisk
// set, right-hand sides, residuals and saved solutions go through temporary files, which File
// closes on early returns.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Row r of the residual f + (m u - sum of neighbours) / t.
void residual_row(const float* U, int32_t w, int32_t h, int32_t r, bool pano, float t,
                  const float* f, float* out) {
    const float* cur = U + int64_t(r) * w;
    const float* up = r > 0 ? cur - w : nullptr;
    const float* dn = r + 1 < h ? cur + w : nullptr;
    // In a panorama every pixel of the top row takes this one top-row pixel as its upper
    // neighbour; the bottom row has no counterpart and simply counts one neighbour fewer.
    const float pole = U[w / 2];
    for (int32_t c = 0; c < w; ++c) {
        float s = 0;
        float k = 0;
        if (c > 0)
            s += cur[c - 1], k += 1;
        else if (pano)
            s += cur[w - 1], k += 1;
        if (c + 1 < w)
            s += cur[c + 1], k += 1;
        else if (pano)
            s += cur[0], k += 1;
        if (up)
            s += up[c], k += 1;
        else if (pano)
            s += pole, k += 1;
        if (dn) s += dn[c], k += 1;
        // k counts the neighbours actually summed, so borders need no padding. With f = 0, t = 1,
        // a pixel of 2 and four neighbours of 1, this gives 8 - 4 = 4; once the pixel is relaxed
        // to 1 it gives 0.
        out[c] = f[c] + (k * cur[c] - s) / t;
    }
}

// Axis weights of the area-weighted first restriction (or the plain 2:1 one).
struct Taps {
    // At most three fine pixels, from start on, feed one coarse pixel along an axis; wgt holds
    // count valid entries.
    int32_t start, count;
    float wgt[3];
};

// Coarse pixel i covers the fine interval [i s, (i + 1) s), and each weight is the covered part of
// a pixel divided by s. For 10 pixels onto 4, s = 2.5 and i = 1 covers 2.5 to 5: pixels 2, 3 and 4
// weigh 0.2, 0.4 and 0.4. An axis that divides evenly takes the plain average of two.
Taps axis_taps(int32_t i, double s, int32_t full, bool multiple) {
    Taps t{};
    if (multiple) {
        t.start = 2 * i;
        t.count = 2;
        t.wgt[0] = t.wgt[1] = 0.5f;
        return t;
    }
    int32_t r0 = static_cast<int32_t>(std::floor(i * s));
    // Keeps the three taps inside the axis; on an axis shorter than three the start falls back to
    // 0 and restrict_level clamps the indices.
    if (r0 > full - 3) r0 = full - 3;
    if (r0 < 0) r0 = 0;
    t.start = r0;
    t.count = 3;
    const double a = i * s, b = (i + 1) * s;
    double w0 = (std::floor(a) + 1 - a) / s;
    double w2 = (b - std::floor(b)) / s;
    // An interval ending on a pixel boundary has no fraction left over, although its last pixel is
    // wholly covered, so that pixel gets the full weight 1 / s.
    if (b - std::floor(b) < 1e-30) w2 = 1 / s;
    const double w1 = 1 / s;
    // An interval touching four pixels loses one to the three-tap limit, so the last tap takes the
    // remainder and the weights sum to 1. For 7 pixels onto 2, s = 3.5 and i = 0 gives 0.29 + 0.29
    // + 0.14 = 0.71, and w2 becomes 0.43.
    if (w0 + w1 + w2 < 0.9) w2 = 1 - w0 - w1;
    t.wgt[0] = float(w0), t.wgt[1] = float(w1), t.wgt[2] = float(w2);
    return t;
}

// Averages the fine plane r (w x h) into g (cw x ch), by 2 x 2 blocks or, with area set, by the
// axis_taps weights. r and g must not overlap, as r is read while g is being written.
void restrict_level(const float* r, int32_t w, int32_t h, float* g, int32_t cw, int32_t ch,
                    bool area, bool mulX, bool mulY, double sx, double sy) {
    if (!area) {
        for (int32_t i = 0; i < ch; ++i)
            for (int32_t j = 0; j < cw; ++j) {
                // The clamps repeat the last row or column where a block would reach past the fine
                // level.
                const int32_t R = std::min(2 * i, h - 1), C = std::min(2 * j, w - 1);
                const int32_t R1 = std::min(R + 1, h - 1), C1 = std::min(C + 1, w - 1);
                g[int64_t(i) * cw + j] = 0.25f * (r[int64_t(R) * w + C] + r[int64_t(R) * w + C1] +
                                                  r[int64_t(R1) * w + C] + r[int64_t(R1) * w + C1]);
            }
        return;
    }
    for (int32_t i = 0; i < ch; ++i) {
        const Taps ty = axis_taps(i, sy, h, mulY);
        for (int32_t j = 0; j < cw; ++j) {
            const Taps tx = axis_taps(j, sx, w, mulX);
            float v = 0;
            for (int32_t a = 0; a < ty.count; ++a)
                for (int32_t b = 0; b < tx.count; ++b)
                    v += ty.wgt[a] * tx.wgt[b] *
                         r[int64_t(std::min(ty.start + a, h - 1)) * w +
                           std::min(tx.start + b, w - 1)];
            g[int64_t(i) * cw + j] = v;
        }
    }
}

// Writes the coarse solution over the fine level (piecewise constant).
void correct_level(const float* c, int32_t cw, int32_t ch, float* u, int32_t w, int32_t h,
                   bool area, bool mulX, bool mulY, double sx, double sy) {
    // Three-pixel blocks can leave gaps when the ratio exceeds 3: 7 pixels from 2 cover 0 to 2 and
    // 3 to 5, never 6. Clearing first gives such pixels a zero correction; otherwise they would
    // keep the old solution, and the caller would add it a second time.
    if (area) std::memset(u, 0, sizeof(float) * size_t(w) * h);
    for (int32_t i = 0; i < ch; ++i) {
        int32_t r0, rn, c0, cn;
        if (area && !mulY) {
            r0 = std::max(0, std::min(static_cast<int32_t>(std::floor(i * sy)), h - 3));
            rn = 3;
        } else {
            r0 = 2 * i;
            rn = 2;
        }
        for (int32_t j = 0; j < cw; ++j) {
            if (area && !mulX) {
                c0 = std::max(0, std::min(static_cast<int32_t>(std::floor(j * sx)), w - 3));
                cn = 3;
            } else {
                c0 = 2 * j;
                cn = 2;
            }
            const float v = c[int64_t(i) * cw + j];
            // Blocks may overlap, and the later coarse pixel then wins: at a ratio of 2.5, pixel 2
            // is written for j = 0 and again for j = 1. This is why values are stored here and
            // added by the caller, as adding in place would count such pixels twice.
            for (int32_t a = r0; a < r0 + rn && a < h; ++a)
                for (int32_t b = c0; b < c0 + cn && b < w; ++b) u[int64_t(a) * w + b] = v;
        }
    }
}

}  // namespace

extern "C" {

// Returns H on success; -1 for bad arguments or a file that cannot be opened or positioned, -2 for
// levels below 1 or failed reading or writing, -4 when memory runs out, or a sweep's own negative
// code. split is in bytes, while total counts floats. On disk buf holds u for all levels; in
// memory it holds the right-hand sides, after the solution when starting from a guess.
int32_t calc_tm2old(int32_t coarseW, int32_t coarseH, int64_t total, int64_t split, int32_t levels,
                    TmParam* param, DimParam dim, optimParam opt, FILE* rhsFile,
                    WQProgressCallback cb, float* buf) {
    try {
        (void)coarseH;  // the coarsest level is found by its width
        // The right-hand-side file is this call's to close, on every path.
        File rhs(opt.scratchDisk ? rhsFile : nullptr);
        if (!param || !buf) return -1;
        const bool disk = opt.scratchDisk != 0;
        if (disk && !rhs) return -1;
        // These request types start from the solution already in buf, and one cycle refines it;
        // the others start from zero and run four.
        const bool fromGuess = opt.requestType == 1 || opt.requestType == 100;
        const int32_t cycles = fromGuess ? 1 : 4;
        // One cycle makes 10 colour passes on the finest level, 3 x 2 going down and 2 x 2 coming
        // up, so progress moves from 0.4 to 0.8. With four cycles each pass adds 0.01.
        if (cb) {
            _progressInit = 0.4f;
            _progressIncrement = 0.4f / float(10 * cycles);
        }
        if (levels < 1) return -2;
        const int32_t W = dim.width, H = dim.height;
        if (W < 2 || H < 2) return -1;
        const int64_t N = int64_t(W) * H;
        const bool pano = static_cast<int32_t>(param->slot[15]) != 0;

        // Level sizes.
        const int64_t D = int64_t(1) << std::min(levels, 30);
        const bool divisible = W % D == 0 && H % D == 0;
        const bool mulX = W % D == 0, mulY = H % D == 0;
        std::vector<int32_t> lw, lh;
        std::vector<int64_t> off;
        lw.push_back(W), lh.push_back(H), off.push_back(0);
        int64_t T = N;
        if (divisible) {
            int32_t w = W, h = H;
            // off[k] is where level k starts, in floats, and T the length of all levels. For 64 x
            // 48 with levels = 4 and coarseW = 4 the offsets are 0, 3072, 3840, 4032 and 4080, and
            // T is 4092.
            for (int32_t k = 0; k < levels && w != coarseW; ++k) {
                w = (w + 1) / 2, h = (h + 1) / 2;
                off.push_back(T);
                lw.push_back(w), lh.push_back(h);
                T += int64_t(w) * h;
            }
            // A total of zero or less skips this check.
            if (total > 0 && total < T) return -1;
        } else {
            // Sizes that do not divide are first rounded down to a multiple of D, so only the step
            // from level 0 to 1 has an uneven ratio. 10 x 10 with levels = 2 gives D = 4, then 8,
            // and levels of 10, 4 and 2.
            int32_t w = int32_t(D * (W / D)), h = int32_t(D * (H / D));
            if (w < 2 || h < 2) return -1;
            for (int32_t k = 0; k < levels; ++k) {
                if (w > 3 && h > 3) w /= 2, h /= 2;
                off.push_back(T);
                lw.push_back(w), lh.push_back(h);
                T += int64_t(w) * h;
            }
            // Replaces the caller's value, because the descent below stops at the first level of
            // this width.
            coarseW = lw.back();
        }
        const int32_t nl = int32_t(lw.size());
        // The index is held at 0 when there is just one level, making the ratios 1.
        const double sx = double(W) / lw[std::min(1, nl - 1)],
                     sy = double(H) / lh[std::min(1, nl - 1)];
        const bool area = !divisible;

        // Stores.
        float* u;
        float* f = nullptr;
        std::unique_ptr<float[]> uMem, scratch;
        if (disk) {
            u = buf;
        } else {
            // Sized for the finest level and reused by the coarser ones, for the residual going
            // down and the saved solution going up.
            scratch.reset(new (std::nothrow) float[size_t(N)]);
            if (!scratch) return -4;
            if (fromGuess) {
                u = buf;
                f = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(buf) + split);
            } else {
                uMem.reset(new (std::nothrow) float[size_t(T)]());
                if (!uMem) return -4;
                u = uMem.get();
                // The restricted residuals are written into f at the coarser offsets, so buf must
                // hold T floats here and not just the first N.
                f = buf;
            }
        }
        std::unique_ptr<float[]> row(new (std::nothrow) float[size_t(W)]);
        if (!row) return -4;
        // Clears the finest level only; each coarser level is cleared when the descent reaches it.
        if (!fromGuess) std::memset(u, 0, sizeof(float) * size_t(N));

        // Growth of the squared pixel spacing from level 0 to k, as the factor t of the sweeps and
        // residuals. The division is in whole numbers: 64 x 48 against 32 x 24 gives 2961 / 713 =
        // 4. The lower bound of 1 avoids dividing by zero on one-pixel sides.
        auto tfac = [&](int32_t k) {
            const uint64_t a = uint64_t(W - 1) * uint64_t(H - 1);
            const uint64_t b = uint64_t(std::max(lw[k] - 1, 1)) * uint64_t(std::max(lh[k] - 1, 1));
            return static_cast<float>(a / b);
        };
        // Picks the sweep routine for n sweeps of level k. Progress is reported for the finest
        // level only, matching the pass count behind _progressIncrement.
        auto sweeps = [&](int32_t k, int32_t n, bool pre) -> int32_t {
            const int32_t w = lw[k], h = lh[k];
            WQProgressCallback c = k == 0 ? cb : nullptr;
            if (disk) return blur1(w, h, n, pano, c, off[k], tfac(k), u, 1, rhs.get(), nullptr);
            if (opt.nbProc >= 2 && (!pre || int64_t(w) * h >= 1201))
                return blur2(tv_evz::workers_of(opt.nbProc), w, h, n, pano, c, tfac(k), off[k], u,
                             f);
            return blur1(w, h, n, pano, c, off[k], tfac(k), u, 0, nullptr, f);
        };

        for (int32_t cyc = 0; cyc < cycles; ++cyc) {
            int32_t k = 0;
            // Descent.
            for (; k + 1 < nl && lw[k] != coarseW; ++k) {
                const int32_t w = lw[k], h = lh[k];
                int32_t r = sweeps(k, 3, true);
                if (r < 0) return r;
                // Moves the base past the 3 x 2 passes just reported, as the sweeps count from
                // zero in each call.
                if (k == 0 && cb) _progressInit += 6 * _progressIncrement;
                const float t = tfac(k);
                float* uk = u + off[k];
                float* uc = u + off[k + 1];
                const bool areaHere = area && k == 0;
                if (!disk) {
                    // The residual must be complete before restriction, which reads several rows
                    // for each coarse row; the result becomes the right-hand side of level k + 1.
                    for (int32_t y = 0; y < h; ++y)
                        residual_row(uk, w, h, y, pano, t, f + off[k] + int64_t(y) * w,
                                     scratch.get() + int64_t(y) * w);
                    restrict_level(scratch.get(), w, h, f + off[k + 1], lw[k + 1], lh[k + 1],
                                   areaHere, mulX, mulY, sx, sy);
                } else {
                    if (std::fseek(rhs.get(), long(off[k] * 4), SEEK_SET) != 0) {
                        wq_log("fseek1 temporary file tempPath1 2 failed for %zu\n",
                               size_t(off[k] * 4));
                        return -1;
                    }
                    {
                        // Without a scratch plane the residual goes to a file first: uk cannot be
                        // overwritten while later rows still read their neighbours from it.
                        File res(std::fopen(opt.tempPath2, "wb"));
                        if (!res) {
                            wq_log("can not open temporary file iofp21\n");
                            return -1;
                        }
                        for (int32_t y = 0; y < h; ++y) {
                            // Size and count are swapped here and in the calls below: four items
                            // of w bytes are w floats, so a full transfer returns 4.
                            if (std::fread(row.get(), size_t(w), 4, rhs.get()) != 4) {
                                wq_log("could not read from temporary file tempPath1 2\n");
                                return -2;
                            }
                            // The row can be both input and output because out[c] depends on f[c]
                            // alone, read before it is written.
                            residual_row(uk, w, h, y, pano, t, row.get(), row.get());
                            if (std::fwrite(row.get(), size_t(w), 4, res.get()) != 4) {
                                wq_log("could not write to temporary file iofp21\n");
                                return -2;
                            }
                        }
                        // Buffered data may fail to reach the disk only at closing, so the result
                        // is checked; release() keeps File from closing it again.
                        if (std::fclose(res.release()) != 0) {
                            wq_log("could not write to temporary file iofp21\n");
                            return -2;
                        }
                    }
                    // The solution is parked here so that uk can hold the residual during
                    // restriction, and is read back afterwards.
                    File save(std::fopen(opt.tempPath3, "wb+"));
                    if (!save) {
                        wq_log("can not open temporary file iofp31\n");
                        return -1;
                    }
                    if (std::fwrite(uk, size_t(w) * h, 4, save.get()) != 4) {
                        wq_log("could not write to temporary file iofp31\n");
                        return -2;
                    }
                    {
                        File res(std::fopen(opt.tempPath2, "rb"));
                        if (!res) {
                            wq_log("can not open temporary file iofp22\n");
                            return -1;
                        }
                        if (std::fread(uk, size_t(w) * h, 4, res.get()) != 4) {
                            wq_log("could not read from temporary file iofp22\n");
                            return -2;
                        }
                    }
                    restrict_level(uk, w, h, uc, lw[k + 1], lh[k + 1], areaHere, mulX, mulY, sx,
                                   sy);
                    // Besides finding the next level's place, the seek is required between reading
                    // and writing on one stream; rhs must therefore be open for both.
                    if (std::fseek(rhs.get(), long(off[k + 1] * 4), SEEK_SET) != 0) {
                        wq_log("fseek2 temporary file tempPath1 failed for %zu\n",
                               size_t(off[k + 1] * 4));
                        return -1;
                    }
                    if (std::fwrite(uc, size_t(lw[k + 1]) * lh[k + 1], 4, rhs.get()) != 4) {
                        wq_log("could not write to temporary file tempPath1 %zux%zu\n",
                               size_t(lw[k + 1]), size_t(lh[k + 1]));
                        return -2;
                    }
                    // Rewinds, and also permits the change from writing to reading.
                    if (std::fseek(save.get(), 0, SEEK_SET) != 0) {
                        wq_log("fseek temporary file iofp3 failed for 0");
                        return -1;
                    }
                    if (std::fread(uk, size_t(w) * h, 4, save.get()) != 4) {
                        wq_log("could not read from temporary file iofp3\n");
                        return -2;
                    }
                }
                // The coarse level solves for a correction, so it starts from zero. On disk this
                // also wipes the restricted residual that passed through uc.
                std::memset(uc, 0, sizeof(float) * size_t(lw[k + 1]) * lh[k + 1]);
            }
            // The coarsest level keeps its zero correction. Ascent.
            for (--k; k >= 0; --k) {
                const int32_t w = lw[k], h = lh[k];
                float* uk = u + off[k];
                const int64_t m = int64_t(w) * h;
                const bool areaHere = area && k == 0;
                if (!disk) {
                    // correct_level overwrites uk, so the smoothed solution is saved first and
                    // added back.
                    std::memcpy(scratch.get(), uk, sizeof(float) * size_t(m));
                    correct_level(u + off[k + 1], lw[k + 1], lh[k + 1], uk, w, h, areaHere, mulX,
                                  mulY, sx, sy);
                    for (int64_t i = 0; i < m; ++i) uk[i] += scratch[i];
                } else {
                    {
                        File sv(std::fopen(opt.tempPath2, "wb"));
                        if (!sv) {
                            wq_log("can not open temporary file iofp23\n");
                            return -1;
                        }
                        if (std::fwrite(uk, size_t(m), 4, sv.get()) != 4 ||
                            std::fclose(sv.release()) != 0) {
                            wq_log("could not write to temporary file iofp23\n");
                            return -2;
                        }
                    }
                    correct_level(u + off[k + 1], lw[k + 1], lh[k + 1], uk, w, h, areaHere, mulX,
                                  mulY, sx, sy);
                    File sv(std::fopen(opt.tempPath2, "rb"));
                    if (!sv) {
                        wq_log("can not open temporary file iofp24\n");
                        return -1;
                    }
                    for (int32_t y = 0; y < h; ++y) {
                        if (std::fread(row.get(), size_t(w), 4, sv.get()) != 4) {
                            wq_log("could not read from temporary file iofp24\n");
                            return -2;
                        }
                        float* ur = uk + int64_t(y) * w;
                        for (int32_t x = 0; x < w; ++x) ur[x] += row[x];
                    }
                }
                // Smooths the steps that the blockwise constant correction leaves at block edges.
                const int32_t r = sweeps(k, 2, false);
                if (r < 0) return r;
                if (k == 0 && cb) _progressInit += 4 * _progressIncrement;
            }
        }

        if (!disk) {
            // After a guess the result goes to the split area, leaving the logarithmic solution at
            // the start of buf; otherwise it replaces the right-hand side.
            float* dst = fromGuess ? f : buf;
            for (int64_t i = 0; i < N; ++i) dst[i] = static_cast<float>(std::exp(double(u[i])));
            return H;
        }
        for (int64_t i = 0; i < N; ++i) u[i] = static_cast<float>(std::exp(double(u[i])));
        // Closed before tempPath1 is emptied and rewritten: the log texts give rhs that same path,
        // and an open stream could still flush old data into the result.
        if (std::fclose(rhs.release()) != 0) {
            wq_log("could not write to temporary file tempPath1 2\n");
            return -2;
        }
        File out(std::fopen(opt.tempPath1, "wb"));
        if (!out) {
            wq_log("can not open temporary file tempPath1 2\n");
            return -1;
        }
        if (std::fwrite(u, size_t(N), 4, out.get()) != 4 || std::fclose(out.release()) != 0) {
            wq_log("could not write to temporary file tempPath1 2\n");
            return -2;
        }
        return H;
    } catch (const std::bad_alloc&) {
        // The level vectors throw where the other allocations return null; both end in the same
        // code, and the exception does not cross the C interface.
        return -4;
    }
}

}  // extern "C"
