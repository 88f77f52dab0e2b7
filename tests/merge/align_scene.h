// Synthetic textured scenes and warps shared by the alignment tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "wq_transform.h"

namespace aligntest {

// A w x h RGB scene of soft blobs of many sizes on a gentle gradient: the
// detector finds blobs at every scale and the descriptors differ.
inline std::vector<uint8_t> blob_scene(int w, int h, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ux(0, float(w)), uy(0, float(h)), us(2.0f, 7.0f),
        ua(-90.0f, 90.0f);
    std::vector<float> f(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = 110.0f + 30.0f * x / w + 20.0f * y / h;
    const int blobs = w * h / 300;
    for (int b = 0; b < blobs; ++b) {
        const float cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
        const int r = int(3 * s) + 1;
        for (int y = std::max(0, int(cy) - r); y < std::min(h, int(cy) + r + 1); ++y)
            for (int x = std::max(0, int(cx) - r); x < std::min(w, int(cx) + r + 1); ++x) {
                const float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                f[size_t(y) * w + x] += a * std::exp(-d2 / (2 * s * s));
            }
    }
    std::vector<uint8_t> img(size_t(w) * h * 3);
    for (size_t i = 0; i < f.size(); ++i) {
        const float v = std::max(0.0f, std::min(255.0f, f[i]));
        img[i * 3] = uint8_t(v * 0.9f + 10);
        img[i * 3 + 1] = uint8_t(v);
        img[i * 3 + 2] = uint8_t(v * 0.8f + 20);
    }
    return img;
}

// out(p) = src(T(p)) for an 8-float perspective (or affine with c6 = c7 = 0)
// transform, through the library's own resampler.
inline std::vector<uint8_t> warp(const std::vector<uint8_t>& src, int w, int h, int spp,
                                 const float* T8) {
    std::vector<uint8_t> out(src.size());
    const int order[1] = {0};
    align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, order, T8, 0, 0, src.data(),
                      out.data());
    return out;
}

// Every sample times `gain`, clamped: a change of exposure.
inline std::vector<uint8_t> expose(std::vector<uint8_t> img, float gain) {
    for (uint8_t& v : img) v = uint8_t(std::min(255.0f, v * gain + 0.5f));
    return img;
}

inline void map8(const float* T, double x, double y, double& ox, double& oy) {
    const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
    ox = (T[0] * x + T[1] * y + T[2]) / d;
    oy = (T[3] * x + T[4] * y + T[5]) / d;
}

// Largest distance over the frame's corners between E(S(c)) and c: how far
// the estimate E is from the inverse of the warp S.
inline double corner_error(const float* E, const float* S, int w, int h) {
    const double cx[4] = {0, double(w), 0, double(w)}, cy[4] = {0, 0, double(h), double(h)};
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        double sx, sy, ex, ey;
        map8(S, cx[i], cy[i], sx, sy);
        map8(E, sx, sy, ex, ey);
        worst = std::max(worst, std::hypot(ex - cx[i], ey - cy[i]));
    }
    return worst;
}

}  // namespace aligntest
