// cTmRenderer on synthetic images: checks, clip percentages, hue, uniform
// images, 8- and 16-bit agreement, request types and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "render_util.h"
#include "zd_exceptions.h"
#include "zd_math.h"

using namespace ZiDezavo;
using zdtest::MakeXYZ;
using zdtest::MessageOf;
using zdtest::Params;

namespace {

// Grey luminance ramp over four decades, with a gentle texture.
std::unique_ptr<cBitmapXYZ32> GreyRamp(int w, int h) {
    return MakeXYZ(w, h, [&](int x, int y, float* p) {
        const float v =
            std::pow(10.0f, -2.0f + 4.0f * (x + 0.5f) / w) * (1.0f + 0.05f * std::sin(0.7f * y));
        p[0] = p[1] = p[2] = v;
    });
}

std::vector<uint16_t> Samples16(cBitmapBGR16& b) {
    std::vector<uint16_t> s;
    for (int y = 0; y < b.GetHeight(); ++y) {
        const uint16_t* row =
            reinterpret_cast<const uint16_t*>(b.GetBitmapArray() + size_t(b.GetStride()) * y);
        s.insert(s.end(), row, row + 3 * b.GetWidth());
    }
    return s;
}

std::vector<uint8_t> Samples8(cBitmapBGR8& b) {
    std::vector<uint8_t> s;
    for (int y = 0; y < b.GetHeight(); ++y) {
        const uint8_t* row = b.GetBitmapArray() + size_t(b.GetStride()) * y;
        s.insert(s.end(), row, row + 3 * b.GetWidth());
    }
    return s;
}

void Render(cBitmapXYZ32& in, cBitmapLDR& out, const Params& p, cTmRenderer* keep = nullptr) {
    auto r = std::make_unique<cTmRenderer>();
    cTmRenderer& rr = keep ? *keep : *r;
    rr.SetInput(&in);
    rr.SetOutput(&out);
    p.ApplyTo(rr);
    rr.Render();
}

float SRGBToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float HueDegrees(float r, float g, float b) {
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    if (d <= 0) return 0;
    float h;
    if (mx == r)
        h = 60 * (g - b) / d;
    else if (mx == g)
        h = 60 * (b - r) / d + 120;
    else
        h = 60 * (r - g) / d + 240;
    return h < 0 ? h + 360 : h;
}

}  // namespace

TEST(ZdRenderer, ChecksBeforeRendering) {
    cTmRenderer r;
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "Input image is not set.");
    cBitmapXYZ32 in(10, 8);
    r.SetInput(&in);
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "Output image is not set.");
    cBitmapBGR8 narrow(9, 8, eColorSpaceID(0));
    r.SetOutput(&narrow);
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "The input and output images do not have the same width.");
    cBitmapBGR8 shorter(10, 7, eColorSpaceID(0));
    r.SetOutput(&shorter);
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "The input and output images do not have the same height.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { r.SetInput(nullptr); }),
              "Argument pInput is null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { r.SetOutput(nullptr); }),
              "Argument pOutput is null.");
    cHermiteSpline flat;
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { r.SetHueCurves(&flat, nullptr, &flat); }),
              "Argument pHSCurve is null.");
}

