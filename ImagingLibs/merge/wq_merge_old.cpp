/*
 * Merges a bracketed set into an RGBE radiance image and supplies the measurements around it: a
 * response gamma estimated from the photographs, percentiles of a logarithmic histogram, and
 * medians. The merge weights each photograph's samples by brightness, divides them by exposure
 * time and collects the luminance extremes, with which a second pass repaints the pixels whose
 * exponent byte is 0 or 255. That repainting is shared with the entry that reloads a stored image
 * and applies extremes gathered elsewhere. A separate entry blends two 8-bit images directly.
 * Nothing is kept between calls; results go to the caller's arrays.
 */
#include "wq_merge_old.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "wq_radiance.h"
#include "wq_rgbe_image.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

// Radiance given to a pixel that is saturated in each photograph. It is also the start value of
// the minimum search in calc_hdr, and remains there if no positive luminance turns up.
constexpr float kOverRange = 1e9f;

template <typename T>
inline int sample_at(const void* src, int64_t i) {
    return static_cast<const T*>(src)[i];
}

// The index counts samples, not bytes. Depths other than 16 are read as bytes, so callers check
// bps first.
inline int sample(const void* src, int bps, int64_t i) {
    return bps == 16 ? sample_at<uint16_t>(src, i) : sample_at<uint8_t>(src, i);
}

// The grey fill shared by the merge entries: exponent byte 255 becomes a
// grey of `bright`, exponent byte 0 a grey of `dark` (unit scale).
void grey_fill(int w, int h, float bright, float dark, unsigned char* out) {
    for (int y = 0; y < h; ++y) {
        unsigned char* row = out + tv::rgbe_row_bytes(w) * y;
        for (int x = 0; x < w; ++x) {
            // A row holds four planes of w bytes each, with the exponents in the last. The byte is
            // read once before repainting, so a pixel just filled is not tested again.
            const unsigned char e = row[3 * int64_t(w) + x];
            if (e == 255)
                tv::rgbe_pack_grey(bright, w, 2 * int64_t(w), 3 * int64_t(w), x, row);
            else if (e == 0)
                tv::rgbe_pack_grey(dark, w, 2 * int64_t(w), 3 * int64_t(w), x, row);
        }
    }
}

// Quickselect for the lower median: {5, 1, 4, 2} has k = 1 and gives 2. The array is left partly
// reordered, and companions, when given, move with their values. Null or an empty array gives 0.
template <typename V, typename C>
float quick_select(V* a, C* comp, int count) {
    if (a == nullptr || count < 1) return 0.0f;
    const int k = (count - 1) / 2;
    if (count < 2) return a[0];
    auto swap = [&](int i, int j) {
        std::swap(a[i], a[j]);
        if (comp) std::swap(comp[i], comp[j]);
    };
    int lo = 0, hi = count - 1;
    // The wanted element stays within lo to hi, and each partition narrows that range until at
    // most two elements are left.
    while (hi > lo + 1) {
        const int mid = (lo + hi) / 2;
        // Median of three of the first, middle and last element goes to
        // lo + 1, with a[lo] <= a[lo + 1] <= a[hi] as sentinels.
        swap(mid, lo + 1);
        if (a[lo] > a[hi]) swap(lo, hi);
        if (a[lo + 1] > a[hi]) swap(lo + 1, hi);
        if (a[lo] > a[lo + 1]) swap(lo, lo + 1);
        int i = lo + 1, j = hi;
        const V pivot = a[lo + 1];
        // The sentinels stop both scans inside the range, which is why neither needs a bounds
        // test.
        for (;;) {
            do ++i;
            while (a[i] < pivot);
            do --j;
            while (a[j] > pivot);
            if (j < i) break;
            swap(i, j);
        }
        swap(lo + 1, j);
        // When the pivot lands exactly on k, both limits move past each other and the loop ends.
        if (j >= k) hi = j - 1;
        if (j <= k) lo = i;
    }
    if (hi == lo + 1 && a[hi] < a[lo]) swap(lo, hi);
    return a[k];
}

}  // namespace

