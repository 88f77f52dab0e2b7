// Hermite splines and key-framed curves: table values, point handling,
// argument checks and the renderer's contrast key frames.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>
#include <string>

#include "render_util.h"
#include "zd_exceptions.h"
#include "zd_spline.h"

using namespace ZiDezavo;
using zdtest::MessageOf;

namespace {

// The renderer's contrast key frames (x, y, previous tangent, next tangent).
const float kKeyFrames[60] = {
    0, 0, 1, 1, 0.308f, 1.09f,  1, 1, 1.752f, 2.714f, 1, 1,  //
    0, 0, 1, 1, 0.449f, 0.769f, 1, 1, 2.173f, 2.634f, 1, 1,  //
    0, 0, 1, 1, 0,      0,      1, 1, 0,      0,      1, 1,  //
    0, 0, 1, 1, 0.5f,   0,      1, 1, 1.25f,  0,      1, 1,  //
    0, 0, 1, 1, 1,      0,      1, 1, 2.22f,  0,      1, 1,  //
};

// Builds the curve from the table above: five key frames of two points, six floats a point, so
// frame k starts at float 12 * k. The tests that need contrast frames start from a fresh one
// because interpolating and adding points change the curve.
cContrastCurve MakeContrastCurve() {
    cContrastCurve c;
    c.SetKeyFrames(kSplineExplicit, 2, 5, kKeyFrames);
    return c;
}

}  // namespace

TEST(ZdSpline, DefaultCurveIsTheIdentityAndFlatCurveIsConstant) {
    cHermiteSpline id;
    EXPECT_EQ(id.GetInterpolationMode(), kSplineAutomatic);
    const float* t = id.GetLUT16f();
    // Entry i stands for x = i / 65535, so on the identity the table holds its own normalised
    // index.
    for (int i = 0; i <= 65535; i += 97) EXPECT_NEAR(t[i], i / 65535.0, 2e-5) << i;
    // The float table has one entry beyond the 65536 inputs, and it repeats the last value.
    EXPECT_FLOAT_EQ(t[65536], t[65535]);
    EXPECT_NEAR(id.Function(0.25f), 0.25f, 2e-5);

    cHermiteSpline flat;
    flat.SetInterpolationMode(kSplineFixedTangents);
    flat.MovePoint(0, 0.0f, 0.5f);
    flat.MovePoint(1, 1.0f, 0.5f);
    const float* f = flat.GetLUT16f();
    const uint16_t* fi = flat.GetLUT16i();
    const float* f8 = flat.GetLUT8f();
    const uint8_t* i8 = flat.GetLUT8i();
    for (int i = 0; i < 65536; ++i) {
        ASSERT_EQ(f[i], 0.5f) << i;
        // 0.5 * 65535 is 32767.5, stored as 32767; the 8-bit table below does the same with 0.5 *
        // 255 = 127.5 and 127.
        ASSERT_EQ(fi[i], 32767) << i;  // truncated, not rounded
    }
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(f8[i], 0.5f);
        ASSERT_EQ(i8[i], 127);
    }
}

TEST(ZdSpline, TablesFollowTheCurveInPlace) {
    cHermiteSpline c;
    // Fetched before the curve is edited, so the checks below can tell a refilled table from a
    // newly allocated one.
    const float* t = c.GetLUT16f();
    c.SetInterpolationMode(kSplineLinear);
    c.MovePoint(1, 1.0f, 0.5f);
    EXPECT_EQ(c.GetLUT16f(), t);  // same table, new contents
    // The line now runs from (0, 0) to (1, 0.5), so the middle entry is about half of 0.5.
    EXPECT_NEAR(t[32768], 0.25f, 1e-4);
    EXPECT_NEAR(c.GetLUT8f()[255], 0.5f, 1e-6);
}

TEST(ZdSpline, PointsStaySortedAndApart) {
    cHermiteSpline eq(0.5f, 0.1f, 0.5f, 0.9f);
    EXPECT_EQ(eq.GetPointCount(), 2);
    // Two points given the same x are pushed apart: the second moves right by 1e-6.
    EXPECT_FLOAT_EQ(eq.GetPointAt(1).x, 0.5f + 1e-6f);

    cHermiteSpline moved;
    // Point 0 moves past point 1, so the two swap places and the return value is the moved point's
    // new index. An index held from before the call would now name the other point.
    EXPECT_EQ(moved.MovePoint(0, 2.0f, 0.3f), 1);
    EXPECT_FLOAT_EQ(moved.GetPointAt(0).x, 1.0f);
    EXPECT_FLOAT_EQ(moved.GetPointAt(1).x, 2.0f);

    cHermiteSpline three(0.0f, 0.0f, 0.5f, 0.7f, 1.0f, 1.0f);
    three.RemovePointAt(0);
    ASSERT_EQ(three.GetPointCount(), 2);
    EXPECT_FLOAT_EQ(three.GetPointAt(0).x, 0.5f);
    EXPECT_FLOAT_EQ(three.GetPointAt(1).x, 1.0f);

    // Two points are left, which is the minimum, so removing either must throw.
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { three.RemovePointAt(0); }),
              "Cannot remove control point. The curve must have at least two control points.");
}

