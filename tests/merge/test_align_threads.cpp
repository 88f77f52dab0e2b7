// The alignment gives the same bytes whatever its thread count, on a
// hand-held bracket cut from the St. Louis photographs. The hashes are those
// of the single-thread output the alignment gave before its tiles were
// detected and matched on threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_align.h"
#include "wq_align_tasks.h"

namespace {

uint64_t hash_of(const std::vector<uint8_t>& v) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The three full-size St. Louis photographs, one after the other; an
// empty set when they cannot be read.
struct Full {
    std::vector<uint8_t> src;
    int w = 0, h = 0;
};

Full stlouis_full() {
    Full full;
    EXPECT_EQ(
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "stlouis_arch",
                               {"StLouisArchMultExpEV-1.82.jpeg", "StLouisArchMultExpEV+1.18.jpeg",
                                "StLouisArchMultExpEV+4.09.jpeg"},
                               1, full.src, full.w, full.h),
        "");
    return full;
}

// Three St. Louis photographs cut from the full-size frames at shifted
// places, as a hand-held bracket would be: 1300 x 400 gives a grid of two
// tiles, the least that has a neighbour to fall back on.
struct Handheld {
    std::vector<uint8_t> set;
    int w = 1300, h = 400;
};

Handheld handheld() {
    Handheld hh;
    const Full full = stlouis_full();
    if (full.w < 1600 || full.h < 1500) return hh;
    const int dx[3] = {200, 211, 191}, dy[3] = {1000, 993, 1009};
    hh.set.resize(size_t(3) * hh.w * hh.h * 3);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < hh.h; ++y)
            std::memcpy(&hh.set[((size_t(k) * hh.h + y) * hh.w) * 3],
                        &full.src[((size_t(k) * full.h + y + dy[k]) * full.w + dx[k]) * 3],
                        size_t(hh.w) * 3);
    return hh;
}

}  // namespace

TEST(AlignThreads, AlignmentGivesTheSingleThreadBytes) {
    TV_REQUIRE_TESTDATA();
    const Handheld hh = handheld();
    ASSERT_FALSE(hh.set.empty());
    const struct {
        int perspective, w, h;
        uint64_t hash;
    } cases[] = {{0, 1267, 386, 0x6cee0d15ab330a43ull}, {1, 1265, 386, 0x28df4f9503c90a08ull}};
    for (int t : {1, 2, 3, 8})
        for (const auto& c : cases) {
            std::vector<uint8_t> set = hh.set;
            int io[2] = {0, 0};
            EXPECT_GE(
                rt_align(t, 60, 60, c.perspective, 3, hh.w, hh.h, 3, 8, io, set.data(), nullptr),
                0);
            EXPECT_EQ(io[0], c.w);
            EXPECT_EQ(io[1], c.h);
            EXPECT_EQ(hash_of(set), c.hash) << "perspective " << c.perspective << " threads " << t;
        }
}

// Keeping the size, the reference photograph is only moved by the crop's
// offset (a copy instead of a warp through the identity), with white where
// it does not reach; 16-bit samples as well. The hashes are those of the
// warp through the identity that the alignment made before.
TEST(AlignThreads, KeptSizeThreadCountChangesNothing) {
    TV_REQUIRE_TESTDATA();
    const Handheld hh = handheld();
    ASSERT_FALSE(hh.set.empty());
    std::vector<uint16_t> wide(hh.set.size());
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t(hh.set[i] * 257 ^ (i & 0x3f));
    const struct {
        int perspective, bps;
        uint64_t hash;
    } cases[] = {{1, 8, 0x587e6ee5cac56801ull},
                 {0, 8, 0x5a409b6fa2951f6aull},
                 {1, 16, 0xa3cb8631fe463719ull}};
    for (int t : {1, 3, 8})
        for (const auto& c : cases) {
            std::vector<uint8_t> set = hh.set;
            std::vector<uint16_t> set16 = wide;
            void* buf = c.bps == 8 ? static_cast<void*>(set.data()) : set16.data();
            int io[2] = {1, 0};
            EXPECT_GE(rt_align(t, 60, 60, c.perspective, 3, hh.w, hh.h, 3, c.bps, io, buf, nullptr),
                      0);
            EXPECT_EQ(io[0], hh.w);
            EXPECT_EQ(io[1], hh.h);
            const uint64_t got =
                c.bps == 8 ? hash_of(set)
                           : hash_of(std::vector<uint8_t>(
                                 reinterpret_cast<const uint8_t*>(set16.data()),
                                 reinterpret_cast<const uint8_t*>(set16.data() + set16.size())));
            EXPECT_EQ(got, c.hash)
                << "perspective " << c.perspective << " bps " << c.bps << " threads " << t;
        }
}

