// Zode Zidezivava: statistics-driven black and white points, colour settings,
// selections, column range, threads and output layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "rgbe_rows.h"
#include "thread_starters.h"
#include "tm_test_util.h"
#include "wq_hdr_process.h"

namespace {

using tmtest::geometry;

float table_[256];
const float* exp_table() {
    exp_lut(table_, -8);
    return table_;
}

// Renders with explicit statistics; returns the code.
int render(const std::vector<float>& s, const uint8_t* map, const float* stats,
           const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, DimParam d, int threads) {
    std::vector<float> copy = s;
    return tm_simple(copy.data(), map, stats, exp_table(), src.data(), dst.data(), d, threads);
}

TEST(Zode, BadStatisticsAndArgumentsWriteNothing) {
    const std::vector<uint8_t> src = tmtest::scene(8, 4);
    std::vector<uint8_t> dst(8 * 4 * 3, 0xAB);
    const std::vector<float> s = tmtest::defaults(2);
    const float same[10] = {1, 1, 0, 1, 1};
    const float nan[10] = {NAN, 2, 0, 1, 1};
    EXPECT_EQ(render(s, nullptr, same, src, dst, geometry(8, 4, 32, 8), 1), -5);
    // Not a flat picture: statistics that are no numbers are told apart.
    EXPECT_EQ(render(s, nullptr, nan, src, dst, geometry(8, 4, 32, 8), 1), -3);
    const float ok[10] = {-3, 3, 0, 0, 2};
    DimParam bad = geometry(8, 4, 32, 8);
    bad.outBits = 12;
    EXPECT_EQ(render(s, nullptr, ok, src, dst, bad, 1), -1);
    bad = geometry(8, 4, 32, 8);
    bad.outRowLength = 10;
    EXPECT_EQ(render(s, nullptr, ok, src, dst, bad, 1), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(8 * 4 * 3, 0xAB));
}

TEST(Zode, APictureFlatWithinRoundingIsRefused) {
    // Pictures of two kinds of pixel, as raw RgbeImage bytes (mantissas and
    // exponent byte; 128 + 8 puts mantissa 256 at luminance 1), rendered
    // with the statistics taken of them. Their luminances lie below 1,
    // where the statistics' largest value is 0 whatever the picture.
    struct Pixel {
        uint8_t r, g, b, e;
    };
    struct Case {
        const char* what;
        Pixel a, b;
        bool flat;
    };
    const Case cases[] = {
        {"one grey", {166, 166, 166, 128}, {166, 166, 166, 128}, true},
        {"one beige", {255, 219, 171, 128}, {255, 219, 171, 128}, true},
        {"greys one step apart", {128, 128, 128, 130}, {129, 129, 129, 130}, true},
        {"beiges one step apart", {255, 219, 171, 128}, {254, 218, 170, 128}, true},
        {"greys two steps apart", {128, 128, 128, 130}, {130, 130, 130, 130}, false},
        {"beiges 4 % apart", {255, 219, 171, 128}, {245, 210, 164, 128}, false},
    };
    const int w = 8, h = 4;
    for (const Case& c : cases) {
        std::vector<uint8_t> src(size_t(4) * w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Pixel& p = (x + y) % 2 ? c.b : c.a;
                uint8_t* row = src.data() + size_t(4) * w * y;
                row[x] = p.r, row[w + x] = p.g, row[2 * w + x] = p.b, row[3 * w + x] = p.e;
            }
        for (int threads : {1, 3}) {
            int rc = 0;
            const std::vector<uint8_t> out =
                tmtest::zode(src, w, h, 8, threads, tmtest::defaults(2), &rc);
            if (c.flat) {
                EXPECT_EQ(rc, -5) << c.what;
                EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << c.what;  // untouched
                continue;
            }
            // A range, however small, is stretched as the method does: the
            // greens of the two pixels lie apart, the brighter one's
            // above.
            EXPECT_GT(rc, 0) << c.what;
            const auto lum = [](const Pixel& p) {
                return 0.2125 * p.r + 0.7154 * p.g + 0.0721 * p.b;
            };
            const int darkGreen = out[lum(c.a) < lum(c.b) ? 1 : 4];
            const int brightGreen = out[lum(c.a) < lum(c.b) ? 4 : 1];
            EXPECT_GE(brightGreen - darkGreen, 20) << c.what;
        }
        // The row-by-row entry takes the same rule.
        float table[256], stats[10] = {};
        exp_lut(table, -8);
        logMinMaxMoy(w, h, table, src.data(), stats);
        std::vector<float> s = tmtest::defaults(2);
        std::vector<uint8_t> dst(size_t(3) * w * h);
        const int rc = tm_simple_rows(s.data(), nullptr, stats, table, src.data(), dst.data(),
                                      geometry(w, h, 32, 8), 2, nullptr, nullptr);
        EXPECT_EQ(rc == -5, c.flat) << c.what << " " << rc;
    }
}

// The rows of a picture with a range, handed over with that picture's
// statistics (the preview's brush band, the loupe after a slider change),
// are judged by the statistics: a band of one clipped sky, or of black
// night, renders as those rows of the whole picture do. The same rows as a
// picture of their own are flat and refused.
TEST(Zode, ABandOfAPictureWithARangeRendersWithThePicturesStatistics) {
    // 32 x 48: 16 rows of clipped sky at luminance 16, 24 rows of a ramp
    // five stops down from it, 8 black rows (exponent byte 0).
    const int w = 32, h = 48;
    std::vector<uint8_t> picture(size_t(4) * w * h, 0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < w; ++x) {
            const float lum = y < 16 ? 16.0f : 16.0f * std::exp2(-5.0f * float(x) / float(w - 1));
            tmtest::put_pixel(picture, w, x, y, lum, 0.9f * lum, 0.8f * lum);
        }
    const auto process = [&](int first, int rows, float* stats, bool reuseStats,
                             std::vector<uint8_t>& out) {
        std::vector<float> s = tmtest::defaults(2);
        std::vector<uint8_t> band(picture.begin() + ptrdiff_t(4) * w * first,
                                  picture.begin() + ptrdiff_t(4) * w * (first + rows));
        out.assign(size_t(3) * w * rows, 0);
        return hdr_process(3, 1, w, rows, 3, 3 * w, 32, 8, 2, reinterpret_cast<TmParam*>(s.data()),
                           nullptr, stats, 0, 0, reuseStats ? 1 : 0, 0, nullptr, nullptr, nullptr,
                           band.data(), out.data());
    };
    float whole[10] = {};
    std::vector<uint8_t> wholeOut;
    ASSERT_GT(process(0, h, whole, false, wholeOut), 0);
    ASSERT_NEAR(whole[1] - whole[0], 5 * std::log(2.0f), 0.1f);

    const struct {
        const char* what;
        int first, rows;
    } bands[] = {{"16 uniform sky rows", 0, 16}, {"8 black rows", 40, 8}};
    for (const auto& b : bands) {
        SCOPED_TRACE(b.what);
        float stats[10];
        std::copy(whole, whole + 10, stats);
        std::vector<uint8_t> out;
        EXPECT_GT(process(b.first, b.rows, stats, true, out), 0);
        EXPECT_TRUE(
            std::equal(out.begin(), out.end(), wholeOut.begin() + ptrdiff_t(3) * w * b.first));
        // Alone, with statistics of their own, the rows are a flat picture.
        float own[10] = {};
        EXPECT_EQ(process(b.first, b.rows, own, false, out), -5);
    }
    // Handed-over statistics are still asked for a range and for numbers.
    float none[10] = {2.7f, 2.7f, 0, 2.7f, 2.7f};
    std::vector<uint8_t> out;
    EXPECT_EQ(process(0, 16, none, true, out), -5);
    float nan[10] = {NAN, 2.7f, 0, 2.0f, 2.7f};
    EXPECT_EQ(process(0, 16, nan, true, out), -3);
}

// A grey image whose luminances are given; statistics chosen by hand.
std::vector<uint8_t> greys(const std::vector<float>& lum) {
    std::vector<uint8_t> img(4 * lum.size());
    for (size_t i = 0; i < lum.size(); ++i)
        tmtest::put_pixel(img, int(lum.size()), int(i), 0, lum[i], lum[i], lum[i]);
    return img;
}

TEST(Zode, DefaultsMapTheStatisticsExtremesToBlackAndWhite) {
    // Luminances exactly representable in RGBE: 2^-4, 1, 2^6.
    const std::vector<float> lum = {0.0625f, 1.0f, 64.0f};
    const std::vector<uint8_t> src = greys(lum);
    const float stats[10] = {std::log(0.0625f), std::log(64.0f), 0, 0.0f, std::log(8.0f)};
    for (int bits : {8, 16}) {
        std::vector<uint8_t> dst(3 * 3 * (bits / 8));
        ASSERT_EQ(
            render(tmtest::defaults(2), nullptr, stats, src, dst, geometry(3, 1, 32, bits), 1), 1);
        const int maxOut = bits == 8 ? 255 : 65535;
        auto at = [&](int i) {
            return bits == 8 ? int(dst[i]) : int(reinterpret_cast<const uint16_t*>(dst.data())[i]);
        };
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(at(c), maxOut / 200) << bits;               // the minimum: black
            EXPECT_GE(at(6 + c), maxOut - maxOut / 200) << bits;  // the maximum: white
        }
        EXPECT_GT(at(3), at(0));
        EXPECT_LT(at(3), at(6));
        EXPECT_EQ(at(3), at(4));  // grey stays grey
        EXPECT_EQ(at(4), at(5));
    }
}

