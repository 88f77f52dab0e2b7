// Noise reduction of photographs: tile geometry, noise lowered while an edge
// keeps its place and contrast at 8 and 16 bits, strength, thread counts and
// failed threads, the default profile, bad arguments, and a real photograph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_noise.h"

namespace {

NoiseReductionParams params(float strength = 1.0f) {
    NoiseReductionParams p;
    nr_def(&p);
    p.slot[0] = strength;
    return p;
}

// A vertical edge at column w / 2 between two greys, Gaussian noise of sigma
// (8-bit units; 16-bit images are the same picture x 257 plus low bits).
template <typename T>
std::vector<T> edge_image(int w, int h, double sigma, unsigned seed = 21) {
    std::vector<T> px(size_t(w) * h * 3);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    const double scale = sizeof(T) == 1 ? 1.0 : 257.0;
    const double top = sizeof(T) == 1 ? 255.0 : 65535.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double base = x < w / 2 ? 70.0 + 5 * c : 160.0 + 5 * c;
                px[(size_t(y) * w + x) * 3 + c] =
                    T(std::clamp(std::lround((base + g(rng)) * scale), 0L, long(top)));
            }
    return px;
}

template <typename T>
int32_t run(int w, int h, const std::vector<T>& src, std::vector<T>& dst, int threads,
            NoiseReductionParams& p, int tile = 512, void* mem = nullptr) {
    dst.assign(src.size(), T(0));
    return denoise2(w, h, 3, w * 3, sizeof(T) * 8, tile, threads, &p, mem, src.data(), dst.data());
}

// Standard deviation of channel 1 over a rectangle.
template <typename T>
double stddev(const std::vector<T>& px, int w, int x0, int x1, int y0, int y1) {
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double v = px[(size_t(y) * w + x) * 3 + 1];
            s += v;
            s2 += v * v;
            ++n;
        }
    return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

