// HSL maps and the finishing touch: worked map values, neutral settings,
// the sharpening threshold, 16-bit rebuilds, contrast curves, bands and
// thread counts, bad arguments, and a look at a real photograph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_colormodel.h"
#include "wq_finishing.h"
#include "wq_resample.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

std::vector<uint16_t> identity_curve() {
    std::vector<uint16_t> c(65536);
    for (size_t i = 0; i < c.size(); ++i) c[i] = uint16_t(i);
    return c;
}

// A smooth S-shaped contrast curve through (0, 0) and (65535, 65535).
std::vector<uint16_t> s_curve(double strength) {
    std::vector<uint16_t> c(65536);
    for (size_t i = 0; i < c.size(); ++i) {
        const double x = double(i) / 65535.0;
        const double y = x - strength * std::sin(2.0 * M_PI * x) / (2.0 * M_PI);
        c[i] = uint16_t(std::lround(std::min(1.0, std::max(0.0, y)) * 65535.0));
    }
    return c;
}

template <class T>
std::vector<T> noise(size_t n, unsigned seed, T maxv) {
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (auto& x : v) x = T(rng() % (uint32_t(maxv) + 1));
    return v;
}

TEST(HslMap, WorkedValues) {
    struct Case {
        int bits;
        uint16_t r, g, b;
        uint8_t hsl[3], hsv[3];
    };
    const Case cases[] = {
        // Pure red: saturation 0.99999 (the 1e-5 in the denominator).
        {8, 255, 0, 0, {0, 254, 127}, {0, 255, 255}},
        {8, 0, 255, 0, {85, 254, 127}, {85, 255, 255}},
        {8, 0, 0, 255, {170, 254, 127}, {170, 255, 255}},
        {8, 0, 0, 0, {0, 0, 0}, {0, 0, 0}},
        {8, 255, 255, 255, {0, 0, 255}, {0, 0, 255}},
        // Dark orange below lightness 0.5: s = d / (max + min).
        {8, 100, 50, 0, {21, 255, 50}, {21, 255, 100}},
        {16, 65535, 0, 0, {0, 254, 127}, {0, 255, 255}},
        {16, 0, 32768, 65535, {148, 254, 127}, {148, 255, 255}},
        {16, 256, 256, 256, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits " << c.r << "," << c.g << "," << c.b);
        uint8_t hsl[3] = {9, 9, 9}, hsv[3] = {9, 9, 9};
        if (c.bits == 8) {
            const uint8_t px[3] = {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)};
            ASSERT_EQ(get_hsl(1, 1, 1, 3, 0, 3, 8, px, hsl), 1);
            ASSERT_EQ(get_hsv(1, 1, 1, 3, 0, 3, 8, px, hsv), 1);
        } else {
            const uint16_t px[3] = {c.r, c.g, c.b};
            ASSERT_EQ(get_hsl(1, 1, 1, 3, 0, 3, 16, px, hsl), 1);
            ASSERT_EQ(get_hsv(1, 1, 1, 3, 0, 3, 16, px, hsv), 1);
        }
        EXPECT_EQ(Bytes(hsl, hsl + 3), Bytes(c.hsl, c.hsl + 3));
        EXPECT_EQ(Bytes(hsv, hsv + 3), Bytes(c.hsv, c.hsv + 3));
    }
}

TEST(HslMap, ChannelOrderAlphaAndRowPadding) {
    // Four samples a pixel: green is sample (4 - 1) / 2 = 1; with the
    // channel-order flag blue is sample 0 and red sample 3, so sample 2 is
    // the spare one. Two rows of two pixels, rows padded to 10 samples.
    const uint8_t bgxr[20] = {0,   0, 7, 255, 0,  255, 7, 0,   99, 99,   // red, green
                              255, 0, 7, 0,   50, 100, 7, 200, 99, 99};  // blue, (200,100,50)
    const uint8_t rgxb[20] = {255, 0, 7, 0,   0,   255, 7, 0,  99, 99,
                              0,   0, 7, 255, 200, 100, 7, 50, 99, 99};
    const uint8_t rgb[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 100, 50};
    Bytes a(12, 0), b(12, 0), c(12, 0);
    ASSERT_EQ(get_hsl(1, 2, 2, 4, 1, 10, 8, bgxr, a.data()), 2);
    ASSERT_EQ(get_hsl(1, 2, 2, 4, 0, 10, 8, rgxb, b.data()), 2);
    ASSERT_EQ(get_hsl(1, 2, 2, 3, 0, 6, 8, rgb, c.data()), 2);
    EXPECT_EQ(a, c);
    EXPECT_EQ(b, c);
}

