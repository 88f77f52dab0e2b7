#include "wq_fusion_intensive.h"

#include <pthread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_adjust.h"
#include "wq_workdiv.h"
#include "wq_log.h"
#include "wq_vector_state.h"

namespace {

int64_t max64(int64_t a, int64_t b) {
    return a > b ? a : b;
}
int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// Side of a square tile: large images get few large tiles; small ones get
// tiles of at least the window's width so that the context stays modest.
int32_t tile_side(int64_t area, int32_t r) {
    if (area > 4227136) return 1024;
    if (area > 1048576) return 512;
    if (area > 262144) return 256;
    const int64_t g = 2 * int64_t(r);
    if (area <= 65536) return (area <= 16384 || g < 63) ? 64 : int32_t(g);
    return g < 127 ? 128 : int32_t(g);
}

struct TileJob {
    int32_t r, R;
    WQTileCore core;
    WQTileRecord tile;
    int32_t tileW, tileH;
    const float* K;
    const uint8_t* src;
    uint8_t* dst;
    uint8_t* tileSrc;
    uint8_t* tileDst;
    int32_t result;
};

void* wq_smooth_tile_threaded(void* arg) {
    TileJob* j = static_cast<TileJob*>(arg);
    j->result = wq_smooth_tile(j->r, j->R, j->core, j->tile, j->tileW, j->tileH, j->K, j->src,
                               j->dst, j->tileSrc, j->tileDst);
    return nullptr;
}

// The range-weighted mean of the grey levels counted in `hist` around the
// centre value c, over the bins [lo, hi] that hold every count. The terms
// come in the order of the bins whatever the bounds, so the floats are the
// same as over the full range.
template <typename Count>
inline uint8_t weighted_mean(const Count* hist, int32_t c, int32_t R, int32_t lo, int32_t hi,
                             const float* K) {
    int32_t k0 = c - R < 0 ? 0 : c - R;
    int32_t k1 = c + R - 1 > 255 ? 255 : c + R - 1;
    k0 = k0 < lo ? lo : k0;
    k1 = k1 > hi ? hi : k1;
    float num = 0.0f, den = 0.0f;
    for (int32_t k = k0; k <= k1; ++k) {
        if (hist[k] == 0) continue;
        const float u = float(hist[k]) * K[k > c ? k - c : c - k];
        num += float(k + 1) * u;
        den += u;
    }
    int32_t v = c;
    if (den > 0.0f) {
        const float q = num / den;
        v = q >= 255.0f ? 255 : (q <= 0.0f ? 0 : int32_t(q));
    }
    return uint8_t(v);
}

#if defined(__SSE2__)
// The weighted mean of eight neighbouring pixels at once. Each pixel's sum
// is a chain of dependent float additions in bin order; alone it waits on
// the adder at every bin. Eight pixels' chains run side by side in the lanes
// of two registers, each lane adding the same terms in the same order as the
// single-pixel sum, so the floats are the same. A bin the single sum skips
// (empty, or outside value - R .. value + R - 1) adds +0 or -0 here (a zero
// count or a zero weight times a finite weight or count), which leaves the
// sum unchanged: both sums start at +0 and never become -0. That needs
// finite weights; with any other the caller takes the single-pixel sum.
class MeanLanes {
  public:
    // K holds R + 1 floats.
    MeanLanes(int32_t R, const float* K) {
        // kSym_[255 + d] weighs the bin at d = k - value: K[|d|] for
        // -R <= d <= R - 1, else 0.
        for (int32_t j = 0; j < 512; ++j) {
            const int32_t d = j - 255;
            const bool in = d >= -R && d <= R - 1 && d <= 255;
            kSym_[j] = in ? K[d < 0 ? -d : d] : 0.0f;
            if (in && !std::isfinite(kSym_[j])) finite_ = false;
        }
    }

    bool usable() const { return finite_; }