// Column means of channel 1 over all rows.
template <typename T>
std::vector<double> column_means(const std::vector<T>& px, int w, int h) {
    std::vector<double> m(size_t(w), 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m[size_t(x)] += px[(size_t(y) * w + x) * 3 + 1];
    for (double& v : m) v /= h;
    return m;
}

TEST(Denoise, TileGeometry) {
    struct Case {
        int w, h, tile, threads;
        int nx, ny, tw, th, lastW, lastH;
    };
    const Case cases[] = {
        {1000, 700, 512, 8, 1, 1, 512, 512, 1016, 716},    // one tile
        {3000, 700, 1024, 4, 3, 1, 1005, 716, 1069, 716},  // remainder becomes a column
        {3000, 700, 1024, 1, 2, 1, 1024, 716, 2016, 716},  // not with one thread
        {3000, 2100, 1024, 2, 3, 2, 1005, 1024, 1069, 1116},
        {270, 260, 128, 8, 2, 2, 128, 128, 192, 192},  // remainders of a quarter tile or less
    };
    for (const Case& c : cases) {
        int32_t v[8];
        ASSERT_EQ(getDenoiseTileInfo(c.w, c.h, c.tile, c.threads, 8, 32, &v[0], &v[1], &v[2], &v[3],
                                     &v[4], &v[5], &v[6], &v[7]),
                  1);
        const int want[8] = {c.nx, c.ny, c.tw, c.th, c.lastW, c.lastH, c.w + 16, c.h + 16};
        for (int k = 0; k < 8; ++k) EXPECT_EQ(v[k], want[k]) << c.w << "x" << c.h << " field " << k;
        const int64_t P = len_pyram(3, c.lastW, c.lastH);
        EXPECT_EQ(mem4denoise(c.w, c.h, c.tile, c.threads),
                  int64_t(c.threads) * 24 * (P + int64_t(c.lastW) * c.lastH));
    }
    EXPECT_EQ(len_pyram(3, 1016, 716), 1016 * 716 + 508 * 358 + 254 * 179 + 127 * 90);
    EXPECT_EQ(len_pyram(0, 5, 3), 15);
    EXPECT_EQ(len_pyram(3, 5, 3), 15 + 6 + 2 + 1);
    int32_t v[8];
    EXPECT_EQ(getDenoiseTileInfo(100, 100, 0, 1, 8, 32, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                                 &v[6], &v[7]),
              -1);
    EXPECT_EQ(getDenoiseTileInfo(100, 100, 64, 1, 8, 32, nullptr, &v[1], &v[2], &v[3], &v[4], &v[5],
                                 &v[6], &v[7]),
              -1);
    EXPECT_EQ(mem4denoise(100, 100, 127, 1), -1);
    EXPECT_EQ(mem4denoise(0, 100, 512, 1), -1);
    EXPECT_EQ(mem4denoise(100, 100, 512, 0), -1);
    EXPECT_EQ(mem4denoise(60000, 60000, 1 << 20, 32), -1) << "does not fit an int32";
}

template <typename T>
void lowers_noise_and_keeps_the_edge() {
    const int w = 200, h = 120;
    const double top = sizeof(T) == 1 ? 1.0 : 257.0;
    const std::vector<T> src = edge_image<T>(w, h, 6.0);
    std::vector<T> dst;
    NoiseReductionParams p = params();
    ASSERT_EQ(run(w, h, src, dst, 2, p), 1);
    // Flat patches well away from the edge.
    for (int x0 : {10, 130}) {
        const double before = stddev(src, w, x0, x0 + 50, 10, 110);
        const double after = stddev(dst, w, x0, x0 + 50, 10, 110);
        EXPECT_LT(after, 0.5 * before) << "patch at " << x0;
    }
    // The edge stays between columns 99 and 100 and keeps most of its step.
    const std::vector<double> mb = column_means(src, w, h), ma = column_means(dst, w, h);
    int steepest = 0;
    for (int x = 1; x < w; ++x)
        if (ma[size_t(x)] - ma[size_t(x - 1)] >
            ma[size_t(steepest)] - ma[size_t(std::max(steepest - 1, 0))])
            steepest = x;
    EXPECT_EQ(steepest, 100);
    const double stepBefore = mb[104] - mb[95], stepAfter = ma[104] - ma[95];
    EXPECT_GT(stepAfter, 0.85 * stepBefore);
    EXPECT_NEAR(stepBefore, 90.0 * top, 3.0 * top);
    // After the call the block holds the settings used: the measured profile.
    EXPECT_GT(p.slot[0], 15.0f);
    EXPECT_FLOAT_EQ(p.slot[17], 100.0f);
}

TEST(Denoise, LowersNoiseAndKeepsTheEdge8) {
    lowers_noise_and_keeps_the_edge<uint8_t>();
}
TEST(Denoise, LowersNoiseAndKeepsTheEdge16) {
    lowers_noise_and_keeps_the_edge<uint16_t>();
}

TEST(Denoise, SixteenBitFollowsEightBitOnItsHighBytes) {
    // The same picture at both depths: 16-bit samples v x 257 are analysed
    // on their high bytes, filtered in 8-bit units and written back x 256,
    // so the results agree to about one 8-bit step.
    const int w = 96, h = 80;
    const std::vector<uint8_t> s8 = edge_image<uint8_t>(w, h, 5.0);
    std::vector<uint16_t> s16(s8.size());
    for (size_t i = 0; i < s8.size(); ++i) s16[i] = uint16_t(s8[i] * 257);
    std::vector<uint8_t> d8;
    std::vector<uint16_t> d16;
    NoiseReductionParams p8 = params(), p16 = params();
    ASSERT_EQ(run(w, h, s8, d8, 1, p8), 1);
    ASSERT_EQ(run(w, h, s16, d16, 1, p16), 1);
    EXPECT_EQ(memcmp(&p8, &p16, sizeof p8), 0) << "same profile";
    int worst = 0;
    for (size_t i = 0; i < d8.size(); ++i)
        worst = std::max(worst, std::abs(int(d16[i] >> 8) - int(d8[i])));
    EXPECT_LE(worst, 3);
}

TEST(Denoise, SixteenBitExtremesStayAtTheirLimits) {
    // White (65535) enters the filter as 255.996 and must come back as
    // 65535, neither wrapped nor a step lower; black stays black (within a
    // sixteenth of an 8-bit step that the coarse levels carry over), never
    // wrapped to the top. The black and white areas fill whole blocks, so the
    // profile measures the noisy grey.
    const int w = 256, h = 128;
    std::vector<uint16_t> src = edge_image<uint16_t>(w, h, 4.0);
    for (int y = 32; y < 96; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                uint16_t& v = src[(size_t(y) * w + x) * 3 + c];
                v = x < 64 ? 0 : (x >= 192 ? 65535 : v);
            }
    std::vector<uint16_t> dst;
    NoiseReductionParams p = params();
    ASSERT_EQ(run(w, h, src, dst, 1, p), 1);
    // Well inside both areas: 28 rows from the grey, 44 and 38 columns.
    for (int y = 60; y < 68; ++y)
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(dst[(size_t(y) * w + 20) * 3 + c], 16) << y;
            EXPECT_EQ(dst[(size_t(y) * w + 230) * 3 + c], 65535) << y;
        }
}