TEST(HslMap, BandsAndThreadsGiveTheSameMap) {
    const int w = 13, h = 20;
    const auto img = noise<uint16_t>(size_t(w) * h * 3, 5, 65535);
    Bytes one(size_t(w) * h * 3), hsvOne(one.size());
    ASSERT_EQ(get_hsl(1, w, h, 3, 0, w * 3, 16, img.data(), one.data()), h);
    ASSERT_EQ(get_hsv(1, w, h, 3, 0, w * 3, 16, img.data(), hsvOne.data()), h);
    EXPECT_NE(one, hsvOne);
    // 8 threads: bands of 2 rows, the last band 20 - 7 x 2 = 6 rows. 32
    // threads on 20 rows: empty bands, the last one takes them all.
    const struct {
        int threads;
        int32_t want;
    } cases[] = {{8, 6}, {3, 8}, {32, 20}};
    for (const auto& c : cases) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.threads << " threads, refused " << refuse);
            tvtest::StarterScope scope(refuse ? tvtest::refuse_start : nullptr);
            Bytes m(one.size(), 0), v(one.size(), 0);
            EXPECT_EQ(get_hsl(c.threads, w, h, 3, 0, w * 3, 16, img.data(), m.data()), c.want);
            EXPECT_EQ(get_hsv(c.threads, w, h, 3, 0, w * 3, 16, img.data(), v.data()), c.want);
            EXPECT_EQ(m, one);
            EXPECT_EQ(v, hsvOne);
        }
    }
}

TEST(HslMap, BadArgumentsLeaveTheMapUntouched) {
    const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        int w, h, spp, rowLen, bits;
        bool nullImage, nullMap;
        int32_t want;
    };
    const Case cases[] = {
        {"12 bits", 2, 1, 3, 6, 12, false, false, 0},
        {"32 bits", 2, 1, 3, 6, 32, false, false, 0},
        {"no rows", 2, 0, 3, 6, 8, false, false, 0},
        {"negative rows", 2, -3, 3, 6, 8, false, false, 0},
        {"null image", 2, 1, 3, 6, 8, true, false, -1},
        {"null map", 2, 1, 3, 6, 8, false, true, -1},
        {"no columns", 0, 1, 3, 6, 8, false, false, -1},
        {"no samples", 2, 1, 0, 6, 8, false, false, -1},
        {"short rows", 2, 1, 3, 5, 8, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes map(6, 0xEE);
        const void* img = c.nullImage ? nullptr : px;
        uint8_t* m = c.nullMap ? nullptr : map.data();
        EXPECT_EQ(get_hsl(4, c.w, c.h, c.spp, 0, c.rowLen, c.bits, img, m), c.want);
        EXPECT_EQ(get_hsv(1, c.w, c.h, c.spp, 0, c.rowLen, c.bits, img, m), c.want);
        EXPECT_EQ(map, Bytes(6, 0xEE));
    }
}

// Runs post_adj on a copy of an image and returns it.
template <class T>
std::vector<T> finished(const std::vector<T>& img, int w, int h, int bits, const uint16_t* curve,
                        const float sharp[3], const uint8_t* map, int threads = 1,
                        int32_t* result = nullptr) {
    std::vector<T> out = img;
    const int32_t r = post_adj(threads, w, h, 3, 0, w * 3, bits, curve, sharp, map, out.data());
    if (result) *result = r;
    return out;
}

TEST(PostAdj, NeutralSettingsChangeNothing) {
    const int w = 17, h = 11;
    const auto curve = identity_curve();
    const auto img8 = noise<uint8_t>(size_t(w) * h * 3, 1, 255);
    const auto img16 = noise<uint16_t>(size_t(w) * h * 3, 2, 65535);
    const float off[3] = {0.0f, 3.0f, 0.0f}, negative[3] = {-1.0f, 3.0f, 0.0f};
    for (const float* sharp : {off, negative}) {
        int32_t r = 0;
        EXPECT_EQ(finished(img8, w, h, 8, curve.data(), sharp, nullptr, 1, &r), img8);
        EXPECT_EQ(r, h);
        EXPECT_EQ(finished(img16, w, h, 16, curve.data(), sharp, nullptr, 4, &r), img16);
        EXPECT_GT(r, 0);
    }
}

