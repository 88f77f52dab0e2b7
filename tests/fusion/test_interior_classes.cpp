// Interior intensity classes and the interpolated level processing: class
// levels and mean weights of images with known luma regions, the colour
// distance that picks class weights, class pyramids of flat images, and the
// per-pixel interpolation between class pyramids with its band split.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include "thread_starters.h"
#include "wq_interior.h"
#include "wq_preview.h"
#include "wq_pyramid.h"

namespace {

// Swaps the global InterpolationInterval for the lifetime of a test. The destructor puts the old
// value back even when a failed ASSERT returns early, so one test's setting does not leak into the
// next.
struct IntervalScope {
    explicit IntervalScope(uint8_t v) : old(InterpolationInterval) { InterpolationInterval = v; }
    ~IntervalScope() { InterpolationInterval = old; }
    uint8_t old;
};

// Halves the width l times, rounding up, so odd sizes keep their last column: 5 -> 3 -> 2 -> 1. A
// positive size never drops below 1. The same rule serves for heights.
int level_w(int w, int l) {
    for (int i = 0; i < l; ++i) w = w / 2 + w % 2;
    return w;
}

// Pyramids whose every level is split into four vertical stripes; stripe j
// of image 1 is grey greys[j] with weights (w0[j], w1[j]) in planes 0 and 1.
struct StripePyramids {
    int w, h;
    // Pixels reserved per pyramid plane. Weight planes start P entries apart, and the interleaved
    // colour images 3 * P samples apart.
    uint64_t P;
    std::vector<uint8_t> pyr;
    std::vector<uint16_t> weights;
    // Stays all zero, since the constructor writes the stripes to pyr alone. The expected class
    // levels therefore have to come from the pyramid.
    std::vector<uint8_t> levelBuf;

    StripePyramids(int w_, int h_, const int greys[4], const int w0[4], const int w1[4])
        : w(w_),
          h(h_),
          P(pyram_len2(w_, h_)),
          pyr(2 * 3 * P, 0),
          weights(2 * P, 0),
          levelBuf(2 * 3 * (size_t)w_ * h_, 0) {
        // The stripes go into levels 0 to D - 1; whatever storage lies beyond them keeps its
        // zeros.
        const int D = tv::interior_level_count(w, h);
        for (int l = 0; l < D; ++l) {
            const int wl = level_w(w, l), hl = level_w(h, l);
            const uint64_t off = tv::interior_level_offset(w, h, l);
            for (int y = 0; y < hl; ++y)
                for (int x = 0; x < wl; ++x) {
                    // Integer division makes uneven stripes when wl is not a multiple of 4: for wl
                    // = 5 the columns map to 0, 0, 1, 2, 3. Levels under four columns lose
                    // stripes, so wl = 2 holds just stripes 0 and 2.
                    const int j = std::min(3, x * 4 / wl);
                    const uint64_t i = off + (uint64_t)y * wl + x;
                    // Image 0 stays black; the stripes are written to image 1, which starts 3 * P
                    // samples in. Classes found at these greys show that image 1 was measured.
                    for (int c = 0; c < 3; ++c) pyr[3 * P + 3 * i + c] = (uint8_t)greys[j];
                    weights[i] = (uint16_t)w0[j];
                    weights[P + i] = (uint16_t)w1[j];
                }
        }
    }
};

TEST(InteriorClasses, LevelCountAndLevelOffsets) {
    // The expected count is the floor of log2 of the shorter side: 7 x 9 gives 2, 8 x 8 gives 3,
    // and 6000 x 4000 gives 11 because 2048 <= 4000 < 4096. A one-pixel side gives 0.
    struct Case {
        int w, h, D;
    } cases[] = {{1, 1, 0},    {3, 100, 1},      {4, 4, 2},        {7, 9, 2},         {8, 8, 3},
                 {64, 480, 6}, {6000, 4000, 11}, {8192, 9000, 13}, {32768, 40000, 15}};
    for (const auto& c : cases) EXPECT_EQ(tv::interior_level_count(c.w, c.h), c.D) << c.w;
    EXPECT_EQ(tv::interior_level_offset(5, 3, 0), 0u);
    // Offsets count pixels, not samples: level 0 holds 5 x 3 = 15, and level 1, rounded up to 3 x
    // 2, adds 6. Callers multiply by 3 to index colour data.
    EXPECT_EQ(tv::interior_level_offset(5, 3, 1), 15u);
    EXPECT_EQ(tv::interior_level_offset(5, 3, 2), 15u + 6u);
}

TEST(InteriorClasses, StatsFindTheFourBandsAndTheirMeanWeights) {
    // With the interval set to 1 the class levels sit at the fixed values 0, 85, 170 and 255,
    // whatever the image holds.
    IntervalScope on(1);
    // Greys 0, 86, 171, 255 give luma bins 0, 85, 170, 254: one per band.
    const int greys[4] = {0, 86, 171, 255};
    // The weights differ from stripe to stripe, so a mean taken over the wrong band, or with the
    // planes swapped, would miss its expected value. Each pair adds up to 32767.
    const int w0[4] = {30000, 20000, 12000, 2767};
    const int w1[4] = {2767, 12767, 20767, 30000};
    StripePyramids s(64, 48, greys, w0, w1);
    int32_t T[4];
    int16_t a1[4], a0[4];
    uint64_t off[4];
    // For 64 x 48 D is 5, and D - 1 = 4 is passed as the number of detail levels, leaving the
    // coarsest level as the remainder.
    const int D = tv::interior_level_count(64, 48);
    ASSERT_EQ(fusion_stats(D - 1, 64, 48, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0,
                           T, a1, a0, off),
              4);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(T[j], 85 * j);
        // Single-precision sums of weight / 32767 may lose one unit.
        EXPECT_NEAR(a0[j], w0[j], 1) << j;
        EXPECT_NEAR(a1[j], w1[j], 1) << j;
        // Offsets are in samples: with all four bands filled, class j starts after j whole
        // pyramids of 3 * P samples.
        EXPECT_EQ(off[j], (uint64_t)j * 3 * s.P);
    }
}