TEST(Denoise, ThreadCountsAndFailedThreadsGiveTheSameBytes) {
    // 270 x 260 in tiles of 128: four tiles whatever the thread count.
    {
        const int w = 270, h = 260;
        const std::vector<uint8_t> src = edge_image<uint8_t>(w, h, 7.0);
        std::vector<uint8_t> ref, dst;
        NoiseReductionParams p = params();
        ASSERT_EQ(run(w, h, src, ref, 1, p, 128), 1);
        for (int threads : {3, 8}) {
            p = params();
            ASSERT_EQ(run(w, h, src, dst, threads, p, 128), 1);
            EXPECT_EQ(dst, ref) << threads << " threads";
        }
        tvtest::StarterScope refuse(tvtest::refuse_start);
        p = params();
        ASSERT_EQ(run(w, h, src, dst, 8, p, 128), 1);
        EXPECT_EQ(dst, ref) << "no thread started";
    }
    // 16 bits, 300 x 200: with 2 or more threads the remainder is a tile
    // column of its own, the same one for every such count.
    {
        const int w = 300, h = 200;
        const std::vector<uint16_t> src = edge_image<uint16_t>(w, h, 7.0);
        std::vector<uint16_t> ref, dst;
        NoiseReductionParams p = params();
        ASSERT_EQ(run(w, h, src, ref, 3, p, 128), 1);
        p = params();
        ASSERT_EQ(run(w, h, src, dst, 8, p, 128), 1);
        EXPECT_EQ(dst, ref);
        tvtest::StarterScope refuse(tvtest::refuse_start);
        p = params();
        ASSERT_EQ(run(w, h, src, dst, 3, p, 128), 1);
        EXPECT_EQ(dst, ref) << "no thread started";
    }
}

TEST(Denoise, GivenWorkingMemoryGivesTheSameBytes) {
    const int w = 150, h = 140;
    const std::vector<uint8_t> src = edge_image<uint8_t>(w, h, 6.0);
    std::vector<uint8_t> ref, dst;
    NoiseReductionParams p = params();
    ASSERT_EQ(run(w, h, src, ref, 3, p, 128), 1);
    // Memory left dirty by a caller: the call clears what it uses.
    std::vector<unsigned char> mem(size_t(mem4denoise(w, h, 128, 3)), 0xA5);
    p = params();
    ASSERT_EQ(run(w, h, src, dst, 3, p, 128, mem.data()), 1);
    EXPECT_EQ(dst, ref);
}

TEST(Denoise, StrengthOutsideHalfToOneAndAHalfCountsAsOne) {
    const int w = 128, h = 96;
    const std::vector<uint8_t> src = edge_image<uint8_t>(w, h, 6.0);
    std::vector<uint8_t> ref, dst;
    NoiseReductionParams p = params(1.0f);
    ASSERT_EQ(run(w, h, src, ref, 1, p), 1);
    const float scale = p.slot[0];
    for (float s : {0.4f, 1.6f, 0.0f, -3.0f}) {
        p = params(s);
        ASSERT_EQ(run(w, h, src, dst, 1, p), 1);
        EXPECT_EQ(dst, ref) << s;
        EXPECT_EQ(p.slot[0], scale) << s;
    }
    // Within the range, the strength scales the noise: 0.5 halves it,
    // 1.5 doubles it, and a stronger reduction changes the image more.
    std::vector<uint8_t> weak, strong;
    NoiseReductionParams pw = params(0.5f), ps = params(1.5f);
    ASSERT_EQ(run(w, h, src, weak, 1, pw), 1);
    ASSERT_EQ(run(w, h, src, strong, 1, ps), 1);
    EXPECT_NEAR(pw.slot[0], scale / 2, 1e-3);
    EXPECT_NEAR(ps.slot[0], scale * 2, 1e-3);
    auto change = [&](const std::vector<uint8_t>& px) {
        double sum = 0;
        for (size_t i = 0; i < px.size(); ++i) sum += std::abs(int(px[i]) - int(src[i]));
        return sum / double(px.size());
    };
    EXPECT_LT(change(weak), change(ref));
    EXPECT_LT(change(ref), change(strong));
}

