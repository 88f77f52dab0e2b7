#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <new>
#include <thread>
#include <vector>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "thread_starters.h"
#include "wq_memory.h"
#include "wq_workdiv.h"

namespace {

struct Record {
    int32_t band, onThread, first, end;
};

// Argument block: the WorkSlice head, then pointers the bands report through.
struct Args {
    WorkSlice slice;
    std::mutex* mu;
    std::vector<Record>* records;
    std::vector<int>* rowHits;  // per-row visit count
    std::vector<int>* order;    // order in which bands finished (setup/finish hooks)
};

void* record_band(void* p) {
    auto* a = static_cast<Args*>(p);
    std::lock_guard<std::mutex> lock(*a->mu);
    a->records->push_back({a->slice.band, a->slice.onThread, a->slice.firstRow, a->slice.endRow});
    for (int r = a->slice.firstRow; r < a->slice.endRow; ++r) ++(*a->rowHits)[size_t(r)];
    return nullptr;
}

struct BandRun {
    std::mutex mu;
    std::vector<Record> records;
    std::vector<int> hits;
    std::vector<int> finished;
    Args args{};
    explicit BandRun(int rows) : hits(size_t(rows), 0) {
        args.mu = &mu;
        args.records = &records;
        args.rowHits = &hits;
        args.order = &finished;
    }
    std::vector<Record> sorted() const {
        auto r = records;
        std::sort(r.begin(), r.end(), [](auto& x, auto& y) { return x.band < y.band; });
        return r;
    }
};

struct BandCase {
    int first, end, threads;
    std::vector<std::pair<int, int>> bands;
};

TEST(DivideWork, StaticBandLayouts) {
    const std::vector<BandCase> cases = {
        {0, 10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 10}}},
        {0, 3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {0, 7, 1, {{0, 7}}},
        {5, 12, 3, {{5, 7}, {7, 9}, {9, 12}}},
        {0, 0, 4, {}},
    };
    for (const auto& c : cases) {
        BandRun run(std::max(c.end, 1));
        DivideWork(c.first, c.end, c.threads, record_band, &run.args, sizeof(Args));
        auto got = run.sorted();
        ASSERT_EQ(got.size(), c.bands.size()) << c.first << ".." << c.end << " on " << c.threads;
        for (size_t j = 0; j < got.size(); ++j) {
            EXPECT_EQ(got[j].band, int(j));
            EXPECT_EQ(got[j].first, c.bands[j].first);
            EXPECT_EQ(got[j].end, c.bands[j].second);
            EXPECT_EQ(got[j].onThread, c.threads > 1 ? 1 : 0);
        }
    }
}

TEST(DivideWork, OneThreadRunsEvenAnEmptyRangeOnce) {
    BandRun run(8);
    DivideWork(4, 4, 1, record_band, &run.args, sizeof(Args));
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].band, 0);
    EXPECT_EQ(run.records[0].onThread, 0);
    EXPECT_EQ(run.records[0].first, 4);
    EXPECT_EQ(run.records[0].end, 4);
    // With several threads an empty range runs nothing, whatever the chunk.
    for (int32_t chunk : {-1, 1, 100}) {
        BandRun none(8);
        DivideWorkImpl(4, 4, chunk, 3, nullptr, record_band, nullptr, &none.args, sizeof(Args));
        EXPECT_TRUE(none.records.empty()) << "chunk " << chunk;
    }
}

TEST(DivideWork, CallersBlockIsNotChanged) {
    BandRun run(10);
    run.args.slice = {77, 78, 79, 80};
    DivideWork(0, 10, 4, record_band, &run.args, sizeof(Args));
    EXPECT_EQ(run.args.slice.band, 77);
    EXPECT_EQ(run.args.slice.endRow, 80);
}

// Thread creation refused for the third start: that band runs inline with
// onThread 0, and every row is still done once.
std::atomic<int> g_starts{0};
int fail_third(pthread_t* t, const pthread_attr_t* a, void* (*b)(void*), void* arg) {
    if (g_starts.fetch_add(1) == 2) return EAGAIN;
    return pthread_create(t, a, b, arg);
}

std::vector<int>* g_finishOrder = nullptr;
void finish_hook(void* p) {
    g_finishOrder->push_back(static_cast<Args*>(p)->slice.band);
}

