// Reduce, expand and difference of the fusion pyramid planes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "geom_test_util.h"
#include "wq_pyramid.h"

namespace {

// Rounds up, so 5 gives 3 and 1 stays 1: a level does not shrink below one pixel, and halving
// again and again ends at 1 x 1.
int half_up(int v) {
    return (v >> 1) + (v & 1);
}

// One level and the level below it in one array, as the fusion lays them out.
template <typename T>
struct TwoLevels {
    int W, H, w, h, c;
    // Both levels share this array: W * H * c samples of the fine level, then w * h * c of the
    // coarse one, all preset to fill.
    std::vector<T> a;
    TwoLevels(int W_, int H_, int c_, T fill)
        : W(W_),
          H(H_),
          w(half_up(W_)),
          h(half_up(H_)),
          c(c_),
          a(size_t(W_) * H_ * c_ + size_t(half_up(W_)) * half_up(H_) * c_, fill) {}
    // Counted in samples, not bytes: 8 x 8 with one channel gives 64. The reduce takes it as the
    // destination's offset, with the source at 0.
    int64_t dstOffset() const { return int64_t(W) * H * c; }
    T& src(int x, int y, int k = 0) { return a[(size_t(y) * W + x) * c + k]; }
    T& dst(int x, int y, int k = 0) { return a[size_t(dstOffset()) + (size_t(y) * w + x) * c + k]; }
};

int32_t reduce(TwoLevels<int16_t>& L, int wrap) {
    return wq_short_downsample(L.W, L.H, L.w, L.h, L.c, wrap, 0, L.dstOffset(), L.a.data());
}
int32_t reduce(TwoLevels<uint8_t>& L, int wrap) {
    return wq_uchar_downsample(L.W, L.H, L.w, L.h, L.c, wrap, 0, L.dstOffset(), L.a.data());
}

struct UniformCase {
    bool shortLevel;
    int wrap;
    int value;
    int inner;  // expected away from the top and bottom rows
    int top;    // expected in the top row
};

class ReduceUniform : public ::testing::TestWithParam<UniformCase> {};

TEST_P(ReduceUniform, InnerAndTopRow) {
    const auto p = GetParam();
    const int W = 8, H = 8;
    auto check = [&](auto& L) {
        reduce(L, p.wrap);
        // Destination row 0 centres on source row 0, which has no row above it; row 2 centres on
        // row 4 of 8 and has all its neighbours, so the two rows tell the edge weights from the
        // full kernel.
        for (int i = 0; i < L.w; ++i) {
            EXPECT_EQ(int(L.dst(i, 0)), p.top) << "column " << i;
            EXPECT_EQ(int(L.dst(i, 2)), p.inner) << "column " << i;
        }
    };
    if (p.shortLevel) {
        TwoLevels<int16_t> L(W, H, 1, int16_t(p.value));
        check(L);
    } else {
        TwoLevels<uint8_t> L(W, H, 1, uint8_t(p.value));
        check(L);
    }
}

// The 16-bit kernel shifts the sum of the four diagonal samples by 4, that of the four side
// samples by 3 and the centre by 2. For 101 that is (404 >> 4) + (404 >> 3) + (101 >> 2) = 25 + 50
// + 25 = 100; 32767 loses 2 in the same way. 32640 is 255 * 128 and divides without a remainder.
INSTANTIATE_TEST_SUITE_P(
    Table, ReduceUniform,
    ::testing::Values(
        // Each partial sum of the 16-bit kernel is floored on its own.
        UniformCase{true, 0, 101, 100, 100}, UniformCase{true, 0, 100, 100, 100},
        UniformCase{true, 0, 32767, 32765, 32765},
        // With wrap the top row uses the edge weights (sum 0.99977, truncated).
        UniformCase{true, 1, 32640, 32640, 32632}, UniformCase{true, 1, 100, 100, 99},
        // The 8-bit edge formula rounds.
        UniformCase{false, 0, 255, 255, 255}, UniformCase{false, 1, 255, 255, 255},
        UniformCase{false, 1, 0, 0, 0}));

TEST(Reduce, UcharRoundingOfTheKernelSum) {
    struct Case {
        int centre, diagonal, expected;  // s = 4 centre + diagonal
    };
    // The kernel sum is divided by 16 with ties going down: s = 24 is 1.5 and gives 1, s = 25
    // gives 2; s = 8 gives 0, s = 9 gives 1.
    for (const Case& c :
         {Case{255, 0, 64}, Case{6, 0, 1}, Case{6, 1, 2}, Case{2, 0, 0}, Case{2, 1, 1}}) {
        TwoLevels<uint8_t> L(6, 6, 1, 0);
        // Destination (1, 1) centres on source (2, 2), where the weight is 4, and (3, 3) is its
        // lower right neighbour with weight 1. All other source samples stay 0, so s is the whole
        // sum.
        L.src(2, 2) = uint8_t(c.centre);
        L.src(3, 3) = uint8_t(c.diagonal);
        reduce(L, 0);
        EXPECT_EQ(int(L.dst(1, 1)), c.expected) << "s = " << 4 * c.centre + c.diagonal;
    }
}

TEST(Reduce, WrapMixesTheOtherEdgeAtAnOddWidth) {
    const int W = 5, H = 6;
    for (int wrap : {0, 1}) {
        TwoLevels<int16_t> L(W, H, 1, 0);
        // Only column 0 is lit, so a nonzero result shows which neighbours were taken from it. At
        // width 5 the last destination column centres on column 4 and has no right neighbour. The
        // first column gives 0 + 40 + 40 = 80 with wrap and 20 + 60 + 40 = 120 without.
        // Destination row 1 keeps clear of the top and bottom edges.
        for (int y = 0; y < H; ++y) L.src(0, y) = 160;
        reduce(L, wrap);
        // Last destination column, an inner row: R, UR and DR are column 0
        // with wrap ((320 >> 4) + (160 >> 3)), the centre's column without.
        EXPECT_EQ(L.dst(L.w - 1, 1), wrap ? 40 : 0) << "wrap " << wrap;
        // First column: its left neighbours come from column 4 (zeros) with
        // wrap, from column 0 itself without.
        EXPECT_EQ(L.dst(0, 1),
                  wrap ? 0 + (320 >> 3) + (160 >> 2) : (320 >> 4) + (480 >> 3) + (160 >> 2));
    }
}

TEST(Reduce, WrapBottomRowOfAnOddHeightUsesTheEdgeFormula) {
    // Height 5 gives three destination rows, and the last centres on source row 4 with nothing
    // below it. With wrap that selects the edge weights, 32632 for 32640 as in the top row;
    // without wrap the value is kept exactly.
    TwoLevels<int16_t> L(4, 5, 1, 32640);
    reduce(L, 1);
    EXPECT_EQ(L.dst(0, 1), 32640);
    EXPECT_EQ(L.dst(0, L.h - 1), 32632);
    TwoLevels<int16_t> M(4, 5, 1, 32640);
    reduce(M, 0);
    EXPECT_EQ(M.dst(0, M.h - 1), 32640);
}

TEST(Reduce, ThreeChannelsAreIndependent) {
    TwoLevels<int16_t> L(6, 4, 3, 0);
    // Three constant planes: a sample mixed in from another channel would move a result off its
    // constant.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            L.src(x, y, 0) = 1000;
            L.src(x, y, 1) = 2000;
            L.src(x, y, 2) = 3000;
        }
    reduce(L, 0);
    for (int i = 0; i < L.w; ++i) {
        EXPECT_EQ(L.dst(i, 1, 0), 1000);
        EXPECT_EQ(L.dst(i, 1, 1), 2000);
        EXPECT_EQ(L.dst(i, 1, 2), 3000);
    }
}

