// Chromatic-aberration correction: the radial model fit against green, the
// resampling through a field, and the correction of 8-bit, 16-bit and RGBE
// images whose red and blue are scaled radially against green.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "image_files.h"
#include "rgbe_rows.h"
#include "test_support.h"
#include "wq_ca.h"
#include "wq_rgbe.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A checkerboard of soft-edged squares (period 16 pixels) in 0..1.
double pattern(double x, double y) {
    const double v = 0.5 + 2.0 * std::sin(2.0 * kPi * x / 16.0) * std::sin(2.0 * kPi * y / 16.0);
    return std::clamp(v, 0.0, 1.0);
}

// The model's centre: grid node (5, 5).
struct Centre {
    double x, y;
};
Centre centre(int w, int h) {
    return {5.0 * ((w - 1) / 9), 5.0 * ((h - 1) / 9)};
}

// An image whose channel c shows the pattern magnified by scale[c] about the
// model's centre, as levels in 50..230 (on the 8-bit scale).
struct Scene {
    int w, h;
    double scale[3];
    double level(int c, int x, int y) const {
        const Centre o = centre(w, h);
        return 50.0 + 180.0 * pattern(o.x + (x - o.x) / scale[c], o.y + (y - o.y) / scale[c]);
    }
};

struct Image {
    int bits = 8, w = 0, h = 0, stride = 0;  // stride in bytes (ignored for 32)
    std::vector<uint8_t> bytes;
    // The destination the correction needs: 4 bytes a pixel at least.
    std::vector<uint8_t> make_dst() const {
        return std::vector<uint8_t>(std::max<size_t>(bytes.size(), size_t(4) * w * h), 0);
    }
    // Channel c at (x, y) on the 8-bit scale.
    double at(int c, int x, int y, const std::vector<uint8_t>& b) const {
        if (bits == 8) return b[size_t(y) * stride + 3 * x + c];
        if (bits == 16) {
            uint16_t v;
            std::memcpy(&v, &b[size_t(y) * stride + 2 * (3 * x + c)], 2);
            return v / 256.0;
        }
        return tvtest::rgbe_value(b, w, x, y, c) * 64.0;
    }
};

Image render(const Scene& s, int bits) {
    Image img;
    img.bits = bits;
    img.w = s.w;
    img.h = s.h;
    if (bits == 32) {
        std::vector<float> f(size_t(3) * s.w * s.h);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
                for (int c = 0; c < 3; ++c)
                    f[(size_t(y) * s.w + x) * 3 + c] = float(s.level(c, x, y) / 64.0);
        img.bytes.resize(size_t(4) * s.w * s.h);
        float mn, mx, mean;
        EXPECT_EQ(fbuf2rgbe(s.w, s.h, 3, &mn, &mx, &mean, f.data(), img.bytes.data()), s.h);
        img.stride = 4 * s.w;
        return img;
    }
    img.stride = 3 * s.w * (bits / 8);
    img.bytes.resize(size_t(img.stride) * s.h);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = s.level(c, x, y);
                if (bits == 8) {
                    img.bytes[size_t(y) * img.stride + 3 * x + c] = uint8_t(std::lround(v));
                } else {
                    const uint16_t q = uint16_t(std::lround(v * 256.0));
                    std::memcpy(&img.bytes[size_t(y) * img.stride + 2 * (3 * x + c)], &q, 2);
                }
            }
    return img;
}

int32_t correct(const Image& img, std::vector<uint8_t>& dst, float* work = nullptr, int mode = 0) {
    return ca_correct(img.w, img.h, img.stride, img.bits, work, img.bytes.data(), mode, dst.data());
}

// Mean |channel c - green| away from the image border, on the 8-bit scale.
double fringe(const Image& img, const std::vector<uint8_t>& b, int c) {
    double sum = 0.0;
    int n = 0;
    for (int y = 12; y < img.h - 12; ++y)
        for (int x = 12; x < img.w - 12; ++x, ++n)
            sum += std::fabs(img.at(c, x, y, b) - img.at(1, x, y, b));
    return sum / n;
}