    // Adds the pixel of value c whose window counts are `hist`, with every
    // count inside [lo, hi]; at the eighth pixel the group's means are
    // written to out[0..7]. `out` is the first pixel of the group.
    void add(const uint16_t* hist, int32_t c, int32_t R, int32_t lo, int32_t hi, uint8_t* out) {
        const int g = n_++;
        if (g == 0) out_ = out;
        c_[g] = c;
        int32_t k0 = c - R < 0 ? 0 : c - R;
        int32_t k1 = c + R - 1 > 255 ? 255 : c + R - 1;
        k0 = k0 < lo ? lo : k0;
        k1 = k1 > hi ? hi : k1;
        if (k0 > k1) {
            b0_[g] = 1, b1_[g] = 0;
        } else {
            // Terms of the blocks of eight bins that hold [k0, k1].
            b0_[g] = k0 & ~7, b1_[g] = k1 | 7;
            const __m128i zero = _mm_setzero_si128();
            const float* w = kSym_ + 255 - c;
            float* u = u_[g];
            for (int32_t kb = b0_[g]; kb < b1_[g]; kb += 8) {
                const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(hist + kb));
                _mm_store_ps(u + kb, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(h, zero)),
                                                _mm_loadu_ps(w + kb)));
                _mm_store_ps(u + kb + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(h, zero)),
                                                    _mm_loadu_ps(w + kb + 4)));
            }
        }
        if (n_ == kLanes) flush();
    }

    // Writes the means of the pixels added since the last group.
    void flush() {
        if (n_ == 0) return;
        int32_t kmin = 256, kmax = -1;
        for (int g = 0; g < n_; ++g) {
            if (b0_[g] > b1_[g]) continue;
            kmin = b0_[g] < kmin ? b0_[g] : kmin;
            kmax = b1_[g] > kmax ? b1_[g] : kmax;
        }
        alignas(16) float num[kLanes] = {}, den[kLanes] = {};
        if (kmin <= kmax) {
            for (int g = 0; g < kLanes; ++g) {
                float* u = u_[g];
                if (g >= n_ || b0_[g] > b1_[g]) {
                    std::memset(u + kmin, 0, sizeof(float) * size_t(kmax - kmin + 1));
                    continue;
                }
                if (b0_[g] > kmin) std::memset(u + kmin, 0, sizeof(float) * size_t(b0_[g] - kmin));
                if (b1_[g] < kmax)
                    std::memset(u + b1_[g] + 1, 0, sizeof(float) * size_t(kmax - b1_[g]));
            }
            // Two groups of four lanes, two independent chains per sum.
            __m128 nA = _mm_setzero_ps(), dA = _mm_setzero_ps();
            __m128 nB = _mm_setzero_ps(), dB = _mm_setzero_ps();
            // Bin value kk with the lanes' terms a (pixels 0-3) and b (4-7).
            const auto bin = [&](float kk, __m128 a, __m128 b) {
                const __m128 k = _mm_set1_ps(kk);
                nA = _mm_add_ps(nA, _mm_mul_ps(k, a));
                nB = _mm_add_ps(nB, _mm_mul_ps(k, b));
                dA = _mm_add_ps(dA, a);
                dB = _mm_add_ps(dB, b);
            };
            for (int32_t k = kmin; k < kmax; k += 4) {
                __m128 a0 = _mm_load_ps(u_[0] + k), a1 = _mm_load_ps(u_[1] + k);
                __m128 a2 = _mm_load_ps(u_[2] + k), a3 = _mm_load_ps(u_[3] + k);
                __m128 b0 = _mm_load_ps(u_[4] + k), b1 = _mm_load_ps(u_[5] + k);
                __m128 b2 = _mm_load_ps(u_[6] + k), b3 = _mm_load_ps(u_[7] + k);
                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
                bin(float(k + 1), a0, b0);
                bin(float(k + 2), a1, b1);
                bin(float(k + 3), a2, b2);
                bin(float(k + 4), a3, b3);
            }
            _mm_store_ps(num, nA);
            _mm_store_ps(num + 4, nB);
            _mm_store_ps(den, dA);
            _mm_store_ps(den + 4, dB);
        }
        for (int g = 0; g < n_; ++g) {
            int32_t v = c_[g];
            if (den[g] > 0.0f) {
                const float q = num[g] / den[g];
                v = q >= 255.0f ? 255 : (q <= 0.0f ? 0 : int32_t(q));
            }
            out_[g] = uint8_t(v);
        }
        n_ = 0;
    }

  private:
    static constexpr int kLanes = 8;
    alignas(16) float u_[kLanes][256];
    float kSym_[512];
    bool finite_ = true;
    int32_t c_[kLanes], b0_[kLanes], b1_[kLanes];
    int n_ = 0;
    uint8_t* out_ = nullptr;
};
#endif

