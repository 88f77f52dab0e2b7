// Straightening by keystone factors and rotation, with the optimal crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_straighten.h"
#include "wq_transform.h"

namespace {

// A smooth pattern with no white anywhere (samples 20..220), so that any
// white pixel in a result can only come from outside the source.
template <typename T>
std::vector<T> pattern(int w, int h, int spp, int rowSamples, int scale) {
    // Samples past w * spp in a row stay 0, so a warp that reads the row padding as image data
    // gives different results. rowSamples must be at least w * spp, or the last row writes past
    // the vector.
    std::vector<T> v(size_t(rowSamples) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                // The sum stays within 120 ± 90, that is 30 to 210. The phase shift by c gives
                // each channel its own values, so swapped channels show up in a comparison.
                const double s = 120.0 + 50.0 * std::sin(x / 4.0 + c) * std::cos(y / 5.0) +
                                 40.0 * std::sin((x + y) / 9.0);
                // Rounding comes before scaling, so 8-bit and 16-bit patterns hold the same
                // levels. The scaled peak must fit T: 210 x 257 = 53970 and 210 x 300 = 63000 both
                // fit 16 bits.
                v[size_t(y) * size_t(rowSamples) + size_t(x * spp + c)] = T(std::lround(s) * scale);
            }
    return v;
}

// Pixels whose first, middle and last samples are all at the top of the
// range: what the warp writes outside the source.
template <typename T>
int white_pixels(const std::vector<T>& img, int w, int h, int spp, T top) {
    // The image must be tightly packed, with w * spp samples per row. Row padding would shift the
    // pixel positions computed below.
    int n = 0;
    for (int64_t p = 0; p < int64_t(w) * h; ++p) {
        const T* s = &img[size_t(p * spp)];
        // For one sample the three indices are all 0, for three they are 0, 1 and 2, and for four
        // they are 0, 1 and 3, so sample 2 of a four-sample pixel is not looked at.
        if (s[0] == top && s[(spp - 1) / 2] == top && s[spp - 1] == top) ++n;
    }
    return n;
}

// Even sizes matter here, because halving them loses nothing and the frame maps exactly onto
// itself. An odd size is resampled even with zero factors, as OddSizeShrinksTheFrameByOnePixel
// shows.
TEST(Straighten, ZeroFactorsOnEvenSizesAreTheIdentity) {
    for (const int bits : {8, 16}) {
        for (const int cropFlag : {0, 1}) {
            // Source rows carry 4 extra samples while the result is packed, so the comparisons
            // below step by row on one side and by w * spp on the other.
            const int w = 40, h = 26, spp = 3, row = w * spp + 4;
            std::vector<uint8_t> src8 = pattern<uint8_t>(w, h, spp, row, 1);
            std::vector<uint16_t> src16 = pattern<uint16_t>(w, h, spp, row, 257);
            // crop[0] goes in as a flag and comes out as the result width: 1 keeps the whole
            // frame, 0 asks for the crop. crop[1] only comes out, as the height, so its -1 must be
            // gone afterwards.
            int crop[2] = {cropFlag, -1};
            if (bits == 8) {
                // 0xEE is 238, above the pattern's peak of 210, so a sample left unwritten cannot
                // pass as a correct one. The 16-bit fill works the same way: 61166 against a peak
                // of 53970.
                std::vector<uint8_t> dst(size_t(w * h * spp), 0xEE);
                ASSERT_EQ(
                    straightenImage(2, w, h, row, spp, 8, 0, 0, 0, crop, src8.data(), dst.data()),
                    h);
                for (int y = 0; y < h; ++y)
                    for (int i = 0; i < w * spp; ++i)
                        ASSERT_EQ(dst[size_t(y * w * spp + i)], src8[size_t(y * row + i)])
                            << y << " " << i << " crop flag " << cropFlag;
            } else {
                std::vector<uint16_t> dst(size_t(w * h * spp), 0xEEEE);
                ASSERT_EQ(
                    straightenImage(2, w, h, row, spp, 16, 0, 0, 0, crop, src16.data(), dst.data()),
                    h);
                for (int y = 0; y < h; ++y)
                    for (int i = 0; i < w * spp; ++i)
                        ASSERT_EQ(dst[size_t(y * w * spp + i)], src16[size_t(y * row + i)])
                            << y << " " << i << " crop flag " << cropFlag;
            }
            // With nothing to straighten, the optimal crop is the full frame, so both flag values
            // must report the same size.
            EXPECT_EQ(crop[0], w);
            EXPECT_EQ(crop[1], h);
        }
    }
}

TEST(Straighten, RotationOfASyntheticGridIsUndone) {
    // The source is turned by -r about its centre with the warp itself; a
    // straightening by r (without crop, so coordinates stay put) must give
    // the source back in the middle of the frame, up to two bilinear passes.
    const int w = 120, h = 80, spp = 3;
    const std::vector<uint8_t> src = pattern<uint8_t>(w, h, spp, w * spp, 1);
    for (const float deg : {4.0f, -7.5f}) {
        const double phi = -double(deg) * M_PI / 180.0, cx = w / 2.0, cy = h / 2.0;
        // The translation terms keep the centre fixed: putting (cx, cy) into the first row cancels
        // the cosine and sine parts and leaves cx, and the second row likewise leaves cy. The two
        // trailing zeros make the map affine, without perspective.
        const float R[8] = {float(std::cos(phi)),
                            float(-std::sin(phi)),
                            float(cx - std::cos(phi) * cx + std::sin(phi) * cy),
                            float(std::sin(phi)),
                            float(std::cos(phi)),
                            float(cy - std::sin(phi) * cx - std::cos(phi) * cy),
                            0.0f,
                            0.0f};
        const int order0 = 0;
        std::vector<uint8_t> turned(src.size()), back(src.size());
        ASSERT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, &order0, R, 0, 0,
                                    src.data(), turned.data()),
                  h);
        // The flag 1 keeps the full frame. A crop would move the origin, and the comparison by
        // equal coordinates below would no longer line up.
        int crop[2] = {1, 0};
        ASSERT_EQ(
            straightenImage(1, w, h, w * spp, spp, 8, 0, 0, deg, crop, turned.data(), back.data()),
            h);
        ASSERT_EQ(crop[0], w);
        ASSERT_EQ(crop[1], h);
        // Tolerance: mean absolute difference below 1.5 and no sample more
        // than 12 apart over the middle half of the frame.
        double sum = 0;
        int worst = 0, n = 0;
        // The compared block is rows 20 to 59 and columns 30 to 89. Its corners lie about 36
        // pixels from the centre, closer than the nearest frame edge at 40, so white from outside
        // the source does not reach it at either angle.
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int i = (w / 4) * spp; i < (3 * w / 4) * spp; ++i) {
                const int d = std::abs(int(back[size_t(y * w * spp + i)]) -
                                       int(src[size_t(y * w * spp + i)]));
                sum += d;
                worst = std::max(worst, d);
                ++n;
            }
        EXPECT_LT(sum / n, 1.5) << deg;
        EXPECT_LE(worst, 12) << deg;
        // The turned frame leaves white corners without a crop.
        EXPECT_GT(white_pixels<uint8_t>(back, w, h, spp, 255), 0) << deg;
    }
}

