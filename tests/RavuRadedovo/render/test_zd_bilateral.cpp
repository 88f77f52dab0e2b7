// Bilateral base/detail split: constant and step images, wrapping, tiny
// images, and values the grid must keep inside itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "zd_bilateral.h"
#include "zd_exceptions.h"

using namespace ZiDezavo;

namespace {

// Runs the filter without cancelling and returns its output. The output starts at -12345, far from
// any expected level, so a pixel the filter skips fails the callers' comparisons.
std::vector<float> Filter(std::vector<float> in, int w, int h, float sigmaS, float sigmaR, float mn,
                          float mx, float blur = 0.0f, bool wrap = false) {
    std::vector<float> out(in.size(), -12345.0f);
    bool cancel = false, cancelled = false;
    cBilateral::Filter_Fast(&cancel, &cancelled, in.data(), out.data(), w, h, sigmaS, sigmaR, mn,
                            mx, blur, wrap);
    EXPECT_FALSE(cancelled);
    return out;
}

}  // namespace

// Minimum and maximum are equal here, so the value range has zero width and the grid must still
// form.
TEST(ZdBilateral, ConstantImagesStayConstant) {
    const struct {
        // Single columns, rows and pixels, a spatial scale far below one pixel, and one of 40 that
        // dwarfs a 7 x 5 image.
        int w, h;
        float sigmaS;
    } sizes[] = {{64, 48, 1.6f}, {1, 30, 0.75f}, {30, 1, 0.75f}, {1, 1, 0.025f}, {7, 5, 40.0f}};
    for (const auto& s : sizes) {
        const std::vector<float> out = Filter(std::vector<float>(size_t(s.w) * s.h, -1.7f), s.w,
                                              s.h, s.sigmaS, 0.4f, -1.7f, -1.7f, 1.0f);
        for (float v : out) ASSERT_NEAR(v, -1.7f, 1e-5) << s.w << "x" << s.h;
    }
}

