// Colour-model conversions (HSL, HSV, YCbCr, daylight white, working-space
// matrices) and the Lab conversion, including a round trip over the pixels of
// a real photograph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_colormodel.h"
#include "wq_lab.h"

namespace {

// Pins the colour conversions in three ways: fixed expected values, forward results fed into the
// matching inverses, and two routes that must give the same numbers, such as in-place against
// separate output. The fixed values aim at special inputs like greys, primaries and hue wraps,
// while the grids and the photograph cover ordinary colours. The Lab functions run in both of
// their modes: a first argument of 1 takes float pixels, 0 takes integer codes that go through a
// table. The tests share no state, so they can run in any order.
struct Rgb {
    float r, g, b;
};

// A grey has no hue, so the conversions must settle on hue 0 and saturation 0. That includes
// black, where dividing by the maximum would be 0 / 0. In the last case the raw hue is (0 - 0.1) /
// 6 = -0.016667, which wraps to 0.983333.
TEST(ColorModel, HueModelsEdgeCases) {
    struct Case {
        const char* what;
        Rgb in;
        float hslH, hslS, hslL;
        float hsvH, hsvS, hsvV;
    };
    const Case cases[] = {
        {"grey", {0.4f, 0.4f, 0.4f}, 0.0f, 0.0f, 0.4f, 0.0f, 0.0f, 0.4f},
        {"black", {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"white", {1.0f, 1.0f, 1.0f}, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f},
        // L is not below 0.5, so the e-corrected branch gives 0.99999.
        {"pure red", {1.0f, 0.0f, 0.0f}, 0.0f, 0.99999f, 0.5f, 0.0f, 1.0f, 1.0f},
        {"pure green", {0.0f, 1.0f, 0.0f}, 1.0f / 3.0f, 0.99999f, 0.5f, 1.0f / 3.0f, 1.0f, 1.0f},
        {"pure blue", {0.0f, 0.0f, 1.0f}, 2.0f / 3.0f, 0.99999f, 0.5f, 2.0f / 3.0f, 1.0f, 1.0f},
        {"dark red", {0.5f, 0.0f, 0.0f}, 0.0f, 1.0f, 0.25f, 0.0f, 1.0f, 0.5f},
        // Red maximum with blue above green: the hue wraps to just below 1.
        {"red, blue above green",
         {1.0f, 0.0f, 0.1f},
         1.0f - 0.1f / 6.0f,
         0.99999f,
         0.5f,
         1.0f - 0.1f / 6.0f,
         1.0f,
         1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float rgb[3] = {c.in.r, c.in.g, c.in.b};
        float hsl[3], hsv[3];
        EXPECT_EQ(rgb2hsl_norm(rgb, hsl), 1);
        EXPECT_EQ(rgb2hsv_norm(rgb, hsv), 1);
        EXPECT_NEAR(hsl[0], c.hslH, 1e-6);
        EXPECT_NEAR(hsl[2], c.hslL, 1e-6);
        EXPECT_NEAR(hsv[0], c.hsvH, 1e-6);
        EXPECT_NEAR(hsv[1], c.hsvS, 1e-6);
        EXPECT_NEAR(hsv[2], c.hsvV, 1e-6);
        EXPECT_NEAR(hsl[1], c.hslS, 1e-6);
    }
    // The wrapped hue really lies below 1, not at 0.
    const float rgb[3] = {1.0f, 0.0f, 0.1f};
    // Hues 0 and 1 name the same red, so this bound states the allowed range itself, independent
    // of the computed 0.983333 in the table.
    float hsl[3];
    rgb2hsl_norm(rgb, hsl);
    EXPECT_GT(hsl[0], 0.95f);
    EXPECT_LT(hsl[0], 1.0f);
}

TEST(ColorModel, InversesOfEdgeCases) {
    float rgb[3];
    // Without saturation the hue must not matter, and the lightness has to reach all three
    // channels unchanged, hence exact comparison instead of a tolerance.
    for (float h : {0.0f, 0.3f, 0.77f}) {
        const float hsl[3] = {h, 0.0f, 0.42f};
        hsl2rgb_norm(hsl, rgb);
        EXPECT_EQ(rgb[0], 0.42f);
        EXPECT_EQ(rgb[1], 0.42f);
        EXPECT_EQ(rgb[2], 0.42f);
    }
    // Full saturation at lightness 0.5 spans the whole range: one channel must reach 1 while the
    // other two fall to 0.
    const float red[3] = {0.0f, 1.0f, 0.5f};
    hsl2rgb_norm(red, rgb);
    EXPECT_NEAR(rgb[0], 1.0f, 1e-5);
    EXPECT_NEAR(rgb[1], 0.0f, 1e-5);
    EXPECT_NEAR(rgb[2], 0.0f, 1e-5);

    for (float s : {0.25f, 1.0f})
        for (float v : {0.3f, 1.0f}) {
            // Hue 1 is a full turn and has to give the colour of hue 0. A sector taken as hue x 6
            // would be 6 here, one past the last sector 5, unless it wraps.
            const float a[3] = {1.0f, s, v}, b[3] = {0.0f, s, v};
            float ra[3], rb[3];
            hsv2rgb_norm(a, ra);
            hsv2rgb_norm(b, rb);
            for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(ra[i], rb[i]);
        }

    // rgb2hsl with a scale below 1 writes nothing.
    float out[3] = {7.0f, 8.0f, 9.0f};
    const float in[3] = {0.2f, 0.1f, 0.0f};
    // The output starts as 7, 8, 9, so a refused scale shows as those three values still standing.
    rgb2hsl(in, out, 0.5f);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[1], 8.0f);
    EXPECT_EQ(out[2], 9.0f);
}

TEST(ColorModel, RoundTripsOverAGridAndInPlace) {
    // The 21 steps per channel include the faces of the cube and its grey diagonal, so channels
    // that tie for maximum or minimum are covered as well as ordinary colours. ASSERT stops at the
    // first bad colour instead of reporting thousands.
    for (int r = 0; r <= 20; ++r)
        for (int g = 0; g <= 20; ++g)
            for (int b = 0; b <= 20; ++b) {
                const float rgb[3] = {r / 20.0f, g / 20.0f, b / 20.0f};
                float t[3], back[3];
                rgb2hsv_norm(rgb, t);
                hsv2rgb_norm(t, back);
                for (int i = 0; i < 3; ++i)
                    ASSERT_NEAR(back[i], rgb[i], 1e-5) << r << " " << g << " " << b;
                // The bound is five times the HSV one. The forward HSL step is itself slightly off
                // by design: pure red gets saturation 0.99999, not 1.
                rgb2hsl_norm(rgb, t);
                hsl2rgb_norm(t, back);
                for (int i = 0; i < 3; ++i)
                    ASSERT_NEAR(back[i], rgb[i], 5e-5) << r << " " << g << " " << b;
                // Scaled forms and in-place use give the same numbers.
                const float big[3] = {rgb[0] * 255.0f, rgb[1] * 255.0f, rgb[2] * 255.0f};
                // Passing one array as both source and destination only works if all three
                // channels are read before the first result is stored. Equality is exact because
                // the arithmetic is the same.
                float hs[3], inplace[3] = {big[0], big[1], big[2]};
                rgb2hsl(big, hs, 255.0f);
                rgb2hsl(inplace, inplace, 255.0f);
                for (int i = 0; i < 3; ++i) ASSERT_EQ(hs[i], inplace[i]);
                hsl2rgb(hs, back, 255.0f);
                // On the 0 to 255 scale 0.02 is about 8e-5 of full range.
                for (int i = 0; i < 3; ++i) ASSERT_NEAR(back[i], big[i], 0.02);
                float ybr[3], rgb2[3] = {rgb[0], rgb[1], rgb[2]};
                rgb2ybr(rgb, ybr);
                ybr2rgb(ybr, back);
                for (int i = 0; i < 3; ++i) ASSERT_NEAR(back[i], rgb[i], 2e-4);
                rgb2ybr(rgb2, rgb2);
                for (int i = 0; i < 3; ++i) ASSERT_EQ(rgb2[i], ybr[i]);
            }
}

TEST(ColorModel, HueToRgbMatchesTheChannelsOfHslToRgb) {
    const float hsl[3] = {0.1f, 0.6f, 0.3f};
    float rgb[3];
    hsl2rgb_norm(hsl, rgb);
    // Below lightness 0.5 the upper level is q = (S + 1) x L = 1.6 x 0.3 = 0.48 and the lower is p
    // = 2L - q = 0.12. Both are worked out in double and narrowed once.
    const float q = float((0.6 + 1.0) * 0.3);
    const float p = float(2.0 * 0.3 - q);
    // Red reads the hue a third of a turn ahead, 0.4333, and gets q = 0.48; green at 0.1 lies on
    // the rising edge, 0.12 + 0.36 x 0.6 = 0.336. Blue at -0.2333 must wrap to 0.7667 and gets p =
    // 0.12.
    EXPECT_FLOAT_EQ(hue2rgb(p, q, float(0.1 + 0.333333333333)), rgb[0]);
    EXPECT_FLOAT_EQ(hue2rgb(p, q, 0.1f), rgb[1]);
    EXPECT_FLOAT_EQ(hue2rgb(p, q, float(0.1 - 0.3333333333333)), rgb[2]);
}

TEST(ColorModel, YCbCrValues) {
    const float white[3] = {1.0f, 1.0f, 1.0f};
    float ybr[3];
    rgb2ybr(white, ybr);
    EXPECT_NEAR(ybr[0], 1.0f, 1e-6);
    EXPECT_NEAR(ybr[1], 0.0f, 1e-6);
    EXPECT_NEAR(ybr[2], 0.0f, 1e-6);
    // A strongly negative Cr gives red 0, never below; values above the scale pass.
    const float neg[3] = {0.2f, 0.0f, -0.5f};
    float rgb[3];
    ybr2rgb(neg, rgb);
    EXPECT_EQ(rgb[0], 0.0f);
    // With zero chroma the luma goes straight to the channels, so 3 must come out as 3: the limit
    // at 0 has no counterpart at the top.
    const float hot[3] = {3.0f, 0.0f, 0.0f};
    ybr2rgb(hot, rgb);
    EXPECT_FLOAT_EQ(rgb[0], 3.0f);
    EXPECT_FLOAT_EQ(rgb[1], 3.0f);
}

TEST(ColorModel, DaylightWhite) {
    // The CIE standard illuminants D50, D65 and D75 lie on the daylight locus.
    struct Case {
        int kelvin;
        double x, y;
    };
    const Case cases[] = {{5003, 0.3457, 0.3585}, {6504, 0.3127, 0.3290}, {7504, 0.2990, 0.3149}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kelvin);
        // The -1 start values make a component that was not written fail the checks.
        float xyz[3] = {-1, -1, -1};
        kelvin2XYZ(c.kelvin, xyz);
        EXPECT_EQ(xyz[1], 1.0f);
        // Chromaticity is each component divided by the sum. With Y fixed at 1 the sum equals 1 /
        // y, so D65 should give about 1 / 0.3290 = 3.04 and X about 0.3127 x 3.04 = 0.95.
        const double sum = double(xyz[0]) + xyz[1] + xyz[2];
        EXPECT_NEAR(xyz[0] / sum, c.x, 5e-4);
        EXPECT_NEAR(xyz[1] / sum, c.y, 5e-4);
    }
    // t = +10 gives 3900 K, t = -10 9100 K: warmer whites are redder (more
    // X relative to Z).
    float warm[3], cool[3], d65[3];
    kelvin2XYZ(3900, warm);
    kelvin2XYZ(9100, cool);
    kelvin2XYZ(6500, d65);
    EXPECT_GT(warm[0] / warm[2], d65[0] / d65[2]);
    EXPECT_LT(cool[0] / cool[2], d65[0] / d65[2]);
}

TEST(ColorModel, WorkingSpaceMatricesAreInverses) {
    // Indices 0 to 2 are the working spaces; 3 is the first one refused, checked after the loop.
    for (int cs = 0; cs < 3; ++cs) {
        SCOPED_TRACE(cs);
        float to[9], from[9];
        EXPECT_EQ(getRGB_to_from_XYZ(cs, to, from), 1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double s = 0;
                // Entry (i, j) of from x to, both stored row by row. Summing in double keeps the
                // check's own rounding out of the result.
                for (int k = 0; k < 3; ++k) s += double(from[3 * i + k]) * to[3 * k + j];
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5);
            }
        // RGB white maps to the space's white: Y = 1.
        EXPECT_NEAR(to[3] + to[4] + to[5], 1.0, 1e-5);
    }
    // The initialiser sets only the first element, the rest are 0; that first element serves as
    // the marker for an untouched matrix.
    float to[9] = {5}, from[9] = {6};
    getRGB_to_from_XYZ(3, to, from);
    EXPECT_EQ(to[0], 5.0f);
    EXPECT_EQ(from[0], 6.0f);
}

