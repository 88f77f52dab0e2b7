// HDR noise reduction: the decomposition line, the brightness statistics,
// the chroma and luma passes on a synthetic RGBE image with known noise,
// strengths, edge cases and bad arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "rgbe_rows.h"
#include "wq_colormodel.h"
#include "wq_hdr_noise.h"
#include "wq_rgbe.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(int w, int h, const std::vector<float>& rgb) {
    Bytes out(size_t(w) * h * 4, 0);
    float mn = 0, mx = 0, mean = 0;
    EXPECT_EQ(fbuf2rgbe(w, h, 3, &mn, &mx, &mean, rgb.data(), out.data()), h);
    return out;
}

Bytes grey(int w, int h, float v) {
    return encode(w, h, std::vector<float>(size_t(w) * h * 3, v));
}

// 128 x 64: columns 0..51 a dark region of colour (0.2, 0.15, 0.1) with
// independent 10 % noise per channel; columns 52..127 a smooth grey ramp
// from 2 to 200 (sum of channels), which puts the median well above the
// dark region and the 99th percentile far above the median, as in a merged
// scene. Pixel (0, 0) is black.
constexpr int kW = 128, kH = 64, kDarkCols = 52;
const float kDark[3] = {0.2f, 0.15f, 0.1f};

Bytes scene() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> px(size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &px[(size_t(y) * kW + x) * 3];
            if (x < kDarkCols) {
                for (int c = 0; c < 3; ++c) p[c] = kDark[c] * (1.0f + noise(rng));
            } else {
                const float t = float(x - kDarkCols) / float(kW - 1 - kDarkCols);
                const float v = 2.0f * std::pow(100.0f, t) / 3.0f;
                p[0] = p[1] = p[2] = v;
            }
        }
    px[0] = px[1] = px[2] = 0.0f;
    return encode(kW, kH, px);
}

// Statistics over the inside of the dark region, away from the black pixel
// and the image edge, and farther from the ramp than the decomposition
// reaches (1 + 2 + 4 + 8 + 16 = 31 pixels): near the ramp the coarse
// scales blend the two regions' colours.
struct DarkStats {
    double mean[3]{};
    double chromaSd = 0;  // standard deviation of R / (R + G + B)
    double logLumaSd = 0;
};

DarkStats dark_stats(const Bytes& img) {
    std::vector<double> chroma, logLuma;
    DarkStats s;
    for (int y = 4; y < kH - 4; ++y)
        for (int x = 4; x < kDarkCols - 33; ++x) {
            float rgb[3], ybr[3];
            for (int c = 0; c < 3; ++c) rgb[c] = tvtest::rgbe_value(img, kW, x, y, c);
            for (int c = 0; c < 3; ++c) s.mean[c] += rgb[c];
            chroma.push_back(rgb[0] / (rgb[0] + rgb[1] + rgb[2]));
            rgb2ybr(rgb, ybr);
            logLuma.push_back(std::log(ybr[0]));
        }
    const double n = double(chroma.size());
    for (double& m : s.mean) m /= n;
    auto sd = [n](const std::vector<double>& v) {
        double m = 0, q = 0;
        for (double x : v) m += x;
        m /= n;
        for (double x : v) q += (x - m) * (x - m);
        return std::sqrt(q / n);
    };
    s.chromaSd = sd(chroma);
    s.logLumaSd = sd(logLuma);
    return s;
}

// Runs denoise1 on a copy of img; the input copy is discarded.
Bytes denoised(const Bytes& img, int strength, int32_t* result = nullptr) {
    Bytes in = img, out(img.size(), 0xAB);
    const int32_t r = denoise1(strength, kW, kH, kW * 4, 3, 32, in.data(), out.data());
    if (result) *result = r;
    return r > 0 ? out : img;
}

float strength_factor(int strength) {
    if (strength == 100) return 0.4f;
    const float diff = float(strength - 100);
    return strength < 100 ? float(0.4 + 0.004 * diff) : float(0.4 + 0.012 * diff);
}

