// Quarter-turn rotation and the magnet mask of the edge-following brush.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "geom_test_util.h"
#include "test_support.h"
#include "wq_magnet.h"
#include "wq_rotate.h"

namespace {

bool bit(const std::vector<uint8_t>& m, int64_t k) {
    return (m[size_t(k >> 3)] >> (7 - (k & 7))) & 1;
}

// ------------------------------------------------------------------ rotate

struct RotateCase {
    int angle;
    std::vector<int> expected;  // destination rows of 2 pixels
};

TEST(Rotate, ThreeByTwoExampleAtEachAngleAndDepth) {
    // 1 2 3 / 4 5 6
    for (const RotateCase& c :
         {RotateCase{90, {4, 1, 5, 2, 6, 3}}, RotateCase{270, {3, 6, 2, 5, 1, 4}},
          RotateCase{-90, {1, 4, 2, 5, 3, 6}}}) {
        const std::vector<uint8_t> src8 = {1, 2, 3, 4, 5, 6};
        std::vector<uint8_t> dst8(6, 0);
        ASSERT_EQ(wq_rotate(c.angle, 3, 2, 1, 8, src8.data(), dst8.data()), 3);
        EXPECT_EQ(std::vector<int>(dst8.begin(), dst8.end()), c.expected) << c.angle;

        // RGB 16-bit: each sample follows its pixel.
        std::vector<uint16_t> src16, dst16(18, 0);
        for (int v = 1; v <= 6; ++v)
            for (int k = 0; k < 3; ++k) src16.push_back(uint16_t(1000 * v + k));
        ASSERT_EQ(wq_rotate(c.angle, 3, 2, 3, 16, src16.data(), dst16.data()), 3);
        for (size_t i = 0; i < 6; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(dst16[3 * i + k], 1000 * c.expected[i] + k) << c.angle;

        // RgbeImage: the four planes move together.
        std::vector<uint8_t> rgbe(24), out(24, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int p = 0; p < 4; ++p)
                    rgbe[size_t(12 * y + 3 * p + x)] = uint8_t(10 * p + 3 * y + x + 1);
        ASSERT_EQ(wq_rotate(c.angle, 3, 2, 0, 32, rgbe.data(), out.data()), 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x)
                for (int p = 0; p < 4; ++p)
                    EXPECT_EQ(out[size_t(8 * y + 2 * p + x)],
                              10 * p + c.expected[size_t(2 * y + x)])
                        << c.angle;
    }
}

TEST(Rotate, FourSamplesKeepZeroOneAndThree) {
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 x 1
    std::vector<uint8_t> dst(8, 0xEE);
    ASSERT_EQ(wq_rotate(90, 2, 1, 4, 8, src.data(), dst.data()), 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 0xEE, 4, 5, 6, 0xEE, 8}));
}

TEST(Rotate, QuarterTurnsComposeToTheIdentity) {
    const int w = 7, h = 5, spp = 3;
    const auto src = geomtest::noise_bytes(size_t(w) * h * spp, 4);
    std::vector<uint8_t> a(src.size()), b(src.size());
    // Four clockwise turns.
    std::vector<uint8_t> cur = src;
    int cw = w, ch = h;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(wq_rotate(90, cw, ch, spp, 8, cur.data(), a.data()), cw);
        std::swap(cw, ch);
        cur = a;
    }
    EXPECT_EQ(cur, src);
    // A clockwise turn undone by a counter-clockwise one; a transposition twice.
    ASSERT_EQ(wq_rotate(90, w, h, spp, 8, src.data(), a.data()), w);
    ASSERT_EQ(wq_rotate(270, h, w, spp, 8, a.data(), b.data()), h);
    EXPECT_EQ(b, src);
    ASSERT_EQ(wq_rotate(-90, w, h, spp, 8, src.data(), a.data()), w);
    ASSERT_EQ(wq_rotate(-90, h, w, spp, 8, a.data(), b.data()), h);
    EXPECT_EQ(b, src);
}

TEST(Rotate, DegenerateSizesAndUnsupportedCodes) {
    const std::vector<uint8_t> src(12, 1);
    std::vector<uint8_t> dst(12, 0x55);
    EXPECT_EQ(wq_rotate(90, 0, 2, 3, 8, src.data(), dst.data()), 0);
    EXPECT_EQ(wq_rotate(90, 2, 0, 3, 8, src.data(), dst.data()), 2);
    EXPECT_EQ(wq_rotate(90, 2, 2, 3, 12, src.data(), dst.data()), 2);
    // Half turns (the sum of two quarter turns) are refused, not misdrawn.
    for (int angle : {0, 180, 360, 540, -270})
        EXPECT_EQ(wq_rotate(angle, 2, 2, 3, 8, src.data(), dst.data()), 0) << angle;
    EXPECT_EQ(wq_rotate(90, 2, 2, 3, 8, nullptr, dst.data()), 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(12, 0x55));
}