TEST(InteriorClasses, MissingMidBandMakesItsClassShareTheOffsetBefore) {
    IntervalScope on(1);
    const int greys[4] = {0, 120, 171, 255};  // bin 119: outside 76 .. 94
    const int w0[4] = {16000, 16000, 16000, 16000};
    const int w1[4] = {16767, 16767, 16767, 16767};
    StripePyramids s(32, 32, greys, w0, w1);
    int32_t T[4];
    int16_t a1[4], a0[4];
    uint64_t off[4];
    ASSERT_EQ(fusion_stats(4, 32, 32, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0, T,
                           a1, a0, off),
              3);
    // A class whose band holds no pixels is marked by -1 in both mean weights, a value that no
    // real mean of non-negative weights can take.
    EXPECT_EQ(a1[1], -1);
    EXPECT_EQ(a0[1], -1);
    EXPECT_EQ(off[0], 0u);
    // An empty class gets no pyramid of its own and repeats the previous offset. The later classes
    // close up behind it, at 3 * P and 6 * P, so storage for three pyramids is enough here.
    EXPECT_EQ(off[1], 0u);
    EXPECT_EQ(off[2], 3 * s.P);
    EXPECT_EQ(off[3], 6 * s.P);
}

TEST(InteriorClasses, NarrowWindowPlacesClassesAtTheBusiestLumas) {
    // Interval 0 selects the other placement, where the four levels follow the image's luma
    // histogram and lie 40 bins apart across the window.
    IntervalScope off(0);
    // Everything at bin 199 (grey 200): the first window of 120 bins that
    // holds it starts at 79, so the classes are 79, 119, 159, 199.
    const int greys[4] = {200, 200, 200, 200};
    const int w0[4] = {16000, 16000, 16000, 16000};
    const int w1[4] = {16767, 16767, 16767, 16767};
    StripePyramids s(32, 32, greys, w0, w1);
    int32_t T[4];
    int16_t a1[4], a0[4];
    uint64_t offs[4];
    const int C = fusion_stats(4, 32, 32, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0,
                               T, a1, a0, offs);
    EXPECT_EQ(T[0], 79);
    EXPECT_EQ(T[1], 119);
    EXPECT_EQ(T[2], 159);
    EXPECT_EQ(T[3], 199);
    EXPECT_EQ(C, 1);  // only the band around 199 holds pixels
    // The classes before it are empty and take up no storage, so the last class owns the first
    // pyramid and its offset is 0.
    EXPECT_EQ(offs[3], 0u);
}

