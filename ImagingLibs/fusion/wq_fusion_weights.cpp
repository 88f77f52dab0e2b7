/*
 * Computes how much each photograph of a bracketed set counts at each pixel of the fusion. fusion1
 * ranks the photographs by brightness, builds an exposure table per photograph, a shared contrast
 * table and optional balance factors, then hands rows to adj1b_orig, whose weight_row looks the
 * samples up and normalises the results over the photographs. The tables are finished before the
 * row threads start and are only read by them. Weights are stored plane by plane at whole-image
 * positions, so separate bands of rows never write the same element. File mode computes on one
 * thread because the stream position and row buffer are shared.
 */
#include "wq_fusion_weights.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "wq_parallel_rows.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

inline uint32_t sample_at(const void* base, int64_t index, int32_t bits) {
    return bits == 8 ? static_cast<const uint8_t*>(base)[index]
                     : static_cast<const uint16_t*>(base)[index];
}

// First bin at which the running sum exceeds the fraction's share; 256 when none does.
int32_t percentile_bin(const int64_t* hist, float fraction, int32_t w, int32_t h) {
    // The sum must pass the limit, not just reach it: half of 100 pixels gives 50, so the bin
    // holding the 51st pixel is returned.
    const int64_t limit = static_cast<int32_t>(fraction * static_cast<float>(w) * h);
    int64_t sum = 0;
    for (int32_t b = 0; b < 256; ++b) {
        sum += hist[b];
        if (sum > limit) return b;
    }
    return 256;
}

// Luma histogram and count of saturated pixels of pixels p0..p1-1 of one
// photograph; T is the sample type.
template <typename T>
void count_photo(const T* photo, int64_t p0, int64_t p1, int32_t spp, uint32_t clip,
                 int64_t hist[256], int64_t& sat) {
    // Adds to hist and sat without clearing them, so the caller passes zeroed ones. Clipping is
    // tested at full depth before the shift to 8 bits; the luma factors add up to 256, which keeps
    // the bin within 0 .. 255.
    const int32_t g = (spp - 1) / 2, b = spp - 1;
    constexpr int shift = sizeof(T) == 1 ? 0 : 8;
    for (int64_t p = p0; p < p1; ++p) {
        const T* s = photo + p * spp;
        uint32_t R = s[0], G = s[g], B = s[b];
        if (R > clip && G > clip && B > clip) ++sat;
        R >>= shift;
        G >>= shift;
        B >>= shift;
        ++hist[(54 * R + 183 * G + 19 * B) >> 8];
    }
}

