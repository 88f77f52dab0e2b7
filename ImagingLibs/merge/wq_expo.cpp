// Brightness codes and exposure estimation.
#include "wq_expo.h"

#include "wq_parallel_rows.h"
#include "wq_vector_state.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kTaken = -999999;

// Slope table knots (mean brightness code, EV per doubling of the codes);
// entries past the last knot are 0, so two photographs that are both very
// bright are given equal times.
struct Knot {
    int index;
    float value;
};
constexpr Knot kKnots[] = {{0, 1.1f},     {2048, 1.2f},  {3584, 1.3f},
                           {15360, 1.5f}, {23040, 1.8f}, {32000, 2.3f},
                           {40960, 3.3f}, {48640, 4.7f}, {65280, 6.0f}};

// Entry `index` of the 65537-entry slope table, linear in single precision.
float slope_at(int index) {
    if (index < 0 || index > 65280) return 0.0f;
    for (size_t k = 1; k < sizeof(kKnots) / sizeof(kKnots[0]); ++k) {
        if (index <= kKnots[k].index) {
            const Knot& a = kKnots[k - 1];
            const Knot& b = kKnots[k];
            const float t =
                static_cast<float>(index - a.index) / static_cast<float>(b.index - a.index);
            return a.value + (b.value - a.value) * t;
        }
    }
    return 0.0f;
}

// The percentile bin: smallest bin whose cumulative count exceeds target.
int percentile_bin(const int64_t* hist, int64_t target) {
    int64_t cum = 0;
    for (int b = 0; b < 256; ++b) {
        cum += hist[b];
        if (cum > target) return b;
    }
    return 256;
}

template <typename T>
void histogram_part(const T* p, int64_t pixels, int spp, int rOff, int gOff, int bOff, int shift,
                    int64_t* hist) {
    for (int64_t i = 0; i < pixels; ++i, p += spp) {
        const int r = p[rOff] >> shift, g = p[gOff] >> shift, b = p[bOff] >> shift;
        ++hist[(54 * r + 183 * g + 19 * b) >> 8];
    }
}

// Pixels a thread counts at least: below that, waking the team costs more.
constexpr int64_t kPixelsPerThread = 1 << 18;

// Counts are integers, so bands counted apart and added give the counts of
// one pass whatever the thread count.
template <typename T>
void histogram(int threads, const T* p, int64_t pixels, int spp, int rOff, int gOff, int bOff,
               int shift, int64_t* hist) {
    threads = tv::threads_for(threads, pixels, kPixelsPerThread);
    if (threads < 2) {
        histogram_part(p, pixels, spp, rOff, gOff, bOff, shift, hist);
        return;
    }
    std::mutex mutex;
    tv::parallel_rows(threads, 0, pixels, [&](int64_t first, int64_t end) {
        int64_t part[256] = {};
        histogram_part(p + first * spp, end - first, spp, rOff, gOff, bOff, shift, part);
        std::lock_guard<std::mutex> lock(mutex);
        for (int b = 0; b < 256; ++b) hist[b] += part[b];
    });
}

}  // namespace

extern "C" {

int mediane_images(int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                   int* codes) {
    return tv::expo::mediane_images(1, n, w, h, rowSamples, spp, bps, src, codes);
}

int mean_levels(int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                int* levels) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    return tv::expo::mean_levels(1, n, w, h, rowSamples, spp, bps, src, levels);
}

}  // extern "C"

