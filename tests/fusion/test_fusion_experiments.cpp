// Fusion experiments: the box and radial smoothings on small planes, the
// Laplacian edge mask on a step, the two combinations on identical
// photographs (which must come back unchanged) and on the St. Louis bracket,
// whose results are saved under build/looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "image_files.h"
#include "test_support.h"
#include "wq_fusion_experiments.h"
#include "wq_preview.h"

namespace {

void save_look(const std::string& name, int w, int h, int spp, const uint8_t* px) {
    tvtest::TempDir tmp;
    const auto pnm = tmp / (spp == 3 ? "look.ppm" : "look.pgm");
    tvtest::write_pnm(pnm, w, h, spp, px);
    const auto dir = tvtest::build_dir() / "looks";
    std::filesystem::create_directories(dir);
    tvtest::run_tool({"convert", pnm.string(), (dir / (name + ".png")).string()});
}

// The bracket reduced by `factor` more (box mean) after the decoder's 1/8.
std::string small_bracket(int factor, std::vector<uint8_t>& out, int& w, int& h) {
    std::vector<uint8_t> src;
    int sw = 0, sh = 0;
    const std::string err = fusiontest::read_stlouis_bracket(src, sw, sh);
    if (!err.empty()) return err;
    w = sw / factor;
    h = sh / factor;
    const int n = 4;
    out.assign(size_t(n) * w * h * 3, 0);
    for (int k = 0; k < n; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    int sum = 0;
                    for (int j = 0; j < factor; ++j)
                        for (int i = 0; i < factor; ++i)
                            sum +=
                                src[((size_t(k) * sh + y * factor + j) * sw + x * factor + i) * 3 +
                                    c];
                    out[((size_t(k) * h + y) * w + x) * 3 + c] = uint8_t(sum / (factor * factor));
                }
    return "";
}

TEST(SmoothTest, BoxMeanCutAtTheBorders) {
    // One bright pixel in the middle of a 5 x 5 black plane.
    const int w = 5, h = 5;
    std::vector<uint8_t> src(w * h, 0), dst(w * h, 7);
    src[2 * w + 2] = 255;
    ASSERT_EQ(wq_smooth_test(nullptr, 1, nullptr, w, h, nullptr, src.data(), dst.data()), h);
    EXPECT_EQ(dst[2 * w + 2], 28);  // 255 / 9
    EXPECT_EQ(dst[1 * w + 1], 28);
    EXPECT_EQ(dst[0], 0);  // the window of (0, 0) does not reach (2, 2)
    // r = 0 copies; a window larger than the plane averages all of it.
    ASSERT_EQ(wq_smooth_test(nullptr, 0, nullptr, w, h, nullptr, src.data(), dst.data()), h);
    EXPECT_EQ(dst, src);
    ASSERT_EQ(wq_smooth_test(nullptr, 9, nullptr, w, h, nullptr, src.data(), dst.data()), h);
    for (uint8_t v : dst) EXPECT_EQ(v, 10);  // 255 / 25
    // Border cut: with the bright pixel in a corner, (0, 0) averages 4 pixels.
    src.assign(w * h, 0);
    src[0] = 200;
    ASSERT_EQ(wq_smooth_test(nullptr, 1, nullptr, w, h, nullptr, src.data(), dst.data()), h);
    EXPECT_EQ(dst[0], 50);
    EXPECT_EQ(dst[1], 33);  // 6 pixels
}

TEST(SmoothTest, RadialMeanStopsAtTheMask) {
    // Left half 50, right half 200; the mask is 0 on the two columns of the
    // step, so no ray of either side reaches the other side.
    const int w = 40, h = 30;
    std::vector<uint8_t> src(w * h), mask(w * h, 1), dst(w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            src[y * w + x] = x < 20 ? 50 : 200;
            if (x == 19 || x == 20) mask[y * w + x] = 0;
        }
    ASSERT_EQ(wq_smooth_test2(nullptr, 6, w, h, src.data(), mask.data(), dst.data()), h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x == 19 || x == 20) continue;
            ASSERT_EQ(dst[y * w + x], x < 20 ? 50 : 200) << x << "," << y;
        }
    // Without the mask the step is blurred.
    std::vector<uint8_t> open(w * h, 1);
    ASSERT_EQ(wq_smooth_test2(nullptr, 6, w, h, src.data(), open.data(), dst.data()), h);
    EXPECT_GT(dst[10 * w + 18], 60);
    EXPECT_LT(dst[10 * w + 21], 190);
    // The pixel itself is not part of its mean.
    std::vector<uint8_t> flat(w * h, 100);
    flat[15 * w + 10] = 0;
    ASSERT_EQ(wq_smooth_test2(nullptr, 3, w, h, flat.data(), open.data(), dst.data()), h);
    EXPECT_EQ(dst[15 * w + 10], 100);
    // A pixel whose every neighbour is masked out gets 0.
    std::vector<uint8_t> closed(w * h, 0);
    ASSERT_EQ(wq_smooth_test2(nullptr, 3, w, h, flat.data(), closed.data(), dst.data()), h);
    EXPECT_EQ(dst[5 * w + 5], 0);
}

