// Helpers shared by the fusion tests: a bracketed synthetic scene, the St.
// Louis bracket read from the shared test data, and the measure of a
// well-exposed rendering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../merge/merge_scene.h"
#include "jpeg_decode.h"
#include "test_support.h"

namespace fusiontest {

// Three exposures of a 10-stop ramp (1/8, 1 and 8 units), 3 samples a pixel.
template <typename T>
std::vector<T> bracket(int w, int h, int bps,
                       const std::vector<float>& times = {0.125f, 1.0f, 8.0f}) {
    const mergetest::Scene scene(w, h, 10.0);
    return mergetest::render<T>(scene, times, bps);
}

// The four St. Louis photographs, darkest first, decoded at an eighth of
// their size into `src`, `w` and `h` as tvtest::decode_bracket does; "" when
// all went well.
inline std::string read_stlouis_bracket(std::vector<uint8_t>& src, int& w, int& h) {
    return tvtest::decode_bracket(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch",
        {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
         "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
        8, src, w, h);
}

struct Exposure {
    long wellSomewhere = 0;  // pixels that some photograph shows well exposed
    long clipped = 0;        // of those, pixels the result clips
};

// A photograph shows a pixel well exposed when all three samples lie in
// 10 % .. 90 % of the range; a result clips a pixel when all three of its
// samples are at most 2 % or at least 98 % of the range (a blown-out or
// crushed patch, not a saturated colour). `map` (optional) marks the
// clipped pixels with 255.
template <typename T>
Exposure measure(const T* photos, int n, int w, int h, int bps, const T* out, int64_t stride,
                 int outBits, std::vector<uint8_t>* map = nullptr) {
    if (map) map->assign(size_t(w) * h, 0);
    const double top = double((1 << bps) - 1), otop = double((1 << outBits) - 1);
    Exposure e;
    const int64_t plane = int64_t(w) * h * 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool well = false;
            for (int k = 0; k < n && !well; ++k) {
                const T* p = photos + k * plane + (int64_t(y) * w + x) * 3;
                well = true;
                for (int c = 0; c < 3; ++c)
                    if (p[c] < 0.1 * top || p[c] > 0.9 * top) well = false;
            }
            if (!well) continue;
            ++e.wellSomewhere;
            const T* o = out + int64_t(y) * stride + int64_t(x) * 3;
            bool dark = true, bright = true;
            for (int c = 0; c < 3; ++c) {
                if (o[c] > 0.02 * otop) dark = false;
                if (o[c] < 0.98 * otop) bright = false;
            }
            if (dark || bright) {
                ++e.clipped;
                if (map) (*map)[size_t(y) * w + x] = 255;
            }
        }
    return e;
}

}  // namespace fusiontest