// The fields the correction fits, obtained through the same steps.
void fit(const Image& img, float fieldR[200], float fieldB[200], int32_t* points) {
    const int64_t n = int64_t(img.w) * img.h;
    std::vector<float> green(n), plane(n), D(n);
    std::vector<float> values(kCaMaxPoints);
    std::vector<int16_t> xo(kCaMaxPoints), yo(kCaMaxPoints);
    std::vector<uint8_t> cc(kCaMaxPoints), cr(kCaMaxPoints);
    int32_t bias = 0;
    if (img.bits == 32) {
        int m = 0;
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x)
                m = std::max(m, int(tvtest::rgbe_at(img.bytes, img.w, x, y).e));
        bias = 136 - m;
    }
    const int32_t ss = img.bits == 16 ? img.stride / 2 : img.stride;
    float mm[2] = {0, 0};
    ASSERT_EQ(load_channel(1, img.w, img.h, ss, img.bits, bias, img.bytes.data(), mm, green.data()),
              img.h);
    CaStats st{mm[0], mm[1], mm[1] > mm[0] ? 65536.0f / (mm[1] - mm[0]) : 1.0f};
    float energies[2];
    ASSERT_EQ(
        load_channel(0, img.w, img.h, ss, img.bits, bias, img.bytes.data(), nullptr, plane.data()),
        img.h);
    ASSERT_EQ(ch_match(0, img.w, img.h, img.bits, &st, green.data(), plane.data(), D.data(),
                       nullptr, values.data(), xo.data(), yo.data(), cc.data(), cr.data(), energies,
                       points, fieldR),
              1);
    ASSERT_EQ(
        load_channel(2, img.w, img.h, ss, img.bits, bias, img.bytes.data(), nullptr, plane.data()),
        img.h);
    ASSERT_EQ(ch_match(2, img.w, img.h, img.bits, &st, green.data(), plane.data(), D.data(),
                       nullptr, values.data(), xo.data(), yo.data(), cc.data(), cr.data(), energies,
                       points, fieldB),
              1);
}

// ------------------------------------------------------------ the model fit

// The radial scale a field stands for: the least-squares s - 1 of
// field(node) = (s - 1) x (node - centre) over the nodes that feature points
// surround (1..8 each way), where the fit is determined.
double fitted_scale(const float field[200], int w, int h) {
    const Centre o = centre(w, h);
    const int cw = (w - 1) / 9, ch = (h - 1) / 9;
    double num = 0.0, den = 0.0;
    for (int j = 1; j <= 8; ++j)
        for (int i = 1; i <= 8; ++i) {
            const double px = i * cw - o.x, py = j * ch - o.y;
            num += field[2 * (10 * j + i)] * px + field[2 * (10 * j + i) + 1] * py;
            den += px * px + py * py;
        }
    return 1.0 + num / den;
}

TEST(CaFit, RecoversTheRadialScaleOfRedAndBlueAtEveryDepth) {
    // Red magnified by 0.6 %, blue shrunk by 0.5 %: at the corners red lies
    // 1.9 pixels outward and blue 1.6 inward. The image is large enough that
    // every displaced point stays inside (the margins of the first cells are
    // (w - 1) / 72 pixels): the fit ignores points pushed out of the image,
    // which would bias it towards smaller displacements. Measured over the
    // nodes, the scale comes back within 0.0003 (0.1 pixel at the outermost
    // nodes, about 320 pixels from the centre; the model's last amplitude
    // step is 0.2 pixel there).
    const Scene s{480, 360, {1.006, 1.0, 0.995}};
    for (int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        const Image img = render(s, bits);
        float fr[200], fb[200];
        int32_t points = 0;
        fit(img, fr, fb, &points);
        EXPECT_GT(points, 10000);
        EXPECT_NEAR(fitted_scale(fr, s.w, s.h), s.scale[0], 0.0003);
        EXPECT_NEAR(fitted_scale(fb, s.w, s.h), s.scale[2], 0.0003);
        // A positive amplitude points every node but the centre towards node
        // (5, 5); a negative one away from it.
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 10; ++i) {
                const int k = 2 * (10 * j + i);
                const double tx = 5 - i, ty = 5 - j;
                if (i == 5 && j == 5) {
                    EXPECT_EQ(fr[k], 0.0f);
                    EXPECT_EQ(fb[k + 1], 0.0f);
                    continue;
                }
                EXPECT_LT(fr[k] * tx + fr[k + 1] * ty, 0.0) << i << "," << j;
                EXPECT_GT(fb[k] * tx + fb[k + 1] * ty, 0.0) << i << "," << j;
            }
    }
}

TEST(CaFit, WithoutPointsCandidateZeroWinsBothStages) {
    // All costs are 0; the lowest index wins twice: amplitude -7.2, exponent
    // 0.625, i.e. node (i, j) moves 7.2 rho^0.625 pixels away from the centre.
    const int w = 120, h = 90;
    std::vector<float> response(size_t(w) * h, 1.0f);
    float field[200];
    ASSERT_EQ(
        optimElastic(w, h, field, response.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0),
        1);
    const double diag = 5.0 * std::hypot(double(w), double(h));
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
            const double vx = double(5 - i) * w, vy = double(5 - j) * h;
            const double rho = std::hypot(vx, vy) / diag;
            const double r = rho == 0 ? 0 : -7.2 * std::pow(rho, 0.625) / std::hypot(vx, vy);
            EXPECT_NEAR(field[2 * (10 * j + i)], r * vx, 1e-4) << i << "," << j;
            EXPECT_NEAR(field[2 * (10 * j + i) + 1], r * vy, 1e-4) << i << "," << j;
        }
    // Points of value 0 are no points at all.
    const float zero = 0.0f;
    const uint8_t cell = 4;
    const int16_t off = 3;
    float again[200];
    ASSERT_EQ(optimElastic(w, h, again, response.data(), &zero, &cell, &cell, &off, &off, 1), 1);
    EXPECT_EQ(std::memcmp(field, again, sizeof field), 0);
}

