// The HDR merge: accuracy on a synthetic scene, exposure estimation from the
// photographs, corner cases, bad arguments and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "merge_scene.h"
#include "wq_expo.h"
#include "wq_hdr_merge.h"

namespace {

using mergetest::rgbe_mantissa;
using mergetest::rgbe_value;
using mergetest::Scene;

struct SceneCase {
    const char* name;
    int bps;
    std::vector<float> times;
    double tolerance;  // relative, on top of the RGBE mantissa step
};

class SceneMerge : public ::testing::TestWithParam<SceneCase> {
  protected:
    // True when some photograph holds the pixel with every channel in the
    // well-exposed part of the response.
    static bool well_exposed(const Scene& s, const std::vector<float>& times, int bps,
                             size_t pixel) {
        const double top = std::ldexp(1.0, bps);
        for (float t : times) {
            bool ok = true;
            for (int c = 0; c < 3; ++c) {
                const double v =
                    mergetest::render_sample(double(s.rgb[pixel * 3 + c]) * t, bps) / top;
                ok = ok && v >= 48.0 / 256 && v <= 224.0 / 256;
            }
            if (ok) return true;
        }
        return false;
    }

    template <typename T>
    static std::vector<unsigned char> merge(const Scene& s, std::vector<float> times, int bps,
                                            float evGuess, HdrMergeStats* stats,
                                            std::vector<float>* timesOut = nullptr) {
        const std::vector<T> src = mergetest::render<T>(s, times, bps);
        std::vector<float> lut(size_t(1) << bps);
        std::vector<unsigned char> out(size_t(4) * s.w * s.h);
        const int n = static_cast<int>(times.size());
        EXPECT_EQ(wq_hdr_merge(nullptr, 0, n, s.w, s.h, 3, evGuess, bps, 0, lut.data(),
                               times.data(), src.data(), stats, out.data()),
                  s.h);
        if (timesOut) *timesOut = times;
        return out;
    }

    static std::vector<unsigned char> merge_any(const Scene& s, const std::vector<float>& times,
                                                int bps, float evGuess, HdrMergeStats* stats,
                                                std::vector<float>* timesOut = nullptr) {
        return bps == 8 ? merge<uint8_t>(s, times, bps, evGuess, stats, timesOut)
                        : merge<uint16_t>(s, times, bps, evGuess, stats, timesOut);
    }
};

TEST_P(SceneMerge, RadianceIsRecoveredWhereverOnePhotographIsWellExposed) {
    const SceneCase& c = GetParam();
    const Scene s(512, 8, 14.0);
    HdrMergeStats stats{};
    const std::vector<unsigned char> out = merge_any(s, c.times, c.bps, -1.0f, &stats);

    int checked = 0;
    double worst = 0.0;
    for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) {
            const size_t p = size_t(y) * s.w + x;
            if (!well_exposed(s, c.times, c.bps, p)) continue;
            ++checked;
            for (int ch = 0; ch < 3; ++ch) {
                const double truth = s.rgb[p * 3 + ch];
                const double got = rgbe_value(out, s.w, x, y, ch);
                const double err = std::fabs(got / truth - 1.0);
                const double allowed =
                    c.tolerance + 1.0 / std::max(1, rgbe_mantissa(out, s.w, x, y, ch));
                worst = std::max(worst, err);
                ASSERT_LE(err, allowed) << "pixel " << x << "," << y << " channel " << ch
                                        << " truth " << truth << " merged " << got;
            }
        }
    }
    // The photographs together cover most of the 14 stops.
    EXPECT_GT(checked, s.w * s.h * 6 / 10);
    RecordProperty("worst_relative_error", std::to_string(worst));

    // Statistics at the working scale: the mean lies between min and max,
    // and the max is at least the brightest checked value.
    EXPECT_GT(stats.minLum, 0.0f);
    EXPECT_LT(stats.minLum, stats.meanLum);
    EXPECT_LT(stats.meanLum, stats.maxLum);
    EXPECT_LT(stats.maxLum, 256.0f * 200.0f);
}

