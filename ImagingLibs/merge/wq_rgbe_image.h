// RgbeImage: the engine's in-memory HDR image, and its packing rules.
//
// Layout: h rows, top row first, each exactly 4 x w bytes and nothing around
// them (4 x w x h bytes in all; width and height travel beside the buffer).
// A row is row-planar: bytes 0..w-1 are the red mantissas, w..2w-1 the green,
// 2w..3w-1 the blue and 3w..4w-1 the shared exponents. Pixel x of row y thus
// has red at 4wy + x, green at 4wy + w + x, blue at 4wy + 2w + x and its
// exponent at 4wy + 3w + x; a pixel is never four adjacent bytes.
//
// Values: a channel stands for mantissa x 2^(E - 136) (the "unit scale"); an
// exponent byte of 0 is black whatever the mantissas hold. The merge
// statistics and the deghosting work at the "working scale", 256 times that:
// mantissa x 2^(E - 128), which is entry E of exp_lut(table, 0).
//
// A pixel whose four bytes are all 255 is the over-range marker; any value
// of 999999999 or more packs to it. Values not above 1e-32 (and NaN) pack to
// four zero bytes.
#pragma once

#include <bit>
#include <cstdint>

extern "C" {

// Packs one pixel given at the working scale into a row-planar buffer:
// mantissas at row[pos], row[gOff + pos], row[bOff + pos], the exponent at
// row[eOff + pos]. For a plain RgbeImage row the offsets are w, 2w, 3w and
// pos is the pixel's column; a caller may pass the image start, row-relative
// plane offsets and the pixel's index in the whole image instead.
// Returns the exponent byte written; 0 for black and for the over-range
// marker (whose four bytes are 255).
int pix96to32(float r, float g, float b, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
              unsigned char* row);

// Reads one pixel back into floats at the scale of `factors` (256 entries,
// entry E the factor of exponent byte E; exp_lut(table, 0) gives the working
// scale). Exponent byte 0 gives (0, 0, 0).
void pix32to96(const unsigned char* row, const float* factors, int64_t gOff, int64_t bOff,
               int64_t eOff, int64_t pos, float* r, float* g, float* b);

}  // extern "C"

namespace tv {

// Bytes of one RgbeImage row and of a whole image.
inline int64_t rgbe_row_bytes(int64_t w) {
    return 4 * w;
}
inline int64_t rgbe_image_bytes(int64_t w, int64_t h) {
    return 4 * w * h;
}

namespace rgbe_detail {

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

// The binary exponent frexp gives a positive normal float m (m = f x 2^e with
// f in [0.5, 1)), read off its bits. Every m packed lies between 1e-32 and
// 1e9, so it is normal.
inline int frexp_exponent(float m) {
    return static_cast<int>(std::bit_cast<uint32_t>(m) >> 23) - 126;
}

// 2^k as a float, for k inside the normal range.
inline float power_of_two(int k) {
    return std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
}

// Largest channel, green against red first, then blue against that; a NaN
// red stays NaN and so packs to black.
inline float largest(float r, float g, float b) {
    float m = r;
    if (g > m) m = g;
    if (b > m) m = b;
    return m;
}

// Shared tail of the packing rules. `m` is the largest channel; the exponent
// byte holds m's binary exponent less `shift` (8 for values at the working
// scale, 0 at the unit scale). The mantissas are the channels times
// 256 / 2^e, which is what f x 256 / m comes to for m = f x 2^e, exactly.
inline int pack(float r, float g, float b, float m, int shift, int64_t gOff, int64_t bOff,
                int64_t eOff, int64_t pos, unsigned char* row) {
    if (!(m > kBlackBound)) {
        row[pos] = row[gOff + pos] = row[bOff + pos] = row[eOff + pos] = 0;
        return 0;
    }
    if (m >= kOverRange) {
        // The marker is not a real exponent: callers are told 0, as for black.
        row[pos] = row[gOff + pos] = row[bOff + pos] = row[eOff + pos] = 255;
        return 0;
    }
    const int e = frexp_exponent(m);
    const float scale = power_of_two(8 - e);
    row[pos] = mantissa(r, scale);
    row[gOff + pos] = mantissa(g, scale);
    row[bOff + pos] = mantissa(b, scale);
    const unsigned char eb = exponent_byte(e - shift);
    row[eOff + pos] = eb;
    return eb;
}

}  // namespace rgbe_detail

// The merge's packing rule: the same as pix96to32 but for values at the unit
// scale (a channel decodes back as mantissa x 2^(E - 136)). Returns as
// pix96to32.
inline int rgbe_pack_unit(float r, float g, float b, int64_t gOff, int64_t bOff, int64_t eOff,
                          int64_t pos, unsigned char* row) {
    return rgbe_detail::pack(r, g, b, rgbe_detail::largest(r, g, b), 0, gOff, bOff, eOff, pos, row);
}

// A grey of unit-scale value v written to all three mantissa planes, as the
// merge fills saturated and black pixels. Returns the exponent byte written.
inline int rgbe_pack_grey(float v, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
                          unsigned char* row) {
    return rgbe_detail::pack(v, v, v, v, 0, gOff, bOff, eOff, pos, row);
}

}  // namespace tv
