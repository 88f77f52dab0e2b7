// Work division over threads, progress check and ordering helpers.
#include "wq_workdiv.h"

#include "wq_memory.h"
#include "wq_vector_state.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "wq_log.h"

int32_t debugThreading = 0;

namespace tv {
namespace {
std::atomic<ThreadStarter> g_starter{nullptr};
}

// Engine threads run short bands and keep their large buffers on the heap,
// so they start with 2 MiB stacks rather than the 8 MiB default. The C
// library keeps only 40 MiB of stacks of finished threads for reuse: with 8
// MiB stacks a team of eight threads unmaps some of them at every join and
// maps new ones at the next start, and each unmap flushes the address
// translations of every core that runs the process. At 2 MiB a whole team's
// stacks are reused from one parallel step to the next.
constexpr size_t kEngineStackBytes = size_t(2) << 20;

// Work buffers from this size on ask for huge pages.
constexpr size_t kHugeWorkFrom = size_t(32) << 20;

int start_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    // The new thread starts with its creator's vector state: cleared here,
    // it starts clear whatever ran on the creator before.
    clear_upper_vector_state();
    ThreadStarter s = g_starter.load(std::memory_order_acquire);
    if (s) return s(thread, attr, body, arg);
    pthread_attr_t sized;
    if (pthread_attr_init(&sized) != 0) return pthread_create(thread, attr, body, arg);
    int detach = PTHREAD_CREATE_JOINABLE;
    if (attr) pthread_attr_getdetachstate(attr, &detach);
    pthread_attr_setdetachstate(&sized, detach);
    const int rc = pthread_attr_setstacksize(&sized, kEngineStackBytes) == 0
                       ? pthread_create(thread, &sized, body, arg)
                       : pthread_create(thread, attr, body, arg);
    pthread_attr_destroy(&sized);
    return rc;
}

int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

void wait_for_thread_count(int count) {
    for (int i = 0; i < 500 && thread_count() > count; ++i) ::usleep(1000);
}

int threads_to_be_had(int most) {
    // Each probe waits for the gate, which opens once every start was tried.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    } gate;
    const auto wait = [](void* g) -> void* {
        Gate& k = *static_cast<Gate*>(g);
        std::unique_lock<std::mutex> lock(k.mutex);
        k.opened.wait(lock, [&] { return k.open; });
        return nullptr;
    };
    std::vector<pthread_t> held;
    held.reserve(size_t(std::max(most, 0)));
    for (int i = 0; i < most; ++i) {
        pthread_t t;
        if (start_thread(&t, nullptr, wait, &gate) != 0) break;
        held.push_back(t);
    }
    const int withHeld = thread_count();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (pthread_t t : held) pthread_join(t, nullptr);
    // Bounded: other threads of the process may start meanwhile.
    wait_for_thread_count(withHeld - int(held.size()));
    return int(held.size());
}

ThreadStarter set_thread_starter(ThreadStarter starter) {
    return g_starter.exchange(starter, std::memory_order_acq_rel);
}

namespace {

// The engine's team: threads kept between parallel steps. A call puts its
// tasks in the queue as one group; idle threads take the tasks of the
// oldest group in turn, and the team grows by the threads a group finds
// missing. A thread only ever waits for a group it put in itself, whose
// tasks other threads are running or will be started to run, or which it
// runs itself when no thread can be started: no call waits forever.
class Team {
  public:
    ~Team() {
        std::vector<pthread_t> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            threads.swap(threads_);
        }
        work_.notify_all();
        for (pthread_t t : threads) pthread_join(t, nullptr);
    }