TEST(InteriorClasses, NoLevelsOrBadArgumentsGiveNoClass) {
    IntervalScope on(1);
    const int greys[4] = {0, 86, 171, 255};
    const int w0[4] = {1, 1, 1, 1};
    StripePyramids s(8, 8, greys, w0, w0);
    int32_t T[4];
    int16_t a1[4], a0[4];
    uint64_t off[4];
    // Zero detail levels is a valid request that finds nothing. It still has to set the weights to
    // -1, because a caller may read them after a count of 0.
    EXPECT_EQ(fusion_stats(0, 8, 8, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0, T, a1,
                           a0, off),
              0);
    EXPECT_EQ(a1[0], -1);
    // A null buffer and a zero width also return 0 here, not the -1 that the pyramid and level
    // functions give for bad arguments.
    EXPECT_EQ(fusion_stats(2, 8, 8, 3, nullptr, s.weights.data(), s.pyr.data(), 0, T, a1, a0, off),
              0);
    EXPECT_EQ(fusion_stats(2, 0, 8, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0, T, a1,
                           a0, off),
              0);
}

TEST(InteriorClasses, SingleDetailLevelKeepsTheReferenceMeans) {
    IntervalScope on(1);
    const int greys[4] = {0, 86, 171, 255};
    const int w0[4] = {1000, 2000, 3000, 4000};
    const int w1[4] = {5000, 6000, 7000, 8000};
    // At 5 x 5 there are two levels, hence one detail level. Stripe 0 has two columns and the
    // others one, yet the means stay put because the weights are constant within a stripe.
    StripePyramids s(5, 5, greys, w0, w1);  // stripes of 1 or 2 columns
    int32_t T[4];
    int16_t a1[4], a0[4];
    uint64_t off[4];
    const int C = fusion_stats(1, 5, 5, 3, s.levelBuf.data(), s.weights.data(), s.pyr.data(), 0, T,
                               a1, a0, off);
    EXPECT_EQ(C, 4);
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(a0[j], w0[j], 1);
        EXPECT_NEAR(a1[j], w1[j], 1);
    }
}

// Level 0 of a class pyramid: pixels whose image-1 samples lie within a
// total distance of 306 from the class level take the class weights.
TEST(InteriorClasses, PrecalculateUsesClassWeightsWithinDistance306) {
    const int w = 4, h = 1;
    const uint64_t P = pyram_len2(w, h);
    // Image 0 all 200; image 1 pixels: 187x3 (sum 306 from 85), 187,187,188
    // (307), 85x3 (0), 255x3 (510).
    std::vector<uint8_t> src(2 * 3 * w * h, 200);
    // The distance is summed over the three samples: 3 * (187 - 85) = 306 is still inside, and one
    // more unit in a single sample puts the whole pixel outside.
    const uint8_t p1[4][3] = {{187, 187, 187}, {187, 187, 188}, {85, 85, 85}, {255, 255, 255}};
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) src[3 * w * h + 3 * i + c] = p1[i][c];
    std::vector<uint16_t> weights(2 * P, 0);
    for (int i = 0; i < 4; ++i) {
        // With these weights the pixel's own blend ignores image 1 and comes to 25599, while the
        // class weights give 24583 for grey 187. The two choices cannot be mistaken for each
        // other.
        weights[i] = 32767;  // own weights: image 0 only
        weights[P + i] = 0;
    }
    std::vector<int16_t> dst(3 * P, 0);
    const DimParam dim = make_dim_param(w, h, 3, 8, 8, 0, 0);
    const int a1 = 20000, a0 = 12767;
    // With top level 0 nothing is subtracted, so dst holds the plain blend. The return value is
    // the top level that was built.
    EXPECT_EQ(fusion_precalculate(0, 0, 0, weights.data(), src.data(), 85, dim, a1, a0, dst.data()),
              0);
    // Samples are scaled by 128 before weighting and the sum is shifted down by 15, since 32768
    // stands for about full weight. 64-bit arithmetic keeps the sum of products from overflowing.
    auto cls = [&](int v1) { return (int)((128LL * 200 * a0 + 128LL * v1 * a1) >> 15); };
    const int own = (int)((128LL * 200 * 32767) >> 15);
    EXPECT_EQ(dst[0], cls(187));
    EXPECT_EQ(dst[3 + 0], own);  // 307: own weights
    // The choice is made per pixel, not per sample: all three samples of pixel 1 switch together.
    EXPECT_EQ(dst[3 + 2], own);  // the 188 sample takes own weights too
    EXPECT_EQ(dst[6], cls(85));
    EXPECT_EQ(dst[9], own);  // far from 85
}

