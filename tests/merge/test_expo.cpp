// Brightness codes and exposure estimation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "wq_expo.h"

namespace {

// One photograph of `count` grey 8-bit pixels, value v each, as RGB.
std::vector<uint8_t> flat_rgb(int count, uint8_t v) {
    return std::vector<uint8_t>(size_t(count) * 3, v);
}

struct CodeCase {
    const char* name;
    std::vector<uint8_t> greys;  // one grey pixel value per pixel (RGB all equal)
    int code;
};

class BrightnessCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(BrightnessCode, OfGreyPixels) {
    const CodeCase& c = GetParam();
    std::vector<uint8_t> img;
    for (uint8_t v : c.greys) img.insert(img.end(), {v, v, v});
    const int w = static_cast<int>(c.greys.size());
    int code = -7;
    EXPECT_EQ(mediane_images(1, w, 1, w * 3, 3, 8, img.data(), &code), static_cast<int>(0.5 * w));
    EXPECT_EQ(code, c.code);
}

std::vector<uint8_t> ramp(int count, int from, int to) {
    std::vector<uint8_t> v(count);
    for (int i = 0; i < count; ++i)
        v[i] = static_cast<uint8_t>(from + (to - from) * i / (count - 1));
    return v;
}

// `count` pixels: the first `firstCount` of grey `first`, the rest `rest`.
std::vector<uint8_t> two_greys(int count, int firstCount, uint8_t first, uint8_t rest) {
    std::vector<uint8_t> v(count, rest);
    std::fill(v.begin(), v.begin() + firstCount, first);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Expo, BrightnessCode,
    ::testing::Values(
        CodeCase{"mid_grey", std::vector<uint8_t>(10, 100), 100 * 256},
        // Median 4: the 95 % bin is taken as it is.
        CodeCase{"dark_uses_95_percent",
                 {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 60},
                 60},
        // Median 254: 65536 + the 17 % bin.
        CodeCase{
            "bright_uses_17_percent", {10, 20, 30, 254, 254, 254, 254, 254, 254, 254}, 65536 + 20},
        CodeCase{"median_252_kept", std::vector<uint8_t>(4, 252), 252 * 256},
        CodeCase{"all_black", std::vector<uint8_t>(8, 0), 0},
        // Two pixels: T50 = 1, so the median is the brighter pixel's bin.
        CodeCase{"two_pixels", {40, 200}, 200 * 256},
        CodeCase{"ramp", ramp(101, 0, 200), 100 * 256},
        // Targets are truncated from exact products: 0.17 x 1223347 is
        // 207968.99, so 207969 pixels in bin 10 pass T17 (a single-
        // precision product would round to 207969 and miss it).
        CodeCase{"t17_of_a_large_photograph", two_greys(1223347, 207969, 10, 255), 65536 + 10},
        // 0.95 x 2207541 is 2097163.95: 2097164 pixels in bin 3 pass T95.
        CodeCase{"t95_of_a_large_photograph", two_greys(2207541, 2097164, 3, 60), 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrightnessCodes, ChannelPositionsAndDepths) {
    // RGBA: the fourth sample is ignored; blue is sample 2.
    std::vector<uint8_t> rgba = {100, 100, 100, 0, 100, 100, 100, 255};
    int code = 0;
    mediane_images(1, 2, 1, 8, 4, 8, rgba.data(), &code);
    EXPECT_EQ(code, 100 * 256);
    // Grey with alpha: sample 0 for all three.
    std::vector<uint8_t> ga = {80, 255, 80, 0};
    mediane_images(1, 2, 1, 4, 2, 8, ga.data(), &code);
    EXPECT_EQ(code, 80 * 256);
    // Red only: luminance 54 x 200 >> 8 = 42.
    std::vector<uint8_t> red = {200, 0, 0, 200, 0, 0};
    mediane_images(1, 2, 1, 6, 3, 8, red.data(), &code);
    EXPECT_EQ(code, 42 * 256);
    // 16 bits: samples are reduced to their high byte.
    std::vector<uint16_t> deep = {0x64FF, 0x64FF, 0x64FF, 0x6400, 0x6400, 0x6400};
    mediane_images(1, 2, 1, 6, 3, 16, deep.data(), &code);
    EXPECT_EQ(code, 100 * 256);
    // Several photographs one after another.
    std::vector<uint8_t> set = flat_rgb(4, 50);
    const std::vector<uint8_t> second = flat_rgb(4, 150);
    set.insert(set.end(), second.begin(), second.end());
    int codes[2];
    mediane_images(2, 2, 2, 6, 3, 8, set.data(), codes);
    EXPECT_EQ(codes[0], 50 * 256);
    EXPECT_EQ(codes[1], 150 * 256);
    // Another depth leaves the histogram empty: no bin passes T50.
    mediane_images(1, 2, 1, 6, 3, 12, red.data(), &code);
    EXPECT_EQ(code, 65536 + 256);
}

TEST(MeanLevels, OfPixels) {
    struct Case {
        const char* what;
        std::vector<uint8_t> greys;
        int level;
    };
    const Case cases[] = {
        {"mid grey", std::vector<uint8_t>(10, 100), 100 * 256},
        // A dark photograph is resolved below bin 5, where the median is not:
        // mean 10.9 (the median bin is 2).
        {"night", {2, 2, 2, 2, 2, 2, 2, 15, 15, 65}, 2790},
        // 256 x 1.5 exactly, and 256 x 4/3 = 341.33 rounded down.
        {"rounds to nearest", {1, 2}, 384},
        {"rounds down", {1, 1, 2}, 341},
        {"all black", std::vector<uint8_t>(8, 0), 0},
        {"all white", std::vector<uint8_t>(3, 255), 255 * 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img;
        for (uint8_t v : c.greys) img.insert(img.end(), {v, v, v});
        const int w = int(c.greys.size());
        int level = -7;
        EXPECT_EQ(mean_levels(1, w, 1, 3 * w, 3, 8, img.data(), &level), 1);
        EXPECT_EQ(level, c.level);
    }
    // Channels and depths as the brightness codes: red only gives 42, the
    // fourth sample of RGBA is ignored, 16-bit samples use their high byte.
    int level = 0;
    const std::vector<uint8_t> red = {200, 0, 0, 200, 0, 0};
    mean_levels(1, 2, 1, 6, 3, 8, red.data(), &level);
    EXPECT_EQ(level, 42 * 256);
    const std::vector<uint8_t> rgba = {100, 100, 100, 0, 50, 50, 50, 255};
    mean_levels(1, 2, 1, 8, 4, 8, rgba.data(), &level);
    EXPECT_EQ(level, 75 * 256);
    const std::vector<uint16_t> deep = {0x64FF, 0x64FF, 0x64FF, 0x3200, 0x3200, 0x3200};
    mean_levels(1, 2, 1, 6, 3, 16, deep.data(), &level);
    EXPECT_EQ(level, 75 * 256);
    // Several photographs one after another.
    std::vector<uint8_t> set = flat_rgb(4, 50);
    const std::vector<uint8_t> second = flat_rgb(4, 150);
    set.insert(set.end(), second.begin(), second.end());
    int levels[2];
    EXPECT_EQ(mean_levels(2, 2, 2, 6, 3, 8, set.data(), levels), 2);
    EXPECT_EQ(levels[0], 50 * 256);
    EXPECT_EQ(levels[1], 150 * 256);
    // Another depth and an empty photograph give 0; bad arguments -1.
    mean_levels(1, 2, 1, 6, 3, 12, red.data(), &level);
    EXPECT_EQ(level, 0);
    level = 9;
    EXPECT_EQ(mean_levels(1, 0, 5, 0, 3, 8, red.data(), &level), 1);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(mean_levels(1, 2, 1, 6, 3, 8, nullptr, &level), -1);
    EXPECT_EQ(mean_levels(1, 2, 1, 6, 3, 8, red.data(), nullptr), -1);
    EXPECT_EQ(mean_levels(1, -2, 1, 6, 3, 8, red.data(), &level), -1);
}

TEST(GuessEv, SlopeTableEstimate) {
    int codes[2] = {25600, 12800};
    float t[2];
    ASSERT_EQ(guess_ev(0, 2, codes, t, 0.0f), 2);
    // Mean code 19200: slope 1.65 EV per doubling.
    EXPECT_NEAR(t[0], std::pow(2.0, 1.65), 1e-4);
    EXPECT_FLOAT_EQ(t[1], 1.0f);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 1);

    // The same with the log values written by place.
    int c2[2] = {12800, 25600};
    ASSERT_EQ(guess_ev(1, 2, c2, t, 0.0f), 2);
    EXPECT_NEAR(t[0], 1.65, 1e-5);
    EXPECT_EQ(t[1], 0.0f);
    EXPECT_EQ(c2[0], 1);
    EXPECT_EQ(c2[1], 0);
}

TEST(GuessEv, EvenSpacingByBrightness) {
    int codes[3] = {100, 30000, 5000};
    float t[3];
    ASSERT_EQ(guess_ev(0, 3, codes, t, 1.0f), 3);
    EXPECT_FLOAT_EQ(t[1], 2.0f);  // brightest
    EXPECT_FLOAT_EQ(t[2], 1.0f);
    EXPECT_FLOAT_EQ(t[0], 0.5f);  // darkest
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[1], 2);
    EXPECT_EQ(codes[2], 0);

    int four[4] = {4, 3, 2, 1};
    float t4[4];
    guess_ev(0, 4, four, t4, 1.5f);
    EXPECT_FLOAT_EQ(t4[0], std::pow(2.0f, 3.0f));
    EXPECT_FLOAT_EQ(t4[2], 1.0f);
    EXPECT_FLOAT_EQ(t4[3], std::pow(2.0f, -1.5f));
}

TEST(GuessEv, EdgeCodes) {
    // Two very bright photographs: clamped to 65535, slope 0, equal times.
    int bright[2] = {65536 + 40, 65536 + 10};
    float t[3];
    guess_ev(0, 2, bright, t, 0.0f);
    EXPECT_EQ(t[0], t[1]);

    // Equal codes: the lower index comes first.
    int same[3] = {500, 500, 500};
    guess_ev(0, 3, same, t, 0.0f);
    EXPECT_EQ(same[0], 0);
    EXPECT_EQ(same[1], 1);
    EXPECT_EQ(same[2], 2);

    // A black photograph (code 0) counts as code 1: finite, positive times.
    int dark[3] = {0, 25600, 3};
    guess_ev(0, 3, dark, t, 0.0f);
    for (float v : {t[0], t[1], t[2]}) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(v, 0.0f);
    }
    EXPECT_GT(t[1], t[2]);
    EXPECT_GT(t[2], t[0]);

    // Codes at or below the "taken" mark still yield each index once.
    int odd[3] = {-999999, -2000000, 7};
    guess_ev(0, 3, odd, t, 1.0f);
    EXPECT_EQ(odd[0], 2);
    EXPECT_EQ(odd[1], 0);
    EXPECT_EQ(odd[2], 1);

    EXPECT_EQ(guess_ev(0, 0, odd, t, 0.0f), 0);
    EXPECT_EQ(guess_ev(0, 2, nullptr, t, 0.0f), -1);
    int one = 100;
    EXPECT_EQ(guess_ev(0, 1, &one, t, 0.0f), 1);
    EXPECT_FLOAT_EQ(t[0], 1.0f);
}

}  // namespace
