// The live preview's arithmetic and rendering without a window: the size
// levels of the tables, the "Devareze Rivudorid" size, the 1-bit plane
// layout, and the render of every method against a direct call of the
// engine's dispatcher on the same reduced inputs, through its caches.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PresetPanelRules.h"
#include "PreviewInputs.h"
#include "PreviewLoupe.h"
#include "PreviewRenderer.h"
#include "PreviewSizes.h"
#include "RenderingFailures.h"
#include "WQBitmap.h"
#include "preview_fixtures.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_blend.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_resample.h"

using namespace PreviewSizes;
using previewtest::Doc;
using previewtest::mergeVenice;
using previewtest::readHdr;

TEST(PreviewSizes, LevelLimitsAndDimensions) {
    // A 3000-wide landscape in a 1000-wide view: levels -3 .. 6.
    const LevelLimits l = levelLimits(3000, 2000, {1000, 700});
    EXPECT_EQ(l.minLevel, -3);
    EXPECT_EQ(l.maxLevel, 6);
    const struct {
        int level;
        int w, h;
    } table[] = {{-3, 578, 385}, {-1, 833, 555},  {0, 1000, 666},
                 {1, 1200, 800}, {3, 1728, 1152}, {6, 2985, 1990}};
    for (const auto& c : table) {
        const QSizeF d = previewDimForSizeLevel(c.level, {3000, 2000}, 1000);
        EXPECT_EQ(int(d.width()), c.w) << c.level;
        EXPECT_EQ(int(d.height()), c.h) << c.level;
    }
    // An image smaller than the view: the largest level is 1 or less.
    EXPECT_LE(levelLimits(800, 600, {1000, 700}).maxLevel, 1);
    // Portrait images read the view's height and a target of 0.75 x h.
    const LevelLimits p = levelLimits(2000, 3000, {700, 1000});
    EXPECT_EQ(p.maxLevel, 4);
}

TEST(PreviewSizes, LevelOfASize) {
    const LevelLimits l{-3, 6};
    const QSizeF orig(3000, 2000);
    // Strictly between level 0 (1000) and level 1 (1200): level 0.
    for (double side : {1001.0, 1100.0, 1199.0})
        EXPECT_EQ(sizeLevelForPreviewDim({side, side * 2 / 3}, orig, 1000, l), 0) << side;
    const QSizeF one = previewDimForSizeLevel(1, orig, 1000);
    EXPECT_EQ(sizeLevelForPreviewDim(one, orig, 1000, l), 1);
    const QSizeF three = previewDimForSizeLevel(3, orig, 1000);
    EXPECT_EQ(sizeLevelForPreviewDim(three, orig, 1000, l), 3);
    // Below level -1's side, nearer -2.
    const QSizeF m2 = previewDimForSizeLevel(-2, orig, 1000);
    EXPECT_EQ(sizeLevelForPreviewDim({m2.width() + 5, m2.height()}, orig, 1000, l), -2);
    // Clamped to the limits.
    EXPECT_EQ(sizeLevelForPreviewDim({9000, 6000}, orig, 1000, l), 6);
    EXPECT_EQ(sizeLevelForPreviewDim({100, 66}, orig, 1000, l), -3);
}

TEST(PreviewSizes, DevarezeRivudoridSizeFitAndShownSize) {
    EXPECT_EQ(tm3BasePreviewSize({600, 400}, {1500, 1000}), QSizeF(641, 427));
    // Portrait: the same chain on the height.
    EXPECT_EQ(tm3BasePreviewSize({400, 600}, {1000, 1500}), QSizeF(427, 641));
    // Chains that already end alike are kept; tiny sides are kept.
    EXPECT_EQ(tm3BasePreviewSize({750, 500}, {1500, 1000}), QSizeF(750, 500));
    EXPECT_EQ(tm3BasePreviewSize({1, 1}, {1500, 1000}), QSizeF(1, 1));

    EXPECT_EQ(fitBasePreviewSize({800, 700}, 3000, 2000), QSize(800, 533));
    EXPECT_EQ(fitBasePreviewSize({800, 400}, 3000, 2000), QSize(600, 400));
    // A portrait image is as high as the box, even when wider than it.
    EXPECT_EQ(fitBasePreviewSize({300, 700}, 1000, 1500), QSize(466, 700));

    // Zoom 1.5 on 800 x 600 for a 1000 x 750 image: capped at the image.
    EXPECT_EQ(shownSize(800, 600, 1.5f, 1000, 750), QSize(1000, 750));
    EXPECT_EQ(shownSize(800, 600, 1.0f, 1000, 750), QSize(800, 600));
    EXPECT_EQ(shownSize(400, 600, 1.2f, 1000, 1500), QSize(480, 720));
}

// The brush's colour reference for method 3: the middle photograph at the
// "Devareze Rivudorid" size, never bytes of photographs of another size.
TEST(PreviewInputs, Tm3ColourReference) {
    // Three photographs of 2 x 1 pixels, one sample a pixel: photograph k
    // holds bytes 10k + 1, 10k + 2.
    auto photos = [](int count, int bytesEach) {
        QByteArray b;
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < bytesEach; ++i) b.append(char(10 * k + i + 1));
        return b;
    };
    const QByteArray zeros(2, '\0');
    struct Case {
        const char* what;
        QByteArray tm3, base;
        int count, index, w, h, baseW, baseH;
        QByteArray expected;
    } cases[] = {
        {"at its size", photos(3, 2), {}, 3, 1, 2, 1, 1, 1, QByteArray("\x0b\x0c", 2)},
        {"single image", photos(1, 2), {}, 1, 0, 2, 1, 1, 1, QByteArray("\x01\x02", 2)},
        {"short data", photos(1, 2), {}, 3, 2, 2, 1, 1, 1, zeros},
        {"kept from a larger size", photos(3, 4), {}, 3, 0, 2, 1, 1, 1, zeros},
        {"kept, same size as the base", photos(3, 4), photos(3, 2), 3, 2, 2, 1, 2, 1,
         QByteArray("\x15\x16", 2)},
        {"index past the photographs", photos(3, 2), {}, 3, 3, 2, 1, 1, 1, zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            tm3ColourReference(c.tm3, c.base, c.count, c.index, c.w, c.h, c.baseW, c.baseH, 1),
            c.expected);
    }
}

TEST(PreviewPlanes, PlanesFollowTheEngineLayout) {
    // Two 5 x 3 planes packed without padding: plane 1 starts at bit 15.
    // Plane 0 has pixels 0 and 14 set; plane 1 pixels 0, 7 and 14.
    QByteArray mask(4, '\0');
    auto set = [&](int bit) {
        mask[bit >> 3] = char(uint8_t(mask[bit >> 3]) | (0x80 >> (bit & 7)));
    };
    for (int b : {0, 14, 15 + 0, 15 + 7, 15 + 14}) set(b);
    const QByteArray p0 = extractBitPlane(mask, 5, 3, 0);
    const QByteArray p1 = extractBitPlane(mask, 5, 3, 1);
    ASSERT_EQ(p0.size(), 2);
    ASSERT_EQ(p1.size(), 2);
    EXPECT_EQ(uint8_t(p0[0]), 0x80);
    EXPECT_EQ(uint8_t(p0[1]), 0x02);
    EXPECT_EQ(uint8_t(p1[0]), 0x81);
    EXPECT_EQ(uint8_t(p1[1]), 0x02);
    // Too short for a third plane.
    EXPECT_TRUE(extractBitPlane(mask, 5, 3, 2).isEmpty());
    // Packed back, the planes give the mask again.
    QByteArray packed;
    appendBitPlane(packed, p0, 5, 3, 0);
    appendBitPlane(packed, p1, 5, 3, 1);
    EXPECT_EQ(packed, mask);
}

