#include "wq_resample.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wq_rgbe.h"
#include "wq_vector_state.h"

namespace {

// The resizer works from an explicit mode; only the entry point looks at the
// marker byte that asks code 16 for 8-bit output.
enum class SampleMode { U8, U16, U16ToU8, Rgbe, F32ToRgbe, F32 };

struct Geometry {
    int32_t srcW, srcH, dstW, dstH;
    int64_t srcStride, dstStride;  // in samples of each buffer's own type
    int32_t spp;
};

// Source position of one destination column (or row).
struct Tap {
    int64_t i0;
    float f;
};

// The position depends only on the column (or only on the row), so it is
// computed once per column; the float steps are those of the pixel formula.
std::vector<Tap> taps_of(int32_t srcLen, int32_t dstLen) {
    const float r = float(srcLen) / float(dstLen);
    std::vector<Tap> taps(static_cast<size_t>(dstLen));
    for (int32_t m = 0; m < dstLen; ++m) {
        const float x = float(m) * r;
        const int64_t i0 = int64_t(x);
        taps[size_t(m)] = {i0, x - float(i0)};
    }
    return taps;
}

struct Weights {
    float w00, w10, w01, w11;
};

inline Weights weights_of(float fx, float fy) {
    return {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
}

inline float blend(const Weights& w, float p00, float p10, float p01, float p11) {
    return w.w00 * p00 + w.w10 * p10 + w.w01 * p01 + w.w11 * p11;
}

// Interleaved source to interleaved destination; Load turns a source sample
// into the float that enters the interpolation, D(v) stores it (truncation
// for integers: the weights are non-negative and sum to 1, so no clamping).
template <typename S, typename D, typename Load>
void resample_interleaved(const Geometry& g, const S* src, D* dst, Load load) {
    const std::vector<Tap> cols = taps_of(g.srcW, g.dstW);
    const std::vector<Tap> rows = taps_of(g.srcH, g.dstH);
    const int64_t spp = g.spp;
    const int64_t pos[3] = {0, (spp - 1) / 2, spp - 1};
    for (int32_t l = 0; l + 1 < g.dstH; ++l) {
        const Tap& ty = rows[size_t(l)];
        const S* r0 = src + ty.i0 * g.srcStride;
        const S* r1 = r0 + g.srcStride;
        D* out = dst + int64_t(l) * g.dstStride;
        for (int32_t m = 0; m + 1 < g.dstW; ++m) {
            const Tap& tx = cols[size_t(m)];
            const Weights w = weights_of(tx.f, ty.f);
            const int64_t a = tx.i0 * spp, b = a + spp;
            D* o = out + int64_t(m) * spp;
            for (int k = 0; k < 3; ++k) {
                const int64_t s = pos[k];
                o[s] =
                    D(blend(w, load(r0[a + s]), load(r0[b + s]), load(r1[a + s]), load(r1[b + s])));
            }
        }
        D* last = out + int64_t(g.dstW - 1) * spp;
        for (int k = 0; k < 3; ++k) last[pos[k]] = last[pos[k] - spp];
    }
    D* lastRow = dst + int64_t(g.dstH - 1) * g.dstStride;
    const D* prevRow = lastRow - g.dstStride;
    for (int64_t m = 0; m < g.dstW; ++m)
        for (int k = 0; k < 3; ++k) lastRow[m * spp + pos[k]] = prevRow[m * spp + pos[k]];
}

// RGBE encoding of an interpolated pixel. The mantissa products are limited
// to 0..255: rounding of the float32 scale can push the largest one to
// exactly 256, and a negative or NaN channel has no byte value.
inline uint8_t mantissa_byte(float v) {
    return v > 0.0f ? (v < 255.0f ? uint8_t(v) : 255) : 0;
}

inline void encode_rgbe(float r, float g, float b, uint8_t* out, int64_t plane) {
    float v = r;
    if (g > v) v = g;
    if (b > v) v = b;
    if (!(double(v) > 1e-32)) {
        out[0] = out[plane] = out[2 * plane] = out[3 * plane] = 0;
        return;
    }
    if (std::isinf(v)) {  // as the RGBE encoder of the io library stores it
        out[0] = out[plane] = out[2 * plane] = out[3 * plane] = 255;
        return;
    }
    int e = 0;
    const double m = std::frexp(double(v), &e);
    const float scale = float(m * 256.0 / double(v));
    out[0] = mantissa_byte(r * scale);
    out[plane] = mantissa_byte(g * scale);
    out[2 * plane] = mantissa_byte(b * scale);
    // Exponents outside a byte cannot be stored: clamp rather than wrap.
    const int eb = e + 128;
    out[3 * plane] = uint8_t(eb < 0 ? 0 : (eb > 255 ? 255 : eb));
}

// Float RGB of one source pixel, for the two sources that codes 32 and 323
// read (an RgbeImage through the decoding table, or interleaved floats).
struct RgbeSource {
    const uint8_t* src;
    int64_t rowBytes, plane;
    const float* table;
    void load(int64_t x, int64_t y, float rgb[3]) const {
        const uint8_t* p = src + y * rowBytes + x;
        const uint8_t e = p[3 * plane];
        if (e == 0) {
            rgb[0] = rgb[1] = rgb[2] = 0.0f;
            return;
        }
        const float f = table[e];
        rgb[0] = float(p[0]) * f;
        rgb[1] = float(p[plane]) * f;
        rgb[2] = float(p[2 * plane]) * f;
    }
};

struct FloatSource {
    const float* src;
    int64_t stride, spp, pos[3];
    void load(int64_t x, int64_t y, float rgb[3]) const {
        const float* p = src + y * stride + x * spp;
        rgb[0] = p[pos[0]];
        rgb[1] = p[pos[1]];
        rgb[2] = p[pos[2]];
    }
};

template <typename Source>
void resample_to_rgbe(const Geometry& g, const Source& in, uint8_t* dst) {
    const std::vector<Tap> cols = taps_of(g.srcW, g.dstW);
    const std::vector<Tap> rows = taps_of(g.srcH, g.dstH);
    const int64_t plane = g.dstW, rowBytes = 4 * int64_t(g.dstW);
    for (int32_t l = 0; l + 1 < g.dstH; ++l) {
        const Tap& ty = rows[size_t(l)];
        uint8_t* out = dst + int64_t(l) * rowBytes;
        for (int32_t m = 0; m + 1 < g.dstW; ++m) {
            const Tap& tx = cols[size_t(m)];
            const Weights w = weights_of(tx.f, ty.f);
            float p00[3], p10[3], p01[3], p11[3];
            in.load(tx.i0, ty.i0, p00);
            in.load(tx.i0 + 1, ty.i0, p10);
            in.load(tx.i0, ty.i0 + 1, p01);
            in.load(tx.i0 + 1, ty.i0 + 1, p11);
            encode_rgbe(blend(w, p00[0], p10[0], p01[0], p11[0]),
                        blend(w, p00[1], p10[1], p01[1], p11[1]),
                        blend(w, p00[2], p10[2], p01[2], p11[2]), out + m, plane);
        }
        for (int p = 0; p < 4; ++p) out[p * plane + plane - 1] = out[p * plane + plane - 2];
    }
    uint8_t* lastRow = dst + int64_t(g.dstH - 1) * rowBytes;
    std::memcpy(lastRow, lastRow - rowBytes, size_t(rowBytes));
}

int32_t downsample(const Geometry& g, SampleMode mode, const void* src, void* dst) {
    switch (mode) {
        case SampleMode::U8:
            resample_interleaved(g, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst),
                                 [](uint8_t v) { return float(v); });
            break;
        case SampleMode::U16:
            resample_interleaved(g, static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst),
                                 [](uint16_t v) { return float(v); });
            break;
        case SampleMode::U16ToU8:
            resample_interleaved(g, static_cast<const uint16_t*>(src), static_cast<uint8_t*>(dst),
                                 [](uint16_t v) { return float(v >> 8); });
            break;
        case SampleMode::F32:
            resample_interleaved(g, static_cast<const float*>(src), static_cast<float*>(dst),
                                 [](float v) { return v; });
            break;
        case SampleMode::Rgbe: {
            std::vector<float> table;
            try {
                table.resize(256);
            } catch (const std::bad_alloc&) {
                return -4;
            }
            exp_lut(table.data(), -8);
            const RgbeSource in{static_cast<const uint8_t*>(src), 4 * int64_t(g.srcW), g.srcW,
                                table.data()};
            resample_to_rgbe(g, in, static_cast<uint8_t*>(dst));
            break;
        }
        case SampleMode::F32ToRgbe: {
            // Red, green and blue are samples 0, 1 and 2; a grey image gives
            // all three from sample 0. Two samples per pixel would put
            // sample 2 in the next pixel (past the end of the image for the
            // last one), so they follow the three-sample rule instead.
            const int64_t spp = g.spp;
            FloatSource in{static_cast<const float*>(src), g.srcStride, spp, {0, 1, 2}};
            if (spp < 3) {
                in.pos[0] = 0;
                in.pos[1] = (spp - 1) / 2;
                in.pos[2] = spp - 1;
            }
            resample_to_rgbe(g, in, static_cast<uint8_t*>(dst));
            break;
        }
    }
    return g.dstH - 1;
}

