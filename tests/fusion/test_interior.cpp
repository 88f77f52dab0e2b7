// The Interior local pass on synthetic fused images and their darkest
// photograph: highlights taken from the dark photograph, regions where both
// agree left alone, the Highlights setting in both directions, 8 and 16 bits,
// scratch placement, thread counts, bad arguments, and a real bracket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_interior.h"
#include "wq_preview.h"

namespace {

struct IntervalScope {
    explicit IntervalScope(uint8_t v) : old(InterpolationInterval) { InterpolationInterval = v; }
    ~IntervalScope() { InterpolationInterval = old; }
    uint8_t old;
};

// Image 0 (fused) and image 1 (darkest) in three vertical thirds, the
// darkest photograph's greys inside the luma bands of the intensity classes:
//  left   both 86 (they agree),
//  middle fused 250, darkest 171 (a highlight the dark photograph still holds),
//  right  fused 128, darkest 4.
struct Scene {
    int w, h;
    std::vector<uint8_t> src;
    float param[60] = {};

    Scene(int w_, int h_) : w(w_), h(h_), src(2 * 3 * (size_t)w_ * h_) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int third = x * 3 / w;
                const int f = third == 0 ? 86 : third == 1 ? 250 : 128;
                const int d = third == 0 ? 86 : third == 1 ? 171 : 4;
                for (int c = 0; c < 3; ++c) {
                    src[3 * ((size_t)y * w + x) + c] = (uint8_t)f;
                    src[3 * (size_t)w * h + 3 * ((size_t)y * w + x) + c] = (uint8_t)d;
                }
            }
        param[10] = 5.625f;
        param[18] = 1.0f;
    }
};

struct PassRun {
    int32_t result = 0;
    std::vector<uint8_t> out;  // working store and result
    std::vector<uint8_t> srcAfter;
};

PassRun run_pass(const Scene& s, int outBits, int nbProc = 1, uint64_t scratchBytes = 0,
                 bool ownAccumulator = true, int scratchDisk = 0, int blueFirst = 0) {
    const uint64_t P = pyram_len2(s.w, s.h);
    PassRun r;
    r.out.assign(std::max<uint64_t>(2 * 3 * P, 2 * 3 * (uint64_t)s.w * s.h), 0xAB);
    r.srcAfter = s.src;
    DimParam dim = make_dim_param(s.w, s.h, 3, 8, outBits, 0, 3 * s.w);
    dim.blueFirst = blueFirst;
    optimParam opt{};
    opt.nbProc = nbProc;
    opt.scratchDisk = scratchDisk;
    std::vector<int16_t> acc(ownAccumulator ? 0 : 3 * P, 0);
    std::vector<uint8_t> scratch(scratchBytes, 0x5A);
    r.result = wq_fusion_local(2, nullptr, s.param, 0, r.srcAfter.data(), dim, opt, nullptr,
                               ownAccumulator ? nullptr : acc.data(), scratchBytes,
                               scratchBytes ? scratch.data() : nullptr, r.out.data());
    return r;
}

double region_mean(const PassRun& r, const Scene& s, int third, int margin) {
    double sum = 0;
    int n = 0;
    for (int y = margin; y < s.h - margin; ++y)
        for (int x = third * s.w / 3 + margin; x < (third + 1) * s.w / 3 - margin; ++x) {
            sum += r.out[3 * ((size_t)y * s.w + x) + 1];
            ++n;
        }
    return sum / n;
}

int region_max_dev(const PassRun& r, const Scene& s, int third, int margin, int value) {
    int dev = 0;
    for (int y = margin; y < s.h - margin; ++y)
        for (int x = third * s.w / 3 + margin; x < (third + 1) * s.w / 3 - margin; ++x)
            for (int c = 0; c < 3; ++c)
                dev = std::max(dev, std::abs((int)r.out[3 * ((size_t)y * s.w + x) + c] - value));
    return dev;
}

