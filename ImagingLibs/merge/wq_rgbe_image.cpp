// Packing and unpacking of RgbeImage pixels.
#include "wq_rgbe_image.h"

extern "C" {

int pix96to32(float r, float g, float b, int64_t gOff, int64_t bOff, int64_t eOff, int64_t pos,
              unsigned char* row) {
    using namespace tv::rgbe_detail;
    // Shift 8 takes the working scale's factor of 256 out of the exponent: a channel of 256.0 has
    // binary exponent 9, giving mantissa 128 and exponent byte 129.
    return pack(r, g, b, largest(r, g, b), 8, gOff, bOff, eOff, pos, row);
}

void pix32to96(const unsigned char* row, const float* factors, int64_t gOff, int64_t bOff,
               int64_t eOff, int64_t pos, float* r, float* g, float* b) {
    const unsigned char e = row[eOff + pos];
    if (e == 0) {
        *r = *g = *b = 0.0f;
        return;
    }
    // The over-range marker has no branch of its own here: it decodes to 255 x factors[255] in
    // each channel.
    const float f = factors[e];
    *r = static_cast<float>(row[pos]) * f;
    *g = static_cast<float>(row[gOff + pos]) * f;
    *b = static_cast<float>(row[bOff + pos]) * f;
}

}  // extern "C"
