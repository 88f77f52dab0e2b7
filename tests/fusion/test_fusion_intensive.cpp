// Fusion/Intensive and its tiled histogram smoothing: the smoothing against a
// brute-force reference, thread and tile independence, the weighting of the
// photographs, the cache, bad arguments, and a real bracket rendered to PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstring>
#include <vector>

#include "fusion_test_util.h"
#include "image_files.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_fusion_intensive.h"
#include "wq_settings.h"

namespace {

std::vector<float> range_kernel(int R) {
    std::vector<float> K(size_t(R) + 1);
    for (int i = 0; i <= R; ++i) {
        const float t = float(i) / float(R);
        K[size_t(i)] = std::exp(-3.0f * t * t);
    }
    return K;
}

// Pixel by pixel, a full window histogram each time.
std::vector<uint8_t> reference_smoothing(int r, int R, int w, int h, const std::vector<float>& K,
                                         const std::vector<uint8_t>& src) {
    std::vector<uint8_t> dst(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int hist[256] = {};
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
                    ++hist[src[size_t(yy) * w + xx]];
            const int c = src[size_t(y) * w + x];
            float num = 0, den = 0;
            for (int k = std::max(0, c - R); k <= std::min(255, c + R - 1); ++k) {
                if (!hist[k]) continue;
                const float u = float(hist[k]) * K[size_t(std::abs(k - c))];
                num += float(k + 1) * u;
                den += u;
            }
            int v = c;
            if (den > 0) {
                const float q = num / den;
                v = q >= 255 ? 255 : (q <= 0 ? 0 : int(q));
            }
            dst[size_t(y) * w + x] = uint8_t(v);
        }
    return dst;
}

// Edges, blocks and noise: every bin region of the kernel gets used.
std::vector<uint8_t> test_plane(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h);
    uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            const int base = ((x / 17 + y / 13) % 3) * 100;
            p[size_t(y) * w + x] = uint8_t(std::min(255, base + int(s >> 28) * 3));
        }
    return p;
}

TEST(Smoothing, ConstantPlaneGivesValuePlusOne) {
    const auto K = range_kernel(150);
    for (int threads : {1, 4}) {
        std::vector<uint8_t> src(size_t(300) * 200, 100), dst(src.size(), 0);
        EXPECT_EQ(wq_smoothing(threads, 70, 150, 300, 200, K.data(), src.data(), dst.data()),
                  200 - 0)
            << threads;
        for (uint8_t v : dst) ASSERT_EQ(v, 101);
    }
}

struct SmoothCase {
    int w, h, r, R;
};

class SmoothingMatchesReference : public ::testing::TestWithParam<SmoothCase> {};

// Tiles with their context give exactly the windows of the whole plane, for
// any thread count and with every vector unit the processor has (plain,
// 256-bit, 512-bit copies of the row walk), and also when every thread
// start is refused.
TEST_P(SmoothingMatchesReference, AnyThreadCount) {
    const SmoothCase c = GetParam();
    const auto K = range_kernel(c.R);
    const auto src = test_plane(c.w, c.h);
    const auto ref = reference_smoothing(c.r, c.R, c.w, c.h, K, src);
    for (int unit : {0, 1, 2}) {
        const int before = tv::set_smoothing_vector_cap(unit);
        for (int threads : {1, 2, 3, 8}) {
            std::vector<uint8_t> dst(src.size(), 7);
            ASSERT_GT(wq_smoothing(threads, c.r, c.R, c.w, c.h, K.data(), src.data(), dst.data()),
                      0);
            EXPECT_EQ(dst, ref) << "threads " << threads << ", vector unit " << unit;
        }
        tv::set_smoothing_vector_cap(before);
    }
    tvtest::StarterScope refuse(tvtest::refuse_start);
    std::vector<uint8_t> dst(src.size(), 7);
    ASSERT_GT(wq_smoothing(4, c.r, c.R, c.w, c.h, K.data(), src.data(), dst.data()), 0);
    EXPECT_EQ(dst, ref) << "thread starts refused";
}