namespace tv::expo {

int mediane_images(int threads, int n, int w, int h, int rowSamples, int spp, int bps,
                   const void* src, int* codes) {
    if (n > 0 && (src == nullptr || codes == nullptr)) return -1;
    if (n < 0 || w < 0 || h < 0 || rowSamples < 0 || spp < 1) return -1;

    const int c = (spp == 4) ? 3 : spp;
    const int bOff = (c == 1 || c == 2) ? 0 : c - 1;
    const int gOff = bOff / 2;
    const int rOff = 0;

    const int64_t pixels = int64_t(w) * h;
    // The pixel count is a float product; the fractions of it are taken in
    // double, where a single-precision product of a large count would round
    // up past the truncated target.
    const float p = static_cast<float>(w) * static_cast<float>(h);
    const int64_t t50 = static_cast<int64_t>(0.5 * p);
    const int64_t t17 = static_cast<int64_t>(0.17 * p);
    const int64_t t95 = static_cast<int64_t>(0.95 * p);

    for (int k = 0; k < n; ++k) {
        int64_t hist[256] = {};
        const int64_t start = int64_t(k) * rowSamples * h;
        if (bps == 8)
            histogram(threads, static_cast<const uint8_t*>(src) + start, pixels, spp, rOff, gOff,
                      bOff, 0, hist);
        else if (bps == 16)
            histogram(threads, static_cast<const uint16_t*>(src) + start, pixels, spp, rOff, gOff,
                      bOff, 8, hist);

        const int b50 = percentile_bin(hist, t50);
        int code;
        if (b50 <= 4) {
            code = percentile_bin(hist, t95);
        } else {
            code = b50 * 256;
            if (code >= 64513) code = 65536 + percentile_bin(hist, t17);
        }
        codes[k] = code;
    }
    return static_cast<int>(0.5 * static_cast<double>(w) * static_cast<double>(h));
}

int mean_levels(int threads, int n, int w, int h, int rowSamples, int spp, int bps, const void* src,
                int* levels) {
    if (n > 0 && (src == nullptr || levels == nullptr)) return -1;
    if (n < 0 || w < 0 || h < 0 || rowSamples < 0 || spp < 1) return -1;
    const int c = (spp == 4) ? 3 : spp;
    const int bOff = (c == 1 || c == 2) ? 0 : c - 1;
    const int gOff = bOff / 2;
    const int64_t pixels = int64_t(w) * h;
    for (int k = 0; k < n; ++k) {
        int64_t hist[256] = {};
        const int64_t start = int64_t(k) * rowSamples * h;
        if (bps == 8)
            histogram(threads, static_cast<const uint8_t*>(src) + start, pixels, spp, 0, gOff, bOff,
                      0, hist);
        else if (bps == 16)
            histogram(threads, static_cast<const uint16_t*>(src) + start, pixels, spp, 0, gOff,
                      bOff, 8, hist);
        int64_t sum = 0, count = 0;
        for (int b = 0; b < 256; ++b) sum += hist[b] * b, count += hist[b];
        // Rounded exactly in integers: (256 sum / count) + 1/2, truncated.
        levels[k] = count > 0 ? static_cast<int>((512 * sum + count) / (2 * count)) : 0;
    }
    return n;
}

}  // namespace tv::expo

extern "C" {

int guess_ev(int flag, int n, int* codes, float* times, float evStep) {
    if (n < 1) return 0;
    if (codes == nullptr || times == nullptr) return -1;

    // Brightness order: repeatedly the largest code not yet taken. A code
    // that never beats the "taken" mark leaves its place empty; empty places
    // receive the indices left over, in ascending order.
    std::vector<int> work(codes, codes + n);
    std::vector<int> order(n, -1);
    std::vector<char> used(n, 0);
    for (int i = 0; i < n; ++i) {
        int best = -1;
        int bestVal = kTaken;
        for (int j = 0; j < n; ++j) {
            if (work[j] > bestVal) {
                bestVal = work[j];
                best = j;
            }
        }
        if (best >= 0) {
            order[i] = best;
            used[best] = 1;
            work[best] = kTaken;
        }
    }
    for (int i = 0, next = 0; i < n; ++i) {
        if (order[i] >= 0) continue;
        while (used[next]) ++next;
        order[i] = next;
        used[next] = 1;
    }

    const int mid = n / 2;
    std::vector<double> r(n, 0.0);
    if (evStep > 0.0f) {
        for (int i = 0; i < n; ++i) r[i] = static_cast<double>(mid - i) * evStep;
    } else {
        // Codes as floats, limited to 1..65535: a code of 0 (a black
        // photograph) would otherwise give an infinite ratio.
        std::vector<float> m(n);
        for (int i = 0; i < n; ++i) {
            float v = static_cast<float>(codes[order[i]]);
            if (v > 65535.0f) v = 65535.0f;
            if (v < 1.0f) v = 1.0f;
            m[i] = v;
        }
        auto step = [&](float a, float b) {
            // EV between two photographs: slope x log2(a / b), formed as the
            // single-precision product of the slope and -1/ln 2, times ln.
            const float s = slope_at(static_cast<int>((static_cast<double>(a) + b) * 0.5));
            const float k = s * -1.442695f;
            const float ratio = a / b;
            return static_cast<double>(k) * std::log(static_cast<double>(ratio));
        };
        r[mid] = 0.0;
        for (int i = mid + 1; i < n; ++i)
            r[i] = static_cast<float>(r[i - 1] + step(m[i - 1], m[i]));
        for (int i = mid - 1; i >= 0; --i)
            r[i] = static_cast<float>(r[i + 1] - step(m[i], m[i + 1]));
    }

    for (int i = 0; i < n; ++i) {
        if (flag == 0)
            times[order[i]] = static_cast<float>(std::pow(2.0, r[i]));
        else
            times[i] = static_cast<float>(r[i]);
    }
    std::memcpy(codes, order.data(), sizeof(int) * size_t(n));
    return n;
}

}  // extern "C"
