/*
 * Reduces noise in a shared-exponent HDR image by shrinking small wavelet details. denoise1 takes
 * brightness statistics from the untouched input, runs denoise_chroma from input to output, then
 * for strengths of 100 and up copies that result back over input and runs denoise_lumin on it.
 * Each pass decodes pixels to floats, filters planes in place with wavelet_denoise and encodes
 * every pixel again. Both passes share one five-plane work buffer, so they must run one after the
 * other and keep nothing in it for each other.
 */
#include "wq_hdr_noise.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_colormodel.h"
#include "wq_preview.h"
#include "wq_vector_state.h"

namespace {

constexpr int32_t kScales = 5;
// The fifth scale smooths with step 16, which needs 32 samples a line.
constexpr int32_t kMinSide = 32;

// 2^(E - 136) for each exponent byte; exponent 0 is black.
struct ExpTable {
    float v[256];
    ExpTable() {
        v[0] = 0.0f;
        // Exponent 129 gives 2^-7, so a mantissa of 128 with it stands for 1.0.
        for (int e = 1; e < 256; ++e) v[e] = std::ldexp(1.0f, e - 136);
    }
};

// The four bytes of a pixel lie w apart, so row must point at the start of an image row and x must
// stay below w.
inline void decode(const uint8_t* row, int64_t w, int64_t x, const ExpTable& t, float rgb[3]) {
    const float s = t.v[row[3 * w + x]];
    rgb[0] = float(row[x]) * s;
    rgb[1] = float(row[w + x]) * s;
    rgb[2] = float(row[2 * w + x]) * s;
}

// Truncates into a mantissa byte. Denoised chromaticities can dip below 0
// (a soft threshold moves values across zero), which would otherwise wrap to
// a bright mantissa.
inline uint8_t mantissa(float v) {
    // The negated test also sends NaN to 0, so it never reaches the integer conversion.
    if (!(v > 0.0f)) return 0;
    return v < 255.0f ? uint8_t(int32_t(v)) : 255;
}

// Scales by the largest channel so that its mantissa uses the full byte. For (1.0, 0.5, 0), frexp
// gives f = 0.5 and e = 1, so q = 128, the mantissas are 128, 64 and 0 and the exponent byte is
// 129; decode returns the same colour.
inline void encode(uint8_t* row, int64_t w, int64_t x, float r, float g, float b) {
    float m = r;
    if (g > m) m = g;
    if (b > m) m = b;
    if (!(m > 1e-32f)) {
        row[x] = row[w + x] = row[2 * w + x] = row[3 * w + x] = 0;
        return;
    }
    int e = 0;
    const double f = std::frexp(double(m), &e);
    // f x 256 lies in 128..256, so the largest channel keeps eight significant bits; the cap in
    // mantissa covers a product rounded up to 256.
    const float q = float(f * 256.0 / double(m));
    row[x] = mantissa(r * q);
    row[w + x] = mantissa(g * q);
    row[2 * w + x] = mantissa(b * q);
    const int eb = e + 128;
    // A finite m above 1e-32 gives at least 22 here, so a non-black pixel never gets exponent 0,
    // which decode reads as black.
    row[3 * w + x] = uint8_t(eb > 255 ? 255 : (eb < 0 ? 0 : eb));
}

// Threshold of scale k before the strength factor: 0.8002 at k = 0, then
// falling with exp(-2.6 sqrt(k + 1)) relative to exp(-2.6).
float scale_threshold(int k) {
    // Gives about 0.80, 0.27, 0.12, 0.06 and 0.03 for k = 0..4: the finest detail is cut hardest.
    return float(0.8002 * std::exp(-2.6 * std::sqrt(double(k + 1))) / 0.07427357821433388);
}

// Shrinks a detail towards zero: with t = 0.2, 0.5 becomes 0.3 and -0.1 becomes 0. Shrinking the
// survivors too avoids a jump at the threshold.
inline float soft(float d, float t) {
    if (d > t) return d - t;
    if (d < -t) return d + t;
    return 0.0f;
}

// Smooths plane `src` into `dst` with the given step: rows, then columns of
// the result, each weighted 1/4 (so 1/16 in all, the kernel's sum).
void smooth_plane(const float* src, float* dst, float* line, int64_t w, int64_t h, int32_t step) {
    for (int64_t y = 0; y < h; ++y) {
        // line must hold the longer of a row and a column, since both directions go through it.
        smooth_line(line, src + y * w, 1, int32_t(w), step);
        float* out = dst + y * w;
        for (int64_t x = 0; x < w; ++x) out[x] = line[x] * 0.25f;
    }
    for (int64_t x = 0; x < w; ++x) {
        // The column is read from dst and written back only once line holds all of it, so no
        // result feeds a neighbour's sum.
        smooth_line(line, dst + x, int32_t(w), int32_t(h), step);
        for (int64_t y = 0; y < h; ++y) dst[y * w + x] = line[y] * 0.25f;
    }
}

// Five-scale decomposition of plane f, with the detail of each scale passed
// through threshold(k, detail, smoothed value) and summed back into f.
// Smoothed images alternate between s0 and s1.
template <class Threshold>
void wavelet_denoise(float* f, float* s0, float* s1, float* line, int64_t w, int64_t h,
                     Threshold threshold) {
    const int64_t n = w * h;
    float* smoothed[2] = {s0, s1};
    for (int k = 0; k < kScales; ++k) {
        // After the first scale f holds the running sum of details, so later scales must start
        // from the previous smoothed image instead.
        const float* src = k == 0 ? f : smoothed[(k - 1) % 2];
        float* cur = smoothed[k % 2];
        // Steps are 1, 2, 4, 8 and 16. smooth_line leaves line unchanged when a side is shorter
        // than twice the step, which is why the passes turn away small images first.
        smooth_plane(src, cur, line, w, h, 1 << k);
        if (k == 0) {
            for (int64_t i = 0; i < n; ++i) f[i] = threshold(0, f[i] - cur[i], cur[i]);
        } else {
            float* prev = smoothed[(k - 1) % 2];
            for (int64_t i = 0; i < n; ++i) {
                // The older smoothed image is overwritten by its detail; the next scale needs only
                // cur and reuses this buffer as its target.
                prev[i] = threshold(k, prev[i] - cur[i], cur[i]);
                f[i] += prev[i];
            }
        }
    }
    // With five scales the last smoothed image is in s0. Adding it completes the sum: with zero
    // thresholds the differences telescope and f returns to its input, up to rounding.
    const float* last = smoothed[(kScales - 1) % 2];
    for (int64_t i = 0; i < n; ++i) f[i] += last[i];
}

// Returns null instead of throwing when memory runs out, which the callers turn into -4. The
// floats are uninitialised.
std::unique_ptr<float[]> floats(int64_t n) {
    return std::unique_ptr<float[]>(new (std::nothrow) float[size_t(n)]);
}

}  // namespace

