// The merge driver: its modes, deghosting inputs, camera curve, progress,
// and the reductions after the merge; end to end on real brackets with the
// result read by pfstools and ImageMagick.
#include "MergeToHDR.h"
#include "MetaData.h"
#include "NotificationCenter.h"
#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"

#include <cmath>
#include <cstring>

namespace {

// K photographs of a smooth scene, each `factor` times brighter than the
// one before, 8 bits, 3 samples.
std::vector<uint8_t> scene(int w, int h, const std::vector<float>& expo) {
    // Photographs are appended whole, with interleaved samples, so photograph k starts at byte k *
    // 3 * w * h.
    std::vector<uint8_t> out;
    for (float e : expo)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Evaluated from the left in floating point, so x / w is never an integer
                // division. The result runs from 0.02 to just under 0.82.
                const float radiance = 0.02f + 0.5f * x / w + 0.3f * y / h;
                for (int c = 0; c < 3; ++c) {
                    // The channels get factors 0.8, 0.9 and 1.0. Clipping at 1 before the 1 / 2.2
                    // power imitates saturation and keeps v * 255 within a byte: at exposure 4 the
                    // third channel saturates from radiance 0.25.
                    const float v =
                        std::pow(std::min(1.0f, radiance * e * (0.8f + 0.1f * c)), 1 / 2.2f);
                    out.push_back(uint8_t(std::lround(v * 255)));
                }
            }
    return out;
}

// Packs one bit per pixel, highest bit first, with no padding between rows; x1 and y1 are
// exclusive.
QByteArray rectMask(int w, int h, int x0, int y0, int x1, int y1) {
    // The shift applies to the whole product. The extra byte is added even when the count divides
    // by 8: 64 x 48 gives 385 bytes, 13 x 7 gives 12.
    QByteArray m((w * h >> 3) + 1, '\0');
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const int p = y * w + x;
            // Pixel 10, for example, is bit 0x80 >> 2 = 0x20 of byte 1.
            m[p >> 3] = char(m[p >> 3] | (0x80 >> (p & 7)));
        }
    return m;
}

TEST(MergeToHDR, CameraCurve) {
    MergeToHDR m;
    // The depth given here sets the length of the curve: 256 floats for 8 bits, 65536 for 16. It
    // must therefore be set before makeCurve is called.
    m.setImageDims(4, 4, 3, 8);
    const QByteArray c = m.makeCurve(1.0f, 0);
    ASSERT_EQ(c.size(), 256 * 4);
    const float* f = reinterpret_cast<const float*>(c.constData());
    // Entry 0 repeats entry 1 instead of being zero; from there entry i is i / 256 raised to the
    // first argument, so entry 128 gives 0.5.
    EXPECT_FLOAT_EQ(f[0], 1.0f / 256);
    EXPECT_FLOAT_EQ(f[1], 1.0f / 256);
    EXPECT_FLOAT_EQ(f[128], 0.5f);
    m.setImageDims(4, 4, 3, 16);
    const QByteArray c16 = m.makeCurve(2.2f, 1);
    ASSERT_EQ(c16.size(), 65536 * 4);
    // 32768 / 65536 = 0.5, and 0.5^2.2 is about 0.218.
    EXPECT_NEAR(reinterpret_cast<const float*>(c16.constData())[32768], std::pow(0.5, 2.2), 1e-6);
}

