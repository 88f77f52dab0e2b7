// The merge library's older entries: percentile statistics and their line,
// the earlier merge with its consistency check, the gamma estimate from
// exposure times, median selection, the grey fill of a Radiance file and the
// two-exposure blend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "merge_scene.h"
#include "test_support.h"
#include "wq_merge_old.h"
#include "wq_radiance.h"

namespace {

using mergetest::rgbe_value;
using mergetest::Scene;

// ---------------------------------------------------------------- statistics

struct HistoCase {
    const char* name;
    int w, h;
    float min, max;
    // Bins left out of the list hold a count of zero. The counts need not add up to w x h: the
    // empty histogram case claims 16 pixels and counts none.
    std::vector<std::pair<int, int>> bins;  // (bin, count)
    // The bin where the median falls, or -1 when the arguments are refused.
    int result;
    // The exact text expected on standard error. It is empty for the refused cases, which must
    // print nothing.
    const char* line;
    // Expected stats[2] and stats[3]. Bins map to values on a logarithmic scale, min x (max /
    // min)^(bin / 65536): with min 1 and max 2980.958 (e^8), bin 32768 gives e^4 = 54.598. The
    // range is the top percentile over the bottom one, 1516.59 / 1.0123 = 1498.19.
    float median, dr;
};

TEST(StatsFromHisto32, PercentilesAndLine) {
    // With an empty histogram no percentile target is passed, so each search ends at 65536, one
    // past the last bin, and that position maps exactly to max. The refused cases expect -7 in
    // both outputs, the value stored there before the call.
    const HistoCase cases[] = {
        {"all in bin 0",
         10,
         10,
         2.0f,
         50.0f,
         {{0, 100}},
         0,
         "stats_from_histo32  min-max [2.00 - 50.00]  - percentile 0,0,0  ->  2.00 , 2.00 , 2.00  "
         "- DR: 1.00\n",
         2.0f,
         1.0f},
        {"three bins",
         10,
         10,
         1.0f,
         2980.958f,
         {{100, 1}, {32768, 98}, {60000, 1}},
         32768,
         "stats_from_histo32  min-max [1.00 - 2980.96]  - percentile 100,32768,60000  ->  1.01 , "
         "54.60 , 1516.59  - DR: 1498.19\n",
         54.598f,
         1498.19f},
        {"empty histogram",
         4,
         4,
         1.0f,
         8.0f,
         {},
         65536,
         "stats_from_histo32  min-max [1.00 - 8.00]  - percentile 65536,65536,65536  ->  8.00 , "
         "8.00 , 8.00  - DR: 1.00\n",
         8.0f,
         1.0f},
        // 0.9995 x 12000001 = 11994000.9995: the top target is 11994000, so
        // a cumulative count of 11994001 already passes it. In single
        // precision the product rounds up to 11994001 and the bin is missed.
        {"top target in double precision",
         12000001,
         1,
         1.0f,
         2.7182817f,
         {{10, 11994001}, {20, 6000}},
         10,
         "stats_from_histo32  min-max [1.00 - 2.72]  - percentile 10,10,10  ->  1.00 , 1.00 , "
         "1.00  - DR: 1.00\n",
         1.00015f,
         1.0f},
        {"min equal to max", 4, 4, 3.0f, 3.0f, {{0, 16}}, -1, "", -7.0f, -7.0f},
        {"zero min", 4, 4, 0.0f, 3.0f, {{0, 16}}, -1, "", -7.0f, -7.0f},
        {"negative min", 4, 4, -1.0f, 3.0f, {{0, 16}}, -1, "", -7.0f, -7.0f},
        {"min above max", 4, 4, 5.0f, 3.0f, {{0, 16}}, -1, "", -7.0f, -7.0f},
        {"zero width", 0, 4, 1.0f, 3.0f, {{0, 16}}, -1, "", -7.0f, -7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> histo(65536, 0);
        for (auto [b, n] : c.bins) histo[b] = n;
        // The first two entries are input, the last two output. The -7 marks show whether a
        // refused call wrote to them.
        float stats[4] = {c.min, c.max, -7.0f, -7.0f};
        ::testing::internal::CaptureStderr();
        const int r = stats_from_histo32(c.w, c.h, histo.data(), stats);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, c.line);
        // The tolerance is relative, one part in a thousand. Without fabs the refused cases, which
        // expect -7, would get a negative tolerance and fail even on an exact match.
        EXPECT_NEAR(stats[2], c.median, std::fabs(c.median) * 1e-3);
        EXPECT_NEAR(stats[3], c.dr, std::fabs(c.dr) * 1e-3);
    }
    float stats[4] = {1, 2, 0, 0};
    EXPECT_EQ(stats_from_histo32(4, 4, nullptr, stats), -1);
    std::vector<int> histo(65536, 0);
    EXPECT_EQ(stats_from_histo32(4, 4, histo.data(), nullptr), -1);
}

TEST(RempliPenteExposition, KnotsLinearAndTailUntouched) {
    // The fill of -5 lies outside the range of the curve, so an entry that was not written can be
    // told from one that was.
    std::vector<float> t(65536, -5.0f);
    rempliPenteExposition(t.data());
    const std::pair<int, float> knots[] = {{0, 0.4f},       {10240, 0.5f}, {15360, 0.75f},
                                           {20480, 1.0f},   {23040, 1.1f}, {25600, 1.25f},
                                           {28160, 1.333f}, {46080, 0.1f}, {51200, 0.0f}};
    for (auto [i, v] : knots) EXPECT_NEAR(t[i], v, 1e-5) << i;
    // Halfway between two knots the value must be their mean: 5120 lies between 0 (0.4) and 10240
    // (0.5). Likewise 37120 is the middle of 28160 and 46080 and expects 0.7165.
    EXPECT_NEAR(t[5120], 0.45f, 1e-5);
    EXPECT_NEAR(t[37120], (1.333f + 0.1f) / 2, 1e-4);
    // Past the last knot at 51200 the curve stays at zero, up to and including entry 65279.
    EXPECT_EQ(t[60000], 0.0f);
    EXPECT_EQ(t[65279], 0.0f);
    // The last 256 entries are not written and keep the caller's values. A caller that needs them
    // must set them itself.
    for (int i = 65280; i < 65536; ++i) ASSERT_EQ(t[i], -5.0f) << i;
}

// ---------------------------------------------------------------- selection

TEST(Fqs, MedianAtMiddleIndex) {
    // The lists cover odd and even lengths, reversed order, many duplicates and negative values,
    // since a selection by partitioning can go wrong on equal elements or on a pair.
    const std::vector<std::vector<float>> cases = {
        {5, 1, 4, 2, 3},
        {9, 8, 7, 6, 5, 4, 3, 2, 1},
        {1, 1, 1, 2, 1, 1, 1},
        {3, 3, 1, 1, 2, 2},
        {-1.5f, 7, 0.25f, 100, -20, 3, 3, 3, 0},
        {2, 1},
    };
    for (const auto& c : cases) {
        std::vector<float> v = c, sorted = c;
        std::vector<int> comp(c.size());
        // The companion array starts as the identity, so after the selection comp[i] tells from
        // which original position the value now at i came.
        for (size_t i = 0; i < c.size(); ++i) comp[i] = int(i);
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the lower of the two middle positions: six values give k = 2,
        // and {2, 1} gives k = 0 and the median 1.
        const int k = (int(c.size()) - 1) / 2;
        EXPECT_EQ(fqs(v.data(), int(v.size())), sorted[k]);
        // The selection works in place and leaves the array partitioned around k, not sorted.
        // Callers must therefore pass a copy if they still need the original order.
        EXPECT_EQ(v[k], sorted[k]);
        for (int i = 0; i < k; ++i) EXPECT_LE(v[i], v[k]);
        for (size_t i = k + 1; i < v.size(); ++i) EXPECT_GE(v[i], v[k]);
        std::vector<float> v2 = c;
        EXPECT_EQ(fqs2(v2.data(), comp.data(), int(v2.size())), sorted[k]);
        for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(v2[i], c[comp[i]]);  // moved together
    }
    float one = 4.0f;
    // A single element is its own median. A count of zero or a null array gives 0, which a caller
    // can't tell from a real median of 0.
    EXPECT_EQ(fqs(&one, 1), 4.0f);
    EXPECT_EQ(fqs(&one, 0), 0.0f);
    EXPECT_EQ(fqs(nullptr, 3), 0.0f);
}

// ---------------------------------------------------------------- gamma

// A bracket of the scene through the response v = (e)^(1/gamma) x 256.
std::vector<uint8_t> render_gamma(const Scene& s, const std::vector<float>& times, double gamma) {
    // The photographs follow one another in the order of the times, each with its samples in the
    // scene's order.
    std::vector<uint8_t> out;
    for (float t : times)
        for (float v : s.rgb) {
            // Adding 0.5 makes the cast round to nearest. The clamp must come before the cast,
            // because converting a double too large for uint8_t is undefined: an exposure of 1
            // gives 256.5 and is stored as 255.
            double x = std::pow(double(v) * t, 1.0 / gamma) * 256.0 + 0.5;
            out.push_back(uint8_t(std::min(x, 255.0)));
        }
    return out;
}

TEST(CalcCourbe, RecoversTheRenderingGamma) {
    // Tolerance: 0.02 in gamma (the estimates land within 0.003 here); 8-bit
    // quantisation of ratios measured between values 65 and 191 is the limit.
    const Scene scene(200, 120, 8.0);
    // Neighbouring times differ by a factor of 4, so at gamma 2.2 a sample grows by 4^(1/2.2),
    // about 1.88, from one photograph to the next. This growth is what carries the gamma.
    const std::vector<float> times = {0.125f, 0.5f, 2.0f, 8.0f};
    for (double gamma : {1.8, 2.2, 2.6}) {
        const auto src = render_gamma(scene, times, gamma);
        // The estimate comes back as an integer in thousandths, so 2200 means gamma 2.2.
        const int r = calc_courbe(4, scene.w, scene.h, 8, 3, times.data(), src.data());
        EXPECT_NEAR(r / 1000.0, gamma, 0.02) << "gamma " << gamma;
    }
    // 16-bit samples are read through their top byte.
    const auto src8 = render_gamma(scene, times, 2.2);
    std::vector<uint16_t> src16(src8.size());
    // The non-zero low byte 0x5a would shift the ratios if it were read: 128 becomes 0x805a, yet
    // the result must equal the 8-bit one exactly.
    for (size_t i = 0; i < src8.size(); ++i) src16[i] = uint16_t(src8[i] << 8 | 0x5a);
    EXPECT_EQ(calc_courbe(4, scene.w, scene.h, 16, 3, times.data(), src16.data()),
              calc_courbe(4, scene.w, scene.h, 8, 3, times.data(), src8.data()));
    // The shared scene renderer (gamma 2.2) agrees.
    const auto shared = mergetest::render<uint8_t>(scene, times, 8);
    EXPECT_NEAR(calc_courbe(4, scene.w, scene.h, 8, 3, times.data(), shared.data()) / 1000.0, 2.2,
                0.02);
}

TEST(CalcCourbe, EdgeCases) {
    const Scene scene(60, 40, 6.0);
    const std::vector<float> times = {0.25f, 1.0f, 4.0f};
    const auto src = render_gamma(scene, times, 2.2);
    std::vector<uint8_t> white(src.size(), 255);
    const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
    struct Case {
        const char* name;
        int n, w, h, bps, spp;
        const float* t;
        const void* s;
        // Either -1 or a gamma in thousandths. One photograph or all-zero times offer no exposure
        // ratio and give the default 2200, whereas fully saturated photographs with valid times
        // give -1.
        int result;
    } cases[] = {
        {"zero height", 3, 60, 0, 8, 3, times.data(), src.data(), -1},
        {"null source", 3, 60, 40, 8, 3, times.data(), nullptr, -1},
        {"null times", 3, 60, 40, 8, 3, nullptr, src.data(), -1},
        {"12 bits", 3, 60, 40, 12, 3, times.data(), src.data(), -1},
        {"all saturated", 3, 60, 40, 8, 3, times.data(), white.data(), -1},
        {"one photograph", 1, 60, 40, 8, 3, times.data(), src.data(), 2200},
        {"zero times", 3, 60, 40, 8, 3, zero.data(), src.data(), 2200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calc_courbe(c.n, c.w, c.h, c.bps, c.spp, c.t, c.s), c.result) << c.name;
}

// ---------------------------------------------------------------- calc_hdr

struct OldMerge {
    int w, h;
    std::vector<uint8_t> out;
    // Filled by calc_hdr with the linear value of each sample level. 256 entries suffice because
    // run passes 8 bits per sample.
    std::vector<float> lut = std::vector<float>(256, 0.0f);
    // Both input and output: calc_hdr scales the times and replaces them by their inverses, so a
    // test must set them again before each further run.
    std::vector<float> times;
    HdrMergeStats stats{};
    int run(int order, int mode, const std::vector<uint8_t>& src, int spp = 3,
            float evScale = 0.5f) {
        out.assign(size_t(4) * w * h, 0);
        // The mode travels in the first byte of the output buffer, which calc_hdr then overwrites
        // with pixels. It has to be stored after the buffer is cleared, and again for each run.
        out[0] = uint8_t(mode);
        return calc_hdr(order, int(times.size()), w, h, spp, 8, evScale, 0, lut.data(),
                        times.data(), src.data(), &stats, out.data());
    }
};

TEST(CalcHdr, RadianceProportionalToTruthWhereWellExposed) {
    const Scene scene(96, 32, 8.0);
    const std::vector<float> t0 = {0.25f, 1.0f, 4.0f};
    const auto src = mergetest::render<uint8_t>(scene, t0, 8);
    OldMerge m{scene.w, scene.h, {}, std::vector<float>(256), t0};
    // A successful merge returns the height. Stopping here on failure keeps the checks below from
    // reading an unfilled buffer.
    ASSERT_EQ(m.run(1, 0, src), scene.h);
    // Times: the median becomes 2 x 0.5 = 1, then inverted.
    EXPECT_FLOAT_EQ(m.times[0], 4.0f);
    EXPECT_FLOAT_EQ(m.times[1], 1.0f);
    EXPECT_FLOAT_EQ(m.times[2], 0.25f);
    // Level 0 shares the entry of level 1, so the table does not start at zero. Level 128 is half
    // of the 256 scale and gives 0.5^2.2 = 0.2176.
    EXPECT_FLOAT_EQ(m.lut[0], m.lut[1]);
    EXPECT_NEAR(m.lut[128], std::pow(0.5, 2.2), 1e-6);
    // The ratio merged / truth is one constant (here 1, the median time
    // being 1) wherever the middle photograph is well exposed.
    int checked = 0;
    for (int y = 0; y < scene.h; ++y)
        for (int x = 0; x < scene.w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double truth = scene.rgb[(size_t(y) * scene.w + x) * 3 + c];
                const double v = std::pow(truth, 1 / 2.2);
                // Samples near black or saturation are left out. The limits 0.2 and 0.85 on the
                // encoded value correspond to true radiances of about 0.029 and 0.70.
                if (v < 0.2 || v > 0.85) continue;
                EXPECT_NEAR(rgbe_value(m.out, scene.w, x, y, c) / truth, 1.0, 0.04)
                    << x << "," << y << "," << c;
                ++checked;
            }
    // Makes sure the skip above did not empty the comparison; the scene has 96 x 32 x 3 = 9216
    // samples in all.
    EXPECT_GT(checked, 1000);
    // Order 0 reads the samples as blue, green, red.
    std::vector<uint8_t> rgb = m.out;
    // The first run left the inverted times here. Without this reset the second merge would start
    // from 4, 1, 0.25 and no longer be comparable.
    m.times = t0;
    ASSERT_EQ(m.run(0, 0, src), scene.h);
    for (int x = 0; x < scene.w; x += 7) {
        EXPECT_EQ(rgbe_value(m.out, scene.w, x, 20, 0), rgbe_value(rgb, scene.w, x, 20, 2));
        EXPECT_EQ(rgbe_value(m.out, scene.w, x, 20, 2), rgbe_value(rgb, scene.w, x, 20, 0));
    }
}

// Two photographs (times 1 and 4, evScale 2 keeps them), one pixel each.
TEST(CalcHdr, PixelRules) {
    // The response calc_hdr is expected to use: level over 256, raised to 2.2.
    auto lut = [](int v) { return std::pow(v / 256.0, 2.2); };
    auto weight = [](int I, int cut) {
        const double d = I / 65536.0 - 0.5;
        const double s = I <= 32769 ? 4.0 : 1.0 / std::pow(0.5 - cut / 65535.0, 2);
        return I > cut ? 0.0 : std::pow(1 - s * d * d, 2);
    };
    struct Case {
        const char* name;
        int shortV, longV, mode;
        double expect;  // unit scale; -1: over-range / brightest grey
    } cases[] = {
        {"weighted mean", 200, 60, 0,
         (weight(51200, 64000) * lut(200) + weight(15360, 60160) * lut(60) / 4) /
             (weight(51200, 64000) + weight(15360, 60160))},
        // Luminance falls while the exposure grows: inconsistent, plain mean.
        {"consistency check", 200, 60, 1, (lut(200) + lut(60) / 4) / 2},
        {"consistency check, mode 2", 200, 60, 2, (lut(200) + lut(60) / 4) / 2},
        // A dark longer exposure discards the shorter one.
        {"dark discards shorter", 100, 4, 0, lut(4) / 4},
        {"consistent pair", 60, 100, 1,
         (weight(15360, 64000) * lut(60) + weight(25600, 60160) * lut(100) / 4) /
             (weight(15360, 64000) + weight(25600, 60160))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Grey pixels make the luminance equal to the sample level, so the expected weights follow
        // directly from shortV and longV.
        std::vector<uint8_t> src = {uint8_t(c.shortV), uint8_t(c.shortV), uint8_t(c.shortV),
                                    uint8_t(c.longV),  uint8_t(c.longV),  uint8_t(c.longV)};
        // The larger of the two times serves as the median, and 2 x evScale = 4 equals it, so the
        // scale factor is 1. After inversion the factors are 1 and 1/4, hence the division by 4 in
        // the expected values.
        OldMerge m{1, 1, {}, std::vector<float>(256), {1.0f, 4.0f}};
        ASSERT_EQ(m.run(1, c.mode, src, 3, 2.0f), 1);
        // One percent leaves room for the 8-bit mantissa of the pixel format, whose step can reach
        // 1/128 of the value.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(rgbe_value(m.out, 1, 0, 0, ch), c.expect, c.expect * 0.01);
        // The statistics are 256 times the radiance in the pixels. The mean is held to a tolerance
        // a hundred times tighter than the stored bytes, so it can't be computed from the rounded
        // pixels.
        EXPECT_NEAR(m.stats.meanLum, c.expect * 256, c.expect * 256 * 1e-4);
    }
}

TEST(CalcHdr, OverRangeAndBlackFillAndStatistics) {
    // Pixel 0 saturated in both, pixel 1 black in both, pixel 2 mid grey.
    const std::vector<uint8_t> src = {255, 255, 255, 0, 0, 0, 128, 128, 128,
                                      255, 255, 255, 0, 0, 0, 128, 128, 128};
    OldMerge m{3, 1, {}, std::vector<float>(256), {1.0f, 1.0f}};
    // Order 2 leaves pixels without a usable sample marked in the output, exponent 255 for
    // saturated and 0 for black, while order 1 further down replaces both.
    ASSERT_EQ(m.run(2, 0, src, 3, 0.5f), 1);
    EXPECT_EQ(tvtest::rgbe_at(m.out, 3, 0, 0).e, 255);  // left as over-range
    EXPECT_EQ(tvtest::rgbe_at(m.out, 3, 0, 0).r, 255);
    EXPECT_EQ(tvtest::rgbe_at(m.out, 3, 1, 0).e, 0);  // left black
    const double mid = std::pow(0.5, 2.2);            // times become 1
    // The black pixel is kept out of the minimum, although it does enter the mean: (0 + 55.72) / 2
    // = 27.86. The saturated pixel enters neither.
    EXPECT_NEAR(m.stats.minLum, mid * 256, 1e-3);
    EXPECT_NEAR(m.stats.maxLum, mid * 256, 1e-3);
    EXPECT_NEAR(m.stats.meanLum, mid * 256 / 2, 1e-3);  // the black pixel counts
    m.times = {1.0f, 1.0f};
    // The grey pixel is the only one with a measured radiance, so the smallest and the largest
    // radiance are both mid and the two filled pixels must take that value.
    ASSERT_EQ(m.run(1, 0, src, 3, 0.5f), 1);
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgbe_value(m.out, 3, x, 0, c), mid, mid * 0.01);
    // Every pixel saturated in both: no pixel counts, so the mean is not
    // written and keeps the caller's value; minimum and maximum are.
    const std::vector<uint8_t> white(2 * 3 * 3, 255);
    m.times = {1.0f, 1.0f};
    m.stats = {-3.0f, -3.0f, -3.0f};
    ASSERT_EQ(m.run(2, 0, white, 3, 0.5f), 1);
    // With no pixel counted, the starting values of the search come out, scaled by 256 like real
    // results. Callers should expect a minimum far above the maximum in this case.
    EXPECT_EQ(m.stats.minLum, 1e9f * 256.0f);
    EXPECT_EQ(m.stats.maxLum, 0.0f);
    EXPECT_EQ(m.stats.meanLum, -3.0f);
}

TEST(CalcHdr, BadArgumentsWriteNothing) {
    const std::vector<uint8_t> src(2 * 4 * 4 * 3, 100);
    // The fill values 7 here, 42 in the output and -1 in the statistics reveal a call that writes
    // before it has checked its arguments.
    std::vector<float> lut(256, 7.0f);
    struct Case {
        const char* name;
        int n, w, h, spp, bps;
        float ev;
        // NaN compares false with everything, so a check written as t <= 0 would let it pass; it
        // must be refused like the negative time.
        std::vector<float> times;
        bool nullSrc;
        // The codes differ by cause: -2 for an unsupported sample depth, -1 for the other bad
        // arguments, and 0 for a zero height, which is an empty job rather than an error.
        int result;
    } cases[] = {
        {"null source", 2, 4, 4, 3, 8, 0.5f, {1, 2}, true, -1},
        {"no photograph", 0, 4, 4, 3, 8, 0.5f, {1, 2}, false, -1},
        {"negative width", 2, -4, 4, 3, 8, 0.5f, {1, 2}, false, -1},
        {"zero spp", 2, 4, 4, 0, 8, 0.5f, {1, 2}, false, -1},
        {"negative time", 2, 4, 4, 3, 8, 0.5f, {1, -2}, false, -1},
        {"NaN time", 2, 4, 4, 3, 8, 0.5f, {1, NAN}, false, -1},
        {"zero evScale", 2, 4, 4, 3, 8, 0.0f, {1, 2}, false, -1},
        {"12 bits", 2, 4, 4, 3, 12, 0.5f, {1, 2}, false, -2},
        {"zero height", 2, 4, 0, 3, 8, 0.5f, {1, 2}, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One RGBE pixel takes 4 bytes, hence 4 x 4 x 4. The first byte doubles as the mode on
        // input, so here the mode is 42.
        std::vector<uint8_t> out(4 * 4 * 4, 42);
        HdrMergeStats stats{-1, -1, -1};
        const auto times = c.times;
        EXPECT_EQ(calc_hdr(1, c.n, c.w, c.h, c.spp, c.bps, c.ev, 0, lut.data(), c.times.data(),
                           c.nullSrc ? nullptr : src.data(), &stats, out.data()),
                  c.result);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 42; }));
        EXPECT_EQ(stats.minLum, -1.0f);
        EXPECT_TRUE(std::all_of(lut.begin(), lut.end(), [](float v) { return v == 7.0f; }));
    }
}