TEST(Reduce, ResultAndRefusals) {
    // Heights 8, 7 and 3 have 4, 4 and 2 destination rows; an odd height takes one off the answer,
    // which leaves 4, 3 and 1.
    TwoLevels<int16_t> even(8, 8, 1, 1), odd(8, 7, 1, 1), tiny(4, 3, 1, 1);
    EXPECT_EQ(reduce(even, 0), 4);
    EXPECT_EQ(reduce(odd, 0), 3);  // h - (H mod 2)
    EXPECT_EQ(reduce(tiny, 0), 1);
    // A destination larger than half the source would read missing rows.
    std::vector<int16_t> a(200, 7);
    EXPECT_EQ(wq_short_downsample(8, 8, 5, 4, 1, 0, 0, 64, a.data()), 0);
    EXPECT_EQ(wq_short_downsample(8, 8, 4, 5, 1, 0, 0, 64, a.data()), 0);
    EXPECT_EQ(wq_short_downsample(8, 8, 4, 4, 1, 0, -1, 64, a.data()), 0);
    EXPECT_EQ(wq_short_downsample(8, 8, 4, 4, 1, 0, 0, 64, nullptr), 0);
    for (auto v : a) EXPECT_EQ(v, 7);
}

TEST(Reduce, SingleRowLevelWithWrapRepeatsItself) {
    // With one row the rule h - (H mod 2) would give 0, the answer of a refusal; the call answers
    // 1 instead.
    TwoLevels<uint8_t> L(6, 1, 1, 200);
    EXPECT_EQ(reduce(L, 1), 1);
    for (int i = 0; i < L.w; ++i) EXPECT_EQ(L.dst(i, 0), 200);
}

