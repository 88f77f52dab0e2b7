// Selection masks and region replacement.
#include "ProcessUtils.h"
#include "image_files.h"
#include "test_support.h"

#include <QGuiApplication>

#include <cstring>

namespace {

// Checks how ProcessUtils turns lasso paths into masks, rescales regions and their masks, makes
// 8-bit copies of source photographs and pastes one photograph into a rendered picture through a
// region. Paths are built with y growing upwards while masks are read in rows from the top, so
// expected rows are the path's heights subtracted from the picture height. The fixture makes sure
// a Qt application exists before the first test, and otherwise holds no state, so the tests do not
// depend on each other's order. The replacement tests share one synthetic picture set whose flat
// values show which source a result pixel came from.
std::shared_ptr<BezierPath> square(double x0, double y0, double x1, double y1) {
    auto p = std::make_shared<BezierPath>();
    p->moveTo({x0, y0});
    p->lineTo({x1, y0});
    p->lineTo({x1, y1});
    p->lineTo({x0, y1});
    p->close();
    return p;
}

// Pixels are packed eight to a byte, highest bit first, and rows follow one another without
// padding to a byte boundary. With w = 20, pixel (8, 8) is number 168: byte 21, mask 0x80. The
// caller must keep x and y in range, since nothing here checks them.
bool bit(const QByteArray& m, int w, int x, int y) {
    const int p = y * w + x;
    return (uint8_t(m[p >> 3]) & (0x80 >> (p & 7))) != 0;
}

class Selection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QGuiApplication keeps a reference to argc and uses argv for its whole life, so all three
        // are static rather than locals that would vanish when this function returns.
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process, so one that already exists is used as it
        // is and app_ then stays null.
        if (!QGuiApplication::instance()) app_ = new QGuiApplication(argc, argv);
    }
    static QGuiApplication* app_;
};
QGuiApplication* Selection::app_ = nullptr;

TEST_F(Selection, OneBitMaskOfAPathWithTheOriginAtTheBottomLeft) {
    const auto path = square(10, 5, 30, 15);  // rows from the top: 25..35
    const QByteArray m = ProcessUtils::maskBitmapFromBezierPath(
        path.get(), {{"BaseWidth", 40}, {"BaseHeight", 40}, {"Is1Bit", 1}});
    // One byte more than the 200 that 1600 bits fill: the size is always the truncated quotient
    // plus one, even when the pixel count divides by 8.
    ASSERT_EQ(m.size(), (40 * 40 >> 3) + 1);
    EXPECT_TRUE(bit(m, 40, 20, 30));
    EXPECT_TRUE(bit(m, 40, 11, 26));
    EXPECT_FALSE(bit(m, 40, 20, 10));  // the same rows counted from the bottom
    EXPECT_FALSE(bit(m, 40, 5, 30));
    EXPECT_FALSE(bit(m, 40, 35, 30));
    // A null path, a missing height and a zero width each give an empty array instead of a blank
    // mask, so callers can tell refusal from an empty selection.
    EXPECT_TRUE(
        ProcessUtils::maskBitmapFromBezierPath(nullptr, {{"BaseWidth", 4}, {"BaseHeight", 4}})
            .isEmpty());
    EXPECT_TRUE(ProcessUtils::maskBitmapFromBezierPath(path.get(), {{"BaseWidth", 4}}).isEmpty());
    EXPECT_TRUE(
        ProcessUtils::maskBitmapFromBezierPath(path.get(), {{"BaseWidth", 0}, {"BaseHeight", 4}})
            .isEmpty());
}

