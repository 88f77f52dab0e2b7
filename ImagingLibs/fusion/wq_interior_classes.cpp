// Intensity classes of the Interior local pass: class levels and weights
// measured on the pyramids, and one blended Laplacian pyramid per class.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "wq_interior.h"
#include "wq_preview.h"
#include "wq_parallel_rows.h"
#include "wq_pyramid.h"

uint8_t InterpolationInterval = 0;

namespace tv {

int32_t interior_level_count(int32_t w, int32_t h) {
    if (w < 1 || h < 1) return 0;
    const int32_t m = w < h ? w : h;
    // The logarithm in double precision: the float one falls just short of
    // 13 and 15 for 8192 and 32768 and loses a level there.
    return (int32_t)(float)(std::log((double)(float)m) / 0.6931471805599453);
}

uint64_t interior_level_offset(int32_t w, int32_t h, int32_t level) {
    uint64_t off = 0;
    int64_t wl = w, hl = h;
    for (int32_t l = 0; l < level; ++l) {
        off += (uint64_t)(wl * hl);
        wl = wl / 2 + wl % 2;
        hl = hl / 2 + hl % 2;
    }
    return off;
}

}  // namespace tv

namespace {

// Levels below this many pixels are counted on one thread: waking the
// team would cost more than the count.
constexpr uint64_t kBandPixels = 65536;

// (float)v / 32767.0f for every 16-bit weight v: the class sums look the
// quotients up instead of dividing at every pixel of their serial chains.
const float* unit_weights() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (int v = 0; v < 65536; ++v) t[(size_t)v] = (float)v / 32767.0f;
        return t;
    }();
    return table.data();
}

// The reduce and difference steps of a class pyramid of three channels,
// level 0 .. levels - 1 made Laplacian, over `threads` threads.
void class_levels(int32_t levels, int32_t w, int32_t h, int32_t panorama, int16_t* dst,
                  int threads) {
    int64_t wl = w, hl = h;
    uint64_t off = 0;
    for (int32_t l = 0; l < levels; ++l) {
        const int64_t wn = wl / 2 + wl % 2, hn = hl / 2 + hl % 2;
        const uint64_t next = off + (uint64_t)(wl * hl);
        tv::short_downsample((int32_t)wl, (int32_t)hl, (int32_t)wn, (int32_t)hn, 3, panorama,
                             (int64_t)(off * 3), (int64_t)(next * 3), dst, threads);
        tv::short_diff((int32_t)wl, (int32_t)hl, (int32_t)wn, (int32_t)hn, 3, panorama,
                       dst + next * 3, dst + off * 3, threads);
        off = next;
        wl = wn;
        hl = hn;
    }
}

inline int luma_bin(const uint8_t* p, int spp) {
    return (51 * p[0] + 179 * p[(spp - 1) / 2] + 25 * p[spp - 1]) >> 8;
}

}  // namespace

extern "C" int32_t fusion_stats(int32_t levels, int32_t w, int32_t h, int32_t spp,
                                uint8_t* levelBuf, const uint16_t* weights, const uint8_t* imagePyr,
                                int32_t refLevel, int32_t classLevels[4], int16_t a1[4],
                                int16_t a0[4], uint64_t classOffsets[4]) {
    return tv::class_stats(levels, w, h, spp, levelBuf, weights, imagePyr, refLevel, classLevels,
                           a1, a0, classOffsets, 1);
}