// ------------------------------------------------------------------ expand

TEST(Expand, EvenPositionsCopyAndTheLastOddColumnFollowsWrap) {
    // Fine sample (x, y) rests on the coarse sample (x / 2, y / 2), called C; R is to its right, D
    // below, DR diagonal. All six coarse values differ, so taking a wrong neighbour changes the
    // average.
    const int w = 3, h = 2, W = 6, H = 4;
    const std::vector<int16_t> coarse = {100, 200, 400, 1000, 2000, 4000};
    for (int wrap : {0, 1}) {
        std::vector<int16_t> fine(size_t(W) * H, -1);
        ASSERT_EQ(wq_short_upsample(W, H, w, h, 1, wrap, coarse.data(), fine.data()), H);
        for (int y = 0; y < H; y += 2)
            for (int x = 0; x < W; x += 2)
                EXPECT_EQ(fine[size_t(y) * W + x], coarse[size_t(y / 2) * w + x / 2]);
        // In numbers: fine[1] is 150, fine[5] is 250 with wrap and 400 without, and the first odd
        // row starts with 550 and 825. Wrap acts on columns only; the last row repeats itself in
        // both modes.
        EXPECT_EQ(fine[1], (100 + 200) >> 1);
        EXPECT_EQ(fine[5], wrap ? (400 + 100) >> 1 : 400);
        EXPECT_EQ(fine[size_t(W) + 0], (100 + 1000) >> 1);
        EXPECT_EQ(fine[size_t(W) + 1], (100 + 200 + 1000 + 2000) >> 2);
        // Last coarse column, odd row: DR is the next row's first pixel.
        EXPECT_EQ(fine[size_t(W) + 5], wrap ? (400 + 100 + 4000 + 1000) >> 2 : (400 + 4000) >> 1);
        // Last coarse row: D is C and DR is R.
        EXPECT_EQ(fine[size_t(3 * W) + 1], (1000 + 2000) >> 1);
        EXPECT_EQ(fine[size_t(3 * W) + 5], wrap ? (4000 + 1000) >> 1 : 4000);
    }
}