TEST(CaFit, CostsScoreTheDisplacedResponseAndSkipStencilsOutside) {
    // One point at (50, 40) of value 2 against a response equal to x + 1000 y:
    // the bicubic sample of a linear plane is exact, so a field moving the
    // point by (+3, -2) costs -2 x (53 + 1000 x 38). A field that moves it
    // out of the image costs 0.
    const int w = 100, h = 91;  // cw = 11, ch = 10
    std::vector<float> resp(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) resp[size_t(y) * w + x] = float(x + 1000 * y);
    std::vector<float> fields(3 * 200, 0.0f);
    for (int n = 0; n < 100; ++n) {
        fields[200 + 2 * n] = 3.0f;
        fields[200 + 2 * n + 1] = -2.0f;
        fields[400 + 2 * n] = -60.0f;
    }
    const float value = 2.0f;
    const uint8_t cx = 4, cy = 4;  // cell (4, 4) starts at (44, 40)
    const int16_t ox = 6, oy = 0;
    float costs[3];
    ASSERT_EQ(
        BicubDiffer(costs, resp.data(), &value, fields.data(), w, h, &cx, &cy, &ox, &oy, 1, 3), 1);
    EXPECT_FLOAT_EQ(costs[0], -2.0f * (50 + 1000 * 40));
    EXPECT_FLOAT_EQ(costs[1], -2.0f * (53 + 1000 * 38));
    EXPECT_EQ(costs[2], 0.0f);
}

// ----------------------------------------------------------- resampling

TEST(CaResample, ZeroFieldReproducesThePlaneAndShiftFollowsTheField) {
    const int w = 64, h = 48;
    std::vector<float> src(size_t(w) * h), dst(src.size());
    for (int i = 0; i < w * h; ++i) src[size_t(i)] = float((i * 7919) % 251);
    float field[200] = {};
    ASSERT_EQ(BicubMatcher(src.data(), dst.data(), field, w, h), 1);
    EXPECT_EQ(std::memcmp(src.data(), dst.data(), src.size() * sizeof(float)), 0);

    // A whole-pixel shift of (+2, +1): inside pixels take the source at
    // (x + 2, y + 1); those pushed beyond the right or bottom edge take ring
    // means, those in the one-pixel frame the source pixel itself.
    for (int n = 0; n < 100; ++n) {
        field[2 * n] = 2.0f;
        field[2 * n + 1] = 1.0f;
    }
    ASSERT_EQ(BicubMatcher(src.data(), dst.data(), field, w, h), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = x + 2, sy = y + 1;
            if (sx >= 1 && sx <= w - 3 && sy >= 1 && sy <= h - 3) {
                EXPECT_EQ(dst[size_t(y) * w + x], src[size_t(sy) * w + sx]) << x << "," << y;
            } else if (sx < w && sy < h) {
                EXPECT_EQ(dst[size_t(y) * w + x], src[size_t(sy) * w + sx]) << x << "," << y;
            }
        }
}

TEST(CaResample, OutsideSamplesTakeTheRingMeanOfTheNearestBorder) {
    // Border ring of a 40 x 30 plane: L = 140, window 2^max(2, 7 - 4) = 8.
    // With a top row of 10 and everything else 0, a sample pushed above the
    // middle of the top row takes the mean of 8 top-row entries, 10; one
    // pushed left of the middle of the left column takes 0.
    const int w = 40, h = 30;
    std::vector<float> src(size_t(w) * h, 0.0f), dst(src.size());
    for (int x = 0; x < w; ++x) src[size_t(x)] = 10.0f;
    float up[200] = {}, left[200] = {};
    for (int n = 0; n < 100; ++n) {
        up[2 * n + 1] = -100.0f;
        left[2 * n] = -100.0f;
    }
    ASSERT_EQ(BicubMatcher(src.data(), dst.data(), up, w, h), 1);
    EXPECT_EQ(dst[size_t(15) * w + 20], 10.0f);
    // Near the corner the window reaches round the ring into the right column
    // (index 40 on): entries 35..42 hold 10 x 5 from the top row and
    // 10 (top right pixel) + 0 x 2 from the right column.
    EXPECT_FLOAT_EQ(dst[size_t(15) * w + 39], 60.0f / 8.0f);
    ASSERT_EQ(BicubMatcher(src.data(), dst.data(), left, w, h), 1);
    EXPECT_EQ(dst[size_t(15) * w + 20], 0.0f);
}

