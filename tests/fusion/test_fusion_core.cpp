// Fusion weights, pyramid blend and collapse: the weight rules on small
// fixtures, the reduce/expand border rules, and whole fusions of a synthetic
// bracket in memory and through temporary files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "../merge/merge_scene.h"
#include "fusion_test_util.h"
#include "image_files.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_fusion_pyramid.h"
#include "wq_fusion_weights.h"
#include "wq_settings.h"

namespace {

namespace fs = std::filesystem;

// Builds a settings array with every entry zero except the four that these tests vary: indexes 0,
// 1, 2 and 8. A test that needs another setting has to write it into the returned vector itself.
std::vector<float> params(float strength = 0, float balance = 0, float shadows = 0,
                          float sharp = 0) {
    std::vector<float> p(60, 0.0f);
    p[0] = strength;
    p[1] = balance;
    p[2] = shadows;
    p[8] = sharp;
    return p;
}

// Photographs whose every pixel has the same value per photograph.
std::vector<uint8_t> flat8(int w, int h, const std::vector<int>& values) {
    // Photographs lie one after another, each taking w * h * 3 bytes, so sample i of photograph k
    // is at k * w * h * 3 + i.
    std::vector<uint8_t> v;
    for (int k : values) v.insert(v.end(), size_t(w) * h * 3, static_cast<uint8_t>(k));
    return v;
}

// Runs fusion1 on photographs held in memory and returns one weight plane per photograph, back to
// back: the weight of photograph k at pixel p is at k * w * h + p. On 4 x 4 fixtures, indexes 0,
// 16 and 32 are therefore pixel 0 of photographs 0, 1 and 2.
std::vector<uint16_t> weights16(const std::vector<float>& p, int n, int w, int h, const void* src,
                                int inBits = 8, const int32_t* fixedExpo = nullptr,
                                const uint8_t* ghosts = nullptr, int nbProc = 1,
                                int32_t* darkest = nullptr) {
    // Entries of -1 stand in when the caller names no photographs; a negative first entry makes
    // fusion1 ignore the ghost planes.
    std::vector<int32_t> none(size_t(n), -1);
    // The odd fill value makes a weight that fusion1 failed to write show up in the comparisons,
    // which zeros could hide.
    std::vector<uint16_t> wts(size_t(n) * w * h, 0xABCD);
    int32_t d = -1;
    // EXPECT is used because the fatal ASSERT macros return without a value and cannot be used in
    // a function that returns a vector.
    EXPECT_GT(fusion1(nbProc, p.data(), n, w, h, 3, inBits, 16, 0, 0, nullptr, nullptr, src,
                      fixedExpo ? fixedExpo : none.data(), ghosts, &d, wts.data()),
              0);
    if (darkest) *darkest = d;
    return wts;
}

// ---------------------------------------------------------------- weights

TEST(FusionWeights, ZeroPixelsShareEquallyAndMidGreyHitsTheTopOfTheContrastTable) {
    // Three black photographs: equal weights 65536 / 3 rounded = 21845.
    const auto black = flat8(4, 4, {0, 0, 0});
    const auto w = weights16(params(), 3, 4, 4, black.data());
    for (uint16_t v : w) EXPECT_EQ(v, 21845);

    // One photograph at mid grey among two clipped ones takes (nearly) all.
    const auto mix = flat8(4, 4, {0, 128, 255});
    const auto m = weights16(params(), 3, 4, 4, mix.data());
    EXPECT_GE(m[16], 65534);
    EXPECT_LE(m[0] + m[32], 2);
}

TEST(FusionWeights, SumToFullScaleOnASyntheticBracket) {
    const int W = 37, H = 23;
    const mergetest::Scene scene(W, H, 10.0);
    const auto src = mergetest::render<uint8_t>(scene, {0.125f, 1.0f, 8.0f}, 8);
    // Negative, zero and positive strengths change how the pixels are shared out, but the shares
    // still have to add up to full scale.
    for (float strength : {-10.0f, 0.0f, 10.0f}) {
        const auto w = weights16(params(strength, 0, 3), 3, W, H, src.data());
        for (int p = 0; p < W * H; ++p) {
            // The 16-bit weights are promoted to int before the addition, so a sum of 65536 does
            // not wrap to 0. Each weight is rounded separately, hence the tolerance of 2.
            const int sum = w[p] + w[W * H + p] + w[2 * W * H + p];
            EXPECT_NEAR(sum, 65536, 2) << "pixel " << p << " strength " << strength;
        }
    }
}

TEST(FusionWeights, BrightnessOrderAndBalance) {
    // Keys: photographs 64, 128 and 192 grey; the brightest first.
    const auto src = flat8(4, 4, {128, 192, 64});
    int32_t sat[3], key[3], order[3];
    // order lists photograph indexes from brightest to darkest, while key stays indexed by
    // photograph. Here photograph 1 at grey 192 comes first with key 192 * 256 = 49152.
    ASSERT_EQ(stats_order_photos(3, 4, 4, 3, 8, src.data(), sat, key, order), 3);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 0);
    EXPECT_EQ(order[2], 2);
    EXPECT_EQ(key[1], 192 * 256);

    // Equal photographs: balance 4 weighs brightest 4, middle 1, darkest 0.25.
    const auto same = flat8(4, 4, {100, 100, 100});
    const auto plain = weights16(params(0, 0.9f), 3, 4, 4, same.data());
    EXPECT_EQ(plain[0], 21845);  // 0.9 has integer part 0: no balance
    // Balance 4 gives 65536 * 4 / 5.25 = 49932 for the first in the order, then 12483 and 3121.
    // The factors run from the balance down to its inverse, with 1 in the middle.
    const auto bal = weights16(params(0, 4.0f), 3, 4, 4, same.data());
    // All keys equal: the order is 0, 1, 2 -> factors 4, 1, 0.25 of 5.25.
    EXPECT_NEAR(bal[0], 65536 * 4 / 5.25, 1);
    EXPECT_NEAR(bal[16], 65536 * 1 / 5.25, 1);
    EXPECT_NEAR(bal[32], 65536 * 0.25 / 5.25, 1);

