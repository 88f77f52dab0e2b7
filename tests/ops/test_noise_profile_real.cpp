// Noise profile on real low-ISO photographs, clean and with Gaussian noise of
// known sigma added: the measured noise scale follows the added sigma, and
// what the clean photographs measure is recorded against the default
// profile (46.48), which the photo noise reduction applies when nothing can
// be measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_noise.h"
#include "wq_noise_profile.h"

namespace {

float measure(const tvtest::Image8& im, double sigma) {
    std::vector<uint8_t> px = im.px;
    if (sigma > 0) {
        std::mt19937 rng(11);
        std::normal_distribution<double> g(0.0, sigma);
        for (uint8_t& v : px) v = uint8_t(std::lround(std::clamp(v + g(rng), 0.0, 255.0)));
    }
    NoiseReductionParams p;
    nr_def(&p);
    p.slot[0] = 1.0f;
    std::vector<unsigned char> scratch(size_t(auto_profile_scratch_size(im.width, im.height)));
    const int32_t r =
        auto_profile(im.width, im.height, im.width * 3, &p, scratch.data(), px.data());
    EXPECT_GT(r, 0);
    return r > 0 ? p.slot[0] : -1.0f;
}

TEST(NoiseProfileRealPhotos, FollowsAddedSigma) {
    TV_REQUIRE_TESTDATA();
    struct Photo {
        const char* path;
        int denom;
        float clean;  // the noise scale measured on the photograph as it is
    };
    // Clean low-ISO photographs measure at or near the floor of 15, except
    // the 450 x 600 landscape (1.7 times the default) and the 100 x 68
    // Canon thumbnail (more than 12 times): with six blocks, all textured,
    // the quietest blocks the profile averages are texture, not noise.
    const Photo photos[] = {
        {"brackets/venice_handheld_aeb/IMG_4209.jpg", 1, 24.17f},
        {"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 2, 24.97f},
        {"brackets/stlouis_arch/StLouisArchMultExpEV-1.82.jpeg", 2, 15.0f},
        {"jpeg/landscape_6.jpg", 1, 78.41f},
        {"jpeg/sony-alpha-6000.jpg", 1, 15.0f},
        {"jpeg/Canon_40D.jpg", 1, 574.8f},
    };
    const double sigmas[] = {0, 1, 2, 4, 8};
    for (const Photo& ph : photos) {
        SCOPED_TRACE(ph.path);
        tvtest::Image8 im;
        ASSERT_TRUE(tvtest::decode_jpeg(tvtest::shared_testdata() / ph.path, im, ph.denom));
        std::printf("%-56s %5dx%-5d", ph.path, im.width, im.height);
        float R[5];
        for (int k = 0; k < 5; ++k) {
            R[k] = measure(im, sigmas[k]);
            std::printf(" s%.0f:%7.2f", sigmas[k], R[k]);
        }
        std::printf("\n");
        EXPECT_NEAR(R[0], ph.clean, 0.03f * ph.clean);
        for (int k = 1; k < 5; ++k) EXPECT_GT(R[k], R[k - 1]) << "sigma " << sigmas[k];
        if (ph.clean > 100) continue;  // texture dominates: only the order is checked
        // Away from the floor the scale grows in proportion to sigma: doubling
        // the added noise from 4 to 8 adds about twice what 2 to 4 added.
        const double growth = (R[4] - R[3]) / (R[3] - R[2]);
        EXPECT_GT(growth, 1.5);
        EXPECT_LT(growth, 2.3);
    }
}

}  // namespace