TEST(CaResample, PaddingExtrapolatesLinearly) {
    // A field linear in i and j is continued exactly, corners included.
    float field[200], grid[21 * 42] = {};
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
            field[2 * (10 * j + i)] = float(i + 2 * j);
            field[2 * (10 * j + i) + 1] = float(3 * i - j);
        }
    PadDeltas(field, grid, 10, 10);
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c) {
            const int i = c - 1, j = r - 1;
            EXPECT_EQ(grid[r * 42 + 2 * c], float(i + 2 * j)) << r << "," << c;
            EXPECT_EQ(grid[r * 42 + 2 * c + 1], float(3 * i - j)) << r << "," << c;
        }
    // The cubic passes through b and c and reproduces a line.
    EXPECT_EQ(hermite4(0.0f, 1, 5, -3, 8), 5.0f);
    EXPECT_EQ(hermite4(1.0f, 1, 5, -3, 8), -3.0f);
    EXPECT_FLOAT_EQ(hermite4(0.25f, 0, 1, 2, 3), 1.25f);
}

// ------------------------------------------------------------ components

TEST(CaParts, FilterKeepsAFlatPlaneAndRefusesSmallSizes) {
    const int w = 20, h = 15;
    std::vector<float> src(size_t(w) * h, 100.0f), dst(src.size()), scratch(size_t(w) + w * h);
    ASSERT_EQ(FilterImage(src.data(), dst.data(), scratch.data(), w, h, 4), 1);
    // Three passes of 3 x 3 sums normalised by 3^6, plus six offsets of
    // 1e-6 of the normalised maximum each time: 100 + a hair.
    for (float v : dst) EXPECT_NEAR(v, 100.0f, 0.01f);
    std::vector<float> own(dst.size());
    ASSERT_EQ(FilterImage(src.data(), own.data(), nullptr, w, h, 4), 1);
    EXPECT_EQ(own, dst);
    for (int size : {3, 1, 0, -5})
        EXPECT_EQ(FilterImage(src.data(), dst.data(), nullptr, w, h, size), -2) << size;
    EXPECT_EQ(FilterImage(nullptr, dst.data(), nullptr, w, h, 4), -1);
}

TEST(CaParts, GradientNeedsEightBrightNeighbours) {
    struct Case {
        float dark;    // value of the upper-left neighbour of (2, 2)
        float centre;  // value of (2, 2) itself
        float expect;
    };
    // A plane 10 + x: gx = 4 x 2 = 8, gy = 0.
    for (const Case& c : {Case{11.0f, 12.0f, 8.0f}, Case{6.0f, 12.0f, 0.0f},
                          Case{6.5f, 12.0f, 8.5f}, Case{11.0f, 0.0f, 8.0f}}) {
        const int w = 5, h = 5;
        std::vector<float> src(25), dst(25, -1.0f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) src[size_t(y) * w + x] = 10.0f + x;
        src[1 * w + 1] = c.dark;
        src[2 * w + 2] = c.centre;
        AbsGradient(src.data(), dst.data(), w, h);
        if (c.dark == 6.5f) {
            // tl lowered by 4.5 adds 4.5 to gx and to gy.
            EXPECT_FLOAT_EQ(dst[2 * w + 2], std::sqrt(12.5f * 12.5f + 4.5f * 4.5f));
        } else {
            EXPECT_EQ(dst[2 * w + 2], c.expect) << c.dark << " " << c.centre;
        }
        for (int x = 0; x < w; ++x) EXPECT_EQ(dst[size_t(x)], 0.0f);
        for (int y = 0; y < h; ++y) EXPECT_EQ(dst[size_t(y) * w], 0.0f);
    }
}

