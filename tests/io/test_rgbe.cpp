// RGBE conversions: encoding rule, decoding table, float TIFF input, half
// floats, statistics and the small display renderings.
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "rgbe_rows.h"
#include "test_support.h"

#ifdef TV_HAVE_IMATH
#include <half.h>
#endif

namespace {

using Pixel = tvtest::RgbePixel;
using tvtest::rgbe_image;

// Encodes a single RGB pixel through fbuf2rgbe.
Pixel encode1(float r, float g, float b) {
    // A width of 1 makes the red, green, blue and exponent planes of the row one byte wide each,
    // so out[0] to out[3] are directly r, g, b and e.
    const float src[3] = {r, g, b};
    // The 9s make a byte that the encoder leaves unwritten show up as a wrong value, above all
    // where zeros are expected.
    uint8_t out[4] = {9, 9, 9, 9};
    float mn, mx, mean;
    // The encoder reports success by returning the number of rows, here 1.
    EXPECT_EQ(fbuf2rgbe(1, 1, 3, &mn, &mx, &mean, src, out), 1);
    return {out[0], out[1], out[2], out[3]};
}

// Entry i is 2^(i - 128 + bias). A bias of -8 folds the division of the mantissa byte by 256 into
// the table, so a channel decodes as byte x t[E]: for E = 129 the factor is 2^-7, and byte 128
// gives 1.0.
TEST(ExpLut, Entries) {
    float t[256];
    ASSERT_EQ(exp_lut(t, -8), 256);
    EXPECT_EQ(t[136], 1.0f);
    EXPECT_EQ(t[128], 1.0f / 256.0f);
    EXPECT_EQ(t[137], 2.0f);
    ASSERT_EQ(exp_lut(t, 0), 256);
    EXPECT_EQ(t[128], 1.0f);
    // 2^-128 lies below the smallest normal float, 2^-126, so this entry has to survive as a
    // subnormal and not be flushed to zero.
    EXPECT_EQ(t[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(t[255], std::ldexp(1.0f, 127));
}

// The largest channel is split into f x 2^n with f in [0.5, 1). E is n + 128, and a channel's byte
// is value x 256 / 2^n with the fraction cut off. For 3.0 = 0.75 x 2^2 this gives byte 192 and E =
// 130, and the green 1.0 beside it becomes 64. A pixel whose largest channel is as small as 1e-33
// collapses to four zero bytes.
TEST(RgbeEncoding, ByteTable) {
    struct Case {
        float r, g, b;
        Pixel want;
    };
    const Case cases[] = {
        {1.0f, 0.5f, 0.25f, {128, 64, 32, 129}},
        {0.0f, 0.0f, 1e-33f, {0, 0, 0, 0}},
        {0.0f, 0.0f, 0.0f, {0, 0, 0, 0}},
        {255.0f / 256.0f, 0.0f, 0.0f, {255, 0, 0, 128}},  // f just below 1
        {3.0f, 1.0f, 0.0f, {192, 64, 0, 130}},
        {0.0f, 1e6f, 0.0f, {0, 244, 0, 148}},            // 1e6 = 0.9537 x 2^20
        {1.0f, 1.0f / 1024.0f, 0.0f, {128, 0, 0, 129}},  // below one mantissa step
        // A NaN or -inf channel is 0; +inf is the picture's largest finite
        // value (1.0 in a picture without one); the others keep their values.
        {INFINITY, 0.5f, 0.25f, {128, 128, 64, 128}},
        {1.0f, NAN, 0.25f, {128, 0, 32, 129}},
        {NAN, 1.0f, 0.5f, {0, 128, 64, 129}},
        {-INFINITY, 1.0f, 0.0f, {0, 128, 0, 129}},
        {INFINITY, INFINITY, NAN, {128, 128, 0, 129}},
    };
    for (const Case& c : cases) {
        const Pixel p = encode1(c.r, c.g, c.b);
        EXPECT_EQ(p.r, c.want.r) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(p.g, c.want.g) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(p.b, c.want.b) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(p.e, c.want.e) << c.r << " " << c.g << " " << c.b;
    }
}

// Round trip through fbuf2rgbe and rgbe2float with the -8 table. The generator has a fixed seed,
// so a failing pixel can be reproduced.
TEST(RgbeEncoding, DecodesBackWithinOneMantissaStep) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mant(0.0f, 1.0f);
    std::uniform_int_distribution<int> ex(-60, 60);
    const int w = 37, h = 11;
    std::vector<float> src(size_t(w) * h * 3);
    for (size_t i = 0; i < src.size(); i += 3) {
        // The exponent is drawn once per pixel because the format shares one exponent among three
        // channels. Separate draws would leave the smaller channels mostly at mantissa 0 and test
        // little.
        const int e = ex(rng);
        for (int k = 0; k < 3; ++k) src[i + k] = std::ldexp(mant(rng), e);
    }
    std::vector<uint8_t> rgbe(size_t(4) * w * h);
    float mn, mx, mean;
    ASSERT_EQ(fbuf2rgbe(w, h, 3, &mn, &mx, &mean, src.data(), rgbe.data()), h);
    float t[256];
    exp_lut(t, -8);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float rgb[3];
            // A row takes 4 x w bytes, stored as planes: w reds, w greens, w blues, w exponents.
            // The three offsets lead from a pixel's red byte to its green, blue and exponent.
            rgbe2float(rgbe.data() + 4 * w * y, t, w, 2 * w, 3 * w, x, rgb);
            const float* s = &src[(size_t(y) * w + x) * 3];
            const float m = std::max({s[0], s[1], s[2]});
            const uint8_t* row = rgbe.data() + 4 * w * y;
            // Since f is at least 0.5, the largest mantissa of a non-black pixel is at least 0.5 x
            // 256 = 128. A smaller one would mean that precision was thrown away.
            EXPECT_GE(std::max({row[x], row[w + x], row[2 * w + x]}), 128);
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(rgb[k], s[k]);  // truncation never rounds up
                // One mantissa step is 2^n / 256, and the largest channel m is at least 2^n / 2,
                // so a step is at most m / 128. The bound is relative to m and not to the channel
                // itself, because a small channel beside a large one loses relative precision.
                EXPECT_LT(s[k] - rgb[k], m / 128.0f);
            }
        }
    }
}