// The pass on the three-region scene: where both images hold 86 the result
// stays within 7 of 86 away from the region's edges (the coarse levels,
// guided by a blurred guide near the edges, bring in some of the
// neighbouring classes' low-pass); the 250 highlight is pulled well towards
// the dark photograph's 171; the fused mid-tone keeps most of its own value
// against a dark 4.
void expect_regions_moved(const PassRun& r, const Scene& s) {
    EXPECT_LE(region_max_dev(r, s, 0, 8, 86), 7);
    const double mid = region_mean(r, s, 1, 8);
    EXPECT_GT(mid, 171.0);
    EXPECT_LT(mid, 215.0);
    const double right = region_mean(r, s, 2, 8);
    EXPECT_GT(right, 100.0);
    EXPECT_LT(right, 128.0);
}

TEST(InteriorPass, HighlightsComeFromTheDarkPhotographAndAgreementStays) {
    IntervalScope on(1);
    Scene s(96, 64);
    const PassRun r = run_pass(s, 8);
    ASSERT_EQ(r.result, 64);
    expect_regions_moved(r, s);
}

// Where the fused image and the darkest photograph agree everywhere, every
// class pyramid is that image again (the class weights sum to 32767 less a
// truncation), so the pass gives the image back within 1.
TEST(InteriorPass, AgreeingImagesComeBackUnchanged) {
    IntervalScope on(1);
    Scene s(96, 64);
    for (size_t i = 0; i < s.src.size() / 2; ++i) s.src[i] = s.src[s.src.size() / 2 + i];
    const PassRun r = run_pass(s, 8);
    ASSERT_EQ(r.result, 64);
    int dev = 0;
    for (size_t i = 0; i < s.src.size() / 2; ++i)
        dev = std::max(dev, std::abs((int)r.out[i] - (int)s.src[i]));
    EXPECT_LE(dev, 1);
}

// A dim fused image (98 % level at bin 119) against a darkest photograph with
// a bright part at 240 (95 % level at bin 239).
Scene dim_scene() {
    Scene d(96, 64);
    for (size_t i = 0; i < d.src.size() / 2; ++i) d.src[i] = (uint8_t)std::min<int>(d.src[i], 120);
    for (size_t i = d.src.size() / 2; i < d.src.size(); ++i)
        if (d.src[i] == 171) d.src[i] = 240;
    return d;
}

TEST(InteriorPass, PositiveHighlightsLiftTheFusedImage) {
    IntervalScope on(1);
    Scene d = dim_scene();
    const PassRun neutral = run_pass(d, 8);
    d.param[1] = 10.0f;
    const PassRun lifted = run_pass(d, 8);
    ASSERT_EQ(lifted.result, 64);
    // The fused image itself was brightened (y = 119 gains about 19 in L).
    EXPECT_GT(lifted.srcAfter[3 * (32 * 96 + 80)], 130);
    EXPECT_GT(region_mean(lifted, d, 0, 8), region_mean(neutral, d, 0, 8) + 2.0);
    EXPECT_GT(region_mean(lifted, d, 2, 8), region_mean(neutral, d, 2, 8) + 5.0);
}

