// The handheld Venice bracket: visibly shifted frames aligned, then merged.
// Before and after previews of the merge land in <build>/visual/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_align.h"
#include "wq_hdr_merge.h"
#include "wq_rgbe.h"

namespace fs = std::filesystem;

namespace {

// Mean difference of the exposure-normalised gradient magnitudes of two
// photographs in one buffer: double edges raise it.
double edge_mismatch(const uint8_t* a, const uint8_t* b, int w, int h) {
    // Central differences need a neighbour on both sides, so the one-pixel border keeps its 0, yet
    // it counts in the area the mean is taken over.
    auto grad = [&](const uint8_t* p, std::vector<double>& g) {
        g.assign(size_t(w) * h, 0.0);
        double mean = 0;
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                // Only the green sample of each RGB pixel is read.
                auto L = [&](int xx, int yy) { return double(p[(size_t(yy) * w + xx) * 3 + 1]); };
                const double v = std::hypot(L(x + 1, y) - L(x - 1, y), L(x, y + 1) - L(x, y - 1));
                g[size_t(y) * w + x] = v;
                mean += v;
            }
        // Dividing by the photograph's own mean takes out the exposure: a brighter frame has
        // larger steps throughout. The photograph must have some gradient, as the mean is the
        // divisor.
        for (double& v : g) v /= mean / double(size_t(w) * h);
    };
    std::vector<double> ga, gb;
    grad(a, ga);
    grad(b, gb);
    // Edges in the same place cancel, displaced ones count twice: normalised magnitudes 0, 4, 0, 0
    // against 0, 0, 4, 0 sum to 8, a mismatch of 2 over four pixels.
    double sum = 0;
    for (size_t i = 0; i < ga.size(); ++i) sum += std::fabs(ga[i] - gb[i]);
    return sum / double(ga.size());
}

// The set must hold three packed RGB photographs from darkest to brightest, as the times, each
// four times the one before, are matched to them by position.
std::vector<uint8_t> merged_preview(const std::vector<uint8_t>& set, int w, int h) {
    std::vector<float> lut(256), times = {1.0f / 320, 1.0f / 80, 1.0f / 20};
    std::vector<unsigned char> hdr(size_t(4) * w * h);
    HdrMergeStats stats{};
    EXPECT_EQ(wq_hdr_merge(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           set.data(), &stats, hdr.data()),
              h);
    std::vector<uint8_t> ldr(size_t(3) * w * h);
    // The factor comes from the mean luminance the merge has just put in stats, so the merge must
    // run first.
    EXPECT_EQ(convert_hdr_to_ldr8(w, h, 3, hdr.data(), ldr.data(), 1.0f / stats.meanLum * 64), h);
    return ldr;
}

class Venice : public ::testing::TestWithParam<int> {};

TEST_P(Venice, DoubleEdgesAreGoneAfterAlignment) {
    TV_REQUIRE_TESTDATA();
    const int perspective = GetParam();
    const fs::path dir = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    std::vector<uint8_t> set;
    int w = 0, h = 0;
    // Halved to 360 x 540: that keeps the test short.
    ASSERT_EQ(
        tvtest::decode_bracket(dir, {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"}, 2, set, w, h),
        "");
    const size_t plane = size_t(w) * h * 3;
    // Both outer photographs are measured against the middle one. This and the first preview must
    // come before rt_align, which overwrites the set in place.
    const double before01 = edge_mismatch(&set[0], &set[plane], w, h);
    const double before21 = edge_mismatch(&set[2 * plane], &set[plane], w, h);
    const auto beforePreview = merged_preview(set, w, h);

    int io[2] = {0, 0};
    const int r = rt_align(2, int(0.05 * w), int(0.05 * h), perspective, 3, w, h, 3, 8, io,
                           set.data(), nullptr);
    ASSERT_GE(r, 0);
    const int nw = io[0], nh = io[1];
    EXPECT_LT(nw * nh, w * h) << "handheld frames need a crop";
    EXPECT_GT(nw, w * 0.8);
    EXPECT_GT(nh, h * 0.8);
    // The cropped photographs are packed at the new size, so the old plane offset no longer finds
    // them.
    const size_t nplane = size_t(nw) * nh * 3;
    const double after01 = edge_mismatch(&set[0], &set[nplane], nw, nh);
    const double after21 = edge_mismatch(&set[2 * nplane], &set[nplane], nw, nh);
    RecordProperty("before", std::to_string(before01) + " " + std::to_string(before21));
    RecordProperty("after", std::to_string(after01) + " " + std::to_string(after21));
    // The mismatch must fall by more than a fifth: from 0.50 to below 0.40, for example.
    EXPECT_LT(after01, 0.8 * before01);
    EXPECT_LT(after21, 0.8 * before21);

    if (perspective) {
        // Drops what the crop left unused at the end of the buffer.
        set.resize(3 * nplane);
        const auto afterPreview = merged_preview(set, nw, nh);
        tvtest::TempDir tmp;
        EXPECT_FALSE(
            tvtest::save_png("align_venice_before", w, h, 3, beforePreview.data(), tmp).empty());
        EXPECT_FALSE(
            tvtest::save_png("align_venice_after", nw, nh, 3, afterPreview.data(), tmp).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Venice, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "perspective" : "affine"; });

}  // namespace
