// One pixel of linear floats written into a row-planar RgbeImage (w red
// mantissas, w green, w blue, then w shared exponents): the encoding of the
// synthetic scenes of the tone-mapping tests and benchmarks. Header-only and
// free of the test framework, so that the benchmarks can include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tmtest {

// Encodes (r, g, b) at (x, y) of an image w pixels wide; a pixel whose
// largest channel is not above 1e-32 (or is NaN) becomes black.
inline void put_pixel(std::vector<uint8_t>& img, int w, int x, int y, float r, float g, float b) {
    uint8_t* row = img.data() + size_t(4) * w * y;
    const float m = std::max(r, std::max(g, b));
    if (!(m > 1e-32f)) {
        row[x] = row[w + x] = row[2 * w + x] = row[3 * w + x] = 0;
        return;
    }
    int e = 0;
    const float f = std::frexp(m, &e);
    const float s = f * 256.0f / m;
    row[x] = uint8_t(std::min(255.0f, r * s));
    row[w + x] = uint8_t(std::min(255.0f, g * s));
    row[2 * w + x] = uint8_t(std::min(255.0f, b * s));
    row[3 * w + x] = uint8_t(e + 128);
}

}  // namespace tmtest