TEST(SmoothLine, MirroredNeighboursWithHoles) {
    struct Case {
        int stride, n, step;
        std::vector<float> src, want;
    };
    const Case cases[] = {
        // 2 x src[i] + src[i - 1] + src[i + 1], ends mirrored.
        {1, 4, 1, {1, 2, 3, 4}, {6, 8, 12, 14}},
        // step 2: index -2 -> 2, -1 -> 1, 4 -> 2, 5 -> 1.
        {1, 4, 2, {1, 2, 3, 4}, {8, 10, 10, 12}},
        // A column: every second sample of the source.
        {2, 3, 1, {1, 9, 2, 9, 4, 9}, {6, 9, 12}},
        // step 0: four times the sample.
        {1, 2, 0, {1, 2}, {4, 8}},
    };
    for (const Case& c : cases) {
        std::vector<float> dst(size_t(c.n), -1.0f);
        smooth_line(dst.data(), c.src.data(), c.stride, c.n, c.step);
        EXPECT_EQ(dst, c.want) << "n " << c.n << " step " << c.step;
    }
    // Too short for the step, or no buffer: nothing is written.
    std::vector<float> src{1, 2, 3}, dst(3, -1.0f);
    smooth_line(dst.data(), src.data(), 1, 3, 2);
    EXPECT_EQ(dst, std::vector<float>(3, -1.0f));
    smooth_line(dst.data(), src.data(), 1, 3, -1);
    EXPECT_EQ(dst, std::vector<float>(3, -1.0f));
    smooth_line(nullptr, src.data(), 1, 3, 1);
    smooth_line(dst.data(), nullptr, 1, 3, 1);
}

TEST(HdrStats, WorkedValuesOfATwoLevelImage) {
    // 60 pixels of grey 1 and 40 of grey 4: every percentile below the
    // median falls in the first bin, the 99th in the last.
    const int w = 10, h = 10;
    std::vector<float> px(size_t(w) * h * 3, 1.0f);
    for (size_t i = 60 * 3; i < px.size(); ++i) px[i] = 4.0f;
    const Bytes img = encode(w, h, px);
    float s[6] = {};
    const float x = 0.4f / 300.0f;
    ASSERT_EQ(hdr_stats(nullptr, w, h, 0, 0, 0, x, img.data(), s), 1);
    const double top = 65535.0 / 65536.0;
    const double lh = std::log(3.0), hh = std::log(12.0), ly = 0.0, hy = std::log(4.0);
    const double p99h = lh + (hh - lh) * top, p99y = ly + (hy - ly) * top;
    EXPECT_NEAR(s[0], lh, 1e-4);
    EXPECT_NEAR(s[1], lh + 0.5 * (p99h - lh), 1e-4);
    EXPECT_NEAR(s[2], 0.0, 1e-4);
    EXPECT_NEAR(s[3], 0.0, 1e-4);
    EXPECT_NEAR(s[4], p99y, 1e-4);
    EXPECT_NEAR(s[5], p99y * (x * 2.0 * (hy - ly)), 1e-6);
}

TEST(HdrStats, EmptyRangesAndBadArguments) {
    float s[6] = {7, 7, 7, 7, 7, 7};
    const Bytes flat = grey(8, 8, 2.0f);
    EXPECT_EQ(hdr_stats(nullptr, 8, 8, 0, 0, 0, 0.001f, flat.data(), s), -3);
    for (float v : s) EXPECT_EQ(v, 7.0f) << "stats are written only on success";
    EXPECT_EQ(hdr_stats(nullptr, 8, 8, 0, 0, 0, 0.001f, nullptr, s), -1);
    EXPECT_EQ(hdr_stats(nullptr, 8, 8, 0, 0, 0, 0.001f, flat.data(), nullptr), -1);
    EXPECT_EQ(hdr_stats(nullptr, -1, 8, 0, 0, 0, 0.001f, flat.data(), s), -1);
}

TEST(HdrNoise, LowersChromaNoiseAndKeepsTheMeanColour) {
    const Bytes img = scene();
    const DarkStats before = dark_stats(img);
    ASSERT_GT(before.chromaSd, 0.02);
    for (int strength : {50, 99, 100, 140, 150}) {
        SCOPED_TRACE(strength);
        int32_t r = 0;
        const Bytes out = denoised(img, strength, &r);
        ASSERT_EQ(r, kH);
        const DarkStats after = dark_stats(out);
        EXPECT_LT(after.chromaSd, 0.6 * before.chromaSd);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(after.mean[c], before.mean[c], 0.02 * kDark[c]);
        // The black pixel stays black, through the luma pass too.
        const tvtest::RgbePixel p = tvtest::rgbe_at(out, kW, 0, 0);
        EXPECT_EQ(p.r | p.g | p.b | p.e, 0);
    }
}

