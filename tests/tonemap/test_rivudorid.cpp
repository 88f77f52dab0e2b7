// Devareze Rivudorid: the level passes with and without zones, the slots it
// writes, work memory, cache, luminance map and the final colour mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "thread_starters.h"
#include "tm_test_util.h"
#include "wq_preview.h"

namespace {

using tmtest::geometry;

// Fixture with a scene whose size can be changed. The source is built from w and h in SetUp, so a
// test that assigns new sizes has to call SetUp again before run, or the source would not match
// the geometry.
class RivScene : public ::testing::Test {
  protected:
    void SetUp() override { src = tmtest::scene(w, h); }
    // Takes the parameters by value, so a test can reuse its vector for the next run; the slots
    // the operator wrote are visible only through after. A negative return code fails the test
    // here, which is why callers compare bytes without checking it.
    std::vector<uint8_t> run(std::vector<float> s, int threads = 1, int bits = 8,
                             std::vector<float>* after = nullptr, bool work = true,
                             const uint8_t* map = nullptr) {
        int rc = 0;
        std::vector<uint8_t> out =
            tmtest::rivudorid(src, w, h, bits, threads, std::move(s), &rc, map, after, work);
        EXPECT_GE(rc, 0);
        return out;
    }
    int w = 96, h = 40;
    std::vector<uint8_t> src;
};

TEST_F(RivScene, AnyThreadCountAndWorkMemoryGiveTheSameBytes) {
    std::vector<float> s = tmtest::defaults(3);
    for (float lighting : {20.0f, 0.0f, -10.0f}) {
        s[2] = lighting;
        // Each call gets a fresh block: the operator writes into it.
        const std::vector<uint8_t> one = run(s, 1);
        EXPECT_EQ(run(s, 3), one) << lighting;
        EXPECT_EQ(run(s, 8), one) << lighting;
        // The last argument turns the work memory off, so the operator has to manage without the
        // caller's block and still reach the same bytes.
        EXPECT_EQ(run(s, 3, 8, nullptr, false), one) << lighting;
    }
    // The vector still carries lighting -10 from the last round of the loop, so the 16-bit
    // comparison runs with that setting.
    const std::vector<uint8_t> one16 = run(s, 1, 16);
    EXPECT_EQ(run(s, 8, 16), one16);
}

// Large enough that every step is split over the threads (the statistics'
// histograms, the zone reductions, the level passes, the upper levels'
// windows shared out in row bands), with odd sizes for the border rules:
// the bytes must not depend on the thread count on any of the roads.
TEST_F(RivScene, ThreadCountChangesNothing) {
    w = 517, h = 331;
    // Builds the source anew for the larger size set just above.
    SetUp();
    struct Case {
        const char* name;
        int slot;
        float value;
        int bits;
    };
    // Each case changes one slot of the defaults, so a failure points to the setting whose path
    // depends on the thread count.
    for (const Case& c : {Case{"defaults", 0, 50.0f, 8}, Case{"defaults", 0, 50.0f, 16},
                          Case{"no lighting effect", 2, 0.0f, 8}, Case{"panorama", 15, 1.0f, 8},
                          Case{"no zones", 10, -1.0f, 8}}) {
        std::vector<float> s = tmtest::defaults(3);
        s[size_t(c.slot)] = c.value;
        std::vector<float> after1, after;
        const std::vector<uint8_t> one = run(s, 1, c.bits, &after1);
        for (int threads : {3, 8}) {
            EXPECT_EQ(run(s, threads, c.bits, &after), one) << c.name << ", " << threads;
            // These are slots the operator writes back. They are compared exactly, since a sum
            // gathered in another order could change a slot without yet changing an output byte.
            for (int slot : {5, 7, 10, 11, 18})
                EXPECT_EQ(after[size_t(slot)], after1[size_t(slot)])
                    << c.name << ", " << threads << " threads, slot " << slot;
        }
    }
}

TEST_F(RivScene, WritesItsWorkingSlots) {
    struct Case {
        float toneCompression;
        float slot10;
    };
    // Slot 10 follows tone compression in steps and falls as the setting rises: -3 gives 4, both 0
    // and 1.9 give 2, and 5 gives 0.
    for (const Case& c :
         {Case{-3.0f, 4.0f}, Case{0.0f, 2.0f}, Case{1.9f, 2.0f}, Case{5.0f, 0.0f}}) {
        std::vector<float> s = tmtest::defaults(3), after;
        s[1] = c.toneCompression;
        run(s, 2, 8, &after);
        EXPECT_EQ(after[10], c.slot10) << c.toneCompression;
        EXPECT_GT(after[11], 0.0f);
        EXPECT_GE(after[18], 2.5f);
        EXPECT_LE(after[18], 8.5f);
        // Slots 5 and 7 hold the last level's lighting values (B = 1).
        EXPECT_NEAR(after[5], 20 * 0.015f, 1e-6);
        // With the default lighting the two expected values are 20 * 0.015 = 0.3 for slot 5 and
        // 2^0.8 - 1 = 0.741 for slot 7.
        EXPECT_NEAR(after[7], std::pow(2.0f, 0.8f) - 1.0f, 1e-5);
    }
}

TEST_F(RivScene, ZonesApproximateTheExactComputation) {
    std::vector<float> s = tmtest::defaults(3), after;
    const std::vector<uint8_t> zoned = run(s, 2, 8, &after);
    s[10] = -1.0f;  // no zone statistics: every coefficient exactly
    // Slot 18 feeds the display exponent of the final mapping. Carrying over the zoned run's value
    // keeps a different range from adding to the difference measured below.
    s[18] = after[18];
    std::vector<float> afterExact;
    const std::vector<uint8_t> exact = run(s, 2, 8, &afterExact);
    // The -1 does not survive this call: the slot comes back as 2, the value it also has for tone
    // compressions 0 and 1.9.
    EXPECT_EQ(afterExact[10], 2.0f);
    double diff = 0;
    // The 8-bit samples are promoted to int before the subtraction, so a negative difference does
    // not wrap.
    for (size_t i = 0; i < exact.size(); ++i) diff += std::abs(exact[i] - zoned[i]);
    EXPECT_LT(diff / double(exact.size()), 3.0);
    // Equal images would mean that the -1 in slot 10 had no effect and the comparison above proved
    // nothing.
    EXPECT_NE(exact, zoned);
}

TEST_F(RivScene, CacheFillAndReuse) {
    std::vector<float> s = tmtest::defaults(3), after;
    s[19] = 2.0f;
    const DimParam d = geometry(w, h, 32, 8);
    std::vector<float> cache(pyram_len2(w, h) + 64);
    std::vector<uint8_t> out(size_t(4) * w * h);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 2;
    ASSERT_GE(wq_tm_rivudorid(nullptr, s.data(), nullptr, 0, cache.data(), src.data(), d, o, 0,
                              out.data()),
              0);
    // Reuse: the cached map and slot 18 give the same output from the source's
    // colours alone.
    std::vector<float> again = s;
    // The copy was taken after the filling run, which worked directly on s, so it already contains
    // the slot 18 that belongs to the cached map.
    again[19] = 1.0f;
    std::vector<uint8_t> out2(out.size());
    ASSERT_GE(wq_tm_rivudorid(nullptr, again.data(), nullptr, 1, cache.data(), src.data(), d, o, 0,
                              out2.data()),
              0);
    // The buffer has 4 bytes per pixel but the 8-bit image fills only 3, so 11520 of the 15360
    // bytes are compared.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + w * h * 3, out2.begin()));
}

// A few pixels at the largest RGBE value (what an infinity of an EXR file
// becomes) must not push every other pixel into the lowest bins of the
// luminance map's histogram and so turn the picture black: the rendering
// stays close to that of the scene without them.
TEST_F(RivScene, ExtremePixelsLeaveTheRestOfTheMapVisible) {
    const std::vector<uint8_t> plain = run(tmtest::defaults(3));
    for (int count : {1, 3}) {
        // Restores the scene, so the extreme pixels of the previous round do not add to this one.
        SetUp();
        // A row stores its four components as runs of w bytes, hence the offset c * w. The pixels
        // hit are in the first row at columns 5, 12 and 19, with the exponent byte set to 255 as
        // well.
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < 4; ++c) src[size_t(c) * w + 5 + 7 * k] = 255;
        const std::vector<uint8_t> out = run(tmtest::defaults(3));
        double diff = 0, mean = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            diff += std::abs(out[i] - plain[i]);
            mean += out[i];
        }
        // The mean catches a picture that has turned black; the difference below catches one that
        // is bright enough but no longer resembles the plain rendering.
        EXPECT_GT(mean / double(out.size()), 40.0) << count;
        EXPECT_LT(diff / double(out.size()), 25.0) << count;
    }
}