// Statistics come back on a scale 256 times the input values. With two pixels in a row, bytes 0-1
// are red, 2-3 green, 4-5 blue and 6-7 exponents.
TEST(RgbeEncoding, SampleLayoutsAndStatistics) {
    // Grey (1 sample), grey + alpha, RGBA: the alpha never counts.
    {
        const float src[2] = {0.5f, 2.0f};
        uint8_t out[8];
        float mn, mx, mean;
        ASSERT_EQ(fbuf2rgbe(2, 1, 1, &mn, &mx, &mean, src, out), 1);
        EXPECT_EQ(out[0], out[2]);  // red = green
        EXPECT_EQ(out[0], out[4]);  // red = blue
        EXPECT_FLOAT_EQ(mn, 0.5f * 256.0f);
        EXPECT_FLOAT_EQ(mx, 2.0f * 256.0f);
        EXPECT_FLOAT_EQ(mean, 1.25f * 256.0f);
    }
    {
        // The alpha of 100 is far above both greys, so the maximum of 1 x 256 below fails at once
        // if alpha leaks into the statistics.
        const float src[4] = {1.0f, 100.0f, 0.5f, 100.0f};  // grey + alpha
        uint8_t out[8];
        float mn, mx, mean;
        ASSERT_EQ(fbuf2rgbe(2, 1, 2, &mn, &mx, &mean, src, out), 1);
        EXPECT_FLOAT_EQ(mx, 256.0f);
        EXPECT_FLOAT_EQ(mn, 128.0f);
    }
    {
        const float src[8] = {1.0f, 0.5f, 0.25f, 1000.0f, 0.0f, 0.0f, 0.0f, 1000.0f};  // RGBA
        uint8_t out[8];
        float mn, mx, mean;
        ASSERT_EQ(fbuf2rgbe(2, 1, 4, &mn, &mx, &mean, src, out), 1);
        EXPECT_EQ(out[0], 128);
        EXPECT_EQ(out[2], 64);
        EXPECT_EQ(out[4], 32);
        EXPECT_EQ(out[6], 129);
        EXPECT_EQ(out[7], 0);  // black pixel
        // Luminance is 0.3 R + 0.6 G + 0.1 B: 0.3 + 0.3 + 0.025 = 0.625, or 160 on the 256-fold
        // scale. It is computed in double and then narrowed.
        const float l = static_cast<float>(0.3 * 1.0 + 0.6 * 0.5 + 0.1 * 0.25);
        EXPECT_FLOAT_EQ(mx, l * 256.0f);
        EXPECT_FLOAT_EQ(mn, l * 256.0f);  // the black pixel is not a minimum
        // The black pixel is left out of the minimum but still counts in the mean's divisor: 0.625
        // / 2 x 256 = 80.
        EXPECT_FLOAT_EQ(mean, l / 2 * 256.0f);
    }
    // All black, and no pixels at all.
    {
        const std::vector<float> src(12, 0.0f);
        std::vector<uint8_t> out(16, 7);
        float mn, mx, mean = -1.0f;
        ASSERT_EQ(fbuf2rgbe(2, 2, 3, &mn, &mx, &mean, src.data(), out.data()), 2);
        // No pixel qualified as a minimum, so the start value of 1e8 x 256 comes through. Callers
        // see a minimum above the maximum for a black picture.
        EXPECT_FLOAT_EQ(mn, 2.56e10f);
        EXPECT_EQ(mx, 0.0f);
        EXPECT_EQ(mean, 0.0f);
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
        // The mean is reset to a marker because, without pixels, the encoder leaves it alone while
        // it still sets minimum and maximum.
        mean = -1.0f;
        EXPECT_EQ(fbuf2rgbe(3, 0, 3, &mn, &mx, &mean, src.data(), out.data()), 0);
        EXPECT_FLOAT_EQ(mn, 2.56e10f);
        EXPECT_EQ(mx, 0.0f);
        EXPECT_EQ(mean, -1.0f);  // not written
        // No columns: still the height, with the empty statistics.
        mn = mx = 5.0f;
        EXPECT_EQ(fbuf2rgbe(0, 3, 3, &mn, &mx, &mean, src.data(), out.data()), 3);
        EXPECT_FLOAT_EQ(mn, 2.56e10f);
        EXPECT_EQ(mx, 0.0f);
        EXPECT_EQ(mean, -1.0f);
    }
}