// The class pyramid built in row bands over several threads holds the bytes
// of the one-thread build, with and without wrap, at sizes whose levels
// end in single rows and columns.
TEST(InteriorClasses, ClassPyramidInRowBandsMatchesOneThread) {
    // 61 x 47 has odd sizes on both sides. 9 x 200 is narrow and tall, so its rows split into many
    // bands while its levels shrink to a few columns.
    for (const auto& [w, h] : {std::pair{61, 47}, std::pair{9, 200}}) {
        const uint64_t P = pyram_len2(w, h);
        std::vector<uint8_t> src(2 * 3 * (size_t)w * h);
        for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)((i * 131 + i / 5) % 256);
        std::vector<uint16_t> weights(2 * P, 0);
        for (uint64_t i = 0; i < P; ++i) {
            weights[i] = (uint16_t)(i * 193 % 32768);
            // The two weights of a pixel add up to 32767, which keeps the blend within the range
            // of its two inputs and so within int16_t.
            weights[P + i] = (uint16_t)(32767 - weights[i]);
        }
        const DimParam dim = make_dim_param(w, h, 3, 8, 8, 0, 0);
        const int D = tv::interior_level_count(w, h);
        // The wrap setting changes how samples at the left and right edges are filtered, so the
        // reference is rebuilt for each value.
        for (int pano = 0; pano < 2; ++pano) {
            std::vector<int16_t> want(3 * P, 0);
            ASSERT_EQ(fusion_precalculate(D - 1, 0, pano, weights.data(), src.data(), 120, dim,
                                          16767, 16000, want.data()),
                      D - 1);
            for (int threads : {3, 8}) {
                std::vector<int16_t> got(3 * P, 0);
                ASSERT_EQ(tv::class_pyramid(D - 1, pano, weights.data(), src.data(), 120, dim,
                                            16767, 16000, got.data(), threads),
                          D - 1);
                // Comparing whole vectors also catches writes outside the levels, because both
                // buffers start as zeros.
                EXPECT_EQ(got, want) << w << "x" << h << " pano " << pano << " threads " << threads;
            }
        }
    }
}