TEST(Expand, UcharUpsampleAndDiffAgree) {
    const int W = 9, H = 7, w = 5, h = 4;
    for (int c : {1, 3})
        for (int wrap : {0, 1}) {
            const auto coarse = geomtest::noise_bytes(size_t(w) * h * c, uint32_t(3 + c + wrap));
            std::vector<uint8_t> e8(size_t(W) * H * c, 0);
            ASSERT_EQ(wq_uchar_upsample(W, H, w, h, c, wrap, coarse.data(), e8.data()), H);
            // A fine level holding 128 x the expansion leaves zeros.
            std::vector<int16_t> fine(e8.size());
            // The difference works at 128 times the 8-bit scale, so the coarse average has to be
            // floored first and multiplied after. For neighbours 1 and 2 that is 128 * 1 = 128,
            // where multiplying first would give 384 >> 1 = 192 and leave a remainder. The largest
            // value, 255 * 128 = 32640, still fits 16 bits.
            for (size_t i = 0; i < e8.size(); ++i) fine[i] = int16_t(128 * e8[i]);
            ASSERT_EQ(wq_uchar_diff(W, H, w, h, c, wrap, coarse.data(), fine.data()), H);
            for (auto v : fine) ASSERT_EQ(v, 0) << "c " << c << " wrap " << wrap;
        }
}

struct ReconstructCase {
    int W, H, c, wrap;
};

class ExpandReconstruct : public ::testing::TestWithParam<ReconstructCase> {};

// Reduce a level, turn it into a Laplacian level with the difference, and
// add the expansion back: the original level returns exactly.
TEST_P(ExpandReconstruct, ExpansionPlusDifferenceIsTheOriginal) {
    const auto p = GetParam();
    TwoLevels<int16_t> L(p.W, p.H, p.c, 0);
    const auto bytes = geomtest::noise_bytes(size_t(p.W) * p.H * p.c, uint32_t(p.W * 31 + p.H));
    for (size_t i = 0; i < bytes.size(); ++i) L.a[i] = int16_t(bytes[i] * 128);
    reduce(L, p.wrap);
    const std::vector<int16_t> original(L.a.begin(), L.a.begin() + L.dstOffset());
    const std::vector<int16_t> coarse(L.a.begin() + L.dstOffset(), L.a.end());

    std::vector<int16_t> lap = original;
    ASSERT_EQ(wq_short_diff(p.W, p.H, L.w, L.h, p.c, p.wrap, coarse.data(), lap.data()), p.H);
    std::vector<int16_t> up(original.size(), 0);
    ASSERT_EQ(wq_short_upsample(p.W, p.H, L.w, L.h, p.c, p.wrap, coarse.data(), up.data()), p.H);
    // The reduce loses detail, yet the sum is exact, because the difference subtracts the very
    // expansion that the upsample produces. How coarse was made does not matter, only that both
    // calls round alike.
    for (size_t i = 0; i < original.size(); ++i)
        ASSERT_EQ(int16_t(up[i] + lap[i]), original[i]) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExpandReconstruct,
                         ::testing::Values(ReconstructCase{16, 12, 1, 0},
                                           ReconstructCase{17, 13, 1, 1},
                                           ReconstructCase{17, 12, 3, 0},
                                           ReconstructCase{16, 13, 3, 1},
                                           ReconstructCase{3, 2, 3, 1}));

