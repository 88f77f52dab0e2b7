// Pixels of the engine's RGBE images, whose rows are planar: w red
// mantissas, w green, w blue, then w shared exponents.
#pragma once

#include <cstdint>
#include <vector>

namespace tvtest {

struct RgbePixel {
    uint8_t r, g, b, e;
};

// An image of w x h pixels given in row order.
std::vector<uint8_t> rgbe_image(int w, int h, const std::vector<RgbePixel>& px);
// The pixel at (x, y) of an image w pixels wide.
RgbePixel rgbe_at(const std::vector<uint8_t>& img, int w, int x, int y);
// Channel c (0 red, 1 green, 2 blue) at (x, y) as a float (exponent bias 136;
// exponent 0 is black).
float rgbe_value(const std::vector<uint8_t>& img, int w, int x, int y, int c);
// The stored mantissa of channel c at (x, y).
int rgbe_mantissa(const std::vector<uint8_t>& img, int w, int x, int y, int c);

}  // namespace tvtest
