// Merge of bracketed photographs into an RgbeImage.
#include "wq_hdr_merge.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "wq_expo.h"
#include "wq_parallel_rows.h"
#include "wq_rgbe_image.h"
#include "wq_side_by_side.h"
#include "wq_workdiv.h"
#include "wq_vector_state.h"

namespace {

constexpr int kTopCutoff = 64000;
constexpr float kOverRange = 1e9f;
constexpr double kOverRangeBound = 999999999.0;

// The smallest luminance above 0, the largest below the over-range bound and
// the count below it, of one row: these do not depend on the order in which
// the pixels are visited, so each row finds its own on the threads. `special`
// tells whether the row holds a black or over-range pixel, the only ones the
// pass after the merge rewrites.
struct RowExtremes {
    float lumMin, lumMax;
    int count;
    bool special;
};

struct Work {
    std::vector<int> order;       // photographs by ascending time
    std::vector<int> codes;       // mean levels for the estimate
    std::vector<int> cutoff;      // G_k
    std::vector<float> invTime;   // 1 / t_k
    std::vector<float> ownTimes;  // estimate target when the caller gave no time list
    std::vector<float> sHigh;     // the weight bell's width above 32768
    // Luminances of two blocks of rows, written by the merge before they are
    // read: left uninitialised, so that its pages are first touched by the
    // merging threads rather than zeroed here.
    std::unique_ptr<float[]> lums;
    std::vector<RowExtremes> ext;  // per row
};

bool finite_positive(float t) {
    return std::isfinite(t) && t > 0.0f;
}

// The weight of a luminance index: a bell that is 0 at index 0, 1 at 32768
// and falls to 0 again near the cut-off, so that pixels close to saturation
// in a photograph count little and pixels beyond it not at all. `sHigh` is
// the bell's width above 32768 (see high_width). Computed for every sample
// rather than looked up: a table of 65536 weights a photograph does not stay
// in the cache, and a miss costs more than these few multiplications.
inline float weight_of(int j, int cutoff, float sHigh) {
    if (j > cutoff) return 0.0f;
    const float s = (j <= 32768) ? 4.0f : sHigh;
    const float x = static_cast<float>(j) * (1.0f / 65536.0f) - 0.5f;
    const float t = 1.0f - s * (x * x);
    return t * t;
}

float high_width(int cutoff) {
    const float inner = 0.5f - static_cast<float>(cutoff) / 65535.0f;
    return 1.0f / (inner * inner);
}

struct Accum {
    double lumMin = kOverRange;
    double lumMax = 0.0;
    double lumSum = 0.0;
    int64_t count = 0;
};

// Rows per block: the threads merge a block of rows and keep each pixel's
// luminance; one thread then adds the block's luminances up in pixel order,
// so that the mean is the same sum as one thread going through the image
// would make. That sum runs beside the merge of the next block.
constexpr int kBlockRows = 512;

// One row of merged pixels; `lums` receives each pixel's luminance.
template <typename T>
void merge_row(const T* src, int n, int w, int h, int spp, int shift, const Work& wk,
               const float* lut, int y, unsigned char* out, float* lums, RowExtremes& ext) {
    const int gs = (spp - 1) / 2;
    const int bs = spp - 1;
    const int64_t photoSamples = int64_t(w) * h * spp;
    unsigned char* row = out + tv::rgbe_row_bytes(w) * y;
    const int64_t rowStart = int64_t(y) * w * spp;
    float lumMin = kOverRange, lumMax = 0.0f;
    int count = 0;
    bool special = false;
    const int* order = wk.order.data();
    const int* cutoff = wk.cutoff.data();
    const float* invTime = wk.invTime.data();
    const float* sHigh = wk.sHigh.data();
    for (int x = 0; x < w; ++x) {
        const int64_t px = rowStart + int64_t(x) * spp;
        float a = 0.0f, sr = 0.0f, sg = 0.0f, sb = 0.0f;
        int saturated = 0;
        for (int i = 0; i < n; ++i) {
            const int k = order[i];
            const T* p = src + k * photoSamples + px;
            const unsigned r = p[0], g = p[gs], b = p[bs];
            const int idx =
                static_cast<int>(54 * (r >> shift) + 183 * (g >> shift) + 19 * (b >> shift));
            const float wt = weight_of(idx, cutoff[k], sHigh[k]);
            if (idx > cutoff[k]) ++saturated;
            a += wt;
            const float f = wt * invTime[k];
            sr += f * lut[r];
            sg += f * lut[g];
            sb += f * lut[b];
        }
        float vr = 0.0f, vg = 0.0f, vb = 0.0f;
        if (saturated == n) {
            vr = vg = vb = kOverRange;
        } else if (a > 0.0f) {
            vr = sr / a;
            vg = sg / a;
            vb = sb / a;
        }
        const float lum = static_cast<float>(0.2 * vr + 0.7 * vg + 0.1 * vb);
        lums[x] = lum;
        if (lum < kOverRangeBound) {
            if (lum > lumMax) lumMax = lum;
            ++count;
        }
        if (lum > 0.0f && lum < lumMin) lumMin = lum;
        // The exponent returned is 0 exactly for black and the over-range
        // marker.
        if (tv::rgbe_pack_unit(vr, vg, vb, w, 2 * int64_t(w), 3 * int64_t(w), x, row) == 0)
            special = true;
    }
    ext = {lumMin, lumMax, count, special};
}

template <typename T>
void merge_rows(const T* src, int n, int w, int h, int spp, int shift, const Work& wk,
                const float* lut, WQProgressCallback progressFn, int threads, float* lums,
                unsigned char* out, RowExtremes* rowExt, Accum& acc) {
    const int period = h / 16;
    RowExtremes* ext = rowExt;
    const int64_t blockSamples = int64_t(kBlockRows) * w;
    // The luminances of two blocks: the one being merged and the one being
    // added up.
    auto lumsOf = [&](int y0) { return lums + ((y0 / kBlockRows) % 2) * blockSamples; };
    auto mergeBlock = [&](int y0) {
        const int y1 = std::min(h, y0 + kBlockRows);
        float* block = lumsOf(y0);
        // Two rows at a time: every block ends in a wait for the slowest
        // thread, and small chunks keep that wait short.
        tv::parallel_rows_chunked(threads, y0, y1, 2, [&](int64_t from, int64_t to) {
            for (int64_t y = from; y < to; ++y)
                merge_row(src, n, w, h, spp, shift, wk, lut, int(y), out,
                          block + (y - y0) * int64_t(w), ext[size_t(y)]);
        });
    };
    double sum = 0.0;
    auto sumBlock = [&](int y0) {
        const int y1 = std::min(h, y0 + kBlockRows);
        const float* block = lumsOf(y0);
        const int64_t count = int64_t(y1 - y0) * w;
        double s = sum;
        // Adding 0 leaves the sum as it is (it is never -0), so the pixels
        // past the bound can be skipped without a branch.
        for (int64_t i = 0; i < count; ++i)
            s += block[i] < kOverRangeBound ? static_cast<double>(block[i]) : 0.0;
        sum = s;
    };
    for (int y0 = 0; y0 < h; y0 += kBlockRows) {
        const int y1 = std::min(h, y0 + kBlockRows);
        for (int y = y0; y < y1; ++y)
            if (period > 0 && y % period == 50)
                progress(progressFn, static_cast<float>(y) / static_cast<float>(h));
        if (y0 == 0 || threads < 2)
            mergeBlock(y0);
        else
            tv::side_by_side([&] { sumBlock(y0 - kBlockRows); }, [&] { mergeBlock(y0); });
        if (threads < 2) sumBlock(y0);
    }
    if (threads >= 2 && h > 0) sumBlock((h - 1) / kBlockRows * kBlockRows);
    acc.lumSum = sum;
    for (int y = 0; y < h; ++y) {
        const RowExtremes& e = ext[size_t(y)];
        if (e.lumMax > acc.lumMax) acc.lumMax = e.lumMax;
        if (e.lumMin < acc.lumMin) acc.lumMin = e.lumMin;
        acc.count += e.count;
    }
}

tv::ThreadSetting g_threads;

}  // namespace