extern "C" {

void smooth_line(float* dst, const float* src, int32_t stride, int32_t n, int32_t step) {
    if (!dst || !src || step < 0 || int64_t(n) < 2 * int64_t(step)) return;
    const int64_t last = int64_t(n) - 1, s = stride;
    for (int64_t i = 0; i < n; ++i) {
        int64_t lo = i - step, hi = i + step;
        if (lo < 0) lo = -lo;
        // Mirrors about the end sample without repeating it: with n = 32 and step 16, i = 20 gives
        // 36, which becomes 26. The size test above ensures that one reflection is enough.
        if (hi > last) hi = 2 * last - hi;
        dst[i] = 2.0f * src[i * s] + src[lo * s] + src[hi * s];
    }
}

int32_t hdr_stats(void*, int32_t width, int32_t height, int32_t, int32_t, int32_t, float x,
                  const uint8_t* image, float stats[6]) {
    if (!image || !stats || width < 0 || height < 0) return -1;
    const int64_t w = width, h = height, n = w * h;
    std::vector<float> hv, yv;
    std::vector<int32_t> histH, histY;
    try {
        hv.resize(size_t(n));
        yv.resize(size_t(n));
        histH.assign(65536, 0);
        histY.assign(65536, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const ExpTable t;
    // The log of a finite float is below 89, so 1e9 gives way to the first such pixel.
    float maxH = 0.0f, maxY = 0.0f, minH = 1e9f, minY = 1e9f;
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = image + r * 4 * w;
        for (int64_t c = 0; c < w; ++c) {
            float rgb[3], ybr[3];
            decode(row, w, c, t, rgb);
            const float sum = rgb[0] + rgb[1] + rgb[2];
            // Black pixels count as log 0, the same as a sum of 1, because minus infinity would
            // destroy the histogram range.
            const float hh = sum > 0.0f ? std::log(sum) : 0.0f;
            rgb2ybr(rgb, ybr);
            const float yy = ybr[0] > 0.0f ? std::log(ybr[0]) : 0.0f;
            hv[size_t(r * w + c)] = hh;
            yv[size_t(r * w + c)] = yy;
            if (hh > maxH) maxH = hh;
            if (hh < minH) minH = hh;
            if (yy > maxY) maxY = yy;
            if (yy < minY) minY = yy;
        }
    }
    // Keeps the bin scale below from dividing by zero. An image without pixels also ends here, its
    // minima still at 1e9.
    if (!(maxH > minH) || !(maxY > minY)) return -3;
    auto fill = [n](const std::vector<float>& v, std::vector<int32_t>& hist, float lo, float hi) {
        // Maps lo to bin 0 and hi to bin 65535. With lo = -4 and hi = 4, a value of 0 lands in bin
        // 32767, which the value lambda turns back into about -0.0001.
        const float scale = 65535.0f / (hi - lo);
        for (int64_t i = 0; i < n; ++i) {
            const float b = scale * (v[size_t(i)] - lo);
            const int32_t bin = b > 0.0f ? (b < 65535.0f ? int32_t(b) : 65535) : 0;
            ++hist[size_t(bin)];
        }
    };
    fill(hv, histH, minH, maxH);
    fill(yv, histY, minY, maxY);
    auto value = [](int64_t bin, float lo, float hi) {
        return float(bin) * (hi - lo) / 65536.0f + lo;
    };
    const uint64_t total = uint64_t(n);
    const float p1h = value(percentile(total, 65536, histH.data(), 0.01f), minH, maxH);
    const float mh = value(percentile(total, 65536, histH.data(), 0.5f), minH, maxH);
    const float p99h = value(percentile(total, 65536, histH.data(), 0.99f), minH, maxH);
    const float p1y = value(percentile(total, 65536, histY.data(), 0.01f), minY, maxY);
    const float my = value(percentile(total, 65536, histY.data(), 0.5f), minY, maxY);
    const float p99y = value(percentile(total, 65536, histY.data(), 0.99f), minY, maxY);
    // With p1h = -3, mh = 1 and p99h = 5 these two are 0 and 3; denoise1 takes their exponentials,
    // 1 and about 20.1, as the limits lo and hi.
    stats[0] = mh - 0.25f * (mh - p1h);
    stats[1] = mh + 0.5f * (p99h - mh);
    stats[2] = (p1y + my) / 2.0f;
    stats[3] = my;
    stats[4] = p99y;
    // Becomes the common factor of the luma thresholds: x = 0.4 / 300, a range of 10 and p99y - my
    // = 3 give 0.08.
    stats[5] = (p99y - my) * (x * 2.0f * (maxY - minY));
    return 1;
}

int32_t denoise_chroma(int32_t strong, int32_t width, int32_t height, int32_t, int32_t,
                       int32_t bits, float factor, float lo, float hi, float* work,
                       const uint8_t* input, uint8_t* output) {
    if (!work || !input || !output || input == output || width < 0 || height < 0) return -1;
    if (bits != 32) return 0;
    if (width < kMinSide || height < kMinSide) return 0;
    const int64_t w = width, h = height, n = w * h;
    auto line = floats(w > h ? w : h);
    if (!line) return -4;
    const ExpTable t;
    // Planes 0 and 1 of work are left for the alternating smoothed images.
    float* chroma[3] = {work + 2 * n, work + 3 * n, work + 4 * n};
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = input + r * 4 * w;
        for (int64_t c = 0; c < w; ++c) {
            float rgb[3];
            decode(row, w, c, t, rgb);
            const float u = rgb[0] + rgb[1] + rgb[2];
            const int64_t i = r * w + c;
            // RGB (2, 1, 1) gives (0.5, 0.25, 0.25); black gets zeros instead of 0 / 0.
            for (int ch = 0; ch < 3; ++ch) chroma[ch][i] = u > 0.0f ? rgb[ch] / u : 0.0f;
        }
    }
    float thresholds[kScales];
    for (int k = 0; k < kScales; ++k) thresholds[k] = scale_threshold(k) * factor;
    // The output is 4 bytes a pixel, exactly one float plane.
    float* f = reinterpret_cast<float*>(output);
    for (int ch = 0; ch < 3; ++ch) {
        std::memcpy(f, chroma[ch], size_t(n) * sizeof(float));
        // Each channel is filtered inside output and copied back to its own plane, which frees
        // output for the next one.
        wavelet_denoise(f, work, work + n, line.get(), w, h,
                        [&](int k, float d, float) { return soft(d, thresholds[k]); });
        std::memcpy(chroma[ch], f, size_t(n) * sizeof(float));
    }
    const double range = double(hi) - double(lo);
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = input + r * 4 * w;
        uint8_t* out = output + r * 4 * w;
        for (int64_t c = 0; c < w; ++c) {
            float rgb[3];
            decode(row, w, c, t, rgb);
            const float j = rgb[0] + rgb[1] + rgb[2];
            const int64_t i = r * w + c;
            // Multiplying by the pixel's original sum j brings back its brightness, so only the
            // colour ratios change.
            if (j > 0.0f && j < lo) {
                for (int ch = 0; ch < 3; ++ch) rgb[ch] = chroma[ch][i] * j;
            } else if (j > 0.0f && strong && j >= lo && j < hi) {
                // The weight is 1 at lo, where it meets the branch above, and falls to 0 at hi: lo
                // = 1, hi = 3 and j = 1.5 give 0.75.
                const double wt = (double(hi) - double(j)) / range;
                for (int ch = 0; ch < 3; ++ch)
                    rgb[ch] = float(double(rgb[ch]) * (1.0 - wt) +
                                    double(chroma[ch][i]) * wt * double(j));
            }
            // Unchanged pixels are encoded too, because output still holds scratch floats.
            encode(out, w, c, rgb[0], rgb[1], rgb[2]);
        }
    }
    return height;
}

