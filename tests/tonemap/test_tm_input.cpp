// Input helpers of the tone-mapping library: camera table, 8/16-bit to
// RgbeImage, colour planes, Radiance wrapper, log luminance, slider mappings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rgbe_rows.h"
#include "test_support.h"
#include "wq_tonemap.h"

namespace {

TEST(CamCurve, WorkedValues) {
    std::vector<float> t(256);
    ASSERT_EQ(camcurve(0, 256, t.data()), 256);
    EXPECT_FLOAT_EQ(t[255], 255.0f);
    const float one = float(std::pow(double(1.0f / 255.0f), 2.2) * 255.0);
    EXPECT_FLOAT_EQ(t[1], one);
    EXPECT_EQ(t[0], t[1]);
    EXPECT_NEAR(t[128], std::pow(128.0 / 255.0, 2.2) * 255.0, 1e-3);
    // Any kind above 0 is linear.
    ASSERT_EQ(camcurve(1, 256, t.data()), 256);
    EXPECT_NEAR(t[100], 100.0f, 1e-4);
    std::vector<float> big(65536);
    ASSERT_EQ(camcurve(0, 65536, big.data()), 65536);
    EXPECT_FLOAT_EQ(big[65535], 65535.0f);
    // Below two entries nothing is written; a null table is refused.
    float one1[1] = {7.0f};
    EXPECT_EQ(camcurve(0, 1, one1), 1);
    EXPECT_EQ(one1[0], 7.0f);
    EXPECT_EQ(camcurve(0, 256, nullptr), -1);
}

struct Decoded {
    int e;
    float value;  // the grey level
};

Decoded grey_at(const std::vector<uint8_t>& img, int w, int x) {
    const tvtest::RgbePixel p = tvtest::rgbe_at(img, w, x, 0);
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.g, p.b);
    return {p.e, tvtest::rgbe_value(img, w, x, 0, 0)};
}

TEST(ConvertToRgbe, DarkAndSaturatedPixelsBecomeGreysOfTheExtremes) {
    std::vector<float> t(256);
    camcurve(0, 256, t.data());
    // dark (luma 3), mid-tones, saturated.
    const std::vector<uint8_t> src = {3, 3, 3, 100, 150, 200, 30, 40, 50, 255, 255, 255};
    std::vector<uint8_t> dst(4 * 4);
    ASSERT_EQ(convert_to_rgbe(8, 4, 1, 3, 12, 0, t.data(), src.data(), dst.data()), 1);
    const float y1 = float(0.3 * t[100] + 0.6 * t[150] + 0.1 * t[200]);
    const float y2 = float(0.3 * t[30] + 0.6 * t[40] + 0.1 * t[50]);
    const Decoded dark = grey_at(dst, 4, 0), sat = grey_at(dst, 4, 3);
    EXPECT_NEAR(dark.value, std::min(y1, y2), std::min(y1, y2) * 0.01);
    EXPECT_NEAR(sat.value, std::max(y1, y2), std::max(y1, y2) * 0.01);
    for (int x = 0; x < 4; ++x) {
        const int e = tvtest::rgbe_at(dst, 4, x, 0).e;
        EXPECT_TRUE(e != 0 && e != 255) << x;
    }
    // The mid-tone pixel keeps its colour ratios.
    EXPECT_NEAR(tvtest::rgbe_value(dst, 4, 1, 0, 2) / tvtest::rgbe_value(dst, 4, 1, 0, 0),
                t[200] / t[100], 0.02 * t[200] / t[100]);
}

TEST(ConvertToRgbe, SixteenBitPixelsAreClassifiedByTheirHighBytes) {
    std::vector<float> t(65536);
    camcurve(0, 65536, t.data());
    // (1000, 1000, 1000): high bytes 3, dark although its value is not 0.
    const std::vector<uint16_t> src = {1000, 1000, 1000, 30000, 30000, 30000};
    std::vector<uint8_t> dst(4 * 2);
    ASSERT_EQ(convert_to_rgbe(16, 2, 1, 3, 6, 0, t.data(), src.data(), dst.data()), 1);
    const Decoded dark = grey_at(dst, 2, 0), mid = grey_at(dst, 2, 1);
    EXPECT_NEAR(dark.value, mid.value, mid.value * 0.01);
}