TEST(CaParts, WindowTapersTheTwoOuterRings) {
    const int w = 6, h = 5;
    std::vector<float> p(size_t(w) * h, 8.0f);
    WindowImage(p.data(), w, h, 2);
    const float expect[5][6] = {{0, 0, 0, 0, 0, 0},
                                {0, 2, 4, 4, 2, 0},
                                {0, 4, 8, 8, 4, 0},
                                {0, 2, 4, 4, 2, 0},
                                {0, 0, 0, 0, 0, 0}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(p[size_t(y) * w + x], expect[y][x]) << x << "," << y;
}

TEST(CaParts, HistogramBinsAndThresholdWalk) {
    int32_t hist[2048];
    InitHist(hist);
    for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 1e30f}) UpdateHist(hist, x);
    EXPECT_EQ(hist[0], 2);
    EXPECT_EQ(hist[44], 2);  // ln 2 x 64 + 0.5 = 44.86
    int total = 0;
    for (int v : hist) total += v;
    EXPECT_EQ(total, 5);

    uint32_t h2[2048] = {};
    h2[100] = 3;
    h2[50] = 10;
    h2[0] = 7;
    struct Case {
        uint32_t target;
        int bin;
        int above;
    };
    for (const Case& c : {Case{0, 100, 0}, Case{2, 100, 0}, Case{3, 50, 3}, Case{12, 50, 3},
                          Case{13, 0, 13}, Case{100, 0, 13}}) {
        int32_t above = -1;
        EXPECT_FLOAT_EQ(ThrFromHist(h2, c.target, &above),
                        std::exp(float(c.bin + 1) / 64.0f) - 1.0f)
            << c.target;
        EXPECT_EQ(above, c.above) << c.target;
    }
}

TEST(CaParts, FeaturePointsAreUniqueInsideAndCapped) {
    // Sizes from the smallest with a grid to one over the 500000-point cap.
    struct Case {
        int w, h;
    };
    for (const Case& c :
         {Case{10, 10}, Case{11, 40}, Case{60, 50}, Case{300, 200}, Case{800, 700}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const int64_t n = int64_t(c.w) * c.h;
        std::vector<float> resp(static_cast<size_t>(n));
        uint32_t seed = 12345;
        for (auto& v : resp) {
            seed = seed * 1664525u + 1013904223u;
            v = float(seed >> 8) / float(1 << 24) * ((seed & 3) ? 1.0f : 20.0f);
        }
        std::vector<float> values(kCaMaxPoints);
        std::vector<int16_t> xo(kCaMaxPoints), yo(kCaMaxPoints);
        std::vector<uint8_t> cc(kCaMaxPoints), cr(kCaMaxPoints);
        const int32_t count = constructMask(c.w, c.h, resp.data(), nullptr, values.data(),
                                            cc.data(), cr.data(), xo.data(), yo.data());
        ASSERT_GE(count, 0);
        EXPECT_LE(count, std::min<int64_t>(n, kCaMaxPoints));
        const int cw = (c.w - 1) / 9, ch = (c.h - 1) / 9;
        std::set<int64_t> seen;
        for (int32_t i = 0; i < count; ++i) {
            ASSERT_LE(cc[i], 8);
            ASSERT_LE(cr[i], 8);
            const int64_t x = int64_t(cc[i]) * cw + xo[i], y = int64_t(cr[i]) * ch + yo[i];
            ASSERT_TRUE(x >= 0 && x < c.w && y >= 0 && y < c.h) << x << "," << y;
            EXPECT_TRUE(seen.insert(y * c.w + x).second) << "twice: " << x << "," << y;
            EXPECT_EQ(values[i], resp[size_t(y * c.w + x)]);
        }
        if (c.w >= 60) {
            EXPECT_GT(count, 0);
        }
        // The same points from a caller's scratch.
        std::vector<float> scratch(size_t(n) + (size_t(n) + 3) / 4);
        std::vector<float> v2(kCaMaxPoints);
        EXPECT_EQ(constructMask(c.w, c.h, resp.data(), scratch.data(), v2.data(), cc.data(),
                                cr.data(), xo.data(), yo.data()),
                  count);
    }
    std::vector<float> resp(81, 1.0f), v(kCaMaxPoints);
    std::vector<int16_t> o(kCaMaxPoints);
    std::vector<uint8_t> cell(kCaMaxPoints);
    EXPECT_EQ(constructMask(9, 9, resp.data(), nullptr, v.data(), cell.data(), cell.data(),
                            o.data(), o.data()),
              0);
}

TEST(CaParts, StoringRoundsAndSaturatesAtEveryDepth) {
    // Values: a negative bicubic undershoot, rounding either way, overflow.
    const std::vector<float> in = {-3.0f, 0.49f, 0.5f, 254.6f, 300.0f, 1e30f, 70000.0f, 65534.5f};
    std::vector<uint8_t> d8(3 * in.size(), 7);
    save_channel(2, int(in.size()), 1, 3 * int(in.size()), 8, 0, in.data(), d8.data());
    const int e8[] = {0, 0, 1, 255, 255, 255, 255, 255};
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(d8[3 * i + 2], e8[i]) << i;
        EXPECT_EQ(d8[3 * i], 7);
        EXPECT_EQ(d8[3 * i + 1], 7);
    }
    std::vector<uint16_t> d16(3 * in.size(), 7);
    save_channel(0, int(in.size()), 1, 3 * int(in.size()), 16, 0, in.data(), d16.data());
    const int e16[] = {0, 0, 1, 255, 300, 65535, 65535, 65535};
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(d16[3 * i], e16[i]) << i;

    // RGBE: t = 2^(E - 128 + bias); with bias 0 and E = 128, t = 1; E = 129, t = 2.
    const int w = int(in.size());
    std::vector<uint8_t> rgbe(4 * size_t(w), 0);
    for (int x = 0; x < w; ++x) rgbe[3 * w + x] = x < 4 ? 128 : 129;
    save_channel(0, w, 1, 0, 32, 0, in.data(), rgbe.data());
    const int e32[] = {0, 0, 1, 255, 150, 255, 255, 255};
    for (int x = 0; x < w; ++x) EXPECT_EQ(rgbe[x], e32[x]) << x;
    // An exponent whose entry underflows to 0 stores 0.
    rgbe[3 * w] = 0;
    save_channel(2, w, 1, 0, 32, -100, in.data(), rgbe.data());
    EXPECT_EQ(rgbe[2 * w + 0], 0);
}

