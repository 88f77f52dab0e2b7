// A known-radiance scene photographed three times through a 2.2 response,
// with an object that sits elsewhere in the middle photograph: the ghost
// detection finds both places, and the deghosting blend puts the middle
// photograph's radiance back inside the mask and leaves the rest alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "merge_scene.h"
#include "wq_deghost.h"
#include "wq_deghost_pyramid.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_merge.h"

namespace {

constexpr int W = 384, H = 256;
// A large object: the blend mixes the coarsest pyramid levels over a good
// part of the picture, so only a ghost of this size gets the chosen
// photograph's radiance in full.
constexpr int OBJ = 128;                   // object side
constexpr int AX = 24, BX = 232, OY = 64;  // object at A in photographs 0, 2, at B in 1
// The middle exposure holds the whole scene without clipping, so that its
// radiance is defined everywhere the blend may take it.
const std::vector<float> kTimes = {0.03125f, 0.125f, 0.5f};
constexpr int kChosen = 1;

bool in_square(int x, int y, int x0, int y0, int margin) {
    return x >= x0 - margin && x < x0 + OBJ + margin && y >= y0 - margin && y < y0 + OBJ + margin;
}

struct Bracket {
    mergetest::Scene scene{W, H, 6.0};
    std::vector<uint8_t> photos;  // the three photographs, one after another

    Bracket() {
        for (size_t k = 0; k < kTimes.size(); ++k) {
            mergetest::Scene s = scene;
            const int ox = k == size_t(kChosen) ? BX : AX;
            for (int y = OY; y < OY + OBJ; ++y)
                for (int x = ox; x < ox + OBJ; ++x) {
                    float* p = &s.rgb[(size_t(y) * W + x) * 3];
                    p[0] = 3.0f, p[1] = 1.0f, p[2] = 0.6f;
                }
            const auto one = mergetest::render<uint8_t>(s, {kTimes[k]}, 8);
            photos.insert(photos.end(), one.begin(), one.end());
        }
    }
    const uint8_t* photo(int k) const { return photos.data() + size_t(k) * W * H * 3; }
};

bool bit(const std::vector<uint8_t>& m, int64_t i) {
    return m[i >> 3] & (0x80 >> (i & 7));
}

std::vector<uint8_t> detect(const Bracket& b, float strength) {
    float params[60] = {};
    params[0] = strength;
    std::vector<float> times = kTimes;
    std::vector<uint8_t> mask(W * H / 8 + 1, 0);
    EXPECT_EQ(wq_ghost_detect(params, 3, W, H, 3, 8, -1.0f, 0, times.data(), b.photos.data(),
                              mask.data()),
              W * H);
    return mask;
}

TEST(DeghostScene, DetectionFindsBothPlacesOfTheMovingObject) {
    const Bracket b;
    const std::vector<uint8_t> mask = detect(b, 60);
    int inside = 0, insideSet = 0, outside = 0, outsideSet = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool set = bit(mask, int64_t(y) * W + x);
            if (in_square(x, y, AX, OY, 0) || in_square(x, y, BX, OY, 0)) {
                ++inside;
                insideSet += set;
            } else if (!in_square(x, y, AX, OY, 12) && !in_square(x, y, BX, OY, 12)) {
                ++outside;
                outsideSet += set;
            }
        }
    const double hit = double(insideSet) / inside, falseRate = double(outsideSet) / outside;
    printf(
        "ghost detection: %.1f %% of the object's pixels flagged, %.2f %% of the pixels "
        "12 px or more away from it\n",
        100 * hit, 100 * falseRate);
    EXPECT_GE(hit, 0.80);
    EXPECT_LE(falseRate, 0.05);
}

// Radiance at the working scale that photograph k shows at sample v.
float photo_radiance(int v, float t) {
    return std::pow(v / 256.0f, 2.2f) / t * 256.0f;
}