INSTANTIATE_TEST_SUITE_P(Planes, SmoothingMatchesReference,
                         ::testing::Values(SmoothCase{1, 1, 3, 150},      // one pixel
                                           SmoothCase{1, 40, 5, 150},     // one column
                                           SmoothCase{40, 1, 5, 20},      // one row
                                           SmoothCase{200, 150, 4, 150},  // 64-pixel tiles
                                           SmoothCase{300, 70, 1, 40},    // remainder tile
                                           SmoothCase{130, 140, 0, 150},  // window of one pixel
                                           SmoothCase{90, 80, 200, 150},  // radius beyond the plane
                                           SmoothCase{128, 128, 70, 150},   // radius beyond a tile
                                           SmoothCase{140, 135, 127, 150},  // widest 16-bit window
                                           SmoothCase{140, 135, 128, 150}));  // one pixel wider

// Large enough for 256-pixel tiles, cut 3 x 2 with 8 threads (remainders
// above a quarter tile add a tile): same bytes as the single-tile run.
TEST(Smoothing, TiledLargePlaneMatchesSingleTile) {
    const int w = 700, h = 520;
    const auto K = range_kernel(150);
    const auto src = test_plane(w, h);
    std::vector<uint8_t> one(src.size()), many(src.size());
    ASSERT_GT(wq_smoothing(1, 6, 150, w, h, K.data(), src.data(), one.data()), 0);
    ASSERT_GT(wq_smoothing(8, 6, 150, w, h, K.data(), src.data(), many.data()), 0);
    EXPECT_EQ(one, many);
}

// Empty bins and bins out of reach never weigh in, even when their weight
// is not finite: only the distances 0 and 200 hold counts here, so the
// infinite weight at distance 100 must not turn the means into NaN.
TEST(Smoothing, WeightOfAnUnusedDistanceIsNeverTaken) {
    const int w = 37, h = 23;
    auto K = range_kernel(150);
    K[100] = INFINITY;
    std::vector<uint8_t> src(size_t(w) * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (i * 7 / 5) % 3 == 0 ? 200 : 0;
    const auto ref = reference_smoothing(5, 150, w, h, K, src);
    for (int threads : {1, 3}) {
        std::vector<uint8_t> dst(src.size(), 7);
        ASSERT_GT(wq_smoothing(threads, 5, 150, w, h, K.data(), src.data(), dst.data()), 0);
        EXPECT_EQ(dst, ref) << "threads " << threads;
    }
}

TEST(Smoothing, BadArguments) {
    const auto K = range_kernel(150);
    std::vector<uint8_t> a(16, 1), b(16);
    struct Case {
        const float* K;
        const uint8_t* s;
        uint8_t* d;
        int w, h, r, R;
    } cases[] = {
        {nullptr, a.data(), b.data(), 4, 4, 1, 150},
        {K.data(), nullptr, b.data(), 4, 4, 1, 150},
        {K.data(), a.data(), nullptr, 4, 4, 1, 150},
        {K.data(), a.data(), b.data(), 0, 4, 1, 150},
        {K.data(), a.data(), b.data(), 4, -1, 1, 150},
        {K.data(), a.data(), b.data(), 4, 4, -1, 150},
        {K.data(), a.data(), b.data(), 4, 4, 1, 0},
        {K.data(), a.data(), b.data(), 4, 4, 1, 256},
    };
    for (const Case& c : cases) EXPECT_EQ(wq_smoothing(2, c.r, c.R, c.w, c.h, c.K, c.s, c.d), -1);
}

TEST(Smoothing, TileCoordinates) {
    struct Case {
        int across, down, col, row, x0, y0, x1, y1;
    } cases[] = {
        {1, 1, 0, 0, 0, 0, 1000, 800},      // one tile: the whole plane
        {4, 3, 0, 0, 0, 0, 260, 210},       // first tile: overlap on the far side
        {4, 3, 1, 1, 240, 190, 510, 410},   // middle tile: overlap on both sides
        {4, 3, 3, 2, 740, 390, 1000, 800},  // last tile: up to the plane's end
    };
    for (const Case& c : cases) {
        int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
        get_tile_coordinates(1000, 800, 250, 200, c.across, c.down, 10, c.col, c.row, &x0, &y0, &x1,
                             &y1);
        EXPECT_EQ(x0, c.x0);
        EXPECT_EQ(y0, c.y0);
        EXPECT_EQ(x1, c.x1);
        EXPECT_EQ(y1, c.y1);
    }
    // The four Gaussian tables go to standard error.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(test_gauss(), 129);
    const std::string tables = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tables.rfind("------------ sigma: 10.00\n  0:  1.00\n", 0), 0u);
    EXPECT_NE(tables.find("------------ sigma: 1.25\n"), std::string::npos);
    EXPECT_NE(tables.find("  128:  0.53\n"), std::string::npos);  // exp(-1 / 1.5625)
    EXPECT_EQ(std::count(tables.begin(), tables.end(), '\n'), 4 * 34);
}