    int run(int count, void (*task)(void*, int), void* context, char* onCaller) {
        Group g;
        g.task = task;
        g.context = context;
        g.count = count;
        g.left = count;
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(&g);
        unclaimed_ += count;
        // Threads to start: the tasks waiting beyond the idle threads.
        while (unclaimed_ > idle_ + starting_) {
            ++starting_;
            pthread_t t;
            lock.unlock();
            const bool ok = start_thread(&t, nullptr, &Team::body, this) == 0;
            lock.lock();
            if (!ok) {
                --starting_;
                break;
            }
            threads_.push_back(t);
        }
        lock.unlock();
        work_.notify_all();
        lock.lock();
        // What no thread took runs here, when the team could not grow.
        int here = 0;
        while (g.next < g.count && unclaimed_ > idle_ + starting_) {
            const int i = claim(g);
            lock.unlock();
            if (onCaller) onCaller[i] = 1;
            std::exception_ptr thrown = run_task(g, i);
            ++here;
            lock.lock();
            if (thrown && !g.failure) g.failure = std::move(thrown);
            --g.left;
        }
        g.done.wait(lock, [&] { return g.left == 0; });
        lock.unlock();
        // Thrown on from here only once no thread runs a task of this group
        // any more.
        if (g.failure) std::rethrow_exception(g.failure);
        return here;
    }

  private:
    struct Group {
        void (*task)(void*, int);
        void* context;
        int count = 0, next = 0, left = 0;
        std::condition_variable done;
        std::exception_ptr failure;  // the first a task threw, under the lock
    };

    // Runs task i of g; what it throws is returned, never let out: on a
    // team thread it would end the process.
    static std::exception_ptr run_task(Group& g, int i) {
        // Whatever ran on this thread before (the caller's own work, a
        // library's kernels) leaves nothing for the task to pay for.
        clear_upper_vector_state();
        try {
            g.task(g.context, i);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Takes the next task of g; the lock is held.
    int claim(Group& g) {
        const int i = g.next++;
        --unclaimed_;
        if (g.next == g.count) {
            for (size_t k = 0; k < queue_.size(); ++k)
                if (queue_[k] == &g) {
                    queue_.erase(queue_.begin() + std::ptrdiff_t(k));
                    break;
                }
        }
        return i;
    }

    static void* body(void* self) {
        static_cast<Team*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        --starting_;
        for (;;) {
            ++idle_;
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // stopping
            Group& g = *queue_.front();
            const int i = claim(g);
            lock.unlock();
            std::exception_ptr thrown = run_task(g, i);
            lock.lock();
            if (thrown && !g.failure) g.failure = std::move(thrown);
            if (--g.left == 0) g.done.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<Group*> queue_;
    std::vector<pthread_t> threads_;
    int unclaimed_ = 0, idle_ = 0, starting_ = 0;
    bool stop_ = false;
};

Team& team() {
    static Team t;
    return t;
}

thread_local KeptMemory* t_kept = nullptr;
}  // namespace

void clear_bytes(void* p, size_t bytes, int threads) {
    constexpr size_t kMinBand = size_t(1) << 20;
    size_t bands = bytes / kMinBand;
    if (threads < 1) threads = 1;
    if (bands > size_t(threads)) bands = size_t(threads);
    if (bands > 256) bands = 256;
    struct Clear {
        unsigned char* p;
        size_t bytes, bands;
    } c{static_cast<unsigned char*>(p), bytes, bands};
    auto band = [](void* q, int i) {
        const Clear& k = *static_cast<const Clear*>(q);
        const size_t from = k.bytes * size_t(i) / k.bands, to = k.bytes * size_t(i + 1) / k.bands;
        std::memset(k.p + from, 0, to - from);
    };
    if (bands < 2 || run_on_team(int(bands), band, &c) < 0) std::memset(p, 0, bytes);
}

int run_on_team(int count, void (*task)(void*, int), void* context, char* onCaller) {
    if (g_starter.load(std::memory_order_acquire)) return -1;
    if (count <= 0) return 0;
    return team().run(count, task, context, onCaller);
}

KeptMemory::KeptMemory(size_t limitBytes) : limit_(limitBytes) {}

KeptMemory::~KeptMemory() {
    // Every WorkBuffer lent from here must be gone by now; the blocks go
    // whatever their state so that none leaks.
    for (Block& b : blocks_) std::free(b.p);
}

void KeptMemory::dropFreeBlocksLocked() {
    size_t kept = 0;
    for (Block& b : blocks_) {
        if (b.lent)
            blocks_[kept++] = b;
        else
            std::free(b.p);
    }
    blocks_.resize(kept);
}

void KeptMemory::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropFreeBlocksLocked();
}

size_t KeptMemory::keptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const Block& b : blocks_) total += b.bytes;
    return total;
}

