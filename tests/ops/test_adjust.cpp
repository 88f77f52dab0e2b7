// Colour adjustments from the settings block: neutral blocks, the worked
// values of the tables and of whole images, the locality of each
// individual-colour slot, selections, thread counts and failed threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "selection_map.h"
#include "thread_starters.h"
#include "wq_adjust.h"
#include "wq_colormodel.h"
#include "wq_settings.h"
#include "wq_workdiv.h"

namespace {

// Value-initialisation zeroes the block, and the tests count on that: a case sets just the slots
// it needs, and slot 55, the number of selections, starts at 0. For method 4 an all-zero block is
// not neutral.
TmParam block() {
    TmParam p{};
    return p;
}

// rowLen counts samples, not bytes, at 16 bits too. 0 asks for packed rows, so geom(57, 61) has
// rows of 57 * 3 = 171 samples, while a padded image has to pass its own length.
DimParam geom(int w, int h, int spp = 3, int bits = 8, int rowLen = 0, int blueFirst = 0) {
    DimParam d = make_dim_param(w, h, spp, 8, bits, 0, rowLen ? rowLen : w * spp);
    d.blueFirst = blueFirst;
    return d;
}

// The output sequence of std::mt19937 is fixed by the C++ standard, so a seed gives the same bytes
// on each platform and a failing pixel can be found again.
std::vector<uint8_t> noise8(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = uint8_t(rng() & 255);
    return v;
}

// Runs the adjustment on a copy and returns it.
std::vector<uint8_t> adjusted(const std::vector<uint8_t>& img, int method,
                              const std::vector<TmParam>& params, const uint8_t* map, DimParam d,
                              int threads = 1, int32_t* result = nullptr) {
    // wq_adjust_colors works in place, so the copy keeps the caller's image as the reference. When
    // a map is passed, params must hold the global block followed by as many selection blocks as
    // its slot 55 announces.
    std::vector<uint8_t> out = img;
    const int32_t r = wq_adjust_colors(threads, 0, method, params.data(), map, out.data(), d);
    if (result) *result = r;
    return out;
}

struct Refuse {
    static std::atomic<int> calls;
    static int every_other(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
        // fetch_add returns the count before the increment, so calls 0, 2, 4 and so on are refused
        // with EAGAIN, the error pthread_create itself gives when resources run out, and the odd
        // ones start a real thread.
        if (calls.fetch_add(1) % 2 == 0) return EAGAIN;
        return pthread_create(t, a, body, arg);
    }
};
std::atomic<int> Refuse::calls{0};

using tvtest::StarterScope;

TEST(AdjustColors, NeutralBlocksChangeNothing) {
    const int w = 23, h = 17;
    const std::vector<uint8_t> img = noise8(size_t(w) * h * 3, 1);
    std::vector<uint16_t> img16(size_t(w) * h * 3);
    // Multiplying by 257 spreads 0..255 over 0..65535, and i % 7 fills the low bits, so a path
    // that rounded through 8 bits would show. Near the top the sum wraps (65535 + 6 becomes 5),
    // which does no harm because the output is compared with this same input.
    for (size_t i = 0; i < img16.size(); ++i) img16[i] = uint16_t(img[i] * 257 + (i % 7));
    std::vector<uint8_t> map(size_t(w) * h * 2, 0);
    for (size_t i = 0; i < map.size(); i += 2) {
        // i is even, so the strengths run through 0, 2, .. 254 while the indexes cycle through 0,
        // 2, 1. With two selections, index 2 lies beyond the count and is covered as well.
        map[i] = uint8_t(i % 256);
        map[i + 1] = uint8_t(i % 3);
    }
    // Method 4 is left out because its defaults desaturate, as ImageWorkedValues checks. 7 is a
    // method number without settings of its own.
    for (int method : {1, 2, 3, 10, 11, 12, 13, 14, 15, 7}) {
        SCOPED_TRACE(method);
        std::vector<TmParam> params(3);
        for (auto& p : params) def_param(method, p.slot);
        // Slot 55 of the first block is the selection count. The blocks of selections 0 and 1
        // follow it, hence three entries in params.
        params[0].slot[55] = 2;  // two neutral selections
        int32_t r = 0;
        EXPECT_EQ(adjusted(img, method, params, map.data(), geom(w, h), 4, &r), img);
        // 1 is the result for "nothing to do". Had the pixels been processed, four threads on 17
        // rows would have returned 17 - 3 * 4 = 5, so this also proves that the neutral shortcut
        // was taken.
        EXPECT_EQ(r, 1);
        std::vector<uint16_t> out16 = img16;
        EXPECT_EQ(
            wq_adjust_colors(4, 0, method, params.data(), nullptr, out16.data(), geom(w, h, 3, 16)),
            1);
        EXPECT_EQ(out16, img16);
    }
}

// Checks which slots each method reads for saturation, temperature and brightness. Some cases also
// fill slots the method must ignore, such as slot 13 for method 1 or slot 3 for method 11, so that
// reading the wrong slot changes a result.
TEST(AdjustColors, ColourValuesOfABlock) {
    struct Case {
        const char* what;
        int method;
        std::vector<std::pair<int, float>> slots;
        float s, t, b;
    };
    // Saturation is the slot value divided by 10, except for method 4. There -5 gives -0.6, 0
    // gives -0.2 and 5/3 gives 0, a slope of 0.08 per unit below zero and 0.12 above it.
    const Case cases[] = {
        {"method 1", 1, {{2, 5}, {8, 3}, {12, 2}, {13, 9}}, 0.5f, 2, 3},
        {"method 2", 2, {{13, -4}, {0, 7}, {8, 9}}, -0.4f, 0, 7},
        {"method 3", 3, {{13, 2}, {8, 1}}, 0.2f, 0, 1},
        {"method 4, slot 13 = 0 desaturates", 4, {}, -0.2f, 0, 0},
        {"method 4, slot 13 = 5/3 is neutral", 4, {{13, 5.0f / 3.0f}}, 0.0f, 0, 0},
        {"method 4, negative", 4, {{13, -5}, {8, 2}}, -0.6f, 0, 2},
        {"method 10", 10, {{3, -10}, {6, 4}, {12, -3}}, -1.0f, -3, 4},
        {"method 15", 15, {{3, 2}, {6, 1}}, 0.2f, 0, 1},
        {"method 11", 11, {{1, 3}, {6, 5}, {3, 9}}, 0.3f, 0, 5},
        {"method 13", 13, {{13, 1}, {6, 2}}, 0.1f, 0, 2},
        {"unknown method 7", 7, {{13, 1}, {6, 2}}, 0.1f, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TmParam p = block();
        for (auto [slot, v] : c.slots) p.slot[slot] = v;
        // The three groups of eight get different ramps, so that a swapped group or an index off
        // by one shows in the comparison below.
        for (int i = 0; i < 8; ++i) {
            p.slot[21 + i] = float(i + 1);
            p.slot[31 + i] = float(-i);
            p.slot[41 + i] = float(10 * i);
        }
        float s, t, b, sat[8], temp[8], bright[8];
        EXPECT_EQ(get_color_param(c.method, &p, &s, &t, &b, sat, temp, bright), 9);
        EXPECT_NEAR(s, c.s, 1e-6);
        // Temperature and brightness are passed through unscaled and can be compared exactly;
        // saturation goes through float arithmetic and needs a tolerance.
        EXPECT_EQ(t, c.t);
        EXPECT_EQ(b, c.b);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(sat[i], float(i + 1));
            EXPECT_EQ(temp[i], float(-i));
            EXPECT_EQ(bright[i], float(10 * i));
        }
    }
}

// The curve covers the hue circle from entry 0 to entry N - 1 with 0.5 as its neutral level. A
// sector value of -10 pulls its centre down to 0 and +10 lifts it to 1.
TEST(AdjustColors, ColourCurveKnots) {
    const int N = 4096;
    // -1 lies outside the curve's range, so an entry the call failed to write would be caught.
    std::vector<float> curve(N, -1.0f);
    const float zero[8] = {0};
    EXPECT_GE(getColorAdjustmentCurve(zero, N, curve.data()), 0);
    for (float c : curve) ASSERT_NEAR(c, 0.5f, 1e-6);

    // -10 at red gives 0 at both ends of the circle, +10 gives 1.
    for (float v : {-10.0f, 10.0f}) {
        const float red[8] = {v, 0, 0, 0, 0, 0, 0, 0};
        getColorAdjustmentCurve(red, N, curve.data());
        const float want = v < 0 ? 0.0f : 1.0f;
        EXPECT_NEAR(curve[0], want, 1e-6);
        EXPECT_NEAR(curve[N - 1], want, 1e-6);
        // Entry N / 2 is hue 180, well outside red's neighbours at 330 and 30 degrees.
        EXPECT_NEAR(curve[N / 2], 0.5f, 1e-6);  // far sectors stay neutral
    }
    // +10 at green (1/3): the peak sits at the sector centre.
    const float green[8] = {0, 0, 0, 10, 0, 0, 0, 0};
    getColorAdjustmentCurve(green, N, curve.data());
    int peak = 0;
    // The strict comparison keeps the first of several equal maxima. Hue 1/3 falls on entry 4095 /
    // 3 = 1365, and the tolerance of 6 entries is about half a degree.
    for (int i = 1; i < N; ++i)
        if (curve[size_t(i)] > curve[size_t(peak)]) peak = i;
    EXPECT_NEAR(curve[size_t(peak)], 1.0f, 1e-3);
    EXPECT_NEAR(peak, 1365, 6);
    EXPECT_NEAR(curve[0], 0.5f, 1e-6);
    // Entry 3000 is hue 264, past green's upper neighbour at 180 degrees, so green must not reach
    // it.
    EXPECT_NEAR(curve[3000], 0.5f, 1e-6);
}

// The hue table holds three floats for each entry, and entry k stands for hue k / (N - 1): 1365 is
// green, 2730 blue, 682 almost exactly yellow, and 4095 is red again.
TEST(AdjustColors, HueTableWorkedValues) {
    const int N = 4096;
    std::vector<float> hue(N * 3), bc(N, -7.0f);
    float s, t, b;
    struct Entry {
        int k;
        float r, g, b;
    };
    struct Case {
        const char* what;
        float slot3;
        std::vector<Entry> entries;
    };
    // The last case is not clamped: with S = V = 1.5 at hue 0, red is V = 1.5 and the other two
    // are V * (1 - S) = 1.5 * -0.5 = -0.75. Code that reads the table has to cope with values
    // outside 0..1.
    const Case cases[] = {
        {"neutral: the saturated hue itself",
         0,
         {{0, 1, 0, 0}, {1365, 0, 1, 0}, {2730, 0, 0, 1}, {4095, 1, 0, 0}, {682, 1, 1, 0}}},
        {"saturation -1: white everywhere", -10, {{0, 1, 1, 1}, {1365, 1, 1, 1}, {3000, 1, 1, 1}}},
        {"saturation +1: S = V = 1.5", 10, {{0, 1.5f, -0.75f, -0.75f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TmParam p = block();
        p.slot[3] = c.slot3;
        // The result tells whether the brightness curve was filled: 0 if all of slots 41..48 are
        // zero, 1 if it was written. On 0 the caller must not read bc, which still holds its old
        // contents.
        EXPECT_EQ(getColorAdjustmentLUTs(10, &p, N, 8, &s, &t, &b, hue.data(), bc.data()), 0);
        EXPECT_EQ(bc[0], -7.0f);  // no brightness curve: untouched
        for (const Entry& e : c.entries) {
            EXPECT_NEAR(hue[size_t(e.k) * 3], e.r, 2e-3) << e.k;
            EXPECT_NEAR(hue[size_t(e.k) * 3 + 1], e.g, 2e-3) << e.k;
            EXPECT_NEAR(hue[size_t(e.k) * 3 + 2], e.b, 2e-3) << e.k;
        }
    }
    TmParam p = block();
    p.slot[45] = 3;
    EXPECT_EQ(getColorAdjustmentLUTs(10, &p, N, 8, &s, &t, &b, hue.data(), bc.data()), 1);
    // Slot 45 belongs to the sector centred on 180 degrees, so the curve now exists but stays at
    // the neutral 0.5 at red.
    EXPECT_NEAR(bc[0], 0.5f, 1e-6);
    // Only the 8 has changed to 7, and that alone makes the call refuse with -1.
    EXPECT_EQ(getColorAdjustmentLUTs(10, &p, N, 7, &s, &t, &b, hue.data(), bc.data()), -1);
}

// Whole-image worked values on 8-bit pixels, method "Fusion/Natural".
TEST(AdjustColors, ImageWorkedValues) {
    const int w = 64, h = 4;
    const std::vector<uint8_t> img = noise8(size_t(w) * h * 3, 7);
    // Runs one global block on one thread. The result has to be h, the rows of the single band; a
    // 1 would mean that the settings were taken for neutral.
    auto run = [&](std::vector<std::pair<int, float>> slots, int method = 10) {
        std::vector<TmParam> p(1, block());
        for (auto [s, v] : slots) p[0].slot[s] = v;
        int32_t r = 0;
        auto out = adjusted(img, method, p, nullptr, geom(w, h), 1, &r);
        EXPECT_EQ(r, h);
        return out;
    };
    {
        SCOPED_TRACE("saturation -1: grey at the level of the largest channel");
        const auto out = run({{3, -10}});
        for (size_t i = 0; i < img.size(); i += 3) {
            // Without saturation only the HSV value is left, which is the largest channel: (200,
            // 50, 10) becomes 200 in all three, within one code.
            const int mx = std::max({img[i], img[i + 1], img[i + 2]});
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(out[i + c], mx, 1) << i;
        }
    }
    for (float bright : {20.0f, -20.0f}) {
        SCOPED_TRACE(bright);
        // Grey pixels keep their hue; brightness +-20 gives power 0.5 or 2.
        std::vector<uint8_t> grey(size_t(w) * h * 3);
        // Three equal samples for each pixel, in steps of 4 codes: the 256 pixels run through
        // 0..252 four times.
        for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t((i / 3) * 4 % 256);
        std::vector<TmParam> p(1, block());
        p[0].slot[6] = bright;
        const auto out = adjusted(grey, 10, p, nullptr, geom(w, h));
        for (size_t i = 0; i < grey.size(); ++i) {
            const double v = grey[i] / 255.0;
            // For code 64, v is 0.251: power 0.5 gives about 128 and power 2 about 16.
            const double want = std::pow(v, bright > 0 ? 0.5 : 2.0) * 255.0;
            ASSERT_NEAR(out[i], want, 1.0) << int(grey[i]);
        }
    }
    {
        SCOPED_TRACE("clip stretch only: WhiteClip 10 stretches by 1 / 0.85");
        std::vector<TmParam> p(1, block());
        p[0].slot[4] = 10;
        const auto out = adjusted(img, 10, p, nullptr, geom(w, h));
        // Code 200 becomes 235. From 217 upwards the stretched value passes 255 and must saturate
        // instead of wrapping round.
        for (size_t i = 0; i < img.size(); ++i)
            ASSERT_NEAR(out[i], std::min(255.0, img[i] / 0.85), 1.5) << i;
        // The same slot means nothing to "Fusion/Intensive": the image is left alone.
        int32_t r = 0;
        EXPECT_EQ(adjusted(img, 11, p, nullptr, geom(w, h), 1, &r), img);
        EXPECT_EQ(r, 1);
    }
    {
        SCOPED_TRACE("temperature: + warms a grey, - cools it");
        std::vector<uint8_t> grey(size_t(w) * h * 3, 128);
        for (float t : {10.0f, -10.0f}) {
            std::vector<TmParam> p(1, block());
            p[0].slot[12] = t;
            const auto out = adjusted(grey, 10, p, nullptr, geom(w, h));
            // The margin of 10 codes between red and blue rules out a mere rounding difference.
            if (t > 0)
                EXPECT_GT(out[0], out[2] + 10);
            else
                EXPECT_LT(out[0] + 10, out[2]);
        }
    }
    {
        SCOPED_TRACE("Ravu Radedovo defaults are not neutral: slot 13 = 0 desaturates");
        std::vector<TmParam> p(1);
        def_param(4, p[0].slot);
        int32_t r = 0;
        const auto out = adjusted(img, 4, p, nullptr, geom(w, h), 1, &r);
        EXPECT_EQ(r, h);
        // Sums the spread between largest and smallest channel over the image as a measure of
        // colourfulness. The default saturation of -0.2 should leave about 0.8 of it, so the
        // bounds are 0.7 and 0.9.
        long before = 0, after = 0;
        for (size_t i = 0; i < img.size(); i += 3) {
            before += std::max({img[i], img[i + 1], img[i + 2]}) -
                      std::min({img[i], img[i + 1], img[i + 2]});
            after += std::max({out[i], out[i + 1], out[i + 2]}) -
                     std::min({out[i], out[i + 1], out[i + 2]});
        }
        EXPECT_LT(after, before * 0.9);
        EXPECT_GT(after, before * 0.7);
    }
}

// Each individual-colour slot (saturation 21..28, hue 31..38, brightness
// 41..48) moves only the pixels of its own hue sector: pixels whose hue lies
// outside the two neighbouring sector centres come out exactly as with the
// slot at a vanishing value (which runs the same pixel path).
TEST(AdjustColors, EachIndividualColourSlotMovesOnlyItsSector) {
    // The eight sector centres with a neighbour added at each end, so sector s has its centre at s
    // + 1 and its limits at s and s + 2. Entry -30 is the 330 degree centre and 360 is red, each
    // seen from across the wrap. Sector 0 thus spans -30..30.
    const double centres[10] = {-30, 0, 30, 60, 120, 180, 240, 270, 330, 360};
    // Pixels of every whole degree, at two saturations and values.
    std::vector<uint8_t> img;
    std::vector<double> pixelHue;
    for (int deg = 0; deg < 360; ++deg)
        for (auto [s, v] : {std::pair{1.0f, 0.8f}, std::pair{0.5f, 0.5f}}) {
            const float hsv[3] = {deg / 360.0f, s, v};
            float rgb[3];
            hsv2rgb_norm(hsv, rgb);
            uint8_t px[3];
            for (int c = 0; c < 3; ++c) {
                px[c] = uint8_t(std::lround(rgb[c] * 255.0f));
                img.push_back(px[c]);
            }
            // The hue is taken from the rounded codes, not from deg. At s = v = 0.5 the channels
            // differ by only 64 codes, so one code is worth almost a degree and rounding can shift
            // a pixel noticeably.
            const float back[3] = {px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f};
            float hh[3];
            rgb2hsv_norm(back, hh);
            pixelHue.push_back(hh[0] * 360.0);
        }
    const int w = int(pixelHue.size());
    for (int group : {21, 31, 41})
        for (int sector = 0; sector < 8; ++sector)
            for (float value : {10.0f, -10.0f}) {
                SCOPED_TRACE(testing::Message() << "slot " << group + sector << " = " << value);
                std::vector<TmParam> p(1, block());
                // A plain 0 would make the block neutral and return the image untouched, and the
                // rounding of the pixel path would then be mistaken for movement.
                p[0].slot[group + sector] = 1e-30f;
                const auto base = adjusted(img, 10, p, nullptr, geom(w, 1));
                p[0].slot[group + sector] = value;
                const auto out = adjusted(img, 10, p, nullptr, geom(w, 1));
                const double lo = centres[sector], hi = centres[sector + 2];
                int moved = 0;
                for (int i = 0; i < w; ++i) {
                    double hue = pixelHue[size_t(i)];
                    // Distance measured around the circle from the sector centre.
                    const double c = centres[sector + 1];
                    double d = hue - c;
                    // Takes the short way round the circle. For sector 7, centred on 330, hue 10
                    // gives d = -320, which becomes 40; c + d is then 370, beyond the limit of
                    // 360, so that pixel must not move.
                    if (d > 180) d -= 360;
                    if (d < -180) d += 360;
                    const bool changed = out[size_t(i) * 3] != base[size_t(i) * 3] ||
                                         out[size_t(i) * 3 + 1] != base[size_t(i) * 3 + 1] ||
                                         out[size_t(i) * 3 + 2] != base[size_t(i) * 3 + 2];
                    if (c + d < lo - 1 || c + d > hi + 1) {
                        ASSERT_FALSE(changed) << "pixel of hue " << hue << " moved";
                    }
                    // Counts changed pixels within 3 degrees of the centre. Without this check a
                    // slot that did nothing at all would pass.
                    if (std::fabs(d) < 3) moved += changed;
                }
                EXPECT_GT(moved, 0) << "nothing moved at the sector centre";
            }
}

// Block 0 holds the global settings and block k + 1 those of selection k. Each pixel must equal
// the result of running its own block alone over the whole image, or a blend of two such results.
TEST(AdjustColors, SelectionsWeighTheirOwnSettings) {
    const int w = 40, h = 12;
    const std::vector<uint8_t> img = noise8(size_t(w) * h * 3, 3);
    std::vector<TmParam> all(3, block());
    all[0].slot[3] = -10;  // global: grey
    all[0].slot[55] = 2;
    all[1].slot[12] = 5;  // selection 0: warmer
    all[2].slot[6] = 20;  // selection 1: brighter
    // g still says two selections although it holds one block. That is fine only because these
    // reference calls pass no map, so no selection block is read.
    const std::vector<TmParam> g(1, all[0]), s0(1, all[1]), s1(1, all[2]);
    const auto refG = adjusted(img, 10, g, nullptr, geom(w, h));
    const auto ref0 = adjusted(img, 10, s0, nullptr, geom(w, h));
    const auto ref1 = adjusted(img, 10, s1, nullptr, geom(w, h));

    // Columns by kind: 0-7 selection 0 at 255, 8-15 selection 0 at 0,
    // 16-23 index 9 (beyond the count: the last selection) at 255,
    // 24-31 no selection, 32-39 selection 1 at 127 (weight 128).
    const std::vector<uint8_t> map =
        opstest::banded_selection_map(w, h, 8, {{255, 0}, {0, 0}, {255, 9}, {200, 255}, {127, 1}});
    const auto out = adjusted(img, 10, all, map.data(), geom(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                int want;
                // Bands 1 and 3 take the default branch: strength 0 and index 255 both leave the
                // global result, the latter even at strength 200.
                switch (x / 8) {
                    case 0:
                        want = ref0[i];
                        break;
                    case 2:
                        want = ref1[i];
                        break;
                    case 4:
                        // The finished 8-bit results are blended, not the settings, and the shift
                        // truncates: 100 and 151 give 32128 >> 8 = 125, not 126.
                        want = (refG[i] * 128 + ref1[i] * 128) >> 8;
                        break;
                    default:
                        want = refG[i];
                        break;
                }
                ASSERT_EQ(out[i], want) << x << "," << y << " channel " << c;
            }
    // Without a map the selection blocks are not read at all.
    EXPECT_EQ(adjusted(img, 10, all, nullptr, geom(w, h)), refG);
}

TEST(AdjustColors, ThreadCountsAndFailedThreadsGiveTheSameBytes) {
    const int w = 57, h = 61;
    const std::vector<uint8_t> img = noise8(size_t(w) * h * 3, 11);
    std::vector<TmParam> p(2, block());
    p[0].slot[3] = 4;
    p[0].slot[12] = -3;
    p[0].slot[24] = 6;
    p[0].slot[55] = 1;
    p[1].slot[43] = -5;
    p[1].slot[33] = 8;
    std::vector<uint8_t> map = noise8(size_t(w) * h * 2, 12);
    // Forces each index to selection 0 or to none, since there is only one selection block; the
    // strengths stay random.
    for (size_t i = 1; i < map.size(); i += 2) map[i] = map[i] < 128 ? 0 : 255;
    int32_t r1 = 0;
    const auto one = adjusted(img, 10, p, map.data(), geom(w, h), 1, &r1);
    EXPECT_EQ(r1, h);
    EXPECT_NE(one, img);
    for (int n : {2, 3, 8, 20}) {
        SCOPED_TRACE(n);
        int32_t r = 0;
        EXPECT_EQ(adjusted(img, 10, p, map.data(), geom(w, h), n, &r), one);
        // The result is the height of the last band, which takes the remainder: 8 threads on 61
        // rows give 61 - 7 * 7 = 12. 20 is the largest count that still splits the image, as 61 /
        // 3 = 20, and returns 61 - 19 * 3 = 4.
        EXPECT_EQ(r, n <= h / 3 ? h - (n - 1) * (h / n) : h);
    }
    {
        StarterScope refuse(tvtest::refuse_start);
        int32_t r = 0;
        // With thread starts refused, the bands must still all be processed, and both the bytes
        // and the result must match a normal run with 8 threads.
        EXPECT_EQ(adjusted(img, 10, p, map.data(), geom(w, h), 8, &r), one);
        EXPECT_EQ(r, h - 7 * (h / 8));
    }
    {
        StarterScope refuse(Refuse::every_other);
        int32_t r = 0;
        EXPECT_EQ(adjusted(img, 10, p, map.data(), geom(w, h), 8, &r), one);
        // Which starts fail depends on how far Refuse::calls has already counted, so only a
        // positive result is required here; the bytes must still match exactly.
        EXPECT_GT(r, 0);
    }
    // One row, or two rows a thread: one band on the calling thread.
    StarterScope refuse(tvtest::refuse_start);
    int32_t r = 0;
    adjusted(std::vector<uint8_t>(img.begin(), img.begin() + w * 3), 10,
             std::vector<TmParam>(1, p[0]), nullptr, geom(w, 1), 8, &r);
    EXPECT_EQ(r, 1);
    adjusted(std::vector<uint8_t>(img.begin(), img.begin() + w * 3 * 16), 10,
             std::vector<TmParam>(1, p[0]), nullptr, geom(w, 16), 8, &r);
    // 8 threads exceed 16 / 3 = 5, so the image is not split. Splitting it would have returned 16
    // - 7 * 2 = 2.
    EXPECT_EQ(r, 16);
}

TEST(AdjustColors, LayoutsChannelOrderExtraSamplesAndPaddedRows) {
    const int w = 19, h = 7;
    const std::vector<uint8_t> rgb = noise8(size_t(w) * h * 3, 21);
    std::vector<TmParam> p(1, block());
    p[0].slot[3] = 5;
    p[0].slot[12] = 4;
    p[0].slot[27] = -6;
    const auto ref = adjusted(rgb, 10, p, nullptr, geom(w, h));

    // Blue first: the same colours with the samples swapped.
    std::vector<uint8_t> bgr(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
        bgr[i] = rgb[i + 2];
        bgr[i + 1] = rgb[i + 1];
        bgr[i + 2] = rgb[i];
    }
    const auto outBgr = adjusted(bgr, 10, p, nullptr, geom(w, h, 3, 8, 0, 1));
    for (size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(outBgr[i], ref[i + 2]);
        ASSERT_EQ(outBgr[i + 1], ref[i + 1]);
        ASSERT_EQ(outBgr[i + 2], ref[i]);
    }

    // Four samples a pixel with padded rows: red 0, green 1, blue 3; sample 2
    // and the padding stay as they were.
    const int row = w * 4 + 5;
    // 0x77 marks the samples that must survive: sample 2 of each pixel and the five padding
    // samples that end each row of 81.
    std::vector<uint8_t> four(size_t(row) * h, 0x77);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t s = (size_t(y) * w + x) * 3, d = size_t(y) * row + x * 4;
            four[d] = rgb[s];
            four[d + 1] = rgb[s + 1];
            four[d + 3] = rgb[s + 2];
        }
    const auto out4 = adjusted(four, 10, p, nullptr, geom(w, h, 4, 8, row));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t s = (size_t(y) * w + x) * 3, d = size_t(y) * row + x * 4;
            ASSERT_EQ(out4[d], ref[s]);
            ASSERT_EQ(out4[d + 1], ref[s + 1]);
            ASSERT_EQ(out4[d + 2], 0x77);
            ASSERT_EQ(out4[d + 3], ref[s + 2]);
        }
        for (int k = w * 4; k < row; ++k) ASSERT_EQ(out4[size_t(y) * row + k], 0x77);
    }

    // 16 bits: row length counted in samples; the padding is untouched and the
    // result follows the 8-bit one. (Without a temperature: the 8-bit path
    // quantises the linear value of its temperature step to 256 levels, which
    // moves dark codes by several steps.)
    std::vector<TmParam> p16 = p;
    p16[0].slot[12] = 0;
    const auto ref8 = adjusted(rgb, 10, p16, nullptr, geom(w, h));
    const int row16 = w * 3 + 4;
    // The marker has two different bytes, so a write to only half of a padding sample would be
    // noticed too.
    std::vector<uint16_t> img16(size_t(row16) * h, 0xBEEF);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            img16[size_t(y) * row16 + x] = uint16_t(rgb[size_t(y) * w * 3 + x] * 257);
    EXPECT_EQ(
        wq_adjust_colors(1, 0, 10, p16.data(), nullptr, img16.data(), geom(w, h, 3, 16, row16)), h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 3; ++x)
            ASSERT_NEAR(img16[size_t(y) * row16 + x] / 257.0, ref8[size_t(y) * w * 3 + x], 1.5)
                << x << "," << y;
        for (int k = w * 3; k < row16; ++k) ASSERT_EQ(img16[size_t(y) * row16 + k], 0xBEEF);
    }
}

TEST(AdjustColors, BadArgumentsLeaveTheImageAlone) {
    const int w = 8, h = 8;
    const std::vector<uint8_t> img = noise8(size_t(w) * h * 3, 5);
    std::vector<TmParam> p(1, block());
    p[0].slot[3] = 5;
    // The same buffer goes through all the refused calls and is compared once after the last, so a
    // write by any one of them is caught.
    std::vector<uint8_t> out = img;
    EXPECT_EQ(wq_adjust_colors(1, 0, 10, nullptr, nullptr, out.data(), geom(w, h)), -1);
    EXPECT_EQ(wq_adjust_colors(1, 0, 10, p.data(), nullptr, nullptr, geom(w, h)), -1);
    EXPECT_EQ(wq_adjust_colors(1, 0, 10, p.data(), nullptr, out.data(), geom(0, h)), -1);
    EXPECT_EQ(wq_adjust_colors(1, 0, 10, p.data(), nullptr, out.data(), geom(w, h, 3, 12)), -1);
    // Eight pixels of three samples need 24 samples a row; 23 is one too few.
    EXPECT_EQ(
        wq_adjust_colors(1, 0, 10, p.data(), nullptr, out.data(), geom(w, h, 3, 8, w * 3 - 1)), -1);
    EXPECT_EQ(wq_adjust_colors(1, 3, 10, p.data(), nullptr, out.data(), geom(w, h)), -1);
    EXPECT_EQ(out, img);
    // A selection count beyond what the index byte can address (or not a
    // number) reads at most 255 selection blocks; NaN means none.
    {
        // One global block and 255 selections. Index 254 picks block 255, the last one, because
        // index 255 is reserved for "none".
        std::vector<TmParam> many(256, block());
        many[0].slot[3] = 5;
        many[255].slot[6] = 10;  // the last addressable selection
        std::vector<uint8_t> map(size_t(w) * h * 2, 0);
        for (size_t i = 0; i < map.size(); i += 2) {
            map[i] = 255;
            map[i + 1] = 254;
        }
        const std::vector<TmParam> last(1, many[255]), global(1, many[0]);
        const auto refLast = adjusted(img, 10, last, nullptr, geom(w, h));
        // A count that was not limited to 255 would run past the end of many. The limit has to
        // come before any conversion to int, which is undefined in C++ for infinity or 1e9
        // squared-like overflows.
        for (float count : {1e9f, INFINITY, 300.0f}) {
            many[0].slot[55] = count;
            EXPECT_EQ(adjusted(img, 10, many, map.data(), geom(w, h)), refLast) << count;
        }
        many[0].slot[55] = NAN;
        EXPECT_EQ(adjusted(img, 10, many, map.data(), geom(w, h)),
                  adjusted(img, 10, global, nullptr, geom(w, h)));
    }
    // Non-finite settings (a corrupt preset) still give codes inside the tables.
    for (float bad : {NAN, INFINITY, -INFINITY, 1e30f}) {
        std::vector<TmParam> q(1, block());
        q[0].slot[3] = bad;
        q[0].slot[6] = bad;
        q[0].slot[12] = bad;
        q[0].slot[33] = bad;
        q[0].slot[44] = bad;
        std::vector<uint8_t> o = img;
        EXPECT_EQ(wq_adjust_colors(1, 0, 10, q.data(), nullptr, o.data(), geom(w, h)), h);
    }
}

}  // namespace