DimParam dims(int w, int h, int inBits, int outBits, int stride = 0, int blueFirst = 0) {
    DimParam d = make_dim_param(w, h, 3, inBits, outBits, 0, stride ? stride : 3 * w);
    d.blueFirst = blueFirst;
    return d;
}

TmParam defaults(int method) {
    TmParam p;
    def_param(method, p.slot);
    return p;
}

// Photograph A mid-grey (smoothed luminance 129: each bin counts as k + 1),
// photograph B white (256 clamped to 255): the result is their mean under
// the weights exp(-s (v / 255 - 0.5)^2), s = Strength x 0.8 + 10.
TEST(Intensive, WeighsByTheSmoothedLuminance) {
    const int w = 8, h = 6;
    std::vector<uint8_t> src(size_t(2) * w * h * 3);
    std::fill(src.begin(), src.begin() + w * h * 3, 128);
    std::fill(src.begin() + w * h * 3, src.end(), 255);
    for (float strength : {0.0f, 10.0f, -10.0f}) {
        TmParam p = defaults(11);
        p.slot[0] = strength;
        std::vector<uint8_t> out(size_t(w) * h * 3, 0);
        ASSERT_EQ(wq_combi_intensive(1, &p, nullptr, 2, nullptr, src.data(), dims(w, h, 8, 8),
                                     out.data()),
                  h);
        const float s = strength * 0.8f + 10.0f;
        const float ta = 129.0f / 255.0f - 0.5f, tb = 255.0f / 255.0f - 0.5f;
        const float qa = std::exp(-s * ta * ta), qb = std::exp(-s * tb * tb);
        const int expect = int((qa * 128.0f + qb * 255.0f) / (qa + qb));
        for (uint8_t v : out) ASSERT_EQ(v, expect) << strength;
    }
}

TEST(Intensive, BracketIsWellExposedAndThreadIndependent) {
    const int w = 240, h = 160;
    const auto src = fusiontest::bracket<uint8_t>(w, h, 8);
    const TmParam p = defaults(11);
    std::vector<uint8_t> one(size_t(w) * h * 3), four(one.size()), refused(one.size());
    ASSERT_EQ(
        wq_combi_intensive(1, &p, nullptr, 3, nullptr, src.data(), dims(w, h, 8, 8), one.data()),
        h);
    ASSERT_EQ(
        wq_combi_intensive(4, &p, nullptr, 3, nullptr, src.data(), dims(w, h, 8, 8), four.data()),
        h);
    {
        tvtest::StarterScope refuse(tvtest::refuse_start);
        ASSERT_EQ(wq_combi_intensive(4, &p, nullptr, 3, nullptr, src.data(), dims(w, h, 8, 8),
                                     refused.data()),
                  h);
    }
    EXPECT_EQ(one, four);
    EXPECT_EQ(one, refused);
    const auto e = fusiontest::measure(src.data(), 3, w, h, 8, one.data(), 3 * w, 8);
    EXPECT_GT(e.wellSomewhere, long(w) * h * 3 / 4);
    EXPECT_EQ(e.clipped, 0);
}

// 16-bit photographs to 16-bit output, and 8-bit photographs to 16-bit
// output in a padded, blue-first layout (the padding is not kept: the
// output's first w x h bytes are scratch).
TEST(Intensive, SixteenBitOutput) {
    const int w = 120, h = 80;
    const TmParam p = defaults(11);
    const auto src16 = fusiontest::bracket<uint16_t>(w, h, 16);
    std::vector<uint16_t> out16(size_t(w) * h * 3);
    ASSERT_EQ(wq_combi_intensive(2, &p, nullptr, 3, nullptr, src16.data(), dims(w, h, 16, 16),
                                 out16.data()),
              h);
    const auto e = fusiontest::measure(src16.data(), 3, w, h, 16, out16.data(), 3 * w, 16);
    EXPECT_EQ(e.clipped, 0);

    const auto src8 = fusiontest::bracket<uint8_t>(w, h, 8);
    std::vector<uint8_t> out8(size_t(w) * h * 3);
    ASSERT_EQ(
        wq_combi_intensive(2, &p, nullptr, 3, nullptr, src8.data(), dims(w, h, 8, 8), out8.data()),
        h);
    const int stride = 3 * w + 6;
    std::vector<uint16_t> wide(size_t(stride) * h, 0xABCD);
    ASSERT_EQ(wq_combi_intensive(2, &p, nullptr, 3, nullptr, src8.data(),
                                 dims(w, h, 8, 16, stride, 1), wide.data()),
              h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const int v16 = wide[size_t(y) * stride + x * 3 + (2 - c)];
                const int v8 = out8[(size_t(y) * w + x) * 3 + c];
                ASSERT_LE(std::abs(v16 / 256 - v8), 1) << x << "," << y << "," << c;
            }
    }
}