// morder2float takes four bytes with the most significant first. readfloat picks the order by the
// TIFF mark: 0x4949 is "II", least significant byte first, and 0x4D4D is "MM", the reverse.
TEST(FloatBytes, ByteOrders) {
    const uint8_t one[4] = {0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(morder2float(one), 1.0f);
    const uint8_t neg[4] = {0xC0, 0x20, 0x00, 0x00};
    EXPECT_EQ(morder2float(neg), -2.5f);

    tvtest::TempDir dir;
    const auto p = dir / "f.bin";
    // The value 1.0 (0x3F800000) is stored twice, first in II order and then in MM order. The two
    // reads below must therefore follow in this order, as each one moves the file position by four
    // bytes.
    const uint8_t bytes[8] = {0x00, 0x00, 0x80, 0x3F, 0x3F, 0x80, 0x00, 0x00};
    tvtest::write_file(p, bytes, 8);
    FILE* f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readfloat(0x4949, f), 1.0f);
    EXPECT_EQ(readfloat(0x4D4D, f), 1.0f);
    // A read past the end gives 0.0, which looks the same as a stored zero, so the result alone
    // does not tell a caller that the file ran out.
    EXPECT_EQ(readfloat(0x4949, f), 0.0f);  // end of file
    fclose(f);
}

// Minimal uncompressed float TIFF: the header word, then pixels at offset 8.
std::vector<uint8_t> float_tiff(bool little, const std::vector<float>& samples) {
    // Just the byte order mark in the first two bytes is filled in; the other six stay zero. There
    // is no tag directory, so these files work with fp2rgbe because the layout is handed over
    // separately in a TiffInfo.
    std::vector<uint8_t> b = {
        uint8_t(little ? 'I' : 'M'), uint8_t(little ? 'I' : 'M'), 0, 0, 0, 0, 0, 0};
    for (float v : samples) {
        const uint32_t u = std::bit_cast<uint32_t>(v);
        // Little-endian emits bits 0-7 first (shifts 0, 8, 16, 24), big-endian bits 24-31 first
        // (shifts 24, 16, 8, 0). Shifting the integer keeps the result independent of the host's
        // own byte order.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(u >> (little ? 8 * i : 24 - 8 * i)));
    }
    return b;
}

TiffInfo tiff_info(int w, int h, int spp) {
    // Fields not set below stay zero. The strip offset of 8 has to match the eight header bytes
    // written by float_tiff.
    TiffInfo info{};
    info.v[TI_WIDTH] = w;
    info.v[TI_HEIGHT] = h;
    info.v[TI_BITS_PER_SAMPLE] = 32;
    info.v[TI_SAMPLES_PER_PIXEL] = spp;
    info.v[TI_STRIP_OFFSET] = 8;
    return info;
}