TEST_P(SceneMerge, PhotographOrderDoesNotMatter) {
    const SceneCase& c = GetParam();
    const Scene s(64, 4, 14.0);
    std::vector<float> reversed(c.times.rbegin(), c.times.rend());
    HdrMergeStats a{}, b{};
    const std::vector<unsigned char> sorted = merge_any(s, c.times, c.bps, -1.0f, &a);
    const std::vector<unsigned char> shuffled = merge_any(s, reversed, c.bps, -1.0f, &b);
    EXPECT_EQ(sorted, shuffled);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Merge, SceneMerge,
    ::testing::Values(
        SceneCase{"three_8bit", 8, {1.0f / 128, 1.0f / 2, 32.0f}, 0.03},
        SceneCase{"five_8bit", 8, {1.0f / 128, 1.0f / 16, 1.0f / 2, 4.0f, 32.0f}, 0.03},
        SceneCase{"four_8bit_unsorted", 8, {4.0f, 1.0f / 128, 32.0f, 1.0f / 8}, 0.03},
        SceneCase{"three_16bit", 16, {1.0f / 128, 1.0f / 2, 32.0f}, 0.002},
        SceneCase{"five_16bit", 16, {1.0f / 128, 1.0f / 16, 1.0f / 2, 4.0f, 32.0f}, 0.002}),
    [](const auto& info) { return std::string(info.param.name); });

// Times estimated from the photographs alone. The estimate turns ratios of
// mean brightness into stops through an empirical slope made for camera
// tone curves; through a plain 2.2 gamma it is closest where the medians lie
// in the mid-tones, as they do in this one-stop bracket.
TEST(ExposureEstimate, FromThePhotographsAlone) {
    for (int bps : {8, 16}) {
        const Scene s(512, 8, 6.0);
        const std::vector<float> truth = {1.0f / 16, 1.0f / 8, 1.0f / 4};
        std::vector<float> times = truth;
        std::vector<float> lut(size_t(1) << bps);
        std::vector<unsigned char> out(size_t(4) * s.w * s.h);
        HdrMergeStats stats{};
        int rc;
        if (bps == 8) {
            auto src = mergetest::render<uint8_t>(s, truth, bps);
            rc = wq_hdr_merge(nullptr, 0, 3, s.w, s.h, 3, 0.0f, bps, 0, lut.data(), times.data(),
                              src.data(), &stats, out.data());
        } else {
            auto src = mergetest::render<uint16_t>(s, truth, bps);
            rc = wq_hdr_merge(nullptr, 0, 3, s.w, s.h, 3, 0.0f, bps, 0, lut.data(), times.data(),
                              src.data(), &stats, out.data());
        }
        ASSERT_EQ(rc, s.h);
        // The middle photograph is the reference (time 1); the others keep
        // their order and lie within a quarter stop of the true ratios.
        EXPECT_FLOAT_EQ(times[1], 1.0f) << bps;
        EXPECT_LT(times[0], times[1]);
        EXPECT_GT(times[2], times[1]);
        for (int k : {0, 2}) {
            const double evGot = std::log2(times[k] / times[1]);
            const double evTrue = std::log2(truth[k] / truth[1]);
            EXPECT_NEAR(evGot, evTrue, 0.25) << "bps " << bps << " photo " << k;
        }
    }
}

// A night pair, 8 times apart: most of the frame is black (median bins 2
// and 5), a tenth is lit. The percentile codes put the darker photograph's
// 95 % bin (65) against the brighter one's median x 256 (1280) and read the
// step as about 29:1; the estimate reads mean levels (2790, 7194), one scale
// for both.
TEST(ExposureEstimate, NightPairIsReadOnOneScale) {
    const int n = 2, w = 10, h = 1;
    const uint8_t greys[n][w] = {{2, 2, 2, 2, 2, 2, 2, 15, 15, 65},
                                 {5, 5, 5, 5, 5, 5, 5, 39, 39, 168}};
    std::vector<uint8_t> src;
    for (const auto& photo : greys)
        for (uint8_t v : photo) src.insert(src.end(), {v, v, v});
    std::vector<float> times = {7.0f, 7.0f}, lut(256);
    std::vector<unsigned char> out(size_t(4) * w * h);
    HdrMergeStats stats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, n, w, h, 3, 0.0f, 8, 0, lut.data(), times.data(), src.data(),
                           &stats, out.data()),
              h);
    int levels[n], codes[n];
    float fromLevels[n], fromCodes[n];
    ASSERT_EQ(mean_levels(n, w, h, 3 * w, 3, 8, src.data(), levels), n);
    EXPECT_EQ(levels[0], 2790);
    EXPECT_EQ(levels[1], 7194);
    guess_ev(0, n, levels, fromLevels, 0.0f);
    mediane_images(n, w, h, 3 * w, 3, 8, src.data(), codes);
    EXPECT_EQ(codes[0], 65);
    EXPECT_EQ(codes[1], 1280);
    guess_ev(0, n, codes, fromCodes, 0.0f);
    EXPECT_FLOAT_EQ(times[0], fromLevels[0]);
    EXPECT_FLOAT_EQ(times[1], fromLevels[1]);
    // Through a plain 2.2 gamma the slope table, made for camera tone
    // curves, reads the 8:1 step short (3.5:1); the percentile codes read it
    // nearly four times too long.
    EXPECT_NEAR(times[1] / times[0], 3.5, 0.1);
    EXPECT_GT(fromCodes[1] / fromCodes[0], 25.0);
}

