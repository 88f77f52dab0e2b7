// Bilinear resampling, float pyramid expansion and the Gaussian byte blur.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "geom_test_util.h"
#include "rgbe_rows.h"
#include "test_support.h"
#include "wq_resample.h"
#include "wq_rgbe.h"

namespace {

using geomtest::noise_bytes;

// ---------------------------------------------------------------- downsample

template <typename T>
std::vector<T> noise_image(size_t n, uint32_t seed, int shift) {
    // Two noise bytes make one big-endian 16-bit value, so samples cover the full 0..65535 range
    // with shift 0. A shift of 8 leaves just the first byte of each pair: bytes 0x12 and 0x34 give
    // 0x1234, then 0x12.
    const auto b = noise_bytes(n * 2, seed);
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = T((uint32_t(b[2 * i]) << 8 | b[2 * i + 1]) >> shift);
    return v;
}

// The code picks the sample type, as the dispatch in the test body shows: 8 is uint8_t, 16 is
// uint16_t and 3232 is float in and out. spp is the number of interleaved samples per pixel.
struct SameSizeCase {
    int code;
    int spp;
};

class DownsampleSameSize : public ::testing::TestWithParam<SameSizeCase> {};

// Every fraction is 0 at the same size: the pixels come back exactly, except
// the last column and row, which repeat the ones before them.
template <typename T>
void check_same_size(int code, int spp) {
    const int w = 7, h = 5;
    const size_t n = size_t(w) * h * spp;
    std::vector<T> src(n);
    // Code 8 shifts down to 0..255, so the cast to T below loses nothing. The float case gets
    // whole numbers up to 65535, which a float holds exactly, and that is why the comparison can
    // demand equality instead of a tolerance.
    const auto raw = noise_image<uint16_t>(n, 11, code == 8 ? 8 : 0);
    for (size_t i = 0; i < n; ++i) src[i] = T(raw[i]);
    std::vector<T> dst(n, T(0));
    // Strides are counted in samples, not bytes: w * spp is passed unchanged for one-, two- and
    // four-byte types. A successful call returns one less than the destination height, here 4 for
    // 5 rows, although the last row is filled as well.
    ASSERT_EQ(wq_downsample(w, h, w * spp, w, h, w * spp, spp, code, src.data(), dst.data()),
              h - 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                // With w = 7 and h = 5, column 6 is expected to hold source column 5 and row 4 to
                // hold source row 3, so the bottom right corner (6, 4) must equal source pixel (5,
                // 3).
                const int sx = x == w - 1 ? w - 2 : x, sy = y == h - 1 ? h - 2 : y;
                ASSERT_EQ(dst[(size_t(y) * w + x) * spp + c], src[(size_t(sy) * w + sx) * spp + c])
                    << "x " << x << " y " << y << " c " << c;
            }
}

TEST_P(DownsampleSameSize, ReproducesPixelsAndRepeatsLastColumnAndRow) {
    const auto p = GetParam();
    // The three codes are distinct, so one instantiation runs per parameter. A new code in the
    // list below needs its own line here, otherwise its case would pass without checking anything.
    if (p.code == 8) check_same_size<uint8_t>(p.code, p.spp);
    if (p.code == 16) check_same_size<uint16_t>(p.code, p.spp);
    if (p.code == 3232) check_same_size<float>(p.code, p.spp);
}

INSTANTIATE_TEST_SUITE_P(Codes, DownsampleSameSize,
                         ::testing::Values(SameSizeCase{8, 1}, SameSizeCase{8, 3},
                                           SameSizeCase{16, 2}, SameSizeCase{16, 3},
                                           SameSizeCase{3232, 1}, SameSizeCase{3232, 3}));

TEST(Downsample, HalfSizePicksEverySecondPixelOfEverySecondRow) {
    const int w = 12, h = 8, spp = 3, dw = 6, dh = 4;
    const auto src = noise_bytes(size_t(w) * h * spp, 3);
    std::vector<uint8_t> dst(size_t(dw) * dh * spp, 0);
    // The step is source size over destination size, 12 / 6 and 8 / 4, so both are exactly 2.
    // Sample positions fall on whole pixels and nothing is mixed.
    ASSERT_EQ(wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 8, src.data(), dst.data()),
              dh - 1);
    // The last column and row are left out because they repeat their predecessors: column 5 holds
    // source column 8, not 10.
    for (int y = 0; y < dh - 1; ++y)
        for (int x = 0; x < dw - 1; ++x)
            for (int c = 0; c < spp; ++c)
                ASSERT_EQ(dst[(size_t(y) * dw + x) * spp + c],
                          src[(size_t(2 * y) * w + 2 * x) * spp + c]);
}

