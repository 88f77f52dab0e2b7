// Input helpers of the tone-mapping operators: camera table, 8/16-bit to
// RgbeImage conversion, colour planes, Radiance reading, log luminance and
// the slider mappings.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "wq_radiance.h"
#include "wq_tonemap.h"
#include "wq_zode.h"
#include "wq_vector_state.h"

namespace {

// Splits y (> 0) as f x 2^e and writes a grey pixel into a row-planar image.
void put_grey(uint8_t* dst, int64_t plane, int64_t pos, float y) {
    if (!(y > 0.0f) || !std::isfinite(y)) {
        dst[pos] = dst[pos + plane] = dst[pos + 2 * plane] = dst[pos + 3 * plane] = 0;
        return;
    }
    int e = 0;
    const double f = std::frexp(double(y), &e);
    if (e + 128 > 254 || e + 128 < 1) {
        // Outside what one exponent byte holds: saturate or go black.
        const uint8_t m = e + 128 > 254 ? 255 : 0;
        dst[pos] = dst[pos + plane] = dst[pos + 2 * plane] = m;
        dst[pos + 3 * plane] = m ? 254 : 0;
        return;
    }
    const float s = float(f * 256.0 / double(y));
    float v = s * y;
    if (v > 255.0f) v = 255.0f;
    const uint8_t m = uint8_t(v);
    dst[pos] = dst[pos + plane] = dst[pos + 2 * plane] = m;
    dst[pos + 3 * plane] = uint8_t(e + 128);
}

// The luma by which the conversion sorts a pixel: (54 R + 183 G + 19 B) >> 8
// of its 8-bit samples, or of the high bytes of its 16-bit ones. At or
// below kDarkLuma a pixel is dark, at or above kSaturatedLuma saturated.
constexpr int32_t kDarkLuma = 4;
constexpr int32_t kSaturatedLuma = 254;

// The pixels of an interleaved 8- or 16-bit photograph.
struct PhotoSamples {
    int32_t bits;
    int64_t rowLength, spp, ri, gi, bi;
    const void* src;

    PhotoSamples(int32_t bits, int32_t spp, int32_t rowLength, int32_t blueFirst, const void* src)
        : bits(bits),
          rowLength(rowLength),
          spp(spp),
          ri(0),
          gi((spp - 1) / 2),
          bi(spp - 1),
          src(src) {
        if (blueFirst) std::swap(ri, bi);
    }

    // Reads the pixel's samples and returns its luma.
    int32_t at(int64_t y, int64_t x, int32_t& R, int32_t& G, int32_t& B) const {
        const int64_t p = y * rowLength + x * spp;
        if (bits == 8) {
            const uint8_t* s = static_cast<const uint8_t*>(src);
            R = s[p + ri], G = s[p + gi], B = s[p + bi];
            return (54 * R + 183 * G + 19 * B) >> 8;
        }
        const uint16_t* s = static_cast<const uint16_t*>(src);
        R = s[p + ri], G = s[p + gi], B = s[p + bi];
        return (54 * (R >> 8) + 183 * (G >> 8) + 19 * (B >> 8)) >> 8;
    }
};

// The argument checks convert_to_rgbe and converted_flat_code share: 1 when
// there are rows to read, else the function's result.
int32_t photo_arguments(int32_t bits, int32_t width, int32_t height, int32_t spp, int32_t rowLength,
                        const float* table, const void* src) {
    if (!table || !src) return -1;
    if (height < 0 || spp < 1) return -1;
    if (height == 0) return 0;
    if (width < 1 || int64_t(rowLength) < int64_t(width) * spp) return -1;
    if (bits != 8 && bits != 16) return -2;
    return 1;
}

// Integer part plus one when the fraction is above one half, limited to int32.
int32_t round_half_down(double v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    const double ip = std::trunc(v);
    const double frac = v - ip;
    int64_t r = int64_t(ip);
    if (frac > 0.5) r += 1;
    if (frac < -0.5) r -= 1;
    if (r > std::numeric_limits<int32_t>::max()) r = std::numeric_limits<int32_t>::max();
    return int32_t(r);
}

}  // namespace