namespace {

QByteArray block(int method, std::initializer_list<std::pair<int, float>> changes = {}) {
    QByteArray b(tv::kTmParamBytes, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    for (auto [slot, v] : changes) reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

// A renderer set up as the adjustments window sets up the preview, with the
// inputs reduced from `doc` to the base size of `baseW` columns. Returns
// whether the "Devareze Rivudorid" inputs were reduced again.
// `bits`: 32 for an HDR document (doc.rgbe an RgbeImage), 8 or 16 for a
// photograph document (doc.rgbe its interleaved RGB samples).
bool setUp(PreviewRenderer& r, const Doc& doc, int baseW, int bits = 32) {
    r.wOrig = doc.w, r.hOrig = doc.h, r.rowStrideOrig = 3 * doc.w, r.spp = 3;
    r.iDocType = bits == 32 ? 0 : (bits == 16 ? 1 : 2), r.bpsIn = bits;
    r.kMax = doc.count, r.nbProc = 4, r.pixMoy = 0.5f;
    r.estimatedDynamicRange = 12;
    r.listEvPerPhoto =
        QByteArray(reinterpret_cast<const char*>(doc.evs.data()), qint64(doc.evs.size()) * 4);
    r.basePreviewW = baseW;
    r.basePreviewH = int(float(baseW) * float(doc.h) / float(doc.w));
    const QSizeF tm3 = tm3BasePreviewSize({double(r.basePreviewW), double(r.basePreviewH)},
                                          {double(doc.w), double(doc.h)});
    r.tm3BasePreviewW = int(tm3.width()), r.tm3BasePreviewH = int(tm3.height());
    bool tm3Rebuilt = false;
    PreviewDocumentData data{doc.rgbe, doc.photos, {}};
    EXPECT_GE(rebuildPreviewInputs(r, data, &tm3Rebuilt), 0);
    if (doc.count < 2)
        r.basePreviewSourcePhotos = originalFromSingleImageInput(r, r.basePreviewHdrInput);
    return tm3Rebuilt;
}

void request(PreviewRenderer& r, int method, const QByteArray& settings, bool sameCore = false,
             bool blendOnly = false) {
    r.curMethod = method;
    r.baseHdrRenderingParamData = settings;
    r.isSameCoreHdrParam = sameCore;
    r.needsBlendingOnly = blendOnly;
}

// The dispatcher called directly on the renderer's reduced inputs, as the
// render must call it for a plain request.
QByteArray direct(const PreviewRenderer& r, int method, QByteArray settings) {
    const bool tm3 = method == 3;
    const int w = tm3 ? r.tm3BasePreviewW : r.basePreviewW;
    const int h = tm3 ? r.tm3BasePreviewH : r.basePreviewH;
    float* s = reinterpret_cast<float*>(settings.data());
    if (method == 15) s[14] = r.estimatedDynamicRange;
    if (method == 4) s[17] = s[18] = 0;
    if (method == 11) {
        const float ratio = float(r.basePreviewW) / float(r.wOrig);
        const int rr = int(s[2] * ratio);
        s[2] = float(ratio * float(rr) - float(rr) > 0.5f ? rr + 1 : rr);
        const int k = int(5 * ratio);
        int k2 = k + 1;
        if (ratio * float(k) - float(k) > 0.5f) ++k2;
        s[3] = float(std::max(k2, 2));
    }
    QByteArray source = method >= 10 ? r.basePreviewSourcePhotos
                                     : (tm3 ? r.basePreviewTm3HdrInput : r.basePreviewHdrInput);
    std::vector<uint8_t> cache(size_t(32) * w * h * std::max(1, r.kMax));
    std::vector<uint8_t> out(size_t(8) * w * h * 3);
    std::vector<int32_t> indexes(size_t(r.kMax), -1);
    float stats[10] = {};
    const int rc =
        hdr_process(r.nbProc, r.kMax, w, h, 3, 3 * w, method >= 10 ? 8 : 32, 8, method,
                    reinterpret_cast<TmParam*>(s), nullptr, stats, 0,
                    method == 1 || method == 3 || method == 4, 0, 0, cache.data(),
                    method >= 10 ? indexes.data() : nullptr, nullptr, source.data(), out.data());
    EXPECT_GE(rc, 0) << method;
    return QByteArray(reinterpret_cast<const char*>(out.data()), qint64(3) * w * h);
}

}  // namespace

class PreviewRender : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::tvtest::shared_testdata().empty())
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
    }
};

TEST_F(PreviewRender, EveryToneMappingMethodMatchesTheDispatcherOnARealHdrFile) {
    const Doc doc = readHdr("mpi_atrium_3.hdr");
    ASSERT_FALSE(doc.rgbe.isEmpty());
    PreviewRenderer r;
    setUp(r, doc, 400);
    for (int method : {1, 2, 3, 4}) {
        SCOPED_TRACE(method);
        const QByteArray settings = block(method);
        request(r, method, settings);
        const PreviewRenderResult res = r.render({});
        ASSERT_FALSE(res.bitmap.isEmpty()) << res.alertInformative.toStdString();
        EXPECT_EQ(res.width, method == 3 ? r.tm3BasePreviewW : r.basePreviewW);
        EXPECT_TRUE(res.bitmap == direct(r, method, settings));
    }
}

TEST_F(PreviewRender, EveryFusionMethodMatchesTheDispatcherOnTheMergedBracket) {
    const Doc doc = mergeVenice();
    ASSERT_FALSE(doc.rgbe.isEmpty());
    PreviewRenderer r;
    setUp(r, doc, 240);
    ASSERT_EQ(r.basePreviewSourcePhotos.size(), qint64(3) * 3 * r.basePreviewW * r.basePreviewH);
    // The fusions that read the shared photographs in place must leave them
    // as they were for the next render.
    const QByteArray photos(r.basePreviewSourcePhotos.constData(),
                            r.basePreviewSourcePhotos.size());
    for (int method : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(method);
        const QByteArray settings = block(method);
        request(r, method, settings);
        const PreviewRenderResult res = r.render({});
        ASSERT_FALSE(res.bitmap.isEmpty()) << res.alertInformative.toStdString();
        EXPECT_TRUE(r.basePreviewSourcePhotos == photos);
        EXPECT_TRUE(res.bitmap == direct(r, method, settings));
    }
}

