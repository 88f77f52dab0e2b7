// Helpers shared by the "Zizudir Evoziviz" stages (not part of the interface).
#pragma once

#include <algorithm>
#include <cstdint>

#include "wq_workdiv.h"

namespace tv_evz {

// Argument block of a band handed to DivideWork: the head DivideWork fills,
// then a pointer to the stage's own shared (read-only or disjoint) data.
struct BandJob {
    WorkSlice slice;
    void* data;
};

// Worker count for a stage: 1 below 2, at most 32.
inline int32_t workers_of(int32_t nbProc) { return nbProc < 2 ? 1 : std::min(nbProc, 32); }

}  // namespace tv_evz
