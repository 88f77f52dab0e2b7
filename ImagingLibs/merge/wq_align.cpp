#include "wq_align.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_align_grid.h"
#include "wq_align_tasks.h"
#include "wq_features.h"
#include "wq_lmmin.h"
#include "wq_matching.h"
#include "wq_memory.h"
#include "wq_parallel_rows.h"
#include "wq_transform.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

constexpr int kFeatures = 1310;  // 1309 requested; the detector may return one more
constexpr int kBorder = 40;

// Storage of a list: allocated without being cleared (only the entries a
// list counts are read), so that its pages are first touched by the thread
// that fills them instead of being cleared on the calling thread.
template <typename T>
struct Slots {
    std::unique_ptr<T[]> p;
    void resize(size_t n) { p.reset(new T[n]); }
    T* data() { return p.get(); }
    const T* data() const { return p.get(); }
    T& operator[](size_t i) { return p[i]; }
    const T& operator[](size_t i) const { return p[i]; }
};

struct FeatureList {
    Slots<int> x, y, s;
    Slots<float> d;
    int count = 0;
    void allocate(int cap) {
        x.resize(size_t(cap)), y.resize(size_t(cap)), s.resize(size_t(cap));
        d.resize(size_t(cap) * 64);
    }
    void append(const FeatureList& o, int i) {
        x[size_t(count)] = o.x[size_t(i)], y[size_t(count)] = o.y[size_t(i)];
        s[size_t(count)] = o.s[size_t(i)];
        std::copy(o.d.data() + long(i) * 64, o.d.data() + long(i + 1) * 64,
                  d.data() + long(count) * 64);
        ++count;
    }
};

struct MatchList {
    Slots<int> x1, y1, x2, y2;
    Slots<float> d;
    int count = 0;
    void allocate(size_t cap) {
        x1.resize(cap), y1.resize(cap), x2.resize(cap), y2.resize(cap), d.resize(cap);
    }
};

// Records own their kept match copies; freeing them is the records' job on
// every path.
struct Records {
    std::vector<AlignPhotoRecord> r;
    ~Records() {
        for (auto& rec : r) release(rec);
    }
    static void release(AlignPhotoRecord& rec) {
        free(rec.x1), free(rec.y1), free(rec.x2), free(rec.y2), free(rec.dist);
        rec.x1 = rec.y1 = rec.x2 = rec.y2 = nullptr;
        rec.dist = nullptr;
    }
    static bool keep(AlignPhotoRecord& rec, const MatchList& m) {
        release(rec);
        const size_t k = size_t(std::max(m.count, 1));
        rec.x1 = static_cast<int*>(malloc(k * sizeof(int)));
        rec.y1 = static_cast<int*>(malloc(k * sizeof(int)));
        rec.x2 = static_cast<int*>(malloc(k * sizeof(int)));
        rec.y2 = static_cast<int*>(malloc(k * sizeof(int)));
        rec.dist = static_cast<float*>(malloc(k * sizeof(float)));
        if (!rec.x1 || !rec.y1 || !rec.x2 || !rec.y2 || !rec.dist) {
            release(rec);
            return false;
        }
        const size_t c = size_t(m.count);
        std::copy(m.x1.data(), m.x1.data() + c, rec.x1);
        std::copy(m.y1.data(), m.y1.data() + c, rec.y1);
        std::copy(m.x2.data(), m.x2.data() + c, rec.x2);
        std::copy(m.y2.data(), m.y2.data() + c, rec.y2);
        std::copy(m.d.data(), m.d.data() + c, rec.dist);
        rec.matchCount = m.count;
        return true;
    }
};

struct OutOfMemory {};

// An estimate's answer, or OutOfMemory when memory ran out for it: a
// photograph left with the identity for want of memory would be merged
// unaligned as if the alignment had found nothing.
float estimated(float answer) {
    if (answer == -4.0f) throw OutOfMemory{};
    return answer;
}

void inverseOf(const float* T, float* inv) {
    float ax, ay, bx, by, cx, cy, dx, dy;
    transformRectPerspectF(T, 0, 0, 1000, 1000, &ax, &ay, &bx, &by, &cx, &cy, &dx, &dy);
    calc_transform4(inv, {ax, ay}, {0, 0}, {bx, by}, {1000, 0}, {cx, cy}, {0, 1000}, {dx, dy},
                    {1000, 1000});
}

