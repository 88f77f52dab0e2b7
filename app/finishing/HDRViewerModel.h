// What the HDR viewer computes for one pointer position: the crop of the
// picture around the pixel, normalised to the brightness of its central
// region so that detail anywhere in a high-dynamic-range picture can be
// judged on an ordinary screen, and the pixel's readouts.
#pragma once

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>

namespace HDRViewer {

// The picture under the viewer: type 0 an RgbeImage (rows of 4 x width
// bytes), type 1 16-bit interleaved samples (`rowStride` samples a row).
struct Source {
    int docType = 0;
    int width = 0, height = 0;
    const uint8_t* rgbe = nullptr;
    const uint16_t* samples = nullptr;
    int64_t rowStride = 0;
    int spp = 0;
    // Whether the buffers really hold width x height pixels.
    bool valid() const;
};

// 2^(E - 136) for every exponent byte E.
std::array<float, 256> generateExpLUT();

// The picture pixel under a pointer at (coordX, coordY) of the document
// view (origin bottom left), `echelle` pixels a point: false when outside
// (column 0, row 0 from the bottom or past the top, past the right edge).
bool pixelUnderPointer(float coordX, float coordY, float echelle, int width, int height, int* x,
                       int* rowFromTop);

struct Crop {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// The crop of cropW x cropH around (x, y), kept inside a width x height
// picture where it fits.
Crop cropAround(int x, int y, int cropW, int cropH, int width, int height);

struct Display {
    QImage image;  // cropW x cropH, RGB888; black where nothing is computed
    Crop crop;
    QString r, g, b, val;
};
// The crop around pixel (x, row y from the top) and its readouts.
Display hdrDisplay(const Source& src, int x, int y, int cropW, int cropH,
                   const std::array<float, 256>& expLUT);

}  // namespace HDRViewer