// ------------------------------------------------------------ the driver

TEST(CaCorrect, LinesUpRedAndBlueWithGreenAndKeepsGreen) {
    const Scene s{240, 180, {1.012, 1.0, 0.99}};
    for (int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        const Image img = render(s, bits);
        std::vector<uint8_t> dst = img.make_dst();
        ASSERT_EQ(correct(img, dst), 1);
        const double beforeR = fringe(img, img.bytes, 0), afterR = fringe(img, dst, 0);
        const double beforeB = fringe(img, img.bytes, 2), afterB = fringe(img, dst, 2);
        // The fringes are several levels wide before; after, what is left is
        // the model's last 0.1 pixel, the bicubic and the quantisation.
        EXPECT_GT(beforeR, 8.0);
        EXPECT_GT(beforeB, 6.0);
        EXPECT_LT(afterR, 0.25 * beforeR);
        EXPECT_LT(afterB, 0.25 * beforeB);
        // Green bit-exact; for RGBE the green mantissas and every exponent.
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x) {
                if (bits == 32) {
                    const auto a = tvtest::rgbe_at(img.bytes, img.w, x, y),
                               b = tvtest::rgbe_at(dst, img.w, x, y);
                    ASSERT_EQ(a.g, b.g);
                    ASSERT_EQ(a.e, b.e);
                } else {
                    ASSERT_EQ(img.at(1, x, y, img.bytes), img.at(1, x, y, dst)) << x << "," << y;
                }
            }

        // The caller's work area gives the same bytes as the call's own.
        std::vector<float> work((17 * size_t(img.w) * img.h + 3) / 4);
        std::vector<uint8_t> dst2 = img.make_dst();
        ASSERT_EQ(correct(img, dst2, work.data()), 1);
        EXPECT_EQ(dst, dst2);
    }
}

TEST(CaCorrect, ImageWithoutAberrationIsUnchanged) {
    // Identical channels: the zero field is the best candidate in both stages
    // and the resampling of a zero field is exact, so the bytes stay equal.
    const Scene s{200, 150, {1.0, 1.0, 1.0}};
    for (int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        const Image img = render(s, bits);
        float fr[200], fb[200];
        int32_t points;
        fit(img, fr, fb, &points);
        for (int k = 0; k < 200; ++k) {
            EXPECT_EQ(fr[k], 0.0f) << k;
            EXPECT_EQ(fb[k], 0.0f) << k;
        }
        std::vector<uint8_t> dst = img.make_dst();
        ASSERT_EQ(correct(img, dst), 1);
        EXPECT_TRUE(std::equal(img.bytes.begin(), img.bytes.end(), dst.begin()));
    }
}

TEST(CaCorrect, AFieldThatWouldMisregisterAChannelIsNotApplied) {
    // Red lies on green exactly but is too dark for an edge response (every
    // neighbour must exceed 36 in 8 bits, 1296 in 16): all its costs are 0,
    // so the fit picks candidate 0, 7.2 px at the far nodes. Resampled
    // through that field red would move by pixels; measured against green it
    // does not line up better, so red keeps its samples. Blue, shrunk by 1 %,
    // is still corrected.
    const Scene s{240, 180, {1.0, 1.0, 0.99}};
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        Image img = render(s, bits);
        const double dim = bits == 8 ? 0.15 : 0.02;
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x) {
                uint8_t* p = &img.bytes[size_t(y) * img.stride + 3 * x * (bits / 8)];
                if (bits == 8) {
                    p[0] = uint8_t(std::lround(p[0] * dim));
                } else {
                    uint16_t v;
                    std::memcpy(&v, p, 2);
                    v = uint16_t(std::lround(v * dim));
                    std::memcpy(p, &v, 2);
                }
            }
        float fr[200], fb[200];
        int32_t points;
        fit(img, fr, fb, &points);
        double largest = 0;
        for (int k = 0; k < 100; ++k)
            largest = std::max(largest, double(std::hypot(fr[2 * k], fr[2 * k + 1])));
        EXPECT_GT(largest, 5.0);
        std::vector<uint8_t> dst = img.make_dst();
        ASSERT_EQ(correct(img, dst), 1);
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x)
                ASSERT_EQ(img.at(0, x, y, img.bytes), img.at(0, x, y, dst));
        EXPECT_LT(fringe(img, dst, 2), 0.25 * fringe(img, img.bytes, 2));
    }
}