TEST(Zode, ExponentZeroIsBlackWhateverTheBlackClip) {
    std::vector<uint8_t> src = greys({0.5f, 2.0f, 8.0f});
    src[0] = src[3] = src[6] = 200;  // mantissas of pixel 0 set, exponent 0
    src[9] = 0;
    std::vector<float> s = tmtest::defaults(2);
    s[4] = -10;  // a negative black clip lifts everything else
    const float stats[10] = {std::log(0.5f), std::log(8.0f), 0, 0.7f, 2.0f};
    std::vector<uint8_t> dst(9, 7);
    ASSERT_EQ(render(s, nullptr, stats, src, dst, geometry(3, 1, 32, 8), 1), 1);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 0);
    EXPECT_GT(dst[3], 0);
}

class ZodeScene : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmtest::scene(w, h);
        logMinMaxMoy(w, h, exp_table(), src.data(), stats);
    }
    std::vector<uint8_t> run(const std::vector<float>& s, const uint8_t* map = nullptr,
                             int threads = 1, int bits = 8) {
        std::vector<uint8_t> dst(size_t(w) * h * 3 * (bits / 8), 0x5A);
        EXPECT_GE(render(s, map, stats, src, dst, geometry(w, h, 32, bits), threads), 0);
        return dst;
    }
    int w = 100, h = 24;
    std::vector<uint8_t> src;
    float stats[10] = {};
};