TEST(Lab, FixedPoints) {
    float lab[3];
    const float black[3] = {0, 0, 0};
    rgb2Lab(1, black, nullptr, nullptr, lab);
    EXPECT_NEAR(lab[0], 0.0f, 1e-4);
    EXPECT_EQ(lab[1], 0.0f);
    EXPECT_EQ(lab[2], 0.0f);
    const float white[3] = {1, 1, 1};
    rgb2Lab(1, white, nullptr, nullptr, lab);
    EXPECT_NEAR(lab[0], 100.0f, 1e-3);
    EXPECT_NEAR(lab[1], 0.0f, 2e-3);
    EXPECT_NEAR(lab[2], 0.0f, 2e-3);
    float rgb[3];
    // This uses the Lab values just computed for white, not an ideal 100, 0, 0, so the small
    // forward errors go through the inverse too.
    Lab2rgb(1, lab, rgb, 0, nullptr, nullptr);
    for (float c : rgb) EXPECT_NEAR(c, 1.0f, 1e-5);
}

TEST(Lab, RoundTripOverAGridWithinTolerance) {
    float worst = 0;
    for (int r = 0; r <= 32; ++r)
        for (int g = 0; g <= 32; ++g)
            for (int b = 0; b <= 32; ++b) {
                // Multiples of 1/32 are exact in float, so the inputs bring no rounding of their
                // own into the error.
                const float rgb[3] = {r / 32.0f, g / 32.0f, b / 32.0f};
                float lab[3], back[3];
                rgb2Lab(1, rgb, nullptr, nullptr, lab);
                Lab2rgb(1, lab, back, 0, nullptr, nullptr);
                for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(back[i] - rgb[i]));
            }
    EXPECT_LE(worst, 1e-5f);
}

