// Pyramid size arithmetic, decimated previews, crops and histograms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "geom_test_util.h"
#include "test_support.h"
#include "wq_preview.h"

namespace {

// Checks pyramid sizes, previews, crops and histograms against literal numbers or against the
// source pixel each output pixel must come from. Inputs are mostly noise or counting patterns, so
// that a wrong row, column or channel shows up as a wrong value. Masks are packed without row
// padding: pixel (x, y) is bit y * w + x, highest bit of a byte first, and the two bit helpers
// share that order. The 32-bit images store each row as four planes of w bytes, so a row takes 4 *
// w bytes. Refused calls are checked for their code and, in several tests, for an output buffer
// left as it was.
bool bit(const std::vector<uint8_t>& m, int64_t k) {
    return (m[size_t(k >> 3)] >> (7 - (k & 7))) & 1;
}
// Only turns bits on, so the mask must start zeroed. For k = 10 it ORs 0x80 >> 2 = 0x20 into byte
// 1.
void set(std::vector<uint8_t>& m, int64_t k) {
    m[size_t(k >> 3)] |= uint8_t(0x80 >> (k & 7));
}

// ------------------------------------------------------------ size arithmetic

TEST(PyramidSizes, BudgetAndExactLength) {
    struct Case {
        int w, h;
        uint64_t budget;
        int64_t exact;
    };
    // The budget is 1.5 times the pixel count: 35 pixels give 52.5, expected as 53. The exact
    // length adds up the levels, each side halved and rounded up, and stops before a side falls
    // below 3: 7 x 5 and 4 x 3 give 35 + 12 = 47, while 2 x 2 is left out.
    for (const Case& c : {Case{6000, 4000, 36000000, 32000180}, Case{1000, 1000, 1500000, 1333454},
                          Case{7, 5, 53, 47}}) {
        EXPECT_EQ(pyram_len2(c.w, c.h), c.budget) << c.w << " x " << c.h;
        EXPECT_EQ(pyram_len(c.w, c.h), c.exact) << c.w << " x " << c.h;
    }
    // The product and the sum are rounded to float32 before the truncation.
    EXPECT_EQ(pyram_len2(6001, 4001), 36015000u);
    // Halving 3 x 3 gives 2 x 2, which is already too small to count.
    EXPECT_EQ(pyram_len(3, 3), 9);  // n = 1: level 0 only
    EXPECT_EQ(pyram_len(0, 10), 0);
}

TEST(PyramidSizes, LevelForTargetDim) {
    struct Case {
        int w, h, level, lw, lh;
    };
    // The level whose longer side is closest to the target is found first, then the next larger
    // one is taken, but never below level 0. For 5000 the sides run 5000, 2500, 1250, 625: 1250 is
    // closest to 1024, so the answer is level 1 with 2500.
    for (const Case& c : {Case{6000, 4000, 2, 1500, 1000}, Case{5000, 3333, 1, 2500, 1667},
                          Case{3000, 2000, 1, 1500, 1000}, Case{2100, 1400, 0, 2100, 1400},
                          Case{2048, 1365, 0, 2048, 1365}, Case{4000, 6000, 2, 1000, 1500},
                          Case{1000, 800, 0, 1000, 800}}) {
        int lw = -1, lh = -1;
        EXPECT_EQ(levelForTargetDim(1024, c.w, c.h, &lw, &lh), c.level) << c.w << " x " << c.h;
        EXPECT_EQ(lw, c.lw) << c.w << " x " << c.h;
        EXPECT_EQ(lh, c.lh) << c.w << " x " << c.h;
    }
    int lw = 0;
    // Both size pointers are required; a null one gives -1 instead of a level.
    EXPECT_EQ(levelForTargetDim(1024, 6000, 4000, &lw, nullptr), -1);
}

// ------------------------------------------------------------ base preview

TEST(BasePreview, DecimatesTo1500x1000AndRejectsOtherSizes) {
    const int w = 6000, h = 4000;
    std::vector<uint8_t> src(size_t(w) * h);
    // Multiplying by a large odd constant and keeping bits 24 to 31 scatters the values, so
    // neighbouring pixels rarely agree and a wrong step would be noticed.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 2654435761u) >> 24);
    std::vector<uint8_t> dst(size_t(1500) * 1000, 0);
    // The return value is the number of preview rows. 6000 / 1500 = 4, so preview pixel (c, r)
    // must be source pixel (4c, 4r), taken as it is and not averaged.
    ASSERT_EQ(extract_basepreview(8, w, h, 1, w, 1500, 1000, 1, src.data(), nullptr, dst.data()),
              1000);
    for (int r = 0; r < 1000; r += 37)
        for (int c = 0; c < 1500; c += 41)
            ASSERT_EQ(dst[size_t(r) * 1500 + c], src[size_t(4 * r) * w + 4 * c]);
    // 1500 x 999 is not the size of any pyramid level of 6000 x 4000, which is reported as -5; the
    // 4 x 3 request below gets -1, and a bits value of 24 gets 0.
    EXPECT_EQ(extract_basepreview(8, w, h, 1, w, 1500, 999, 1, src.data(), nullptr, dst.data()),
              -5);
    EXPECT_EQ(extract_basepreview(8, w, h, 1, w, 4, 3, 1, src.data(), nullptr, dst.data()), -1);
    EXPECT_EQ(extract_basepreview(24, w, h, 1, w, 1500, 1000, 1, src.data(), nullptr, dst.data()),
              0);
}

TEST(BasePreview, OddSizesAndEveryBitsCode) {
    // 23 x 11 -> 12 x 6 -> 6 x 3: level 1 (f = 2) of an odd-sized image.
    const int w = 23, h = 11, dw = 12, dh = 6, spp = 4;
    const auto b = geomtest::noise_bytes(size_t(w) * h * spp * 2, 5);
    std::vector<uint16_t> src16(size_t(w) * h * spp);
    std::memcpy(src16.data(), b.data(), src16.size() * 2);

    // The fill value marks samples that are never written, which the check on sample 2 depends on.
    std::vector<uint16_t> out16(size_t(dw) * dh * spp, 0xBEEF);
    ASSERT_EQ(
        extract_basepreview(16, w, h, spp, w * spp, dw, dh, 0, src16.data(), nullptr, out16.data()),
        dh);
    // The 1 after the preview size asks for 8-bit output from 16-bit input, where the call above
    // passed 0 and kept 16 bits.
    std::vector<uint8_t> out8(size_t(dw) * dh * spp, 0xAB);
    ASSERT_EQ(
        extract_basepreview(16, w, h, spp, w * spp, dw, dh, 1, src16.data(), nullptr, out8.data()),
        dh);
    for (int r = 0; r < dh; ++r)
        for (int c = 0; c < dw; ++c) {
            // Even source positions only: the last preview pixel (11, 5) reads (22, 10), the last
            // pixel of the 23 x 11 image.
            const size_t s = (size_t(2 * r) * w + 2 * c) * spp, d = (size_t(r) * dw + c) * spp;
            for (int k : {0, 1, 3}) {
                EXPECT_EQ(out16[d + k], src16[s + k]);
                // Going to 8 bits keeps the high byte without rounding, so 0x12FF becomes 0x12.
                EXPECT_EQ(out8[d + k], src16[s + k] >> 8);
            }
            EXPECT_EQ(out16[d + 2], 0xBEEF) << "sample 2 of a 4-sample pixel is not written";
            EXPECT_EQ(out8[d + 2], 0xAB);
        }

    // RgbeImage: all four planes.
    const auto rgbe = geomtest::noise_bytes(size_t(4) * w * h, 6);
    std::vector<uint8_t> outE(size_t(4) * dw * dh, 0);
    ASSERT_EQ(extract_basepreview(32, w, h, 0, 0, dw, dh, 1, rgbe.data(), nullptr, outE.data()),
              dh);
    // The planes are interleaved row by row, so both the row start and the plane offset depend on
    // the width, and they differ between source and preview.
    for (int r = 0; r < dh; ++r)
        for (int c = 0; c < dw; ++c)
            for (int p = 0; p < 4; ++p)
                EXPECT_EQ(outE[size_t(4) * dw * r + size_t(p) * dw + c],
                          rgbe[size_t(4) * w * 2 * r + size_t(p) * w + 2 * c]);

    // Masks.
    std::vector<uint8_t> mask(size_t(w) * h / 8 + 1, 0), outM(size_t(dw) * dh / 8 + 1, 0);
    // A width of 23 makes rows start inside a byte (row 1 at bit 23), so code that assumed
    // byte-aligned rows would fail here.
    for (int k = 0; k < w * h; k += 3) set(mask, k);
    ASSERT_EQ(extract_basepreview(1, w, h, 0, 0, dw, dh, 1, mask.data(), nullptr, outM.data()), dh);
    for (int r = 0; r < dh; ++r)
        for (int c = 0; c < dw; ++c)
            EXPECT_EQ(bit(outM, int64_t(r) * dw + c), bit(mask, int64_t(2 * r) * w + 2 * c));
}

// ------------------------------------------------------------ decimation

TEST(Decimate, SameSizeCopiesAndSixteenBitGivesHighBytes) {
    const int w = 13, h = 9;
    const auto src = geomtest::noise_bytes(size_t(w) * h * 3, 2);
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_EQ(downsample_decimate(w, h, w, h, 3, 3, 8, 0, 0, 0, src.data(), dst.data()), h);
    EXPECT_EQ(dst, src);

    std::vector<uint16_t> s16(size_t(w) * h);
    // The largest value is 116 * 517 = 59972, which still fits 16 bits, and a step of 517 changes
    // the high byte from each pixel to the next.
    for (size_t i = 0; i < s16.size(); ++i) s16[i] = uint16_t(i * 517);
    std::vector<uint8_t> d8(size_t(5) * 4 * 3, 0);
    ASSERT_EQ(downsample_decimate(w, h, 5, 4, 1, 3, 16, 8, w, 0, s16.data(), d8.data()), 4);
    // 13 / 5 = 2.6 and 9 / 4 = 2.25: column 3 reads x = 7, row 2 reads y = 4.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d8[(size_t(2) * 5 + 3) * 3 + k], s16[4 * w + 7] >> 8);
}

TEST(Decimate, EnlargingMasksAndRefusals) {
    // 3 x 2 mask to 7 x 5: nearest neighbour, capped at the last pixel.
    std::vector<uint8_t> m(1, 0), out(5, 0);
    set(m, 0);
    set(m, 5);
    ASSERT_EQ(downsample_decimate(3, 2, 7, 5, 0, 0, 1, 0, 0, 0, m.data(), out.data()), 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 7; ++j) {
            // Positions are scaled in float and truncated: output row 4 gives 1.6 and reads row 1,
            // output column 6 gives 2.57 and reads column 2.
            const int y = std::min(int(float(i) * (2.0f / 5.0f)), 1);
            const int x = std::min(int(float(j) * (3.0f / 7.0f)), 2);
            EXPECT_EQ(bit(out, i * 7 + j), bit(m, y * 3 + x)) << i << "," << j;
        }
    std::vector<uint8_t> untouched(8, 0x77);
    // A target height of 0 is no error but an empty job with 0 rows; an unsupported bit depth, or
    // 8-bit data with no source samples per pixel, gives -1.
    EXPECT_EQ(downsample_decimate(3, 2, 2, 0, 1, 1, 8, 0, 0, 0, m.data(), untouched.data()), 0);
    EXPECT_EQ(downsample_decimate(3, 2, 2, 2, 1, 1, 4, 0, 0, 0, m.data(), untouched.data()), -1);
    EXPECT_EQ(downsample_decimate(3, 2, 2, 2, 0, 1, 8, 0, 0, 0, m.data(), untouched.data()), -1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0x77));
}