TEST_F(ZodeScene, AnyThreadCountGivesTheSameBytes) {
    std::vector<float> s = tmtest::defaults(2, 2);
    s[2] = 3, s[1] = 2, s[13] = 4, s[12] = 2, s[23] = 5;  // contrast, compression, colours
    s[60 + 0] = 4, s[120 + 13] = -5;
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int i = 0; i < w * h; ++i) {
        map[2 * i] = uint8_t(i * 7);
        map[2 * i + 1] = uint8_t(i % 3 == 0 ? 255 : i % 2);
    }
    for (int bits : {8, 16}) {
        const std::vector<uint8_t> one = run(s, map.data(), 1, bits);
        EXPECT_EQ(run(s, map.data(), 3, bits), one);
        EXPECT_EQ(run(s, map.data(), 8, bits), one);
    }
    // Eight threads on 5 rows: seven empty bands, the last renders all.
    h = 5;
    SetUp();
    EXPECT_EQ(run(s, nullptr, 8), run(s, nullptr, 1));
}

TEST_F(ZodeScene, RowsHandedOnGiveTheSameBytesForAnyThreadCount) {
    // tm_simple_rows renders what tm_simple renders, every row reported
    // done exactly once and only after it was written.
    std::vector<float> s = tmtest::defaults(2, 2);
    s[2] = 3, s[1] = 2, s[13] = 4, s[12] = 2, s[23] = 5;
    s[60 + 0] = 4, s[120 + 13] = -5;
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int i = 0; i < w * h; ++i) {
        map[2 * i] = uint8_t(i * 7);
        map[2 * i + 1] = uint8_t(i % 3 == 0 ? 255 : i % 2);
    }
    struct Seen {
        std::mutex m;
        std::vector<int> times;
        const std::vector<uint8_t>* dst;
        size_t rowBytes;
        bool writtenFirst = true;
    };
    for (int bits : {8, 16}) {
        const std::vector<uint8_t> one = run(s, map.data(), 1, bits);
        for (int threads : {1, 2, 3, 8, 64}) {
            std::vector<uint8_t> dst(one.size(), 0x5A);
            Seen seen;
            seen.times.assign(size_t(h), 0);
            seen.dst = &dst;
            seen.rowBytes = one.size() / size_t(h);
            std::vector<float> copy = s;
            const int r = tm_simple_rows(
                copy.data(), map.data(), stats, exp_table(), src.data(), dst.data(),
                geometry(w, h, 32, bits), threads,
                [](void* p, int32_t first, int32_t end) {
                    auto* seen = static_cast<Seen*>(p);
                    const std::lock_guard lock(seen->m);
                    for (int32_t y = first; y < end; ++y) {
                        ++seen->times[size_t(y)];
                        const uint8_t* row = seen->dst->data() + size_t(y) * seen->rowBytes;
                        // The fill byte is left nowhere in a written row of
                        // this scene.
                        if (std::count(row, row + seen->rowBytes, 0x5A) == int64_t(seen->rowBytes))
                            seen->writtenFirst = false;
                    }
                },
                &seen);
            EXPECT_GE(r, 1) << threads;
            EXPECT_EQ(dst, one) << bits << " bits, " << threads << " threads";
            EXPECT_EQ(seen.times, std::vector<int>(size_t(h), 1)) << threads;
            EXPECT_TRUE(seen.writtenFirst) << threads;
        }
    }
    // Planar output is not handed on row by row.
    std::vector<uint8_t> dst(size_t(w) * h * 3, 0);
    DimParam planar = geometry(w, h, 32, 8);
    planar.planarOutput = 3;
    std::vector<float> copy = s;
    EXPECT_EQ(tm_simple_rows(copy.data(), nullptr, stats, exp_table(), src.data(), dst.data(),
                             planar, 2, nullptr, nullptr),
              -1);
}