TEST(DivideWork, FailedThreadRunsBandOnCallingThread) {
    BandRun run(10);
    g_starts = 0;
    g_finishOrder = &run.finished;
    {
        const tvtest::StarterScope failing(fail_third);
        DivideWorkImpl(0, 10, -1, 4, nullptr, record_band, finish_hook, &run.args, sizeof(Args));
    }
    auto got = run.sorted();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].onThread, 0);
    EXPECT_EQ(got[0].onThread, 1);
    EXPECT_EQ(got[3].onThread, 1);
    EXPECT_EQ(run.hits, std::vector<int>(10, 1));
    EXPECT_EQ(run.finished, (std::vector<int>{0, 1, 2, 3}));
}

// Static mode, start of band 2 of 4 refused: the set-up hook runs for it a
// second time with onThread 0, and the band is done before band 3 is started.
std::vector<std::pair<int, int>>* g_setups = nullptr;
void setup_hook(void* p) {
    const auto* a = static_cast<Args*>(p);
    g_setups->push_back({a->slice.band, a->slice.onThread});
}
BandRun* g_run = nullptr;
size_t g_recordsAtFourthStart = 0;
int fail_third_and_watch(pthread_t* t, const pthread_attr_t* a, void* (*b)(void*), void* arg) {
    const int k = g_starts.fetch_add(1);
    if (k == 2) return EAGAIN;
    if (k == 3) {
        std::lock_guard<std::mutex> lock(g_run->mu);
        g_recordsAtFourthStart = size_t(std::count_if(g_run->records.begin(), g_run->records.end(),
                                                      [](const Record& r) { return r.band == 2; }));
    }
    return pthread_create(t, a, b, arg);
}

TEST(DivideWork, FailedStartCallsSetupAgainAndRunsBeforeTheNextStart) {
    BandRun run(10);
    std::vector<std::pair<int, int>> setups;
    g_setups = &setups;
    g_run = &run;
    g_starts = 0;
    g_recordsAtFourthStart = 0;
    {
        const tvtest::StarterScope failing(fail_third_and_watch);
        DivideWorkImpl(0, 10, -1, 4, setup_hook, record_band, nullptr, &run.args, sizeof(Args));
    }
    EXPECT_EQ(setups, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}, {2, 0}, {3, 1}}));
    EXPECT_EQ(g_recordsAtFourthStart, 1u) << "band 2 ran inline before band 3 was started";
    EXPECT_EQ(run.hits, std::vector<int>(10, 1));
}

TEST(DivideWork, EveryRowOnceInChunkAndDynamicModes) {
    struct ModeCase {
        int first, end, chunk, threads;
        bool failThreads;
    };
    const std::vector<ModeCase> cases = {
        {0, 1000, 7, 4, false},    // dynamic: per 250 >= chunk 7
        {0, 1000, 300, 8, false},  // static chunks of 300 rows
        {3, 104, 10, 3, false},    // remainder of 1 row joins the last chunk
        {0, 1000, 7, 4, true},     // dynamic with every start refused
        {0, 5, 2, 8, false},       // fewer rows than threads, per 0 < chunk 2: static chunks
        {0, 5, 1, 8, false},       // fewer rows than threads, chunk 1: dynamic over 5 threads
    };
    for (const auto& c : cases) {
        BandRun run(c.end);
        {
            const tvtest::StarterScope starter(c.failThreads ? tvtest::refuse_start : nullptr);
            DivideWorkDynamic(c.first, c.end, c.chunk, c.threads, nullptr, record_band, nullptr,
                              &run.args, sizeof(Args));
        }
        for (int r = 0; r < c.end; ++r)
            EXPECT_EQ(run.hits[size_t(r)], r < c.first ? 0 : 1)
                << "row " << r << " chunk " << c.chunk;
    }
}

TEST(DivideWork, ChunkRemainderUnderFivePercentJoinsLastBand) {
    // 401 rows in chunks of 100 on 2 threads (per 200 < 100 is false -> dynamic);
    // so use 8 threads: per 50 < 100 -> static chunks; 4.01 + 0.95 -> 4 bands.
    BandRun run(401);
    DivideWorkImpl(0, 401, 100, 8, nullptr, record_band, nullptr, &run.args, sizeof(Args));
    auto got = run.sorted();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].first, 300);
    EXPECT_EQ(got[3].end, 401);
}

void flag_stop(int32_t* flag, float) {
    *flag = 5;
}
void flag_go(int32_t*, float) {}