// Bitmaps with padded rows: the strides are honoured and the padding is
// left alone.
TEST(Downsample, PaddedRowsGiveThePackedResult) {
    // The steps 31 / 12 and 17 / 9 are fractional, so neighbouring pixels really are mixed. The
    // two paddings differ, so that swapping the source and destination strides could not go
    // unnoticed.
    const int w = 31, h = 17, spp = 3, dw = 12, dh = 9, sPad = 5, dPad = 7;
    const auto packed = noise_bytes(size_t(w) * h * spp, 14);
    std::vector<uint8_t> padded(size_t(w * spp + sPad) * h, 0);
    for (int y = 0; y < h; ++y)
        std::memcpy(&padded[size_t(y) * (w * spp + sPad)], &packed[size_t(y) * w * spp],
                    size_t(w) * spp);
    // The 0xC3 fill marks the destination padding. Each row, the last one included, owns dPad
    // extra bytes, and the loop at the end expects all of them to keep this value.
    std::vector<uint8_t> ref(size_t(dw) * dh * spp, 0), out(size_t(dw * spp + dPad) * dh, 0xC3);
    ASSERT_EQ(wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 8, packed.data(), ref.data()),
              dh - 1);
    ASSERT_EQ(wq_downsample(w, h, w * spp + sPad, dw, dh, dw * spp + dPad, spp, 8, padded.data(),
                            out.data()),
              dh - 1);
    for (int y = 0; y < dh; ++y) {
        const uint8_t* row = &out[size_t(y) * (dw * spp + dPad)];
        EXPECT_EQ(std::vector<uint8_t>(row, row + dw * spp),
                  std::vector<uint8_t>(&ref[size_t(y) * dw * spp], &ref[size_t(y + 1) * dw * spp]));
        for (int k = 0; k < dPad; ++k) EXPECT_EQ(row[dw * spp + k], 0xC3);
    }
}