// An 8-bit rendering leaves itself in the cache; slot 19 = 1 then gives the
// same bytes without reading the photographs, with the result h - 1.
TEST(Intensive, CachedRenderingIsReused) {
    const int w = 64, h = 48, n = 3;
    auto src = fusiontest::bracket<uint8_t>(w, h, 8);
    TmParam p = defaults(11);
    p.slot[1] = 3;  // a saturation change, applied after the cache
    std::vector<uint8_t> cache(size_t(n) * w * h), first(size_t(w) * h * 3), again(first.size());
    ASSERT_EQ(wq_combi_intensive(1, &p, nullptr, n, cache.data(), src.data(), dims(w, h, 8, 8),
                                 first.data()),
              h);
    std::fill(src.begin(), src.end(), 0);
    p.slot[19] = 1.0f;
    ASSERT_EQ(wq_combi_intensive(1, &p, nullptr, n, cache.data(), src.data(), dims(w, h, 8, 8),
                                 again.data()),
              h - 1);
    EXPECT_EQ(first, again);
    // Without a cache there is nothing to reuse: the photographs are rendered.
    std::vector<uint8_t> fresh(first.size());
    EXPECT_EQ(
        wq_combi_intensive(1, &p, nullptr, n, nullptr, src.data(), dims(w, h, 8, 8), fresh.data()),
        h);
}

TEST(Intensive, BadArguments) {
    const int w = 8, h = 8;
    const TmParam p = defaults(11);
    std::vector<uint8_t> src(size_t(2) * w * h * 3, 90);
    std::vector<uint16_t> out(size_t(w) * h * 3 * 2);
    struct Case {
        const char* what;
        const TmParam* p;
        const void* src;
        void* out;
        int n;
        DimParam d;
        int expect;
    } cases[] = {
        {"null settings", nullptr, src.data(), out.data(), 2, dims(w, h, 8, 8), -1},
        {"null photographs", &p, nullptr, out.data(), 2, dims(w, h, 8, 8), -1},
        {"null output", &p, src.data(), nullptr, 2, dims(w, h, 8, 8), -1},
        {"no photograph", &p, src.data(), out.data(), 0, dims(w, h, 8, 8), -1},
        {"zero width", &p, src.data(), out.data(), 2, dims(0, h, 8, 8), -1},
        {"short rows", &p, src.data(), out.data(), 2, dims(w, h, 8, 8, 3 * w - 1), -1},
        {"12-bit photographs", &p, src.data(), out.data(), 2, dims(w, h, 12, 16), -2},
        {"32-bit output", &p, src.data(), out.data(), 2, dims(w, h, 8, 32), -2},
        {"16-bit to 8-bit", &p, src.data(), out.data(), 1, dims(w, h, 16, 8), -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wq_combi_intensive(1, c.p, nullptr, c.n, nullptr, c.src, c.d, c.out), c.expect)
            << c.what;
}

TEST(IntensiveReal, StLouisBracket) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(fusiontest::read_stlouis_bracket(src, w, h), "");
    const TmParam p = defaults(11);
    std::vector<uint8_t> out(size_t(w) * h * 3);
    ASSERT_EQ(
        wq_combi_intensive(2, &p, nullptr, 4, nullptr, src.data(), dims(w, h, 8, 8), out.data()),
        h);
    const auto e = fusiontest::measure(src.data(), 4, w, h, 8, out.data(), 3 * w, 8);
    EXPECT_LT(e.clipped, e.wellSomewhere / 200) << "clipped " << e.clipped;
    tvtest::TempDir tmp;
    EXPECT_FALSE(tvtest::save_png("fusion_intensive_stlouis", w, h, 3, out.data(), tmp).empty());
}

}  // namespace