// +inf, an overflowed highlight, reads as the largest finite value of the
// whole picture over its red, green and blue, in every channel alike (1.0
// in a picture without a finite positive value); NaN, -inf and negatives
// read as 0. Each picture encodes, with its statistics, exactly as the same
// picture with those values written in.
TEST(RgbeEncoding, PlusInfinityReadsAsThePicturesLargestFiniteValue) {
    constexpr float I = INFINITY;
    // stored is the input, and read is the same picture with the special values already replaced
    // by what they should count as. The replacement is the largest single channel value, not a
    // luminance: a blue of 40 has luminance 4, yet the infinity beside it reads as 40. In the last
    // case 3e38 is above 2^127 and would need E = 256, which does not fit a byte, so it reads as
    // 1e38 with E = 255.
    struct Case {
        const char* name;
        int spp;
        std::vector<float> stored, read;
    };
    const Case cases[] = {
        // Each channel's largest value lies elsewhere (red 8, green 6,
        // blue 9): the sun stays neutral at the picture's 9.
        {"a sun beside unequal channel maxima",
         3,
         {2, 1, 0.5f, I, I, I, 8, 4, 1, 0.25f, 6, 9},
         {2, 1, 0.5f, 9, 9, 9, 8, 4, 1, 0.25f, 6, 9}},
        // One bright blue pixel lifts the sun, and leaves it neutral.
        {"a sun beside one bright blue pixel",
         3,
         {I, I, I, 0.5f, 0.5f, 0.5f, 0, 0, 40},
         {40, 40, 40, 0.5f, 0.5f, 0.5f, 0, 0, 40}},
        {"one channel", 3, {I, 0.5f, 0.25f, 8, 4, 1}, {8, 0.5f, 0.25f, 8, 4, 1}},
        {"NaN, -inf and negatives stay 0",
         3,
         {NAN, -I, -3, I, 2, 1, 5, NAN, 7},
         {0, 0, 0, 7, 2, 1, 5, 0, 7}},
        {"a channel without a finite value", 3, {1, I, 2, 3, I, 4}, {1, 4, 2, 3, 4, 4}},
        {"no finite positive value: 1.0",
         3,
         {I, 0, NAN, -I, -2, I, 0, 0, 0},
         {1, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"grey", 1, {1, I, 3, -I}, {1, 3, 3, 0}},
        {"RGBA: the alpha is no channel",
         4,
         {I, 1, 1, 1e30f, 2, 1, 1, 0},
         {2, 1, 1, 0, 2, 1, 1, 0}},
        {"beyond the exponent range", 3, {3e38f, I, 1, 1, 1, 1}, {1e38f, 1e38f, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is one row high, so its width follows from the number of floats and the
        // samples per pixel.
        const int w = int(c.stored.size()) / c.spp;
        std::vector<uint8_t> got(size_t(4) * w), want(size_t(4) * w);
        float mn[2], mx[2], mean[2];
        // Index 0 holds the statistics of the stored picture and index 1 those of the replaced
        // one. They are compared exactly, without tolerance, since both runs should do the same
        // arithmetic.
        ASSERT_EQ(fbuf2rgbe(w, 1, c.spp, &mn[0], &mx[0], &mean[0], c.stored.data(), got.data()), 1);
        ASSERT_EQ(fbuf2rgbe(w, 1, c.spp, &mn[1], &mx[1], &mean[1], c.read.data(), want.data()), 1);
        EXPECT_EQ(got, want);
        EXPECT_EQ(mn[0], mn[1]);
        EXPECT_EQ(mx[0], mx[1]);
        EXPECT_EQ(mean[0], mean[1]);

        // A single-strip float TIFF read by fp2rgbe, in both byte orders,
        // takes the same road.
        tvtest::TempDir dir;
        for (bool little : {true, false}) {
            const auto p = dir / "f.tif";
            tvtest::write_file(p, float_tiff(little, c.stored));
            const TiffInfo info = tiff_info(w, 1, c.spp);
            // The 0xAA fill keeps bytes that fp2rgbe fails to write from passing as the zeros some
            // cases expect.
            std::vector<uint8_t> file(want.size(), 0xAA);
            float fmn, fmx, fmean;
            ASSERT_EQ(fp2rgbe(p.c_str(), &info, &fmn, &fmx, &fmean, file.data()), 1);
            EXPECT_EQ(file, want) << little;
            EXPECT_EQ(fmx, mx[1]) << little;
            EXPECT_EQ(fmean, mean[1]) << little;
        }
    }
    // Over several rows: the largest value found in a later row stands for
    // an infinity met in an earlier one.
    const std::vector<float> stored = {I, 1, 1, 0, 0, 0, 0, 0, 0, 9, 1, 1};
    const std::vector<float> read = {9, 1, 1, 0, 0, 0, 0, 0, 0, 9, 1, 1};
    std::vector<uint8_t> got(16), want(16);
    float mn, mx, mean;
    ASSERT_EQ(fbuf2rgbe(2, 2, 3, &mn, &mx, &mean, stored.data(), got.data()), 2);
    ASSERT_EQ(fbuf2rgbe(2, 2, 3, &mn, &mx, &mean, read.data(), want.data()), 2);
    EXPECT_EQ(got, want);
}

// fbuf2rgbe serves as the reference: the file path must give the same bytes and the same
// statistics for both byte orders. Four samples per pixel also check that alpha is stepped over
// while reading.
TEST(FloatTiff, BothByteOrdersMatchTheFloatEncoder) {
    const int w = 5, h = 3, spp = 4;
    std::vector<float> px(size_t(w) * h * spp);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 50.0f);
    for (float& v : px) v = d(rng);
    std::vector<uint8_t> want(size_t(4) * w * h);
    float wmn, wmx, wmean;
    ASSERT_EQ(fbuf2rgbe(w, h, spp, &wmn, &wmx, &wmean, px.data(), want.data()), h);

    tvtest::TempDir dir;
    for (bool little : {true, false}) {
        const auto p = dir / (little ? "ii.tif" : "mm.tif");
        tvtest::write_file(p, float_tiff(little, px));
        const TiffInfo info = tiff_info(w, h, spp);
        std::vector<uint8_t> got(want.size(), 0xAA);
        float mn, mx, mean;
        // fp2rgbe returns 1 for success whatever the height, while fbuf2rgbe returns the number of
        // rows.
        ASSERT_EQ(fp2rgbe(p.c_str(), &info, &mn, &mx, &mean, got.data()), 1) << little;
        EXPECT_EQ(got, want) << little;
        EXPECT_EQ(mn, wmn);
        EXPECT_EQ(mx, wmx);
        EXPECT_EQ(mean, wmean);
    }
}

// A failure is reported as -1, whether the file cannot be opened, has an unknown byte order mark,
// or ends before the last pixel.
TEST(FloatTiff, BadFilesAreFailures) {
    tvtest::TempDir dir;
    const std::vector<float> px(2 * 2 * 3, 1.0f);
    const TiffInfo info = tiff_info(2, 2, 3);
    std::vector<uint8_t> out(16);
    float mn, mx, mean;

    EXPECT_EQ(fp2rgbe((dir / "missing.tif").c_str(), &info, &mn, &mx, &mean, out.data()), -1);

    auto bytes = float_tiff(true, px);
    bytes[0] = 'X';  // unknown byte order
    tvtest::write_file(dir / "order.tif", bytes);
    EXPECT_EQ(fp2rgbe((dir / "order.tif").c_str(), &info, &mn, &mx, &mean, out.data()), -1);

    bytes = float_tiff(false, px);
    // The full file is 8 + 2 x 2 x 3 x 4 = 56 bytes, so 55 remain.
    bytes.resize(bytes.size() - 1);  // one byte short of the last pixel
    tvtest::write_file(dir / "short.tif", bytes);
    EXPECT_EQ(fp2rgbe((dir / "short.tif").c_str(), &info, &mn, &mx, &mean, out.data()), -1);

    // A hostile header: far more pixels than the file holds.
    TiffInfo huge = tiff_info(INT32_MAX, INT32_MAX, 100000);
    tvtest::write_file(dir / "huge.tif", float_tiff(true, px));
    EXPECT_EQ(fp2rgbe((dir / "huge.tif").c_str(), &huge, &mn, &mx, &mean, out.data()), -1);

    tvtest::write_file(dir / "empty.tif", nullptr, 0);
    EXPECT_EQ(fp2rgbe((dir / "empty.tif").c_str(), &info, &mn, &mx, &mean, out.data()), -1);

    // No rows: nothing to read, an empty image is still a success.
    const TiffInfo none = tiff_info(2, 0, 3);
    tvtest::write_file(dir / "ok.tif", float_tiff(true, px));
    EXPECT_EQ(fp2rgbe((dir / "ok.tif").c_str(), &none, &mn, &mx, &mean, out.data()), 1);
    // The start value for the minimum is 1e11 x 256 here, not the 1e8 x 256 of fbuf2rgbe, so the
    // two functions report empty pictures differently.
    EXPECT_FLOAT_EQ(mn, 2.56e13f);
    EXPECT_EQ(mx, 0.0f);
}

TEST(FloatTiff, RealGreyFloatFile) {
    TV_REQUIRE_TESTDATA();
    const auto path = tvtest::shared_testdata() / "tiff" / "10ct_32bit_128.tiff";
    TiffInfo info{};
    ASSERT_EQ(getTiffInfo(path.c_str(), &info), 2);  // little-endian
    // The file leaves SamplesPerPixel at its TIFF default of 1.
    ASSERT_EQ(info.v[TI_SAMPLES_PER_PIXEL], 0);
    // An absent tag is reported as 0 and not as the default, so the caller fills in the 1 before
    // passing the info on.
    info.v[TI_SAMPLES_PER_PIXEL] = 1;
    const int w = info.v[TI_WIDTH], h = info.v[TI_HEIGHT];
    ASSERT_EQ(w, 128);
    ASSERT_EQ(h, 128);
    std::vector<uint8_t> rgbe(size_t(4) * w * h);
    float mn, mx, mean;
    ASSERT_EQ(fp2rgbe(path.c_str(), &info, &mn, &mx, &mean, rgbe.data()), 1);

    // The same samples straight from the file.
    const auto bytes = tvtest::read_file(path);
    std::vector<float> px(size_t(w) * h);
    // This guards the memcpy below: the 128 x 128 x 4 = 65536 bytes after the strip offset must
    // lie inside the file.
    ASSERT_LE(size_t(info.v[TI_STRIP_OFFSET]) + px.size() * 4, bytes.size());
    // The raw copy relies on the samples being one contiguous little-endian block and on a
    // little-endian host.
    std::memcpy(px.data(), bytes.data() + info.v[TI_STRIP_OFFSET], px.size() * 4);
    std::vector<uint8_t> want(rgbe.size());
    float wmn, wmx, wmean;
    fbuf2rgbe(w, h, 1, &wmn, &wmx, &wmean, px.data(), want.data());
    EXPECT_EQ(rgbe, want);
    EXPECT_EQ(mx, wmx);
    EXPECT_GT(mx, 0.0f);
}

// Half floats have 10 mantissa bits, and ties round to the even neighbour. 65504 is the largest
// finite half; 65520 lies midway between it and 65536 and therefore becomes infinity. 2^-14 is the
// smallest normal value and 2^-24 the smallest subnormal. Comparing bits, not values, is what
// tells -0.0 from 0.0.
TEST(FloatToHalf, Examples) {
    struct Case {
        float v;
        uint16_t h;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {-0.0f, 0x8000},
        {0.0f, 0x0000},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -26), 0x0000},
        {std::ldexp(1.0f, -14), 0x0400},
        {-2.0f, 0xC000},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
        {1e10f, 0x7C00},
        {std::ldexp(1.0f, -25), 0x0000},             // tie to even
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie to even (down)
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie to even (up)
    };
    for (const Case& c : cases) EXPECT_EQ(floatToHalf(c.v), c.h) << c.v;
    const uint16_t nan =
        floatToHalf(std::bit_cast<float>(0x7F800001u));  // payload below half's bits
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x3FF, 0);
}

