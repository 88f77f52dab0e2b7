// The brush stamp: radius from the preview size, the fall-off exponents,
// the strengths of round and square stamps, and the mask dictionary the
// preview paints with.
#include <gtest/gtest.h>

#include "BrushStamp.h"

using namespace brushstamp;

namespace {
int at(const QByteArray& s, int r, int i, int k) {
    return quint8(s.at((i + r) * (2 * r + 1) + (k + r)));
}
}  // namespace

TEST(BrushStamp, RadiusFollowsThePreviewSize) {
    struct Case {
        int previewSize;
        float size;
        int radius;
    };
    for (const Case& c :
         {Case{1000000, 50, 64}, Case{1000000, 0, 2}, Case{1000000, 100, 127}, Case{100, 0, 2}})
        EXPECT_EQ(radius(c.previewSize, c.size), c.radius) << c.previewSize << " " << c.size;
    Settings s;
    s.previewSize = 1000000;
    int r = 0;
    EXPECT_EQ(stamp(s, &r).size(), 129 * 129);
    EXPECT_EQ(r, 64);
    s.previewSize = 0;
    EXPECT_TRUE(stamp(s).isEmpty());
    EXPECT_TRUE(maskInfo(s).isEmpty());
}

TEST(BrushStamp, SoftnessGivesTheExponents) {
    EXPECT_FLOAT_EQ(softnessFactor(100), 0.6666667f);
    // b is a 32-bit float, so the exponents are 2 and 3 to float precision.
    EXPECT_NEAR(exponent(softnessFactor(100), false), 2.0f, 1e-5f);
    EXPECT_NEAR(exponent(softnessFactor(100), true), 3.0f, 1e-5f);
    EXPECT_FLOAT_EQ(exponent(softnessFactor(0), false), 6.0f);
    EXPECT_FLOAT_EQ(exponent(softnessFactor(0), true), 4.0f);
}

TEST(BrushStamp, RoundAndSquareStrengths) {
    // r = 10 at size 100: sqrt(4624) x 0.25 + 4 = 21, halved.
    Settings s;
    s.previewSize = 4624;
    s.size = 100;
    int r = 0;
    const QByteArray round = stamp(s, &r);
    ASSERT_EQ(r, 10);
    EXPECT_EQ(at(round, r, 0, 0), 255);
    EXPECT_EQ(at(round, r, 0, 5), 251);
    EXPECT_EQ(at(round, r, 9, 0), 119);
    EXPECT_EQ(at(round, r, 0, 10), 0);
    EXPECT_EQ(at(round, r, 10, 10), 0);
    EXPECT_EQ(at(round, r, -10, -10), 0);
    // The square brush measures along the larger offset and fills the
    // corners too.
    s.shape = 1;
    const QByteArray square = stamp(s);
    EXPECT_EQ(at(square, r, 5, 3), 251);
    EXPECT_EQ(at(square, r, -9, 9), 119);
    EXPECT_EQ(at(square, r, 3, -9), 119);
    // Half opacity halves every strength.
    s.shape = 0;
    s.opacity = 50;
    EXPECT_EQ(at(stamp(s), r, 0, 0), 127);
    const QVariantMap info = maskInfo(s);
    EXPECT_EQ(info.value("BrushRadius").toInt(), 10);
    EXPECT_EQ(info.value("BrushToolMaskData").toByteArray().size(), 21 * 21);
    EXPECT_FLOAT_EQ(info.value("BrushSensitivityFactor").toFloat(), 45.0f);
    EXPECT_EQ(info.value("NeedsDetectEdges").toInt(), 0);
}
