// The alignment on synthetic scenes warped by known transforms.
//
// Features are whole pixels, so an estimate is trusted to kTolerance pixels
// at the frame's corners.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "align_scene.h"
#include "wq_align.h"
#include "wq_features.h"
#include "wq_matching.h"
#include "wq_transform.h"

namespace {

using namespace aligntest;

constexpr double kTolerance = 1.0;

struct Features {
    std::vector<int> x, y, s;
    std::vector<float> d;
    int count = 0;
};

Features detect(const std::vector<uint8_t>& rgb, int w, int h) {
    std::vector<unsigned char> grey(size_t(w) * h);
    EXPECT_EQ(greyscale(w, h, 3, 8, 0, rgb.data(), grey.data()), h);
    Features f;
    f.x.resize(1310), f.y.resize(1310), f.s.resize(1310), f.d.resize(1310 * 64);
    f.count = wqdetect(1, w, h, 1309, 0, 0, grey.data(), nullptr, f.x.data(), f.y.data(),
                       f.s.data(), f.d.data());
    return f;
}

struct Matches {
    std::vector<int> x1, y1, x2, y2;
    std::vector<float> d;
    int k = 0;
};

Matches match(const Features& a, const Features& b, int budget, int shift) {
    Matches m;
    m.x1.resize(size_t(budget)), m.y1.resize(size_t(budget)), m.x2.resize(size_t(budget));
    m.y2.resize(size_t(budget)), m.d.resize(size_t(budget));
    m.k = find_paires(budget, shift, shift, a.count, a.x.data(), a.y.data(), a.s.data(),
                      a.d.data(), b.count, b.x.data(), b.y.data(), b.s.data(), b.d.data(),
                      m.x1.data(), m.y1.data(), m.x2.data(), m.y2.data(), m.d.data());
    return m;
}

struct WarpCase {
    const char* name;
    float S[8];
    float gain;
};

class Estimate : public ::testing::TestWithParam<WarpCase> {};

TEST_P(Estimate, RecoversTheInverseOfTheWarp) {
    const WarpCase& c = GetParam();
    const int w = 480, h = 360;
    const auto A = blob_scene(w, h);
    const auto B = expose(warp(A, w, h, 3, c.S), c.gain);
    const Features fa = detect(A, w, h), fb = detect(B, w, h);
    ASSERT_GT(fa.count, 100);
    ASSERT_GT(fb.count, 100);
    MAX_MATCHES_OPTIMIZED = 200;
    const Matches m = match(fa, fb, 200, 40);
    ASSERT_GT(m.k, 40);
    srand(0);
    float E[8];
    int unreliable = 0;
    std::vector<AlignPhotoRecord> rec(2, AlignPhotoRecord{});
    const float err = find_at9(w, h, m.k, m.x1.data(), m.y1.data(), m.x2.data(), 128.0f,
                               m.y2.data(), m.d.data(), E, nullptr, rec.data(), 1, 2, 0, nullptr,
                               &unreliable);
    EXPECT_GE(err, 0.0f);
    EXPECT_EQ(unreliable, 0);
    EXPECT_LT(corner_error(E, c.S, w, h), kTolerance) << E[0] << " " << E[1] << " " << E[2] << " "
                                                << E[3] << " " << E[4] << " " << E[5] << " "
                                                << E[6] << " " << E[7];
    srand(0);
    float A6[6];
    EXPECT_GT(find_at7(w, h, m.k, m.x1.data(), m.y1.data(), m.x2.data(), m.y2.data(),
                       m.d.data(), A6),
              0);
    if (c.S[6] == 0 && c.S[7] == 0) {
        const float A8[8] = {A6[0], A6[1], A6[2], A6[3], A6[4], A6[5], 0, 0};
        EXPECT_LT(corner_error(A8, c.S, w, h), kTolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Warps, Estimate,
    ::testing::Values(WarpCase{"shift", {1, 0, 7.5f, 0, 1, -4.25f, 0, 0}, 0.5f},
                      WarpCase{"affine", {0.995f, 0.02f, 5, -0.015f, 1.01f, 3, 0, 0}, 0.6f},
                      WarpCase{"perspective", {1.0f, 0.01f, 4, 0.005f, 1.0f, -3, 2.0f, -1.5f},
                               0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
