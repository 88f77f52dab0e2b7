// Fast bilateral smoothing: kernel shapes, flat and noisy-edge images, the
// plain mode against an independent Gaussian, the mask switch, detail
// layers, 8 and 16 bits, bad arguments, and a real photograph to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_bilateral.h"

namespace {

// The square of this is 0.64 * 3 = 1.92, and the divisor 17.28 that the weight checks below expect
// is nine times that.
const float kS = 0.8f * std::sqrt(3.0f);

// Deterministic noise, independent of rand() which the filter's jitter uses.
struct Lcg {
    uint32_t s;
    explicit Lcg(uint32_t seed) : s(seed) {}
    int next(int range) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every machine and
        // depends on the seed alone.
        s = s * 1664525u + 1013904223u;
        // The shift drops the low 8 bits, which repeat with short periods in a generator of this
        // kind. 24 bits remain, enough for the 65536 values of a 16-bit sample. The result lies in
        // 0..range-1, so range must be above zero.
        return int((s >> 8) % uint32_t(range));
    }
};

// Samples are drawn one after another from a single generator, so the same size and seed give the
// same image. maxv itself can occur, hence maxv + 1 as the range.
template <typename T>
std::vector<T> random_image(int w, int h, int spp, int maxv, uint32_t seed) {
    Lcg g(seed);
    std::vector<T> v(size_t(w) * h * spp);
    for (auto& x : v) x = T(g.next(maxv + 1));
    return v;
}

// Step edge at x = w/2 from lo to hi with uniform noise of +-amp.
std::vector<uint8_t> noisy_step(int w, int h, int lo, int hi, int amp, uint32_t seed) {
    // The draw 0..2*amp is shifted to -amp..amp. The caller keeps lo - amp and hi + amp within
    // 0..255, or the cast to a byte would wrap: 60, 190 and 12 give 48..202. For interleaved
    // pixels callers pass width times samples, so x then counts samples and the edge falls at half
    // that number.
    Lcg g(seed);
    std::vector<uint8_t> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[size_t(y) * w + x] = uint8_t((x < w / 2 ? lo : hi) + g.next(2 * amp + 1) - amp);
    return v;
}

// Gives `out` the size of `in` before the call, so tests may pass an empty vector, and returns the
// status of wq_smooth_bilateral.
int smooth8(int w, int h, int spp, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    out.assign(in.size(), 0);
    return wq_smooth_bilateral(1, w, h, spp, 8, in.data(), out.data());
}

// Asks for the number of entries first, because that number sizes the buffer the second call
// fills. Both calls must get the same arguments. A count of zero or less gives an empty vector and
// no fill.
std::vector<KernelEntry> kernel(int level, const int* hc) {
    const int n = fastSpatialKernelNumEntries(2999, level, hc, kS, 5.0f);
    std::vector<KernelEntry> k(size_t(std::max(n, 0)));
    if (n > 0) makeFastSpatialKernel(2999, level, hc, k.data(), kS, 5.0f);
    return k;
}

TEST(BilateralKernel, PreviewShapesAndWeights) {
    const int a[2] = {6, 6}, b[2] = {13, 13};
    struct Case {
        int level;
        const int* hc;
        // A half-count n gives 2n - 1 samples a side: 6 gives 11 and 121 entries, 13 gives 25 and
        // 625. The width is the span in pixels, (samples - 1) * step + 1: 10 * 6 + 1 = 61 and 24 *
        // 2 + 1 = 49.
        int entries, width;
    } cases[] = {
        {0, a, 121, 11},  // step 1
        {0, b, 625, 25},  // step 1
        {1, a, 121, 61},  // step 6
        {1, b, 625, 49},  // step 2
    };
    // The kernel's jitter draws from rand(), so a fixed seed makes the entries the same on each
    // run.
    std::srand(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " half " << c.hc[0]);
        const auto k = kernel(c.level, c.hc);
        ASSERT_EQ(int(k.size()), c.entries);
        EXPECT_EQ(k.front().xpos, 0);
        EXPECT_EQ(k.front().ypos, 0);
        // First and last entry are opposite corners of the window, so this holds only when neither
        // corner is moved inwards: 60 - 0 + 1 = 61.
        EXPECT_EQ(k.back().xpos - k.front().xpos + 1, c.width);
        // With an odd side the middle of the list is also the middle of the square: entry 121 / 2
        // = 60 is column 5, row 5, which at step 6 is pixel 30 = 61 / 2.
        EXPECT_EQ(k[k.size() / 2].xpos, c.width / 2);
        EXPECT_EQ(k[k.size() / 2].ypos, c.width / 2);
        // Positions count from the window's corner, not from its centre, so wherever an entry is
        // placed it must stay within 0..width-1.
        for (const auto& e : k) {
            EXPECT_GE(e.xpos, 0);
            EXPECT_GE(e.ypos, 0);
            EXPECT_LT(e.xpos, c.width);
            EXPECT_LT(e.ypos, c.width);
        }
    }
    // Level 0 of kernel A: a full 11 x 11 square, x outer, y inner, with
    // weights exp(-(dx^2 + dy^2) / 17.28).
    const auto k = kernel(0, a);
    // Turns an offset of -5..5 from the centre into a list index: (0, 0) is 5 * 11 + 5 = 60.
    auto w = [&](int dx, int dy) { return k[size_t(dx + 5) * 11 + (dy + 5)].weight; };
    EXPECT_FLOAT_EQ(w(0, 0), 1.0f);
    // exp(-1 / 17.28) = 0.944; the next two are exp(-25 / 17.28) = 0.235 and exp(-50 / 17.28) =
    // 0.055.
    EXPECT_NEAR(w(1, 0), 0.944, 0.001);
    EXPECT_NEAR(w(0, -5), 0.235, 0.001);
    EXPECT_NEAR(w(5, 5), 0.055, 0.001);
    // 13 = 1 * 11 + 2, so x = 1 and y = 2. An index with unequal coordinates is needed here: with
    // x as the inner loop it would read 2 and 1.
    EXPECT_EQ(k[13].xpos, 1);
    EXPECT_EQ(k[13].ypos, 2);
}

