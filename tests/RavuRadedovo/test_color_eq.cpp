// Colour equaliser: flat curves give the input back, each curve moves only
// the hues it names, the phase flags and cancellation, the refusals, and a
// St. Louis photograph with bluer blues and redder oranges saved under
// build/looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "zd_color_eq.h"
#include "zd_test_util.h"

using namespace ZiDezavo;
using zdtest::ExpectThrow;

namespace {

uint8_t* Px8(cBitmapBGR8& b, int x, int y) {
    return b.fData + y * b.fStride + x * 3;
}
uint16_t* Px16(cBitmapBGR16& b, int x, int y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(b.fData) + y * b.fStride) + x * 3;
}

// Patches given as red, green, blue.
struct Rgb {
    uint8_t r, g, b;
};
const Rgb kPatches[] = {
    {200, 60, 50},    // 0 red
    {210, 190, 40},   // 1 yellow
    {50, 170, 60},    // 2 green
    {40, 60, 190},    // 3 blue
    {128, 128, 128},  // 4 grey
    {0, 0, 0},        // 5 black
    {255, 255, 255},  // 6 white
    {150, 60, 170},   // 7 purple
};
constexpr int kCount = int(sizeof kPatches / sizeof kPatches[0]);

std::unique_ptr<cBitmapBGR8> Patches(eColorSpaceID id) {
    auto b = std::make_unique<cBitmapBGR8>(kCount, 2, id);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < kCount; ++x) {
            Px8(*b, x, y)[0] = kPatches[x].b;
            Px8(*b, x, y)[1] = kPatches[x].g;
            Px8(*b, x, y)[2] = kPatches[x].r;
        }
    return b;
}

// A flat curve at 0.5 (the neutral curve) with one bump to `peak` at hue
// `centre`, returning to 0.5 at centre -/+ 0.12.
std::unique_ptr<cHermiteSpline> Bump(float centre, float peak) {
    auto c = std::make_unique<cHermiteSpline>();
    c->SetInterpolationMode(kSplineFixedTangents);
    c->MovePoint(0, 0.0f, 0.5f);
    c->MovePoint(1, 1.0f, 0.5f);
    c->AddPoint(centre - 0.12f, 0.5f);
    c->AddPoint(centre, peak);
    c->AddPoint(centre + 0.12f, 0.5f);
    return c;
}

std::unique_ptr<cHermiteSpline> Flat() {
    return Bump(0.5f, 0.5f);
}

// The renderer's own default curve: two points at 0.5.
std::unique_ptr<cHermiteSpline> TwoPointFlat() {
    auto c = std::make_unique<cHermiteSpline>();
    c->SetInterpolationMode(kSplineFixedTangents);
    c->MovePoint(0, 0.0f, 0.5f);
    c->MovePoint(1, 1.0f, 0.5f);
    return c;
}

TEST(ColorEq, FlatCurvesGiveTheColoursBack) {
    auto in = Patches(kColorSpace_sRGB);
    cBitmapBGR8 out(kCount, 2, kColorSpace_sRGB);
    auto eq = std::make_unique<cColorEqRenderer>();
    eq->SetInput(in.get());
    eq->SetOutput(&out);
    eq->Render();
    for (int x = 0; x < kCount; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(Px8(out, x, 1)[c], Px8(*in, x, 1)[c], 1) << x;

    // Into Adobe RGB (1998), 16 bits: the same colours in that space.
    cBitmapBGR16 wide(kCount, 2, kColorSpace_AdobeRGB98);
    eq->SetOutput(&wide);
    EXPECT_FALSE(eq->IsPrepareNeeded());
    eq->Render();
    // Back to sRGB through the library's own conversions: XYZ of both agree.
    cBitmapXYZ32 a(kCount, 2), b(kCount, 2);
    in->ToXYZ32(&a);
    wide.ToXYZ32(&b);
    for (int x = 0; x < kCount; ++x)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a.GetScanline(0)[3 * x + c], b.GetScanline(0)[3 * x + c], 2e-3) << x;
    // 16-bit input into 16-bit output of the same space: back within the
    // 16-bit steps of the linear working values (largest in the shadows).
    cBitmapBGR16 in16(kCount, 2, kColorSpace_sRGB), out16(kCount, 2, kColorSpace_sRGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < kCount; ++x)
            for (int c = 0; c < 3; ++c) Px16(in16, x, y)[c] = uint16_t(Px8(*in, x, y)[c] * 257 + 3);
    auto eq16 = std::make_unique<cColorEqRenderer>();
    eq16->SetInput(&in16);
    eq16->SetOutput(&out16);
    eq16->Render();
    for (int x = 0; x < kCount; ++x)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(Px16(out16, x, 1)[c], Px16(in16, x, 1)[c], 40) << x << " " << c;
    // Saturated sRGB red is less saturated in the wider space.
    EXPECT_LT(Px16(wide, 0, 0)[2] - Px16(wide, 0, 0)[0], 65535 * (200 - 50) / 255);
}

