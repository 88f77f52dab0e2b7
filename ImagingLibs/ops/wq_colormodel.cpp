// Colour-model conversions. The float and double steps are pinned one by one
// because the colour adjustments and the operators index tables with the
// results: a different rounding moves a pixel to a neighbouring table entry.
#include "wq_colormodel.h"

#include <cstring>

namespace {

inline float max3(float r, float g, float b) {
    float m = g > r ? g : r;
    return b > m ? b : m;
}
inline float min3(float r, float g, float b) {
    float m = g < r ? g : r;
    return b < m ? b : m;
}

// Hue in 0..1 from the sextant formula; red is tested first, then green.
inline float hue_of(float r, float g, float b, float mx, float d) {
    // Needs d > 0. Comparing floats for equality is exact here, because mx is a copy of one of the
    // three channels.
    float h;
    if (r == mx)
        h = (g - b) / d;
    else if (g == mx)
        h = (b - r) / d + 2.0f;
    else
        h = (r - g) / d + 4.0f;
    h = h / 6.0f;
    // Negative only when red is the maximum and blue exceeds green: (1, 0, 0.5) gives -0.5 / 6 =
    // -0.083, which becomes 0.917.
    if (h < 0.0f) h += 1.0f;
    if (h > 1.0f) h -= 1.0f;
    return h;
}

// Corrects by at most one turn: -0.1 becomes 0.9 and 1.2 becomes 0.2, but 2.5 only 1.5. Exactly 1
// stays 1.
inline float wrap_once(float t) {
    if (t < 0.0f) t += 1.0f;
    if (t > 1.0f) t -= 1.0f;
    return t;
}

// Piecewise ramp over the hue circle: rising from p to q up to 1/6, q up to 1/2, falling up to
// 2/3, then p. With p = 0 and q = 1, t = 0.1 gives 0.6.
inline float hsl_channel(float p, float q, float t) {
    const float t2 = t + t;
    const float t3 = t + t2;
    // Six times t, built by additions in this order; a single multiplication could round
    // differently and move a value across a branch limit.
    const float t6 = ((t + t3) + t) + t;
    if (t6 < 1.0f) return (q - p) * t6 + p;
    if (t2 < 1.0f) return q;
    if (t3 < 2.0f) return float((4.0 - double(t6)) * (double(q) - double(p)) + double(p));
    return p;
}

// The hexcone of HSV: sextant i of hue h with saturation s and value v.
inline void hexcone(float h, float s, float v, float* rgb) {
    const float h6 = 6.0f * h;
    int i;
    float f;
    if (h6 >= 6.0f) {  // h = 1 is the colour of h = 0
        // With f = 1, q falls to p, so the last sextant ends in (v, p, p), the colour that sextant
        // 0 starts with.
        i = 5;
        f = 1.0f;
    } else if (h6 >= 0.0f) {
        i = int(h6);
        f = h6 - float(i);
    } else {  // outside the contract (negative or NaN hue): a defined colour
        i = 0;
        f = 0.0f;
    }
    // p is the lowest channel, q falls from v to p and t rises from p to v within a sextant. Even
    // sextants use t and odd ones q, which keeps the colour continuous from one sextant to the
    // next.
    const float p = float((1.0 - double(s)) * double(v));
    const float q = v - (v - p) * f;
    const float t = (v - p) * f + p;
    switch (i) {
        case 0:
            rgb[0] = v;
            rgb[1] = t;
            rgb[2] = p;
            break;
        case 1:
            rgb[0] = q;
            rgb[1] = v;
            rgb[2] = p;
            break;
        case 2:
            rgb[0] = p;
            rgb[1] = v;
            rgb[2] = t;
            break;
        case 3:
            rgb[0] = p;
            rgb[1] = q;
            rgb[2] = v;
            break;
        case 4:
            rgb[0] = t;
            rgb[1] = p;
            rgb[2] = v;
            break;
        default:
            rgb[0] = v;
            rgb[1] = p;
            rgb[2] = q;
            break;
    }
}

// The first index is the colorSpace that getRGB_to_from_XYZ checks against 0..2; a further space
// needs a row in both tables and a wider check there.
const float kToXYZ[3][9] = {
    {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f, 0.0721750f, 0.0193339f, 0.1191920f,
     0.9503041f},
    {0.5767309f, 0.1855540f, 0.1881852f, 0.2973769f, 0.6273491f, 0.0752741f, 0.0270343f, 0.0706872f,
     0.9911085f},
    {0.7976749f, 0.1351917f, 0.0313534f, 0.2880402f, 0.7118741f, 0.0000857f, 0.0f, 0.0f,
     0.8252100f},
};
const float kFromXYZ[3][9] = {
    {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f, 0.0415560f, 0.0556434f,
     -0.2040259f, 1.0572252f},
    {2.0413690f, -0.5649464f, -0.3446944f, -0.9692660f, 1.8760108f, 0.0415560f, 0.0134474f,
     -0.1183897f, 1.0154096f},
    {1.3459433f, -0.2556075f, -0.0511118f, -0.5445989f, 1.5081673f, 0.0205351f, 0.0f, 0.0f,
     1.2118128f},
};

}  // namespace