TEST(PostAdj, SharpeningAFlatImageLeavesOnlyTheCurve) {
    const int w = 24, h = 18;
    // The blur truncates each pass's renormalised sums, so a uniform plane
    // can come back up to two levels lower near its edges with a wide
    // kernel; a small radius keeps it exact.
    const float narrow[3] = {2.0f, 1.0f, 0.0f}, wide[3] = {2.0f, 2.5f, 2.0f};
    const auto identity = identity_curve();
    std::vector<uint16_t> invert(65536);
    for (size_t i = 0; i < invert.size(); ++i) invert[i] = uint16_t(65535 - i);
    for (const float* sharp : {narrow, wide})
        for (int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, radius " << sharp[1]);
            std::vector<uint8_t> flat8(size_t(w) * h * 3);
            for (size_t i = 0; i < flat8.size(); ++i) flat8[i] = uint8_t(40 + 30 * (i % 3));
            std::vector<uint16_t> flat16(flat8.begin(), flat8.end());
            for (auto& v : flat16) v = uint16_t(v * 257 + 3);
            EXPECT_EQ(finished(flat8, w, h, 8, identity.data(), sharp, nullptr, threads), flat8);
            EXPECT_EQ(finished(flat16, w, h, 16, identity.data(), sharp, nullptr, threads), flat16);
            auto want8 = flat8;
            for (auto& v : want8) v = uint8_t(255 - v);
            auto want16 = flat16;
            for (auto& v : want16) v = uint16_t(65535 - v);
            EXPECT_EQ(finished(flat8, w, h, 8, invert.data(), sharp, nullptr, threads), want8);
            EXPECT_EQ(finished(flat16, w, h, 16, invert.data(), sharp, nullptr, threads), want16);
        }
}

TEST(PostAdj, ByteTableIsTheHighByteOfEvery256thEntry) {
    // curve(i) = min(65535, 2 i): an 8-bit k maps to the high byte of 512 k.
    std::vector<uint16_t> curve(65536);
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = uint16_t(std::min<size_t>(65535, 2 * i));
    // Low bytes that differ must not matter.
    for (size_t i = 0; i < curve.size(); i += 256) curve[i + 1] = 0;
    std::vector<uint8_t> ramp(256 * 3);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i / 3);
    const float off[3] = {0, 0, 0};
    const auto out = finished(ramp, 256, 1, 8, curve.data(), off, nullptr);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(out[size_t(k) * 3], k < 128 ? 2 * k : 255) << k;
}

TEST(PostAdj, ContrastCurveIsMonotonicAndHitsItsEndPoints) {
    for (double strength : {0.3, 0.9}) {
        const auto curve = s_curve(strength);
        ASSERT_EQ(curve.front(), 0);
        ASSERT_EQ(curve.back(), 65535);
        const float off[3] = {0, 0, 0};
        // A full 16-bit ramp (three samples a pixel) and a full 8-bit one.
        std::vector<uint16_t> ramp16(65536 * 3);
        for (size_t i = 0; i < ramp16.size(); ++i) ramp16[i] = uint16_t(i / 3);
        const auto out16 = finished(ramp16, 1024, 64, 16, curve.data(), off, nullptr, 4);
        std::vector<uint8_t> ramp8(256 * 3);
        for (size_t i = 0; i < ramp8.size(); ++i) ramp8[i] = uint8_t(i / 3);
        const auto out8 = finished(ramp8, 256, 1, 8, curve.data(), off, nullptr);
        EXPECT_EQ(out16.front(), 0);
        EXPECT_EQ(out16.back(), 65535);
        EXPECT_EQ(out8.front(), 0);
        EXPECT_EQ(out8.back(), 255);
        for (size_t i = 3; i < out16.size(); ++i) ASSERT_LE(out16[i - 3], out16[i]) << i;
        for (size_t i = 3; i < out8.size(); ++i) ASSERT_LE(out8[i - 3], out8[i]) << i;
        // The S shape: darker below the middle, brighter above.
        EXPECT_LT(out8[64 * 3], 64);
        EXPECT_GT(out8[192 * 3], 192);
    }
}

