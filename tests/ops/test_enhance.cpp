// Enhancement of raw-converted images, exposure and levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "thread_starters.h"
#include "wq_enhance.h"

namespace {

// Runs the enhancement, exposure and levels functions on small synthetic images and compares
// samples, return values and untouched buffers. The enhancement changes one packed buffer in place
// and returns the samples per row; the other two read one buffer and write another, each with its
// own row length in samples, and return the number of rows. Bad arguments give negative codes.
// Seeded random images feed the in-place and thread tests, where one run serves as the reference
// for the others, so the same seed must always give the same picture.
std::vector<uint16_t> random16(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(n);
    for (auto& s : v) s = uint16_t(rng() & 0xFFFF);
    return v;
}

// Masking the raw generator output gives the same bytes with every standard library, since the
// standard fixes the mt19937 sequence; a uniform_int_distribution would not promise that.
std::vector<uint8_t> random8(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& s : v) s = uint8_t(rng() & 0xFF);
    return v;
}

// --------------------------------------------------------------- enhancement

struct EnhanceCase {
    // Selects both the buffer type and the depth argument. The samples themselves are kept as int,
    // so one table serves both depths.
    int bits;
    std::vector<int> in, expected;  // one pixel
};

TEST(Enhance, WorkedPixelsBlackAndWhite) {
    // The first grey traced: 128 / 256 = 0.5 has L = 116 x 0.5^(1/3) - 16 = 76.07. Strength 2
    // takes the square root, 100 x sqrt(0.7607) = 87.22, which is 0.7046 in linear light, and
    // 0.7046 x 256 gives 180. Black and white sit at the ends of the curve and must not move.
    const EnhanceCase cases[] = {
        {8, {128, 128, 128}, {180, 180, 180}},  // L 76.07 -> 87.22 through the square root
        {8, {200, 100, 50}, {255, 155, 89}},    // red spills into green and blue
        {8, {0, 0, 0}, {0, 0, 0}},
        {8, {255, 255, 255}, {255, 255, 255}},
        {16, {0, 0, 0}, {0, 0, 0}},
        {16, {65535, 65535, 65535}, {65535, 65535, 65535}},
    };
    for (const EnhanceCase& c : cases) {
        std::vector<int> got(3);
        if (c.bits == 8) {
            // The element type has to agree with the depth passed in the call, because the samples
            // are read through a bare pointer. The result is widened back to int for the
            // comparison.
            std::vector<uint8_t> px(c.in.begin(), c.in.end());
            ASSERT_EQ(enhanceRawConvertedImage(1, 1, 1, 8, px.data(), 0.0f, 2.0f), 3);
            got.assign(px.begin(), px.end());
        } else {
            std::vector<uint16_t> px(c.in.begin(), c.in.end());
            ASSERT_EQ(enhanceRawConvertedImage(1, 1, 1, 16, px.data(), 0.0f, 2.0f), 3);
            got.assign(px.begin(), px.end());
        }
        EXPECT_EQ(got, c.expected)
            << c.bits << " bits, " << c.in[0] << "," << c.in[1] << "," << c.in[2];
    }
}

TEST(Enhance, StrengthOneLeavesGreysWithinOneCode) {
    // A strength of 1 makes the curve the identity; only the Lab round trip
    // and the /256 x 256 scaling remain.
    std::vector<uint8_t> px(256 * 3);
    for (int i = 0; i < 256; ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = uint8_t(i);
    // One row of 256 pixels with two threads asked for: more threads than rows must work too. The
    // return value is 3 x 256 = 768.
    ASSERT_EQ(enhanceRawConvertedImage(2, 256, 1, 8, px.data(), 0.0f, 1.0f), 768);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(px[3 * i], i, 1) << i;
}

// ------------------------------------------------------------------ exposure

TEST(Exposure, NeutralLowersEightBitGreysByAtMostOne) {
    // The output is filled with 0xAA so that samples left unwritten show up in the range checks
    // below.
    std::vector<uint8_t> in(256 * 3), out(256 * 3, 0xAA);
    for (int i = 0; i < 256; ++i) in[3 * i] = in[3 * i + 1] = in[3 * i + 2] = uint8_t(i);
    ASSERT_EQ(
        adjustImageExposure(1, 256, 1, 0, 0, 768, 0.0f, 1.0f, 768, 8, 8, in.data(), out.data()), 1);
    // Neutral settings are not an exact copy here, unlike in the levels function: 128 becomes 127
    // and 255 becomes 254, while 0 cannot go lower.
    EXPECT_EQ(out[3 * 128], 127);
    EXPECT_EQ(out[3 * 255], 254);
    EXPECT_EQ(out[0], 0);
    // Each output must be i or i - 1, for all three channels, so a grey may darken by one code but
    // never brighten.
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(out[3 * i + c], i) << i;
            EXPECT_GE(out[3 * i + c], i - 1) << i;
        }
}