TEST(ExposureEstimate, EvenSpacingOverwritesTheTimes) {
    const Scene s(32, 4, 6.0);
    const std::vector<float> truth = {1.0f, 0.25f, 4.0f};
    auto src = mergetest::render<uint8_t>(s, truth, 8);
    std::vector<float> times = {7.0f, 7.0f, 7.0f};
    std::vector<float> lut(256);
    std::vector<unsigned char> out(size_t(4) * s.w * s.h);
    HdrMergeStats stats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, s.w, s.h, 3, 2.0f, 8, 0, lut.data(), times.data(),
                           src.data(), &stats, out.data()),
              s.h);
    EXPECT_FLOAT_EQ(times[0], 1.0f);
    EXPECT_FLOAT_EQ(times[1], 0.25f);
    EXPECT_FLOAT_EQ(times[2], 4.0f);

    // Without a time list the estimate is still used (and kept internal):
    // the same image as with the list.
    std::vector<unsigned char> out2(out.size());
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, s.w, s.h, 3, 2.0f, 8, 0, lut.data(), nullptr, src.data(),
                           &stats, out2.data()),
              s.h);
    EXPECT_EQ(out2, out);
}

// ---- Corner cases on a four-pixel photograph: black, saturated, mid, bright.

struct CornerCase {
    const char* name;
    int n;
    std::vector<float> times;
    std::vector<uint8_t> greys;  // per photograph: the grey of each of the 4 pixels
    int mode;
    // Expected per pixel: a unit-scale grey, or -1 for four 0 bytes, -2 for four 255 bytes.
    std::vector<double> expect;
    double statsMin, statsMax, statsMean;  // unit scale (compared after x 256)
};

double lut8(int v) {
    return std::pow((v ? v : 1) / 256.0, 2.2);
}

class MergeCorner : public ::testing::TestWithParam<CornerCase> {};

TEST_P(MergeCorner, PixelsAndStatistics) {
    const CornerCase& c = GetParam();
    const int w = 4, h = 1;
    std::vector<uint8_t> src;
    for (uint8_t g : c.greys) src.insert(src.end(), {g, g, g});
    ASSERT_EQ(src.size(), size_t(c.n) * w * 3);
    std::vector<float> times = c.times;
    std::vector<float> lut(256);
    std::vector<unsigned char> out(4 * w, 0x5A);
    HdrMergeStats stats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, c.mode, c.n, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           src.data(), &stats, out.data()),
              h);
    for (int x = 0; x < w; ++x) {
        const double e = c.expect[x];
        if (e == -1.0 || e == -2.0) {
            const int b = e == -1.0 ? 0 : 255;
            for (int p = 0; p < 4; ++p) EXPECT_EQ(out[p * w + x], b) << "pixel " << x;
            continue;
        }
        for (int ch = 0; ch < 3; ++ch) {
            const double got = rgbe_value(out, w, x, 0, ch);
            EXPECT_NEAR(got, e, e / 128) << "pixel " << x << " channel " << ch;
        }
    }
    EXPECT_NEAR(stats.minLum, c.statsMin * 256, c.statsMin * 256 * 1e-5);
    EXPECT_NEAR(stats.maxLum, c.statsMax * 256, c.statsMax * 256 * 1e-5);
    EXPECT_NEAR(stats.meanLum, c.statsMean * 256, c.statsMean * 256 * 1e-5);
}