TEST(InteriorPass, NegativeHighlightsDarkenTheDarkPhotographsBrightParts) {
    IntervalScope on(1);
    Scene d = dim_scene();
    const PassRun before = run_pass(d, 8);
    d.param[1] = -10.0f;
    const PassRun after = run_pass(d, 8);
    ASSERT_EQ(after.result, 64);
    const size_t midPixel = 3 * (size_t)d.w * d.h + 3 * (32 * (size_t)d.w + 48);
    EXPECT_LT(after.srcAfter[midPixel], 240);
    EXPECT_EQ(before.srcAfter[midPixel], 240);
    EXPECT_LT(region_mean(after, d, 1, 8), region_mean(before, d, 1, 8) - 2.0);

    // With the darkest photograph's 95 % level not above the fused 98 % level
    // nothing is darkened.
    Scene s(96, 64);
    s.param[1] = -10.0f;
    const PassRun same = run_pass(s, 8);
    EXPECT_TRUE(std::equal(s.src.begin() + s.src.size() / 2, s.src.end(),
                           same.srcAfter.begin() + s.src.size() / 2));

    // The darkening multiplies left to right in single precision: fused grey
    // 25 (98 % level bin 24), darkest grey 41 (95 % level bin 40) but for
    // one pixel of grey 86 (bin 85): (float)(85/255)^2 x (40 / 4) x 36 is
    // exactly 40, so that pixel becomes 46 (the other grouping gives
    // 40.0000038 and 45).
    Scene g(16, 16);
    const size_t plane = 3 * (size_t)g.w * g.h;
    std::fill(g.src.begin(), g.src.begin() + plane, 25);
    std::fill(g.src.begin() + plane, g.src.end(), 41);
    const size_t odd = plane + 3 * (5 * (size_t)g.w + 7);
    std::fill(g.src.begin() + odd, g.src.begin() + odd + 3, 86);
    g.param[1] = -10.0f;
    const PassRun grey = run_pass(g, 8);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(grey.srcAfter[odd + c], 46) << c;
}

// Without InterpolationInterval the levels are recomputed exactly, with the
// classes (param[10] >= 0) or without them: the same regions move the same way.
TEST(InteriorPass, ExactModeMovesTheSameRegions) {
    IntervalScope off(0);
    for (float slot10 : {5.625f, -1.0f}) {
        Scene s(96, 64);
        s.param[10] = slot10;
        const PassRun r = run_pass(s, 8);
        ASSERT_EQ(r.result, 64) << slot10;
        {
            SCOPED_TRACE(slot10);
            expect_regions_moved(r, s);
        }
        // Class pyramids on threads, any count: the same bytes.
        const PassRun t = run_pass(s, 8, 3);
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + 3 * 96 * 64, t.out.begin()));

        Scene a(96, 64);
        a.param[10] = slot10;
        for (size_t i = 0; i < a.src.size() / 2; ++i) a.src[i] = a.src[a.src.size() / 2 + i];
        const PassRun same = run_pass(a, 8);
        int dev = 0;
        for (size_t i = 0; i < a.src.size() / 2; ++i)
            dev = std::max(dev, std::abs((int)same.out[i] - (int)a.src[i]));
        EXPECT_LE(dev, 2) << slot10;
    }
}

std::vector<float> g_fractions;
void record_progress(int32_t*, float fraction) {
    g_fractions.push_back(fraction);
}

// Progress: per class on the calling thread, per wave of workers (four
// classes in waves of nbProc), then per detail level from 0.4 + span, and
// 0.98 before the collapse.
TEST(InteriorPass, ProgressPerClassOrWaveThenPerLevel) {
    IntervalScope on(1);
    Scene s(96, 64);  // classes 0, 1 and 2 usable; D = 6
    const DimParam dim = make_dim_param(s.w, s.h, 3, 8, 8, 0, 3 * s.w);
    const uint64_t P = pyram_len2(s.w, s.h);
    const float q = 0.3f + 0.4f;
    std::vector<float> levels;
    for (int l = 0; l < 5; ++l)
        levels.push_back(
            (float)((double)(float)l * (0.98 - (double)q) / (double)(float)6 + (double)q));
    levels.push_back(0.98f);
    struct Case {
        int nbProc, scratchDisk;
        std::vector<float> classes;
    } cases[] = {
        {1, 0, {0.4f + 0.3f * 0.25f * 1, 0.4f + 0.3f * 0.25f * 2, 0.4f + 0.3f * 0.25f * 3}},
        {4, 1, {0.4f + 0.3f * 0.25f * 1, 0.4f + 0.3f * 0.25f * 2, 0.4f + 0.3f * 0.25f * 3}},
        {3, 0, {0.4f + 0.3f * 1 / 2, 0.4f + 0.3f * 2 / 2}},
        {2, 0, {0.4f + 0.3f * 1 / 2, 0.4f + 0.3f * 2 / 2}},
        {4, 0, {0.4f + 0.3f}}};
    for (const auto& c : cases) {
        std::vector<uint8_t> src = s.src, out(6 * P);
        optimParam opt{};
        opt.nbProc = c.nbProc;
        opt.scratchDisk = c.scratchDisk;
        g_fractions.clear();
        ASSERT_EQ(wq_fusion_local(2, record_progress, s.param, 0, src.data(), dim, opt, nullptr,
                                  nullptr, 0, nullptr, out.data()),
                  64);
        std::vector<float> want = c.classes;
        want.insert(want.end(), levels.begin(), levels.end());
        ASSERT_EQ(g_fractions.size(), want.size()) << c.nbProc;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_FLOAT_EQ(g_fractions[i], want[i]) << c.nbProc << " #" << i;
    }
}