// Bilinear interpolation of a linear ramp is the ramp itself, truncated.
TEST(Downsample, InterpolatesARampBilinearly) {
    const int w = 10, h = 10, dw = 4, dh = 3;
    std::vector<uint16_t> src(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[size_t(y) * w + x] = uint16_t(1000 * x + 3000 * y);
    std::vector<uint16_t> dst(size_t(dw) * dh, 0);
    ASSERT_EQ(wq_downsample(w, h, w, dw, dh, dw, 1, 16, src.data(), dst.data()), dh - 1);
    // x = m x 2.5, y = l x 3.333...
    EXPECT_EQ(dst[0], 0);
    // Position 2.5 lies halfway between 2000 and 3000. At the last column the plain formula would
    // give 7500 for x = 7.5, so the 5000 expected there shows that column 2 is copied.
    EXPECT_EQ(dst[1], 2500);
    EXPECT_EQ(dst[2], 5000);
    EXPECT_EQ(dst[3], 5000);  // last column repeats
    // Row 1 reads y = 3.333, which is worth 10000 on the ramp. The fraction is not exact in binary
    // and the result is truncated, hence the tolerance of one unit.
    EXPECT_NEAR(dst[size_t(dw) + 1], 2500 + 10000, 1);
    EXPECT_EQ(dst[size_t(2 * dw) + 1], dst[size_t(dw) + 1]);  // last row repeats
}

TEST(Downsample, SixteenBitMarkedDestinationGivesHighByteInterpolation) {
    const int w = 9, h = 7, spp = 3, dw = 5, dh = 4;
    const auto src16 = noise_image<uint16_t>(size_t(w) * h * spp, 5, 0);
    std::vector<uint8_t> high(src16.size());
    for (size_t i = 0; i < src16.size(); ++i) high[i] = uint8_t(src16[i] >> 8);

    std::vector<uint16_t> out16(size_t(dw) * dh * spp, 0);
    ASSERT_EQ(wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 16, src16.data(), out16.data()),
              dh - 1);
    bool anyWide = false;
    // A value above 255 cannot come from 8-bit output, so one such sample is enough to prove that
    // the wide format was written.
    for (auto v : out16) anyWide |= v > 255;
    EXPECT_TRUE(anyWide) << "a zeroed destination receives 16-bit samples";

    std::vector<uint8_t> out8(size_t(dw) * dh * spp, 0);
    // The first destination byte is an input here: the mark asks for 8-bit output from 16-bit
    // samples. It must be set before the call, and this buffer has room for one byte per sample,
    // half of what 16-bit output needs.
    out8[0] = kWqDownsampleTo8BitMark;
    ASSERT_EQ(wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 16, src16.data(), out8.data()),
              dh - 1);
    std::vector<uint8_t> ref(out8.size(), 0);
    ASSERT_EQ(wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 8, high.data(), ref.data()),
              dh - 1);
    // Low bytes are dropped before the interpolation, not after it. Halfway between 0x00FF and
    // 0x01FF the high bytes 0 and 1 give 0 after truncation, while interpolating first would give
    // 383, whose high byte is 1.
    EXPECT_EQ(out8, ref);
}

using tvtest::rgbe_at;
using tvtest::rgbe_image;
using tvtest::RgbePixel;

TEST(Downsample, RgbeBlackNeighboursAndMixedPixels) {
    // 4 x 2 source to 3 x 2: column 1 reads x = 1.333, mixing pixels 1 and 2.
    const RgbePixel black{0, 0, 0, 0}, garbageBlack{90, 90, 90, 0};
    // An RGBE channel is mantissa / 256 x 2^(e - 128). With e = 136 the scale is 2^8 / 256 = 1, so
    // the mantissas are the values themselves and the expected results can be worked out by hand.
    const RgbePixel col{200, 100, 50, 136};                            // 200, 100, 50 exactly
    const std::vector<RgbePixel> px = {garbageBlack, col, black, col,  //
                                       black,        col, black, col};
    const int w = 4, h = 2, dw = 3, dh = 2;
    const auto src = rgbe_image(w, h, px);
    std::vector<uint8_t> dst(size_t(4) * dw * dh, 0xEE);
    // For code 32 both strides and spp are passed as 0, since the row layout of four byte planes
    // follows from the width alone. The 0xEE fill exposes bytes that the call leaves unwritten.
    ASSERT_EQ(wq_downsample(w, h, 0, dw, dh, 0, 0, 32, src.data(), dst.data()), dh - 1);
    const RgbePixel p0 = rgbe_at(dst, dw, 0, 0);
    // Pixel 0 interpolates x = 0 (black, mantissas ignored) and x = 1 with
    // weight 0: four zero bytes.
    EXPECT_EQ(p0.r, 0);
    EXPECT_EQ(p0.g, 0);
    EXPECT_EQ(p0.b, 0);
    EXPECT_EQ(p0.e, 0);
    // Pixel 1: 2/3 of (200, 100, 50) re-encoded with its own exponent.
    const RgbePixel p1 = rgbe_at(dst, dw, 1, 0);
    // Position 1.333 weights pixel 1 with 2/3 and the black pixel 2 with 1/3, giving 133.3, 66.7
    // and 33.3. The largest lies in 128..255, so the exponent stays 136, and the mantissas are
    // truncated: 66.7 becomes 66.
    EXPECT_EQ(p1.e, 136);
    EXPECT_EQ(p1.r, 133);
    EXPECT_EQ(p1.g, 66);
    EXPECT_EQ(p1.b, 33);
    // Last column and row copy all four planes.
    const RgbePixel p2 = rgbe_at(dst, dw, 2, 0);
    EXPECT_EQ(p2.r, p1.r);
    EXPECT_EQ(p2.e, p1.e);
    const RgbePixel q1 = rgbe_at(dst, dw, 1, 1);
    EXPECT_EQ(q1.r, p1.r);
    EXPECT_EQ(q1.e, p1.e);
}

