// Lab conversion. The cube-root exponent is 0.33333, not 1/3, and the
// thresholds are those the fusion's code tables were tuned with; a "cleaner"
// constant would move 8-bit codes after a round trip.
#include "wq_lab.h"

#include <cmath>

namespace {

constexpr float kXn = 0.95047f;
constexpr float kZn = 1.08883f;
constexpr float kEpsilon = 0.008856f;
constexpr float kKappa = 903.3f;  // 903.2999877929688 as float32

float f_lab(float t) {
    if (t > kEpsilon) return float(std::pow(double(t), 0.33333));
    return float((double(kKappa * t) + 16.0) / 116.0);
}

float finv_lab(float f) {
    const float f3 = f * f * f;
    if (f3 > kEpsilon) return f3;
    return float((116.0 * double(f) - 16.0) / double(kKappa));
}

}  // namespace

extern "C" {

void rgb2Lab(int32_t direct, const float* rgb, const float* table, const int32_t* codes,
             float* lab) {
    double r, g, b;
    if (direct) {
        r = rgb[0];
        g = rgb[1];
        b = rgb[2];
    } else {
        r = table[codes[0]];
        g = table[codes[1]];
        b = table[codes[2]];
    }
    const float x = float(0.5767309 * r + 0.185554 * g + 0.1881852 * b);
    const float y = float(0.2973769 * r + 0.6273491 * g + 0.0752741 * b);
    const float z = float(0.0270343 * r + 0.0706872 * g + 0.9911085 * b);
    const float fx = f_lab(x / kXn);
    const float fy = f_lab(y);
    const float fz = f_lab(z / kZn);
    lab[0] = float(116.0 * double(fy) - 16.0);
    lab[1] = 500.0f * (fx - fy);
    lab[2] = 200.0f * (fy - fz);
}

void Lab2rgb(int32_t toFloat, const float* lab, float* rgb, int32_t maxCode, const int32_t* table,
             int32_t* codes) {
    const float l = lab[0];
    const float fy = float((double(l) + 16.0) / 116.0);
    const float fx = float(double(lab[1]) / 500.0 + double(fy));
    const float fz = float(double(fy) - double(lab[2]) / 200.0);
    const float xr = finv_lab(fx);
    const float zr = finv_lab(fz);
    const float yr = l > 7.999625f ? fy * fy * fy : float(double(l) / double(kKappa));
    const double x = double(kXn * xr);
    const double y = double(yr);
    const double z = double(kZn * zr);
    const float c[3] = {
        float(2.041369 * x - 0.5649464 * y - 0.3446944 * z),
        float(-0.969266 * x + 1.8760108 * y + 0.041556 * z),
        float(0.0134474 * x - 0.1183897 * y + 1.0154096 * z),
    };
    if (toFloat) {
        rgb[0] = c[0];
        rgb[1] = c[1];
        rgb[2] = c[2];
        return;
    }
    for (int i = 0; i < 3; ++i) {
        const double kd = double(float(c[i] * float(maxCode))) + 0.5;
        // Limits taken in double so that a NaN or an out-of-range value never
        // reaches the integer conversion or the table.
        int32_t k;
        if (!(kd >= 0.0))
            k = 0;
        else if (kd >= double(maxCode))
            k = maxCode;
        else
            k = int32_t(kd);
        if (k < 0) k = 0;
        codes[i] = table[k];
    }
}

}  // extern "C"