TEST(Rotate, RealPhotographTurnedClockwise) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir tmp;
    const auto photo = geomtest::decode_photo("sony-alpha-6000.jpg", tmp);
    ASSERT_EQ(photo.spp, 3);
    std::vector<uint8_t> turned(photo.px.size());
    ASSERT_EQ(wq_rotate(90, photo.width, photo.height, 3, 8, photo.px.data(), turned.data()),
              photo.width);
    const auto png =
        geomtest::save_png("rotate_photo_90", photo.height, photo.width, 3, turned.data(), tmp);
    ASSERT_FALSE(png.empty());
    // ImageMagick's own clockwise turn gives the same pixels.
    const auto ref = tmp / "ref.ppm";
    ASSERT_EQ(
        tvtest::run_tool({"convert", (tmp / "photo.ppm").string(), "-rotate", "90", ref.string()})
            .exitCode,
        0);
    const auto r = geomtest::read_pnm(ref);
    ASSERT_EQ(r.width, photo.height);
    EXPECT_TRUE(r.px == turned);
}

// ------------------------------------------------------------------ magnet

TEST(Smooth, RadiusLimitsAndEmptyRange) {
    std::vector<uint8_t> src(size_t(41) * 41, 100), grey(src.size(), 0);
    EXPECT_EQ(smooth_image(20, 30, 40, 41, 1, 0, src.data(), grey.data()), -5);
    EXPECT_EQ(smooth_image(20, 30, 41, 40, 1, 0, src.data(), grey.data()), -5);
    EXPECT_EQ(smooth_image(-1, 30, 41, 41, 1, 0, src.data(), grey.data()), -5);
    EXPECT_EQ(grey, std::vector<uint8_t>(grey.size(), 0));
    EXPECT_EQ(smooth_image(20, 0, 41, 41, 1, 0, src.data(), grey.data()), 41);
    EXPECT_EQ(grey, std::vector<uint8_t>(grey.size(), 0)) << "range 0 writes nothing";
    EXPECT_EQ(smooth_image(20, 30, 41, 41, 1, 0, src.data(), grey.data()), 41);
    EXPECT_EQ(grey, src) << "a uniform image smooths to itself";
}

TEST(Smooth, KeepsAStepAndAveragesWithinTheRange) {
    const int w = 30, h = 20;
    std::vector<uint8_t> src(size_t(w) * h), grey(src.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[size_t(y) * w + x] = x < 15 ? 50 : 200;
    ASSERT_EQ(smooth_image(5, 30, w, h, 1, 0, src.data(), grey.data()), h);
    EXPECT_EQ(grey, src);
    // Columns alternate 50 and 60, which average within a window; the 80 in
    // the corner is v + range for v = 50, which is left out.
    std::vector<uint8_t> mix(size_t(w) * h);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] = (i % 2) ? 60 : 50;
    mix[0] = 80;
    ASSERT_EQ(smooth_image(2, 30, w, h, 1, 0, mix.data(), grey.data()), h);
    EXPECT_EQ(grey[size_t(5) * w + 5], (15 * 60 + 10 * 50) / 25);
    EXPECT_EQ(grey[2], (8 * 50 + 6 * 60) / 14);
    EXPECT_EQ(grey[1], (5 * 50 + 6 * 60 + 80) / 12) << "for v = 60 the 80 counts";
}

TEST(Smooth, ColourToGreyAndVerticalSymmetry) {
    // An image symmetric top to bottom smooths to a symmetric result: the
    // bottom rows average down to the last row as the top rows up to row 0.
    const int w = 25, h = 18, spp = 3;
    auto top = geomtest::noise_bytes(size_t(w) * (h / 2) * spp, 21);
    std::vector<uint8_t> src(size_t(w) * h * spp);
    for (int y = 0; y < h / 2; ++y) {
        std::memcpy(&src[size_t(y) * w * spp], &top[size_t(y) * w * spp], size_t(w) * spp);
        std::memcpy(&src[size_t(h - 1 - y) * w * spp], &top[size_t(y) * w * spp], size_t(w) * spp);
    }
    std::vector<uint8_t> grey(size_t(w) * h, 0);
    ASSERT_EQ(smooth_image(4, 40, w, h, spp, 0, src.data(), grey.data()), h);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(grey[size_t(y) * w + x], grey[size_t(h - 1 - y) * w + x]) << x << "," << y;
    // Radius 0, range 1: the grey conversion itself.
    std::vector<uint8_t> g0(size_t(w) * h, 0);
    ASSERT_EQ(smooth_image(0, 1, w, h, spp, 0, src.data(), g0.data()), h);
    const uint8_t* p = src.data();
    EXPECT_EQ(g0[0], uint8_t(float(0.2 * p[0] + 0.65 * p[1] + 0.15 * p[2])));
}

