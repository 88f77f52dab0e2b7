/*
 * Smooths 8- and 16-bit interleaved images with a bilateral filter that samples a sparse set of
 * points around each pixel. The exported entries check their arguments and lead to run_filter,
 * where a level builds two kernels, mirrors its input into a padded copy, filters pixel by pixel
 * and ends with a 3 x 3 box pass. A level's output is the next level's input, so levels must run
 * in ascending order. The kernel functions share one step calculation, which keeps the entry count
 * and the entries written in agreement. No state is held here between calls, but jittered kernels
 * draw from rand().
 */
#include "wq_bilateral.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>
#include "wq_log.h"
#include "wq_vector_state.h"

namespace {

// The half-counts of kernel A that the smoothing entries pass.
const int SPATIAL_KERNEL_APPROX_COEFF[2] = {6, 6};

constexpr int kDefaultHalfA = 6;
constexpr int kDefaultHalfB = 13;
constexpr int kMinGrid = 2999;

// Nominal grid step of a level, truncated and at least 1. With base 5, level 0 gives 5^0.8 = 3.62,
// so 3, and level 1 gives 5^1.8 = 18.1, so 18.
int step0_of(float base, int level) {
    const int s0 = static_cast<int>(std::pow(static_cast<double>(base), level + 0.8));
    return s0 < 1 ? 1 : s0;
}

// Grid positions of one axis, ascending: |i - n/2| a multiple of step and
// fewer than k steps from the centre.
std::vector<int> grid_axis(int n, int step, int k) {
    std::vector<int> axis;
    // With an even n the centre has n/2 positions before it but only n/2 - 1 after it, so a grid
    // that reaches the edge can have an even number of positions: n 10, step 5, k 2 yields 0 and 5
    // only.
    const int h = n / 2;
    for (int i = 0; i < n; ++i) {
        const int d = std::abs(i - h);
        if (d % step == 0 && d / step < k) axis.push_back(i);
    }
    return axis;
}

// halfCounts is read at index level, so the array must hold at least level + 1 entries; its length
// cannot be checked here.
bool valid_level(int n, int level, const int* halfCounts) {
    return n >= 1 && level >= 0 && halfCounts != nullptr && halfCounts[level] >= 1;
}

// The step actually used: the nominal one, or the truncated limit from getProposedLevelFactor when
// that is smaller. For base 5, s² 1.92 and half-count 6, level 0 has nominal step 3 and limit
// 1.17, so step 1; level 1 has 18 against 6.67, so step 6.
int level_step(int n, int level, const int* halfCounts, float s, float base) {
    const int step0 = step0_of(base, level);
    const float f = getProposedLevelFactor(n, halfCounts, static_cast<float>(step0), s * s,
                                           static_cast<float>(level));
    int step = (static_cast<float>(step0) <= f) ? step0 : static_cast<int>(f);
    return step < 1 ? 1 : step;
}

// Truncation toward zero that does not lose a code value to float rounding:
// a flat area must keep its value although its normalised weights sum to a
// hair below one.
inline int truncate_sample(double v, int maxv) {
    // For example 254.9996 becomes 255, while 254.9 still truncates to 254.
    int r = static_cast<int>(v + 1e-3);
    return r < 0 ? 0 : (r > maxv ? maxv : r);
}

// Mirror index into 0..size-1 without repeating the edge, folded as often
// as needed so that borders wider than the image stay inside it.
inline int reflect(int i, int size) {
    // A single-pixel axis would make the period zero and the remainder below undefined.
    if (size == 1) return 0;
    // One period runs forward and back without repeating either end. For size 5 it is 8: index -2
    // becomes 6 and then 8 - 6 = 2, and index 6 also gives 2.
    const int period = 2 * (size - 1);
    i %= period;
    if (i < 0) i += period;
    return i < size ? i : period - i;
}

// Reads unmodified neighbours from src while writing dst, so callers need a separate destination;
// run_filter uses a temporary buffer for this.
template <typename T>
void box3x3(const T* src, int w, int h, int spp, T* dst) {
    const int64_t row = int64_t(w) * spp;
    for (int y = 0; y < h; ++y) {
        const T* s = src + y * row;
        T* d = dst + y * row;
        if (y == 0 || y == h - 1 || w < 3) {
            std::memcpy(d, s, sizeof(T) * row);
            continue;
        }
        std::memcpy(d, s, sizeof(T) * spp);
        std::memcpy(d + row - spp, s + row - spp, sizeof(T) * spp);
        // Walks samples rather than pixels; stepping by spp to the left and right stays within the
        // same channel. Starting at spp and stopping at row - spp skips the two edge pixels copied
        // above.
        for (int64_t i = spp; i < row - spp; ++i) {
            // Nine 16-bit samples add up to at most 589815, which fits easily.
            uint32_t sum = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                const T* p = s + dy * row + i;
                sum += uint32_t(p[-spp]) + p[0] + p[spp];
            }
            d[i] = static_cast<T>(sum / 9);
        }
    }
}