// Five photographs over a grid of six tiles (3 x 2): the detections of later
// photographs and the matches and estimates of earlier pairs run at the
// same time, the tiles going to the threads one by one in whatever order
// the threads take them, and the tiles that find too few matches fall back
// on their neighbours' features. The bytes are those of the alignment that
// detected, matched and estimated one pair after the other, and threads
// that cannot be started leave all of it to the calling thread.
namespace {

// Five 2400 x 1300 photographs cut from the St. Louis frames: the three
// exposures again with other shifts, in no brightness order; a grid of six
// tiles (3 x 2). Empty when the frames cannot be read.
constexpr int kFiveW = 2400, kFiveH = 1300, kFiveN = 5;

std::vector<uint8_t> five_photographs() {
    const Full full = stlouis_full();
    const int w = kFiveW, h = kFiveH, n = kFiveN;
    if (full.w < w + 60 || full.h < h + 60) return {};
    const int exposure[n] = {1, 0, 2, 1, 0}, dx[n] = {30, 17, 44, 52, 8},
              dy[n] = {40, 29, 55, 21, 48};
    std::vector<uint8_t> set(size_t(n) * w * h * 3);
    for (int k = 0; k < n; ++k)
        for (int y = 0; y < h; ++y)
            std::memcpy(
                &set[((size_t(k) * h + y) * w) * 3],
                &full.src[((size_t(exposure[k]) * full.h + y + dy[k]) * full.w + dx[k]) * 3],
                size_t(w) * 3);
    return set;
}

}  // namespace

TEST(AlignThreads, FivePhotographsThreadCountChangesNothing) {
    TV_REQUIRE_TESTDATA();
    const std::vector<uint8_t> set = five_photographs();
    ASSERT_FALSE(set.empty());
    const int w = kFiveW, h = kFiveH, n = kFiveN;
    const struct {
        int perspective, keepSize;
        uint64_t hash;
    } cases[] = {{1, 0, 12868654165965866153ull}, {0, 1, 6615580446667331140ull}};
    auto run = [&](int threads, const auto& c) {
        std::vector<uint8_t> out = set;
        int io[2] = {c.keepSize, 0};
        // The photographs are shifted against each other: a crop measure
        // above 0 shows that they were aligned, not given up on.
        EXPECT_GT(rt_align(threads, 80, 80, c.perspective, n, w, h, 3, 8, io, out.data(), nullptr),
                  0);
        out.resize(size_t(n) * size_t(io[0]) * size_t(io[1]) * 3);
        return hash_of(out);
    };
    for (const auto& c : cases) {
        for (int t : {1, 3, 8})
            EXPECT_EQ(run(t, c), c.hash) << "perspective " << c.perspective << " threads " << t;
        tvtest::StarterScope refuse(tvtest::refuse_start);
        EXPECT_EQ(run(8, c), c.hash) << "perspective " << c.perspective << " no threads";
    }
}