TEST_F(Selection, SoftMaskRampsOverTheSoftnessInsideThePath) {
    const int n = 8;
    const auto path = square(20, 20, 100, 80);
    const QByteArray hard = ProcessUtils::maskBitmapFromBezierPath(
        path.get(), {{"BaseWidth", 120}, {"BaseHeight", 100}});
    // Without Is1Bit the mask has one byte a pixel. LassoSoftness is the only difference from the
    // hard mask, so the ramp below comes from it alone.
    const QByteArray soft = ProcessUtils::maskBitmapFromBezierPath(
        path.get(), {{"BaseWidth", 120}, {"BaseHeight", 100}, {"LassoSoftness", n}});
    ASSERT_EQ(soft.size(), 120 * 100);
    auto at = [](const QByteArray& m, int x, int y) { return int(uint8_t(m[y * 120 + x])); };
    // Row 50 (the middle), from the left edge at x = 20 inwards.
    EXPECT_EQ(at(hard, 10, 50), 0);
    EXPECT_EQ(at(hard, 22, 50), 255);
    EXPECT_EQ(at(soft, 10, 50), 0);
    EXPECT_LT(at(soft, 21, 50), 80);
    // The ramp lies inside the path: it starts near zero at x = 20 and must be full by x = 30, two
    // pixels of slack beyond the softness of 8.
    EXPECT_EQ(at(soft, 20 + n + 2, 50), 255);
    EXPECT_EQ(at(soft, 60, 50), 255);
    // The ramp may have flat steps but must not fall; the last comparison is pixel 29 with pixel
    // 30, which is known to be 255.
    for (int x = 21; x < 20 + n + 2; ++x) EXPECT_LE(at(soft, x, 50), at(soft, x + 1, 50)) << x;
    tvtest::TempDir tmp;
    tvtest::save_png("app_selection_soft_mask", 120, 100, 1,
                     reinterpret_cast<const uint8_t*>(soft.constData()), tmp);
    // A path drawn on a preview half the size is sampled up to the base.
    const auto small = square(10, 10, 50, 40);
    // The preview is 60 x 50 and the base 120 x 100, so the box 10..50 x 10..40 doubles to 20..100
    // x 20..80, the same as the first path. Columns 10 and 110 therefore lie just outside it.
    const QByteArray scaled = ProcessUtils::maskBitmapFromBezierPath(
        small.get(),
        {{"BaseWidth", 120}, {"BaseHeight", 100}, {"PreviewWidth", 60}, {"PreviewHeight", 50}});
    EXPECT_EQ(at(scaled, 60, 50), 255);
    EXPECT_EQ(at(scaled, 10, 50), 0);
    EXPECT_EQ(at(scaled, 110, 50), 0);
}

TEST_F(Selection, UpscaledMaskStaysInsideThePathBoxAndShortMasksAreRefused) {
    const auto path = square(4, 4, 12, 12);
    const QByteArray m = ProcessUtils::maskBitmapFromBezierPath(
        path.get(), {{"BaseWidth", 20}, {"BaseHeight", 20}, {"Is1Bit", 1}});
    const QByteArray up = ProcessUtils::upscalePreviewMask(m, {20, 20}, {40, 40}, path.get());
    ASSERT_EQ(up.size(), (40 * 40 >> 3) + 1);
    EXPECT_TRUE(bit(up, 40, 16, 16));
    // Doubling the size maps target pixel (16, 16) back to source pixel (8, 8), in the top row of
    // the square: heights 4..12 of 20 are rows 8..16.
    EXPECT_EQ(bit(up, 40, 16, 16), bit(m, 20, 8, 8));
    EXPECT_FALSE(bit(up, 40, 2, 2));
    int set = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) set += bit(up, 40, x, y);
    // The 8 x 8 square becomes 16 x 16, or 256 pixels. The tolerance of 64 is one pixel along each
    // of the four sides, for rounding at the border.
    EXPECT_NEAR(set, 16 * 16, 2 * 16 * 2);
    // A 20 x 20 mask needs 51 bytes; ten are refused with an empty array. The null path below is
    // different: it gives a mask of the full target size with no bit set.
    EXPECT_TRUE(
        ProcessUtils::upscalePreviewMask(m.left(10), {20, 20}, {40, 40}, path.get()).isEmpty());
    // Without a path the box is empty.
    const QByteArray none = ProcessUtils::upscalePreviewMask(m, {20, 20}, {40, 40}, nullptr);
    EXPECT_EQ(none, QByteArray((40 * 40 >> 3) + 1, '\0'));
}