TEST_F(PreviewRender, CachedAndBlendOnlyRequestsEqualFullRenders) {
    const Doc doc = mergeVenice();
    ASSERT_FALSE(doc.rgbe.isEmpty());
    // A non-core change of each method with a core map, served from it.
    const struct {
        int method;
        int slot;  // a colour slot of the method
        float value;
    } cases[] = {{1, 8, 20}, {3, 8, 15}, {4, 8, 10}, {10, 6, 20}, {11, 6, 20}, {15, 6, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_EQ(index_is_color_param(c.method, c.slot), 1);
        PreviewRenderer cached, fresh;
        setUp(cached, doc, 240);
        setUp(fresh, doc, 240);
        request(cached, c.method, block(c.method));
        ASSERT_FALSE(cached.render({}).bitmap.isEmpty());
        ASSERT_FALSE(cached.coreRenderedMapPreview.isEmpty());
        const QByteArray changed = block(c.method, {{c.slot, c.value}});
        request(cached, c.method, changed, true);
        request(fresh, c.method, changed, false);
        const QByteArray viaCache = cached.render({}).bitmap;
        ASSERT_FALSE(viaCache.isEmpty());
        if (c.method == 1) fresh.savedLumParamData = cached.savedLumParamData;
        EXPECT_TRUE(viaCache == fresh.render({}).bitmap);
    }

    // A blend-only request equals the render followed by the blend.
    PreviewRenderer r;
    setUp(r, doc, 240);
    request(r, 1, block(1));
    const QByteArray plain = r.render({}).bitmap;
    const QByteArray blended = block(1, {{51, 40}, {52, 2}});
    request(r, 1, blended, true, true);
    std::atomic<int> calls{0};
    r.setDispatcher([&](auto... args) {
        ++calls;
        return hdr_process_figures(nullptr, args...);
    });
    const QByteArray viaShortcut = r.render({}).bitmap;
    EXPECT_EQ(calls.load(), 0);
    QByteArray expected = plain;
    DimParam d;
    init_dim_param(&d);
    d.width = r.basePreviewW, d.height = r.basePreviewH,
    d.inRowLength = d.outRowLength = 3 * d.width;
    ASSERT_GT(wq_blend(4, 3, reinterpret_cast<const TmParam*>(blended.constData()), doc.evs.data(),
                       nullptr, r.basePreviewSourcePhotos.constData(), d, expected.data()),
              0);
    EXPECT_TRUE(viaShortcut == expected);
    EXPECT_FALSE(viaShortcut == plain);

    // After a size change the kept image has the wrong length: full render.
    r.basePreviewW = 200, r.basePreviewH = int(200.f * float(doc.h) / float(doc.w));
    bool tm3 = false;
    ASSERT_GE(rebuildPreviewInputs(r, {doc.rgbe, doc.photos, {}}, &tm3), 0);
    EXPECT_FALSE(r.render({}).bitmap.isEmpty());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(PreviewRender, RequestsThatRenderNothing) {
    const Doc doc = readHdr("mpi_atrium_3.hdr");
    ASSERT_FALSE(doc.rgbe.isEmpty());
    PreviewRenderer r;
    EXPECT_TRUE(setUp(r, doc, 300));
    // No settings, or too few bytes of them.
    EXPECT_TRUE(r.render({}).bitmap.isEmpty());
    request(r, 1, QByteArray(200, '\0'));
    EXPECT_TRUE(r.render({}).bitmap.isEmpty());
    // An input of another size than the render is never read.
    request(r, 1, block(1));
    r.basePreviewHdrInput.truncate(100);
    EXPECT_TRUE(r.render({}).bitmap.isEmpty());
    // A failing dispatcher gives the alert and keeps nothing. The same
    // size again keeps the "Devareze Rivudorid" input.
    const QByteArray tm3Input = r.basePreviewTm3HdrInput;
    EXPECT_FALSE(setUp(r, doc, 300));
    EXPECT_EQ(r.basePreviewTm3HdrInput.constData(), tm3Input.constData());
    r.setDispatcher([](auto...) { return -7; });
    const PreviewRenderResult res = r.render({});
    EXPECT_TRUE(res.bitmap.isEmpty());
    EXPECT_EQ(res.alertInformative.toStdString(),
              "Could not render Preview image 300 x 198 (rendering: 1) - Error Code: -7");
    EXPECT_TRUE(r.hdrRenderedPreview.isEmpty());
    r.setDispatcher([](auto...) { return -4; });
    EXPECT_EQ(r.render({}).alertInformative.toStdString(),
              "Could not display Preview image due to insufficient memory.\r\n\r\n");
}

TEST_F(PreviewRender, RavuRadedovoKeepsItsScalingFrom751Pixels) {
    const Doc doc = readHdr("mpi_atrium_3.hdr");
    ASSERT_FALSE(doc.rgbe.isEmpty());
    for (int side : {750, 751}) {
        SCOPED_TRACE(side);
        PreviewRenderer r;
        setUp(r, doc, side);
        request(r, 4, block(4));
        ASSERT_FALSE(r.render({}).bitmap.isEmpty());
        EXPECT_EQ(r.radedovoParams.isEmpty(), side == 750);
        if (side == 751) {
            const QVariantMap scaling = r.getScalingInfo(block(4, {{8, 10}}));
            ASSERT_TRUE(scaling.contains("CeilForScaling"));
            EXPECT_GT(scaling.value("CeilForScaling").toFloat(), 0.f);
            // Another strength is not served by the kept points.
            EXPECT_TRUE(r.getScalingInfo(block(4, {{0, 60}})).isEmpty());
        }
    }
}

TEST(PreviewLoupe, TheCropStaysInsideTheImage) {
    PreviewRenderer r;
    r.wOrig = 1000, r.hOrig = 750;
    LoupeRequest q;
    q.previewW = 500, q.previewH = 375;
    const struct {
        double px, py;
        int x0, y0;
    } cases[] = {
        {250, 187.5, 300, 175},  // the middle: centred (y counted from the top)
        {499, 0, 599, 349},      // bottom right: ends one pixel before the edges
        {0, 375, 0, 0},          // top left
        {10, 370, 0, 0},
    };
    for (const auto& c : cases) {
        q.px = c.px, q.py = c.py;
        const QPoint o = loupeCropOrigin(r, q);
        EXPECT_EQ(o, QPoint(c.x0, c.y0)) << c.px << "," << c.py;
        EXPECT_LE(o.x() + 400, r.wOrig - 1);
        EXPECT_LE(o.y() + 400, r.hOrig - 1);
    }
}

TEST_F(PreviewRender, TheLoupeRendersItsCropAndRefusesABadDump) {
    const Doc doc = mergeVenice(1);
    ASSERT_FALSE(doc.rgbe.isEmpty());
    tvtest::TempDir tmp;
    // The full-size photographs' dump, as the merge writes it.
    std::vector<uint8_t> full;
    int fw = 0, fh = 0;
    ASSERT_EQ(
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
                               {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}, 1, full, fw, fh),
        "");
    const QString dump = QString::fromStdString((tmp / "dump.raw").string());
    {
        QFile f(dump);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(full.data()), qint64(full.size()));
    }
    PreviewRenderer r;
    setUp(r, doc, 240);
    LoupeRequest q;
    q.px = 120, q.py = 180, q.previewW = r.basePreviewW, q.previewH = r.basePreviewH;
    q.image = doc.rgbe;
    q.sourceImagesDumpPath = dump;
    q.cropUpdate = true;
    const QPoint o = loupeCropOrigin(r, q);
    for (int method : {1, 10, 13}) {
        SCOPED_TRACE(method);
        request(r, method, block(method));
        const PreviewRenderResult res = calculateLoupeImage(r, q);
        ASSERT_EQ(res.bitmap.size(), 400 * 400 * 3);
        // The same crop through the dispatcher directly.
        std::vector<uint8_t> crop(method >= 10 ? size_t(400) * 400 * 3 * 3 : size_t(400) * 400 * 4);
        ASSERT_EQ(extract_crop(method >= 10 ? 3 : 1, doc.w, doc.h, 3, 3 * doc.w,
                               method >= 10 ? 8 : 32, 400, 400, o.x(), o.y(),
                               method >= 10 ? static_cast<const void*>(full.data())
                                            : static_cast<const void*>(doc.rgbe.constData()),
                               crop.data()),
                  400);
        QByteArray settings = block(method);
        std::vector<uint8_t> cache(size_t(32) * 400 * 400 * 3), out(size_t(8) * 400 * 400 * 3);
        std::vector<int32_t> indexes(3, -1);
        float stats[10] = {};
        ASSERT_GE(
            hdr_process(4, 3, 400, 400, 3, 1200, method >= 10 ? 8 : 32, 8, method,
                        reinterpret_cast<TmParam*>(settings.data()), nullptr, stats, 0, method == 1,
                        0, 0, cache.data(), method >= 10 ? indexes.data() : nullptr, nullptr,
                        crop.data(), out.data()),
            0);
        EXPECT_TRUE(res.bitmap ==
                    QByteArray(reinterpret_cast<const char*>(out.data()), 400 * 400 * 3));
        QImage(reinterpret_cast<const uchar*>(res.bitmap.constData()), 400, 400, 1200,
               QImage::Format_RGB888)
            .save(QString::fromStdString((tvtest::build_dir() / "screens" /
                                          ("loupe_method_" + std::to_string(method) + ".png"))
                                             .string()));
    }
    // A loupe render keeps no statistics of the preview, nor its image.
    EXPECT_TRUE(r.savedLumParamData.isEmpty());
    EXPECT_TRUE(r.hdrRenderedPreview.isEmpty());

    // A dump one byte short: no loupe for the fusion methods, for good.
    PreviewRenderer bad;
    setUp(bad, doc, 240);
    const QString shortDump = QString::fromStdString((tmp / "short.raw").string());
    {
        QFile f(shortDump);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(full.data()), qint64(full.size()) - 1);
    }
    q.sourceImagesDumpPath = shortDump;
    request(bad, 10, block(10));
    EXPECT_TRUE(calculateLoupeImage(bad, q).bitmap.isEmpty());
    EXPECT_TRUE(bad.allocSourceBufFailed);
    EXPECT_TRUE(bad.sourcePhotosBuf.isEmpty());
    q.sourceImagesDumpPath = dump;
    EXPECT_TRUE(calculateLoupeImage(bad, q).bitmap.isEmpty());
    // The tone-mapping methods still have their loupe.
    request(bad, 2, block(2));
    EXPECT_EQ(calculateLoupeImage(bad, q).bitmap.size(), 400 * 400 * 3);
}