TEST(ConvertToRgbe, AnImageWithoutMidTonesKeepsEachPixelsOwnValue) {
    // With no mid-tone grey to give them, dark and saturated pixels keep
    // their own values: an only dark picture keeps its range.
    std::vector<float> t(256);
    camcurve(0, 256, t.data());
    const std::vector<uint8_t> src = {0, 0, 0, 255, 255, 255, 2, 2, 2};
    std::vector<uint8_t> dst(4 * 3);
    ASSERT_EQ(convert_to_rgbe(8, 3, 1, 3, 9, 0, t.data(), src.data(), dst.data()), 1);
    for (int i = 0; i < 3; ++i) {
        const float want = t[src[size_t(3 * i)]];
        EXPECT_NEAR(grey_at(dst, 3, i).value, want, want * 0.01) << i;
    }
    // A 16-bit grey whose every sample lies below 1280 (high byte 4 or less).
    std::vector<float> t16(65536);
    camcurve(0, 65536, t16.data());
    const std::vector<uint16_t> dark = {291, 291, 291, 694, 694, 694};
    ASSERT_EQ(convert_to_rgbe(16, 2, 1, 3, 6, 0, t16.data(), dark.data(), dst.data()), 1);
    EXPECT_NEAR(grey_at(dst, 2, 0).value, t16[291], t16[291] * 0.01);
    EXPECT_NEAR(grey_at(dst, 2, 1).value, t16[694], t16[694] * 0.01);
    // A picture the table gives nothing positive has its ends still.
    std::vector<float> zero(256, 0.0f);
    zero[255] = 2.0f;
    const std::vector<uint8_t> black = {0, 0, 0, 1, 1, 1};
    ASSERT_EQ(convert_to_rgbe(8, 2, 1, 3, 6, 0, zero.data(), black.data(), dst.data()), 1);
    EXPECT_EQ(dst[3 * 2], 0);  // exponent byte of a black pixel
    EXPECT_EQ(dst[3 * 2 + 1], 0);
}

// A photograph of 24 x 18 RGB pixels: 6 rows of level `top`, 6 of level
// `band`, then 6 of `bottom`, or of a ramp from 10 to 250 across the columns
// when `bottom` is negative, a little warmer than grey. 16-bit samples are
// the level x 257.
struct TestPhoto {
    static constexpr int w = 24, h = 18;
    std::vector<uint8_t> eight;
    std::vector<uint16_t> sixteen;

    TestPhoto(int top, int band, int bottom) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int level = y < 6 ? top : (y < 12 ? band : bottom);
                const bool ramp = y >= 12 && bottom < 0;
                const int v = ramp ? 10 + 240 * x / (w - 1) : level;
                const int rgb[3] = {v, ramp ? v * 9 / 10 : v, ramp ? v * 8 / 10 : v};
                for (int c : rgb) {
                    eight.push_back(uint8_t(c));
                    sixteen.push_back(uint16_t(c * 257));
                }
            }
    }
    // The samples from pixel (x, y) on.
    const void* at(int bits, int x, int y) const {
        const size_t i = (size_t(y) * w + size_t(x)) * 3;
        return bits == 8 ? static_cast<const void*>(eight.data() + i) : sixteen.data() + i;
    }
};