TEST(ColorEq, EachCurveMovesOnlyTheHuesItNames) {
    auto in = Patches(kColorSpace_sRGB);
    cBitmapBGR8 flat(kCount, 2, kColorSpace_sRGB), out(kCount, 2, kColorSpace_sRGB);
    auto eq = std::make_unique<cColorEqRenderer>();
    eq->SetInput(in.get());
    eq->SetOutput(&flat);
    eq->Render();
    eq->SetOutput(&out);

    struct Case {
        const char* what;
        int curve;  // 0 hue shift, 1 saturation, 2 lightness
        float centre, peak;
        int moved;  // the patch that must change; the others (and grey) must not
    };
    // ProPhoto hues of the patches: red ~0.03, yellow ~0.14, green ~0.30,
    // blue ~0.64, purple ~0.80.
    const Case cases[] = {
        {"bluer blue", 1, 0.64f, 0.9f, 3},
        {"greyer green", 1, 0.30f, 0.2f, 2},
        {"darker purple", 2, 0.80f, 0.1f, 7},
        {"yellow shifted", 0, 0.14f, 0.52f, 1},
    };
    for (const Case& c : cases) {
        auto hh = Flat(), hs = Flat(), hl = Flat();
        auto bump = Bump(c.centre, c.peak);
        cHermiteSpline* curves[3] = {hh.get(), hs.get(), hl.get()};
        curves[c.curve] = bump.get();
        eq->SetHueCurves(curves[0], curves[1], curves[2]);
        ASSERT_TRUE(eq->IsFinalNeeded());
        ASSERT_FALSE(eq->IsPrepareNeeded());
        eq->Render();
        for (int x = 0; x < kCount; ++x) {
            int diff = 0;
            for (int k = 0; k < 3; ++k) diff += std::abs(Px8(out, x, 0)[k] - Px8(flat, x, 0)[k]);
            if (x == c.moved)
                EXPECT_GT(diff, 12) << c.what;
            else
                EXPECT_EQ(diff, 0) << c.what << ": patch " << x;
        }
        const uint8_t* o = Px8(out, c.moved, 0);
        const uint8_t* f = Px8(flat, c.moved, 0);
        const int spreadOut = std::max({o[0], o[1], o[2]}) - std::min({o[0], o[1], o[2]});
        const int spreadFlat = std::max({f[0], f[1], f[2]}) - std::min({f[0], f[1], f[2]});
        if (c.curve == 1 && c.peak > 0.5f) {
            EXPECT_GT(spreadOut, spreadFlat) << c.what;
        }
        if (c.curve == 1 && c.peak < 0.5f) {
            EXPECT_LT(spreadOut, spreadFlat) << c.what;
        }
        if (c.curve == 2) {
            EXPECT_LT(o[0] + o[1] + o[2], f[0] + f[1] + f[2]) << c.what;
        }
        if (c.curve == 0) {
            // Yellow moved forward towards green: more green than red now.
            EXPECT_GT(int(o[1]) - int(o[2]), int(f[1]) - int(f[2])) << c.what;
        }
    }
}

