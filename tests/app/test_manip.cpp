// Image manipulation helpers: quarter turns, crops, histograms, built-in
// profiles.
#include "AppPaths.h"
#include "Manip.h"
#include "icc_profiles.h"
#include "test_support.h"

#include <cstring>
#include <random>

namespace {

// Fills a bitmap with bytes from a generator with a fixed seed, so each run sees the same pixels.
// The alpha flag follows the sample count: 2 and 4 samples carry alpha, 1 and 3 do not.
std::unique_ptr<WQBitmap> randomBitmap(int w, int h, int spp, int bps, unsigned seed) {
    auto b = WQBitmap::make(w, h, spp, bps, spp == 2 || spp == 4, Manip::csNameFromSpp(spp));
    std::mt19937 rng(seed);
    // Each draw keeps only its low byte. A 16-bit sample is filled as two separate bytes, which is
    // enough because the tests compare raw bytes.
    for (auto& v : b->pixels) v = uint8_t(rng());
    return b;
}

TEST(Manip, QuarterTurnsOfBitmapsComeBackAndMoveThePixelsTheRightWay) {
    for (int bps : {8, 16}) {
        // The unequal sides make a forgotten swap of width and height show up.
        auto src = randomBitmap(40, 30, 3, bps, 7);
        auto r90 = Manip::ldrRotate(*src, 90);
        ASSERT_TRUE(r90);
        EXPECT_EQ(r90->width, 30);
        EXPECT_EQ(r90->height, 40);
        // Bytes per sample, so the same offsets serve both depths. The pixel checked is output
        // column 2, row 5, which must come from source column 5, row 30 - 1 - 2 = 27.
        const int bs = bps / 8;
        // Clockwise: output (c, r) = source (r, h - 1 - c).
        EXPECT_EQ(0,
                  std::memcmp(r90->row(5) + 2 * 3 * bs, src->row(30 - 1 - 2) + 5 * 3 * bs, 3 * bs));
        auto back = Manip::ldrRotate(*r90, 270);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->pixels, src->pixels) << bps;
        // r90 has one quarter turn already; three more complete the circle.
        auto twice = Manip::ldrRotate(*Manip::ldrRotate(*Manip::ldrRotate(*r90, 90), 90), 90);
        EXPECT_EQ(twice->pixels, src->pixels) << bps;
    }
    EXPECT_FALSE(Manip::ldrRotate(*randomBitmap(4, 4, 3, 8, 1), 180));
}

TEST(Manip, AlphaIsDroppedByTurnsAndCropsAndGreyStaysGrey) {
    auto rgba = randomBitmap(6, 5, 4, 8, 3);
    auto cropped = Manip::ldrCrop(*rgba, {1, 2, 3, 2});
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->samplesPerPixel, 3);
    EXPECT_FALSE(cropped->hasAlpha);
    EXPECT_EQ(cropped->width, 3);
    EXPECT_EQ(cropped->height, 2);
    // Output pixel (2, 1) is source pixel (1 + 2, 2 + 1) = (3, 3). The output steps 3 bytes a
    // pixel and the source 4, so only the three colour bytes are compared.
    EXPECT_EQ(0, std::memcmp(cropped->row(1) + 2 * 3, rgba->row(3) + 3 * 4, 3));
    auto turned = Manip::ldrRotate(*rgba, 270);
    EXPECT_EQ(turned->samplesPerPixel, 3);
    auto grey = randomBitmap(5, 4, 1, 16, 9);
    auto gt = Manip::ldrRotate(*grey, 90);
    EXPECT_EQ(gt->samplesPerPixel, 1);
    EXPECT_EQ(gt->colorSpaceName, "NSCalibratedWhiteColorSpace");
    EXPECT_EQ(Manip::ldrRotate(*gt, 270)->pixels, grey->pixels);
    // A rectangle leaving the image is refused.
    EXPECT_FALSE(Manip::ldrCrop(*rgba, {4, 0, 3, 1}));
    EXPECT_FALSE(Manip::ldrCrop(*rgba, {-1, 0, 2, 2}));
    EXPECT_EQ(Manip::csNameFromSpp(4), "NSCalibratedRGBColorSpace");
}