// A 15 x 15 grey image whose map has lightness 100 everywhere but the
// centre (100 + diff): the blur (radius 2) lifts the centre by less than one
// level, so the centre's difference to its blurred value is exactly diff.
struct Spot {
    static constexpr int w = 15, h = 15, cx = 7, cy = 7;
    Bytes map = Bytes(size_t(w) * h * 3, 0);
    std::vector<uint8_t> img = std::vector<uint8_t>(size_t(w) * h * 3, 0);
    explicit Spot(int diff) {
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            map[3 * i + 2] = 100;
            img[3 * i] = 10;
            img[3 * i + 1] = 20;
            img[3 * i + 2] = 30;
        }
        map[(size_t(cy) * w + cx) * 3 + 2] = uint8_t(100 + diff);
    }
};

TEST(PostAdj, ThresholdIsTruncatedToWholeLevels) {
    // The centre's blurred level: 100 + 0.16 diff truncated, so 100 for a
    // small positive diff and 99 for a small negative one.
    struct Case {
        float threshold;
        int diff;
        bool sharpened;
        int blurred;
    };
    const Case cases[] = {{2.9f, 3, true, 100},
                          {2.9f, 2, false, 0},
                          {2.9f, -4, true, 99},
                          {2.9f, -3, false, 0},
                          {2.0f, 3, true, 100},
                          {3.0f, 3, false, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 9, false, 0}};
    const auto curve = identity_curve();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " diff " << c.diff);
        Spot s(c.diff);
        const float sharp[3] = {1.5f, 2.0f, c.threshold};
        int32_t r = 0;
        const auto out =
            finished(s.img, Spot::w, Spot::h, 8, curve.data(), sharp, s.map.data(), 1, &r);
        ASSERT_EQ(r, Spot::h);
        for (int y = 0; y < Spot::h; ++y)
            for (int x = 0; x < Spot::w; ++x) {
                const size_t i = (size_t(y) * Spot::w + x) * 3;
                const bool centre = x == Spot::cx && y == Spot::cy;
                if (centre && c.sharpened) {
                    // Rebuilt as grey (hue and saturation 0 in the map) at
                    // lightness blurred + 1.5 (l - blurred).
                    const int d = 100 + c.diff - c.blurred;
                    const float l = (1.5f * float(d) + float(c.blurred)) / 255.0f;
                    const uint8_t v = uint8_t(l * 255.0f);
                    EXPECT_EQ(out[i], v);
                    EXPECT_EQ(out[i + 1], v);
                    EXPECT_EQ(out[i + 2], v);
                } else {
                    ASSERT_EQ(out[i], 10) << x << "," << y;
                    ASSERT_EQ(out[i + 1], 20);
                    ASSERT_EQ(out[i + 2], 30);
                }
            }
    }
}

TEST(PostAdj, SharpenedSixteenBitPixelIsRebuiltFromItsMap) {
    // A 16-bit image with one brighter pixel at the centre of a 15 x 15
    // square: only the centre differs from its blurred lightness by more
    // than the threshold below. It is rebuilt from the 8-bit hue and saturation of
    // its map; its neighbours keep their full 16-bit values (not multiples
    // of 257).
    const int w = 15, h = 15;
    std::vector<uint16_t> img(size_t(w) * h * 3);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        img[3 * i] = 30001;
        img[3 * i + 1] = 20003;
        img[3 * i + 2] = 10007;
    }
    const size_t c = size_t(7 * w + 7) * 3;
    img[c] = 60013;
    img[c + 1] = 40009;
    img[c + 2] = 20011;
    Bytes map(size_t(w) * h * 3);
    ASSERT_EQ(get_hsl(1, w, h, 3, 0, w * 3, 16, img.data(), map.data()), h);
    ASSERT_EQ(map[3 * 0 + 2], 77);  // (30001 + 10007) / 2 / 65535 x 255 = 77.8
    ASSERT_EQ(map[c + 2], 155);     // (60013 + 20011) / 2 / 65535 x 255 = 155.7
    const auto curve = identity_curve();
    // Threshold 20: the neighbours' lightness lies a few levels below their
    // blurred value (the bright centre lifts it); the centre's lies ~66 above.
    const float sharp[3] = {2.0f, 1.0f, 20.0f};
    const auto out = finished(img, w, h, 16, curve.data(), sharp, map.data());
    for (size_t i = 0; i < out.size(); ++i) {
        if (i >= c && i < c + 3) continue;
        ASSERT_EQ(out[i], img[i]) << i;
    }
    // The centre's blurred lightness (blur radius trunc(2 x 1) = 2) and the
    // lightness pushed away from it by the amount.
    Bytes light(size_t(w) * h), blurred(light.size());
    for (size_t i = 0; i < light.size(); ++i) light[i] = map[3 * i + 2];
    ASSERT_EQ(wq_downtower(2, w, h, 1, 8, nullptr, light.data(), blurred.data()), h);
    const int b = blurred[7 * w + 7];
    ASSERT_GT(b, 77);
    ASSERT_LT(b, 155);
    const float l = std::min(255.0f, 2.0f * float(155 - b) + float(b));
    const float hsl[3] = {map[c] * 0.003921569f, map[c + 1] * 0.003921569f, l / 255.0f};
    float rgb[3];
    hsl2rgb_norm(hsl, rgb);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(out[c + k], uint16_t(std::min(65535.0f, rgb[k] * 65535.0f))) << k;
    for (int k = 0; k < 3; ++k) EXPECT_GT(out[c + k], img[c + k]) << k;
}