// Vertical and horizontal keystone factors and a rotation in degrees, in the order straightenImage
// takes them. The visual test at the end uses the same type.
struct CropCase {
    float fv, fh, deg;
};

TEST(Straighten, CropKeepsAspectRatioAndHoldsNoWhite) {
    const CropCase cases[] = {
        {0, 0, 5},          {0, 0, -3},     {0.05f, 0, 0},         {-0.05f, 0, 0},
        {0, 0.05f, 0},      {0, -0.05f, 0}, {0.03f, -0.02f, 2.5f}, {-0.04f, 0.03f, -4},
        {0.08f, 0.08f, 10}, {0, 0, 0}};
    // Landscape, portrait, odd and square frames, since the crop's limiting side depends on the
    // frame's shape.
    const int sizes[][2] = {{90, 60}, {60, 90}, {91, 61}, {64, 64}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        for (const int spp : {1, 3, 4}) {
            const std::vector<uint8_t> src = pattern<uint8_t>(w, h, spp, w * spp, 1);
            for (const CropCase& c : cases) {
                const std::string what = std::to_string(w) + "x" + std::to_string(h) + " spp " +
                                         std::to_string(spp) + " factors " + std::to_string(c.fv) +
                                         " " + std::to_string(c.fh) + " rotation " +
                                         std::to_string(c.deg);
                // The buffer is sized for the full frame because the crop size is known only after
                // the call, and the crop may not exceed the source in either direction.
                std::vector<uint8_t> dst(size_t(w * h * spp) + 16, 0xEE);
                int crop[2] = {0, 0};
                const int rc = straightenImage(3, w, h, w * spp, spp, 8, c.fv, c.fh, c.deg, crop,
                                               src.data(), dst.data());
                // The return value is the number of rows written, which for a cropped result is
                // the crop height and not h.
                ASSERT_EQ(rc, crop[1]) << what;
                const int ow = crop[0], oh = crop[1];
                ASSERT_GT(ow, 0) << what;
                ASSERT_GT(oh, 0) << what;
                EXPECT_LE(ow, w) << what;
                EXPECT_LE(oh, h) << what;
                // Aspect ratio up to the truncation of the size (one pixel).
                EXPECT_LE(std::abs(int64_t(ow) * h - int64_t(oh) * w), int64_t(w) + h) << what;
                // The result is packed at the crop's width, so only the first ow * oh * spp
                // samples are image. Cutting off the rest keeps leftover fill out of the white
                // count.
                dst.resize(size_t(ow * oh * spp));
                EXPECT_EQ(white_pixels<uint8_t>(dst, ow, oh, spp, 255), 0) << what;
                // The all-zero case is left out because it may keep the full width, as it does for
                // even sizes.
                if (c.fv != 0 || c.fh != 0 || c.deg != 0) {
                    EXPECT_LT(ow, w) << what;  // something was cut away
                }
            }
        }
    }
}