#ifdef TV_HAVE_IMATH
// Every float32 bit pattern against Imath's conversion (NaN payloads aside).
TEST(FloatToHalf, AllFloatsMatchImath) {
    const unsigned nThreads = 4;
    std::vector<uint64_t> mismatches(nThreads, 0);
    std::vector<uint32_t> firstBad(nThreads, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < nThreads; ++t) {
        threads.emplace_back([t, nThreads, &mismatches, &firstBad] {
            // The 2^32 patterns are split into four ranges of 2^30. The counter is 64 bits wide
            // because the last range ends at 2^32, where a 32-bit counter would wrap to 0 and loop
            // forever.
            const uint64_t span = (uint64_t(1) << 32) / nThreads;
            for (uint64_t i = t * span; i < (t + 1) * span; ++i) {
                const uint32_t u = static_cast<uint32_t>(i);
                const float f = std::bit_cast<float>(u);
                if (std::isnan(f)) continue;
                const uint16_t want = half(f).bits();
                if (floatToHalf(f) != want) {
                    // A thread writes just the elements at its own index t, so no lock is needed.
                    // The first bad pattern of a range is kept for the message.
                    if (mismatches[t]++ == 0) firstBad[t] = u;
                }
            }
        });
    }
    // The joins come before the results are read, and the checks are made on the main thread
    // afterwards.
    for (auto& th : threads) th.join();
    for (unsigned t = 0; t < nThreads; ++t)
        EXPECT_EQ(mismatches[t], 0u) << "first mismatch at bits 0x" << std::hex << firstBad[t];
}
#else
// The test keeps its name without Imath, so it is reported as skipped and does not silently vanish
// from the list.
TEST(FloatToHalf, AllFloatsMatchImath) {
    GTEST_SKIP() << "Imath is not installed (libimath-dev)";
}
#endif

