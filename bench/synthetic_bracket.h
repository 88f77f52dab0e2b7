// The synthetic bracket the merge and renderer benchmarks share: three
// 24-megapixel 8-bit RGB photographs (6000 x 4000, exposures 1/16, 1/2 and
// 4 s) of a scene whose radiance spans about 12 stops left to right,
// modulated by slow waves so that every photograph holds dark, mid and
// saturated regions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvbench {

constexpr int kW = 6000, kH = 4000, kN = 3;
inline const float kTimes[kN] = {1.0f / 16, 1.0f / 2, 4.0f};

// One pixel of linear light `l` through a warm tint and a 2.2 gamma.
inline void put_pixel(double l, uint8_t* p) {
    const double tint[3] = {1.0, 0.85, 0.7};
    for (int c = 0; c < 3; ++c) {
        double v = std::pow(l * tint[c], 1.0 / 2.2) * 256.0 + 0.5;
        p[c] = uint8_t(v > 255 ? 255 : v);
    }
}

inline std::vector<uint8_t> make_photographs() {
    std::vector<uint8_t> src(size_t(kN) * kW * kH * 3);
    std::vector<double> col(kW);
    for (int x = 0; x < kW; ++x) col[x] = std::exp2(-8.0 + 12.0 * x / kW);
    for (int k = 0; k < kN; ++k) {
        uint8_t* p = src.data() + size_t(k) * kW * kH * 3;
        for (int y = 0; y < kH; ++y) {
            const double rowMod = 0.55 + 0.45 * std::sin(y * 0.0031);
            for (int x = 0; x < kW; ++x, p += 3) {
                const double l =
                    col[x] * rowMod * (0.8 + 0.2 * std::sin(x * 0.017 + y * 0.011)) * kTimes[k];
                put_pixel(l, p);
            }
        }
    }
    return src;
}

}  // namespace tvbench

namespace tvbench {

// The same scene shot hand-held with a subject that moves: the first and
// last photographs are shifted by a few pixels against the middle one (the
// alignment's work), and a bright disc crosses the frame (the deghosting's
// work). Same size and exposures as make_photographs.
inline std::vector<uint8_t> make_handheld_photographs() {
    constexpr int kShift[kN][2] = {{14, -9}, {0, 0}, {-11, 16}};
    constexpr int kDiscX[kN] = {1500, 2300, 3100}, kDiscY = 1850, kR = 300;
    std::vector<uint8_t> src(size_t(kN) * kW * kH * 3);
    for (int k = 0; k < kN; ++k) {
        uint8_t* p = src.data() + size_t(k) * kW * kH * 3;
        for (int y = 0; y < kH; ++y) {
            const int sy = y + kShift[k][1];
            const double rowMod = 0.55 + 0.45 * std::sin(sy * 0.0031);
            for (int x = 0; x < kW; ++x, p += 3) {
                const int sx = x + kShift[k][0];
                double l = std::exp2(-8.0 + 12.0 * sx / kW) * rowMod *
                           (0.8 + 0.2 * std::sin(sx * 0.017 + sy * 0.011)) * kTimes[k];
                const int dx = sx - kDiscX[k], dy = sy - kDiscY;
                if (dx * dx + dy * dy < kR * kR) l = 0.02 * (1.5 + std::sin(dx * 0.05)) * kTimes[k];
                put_pixel(l, p);
            }
        }
    }
    return src;
}

}  // namespace tvbench
