// Packing and unpacking of RgbeImage pixels.
#include "wq_rgbe_image.h"

#include <cmath>

namespace {

constexpr float kBlackBound = 1e-32f;
constexpr float kOverRange = 999999999.0f;

// (int)(c x S) with truncation, limited to a byte. Written so that NaN and
// out-of-range products never reach the int conversion.
inline unsigned char mantissa(float c, float scale) {
    const float v = c * scale;
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<unsigned char>(static_cast<int>(v));
}

inline unsigned char exponent_byte(int e) {
    if (e < -128) return 0;
    if (e > 127) return 255;
    return static_cast<unsigned char>(e + 128);
}

// Shared tail of both packing rules. `m` is the largest channel at the scale
// of r, g, b; `unit` is m expressed at the unit scale, the value whose binary
// exponent becomes the exponent byte.
int pack(float r, float g, float b, float m, double unit, int64_t gOff, int64_t bOff, int64_t eOff,
         int64_t pos, unsigned char* row) {
    if (!(m > kBlackBound)) {
        row[pos] = row[gOff + pos] = row[bOff + pos] = row[eOff + pos] = 0;
        return 0;
    }
    if (m >= kOverRange) {
        // The marker is not a real exponent: callers are told 0, as for black.
        row[pos] = row[gOff + pos] = row[bOff + pos] = row[eOff + pos] = 255;
        return 0;
    }
    int e = 0;
    const double f = std::frexp(unit, &e);
    const float scale = static_cast<float>(f * 256.0 / m);
    row[pos] = mantissa(r, scale);
    row[gOff + pos] = mantissa(g, scale);
    row[bOff + pos] = mantissa(b, scale);
    const unsigned char eb = exponent_byte(e);
    row[eOff + pos] = eb;
    return eb;
}

// Largest channel, green against red first, then blue against that; a NaN
// red stays NaN and so packs to black.
inline float largest(float r, float g, float b) {
    float m = r;
    if (g > m) m = g;
    if (b > m) m = b;
    return m;
}

}  // namespace

extern "C" {

int pix96to32(float r, float g, float b, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
              unsigned char* row) {
    const float m = largest(r, g, b);
    return pack(r, g, b, m, 0.00390625 * static_cast<double>(m), gOff, bOff, eOff, pos, row);
}

void pix32to96(const unsigned char* row, const float* factors, int64_t gOff, int64_t bOff,
               int64_t eOff, int64_t pos, float* r, float* g, float* b) {
    const unsigned char e = row[eOff + pos];
    if (e == 0) {
        *r = *g = *b = 0.0f;
        return;
    }
    const float f = factors[e];
    *r = static_cast<float>(row[pos]) * f;
    *g = static_cast<float>(row[gOff + pos]) * f;
    *b = static_cast<float>(row[bOff + pos]) * f;
}

}  // extern "C"

namespace tv {

int rgbe_pack_unit(float r, float g, float b, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
                   unsigned char* row) {
    const float m = largest(r, g, b);
    return pack(r, g, b, m, static_cast<double>(m), gOff, bOff, eOff, pos, row);
}

int rgbe_pack_grey(float v, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
                   unsigned char* row) {
    if (!(v > kBlackBound) || v >= kOverRange)
        return pack(v, v, v, v, v, gOff, bOff, eOff, pos, row);
    int e = 0;
    const double f = std::frexp(static_cast<double>(v), &e);
    const unsigned char mant = mantissa(v, static_cast<float>(f * 256.0 / v));
    row[pos] = row[gOff + pos] = row[bOff + pos] = mant;
    const unsigned char eb = exponent_byte(e);
    row[eOff + pos] = eb;
    return eb;
}

}  // namespace tv
