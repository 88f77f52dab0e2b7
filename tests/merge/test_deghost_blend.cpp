// The deghosting blend on 8- and 16-bit images: its weight helpers, the
// base passed through alone, overlapping planes, the transition width, the
// temporary-file mode against the memory mode, and bad arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "wq_deghost.h"
#include "wq_deghost_pyramid.h"

namespace {

// Bits run from the most significant down: i = 10 sets 0x20 in byte 1. The planes follow one
// another without padding, so pixel (x, y) of plane k is bit k * w * h + y * w + x. The vector
// must already be long enough.
void set_bit(std::vector<uint8_t>& m, int64_t i) {
    m[i >> 3] |= uint8_t(0x80 >> (i & 7));
}

TEST(DeghostWeights, FirstMaskedPlaneTakesThePixel) {
    // Pixel 0 in no plane, 1 in plane 0, 2 in plane 1, 3 in both.
    const int w = 4, h = 1;
    std::vector<uint8_t> mask(2, 0);
    set_bit(mask, 1);
    set_bit(mask, 3);
    // Plane 1 starts at bit 4, in the middle of the first byte, because plane 0 has only four
    // pixels.
    set_bit(mask, 4 + 2);
    set_bit(mask, 4 + 3);
    // Filled with 7 so that the zeros expected below can only come from the call having written
    // them.
    std::vector<uint16_t> w16(8, 7);
    ASSERT_EQ(adj1_32(w, h, 16, 2, mask.data(), w16.data()), h);
    // The first four weights belong to plane 0, the last four to plane 1. Pixel 3 is set in both
    // masks and gets full weight in plane 0 and none in plane 1.
    EXPECT_EQ(w16, (std::vector<uint16_t>{0, 65535, 0, 65535, 0, 0, 65535, 0}));
    std::vector<uint8_t> w8(8, 7);
    ASSERT_EQ(adj1_32(w, h, 8, 2, mask.data(), w8.data()), h);
    EXPECT_EQ(w8, (std::vector<uint8_t>{0, 255, 0, 255, 0, 0, 255, 0}));
    // A depth other than those above is refused, and the weights of the previous call stay as they
    // were.
    EXPECT_EQ(adj1_32(w, h, 12, 2, mask.data(), w8.data()), -2);
    EXPECT_EQ(w8[1], 255);
}

TEST(DeghostWeights, BaseTakesWhatThePhotographsLeave) {
    struct Case {
        int n;
        std::vector<uint16_t> planes;  // one pixel per plane
        uint16_t expected;
    };
    // The last plane is the base and receives full scale minus the sum of the others: 65535 - 1000
    // - 2000 = 62535. In the last case 40000 + 30000 is more than 65535, and the base must stop at
    // 0 instead of wrapping round. With one plane the base takes everything.
    const Case cases[] = {{1, {0}, 65535},
                          {2, {1000, 0}, 64535},
                          {3, {1000, 2000, 0}, 62535},
                          {3, {40000, 30000, 0}, 0}};
    for (const Case& c : cases) {
        std::vector<uint16_t> p = c.planes;
        ASSERT_EQ(final_poids32(1, 1, 16, c.n, p.data()), 1);
        EXPECT_EQ(p.back(), c.expected);
    }
    std::vector<uint8_t> p8 = {100, 0};
    ASSERT_EQ(final_poids32(1, 1, 8, 2, p8.data()), 1);
    EXPECT_EQ(p8[1], 155);
}

TEST(DeghostWeights, BoxMeanKeepsTheBorderBandAndFadesNearTopAndBottom) {
    const int w = 5, h = 5;
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        // The scratch starts with a value unlike the plane's, so that stale scratch samples
        // reaching the result would change the expected numbers.
        std::vector<uint16_t> p16(w * h, 90), s16(w * h, 12345);
        std::vector<uint8_t> p8(w * h, 90), s8(w * h, 123);
        void* plane = bits == 8 ? static_cast<void*>(p8.data()) : p16.data();
        void* scratch = bits == 8 ? static_cast<void*>(s8.data()) : s16.data();
        ASSERT_GE(smooth_nosubsample(1, w, h, bits, 0, scratch, plane), 0);
        auto at = [&](int x, int y) {
            return bits == 8 ? int(p8[y * w + x]) : int(p16[y * w + x]);
        };
        // With radius 1 the outermost rows and columns have no full window and must keep their
        // input.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(at(i, 0), 90);
            EXPECT_EQ(at(i, 4), 90);
            EXPECT_EQ(at(0, i), 90);
            EXPECT_EQ(at(4, i), 90);
        }
        // Rows 1 and 3 see the unproduced border rows as 0: 2 x 90 / 3.
        for (int x = 1; x < 4; ++x) {
            EXPECT_EQ(at(x, 1), 60);
            EXPECT_EQ(at(x, 2), 90);
            EXPECT_EQ(at(x, 3), 60);
        }
    }
    // A radius too large for the plane changes nothing.
    std::vector<uint16_t> p(w * h, 90), s(w * h);
    // One sample stands out in the centre, since on a flat plane smoothing could pass unnoticed.
    // Radius 3 needs a window of 7 samples and the plane has 5, yet the call still reports
    // success.
    p[12] = 1000;
    const std::vector<uint16_t> before = p;
    ASSERT_GE(smooth_nosubsample(3, w, h, 16, 0, s.data(), p.data()), 0);
    EXPECT_EQ(p, before);
    EXPECT_EQ(smooth_nosubsample(1, w, h, 12, 0, s.data(), p.data()), -2);
}