TEST_F(Selection, RescaledRegionsShareTheirPathsAndGetNewMasks) {
    const auto path = square(2, 2, 8, 8);
    SelectionRegion withMask{
        path,
        ProcessUtils::maskBitmapFromBezierPath(
            path.get(), {{"BaseWidth", 10}, {"BaseHeight", 10}, {"Is1Bit", 1}}),
        1};
    // A region without a mask must come back without one, so rescaling does not invent masks from
    // the path.
    SelectionRegion noMask{square(0, 0, 2, 2), std::nullopt, std::nullopt};
    const QList<SelectionRegion> out =
        ProcessUtils::rescaledSelectedRegions({withMask, noMask}, {10, 10}, {20, 20});
    ASSERT_EQ(out.size(), 2);
    // The region holds a shared pointer and the path is scaled in place: 2..8 becomes 4..16.
    // Calling this twice on the same regions would scale their paths twice, so a caller that needs
    // the old size must copy the path first.
    EXPECT_EQ(path->bounds(), QRectF(4, 4, 12, 12));  // the caller's path is scaled too
    ASSERT_TRUE(out[0].selectionMask);
    EXPECT_EQ(out[0].selectionMask->size(), (20 * 20 >> 3) + 1);
    EXPECT_TRUE(bit(*out[0].selectionMask, 20, 10, 10));
    EXPECT_EQ(*out[0].indexPhoto, 1);
    EXPECT_FALSE(out[1].selectionMask);
    EXPECT_TRUE(ProcessUtils::rescaledSelectedRegions({}, {10, 10}, {20, 20}).isEmpty());
}

TEST_F(Selection, LowResolutionCopies) {
    const int w = 60, h = 40;
    // Two photographs of three interleaved 16-bit samples; the multiplier makes neighbouring
    // samples differ and wraps at 65536, so both bytes of a sample vary.
    std::vector<uint16_t> src16(size_t(w) * h * 3 * 2);
    for (size_t i = 0; i < src16.size(); ++i) src16[i] = uint16_t(i * 97);
    QByteArray bytes(reinterpret_cast<const char*>(src16.data()), qsizetype(src16.size() * 2));
    QVariantMap dims{
        {"wImage", w}, {"hImage", h}, {"sppImage", 3}, {"bpsImage", 16}, {"imagesCount", 2}};
    const QByteArray low = ProcessUtils::createLowResSourceImagesFrom(bytes, dims);
    ASSERT_EQ(low.size(), w * h * 3 * 2);  // small enough to stay at full size
    // Going to 8 bits keeps the high byte: sample 5 is 485, which gives 1.
    EXPECT_EQ(uint8_t(low[5]), uint8_t(src16[5] >> 8));
    // The second photograph starts right after the first, at 7200. Its sample 7 is 7207 * 97,
    // which wraps to 43719 and gives 170.
    EXPECT_EQ(uint8_t(low[w * h * 3 + 7]), uint8_t(src16[size_t(w) * h * 3 + 7] >> 8));
    // 8 bits at full size: a copy.
    QByteArray eight(w * h * 3, '\x33');
    dims["bpsImage"] = 8;
    dims["imagesCount"] = 1;
    EXPECT_EQ(ProcessUtils::createLowResSourceImagesFrom(eight, dims), eight);
    // Reduced photographs made on threads, each into its own part: the same
    // copies for any thread count (three 16-bit photographs brought to 8).
    {
        const int W = 700, H = 500, N = 3;
        QByteArray big(qsizetype(W) * H * 3 * 2 * N, Qt::Uninitialized);
        // A fixed seed with wrapping unsigned arithmetic gives the same noise on each run. With
        // noise, a part written at the wrong place would show up in the comparison, which flat
        // data would hide.
        uint32_t seed = 7;
        for (char& c : big) {
            seed = seed * 1664525u + 1013904223u;
            c = char(seed >> 24);
        }
        const QVariantMap bigDims{
            {"wImage", W}, {"hImage", H}, {"sppImage", 3}, {"bpsImage", 16}, {"imagesCount", N}};
        const QByteArray one = ProcessUtils::createLowResSourceImagesFrom(big, bigDims, 1);
        ASSERT_EQ(one.size(), qsizetype(W) * H * 3 * N);
        // Eight threads for three photographs also covers having more threads than pictures.
        for (int threads : {2, 3, 8})
            EXPECT_EQ(ProcessUtils::createLowResSourceImagesFrom(big, bigDims, threads), one)
                << threads << " threads";
    }
    // Short data, a missing key, an unsupported depth: nothing.
    EXPECT_TRUE(ProcessUtils::createLowResSourceImagesFrom(eight.left(100), dims).isEmpty());
    // Copied while the depth is still 8, so the removed key is the only reason for the refusal;
    // the depth is changed afterwards.
    QVariantMap missing = dims;
    missing.remove("imagesCount");
    EXPECT_TRUE(ProcessUtils::createLowResSourceImagesFrom(eight, missing).isEmpty());
    dims["bpsImage"] = 32;
    EXPECT_TRUE(ProcessUtils::createLowResSourceImagesFrom(eight, dims).isEmpty());
    // A large photograph is reduced to the preview's base level.
    const int W = 4800, H = 3200;
    QByteArray big(W * H, '\x10');
    const QByteArray reduced = ProcessUtils::createLowResSourceImagesFrom(
        big, {{"wImage", W}, {"hImage", H}, {"sppImage", 1}, {"bpsImage", 8}, {"imagesCount", 1}});
    EXPECT_LT(reduced.size(), big.size());
    EXPECT_GT(reduced.size(), 0);
    // The picture is flat, so averaging neighbours must leave the value unchanged whatever
    // reduction is used.
    EXPECT_EQ(uint8_t(reduced[0]), 0x10);
}

