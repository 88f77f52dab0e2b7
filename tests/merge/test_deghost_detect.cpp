// Ghost detection on small hand-made brackets: which pixels become
// candidates, the thresholds of the final mask, the mask layout and the
// codes for bad arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "wq_expo.h"
#include "wq_ghost_detect.h"

namespace {

// Two or more uniform grey photographs, one after another.
std::vector<uint8_t> uniform(int w, int h, const std::vector<int>& greys) {
    std::vector<uint8_t> src;
    for (int g : greys) src.insert(src.end(), size_t(w) * h * 3, uint8_t(g));
    return src;
}

int count_bits(const std::vector<uint8_t>& mask, int64_t npix) {
    int c = 0;
    for (int64_t i = 0; i < npix; ++i) c += (mask[i >> 3] >> (7 - (i & 7))) & 1;
    return c;
}

struct PairCase {
    const char* what;
    int prev, cur;  // grey of the shorter and the longer exposure
    float tPrev, tCur;
    bool flagged;
};

TEST(GhostDetect, WhichPairsOfPixelsAreCompared) {
    const PairCase cases[] = {
        // Equal times, identical bright pixels: factor 1, no difference.
        {"identical bright", 100, 100, 1.0f, 1.0f, false},
        // Both below their lower cut-offs: never compared, even though the
        // times predict a 2.6-fold brightening that is not there.
        {"both dark", 4, 4, 1.0f, 8.0f, false},
        // The earlier pixel is so dark (weight 1024 / 10240) that under a
        // quarter of the comparisons' weight is present.
        {"too little weight", 4, 200, 1.0f, 1.0001f, false},
        // The same jump from a pixel bright enough to count (weight 0.75).
        {"enough weight", 30, 200, 1.0f, 1.0001f, true},
        // A consistent pair: 4 times the time, 4^(1/2.2) the value.
        {"consistent", 60, 113, 1.0f, 4.0f, false},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = 16, h = 12;
        std::vector<uint8_t> src = uniform(w, h, {c.prev, c.cur});
        float params[60] = {};
        params[0] = 50;
        float times[2] = {c.tPrev, c.tCur};
        std::vector<uint8_t> mask(w * h / 8 + 1, 0);
        ASSERT_EQ(wq_ghost_detect(params, 2, w, h, 3, 8, -1.0f, 0, times, src.data(), mask.data()),
                  w * h);
        EXPECT_EQ(count_bits(mask, w * h), c.flagged ? w * h : 0);
    }
}

TEST(GhostDetect, EstimatedTimesReadTheMeanLevels) {
    // Asked to estimate, the detection writes the times that guess_ev gives
    // for the photographs' mean levels (the estimate of the merge).
    const int w = 8, h = 6, n = 3;
    std::vector<uint8_t> src;
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < w * h; ++i) {
            const uint8_t v = uint8_t(i % 7 == 0 ? 60 + 60 * k : 3 + 20 * k);
            src.insert(src.end(), {v, v, v});
        }
    float params[60] = {};
    params[0] = 50;
    float times[n] = {7.0f, 7.0f, 7.0f};
    std::vector<uint8_t> mask(w * h / 8 + 1, 0);
    ASSERT_EQ(wq_ghost_detect(params, n, w, h, 3, 8, 0.0f, 0, times, src.data(), mask.data()),
              w * h);
    int levels[n];
    float expected[n];
    ASSERT_EQ(mean_levels(n, w, h, 3 * w, 3, 8, src.data(), levels), n);
    guess_ev(0, n, levels, expected, 0.0f);
    for (int k = 0; k < n; ++k) EXPECT_FLOAT_EQ(times[k], expected[k]) << k;
}

TEST(GhostDetect, MaskOfThreeByThreeFillsTwoBytesMostSignificantBitFirst) {
    std::vector<uint8_t> src = uniform(3, 3, {30, 200});
    float params[60] = {};
    params[0] = 50;
    float times[2] = {1.0f, 1.0001f};
    std::vector<uint8_t> mask(4, 0);
    ASSERT_EQ(wq_ghost_detect(params, 2, 3, 3, 3, 8, -1.0f, 0, times, src.data(), mask.data()), 16);
    EXPECT_EQ(mask[0], 0xFF);
    EXPECT_EQ(mask[1], 0x80);
    EXPECT_EQ(mask[2], 0x00);
    EXPECT_EQ(mask[3], 0x00);
}

