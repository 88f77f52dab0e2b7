// Per-level kernels: what the filter and the sharpening leave alone, the
// level numbers, the reconstruction's weights, and the band split.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "thread_starters.h"
#include "wq_noise.h"

namespace {

// Checks the per-level noise filter on small float images whose results can be worked out by hand
// or compared with a second run. Parameters start at the defaults, are changed slot by slot, and
// become an NrTuning through calcParams, which the kernels then read. A Level owns the image and
// the three buffers of one run; run_set hands them over, the result comes back in the image
// itself, and the work buffer keeps three numbers per pixel. The later tests call the kernels and
// their helpers directly and rebuild the same numbers step by step.
NrTuning tuning(float strength = 1.0f) {
    NoiseReductionParams p;
    nr_def(&p);
    // At strength 1 the noise level of level 0 is expected at 46.4801 * 1.5 = 69.72, and each
    // further level at half of the one before.
    p.slot[0] = 46.4801f * strength;
    NrTuning t;
    calcParams(&p, &t);
    return t;
}

// All four buffers hold w * h pixels of three interleaved floats, with no padding between rows.
struct Level {
    int w, h;
    // image has to stay declared first: members are built in declaration order, and the other
    // three take their length from image.size().
    std::vector<float> image, out, ycc, work;
    Level(int w_, int h_, float v = 0)
        : w(w_),
          h(h_),
          image(size_t(w_) * h_ * 3, v),
          out(image.size()),
          ycc(image.size()),
          work(image.size()) {}
    float* px(int x, int y) { return &image[(size_t(y) * w + x) * 3]; }
};

// The seed is fixed, so two calls with the same arguments give identical levels; the tests rely on
// this to compare separate runs. Values are not clamped to 0..255.
Level noisy(int w, int h, double sigma, unsigned seed = 11) {
    Level l(w, h);
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(100.0f, float(sigma));
    for (float& v : l.image) v = g(rng);
    return l;
}

// rect is left, right, top, bottom with right and bottom exclusive: {2, 38, 2, 38} covers columns
// and rows 2 to 37. The tests stay two pixels off the border, as far as the 5 x 5 neighbourhood
// reaches. The image is overwritten, so copy it first if the input is needed later.
int32_t run_set(Level& l, int level, const int32_t rect[4], int threads, const NrTuning& t) {
    return noiseReduce_set(level, l.w, l.h, rect, 3, threads, 0, l.work.data(), l.out.data(),
                           l.ycc.data(), l.image.data(), &t);
}

TEST(NoiseFilter, DefaultTuningValues) {
    const NrTuning t = tuning();
    const double r = 46.4801 * 1.5;
    EXPECT_FLOAT_EQ(t.highnoiseLevelReduce, 0.8f);
    EXPECT_FLOAT_EQ(t.highlightNRhighThreshold, 237.96f);
    // Slope and intercept describe a line that is 1 at brightness 100 and falls to 0 at 237.96, a
    // span of 137.96.
    EXPECT_FLOAT_EQ(t.highlightNRslope, -1.0f / 137.96f);
    EXPECT_FLOAT_EQ(t.highlightNRintercept, 1.0f + 100.0f / 137.96f);
    EXPECT_FLOAT_EQ(t.lumaMix, 0.7f);
    EXPECT_FLOAT_EQ(t.chromaMix, 1.204229f);
    const double scale[4] = {1, 0.5, 0.25, 0.125};
    for (int n = 0; n < 4; ++n) EXPECT_NEAR(t.levelNoiseLevel[n], r * scale[n], 1e-4) << n;
    EXPECT_FLOAT_EQ(t.levelSharpAmount[0], 0.025f);
    for (int n = 1; n < 4; ++n) EXPECT_FLOAT_EQ(t.levelSharpAmount[n], 0.05f) << n;
    EXPECT_FLOAT_EQ(t.chromaSharpeningAmount, 0.025f);
}

TEST(NoiseFilter, UniformLevelPassesUnchanged) {
    const NrTuning t = tuning();
    // A weighted mean of equal values is that value only up to rounding, hence the tolerance
    // instead of equality.
    for (float v : {0.0f, 37.0f, 100.0f, 201.0f, 255.0f, 37.5f, 0.3f}) {
        Level l(12, 10, v);
        const int32_t rect[4] = {2, 10, 2, 8};
        run_set(l, 0, rect, 1, t);
        for (float s : l.image) ASSERT_NEAR(s, v, 1e-4) << v;
    }
}

TEST(NoiseFilter, IsolatedPixelKeepsItsValue) {
    // Every neighbour lies far beyond T + N in the similarity distance: the
    // mix amount is 0 and the sharpening leaves the pixel too.
    const NrTuning t = tuning();
    Level l(9, 9, 20.0f);
    float* c = l.px(4, 4);
    c[0] = 240;
    c[1] = 10;
    c[2] = 250;
    const int32_t rect[4] = {4, 5, 4, 5};
    // The rectangle holds the single pixel (4, 4). With a mix amount of 0 the blend returns the
    // input exactly, so the checks below can demand equality.
    run_set(l, 0, rect, 1, t);
    EXPECT_EQ(l.px(4, 4)[0], 240.0f);
    EXPECT_EQ(l.px(4, 4)[1], 10.0f);
    EXPECT_EQ(l.px(4, 4)[2], 250.0f);
    EXPECT_EQ(l.work[(4 * 9 + 4) * 3], 0.0f) << "mix amount c";
}

TEST(NoiseFilter, FilterSmoothsNoiseAndRecordsItsAmounts) {
    const NrTuning t = tuning();
    Level l = noisy(40, 40, 4);
    const int32_t rect[4] = {2, 38, 2, 38};
    // run_set replaces the image, so the input is kept here for both comparisons.
    std::vector<float> before = l.image;
    run_set(l, 0, rect, 1, t);
    // Variance of the second channel over the filtered rectangle, as the mean of the squares minus
    // the square of the mean.
    auto var = [&](const std::vector<float>& v) {
        double s = 0, s2 = 0;
        int n = 0;
        for (int y = 2; y < 38; ++y)
            for (int x = 2; x < 38; ++x) {
                const double g = v[(size_t(y) * 40 + x) * 3 + 1];
                s += g;
                s2 += g * g;
                ++n;
            }
        return s2 / n - (s / n) * (s / n);
    };
    // Sigma 4 means a variance near 16, so the filtered one has to end below about 8.
    EXPECT_LT(var(l.image), 0.5 * var(before));
    // Outside the rectangle nothing changes.
    for (int x = 0; x < 40; ++x) EXPECT_EQ(l.image[size_t(x) * 3], before[size_t(x) * 3]);
}

TEST(NoiseFilter, LevelNumbersOutsideOneToThreeTakeLevelZero) {
    NrTuning t = tuning();
    const int32_t rect[4] = {2, 18, 2, 18};
    Level ref = noisy(20, 20, 6);
    run_set(ref, 0, rect, 1, t);
    for (int level : {4, -1}) {
        Level l = noisy(20, 20, 6);
        run_set(l, level, rect, 1, t);
        EXPECT_EQ(l.image, ref.image) << level;
    }
    // Without this check the equalities above would also hold if the level number had no effect at
    // all.
    Level one = noisy(20, 20, 6);
    run_set(one, 1, rect, 1, t);
    EXPECT_NE(one.image, ref.image);
}

TEST(NoiseFilter, ZeroLumaSharpeningStillKeepsTheFilteredLevel) {
    NoiseReductionParams p;
    nr_def(&p);
    p.slot[12] = 0;  // no luma sharpening, chroma sharpening on
    NrTuning t;
    calcParams(&p, &t);
    const int32_t rect[4] = {2, 18, 2, 18};
    Level l = noisy(20, 20, 6);
    const std::vector<float> before = l.image;
    run_set(l, 0, rect, 1, t);
    // If the filtered pixels reached the image only by way of the luma sharpening, it would still
    // equal the input here.
    EXPECT_NE(l.image, before);
}

TEST(NoiseFilter, BandsAndFailedThreadsGiveTheSameLevel) {
    const NrTuning t = tuning();
    const int32_t rect[4] = {2, 29, 2, 23};
    Level ref = noisy(31, 25, 5);
    run_set(ref, 1, rect, 1, t);
    // The rectangle has 21 rows, so 40 asks for more threads than there are rows to share out.
    // Equality is exact: the split into bands must not change a single bit.
    for (int threads : {2, 3, 8, 40}) {
        Level l = noisy(31, 25, 5);
        run_set(l, 1, rect, threads, t);
        EXPECT_EQ(l.image, ref.image) << threads;
    }
    tvtest::StarterScope refuse(tvtest::refuse_start);
    Level l = noisy(31, 25, 5);
    run_set(l, 1, rect, 3, t);
    EXPECT_EQ(l.image, ref.image) << "no thread started";
}

TEST(NoiseFilter, Reconstruction) {
    // From a constant small image every written pixel takes the constant;
    // row 0, column 0, the last row and the last column are not written.
    const int w = 9, h = 7, sw = 5, sh = 4;
    std::vector<float> small(size_t(sw) * sh * 3, 42.0f), guide(size_t(w) * h * 3),
        out(guide.size(), -1.0f);
    std::mt19937 rng(5);
    // The random guide makes the weights differ from pixel to pixel; the constant comes out only
    // if each sum is divided by its total weight.
    for (float& g : guide) g = float(rng() % 256);
    ASSERT_EQ(similarityReconstruct(w, h, 0, small.data(), guide.data(), out.data()), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            EXPECT_FLOAT_EQ(out[(size_t(y) * w + x) * 3], edge ? -1.0f : 42.0f) << x << "," << y;
        }

    // A guide pixel far (> 60) from both horizontal neighbours takes the
    // mean of its two small neighbours; a close one follows its neighbour.
    struct Case {
        float left, centre, right, want;
    };
    // The distance d adds up the three channel differences, and the weight is 1 - (d - 10) / 50,
    // held between 0.01 and 1. In the last case the left has d = 30 and weight 0.6, the right d =
    // 60 and weight 0.01, so the result is 100 * 0.01 / 0.61 = 1.64.
    const Case cases[] = {
        {0, 200, 0, 50.0f},                       // both weights at the floor 0.01
        {100, 100, 250, 100.0f * 0.01f / 1.01f},  // like the left only
        {100, 110, 130, 100.0f * 0.01f / 0.61f},  // left 1 - 20 / 50 (d = 30), right at the floor
    };
    for (const Case& c : cases) {
        std::vector<float> g(size_t(5) * 4 * 3, 0.0f), s(size_t(3) * 2 * 3, 0.0f),
            o(g.size(), 0.0f);
        // Row 2 of the guide: columns 0..2 hold left, centre, right.
        for (int k = 0; k < 3; ++k) {
            g[(2 * 5 + 0) * 3 + k] = c.left;
            g[(2 * 5 + 1) * 3 + k] = c.centre;
            g[(2 * 5 + 2) * 3 + k] = c.right;
            s[(1 * 3 + 0) * 3 + k] = 0.0f;    // small (0, 1)
            s[(1 * 3 + 1) * 3 + k] = 100.0f;  // small (1, 1)
        }
        // Output pixel (1, 2) lies on an even row and an odd column, so it is mixed from small
        // pixels (0, 1) and (1, 1) alone.
        similarityReconstruct(5, 4, 0, s.data(), g.data(), o.data());
        EXPECT_NEAR(o[(2 * 5 + 1) * 3], c.want, 1e-4)
            << c.left << " " << c.centre << " " << c.right;
    }
}

TEST(NoiseFilter, NeighbourHelpersAgreeWithTheKernels) {
    const NrTuning t = tuning(0.3f);
    Level l = noisy(9, 9, 8);
    const int32_t rect[4] = {4, 5, 4, 5};
    // noiseReduce_orig is called directly here, so the YCbCr copy it compares has to be filled
    // beforehand.
    for (int64_t i = 0; i < 81; ++i)
        RGBtoYCbCr(&l.ycc[3 * i], &l.ycc[3 * i + 1], &l.ycc[3 * i + 2], l.image[3 * i],
                   l.image[3 * i + 1], l.image[3 * i + 2]);
    l.out = l.image;
    noiseReduce_orig(0, 9, 0, rect, 3, 0, l.image.data(), l.ycc.data(), l.work.data(), l.out.data(),
                     &t);

    const int c = (4 * 9 + 4) * 3;
    float T, N;
    noiseTransferFunction(&T, &N, l.image[c], l.image[c + 1], l.image[c + 2], NRsimilarityThreshold,
                          t.levelNoiseLevel[0], &t);
    // The work triple of a pixel holds the mix amount, then T, then N.
    EXPECT_EQ(T, l.work[c + 1]);
    EXPECT_EQ(N, l.work[c + 2]);
    const float spatial[5][5] = {{0.1f, 0.3f, 0.5f, 0.3f, 0.1f},
                                 {0.3f, 0.7f, 1.0f, 0.7f, 0.3f},
                                 {0.5f, 1.0f, 0.0f, 1.0f, 0.5f},
                                 {0.3f, 0.7f, 1.0f, 0.7f, 0.3f},
                                 {0.1f, 0.3f, 0.5f, 0.3f, 0.1f}};
    float sum[3] = {0, 0, 0}, S = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (dx || dy)
                zk_NRgetSimilarity(sum, &S, c + (dy * 9 + dx) * 3, l.ycc.data(), l.image.data(),
                                   l.ycc[c], l.ycc[c + 1], l.ycc[c + 2], T, N, 1.0f / N,
                                   spatial[dy + 2][dx + 2]);
    // S is the divisor of the mean below, so a pixel without any similar neighbour would make the
    // comparison meaningless.
    ASSERT_GT(S, 0.0f);
    // The mix grows with the total weight but stays below levelNR: S = 1 gives half of it, S = 3
    // three quarters.
    const float mix = (1.0f - 1.0f / (S + 1.0f)) * t.levelNR[0];
    EXPECT_EQ(l.work[c], mix);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(l.out[c + k], sum[k] / S * mix + l.image[c + k] * (1 - mix), 1e-4) << k;

    // The sharpening's weight: rising to the noise level, falling to 0 at 1.25 N.
    struct Case {
        float d, want;
    };
    for (const Case& k :
         {Case{0, 0}, Case{5, 0.25f}, Case{20, 1}, Case{22.5f, 0.5f}, Case{25, 0}}) {
        // Only one channel differs, so the summed distance is d itself. With N = 20 and a falling
        // stretch of 5, d = 5 gives 5 / 20 = 0.25 and d = 22.5 gives (25 - 22.5) / 5 = 0.5.
        const float px[6] = {0, 0, 0, k.d, 0, 0};
        float acc[3] = {0, 0, 0}, V = 0;
        sharpSimilarityFromSimPixel(acc, &V, 0, 3, px, 20, 5, 0, 0, 0, 1.0f / 20, 1.0f / 5, 1.0f);
        EXPECT_NEAR(V, k.want, 1e-6) << k.d;
        EXPECT_NEAR(acc[0], k.want * k.d, 1e-5) << k.d;
    }
}

TEST(NoiseFilter, EdgeComparisons) {
    // 3 x 3 pixels: the left column black, the others at 100.
    std::vector<float> img(27, 100.0f);
    for (int y = 0; y < 3; ++y)
        for (int k = 0; k < 3; ++k) img[size_t(y * 9 + k)] = 0.0f;
    // Only left/right sees a step that no flanking column explains.
    EXPECT_FLOAT_EQ(edgeSmoothInverseSimSum(9, 3, img.data(), 12, 0, 0), 300.0f);
    // Offsets count floats: 9 and 15 are the left and right neighbours of the centre at 12, 100
    // apart in three channels. The next call puts the centre in place of the left one, and the
    // step is gone.
    EXPECT_FLOAT_EQ(edgeSmoothCompareOpposingPoints(0, 0, 9, 18, 6, 15, 24, img.data()), 300.0f);
    EXPECT_FLOAT_EQ(edgeSmoothCompareOpposingPoints(0, 0, 12, 18, 6, 15, 24, img.data()), 0.0f);
    const std::vector<float> flat(27, 40.0f);
    EXPECT_FLOAT_EQ(edgeSmoothInverseSimSum(9, 3, flat.data(), 12, 0, 75), 0.0f);
    EXPECT_FLOAT_EQ(getDistance(0, 12, img.data()), 300.0f);
    EXPECT_FLOAT_EQ(reconDistanceSimilarity(0, 0, 0, 10, 10, 10), 0.6f);
}

TEST(NoiseFilter, NullPointers) {
    const NrTuning t = tuning();
    // One buffer can serve for all arguments because each call is expected to return before it
    // processes a pixel.
    float buf[300] = {};
    const int32_t rect[4] = {2, 3, 2, 3};
    EXPECT_EQ(noiseReduce_orig(0, 5, 0, rect, 3, 0, buf, buf, buf, buf, nullptr), -1);
    EXPECT_EQ(sharpen_orig(0, 5, 0, nullptr, 3, buf, buf, buf, &t), -1);
    EXPECT_EQ(similarityReconstruct(5, 5, 0, nullptr, buf, buf), -1);
    EXPECT_EQ(noiseReduce_set(0, 5, 5, rect, 3, 1, 0, buf, buf, buf, nullptr, &t), -1);
}

}  // namespace