TEST(SmoothTest, BadArguments) {
    std::vector<uint8_t> a(64, 0), b(64, 0), c(64, 0);
    EXPECT_EQ(wq_smooth_test(nullptr, -1, nullptr, 8, 8, nullptr, a.data(), b.data()), -1);
    EXPECT_EQ(wq_smooth_test(nullptr, 1, nullptr, 0, 8, nullptr, a.data(), b.data()), -1);
    EXPECT_EQ(wq_smooth_test(nullptr, 1, nullptr, 8, 8, nullptr, nullptr, b.data()), -1);
    EXPECT_EQ(wq_smooth_test2(nullptr, 0, 8, 8, a.data(), b.data(), c.data()), -1);
    EXPECT_EQ(wq_smooth_test2(nullptr, 2, 8, 8, a.data(), nullptr, c.data()), -1);
    EXPECT_EQ(wq_smooth_test2(nullptr, 2, 8, -1, a.data(), b.data(), c.data()), -1);
    // Six halvings need 33 pixels on each side.
    std::vector<uint8_t> pyr(pyram_len2(32, 64)), dst(32 * 64);
    EXPECT_EQ(wq_lapl_test(nullptr, 0, 0, 32, 64, 0, pyr.data(), dst.data()), -1);
    EXPECT_EQ(wq_lapl_test(nullptr, 0, 0, 64, 64, 0, nullptr, dst.data()), -1);
}

TEST(LaplTest, StepEdgeIsMaskedAndKeptSharp) {
    const int w = 96, h = 64, edge = 48;
    std::vector<uint8_t> pyr(pyram_len2(w, h), 0), dst(w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pyr[y * w + x] = x < edge ? 30 : 220;
    ASSERT_EQ(wq_lapl_test(nullptr, 0, 0, w, h, 0, pyr.data(), dst.data()), h);
    // Both sides keep their level away from the edge; the edge itself stops
    // the rays, so pixels just beside it stay close to their own side.
    for (int y = 0; y < h; ++y) {
        EXPECT_NEAR(dst[y * w + 10], 30, 1);
        EXPECT_NEAR(dst[y * w + 85], 220, 1);
        EXPECT_LT(dst[y * w + edge - 3], 60) << y;
        EXPECT_GT(dst[y * w + edge + 2], 190) << y;
    }
}

long total_variation(const std::vector<uint8_t>& p, int w, int h) {
    long tv = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x) tv += std::abs(p[y * w + x + 1] - p[y * w + x]);
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x < w; ++x) tv += std::abs(p[(y + 1) * w + x] - p[y * w + x]);
    return tv;
}