// Affine composite: apply A first, then B.
void composeAffine(const float* A, const float* B, float* out) {
    const double a[9] = {A[0], A[1], A[2], A[3], A[4], A[5], 0, 0, 1};
    const double b[9] = {B[0], B[1], B[2], B[3], B[4], B[5], 0, 0, 1};
    double c[9];
    MultMatrixMatrix(b, a, c);
    for (int i = 0; i < 6; ++i) out[i] = float(c[i]);
}

// True when the composite of position idx is exactly the identity (the
// reference photograph, or every photograph once the alignment is
// abandoned): the warp then maps every pixel onto itself exactly.
bool is_identity(int perspective, int n, int idx, const int* order, const float* table) {
    const int dims = perspective ? 8 : 6;
    auto identity = [&](const float* t) {
        for (int c = 0; c < dims; ++c)
            if (t[c] != ((c == 0 || c == 4) ? 1.0f : 0.0f)) return false;
        return true;
    };
    if (!perspective) return identity(table + size_t(idx) * 6);
    if (idx == 0) return identity(table + size_t(order[0]) * 8);
    for (int i = 1; i <= idx && i < n; ++i)
        if (!identity(table + size_t(order[i]) * 8)) return false;
    return true;
}

// What the warp gives through the identity transform, as a copy: output
// pixel (x, y) is source pixel (x - xoff, y - yoff) when that lies in the
// source, else white (samples 0, (spp - 1) / 2 and spp - 1, which are all
// the samples for spp up to 3).
void shifted_copy(int threads, int w, int h, int outW, int outH, int spp, int bps, int xoff,
                  int yoff, const uint8_t* src, uint8_t* out) {
    const size_t sb = size_t(bps / 8), px = size_t(spp) * sb;
    const int x0 = std::clamp(xoff, 0, outW), x1 = std::clamp(w + xoff, x0, outW);
    tv::parallel_rows(threads, 0, outH, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* o = out + size_t(y) * size_t(outW) * px;
            const int64_t sy = y - yoff;
            const bool rowInside = sy >= 0 && sy < h;
            const int c0 = rowInside ? x0 : outW, c1 = rowInside ? x1 : outW;
            if (c1 > c0)
                std::memcpy(o + size_t(c0) * px,
                            src + (size_t(sy) * size_t(w) + size_t(c0 - xoff)) * px,
                            size_t(c1 - c0) * px);
            auto white = [&](int from, int to) {
                if (to > from) std::memset(o + size_t(from) * px, 0xff, size_t(to - from) * px);
            };
            white(0, std::min(c0, outW));
            white(std::max(c1, c0), outW);
        }
    });
}

}  // namespace

namespace tv::align {

bool make_tile_grid(int w, int h, int maxMatches, TileGrid& grid) {
    if (w <= 0 || h <= 0) return false;
    const int tw = std::min(w, 1024), th = std::min(h, 1024);
    const int cols = w / tw + (w % tw > 256 ? 1 : 0), rows = h / th + (h % th > 256 ? 1 : 0);
    if (cols < 1 || rows < 1) return false;
    const int T = rows * cols;
    grid.tileW = tw, grid.tileH = th, grid.columns = cols, grid.rows = rows;
    // The extra remainder tiles do not dilute the budget.
    grid.budget = maxMatches / ((w / tw) * (h / th));
    grid.x0.assign(size_t(T), 0), grid.y0.assign(size_t(T), 0);
    for (int m = 0; m < T; ++m)
        grid.x0[size_t(m)] = tw * (m % cols), grid.y0[size_t(m)] = th * (m / cols);
    const int below = h - th - grid.y0[size_t(T - 1)];
    if (below > 0)
        for (int& v : grid.y0) v += below;
    const int right = w - tw - grid.x0[size_t(T - 1)];
    if (right >= 16)
        for (int& v : grid.x0) v += right / 2;
    grid.regions.assign(size_t(T), TileRegion{0, 0, 0, 0});
    for (int m = 0; m < T; ++m) {
        const int X = grid.x0[size_t(m)], Y = grid.y0[size_t(m)];
        const int l = X < 21 ? X : X - 20, t = Y < 21 ? Y : Y - 20;
        int r = std::min(w, X + tw), b = std::min(h, Y + th);
        if (r < w - 20) r += 20;
        if (b < h - 20) b += 20;
        grid.regions[size_t(m)] = {l, t, r - l, b - t};
    }
    return true;
}

}  // namespace tv::align