    int32_t darkest = -1;
    // The darkest photograph is reported by its index in the source, not by its place in the
    // order: grey 64 is the third photograph, so 2.
    weights16(params(), 3, 4, 4, src.data(), 8, nullptr, nullptr, 1, &darkest);
    EXPECT_EQ(darkest, 2);
}

TEST(FusionWeights, SaturatedAndBrightKeys) {
    // Nearly black: key is the 95 % bin; nearly white: 65536 + the 17 % bin.
    const auto src = flat8(4, 4, {2, 254});
    // The three kinds of key must sort correctly against each other. A nearly black photograph
    // keeps its bare bin (2), an ordinary one is scaled by 256 (grey 192 gives 49152), and a
    // nearly white one starts at 65536, above 255 * 256 = 65280.
    int32_t sat[2], key[2], order[2];
    ASSERT_EQ(stats_order_photos(2, 4, 4, 3, 8, src.data(), sat, key, order), 2);
    EXPECT_EQ(key[0], 2);
    EXPECT_EQ(key[1], 65536 + 254);
    EXPECT_EQ(sat[0], 0);
    // Saturation is counted per pixel, not per sample: a 4 x 4 photograph gives 16, although it
    // holds 48 samples.
    EXPECT_EQ(sat[1], 16);
    // 16-bit: saturated above 64000.
    std::vector<uint16_t> s16(size_t(4) * 4 * 3, 64001);
    ASSERT_EQ(stats_order_photos(1, 4, 4, 3, 16, s16.data(), sat, key, order), 1);
    EXPECT_EQ(sat[0], 16);
}