void* KeptMemory::lend(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest free block that holds the request.
    Block* best = nullptr;
    for (Block& b : blocks_)
        if (!b.lent && b.bytes >= bytes && (!best || b.bytes < best->bytes)) best = &b;
    if (best) {
        best->lent = true;
        return best->p;
    }
    void* p = std::malloc(bytes);
    if (!p) {
        // Free blocks too small for this request make room for it.
        dropFreeBlocksLocked();
        p = std::malloc(bytes);
        if (!p) return nullptr;
    }
    try {
        blocks_.push_back({p, bytes, true});
    } catch (const std::bad_alloc&) {
        std::free(p);
        return nullptr;
    }
    return p;
}

void KeptMemory::giveBack(void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const Block& b : blocks_) total += b.bytes;
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].p != p) continue;
        if (total > limit_) {
            std::free(p);
            blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
        } else {
            blocks_[i].lent = false;
        }
        return;
    }
}

KeptMemory::Use::Use(KeptMemory& memory) : previous_(t_kept) {
    t_kept = &memory;
}

KeptMemory::Use::~Use() {
    t_kept = previous_;
}

WorkBuffer::WorkBuffer(WorkBuffer&& other) noexcept : p_(other.p_), from_(other.from_) {
    other.p_ = nullptr;
    other.from_ = nullptr;
}

WorkBuffer& WorkBuffer::operator=(WorkBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        p_ = other.p_;
        from_ = other.from_;
        other.p_ = nullptr;
        other.from_ = nullptr;
    }
    return *this;
}

bool WorkBuffer::allocate(size_t bytes, bool cleared) {
    reset();
    if (bytes == 0) bytes = 1;
    if (t_kept) {
        p_ = t_kept->lend(bytes);
        if (!p_) return false;
        from_ = t_kept;
        if (cleared) clear_bytes(p_, bytes, t_kept->threads_);
    } else {
        p_ = cleared ? std::calloc(bytes, 1) : std::malloc(bytes);
        // A fresh large block is first written by the work that follows:
        // with huge pages that costs a fault every 2 MiB instead of every
        // 4 KiB (a cleared one is not written by calloc, its pages are new).
        if (p_) advise_huge_pages(p_, bytes, kHugeWorkFrom);
    }
    return p_ != nullptr;
}

void WorkBuffer::reset() {
    if (!p_) return;
    if (from_)
        from_->giveBack(p_);
    else
        std::free(p_);
    p_ = nullptr;
    from_ = nullptr;
}

}  // namespace tv

namespace {

// A test's thread starter is installed: the division starts its own threads.
bool g_starter_installed() {
    return tv::g_starter.load(std::memory_order_acquire) != nullptr;
}

constexpr int kMaxBands = 256;  // thread handles live on the stack

struct Band {
    int32_t first;
    int32_t end;
};

// Fills in the static band layout; returns the band count (0 for an empty range).
int static_bands(int32_t first, int32_t end, int32_t chunk, int32_t threads,
                 std::vector<Band>& out) {
    const int64_t range = int64_t(end) - first;
    out.clear();
    if (range < 0) return 0;
    // One thread: one band over the whole range, even an empty one (the work
    // function is still called once); the chunk is ignored.
    if (threads <= 1) {
        out.push_back({first, end});
        return 1;
    }
    if (range == 0) return 0;
    const int64_t per = range / threads;
    if (chunk == -1) {
        if (per >= 1) {
            for (int j = 0; j < threads; ++j)
                out.push_back({int32_t(first + j * per), int32_t(first + (j + 1) * per)});
        } else {
            for (int64_t j = 0; j < range; ++j)
                out.push_back({int32_t(first + j), int32_t(first + j + 1)});
        }
    } else {
        // A remainder of less than 5 % of a chunk joins the last band.
        int64_t n = int64_t(double(float(range) / float(chunk)) + 0.95);
        if (n < 1) n = 1;
        for (int64_t j = 0; j < n; ++j)
            out.push_back({int32_t(first + j * chunk),
                           int32_t(std::min<int64_t>(first + (j + 1) * chunk, end))});
    }
    out.back().end = end;
    return int(out.size());
}

void* dynamic_body(void* p) {
    DynamicWork(static_cast<DynamicWorkRecord*>(p));
    return nullptr;
}

WorkSlice* head(unsigned char* copy) {
    return reinterpret_cast<WorkSlice*>(copy);
}

// The selection sorts pick the same index again once nothing qualifies; each
// entry equal to the one before it (as first picked) is replaced by the next
// index never picked, ascending. Returns the number of repeated entries.
int32_t replace_repeated_picks(std::vector<int32_t>& picked) {
    const size_t n = picked.size();
    std::vector<char> seen(n, 0);
    for (int32_t p : picked) seen[size_t(p)] = 1;
    const std::vector<int32_t> recorded = picked;
    size_t nextFree = 0;
    int32_t repeated = 0;
    for (size_t i = 1; i < n; ++i) {
        if (recorded[i] != recorded[i - 1]) continue;
        while (nextFree < n && seen[nextFree]) ++nextFree;
        if (nextFree < n) {
            picked[i] = int32_t(nextFree);
            seen[nextFree] = 1;
        }
        ++repeated;
    }
    return repeated;
}

}  // namespace