// The measured black and white points leave the stated shares of pixels at
// the ends of the output range.
TEST(ZdRenderer, ClipPercentagesAreHonoured) {
    const int w = 400, h = 50;
    auto in = GreyRamp(w, h);
    const struct {
        float blackClip, whiteClip;
    } cases[] = {{2.0f, 5.0f}, {10.0f, 1.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases) {
        for (const Params base : {zdtest::NeutralParams(), Params{}}) {
            Params p = base;
            p.blackClip = c.blackClip;
            p.whiteClip = c.whiteClip;
            cBitmapBGR16 out(w, h, eColorSpaceID(0));
            Render(*in, out, p);
            const std::vector<uint16_t> s = Samples16(out);
            // Clipped pixels are exactly 0 at black; at white the matrix to
            // sRGB leaves a channel a code or two below 65535.
            size_t black = 0, white = 0;
            for (size_t i = 0; i < s.size(); i += 3) {
                black += s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0;
                white += std::min({s[i], s[i + 1], s[i + 2]}) >= 65530;
            }
            const double n = double(w) * h;
            SCOPED_TRACE(testing::Message() << "black " << c.blackClip << " white " << c.whiteClip
                                            << " contrast " << p.globalContrast);
            // The share at the ends is the stated one plus the pixels within
            // one output code of the points.
            EXPECT_GE(black / n * 100, c.blackClip);
            EXPECT_LE(black / n * 100, c.blackClip + 2.0);
            EXPECT_GE(white / n * 100, c.whiteClip);
            EXPECT_LE(white / n * 100, c.whiteClip + 0.5);
            if (c.whiteClip == 0) {
                EXPECT_GE(white, 1u);  // the brightest pixel is the white point
            }
        }
    }
}

// A ramp of one chromaticity keeps its hue wherever it is not clipped.
TEST(ZdRenderer, HueIsKeptOnAColourRamp) {
    const int w = 300, h = 20;
    const float tint[3] = {0.9f, 0.45f, 0.12f};  // orange, linear sRGB
    const float hueIn = HueDegrees(tint[0], tint[1], tint[2]);
    auto in = MakeXYZ(w, h, [&](int x, int y, float* p) {
        const float v = std::pow(10.0f, -1.5f + 3.0f * x / w) * (1.0f + 0.1f * ((x + y) % 3));
        for (int c = 0; c < 3; ++c) p[c] = v * tint[c];
    });
    for (const auto& [p, tolerance] :
         {std::pair{zdtest::NeutralParams(), 0.6f}, std::pair{Params{}, 4.0f}}) {
        cBitmapBGR16 out(w, h, eColorSpaceID(0));
        Render(*in, out, p);
        const std::vector<uint16_t> s = Samples16(out);
        int checked = 0;
        float worst = 0;
        for (size_t i = 0; i < s.size(); i += 3) {
            const uint16_t b = s[i], g = s[i + 1], r = s[i + 2];
            if (std::max({r, g, b}) >= 65535 || std::min({r, g, b}) < 2000) continue;
            const float hue = HueDegrees(SRGBToLinear(r / 65535.0f), SRGBToLinear(g / 65535.0f),
                                         SRGBToLinear(b / 65535.0f));
            worst = std::max(worst, std::fabs(hue - hueIn));
            ++checked;
        }
        EXPECT_GT(checked, w * h / 4);
        EXPECT_LT(worst, tolerance) << "contrast " << p.globalContrast;
    }
}

// A uniform image has no base or detail range: exposure 1, rendered at its own
// level, and no NaN anywhere (also for a black image).
TEST(ZdRenderer, UniformImageRendersAtItsOwnLevel) {
    const struct {
        float level;
        int expected16;  // sRGB encoding of the level through the identity curve
    } cases[] = {
        {0.18f, int(65535 * (1.055 * std::pow(0.18, 1 / 2.4) - 0.055))}, {0.0f, 0}, {40.0f, 65535}};
    for (const auto& c : cases) {
        auto in = MakeXYZ(33, 17, [&](int, int, float* p) { p[0] = p[1] = p[2] = c.level; });
        cTmRenderer r;
        cBitmapBGR16 out(33, 17, eColorSpaceID(0));
        Render(*in, out, zdtest::NeutralParams(), &r);
        EXPECT_EQ(r.GetExposure(), 1.0f);
        const std::vector<uint16_t> s = Samples16(out);
        for (uint16_t v : s) ASSERT_NEAR(v, c.expected16, 40) << "level " << c.level;
        for (size_t i = 3; i < s.size(); ++i) ASSERT_EQ(s[i], s[i % 3]) << i;

        // Default settings: defined and uniform as well.
        cTmRenderer d;
        Render(*in, out, Params{}, &d);
        EXPECT_TRUE(std::isfinite(d.GetExposure()));
        const std::vector<uint16_t> sd = Samples16(out);
        for (size_t i = 3; i < sd.size(); ++i) ASSERT_EQ(sd[i], sd[i % 3]) << i;
    }
}

// NaN, zero and negative pixels render as the darkest level without
// disturbing the rest; an infinite pixel is the brightest.
TEST(ZdRenderer, NonFinitePixelsStayDefined) {
    const int w = 64, h = 32;
    auto in = MakeXYZ(w, h, [&](int x, int, float* p) { p[0] = p[1] = p[2] = 0.01f + x * 0.01f; });
    float* d = in->GetScanline(10);
    d[0] = d[1] = d[2] = std::nanf("");
    d[3] = d[4] = d[5] = -1.0f;
    d[6] = d[7] = d[8] = 0.0f;
    d[13] = std::nanf("");  // Y NaN beside a valid X
    cBitmapBGR8 out(w, h, eColorSpaceID(0));
    Render(*in, out, Params{});
    std::vector<uint8_t> s = Samples8(out);
    for (int x : {0, 1, 2, 4}) EXPECT_EQ(s[3 * (10 * w + x) + 1], 0) << x;
    EXPECT_LT(s[3 * (20 * w + 5)], s[3 * (20 * w + 40)]);  // the ramp still rises
    EXPECT_GT(s[3 * (20 * w + 40)], 60);

    in->GetScanline(3)[30] = std::numeric_limits<float>::infinity();  // X, Y and Z
    in->GetScanline(3)[31] = std::numeric_limits<float>::infinity();
    in->GetScanline(3)[32] = std::numeric_limits<float>::infinity();
    Render(*in, out, Params{});
    s = Samples8(out);
    EXPECT_EQ(s[3 * (3 * w + 10) + 1], 255);
}

TEST(ZdRenderer, EightAndSixteenBitsAgree) {
    const int w = 97, h = 41;  // rows padded differently in the two bitmaps
    auto in = MakeXYZ(w, h, [&](int x, int y, float* p) {
        const float v = std::pow(10.0f, -1.0f + 3.0f * x / w);
        p[0] = v * (0.5f + 0.5f * std::sin(y * 0.3f));
        p[1] = v * 0.6f;
        p[2] = v * (0.5f + 0.5f * std::cos(x * 0.2f));
    });
    cBitmapBGR8 out8(w, h, eColorSpaceID(0));
    cBitmapBGR16 out16(w, h, eColorSpaceID(0));
    Render(*in, out8, Params{});
    Render(*in, out16, Params{});
    const std::vector<uint8_t> s8 = Samples8(out8);
    const std::vector<uint16_t> s16 = Samples16(out16);
    ASSERT_EQ(s8.size(), s16.size());
    for (size_t i = 0; i < s8.size(); ++i) ASSERT_EQ(s8[i], s16[i] >> 8) << i;
}

TEST(ZdRenderer, CancelBeforeRenderKeepsEveryPhase) {
    auto in = GreyRamp(40, 20);
    cBitmapBGR8 out(40, 20, eColorSpaceID(0));
    std::memset(out.GetBitmapArray(), 77, size_t(out.GetStride()) * 20);
    cTmRenderer r;
    r.SetInput(in.get());
    r.SetOutput(&out);
    Params{}.ApplyTo(r);
    bool cancel = true, cancelled = false;
    r.Render(&cancel, &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(r.IsPrepareNeeded() && r.IsPhase1Needed() && r.IsPhase2Needed() &&
                r.IsFinalNeeded());
    EXPECT_EQ(out.GetBitmapArray()[0], 77);

    // Without the request the same renderer renders, and every flag clears.
    cancel = false;
    cancelled = false;
    r.Render(&cancel, &cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(r.IsPrepareNeeded() || r.IsPhase1Needed() || r.IsPhase2Needed() ||
                 r.IsFinalNeeded());
    EXPECT_NE(out.GetBitmapArray()[0], 77);
}

TEST(ZdRenderer, RequestTypes) {
    auto in = GreyRamp(60, 30);
    cBitmapBGR8 out(60, 30, eColorSpaceID(0));

    // 1 with a white point: the caller's points are used and reported back.
    cTmRenderer given;
    Params p;
    p.requestType = 1;
    p.black = 0.1f;
    p.white = 0.8f;
    Render(*in, out, p, &given);
    float b = -1, wt = -1;
    given.GetRequestedStats(&b, &wt);
    EXPECT_EQ(b, 0.1f);
    EXPECT_EQ(wt, 0.8f);
    EXPECT_EQ(given.GetBlack(), 0.1f);

    // 1 with white 0: measured from the histogram.
    cTmRenderer measured;
    p.white = 0.0f;
    Render(*in, out, p, &measured);
    measured.GetRequestedStats(&b, &wt);
    EXPECT_GT(wt, b);
    EXPECT_NE(wt, 0.0f);

    // 9 on a fresh renderer with curve strength 20 still renders the output.
    std::memset(out.GetBitmapArray(), 77, size_t(out.GetStride()) * 30);
    cTmRenderer stats;
    Params s;
    s.requestType = 9;
    Render(*in, out, s, &stats);
    EXPECT_NE(out.GetBitmapArray()[0], 77);
    // With every setting as stored and no boost the final rendering is skipped.
    std::memset(out.GetBitmapArray(), 77, size_t(out.GetStride()) * 30);
    s.ApplyTo(stats);
    EXPECT_FALSE(stats.IsFinalNeeded());
    stats.Render();
    EXPECT_EQ(out.GetBitmapArray()[0], 77);
    float sb, sw;
    stats.GetRequestedStats(&sb, &sw);
    EXPECT_GT(sw, sb);
}

TEST(ZdRenderer, CurvePosition) {
    auto in = GreyRamp(20, 10);
    cBitmapBGR8 out(20, 10, eColorSpaceID(0));
    const struct {
        float contrast, strength;
        bool follows;
        float position;
    } cases[] = {{60, 100, true, 1.0f},
                 {60, 20, true, 0.81f},
                 {0, -100, false, 0.0f},
                 {-10, 20, true, 0.6f}};
    for (const auto& c : cases) {
        cTmRenderer r;
        Params p;
        p.globalContrast = c.contrast;
        p.curveStrength = c.strength;
        p.curveFollowsContrast = c.follows;
        Render(*in, out, p, &r);
        EXPECT_NEAR(r.GetCurvePosition(), c.position, 1e-6);
    }
}

// A saturation curve below 0.5 raises the floor of the hue table and so
// desaturates; handing the renderer equal curves changes nothing.
TEST(ZdRenderer, HueCurvesReshapeSaturation) {
    const int w = 50, h = 10;
    auto in = MakeXYZ(w, h, [&](int x, int, float* p) {
        const float v = 0.05f + 0.02f * x;
        p[0] = v * 0.9f, p[1] = v * 0.3f, p[2] = v * 0.1f;
    });
    cBitmapBGR8 out(w, h, eColorSpaceID(0));
    cTmRenderer r;
    Render(*in, out, Params{}, &r);
    auto spread = [&] {
        const std::vector<uint8_t> s = Samples8(out);
        const uint8_t* p = &s[3 * (5 * w + 25)];
        return int(p[2]) - int(p[0]);  // red minus blue
    };
    const int before = spread();

    cHermiteSpline flat;
    flat.SetInterpolationMode(kSplineFixedTangents);
    flat.MovePoint(0, 0.0f, 0.5f);
    flat.MovePoint(1, 1.0f, 0.5f);
    r.SetHueCurves(&flat, &flat, &flat);
    EXPECT_FALSE(r.IsFinalNeeded());

    cHermiteSpline low(flat);
    low.MovePoint(0, 0.0f, 0.3f);
    low.MovePoint(1, 1.0f, 0.3f);
    r.SetHueCurves(&flat, &low, &flat);
    EXPECT_TRUE(r.IsFinalNeeded());
    r.Render();
    const int after = spread();
    EXPECT_GT(before, 60);
    EXPECT_LT(after, before - 20);
    EXPECT_GT(after, 0);
}

// A black clip that no bin below 65534 reaches puts the black point at the
// top of the histogram, on the white point of a zero white clip; the render
// stays defined.
TEST(ZdRenderer, FullBlackClipMeetsTheWhitePoint) {
    auto in = GreyRamp(80, 20);
    cBitmapBGR8 out(80, 20, eColorSpaceID(0));
    cTmRenderer r;
    Params p;
    p.blackClip = 100.0f;
    p.whiteClip = 0.0f;
    Render(*in, out, p, &r);
    EXPECT_NEAR(r.GetBlack(), r.GetWhite(), 1e-4f * r.GetWhite());
    EXPECT_GT(r.GetWhite(), 0.0f);
}

// The phases' full-size passes run in row bands over the threads: the
// rendering, the measured points and the exposure must be those of one
// thread. The image spans several bands and has the cases where the order
// of a running statistic shows: the darkest pixel first, luminance exactly 1
// (a logarithm of zero, either sign of zero in the detail), both clips and a
// boost that reads the means.
TEST(ZdRenderer, ThreadCountChangesNothing) {
    const int w = 300, h = 260;
    auto in = MakeXYZ(w, h, [&](int x, int y, float* p) {
        float v = std::pow(10.0f, -2.0f + 4.0f * ((x * 7 + y * 3) % 301) / 300.0f) *
                  (1.0f + 0.2f * std::sin(0.3f * x + 0.1f * y));
        if ((x + y) % 5 == 0) v = 1.0f;
        if (x == 0 && y == 0) v = 1e-5f;
        p[0] = v * (0.6f + 0.4f * std::sin(0.05f * y));
        p[1] = v;
        p[2] = v * (0.6f + 0.4f * std::cos(0.04f * x));
    });
    struct Case {
        float boost, blackClip;
        bool wrap;
    };
    for (const Case c :
         {Case{0.0f, 0.0f, false}, Case{30.0f, 2.0f, false}, Case{80.0f, 0.5f, true}})
        for (int bits : {8, 16}) {
            Params p;
            p.boost = c.boost;
            p.blackClip = c.blackClip;
            p.wrap = c.wrap;
            auto render = [&](int threads, cBitmapLDR& out) -> std::vector<uint32_t> {
                auto r = std::make_unique<cTmRenderer>();
                r->SetThreads(threads);
                r->SetInput(in.get());
                r->SetOutput(&out);
                p.ApplyTo(*r);
                r->Render();
                // Bit patterns: a point may be NaN at extreme settings.
                std::vector<uint32_t> bits(5);
                const float v[5] = {r->GetBlack(), r->GetWhite(), r->GetExposure(), r->GetMinY(),
                                    r->GetMaxY()};
                std::memcpy(bits.data(), v, sizeof v);
                return bits;
            };
            const std::string what =
                "boost " + std::to_string(c.boost) + ", " + std::to_string(bits) + " bits";
            if (bits == 8) {
                cBitmapBGR8 one(w, h, eColorSpaceID(0)), many(w, h, eColorSpaceID(0));
                const std::vector<uint32_t> a = render(1, one);
                for (int threads : {3, 8}) {
                    EXPECT_EQ(render(threads, many), a) << what;
                    EXPECT_EQ(Samples8(many), Samples8(one)) << what << ", " << threads;
                }
            } else {
                cBitmapBGR16 one(w, h, eColorSpaceID(0)), many(w, h, eColorSpaceID(0));
                const std::vector<uint32_t> a = render(1, one);
                for (int threads : {3, 8}) {
                    EXPECT_EQ(render(threads, many), a) << what;
                    EXPECT_EQ(Samples16(many), Samples16(one)) << what << ", " << threads;
                }
            }
        }
}