TEST(Exposure, PositiveEvBrightensAndChannelFlagsSwap) {
    const std::vector<uint8_t> in = {40, 90, 160};  // red, green, blue
    const std::vector<uint8_t> inBgr = {160, 90, 40};
    std::vector<uint8_t> base(3), brighter(3), swapped(3);
    ASSERT_EQ(adjustImageExposure(1, 1, 1, 0, 0, 3, 0.0f, 2.2f, 3, 8, 8, in.data(), base.data()),
              1);
    ASSERT_EQ(
        adjustImageExposure(1, 1, 1, 0, 0, 3, 1.0f, 2.2f, 3, 8, 8, in.data(), brighter.data()), 1);
    // The first flag marks the input as blue first. The output flag stays 0, so the result must
    // equal the one from the red-first pixel.
    ASSERT_EQ(
        adjustImageExposure(1, 1, 1, 1, 0, 3, 0.0f, 2.2f, 3, 8, 8, inBgr.data(), swapped.data()),
        1);
    EXPECT_EQ(swapped, base);
    for (int c = 0; c < 3; ++c) EXPECT_GT(brighter[c], base[c]) << c;
    // 16-bit output of the same 8-bit input: the scale is 65535.
    std::vector<uint16_t> wide(3);
    ASSERT_EQ(adjustImageExposure(1, 1, 1, 0, 0, 3, 0.0f, 2.2f, 3, 8, 16, in.data(), wide.data()),
              1);
    // 65535 / 255 = 257, so dividing by 257 brings the wide value back to the 8-bit scale. The
    // tolerance of 1 leaves room for the rounding of the narrow result.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(wide[c] / 257.0, base[c], 1.0) << c;
}

// -------------------------------------------------------------------- levels

TEST(Levels, NeutralCopiesAndBlackPointClips) {
    std::vector<uint8_t> in(256 * 3), out(256 * 3, 0xAA), clipped(256 * 3, 0xAA);
    // Red rises, green falls and blue steps by 7, which is odd and so also visits all 256 codes.
    // The channels differ on nearly every pixel, so mixing them up cannot pass as a copy.
    for (int i = 0; i < 256; ++i) {
        in[3 * i] = uint8_t(i);
        in[3 * i + 1] = uint8_t(255 - i);
        in[3 * i + 2] = uint8_t((i * 7) & 0xFF);
    }
    ASSERT_EQ(adjustImageLevels(1, 256, 1, 0, 0, 768, 1.0f, 0.0f, 100.0f, 1.0f, 100.0f, 768, 8, 8,
                                in.data(), out.data()),
              1);
    EXPECT_EQ(out, in);
    // The black point is a percentage: 20 % of 255 is 51, so codes up to 51 become 0. Stretching
    // 51..255 over the full range puts 52 at 255 / 204 = 1.25, just above 0.
    ASSERT_EQ(adjustImageLevels(1, 256, 1, 0, 0, 768, 1.0f, 20.0f, 100.0f, 1.0f, 100.0f, 768, 8, 8,
                                in.data(), clipped.data()),
              1);
    for (int i = 0; i < 256; ++i) {
        if (i <= 51) {
            EXPECT_EQ(clipped[3 * i], 0) << i;
        } else {
            EXPECT_GT(clipped[3 * i], 0) << i;
        }
    }
    // The white point is still 100 %, so the top code has to stay at the top.
    EXPECT_EQ(clipped[3 * 255], 255);
}

TEST(Levels, FlagsSwapRedAndBlue) {
    const std::vector<uint8_t> in = {1, 2, 3, 10, 20, 30};
    std::vector<uint8_t> out(6);
    ASSERT_EQ(adjustImageLevels(1, 2, 1, 1, 0, 6, 1.0f, 0.0f, 100.0f, 1.0f, 100.0f, 6, 8, 8,
                                in.data(), out.data()),
              1);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1, 30, 20, 10}));
    // Flagging the output instead of the input exchanges the same two channels, so the expected
    // bytes are the same as above.
    ASSERT_EQ(adjustImageLevels(1, 2, 1, 0, 1, 6, 1.0f, 0.0f, 100.0f, 1.0f, 100.0f, 6, 8, 8,
                                in.data(), out.data()),
              1);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1, 30, 20, 10}));
}

