/*
 * Computes what the viewer shows for one pixel, without touching a widget. The pointer position
 * becomes a pixel in pixelUnderPointer; hdrDisplay then lets cropAround choose the area and runs
 * the routine for RGBE or for 16-bit data. Both routines take their brightness scale from the
 * central part of the crop, paint the whole crop with it and format the pixel's own values.
 */
#include "HDRViewerModel.h"

#include <algorithm>
#include <cmath>

namespace HDRViewer {

// Checks pointers and layout; the length of the buffers is up to whoever fills the Source.
// Channels 0 to 2 are read, hence at least three samples a pixel.
bool Source::valid() const {
    if (width <= 0 || height <= 0) return false;
    if (docType == 0) return rgbe != nullptr;
    return samples != nullptr && spp >= 3 && rowStride >= int64_t(width) * spp;
}

std::array<float, 256> generateExpLUT() {
    std::array<float, 256> lut{};
    // An RGBE exponent has a bias of 128 and its mantissas count 256ths, hence 128 + 8 = 136. For
    // E = 129 the factor is 2^-7, so a mantissa of 128 stands for 1.0.
    for (int e = 0; e < 256; ++e) lut[size_t(e)] = float(std::ldexp(1.0, e - 136));
    return lut;
}

bool pixelUnderPointer(float coordX, float coordY, float echelle, int width, int height, int* x,
                       int* rowFromTop) {
    const float fx = std::rint(coordX * echelle), fy = std::rint(coordY * echelle);
    // Compared as floats first: a wild coordinate never overflows an int.
    if (!(fx > 0) || !(fy > 0) || fx >= float(width) || fy >= float(height)) return false;
    *x = int(fx);
    *rowFromTop = height - int(fy);
    return true;
}

// The crop is never wider than w or higher than h, so it fits the image it is painted into. With w
// = 200 and W = 1000, x = 950 first gives 850 to 1050 and then 800 to 1000; x = 50 gives 0 to 200.
Crop cropAround(int x, int y, int w, int h, int W, int H) {
    Crop c;
    c.x0 = std::max(0, int(x - std::rint(w / 2)));
    if (c.x0 + w > W) {
        c.x1 = W;
        if (w < W) c.x0 = W - w;
    } else {
        c.x1 = c.x0 + w;
    }
    c.y0 = std::max(0, int(y - std::rint(h / 2)));
    c.y1 = c.y0 + h;
    if (c.y1 > H) {
        c.y1 = H;
        if (h < H) c.y0 = H - h;
    }
    return c;
}

namespace {

uint8_t toByte(float v) {
    // NaN and infinities never reach the cast: they show black or white.
    if (!(v > 0)) return 0;
    return v >= 255.f ? 255 : uint8_t(v);
}

void displayRgbe(const Source& s, int px, int py, int w, int h, const std::array<float, 256>& lut,
                 Display& d) {
    const Crop& c = d.crop;
    const int W = s.width;
    // A row holds four planes of W bytes, red, green, blue and exponent: with W = 100, the green
    // byte of pixel (5, 2) is at 2 * 400 + 100 + 5 = 905.
    auto pixel = [&](int x, int y, int ch) { return s.rgbe[int64_t(y) * 4 * W + ch * W + x]; };
    double sum = 1;
    float mn = 9999999.f, mx = 0.f;
    int64_t count = 0;
    // A quarter of the requested size is left out on each side: a full 200 x 200 crop is measured
    // over 100 x 100 pixels, and one of 100 rows or fewer leaves count at 0.
    for (int y = c.y0 + int(std::rint(h / 4)); y < c.y1 - int(std::rint(h / 4)); ++y)
        for (int x = c.x0 + int(std::rint(w / 4)); x < c.x1 - int(std::rint(w / 4)); ++x) {
            const float l =
                float((0.3 * pixel(x, y, 0) + 0.6 * pixel(x, y, 1) + 0.1 * pixel(x, y, 2)) *
                      lut[pixel(x, y, 3)] * 255);
            sum += l;
            mn = std::min(mn, l);
            mx = std::max(mx, l);
            ++count;
        }
    float A = 0;
    if (count > 0) {
        const float B = mn < mx ? 255.f / (mx - mn) : 1.f;
        const float M = float(sum / double(count) * B);
        // The region's mean is drawn towards 68 and keeps up to a third of its distance from it.
        // For luminances 0 to 255 with mean 128, B is 1 and k 0.333, which gives about 88; a flat
        // region has k = 0 and gives 68.
        const float k = (1 - mn / mx) * 0.333f;
        const float f = ((M - 68) * k + 68) / M * B;
        A = float(std::pow(f, 0.6f) * 255);
    }
    // A region of exponent-0 pixels (0/0) or without pixels: black.
    if (std::isfinite(A) && A > 0) {
        for (int y = c.y0; y < c.y1; ++y) {
            uint8_t* out = d.image.scanLine(y - c.y0);
            for (int x = c.x0; x < c.x1; ++x) {
                const uint8_t e = pixel(x, y, 3);
                if (e == 0) continue;
                for (int ch = 0; ch < 3; ++ch)
                    out[(x - c.x0) * 3 + ch] =
                        toByte(std::pow(float(pixel(x, y, ch)) * lut[e], 0.6f) * A);
            }
        }
    }
    const uint8_t e = pixel(px, py, 3);
    const float s0 = lut[e];
    d.r = QString::asprintf("%.4g", double(pixel(px, py, 0) * s0 * 255));
    d.g = QString::asprintf("%.4g", double(pixel(px, py, 1) * s0 * 255));
    d.b = QString::asprintf("%.4g", double(pixel(px, py, 2) * s0 * 255));
    const double val =
        e == 0
            ? 0.0
            : (0.3 * pixel(px, py, 0) + 0.6 * pixel(px, py, 1) + 0.1 * pixel(px, py, 2)) * s0 * 255;
    d.val = QString::asprintf("%.4g", val);
}

void display16(const Source& s, int px, int py, int w, int h, Display& d) {
    const Crop& c = d.crop;
    auto sample = [&](int x, int y, int ch) {
        return s.samples[int64_t(y) * s.rowStride + int64_t(x) * s.spp + ch];
    };
    float mn = 9999999.f, mx = 0.f;
    int64_t count = 0;
    for (int y = c.y0 + int(std::rint(h / 4)); y < c.y1 - int(std::rint(h / 4)); ++y)
        for (int x = c.x0 + int(std::rint(w / 4)); x < c.x1 - int(std::rint(w / 4)); ++x) {
            const float v =
                float(0.3 * sample(x, y, 0) + 0.6 * sample(x, y, 1) + 0.1 * sample(x, y, 2));
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            ++count;
        }
    // Samples are scaled by the spread alone, without subtracting mn, and toByte clips the excess:
    // for a range of 1000 to 5000, a sample of 2000 becomes 127 and one of 5000 becomes 255.
    const float F = (mx > mn ? 1.f / (mx - mn) : 1.f) * 255.f;
    // A region without pixels has no normalisation: the crop stays black.
    for (int y = c.y0; count > 0 && y < c.y1; ++y) {
        uint8_t* out = d.image.scanLine(y - c.y0);
        for (int x = c.x0; x < c.x1; ++x)
            for (int ch = 0; ch < 3; ++ch)
                out[(x - c.x0) * 3 + ch] = toByte(float(sample(x, y, ch)) * F);
    }
    d.r = QString::number(sample(px, py, 0));
    d.g = QString::number(sample(px, py, 1));
    d.b = QString::number(sample(px, py, 2));
    d.val = QString::number(int(
        std::rint(0.3 * sample(px, py, 0) + 0.6 * sample(px, py, 1) + 0.1 * sample(px, py, 2))));
}

}  // namespace

// Gives a null image for an empty crop size, and a black one without readouts for an unusable
// source or a pixel outside the picture. The black fill comes first because the routines skip what
// they cannot compute.
Display hdrDisplay(const Source& src, int x, int y, int cropW, int cropH,
                   const std::array<float, 256>& expLUT) {
    Display d;
    if (cropW <= 0 || cropH <= 0) return d;
    d.image = QImage(cropW, cropH, QImage::Format_RGB888);
    d.image.fill(Qt::black);
    if (!src.valid() || x < 0 || y < 0 || x >= src.width || y >= src.height) return d;
    d.crop = cropAround(x, y, cropW, cropH, src.width, src.height);
    if (src.docType == 0)
        displayRgbe(src, x, y, cropW, cropH, expLUT, d);
    else
        display16(src, x, y, cropW, cropH, d);
    return d;
}

}  // namespace HDRViewer
