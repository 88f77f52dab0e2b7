// Plane transforms, their linear algebra and the threaded warp.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "thread_starters.h"
#include "wq_transform.h"
#include "wq_workdiv.h"

namespace {

// Shorthand for a point, so that the long argument lists of source and target pairs below stay
// readable.
WQPointF P(float x, float y) {
    return {x, y};
}

// Reference mapping that the fitted coefficients are judged against. Coefficients 6 and 7 are
// stored multiplied by 100000, so both are divided back before they enter the divisor: T[6] = 100
// at x = 1000 gives 100 / 100000 * 1000 + 1 = 2, which halves both outputs. Working in double
// keeps its own rounding well below the tolerances of the tests.
void map8(const float* T, float x, float y, double& ox, double& oy) {
    const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
    ox = (T[0] * double(x) + T[1] * double(y) + T[2]) / d;
    oy = (T[3] * double(x) + T[4] * double(y) + T[5]) / d;
}

// ---- Point-pair tables.

struct AffineCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only letters, digits and underscores.
    const char* name;
    // Two rows of three: the first gives the target x, the second the target y, each with its
    // constant term last.
    float T[6];  // the transform the pairs are made with
    // The three points must not lie on one line, or the six coefficients are not determined and
    // the fit fails.
    WQPointF s[3];
};

class Affine3 : public ::testing::TestWithParam<AffineCase> {};