namespace {

// A 1000 x 900 RgbeImage document (rows of red, green, blue and exponent
// bytes): 420 rows of clipped sky, 60 rows of a ramp five stops down from
// it, and 420 rows of black night (exponent byte 0).
Doc skyRampNight() {
    Doc d;
    d.w = 1000, d.h = 900, d.evs = {0.0f};
    d.rgbe = QByteArray(qint64(4) * d.w * d.h, '\0');
    for (int y = 0; y < 480; ++y) {
        uint8_t* row = reinterpret_cast<uint8_t*>(d.rgbe.data()) + qint64(4) * d.w * y;
        for (int x = 0; x < d.w; ++x) {
            const float lum =
                y < 420 ? 16.0f : 16.0f * std::exp2(-5.0f * float(x) / float(d.w - 1));
            const float c[3] = {lum, 0.9f * lum, 0.8f * lum};
            int e = 0;
            const float scale = std::frexp(c[0], &e) * 256.0f / c[0];
            for (int k = 0; k < 3; ++k) row[k * d.w + x] = uint8_t(std::min(255.0f, c[k] * scale));
            row[3 * d.w + x] = uint8_t(e + 128);
        }
    }
    return d;
}

// A grey whose levels differ by one step of the mantissa, the rounding of
// a merge of identical frames: flat, and darker than 1.
Doc flatGrey() {
    Doc d;
    d.w = 1000, d.h = 900, d.evs = {0.0f};
    d.rgbe = QByteArray(qint64(4) * d.w * d.h, '\0');
    for (int y = 0; y < d.h; ++y) {
        char* row = d.rgbe.data() + qint64(4) * d.w * y;
        for (int x = 0; x < d.w; ++x) {
            row[x] = row[d.w + x] = row[2 * d.w + x] = char((x + y) % 2 ? 201 : 200);
            row[3 * d.w + x] = char(128);
        }
    }
    return d;
}

}  // namespace