TEST(Lab, CodeModeLimitsToTheTable) {
    std::vector<int32_t> table(256);
    // The offset of 1000 makes a code reveal its table entry: 1000 is entry 0 and 1255 is entry
    // 255, and a value from anywhere else stands out.
    for (int i = 0; i < 256; ++i) table[size_t(i)] = 1000 + i;
    int32_t codes[3];
    // Saturated blue in Lab is outside Adobe RGB's gamut on purpose: far
    // negative a and b give channels below 0 and above 1.
    const float outside[3] = {50.0f, 120.0f, -150.0f};
    float rgb[3];
    // The float mode does not limit its output, so it shows which channels leave the range; the
    // code mode is then held to the end entry on that side.
    Lab2rgb(1, outside, rgb, 0, nullptr, nullptr);
    Lab2rgb(0, outside, nullptr, 255, table.data(), codes);
    for (int i = 0; i < 3; ++i) {
        if (rgb[i] < 0) {
            EXPECT_EQ(codes[i], 1000);
        }
        if (rgb[i] > 1) {
            EXPECT_EQ(codes[i], 1255);
        }
    }
    // Without these two checks the loop above could pass with neither condition met, and the
    // limiting would go untested.
    EXPECT_LT(std::min({rgb[0], rgb[1], rgb[2]}), 0.0f);
    EXPECT_GT(std::max({rgb[0], rgb[1], rgb[2]}), 1.0f);
    // A NaN lightness lands on an entry of the table, not outside it.
    const float nan[3] = {NAN, 0.0f, 0.0f};
    // Comparisons with NaN are false and converting NaN to an integer is undefined in C++, so the
    // index must be settled before the conversion.
    Lab2rgb(0, nan, nullptr, 255, table.data(), codes);
    for (int c : codes) {
        EXPECT_GE(c, 1000);
        EXPECT_LE(c, 1255);
    }
}

