// A real handheld bracket with moving laundry and water: ghost detection and
// the deghosting blend on a downscaled copy, with the mask and the
// deghosted merge written under build/visual for looking at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_deghost.h"
#include "wq_deghost_pyramid.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_merge.h"
#include "wq_rgbe.h"

namespace {

namespace fs = std::filesystem;

TEST(DeghostVenice, GhostMaskAndDeghostedMergeOfTheHandheldBracket) {
    TV_REQUIRE_TESTDATA();
    const fs::path dir = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const std::vector<float> exif = {1.0f / 320, 1.0f / 80, 1.0f / 20};
    const int chosen = 1;  // the middle exposure

    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(
        tvtest::decode_bracket(dir, {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"}, 2, src, w, h),
        "");
    const int64_t npix = int64_t(w) * h;

    // Detection with the photographs' own times.
    // A high strength: the frames are not aligned, and at the usual
    // strengths the shifted edges alone mark most of the picture.
    float params[60] = {};
    params[0] = 150;
    std::vector<float> times = exif;
    std::vector<uint8_t> mask(size_t(npix / 8 + 1), 0);
    ASSERT_EQ(
        wq_ghost_detect(params, 3, w, h, 3, 8, -1.0f, 0, times.data(), src.data(), mask.data()),
        int((npix + 7) & ~int64_t(7)));
    std::vector<uint8_t> maskImg(static_cast<size_t>(npix));
    int64_t flagged = 0;
    for (int64_t i = 0; i < npix; ++i) {
        const bool set = mask[i >> 3] & (0x80 >> (i & 7));
        maskImg[size_t(i)] = set ? 255 : 0;
        flagged += set;
    }
    const double rate = double(flagged) / double(npix);
    printf("venice %dx%d: %.1f %% of the pixels flagged as ghosts\n", w, h, 100 * rate);
    EXPECT_GT(rate, 0.005);
    EXPECT_LT(rate, 0.6);
    // The hanging laundry (left, upper half) moves most: it is flagged
    // more densely than the picture as a whole.
    int64_t laundry = 0, laundryFlagged = 0;
    for (int y = h / 9; y < h * 6 / 10; ++y)
        for (int x = w / 12; x < w * 3 / 10; ++x) {
            ++laundry;
            laundryFlagged += maskImg[size_t(int64_t(y) * w + x)] != 0;
        }
    const double laundryRate = double(laundryFlagged) / double(laundry);
    printf("venice: %.1f %% of the laundry's pixels flagged\n", 100 * laundryRate);
    EXPECT_GT(laundryRate, 1.5 * rate);

    // Merge, then blend the middle photograph into the mask.
    std::vector<float> lut(256);
    std::vector<uint8_t> merged(size_t(4 * npix));
    HdrMergeStats mstats{};
    times = exif;
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           src.data(), &mstats, merged.data()),
              h);
    const int lg = int(std::log2(double(std::min(w, h))));
    const int64_t pyrSize = tv::deghost_pyramid_pixels(w, h, lg - 1);
    std::vector<uint8_t> data(size_t(npix * 3) + merged.size());
    std::memcpy(data.data(), src.data() + size_t(chosen) * size_t(npix) * 3, size_t(npix * 3));
    std::memcpy(data.data() + npix * 3, merged.data(), merged.size());
    std::vector<uint8_t> out(size_t(pyrSize) * 6);
    const float exposure[1] = {exif[chosen]};
    HdrMergeStats st{};
    const optimParam opt{};
    ASSERT_EQ(wq_deghost(nullptr, params, 2, w, h, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0,
                         exposure, data.data(), nullptr, mask.data(), &st, out.data()),
              int(3 * npix));
    EXPECT_GT(st.maxLum, st.minLum);

    // Inside the mask the blend moved the merge towards the middle
    // photograph: its green radiance is nearer there than the merge's.
    int nearer = 0, counted = 0;
    for (int64_t i = 0; i < npix; i += 7) {
        if (!(mask[i >> 3] & (0x80 >> (i & 7)))) continue;
        const int x = int(i % w), y = int(i / w);
        const uint8_t g = src[size_t(chosen) * size_t(npix) * 3 + size_t(i) * 3 + 1];
        if (g < 20 || g > 235) continue;
        const double ref = std::pow(g / 256.0, 2.2) / exif[chosen];
        auto green = [&](const std::vector<uint8_t>& img) {
            const uint8_t* row = img.data() + 4 * int64_t(w) * y;
            const uint8_t e = row[3 * w + x];
            return e ? row[w + x] * std::ldexp(1.0, e - 136) : 0.0;
        };
        nearer += std::fabs(green(out) - ref) <= std::fabs(green(merged) - ref) + 0.02 * ref;
        ++counted;
    }
    printf(
        "venice: inside the mask %.1f %% of the sampled pixels are at least as near the "
        "middle photograph after the blend\n",
        100.0 * nearer / std::max(counted, 1));
    EXPECT_GT(counted, 100);
    EXPECT_GT(nearer, counted * 8 / 10);

    tvtest::TempDir tmp;
    std::vector<uint8_t> preview(size_t(npix * 3));
    ASSERT_EQ(convert_hdr_to_ldr8(w, h, 3, out.data(), preview.data(), exif[chosen]), h);
    std::vector<uint8_t> before(size_t(npix * 3));
    ASSERT_EQ(convert_hdr_to_ldr8(w, h, 3, merged.data(), before.data(), exif[chosen]), h);
    if (tvtest::have_tool("convert") && tvtest::have_tool("identify")) {
        const fs::path pngs[3] = {
            tvtest::save_png("deghost_venice_mask", w, h, 1, maskImg.data(), tmp),
            tvtest::save_png("deghost_venice_merged", w, h, 3, before.data(), tmp),
            tvtest::save_png("deghost_venice_deghosted", w, h, 3, preview.data(), tmp)};
        for (const fs::path& png : pngs) {
            ASSERT_FALSE(png.empty());
            const tvtest::ToolResult r =
                tvtest::run_tool({"identify", "-format", "%w %h", png.string()});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, std::to_string(w) + " " + std::to_string(h)) << png;
        }
    }
}

}  // namespace