// Expanding and adding the levels back from the top must give level 0 again:
// the class pyramid is a complete Laplacian pyramid of the blended image.
TEST(InteriorClasses, PrecalculateBuildsALaplacianPyramidOfTheBlend) {
    const int w = 21, h = 13;
    const uint64_t P = pyram_len2(w, h);
    std::vector<uint8_t> src(2 * 3 * w * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)((i * 53 + i / 7) % 256);
    std::vector<uint16_t> weights(2 * P, 0);
    for (uint64_t i = 0; i < P; ++i) {
        weights[i] = (uint16_t)(i * 97 % 32768);
        weights[P + i] = (uint16_t)(32767 - weights[i]);
    }
    DimParam dim = make_dim_param(w, h, 3, 8, 8, 0, 0);
    const int D = tv::interior_level_count(w, h);
    // The reference is the same blend with no level subtracted. It serves both wrap settings,
    // since wrapping matters only once levels are reduced or expanded.
    std::vector<int16_t> level0(3 * P, 0);
    ASSERT_EQ(fusion_precalculate(0, 0, 0, weights.data(), src.data(), 85, dim, 16767, 16000,
                                  level0.data()),
              0);
    for (int pano = 0; pano < 2; ++pano) {
        std::vector<int16_t> dst(3 * P, 0);
        ASSERT_EQ(fusion_precalculate(D - 1, 0, pano, weights.data(), src.data(), 85, dim, 16767,
                                      16000, dst.data()),
                  D - 1);
        // Goes from coarse to fine, because level l + 1 must already be fully summed before it is
        // expanded. For 21 x 13 D is 3, so level 1 is restored from level 2, then level 0 from
        // level 1.
        for (int l = D - 2; l >= 0; --l) {
            const int fw = level_w(w, l), fh = level_w(h, l);
            const int cw = level_w(w, l + 1), ch = level_w(h, l + 1);
            const uint64_t fo = 3 * tv::interior_level_offset(w, h, l);
            const uint64_t co = 3 * tv::interior_level_offset(w, h, l + 1);
            std::vector<int16_t> up(3 * (size_t)fw * fh);
            // The expansion has to use the same wrap setting as the build; another one would add
            // back different edge values from those subtracted.
            ASSERT_EQ(wq_short_upsample(fw, fh, cw, ch, 3, pano, dst.data() + co, up.data()), fh);
            for (size_t i = 0; i < up.size(); ++i) dst[fo + i] = (int16_t)(dst[fo + i] + up[i]);
        }
        // Equality is exact in spite of rounding in the filters: the detail level was made by
        // subtracting this same rounded expansion, so adding it back cancels the error.
        for (size_t i = 0; i < 3 * (size_t)w * h; ++i) ASSERT_EQ(dst[i], level0[i]) << i;
    }
    EXPECT_EQ(fusion_precalculate(1, 0, 0, nullptr, src.data(), 85, dim, 1, 1, level0.data()), -1);
    // Four samples per pixel is refused too. The earlier checks have finished by now, so changing
    // dim here does not disturb them.
    dim.samplesPerPixel = 4;
    EXPECT_EQ(
        fusion_precalculate(1, 0, 0, weights.data(), src.data(), 85, dim, 1, 1, level0.data()), -1);
}

// ---- Level processing -------------------------------------------------------

struct LevelFixture {
    int w, h;
    std::vector<uint8_t> levelBuf;  // image 0 then image 1, grey pixels
    std::vector<int16_t> classPyr;  // four constant class "pyramids" of one level
    std::vector<int16_t> acc;
    int32_t T[4] = {0, 85, 170, 255};
    uint64_t off[4];
    // Zero apart from entry 18, which the constructor sets to 1 so that image 1 is the guide.
    float param[60] = {};

    LevelFixture(int w_, int h_)
        : w(w_),
          h(h_),
          levelBuf(2 * 3 * (size_t)w_ * h_, 0),
          classPyr(4 * 3 * (size_t)w_ * h_),
          acc(3 * (size_t)w_ * h_, -1) {
        const size_t n = 3 * (size_t)w * h;
        for (int j = 0; j < 4; ++j) {
            off[j] = j * n;
            // Class j holds values near 1000 * (j + 1), so a result shows which classes were
            // mixed. The i % 7 ripple makes a read from a neighbouring sample visible as well.
            for (size_t i = 0; i < n; ++i) classPyr[j * n + i] = (int16_t)(1000 * (j + 1) + i % 7);
        }
        param[18] = 1.0f;
    }
    void grey(int image, size_t pixel, int v) {
        for (int c = 0; c < 3; ++c)
            levelBuf[(size_t)image * 3 * w * h + 3 * pixel + c] = (uint8_t)v;
    }
    // Processes the level with the given thread settings and returns the function's result, which
    // is the number of rows on success.
    int32_t run(int nbProc, int scratchDisk = 0) {
        DimParam dim{};
        init_dim_param(&dim);
        optimParam opt{};
        opt.nbProc = nbProc;
        opt.scratchDisk = scratchDisk;
        return fusion_process_sampled_level(w, h, 0, param, 0, levelBuf.data(), dim, opt, T, off,
                                            classPyr.data(), acc.data());
    }
    int16_t cls(int j, size_t sample) const { return classPyr[j * 3 * (size_t)w * h + sample]; }
};

