// "Average", "Fusion/Auto" and "Fusion/2 images" on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wq_fusion_average.h"
#include "wq_fusion_two.h"
#include "wq_settings.h"
#include "wq_types.h"

namespace {

// The stride counts samples, not bytes, and sets the output row length; 0 means packed rows of w *
// spp. Input rows are packed in either case. blueFirst is not an argument of make_dim_param, so it
// is set on the struct afterwards.
DimParam dim(int w, int h, int spp, int inBits, int outBits, int stride = 0, int blueFirst = 0) {
    DimParam d = make_dim_param(w, h, spp, inBits, outBits, w * spp, stride ? stride : w * spp);
    d.blueFirst = blueFirst;
    return d;
}

// Lays the photographs one after another, each with its samples interleaved. A photograph's colour
// list repeats over the channels, so {128} with spp 3 gives 128, 128, 128. The list must hold at
// least one value, because its size is the divisor of the remainder.
template <typename T>
std::vector<T> flat(int w, int h, int spp, const std::vector<std::vector<int>>& photos) {
    std::vector<T> v;
    for (const auto& px : photos)
        for (int p = 0; p < w * h; ++p)
            for (int c = 0; c < spp; ++c) v.push_back(static_cast<T>(px[c % px.size()]));
    return v;
}

TmParam zero_settings() {
    TmParam p{};
    return p;
}

// ---------------------------------------------------------------- Average

TEST(Average, MeansAndDepthConversions) {
    const TmParam p = zero_settings();
    struct Case {
        int inBits, outBits;
        std::vector<std::vector<int>> photos;
        std::vector<int> expect;
    };
    // The expected values fix where the rounding falls. 8 -> 8: (10 + 11 + 13) / 3 = 11.33 becomes
    // 11. 8 -> 16: the mean is cut to 11 before it is scaled, 11 x 256 = 2816; scaling the sum
    // first would give 2901. 16 -> 8 keeps the high byte, so 256 and 511 both become 1. 16 -> 16:
    // 1000.5 becomes 1000.
    const Case cases[] = {
        {8, 8, {{10, 20, 30}, {11, 21, 31}, {13, 23, 33}}, {11, 21, 31}},
        {8, 16, {{10, 20, 30}, {11, 21, 31}, {13, 23, 33}}, {2816, 5376, 7936}},
        {16, 8, {{65535, 256, 511}, {65535, 256, 511}}, {255, 1, 1}},
        {16, 16, {{1000, 2000, 3000}, {1001, 2001, 3001}}, {1000, 2000, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inBits << " -> " << c.outBits);
        const int n = int(c.photos.size());
        std::vector<uint16_t> out16(2 * 3 * 3, 0);
        std::vector<uint8_t> out8(2 * 3 * 3, 0);
        // Both buffers outlive the branches below, where the source vector is local, so the result
        // can still be compared after the source is gone.
        void* out =
            c.outBits == 8 ? static_cast<void*>(out8.data()) : static_cast<void*>(out16.data());
        int r;
        if (c.inBits == 8) {
            auto src = flat<uint8_t>(3, 2, 3, c.photos);
            r = moyenne(1, &p, nullptr, n, src.data(), out, dim(3, 2, 3, 8, c.outBits));
        } else {
            auto src = flat<uint16_t>(3, 2, 3, c.photos);
            r = moyenne(1, &p, nullptr, n, src.data(), out, dim(3, 2, 3, 16, c.outBits));
        }
        // Success is reported as the number of rows, here the height 2, not as zero.
        EXPECT_EQ(r, 2);
        for (int i = 0; i < 18; ++i)
            EXPECT_EQ(c.outBits == 8 ? out8[i] : out16[i], c.expect[i % 3]) << i;
    }
}

TEST(Average, IdenticalPhotographsGiveThatPhotographAndTheChannelFlagSwaps) {
    const TmParam p = zero_settings();
    std::vector<uint8_t> one(5 * 4 * 3);
    // The step 7 is odd, so the 60 samples all differ modulo 256, and a shifted pixel or a swapped
    // channel cannot pass unnoticed.
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> src;
    for (int k = 0; k < 4; ++k) src.insert(src.end(), one.begin(), one.end());
    std::vector<uint8_t> out(one.size());
    ASSERT_EQ(moyenne(2, &p, nullptr, 4, src.data(), out.data(), dim(5, 4, 3, 8, 8)), 4);
    EXPECT_EQ(out, one);
    // Padded rows and blue first.
    std::vector<uint8_t> padded(4 * 16, 0xEE);
    // Five pixels take 15 samples and the row length is 16, which leaves one padding sample per
    // row. It must keep the 0xEE fill, since a caller may own what lies between the rows.
    ASSERT_EQ(moyenne(1, &p, nullptr, 4, src.data(), padded.data(), dim(5, 4, 3, 8, 8, 16, 1)), 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(padded[y * 16 + x * 3], one[(y * 5 + x) * 3 + 2]);
            EXPECT_EQ(padded[y * 16 + x * 3 + 2], one[(y * 5 + x) * 3]);
        }
        EXPECT_EQ(padded[y * 16 + 15], 0xEE);
    }
}

TEST(Average, BadArguments) {
    const TmParam p = zero_settings();
    // The output starts as 1 and the source as 9, so a call that writes before it rejects its
    // arguments shows up in the loop at the end.
    std::vector<uint8_t> src(2 * 4 * 4 * 3, 9), out(48, 1);
    EXPECT_EQ(moyenne(1, nullptr, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8)), -1);
    EXPECT_EQ(moyenne(1, &p, nullptr, 0, src.data(), out.data(), dim(4, 4, 3, 8, 8)), -1);
    EXPECT_EQ(moyenne(1, &p, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 10, 8)), -1);
    // A row of 11 samples cannot hold 4 pixels of 3 samples, which need 12.
    EXPECT_EQ(moyenne(1, &p, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8, 11)), -1);
    EXPECT_EQ(moyenne(1, &p, nullptr, 2, src.data(), out.data(), dim(0, 4, 3, 8, 8)), -1);
    // Zero height is not an error, unlike zero width above: there are no rows to do, so the count
    // returned is 0.
    EXPECT_EQ(moyenne(1, &p, nullptr, 2, src.data(), out.data(), dim(4, 0, 3, 8, 8)), 0);
    for (uint8_t v : out) EXPECT_EQ(v, 1);
}

