// The finishing pipeline without its window: the rules of the crop tool,
// the ratios, the window placement, and renderings of real photographs
// compared with the engine calls made directly.
#include "test_support.h"

#include "BatchCore.h"
#include "DocumentOpening.h"
#include "FinishingPipeline.h"
#include "MyDocument.h"
#include "WQBitmap.h"
#include "wq_finishing.h"
#include "wq_straighten.h"

#include <QImage>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using namespace finishing;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// The document's bitmap of a real file.
std::shared_ptr<WQBitmap> load(const fs::path& p) {
    MyDocument doc;
    if (!DocumentOpening::readFromURL(doc, q(p), DocumentOpening::typeNameForPath(q(p))))
        return nullptr;
    return doc.imageDataLDR();
}

// A w x h RGB 8-bit plane whose every pixel tells where it came from.
Plane8 coordinates(int w, int h) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bytes->data() + (size_t(y) * w + x) * 3;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t((x + y) & 0xff);
        }
    return {bytes, w, h};
}

QImage toQImage(const WQBitmap& b) {
    QImage img(b.width, b.height, QImage::Format_RGB888);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            uint8_t* d = img.scanLine(y) + 3 * x;
            for (int c = 0; c < 3; ++c) {
                const int i = x * b.samplesPerPixel + c;
                if (b.bitsPerSample == 8) {
                    d[c] = b.row(y)[i];
                } else {
                    uint16_t v;
                    std::memcpy(&v, b.row(y) + 2 * i, 2);
                    d[c] = uint8_t(v >> 8);
                }
            }
        }
    return img;
}

fs::path screens() {
    const fs::path p = tvtest::build_dir() / "screens";
    fs::create_directories(p);
    return p;
}

}  // namespace

TEST(FinishingRules, CropAreaCodesAroundARectangle) {
    // Rectangle (100, 100) 200 x 100: the inner rectangle is (105, 105)
    // 192 x 92, the outer one (96, 96) 208 x 108.
    const QRectF r(100, 100, 200, 100);
    const struct {
        double x, y;
        int code;
    } cases[] = {
        {150, 150, 20},  // inside: move
        {100, 150, 18},  // left edge
        {300, 150, 16},  // right edge
        {150, 200, 15},  // top edge (y grows upwards)
        {150, 100, 17},  // bottom edge
        {100, 200, 11},  // top-left corner
        {300, 200, 12},  // top-right
        {300, 100, 13},  // bottom-right
        {100, 100, 14},  // bottom-left
        {50, 50, 0},     // far outside
        {96, 150, 10},   // the outer rectangle's own edge belongs to no band
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString("%1,%2").arg(c.x).arg(c.y).toStdString());
        EXPECT_EQ(cropAreaCode(r, {c.x, c.y}), c.code);
    }
}

TEST(FinishingRules, DrawnRectangleInPixels) {
    // A 400 x 300 view showing an 800 x 600 image: 2 pixels a point.
    // Landscape rectangle from x 300 past the right edge.
    PixelRect r = cropRectInPixels(QRectF(300, 50, 200, 100), 300, 400, 800, 600);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.x, 600);
    EXPECT_EQ(r.y, 300);  // 300 - (50 + 100) points from the top
    EXPECT_EQ(r.w, 800 - 600 - 1);
    EXPECT_EQ(r.h, 200);
    // Portrait rectangle at the bottom of the view reaching below the image.
    r = cropRectInPixels(QRectF(10, -20, 50, 120), 300, 400, 800, 600);
    EXPECT_EQ(r.x, 20);
    EXPECT_EQ(r.y, 400);
    EXPECT_EQ(r.h, 600 - 400 - 1);
    EXPECT_EQ(r.w, 100);
    // No image, no rectangle.
    EXPECT_FALSE(cropRectInPixels(QRectF(1, 1, 5, 5), 300, 400, 0, 600).ok);
    EXPECT_FALSE(cropRectInPixels(QRectF(), 300, 400, 800, 600).ok);
}