// ------------------------------------------------------------------- crops

TEST(Crop, OneAndSeveralImages) {
    const int w = 12, h = 10, spp = 3, cw = 6, ch = 5, left = 4, top = 3, n = 2;
    std::vector<uint16_t> src(size_t(w) * h * spp * n);
    // Each of the 720 samples gets its own number, so a match proves the exact row, column,
    // channel and image.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(i);
    std::vector<uint16_t> dst(size_t(cw) * ch * spp * n, 0);
    // Columns 4 to 9 and rows 3 to 7 are cut from both images. They follow one another without a
    // gap, in the source at its size and in the output at the crop's size.
    ASSERT_EQ(extract_crop(n, w, h, spp, w * spp, 16, cw, ch, left, top, src.data(), dst.data()),
              ch);
    for (int k = 0; k < n; ++k)
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw * spp; ++c)
                ASSERT_EQ(
                    dst[size_t(k) * cw * ch * spp + size_t(r) * cw * spp + c],
                    src[size_t(k) * w * h * spp + size_t(top + r) * w * spp + left * spp + c]);

    // One 32-bit image: four planes.
    const auto rgbe = geomtest::noise_bytes(size_t(4) * w * h, 3);
    std::vector<uint8_t> e(size_t(4) * cw * ch, 0);
    // Samples per pixel and row stride are passed as 0 here; the 32-bit layout follows from the
    // width alone.
    ASSERT_EQ(extract_crop(1, w, h, 0, 0, 32, cw, ch, left, top, rgbe.data(), e.data()), ch);
    for (int r = 0; r < ch; ++r)
        for (int p = 0; p < 4; ++p)
            for (int c = 0; c < cw; ++c)
                ASSERT_EQ(e[size_t(4) * cw * r + size_t(p) * cw + c],
                          rgbe[size_t(4) * w * (top + r) + size_t(p) * w + left + c]);

    // A mask.
    std::vector<uint8_t> m(size_t(w) * h / 8 + 1, 0), mc(size_t(cw) * ch / 8 + 1, 0);
    // The crop's rows are 6 bits long and packed, so its row 1 starts at bit 6, while the source
    // rows start every 12 bits.
    for (int k = 0; k < w * h; k += 5) set(m, k);
    ASSERT_EQ(extract_crop(1, w, h, 0, 0, 1, cw, ch, left, top, m.data(), mc.data()), ch);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c)
            EXPECT_EQ(bit(mc, r * cw + c), bit(m, (top + r) * w + left + c));
}