int32_t tv::class_stats(int32_t levels, int32_t w, int32_t h, int32_t spp, uint8_t* levelBuf,
                        const uint16_t* weights, const uint8_t* imagePyr, int32_t refLevel,
                        int32_t classLevels[4], int16_t a1[4], int16_t a0[4],
                        uint64_t classOffsets[4], int threads) {
    if (!levelBuf || !weights || !imagePyr || !classLevels || !a1 || !a0 || !classOffsets) return 0;
    if (w < 1 || h < 1 || spp < 1) return 0;

    const int W = tv::interpolation_interval() ? 255 : 120;
    const int S = tv::interpolation_interval() ? 85 : 40;
    for (int j = 0; j < 4; ++j) {
        a1[j] = -1;
        a0[j] = -1;
        classOffsets[j] = 0;
        classLevels[j] = j * S;
    }
    if (levels < 1) return 0;

    std::vector<int32_t> starts;
    try {
        starts.assign((size_t)levels, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }

    const uint64_t P = pyram_len2(w, h);
    const uint8_t* image1 = imagePyr + (uint64_t)spp * P;

    // Image 1's luma bin of every pixel of the levels examined, worked out
    // once for the histograms and the four classes.
    // Every byte is written below, over the threads: the buffer is not
    // cleared first.
    const uint64_t binCount = tv::interior_level_offset(w, h, levels);
    tv::FreshBuffer binBuffer;
    if (!binBuffer.allocate((size_t)binCount, false)) return -4;
    uint8_t* const bins = binBuffer.as<uint8_t>();
    tv::parallel_rows(threads, 0, (int64_t)binCount, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) bins[i] = (uint8_t)luma_bin(image1 + i * spp, spp);
    });

    // Window start per level: the luma window of width W holding most pixels.
    // The levels are read where they lie; the level buffer is left as the
    // last level's copy, as callers have found it.
    // Pixels of level l, its first pixel in the pyramid.
    const auto levelAt = [&](int32_t l, uint64_t& npix, uint64_t& woff) {
        woff = tv::interior_level_offset(w, h, l);
        npix = tv::interior_level_offset(w, h, l + 1) - woff;
    };
    for (int32_t l = 0; l < levels; ++l) {
        uint64_t npix, woff;
        levelAt(l, npix, woff);
        const uint8_t* levelBins = bins + woff;
        if (l + 1 == levels)
            std::memcpy(levelBuf, image1 + (uint64_t)spp * woff, npix * (uint64_t)spp);
        int64_t hist[256] = {0};
        std::mutex histMutex;
        tv::parallel_rows(npix >= kBandPixels ? threads : 1, 0, (int64_t)npix,
                          [&](int64_t i0, int64_t i1) {
                              int64_t part[256] = {0};
                              for (int64_t i = i0; i < i1; ++i) ++part[levelBins[i]];
                              const std::lock_guard<std::mutex> lock(histMutex);
                              for (int b = 0; b < 256; ++b) hist[b] += part[b];
                          });
        int64_t cu[256];
        int64_t run = 0;
        for (int i = 0; i < 256; ++i) cu[i] = run += hist[i];
        int64_t best = 0;
        int start = 0;
        for (int s = 0; s <= 255 - W; ++s) {
            const int64_t c = cu[s + W] - cu[s];
            if (c > best) {
                best = c;
                start = s;
            }
        }
        starts[(size_t)l] = start;
    }

    int32_t startHist[256] = {0};
    for (int32_t l = 0; l < levels; ++l) ++startHist[starts[(size_t)l]];
    int m = 0;
    int32_t running = 0;
    for (int i = 0; i < 256; ++i) {
        running += startHist[i];
        if (running >= levels / 2) {
            m = i;
            break;
        }
    }
    for (int j = 0; j < 4; ++j) classLevels[j] = m + j * S;

    int64_t sum1[4] = {0}, sum0[4] = {0};
    int32_t count[4] = {0};
    const uint16_t* plane0 = weights;
    const uint16_t* plane1 = weights + P;
    // Single-precision sums in pixel order, so the means match to the unit:
    // each (level, class) sum stays on one thread, the sums run side by
    // side, the largest level first.
    struct ClassSum {
        int64_t n = 0;
        float s0 = 0.0f, s1 = 0.0f;
    };
    std::vector<ClassSum> sums;
    try {
        sums.assign((size_t)levels * 4, ClassSum{});
    } catch (const std::bad_alloc&) {
        return -4;
    }
    tv::parallel_rows(threads, 0, (int64_t)levels * 4, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const int32_t l = (int32_t)(t / 4);
            const int j = (int)(t % 4);
            uint64_t npix, woff;
            levelAt(l, npix, woff);
            const uint8_t* levelBins = bins + woff;
            const int T = classLevels[j];
            ClassSum& cs = sums[(size_t)t];
            const float* unit = unit_weights();
            // Without branches: a pixel outside the class adds +0, which
            // leaves a sum of non-negative terms as it is.
            int64_t n = 0;
            float s0 = 0.0f, s1 = 0.0f;
            for (uint64_t i = 0; i < npix; ++i) {
                const int b = levelBins[i];
                const bool in = T - 10 < b && b < T + 10;
                n += in;
                s0 += in ? unit[plane0[woff + i]] : 0.0f;
                s1 += in ? unit[plane1[woff + i]] : 0.0f;
            }
            cs.n = n;
            cs.s0 = s0;
            cs.s1 = s1;
        }
    });
    for (int32_t l = 0; l < levels; ++l) {
        for (int j = 0; j < 4; ++j) {
            const ClassSum& cs = sums[(size_t)l * 4 + (size_t)j];
            const int64_t n = cs.n;
            const float s0 = cs.s0, s1 = cs.s1;
            if (n < 2) {
                if (l == refLevel) {
                    a1[j] = -1;
                    a0[j] = -1;
                }
                continue;
            }
            float f1 = s1 * 32767.0f / (float)n;
            float f0 = s0 * 32767.0f / (float)n;
            int m1 = (int)f1, m0 = (int)f0;
            if (m1 > 32767) m1 = 32767;
            if (m0 > 32767) m0 = 32767;
            if (l == refLevel) {
                a1[j] = (int16_t)m1;
                a0[j] = (int16_t)m0;
            } else {
                sum1[j] += m1;
                sum0[j] += m0;
                ++count[j];
            }
        }
    }
    // A class measured only at the reference level (tiny images) keeps the
    // reference means rather than dividing by zero.
    for (int j = 0; j < 4; ++j) {
        if (a1[j] >= 0 && count[j] > 0) {
            a1[j] = (int16_t)(int)((float)sum1[j] / (float)count[j]);
            a0[j] = (int16_t)(int)((float)sum0[j] / (float)count[j]);
        }
    }

    int32_t usable = 0;
    for (int j = 0; j < 4; ++j) {
        if (a1[j] >= 0 && a0[j] >= 0) {
            classOffsets[j] = (uint64_t)usable * (uint64_t)spp * P;
            ++usable;
        } else {
            classOffsets[j] = j == 0 ? 0 : classOffsets[j - 1];
        }
    }
    return usable;
}

