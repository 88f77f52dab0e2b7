// Packing rules of RgbeImage pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "wq_rgbe_image.h"

namespace {

// Decodes pixel x of a plain row at the unit scale.
void decode_unit(const std::vector<unsigned char>& row, int w, int x, float out[3]) {
    const int e = row[3 * w + x];
    for (int c = 0; c < 3; ++c) out[c] = e == 0 ? 0.0f : row[c * w + x] * std::ldexp(1.0f, e - 136);
}

std::vector<float> working_factors() {
    std::vector<float> t(256);
    for (int e = 0; e < 256; ++e) t[e] = static_cast<float>(std::ldexp(1.0, e - 128));
    return t;
}

struct PackCase {
    const char* name;
    float r, g, b;  // unit scale
    int mr, mg, mb, e;
};

class UnitPacking : public ::testing::TestWithParam<PackCase> {};

TEST_P(UnitPacking, BytesAndPlanes) {
    const PackCase& c = GetParam();
    const int w = 3, x = 1;
    std::vector<unsigned char> row(4 * w, 0xAB);
    const int e = tv::rgbe_pack_unit(c.r, c.g, c.b, w, 2 * w, 3 * w, x, row.data());
    EXPECT_EQ(e, c.e == 255 ? 0 : c.e);  // the over-range marker reports 0
    EXPECT_EQ(row[x], c.mr);
    EXPECT_EQ(row[w + x], c.mg);
    EXPECT_EQ(row[2 * w + x], c.mb);
    EXPECT_EQ(row[3 * w + x], c.e);
    // Neighbouring pixels of every plane are untouched.
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(row[p * w + 0], 0xAB);
        EXPECT_EQ(row[p * w + 2], 0xAB);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rgbe, UnitPacking,
    ::testing::Values(PackCase{"exact", 1.0f, 0.5f, 0.25f, 128, 64, 32, 129},
                      PackCase{"tiny_is_black", 1e-32f, 1e-33f, 0.0f, 0, 0, 0, 0},
                      PackCase{"over_range", 1e9f, 1.0f, 1.0f, 255, 255, 255, 255},
                      PackCase{"just_below_over_range", 9.9e8f, 0.0f, 0.0f, 236, 0, 0, 158},
                      PackCase{"below_one", 0.1f, 0.05f, 0.0f, 204, 102, 0, 125},
                      PackCase{"nan_largest_is_black", std::numeric_limits<float>::quiet_NaN(),
                               1.0f, 1.0f, 0, 0, 0, 0},
                      PackCase{"negative_channel", 1.0f, -0.5f, 0.5f, 128, 0, 64, 129},
                      PackCase{"blue_largest", 0.25f, 0.5f, 3.0f, 16, 32, 192, 130}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RgbePacking, LargestChannelRoundTripsWithinOneMantissaStep) {
    const int w = 1;
    std::vector<unsigned char> row(4);
    for (double v = 1e-20; v < 1e8; v *= 1.37) {
        const float r = static_cast<float>(v), g = r * 0.3f, b = r * 0.7f;
        tv::rgbe_pack_unit(r, g, b, w, 2, 3, 0, row.data());
        ASSERT_GE(row[0], 128);
        float d[3];
        decode_unit(row, w, 0, d);
        const float step = std::ldexp(1.0f, row[3] - 136);
        EXPECT_LE(r - d[0], step) << v;
        EXPECT_GE(r - d[0], 0.0f) << v;
    }
}

TEST(RgbePacking, WorkingScaleRoundTripsThroughBothDecodings) {
    const std::vector<float> f = working_factors();
    const int w = 4;
    std::vector<unsigned char> row(4 * w);
    const float r = 300.0f, g = 1000.0f, b = 12.5f;  // working scale
    EXPECT_EQ(pix96to32(r, g, b, w, 2 * w, 3 * w, 2, row.data()), row[3 * w + 2]);
    float o[3];
    pix32to96(row.data(), f.data(), w, 2 * w, 3 * w, 2, &o[0], &o[1], &o[2]);
    EXPECT_NEAR(o[1], g, g / 128);
    EXPECT_NEAR(o[0], r, g / 128);
    EXPECT_NEAR(o[2], b, g / 128);
    // The value rule decodes the same bytes to 1/256 of the working scale.
    float u[3];
    decode_unit(row, w, 2, u);
    EXPECT_FLOAT_EQ(u[1] * 256.0f, o[1]);

    // Bounds apply to the working-scale value itself.
    EXPECT_EQ(pix96to32(1e-32f, 0, 0, w, 2 * w, 3 * w, 0, row.data()), 0);
    EXPECT_EQ(pix96to32(999999999.0f, 0, 0, w, 2 * w, 3 * w, 0, row.data()), 0);
    EXPECT_EQ(row[3 * w], 255);
    EXPECT_EQ(row[0], 255);
    EXPECT_EQ(row[w], 255);
    EXPECT_EQ(row[2 * w], 255);
    // Exponent byte 0 reads as black whatever the mantissas hold.
    row[1] = row[w + 1] = row[2 * w + 1] = 200;
    row[3 * w + 1] = 0;
    pix32to96(row.data(), f.data(), w, 2 * w, 3 * w, 1, &o[0], &o[1], &o[2]);
    EXPECT_EQ(o[0] + o[1] + o[2], 0.0f);
}

TEST(RgbePacking, PlanesAreAddressedThroughImageWideOffsets) {
    // A 3 x 2 image addressed from its start: the pixel at image index 4
    // (row 1, column 1) goes to row 1's planes.
    const int w = 3, h = 2;
    std::vector<unsigned char> img(4 * w * h, 0);
    const int64_t pos = 1 * 4 * w + 1;  // row start + column
    pix96to32(256.0f, 128.0f, 64.0f, w, 2 * w, 3 * w, pos, img.data());
    EXPECT_EQ(img[4 * w + 1], 128);
    EXPECT_EQ(img[4 * w + w + 1], 64);
    EXPECT_EQ(img[4 * w + 2 * w + 1], 32);
    EXPECT_EQ(img[4 * w + 3 * w + 1], 129);
}

TEST(RgbePacking, GreyFill) {
    const int w = 2;
    std::vector<unsigned char> row(4 * w, 7);
    EXPECT_EQ(tv::rgbe_pack_grey(1.0f, w, 2 * w, 3 * w, 1, row.data()), 129);
    EXPECT_EQ(row[1], 128);
    EXPECT_EQ(row[w + 1], 128);
    EXPECT_EQ(row[2 * w + 1], 128);
    EXPECT_EQ(tv::rgbe_pack_grey(0.0f, w, 2 * w, 3 * w, 1, row.data()), 0);
    EXPECT_EQ(row[3 * w + 1], 0);
    EXPECT_EQ(row[0], 7);
}

// The packing rule written out with frexp, as the format states it: the
// exponent byte is the binary exponent of the largest channel (times
// `scaleToUnit`), the mantissas the channels times f x 256 / m.
std::vector<unsigned char> frexp_pack(float r, float g, float b, double scaleToUnit) {
    float m = r;
    if (g > m) m = g;
    if (b > m) m = b;
    if (!(m > 1e-32f)) return {0, 0, 0, 0};
    if (m >= 999999999.0f) return {255, 255, 255, 255};
    int e = 0;
    const double f = std::frexp(scaleToUnit * static_cast<double>(m), &e);
    const float scale = static_cast<float>(f * 256.0 / m);
    std::vector<unsigned char> out;
    for (float c : {r, g, b}) {
        const float v = c * scale;
        out.push_back(!(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<unsigned char>(int(v)));
    }
    out.push_back(e < -128 ? 0 : e > 127 ? 255 : static_cast<unsigned char>(e + 128));
    return out;
}

// Every binary exponent a packed value can have, with mantissas from the
// bottom to the top of their range and channels around them, packs to the
// bytes of the frexp rule through all three entry points.
TEST(RgbePacking, EveryExponentPacksAsTheFrexpRule) {
    std::vector<float> values = {1e-32f,       std::nextafter(1e-32f, 1.0f),
                                 999999999.0f, std::nextafter(999999999.0f, 0.0f),
                                 0.0f,         -1.0f};
    for (int e = -110; e <= 31; ++e)
        for (float f : {0.5f, 0.500001f, 0.6180339f, 0.75f, 0.9999999f})
            values.push_back(std::ldexp(f, e));
    std::vector<unsigned char> row(4);
    auto bytes = [&] { return row; };
    for (float m : values) {
        for (float share : {1.0f, 0.999f, 0.5f, 0.0031f, 0.0f, -0.25f}) {
            const float r = m, g = m * share, b = std::nextafter(m, 0.0f) * share;
            tv::rgbe_pack_unit(g, r, b, 1, 2, 3, 0, row.data());
            ASSERT_EQ(bytes(), frexp_pack(g, r, b, 1.0)) << "unit " << g << " " << r << " " << b;
            pix96to32(r, b, g, 1, 2, 3, 0, row.data());
            ASSERT_EQ(bytes(), frexp_pack(r, b, g, 1.0 / 256.0))
                << "working " << r << " " << b << " " << g;
        }
        tv::rgbe_pack_grey(m, 1, 2, 3, 0, row.data());
        ASSERT_EQ(bytes(), frexp_pack(m, m, m, 1.0)) << "grey " << m;
    }
}

}  // namespace