// Part of a picture with a range, handed to "Zode Zidezivava" alone (the
// band under a stroke, the loupe's crop) over a clipped sky or a black
// night, renders without an alert: the picture is judged whole, and a part
// flat by itself renders with the whole picture's statistics, as the
// preview around it does. A whole picture flat within rounding is refused,
// in the flat words.
TEST(PreviewFlatRule, PartsOfAPictureWithARangeRenderAndAFlatPictureIsRefused) {
    const Doc doc = skyRampNight();
    const QByteArray base = block(2);
    const QByteArray brighter = block(2, {{0, 4}});  // a core setting: brightness
    struct Case {
        const char* what;
        bool renderPreviewFirst;  // the preview kept its statistics
        QByteArray settings;
        bool sameCore;
        PreviewRenderEvent::Kind kind;
        int y0, y1;               // brush band rows of the base preview
        bool top = false;         // loupe: over the sky (else over the night)
        bool cropUpdate = false;  // loupe: just moved (else a slider changed)
    };
    const Case cases[] = {
        {"brush over sky rows", true, base, true, PreviewRenderEvent::BrushStroke, 10, 25},
        {"brush over black rows", true, base, true, PreviewRenderEvent::BrushStroke, 160, 163},
        {"lasso over sky after a core change", true, brighter, false,
         PreviewRenderEvent::BrushStroke, 20, 40},
        {"loupe moved over the sky", true, base, false, PreviewRenderEvent::Loupe, 0, 0, true,
         true},
        {"loupe moved over the night", true, base, false, PreviewRenderEvent::Loupe, 0, 0, false,
         true},
        {"loupe over the sky after a slider change", true, brighter, true,
         PreviewRenderEvent::Loupe, 0, 0, true, false},
        {"loupe over the sky after a core change", true, brighter, false, PreviewRenderEvent::Loupe,
         0, 0, true, false},
        {"loupe moved over the sky before any preview", false, base, false,
         PreviewRenderEvent::Loupe, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewRenderer r;
        setUp(r, doc, 250);
        if (c.renderPreviewFirst) {
            request(r, 2, base);
            const PreviewRenderResult first = r.render({});
            ASSERT_TRUE(first.alertInformative.isEmpty()) << first.alertInformative.toStdString();
            ASSERT_EQ(r.savedLumParamData.size(), 40);
        }
        request(r, 2, c.settings, c.sameCore);
        // The same settings rendered whole: what the part must show.
        PreviewRenderer whole;
        setUp(whole, doc, 250);
        request(whole, 2, c.settings);
        const QByteArray wholeBitmap = whole.render({}).bitmap;
        ASSERT_FALSE(wholeBitmap.isEmpty());
        PreviewRenderResult res;
        if (c.kind == PreviewRenderEvent::BrushStroke) {
            PreviewRenderEvent stroke;
            stroke.kind = c.kind;
            stroke.x0 = 30, stroke.x1 = 120, stroke.y0 = c.y0, stroke.y1 = c.y1;
            res = r.render(stroke);
        } else {
            LoupeRequest q;
            q.previewW = r.basePreviewW, q.previewH = r.basePreviewH;
            q.px = r.basePreviewW / 2.0, q.py = c.top ? r.basePreviewH : 0;
            q.image = doc.rgbe;
            q.cropUpdate = c.cropUpdate;
            ASSERT_EQ(loupeCropOrigin(r, q).y(), c.top ? 0 : doc.h - 401);
            res = calculateLoupeImage(r, q);
        }
        if (!res.alertInformative.isEmpty() || res.engineResult <= 0) {
            ADD_FAILURE() << "refused (" << res.engineResult
                          << "): " << res.alertInformative.toStdString();
            continue;
        }
        {
            std::string name = std::string("flat_rule_") + c.what + ".png";
            std::replace(name.begin(), name.end(), ' ', '_');
            std::filesystem::create_directories(tvtest::build_dir() / "screens");
            QImage(reinterpret_cast<const uchar*>(res.bitmap.constData()), res.width, res.height,
                   3 * res.width, QImage::Format_RGB888)
                .save(QString::fromStdString((tvtest::build_dir() / "screens" / name).string()));
        }
        if (c.kind == PreviewRenderEvent::BrushStroke) {
            // The band's rows (columns 30 to 119: the last column bounds
            // it) are those of the whole picture's rendering.
            ASSERT_EQ(res.bitmap.size(), wholeBitmap.size());
            const qint64 row = qint64(3) * r.basePreviewW;
            for (int y = c.y0; y <= std::max(c.y1, c.y0 + 9); ++y)
                EXPECT_EQ(std::memcmp(res.bitmap.constData() + y * row + 90,
                                      wholeBitmap.constData() + y * row + 90, 3 * 90),
                          0)
                    << "row " << y;
        } else {
            // One sky, or one night, throughout, as the preview shows it.
            ASSERT_EQ(res.bitmap.size(), 400 * 400 * 3);
            const char* expected = wholeBitmap.constData() +
                                   (c.top ? 0 : qint64(3) * r.basePreviewW * (r.basePreviewH - 1));
            for (qint64 p = 0; p < 400 * 400; ++p)
                if (std::memcmp(res.bitmap.constData() + 3 * p, expected, 3) != 0) {
                    ADD_FAILURE() << "pixel " << p << " differs from the preview's";
                    break;
                }
        }
    }

    // The whole flat picture: its preview, and the loupe over it, refused.
    const QString flatWords =
        "the picture is flat: every pixel has the same brightness, so there is no range of "
        "brightness to map";
    const Doc flat = flatGrey();
    PreviewRenderer r;
    setUp(r, flat, 250);
    request(r, 2, base);
    const PreviewRenderResult preview = r.render({});
    EXPECT_TRUE(preview.bitmap.isEmpty());
    EXPECT_EQ(preview.engineResult, -5);
    EXPECT_EQ(preview.alertInformative.toStdString(),
              QString("Could not render Preview image %1 x %2 - %3")
                  .arg(r.basePreviewW)
                  .arg(r.basePreviewH)
                  .arg(flatWords)
                  .toStdString());
    LoupeRequest q;
    q.previewW = r.basePreviewW, q.previewH = r.basePreviewH;
    q.px = 100, q.py = 100, q.image = flat.rgbe, q.cropUpdate = true;
    const PreviewRenderResult loupe = calculateLoupeImage(r, q);
    EXPECT_TRUE(loupe.bitmap.isEmpty());
    EXPECT_EQ(loupe.alertInformative.toStdString(),
              ("Could not render Preview image 400 x 400 - " + flatWords).toStdString());
}

namespace {

// A photograph document of 1200 x 800 grey RGB pixels: 300 rows of level
// `top`, 150 rows of level `band` and below them a ramp from 10 to 250
// across the columns. 16-bit samples are the level x 257.
Doc photograph(int bits, int top, int band) {
    Doc d;
    d.w = 1200, d.h = 800, d.evs = {0.0f};
    d.rgbe = QByteArray(qint64(d.w) * d.h * 3 * (bits / 8), '\0');
    for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
            const int level = y < 300 ? top : (y < 450 ? band : 10 + 240 * x / (d.w - 1));
            for (int k = 0; k < 3; ++k) {
                const qint64 i = (qint64(y) * d.w + x) * 3 + k;
                if (bits == 8) {
                    d.rgbe[i] = char(level);
                } else {
                    const uint16_t v = uint16_t(level * 257);
                    std::memcpy(d.rgbe.data() + 2 * i, &v, 2);
                }
            }
        }
    return d;
}

// The part of the photograph above a picture row: 0 the top, 1 the band,
// 2 the ramp.
int photographPart(int row) {
    return row < 300 ? 0 : (row < 450 ? 1 : 2);
}

void savePng(const QByteArray& rgb, int w, int h, std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    std::filesystem::create_directories(tvtest::build_dir() / "screens");
    QImage(reinterpret_cast<const uchar*>(rgb.constData()), w, h, 3 * w, QImage::Format_RGB888)
        .save(QString::fromStdString((tvtest::build_dir() / "screens" / name).string()));
}

}  // namespace