// Ghost-mask weights: the masked left half keeps the fused image, the rest
// takes the darkest photograph, whatever their brightness.
TEST(InteriorPass, GhostMasksChooseTheImagePerRegion) {
    IntervalScope on(1);
    const int w = 192, h = 96;
    Scene s(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                s.src[3 * ((size_t)y * w + x) + c] = 200;
                s.src[3 * (size_t)w * h + 3 * ((size_t)y * w + x) + c] = x < w / 2 ? 86 : 171;
            }
    s.param[16] = 1.0f;
    std::vector<uint8_t> mask((size_t)w * h / 8, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const size_t i = (size_t)y * w + x;
            mask[i >> 3] |= (uint8_t)(0x80 >> (i & 7));
        }
    const uint64_t P = pyram_len2(w, h);
    std::vector<uint8_t> out(6 * P), src = s.src;
    const DimParam dim = make_dim_param(w, h, 3, 8, 8, 0, 3 * w);
    optimParam opt{};
    opt.nbProc = 2;
    ASSERT_EQ(wq_fusion_local(2, nullptr, s.param, 0, src.data(), dim, opt, mask.data(), nullptr, 0,
                              nullptr, out.data()),
              h);
    PassRun r;
    r.out = out;
    Scene thirds(w, h);  // region helpers split into thirds: left and right thirds
    // The class weights are means over each class's pixels, and the smoothed
    // masks fall off within 20 rows of the top and bottom: the masked half
    // comes out near 192, far from the darkest photograph's 86.
    EXPECT_LE(region_max_dev(r, thirds, 0, 24, 196), 5);
    EXPECT_LE(region_max_dev(r, thirds, 2, 24, 171), 3);

    // The same masks through scratch memory give the same bytes.
    std::vector<uint8_t> out2(6 * P), src2 = s.src, scratch(64 * P);
    ASSERT_EQ(wq_fusion_local(2, nullptr, s.param, 0, src2.data(), dim, opt, mask.data(), nullptr,
                              scratch.size(), scratch.data(), out2.data()),
              h);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3 * w * h, out2.begin()));
}

TEST(InteriorPass, SixteenBitsHoldTheEightBitResultInTheirHighByte) {
    IntervalScope on(1);
    Scene s(40, 33);
    s.param[1] = 3.0f;
    const PassRun r8 = run_pass(s, 8);
    const PassRun r16 = run_pass(s, 16);
    ASSERT_EQ(r8.result, 33);
    ASSERT_EQ(r16.result, 33);
    const uint16_t* v16 = reinterpret_cast<const uint16_t*>(r16.out.data());
    for (size_t i = 0; i < 3 * (size_t)s.w * s.h; ++i) {
        ASSERT_EQ(v16[i] % 2, 0);
        ASSERT_EQ(v16[i] >> 8, r8.out[i]) << i;
    }
}

