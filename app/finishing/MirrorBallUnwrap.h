// The unwrap of a mirror-ball photograph into an equirectangular panorama:
// a w x h picture whose ball disc is inscribed in it becomes 2w x h pixels
// of longitude and latitude. Plain functions over samples, run by the
// unwrap window on a worker thread.
//
// Conventions: pictures smaller than 4 x 4 pixels are refused (the clamp
// range of the source position needs four rows and columns). Progress is
// reported every max(1, h / 20) rows as a percent; a set stop flag ends the
// remap early with a failure result. Nothing is kept after a call.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>

namespace MirrorBall {

enum Interpolation { Nearest = 0, Bilinear = 1, Spline16 = 2 };

struct Control {
    int interpolation = Nearest;
    std::function<void(int percent)> progress;  // may be empty
    const std::atomic<bool>* stop = nullptr;    // may be null
};

// The smallest picture the unwrap accepts.
constexpr int kMinSide = 4;

// Source position (x, y) of output pixel (column j, row i) for a w x h
// source and a 2w x h output.
void sourcePosition(int i, int j, int w, int h, double* x, double* y);

// Interleaved samples of `spp` (3 or 4) per pixel, rows `srcRow` and
// `dstRow` samples apart; dst holds 2w x h pixels. The first three samples
// are mapped; a fourth is copied from the nearest source pixel. Returns
// false for a refused size or a stop.
bool remap8(const uint8_t* src, int w, int h, int spp, int64_t srcRow, uint8_t* dst, int64_t dstRow,
            const Control& control);
bool remap16(const uint16_t* src, int w, int h, int spp, int64_t srcRow, uint16_t* dst,
             int64_t dstRow, const Control& control);

// RgbeImage bytes of w x h (rows of w red, w green, w blue mantissas and w
// exponents) to those of 2w x h; empty for a refused size, short data or a
// stop.
QByteArray remapRgbe(const QByteArray& rgbe, int w, int h, const Control& control);

}  // namespace MirrorBall