extern "C" int32_t fusion_precalculate(int32_t levels, int32_t, int32_t panorama,
                                       const uint16_t* weights, const uint8_t* src,
                                       int32_t classLevel, DimParam dim, int32_t a1, int32_t a0,
                                       int16_t* dst) {
    return tv::class_pyramid(levels, panorama, weights, src, classLevel, dim, a1, a0, dst, 1);
}

int32_t tv::class_pyramid(int32_t levels, int32_t panorama, const uint16_t* weights,
                          const uint8_t* src, int32_t classLevel, DimParam dim, int32_t a1,
                          int32_t a0, int16_t* dst, int threads) {
    if (!weights || !src || !dst) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (w < 1 || h < 1 || spp != 3) return -1;

    const uint64_t P = pyram_len2(w, h);
    const uint64_t npix = (uint64_t)w * (uint64_t)h;
    const uint8_t* img0 = src;
    const uint8_t* img1 = src + npix * (uint64_t)spp;
    const uint16_t* plane0 = weights;
    const uint16_t* plane1 = weights + P;
    const int g = (spp - 1) / 2, b = spp - 1;
    const int64_t T128 = 128 * (int64_t)classLevel;
    tv::parallel_rows(threads, 0, (int64_t)npix, [&](int64_t i0, int64_t i1) {
        for (uint64_t i = (uint64_t)i0; i < (uint64_t)i1; ++i) {
            const uint8_t* p0 = img0 + i * (uint64_t)spp;
            const uint8_t* p1 = img1 + i * (uint64_t)spp;
            const int64_t d = std::llabs(128 * (int64_t)p1[0] - T128) +
                              std::llabs(128 * (int64_t)p1[g] - T128) +
                              std::llabs(128 * (int64_t)p1[b] - T128);
            int64_t w0, w1;
            if (d < 39169) {
                w0 = a0;
                w1 = a1;
            } else {
                w0 = plane0[i];
                w1 = plane1[i];
            }
            int16_t* q = dst + i * (uint64_t)spp;
            const int pos[3] = {0, g, b};
            for (int c : pos) {
                int64_t v = (128 * (int64_t)p0[c] * w0 + 128 * (int64_t)p1[c] * w1) >> 15;
                if (v > 32767) v = 32767;
                q[c] = (int16_t)v;
            }
        }
    });

    class_levels(levels, w, h, panorama, dst, threads);
    return levels >= 1 ? levels : 0;
}

