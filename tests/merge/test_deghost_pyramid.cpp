// Pyramid stages of the deghosting: reduce kernels at corners, edges and the
// interior, expansions of constant levels, collapse, output conversion and
// the colour helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wq_deghost_pyramid.h"

namespace {

// v(x, y) = 10 x + 50 y, a level whose taps are easy to add by hand.
template <typename T>
std::vector<T> ramp_level(int w, int h, int extra) {
    std::vector<T> b(size_t(w) * h + size_t(extra), T(0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b[size_t(y) * w + x] = static_cast<T>(10 * x + 50 * y);
    return b;
}

struct ReduceCase {
    const char* what;
    int ws, hs, X, Y;
    double expected;
};

TEST(DeghostReduce, CornerEdgeAndInteriorKernelsAtEveryDepth) {
    // 5 x 3 -> 3 x 2: (2, 1) sits on the bottom-right source corner (4, 2);
    // (1, 0) on the top edge at (2, 0). 6 x 4 -> 3 x 2: (1, 1) from source
    // (2, 2) is interior, and so is the last column (even width).
    const ReduceCase cases[] = {
        {"corner", 5, 3, 2, 1, 140 / 2 + ((130 + 90) >> 2)},
        {"top edge", 5, 3, 1, 0, 140 / 12.0 + 110 * 0.1667 + 20 * 0.333},
        // On a linear ramp the binomial kernel returns the centre.
        {"interior", 6, 4, 1, 1, 120},
        {"interior last column", 6, 4, 2, 1, 140},
    };
    for (const ReduceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int wd = (c.ws + 1) / 2, hd = (c.hs + 1) / 2;
        const int64_t src = int64_t(c.ws) * c.hs;
        auto b8 = ramp_level<uint8_t>(c.ws, c.hs, wd * hd);
        auto b16 = ramp_level<uint16_t>(c.ws, c.hs, wd * hd);
        auto bf = ramp_level<float>(c.ws, c.hs, wd * hd);
        ASSERT_EQ(deghost21a(c.ws, c.hs, wd, hd, 1, 8, 0, 0, src, 0, b8.data()), hd);
        ASSERT_EQ(deghost21a(c.ws, c.hs, wd, hd, 1, 16, 0, 0, src, 0, b16.data()), hd);
        ASSERT_EQ(deghost21a(c.ws, c.hs, wd, hd, 1, 32, 0, 0, src, 0, bf.data()), hd);
        const size_t at = size_t(src) + size_t(c.Y) * wd + c.X;
        EXPECT_EQ(b8[at], int(c.expected));
        EXPECT_EQ(b16[at], int(c.expected));
        EXPECT_NEAR(bf[at], c.expected, 0.6);
    }
}

TEST(DeghostReduce, WrapJoinsLeftAndRightEdges) {
    // A level bright only in its last column: with wrap-around the first
    // output column sees it as its left neighbour.
    std::vector<uint16_t> b(8 * 8 + 4 * 4, 0);
    for (int y = 0; y < 8; ++y) b[size_t(y) * 8 + 7] = 1600;
    ASSERT_EQ(deghost21a(8, 8, 4, 4, 1, 16, 0, 0, 64, 0, b.data()), 4);
    EXPECT_EQ(b[64 + 4 + 0], 0);
    ASSERT_EQ(deghost21a(8, 8, 4, 4, 1, 16, 1, 0, 64, 0, b.data()), 4);
    // Interior kernel with column 7 as the left neighbour: 1600 / 8 + 3200 / 16.
    EXPECT_EQ(b[64 + 4 + 0], 400);
    EXPECT_EQ(deghost21a(8, 8, 4, 4, 1, 12, 0, 0, 64, 0, b.data()), -2);
}

TEST(DeghostExpand, ConstantLevelsStayConstant) {
    for (int v : {0, 1, 100, 255}) {
        std::vector<uint8_t> coarse(4 * 3, uint8_t(v)), fine(7 * 5, 7);
        ASSERT_EQ(deghost22b(7, 5, 4, 3, 0, coarse.data(), fine.data()), 5);
        for (uint8_t f : fine) EXPECT_EQ(f, v);
    }
    // The 16-bit expansion through a collapse: Laplacian levels of 32767 add
    // nothing, so level 0 ends as the expansion of the constant top.
    for (int v : {0, 1000, 16384, 32767}) {
        SCOPED_TRACE(v);
        const int L = 2, w = 9, h = 6;
        std::vector<uint16_t> pyr(size_t(tv::deghost_pyramid_pixels(w, h, L)) * 3, 32767);
        const int64_t top = tv::deghost_pyramid_pixels(w, h, L - 1) * 3;
        for (size_t i = size_t(top); i < pyr.size(); ++i) pyr[i] = uint16_t(v);
        std::vector<uint16_t> out(size_t(w) * h * 3);
        const float params[60] = {};
        ASSERT_EQ(
            deghost3(params, L, w, h, 3, 16, 16, w * 3, 0, pyr.data(), nullptr, out.data(), 0),
            w * h * 3);
        for (uint16_t o : out) EXPECT_NEAR(o, 2 * v, 2);
    }
}

TEST(DeghostCollapse, OutputConversionsAndTheirCodes) {
    const int w = 4, h = 4;
    std::vector<uint16_t> level(size_t(w) * h * 3);
    for (size_t i = 0; i < level.size(); ++i) level[i] = uint16_t(i * 2000 + 7);
    float params[60] = {};
    // 16-bit without adjustments: sample x 2 clamped; channel order swaps.
    std::vector<uint16_t> o16(size_t(w) * h * 3 + 3, 0xABCD);
    ASSERT_EQ(deghost33(params, w, h, 3, 16, 16, w * 3, 0, level.data(), nullptr, o16.data()), 48);
    for (size_t i = 0; i < level.size(); ++i) EXPECT_EQ(o16[i], std::min(65535, 2 * int(level[i])));
    ASSERT_EQ(deghost33(params, w, h, 3, 16, 16, w * 3, 1, level.data(), nullptr, o16.data()), 48);
    EXPECT_EQ(o16[0], std::min(65535, 2 * int(level[2])));
    EXPECT_EQ(o16[2], 2 * int(level[0]));
    EXPECT_EQ(o16[48], 0xABCD);  // nothing past the rows
    // 8-bit: sample >> 7.
    std::vector<uint8_t> o8(size_t(w) * h * 3);
    ASSERT_EQ(deghost33(params, w, h, 3, 8, 16, w * 3, 0, level.data(), nullptr, o8.data()), 48);
    for (size_t i = 0; i < level.size(); ++i) EXPECT_EQ(o8[i], std::min(255, level[i] >> 7));
    // Gamma adjustment (params[6]) brightens mid tones.
    params[6] = 10;
    ASSERT_EQ(deghost33(params, w, h, 3, 16, 16, w * 3, 0, level.data(), nullptr, o16.data()), 48);
    EXPECT_GT(o16[5], 2 * level[5]);
    // Saturation (params[3]): a grey stays grey, a colour moves away from
    // its lightness. White clip (params[4] 10): values divided by 0.9.
    params[6] = 0;
    params[3] = 10;
    std::vector<uint16_t> px = {12000, 12000, 12000, 20000, 10000, 8000};
    std::vector<uint16_t> o2(6);
    ASSERT_EQ(deghost33(params, 2, 1, 3, 16, 16, 6, 0, px.data(), nullptr, o2.data()), 6);
    EXPECT_NEAR(o2[0], 24000, 2);
    EXPECT_NEAR(o2[2], 24000, 2);
    EXPECT_GT(o2[3], 40000);
    EXPECT_LT(o2[5], 16000);
    params[3] = 0;
    params[4] = 10;
    ASSERT_EQ(deghost33(params, 2, 1, 3, 16, 16, 6, 0, px.data(), nullptr, o2.data()), 6);
    EXPECT_NEAR(o2[0], 24000 / 0.9, 2);
    EXPECT_NEAR(o2[3], 40000 / 0.9, 2);
    // Unsupported depths.
    EXPECT_EQ(deghost33(params, w, h, 3, 12, 16, w * 3, 0, level.data(), nullptr, o16.data()), -2);
    EXPECT_EQ(deghost33(params, w, h, 3, 16, 8, w * 3, 0, level.data(), nullptr, o16.data()), -16);
    EXPECT_EQ(deghost31et32(4, 4, 2, 2, 3, 8, 0, 48, level.data(), 0), -16);
    std::vector<uint16_t> pyr(100);
    EXPECT_EQ(deghost3(params, 0, w, h, 3, 16, 16, w * 3, 0, pyr.data(), nullptr, o16.data(), 0),
              0);
    EXPECT_EQ(deghost22(1, w, h, 3, 16, 16, 0, nullptr, nullptr, nullptr, pyr.data(), pyr.data()),
              -1);
}

TEST(DeghostCollapse, HdrOutputSpansTheStatisticsRange) {
    // Level-0 values 0 and 32768 map to min and max of the stats on entry.
    const int w = 2, h = 1;
    std::vector<uint16_t> level = {0, 0, 0, 32767, 32767, 32767};
    HdrMergeStats st{2.0f, 1000.0f, 0.0f};
    std::vector<uint8_t> out(size_t(4) * w * h);
    const float params[60] = {};
    ASSERT_EQ(deghost33(params, w, h, 3, 32, 16, 0, 0, level.data(), &st, out.data()), 6);
    EXPECT_NEAR(st.minLum, 2.0f, 0.05f);
    EXPECT_NEAR(st.maxLum, 1000.0f, 10.0f);
    // The power is taken in double precision with the single-precision
    // exponent 2.2f, scaled and offset in double, and only then stored as a
    // float; in single precision a quarter of the samples (325 among them)
    // come out one unit in the last place lower.
    {
        const uint16_t grey[3] = {325, 325, 325};
        HdrMergeStats g{2.0f, 1000.0f, 0.0f};
        ASSERT_EQ(deghost33(params, 1, 1, 3, 32, 16, 0, 0, grey, &g, out.data()), 3);
        const float c = static_cast<float>(
            std::pow(double(325.0f / 32768.0f), double(2.2f)) * double(998.0f) + 2.0);
        const float y = static_cast<float>(0.2 * c + 0.7 * c + 0.1 * c);
        EXPECT_EQ(g.minLum, y);
        EXPECT_EQ(g.maxLum, y);
    }
    // Height 0: only the statistics.
    HdrMergeStats e{1, 2, 3};
    EXPECT_EQ(deghost33(params, w, 0, 3, 32, 16, 0, 0, level.data(), &e, out.data()), 0);
    EXPECT_EQ(e.minLum, 1e9f);
    EXPECT_EQ(e.maxLum, 0.0f);
}

TEST(DeghostColour, HslRoundTripAndKnownHues) {
    struct Case {
        float r, g, b, h, s, l;
    };
    const Case cases[] = {{1, 0, 0, 0, 1, 0.5f},
                          {0, 1, 0, 1.0f / 3, 1, 0.5f},
                          {0, 0, 1, 2.0f / 3, 1, 0.5f},
                          {0.5f, 0.5f, 0.5f, 0, 0, 0.5f},
                          {0.2f, 0.4f, 0.3f, 0.41667f, 0.33333f, 0.3f}};
    for (const Case& c : cases) {
        float h, s, l, r, g, b;
        d_frgb2hsl(c.r, c.g, c.b, &h, &s, &l);
        EXPECT_NEAR(h, c.h, 1e-4);
        EXPECT_NEAR(s, c.s, 1e-4);
        EXPECT_NEAR(l, c.l, 1e-4);
        d_fhsl2rgb(h, s, l, &r, &g, &b);
        EXPECT_NEAR(r, c.r, 1e-4);
        EXPECT_NEAR(g, c.g, 1e-4);
        EXPECT_NEAR(b, c.b, 1e-4);
    }
    EXPECT_FLOAT_EQ(d_fhue2rgb(0.2f, 0.8f, -0.9f), 0.2f + 0.6f * 0.6f);
}

}  // namespace

namespace {

uint64_t fnv(const void* data, size_t size, uint64_t h) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

template <typename V>
uint64_t fnv(const V& v, uint64_t h) {
    return fnv(v.data(), v.size() * sizeof(v[0]), h);
}

// Noise with runs of zero weight and of full weight, as the blend's
// weight planes have them (a pixel of weight 0 is skipped).
struct Noise {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// Every stage of the pyramids on one w x h image: reductions at each depth,
// the 8-bit expansion, the weighted accumulation of two images and the
// collapse to 8-, 16- and 32-bit output. One hash of all the bytes written.
uint64_t stages_hash(int threads, int w, int h, int wrap, int weightBits) {
    Noise rnd{uint32_t(w * 7919 + h * 104729 + wrap * 31 + weightBits)};
    uint64_t hash = 14695981039346656037ull;
    const int L = 3;
    const int64_t pix = tv::deghost_pyramid_pixels(w, h, L);
    const int64_t np = int64_t(w) * h;

    // Reductions of every depth, one and three channels.
    for (int spp : {1, 3}) {
        std::vector<uint8_t> b8(size_t(pix * spp));
        std::vector<uint16_t> b16(size_t(pix * spp));
        std::vector<float> bf(size_t(pix * spp));
        for (int64_t i = 0; i < np * spp; ++i) {
            const uint32_t r = rnd.next() >> 8;
            b8[size_t(i)] = uint8_t(r);
            b16[size_t(i)] = uint16_t(r);
            bf[size_t(i)] = float(r & 0xffff) * 0.37f;
        }
        int lw = w, lh = h;
        int64_t off = 0;
        for (int l = 0; l < L; ++l) {
            const int nw = (lw + 1) / 2, nh = (lh + 1) / 2;
            const int64_t next = off + int64_t(lw) * lh;
            EXPECT_EQ(tv::deghost_reduce(threads, lw, lh, nw, nh, spp, 8, wrap, off * spp,
                                         next * spp, b8.data()),
                      nh);
            tv::deghost_reduce(threads, lw, lh, nw, nh, spp, 16, wrap, off * spp, next * spp,
                               b16.data());
            tv::deghost_reduce(threads, lw, lh, nw, nh, spp, 32, wrap, off * spp, next * spp,
                               bf.data());
            off = next;
            lw = nw;
            lh = nh;
        }
        hash = fnv(bf, fnv(b16, fnv(b8, hash)));
    }

    // The 8-bit expansion of a half-size level.
    const int wc = (w + 1) / 2, hc = (h + 1) / 2;
    std::vector<uint8_t> coarse(size_t(wc) * hc), fine(static_cast<size_t>(np));
    for (auto& c : coarse) c = uint8_t(rnd.next() >> 24);
    EXPECT_EQ(tv::deghost_expand8(threads, w, h, wc, hc, wrap, coarse.data(), fine.data()), h);
    hash = fnv(fine, hash);

    // Accumulation of two images whose weights add up to full, then the
    // collapse to each output depth.
    const int full = (1 << weightBits) - 1;
    std::vector<uint16_t> res(size_t(pix * 3));
    const int64_t detail = tv::deghost_pyramid_pixels(w, h, L - 1) * 3;
    for (int64_t i = 0; i < pix * 3; ++i) res[size_t(i)] = i < detail ? 32767 : 0;
    std::vector<uint16_t> wfirst(static_cast<size_t>(pix)), wsecond(static_cast<size_t>(pix));
    for (int64_t i = 0; i < np; ++i) {
        const uint32_t r = rnd.next() >> 8;
        const int x = int(i % w);
        // Zero on the left third, full on the right third, noise between.
        int v = x * 3 < w ? 0 : (x * 3 >= 2 * w ? full : int(r % uint32_t(full + 1)));
        wfirst[size_t(i)] = uint16_t(v);
        wsecond[size_t(i)] = uint16_t(full - v);
    }
    for (int k = 0; k < 2; ++k) {
        std::vector<uint16_t>& wt = k == 0 ? wfirst : wsecond;
        std::vector<uint8_t> wt8(wt.size());
        for (size_t i = 0; i < wt.size(); ++i) wt8[i] = uint8_t(wt[i]);
        void* weights = weightBits == 8 ? static_cast<void*>(wt8.data()) : wt.data();
        tv::deghost_gauss(threads, L, w, h, weightBits, wrap, weights);
        std::vector<uint16_t> img(size_t(pix * 3));
        for (int64_t i = 0; i < np * 3; ++i) img[size_t(i)] = uint16_t(rnd.next() >> 17);
        EXPECT_EQ(tv::deghost_accumulate(threads, L, w, h, 3, 16, weightBits, wrap, weights,
                                         nullptr, nullptr, img.data(), res.data()),
                  3 * int(pix - tv::deghost_pyramid_pixels(w, h, L - 1)));
        hash = fnv(img, hash);
    }
    hash = fnv(res, hash);
    float params[60] = {};
    for (int outBits : {8, 16, 32}) {
        std::vector<uint16_t> pyr = res;
        std::vector<uint8_t> out(size_t(np) * 6);
        HdrMergeStats st{0.5f, 900.0f, 0.0f};
        EXPECT_EQ(tv::deghost_collapse(threads, params, L, w, h, 3, outBits, 16, w * 3, 1,
                                       pyr.data(), &st, out.data(), wrap),
                  3 * int(np));
        hash = fnv(&st, sizeof st, fnv(out, fnv(pyr, hash)));
    }
    return hash;
}

}  // namespace

// The pyramid stages on sizes with odd and even sides, a level one pixel
// wide or high, with and without wrap-around and at both weight depths: the
// same bytes on one and on three threads, and the bytes these stages gave
// before their interiors were computed apart from their borders.
TEST(DeghostPyramid, StagesGiveThePinnedBytesAtOddSizesAndAnyThreadCount) {
    const struct {
        int w, h, wrap, weightBits;
        uint64_t hash;
    } cases[] = {
        {1, 9, 0, 8, 0x0c4da5df5301b191ull},   {1, 9, 0, 16, 0x43eab55a52007db0ull},
        {1, 9, 1, 8, 0x8fd708af1fb0dbb6ull},   {1, 9, 1, 16, 0xc8eb60202a28f32cull},
        {9, 1, 0, 8, 0xba6129546db32dc0ull},   {9, 1, 0, 16, 0x4a9f415a98ffbd29ull},
        {9, 1, 1, 8, 0x2ecbc4abfcd4040bull},   {9, 1, 1, 16, 0x0a067eca7b165803ull},
        {2, 3, 0, 8, 0xb68a0ad9296c2bc8ull},   {2, 3, 0, 16, 0xe869f506075871a9ull},
        {2, 3, 1, 8, 0xbef957822669938cull},   {2, 3, 1, 16, 0xaf047f2de3cde26cull},
        {5, 3, 0, 8, 0x77ed5cf43570bd45ull},   {5, 3, 0, 16, 0xb5e93f46d34bdd10ull},
        {5, 3, 1, 8, 0x86caff2b152811ddull},   {5, 3, 1, 16, 0x77e3c2b92e62cf46ull},
        {16, 8, 0, 8, 0xc446d00c5b68bb00ull},  {16, 8, 0, 16, 0x8b60ba03607042f9ull},
        {16, 8, 1, 8, 0x39352e91db69173dull},  {16, 8, 1, 16, 0x6602ab470bfacc6dull},
        {17, 11, 0, 8, 0x7ab24b8ed6d1bf6dull}, {17, 11, 0, 16, 0x9c4369fd35a2f327ull},
        {17, 11, 1, 8, 0x23a2a8bdadfd24d6ull}, {17, 11, 1, 16, 0x0fed6e2e0c2a1032ull},
        {40, 26, 0, 8, 0x02f6127b3203e84full}, {40, 26, 0, 16, 0xb672ae9559f8d136ull},
        {40, 26, 1, 8, 0xe2f0fe317c2e4fa7ull}, {40, 26, 1, 16, 0x8f4e9f1554a1d7baull},
        {67, 45, 0, 8, 0xa4081ce32c7b138cull}, {67, 45, 0, 16, 0x0079a925cc4c82f8ull},
        {67, 45, 1, 8, 0x407428cf35ad60b7ull}, {67, 45, 1, 16, 0x862bd30dad06fd60ull},
    };
    for (const auto& c : cases)
        for (int threads : {1, 3}) {
            EXPECT_EQ(stages_hash(threads, c.w, c.h, c.wrap, c.weightBits), c.hash)
                << c.w << "x" << c.h << " wrap " << c.wrap << " weight bits " << c.weightBits
                << " threads " << threads;
        }
}

// The accumulation whose level 0 comes row by row, with level 0 of the
// result apart, gives the bytes of the accumulation over the whole pyramid,
// and so does its collapse.
TEST(DeghostPyramid, LevelZeroMadeRowByRowGivesTheWholePyramidBytes) {
    const struct { int w, h; } sizes[] = {{1, 9}, {9, 1}, {2, 3}, {5, 3}, {17, 11}, {67, 45}};
    for (const auto& sz : sizes)
        for (int wrap : {0, 1})
            for (int bits : {8, 16})
                for (int threads : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " wrap " << wrap
                                                    << " bits " << bits << " threads " << threads);
                    const int w = sz.w, h = sz.h, L = 3, spp = 3;
                    const int64_t np = int64_t(w) * h;
                    const int64_t pix = tv::deghost_pyramid_pixels(w, h, L);
                    const int64_t detail = tv::deghost_pyramid_pixels(w, h, L - 1) * spp;
                    Noise rnd{uint32_t(w * 31 + h * 7 + wrap + bits + threads)};
                    std::vector<uint16_t> whole(size_t(pix * spp));
                    for (int64_t i = 0; i < pix * spp; ++i)
                        whole[size_t(i)] = i < detail ? 32767 : 0;
                    // Level 0 apart starts as anything: the first image sets it.
                    std::vector<uint16_t> res0(static_cast<size_t>(np * spp), 7);
                    std::vector<uint16_t> resUpper(whole.begin() + np * spp, whole.end());
                    for (int k = 0; k < 2; ++k) {
                        std::vector<uint16_t> wpyr(static_cast<size_t>(pix));
                        std::vector<uint8_t> wpyr8(static_cast<size_t>(pix));
                        for (int64_t i = 0; i < np; ++i) {
                            const uint32_t r = rnd.next() >> 8;
                            wpyr[size_t(i)] = uint16_t(i % 5 == 0 ? 0 : r);
                            wpyr8[size_t(i)] = uint8_t(wpyr[size_t(i)]);
                        }
                        void* wp = bits == 8 ? static_cast<void*>(wpyr8.data()) : wpyr.data();
                        tv::deghost_gauss(threads, L, w, h, bits, wrap, wp);
                        std::vector<uint16_t> img(size_t(pix * spp));
                        for (int64_t i = 0; i < np * spp; ++i)
                            img[size_t(i)] = uint16_t(rnd.next() >> 17);
                        const std::vector<uint16_t> level0(img.begin(), img.begin() + np * spp);
                        std::vector<uint16_t> upper(size_t((pix - np) * spp), 1);
                        const int expected =
                            tv::deghost_accumulate(threads, L, w, h, spp, 16, bits, wrap, wp,
                                                   nullptr, nullptr, img.data(), whole.data());
                        const tv::DeghostLevelRows rows = [&](int y, uint16_t* row) {
                            std::copy_n(level0.begin() + int64_t(y) * w * spp, w * spp, row);
                        };
                        ASSERT_EQ(tv::deghost_accumulate_rows(threads, L, w, h, spp, bits, wrap, wp,
                                                              rows, upper.data(), res0.data(),
                                                              resUpper.data(), k == 0),
                                  expected);
                        EXPECT_TRUE(std::equal(upper.begin(), upper.end(), img.begin() + np * spp));
                    }
                    ASSERT_TRUE(std::equal(res0.begin(), res0.end(), whole.begin()));
                    ASSERT_TRUE(
                        std::equal(resUpper.begin(), resUpper.end(), whole.begin() + np * spp));
                    const float params[60] = {};
                    HdrMergeStats a{0.5f, 900.0f, 0.0f}, b = a;
                    std::vector<uint8_t> outA(size_t(np) * 4), outB(size_t(np) * 4);
                    EXPECT_EQ(tv::deghost_collapse(threads, params, L, w, h, spp, 32, 16, 0, 0,
                                                   whole.data(), &a, outA.data(), wrap),
                              3 * int(np));
                    EXPECT_EQ(tv::deghost_collapse_rows(threads, params, L, w, h, spp, 32, 0, 0,
                                                        res0.data(), resUpper.data(), &b,
                                                        outB.data(), wrap),
                              3 * int(np));
                    EXPECT_EQ(outA, outB);
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
                }
}