TEST_F(RivScene, SmallAndThinImages) {
    for (auto [ww, hh] :
         {std::pair{1, 1}, std::pair{7, 1}, std::pair{1, 9}, std::pair{5, 5}, std::pair{3, 17}}) {
        w = ww, h = hh;
        // The size has just changed, so the source must be rebuilt before it is read.
        SetUp();
        std::vector<float> after;
        const std::vector<uint8_t> a = run(tmtest::defaults(3), 1, 8, &after);
        // Four threads exceed the row count of the flattest images, so some have no row to work
        // on; the work memory is left out at the same time.
        EXPECT_EQ(run(tmtest::defaults(3), 4, 8, nullptr, false), a) << ww << "x" << hh;
    }
}

TEST_F(RivScene, ArgumentsAreChecked) {
    std::vector<float> s = tmtest::defaults(3);
    std::vector<uint8_t> out(size_t(4) * w * h);
    optimParam o;
    init_optim_param(&o);
    DimParam d = geometry(w, h, 32, 8);
    EXPECT_EQ(
        wq_tm_rivudorid(nullptr, nullptr, nullptr, 0, nullptr, src.data(), d, o, 0, out.data()),
        -1);
    // Here a wrong input depth gives -1, unlike the -2 of the Radedovo driver.
    d.inBits = 12;
    EXPECT_EQ(
        wq_tm_rivudorid(nullptr, s.data(), nullptr, 0, nullptr, src.data(), d, o, 0, out.data()),
        -1);
    // The geometry is built afresh, so the planar output value is the only thing wrong in the next
    // call.
    d = geometry(w, h, 32, 8);
    d.planarOutput = 3;
    EXPECT_EQ(
        wq_tm_rivudorid(nullptr, s.data(), nullptr, 0, nullptr, src.data(), d, o, 0, out.data()),
        -1);
    size_t work = 0;
    // The size query writes through its second argument. The lower bound is 4 * 25 + 8 * 39 = 412
    // bytes: 4 bytes for each pixel plus two pyramids of 39 floats, whose levels shrink from 5 to
    // 3, 2 and 1 pixels a side.
    EXPECT_EQ(mem4rivudorid(0, &work, 0, 0, 0, 0, geometry(5, 5, 32, 8)), 1);
    // The exact pyramid of 5 x 5 (25 + 9 + 4 + 1 floats) fits twice.
    EXPECT_GE(work, size_t(4 * 25 + 8 * 39));
    EXPECT_EQ(mem4rivudorid(0, nullptr, 0, 0, 0, 0, geometry(5, 5, 32, 8)), -1);
}