// ---------------------------------------------------------------- Fusion/Auto

TEST(FusionAuto, MidGreySpp1AndDepths) {
    // Mid grey: mask 128, stays 128 after the blur, soft light gives 127.
    auto grey = flat<uint8_t>(9, 7, 3, {{128}, {128}});
    // The scratch mask is given two bytes per pixel, whatever the number of channels.
    std::vector<uint8_t> out(9 * 7 * 3), mask(2 * 9 * 7);
    ASSERT_EQ(hsauto(2, 9, 7, 27, 0, 8, 8, 3, mask.data(), grey.data(), out.data()), 7);
    for (uint8_t v : out) EXPECT_EQ(v, 127);

    // spp 1 returns the plain mean.
    auto g1 = flat<uint8_t>(6, 5, 1, {{10}, {11}, {13}});
    std::vector<uint8_t> o1(30);
    ASSERT_EQ(hsauto(3, 6, 5, 6, 0, 8, 8, 1, mask.data(), g1.data(), o1.data()), 5);
    for (uint8_t v : o1) EXPECT_EQ(v, 11);

    // 16-bit photographs, 16-bit output: mid grey stays near mid grey.
    auto g16 = flat<uint16_t>(9, 7, 3, {{32768}, {32768}});
    std::vector<uint16_t> o16(9 * 7 * 3);
    ASSERT_EQ(hsauto(2, 9, 7, 27, 0, 16, 16, 3, mask.data(), g16.data(), o16.data()), 7);
    // 32640 is 127.5 x 256, the middle of the 8-bit scale carried to 16 bits. The tolerance of 300
    // is a little over one 8-bit step of 256.
    for (uint16_t v : o16) EXPECT_NEAR(v, 32640, 300);

    // n = 0: black; without a scratch buffer the photographs serve (and are large enough).
    std::vector<uint8_t> ob(27, 5);
    ASSERT_EQ(hsauto(0, 3, 3, 9, 0, 8, 8, 3, mask.data(), nullptr, ob.data()), 3);
    for (uint8_t v : ob) EXPECT_EQ(v, 0);
    // The call may overwrite photographs it uses as scratch, so it gets a copy. The two hold 2 x
    // 189 = 378 bytes, against the 126 of the mask used above.
    auto copy = grey;
    ASSERT_EQ(hsauto(2, 9, 7, 27, 0, 8, 8, 3, nullptr, copy.data(), out.data()), 7);
    for (uint8_t v : out) EXPECT_EQ(v, 127);
}

