// Band runner and selection helpers shared by the colour adjustments and the
// blend (not part of the public interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wq_settings.h"

namespace tv::ops {

// Runs body on `count` records laid out `recordSize` bytes apart, each on a
// joinable thread of its own when count > 1. A band whose thread cannot be
// started runs on the calling thread, so the image is never left partly
// processed. All threads are joined before the call returns.
void run_bands(int32_t count, void* (*body)(void*), void* records, size_t recordSize);

// Number of selection settings blocks that follow the global one: slot 55 of
// the global block (truncated) when a selection map is given and the slot is
// above 0, else 0. The index byte of a map addresses at most 255 selections,
// so a larger (or non-finite) slot value counts as 255.
int32_t selection_count(const TmParam* params, const uint8_t* map);

}  // namespace tv::ops