TEST(ZdSpline, AddPointInExplicitModeKeepsTheShape) {
    cHermiteSpline c;
    c.SetInterpolationMode(kSplineExplicit);
    c.SetNextTangentAt(0, 0.5f, 0.0f);
    c.SetPreviousTangentAt(1, 1.25f, 0.0f);
    // A copy is needed here: the table is refilled in place, so a kept pointer would show the new
    // curve and the comparison would pass trivially.
    std::vector<float> before(c.GetLUT16f(), c.GetLUT16f() + 65536);
    const int idx = c.AddPoint(0.3f, 0.9f);  // y is replaced by the curve's own
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(c.GetPointCount(), 3);
    // The old table is looked up at the x the point actually received, not at the requested 0.3.
    EXPECT_NEAR(c.GetPointAt(1).y, before[int(c.GetPointAt(1).x * 65535)], 2e-3);
    const float* after = c.GetLUT16f();
    double worst = 0;
    for (int i = 0; i < 65536; ++i)
        worst = std::max(worst, double(std::fabs(after[i] - before[i])));
    EXPECT_LT(worst, 2e-3);

    // Outside the curve the new point gets (0.25, 0) tangents.
    EXPECT_EQ(c.AddPoint(1.5f, 1.0f), 3);
    EXPECT_FLOAT_EQ(c.GetNextTangentAt(3).x, 0.25f);
}

TEST(ZdSpline, TangentsAreStoredOnlyInExplicitMode) {
    cHermiteSpline c;
    c.SetNextTangentAt(0, 5.0f, 5.0f);  // mode 0: recomputed, not stored
    // The automatic tangent of the straight line from (0, 0) to (1, 1) has x = 1, so the 5 passed
    // above has left no trace.
    EXPECT_FLOAT_EQ(c.GetNextTangentAt(0).x, 1.0f);
    c.SetInterpolationMode(kSplineExplicit);
    EXPECT_TRUE(c.CanEditTangents());
    c.SetNextTangentAt(0, 5.0f, 5.0f);
    EXPECT_FLOAT_EQ(c.GetNextTangentAt(0).x, 5.0f);
}

TEST(ZdSpline, ArgumentChecks) {
    cHermiteSpline c;
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { c.GetPointAt(-1); }, "Argument pIndex must be greater than or equal to zero."},
        {[&] { c.GetPointAt(2); }, "Argument pIndex must be less than fCount."},
        {[&] { c.MovePoint(2, 0.f, 0.f); }, "Argument pIndex must be less than fCount."},
        {[&] { c.SetPreviousTangentAt(-3, 0.f, 0.f); },
         "Argument pIndex must be greater than or equal to zero."},
        {[&] { c.SetControlPoints(kSplineExplicit, 1, c.GetPoints()); },
         "Argument pControlPointCount must be greater or equal than two."},
    };
    // Each call breaks one rule only: the curve has two points, so index 2 is the first invalid
    // one, and the count of 1 comes with a valid pointer.
    for (const auto& k : cases) EXPECT_EQ(MessageOf<cArgumentException>(k.call), k.message);
    EXPECT_EQ(
        MessageOf<cArgumentNullException>([&] { c.SetControlPoints(kSplineExplicit, 2, nullptr); }),
        "Argument pCPs cannot be null.");
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { delete c.Clone(); }),
              "Method 'cHermiteSpline::Clone()' is not implemented.");

    cInterpolatedHermiteSpline k;
    EXPECT_EQ(
        MessageOf<cArgumentException>([&] { k.SetKeyFrames(kSplineExplicit, 1, 1, kKeyFrames); }),
        "Argument pControlPointCount must be greater or equal than two.");
    EXPECT_EQ(
        MessageOf<cArgumentException>([&] { k.SetKeyFrames(kSplineExplicit, 2, 0, kKeyFrames); }),
        "Argument pKeyFrameCount must be greater or equal than one.");
    // Passing control points instead of floats picks the other overload, whose message is worded
    // differently from the one above.
    EXPECT_EQ(MessageOf<cArgumentException>(
                  [&] { k.SetKeyFrames(kSplineExplicit, 2, 0, k.GetPoints()); }),
              "Argument pKeyFrameCount must be greater than or equal to one.");
    // Key-frame indices are checked too (no read or write outside the frames).
    EXPECT_EQ(MessageOf<cArgumentException>([&] { k.SetKeyFrame(2); }),
              "Argument pKeyFrame must be less than fKeyFrameCount.");
    EXPECT_EQ(MessageOf<cArgumentException>([&] { k.RecordKeyFrame(-1); }),
              "Argument pKeyFrame must be greater than or equal to zero.");
}