// The sharpening blurs the lightness a row at a time inside each band; every
// pixel must still see the lightness blurred as wq_downtower blurs the whole
// plane: at the image's edges, with a kernel wider than the image (taps cut
// to its longer side), with a radius that truncates to no blur, and across
// band boundaries.
TEST(PostAdj, SharpeningBlurMatchesTheBlurOfTheWholeLightnessPlane) {
    struct Case {
        int w, h;
        float radius;
        int threads;
    };
    const Case cases[] = {{1, 1, 2.0f, 1},   {1, 9, 1.5f, 1},   {9, 1, 3.0f, 1},
                          {5, 4, 20.0f, 1},  {40, 33, 2.5f, 1}, {40, 33, 2.5f, 3},
                          {17, 60, 0.4f, 4}, {64, 50, 7.0f, 8}};
    const float amount = 1.7f;
    const auto curve = identity_curve();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << ", radius " << c.radius << ", "
                                          << c.threads << " threads");
        const size_t n = size_t(c.w) * c.h;
        const auto img = noise<uint8_t>(n * 3, unsigned(c.w * 131 + c.h), 255);
        Bytes map(n * 3);
        ASSERT_EQ(get_hsl(1, c.w, c.h, 3, 0, c.w * 3, 8, img.data(), map.data()), c.h);
        Bytes light(n), blurred(n);
        for (size_t i = 0; i < n; ++i) light[i] = map[3 * i + 2];
        ASSERT_EQ(wq_downtower(int32_t(std::trunc(2.0 * c.radius)), c.w, c.h, 1, 8, nullptr,
                               light.data(), blurred.data()),
                  c.h);
        const float sharp[3] = {amount, c.radius, 0.0f};
        int32_t r = 0;
        const auto out = finished(img, c.w, c.h, 8, curve.data(), sharp, map.data(), c.threads, &r);
        EXPECT_GT(r, 0);
        int rebuilt = 0;
        for (size_t i = 0; i < n; ++i) {
            const int d = int(light[i]) - int(blurred[i]);
            if (d == 0) {
                ASSERT_EQ(out[3 * i], img[3 * i]) << i;
                continue;
            }
            ++rebuilt;
            float l = float(d) * amount + float(blurred[i]);
            l = std::min(255.0f, std::max(0.0f, l));
            const float hsl[3] = {map[3 * i] * 0.003921569f, map[3 * i + 1] * 0.003921569f,
                                  l / 255.0f};
            float rgb[3];
            hsl2rgb_norm(hsl, rgb);
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(out[3 * i + k],
                          uint8_t(std::min(255.0f, std::max(0.0f, rgb[k] * 255.0f))))
                    << i << " sample " << k;
        }
        // Noise leaves most pixels away from their blurred lightness (with
        // no blur at all every difference is 0 and nothing changes).
        if (std::trunc(2.0 * c.radius) >= 1 && n > 4) {
            EXPECT_GT(rebuilt, int(n / 2));
        }
    }
}