// Gaussian weights by tap offset d = -reach..reach, reach never beyond what
// an image of the given size can use; the weight of an offset does not
// depend on how many taps are kept, so the result is that of the full kernel.
std::vector<float> gauss_kernel(int64_t radius, int64_t reach) {
    std::vector<float> w(size_t(2 * reach + 1));
    const double inv = 1.0 / double(radius);
    for (int64_t d = -reach; d <= reach; ++d) {
        const double t = double(d) * inv;
        const double t2 = t * t;
        w[size_t(d + reach)] = float(std::exp(-2.0 * t2));
    }
    return w;
}

inline uint8_t blur_byte(float acc, float wsum) {
    if (!(wsum > 0.0f)) return 0;
    const float q = acc / wsum;
    return q > 0.0f ? (q < 255.0f ? uint8_t(q) : 255) : 0;
}

// One pass over `lines` lines of `len` pixels: element i of line n lies at
// base + n x lineStep + i x step. Taps outside the line are skipped and the
// remaining weights renormalise, accumulated in tap order.
void blur_pass(const uint8_t* in, uint8_t* out, int64_t lines, int64_t len, int64_t lineStep,
               int64_t step, const float* w, int64_t radius, int64_t reach) {
    for (int64_t n = 0; n < lines; ++n) {
        const uint8_t* li = in + n * lineStep;
        uint8_t* lo = out + n * lineStep;
        for (int64_t j = 0; j < len; ++j) {
            const int64_t first = j - radius < 0 ? 0 : j - radius;
            const int64_t last = j + radius > len - 1 ? len - 1 : j + radius;
            float acc = 0.0f, wsum = 0.0f;
            for (int64_t p = first; p <= last; ++p) {
                const float wk = w[size_t(p - j + reach)];
                acc += wk * float(li[p * step]);
                wsum += wk;
            }
            lo[j * step] = blur_byte(acc, wsum);
        }
    }
}

}  // namespace