TEST(CaCorrect, UniformImageStaysUniform) {
    // No feature point: the field is the -7.2 pixel candidate, and samples
    // pushed outside take the ring mean, which is the uniform value.
    const int w = 90, h = 80;
    std::vector<uint8_t> src8(size_t(3) * w * h);
    for (size_t i = 0; i < src8.size(); ++i)
        src8[i] = uint8_t(i % 3 == 0 ? 200 : i % 3 == 1 ? 120 : 40);
    std::vector<uint8_t> dst8(size_t(4) * w * h);
    ASSERT_EQ(ca_correct(w, h, 3 * w, 8, nullptr, src8.data(), 0, dst8.data()), 1);
    EXPECT_TRUE(std::equal(src8.begin(), src8.end(), dst8.begin()));

    const std::vector<uint8_t> rgbe =
        tvtest::rgbe_image(w, h, std::vector<tvtest::RgbePixel>(size_t(w) * h, {180, 90, 30, 131}));
    std::vector<uint8_t> dst32(rgbe.size());
    ASSERT_EQ(ca_correct(w, h, 0, 32, nullptr, rgbe.data(), 0, dst32.data()), 1);
    EXPECT_EQ(dst32, rgbe);
}

TEST(CaCorrect, DiagnosticModeDrawsTheFeaturePoints) {
    const Scene s{120, 90, {1.0, 1.0, 1.0}};
    const Image img = render(s, 8);
    std::vector<uint8_t> dst(size_t(6) * img.w * img.h, 0);
    ASSERT_EQ(correct(img, dst, nullptr, 1), 1);
    std::vector<uint16_t> px(size_t(3) * img.w * img.h);
    std::memcpy(px.data(), dst.data(), dst.size());
    int marked = 0;
    for (size_t i = 0; i < px.size(); i += 3) {
        EXPECT_EQ(px[i], px[i + 1]);
        EXPECT_EQ(px[i], px[i + 2]);
        marked += px[i] != 65535;
    }
    EXPECT_GT(marked, 500);
    // No point in the outermost ring (the taper zeroes it, and the margins
    // keep points off it).
    for (int x = 0; x < img.w; ++x) EXPECT_EQ(px[3 * size_t(x)], 65535);
}

TEST(CaCorrect, SmallImages) {
    // Below 10 pixels there is no cell grid: the image is passed through.
    // Between 10 and 72 the first cell's margin would be 0; it is kept at one
    // pixel so that no neighbour of a point falls outside (AddressSanitizer).
    struct Case {
        int w, h;
        bool passThrough;
    };
    for (const Case& c : {Case{1, 1, true}, Case{9, 30, true}, Case{30, 9, true},
                          Case{10, 10, false}, Case{20, 15, false}, Case{72, 40, false}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Image img = render(Scene{c.w, c.h, {1.01, 1.0, 0.99}}, 8);
        std::vector<uint8_t> dst = img.make_dst();
        ASSERT_EQ(correct(img, dst), 1);
        if (c.passThrough) {
            EXPECT_TRUE(std::equal(img.bytes.begin(), img.bytes.end(), dst.begin()));
        } else {
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x)
                    ASSERT_EQ(img.at(1, x, y, img.bytes), img.at(1, x, y, dst));
        }
        const Image r = render(Scene{c.w, c.h, {1.01, 1.0, 0.99}}, 32);
        std::vector<uint8_t> d32 = r.make_dst();
        ASSERT_EQ(correct(r, d32), 1);
        if (c.passThrough) {
            EXPECT_EQ(d32, r.bytes);
        }
    }
}

TEST(CaCorrect, PaddedRowsFollowTheStride) {
    // Rows padded to 3w + 5 bytes (8 bits) and 6w + 4 bytes (16 bits) give the
    // pixels of the unpadded image.
    const Scene s{100, 80, {1.01, 1.0, 0.99}};
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const Image tight = render(s, bits);
        Image padded = tight;
        const int extra = bits == 8 ? 5 : 4;
        padded.stride = tight.stride + extra;
        padded.bytes.assign(size_t(padded.stride) * s.h, 0);
        for (int y = 0; y < s.h; ++y)
            std::memcpy(&padded.bytes[size_t(y) * padded.stride],
                        &tight.bytes[size_t(y) * tight.stride], size_t(tight.stride));
        std::vector<uint8_t> a = tight.make_dst(), b = padded.make_dst();
        ASSERT_EQ(correct(tight, a), 1);
        ASSERT_EQ(correct(padded, b), 1);
        for (int y = 0; y < s.h; ++y)
            EXPECT_EQ(std::memcmp(&a[size_t(y) * tight.stride], &b[size_t(y) * padded.stride],
                                  size_t(tight.stride)),
                      0)
                << y;
    }
}