TEST_F(ZodeScene, ColumnRangeWritesOnlyItsColumns) {
    std::vector<float> s = tmtest::defaults(2);
    const std::vector<uint8_t> full = run(s);
    s[56] = 10, s[57] = 20;
    const std::vector<uint8_t> part = run(s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                if (x >= 10 && x < 20)
                    EXPECT_EQ(part[i], full[i]);
                else
                    EXPECT_EQ(part[i], 0x5A);
            }
}

TEST_F(ZodeScene, SelectionsChangeOnlyTheirOwnPixels) {
    std::vector<float> s = tmtest::defaults(2, 2);
    s[60 + 0] = 6;     // selection 0: brighter
    s[120 + 13] = -8;  // selection 1: less saturated
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* m = &map[2 * (size_t(y) * w + x)];
            m[0] = 0, m[1] = 255;
            if (x >= 20 && x < 40) m[0] = 255, m[1] = 0;
            if (x >= 60 && x < 80) m[0] = 128, m[1] = 1;
            if (x >= 90) m[0] = 0, m[1] = 1;  // strength 0: the base only
        }
    const std::vector<uint8_t> base = run(tmtest::defaults(2));
    const std::vector<uint8_t> sel = run(s, map.data());
    long brighter = 0, changedB = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * w + x) * 3;
            const bool inA = x >= 20 && x < 40, inB = x >= 60 && x < 80;
            if (!inA && !inB) {
                ASSERT_EQ(sel[i], base[i]) << x << "," << y;
                ASSERT_EQ(sel[i + 2], base[i + 2]) << x << "," << y;
            }
            if (inA) brighter += sel[i + 1] > base[i + 1];
            if (inB) changedB += sel[i] != base[i] || sel[i + 2] != base[i + 2];
        }
    EXPECT_GT(brighter, 20 * h / 2);
    EXPECT_GT(changedB, 10);
}

TEST_F(ZodeScene, FullStrengthSelectionRendersWithItsBlock) {
    // (255, 3) with two selections: index clamped to 1, block 2, full weight.
    std::vector<float> s = tmtest::defaults(2, 2);
    s[120 + 0] = 5, s[120 + 13] = 3;
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int i = 0; i < w * h; ++i) map[2 * i] = 255, map[2 * i + 1] = 3;
    std::vector<float> alone = tmtest::defaults(2);
    alone[0] = 5, alone[13] = 3;
    EXPECT_EQ(run(s, map.data()), run(alone));
}

TEST_F(ZodeScene, TemperatureIsWholeInBlockZeroAndFractionalInSelections) {
    std::vector<float> s = tmtest::defaults(2);
    const std::vector<uint8_t> plain = run(s);
    s[12] = 0.5f;  // (int) 0.5 = 0: no shift in the first block
    EXPECT_EQ(run(s), plain);
    std::vector<float> sel = tmtest::defaults(2, 1);
    sel[60 + 12] = 0.5f;  // a selection shifts to 6370 K
    std::vector<uint8_t> map(size_t(2) * w * h);
    for (int i = 0; i < w * h; ++i) map[2 * i] = 255, map[2 * i + 1] = 0;
    const std::vector<uint8_t> warm = run(sel, map.data());
    long redder = 0;
    for (int i = 0; i < w * h; ++i) redder += warm[3 * i] > plain[3 * i];
    EXPECT_GT(redder, w * h / 4);
}