TEST(Denoise, DefaultProfileWhenNothingCanBeMeasured) {
    struct Case {
        const char* name;
        int w, h;
        float strength, scale;
    };
    const Case cases[] = {
        {"smaller than a block", 31, 20, 1.2f, 46.4801f * 1.2f},
        {"strength outside the range", 20, 40, 1.6f, 46.4801f},
        {"strength 0.5 included", 40, 20, 0.5f, 46.4801f * 0.5f},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> src = edge_image<uint8_t>(c.w, c.h, 5.0);
        std::vector<uint8_t> dst;
        NoiseReductionParams p = params(c.strength);
        p.slot[3] = 7;  // every slot comes back as its default
        ASSERT_EQ(run(c.w, c.h, src, dst, 2, p), 1) << c.name;
        NoiseReductionParams want = params(c.scale);
        EXPECT_EQ(memcmp(&p, &want, sizeof p), 0) << c.name;
    }
    // A uniform photograph has no usable block; its flat grey survives.
    const std::vector<uint8_t> grey(size_t(64) * 48 * 3, 120);
    std::vector<uint8_t> dst;
    NoiseReductionParams p = params();
    ASSERT_EQ(run(64, 48, grey, dst, 1, p), 1);
    for (uint8_t v : dst) ASSERT_NEAR(v, 120, 1);
}

TEST(Denoise, OddShapes) {
    // Single pixels, single rows and columns, and strips of several tiles:
    // every pixel is written once, and a flat grey stays flat.
    struct Case {
        int w, h, tile, threads;
    };
    const Case cases[] = {{1, 1, 512, 1},    {1, 50, 512, 3},   {50, 1, 512, 3},
                          {3, 2, 128, 8},    {16, 700, 128, 3}, {700, 16, 128, 1},
                          {300, 33, 128, 2}, {129, 129, 128, 4}};
    for (const Case& c : cases) {
        for (int bits : {8, 16}) {
            const uint16_t grey = bits == 8 ? 90 : 90 * 257;
            std::vector<uint8_t> s8(size_t(c.w) * c.h * 3, uint8_t(90)), d8(s8.size(), 7);
            std::vector<uint16_t> s16(s8.size(), grey), d16(s8.size(), 7);
            NoiseReductionParams p = params();
            const int32_t r = bits == 8 ? denoise2(c.w, c.h, 3, c.w * 3, 8, c.tile, c.threads, &p,
                                                   nullptr, s8.data(), d8.data())
                                        : denoise2(c.w, c.h, 3, c.w * 3, 16, c.tile, c.threads, &p,
                                                   nullptr, s16.data(), d16.data());
            ASSERT_EQ(r, 1) << c.w << "x" << c.h << " " << bits;
            for (size_t i = 0; i < s8.size(); ++i) {
                const int v = bits == 8 ? d8[i] : d16[i];
                ASSERT_NEAR(v, grey, bits == 8 ? 1 : 257)
                    << c.w << "x" << c.h << " " << bits << " at " << i;
            }
        }
    }
}