TEST(Crop, Refusals) {
    const int w = 12, h = 10;
    const auto src = geomtest::noise_bytes(size_t(4) * w * h * 2, 1);
    std::vector<uint8_t> dst(size_t(4) * w * h * 2, 0x11);
    struct Case {
        const char* what;
        int n, bits, cw, ch, left, top, expected;
    };
    // -1 refuses a crop that is too small even though it would fit, -2 a rectangle that leaves the
    // image (7 + 6 = 13 columns of 12, 6 + 5 = 11 rows of 10), and 0 a combination of bits and
    // image count that is not handled.
    for (const Case& c :
         {Case{"left -1", 1, 8, 6, 5, -1, 0, -2}, Case{"crop 4 wide", 1, 8, 4, 5, 0, 0, -1},
          Case{"top at the height", 1, 8, 6, 5, 0, 10, -2},
          Case{"past the right edge", 1, 8, 6, 5, 7, 0, -2},
          Case{"past the bottom edge", 1, 8, 6, 5, 0, 6, -2},
          Case{"two 32-bit images", 2, 32, 6, 5, 0, 0, 0}, Case{"two masks", 2, 1, 6, 5, 0, 0, 0},
          Case{"bits 24", 1, 24, 6, 5, 0, 0, 0}}) {
        EXPECT_EQ(extract_crop(c.n, w, h, 3, w * 3, c.bits, c.cw, c.ch, c.left, c.top, src.data(),
                               dst.data()),
                  c.expected)
            << c.what;
    }
    // A refusal has to come before the first write.
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0x11));
}