// Each row holds its four planes one after the other, w bytes each. At 5 x 3 the planes hold 0-14,
// 50-64, 100-114 and 150-164, so each byte is unique and a misplaced one cannot match by chance.
QByteArray rgbeRamp(int w, int h) {
    QByteArray d(4 * w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int p = 0; p < 4; ++p) d[y * 4 * w + p * w + x] = char(p * 50 + y * w + x);
    return d;
}

TEST(Manip, RgbeTurnsAndCrops) {
    const int w = 5, h = 3;
    const QByteArray src = rgbeRamp(w, h);
    const QByteArray r270 = Manip::hdrRotate(src, w, h, 270);
    ASSERT_EQ(r270.size(), src.size());
    // Source (x, y) lands at column y, row w - 1 - x, all planes together.
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(r270[(w - 1 - 1) * 4 * h + p * h + 2], src[2 * 4 * w + p * w + 1]);
    // The turned image is h wide and w high, so the sizes are passed swapped.
    EXPECT_EQ(Manip::hdrRotate(r270, h, w, 90), src);
    const QByteArray c = Manip::hdrCrop(src, w, {1, 1, 3, 2});
    ASSERT_EQ(c.size(), 4 * 3 * 2);
    // With the crop starting at (1, 1), output pixel (2, 1) is source pixel (3, 2), in each plane.
    for (int p = 0; p < 4; ++p) EXPECT_EQ(c[1 * 4 * 3 + p * 3 + 2], src[2 * 4 * w + p * w + 3]);
    EXPECT_TRUE(Manip::hdrCrop(src, w, {3, 0, 3, 1}).isEmpty());
    EXPECT_TRUE(Manip::hdrRotate(src.left(10), w, h, 90).isEmpty());  // short data
}

TEST(Manip, LogHistogramOfRgbe) {
    // Pixel 0: exponent 0 (not counted); pixel 1: weighted sum below 256 ->
    // L small, bin 0; pixel 2: the maximum -> last bin.
    const int w = 3;
    QByteArray d(4 * w, 0);
    // Spreads one pixel over the four planes. With a single row, plane p starts at p * w.
    auto px = [&](int x, int r, int g, int b, int e) {
        d[x] = char(r), d[w + x] = char(g), d[2 * w + x] = char(b), d[3 * w + x] = char(e);
    };
    px(0, 200, 200, 200, 0);
    px(1, 1, 1, 1, 128);
    px(2, 255, 255, 255, 140);
    // Exponent 140 is 12 above 128, a factor of 2^12 = 4096, so the brightest pixel lies exactly
    // at the maximum passed here.
    const QByteArray h = Manip::getHisto32(d, w, 1, 1.0f, 255.0f * 4096);
    ASSERT_EQ(h.size(), 262144);
    const int32_t* bins = reinterpret_cast<const int32_t*>(h.constData());
    int64_t total = 0;
    for (int i = 0; i < 65536; ++i) total += bins[i];
    // A total of 2 with one count in each end bin leaves nothing for the bins between.
    EXPECT_EQ(total, 2);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[65535], 1);
    EXPECT_TRUE(Manip::getHisto32(d, w, 1, 0.5f, 1.0f).isEmpty());  // max <= 1
    EXPECT_TRUE(Manip::getHisto32(d, w, 1, 7.0f, 7.0f).isEmpty());  // min == max
    EXPECT_TRUE(Manip::getHisto32(d.left(5), w, 1, 1.0f, 100.0f).isEmpty());
}