TEST(FusionAuto, LiftsShadowsAndHoldsHighlights) {
    // Left half dark, right half bright: the soft light raises the dark side
    // and lowers (or keeps) the bright side.
    const int W = 64, H = 16;
    std::vector<uint8_t> src(W * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) src[(y * W + x) * 3 + c] = x < W / 2 ? 40 : 220;
    std::vector<uint8_t> out(src.size()), mask(2 * W * H);
    ASSERT_EQ(hsauto(1, W, H, W * 3, 0, 8, 8, 3, mask.data(), src.data(), out.data()), H);
    // Both samples are green values in row 8, at columns 2 and 61, far from the edge at column 32
    // where the blurred mask mixes the two halves.
    EXPECT_GT(out[(8 * W + 2) * 3 + 1], 40);
    EXPECT_LE(out[(8 * W + W - 3) * 3 + 1], 220);
}

TEST(FusionAuto, BadArgumentsAndThinImages) {
    std::vector<uint8_t> src(2 * 4 * 4 * 3, 9), out(48, 1), mask(32);
    EXPECT_EQ(hsauto(2, 4, 4, 12, 0, 8, 8, 3, mask.data(), src.data(), nullptr), -1);
    EXPECT_EQ(hsauto(2, 4, 4, 12, 0, 8, 8, 3, mask.data(), nullptr, out.data()), -1);
    EXPECT_EQ(hsauto(-1, 4, 4, 12, 0, 8, 8, 3, mask.data(), src.data(), out.data()), -1);
    EXPECT_EQ(hsauto(2, 4, 4, 11, 0, 8, 8, 3, mask.data(), src.data(), out.data()), -1);
    EXPECT_EQ(hsauto(2, 4, 4, 12, 0, 8, 9, 3, mask.data(), src.data(), out.data()), -1);
    // One grey photograph of one sample a pixel is too small to serve as scratch.
    std::vector<uint8_t> g1(16, 9);
    // The photograph has 16 bytes, half of the 2 x 16 that the mask buffer has for this size.
    EXPECT_EQ(hsauto(1, 4, 4, 4, 0, 8, 8, 1, nullptr, g1.data(), out.data()), -1);
    for (uint8_t v : out) EXPECT_EQ(v, 1);
    // One pixel wide or high: nothing contributes to the blur; the mask stays as it was.
    auto col = flat<uint8_t>(1, 9, 3, {{128}});
    std::vector<uint8_t> oc(27);
    ASSERT_EQ(hsauto(1, 1, 9, 3, 0, 8, 8, 3, mask.data(), col.data(), oc.data()), 9);
    for (uint8_t v : oc) EXPECT_EQ(v, 127);
}

// ---------------------------------------------------------------- Fusion/2 images

TmParam pair(float a, float b) {
    TmParam p{};
    p.slot[0] = a;
    p.slot[1] = b;
    return p;
}

