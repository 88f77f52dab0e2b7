#include "BatchUtils.h"

#include <cmath>

#include "AppPaths.h"

namespace batchtool {

float BatchUtils::hermiteInterpolate(float x, const std::vector<float>& points,
                                     const std::vector<float>& slopes) {
    const int n = int(points.size() / 2);
    if (int(slopes.size()) != n || n < 2) {
        AppPaths::logLine(QStringLiteral("inconsistent input in hermiteInterpolate"));
        return 0.0f;
    }
    int k = 0;
    if (n >= 3) {
        for (int j = n - 2; j >= 1; --j)
            if (x >= points[size_t(2 * j)]) {
                k = j;
                break;
            }
    } else {
        k = n - 2;
    }
    const float xk = points[size_t(2 * k)], yk = points[size_t(2 * k + 1)];
    const float xk1 = points[size_t(2 * k + 2)], yk1 = points[size_t(2 * k + 3)];
    const float h = xk1 - xk;
    const float t = (x - xk) / h;
    const float t2 = t * t;
    const float t3 = t * t2;
    const float h00 = float(2.0 * t3 - 3.0 * t2 + 1.0);
    const float h10 = float(double(t3) - 2.0 * t2 + t);
    const float h01 = float(3.0 * t2 - 2.0 * t3);
    const float h11 = t3 - t2;
    float r = h10 * h * slopes[size_t(k)];
    r += h00 * yk;
    r += h01 * yk1;
    r += h11 * h * slopes[size_t(k + 1)];
    return r;
}

std::vector<uint16_t> BatchUtils::getContrastCurveLUT(const float v[4]) {
    const float a = v[0], b = v[1], c = v[2], d = v[3];
    auto lerp = [](float p, float q, float t) { return p + (q - p) * t; };
    float x[5], y[5];
    x[0] = 0.0f;
    y[0] = 0.0f;
    if (a == 0.0f && b == 0.0f) {
        x[1] = y[1] = 0.25f;
    } else {
        x[1] = float(0.16 * a) + float(0.2 * b);
        const float s = a + b;
        y[1] = lerp(x[1], float(0.02 * s), std::fmin(1.0f, 4.0f * s));
    }
    x[2] = float(0.5 + 0.125 * b) - float(0.125 * c);
    y[2] = 0.5f;
    if (c == 0.0f && d == 0.0f) {
        x[3] = y[3] = 0.75f;
    } else {
        x[3] = 1.0f - (float(0.16 * d) + float(0.2 * c));
        const float s = c + d;
        y[3] = lerp(x[3], 1.0f - float(0.02 * s), std::fmin(1.0f, 3.0f * s));
    }
    x[4] = 1.0f;
    y[4] = 1.0f;
    float delta[4];
    delta[0] = y[1] / x[1];
    delta[1] = (0.5f - y[1]) / (x[2] - x[1]);
    delta[2] = (y[3] - 0.5f) / (x[3] - x[2]);
    delta[3] = (1.0f - y[3]) / (1.0f - x[3]);
    float m[5];
    m[0] = delta[0];
    m[1] = (delta[0] + delta[1]) / 2.0f;
    m[2] = (delta[1] + delta[2]) / 2.0f;
    m[3] = (delta[2] + delta[3]) / 2.0f;
    m[4] = delta[3];
    for (int k = 0; k < 4; ++k)
        if (delta[k] == 0.0f) m[k] = m[k + 1] = 0.0f;
    float alpha[4], beta[4];
    for (int k = 0; k < 4; ++k) {
        alpha[k] = m[k] / delta[k];
        beta[k] = m[k + 1] / delta[k];
    }
    for (int k = 0; k < 4; ++k) {
        const float sum = float(double(alpha[k]) * alpha[k] + double(beta[k]) * beta[k]);
        if (sum > 9.0f) {
            const float tau =
                float(3.0 / std::sqrt(double(alpha[k]) * alpha[k] + double(beta[k]) * beta[k]));
            m[k] = tau * alpha[k] * delta[k];
            m[k + 1] = tau * beta[k] * delta[k];
        }
    }
    const std::vector<float> points = {x[0], y[0], x[1], y[1], x[2], y[2], x[3], y[3], x[4], y[4]};
    const std::vector<float> slopes = {m[0], m[1], m[2], m[3], m[4]};
    std::vector<uint16_t> table(65537);
    for (int i = 0; i <= 65536; ++i) {
        const float xi = float(i) / 65535.0f;
        float yi = hermiteInterpolate(xi, points, slopes);
        if (!(yi >= 0.0f)) yi = 0.0f;  // also a value that is not a number
        if (yi > 1.0f) yi = 1.0f;
        table[size_t(i)] = uint16_t(int(yi * 65535.0f));
    }
    return table;
}

QString BatchUtils::customSettingRootNameForMethod(int method) {
    switch (method) {
        case 1:
            return QStringLiteral("Zizudir Evoziviz");
        case 2:
            return QStringLiteral("Zode Zidezivava");
        case 3:
            return QStringLiteral("Devareze Rivudorid");
        case 4:
            return QStringLiteral("Ravu Radedovo");
        case 10:
            return QStringLiteral("Fusion/Natural");
        case 11:
            return QStringLiteral("Fusion/Intensive");
        case 15:
            return QStringLiteral("Fusion/Interior");
        default:
            return QString();
    }
}

}  // namespace batchtool