TEST(Downsample, RgbeSameSizeKeepsNormalisedPixels) {
    const int w = 6, h = 4;
    std::vector<RgbePixel> px;
    const auto b = noise_bytes(size_t(w) * h * 3, 9);
    // Setting the top bit of red keeps the largest mantissa at 128 or more, which is the
    // normalised form. A pixel with a largest mantissa of 64 would come back as 128 with an
    // exponent one lower, and the byte comparison would fail.
    for (int i = 0; i < w * h; ++i)
        px.push_back({uint8_t(128 | b[3 * i]), b[3 * i + 1], b[3 * i + 2], uint8_t(120 + i % 20)});
    const auto src = rgbe_image(w, h, px);
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_EQ(wq_downsample(w, h, 0, w, h, 0, 0, 32, src.data(), dst.data()), h - 1);
    for (int y = 0; y < h - 1; ++y)
        for (int x = 0; x < w - 1; ++x) {
            const RgbePixel s = px[size_t(y) * w + x], d = rgbe_at(dst, w, x, y);
            EXPECT_EQ(d.r, s.r);
            EXPECT_EQ(d.g, s.g);
            EXPECT_EQ(d.b, s.b);
            EXPECT_EQ(d.e, s.e);
        }
}

TEST(Downsample, FloatToRgbe) {
    const int w = 3, h = 2;
    // Grey: red, green and blue mantissas are equal.
    const std::vector<float> grey = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    std::vector<uint8_t> dst(size_t(4) * w * h, 0xEE);
    // Code 323 reads float samples and writes RGBE planes. The source stride counts floats, while
    // the destination stride is 0 as for RGBE output elsewhere.
    ASSERT_EQ(wq_downsample(w, h, w, w, h, 0, 1, 323, grey.data(), dst.data()), h - 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const RgbePixel p = rgbe_at(dst, w, x, y);
            EXPECT_EQ(p.r, p.g);
            EXPECT_EQ(p.r, p.b);
            EXPECT_GE(p.r, 128);
        }
    // 2.0 is 0.5 x 2^2: mantissa 128, exponent 130.
    EXPECT_EQ(rgbe_at(dst, w, 1, 0).r, 128);
    EXPECT_EQ(rgbe_at(dst, w, 1, 0).e, 130);
    // RGB samples 0, 1, 2; negative and tiny values encode as black.
    const std::vector<float> rgb = {1.0f, 0.5f, 0.25f, -1.0f, -1.0f, -1.0f, 1e-40f, 0.0f, 0.0f,
                                    1.0f, 0.5f, 0.25f, 1.0f,  0.5f,  0.25f, 1.0f,   0.5f, 0.25f};
    ASSERT_EQ(wq_downsample(w, h, w * 3, w, h, 0, 3, 323, rgb.data(), dst.data()), h - 1);
    const RgbePixel a = rgbe_at(dst, w, 0, 0), n = rgbe_at(dst, w, 1, 0);
    // The largest channel sets the shared exponent: 1.0 is 0.5 x 2^1, so e = 129 and red is 0.5 x
    // 256 = 128. Green and blue use the same scale, which makes them 64 and 32.
    EXPECT_EQ(a.r, 128);
    EXPECT_EQ(a.g, 64);
    EXPECT_EQ(a.b, 32);
    EXPECT_EQ(a.e, 129);
    // The buffer still held the grey result, where this pixel was 128 with exponent 130, so four
    // zero bytes prove that the second call stored black and did not skip the pixel.
    EXPECT_EQ(n.r | n.g | n.b | n.e, 0);
}