TEST(Levels, SixteenToEightWritesHighByteAndEightToSixteenStaysSmall) {
    const std::vector<uint16_t> in = {0, 255, 256, 0x1234, 0xFF00, 0xFFFF};
    std::vector<uint8_t> out(6);
    ASSERT_EQ(adjustImageLevels(1, 2, 1, 0, 0, 6, 1.0f, 0.0f, 100.0f, 1.0f, 100.0f, 6, 16, 8,
                                in.data(), out.data()),
              1);
    // The low byte is dropped without rounding: 255 gives 0, 256 gives 1 and 0x1234 gives 0x12.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 1, 0x12, 0xFF, 0xFF}));

    const std::vector<uint8_t> in8 = {0, 128, 255};
    std::vector<uint16_t> out16(3);
    ASSERT_EQ(adjustImageLevels(1, 1, 1, 0, 0, 3, 1.0f, 0.0f, 100.0f, 1.0f, 100.0f, 3, 8, 16,
                                in8.data(), out16.data()),
              1);
    // Neutral levels keep the number, not the brightness: 128 stays 128 instead of becoming 128 x
    // 257 = 32896. The exposure function does rescale for the same pair of depths.
    EXPECT_EQ(out16, (std::vector<uint16_t>{0, 128, 255}));
}

TEST(Levels, SaturationScalesChromaAndKeepsGreys) {
    const std::vector<uint8_t> in = {200, 100, 50, 90, 90, 90};
    std::vector<uint8_t> more(6), none(6);
    // Saturation is a percentage, so 150 widens the spread between red and blue and 0 removes it.
    // The second pixel is grey and has no chroma to scale.
    ASSERT_EQ(adjustImageLevels(1, 2, 1, 0, 0, 6, 1.0f, 0.0f, 100.0f, 1.0f, 150.0f, 6, 8, 8,
                                in.data(), more.data()),
              1);
    ASSERT_EQ(adjustImageLevels(1, 2, 1, 0, 0, 6, 1.0f, 0.0f, 100.0f, 1.0f, 0.0f, 6, 8, 8,
                                in.data(), none.data()),
              1);
    EXPECT_GT(more[0] - more[2], in[0] - in[2]);
    EXPECT_NEAR(none[0], none[2], 1);  // no saturation: grey of the same lightness
    // The lightness is the mean of the largest and smallest channel, (200 + 50) / 2 = 125, not the
    // mean of all three, which would be about 117.
    EXPECT_NEAR(none[0], 125, 1);
    for (int c = 3; c < 6; ++c) {
        EXPECT_NEAR(more[c], 90, 1);
        EXPECT_NEAR(none[c], 90, 1);
    }
}

TEST(Levels, InPlaceMatchesSeparateOutput) {
    const int w = 17, h = 9;
    const std::vector<uint8_t> src = random8(size_t(3 * w * h), 7);
    std::vector<uint8_t> out(src.size()), inplace = src;
    ASSERT_EQ(adjustImageLevels(3, w, h, 1, 0, 3 * w, 2.2f, 20.0f, 100.0f, 1.7f, 130.0f, 3 * w, 8,
                                8, src.data(), out.data()),
              h);
    // Source and destination are the same buffer with equal row lengths. Since the flag also swaps
    // red and blue, a pixel must be read whole before any of it is written. Three threads work on
    // the nine rows at once.
    ASSERT_EQ(adjustImageLevels(3, w, h, 1, 0, 3 * w, 2.2f, 20.0f, 100.0f, 1.7f, 130.0f, 3 * w, 8,
                                8, inplace.data(), inplace.data()),
              h);
    EXPECT_EQ(inplace, out);
}

// ------------------------------------------------------------------- threads

TEST(EnhanceThreads, SameBytesForAnyThreadCountAndRefusedStarts) {
    // Neither 3 nor 8 divides 37 rows, so the rows cannot be shared out equally. The input rows
    // are 3 x 23 + 5 = 74 samples long, against 69 in the output, which catches a row length used
    // on the wrong side.
    const int w = 23, h = 37, rowIn = 3 * w + 5;  // padded input rows
    const std::vector<uint16_t> src = random16(size_t(rowIn) * h, 11);

    // Runs all three functions with the given thread count and returns their outputs joined as
    // bytes, so that one comparison covers everything.
    auto run = [&](int threads) {
        std::vector<uint16_t> enh(size_t(3 * w * h));
        // The enhancement takes no row length, so the padding has to go first. 6 x w is in bytes:
        // 3 x w samples of two bytes each.
        for (int y = 0; y < h; ++y)
            std::memcpy(&enh[size_t(3 * w * y)], &src[size_t(rowIn * y)], size_t(6 * w));
        EXPECT_EQ(enhanceRawConvertedImage(threads, w, h, 16, enh.data(), 0.0f, 2.0f), 3 * w);
        std::vector<uint8_t> expo(size_t(3 * w * h)), lev(size_t(3 * w * h));
        EXPECT_EQ(adjustImageExposure(threads, w, h, 1, 0, rowIn, 0.8f, 2.2f, 3 * w, 16, 8,
                                      src.data(), expo.data()),
                  h);
        EXPECT_EQ(adjustImageLevels(threads, w, h, 0, 1, rowIn, 2.2f, 20.0f, 90.0f, 1.7f, 130.0f,
                                    3 * w, 16, 8, src.data(), lev.data()),
                  h);
        // The 16-bit result is taken byte by byte: 2553 samples make 5106 bytes, followed by 2553
        // each from exposure and levels.
        std::vector<uint8_t> all(reinterpret_cast<uint8_t*>(enh.data()),
                                 reinterpret_cast<uint8_t*>(enh.data() + enh.size()));
        all.insert(all.end(), expo.begin(), expo.end());
        all.insert(all.end(), lev.begin(), lev.end());
        return all;
    };
    const std::vector<uint8_t> one = run(1);
    EXPECT_EQ(run(3), one);
    EXPECT_EQ(run(8), one);
    // Declared after the normal runs, as it applies from here to the end of the test. With thread
    // starts refused, the rows meant for those threads must still be done, with the same bytes and
    // return values.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    EXPECT_EQ(run(8), one);
}