TEST(MergeToHDR, ModeZeroMergesWithProgressAndStatistics) {
    // Tall enough for the engine to report progress (it does so every
    // sixteenth of the rows, from row 50 of each).
    const int w = 16, h = 1024;
    const std::vector<float> expo{0.25f, 1.0f, 4.0f};
    const auto src = scene(w, h, expo);
    int posts = 0;
    float lastStatus = -1;
    auto& nc = NotificationCenter::defaultCenter();
    // The observer captures posts and lastStatus by reference, so it has to be removed before they
    // go out of scope.
    const auto token = nc.addObserver("progressReportUpdated", [&](const Notification& n) {
        ++posts;
        lastStatus = n.userInfo.value("progressStatus").toFloat();
        EXPECT_EQ(n.userInfo.value("progressText").toString(), "Merging to HDR...");
        EXPECT_EQ(n.userInfo.value("progressDescription").toString(), "none");
    });
    MergeToHDR m;
    m.setImageDims(w, h, 3, 8);
    m.setImageCount(3);
    m.setDeltaT(expo);
    // The first argument 0 asks for progress posts; the batch merge further down passes 1 and must
    // stay silent.
    const QByteArray out = m.mergeImagesToHDR(0, src.data(), src.size(), 1, 0.0f, nullptr);
    ASSERT_EQ(out.size(), 4 * w * h);
    EXPECT_GT(posts, 0);
    EXPECT_LE(lastStatus, 100.0f);
    EXPECT_GT(m.imMax(), m.imMoy());
    EXPECT_GT(m.imMoy(), m.imMin());
    EXPECT_TRUE(m.finalGhostingMaskInfo().isEmpty());
    // One photograph merges without progress; in batch no progress either.
    posts = 0;
    MergeToHDR one;
    one.setImageDims(w, h, 3, 8);
    one.setImageCount(1);
    one.setDeltaT({1.0f});
    // A third of the bytes is exactly the first photograph, matching the image count of 1.
    EXPECT_EQ(one.mergeImagesToHDR(0, src.data(), src.size() / 3, 1, 0.0f, nullptr).size(),
              4 * w * h);
    MergeToHDR batch;
    batch.setImageDims(w, h, 3, 8);
    batch.setImageCount(3);
    batch.setDeltaT(expo);
    EXPECT_EQ(batch.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, nullptr).size(),
              4 * w * h);
    // The counter was cleared before both merges, so this one check covers the single photograph
    // and the batch.
    EXPECT_EQ(posts, 0);
    nc.removeObserver(token);
    // Fewer bytes than the photographs announced, or missing exposures: no result.
    EXPECT_TRUE(batch.mergeImagesToHDR(1, src.data(), src.size() - 1, 1, 0.0f, nullptr).isEmpty());
    // Same sizes and data as the batch merge that worked, but setDeltaT is left out, so the
    // missing exposures alone cause the empty result.
    MergeToHDR noExpo;
    noExpo.setImageDims(w, h, 3, 8);
    noExpo.setImageCount(3);
    EXPECT_TRUE(noExpo.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, nullptr).isEmpty());
}

TEST(MergeToHDR, AutomaticDeghostingPicksTheMedianExposureAndStoresIt) {
    const int w = 64, h = 48;
    for (const auto& [expo, want] : std::vector<std::pair<std::vector<float>, int>>{
             {{1.0f, 4.0f, 0.25f}, 0}, {{2.0f, 0.5f, 8.0f, 1.0f}, 0}}) {
        // The exposures are deliberately out of order: the median sits at sorted entry 1 or 2,
        // while the expected answer is its place in the caller's order, 0. Returning the sorted
        // position would fail.
        const auto src = scene(w, h, expo);
        MergeToHDR m;
        m.setImageDims(w, h, 3, 8);
        m.setImageCount(int(expo.size()));
        m.setDeltaT(expo);
        // Mode 2 needs no masks or assigned photographs; the merge picks the base photograph
        // itself.
        GhostRequest g{2, 60};
        const QByteArray out = m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g);
        ASSERT_EQ(out.size(), 4 * w * h);
        // Ascending 0.25, 1, 4 -> entry 1 is photograph 0; 0.5, 1, 2, 8 -> entry 2 is photograph 0.
        EXPECT_EQ(m.indexBasePhoto(), want);
        const QVariantMap info = m.finalGhostingMaskInfo();
        // One plane for the one photograph used, rounded up to whole bytes: 3072 bits make 384
        // bytes.
        EXPECT_EQ(info.value("ghostMask").toByteArray().size(), (w * h + 7) / 8);
        const QByteArray idx = info.value("indexFixedExpo").toByteArray();
        ASSERT_EQ(idx.size(), qsizetype(4 * expo.size()));
        const int32_t* v = reinterpret_cast<const int32_t*>(idx.constData());
        EXPECT_EQ(v[0], want);
        // The list has one 32-bit entry per photograph, whatever the number of planes; entries
        // without a plane hold -1.
        for (size_t k = 1; k < expo.size(); ++k) EXPECT_EQ(v[k], -1);
    }
}