// The fourth argument of rgbe2fp asks for range normalisation and the fifth selects half output.
// The stride counts output values, not bytes, so the same 8 serves for both types.
TEST(RgbeToFloat, FloatAndHalfOutputWithStride) {
    const auto img = rgbe_image(
        2, 2, {{128, 64, 32, 129}, {200, 10, 0, 0}, {255, 255, 255, 136}, {1, 2, 3, 140}});
    const int stride = 8;  // two values of padding per row
    std::vector<float> f(size_t(stride) * 2, -7.0f);
    ASSERT_EQ(rgbe2fp(2, 2, stride, 0, 0, img.data(), f.data()), 2);
    // The second pixel has E = 0 and decodes to black despite its mantissas 200 and 10. E = 136
    // gives a factor of 1, so 255 stays 255; E = 140 gives 2^4, turning 1, 2, 3 into 16, 32, 48.
    const float want[2][6] = {{1.0f, 0.5f, 0.25f, 0, 0, 0}, {255, 255, 255, 16, 32, 48}};
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(f[y * stride + i], want[y][i]) << y << " " << i;
        EXPECT_EQ(f[y * stride + 6], -7.0f);  // padding untouched
        EXPECT_EQ(f[y * stride + 7], -7.0f);
    }
    std::vector<uint16_t> h(size_t(stride) * 2, 0xFFFF);
    ASSERT_EQ(rgbe2fp(2, 2, stride, 0, 1, img.data(), h.data()), 2);
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(h[y * stride + i], floatToHalf(want[y][i]));
        EXPECT_EQ(h[y * stride + 6], 0xFFFF);
    }
    EXPECT_EQ(rgbe2fp(2, 0, stride, 0, 0, img.data(), f.data()), 0);
}

TEST(RgbeToFloat, RangeNormalisationUsesMinimumAnd995Point) {
    // 400 grey pixels: luminance 1 .. 400 (all mantissa 128 steps apart in E).
    const int w = 20, h = 20;
    std::vector<float> src(size_t(w) * h * 3);
    for (int i = 0; i < w * h; ++i)
        src[3 * i] = src[3 * i + 1] = src[3 * i + 2] = std::ldexp(1.0f, i % 16);
    std::vector<uint8_t> img(size_t(4) * w * h);
    float mn, mx, mean;
    fbuf2rgbe(w, h, 3, &mn, &mx, &mean, src.data(), img.data());
    float t[256];
    exp_lut(t, -8);
    float stats[10] = {};
    ASSERT_EQ(logMinMaxMoy(w, h, t, img.data(), stats), h);
    // logMinMaxMoy works on logarithms, so the limits are turned back with exp before use.
    const float lo = std::exp(stats[0]), hi = std::exp(stats[4]);
    ASSERT_GT(hi, lo);

    std::vector<float> out(size_t(w) * h * 3);
    ASSERT_EQ(rgbe2fp(w, h, 3 * w, 1, 0, img.data(), out.data()), h);
    float outMin = 1e30f, outMax = 0.0f;
    for (int i = 0; i < w * h; ++i) {
        const float v = src[3 * i];
        // The scaling is linear between the limits: lo maps to 0 and hi to 1. Results are cut off
        // below 0 but not above 1, since pixels may be brighter than hi.
        const float expect = std::max(0.0f, (v - lo) / (hi - lo));
        // Above 1 the tolerance grows with the value, because the exp of a rounded logarithm gives
        // a relative error.
        EXPECT_NEAR(out[3 * i], expect, 1e-4f * std::max(1.0f, expect)) << i;
        outMin = std::min(outMin, out[3 * i]);
        outMax = std::max(outMax, out[3 * i]);
    }
    EXPECT_NEAR(outMin, 0.0f, 1e-5f);
    EXPECT_GT(outMax, 0.99f);
}