extern "C" int rt_align(int nbProc, int maxShiftX, int maxShiftY, int perspective, int n, int w,
                        int h, int spp, int bps, int* io, void* buf,
                        WQProgressCallback progressFn) {
    if (!buf || !io) return -2;
    if (w <= 0 || h <= 0) return -1;
    if (n < 1 || spp < 1) return -2;
    if (bps != 8 && bps != 16) return -2;
    nbProc = std::max(1, std::min(nbProc, 32));
    MAX_MATCHES_OPTIMIZED = ((w + h) >> 4) >= 20 ? (w + h) >> 4 : 20;
    srand(0);
    const int dims = perspective ? 8 : 6;
    const size_t bytesPerSample = size_t(bps / 8);
    const size_t oldSamples = size_t(w) * size_t(h) * size_t(spp);
    try {
        // 2. Brightness order.
        std::vector<float> bright(static_cast<size_t>(n));
        std::vector<int> order(static_cast<size_t>(n));
        tv::align::classement_images(nbProc, n, w, h, spp, bps, buf, bright.data(), order.data());
        std::vector<float> table(size_t(n) * size_t(dims), 0.0f);
        for (int k = 0; k < n; ++k) make_identity(&table[size_t(k) * size_t(dims)], dims);

        // 3. Tile grid.
        tv::align::TileGrid grid;
        if (!tv::align::make_tile_grid(w, h, MAX_MATCHES_OPTIMIZED, grid)) return -1;
        const int T = grid.columns * grid.rows, cols = grid.columns, budget = grid.budget;
        const std::vector<int>& tileX = grid.x0;
        const std::vector<int>& tileY = grid.y0;
        const std::vector<tv::align::TileRegion>& regions = grid.regions;
        size_t largest = 0;
        for (const auto& g : regions)
            largest = std::max(largest, size_t(g.width) * size_t(g.height));

        // Working lists. Every photograph and tile has its own lists, so
        // that any tile of any photograph can be detected, and any tile of
        // a pair matched, on any thread at any time; the generator is not
        // drawn from until a pair's matches are gathered, on the calling
        // thread, pair after pair. feats[k] are the features of the
        // photograph at brightness position k; border[k] those of them near
        // the tiles' right and bottom edges, which the next pair's tiles
        // below and to the right fall back on.
        const size_t tiles = size_t(T), photos = size_t(n);
        std::vector<FeatureList> feats(photos * tiles), border(photos * tiles);
        std::vector<MatchList> tileMatches(photos * tiles);  // pair i: entries i*T..
        MatchList pair;
        pair.allocate(size_t(T) * size_t(std::max(budget, 1)));
        Records records;
        records.r.assign(size_t(n), AlignPhotoRecord{});

        // Features of one tile of one photograph and its border features;
        // false when memory ran out.
        auto detect = [&](int position, int S, unsigned char* grey,
                          tv::align::DetectScratch& scratch) {
            const tv::align::TileRegion& g = regions[size_t(S)];
            FeatureList& out = feats[size_t(position) * tiles + size_t(S)];
            FeatureList& bd = border[size_t(position) * tiles + size_t(S)];
            // The lists are had by the thread that fills them.
            if (!out.x.data()) out.allocate(kFeatures), bd.allocate(kBorder);
            const int photo = order[size_t(position)];
            const uint8_t* base = static_cast<const uint8_t*>(buf);
            for (int row = 0; row < g.height; ++row) {
                const size_t first =
                    size_t(photo) * oldSamples +
                    (size_t(g.top + row) * size_t(w) + size_t(g.left)) * size_t(spp);
                greyscale(g.width, 1, spp, bps, 0, base + first * bytesPerSample,
                          grey + size_t(row) * size_t(g.width));
            }
            const int c =
                tv::align::detect(scratch, 1, g.width, g.height, kFeatures - 1, 0, 0, grey,
                                  out.x.data(), out.y.data(), out.s.data(), out.d.data());
            if (c == -4) return false;
            out.count = std::max(c, 0);
            for (int i = 0; i < out.count; ++i)
                out.x[size_t(i)] += g.left, out.y[size_t(i)] += g.top;
            bd.count = 0;
            if (S != T - 1)
                for (int f = 0; f < out.count && bd.count < kBorder; ++f)
                    if (out.x[size_t(f)] - g.left > g.width - maxShiftX - 20 ||
                        out.y[size_t(f)] - g.top > g.height - maxShiftY - 20)
                        bd.append(out, f);
            return true;
        };
        // Matches of a against b appended to the tile's list, at most
        // `room`; -4 when memory ran out.
        auto match = [&](MatchList& list, const FeatureList& a, const FeatureList& b, int room) {
            if (room <= 0) return 0;
            const int c = list.count;
            const int got = find_paires(
                room, maxShiftX, maxShiftY, a.count, a.x.data(), a.y.data(), a.s.data(), a.d.data(),
                b.count, b.x.data(), b.y.data(), b.s.data(), b.d.data(), &list.x1[size_t(c)],
                &list.y1[size_t(c)], &list.x2[size_t(c)], &list.y2[size_t(c)], &list.d[size_t(c)]);
            if (got > 0) list.count += got;
            return got;
        };
        // The tile S of pair i matched; false when memory ran out.
        auto matchTile = [&](int i, int S) {
            const FeatureList* refs = &feats[size_t(i - 1) * tiles];
            const FeatureList* curs = &feats[size_t(i) * tiles];
            const FeatureList* edge = &border[size_t(i - 1) * tiles];
            const FeatureList& ref = refs[S];
            const FeatureList& cur = curs[S];
            MatchList& list = tileMatches[size_t(i) * tiles + size_t(S)];
            if (!list.x1.data()) list.allocate(size_t(std::max(budget, 1)));
            list.count = 0;
            int k = match(list, ref, cur, budget);
            if (k == -4) return false;
            if (S != 0 && k <= 19) {
                for (int attempt = 0; attempt < 4 && k <= 20; ++attempt) {
                    const bool left = attempt % 2 == 0;
                    // The neighbour must be in the grid: the centring and the
                    // push to the bottom move the first column and row off 0.
                    if (left ? (tileX[size_t(S)] == 0 || S % cols == 0)
                             : (tileY[size_t(S)] == 0 || S < cols))
                        continue;
                    const int nb = left ? S - 1 : S - cols;
                    int got;
                    if (attempt < 2) {
                        if (curs[nb].count < 10) continue;
                        got = match(list, ref, curs[nb], budget - k);
                    } else {
                        if (edge[nb].count < 10) continue;
                        got = match(list, edge[nb], cur, budget - k);
                    }
                    if (got == -4) return false;
                    k = list.count;
                }
            }
            return true;
        };

        // The work image of the resampling, had now at the full size (the
        // crop only makes it smaller) so that threads left without tiles at
        // the end of the matching can make its pages present. On 2 MiB pages
        // where the system offers them, its first touch and its release cost
        // a fault and an unmapping every 2 MiB instead of every 4 KiB.
        constexpr size_t kHuge = size_t(2) << 20;
        const size_t workCapacity = oldSamples * bytesPerSample;
        const size_t workRounded = (workCapacity + kHuge - 1) & ~(kHuge - 1);
        std::unique_ptr<uint8_t, void (*)(void*)> work(
            static_cast<uint8_t*>(std::aligned_alloc(kHuge, workRounded)), std::free);
        if (!work) throw std::bad_alloc();
        tv::advise_huge_pages(work.get(), workRounded);

        // 4, 5. Detection and matching as one set of tasks (AlignTasks):
        // the features of every tile of every photograph, the matches of
        // every tile of a pair once both its photographs are detected, and
        // the touch of the work image's pages. The estimates run on the
        // calling thread, pair after pair, as soon as a pair is matched,
        // beside the detection of the next photographs; the calling thread
        // works on the tasks while it waits.
        tv::align::AlignTasks tasks(n > 1 ? n : 0, T, int((workCapacity + kHuge - 1) / kHuge));
        // A thread's grey tile and detector scratch serve all its tiles.
        struct Scratch {
            tv::align::ScratchArray<unsigned char> grey;
            tv::align::DetectScratch detector;
        };
        auto runTask = [&](const tv::align::AlignTasks::Task& t, Scratch& scratch) {
            tv::align::run_task_hook(t);
            if (t.kind == tv::align::AlignTasks::Detect) {
                return detect(t.index, t.tile, scratch.grey.reserve(largest), scratch.detector);
            }
            if (t.kind == tv::align::AlignTasks::Match) return matchTile(t.index, t.tile);
            uint8_t* page = work.get() + size_t(t.index) * kHuge;
            const size_t end = std::min(kHuge, workCapacity - size_t(t.index) * kHuge);
            for (size_t q = 0; q < end; q += 4096) page[q] = 0;
            return true;
        };
        // Takes tasks until there are none left, or (waitFor > 0) until
        // pair waitFor is matched. Every task taken is finished, whatever it
        // throws: the calling thread waits on its pairs' tasks, and a helper
        // must not end the process. What a task threw goes to the calling
        // thread, which throws it on.
        auto work_on = [&](int waitFor, Scratch& scratch) {
            tv::align::AlignTasks::Task t;
            while (tasks.take(t, waitFor)) {
                try {
                    tasks.finish(t, runTask(t, scratch));
                } catch (...) {
                    tasks.finish(t, std::current_exception());
                }
            }
        };
        // A failed task ends the alignment with what it threw, else (a task
        // that found memory short without throwing) for memory.
        auto end_on_failure = [&] {
            if (!tasks.failed()) return;
            tasks.rethrow_failure();
            throw OutOfMemory{};
        };
        tv::align::Helpers helpers;
        // The helpers stop taking tasks and are joined on every way out.
        struct Join {
            tv::align::AlignTasks& tasks;
            tv::align::Helpers& helpers;
            ~Join() {
                tasks.stop();
                helpers.join();
            }
        } join{tasks, helpers};
        if (n > 1)
            helpers.start(nbProc - 1, [&] {
                Scratch own;
                work_on(0, own);
            });
        Scratch callerScratch;

        for (int i = 1; i < n; ++i) {
            work_on(i, callerScratch);
            end_on_failure();
            pair.count = 0;
            for (int S = 0; S < T; ++S) {
                const MatchList& list = tileMatches[size_t(i) * tiles + size_t(S)];
                for (int q = 0; q < list.count; ++q) {
                    const size_t a = size_t(q), b = size_t(pair.count++);
                    pair.x1[b] = list.x1[a], pair.y1[b] = list.y1[a];
                    pair.x2[b] = list.x2[a], pair.y2[b] = list.y2[a];
                    pair.d[b] = list.d[a];
                }
                if (!progress(progressFn,
                              float(double((i - 1) * T + S + 1) * 0.9 / double((n - 1) * T))))
                    return -1000;
            }
            AlignPhotoRecord& rec = records.r[size_t(i)];
            if (perspective) {
                int unreliable = 0;
                const float e = estimated(
                    find_at9(w, h, pair.count, pair.x1.data(), pair.y1.data(), pair.x2.data(),
                             bright[size_t(order[size_t(i)])], pair.y2.data(), pair.d.data(), rec.T,
                             nullptr, records.r.data(), i, n, 0, nullptr, &unreliable));
                rec.error = e;
                rec.matchCount = pair.count;
                if (e == -1.0f || e > 200 || unreliable)
                    if (!Records::keep(rec, pair)) throw OutOfMemory{};
            } else {
                rec.error = estimated(
                    float(find_at7(w, h, pair.count, pair.x1.data(), pair.y1.data(), pair.x2.data(),
                                   pair.y2.data(), pair.d.data(), rec.T)));
                rec.T[6] = rec.T[7] = 0;
                rec.matchCount = pair.count;
            }
        }
        // The touches left, then the helpers are done.
        work_on(0, callerScratch);
        end_on_failure();
        helpers.join();
        helpers.rethrow_failure();

        // 6, 7. Second pass over the unresolved photographs.
        if (perspective && n >= 2) {
            auto& R = records.r;
            bool changed = true;
            while (changed) {
                changed = false;
                for (int M = 1; M < n; ++M) {
                    AlignPhotoRecord& rec = R[size_t(M)];
                    if (!rec.x1) continue;
                    const int O = mostSuitableTransform(n, R.data(), M, rec.matchCount, rec.x1,
                                                        rec.y1, rec.x2, rec.y2);
                    if (O == rec.lastStart) continue;
                    float start[8], T8[8];
                    if (O == -1)
                        make_identity(start, 8);
                    else
                        std::copy(R[size_t(O)].T, R[size_t(O)].T + 8, start);
                    int unreliable = 0;
                    float e =
                        estimated(find_at9(w, h, rec.matchCount, rec.x1, rec.y1, rec.x2,
                                           bright[size_t(order[size_t(M)])], rec.y2, rec.dist, T8,
                                           nullptr, R.data(), M, n, 0, start, &unreliable));
                    if (O != -1 && (e > 200 || unreliable)) {
                        float inv[8], T2[8];
                        inverseOf(start, inv);
                        int unreliable2 = 0;
                        const float e2 =
                            estimated(find_at9(w, h, rec.matchCount, rec.x1, rec.y1, rec.x2,
                                               bright[size_t(order[size_t(M)])], rec.y2, rec.dist,
                                               T2, nullptr, R.data(), M, n, 0, inv, &unreliable2));
                        // A failed estimate (-1) keeps what there is.
                        if (e2 >= 0 && (e < 0 || e > e2)) {
                            e = e2, unreliable = unreliable2;
                            std::copy(T2, T2 + 8, T8);
                        }
                    }
                    if (e >= 0 && (rec.error == -1.0f || rec.error > e)) {
                        std::copy(T8, T8 + 8, rec.T);
                        rec.error = e;
                        rec.lastStart = O;
                        changed = true;
                        if (!unreliable) {
                            Records::release(rec);
                            for (int j = 1; j < n; ++j)
                                if (j != M && R[size_t(j)].lastStart == M)
                                    R[size_t(j)].lastStart = 0;
                        }
                    }
                }
            }
            for (int M = 1; M < n; ++M) {
                AlignPhotoRecord& rec = R[size_t(M)];
                if (!rec.x1) continue;
                float T8[8];
                int unreliable = 0;
                const float e = estimated(find_at9(
                    w, h, rec.matchCount, rec.x1, rec.y1, rec.x2, bright[size_t(order[size_t(M)])],
                    rec.y2, rec.dist, T8, nullptr, R.data(), M, n, 1, nullptr, &unreliable));
                if (e >= 0 && !unreliable && (rec.error == -1.0f || e < rec.error)) {
                    std::copy(T8, T8 + 8, rec.T);
                    rec.error = e;
                }
            }
        }

        // 8. Composition.
        for (int M = 1; M < n; ++M) {
            const AlignPhotoRecord& rec = records.r[size_t(M)];
            float t[8];
            if (int(rec.error) < 0)
                make_identity(t, 8);
            else
                std::copy(rec.T, rec.T + 8, t);
            float* dst = &table[size_t(order[size_t(M)]) * size_t(dims)];
            if (perspective || M == 1)
                std::copy(t, t + dims, dst);
            else
                composeAffine(&table[size_t(order[size_t(M - 1)]) * size_t(dims)], t, dst);
        }

        // 9. Corner envelope.
        float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
        for (int M = 1; M < n; ++M) {
            const float cxs[4] = {0, 0, float(w), float(w)}, cys[4] = {0, float(h), 0, float(h)};
            for (int c = 0; c < 4; ++c) {
                float X, Y;
                if (perspective) {
                    multi_transform_point_perspect(M, table.data(), order.data(), &X, &Y, cxs[c],
                                                   cys[c]);
                } else {
                    const float* A = &table[size_t(order[size_t(M)]) * 6];
                    X = A[0] * cxs[c] + A[1] * cys[c] + A[2];
                    Y = A[3] * cxs[c] + A[4] * cys[c] + A[5];
                }
                const float ox = X - (cxs[c] > 0 ? float(w) : 0.0f);
                const float oy = Y - (cys[c] > 0 ? float(h) : 0.0f);
                xmin = std::min(xmin, ox), xmax = std::max(xmax, ox);
                ymin = std::min(ymin, oy), ymax = std::max(ymax, oy);
            }
        }
        // A chain that sends a corner to infinity cannot be cropped to: it is
        // treated like a crop that keeps too little.
        const bool finite = std::isfinite(xmin + xmax + ymin + ymax);

        // 10. Crop fit.
        if (perspective && finite) {
            double p[4] = {xmin, ymin, w + xmin - xmax, h + ymin - ymax};
            WQResizeData data{w, h, n, 0, table.data(), order.data()};
            lm_control_struct c = lm_control_double;
            c.patience = 30;  // 150 evaluations for 4 parameters
            lm_status_struct st;
            lmmin(4, p, 4 * n + 1, &data, evaluate_resize, &c, &st);
            // The unfitted crop is not the one asked for.
            if (st.outcome == -1) throw OutOfMemory{};
            const double unfitted =
                (w - std::ceil(double(xmax) - xmin)) * (h - std::ceil(double(ymax) - ymin));
            if (std::isfinite(p[0] + p[1] + p[2] + p[3]) && p[2] * p[3] > unfitted) {
                xmin = float(p[0]), xmax = float(w + p[0] - p[2]);
                ymin = float(p[1]), ymax = float(h + p[1] - p[3]);
            }
        }

        // 11. Crop check.
        double cw = std::ceil(double(xmax) - xmin), ch = std::ceil(double(ymax) - ymin);
        if (!(finite && cw >= 0 && ch >= 0 && !(w * 0.3 > w - cw) && !(h * 0.3 > h - ch))) {
            for (int M = 1; M < n; ++M)
                make_identity(&table[size_t(order[size_t(M)]) * size_t(dims)], dims);
            xmin = xmax = ymin = ymax = 0;
            cw = ch = 0;
        }

        // 12. New size.
        const int newW = io[0] == 1 ? w : w - int(cw), newH = io[0] == 1 ? h : h - int(ch);
        const int xoff = int(xmin), yoff = int(ymin);
        const size_t newSamples = size_t(newW) * size_t(newH) * size_t(spp);

        // 13. Resampling.
        // With up to three samples a pixel the resampling writes every
        // sample, so the buffer is not cleared; with more, the samples past
        // the colours of uncovered pixels keep what the buffer held, zeros
        // at first.
        uint8_t* bytes = static_cast<uint8_t*>(buf);
        const size_t workBytes = newSamples * bytesPerSample;
        if (spp > 3) std::memset(work.get(), 0, workBytes);
        for (int idx = 0; idx < n; ++idx) {
            const int photo = perspective ? order[size_t(idx)] : idx;
            if (spp <= 3 && is_identity(perspective, n, idx, order.data(), table.data()))
                shifted_copy(nbProc, w, h, newW, newH, spp, bps, xoff, yoff,
                             bytes + size_t(photo) * oldSamples * bytesPerSample, work.get());
            else
                align_with_transf(nbProc, w, h, w * spp, newW, 0, newH, spp, bps, xoff, yoff,
                                  perspective, order.data(), table.data(), idx,
                                  long(size_t(photo) * oldSamples), buf, work.get());
            uint8_t* dst =
                bytes + (perspective ? size_t(photo) * oldSamples : size_t(idx) * newSamples) *
                            bytesPerSample;
            const uint8_t* from = work.get();
            tv::parallel_rows(nbProc, 0, int64_t((workBytes + 65535) / 65536),
                              [&](int64_t b0, int64_t b1) {
                                  const size_t first = size_t(b0) * 65536;
                                  const size_t end = std::min(workBytes, size_t(b1) * 65536);
                                  memcpy(dst + first, from + first, end - first);
                              });
            if (!progress(progressFn, float(double(idx + 1) / n * 0.1 + 0.9))) return -1000;
        }
        // 14. Close the gaps left by the smaller photographs.
        if (perspective && n >= 2 && newSamples != oldSamples)
            for (int k = 1; k < n; ++k)
                memmove(bytes + size_t(k) * newSamples * bytesPerSample,
                        bytes + size_t(k) * oldSamples * bytesPerSample,
                        newSamples * bytesPerSample);

        io[0] = newW, io[1] = newH;
        const int measure = int((xmax - xmin) + (ymax - ymin));
        wq_log("rt_align: %d  from %d x %d  to  %d x %d\n", measure, w, h, newW, newH);
        return measure;
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const OutOfMemory&) {
        return -4;
    }
}
