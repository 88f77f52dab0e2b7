// "Zizudir Evoziviz" band helpers: the banded in-place row pass against the
// one-window pass, and the banded sum that must round to float exactly as
// the in-order sum does, and the black and white points found in bands.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wq_evoziviz_internal.h"

namespace {

// A row rule that reads every neighbour it is given, unevenly, so that a
// neighbour taken after its row was rewritten changes the result.
void mix_row(float* v, int32_t w, int32_t r, const float* up, const float* cur, const float* dn) {
    float* o = v + int64_t(r) * w;
    for (int32_t c = 0; c < w; ++c)
        o[c] = cur[c] * 2.f + (up ? up[(c + 1) % w] : 0.5f) - (dn ? dn[c] : 0.25f) * 0.75f;
}

TEST(EvozivizBands, BandedRowsInPlaceMatchOneWindow) {
    // Above the size where bands start; shapes down to one row a band.
    struct Shape {
        int32_t w, h;
    };
    for (const Shape s :
         {Shape{270000, 1}, Shape{140000, 2}, Shape{60000, 5}, Shape{600, 600}, Shape{521, 523}}) {
        std::vector<float> init(size_t(s.w) * s.h);
        for (size_t i = 0; i < init.size(); ++i) init[i] = float((i * 7919) % 1000) / 7.f;
        std::vector<float> ref = init;
        ASSERT_TRUE(tv_evz::rows_in_place(
            ref.data(), s.w, s.h, [&](int32_t r, const float* u, const float* c, const float* d) {
                mix_row(ref.data(), s.w, r, u, c, d);
            }));
        for (int32_t threads : {1, 2, 3, 8}) {
            std::vector<float> v = init;
            ASSERT_TRUE(tv_evz::rows_in_place_banded(
                v.data(), s.w, s.h, threads,
                [&](int32_t r, const float* u, const float* c, const float* d) {
                    mix_row(v.data(), s.w, r, u, c, d);
                }));
            EXPECT_EQ(0, std::memcmp(ref.data(), v.data(), v.size() * sizeof(float)))
                << s.w << " x " << s.h << " on " << threads << " threads";
        }
    }
}

float in_order(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += x;
    return static_cast<float>(s);
}

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(EvozivizBands, BandedSumRoundsAsTheInOrderSum) {
    const size_t n = size_t(1) << 20;
    std::vector<std::vector<float>> cases;
    // Ordinary magnitudes of many sizes.
    std::vector<float> mixed(n);
    for (size_t i = 0; i < n; ++i)
        mixed[i] = std::ldexp(float((i * 2654435761u) % 9973), -int(i % 40));
    cases.push_back(mixed);
    // In order the tail is lost behind 1 + 2^-24, the half-way point between
    // two floats, which rounds down to 1; summed in bands the tail adds up
    // and would push the sum over it.
    std::vector<float> edge(n, std::ldexp(1.f, -68));
    edge[0] = 1.f;
    edge[1] = std::ldexp(1.f, -24);
    cases.push_back(edge);
    // All zero, and values that are not finite.
    cases.push_back(std::vector<float>(n, 0.f));
    std::vector<float> inf = mixed;
    inf[n / 2] = std::numeric_limits<float>::infinity();
    cases.push_back(inf);
    std::vector<float> nan = mixed;
    nan[n / 3] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back(nan);
    // Below the banding size.
    cases.push_back(std::vector<float>(mixed.begin(), mixed.begin() + 1000));

    ASSERT_EQ(1.f, in_order(edge));
    for (size_t k = 0; k < cases.size(); ++k) {
        const float want = in_order(cases[k]);
        for (int32_t threads : {1, 3, 8}) {
            const float got =
                tv_evz::ordered_sum_to_float(cases[k].data(), int64_t(cases[k].size()), threads);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << "case " << k << ", " << threads << " threads";
            else
                EXPECT_EQ(bits(want), bits(got)) << "case " << k << ", " << threads << " threads";
        }
    }
}

TEST(EvozivizBands, BlackAndWhitePointsInBandsMatchOnePass) {
    const int32_t w = 640, h = 480;
    const size_t n = size_t(w) * h;
    std::vector<std::vector<float>> planes;
    std::vector<float> ramp(n);
    for (size_t i = 0; i < n; ++i) ramp[i] = float((i * 40503u) % 65521) / 9000.f;
    planes.push_back(ramp);
    // Values above the ceiling of 5, NaN and infinity (all taken as 5), and
    // both zeros tied for the smallest value in different bands.
    std::vector<float> odd = ramp;
    odd[17] = 7.f, odd[n / 2] = std::numeric_limits<float>::quiet_NaN();
    odd[n - 3] = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; i += 997) odd[i] = (i / 997) % 2 ? -0.f : 0.f;
    planes.push_back(odd);
    // Every value alike: no range between the points.
    planes.push_back(std::vector<float>(n, 0.25f));

    TmParam p{};
    def_param(1, p.slot);
    p.slot[3] = 1.f, p.slot[4] = 2.f;
    const DimParam dim = make_dim_param(w, h, 3, 32, 8, 0, 3 * w);
    for (size_t k = 0; k < planes.size(); ++k) {
        std::vector<float> ref = planes[k];
        const int32_t want = tm30(&p, ref.data(), dim);
        for (int32_t threads : {2, 3, 8}) {
            std::vector<float> v = planes[k];
            EXPECT_EQ(want, tv_evz::tm30_threads(&p, v.data(), dim, threads)) << "plane " << k;
            EXPECT_EQ(0, std::memcmp(ref.data(), v.data(), n * sizeof(float)))
                << "plane " << k << ", " << threads << " threads";
        }
    }
}

}  // namespace

// A band that throws on a member of the solve's team reaches run()'s caller
// once every band is done, and the team serves the next run.
TEST(EvozivizBands, ABandThatThrowsReachesTheCallerAndTheTeamGoesOn) {
    tv_evz::Team team(4);
    for (int round = 0; round < 2; ++round) {
        std::atomic<int32_t> rows{0};
        EXPECT_THROW(team.run(0, 400,
                              [&](int32_t lo, int32_t hi) {
                                  rows += hi - lo;
                                  if (lo > 0) throw std::runtime_error("band failed");
                              }),
                     std::runtime_error);
        EXPECT_EQ(rows.load(), 400);
    }
    std::atomic<int32_t> rows{0};
    team.run(0, 400, [&](int32_t lo, int32_t hi) { rows += hi - lo; });
    EXPECT_EQ(rows.load(), 400);
}
