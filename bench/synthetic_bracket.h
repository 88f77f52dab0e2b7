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
                const double tint[3] = {1.0, 0.85, 0.7};
                for (int c = 0; c < 3; ++c) {
                    double v = std::pow(l * tint[c], 1.0 / 2.2) * 256.0 + 0.5;
                    p[c] = uint8_t(v > 255 ? 255 : v);
                }
            }
        }
    }
    return src;
}

}  // namespace tvbench