TEST(HdrMinMax, StatisticsWindowAndNormalisation) {
    // E = 136 decodes mantissa m to m (unit scale), L = weighted >> 8 x 256.
    const auto base = rgbe_image(
        4, 1, {{128, 128, 128, 137}, {200, 100, 50, 40}, {64, 64, 64, 136}, {9, 9, 9, 0}});
    auto img = base;
    float mn = 0, mx = 0.0f, mean = 0;
    hdrMinMax(4, 1, img.data(), &mn, &mx, &mean);
    // The integer weights 54 + 183 + 19 add up to 256, so a grey of 128 stays 128 after the shift.
    // E = 137 then gives the factor 2 x 256 = 512, for a luminance of 65536.
    const float l0 = float((54 * 128 + 183 * 128 + 19 * 128) >> 8) * 512.0f;
    const float l1 = float((54 * 200 + 183 * 100 + 19 * 50) >> 8) * std::ldexp(1.0f, 40 - 128);
    const float l2 = float((54 * 64 + 183 * 64 + 19 * 64) >> 8) * 256.0f;
    EXPECT_EQ(mx, l0);
    EXPECT_EQ(mn, l2);  // E = 40 lies outside the window
    // The very dark second pixel is kept out of the minimum but does count in the mean. The pixel
    // with E = 0 counts in neither, hence the divisor 3.
    EXPECT_FLOAT_EQ(mean, float((double(l0) + l1 + l2) / 3.0));
    EXPECT_EQ(img, base);

    mx = 1.0f;  // ask for the normalisation
    hdrMinMax(4, 1, img.data(), &mn, &mx, &mean);
    EXPECT_EQ(mx, l0);
    float t[256];
    exp_lut(t, -8);
    float rgb[3];
    rgbe2float(img.data(), t, 4, 8, 12, 0, rgb);
    // Normalising divides by the maximum, so the brightest pixel lands at 1.0, give or take one
    // mantissa step of re-encoding.
    EXPECT_NEAR(rgb[0], 128.0f * 512.0f / l0, 1.0f / 128.0f);
    // Bytes 3 and 15 are the red and the exponent of the last pixel. Its mantissa of 9 is cleared
    // as well.
    EXPECT_EQ(img[3], 0);  // black stays black
    EXPECT_EQ(img[15], 0);

    float e1 = 5, e2 = 1.0f, e3 = 5;
    hdrMinMax(0, 3, img.data(), &e1, &e2, &e3);
    EXPECT_EQ(e1, 1e11f);
    EXPECT_EQ(e2, 0.0f);
    EXPECT_EQ(e3, 0.0f);
}

