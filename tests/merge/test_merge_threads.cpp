// The heavy merge steps give the same bytes whatever the thread count: the
// merge, the ghost detection, the deghosting blend (HDR and 8-bit input)
// and the alignment, on downsized real brackets. The hashes are those of
// the single-thread output the steps gave before they were split over
// threads; a change of any byte at any thread count fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_deghost.h"
#include "wq_deghost_pyramid.h"
#include "wq_expo.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_merge.h"

namespace {

namespace fs = std::filesystem;

const int kThreadCounts[] = {1, 2, 3, 8};

// Sets the thread count of the merge, the detection and the blend for one
// scope and restores one thread after it.
class ThreadScope {
  public:
    explicit ThreadScope(int threads) {
        wq_hdr_merge_set_threads(threads);
        wq_ghost_detect_set_threads(threads);
        wq_deghost_set_threads(threads);
    }
    ~ThreadScope() {
        wq_hdr_merge_set_threads(1);
        wq_ghost_detect_set_threads(1);
        wq_deghost_set_threads(1);
    }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

uint64_t fnv1a(const void* data, size_t size, uint64_t h = 14695981039346656037ull) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

template <typename V>
uint64_t hash_of(const V& v, uint64_t h = 14695981039346656037ull) {
    return fnv1a(v.data(), v.size() * sizeof(v[0]), h);
}

struct Bracket {
    std::vector<uint8_t> src;
    int w = 0, h = 0, n = 0;
    std::vector<float> times;
};

Bracket venice() {
    Bracket b;
    b.n = 3;
    b.times = {1.0f / 320, 1.0f / 80, 1.0f / 20};
    EXPECT_EQ(tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
                                     {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"}, 2, b.src,
                                     b.w, b.h),
              "");
    return b;
}

Bracket stlouis(int denom) {
    Bracket b;
    b.n = 4;
    for (float ev : {-4.72f, -1.82f, 1.18f, 4.09f}) b.times.push_back(std::exp2(ev));
    EXPECT_EQ(
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "stlouis_arch",
                               {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                                "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
                               denom, b.src, b.w, b.h),
        "");
    return b;
}

std::vector<uint16_t> widen16(const std::vector<uint8_t>& v) {
    std::vector<uint16_t> o(v.size());
    // Low bytes that vary, so that a 16-bit path that dropped them would show.
    for (size_t i = 0; i < v.size(); ++i) o[i] = uint16_t(v[i] * 257 ^ (i * 37 & 0x7f));
    return o;
}

uint64_t merge_hash(const Bracket& b, int bps, int mode) {
    std::vector<float> lut(size_t(1) << bps), times = b.times;
    std::vector<uint8_t> out(size_t(4) * b.w * b.h, 0xa5);
    HdrMergeStats stats{};
    int r;
    if (bps == 8) {
        r = wq_hdr_merge(nullptr, mode, b.n, b.w, b.h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                         b.src.data(), &stats, out.data());
    } else {
        const std::vector<uint16_t> s16 = widen16(b.src);
        r = wq_hdr_merge(nullptr, mode, b.n, b.w, b.h, 3, -1.0f, 16, 0, lut.data(), times.data(),
                         s16.data(), &stats, out.data());
    }
    EXPECT_EQ(r, b.h);
    return fnv1a(&stats, sizeof stats, hash_of(out));
}

std::vector<uint8_t> ghost_mask(const Bracket& b, float strength, int bps) {
    float params[60] = {};
    params[0] = strength;
    std::vector<float> times = b.times;
    const int64_t npix = int64_t(b.w) * b.h;
    std::vector<uint8_t> mask(size_t(npix / 8 + 1), 0);
    int r;
    if (bps == 8) {
        r = wq_ghost_detect(params, b.n, b.w, b.h, 3, 8, -1.0f, 0, times.data(), b.src.data(),
                            mask.data());
    } else {
        const std::vector<uint16_t> s16 = widen16(b.src);
        r = wq_ghost_detect(params, b.n, b.w, b.h, 3, 16, -1.0f, 1, times.data(), s16.data(),
                            mask.data());
    }
    EXPECT_EQ(r, int((npix + 7) & ~int64_t(7)));
    return mask;
}

// The middle photograph blended into the merge where the mask is set.
uint64_t deghost_hdr_hash(const Bracket& b, const std::vector<uint8_t>& mask, bool wide) {
    const int64_t npix = int64_t(b.w) * b.h;
    std::vector<float> lut(256), times = b.times;
    std::vector<uint8_t> merged(size_t(4 * npix));
    HdrMergeStats mstats{};
    EXPECT_EQ(wq_hdr_merge(nullptr, 0, b.n, b.w, b.h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           b.src.data(), &mstats, merged.data()),
              b.h);
    const int chosen = 1;
    const int lg = int(std::log2(double(std::min(b.w, b.h))));
    const int64_t pyrSize = tv::deghost_pyramid_pixels(b.w, b.h, lg - 1);
    std::vector<uint8_t> data(size_t(npix * 3) + merged.size());
    std::memcpy(data.data(), b.src.data() + size_t(chosen) * size_t(npix) * 3, size_t(npix * 3));
    std::memcpy(data.data() + npix * 3, merged.data(), merged.size());
    std::vector<uint8_t> out(size_t(pyrSize) * 6, 0x5a);
    const float exposure[1] = {b.times[chosen]};
    float params[60] = {};
    params[0] = wide ? 1.0f : 0.0f;
    HdrMergeStats st{};
    const optimParam opt{};
    EXPECT_EQ(wq_deghost(nullptr, params, 2, b.w, b.h, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0,
                         exposure, data.data(), nullptr, mask.data(), &st, out.data()),
              int(3 * npix));
    out.resize(size_t(4 * npix));
    return fnv1a(&st, sizeof st, hash_of(out));
}

// Every photograph blended into the brightest one (the base) through the
// mask planes, 8-bit in and out, with a wrapped panorama edge.
uint64_t deghost_ldr_hash(const Bracket& b, const std::vector<uint8_t>& mask) {
    const int64_t npix = int64_t(b.w) * b.h;
    const int n = b.n;  // n - 1 photographs and the base
    const int lg = int(std::log2(double(std::min(b.w, b.h))));
    const int64_t pyrSize = tv::deghost_pyramid_pixels(b.w, b.h, lg - 1);
    std::vector<uint8_t> data(b.src);
    // Planes: photograph k gets the mask's pixels whose index modulo n - 1 is k.
    std::vector<uint8_t> planes(size_t((int64_t(n - 1) * npix) / 8 + 1), 0);
    for (int64_t i = 0; i < npix; ++i) {
        if (!(mask[size_t(i >> 3)] & (0x80 >> (i & 7)))) continue;
        const int64_t bit = int64_t(i % (n - 1)) * npix + i;
        planes[size_t(bit >> 3)] |= uint8_t(0x80 >> (bit & 7));
    }
    std::vector<uint8_t> out(size_t(pyrSize) * 6, 0x5a);
    float params[60] = {};
    const optimParam opt{};
    EXPECT_EQ(wq_deghost(nullptr, params, n, b.w, b.h, 3 * b.w, opt, 1, 3, 8, 8, 8, 16, pyrSize, 1,
                         nullptr, data.data(), nullptr, planes.data(), nullptr, out.data()),
              int(3 * npix));
    out.resize(size_t(3 * npix));
    return hash_of(out);
}

}  // namespace

TEST(MergeThreads, MergeGivesTheSingleThreadBytes) {
    TV_REQUIRE_TESTDATA();
    const Bracket b = stlouis(4);
    ASSERT_GT(b.w, 0);
    const struct {
        int bps, mode;
        uint64_t hash;
    } cases[] = {{8, 0, 0xc2d4d4e867af61efull},
                 {16, 0, 0x9d6b5a5060032f2aull},
                 {8, 2, 0xd7e68108da86236dull}};
    for (int t : kThreadCounts) {
        ThreadScope scope(t);
        for (const auto& c : cases)
            EXPECT_EQ(merge_hash(b, c.bps, c.mode), c.hash)
                << "bps " << c.bps << " mode " << c.mode << " threads " << t;
    }
}

TEST(MergeThreads, GhostDetectionGivesTheSingleThreadBytes) {
    TV_REQUIRE_TESTDATA();
    const Bracket v = venice();
    const Bracket s = stlouis(4);
    ASSERT_GT(v.w, 0);
    ASSERT_GT(s.w, 0);
    for (int t : kThreadCounts) {
        ThreadScope scope(t);
        EXPECT_EQ(hash_of(ghost_mask(v, 150, 8)), 0x4ebbdd0a82f81adaull) << t;
        EXPECT_EQ(hash_of(ghost_mask(v, 40, 8)), 0xa5c615161c9158cbull) << t;
        EXPECT_EQ(hash_of(ghost_mask(s, 60, 16)), 0xab214d71c26f9a0bull) << t;
    }
}

TEST(MergeThreads, DeghostingBlendGivesTheSingleThreadBytes) {
    TV_REQUIRE_TESTDATA();
    const Bracket v = venice();
    ASSERT_GT(v.w, 0);
    const std::vector<uint8_t> mask = ghost_mask(v, 150, 8);
    for (int t : kThreadCounts) {
        ThreadScope scope(t);
        EXPECT_EQ(deghost_hdr_hash(v, mask, false), 0x4fe5cf70fd54b8f6ull) << t;
        EXPECT_EQ(deghost_hdr_hash(v, mask, true), 0xb85b75fb7e34d56full) << t;
        EXPECT_EQ(deghost_ldr_hash(v, mask), 0xb9548690a218b89full) << t;
    }
}

// Threads that cannot be started leave their bands to the calling thread.
TEST(MergeThreads, RefusedThreadsLeaveTheWorkToTheCaller) {
    TV_REQUIRE_TESTDATA();
    const Bracket v = venice();
    ASSERT_GT(v.w, 0);
    tvtest::StarterScope refuse(tvtest::refuse_start);
    ThreadScope scope(8);
    EXPECT_EQ(merge_hash(stlouis(4), 8, 0), 0xc2d4d4e867af61efull);
    const std::vector<uint8_t> mask = ghost_mask(v, 150, 8);
    EXPECT_EQ(hash_of(mask), 0x4ebbdd0a82f81adaull);
    EXPECT_EQ(deghost_hdr_hash(v, mask, false), 0x4fe5cf70fd54b8f6ull);
}

// The brightness codes and mean levels (histograms counted in bands on the
// threads) of full-size photographs, 8- and 16-bit, RGB and RGBA: the same
// for every thread count as on one thread.
TEST(MergeThreads, BrightnessCodesThreadCountChangesNothing) {
    TV_REQUIRE_TESTDATA();
    const Bracket b = stlouis(1);
    ASSERT_GT(b.w, 0);
    const std::vector<uint16_t> s16 = widen16(b.src);
    // The same pixels as RGBA (the fourth sample is ignored).
    std::vector<uint8_t> rgba(b.src.size() / 3 * 4);
    for (size_t i = 0, j = 0; i < b.src.size(); i += 3, j += 4) {
        rgba[j] = b.src[i], rgba[j + 1] = b.src[i + 1], rgba[j + 2] = b.src[i + 2];
        rgba[j + 3] = uint8_t(i);
    }
    struct Input {
        const void* src;
        int spp, bps;
    };
    const Input inputs[] = {{b.src.data(), 3, 8}, {s16.data(), 3, 16}, {rgba.data(), 4, 8}};
    for (const Input& in : inputs) {
        std::vector<int> codes1(size_t(b.n)), levels1(size_t(b.n));
        ASSERT_EQ(
            mediane_images(b.n, b.w, b.h, b.w * in.spp, in.spp, in.bps, in.src, codes1.data()),
            int(0.5 * b.w * b.h));
        ASSERT_EQ(mean_levels(b.n, b.w, b.h, b.w * in.spp, in.spp, in.bps, in.src, levels1.data()),
                  b.n);
        // Four different photographs give four different codes.
        EXPECT_NE(codes1[0], codes1[3]);
        for (int t : {2, 3, 8}) {
            std::vector<int> codes(size_t(b.n)), levels(size_t(b.n));
            tv::expo::mediane_images(t, b.n, b.w, b.h, b.w * in.spp, in.spp, in.bps, in.src,
                                     codes.data());
            tv::expo::mean_levels(t, b.n, b.w, b.h, b.w * in.spp, in.spp, in.bps, in.src,
                                  levels.data());
            EXPECT_EQ(codes, codes1) << "spp " << in.spp << " bps " << in.bps << " threads " << t;
            EXPECT_EQ(levels, levels1) << "spp " << in.spp << " bps " << in.bps << " threads " << t;
        }
    }
}