// An 8-bit RGB test card: gradients with some texture.
std::vector<uint8_t> card(int w, int h, int seed) {
    // The seed only moves the texture term, so cards of different seeds share their gradients and
    // differ in fine detail.
    std::vector<uint8_t> img(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img[(size_t(y) * w + x) * 3 + c] =
                    uint8_t(40 + (x * 150) / w + ((x * 7 + y * 13 + c * 5 + seed * 31) % 23) +
                            (c * y * 30) / h);
    return img;
}

// The whole part of log2 of the shorter side, less one: 64 x 48 gives 5 - 1 = 4. A side of 1 gives
// -1, which is why pyr_size clamps the result at 0.
int levels_of(int w, int h) {
    return int(std::log2(double(std::min(w, h)))) - 1;
}

// Holds one call's buffers and settings, so that a test can change a setting and run the same
// images again. The caller fills data with the photographs first and the base last, and mask with
// n - 1 bit planes; run() leaves both untouched.
struct Blend {
    Blend(int n_, int w_, int h_, int in, int outBits)
        : n(n_), w(w_), h(h_), bpsIn(in), bpsOut(outBits) {}
    int n, w, h, bpsIn, bpsOut;
    int weightBits = 16;
    float params[60] = {};
    std::vector<uint8_t> data;  // n images
    std::vector<uint8_t> mask;
    std::vector<uint8_t> input;  // the input buffer as the last run left it
    optimParam opt{};

    int64_t pyr_size() const {
        return tv::deghost_pyramid_pixels(w, h, std::max(levels_of(w, h), 0));
    }

    int run(std::vector<uint8_t>& out) {
        // The output needs room for the whole pyramid, three samples a pixel and up to two bytes a
        // sample, though the picture ends up in its first w * h * 3 samples.
        out.assign(size_t(std::max<int64_t>(pyr_size(), 1)) * 3 * 2, 0xEE);
        input = data;  // the file mode reuses the input buffer
        // A base alone has no mask planes, so it is run with a null mask.
        return wq_deghost(nullptr, params, n, w, h, w * 3, opt, 0, 3, bpsIn, bpsOut, weightBits, 16,
                          pyr_size(), 0, nullptr, input.data(), nullptr,
                          n > 1 ? mask.data() : nullptr, nullptr, out.data());
    }
};

// The mask starts empty, which leaves every pixel to the base until a test sets bits. The extra
// byte covers a bit count that is not a multiple of 8.
Blend eight_bit(int n, int w, int h) {
    Blend b{n, w, h, 8, 8};
    for (int k = 0; k < n; ++k) {
        const auto img = card(w, h, k);
        b.data.insert(b.data.end(), img.begin(), img.end());
    }
    b.mask.assign(size_t(n > 1 ? n - 1 : 1) * w * h / 8 + 1, 0);
    return b;
}

TEST(DeghostBlend, BaseAloneReproducesItself) {
    for (int bps : {8, 16}) {
        SCOPED_TRACE(bps);
        Blend b = eight_bit(1, 64, 48);
        if (bps == 16) {
            std::vector<uint8_t> d16(b.data.size() * 2);
            for (size_t i = 0; i < b.data.size(); ++i) {
                // Multiplying by 257 stretches 8 bits over the full 16-bit range: 255 becomes
                // 65535.
                const uint16_t v = uint16_t(b.data[i] * 257);
                std::memcpy(&d16[i * 2], &v, 2);
            }
            b.data = d16;
            b.bpsIn = b.bpsOut = 16;
        }
        std::vector<uint8_t> out;
        // The return value counts samples, not bytes, so it is the same at both depths.
        ASSERT_EQ(b.run(out), 3 * 64 * 48);
        int worst = 0;
        for (size_t i = 0; i < size_t(64 * 48 * 3); ++i) {
            int got, want;
            if (bps == 8) {
                got = out[i], want = b.data[i];
            } else {
                uint16_t g, s;
                std::memcpy(&g, &out[i * 2], 2);
                std::memcpy(&s, &b.data[i * 2], 2);
                // Only the high byte is compared, so that the tolerance of 2 levels means the same
                // at both depths.
                got = g >> 8, want = s >> 8;
            }
            worst = std::max(worst, std::abs(got - want));
        }
        EXPECT_LE(worst, 2);
    }
}

TEST(DeghostBlend, MaskedAreasShowTheirPhotographsAndOverlapGoesToTheFirstPlane) {
    // Three images: photograph 0 black, photograph 1 white, base grey. Plane
    // 0 covers the left half; plane 1 the right half, or everything: the
    // overlap belongs to plane 0, so both give the same bytes.
    const int w = 128, h = 64;
    auto run = [&](bool plane1Everywhere) {
        Blend b{3, w, h, 8, 8};
        b.data.assign(size_t(w) * h * 3, 0);
        b.data.insert(b.data.end(), size_t(w) * h * 3, 255);
        b.data.insert(b.data.end(), size_t(w) * h * 3, 128);
        b.mask.assign(size_t(2) * w * h / 8 + 1, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (x < w / 2) set_bit(b.mask, int64_t(y) * w + x);
                // Plane 1 begins w * h bits after plane 0.
                if (plane1Everywhere || x >= w / 2)
                    set_bit(b.mask, int64_t(w) * h + int64_t(y) * w + x);
            }
        std::vector<uint8_t> out;
        EXPECT_EQ(b.run(out), 3 * w * h);
        // Cuts off the pyramid's extra room, so that only the picture is compared.
        out.resize(size_t(w) * h * 3);
        return out;
    };
    const std::vector<uint8_t> split = run(false), overlap = run(true);
    EXPECT_EQ(split, overlap);
    // Flat images differ only in their low pass, which the coarsest levels
    // blend over a wide band; the far ends still show their photographs.
    const int y = h / 2;
    // Columns 8 and 120 lie near the two ends of the row. The base's grey of 128 would fail both
    // limits, so each end must really show its own photograph.
    EXPECT_LT(split[(size_t(y) * w + 8) * 3], 40);
    EXPECT_GT(split[(size_t(y) * w + 120) * 3], 215);
}

TEST(DeghostBlend, WideRadiusWidensTheTransition) {
    // Photograph: a fine checkerboard inside the left half; base: flat grey
    // of the same mean. Only the finest levels differ, and there the weight
    // is the smoothed mask, so the checker's contrast along the middle row
    // traces the transition.
    const int w = 256, h = 128;
    auto transition = [&](float p0) {
        Blend b{2, w, h, 8, 8};
        b.params[0] = p0;
        // The checker's values 56 and 200 average 128, the base's grey, so the low pass is the
        // same on both sides and adds no step of its own.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) b.data.push_back(((x + y) & 1) ? 200 : 56);
        b.data.insert(b.data.end(), size_t(w) * h * 3, 128);
        b.mask.assign(size_t(w) * h / 8 + 1, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2; ++x) set_bit(b.mask, int64_t(y) * w + x);
        std::vector<uint8_t> out;
        EXPECT_EQ(b.run(out), 3 * w * h);
        const int y = h / 2;
        int cols = 0;
        for (int x = 1; x + 1 < w; ++x) {
            // Neighbouring columns differ by 144 where the photograph has full weight and by 0
            // where the base has it. At half weight the difference is 72, which counts as
            // transition.
            const int a = std::abs(int(out[(size_t(y) * w + x) * 3 + 1]) -
                                   int(out[(size_t(y) * w + x + 1) * 3 + 1]));
            cols += a > 14 && a < 130;  // between 10 % and 90 % of the full 144
        }
        return cols;
    };
    const int narrow = transition(0), wide = transition(60);
    printf("transition: %d columns with radius 10, %d with radius 30\n", narrow, wide);
    // The upper limit on the narrow case keeps the ratio below meaningful: with 16 narrow columns
    // the wide transition needs at least 40.
    EXPECT_GE(narrow, 10);
    EXPECT_LE(narrow, 24);
    EXPECT_GE(wide, 2.5 * narrow);
}

// The callback is a plain function with no argument for user data, so the fractions go into a
// global, which a test must clear before its run.
std::vector<float> g_fractions;
void record_progress(int32_t* stop, float f) {
    g_fractions.push_back(f);
    *stop = 1;  // the blend does not stop on the answer
}

TEST(DeghostBlend, ProgressRisesToTheCollapse) {
    Blend b = eight_bit(3, 64, 48);
    std::vector<uint8_t> out(size_t(b.pyr_size()) * 6);
    std::vector<uint8_t> copy = b.data;
    g_fractions.clear();
    // Called directly because Blend::run passes no callback. The full sample count must come back
    // even though the callback sets the stop flag each time.
    ASSERT_EQ(wq_deghost(record_progress, b.params, 3, 64, 48, 64 * 3, b.opt, 0, 3, 8, 8, 16, 16,
                         b.pyr_size(), 0, nullptr, copy.data(), nullptr, b.mask.data(), nullptr,
                         out.data()),
              3 * 64 * 48);
    // Five reports are expected for three images. The second and third are held only by the order
    // check and the values around them, 0.3 and 0.8.
    ASSERT_EQ(g_fractions.size(), 5u);
    EXPECT_FLOAT_EQ(g_fractions.front(), 0.3f);
    EXPECT_NEAR(g_fractions[3], 0.8f, 1e-6);
    EXPECT_FLOAT_EQ(g_fractions.back(), 0.95f);
    EXPECT_TRUE(std::is_sorted(g_fractions.begin(), g_fractions.end()));
}

TEST(DeghostBlend, TooSmallImageWritesNothing) {
    // For these sides levels_of gives -1, 0 and 0, so there is no level to blend over. The answer
    // is 0, not a negative error code, and the small output must keep its fill.
    for (int side : {1, 2, 3}) {
        Blend b = eight_bit(2, 40, side);
        std::vector<uint8_t> out(64, 0xEE);
        std::vector<uint8_t> copy = b.data;
        EXPECT_EQ(wq_deghost(nullptr, b.params, 2, 40, side, 120, b.opt, 0, 3, 8, 8, 16, 16, 1000,
                             0, nullptr, copy.data(), nullptr, b.mask.data(), nullptr, out.data()),
                  0);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    }
}

struct SpillCase {
    const char* what;
    int n, bps;
};

TEST(DeghostBlend, TemporaryFilesGiveTheMemoryBytesAndAreRemoved) {
    const SpillCase cases[] = {{"three 8-bit images", 3, 8}, {"two 16-bit images", 2, 16}};
    for (const SpillCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = 96, h = 72;
        Blend b = eight_bit(c.n, w, h);
        b.bpsIn = b.bpsOut = c.bps;
        if (c.bps == 16) {
            std::vector<uint8_t> d16(b.data.size() * 2);
            for (size_t i = 0; i < b.data.size(); ++i) {
                // The added i % 200 varies the low byte independently of the high one, so the
                // comparison also covers the lower bits.
                const uint16_t v = uint16_t(b.data[i] * 257 + (i % 200));
                std::memcpy(&d16[i * 2], &v, 2);
            }
            b.data = d16;
        }
        // The planes cover rows 10 to 39 and 30 to 59, so with three images they overlap in rows
        // 30 to 39 and the spilled weights include contested pixels.
        for (int k = 0; k + 1 < c.n; ++k)
            for (int y = 10 + 20 * k; y < 40 + 20 * k; ++y)
                for (int x = 20; x < 70; ++x) set_bit(b.mask, int64_t(k) * w * h + y * w + x);

        std::vector<uint8_t> inMemory, throughFiles, fallback;
        ASSERT_EQ(b.run(inMemory), 3 * w * h);

        tvtest::TempDir dir;
        // The options keep bare pointers into these strings, so the strings must live until the
        // last run below.
        const std::string p0 = (dir / "tv_deghost_src").string();
        const std::string p1 = (dir / "tv_deghost_w").string();
        const std::string p2 = (dir / "tv_deghost_wp").string();
        b.opt.scratchDisk = 1;
        b.opt.sourceFile = p0.c_str();
        b.opt.tempPath1 = p1.c_str();
        b.opt.tempPath2 = p2.c_str();
        ASSERT_EQ(b.run(throughFiles), 3 * w * h);
        EXPECT_NE(b.input, b.data);  // the files were used: the input buffer held the weights
        EXPECT_EQ(throughFiles, inMemory);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

        // A path that already exists is neither used nor touched: the blend
        // works in memory and gives the same bytes.
        tvtest::write_file(dir / "tv_deghost_w", "keep", 4);
        ASSERT_EQ(b.run(fallback), 3 * w * h);
        // An untouched input buffer shows that the file mode, which would have reused it, was not
        // entered.
        EXPECT_EQ(b.input, b.data);
        EXPECT_EQ(fallback, inMemory);
        EXPECT_EQ(tvtest::read_file(dir / "tv_deghost_w"),
                  (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        // One occupied path must not leave files behind at the other two.
        EXPECT_FALSE(std::filesystem::exists(dir / "tv_deghost_src"));
        EXPECT_FALSE(std::filesystem::exists(dir / "tv_deghost_wp"));
    }
}

TEST(DeghostBlend, BadArguments) {
    struct Case {
        const char* what;
        int n, w, h, bpsIn, bpsOut, weightBits, pyrBits;
        bool nullMask, nullOut, shortPyr;
        int expected;
    };
    // The expected codes fall into three groups: -5 for a depth or pair of depths that is not
    // supported, -2 for HDR input whose output or pyramid is not 32-bit, and -1 for null pointers
    // and sizes that do not fit.
    const Case cases[] = {
        {"16 in, 8 out", 2, 32, 32, 16, 8, 16, 16, false, false, false, -5},
        {"12-bit input", 2, 32, 32, 12, 8, 16, 16, false, false, false, -5},
        {"12-bit output", 2, 32, 32, 8, 12, 16, 16, false, false, false, -5},
        {"12-bit weights", 2, 32, 32, 8, 8, 12, 16, false, false, false, -5},
        {"HDR input, 16-bit output", 2, 32, 32, 32, 16, 16, 32, false, false, false, -2},
        {"HDR input, 16-bit pyramid", 2, 32, 32, 32, 32, 16, 16, false, false, false, -2},
        {"null mask", 2, 32, 32, 8, 8, 16, 16, true, false, false, -1},
        {"null output", 2, 32, 32, 8, 8, 16, 16, false, true, false, -1},
        {"no image", 0, 32, 32, 8, 8, 16, 16, false, false, false, -1},
        {"zero width", 2, 0, 32, 8, 8, 16, 16, false, false, false, -1},
        {"pyramid too small", 2, 32, 32, 8, 8, 16, 16, false, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffers are built for two sound 8-bit images whatever the case says; only the
        // arguments of the call vary. Cases that claim deeper input must therefore be refused
        // before samples are read, as the data is too short for them.
        Blend b = eight_bit(2, 32, 32);
        std::vector<uint8_t> out(size_t(b.pyr_size()) * 6, 0xEE);
        const float times[1] = {1.0f};
        HdrMergeStats st{};
        // A pyramid of 100 pixels is too small for certain, since the 32 x 32 image alone has
        // 1024.
        const int r = wq_deghost(
            nullptr, b.params, c.n, c.w, c.h, 96, b.opt, 0, 3, c.bpsIn, c.bpsOut, c.weightBits,
            c.pyrBits, c.shortPyr ? 100 : b.pyr_size(), 0, times, b.data.data(), nullptr,
            c.nullMask ? nullptr : b.mask.data(), &st, c.nullOut ? nullptr : out.data());
        EXPECT_EQ(r, c.expected);
        // A refused call must leave the whole output at its fill value.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
    }
}

}  // namespace
