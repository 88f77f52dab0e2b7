#include "wq_hdr_process.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_fusion_average.h"
#include "wq_fusion_driver.h"
#include "wq_fusion_intensive.h"
#include "wq_fusion_two.h"
#include "wq_preview.h"
#include "wq_radedovo.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_tm_common.h"
#include "wq_tonemap.h"
#include "wq_workdiv.h"
#include "wq_zode.h"

namespace {

int32_t render_evoziviz(WQProgressCallback progress, int32_t kind, TmParam* settings,
                        const uint8_t* map, float* st, const float* expTable, const float* cam,
                        DimParam dim, optimParam opt, bool useCache, bool fillCache, bool partial,
                        uint8_t* cache, const void* source, int64_t sourceBytes,
                        void* destination) {
    const int64_t N = int64_t(dim.width) * dim.height;
    int64_t sizes[2] = {0, 0}, total = 0;
    if (mem4evoziviz(kind, settings, sizes, &total, dim) < 0) return -1;
    const int64_t S = sizes[0];
    tv::WorkBuffer buffer(size_t(total), true);
    uint8_t* work = buffer.as<uint8_t>();
    if (!work) return -4;
    if (useCache) std::memcpy(work + S, cache, size_t(4 * N));
    if (partial) std::memcpy(work, destination, size_t(int64_t(dim.outRowLength) * dim.height));
    // The operator works on a copy of the source kept in the cache buffer.
    std::memcpy(cache, source, size_t(sourceBytes));
    const int32_t r =
        wq_tm_evoziviz(kind, settings, map, st, expTable, cam, dim, opt, progress, cache, work);
    if (r >= 0) {
        std::memcpy(destination, work, size_t(N * dim.samplesPerPixel));
        if (fillCache) std::memcpy(cache, work + S, size_t(4 * N));
    }
    return r;
}

int32_t render_zode(int32_t inputBits, int32_t width, int32_t height, int32_t spp,
                    TmParam* settings, const uint8_t* map, float* st, const float* expTable,
                    const float* cam, bool reuseStats, const void* source, void* destination,
                    DimParam dim, int32_t nbProc) {
    int32_t r = 256;
    std::unique_ptr<uint8_t[]> converted;
    const void* image = source;
    if (inputBits == 8 || inputBits == 16) {
        converted.reset(new (std::nothrow) uint8_t[size_t(4) * width * height]());
        if (!converted) return -4;
        r = convert_to_rgbe(inputBits, width, height, spp, spp * width, 0, cam, source,
                            converted.get());
        image = converted.get();
    }
    if (!reuseStats) {
        float table[256];
        std::memcpy(table, expTable, sizeof table);
        r = logMinMaxMoy(width, height, table, image, st);
    }
    if (r <= 0) return r;
    dim.inBits = 32;
    return tm_simple(settings->slot, map, st, expTable, image, destination, dim, nbProc);
}

}  // namespace