TEST(DeghostScene, BlendShowsTheChosenPhotographInsideTheMask) {
    const Bracket b;
    const std::vector<uint8_t> mask = detect(b, 60);

    // Merge the bracket (ghosted), then blend with one mask plane assigned to
    // the middle photograph.
    std::vector<float> lut(256), times = kTimes;
    std::vector<uint8_t> merged(size_t(4) * W * H);
    HdrMergeStats mstats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, W, H, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           b.photos.data(), &mstats, merged.data()),
              H);

    const int n = 2;
    float params[60] = {};
    // The narrow transition (radius 10) and one pyramid level less, so that
    // the weights reach full strength inside an object of this size at
    // every level.
    params[1] = 1;
    const int lg = int(std::log2(double(std::min(W, H))));
    const int64_t pyrSize = tv::deghost_pyramid_pixels(W, H, lg - 1);
    std::vector<uint8_t> data(size_t(W) * H * 3 + merged.size());
    std::memcpy(data.data(), b.photo(kChosen), size_t(W) * H * 3);
    std::memcpy(data.data() + size_t(W) * H * 3, merged.data(), merged.size());
    std::vector<uint8_t> out(size_t(pyrSize) * 3 * 2);
    const float exposures[1] = {kTimes[kChosen]};
    HdrMergeStats st{};
    optimParam opt{};
    ASSERT_EQ(wq_deghost(nullptr, params, n, W, H, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0,
                         exposures, data.data(), nullptr, mask.data(), &st, out.data()),
              3 * W * H);

    // Inside: the masked pixels of the central half of each place of the
    // object, where the mask
    // is wide at every pyramid level (nearer its edges the coarse levels
    // still mix in some of the merge). Outside: 48 pixels or more from every
    // masked pixel.
    auto masked_within = [&](int x, int y, int r, bool want) {
        for (int yy = std::max(0, y - r); yy <= std::min(H - 1, y + r); ++yy)
            for (int xx = std::max(0, x - r); xx <= std::min(W - 1, x + r); ++xx)
                if (bit(mask, int64_t(yy) * W + xx) != want) return false;
        return true;
    };
    auto lum = [](const std::vector<uint8_t>& img, int x, int y) {
        return 0.2 * mergetest::rgbe_value(img, W, x, y, 0) +
               0.7 * mergetest::rgbe_value(img, W, x, y, 1) +
               0.1 * mergetest::rgbe_value(img, W, x, y, 2);
    };
    double worstIn = 0, worstOut = 0;
    int nIn = 0, nOut = 0, nDeep = 0, deepWithin = 0;
    for (int y = 0; y < H; y += 2)
        for (int x = 0; x < W; x += 2) {
            const double lumOut = lum(out, x, y);
            const uint8_t* p = b.photo(kChosen) + (size_t(y) * W + x) * 3;
            const double lumPhoto = 0.2 * photo_radiance(p[0], kTimes[kChosen]) / 256 +
                                    0.7 * photo_radiance(p[1], kTimes[kChosen]) / 256 +
                                    0.1 * photo_radiance(p[2], kTimes[kChosen]) / 256;
            const double err = std::fabs(lumOut / lumPhoto - 1);
            if ((in_square(x, y, AX, OY, -OBJ / 4) || in_square(x, y, BX, OY, -OBJ / 4)) &&
                masked_within(x, y, 0, true)) {
                worstIn = std::max(worstIn, err);
                ++nIn;
            }
            if (masked_within(x, y, 24, true)) {
                ++nDeep;
                deepWithin += err < 0.05;
            } else if (masked_within(x, y, 48, false)) {
                worstOut = std::max(worstOut, std::fabs(lumOut / lum(merged, x, y) - 1));
                ++nOut;
            }
        }
    printf(
        "deghosting blend: worst luminance error %.2f %% at the object's centres (%d pixels), "
        "%.1f %% of the pixels 24 px inside the mask within 5 %%, worst %.2f %% 48 px outside "
        "(%d pixels)\n",
        100 * worstIn, nIn, 100.0 * deepWithin / std::max(nDeep, 1), 100 * worstOut, nOut);
    EXPECT_GT(nIn, 1000);
    EXPECT_GT(nOut, 1000);
    EXPECT_LT(worstIn, 0.06);
    EXPECT_LT(worstOut, 0.03);
}