extern "C" {

int32_t DynamicWork(DynamicWorkRecord* r) {
    tv::clear_upper_vector_state();
    for (;;) {
        pthread_mutex_lock(r->mutex);
        const int32_t s = *r->nextRow;
        if (s >= r->endRow) {
            pthread_mutex_unlock(r->mutex);
            break;
        }
        *r->nextRow = int32_t(std::min<int64_t>(int64_t(s) + r->chunk, r->endRow));
        pthread_mutex_unlock(r->mutex);
        WorkSlice* h = head(static_cast<unsigned char*>(r->args));
        h->firstRow = s;
        h->endRow = int32_t(std::min<int64_t>(int64_t(s) + r->chunk, r->endRow));
        r->work(r->args);
    }
    if (debugThreading)
        wq_log("DynamicWork - thread of band %d done\n",
               head(static_cast<unsigned char*>(r->args))->band);
    return 0;
}

void DivideWorkImpl(int32_t firstRow, int32_t endRow, int32_t chunk, int32_t threadCount,
                    WQWorkHook setup, WQWorkFunction work, WQWorkHook finish, void* args,
                    size_t argSize) {
    if (!work || endRow < firstRow) return;
    // The set-up and finish hooks and the bands run here start clear, as
    // the bands on the team's threads do (run_on_team).
    tv::clear_upper_vector_state();
    if (threadCount < 1) threadCount = 1;
    if (threadCount > kMaxBands) threadCount = kMaxBands;
    if (argSize < sizeof(WorkSlice)) argSize = sizeof(WorkSlice);

    const int64_t range = int64_t(endRow) - firstRow;
    const int64_t per = range / threadCount;
    const bool dynamic = threadCount > 1 && chunk != -1 && std::max<int64_t>(per, 1) >= chunk;

    std::vector<Band> bands;
    int n;
    if (dynamic) {
        n = per == 0 ? int(range) : threadCount;
    } else {
        n = static_bands(firstRow, endRow, threadCount > 1 ? chunk : -1, threadCount, bands);
    }
    if (n <= 0) return;

    // One allocation holds every copy. Without memory for them, the bands run
    // one after another on the calling thread through a single copy, which is
    // slower but gives the same result.
    std::unique_ptr<unsigned char[]> copies(new (std::nothrow) unsigned char[size_t(n) * argSize]);
    std::unique_ptr<DynamicWorkRecord[]> records;
    if (dynamic) records.reset(new (std::nothrow) DynamicWorkRecord[size_t(n)]);
    if (!copies || (dynamic && !records)) {
        std::vector<unsigned char> one(static_cast<unsigned char*>(args),
                                       static_cast<unsigned char*>(args) + argSize);
        if (dynamic) static_bands(firstRow, endRow, -1, 1, bands);
        for (size_t j = 0; j < bands.size(); ++j) {
            WorkSlice* h = head(one.data());
            *h = {int32_t(j), 0, bands[j].first, bands[j].end};
            tv::clear_upper_vector_state();
            if (setup) setup(one.data());
            work(one.data());
            if (finish) finish(one.data());
        }
        return;
    }

    for (int j = 0; j < n; ++j) {
        unsigned char* c = copies.get() + size_t(j) * argSize;
        memcpy(c, args, argSize);
        WorkSlice* h = head(c);
        h->band = j;
        h->onThread = 0;
        if (!dynamic) {
            h->firstRow = bands[size_t(j)].first;
            h->endRow = bands[size_t(j)].end;
        }
    }
    if (debugThreading) {
        for (int j = 0; j < n; ++j) {
            const WorkSlice* h = head(copies.get() + size_t(j) * argSize);
            wq_log("DivideWork - band %d rows %d-%d%s\n", j, h->firstRow, h->endRow,
                   dynamic ? " (dynamic)" : "");
        }
    }

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int32_t nextRow = firstRow;
    if (dynamic) {
        for (int j = 0; j < n; ++j)
            records[size_t(j)] = {
                copies.get() + size_t(j) * argSize, work, chunk, &mutex, &nextRow, endRow};
    }

    if (n == 1) {
        unsigned char* c = copies.get();
        head(c)->onThread = 0;
        if (setup) setup(c);
        if (dynamic)
            DynamicWork(&records[0]);
        else
            work(c);
        // What the band ran on this thread (a library's kernels) is not the
        // finish hook's to pay for.
        tv::clear_upper_vector_state();
        if (finish) finish(c);
        pthread_mutex_destroy(&mutex);
        return;
    }

    if (!g_starter_installed()) {
        // Every band on a thread of the team; a band no thread could take
        // runs on the calling thread, set up again as such.
        for (int j = 0; j < n; ++j) {
            unsigned char* c = copies.get() + size_t(j) * argSize;
            head(c)->onThread = 1;
            if (setup) setup(c);
        }
        struct Call {
            unsigned char* copies;
            size_t argSize;
            DynamicWorkRecord* records;
            WQWorkHook setup;
            WQWorkFunction work;
            char* onCaller;
        };
        char onCaller[kMaxBands] = {};
        Call call{copies.get(), argSize, records.get(), setup, work, onCaller};
        tv::run_on_team(
            n,
            [](void* p, int j) {
                const Call& k = *static_cast<const Call*>(p);
                unsigned char* c = k.copies + size_t(j) * k.argSize;
                if (k.onCaller[j]) {
                    head(c)->onThread = 0;
                    if (k.setup) k.setup(c);
                }
                if (k.records)
                    DynamicWork(&k.records[size_t(j)]);
                else
                    k.work(c);
            },
            &call, onCaller);
        tv::clear_upper_vector_state();  // as for one band above
        for (int j = 0; j < n; ++j)
            if (finish) finish(copies.get() + size_t(j) * argSize);
        pthread_mutex_destroy(&mutex);
        return;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_t threads[kMaxBands];
    bool started[kMaxBands] = {};
    for (int j = 0; j < n; ++j) {
        unsigned char* c = copies.get() + size_t(j) * argSize;
        head(c)->onThread = 1;
        tv::clear_upper_vector_state();  // a band before may have run here
        if (setup) setup(c);
        const int rc = dynamic
                           ? tv::start_thread(&threads[j], &attr, dynamic_body, &records[size_t(j)])
                           : tv::start_thread(&threads[j], &attr, work, c);
        if (rc == 0) {
            started[j] = true;
            continue;
        }
        // The band runs here, before the next one starts.
        head(c)->onThread = 0;
        if (dynamic) {
            DynamicWork(&records[size_t(j)]);
        } else {
            if (setup) setup(c);
            work(c);
        }
    }
    tv::clear_upper_vector_state();  // as for one band above
    for (int j = 0; j < n; ++j) {
        if (started[j]) pthread_join(threads[j], nullptr);
        if (finish) finish(copies.get() + size_t(j) * argSize);
    }
    pthread_attr_destroy(&attr);
    pthread_mutex_destroy(&mutex);
}

void DivideWork(int32_t firstRow, int32_t endRow, int32_t threadCount, WQWorkFunction work,
                void* args, size_t argSize) {
    DivideWorkImpl(firstRow, endRow, -1, threadCount, nullptr, work, nullptr, args, argSize);
}

void DivideWorkDynamic(int32_t firstRow, int32_t endRow, int32_t chunk, int32_t threadCount,
                       WQWorkHook setup, WQWorkFunction work, WQWorkHook finish, void* args,
                       size_t argSize) {
    DivideWorkImpl(firstRow, endRow, chunk, threadCount, setup, work, finish, args, argSize);
}

int32_t progress(WQProgressCallback callback, float fraction) {
    int32_t flag = 0;
    if (!callback) return 1;
    callback(&flag, fraction);
    return flag == 0 ? 1 : 0;
}

int32_t fClassementCroissant(int32_t n, const float* values, int32_t* order) {
    if (n < 1) return 0;
    constexpr float kUsed = -100000000.0f;
    std::vector<float> copy(values, values + n);
    std::vector<int32_t> picked(static_cast<size_t>(n));
    int32_t previous = 0;
    for (int32_t pass = 0; pass < n; ++pass) {
        int32_t best = -1;
        for (int32_t i = 0; i < n; ++i) {
            const double v = copy[size_t(i)];
            if (!(v > -99999999.0)) continue;  // NaN never qualifies
            if (best < 0 || copy[size_t(i)] > copy[size_t(best)]) best = i;
        }
        if (best < 0)
            best = previous;
        else
            copy[size_t(best)] = kUsed;
        picked[size_t(pass)] = best;
        previous = best;
    }
    replace_repeated_picks(picked);
    for (int32_t i = 0; i < n; ++i) order[i] = picked[size_t(n - 1 - i)];
    return n;
}

int32_t iclassement(int32_t n, const int32_t* values, int32_t* order) {
    if (n < 1) return 0;
    std::vector<int32_t> picked(static_cast<size_t>(n));
    int32_t limit = 100000000;
    int32_t previous = 0;
    bool exhausted = false;
    for (int32_t pass = 0; pass < n; ++pass) {
        int32_t best = -1;
        if (!exhausted) {
            for (int32_t i = 0; i < n; ++i) {
                const int32_t v = values[i];
                if (v > 0 && v < limit && (best < 0 || v > values[best])) best = i;
            }
        }
        if (best < 0) {
            exhausted = true;
            best = previous;
        } else {
            limit = values[best];
        }
        picked[size_t(pass)] = best;
        previous = best;
    }
    const int32_t replaced = replace_repeated_picks(picked);
    for (int32_t i = 0; i < n; ++i) order[i] = picked[size_t(i)];
    return n - replaced;
}

float ElapsedTime(struct timeval start) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return float((now.tv_sec - start.tv_sec) + (now.tv_usec - start.tv_usec) / 1000000.0);
}

void ProfileLog(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    wq_log("%s", line);
    const char* home = getenv("HOME");
    if (!home) return;
    const std::string path = std::string(home) + "/tonvantara_profile.log";
    if (FILE* f = fopen(path.c_str(), "a")) {
        fputs(line, f);
        fclose(f);
    }
}

void init_dim_param(DimParam* d) {
    if (!d) return;
    *d = DimParam{0, 0, 3, 8, 8, 0, 0, 0, 0, 0};
}

DimParam make_dim_param(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t inBits,
                        int32_t outBits, int32_t inRowLength, int32_t outRowLength) {
    return DimParam{.width = width,
                    .height = height,
                    .samplesPerPixel = samplesPerPixel,
                    .inBits = inBits,
                    .outBits = outBits,
                    .inRowLength = inRowLength,
                    .outRowLength = outRowLength,
                    .blueFirst = 0,
                    .planarOutput = 0,
                    .inputLayout = 0};
}

void init_optim_param(optimParam* o) {
    if (!o) return;
    *o = optimParam{};
}

}  // extern "C"
