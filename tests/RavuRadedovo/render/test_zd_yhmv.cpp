// YHMV colour space: the hue table, the conversion from XYZ and the rebuild
// of colour pixels from a new luminance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "zd_bitmaps.h"
#include "zd_colorspace.h"
#include "zd_yhmv.h"

using namespace ZiDezavo;

namespace {

float ReadF(const uint16_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

cMatrix33 ProPhotoToPCS() {
    cColorSpace_ProPhotoRGB pp;
    return pp.GetToPCSTransform();
}

cMatrix33 ProPhotoFromPCS() {
    cColorSpace_ProPhotoRGB pp;
    return pp.GetFromPCSTransform();
}

void Apply(const cMatrix33& m, const float in[3], float out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = m.m[i][0] * in[0] + m.m[i][1] * in[1] + m.m[i][2] * in[2];
}

}  // namespace

TEST(ZdYhmv, NeutralTable) {
    cYHMVColorSpace s;
    const float* e0 = s.GetEntry(0);
    EXPECT_EQ(e0[0], 1.0f);
    EXPECT_EQ(e0[1], 0.0f);
    EXPECT_EQ(e0[2], 0.0f);
    const float* last = s.GetEntry(65535);  // k = 6: sector 0
    EXPECT_EQ(last[0], 1.0f);
    EXPECT_EQ(last[2], 0.0f);
    EXPECT_EQ(cYHMVColorSpace::HueCode(180.0f), 32767);  // truncated
    const float* cyan = s.GetEntry(32767);
    EXPECT_NEAR(cyan[0], 0.0f, 1e-4);
    EXPECT_EQ(cyan[1], 1.0f);
    EXPECT_NEAR(cyan[2], 1.0f, 1e-4);

    // Flat hue curves (shift 32767, saturation 0.5) give back the same table.
    cYHMVColorSpace u;
    std::vector<float> sat(65536, 0.5f);
    std::vector<uint16_t> shift(65536, 32767);
    u.UpdateHMVToRGBLUT(sat.data(), shift.data());
    for (int i = 0; i < 65536; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(u.GetEntry(i)[c], s.GetEntry(i)[c]) << i;

    // A hue shift of one code moves every entry by one; saturation above 0.5
    // pushes the floor below 0.
    std::vector<uint16_t> shift1(65536, 32768);
    std::vector<float> sat1(65536, 0.75f);
    u.UpdateHMVToRGBLUT(sat1.data(), shift1.data());
    EXPECT_FLOAT_EQ(u.GetEntry(100)[1], -0.5f + 1.5f * (101.0f / 65535.0f * 6.0f));
    EXPECT_FLOAT_EQ(u.GetEntry(100)[2], -0.5f);
}

TEST(ZdYhmv, SpecialPixels) {
    cBitmapXYZ32 in(4, 1);
    cBitmapU16T out(4, 1, 7);
    const cMatrix33 toPCS = ProPhotoToPCS();
    float* p = in.GetImageData();
    const float grey[3] = {0.5f, 0.5f, 0.5f}, red[3] = {0.8f, 0.0f, 0.0f};
    Apply(toPCS, grey, p);
    Apply(toPCS, red, p + 3);
    p[6] = 0.3f, p[7] = 0.0f, p[8] = 0.2f;  // Y = 0
    p[9] = std::numeric_limits<float>::infinity(), p[10] = 1.0f, p[11] = std::nanf("");
    cYHMVColorSpace::XYZToYHMV(nullptr, nullptr, &in, &out);
    const uint16_t* row = out.GetScanline(0);

    EXPECT_EQ(row[2], 0);  // grey: hue 0, min = max
    EXPECT_NEAR(ReadF(row + 3), ReadF(row + 5), 1e-5);
    EXPECT_NEAR(ReadF(row), 0.5f * toPCS.m[1][0] + 0.5f * toPCS.m[1][1] + 0.5f * toPCS.m[1][2],
                1e-6);

    // Pure red: hue code 0 (or 65535 when the matrices' rounding leaves G a
    // hair below B: the same table entry, sector 0), min 0, max R / Y.
    const uint16_t* r = row + 7;
    EXPECT_TRUE(r[2] == 0 || r[2] == 65535) << r[2];
    cYHMVColorSpace s;
    EXPECT_NEAR(s.GetEntry(r[2])[1], 0.0f, 1e-4);
    EXPECT_NEAR(ReadF(r + 3), 0.0f, 1e-5);
    EXPECT_NEAR(ReadF(r + 5), 0.8f / ReadF(r), 1e-3);

    const uint16_t* z = row + 14;  // Y = 0: luminance 1e-6, min = max = 1
    EXPECT_FLOAT_EQ(ReadF(z), 1e-6f);
    EXPECT_EQ(ReadF(z + 3), 1.0f);
    EXPECT_EQ(ReadF(z + 5), 1.0f);

    const uint16_t* inf = row + 21;  // non-finite components: a neutral pixel
    EXPECT_EQ(inf[2], 0);
    EXPECT_TRUE(std::isfinite(ReadF(inf + 3)));
    EXPECT_TRUE(std::isfinite(ReadF(inf + 5)));
}

// XYZ -> YHMV -> rebuild with the pixel's own luminance -> XYZ gives back the
// colour, inside and outside the ProPhoto gamut.
TEST(ZdYhmv, RoundTripThroughTheHueTable) {
    const int n = 2000;
    cBitmapXYZ32 in(n, 1);
    cBitmapU16T out(n, 1, 7);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const cMatrix33 toPCS = ProPhotoToPCS(), fromPCS = ProPhotoFromPCS();
    std::vector<float> rgb(3 * n);
    for (int i = 0; i < n; ++i) {
        const float scale = std::pow(10.0f, -3.0f + 6.0f * u(rng));
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = scale * (u(rng) * 1.1f - 0.05f);
        rgb[3 * i + 1] = std::max(rgb[3 * i + 1], 0.2f * scale);
        Apply(toPCS, &rgb[3 * i], in.GetImageData() + 3 * i);
        if (in.GetImageData()[3 * i + 1] <= 0) in.GetImageData()[3 * i + 1] = 0.05f * scale;
        Apply(fromPCS, in.GetImageData() + 3 * i, &rgb[3 * i]);
    }
    cYHMVColorSpace::XYZToYHMV(nullptr, nullptr, &in, &out);
    cYHMVColorSpace s;
    const uint16_t* row = out.GetScanline(0);
    for (int i = 0; i < n; ++i, row += 7) {
        const float L = ReadF(row), mn = ReadF(row + 3), mx = ReadF(row + 5);
        const float* e = s.GetEntry(row[2]);
        const float maxc =
            std::max({std::fabs(rgb[3 * i]), std::fabs(rgb[3 * i + 1]), std::fabs(rgb[3 * i + 2])});
        for (int c = 0; c < 3; ++c) {
            const float v = L * (mn + (mx - mn) * e[c]);
            ASSERT_NEAR(v, rgb[3 * i + c], 2e-4f * maxc + 1e-7f) << i << " " << c;
        }
    }
}

TEST(ZdYhmv, ScalarConversionsRoundTrip) {
    const float cases[][3] = {{1, 0.5f, 0.2f},
                              {0.1f, 0.9f, 0.3f},
                              {0.2f, 0.3f, 0.8f},
                              {0.7f, 0.1f, 0.6f},
                              {0.4f, 0.4f, 0.4f}};
    for (const auto& c : cases) {
        float h, mn, mx, r = -1, g = -1, b = -1;
        cYHMVColorSpace::RGBToHMV(c[0], c[1], c[2], h, mn, mx);
        cYHMVColorSpace::HMVToRGB(h, mn, mx, r, g, b);
        EXPECT_NEAR(r, c[0], 1e-5);
        EXPECT_NEAR(g, c[1], 1e-5);
        EXPECT_NEAR(b, c[2], 1e-5);
    }
    float r = 7, g = 7, b = 7;
    cYHMVColorSpace::HMVToRGB(-0.5f, 0.1f, 0.9f, r, g, b);  // negative sector: unwritten
    EXPECT_EQ(r, 7.0f);
}

// The row converter: black 0 and white 1 take the Y x scale path; a black and
// white point scale the luminance and clip below black.
TEST(ZdYhmv, RowConverterScalingPaths) {
    cYHMVColorSpace s;
    uint16_t px[7 * 2];
    const float Y0 = 0.25f, Y1 = 0.05f, one = 1.0f, zero = 0.0f;
    std::memcpy(px, &Y0, 4);
    px[2] = 0;
    std::memcpy(px + 3, &one, 4);
    std::memcpy(px + 5, &one, 4);
    std::memcpy(px + 7, &Y1, 4);
    px[9] = 0;
    std::memcpy(px + 10, &zero, 4);
    std::memcpy(px + 12, &one, 4);
    std::vector<uint16_t> lin(65536);
    for (int i = 0; i < 65536; ++i) lin[i] = uint16_t(i);
    std::vector<float> contrast(65536);
    for (int i = 0; i < 65536; ++i) contrast[i] = i / 65535.0f;
    const cMatrix33 I = cMatrix33::Identity();
    uint16_t out[6];
    s.zkYHMVToRGB_RowSimple(px, out, 2, 16, lin.data(), 2.0f, 1.0f, 0.0f, I, contrast.data());
    EXPECT_NEAR(out[0], 0.5 * 65535, 2);  // grey Y 0.25 x 2
    EXPECT_NEAR(out[5], 0.1 * 65535, 2);  // red: R = 0.05 x 2, G = B = 0
    EXPECT_EQ(out[3], 0);
    s.zkYHMVToRGB_RowSimple(px, out, 2, 16, lin.data(), 2.0f, 1.0f / 0.2f, 0.1f, I,
                            contrast.data());
    EXPECT_NEAR(out[0], 0.75 * 65535, 2);  // (0.25 - 0.1) / 0.2
    EXPECT_EQ(out[5], 0);                  // below black
}