TEST_F(RivScene, ZoneWorkerThatCannotStartMeansExactCoefficients) {
    std::vector<float> after;
    std::vector<uint8_t> refused;
    {
        // The braces confine the refusal to this one run; the comparison run after them can start
        // its threads normally.
        tvtest::StarterScope refuse(tvtest::refuse_start);
        refused = run(tmtest::defaults(3), 4, 8, &after);
    }
    // Slot 10 reports the fallback: -1 is also the value a caller sets to ask for exact
    // coefficients.
    EXPECT_EQ(after[10], -1.0f);
    std::vector<float> s = tmtest::defaults(3);
    s[10] = -1.0f;
    // With -1 in slot 10 the statistics are not taken again, so slots 18 and 11 have to come from
    // the refused run for the bytes to agree.
    s[18] = after[18];
    s[11] = after[11];
    EXPECT_EQ(run(s, 4), refused);
}

TEST_F(RivScene, EightAndSixteenBitInput) {
    // An 8-bit photograph and its 16-bit twin render alike.
    std::vector<uint8_t> p8(size_t(w) * h * 3);
    std::vector<uint16_t> p16(p8.size());
    for (size_t i = 0; i < p8.size(); ++i) {
        p8[i] = uint8_t((i * 37 + (i / 3) % 200) % 256);
        // Multiplying by 257 maps 0 to 0 and 255 to 65535, so both inputs describe the same
        // picture.
        p16[i] = uint16_t(p8[i] * 257);
    }
    auto go = [&](const void* px, int bits) {
        DimParam d = geometry(w, h, bits, 8);
        size_t work = 0;
        mem4rivudorid(0, &work, 0, 0, 0, 0, d);
        // Image and work memory share one block: 4 bytes per pixel first, then as many bytes as
        // the size query asked for. The same count goes to the operator as its work argument.
        std::vector<uint8_t> out(size_t(4) * w * h + work);
        std::vector<float> s = tmtest::defaults(3);
        optimParam o;
        init_optim_param(&o);
        o.nbProc = 3;
        EXPECT_GE(
            wq_tm_rivudorid(nullptr, s.data(), nullptr, 0, nullptr, px, d, o, work, out.data()), 0);
        // Cuts the block down to the image, since leftovers in the work memory would otherwise
        // enter the comparison.
        out.resize(size_t(w) * h * 3);
        return out;
    };
    const std::vector<uint8_t> a = go(p8.data(), 8), b = go(p16.data(), 16);
    long far = 0;
    for (size_t i = 0; i < a.size(); ++i) far += std::abs(a[i] - b[i]) > 2;
    // Of the 11520 samples fewer than 115 may be more than 2 levels apart.
    EXPECT_LT(far, long(a.size() / 100));
}