TEST(Crop, PreserveAspectRatioPacksTheImages) {
    // Photographs 3:2; aligned 28 x 20 (1.4): crop to 28 x 18 from the top.
    const int aw = 28, ah = 20, spp = 3, n = 2;
    std::vector<uint8_t> buf(size_t(aw) * ah * spp * n);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7);
    // The crop works in place, so the comparison needs a copy of the input.
    const auto orig = buf;
    int size[2] = {aw, ah};
    // The ratio 1.5 at width 28 asks for 18.67 rows, cut to 18. The new width is returned and the
    // size array is updated.
    ASSERT_EQ(preserve_aspect_ratio(n, 30, 20, spp, 8, size, buf.data()), 28);
    EXPECT_EQ(size[0], 28);
    EXPECT_EQ(size[1], 18);
    // Besides losing rows, the second image moves forward, from sample 28 * 20 * 3 = 1680 to 28 *
    // 18 * 3 = 1512, so the images stay adjacent.
    for (int k = 0; k < n; ++k)
        for (int r = 0; r < 18; ++r)
            for (int c = 0; c < 28 * spp; ++c)
                ASSERT_EQ(buf[size_t(k) * 28 * 18 * spp + size_t(r) * 28 * spp + c],
                          orig[size_t(k) * aw * ah * spp + size_t(r) * aw * spp + c]);

    // Narrower than the photographs: keep the height, cut the width.
    int tall[2] = {20, 20};
    std::vector<uint8_t> sq(size_t(20) * 20 * spp, 9);
    // 30 x 40 is a ratio of 0.75, so at height 20 the width becomes 15.
    EXPECT_EQ(preserve_aspect_ratio(1, 30, 40, spp, 8, tall, sq.data()), 15);
    EXPECT_EQ(tall[0], 15);
    EXPECT_EQ(tall[1], 20);

    int same[2] = {30, 20};
    // Both sizes have the ratio 1.5: the return value 0 means nothing had to be cut, not a width
    // of 0.
    EXPECT_EQ(preserve_aspect_ratio(1, 300, 200, spp, 8, same, sq.data()), 0);
    EXPECT_EQ(same[0], 30);
}

