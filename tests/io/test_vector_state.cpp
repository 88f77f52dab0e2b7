// Engine work starts with the upper vector state clear, whatever its thread
// ran before: the calling thread is marked as the GUI library leaves it
// (one 256-bit instruction), the team's threads are left marked by tasks
// before, and inside every band, hook and started thread of the work
// division and of the dispatcher the processor reports the upper halves of
// the vector registers (and zmm16-31) not in use. Skips where the processor
// has no AVX or does not report the state.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "thread_starters.h"
#include "upper_vector_state.h"
#include "wq_hdr_process.h"
#include "wq_settings.h"
#include "wq_workdiv.h"

namespace {

// What the code under test saw: the upper bits found in use anywhere, and
// how many places looked (so that a case that ran nowhere does not pass).
struct Seen {
    std::atomic<uint64_t> upper{0};
    std::atomic<int> looks{0};
    void look() {
        upper.fetch_or(tvtest::upper_in_use());
        looks.fetch_add(1);
    }
    void reset() {
        upper = 0;
        looks = 0;
    }
};
Seen g_seen;

// A starter that looks at the state first thing on every thread it starts.
int looking_start(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    struct Call {
        void* (*body)(void*);
        void* arg;
    };
    auto* call = new (std::nothrow) Call{body, arg};
    if (!call) return EAGAIN;
    const int rc = pthread_create(
        thread, attr,
        [](void* p) -> void* {
            g_seen.look();
            const std::unique_ptr<Call> c(static_cast<Call*>(p));
            return c->body(c->arg);
        },
        call);
    if (rc != 0) delete call;
    return rc;
}

// Leaves the upper state in use on the team's threads, as a library's
// kernels or a caller's own code on them would: each task marks its thread
// and holds it a moment, so that the tasks spread over the team.
void mark_the_team() {
    tv::run_on_team(
        8,
        [](void*, int) {
            tvtest::mark_upper_in_use();
            ::usleep(5000);
        },
        nullptr);
}

class UpperVectorState : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = tvtest::upper_state_unobservable();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
        g_seen.reset();
    }
};

void* look_in_band(void*) {
    g_seen.look();
    return nullptr;
}
void look_in_hook(void*) {
    g_seen.look();
}

enum class Starter { Team, OwnThreads, Refused };

struct DivisionCase {
    const char* name;
    int32_t threads, chunk;
    Starter starter;
};

TEST_F(UpperVectorState, EveryBandAndHookOfTheWorkDivisionStartsClear) {
    const DivisionCase cases[] = {
        {"one band on the calling thread", 1, -1, Starter::Team},
        {"static bands on the team", 8, -1, Starter::Team},
        {"dynamic chunks on the team", 8, 2, Starter::Team},
        {"static bands on threads of their own", 8, -1, Starter::OwnThreads},
        {"dynamic chunks on threads of their own", 8, 2, Starter::OwnThreads},
        {"bands no thread takes, on the calling thread", 8, -1, Starter::Refused},
    };
    for (const DivisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        mark_the_team();
        std::unique_ptr<tvtest::StarterScope> scope;
        if (c.starter == Starter::OwnThreads)
            scope = std::make_unique<tvtest::StarterScope>(looking_start);
        else if (c.starter == Starter::Refused)
            scope = std::make_unique<tvtest::StarterScope>(tvtest::refuse_start);
        g_seen.reset();
        tvtest::mark_upper_in_use();
        ASSERT_NE(tvtest::upper_in_use(), 0u) << "the calling thread is marked";
        WorkSlice args{};
        DivideWorkImpl(0, 64, c.chunk, c.threads, look_in_hook, look_in_band, look_in_hook, &args,
                       sizeof args);
        EXPECT_GE(g_seen.looks.load(), 3) << "bands and hooks ran";
        EXPECT_EQ(g_seen.upper.load(), 0u) << "upper vector state in use inside the division";
    }
}

TEST_F(UpperVectorState, TheDispatchersProcessStartsClearOnEveryThread) {
    const int w = 320, h = 240, photos = 3;
    // An 8-bit photograph and three of a bracket, and an RGBE image (rows of
    // w red, w green, w blue mantissas and w exponents).
    std::vector<uint8_t> bracket(size_t(3) * w * h * photos), rgbe(size_t(4) * w * h);
    for (int k = 0; k < photos; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    bracket[((size_t(k) * h + y) * w + x) * 3 + c] =
                        uint8_t(std::min(255, 10 + (x + 2 * y + 40 * c) / 3 + 60 * k));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* row = rgbe.data() + size_t(4) * w * y;
            row[x] = uint8_t(128 + x % 100), row[w + x] = uint8_t(128 + y % 100);
            row[2 * w + x] = uint8_t(200), row[3 * w + x] = uint8_t(126 + (x + y) % 16);
        }
    const struct {
        int method, inputBits, photoCount;
    } methods[] = {{1, 32, 1}, {2, 8, 1}, {3, 32, 1}, {4, 32, 1}, {10, 8, 3}, {15, 8, 3}};
    // The "Zizudir Evoziviz" and the fusions report their progress: the
    // report looks at the thread it comes from.
    const WQProgressCallback look = [](int32_t*, float) { g_seen.look(); };
    for (const Starter starter : {Starter::Team, Starter::OwnThreads}) {
        for (const auto& m : methods) {
            SCOPED_TRACE(::testing::Message()
                         << "method " << m.method
                         << (starter == Starter::Team ? " on the team" : " on own threads"));
            mark_the_team();
            std::unique_ptr<tvtest::StarterScope> scope;
            if (starter == Starter::OwnThreads)
                scope = std::make_unique<tvtest::StarterScope>(looking_start);
            std::vector<float> settings(60, 0.0f);
            def_param(m.method, settings.data());
            float stats[10] = {};
            std::vector<uint8_t> source =
                m.inputBits == 32
                    ? rgbe
                    : std::vector<uint8_t>(bracket.begin(),
                                           bracket.begin() + 3 * w * h * m.photoCount);
            std::vector<uint8_t> cache(size_t(16) * w * h * photos), out(cache.size());
            g_seen.reset();
            tvtest::mark_upper_in_use();
            const int32_t rc = hdr_process_progress(
                look, 4, m.photoCount, w, h, 3, 3 * w, m.inputBits, 8, m.method,
                reinterpret_cast<TmParam*>(settings.data()), nullptr, stats, 0, 0, 0, 0,
                cache.data(), nullptr, nullptr, source.data(), out.data());
            g_seen.look();  // the calling thread, after the call: its result came back clear
            ASSERT_GE(rc, 0);
            EXPECT_EQ(g_seen.upper.load(), 0u) << "upper vector state in use inside the dispatcher";
            if (starter == Starter::OwnThreads) {
                EXPECT_GE(g_seen.looks.load(), 2) << "threads were started";
            }
        }
    }
}

// A thread the engine starts starts clear even when it starts from a thread
// left marked, and so does each task of the team.
TEST_F(UpperVectorState, EngineThreadsAndTeamTasksStartClear) {
    {
        tvtest::StarterScope scope(looking_start);
        tvtest::mark_upper_in_use();
        pthread_t t;
        ASSERT_EQ(tv::start_thread(&t, nullptr, look_in_band, nullptr), 0);
        pthread_join(t, nullptr);
    }
    mark_the_team();
    tvtest::mark_upper_in_use();
    tv::run_on_team(
        8, [](void*, int) { g_seen.look(); }, nullptr);
    EXPECT_GE(g_seen.looks.load(), 10);
    EXPECT_EQ(g_seen.upper.load(), 0u);
}

}  // namespace