// The loupe's crop of a photograph and the band under a stroke are parts of
// the picture the preview shows whole. Clipped sky and black take the
// brightest and darkest mid-tones of the whole picture, and the part renders
// with the whole picture's statistics: at its place it shows what the
// preview shows there, at 8 and at 16 bits, without an alert. A photograph
// refused whole has its loupe refused alike.
TEST(PreviewPartsOfAPhotograph, ShowWhatThePreviewShowsAtTheirPlace) {
    using Kind = PreviewRenderEvent::Kind;
    ASSERT_EQ(index_is_color_param(2, 13), 1);
    const QByteArray base = block(2);
    const QByteArray moreSaturated = block(2, {{13, 30}});  // not a core setting
    const struct Photo {
        const char* what;
        int top, band;
    } photos[] = {{"sky and grey", 255, 200}, {"black and dark grey", 0, 30}};
    const struct Part {
        const char* what;
        int baseW;  // the preview's width; 1200 is the picture's own
        Kind kind;
        int row;  // loupe: the picture row clicked; band: its first preview row
        bool previewFirst = true;
        bool sliderChange = false;  // loupe: refreshed by a non-core change, not moved
    } parts[] = {
        {"loupe over both tones", 1200, Kind::Loupe, 250},
        {"loupe over the range", 1200, Kind::Loupe, 700},
        {"loupe over both tones after a slider change", 1200, Kind::Loupe, 250, true, true},
        {"loupe over both tones before any preview", 1200, Kind::Loupe, 250, false},
        {"loupe over both tones of a smaller preview", 300, Kind::Loupe, 250},
        {"band across both tones", 1200, Kind::BrushStroke, 290},
        {"band over the range", 1200, Kind::BrushStroke, 600},
        {"band across both tones of a smaller preview", 300, Kind::BrushStroke, 70},
    };
    for (const Photo& photo : photos)
        for (int bits : {8, 16}) {
            const Doc doc = photograph(bits, photo.top, photo.band);
            // One part: a failed assertion ends this part only.
            const auto check = [&](const Part& part) {
                const std::string what =
                    std::string(photo.what) + " " + std::to_string(bits) + "-bit " + part.what;
                SCOPED_TRACE(what);
                const QByteArray& settings = part.sliderChange ? moreSaturated : base;
                // The same settings rendered whole: what the part must show.
                // The window's request comes before the inputs are reduced.
                PreviewRenderer whole;
                request(whole, 2, settings);
                setUp(whole, doc, part.baseW, bits);
                const PreviewRenderResult all = whole.render({});
                ASSERT_FALSE(all.bitmap.isEmpty()) << all.alertInformative.toStdString();
                const int pw = whole.basePreviewW, ph = whole.basePreviewH;
                savePng(all.bitmap, pw, ph,
                        std::string("photo_whole_") + photo.what + " " + std::to_string(bits) +
                            "-bit " + std::to_string(pw) +
                            (part.sliderChange ? " more saturated" : "") + ".png");

                PreviewRenderer r;
                request(r, 2, base);
                setUp(r, doc, part.baseW, bits);
                if (part.previewFirst) {
                    request(r, 2, base);
                    ASSERT_FALSE(r.render({}).bitmap.isEmpty());
                }
                request(r, 2, settings, part.previewFirst);
                PreviewRenderResult res;
                int worst = 0;
                qint64 compared = 0;
                auto compare = [&](const char* got, const char* want) {
                    for (int k = 0; k < 3; ++k)
                        worst = std::max(worst, std::abs(int(uint8_t(got[k])) - uint8_t(want[k])));
                    ++compared;
                };
                if (part.kind == Kind::Loupe) {
                    LoupeRequest q;
                    q.previewW = pw, q.previewH = ph;
                    q.px = pw / 2.0, q.py = ph - double(part.row) * pw / doc.w;
                    q.image = doc.rgbe;
                    q.cropUpdate = !part.sliderChange;
                    res = calculateLoupeImage(r, q);
                    EXPECT_TRUE(res.alertInformative.isEmpty())
                        << res.alertInformative.toStdString();
                    ASSERT_GT(res.engineResult, 0);
                    ASSERT_EQ(res.bitmap.size(), 400 * 400 * 3);
                    savePng(res.bitmap, 400, 400, "photo_part_" + what + ".png");
                    // Each loupe pixel against the preview's pixel over the
                    // same place; in a smaller preview only where the picture
                    // is one level all around it.
                    const QPoint o = loupeCropOrigin(r, q);
                    const int scale = doc.w / pw;
                    for (int j = 0; j < 400; ++j) {
                        const int y = o.y() + j;
                        if (scale > 1 && (photographPart(y) == 2 ||
                                          photographPart(y - 3 * scale) != photographPart(y) ||
                                          photographPart(y + 3 * scale) != photographPart(y)))
                            continue;
                        for (int i = 0; i < 400; ++i) {
                            const int x = o.x() + i;
                            compare(
                                res.bitmap.constData() + 3 * (qint64(j) * 400 + i),
                                all.bitmap.constData() + 3 * (qint64(y / scale) * pw + x / scale));
                        }
                    }
                } else {
                    PreviewRenderEvent stroke;
                    stroke.kind = part.kind;
                    stroke.x0 = pw / 12, stroke.x1 = pw * 5 / 6;
                    stroke.y0 = part.row, stroke.y1 = part.row + 15;
                    res = r.render(stroke);
                    EXPECT_TRUE(res.alertInformative.isEmpty())
                        << res.alertInformative.toStdString();
                    ASSERT_GT(res.engineResult, 0);
                    ASSERT_EQ(res.bitmap.size(), all.bitmap.size());
                    savePng(res.bitmap, pw, ph, "photo_part_" + what + ".png");
                    // The band's rows, up to the column that bounds it.
                    for (int y = stroke.y0; y <= stroke.y1; ++y)
                        for (int x = stroke.x0; x < stroke.x1; ++x) {
                            const qint64 at = 3 * (qint64(y) * pw + x);
                            compare(res.bitmap.constData() + at, all.bitmap.constData() + at);
                        }
                }
                EXPECT_GT(compared, 1000);
                EXPECT_LE(worst, 1) << "largest difference from the preview";
            };
            for (const Part& part : parts) check(part);
        }

    // A photograph of sky and grey alone is flat as converted, whole: the
    // preview is refused, and the loupe with it, in the same words.
    Doc refused = photograph(8, 255, 200);
    for (qint64 i = qint64(450) * refused.w * 3; i < refused.rgbe.size(); ++i)
        refused.rgbe[i] = char(200);
    PreviewRenderer r;
    setUp(r, refused, 1200, 8);
    request(r, 2, base);
    const PreviewRenderResult preview = r.render({});
    EXPECT_TRUE(preview.bitmap.isEmpty());
    EXPECT_EQ(preview.engineResult, kZodeSaturatedTonesMerged8);
    LoupeRequest q;
    q.previewW = r.basePreviewW, q.previewH = r.basePreviewH;
    q.px = 600, q.py = 550, q.image = refused.rgbe, q.cropUpdate = true;
    const PreviewRenderResult loupe = calculateLoupeImage(r, q);
    EXPECT_TRUE(loupe.bitmap.isEmpty());
    EXPECT_EQ(loupe.engineResult, kZodeSaturatedTonesMerged8);
    EXPECT_EQ(loupe.alertInformative.mid(loupe.alertInformative.indexOf(" - ")).toStdString(),
              preview.alertInformative.mid(preview.alertInformative.indexOf(" - ")).toStdString());
}