extern "C" {

int32_t camcurve(int32_t kind, int32_t n, float* table) {
    if (!table) return -1;
    if (n < 2) return 1;
    const double p = kind > 0 ? 1.0 : 2.2;
    const float inv = 1.0f / float(n - 1);
    for (int32_t i = 1; i < n; ++i) {
        const float q = float(i) * inv;
        table[i] = float(std::pow(double(q), p) * double(n - 1));
    }
    table[0] = table[1];
    return n;
}

int32_t convert_to_rgbe(int32_t bits, int32_t width, int32_t height, int32_t spp, int32_t rowLength,
                        int32_t blueFirst, const float* table, const void* src, uint8_t* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    return convert_to_rgbe_figures(bits, width, height, spp, rowLength, blueFirst, table, nullptr,
                                   src, dst, nullptr);
}

int32_t convert_to_rgbe_figures(int32_t bits, int32_t width, int32_t height, int32_t spp,
                                int32_t rowLength, int32_t blueFirst, const float* table,
                                const RgbeConversionFigures* given, const void* src, uint8_t* dst,
                                RgbeConversionFigures* used) {
    if (!dst) return -1;
    if (const int32_t r = photo_arguments(bits, width, height, spp, rowLength, table, src); r < 1)
        return r;
    if (given && ((given->midTones != 0 && given->midTones != 1) ||
                  !std::isfinite(given->brightest) || !std::isfinite(given->darkest)))
        return -1;

    const PhotoSamples samples(bits, spp, rowLength, blueFirst, src);
    const int64_t w = width;

    float maxY = 0.0f;
    float minY = 1e11f;
    // Linearises a pixel through the table and encodes it (a pixel without a
    // mantissa is marked for the second pass).
    auto encode = [&](uint8_t* row, int64_t x, int32_t R, int32_t G, int32_t B) {
        const float r = table[R], g = table[G], b = table[B];
        const float Y = float(0.3 * r + 0.6 * g + 0.1 * b);
        if (Y > maxY) maxY = Y;
        if (Y > 0.0f && Y < minY) minY = Y;
        float m = r;
        if (g > m) m = g;
        if (b > m) m = b;
        int e = 0;
        const double f = std::frexp(double(m), &e);
        if (!(m > 0.0f) || !std::isfinite(m) || e + 128 < 1) {
            // A table value of 0 (or below) has no mantissa: the pixel is
            // black, and the second pass gives it the darkest grey.
            row[x] = row[x + w] = row[x + 2 * w] = row[x + 3 * w] = 0;
            return;
        }
        if (e + 128 > 254) {
            row[x] = row[x + w] = row[x + 2 * w] = row[x + 3 * w] = 255;
            return;
        }
        const float s = float(f * 256.0 / double(m));
        // r x s stays below 256 in exact arithmetic; float rounding could
        // reach it, which would wrap the byte.
        auto mant = [](float v) { return uint8_t(v >= 255.0f ? 255.0f : (v > 0.0f ? v : 0.0f)); };
        row[x] = mant(r * s);
        row[x + w] = mant(g * s);
        row[x + 2 * w] = mant(b * s);
        row[x + 3 * w] = uint8_t(e + 128);
    };
    // Given figures say whether the whole photograph had mid-tones: a part
    // of it sorts its pixels as the whole did, whatever it holds itself.
    bool midTone = given && given->midTones == 1;
    if (!given || given->midTones == 1) {
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* row = dst + 4 * w * y;
            for (int64_t x = 0; x < w; ++x) {
                int32_t R, G, B;
                const int32_t v = samples.at(y, x, R, G, B);
                if (v <= kDarkLuma || v >= kSaturatedLuma) {
                    const uint8_t mark = v <= kDarkLuma ? 0 : 255;
                    row[x] = row[x + w] = row[x + 2 * w] = row[x + 3 * w] = mark;
                    continue;
                }
                midTone = true;
                encode(row, x, R, G, B);
            }
        }
    }

    // Without a mid-tone pixel there is no measured grey to give the dark and
    // saturated pixels: each keeps its own value through the table instead
    // (one grey for them all would make a flat picture of one that is only
    // dark, such as a 16-bit photograph whose every sample lies below 1280).
    // What has no mantissa still takes the table's ends.
    if (!midTone) {
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* row = dst + 4 * w * y;
            for (int64_t x = 0; x < w; ++x) {
                int32_t R, G, B;
                samples.at(y, x, R, G, B);
                encode(row, x, R, G, B);
            }
        }
    }
    const int32_t top = (1 << bits) - 1;
    if (!(maxY > 0.0f)) maxY = table[top];
    if (!(minY < 1e11f)) minY = table[5 << (bits - 8)];
    if (given) maxY = given->brightest, minY = given->darkest;
    if (used) *used = {midTone ? 1 : 0, maxY, minY};

    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = dst + 4 * w * y;
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t e = row[x + 3 * w];
            if (e == 255)
                put_grey(row, w, x, maxY);
            else if (e == 0)
                put_grey(row, w, x, minY);
        }
    }
    return height;
}

