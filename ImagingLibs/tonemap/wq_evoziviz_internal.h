// Helpers shared by the "Zizudir Evoziviz" stages (not part of the interface).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_parallel_rows.h"
#include "wq_workdiv.h"

namespace tv_evz {

// Argument block of a band handed to DivideWork: the head DivideWork fills,
// then a pointer to the stage's own shared (read-only or disjoint) data.
struct BandJob {
    WorkSlice slice;
    void* data;
};

// Worker count for a stage: 1 below 2, at most 32.
inline int32_t workers_of(int32_t nbProc) {
    return nbProc < 2 ? 1 : std::min(nbProc, 32);
}

// Rewrites the w x h plane v row by row in place: row(r, up, cur, dn)
// writes row r of v from copies of rows r - 1, r and r + 1 as they were
// before any row was rewritten (up and dn null past the top and bottom). A
// window of three rows stands in for a copy of the whole plane. Returns
// false when the window cannot be allocated (v is then unchanged).
template <typename Row>
bool rows_in_place(float* v, int32_t w, int32_t h, Row row) {
    std::unique_ptr<float[]> win(new (std::nothrow) float[size_t(3) * w]);
    if (!win) return false;
    float* rows[3] = {win.get(), win.get() + w, win.get() + 2 * size_t(w)};
    std::memcpy(rows[1], v, sizeof(float) * w);
    if (h > 1) std::memcpy(rows[2], v + w, sizeof(float) * w);
    for (int32_t r = 0; r < h; ++r) {
        row(r, r > 0 ? rows[0] : nullptr, rows[1], r + 1 < h ? rows[2] : nullptr);
        // Slide the window down one row.
        float* t = rows[0];
        rows[0] = rows[1];
        rows[1] = rows[2];
        rows[2] = t;
        if (r + 2 < h) std::memcpy(rows[2], v + int64_t(r + 2) * w, sizeof(float) * w);
    }
    return true;
}

// Thread count for a row loop over a plane of `pixels` pixels: planes below
// 256 K pixels run on the calling thread, where waking the threads costs
// about as much processor time as the rows and saves little.
inline int32_t plane_threads(int32_t threads, int64_t pixels) {
    return pixels < 262144 ? 1 : workers_of(threads);
}

// Runs body(band, first, end) for `bands` fixed bands of rows [0, rows)
// (band b covers rows * b / bands up to rows * (b + 1) / bands) over up to
// `threads` threads. The bands depend only on `rows` and `bands`, so a
// caller that combines per-band results in band order gets the same result
// whatever the thread count.
template <typename Body>
void for_bands(int32_t threads, int32_t bands, int64_t rows, Body&& body) {
    tv::parallel_rows(threads, 0, bands, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b)
            body(int32_t(b), rows * b / bands, rows * (b + 1) / bands);
    });
}

// static_cast<float> of the double sum of v[0..n) taken one value after
// the other in index order, found with the values summed in bands over
// `threads` threads. Every order of summing n values lands within
// (n - 1) u / (1 - (n - 1) u) x sum |v| of the exact sum (u = 2^-53), so the
// in-order sum lies within twice that of the banded one; when the whole
// interval rounds to one float, that float is the in-order sum's. Otherwise
// (rarely, or for values that are not all finite) the values are summed in
// order. Either way the result is the in-order one, whatever the thread count.
inline float ordered_sum_to_float(const float* v, int64_t n, int32_t threads) {
    auto in_order = [&] {
        double s = 0;
        for (int64_t i = 0; i < n; ++i) s += v[i];
        return static_cast<float>(s);
    };
    const int32_t bands = int32_t(std::min<int64_t>(plane_threads(threads, n), n));
    if (bands < 2 || n > (int64_t(1) << 40)) return in_order();
    double sums[32], mag[32];
    for_bands(threads, bands, n, [&](int32_t b, int64_t lo, int64_t hi) {
        double s = 0, a = 0;
        for (int64_t i = lo; i < hi; ++i) {
            s += v[i];
            a += std::fabs(double(v[i]));
        }
        sums[b] = s;
        mag[b] = a;
    });
    double S = 0, A = 0;
    for (int32_t b = 0; b < bands; ++b) S += sums[b], A += mag[b];
    if (!std::isfinite(S) || !std::isfinite(A)) return in_order();
    // 8 n u A covers both sums' error bounds (each below 1.01 n u x sum |v|
    // for n u < 0.01), the rounding of A and of this product; the outward
    // steps cover the rounding of S - E and S + E.
    const double E = 8.0 * double(n) * std::ldexp(1.0, -53) * A;
    const double lo = std::nextafter(S - E, -HUGE_VAL), hi = std::nextafter(S + E, HUGE_VAL);
    const float flo = static_cast<float>(lo), fhi = static_cast<float>(hi);
    if (flo == fhi && std::signbit(flo) == std::signbit(fhi)) return flo;
    return in_order();
}