// ---------------------------------------------------------------- file fill

TEST(ReplaceOutliersWithMinMax, FillsBlackPixelsOfTheFile) {
    tvtest::TempDir tmp;
    // Radiance file of 3 x 1 flat pixels: black, mid, black.
    std::string file = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 3\n";
    // Scanlines narrower than 8 pixels are stored flat in this format, so the bytes can be written
    // without run-length coding. The middle pixel decodes to 1.0, 0.5, 0.25: 128 / 256 x 2^(129 -
    // 128) = 1.
    const unsigned char px[12] = {0, 0, 0, 0, 128, 64, 32, 129, 0, 0, 0, 0};
    file.append(reinterpret_cast<const char*>(px), 12);
    const auto path = tmp / "small.hdr";
    tvtest::write_file(path, file.data(), file.size());
    std::vector<uint8_t> plain(12), filled(12);
    // A plain read of the same file gives the reference for the pixel that must stay unchanged.
    ASSERT_GE(wq_io_read_rgbe(3, 1, path.c_str(), plain.data()), 0);
    // One entry per photograph. The black pixels must take the smallest minimum, 0.125, not the
    // first one; as a power of two it is stored without rounding, which allows the exact
    // comparison below.
    const float mins[2] = {0.5f, 0.125f}, maxs[2] = {3.0f, 2.0f};
    EXPECT_EQ(replaceOutliersWithMinMax(2, mins, maxs, path.c_str(), 3, 1, filled.data()), 1);
    for (int x : {0, 2})
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(rgbe_value(filled, 3, x, 0, c), 0.125f);
    EXPECT_EQ(tvtest::rgbe_at(filled, 3, 1, 0).r, tvtest::rgbe_at(plain, 3, 1, 0).r);
    EXPECT_EQ(tvtest::rgbe_at(filled, 3, 1, 0).e, tvtest::rgbe_at(plain, 3, 1, 0).e);

    std::vector<uint8_t> out(12, 9);
    // A file that can't be read is reported as some negative value; the test does not fix which
    // one.
    EXPECT_LT(
        replaceOutliersWithMinMax(2, mins, maxs, (tmp / "missing.hdr").c_str(), 3, 1, out.data()),
        0);
    // Zero height succeeds with 0 rows, while zero photographs or a null array of minima is
    // refused with -1.
    EXPECT_EQ(replaceOutliersWithMinMax(2, mins, maxs, path.c_str(), 3, 0, out.data()), 0);
    EXPECT_EQ(replaceOutliersWithMinMax(0, mins, maxs, path.c_str(), 3, 1, out.data()), -1);
    EXPECT_EQ(replaceOutliersWithMinMax(2, nullptr, maxs, path.c_str(), 3, 1, out.data()), -1);
}

