// The owned serial worker: order and thread of the jobs, the stop flag, the
// guarded hand-over to the main thread, and the end of its owner while a
// job runs. Every wait is on a latch, a semaphore or a delivered finish,
// never on the clock (the one deadline only turns a hang into a failure).
#include "MainQueue.h"
#include "SerialWorker.h"
#include "ThreadStart.h"
#include "threads_refused.h"
#include "upper_vector_state.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The failure finish of a job that is not meant to fail.
void unexpectedFailure(const JobFailure& failure) {
    ADD_FAILURE() << "a job failed: " << failure.text().toStdString();
}

class SerialWorkerTest : public ::testing::Test {
  protected:
    // Runs the main queue until `done` holds. The deadline is far beyond
    // any real wait: it only turns a finish that never comes into a failure
    // instead of a hang.
    template <class Pred>
    static void processUntil(Pred done) {
        QDeadlineTimer hangGuard(std::chrono::minutes(2));
        while (!done() && !hangGuard.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(done()) << "the finishes never reached the main thread";
    }
    // Runs what is already queued on the main thread.
    static void drainMainQueue() { QCoreApplication::sendPostedEvents(); }

    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

TEST_F(SerialWorkerTest, JobsRunInOrderOnOneThreadAndFinishOnTheMainThread) {
    SerialWorker worker;
    QObject receiver;
    constexpr int kJobs = 6;
    std::mutex m;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::vector<int> finished;
    bool allFinishesOnMain = true;
    // The first job holds the queue until every job is posted, so they all
    // wait their turn behind it.
    std::binary_semaphore allPosted(0);
    for (int i = 0; i < kJobs; ++i) {
        worker.post(
            &receiver,
            [&, i](const CancelToken&) -> SerialWorker::Finish {
                if (i == 0) allPosted.acquire();
                {
                    std::lock_guard<std::mutex> lock(m);
                    ran.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                }
                return [&, i] {
                    allFinishesOnMain = allFinishesOnMain && MainQueue::isMainThread();
                    finished.push_back(i);
                };
            },
            unexpectedFailure);
    }
    allPosted.release();
    processUntil([&] { return finished.size() == size_t(kJobs); });

    const std::vector<int> inOrder = {0, 1, 2, 3, 4, 5};
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ran, inOrder);
    EXPECT_EQ(finished, inOrder);
    EXPECT_TRUE(allFinishesOnMain);
    for (const auto& t : threads) EXPECT_EQ(t, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// The program's threads start with the upper vector state clear, though
// the thread that starts them (the GUI thread) has it in use, and each job
// of a worker starts clear though the job before it left it in use (a
// picture drawn or converted by the GUI library on that thread): the
// engine's SSE code on them would pay a transition at every instruction.
TEST_F(SerialWorkerTest, ThreadsAndJobsStartWithTheUpperVectorStateClear) {
    const std::string why = tvtest::upper_state_unobservable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    std::atomic<uint64_t> started{~uint64_t(0)};
    StartedThread thread;
    tvtest::mark_upper_in_use();
    ASSERT_TRUE(thread.start([&] { started = tvtest::upper_in_use(); }));
    thread.join();
    EXPECT_EQ(started.load(), 0u) << "a started thread";

    SerialWorker worker;
    std::vector<uint64_t> atStart(3, ~uint64_t(0));
    std::counting_semaphore<3> ran(0);
    tvtest::mark_upper_in_use();
    for (size_t i = 0; i < atStart.size(); ++i)
        worker.post(
            nullptr,
            [&, i](const CancelToken&) -> SerialWorker::Finish {
                atStart[i] = tvtest::upper_in_use();
                tvtest::mark_upper_in_use();
                ran.release();
                return {};
            },
            unexpectedFailure);
    for (size_t i = 0; i < atStart.size(); ++i) ran.acquire();
    for (size_t i = 0; i < atStart.size(); ++i) EXPECT_EQ(atStart[i], 0u) << "job " << i;
}

// An owner in the way a document owns its worker.
class Owner : public QObject {
  public:
    SerialWorker worker;
};

TEST_F(SerialWorkerTest, DestroyingTheOwnerStopsTheRunningJobDropsTheRestAndDeliversNothing) {
    // The receiver is the owner itself (a document's own work), or a window
    // that outlives the owner: the finishes must go with the owner in both.
    for (const bool ownerReceives : {true, false}) {
        SCOPED_TRACE(ownerReceives ? "the owner receives" : "a longer-lived object receives");
        auto owner = std::make_unique<Owner>();
        QObject window;
        QObject* receiver = ownerReceives ? static_cast<QObject*>(owner.get()) : &window;
        int deliveries = 0;
        std::latch started(1);
        std::atomic<bool> stopSeenTooEarly{false}, sawStop{false}, laterJobRan{false};
        owner->worker.post(
            receiver,
            [&](const CancelToken& stop) -> SerialWorker::Finish {
                stopSeenTooEarly = stop.stopRequested();
                started.count_down();
                // Works until the owner wants it to end.
                while (!stop.stopRequested()) std::this_thread::yield();
                sawStop = true;
                return [&] { ++deliveries; };
            },
            unexpectedFailure);
        owner->worker.post(
            receiver,
            [&](const CancelToken&) -> SerialWorker::Finish {
                laterJobRan = true;
                return [&] { ++deliveries; };
            },
            unexpectedFailure);
        started.wait();
        owner.reset();  // returns only once the running job has returned
        EXPECT_FALSE(stopSeenTooEarly);
        EXPECT_TRUE(sawStop);
        EXPECT_FALSE(laterJobRan);
        // The first job's finish was queued before the join ended; running
        // the main queue must drop it.
        drainMainQueue();
        EXPECT_EQ(deliveries, 0);
    }
}

TEST_F(SerialWorkerTest, AReceiverGoneBeforeDeliveryGetsNothingWhileTheWorkerGoesOn) {
    SerialWorker worker;
    auto receiver = std::make_unique<QObject>();
    QObject stays;
    std::binary_semaphore receiverDeleted(0);
    bool goneGotIt = false, staysGotIt = false;
    worker.post(
        receiver.get(),
        [&](const CancelToken&) -> SerialWorker::Finish {
            receiverDeleted.acquire();
            return [&] { goneGotIt = true; };
        },
        unexpectedFailure);
    worker.post(
        &stays,
        [&](const CancelToken&) -> SerialWorker::Finish { return [&] { staysGotIt = true; }; },
        unexpectedFailure);
    receiver.reset();
    receiverDeleted.release();
    // Finishes arrive in order: once the second is in, the first had its turn.
    processUntil([&] { return staysGotIt; });
    EXPECT_FALSE(goneGotIt);
}

TEST_F(SerialWorkerTest, AJobThatThrowsDoesNotStopTheJobsAfterIt) {
    SerialWorker worker;
    QObject receiver;
    bool nextRan = false, failedTold = false;
    worker.post(
        &receiver,
        [&](const CancelToken&) -> SerialWorker::Finish {
            throw std::runtime_error("out of luck");
        },
        [&](const JobFailure&) { failedTold = true; });
    worker.post(
        nullptr,
        [&](const CancelToken&) -> SerialWorker::Finish { return [&] { nextRan = true; }; },
        unexpectedFailure);
    processUntil([&] { return nextRan; });
    EXPECT_TRUE(failedTold);
}

// Whatever escapes a job reaches the job's `failed` finish on the main
// thread with its cause, in the order of the jobs: memory that ran out, a
// thread the system refused, any other exception. A receiver gone by then
// gets nothing, and the jobs after a failed one run.
TEST_F(SerialWorkerTest, EveryFailureReachesItsFinishWithItsCause) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool outOfMemory;
        const char* text;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true, "std::bad_alloc"},
        {"system_error",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         true, "Resource temporarily unavailable"},
        {"runtime_error", [] { throw std::runtime_error("out of luck"); }, false, "out of luck"},
        {"not an exception", [] { throw 7; }, false, "an exception of unknown type"},
    };
    SerialWorker worker;
    QObject receiver;
    std::vector<std::string> order;
    for (const Case& c : cases) {
        worker.post(
            &receiver,
            [&c](const CancelToken&) -> SerialWorker::Finish {
                c.fail();
                return [] { ADD_FAILURE() << "a failed job's finish ran"; };
            },
            [&c, &order](const JobFailure& f) {
                SCOPED_TRACE(c.name);
                EXPECT_TRUE(QCoreApplication::instance()->thread() == QThread::currentThread());
                EXPECT_EQ(f.outOfMemory(), c.outOfMemory);
                EXPECT_EQ(f.text().toStdString(), c.text);
                order.push_back(c.name);
            });
    }
    // A failure whose receiver is gone by its turn is dropped.
    auto gone = std::make_unique<QObject>();
    std::binary_semaphore release{0};
    worker.post(
        gone.get(),
        [&](const CancelToken&) -> SerialWorker::Finish {
            release.acquire();
            throw std::bad_alloc();
        },
        [&](const JobFailure&) { order.push_back("gone"); });
    bool nextRan = false;
    worker.post(
        nullptr,
        [&](const CancelToken&) -> SerialWorker::Finish { return [&] { nextRan = true; }; },
        unexpectedFailure);
    gone.reset();
    release.release();
    processUntil([&] { return nextRan; });
    const std::vector<std::string> want{"bad_alloc", "system_error", "runtime_error",
                                        "not an exception"};
    EXPECT_EQ(order, want);
}

}  // namespace