TEST(BilateralKernel, BadArgumentsGiveNoEntries) {
    const int zero[1] = {0}, six[1] = {6};
    // Each refused call differs in a single argument from the accepted one that ends the group, so
    // a zero can be put down to that argument.
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(2999, 0, 1, nullptr), 0);
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(2999, 0, 1, zero), 0);
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(2999, 0, 0, six), 0);
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(2999, 0, 1, six), 121);
    // An even side length gets the extra centre entry.
    const int two[1] = {2};
    // Half-count 2 gives a side of 2 * 2 - 1 = 3. That is odd and has a centre already, so the
    // count is plain 3 * 3 = 9.
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(2999, 0, 1, two), 9);
    EXPECT_EQ(fastSpatialKernelNumEntriesImpl(4, 0, 2, two), 5);  // 2 x 2 + 1
}

TEST(SmoothImage3x3, BordersCopiedInteriorIntegerMean) {
    const int w = 4, h = 3;
    std::vector<uint8_t> in = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 255};
    // The fill of 99 occurs nowhere in the expected result, so a border sample left unwritten
    // would show.
    std::vector<uint8_t> out(in.size(), 99);
    smoothImage3x3(in.data(), w, h, 1, 8, out.data());
    // The two interior sums are 99 and 340. 99 / 9 is exactly 11, while 340 / 9 = 37.8 must become
    // 37, which tells truncation from rounding.
    const std::vector<uint8_t> expect = {0,
                                         1,
                                         2,
                                         3,
                                         10,
                                         (0 + 1 + 2 + 10 + 11 + 12 + 20 + 21 + 22) / 9,
                                         (1 + 2 + 3 + 11 + 12 + 13 + 21 + 22 + 255) / 9,
                                         13,
                                         20,
                                         21,
                                         22,
                                         255};
    EXPECT_EQ(out, expect);
    std::vector<uint16_t> in16 = {0, 0, 0, 0, 65535, 0, 0, 0, 0};
    std::vector<uint16_t> out16(9);
    smoothImage3x3(in16.data(), 3, 3, 1, 16, out16.data());
    // The largest 16-bit value keeps its ninth, 7281, so the mean must be formed in a type wider
    // than a byte.
    EXPECT_EQ(out16[4], 65535 / 9);
}

struct FlatCase {
    int w, h, spp, bps, value;
};

class FlatImage : public ::testing::TestWithParam<FlatCase> {};

// A weighted mean of equal values can land a hair below the value, and truncation would then turn
// 200 into 199. Comparing whole buffers for equality catches a loss of even one level.
TEST_P(FlatImage, StaysFlatByteForByte) {
    const auto c = GetParam();
    const size_t n = size_t(c.w) * c.h * c.spp;
    ::testing::internal::CaptureStderr();
    // The buffers are passed without their element type, so bps alone says how they are read and
    // the vector type has to match it.
    if (c.bps == 8) {
        std::vector<uint8_t> in(n, uint8_t(c.value)), out(n, 0);
        EXPECT_EQ(wq_smooth_bilateral(1, c.w, c.h, c.spp, 8, in.data(), out.data()), 1);
        EXPECT_EQ(out, in);
    } else {
        std::vector<uint16_t> in(n, uint16_t(c.value)), out(n, 0);
        EXPECT_EQ(wq_smooth_bilateral(1, c.w, c.h, c.spp, 16, in.data(), out.data()), 1);
        EXPECT_EQ(out, in);
    }
    ::testing::internal::GetCapturedStderr();
}

