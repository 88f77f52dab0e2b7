#include <pthread.h>

#include "wq_evoziviz_internal.h"

namespace tv_evz {

Team::Team(int32_t workers) {
    const int32_t n = workers_of(workers);
    ids_.reserve(size_t(n));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    for (int32_t i = 1; i < n; ++i) {
        Slot* s = new Slot{this, i};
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
        ++generation_;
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
        std::unique_lock<std::mutex> lock(t->m_);
        t->wake_.wait(lock, [&] { return t->generation_ != seen; });
        seen = t->generation_;
        if (t->stop_) return nullptr;
        lock.unlock();
        t->run_band(s->band);
        lock.lock();
        if (--t->pending_ == 0) t->done_.notify_one();
    }
}

void Team::run_band(int32_t band) {
    const int32_t len = end_ - first_;
    const int32_t per = len / bands_;
    const int32_t lo = first_ + per * band;
    const int32_t hi = band == bands_ - 1 ? end_ : lo + per;
    if (hi > lo) (*fn_)(lo, hi);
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
        pending_ = int32_t(ids_.size());
        ++generation_;
    }
    wake_.notify_all();
    // The calling thread takes band 0 and the bands of threads that did not start.
    run_band(0);
    for (int32_t b = int32_t(ids_.size()) + 1; b < bands_; ++b) run_band(b);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace tv_evz