TEST(Expand, Refusals) {
    // The buffers have room for 8 x 8 x 4 = 256 fine and 4 x 4 x 4 = 64 coarse samples, so the
    // four-channel calls describe memory that exists and are refused for the channel count alone.
    std::vector<int16_t> coarse(64, 5), fine(256, -3);
    std::vector<uint8_t> c8(64, 5), f8(256, 9);
    for (int c : {2, 4}) {
        EXPECT_EQ(wq_short_upsample(8, 8, 4, 4, c, 0, coarse.data(), fine.data()), -1);
        EXPECT_EQ(wq_short_diff(8, 8, 4, 4, c, 0, coarse.data(), fine.data()), -1);
        EXPECT_EQ(wq_uchar_diff(8, 8, 4, 4, c, 0, c8.data(), fine.data()), -1);
        EXPECT_EQ(wq_uchar_upsample(8, 8, 4, 4, c, 0, c8.data(), f8.data()), -1);
    }
    // A height of 0 is an empty job and answers 0, its row count, not -1.
    EXPECT_EQ(wq_short_upsample(8, 0, 4, 4, 1, 0, coarse.data(), fine.data()), 0);
    EXPECT_EQ(wq_short_upsample(8, 8, 3, 4, 1, 0, coarse.data(), fine.data()), -1)
        << "a coarse level narrower than half the fine one";
    EXPECT_EQ(wq_short_upsample(8, 8, 4, 4, 1, 0, nullptr, fine.data()), -1);
    EXPECT_EQ(fine, std::vector<int16_t>(256, -3));
    EXPECT_EQ(f8, std::vector<uint8_t>(256, 9));
}

// Plain transcription of the expand rules, pixel by pixel, with every
// border case spelled out; the library's row kernel must agree with it.
template <typename C, typename F>
void expand_reference(int W, int H, int w, int h, int c, int wrap, const C* coarse, F* fine,
                      int op) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < c; ++k) {
                // Up to four fine pixels share one coarse pixel: x = 4 and x = 5 both give cx = 2.
                // The parities of x and y then choose which neighbours are averaged.
                const int cx = x >> 1, cy = y >> 1;
                auto at = [&](int px, int py) {
                    return int32_t(coarse[(size_t(py) * w + px) * c + k]);
                };
                const bool lastCol = cx == w - 1, lastRow = cy == h - 1;
                const int32_t C0 = at(cx, cy);
                // Past the last column, R is column 0 with wrap and the pixel itself without. D
                // never wraps, and in the last row DR falls back to R, so lastRow has to be tested
                // before row cy + 1 is read.
                const int32_t R = lastCol ? (wrap ? at(0, cy) : C0) : at(cx + 1, cy);
                const int32_t D = lastRow ? C0 : at(cx, cy + 1);
                const int32_t DR =
                    lastRow ? R : (lastCol ? (wrap ? at(0, cy + 1) : D) : at(cx + 1, cy + 1));
                // 32 bits are needed: four samples of 32767 add up to 131068.
                int32_t e;
                if (!(x & 1) && !(y & 1))
                    e = C0;
                else if (!(y & 1))
                    e = (C0 + R) >> 1;
                else if (!(x & 1))
                    e = (C0 + D) >> 1;
                else
                    e = (C0 + R + D + DR) >> 2;
                F& f = fine[(size_t(y) * W + x) * c + k];
                // op 0 stores the expansion, op 1 subtracts it, op 2 subtracts it 128-fold for an
                // 8-bit coarse level under a 16-bit fine one. The cast to F keeps the low bits, so
                // differences outside the 16-bit range wrap, and the library must wrap the same
                // way.
                f = op == 0 ? F(e) : (op == 1 ? F(int32_t(f) - e) : F(int32_t(f) - 128 * e));
            }
}

