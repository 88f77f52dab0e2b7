// The alignment on synthetic scenes warped by known transforms.
//
// Features are whole pixels, so an estimate is trusted to kTolerance pixels
// at the frame's corners.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "align_scene.h"
#include "thread_starters.h"
#include "wq_align.h"
#include "wq_align_grid.h"
#include "wq_align_tasks.h"
#include "wq_features.h"
#include "wq_matching.h"
#include "wq_transform.h"

namespace {

using namespace aligntest;

constexpr double kTolerance = 1.0;

struct Features {
    std::vector<int> x, y, s;
    std::vector<float> d;
    int count = 0;
};

Features detect(const std::vector<uint8_t>& rgb, int w, int h) {
    std::vector<unsigned char> grey(size_t(w) * h);
    EXPECT_EQ(greyscale(w, h, 3, 8, 0, rgb.data(), grey.data()), h);
    Features f;
    f.x.resize(1310), f.y.resize(1310), f.s.resize(1310), f.d.resize(1310 * 64);
    f.count = wqdetect(1, w, h, 1309, 0, 0, grey.data(), nullptr, f.x.data(), f.y.data(),
                       f.s.data(), f.d.data());
    return f;
}

struct Matches {
    std::vector<int> x1, y1, x2, y2;
    std::vector<float> d;
    int k = 0;
};

Matches match(const Features& a, const Features& b, int budget, int shift) {
    Matches m;
    m.x1.resize(size_t(budget)), m.y1.resize(size_t(budget)), m.x2.resize(size_t(budget));
    m.y2.resize(size_t(budget)), m.d.resize(size_t(budget));
    m.k = find_paires(budget, shift, shift, a.count, a.x.data(), a.y.data(), a.s.data(), a.d.data(),
                      b.count, b.x.data(), b.y.data(), b.s.data(), b.d.data(), m.x1.data(),
                      m.y1.data(), m.x2.data(), m.y2.data(), m.d.data());
    return m;
}

struct WarpCase {
    const char* name;
    float S[8];
    float gain;
};

class Estimate : public ::testing::TestWithParam<WarpCase> {};

TEST_P(Estimate, RecoversTheInverseOfTheWarp) {
    const WarpCase& c = GetParam();
    const int w = 480, h = 360;
    const auto A = blob_scene(w, h);
    const auto B = expose(warp(A, w, h, 3, c.S), c.gain);
    const Features fa = detect(A, w, h), fb = detect(B, w, h);
    ASSERT_GT(fa.count, 100);
    ASSERT_GT(fb.count, 100);
    MAX_MATCHES_OPTIMIZED = 200;
    const Matches m = match(fa, fb, 200, 40);
    ASSERT_GT(m.k, 40);
    srand(0);
    float E[8];
    int unreliable = 0;
    std::vector<AlignPhotoRecord> rec(2, AlignPhotoRecord{});
    const float err =
        find_at9(w, h, m.k, m.x1.data(), m.y1.data(), m.x2.data(), 128.0f, m.y2.data(), m.d.data(),
                 E, nullptr, rec.data(), 1, 2, 0, nullptr, &unreliable);
    EXPECT_GE(err, 0.0f);
    EXPECT_EQ(unreliable, 0);
    EXPECT_LT(corner_error(E, c.S, w, h), kTolerance)
        << E[0] << " " << E[1] << " " << E[2] << " " << E[3] << " " << E[4] << " " << E[5] << " "
        << E[6] << " " << E[7];
    srand(0);
    float A6[6];
    EXPECT_GT(
        find_at7(w, h, m.k, m.x1.data(), m.y1.data(), m.x2.data(), m.y2.data(), m.d.data(), A6), 0);
    if (c.S[6] == 0 && c.S[7] == 0) {
        const float A8[8] = {A6[0], A6[1], A6[2], A6[3], A6[4], A6[5], 0, 0};
        EXPECT_LT(corner_error(A8, c.S, w, h), kTolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Warps, Estimate,
    ::testing::Values(WarpCase{"shift", {1, 0, 7.5f, 0, 1, -4.25f, 0, 0}, 0.5f},
                      WarpCase{"affine", {0.995f, 0.02f, 5, -0.015f, 1.01f, 3, 0, 0}, 0.6f},
                      WarpCase{
                          "perspective", {1.0f, 0.01f, 4, 0.005f, 1.0f, -3, 2.0f, -1.5f}, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The driver on a synthetic set.

struct SetCase {
    const char* name;
    int perspective;
    int bps;
};

// Three photographs of one scene: the brightest as taken, the others warped
// and darker, in a shuffled buffer order.
struct SyntheticSet {
    static constexpr int w = 480, h = 360, n = 3;
    const float S1[8] = {1, 0.01f, 6.5f, -0.008f, 1, -4, 0, 0};
    const float S2[8] = {0.995f, -0.01f, -5, 0.01f, 1.004f, 7.25f, 1.5f, 1.0f};
    const float gains[3] = {0.5f, 1.0f, 0.3f};  // buffer order: dark, bright, darkest
    std::vector<uint8_t> scene, buf8;
    SyntheticSet() {
        scene = blob_scene(w, h);
        const auto b = expose(warp(scene, w, h, 3, S1), gains[0]);
        const auto c = expose(warp(scene, w, h, 3, S2), gains[2]);
        buf8.insert(buf8.end(), b.begin(), b.end());
        buf8.insert(buf8.end(), scene.begin(), scene.end());
        buf8.insert(buf8.end(), c.begin(), c.end());
    }
    std::vector<uint16_t> buf16() const {
        std::vector<uint16_t> out(buf8.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(buf8[i] * 257);
        return out;
    }
};

// Mean absolute difference of the green samples of photograph k (undone
// exposure) against photograph 1, over the interior of a w x h frame.
double mismatch(const uint8_t* buf, int w, int h, int k, float gain) {
    const size_t plane = size_t(w) * h * 3;
    double sum = 0;
    long count = 0;
    for (int y = 8; y < h - 8; ++y)
        for (int x = 8; x < w - 8; ++x) {
            const size_t i = (size_t(y) * w + x) * 3 + 1;
            sum += std::fabs(buf[k * plane + i] / gain - buf[plane + i]);
            ++count;
        }
    return sum / double(count);
}

bool white(const uint8_t* px) {
    return px[0] == 255 && px[1] == 255 && px[2] == 255;
}

class AlignSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(AlignSet, CropsToTheCommonAreaAndTheImagesMatch) {
    const SetCase& c = GetParam();
    SyntheticSet set;
    const int w = set.w, h = set.h;
    std::vector<uint8_t> buf = set.buf8;
    std::vector<uint16_t> buf16 = set.buf16();
    EXPECT_GT(mismatch(buf.data(), w, h, 0, set.gains[0]), 8.0);
    int io[2] = {0, 0};
    const int r =
        c.bps == 8
            ? rt_align(2, w / 10, h / 10, c.perspective, 3, w, h, 3, 8, io, buf.data(), nullptr)
            : rt_align(2, w / 10, h / 10, c.perspective, 3, w, h, 3, 16, io, buf16.data(), nullptr);
    ASSERT_GE(r, 0);
    // The warps move the frame by about 6 to 9 pixels each way.
    EXPECT_GT(r, 10);
    EXPECT_LT(r, 60);
    const int nw = io[0], nh = io[1];
    EXPECT_LT(nw, w - 8);
    EXPECT_LT(nh, h - 6);
    EXPECT_GT(nw, w - 40);
    EXPECT_GT(nh, h - 40);
    if (c.bps == 16)
        for (size_t i = 0; i < size_t(3) * nw * nh * 3; ++i) buf[i] = uint8_t(buf16[i] >> 8);
    // The crop keeps only pixels that every photograph covers: no white fill
    // (the scene itself never reaches white).
    long whites = 0;
    for (int k = 0; k < 3; ++k)
        for (size_t p = 0; p < size_t(nw) * nh; ++p)
            whites += white(&buf[(size_t(k) * nw * nh + p) * 3]);
    EXPECT_EQ(whites, 0);
    EXPECT_LT(mismatch(buf.data(), nw, nh, 0, set.gains[0]), 2.0);
    EXPECT_LT(mismatch(buf.data(), nw, nh, 2, set.gains[2]), 2.5);
}

INSTANTIATE_TEST_SUITE_P(Modes, AlignSet,
                         ::testing::Values(SetCase{"perspective8", 1, 8}, SetCase{"affine8", 0, 8},
                                           SetCase{"perspective16", 1, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlignSet, KeptSizeShiftsAndFillsWithWhite) {
    SyntheticSet set;
    const int w = set.w, h = set.h;
    std::vector<uint8_t> buf = set.buf8;
    int io[2] = {1, 0};
    ASSERT_GT(rt_align(1, w / 10, h / 10, 1, 3, w, h, 3, 8, io, buf.data(), nullptr), 0);
    EXPECT_EQ(io[0], w);
    EXPECT_EQ(io[1], h);
    // Some photograph leaves an uncovered band: white at an edge somewhere.
    long whites = 0;
    for (int k = 0; k < 3; ++k)
        for (size_t p = 0; p < size_t(w) * h; ++p)
            whites += white(&buf[(size_t(k) * w * h + p) * 3]);
    EXPECT_GT(whites, w + h);
}

TEST(AlignSet, ThreadCountsGiveTheSameBytes) {
    SyntheticSet set;
    std::vector<uint8_t> first;
    for (int threads : {1, 3, 32}) {
        std::vector<uint8_t> buf = set.buf8;
        int io[2] = {0, 0};
        ASSERT_GE(rt_align(threads, 48, 36, 1, 3, set.w, set.h, 3, 8, io, buf.data(), nullptr), 0);
        buf.resize(size_t(3) * io[0] * io[1] * 3);
        if (first.empty())
            first = buf;
        else
            EXPECT_EQ(buf, first) << threads;
    }
    // Threads that cannot be started leave the work to the calling thread.
    tvtest::StarterScope refuse(tvtest::refuse_start);
    std::vector<uint8_t> buf = set.buf8;
    int io[2] = {0, 0};
    ASSERT_GE(rt_align(4, 48, 36, 1, 3, set.w, set.h, 3, 8, io, buf.data(), nullptr), 0);
    buf.resize(size_t(3) * io[0] * io[1] * 3);
    EXPECT_EQ(buf, first);
}

int g_stopAt100 = 0;  // progress fraction x 100 at which the callback asks to stop
int g_calls = 0;
void stopper(int32_t* flag, float fraction) {
    ++g_calls;
    if (fraction * 100 >= g_stopAt100) *flag = 1;
}

TEST(AlignSet, CancellingReturnsMinus1000) {
    SyntheticSet set;
    // Progress: 0.45 and 0.9 after the two pairs, then 0.933, 0.967, 1 after
    // each photograph is resampled.
    for (auto [at, calls] : {std::pair{0, 1}, std::pair{95, 4}}) {
        std::vector<uint8_t> buf = set.buf8;
        int io[2] = {0, 77};
        g_stopAt100 = at;
        g_calls = 0;
        EXPECT_EQ(rt_align(1, 48, 36, 1, 3, set.w, set.h, 3, 8, io, buf.data(), stopper), -1000);
        EXPECT_EQ(g_calls, calls) << at;
        EXPECT_EQ(io[1], 77) << "io is written only on success";
        if (at == 0)
            EXPECT_EQ(buf, set.buf8) << "matching stopped: the buffer is untouched";
        else
            EXPECT_NE(buf, set.buf8) << "resampling stopped after the first photograph";
    }
}

// The resampler treats the last row and column as inside, so the identity
// gives the photograph back unchanged.
TEST(AlignSet, OnePhotographComesBackUnchanged) {
    const int w = 300, h = 200;
    auto buf = blob_scene(w, h);
    const auto orig = buf;
    int io[2] = {0, 0};
    EXPECT_EQ(rt_align(1, 30, 20, 1, 1, w, h, 3, 8, io, buf.data(), nullptr), 0);
    EXPECT_EQ(MAX_MATCHES_OPTIMIZED, 31);  // (300 + 200) >> 4
    EXPECT_EQ(io[0], w);
    EXPECT_EQ(io[1], h);
    EXPECT_EQ(buf, orig);
}

TEST(AlignSet, MatchBudgetFollowsTheSize) {
    // (w + h) >> 4, at least 20.
    for (auto [w, h, budget] : {std::tuple{2200, 1500, 231}, std::tuple{200, 110, 20},
                                std::tuple{160, 160, 20}, std::tuple{170, 160, 20}}) {
        std::vector<uint8_t> buf(size_t(w) * h, 100);
        int io[2] = {0, 0};
        EXPECT_EQ(rt_align(2, 0, 0, 0, 1, w, h, 1, 8, io, buf.data(), nullptr), 0);
        EXPECT_EQ(MAX_MATCHES_OPTIMIZED, budget) << w << "x" << h;
    }
}

// ---- Tile grid.

struct GridCase {
    int w, h;
    std::vector<int> x0;  // origins of the first row
    int rows, firstY0, budget;
};

TEST(TileGrid, ColumnsRowsOriginsAndBudget) {
    const GridCase cases[] = {
        // Remainder 152 is not above 256: two columns centred by 76.
        {2200, 1500, {76, 1100}, 2, 0, 231 / 2},
        // Remainder 256 is not above 256: one column at 128.
        {1280, 800, {128}, 1, 0, (1280 + 800) >> 4},
        // Remainder 257: two columns, negative leftover, no shift.
        {1281, 1024, {0, 1024}, 1, 0, (1281 + 1024) >> 4},
        // A leftover below the last row pushes the grid down.
        {640, 1100, {0}, 1, 76, (640 + 1100) >> 4},
    };
    for (const GridCase& c : cases) {
        tv::align::TileGrid g;
        ASSERT_TRUE(tv::align::make_tile_grid(c.w, c.h, (c.w + c.h) >> 4, g));
        EXPECT_EQ(g.columns, int(c.x0.size())) << c.w;
        EXPECT_EQ(g.rows, c.rows) << c.w;
        for (size_t i = 0; i < c.x0.size(); ++i) EXPECT_EQ(g.x0[i], c.x0[i]) << c.w << " " << i;
        EXPECT_EQ(g.y0[0], c.firstY0) << c.w;
        EXPECT_EQ(g.budget, c.budget) << c.w;
        for (const auto& r : g.regions) {
            EXPECT_GE(r.left, 0);
            EXPECT_GE(r.top, 0);
            EXPECT_LE(r.left + r.width, c.w);
            EXPECT_LE(r.top + r.height, c.h);
        }
    }
    // Regions: 20 pixels of margin inside the frame.
    tv::align::TileGrid g;
    ASSERT_TRUE(tv::align::make_tile_grid(2200, 1500, 231, g));
    EXPECT_EQ(g.regions[0].left, 76 - 20);
    EXPECT_EQ(g.regions[0].width, (76 + 1024 + 20) - 56);
    EXPECT_EQ(g.regions[1].left, 1100 - 20);
    EXPECT_EQ(g.regions[1].width, (1100 + 1024 + 20) - 1080);
    // A tile at the frame's edge gets no margin beyond it.
    ASSERT_TRUE(tv::align::make_tile_grid(1281, 1024, 20, g));
    EXPECT_EQ(g.regions[1].left + g.regions[1].width, 1281);
    EXPECT_EQ(g.regions[0].top + g.regions[0].height, 1024);
    EXPECT_FALSE(tv::align::make_tile_grid(0, 10, 20, g));
}

// ---- The detection and matching tasks.

std::string name_of(const tv::align::AlignTasks::Task& t) {
    const char* kinds[] = {"D", "M", "T"};
    return kinds[t.kind] + std::to_string(t.index) + "." + std::to_string(t.tile);
}

// One thread (as with one thread of work, or threads that cannot be
// started) takes the tasks in the order the alignment did them before: both
// photographs of a pair, its matches, then the next photograph.
TEST(AlignTasks, OneThreadTakesPairAfterPair) {
    tv::align::AlignTasks tasks(3, 2, 2);
    std::string seen;
    tv::align::AlignTasks::Task t;
    for (int waitFor : {1, 2, 0}) {
        while (tasks.take(t, waitFor)) {
            seen += name_of(t) + " ";
            tasks.finish(t, true);
        }
        seen += "| ";
    }
    EXPECT_EQ(seen, "D0.0 D0.1 D1.0 D1.1 M1.0 M1.1 | D2.0 D2.1 M2.0 M2.1 | T0.0 T1.0 | ");
    EXPECT_FALSE(tasks.failed());
}

// A pair's matches are handed out only once both its photographs are
// detected, before the detections still to do; the touches come last.
TEST(AlignTasks, MatchesWaitForBothDetectionsThenGoFirst) {
    tv::align::AlignTasks tasks(3, 2, 1);
    tv::align::AlignTasks::Task d[6], t;
    for (auto& x : d) ASSERT_TRUE(tasks.take(x, 0));
    EXPECT_EQ(name_of(d[5]), "D2.1");
    tasks.finish(d[0], true), tasks.finish(d[1], true), tasks.finish(d[2], true);
    // D1.1 is still running: the touch, not a match.
    ASSERT_TRUE(tasks.take(t, 0));
    EXPECT_EQ(name_of(t), "T0.0");
    tasks.finish(t, true);
    // Nothing ready now; a thread waiting for a task is woken by D1.1's end.
    std::string got;
    std::thread waiter([&] {
        tv::align::AlignTasks::Task w;
        if (tasks.take(w, 0)) got = name_of(w);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got, "");
    tasks.finish(d[3], true);
    waiter.join();
    EXPECT_EQ(got, "M1.0");
}

// A failed task or a stop ends every take, waiting ones included.
TEST(AlignTasks, FailureAndStopEndTheTakes) {
    {
        tv::align::AlignTasks tasks(2, 1, 0);
        tv::align::AlignTasks::Task a, b;
        ASSERT_TRUE(tasks.take(a, 0));
        ASSERT_TRUE(tasks.take(b, 0));
        bool waited = true;
        std::thread waiter([&] {
            tv::align::AlignTasks::Task w;
            waited = tasks.take(w, 1);
        });
        tasks.finish(a, false);
        waiter.join();
        EXPECT_FALSE(waited);
        EXPECT_TRUE(tasks.failed());
        tasks.finish(b, true);
        EXPECT_FALSE(tasks.take(a, 0));
    }
    tv::align::AlignTasks tasks(2, 1, 0);
    tv::align::AlignTasks::Task a;
    ASSERT_TRUE(tasks.take(a, 0));
    tasks.stop();
    EXPECT_FALSE(tasks.take(a, 0));
    EXPECT_FALSE(tasks.failed());
}

// A helper body that throws ends neither its thread nor the process: the
// failure waits for the caller after join(), and the helpers start again.
TEST(AlignTasks, HelpersHandAFailureToTheCaller) {
    tv::align::Helpers helpers;
    std::atomic<int> ran{0};
    helpers.start(3, [&] {
        ++ran;
        throw std::bad_alloc();
    });
    helpers.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_THROW(helpers.rethrow_failure(), std::bad_alloc);
    EXPECT_NO_THROW(helpers.rethrow_failure());
    ran = 0;
    helpers.start(3, [&] { ++ran; });
    helpers.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_NO_THROW(helpers.rethrow_failure());
}

// Many threads: every task is taken exactly once, and no match before the
// end of both its photographs' detections.
TEST(AlignTasks, ManyThreadsTakeEveryTaskOnceInDependencyOrder) {
    const int photos = 5, tiles = 7, touches = 4;
    tv::align::AlignTasks tasks(photos, tiles, touches);
    std::mutex m;
    std::vector<int> detected(photos, 0);
    std::map<std::string, int> taken;
    bool early = false;
    auto body = [&] {
        tv::align::AlignTasks::Task t;
        while (tasks.take(t, 0)) {
            {
                std::lock_guard<std::mutex> lock(m);
                ++taken[name_of(t)];
                if (t.kind == tv::align::AlignTasks::Match &&
                    (detected[size_t(t.index - 1)] < tiles || detected[size_t(t.index)] < tiles))
                    early = true;
            }
            std::this_thread::yield();
            {
                std::lock_guard<std::mutex> lock(m);
                if (t.kind == tv::align::AlignTasks::Detect) ++detected[size_t(t.index)];
            }
            tasks.finish(t, true);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back(body);
    for (auto& th : threads) th.join();
    EXPECT_FALSE(early);
    EXPECT_EQ(taken.size(), size_t(photos * tiles + (photos - 1) * tiles + touches));
    for (const auto& [name, count] : taken) EXPECT_EQ(count, 1) << name;
}

// Five photographs, each 90 pixels further along a wide scene: chained, the
// last moves 360 of 480 pixels, so a crop would keep less than 30 % of the
// width and the alignment is abandoned, leaving every photograph as it was.
TEST(AlignSet, AGreedyCropAbandonsTheAlignment) {
    const int W = 480 + 360, w = 480, h = 240, n = 5;
    const auto wide = blob_scene(W, h, 11);
    std::vector<uint8_t> buf;
    for (int k = 0; k < n; ++k) {
        std::vector<uint8_t> photo(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            memcpy(&photo[size_t(y) * w * 3], &wide[(size_t(y) * W + 90 * k) * 3], size_t(w) * 3);
        photo = expose(photo, 1.0f - 0.1f * k);  // brightness order follows the chain
        buf.insert(buf.end(), photo.begin(), photo.end());
    }
    const auto orig = buf;
    int io[2] = {0, 0};
    EXPECT_EQ(rt_align(2, 120, 20, 1, n, w, h, 3, 8, io, buf.data(), nullptr), 0);
    EXPECT_EQ(io[0], w);
    EXPECT_EQ(io[1], h);
    EXPECT_EQ(buf, orig);
    // Two of them overlap enough to be aligned and cropped.
    std::vector<uint8_t> two(orig.begin(), orig.begin() + long(2) * w * h * 3);
    io[0] = 0;
    EXPECT_GT(rt_align(2, 120, 20, 1, 2, w, h, 3, 8, io, two.data(), nullptr), 80);
    EXPECT_NEAR(io[0], w - 90, 2);
}

struct BadCase {
    const char* name;
    bool nullBuf, nullIo;
    int n, w, h, spp, bps;
    int expected;
};

class AlignBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(AlignBad, ReturnsTheCodeAndLeavesTheBuffer) {
    const BadCase& c = GetParam();
    std::vector<uint8_t> buf(64 * 64 * 3 * 2, 7);
    int io[2] = {5, 6};
    EXPECT_EQ(rt_align(1, 5, 5, 1, c.n, c.w, c.h, c.spp, c.bps, c.nullIo ? nullptr : io,
                       c.nullBuf ? nullptr : buf.data(), nullptr),
              c.expected);
    EXPECT_EQ(io[0], 5);
    EXPECT_EQ(io[1], 6);
    for (uint8_t v : buf) ASSERT_EQ(v, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, AlignBad,
    ::testing::Values(BadCase{"null_buffer", true, false, 2, 64, 64, 3, 8, -2},
                      BadCase{"null_io", false, true, 2, 64, 64, 3, 8, -2},
                      BadCase{"zero_width", false, false, 2, 0, 64, 3, 8, -1},
                      BadCase{"negative_height", false, false, 2, 64, -3, 3, 8, -1},
                      BadCase{"no_photograph", false, false, 0, 64, 64, 3, 8, -2},
                      BadCase{"no_samples", false, false, 2, 64, 64, 0, 8, -2},
                      BadCase{"depth_12", false, false, 2, 64, 64, 3, 12, -2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