namespace {

using tvtest::ThreadsRefused;

}  // namespace

// The one start of the program's threads: a start the system refuses and
// whatever escapes a body reach the caller as its failure, with the cause
// in words, and the program goes on. A refused body never runs and what it
// captured is released at once.
TEST(StartedThread, ARefusedStartAndWhateverEscapesBecomeTheCallersFailure) {
    struct Case {
        const char* name;
        bool refused;
        std::function<void()> body;
        bool failed, outOfMemory;
        const char* text;
    };
    const Case cases[] = {
        {"refused start", true, [] {}, true, false,
         "could not start a thread: Resource temporarily unavailable"},
        {"returns", false, [] {}, false, false, "no cause"},
        {"runtime_error", false, [] { throw std::runtime_error("out of luck"); }, true, false,
         "out of luck"},
        {"bad_alloc", false, [] { throw std::bad_alloc(); }, true, true, "std::bad_alloc"},
        {"not an exception", false, [] { throw 7; }, true, false, "an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto captured = std::make_shared<int>(0);
        bool ran = false;
        StartedThread t;
        {
            std::optional<ThreadsRefused> refuse;
            if (c.refused) refuse.emplace();
            EXPECT_EQ(t.start([&ran, &c, captured] {
                ran = true;
                c.body();
            }),
                      !c.refused);
        }
        EXPECT_EQ(t.joinable(), !c.refused);
        t.join();
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(ran, !c.refused);
        EXPECT_EQ(captured.use_count(), 1) << "the body's captures were kept";
        EXPECT_EQ(bool(t.failure().cause), c.failed);
        EXPECT_EQ(t.failure().outOfMemory(), c.outOfMemory);
        EXPECT_EQ(t.failure().text().toStdString(), c.text);
        if (c.failed)
            EXPECT_ANY_THROW(t.rethrowFailure());
        else
            EXPECT_NO_THROW(t.rethrowFailure());
    }
    // Started again once threads are to be had; the earlier failure goes.
    StartedThread again;
    {
        ThreadsRefused refuse;
        EXPECT_FALSE(again.start([] {}));
    }
    bool ran = false;
    ASSERT_TRUE(again.start([&ran] { ran = true; }));
    again.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(again.failure().cause);
    EXPECT_EQ(ThreadStart::refusedText(EAGAIN).toStdString(),
              "could not start a thread: Resource temporarily unavailable");
}

// A worker whose thread the system refuses fails the job posted with the
// cause, on the main thread as any failure, never running it; the next post
// once threads are to be had starts the worker and runs its job.
TEST_F(SerialWorkerTest, AWorkerThreadTheSystemRefusesFailsTheJobWithItsCause) {
    SerialWorker worker;
    QObject receiver;
    bool ran = false, told = false;
    QString cause;
    {
        ThreadsRefused refuse;
        worker.post(
            &receiver,
            [&](const CancelToken&) -> SerialWorker::Finish {
                ran = true;
                return [] {};
            },
            [&](const JobFailure& f) {
                EXPECT_TRUE(QCoreApplication::instance()->thread() == QThread::currentThread());
                EXPECT_FALSE(f.outOfMemory());
                cause = f.text();
                told = true;
            });
    }
    processUntil([&] { return told; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(cause.toStdString(), "could not start a thread: Resource temporarily unavailable");
    bool finished = false;
    worker.post(
        &receiver,
        [&](const CancelToken&) -> SerialWorker::Finish { return [&] { finished = true; }; },
        unexpectedFailure);
    processUntil([&] { return finished; });
}