TEST(GhostDetect, SixteenBitPhotographsAndBlueFirstGiveTheEightBitMask) {
    const int w = 40, h = 30;
    std::vector<uint8_t> s8 = uniform(w, h, {100, 100});
    for (int y = 10; y < 16; ++y)
        for (int x = 12; x < 20; ++x) s8[size_t(w * h + y * w + x) * 3] = 250;  // red patch
    std::vector<uint16_t> s16(s8.size());
    for (size_t i = 0; i < s8.size(); ++i) s16[i] = uint16_t(s8[i] * 257);
    float params[60] = {};
    params[0] = 60;
    float t8[2] = {1, 1}, t16[2] = {1, 1};
    std::vector<uint8_t> m8(w * h / 8 + 1, 0), m16(m8.size(), 0), mBlue(m8.size(), 0);
    ASSERT_GT(wq_ghost_detect(params, 2, w, h, 3, 8, -1.0f, 0, t8, s8.data(), m8.data()), 0);
    ASSERT_GT(wq_ghost_detect(params, 2, w, h, 3, 16, -1.0f, 0, t16, s16.data(), m16.data()), 0);
    EXPECT_EQ(m8, m16);
    EXPECT_GT(count_bits(m8, w * h), 6 * 8 / 2);
    // Red and blue swapped: the patch is now blue, whose weight in the
    // luminance and difference differs, but it is still a ghost.
    ASSERT_GT(wq_ghost_detect(params, 2, w, h, 3, 8, -1.0f, 1, t8, s8.data(), mBlue.data()), 0);
    EXPECT_GT(count_bits(mBlue, w * h), 6 * 8 / 2);
}

TEST(GhostDetect, FinalThresholdFollowsTheStrength) {
    // A small strongly different patch: a candidate for every T below 150.
    // T 45 keeps everything the smoothing touched (threshold 0); T 70 and
    // T 100 share the threshold 15.
    const int w = 64, h = 64;
    std::vector<uint8_t> src = uniform(w, h, {100, 100});
    for (int y = 30; y < 34; ++y)
        for (int x = 30; x < 34; ++x) std::memset(&src[size_t(w * h + y * w + x) * 3], 200, 3);
    auto run = [&](float T) {
        float params[60] = {};
        params[0] = T;
        float times[2] = {1, 1};
        std::vector<uint8_t> mask(w * h / 8 + 1, 0);
        EXPECT_EQ(wq_ghost_detect(params, 2, w, h, 3, 8, -1.0f, 0, times, src.data(), mask.data()),
                  w * h);
        return mask;
    };
    const auto m45 = run(45), m70 = run(70), m100 = run(100);
    EXPECT_EQ(m70, m100);
    EXPECT_GT(count_bits(m45, w * h), count_bits(m70, w * h));
    EXPECT_GE(count_bits(m70, w * h), 16);
    // The patch itself is inside every mask.
    for (const auto* m : {&m45, &m70}) {
        const int i = 31 * w + 31;
        EXPECT_TRUE((*m)[i >> 3] & (0x80 >> (i & 7)));
    }
}

TEST(GhostDetect, EstimatedTimesAreWrittenBack) {
    const int w = 32, h = 8;
    std::vector<uint8_t> src = uniform(w, h, {40, 90, 180});
    float params[60] = {};
    params[0] = 60;
    float times[3] = {0, 0, 0};
    std::vector<uint8_t> mask(w * h / 8 + 1, 0);
    ASSERT_EQ(wq_ghost_detect(params, 3, w, h, 3, 8, 0.0f, 0, times, src.data(), mask.data()),
              w * h);
    // Brighter photographs had longer exposures.
    EXPECT_GT(times[0], 0.0f);
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
}

TEST(GhostDetect, BadArgumentsWriteNothing) {
    const int w = 8, h = 8;
    std::vector<uint8_t> src = uniform(w, h, {30, 200});
    float params[60] = {};
    params[0] = 50;
    struct Case {
        const char* what;
        int n, w, h, spp, bps;
        bool nullSrc, nullMask, nullParams, nullTimes;
        float t0;
        int expected;
    };
    const Case cases[] = {
        {"12-bit", 2, w, h, 3, 12, false, false, false, false, 1, -2},
        {"null source", 2, w, h, 3, 8, true, false, false, false, 1, -1},
        {"null mask", 2, w, h, 3, 8, false, true, false, false, 1, -1},
        {"null params", 2, w, h, 3, 8, false, false, true, false, 1, -1},
        {"null times", 2, w, h, 3, 8, false, false, false, true, 1, -1},
        {"no photograph", 0, w, h, 3, 8, false, false, false, false, 1, -1},
        {"negative width", 2, -8, h, 3, 8, false, false, false, false, 1, -1},
        {"no samples", 2, w, h, 0, 8, false, false, false, false, 1, -1},
        {"zero time", 2, w, h, 3, 8, false, false, false, false, 0, -1},
        {"huge image", 2, 1 << 20, 1 << 20, 3, 8, false, false, false, false, 1, -1},
        {"empty image", 2, 0, h, 3, 8, false, false, false, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float times[2] = {c.t0, 1.0001f};
        std::vector<uint8_t> mask(w * h / 8 + 1, 0);
        EXPECT_EQ(
            wq_ghost_detect(c.nullParams ? nullptr : params, c.n, c.w, c.h, c.spp, c.bps, -1.0f, 0,
                            c.nullTimes ? nullptr : times, c.nullSrc ? nullptr : src.data(),
                            c.nullMask ? nullptr : mask.data()),
            c.expected);
        EXPECT_EQ(count_bits(mask, w * h), 0);
    }
}

}  // namespace