namespace {

// A photograph document of two flat tones, w x h grey RGB at 8 bits: the top
// `skyRows` rows at 255, the rest at 200, but for two rows at 100 from
// `lineRow` when it is above 0. With `noise`, every sample varies by a
// normal spread of that many levels (a fixed seed), clamped to 0..255.
Doc twoTones(int w, int h, int skyRows, double noise, int lineRow) {
    Doc d;
    d.w = w, d.h = h, d.evs = {0.0f};
    d.rgbe = QByteArray(qint64(w) * h * 3, '\0');
    std::mt19937 random(7);
    std::normal_distribution<double> spread(0.0, noise > 0 ? noise : 1.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool line = lineRow > 0 && (y == lineRow || y == lineRow + 1);
            const double level = y < skyRows ? 255 : (line ? 100 : 200);
            const double v = noise > 0 ? std::round(level + spread(random)) : level;
            const char c = char(std::clamp(v, 0.0, 255.0));
            for (int k = 0; k < 3; ++k) d.rgbe[(qint64(y) * w + x) * 3 + k] = c;
        }
    return d;
}

// The photograph rendered at full size as Process and batchrunner render
// it; the dispatcher's result in *rc.
QByteArray fullSizeRendering(const Doc& doc, const QByteArray& settings, int* rc) {
    QByteArray s = settings, source = doc.rgbe;
    std::vector<uint8_t> out(size_t(3) * doc.w * doc.h);
    float stats[10] = {};
    *rc = hdr_process(4, 1, doc.w, doc.h, 3, 3 * doc.w, 8, 8, 2,
                      reinterpret_cast<TmParam*>(s.data()), nullptr, stats, 0, 0, 0, 0, nullptr,
                      nullptr, nullptr, source.data(), out.data());
    return QByteArray(reinterpret_cast<const char*>(out.data()), qint64(out.size()));
}

// An 8-bit RGB picture reduced to w x h.
QByteArray reduced(const QByteArray& rgb, int sw, int sh, int w, int h) {
    if (sw == w && sh == h) return rgb;
    QByteArray out(qint64(3) * w * h, '\0');
    EXPECT_GT(
        wq_downsample(sw, sh, 3 * sw, w, h, 3 * w, 3, WQ_SAMPLES_U8, rgb.constData(), out.data()),
        0);
    return out;
}

// The samples of `got` more than `tolerance` levels from those of `want`
// (both 8-bit RGB of the same size).
qint64 farSamples(const QByteArray& got, const QByteArray& want, int tolerance) {
    qint64 far = 0;
    for (qint64 i = 0; i < got.size() && i < want.size(); ++i)
        far += std::abs(int(uint8_t(got[i])) - int(uint8_t(want[i]))) > tolerance;
    return far;
}

// The mean and the range of the samples of rows y0 to y1 - 1 of a w-wide
// RGB picture, leaving out its last column, which a reduction repeats.
struct Band {
    double mean = 0;
    int lo = 255, hi = 0;
};
Band band(const QByteArray& rgb, int w, int y0, int y1) {
    Band b;
    qint64 n = 0;
    for (int y = y0; y < y1; ++y)
        for (int i = 0; i < 3 * (w - 1); ++i) {
            const int v = uint8_t(rgb[qint64(3) * w * y + i]);
            b.mean += v, ++n;
            b.lo = std::min(b.lo, v), b.hi = std::max(b.hi, v);
        }
    if (n > 0) b.mean /= double(n);
    return b;
}

// `got` (w x h RGB) shows what `want`, the full-size rendering reduced to
// the same size, shows: over the sky and over the grey, away from the
// border between them (row `border` of `fullH`) and from the last row, the
// same mean brightness and no sample outside the range of the full-size
// rendering's (no flecks). A reduction averages noise before the tone
// curve and the full-size rendering reduced after it: over a noisy sky the
// means differ by a few levels.
void expectAlike(const QByteArray& got, const QByteArray& want, int w, int h, int border,
                 int fullH) {
    const int at = int(double(border) * h / fullH);
    const int bands[2][2] = {{0, at - 2}, {at + 3, h - 1}};
    for (const auto& rows : bands) {
        SCOPED_TRACE("rows " + std::to_string(rows[0]) + " to " + std::to_string(rows[1]));
        const Band g = band(got, w, rows[0], rows[1]), v = band(want, w, rows[0], rows[1]);
        EXPECT_NEAR(g.mean, v.mean, 8.0);
        EXPECT_GE(g.lo, v.lo - 8);
        EXPECT_LE(g.hi, v.hi + 8);
    }
}

}  // namespace

// A photograph of two flat tones, sky at 255 over a grey of 200, is flat as
// Process converts it whole and is refused there. Reduced for the preview,
// its border takes tones between the two that the photograph does not have:
// judged on the reduction it rendered, at 82 % a white sky over a grey band
// of white with black flecks, at 93 % over black. The photograph is
// judged whole at every preview size: the preview, the loupe over the
// border and the style thumbnail are refused in the words of the
// full-size rendering. The same tones with noise have a range, and so do
// they with a dark line, which a small preview or the thumbnail's
// reduction leaves out: they render at every size as the full-size
// rendering reduced, never refused for what a reduction lost.
TEST(PreviewReducedPhotograph, RendersAsTheFullSizeRenderingOrIsRefusedInItsWords) {
    const QByteArray settings = block(2);
    const struct Photo {
        const char* what;
        int w, h, skyRows;
        double noise;
        int lineRow = 0;
    } photos[] = {
        {"two tones", 1200, 800, 450, 0},
        {"two tones 900", 900, 600, 338, 0},
        {"two tones with noise", 1200, 800, 450, 2.55},
        // A dark line that the thumbnail's reduction, a decimation by 4,
        // leaves out: without it the two tones are flat as converted.
        {"two tones and a line", 1200, 800, 450, 0, 601},
    };
    for (const Photo& photo : photos) {
        const Doc doc = twoTones(photo.w, photo.h, photo.skyRows, photo.noise, photo.lineRow);
        int fullRc = 0;
        const QByteArray full = fullSizeRendering(doc, settings, &fullRc);
        const bool refused = photo.noise == 0 && photo.lineRow == 0;
        if (refused) {
            ASSERT_EQ(fullRc, kZodeSaturatedTonesMerged8) << photo.what;
        } else {
            ASSERT_GT(fullRc, 0) << photo.what;
            savePng(full, doc.w, doc.h, std::string("reduced_photo_full_") + photo.what + ".png");
        }
        const std::string words = tv::pictureRefusalWords(2, fullRc).toStdString();
        // One preview size: a failed assertion ends this size only.
        const auto checkSize = [&](int percent) {
            const std::string what =
                std::string(photo.what) + " at " + std::to_string(percent) + "%";
            SCOPED_TRACE(what);
            PreviewRenderer r;
            // The window opens with the method.
            request(r, 2, settings);
            setUp(r, doc, photo.w * percent / 100, 8);
            const int pw = r.basePreviewW, ph = r.basePreviewH;
            const PreviewRenderResult preview = r.render({});
            LoupeRequest q;
            q.previewW = pw, q.previewH = ph;
            q.px = pw / 2.0, q.py = ph - double(photo.skyRows) * pw / doc.w;
            q.image = doc.rgbe;
            q.cropUpdate = true;
            const PreviewRenderResult loupe = calculateLoupeImage(r, q);
            const QPoint o = loupeCropOrigin(r, q);
            ASSERT_TRUE(o.y() < photo.skyRows && o.y() + 400 > photo.skyRows) << "over the border";
            if (refused) {
                EXPECT_TRUE(preview.bitmap.isEmpty());
                EXPECT_EQ(preview.engineResult, fullRc);
                EXPECT_EQ(preview.alertInformative.toStdString(),
                          QString("Could not render Preview image %1 x %2 - ")
                                  .arg(pw)
                                  .arg(ph)
                                  .toStdString() +
                              words);
                EXPECT_TRUE(loupe.bitmap.isEmpty());
                EXPECT_EQ(loupe.engineResult, fullRc);
                EXPECT_EQ(loupe.alertInformative.toStdString(),
                          "Could not render Preview image 400 x 400 - " + words);
                if (!preview.bitmap.isEmpty())
                    savePng(preview.bitmap, pw, ph, "reduced_photo_shown_" + what + ".png");
                return;
            }
            ASSERT_FALSE(preview.bitmap.isEmpty()) << preview.alertInformative.toStdString();
            EXPECT_TRUE(preview.alertInformative.isEmpty());
            savePng(preview.bitmap, pw, ph, "reduced_photo_preview_" + what + ".png");
            // The full-size rendering reduced to the preview's size.
            const QByteArray want = reduced(full, doc.w, doc.h, pw, ph);
            expectAlike(preview.bitmap, want, pw, ph, photo.skyRows, doc.h);
            // The loupe's crop is the full-size rendering at its place.
            ASSERT_EQ(loupe.bitmap.size(), 400 * 400 * 3) << loupe.alertInformative.toStdString();
            QByteArray crop(400 * 400 * 3, '\0');
            for (int j = 0; j < 400; ++j)
                std::memcpy(crop.data() + qint64(j) * 1200,
                            full.constData() + (qint64(o.y() + j) * doc.w + o.x()) * 3, 1200);
            EXPECT_EQ(farSamples(loupe.bitmap, crop, 1), 0);
        };
        // 82 % and 93 % of the width, the picture's own size, and small.
        for (int percent : {82, 93, 100, 25}) checkSize(percent);

        // The style thumbnail of the same settings.
        const auto checkThumbnail = [&] {
            SCOPED_TRACE(std::string(photo.what) + " thumbnail");
            PresetPanel::ThumbSource source;
            source.docW = doc.w, source.docH = doc.h, source.spp = 3, source.nbProc = 4;
            ASSERT_TRUE(PresetPanel::prepareThumbSource(source, doc.rgbe, 8, qint64(3) * doc.w, {},
                                                        {}, {}));
            const PresetPanel::Thumb thumb = PresetPanel::renderThumb(source, 2, settings);
            if (refused) {
                EXPECT_TRUE(thumb.pixels.isEmpty());
                return;
            }
            ASSERT_FALSE(thumb.pixels.isEmpty());
            savePng(thumb.pixels, thumb.width, thumb.height,
                    std::string("reduced_photo_thumb_") + photo.what + ".png");
            const QByteArray want = reduced(full, doc.w, doc.h, thumb.width, thumb.height);
            expectAlike(thumb.pixels, want, thumb.width, thumb.height, photo.skyRows, doc.h);
        };
        checkThumbnail();
    }
}