TEST(GradientMask, FrameAndEdges) {
    // Two pixels wide: only the frame.
    {
        std::vector<uint8_t> g = {0, 255, 255, 0, 0, 255}, m(2, 0);
        ASSERT_EQ(thresholded_gradient_mask(0, 2, 3, g.data(), m.data()), 3);
        for (int k = 0; k < 6; ++k) EXPECT_TRUE(bit(m, k));
    }
    // Width 13, uniform: the frame rows cover bits 0..7 and the last pixel.
    {
        const int w = 13, h = 4;
        std::vector<uint8_t> g(size_t(w) * h, 9), m(size_t(w) * h / 8 + 1, 0);
        ASSERT_EQ(thresholded_gradient_mask(0, w, h, g.data(), m.data()), h);
        for (int x = 0; x < w; ++x) EXPECT_EQ(bit(m, x), x < 8 || x == 12) << x;
        // The last frame row is written byte-wise from the byte holding the
        // start of the last row, so it covers the end of the row before.
        const int frameStart = (((h - 1) * w) >> 3) * 8, frameEnd = frameStart + 8 * (w >> 3);
        for (int y = 1; y < h; ++y)
            for (int x = 1; x < w - 1; ++x) {
                const int k = y * w + x;
                EXPECT_EQ(bit(m, k), k >= frameStart && k < frameEnd) << x << "," << y;
            }
        for (int y = 0; y < h; ++y) {
            EXPECT_TRUE(bit(m, y * w));
            EXPECT_TRUE(bit(m, y * w + w - 1));
        }
    }
    // Threshold 0 marks every inner pixel that differs from one of its
    // upper and left neighbours; a larger threshold needs more.
    {
        const int w = 16, h = 16;
        std::vector<uint8_t> g(size_t(w) * h, 0);
        g[size_t(7) * w + 7] = 10;
        std::vector<uint8_t> m0(size_t(w) * h / 8 + 1, 0), m3(m0.size(), 0);
        ASSERT_EQ(thresholded_gradient_mask(0, w, h, g.data(), m0.data()), h);
        ASSERT_EQ(thresholded_gradient_mask(3, w, h, g.data(), m3.data()), h);
        // The lone pixel (d = 40) and its lower and right neighbours (d = 10).
        for (auto [x, y] :
             {std::pair{7, 7}, std::pair{8, 7}, std::pair{6, 8}, std::pair{7, 8}, std::pair{8, 8}})
            EXPECT_TRUE(bit(m0, y * w + x)) << x << "," << y;
        EXPECT_FALSE(bit(m0, 6 * w + 7));
        EXPECT_FALSE(bit(m0, 7 * w + 6));
        EXPECT_TRUE(bit(m3, 7 * w + 7));
        EXPECT_FALSE(bit(m3, 8 * w + 7));
    }
    std::vector<uint8_t> g(4, 0), m(1, 0);
    EXPECT_EQ(thresholded_gradient_mask(0, 2, 0, g.data(), m.data()), 0);
    EXPECT_EQ(m[0], 0);
}

// The magnet steps and the rotation keep no state: calls on several threads
// at once give the bytes of a single call.
TEST(Magnet, ConcurrentCallsGiveIdenticalBytes) {
    const int w = 160, h = 90, spp = 3;
    const auto src = geomtest::noise_bytes(size_t(w) * h * spp, 31);
    const size_t maskBytes = size_t(w) * h / 8 + 1, n = size_t(w) * h;
    auto run = [&](uint8_t* out) {
        smooth_image(6, 25, w, h, spp, 0, src.data(), out);
        thresholded_gradient_mask(3, w, h, out, out + n);
        wq_rotate(270, w, h, spp, 8, src.data(), out + n + maskBytes);
    };
    std::vector<uint8_t> ref(n + maskBytes + src.size(), 0);
    run(ref.data());
    for (int threads : {1, 3, 8})
        for (const auto& o : geomtest::run_concurrently(threads, ref.size(), run))
            EXPECT_EQ(o, ref) << threads << " threads";
}

TEST(Magnet, RealPhotographMask) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir tmp;
    const auto photo = geomtest::decode_photo("sony-alpha-6000.jpg", tmp);
    ASSERT_EQ(photo.spp, 3);
    const int w = photo.width, h = photo.height;
    std::vector<uint8_t> grey(size_t(w) * h, 0);
    ASSERT_EQ(smooth_image(20, 30, w, h, 3, 0, photo.px.data(), grey.data()), h);
    ASSERT_FALSE(geomtest::save_png("magnet_smoothed", w, h, 1, grey.data(), tmp).empty());
    std::vector<uint8_t> mask(size_t(w) * h / 8 + 1, 0);
    ASSERT_EQ(thresholded_gradient_mask(4, w, h, grey.data(), mask.data()), h);
    std::vector<uint8_t> view(size_t(w) * h);
    int64_t set = 0;
    for (int64_t k = 0; k < int64_t(w) * h; ++k) {
        view[size_t(k)] = bit(mask, k) ? 255 : 0;
        set += bit(mask, k);
    }
    ASSERT_FALSE(geomtest::save_png("magnet_mask", w, h, 1, view.data(), tmp).empty());
    // Edges, not texture: a small share of the pixels.
    EXPECT_GT(set, int64_t(w) * h / 200);
    EXPECT_LT(set, int64_t(w) * h / 4);
}

}  // namespace