// The team runs every task once, all of them at the same time (each task
// waits here until all have started), and keeps its threads: the second
// call runs on threads of the first.
TEST(Team, RunsEveryTaskOnceAtOnceOnThreadsKeptBetweenCalls) {
    constexpr int n = 6;
    struct Ctx {
        std::mutex mu;
        std::vector<int> hits = std::vector<int>(n, 0);
        std::vector<pid_t> ids;  // kernel thread ids, never reused this soon
        std::atomic<int> arrived{0};
    };
    auto task = [](void* p, int i) {
        Ctx& c = *static_cast<Ctx*>(p);
        c.arrived.fetch_add(1);
        while (c.arrived.load() < n) std::this_thread::yield();
        std::lock_guard<std::mutex> lock(c.mu);
        ++c.hits[size_t(i)];
        c.ids.push_back(pid_t(syscall(SYS_gettid)));
    };
    Ctx first, second;
    ASSERT_EQ(tv::run_on_team(n, task, &first), 0);
    ASSERT_EQ(tv::run_on_team(n, task, &second), 0);
    for (const Ctx* c : {&first, &second}) EXPECT_EQ(c->hits, std::vector<int>(n, 1));
    for (pid_t id : second.ids) {
        EXPECT_NE(id, pid_t(syscall(SYS_gettid)));
        EXPECT_NE(std::find(first.ids.begin(), first.ids.end(), id), first.ids.end());
    }
}

// A task may divide its own work over the team; a test's thread starter
// makes the team stand aside without running anything.
TEST(Team, NestedStepsAndTestStarters) {
    struct Ctx {
        std::atomic<int> hits[4][3];
    } c{};
    tv::run_on_team(
        4,
        [](void* p, int outer) {
            struct Inner {
                Ctx* c;
                int outer;
            } in{static_cast<Ctx*>(p), outer};
            tv::run_on_team(
                3,
                [](void* q, int inner) {
                    const Inner& k = *static_cast<const Inner*>(q);
                    k.c->hits[k.outer][inner].fetch_add(1);
                },
                &in);
        },
        &c);
    for (auto& row : c.hits)
        for (auto& h : row) EXPECT_EQ(h.load(), 1);

    tvtest::StarterScope refuse(tvtest::refuse_start);
    std::atomic<int> ran{0};
    EXPECT_EQ(tv::run_on_team(
                  3, [](void* p, int) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran),
              -1);
    EXPECT_EQ(ran.load(), 0);
}

// A task that throws on a thread of the team reaches the caller once every
// task has run, and the team goes on serving; so does a band of DivideWork.
TEST(Team, ATaskThatThrowsReachesTheCallerAndTheTeamGoesOn) {
    constexpr int n = 4;
    struct Ctx {
        pid_t caller = pid_t(syscall(SYS_gettid));
        std::atomic<int> arrived{0}, finished{0}, thrownOnTeam{0};
    };
    auto task = [](void* p, int) {
        Ctx& c = *static_cast<Ctx*>(p);
        c.arrived.fetch_add(1);
        while (c.arrived.load() < n) std::this_thread::yield();
        c.finished.fetch_add(1);
        if (pid_t(syscall(SYS_gettid)) != c.caller) {
            c.thrownOnTeam.fetch_add(1);
            throw std::runtime_error("task failed");
        }
    };
    for (int round = 0; round < 2; ++round) {
        Ctx c;
        EXPECT_THROW(tv::run_on_team(n, task, &c), std::runtime_error);
        EXPECT_EQ(c.finished.load(), n);
        EXPECT_GE(c.thrownOnTeam.load(), 1);
    }
    std::atomic<int> ran{0};
    EXPECT_EQ(tv::run_on_team(
                  n, [](void* p, int) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ran),
              0);
    EXPECT_EQ(ran.load(), n);

    struct Args {
        WorkSlice slice;
        std::atomic<int>* rows;
    };
    std::atomic<int> rows{0};
    Args args{{0, 0, 0, 0}, &rows};
    auto work = [](void* p) -> void* {
        const Args& a = *static_cast<const Args*>(p);
        a.rows->fetch_add(a.slice.endRow - a.slice.firstRow);
        if (a.slice.band == 2) throw std::bad_alloc();
        return nullptr;
    };
    EXPECT_THROW(DivideWork(0, 40, 4, work, &args, sizeof args), std::bad_alloc);
    EXPECT_EQ(rows.load(), 40);
    rows = 0;
    DivideWork(
        0, 40, 4,
        [](void* p) -> void* {
            const Args& a = *static_cast<const Args*>(p);
            a.rows->fetch_add(a.slice.endRow - a.slice.firstRow);
            return nullptr;
        },
        &args, sizeof args);
    EXPECT_EQ(rows.load(), 40);
}