// With elements 0 and 1 zero on entry the pixels are taken as RGBE. On return element 0 is the
// smallest log luminance, element 1 the largest and element 2 the mean.
TEST(LogLumStats, DarkImageAndEmptyImage) {
    float t[256];
    exp_lut(t, -8);
    const auto img =
        rgbe_image(2, 1, {{128, 128, 128, 128}, {128, 128, 128, 127}});  // 0.5 and 0.25
    float s[10] = {};
    s[6] = 42.0f;
    ASSERT_EQ(logMinMaxMoy(2, 1, t, img.data(), s), 1);
    // Both logarithms are negative (about -0.69 and -1.39), so the maximum keeps its start value
    // of 0 and does not describe the brightest pixel of a picture darker than 1.0.
    EXPECT_EQ(s[1], 0.0f);  // the maximum never drops below 0
    EXPECT_NEAR(s[0], std::log(0.25f), 1e-5f);
    EXPECT_EQ(s[6], 42.0f);  // not written

    float e[10] = {};
    EXPECT_EQ(logMinMaxMoy(0, 0, t, img.data(), e), 0);
    EXPECT_EQ(e[0], 1e11f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_EQ(e[2], 0.0f);
}

TEST(LogLumStats, SamplingStepAndPercentiles) {
    // Even pixel indices at log luminance 1, odd ones at 5 (grey floats).
    auto run = [](int w, int h, float* s) {
        std::vector<float> px(size_t(w) * h);
        for (size_t i = 0; i < px.size(); ++i) px[i] = std::exp(i % 2 ? 5.0f : 1.0f);
        // Elements 0 and 1 describe the input before they are overwritten by results: 32 with 1
        // means grey floats, which need no exponent table. They have to be set again before each
        // call.
        s[0] = 32.0f;
        s[1] = 1.0f;
        return logMinMaxMoy(w, h, nullptr, px.data(), s);
    };
    float a[10] = {}, b[10] = {};
    // 39800 pixels are sampled one by one, while 40000 are enough for a step of 2. The even step
    // meets just the even indices, which hold 1, so the percentiles in b collapse to 1.
    ASSERT_EQ(run(199, 200, a), 200);  // step 1: both values sampled
    ASSERT_EQ(run(200, 200, b), 200);  // step 2: only even indices sampled
    EXPECT_NEAR(a[0], 1.0f, 1e-5f);
    EXPECT_NEAR(a[1], 5.0f, 1e-5f);
    EXPECT_NEAR(a[2], 3.0f, 1e-4f);
    EXPECT_NEAR(a[3], 5.0f, 1e-3f);  // exactly half the samples lie in bin 0
    EXPECT_NEAR(a[5], 1.0f, 1e-5f);
    EXPECT_NEAR(a[4], 5.0f, 1e-3f);
    EXPECT_NEAR(b[2], 3.0f, 1e-4f);  // the mean still sees every pixel
    EXPECT_NEAR(b[3], 1.0f, 1e-5f);
    EXPECT_NEAR(b[4], 1.0f, 1e-5f);

    // Element 0 = 32 with element 1 = 2 is RgbeImage input.
    float t[256];
    exp_lut(t, -8);
    const auto img = rgbe_image(1, 1, {{128, 128, 128, 140}});
    float c[10] = {32.0f, 2.0f};
    // Mantissa 128 with E = 140 decodes to 128 x 2^4 = 2048.
    ASSERT_EQ(logMinMaxMoy(1, 1, t, img.data(), c), 1);
    EXPECT_NEAR(c[0], std::log(2048.0f), 1e-5f);
}

TEST(LogLumStats, ThreadCountChangesNothing) {
    // Random RGBE pixels with black ones among them, tall enough for the
    // threaded form's groups of rows to end mid-image and with a sampling
    // step above 1; then RGB floats with zeros, negatives and NaN.
    float t[256];
    exp_lut(t, -8);
    const int w = 997, h = 2203;
    std::mt19937 rng(57);
    std::vector<uint8_t> img(size_t(4) * w * h);
    for (auto& b : img) b = uint8_t(rng());
    for (int y = 0; y < h; ++y)
        for (int x = y % 5; x < w; x += 5) img[size_t(4) * w * y + 3 * size_t(w) + x] = 0;
    const int fw = 131, fh = 77;
    std::vector<float> px(size_t(3) * fw * fh);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 11 == 0   ? 0.0f
                : i % 13 == 0 ? -1.0f
                : i % 17 == 0 ? std::nanf("")
                              : std::ldexp(float(rng() % 1000 + 1), int(rng() % 40) - 20);
    float one[10] = {}, oneF[10] = {32.0f, 3.0f};
    ASSERT_EQ(logMinMaxMoy(w, h, t, img.data(), one), h);
    ASSERT_EQ(logMinMaxMoy(fw, fh, nullptr, px.data(), oneF), fh);
    for (int threads : {2, 3, 8, 64}) {
        float s[10] = {}, f[10] = {32.0f, 3.0f};
        ASSERT_EQ(logMinMaxMoy_threads(threads, w, h, t, img.data(), s), h);
        ASSERT_EQ(logMinMaxMoy_threads(threads, fw, fh, nullptr, px.data(), f), fh);
        // The comparison is bit for bit, so rounding must not depend on how rows are shared among
        // threads. Partial sums have to be formed and added in an order fixed by the image alone.
        // Both arrays start from the same contents, so elements left unwritten match too.
        EXPECT_EQ(std::memcmp(s, one, sizeof s), 0) << threads << " threads";
        EXPECT_EQ(std::memcmp(f, oneF, sizeof f), 0) << threads << " threads";
    }
    // Minimum below mean below maximum shows that the reference holds real statistics and not
    // start values that would agree trivially.
    EXPECT_LT(one[0], one[2]);
    EXPECT_LT(one[2], one[1]);
}

TEST(LdrRendering, LoupeBytesAndGrey) {
    // Pixel 0 is (1, 0.5, 0.25), pixel 1 (0.25, 0.0625, 0), pixel 2 black.
    const auto img = rgbe_image(3, 1, {{128, 64, 32, 129}, {128, 32, 0, 127}, {200, 200, 200, 0}});
    // The display curve is 256 x c^0.45, capped at 255, and the byte is then cut, not rounded: 0.5
    // gives 187.4 and so 187, while 1.0 gives 256 and is capped. The long exponent is the float
    // 0.45 written as a double; a slightly different one could tip a value over a byte boundary.
    auto tone = [](double c) {
        const float v = float(256.0 * std::pow(c, 0.44999998807907104));
        return std::min(255.0f, v);
    };
    uint8_t rgb[9];
    ASSERT_EQ(convert_hdr_to_ldr8(3, 1, 3, img.data(), rgb, 1.0f), 1);
    const uint8_t want[9] = {255,
                             uint8_t(tone(0.5)),
                             uint8_t(tone(0.25)),
                             uint8_t(tone(0.25)),
                             uint8_t(tone(0.0625)),
                             0,
                             0,
                             0,
                             0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rgb[i], want[i]) << i;

    uint8_t grey[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(convert_hdr_to_ldr8(3, 1, 2, img.data(), grey, 0.5f), 1);
    // The last argument scales the linear values before the curve, so 0.5 halves the pixel to
    // (0.5, 0.25, 0.125). Grey is then weighted 0.2, 0.7, 0.1 on the curved values: 37.5 + 96.0 +
    // 10.0 = 143.5, stored as 143.
    EXPECT_EQ(grey[0], uint8_t(0.2 * tone(0.5) + 0.7 * tone(0.25) + 0.1 * tone(0.125)));
    EXPECT_EQ(grey[2], uint8_t(0.2 * tone(0.125) + 0.7 * tone(0.03125) + 0.1 * tone(0.0)));
    EXPECT_EQ(grey[4], 0);
    EXPECT_EQ(grey[1], 9);  // only every second byte is written
    EXPECT_EQ(grey[3], 9);
}

// The output has four floats per pixel, scaled as (L - min) / (max - min). Black is not taken as
// the minimum: if it were, the first pixel would come out as 0.25 and not 0.
TEST(DisplayBuffer, ScalesThroughMinimumAndMaximum) {
    const auto img = rgbe_image(3, 1, {{128, 128, 128, 136}, {128, 128, 128, 138}, {0, 0, 0, 0}});
    std::vector<float> out(12, -3.0f);
    ASSERT_EQ(hdr2cgbuf(3, 1, const_cast<uint8_t*>(img.data()), out.data()), 1);
    // Luminances 128 x 256 and 128 x 1024 on the 256-fold scale.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[8], 0.0f);
    EXPECT_EQ(out[3], -3.0f);  // fourth float untouched
    const auto flat = rgbe_image(2, 1, {{128, 128, 128, 136}, {128, 128, 128, 136}});
    // Equal minimum and maximum would mean a division by zero, so a flat picture is refused with
    // -1, as is one without pixels.
    EXPECT_EQ(hdr2cgbuf(2, 1, const_cast<uint8_t*>(flat.data()), out.data()), -1);
    EXPECT_EQ(hdr2cgbuf(0, 0, const_cast<uint8_t*>(flat.data()), out.data()), -1);
}

}  // namespace
