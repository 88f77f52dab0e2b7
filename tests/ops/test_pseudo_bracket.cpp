// Four pseudo-bracketed exposures from one photograph.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_pseudo_bracket.h"

namespace {

// inRow counts samples, not bytes: a 16-bit image 64 wide passes 3 * 64 = 192.
DimParam dims(int w, int h, int inBits, int outBits, int inRow, int blueFirst = 0) {
    DimParam d = make_dim_param(w, h, 3, inBits, outBits, inRow, -7);  // output rows not read
    d.blueFirst = blueFirst;
    return d;
}

// The four images lie back to back in out, so image k starts at k * imageBytes. One byte is one
// sample here, which limits this helper to 8-bit output.
double mean(const std::vector<uint8_t>& out, int k, size_t imageBytes) {
    double s = 0;
    for (size_t i = 0; i < imageBytes; ++i) s += out[size_t(k) * imageBytes + i];
    return s / double(imageBytes);
}

TEST(PseudoBracket, LinearTenPercentGreyGivesTheFourWorkedLevels) {
    // 6554 / 65535 is about 0.1, the ten percent of the test's name; 4 is the answer of a complete
    // run.
    const std::vector<uint16_t> in(3, 6554);
    std::vector<uint8_t> out(12, 0xEE);
    ASSERT_EQ(createFakeExposures(1, nullptr, in.data(), out.data(), dims(1, 1, 16, 8, 3)), 4);
    const int expected[4] = {80, 96, 222, 255};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[size_t(3 * k + c)], expected[k], 2) << k;
}

TEST(PseudoBracket, ImagesGrowBrighterOnAGradient) {
    const int w = 64, h = 4;
    std::vector<uint16_t> in(size_t(3 * w * h));
    // The largest sample is 63 * 1000 + 2 * 300 + 3 * 50 = 63750, below 65535, so the cast does
    // not wrap and the ramp has no jump back to dark.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                in[size_t(3 * (w * y + x) + c)] = uint16_t(x * 1000 + c * 300 + y * 50);
    const size_t imageBytes = size_t(3 * w * h);
    std::vector<uint8_t> out(4 * imageBytes);
    ASSERT_EQ(createFakeExposures(2, nullptr, in.data(), out.data(), dims(w, h, 16, 8, 3 * w)), 4);
    // The order is checked on the means because single samples can tie: the sample at x = 0, y =
    // 0, c = 0 is 0, and black is 0 in each of the four images.
    for (int k = 1; k < 4; ++k)
        EXPECT_LT(mean(out, k - 1, imageBytes), mean(out, k, imageBytes)) << k;
}

TEST(PseudoBracket, BlackStaysBlackAndWhiteStaysWhite) {
    for (const uint16_t v : {uint16_t(0), uint16_t(65535)}) {
        const std::vector<uint16_t> in(3 * 4 * 2, v);
        std::vector<uint8_t> out(4 * 24, 0x55);
        ASSERT_EQ(createFakeExposures(1, nullptr, in.data(), out.data(), dims(4, 2, 16, 8, 12)), 4);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], v ? 255 : 0) << i;
    }
    // 16-bit output of a 16-bit input is accepted.
    const std::vector<uint16_t> white(3, 65535);
    std::vector<uint16_t> out16(12, 1);
    ASSERT_EQ(createFakeExposures(1, nullptr, white.data(), out16.data(), dims(1, 1, 16, 16, 3)),
              4);
    for (uint16_t s : out16) EXPECT_EQ(s, 65535);
}

TEST(PseudoBracket, BlueFirstInputGivesRedFirstImages) {
    const std::vector<uint8_t> rgb = {200, 120, 30, 20, 60, 180};
    const std::vector<uint8_t> bgr = {30, 120, 200, 180, 60, 20};
    std::vector<uint8_t> a(24), b(24);
    ASSERT_EQ(createFakeExposures(1, nullptr, rgb.data(), a.data(), dims(2, 1, 8, 8, 6, 0)), 4);
    ASSERT_EQ(createFakeExposures(1, nullptr, bgr.data(), b.data(), dims(2, 1, 8, 8, 6, 1)), 4);
    EXPECT_EQ(b, a);
    // Equal outputs alone would also hold if both runs came out blue first. The first pixel of
    // image k starts at 6 * k and has red 200 against blue 30, so its sample 0 must exceed sample
    // 2.
    for (int k = 0; k < 4; ++k)
        EXPECT_GT(a[size_t(6 * k)], a[size_t(6 * k + 2)]) << k;  // red first
}

// The callback has no user data: the test records through a file-local list.
std::vector<float> g_fractions;
// Number of the call, counted from 1, at which record asks for a stop. No call has the number -1,
// so that value lets a run finish.
int g_stopAt = -1;
// The push comes before the comparison, so the list size is the number of the current call. The
// list has no lock, so calls may not overlap; the test that installs record asks for one thread.
void record(int32_t* stop, float fraction) {
    g_fractions.push_back(fraction);
    if (int(g_fractions.size()) == g_stopAt) *stop = 1;
}

