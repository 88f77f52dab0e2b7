#include "zd_bilateral.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "wq_parallel_rows.h"
#include "zd_exceptions.h"

namespace ZiDezavo {

namespace {

// Grid of (sum, count) pairs, (z, y, x) with x fastest.
struct Grid {
    int gw = 0, gh = 0, gd = 0;
    size_t Index(int x, int y, int z) const {
        return ((size_t(z) * size_t(gh) + size_t(y)) * size_t(gw) + size_t(x)) * 2;
    }
};

// trunc(v) clamped to [lo, hi]; NaN gives lo. Grid indices go through this so
// that no value, however wrong, addresses memory outside the grid.
inline int ClampedTrunc(float v, int lo, int hi) {
    if (!(v >= float(lo))) return lo;
    if (v >= float(hi)) return hi;
    return int(v);
}

// One (1, 2, 1) pass over the interior cells along one axis, on both slots.
// With normalise set the blurred sum divided by the blurred count (or the
// sum itself when the count is 0) goes to dst's sum slot.
void BlurAxis(const Grid& g, const float* src, float* dst, int axis, bool normalise) {
    const ptrdiff_t step = axis == 0   ? 2
                           : axis == 1 ? ptrdiff_t(g.gw) * 2
                                       : ptrdiff_t(g.gw) * g.gh * 2;
    for (int z = 1; z < g.gd - 1; ++z) {
        for (int y = 1; y < g.gh - 1; ++y) {
            const size_t row = g.Index(0, y, z);
            for (int x = 1; x < g.gw - 1; ++x) {
                const size_t c = row + size_t(x) * 2;
                const float s = src[c - step] + 2.0f * src[c] + src[c + step];
                const float n = src[c - step + 1] + 2.0f * src[c + 1] + src[c + step + 1];
                if (normalise) {
                    dst[c] = n != 0.0f ? s / n : s;
                } else {
                    dst[c] = s;
                    dst[c + 1] = n;
                }
            }
        }
    }
}

// One box pass of radius a (outer taps weighted 1 - q) along a line of n
// samples, in[j * stride] -> out[j * stride], with a running sum.
void BoxLine(const float* in, float* out, ptrdiff_t stride, int n, int a, float q,
             std::vector<float>& weight) {
    if (a == 0) {
        for (int k = 0; k < n; ++k) out[k * stride] = in[k * stride];
        return;
    }
    for (int k = 0; k < n; ++k) {
        const int lo = std::max(k - a, 0), hi = std::min(k + a, n - 1);
        float w = float(hi - lo + 1);
        if (k >= a) w -= q;
        if (k + a < n) w -= q;
        weight[k] = w;
    }
    // Running sum of in[j] for j in [k - a, k + a] inside the line.
    double sum = 0.0;
    for (int j = 0; j <= std::min(a, n - 1); ++j) sum += in[j * stride];
    for (int k = 0; k < n; ++k) {
        double v = sum;
        if (k >= a) v -= double(q) * in[(k - a) * stride];
        if (k + a < n) v -= double(q) * in[(k + a) * stride];
        out[k * stride] = float(v / weight[k]);
        const int enter = k + a + 1, leave = k - a;
        if (enter < n) sum += in[enter * stride];
        if (leave >= 0) sum -= in[leave * stride];
    }
}

// A value held to [lo, hi] (NaN to lo) before it is added to a cell, so that
// one stray value cannot turn a cell's sum into infinity or NaN.
inline float InRange(float v, float lo, float hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

int GridAxis(float extent, float scale) {
    const float v = extent / scale + 0.5f;
    if (!(v < 1.0e8f)) ZD_THROW(cArgumentException, "The bilateral grid would be too large.");
    return int(v);
}

}  // namespace

void cBilateral::Filter_Fast(bool* cancelRequest, bool* cancelled, float* input, float* output,
                             int width, int height, float sigmaS, float sigmaR, float min,
                             float max, float blur, bool wrapHorizontally, int threads) {
    if (cancelRequest == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelRequest cannot be null.");
    if (cancelled == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelled cannot be null.");
    if (input == nullptr) ZD_THROW(cArgumentNullException, "Argument pInput cannot be null.");
    if (output == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput cannot be null.");
    if (width < 1) ZD_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (height < 1) ZD_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    if (!(sigmaS > 0.0f) || !std::isfinite(sigmaS))
        ZD_THROW(cArgumentException, "Argument pSigmaS must be a finite value above zero.");
    if (!(sigmaR > 0.0f) || !std::isfinite(sigmaR))
        ZD_THROW(cArgumentException, "Argument pSigmaR must be a finite value above zero.");
    if (!std::isfinite(min) || !std::isfinite(max) || max - min > 1.0e30f)
        ZD_THROW(cArgumentException, "Arguments pMin and pMax must be finite.");
    const float range = std::max(max - min, 0.0f);

    Grid g;
    const int W = GridAxis(float(width - 1), sigmaS);
    const int H = GridAxis(float(height - 1), sigmaS);
    const int D = GridAxis(range, sigmaR);
    g.gw = W + 7;
    g.gh = H + 7;
    g.gd = D + 7;
    const double cells = double(g.gw) * g.gh * g.gd;
    if (cells > 2147483648.0)
        ZD_THROW(cArgumentException, "The bilateral grid would be too large.");
    std::vector<float> work(size_t(cells) * 2, 0.0f);
    std::vector<float> other(size_t(cells) * 2, 0.0f);

    if (*cancelRequest) {
        *cancelled = true;
        return;
    }

    // Splat. Cell z of a value inside [min, max] lies in [3, D + 3]; the clamp
    // keeps any other value (and NaN) on the nearest data cell.
    const float invS = 1.0f / sigmaS;
    auto cellZ = [&](float v) { return ClampedTrunc((v - min) / sigmaR + 0.5f + 3.0f, 3, D + 3); };
    if (!wrapHorizontally) {
        std::vector<int> cx(width);
        for (int x = 0; x < width; ++x)
            cx[x] = ClampedTrunc(float(x) / sigmaS + 0.5f + 3.0f, 0, g.gw - 1);
        for (int y = 0; y < height; ++y) {
            const int cy = ClampedTrunc(float(y) / sigmaS + 0.5f + 3.0f, 0, g.gh - 1);
            const float* row = input + size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                const float v = row[x];
                const size_t c = g.Index(cx[x], cy, cellZ(v));
                work[c] += InRange(v, min, max) - min;
                work[c + 1] += 1.0f;
            }
        }
    } else {
        // Columns up to three sigmaS beyond either edge repeat the opposite
        // edge, so the padding cells see the other side of the seam. The
        // reach is bounded by three image widths, beyond which every column
        // lands in the outermost cell anyway.
        const float reach = std::min(3.0f * sigmaS, 3.0f * float(width));
        const int x0 = int(1.0f - reach);
        const float xEnd = float(width) + reach - 1.0f;
        for (int y = 0; y < height; ++y) {
            const int cy = ClampedTrunc(float(y) / sigmaS + 0.5f + 3.0f, 0, g.gh - 1);
            const float* row = input + size_t(y) * width;
            for (int x = x0; float(x) < xEnd; ++x) {
                int src = x % width;
                if (src < 0) src += width;
                const float v = row[src];
                const int cx = ClampedTrunc(float(x) / sigmaS + 0.5f + 3.0f, 0, g.gw - 1);
                const size_t c = g.Index(cx, cy, cellZ(v));
                work[c] += InRange(v, min, max) - min;
                work[c + 1] += 1.0f;
            }
        }
    }

    // Blur: x, x, y, y, z, z, alternating between the two grids; the last
    // pass leaves the normalised value in the working grid's sum slot.
    BlurAxis(g, work.data(), other.data(), 0, false);
    BlurAxis(g, other.data(), work.data(), 0, false);
    BlurAxis(g, work.data(), other.data(), 1, false);
    BlurAxis(g, other.data(), work.data(), 1, false);
    BlurAxis(g, work.data(), other.data(), 2, false);
    BlurAxis(g, other.data(), work.data(), 2, true);

    // Compact the normalised values so that slicing reads one float a cell.
    std::vector<float>().swap(other);
    std::vector<float> value(static_cast<size_t>(cells));
    for (size_t i = 0; i < value.size(); ++i) value[i] = work[2 * i];
    std::vector<float>().swap(work);

    // Slice by trilinear interpolation.
    std::vector<int> ix(width);
    std::vector<float> wx(width);
    for (int x = 0; x < width; ++x) {
        const float fx = float(x) * invS + 3.0f;
        ix[x] = ClampedTrunc(fx, 0, g.gw - 2);
        wx[x] = std::clamp(fx - float(ix[x]), 0.0f, 1.0f);
    }
    const size_t planeStride = size_t(g.gw) * g.gh;
    const float fzMax = float(D + 3);
    const int t = int64_t(width) * height < 65536 ? 1 : threads;
    tv::parallel_rows(t, 0, height, [&](int64_t y0, int64_t y1) {
        for (int y = int(y0); y < int(y1); ++y) {
            const float fy = float(y) * invS + 3.0f;
            const int iy = ClampedTrunc(fy, 0, g.gh - 2);
            const float wy = std::clamp(fy - float(iy), 0.0f, 1.0f);
            const float* in = input + size_t(y) * width;
            float* out = output + size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                float fz = (in[x] - min) / sigmaR + 3.0f;
                if (!(fz >= 3.0f)) fz = 3.0f;
                if (fz > fzMax) fz = fzMax;
                const int iz = int(fz);
                const float wz = fz - float(iz);
                const float* c =
                    value.data() + size_t(iz) * planeStride + size_t(iy) * g.gw + ix[x];
                const float a = wx[x];
                const float v00 = c[0] + a * (c[1] - c[0]);
                const float v01 = c[g.gw] + a * (c[g.gw + 1] - c[g.gw]);
                const float* c1 = c + planeStride;
                const float v10 = c1[0] + a * (c1[1] - c1[0]);
                const float v11 = c1[g.gw] + a * (c1[g.gw + 1] - c1[g.gw]);
                const float v0 = v00 + wy * (v01 - v00);
                const float v1 = v10 + wy * (v11 - v10);
                out[x] = v0 + wz * (v1 - v0) + min;
            }
        }
    });

    FastGaussianBlur(output, output, width, height,
                     float(std::max(width, height)) * blur / 3000.0f);
}

void cBilateral::FastGaussianBlur(float* source, float* destination, int width, int height,
                                  float sigma) {
    if (source == nullptr) ZD_THROW(cArgumentNullException, "Argument pSource cannot be null.");
    if (destination == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pDestination cannot be null.");
    if (width < 1) ZD_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (height < 1) ZD_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    const size_t n = size_t(width) * size_t(height);
    if (!(sigma > 0.0f)) {
        if (source != destination) std::memcpy(destination, source, n * sizeof(float));
        return;
    }
    // A radius beyond the image reaches nothing more.
    const float r =
        std::min(sigma > 1.0f ? sigma - 0.58f : 0.42f * sigma, float(std::max(width, height)));
    const int a = int(std::ceil(r));
    const float q = float(a) - r;
    std::vector<float> weight(size_t(std::max(width, height)));
    std::vector<float> scratch(n);
    for (int pass = 0; pass < 3; ++pass) {
        const float* from = pass == 0 ? source : destination;
        for (int y = 0; y < height; ++y)
            BoxLine(from + size_t(y) * width, scratch.data() + size_t(y) * width, 1, width, a, q,
                    weight);
        for (int x = 0; x < width; ++x)
            BoxLine(scratch.data() + x, destination + x, width, height, a, q, weight);
    }
}

}  // namespace ZiDezavo