// Input for the replacement tests: a flat rendered picture of 10 and two flat photographs, the
// second of which (index 1, value 200) goes into the region. The box is centred vertically in the
// 120 rows, so the path from the bottom and the hand-packed mask from the top cover the same rows
// 30 to 89.
struct ReplaceSet {
    int w = 160, h = 120;
    QByteArray photos;    // two photographs: 60 and 200
    QByteArray rendered;  // all 10
    QList<SelectionRegion> regions;
    QVariantMap info;
    ReplaceSet() {
        photos = QByteArray(w * h * 3, char(60)) + QByteArray(w * h * 3, char(200));
        rendered = QByteArray(w * h * 3, char(10));
        QByteArray mask((w * h >> 3) + 1, '\0');
        for (int y = 30; y < 90; ++y)
            for (int x = 40; x < 120; ++x)
                mask[(y * w + x) >> 3] =
                    char(uint8_t(mask[(y * w + x) >> 3]) | (0x80 >> ((y * w + x) & 7)));
        regions = {{square(40, 30, 120, 90), mask, 1}};
        info["sourcePhotosData"] = photos;
        info["imageDims"] = QVariantMap{{"wImage", w}, {"hImage", h},    {"sppImage", 3},
                                        {"bpsTM", 8},  {"bpsSource", 8}, {"imagesCount", 2}};
    }
    // Reads the middle of the three interleaved samples; all three are equal in the inputs.
    int at(const QByteArray& d, int x, int y) const { return uint8_t(d[(y * w + x) * 3 + 1]); }
};

TEST_F(Selection, FeatheredReplacementBlendsThePhotographIntoTheRegion) {
    ReplaceSet s;
    // The presence of blendingInfo is what sets this run apart from the pyramid test, which passes
    // the same set without it.
    s.info["blendingInfo"] = QVariantMap{{"BlendingOpacity", 6.0}};
    const QByteArray out =
        ProcessUtils::replaceSelectedRegions(s.regions, s.rendered, nullptr, s.info);
    ASSERT_EQ(out.size(), s.w * s.h * 3);
    EXPECT_NEAR(s.at(out, 80, 60), 200, 3);
    EXPECT_EQ(s.at(out, 2, 2), 10);
    // Column 40 is the region's left border, where the result must be a real mixture: clearly
    // above 10 and clearly below 200.
    const int edge = s.at(out, 40, 60);
    EXPECT_GT(edge, 20);
    EXPECT_LT(edge, 190);
}

