// "Ravu Radedovo" drivers: the operator entry around the ZiDezavo renderer
// and the glue that converts images, sets the engine's parameters and maps
// its exceptions to result codes.
#include "wq_radedovo.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_adjust.h"
#include "wq_parallel_rows.h"
#include "wq_resample.h"
#include "wq_tm_common.h"
#include "zd_bitmaps.h"
#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_math.h"
#include "zd_renderer.h"
#include "wq_log.h"
#include "wq_vector_state.h"

using namespace ZiDezavo;
using tv::tm::sane;

namespace {

// Both entry points run this before any buffer is touched. The row test counts samples, not bytes:
// a picture 100 wide needs outRowLength of at least 300 at either depth, and longer rows pass.
bool geometry_ok(const DimParam& d) {
    if (d.width < 1 || d.height < 1 || d.samplesPerPixel != 3) return false;
    if (d.outBits != 8 && d.outBits != 16) return false;
    return d.outRowLength >= d.width * 3;
}

// Linear red, green and blue of the source, taken into the engine's space
// by m, into the float bitmap; in row bands over `threads` threads (each
// pixel is converted on its own, so the bands change no value).
void fill_input(cBitmapXYZ32& bmp, const void* src, const DimParam& d, int colorSpace,
                const cMatrix33& m, int32_t threads) {
    const int64_t w = d.width, spp = d.samplesPerPixel;
    // Starting threads does not pay for a small picture: 255 x 256 is 65280 pixels and stays on
    // one thread, 256 x 256 uses them all.
    const int32_t t = w * d.height < 65536 ? 1 : threads;
    if (d.inBits == 32) {
        tv::parallel_rows(t, 0, d.height, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) {
                // A row of an RgbeImage is planar: w red bytes, then w green, w blue and w
                // exponents, hence the offsets w, 2w and 3w below.
                const uint8_t* row = static_cast<const uint8_t*>(src) + 4 * w * y;
                float* out = bmp.GetScanline(int32_t(y));
                for (int64_t x = 0; x < w; ++x) {
                    const int E = row[3 * w + x];
                    // The 136 is the exponent bias 128 plus 8 for the mantissa's division by 256.
                    // With E = 129 the factor is 1/128, so a byte of 128 becomes 1.0. Exponent 0
                    // marks black.
                    const float f = E ? std::ldexp(1.0f, E - 136) : 0.0f;
                    const float r = row[x] * f, g = row[w + x] * f, b = row[2 * w + x] * f;
                    m.Apply(r, g, b, out[3 * x], out[3 * x + 1], out[3 * x + 2]);
                }
            }
        });
        return;
    }
    // One entry for each possible sample value, so pow runs 256 or 65536 times instead of three
    // times a pixel, and no 8- or 16-bit sample can index past the end.
    const int n = 1 << d.inBits;
    const double gamma = colorSpace == 2 ? 1.8 : 2.2;
    std::vector<float> tab(n);
    // Division is by n, not n - 1, so the highest code stays just below 1: 255 gives
    // (255/256)^2.2, about 0.991.
    const double inv = 1.0 / n;
    for (int i = 0; i < n; ++i) tab[i] = float(std::min(1.0, std::pow(i * inv, gamma)));
    int64_t ri = 0, gi = (spp - 1) / 2, bi = spp - 1;
    // Only the outer two channels trade places; with three samples green is at offset 1 in either
    // order.
    if (d.blueFirst) std::swap(ri, bi);
    tv::parallel_rows(t, 0, d.height, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            float* out = bmp.GetScanline(int32_t(y));
            for (int64_t x = 0; x < w; ++x) {
                const int64_t p = (y * w + x) * spp;
                float r, g, b;
                if (d.inBits == 8) {
                    const uint8_t* s = static_cast<const uint8_t*>(src);
                    r = tab[s[p + ri]], g = tab[s[p + gi]], b = tab[s[p + bi]];
                } else {
                    const uint16_t* s = static_cast<const uint16_t*>(src);
                    r = tab[s[p + ri]], g = tab[s[p + gi]], b = tab[s[p + bi]];
                }
                m.Apply(r, g, b, out[3 * x], out[3 * x + 1], out[3 * x + 2]);
            }
        }
    });
}