int32_t denoise_lumin(int32_t strong, int32_t width, int32_t height, int32_t, int32_t, int32_t bits,
                      float s2, float s3, float s4, float s5, float* work, const uint8_t* input,
                      uint8_t* output) {
    if (!work || !input || !output || input == output || width < 0 || height < 0) return -1;
    if (bits != 32) return -2;
    if (width < kMinSide || height < kMinSide) return 0;
    const int64_t w = width, h = height, n = w * h;
    auto line = floats(w > h ? w : h);
    if (!line) return -4;
    const ExpTable t;
    float* lum = work;
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = input + r * 4 * w;
        for (int64_t c = 0; c < w; ++c) {
            float rgb[3], ybr[3];
            decode(row, w, c, t, rgb);
            rgb2ybr(rgb, ybr);
            lum[r * w + c] = ybr[0] > 0.0f ? std::log(ybr[0]) : 0.0f;
        }
    }
    struct Ramp {
        float j, u, k, l;
    } ramps[kScales];
    for (int k = 0; k < kScales; ++k) {
        const float j = scale_threshold(k) * s5;
        // Without strong, k equals l and u is 0: the middle ramp is empty, and the threshold drops
        // from j straight to 0 at s2.
        ramps[k] = {j, strong ? float(0.1 * double(j)) : 0.0f, s2, strong ? s3 : s2};
    }
    // Full threshold in the shadows, falling through the mid-tones and past 0
    // above the 99th percentile (a negative threshold then lifts detail).
    auto threshold = [&](int k, float d, float v) {
        const Ramp& p = ramps[k];
        float o;
        // v is the smoothed log-luma, so the threshold follows local brightness rather than the
        // noisy pixel. In strong mode with j = 0.1, u = 0.01, s2 = 1, s3 = 2 and s4 = 4, v = 1.5
        // gives 0.055, v = 3 gives 0.005 and v = 5 gives -0.005.
        if (v < p.k) {
            o = p.j;
        } else if (v < p.l) {
            o = p.j + (p.u - p.j) * (v - p.k) / (p.l - p.k);
        } else if (s4 > p.l) {
            o = p.u - p.u * (v - p.l) / (s4 - p.l);
        } else {
            // No room between the median and the 99th percentile: the ramp
            // would be a step of infinite slope; keep the details there.
            o = 0.0f;
        }
        return soft(d, o);
    };
    wavelet_denoise(lum, work + n, work + 2 * n, line.get(), w, h, threshold);
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* row = input + r * 4 * w;
        uint8_t* out = output + r * 4 * w;
        for (int64_t c = 0; c < w; ++c) {
            float rgb[3], ybr[3];
            decode(row, w, c, t, rgb);
            rgb2ybr(rgb, ybr);
            // log(0) stood in as 0 for the filter; a black pixel has no luma
            // to restore and must not come back as luma 1.
            if (ybr[0] > 0.0f) {
                // Only the luma is replaced; the other two components go back as rgb2ybr produced
                // them.
                ybr[0] = std::exp(lum[r * w + c]);
                ybr2rgb(ybr, rgb);
            }
            encode(out, w, c, rgb[0], rgb[1], rgb[2]);
        }
    }
    return height;
}