TEST(MergeToHDR, SelectiveDeghostingBuildsOnePlanePerPhotographInOrderOfFirstUse) {
    const int w = 64, h = 48;
    const std::vector<float> expo{0.25f, 1.0f, 4.0f};
    const auto src = scene(w, h, expo);
    MergeToHDR m;
    m.setImageDims(w, h, 3, 8);
    m.setImageCount(3);
    m.setDeltaT(expo);
    m.setGhostedMasks(
        {rectMask(w, h, 0, 0, 8, 8), rectMask(w, h, 20, 20, 30, 30), rectMask(w, h, 40, 0, 48, 8)});
    // Runs parallel to the masks: regions 0 and 2 take photograph 2, region 1 takes photograph 0.
    // Photograph 2 is met first and gets plane 0, which joins both its regions; photograph 0 gets
    // plane 1. Hence the index list 2, 0, -1.
    m.setPhotoAssignedGhostedRects({2, 0, 2});
    GhostRequest g{1, 0};
    ASSERT_EQ(m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g).size(), 4 * w * h);
    const QVariantMap info = m.finalGhostingMaskInfo();
    const QByteArray idx = info.value("indexFixedExpo").toByteArray();
    const int32_t* v = reinterpret_cast<const int32_t*>(idx.constData());
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{2, 0, -1}));
    const QByteArray planes = info.value("ghostMask").toByteArray();
    ASSERT_EQ(planes.size(), (2 * w * h + 7) / 8);
    // Reads the planes as one run of bits, plane n starting at bit n * w * h. For plane 1 at (25,
    // 25) that is 3072 + 1600 + 25 = 4697, so byte 587, mask 0x40.
    auto bit = [&](int plane, int x, int y) {
        const int p = plane * w * h + y * w + x;
        return (uint8_t(planes[p >> 3]) & (0x80 >> (p & 7))) != 0;
    };
    EXPECT_TRUE(bit(0, 1, 1));   // first region, photograph 2
    EXPECT_TRUE(bit(0, 45, 2));  // third region, photograph 2 again
    EXPECT_FALSE(bit(0, 25, 25));
    EXPECT_TRUE(bit(1, 25, 25));  // second region, photograph 0
    EXPECT_FALSE(bit(1, 1, 1));

    // Three masks with two photograph numbers, a mask of the wrong size,
    // or a photograph the set does not hold: no result.
    m.setPhotoAssignedGhostedRects({2, 0});
    EXPECT_TRUE(m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g).isEmpty());
    // Ten bytes against the 385 that rectMask makes for this size. The number of masks and the
    // photograph are valid, so the length alone is at fault.
    m.setGhostedMasks({QByteArray(10, '\xff')});
    m.setPhotoAssignedGhostedRects({1});
    EXPECT_TRUE(m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g).isEmpty());
    // The mask is valid again, which leaves photograph 7 of a set numbered 0 to 2 as the only
    // error.
    m.setGhostedMasks({rectMask(w, h, 0, 0, 4, 4)});
    m.setPhotoAssignedGhostedRects({7});
    EXPECT_TRUE(m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g).isEmpty());
}