// A part of a photograph (a band of rows, a crop) converted with the whole
// photograph's figures has, at its place, the whole conversion's pixels:
// its clipped sky and its black take the whole picture's brightest and
// darkest mid-tones, not the part's. The whole conversion with figures
// given or handed back is convert_to_rgbe's, byte for byte.
TEST(ConvertToRgbe, APartConvertedWithTheWholePicturesFiguresHasItsRows) {
    const struct {
        const char* what;
        int top, band, bottom;
        int midTones;  // the whole photograph's
    } photos[] = {
        {"sky, grey and a ramp", 255, 200, -1, 1},
        {"black, dark grey and a ramp", 0, 30, -1, 1},
        {"black, white and dark grey: no mid-tone", 0, 255, 2, 0},
    };
    const struct {
        const char* what;
        int x0, y0, w, h;
    } parts[] = {
        {"rows across the top and the band", 0, 3, 24, 6},
        {"a crop across the top and the band", 5, 2, 12, 7},
        {"a crop of the ramp", 3, 13, 17, 5},
        {"a crop of the top only", 4, 1, 6, 4},
        {"one pixel of the band", 20, 8, 1, 1},
    };
    for (const auto& photo : photos)
        for (int bits : {8, 16}) {
            const TestPhoto p(photo.top, photo.band, photo.bottom);
            const int W = TestPhoto::w, H = TestPhoto::h;
            std::vector<float> t(size_t(1) << bits);
            camcurve(0, int(t.size()), t.data());
            std::vector<uint8_t> whole(size_t(4) * W * H), same(whole.size());
            ASSERT_EQ(
                convert_to_rgbe(bits, W, H, 3, 3 * W, 0, t.data(), p.at(bits, 0, 0), whole.data()),
                H);
            RgbeConversionFigures figures{};
            ASSERT_EQ(convert_to_rgbe_figures(bits, W, H, 3, 3 * W, 0, t.data(), nullptr,
                                              p.at(bits, 0, 0), same.data(), &figures),
                      H);
            EXPECT_EQ(same, whole) << photo.what << " " << bits;
            EXPECT_EQ(figures.midTones, photo.midTones) << photo.what << " " << bits;
            RgbeConversionFigures again{};
            ASSERT_EQ(convert_to_rgbe_figures(bits, W, H, 3, 3 * W, 0, t.data(), &figures,
                                              p.at(bits, 0, 0), same.data(), &again),
                      H);
            EXPECT_EQ(same, whole) << photo.what << " " << bits;
            EXPECT_EQ(again.brightest, figures.brightest);
            EXPECT_EQ(again.darkest, figures.darkest);
            for (const auto& part : parts) {
                SCOPED_TRACE(std::string(photo.what) + ", " + std::to_string(bits) + "-bit, " +
                             part.what);
                std::vector<uint8_t> rgbe(size_t(4) * part.w * part.h);
                ASSERT_EQ(
                    convert_to_rgbe_figures(bits, part.w, part.h, 3, 3 * W, 0, t.data(), &figures,
                                            p.at(bits, part.x0, part.y0), rgbe.data(), nullptr),
                    part.h);
                int differ = 0;
                for (int y = 0; y < part.h; ++y)
                    for (int c = 0; c < 4; ++c)
                        for (int x = 0; x < part.w; ++x)
                            differ += rgbe[size_t(4 * part.w * y + c * part.w + x)] !=
                                      whole[size_t(4 * W * (part.y0 + y) + c * W + part.x0 + x)];
                EXPECT_EQ(differ, 0);
            }
        }
    // The sky and grey crop converted by itself reads both as one grey:
    // what the figures are for.
    const TestPhoto sky(255, 200, -1);
    std::vector<float> t(256);
    camcurve(0, 256, t.data());
    std::vector<uint8_t> alone(size_t(4) * 12 * 7);
    ASSERT_EQ(convert_to_rgbe(8, 12, 7, 3, 3 * 24, 0, t.data(), sky.at(8, 5, 2), alone.data()), 7);
    // Row 2 of the picture (sky) as row 8 (grey).
    EXPECT_EQ(tvtest::rgbe_value(alone, 12, 0, 0, 0), tvtest::rgbe_value(alone, 12, 0, 6, 0));
}