TEST(FusionTwo, ChosenPairAndDefaults) {
    const int W = 12, H = 9;
    std::vector<uint8_t> src;
    const int values[3] = {30, 90, 200};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < W * H * 3; ++i)
            src.push_back(static_cast<uint8_t>(values[k] + (i % 3)));
    std::vector<uint8_t> out(W * H * 3);
    // Slots 0 and 0: the same photograph twice gives that photograph.
    TmParam p = pair(0, 0);
    ASSERT_EQ(wq_combi_2images(1, &p, nullptr, 3, src.data(), out.data(), dim(W, H, 3, 8, 8)), H);
    for (int i = 0; i < W * H * 3; ++i) EXPECT_EQ(out[i], src[i]) << i;

    // The pair 1, 2 ignores photograph 0; slot 1 = n means the last one.
    for (float b : {2.0f, 3.0f, 7.5f}) {
        // With three photographs, 2 names the last one directly, while 3 and 7.5 lie past the end
        // and select it too, so the three runs share one expected result.
        p = pair(1, b);
        ASSERT_EQ(wq_combi_2images(1, &p, nullptr, 3, src.data(), out.data(), dim(W, H, 3, 8, 8)),
                  H);
        // Darker is photograph 1 (90 + 91 + 92 = 273): t = (int)(69 x 0.38333) = 26, mask 154.
        const float f = 154 / 256.0f;
        for (int c = 0; c < 3; ++c) {
            const int expect = int(float(200 + c) * (1 - f) + float(90 + c) * f);
            EXPECT_EQ(out[(4 * W + 6) * 3 + c], expect) << "slot 1 = " << b;
        }
    }
}

TEST(FusionTwo, MaskEdgeCases) {
    const int W = 40, H = 40;  // sampled at every pixel
    // Darker photograph with first + middle + last = 204: f = 0.5, the mean of the two.
    std::vector<uint8_t> src;
    for (int i = 0; i < W * H; ++i) src.insert(src.end(), {68, 68, 68});
    // This sum is 350, above 204, so photograph 0 is the darker one and sets the mask. Its offset
    // from 204 is 0, which leaves the mask at 128 and f = 128 / 256.
    for (int i = 0; i < W * H; ++i) src.insert(src.end(), {200, 100, 50});
    std::vector<uint8_t> out(W * H * 3);
    TmParam p = pair(0, 1);
    ASSERT_EQ(wq_combi_2images(1, &p, nullptr, 2, src.data(), out.data(), dim(W, H, 3, 8, 8)), H);
    EXPECT_EQ(out[0], int(200 * 0.5f + 68 * 0.5f));
    EXPECT_EQ(out[1], int(100 * 0.5f + 68 * 0.5f));
    EXPECT_EQ(out[2], int(50 * 0.5f + 68 * 0.5f));

    // 8-bit photographs to 16-bit output scale by 255; blue first swaps.
    std::vector<uint16_t> o16(W * H * 3);
    ASSERT_EQ(
        wq_combi_2images(1, &p, nullptr, 2, src.data(), o16.data(), dim(W, H, 3, 8, 16, 0, 1)), H);
    // Red lands at index 2: (100 + 34) x 255 = 34170. The factor is 255 here, whereas the average
    // scales by 256.
    EXPECT_EQ(o16[2], int((200 * 0.5f + 68 * 0.5f) * 255));
    EXPECT_EQ(o16[0], int((50 * 0.5f + 68 * 0.5f) * 255));

    // 16-bit photographs, both white: the darker (the first) is white, mask 255, output white.
    std::vector<uint16_t> s16;
    for (int i = 0; i < W * H; ++i) s16.insert(s16.end(), {65535, 65535, 65535});
    for (int i = 0; i < W * H; ++i) s16.insert(s16.end(), {65535, 65535, 65535});
    ASSERT_EQ(wq_combi_2images(1, &p, nullptr, 2, s16.data(), o16.data(), dim(W, H, 3, 16, 16)), H);
    // Mixing two equal values gives that value at whatever weight; the tolerance of 1 leaves room
    // for float rounding before the cut to an integer.
    EXPECT_NEAR(o16[5], 65535, 1);
}