// A size whose pixel count is not a multiple of 8: the planes follow each
// other bit by bit, so the last plane's bits reach into a byte that
// n x floor(w x h / 8) would drop.
TEST(MergeToHDR, GhostPlanesOfAnOddSizeKeepEveryBit) {
    const int w = 13, h = 7;  // 91 pixels: two planes take 182 bits, 23 bytes
    const std::vector<float> expo{0.25f, 1.0f, 4.0f};
    const auto src = scene(w, h, expo);
    MergeToHDR m;
    m.setImageDims(w, h, 3, 8);
    m.setImageCount(3);
    m.setDeltaT(expo);
    // The second region covers columns 11-12 and rows 5-6, and so includes the bottom-right pixel
    // tested below.
    m.setGhostedMasks({rectMask(w, h, 0, 0, 2, 2), rectMask(w, h, 11, 5, 13, 7)});
    m.setPhotoAssignedGhostedRects({0, 2});
    GhostRequest g{1, 0};
    ASSERT_EQ(m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g).size(), 4 * w * h);
    const QByteArray planes = m.finalGhostingMaskInfo().value("ghostMask").toByteArray();
    ASSERT_EQ(planes.size(), (2 * w * h + 7) / 8);
    // 91 + 78 + 12 = 181, which is bit 5 of byte 22. Two planes of floor(91 / 8) = 11 bytes would
    // end at byte 21 and lose it.
    const int last = w * h + (h - 1) * w + (w - 1);  // plane 1, bottom-right pixel
    EXPECT_TRUE(uint8_t(planes[last >> 3]) & (0x80 >> (last & 7)));
}

TEST(MergeToHDR, ReductionOfDataOfTheWrongLengthChangesNothing) {
    MergeToHDR m;
    m.setImageDims(40, 30, 3, 8);
    // A 40 x 30 image takes 4 x 1200 = 4800 bytes, so 100 bytes do not fit the dimensions set
    // above.
    QByteArray d(100, '\x42');
    const QByteArray before = d;
    m.reduceCAorNoise(d, true, 1, 100);
    EXPECT_EQ(d, before);
}

// ---- end to end on real brackets ----

struct Saved {
    std::filesystem::path hdr;
    std::filesystem::path png;
};

Saved saveResult(const std::string& name, const QByteArray& rgbe, int w, int h, float meanLum,
                 const tvtest::TempDir& tmp) {
    Saved s;
    s.hdr = tvtest::visual_dir() / (name + ".hdr");
    // The writer returns the number of rows written, so anything but h means an incomplete file.
    EXPECT_EQ(wq_io_rgbe_write(s.hdr.c_str(), w, h, nullptr, nullptr,
                               reinterpret_cast<const uint8_t*>(rgbe.constData())),
              h);
    // The cast makes the whole product size_t, so a large picture cannot overflow int.
    std::vector<uint8_t> ldr(size_t(w) * h * 3);
    // Mean luminance (working scale / 256) to a mid grey.
    const float exposure = meanLum > 0 ? 0.18f / (meanLum / 256.0f) : 1.0f;
    // A mean of 128, for example, is 0.5 after the division by 256 and gives an exposure of 0.36,
    // which brings it to 0.18. A mean of zero falls back to 1 to avoid dividing by zero.
    convert_hdr_to_ldr8(w, h, 3, reinterpret_cast<const uint8_t*>(rgbe.constData()), ldr.data(),
                        exposure);
    s.png = tvtest::save_png(name, w, h, 3, ldr.data(), tmp);
    return s;
}

// Each group of checks runs only where its tools are installed. A failed ASSERT here leaves this
// function only; the calling test goes on.
void checkWithOutsideTools(const Saved& s, int w, int h, const tvtest::TempDir& tmp) {
    if (tvtest::have_tool("identify")) {
        const auto r = tvtest::run_tool({"identify", s.hdr.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("HDR " + std::to_string(w) + "x" + std::to_string(h)),
                  std::string::npos)
            << r.out;
    }
    if (tvtest::have_tool("pfsin") && tvtest::have_tool("pfsout")) {
        // The two programs are joined through a file rather than a pipe, so each exit code can be
        // checked on its own.
        ASSERT_EQ(tvtest::run_redirected({"pfsin", s.hdr.string()}, {}, tmp / "s.pfs"), 0);
        ASSERT_EQ(tvtest::run_redirected({"pfsout", (tmp / "r.pfm").string()}, tmp / "s.pfs", {}),
                  0);
        tvtest::FloatImage pfm;
        ASSERT_TRUE(tvtest::read_pfm(tmp / "r.pfm", pfm));
        EXPECT_EQ(pfm.w, w);
        EXPECT_EQ(pfm.h, h);
        int64_t positive = 0;
        for (float v : pfm.rgb) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GE(v, -1e-6f);  // pfstools' colour round trip
            positive += v > 0;
        }
        // Tolerates some black samples but fails a picture that came out largely empty. The 64-bit
        // cast comes before the multiplication by 9.
        EXPECT_GT(positive, int64_t(pfm.rgb.size()) * 9 / 10);
    }
}

