// Blending a source exposure into the result: choice of the photograph by
// exposure value, the worked values of the integer blend at every depth
// pairing, selections, thread counts and failed threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "selection_map.h"
#include "thread_starters.h"
#include "wq_blend.h"
#include "wq_workdiv.h"

namespace {

// Row lengths count samples, not bytes, and 0 stands for tightly packed rows of w * spp samples. A
// test passes a length of its own to pad the rows or, as the bad-argument test does, to make them
// too short.
DimParam geom(int w, int h, int inBits = 8, int outBits = 8, int spp = 3, int inRow = 0,
              int outRow = 0, int blueFirst = 0) {
    DimParam d = make_dim_param(w, h, spp, inBits, outBits, inRow ? inRow : w * spp,
                                outRow ? outRow : w * spp);
    d.blueFirst = blueFirst;
    return d;
}

// Fills one parameter block and leaves every other slot at zero. Opacity is given in percent. The
// selection tests pass an array of these blocks: block 0 is the global one and carries the
// selection count, and block k + 1 belongs to selection k.
TmParam blending(float opacity, float ev = 0, float count = 0) {
    TmParam p{};
    p.slot[51] = opacity;
    p.slot[52] = ev;
    p.slot[55] = count;
    return p;
}

template <typename T>
std::vector<T> noise(size_t n, unsigned seed, int maxv) {
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    // The modulus is maxv + 1, so maxv itself can occur. The fixed seed makes each run compare the
    // same samples.
    for (auto& x : v) x = T(rng() % (unsigned(maxv) + 1));
    return v;
}

TEST(Blend, ClosestExposureValue) {
    const float evs[3] = {-2, 0, 2};
    struct Case {
        float target;
        int n;
        int expected;
    };
    // Targets beyond either end of the list take the end entry: 5 gives index 2 and -7 gives index
    // 0. With n = 1 only the first entry counts, however far it lies from the target. A target
    // that is not a number gives index 0.
    const Case cases[] = {
        {0, 3, 1},   // exact
        {-1, 3, 0},  // tie: the smaller value for a negative target
        {1, 3, 2},   // tie: the larger value for a positive target
        {5, 3, 2},   {-7, 3, 0}, {0.4f, 3, 1}, {2, 1, 0},  // a list of one gives 0
        {NAN, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getIndexClosestEv(c.n, evs, c.target), c.expected) << c.target;
    // Without a list there is nothing to compare, so the answer is index 0 whatever count is
    // passed.
    EXPECT_EQ(getIndexClosestEv(3, nullptr, 2), 0);
    const float same[3] = {1, -1, 1};
    EXPECT_EQ(getIndexClosestEv(3, same, 0), 0);  // tie at 0: the earlier index
    EXPECT_FLOAT_EQ(tv::lerp(2, 6, 0.25f), 3);
}

TEST(Blend, NoOpacityLeavesTheResultAlone) {
    const int w = 9, h = 5;
    const auto src = noise<uint8_t>(size_t(w) * h * 3, 1, 255);
    const auto res = noise<uint8_t>(size_t(w) * h * 3, 2, 255);
    for (float op : {0.0f, -5.0f, NAN}) {
        const TmParam p = blending(op);
        auto out = res;
        // The return value tells the two paths apart. A blend of 5 rows asked to use 4 threads
        // would return the row count 5; the 1 shows that the call ended before any blending.
        EXPECT_EQ(wq_blend(4, 1, &p, nullptr, nullptr, src.data(), geom(w, h), out.data()), 1);
        EXPECT_EQ(out, res);
    }
}

// The integer blend at each depth pairing: (u s + v r) >> shift, limited.
TEST(Blend, WorkedValues) {
    struct Case {
        const char* what;
        int inBits, outBits;
        float opacity;
        int source, result, expected;
    };
    // The weights are fractions of 65535 cut to integers: 0.5 gives 32767, and slot value 100 acts
    // as 0.99, giving 64879 and 655. A 16-bit sample takes its weight shifted down by 8 (32767
    // becomes 127, 655 becomes 2). The final shift is 16 for an 8-bit result and 8 for a 16-bit
    // one. Truncation costs a level: 255 blended with 255 at 0.5 gives 65534 * 255 >> 16 = 254.
    const Case cases[] = {
        {"16 into 16 at 0.5", 16, 16, 50, 65535, 65535, 65023},  // (127 + 127) x 65535 >> 8
        {"8 into 8 at 0.99 (slot 100)", 8, 8, 100, 200, 0, (64879 * 200) >> 16},
        {"8 into 8, 1 % of the rendering stays", 8, 8, 100, 0, 255, (655 * 255) >> 16},
        {"8 into 8 at 0.5", 8, 8, 50, 255, 255, ((32767 + 32767) * 255) >> 16},
        {"8 into 16 at 0.5", 8, 16, 50, 200, 0, (32767 * 200) >> 8},
        {"16 into 8 at 0.5", 16, 8, 50, 51400, 100, (127 * 51400 + 32767 * 100) >> 16},
        {"8 into 16 at 0.99", 8, 16, 100, 255, 65535, (64879 * 255 + 2 * 65535) >> 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = 4, h = 3, n = w * h * 3;
        // Buffers of both depths are filled, but only the pair matching the case is passed on. The
        // 8-bit copy of a 16-bit level wraps (51400 becomes 200), which does no harm because that
        // copy is not used.
        std::vector<uint8_t> s8(n, uint8_t(c.source)), r8(n, uint8_t(c.result));
        std::vector<uint16_t> s16(n, uint16_t(c.source)), r16(n, uint16_t(c.result));
        // One arm is cast to a void pointer because pointers to uint8_t and uint16_t have no
        // common type in a conditional expression.
        const void* src = c.inBits == 8 ? static_cast<const void*>(s8.data()) : s16.data();
        void* res = c.outBits == 8 ? static_cast<void*>(r8.data()) : r16.data();
        const TmParam p = blending(c.opacity);
        EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src, geom(w, h, c.inBits, c.outBits), res),
                  h);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(c.outBits == 8 ? r8[size_t(i)] : r16[size_t(i)], c.expected) << i;
    }
}

TEST(Blend, PicksThePhotographNearestTheChosenExposure) {
    const int w = 6, h = 4, n = w * h * 3;
    // Three photographs of constant levels 10, 100, 200 at EV -2, 0, +2.
    std::vector<uint8_t> src;
    // The photographs lie one after another without a gap, so photograph k starts at sample k * n.
    // The geometry passed to the blend describes a single photograph.
    for (int level : {10, 100, 200}) src.insert(src.end(), size_t(n), uint8_t(level));
    const float evs[3] = {-2, 0, 2};
    struct Case {
        int count;
        const float* evs;
        float ev;
        int level;
    };
    // An exposure of 1.5 is 0.5 away from 2 and 1.5 away from 0, so the third photograph is used.
    // Without a list of exposures the first photograph is used, even with three present.
    const Case cases[] = {{3, evs, 1.5f, 200},
                          {3, evs, -3, 10},
                          {3, evs, 0.2f, 100},
                          {1, evs, 2, 10},  // one photograph: the first
                          {3, nullptr, 2, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ev);
        std::vector<uint8_t> res(size_t(n), 0);
        const TmParam p = blending(50, c.ev);
        wq_blend(1, c.count, &p, c.evs, nullptr, src.data(), geom(w, h), res.data());
        // The result starts at 0, so only the source term remains: levels 10, 100 and 200 give 4,
        // 49 and 99, which identifies the photograph. Checking the first and the last sample shows
        // that the same photograph serves the whole image.
        EXPECT_EQ(res[0], (32767 * c.level) >> 16);
        EXPECT_EQ(res[size_t(n) - 1], (32767 * c.level) >> 16);
    }
}

TEST(Blend, SelectionsBlendTheirOwnPhotographs) {
    const int w = 40, h = 6, n = w * h * 3;
    std::vector<uint8_t> src;
    for (int level : {30, 120, 240}) src.insert(src.end(), size_t(n), uint8_t(level));
    const float evs[3] = {-1, 0, 1};
    const auto res = noise<uint8_t>(size_t(n), 9, 255);
    // Global: no blend. Selection 0: photograph 2 at 100 %. Selection 1:
    // photograph 0 at 40 %.
    std::vector<TmParam> p = {blending(0, 0, 2), blending(100, 1), blending(40, -1)};
    // Five vertical bands, 8 pixels wide, each with a pair of strength and selection index.
    // Strength 255 replaces the global blend entirely, while 127 mixes the two half and half.
    const std::vector<uint8_t> map =
        opstest::banded_selection_map(w, h, 8,
                                      {{255, 0},
                                       {0, 0},      // strength 0: global only
                                       {255, 42},   // beyond the count: the last selection
                                       {99, 255},   // no selection
                                       {127, 1}});  // weight 128
    auto out = res;
    EXPECT_EQ(wq_blend(1, 3, p.data(), evs, map.data(), src.data(), geom(w, h), out.data()), h);
    // The second weight must be computed in double to match. 0.4f lies slightly above 0.4, so the
    // product falls just under 39321 and truncates to 39320. The two weights need not add up to
    // 65535.
    const int u1 = int(65535.0f * 0.99f), v1 = int((1.0 - double(0.99f)) * 65535.0);
    const int u2 = int(65535.0f * 0.4f), v2 = int((1.0 - double(0.4f)) * 65535.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                const int r = res[i];
                // Global opacity 0 still goes through the blend: x becomes
                // (65535 x) >> 16, one level lower for every x >= 1.
                const int g = (65535 * r) >> 16;
                // A selection blends its photograph with the original sample r, not with the
                // globally blended g. The two outcomes meet only in the strength-weighted mix
                // below.
                const int s0 = std::min(255, (u1 * 240 + v1 * r) >> 16);
                const int s1 = std::min(255, (u2 * 30 + v2 * r) >> 16);
                int want;
                // x / 8 is the band number. Bands 1 and 3, with strength 0 and with index 255,
                // fall to the default and show the global blend.
                switch (x / 8) {
                    case 0:
                        want = s0;
                        break;
                    case 2:
                        want = s1;
                        break;
                    case 4:
                        want = (g * 128 + s1 * 128) >> 8;
                        break;
                    default:
                        want = g;
                        break;
                }
                ASSERT_EQ(out[i], want) << x << "," << y << " channel " << c;
            }
}

TEST(Blend, ChannelOrderAppliesToTheResultOnly) {
    const int w = 5, h = 3, n = w * h * 3;
    std::vector<uint8_t> src(static_cast<size_t>(n));
    for (int i = 0; i < n; i += 3) {
        src[size_t(i)] = 200;  // red
        src[size_t(i) + 1] = 100;
        src[size_t(i) + 2] = 0;  // blue
    }
    // A zero result removes the second blend term, so each output sample shows directly which
    // source channel it came from.
    std::vector<uint8_t> res(size_t(n), 0);
    const TmParam p = blending(100);
    wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h, 8, 8, 3, 0, 0, 1), res.data());
    EXPECT_EQ(res[0], 0);                    // blue first in the result
    EXPECT_EQ(res[2], (64879 * 200) >> 16);  // red last
}