TEST(ColorEq, PhaseFlagsAndCancellation) {
    auto in = Patches(kColorSpace_sRGB);
    cBitmapBGR8 out(kCount, 2, kColorSpace_sRGB);
    std::memset(out.fData, 0x5A, size_t(out.fStride) * 4);
    auto eq = std::make_unique<cColorEqRenderer>();
    EXPECT_TRUE(eq->IsPrepareNeeded());
    EXPECT_TRUE(eq->IsFinalNeeded());
    eq->SetInput(in.get());
    eq->SetOutput(&out);
    bool cancel = true, cancelled = false;
    eq->Render(&cancel, &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(eq->IsPrepareNeeded());
    EXPECT_TRUE(eq->IsFinalNeeded());
    for (int i = 0; i < out.fStride * 2; ++i) ASSERT_EQ(out.fData[i], 0x5A);

    eq->Render();
    EXPECT_FALSE(eq->IsPrepareNeeded());
    EXPECT_FALSE(eq->IsFinalNeeded());
    // The same curves again change nothing; a different one marks the final
    // rendering only.
    auto f1 = TwoPointFlat(), f2 = TwoPointFlat(), f3 = TwoPointFlat();
    eq->SetHueCurves(f1.get(), f2.get(), f3.get());
    EXPECT_FALSE(eq->IsFinalNeeded());
    auto b = Bump(0.3f, 0.7f);
    eq->SetHueCurves(f1.get(), b.get(), f3.get());
    EXPECT_TRUE(eq->IsFinalNeeded());
    EXPECT_FALSE(eq->IsPrepareNeeded());
    eq->Render();
    eq->OutputColorSpaceChanged();
    EXPECT_TRUE(eq->IsFinalNeeded());
    eq->Render();
    eq->AllRenderingNeeded();
    EXPECT_TRUE(eq->IsPrepareNeeded());
    eq->Render();
    eq->FinalRenderingNeeded();
    EXPECT_TRUE(eq->IsFinalNeeded());
}

TEST(ColorEq, Refusals) {
    auto eq = std::make_unique<cColorEqRenderer>();
    cBitmapBGR8 a(4, 3, kColorSpace_sRGB), w(3, 3, kColorSpace_sRGB), h(4, 2, kColorSpace_sRGB);
    using IO = cInvalidOperationException;
    using AN = cArgumentNullException;
    ExpectThrow<IO>([&] { eq->Render(); }, "Input image is not set.");
    ExpectThrow<AN>([&] { eq->SetInput(nullptr); }, "Argument pInput is null.");
    ExpectThrow<AN>([&] { eq->SetOutput(nullptr); }, "Argument pOutput is null.");
    eq->SetInput(&a);
    ExpectThrow<IO>([&] { eq->Render(); }, "Output image is not set.");
    eq->SetOutput(&w);
    ExpectThrow<IO>([&] { eq->Render(); },
                    "The input and output images do not have the same width.");
    eq->SetOutput(&h);
    ExpectThrow<IO>([&] { eq->Render(); },
                    "The input and output images do not have the same height.");
    auto f = Flat();
    ExpectThrow<AN>([&] { eq->SetHueCurves(nullptr, nullptr, nullptr); },
                    "Argument pHHCurve is null.");
    ExpectThrow<AN>([&] { eq->SetHueCurves(f.get(), nullptr, nullptr); },
                    "Argument pHSCurve is null.");
    auto b = Bump(0.5f, 0.9f);
    // A refused call keeps the held curves: the final flag stays as it was.
    eq->SetOutput(&a);
    eq->Render();
    ExpectThrow<AN>([&] { eq->SetHueCurves(b.get(), b.get(), nullptr); },
                    "Argument pHLCurve is null.");
    EXPECT_FALSE(eq->IsFinalNeeded());
}

TEST(ColorEq, StLouisPhotograph) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 img;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        img, 8));
    const int w = img.width, h = img.height;
    cBitmapBGR8 in(w, h, kColorSpace_sRGB), out(w, h, kColorSpace_sRGB),
        flat(w, h, kColorSpace_sRGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                Px8(in, x, y)[c] = img.px[(size_t(y) * w + x) * 3 + (2 - c)];
    auto eq = std::make_unique<cColorEqRenderer>();
    eq->SetInput(&in);
    eq->SetOutput(&flat);
    eq->Render();
    // Bluer blues, oranges turned towards red, darker greens.
    auto hh = Bump(0.10f, 0.47f), hs = Bump(0.64f, 0.85f), hl = Bump(0.30f, 0.3f);
    eq->SetHueCurves(hh.get(), hs.get(), hl.get());
    eq->SetOutput(&out);
    eq->Render();

    std::vector<uint8_t> side(size_t(w) * 2 * h * 3);
    long greys = 0, greyMoved = 0, changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* f = Px8(flat, x, y);
            const uint8_t* o = Px8(out, x, y);
            for (int c = 0; c < 3; ++c) {
                side[(size_t(y) * 2 * w + x) * 3 + c] = f[2 - c];
                side[(size_t(y) * 2 * w + w + x) * 3 + c] = o[2 - c];
            }
            const int spread = std::max({f[0], f[1], f[2]}) - std::min({f[0], f[1], f[2]});
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(f[c] - o[c]));
            if (d > 2) ++changed;
            if (spread == 0) {
                ++greys;
                if (d > 0) ++greyMoved;
            }
            // The flat render reproduces the photograph.
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(f[c], Px8(in, x, y)[c], 1);
        }
    EXPECT_EQ(greyMoved, 0) << greys << " grey pixels";
    EXPECT_GT(changed, long(w) * h / 50);
    tvtest::TempDir tmp;
    const auto pnm = tmp / "eq.ppm";
    tvtest::write_pnm(pnm, 2 * w, h, 3, side.data());
    const auto dir = tvtest::build_dir() / "looks";
    std::filesystem::create_directories(dir);
    tvtest::run_tool({"convert", pnm.string(), (dir / "color_eq_stlouis.png").string()});
}

}  // namespace