TEST(ConvertToRgbe, GivenFiguresThatAreNoFiguresAreRefused) {
    std::vector<float> t(256);
    camcurve(0, 256, t.data());
    const std::vector<uint8_t> src = {255, 255, 255, 100, 100, 100};
    const std::vector<uint8_t> untouched(8, 7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const RgbeConversionFigures bad[] = {
        {2, 10.0f, 1.0f}, {-1, 10.0f, 1.0f}, {1, nan, 1.0f}, {1, 10.0f, inf}, {0, -inf, 1.0f}};
    for (const RgbeConversionFigures& f : bad) {
        std::vector<uint8_t> dst = untouched;
        EXPECT_EQ(convert_to_rgbe_figures(8, 2, 1, 3, 6, 0, t.data(), &f, src.data(), dst.data(),
                                          nullptr),
                  -1);
        EXPECT_EQ(dst, untouched);
    }
    // The arguments convert_to_rgbe refuses are refused alike.
    const RgbeConversionFigures good{1, 10.0f, 1.0f};
    std::vector<uint8_t> dst(8);
    EXPECT_EQ(convert_to_rgbe_figures(12, 2, 1, 3, 6, 0, t.data(), &good, src.data(), dst.data(),
                                      nullptr),
              -2);
    EXPECT_EQ(
        convert_to_rgbe_figures(8, 2, 1, 3, 6, 0, t.data(), &good, src.data(), nullptr, nullptr),
        -1);
    EXPECT_EQ(
        convert_to_rgbe_figures(8, 2, 0, 3, 6, 0, t.data(), &good, src.data(), dst.data(), nullptr),
        0);
}

TEST(ConvertToRgbe, BlueFirstAndArguments) {
    std::vector<float> t(256);
    camcurve(1, 256, t.data());
    const std::vector<uint8_t> bgr = {200, 100, 50}, rgb = {50, 100, 200};
    std::vector<uint8_t> a(4), b(4);
    ASSERT_EQ(convert_to_rgbe(8, 1, 1, 3, 3, 1, t.data(), bgr.data(), a.data()), 1);
    ASSERT_EQ(convert_to_rgbe(8, 1, 1, 3, 3, 0, t.data(), rgb.data(), b.data()), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(convert_to_rgbe(8, 1, 0, 3, 3, 0, t.data(), rgb.data(), a.data()), 0);
    EXPECT_EQ(convert_to_rgbe(12, 1, 1, 3, 3, 0, t.data(), rgb.data(), a.data()), -2);
    EXPECT_EQ(convert_to_rgbe(8, 1, 1, 3, 2, 0, t.data(), rgb.data(), a.data()), -1);
    EXPECT_EQ(convert_to_rgbe(8, 1, 1, 3, 3, 0, nullptr, rgb.data(), a.data()), -1);
}

TEST(ColorPlanes, InterleavedToPlanes) {
    DimParam d = make_dim_param(2, 1, 3, 8, 8, 0, 0);
    std::vector<uint8_t> scratch(6);
    std::vector<uint8_t> img = {1, 2, 3, 4, 5, 6};  // R1 G1 B1 R2 G2 B2
    ASSERT_EQ(rgb_interleaved2color_planes(scratch.data(), img.data(), d), 1);
    EXPECT_EQ(img, (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
    d.blueFirst = 1;
    img = {3, 2, 1, 6, 5, 4};  // B1 G1 R1 B2 G2 R2
    ASSERT_EQ(rgb_interleaved2color_planes(scratch.data(), img.data(), d), 1);
    EXPECT_EQ(img, (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
    d.blueFirst = 0;
    d.outBits = 16;
    std::vector<uint16_t> img16 = {100, 200, 300, 400, 500, 600};
    std::vector<uint8_t> scratch16(12);
    ASSERT_EQ(rgb_interleaved2color_planes(scratch16.data(), img16.data(), d), 1);
    EXPECT_EQ(img16, (std::vector<uint16_t>{100, 400, 200, 500, 300, 600}));
    d.height = 0;
    EXPECT_EQ(rgb_interleaved2color_planes(scratch.data(), img.data(), d), 0);
}

TEST(DecompRle, PassesTheReadersResult) {
    const int32_t size[2] = {4, 4};
    std::vector<uint8_t> dst(64);
    EXPECT_EQ(decomp_rle("/nonexistent/file.hdr", size, dst.data()), -1);
    EXPECT_EQ(decomp_rle("/nonexistent/file.hdr", nullptr, dst.data()), -1);
}

TEST(LogLum, MeansRangesAndMarkers) {
    // Three grey float pixels: 1, e and 0 (no light).
    const float e = float(std::exp(1.0));
    const std::vector<float> img = {1, 1, 1, e, e, e, 0, 0, 0};
    std::vector<float> logs(3);
    float res[3] = {-1, -1, -1};
    ASSERT_EQ(get_log_lum(0, 3, 1, 3, 9, res, nullptr, img.data(), logs.data()), 2);
    EXPECT_NEAR(logs[0], 0.0f, 1e-6);
    EXPECT_NEAR(logs[1], 1.0f, 1e-6);
    EXPECT_EQ(logs[2], logs[0]);  // the marker takes the smallest logarithm
    EXPECT_NEAR(res[0], std::exp(0.5), 1e-5);
    EXPECT_NEAR(res[1], e / std::exp(0.5), 1e-5);
    EXPECT_NEAR(res[2], 1.0f, 1e-6);
    // Through a table, 8-bit samples.
    std::vector<float> t(256);
    camcurve(1, 256, t.data());
    const std::vector<uint8_t> px = {10, 10, 10};
    ASSERT_EQ(get_log_lum(2, 1, 1, 3, 3, res, t.data(), px.data(), logs.data()), 1);
    EXPECT_NEAR(logs[0], std::log(10.0f), 1e-5);
    EXPECT_EQ(get_log_lum(3, 1, 1, 3, 3, res, t.data(), px.data(), logs.data()), -1);
}

TEST(Sliders, WorkedValuesAndRounding) {
    EXPECT_EQ(slider2param(50, 1.0), 100000);
    EXPECT_EQ(slider2param(100, 2.0), 200000);
    EXPECT_EQ(paramf2slider(5.0f, 1.0), 50);
    EXPECT_EQ(paramf2slider(1.25f, 1.0), 12);  // 12.5 rounds down
    EXPECT_EQ(paramf2slider(1.3f, 1.0), 13);   // 13.000000x
    EXPECT_EQ(paramf2slider(1.26f, 1.0), 13);  // 12.6 rounds up
    EXPECT_EQ(paramf2slider(NAN, 1.0), 0);
    EXPECT_EQ(paramf2slider(1e30f, 1.0), 2147483647);
}

}  // namespace