// The engine's blue, green, red rows into the caller's output, in row bands.
template <typename T>
void copy_output(const T* bgr, int64_t strideBytes, void* out, const DimParam& d, int32_t threads) {
    const int64_t w = d.width, spp = d.samplesPerPixel;
    const int32_t t = w * d.height < 65536 ? 1 : threads;
    tv::parallel_rows(t, 0, d.height, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            // The engine's stride is in bytes while outRowLength is in samples, so the source row
            // is stepped through a byte pointer and the destination through T.
            const T* row =
                reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(bgr) + y * strideBytes);
            T* dst = static_cast<T*>(out) + y * d.outRowLength;
            if (d.blueFirst) {
                // The engine's order is already the caller's here. The plain copy relies on three
                // samples a pixel, which geometry_ok guarantees; samples beyond 3 x width in a
                // longer output row are left as they were.
                std::memcpy(dst, row, size_t(w * 3) * sizeof(T));
                continue;
            }
            for (int64_t x = 0; x < w; ++x) {
                dst[x * spp] = row[3 * x + 2];
                dst[x * spp + (spp - 1) / 2] = row[3 * x + 1];
                dst[x * spp + spp - 1] = row[3 * x];
            }
        }
    });
}

}  // namespace

extern "C" {

int32_t cpp_tm_radedovo(int32_t colorSpace, float* settings, const void* src, void* out,
                        DimParam dim, optimParam opt) {
    if (!settings || !src || !out) return -1;
    if (!geometry_ok(dim) || colorSpace < 0 || colorSpace > 2) return -1;
    if (dim.inBits != 8 && dim.inBits != 16 && dim.inBits != 32) return -2;
    float s[60];
    // The engine gets its values from this copy; the caller's block is changed only in slots 17
    // and 18, after a successful Render.
    for (int i = 0; i < 60; ++i) s[i] = sane(settings[i]);
    const int rt = opt.requestType;
    float black = 0.0f, white = 0.0f;
    // Stored points count only as a usable pair: black 0.1 with white 0.9 is passed on, while
    // black 0.9 with white 0.1, or a white of 0, leaves both at 0.
    if (rt == 1 && s[18] > 0.0f && s[17] <= s[18]) black = s[17], white = s[18];
    try {
        // Declared ahead of the output bitmaps, which receive its pointer, so that it is destroyed
        // after them, also when an exception unwinds.
        std::unique_ptr<cColorSpace> cs(cColorSpace::FromID(eColorSpaceID(colorSpace)));
        cBitmapXYZ32 input(dim.width, dim.height);
        // The conversion into the engine's space goes with the filling.
        fill_input(input, src, dim, colorSpace, cs->GetToPCSTransform(), opt.nbProc);
        auto renderer = std::make_unique<cTmRenderer>();
        renderer->SetThreads(opt.nbProc);
        std::unique_ptr<cBitmapBGR8> out8;
        std::unique_ptr<cBitmapBGR16> out16;
        if (dim.outBits == 8)
            out8 = std::make_unique<cBitmapBGR8>(dim.width, dim.height, cs.get());
        else
            out16 = std::make_unique<cBitmapBGR16>(dim.width, dim.height, cs.get());
        renderer->SetInput(&input);
        // Exactly one of the two bitmaps exists. The cast gives both branches of the conditional a
        // common pointer type.
        renderer->SetOutput(out8 ? static_cast<cBitmapLDR*>(out8.get()) : out16.get());
        const float strength = s[0], lighting = s[1], boost = s[2], micro = s[5];
        // The sign of a slider selects its slope. Strength 50 gives 60 and -50 gives 20;
        // microcontrast 5 gives 65 and -5 gives 145; lighting 5 gives 30 and -5 gives 110.
        renderer->SetToneMappingParams(
            strength < 0.0f ? strength * 0.4f + 40.0f : strength * 0.26f + 47.0f, boost / 25.0f,
            true, 20.0f, true, 0.0f, micro < 0.0f ? 100.0f - micro * 9.0f : 100.0f - micro * 7.0f,
            lighting > 0.0f ? 60.0f - lighting * 6.0f : 60.0f - lighting * 10.0f, 0.0f,
            s[15] == 1.0f, s[11] == 1.0f, false, s[3] / 20.0f, s[4], rt, black, white);
        renderer->Render();
        // With request 1 the points came from the caller and must survive the rendering; any other
        // request replaces them with the measured ones.
        if (rt != 1) {
            float b = 0.0f, w = 0.0f;
            renderer->GetRequestedStats(&b, &w);
            settings[17] = b;
            settings[18] = w;
        }
        // A statistics request ends before the copy, so `out` is not written. wq_tm_radedovo
        // counts on this when it passes the full-size output along with a reduced geometry.
        if (rt == 9) return 1;
        if (out8)
            copy_output(out8->fData, out8->fStride, out, dim, opt.nbProc);
        else
            copy_output(out16->fData, out16->fStride, out, dim, opt.nbProc);
        return 1;
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception too, so this handler has to stand before the general one,
        // which would turn it into -1.
        return -4;
    } catch (const cOutOfMemoryException&) {
        return -4;
    } catch (const cException& e) {
        wq_log(
            "Unexpected error with cpp_tm_radedovo: Message=%s  Type=%s  Description=%s  "
            "Function=%s  File=%s  Line=%d  Timestamp=%s\n",
            e.GetMessage(), e.GetType(), e.GetDescription(), e.GetFuncSig(), e.GetFile(),
            e.GetLine(), e.GetTimeStamp());
        return -1;
    } catch (const std::exception& e) {
        wq_log("Unexpected error with cpp_tm_radedovo: Message=%s\n", e.what());
        return -1;
    }
}

int32_t wq_tm_radedovo(int32_t colorSpace, float* settings, const uint8_t* map, uint8_t* cache,
                       const void* src, void* out, DimParam dim, optimParam opt) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!settings || !src || !out) return -1;
    if (!geometry_ok(dim) || colorSpace < 0 || colorSpace > 2) return -1;
    if (dim.inBits != 8 && dim.inBits != 16 && dim.inBits != 32) return -2;
    // Only photographs have a row length to test; RgbeImage rows are taken as 4 x width bytes.
    if (dim.inBits != 32 && dim.inRowLength < dim.width * dim.samplesPerPixel) return -1;
    // The cache keeps the rendering before the colour adjustments in 8 bits
    // at either output depth.
    const int64_t cacheSamples = int64_t(dim.outRowLength) * dim.height;
    const float mode = sane(settings[19]);
    // On this path the engine does not run: requestType is ignored and slots 17 and 18 keep their
    // values, but the colour adjustments at the end are still applied.
    if (cache && mode == 1.0f) {
        wq_core_from_cache(dim.outBits, cacheSamples, cache, out);
    } else {
        const int64_t longer = std::max(dim.width, dim.height);
        const int64_t shorter = std::min(dim.width, dim.height);
        // An automatic request on a smaller picture skips this block, since its single rendering
        // measures the points as it goes.
        if (opt.requestType == 9 || (opt.requestType == 0 && longer > 2048)) {
            DimParam sd = dim;
            std::vector<uint8_t> reduced;
            const void* statsSrc = src;
            if (longer >= 2049) {
                // The short side keeps the proportion, truncated: 4000 x 3000 becomes 1024 x 768,
                // while 4000 x 7 would come to 1 and is not reduced.
                const int32_t newShort = int32_t(1024.0f / (float(longer) / float(shorter)));
                const int32_t newW = dim.width >= dim.height ? 1024 : newShort;
                const int32_t newH = dim.width >= dim.height ? newShort : 1024;
                // A copy too thin to resample (a shorter side below 2) is
                // measured at full size instead.
                if (newShort >= 2) {
                    const int64_t bytes =
                        dim.inBits == 32
                            ? int64_t(newW) * newH * 4
                            : int64_t(newW) * newH * dim.samplesPerPixel * (dim.inBits / 8);
                    try {
                        reduced.assign(size_t(bytes), 0);
                    } catch (const std::bad_alloc&) {
                        return -4;
                    }
                    const int32_t r =
                        wq_downsample(dim.width, dim.height, dim.inRowLength, newW, newH,
                                      newW * dim.samplesPerPixel, dim.samplesPerPixel, dim.inBits,
                                      src, reduced.data());
                    if (r == -4) return -4;
                    // Any other failure of the reduction is not fatal: statsSrc and sd still
                    // describe the full picture, which is then measured instead.
                    if (r > 0) {
                        statsSrc = reduced.data();
                        sd.width = newW;
                        sd.height = newH;
                        sd.inRowLength = newW * dim.samplesPerPixel;
                        sd.outRowLength = newW * dim.samplesPerPixel;
                    }
                }
            }
            optimParam so = opt;
            so.requestType = 9;
            // This pass leaves its result in slots 17 and 18 of `settings`, where the full
            // rendering below picks it up.
            const int32_t r = cpp_tm_radedovo(colorSpace, settings, statsSrc, out, sd, so);
            if (r < 0) return r;
            if (opt.requestType == 9) return 9;
            // Makes the full rendering apply the points just measured; with request 0 it would
            // measure again and overwrite them.
            opt.requestType = 1;
        }
        const bool fill = cache && mode == 2.0f;
        const int32_t r = cpp_tm_radedovo(colorSpace, settings, src, out, dim, opt);
        if (r < 0) return r;
        // The cache has to be filled before wq_adjust_colors changes `out` in place; otherwise a
        // later reuse would apply the adjustments a second time.
        if (fill) wq_core_to_cache(dim.outBits, cacheSamples, out, cache);
    }
    const int32_t a = wq_adjust_colors(opt.nbProc, 0, 4, reinterpret_cast<const TmParam*>(settings),
                                       map, out, dim);
    if (a == -4) return -4;
    return 1;
}

}  // extern "C"
