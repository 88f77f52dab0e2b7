#include "ThreadStart.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

// Whether a thread's stack can be had now: a mapping of the default stack
// size, given back at once. A refusal beside a mapping that works was a
// limit on processes, not memory.
bool stackMemoryRefused() {
    size_t bytes = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) bytes = size;
        pthread_attr_destroy(&attr);
    }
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

QString refusedText(int error) {
    return QString::fromLocal8Bit(
        ThreadStartError(std::error_code(error, std::generic_category())).what());
}

}  // namespace ThreadStart