TEST(HdrNoise, LumaPassFromStrength100On) {
    const Bytes img = scene();
    const double chromaOnly = dark_stats(denoised(img, 99)).logLumaSd;
    const double weak = dark_stats(denoised(img, 100)).logLumaSd;
    const double strong = dark_stats(denoised(img, 140)).logLumaSd;
    EXPECT_LT(weak, 0.9 * chromaOnly);
    EXPECT_LT(strong, 0.7 * chromaOnly);
    EXPECT_LT(strong, weak);
}

TEST(HdrNoise, StrengthOutsideTheRangeCountsAs100) {
    const Bytes img = scene();
    const Bytes at100 = denoised(img, 100);
    EXPECT_EQ(denoised(img, 0), at100);
    EXPECT_EQ(denoised(img, 200), at100);
    EXPECT_EQ(denoised(img, -5), at100);
    EXPECT_NE(denoised(img, 99), at100);
    EXPECT_NE(denoised(img, 101), at100);
}

TEST(HdrNoise, ChromaPassKeepsBrightPixelsExactly) {
    // Below strength 100 only the chroma pass runs, without the fade: every
    // pixel whose sum reaches lo keeps its four bytes (the re-encoding of a
    // stored pixel is exact), as most of the ramp does.
    const Bytes img = scene();
    float s[6];
    ASSERT_EQ(hdr_stats(nullptr, kW, kH, 0, 0, 0, strength_factor(99) / 300.0f, img.data(), s), 1);
    const float lo = std::exp(s[0]);
    const Bytes out = denoised(img, 99);
    int kept = 0, changed = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float sum = 0;
            for (int c = 0; c < 3; ++c) sum += tvtest::rgbe_value(img, kW, x, y, c);
            const tvtest::RgbePixel a = tvtest::rgbe_at(img, kW, x, y);
            const tvtest::RgbePixel b = tvtest::rgbe_at(out, kW, x, y);
            const bool same = a.r == b.r && a.g == b.g && a.b == b.b && a.e == b.e;
            if (sum >= lo) {
                EXPECT_TRUE(same) << x << "," << y;
                ++kept;
            } else {
                changed += !same;
            }
        }
    EXPECT_GE(kept, (kW - kDarkCols) * kH / 2);
    EXPECT_GT(changed, kDarkCols * kH / 2);

    // In strong mode the fade reaches up to hi: pixels between lo and hi
    // move towards the denoised colour, those from hi on keep their bytes.
    const float f = strength_factor(140);
    ASSERT_EQ(hdr_stats(nullptr, kW, kH, 0, 0, 0, f / 300.0f, img.data(), s), 1);
    const float slo = std::exp(s[0]), shi = std::exp(s[1]);
    std::vector<float> work(size_t(kW) * kH * 5);
    Bytes strong(img.size());
    ASSERT_EQ(
        denoise_chroma(1, kW, kH, 0, 0, 32, f, slo, shi, work.data(), img.data(), strong.data()),
        kH);
    int keptAboveHi = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float sum = 0;
            for (int c = 0; c < 3; ++c) sum += tvtest::rgbe_value(img, kW, x, y, c);
            if (sum < shi) continue;
            const tvtest::RgbePixel a = tvtest::rgbe_at(img, kW, x, y);
            const tvtest::RgbePixel b = tvtest::rgbe_at(strong, kW, x, y);
            EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.e == b.e) << x << "," << y;
            ++keptAboveHi;
        }
    EXPECT_GT(keptAboveHi, 0);
}

TEST(HdrNoise, WeakLumaPassLeavesBrightAreasAlone) {
    // At strength 100 the luma pass thresholds only where the smoothed
    // log-luma lies below s2; the bright ramp comes back from the
    // decomposition unchanged apart from rounding.
    const Bytes img = scene();
    float s[6];
    ASSERT_EQ(hdr_stats(nullptr, kW, kH, 0, 0, 0, 0.4f / 300.0f, img.data(), s), 1);
    std::vector<float> work(size_t(kW) * kH * 5);
    Bytes chroma(img.size());
    ASSERT_EQ(denoise_chroma(0, kW, kH, 0, 0, 32, 0.4f, std::exp(s[0]), std::exp(s[1]), work.data(),
                             img.data(), chroma.data()),
              kH);
    const Bytes both = denoised(img, 100);
    for (int y = 0; y < kH; ++y)
        for (int x = kDarkCols + 4; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const float a = tvtest::rgbe_value(chroma, kW, x, y, c);
                const float b = tvtest::rgbe_value(both, kW, x, y, c);
                ASSERT_NEAR(b, a, 0.01f * a) << x << "," << y;
            }
}