TEST(CaCorrect, BadArguments) {
    std::vector<float> src(3 * 50 * 50, 0.0f), dst(4 * 50 * 50, 0.0f);
    uint8_t* d = reinterpret_cast<uint8_t*>(dst.data());
    struct Case {
        const char* what;
        int w, h, stride, bits;
        const void* s;
        void* o;
    };
    for (const Case& c :
         {Case{"null source", 50, 50, 150, 8, nullptr, d},
          Case{"null destination", 50, 50, 150, 8, src.data(), nullptr},
          Case{"misaligned destination", 50, 50, 150, 8, src.data(), d + 1},
          Case{"zero width", 0, 50, 150, 8, src.data(), d},
          Case{"negative height", 50, -1, 150, 8, src.data(), d},
          Case{"too wide for the cell offsets", 294913, 10, 3 * 294913, 8, src.data(), d},
          Case{"12 bits", 50, 50, 150, 12, src.data(), d},
          Case{"0 bits", 50, 50, 150, 0, src.data(), d},
          Case{"8-bit stride short", 50, 50, 149, 8, src.data(), d},
          Case{"16-bit stride short", 50, 50, 299, 16, src.data(), d},
          Case{"negative stride", 50, 50, -150, 8, src.data(), d}}) {
        EXPECT_EQ(ca_correct(c.w, c.h, c.stride, c.bits, nullptr, c.s, 0, c.o), -1) << c.what;
    }
    // The stride does not matter for RGBE images.
    EXPECT_EQ(ca_correct(50, 50, 0, 32, nullptr, src.data(), 0, d), 1);
    int32_t count = 0;
    float energies[2], field[200];
    EXPECT_EQ(ch_match(1, 50, 50, 8, nullptr, src.data(), src.data(), dst.data(), nullptr,
                       dst.data(), nullptr, nullptr, nullptr, nullptr, energies, &count, field),
              -1);
    EXPECT_EQ(load_channel(0, 10, 10, 30, 12, 0, src.data(), nullptr, dst.data()), 0);
    EXPECT_EQ(BicubMatcher(src.data(), dst.data(), field, 9, 50), -1);
    EXPECT_EQ(
        optimElastic(50, 9, field, src.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

// ------------------------------------------------------------ visual check

TEST(CaCorrect, VisualBeforeAndAfterCrops) {
    TV_REQUIRE_TOOL("convert");
    // The top-left corner, where the fringes are widest, enlarged 4 times:
    // before, after, and the |red - green| + |blue - green| difference x 4.
    const Scene s{240, 180, {1.012, 1.0, 0.99}};
    const Image img = render(s, 8);
    std::vector<uint8_t> dst = img.make_dst();
    ASSERT_EQ(correct(img, dst), 1);
    const int cw = 48, chh = 36, z = 4;
    auto crop = [&](const std::vector<uint8_t>& b, bool diff) {
        std::vector<uint8_t> out(size_t(3) * cw * z * chh * z);
        for (int y = 0; y < chh * z; ++y)
            for (int x = 0; x < cw * z; ++x) {
                const uint8_t* p = &b[size_t(y / z + 2) * img.stride + 3 * (x / z + 2)];
                for (int c = 0; c < 3; ++c) {
                    const int v =
                        diff ? std::min(255, 4 * (std::abs(p[0] - p[1]) + std::abs(p[2] - p[1])))
                             : p[c];
                    out[(size_t(y) * cw * z + x) * 3 + c] = uint8_t(v);
                }
            }
        return out;
    };
    tvtest::TempDir tmp;
    const auto b = crop(img.bytes, false), a = crop(dst, false), db = crop(img.bytes, true),
               da = crop(dst, true);
    EXPECT_FALSE(tvtest::save_png("ca_before", cw * z, chh * z, 3, b.data(), tmp).empty());
    EXPECT_FALSE(tvtest::save_png("ca_after", cw * z, chh * z, 3, a.data(), tmp).empty());
    EXPECT_FALSE(tvtest::save_png("ca_diff_before", cw * z, chh * z, 3, db.data(), tmp).empty());
    EXPECT_FALSE(tvtest::save_png("ca_diff_after", cw * z, chh * z, 3, da.data(), tmp).empty());
}

}  // namespace