int32_t tv::class_pyramids(int32_t levels, int32_t panorama, const uint16_t* weights,
                           const uint8_t* src, DimParam dim, int32_t count,
                           const int32_t* classLevels, const int32_t* a1, const int32_t* a0,
                           int16_t* const* dst, int threads) {
    if (!weights || !src || !dst || !classLevels || !a1 || !a0) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (w < 1 || h < 1 || spp != 3 || count < 0 || count > 4) return -1;
    for (int32_t j = 0; j < count; ++j)
        if (!dst[j] || a1[j] < 0 || a0[j] < 0) return -1;
    if (count == 0) return 0;

    const uint64_t P = pyram_len2(w, h);
    const int64_t npix = (int64_t)w * (int64_t)h;
    const uint8_t* img0 = src;
    const uint8_t* img1 = src + npix * spp;
    const uint16_t* plane0 = weights;
    const uint16_t* plane1 = weights + P;
    // Level 0 of every class, band by band so that the band's pixels are
    // read from the cache for the later classes. In 32 bits: 128 x 255 x
    // 65535 twice stays below 2^32, so the unsigned sums equal class_pyramid's
    // 64-bit ones.
    tv::parallel_rows(threads, 0, npix, [&](int64_t i0, int64_t i1) {
        for (int32_t j = 0; j < count; ++j) {
            const int32_t T128 = 128 * classLevels[j];
            const uint32_t A0 = (uint32_t)a0[j], A1 = (uint32_t)a1[j];
            int16_t* q = dst[j];
            for (int64_t i = i0; i < i1; ++i) {
                const uint8_t* p0 = img0 + i * 3;
                const uint8_t* p1 = img1 + i * 3;
                const int32_t d = std::abs(128 * (int32_t)p1[0] - T128) +
                                  std::abs(128 * (int32_t)p1[1] - T128) +
                                  std::abs(128 * (int32_t)p1[2] - T128);
                const bool inClass = d < 39169;
                const uint32_t w0 = inClass ? A0 : plane0[i];
                const uint32_t w1 = inClass ? A1 : plane1[i];
                for (int c = 0; c < 3; ++c) {
                    const uint32_t v = (128u * p0[c] * w0 + 128u * p1[c] * w1) >> 15;
                    q[i * 3 + c] = (int16_t)(v > 32767 ? 32767 : v);
                }
            }
        }
    });

    // The smaller levels, the classes side by side; with a test's thread
    // starter installed, one class after another over all the threads.
    struct Job {
        int32_t levels, w, h, panorama, share;
        int16_t* const* dst;
    } job{levels, w, h, panorama, std::max(1, threads / count), dst};
    const auto one = [](void* context, int index) {
        const Job& j = *static_cast<const Job*>(context);
        class_levels(j.levels, j.w, j.h, j.panorama, j.dst[index], j.share);
    };
    if (tv::run_on_team(count, one, &job) < 0)
        for (int32_t j = 0; j < count; ++j) class_levels(levels, w, h, panorama, dst[j], threads);
    return levels >= 1 ? levels : 0;
}

extern "C" void* fusion_precalculate_threaded(void* arg) {
    auto* job = static_cast<FusionPrecalcJob*>(arg);
    job->result = fusion_precalculate(job->levels, 0, job->panorama, job->weights, job->src,
                                      job->classLevel, job->dim, job->a1, job->a0, job->dst);
    return nullptr;
}