TEST(SmoothTest, StLouisLuma) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> all;
    int w = 0, h = 0;
    ASSERT_EQ(small_bracket(2, all, w, h), "");
    // Luma of the third photograph.
    std::vector<uint8_t> luma(size_t(w) * h);
    const uint8_t* ph = all.data() + size_t(2) * w * h * 3;
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = uint8_t((54 * ph[3 * i] + 183 * ph[3 * i + 1] + 19 * ph[3 * i + 2]) >> 8);

    std::vector<uint8_t> box(luma.size()), open(luma.size()), edges(luma.size());
    std::vector<uint8_t> ones(luma.size(), 1);
    ASSERT_EQ(wq_smooth_test(nullptr, 3, nullptr, w, h, nullptr, luma.data(), box.data()), h);
    ASSERT_EQ(wq_smooth_test2(nullptr, 20, w, h, luma.data(), ones.data(), open.data()), h);
    std::vector<uint8_t> pyr(pyram_len2(w, h));
    std::copy(luma.begin(), luma.end(), pyr.begin());
    ASSERT_EQ(wq_lapl_test(nullptr, 0, 0, w, h, 0, pyr.data(), edges.data()), h);
    save_look("experiment_luma", w, h, 1, luma.data());
    save_look("experiment_box_r3", w, h, 1, box.data());
    save_look("experiment_radial_r20", w, h, 1, open.data());
    save_look("experiment_lapl_edges", w, h, 1, edges.data());

    // The box mean keeps the mean level; every smoothing lowers the total
    // variation; stopping the rays at the edges keeps more of it than the
    // same radial mean without a mask.
    double mIn = 0, mBox = 0;
    for (size_t i = 0; i < luma.size(); ++i) {
        mIn += luma[i];
        mBox += box[i];
    }
    EXPECT_NEAR(mBox / luma.size(), mIn / luma.size(), 1.0);
    const long tvIn = total_variation(luma, w, h), tvBox = total_variation(box, w, h);
    const long tvOpen = total_variation(open, w, h), tvEdges = total_variation(edges, w, h);
    EXPECT_LT(tvBox, tvIn);
    EXPECT_LT(tvEdges, tvIn);
    EXPECT_GT(tvEdges, tvOpen + tvOpen / 4);
}

TEST(CombiTest, IdenticalPhotographsComeBackUnchanged) {
    std::vector<uint8_t> one;
    int w = 0, h = 0;
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> all;
    ASSERT_EQ(small_bracket(4, all, w, h), "");
    one.assign(all.begin() + size_t(w) * h * 3, all.begin() + size_t(w) * h * 6);
    std::vector<uint8_t> three;
    for (int k = 0; k < 3; ++k) three.insert(three.end(), one.begin(), one.end());

    std::vector<uint8_t> out(size_t(w) * h * 3, 0);
    ASSERT_EQ(
        wq_combi_test(nullptr, 4, 3, w, h, w * 3, 5.0f, 3, 8, nullptr, three.data(), out.data()),
        h);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], one[i], 1) << i;

    std::vector<uint8_t> out8(size_t(w) * h * 3, 0);
    ASSERT_EQ(wq_combi_test_newep(nullptr, nullptr, 3, w, h, w * 3, 5.0f, 0.0f, 3, 8, 8,
                                  three.data(), out8.data()),
              h);
    for (size_t i = 0; i < out8.size(); ++i) ASSERT_NEAR(out8[i], one[i], 1) << i;
    // 16-bit output of 8-bit photographs: samples times 256.
    std::vector<uint16_t> out16(size_t(w) * h * 3, 0);
    ASSERT_EQ(wq_combi_test_newep(nullptr, nullptr, 3, w, h, w * 3, 5.0f, 0.0f, 3, 8, 16,
                                  three.data(), out16.data()),
              h);
    for (size_t i = 0; i < out16.size(); ++i) ASSERT_NEAR(out16[i], one[i] * 256, 256) << i;
    // 16-bit photographs come back as they are.
    std::vector<uint16_t> three16(three.size());
    for (size_t i = 0; i < three.size(); ++i) three16[i] = uint16_t(three[i] * 257);
    ASSERT_EQ(wq_combi_test_newep(nullptr, nullptr, 3, w, h, w * 3, 5.0f, 0.0f, 3, 16, 16,
                                  three16.data(), out16.data()),
              h);
    for (size_t i = 0; i < out16.size(); ++i) ASSERT_NEAR(out16[i], one[i] * 257, 1) << i;
}