TEST(FinishingRules, AspectRatiosAndTheMlsRule) {
    EXPECT_EQ(cropRatioForIndex(4, false, 600, 800), 0.75f);
    EXPECT_EQ(cropRatioForIndex(4, true, 800, 600), 4.0f / 3.0f);
    EXPECT_EQ(cropRatioForIndex(4, true, 800, 600), 1.3333334f);
    EXPECT_EQ(cropRatioForIndex(5, true, 800, 600), 1.7777778f);
    EXPECT_EQ(cropRatioForIndex(3, false, 1, 1), 0.6666667f);
    EXPECT_EQ(cropRatioForIndex(1, true, 300, 200), 1.5f);
    EXPECT_EQ(cropRatioForIndex(1, true, 300, 0), 0.0f);
    EXPECT_EQ(cropRatioForIndex(0, true, 300, 200), 0.0f);
    EXPECT_EQ(cropRatioForIndex(9, true, 300, 200), 0.0f);

    const struct {
        const char* filter;
        bool portrait;
        const char* language;
        bool mls;
    } rules[] = {
        {"RealEstate", false, "fr-FR", false}, {"RealEstate", false, "de", false},
        {"RealEstate", false, "JA", false},    {"RealEstate", false, "en-US", true},
        {"RealEstate", false, "e", true},      {"RealEstate", false, "", true},
        {"RealEstate", true, "fr", true},      {"Landscape", false, "en", false},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(std::string(r.filter) + " " + r.language);
        EXPECT_EQ(isMlsMode(r.filter, r.portrait, r.language), r.mls);
    }
    // Landscape in MLS mode reads "4 x 3 (MLS)"; French keeps "4 x 3".
    EXPECT_EQ(cropRatioTitles(true, isMlsMode("RealEstate", false, "fr")).at(4), "4 x 3");
    EXPECT_EQ(cropRatioTitles(true, true).at(4), "4 x 3 (MLS)");
    EXPECT_EQ(cropRatioTitles(false, true).at(4), "3 x 4");
    EXPECT_EQ(cropRatioTitles(false, false).size(), 6);
}

TEST(FinishingRules, PlacementFallsBackAndClampsToTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(300, 400);
    const QRect doc(100, 100, 800, 600);
    // A document window that leaves no room beside it for the window.
    const QRect wide(100, 100, 1600, 600);
    const struct {
        const char* what;
        QRect doc;
        QVariant saved;
        QPoint expected;
    } cases[] = {
        // Default: beside the document window, right then left, top to top.
        {"default: room on the right", doc, QVariant(), {910, 100}},
        {"default: room on the left only", QRect(1000, 100, 800, 600), QVariant(), {690, 100}},
        // No room beside it: over the right edge, 20 points out, 10 below
        // the top.
        {"default: no room", wide, QVariant(), {1420, 110}},
        {"saved", doc, QVariantList{50.0, -20.0}, {950, 120}},
        {"left of the screen", wide, QVariantList{-2000.0, 0.0}, {1420, 110}},
        {"at the screen's left edge", wide, QVariantList{-1700.0, 0.0}, {1420, 110}},
        {"above the screen", wide, QVariantList{0.0, 500.0}, {1420, 110}},
        {"one number", wide, QVariantList{10.0}, {1420, 110}},
        // Whole on the screen: a window that would reach past its right or
        // bottom edge is brought onto it.
        {"default clamped to the top and right",
         QRect(-600, -50, 2600, 600),
         QVariant(),
         {1620, 0}},
        {"beside, clamped to the top", QRect(-600, -50, 800, 600), QVariant(), {210, 0}},
        {"saved past the right edge", doc, QVariantList{1000.0, -500.0}, {1620, 600}},
        {"saved past the bottom edge", doc, QVariantList{50.0, -800.0}, {950, 680}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windowPlacement(c.doc, screen, size, c.saved), c.expected);
    }
    // What is stored brings the window back to where it was.
    const QRect win(1200, 300, 300, 400);
    EXPECT_EQ(windowPlacement(doc, screen, size, relativeWindowPosition(doc, win)), win.topLeft());
}

