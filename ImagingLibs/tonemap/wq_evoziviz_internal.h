// Helpers shared by the "Zizudir Evoziviz" stages (not part of the interface).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// A team of worker threads kept for the length of one solve, so that the
// many short kernel calls of an iteration do not each start and join
// threads. run() splits rows [first, end) into one static band per team
// member (as DivideWork does: the last band takes the rest), runs them and
// returns when all are done; the calling thread takes band 0. Threads that
// cannot be started leave their bands to the calling thread. All threads are
// joined by the destructor.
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
    uint64_t generation_ = 0;
    bool stop_ = false;
    int32_t pending_ = 0, bands_ = 1, first_ = 0, end_ = 0;
    const std::function<void(int32_t, int32_t)>* fn_ = nullptr;
};

}  // namespace tv_evz
