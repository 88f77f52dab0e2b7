// Legacy Realistic fusion: the defaults, every refusal and its code (with the
// output left alone), the stop request, a flat pair that must come back as
// it was, and two photographs of the St. Louis bracket, saved under
// build/looks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "image_files.h"
#include "test_support.h"
#include "wq_realistic.h"

namespace {

// Writes tightly packed 8-bit RGB rows to a temporary PPM, which the command-line tool then
// converts to a PNG named after the look. The folder is created first, so the tool has a place to
// write.
void save_look(const std::string& name, int w, int h, const uint8_t* px) {
    tvtest::TempDir tmp;
    const auto pnm = tmp / "look.ppm";
    tvtest::write_pnm(pnm, w, h, 3, px);
    const auto dir = tvtest::build_dir() / "looks";
    std::filesystem::create_directories(dir);
    tvtest::run_tool({"convert", pnm.string(), (dir / (name + ".png")).string()});
}

// Slots start at -1, a value none of the expected defaults has, so a slot the initialiser skipped
// shows up in the comparison.
std::vector<float> defaults() {
    std::vector<float> p(9, -1.0f);
    init_realistic_param(p.data());
    return p;
}

TEST(Realistic, Defaults) {
    const std::vector<float> want = {15, 2, 0, 3, 5, 0.2f, 0.2f, 1, 10};
    EXPECT_EQ(defaults(), want);
    init_realistic_param(nullptr);  // no crash
}

TEST(Realistic, RefusalsLeaveTheOutputAlone) {
    const int w = 24, h = 16;
    // The source holds three photographs, the largest count passed below, at 24 * 16 * 3 = 1152
    // bytes each. The 7s in the output are a marker: a changed byte means a refused call wrote to
    // it.
    std::vector<uint8_t> src(size_t(3) * w * h * 3, 100), out(size_t(w) * h * 3, 7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        // Index into the nine parameters of the slot that value replaces; -1 keeps the defaults.
        int slot;  // -1: none
        float value;
        int n, bits;
        bool nullSrc;
        int32_t want;
    };
    // The code depends on the slot as well as the fault: NaN gives -3 in slot 2 but -1 in slots 4
    // and 6. The first row is refused with slot 7 at its default of 1.
    const Case cases[] = {
        {"three photographs with masks", -1, 0, 3, 8, false, -1001},
        {"16-bit weight planes", -1, 0, 2, 16, false, -2},
        {"null photographs", -1, 0, 2, 8, true, -1},
        {"no photograph", 7, 0, 0, 8, false, -1},
        {"detail gain above 1", 1, 6.0f, 2, 8, false, -3},
        {"non-numeric detail factor", 2, nan, 2, 8, false, -3},
        {"non-numeric grid base", 4, nan, 2, 8, false, -1},
        {"zero sigma_s", 5, 0.0f, 2, 8, false, -1},
        {"non-numeric sigma_r", 6, nan, 2, 8, false, -1},
    };
    // Each case starts from fresh defaults, so one bad value can't cause the next refusal. The
    // output is shared and never refilled, so the check after each call names the first case that
    // wrote to it.
    for (const Case& c : cases) {
        std::vector<float> p = defaults();
        if (c.slot >= 0) p[size_t(c.slot)] = c.value;
        EXPECT_EQ(wq_fusion2(p.data(), c.n, w, h, w, h, c.nullSrc ? nullptr : src.data(),
                             out.data(), c.bits, nullptr),
                  c.want)
            << c.what;
        for (uint8_t v : out) ASSERT_EQ(v, 7) << c.what;
    }
    EXPECT_EQ(wq_combi_realistic(nullptr, w, h, src.data(), out.data(), 8, nullptr), -1);
    // Without masks any number of photographs is accepted.
    std::vector<float> p = defaults();
    // Clearing slot 7 is the only change from the first case above: three photographs now return
    // 3, the count, instead of -1001.
    p[7] = 0;
    EXPECT_EQ(wq_fusion2(p.data(), 3, w, h, w, h, src.data(), out.data(), 8, nullptr), 3);
}

// The callback takes no context pointer, so the tests count and collect through globals, which
// must be reset before each run.
int gReports = 0;
void stop_at_first(int32_t* abortFlag, float) {
    ++gReports;
    *abortFlag = 1;
}
std::vector<float> gFractions;
void record(int32_t*, float f) {
    gFractions.push_back(f);
}

TEST(Realistic, StopRequestEndsTheFusionWithoutOutput) {
    const int w = 24, h = 16;
    std::vector<uint8_t> src(size_t(2) * w * h * 3, 90), out(size_t(w) * h * 3, 7);
    std::vector<float> p = defaults();
    gReports = 0;
    // A stopped run returns 2, just as a complete one does, so the return value can't tell them
    // apart. The single report and the untouched 7s are what prove the stop.
    EXPECT_EQ(wq_fusion2(p.data(), 2, w, h, w, h, src.data(), out.data(), 8, stop_at_first), 2);
    EXPECT_EQ(gReports, 1);
    for (uint8_t v : out) ASSERT_EQ(v, 7);
    gFractions.clear();
    // This callback leaves the flag alone, so the run goes to its end: the reports must rise
    // strictly and finish at exactly 1.
    EXPECT_EQ(wq_fusion2(p.data(), 2, w, h, w, h, src.data(), out.data(), 8, record), 2);
    ASSERT_FALSE(gFractions.empty());
    EXPECT_EQ(gFractions.back(), 1.0f);
    for (size_t i = 1; i < gFractions.size(); ++i) EXPECT_GT(gFractions[i], gFractions[i - 1]);
}

TEST(Realistic, FlatPairComesBackFlat) {
    // Two identical flat mid-grey photographs: no detail, equal weights, no
    // colour, below the highlight threshold.
    const int w = 40, h = 30;
    // The photographs lie one after the other in a single buffer. The output starts at 0, so a
    // pixel left unwritten fails the check against 128.
    std::vector<uint8_t> src(size_t(2) * w * h * 3, 128), out(size_t(w) * h * 3, 0);
    std::vector<float> p = defaults();
    ASSERT_EQ(wq_combi_realistic(p.data(), w, h, src.data(), out.data(), 8, nullptr), 2);
    EXPECT_EQ(p[7], 1.0f);
    for (uint8_t v : out) ASSERT_NEAR(v, 128, 1);
}

TEST(Realistic, StLouisPair) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> all;
    int sw = 0, sh = 0;
    ASSERT_EQ(fusiontest::read_stlouis_bracket(all, sw, sh), "");
    // Photographs 1 and 2 (EV -1.82 and +1.18), halved again.
    const int w = sw / 2, h = sh / 2;
    std::vector<uint8_t> pair(size_t(2) * w * h * 3);
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Averages a 2 x 2 block per channel: x = 5 reads columns 10 and 11. The sum
                    // is at most 4 * 255 = 1020, so s / 4 fits a byte, rounded down. k + 1 skips
                    // the first photograph of the bracket, and an odd last row or column is
                    // dropped.
                    int s = 0;
                    for (int j = 0; j < 2; ++j)
                        for (int i = 0; i < 2; ++i)
                            s += all[((size_t(k + 1) * sh + 2 * y + j) * sw + 2 * x + i) * 3 + c];
                    pair[((size_t(k) * h + y) * w + x) * 3 + c] = uint8_t(s / 4);
                }
    std::vector<float> p = defaults();
    // The two buffers start with different fills, so a byte that neither run writes makes the
    // comparison fail.
    std::vector<uint8_t> out(size_t(w) * h * 3, 0), again(size_t(w) * h * 3, 1);
    ASSERT_EQ(wq_combi_realistic(p.data(), w, h, pair.data(), out.data(), 8, nullptr), 2);
    save_look("realistic_stlouis", w, h, out.data());
    // The jittered kernels are reseeded: a second run gives the same bytes.
    ASSERT_EQ(wq_combi_realistic(p.data(), w, h, pair.data(), again.data(), 8, nullptr), 2);
    EXPECT_EQ(out, again);
    // The loupe form with a larger full size changes only the grid base.
    std::vector<uint8_t> loupe(size_t(w) * h * 3, 0);
    ASSERT_EQ(wq_combi_realistic_loupe(p.data(), w, h, 4 * w, 4 * h, pair.data(), loupe.data(), 8,
                                       nullptr),
              2);

    // The fusion clips fewer of the well-exposed pixels than either photograph.
    const auto e = fusiontest::measure(pair.data(), 2, w, h, 8, out.data(), w * 3, 8);
    // Each source photograph is measured against the same pair as the fusion, which makes the
    // three clipped counts comparable.
    const auto a = fusiontest::measure(pair.data(), 2, w, h, 8, pair.data(), w * 3, 8);
    const auto b =
        fusiontest::measure(pair.data(), 2, w, h, 8, pair.data() + size_t(w) * h * 3, w * 3, 8);
    // Without well-exposed pixels the comparisons below would mean nothing. With 2000 of them,
    // fewer than 100 may be clipped.
    ASSERT_GT(e.wellSomewhere, 0);
    EXPECT_LT(e.clipped, a.clipped);
    EXPECT_LT(e.clipped, b.clipped);
    EXPECT_LT(e.clipped, e.wellSomewhere / 20);
}

}  // namespace