TEST(Downsample, RefusesWithoutWriting) {
    const int w = 8, h = 8;
    const auto src = noise_bytes(size_t(w) * h * 3, 1);
    std::vector<uint8_t> dst(size_t(4) * 16 * 16, 0x5A);
    const auto before = dst;
    struct Case {
        const char* what;
        int dw, dh, code;
    };
    // For height 1 a return of dh - 1 would be 0 as well, so the unchanged buffer is what tells a
    // refusal from a success. The destination has 1024 bytes, enough for the 16 x 16 RGBE case.
    for (const Case& c : {Case{"height 1", 4, 1, 8}, Case{"width 1", 1, 4, 8},
                          Case{"unknown code", 4, 4, 24}, Case{"wider than source", 9, 4, 8},
                          Case{"higher than source", 4, 9, 8}, Case{"larger rgbe", 16, 16, 32}}) {
        EXPECT_EQ(
            wq_downsample(w, h, w * 3, c.dw, c.dh, c.dw * 3, 3, c.code, src.data(), dst.data()), 0)
            << c.what;
        EXPECT_EQ(dst, before) << c.what;
    }
    EXPECT_EQ(wq_downsample(w, h, w * 3, 4, 4, 4 * 3, 3, 8, nullptr, dst.data()), 0);
    EXPECT_EQ(wq_downsample(w, h, w * 3 - 1, 4, 4, 4 * 3, 3, 8, src.data(), dst.data()), 0)
        << "a source stride shorter than a row";
    EXPECT_EQ(wq_downsample(w, h, w * 3, 4, 4, 4 * 3, 0, 8, src.data(), dst.data()), 0);
    EXPECT_EQ(dst, before);
}

// ------------------------------------------------------------------ upsample

TEST(Upsample, WrapFlagDecidesTheLastColumnsRightNeighbour) {
    // Rows alike, so the vertical neighbours equal the centre and an odd
    // column is 0.5 (C + R).
    const int sw = 3, sh = 2, dw = 6, dh = 4;
    const std::vector<float> src = {10, 20, 40, 10, 20, 40};
    std::vector<float> plain(size_t(dw) * dh), wrapped(size_t(dw) * dh);
    ASSERT_EQ(wq_upsample(dw, dh, sw, sh, 1, 323, 0, src.data(), plain.data()), dh);
    ASSERT_EQ(wq_upsample(dw, dh, sw, sh, 1, 323, 1, src.data(), wrapped.data()), dh);
    // Column 5 is odd with source column 2 as its centre. Without wrap the right neighbour is that
    // column again, (40 + 40) / 2; with wrap it is column 0, (40 + 10) / 2 = 25.
    EXPECT_FLOAT_EQ(plain[5], 40.0f);
    EXPECT_FLOAT_EQ(wrapped[5], 25.0f);
    EXPECT_FLOAT_EQ(plain[1], 15.0f);
    // Column 0 with wrap: 0.5626 x 10 + 0.09375 x (40 + 20 + 10 + 10)
    // + 0.0156 x (40 + 20 + 40 + 20).
    EXPECT_FLOAT_EQ(wrapped[0], float(0.5626 * 10 + 0.09375 * 80 + 0.0156 * 120));
    // Without wrap column 0 has L = C.
    EXPECT_FLOAT_EQ(plain[0], float(0.5626 * 10 + 0.09375 * 50 + 0.0156 * 60));
}