// The core of a tile row by row, with one histogram per column of the rows
// in reach: a row step changes two counts per column, and the window moves
// along a row by adding the column that enters and subtracting the one that
// leaves, whole 16-bit arrays the compiler turns into vector adds, instead
// of 2(2r + 1) scattered increments per pixel. The counts are the same as
// the column walk's, so are the bytes. Counts fit 16 bits for r up to 127
// (a window of at most 255 x 255 pixels); false (nothing written) for a
// larger radius or when the column histograms cannot be allocated.
//
// Isa only tells apart the copies built for wider vector units (below).
template <int Isa>
inline bool smooth_rows_body(int32_t r, int32_t R, WQTileCore core, int32_t tileW, int32_t tileH,
                             const float* K, const uint8_t* s, uint8_t* d) {
    if (r > 127) return false;
    if (core.x0 >= core.x1 || core.y0 >= core.y1) return true;
    const int32_t xa = core.x0 - r < 0 ? 0 : core.x0 - r;
    const int32_t xb = core.x1 - 1 + r > tileW - 1 ? tileW - 1 : core.x1 - 1 + r;
    const size_t ncols = size_t(xb - xa + 1);
    std::vector<uint16_t> cols;
    std::vector<uint8_t> colLo, colHi;
    try {
        cols.assign(ncols * 256, 0);
        colLo.assign(ncols, 255);
        colHi.assign(ncols, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int64_t tw = tileW;
    // Column bounds are loose (widened by every count added) and tightened
    // when the column joins a window.
    auto add_row = [&](int32_t yy) {
        const uint8_t* row = s + int64_t(yy) * tw + xa;
        for (size_t i = 0; i < ncols; ++i) {
            const uint8_t v = row[i];
            ++cols[i * 256 + v];
            colLo[i] = v < colLo[i] ? v : colLo[i];
            colHi[i] = v > colHi[i] ? v : colHi[i];
        }
    };
    auto remove_row = [&](int32_t yy) {
        const uint8_t* row = s + int64_t(yy) * tw + xa;
        for (size_t i = 0; i < ncols; ++i) --cols[i * 256 + row[i]];
    };
    auto tighten = [&](size_t i) {
        const uint16_t* h = cols.data() + i * 256;
        int32_t lo = colLo[i], hi = colHi[i];
        while (lo < hi && h[lo] == 0) ++lo;
        while (hi > lo && h[hi] == 0) --hi;
        colLo[i] = uint8_t(lo), colHi[i] = uint8_t(hi);
    };
    alignas(64) uint16_t hist[256];
#if defined(__SSE2__)
    std::unique_ptr<MeanLanes> lanes(new (std::nothrow) MeanLanes(R, K));
    if (lanes && !lanes->usable()) lanes.reset();
#endif
    const int32_t wy0 = core.y0 - r < 0 ? 0 : core.y0 - r;
    const int32_t wy1 = core.y0 + r > tileH - 1 ? tileH - 1 : core.y0 + r;
    for (int32_t yy = wy0; yy <= wy1; ++yy) add_row(yy);
    for (int32_t y = core.y0; y < core.y1; ++y) {
        if (y > core.y0) {
            if (y + r <= tileH - 1) add_row(y + r);
            if (y - r - 1 >= 0) remove_row(y - r - 1);
        }
        std::memset(hist, 0, sizeof hist);
        int32_t lo = 255, hi = 0;
        auto enter = [&](int32_t cx) {
            const size_t i = size_t(cx - xa);
            tighten(i);
            const uint16_t* h = cols.data() + i * 256;
            for (int k = 0; k < 256; ++k) hist[k] = uint16_t(hist[k] + h[k]);
            lo = colLo[i] < lo ? colLo[i] : lo;
            hi = colHi[i] > hi ? colHi[i] : hi;
        };
        const int32_t wx1 = core.x0 + r > tileW - 1 ? tileW - 1 : core.x0 + r;
        for (int32_t cx = core.x0 - r < 0 ? 0 : core.x0 - r; cx <= wx1; ++cx) enter(cx);
        const uint8_t* srow = s + int64_t(y) * tw;
        uint8_t* drow = d + int64_t(y) * tw;
        for (int32_t x = core.x0; x < core.x1; ++x) {
            if (x > core.x0) {
                if (x + r <= tileW - 1) enter(x + r);
                if (x - r - 1 >= 0) {
                    const uint16_t* h = cols.data() + size_t(x - r - 1 - xa) * 256;
                    for (int k = 0; k < 256; ++k) hist[k] = uint16_t(hist[k] - h[k]);
                }
            }
            while (lo < hi && hist[lo] == 0) ++lo;
            while (hi > lo && hist[hi] == 0) --hi;
#if defined(__SSE2__)
            if (lanes) {
                lanes->add(hist, srow[x], R, lo, hi, drow + x);
                continue;
            }
#endif
            drow[x] = weighted_mean(hist, srow[x], R, lo, hi, K);
        }
#if defined(__SSE2__)
        if (lanes) lanes->flush();
#endif
    }
    return true;
}

// The histogram steps add and subtract whole 256-bin arrays: with 512-bit
// or 256-bit vector units they take two to four times fewer instructions.
// Each copy inlines the whole row walk (flatten) so that it is built for its
// unit; the integer counts and the float sums, lane by lane in the same
// order without fused multiply-adds, are the same in every copy.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f,avx512bw,avx512vl,avx2,prefer-vector-width=512"), flatten)) bool
smooth_rows_avx512(int32_t r, int32_t R, WQTileCore core, int32_t tileW, int32_t tileH,
                   const float* K, const uint8_t* s, uint8_t* d) {
    return smooth_rows_body<2>(r, R, core, tileW, tileH, K, s, d);
}

__attribute__((target("avx2"), flatten)) bool smooth_rows_avx2(int32_t r, int32_t R,
                                                               WQTileCore core, int32_t tileW,
                                                               int32_t tileH, const float* K,
                                                               const uint8_t* s, uint8_t* d) {
    return smooth_rows_body<1>(r, R, core, tileW, tileH, K, s, d);
}
#endif

std::atomic<int> g_vectorCap{2};

bool smooth_rows(int32_t r, int32_t R, WQTileCore core, int32_t tileW, int32_t tileH,
                 const float* K, const uint8_t* s, uint8_t* d) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const int widest =
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
            ? 2
            : (__builtin_cpu_supports("avx2") ? 1 : 0);
    const int unit = std::min(widest, g_vectorCap.load(std::memory_order_relaxed));
    if (unit == 2) return smooth_rows_avx512(r, R, core, tileW, tileH, K, s, d);
    if (unit == 1) return smooth_rows_avx2(r, R, core, tileW, tileH, K, s, d);
#endif
    return smooth_rows_body<0>(r, R, core, tileW, tileH, K, s, d);
}

// Smooths n planes of w x h bytes (plane i at i x w x h in src and dst),
// cut into tiles as described for wq_smoothing. The tiles of every plane go
// into one list that min(nbThreads, tiles) workers drain in turn, so no
// worker waits for a slower tile of the same plane before starting on the
// next one. Tiles write disjoint cores: the bytes never depend on which
// worker ran a tile.
struct TileQueue {
    std::vector<TileJob>* jobs;
    std::atomic<size_t> next{0};
};

struct TileWorker {
    TileQueue* queue;
    uint8_t* tileSrc;
    uint8_t* tileDst;
};

void* drain_tiles(void* arg) {
    TileWorker* worker = static_cast<TileWorker*>(arg);
    std::vector<TileJob>& jobs = *worker->queue->jobs;
    for (size_t t = worker->queue->next.fetch_add(1); t < jobs.size();
         t = worker->queue->next.fetch_add(1)) {
        TileJob& j = jobs[t];
        j.tileSrc = worker->tileSrc;
        j.tileDst = worker->tileDst;
        wq_smooth_tile_threaded(&j);
    }
    return nullptr;
}

int32_t smooth_planes(int32_t nbThreads, int32_t r, int32_t R, int32_t w, int32_t h, const float* K,
                      int32_t n, const uint8_t* src, uint8_t* dst) {
    if (!K || !src || !dst) return -1;
    if (w < 1 || h < 1 || r < 0 || R < 1 || R > 255 || n < 1) return -1;
    // A radius beyond the plane gives the same windows as one that just
    // covers it; the clamp keeps 2r and the tile buffers within bounds.
    const int32_t longSide = w > h ? w : h;
    if (r > longSide) r = longSide;
    const int64_t area = int64_t(w) * h;
    const int32_t side = tile_side(area, r);
    int32_t tw = w < side ? w : side, th = h < side ? h : side;
    int32_t nx = w / tw, ny = h / th;
    // The result counts the rows of the last tile of the square layout,
    // whatever layout runs.
    int32_t lastTileRows = -1;
    if (nbThreads >= 2) {
        if (nx > 1 && float(w % tw) > 0.25f * float(tw)) {
            ++nx;
            tw = w / nx;
        }
        if (ny > 1 && float(h % th) > 0.25f * float(th)) {
            ++ny;
            th = h / ny;
        }
        // Up to a few megapixels the planes go in full-width strips: every
        // row starts its window with 2r + 1 column histograms, which a
        // narrow tile pays again for each of its few pixels, and a cut
        // between rows costs only the 2r rows of context counted once. About
        // four strips per worker keep the workers evenly loaded. Pixels see
        // the same windows however the plane is cut, so are the bytes.
        if (area <= 4227136) {
            lastTileRows = h - th * (ny - 1);
            nx = 1, tw = w;
            const int64_t perPlane = (4 * int64_t(nbThreads) + n - 1) / n;
            ny = int32_t(max64(1, min64(perPlane, h / 16)));
            th = h / ny;
        }
    }
    if (nbThreads < 2 || (nx == 1 && ny == 1)) {
        const WQTileCore core{0, w, 0, h};
        const WQTileRecord rec{w, h, 0, 0, 0, 0};
        int32_t result = 0;
        for (int32_t i = 0; i < n; ++i)
            result = wq_smooth_tile(r, R, core, rec, w, h, K, src + size_t(i) * size_t(area),
                                    dst + size_t(i) * size_t(area), nullptr, nullptr);
        return result;
    }

    const int64_t tiles = int64_t(nx) * ny * n;
    const int32_t workers = int32_t(nbThreads < tiles ? nbThreads : tiles);
    const int64_t bw =
        min64(w, max64(int64_t(tw) + 2 * r, int64_t(r) + w - int64_t(tw) * (nx - 1)));
    const int64_t bh =
        min64(h, max64(int64_t(th) + 2 * r, int64_t(r) + h - int64_t(th) * (ny - 1)));
    std::vector<uint8_t> buffers;
    std::vector<TileJob> jobs;
    std::vector<TileWorker> pool;
    std::vector<pthread_t> threads;
    try {
        buffers.resize(size_t(workers) * 2 * size_t(bw * bh));
        jobs.resize(size_t(tiles));
        pool.resize(size_t(workers));
        threads.resize(size_t(workers));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int64_t t = 0; t < tiles; ++t) {
        const int64_t plane = t / (int64_t(nx) * ny), inPlane = t % (int64_t(nx) * ny);
        const int32_t i = int32_t(inPlane % nx), row = int32_t(inPlane / nx);
        const int32_t cx0 = i * tw, cx1 = i == nx - 1 ? w : (i + 1) * tw;
        const int32_t cy0 = row * th, cy1 = row == ny - 1 ? h : (row + 1) * th;
        // The context stops at the plane's edge: a radius wider than a
        // tile would otherwise start the copy before the plane.
        const int32_t sx0 = i == 0 || cx0 < r ? 0 : cx0 - r, sx1 = i == nx - 1 ? w : cx1 + r;
        const int32_t sy0 = row == 0 || cy0 < r ? 0 : cy0 - r, sy1 = row == ny - 1 ? h : cy1 + r;
        TileJob& job = jobs[size_t(t)];
        job.r = r;
        job.R = R;
        job.core = WQTileCore{cx0 - sx0, cx1 - sx0, cy0 - sy0, cy1 - sy0};
        job.tile = WQTileRecord{w, h, sx0, sy0, cx0, cy0};
        job.tileW = (sx1 < w ? sx1 : w) - sx0;
        job.tileH = (sy1 < h ? sy1 : h) - sy0;
        job.K = K;
        job.src = src + size_t(plane) * size_t(area);
        job.dst = dst + size_t(plane) * size_t(area);
        job.result = 0;
    }
    TileQueue queue;
    queue.jobs = &jobs;
    for (int32_t k = 0; k < workers; ++k) {
        pool[size_t(k)].queue = &queue;
        pool[size_t(k)].tileSrc = buffers.data() + size_t(k) * 2 * size_t(bw * bh);
        pool[size_t(k)].tileDst = pool[size_t(k)].tileSrc + size_t(bw * bh);
    }
    // Every tile is smoothed whole by whichever worker takes it, so the
    // workers may run on the engine's kept team.
    if (tv::run_on_team(
            workers, [](void* p, int k) { drain_tiles(static_cast<TileWorker*>(p) + k); },
            pool.data()) >= 0)
        return lastTileRows >= 0 ? lastTileRows : jobs.back().result;
    // Worker 0 is the calling thread; a worker that cannot be started
    // leaves its share to the others.
    int32_t started = 0;
    for (int32_t k = 1; k < workers; ++k) {
        if (tv::start_thread(&threads[size_t(started)], nullptr, drain_tiles, &pool[size_t(k)]) !=
            0)
            break;
        ++started;
    }
    drain_tiles(&pool[0]);
    for (int32_t k = 0; k < started; ++k) pthread_join(threads[size_t(k)], nullptr);
    return lastTileRows >= 0 ? lastTileRows : jobs.back().result;
}

// Rows of the luminance planes and of the weighted combination, in bands
// over the workers; every pixel depends only on its own samples.
struct CombineJob {
    WorkSlice slice;
    const void* src;
    DimParam dim;
    int32_t n;
    uint8_t* lum;
    const float* W;
    const uint8_t* smoothed;
    void* out;
    float* q;  // (n + 2) x width floats for each band
};

void* luminance_rows(void* arg) {
    const CombineJob& j = *static_cast<const CombineJob*>(arg);
    const DimParam& dim = j.dim;
    const int32_t spp = dim.samplesPerPixel, first = 0, mid = (spp - 1) / 2, last = spp - 1;
    const int64_t plane = int64_t(dim.width) * dim.height;
    const int64_t p0 = int64_t(j.slice.firstRow) * dim.width,
                  p1 = int64_t(j.slice.endRow) * dim.width;
    for (int32_t i = 0; i < j.n; ++i) {
        uint8_t* lum = j.lum + size_t(i) * size_t(plane);
        if (dim.inBits == 8) {
            const uint8_t* p =
                static_cast<const uint8_t*>(j.src) + (size_t(i) * size_t(plane) + size_t(p0)) * spp;
            for (int64_t q = p0; q < p1; ++q, p += spp)
                lum[q] = uint8_t((54 * p[first] + 183 * p[mid] + 19 * p[last]) >> 8);
        } else {
            const uint16_t* p = static_cast<const uint16_t*>(j.src) +
                                (size_t(i) * size_t(plane) + size_t(p0)) * spp;
            for (int64_t q = p0; q < p1; ++q, p += spp) {
                const uint32_t L = 54u * p[first] + 183u * p[mid] + 19u * p[last];
                lum[q] = L >= 0xFF0000u ? 255 : uint8_t(L >> 16);
            }
        }
    }
    return nullptr;
}

// The weighted average of the photographs, a row at a time: each step runs
// along the row, so the compiler can take several pixels at once, while
// every pixel's sums add their terms in the photographs' order.
void* combine_rows(void* arg) {
    const CombineJob& j = *static_cast<const CombineJob*>(arg);
    const DimParam& dim = j.dim;
    const int32_t w = dim.width, spp = dim.samplesPerPixel, n = j.n;
    const int64_t plane = int64_t(w) * dim.height, stride = dim.outRowLength;
    const int32_t first = 0, mid = (spp - 1) / 2, last = spp - 1;
    const int32_t outFirst = dim.blueFirst ? last : first, outLast = dim.blueFirst ? first : last;
    const float top = dim.outBits == 8 ? 255.0f : 65535.0f;
    const float scale = (dim.inBits == 8 && dim.outBits == 16) ? 256.0f : 1.0f;
    const int32_t roles[3] = {first, mid, last};
    const int32_t outRoles[3] = {outFirst, mid, outLast};
    const size_t W = size_t(w);
    float* qs = j.q + size_t(j.slice.band) * (size_t(n) + 2) * W;
    float* acc = qs + W;
    float* q = acc + W;  // n rows of w weights
    for (int32_t y = j.slice.firstRow; y < j.slice.endRow; ++y) {
        const int64_t row = int64_t(y) * w;
        for (size_t x = 0; x < W; ++x) qs[x] = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t* sm = j.smoothed + size_t(i) * size_t(plane) + size_t(row);
            float* qi = q + size_t(i) * W;
            for (size_t x = 0; x < W; ++x) {
                qi[x] = j.W[sm[x]];
                qs[x] += qi[x];
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (size_t x = 0; x < W; ++x) acc[x] = 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                const float* qi = q + size_t(i) * W;
                const int64_t at = (int64_t(i) * plane + row) * spp + roles[c];
                if (dim.inBits == 8) {
                    const uint8_t* p = static_cast<const uint8_t*>(j.src) + at;
                    for (size_t x = 0; x < W; ++x) acc[x] += qi[x] * (float(p[x * spp]) * scale);
                } else {
                    const uint16_t* p = static_cast<const uint16_t*>(j.src) + at;
                    for (size_t x = 0; x < W; ++x) acc[x] += qi[x] * float(p[x * spp]);
                }
            }
            const int64_t o = int64_t(y) * stride + outRoles[c];
            for (size_t x = 0; x < W; ++x) {
                const float v = qs[x] > 0.0f ? acc[x] / qs[x] : 0.0f;
                // Written so that NaN (from settings no control gives) lands on 0.
                const int32_t value = !(v > 0.0f) ? 0 : (v >= top ? int32_t(top) : int32_t(v));
                if (dim.outBits == 8)
                    static_cast<uint8_t*>(j.out)[o + int64_t(x) * spp] = uint8_t(value);
                else
                    static_cast<uint16_t*>(j.out)[o + int64_t(x) * spp] = uint16_t(value);
            }
        }
    }
    return nullptr;
}

}  // namespace

