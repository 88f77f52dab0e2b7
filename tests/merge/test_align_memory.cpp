// The alignment under limits on the address space, in a program of its
// own: the limits count from what the process holds, and the other tests'
// buffers, freed but kept by the allocator, would leave room enough.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "align_scene.h"
#include "test_support.h"
#include "wq_align.h"

namespace {

using namespace aligntest;

// Three exposures of one scene, two of them warped.
struct SyntheticSet {
    static constexpr int w = 480, h = 360, n = 3;
    const float S1[8] = {1, 0.01f, 6.5f, -0.008f, 1, -4, 0, 0};
    const float S2[8] = {0.995f, -0.01f, -5, 0.01f, 1.004f, 7.25f, 1.5f, 1.0f};
    const float gains[3] = {0.5f, 1.0f, 0.3f};  // buffer order: dark, bright, darkest
    std::vector<uint8_t> scene, buf8;
    SyntheticSet() {
        scene = blob_scene(w, h);
        const auto b = expose(warp(scene, w, h, 3, S1), gains[0]);
        const auto c = expose(warp(scene, w, h, 3, S2), gains[2]);
        buf8.insert(buf8.end(), b.begin(), b.end());
        buf8.insert(buf8.end(), scene.begin(), scene.end());
        buf8.insert(buf8.end(), c.begin(), c.end());
    }
    std::vector<uint16_t> buf16() const {
        std::vector<uint16_t> out(buf8.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(buf8[i] * 257);
        return out;
    }
};

}  // namespace

// Under every limit on the address space the alignment either gives the
// bytes and size it gives without a limit, or answers -4: an estimate or a
// crop fit that ran out of memory must not stand in as the identity or the
// unfitted crop (the photographs would be merged unaligned, or cropped
// otherwise, with nothing said). Both kinds of transform.
TEST(AlignSet, EveryLimitGivesTheUnlimitedBytesOrMinus4) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    const SyntheticSet set;
    const int w = set.w, h = set.h;
    for (const int perspective : {1, 0}) {
        SCOPED_TRACE(perspective ? "perspective" : "affine");
        std::vector<uint8_t> unlimited = set.buf8;
        int unlimitedIo[2] = {0, 0};
        ASSERT_GT(rt_align(1, w / 10, h / 10, perspective, 3, w, h, 3, 8, unlimitedIo,
                           unlimited.data(), nullptr),
                  0);
        unlimited.resize(size_t(unlimitedIo[0]) * unlimitedIo[1] * 3 * 3);
        std::map<int, int> seen;
        int successesInARow = 0;
        // Steps of 32 KiB: the matching's lists are small, and a failure
        // among them only shows within a narrow band.
        for (int64_t room = 0; room <= int64_t(16) << 20 && successesInARow < 16;
             room += 32 << 10) {
            std::vector<uint8_t> buf = set.buf8;
            const int answer = tvtest::run_with_room(room, [&] {
                int io[2] = {0, 0};
                const int r = rt_align(1, w / 10, h / 10, perspective, 3, w, h, 3, 8, io,
                                       buf.data(), nullptr);
                if (r == -4) return 1;
                if (r < 0) return 3;
                const bool same = io[0] == unlimitedIo[0] && io[1] == unlimitedIo[1] &&
                                  std::memcmp(buf.data(), unlimited.data(), unlimited.size()) == 0;
                return same ? 0 : 2;
            });
            ASSERT_GE(answer, 0) << "room " << room;
            EXPECT_LE(answer, 1) << "room " << room << (answer == 2 ? ": other bytes" : ": failed");
            ++seen[answer];
            successesInARow = answer == 0 ? successesInARow + 1 : 0;
        }
        EXPECT_GT(seen[0], 0);
        EXPECT_GT(seen[1], 0);
    }
}