// The values include both range tops, 255 and 65535, and the low value 1. Sizes such as 1 x 1, 2 x
// 7 and 12 x 5 are smaller than an 11 x 11 window in at least one direction, so border handling
// decides their result.
INSTANTIATE_TEST_SUITE_P(Sizes, FlatImage,
                         ::testing::Values(FlatCase{40, 30, 3, 8, 200}, FlatCase{40, 30, 1, 8, 255},
                                           FlatCase{33, 29, 4, 8, 1}, FlatCase{1, 1, 3, 8, 77},
                                           FlatCase{2, 7, 3, 8, 123}, FlatCase{12, 5, 3, 8, 9},
                                           FlatCase{40, 30, 3, 16, 51234},
                                           FlatCase{40, 30, 1, 16, 65535},
                                           FlatCase{3, 3, 3, 16, 1000}));

TEST(WqSmoothBilateral, PrintsItsLine) {
    std::vector<uint8_t> in(8 * 6 * 3, 10), out;
    ::testing::internal::CaptureStderr();
    smooth8(8, 6, 3, in, out);
    // The whole captured text is compared, so the double space and the newline count, and a second
    // line printed anywhere in the call would fail the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wq_smooth_bilateral 8 x 6  - 3  bps: 8\n");
}

TEST(WqSmoothBilateral, BadArguments) {
    // The output starts as all 7, a value the input does not hold, so that a write by a refused
    // call can be seen.
    std::vector<uint8_t> in(16 * 16 * 3, 10), out(16 * 16 * 3, 7);
    struct Case {
        const char* name;
        int w, h, spp, bps;
        bool nullSrc, nullDst;
        // -1 stands for a null pointer or a size or sample count that is not positive, -2 for a
        // bit depth other than the accepted ones.
        int code;
    } cases[] = {
        {"null source", 16, 16, 3, 8, true, false, -1},
        {"null destination", 16, 16, 3, 8, false, true, -1},
        {"zero width", 0, 16, 3, 8, false, false, -1},
        {"negative height", 16, -3, 3, 8, false, false, -1},
        {"zero spp", 16, 16, 0, 8, false, false, -1},
        {"12 bits", 16, 16, 3, 12, false, false, -2},
        {"32 bits", 16, 16, 1, 32, false, false, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(wq_smooth_bilateral(1, c.w, c.h, c.spp, c.bps, c.nullSrc ? nullptr : in.data(),
                                      c.nullDst ? nullptr : out.data()),
                  c.code);
        ::testing::internal::GetCapturedStderr();
        // Both entry points have to answer the same code for the same arguments; the check of
        // `out` below covers the two calls together.
        EXPECT_EQ(smooth_image_color(0, c.w, c.h, c.spp, c.bps, c.nullSrc ? nullptr : in.data(),
                                     c.nullDst ? nullptr : out.data()),
                  c.code);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 7; }));
    }
    // The general filter writes nothing for bad arguments.
    const int zero[1] = {0};
    void* outs[1] = {out.data()};
    // These calls give no status, so the untouched output is the only evidence. In turn they pass
    // a half-count of zero, no levels, and no list of outputs; the last has nowhere to write and
    // shows only that the call returns.
    bilateralFilter(1, 0, 16, 16, 3, 8, 0, 5, 0.8f, 0.1f, in.data(), 3, 8, nullptr, zero, nullptr,
                    nullptr, outs);
    bilateralFilter(0, 0, 16, 16, 3, 8, 0, 5, 0.8f, 0.1f, in.data(), 3, 8, nullptr, nullptr,
                    nullptr, nullptr, outs);
    bilateralFilter(1, 0, 16, 16, 3, 8, 0, 5, 0.8f, 0.1f, in.data(), 3, 8, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 7; }));
}

TEST(WqSmoothBilateral, SmoothImageColorMatches) {
    const auto in = random_image<uint8_t>(37, 23, 3, 255, 5);
    std::vector<uint8_t> a, b(in.size(), 0);
    ::testing::internal::CaptureStderr();
    smooth8(37, 23, 3, in, a);
    ::testing::internal::GetCapturedStderr();
    // Runs the same pixels through the second entry point, whose result has to match the first to
    // the byte.
    EXPECT_EQ(smooth_image_color(0, 37, 23, 3, 8, in.data(), b.data()), 1);
    EXPECT_EQ(a, b);
}

// Works on one-sample pixels over the half-open rectangle x0..x1-1, y0..y1-1, which must not be
// empty because n is a divisor. The result is the root of the mean square minus the squared mean.
double stddev(const std::vector<uint8_t>& img, int w, int x0, int x1, int y0, int y1) {
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double v = img[size_t(y) * w + x];
            s += v, s2 += v * v, ++n;
        }
    const double m = s / n;
    return std::sqrt(s2 / n - m * m);
}