int tv::set_smoothing_vector_cap(int cap) {
    return g_vectorCap.exchange(std::clamp(cap, 0, 2), std::memory_order_relaxed);
}

extern "C" {

int32_t wq_smooth_tile(int32_t r, int32_t R, WQTileCore core, WQTileRecord tile, int32_t tileW,
                       int32_t tileH, const float* K, const uint8_t* fullSrc, uint8_t* fullDst,
                       uint8_t* tileSrc, uint8_t* tileDst) {
    const int64_t fw = tile.fullWidth;
    const bool whole = tileW == tile.fullWidth && tileH == tile.fullHeight;
    const uint8_t* s = fullSrc;
    uint8_t* d = fullDst;
    if (!whole) {
        for (int32_t y = 0; y < tileH; ++y)
            std::memcpy(tileSrc + int64_t(y) * tileW,
                        fullSrc + (int64_t(tile.tileY) + y) * fw + tile.tileX, size_t(tileW));
        s = tileSrc;
        d = tileDst;
    }
    // Row by row while the counts fit 16 bits; else column by column, one
    // window sliding down each column.
    const int64_t tw = tileW;
    int32_t hist[256];
    const bool byRows = smooth_rows(r, R, core, tileW, tileH, K, s, d);
    for (int32_t x = byRows ? core.x1 : core.x0; x < core.x1; ++x) {
        const int32_t wx0 = x - r < 0 ? 0 : x - r;
        const int32_t wx1 = x + r > tileW - 1 ? tileW - 1 : x + r;
        std::memset(hist, 0, sizeof hist);
        // [lo, hi] holds every non-empty bin (a loose bound, tightened before
        // use): the range sum below visits only those bins, in the same
        // order as over the full range, so the sums are the same floats.
        int32_t lo = 255, hi = 0;
        auto add_row = [&](int64_t yy) {
            const uint8_t* row = s + yy * tw;
            for (int32_t xx = wx0; xx <= wx1; ++xx) {
                const int32_t v = row[xx];
                ++hist[v];
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        };
        const int32_t wy0 = core.y0 - r < 0 ? 0 : core.y0 - r;
        const int32_t wy1 = core.y0 + r > tileH - 1 ? tileH - 1 : core.y0 + r;
        for (int32_t yy = wy0; yy <= wy1; ++yy) add_row(yy);
        for (int32_t y = core.y0; y < core.y1; ++y) {
            if (y > core.y0) {
                // Slide the window one row down: the row entering at the
                // bottom and the row leaving at the top, when inside the tile.
                const int32_t in = y + r, out = y - r - 1;
                if (in <= tileH - 1) add_row(in);
                if (out >= 0) {
                    const uint8_t* row = s + int64_t(out) * tw;
                    for (int32_t xx = wx0; xx <= wx1; ++xx) --hist[row[xx]];
                }
            }
            while (lo < hi && hist[lo] == 0) ++lo;
            while (hi > lo && hist[hi] == 0) --hi;
            d[int64_t(y) * tw + x] = weighted_mean(hist, s[int64_t(y) * tw + x], R, lo, hi, K);
        }
    }
    if (!whole) {
        const int32_t cw = core.x1 - core.x0;
        if (cw > 0)
            for (int32_t y = core.y0; y < core.y1; ++y)
                std::memcpy(fullDst + (int64_t(tile.coreY) + (y - core.y0)) * fw + tile.coreX,
                            tileDst + int64_t(y) * tw + core.x0, size_t(cw));
    }
    return core.y1 - core.y0;
}

int32_t wq_smoothing(int32_t nbThreads, int32_t r, int32_t R, int32_t w, int32_t h, const float* K,
                     const uint8_t* src, uint8_t* dst) {
    return smooth_planes(nbThreads, r, R, w, h, K, 1, src, dst);
}

void get_tile_coordinates(int32_t fullW, int32_t fullH, int32_t tileW, int32_t tileH,
                          int32_t across, int32_t down, int32_t o, int32_t col, int32_t row,
                          int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) {
    int32_t a, b, c, d;
    if (across <= 1) {
        a = 0;
        b = fullW;
    } else if (col == 0) {
        a = 0;
        b = tileW + o;
    } else if (col < across - 1) {
        a = col * tileW - o;
        b = (col + 1) * tileW + o;
    } else {
        a = col * tileW - o;
        b = fullW;
    }
    if (down <= 1) {
        c = 0;
        d = fullH;
    } else if (row == 0) {
        c = 0;
        d = tileH + o;
    } else if (row < down - 1) {
        c = row * tileH - o;
        d = (row + 1) * tileH + o;
    } else {
        c = row * tileH - o;
        d = fullH;
    }
    if (x0) *x0 = a;
    if (x1) *x1 = b;
    if (y0) *y0 = c;
    if (y1) *y1 = d;
}

int32_t test_gauss(void) {
    const double sigmas[4] = {10.0, 5.0, 2.5, 1.25};
    for (double sigma : sigmas) {
        wq_log("------------ sigma: %1.2f\n", sigma);
        for (int i = 0; i <= 128; i += 4) {
            const double t = i / 128.0;
            wq_log("  %d:  %1.2f\n", i, std::exp(-(t * t) / (sigma * sigma)));
        }
    }
    return 129;
}

int32_t wq_combi_intensive(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap,
                           int32_t n, uint8_t* cacheBuf, const void* src, DimParam dim, void* out) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!param || !src || !out) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (int64_t(dim.outRowLength) < int64_t(w) * spp) return -1;
    if ((dim.inBits != 8 && dim.inBits != 16) || (dim.outBits != 8 && dim.outBits != 16)) return -2;
    if (dim.inBits == 16 && dim.outBits == 8) return -2;

    const int64_t stride = dim.outRowLength;
    // What the cache exchanges: the rendering before the colour
    // adjustments, 8-bit at either output depth.
    const int64_t cacheSamples = int64_t(h) * stride;
    const int64_t plane = int64_t(w) * h;

    // Reusing the cache needs a cache; without one the rendering is done anew.
    if (param->slot[19] == 1.0f && cacheBuf) {
        wq_core_from_cache(dim.outBits, cacheSamples, cacheBuf, out);
        wq_adjust_colors(nbProc, 0, 11, param, localAdjustmentMap, out, dim);
        return h - 1;
    }

    float K[151], W[256];
    for (int i = 0; i <= 150; ++i) {
        const float t = float(i) / 150.0f;
        K[i] = std::exp(-3.0f * t * t);
    }
    const float s = param->slot[0] * 0.8f + 10.0f;
    for (int v = 0; v < 256; ++v) {
        const float t = float(v) / 255.0f - 0.5f;
        W[v] = std::exp(-s * t * t);
    }

    std::vector<uint8_t> own;
    uint8_t* smoothed = cacheBuf;
    if (!smoothed) {
        try {
            own.resize(size_t(n) * size_t(plane));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        smoothed = own.data();
    }

    // Radius: a NaN or negative slot smooths nothing, a huge one is clamped
    // by the smoothing itself.
    const float rf = param->slot[2];
    const int32_t r = !(rf >= 0.0f) ? 0 : (rf >= 1e6f ? 1000000 : int32_t(rf));
    // The luminance of every photograph first, then one smoothing pass over
    // all of them, so the workers stay busy across photographs.
    std::vector<uint8_t> lumPlanes;
    try {
        lumPlanes.resize(size_t(n) * size_t(plane));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    CombineJob job{};
    job.src = src;
    job.dim = dim;
    job.n = n;
    job.lum = lumPlanes.data();
    DivideWork(0, h, nbProc, luminance_rows, &job, sizeof job);
    const int32_t rc = smooth_planes(nbProc, r, 150, w, h, K, n, lumPlanes.data(), smoothed);
    if (rc < 0) return rc;
    std::vector<uint8_t>().swap(lumPlanes);

    std::vector<float> q;
    try {
        q.resize(size_t(nbProc < 1 ? 1 : (nbProc > 256 ? 256 : nbProc)) * (size_t(n) + 2) *
                 size_t(dim.width));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    job.W = W;
    job.smoothed = smoothed;
    job.out = out;
    job.q = q.data();
    DivideWork(0, h, nbProc, combine_rows, &job, sizeof job);
    if (cacheBuf) wq_core_to_cache(dim.outBits, cacheSamples, out, cacheBuf);
    wq_adjust_colors(nbProc, 0, 11, param, localAdjustmentMap, out, dim);
    return h;
}

}  // extern "C"
