// Noise profile: known Gaussian noise measured back, the failure codes and
// the worked values of clean and very noisy images, the index sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "wq_noise.h"
#include "wq_noise_profile.h"

namespace {

struct Image {
    int w, h;
    std::vector<uint8_t> px;
};

// Left half at `dark`, right half at `bright`, with Gaussian noise of sigma.
Image halves(int w, int h, int dark, int bright, double sigma, unsigned seed = 7) {
    Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = (x < w / 2 ? dark : bright) + (sigma > 0 ? g(rng) : 0.0);
                im.px[(size_t(y) * w + x) * 3 + c] =
                    uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
    return im;
}

NoiseReductionParams defaults(float strength = 1.0f) {
    NoiseReductionParams p;
    nr_def(&p);
    p.slot[0] = strength;
    return p;
}

int32_t profile(const Image& im, NoiseReductionParams& p) {
    std::vector<unsigned char> scratch(size_t(auto_profile_scratch_size(im.w, im.h)));
    return auto_profile(im.w, im.h, im.w * 3, &p, scratch.data(), im.px.data());
}

// The measured scale back in sigma: per block the profile takes the mean
// absolute difference of neighbours (2 sigma / sqrt(pi) for Gaussian noise),
// scaled up by the brightness damping, as 35 s - 15.
double sigma_from_scale(float R, int brightness) {
    const double damping = 1.0 - 0.8 * brightness / 255.0;
    return (R + 15.0) * damping / 35.0 / (2.0 / std::sqrt(M_PI));
}

TEST(NoiseProfile, GaussianNoiseOfKnownSigmaIsMeasuredWithinTenPercent) {
    for (double sigma : {1.5, 3.0, 5.0}) {
        const Image im = halves(512, 256, 60, 170, sigma);
        NoiseReductionParams p = defaults();
        const int32_t r = profile(im, p);
        ASSERT_GT(r, 0) << sigma;
        EXPECT_EQ(r, int32_t(p.slot[0]));
        // The quietest blocks come from the darker half.
        EXPECT_NEAR(sigma_from_scale(p.slot[0], 60), sigma, 0.10 * sigma) << "R " << p.slot[0];
    }
}

TEST(NoiseProfile, FailuresLeaveParamsUnchanged) {
    struct Case {
        const char* name;
        Image im;
        int32_t code;
    };
    // Every sample pixel at 128 with a differing neighbour: usable blocks,
    // all of one brightness.
    Image one{128, 128, std::vector<uint8_t>(size_t(128) * 128 * 3, 130)};
    for (int y = 0; y < 128; y += 8)
        for (int x = 0; x < 128; x += 8)
            for (int c = 0; c < 3; ++c) one.px[(size_t(y) * 128 + x) * 3 + c] = 128;
    const Case cases[] = {
        {"31 x 1000", halves(31, 1000, 60, 170, 4), -2},
        {"1000 x 31", halves(1000, 31, 60, 170, 4), -2},
        {"uniform grey", Image{96, 96, std::vector<uint8_t>(size_t(96) * 96 * 3, 100)}, -2},
        {"only near-black blocks", halves(128, 128, 1, 2, 0.6), -2},
        {"one brightness", one, -3},
    };
    for (const Case& c : cases) {
        NoiseReductionParams p = defaults(0.7f);
        const NoiseReductionParams before = p;
        EXPECT_EQ(profile(c.im, p), c.code) << c.name;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << c.name;
    }
    NoiseReductionParams p = defaults();
    const Image im = halves(64, 64, 60, 170, 3);
    EXPECT_EQ(auto_profile(64, 64, 64 * 3, nullptr, nullptr, im.px.data()), -1);
    EXPECT_EQ(auto_profile(64, 64, 64 * 3, &p, nullptr, nullptr), -1);
    EXPECT_EQ(auto_profile(64, 64, 64 * 3 - 1, &p, nullptr, im.px.data()), -1);
    // Without scratch the tables go into memory of the call's own.
    EXPECT_GT(auto_profile(64, 64, 64 * 3, &p, nullptr, im.px.data()), 0);
}

// Sample pixels differ from their right neighbour, but the pairs across the
// measured lines (columns 7/8, 15/16, 23/24 and the same rows) are equal:
// the close measurement gives 0.
Image clean_two_levels() {
    Image im{256, 128, std::vector<uint8_t>(size_t(256) * 128 * 3)};
    for (int y = 0; y < im.h; ++y)
        for (int x = 0; x < im.w; ++x)
            for (int c = 0; c < 3; ++c)
                im.px[(size_t(y) * im.w + x) * 3 + c] =
                    uint8_t((x < 128 ? 60 : 160) + (x % 8 == 1));
    return im;
}

TEST(NoiseProfile, WorkedValues) {
    struct Case {
        const char* name;
        Image im;
        float strength;
        int32_t code;
        float R, slot7, slot18;
    };
    const Case cases[] = {
        {"clean", clean_two_levels(), 1.0f, 15, 15.0f, -0.1142857f, 75.0f},
        {"clean, strength 0.5", clean_two_levels(), 0.5f, 7, 7.5f, -0.0928571f, 60.0f},
        {"clean, strength 1.5 doubles", clean_two_levels(), 1.5f, 30, 30.0f, -0.1571429f, 105.0f},
        {"clean, strength 1.6 counts as 1", clean_two_levels(), 1.6f, 15, 15.0f, -0.1142857f,
         75.0f},
    };
    for (const Case& c : cases) {
        NoiseReductionParams p = defaults(c.strength);
        EXPECT_EQ(profile(c.im, p), c.code) << c.name;
        EXPECT_FLOAT_EQ(p.slot[0], c.R) << c.name;
        EXPECT_NEAR(p.slot[7], c.slot7, 1e-6) << c.name;
        EXPECT_FLOAT_EQ(p.slot[17], 100.0f) << c.name;
        EXPECT_FLOAT_EQ(p.slot[18], c.slot18) << c.name;
    }
    // A very noisy image reaches both limits.
    NoiseReductionParams p = defaults();
    ASSERT_GT(profile(halves(256, 128, 70, 150, 25), p), 150);
    EXPECT_FLOAT_EQ(p.slot[7], -0.5f);
    EXPECT_FLOAT_EQ(p.slot[18], 155.0f);
}

TEST(NoiseProfile, FewDarkBlocksAverageTwoKValues) {
    // Each block alternates its columns by a step, so the close measurement
    // sees exactly that difference across every vertical line and none
    // across the horizontal ones: a mean absolute difference of step / 2.
    // The dark blocks come first (steps 4, 5, ...); the bright ones cycle
    // through steps 6, 7, 8. With d dark blocks k = d, and the mean runs
    // over the min(2k, 4) smallest of the 2k selected measures.
    auto v = [](double step, int brightness) {
        return step / 2 / (1 - 0.79999999701976776 * brightness / 255);
    };
    struct Case {
        int dark, bx, by;
        double s;
    };
    const Case cases[] = {
        {1, 4, 2, (v(4, 50) + v(6, 150)) / 2},                          // k = 1: 2 values
        {2, 13, 4, (v(4, 50) + v(5, 50) + v(6, 150) + v(6, 150)) / 4},  // 2 dark, 50 bright
    };
    for (const Case& c : cases) {
        const int w = c.bx * 32, h = c.by * 32;
        Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int block = (y / 32) * c.bx + x / 32;
                const bool dark = block < c.dark;
                const int step = dark ? 4 + block : 6 + (block - c.dark) % 3;
                // The sample pixels sit on even columns: brightness 50 and 150.
                for (int ch = 0; ch < 3; ++ch)
                    im.px[(size_t(y) * w + x) * 3 + ch] =
                        uint8_t((dark ? 50 : 150) + (x % 2) * step);
            }
        NoiseReductionParams p = defaults();
        ASSERT_GT(profile(im, p), 0) << c.dark;
        EXPECT_NEAR(p.slot[0], std::max(35 * c.s - 15, 15.0), 1e-3) << c.dark;
    }
}