TEST(FinishingRules, StraighteningInputIsReducedAboveOnePointFiveMegapixels) {
    EXPECT_EQ(straighteningInputSize(1500, 1000), QSize(1500, 1000));
    const QSize r = straighteningInputSize(1500001, 1);
    EXPECT_NE(r, QSize(1500001, 1));
    const QSize big = straighteningInputSize(6000, 4000);
    EXPECT_LE(int64_t(big.width()) * big.height(), 1500000);
    EXPECT_GT(int64_t(big.width()) * big.height(), 1497000);
    EXPECT_NEAR(double(big.width()) / big.height(), 1.5, 0.001);
}

TEST(FinishingRules, SharpeningTriple) {
    const Sharpening none = sharpeningFor(0, 1, 0);
    EXPECT_EQ(none.factor, 1.0f);  // amount 0 still passes a factor of 1
    EXPECT_EQ(none.radius, 1.0f);
    const Sharpening strong = sharpeningFor(150, 3, 2);
    EXPECT_EQ(strong.factor, 2.5f);
    EXPECT_EQ(strong.threshold, 2.0f);
    const Sharpening off = sharpeningFor(-100, 3, 2);
    EXPECT_EQ(off.factor, 0.0f);
    EXPECT_EQ(off.radius, 0.0f);
}

// "Final" of a malformed bitmap stops with a reason and no image instead
// of reading past its pixels.
TEST(FinishingRender, FinalOfAMalformedBitmapStopsWithAReason) {
    struct Case {
        const char* name;
        int64_t rowBytes;    // 0: packed
        int64_t pixelBytes;  // -1: rowBytes x height
        int spp, bits;
        const char* log;
    };
    const Case cases[] = {
        {"pixels cut short", 0, 100, 3, 16, "input data has length 100"},
        {"rows shorter than their pixels", 20 * 3 * 2 - 2, -1, 3, 16, "rows of 59 samples"},
        {"another depth", 0, -1, 3, 32, "no 8- or 16-bit image"},
        {"other samples per pixel", 0, -1, 4, 8, "no 8- or 16-bit image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 20, h = 10;
        auto b = std::make_shared<WQBitmap>();
        b->width = w;
        b->height = h;
        b->samplesPerPixel = c.spp;
        b->bitsPerSample = c.bits;
        b->rowBytes = c.rowBytes ? c.rowBytes : int64_t(w) * c.spp * (c.bits / 8);
        b->pixels.assign(size_t(c.pixelBytes >= 0 ? c.pixelBytes : b->rowBytes * h), 0x40);
        RenderRequest rq;
        rq.process = kFinal;
        rq.spp = 3;
        rq.threads = 2;
        rq.source = b;
        rq.hasContrast = rq.hasSharpening = true;
        rq.sharpening = sharpeningFor(100, 2, 0);
        const RenderResult r = renderFinishing(rq);
        EXPECT_FALSE(r.image);
        EXPECT_TRUE(r.log.contains(c.log)) << r.log.toStdString();
    }
}

TEST(FinishingRender, CropOfFivePixelsIsIgnoredAndOfSixApplied) {
    RenderRequest rq;
    rq.process = kCrop;
    rq.work = coordinates(100, 80);
    for (int side : {5, 6}) {
        SCOPED_TRACE(side);
        rq.crop = QRectF(0.1, 0.25, side / 100.0, 0.5);
        const RenderResult r = renderFinishing(rq);
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.image->width, side == 5 ? 100 : 6);
        EXPECT_EQ(r.image->height, side == 5 ? 80 : 40);
        EXPECT_EQ(r.image->row(0)[0], side == 5 ? 0 : 10);
        EXPECT_EQ(r.image->row(0)[1], side == 5 ? 0 : 20);
    }
    // UndoCrop renders the whole frame whatever crop is set.
    rq.process = kUndoCrop;
    EXPECT_EQ(renderFinishing(rq).image->width, 100);
}