// Clearing in bands over the team leaves no byte out, whatever the size
// against the 1 MiB bands and the thread count, and touches nothing beyond.
TEST(KeptMemory, ClearBytesInBands) {
    for (size_t bytes : {size_t(0), size_t(1), size_t(1) << 20, (size_t(3) << 20) + 7}) {
        for (int threads : {1, 4}) {
            std::vector<uint8_t> b(bytes + 1, 0xFF);
            tv::clear_bytes(b.data(), bytes, threads);
            EXPECT_EQ(size_t(std::count(b.begin(), b.end() - 1, 0)), bytes)
                << bytes << " bytes, " << threads << " threads";
            EXPECT_EQ(b.back(), 0xFF);
        }
    }
}

// Kept memory lends a freed block to the next buffer that fits it, clears
// it when asked although the block was written before, and never lends one
// block to two buffers at once.
TEST(KeptMemory, ReusesFreedBlocksAndClearsThemOnRequest) {
    tv::KeptMemory kept(size_t(64) << 20);
    const tv::KeptMemory::Use use(kept);
    void* first;
    {
        tv::WorkBuffer a(4096);
        ASSERT_NE(a.data(), nullptr);
        std::memset(a.data(), 0xAB, 4096);
        first = a.data();
    }
    EXPECT_EQ(kept.keptBytes(), 4096u);
    tv::WorkBuffer b(1000, true);  // a smaller request takes the kept block
    EXPECT_EQ(b.data(), first);
    EXPECT_TRUE(
        std::all_of(b.as<uint8_t>(), b.as<uint8_t>() + 1000, [](uint8_t v) { return v == 0; }));
    tv::WorkBuffer c(4096);  // the block is lent: a new one
    ASSERT_NE(c.data(), nullptr);
    EXPECT_NE(c.data(), first);
    EXPECT_EQ(kept.keptBytes(), 8192u);
    tv::WorkBuffer d(8192);  // nothing free holds it
    EXPECT_NE(d.data(), first);
    EXPECT_EQ(kept.keptBytes(), 16384u);
}

// Over the limit a block given back is freed; release() frees the free
// blocks and keeps the lent ones; a buffer outlives the scope that
// installed its memory and still goes back to it.
TEST(KeptMemory, LimitReleaseAndScopes) {
    tv::KeptMemory kept(10000);
    {
        const tv::KeptMemory::Use use(kept);
        tv::WorkBuffer a(6000), b(6000);
        EXPECT_EQ(kept.keptBytes(), 12000u);
    }  // b goes back over the limit and is freed, then a is kept
    EXPECT_EQ(kept.keptBytes(), 6000u);

    tv::WorkBuffer outlives;
    {
        const tv::KeptMemory::Use use(kept);
        tv::WorkBuffer held(100);  // the free 6000-byte block holds it
        outlives.allocate(5000);   // a new block
        EXPECT_EQ(kept.keptBytes(), 11000u);
        kept.release();  // both lent: nothing to free
        EXPECT_EQ(kept.keptBytes(), 11000u);
    }  // held goes back over the limit and is freed
    EXPECT_EQ(kept.keptBytes(), 5000u);
    outlives.reset();  // back to its memory outside any scope, and kept
    EXPECT_EQ(kept.keptBytes(), 5000u);
    kept.release();
    EXPECT_EQ(kept.keptBytes(), 0u);

    // Scopes nest; outside every scope a buffer is an ordinary allocation.
    tv::KeptMemory inner(1 << 20);
    {
        const tv::KeptMemory::Use outerUse(kept);
        {
            const tv::KeptMemory::Use innerUse(inner);
            tv::WorkBuffer x(64);
        }
        tv::WorkBuffer y(32);
    }
    tv::WorkBuffer z(16, true);
    ASSERT_NE(z.data(), nullptr);
    EXPECT_EQ(z.as<uint8_t>()[15], 0);
    EXPECT_EQ(inner.keptBytes(), 64u);
    EXPECT_EQ(kept.keptBytes(), 32u);
}

TEST(Progress, CallbackDecides) {
    EXPECT_EQ(progress(nullptr, 0.5f), 1);
    EXPECT_EQ(progress(flag_go, 0.5f), 1);
    EXPECT_EQ(progress(flag_stop, 0.5f), 0);
}