// ---------------------------------------------------------------- blend

TEST(WqFusionzk2, BlendsByFirstImageBrightness) {
    const int w = 3, h = 2, spp = 3, row = 12;  // rows padded by 3 bytes
    std::vector<uint8_t> a(row * h, 0), b(row * h, 0), out(row * h, 77);
    // Black, white and mid grey in the first image, one per column, to sample the weight curve at
    // both ends and in the middle.
    const uint8_t first[3] = {0, 255, 128};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                a[y * row + x * spp + c] = uint8_t(first[x] + (c == 0 ? 0 : 0));
                b[y * row + x * spp + c] = 200;
            }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wq_fusionzk2(4, w, h, row, 8, spp, a.data(), b.data(), out.data()), h);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match at the start alone, so this tests that the
    // text begins with these two lines.
    EXPECT_EQ(err.rfind("sigma:  0.10   atten:  0.50\n0:  underWeight:  0.0000\n", 0), 0u) << err;
    // The printed weight is exp(-(1 - v / 255)^2 / 0.1): for 248 the exponent is -0.00754 and the
    // result 0.9925.
    EXPECT_NE(err.find("248:  underWeight:  0.9925\n"), std::string::npos);
    // One header line plus one line for every eighth level from 0 to 248, which makes 1 + 32.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 33);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(out[y * row + 0], 0);    // d = 0.5 e^-10: unchanged
        // The blend truncates instead of rounding: 227.5 becomes 227.
        EXPECT_EQ(out[y * row + 3], 227);  // (255 + 200) / 2
        // The share of the second image is atten times the weight. Level 128 gives d = 0.0419, so
        // the result is 128 + 72 x 0.0419 = 131.01, stored as 131.
        const double d = 0.5 * std::exp(-std::pow(127 / 255.0, 2) / 0.1);
        EXPECT_EQ(out[y * row + 6], int(128 * (1 - d) + 200 * d));
        for (int p = 9; p < row; ++p) EXPECT_EQ(out[y * row + p], 77);  // padding untouched
    }
    EXPECT_EQ(wq_fusionzk2(0, w, 0, row, 8, spp, a.data(), b.data(), out.data()), 0);
    // A row needs w x spp = 9 bytes, so a stride of 5 is refused; a zero height above returns 0
    // instead.
    EXPECT_EQ(wq_fusionzk2(0, w, h, 5, 8, spp, a.data(), b.data(), out.data()), -1);
    EXPECT_EQ(wq_fusionzk2(0, w, h, row, 8, spp, nullptr, b.data(), out.data()), -1);
}

}  // namespace