const double kMid = lut8(100), kBright = lut8(200);

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCorner,
    ::testing::Values(
        // One photograph: the linearised photograph, its time ignored; black
        // takes the darkest grey and saturation the brightest.
        CornerCase{"one_photograph",
                   1,
                   {5.0f},
                   {0, 255, 100, 200},
                   0,
                   {kMid, kBright, kMid, kBright},
                   kMid,
                   kBright,
                   (kMid + kBright) / 3},
        // The same with mode 2: black and over-range pixels are left as they are.
        CornerCase{"mode_2",
                   1,
                   {5.0f},
                   {0, 255, 100, 200},
                   2,
                   {-1, -2, kMid, kBright},
                   kMid,
                   kBright,
                   (kMid + kBright) / 3},
        // Equal times: all cut-offs 64000, the result divided by the time.
        CornerCase{"equal_times",
                   2,
                   {2.0f, 2.0f},
                   {0, 255, 100, 200, 0, 255, 100, 200},
                   0,
                   {kMid / 2, kBright / 2, kMid / 2, kBright / 2},
                   kMid / 2,
                   kBright / 2,
                   (kMid + kBright) / 6},
        // Nothing exposed anywhere: black stays black, statistics empty.
        CornerCase{
            "all_black", 2, {1.0f, 4.0f}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, {-1, -1, -1, -1}, 1e9, 0, 0},
        // Saturated everywhere: white at the brightest value the shortest
        // exposure can record, never black or the over-range marker.
        CornerCase{"all_saturated",
                   2,
                   {0.5f, 4.0f},
                   {255, 255, 255, 255, 255, 255, 255, 255},
                   0,
                   {lut8(255) * 2, lut8(255) * 2, lut8(255) * 2, lut8(255) * 2},
                   1e9,
                   0,
                   0},
        CornerCase{"all_saturated_mode_2",
                   2,
                   {0.5f, 4.0f},
                   {255, 255, 255, 255, 255, 255, 255, 255},
                   2,
                   {-2, -2, -2, -2},
                   1e9,
                   0,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeResponse, TableAndGamma) {
    std::vector<uint8_t> src = {128, 128, 128};
    std::vector<unsigned char> out(4);
    HdrMergeStats stats{};
    std::vector<float> lut(256);
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 1, 1, 1, 3, -1.0f, 8, 0, lut.data(), nullptr, src.data(),
                           &stats, out.data()),
              1);
    EXPECT_EQ(lut[0], lut[1]);
    EXPECT_FLOAT_EQ(lut[1], static_cast<float>(std::pow(1.0 / 256, 2.2)));
    EXPECT_FLOAT_EQ(lut[255], static_cast<float>(std::pow(255.0 / 256, 2.2)));

    // curveFlag 1: the gamma is the caller's lut[0].
    lut[0] = 1.0f;
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 1, 1, 1, 3, -1.0f, 8, 1, lut.data(), nullptr, src.data(),
                           &stats, out.data()),
              1);
    EXPECT_FLOAT_EQ(lut[128], 0.5f);
    EXPECT_FLOAT_EQ(lut[0], 1.0f / 256);
    EXPECT_FLOAT_EQ(rgbe_value(out, 1, 0, 0, 1), 0.5f);

    // 16 bits: a table of 65536 entries, luminance from the high bytes.
    std::vector<uint16_t> deep = {32768, 32768, 32768};
    std::vector<float> lut16(65536);
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 1, 1, 1, 3, -1.0f, 16, 0, lut16.data(), nullptr, deep.data(),
                           &stats, out.data()),
              1);
    EXPECT_FLOAT_EQ(lut16[0], lut16[1]);
    EXPECT_NEAR(rgbe_value(out, 1, 0, 0, 0), std::pow(0.5, 2.2), std::pow(0.5, 2.2) / 128);
}

TEST(MergeSamples, ChannelPositionsFollowSamplesPerPixel) {
    // spp 4: blue is the fourth sample; spp 1: one grey sample for all three.
    std::vector<uint8_t> rgba = {200, 100, 7, 50};
    std::vector<unsigned char> out(4);
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 1, 1, 1, 4, -1.0f, 8, 0, lut.data(), nullptr, rgba.data(),
                           &stats, out.data()),
              1);
    EXPECT_NEAR(rgbe_value(out, 1, 0, 0, 0), lut8(200), lut8(200) / 128);
    EXPECT_NEAR(rgbe_value(out, 1, 0, 0, 1), lut8(100), lut8(200) / 128);
    EXPECT_NEAR(rgbe_value(out, 1, 0, 0, 2), lut8(50), lut8(200) / 128);

    std::vector<uint8_t> grey = {90};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 1, 1, 1, 1, -1.0f, 8, 0, lut.data(), nullptr, grey.data(),
                           &stats, out.data()),
              1);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
}