TEST(Upsample, UniformLevelStaysUniformAtOddSizes) {
    const int sw = 4, sh = 3, dw = 7, dh = 5, c = 3;
    std::vector<float> src(size_t(sw) * sh * c, 100.0f), dst(size_t(dw) * dh * c, -1.0f);
    ASSERT_EQ(wq_upsample(dw, dh, sw, sh, c, 323, 1, src.data(), dst.data()), dh);
    // The weights of an even sample add up to 0.5626 + 4 x 0.09375 + 4 x 0.0156 = 1, so a flat
    // level is kept up to float rounding. The -1 fill makes a skipped sample fail, also in the odd
    // last column and row.
    for (float v : dst) EXPECT_NEAR(v, 100.0f, 1e-3f);
}

TEST(Upsample, Refusals) {
    std::vector<float> src(16, 1.0f), dst(64, -7.0f);
    // An unsupported code returns -2, whereas unusable sizes return 0. The code 3232 that the
    // downsampler accepts is not valid here.
    EXPECT_EQ(wq_upsample(8, 8, 4, 4, 1, 3232, 0, src.data(), dst.data()), -2);
    EXPECT_EQ(wq_upsample(8, 0, 4, 4, 1, 323, 0, src.data(), dst.data()), 0);
    EXPECT_EQ(wq_upsample(8, 8, 3, 4, 1, 323, 0, src.data(), dst.data()), 0)
        << "a source narrower than half the destination would be read past its end";
    for (float v : dst) EXPECT_EQ(v, -7.0f);
}

// ----------------------------------------------------------------- downtower

std::vector<uint8_t> blur(int radius, int w, int h, const std::vector<uint8_t>& src) {
    std::vector<uint8_t> dst(src.size(), 0);
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a vector. After a failure the caller still receives the buffer.
    EXPECT_EQ(wq_downtower(radius, w, h, 1, 8, nullptr, src.data(), dst.data()), h);
    return dst;
}

TEST(Downtower, UniformPlanes) {
    // 255 loses one unit per pass where the quotient falls just below it.
    const auto row = blur(1, 5, 1, std::vector<uint8_t>(5, 255));
    EXPECT_EQ(row[2], 254);
    // With five rows the second pass also loses a unit: 255 to 254 to 253. Index 12 is the centre
    // of the 5 x 5 plane.
    const auto plane = blur(1, 5, 5, std::vector<uint8_t>(25, 255));
    EXPECT_EQ(plane[12], 253);
    // 100 stays 100 everywhere, borders included.
    for (auto v : blur(1, 9, 6, std::vector<uint8_t>(54, 100))) ASSERT_EQ(v, 100);
    // A radius far beyond the plane cuts the kernel at both ends.
    for (auto v : blur(40, 9, 6, std::vector<uint8_t>(54, 100))) {
        // The lower bound allows one lost unit for each of the two passes.
        ASSERT_GE(v, 98);
        ASSERT_LE(v, 100);
    }
}

int soft_width(const std::vector<uint8_t>& row) {
    // Flat parts that should be 0 or 255 may end a few units off, so just the values from 6 to 249
    // count as part of the transition.
    int n = 0;
    // Away from the rounding wobble of the flat parts.
    for (auto v : row) n += (v > 5 && v < 250) ? 1 : 0;
    return n;
}