TEST(MergeToHDR, RealBracketsInEveryModeReadByPfstoolsAndImageMagick) {
    TV_REQUIRE_TESTDATA();
    const auto dir = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const std::initializer_list<const char*> files = {"IMG_4209.jpg", "IMG_4210.jpg",
                                                      "IMG_4211.jpg"};
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(tvtest::decode_bracket(dir, files, 2, src, w, h), "");
    // The exposures from the photographs' own EXIF.
    QList<QByteArray> records;
    // The records are read in the same order as the pixels were decoded, so expo[k] belongs to
    // photograph k in src.
    for (const char* f : files) {
        const auto b = tvtest::read_file(dir / f);
        records << MetaData::getMetaData(
            QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())));
    }
    const std::vector<float> expo = MetaData::getEV(records);
    ASSERT_EQ(expo.size(), 3u);
    // (1/80) / (1/320) = 4. The files are thus ordered middle, darkest, brightest, and the middle
    // exposure is photograph 0.
    EXPECT_NEAR(expo[0] / expo[1], 4.0f, 1e-4);  // 1/80 s against 1/320 s
    EXPECT_NEAR(expo[2] / expo[0], 4.0f, 1e-4);  // 1/20 s

    tvtest::TempDir tmp;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // A new object for each mode, so masks, curve and statistics from one round cannot reach
        // the next.
        MergeToHDR m;
        m.setImageDims(w, h, 3, 8);
        m.setImageCount(3);
        m.setDeltaT(expo);
        // Comes after setImageDims, since the curve's length depends on the depth set there.
        m.setCamCurve(m.makeCurve(2.2f, 0));
        // The user marks the middle of the picture to be taken from the
        // middle exposure.
        m.setGhostedMasks({rectMask(w, h, w / 3, h / 3, 2 * w / 3, 2 * h / 3)});
        // Photograph 0 is the middle exposure, as the ratios above show.
        m.setPhotoAssignedGhostedRects({0});
        GhostRequest g{mode, 60};
        QByteArray out = m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g);
        ASSERT_EQ(out.size(), 4 * w * h);
        if (mode == 2) {
            // Works on the buffer in place. The size is checked again afterwards because the code
            // below reads 4 * w * h bytes from it.
            m.reduceCAorNoise(out, true, 1, 100);
            ASSERT_EQ(out.size(), 4 * w * h);
        }
        // The mode is part of the name, so the three results do not overwrite one another.
        const Saved s =
            saveResult("app_merge_venice_mode" + std::to_string(mode), out, w, h, m.imMoy(), tmp);
        checkWithOutsideTools(s, w, h, tmp);
    }
}

TEST(MergeToHDR, BracketWithoutExifEstimatedWithCaAndNoiseReduction) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "stlouis_arch",
                               {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                                "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
                               4, src, w, h),
        "");
    MergeToHDR m;
    m.setImageDims(w, h, 3, 8);
    m.setImageCount(4);
    // No setDeltaT call comes before this. The fourth argument is 0 here, where the merges with
    // known exposures pass 1, so the exposures are estimated from the pictures instead of the
    // merge being refused.
    QByteArray out = m.mergeImagesToHDR(1, src.data(), src.size(), 0, 0.0f, nullptr);
    ASSERT_EQ(out.size(), 4 * w * h);
    // Keeps the merged bytes for comparison, since the reduction overwrites out; the copy keeps
    // its own data once out is modified.
    const QByteArray merged = out;
    m.reduceCAorNoise(out, true, 1, 100);
    EXPECT_NE(out, merged);  // both reductions changed the image
    tvtest::TempDir tmp;
    const Saved s = saveResult("app_merge_stlouis_ca_nr", out, w, h, m.imMoy(), tmp);
    checkWithOutsideTools(s, w, h, tmp);
}

}  // namespace