TEST(ZdSpline, CopiesCompareEqualUntilChanged) {
    cHermiteSpline a(0.0f, 0.1f, 0.4f, 0.6f, 1.0f, 0.9f);
    cHermiteSpline b(a);
    EXPECT_TRUE(a == b);
    b.MovePoint(1, 0.4f, 0.61f);
    EXPECT_TRUE(a != b);
}

TEST(ZdSpline, ContrastKeyFrames) {
    cContrastCurve c = MakeContrastCurve();
    ASSERT_EQ(c.GetKeyFrameCount(), 5);
    // The sort index restarts in each key frame: 0, 1, 0, 1 and so on over the ten points.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.GetKeyFrames()[i].fSortIndex, i % 2);

    // p = 0, 0.25, ... select key frames 0..4 exactly.
    for (int k = 0; k < 5; ++k) {
        // With five frames the position is p * 4, so steps of 0.25 land on whole frames with no
        // blending. For k = 3 the expected tangents are floats 40 and 44 of the table, 0.5 and
        // 1.25.
        c.InterpolateControlPoints(k * 0.25f);
        EXPECT_FLOAT_EQ(c.GetNextTangentAt(0).x, kKeyFrames[k * 12 + 4]) << k;
        EXPECT_FLOAT_EQ(c.GetPreviousTangentAt(1).x, kKeyFrames[k * 12 + 6 + 2]) << k;
    }
    c.InterpolateControlPoints(0.6f);  // key frames 2 and 3, weight 0.4 on 3
    // 0.6 * 4 = 2.4, so frame 3 weighs 0.4. Frame 2 has zero tangents here and adds nothing, which
    // leaves 0.2 and, for the other point, 0.5.
    EXPECT_NEAR(c.GetNextTangentAt(0).x, 0.4f * 0.5f, 1e-6);
    EXPECT_NEAR(c.GetPreviousTangentAt(1).x, 0.4f * 1.25f, 1e-6);

    // Key frame 2 is the identity; 4 steepens the middle, 0 flattens it.
    c.InterpolateControlPoints(0.5f);
    const float* t = c.GetLUT16f();
    // With zero tangents at both ends x and y follow the same cubic in the curve parameter, so y
    // equals x although the tangents are not those of a straight line.
    for (int i = 0; i < 65536; i += 101) ASSERT_NEAR(t[i], i / 65535.0, 1e-4) << i;
    // Entries 29490 and 36045 lie at x = 0.45 and 0.55, hence the division by 0.1. The lambda
    // leaves the curve at the p it was given, so the order of the calls below matters.
    auto slopeAtMiddle = [&](float p) {
        c.InterpolateControlPoints(p);
        const float* l = c.GetLUT16f();
        return (l[36045] - l[29490]) / 0.1f;
    };
    EXPECT_GT(slopeAtMiddle(1.0f), 1.2f);
    EXPECT_LT(slopeAtMiddle(0.0f), 0.8f);
    EXPECT_GT(slopeAtMiddle(7.0f), 1.2f);  // above 1 is key frame 4
    // The curve is still at p = 7 from the last slope check; even at the steepest frame the ends
    // stay exactly 0 and 1.
    const float* l = c.GetLUT16f();
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(l[65535], 1.0f);
    c.InterpolateControlPoints(std::nanf(""));  // NaN selects key frame 0
    EXPECT_FLOAT_EQ(c.GetNextTangentAt(0).x, 0.308f);
}

TEST(ZdSpline, PointCountChangeResetsKeyFrames) {
    cContrastCurve c = MakeContrastCurve();
    // Going from two points to three makes the stored frames unusable, so each frame is
    // overwritten with the current points. The frame count stays at five, but the contrast
    // tangents are lost.
    c.AddPoint(0.5f, 0.5f);
    ASSERT_EQ(c.GetKeyFrameCount(), 5);
    // Frames lie one after another with three points each now, so point i of frame k is at k * 3 +
    // i.
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(c.GetKeyFrames()[k * 3 + i] == c.GetPoints()[i]) << k << " " << i;
}