TEST(Downtower, EdgeSoftensWithRadius) {
    const int w = 40, h = 3;
    std::vector<uint8_t> step(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) step[size_t(y) * w + x] = 255;
    const auto a = blur(2, w, h, step), b = blur(6, w, h, step);
    // The middle of the three rows is taken. The rows are identical, so the vertical pass adds no
    // softening of its own and the width measured is that of the horizontal pass.
    const std::vector<uint8_t> ra(a.begin() + w, a.begin() + 2 * w);
    const std::vector<uint8_t> rb(b.begin() + w, b.begin() + 2 * w);
    EXPECT_GT(soft_width(ra), 1);
    EXPECT_GT(soft_width(rb), soft_width(ra));
    // Rising across the edge, and symmetric around it.
    for (int x = w / 2 - 6; x < w / 2 + 6; ++x) EXPECT_GE(rb[size_t(x)], rb[size_t(x - 1)]);
    // The edge lies between columns 19 and 20, so columns 17 and 22 are both 2.5 away from it and
    // should add up to 255. The tolerance covers the units lost to truncation.
    EXPECT_NEAR(int(rb[size_t(w / 2 - 3)]), 255 - int(rb[size_t(w / 2 + 2)]), 3);
}

TEST(Downtower, RadiusZeroCopiesAndInPlaceMatches) {
    const int w = 23, h = 17;
    const auto src = noise_bytes(size_t(w) * h, 4);
    EXPECT_EQ(blur(0, w, h, src), src);
    auto inPlace = src;
    // Source and destination are the same buffer, so the blur must not read samples it has already
    // overwritten. The photograph test below relies on this for its colour planes.
    ASSERT_EQ(wq_downtower(3, w, h, 1, 8, nullptr, inPlace.data(), inPlace.data()), h);
    EXPECT_EQ(inPlace, blur(3, w, h, src));
}

TEST(Downtower, Refusals) {
    const auto src = noise_bytes(64, 2);
    std::vector<uint8_t> dst(64, 0x33);
    EXPECT_EQ(wq_downtower(2, 8, 8, 1, 16, nullptr, src.data(), dst.data()), -2);
    // Radius 0 is a plain copy for supported input, but the sample format is still checked first.
    // Unsupported formats give -2, while an empty size or a null source gives -1.
    EXPECT_EQ(wq_downtower(0, 8, 8, 1, 16, nullptr, src.data(), dst.data()), -2);
    EXPECT_EQ(wq_downtower(2, 8, 8, 3, 8, nullptr, src.data(), dst.data()), -2);
    EXPECT_EQ(wq_downtower(2, 0, 8, 1, 8, nullptr, src.data(), dst.data()), -1);
    EXPECT_EQ(wq_downtower(2, 8, 8, 1, 8, nullptr, nullptr, dst.data()), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x33));
}

// -------------------------------------------------- re-entrancy, real photos

TEST(Resample, ConcurrentCallsGiveIdenticalBytes) {
    const int w = 301, h = 203, spp = 3, dw = 97, dh = 61;
    const auto src = noise_bytes(size_t(w) * h * spp, 8);
    const auto plane = noise_bytes(size_t(w) * h, 12);
    // One buffer holds both results: 97 x 61 x 3 = 17751 bytes of resized image, then 61103 bytes
    // of blurred plane. The lambda must use the same offset, or the comparison would fail for
    // reasons unrelated to threading.
    std::vector<uint8_t> ref(size_t(dw) * dh * spp + size_t(w) * h, 0);
    wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 8, src.data(), ref.data());
    wq_downtower(5, w, h, 1, 8, nullptr, plane.data(), ref.data() + size_t(dw) * dh * spp);
    for (int threads : {1, 3, 8}) {
        // The calls share their read-only inputs and each writes to the output buffer it is
        // handed, so a difference from the serial reference would point to state kept between or
        // across calls.
        const auto outs = geomtest::run_concurrently(threads, ref.size(), [&](uint8_t* out) {
            wq_downsample(w, h, w * spp, dw, dh, dw * spp, spp, 8, src.data(), out);
            wq_downtower(5, w, h, 1, 8, nullptr, plane.data(), out + size_t(dw) * dh * spp);
        });
        for (const auto& o : outs) EXPECT_EQ(o, ref) << threads << " threads";
    }
}