TEST_F(RivScene, SelectionsChangeOnlyTheirOwnPixels) {
    std::vector<float> s = tmtest::defaults(3, 2);
    // Each selection has its own block of 60 slots after the global one, so selection 0 starts at
    // 60 and selection 1 at 120. Slot 8 of a block is brightness and slot 13 saturation, as in the
    // global block.
    s[60 + 8] = 6;     // selection 0: brighter
    s[120 + 13] = -9;  // selection 1: nearly grey
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The map has two bytes per pixel. The second names the selection, 0 or 1 in the two
            // stripes; the first is 255 in one stripe, 200 in the other and 0 for pixels in
            // neither.
            uint8_t* m = &map[2 * (size_t(y) * w + x)];
            m[0] = 0, m[1] = 255;
            if (x >= 10 && x < 30) m[0] = 255, m[1] = 0;
            if (x >= 50 && x < 70) m[0] = 200, m[1] = 1;
        }
    const std::vector<uint8_t> base = run(tmtest::defaults(3), 3);
    const std::vector<uint8_t> sel = run(s, 3, 8, nullptr, true, map.data());
    long brighter = 0, greyer = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * w + x) * 3;
            const bool inA = x >= 10 && x < 30, inB = x >= 50 && x < 70;
            if (!inA && !inB) {
                // Pixels in neither stripe must match to the byte. The assertion ends the test at
                // the first mismatch instead of reporting thousands.
                ASSERT_EQ(sel[i], base[i]) << x << "," << y;
                ASSERT_EQ(sel[i + 1], base[i + 1]) << x << "," << y;
                ASSERT_EQ(sel[i + 2], base[i + 2]) << x << "," << y;
            }
            if (inA) brighter += sel[i + 1] > base[i + 1];
            // The distance between the largest and smallest channel measures colourfulness and is
            // 0 for a grey.
            auto spread = [](const uint8_t* p) {
                return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
            };
            if (inB) greyer += spread(&sel[i]) < spread(&base[i]);
        }
    // Each stripe covers 20 * 40 = 800 pixels. More than 400 must get brighter and more than 200
    // greyer; not every pixel has to change, because dark or already grey ones may have no room
    // to.
    EXPECT_GT(brighter, 20 * h / 2);
    EXPECT_GT(greyer, 20 * h / 4);
}

// The progress callback has no argument for a test's own data, so the fractions are collected at
// namespace scope and must be cleared before each run.
std::vector<float> fractions_;
void record(int32_t*, float f) {
    fractions_.push_back(f);
}

TEST_F(RivScene, ProgressRisesToOne) {
    w = 96, h = 64;
    SetUp();
    for (float lighting : {20.0f, 0.0f}) {
        fractions_.clear();
        std::vector<float> s = tmtest::defaults(3);
        s[2] = lighting;
        const DimParam d = geometry(w, h, 32, 8);
        std::vector<uint8_t> out(size_t(4) * w * h);
        optimParam o;
        init_optim_param(&o);
        o.nbProc = 3;
        ASSERT_GE(
            wq_tm_rivudorid(record, s.data(), nullptr, 0, nullptr, src.data(), d, o, 0, out.data()),
            0);
        // Has to be an assertion that stops the test, since front and back of an empty vector are
        // undefined.
        ASSERT_GT(fractions_.size(), 5u);
        EXPECT_FLOAT_EQ(fractions_.front(), 0.05f);  // statistics on: start 0.05
        // Equal neighbours are accepted; only a step backwards fails.
        for (size_t i = 1; i < fractions_.size(); ++i) EXPECT_GE(fractions_[i], fractions_[i - 1]);
        EXPECT_NEAR(fractions_.back(), 1.0f, 1e-4);
    }
}

// ---- final colour mapping -------------------------------------------------

struct FinalRun {
    std::vector<uint8_t> out;
    int rc;
};