TEST_F(ZodeScene, PlanarOutputIsTheInterleavedResultAsPlanes) {
    const std::vector<float> s = tmtest::defaults(2);
    const std::vector<uint8_t> inter = run(s);
    for (int threads : {1, 4}) {
        DimParam d = geometry(w, h, 32, 8);
        d.planarOutput = 3;
        std::vector<uint8_t> planes(inter.size());
        ASSERT_EQ(render(s, nullptr, stats, src, planes, d, threads), h);
        const size_t n = size_t(w) * h;
        for (size_t p = 0; p < n; ++p)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(planes[c * n + p], inter[3 * p + c]);
    }
}

TEST_F(ZodeScene, FloatInputRendersLikeTheRgbeImage) {
    const std::vector<float> s = tmtest::defaults(2);
    const std::vector<uint8_t> fromRgbe = run(s);
    std::vector<float> floats(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                floats[(size_t(y) * w + x) * 3 + c] = tvtest::rgbe_value(src, w, x, y, c);
    DimParam d = geometry(w, h, 32, 8);
    d.inputLayout = 10;
    std::vector<uint8_t> out(fromRgbe.size());
    std::vector<float> copy = s;
    ASSERT_EQ(tm_simple(copy.data(), nullptr, stats, exp_table(), floats.data(), out.data(), d, 3),
              h - 2 * (h / 3));
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], fromRgbe[i], 1) << i;
}

TEST_F(ZodeScene, BlueFirstSwapsTheOutput) {
    const std::vector<float> s = tmtest::defaults(2);
    const std::vector<uint8_t> rgb = run(s);
    DimParam d = geometry(w, h, 32, 8);
    d.blueFirst = 1;
    std::vector<uint8_t> bgr(rgb.size());
    ASSERT_GE(render(s, nullptr, stats, src, bgr, d, 1), 0);
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        ASSERT_EQ(bgr[3 * p], rgb[3 * p + 2]);
        ASSERT_EQ(bgr[3 * p + 2], rgb[3 * p]);
    }
}

TEST_F(ZodeScene, AThreadThatCannotStartGivesMinusTwo) {
    tvtest::StarterScope refuse(tvtest::refuse_start);
    std::vector<uint8_t> dst(size_t(w) * h * 3);
    EXPECT_EQ(render(tmtest::defaults(2), nullptr, stats, src, dst, geometry(w, h, 32, 8), 4), -2);
    // One thread needs no worker.
    EXPECT_EQ(render(tmtest::defaults(2), nullptr, stats, src, dst, geometry(w, h, 32, 8), 1), h);
}

TEST_F(ZodeScene, NonFiniteSettingsAreTamed) {
    std::vector<float> s = tmtest::defaults(2, 1);
    s[0] = NAN, s[12] = INFINITY, s[13] = -INFINITY, s[55] = NAN, s[56] = NAN;
    s[60 + 12] = NAN;
    std::vector<uint8_t> map(size_t(2) * w * h, 0);
    std::vector<uint8_t> dst(size_t(w) * h * 3);
    // Two bands: the result is the last band's row count.
    EXPECT_EQ(render(s, map.data(), stats, src, dst, geometry(w, h, 32, 8), 2), h - h / 2);
    s[55] = 1.0f;  // one selection block whose values are not finite
    EXPECT_EQ(render(s, map.data(), stats, src, dst, geometry(w, h, 32, 8), 2), h - h / 2);
}

TEST_F(ZodeScene, SaturationSettingsAsATable) {
    struct Case {
        float saturation;
        bool grey;  // every pixel's channels equal
    };
    for (const Case& c : {Case{-10.0f, true}, Case{0.0f, false}, Case{5.0f, false}}) {
        std::vector<float> s = tmtest::defaults(2);
        s[13] = c.saturation;
        const std::vector<uint8_t> out = run(s);
        long coloured = 0;
        for (int i = 0; i < w * h; ++i)
            coloured += std::abs(out[3 * i] - out[3 * i + 1]) > 1 ||
                        std::abs(out[3 * i + 1] - out[3 * i + 2]) > 1;
        if (c.grey)
            EXPECT_EQ(coloured, 0) << c.saturation;
        else
            EXPECT_GT(coloured, w * h / 2) << c.saturation;
    }
}

}  // namespace