TEST(PostAdj, ThreadCountsAndRefusedThreadsGiveTheSameBytes) {
    const int w = 37, h = 61;
    const auto img8 = noise<uint8_t>(size_t(w) * h * 3, 11, 255);
    const auto img16 = noise<uint16_t>(size_t(w) * h * 3, 12, 65535);
    Bytes map8(size_t(w) * h * 3), map16(map8.size());
    ASSERT_EQ(get_hsl(1, w, h, 3, 0, w * 3, 8, img8.data(), map8.data()), h);
    ASSERT_EQ(get_hsl(1, w, h, 3, 0, w * 3, 16, img16.data(), map16.data()), h);
    const auto curve = s_curve(0.5);
    for (float radius : {0.3f, 1.0f, 2.6f, 9.0f}) {
        SCOPED_TRACE(::testing::Message() << "radius " << radius);
        const float sharp[3] = {1.2f, radius, 3.0f};
        const auto ref8 = finished(img8, w, h, 8, curve.data(), sharp, map8.data(), 1);
        const auto ref16 = finished(img16, w, h, 16, curve.data(), sharp, map16.data(), 1);
        EXPECT_NE(ref8, img8);
        for (int threads : {2, 5, 8, 20}) {
            for (bool refuse : {false, true}) {
                SCOPED_TRACE(::testing::Message() << threads << " threads, refused " << refuse);
                tvtest::StarterScope scope(refuse ? tvtest::refuse_start : nullptr);
                int32_t r = 0;
                EXPECT_EQ(finished(img8, w, h, 8, curve.data(), sharp, map8.data(), threads, &r),
                          ref8);
                EXPECT_GT(r, 0);
                EXPECT_EQ(finished(img16, w, h, 16, curve.data(), sharp, map16.data(), threads, &r),
                          ref16);
                EXPECT_GT(r, 0);
                // Bands that compute their own map see its overlap rows too.
                EXPECT_EQ(finished(img8, w, h, 8, curve.data(), sharp, nullptr, threads), ref8);
            }
        }
    }
}

TEST(PostAdj, BandLayoutAndResults) {
    const auto curve = identity_curve();
    const int w = 6;
    struct Case {
        int h, threads;
        float amount, radius;
        int32_t want;
    };
    // Radius 1 gives an overlap of 3 rows, radius 2.6 one of 6, with or
    // without sharpening.
    const Case cases[] = {
        {5, 2, 1.0f, 1.0f, 5},    // 5 / 2 = 2 rows a thread: one band on the calling thread
        {5, 1, 1.0f, 1.0f, 5},    // one thread
        {6, 2, 1.0f, 1.0f, 6},    // two bands of 3: the last buffer starts at row 3 - 3 = 0
        {40, 4, 1.0f, 1.0f, 13},  // last band rows 30..39 in a buffer from row 27: ends at 13
        {40, 0, 1.0f, 1.0f, 40},  // a thread count below 2 is one band
        {40, 4, 0.0f, 1.0f, 13},  // sharpening off: the same bands
        {40, 4, -1.0f, 2.6f, 16},
        {40, 4, 0.0f, std::numeric_limits<float>::quiet_NaN(), 10},  // no overlap to take
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.h << " rows, " << c.threads << " threads, amount "
                                          << c.amount << ", radius " << c.radius);
        const auto img = noise<uint8_t>(size_t(w) * c.h * 3, 3, 255);
        const float sharp[3] = {c.amount, c.radius, 0.0f};
        int32_t r = 0;
        const auto out = finished(img, w, c.h, 8, curve.data(), sharp, nullptr, c.threads, &r);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(out, finished(img, w, c.h, 8, curve.data(), sharp, nullptr, 1));
    }
}