TEST(Denoise, BadArguments) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> src = edge_image<uint8_t>(w, h, 5.0);
    std::vector<uint8_t> dst(src.size(), 9);
    std::vector<uint8_t> big(src.size() * 2, 9);
    struct Case {
        const char* name;
        int w, h, spp, row, bits, tile;
        bool nullParams;
        const void* s;
        void* d;
        int32_t code;
    };
    const Case cases[] = {
        {"null params", w, h, 3, w * 3, 8, 512, true, src.data(), dst.data(), -1},
        {"null source", w, h, 3, w * 3, 8, 512, false, nullptr, dst.data(), -1},
        {"null destination", w, h, 3, w * 3, 8, 512, false, src.data(), nullptr, -1},
        {"width 0", 0, h, 3, w * 3, 8, 512, false, src.data(), dst.data(), -1},
        {"height -1", w, -1, 3, w * 3, 8, 512, false, src.data(), dst.data(), -1},
        {"row too short", w, h, 3, w * 3 - 1, 8, 512, false, src.data(), dst.data(), -1},
        {"tile 127", w, h, 3, w * 3, 8, 127, false, src.data(), dst.data(), -1},
        {"in place", w, h, 3, w * 3, 8, 512, false, big.data(), big.data(), -1},
        {"overlapping", w, h, 3, w * 3, 8, 512, false, big.data(), big.data() + 30, -1},
        {"4 samples", w, h / 2, 4, w * 4, 8, 512, false, src.data(), dst.data(), -2},
        {"1 sample", w, h, 1, w * 3, 8, 512, false, src.data(), dst.data(), -2},
        {"12 bits", w, h / 2, 3, w * 3, 12, 512, false, src.data(), dst.data(), -2},
    };
    for (const Case& c : cases) {
        NoiseReductionParams p = params(0.8f);
        const NoiseReductionParams before = p;
        std::fill(dst.begin(), dst.end(), 9);
        EXPECT_EQ(denoise2(c.w, c.h, c.spp, c.row, c.bits, c.tile, 1, c.nullParams ? nullptr : &p,
                           nullptr, c.s, c.d),
                  c.code)
            << c.name;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << c.name;
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 9; }))
            << c.name;
    }
    // A thread count below 1 counts as 1.
    NoiseReductionParams p = params();
    std::vector<uint8_t> a, b;
    ASSERT_EQ(run(w, h, src, a, 0, p), 1);
    p = params();
    ASSERT_EQ(run(w, h, src, b, 1, p), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(nr_def(nullptr), 0);
}

// High-frequency part of channel c (-1: luma) over a rectangle: the standard
// deviation of each pixel minus the mean of its 3 x 3 neighbourhood.
double high_pass(const std::vector<uint8_t>& px, int w, int x0, int x1, int y0, int y1, int c) {
    auto at = [&](int x, int y) {
        const uint8_t* p = &px[(size_t(y) * w + x) * 3];
        return c < 0 ? 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] : double(p[c]);
    };
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double m = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) m += at(x + dx, y + dy);
            const double d = at(x, y) - m / 9;
            s += d;
            s2 += d * d;
            ++n;
        }
    return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

TEST(Denoise, RealPhotograph) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 photo;
    ASSERT_TRUE(
        tvtest::decode_jpeg(tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg", photo, 2));
    const int w = photo.width, h = photo.height;
    std::vector<uint8_t> noisy = photo.px;
    std::mt19937 rng(99);
    std::normal_distribution<double> g(0.0, 4.0);
    for (uint8_t& v : noisy) v = uint8_t(std::clamp(std::lround(v + g(rng)), 0L, 255L));
    std::vector<uint8_t> clean;
    NoiseReductionParams p = params(1.0f);
    ASSERT_EQ(run(w, h, noisy, clean, 3, p, 256), 1);
    // The evening sky (the top fifth) loses most of its luma grain. The
    // colour differences keep a share of the source's with the opposite sign
    // (slot 7 below 0 pushes chroma past the filtered result), so single
    // channels lose less.
    auto sky = [&](const std::vector<uint8_t>& img, int c) {
        return high_pass(img, w, 1, w - 1, 1, h / 5, c);
    };
    EXPECT_LT(sky(clean, -1), 0.5 * sky(noisy, -1)) << "noise scale " << p.slot[0];
    for (int c = 0; c < 3; ++c) EXPECT_LT(sky(clean, c), 0.8 * sky(noisy, c)) << "channel " << c;
    tvtest::TempDir tmp;
    EXPECT_FALSE(tvtest::save_png("noise_before", w, h, 3, noisy.data(), tmp).empty());
    EXPECT_FALSE(tvtest::save_png("noise_after", w, h, 3, clean.data(), tmp).empty());
    // The middle of the city at twice its size, to look at detail and edges.
    const int cw = 200, ch = 150, x0 = w / 2 - cw / 2, y0 = h / 2 - ch / 4;
    for (const auto& [name, img] :
         {std::pair{"noise_before_crop", &noisy}, std::pair{"noise_after_crop", &clean}}) {
        std::vector<uint8_t> crop(size_t(cw) * 2 * ch * 2 * 3);
        for (int y = 0; y < 2 * ch; ++y)
            for (int x = 0; x < 2 * cw; ++x)
                for (int c = 0; c < 3; ++c)
                    crop[(size_t(y) * 2 * cw + x) * 3 + c] =
                        (*img)[(size_t(y0 + y / 2) * w + x0 + x / 2) * 3 + c];
        EXPECT_FALSE(tvtest::save_png(name, 2 * cw, 2 * ch, 3, crop.data(), tmp).empty());
    }
}

}  // namespace