TEST(FinishingRender, TwoSuccessiveCropsKeepTheRegionSeen) {
    RenderRequest rq;
    rq.process = kCrop;
    rq.work = coordinates(200, 100);
    // First crop: pixels (50, 20) 100 x 50 of the whole image.
    const QRectF first = composeCrop(QRectF(), {50, 20, 100, 50, true}, 200, 100);
    rq.crop = first;
    const RenderResult a = renderFinishing(rq);
    ASSERT_TRUE(a.image);
    ASSERT_EQ(a.image->width, 100);
    // Second crop drawn on what the first one shows.
    rq.crop = composeCrop(first, {10, 10, 40, 20, true}, a.image->width, a.image->height);
    const RenderResult b = renderFinishing(rq);
    ASSERT_TRUE(b.image);
    EXPECT_EQ(b.image->width, 40);
    EXPECT_EQ(b.image->height, 20);
    EXPECT_EQ(cropPixels(rq.crop, 200, 100), QRect(60, 30, 40, 20));
    for (int y : {0, 19})
        for (int x : {0, 39}) {
            EXPECT_EQ(b.image->row(y)[3 * x], 60 + x);
            EXPECT_EQ(b.image->row(y)[3 * x + 1], 30 + y);
        }
    // A rectangle too small to apply leaves the crop as it was.
    EXPECT_EQ(composeCrop(first, {0, 0, 5, 30, true}, 100, 50), first);
}

TEST(FinishingRender, AmountZeroKeepsTheLightnessOfAPhotograph) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "jpeg/landscape_6.jpg");
    ASSERT_TRUE(bmp);
    RenderRequest rq;
    rq.process = kSharpening;
    rq.work = workingCopyOf(*bmp, 3);
    rq.sharpening = sharpeningFor(0, 1, 0);
    const RenderResult r = renderFinishing(rq);
    ASSERT_TRUE(r.image);
    const int w = bmp->width, h = bmp->height;
    std::vector<uint8_t> before(size_t(w) * h * 3), after(before.size());
    ASSERT_GT(get_hsl(1, w, h, 3, 0, w * 3, 8, rq.work.pixels->data(), before.data()), 0);
    ASSERT_GT(get_hsl(1, w, h, 3, 0, w * 3, 8, r.image->pixels.data(), after.data()), 0);
    for (size_t i = 2; i < before.size(); i += 3)
        ASSERT_EQ(before[i], after[i]) << "lightness changed at pixel " << i / 3;
    // Nothing else changed either: no pixel was rebuilt from the map.
    EXPECT_EQ(r.image->pixels, *rq.work.pixels);
}

TEST(FinishingRender, StraighteningPreviewOfOnePointFiveMegapixelsIsNotReduced) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "jpeg/sony-alpha-6000.jpg");
    ASSERT_TRUE(bmp);
    ASSERT_EQ(int64_t(bmp->width) * bmp->height, 1500000);
    RenderRequest rq;
    rq.process = kStraightening;
    rq.threads = 4;
    rq.work = workingCopyOf(*bmp, 3);
    rq.rotation = 2;
    rq.hasStraightening = true;
    const RenderResult r = renderFinishing(rq);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.reducedToned.w, 1500);
    EXPECT_EQ(r.reducedToned.h, 1000);
    // The straightened frame is the largest crop of the same proportions.
    EXPECT_LT(r.image->width, 1500);
    EXPECT_NEAR(double(r.image->width) / r.image->height, 1.5, 0.01);
    EXPECT_TRUE(toQImage(*r.image).save(q(screens() / "finishing_straightened_2deg.png")));
}