extern "C" {

int32_t wq_downsample(int32_t srcW, int32_t srcH, int32_t srcStride, int32_t dstW, int32_t dstH,
                      int32_t dstStride, int32_t samplesPerPixel, int32_t code, const void* src,
                      void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!src || !dst) return 0;
    if (dstH < 2 || dstW < 2 || dstW > srcW || dstH > srcH) return 0;
    SampleMode mode;
    switch (code) {
        case WQ_SAMPLES_U8:
            mode = SampleMode::U8;
            break;
        case WQ_SAMPLES_U16:
            mode = *static_cast<const uint8_t*>(dst) == kWqDownsampleTo8BitMark
                       ? SampleMode::U16ToU8
                       : SampleMode::U16;
            break;
        case WQ_SAMPLES_RGBE:
            mode = SampleMode::Rgbe;
            break;
        case WQ_SAMPLES_F32_TO_RGBE:
            mode = SampleMode::F32ToRgbe;
            break;
        case WQ_SAMPLES_F32:
            mode = SampleMode::F32;
            break;
        default:
            return 0;
    }
    const Geometry g{srcW, srcH, dstW, dstH, srcStride, dstStride, samplesPerPixel};
    if (mode != SampleMode::Rgbe) {
        if (samplesPerPixel < 1) return 0;
        if (int64_t(srcStride) < int64_t(srcW) * samplesPerPixel) return 0;
        if (mode != SampleMode::F32ToRgbe && int64_t(dstStride) < int64_t(dstW) * samplesPerPixel)
            return 0;
    }
    return downsample(g, mode, src, dst);
}