// rows_in_place over `threads` threads: the plane is cut into bands of rows,
// each with its own window; the rows just outside each band are copied
// before any band starts, so every row still sees its neighbours as they
// were. Same result as rows_in_place; `row` must write only row r.
template <typename Row>
bool rows_in_place_banded(float* v, int32_t w, int32_t h, int32_t threads, Row row) {
    const int32_t bands = std::min(plane_threads(threads, int64_t(w) * h), h);
    if (bands < 2) return rows_in_place(v, w, h, row);
    const size_t W = size_t(w);
    // Per band: three window rows, then copies of the rows above and below.
    std::unique_ptr<float[]> buf(new (std::nothrow) float[size_t(5) * W * size_t(bands)]);
    if (!buf) return false;
    for (int32_t b = 0; b < bands; ++b) {
        const int64_t lo = int64_t(h) * b / bands, hi = int64_t(h) * (b + 1) / bands;
        float* e = buf.get() + 5 * W * size_t(b) + 3 * W;
        if (lo > 0) std::memcpy(e, v + (lo - 1) * w, sizeof(float) * W);
        if (hi < h) std::memcpy(e + W, v + hi * w, sizeof(float) * W);
    }
    for_bands(threads, bands, h, [&](int32_t b, int64_t lo64, int64_t hi64) {
        const int32_t lo = int32_t(lo64), hi = int32_t(hi64);
        float* win = buf.get() + 5 * W * size_t(b);
        const float* above = win + 3 * W;
        const float* below = win + 4 * W;
        // Row r as it was before any band rewrote it (r <= hi, r < h).
        auto orig = [&](int32_t r) { return r == hi ? below : v + int64_t(r) * w; };
        float* rows[3] = {win, win + W, win + 2 * W};
        if (lo > 0) std::memcpy(rows[0], above, sizeof(float) * W);
        std::memcpy(rows[1], v + int64_t(lo) * w, sizeof(float) * W);
        if (lo + 1 < h) std::memcpy(rows[2], orig(lo + 1), sizeof(float) * W);
        for (int32_t r = lo; r < hi; ++r) {
            row(r, r > 0 ? rows[0] : nullptr, rows[1], r + 1 < h ? rows[2] : nullptr);
            float* t = rows[0];
            rows[0] = rows[1];
            rows[1] = rows[2];
            rows[2] = t;
            if (r + 2 < h && r + 2 <= hi) std::memcpy(rows[2], orig(r + 2), sizeof(float) * W);
        }
    });
    return true;
}

// tm30 with its passes in bands of pixels over `threads` threads; the same
// result as tm30 whatever the thread count.
int32_t tm30_threads(const TmParam* param, float* lum, DimParam dim, int32_t threads);

// A team of worker threads kept for the length of one solve, so that the
// many short kernel calls of an iteration do not each start and join
// threads. run() splits rows [first, end) into one static band per team
// member (as DivideWork does: the last band takes the rest), runs them and
// returns when all are done; the calling thread takes band 0. Threads that
// cannot be started leave their bands to the calling thread. All threads are
// joined by the destructor. A solve makes hundreds of calls of well under a
// millisecond each, so members and caller first poll for a short while
// before they sleep: a sleeping thread takes far longer to wake than a band
// takes to run. A band that throws does not end the process: run() throws
// the first exception on once every band is done, and the team stays
// usable.
class Team {
  public:
    explicit Team(int32_t workers);
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    void run(int32_t first, int32_t end, const std::function<void(int32_t, int32_t)>& fn);

  private:
    struct Slot {
        Team* team;
        int32_t band;
    };
    static void* body(void* slot);
    void run_band(int32_t band);
    // run_band, keeping what it throws for run() to throw on.
    void run_band_caught(int32_t band);

    std::vector<pthread_t> ids_;
    std::vector<Slot*> slots_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    // Written under m_; read without it while polling.
    std::atomic<uint64_t> generation_{0};
    std::atomic<int32_t> pending_{0};
    bool stop_ = false;
    int32_t bands_ = 1, first_ = 0, end_ = 0;
    const std::function<void(int32_t, int32_t)>* fn_ = nullptr;
    std::exception_ptr failure_;  // the first a band of the current run threw, under m_
};

}  // namespace tv_evz