TEST(ZdBilateral, StepEdgeIsKeptAndNoiseSmoothed) {
    const int w = 120, h = 40;
    // The pattern takes the values -0.04 to 0.04 in steps of 0.02, which is why the range passed
    // below is -0.04 to 3.04. Any five neighbours in a row average to zero, so smoothing should
    // approach the plain level.
    std::vector<float> in(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in[size_t(y) * w + x] =
                (x < w / 2 ? 0.0f : 3.0f) + (((x * 7 + y * 13) % 5) - 2) * 0.02f;
    // The step of 3.0 is 7.5 times the range scale of 0.4, so the two sides should hardly mix.
    const std::vector<float> out = Filter(in, w, h, 3.0f, 0.4f, -0.04f, 3.04f);
    for (int y = 0; y < h; ++y) {
        // Both sides of the step keep their level right up to the edge.
        EXPECT_NEAR(out[size_t(y) * w + w / 2 - 1], 0.0f, 0.05f);
        EXPECT_NEAR(out[size_t(y) * w + w / 2], 3.0f, 0.05f);
    }
    // Row 20, columns 0 to 49, on the side whose level is 0, so absolute values are deviations.
    // The input averages 0.024 per pixel, 1.2 in total, which limits the output to about 0.36.
    double noiseIn = 0, noiseOut = 0;
    for (int x = 0; x < w / 2 - 10; ++x) {
        noiseIn += std::fabs(in[size_t(20) * w + x]);
        noiseOut += std::fabs(out[size_t(20) * w + x]);
    }
    EXPECT_LT(noiseOut, noiseIn * 0.3);
}

// Values outside [min, max], NaN and infinities, and a spatial scale wider than
// the image, all stay inside the grid (AddressSanitizer checks the bounds).
TEST(ZdBilateral, GridIndicesAreClamped) {
    const int w = 16, h = 9;
    std::vector<float> in(size_t(w) * h, 0.5f);
    // Finite outliers: their outputs must still be finite, unlike those of the three values below.
    in[3] = 50.0f;
    in[17] = -50.0f;
    in[40] = std::nanf("");
    in[41] = std::numeric_limits<float>::infinity();
    in[42] = -std::numeric_limits<float>::infinity();
    for (bool wrap : {false, true}) {
        for (float sigmaS : {0.4f, 30.0f, 1000.0f}) {
            const std::vector<float> out = Filter(in, w, h, sigmaS, 0.2f, 0.0f, 1.0f, 0.5f, wrap);
            for (size_t i = 0; i < out.size(); ++i) {
                // Pixels whose own input is NaN or infinite may give anything; every other pixel
                // must stay finite.
                if (i == 40 || i == 41 || i == 42) continue;
                ASSERT_TRUE(std::isfinite(out[i])) << i << " wrap " << wrap << " s " << sigmaS;
            }
            // Row 6, column 4, away from the odd values: they must not pull an ordinary pixel off
            // its level.
            EXPECT_NEAR(out[100], 0.5f, 0.2f);
        }
    }
}

TEST(ZdBilateral, WrappingCarriesTheLeftEdgeToTheRight) {
    const int w = 80, h = 10;
    std::vector<float> in(size_t(w) * h, 0.0f);
    // Only columns 0 and 1 are bright.
    for (int y = 0; y < h; ++y) in[size_t(y) * w] = in[size_t(y) * w + 1] = 1.0f;
    // A range scale of 2.0 exceeds the whole 0 to 1 range, so brightness hardly separates the
    // pixels and distance decides the result.
    const std::vector<float> plain = Filter(in, w, h, 4.0f, 2.0f, 0.0f, 1.0f);
    const std::vector<float> wrapped = Filter(in, w, h, 4.0f, 2.0f, 0.0f, 1.0f, 0.0f, true);
    // The last column of row 5. It is 78 pixels, over 19 spatial scales, from the bright columns,
    // but directly beside them when the image wraps.
    const size_t right = size_t(5) * w + w - 1;
    EXPECT_GT(wrapped[right], plain[right] + 0.02f);
    // Wrapping must not cost the bright columns their influence on their ordinary neighbours.
    EXPECT_GT(wrapped[size_t(5) * w + 2], 0.02f);
    EXPECT_NEAR(plain[right], 0.0f, 1e-3);
}

TEST(ZdBilateral, CancelLeavesTheOutputUnwritten) {
    std::vector<float> in(100, 1.0f), out(100, -3.0f);
    // The request is set before the call, so the filter has to notice it before writing any
    // result.
    bool cancel = true, cancelled = false;
    cBilateral::Filter_Fast(&cancel, &cancelled, in.data(), out.data(), 10, 10, 1.0f, 0.2f, 1.0f,
                            1.0f, 0.0f, false);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(out[55], -3.0f);
}

TEST(ZdBilateral, RefusesScalesThatCannotFormAGrid) {
    std::vector<float> in(100, 1.0f), out(100);
    bool cancel = false, cancelled = false;
    // NaN needs its own case because it passes a plain `<= 0` test. Each bad value is tried as the
    // spatial and then as the range scale, with the other one valid.
    for (float bad : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(cBilateral::Filter_Fast(&cancel, &cancelled, in.data(), out.data(), 10, 10,
                                             bad, 0.2f, 0.0f, 1.0f, 0.0f, false),
                     cArgumentException);
        EXPECT_THROW(cBilateral::Filter_Fast(&cancel, &cancelled, in.data(), out.data(), 10, 10,
                                             1.0f, bad, 0.0f, 1.0f, 0.0f, false),
                     cArgumentException);
    }
    // A NaN limit leaves the value range undefined even when both scales are good.
    EXPECT_THROW(cBilateral::Filter_Fast(&cancel, &cancelled, in.data(), out.data(), 10, 10, 1.0f,
                                         0.2f, 0.0f, std::nanf(""), 0.0f, false),
                 cArgumentException);
    EXPECT_THROW(cBilateral::Filter_Fast(&cancel, &cancelled, nullptr, out.data(), 10, 10, 1.0f,
                                         0.2f, 0.0f, 1.0f, 0.0f, false),
                 cArgumentNullException);
}

TEST(ZdBilateral, FastGaussianBlur) {
    const int w = 41, h = 31;
    std::vector<float> img(size_t(w) * h, 0.0f), out(img.size());
    // A unit impulse at the centre, so the output is the blur kernel itself.
    img[size_t(15) * w + 20] = 1.0f;
    cBilateral::FastGaussianBlur(img.data(), out.data(), w, h, 3.0f);
    double sum = 0;
    for (float v : out) sum += v;
    // The nearest edge is 15 pixels away, five sigmas, so almost no weight is lost there.
    EXPECT_NEAR(sum, 1.0, 1e-4);  // the impulse stays away from the edges
    EXPECT_NEAR(out[size_t(15) * w + 17], out[size_t(15) * w + 23], 1e-6);  // symmetric
    EXPECT_NEAR(out[size_t(12) * w + 20], out[size_t(15) * w + 17], 1e-6);  // isotropic
    EXPECT_GT(out[size_t(15) * w + 20], out[size_t(15) * w + 17]);

    // In place; sigma 0 copies; a constant stays constant up to the edges.
    std::vector<float> c(size_t(w) * h, 2.5f);
    // Source and destination are the same buffer. If samples beyond the border counted as zero,
    // the edge pixels would fall below 2.5.
    cBilateral::FastGaussianBlur(c.data(), c.data(), w, h, 0.7f);
    for (float v : c) ASSERT_NEAR(v, 2.5f, 1e-5);
    cBilateral::FastGaussianBlur(img.data(), out.data(), w, h, 0.0f);
    // An exact comparison: the copy must also replace the earlier blur still held in `out`.
    EXPECT_EQ(out, img);
}