TEST(Expand, AgreesWithThePixelByPixelRulesAtEverySmallSize) {
    for (int W = 1; W <= 12; ++W)
        for (int H = 1; H <= 9; ++H)
            for (int c : {1, 3})
                for (int wrap : {0, 1}) {
                    const int w = half_up(W), h = half_up(H);
                    const size_t nf = size_t(W) * H * c, nc = size_t(w) * h * c;
                    const auto b = geomtest::noise_bytes(nc * 2 + nf * 2,
                                                         uint32_t(W * 100 + H * 7 + c + wrap));
                    std::vector<int16_t> c16(nc), f16(nf);
                    std::vector<uint8_t> c8(b.begin(), b.begin() + nc), f8(nf, 0);
                    // Coarse samples use 15 bits, 0 to 32767 (255 << 7 | 127); the fine samples
                    // below use all 16 and so can be negative.
                    for (size_t i = 0; i < nc; ++i)
                        c16[i] = int16_t(b[2 * i] << 7 | b[2 * i + 1] >> 1);
                    for (size_t i = 0; i < nf; ++i)
                        f16[i] = int16_t(b[2 * nc + 2 * i] << 8 | b[2 * nc + 2 * i + 1]);
                    const std::string where = std::to_string(W) + "x" + std::to_string(H) + " c" +
                                              std::to_string(c) + " wrap" + std::to_string(wrap);
                    {
                        std::vector<int16_t> got(nf, 0), want(nf, 0);
                        ASSERT_EQ(wq_short_upsample(W, H, w, h, c, wrap, c16.data(), got.data()),
                                  H);
                        expand_reference(W, H, w, h, c, wrap, c16.data(), want.data(), 0);
                        ASSERT_EQ(got, want) << "short upsample " << where;
                    }
                    {
                        // The difference works in place, so both sides start from the same copy of
                        // f16.
                        auto got = f16, want = f16;
                        ASSERT_EQ(wq_short_diff(W, H, w, h, c, wrap, c16.data(), got.data()), H);
                        expand_reference(W, H, w, h, c, wrap, c16.data(), want.data(), 1);
                        ASSERT_EQ(got, want) << "short diff " << where;
                    }
                    {
                        auto got = f16, want = f16;
                        ASSERT_EQ(wq_uchar_diff(W, H, w, h, c, wrap, c8.data(), got.data()), H);
                        expand_reference(W, H, w, h, c, wrap, c8.data(), want.data(), 2);
                        ASSERT_EQ(got, want) << "uchar diff " << where;
                    }
                    {
                        std::vector<uint8_t> got(nf, 0), want(nf, 0);
                        ASSERT_EQ(wq_uchar_upsample(W, H, w, h, c, wrap, c8.data(), got.data()), H);
                        expand_reference(W, H, w, h, c, wrap, c8.data(), want.data(), 0);
                        ASSERT_EQ(got, want) << "uchar upsample " << where;
                    }
                }
}

// The reduce and the difference split over the engine's threads in row
// bands: every band edge (one-row bands at 8 threads, odd last rows, wrap)
// gives the bytes of the one-thread entry points; refusals stay the same.
TEST(Pyramid, RowBandsGiveTheBytesOfOneThread) {
    std::vector<std::pair<int, int>> sizes;
    for (int W : {1, 2, 7, 12})
        for (int H : {1, 2, 3, 9, 16}) sizes.emplace_back(W, H);
    sizes.emplace_back(301, 211);
    for (const auto& [W, H] : sizes)
        for (int c : {1, 3})
            for (int wrap : {0, 1}) {
                const int w = half_up(W), h = half_up(H);
                const size_t nf = size_t(W) * H * c, nc = size_t(w) * h * c;
                const auto b = geomtest::noise_bytes(2 * (nf + nc), uint32_t(W * 31 + H + c));
                std::vector<int16_t> base(nf + nc, 0), fine(nf);
                for (size_t i = 0; i < nf; ++i)
                    base[i] = int16_t((b[2 * i] << 7) | (b[2 * i + 1] >> 1));
                for (size_t i = 0; i < nf; ++i)
                    fine[i] = int16_t(b[2 * nc + 2 * i] << 8 | b[2 * nc + 2 * i + 1]);
                auto reduced = base, diffed = fine;
                const int32_t rr =
                    wq_short_downsample(W, H, w, h, c, wrap, 0, int64_t(nf), reduced.data());
                ASSERT_GT(rr, 0);
                // The difference reads the coarse level that the one-thread reduce has just
                // written, so this order is fixed. The threaded differences below read the same
                // one, and a mismatch in the threaded reduce cannot spill into them.
                ASSERT_EQ(wq_short_diff(W, H, w, h, c, wrap, reduced.data() + nf, diffed.data()),
                          H);
                for (int threads : {2, 3, 8}) {
                    const std::string where = std::to_string(W) + "x" + std::to_string(H) + " c" +
                                              std::to_string(c) + " wrap" + std::to_string(wrap) +
                                              " threads " + std::to_string(threads);
                    auto r2 = base, d2 = fine;
                    EXPECT_EQ(tv::short_downsample(W, H, w, h, c, wrap, 0, int64_t(nf), r2.data(),
                                                   threads),
                              rr);
                    ASSERT_EQ(r2, reduced) << where;
                    EXPECT_EQ(tv::short_diff(W, H, w, h, c, wrap, reduced.data() + nf, d2.data(),
                                             threads),
                              H);
                    ASSERT_EQ(d2, diffed) << where;
                }
            }
    std::vector<int16_t> a(64, 7);
    const auto untouched = a;
    // The reduce answers both refusals with 0: a coarse level wider than half, then null data. The
    // difference answers -1 to two channels and to a coarse level narrower than half, and 0 to a
    // height of 0.
    EXPECT_EQ(tv::short_downsample(4, 4, 3, 2, 1, 0, 0, 16, a.data(), 8), 0);
    EXPECT_EQ(tv::short_downsample(4, 4, 2, 2, 1, 0, 0, 16, nullptr, 8), 0);
    EXPECT_EQ(tv::short_diff(4, 4, 2, 2, 2, 0, a.data() + 16, a.data(), 8), -1);
    EXPECT_EQ(tv::short_diff(4, 4, 1, 2, 1, 0, a.data() + 16, a.data(), 8), -1);
    EXPECT_EQ(tv::short_diff(4, 0, 2, 2, 1, 0, a.data() + 16, a.data(), 8), 0);
    EXPECT_EQ(a, untouched);
}

