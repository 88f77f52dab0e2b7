// Real bracketed photographs merged with their EXIF exposure times, written
// as Radiance files and checked by outside readers (pfstools, ImageMagick).
// A tone-free preview of each merge lands in <build>/visual/.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "merge_scene.h"
#include "test_support.h"
#include "wq_expo.h"
#include "wq_hdr_merge.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"

namespace fs = std::filesystem;

namespace {

using Photo = tvtest::Image8;

struct BracketCase {
    const char* name;
    const char* folder;
    std::vector<std::pair<const char*, float>> photos;  // file, exposure time in seconds
    int denom;                                          // decoder reduction
};

class Brackets : public ::testing::TestWithParam<BracketCase> {};

TEST_P(Brackets, MergeWriteAndReadBack) {
    TV_REQUIRE_TESTDATA();
    const BracketCase& c = GetParam();
    const fs::path dir = tvtest::shared_testdata() / "brackets" / c.folder;

    std::vector<Photo> photos;
    std::vector<float> times;
    for (const auto& [file, t] : c.photos) {
        Photo p;
        ASSERT_TRUE(tvtest::decode_jpeg(dir / file, p, c.denom)) << file;
        if (!photos.empty()) {
            ASSERT_TRUE(p.width == photos[0].width && p.height == photos[0].height) << file;
        }
        photos.push_back(std::move(p));
        times.push_back(t);
    }
    const int n = int(photos.size()), w = photos[0].width, h = photos[0].height;
    std::vector<uint8_t> src;
    for (const Photo& p : photos) src.insert(src.end(), p.px.begin(), p.px.end());

    std::vector<float> lut(256);
    std::vector<unsigned char> hdr(size_t(4) * w * h);
    HdrMergeStats stats{};
    std::vector<float> given = times;
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, n, w, h, 3, -1.0f, 8, 0, lut.data(), given.data(),
                           src.data(), &stats, hdr.data()),
              h);
    EXPECT_EQ(given, times);
    EXPECT_GT(stats.minLum, 0.0f);
    EXPECT_LT(stats.minLum, stats.meanLum);
    EXPECT_LT(stats.meanLum, stats.maxLum);
    // The scene spans many stops more than any one photograph.
    EXPECT_GT(stats.maxLum / stats.minLum, 1000.0f);

    // Where the middle photograph is well exposed, the merged radiance times
    // its exposure time gives back roughly its linearised value.
    const int mid = n / 2;
    std::vector<double> ratios;
    for (int64_t i = 0; i < int64_t(w) * h; i += 7) {
        const uint8_t* px = photos[mid].px.data() + i * 3;
        if (px[1] < 80 || px[1] > 200) continue;
        const int x = int(i % w), y = int(i / w);
        ratios.push_back(mergetest::rgbe_value(hdr, w, x, y, 1) * times[mid] / lut[px[1]]);
    }
    ASSERT_GT(ratios.size(), 100u);
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double medianRatio = ratios[ratios.size() / 2];
    EXPECT_GT(medianRatio, 0.6);
    EXPECT_LT(medianRatio, 1.6);

    // The Radiance file, read back by pfstools and ImageMagick.
    tvtest::TempDir tmp;
    const fs::path hdrPath = tmp / (std::string(c.name) + ".hdr");
    ASSERT_EQ(wq_io_rgbe_write(hdrPath.c_str(), w, h, nullptr, nullptr, hdr.data()), h);

    if (tvtest::have_tool("pfsin") && tvtest::have_tool("pfsout")) {
        const tvtest::ToolResult in = tvtest::run_tool({"pfsin", hdrPath.string()});
        ASSERT_EQ(in.exitCode, 0) << in.err;
        ASSERT_EQ(in.out.compare(0, 5, "PFS1\n"), 0);
        const fs::path stream = tmp / "stream.pfs";
        tvtest::write_file(stream, in.out.data(), in.out.size());
        const fs::path pfmPath = tmp / "back.pfm";
        ASSERT_EQ(tvtest::run_redirected({"pfsout", pfmPath.string()}, stream, {}), 0);
        tvtest::FloatImage pfm;
        ASSERT_TRUE(tvtest::read_pfm(pfmPath, pfm));
        ASSERT_EQ(pfm.w, w);
        ASSERT_EQ(pfm.h, h);
        // Every value finite and non-negative; each pixel's green agrees with
        // ours up to one common scale and the RGBE step.
        double scale = 0;
        size_t compared = 0, off = 0;
        for (int y = 0; y < h; y += 3)
            for (int x = 0; x < w; x += 3) {
                const float* v = pfm.rgb.data() + (size_t(y) * w + x) * 3;
                ASSERT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]));
                ASSERT_GE(std::min({v[0], v[1], v[2]}), -1e-6f);
                const float ours = mergetest::rgbe_value(hdr, w, x, y, 1);
                if (mergetest::rgbe_mantissa(hdr, w, x, y, 1) < 64) continue;
                if (scale == 0) scale = v[1] / ours;
                ++compared;
                if (std::fabs(v[1] / ours / scale - 1) > 0.03) ++off;
            }
        EXPECT_GT(compared, 1000u);
        EXPECT_LT(off, compared / 100) << "pixels whose green disagrees with pfstools";
    }

    if (tvtest::have_tool("identify") && tvtest::have_tool("convert")) {
        const tvtest::ToolResult id =
            tvtest::run_tool({"identify", "-format", "%m %w %h", hdrPath.string()});
        ASSERT_EQ(id.exitCode, 0) << id.err;
        EXPECT_EQ(id.out, "HDR " + std::to_string(w) + " " + std::to_string(h));
        const tvtest::ToolResult st =
            tvtest::run_tool({"convert", hdrPath.string(), "-colorspace", "Gray", "-format",
                              "%[fx:minima] %[fx:maxima] %[fx:mean]", "info:"});
        ASSERT_EQ(st.exitCode, 0) << st.err;
        double lo = -1, hi = -1, mean = -1;
        ASSERT_EQ(std::sscanf(st.out.c_str(), "%lf %lf %lf", &lo, &hi, &mean), 3) << st.out;
        EXPECT_GE(lo, 0.0);
        EXPECT_GT(hi, lo);
        EXPECT_GT(mean, 0.0);
        EXPECT_FALSE(std::isnan(mean));
    }

    // Tone-free preview: the mean luminance set to about 18 % grey.
    const float exposure = 0.18f / (stats.meanLum / 256.0f);
    std::vector<uint8_t> ldr(size_t(w) * h * 3);
    ASSERT_EQ(convert_hdr_to_ldr8(w, h, 3, hdr.data(), ldr.data(), exposure), h);
    if (tvtest::have_tool("convert")) {
        const fs::path png =
            tvtest::save_png("merge_" + std::string(c.name), w, h, 3, ldr.data(), tmp);
        EXPECT_FALSE(png.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, Brackets,
    ::testing::Values(BracketCase{"stlouis_arch",
                                  "stlouis_arch",
                                  {{"StLouisArchMultExpEV-4.72.jpeg", 1.0f / 30},
                                   {"StLouisArchMultExpEV-1.82.jpeg", 1.0f / 4},
                                   {"StLouisArchMultExpEV+1.18.jpeg", 2.0f},
                                   {"StLouisArchMultExpEV+4.09.jpeg", 15.0f}},
                                  4},
                      BracketCase{"venice_handheld_aeb",
                                  "venice_handheld_aeb",
                                  {{"IMG_4210.jpg", 1.0f / 320},
                                   {"IMG_4209.jpg", 1.0f / 80},
                                   {"IMG_4211.jpg", 1.0f / 20}},
                                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// The estimate from the pictures alone against the EXIF times of a real
// bracket: the order is right and each step lies within 0.6 stops (a factor
// 1.5) of the truth (the slope table reads the 2-stop steps of this camera
// from its mean levels as about 2.2 and 2.55; from its medians they read as
// 2.75 and 3).
TEST(BracketEstimate, VeniceTimesFromThePicturesAlone) {
    TV_REQUIRE_TESTDATA();
    const fs::path dir = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const float truth[3] = {1.0f / 320, 1.0f / 80, 1.0f / 20};
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(
        tvtest::decode_bracket(dir, {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"}, 2, src, w, h),
        "");
    int levels[3];
    mean_levels(3, w, h, w * 3, 3, 8, src.data(), levels);
    float t[3];
    ASSERT_EQ(guess_ev(0, 3, levels, t, 0.0f), 3);
    EXPECT_LT(t[0], t[1]);
    EXPECT_LT(t[1], t[2]);
    for (int k : {0, 2}) {
        const double got = std::log2(t[k] / t[1]), want = std::log2(truth[k] / truth[1]);
        RecordProperty(std::string("ev_step_") + std::to_string(k), std::to_string(got));
        EXPECT_NEAR(got, want, 0.6) << "photo " << k;
    }
}

}  // namespace