// Distance between the 10 % and 90 % crossings of the row-averaged profile.
double edge_width(const std::vector<uint8_t>& img, int w, int h, double lo, double hi) {
    // Averaging the rows suppresses noise that would otherwise cause false crossings. Four rows at
    // the top and bottom are left out to keep the border's influence away, so h must be above 8.
    std::vector<double> prof(size_t(w), 0.0);
    for (int y = 4; y < h - 4; ++y)
        for (int x = 0; x < w; ++x) prof[x] += img[size_t(y) * w + x];
    for (auto& p : prof) p /= (h - 8);
    // Finds the first rising step through `level` and interpolates between the two columns; -1
    // means there is none. With 60 at column 31 and 190 at column 32, the levels 73 and 177 cross
    // at 31.1 and 31.9, a width of 0.8.
    auto crossing = [&](double level) {
        for (int x = 1; x < w; ++x)
            if (prof[x] >= level && prof[x - 1] < level)
                return x - 1 + (level - prof[x - 1]) / (prof[x] - prof[x - 1]);
        return -1.0;
    };
    return crossing(lo + 0.9 * (hi - lo)) - crossing(lo + 0.1 * (hi - lo));
}

TEST(WqSmoothBilateral, NoisyStepEdgeLosesNoiseKeepsEdge) {
    const int w = 64, h = 48;
    const auto in = noisy_step(w, h, 60, 190, 12, 3);
    std::vector<uint8_t> out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(smooth8(w, h, 1, in, out), 1);
    ::testing::internal::GetCapturedStderr();
    // Noise measured as the standard deviation of each side, away from the
    // edge and the image border.
    for (auto [x0, x1] : {std::pair{4, 24}, std::pair{40, 60}}) {
        const double before = stddev(in, w, x0, x1, 4, h - 4);
        const double after = stddev(out, w, x0, x1, 4, h - 4);
        // Uniform noise of +-12 has a standard deviation of about 7.2, so this confirms that the
        // input is noisy enough for the next check to mean something.
        EXPECT_GT(before, 6.0);
        // A mean of nine independent samples lowers the deviation to about a third by itself.
        // Falling below a third therefore needs smoothing by the bilateral level as well as the 3
        // x 3 pass.
        EXPECT_LT(after, before / 3) << "side " << x0;
    }
    const double wIn = edge_width(in, w, h, 60, 190), wOut = edge_width(out, w, h, 60, 190);
    // The 3 x 3 pass alone takes the width from 0.8 to 2.4 pixels; the
    // bilateral level may add little beyond that.
    std::vector<uint8_t> boxed(in.size());
    smoothImage3x3(in.data(), w, h, 1, 8, boxed.data());
    // The 3 x 3 mean turns the step of 130 into three steps of 43.3, and 104 / 43.3 gives the 2.4
    // pixels. Measuring it on the same noisy input makes it a fair base for the limit.
    const double wBox = edge_width(boxed, w, h, 60, 190);
    EXPECT_LT(wIn, 1.0);
    EXPECT_LT(wOut, wBox + 0.3) << "input " << wIn;
}

TEST(WqSmoothBilateral, IsolatedBlockKeepsItsValue) {
    // A 3 x 3 block 150 levels above its surroundings: its centre keeps
    // nearly its value (only the block enters the 3 x 3 pass there).
    const int w = 40, h = 40;
    std::vector<uint8_t> in(size_t(w) * h, 50), out;
    for (int y = 19; y <= 21; ++y)
        for (int x = 19; x <= 21; ++x) in[size_t(y) * w + x] = 200;
    ::testing::internal::CaptureStderr();
    smooth8(w, h, 1, in, out);
    ::testing::internal::GetCapturedStderr();
    // The 3 x 3 window around (20, 20) covers the block exactly, so the only loss comes from
    // background mixed in by the bilateral level; two levels are allowed for that.
    EXPECT_GE(out[20 * w + 20], 198);
    // Far from the block everything is 50, and there the result must be exact.
    EXPECT_EQ(out[5 * w + 5], 50);
}

