// The largest image the system takes on, and size arithmetic that cannot
// overflow. Every reader bounds the sizes it reads from a header with these
// before anything is sized from them, and the application's checks use the
// same figures, so there is one place to change them.
//
// Conventions:
//  - A side is a width or a height in pixels; pixels are width x height.
//  - Products of sizes read from files are formed with checked_product,
//    which refuses a negative factor or a product past int64.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tv {

// The longest side of an image, in pixels (a row of RGBE bytes stays below
// 4 MiB, and every format we read keeps below it in practice).
inline constexpr int64_t kMaxImageSide = int64_t(1) << 20;

// The most pixels an image may have: 2^29, so an RgbeImage (4 bytes a
// pixel) stays within 2 GiB.
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 29;

// The product of the factors, or -1 when a factor is negative or the
// product does not fit an int64.
inline int64_t checked_product(std::initializer_list<int64_t> factors) {
    int64_t p = 1;
    for (int64_t f : factors) {
        if (f < 0 || __builtin_mul_overflow(p, f, &p)) return -1;
    }
    return p;
}

// True when width x height is a size the system takes on: both sides
// positive and at most kMaxImageSide, the pixels at most kMaxImagePixels.
inline bool image_size_ok(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
    const int64_t pixels = checked_product({width, height});
    return pixels >= 1 && pixels <= kMaxImagePixels;
}

}  // namespace tv