TEST(InteriorPass, ChannelOrderFlagSwapsRedAndBlueOfTheResult) {
    IntervalScope on(1);
    Scene s(40, 33);
    // Colour only on green, so the helpers' fixed red/blue positions and the
    // pass's own swapped ones see the same values.
    for (size_t i = 1; i < s.src.size(); i += 3) s.src[i] = (uint8_t)(s.src[i] / 2);
    const PassRun plain = run_pass(s, 8);
    const PassRun swapped = run_pass(s, 8, 1, 0, true, 0, 1);
    for (size_t i = 0; i < (size_t)s.w * s.h; ++i) {
        ASSERT_EQ(plain.out[3 * i], swapped.out[3 * i + 2]);
        ASSERT_EQ(plain.out[3 * i + 1], swapped.out[3 * i + 1]);
    }
}

TEST(InteriorPass, SameBytesForThreadsScratchAndAccumulator) {
    IntervalScope on(1);
    Scene s(64, 480);  // tall enough for bands of 100 rows
    for (size_t i = 0; i < s.src.size(); ++i) s.src[i] = (uint8_t)(s.src[i] ^ ((i / 3) * 7 % 32));
    const PassRun ref = run_pass(s, 16, 1);
    ASSERT_EQ(ref.result, 480);
    const uint64_t P = pyram_len2(s.w, s.h);
    const uint64_t all = 2 * 2 * P + 2 * 3 * (uint64_t)s.w * s.h + 4 * 3 * P * 2;
    struct Case {
        int nbProc;
        uint64_t scratch;
        bool ownAcc;
        int scratchDisk;
    } cases[] = {{3, 0, true, 0},        {4, 0, false, 0},        {8, all, true, 0},
                 {2, all / 2, false, 0}, {4, 2 * 2 * P, true, 0}, {4, 0, true, 1}};
    const size_t bytes = 2 * 3 * (size_t)s.w * s.h;
    for (const auto& c : cases) {
        const PassRun r = run_pass(s, 16, c.nbProc, c.scratch, c.ownAcc, c.scratchDisk);
        EXPECT_EQ(r.result, 480);
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + bytes, ref.out.begin()))
            << c.nbProc << " threads, scratch " << c.scratch;
    }
    tvtest::StarterScope refuse(tvtest::refuse_start);
    const PassRun r = run_pass(s, 16, 4);
    EXPECT_EQ(r.result, 480);
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + bytes, ref.out.begin()));
}

TEST(InteriorPass, TooSmallOrClasslessImagesGiveNoResult) {
    IntervalScope on(1);
    Scene tiny(3, 40);  // fewer than 4 pixels on a side: one level only
    EXPECT_EQ(run_pass(tiny, 8).result, 1);
    Scene one(1, 1);
    EXPECT_EQ(run_pass(one, 8).result, 1);
}