// Plain mode: the 11 x 11 Gaussian exp(-(dx^2 + dy^2) / 17.28), normalised,
// over a mirrored border, truncated, then the 3 x 3 pass.
TEST(BilateralFilter, PlainModeIsANormalisedGaussian) {
    const int w = 31, h = 27, spp = 3;
    const auto in = random_image<uint8_t>(w, h, spp, 255, 11);
    // Reflects about the edge sample without repeating it: -1 becomes 1 and n becomes n - 2. One
    // reflection is enough because the offset of 5 is smaller than either side of the image.
    auto mirror = [](int i, int n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
        return i;
    };
    double norm = 0;
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) norm += std::exp(-(dx * dx + dy * dy) / 17.28);
    // The Gaussian result is cut to bytes before the 3 x 3 mean, since that pass works on stored
    // samples; keeping fractions between the two would give other values.
    std::vector<uint8_t> gauss(in.size()), expect(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                double s = 0;
                for (int dy = -5; dy <= 5; ++dy)
                    for (int dx = -5; dx <= 5; ++dx)
                        s += std::exp(-(dx * dx + dy * dy) / 17.28) / norm *
                             in[(size_t(mirror(y + dy, h)) * w + mirror(x + dx, w)) * spp + c];
                // The small addition keeps a sum such as 199.9999999, which is 200 but for
                // rounding error, from being cut to 199.
                gauss[(size_t(y) * w + x) * spp + c] = uint8_t(s + 1e-6);
            }
    smoothImage3x3(gauss.data(), w, h, spp, 8, expect.data());
    std::vector<uint8_t> out(in.size(), 0);
    void* outs[1] = {out.data()};
    // The second argument, 1 here and 0 in the other tests, selects the plain mode, in which
    // differences between pixel values do not affect the weights.
    bilateralFilter(1, 1, w, h, spp, 8, 0, 5, 0.8f, 0.1f, in.data(), spp, 8, nullptr, nullptr,
                    nullptr, nullptr, outs);
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - expect[i]));
    EXPECT_LE(worst, 1);  // truncation of sums that agree to float precision
}

TEST(BilateralFilter, SixteenBitsTracksEightBits) {
    const int w = 48, h = 32, spp = 3;
    const auto in8 = noisy_step(w * spp, h, 40, 210, 20, 9);
    std::vector<uint16_t> in16(in8.size()), out16(in8.size());
    // 257 = 65535 / 255, so 0 and 255 map exactly to the ends of the 16-bit range, and dividing by
    // 257 below leads back to byte levels.
    for (size_t i = 0; i < in8.size(); ++i) in16[i] = uint16_t(in8[i] * 257);
    std::vector<uint8_t> out8;
    ::testing::internal::CaptureStderr();
    smooth8(w, h, spp, in8, out8);
    ASSERT_EQ(wq_smooth_bilateral(1, w, h, spp, 16, in16.data(), out16.data()), 1);
    ::testing::internal::GetCapturedStderr();
    int worst = 0;
    for (size_t i = 0; i < out8.size(); ++i)
        worst = std::max(worst, std::abs(int(std::lround(out16[i] / 257.0)) - out8[i]));
    // Byte results are truncated to whole levels, while 16-bit results carry steps 257 times finer
    // through both passes, so the two may drift slightly apart.
    EXPECT_LE(worst, 2);
}

TEST(BilateralFilter, DetailLayers) {
    const int w = 30, h = 20, spp = 3;
    const auto in = random_image<uint8_t>(w, h, spp, 255, 21);
    std::vector<uint8_t> out(in.size()), det(in.size());
    void* outs[1] = {out.data()};
    void* dets[1] = {det.data()};
    // The list of detail buffers comes before the list of outputs in the call. Each list holds one
    // pointer per level, and the tests that want no details pass null.
    bilateralFilter(1, 0, w, h, spp, 8, 0, 5, 0.8f, 0.1f, in.data(), spp, 8, nullptr, nullptr,
                    nullptr, dets, outs);
    // The detail is input minus output around the middle value: 200 smoothed to 150 is stored as
    // 178. Differences outside the range are clamped, so 10 smoothed to 150 gives 0 rather than a
    // wrapped byte.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(det[i], std::clamp(int(in[i]) - int(out[i]) + 128, 0, 255)) << i;
    // 16 bits, flat: detail 32768 everywhere.
    std::vector<uint16_t> f16(size_t(w) * h, 4000), o16(f16.size()), d16(f16.size());
    void* outs16[1] = {o16.data()};
    void* dets16[1] = {d16.data()};
    bilateralFilter(1, 0, w, h, 1, 16, 0, 5, 0.8f, 0.1f, f16.data(), 1, 16, nullptr, nullptr,
                    nullptr, dets16, outs16);
    EXPECT_TRUE(std::all_of(d16.begin(), d16.end(), [](uint16_t v) { return v == 32768; }));
}

// Two levels over a noisy edge with masks of one value everywhere.
class MaskSwitch : public ::testing::Test {
  protected:
    static constexpr int w = 40, h = 34;
    std::vector<uint8_t> in = noisy_step(w * 3, h, 50, 180, 25, 17);
    // Runs two levels and returns the output of the second; the first is copied to `l1` when asked
    // for. `hcA` holds one half-count per level for kernel A, or is null for the defaults.
    std::vector<uint8_t> run(const unsigned char* mask, const int* hcA, std::vector<uint8_t>* l1) {
        std::vector<uint8_t> o1(in.size()), o2(in.size());
        void* outs[2] = {o1.data(), o2.data()};
        // The kernels' jitter takes its numbers from rand(), so each run has to start at the same
        // seed; otherwise results compared byte for byte could differ for that reason alone.
        std::srand(7);
        bilateralFilter(2, 0, w, h, 3, 8, 0, 5, 0.8f, 0.1f, in.data(), 3, 8, mask, hcA, nullptr,
                        nullptr, outs);
        if (l1) *l1 = o1;
        return o2;
    }
};

