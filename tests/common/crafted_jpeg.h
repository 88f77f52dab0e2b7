// JPEG files for the tests of bad input: a textured photograph written by
// the engine's own writer (so the tests need no outside program to make
// one), and the same bytes with a frame header that lies about the size.
// Header-only; the including test links tv_io_files.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "wq_jpeg.h"

namespace tvtest {

// A w x h RGB photograph of smooth gradients and fine texture (enough
// detail for every rendering method), brightness scaled by `gain` (a
// bracket is three gains), written as a baseline JPEG. Returns the writer's
// result (the height on success).
inline int write_test_jpeg(const std::filesystem::path& path, int w, int h, float gain = 1.0f,
                           int quality = 95) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double base = 40.0 + 150.0 * (x + 2.0 * y + 40.0 * c) / (w + 2.0 * h + 80.0);
                const double texture = 25.0 * std::sin(0.9 * x + 1.7 * c) * std::cos(1.3 * y);
                const double v = (base + texture) * gain;
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    ImageInfoRecord info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 72;
    info.orientation = 1;
    return WQwritejpg(path.c_str(), quality, &info, w * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                      nullptr, px.data());
}

// The JPEG's bytes with the width and height of its first frame header
// (SOF0..SOF2) replaced; unchanged when it has none.
inline std::vector<unsigned char> with_frame_size(std::vector<unsigned char> jpeg, uint16_t w,
                                                  uint16_t h) {
    size_t i = 2;
    while (i + 9 < jpeg.size() && jpeg[i] == 0xFF) {
        const unsigned marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker >= 0xC0 && marker <= 0xC2) {
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            break;
        }
        i += 2 + length;
    }
    return jpeg;
}

}  // namespace tvtest