// stats_order_photos with the counting spread over `threads` threads of the
// engine's team: the counts are integers, the same for any split.
int32_t order_photos(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t inBits, const void* src,
                     int32_t* saturated, int32_t* key, int32_t* order, int threads) {
    if (!src || !saturated || !key || !order) return -1;
    if (n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (inBits != 8 && inBits != 16) return -1;
    const int64_t plane = int64_t(w) * h;
    const uint32_t clip = inBits == 8 ? 250 : 64000;
    // These vectors may throw std::bad_alloc; both callers catch it and return -4.
    std::vector<int64_t> hists(size_t(n) * 256, 0), sats(size_t(n), 0);
    std::mutex countMutex;
    tv::parallel_rows(threads, 0, int64_t(n) * plane, [&](int64_t i0, int64_t i1) {
        // A band is a range over the pixels of all photographs and may cross from one to the next.
        // With 100 pixels each, 150 up to 250 splits into pixels 50 .. 99 of photograph 1 and 0 ..
        // 49 of photograph 2.
        while (i0 < i1) {
            const int64_t k = i0 / plane;
            const int64_t end = std::min(i1, (k + 1) * plane);
            int64_t hist[256] = {};
            int64_t sat = 0;
            if (inBits == 8)
                count_photo(static_cast<const uint8_t*>(src) + k * plane * spp, i0 - k * plane,
                            end - k * plane, spp, clip, hist, sat);
            else
                count_photo(static_cast<const uint16_t*>(src) + k * plane * spp, i0 - k * plane,
                            end - k * plane, spp, clip, hist, sat);
            {
                const std::lock_guard<std::mutex> lock(countMutex);
                for (int v = 0; v < 256; ++v) hists[size_t(k) * 256 + size_t(v)] += hist[v];
                sats[size_t(k)] += sat;
            }
            i0 = end;
        }
    });
    for (int32_t k = 0; k < n; ++k) {
        const int64_t* hist = hists.data() + size_t(k) * 256;
        saturated[k] = static_cast<int32_t>(sats[size_t(k)]);
        // The three key ranges cannot overlap: up to 256 for a median bin below 5, 1280 .. 64512
        // for the middle, 65536 and more for a median above 252. At both ends the median hardly
        // separates photographs, so the 95 % or 17 % bin orders them.
        const int32_t m = percentile_bin(hist, 0.5f, w, h);
        if (m < 5)
            key[k] = percentile_bin(hist, 0.95f, w, h);
        else if (m <= 252)
            key[k] = m * 256;
        else
            key[k] = 65536 + percentile_bin(hist, 0.17f, w, h);
    }
    std::vector<char> taken(size_t(n), 0);
    for (int32_t i = 0; i < n; ++i) {
        // Takes the largest remaining key each time, so order runs from brightest to darkest; the
        // strict comparison leaves equal keys in photograph order.
        int32_t best = -1;
        for (int32_t k = 0; k < n; ++k)
            if (!taken[k] && (best < 0 || key[k] > key[best])) best = k;
        taken[best] = 1;
        order[i] = best;
    }
    return n;
}

// The weights of one row. In is the sample type; WB is 16 for 16-bit
// weights, 0 when weightBits (8, 16 or 32) is read at run time.
template <typename In, int WB>
void weight_row(int32_t n, int32_t w, int32_t y, int64_t plane, int32_t spp, int64_t tableSize,
                double full, int64_t top, const float* expoTables, const float* contrast,
                const float* balance, const void* rowBase, int64_t rowStart, int64_t photoStride,
                const int32_t* ghostPlane, const uint8_t* ghostMasks, float* wk, void* weights,
                int32_t weightBits = WB) {
    // Two passes per pixel: the first fills wk with raw weights and their sum, the second scales
    // and stores them.
    const In* row = static_cast<const In*>(rowBase);
    const int32_t g = (spp - 1) / 2, b = spp - 1;
    for (int32_t x = 0; x < w; ++x) {
        const int64_t p = int64_t(y) * w + x;
        int32_t alone = -1;
        double sum = 0;
        for (int32_t k = 0; k < n; ++k) {
            // The first photograph whose mask bit is set takes the whole pixel. Mask planes follow
            // each other without padding, top bit first: bit 10 is 0x20 of byte 1. The break
            // leaves sum incomplete, but alone is tested before sum below.
            const int32_t m = ghostPlane[k];
            if (m >= 0) {
                const int64_t bit = p + m * plane;
                if (ghostMasks[bit >> 3] & (0x80 >> (bit & 7))) {
                    alone = k;
                    break;
                }
            }
            const float* T = expoTables + k * tableSize;
            const int64_t i = k * photoStride + rowStart + int64_t(x) * spp;
            // The factors are 0.2, 0.7 and 0.1 times 65536, so three table values of 1 give 65536,
            // which the clamp brings to the last contrast entry.
            const float q =
                13107.2f * T[row[i]] + 45875.2f * T[row[i + g]] + 6553.6f * T[row[i + b]];
            int32_t ci = q >= 65535.0f ? 65535 : static_cast<int32_t>(q);
            if (ci < 0) ci = 0;
            float v = contrast[ci];
            if (balance[k] > 0) v *= balance[k];
            wk[k] = v;
            sum += v;
        }
        for (int32_t k = 0; k < n; ++k) {
            const int64_t o = k * plane + p;
            if (WB == 0 && weightBits == 32) {
                float v = 0;
                if (alone >= 0)
                    v = k == alone ? 1.0f : 0.0f;
                else if (sum > 0)
                    v = static_cast<float>(wk[k] / sum);
                static_cast<float*>(weights)[o] = v;
                continue;
            }
            int64_t v = 0;
            if (alone >= 0) {
                v = k == alone ? top : 0;
            } else if (sum > 0) {
                // Raw weights 3 and 1 give 49152 and 16384 in 16 bits, while a lone photograph is
                // capped at 65535. With an infinite sum the product can be 0 x infinity, a NaN,
                // which the negated test below turns into 0.
                const double d = full / sum * wk[k];
                // Extreme settings can make the contrast table infinite: keep the cast defined.
                if (!(d > 0)) {
                    v = 0;
                } else if (d >= static_cast<double>(top)) {
                    v = top;
                } else {
                    v = static_cast<int64_t>(d);
                    if (d - static_cast<double>(v) > 0.5) ++v;
                    if (v > top) v = top;
                }
            }
            if (WB == 0 && weightBits == 8)
                static_cast<uint8_t*>(weights)[o] = static_cast<uint8_t>(v);
            else
                static_cast<uint16_t*>(weights)[o] = static_cast<uint16_t>(v);
        }
    }
}

}  // namespace