TEST(Straighten, OddSizeShrinksTheFrameByOnePixel) {
    // 41 x 27: the far corners pair with the halves 20 and 13, so the source
    // frame is mapped onto 40 x 26 and the crop (scaled back to the source
    // width) samples a slightly enlarged frame.
    const int w = 41, h = 27;
    const std::vector<uint8_t> src = pattern<uint8_t>(w, h, 3, 3 * w, 1);
    std::vector<uint8_t> full(size_t(3 * w * h)), cropped(size_t(3 * w * h));
    // The first call keeps the whole frame and the second asks for the crop, so both output modes
    // are checked on the same odd-sized source.
    int whole[2] = {1, 0}, crop[2] = {0, 0};
    ASSERT_EQ(straightenImage(1, w, h, 3 * w, 3, 8, 0, 0, 0, whole, src.data(), full.data()), h);
    ASSERT_EQ(straightenImage(1, w, h, 3 * w, 3, 8, 0, 0, 0, crop, src.data(), cropped.data()),
              crop[1]);
    EXPECT_EQ(whole[0], w);
    EXPECT_EQ(whole[1], h);
    EXPECT_NE(full, src);  // not the identity
    EXPECT_LE(crop[0], w);
    EXPECT_LE(crop[1], h);
    // Together with the upper bounds this allows 40 or 41 columns and 26 or 27 rows: the odd size
    // may cost at most one pixel each way.
    EXPECT_GE(crop[0], w - 1);
    EXPECT_GE(crop[1], h - 1);
}

TEST(Straighten, SameBytesForAnyThreadCountAndRefusedStarts) {
    const int w = 70, h = 50, spp = 3;
    const std::vector<uint16_t> src = pattern<uint16_t>(w, h, spp, w * spp, 300);
    // Returns only the cropped samples. Vectors of different length compare unequal, so a crop
    // size that changed with the thread count would fail too.
    auto run = [&](int threads) {
        std::vector<uint16_t> dst(size_t(w * h * spp));
        int crop[2] = {0, 0};
        EXPECT_EQ(straightenImage(threads, w, h, w * spp, spp, 16, 0.03f, -0.02f, 3.0f, crop,
                                  src.data(), dst.data()),
                  crop[1]);
        dst.resize(size_t(crop[0] * crop[1] * spp));
        return dst;
    };
    // The single-threaded result is the reference. The comparisons are exact, so splitting the
    // work must not change even the rounding.
    const std::vector<uint16_t> one = run(1);
    EXPECT_EQ(run(3), one);
    EXPECT_EQ(run(8), one);
    // The scope object stays in force until the test ends. With thread starts refused, the call
    // must still finish all rows and give the same bytes.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    EXPECT_EQ(run(8), one);
}