TEST(Blend, PaddedRowsAndFourSamples) {
    // Four samples a pixel, padded rows at both ends: samples 0, 1 and 3 are
    // blended, sample 2 and the padding untouched.
    const int w = 7, h = 4, inRow = w * 4 + 3, outRow = w * 4 + 6;
    std::vector<uint16_t> src(size_t(inRow) * h, 40000);
    std::vector<uint8_t> res(size_t(outRow) * h, 0x33);
    const TmParam p = blending(50);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h, 16, 8, 4, inRow, outRow),
                       res.data()),
              h);
    // (5080000 + 1671117) >> 16 is 103, clearly different from the fill value 0x33 = 51, so a
    // sample written by mistake or left out would show.
    const int want = (127 * 40000 + 32767 * 0x33) >> 16;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t d = size_t(y) * outRow + x * 4;
            ASSERT_EQ(res[d], want);
            ASSERT_EQ(res[d + 1], want);
            ASSERT_EQ(res[d + 2], 0x33);
            ASSERT_EQ(res[d + 3], want);
        }
        for (int k = w * 4; k < outRow; ++k) ASSERT_EQ(res[size_t(y) * outRow + k], 0x33);
    }
}

TEST(Blend, ThreadCountsAndFailedThreadsGiveTheSameBytes) {
    const int w = 31, h = 53, n = w * h * 3;
    const auto src = noise<uint16_t>(size_t(n) * 2, 4, 65535);
    const auto res = noise<uint16_t>(size_t(n), 5, 65535);
    auto map = noise<uint8_t>(size_t(w) * h * 2, 6, 255);
    // The odd bytes are the selection indices. Multiples of 3 become 255, meaning no selection,
    // and the others become 0 or 1, so all index bytes are either valid or none.
    for (size_t i = 1; i < map.size(); i += 2) map[i] = map[i] % 3 == 0 ? 255 : map[i] % 2;
    const float evs[2] = {-1, 1};
    std::vector<TmParam> p = {blending(30, -1, 2), blending(80, 1), blending(55, -1)};
    auto one = res;
    EXPECT_EQ(wq_blend(1, 2, p.data(), evs, map.data(), src.data(), geom(w, h, 16, 16), one.data()),
              h);
    // Guards the comparisons below: had the blend changed nothing, equal bytes at every thread
    // count would prove nothing.
    EXPECT_NE(one, res);
    for (int t : {2, 5, 8, 40}) {
        SCOPED_TRACE(t);
        auto out = res;
        const int32_t r =
            wq_blend(t, 2, p.data(), evs, map.data(), src.data(), geom(w, h, 16, 16), out.data());
        EXPECT_EQ(out, one);
        // With at least three rows per thread, the return value is the share that also takes the
        // remainder: for 53 rows, 27 with 2 threads, 13 with 5 and 11 with 8. With 40 threads the
        // limit of 17 is passed and all 53 rows are returned.
        EXPECT_EQ(r, t <= h / 3 ? h - (t - 1) * (h / t) : h);
    }
    auto out = res;
    int32_t r = 0;
    {
        // Every thread start is refused while this object lives. The inner braces keep that to the
        // one call.
        const tvtest::StarterScope refused(tvtest::refuse_start);
        r = wq_blend(8, 2, p.data(), evs, map.data(), src.data(), geom(w, h, 16, 16), out.data());
    }
    EXPECT_EQ(out, one);
    // The return value is 11, the same as when the threads do start, so only the bytes show that
    // the refused shares were blended too.
    EXPECT_EQ(r, h - 7 * (h / 8));
}

