/*
 * Turns slider settings into a square of 8-bit brush strengths and packs it into a map with the
 * numbers that go with it. maskInfo calls stamp, which takes its reach from radius and its
 * fall-off from softnessFactor and exponent. Nothing is kept between calls.
 */
#include "BrushStamp.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace brushstamp {

// Grows with the square root of the pixel count: 1,000,000 pixels at size 50 give 1000 * 0.125 + 4
// = 129, halved and cut to 64.
int radius(int previewSize, float size) {
    const float factor = float(double(size) * 0.25 / 100.0);
    const float rf = std::sqrt(float(previewSize)) * factor + 4.0f;
    return std::max(2, int(rf * 0.5f));
}

float softnessFactor(float softness) {
    return 1.0f - softness / 300.0f;
}

// Softness 0 (b = 1) gives 6, or 4 with edges; softness 100 (b = 2/3) gives about 2, or 3.
float exponent(float b, bool detectEdges) {
    const float g = b > 0 ? 2.0f * (1.0f / b - 1.0f) : 0.0f;
    return detectEdges ? 4.0f - g : 6.0f - 4.0f * g;
}

QByteArray stamp(const Settings& s, int* radiusOut) {
    if (s.previewSize <= 0) return {};
    const int r = radius(s.previewSize, s.size);
    const float p = exponent(softnessFactor(s.softness), s.detectEdges);
    const int side = 2 * r + 1;
    QByteArray out;
    try {
        out = QByteArray(qint64(side) * side, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const double scale = double(s.opacity) / 100.0 * 255.0;
    for (int i = -r; i <= r; ++i) {
        for (int k = -r; k <= r; ++k) {
            const double d = s.shape == 1 ? double(std::max(std::abs(i), std::abs(k)))
                                          : std::sqrt(double(i * i + k * k));
            if (s.shape != 1 && d > r) continue;
            // The centre gets the full scale, and a point at d = r gets 0.
            const double v = std::max(0.0, 1.0 - std::pow(d / r, double(p))) * scale;
            out[(i + r) * side + (k + r)] = char(quint8(std::clamp(int(v), 0, 255)));
        }
    }
    if (radiusOut) *radiusOut = r;
    return out;
}

QVariantMap maskInfo(const Settings& s) {
    int r = 0;
    const QByteArray data = stamp(s, &r);
    if (data.isEmpty()) return {};
    return {{"BrushToolMaskData", data},
            {"BrushRadius", r},
            {"BrushShape", s.shape},
            {"BrushSoftnessFactor", softnessFactor(s.softness)},
            {"BrushSensitivityFactor", float(double(s.sensitivity) * 0.7 + 10.0)},
            {"NeedsDetectEdges", s.detectEdges ? 1 : 0}};
}

}  // namespace brushstamp
