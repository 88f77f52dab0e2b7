/*
 * Starts one thread per record when there are several, stepping through them by byte size because
 * their type is unknown here, runs bands left without a thread while the others work, and joins
 * last. It also turns a settings slot into a bounded selection count.
 */
#include "wq_bands.h"

#include <pthread.h>

#include <vector>

#include "wq_workdiv.h"

namespace tv::ops {

void run_bands(int32_t count, void* (*body)(void*), void* records, size_t recordSize) {
    auto record = [&](int32_t i) {
        return static_cast<void*>(static_cast<unsigned char*>(records) + i * recordSize);
    };
    if (count <= 1) {
        if (count == 1) body(record(0));
        return;
    }
    std::vector<pthread_t> threads(static_cast<size_t>(count));
    std::vector<char> started(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < count; ++i)
        started[size_t(i)] = tv::start_thread(&threads[size_t(i)], nullptr, body, record(i)) == 0;
    for (int32_t i = 0; i < count; ++i)
        if (!started[size_t(i)]) body(record(i));
    for (int32_t i = 0; i < count; ++i)
        if (started[size_t(i)]) pthread_join(threads[size_t(i)], nullptr);
}

int32_t selection_count(const TmParam* params, const uint8_t* map) {
    if (!map || !params) return 0;
    const float v = params->slot[55];
    // Negated so that NaN gives 0; 0.5 passes and truncates to 0 below.
    if (!(v > 0.0f)) return 0;
    if (!(v < 255.0f)) return 255;
    return int32_t(v);
}

}  // namespace tv::ops