// Depends on the entry order of makeFastSpatialKernel: first entry in one corner, last entry in
// the opposite one, centre at index size / 2. Sorting or removing entries would break width() and
// centre(), and both need a non-empty list.
struct Kernel {
    std::vector<KernelEntry> e;
    int width() const { return e.back().xpos - e.front().xpos + 1; }
    const KernelEntry& centre() const { return e[e.size() / 2]; }
    void shift(int dx, int dy) {
        for (auto& k : e) k.xpos += dx, k.ypos += dy;
    }
};

// Counting and filling must receive identical arguments, since the fill writes as many entries as
// the count announced and has no bound of its own. A count of 0 means bad arguments or too many
// entries, and returns false.
bool build_kernel(int n, int level, const int* hc, float s, float base, Kernel& k) {
    const int count = fastSpatialKernelNumEntries(n, level, hc, s, base);
    if (count < 1) return false;
    k.e.assign(size_t(count), KernelEntry{0, 0, 0.0f});
    makeFastSpatialKernel(n, level, hc, k.e.data(), s, base);
    return true;
}

// Padded input of one level. Both buffers have h + 2 * bw rows of pw pixels, so one pixel offset
// addresses either of them, multiplied by spp for the samples.
template <typename T>
struct Level {
    int w, h, spp, maxv, bw, pw;  // pw: padded row length in pixels
    std::vector<T> padded;
    std::vector<float> intensity;  // mean of a padded pixel's samples
};

template <typename T>
void pad_image(const T* img, Level<T>& L) {
    const int64_t ph = int64_t(L.h) + 2 * L.bw;
    for (int64_t py = 0; py < ph; ++py) {
        const T* srow = img + int64_t(reflect(int(py) - L.bw, L.h)) * L.w * L.spp;
        T* drow = L.padded.data() + py * L.pw * L.spp;
        float* irow = L.intensity.data() + py * L.pw;
        for (int px = 0; px < L.pw; ++px) {
            const T* sp = srow + int64_t(reflect(px - L.bw, L.w)) * L.spp;
            float sum = 0.0f;
            for (int c = 0; c < L.spp; ++c) {
                // Keeping samples at or below maxv bounds the intensity differences that later
                // index the range table.
                const int v = std::min<int>(sp[c], L.maxv);
                drow[int64_t(px) * L.spp + c] = static_cast<T>(v);
                sum += static_cast<float>(v);
            }
            irow[px] = sum / static_cast<float>(L.spp);
        }
    }
}

// A kernel laid over the padded image: each entry's offset in pixels from
// the window's top-left pixel, and its spatial weight.
struct Taps {
    std::vector<int64_t> offset;
    std::vector<double> weight;
    size_t centre = 0;
    // Offsets depend on the padded row length, and weights are copied, so this must be built anew
    // for each level, after the kernels have been shifted and, in plain mode, normalised.
    Taps(const std::vector<KernelEntry>& k, int pw) : centre(k.size() / 2) {
        for (const auto& e : k) {
            offset.push_back(int64_t(e.ypos) * pw + e.xpos);
            weight.push_back(e.weight);
        }
    }
};