TEST(DeghostScene, HdrBaseAloneAndFlatBase) {
    // The merge passed through the pyramids alone comes back within the
    // precision of the 15-bit working values; the statistics are its own.
    const Bracket b;
    std::vector<float> lut(256), times = kTimes;
    std::vector<uint8_t> merged(size_t(4) * W * H);
    HdrMergeStats ms{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, W, H, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           b.photos.data(), &ms, merged.data()),
              H);
    float params[60] = {};
    const int64_t pyrSize = tv::deghost_pyramid_pixels(W, H, 8);
    std::vector<uint8_t> data = merged, out(size_t(pyrSize) * 6);
    HdrMergeStats st{};
    const optimParam opt{};
    ASSERT_EQ(wq_deghost(nullptr, params, 1, W, H, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0,
                         nullptr, data.data(), nullptr, nullptr, &st, out.data()),
              3 * W * H);
    double worst = 0;
    for (int y = 0; y < H; y += 3)
        for (int x = 0; x < W; x += 3) {
            const double ref = mergetest::rgbe_value(merged, W, x, y, 1);
            if (ref <= 0) continue;
            worst = std::max(worst, std::fabs(mergetest::rgbe_value(out, W, x, y, 1) / ref - 1));
        }
    EXPECT_LT(worst, 0.03);
    EXPECT_GT(st.maxLum, st.minLum);

    // A flat base has no range to normalise to: it comes back unchanged.
    std::vector<uint8_t> flat(size_t(4) * W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* row = flat.data() + 4 * size_t(W) * y;
            row[x] = row[W + x] = row[2 * W + x] = 128;
            row[3 * W + x] = 130;
        }
    std::vector<uint8_t> photo(size_t(W) * H * 3, 100), both = photo;
    both.insert(both.end(), flat.begin(), flat.end());
    std::vector<uint8_t> mask(size_t(W) * H / 8 + 1, 0xFF);
    const float t[1] = {1.0f};
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(wq_deghost(nullptr, params, 2, W, H, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0, t,
                         both.data(), nullptr, mask.data(), &st, out.data()),
              3 * W * H);
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), out.begin()));
}

// The blend keeps level 0 of its result inside the output buffer when that
// buffer has room to spare, and in memory of its own when not: the bytes
// are the same either way, and so are the statistics.
TEST(DeghostScene, OutputBufferRoomToSpareGivesTheSameBytes) {
    const Bracket b;
    const std::vector<uint8_t> mask = detect(b, 60);
    std::vector<float> lut(256), times = kTimes;
    const size_t photoBytes = size_t(W) * H * 3;
    std::vector<uint8_t> data(photoBytes + size_t(4) * W * H);
    HdrMergeStats mstats{};
    ASSERT_EQ(wq_hdr_merge(nullptr, 0, 3, W, H, 3, -1.0f, 8, 0, lut.data(), times.data(),
                           b.photos.data(), &mstats, data.data() + photoBytes),
              H);
    std::copy_n(b.photo(kChosen), photoBytes, data.begin());
    const std::vector<uint8_t> input = data;
    const float exposures[1] = {kTimes[kChosen]};
    const optimParam opt{};
    const float params[60] = {};
    const int lg = int(std::log2(double(std::min(W, H))));
    // n 2: the middle photograph into the merge; n 1: the merge alone.
    auto blend = [&](int n, int64_t pyrSize, HdrMergeStats& st) {
        std::vector<uint8_t> out(size_t(pyrSize) * 6, 0x5a);
        uint8_t* images = n == 2 ? data.data() : data.data() + photoBytes;
        EXPECT_EQ(wq_deghost(nullptr, params, n, W, H, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0,
                             exposures, images, nullptr, mask.data(), &st, out.data()),
                  3 * W * H);
        EXPECT_EQ(data, input);
        out.resize(size_t(4) * W * H);
        return out;
    };
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        HdrMergeStats exactStats{}, roomStats{};
        const std::vector<uint8_t> exact =
            blend(n, tv::deghost_pyramid_pixels(W, H, lg - 1), exactStats);
        const std::vector<uint8_t> room = blend(n, int64_t(3) * W * H, roomStats);
        EXPECT_EQ(exact, room);
        EXPECT_EQ(std::memcmp(&exactStats, &roomStats, sizeof exactStats), 0);
    }
}

}  // namespace