TEST(Blend, BadArgumentsLeaveTheResultAlone) {
    const int w = 4, h = 4;
    std::vector<uint8_t> src(48, 9), res(48, 7);
    const TmParam p = blending(50);
    // Each call spoils one argument of an otherwise valid set: a null pointer, a height of 0, a
    // depth of 32 or 12 bits, or a row of 11 samples where 4 pixels need 12.
    EXPECT_EQ(wq_blend(1, 1, nullptr, nullptr, nullptr, src.data(), geom(w, h), res.data()), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, nullptr, geom(w, h), res.data()), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h), nullptr), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, 0), res.data()), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h, 32, 8), res.data()), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h, 8, 12), res.data()), -1);
    EXPECT_EQ(wq_blend(1, 1, &p, nullptr, nullptr, src.data(), geom(w, h, 8, 8, 3, 11), res.data()),
              -1);
    for (uint8_t v : res) EXPECT_EQ(v, 7);

    // A selection count beyond the 255 that the index byte can address reads
    // no more than 255 selection blocks.
    std::vector<TmParam> many(256, blending(0, 0, 1e9f));
    many[255].slot[51] = 100;
    std::vector<uint8_t> map(size_t(w) * h * 2, 255);  // strength 255, index 255: none
    // Starts at the first index byte and steps over two pixels at a time, so even pixels use
    // selection 254 and odd ones keep 255.
    for (size_t i = 1; i < map.size(); i += 4) map[i] = 254;
    auto out = res;
    EXPECT_EQ(wq_blend(1, 1, many.data(), nullptr, map.data(), src.data(), geom(w, h), out.data()),
              h);
    // 588496 >> 16 gives 8 here, while the pixel without a selection drops from 7 to 6, so the two
    // paths cannot be confused.
    EXPECT_EQ(out[0], (64879 * 9 + 655 * 7) >> 16);  // pixel 0: index 254, the 255th selection
    EXPECT_EQ(out[3], (65535 * 7) >> 16);            // pixel 1: no selection, global opacity 0
}

}  // namespace
