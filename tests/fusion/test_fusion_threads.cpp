// "Fusion/Natural" and "Fusion/Interior" give the same bytes whatever the
// thread count, on the St. Louis bracket at an eighth of its size. The hashes are those of
// the single-thread output the fusion gave before its pyramid levels and
// blends were split over threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fusion_test_util.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_fusion_driver.h"
#include "wq_preview.h"
#include "wq_settings.h"

namespace {

uint64_t fnv1a(const void* data, size_t size) {
    uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct Case {
    int method, inBits, outBits, panorama;
    float sharpness;  // slot 8
    uint64_t hash;
};

uint64_t fuse_hash(const std::vector<uint8_t>& photos8, int w, int h, const Case& c, int threads) {
    const int n = 4;
    const DimParam d = make_dim_param(w, h, 3, c.inBits, c.outBits, 0, 3 * w);
    TmParam p;
    def_param(c.method, p.slot);
    p.slot[8] = c.sharpness;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    std::vector<int32_t> fixed(n, -1);
    std::vector<uint16_t> work(size_t(pyram_len2(w, h)) * 3 + 1, 0x5a5a);
    int r;
    if (c.inBits == 8) {
        std::vector<uint8_t> src = photos8;
        r = wq_fusion5(nullptr, &p, nullptr, n, 16, 16, o, d, c.panorama, nullptr, src.data(),
                       fixed.data(), nullptr, 0, work.data());
    } else {
        std::vector<uint16_t> src(photos8.size());
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = uint16_t(photos8[i] * 257 ^ (i * 37 & 0x7f));
        r = wq_fusion5(nullptr, &p, nullptr, n, 16, 16, o, d, c.panorama, nullptr, src.data(),
                       fixed.data(), nullptr, 0, work.data());
    }
    EXPECT_EQ(r, 1);
    return fnv1a(work.data(), size_t(h) * d.outRowLength * (c.outBits / 8));
}

}  // namespace

TEST(FusionThreads, NaturalAndInteriorGiveTheSingleThreadBytes) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(fusiontest::read_stlouis_bracket(src, w, h), "");
    const Case cases[] = {
        {10, 8, 8, 0, 0.0f, 0x2bb0846f0617fc24ull},  {10, 16, 16, 0, 0.0f, 0x91a6a7135dd76a58ull},
        {10, 8, 16, 1, 0.0f, 0x3bb1451f2fb6bdc5ull}, {10, 8, 8, 0, 7.0f, 0x5f9cb01678f99515ull},
        {15, 8, 8, 0, 0.0f, 0xa336b2db6ff7bcc8ull},
    };
    for (int threads : {1, 2, 3, 8})
        for (const Case& c : cases)
            EXPECT_EQ(fuse_hash(src, w, h, c, threads), c.hash)
                << "method " << c.method << " in " << c.inBits << " out " << c.outBits
                << " panorama " << c.panorama << " sharpness " << c.sharpness << " threads "
                << threads;
    // Threads that cannot be started leave their bands to the calling thread.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    EXPECT_EQ(fuse_hash(src, w, h, cases[0], 8), cases[0].hash);
    EXPECT_EQ(fuse_hash(src, w, h, cases[4], 8), cases[4].hash);
}