TEST_F(MaskSwitch, ZeroKeepsHigherLevelsWideByteSelectsKernelB) {
    std::vector<uint8_t> l1Plain, l1;
    const auto plain = run(nullptr, nullptr, &l1Plain);

    // Mask 0: level 2 leaves level 1's output before its 3 x 3 pass; level 1
    // ignores the mask.
    std::vector<unsigned char> m(size_t(w) * h, 0);
    const auto kept = run(m.data(), nullptr, &l1);
    EXPECT_EQ(l1, l1Plain);
    std::vector<uint8_t> boxed(l1.size());
    // Only the bilateral step is skipped at level 2. Its 3 x 3 pass still runs, so the expected
    // image is level 1's output averaged once more.
    smoothImage3x3(l1.data(), w, h, 3, 8, boxed.data());
    EXPECT_EQ(kept, boxed);

    // Mask 1..9: kernel A, as without a mask.
    std::fill(m.begin(), m.end(), 5);
    EXPECT_EQ(run(m.data(), nullptr, nullptr), plain);

    // Mask above 200: kernel B everywhere, the same as kernel A given B's
    // half-count at level 2.
    std::fill(m.begin(), m.end(), 255);
    // Only the second count is widened, because level 1 ignores the mask and stays at 6 in the run
    // this is compared with.
    const int wideA[2] = {6, 13};
    const auto wide = run(m.data(), nullptr, nullptr);
    EXPECT_EQ(wide, run(nullptr, wideA, nullptr));
    // Without this the equality above could hold merely because both kernels gave the same
    // picture.
    EXPECT_NE(wide, plain);

    // Mask 100: kernel B on the lattice x + y divisible by 20 / 5 = 4 only.
    std::fill(m.begin(), m.end(), 100);
    const auto lattice = run(m.data(), nullptr, nullptr);
    // One pixel in four lies on the lattice, so the result must differ both from kernel A
    // everywhere and from kernel B everywhere.
    EXPECT_NE(lattice, plain);
    EXPECT_NE(lattice, wide);

    // 16-bit data ignore the mask.
    std::vector<uint16_t> in16(in.size()), a(in.size()), b(in.size()), a1(in.size()), b1(in.size());
    for (size_t i = 0; i < in.size(); ++i) in16[i] = uint16_t(in[i] * 257);
    void* oa[2] = {a1.data(), a.data()};
    void* ob[2] = {b1.data(), b.data()};
    // Zero is the telling value here: if it counted, level 2 would keep level 1's output instead
    // of filtering it.
    std::fill(m.begin(), m.end(), 0);
    std::srand(7);
    bilateralFilter(2, 0, w, h, 3, 16, 0, 5, 0.8f, 0.1f, in16.data(), 3, 16, m.data(), nullptr,
                    nullptr, nullptr, oa);
    std::srand(7);
    bilateralFilter(2, 0, w, h, 3, 16, 0, 5, 0.8f, 0.1f, in16.data(), 3, 16, nullptr, nullptr,
                    nullptr, nullptr, ob);
    EXPECT_EQ(a, b);
}

TEST(BilateralVisual, RealPhotograph) {
    TV_REQUIRE_TESTDATA();
    const auto path = tvtest::shared_testdata() / "jpeg" / "nikon_p6000_gps.jpg";
    tvtest::Image8 img;
    ASSERT_TRUE(tvtest::decode_jpeg(path, img, 1)) << path;
    std::vector<uint8_t> out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(smooth8(img.width, img.height, 3, img.px, out), 1);
    ::testing::internal::GetCapturedStderr();
    // Smoothing lowers the mean absolute difference between horizontal
    // neighbours, and the mean brightness stays put.
    auto roughness = [&](const std::vector<uint8_t>& p) {
        // Samples three apart belong to the same channel of neighbouring pixels. Rows follow each
        // other without a gap, so the end of one row is also compared with the start of the next,
        // in input and output alike.
        double s = 0, sum = 0;
        for (size_t i = 3; i < p.size(); ++i) s += std::abs(p[i] - p[i - 3]), sum += p[i];
        return std::pair{s / p.size(), sum / p.size()};
    };
    const auto [rIn, mIn] = roughness(img.px);
    const auto [rOut, mOut] = roughness(out);
    EXPECT_LT(rOut, rIn * 0.8);
    EXPECT_NEAR(mOut, mIn, 1.5);
    tvtest::TempDir tmp;
    tvtest::save_png("bilateral_before", img.width, img.height, 3, img.px.data(), tmp);
    tvtest::save_png("bilateral_after", img.width, img.height, 3, out.data(), tmp);
}

}  // namespace