namespace {

using Task = tv::align::AlignTasks::Task;
using Kind = tv::align::AlignTasks::Kind;

// What the hook throws and where: on the first task of a kind that runs on
// the calling thread, on a helper, or on every task of that kind.
enum class Where { Caller, Helper, Every };
enum class Throws { Runtime, NonStd, Memory };

struct HookPlan {
    std::atomic<int> kind{0};
    std::atomic<Where> where{Where::Every};
    std::atomic<Throws> throws{Throws::Runtime};
    std::atomic<int> thrown{0};
    std::thread::id caller;
};
HookPlan plan;

void throwing_hook(const Task& t) {
    if (int(t.kind) != plan.kind.load()) return;
    const bool onCaller = std::this_thread::get_id() == plan.caller;
    const Where where = plan.where.load();
    if (where == Where::Helper && onCaller) {
        // Leaves the tasks of that kind to the helpers: the caller holds its
        // own until a helper has thrown (for 10 s at most), however busy the
        // machine, instead of a fixed pause a loaded machine can outlast.
        for (int i = 0; i < 10000 && plan.thrown.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    if (where == Where::Caller && !onCaller) return;
    if (where != Where::Every && plan.thrown.load() > 0) return;
    plan.thrown.fetch_add(1);
    switch (plan.throws.load()) {
        case Throws::Runtime:
            throw std::runtime_error("task gave up");
        case Throws::NonStd:
            throw 42;
        case Throws::Memory:
            throw std::bad_alloc();
    }
}

struct HookScope {
    HookScope() { tv::align::set_task_hook(&throwing_hook); }
    ~HookScope() { tv::align::set_task_hook(nullptr); }
};

}  // namespace

// A detection, match or page touch that throws, on the calling thread or on
// a helper, once or on every task of its kind: the alignment finishes the
// task as failed, stops its helpers and throws the first exception to its
// caller, once, leaving the photographs as they were; a memory failure
// still ends it with -4. The next alignment runs as if nothing had
// happened.
TEST(AlignThreads, TaskExceptionReachesTheCallerOnce) {
    TV_REQUIRE_TESTDATA();
    const std::vector<uint8_t> set = five_photographs();
    ASSERT_FALSE(set.empty());
    const uint64_t original = hash_of(set);
    const struct {
        Kind kind;
        Where where;
        Throws throws;
        int threads;
    } cases[] = {
        {Kind::Detect, Where::Helper, Throws::Runtime, 8},
        {Kind::Match, Where::Helper, Throws::Runtime, 8},
        {Kind::Touch, Where::Helper, Throws::Runtime, 8},
        {Kind::Match, Where::Helper, Throws::NonStd, 8},
        {Kind::Detect, Where::Caller, Throws::Runtime, 8},
        {Kind::Match, Where::Caller, Throws::NonStd, 8},
        {Kind::Touch, Where::Caller, Throws::Runtime, 1},
        {Kind::Detect, Where::Every, Throws::Runtime, 8},
        {Kind::Match, Where::Every, Throws::NonStd, 3},
        {Kind::Match, Where::Helper, Throws::Memory, 8},
        {Kind::Detect, Where::Every, Throws::Memory, 8},
    };
    for (const auto& c : cases) {
        const std::string label =
            "kind " + std::to_string(int(c.kind)) + " where " + std::to_string(int(c.where)) +
            " throws " + std::to_string(int(c.throws)) + " threads " + std::to_string(c.threads);
        plan.kind = int(c.kind);
        plan.where = c.where;
        plan.throws = c.throws;
        // Which thread runs which task is the scheduler's choice: on a busy
        // machine the helpers may take every task of a kind before the
        // calling thread (or the other way round), and nothing throws where
        // the case asks. Such a run is repeated, up to 20 times.
        std::vector<uint8_t> out;
        std::future<int> result;
        for (int attempt = 0; attempt < 20; ++attempt) {
            out = set;
            plan.thrown = 0;
            // The alignment runs on a thread of its own so that a caller
            // left waiting shows as a failure here instead of a hung test.
            std::packaged_task<int()> job([&] {
                plan.caller = std::this_thread::get_id();
                HookScope hook;
                int io[2] = {0, 0};
                return rt_align(c.threads, 80, 80, 1, kFiveN, kFiveW, kFiveH, 3, 8, io, out.data(),
                                nullptr);
            });
            result = job.get_future();
            std::thread runner(std::move(job));
            if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
                std::fprintf(stderr, "rt_align still waits after a task threw (%s)\n",
                             label.c_str());
                std::_Exit(1);
            }
            runner.join();
            if (plan.thrown.load() > 0) break;
        }
        EXPECT_GE(plan.thrown.load(), 1) << label;
        if (c.throws == Throws::Memory) {
            EXPECT_EQ(result.get(), -4) << label;
        } else {
            int caught = 0;
            try {
                result.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "task gave up") << label;
                ++caught;
            } catch (int v) {
                EXPECT_EQ(v, 42) << label;
                ++caught;
            }
            EXPECT_EQ(caught, 1) << label;
        }
        EXPECT_EQ(hash_of(out), original) << label;
    }
    // Nothing of those failures is kept for the next alignment.
    std::vector<uint8_t> out = set;
    int io[2] = {0, 0};
    EXPECT_GT(rt_align(8, 80, 80, 1, kFiveN, kFiveW, kFiveH, 3, 8, io, out.data(), nullptr), 0);
    out.resize(size_t(kFiveN) * size_t(io[0]) * size_t(io[1]) * 3);
    EXPECT_EQ(hash_of(out), 12868654165965866153ull);
}