TEST(InteriorPass, BadArguments) {
    IntervalScope on(1);
    Scene s(16, 16);
    const uint64_t P = pyram_len2(16, 16);
    std::vector<uint8_t> out(2 * 3 * P);
    std::vector<uint8_t> src = s.src;
    const DimParam good = make_dim_param(16, 16, 3, 8, 8, 0, 48);
    optimParam opt{};
    struct Case {
        const char* what;
        int n;
        DimParam dim;
        float slot;
        int slotIndex;
        bool nullSrc;
        uint8_t interval;
        int want;
    };
    auto with = [&](auto f) {
        DimParam d = good;
        f(d);
        return d;
    };
    const Case cases[] = {
        {"null src", 2, good, 0, 0, true, 1, -1},
        {"zero width", 2, with([](DimParam& d) { d.width = 0; }), 0, 0, false, 1, -1},
        {"short rows", 2, with([](DimParam& d) { d.outRowLength = 47; }), 0, 0, false, 1, -1},
        {"guide 2", 2, good, 2.0f, 18, false, 1, -1},
        {"guide NaN", 2, good, std::nanf(""), 18, false, 1, -1},
        {"no class stats", 2, good, -1.0f, 10, false, 1, -1},
        {"three images", 3, good, 0, 0, false, 1, -2},
        {"four samples", 2, with([](DimParam& d) {
             d.samplesPerPixel = 4;
             d.outRowLength = 64;
         }),
         0, 0, false, 1, -2},
        {"12 bits", 2, with([](DimParam& d) { d.outBits = 12; }), 0, 0, false, 1, -2},
        {"ghost masks missing", 2, good, 1.0f, 16, false, 1, -1},
    };
    for (const auto& c : cases) {
        float param[60] = {};
        param[10] = 5.625f;
        param[18] = 1.0f;
        if (c.slotIndex) param[c.slotIndex] = c.slot;
        InterpolationInterval = c.interval;
        std::vector<uint8_t> outCopy = out;
        EXPECT_EQ(wq_fusion_local(c.n, nullptr, param, 0, c.nullSrc ? nullptr : src.data(), c.dim,
                                  opt, nullptr, nullptr, 0, nullptr, outCopy.data()),
                  c.want)
            << c.what;
        EXPECT_EQ(src, s.src) << c.what << ": the images were changed";
    }
    InterpolationInterval = 1;
    EXPECT_EQ(wq_fusion_local(2, nullptr, s.param, 0, src.data(), good, opt, nullptr, nullptr, 0,
                              nullptr, nullptr),
              -1);
    EXPECT_EQ(wq_fusion_local(2, nullptr, s.param, 0, src.data(), good, opt, nullptr, nullptr, 10,
                              nullptr, out.data()),
              -1);
}

// A simple average of the St. Louis bracket refined against its darkest
// photograph; the images go to build/visual for a look.
TEST(InteriorPass, StLouisBracketAverageAgainstDarkest) {
    TV_REQUIRE_TESTDATA();
    IntervalScope on(1);
    const auto dir = tvtest::shared_testdata() / "brackets" / "stlouis_arch";
    const char* names[] = {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                           "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"};
    std::vector<tvtest::Image8> photos(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tvtest::decode_jpeg(dir / names[i], photos[i], 4));
    const int w = photos[0].width, h = photos[0].height;
    for (const auto& p : photos) ASSERT_TRUE(p.width == w && p.height == h);
    const size_t n = 3 * (size_t)w * h;

    Scene s(w, h);
    for (size_t i = 0; i < n; ++i) {
        int sum = 0;
        for (const auto& p : photos) sum += p.px[i];
        s.src[i] = (uint8_t)(sum / 4);
        s.src[n + i] = photos[0].px[i];
    }
    const PassRun r = run_pass(s, 8, 2);
    ASSERT_EQ(r.result, h);

    // The average's washed-out sky takes detail from the darkest photograph:
    // the brightest percent of the average gets darker.
    std::vector<uint8_t> avg(s.src.begin(), s.src.begin() + n);
    std::vector<uint8_t> res(r.out.begin(), r.out.begin() + n);
    double avgBright = 0, resBright = 0;
    int bright = 0;
    for (size_t i = 1; i < n; i += 3)
        if (avg[i] > 200) {
            avgBright += avg[i];
            resBright += res[i];
            ++bright;
        }
    ASSERT_GT(bright, 0);
    EXPECT_LT(resBright / bright, avgBright / bright - 5.0);
    // Shadows and mid-tones, where the average is already right, stay close.
    double change = 0;
    int rest = 0;
    for (size_t i = 1; i < n; i += 3)
        if (avg[i] < 150) {
            change += std::abs((int)res[i] - (int)avg[i]);
            ++rest;
        }
    ASSERT_GT(rest, 0);
    EXPECT_LT(change / rest, 8.0);

    tvtest::TempDir tmp;
    tvtest::save_png("interior_stlouis_average", w, h, 3, avg.data(), tmp);
    tvtest::save_png("interior_stlouis_darkest", w, h, 3, photos[0].px.data(), tmp);
    tvtest::save_png("interior_stlouis_local", w, h, 3, res.data(), tmp);
}

}  // namespace