extern "C" {

int32_t hdr_process(int32_t nbProc, int32_t photoCount, int32_t width, int32_t height,
                    int32_t samplesPerPixel, int32_t outputRowLength, int32_t inputBits,
                    int32_t outputBits, int32_t method, TmParam* settings,
                    const uint8_t* selectionMap, float* stats, int32_t useCache, int32_t fillCache,
                    int32_t reuseStats, int32_t useStoredBlackWhite, uint8_t* cache,
                    int32_t* photoIndexList, uint8_t* ghostMasks, void* source, void* destination) {
    return hdr_process_progress(
        nullptr, nbProc, photoCount, width, height, samplesPerPixel, outputRowLength, inputBits,
        outputBits, method, settings, selectionMap, stats, useCache, fillCache, reuseStats,
        useStoredBlackWhite, cache, photoIndexList, ghostMasks, source, destination);
}

int32_t hdr_process_progress(WQProgressCallback progress, int32_t nbProc, int32_t photoCount,
                             int32_t width, int32_t height, int32_t samplesPerPixel,
                             int32_t outputRowLength, int32_t inputBits, int32_t outputBits,
                             int32_t method, TmParam* settings, const uint8_t* selectionMap,
                             float* stats, int32_t useCache, int32_t fillCache, int32_t reuseStats,
                             int32_t useStoredBlackWhite, uint8_t* cache, int32_t* photoIndexList,
                             uint8_t* ghostMasks, void* source, void* destination) {
    try {
        if (method > 15) return 0;
        if (method <= 0 || (method >= 5 && method <= 9)) {
            // Methods without an operator still hand back a zeroed statistics block.
            if (method <= 9 && stats) std::memset(stats, 0, 10 * sizeof(float));
            if (settings) settings->slot[19] = 0;
            return 256;
        }
        if (!settings || !source || !destination || width < 1 || height < 1 || samplesPerPixel < 1)
            return -1;
        if (method <= 4 && !stats) return -1;
        float* s = settings->slot;
        const bool partial = useCache != 0 && ((0 < s[56] && s[56] < float(width - 1)) ||
                                               (0 < s[57] && s[57] < float(width)));
        const int64_t sourceBytes = inputBits == 32
                                        ? int64_t(4) * width * height
                                        : int64_t(width) * height * samplesPerPixel * inputBits / 8;
        optimParam opt;
        init_optim_param(&opt);
        opt.nbProc = nbProc;
        s[19] = 0;
        if ((method == 1 || method == 3 || method == 4) && fillCache)
            s[19] = 2.0f;
        else if (method != 3 && useCache)
            s[19] = 1.0f;

        DimParam dim = make_dim_param(width, height, samplesPerPixel, 8, outputBits,
                                      samplesPerPixel * width, outputRowLength);

        if (method >= 10) {
            dim.inBits = inputBits;
            switch (method) {
                case 10:
                case 15: {
                    // The fusion renders into a pyramid-sized work buffer and
                    // reads one photograph index per ghost plane; a preview's
                    // destination is only its image, and it may pass no list.
                    const uint64_t workBytes =
                        pyram_len2(width, height) * uint64_t(samplesPerPixel) * 2;
                    tv::WorkBuffer work(size_t(workBytes), true);
                    std::vector<int32_t> noGhosts;
                    const int32_t* fixedExpo = photoIndexList;
                    if (!fixedExpo) {
                        noGhosts.assign(size_t(std::max(photoCount, 1)), -1);
                        fixedExpo = noGhosts.data();
                    }
                    if (!work.data()) {
                        s[19] = 0;
                        return -4;
                    }
                    float saved[60];
                    std::memcpy(saved, s, sizeof saved);
                    if (method == 15) s[9] = 1.0f;
                    const int32_t r =
                        wq_fusion5(progress, settings, selectionMap, photoCount, 16, 16, opt, dim,
                                   static_cast<int32_t>(tv::tm::sane(s[7])), cache, source,
                                   fixedExpo, ghostMasks, 0, work.data());
                    std::memcpy(s, saved, sizeof saved);
                    s[19] = 0;
                    if (r >= 0)
                        std::memcpy(destination, work.data(),
                                    size_t(int64_t(outputRowLength) * height * (outputBits / 8)));
                    return r;
                }
                case 11: {
                    const int32_t r = wq_combi_intensive(nbProc, settings, selectionMap, photoCount,
                                                         cache, source, dim, destination);
                    s[19] = 0;
                    return r;
                }
                case 12: {
                    const int32_t r =
                        hsauto(photoCount, width, height, outputRowLength, 0, inputBits, outputBits,
                               samplesPerPixel, cache, source, destination);
                    s[19] = 0;
                    return r;
                }
                case 13: {
                    const int32_t r = wq_combi_2images(nbProc, settings, selectionMap, photoCount,
                                                       source, destination, dim);
                    s[19] = 0;
                    return r;
                }
                default: {
                    const int32_t r = moyenne(nbProc, settings, selectionMap, photoCount, source,
                                              destination, dim);
                    s[19] = 0;
                    return r;
                }
            }
        }

        // Methods 1 to 4.
        const int32_t kind = inputBits == 16 ? 1 : (inputBits == 8 ? 2 : 0);
        const int32_t camSize = kind == 1 ? 65536 : (kind == 2 ? 256 : 1);
        std::unique_ptr<float[]> st(new (std::nothrow) float[10]());
        std::unique_ptr<float[]> cam(new (std::nothrow) float[size_t(camSize)]());
        if (!st || !cam) return -4;
        for (int32_t i = 1; i < camSize; ++i) {
            const float q = float(i) / float(camSize - 1);
            cam[i] = static_cast<float>(std::pow(double(q), 2.2) * (camSize - 1));
        }
        float expTable[256];
        for (int32_t i = 0; i < 256; ++i) expTable[i] = std::ldexp(1.0f, i - 136);
        if ((method == 1 && useCache) || (method == 2 && reuseStats))
            std::memcpy(st.get(), stats, 10 * sizeof(float));
        dim.inBits = kind == 1 ? 16 : (kind == 2 ? 8 : 32);

        int32_t r = 256;
        switch (method) {
            case 1:
                if (!cache) {
                    r = -1;
                    break;
                }
                r = render_evoziviz(progress, kind, settings, selectionMap, st.get(), expTable,
                                    cam.get(), dim, opt, useCache != 0, fillCache != 0, partial,
                                    cache, source, sourceBytes, destination);
                break;
            case 2:
                r = render_zode(inputBits, width, height, samplesPerPixel, settings, selectionMap,
                                st.get(), expTable, cam.get(), reuseStats != 0, source, destination,
                                dim, nbProc);
                break;
            case 3: {
                // The operator uses its output buffer as work space of 4 bytes a
                // pixel, more than a preview's 8-bit destination holds.
                const int64_t outBytes = int64_t(outputRowLength) * height * (outputBits / 8);
                const int64_t need = std::max<int64_t>(outBytes, int64_t(4) * width * height);
                tv::WorkBuffer out{size_t(need)};
                if (!out.data()) {
                    r = -4;
                    break;
                }
                std::memcpy(out.data(), destination, size_t(outBytes));
                r = wq_tm_rivudorid(progress, s, selectionMap, useCache,
                                    reinterpret_cast<float*>(cache), source, dim, opt, 0,
                                    out.data());
                if (r >= 0) std::memcpy(destination, out.data(), size_t(outBytes));
                break;
            }
            case 4:
                opt.requestType = (useStoredBlackWhite && s[18] > 0 && s[18] > s[17]) ? 1 : 0;
                r = wq_tm_radedovo(0, s, selectionMap, cache, source, destination, dim, opt);
                break;
        }
        s[19] = 0;
        std::memcpy(stats, st.get(), 10 * sizeof(float));
        return r;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