extern "C" {

int32_t stats_order_photos(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t inBits,
                           const void* src, int32_t* saturated, int32_t* key, int32_t* order) {
    try {
        return order_photos(n, w, h, spp, inBits, src, saturated, key, order, 1);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Writes the weights of rows firstRow .. firstRow + rows - 1 into planes laid out for the whole
// image. Arguments are not checked here. In file mode rowBuffer must hold n rows of w x spp
// samples. Returns rows, -4 when the work arrays cannot be allocated, or -3 on a read failure,
// with earlier rows already written.
int32_t adj1b_orig(int32_t n, int32_t w, int32_t firstRow, int32_t rows, int32_t h, int32_t spp,
                   int32_t inBits, int32_t weightBits, const float* expoTables,
                   const float* contrast, const float* balance, int32_t fileMode, FILE* sourceFile,
                   void* rowBuffer, const void* src, const int32_t* fixedExpo,
                   const uint8_t* ghostMasks, void* weights) {
    const int64_t plane = int64_t(w) * h;
    const int64_t tableSize = int64_t(1) << inBits;
    const int32_t bytes = inBits / 8;
    const double full = std::ldexp(1.0, weightBits);
    const int64_t top = (int64_t(1) << weightBits) - 1;

    std::unique_ptr<float[]> wk(new (std::nothrow) float[size_t(n)]);
    std::unique_ptr<int32_t[]> ghostPlane(new (std::nothrow) int32_t[size_t(n)]);
    if (!wk || !ghostPlane) return -4;
    // The plane that counts for a photograph is the last one naming it.
    for (int32_t k = 0; k < n; ++k) ghostPlane[k] = -1;
    // Entry m of fixedExpo names the photograph that mask plane m favours: {2, 0, -1} links
    // photograph 2 to plane 0 and photograph 0 to plane 1. A negative first entry turns all planes
    // off.
    if (ghostMasks && fixedExpo && fixedExpo[0] >= 0)
        for (int32_t m = 0; m < n; ++m)
            if (fixedExpo[m] >= 0 && fixedExpo[m] < n) ghostPlane[fixedExpo[m]] = m;

    for (int32_t r = 0; r < rows; ++r) {
        const int32_t y = firstRow + r;
        const void* rowBase = src;
        int64_t rowStart = 0, photoStride = plane * spp;
        if (fileMode) {
            for (int32_t k = 0; k < n; ++k) {
                const int64_t off = (k * plane + int64_t(y) * w) * spp * bytes;
                if (fseeko(sourceFile, off, SEEK_SET) != 0) return -3;
                const size_t want = size_t(w) * spp;
                const size_t got =
                    fread(static_cast<uint8_t*>(rowBuffer) + size_t(k) * want * bytes,
                          size_t(bytes), want, sourceFile);
                if (got != want) {
                    wq_log("could not read fpSource - returned %d instead of %d  at  %d\n",
                           static_cast<int>(got), static_cast<int>(want), y);
                    return -3;
                }
            }
            rowBase = rowBuffer;
            // The buffer packs one row of each photograph, so the distance between photographs
            // shrinks from a plane to a row.
            photoStride = int64_t(w) * spp;
        } else {
            rowStart = int64_t(y) * w * spp;
        }
        // The arguments only carry types: they select the weight_row instance for the sample depth
        // and for fixed 16-bit or run-time weight depth.
        const auto rowOf = [&](auto sample, auto unit) {
            weight_row<decltype(sample), decltype(unit)::value>(
                n, w, y, plane, spp, tableSize, full, top, expoTables, contrast, balance, rowBase,
                rowStart, photoStride, ghostPlane.get(), ghostMasks, wk.get(), weights, weightBits);
        };
        using Wide = std::integral_constant<int, 16>;
        using AnyBits = std::integral_constant<int, 0>;
        if (inBits == 8)
            weightBits == 16 ? rowOf(uint8_t{}, Wide{}) : rowOf(uint8_t{}, AnyBits{});
        else
            weightBits == 16 ? rowOf(uint16_t{}, Wide{}) : rowOf(uint16_t{}, AnyBits{});
    }
    return rows;
}

// Thread entry with one fixed band per index; the last takes the remainder, so 100 rows over 3
// threads split into 33, 33 and 34. With more threads than rows, the last one does everything.
void* adj1b_threaded(void* record) {
    auto* r = static_cast<Adj1bWorker*>(record);
    const int32_t band = r->h / r->count;
    const int32_t first = r->index * band;
    const int32_t rows = r->index == r->count - 1 ? r->h - first : band;
    r->result = adj1b_orig(r->n, r->w, first, rows, r->h, r->spp, r->inBits, r->weightBits,
                           r->expoTables, r->contrast, r->balance, 0, nullptr, nullptr, r->src,
                           r->fixedExpo, r->ghostMasks, r->weights);
    return nullptr;
}

// Returns h when run on one thread or from a file, otherwise the size of the last equal band (34
// for 100 rows and 3 threads), so only a negative value signals failure. The statistics read src
// in file mode too, so it must hold all photographs even then.
int32_t fusion1(int32_t nbProc, const float* param, int32_t n, int32_t w, int32_t h, int32_t spp,
                int32_t inBits, int32_t weightBits, int32_t out32, int32_t fileMode,
                FILE* sourceFile, void* rowBuffer, const void* src, const int32_t* fixedExpo,
                const uint8_t* ghostMasks, int32_t* darkest, void* weights) {
    if (!param || !src || !fixedExpo || !darkest || !weights) return -1;
    if (fileMode && (!sourceFile || !rowBuffer)) return -1;
    if (n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (inBits != 8 && inBits != 16) return -1;
    if (weightBits != 8 && weightBits != 16 && weightBits != 32) return -1;

    const int32_t mid = inBits == 8 ? 128 : 32768;
    const int32_t size = inBits == 8 ? 256 : 65536;
    const float s0 = param[0], s1 = param[1], s2 = param[2];
    // Slot 0 sets the contrast exponent: 0 gives 2^0.5 = 1.41, 10 gives 2^2.5 = 5.66 and -10 gives
    // 2^-0.5 = 0.71.
    const float e = std::pow(2.0f, s0 / (s0 < 0 ? 10.0f : 5.0f) + 0.5f);

    std::unique_ptr<int32_t[]> sat(new (std::nothrow) int32_t[size_t(n)]);
    std::unique_ptr<int32_t[]> key(new (std::nothrow) int32_t[size_t(n)]);
    std::unique_ptr<int32_t[]> order(new (std::nothrow) int32_t[size_t(n)]);
    std::unique_ptr<float[]> tables(new (std::nothrow) float[size_t(n) * size_t(size)]);
    std::unique_ptr<float[]> balance(new (std::nothrow) float[size_t(n)]);
    std::unique_ptr<float[]> contrast(new (std::nothrow) float[65536]);
    if (!sat || !key || !order || !tables || !balance || !contrast) return -4;

    int32_t stats;
    try {
        stats = order_photos(n, w, h, spp, inBits, src, sat.get(), key.get(), order.get(),
                             fileMode ? 1 : nbProc);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    if (stats >= 0) *darkest = order[n - 1];
    std::vector<int32_t> position(size_t(n), 0);
    if (stats >= 0)
        for (int32_t j = 0; j < n; ++j) position[order[j]] = j;

    const int64_t plane = int64_t(w) * h;
    // One photograph has no other to lean toward: the balance needs n / 2 >= 1.
    const int32_t half = n / 2;
    for (int32_t k = 0; k < n; ++k) {
        float* T = tables.get() + int64_t(k) * size;
        if (s2 > 0) {
            const float d = static_cast<float>(sat[k]) / static_cast<float>(plane);
            float pL, pH;
            // d is the share of saturated pixels. pL moves in a line from 2 at 5 % to s2 + 1 at 20
            // %: for s2 = 3 and d = 0.125 it is 3, and pH is 4.
            if (d < 0.05f)
                pL = 2.0f;
            else if (d > 0.2f)
                pL = s2 + 1.0f;
            else
                pL = 2.0f + (s2 - 1.0f) * (d - 0.05f) / 0.15f;
            pH = d < 0.2f ? 2.0f + (s2 - 1.0f) : 2.0f + 0.5f * (s2 - 1.0f);
            // Scaling by sH makes the upper curve (t / 0.640625)^pH, so samples from about 210 of
            // 256 upward get 0; in the lower half only black does.
            const float sH = 1.0f / std::pow(0.640625f, pH);
            for (int32_t v = 0; v < size; ++v) {
                if (v < mid) {
                    const float t = 1.0f - 2.0f * v / size;
                    T[v] = max(0.0f, 1.0f - std::pow(t, pL));
                } else {
                    const float t = 2.0f * v / size - 1.0f;
                    T[v] = max(0.0f, 1.0f - std::pow(t, pH) * sH);
                }
            }
        } else {
            for (int32_t v = 0; v < size; ++v) {
                // A bell curve around mid with a standard deviation of 0.2 of the range; black
                // still gets about 0.044.
                const float q = static_cast<float>(v - mid) / static_cast<float>(size);
                const float sq = q * q;
                T[v] = static_cast<float>(std::exp(-12.499999 * sq));
            }
        }
        balance[k] = 0;
        if (std::fabs(s1) >= 1.0f && stats >= 0 && half > 0) {  // (int)slot 1 is not 0
            // With n = 3 and s1 = 4 the squared factors are 4, 1 and 0.25 from brightest to
            // darkest; a negative s1 favours the darker ones instead.
            const float f =
                std::pow(2.0f, (static_cast<float>(half - position[k]) / half) * s1 * 0.25f);
            balance[k] = max(0.1f, f * f);
        }
    }
    tv::parallel_rows(fileMode ? 1 : nbProc, 0, 65536, [&](int64_t v0, int64_t v1) {
        for (int32_t v = int32_t(v0); v < int32_t(v1); ++v) {
            if (out32) {
                contrast[v] = v / 65536.0f;
            } else {
                // The weight climbs steeply near the top: with e = 1.41, entry 32768 gives about
                // 2.7 and entry 65535 nearly 6 million, so a well exposed photograph dominates the
                // pixel.
                const float base = max(0.0f, 1.0f - v / 65536.0f) + 0.000001f;
                contrast[v] = static_cast<float>(
                    std::pow(static_cast<double>(base), -static_cast<double>(e)));
            }
        }
    });

    if (fileMode || nbProc < 2)
        return adj1b_orig(n, w, 0, h, h, spp, inBits, weightBits, tables.get(), contrast.get(),
                          balance.get(), fileMode, sourceFile, rowBuffer, src, fixedExpo,
                          ghostMasks, weights);

    // Bands of rows taken from a common counter: a thread the system holds
    // back leaves less waiting than with one fixed band per thread. A band
    // whose thread cannot be started runs on the calling thread.
    std::atomic<int32_t> failure{0};
    tv::parallel_rows(nbProc, 0, h, [&](int64_t y0, int64_t y1) {
        const int32_t r = adj1b_orig(n, w, int32_t(y0), int32_t(y1 - y0), h, spp, inBits,
                                     weightBits, tables.get(), contrast.get(), balance.get(), 0,
                                     nullptr, nullptr, src, fixedExpo, ghostMasks, weights);
        // The only failure possible here is -4 from a band's work arrays, since no file is read.
        if (r < 0) failure.store(r, std::memory_order_relaxed);
    });
    if (const int32_t f = failure.load(std::memory_order_relaxed); f < 0) return f;
    // The row count of the last of nbProc equal bands, as before the bands
    // were taken from a counter.
    return h - (nbProc - 1) * (h / nbProc);
}

}  // extern "C"