TEST(FusionTwo, BadArguments) {
    std::vector<uint8_t> src(2 * 4 * 4 * 3, 9), out(48, 1);
    std::vector<uint16_t> s16(2 * 4 * 4 * 3, 9);
    // NaN needs its own case because ordered comparisons with it are false, so a plain test for a
    // negative index would let it through.
    TmParam p = pair(0, 1), neg = pair(-1, 1), nan = pair(0, std::nanf(""));
    EXPECT_EQ(wq_combi_2images(1, nullptr, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8)),
              -1);
    EXPECT_EQ(wq_combi_2images(1, &p, nullptr, 0, src.data(), out.data(), dim(4, 4, 3, 8, 8)), -1);
    EXPECT_EQ(wq_combi_2images(1, &neg, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8)),
              -1);
    EXPECT_EQ(wq_combi_2images(1, &nan, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8)),
              -1);
    // 16-bit photographs with 8-bit output are refused here, though moyenne accepts that pair of
    // depths.
    EXPECT_EQ(wq_combi_2images(1, &p, nullptr, 2, s16.data(), out.data(), dim(4, 4, 3, 16, 8)), -1);
    EXPECT_EQ(wq_combi_2images(1, &p, nullptr, 2, src.data(), out.data(), dim(4, 4, 3, 8, 8, 10)),
              -1);
    for (uint8_t v : out) EXPECT_EQ(v, 1);
    // One pixel high: the blur has no row to average; the result is still a mix.
    ASSERT_EQ(wq_combi_2images(1, &p, nullptr, 2, src.data(), out.data(), dim(16, 1, 3, 8, 8)), 1);
    EXPECT_EQ(out[0], 9);
}

TEST(FusionTwo, HslRoundTrip) {
    // The colours cover red, green and blue as the largest channel, a tie of red and green, and a
    // grey, where the largest and smallest channels are equal and the hue has no defined value.
    const float cases[][3] = {
        {1, 0, 0}, {0.2f, 0.6f, 0.4f}, {0.9f, 0.9f, 0.1f}, {0.5f, 0.5f, 0.5f}, {0.1f, 0.2f, 0.8f}};
    for (const auto& c : cases) {
        float h, s, l, r, g, b;
        rgb_to_hsl(c[0], c[1], c[2], &h, &s, &l);
        EXPECT_GE(h, 0.0f);
        // Hue is a fraction of a full turn, so 1 would be the same colour as 0 and is excluded.
        EXPECT_LT(h, 1.0f);
        hsl_to_rgb(h, s, l, &r, &g, &b);
        EXPECT_NEAR(r, c[0], 1e-5);
        EXPECT_NEAR(g, c[1], 1e-5);
        EXPECT_NEAR(b, c[2], 1e-5);
    }
    float h, s, l;
    rgb_to_hsl(0, 0, 1, &h, &s, &l);
    // Blue lies at 240 of 360 degrees, which is 2/3; its lightness is (1 + 0) / 2.
    EXPECT_NEAR(h, 2.0f / 3.0f, 1e-6);
    EXPECT_NEAR(s, 1.0f, 1e-6);
    EXPECT_NEAR(l, 0.5f, 1e-6);
}

TEST(FusionHelpers, Lim8fAndGetMax) {
    EXPECT_EQ(lim8f(-3.0f), 0);
    EXPECT_EQ(lim8f(0.0f), 0);
    EXPECT_EQ(lim8f(12.9f), 12);
    // Fractions are cut, not rounded, so 254.99 stays below 255; values outside 0 to 255 are held
    // at the nearer end.
    EXPECT_EQ(lim8f(254.99f), 254);
    EXPECT_EQ(lim8f(255.0f), 255);
    EXPECT_EQ(lim8f(1e9f), 255);
    EXPECT_EQ(get_max(3, -4), 3);
    // The comparison is signed: by magnitude, -5 would win here and -4 would win above.
    EXPECT_EQ(get_max(-5, -4), -4);
}

}  // namespace
