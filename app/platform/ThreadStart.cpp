#include "ThreadStart.h"

#include "wq_memory.h"
#include "wq_vector_state.h"
#include "wq_workdiv.h"

#include <QEventLoop>
#include <QSemaphore>
#include <QThreadPool>

#include <pthread.h>
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <new>

namespace {

// Whether a thread's stack can be had now: a mapping of the default stack
// size, given back at once. A refusal beside a mapping that works was a
// limit on processes, not memory.
bool stackMemoryRefused() {
    const size_t bytes = tv::thread_stack_bytes();
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return true;
    ::munmap(p, bytes);
    return false;
}

}  // namespace

bool JobFailure::outOfMemory() const {
    if (!cause) return false;
    try {
        std::rethrow_exception(cause);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const ThreadStartError& e) {
        return e.forWantOfMemory();
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
    }
    return false;
}

QString JobFailure::text() const {
    if (!cause) return QStringLiteral("no cause");
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("an exception of unknown type");
}

ThreadStartError::ThreadStartError(std::error_code code)
    : std::system_error(code, "could not start a thread"),
      memory_(code.value() == ENOMEM || stackMemoryRefused()) {}

StartedThread::~StartedThread() {
    join();
}

StartedThread& StartedThread::operator=(StartedThread&& other) noexcept {
    if (this != &other) {
        join();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool StartedThread::start(std::function<void()> body) {
    join();
    state_ = std::make_unique<State>();
    State* s = state_.get();
    try {
        s->thread = std::thread([s, body = std::move(body)]() mutable {
            // The thread inherits the vector state of its creator, the GUI
            // thread as often as not; the engine's work on it would pay for
            // that at every instruction.
            tv::clear_upper_vector_state();
            try {
                body();
            } catch (...) {
                // Read by the owner after join, which orders it.
                s->failure.cause = std::current_exception();
            }
            // What the body captured goes on this thread, before its end
            // is seen.
            body = nullptr;
        });
    } catch (const std::system_error& e) {
        s->failure.cause = std::make_exception_ptr(ThreadStartError(e.code()));
        return false;
    }
    return true;
}

bool StartedThread::runWhileAnswering(std::function<void()> body) {
    QEventLoop loop;
    const bool started = start([&loop, body = std::move(body)] {
        // The loop is left by the body's end whatever ends it.
        struct Quit {
            QEventLoop& loop;
            ~Quit() { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); }
        } quit{loop};
        body();
    });
    if (started) loop.exec(QEventLoop::ExcludeUserInputEvents);
    join();
    return started;
}

void StartedThread::join() {
    if (state_ && state_->thread.joinable()) state_->thread.join();
}

const JobFailure& StartedThread::failure() const {
    static const JobFailure none;
    return state_ ? state_->failure : none;
}

void StartedThread::rethrowFailure() const {
    if (state_ && state_->failure.cause) std::rethrow_exception(state_->failure.cause);
}

namespace ThreadStart {

bool threadAvailable(QString* why) {
    const int before = tv::thread_count();
    pthread_t t;
    const int refusal = pthread_create(
        &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (refusal == 0) {
        pthread_join(t, nullptr);
        tv::wait_for_thread_count(before);
        return true;
    }
    if (why) *why = refusedText(refusal);
    return false;
}

bool keepImageThreads(QString* why) {
    static bool kept = false;
    if (kept) return true;
    QThreadPool* pool = QThreadPool::globalInstance();
    // The kept threads scale and convert pictures with their buffers on the
    // heap, as the engine's threads do: they get the engine's stacks, not
    // the default 8 MiB each, which they would hold for good.
    constexpr uint kImageThreadStackBytes = 2u << 20;
    if (pool->stackSize() == 0) pool->setStackSize(kImageThreadStackBytes);
    const int wanted = std::max(1, pool->maxThreadCount());
    // Threads like the pool's, their stacks too, tried first: a thread
    // refused here leaves the pool as it was. Each waits until the last is
    // tried, so that they count against a limit on processes all at once
    // (one that ended at once would make room for the next). (The C library
    // keeps the stacks of ended threads for the next ones: larger ones
    // would become the pool's for good.)
    int given = 0, refusal = 0;
    const int before = tv::thread_count();
    {
        std::vector<pthread_t> probe;
        probe.reserve(size_t(2 * wanted));
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            if (why) *why = refusedText(ENOMEM);
            return false;
        }
        pthread_attr_setstacksize(&attr, pool->stackSize());
        QSemaphore gate;
        for (int i = 0; i < 2 * wanted; ++i) {
            pthread_t t;
            refusal = pthread_create(
                &t, &attr,
                [](void* g) -> void* {
                    static_cast<QSemaphore*>(g)->acquire();
                    return nullptr;
                },
                &gate);
            if (refusal != 0) break;
            probe.push_back(t);
        }
        pthread_attr_destroy(&attr);
        gate.release(int(probe.size()));
        for (pthread_t t : probe) pthread_join(t, nullptr);
        given = int(probe.size());
    }
    tv::wait_for_thread_count(before);
    if (given == 0) {
        if (why) *why = refusedText(refusal);
        return false;
    }
    const int n = given >= 2 * wanted ? wanted : std::max(1, given / 2);
    pool->setMaxThreadCount(n);
    pool->setExpiryTimeout(-1);
    // n tasks that wait for each other: each holds a thread of its own.
    struct Gate {
        QSemaphore started, go, ended;
    };
    const auto gate = std::make_shared<Gate>();
    for (int i = 0; i < n; ++i)
        pool->start([gate] {
            gate->started.release();
            gate->go.acquire();
            gate->ended.release();
        });
    const bool all = gate->started.tryAcquire(n, 20000);
    gate->go.release(n);
    if (!all) {
        if (why) *why = refusedText(EAGAIN);
        return false;
    }
    gate->ended.acquire(n);
    kept = true;
    return true;
}

QString refusedText(int error) {
    return QString::fromLocal8Bit(
        ThreadStartError(std::error_code(error, std::generic_category())).what());
}

}  // namespace ThreadStart
