// Selection-map rescaling (octaves and bilinear steps that never mix
// selections) and the mean levels of photographs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "wq_selection.h"

namespace {

using Map = std::vector<uint8_t>;

Map uniform(int w, int h, uint8_t strength, uint8_t index) {
    Map m(size_t(w) * h * 2);
    for (size_t i = 0; i < m.size(); i += 2) {
        m[i] = strength;
        m[i + 1] = index;
    }
    return m;
}

uint8_t strength(const Map& m, int w, int x, int y) {
    return m[(size_t(y) * w + x) * 2];
}
uint8_t index(const Map& m, int w, int x, int y) {
    return m[(size_t(y) * w + x) * 2 + 1];
}

TEST(SelectionMap, UniformMapsKeepTheirStrength) {
    // Halvings and doublings keep 255 and 0 exactly; a resampling step may
    // lose to its float sum and truncation (loss at most `loss`).
    struct Case {
        int sw, sh, dw, dh;
        uint8_t s;
        int expectedResult;
        int loss;
    };
    const Case cases[] = {
        {16, 16, 8, 8, 255, 8, 0},    {16, 16, 4, 4, 255, 4, 0}, {8, 8, 16, 16, 255, 16, 0},
        {8, 8, 32, 32, 255, 32, 0},   {16, 16, 8, 8, 0, 8, 0},   {8, 8, 32, 32, 0, 32, 0},
        {10, 10, 30, 30, 255, 30, 1}, {30, 20, 10, 6, 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const Map src = uniform(c.sw, c.sh, c.s, 3);
        Map dst(size_t(c.dw) * c.dh * 2, 0);
        EXPECT_EQ(rescale_adjustment_map(c.sw, c.sh, c.dw, c.dh, 0, src.data(), dst.data()),
                  c.expectedResult);
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                ASSERT_LE(strength(dst, c.dw, x, y), c.s) << x << "," << y;
                ASSERT_GE(strength(dst, c.dw, x, y), c.s - c.loss) << x << "," << y;
                ASSERT_EQ(index(dst, c.dw, x, y), 3);
            }
    }
}

TEST(SelectionMap, ReducingResampleTruncatesFourTimes) {
    const Map src = uniform(10, 10, 255, 0);
    Map dst(7 * 7 * 2, 0);
    EXPECT_EQ(rescale_adjustment_map(10, 10, 7, 7, 0, src.data(), dst.data()), 7);
    EXPECT_EQ(strength(dst, 7, 1, 1), 253);
    EXPECT_EQ(strength(dst, 7, 0, 0), 255);
}

TEST(SelectionMap, ExactHalfIsOneHalvingWithRoundingOfTheRemainder) {
    // 4 x 4 of one selection, strength 0 except around destination pixel (1, 1)
    // whose centre is source (2, 2).
    Map src = uniform(4, 4, 0, 1);
    auto set = [&](int x, int y, uint8_t s) { src[(size_t(y) * 4 + x) * 2] = s; };
    set(2, 2, 2);  // s = 4 x 2 = 8: remainder 8 rounds down
    Map dst(2 * 2 * 2, 0);
    EXPECT_EQ(rescale_adjustment_map(4, 4, 2, 2, 0, src.data(), dst.data()), 2);
    EXPECT_EQ(strength(dst, 2, 1, 1), 0);
    set(2, 1, 1);  // s = 8 + 2 = 10: remainder 10 rounds up
    EXPECT_EQ(rescale_adjustment_map(4, 4, 2, 2, 0, src.data(), dst.data()), 2);
    EXPECT_EQ(strength(dst, 2, 1, 1), 1);
    Map one(2 * 2 * 2, 0);
    EXPECT_EQ(downsample_map_one_level(1, 4, 4, 2, 2, src.data(), one.data()), 2);
    EXPECT_EQ(one, dst);
}

TEST(SelectionMap, DoublingAtABoundaryKeepsEachSelectionsStrength) {
    // Left half selection 1 at 100, right half selection 2 at 200. Doubling
    // must treat a foreign neighbour as the centre: every output pixel keeps
    // its own selection's strength exactly.
    const int w = 6, h = 4;
    Map src(size_t(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            src[(size_t(y) * w + x) * 2] = x < 3 ? 100 : 200;
            src[(size_t(y) * w + x) * 2 + 1] = x < 3 ? 1 : 2;
        }
    for (int wrap : {0, 1}) {
        Map dst(size_t(2 * w) * 2 * h * 2, 0);
        EXPECT_EQ(rescale_adjustment_map(w, h, 2 * w, 2 * h, wrap, src.data(), dst.data()), 2 * h);
        for (int y = 0; y < 2 * h; ++y)
            for (int x = 0; x < 2 * w; ++x) {
                const uint8_t idx = index(dst, 2 * w, x, y);
                ASSERT_EQ(idx, index(src, w, x / 2, y / 2));
                ASSERT_EQ(strength(dst, 2 * w, x, y), idx == 1 ? 100 : 200)
                    << x << "," << y << " wrap " << wrap;
            }
    }
}

TEST(SelectionMap, WrapJoinsLeftAndRightEdgesWhenDoubling) {
    // A gradient of strengths along x: with wrap, column 0 sees the last
    // column as its left neighbour.
    const int w = 4, h = 2;
    Map src(size_t(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[(size_t(y) * w + x) * 2] = uint8_t(40 * (x + 1));
    Map plain(size_t(2 * w) * 2 * h * 2), wrapped(plain.size());
    upsample_map_one_level(1, w, h, 2 * w, 2 * h, 0, src.data(), plain.data());
    upsample_map_one_level(1, w, h, 2 * w, 2 * h, 1, src.data(), wrapped.data());
    // Column 0, even row: 0.5626 x 40 + 0.09375 x (L + 80 + 40 + 40) + 0.0156 x ...
    EXPECT_EQ(strength(plain, 2 * w, 0, 0), 44);  // L = UL = DL = 40 (the centre's column): 44.998
    EXPECT_EQ(strength(wrapped, 2 * w, 0, 0), 59);  // L = UL = DL = 160 (the last column): 59.992
    EXPECT_EQ(strength(plain, 2 * w, 4, 0), strength(wrapped, 2 * w, 4, 0));
}

TEST(SelectionMap, SizesThatNeitherGrowNorShrinkWriteNothing) {
    const Map src = uniform(8, 8, 50, 0);
    const int sizes[][2] = {{8, 8}, {10, 6}, {6, 10}, {8, 12}, {4, 8}};
    for (auto& s : sizes) {
        Map dst(size_t(s[0]) * s[1] * 2, 0xAB);
        EXPECT_EQ(rescale_adjustment_map(8, 8, s[0], s[1], 0, src.data(), dst.data()), 0);
        for (uint8_t b : dst) ASSERT_EQ(b, 0xAB);
    }
    Map dst(16, 0);
    EXPECT_EQ(rescale_adjustment_map(8, 8, 2, 2, 0, nullptr, dst.data()), -1);
    EXPECT_EQ(rescale_adjustment_map(0, 8, 2, 2, 0, src.data(), dst.data()), -1);
    EXPECT_EQ(downsample_map_one_level(0, 8, 8, 4, 0, src.data(), dst.data()), 0);
    EXPECT_EQ(upsample_map_one_level(0, 8, 8, 4, 0, 0, src.data(), dst.data()), 0);
}

// Property: for random maps made of regions of a few selections, each with
// its own constant strength, and for random sizes in both directions (also of
// another aspect ratio), every output pixel carries an index present in the
// input and a strength within the truncation loss of its own selection's
// strength; a foreign selection's strength never reaches it. Nothing is
// written past the destination.
TEST(SelectionMap, RescalingNeverMixesSelectionsProperty) {
    std::mt19937 rng(20261213);
    const uint8_t strengthOf[256] = {
        // index 0..3 and 255 (none) have strengths far apart
        40,
        250,
        120,
        180,
    };
    auto strength_for = [&](uint8_t idx) -> int { return idx == 255 ? 0 : strengthOf[idx]; };
    const uint8_t indices[] = {0, 1, 2, 3, 255};
    const size_t guard = 64;
    for (int trial = 0; trial < 300; ++trial) {
        std::uniform_int_distribution<int> size(1, 70);
        const int sw = size(rng), sh = size(rng);
        int dw, dh;
        if (trial % 2 == 0) {  // enlargement, up to 9 x and any aspect
            dw = sw + 1 + int(rng() % (8 * sw + 1));
            dh = sh + 1 + int(rng() % (8 * sh + 1));
        } else {  // reduction
            if (sw < 2 || sh < 2) continue;
            dw = 1 + int(rng() % (sw - 1));
            dh = 1 + int(rng() % (sh - 1));
        }
        SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << dw << "x" << dh);
        // Random rectangles of selections over a background.
        Map src(size_t(sw) * sh * 2);
        std::vector<uint8_t> idxMap(size_t(sw) * sh, indices[rng() % 5]);
        for (int r = 0; r < 6; ++r) {
            const int x0 = int(rng() % sw), y0 = int(rng() % sh);
            const int x1 = x0 + int(rng() % (sw - x0)) + 1, y1 = y0 + int(rng() % (sh - y0)) + 1;
            const uint8_t idx = indices[rng() % 5];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) idxMap[size_t(y) * sw + x] = idx;
        }
        std::set<uint8_t> present;
        for (size_t i = 0; i < idxMap.size(); ++i) {
            src[i * 2] = uint8_t(strength_for(idxMap[i]));
            src[i * 2 + 1] = idxMap[i];
            present.insert(idxMap[i]);
        }
        std::vector<uint8_t> buf(size_t(dw) * dh * 2 + guard, 0);
        for (size_t i = size_t(dw) * dh * 2; i < buf.size(); ++i) buf[i] = 0x5A;
        const int32_t r =
            rescale_adjustment_map(sw, sh, dw, dh, int(trial % 3 == 0), src.data(), buf.data());
        ASSERT_GT(r, 0);
        ASSERT_LE(r, dh);
        for (size_t i = size_t(dw) * dh * 2; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0x5A) << "written past the end";
        for (int y = 0; y < r; ++y)
            for (int x = 0; x < dw; ++x) {
                const uint8_t idx = index(buf, dw, x, y);
                ASSERT_TRUE(present.count(idx)) << "index " << int(idx) << " at " << x << "," << y;
                const int s = strength(buf, dw, x, y), want = strength_for(idx);
                ASSERT_LE(s, want) << x << "," << y;
                ASSERT_GE(s, want - 4) << x << "," << y;
            }
    }
}

TEST(SelectionMap, EnlargementOfAnotherAspectRatioStaysInsideTheDestination) {
    // The width doubles exactly (no resampling step), but the doubled map
    // would be 8 x 64 in a destination of 8 x 33: only the rows that fit are
    // written, nothing past the destination.
    const Map src = uniform(4, 32, 77, 5);
    std::vector<uint8_t> dst(8 * 33 * 2 + 32, 0xEE);
    EXPECT_EQ(rescale_adjustment_map(4, 32, 8, 33, 0, src.data(), dst.data()), 33);
    for (size_t i = 8 * 33 * 2; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE);
    for (int y = 0; y < 33; ++y)
        for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(strength(dst, 8, x, y), 77);
            ASSERT_EQ(index(dst, 8, x, y), 5);
        }
    // With a fraction left the map ends with a resampling step to the full size.
    std::vector<uint8_t> dst2(12 * 33 * 2 + 32, 0xEE);
    EXPECT_EQ(rescale_adjustment_map(4, 32, 12, 33, 0, src.data(), dst2.data()), 33);
    for (size_t i = 12 * 33 * 2; i < dst2.size(); ++i) ASSERT_EQ(dst2[i], 0xEE);
}

TEST(AverageImages, MeanLevels) {
    struct Case {
        const char* what;
        int spp, bits;
        uint16_t value;
        int32_t expected;
    };
    const Case cases[] = {
        {"8-bit grey 100, RGB", 3, 8, 100, 25600},
        {"8-bit grey 100, one sample", 1, 8, 100, 25600},
        {"16-bit white", 3, 16, 65535, 65280},
        {"16-bit grey 100 x 257", 3, 16, 25700, 25600},
        {"12 bits are not supported", 3, 12, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = 5, h = 3, n = w * h * c.spp;
        std::vector<uint8_t> b8(size_t(n), uint8_t(c.value));
        std::vector<uint16_t> b16(size_t(n), c.value);
        int32_t out = -7;
        average_images(1, w, h, w * c.spp, c.spp, c.bits,
                       c.bits == 8 ? static_cast<const void*>(b8.data()) : b16.data(), &out);
        EXPECT_EQ(out, c.expected);
    }
    // Two images one after another; pure red and pure green.
    std::vector<uint8_t> two(2 * 4 * 4 * 3, 0);
    for (int i = 0; i < 16; ++i) {
        two[size_t(i) * 3] = 255;
        two[48 + size_t(i) * 3 + 1] = 255;
    }
    int32_t res[2];
    average_images(2, 4, 4, 12, 3, 8, two.data(), res);
    EXPECT_EQ(res[0], ((54 * 255) >> 8) * 256);
    EXPECT_EQ(res[1], ((183 * 255) >> 8) * 256);
    // An empty image is refused rather than divided by zero.
    average_images(1, 0, 4, 0, 3, 8, two.data(), res);
    EXPECT_EQ(res[0], 0);
}

}  // namespace