TEST(PostAdj, BadArgumentsLeaveTheImageUntouched) {
    const int w = 4, h = 4;
    const auto img = noise<uint8_t>(size_t(w) * h * 3, 4, 255);
    const auto curve = identity_curve();
    const float ok[3] = {1, 1, 0};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float nanRadius[3] = {1, nan, 0}, infRadius[3] = {1, inf, 0}, negRadius[3] = {1, -2, 0},
                hugeRadius[3] = {1, 3e9f, 0}, offNan[3] = {0, nan, nan};
    struct Case {
        const char* what;
        int w, h, rowLen, bits;
        const uint16_t* curve;
        const float* sharp;
        bool nullImage;
        int32_t want;
    };
    const Case cases[] = {
        {"null curve", w, h, 12, 8, nullptr, ok, false, -1},
        {"null sharpening", w, h, 12, 8, curve.data(), nullptr, false, -1},
        {"null image", w, h, 12, 8, curve.data(), ok, true, -1},
        {"no columns", 0, h, 12, 8, curve.data(), ok, false, -1},
        {"short rows", w, h, 11, 8, curve.data(), ok, false, -1},
        {"NaN radius", w, h, 12, 8, curve.data(), nanRadius, false, -1},
        {"infinite radius", w, h, 12, 8, curve.data(), infRadius, false, -1},
        {"negative radius", w, h, 12, 8, curve.data(), negRadius, false, -1},
        {"huge radius", w, h, 12, 8, curve.data(), hugeRadius, false, -1},
        {"10 bits", w, h, 12, 10, curve.data(), ok, false, 0},
        {"no rows", w, 0, 12, 8, curve.data(), ok, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = img;
        EXPECT_EQ(post_adj(4, c.w, c.h, 3, 0, c.rowLen, c.bits, c.curve, c.sharp, nullptr,
                           c.nullImage ? nullptr : out.data()),
                  c.want);
        EXPECT_EQ(out, img);
    }
    // Sharpening off: the radius and threshold are not read.
    auto out = img;
    EXPECT_EQ(post_adj(2, w, h, 3, 0, 12, 8, curve.data(), offNan, nullptr, out.data()), h);
    EXPECT_EQ(out, img);
    // One band's own results.
    EXPECT_EQ(post_adj_orig(w, h, 3, 3, 3, 0, 12, 8, curve.data(), ok, nullptr, out.data()), 3);
    EXPECT_EQ(post_adj_orig(w, h, 0, 4, 3, 0, 12, 12, curve.data(), ok, nullptr, out.data()), 0);
    EXPECT_EQ(post_adj_orig(w, h, 1, 4, 3, 0, 12, 12, curve.data(), ok, nullptr, out.data()), 1);
    Bytes map(size_t(w) * h * 3, 0);
    EXPECT_EQ(post_adj_orig(w, h, 1, 4, 3, 0, 12, 12, curve.data(), ok, map.data(), out.data()), 0);
    EXPECT_EQ(post_adj_orig(w, h, 0, 5, 3, 0, 12, 8, curve.data(), ok, nullptr, out.data()), -1);
    EXPECT_EQ(out, img);
}

// Finishing of a real photograph: an S curve and a moderate sharpening.
// Before and after are written under build/visual for a look.
TEST(PostAdj, RealPhotograph) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    tvtest::Image8 photo;
    ASSERT_TRUE(
        tvtest::decode_jpeg(tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg", photo, 2));
    ASSERT_EQ(photo.spp, 3);
    const int w = photo.width, h = photo.height;
    Bytes map(size_t(w) * h * 3);
    ASSERT_EQ(get_hsl(4, w, h, 3, 0, w * 3, 8, photo.px.data(), map.data()), h - 3 * (h / 4));
    const auto curve = s_curve(0.6);
    const float sharp[3] = {1.5f, 1.5f, 2.0f};
    const auto out = finished(photo.px, w, h, 8, curve.data(), sharp, map.data(), 4);
    EXPECT_EQ(out, finished(photo.px, w, h, 8, curve.data(), sharp, map.data(), 1));

    tvtest::TempDir tmp;
    EXPECT_FALSE(tvtest::save_png("finishing_photo_before", w, h, 3, photo.px.data(), tmp).empty());
    EXPECT_FALSE(tvtest::save_png("finishing_photo_after", w, h, 3, out.data(), tmp).empty());

    // More global contrast (spread of the grey levels) and more local
    // contrast (mean step between horizontal neighbours).
    auto spread = [&](const Bytes& px) {
        double m = 0, q = 0, step = 0;
        const size_t n = size_t(w) * h;
        for (size_t i = 0; i < n; ++i) m += px[3 * i + 1];
        m /= double(n);
        for (size_t i = 0; i < n; ++i) q += (px[3 * i + 1] - m) * (px[3 * i + 1] - m);
        for (int y = 0; y < h; ++y)
            for (int x = 1; x < w; ++x) {
                const size_t i = (size_t(y) * w + x) * 3 + 1;
                step += std::abs(int(px[i]) - int(px[i - 3]));
            }
        return std::pair<double, double>(std::sqrt(q / double(n)), step / double(n));
    };
    const auto before = spread(photo.px), after = spread(out);
    EXPECT_GT(after.first, before.first * 1.05);
    EXPECT_GT(after.second, before.second * 1.1);
}

}  // namespace