// A one-bit mask whose crop does not fill its last byte: 33 x 21 to 31 x 21
// is 651 bits, so the scratch block needs 82 bytes, not 651 / 8 = 81.
TEST(Crop, PreserveAspectRatioOfAMaskKeepsItsLastBits) {
    const int aw = 33, ah = 21;
    std::vector<uint8_t> buf(size_t(aw) * ah / 8 + 1, 0);
    // Each row loses two bits, so later rows shift further and a wrong shift breaks the stripes.
    // Bit 648, the first in the last output byte, is column 28 of row 20 and is set (28 % 3 = 1),
    // so losing that byte shows.
    for (int k = 0; k < aw * ah; ++k)
        if ((k % aw) % 3 == 1) set(buf, k);
    const auto orig = buf;
    int size[2] = {aw, ah};
    ASSERT_EQ(preserve_aspect_ratio(1, 30, 20, 1, 1, size, buf.data()), 31);
    EXPECT_EQ(size[0], 31);
    EXPECT_EQ(size[1], 21);
    for (int r = 0; r < 21; ++r)
        for (int c = 0; c < 31; ++c)
            ASSERT_EQ(bit(buf, r * 31 + c), bit(orig, r * aw + c)) << c << "," << r;
}

// -------------------------------------------------------------- histograms

TEST(Histograms, PreviewHistogramReadsThreeSamples) {
    // 4 samples per pixel: r = sample 0, g = sample 1, b = sample 3.
    const std::vector<uint8_t> px = {200, 100, 77, 50, 0, 0, 0, 255};
    // Four histograms of 256 bins in a row: weighted brightness, then red, green and blue.
    std::vector<int32_t> h(1024, 0);
    ASSERT_EQ(histo4preview(2, 1, 4, px.data(), h.data()), 2);
    // The weights add up to 256, so the shift by 8 normalises them: (10800 + 18300 + 950) >> 8 =
    // 117.
    EXPECT_EQ(h[(54 * 200 + 183 * 100 + 19 * 50) >> 8], 1);
    EXPECT_EQ(h[(19 * 255) >> 8], 1);
    EXPECT_EQ(h[256 + 200], 1);
    EXPECT_EQ(h[512 + 100], 1);
    EXPECT_EQ(h[768 + 50], 1);
    // 77 is the third of the four samples, which must not be counted as blue.
    EXPECT_EQ(h[768 + 77], 0);
    EXPECT_EQ(h[768 + 255], 1);
    // Added to, never cleared; white is bin 255.
    const std::vector<uint8_t> white = {255, 255, 255};
    ASSERT_EQ(histo4preview(1, 1, 3, white.data(), h.data()), 1);
    EXPECT_EQ(h[255], 1);
    // One count is left from the second pixel of the first call, the other comes from the white
    // pixel.
    EXPECT_EQ(h[768 + 255], 2);
    EXPECT_EQ(histo4preview(0, 5, 3, white.data(), h.data()), 0);
}

TEST(Histograms, DisplayMaximum) {
    std::vector<int32_t> h(256, 0);
    h[3] = 40;
    h[7] = 49;
    h[9] = 500;  // at or above 5 % of 1000: ignored
    EXPECT_EQ(histo_max4display(1000, h.data()), 49);
    std::vector<int32_t> tall(256, 100);
    // 5 % of 2000 is 100 and every bin holds exactly that, so none is left and the result is 1,
    // which also keeps it usable as a divisor.
    EXPECT_EQ(histo_max4display(2000, tall.data()), 1);
}