// Resizes and blurs a real photograph; the results are written as PNG under
// build/visual for a look, and the resize is compared with ImageMagick's.
TEST(Resample, RealPhotographResizedAndBlurred) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("compare");
    tvtest::TempDir tmp;
    const auto photo = geomtest::decode_photo("sony-alpha-6000.jpg", tmp);
    ASSERT_EQ(photo.spp, 3);
    ASSERT_EQ(photo.width, 1500);
    // The height follows from the aspect ratio, rounded down by the integer division. The same dw
    // and dh go to ImageMagick with "!", which forces that exact size; otherwise the two images
    // could differ by a row and not be comparable.
    const int w = photo.width, h = photo.height, dw = 400, dh = h * dw / w;

    std::vector<uint8_t> small(size_t(dw) * dh * 3, 0);
    ASSERT_EQ(wq_downsample(w, h, w * 3, dw, dh, dw * 3, 3, 8, photo.px.data(), small.data()),
              dh - 1);
    const auto smallPng = geomtest::save_png("resample_photo_400", dw, dh, 3, small.data(), tmp);
    ASSERT_FALSE(smallPng.empty());

    const auto ref = tmp / "ref.png";
    ASSERT_EQ(
        tvtest::run_tool({"convert", (tmp / "photo.ppm").string(), "-filter", "Triangle", "-resize",
                          std::to_string(dw) + "x" + std::to_string(dh) + "!", ref.string()})
            .exitCode,
        0);
    // The exit code is not checked because compare reports differing images with a nonzero status.
    // The figure is printed to stderr, and if no number can be parsed atof gives 0, which fails
    // the bound below.
    const auto cmp =
        tvtest::run_tool({"compare", "-metric", "PSNR", smallPng.string(), ref.string(), "null:"});
    const double psnr = std::atof(cmp.err.c_str());
    // The bound is loose on purpose: ImageMagick's Triangle filter widens its support when
    // reducing and averages more source pixels, whereas bilinear sampling at a step of 3.75 reads
    // just the nearest neighbours.
    EXPECT_GT(psnr, 22.0) << "PSNR against ImageMagick's resize: " << cmp.err;

    // Blur each colour plane of the reduced image.
    std::vector<uint8_t> planes(size_t(dw) * dh), blurred(small.size());
    for (int c = 0; c < 3; ++c) {
        // The blur accepts one sample per pixel, so each channel is gathered into its own plane,
        // blurred in place and scattered back to the same interleaved positions.
        for (size_t i = 0; i < planes.size(); ++i) planes[i] = small[3 * i + size_t(c)];
        ASSERT_EQ(wq_downtower(6, dw, dh, 1, 8, nullptr, planes.data(), planes.data()), dh);
        for (size_t i = 0; i < planes.size(); ++i) blurred[3 * i + size_t(c)] = planes[i];
    }
    ASSERT_FALSE(
        geomtest::save_png("resample_photo_400_blur6", dw, dh, 3, blurred.data(), tmp).empty());
    // A blur keeps the mean and lowers the local contrast.
    double meanA = 0, meanB = 0, gradA = 0, gradB = 0;
    for (size_t i = 0; i < small.size(); ++i) {
        meanA += small[i];
        meanB += blurred[i];
        // Index i - 3 is the same channel of the previous pixel, which the first pixel does not
        // have. Across a row start it is the last pixel of the row above, counted alike in both
        // images.
        if (i >= 3) {
            gradA += std::abs(int(small[i]) - int(small[i - 3]));
            gradB += std::abs(int(blurred[i]) - int(blurred[i - 3]));
        }
    }
    // The margin of two levels leaves room for the unit that truncation can take in each pass, so
    // the blurred mean may lie slightly below the original.
    EXPECT_NEAR(meanA / small.size(), meanB / small.size(), 2.0);
    EXPECT_LT(gradB, gradA * 0.6);
}

}  // namespace