// One pixel whose window has its top-left padded pixel at (x, y): bilateral
// weights unless `plain`, in which case the spatial weights are used as they
// are (already normalised).
template <typename T>
void filter_pixel(const Level<T>& L, const float* range, const Taps& k, bool plain, int x, int y,
                  std::vector<double>& wbuf, std::vector<double>& acc, T* out) {
    // wbuf may be longer than this kernel, since it is sized for the larger of the two; only the
    // first cnt elements are used.
    const size_t cnt = k.offset.size();
    const int64_t base = int64_t(y) * L.pw + x;
    const float* inten = L.intensity.data() + base;
    double norm = 1.0;
    if (plain) {
        for (size_t i = 0; i < cnt; ++i) wbuf[i] = k.weight[i];
    } else {
        // Similarity is judged on the mean of a pixel's samples, so all channels share one set of
        // weights and an edge is treated alike in each of them.
        const float ic = inten[k.offset[k.centre]];
        double sum = 0.0;
        for (size_t i = 0; i < cnt; ++i) {
            const float iv = inten[k.offset[i]];
            // The difference is truncated to a whole code value to index the range table, which
            // has maxv + 1 entries.
            const double wv = double(range[static_cast<int>(std::fabs(iv - ic))]) * k.weight[i];
            wbuf[i] = wv;
            sum += wv;
        }
        // If every weight is zero, norm stays 1 and the output pixel is 0 instead of the result of
        // a division by zero.
        if (sum != 0.0) norm = 1.0 / sum;
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    const T* px = L.padded.data() + base * L.spp;
    for (size_t i = 0; i < cnt; ++i) {
        const T* p = px + k.offset[i] * L.spp;
        const double wv = wbuf[i];
        for (int ch = 0; ch < L.spp; ++ch) acc[ch] += wv * p[ch];
    }
    for (int ch = 0; ch < L.spp; ++ch)
        out[ch] = static_cast<T>(truncate_sample(acc[ch] * norm, L.maxv));
}

// Runs the whole filter; 0 on success, -4 when a buffer cannot be allocated.
template <typename T>
int run_filter(int levels, int mode, int w, int h, int spp, int bps, float base, float sigmaS,
               float sigmaR, const T* source, const unsigned char* mask, const int* hcA,
               const int* hcB, void** detail, void** outputs) {
    // Allocation failures become a return code here, so these exceptions do not leave through the
    // C entry points.
    try {
        const int maxv = (1 << bps) - 1;
        const int64_t samples = int64_t(w) * h * spp;
        std::vector<float> range(size_t(maxv) + 1);
        const double sr2 = double(sigmaR) * sigmaR;
        for (int i = 0; i <= maxv; ++i) {
            const double d = double(i) / maxv;
            // Differences are scaled to 0..1, so sigmaR means the same at both bit depths. With
            // sigmaR 0.1, an 8-bit difference of 51 is 0.2 of the range and weighs exp(-4), about
            // 0.018.
            range[i] = static_cast<float>(std::exp(-(d * d) / sr2));
        }
        // The grid extent has a floor so that small images do not cut the kernel short; samples
        // beyond the image come from the mirrored border.
        const int n = std::max(std::min(w, h), kMinGrid);
        const float s = sigmaS * std::sqrt(3.0f);
        std::vector<T> tmp(size_t(samples), 0);
        std::vector<double> wbuf, acc(static_cast<size_t>(spp));
        for (int lv = 1; lv <= levels; ++lv) {
            const T* in = (lv == 1) ? source : static_cast<const T*>(outputs[lv - 2]);
            T* out = static_cast<T*>(outputs[lv - 1]);
            // Kernel A is built before B, and both may draw from rand(), so swapping them changes
            // the result for a given seed.
            Kernel ka, kb;
            if (!build_kernel(n, lv - 1, hcA, s, base, ka) ||
                !build_kernel(n, lv - 1, hcB, s, base, kb))
                return -4;
            // The narrower kernel is moved so that both centres coincide and either can be applied
            // from the same window corner. With the preview settings A is 11 wide with centre 5
            // and B is 25 wide with centre 12, so A shifts by 7 and the border is 12 pixels.
            const int qa = ka.width(), qb = kb.width();
            if (qa > qb)
                kb.shift(ka.centre().xpos - kb.centre().xpos, ka.centre().ypos - kb.centre().ypos);
            else if (qa < qb)
                ka.shift(kb.centre().xpos - ka.centre().xpos, kb.centre().ypos - ka.centre().ypos);
            int window = std::max(qa, qb);
            if (window % 2 == 0) ++window;
            Level<T> L{w, h, spp, maxv, window / 2, w + 2 * (window / 2), {}, {}};
            const int64_t pixels = int64_t(L.pw) * (int64_t(h) + 2 * L.bw);
            L.padded.resize(size_t(pixels * spp));
            L.intensity.resize(size_t(pixels));
            pad_image(in, L);
            // Plain weights do not depend on the image, so they are normalised once here;
            // bilateral weights are normalised per pixel in filter_pixel.
            if (mode != 0) {
                for (Kernel* k : {&ka, &kb}) {
                    double sum = 0.0;
                    for (const auto& e : k->e) sum += e.weight;
                    if (sum != 0.0)
                        for (auto& e : k->e) e.weight = static_cast<float>(e.weight / sum);
                }
            }
            // The last buffers of the level are allocated here, before its first output pixel is
            // written, so a failed allocation leaves this output and the later ones untouched.
            wbuf.resize(std::max(ka.e.size(), kb.e.size()));
            const Taps ta(ka.e, L.pw), tb(kb.e, L.pw);
            const bool useMask = mode == 0 && bps == 8 && mask != nullptr && lv >= 2;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    T* o = out + (int64_t(y) * w + x) * spp;
                    const Taps* k = &ta;
                    if (useMask) {
                        const int m = mask[int64_t(y) * w + x];
                        // The pixel skips the bilateral step, but the box pass at the end of the
                        // level still averages it with its neighbours.
                        if (m == 0) {
                            std::memcpy(o, in + (int64_t(y) * w + x) * spp, sizeof(T) * spp);
                            continue;
                        }
                        if (m >= 10) {
                            bool useB = m > 200;
                            if (!useB) {
                                // For the values reaching this line, (m * 205) >> 12 equals m /
                                // 20. It is 0 below 20, which is why the period is fixed there
                                // instead of dividing. A byte of 100 gives q 5 and period 4, so B
                                // is used on every fourth diagonal; 200 gives period 2.
                                const int q = (m * 205) >> 12;
                                const int period = m < 20 ? 20 : static_cast<int>(20.0 / q);
                                useB = (x + y) % period == 0;
                            }
                            if (useB) k = &tb;
                        }
                    }
                    // Passing (x, y) unchanged is right because the padding moves image pixel (x,
                    // y) to (x + bw, y + bw), which is half a window from that corner.
                    filter_pixel(L, range.data(), *k, mode != 0, x, y, wbuf, acc, o);
                }
            }
            box3x3(out, w, h, spp, tmp.data());
            std::memcpy(out, tmp.data(), sizeof(T) * size_t(samples));
            if (detail != nullptr && detail[lv - 1] != nullptr) {
                T* d = static_cast<T*>(detail[lv - 1]);
                const int mid = (maxv + 1) / 2;
                for (int64_t i = 0; i < samples; ++i) {
                    // The difference is taken after the box pass and reads the level's input
                    // again, so that input must not share memory with the output.
                    const int v = int(in[i]) - int(out[i]) + mid;
                    d[i] = static_cast<T>(v < 0 ? 0 : (v > maxv ? maxv : v));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::length_error&) {
        return -4;
    }
    return 0;
}

bool args_ok(int width, int height, int spp, const void* src, const void* dst) {
    return src != nullptr && dst != nullptr && width >= 1 && height >= 1 && spp >= 1;
}

// Checks everything before any output is written, then picks the sample type from bps. Returns -1
// for bad pointers, sizes or half-counts, -2 for another bit depth, otherwise the result of
// run_filter. Null half-count arrays are replaced by defaults for each level.
int filter_checked(int levels, int mode, int width, int height, int spp, int bps, float base,
                   float sigmaS, float sigmaR, const void* source, const unsigned char* mask,
                   const int* halfCountsA, const int* halfCountsB, void** detail, void** outputs) {
    if (source == nullptr || outputs == nullptr) return -1;
    if (levels < 1 || width < 1 || height < 1 || spp < 1) return -1;
    for (int i = 0; i < levels; ++i)
        if (outputs[i] == nullptr) return -1;
    if (bps != 8 && bps != 16) return -2;
    std::vector<int> a(size_t(levels), kDefaultHalfA), b(size_t(levels), kDefaultHalfB);
    for (int i = 0; i < levels; ++i) {
        if (halfCountsA) a[i] = halfCountsA[i];
        if (halfCountsB) b[i] = halfCountsB[i];
        if (a[i] < 1 || b[i] < 1) return -1;
    }
    if (bps == 8)
        return run_filter(levels, mode, width, height, spp, bps, base, sigmaS, sigmaR,
                          static_cast<const uint8_t*>(source), mask, a.data(), b.data(), detail,
                          outputs);
    return run_filter(levels, mode, width, height, spp, bps, base, sigmaS, sigmaR,
                      static_cast<const uint16_t*>(source), mask, a.data(), b.data(), detail,
                      outputs);
}

// The fixed preview settings, one level with no mask. B's half-counts are left at their default;
// that kernel is not applied without a mask, but it still sets the border width.
int smooth(int width, int height, int spp, int bps, const void* src, void* dst) {
    void* outs[1] = {dst};
    return filter_checked(1, 0, width, height, spp, bps, 5.0f, 0.8f, 0.1f, src, nullptr,
                          SPATIAL_KERNEL_APPROX_COEFF, nullptr, nullptr, outs);
}

// The public smoothing functions report success as 1, while the internal ones use 0; error codes
// pass through.
int smooth_result(int code) {
    return code == 0 ? 1 : code;
}

}  // namespace

extern "C" {

int fastSpatialKernelNumEntriesImpl(int n, int level, int step, const int* halfCounts) {
    if (!valid_level(n, level, halfCounts) || step < 1) return 0;
    const int64_t a = int64_t(grid_axis(n, step, halfCounts[level]).size());
    int64_t count = a * a;
    // An even-sided grid has no middle point, so makeFastSpatialKernel inserts one and the count
    // must include it: a 2 x 2 grid needs 5 entries, an 11 x 11 grid 121.
    if (static_cast<int64_t>(std::sqrt(double(count))) % 2 == 0) ++count;
    return count > INT32_MAX ? 0 : static_cast<int>(count);
}

float getProposedLevelFactorImpl(int n, const int* halfCounts, float step0, float factor, float s2,
                                 float level) {
    const int lv = static_cast<int>(level);
    const int c = fastSpatialKernelNumEntriesImpl(n, lv, static_cast<int>(factor), halfCounts);
    const int l = static_cast<int>(std::sqrt(double(c)) * 0.5 + 1);
    const float t = static_cast<float>(c) * 0.005f / 100.0f;
    // Used when the weight never falls below the threshold within the half extent.
    int r = n / 2;
    if (n < 2) {
        r = 0;
    } else {
        for (int i = 0; i < n / 2; ++i) {
            const float q = static_cast<float>(i) / step0;
            if (std::exp(-2.0 * double(q * q) / s2) < t) {
                r = i;
                break;
            }
        }
    }
    return static_cast<float>(r) / static_cast<float>(l);
}

// The limit depends on the entry count, which in turn depends on the step, so the value is fed
// back until its whole part stops changing. In the example above, 3 leads to 1.17, which
// reproduces itself. The round limit guarantees an end when the values do not settle.
float getProposedLevelFactor(int n, const int* halfCounts, float step0, float s2, float level) {
    float prev = getProposedLevelFactorImpl(n, halfCounts, step0, step0, s2, level);
    for (int k = 1; k <= 9; ++k) {
        // A step below 1 would truncate to 0 and be counted as an invalid grid with no entries.
        const float arg = std::max(1.0f, prev);
        const float f = getProposedLevelFactorImpl(n, halfCounts, step0, arg, s2, level);
        if (static_cast<int>(f) == static_cast<int>(arg)) return f;
        prev = f;
    }
    return getProposedLevelFactorImpl(n, halfCounts, step0, std::max(1.0f, prev), s2, level);
}

int fastSpatialKernelNumEntries(int n, int level, const int* halfCounts, float s, float base) {
    if (!valid_level(n, level, halfCounts)) return 0;
    return fastSpatialKernelNumEntriesImpl(n, level, level_step(n, level, halfCounts, s, base),
                                           halfCounts);
}

void makeFastSpatialKernel(int n, int level, const int* halfCounts, KernelEntry* out, float s,
                           float base) {
    if (out == nullptr || !valid_level(n, level, halfCounts)) return;
    const int step0 = step0_of(base, level);
    const int step = level_step(n, level, halfCounts, s, base);
    // The largest odd number below the step, so offsets are symmetric around zero: steps 4 and 5
    // both give 3, hence -1..1. Neighbouring points therefore cannot meet or swap. Steps 2 and 3
    // give 1, which moves nothing but still advances rand().
    const int jitter = ((step - 1) % 2 != 0) ? step - 1 : step - 2;
    const std::vector<int> axis = grid_axis(n, step, halfCounts[level]);
    const int first = axis.front(), last = axis.back(), h = n / 2;
    const float s2 = s * s, fs0 = static_cast<float>(step0);
    auto weight_at = [&](int x, int y) {
        // Distances are measured in nominal steps, not the possibly reduced step, so a tighter
        // grid samples the same curve more finely. At level 0 with base 5 and s² 1.92, a point 5
        // pixels away along one axis weighs about 0.235.
        const float dx = static_cast<float>(x - h) / fs0, dy = static_cast<float>(y - h) / fs0;
        return static_cast<float>(std::exp(-double((dy * dy + dx * dx) / s2)));
    };
    int count = 0;
    for (int i : axis) {
        for (int j : axis) {
            int x = i, y = j;
            if (jitter > 0) {
                const int ox = std::rand() % jitter - (jitter - 1) / 2;
                const int oy = std::rand() % jitter - (jitter - 1) / 2;
                // Clamping keeps jittered points inside the grid's bounds, so the offsets computed
                // at the end cannot be negative or exceed the window.
                x = std::clamp(x + ox, first, last);
                y = std::clamp(y + oy, first, last);
            }
            out[count++] = KernelEntry{x, y, weight_at(x, y)};
        }
    }
    // Jitter is undone at the two corners because the first entry is the origin for the final
    // subtraction and the two together define the kernel's width.
    out[0].xpos = out[0].ypos = first;
    out[count - 1].xpos = out[count - 1].ypos = last;
    const int c = count / 2, mid = (first + last) / 2;
    if (static_cast<int>(std::sqrt(double(count))) % 2 != 0) {
        out[c].xpos = out[c].ypos = mid;
    } else {
        // Opens a gap in the middle for the extra centre entry, so index count / 2 is the centre
        // for even-sided grids as well. The caller's array must have room for it.
        std::memmove(out + c + 1, out + c, sizeof(KernelEntry) * size_t(count - c));
        out[c] = KernelEntry{mid, mid, weight_at(mid, mid)};
        ++count;
    }
    const int fx = out[0].xpos, fy = out[0].ypos;
    for (int i = 0; i < count; ++i) {
        out[i].xpos -= fx;
        out[i].ypos -= fy;
    }
}

const void* imageData(int width, int height, int spp, int bps, int rowSamples,
                      const PaddedImage* img, int x, int y) {
    if (img == nullptr || img->mainImageHasBorders) return nullptr;
    const int bw = img->borderWidth;
    if (x < -bw || x >= width + bw || y < -bw || y >= height + bw) return nullptr;
    const int64_t bytes = bps == 16 ? 2 : 1;
    const int64_t stripRow = int64_t(width) + 2 * bw;
    int64_t off;
    const void* plane;
    // Rows are tested first because the top and bottom strips span the full padded width and so
    // own the corners. With width 4 and a border of 2, pixel (-2, -1) is row 1, column 0 of the
    // top strip, offset 8.
    if (y < 0) {
        plane = img->top, off = (int64_t(y) + bw) * stripRow + x + bw;
    } else if (y >= height) {
        plane = img->bottom, off = (int64_t(y) - height) * stripRow + x + bw;
    } else if (x < 0) {
        plane = img->left, off = int64_t(y) * bw + x + bw;
    } else if (x >= width) {
        plane = img->right, off = int64_t(y) * bw + x - width;
    } else {
        // rowSamples is used only for the main image, whose rows may be longer than width * spp;
        // the strips are tightly packed.
        return static_cast<const char*>(img->mainImage) +
               (int64_t(y) * rowSamples + int64_t(x) * spp) * bytes;
    }
    if (plane == nullptr) return nullptr;
    return static_cast<const char*>(plane) + off * spp * bytes;
}

void fusion2f(int width, int height, int spp, int bps, int rowSamples, const PaddedImage* img,
              const float* rangeTable, int x, int y, int windowSize, int count,
              const KernelEntry* kernel, KernelEntry* work) {
    if (img == nullptr || rangeTable == nullptr || kernel == nullptr || work == nullptr ||
        count < 1 || spp < 1 || (bps != 8 && bps != 16))
        return;
    const int half = windowSize / 2;
    // With the border inside mainImage, addresses are computed without a range test, so this keeps
    // a window starting borderWidth before the pixel from extending past the border on the far
    // side.
    if (half > img->borderWidth) return;
    auto intensity = [&](int px, int py) {
        // px, py in image coordinates.
        const void* p;
        if (img->mainImageHasBorders)
            p = static_cast<const char*>(img->mainImage) +
                (int64_t(py + img->borderWidth) * rowSamples +
                 int64_t(px + img->borderWidth) * spp) *
                    (bps == 16 ? 2 : 1);
        else
            p = imageData(width, height, spp, bps, rowSamples, img, px, py);
        if (p == nullptr) return 0.0f;
        float sum = 0.0f;
        for (int c = 0; c < spp; ++c)
            sum +=
                bps == 16 ? static_cast<const uint16_t*>(p)[c] : static_cast<const uint8_t*>(p)[c];
        return sum / static_cast<float>(spp);
    };
    // Kernel offsets count from the window's corner, so the centre entry lands on (x, y) only if
    // its own offset equals borderWidth.
    const int ox = x - img->borderWidth, oy = y - img->borderWidth;
    const KernelEntry& ce = kernel[count / 2];
    const float ic = intensity(ox + ce.xpos, oy + ce.ypos);
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        work[i] = kernel[i];
        const float iv = intensity(ox + kernel[i].xpos, oy + kernel[i].ypos);
        // rangeTable must cover each whole difference two samples can have, which is 256 entries
        // for 8-bit images.
        work[i].weight = rangeTable[static_cast<int>(std::fabs(iv - ic))] * kernel[i].weight;
        sum += work[i].weight;
    }
    // When all weights are zero they are left at zero rather than divided.
    if (sum != 0.0f)
        for (int i = 0; i < count; ++i) work[i].weight /= sum;
}

void smoothImage3x3(const void* src, int width, int height, int spp, int bps, void* dst) {
    if (!args_ok(width, height, spp, src, dst)) return;
    if (bps == 8)
        box3x3(static_cast<const uint8_t*>(src), width, height, spp, static_cast<uint8_t*>(dst));
    else if (bps == 16)
        box3x3(static_cast<const uint16_t*>(src), width, height, spp, static_cast<uint16_t*>(dst));
}

// The status code is dropped, so a caller cannot tell a refused call or a failed allocation from
// success.
void bilateralFilter(int levels, int mode, int width, int height, int spp, int bps, float,
                     float base, float sigmaS, float sigmaR, const void* source, int, int,
                     const unsigned char* mask, const int* halfCountsA, const int* halfCountsB,
                     void** detail, void** outputs) {
    filter_checked(levels, mode, width, height, spp, bps, base, sigmaS, sigmaR, source, mask,
                   halfCountsA, halfCountsB, detail, outputs);
}

int wq_smooth_bilateral(int, int width, int height, int spp, int bps, const void* src, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    // Logged before the arguments are checked, so rejected calls appear too.
    wq_log("wq_smooth_bilateral %d x %d  - %d  bps: %d\n", width, height, spp, bps);
    if (!args_ok(width, height, spp, src, dst)) return -1;
    return smooth_result(smooth(width, height, spp, bps, src, dst));
}

int smooth_image_color(int, int width, int height, int spp, int bps, const void* src, void* dst) {
    if (!args_ok(width, height, spp, src, dst)) return -1;
    if (bps != 8 && bps != 16) return -2;
    // bps has to be validated first, since the byte size is derived from it.
    const size_t bytes = size_t(width) * size_t(height) * size_t(spp) * size_t(bps / 8);
    std::vector<unsigned char> tmp;
    try {
        tmp.resize(bytes);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int code = smooth(width, height, spp, bps, src, tmp.data());
    // dst is written only after the filter has fully succeeded, so a failure leaves it unchanged
    // and src may be the same buffer as long as the copy comes last.
    if (code == 0) std::memcpy(dst, tmp.data(), bytes);
    return smooth_result(code);
}

}  // extern "C"
