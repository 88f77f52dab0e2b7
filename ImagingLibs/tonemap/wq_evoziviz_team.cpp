#include <pthread.h>

#include <chrono>
#include <new>
#include <utility>

#include "wq_evoziviz_internal.h"

namespace tv_evz {

namespace {

// How long a member or the caller polls before it sleeps: longer than the
// gap between two calls of a solve, short enough that a thread waiting for
// the next level or the next stage soon gives its processor back.
constexpr auto kPoll = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Polls until ready() or kPoll has passed; returns ready().
template <typename Ready>
bool poll_for(Ready ready) {
    if (ready()) return true;
    const auto until = std::chrono::steady_clock::now() + kPoll;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            relax();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace

Team::Team(int32_t workers) {
    const int32_t n = workers_of(workers);
    // Everything that can throw happens before the first thread starts.
    ids_.reserve(size_t(n));
    slots_.reserve(size_t(n));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    for (int32_t i = 1; i < n; ++i) {
        Slot* s = new (std::nothrow) Slot{this, i};
        if (!s) break;
        pthread_t id;
        if (tv::start_thread(&id, &attr, &Team::body, s) != 0) {
            delete s;
            break;  // the calling thread takes the bands of the missing threads
        }
        ids_.push_back(id);
        slots_.push_back(s);
    }
    pthread_attr_destroy(&attr);
    bands_ = n;
}

Team::~Team() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (pthread_t id : ids_) pthread_join(id, nullptr);
    for (Slot* s : slots_) delete s;
}

void* Team::body(void* p) {
    Slot* s = static_cast<Slot*>(p);
    Team* t = s->team;
    uint64_t seen = 0;
    while (true) {
        auto moved = [&] { return t->generation_.load(std::memory_order_acquire) != seen; };
        if (!poll_for(moved)) {
            std::unique_lock<std::mutex> lock(t->m_);
            t->wake_.wait(lock, moved);
        }
        std::unique_lock<std::mutex> lock(t->m_);
        seen = t->generation_.load(std::memory_order_relaxed);
        if (t->stop_) return nullptr;
        lock.unlock();
        t->run_band_caught(s->band);
        if (t->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Taking the lock orders this wake-up after the caller's check.
            lock.lock();
            lock.unlock();
            t->done_.notify_one();
        }
    }
}

void Team::run_band(int32_t band) {
    const int32_t len = end_ - first_;
    const int32_t per = len / bands_;
    const int32_t lo = first_ + per * band;
    const int32_t hi = band == bands_ - 1 ? end_ : lo + per;
    if (hi > lo) (*fn_)(lo, hi);
}

void Team::run_band_caught(int32_t band) {
    try {
        run_band(band);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void Team::run(int32_t first, int32_t end, const std::function<void(int32_t, int32_t)>& fn) {
    if (end <= first) return;
    if (ids_.empty()) {
        fn(first, end);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        first_ = first;
        end_ = end;
        fn_ = &fn;
        pending_.store(int32_t(ids_.size()), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    // The calling thread takes band 0 and the bands of threads that did not
    // start. It leaves only once no thread runs a band of fn any more.
    run_band_caught(0);
    for (int32_t b = int32_t(ids_.size()) + 1; b < bands_; ++b) run_band_caught(b);
    auto done = [&] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!poll_for(done)) {
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, done);
    }
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_);
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tv_evz