TEST(CombiTest, BadArguments) {
    std::vector<uint8_t> src(64 * 64 * 3 * 2, 0), out(64 * 64 * 3, 0);
    EXPECT_EQ(
        wq_combi_test(nullptr, 4, 2, 64, 64, 64 * 3, 5, 3, 16, nullptr, src.data(), out.data()),
        -2);
    EXPECT_EQ(
        wq_combi_test(nullptr, 4, 0, 64, 64, 64 * 3, 5, 3, 8, nullptr, src.data(), out.data()), -1);
    EXPECT_EQ(
        wq_combi_test(nullptr, 4, 2, 64, 64, 64 * 3 - 1, 5, 3, 8, nullptr, src.data(), out.data()),
        -1);
    EXPECT_EQ(wq_combi_test_newep(nullptr, nullptr, 2, 64, 64, 64 * 3, 5, 0, 3, 16, 8, src.data(),
                                  out.data()),
              -2);
    EXPECT_EQ(wq_combi_test_newep(nullptr, nullptr, 2, 64, 64, 64 * 3, 5, 0, 3, 8, 12, src.data(),
                                  out.data()),
              -2);
    EXPECT_EQ(wq_combi_test_newep(nullptr, nullptr, 2, 64, 64, 64 * 3, 5, 0, 3, 8, 8, nullptr,
                                  out.data()),
              -1);
    // Too small for the Laplacian test: its code comes back, output untouched.
    std::vector<uint8_t> tiny(20 * 20 * 3 * 2, 9), tinyOut(20 * 20 * 3, 7);
    EXPECT_EQ(wq_combi_test_newep(nullptr, nullptr, 2, 20, 20, 60, 5, 0, 3, 8, 8, tiny.data(),
                                  tinyOut.data()),
              -1);
    for (uint8_t v : tinyOut) ASSERT_EQ(v, 7);
}

double mean_saturation(const std::vector<uint8_t>& px) {
    double s = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
        const int mx = std::max(px[i], std::max(px[i + 1], px[i + 2]));
        const int mn = std::min(px[i], std::min(px[i + 1], px[i + 2]));
        s += mx - mn;
    }
    return s / double(px.size() / 3);
}

TEST(CombiTest, StLouisBracket) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(small_bracket(2, src, w, h), "");
    std::vector<uint8_t> plain(size_t(w) * h * 3), vivid(size_t(w) * h * 3), multi;
    ASSERT_EQ(wq_combi_test_newep(nullptr, nullptr, 4, w, h, w * 3, 5.0f, 0.0f, 3, 8, 8, src.data(),
                                  plain.data()),
              h);
    ASSERT_EQ(wq_combi_test_newep(nullptr, nullptr, 4, w, h, w * 3, 5.0f, 5.0f, 3, 8, 8, src.data(),
                                  vivid.data()),
              h);
    save_look("experiment_newep", w, h, 3, plain.data());
    save_look("experiment_newep_saturated", w, h, 3, vivid.data());
    EXPECT_GT(mean_saturation(vivid), mean_saturation(plain) * 1.1);

    // The multi-scale combination is slow at large radii: a quarter of the
    // decoded size.
    std::vector<uint8_t> small;
    int sw = 0, sh = 0;
    ASSERT_EQ(small_bracket(4, small, sw, sh), "");
    multi.assign(size_t(sw) * sh * 3, 0);
    ASSERT_EQ(wq_combi_test(nullptr, 4, 4, sw, sh, sw * 3, 5.0f, 3, 8, nullptr, small.data(),
                            multi.data()),
              sh);
    save_look("experiment_multiscale", sw, sh, 3, multi.data());

    // Both results show the well-exposed parts of the set without clipping
    // most of them, unlike the darkest and brightest photographs.
    const auto e = fusiontest::measure(src.data(), 4, w, h, 8, plain.data(), w * 3, 8);
    const auto dark = fusiontest::measure(src.data(), 4, w, h, 8, src.data(), w * 3, 8);
    const auto bright =
        fusiontest::measure(src.data(), 4, w, h, 8, src.data() + size_t(3) * w * h * 3, w * 3, 8);
    ASSERT_GT(e.wellSomewhere, 0);
    EXPECT_LT(e.clipped, e.wellSomewhere / 20);
    EXPECT_LT(e.clipped, dark.clipped);
    EXPECT_LT(e.clipped, bright.clipped);
    const auto m = fusiontest::measure(small.data(), 4, sw, sh, 8, multi.data(), sw * 3, 8);
    EXPECT_LT(m.clipped, m.wellSomewhere / 20);
}

}  // namespace