int32_t denoise1(int32_t strength, int32_t width, int32_t height, int32_t, int32_t, int32_t bits,
                 uint8_t* input, uint8_t* output) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!input || !output || input == output || width < 0 || height < 0) return -1;
    if (strength < 50 || strength > 150) strength = 100;
    const float diff = float(strength - 100);
    float factor;
    bool strong = false, luma = true;
    if (strength == 100) {
        factor = 0.4f;
    } else if (strength < 100) {
        // The factor runs from 0.2 at strength 50 to 0.4 at 100, and by the steeper slope below to
        // 1.0 at 150.
        factor = float(0.4 + 0.004 * double(diff));
        luma = false;
    } else {
        factor = float(0.4 + 0.012 * double(diff));
        strong = true;
    }
    if (bits != 32) return luma ? -2 : 0;
    if (width < kMinSide || height < kMinSide) return 0;
    const int64_t n = int64_t(width) * height;
    // The chroma pass needs all five planes; the luma pass reuses the first three.
    auto work = floats(5 * n);
    if (!work) return -4;
    float s[6];
    // Must come before the passes: the statistics describe the original image, and input is
    // overwritten later.
    const int32_t st = hdr_stats(nullptr, width, height, 0, 0, 0, factor / 300.0f, input, s);
    if (st < 0) return st;
    const float lo = std::exp(s[0]), hi = std::exp(s[1]);
    int32_t result = denoise_chroma(strong, width, height, 0, 0, bits, factor, lo, hi, work.get(),
                                    input, output);
    if (result >= 0 && luma) {
        const size_t bytes = size_t(n) * 4;
        // The passes refuse a shared buffer, so the chroma result moves to input before output
        // becomes the target again.
        std::memcpy(input, output, bytes);
        std::memset(output, 0, bytes);
        result = denoise_lumin(strong, width, height, 0, 0, bits, s[2], s[3], s[4], s[5],
                               work.get(), input, output);
    }
    return result;
}

}  // extern "C"