TEST(Sorts, AscendingFloatOrder) {
    struct Case {
        std::vector<float> values;
        std::vector<int32_t> order;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {{2.0f, nan, 1.0f, -100000000.0f}, {3, 1, 2, 0}},
        {{5, 3, 5}, {1, 2, 0}},
        {{1, 2, 3, 4}, {0, 1, 2, 3}},
        {{4, 3, 2, 1}, {3, 2, 1, 0}},
        {{7}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> order(c.values.size(), -1);
        const auto copy = c.values;
        EXPECT_EQ(fClassementCroissant(int32_t(c.values.size()), c.values.data(), order.data()),
                  int32_t(c.values.size()));
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(std::memcmp(copy.data(), c.values.data(), copy.size() * 4), 0);
    }
    int32_t untouched = 42;
    EXPECT_EQ(fClassementCroissant(0, nullptr, &untouched), 0);
    EXPECT_EQ(untouched, 42);
}

TEST(Sorts, DescendingIntegerOrder) {
    std::vector<int32_t> order(5);
    const std::vector<int32_t> values = {3, 9, 0, 3, 5};
    // 9 (1), 5 (4), 3 (0); then the others ascending: 2, 3.
    EXPECT_EQ(iclassement(5, values.data(), order.data()), 3);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 0, 2, 3}));
}

TEST(MinMax, NaNAndTies) {
    const float nan = std::nanf("");
    EXPECT_EQ(max(1.0f, nan), 1.0f);
    EXPECT_EQ(min(2.0f, 2.0f), 2.0f);
    EXPECT_EQ(max(1.0f, 3.0f), 3.0f);
    EXPECT_EQ(min(1.0f, -3.0f), -3.0f);
}

TEST(Init, DimAndOptimDefaults) {
    DimParam d;
    std::memset(&d, 0x55, sizeof d);
    init_dim_param(&d);
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.samplesPerPixel, 3);
    EXPECT_EQ(d.inBits, 8);
    EXPECT_EQ(d.outBits, 8);
    EXPECT_EQ(d.inputLayout, 0);
    optimParam o;
    std::memset(&o, 0x55, sizeof o);
    init_optim_param(&o);
    EXPECT_EQ(o.nbProc, 0);
    EXPECT_EQ(o.tempPath5, nullptr);
}

// Every field lands where its name says; the flags the initialiser does not
// take are 0, so a geometry built here never reads as blue-first or planar.
TEST(Init, MakeDimParamPutsEachValueInItsField) {
    const DimParam d = make_dim_param(7, 5, 4, 16, 8, 30, 29);
    const int32_t want[10] = {7, 5, 4, 16, 8, 30, 29, 0, 0, 0};
    int32_t got[10];
    std::memcpy(got, &d, sizeof got);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
}

}  // namespace

// In a child process: room for 1 MB more than the process holds now, then
// whether the refusal of `bytes` starts with `head` and holds `part` (exit
// status 0) or not.
[[noreturn]] void refuseUnderTightLimit(int64_t bytes, const char* head, const char* part) {
    long long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (f && std::fscanf(f, "%lld", &pages) != 1) pages = 0;
    if (f) std::fclose(f);
    const rlim_t room = rlim_t(pages) * rlim_t(getpagesize()) + 1'000'000;
    const rlimit limit{room, room};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const std::string text = tv::memory_problem(bytes);
    std::_Exit(text.rfind(head, 0) == 0 && text.find(part) != std::string::npos ? 0 : 1);
}

// A refusal for memory names what the buffer needs in a unit the reader can
// use: under a tight limit on the address space a photograph of a few
// megabytes is refused, and "needs 0.0 GB" would say nothing. A refusal the
// limit made names the limit and what the program holds of it, not the
// machine, which may have plenty.
TEST(MemoryProblem, NamesTheNeedAndWhatRefusedIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than a tight limit leaves";
#endif
    struct Case {
        int64_t bytes;
        const char *head, *part;
    } cases[] = {
        {int64_t(2'300'000), "more than the memory limit leaves (needs 2.3 MB; the program holds ",
         " of its "},
        {int64_t(80'000'000), "", "(needs 80.0 MB"},
        {int64_t(1'600'000'000), "too large for the memory limit of ", " (needs 1.6 GB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head + std::string("...") + c.part);
        EXPECT_EXIT(refuseUnderTightLimit(c.bytes, c.head, c.part), ::testing::ExitedWithCode(0),
                    "");
    }
    EXPECT_EQ(tv::memory_problem(1), "");
    // Beyond what the machine has, without a limit: the machine is named.
    rlimit now{};
    if (getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(
            tv::memory_problem(int64_t(1) << 60).rfind("too large for this machine (needs ", 0),
            0u);
    }
}