TEST(Straighten, BadArgumentsWriteNothing) {
    const int w = 8, h = 6;
    std::vector<uint8_t> src(size_t(w * h * 3), 7), dst(size_t(w * h * 3), 0xEE);
    struct Case {
        const char* what;
        // Invalid arguments give -1, while a sample depth that is not supported gives -2, so
        // callers can tell the two apart.
        int expected;
        int w, h, row, spp, bits;
        float fv, fh, deg;
        bool nullCrop, nullSrc, nullDst;
    };
    // Each row spoils one argument of an otherwise valid 8 x 6 call. For the vertical factor the
    // limit is 2 / 6, about 0.33, which 0.4 exceeds.
    const Case cases[] = {
        {"null crop", -1, w, h, 3 * w, 3, 8, 0, 0, 0, true, false, false},
        {"null source", -1, w, h, 3 * w, 3, 8, 0, 0, 0, false, true, false},
        {"null destination", -1, w, h, 3 * w, 3, 8, 0, 0, 0, false, false, true},
        {"width 0", -1, 0, h, 3 * w, 3, 8, 0, 0, 0, false, false, false},
        {"height -1", -1, w, -1, 3 * w, 3, 8, 0, 0, 0, false, false, false},
        {"samples 0", -1, w, h, 3 * w, 0, 8, 0, 0, 0, false, false, false},
        {"short rows", -1, w, h, 3 * w - 1, 3, 8, 0, 0, 0, false, false, false},
        {"rotation nan", -1, w, h, 3 * w, 3, 8, 0, 0, NAN, false, false, false},
        {"factor inf", -1, w, h, 3 * w, 3, 8, INFINITY, 0, 0, false, false, false},
        // tan a >= 2 / h: the frame folds over itself.
        {"vertical factor too strong", -1, w, h, 3 * w, 3, 8, 0.4f, 0, 0, false, false, false},
        {"horizontal factor too strong", -1, w, h, 3 * w, 3, 8, 0, -0.4f, 0, false, false, false},
        {"12 bits", -2, w, h, 3 * w, 3, 12, 0, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        // The -5 values reveal a write to crop on a refused call. In the null crop row this array
        // is not passed at all, so the checks on it hold trivially.
        int crop[2] = {-5, -5};
        EXPECT_EQ(straightenImage(2, c.w, c.h, c.row, c.spp, c.bits, c.fv, c.fh, c.deg,
                                  c.nullCrop ? nullptr : crop, c.nullSrc ? nullptr : src.data(),
                                  c.nullDst ? nullptr : dst.data()),
                  c.expected)
            << c.what;
        EXPECT_EQ(crop[0], -5) << c.what;
        EXPECT_EQ(crop[1], -5) << c.what;
        // dst is shared by the cases and not refilled, so the first stray write must stop the
        // test, otherwise later cases would fail as well.
        for (uint8_t b : dst) ASSERT_EQ(b, 0xEE) << c.what;
    }
}

// --------------------------------------------------------- crop geometry

struct AnchorCase {
    float t0, t4;  // T = diag(t0, t4): the covered frame is w / t0 x h / t4
    float fv, fh;
    // The offsets are the crop's corner with the sign reversed: -40 places a 40 wide crop at x 40
    // to 80 of an 80 wide covered frame.
    float offsetX, offsetY;
    int cw, ch;
};

TEST(OptimalCrop, CornerFollowsTheSignsOfTheFactors) {
    // 80 x 40 (k = 2). diag(1, 2) covers 80 x 20: the crop is 40 x 20 and
    // slides left or right; diag(2, 1) covers 40 x 40: the crop is 40 x 20
    // and slides up or down. A factor of 0 counts as positive.
    const AnchorCase cases[] = {
        {1, 2, 0, 0, -40, 0, 40, 20},       {1, 2, 0, -0.1f, 0, 0, 40, 20},
        {1, 2, 0.1f, 0.1f, -40, 0, 40, 20}, {2, 1, 0, 0, 0, 0, 40, 20},
        {2, 1, -0.1f, 0, 0, -20, 40, 20},   {2, 1, -0.1f, -0.1f, 0, -20, 40, 20},
        {1, 1, 0, 0, 0, 0, 80, 40},
    };
    for (const AnchorCase& c : cases) {
        // T maps result coordinates to source coordinates, which is why a scale of 2 halves the
        // covered frame. Only eight terms are stored; the ninth is taken as 1.
        const float T[8] = {c.t0, 0, 0, 0, c.t4, 0, 0, 0};
        float ox = 99, oy = 99;
        int cw = -1, ch = -1;
        // Mind the argument order: the width pointer comes before the two factors and the height
        // pointer after them.
        ASSERT_EQ(calcOptimalCropRect(T, 80, 40, &ox, &oy, &cw, c.fv, c.fh, &ch), 1);
        // Adding 0.0f turns a negative zero into a plain one.
        EXPECT_FLOAT_EQ(ox + 0.0f, c.offsetX) << c.t0 << " " << c.t4 << " " << c.fv << " " << c.fh;
        EXPECT_FLOAT_EQ(oy + 0.0f, c.offsetY) << c.t0 << " " << c.t4 << " " << c.fv << " " << c.fh;
        EXPECT_EQ(cw, c.cw);
        EXPECT_EQ(ch, c.ch);
    }
}

TEST(OptimalCrop, NoCropWhenTheFrameCannotBeMet) {
    // A frame pushed far to the right of the diagonals' centre region is
    // still found; a singular transform is not.
    const float singular[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float ox = 7, oy = 7;
    int cw = 7, ch = 7;
    EXPECT_EQ(calcOptimalCropRect(singular, 80, 40, &ox, &oy, &cw, 0, 0, &ch), 0);
    // A return of 0 must leave the outputs as they were, so a caller has to check the result
    // before using the size.
    EXPECT_EQ(cw, 7);
    const float identity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(calcOptimalCropRect(identity, 80, 40, nullptr, &oy, &cw, 0, 0, &ch), 0);
    EXPECT_EQ(calcOptimalCropRect(identity, 0, 40, &ox, &oy, &cw, 0, 0, &ch), 0);
}

// onFirst and onSecond ask for the meeting point to lie within the first or second segment. With 0
// the segment counts as an endless line.
struct IntersectionCase {
    int onFirst, onSecond;
    double x1, y1, x2, y2, x3, y3, x4, y4;
    int expected;
    double x, y;
};

TEST(OptimalCrop, LineIntersections) {
    // The lines through (0,0)-(1,1) and (0,4)-(4,0) meet at (2,2), past the end of the first
    // segment: refused with onFirst set, found without it. The last two rows bracket the slack at
    // a segment's end: 0.000005 beyond is accepted, 0.0001 is not.
    const IntersectionCase cases[] = {
        {0, 0, 0, 0, 2, 2, 0, 2, 2, 0, 1, 1, 1},  // crossing diagonals
        {1, 1, 0, 0, 2, 2, 0, 2, 2, 0, 1, 1, 1},  // inside both
        {0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0},  // parallel
        {1, 0, 0, 0, 1, 1, 0, 4, 4, 0, 0, 0, 0},  // beyond the first segment
        {0, 0, 0, 0, 1, 1, 0, 4, 4, 0, 1, 2, 2},  // same lines, no test
        {0, 1, 0, 0, 4, 4, 0, 3, 1, 3, 0, 0, 0},  // beyond the second segment
        {1, 1, 0, 0, 10, 0, 10.000005, -1, 10.000005, 1, 1, 10.000005, 0},  // within the slack
        {1, 0, 0, 0, 10, 0, 10.0001, -1, 10.0001, 1, 0, 0, 0},              // past the slack
    };
    for (const IntersectionCase& c : cases) {
        double x = -99, y = -99;
        const int r = calcIntersection(c.onFirst, c.onSecond, &x, &y, c.x1, c.y1, c.x2, c.y2, c.x3,
                                       c.y3, c.x4, c.y4);
        EXPECT_EQ(r, c.expected) << c.x1 << "," << c.y1 << " " << c.x3 << "," << c.y3;
        if (r == 1) {
            EXPECT_NEAR(x, c.x, 1e-9);
            EXPECT_NEAR(y, c.y, 1e-9);
        } else {
            // A miss must not touch the output, so x still holds its starting value.
            EXPECT_EQ(x, -99);
        }
    }
}

TEST(OptimalCrop, InverseAndPointHelpers) {
    // The last two terms are stored 100000 times larger than in a plain homography. For (50, 20)
    // the divisor is 1 + (2 x 50 - 1.5 x 20) / 100000 = 1.0007, which takes (59, 16) to about
    // (58.96, 15.99).
    const float T[8] = {1.1f, 0.05f, 3.0f, -0.02f, 0.95f, -2.0f, 2.0f, -1.5f};
    float U[8];
    calcInverseTransform(T, U);
    const double pts[][2] = {{0, 0}, {50, 20}, {-10, 70}, {120, 80}};
    for (const auto& p : pts) {
        double x, y, bx, by;
        transformViaArray(T, &x, &y, p[0], p[1]);
        // U has the same layout and scaling as T, so the same helper applies it. The round trip is
        // only near exact because the terms are floats.
        transformViaArray(U, &bx, &by, x, y);
        EXPECT_NEAR(bx, p[0], 1e-3);
        EXPECT_NEAR(by, p[1], 1e-3);
        float fx, fy;
        transformViaArrayF(T, &fx, &fy, p[0], p[1]);
        // Exact equality is intended: the float variant must be the double result rounded once,
        // not a separate calculation in float.
        EXPECT_EQ(fx, float(x));
        EXPECT_EQ(fy, float(y));
        // The same map as a full 3 x 3 homography.
        const float M[9] = {T[0], T[1], T[2], T[3], T[4], T[5], T[6] / 100000, T[7] / 100000, 1};
        transform9ViaArrayF(M, &fx, &fy, p[0], p[1]);
        EXPECT_NEAR(fx, x, 1e-3);
        EXPECT_NEAR(fy, y, 1e-3);
    }
    const float L[4] = {1, 2, 3, 4};
    float lx, ly;
    // The four terms are read by columns, unlike the 3 x 3 matrices here: x is 1 x 5 + 3 x 7 = 26
    // and y is 2 x 5 + 4 x 7 = 38.
    transform4ViaArrayF(L, &lx, &ly, 5, 7);
    EXPECT_EQ(lx, 1 * 5 + 3 * 7);
    EXPECT_EQ(ly, 2 * 5 + 4 * 7);
    const float A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // B on the right swaps the first two columns and doubles the third, so row (1, 2, 3) becomes
    // (2, 1, 6). With the factors in the other order the first row would be (4, 5, 6), so the test
    // also fixes the order of multiplication.
    const float B[9] = {0, 1, 0, 1, 0, 0, 0, 0, 2};
    float out[9];
    matrixMult33(A, I, out);
    EXPECT_EQ(std::vector<float>(out, out + 9), std::vector<float>(A, A + 9));
    matrixMult33(A, B, out);
    EXPECT_EQ(std::vector<float>(out, out + 9), (std::vector<float>{2, 1, 6, 5, 4, 12, 8, 7, 18}));
}

TEST(StraightenVisual, RealPhotographStraightened) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::Image8 img;
    ASSERT_TRUE(
        tvtest::decode_jpeg(tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg", img, 4));
    const int w = img.width, h = img.height;
    tvtest::TempDir tmp;
    const CropCase looks[] = {{0, 0, 6}, {0.06f, 0, 0}, {-0.04f, 0.05f, -3}};
    int n = 0;
    for (const CropCase& c : looks) {
        std::vector<uint8_t> dst(size_t(3 * w * h));
        int crop[2] = {0, 0};
        ASSERT_EQ(straightenImage(2, w, h, 3 * w, 3, 8, c.fv, c.fh, c.deg, crop, img.px.data(),
                                  dst.data()),
                  crop[1]);
        EXPECT_FALSE(tvtest::save_png("straighten_" + std::to_string(n++), crop[0], crop[1], 3,
                                      dst.data(), tmp)
                         .empty());
        // Truncating the width by less than one pixel moves the first product by less than h, and
        // truncating the height moves the second by less than w, so their difference stays within
        // w + h.
        EXPECT_LE(std::abs(int64_t(crop[0]) * h - int64_t(crop[1]) * w), int64_t(w) + h);
    }
    // The untouched source is saved beside the results for comparison by eye.
    EXPECT_FALSE(tvtest::save_png("straighten_source", w, h, 3, img.px.data(), tmp).empty());
}

}  // namespace