TEST(FusionWeights, GhostPlanesForceOnePhotograph) {
    const int W = 5, H = 7;  // band starts fall off byte boundaries
    const auto src = flat8(W, H, {40, 128, 220});
    // One plane is 35 bits, so plane 1 starts at bit 35, which is bit 3 of byte 4. Code that
    // assumed byte-aligned planes would read the wrong pixels.
    const int64_t plane = W * H;
    // Two planes: plane 0 names photograph 1 (ignored: plane 2 names it too),
    // plane 2 names photograph 1 over pixels 3 and 17; plane 1 names 2 over pixel 9.
    std::vector<uint8_t> ghosts((3 * plane + 7) / 8, 0);
    // Ghost bits are packed with the most significant bit first and no padding between planes.
    // Pixel 3 of plane 2 is bit 3 + 2 * 35 = 73, which is byte 9 with mask 0x40.
    auto set = [&](int m, int p) {
        int64_t b = p + m * plane;
        ghosts[b / 8] |= uint8_t(0x80 >> (b % 8));
    };
    set(0, 20);  // would force photograph 1 at pixel 20 if plane 0 counted
    set(2, 3);
    set(2, 17);
    set(1, 9);
    // Entry m is the photograph that plane m forces. Planes 0 and 2 both name photograph 1, and
    // then the later plane is the one that counts.
    const int32_t fixed[3] = {1, 2, 1};
    auto ref = weights16(params(), 3, W, H, src.data(), 8, fixed, ghosts.data(), 1);
    const auto free = weights16(params(), 3, W, H, src.data());
    // A forced pixel gives the named photograph the largest 16-bit weight and the others exactly
    // 0, so nothing of the other photographs is mixed in.
    EXPECT_EQ(ref[plane + 3], 65535);
    EXPECT_EQ(ref[3], 0);
    EXPECT_EQ(ref[2 * plane + 3], 0);
    EXPECT_EQ(ref[plane + 17], 65535);
    EXPECT_EQ(ref[2 * plane + 9], 65535);
    EXPECT_EQ(ref[plane + 9], 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(ref[k * plane + 20], free[k * plane + 20]);  // plane 0 does not count
    // Bands over threads read the same bits.
    for (int threads : {2, 3, 4, 8}) {
        // With 35 pixels split into bands, a band can start in the middle of a ghost byte. A
        // thread that began at the byte boundary would shift the mask and differ from the
        // single-thread result.
        auto t = weights16(params(), 3, W, H, src.data(), 8, fixed, ghosts.data(), threads);
        EXPECT_EQ(t, ref) << threads << " threads";
    }
    // A negative first entry ignores the planes entirely.
    const int32_t off[3] = {-1, 2, 1};
    auto n = weights16(params(), 3, W, H, src.data(), 8, off, ghosts.data(), 1);
    EXPECT_EQ(n, free);
}

TEST(FusionWeights, ThreadCountAndRefusedThreadsGiveIdenticalBytes) {
    const int W = 41, H = 29;
    const mergetest::Scene scene(W, H, 12.0);
    const auto src = mergetest::render<uint16_t>(scene, {0.0625f, 1.0f, 16.0f}, 16);
    const auto ref = weights16(params(3, 2, 2), 3, W, H, src.data(), 16);
    // 64 threads are more than the 29 rows, so the division of work also has to cope with more
    // threads than rows.
    for (int t : {2, 5, 64})
        EXPECT_EQ(weights16(params(3, 2, 2), 3, W, H, src.data(), 16, nullptr, nullptr, t), ref);
    // The replacement starter stays in force until the end of the test, so the runs that need real
    // threads must come before this line. When starting a thread is refused, the work still has to
    // be completed with the same bytes.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    EXPECT_EQ(weights16(params(3, 2, 2), 3, W, H, src.data(), 16, nullptr, nullptr, 4), ref);
}

TEST(FusionWeights, OnePhotographAndExtremeSettingsStayDefined) {
    // One photograph with a balance: nothing to lean toward, it takes every pixel.
    const auto one = flat8(4, 4, {100});
    // A full share would be 65536, which does not fit in 16 bits, so a photograph that takes
    // everything gets 65535.
    for (uint16_t v : weights16(params(0, 4.0f), 1, 4, 4, one.data())) EXPECT_EQ(v, 65535);
    // Strengths that overflow the contrast table give weights in range, not undefined casts.
    const auto src = flat8(4, 4, {20, 128, 240});
    for (float strength : {1e6f, -1e6f, std::nanf("")}) {
        const auto w = weights16(params(strength, 1e30f, std::nanf("")), 3, 4, 4, src.data());
        // Just the upper bound is checked: with infinite or NaN factors the shares need not add up
        // to full scale, but they must not exceed it beyond rounding.
        for (int p = 0; p < 16; ++p) EXPECT_LE(w[p] + w[16 + p] + w[32 + p], 65536 + 2) << strength;
    }
}

TEST(FusionWeights, BadArguments) {
    const auto src = flat8(4, 4, {0, 0});
    const int32_t fixed[2] = {-1, -1};
    std::vector<uint16_t> wts(32);
    std::vector<float> p = params();
    int32_t d;
    // Each row spoils one argument of an otherwise valid call, so a failure points at the check
    // for that argument. A new row should keep to this, or an earlier check could hide the one
    // under test.
    struct Case {
        const char* what;
        int n, w, h, spp, inBits, weightBits, fileMode;
        bool nullParam, nullSrc, nullWeights;
    };
    const Case cases[] = {
        {"n 0", 0, 4, 4, 3, 8, 16, 0, false, false, false},
        {"width 0", 2, 0, 4, 3, 8, 16, 0, false, false, false},
        {"height -1", 2, 4, -1, 3, 8, 16, 0, false, false, false},
        {"spp 0", 2, 4, 4, 0, 8, 16, 0, false, false, false},
        {"inBits 12", 2, 4, 4, 3, 12, 16, 0, false, false, false},
        {"weightBits 24", 2, 4, 4, 3, 8, 24, 0, false, false, false},
        {"file mode without file", 2, 4, 4, 3, 8, 16, 1, false, false, false},
        {"null param", 2, 4, 4, 3, 8, 16, 0, true, false, false},
        {"null src", 2, 4, 4, 3, 8, 16, 0, false, true, false},
        {"null weights", 2, 4, 4, 3, 8, 16, 0, false, false, true},
    };
    for (const Case& c : cases) {
        // The sentinel 7 shows that a refused call returns before it writes to the weights.
        std::fill(wts.begin(), wts.end(), 7);
        EXPECT_EQ(
            fusion1(1, c.nullParam ? nullptr : p.data(), c.n, c.w, c.h, c.spp, c.inBits,
                    c.weightBits, 0, c.fileMode, nullptr, nullptr, c.nullSrc ? nullptr : src.data(),
                    fixed, nullptr, &d, c.nullWeights ? nullptr : wts.data()),
            -1)
            << c.what;
        EXPECT_EQ(wts[0], 7) << c.what;
    }
    int32_t a[2], b[2], o[2];
    EXPECT_EQ(stats_order_photos(2, 4, 4, 3, 8, nullptr, a, b, o), -1);
}

// ---------------------------------------------------------------- reduce

TEST(FusionReduce, BorderRules) {
    // A 5 x 3 level reduces to 3 x 2. Values chosen to show each rule.
    std::vector<uint16_t> buf(15 + 6, 0);
    // The 15 source samples are 100 to 1500 in reading order, and the 6 reduced samples follow
    // them in the same buffer. Source and destination are told apart by the sample offsets 0 and
    // 15 in the call.
    for (int i = 0; i < 15; ++i) buf[i] = static_cast<uint16_t>(100 * (i + 1));
    auto at = [&](int x, int y) { return double(buf[y * 5 + x]); };
    ASSERT_EQ(fusion21a(5, 3, 3, 2, 1, 16, 0, 0, 15, buf.data()), 1);
    // (0, 0): corner: centre / 2 + (right + below) >> 2.
    EXPECT_EQ(buf[15], int(at(0, 0)) / 2 + ((int(at(1, 0)) + int(at(0, 1))) >> 2));
    // (1, 0): top edge at source (2, 0).
    const double e =
        (at(1, 1) + at(3, 1)) / 12 + (at(1, 0) + at(3, 0) + at(2, 1)) * 0.1667 + at(2, 0) * 0.333;
    // Traced: 1600 / 12 + 1400 * 0.1667 + 300 * 0.333 = 133.33 + 233.38 + 99.9 = 466.61, cut to
    // 466. The result is truncated, not rounded.
    EXPECT_EQ(buf[16], int(e));
    // (1, 1): source (2, 2) is on the last row of an odd height: an edge.
    const double e2 =
        (at(1, 1) + at(3, 1)) / 12 + (at(1, 2) + at(3, 2) + at(2, 1)) * 0.1667 + at(2, 2) * 0.333;
    // Output (1, 1) is at 15 + 1 * 3 + 1 = 19. The row below the source does not exist, so the row
    // above takes its place in the edge rule: 133.33 + 566.78 + 432.9 gives 1133.
    EXPECT_EQ(buf[19], int(e2));
    // (2, 0): source column 4 is the last of an odd width: a corner with row 0.
    EXPECT_EQ(buf[17], int(at(4, 0)) / 2 + ((int(at(3, 0)) + int(at(4, 1))) >> 2));

    // 4 x 4: output (1, 1) on source (2, 2) is interior because row and column 3 exist.
    std::vector<uint16_t> q(16 + 4, 0);
    // Multiples of 64 make the divisions by 4, 8 and 16 exact, so the expected value does not
    // depend on which term is cut first.
    for (int i = 0; i < 16; ++i) q[i] = static_cast<uint16_t>(64 * (i + 1));
    ASSERT_EQ(fusion21a(4, 4, 2, 2, 1, 16, 0, 0, 16, q.data()), 1);
    auto aq = [&](int x, int y) { return int(q[y * 4 + x]); };
    // Traced: 704 / 4 + (2816 >> 3) + (2816 >> 4) = 176 + 352 + 176 = 704. The interior weights
    // add up to exactly 1, so a linear ramp keeps its value.
    EXPECT_EQ(q[16 + 3], aq(2, 2) / 4 + ((aq(1, 2) + aq(3, 2) + aq(2, 1) + aq(2, 3)) >> 3) +
                             ((aq(1, 1) + aq(3, 1) + aq(1, 3) + aq(3, 3)) >> 4));

    // Wrap: the top-left output is an edge with column w - 1 as its left neighbour.
    std::vector<uint16_t> wv(16 + 4, 0);
    for (int i = 0; i < 16; ++i) wv[i] = static_cast<uint16_t>(64 * (i + 1));
    ASSERT_EQ(fusion21a(4, 4, 2, 2, 1, 16, 1, 0, 16, wv.data()), 1);
    auto aw = [&](int x, int y) { return double(wv[y * 4 + x]); };
    const double ew =
        (aw(3, 1) + aw(1, 1)) / 12 + (aw(3, 0) + aw(1, 0) + aw(0, 1)) * 0.1667 + aw(0, 0) * 0.333;
    // With wrap the result is 74.67 + 117.36 + 21.31, cut to 213. Without it the corner rule would
    // give 32 + (448 >> 2) = 144, so the two cases cannot be confused.
    EXPECT_EQ(wv[16], int(ew));
}

TEST(FusionReduce, EightBitAndFloatAgreeOnAFlatLevel) {
    std::vector<uint8_t> b(36 + 9, 0);
    std::fill(b.begin(), b.begin() + 36, 200);
    ASSERT_EQ(fusion21a(6, 6, 3, 3, 1, 8, 0, 0, 36, b.data()), 1);
    // The edge weights add up to 2 / 12 + 3 * 0.1667 + 0.333 = 0.9998, slightly under 1. A flat
    // 200 becomes 199.95 at an edge and can be cut to 199, hence the tolerance.
    for (int i = 36; i < 45; ++i) EXPECT_NEAR(b[i], 200, 1);
    std::vector<float> f(36 + 9, 0.0f);
    std::fill(f.begin(), f.begin() + 36, 0.5f);
    ASSERT_EQ(fusion21a(6, 6, 3, 3, 1, 32, 0, 0, 36, f.data()), 1);
    for (int i = 36; i < 45; ++i) EXPECT_NEAR(f[i], 0.5f, 1e-3);
}

TEST(FusionReduce, BadArguments) {
    std::vector<uint16_t> b(64, 5);
    EXPECT_EQ(fusion21a(4, 4, 2, 2, 1, 16, 0, 0, 16, nullptr), -1);
    EXPECT_EQ(fusion21a(1, 4, 1, 2, 1, 16, 0, 0, 16, b.data()), -1);
    // A reduced side has to be half the source side, rounded up: 5 gives 3 and 4 gives 2, so 3 for
    // a width of 4 is refused.
    EXPECT_EQ(fusion21a(4, 4, 3, 2, 1, 16, 0, 0, 16, b.data()), -1);
    EXPECT_EQ(fusion21a(4, 4, 2, 2, 0, 16, 0, 0, 16, b.data()), -1);
    EXPECT_EQ(fusion21a(4, 4, 2, 2, 1, 12, 0, 0, 16, b.data()), -1);
    EXPECT_EQ(fusion21a(4, 4, 2, 2, 1, 16, 0, -1, 16, b.data()), -1);
    // The buffer holds both input and output, so this also proves that no refused call wrote a
    // partial level.
    for (uint16_t v : b) EXPECT_EQ(v, 5);
}

TEST(FusionLevels, Count) {
    // The shorter side decides. For 8 and 16 bits the counts here equal floor(log2(side)) - 1:
    // side 7 gives 2 - 1 = 1, 1023 gives 9 - 1 = 8 and 1024 gives 10 - 1 = 9.
    EXPECT_EQ(fusion_levels(4, 100, 8), 1);
    EXPECT_EQ(fusion_levels(7, 7, 16), 1);
    EXPECT_EQ(fusion_levels(1024, 2000, 16), 9);
    EXPECT_EQ(fusion_levels(1023, 1023, 8), 8);
    EXPECT_EQ(fusion_levels(1024, 1024, 32), 8);
}

// ---------------------------------------------------------------- blend and collapse

struct Pyr {
    // L is the index of the low-pass level, so the pyramid has L + 1 levels: details in 0 to L - 1
    // and the coarse remainder in L.
    int w, h, L, spp;
    int64_t len1, len;  // samples of a one-channel and of an spp-channel pyramid
    Pyr(int w_, int h_, int spp_ = 3) : w(w_), h(h_), L(fusion_levels(w_, h_, 8)), spp(spp_) {
        // The offset of level L + 1, one past the last, is the total length. A 4 x 4 image with L
        // = 1 needs 16 + 4 = 20 samples per channel.
        len1 = fusion_level_offset(w, h, 1, L + 1);
        len = len1 * spp;
    }
    // Gives the empty state that blending adds to. Details are signed but stored unsigned with
    // 32767 as zero, so levels below L start at 32767, while the low-pass level holds plain values
    // and starts at 0.
    std::vector<uint16_t> accumulator() const {
        std::vector<uint16_t> a(size_t(len), 0);
        std::fill(a.begin(), a.begin() + fusion_level_offset(w, h, spp, L), 32767);
        return a;
    }
};

TEST(FusionBlend, ZeroWeightLeavesTheAccumulatorAndClampsHold) {
    const Pyr g(8, 8);
    std::vector<uint16_t> img(size_t(g.len), 0), wp(size_t(g.len1), 0);
    // Image samples use the range 0 to 32767, half of 16 bits. Just level 0 is filled; the rest of
    // the buffer is room for the coarser levels.
    for (int i = 0; i < 64 * 3; ++i) img[i] = static_cast<uint16_t>((i * 977) % 32768);
    auto acc = g.accumulator();
    const auto before = acc;
    EXPECT_GT(
        fusion22(g.L, 8, 8, 3, 16, 16, 0, wp.data(), nullptr, nullptr, img.data(), acc.data()), 0);
    EXPECT_EQ(acc, before);

    // A detail pushing a level-0 sample above 65535 is clamped there.
    std::fill(wp.begin(), wp.end(), 65535);
    std::fill(img.begin(), img.end(), 0);
    // Index 3 * 9 is the first channel of pixel (1, 1) in an image 8 wide. The spike lies far
    // above its smoothed surroundings, so its detail exceeds the 535 left above 65000, and without
    // the clamp the 16-bit sum would wrap to a small value.
    img[3 * 9] = 32767;  // one bright spike
    std::fill(acc.begin(), acc.end(), 65000);
    ASSERT_GT(
        fusion22(g.L, 8, 8, 3, 16, 16, 0, wp.data(), nullptr, nullptr, img.data(), acc.data()), 0);
    EXPECT_EQ(acc[3 * 9], 65535);
}

TEST(FusionCollapse, DetailBoost) {
    // Level 0 of 4 x 4 and a black low-pass level: D = 100 comes back as 139 with s8 = 2.
    const Pyr g(4, 4, 1);
    ASSERT_EQ(g.L, 1);
    std::vector<uint16_t> acc(size_t(g.len), 0);
    std::fill(acc.begin(), acc.begin() + 16, 32767);
    acc[5] = 32767 + 100;
    std::vector<uint16_t> out16(16, 1);
    auto p = params(0, 0, 0, 2);
    // The collapse works inside the accumulator it is given, so each run gets a fresh copy of acc.
    auto a = acc;
    ASSERT_EQ(fusion3_main(p.data(), 1, 4, 4, 1, 16, 16, 4, 0, 0, a.data(), out16.data()), 16);
    // Traced: exp(-(0.0305 * 0.0305) / 0.2) = 0.9954, times 100 * 2 / 5 gives 39.8, plus the
    // original 100 gives 139. Output at 16 bits doubles the rebuilt value, so 278 is expected.
    EXPECT_EQ(out16[5], 2 * 139);
    EXPECT_EQ(out16[0], 0);
    EXPECT_EQ(p[8], 2.0f);  // settings are not changed
    // Without boost D stays 100; 8-bit output is R >> 7.
    std::vector<uint8_t> out8(16, 1);
    a = acc;
    // A larger detail is used because 8-bit output drops seven bits: 100 >> 7 would be 0 and prove
    // nothing, while 300 >> 7 is 2.
    a[5] = 32767 + 300;
    auto p0 = params();
    ASSERT_EQ(fusion3_main(p0.data(), 1, 4, 4, 1, 8, 16, 4, 0, 0, a.data(), out8.data()), 16);
    EXPECT_EQ(out8[5], 300 >> 7);
    // Rebuilt samples top out at 32767: 16-bit 65534, 8-bit 255.
    a = acc;
    // Each detail is now 65535 - 32767 = 32768, which already exceeds the top of 32767 before the
    // low-pass level is added, so the clamp decides the result.
    std::fill(a.begin(), a.end(), 65535);
    ASSERT_EQ(fusion3_main(p0.data(), 1, 4, 4, 1, 16, 16, 4, 0, 0, a.data(), out16.data()), 16);
    EXPECT_EQ(out16[7], 65534);
    // A strong boost on a single detail level does not divide by zero.
    a = acc;
    auto p10 = params(0, 0, 0, 10);
    ASSERT_EQ(fusion3_main(p10.data(), 1, 4, 4, 1, 16, 16, 4, 0, 0, a.data(), out16.data()), 16);
    EXPECT_GT(out16[5], 2 * 139);
}

TEST(FusionCollapse, StrongBoostVariesByLevel) {
    // s8 = 10 with L = 8: half = 4, k = 0.4; level 0 gets 14, level 4 gets 10, level 7 10 / 1.3.
    struct Case {
        int v;
        float strength;
    };
    // Levels finer than half are strengthened by 1 + k * (half - v) / half: level 2 gets 10 * 1.2
    // = 12. Coarser levels are divided by the mirrored factor: level 7 gets 10 / (1 + 0.4 * 3 / 4)
    // = 10 / 1.3.
    const Case cases[] = {{0, 14.0f}, {2, 12.0f}, {4, 10.0f}, {6, 10.0f / 1.2f}, {7, 10.0f / 1.3f}};
    auto p = params(0, 0, 0, 10);
    for (const Case& c : cases) {
        // A 2 x 2 level over a black 1 x 1 level, every coefficient D = 100.
        std::vector<uint16_t> acc = {32867, 32867, 32867, 32867, 0};
        ASSERT_EQ(fusion31et32(0, p.data(), 8, c.v, 2, 2, 1, 1, 1, 16, 2, 0, 16, 0, 0, 4,
                               acc.data(), nullptr),
                  2);
        const float t = 100 * 0.0003051851f;
        // For level 0 this is 0.9954 * 100 * 14 / 5 + 100 = 378. The exponential shrinks as the
        // detail grows, so faint texture is lifted much more, in proportion, than strong edges: at
        // D = 1000 it is down to about 0.63.
        const int expect = int(std::exp(double(-(t * t) / 0.2f)) * 100 * (c.strength / 5) + 100);
        EXPECT_NEAR(acc[0], expect, 1) << "level " << c.v;
    }
    EXPECT_EQ(p[8], 10.0f);
}

TEST(FusionCollapse, BadArgumentsAndTinyImages) {
    std::vector<uint16_t> acc(64, 32767);
    std::vector<uint8_t> out(48, 9);
    auto p = params();
    // An unsupported accumulator depth has its own code, -16, apart from the -1 for other bad
    // arguments. Zero levels, in the next call, is not an error: it returns 0 and writes nothing.
    EXPECT_EQ(fusion3_main(p.data(), 1, 4, 4, 3, 8, 8, 12, 0, 0, acc.data(), out.data()), -16);
    EXPECT_EQ(fusion3_main(p.data(), 0, 4, 4, 3, 8, 16, 12, 0, 0, acc.data(), out.data()), 0);
    // A row of 4 pixels with 3 channels needs 12 samples, so a row step of 11 would make rows
    // overlap and is refused.
    EXPECT_EQ(fusion3_main(p.data(), 1, 4, 4, 3, 8, 16, 11, 0, 0, acc.data(), out.data()), -1);
    EXPECT_EQ(fusion3_main(nullptr, 1, 4, 4, 3, 8, 16, 12, 0, 0, acc.data(), out.data()), -1);
    EXPECT_EQ(fusion3_main(p.data(), 1, 4, 4, 3, 12, 16, 12, 0, 0, acc.data(), out.data()), -1);
    for (uint8_t v : out) EXPECT_EQ(v, 9);
    std::vector<uint16_t> img(64);
    // The weight pyramid must come from memory or from a file; with both null there is nothing to
    // read.
    EXPECT_EQ(fusion22(1, 4, 4, 1, 16, 16, 0, nullptr, nullptr, nullptr, img.data(), acc.data()),
              -1);
    EXPECT_EQ(fusion22(1, 4, 4, 1, 8, 16, 0, img.data(), nullptr, nullptr, img.data(), acc.data()),
              -16);
}

// A whole fusion of n photographs: weights, then per photograph its weight
// pyramid and its blend, then the collapse. With a folder the photographs,
// the weights and each weight pyramid go through temporary files.
template <typename T>
std::vector<T> fuse(const std::vector<T>& src, int n, int w, int h, int inBits, int outBits,
                    const std::vector<float>& p, int nbProc, const fs::path* folder = nullptr,
                    int panorama = 0) {
    const Pyr g(w, h);
    const int64_t plane = int64_t(w) * h;
    std::vector<int32_t> fixed(size_t(n), -1);
    std::vector<uint16_t> weights(size_t(n) * plane);
    int32_t darkest = -1;
    FILE *fs = nullptr, *f1 = nullptr, *f2 = nullptr;
    char ps[4096], p1[4096], p2[4096];
    // File mode needs room for one row of each photograph at once, because a pixel's weights
    // depend on all photographs together.
    std::vector<T> rowBuf(size_t(n) * w * 3);
    if (folder) {
        fs = fusion_temp_create(folder->c_str(), "com.kelvory.tonvantara.source.temp", ps,
                                sizeof ps);
        f1 = fusion_temp_create(folder->c_str(), "com.kelvory.tonvantara.fusion1.temp", p1,
                                sizeof p1);
        f2 = fusion_temp_create(folder->c_str(), "com.kelvory.tonvantara.fusion2.temp", p2,
                                sizeof p2);
        EXPECT_TRUE(fs && f1 && f2);
        // The helper returns a vector, so it cannot use ASSERT; it records the failure and hands
        // back an empty result.
        if (!fs || !f1 || !f2) return {};
        EXPECT_EQ(fwrite(src.data(), sizeof(T), src.size(), fs), src.size());
        // The same stream is written here and read inside fusion1. C requires a flush or a seek
        // between writing and reading, otherwise buffered data may be missed.
        fflush(fs);
    }
    EXPECT_GT(fusion1(nbProc, p.data(), n, w, h, 3, inBits, 16, 0, folder ? 1 : 0, fs,
                      rowBuf.data(), src.data(), fixed.data(), nullptr, &darkest, weights.data()),
              0);
    if (folder) {
        EXPECT_EQ(fwrite(weights.data(), 2, weights.size(), f1), weights.size());
        fflush(f1);
    }
    // Made once, before the loop, because every photograph adds its weighted details to the same
    // pyramid.
    auto acc = g.accumulator();
    std::vector<uint16_t> img(static_cast<size_t>(g.len)), wp(static_cast<size_t>(g.len1)),
        wrow(static_cast<size_t>(w));
    for (int k = n - 1; k >= 0; --k) {
        if (folder) {
            // The offset is in bytes, two per weight. k * plane is computed in 64 bits and fseeko
            // takes an off_t, so large images do not overflow an int here.
            EXPECT_EQ(fseeko(f1, k * plane * 2, SEEK_SET), 0);
            EXPECT_EQ(fread(wp.data(), 2, size_t(plane), f1), size_t(plane));
        } else {
            std::copy(weights.begin() + k * plane, weights.begin() + (k + 1) * plane, wp.begin());
        }
        // Builds levels 1 to L in place behind the level 0 just loaded, which also overwrites the
        // coarser levels left by the previous photograph.
        EXPECT_EQ(fusion21(g.L, w, h, 16, panorama, wp.data()), g.L);
        if (folder) {
            // The file is reused for each photograph. All weight pyramids have the same length, so
            // overwriting from the start leaves no old data behind.
            EXPECT_EQ(fseeko(f2, 0, SEEK_SET), 0);
            EXPECT_EQ(fwrite(wp.data(), 2, wp.size(), f2), wp.size());
            fflush(f2);
        }
        for (int64_t i = 0; i < plane * 3; ++i) {
            const unsigned v = src[size_t(k * plane * 3 + i)];
            // Brings both depths to the range 0 to 32767: 8-bit 255 becomes 32640 and 16-bit 65535
            // becomes 32767. The collapse undoes this with >> 7 or a doubling, so 200 goes to
            // 25600 and back to 200.
            img[size_t(i)] = static_cast<uint16_t>(inBits == 8 ? v * 128 : v >> 1);
        }
        // A null weight pointer selects the file. The stream is still positioned at the end of the
        // pyramid just written, so fusion22 has to find the start of each level itself.
        EXPECT_GT(fusion22(g.L, w, h, 3, 16, 16, panorama, folder ? nullptr : wp.data(),
                           folder ? f2 : nullptr, wrow.data(), img.data(), acc.data()),
                  0);
    }
    if (folder) {
        fclose(fs);
        fclose(f1);
        fclose(f2);
        remove(ps);
        remove(p1);
        remove(p2);
    }
    std::vector<T> out(size_t(plane) * 3);
    EXPECT_EQ(fusion3_main(p.data(), g.L, w, h, 3, outBits, 16, w * 3, 0, panorama, acc.data(),
                           out.data()),
              plane * 3);
    return out;
}

TEST(FusionWhole, SyntheticBracketIsWellExposedEverywhere) {
    const int W = 96, H = 64;
    const mergetest::Scene scene(W, H, 12.0);
    const std::vector<float> times = {1.0f / 32, 1.0f / 4, 2.0f, 16.0f};
    const auto src = mergetest::render<uint8_t>(scene, times, 8);
    const auto out = fuse(src, 4, W, H, 8, 8, params(0, 0, 0, 2), 2);
    // Here plane counts samples, three per pixel, unlike the pixel count of the same name in fuse.
    const int64_t plane = W * H * 3;
    long well = 0, clipped = 0;
    for (int p = 0; p < W * H; ++p) {
        bool ok = false;
        for (int k = 0; k < 4 && !ok; ++k) {
            const uint8_t* q = &src[k * plane + p * 3];
            // A pixel qualifies when a single photograph has all three channels between 26 and
            // 230; channels from different photographs are not combined.
            ok =
                q[0] >= 26 && q[0] <= 230 && q[1] >= 26 && q[1] <= 230 && q[2] >= 26 && q[2] <= 230;
        }
        if (!ok) continue;
        ++well;
        const uint8_t* o = &out[p * 3];
        if ((o[0] <= 5 && o[1] <= 5 && o[2] <= 5) || (o[0] >= 250 && o[1] >= 250 && o[2] >= 250))
            ++clipped;
    }
    // At least 80 % of the pixels must qualify, 4915 of 6144. Otherwise the clipping check below
    // could pass simply because few pixels were examined.
    EXPECT_GT(well, W * H * 8 / 10);
    EXPECT_EQ(clipped, 0);
    // Brightness rises from left to right, as the scene's radiance does.
    long left = 0, right = 0;
    for (int y = 0; y < H; ++y) {
        // Compares the green channel in columns 4 and 91, a little inside the borders, summed over
        // all rows.
        left += out[(y * W + 4) * 3 + 1];
        right += out[(y * W + W - 5) * 3 + 1];
    }
    EXPECT_LT(left, right);
}

TEST(FusionWhole, MemoryAndTemporaryFilesGiveIdenticalBytes) {
    const int W = 45, H = 33;  // odd sizes exercise the border rules
    const mergetest::Scene scene(W, H, 10.0);
    tvtest::TempDir tmp;
    for (int bits : {8, 16}) {
        for (int pano : {0, 1}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, panorama " << pano);
            if (bits == 8) {
                const auto src = mergetest::render<uint8_t>(scene, {0.125f, 1.0f, 8.0f}, 8);
                // The memory run uses several threads and the file run one, so equality covers
                // both the storage path and the division into threads.
                const auto mem = fuse(src, 3, W, H, 8, 8, params(2, 1, 0, 6), 3, nullptr, pano);
                const auto file =
                    fuse(src, 3, W, H, 8, 8, params(2, 1, 0, 6), 1, &tmp.path(), pano);
                EXPECT_EQ(mem, file);
            } else {
                const auto src = mergetest::render<uint16_t>(scene, {0.125f, 1.0f, 8.0f}, 16);
                const auto mem = fuse(src, 3, W, H, 16, 16, params(-5, 0, 2, 3), 4, nullptr, pano);
                const auto file =
                    fuse(src, 3, W, H, 16, 16, params(-5, 0, 2, 3), 1, &tmp.path(), pano);
                EXPECT_EQ(mem, file);
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // every temporary file was removed
}

TEST(FusionWhole, ARepeatedPhotographFusesToItself) {
    const int W = 40, H = 30;
    const mergetest::Scene scene(W, H, 4.0);
    const auto one = mergetest::render<uint8_t>(scene, {1.0f}, 8);
    for (int n : {2, 3, 5}) {
        std::vector<uint8_t> src;
        for (int k = 0; k < n; ++k) src.insert(src.end(), one.begin(), one.end());
        // Identical photographs get equal weights, so blending should give back the input. The
        // tolerance of 2 covers the cuts in the weights, in each pyramid level and in the final
        // shift.
        const auto out = fuse(src, n, W, H, 8, 8, params(), 1);
        int worst = 0;
        for (size_t i = 0; i < one.size(); ++i)
            worst = std::max(worst, std::abs(int(out[i]) - int(one[i])));
        EXPECT_LE(worst, 2) << n << " copies";
    }
}

TEST(FusionTemp, CreatesExclusivelyAndKeepsTheNameRoot) {
    tvtest::TempDir tmp;
    char a[1024], b[1024];
    FILE* fa =
        fusion_temp_create(tmp.path().c_str(), "com.kelvory.tonvantara.fusion1.temp", a, sizeof a);
    FILE* fb =
        fusion_temp_create(tmp.path().c_str(), "com.kelvory.tonvantara.fusion1.temp", b, sizeof b);
    ASSERT_TRUE(fa && fb);
    // The first file gets the requested name unchanged; the second finds it taken and must get a
    // longer one with the same beginning.
    EXPECT_EQ(fs::path(a).filename(), "com.kelvory.tonvantara.fusion1.temp");
    EXPECT_NE(std::string(a), std::string(b));
    // rfind with position 0 can match just at the start, so a result of 0 means the name begins
    // with the root.
    EXPECT_EQ(fs::path(b).filename().string().rfind("com.kelvory.tonvantara.fusion1.temp", 0), 0u);
    // Photographs are written to these files, so group and others must have no access.
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fclose(fa);
    fclose(fb);
    remove(a);
    remove(b);
    // Eight bytes cannot hold the full path. The call has to fail without leaving a file behind,
    // which the emptiness check at the end confirms.
    char small[8];
    EXPECT_EQ(fusion_temp_create(tmp.path().c_str(), "com.kelvory.tonvantara.fusion2.temp", small,
                                 sizeof small),
              nullptr);
    EXPECT_EQ(fusion_temp_create("/nonexistent-folder-xyz", "x.temp", a, sizeof a), nullptr);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(FusionTemp, ShortFilesGiveReadErrors) {
    tvtest::TempDir tmp;
    char path[1024];
    FILE* f = fusion_temp_create(tmp.path().c_str(), "com.kelvory.tonvantara.fusion2.temp", path,
                                 sizeof path);
    ASSERT_TRUE(f);
    // A weight pyramid file holding only half of level 0.
    std::vector<uint16_t> half(32, 100);
    fwrite(half.data(), 2, half.size(), f);
    fflush(f);
    const Pyr g(8, 8);
    std::vector<uint16_t> img(size_t(g.len), 1000), row(8);
    auto acc = g.accumulator();
    EXPECT_EQ(fusion22(g.L, 8, 8, 3, 16, 16, 0, nullptr, f, row.data(), img.data(), acc.data()),
              -3);
    // The source file of the weights likewise.
    const auto src = flat8(8, 8, {100, 120});
    std::vector<uint16_t> w(128);
    // The same file serves as the photograph source: its 64 bytes fall short of the 2 * 8 * 8 * 3
    // = 384 needed. The complete copy passed in src must not hide the read error in file mode.
    std::vector<uint8_t> rb(2 * 8 * 3);
    const int32_t fixed[2] = {-1, -1};
    int32_t d;
    auto p = params();
    EXPECT_EQ(fusion1(1, p.data(), 2, 8, 8, 3, 8, 16, 0, 1, f, rb.data(), src.data(), fixed,
                      nullptr, &d, w.data()),
              -3);
    fclose(f);
    remove(path);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- real bracket

TEST(FusionWhole, StLouisBracket) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int W = 0, H = 0;
    ASSERT_EQ(fusiontest::read_stlouis_bracket(src, W, H), "");
    std::vector<float> natural(60, 0.0f);
    ASSERT_EQ(def_param(WQ_METHOD_FUSION_NATURAL, natural.data()), 0);
    const auto out = fuse(src, 4, W, H, 8, 8, natural, 2);
    ASSERT_EQ(out.size(), size_t(W) * H * 3);

    // Fewer crushed shadows than the darkest frame, fewer blown highlights than the brightest.
    auto count = [&](const uint8_t* px, bool dark) {
        // Counts pixels by their green sample alone: 5 or less is crushed, 250 or more is blown
        // out.
        long c = 0;
        for (int p = 0; p < W * H; ++p) {
            const int g = px[p * 3 + 1];
            if (dark ? g <= 5 : g >= 250) ++c;
        }
        return c;
    };
    const int64_t plane = int64_t(W) * H * 3;
    // Photograph 0 is the darkest and photograph 3 the brightest. The comparison is strict and the
    // halving is in integers, so a source with fewer than two such pixels could not pass.
    EXPECT_LT(count(out.data(), true), count(src.data(), true) / 2);
    EXPECT_LT(count(out.data(), false), count(src.data() + 3 * plane, false) / 2);

    tvtest::TempDir tmp;
    const fs::path png = tvtest::save_png("fusion_stlouis_natural", W, H, 3, out.data(), tmp);
    // The picture is for viewing by eye, so failing to write it is logged and does not fail the
    // test.
    if (png.empty()) GTEST_LOG_(INFO) << "PNG not written (ImageMagick missing?)";
}

}  // namespace