// "Final" of a 16-bit photograph equals the engine calls made one after
// another, and stays 16-bit: with every adjustment, without the crop (the
// straightening then writes the result itself), with neither crop nor
// straightening (the tone stage works in the result), and from a source
// whose rows are padded.
TEST(FinishingRender, SixteenBitFinalMatchesTheEngineCalls) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "tiff/flower-rgb-contig-16.tif");
    ASSERT_TRUE(bmp);
    ASSERT_EQ(bmp->bitsPerSample, 16);
    const int w = bmp->width, h = bmp->height, spp = bmp->samplesPerPixel;
    // The same picture with 10 bytes of padding after every row.
    auto padded = std::make_shared<WQBitmap>(*bmp);
    padded->rowBytes = bmp->rowBytes + 10;
    padded->pixels.assign(size_t(padded->rowBytes) * h, 0xAB);
    for (int y = 0; y < h; ++y) std::memcpy(padded->row(y), bmp->row(y), size_t(bmp->rowBytes));

    struct Case {
        const char* name;
        bool straighten;
        QRectF crop;
        std::shared_ptr<WQBitmap> source;
    };
    const Case cases[] = {{"everything", true, QRectF(0.1, 0.1, 0.5, 0.6), bmp},
                          {"no crop", true, QRectF(), bmp},
                          {"tone only", false, QRectF(), bmp},
                          {"tone only, padded rows", false, QRectF(), padded},
                          {"everything, padded rows", true, QRectF(0.1, 0.1, 0.5, 0.6), padded}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RenderRequest rq;
        rq.process = kFinal;
        rq.spp = spp;
        rq.threads = 3;
        rq.source = k.source;
        rq.hasContrast = rq.hasSharpening = true;
        rq.hasStraightening = k.straighten;
        rq.curve = tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f);  // "Medium Contrast"
        rq.sharpening = sharpeningFor(150, 3, 2);
        rq.rotation = k.straighten ? 2 : 0;
        rq.crop = k.crop;
        const RenderResult r = renderFinishing(rq);
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.image->bitsPerSample, 16);

        // The reference, one engine call after another.
        std::vector<uint16_t> ref(size_t(w) * h * spp);
        for (int y = 0; y < h; ++y)
            std::memcpy(&ref[size_t(y) * w * spp], bmp->row(y), size_t(w) * spp * 2);
        const float sharp[3] = {2.5f, 3, 2};
        ASSERT_GT(
            post_adj(1, w, h, spp, 0, w * spp, 16, rq.curve.data(), sharp, nullptr, ref.data()), 0);
        int size[2] = {w, h};
        std::vector<uint16_t> st = ref;
        if (k.straighten) {
            ASSERT_GT(straightenImage(1, w, h, w * spp, spp, 16, 0, 0, -2.0f, size, ref.data(),
                                      st.data()),
                      0);
        }
        const QRect c =
            k.crop.isNull() ? QRect(0, 0, size[0], size[1]) : cropPixels(rq.crop, size[0], size[1]);
        ASSERT_EQ(r.image->width, c.width());
        ASSERT_EQ(r.image->height, c.height());
        ASSERT_EQ(r.image->rowBytes, int64_t(c.width()) * spp * 2);
        ASSERT_EQ(r.image->pixels.size(), size_t(r.image->rowBytes) * c.height());
        EXPECT_EQ(r.frame, QSize(size[0], size[1]));
        for (int y = 0; y < c.height(); ++y)
            ASSERT_EQ(std::memcmp(r.image->row(y), &st[(size_t(c.y() + y) * size[0] + c.x()) * spp],
                                  size_t(c.width()) * spp * 2),
                      0)
                << "row " << y;
        if (k.source == bmp && k.straighten && !k.crop.isNull()) {
            EXPECT_TRUE(toQImage(*r.image).save(q(screens() / "finishing_final16_flower.png")));
        }
    }
}

