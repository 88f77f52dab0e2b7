// Level processing of the Interior local pass: each accumulator coefficient
// is interpolated between the two class pyramids that bracket the guide luma.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "wq_interior.h"
#include "wq_preview.h"
#include "wq_pyramid.h"
#include "wq_workdiv.h"

// Fills one level of a signed 16-bit accumulator from class pyramids, each coefficient being a
// linear mix of the two classes whose levels enclose the guide image's luma. The sampled path does
// this for every coefficient and can split the rows into bands for several threads, which share
// all inputs and write disjoint rows of acc. The per-level path interpolates only where the luma
// lies inside the class range, and elsewhere rebuilds the coefficient from full-resolution pixels.
// Here levelOffset counts samples, while fusion_process_level takes it in pixels and multiplies by
// the channel count itself.
extern "C" int32_t fusion_process_sampled_level_orig(
    int32_t wl, int32_t hl, int32_t firstRow, int32_t endRow, int32_t, const float* param,
    DimParam dim, uint64_t levelOffset, const uint8_t* levelBuf, const int32_t classLevels[4],
    const uint64_t classOffsets[4], const int16_t* classPyr, int16_t* acc) {
    const uint64_t spp = (uint64_t)dim.samplesPerPixel;
    const int pos[3] = {0, (int)(spp - 1) / 2, (int)spp - 1};
    // param[18] holds the index of the guide image; levelBuf keeps the images of this level back
    // to back, each wl x hl x spp bytes.
    const uint64_t gi = (uint64_t)param[18];
    const uint8_t* guide = levelBuf + gi * spp * (uint64_t)wl * (uint64_t)hl;
    const int32_t T0 = classLevels[0], T1 = classLevels[1], T2 = classLevels[2],
                  T3 = classLevels[3];
    for (int64_t y = firstRow; y < endRow; ++y) {
        for (int64_t x = 0; x < wl; ++x) {
            const uint64_t px = ((uint64_t)y * (uint64_t)wl + (uint64_t)x) * spp;
            const uint8_t* gp = guide + px;
            // These factors are luma_bin's 51, 179 and 25 times 128, so the shift by 15 gives the
            // same value as its shift by 8. They add up to 32640, so pure white gives 254, not
            // 255.
            const int32_t Y = (6528 * gp[pos[0]] + 22912 * gp[pos[1]] + 3200 * gp[pos[2]]) >> 15;
            int l, m;
            // The tests rely on classLevels rising from 0 to 3. Luma at or beyond an end level
            // takes that end class alone. With levels 20, 60, 100 and 140, a luma of 75 gives l =
            // 1 and m = 2.
            if (Y <= T0) {
                l = m = 0;
            } else if (Y >= T3) {
                l = m = 3;
            } else {
                m = Y < T1 ? 1 : (Y < T2 ? 2 : 3);
                l = m - 1;
            }
            const int32_t span = classLevels[m] - classLevels[l];
            // Share of the lower class: for luma 75 between 60 and 100 it is (100 - 75) / 40 =
            // 0.625. A zero span, as when l equals m, takes 1 and avoids the division.
            const float o = span > 0 ? (float)(classLevels[m] - Y) / (float)span : 1.0f;
            const int16_t* U = classPyr + classOffsets[l] + levelOffset + px;
            const int16_t* V = classPyr + classOffsets[m] + levelOffset + px;
            int16_t* out = acc + levelOffset + px;
            for (int c : pos) {
                // The first product is rounded to float before the sum is made in double, and the
                // cast truncates toward zero. Changing the precision of either term can shift
                // results by a unit, and fusion_process_level mixes in float throughout.
                out[c] =
                    (int16_t)(int)((double)((float)U[c] * o) + (double)V[c] * (1.0 - (double)o));
            }
        }
    }
    return endRow;
}