TEST(PseudoBracket, ProgressAfterEachStepAndStopLeavesLaterImagesUnwritten) {
    const int w = 3, h = 2;
    std::vector<uint16_t> in(size_t(3 * w * h), 20000);
    const size_t imageBytes = size_t(3 * w * h);

    g_fractions.clear();
    g_stopAt = -1;
    std::vector<uint8_t> out(4 * imageBytes, 0xEE);
    ASSERT_EQ(createFakeExposures(1, record, in.data(), out.data(), dims(w, h, 16, 8, 3 * w)), 4);
    // Six reports in steps of one ninth: a complete run ends its reports at 6/9, not at 1.
    const std::vector<float> expected = {1.0f / 9, 2.0f / 9, 1.0f / 3,
                                         4.0f / 9, 5.0f / 9, 2.0f / 3};
    ASSERT_EQ(g_fractions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(g_fractions[i], expected[i]);

    g_fractions.clear();
    // The stop is raised in the first report and the call answers -5. By then image 0 is finished,
    // so it must equal image 0 of the full run, while the other three keep the 0xEE fill.
    g_stopAt = 1;
    std::vector<uint8_t> stopped(4 * imageBytes, 0xEE);
    EXPECT_EQ(createFakeExposures(1, record, in.data(), stopped.data(), dims(w, h, 16, 8, 3 * w)),
              -5);
    EXPECT_EQ(g_fractions.size(), 1u);
    EXPECT_TRUE(std::equal(stopped.begin(), stopped.begin() + long(imageBytes), out.begin()));
    for (size_t i = imageBytes; i < stopped.size(); ++i) ASSERT_EQ(stopped[i], 0xEE) << i;
    g_stopAt = -1;
}

TEST(PseudoBracket, SameBytesForAnyThreadCountAndRefusedStarts) {
    const int w = 19, h = 29, row = 3 * w + 2;
    std::mt19937 rng(5);
    std::vector<uint16_t> in(size_t(row * h));
    for (auto& s : in) s = uint16_t(rng() & 0xFFFF);
    auto run = [&](int threads) {
        std::vector<uint8_t> out(size_t(4 * 3 * w * h));
        EXPECT_EQ(
            createFakeExposures(threads, nullptr, in.data(), out.data(), dims(w, h, 16, 8, row, 1)),
            4);
        return out;
    };
    const std::vector<uint8_t> one = run(1);
    EXPECT_EQ(run(3), one);
    EXPECT_EQ(run(8), one);
    // The scope object has a name so that it lives through the last run; a temporary would be gone
    // before it. With 8 threads asked for and starts refused, the call must still return 4 and the
    // same bytes.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    EXPECT_EQ(run(8), one);
}

TEST(PseudoBracket, BadArgumentsWriteNothing) {
    std::vector<uint16_t> in(12, 100);
    // 96 bytes hold four 2 x 2 images of 16-bit samples (4 * 12 * 2), the largest output described
    // in the table.
    std::vector<uint8_t> out(96, 0xEE);
    struct Case {
        const char* what;
        int expected;
        const void* in;
        void* out;
        DimParam d;
    };
    // Each row breaks one thing in an otherwise valid 2 x 2 call. Pointers, sizes and row length
    // answer -1, bit depths answer -2; the short row has 5 samples where 3 * 2 = 6 are needed.
    const Case cases[] = {
        {"null input", -1, nullptr, out.data(), dims(2, 2, 16, 8, 6)},
        {"null output", -1, in.data(), nullptr, dims(2, 2, 16, 8, 6)},
        {"width 0", -1, in.data(), out.data(), dims(0, 2, 16, 8, 6)},
        {"height -3", -1, in.data(), out.data(), dims(2, -3, 16, 8, 6)},
        {"short input row", -1, in.data(), out.data(), dims(2, 2, 16, 8, 5)},
        {"8 bits to 16", -2, in.data(), out.data(), dims(2, 2, 8, 16, 6)},
        {"12 bits in", -2, in.data(), out.data(), dims(2, 2, 12, 8, 6)},
        {"32 bits in", -2, in.data(), out.data(), dims(2, 2, 32, 8, 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(createFakeExposures(1, nullptr, c.in, c.out, c.d), c.expected) << c.what;
        for (uint8_t b : out) ASSERT_EQ(b, 0xEE) << c.what;
    }
}

TEST(PseudoBracketVisual, FourExposuresOfARealPhotograph) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::Image8 img;
    ASSERT_TRUE(
        tvtest::decode_jpeg(tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg", img, 4));
    // An 8-bit photograph stands in for the raw conversion.
    const size_t imageBytes = size_t(3) * size_t(img.width) * size_t(img.height);
    std::vector<uint8_t> out(4 * imageBytes);
    ASSERT_EQ(createFakeExposures(2, nullptr, img.px.data(), out.data(),
                                  dims(img.width, img.height, 8, 8, 3 * img.width)),
              4);
    tvtest::TempDir tmp;
    for (int k = 0; k < 4; ++k) {
        EXPECT_FALSE(tvtest::save_png("pseudo_bracket_" + std::to_string(k), img.width, img.height,
                                      3, out.data() + size_t(k) * imageBytes, tmp)
                         .empty());
        if (k > 0) {
            EXPECT_LT(mean(out, k - 1, imageBytes), mean(out, k, imageBytes)) << k;
        }
    }
}

}  // namespace