TEST(InteriorLevel, GuideLumaPicksAndMixesTheBracketingClasses) {
    // Grey g gives guide luma (32640 g) >> 15: 0 -> 0, 86 -> 85, 129 -> 128,
    // 255 -> 254, 170 -> 169, 172 -> 171.
    struct Case {
        // o is the share of the lower class, (upper level - luma) / 85. Luma 128 lies between 85
        // and 170, giving 42/85; a luma exactly on a level gives 1, so the upper class drops out.
        int grey, lower, upper;
        float o;
    } cases[] = {{0, 0, 0, 1.0f},           {86, 1, 2, 1.0f},          {129, 1, 2, 42.0f / 85.0f},
                 {255, 2, 3, 1.0f / 85.0f}, {170, 1, 2, 1.0f / 85.0f}, {172, 2, 3, 84.0f / 85.0f}};
    LevelFixture f(6, 1);
    for (size_t i = 0; i < 6; ++i) f.grey(1, i, cases[i].grey);
    ASSERT_EQ(f.run(1), 1);
    for (size_t i = 0; i < 6; ++i) {
        const auto& c = cases[i];
        for (int ch = 0; ch < 3; ++ch) {
            const size_t s = 3 * i + ch;
            const float U = f.cls(c.lower, s), V = f.cls(c.upper, s);
            // The lower term is multiplied in float and the upper one in double, and the sum is
            // truncated. The comparison is exact, so evaluating it in another precision could move
            // a result by one.
            const int want = (int)((double)(U * c.o) + (double)V * (1.0 - (double)c.o));
            EXPECT_EQ(f.acc[s], want) << "grey " << c.grey;
        }
    }
    // 129: 2000 x 42/85 + 3000 x 43/85 is about 2506 (plus the sample ripple).
    EXPECT_NEAR(f.acc[6], 2506, 8);
}

TEST(InteriorLevel, GuideIndexZeroReadsImageZero) {
    LevelFixture f(2, 1);
    f.grey(0, 0, 0);
    f.grey(1, 0, 255);
    // With image 0 as guide, black gives luma 0 and pure class 0. Switching to the white image 1
    // gives luma 254 and a mix near 3988.
    f.param[18] = 0.0f;
    f.run(1);
    EXPECT_EQ(f.acc[0], f.cls(0, 0));
    f.param[18] = 1.0f;
    f.run(1);
    EXPECT_NE(f.acc[0], f.cls(0, 0));
}

// Counts thread starts and lets them through.
std::atomic<int> g_starts{0};
int counting_start(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    ++g_starts;
    return pthread_create(t, a, body, arg);
}

TEST(InteriorLevel, BandsOfAtLeastHundredRowsAndSameBytesForAnyThreads) {
    struct Case {
        // The threads column is the smaller of nbProc and h / 100: 250 rows with nbProc 4 give 2.
        // When that leaves one band, or scratchDisk is set, the caller does the work itself and
        // the count is 0.
        int h, nbProc, scratchDisk, threads;
    } cases[] = {{150, 4, 0, 0}, {450, 4, 0, 4},  {250, 4, 0, 2}, {450, 4, 1, 0},
                 {450, 1, 0, 0}, {1000, 8, 0, 8}, {450, 3, 0, 3}};
    for (const auto& c : cases) {
        LevelFixture ref(9, c.h), f(9, c.h);
        for (size_t i = 0; i < (size_t)9 * c.h; ++i) {
            ref.grey(1, i, (int)((i * 37) % 256));
            f.grey(1, i, (int)((i * 37) % 256));
        }
        ASSERT_EQ(ref.run(1), c.h);
        // Reset for each case, after the single-threaded reference run, so that just the run under
        // test is counted.
        g_starts = 0;
        {
            // The inner block ends the counting scope before the refusing one is set up below, so
            // the two hooks do not overlap.
            tvtest::StarterScope scope(counting_start);
            EXPECT_EQ(f.run(c.nbProc, c.scratchDisk), c.h);
        }
        EXPECT_EQ(g_starts.load(), c.threads) << c.h << " rows, " << c.nbProc;
        EXPECT_EQ(f.acc, ref.acc) << c.h << " rows, " << c.nbProc;

        LevelFixture refused(9, c.h);
        refused.levelBuf = f.levelBuf;
        // When threads cannot be started, the call still has to finish its rows and produce the
        // same samples as the reference.
        tvtest::StarterScope scope(tvtest::refuse_start);
        EXPECT_EQ(refused.run(c.nbProc, c.scratchDisk), c.h);
        EXPECT_EQ(refused.acc, ref.acc);
    }
}