extern "C" {

int32_t rgb2hsl_norm(const float* rgb, float* hsl) {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float mx = max3(r, g, b);
    const float mn = min3(r, g, b);
    const float l = 0.5f * (mx + mn);
    hsl[2] = l;
    const float d = mx - mn;
    // Grey has no hue, and hue_of would divide by zero, so hue and saturation are set to 0.
    if (d == 0.0f) {
        hsl[0] = 0.0f;
        hsl[1] = 0.0f;
        return 1;
    }
    // Matters most near white, where the denominator is small: (1, 1, 0.99) gives 0.01 / 0.01001,
    // a saturation of about 0.999.
    const float e = 9.999999747378752e-06f;
    if (l < 0.5f)
        hsl[1] = d / (mx + mn);
    else
        hsl[1] = float(double(d) / (2.0 - double(mx) - double(mn) + double(e)));
    hsl[0] = hue_of(r, g, b, mx, d);
    return 1;
}

int32_t hsl2rgb_norm(const float* hsl, float* rgb) {
    const float h = hsl[0], s = hsl[1], l = hsl[2];
    if (s == 0.0f) {
        rgb[0] = rgb[1] = rgb[2] = l;
        return 1;
    }
    // q is the highest channel level and p the lowest, chosen so that their mean is the lightness.
    // Saturation 1 at lightness 0.5 gives q = 1 and p = 0; hue 0 then puts red on the plateau and
    // leaves green and blue at 0.
    const float q = l <= 0.5f ? float((double(s) + 1.0) * double(l)) : (s + l) - s * l;
    const float p = float(2.0 * double(l) - double(q));
    const float tr = wrap_once(float(double(h) + 0.333333333333));
    const float tg = wrap_once(h);
    const float tb = wrap_once(float(double(h) + (-0.3333333333333)));
    rgb[0] = hsl_channel(p, q, tr);
    rgb[1] = hsl_channel(p, q, tg);
    rgb[2] = hsl_channel(p, q, tb);
    return 1;
}

int32_t rgb2hsv_norm(const float* rgb, float* hsv) {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float mx = max3(r, g, b);
    const float mn = min3(r, g, b);
    hsv[2] = mx;
    // The first test keeps d / mx from dividing by zero, the second keeps hue_of from doing so;
    // black and greys get hue and saturation 0.
    if (mx == 0.0f || mn == mx) {
        hsv[0] = 0.0f;
        hsv[1] = 0.0f;
        return 1;
    }
    const float d = mx - mn;
    hsv[1] = d / mx;
    hsv[0] = hue_of(r, g, b, mx, d);
    return 1;
}

int32_t hsv2rgb_norm(const float* hsv, float* rgb) {
    const float h = hsv[0], s = hsv[1], v = hsv[2];
    // Without saturation the hue is never looked at, so it may hold anything here.
    if (s == 0.0f) {
        rgb[0] = rgb[1] = rgb[2] = v;
        return 1;
    }
    hexcone(h, s, v, rgb);
    return 1;
}

void rgb2hsl(const float* rgb, float* hsl, float maxv) {
    // Written as a negation so that a NaN maxv is refused too.
    if (!(maxv >= 1.0f)) return;
    const float n[3] = {rgb[0] / maxv, rgb[1] / maxv, rgb[2] / maxv};
    rgb2hsl_norm(n, hsl);
}

// Scales without clamping, so a saturation above 1 can give channels below 0 or above maxv;
// adjustImageLevels_tile clamps them afterwards.
void hsl2rgb(const float* hsl, float* rgb, float maxv) {
    float n[3];
    hsl2rgb_norm(hsl, n);
    rgb[0] = n[0] * maxv;
    rgb[1] = n[1] * maxv;
    rgb[2] = n[2] * maxv;
}

// Expects p and q as hsl2rgb_norm derives them; t is the hue plus 1/3 for red, the hue for green
// and the hue minus 1/3 for blue.
float hue2rgb(float p, float q, float t) {
    return hsl_channel(p, q, wrap_once(t));
}

int32_t rgb2ybr(const float* rgb, float* ybr) {
    // Sums run in double and are rounded once per output. The luma weights add up to 1 and each
    // chroma row to 0, so a grey keeps its value as Y and gets chroma of practically 0.
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    ybr[0] = float(0.587 * g + 0.299 * r + 0.114 * b);
    ybr[1] = float(-0.1687 * r - 0.3313 * g + 0.5 * b);
    ybr[2] = float(0.5 * r - 0.4187 * g - 0.0813 * b);
    return 1;
}

int32_t ybr2rgb(const float* ybr, float* rgb) {
    const double y = ybr[0], cb = ybr[1], cr = ybr[2];
    float c[3] = {float(y + 1.402 * cr), float(y - 0.34414 * cb - 0.71414 * cr),
                  float(y + 1.772 * cb)};
    for (int i = 0; i < 3; ++i) rgb[i] = c[i] < 0.0f ? 0.0f : c[i];
    return 1;
}

void kelvin2XYZ(int32_t kelvin, float* xyz) {
    const float k = float(kelvin);
    const float k2 = k * k;
    const float k3 = k2 * k;
    double a, b, c, d;
    // The chromaticity x is a cubic in 1 / kelvin with one coefficient set up to 7000 K and
    // another above. For 6500 K, x is about 0.3128 and y about 0.3292, giving X = 0.950 and Z =
    // 1.088.
    if (kelvin <= 7000) {
        a = -4.607;
        b = 2.9678;
        c = 0.09911;
        d = 0.244063;
    } else {
        a = -2.0064;
        b = 1.9018;
        c = 0.24748;
        d = 0.23704;
    }
    const float x = float(1e9 / double(k3) * a + 1e6 / double(k2) * b + 1e3 / double(k) * c + d);
    const float x2 = x * x;
    const float y = float(2.87 * double(x) - 3.0 * double(x2) - 0.275);
    if (y == 0.0f) return;
    xyz[0] = x / y;
    xyz[1] = 1.0f;
    xyz[2] = (1.0f - x - y) / y;
}

int32_t getRGB_to_from_XYZ(int32_t colorSpace, float* toXYZ, float* fromXYZ) {
    // An unknown index also returns 1, so the result does not tell whether anything was written.
    // Either pointer may be null when only one matrix is wanted.
    if (colorSpace < 0 || colorSpace > 2) return 1;
    if (toXYZ) std::memcpy(toXYZ, kToXYZ[colorSpace], sizeof kToXYZ[0]);
    if (fromXYZ) std::memcpy(fromXYZ, kFromXYZ[colorSpace], sizeof kFromXYZ[0]);
    return 1;
}

}  // extern "C"