int32_t converted_flat_code(int32_t bits, int32_t width, int32_t height, int32_t spp,
                            int32_t rowLength, int32_t blueFirst, const float* table,
                            const void* src) {
    if (const int32_t r = photo_arguments(bits, width, height, spp, rowLength, table, src); r < 1)
        return r == 0 ? -5 : r;
    const PhotoSamples samples(bits, spp, rowLength, blueFirst, src);
    bool dark = false, saturated = false, midTone = false;
    float lo = std::numeric_limits<float>::infinity(), hi = 0.0f;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            int32_t R, G, B;
            const int32_t v = samples.at(y, x, R, G, B);
            if (v <= kDarkLuma)
                dark = true;
            else if (v >= kSaturatedLuma)
                saturated = true;
            else
                midTone = true;
            // The pixel's own luminance, as the conversion measures a mid-tone.
            const float Y = float(0.3 * table[R] + 0.6 * table[G] + 0.1 * table[B]);
            if (!(Y > 0.0f) || !std::isfinite(Y)) continue;
            if (Y < lo) lo = Y;
            if (Y > hi) hi = Y;
        }
    }
    // Without a mid-tone the conversion keeps every pixel's own value, and
    // without a dark or saturated pixel it reads none as another: either
    // way the picture it made is the photograph's, and so is the flatness.
    if (!midTone || !(dark || saturated)) return -5;
    // The operator's own measure of a range (kZodeFlatRatio).
    if (!(double(hi) > double(lo) * kZodeFlatRatio)) return -5;
    if (bits == 16)
        return dark && saturated ? kZodeDarkAndSaturatedTonesMerged16
                                 : (dark ? kZodeDarkTonesMerged16 : kZodeSaturatedTonesMerged16);
    return dark && saturated ? kZodeDarkAndSaturatedTonesMerged8
                             : (dark ? kZodeDarkTonesMerged8 : kZodeSaturatedTonesMerged8);
}

int32_t rgb_interleaved2color_planes(void* scratch, void* image, DimParam dim) {
    if (dim.height <= 0) return 0;
    if (!scratch || !image || dim.width < 1 || dim.samplesPerPixel < 1) return -1;
    const int64_t n = int64_t(dim.width) * dim.height;
    const int64_t spp = dim.samplesPerPixel;
    const int64_t bytes = n * spp * (dim.outBits / 8);
    if (bytes > 0) std::memcpy(scratch, image, size_t(bytes));
    if (dim.outBits != 8 && dim.outBits != 16) return dim.height;
    int64_t ri = 0, gi = (spp - 1) / 2, bi = spp - 1;
    if (dim.blueFirst) std::swap(ri, bi);
    auto planes = [&](auto* in, auto* out) {
        for (int64_t p = 0; p < n; ++p) {
            out[p] = in[p * spp + ri];
            out[n + p] = in[p * spp + gi];
            out[2 * n + p] = in[p * spp + bi];
        }
    };
    if (dim.outBits == 8)
        planes(static_cast<const uint8_t*>(scratch), static_cast<uint8_t*>(image));
    else
        planes(static_cast<const uint16_t*>(scratch), static_cast<uint16_t*>(image));
    return dim.height;
}

int32_t decomp_rle(const char* path, const int32_t* size, uint8_t* dst) {
    if (!size) return -1;
    return wq_io_read_rgbe(size[0], size[1], path, dst);
}

int32_t get_log_lum(int32_t kind, int32_t width, int32_t height, int32_t pixelStep, int32_t rowStep,
                    float* result, const float* table, const void* image, float* logs) {
    if (!result || !image || !logs || kind < 0 || kind > 2) return -1;
    if (kind != 0 && !table) return -1;
    if (width < 1 || height < 1 || pixelStep < 1 || rowStep < 1) return -1;
    const int64_t gi = (pixelStep - 1) / 2, bi = pixelStep - 1;
    const float marker = -1e9f;
    double sum = 0.0;
    int32_t count = 0;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            const int64_t p = y * rowStep + x * pixelStep;
            float R, G, B;
            if (kind == 0) {
                const float* f = static_cast<const float*>(image);
                R = f[p], G = f[p + gi], B = f[p + bi];
            } else if (kind == 1) {
                const uint16_t* s = static_cast<const uint16_t*>(image);
                R = table[s[p]], G = table[s[p + gi]], B = table[s[p + bi]];
            } else {
                const uint8_t* s = static_cast<const uint8_t*>(image);
                R = table[s[p]], G = table[s[p + gi]], B = table[s[p + bi]];
            }
            const float L = 0.2126f * R + 0.7152f * G + 0.0722f * B;
            float& out = logs[y * width + x];
            if (L > 0.0f && std::isfinite(L)) {
                out = std::log(L);
                sum += out;
                ++count;
                if (out < lo) lo = out;
                if (out > hi) hi = out;
            } else {
                out = marker;
            }
        }
    }
    if (count == 0) return 0;
    const int64_t n = int64_t(width) * height;
    for (int64_t i = 0; i < n; ++i)
        if (logs[i] == marker) logs[i] = lo;
    result[0] = float(std::exp(sum / count));
    if (result[0] > 0.0f) result[1] = std::exp(hi) / result[0];
    result[2] = std::exp(lo);
    return count;
}

int32_t slider2param(int32_t position, double exponent) {
    return round_half_down(std::pow(position / 100.0, exponent) * 200000.0);
}

int32_t paramf2slider(float value, double exponent) {
    return round_half_down(std::pow(double(value) / 10.0, exponent) * 100.0);
}

}  // extern "C"