extern "C" {

int wq_hdr_merge(WQProgressCallback progressFn, int mode, int n, int w, int h, int spp,
                 float evGuess, int bps, int curveFlag, float* lut, float* deltaT, const void* src,
                 HdrMergeStats* stats, unsigned char* out) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (lut == nullptr || src == nullptr || stats == nullptr || out == nullptr) return -1;
    if (n < 1 || w < 0 || h < 0 || spp < 1) return -1;
    if (int64_t(w) * spp > INT32_MAX) return -1;  // the estimate takes rows as int
    if (bps != 8 && bps != 16) return -2;

    const bool estimate = n > 1 && evGuess > -0.5f;
    if (n > 1 && !estimate && deltaT != nullptr) {
        for (int k = 0; k < n; ++k)
            if (!finite_positive(deltaT[k])) return -1;
    }

    Work wk;
    try {
        wk.order.resize(n);
        wk.codes.resize(n);
        wk.cutoff.resize(n);
        wk.invTime.resize(n);
        if (estimate && deltaT == nullptr) wk.ownTimes.resize(n);
        wk.sHigh.resize(n);
        wk.lums.reset(new float[size_t(2 * kBlockRows) * size_t(w)]);
        wk.ext.resize(size_t(h));
    } catch (const std::bad_alloc&) {
        return -4;
    }

    // Response table.
    const int entries = 1 << bps;
    const double gamma = (curveFlag == 1) ? static_cast<double>(lut[0]) : 2.2;
    for (int v = 1; v < entries; ++v)
        lut[v] = static_cast<float>(std::pow(static_cast<double>(v) / entries, gamma));
    lut[0] = lut[1];

    // Exposure times, their order, inverses and the weight cut-offs.
    if (n == 1) {
        wk.order[0] = 0;
        wk.invTime[0] = 1.0f;
        wk.cutoff[0] = kTopCutoff;
    } else {
        float* times = deltaT;
        if (estimate) {
            if (times == nullptr) times = wk.ownTimes.data();
            tv::expo::mean_levels(g_threads.get(), n, w, h, w * spp, spp, bps, src,
                                  wk.codes.data());
            guess_ev(0, n, wk.codes.data(), times, evGuess);
            for (int k = 0; k < n; ++k)
                if (!finite_positive(times[k])) return -1;
        }
        std::vector<float> ones;
        if (times == nullptr) {
            try {
                ones.assign(n, 1.0f);
            } catch (const std::bad_alloc&) {
                return -4;
            }
            times = ones.data();
        }
        fClassementCroissant(n, times, wk.order.data());
        for (int k = 0; k < n; ++k) wk.invTime[k] = 1.0f / times[k];
        const double lmin = std::log(static_cast<double>(times[wk.order[0]])) / std::log(2.0);
        const double lmax = std::log(static_cast<double>(times[wk.order[n - 1]])) / std::log(2.0);
        for (int k = 0; k < n; ++k) {
            if (lmax > lmin) {
                const double lk = std::log(static_cast<double>(times[k])) / std::log(2.0);
                wk.cutoff[k] = static_cast<int>(kTopCutoff - (lk - lmin) / (lmax - lmin) * 3840.0);
            } else {
                wk.cutoff[k] = kTopCutoff;
            }
        }
    }
    for (int k = 0; k < n; ++k) wk.sHigh[k] = high_width(wk.cutoff[k]);

    Accum acc;
    const int threads = g_threads.get();
    if (bps == 8)
        merge_rows(static_cast<const uint8_t*>(src), n, w, h, spp, 0, wk, lut, progressFn, threads,
                   wk.lums.get(), out, wk.ext.data(), acc);
    else
        merge_rows(static_cast<const uint16_t*>(src), n, w, h, spp, 8, wk, lut, progressFn, threads,
                   wk.lums.get(), out, wk.ext.data(), acc);

    const float lumMin = static_cast<float>(acc.lumMin);
    const float lumMax = static_cast<float>(acc.lumMax);
    const float lumMean = acc.count > 0 ? static_cast<float>(acc.lumSum / double(acc.count)) : 0.0f;
    stats->minLum = lumMin * 256.0f;
    stats->maxLum = lumMax * 256.0f;
    stats->meanLum = lumMean * 256.0f;

    if (mode != 2) {
        // With no normally merged pixel the largest luminance is 0; a
        // saturated pixel then takes the brightest value the shortest
        // exposure could record, so that it stays white rather than black.
        float bright = lumMax;
        if (!(bright > 0.0f)) bright = lut[entries - 1] * wk.invTime[wk.order[0]];
        // Without any pixel above 0 the smallest luminance keeps its start
        // value 1e9; black pixels then stay black.
        const bool darkKnown = lumMin > 0.0f && lumMin < kOverRange;
        tv::parallel_rows(threads, 0, h, [&](int64_t from, int64_t to) {
            for (int64_t y = from; y < to; ++y) {
                if (!wk.ext[size_t(y)].special) continue;
                unsigned char* row = out + tv::rgbe_row_bytes(w) * y;
                const unsigned char* exps = row + 3 * int64_t(w);
                for (int x = 0; x < w; ++x) {
                    if (exps[x] == 255)
                        tv::rgbe_pack_grey(bright, w, 2 * int64_t(w), 3 * int64_t(w), x, row);
                    else if (exps[x] == 0 && darkKnown)
                        tv::rgbe_pack_grey(lumMin, w, 2 * int64_t(w), 3 * int64_t(w), x, row);
                }
            }
        });
    }
    return h;
}

int wq_hdr_merge_set_threads(int threads) {
    return g_threads.set(threads);
}

}  // extern "C"