extern "C" {

// Takes the range in stats[0] and stats[1] and writes the median to stats[2] and the ratio of the
// upper to the lower percentile to stats[3]. The 65536 bins are evenly spaced in the logarithm, so
// for a range of 1 to 65536 bin 32768 stands for 256. Returns the median's bin.
int stats_from_histo32(int w, int h, const int* histogram, float* stats) {
    if (histogram == nullptr || stats == nullptr || w < 1 || h < 1) return -1;
    const float mn = stats[0], mx = stats[1];
    // The logarithms need a positive minimum, and the negated form also turns away NaN.
    if (!(mn > 0.0f && mn < mx)) return -1;
    const float lmin = std::log(mn);
    const float f = (std::log(mx) - lmin) * (1.0f / 65536.0f);
    const int64_t pixels = int64_t(w) * h;
    const float N = static_cast<float>(pixels);
    // The fractions are double constants: in single precision 0.9995 x N
    // can round up past an integer and move the top percentile a bin.
    const int64_t targets[3] = {int64_t(static_cast<unsigned>(0.002 * N)), pixels >> 1,
                                int64_t(static_cast<unsigned>(0.9995 * N))};
    // 65536 is one past the last bin and maps to the maximum; it remains when the histogram holds
    // fewer entries than a target asks for.
    int bins[3] = {65536, 65536, 65536};
    int64_t cum = 0;
    int found = 0;
    // A percentile is the first bin where the running count exceeds its target: 200, 50000 and
    // 99950 for 100000 pixels. One full bin can satisfy several targets, hence the inner loop.
    for (int b = 0; b < 65536 && found < 3; ++b) {
        cum += histogram[b];
        while (found < 3 && cum > targets[found]) bins[found++] = b;
    }
    float v[3];
    for (int i = 0; i < 3; ++i) v[i] = std::exp(static_cast<float>(bins[i]) * f + lmin);
    const float dr = v[0] > 0.0f ? v[2] / v[0] : 0.0f;
    stats[2] = v[1];
    stats[3] = dr;
    wq_log(
        "stats_from_histo32  min-max [%1.2f - %1.2f]  - percentile %d,%d,%d  ->  %1.2f , "
        "%1.2f , %1.2f  - DR: %1.2f\n",
        mn, mx, bins[0], bins[1], bins[2], v[0], v[1], v[2], dr);
    return bins[1];
}

// Joins the listed points by straight lines; index 12800, halfway between 10240 and 15360, gets
// 0.625. Entries from 65280 on are not written, so the caller has to clear them beforehand.
void rempliPenteExposition(float* table) {
    if (table == nullptr) return;
    static const int idx[] = {0, 10240, 15360, 20480, 23040, 25600, 28160, 46080, 51200, 65280};
    static const float val[] = {0.4f, 0.5f, 0.75f, 1.0f, 1.1f, 1.25f, 1.333f, 0.1f, 0.0f, 0.0f};
    for (int k = 0; k + 1 < int(std::size(idx)); ++k) {
        const float e = (val[k + 1] - val[k]) / static_cast<float>(idx[k + 1] - idx[k]);
        const float f = val[k] - static_cast<float>(idx[k]) * e;
        for (int j = idx[k]; j < idx[k + 1]; ++j) table[j] = static_cast<float>(j) * e + f;
    }
}

// Takes its check mode from out[0] and, for curve type 1, its gamma from lut[0]. On success lut
// holds the response table and times the inverse of the scaled times, so a second call needs fresh
// times.
int calc_hdr(int channelOrder, int n, int w, int h, int spp, int bps, float evScale, int curveType,
             float* lut, float* times, const void* src, HdrMergeStats* stats, unsigned char* out) {
    if (lut == nullptr || times == nullptr || src == nullptr || stats == nullptr || out == nullptr)
        return -1;
    if (n < 1 || w < 0 || h < 0 || spp < 1 || !std::isfinite(evScale) || !(evScale > 0.0f))
        return -1;
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(times[k]) || times[k] < 0.0f) return -1;
    if (bps != 8 && bps != 16) return -2;
    if (h == 0) return 0;

    const int levels = 1 << bps;
    std::vector<float> inv, wtab, slope, scaled, table;
    std::vector<int> order, cut, idx;
    std::vector<unsigned char> rows;
    try {
        scaled.assign(times, times + n);
        // Only the first entry is copied, because it may carry the gamma; the loop below computes
        // the rest.
        table.assign(lut, lut + 1);
        table.resize(size_t(levels));
        rows.resize(size_t(tv::rgbe_image_bytes(w, h)));
        idx.resize(static_cast<size_t>(n));
        inv.resize(size_t(n));
        order.resize(size_t(n));
        cut.resize(size_t(n));
        wtab.resize(size_t(n) * 65536);
        slope.assign(65536, 0.0f);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // Has to be read before the image is written, since the same byte belongs to the result.
    const int mode = out[0];
    const bool check = mode == 1 || mode == 2;
    const float threshold = mode == 2 ? 0.8f : 1.0f;
    if (check) rempliPenteExposition(slope.data());

    // Response table and times are worked on in copies so that a failed
    // allocation leaves the caller's arrays as they were.
    float* const callerLut = lut;
    float* const callerTimes = times;
    lut = table.data();
    times = scaled.data();
    const double gamma = curveType == 1 ? double(lut[0]) : 2.2;
    // For 8 bits and gamma 2.2, the value 128 gives 0.5 to the power 2.2, about 0.218. Entry 0 is
    // copied from entry 1 afterwards, so black does not count as zero radiance.
    for (int v = 1; v < levels; ++v) {
        const double x = double(v) / levels;
        lut[v] = curveType == 2 ? static_cast<float>(std::pow(x, 0.45) * 65535.0)
                                : static_cast<float>(std::pow(x, gamma));
    }
    lut[0] = lut[1];

    // Times: the median photograph's time becomes 2 x evScale.
    float scale = 2.0f * evScale;
    for (int k = 0; k < n; ++k) {
        int shorter = 0;
        for (int j = 0; j < n; ++j) shorter += times[j] < times[k];
        // The median is the photograph with exactly n / 2 shorter ones. Times of 1, 4 and 16 with
        // evScale 1 become 0.5, 2 and 8. If ties leave no such photograph, or its time is 0, the
        // plain factor 2 x evScale stays.
        if (shorter == n / 2) {
            if (times[k] > 0.0f) scale = 2.0f * evScale / times[k];
            break;
        }
    }
    for (int k = 0; k < n; ++k) times[k] *= scale;
    fClassementCroissant(n, times, order.data());

    // Cut-offs from the positive times (a zero time contributes nothing).
    float tmin = 0.0f, tmax = 0.0f;
    for (int k = 0; k < n; ++k)
        if (times[k] > 0.0f) {
            tmin = (tmin == 0.0f || times[k] < tmin) ? times[k] : tmin;
            tmax = std::max(tmax, times[k]);
        }
    const double lmin = tmin > 0 ? std::log(double(tmin)) / std::log(2.0) : 0.0;
    const double lmax = tmax > 0 ? std::log(double(tmax)) / std::log(2.0) : 0.0;
    // The cut-off falls with the logarithm of the time, from 64000 for the shortest to 60160 for
    // the longest. Times of 0.5, 2 and 8 give 64000, 62080 and 60160.
    for (int k = 0; k < n; ++k) {
        cut[k] = 64000;
        if (lmax > lmin && times[k] > 0.0f)
            cut[k] =
                static_cast<int>(64000.0 - (std::log(double(times[k])) / std::log(2.0) - lmin) /
                                               (lmax - lmin) * 3840.0);
    }
    // One table of 65536 weights per photograph. The weight is 1 at mid-scale and falls to 0 at
    // black and close to 0 at the cut-off; index 16384 has d = -0.25, q = 0.75 and a weight of
    // 0.5625.
    for (int k = 0; k < n; ++k) {
        float* W = wtab.data() + size_t(k) * 65536;
        const float sHigh = 1.0f / ((0.5f - cut[k] / 65535.0f) * (0.5f - cut[k] / 65535.0f));
        for (int j = 0; j < 65536; ++j) {
            if (j > cut[k]) {
                W[j] = 0.0f;
                continue;
            }
            const float d = static_cast<float>(j) * (1.0f / 65536.0f) - 0.5f;
            const float s = j <= 32769 ? 4.0f : sHigh;
            const float q = 1.0f - s * d * d;
            W[j] = q * q;
        }
    }
    // A time of 0 gets the factor 0 in place of an infinite one.
    for (int k = 0; k < n; ++k) inv[k] = times[k] != 0.0f ? 1.0f / times[k] : 0.0f;

    // With fewer than three samples per pixel, the absent ones are read from sample 0, so a grey
    // photograph gives three equal channels.
    const int s1 = spp >= 2 ? 1 : 0, s2 = spp >= 3 ? 2 : 0;
    const int shift = bps == 16 ? 8 : 0;
    const int64_t photo = int64_t(w) * h * spp;
    // Plane of each sample: channelOrder 0 puts sample 0 in the blue plane.
    const int64_t plane0 = channelOrder == 0 ? 2 : 0, plane2 = channelOrder == 0 ? 0 : 2;
    double lumMin = kOverRange, lumMax = 0.0, lumSum = 0.0;
    int64_t counted = 0;
    for (int y = 0; y < h; ++y) {
        unsigned char* row = rows.data() + tv::rgbe_row_bytes(w) * y;
        for (int x = 0; x < w; ++x) {
            const int64_t p = (int64_t(y) * w + x) * spp;
            double A = 0, S[3] = {0, 0, 0};
            bool allSat = true;
            for (int o = 0; o < n; ++o) {
                const int k = order[o];
                const int64_t q = k * photo + p;
                const int v0 = sample(src, bps, q), v1 = sample(src, bps, q + s1),
                          v2 = sample(src, bps, q + s2);
                // The factors add up to 256, so the index reaches at most 255 x 256 = 65280 and
                // stays within the weight table.
                const int I = 54 * (v0 >> shift) + 183 * (v1 >> shift) + 19 * (v2 >> shift);
                idx[o] = I;
                const bool sat = I > cut[k];
                allSat = allSat && sat;
                // Below 1280, a luma of 5 of 255, the sums start again and the photographs earlier
                // in the order no longer count. The result therefore depends on the sequence in
                // `order`.
                if (!sat && I < 1280) A = 0, S[0] = S[1] = S[2] = 0;
                const double a = wtab[size_t(k) * 65536 + size_t(I)];
                A += a;
                S[0] += a * inv[k] * lut[v0];
                S[1] += a * inv[k] * lut[v1];
                S[2] += a * inv[k] * lut[v2];
            }
            float c[3];
            if (allSat) {
                c[0] = c[1] = c[2] = kOverRange;
            } else {
                bool plain = false;
                // Tests whether brightness rises between neighbouring exposures as the slope table
                // expects; motion between the photographs, for instance, breaks that. A high error
                // switches the pixel to the unweighted mean.
                if (check && n > 1) {
                    double err = 0;
                    for (int o = 1; o < n; ++o) {
                        const int a = idx[o - 1], b = idx[o];
                        const int m = (a + b) >> 1;
                        const float ta = times[order[o - 1]], tb = times[order[o]];
                        const double gap = (ta > 0 && tb > 0) ? std::log2(double(tb) / ta) : 0.0;
                        // Index units per exposure step: two stops give 16384. Nearly equal times
                        // would divide by almost nothing, so they use a fixed step.
                        const double step = gap < 0.0001 ? 2457.6 : 8192.0 * gap;
                        const double e = slope[std::max(m, 1)] - (b - a) / step;
                        const double mm = double(m) / 65536.0 - 0.5;
                        const double f = 1.0 - 4.0 * mm * mm;
                        // With two stops, a = 20000 and b = 30000, the expected slope is 1.215 and
                        // the measured one 0.610. Weighted by mid-scale closeness, the error is
                        // about 0.33, or 0.16 after division by n = 2, so the weighted merge
                        // stays.
                        err += e * e * f * f;
                    }
                    plain = err / n > threshold;
                }
                if (plain) {
                    double P[3] = {0, 0, 0};
                    for (int k = 0; k < n; ++k) {
                        const int64_t q = k * photo + p;
                        P[0] += lut[sample(src, bps, q)] * inv[k];
                        P[1] += lut[sample(src, bps, q + s1)] * inv[k];
                        P[2] += lut[sample(src, bps, q + s2)] * inv[k];
                    }
                    for (int ch = 0; ch < 3; ++ch) c[ch] = static_cast<float>(P[ch] / n);
                } else if (A > 0) {
                    for (int ch = 0; ch < 3; ++ch) c[ch] = static_cast<float>(S[ch] / A);
                } else {
                    // Reached when no photograph carries weight although not all are saturated, as
                    // with pure black.
                    c[0] = c[1] = c[2] = 0.0f;
                }
                const float Y = static_cast<float>(0.3 * c[0] + 0.6 * c[1] + 0.1 * c[2]);
                if (Y < 999999999.0f) {
                    lumMax = std::max(lumMax, double(Y));
                    lumSum += Y;
                    ++counted;
                }
                // Zero is left out of the minimum, because the minimum later serves as the grey
                // for empty pixels.
                if (Y > 0.0f) lumMin = std::min(lumMin, double(Y));
            }
            float planes[3];
            planes[plane0] = c[0];
            planes[1] = c[1];
            planes[plane2] = c[2];
            tv::rgbe_pack_unit(planes[0], planes[1], planes[2], w, 2 * int64_t(w), 3 * int64_t(w),
                               x, row);
        }
    }
    // The caller's arrays are written only from here on, after the last step that can fail.
    std::memcpy(out, rows.data(), rows.size());
    std::copy(table.begin(), table.end(), callerLut);
    std::copy(inv.begin(), inv.end(), callerTimes);
    // The statistics are 256 times the unit scale of the pixels. The fill below needs the unscaled
    // extremes.
    stats->minLum = static_cast<float>(lumMin) * 256.0f;
    stats->maxLum = static_cast<float>(lumMax) * 256.0f;
    // Unlike the current merge, this entry leaves the mean as it was when
    // no pixel counted (every pixel over range).
    if (counted > 0) stats->meanLum = static_cast<float>(lumSum / counted) * 256.0f;
    if (channelOrder != 2)
        grey_fill(w, h, static_cast<float>(lumMax), static_cast<float>(lumMin), out);
    return h;
}

// Estimates the response gamma from pairs of photographs next to each other in brightness and
// returns it times 1000. Returns 2200 when no pair qualifies and -1 for bad arguments or too few
// usable points.
int calc_courbe(int n, int w, int h, int bps, int spp, const float* times, const void* src) {
    if (h <= 0 || times == nullptr || src == nullptr || n < 1 || w < 1 || spp < 1) return -1;
    if (bps != 8 && bps != 16) return -1;
    const int shift = bps == 16 ? 8 : 0;
    const int sMid = (spp - 1) / 2, sLast = spp - 1;
    const int64_t photo = int64_t(w) * h * spp;
    auto weighted = [&](int k, int64_t p) {
        const int64_t q = k * photo + p;
        return 0.1f * float(sample(src, bps, q) >> shift) +
               0.6f * float(sample(src, bps, q + sMid) >> shift) +
               0.3f * float(sample(src, bps, q + sLast) >> shift);
    };
    std::vector<int64_t> kept;
    // The step always exceeds h / 50, so at most 50 rows are visited: 3000 rows give a step of 61.
    // Columns work the same way.
    for (int y = 0; y < h; y += h / 50 + 1)
        for (int x = 0; x < w; x += w / 50 + 1) {
            const int64_t p = (int64_t(y) * w + x) * spp;
            bool ok = true;
            for (int k = 0; k < n && ok; ++k) {
                const int v = static_cast<int>(weighted(k, p));
                // A point must be neither black nor saturated in any photograph, so that the means
                // below compare the same points throughout.
                ok = v >= 1 && v <= 254;
            }
            if (ok) kept.push_back(p);
        }
    const int64_t used = int64_t(kept.size()) - 1;
    if (used < 1) return -1;
    std::vector<double> mean(size_t(n), 0.0);
    for (int k = 0; k < n; ++k) {
        double s = 0;
        for (int64_t i = 0; i < used; ++i) {
            const int64_t q = k * photo + kept[i];
            s += (sample(src, bps, q) >> shift) + (sample(src, bps, q + sMid) >> shift) +
                 (sample(src, bps, q + sLast) >> shift);
        }
        mean[k] = s / (3.0 * used);
    }
    std::vector<int> byBrightness;
    double prev = 255.0;
    // Lists the photographs from bright to dark. As each mean must lie strictly below the previous
    // one, the loop ends, and photographs of equal mean are represented by the first.
    for (;;) {
        int best = -1;
        for (int k = 0; k < n; ++k)
            if (mean[k] > 0.0 && mean[k] < prev && (best < 0 || mean[k] > mean[best])) best = k;
        if (best < 0) break;
        byBrightness.push_back(best);
        prev = mean[best];
    }
    double gSum = 0.0, wSum = 0.0;
    for (size_t i = 1; i < byBrightness.size(); ++i) {
        const int u = byBrightness[i - 1], t = byBrightness[i];
        if (times[t] == 0.0f) continue;
        double inv = 0.0;
        int cnt = 0;
        for (int64_t j = 0; j < used; ++j) {
            const float vu = weighted(u, kept[j]), vt = weighted(t, kept[j]);
            // Only the middle of the range follows a power law well enough. Equal values are
            // skipped because their logarithm would be 0 and the division infinite.
            if (vu >= 65 && vu <= 191 && vt >= 65 && vt <= 191 && vu != vt) {
                inv += 1.0 / std::log(double(vu) / vt);
                ++cnt;
            }
        }
        if (cnt == 0) continue;
        // For values v proportional to the exposure to the power 1 / gamma, gamma is the ratio of
        // the two logarithms. Four times the exposure with values 150 and 80 gives 1.386 / 0.629,
        // about 2.2.
        const double g = std::log(double(times[u]) / times[t]) * (inv / cnt);
        // The negated form drops NaN along with implausible values.
        if (!(g >= 1.0 && g <= 3.2)) continue;
        // Pairs near mid-grey weigh most: a mean of 128 counts 128, a mean of 200 only 55.
        auto fold = [](double m) { return m < 129 ? m : 255 - m; };
        const int wt = static_cast<int>((fold(mean[u]) + fold(mean[t])) / 2);
        gSum += g * wt;
        wSum += wt;
    }
    const double gamma = wSum > 0 ? gSum / wSum : 2.2;
    return static_cast<int>(gamma * 1000.0);
}

float fqs(float* values, int count) {
    return quick_select<float, int>(values, nullptr, count);
}

float fqs2(float* values, int* companions, int count) {
    return quick_select<float, int>(values, companions, count);
}

// Reduces the minima and maxima of the pairs to one overall range, reads the image into out and
// repaints its marked pixels. The image must be loaded before the fill, which works on its
// exponent bytes; a negative read result is passed on.
int replaceOutliersWithMinMax(int pairs, const float* mins, const float* maxs, const char* path,
                              int w, int h, unsigned char* out) {
    if (mins == nullptr || maxs == nullptr || path == nullptr || out == nullptr || pairs < 1)
        return -1;
    if (h < 1 || w < 1) return 0;
    float mn = mins[0], mx = maxs[0];
    for (int i = 1; i < pairs; ++i) mn = std::min(mn, mins[i]), mx = std::max(mx, maxs[i]);
    const int r = wq_io_read_rgbe(w, h, path, out);
    if (r < 0) return r;
    grey_fill(w, h, mx, mn, out);
    return h;
}

// Mixes the second image into the first where the first is bright. The share of the second is at
// most one half, so the result stays between the two inputs and fits a byte.
int wq_fusionzk2(int, int w, int h, int rowBytes, int, int spp, const unsigned char* first,
                 const unsigned char* second, unsigned char* out) {
    if (first == nullptr || second == nullptr || out == nullptr || w < 1 || spp < 1 ||
        int64_t(rowBytes) < int64_t(w) * spp)
        return -1;
    if (h < 1) return 0;
    const float sigma = 0.1f, atten = 0.5f;
    wq_log("sigma:  %1.2f   atten:  %1.2f\n", sigma, atten);
    float u[256];
    // The weight is 1 at 255 and drops quickly below it; 128 gives about 0.084.
    for (int i = 0; i < 256; ++i) {
        const float d = static_cast<float>(255 - i) / 255.0f;
        u[i] = std::exp(-(d * d) / sigma);
        if (i % 8 == 0) wq_log("%d:  underWeight:  %1.4f\n", i, u[i]);
    }
    // A fourth sample and the padding at the end of a row are not written, so out keeps what it
    // held there.
    const int used = std::min(spp, 3);
    for (int y = 0; y < h; ++y) {
        const int64_t r = int64_t(y) * rowBytes;
        for (int x = 0; x < w; ++x) {
            const int64_t p = r + int64_t(x) * spp;
            // The first sample of the pixel sets the share for all its channels. At 255 the share
            // is 0.5, so 255 and 101 mix to 178.
            const float d = atten * u[first[p]];
            for (int c = 0; c < used; ++c)
                out[p + c] = static_cast<unsigned char>(
                    static_cast<int>(first[p + c] * (1.0f - d) + second[p + c] * d));
        }
    }
    return h;
}

}  // extern "C"