namespace {

// fusion2f reads a padded image and the same image in strip form alike.
TEST(Fusion2f, StripFormMatchesPaddedForm) {
    const int w = 9, h = 7, spp = 3, bw = 5;
    const auto img = random_image<uint8_t>(w, h, spp, 255, 31);
    // A border of 5 is just enough for an 11 x 11 window centred on an edge pixel. The padded
    // image is then 19 x 17 pixels.
    const int pw = w + 2 * bw;
    auto mirror = [](int i, int n) {
        while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
        // The loop needs n of at least 2; with n = 1 it would swing between -1 and 1 for ever.
        return i;
    };
    auto px = [&](int x, int y, int c) {
        return img[(size_t(mirror(y, h)) * w + mirror(x, w)) * spp + c];
    };
    std::vector<uint8_t> padded(size_t(pw) * (h + 2 * bw) * spp);
    // The top and bottom strips span the full padded width and so hold the corners; the left and
    // right strips cover the h image rows only and are bw pixels wide.
    std::vector<uint8_t> top(size_t(pw) * bw * spp), bottom(top.size()), left(size_t(h) * bw * spp),
        right(left.size());
    for (int y = -bw; y < h + bw; ++y)
        for (int x = -bw; x < w + bw; ++x)
            for (int c = 0; c < spp; ++c) {
                const uint8_t v = px(x, y, c);
                // Each position goes into the padded image and, if it lies outside the picture,
                // into exactly one strip as well. The tests on y come first, so corners land in
                // top or bottom. At y = 0, x = -2 is column 3 of the left strip and x = w + 1 is
                // column 1 of the right one.
                padded[(size_t(y + bw) * pw + x + bw) * spp + c] = v;
                if (y < 0)
                    top[(size_t(y + bw) * pw + x + bw) * spp + c] = v;
                else if (y >= h)
                    bottom[(size_t(y - h) * pw + x + bw) * spp + c] = v;
                else if (x < 0)
                    left[(size_t(y) * bw + x + bw) * spp + c] = v;
                else if (x >= w)
                    right[(size_t(y) * bw + x - w) * spp + c] = v;
            }
    // The fourth field tells the forms apart: 1 for one padded buffer, 0 for the bare image with
    // four strips. The row stride given to fusion2f has to match, pw * spp for the first and w *
    // spp for the second.
    PaddedImage full{img.data(), padded.data(), bw, 1, nullptr, nullptr, nullptr, nullptr};
    PaddedImage strips{img.data(),  const_cast<uint8_t*>(img.data()),
                       bw,          0,
                       top.data(),  bottom.data(),
                       left.data(), right.data()};
    // imageData: strip addresses, and null for the padded form.
    for (int y = -bw; y < h + bw; ++y)
        for (int x = -bw; x < w + bw; ++x) {
            const auto* p =
                static_cast<const uint8_t*>(imageData(w, h, spp, 8, w * spp, &strips, x, y));
            ASSERT_NE(p, nullptr);
            // Reading the third sample shows that the address is that of the pixel's first sample,
            // and not merely of some equal value nearby.
            EXPECT_EQ(p[2], px(x, y, 2)) << x << "," << y;
        }
    EXPECT_EQ(imageData(w, h, spp, 8, w * spp, &full, 0, 0), nullptr);
    // The last border column is w + bw - 1 = 13, so 14 is the first position outside the strips.
    EXPECT_EQ(imageData(w, h, spp, 8, w * spp, &strips, w + bw, 0), nullptr);

    std::vector<float> range(256);
    // Weight by absolute difference of byte values: 1 for equal samples, and for a difference of
    // 51, a fifth of the range, exp(-0.04 / 0.01) = 0.018.
    for (int i = 0; i < 256; ++i) range[i] = float(std::exp(-std::pow(i / 255.0, 2) / 0.01));
    const int a[1] = {6};
    const auto k = kernel(0, a);
    std::vector<KernelEntry> w1(k.size()), w2(k.size());
    for (auto [x, y] : {std::pair{0, 0}, std::pair{4, 3}, std::pair{8, 6}}) {
        // The three centres are the first, a middle and the last pixel, so the window reaches
        // across the top left border, over the inside, and across the bottom right border.
        fusion2f(w, h, spp, 8, pw * spp, &full, range.data(), x, y, 11, int(k.size()), k.data(),
                 w1.data());
        fusion2f(w, h, spp, 8, w * spp, &strips, range.data(), x, y, 11, int(k.size()), k.data(),
                 w2.data());
        double sum = 0;
        for (size_t i = 0; i < k.size(); ++i) {
            EXPECT_FLOAT_EQ(w1[i].weight, w2[i].weight);
            EXPECT_EQ(w1[i].xpos, k[i].xpos);
            sum += w1[i].weight;
        }
        // The weights come back already normalised, so a caller can add up the weighted samples
        // without dividing.
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // The centre pixel's own weight is the largest.
        EXPECT_EQ(std::max_element(w1.begin(), w1.end(),
                                   [](auto& p, auto& q) { return p.weight < q.weight; }) -
                      w1.begin(),
                  int(k.size()) / 2);
    }
    // A window wider than the border is refused (work untouched).
    std::fill(w1.begin(), w1.end(), KernelEntry{0, 0, -1.0f});
    // A window of 13 reaches 6 pixels from its centre, one more than the border holds. The -1 put
    // in beforehand cannot be a real weight, so finding it again proves that nothing was written.
    fusion2f(w, h, spp, 8, pw * spp, &full, range.data(), 0, 0, 13, int(k.size()), k.data(),
             w1.data());
    EXPECT_EQ(w1[0].weight, -1.0f);
}

}  // namespace