TEST(NoiseProfile, CloseMeasurement) {
    std::vector<uint8_t> block(size_t(32) * 32 * 3, 255);
    EXPECT_EQ(recalcDeviations(0, 0, 96, 32, 0, block.data()), 0.0f) << "no valid pair";
    // Alternating columns 100/104: the 96 vertical-line pairs per channel
    // differ by 4, the horizontal-line ones by 0.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c)
                block[(size_t(y) * 32 + x) * 3 + c] = uint8_t(100 + 4 * (x % 2));
    EXPECT_FLOAT_EQ(recalcDeviations(0, 0, 96, 32, 0, block.data()), 2.0f * 5766.0f);
}

TEST(NoiseProfile, IndexSorts) {
    const int32_t iv[] = {5, -2, 5, 0, 9, -2};
    int32_t order[6];
    ASSERT_EQ(iclassement2(6, iv, order), 6);
    const int32_t iwant[] = {1, 5, 3, 0, 2, 4};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], iwant[i]) << i;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float fv[] = {2.5f, nan, -1.0f, 2.5f, 0.0f, nan};
    ASSERT_EQ(fClassementCroissant2(6, fv, order), 6.0f);
    const int32_t fwant[] = {2, 4, 0, 3, 1, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], fwant[i]) << i;

    EXPECT_EQ(iclassement2(0, iv, order), 0);
    EXPECT_EQ(fClassementCroissant2(-1, fv, order), 0.0f);

    const int32_t a[2] = {3, 0}, b[2] = {4, 0};
    EXPECT_EQ(int_cmp(a, b), -1);
    EXPECT_EQ(int_cmp(b, a), 1);
    EXPECT_EQ(int_cmp(a, a), 0);
    const float x[2] = {1.0f, 0}, n[2] = {nan, 0};
    EXPECT_EQ(float_cmp(x, n), 1);
    EXPECT_EQ(float_cmp(n, x), 1);
    EXPECT_EQ(float_cmp(x, x), 0);
}

}  // namespace