TEST(InteriorLevel, BadArguments) {
    LevelFixture f(2, 2);
    DimParam dim{};
    init_dim_param(&dim);
    optimParam opt{};
    EXPECT_EQ(fusion_process_sampled_level(2, 2, 0, f.param, 0, nullptr, dim, opt, f.T, f.off,
                                           f.classPyr.data(), f.acc.data()),
              -1);
    EXPECT_EQ(fusion_process_sampled_level(2, 2, 0, f.param, 0, f.levelBuf.data(), dim, opt, f.T,
                                           f.off, f.classPyr.data(), nullptr),
              -1);
    // The buffers are all valid in this call, so the sample count is what gets it rejected.
    dim.samplesPerPixel = 1;
    EXPECT_EQ(fusion_process_sampled_level(2, 2, 0, f.param, 0, f.levelBuf.data(), dim, opt, f.T,
                                           f.off, f.classPyr.data(), f.acc.data()),
              -1);
}

// ---- Exact level processing -------------------------------------------------

struct ExactFixture {
    int w, h;
    uint64_t P;
    std::vector<uint8_t> src;       // two full-resolution images
    std::vector<uint16_t> weights;  // level 0 only is read at level 0
    // Starts at 777, a marker that shows which samples a call left alone.
    std::vector<int16_t> acc;
    float param[60] = {};
    DimParam dim{};

    ExactFixture(int w_, int h_)
        : w(w_),
          h(h_),
          P(pyram_len2(w_, h_)),
          src(2 * 3 * (size_t)w_ * h_, 100),
          weights(2 * P, 0),
          acc(3 * P, 777) {
        for (uint64_t i = 0; i < P; ++i) {
            // 20000 + 12767 = 32767, the full weight. The uneven split lets a test tell a swap of
            // the two images from a correct blend.
            weights[i] = 20000;
            weights[P + i] = 12767;
        }
        dim = make_dim_param(w, h, 3, 8, 8, 0, 0);
        // A negative entry 10 turns classes off, which is why run() may leave T, off and cls null
        // by default.
        param[10] = -1.0f;  // no classes
        param[18] = 1.0f;
    }
    int32_t run(int level, int top, const int32_t* T = nullptr, const uint64_t* off = nullptr,
                const int16_t* cls = nullptr) {
        // Level 0: the level buffer is src itself.
        return fusion_process_level(2, w, h, level, top, param, dim, 0, 0, weights.data(),
                                    src.data(), src.data(), 0, T, off, cls, acc.data());
    }
};

TEST(InteriorExactLevel, NeighbourhoodWithoutOtherColoursKeepsTheSum) {
    ExactFixture f(8, 8);
    // The guide is one flat grey, so there is nothing to rebuild and the marker survives. The call
    // still reports 8 rows, both for a detail level and for the top level.
    ASSERT_EQ(f.run(0, 0), 8);
    ASSERT_EQ(f.run(0, 1), 8);
    for (size_t i = 0; i < 3 * 64; ++i) ASSERT_EQ(f.acc[i], 777) << i;
}

TEST(InteriorExactLevel, TopCoefficientBlendsItsPixelWithItsOwnWeights) {
    ExactFixture f(8, 8);
    // One guide pixel of another colour makes every neighbourhood around it
    // hold a far pixel; at level 0 the top coefficient is the pixel's blend.
    const size_t img1 = 3 * 64;
    // Changes the guide at column 3, row 3. Pixels whose neighbourhood reaches it are rebuilt; the
    // corner at (7, 7), four pixels away, is not.
    for (int c = 0; c < 3; ++c) f.src[img1 + 3 * (3 * 8 + 3) + c] = 250;
    // Gives the neighbour a value of its own in image 0. Its expected result, 8112, then differs
    // from that of the plain grey pixels around it, so a blend taken from the wrong pixel would
    // show.
    for (int c = 0; c < 3; ++c) f.src[3 * (2 * 8 + 2) + c] = 40;  // image 0 at (2, 2)
    ASSERT_EQ(f.run(0, 1), 8);
    auto blend = [](int s0, int s1) {
        return (int)((20000LL * 128 * s0 + 12767LL * 128 * s1) >> 15);
    };
    // The blend replaces the marker and is not added to it: 100 and 250 give (20000 * 12800 +
    // 12767 * 32000) >> 15 = 20280.
    EXPECT_EQ(f.acc[3 * (3 * 8 + 3)], blend(100, 250));  // the far pixel itself
    EXPECT_EQ(f.acc[3 * (2 * 8 + 2)], blend(40, 100));   // its neighbour
    EXPECT_EQ(f.acc[3 * (7 * 8 + 7)], 777);              // too far away to see it
}