namespace {

// Three levels on images smaller than every kernel, with mask and detail
// layers: each level's detail is its input minus its output, and flat
// images stay flat at every level.
TEST(BilateralFilter, ChainOfLevelsOnSmallImages) {
    struct Case {
        int w, h, spp, bps;
    } cases[] = {{1, 1, 3, 8}, {5, 4, 3, 8}, {30, 2, 1, 8}, {7, 9, 4, 16}, {2, 31, 3, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " spp " << c.spp << " bps " << c.bps);
        const size_t n = size_t(c.w) * c.h * c.spp;
        // 255 and 128 for 8 bits, 65535 and 32768 for 16 bits; `mid` is what a detail layer holds
        // where input and output agree.
        const int maxv = (1 << c.bps) - 1, mid = (maxv + 1) / 2;
        std::vector<unsigned char> mask(size_t(c.w) * c.h);
        // Gives 0, 37, 74 and so on up to 222, then wraps to 3, so neighbouring pixels of one
        // image take different paths through the mask. The 1 x 1 image sees only the value 0.
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = (unsigned char)(i * 37 % 256);
        for (bool flat : {false, true}) {
            std::vector<uint16_t> in16 = flat ? std::vector<uint16_t>(n, uint16_t(maxv / 3))
                                              : random_image<uint16_t>(c.w, c.h, c.spp, maxv, 41);
            std::vector<std::vector<uint16_t>> o16(3, std::vector<uint16_t>(n)),
                d16(3, std::vector<uint16_t>(n));
            std::vector<std::vector<uint8_t>> o8(3, std::vector<uint8_t>(n)),
                d8(3, std::vector<uint8_t>(n));
            // For the 8-bit cases no value is above 255, so the narrowing loses nothing; in the
            // 16-bit cases this copy is not read.
            std::vector<uint8_t> in8(in16.begin(), in16.end());
            void* outs[3];
            void* dets[3];
            for (int l = 0; l < 3; ++l) {
                // Buffers of both types exist for each level, and bps picks the set that the
                // filter writes and the checks below read.
                outs[l] = c.bps == 8 ? (void*)o8[l].data() : (void*)o16[l].data();
                dets[l] = c.bps == 8 ? (void*)d8[l].data() : (void*)d16[l].data();
            }
            std::srand(3);
            bilateralFilter(3, 0, c.w, c.h, c.spp, c.bps, 0, 5, 0.8f, 0.1f,
                            c.bps == 8 ? (const void*)in8.data() : (const void*)in16.data(), c.spp,
                            c.bps, mask.data(), nullptr, nullptr, dets, outs);
            for (int l = 0; l < 3; ++l)
                for (size_t i = 0; i < n; ++i) {
                    // Each level filters the output of the level before it, so that output, not
                    // the original image, is the base of its detail.
                    const int in = l == 0 ? (c.bps == 8 ? in8[i] : in16[i])
                                          : (c.bps == 8 ? o8[l - 1][i] : o16[l - 1][i]);
                    const int out = c.bps == 8 ? o8[l][i] : o16[l][i];
                    const int det = c.bps == 8 ? d8[l][i] : d16[l][i];
                    ASSERT_EQ(det, std::clamp(in - out + mid, 0, maxv)) << "level " << l;
                    if (flat) {
                        // The value, 85 or 21845, must survive all three levels unchanged whatever
                        // the mask says; a loss of one unit in a level would be passed on to the
                        // next.
                        ASSERT_EQ(out, maxv / 3) << "level " << l;
                    }
                }
        }
    }
}

}  // namespace