// Thread entry for one band; arg is a FusionSampledJob that must stay alive until the worker has
// finished, since the result is written back into it.
extern "C" void* fusion_process_sampled_threaded(void* arg) {
    auto* job = static_cast<FusionSampledJob*>(arg);
    const int32_t step = job->hl / job->bands;
    const int32_t first = job->band * step;
    // The last band also takes the rows left by the division: 1003 rows in 4 bands give three of
    // 250 and a last one of 253.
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

    // A nonzero scratchDisk forces a single thread. It also makes t < 2 true below, so the
    // divisions by nbProc are not reached with a zero count.
    int32_t t = opt.scratchDisk == 0 ? opt.nbProc : 0;
    // Bands should have at least 100 rows, if need be with half the threads. For 8 processors, 600
    // rows give 75 each but 150 with 4 threads, so 4 are used; 300 rows give only 75 even then and
    // stay on one thread.
    const bool single = t < 2 || (hl / opt.nbProc < 100 && (t < 4 || hl / (t / 2) < 100));
    if (single) {
        return fusion_process_sampled_level_orig(wl, hl, 0, hl, level, param, dim, levelOffset,
                                                 levelBuf, classLevels, classOffsets, classPyr,
                                                 acc);
    }
    // Halving happens only when t is at least 4, as smaller counts with short bands have already
    // returned, so two or more bands remain.
    if (hl / opt.nbProc < 100) t /= 2;

    std::vector<FusionSampledJob> jobs((size_t)t);
    for (int32_t i = 0; i < t; ++i)
        jobs[(size_t)i] =
            FusionSampledJob{wl,          hl,           level,    param, levelOffset, levelBuf, dim,
                             classLevels, classOffsets, classPyr, acc,   i,           t,        0};
    // The bands run on the engine's kept team; only with a test's thread
    // starter installed are threads started here.
    if (tv::run_on_team(
            t,
            [](void* p, int i) {
                fusion_process_sampled_threaded(static_cast<FusionSampledJob*>(p) + i);
            },
            jobs.data()) >= 0)
        return jobs[(size_t)t - 1].result;
    std::vector<pthread_t> threads((size_t)t);
    int32_t started = 0;
    bool refused = false;
    for (int32_t i = 0; i < t; ++i) {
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
    // The last band ends at hl, so its result equals what the single-threaded call returns.
    return jobs[(size_t)t - 1].result;
}

// Computes one level row by row and returns hl, or -1 for unusable arguments and -4 when the work
// buffers cannot be allocated. A coefficient that is neither interpolated nor rebuilt keeps the
// value already in acc, so acc must be filled beforehand.
extern "C" int32_t fusion_process_level(
    int32_t n, int32_t wl, int32_t hl, int32_t level, int32_t top, const float* param, DimParam dim,
    int32_t panorama, uint64_t levelOffset, const uint16_t* weights, const uint8_t* src,
    const uint8_t* levelBuf, int32_t minLevel, const int32_t classLevels[4],
    const uint64_t classOffsets[4], const int16_t* classPyr, int16_t* acc) {
    if (!param || !weights || !src || !levelBuf || !acc) return -1;
    const int32_t w = dim.width, h = dim.height;
    const uint64_t spp = (uint64_t)dim.samplesPerPixel;
    if (n < 1 || wl < 0 || hl < 0 || level < 0 || level > 24 || w < 1 || h < 1 || spp != 3)
        return -1;
    // A negative param[10] or a level below minLevel switches interpolation off; only then may the
    // class pointers be null.
    const bool classes = param[10] >= 0 && level >= minLevel;
    if (classes && (!classLevels || !classOffsets || !classPyr)) return -1;

    const int pos[3] = {0, (int)(spp - 1) / 2, (int)spp - 1};
    // Weight planes are P entries apart, each holding a whole pyramid, while the images in src are
    // npix pixels apart at full resolution only.
    const uint64_t P = pyram_len2(w, h);
    const uint64_t npix = (uint64_t)w * (uint64_t)h;
    const uint64_t gi = (uint64_t)param[18];
    const uint8_t* guideLevel = levelBuf + gi * spp * (uint64_t)wl * (uint64_t)hl;
    const uint8_t* guideFull = src + gi * spp * npix;
    // A neighbourhood spans at most 6 x 2^level pixels on a side, and never
    // more than the image itself.
    const int64_t side = (int64_t)3 << (level + 1);
    const int64_t sideW = std::min<int64_t>(side, w), sideH = std::min<int64_t>(side, h);
    std::vector<int64_t> cw, own;
    std::vector<int16_t> region, pyr;
    try {
        cw.resize((size_t)n);
        own.resize((size_t)n);
        region.resize((size_t)(sideW * sideH) * spp);
        // Every level that the reductions make, exactly (a thin region keeps
        // one-pixel levels that a size estimate would not count).
        uint64_t levels = 0;
        // Counts the region itself plus level + 1 reductions. At level 1 a full 12 x 12 region
        // needs 144 + 36 + 9 = 189 pixels.
        for (int64_t i = 0, lw = sideW, lh = sideH; i <= level + 1; ++i) {
            levels += (uint64_t)(lw * lh);
            lw = lw / 2 + lw % 2;
            lh = lh / 2 + lh % 2;
        }
        pyr.resize((size_t)(spp * levels));
    } catch (const std::bad_alloc&) {
        return -4;
    }

    for (int64_t y = 0; y < hl; ++y) {
        for (int64_t x = 0; x < wl; ++x) {
            const uint64_t pix = (uint64_t)y * (uint64_t)wl + (uint64_t)x;
            const uint8_t* g = guideLevel + pix * spp;
            int16_t* out = acc + (levelOffset + pix) * spp;
            const int32_t Y = (6528 * g[pos[0]] + 22912 * g[pos[1]] + 3200 * g[pos[2]]) >> 15;
            // Unlike the sampled path, luma outside the class range is not clamped to an end class
            // but falls through to the rebuild below.
            if (classes && Y >= classLevels[0] && Y <= classLevels[3]) {
                int l, m;
                if (Y <= classLevels[0]) {
                    l = m = 0;
                } else if (Y >= classLevels[3]) {
                    l = m = 3;
                } else {
                    m = Y < classLevels[1] ? 1 : (Y < classLevels[2] ? 2 : 3);
                    l = m - 1;
                }
                const int32_t span = classLevels[m] - classLevels[l];
                const float o = span > 0 ? (float)(classLevels[m] - Y) / (float)span : 1.0f;
                const int16_t* U = classPyr + classOffsets[l] + (levelOffset + pix) * spp;
                const int16_t* V = classPyr + classOffsets[m] + (levelOffset + pix) * spp;
                for (int c : pos) out[c] = (int16_t)(int)((float)V[c] * (1 - o) + (float)U[c] * o);
                continue;
            }

            // Rebuild the coefficient from the full-resolution neighbourhood
            // that it stands for, blended per pixel.
            const int64_t scale = (int64_t)1 << (level + 1);
            // The region starts one step of the next coarser level before the coefficient's parent
            // and ends one or two steps after, two for odd positions. At level 2, y = 5 gives a
            // scale of 8 and rows 8 to 31, the full 24.
            const int64_t y0 = std::max<int64_t>(0, ((y >> 1) - 1) * scale);
            const int64_t y1 = std::min<int64_t>(h, ((y >> 1) + (y % 2) + 1) * scale);
            const int64_t x0 = std::max<int64_t>(0, ((x >> 1) - 1) * scale);
            const int64_t x1 = std::min<int64_t>(w, ((x >> 1) + (x % 2) + 1) * scale);
            const int64_t rw = x1 - x0, rh = y1 - y0;
            if (rw < 1 || rh < 1) continue;
            // One weight per image, read at this coefficient's own place in the weight pyramid and
            // shared by all pixels near the guide colour.
            for (int k = 0; k < n; ++k)
                cw[(size_t)k] = weights[(uint64_t)k * P + levelOffset + pix];
            bool anyFar = false;
            for (int64_t ry = 0; ry < rh; ++ry) {
                for (int64_t rx = 0; rx < rw; ++rx) {
                    const uint64_t fp = (uint64_t)(y0 + ry) * (uint64_t)w + (uint64_t)(x0 + rx);
                    const uint8_t* G = guideFull + fp * spp;
                    int64_t d = 0;
                    for (int c : pos) d += std::abs(128 * (int)G[c] - 128 * (int)g[c]);
                    // 39296 is 307 x 128, so a pixel is near while its three channel differences
                    // add up to 306 or less. Other pixels use their own full-resolution weights.
                    const bool near = d < 39296;
                    if (!near) {
                        anyFar = true;
                        for (int k = 0; k < n; ++k) own[(size_t)k] = weights[(uint64_t)k * P + fp];
                    }
                    const std::vector<int64_t>& wk = near ? cw : own;
                    int16_t* r = region.data() + (uint64_t)(ry * rw + rx) * spp;
                    for (int c : pos) {
                        int64_t sum = 0;
                        for (int k = 0; k < n; ++k)
                            sum +=
                                wk[(size_t)k] * 128 * src[(uint64_t)k * spp * npix + fp * spp + c];
                        // Samples are scaled by 128 and weights by 32768, so the shift leaves 128
                        // units per 8-bit step; the cap keeps large weight sums from wrapping in
                        // 16 bits.
                        r[c] = (int16_t)std::min<int64_t>(32767, sum >> 15);
                    }
                }
            }
            // With no far pixel, the shared weights would have served the whole region, so the
            // existing coefficient stands.
            if (!anyFar) continue;

            std::copy(region.begin(), region.begin() + rw * rh * (int64_t)spp, pyr.begin());
            // The top level stays a plain reduction; other levels need one more, coarser level to
            // take the difference against.
            const int reductions = top ? level : level + 1;
            int64_t lw = rw, lh = rh;
            uint64_t off = 0, offL = 0;
            int64_t wAtL = rw, hAtL = rh;
            for (int i = 0; i < reductions; ++i) {
                const int64_t nw = lw / 2 + lw % 2, nh = lh / 2 + lh % 2;
                const uint64_t next = off + (uint64_t)(lw * lh);
                wq_short_downsample((int32_t)lw, (int32_t)lh, (int32_t)nw, (int32_t)nh,
                                    (int32_t)spp, panorama, (int64_t)(off * spp),
                                    (int64_t)(next * spp), pyr.data());
                off = next;
                lw = nw;
                lh = nh;
                // Remembers where the wanted level lies, since the loop may go one reduction
                // further and move off past it.
                if (i + 1 == level) {
                    offL = off;
                    wAtL = lw;
                    hAtL = lh;
                }
            }
            if (level == 0) {
                offL = 0;
                wAtL = rw;
                hAtL = rh;
            }
            if (!top) {
                // Takes the coarser level first and the wanted level second, the order
                // class_levels uses; it must run before the value is read below.
                wq_short_diff((int32_t)wAtL, (int32_t)hAtL, (int32_t)lw, (int32_t)lh, (int32_t)spp,
                              panorama, pyr.data() + off * spp, pyr.data() + offL * spp);
            }
            // Finds the coefficient inside the reduced region. At level 2, x = 5 with x0 = 8 gives
            // 20 - 8 = 12, halved twice to 3. The origin is a multiple of 2^(level + 1), so the
            // halvings lose nothing.
            int64_t px = (x << level) - x0, py = (y << level) - y0;
            for (int i = 0; i < level; ++i) {
                px /= 2;
                py /= 2;
            }
            // Keeps the index inside the reduced region, which can be cut short at the image
            // border.
            px = std::min(px, wAtL - 1);
            py = std::min(py, hAtL - 1);
            const int16_t* v = pyr.data() + (offL + (uint64_t)(py * wAtL + px)) * spp;
            for (int c : pos) out[c] = v[c];
        }
    }
    return hl;
}