TEST(HdrNoise, NothingChangesWhereTheFilterCannotRun) {
    struct Case {
        const char* what;
        int strength, w, h, bits;
        int32_t want;
        bool flat;
    };
    const Case cases[] = {
        {"uniform image", 100, 40, 40, 32, -3, true},
        {"uniform image, chroma only", 60, 40, 40, 32, -3, true},
        {"16 bits, chroma only", 99, 40, 40, 16, 0, false},
        {"16 bits with the luma pass", 100, 40, 40, 16, -2, false},
        {"16 bits, strength counted as 100", 0, 40, 40, 16, -2, false},
        {"31 columns", 100, 31, 40, 32, 0, false},
        {"31 rows", 140, 40, 31, 32, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> px(size_t(c.w) * c.h * 3, 3.0f);
        if (!c.flat)
            for (size_t i = 0; i < px.size(); ++i) px[i] = 0.1f + float(i % 17) * 0.05f;
        const Bytes img = encode(c.w, c.h, px);
        Bytes in = img, out(img.size(), 0xAB);
        EXPECT_EQ(denoise1(c.strength, c.w, c.h, 0, 3, c.bits, in.data(), out.data()), c.want);
        EXPECT_EQ(in, img);
        EXPECT_EQ(out, Bytes(img.size(), 0xAB));
    }
}

TEST(HdrNoise, PassesReportTheirFormatsAndArguments) {
    const Bytes img = scene();
    std::vector<float> work(size_t(kW) * kH * 5);
    Bytes out(img.size(), 0xAB);
    EXPECT_EQ(denoise_chroma(0, kW, kH, 0, 0, 16, 0.4f, 1, 2, work.data(), img.data(), out.data()),
              0);
    EXPECT_EQ(
        denoise_lumin(0, kW, kH, 0, 0, 16, 0, 0, 1, 0.1f, work.data(), img.data(), out.data()), -2);
    EXPECT_EQ(out, Bytes(img.size(), 0xAB));
    EXPECT_EQ(denoise_chroma(0, kW, kH, 0, 0, 32, 0.4f, 1, 2, nullptr, img.data(), out.data()), -1);
    EXPECT_EQ(denoise_lumin(0, kW, kH, 0, 0, 32, 0, 0, 1, 0.1f, work.data(), nullptr, out.data()),
              -1);
    Bytes in = img;
    EXPECT_EQ(denoise1(100, kW, kH, 0, 3, 32, nullptr, out.data()), -1);
    EXPECT_EQ(denoise1(100, kW, kH, 0, 3, 32, in.data(), nullptr), -1);
    EXPECT_EQ(denoise1(100, -kW, kH, 0, 3, 32, in.data(), out.data()), -1);
    EXPECT_EQ(denoise1(100, kW, -1, 0, 3, 32, in.data(), out.data()), -1);
    // One buffer as both input and output: the output is scratch.
    EXPECT_EQ(denoise1(100, kW, kH, 0, 3, 32, in.data(), in.data()), -1);
    EXPECT_EQ(denoise_chroma(0, kW, kH, 0, 0, 32, 0.4f, 1, 2, work.data(), in.data(), in.data()),
              -1);
    EXPECT_EQ(in, img);
}

TEST(HdrNoise, StrongLumaPassWithoutRoomAboveTheMedianStaysFinite) {
    // Most pixels share one brightness, so the median and the 99th
    // percentile of the log-luma coincide; the threshold ramp above the
    // median has no width there and must not turn into infinities.
    const int w = 40, h = 40;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.01f, 0.5f);
    std::vector<float> px(size_t(w) * h * 3, 1.0f);
    for (size_t i = 0; i < px.size() / 4; ++i) px[i] = u(rng);
    // A few brighter pixels (under 1 %) put smoothed values above the median.
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 3; ++c) px[(size_t(30 + k / 4) * w + 5 + 4 * k) * 3 + c] = 3.0f;
    const Bytes img = encode(w, h, px);
    Bytes in = img, out(img.size());
    ASSERT_EQ(denoise1(140, w, h, 0, 3, 32, in.data(), out.data()), h);
    for (int y = h / 2; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = tvtest::rgbe_value(out, w, x, y, 1);
            EXPECT_TRUE(v > 0.5f && v < 4.0f) << x << "," << y << ": " << v;
        }
}

}  // namespace