TEST(Histograms, LogHistogramAndPercentile) {
    std::vector<int32_t> h(10, 0);
    const std::vector<float> v = {-5.0f, 0.0f, 0.49f, 1.0f, 2.0f, NAN};
    EXPECT_EQ(log_histo(v.size(), 10, v.data(), h.data(), 0.0f, 1.0f), 1);
    // scale 9: -5 -> 0, 0 -> 0, 0.49 -> 4, 1 -> 9, 2 -> 9, NaN -> 0.
    EXPECT_EQ(h, (std::vector<int32_t>{3, 0, 0, 0, 1, 0, 0, 0, 0, 2}));
    const auto before = h;
    // An empty value range has no scale and is refused with -1, while zero values, even with a
    // null pointer, count as success; neither touches the bins.
    EXPECT_EQ(log_histo(v.size(), 10, v.data(), h.data(), 1.0f, 1.0f), -1);
    EXPECT_EQ(log_histo(0, 10, nullptr, h.data(), 0.0f, 1.0f), 1);
    EXPECT_EQ(h, before);

    const std::vector<int32_t> p = {10, 0, 20, 30, 40};  // sums 10, 10, 30, 60, 100
    // The result is the first bin whose running sum exceeds the target. At 1.0 the target is the
    // full 100, which no sum exceeds, so the bin count 5 comes back: one past the last valid
    // index.
    EXPECT_EQ(percentile(100, 5, p.data(), 1.0f), 5);
    // The target is 50; the sums 10, 10 and 30 stay below it and 60 passes it in bin 3.
    EXPECT_EQ(percentile(100, 5, p.data(), 0.5f), 3);
    EXPECT_EQ(percentile(100, 5, p.data(), 0.1f), 2);  // the sum must exceed the target
    EXPECT_EQ(percentile(100, 5, p.data(), 0.0f), 0);
    EXPECT_EQ(percentile(100, 5, p.data(), -1.0f), 0);
    EXPECT_EQ(percentile(100, 0, p.data(), 0.5f), 0);
}

// A preview of a real photograph: the pyramid level for the preview, its
// decimated copy (written for a look) and its histogram.
TEST(Preview, RealPhotographLevelAndHistogram) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir tmp;
    const auto photo = geomtest::decode_photo("xiaomi_mi3_fullsize.jpg", tmp);
    ASSERT_EQ(photo.width, 4208);
    ASSERT_EQ(photo.height, 3120);
    int lw = 0, lh = 0;
    // 1052 is the level closest to 1024; the preview takes the one above it.
    ASSERT_EQ(levelForTargetDim(1024, photo.width, photo.height, &lw, &lh), 1);
    EXPECT_EQ(lw, 2104);
    EXPECT_EQ(lh, 1560);
    std::vector<uint8_t> prev(size_t(lw) * lh * 3, 0);
    ASSERT_EQ(extract_basepreview(8, photo.width, photo.height, 3, photo.width * 3, lw, lh, 1,
                                  photo.px.data(), nullptr, prev.data()),
              lh);
    ASSERT_FALSE(geomtest::save_png("preview_level1", lw, lh, 3, prev.data(), tmp).empty());
    std::vector<int32_t> h(1024, 0);
    ASSERT_EQ(histo4preview(lw, lh, 3, prev.data(), h.data()), int64_t(lw) * lh);
    // Each pixel adds one count to each of the four histograms, so every block of 256 bins must
    // sum to the pixel count.
    for (int k = 0; k < 4; ++k) {
        int64_t sum = 0;
        for (int b = 0; b < 256; ++b) sum += h[size_t(k) * 256 + b];
        EXPECT_EQ(sum, int64_t(lw) * lh);
    }
    // Only the first 256 bins, the brightness, are read. A result of 1 would mean that no bin
    // qualified, and the upper bound is the 5 % limit, 164112 pixels here.
    const int32_t m = histo_max4display(lw * lh, h.data());
    EXPECT_GT(m, 1);
    EXPECT_LT(m, lw * lh / 20);
}

}  // namespace