// Calls the final mapping directly on an image one row high and as wide as lum has entries, so a
// test chooses the luminance map itself instead of getting it from the level passes. px8 must hold
// three samples for each entry of lum.
FinalRun final_map(const std::vector<uint8_t>& px8, const std::vector<float>& lum,
                   std::vector<float> s, int outBits = 8, int threads = 1,
                   const uint8_t* map = nullptr) {
    const int n = int(lum.size());
    DimParam d = geometry(n, 1, 8, outBits);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    FinalRun r;
    r.out.assign(size_t(n) * 3 * (outBits / 8), 0xEE);
    r.rc = co_final(nullptr, s.data(), map, px8.data(), lum.data(), r.out.data(), 0.0f, d, o);
    return r;
}

TEST(CoFinal, DisplayExponentFromBrightnessAndRange) {
    struct Case {
        float brightness, range, gamma;
    };
    const std::vector<uint8_t> grey = {128, 128, 128};
    // The last two cases, a range of 12 and a brightness of -30, both come out at the plain
    // exponent 1 / 2.2.
    for (const Case& c : {Case{0, 5, 1 / 1.76f}, Case{10, 8.5f, 1 / 3.0965f},
                          Case{10, 12, 1 / 2.2f}, Case{-30, 5, 1 / 2.2f}}) {
        std::vector<float> s = tmtest::defaults(3);
        s[8] = c.brightness;
        s[18] = c.range;
        const FinalRun r = final_map(grey, {0.5f}, s);
        ASSERT_EQ(r.rc, 1);
        // For the exponent 1 / 2.2 this is 0.5^0.4545 = 0.7297, times 255 = 186. The tolerance of
        // 1 allows for a different rounding in the mapping.
        const int want = int(std::pow(0.5f, c.gamma) * 255.0f);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(r.out[k], want, 1) << c.brightness << " " << c.range;
    }
}

TEST(CoFinal, SaturationExponentAndBlackPixels) {
    // The second pixel is black but has the high map value 0.9, so the mapping must not let the
    // map light it up.
    const std::vector<uint8_t> px = {200, 100, 50, 0, 0, 0};
    const std::vector<float> lum = {0.4f, 0.9f};
    struct Case {
        float saturation;
        bool grey;
    };
    for (const Case& c : {Case{-10, true}, Case{0, false}, Case{10, false}}) {
        std::vector<float> s = tmtest::defaults(3);
        s[13] = c.saturation;
        s[18] = 5;
        const FinalRun r = final_map(px, lum, s);
        ASSERT_EQ(r.rc, 1);
        if (c.grey) {
            EXPECT_EQ(r.out[0], r.out[1]);
            EXPECT_EQ(r.out[1], r.out[2]);
        } else {
            EXPECT_GT(r.out[0], r.out[1]);
            EXPECT_GT(r.out[1], r.out[2]);
        }
        // Luminance 0: black whatever the map says.
        EXPECT_EQ(r.out[3], 0);
        EXPECT_EQ(r.out[4], 0);
        EXPECT_EQ(r.out[5], 0);
    }
    // Saturation 10 keeps the channel ratios (of the linearised samples).
    std::vector<float> s = tmtest::defaults(3);
    s[13] = 10;
    s[18] = 5;
    // The low map value of 0.05 keeps red below the 16-bit ceiling, where clipping would spoil the
    // ratio.
    const FinalRun r = final_map({200, 100, 50}, {0.05f}, s, 16);
    const uint16_t* o = reinterpret_cast<const uint16_t*>(r.out.data());
    // The samples are linearised with the power 2.2, so red to green is not 2 but 2^2.2 = 4.59.
    const double lin = std::pow(200.0 / 100.0, 2.2);
    EXPECT_NEAR(double(o[0]) / o[1], lin, lin * 0.01);
}

TEST(CoFinal, MapValuesAboveOneSaturate) {
    std::vector<float> s = tmtest::defaults(3);
    s[18] = 5;
    const FinalRun r = final_map({90, 90, 90}, {3.0f}, s, 16);
    const uint16_t* o = reinterpret_cast<const uint16_t*>(r.out.data());
    // A map value of 3 has to stop at the largest sample; without a limit the conversion to 16
    // bits could wrap to a dark value.
    EXPECT_EQ(o[0], 65535);
    EXPECT_EQ(o[2], 65535);
}

TEST(CoFinal, LuminanceSettingBrightensColours) {
    const std::vector<uint8_t> px = {200, 100, 50};
    std::vector<float> s = tmtest::defaults(3);
    s[18] = 5;
    // Rendered before slot 9 is changed, so that slot is the only difference between the two
    // results.
    const FinalRun plain = final_map(px, {0.3f}, s);
    s[9] = 5;  // Luminance: the colour tables are built and the value scaled
    const FinalRun lit = final_map(px, {0.3f}, s);
    EXPECT_GT(lit.out[0], plain.out[0]);
}

}  // namespace
