// Helpers shared by the "Zizudir Evoziviz" stages (not part of the interface).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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

// A team of worker threads kept for the length of one solve, so that the
// many short kernel calls of an iteration do not each start and join
// threads. run() splits rows [first, end) into one static band per team
// member (as DivideWork does: the last band takes the rest), runs them and
// returns when all are done; the calling thread takes band 0. Threads that
// cannot be started leave their bands to the calling thread. All threads are
// joined by the destructor. A solve makes hundreds of calls of well under a
// millisecond each, so members and caller first poll for a short while
// before they sleep: a sleeping thread takes far longer to wake than a band
// takes to run.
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
};

}  // namespace tv_evz