TEST(InteriorExactLevel, GuideLumaInsideTheClassRangeTakesTheClasses) {
    ExactFixture f(4, 4);
    // A positive entry 10 turns the classes on. The images are flat, so without classes the marker
    // 777 would stay; a changed value proves that the class path ran.
    f.param[10] = 5.625f;
    const int32_t T[4] = {0, 85, 170, 255};
    const uint64_t off[4] = {0, 3 * f.P, 6 * f.P, 9 * f.P};
    std::vector<int16_t> cls(12 * f.P);
    for (int j = 0; j < 4; ++j)
        for (uint64_t i = 0; i < 3 * f.P; ++i) cls[j * 3 * f.P + i] = (int16_t)(1000 * (j + 1));
    // Grey 100 in image 1: luma 99, between classes 1 and 2, o = 71 / 85.
    ASSERT_EQ(f.run(0, 0, T, off, cls.data()), 4);
    const float o = 71.0f / 85.0f;
    // Luma 99 gives o = (170 - 99) / 85, so the result is 3000 * 14/85 + 2000 * 71/85, about
    // 2164.7, truncated to 2164.
    EXPECT_EQ(f.acc[0], (int)(3000.0f * (1 - o) + 2000.0f * o));
}

// A deep level of a thin image: neighbourhoods one pixel wide, reduced to
// one-pixel levels (the buffers must hold every one of them).
TEST(InteriorExactLevel, DeepLevelOfAThinImage) {
    ExactFixture f(3, 40);
    for (size_t i = 0; i < f.src.size(); ++i) f.src[i] = (uint8_t)(i * 29 % 256);
    // The sizes go 3 x 40, 2 x 20, 1 x 10, so level 2 starts at pixel 120 + 40 = 160. The offset
    // is passed in pixels and tripled when indexing acc.
    const uint64_t off2 = tv::interior_level_offset(3, 40, 2);  // level 2 is 1 x 10
    // Holds both images at the size of level 2, ten pixels of three samples each. Unlike at level
    // 0, this buffer is separate from the full-resolution source.
    std::vector<uint8_t> level(2 * 3 * 10, 60);
    ASSERT_EQ(fusion_process_level(2, 1, 10, 2, 0, f.param, f.dim, 0, off2, f.weights.data(),
                                   f.src.data(), level.data(), 0, nullptr, nullptr, nullptr,
                                   f.acc.data()),
              10);
    ASSERT_EQ(fusion_process_level(2, 1, 10, 2, 1, f.param, f.dim, 1, off2, f.weights.data(),
                                   f.src.data(), level.data(), 0, nullptr, nullptr, nullptr,
                                   f.acc.data()),
              10);
    EXPECT_NE(f.acc[3 * off2], 777);  // rebuilt: the neighbourhood holds other colours
}

TEST(InteriorExactLevel, BadArguments) {
    ExactFixture f(4, 4);
    EXPECT_EQ(fusion_process_level(2, 4, 4, 0, 0, f.param, f.dim, 0, 0, nullptr, f.src.data(),
                                   f.src.data(), 0, nullptr, nullptr, nullptr, f.acc.data()),
              -1);
    f.param[10] = 1.0f;  // classes asked for but none given
    EXPECT_EQ(f.run(0, 0), -1);
    // Turns classes off again, so that the next failure comes from the sample count and not from
    // the missing class data.
    f.param[10] = -1.0f;
    f.dim.samplesPerPixel = 1;
    EXPECT_EQ(f.run(0, 0), -1);
}

}  // namespace