// The targets are computed from known coefficients, so the fit must return those same six numbers.
// The tolerance grows with the coefficient because everything is held in float: 1e-4 for a
// coefficient of 0, about 0.0031 for one of 30.
TEST_P(Affine3, RecoversTheTransformOfThreePairs) {
    const AffineCase& c = GetParam();
    WQPointF d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = P(c.T[0] * c.s[i].x + c.T[1] * c.s[i].y + c.T[2],
                 c.T[3] * c.s[i].x + c.T[4] * c.s[i].y + c.T[5]);
    float T[6];
    // An ASSERT, because a failed fit leaves T as it was, here uninitialised, and the comparison
    // after it would read those values.
    ASSERT_EQ(calc_transform3(T, c.s[0], d[0], c.s[1], d[1], c.s[2], d[2]), 1);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(T[i], c.T[i], 1e-4 * (1 + std::fabs(c.T[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Transform, Affine3,
    ::testing::Values(
        AffineCase{"identity", {1, 0, 0, 0, 1, 0}, {{0, 0}, {100, 0}, {0, 100}}},
        AffineCase{"shift", {1, 0, 12.5f, 0, 1, -7}, {{10, 20}, {300, 40}, {50, 250}}},
        AffineCase{
            "rotation_scale", {0.98f, -0.17f, 30, 0.17f, 0.98f, -4}, {{0, 0}, {640, 0}, {0, 480}}},
        AffineCase{"shear", {1, 0.3f, 0, 0, 1.2f, 5}, {{-50, 3}, {500, 10}, {7, 900}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sources (0, 0), (1, 1), (2, 2) lie on y = x, so their linear system is singular. The nines
// are a marker: they show that failure is reported by -1 alone and that a caller's earlier
// transform survives it.
TEST(Affine3Singular, CollinearPointsFailAndLeaveTheTransform) {
    float T[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(calc_transform3(T, P(0, 0), P(1, 1), P(1, 1), P(2, 2), P(2, 2), P(3, 3)), -1);
    for (float v : T) EXPECT_EQ(v, 9.0f);
}

// Source s[i] goes to target d[i]. Four pairs give eight equations, just enough for the eight
// coefficients.
struct PerspCase {
    const char* name;
    WQPointF s[4];
    WQPointF d[4];
};

class Perspective4 : public ::testing::TestWithParam<PerspCase> {};

// Only the pairs are known here, not the coefficients, so the result is judged by where map8 sends
// each source. Coefficients 6 and 7 returned without their factor of 100000 would bend the mapping
// far too little and miss the targets of the keystone case.
TEST_P(Perspective4, MapsEveryPairWithCoefficientsSixAndSevenScaled) {
    const PerspCase& c = GetParam();
    float T[8];
    calc_transform4(T, c.s[0], c.d[0], c.s[1], c.d[1], c.s[2], c.d[2], c.s[3], c.d[3]);
    for (int i = 0; i < 4; ++i) {
        double x, y;
        map8(T, c.s[i].x, c.s[i].y, x, y);
        EXPECT_NEAR(x, c.d[i].x, 1e-3 * (1 + std::fabs(c.d[i].x))) << i;
        EXPECT_NEAR(y, c.d[i].y, 1e-3 * (1 + std::fabs(c.d[i].y))) << i;
    }
}

// The points need no fixed order as long as each source stays with its own target: the first two
// cases go row by row, the last walks round the square. That last case is x -> 2x + 5 and y -> 2y
// + 5, for which a projective fit has to bring coefficients 6 and 7 down to about 0.
INSTANTIATE_TEST_SUITE_P(Transform, Perspective4,
                         ::testing::Values(PerspCase{"keystone",
                                                     {{0, 0}, {1000, 0}, {0, 1000}, {1000, 1000}},
                                                     {{100, 0}, {900, 0}, {0, 1000}, {1000, 1000}}},
                                           PerspCase{
                                               "corners_in_rect_order",
                                               {{0, 0}, {4000, 0}, {0, 3000}, {4000, 3000}},
                                               {{12, -30}, {3950, 40}, {-20, 3010}, {4100, 2900}}},
                                           PerspCase{"scattered",
                                                     {{13, 7}, {822, 55}, {640, 700}, {40, 512}},
                                                     {{20, 10}, {830, 61}, {652, 690}, {44, 530}}},
                                           PerspCase{"affine_case",
                                                     {{0, 0}, {10, 0}, {10, 10}, {0, 10}},
                                                     {{5, 5}, {25, 5}, {25, 25}, {5, 25}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Perspective4Special, IdentityInverseAndDegenerate) {
    float T[8];
    const WQPointF sq[4] = {P(0, 0), P(1000, 0), P(0, 1000), P(1000, 1000)};
    calc_transform4(T, sq[0], sq[0], sq[1], sq[1], sq[2], sq[2], sq[3], sq[3]);
    const float id[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(T[i], id[i], 1e-6) << i;

    // The square's images under T as sources, the corners as targets: the
    // inverse of T.
    const float F[8] = {1.02f, 0.05f, 15, -0.03f, 0.97f, 8, 0.8f, -0.5f};
    // Images of the four corners under F, rounded to float like real input. The divisor stays near
    // 1: at (1000, 1000) it is 1 + 0.008 - 0.005 = 1.003.
    WQPointF img[4];
    for (int i = 0; i < 4; ++i) {
        double x, y;
        map8(F, sq[i].x, sq[i].y, x, y);
        img[i] = P(float(x), float(y));
    }
    float inv[8];
    // Exchanging sources and targets yields the inverse, because the inverse of a projective
    // mapping is projective too and four pairs determine it.
    calc_transform4(inv, img[0], sq[0], img[1], sq[1], img[2], sq[2], img[3], sq[3]);
    // These points took no part in the fit, so returning to them shows that the mapping is
    // inverted across the square and not just at its corners. The 0.02 px allows for float
    // coefficients and float intermediate points.
    for (float px : {37.0f, 500.0f, 911.0f})
        for (float py : {5.0f, 480.0f, 990.0f}) {
            double x, y, bx, by;
            map8(F, px, py, x, y);
            map8(inv, float(x), float(y), bx, by);
            EXPECT_NEAR(bx, px, 0.02);
            EXPECT_NEAR(by, py, 0.02);
        }

    // Three collinear points: coefficients that are not finite.
    calc_transform4(T, P(0, 0), P(0, 0), P(1, 1), P(1, 1), P(2, 2), P(2, 2), P(5, 0), P(5, 0));
    // One infinity or NaN among the eight is enough; which coefficient it lands in is left open. A
    // caller can detect the degenerate case by testing all of them with isfinite.
    bool allFinite = true;
    for (float v : T) allFinite = allFinite && std::isfinite(v);
    EXPECT_FALSE(allFinite);
}

TEST(LinearAlgebra, GaussElimAdjugateAndProducts) {
    double A[9] = {0, 2, 1, 1, 1, 1, 2, 1, 0};  // first pivot needs a row swap
    // Rows are stored one after another, and the right side belongs to x = (1, 2, 3): the first
    // row gives 2 * 2 + 3 = 7, the last 2 * 1 + 2 = 4.
    double b[3] = {7, 6, 4};
    double x[3];
    ASSERT_EQ(gauss_elim(3, A, b, x), 1);
    EXPECT_NEAR(x[0], 1, 1e-12);
    EXPECT_NEAR(x[1], 2, 1e-12);
    EXPECT_NEAR(x[2], 3, 1e-12);

    // The first column is all zero, so no row swap can supply a pivot and the solver has to report
    // -1.
    double S[4] = {0, 0, 0, 1}, sb[2] = {1, 1}, sx[2];
    EXPECT_EQ(gauss_elim(2, S, sb, sx), -1);

    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double adj[9];
    calcAdj(I, adj);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(adj[i], I[i]);
    // The adjugate is not divided by the determinant: each diagonal entry is the product of the
    // other two, 3 * 4 = 12, 2 * 4 = 8 and 2 * 3 = 6. The products are small whole numbers, so
    // exact comparison holds.
    const double D[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    calcAdj(D, adj);
    const double expect[9] = {12, 0, 0, 0, 8, 0, 0, 0, 6};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(adj[i], expect[i]);

    // M adj(M) = det(M) I for a general matrix.
    const double M[9] = {2, -1, 3, 0.5, 4, 1, -2, 0.25, 1.5};
    // Identity and diagonal matrices look the same when transposed, so they cannot show cofactors
    // left untransposed; this unsymmetric matrix can.
    double prod[9];
    calcAdj(M, adj);
    MultMatrixMatrix(M, adj, prod);
    // Expansion along the first row: 11.5 + 2.75 + 24.375 = 38.625. Indices 0, 4 and 8, the
    // multiples of 4, are the diagonal of the product.
    const double det = 2 * (4 * 1.5 - 1 * 0.25) + 1 * (0.5 * 1.5 + 2) + 3 * (0.5 * 0.25 + 8);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(prod[i], (i % 4 == 0) ? det : 0.0, 1e-12) << i;

    const double v[3] = {1, 2, 3};
    double mv[3];
    // The vector is a column on the right of M: row 0 gives 2 - 2 + 9 = 9. Multiplying from the
    // left would give 2 + 1 - 6 = -3 instead.
    MultMatrixVector(M, v, mv);
    EXPECT_DOUBLE_EQ(mv[0], 2 - 2 + 9);
    EXPECT_DOUBLE_EQ(mv[2], -2 + 0.5 + 4.5);
}

TEST(TransformHelpers, IdentityRectsAndChains) {
    // The fives show which entries a call writes, so that a count of 6 can be seen to stop before
    // index 6.
    float T[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    make_identity(T, 6);
    EXPECT_EQ(T[6], 5.0f);  // only six coefficients
    make_identity(T, 8);
    const float id[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(T[i], id[i]);
    const float A6[6] = {1, 2, 3, 4, 5, 6};
    // Starting from nines proves that the zeros in entries 6 and 7 are written by the conversion
    // and were not there before.
    float A8[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    convert_trans_6to8(A6, A8);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(A8[i], A6[i]);
    EXPECT_EQ(A8[6], 0.0f);
    EXPECT_EQ(A8[7], 0.0f);

    const float F[8] = {1, 0, 10, 0, 2, -5, 100, 0};  // d = 0.001 x + 1
    float c[8];
    transformRectPerspectF(F, 0, 0, 1000, 50, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6],
                           &c[7]);
    // Corners come as x, y pairs in the order top left, top right, bottom left, bottom right. At x
    // = 1000 the divisor is 2, so the bottom right corner (1000, 50) goes to 1010 / 2 = 505 and (2
    // * 50 - 5) / 2 = 47.5.
    const float expect[8] = {10, -5, 1010.0f / 2, -5.0f / 2, 10, 95, 1010.0f / 2, 95.0f / 2};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c[i], expect[i]) << i;

    // Chains: position 0 is order[0]'s transform alone; position k applies
    // order[1] .. order[k].
    float table[3 * 8];
    const float shiftA[8] = {1, 0, 10, 0, 1, 0, 0, 0};
    const float scaleB[8] = {2, 0, 0, 0, 2, 0, 0, 0};
    const float shiftC[8] = {1, 0, 0, 0, 1, 7, 0, 0};
    // The table holds eight floats for each transform, so transform i starts at entry 8 * i;
    // `order` contains these transform numbers, not entry offsets.
    for (int i = 0; i < 8; ++i) {
        table[i] = shiftA[i];
        table[8 + i] = scaleB[i];
        table[16 + i] = shiftC[i];
    }
    const int order[3] = {2, 0, 1};
    float x, y;
    // order[0] is 2, so shiftC alone takes (1, 1) to (1, 8). From position 1 on it no longer takes
    // part, which is why y never shows the 7 again.
    multi_transform_point_perspect(0, table, order, &x, &y, 1, 1);
    EXPECT_FLOAT_EQ(x, 1);
    EXPECT_FLOAT_EQ(y, 8);
    multi_transform_point_perspect(1, table, order, &x, &y, 1, 1);  // shiftA
    EXPECT_FLOAT_EQ(x, 11);
    EXPECT_FLOAT_EQ(y, 1);
    // The order of application matters: shifting first gives (1 + 10) * 2 = 22, while scaling
    // first would give 1 * 2 + 10 = 12.
    multi_transform_point_perspect(2, table, order, &x, &y, 1, 1);  // shiftA then scaleB
    EXPECT_FLOAT_EQ(x, 22);
    EXPECT_FLOAT_EQ(y, 2);
}

TEST(CropResiduals, InsideOutsideAndTheArea) {
    // Photograph 0: identity; photograph 1: shifted 20 px right.
    float table[16];
    make_identity(table, 8);
    make_identity(table + 8, 8);
    table[8 + 2] = 20;
    // Position 1 applies order[1] alone, so photograph 1 is tested with just its own shift.
    const int order[2] = {0, 1};
    WQResizeData data{100, 80, 2, 0, table, order};
    double r[9];

    // A 60 x 50 rectangle at (10, 10): photograph 1 maps it to x 30..90, inside.
    const double inside[4] = {-10, -10, 60, 50};
    // The first two parameters are the negated top left corner, the last two the width and height.
    // Residuals 0 to 3 are the corners of photograph 0, 4 to 7 those of photograph 1, and 8 is the
    // area term.
    evaluate_resize(inside, 9, &data, r);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], 0.0) << i;
    // With all corners inside, the last residual is the area given up: (8000 - 3000) / 100000 =
    // 0.05, so a larger rectangle scores better.
    EXPECT_FLOAT_EQ(static_cast<float>(r[8]), (100.0f * 80 - 60.0f * 50) / 100000.0f);

    // The full frame: photograph 1's right corners lie 20 px past the edge.
    const double full[4] = {0, 0, 100, 80};
    evaluate_resize(full, 9, &data, r);
    const double expect[8] = {0, 0, 0, 0, 0, 20, 0, 20};
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(r[i], expect[i]) << i;
    // Here the last residual is the overrun, 20 + 20 px, plus the whole frame's 8000 / 100000 =
    // 0.08. Any crop that stays inside costs at most 0.08, so leaving the frame by this much can
    // never pay.
    EXPECT_DOUBLE_EQ(r[8], 40 + 100.0 * 80 / 100000.0);

    // Corners above and left of the frame count negative coordinates.
    const double up[4] = {5, 3, 50, 50};  // top-left at (-5, -3)
    evaluate_resize(up, 9, &data, r);
    // Overruns in x and y are added up, not combined as a distance. The top right corner at (45,
    // -3) lies outside in y alone, the bottom left at (-5, 47) in x alone.
    EXPECT_DOUBLE_EQ(r[0], 8);  // TL: 5 + 3
    EXPECT_DOUBLE_EQ(r[1], 3);  // TR: y only
    EXPECT_DOUBLE_EQ(r[2], 5);  // BL: x only

    // A short residual array receives only what fits.
    double few[3] = {-1, -1, -1};
    // Two photographs have nine residuals, but the count of 2 must end the writing after few[1];
    // few[2] is the guard entry.
    evaluate_resize(full, 2, &data, few);
    EXPECT_EQ(few[2], -1);
}

// ---- The warp.

std::vector<uint8_t> test_image8(int w, int h, int spp) {
    // Values rise by 7 along a row, 13 down a column and 50 from sample to sample, modulo 256.
    // Swapped axes, a slipped row or a mixed-up sample therefore change the bytes.
    std::vector<uint8_t> v(size_t(w) * h * spp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < spp; ++s)
                v[(size_t(y) * w + x) * spp + s] = uint8_t((x * 7 + y * 13 + s * 50) & 255);
    return v;
}

// Interpolation also looks at the neighbours to the right and below, which the last column and row
// do not have; they must still come out unchanged. One table serves both modes, since the first
// six entries of the identity are the same in either. The return value is the number of output
// rows.
TEST(Warp, IdentityCopiesEveryPixelIncludingTheLastRowAndColumn) {
    const int w = 9, h = 6, spp = 3;
    const std::vector<uint8_t> src = test_image8(w, h, spp);
    float T[8];
    make_identity(T, 8);
    const int order[1] = {0};
    for (int persp : {0, 1}) {
        std::vector<uint8_t> out(src.size(), 0);
        EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, persp, order, T, 0, 0,
                                    src.data(), out.data()),
                  h);
        EXPECT_EQ(out, src) << "perspective " << persp;
    }
}

TEST(Warp, ShiftsOffsetsWhiteOutsideAndEdgeRepeat) {
    const int w = 8, h = 4, spp = 3;
    const std::vector<uint8_t> src = test_image8(w, h, spp);
    // The transform leads from output to source: output x reads source x + 0.5, which moves the
    // picture to the left. Without perspective the table needs only six entries and `order` may be
    // null.
    float T[6] = {1, 0, 0.5f, 0, 1, 0};  // half a pixel to the right
    std::vector<uint8_t> out(size_t(w) * h * spp);
    ASSERT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 0, nullptr, T, 0, 0,
                                src.data(), out.data()),
              h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < spp; ++s) {
                const int a = src[(size_t(y) * w + x) * spp + s];
                const int b = src[(size_t(y) * w + std::min(x + 1, w - 1)) * spp + s];
                // Eight-bit results are rounded by adding 0.5 before truncation: samples 0 and 7
                // give 3.5 + 0.5 = 4. In the last column both neighbours are the same pixel, so
                // its value is kept.
                EXPECT_EQ(out[(size_t(y) * w + x) * spp + s], int(0.5f * a + 0.5f * b + 0.5f))
                    << x << "," << y;
            }

    // Offsets: output (x, y) samples (x - 3, y - 1); the columns and row that
    // fall before the source are white, and -0.5 still lies inside.
    T[2] = -0.5f;
    // Clears the earlier result, so that bytes left from it cannot satisfy the checks that follow.
    std::fill(out.begin(), out.end(), 0);
    align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 3, 1, 0, nullptr, T, 0, 0, src.data(),
                      out.data());
    for (int x = 0; x < w; ++x) EXPECT_EQ(out[size_t(x) * spp], 255) << "row 0 white";
    for (int y = 1; y < h; ++y) {
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out[(size_t(y) * w + x) * spp + 1], 255);
        // x = 3 samples -0.5: 1.5 p(0) - 0.5 p(1), clamped, rounded.
        const int p0 = src[(size_t(y - 1) * w) * spp], p1 = src[(size_t(y - 1) * w + 1) * spp];
        // Left of column 0 the line through the first two pixels is extended, which can leave the
        // byte range, hence the clamp before rounding. For y = 2 the samples are 13 and 20: 19.5 -
        // 10 + 0.5 = 10.
        const float v = std::clamp(1.5f * p0 - 0.5f * p1, 0.0f, 255.0f) + 0.5f;
        EXPECT_EQ(out[(size_t(y) * w + 3) * spp], int(v));
    }

    // Positions that are not finite are white, not undefined.
    const float bad[6] = {NAN, 0, 0, 0, 1, 0};
    // A NaN in the first coefficient spoils every x position, even in column 0, because NaN * 0 is
    // NaN.
    align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 0, nullptr, bad, 0, 0, src.data(),
                      out.data());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 255);
    const float huge[6] = {1e20f, 0, 0, 0, 1, 0};
    align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 0, nullptr, huge, 0, 0, src.data(),
                      out.data());
    // Pixel 2 would read from x = 2e20, far beyond what an int can hold. The range has to be
    // tested in floating point, before the position is converted to an index.
    EXPECT_EQ(out[spp * 2], 255);
}

TEST(Warp, SixteenBitsTruncatesAndWhiteIsFull) {
    const int w = 2, h = 2, spp = 1;
    const std::vector<uint16_t> src = {1000, 2001, 3000, 4000};
    const float T[6] = {1, 0, 0.5f, 0, 1, -1};
    std::vector<uint16_t> out(4);
    // The source stride is counted in samples, not bytes: w stands for a row of two 16-bit values.
    ASSERT_EQ(align_with_transf(1, w, h, w, w, 0, h, spp, 16, 0, 0, 0, nullptr, T, 0, 0, src.data(),
                                out.data()),
              h);
    EXPECT_EQ(out[0], 65535);  // y - 1 < -1 ... row 0 samples y = -1: outside
    EXPECT_EQ(out[2], 1500);   // (1000 + 2001) / 2 = 1500.5, truncated
    EXPECT_EQ(out[3], 2001);   // the edge repeats
}

TEST(Warp, FourSamplesWhiteOnlyTouchesRedGreenBlue) {
    const int w = 2, h = 1, spp = 4;
    std::vector<uint8_t> src(8, 10);
    const float T[6] = {1, 0, -5, 0, 1, 0};
    std::vector<uint8_t> out(8, 3);
    align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 0, nullptr, T, 0, 0, src.data(),
                      out.data());
    // Both pixels read from x = -5 and -4, outside the source. The fill writes samples 0, 1 and 3,
    // and sample 2 keeps the 3 it held before, so a four-sample output needs its initial contents
    // set by the caller.
    const std::vector<uint8_t> expect = {255, 255, 3, 255, 255, 255, 3, 255};
    EXPECT_EQ(out, expect);
}

// Counts attempted starts, including the refused ones. It is global because a plain function
// pointer carries no state, so a test has to reset it before use.
std::atomic<int> g_starts{0};
// Has the signature of pthread_create so that it can stand in for it. fetch_add returns the count
// before the call, so the first two attempts see 0 and 1 and go through.
int failing_starter(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    if (g_starts.fetch_add(1) >= 2) return 11;  // EAGAIN from the third start on
    return pthread_create(t, a, body, arg);
}

TEST(Warp, SameBytesForAnyThreadCountAndWhenStartsFail) {
    const int w = 301, h = 97, spp = 3;
    const std::vector<uint8_t> src = test_image8(w, h, spp);
    const float T[8] = {0.97f, 0.04f, 6.3f, -0.05f, 1.01f, 2.2f, 4.0f, -7.5f};
    const int order[1] = {0};
    // The output starts at zero, so rows that no thread has processed differ from the
    // single-threaded result.
    auto run = [&](int threads) {
        std::vector<uint8_t> out(size_t(w) * h * spp, 0);
        EXPECT_EQ(align_with_transf(threads, w, h, w * spp, w, 0, h, spp, 8, 2, -1, 1, order, T, 0,
                                    0, src.data(), out.data()),
                  h);
        return out;
    };
    const std::vector<uint8_t> one = run(1);
    EXPECT_EQ(run(3), one);
    EXPECT_EQ(run(32), one);
    EXPECT_EQ(run(64), one);   // clamped to 32
    EXPECT_EQ(run(200), one);  // more threads than rows

    g_starts = 0;
    std::vector<uint8_t> failed;
    {
        // The inner block limits the failing starter to this one run; the 16-bit runs further down
        // come after its end.
        const tvtest::StarterScope failing(failing_starter);
        failed = run(8);
    }
    // Rows meant for threads that could not be started still have to be computed, with the same
    // bytes.
    EXPECT_EQ(failed, one);
    // Guards the test itself: fewer than three attempts would mean that no start was refused and
    // the comparison above had proved nothing.
    EXPECT_GE(g_starts.load(), 3);

    // 16-bit with a source offset and padded source rows.
    std::vector<uint16_t> src16(5 + size_t(h) * (w * spp + 4));
    // The five leading samples and the four at the end of each row are filled like the picture, so
    // a thread that begins at a wrong source position reads plausible but different values. The
    // sequence wraps at 65536: entry 1772 holds 28.
    for (size_t i = 0; i < src16.size(); ++i) src16[i] = uint16_t(i * 37);
    auto run16 = [&](int threads) {
        std::vector<uint16_t> out(size_t(w) * h * spp, 0);
        EXPECT_EQ(align_with_transf(threads, w, h, w * spp + 4, w, 0, h, spp, 16, 0, 0, 1, order, T,
                                    0, 5, src16.data(), out.data()),
                  h);
        return out;
    };
    EXPECT_EQ(run16(3), run16(1));
    EXPECT_EQ(run16(32), run16(1));
}

// Three 8-bit samples a pixel take their own interpolation; it must give
// the bytes of the general one, which a fourth sample selects: every
// fraction, the clamping at both ends of the range, uncovered white, affine
// and perspective chains.
TEST(Warp, ThreeSamplesGiveTheBytesOfTheGeneralInterpolation) {
    const int w = 211, h = 67;
    std::vector<uint8_t> src3 = test_image8(w, h, 3);
    // Left of column 0 the weights of columns 0 and 1 are above 1 and
    // below 0: black beside white there gives values below 0 and above 255.
    for (int y = 0; y < h; ++y)
        for (int s = 0; s < 3; ++s) {
            // At x = -0.5 the horizontal mix gives 1.5 * 255 = 382.5 in every third row and -0.5 *
            // 255 = -127.5 in the others, so both ends of the clamp are reached.
            src3[size_t(y) * w * 3 + s] = y % 3 ? 0 : 255;
            src3[(size_t(y) * w + 1) * 3 + s] = y % 3 ? 255 : 0;
        }
    std::vector<uint8_t> src4(size_t(w) * h * 4);
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        for (int s = 0; s < 3; ++s) src4[p * 4 + s] = src3[p * 3 + s];
        // The fourth sample only selects the general interpolation; its values are not compared.
        src4[p * 4 + 3] = uint8_t(p);
    }
    // Each row has room for two transforms of eight. Where only one is listed the second is all
    // zeros, which sends every point to (0, 0) with divisor 1.
    const float tables[][16] = {{0.97f, 0.04f, 6.3f, -0.05f, 1.01f, 2.2f, 4.0f, -7.5f},
                                {1.0f, 0.0f, -0.5f, 0.0f, 1.0f, 0.25f, 0.0f, 0.0f},
                                {1.003f, -0.02f, 3.7f, 0.015f, 0.996f, -2.1f, 1.5f, 2.5f, 0.99f,
                                 0.01f, -1.3f, -0.01f, 1.02f, 0.7f, -3.0f, 1.0f}};
    // Position 1 uses transform 0 alone, position 2 transform 0 followed by transform 1; the first
    // entry is not used by either.
    const int order[3] = {0, 0, 1};
    size_t uncovered = 0;
    for (int perspective : {0, 1})
        for (const auto& T : tables)
            for (int k : {0, 1}) {
                // Without perspective there is no chain, and k = 1 would only repeat the same
                // call.
                if (!perspective && k) continue;
                // The sevens in out4 mark the pixels outside the source, whose sample 2 is never
                // written.
                std::vector<uint8_t> out3(size_t(w) * h * 3), out4(size_t(w) * h * 4, 7);
                ASSERT_EQ(
                    align_with_transf(3, w, h, w * 3, w, 0, h, 3, 8, 1, -2, perspective, order, T,
                                      perspective ? k + 1 : 0, 0, src3.data(), out3.data()),
                    h);
                ASSERT_EQ(
                    align_with_transf(3, w, h, w * 4, w, 0, h, 4, 8, 1, -2, perspective, order, T,
                                      perspective ? k + 1 : 0, 0, src4.data(), out4.data()),
                    h);
                // With four samples the white fill writes samples 0, 1 and 3
                // (the first, middle and last), so an uncovered pixel keeps
                // the 7 its sample 2 held.
                size_t differ = 0;
                for (size_t p = 0; p < size_t(w) * h; ++p) {
                    const uint8_t* q = &out4[p * 4];
                    const bool white = q[0] == 255 && q[1] == 255 && q[2] == 7 && q[3] == 255;
                    uncovered += white;
                    // With three samples the first, middle and last are all of them, so an
                    // uncovered pixel must be fully white there. Mismatches are counted and
                    // checked once, since a check for each byte could print more than 42000
                    // failures per run.
                    for (int s = 0; s < 3; ++s) differ += out3[p * 3 + s] != (white ? 255 : q[s]);
                }
                EXPECT_EQ(differ, 0u) << "perspective " << perspective << " k " << k << " " << T[0];
            }
    // Makes sure that some pixels did fall outside the source, so that the white fill was really
    // compared.
    EXPECT_GT(uncovered, 0u);
}

// Each call changes one argument of a valid one. An unsupported sample size returns 0, the other
// errors -1, and a valid call returns its row count, so callers have to tell three outcomes apart.
TEST(Warp, ArgumentErrorsWriteNothing) {
    const int w = 4, h = 4, spp = 3;
    const std::vector<uint8_t> src = test_image8(w, h, spp);
    float T[8];
    make_identity(T, 8);
    const int order[1] = {0};
    std::vector<uint8_t> out(size_t(w) * h * spp, 9);
    auto untouched = [&] {
        return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 9; });
    };
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 12, 0, 0, 1, order, T, 0, 0,
                                src.data(), out.data()),
              0);
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, nullptr, T, 0, 0,
                                src.data(), out.data()),
              -1);
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, order, nullptr, 0, 0,
                                src.data(), out.data()),
              -1);
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, order, T, 0, 0, nullptr,
                                out.data()),
              -1);
    // The stride is one sample short of a row, 11 instead of 12, so rows would overlap.
    EXPECT_EQ(align_with_transf(1, w, h, w * spp - 1, w, 0, h, spp, 8, 0, 0, 1, order, T, 0, 0,
                                src.data(), out.data()),
              -1);
    EXPECT_EQ(align_with_transf(1, 0, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, order, T, 0, 0,
                                src.data(), out.data()),
              -1);
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, -1, spp, 8, 0, 0, 1, order, T, 0, 0,
                                src.data(), out.data()),
              -1);
    // A negative chain position would index before the start of `order`.
    EXPECT_EQ(align_with_transf(1, w, h, w * spp, w, 0, h, spp, 8, 0, 0, 1, order, T, -1, 0,
                                src.data(), out.data()),
              -1);
    // One check at the end covers all the calls, because the output is never refilled and a stray
    // byte from any of them would remain.
    EXPECT_TRUE(untouched());
}

}  // namespace
