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
#include "wq_vector_state.h"
#include "wq_workdiv.h"
#include "wq_zode.h"

namespace {

// ---- Images of one sample (see the header) ------------------------------

// Rows of one sample (`rowLength` samples apart) into packed rows of three.
template <typename T>
void grey_rows_to_rgb(const void* grey, int64_t width, int64_t rows, int64_t rowLength, void* rgb) {
    for (int64_t y = 0; y < rows; ++y) {
        const T* in = static_cast<const T*>(grey) + y * rowLength;
        T* out = static_cast<T*>(rgb) + y * width * 3;
        for (int64_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
    }
}

// One channel of packed rows of three into rows of one sample. `grey` may
// be `rgb` itself when its rows are no longer than the packed ones: every
// sample is read before anything is written over it.
template <typename T>
void rgb_rows_to_grey(const void* rgb, int64_t width, int64_t rows, int32_t channel, void* grey,
                      int64_t rowLength) {
    for (int64_t y = 0; y < rows; ++y) {
        const T* in = static_cast<const T*>(rgb) + y * width * 3 + channel;
        T* out = static_cast<T*>(grey) + y * rowLength;
        for (int64_t x = 0; x < width; ++x) out[x] = in[3 * x];
    }
}

void grey_to_rgb(int32_t sampleBytes, const void* grey, int64_t width, int64_t rows,
                 int64_t rowLength, void* rgb) {
    if (sampleBytes == 1)
        grey_rows_to_rgb<uint8_t>(grey, width, rows, rowLength, rgb);
    else if (sampleBytes == 2)
        grey_rows_to_rgb<uint16_t>(grey, width, rows, rowLength, rgb);
    else
        grey_rows_to_rgb<uint32_t>(grey, width, rows, rowLength, rgb);
}

void rgb_to_grey(int32_t sampleBytes, const void* rgb, int64_t width, int64_t rows, int32_t channel,
                 void* grey, int64_t rowLength) {
    if (sampleBytes == 1)
        rgb_rows_to_grey<uint8_t>(rgb, width, rows, channel, grey, rowLength);
    else if (sampleBytes == 2)
        rgb_rows_to_grey<uint16_t>(rgb, width, rows, channel, grey, rowLength);
    else
        rgb_rows_to_grey<uint32_t>(rgb, width, rows, channel, grey, rowLength);
}

// The channel kept of a three-channel rendering: blue.
int32_t kept_channel(const DimParam& d) {
    return d.blueFirst ? 0 : 2;
}

// The geometry of the three-channel rendering of a one-sample image: packed
// rows of three samples out, and in when the input has samples of
// `inputSampleBytes` (0: an RgbeImage, which keeps its rows).
DimParam three_channels(DimParam d, int32_t inputSampleBytes) {
    d.samplesPerPixel = 3;
    if (inputSampleBytes > 0) d.inRowLength = 3 * d.width;
    d.outRowLength = 3 * d.width;
    return d;
}

// Bytes of one input sample of the "Zizudir Evoziviz" by its kind (1
// 16-bit, 2 8-bit, 0 RgbeImage or, with input layout 10, float samples);
// 0 for an RgbeImage, which holds three channels whatever the image's
// sample count.
int32_t evoziviz_sample_bytes(int32_t kind, const DimParam& d) {
    if (kind == 1) return 2;
    if (kind == 2) return 1;
    return d.inputLayout == 10 ? 4 : 0;
}

// A one-sample destination: the channel kept and the destination's row
// length in samples. channel < 0: the destination has the operator's rows.
struct GreyOut {
    int32_t channel = -1;
    int64_t rowLength = 0;
};

// "Fusion/Interior" of one-sample photographs (inBits 8 or 16): the
// photographs in three equal channels, the fusion into a work buffer of
// three channels, and the kept channel into `destination` (rows of
// dim.outRowLength samples of dim.outBits). A cache of one sample (two
// images of w x h bytes) is read and written through one of three.
int32_t fuse_grey_interior(WQProgressCallback progress, TmParam* param, const uint8_t* map,
                           int32_t n, int32_t weightBits, int32_t pyrBits, optimParam opt,
                           DimParam dim, int32_t panorama, uint8_t* cache, const void* src,
                           const int32_t* fixedExpo, const uint8_t* ghostMasks, void* destination) {
    if (!param || !src || !fixedExpo || !destination) return -1;
    const int64_t w = dim.width, h = dim.height;
    if (n < 2 || w < 4 || h < 4) return -1;
    if (dim.inBits != 8 && dim.inBits != 16) return -2;
    if (dim.outBits != 8 && dim.outBits != 16) return -2;
    if (dim.outRowLength < w) return -1;
    const int32_t b = dim.inBits / 8;
    const int64_t plane = w * h;
    const DimParam d3 = three_channels(dim, b);
    // The fusion uses its photographs as scratch: they are this copy.
    tv::WorkBuffer photos(size_t(int64_t(n) * plane * 3 * b));
    tv::WorkBuffer work(size_t(pyram_len2(int32_t(w), int32_t(h)) * uint64_t(3) * 2), true);
    tv::WorkBuffer cache3;
    if (!photos.data() || !work.data() || (cache && !cache3.allocate(size_t(6 * plane)))) return -4;
    for (int32_t k = 0; k < n; ++k)
        grey_to_rgb(b, static_cast<const uint8_t*>(src) + int64_t(k) * plane * b, w, h, w,
                    photos.as<uint8_t>() + int64_t(k) * plane * 3 * b);
    if (cache && param->slot[19] == 1.0f) grey_to_rgb(1, cache, w, h, w, cache3.data());
    const int32_t r = wq_fusion5(progress, param, map, n, weightBits, pyrBits, opt, d3, panorama,
                                 cache ? cache3.as<uint8_t>() : nullptr, photos.data(), fixedExpo,
                                 ghostMasks, 0, work.data());
    if (r < 0) return r;
    const int32_t channel = kept_channel(dim);
    rgb_to_grey(dim.outBits / 8, work.data(), w, h, channel, destination, dim.outRowLength);
    if (cache) rgb_to_grey(1, cache3.data(), w, h, channel, cache, w);
    return r;
}

// ownSource: `source` is a copy the operator may work on; otherwise it works
// on a copy in `cache`. grey: the destination has one sample.
int32_t render_evoziviz(WQProgressCallback progress, int32_t kind, TmParam* settings,
                        const uint8_t* map, float* st, const float* expTable, const float* cam,
                        DimParam dim, optimParam opt, bool useCache, bool fillCache, bool partial,
                        uint8_t* cache, void* source, int64_t sourceBytes, bool ownSource,
                        GreyOut grey, void* destination) {
    const int64_t N = int64_t(dim.width) * dim.height;
    int64_t sizes[2] = {0, 0}, total = 0;
    if (mem4evoziviz(kind, settings, sizes, &total, dim) < 0) return -1;
    const int64_t S = sizes[0];
    tv::WorkBuffer buffer(size_t(total), true);
    uint8_t* work = buffer.as<uint8_t>();
    if (!work) return -4;
    const int32_t outBytes = dim.outBits / 8;
    // The rendering at the start of `work` and in the destination: rows of
    // outRowLength samples of the output's depth, whatever that depth is.
    const int64_t renderingBytes = int64_t(dim.outRowLength) * dim.height * outBytes;
    if (useCache) std::memcpy(work + S, cache, size_t(4 * N));
    if (partial) {
        if (grey.channel < 0)
            std::memcpy(work, destination, size_t(renderingBytes));
        else
            grey_to_rgb(outBytes, destination, dim.width, dim.height, grey.rowLength, work);
    }
    void* operand = source;
    if (!ownSource) {
        // The operator works on a copy of the source kept in the cache buffer.
        std::memcpy(cache, source, size_t(sourceBytes));
        operand = cache;
    }
    const int32_t r =
        wq_tm_evoziviz(kind, settings, map, st, expTable, cam, dim, opt, progress, operand, work);
    if (r >= 0) {
        if (grey.channel < 0)
            std::memcpy(destination, work, size_t(renderingBytes));
        else
            rgb_to_grey(outBytes, work, dim.width, dim.height, grey.channel, destination,
                        grey.rowLength);
        if (fillCache) std::memcpy(cache, work + S, size_t(4 * N));
    }
    return r;
}

// givenFigures / usedFigures: the conversion's figures of a photograph
// (hdr_process_figures).
int32_t render_zode(int32_t inputBits, int32_t width, int32_t height, int32_t spp,
                    TmParam* settings, const uint8_t* map, float* st, const float* expTable,
                    const float* cam, bool reuseStats, const RgbeConversionFigures* givenFigures,
                    RgbeConversionFigures* usedFigures, const void* source, void* destination,
                    DimParam dim, int32_t nbProc) {
    int32_t r = 256;
    std::unique_ptr<uint8_t[]> converted;
    const void* image = source;
    if (inputBits == 8 || inputBits == 16) {
        converted.reset(new (std::nothrow) uint8_t[size_t(4) * width * height]());
        if (!converted) return -4;
        r = convert_to_rgbe_figures(inputBits, width, height, spp, spp * width, 0, cam,
                                    givenFigures, source, converted.get(), usedFigures);
        if (r <= 0) return r;
        image = converted.get();
    }
    if (!reuseStats) {
        float table[256];
        std::memcpy(table, expTable, sizeof table);
        r = logMinMaxMoy(width, height, table, image, st);
    }
    if (r <= 0) return r;
    dim.inBits = 32;
    // Statistics handed over are those of the whole picture, of which these
    // rows are a part (a brush band, a crop): the picture was judged whole.
    if (reuseStats)
        return tm_simple_part(settings->slot, map, st, expTable, image, destination, dim, nbProc);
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
    return hdr_process_figures(progress, nbProc, photoCount, width, height, samplesPerPixel,
                               outputRowLength, inputBits, outputBits, method, settings,
                               selectionMap, stats, useCache, fillCache, reuseStats,
                               useStoredBlackWhite, cache, photoIndexList, ghostMasks, source,
                               destination, nullptr, nullptr);
}

int32_t hdr_process_figures(WQProgressCallback progress, int32_t nbProc, int32_t photoCount,
                            int32_t width, int32_t height, int32_t samplesPerPixel,
                            int32_t outputRowLength, int32_t inputBits, int32_t outputBits,
                            int32_t method, TmParam* settings, const uint8_t* selectionMap,
                            float* stats, int32_t useCache, int32_t fillCache, int32_t reuseStats,
                            int32_t useStoredBlackWhite, uint8_t* cache, int32_t* photoIndexList,
                            uint8_t* ghostMasks, void* source, void* destination,
                            const RgbeConversionFigures* givenFigures,
                            RgbeConversionFigures* usedFigures) {
    // The caller's thread may be the GUI's, or one on which another library
    // left the upper vector state in use: the operators' serial steps run
    // here and would pay for it at every instruction.
    tv::clear_upper_vector_state();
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
                    if (samplesPerPixel == 1 && (method == 15 || s[9] == 1.0f)) {
                        // "Fusion/Interior" works in three channels.
                        std::vector<int32_t> noGhosts;
                        const int32_t* fixedExpo = photoIndexList;
                        if (!fixedExpo) {
                            noGhosts.assign(size_t(std::max(photoCount, 1)), -1);
                            fixedExpo = noGhosts.data();
                        }
                        float saved[60];
                        std::memcpy(saved, s, sizeof saved);
                        s[9] = 1.0f;
                        const int32_t r =
                            fuse_grey_interior(progress, settings, selectionMap, photoCount, 16, 16,
                                               opt, dim, static_cast<int32_t>(tv::tm::sane(s[7])),
                                               cache, source, fixedExpo, ghostMasks, destination);
                        std::memcpy(s, saved, sizeof saved);
                        s[19] = 0;
                        return r;
                    }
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
                if (samplesPerPixel == 1) {
                    // One sample: the operator renders the value in three
                    // equal channels, from a copy of its own.
                    const int32_t b = evoziviz_sample_bytes(kind, dim);
                    const int64_t N = int64_t(width) * height;
                    tv::WorkBuffer rgb(size_t(b > 0 ? 3 * N * b : 4 * N));
                    if (!rgb.data()) {
                        r = -4;
                        break;
                    }
                    if (b > 0)
                        grey_to_rgb(b, source, width, height, dim.inRowLength, rgb.data());
                    else
                        std::memcpy(rgb.data(), source, size_t(4 * N));
                    r = render_evoziviz(progress, kind, settings, selectionMap, st.get(), expTable,
                                        cam.get(), three_channels(dim, b), opt, useCache != 0,
                                        fillCache != 0, partial, cache, rgb.data(), 0, true,
                                        GreyOut{kept_channel(dim), outputRowLength}, destination);
                    break;
                }
                r = render_evoziviz(progress, kind, settings, selectionMap, st.get(), expTable,
                                    cam.get(), dim, opt, useCache != 0, fillCache != 0, partial,
                                    cache, source, sourceBytes, false, GreyOut{}, destination);
                break;
            case 2: {
                RgbeConversionFigures figures{};
                r = render_zode(inputBits, width, height, samplesPerPixel, settings, selectionMap,
                                st.get(), expTable, cam.get(), reuseStats != 0, givenFigures,
                                &figures, source, destination, dim, nbProc);
                if (r >= 0 && usedFigures && (inputBits == 8 || inputBits == 16))
                    *usedFigures = figures;
                // A photograph is given to the operator as convert_to_rgbe
                // made it: a flat picture then may be the conversion's, not
                // the photograph's, and the refusal says which. A part
                // converted or judged by the whole photograph's figures is
                // refused by those, which the part's pixels do not explain.
                if (r == -5 && (inputBits == 8 || inputBits == 16) && !givenFigures && !reuseStats)
                    r = converted_flat_code(inputBits, width, height, samplesPerPixel,
                                            samplesPerPixel * width, 0, cam.get(), source);
                break;
            }
            case 3: {
                // The operator uses its output buffer as work space of 4 bytes a
                // pixel, more than a preview's 8-bit destination holds.
                const int64_t outBytes = int64_t(outputRowLength) * height * (outputBits / 8);
                const int64_t need = std::max<int64_t>(outBytes, int64_t(4) * width * height);
                if (need == outBytes) {
                    // A 16-bit destination holds the work space itself: no
                    // second full-size buffer and no copies in and out.
                    r = wq_tm_rivudorid(progress, s, selectionMap, useCache,
                                        reinterpret_cast<float*>(cache), source, dim, opt, 0,
                                        destination);
                    break;
                }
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
                r = hdr_tm_radedovo(0, s, selectionMap, cache, source, destination, dim, opt);
                break;
        }
        s[19] = 0;
        std::memcpy(stats, st.get(), 10 * sizeof(float));
        return r;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int32_t hdr_mem4evoziviz(int32_t kind, const TmParam* param, int64_t* sizes, int64_t* total,
                         DimParam dim) {
    if (dim.samplesPerPixel == 1) dim = three_channels(dim, evoziviz_sample_bytes(kind, dim));
    return mem4evoziviz(kind, param, sizes, total, dim);
}

int32_t hdr_tm_evoziviz(int32_t kind, TmParam* param, const uint8_t* map, float* stats,
                        const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                        WQProgressCallback cb, const void* source, uint8_t* work) {
    tv::clear_upper_vector_state();  // as hdr_process_figures
    if (dim.samplesPerPixel != 1 || !work || dim.width < 1 || dim.height < 1)
        return wq_tm_evoziviz(kind, param, map, stats, expTable, camTable, dim, opt, cb, source,
                              work);
    try {
        const int64_t w = dim.width, h = dim.height;
        const int32_t b = evoziviz_sample_bytes(kind, dim);
        tv::WorkBuffer rgb;
        const void* input = source;
        if (source && b > 0) {
            if (!rgb.allocate(size_t(3 * w * h * b))) return -4;
            grey_to_rgb(b, source, w, h, dim.inRowLength, rgb.data());
            input = rgb.data();
        }
        const int32_t r = wq_tm_evoziviz(kind, param, map, stats, expTable, camTable,
                                         three_channels(dim, b), opt, cb, input, work);
        rgb.reset();
        if (r < 0 || opt.requestType == 9) return r;
        // The result lies at the start of `work` in rows of three samples;
        // rows of one sample that are no longer fit over it in place.
        const int32_t outBytes = dim.outBits / 8, channel = kept_channel(dim);
        if (dim.outRowLength <= 3 * w) {
            rgb_to_grey(outBytes, work, w, h, channel, work, dim.outRowLength);
        } else {
            std::vector<uint8_t> rows(work, work + 3 * w * h * outBytes);
            rgb_to_grey(outBytes, rows.data(), w, h, channel, work, dim.outRowLength);
        }
        return r;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int32_t hdr_tm_radedovo(int32_t colorSpace, float* settings, const uint8_t* map, uint8_t* cache,
                        const void* src, void* out, DimParam dim, optimParam opt) {
    tv::clear_upper_vector_state();  // as hdr_process_figures
    const bool usable = settings && src && out && dim.width >= 1 && dim.height >= 1 &&
                        (dim.outBits == 8 || dim.outBits == 16) &&
                        (dim.inBits == 8 || dim.inBits == 16 || dim.inBits == 32) &&
                        dim.outRowLength >= dim.width &&
                        (dim.inBits == 32 || dim.inRowLength >= dim.width);
    if (dim.samplesPerPixel != 1 || !usable)
        return wq_tm_radedovo(colorSpace, settings, map, cache, src, out, dim, opt);
    const int64_t w = dim.width, h = dim.height;
    const int32_t b = dim.inBits == 32 ? 0 : dim.inBits / 8, outBytes = dim.outBits / 8;
    // One buffer holds the source in three channels and then the rendering:
    // the operator has read its whole source before it writes its output.
    tv::WorkBuffer rgb(size_t(3 * w * h * std::max(b, outBytes)));
    tv::WorkBuffer cache3;
    if (!rgb.data() || (cache && !cache3.allocate(size_t(3 * w * h)))) return -4;
    if (b > 0) grey_to_rgb(b, src, w, h, dim.inRowLength, rgb.data());
    const float mode = settings[19];
    if (cache && mode == 1.0f) grey_to_rgb(1, cache, w, h, dim.outRowLength, cache3.data());
    const int32_t r =
        wq_tm_radedovo(colorSpace, settings, map, cache ? cache3.as<uint8_t>() : nullptr,
                       b > 0 ? rgb.data() : src, rgb.data(), three_channels(dim, b), opt);
    if (r < 0 || opt.requestType == 9) return r;
    const int32_t channel = kept_channel(dim);
    rgb_to_grey(outBytes, rgb.data(), w, h, channel, out, dim.outRowLength);
    if (cache && mode == 2.0f)
        rgb_to_grey(1, cache3.data(), w, h, channel, cache, dim.outRowLength);
    return r;
}

int32_t hdr_fusion5(WQProgressCallback progressFn, TmParam* param,
                    const uint8_t* localAdjustmentMap, int32_t n, int32_t weightBits,
                    int32_t pyrBits, optimParam opt, DimParam dim, int32_t panorama,
                    uint8_t* cacheBuf, void* src, const int32_t* fixedExpo,
                    const uint8_t* ghostMasks, uint64_t scratchBytes, void* work) {
    tv::clear_upper_vector_state();  // as hdr_process_figures
    if (dim.samplesPerPixel != 1 || !param || param->slot[9] != 1.0f || !work)
        return wq_fusion5(progressFn, param, localAdjustmentMap, n, weightBits, pyrBits, opt, dim,
                          panorama, cacheBuf, src, fixedExpo, ghostMasks, scratchBytes, work);
    try {
        return fuse_grey_interior(progressFn, param, localAdjustmentMap, n, weightBits, pyrBits,
                                  opt, dim, panorama, cacheBuf, src, fixedExpo, ghostMasks, work);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