TEST(Lab, RoundTripOnARealPhotograph) {
    TV_REQUIRE_TESTDATA();
    const auto path = tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg";
    tvtest::Image8 photo;
    ASSERT_TRUE(tvtest::decode_jpeg(path, photo)) << path;
    // The sizes pin the expected picture: 1500 x 1000 pixels, 4.5 million interleaved samples.
    ASSERT_EQ(photo.width, 1500);
    ASSERT_EQ(photo.height, 1000);
    const std::vector<uint8_t>& rgb = photo.px;

    // The fusion's form: 8-bit codes through a linearising table and back
    // through the index table; every code must come back unchanged.
    std::vector<float> toLinear(256);
    std::vector<int32_t> identity(256);
    for (int i = 0; i < 256; ++i) {
        toLinear[size_t(i)] = float(i) / 255.0f;
        identity[size_t(i)] = i;
    }
    float worst = 0;
    // Mismatches are counted and the worst error kept, so a failure gives one figure for the whole
    // picture instead of a message per pixel.
    size_t codeMismatches = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        const int32_t codes[3] = {rgb[i], rgb[i + 1], rgb[i + 2]};
        float lab[3];
        rgb2Lab(0, nullptr, toLinear.data(), codes, lab);
        int32_t back[3];
        // The last index, 255, also sets the scale: code 128 becomes 0.50196, and after Lab it has
        // to land on entry 128 again.
        Lab2rgb(0, lab, nullptr, 255, identity.data(), back);
        for (int c = 0; c < 3; ++c) codeMismatches += back[c] != codes[c];

        const float lin[3] = {toLinear[rgb[i]], toLinear[rgb[i + 1]], toLinear[rgb[i + 2]]};
        float direct[3], out[3];
        rgb2Lab(1, lin, nullptr, nullptr, direct);
        // Both modes start from the same linear floats here, so lightness must agree to the last
        // bit.
        ASSERT_EQ(direct[0], lab[0]);
        Lab2rgb(1, direct, out, 0, nullptr, nullptr);
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(out[c] - lin[c]));
    }
    EXPECT_EQ(codeMismatches, 0u);
    EXPECT_LE(worst, 1e-5f);
}

}  // namespace