// A whole pyramid built level by level down to one pixel follows the level
// sizes, and concurrent builds give the same bytes.
TEST(Pyramid, LevelsDownToOnePixelAndConcurrentBuildsAgree) {
    const int W0 = 37, H0 = 23, c = 3;
    std::vector<int> ws{W0}, hs{H0};
    // A side that reaches 1 first stays there while the other goes on: 23 gets to 1 at level 5, 37
    // at level 6. The loop ends because half_up shrinks any value above 1.
    while (ws.back() > 1 || hs.back() > 1) {
        ws.push_back(half_up(ws.back()));
        hs.push_back(half_up(hs.back()));
    }
    EXPECT_EQ(ws, (std::vector<int>{37, 19, 10, 5, 3, 2, 1}));
    EXPECT_EQ(hs, (std::vector<int>{23, 12, 6, 3, 2, 1, 1}));
    size_t total = 0;
    std::vector<int64_t> offsets;
    for (size_t k = 0; k < ws.size(); ++k) {
        // Offsets count samples, each level straight behind the last: level 0 takes 37 * 23 * 3 =
        // 2553, so level 1 starts at 2553, and all seven take 3489.
        offsets.push_back(int64_t(total));
        total += size_t(ws[k]) * hs[k] * c;
    }
    const auto img = geomtest::noise_bytes(size_t(W0) * H0 * c, 77);
    // Each build works in its own pyr and only reads what it captures, so builds with separate out
    // buffers can run side by side.
    auto build = [&](uint8_t* out) {
        std::vector<int16_t> pyr(total, 0);
        for (size_t i = 0; i < img.size(); ++i) pyr[i] = int16_t(img[i] * 128);
        // Fine to coarse, since each step reads the level the step before it wrote. The test k + 1
        // < size stops before the last level, which has nothing below it.
        for (size_t k = 0; k + 1 < ws.size(); ++k)
            wq_short_downsample(ws[k], hs[k], ws[k + 1], hs[k + 1], c, 1, offsets[k],
                                offsets[k + 1], pyr.data());
        std::memcpy(out, pyr.data(), total * 2);
    };
    std::vector<uint8_t> ref(total * 2);
    build(ref.data());
    // The one-pixel level is a weighted mean of the image: within its range.
    const auto* pyr = reinterpret_cast<const int16_t*>(ref.data());
    for (int k = 0; k < c; ++k) {
        EXPECT_GT(pyr[offsets.back() + k], 0);
        EXPECT_LT(pyr[offsets.back() + k], 32640);
    }
    for (int threads : {1, 3, 8})
        for (const auto& o : geomtest::run_concurrently(threads, ref.size(), build))
            EXPECT_EQ(o, ref) << threads << " threads";
}

