/*
 * Packs pixels into planar rows and reads them back: row y starts at byte 4 * w * y and each plane
 * follows w bytes after the last. Coordinates and sizes are not checked.
 */
#include "rgbe_rows.h"

#include <cmath>
#include <cstddef>

namespace tvtest {

std::vector<uint8_t> rgbe_image(int w, int h, const std::vector<RgbePixel>& px) {
    std::vector<uint8_t> img(size_t(4) * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const RgbePixel& p = px[size_t(y) * w + x];
            uint8_t* row = img.data() + size_t(4) * w * y;
            row[x] = p.r;
            row[w + x] = p.g;
            row[2 * w + x] = p.b;
            row[3 * w + x] = p.e;
        }
    return img;
}

RgbePixel rgbe_at(const std::vector<uint8_t>& img, int w, int x, int y) {
    const uint8_t* row = img.data() + size_t(4) * w * y;
    return {row[x], row[w + x], row[2 * w + x], row[3 * w + x]};
}

float rgbe_value(const std::vector<uint8_t>& img, int w, int x, int y, int c) {
    const uint8_t* row = img.data() + size_t(4) * w * y;
    const int e = row[3 * w + x];
    // 136 is the bias of 128 plus 8 bits for a mantissa counted in 256ths: mantissa 128 with
    // exponent 129 gives 128 * 2^-7 = 1.0.
    return e == 0 ? 0.0f : std::ldexp(float(row[c * w + x]), e - 136);
}

int rgbe_mantissa(const std::vector<uint8_t>& img, int w, int x, int y, int c) {
    return img[size_t(4) * w * y + size_t(c) * w + x];
}

}  // namespace tvtest
