// A synthetic scene of known radiance and its bracketed photographs, shared
// by the merge tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "rgbe_rows.h"

namespace mergetest {

// Radiance rising by `ev` stops from left to right (starting at 2^-ev/2), in
// four tints by row band, so that channels reach saturation at somewhat
// different exposures.
struct Scene {
    int w = 0, h = 0;
    std::vector<float> rgb;  // 3 floats per pixel

    Scene(int width, int height, double ev) : w(width), h(height), rgb(size_t(width) * height * 3) {
        static const float tints[4][3] = {
            {1.0f, 1.0f, 1.0f}, {1.0f, 0.8f, 0.6f}, {0.7f, 0.85f, 1.0f}, {0.8f, 1.0f, 0.8f}};
        for (int y = 0; y < h; ++y) {
            const float* t = tints[(y * 4) / h];
            for (int x = 0; x < w; ++x) {
                const double l = std::exp2(-ev / 2 + ev * (x + 0.5) / w);
                for (int c = 0; c < 3; ++c)
                    rgb[(size_t(y) * w + x) * 3 + c] = static_cast<float>(l * t[c]);
            }
        }
    }
};

// The sample that a response (v / 2^bps)^2.2 gives for linear exposure e.
inline unsigned render_sample(double e, int bps) {
    const double top = std::ldexp(1.0, bps);
    double v = std::pow(std::max(e, 0.0), 1.0 / 2.2) * top + 0.5;
    if (v > top - 1) v = top - 1;
    return static_cast<unsigned>(v);
}

// The photographs of a scene at the given times, one after another, RGB.
template <typename T>
std::vector<T> render(const Scene& s, const std::vector<float>& times, int bps) {
    std::vector<T> out;
    out.reserve(s.rgb.size() * times.size());
    for (float t : times)
        for (float v : s.rgb) out.push_back(static_cast<T>(render_sample(double(v) * t, bps)));
    return out;
}

// Values of the merged RGBE image.
using tvtest::rgbe_mantissa;
using tvtest::rgbe_value;

}  // namespace mergetest
