// Level processing of the Interior local pass: each accumulator coefficient
// is interpolated between the two class pyramids that bracket the guide luma.
#include <pthread.h>

#include <vector>

#include "wq_interior.h"
#include "wq_workdiv.h"

extern "C" int32_t fusion_process_sampled_level_orig(
    int32_t wl, int32_t hl, int32_t firstRow, int32_t endRow, int32_t, const float* param,
    DimParam dim, uint64_t levelOffset, const uint8_t* levelBuf, const int32_t classLevels[4],
    const uint64_t classOffsets[4], const int16_t* classPyr, int16_t* acc) {
    const uint64_t spp = (uint64_t)dim.samplesPerPixel;
    const int pos[3] = {0, (int)(spp - 1) / 2, (int)spp - 1};
    const uint64_t gi = (uint64_t)param[18];
    const uint8_t* guide = levelBuf + gi * spp * (uint64_t)wl * (uint64_t)hl;
    const int32_t T0 = classLevels[0], T1 = classLevels[1], T2 = classLevels[2],
                  T3 = classLevels[3];
    for (int64_t y = firstRow; y < endRow; ++y) {
        for (int64_t x = 0; x < wl; ++x) {
            const uint64_t px = ((uint64_t)y * (uint64_t)wl + (uint64_t)x) * spp;
            const uint8_t* gp = guide + px;
            const int32_t Y = (6528 * gp[pos[0]] + 22912 * gp[pos[1]] + 3200 * gp[pos[2]]) >> 15;
            int l, m;
            if (Y <= T0) {
                l = m = 0;
            } else if (Y >= T3) {
                l = m = 3;
            } else {
                m = Y < T1 ? 1 : (Y < T2 ? 2 : 3);
                l = m - 1;
            }
            const int32_t span = classLevels[m] - classLevels[l];
            const float o = span > 0 ? (float)(classLevels[m] - Y) / (float)span : 1.0f;
            const int16_t* U = classPyr + classOffsets[l] + levelOffset + px;
            const int16_t* V = classPyr + classOffsets[m] + levelOffset + px;
            int16_t* out = acc + levelOffset + px;
            for (int c : pos) {
                out[c] = (int16_t)(int)((double)((float)U[c] * o) +
                                        (double)V[c] * (1.0 - (double)o));
            }
        }
    }
    return endRow;
}

extern "C" void* fusion_process_sampled_threaded(void* arg) {
    auto* job = static_cast<FusionSampledJob*>(arg);
    const int32_t step = job->hl / job->bands;
    const int32_t first = job->band * step;
    const int32_t end = job->band == job->bands - 1 ? job->hl : first + step;
    job->result = fusion_process_sampled_level_orig(
        job->wl, job->hl, first, end, 0, job->param, job->dim, job->levelOffset, job->levelBuf,
        job->classLevels, job->classOffsets, job->classPyr, job->acc);
    return nullptr;
}

extern "C" int32_t fusion_process_sampled_level(int32_t wl, int32_t hl, int32_t level,
                                                const float* param, uint64_t levelOffset,
                                                const uint8_t* levelBuf, DimParam dim,
                                                optimParam opt, const int32_t classLevels[4],
                                                const uint64_t classOffsets[4],
                                                const int16_t* classPyr, int16_t* acc) {
    if (!param || !levelBuf || !classLevels || !classOffsets || !classPyr || !acc) return -1;
    if (wl < 0 || hl < 0 || dim.samplesPerPixel != 3) return -1;

    int32_t t = opt.scratchDisk == 0 ? opt.nbProc : 0;
    const bool single =
        t < 2 || (hl / opt.nbProc < 100 && (t < 4 || hl / (t / 2) < 100));
    if (single) {
        return fusion_process_sampled_level_orig(wl, hl, 0, hl, level, param, dim, levelOffset,
                                                 levelBuf, classLevels, classOffsets, classPyr,
                                                 acc);
    }
    if (hl / opt.nbProc < 100) t /= 2;

    std::vector<FusionSampledJob> jobs((size_t)t);
    std::vector<pthread_t> threads((size_t)t);
    int32_t started = 0;
    bool refused = false;
    for (int32_t i = 0; i < t; ++i) {
        jobs[(size_t)i] = FusionSampledJob{wl,       hl,  level,       param,        levelOffset,
                                           levelBuf, dim, classLevels, classOffsets, classPyr,
                                           acc,      i,   t,           0};
        if (tv::start_thread(&threads[(size_t)i], nullptr, fusion_process_sampled_threaded,
                             &jobs[(size_t)i]) != 0) {
            refused = true;
            break;
        }
        ++started;
    }
    // Started workers finish before anything else happens, so a refused start
    // can recompute the whole level without racing them (same values).
    for (int32_t i = 0; i < started; ++i) pthread_join(threads[(size_t)i], nullptr);
    if (refused) {
        return fusion_process_sampled_level_orig(wl, hl, 0, hl, level, param, dim, levelOffset,
                                                 levelBuf, classLevels, classOffsets, classPyr,
                                                 acc);
    }
    return jobs[(size_t)t - 1].result;
}