// A contrast preview of the straightened working copy equals the curve and
// sharpening applied to that copy, with or without a crop after them.
TEST(FinishingRender, TonePreviewOfTheStraightenedCopyMatchesTheEngineCalls) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "jpeg/landscape_6.jpg");
    ASSERT_TRUE(bmp);
    RenderRequest rq;
    rq.process = kContrast;
    rq.threads = 4;
    rq.work = workingCopyOf(*bmp, 3);
    rq.hasContrast = rq.hasSharpening = rq.hasStraightening = true;
    rq.curve = tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f);
    rq.sharpening = sharpeningFor(150, 3, 2);
    rq.rotation = -3;
    const RenderResult first = renderFinishing(rq);
    ASSERT_TRUE(first.image);
    ASSERT_FALSE(first.straightenedWork.isNull());
    const Plane8& sw = first.straightenedWork;
    // (The kept copy's buffer is sized for the unstraightened frame.)
    std::vector<uint8_t> ref(sw.pixels->begin(), sw.pixels->begin() + int64_t(sw.w) * sw.h * 3);
    const float sharp[3] = {2.5f, 3, 2};
    ASSERT_GT(
        post_adj(1, sw.w, sw.h, 3, 0, sw.w * 3, 8, rq.curve.data(), sharp, nullptr, ref.data()), 0);
    EXPECT_EQ(first.image->pixels, ref);
    // The next preview reuses the kept copy and its map, here with a crop.
    rq.straightenedWork = first.straightenedWork;
    rq.hsl = first.hsl;
    rq.hslPlane = first.hslPlane;
    rq.crop = QRectF(0.25, 0.2, 0.5, 0.5);
    const RenderResult next = renderFinishing(rq);
    ASSERT_TRUE(next.image);
    const QRect c = cropPixels(rq.crop, sw.w, sw.h);
    ASSERT_EQ(next.image->width, c.width());
    for (int y = 0; y < c.height(); ++y)
        ASSERT_EQ(std::memcmp(next.image->row(y), &ref[(size_t(c.y() + y) * sw.w + c.x()) * 3],
                              size_t(c.width()) * 3),
                  0)
            << "row " << y;
}

TEST(FinishingRender, ContrastCurveDarkensTheQuarterAndKeepsTheMiddle) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "tiff/pc260001.tif");
    ASSERT_TRUE(bmp);
    RenderRequest rq;
    rq.process = kContrast;
    rq.threads = 2;
    rq.work = workingCopyOf(*bmp, 3);
    rq.curve = tvbatch::getContrastCurveLUT(0.5f, 0, 0, 0.25f);
    rq.sharpening = sharpeningFor(0, 1, 0);
    rq.hasContrast = true;
    const RenderResult r = renderFinishing(rq);
    ASSERT_TRUE(r.image);
    // Every sample goes through the 8-bit table of the curve (high byte of
    // entry 256 k); the sharpening factor 1 changes no lightness, so dark
    // samples get darker and light ones lighter, never the other way.
    int64_t darker = 0, lighter = 0, wrong = 0;
    const auto& in = *rq.work.pixels;
    for (size_t i = 0; i < in.size(); ++i) {
        const int a = in[i], b = r.image->pixels[i];
        if (a < 100 && b < a) ++darker;
        if (a > 160 && b > a) ++lighter;
        if ((a < 100 && b > a + 2) || (a > 160 && b + 2 < a)) ++wrong;
    }
    EXPECT_GT(darker, 0);
    EXPECT_GT(lighter, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(toQImage(*r.image).save(q(screens() / "finishing_contrast_medium.png")));
}

TEST(FinishingRender, AKeptHslMapGivesTheSameImageAndIsNotMadeAgain) {
    TV_REQUIRE_TESTDATA();
    auto bmp = load(tvtest::shared_testdata() / "jpeg/landscape_6.jpg");
    ASSERT_TRUE(bmp);
    RenderRequest rq;
    rq.process = kSharpening;
    rq.threads = 3;
    rq.work = workingCopyOf(*bmp, 3);
    rq.hasSharpening = true;
    rq.sharpening = sharpeningFor(150, 3, 2);
    const RenderResult first = renderFinishing(rq);
    ASSERT_TRUE(first.image);
    ASSERT_TRUE(first.hsl);
    EXPECT_EQ(first.hslPlane.pixels, rq.work.pixels);
    rq.hsl = first.hsl;
    rq.hslPlane = first.hslPlane;
    const RenderResult second = renderFinishing(rq);
    ASSERT_TRUE(second.image);
    EXPECT_FALSE(second.hsl);
    EXPECT_EQ(second.image->pixels, first.image->pixels);
    // A map of another plane is not used: a new one is made.
    rq.work = workingCopyOf(*bmp, 3);
    const RenderResult third = renderFinishing(rq);
    EXPECT_TRUE(third.hsl);
    EXPECT_EQ(third.image->pixels, first.image->pixels);
}