TEST(MergeArguments, ErrorCodesLeaveEverythingUntouched) {
    std::vector<uint8_t> src(2 * 3 * 4, 100);
    std::vector<float> lut(65536, 3.0f);
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        int n, w, h, spp, bps;
        std::vector<float> times;
        bool nullLut, nullSrc, nullStats, nullOut;
        int rc;
    } cases[] = {
        {"null_lut", 2, 2, 2, 3, 8, {1, 2}, true, false, false, false, -1},
        {"null_src", 2, 2, 2, 3, 8, {1, 2}, false, true, false, false, -1},
        {"null_stats", 2, 2, 2, 3, 8, {1, 2}, false, false, true, false, -1},
        {"null_out", 2, 2, 2, 3, 8, {1, 2}, false, false, false, true, -1},
        {"no_photographs", 0, 2, 2, 3, 8, {1, 2}, false, false, false, false, -1},
        {"negative_width", 2, -2, 2, 3, 8, {1, 2}, false, false, false, false, -1},
        {"no_samples", 2, 2, 2, 0, 8, {1, 2}, false, false, false, false, -1},
        {"depth_12", 2, 2, 2, 3, 12, {1, 2}, false, false, false, false, -2},
        {"depth_32", 2, 2, 2, 3, 32, {1, 2}, false, false, false, false, -2},
        {"zero_time", 2, 2, 2, 3, 8, {0, 2}, false, false, false, false, -1},
        {"negative_time", 2, 2, 2, 3, 8, {1, -2}, false, false, false, false, -1},
        {"nan_time", 2, 2, 2, 3, 8, {nan, 2}, false, false, false, false, -1},
        {"infinite_time", 2, 2, 2, 3, 8, {1, INFINITY}, false, false, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out(16, 0x77);
        HdrMergeStats stats{-1, -1, -1};
        std::vector<float> times = c.times;
        std::fill(lut.begin(), lut.end(), 3.0f);
        EXPECT_EQ(wq_hdr_merge(nullptr, 0, c.n, c.w, c.h, c.spp, -1.0f, c.bps, 0,
                               c.nullLut ? nullptr : lut.data(), times.data(),
                               c.nullSrc ? nullptr : src.data(), c.nullStats ? nullptr : &stats,
                               c.nullOut ? nullptr : out.data()),
                  c.rc);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x77; }));
        EXPECT_TRUE(std::all_of(lut.begin(), lut.end(), [](float v) { return v == 3.0f; }));
        EXPECT_EQ(stats.minLum, -1);
    }

    // Height 0 is success with nothing to do; a one-photograph merge never
    // reads its time.
    std::vector<unsigned char> out(16);
    HdrMergeStats stats{};
    EXPECT_EQ(wq_hdr_merge(nullptr, 0, 2, 2, 0, 3, -1.0f, 8, 0, lut.data(), nullptr, src.data(),
                           &stats, out.data()),
              0);
    float zero = 0.0f;
    EXPECT_EQ(wq_hdr_merge(nullptr, 0, 1, 2, 2, 3, -1.0f, 8, 0, lut.data(), &zero, src.data(),
                           &stats, out.data()),
              2);
}

std::vector<float> g_fractions;
void record_progress(int32_t* abortFlag, float fraction) {
    g_fractions.push_back(fraction);
    *abortFlag = 1;  // the merge ignores a request to stop
}

TEST(MergeProgress, ReportsEverySixteenthPastRowFiftyAndNeverStops) {
    struct Case {
        int h;
        std::vector<float> fractions;
    } cases[] = {
        {15, {}},    // period 0: no report, no division
        {815, {}},   // period 50: row % 50 never equals 50
        {816, {}},   // period 51: rows 50, 101, ..., 815
        {1600, {}},  // period 100: rows 50, 150, ..., 1550
    };
    for (int r = 50; r < 816; r += 51) cases[2].fractions.push_back(float(r) / 816);
    for (int r = 50; r < 1600; r += 100) cases[3].fractions.push_back(float(r) / 1600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.h);
        const int w = 2;
        std::vector<uint8_t> src(size_t(w) * c.h * 3, 120);
        std::vector<float> lut(256);
        std::vector<unsigned char> out(size_t(4) * w * c.h);
        HdrMergeStats stats{};
        g_fractions.clear();
        EXPECT_EQ(wq_hdr_merge(record_progress, 0, 1, w, c.h, 3, -1.0f, 8, 0, lut.data(), nullptr,
                               src.data(), &stats, out.data()),
                  c.h);
        EXPECT_EQ(g_fractions, c.fractions);
        // Every row was merged despite the request to stop.
        EXPECT_EQ(out[size_t(4) * w * (c.h - 1) + 3 * w], out[3 * w]);
        EXPECT_NE(out[3 * w], 0);
    }
}

}  // namespace