// The histogram is counted in bands of rows on threads: every thread count
// gives the one-thread counts, on an image with black, saturated and
// everything between, and on images shorter than a band per thread.
TEST(Manip, HistogramThreadCountChangesNothing) {
    for (const auto& [w, h] : {std::pair{97, 211}, std::pair{5, 3}, std::pair{300, 64}}) {
        QByteArray d(4 * w * h, 0);
        uint32_t seed = 12345;
        for (char& c : d) {
            // The unsigned product wraps by definition, and the top byte is taken because the low
            // bits of such a generator repeat quickly.
            seed = seed * 1664525u + 1013904223u;
            c = char(seed >> 24);
        }
        // Offset 3 * w within a row is the exponent byte of its first pixel.
        for (int y = 0; y < h; ++y) d[4 * w * y + 3 * w] = 0;  // a black pixel a row
        const QByteArray one = Manip::getHisto32(d, w, h, 1e-30f, 1e30f, 1);
        ASSERT_EQ(one.size(), 262144);
        for (int threads : {2, 3, 8, 64})
            EXPECT_EQ(Manip::getHisto32(d, w, h, 1e-30f, 1e30f, threads), one)
                << w << " x " << h << ", " << threads << " threads";
    }
}

TEST(Manip, BuiltInProfilesAreReadWithTheirRealLength) {
    tvtest::TempDir dir;
    AppPaths::setResourcesFolder(QString::fromStdString(dir.path().string()));
    const auto srgb = tvtest::srgb_profile();
    tvtest::write_file(dir / "sRGB Profile.icc", srgb);
    const QByteArray whole = Manip::profileData(0);
    ASSERT_EQ(whole.size(), qsizetype(srgb.size()));
    EXPECT_EQ(0, std::memcmp(whole.constData(), srgb.data(), srgb.size()));
    // The buffer has 100 spare bytes, so the request for one byte too many is refused because of
    // the file's length, not for lack of room.
    std::vector<uint8_t> buf(srgb.size() + 100);
    EXPECT_EQ(Manip::extract_profile(0, int(srgb.size()), buf.data()), int(srgb.size()));
    EXPECT_EQ(Manip::extract_profile(0, int(srgb.size()) + 1, buf.data()),
              -5);  // longer than the file
    EXPECT_EQ(Manip::extract_profile(3, 100, buf.data()), -13);
    EXPECT_EQ(Manip::extract_profile(-1, 100, buf.data()), -2);
    EXPECT_EQ(Manip::extract_profile(1, 560, buf.data()), -2);  // not installed here
    // The length asked for equals the file's, so this is not the -5 case: three bytes cannot hold
    // an ICC header, and the content is refused.
    tvtest::write_file(dir / "ProPhoto.icm", "abc", 3);
    EXPECT_EQ(Manip::extract_profile(2, 3, buf.data()), -3);
    EXPECT_TRUE(Manip::profileData(2).isEmpty());
    // The folder is static state; left alone, it would still name this test's temporary directory
    // in later tests.
    AppPaths::setResourcesFolder(QString());
}

}  // namespace

TEST(WQBitmap, SizesBeyondTheLimitOrInvalidGiveNoBitmap) {
    const auto small = WQBitmap::make(3, 2, 4, 16, true, "NSCalibratedRGBColorSpace");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->rowBytes, 24);
    EXPECT_EQ(small->pixels.size(), 48u);
    // Products past 16 GiB, some past the range of 64-bit integers.
    EXPECT_EQ(WQBitmap::make(1 << 30, 1 << 30, 1 << 30, 16, false, ""), nullptr);
    // 2^30 x 2^30 x 8 one-byte samples make 2^63 bytes, one more than a signed 64-bit integer
    // holds, so a plain product would overflow before any comparison with the limit.
    EXPECT_EQ(WQBitmap::make(1 << 30, 1 << 30, 8, 8, false, ""), nullptr);
    EXPECT_EQ(WQBitmap::make(0, 2, 3, 8, false, ""), nullptr);
    // The size would be small; the depth of 32 bits alone is the reason for refusal.
    EXPECT_EQ(WQBitmap::make(2, 2, 3, 32, false, ""), nullptr);
}