int32_t wq_upsample(int32_t dstW, int32_t dstH, int32_t srcW, int32_t srcH, int32_t channels,
                    int32_t typeCode, int32_t wrap, const float* src, float* dst) {
    if (typeCode != WQ_SAMPLES_F32_TO_RGBE) return -2;
    if (dstH < 1 || !src || !dst || dstW < 1 || channels < 1) return 0;
    // Every destination pixel reads source pixel (x / 2, y / 2).
    if (int64_t(srcW) < (int64_t(dstW) + 1) / 2 || int64_t(srcH) < (int64_t(dstH) + 1) / 2)
        return 0;
    const int64_t c = channels, sw = srcW, sh = srcH, rowLen = sw * c;
    for (int64_t y = 0; y < dstH; ++y) {
        const int64_t cy = y >> 1;
        const int64_t uy = cy > 0 ? cy - 1 : cy;
        const int64_t dy = cy + 1 < sh ? cy + 1 : cy;
        const float* rc = src + cy * rowLen;
        const float* ru = src + uy * rowLen;
        const float* rd = src + dy * rowLen;
        float* out = dst + y * int64_t(dstW) * c;
        for (int64_t x = 0; x < dstW; ++x) {
            const int64_t cx = x >> 1;
            const int64_t lx = cx > 0 ? cx - 1 : (wrap ? sw - 1 : cx);
            const int64_t rx = cx + 1 < sw ? cx + 1 : (wrap ? 0 : cx);
            const int64_t oc = cx * c, ol = lx * c, orr = rx * c;
            for (int64_t k = 0; k < c; ++k) {
                const float C = rc[oc + k], L = rc[ol + k], R = rc[orr + k];
                const float U = ru[oc + k], D = rd[oc + k];
                const float UL = ru[ol + k], UR = ru[orr + k];
                const float DL = rd[ol + k], DR = rd[orr + k];
                double v;
                if (!(x & 1) && !(y & 1)) {
                    const float s4 = L + R + U + D;
                    const float d4 = UL + UR + DL + DR;
                    v = 0.5626 * double(C) + 0.09375 * double(s4) + 0.0156 * double(d4);
                } else if (!(y & 1)) {
                    const float s2 = C + R;
                    const float s4 = U + UR + D + DR;
                    v = 0.375 * double(s2) + 0.0625 * double(s4);
                } else if (!(x & 1)) {
                    const float s2 = C + D;
                    const float s4 = L + R + DL + DR;
                    v = 0.375 * double(s2) + 0.0625 * double(s4);
                } else {
                    const float s4 = C + R + D + DR;
                    v = 0.25 * double(s4);
                }
                out[x * c + k] = float(v);
            }
        }
    }
    return dstH;
}

int32_t wq_downtower(int32_t radius, int32_t width, int32_t height, int32_t bytesPerPixel,
                     int32_t bitsPerSample, void* /*unused*/, const uint8_t* src, uint8_t* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!src || !dst || width < 1 || height < 1) return -1;
    const int64_t w = width, h = height, n = w * h;
    const int64_t r = radius;
    std::vector<float> kernel;
    std::vector<uint8_t> scratch;
    int64_t reach = 0;
    if (r > 0) {
        // Taps farther than the image's longer side never fall inside it.
        reach = r < (w > h ? w : h) - 1 ? r : (w > h ? w : h) - 1;
        try {
            kernel = gauss_kernel(r, reach);
            scratch.resize(size_t(n));
        } catch (const std::bad_alloc&) {
            return -4;
        }
    }
    if (bitsPerSample != 8 || bytesPerPixel != 1) return -2;
    if (r <= 0) {
        // A radius of 0 leaves nothing to blur (the kernel would divide by it).
        if (src != dst) std::memmove(dst, src, size_t(n));
        return height;
    }
    blur_pass(src, scratch.data(), h, w, w, 1, kernel.data(), r, reach);
    blur_pass(scratch.data(), dst, w, h, 1, w, kernel.data(), r, reach);
    return height;
}

}  // extern "C"