// ------------------------------------------------------------- bad arguments

TEST(EnhanceArguments, CodesAndNothingWritten) {
    // Twelve samples make a 2 x 2 image, so a row needs at least 6; the lengths 5 and 4 in the
    // table are too short.
    std::vector<uint8_t> in(12, 9), out(12, 0xEE);
    // The copy must be taken before the table below, because the calls run while that table is
    // being filled.
    const std::vector<uint8_t> untouched = out;
    struct Case {
        const char* what;
        int expected;
        int got;
    };
    // Each entry spoils one argument and keeps the others valid, so the code can be traced to that
    // argument: -1 for pointers, sizes, row lengths and out-of-range or non-finite settings, -2
    // for an unsupported bit depth.
    const Case cases[] = {
        {"enhance null", -1, enhanceRawConvertedImage(1, 2, 2, 8, nullptr, 0, 2)},
        {"enhance width 0", -1, enhanceRawConvertedImage(1, 0, 2, 8, out.data(), 0, 2)},
        {"enhance height -1", -1, enhanceRawConvertedImage(1, 2, -1, 8, out.data(), 0, 2)},
        {"enhance 12 bits", -2, enhanceRawConvertedImage(1, 2, 2, 12, out.data(), 0, 2)},
        {"exposure null in", -1,
         adjustImageExposure(1, 2, 2, 0, 0, 6, 0, 1, 6, 8, 8, nullptr, out.data())},
        {"exposure null out", -1,
         adjustImageExposure(1, 2, 2, 0, 0, 6, 0, 1, 6, 8, 8, in.data(), nullptr)},
        {"exposure short row", -1,
         adjustImageExposure(1, 2, 2, 0, 0, 5, 0, 1, 6, 8, 8, in.data(), out.data())},
        {"exposure gamma 0", -1,
         adjustImageExposure(1, 2, 2, 0, 0, 6, 0, 0, 6, 8, 8, in.data(), out.data())},
        {"exposure ev nan", -1,
         adjustImageExposure(1, 2, 2, 0, 0, 6, NAN, 1, 6, 8, 8, in.data(), out.data())},
        {"exposure 32 bits", -2,
         adjustImageExposure(1, 2, 2, 0, 0, 6, 0, 1, 6, 32, 8, in.data(), out.data())},
        {"levels null", -1,
         adjustImageLevels(1, 2, 2, 0, 0, 6, 1, 0, 100, 1, 100, 6, 8, 8, nullptr, out.data())},
        {"levels height 0", -1,
         adjustImageLevels(1, 2, 0, 0, 0, 6, 1, 0, 100, 1, 100, 6, 8, 8, in.data(), out.data())},
        {"levels short out row", -1,
         adjustImageLevels(1, 2, 2, 0, 0, 6, 1, 0, 100, 1, 100, 4, 8, 8, in.data(), out.data())},
        {"levels output gamma -1", -1,
         adjustImageLevels(1, 2, 2, 0, 0, 6, 1, 0, 100, -1, 100, 6, 8, 8, in.data(), out.data())},
        {"levels white inf", -1,
         adjustImageLevels(1, 2, 2, 0, 0, 6, 1, 0, INFINITY, 1, 100, 6, 8, 8, in.data(),
                           out.data())},
        {"levels 10 bits out", -2,
         adjustImageLevels(1, 2, 2, 0, 0, 6, 1, 0, 100, 1, 100, 6, 8, 10, in.data(), out.data())},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // One check at the end covers all the calls, since those given a valid output pointer, the
    // in-place enhancement included, share this buffer.
    EXPECT_EQ(out, untouched);
}

}  // namespace