// The verdict on a photograph is measured once, by a full-size rendering,
// for the live preview and the style thumbnails together: whichever asks
// first measures it, the other takes it. Preview first, its dispatcher
// gives a refusal the engine would not (the photograph has a range): the
// thumbnails are refused by it, so they took it instead of measuring. The
// thumbnails first: the preview's dispatcher renders nothing at full size
// and the preview has the thumbnails' verdict. Another bitmap of the same
// pixels is another photograph, measured again.
TEST(PreviewWholePhotograph, IsMeasuredOnceForThePreviewAndTheThumbnails) {
    const Doc doc = twoTones(600, 400, 225, 2.55, 0);
    const auto photograph = [&] {
        std::shared_ptr<WQBitmap> b =
            WQBitmap::make(doc.w, doc.h, 3, 8, false, "NSCalibratedRGBColorSpace");
        std::memcpy(b->pixels.data(), doc.rgbe.constData(), b->pixels.size());
        return b;
    };
    // Full-size renderings by the preview's dispatcher, each answered with
    // `answer` (0: the engine's own result).
    std::atomic<int> fullSize{0};
    const auto counting = [&](int answer) -> HdrDispatcher {
        return [&fullSize, answer](
                   int32_t nbProc, int32_t photoCount, int32_t width, int32_t height, int32_t spp,
                   int32_t rowLength, int32_t inBits, int32_t outBits, int32_t method,
                   TmParam* settings, const uint8_t* map, float* stats, int32_t useCache,
                   int32_t fillCache, int32_t reuseStats, int32_t storedBW, uint8_t* cache,
                   int32_t* indexes, uint8_t* ghosts, void* source, void* destination,
                   const RgbeConversionFigures* given, RgbeConversionFigures* used) -> int32_t {
            const bool full = width == 600 && height == 400;
            fullSize += full;
            if (full && answer != 0) return answer;
            return engineDispatcher()(nbProc, photoCount, width, height, spp, rowLength, inBits,
                                      outBits, method, settings, map, stats, useCache, fillCache,
                                      reuseStats, storedBW, cache, indexes, ghosts, source,
                                      destination, given, used);
        };
    };
    const auto thumbnails = [&](const std::shared_ptr<WQBitmap>& b) {
        PresetPanel::ThumbSource s;
        s.docW = doc.w, s.docH = doc.h, s.spp = 3, s.nbProc = 4;
        s.sharedVerdict = sharedVerdictFor(b);
        const QByteArray image = QByteArray::fromRawData(
            reinterpret_cast<const char*>(b->pixels.data()), qint64(b->pixels.size()));
        EXPECT_TRUE(PresetPanel::prepareThumbSource(s, image, 8, b->rowBytes, {}, {}, {}));
        return s;
    };
    const auto preview = [&](PreviewRenderer& r, const std::shared_ptr<WQBitmap>& b, int answer) {
        r.setDispatcher(counting(answer));
        r.shareVerdict(sharedVerdictFor(b));
        request(r, 2, block(2));
        setUp(r, doc, 300, 8);  // judges the photograph whole
    };

    {
        SCOPED_TRACE("the preview first");
        const std::shared_ptr<WQBitmap> b = photograph();
        PreviewRenderer r;
        preview(r, b, kZodeSaturatedTonesMerged8);
        ASSERT_EQ(fullSize.load(), 1);
        ASSERT_TRUE(r.wholePhotograph);
        EXPECT_EQ(r.wholePhotograph->result, kZodeSaturatedTonesMerged8);
        const PresetPanel::ThumbSource s = thumbnails(b);
        ASSERT_TRUE(s.whole);
        EXPECT_EQ(s.whole->result, kZodeSaturatedTonesMerged8) << "the preview's verdict";
        EXPECT_TRUE(PresetPanel::renderThumb(s, 2, block(2)).pixels.isEmpty());
    }
    {
        SCOPED_TRACE("the thumbnails first");
        fullSize = 0;
        const std::shared_ptr<WQBitmap> b = photograph();
        const PresetPanel::ThumbSource s = thumbnails(b);
        ASSERT_TRUE(s.whole);
        ASSERT_GT(s.whole->result, 0);
        EXPECT_FALSE(PresetPanel::renderThumb(s, 2, block(2)).pixels.isEmpty());
        PreviewRenderer r;
        preview(r, b, 0);
        EXPECT_EQ(fullSize.load(), 0) << "the preview measured the photograph again";
        ASSERT_TRUE(r.wholePhotograph);
        EXPECT_EQ(r.wholePhotograph->result, s.whole->result);
        EXPECT_EQ(std::memcmp(r.wholePhotograph->stats, s.whole->stats, sizeof s.whole->stats), 0);
        EXPECT_EQ(
            std::memcmp(&r.wholePhotograph->figures, &s.whole->figures, sizeof s.whole->figures),
            0);
        EXPECT_FALSE(r.render({}).bitmap.isEmpty());
        // The same pixels in another bitmap: another document's photograph.
        PreviewRenderer other;
        preview(other, photograph(), 0);
        EXPECT_EQ(fullSize.load(), 1);
    }
}

// Askers at once on four threads: one measures, the others wait for it and
// take its verdict. A measurement that gives none is not kept.
TEST(PreviewWholePhotograph, AskersAtOnceWaitForOneMeasurement) {
    WholePhotographVerdict verdict;
    std::atomic<int> measured{0};
    const auto measure = [&]() -> std::optional<WholePhotograph> {
        ++measured;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WholePhotograph w;
        w.result = 7;
        return w;
    };
    std::vector<std::optional<WholePhotograph>> got(4);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < got.size(); ++i)
        askers.emplace_back([&, i] { got[i] = verdict.get(measure); });
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(measured.load(), 1);
    for (const auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g->result, 7);
    }

    WholePhotographVerdict failing;
    EXPECT_FALSE(failing.get([] { return std::optional<WholePhotograph>(); }));
    measured = 0;
    ASSERT_TRUE(failing.get(measure));
    EXPECT_EQ(measured.load(), 1) << "measured again after a measurement that gave none";
    EXPECT_EQ(sharedVerdictFor(nullptr), nullptr);
}