// The expansion against the four formulas pixel by pixel, on signed samples
// (Laplacian levels are expanded too), odd and even sizes, with and without
// wrap, one and three channels, split over threads or not.
TEST(Expand, EveryPixelFollowsItsParityFormula) {
    for (const auto& [W, H] : {std::pair{9, 7}, std::pair{10, 8}, std::pair{1, 5}, std::pair{6, 1}})
        for (int c : {1, 3})
            for (int wrap : {0, 1})
                for (int threads : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << W << "x" << H << " c " << c << " wrap "
                                                      << wrap << " threads " << threads);
                    const int w = half_up(W), h = half_up(H);
                    const auto bytes =
                        geomtest::noise_bytes(size_t(w) * h * c, uint32_t(W + H + c));
                    std::vector<int16_t> coarse(bytes.size());
                    // Bytes become -25600 to 25400. Multiples of 200 halve and quarter without a
                    // remainder, so the averages here are exact for negative sums too.
                    for (size_t i = 0; i < bytes.size(); ++i)
                        coarse[i] = int16_t((int(bytes[i]) - 128) * 200);
                    auto at = [&](int x, int y, int k) {
                        return int32_t(coarse[(size_t(y) * w + x) * c + k]);
                    };
                    std::vector<int16_t> fine(size_t(W) * H * c), base(fine.size());
                    // i is unsigned, so the subtraction wraps for remainders below 4500 and the
                    // cast to int16_t brings the value back to the range -4500 to 4499. With the
                    // coarse range above, base - e stays within 16 bits.
                    for (size_t i = 0; i < base.size(); ++i)
                        base[i] = int16_t(i * 37 % 9000 - 4500);
                    std::vector<int16_t> up(fine.size()), diff = base;
                    ASSERT_EQ(
                        tv::short_upsample(W, H, w, h, c, wrap, coarse.data(), up.data(), threads),
                        H);
                    ASSERT_EQ(
                        tv::short_diff(W, H, w, h, c, wrap, coarse.data(), diff.data(), threads),
                        H);
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x)
                            for (int k = 0; k < c; ++k) {
                                const int cx = x >> 1, cy = y >> 1;
                                // The border rule as an index: rx is the next column, column 0
                                // with wrap, or cx itself; dy stops at the last row. At W = 1
                                // there is one coarse column, so wrap changes nothing.
                                const int rx = cx + 1 < w ? cx + 1 : (wrap ? 0 : cx);
                                const int dy = cy + 1 < h ? cy + 1 : cy;
                                int32_t e;
                                if (!(x & 1) && !(y & 1))
                                    e = at(cx, cy, k);
                                else if (!(y & 1))
                                    e = (at(cx, cy, k) + at(rx, cy, k)) >> 1;
                                else if (!(x & 1))
                                    e = (at(cx, cy, k) + at(cx, dy, k)) >> 1;
                                else
                                    e = (at(cx, cy, k) + at(rx, cy, k) + at(cx, dy, k) +
                                         at(rx, dy, k)) >>
                                        2;
                                const size_t i = (size_t(y) * W + x) * c + k;
                                ASSERT_EQ(up[i], int16_t(e)) << x << "," << y << "," << k;
                                ASSERT_EQ(diff[i], int16_t(base[i] - e)) << x << "," << y;
                            }
                }
}

}  // namespace