TEST_F(Selection, PyramidReplacementPutsThePhotographInsideTheRegion) {
    ReplaceSet s;
    const QByteArray out =
        ProcessUtils::replaceSelectedRegions(s.regions, s.rendered, nullptr, s.info);
    ASSERT_EQ(out.size(), s.w * s.h * 3);
    // The tolerances are wider than in the feathered test, where the far corner had to stay
    // exactly 10; here it may shift a little.
    EXPECT_NEAR(s.at(out, 80, 60), 200, 25);
    EXPECT_NEAR(s.at(out, 1, 1), 10, 25);
    tvtest::TempDir tmp;
    tvtest::save_png("app_selection_replaced", s.w, s.h, 3,
                     reinterpret_cast<const uint8_t*>(out.constData()), tmp);
}

TEST_F(Selection, ReplacementRefusesShortOrInconsistentData) {
    ReplaceSet s;
    // Each case below alters one thing in a fresh copy, so an empty result can be traced to that
    // change alone.
    QVariantMap shortPhotos = s.info;
    shortPhotos["sourcePhotosData"] = s.photos.left(s.photos.size() - 1);
    EXPECT_TRUE(ProcessUtils::replaceSelectedRegions(s.regions, s.rendered, nullptr, shortPhotos)
                    .isEmpty());
    EXPECT_TRUE(
        ProcessUtils::replaceSelectedRegions(s.regions, s.rendered.left(50), nullptr, s.info)
            .isEmpty());
    EXPECT_TRUE(ProcessUtils::replaceSelectedRegions({}, s.rendered, nullptr, s.info).isEmpty());
    QList<SelectionRegion> beyond = s.regions;
    // Only indexes 0 and 1 exist, as imagesCount is 2.
    beyond[0].indexPhoto = 5;
    EXPECT_TRUE(
        ProcessUtils::replaceSelectedRegions(beyond, s.rendered, nullptr, s.info).isEmpty());
    QList<SelectionRegion> shortMask = s.regions;
    // The mask for 160 x 120 pixels takes 2401 bytes.
    shortMask[0].selectionMask = QByteArray(10, '\xff');
    EXPECT_TRUE(
        ProcessUtils::replaceSelectedRegions(shortMask, s.rendered, nullptr, s.info).isEmpty());
    QVariantMap noDims = s.info;
    noDims.remove("imageDims");
    EXPECT_TRUE(
        ProcessUtils::replaceSelectedRegions(s.regions, s.rendered, nullptr, noDims).isEmpty());

    // A bitmap with two photographs reads them from a file: a truncated file
    // gives nothing, a whole one the replacement.
    tvtest::TempDir dir;
    auto bmp = WQBitmap::make(s.w, s.h, 3, 8, false, "NSCalibratedRGBColorSpace");
    std::memcpy(bmp->pixels.data(), s.rendered.constData(), size_t(s.rendered.size()));
    tvtest::write_file(dir / "photos.raw", s.photos.constData(), size_t(s.photos.size() - 100));
    QVariantMap fromFile = s.info;
    // When a bitmap is passed, the rendered bytes are left empty and sourcePhotosData holds the
    // file's path instead of pixels.
    fromFile["sourcePhotosData"] = QByteArray::fromStdString((dir / "photos.raw").string());
    EXPECT_TRUE(ProcessUtils::replaceSelectedRegions(s.regions, {}, bmp.get(), fromFile).isEmpty());
    tvtest::write_file(dir / "photos.raw", s.photos.constData(), size_t(s.photos.size()));
    EXPECT_EQ(ProcessUtils::replaceSelectedRegions(s.regions, {}, bmp.get(), fromFile).size(),
              s.w * s.h * 3);
    EXPECT_TRUE(ProcessUtils::resizedImageDataFromBitmap(*bmp, {10, 10}).isEmpty());
}

}  // namespace
