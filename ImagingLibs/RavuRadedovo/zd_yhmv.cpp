/*
 * Splits pixels into a hue code with a minimum and maximum component, with or without a separate
 * luminance, and rebuilds RGB pixels from those planes. The forward conversions are static and
 * need no table; the bitmap conversions back look the hue code up in fTable, scale the entry
 * between minimum and maximum, and pass the result through a matrix and the fromLinear table. The
 * constructor fills fTable with the neutral hues, and UpdateHMVToRGBLUT or ComputeHMVToRGBLUT
 * replace it in place. The row converters read it without locking, so it must not be rebuilt while
 * a conversion runs.
 */
#include "zd_yhmv.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_transfer.h"
#include "wq_parallel_rows.h"

namespace ZiDezavo {

namespace {

// Stands in for the maximum of a pixel with no positive component, so that the mn / mx in
// Lightness is 0 and not 0 / 0.
constexpr float kSmallestNormal = 1.1754944e-38f;

// The float samples of the working planes.
inline float ReadF(const uint16_t* p) {
    return cBitmapU16T::ReadFloat(p);
}
inline void WriteF(uint16_t* p, float v) {
    cBitmapU16T::WriteFloat(p, v);
}

inline float Mij(const cMatrix33& m, int i, int j) {
    return m.m[i][j];
}

// Hue in degrees, min and max of (R, G, B).
inline void HueMinMax(float R, float G, float B, float& h, float& mn, float& mx) {
    mx = std::max(R, std::max(G, B));
    mn = std::min(R, std::min(G, B));
    // A grey has no hue. Leaving here with 0 also keeps the divisions by d away from zero.
    if (mn == mx) {
        h = 0.0f;
        return;
    }
    const float d = mx - mn;
    // The largest component picks a 120 degree range, and the other two give the offset from its
    // centre. (1, 0.5, 0) gives 30; (1, 0, 0.5) gives -30, moved to 330 so that the hue is not
    // negative. A tie goes to the earlier test: (1, 1, 0) takes the red branch and gives 60, as
    // the green branch would.
    if (mx == R)
        h = G >= B ? (G - B) * 60.0f / d : (G - B) * 60.0f / d + 360.0f;
    else if (mx == G)
        h = (B - R) * 60.0f / d + 120.0f;
    else
        h = (R - G) * 60.0f / d + 240.0f;
}

// Four-pixel quantisation: clamp to 0..1, then min(floor(v x 65536), 65535).
inline uint16_t QuantiseFour(float v) {
    // The negated test also catches NaN. For values inside the range the factor is 65536, so 0.5
    // gives 32768 where Quantise16 gives 32767.
    if (!(v >= 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    const int q = int(v * 65536.0f);
    return uint16_t(q > 65535 ? 65535 : q);
}

// Here r, g and b are 16-bit linear codes, used directly as indices, so fromLinear needs 65536
// entries. The samples are stored in the order blue, green, red.
inline void WritePixel(void* out, int x, int bits, const uint16_t* fromLinear, uint16_t r,
                       uint16_t g, uint16_t b) {
    if (bits == 16) {
        uint16_t* o = static_cast<uint16_t*>(out) + size_t(x) * 3;
        o[0] = fromLinear[b];
        o[1] = fromLinear[g];
        o[2] = fromLinear[r];
    } else {
        uint8_t* o = static_cast<uint8_t*>(out) + size_t(x) * 3;
        // An 8-bit output keeps the high byte of the same 16-bit table: 0x80FF becomes 0x80.
        o[0] = uint8_t(fromLinear[b] >> 8);
        o[1] = uint8_t(fromLinear[g] >> 8);
        o[2] = uint8_t(fromLinear[r] >> 8);
    }
}

// Runs after the null checks of the callers, since it reads both bitmaps. The equal sizes let the
// loops use the input's width and height for both.
void CheckPlanes(const cBitmap* in, const cBitmapU16T* out, int planes) {
    if (out->fPlanes != planes)
        ZD_THROW(cArgumentException, planes == 7
                                         ? "Argument pOutput must have 7 samples per pixel."
                                         : "Argument pOutput must have 5 samples per pixel.");
    if (in->GetWidth() != out->GetWidth() || in->GetHeight() != out->GetHeight())
        ZD_THROW(cArgumentException, "The input and output images do not have the same size.");
}

void CheckOutput(const cBitmapU16T* planes, const cBitmapLDR* output, int samples) {
    if (planes->fPlanes != samples)
        ZD_THROW(cArgumentException, samples == 7
                                         ? "Argument pPlanes must have 7 samples per pixel."
                                         : "Argument pPlanes must have 5 samples per pixel.");
    if (planes->GetWidth() != output->GetWidth() || planes->GetHeight() != output->GetHeight())
        ZD_THROW(cArgumentException, "The input and output images do not have the same size.");
    // WritePixel handles any depth other than 16 as 8 bits, so other depths have to be stopped
    // here.
    const int bits = output->GetBitsPerChannel();
    if (bits != 8 && bits != 16)
        ZD_THROW(cArgumentException, "Argument pOutput must have 8 or 16 bits per channel.");
}

}  // namespace

uint16_t cYHMVColorSpace::HueCode(float h) {
    // 180 degrees gives 32767.5 and so code 32767. A hue that rounded up to 360 gives 65535, which
    // the table treats as red again, like code 0.
    const float v = h / 360.0f * 65535.0f;
    if (!(v >= 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return uint16_t(int(v));
}

uint16_t cYHMVColorSpace::Quantise16(float v) {
    // The result serves as an index into 65536-entry tables, so NaN and out-of-range values must
    // end on a valid code before the cast to int.
    if (!(v >= 0.0f)) return 0;
    if (v > 1.0f) return 65535;
    return uint16_t(int(v * 65535.0f));
}

cYHMVColorSpace::cYHMVColorSpace() : fTable(size_t(65536) * 3) {
    ComputeHMVToRGBLUT();
}

cYHMVColorSpace::~cYHMVColorSpace() = default;

void cYHMVColorSpace::ComputeHMVToRGBLUT() {
    for (int i = 0; i < 65536; ++i) {
        // Spreads the codes over six sectors of 60 degrees: k is the sector and f the position
        // inside it. Code 5461 gives d of about 0.5, so sector 0 and the entry (1, 0.5, 0).
        const float d = float(i) / 65535.0f * 6.0f;
        const float k = std::floor(d);
        const float f = d - k;
        float* e = &fTable[size_t(i) * 3];
        // Code 65535 gives d = 6, one past the last sector; the remainder brings it back to sector
        // 0 with f = 0, so it holds the same red as code 0.
        switch (int(k) % 6) {
            case 0:
                e[0] = 1;
                e[1] = f;
                e[2] = 0;
                break;
            case 1:
                e[0] = 1 - f;
                e[1] = 1;
                e[2] = 0;
                break;
            case 2:
                e[0] = 0;
                e[1] = 1;
                e[2] = f;
                break;
            case 3:
                e[0] = 0;
                e[1] = 1 - f;
                e[2] = 1;
                break;
            case 4:
                e[0] = f;
                e[1] = 0;
                e[2] = 1;
                break;
            default:
                e[0] = 1;
                e[1] = 0;
                e[2] = 1 - f;
                break;
        }
    }
}

void cYHMVColorSpace::UpdateHMVToRGBLUT(const float* S, const uint16_t* H) {
    // Both checks come before the loop, so a null argument leaves the previous table whole.
    if (S == nullptr) ZD_THROW(cArgumentNullException, "Argument pSaturation cannot be null.");
    if (H == nullptr) ZD_THROW(cArgumentNullException, "Argument pHueShift cannot be null.");
    for (int i = 0; i < 65536; ++i) {
        // The neutral shift of 32767 adds up to 65536, which the mask removes. Code 100 with a
        // shift of 32867 gives 65736, masked to 200, so the hue moves on by 100 codes; the mask
        // also wraps a hue that runs past the end of the circle.
        const int hs = (i + int(H[i]) + 32769) & 0xFFFF;
        // s is the value of the smallest component. Saturation 0.5 gives 0, the neutral table; 0
        // gives 1, so that all three components are equal; 1 gives -1, which pushes the smallest
        // component below the stored minimum when the pixel is rebuilt.
        float s = 1.0f - 2.0f * S[i];
        if (std::isnan(s)) s = 0.0f;
        const float d = float(hs) / 65535.0f * 6.0f;
        const float k = std::floor(d);
        const float f = d - k;
        // Across a sector rise goes from s to 1 and fall from 1 to s. With s = 0 they are f and 1
        // - f, the values ComputeHMVToRGBLUT writes.
        const float rise = s + (1.0f - s) * f, fall = 1.0f - (1.0f - s) * f;
        float* e = &fTable[size_t(i) * 3];
        switch (int(k) % 6) {
            case 0:
                e[0] = 1;
                e[1] = rise;
                e[2] = s;
                break;
            case 1:
                e[0] = fall;
                e[1] = 1;
                e[2] = s;
                break;
            case 2:
                e[0] = s;
                e[1] = 1;
                e[2] = rise;
                break;
            case 3:
                e[0] = s;
                e[1] = fall;
                e[2] = 1;
                break;
            case 4:
                e[0] = rise;
                e[1] = s;
                e[2] = 1;
                break;
            default:
                e[0] = 1;
                e[1] = s;
                e[2] = fall;
                break;
        }
    }
}

void cYHMVColorSpace::XYZToYHMV(bool* /*cancelRequest*/, bool* /*cancelled*/,
                                const cBitmapXYZ32* input, cBitmapU16T* output, int threads) {
    if (input == nullptr) ZD_THROW(cArgumentNullException, "Argument pInput cannot be null.");
    if (output == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput cannot be null.");
    CheckPlanes(input, output, 7);
    cMatrix33 F;
    {
        std::unique_ptr<cColorSpace> pp(new cColorSpace_ProPhotoRGB());
        // The matrix is copied into F, so the temporary colour space can go before the rows start.
        F = pp->GetFromPCSTransform();
    }
    const int w = input->GetWidth(), h = input->GetHeight();
    const uint8_t* base = reinterpret_cast<const uint8_t*>(input->GetImageData());
    const size_t stride = size_t(input->GetStride());
    // Below 65536 pixels the work stays on one thread: 255 x 256 does, 256 x 256 uses the caller's
    // count. The product is taken in 64 bits so that large sizes do not overflow.
    const int t = int64_t(w) * h < 65536 ? 1 : threads;
    // The lambda handles rows y0 up to but not including y1. A row reads its own input and writes
    // its own scanline, so the order in which ranges finish does not matter.
    tv::parallel_rows(t, 0, h, [&](int64_t y0, int64_t y1) {
        for (int y = int(y0); y < int(y1); ++y) {
            const float* in = reinterpret_cast<const float*>(base + stride * y);
            uint16_t* out = output->GetScanline(y);
            for (int x = 0; x < w; ++x, in += 3, out += 7) {
                const float X = in[0], Y = in[1], Z = in[2];
                float R = 1, G = 1, B = 1, lum = 1e-6f;
                if (Y > 0.0f) {
                    // Dividing by Y before the matrix makes the colour independent of luminance. Y
                    // / Y is 1, which is why the middle column of F is added without a factor.
                    const float a = X / Y, c = Z / Y;
                    R = Mij(F, 0, 0) * a + Mij(F, 0, 1) + Mij(F, 0, 2) * c;
                    G = Mij(F, 1, 0) * a + Mij(F, 1, 1) + Mij(F, 1, 2) * c;
                    B = Mij(F, 2, 0) * a + Mij(F, 2, 1) + Mij(F, 2, 2) * c;
                    lum = Y;
                }
                float hue, mn, mx;
                HueMinMax(R, G, B, hue, mn, mx);
                // Non-finite components (an infinite X or Z) would leave the
                // colour undefined: such a pixel is kept neutral.
                if (!std::isfinite(mn) || !std::isfinite(mx)) {
                    hue = 0.0f;
                    mn = mx = 1.0f;
                }
                // Reached when no component is positive. A negative minimum beside a positive
                // maximum is stored as it is, unlike in RGBToHMV, which clamps the components
                // first.
                if (!(mx > 0.0f)) {
                    mx = kSmallestNormal;
                    mn = 0.0f;
                }
                WriteF(out, lum);
                out[2] = HueCode(hue);
                WriteF(out + 3, mn);
                WriteF(out + 5, mx);
            }
        }
    });
}

void cYHMVColorSpace::RGBToHMV(bool* /*cancelRequest*/, bool* /*cancelled*/,
                               const cBitmapLDR* input, cBitmapU16T* output) {
    if (input == nullptr) ZD_THROW(cArgumentNullException, "Argument pInput cannot be null.");
    if (output == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput cannot be null.");
    CheckPlanes(input, output, 5);
    const int bits = input->GetBitsPerChannel();
    if (bits != 8 && bits != 16)
        ZD_THROW(cArgumentException, "Argument pInput must have 8 or 16 bits per channel.");
    cMatrix33 F;
    {
        std::unique_ptr<cColorSpace> pp(new cColorSpace_ProPhotoRGB());
        F = pp->GetFromPCSTransform();
    }
    const cColorSpace* cs = input->GetColorSpace();
    // The right-hand matrix acts first: input RGB to the connection space, then to ProPhoto RGB.
    // Joining them leaves one matrix product for each pixel.
    const cMatrix33 K = F * cs->GetToPCSTransform();
    // One entry for each possible sample value, so the samples read below can index the table
    // without a range check.
    std::vector<float> toLinear(bits == 8 ? 256 : 65536);
    if (bits == 8) {
        cTransferLUT_I8F32 lut(cs->GetToLinearTransfer());
        std::memcpy(toLinear.data(), lut.fLUT, 256 * sizeof(float));
    } else {
        // This table holds 65536 floats inside the object, 256 KB, so it is put on the heap; the
        // 8-bit one is 1 KB and stays on the stack.
        std::unique_ptr<cTransferLUT_I16F32> lut(
            new cTransferLUT_I16F32(cs->GetToLinearTransfer()));
        std::memcpy(toLinear.data(), lut->fLUT, 65536 * sizeof(float));
    }
    const int w = input->GetWidth(), h = input->GetHeight();
    // The cast only serves to call GetBitmapArray; the samples are read and not changed.
    const uint8_t* base =
        static_cast<const uint8_t*>(const_cast<cBitmapLDR*>(input)->GetBitmapArray());
    const size_t stride = size_t(input->GetStride());
    for (int y = 0; y < h; ++y) {
        uint16_t* out = output->GetScanline(y);
        for (int x = 0; x < w; ++x, out += 5) {
            float b, g, r;
            if (bits == 8) {
                const uint8_t* p = base + stride * y + size_t(x) * 3;
                // The input samples lie in the order blue, green, red, the same as WritePixel
                // stores them.
                b = toLinear[p[0]];
                g = toLinear[p[1]];
                r = toLinear[p[2]];
            } else {
                const uint16_t* p =
                    reinterpret_cast<const uint16_t*>(base + stride * y) + size_t(x) * 3;
                b = toLinear[p[0]];
                g = toLinear[p[1]];
                r = toLinear[p[2]];
            }
            float R = Mij(K, 0, 0) * r + Mij(K, 0, 1) * g + Mij(K, 0, 2) * b;
            float G = Mij(K, 1, 0) * r + Mij(K, 1, 1) * g + Mij(K, 1, 2) * b;
            float B = Mij(K, 2, 0) * r + Mij(K, 2, 1) * g + Mij(K, 2, 2) * b;
            // Components outside ProPhoto RGB are cut to 0 before the hue is taken, so hue,
            // minimum and maximum describe the same clamped colour and the minimum is not
            // negative.
            if (R < 0) R = 0;
            if (G < 0) G = 0;
            if (B < 0) B = 0;
            float hue, mn, mx;
            HueMinMax(R, G, B, hue, mn, mx);
            // A black pixel gets hue 0, minimum 0 and the tiny positive maximum, which HMVRow
            // needs for its division in Lightness.
            if (!(mx > 0.0f)) {
                mx = kSmallestNormal;
                mn = 0.0f;
            }
            out[0] = HueCode(hue);
            WriteF(out + 1, mn);
            WriteF(out + 3, mx);
        }
    }
}

// Works on the values as given, with no matrix, hue code or substitute maximum: black gives 0 for
// all three results. (1, 0.5, 0) gives hue 30 / 360, about 0.083, with minimum 0 and maximum 1.
void cYHMVColorSpace::RGBToHMV(float r, float g, float b, float& hue, float& min, float& max) {
    float h;
    HueMinMax(r, g, b, h, min, max);
    hue = h / 360.0f;
}

void cYHMVColorSpace::HMVToRGB(float hue, float min, float max, float& r, float& g, float& b) {
    const float d = hue * 6.0f;
    const float kf = std::floor(d);
    // Also returns for NaN and for sectors too large for an int, leaving r, g and b as the caller
    // set them, so they should hold usable values beforehand.
    if (!(kf >= 0.0f) || !(kf < 2147483647.0f)) return;  // negative sector: unwritten
    const int k = int(kf);
    const float f = d - kf;
    // Hue 0.25, minimum 0.2 and maximum 1 give d = 1.5, so sector 1 with f = 0.5 and fall = 0.6;
    // the result (0.6, 1, 0.2) converts back to hue 0.25. The remainder lets a hue of 1 or more go
    // round the circle again.
    const float rise = min + (max - min) * f, fall = max - (max - min) * f;
    switch (k % 6) {
        case 0:
            r = max;
            g = rise;
            b = min;
            break;
        case 1:
            r = fall;
            g = max;
            b = min;
            break;
        case 2:
            r = min;
            g = max;
            b = rise;
            break;
        case 3:
            r = min;
            g = fall;
            b = max;
            break;
        case 4:
            r = rise;
            g = min;
            b = max;
            break;
        default:
            r = max;
            g = min;
            b = fall;
            break;
    }
}

void cYHMVColorSpace::zkYHMVToRGB_RowSimple(const uint16_t* row, void* out, int width, int bits,
                                            const uint16_t* fromLinear, float scale, float bwScale,
                                            float black, const cMatrix33& M,
                                            const float* contrast) const {
    const float m00 = Mij(M, 0, 0), m01 = Mij(M, 0, 1), m02 = Mij(M, 0, 2);
    const float m10 = Mij(M, 1, 0), m11 = Mij(M, 1, 1), m12 = Mij(M, 1, 2);
    const float m20 = Mij(M, 2, 0), m21 = Mij(M, 2, 1), m22 = Mij(M, 2, 2);
    // Picks one of two luminance rules for the whole row: the plain one ignores black, the other
    // ignores scale.
    const bool plain = bwScale == 1.0f;
    for (int x = 0; x < width; ++x, row += 7) {
        const float Y = ReadF(row);
        float L;
        if (plain) {
            L = Y * scale;
        } else {
            // With black 0.1 and white 0.9, bwScale is 1.25 and a Y of 0.5 gives L = 0.5. A Y
            // below black would turn negative and is cut to 0.
            L = (Y - black) * bwScale;
            if (L < 0.0f) L = 0.0f;
        }
        const float mn = ReadF(row + 3), mx = ReadF(row + 5);
        // A table component of 0 gives mn * L and one of 1 gives mx * L; values between are
        // interpolated.
        const float lo = mn * L, span = mx * L - lo;
        const float* e = &fTable[size_t(row[2]) * 3];
        // contrast is indexed by a 16-bit code but returns a float, so that the matrix works on
        // unrounded values. It needs 65536 entries.
        const float r = contrast[Quantise16(lo + span * e[0])];
        const float g = contrast[Quantise16(lo + span * e[1])];
        const float b = contrast[Quantise16(lo + span * e[2])];
        // The matrix can leave 0..1, for instance through negative coefficients; the second
        // quantisation clamps that and gives the index for fromLinear.
        const uint16_t R = Quantise16(m00 * r + m01 * g + m02 * b);
        const uint16_t G = Quantise16(m10 * r + m11 * g + m12 * b);
        const uint16_t B = Quantise16(m20 * r + m21 * g + m22 * b);
        WritePixel(out, x, bits, fromLinear, R, G, B);
    }
}

namespace {

inline float Lightness(const float* lightness, uint16_t code, float mn, float mx) {
    // Turns a lightness entry into a factor, weighted by saturation. Entry 0.5 gives 1; entry 0.75
    // gives 1.5 for a colour with mn = 0, 1.25 when mn is half of mx, and 1 for a grey, which
    // therefore stays unchanged. mx must not be 0, which the plane writers ensure with
    // kSmallestNormal.
    return 1.0f + 2.0f * (lightness[code] - 0.5f) * (1.0f - mn / mx);
}

// The quantiser is a template argument, so both places that use it, before the contrast table and
// after the matrix, follow the same rule. In contrast to zkYHMVToRGB_RowSimple, this row applies
// lightness and has no black level.
template <uint16_t (*Q)(float)>
void YHMVRow(const float* table, const uint16_t* row, void* out, int width, int bits,
             const uint16_t* fromLinear, float scale, const cMatrix33& M, const float* contrast,
             const float* lightness) {
    for (int x = 0; x < width; ++x, row += 7) {
        const float Y = ReadF(row), mn = ReadF(row + 3), mx = ReadF(row + 5);
        const uint16_t code = row[2];
        const float L = Y * scale * Lightness(lightness, code, mn, mx);
        const float lo = mn * L, span = mx * L - lo;
        const float* e = table + size_t(code) * 3;
        const float r = contrast[Q(lo + span * e[0])];
        const float g = contrast[Q(lo + span * e[1])];
        const float b = contrast[Q(lo + span * e[2])];
        WritePixel(out, x, bits, fromLinear, Q(M.m[0][0] * r + M.m[0][1] * g + M.m[0][2] * b),
                   Q(M.m[1][0] * r + M.m[1][1] * g + M.m[1][2] * b),
                   Q(M.m[2][0] * r + M.m[2][1] * g + M.m[2][2] * b));
    }
}

template <uint16_t (*Q)(float)>
void HMVRow(const float* table, const uint16_t* row, void* out, int width, int bits,
            const uint16_t* fromLinear, const cMatrix33& M, const float* lightness) {
    // There is no contrast table here and so no quantisation before the matrix; this clamp sets
    // the same 0..1 limits, NaN to 0, while keeping float precision.
    auto clamp01 = [](float v) { return !(v >= 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v); };
    for (int x = 0; x < width; ++x, row += 5) {
        const uint16_t code = row[0];
        const float mn = ReadF(row + 1), mx = ReadF(row + 3);
        // These planes carry no luminance, so the lightness factor alone scales the stored minimum
        // and maximum.
        const float L = Lightness(lightness, code, mn, mx);
        const float lo = mn * L, span = mx * L - lo;
        const float* e = table + size_t(code) * 3;
        const float r = clamp01(lo + span * e[0]);
        const float g = clamp01(lo + span * e[1]);
        const float b = clamp01(lo + span * e[2]);
        WritePixel(out, x, bits, fromLinear, Q(M.m[0][0] * r + M.m[0][1] * g + M.m[0][2] * b),
                   Q(M.m[1][0] * r + M.m[1][1] * g + M.m[1][2] * b),
                   Q(M.m[2][0] * r + M.m[2][1] * g + M.m[2][2] * b));
    }
}

}  // namespace

void cYHMVColorSpace::YHMVToRGB_RowRef(const uint16_t* row, void* out, int width, int bits,
                                       const uint16_t* fromLinear, float scale, const cMatrix33& M,
                                       const float* contrast, const float* lightness) const {
    // Differs from YHMVToRGB_RowSSE in the quantiser alone: a component of 0.5 reads contrast
    // entry 32767 here and 32768 there.
    YHMVRow<Quantise16>(fTable.data(), row, out, width, bits, fromLinear, scale, M, contrast,
                        lightness);
}

void cYHMVColorSpace::YHMVToRGB_RowSSE(const uint16_t* row, void* out, int width, int bits,
                                       const uint16_t* fromLinear, float scale, const cMatrix33& M,
                                       const float* contrast, const float* lightness) const {
    YHMVRow<QuantiseFour>(fTable.data(), row, out, width, bits, fromLinear, scale, M, contrast,
                          lightness);
}

void cYHMVColorSpace::HMVToRGB_RowRef(const uint16_t* row, void* out, int width, int bits,
                                      const uint16_t* fromLinear, const cMatrix33& M,
                                      const float* lightness) const {
    HMVRow<Quantise16>(fTable.data(), row, out, width, bits, fromLinear, M, lightness);
}

void cYHMVColorSpace::HMVToRGB_RowSSE(const uint16_t* row, void* out, int width, int bits,
                                      const uint16_t* fromLinear, const cMatrix33& M,
                                      const float* lightness) const {
    // The converter HMVToRGB uses for its rows; HMVToRGB_RowRef gives the reference quantisation
    // instead.
    HMVRow<QuantiseFour>(fTable.data(), row, out, width, bits, fromLinear, M, lightness);
}

void cYHMVColorSpace::YHMVToRGB(const cBitmapU16T* planes, cBitmapLDR* output,
                                const uint16_t* fromLinear, float scale, float black, float white,
                                cMatrix33 M, const float* contrast, const float* /*lightness*/,
                                int threads) const {
    if (planes == nullptr) ZD_THROW(cArgumentNullException, "Argument pPlanes cannot be null.");
    if (output == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput cannot be null.");
    if (fromLinear == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromLinear cannot be null.");
    if (contrast == nullptr) ZD_THROW(cArgumentNullException, "Argument pContrast cannot be null.");
    CheckOutput(planes, output, 7);
    const int bits = output->GetBitsPerChannel();
    // Without the test, white equal to black would divide by zero and white below black would
    // invert the image. The fallback of 1 selects the plain rule in the row converter.
    const float bwScale = white > black ? 1.0f / (white - black) : 1.0f;
    uint8_t* base = static_cast<uint8_t*>(output->GetBitmapArray());
    const size_t stride = size_t(output->GetStride());
    const int w = planes->GetWidth(), h = planes->GetHeight();
    const int t = int64_t(w) * h < 65536 ? 1 : threads;
    // The ranges share fTable, fromLinear, contrast and M for reading only, and each output row is
    // written by one call.
    tv::parallel_rows(t, 0, h, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y)
            zkYHMVToRGB_RowSimple(planes->GetScanline(int(y)), base + stride * size_t(y), w, bits,
                                  fromLinear, scale, bwScale, black, M, contrast);
    });
}

void cYHMVColorSpace::HMVToRGB(const cBitmapU16T* planes, cBitmapLDR* output,
                               const uint16_t* fromLinear, cMatrix33 M,
                               const float* lightness) const {
    if (planes == nullptr) ZD_THROW(cArgumentNullException, "Argument pPlanes cannot be null.");
    if (output == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput cannot be null.");
    if (fromLinear == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromLinear cannot be null.");
    if (lightness == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pLightness cannot be null.");
    CheckOutput(planes, output, 5);
    const int bits = output->GetBitsPerChannel();
    uint8_t* base = static_cast<uint8_t*>(output->GetBitmapArray());
    const size_t stride = size_t(output->GetStride());
    // Runs on the calling thread, row by row. The row offset uses the stride in bytes, so padding
    // at the end of a row is skipped.
    for (int y = 0; y < planes->GetHeight(); ++y)
        HMVToRGB_RowSSE(planes->GetScanline(y), base + stride * y, planes->GetWidth(), bits,
                        fromLinear, M, lightness);
}

}  // namespace ZiDezavo
