// Work division over threads, the progress check and small ordering helpers.
//
// `DivideWork` runs a work function over a range of rows in bands. The caller
// fills one argument block whose first four int32 are a `WorkSlice`; every
// band receives its own byte copy of the block with the head filled in, so
// per-band results must go through pointers held in the block. The caller's
// block is never changed. The bands run on threads of the engine's team
// (run_on_team below), or with a test's thread starter installed on threads
// started for the call and joined before it returns; either way every band
// is done when the call returns. A band no thread can take runs on the
// calling thread. Every band, every set-up and finish hook and every thread
// the engine starts begins with the upper vector state clear, whatever ran
// on its thread before (wq_vector_state.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>
#include <sys/time.h>

#include "wq_types.h"

extern "C" {

// Head of every argument block handed to DivideWork.
struct WorkSlice {
    int32_t band;      // 0..n-1 in the order the bands were started
    int32_t onThread;  // 1 when the band runs on a thread of its own, 0 on the calling thread
    int32_t firstRow;
    int32_t endRow;  // exclusive
};

typedef void* (*WQWorkFunction)(void* args);
typedef void (*WQWorkHook)(void* args);

// Rows firstRow..endRow-1 in static bands over threadCount threads.
// threadCount must be at least 1 and endRow not below firstRow. With one
// thread the work function runs once on the calling thread over the whole
// range, even an empty one; with more, an empty range runs nothing. Thread
// counts above 256 are taken as 256. A work function that throws on the
// team (run_on_team) has its exception thrown on to the caller once every
// band is done; the finish hooks are then not called.
void DivideWork(int32_t firstRow, int32_t endRow, int32_t threadCount, WQWorkFunction work,
                void* args, size_t argSize);

// General form. chunk -1 selects the static split; another chunk size gives
// static bands of `chunk` rows when a thread's share is smaller than the
// chunk, else the dynamic mode in which threads take chunks from a shared
// counter. The set-up and finish hooks may be null.
void DivideWorkImpl(int32_t firstRow, int32_t endRow, int32_t chunk, int32_t threadCount,
                    WQWorkHook setup, WQWorkFunction work, WQWorkHook finish, void* args,
                    size_t argSize);

// The same arguments, passed on to DivideWorkImpl unchanged.
void DivideWorkDynamic(int32_t firstRow, int32_t endRow, int32_t chunk, int32_t threadCount,
                       WQWorkHook setup, WQWorkFunction work, WQWorkHook finish, void* args,
                       size_t argSize);

// Scheduling record of one dynamic-mode thread.
struct DynamicWorkRecord {
    void* args;
    WQWorkFunction work;
    int32_t chunk;
    pthread_mutex_t* mutex;
    int32_t* nextRow;
    int32_t endRow;
};

// Thread body of the dynamic mode; returns 0.
int32_t DynamicWork(DynamicWorkRecord* record);

// The progress check: 1 to go on, 0 when the callback asked to stop.
// Without a callback it returns 1.
int32_t progress(WQProgressCallback callback, float fraction);

// Writes into order the indices of values in ascending order of value
// (values at or below -100000000 and NaN first, highest index first; of
// equal values the higher index first). Returns n, 0 when n < 1.
int32_t fClassementCroissant(int32_t n, const float* values, int32_t* order);

// Descending twin for integers: distinct values strictly between 0 and
// 100000000 in descending order, then the other indices ascending. Returns
// n minus the number of indices placed by the second rule.
int32_t iclassement(int32_t n, const int32_t* values, int32_t* order);

// Seconds (wall clock) since `start`.
float ElapsedTime(struct timeval start);

// Debug aid: prints a formatted line to standard output and appends it to
// "tonvantara_profile.log" in the user's home folder.
void ProfileLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Non-zero: the division prints its band layout on standard error.
extern int32_t debugThreading;

}  // extern "C"

// b when b > a, else a (so a NaN b gives a).
inline float max(float a, float b) {
    return b > a ? b : a;
}
// b when b < a, else a (so a NaN b gives a).
inline float min(float a, float b) {
    return b < a ? b : a;
}

namespace tv {

// Every engine thread is started through this function, so a test can make
// thread creation fail and check that the work still gets done. It clears
// the caller's upper vector state first, which the new thread inherits.
int start_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg);

// How many more threads the system gives this process now, up to `most`:
// that many are started (through start_thread) and held until the last one
// is tried, so that they count against a limit on processes all at once,
// then ended; returns once the system has let them go (a joined thread
// still counts against the limit for a moment), so that as many can be
// started right after. For the thread pools of the libraries the engine
// drives, which cannot take a refused thread: they are sized from this.
int threads_to_be_had(int most);

// Threads of this process the system still counts (/proc/self/task).
int thread_count();
// Waits, half a second at most, until the process is back to `count`
// threads: a joined thread still counts against a limit on processes for a
// moment after the join returns, so one started at once in its place may be
// refused.
void wait_for_thread_count(int count);

using ThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// Replaces the thread starter (null restores pthread_create); returns the old one.
ThreadStarter set_thread_starter(ThreadStarter starter);

// Runs task(context, i) for every i in 0..count-1 at the same time, each on
// a thread of the engine's team, and returns when all are done. The team's
// threads are started once (through start_thread) and kept between calls,
// so a parallel step costs a wake-up instead of a thread creation and an
// exit. A task for which no thread can be had runs on the calling thread
// (onCaller[i] set to 1 when given). Returns the number of such tasks, or
// -1 without running anything while a test's thread starter is installed
// (the caller then starts its own threads through start_thread, as it did
// before the team existed). Tasks may run parallel steps of their own.
// A task that throws does not end the process: once every task of the call
// has finished, the first exception a task threw is thrown on to the
// caller, and the team's threads go on serving.
int run_on_team(int count, void (*task)(void* context, int index), void* context,
                char* onCaller = nullptr);

// Sets `bytes` bytes at p to zero, in bands of at least 1 MiB over up to
// `threads` threads of the team.
void clear_bytes(void* p, size_t bytes, int threads);

// Large working buffers kept from one call to the next. A caller that runs
// the engine again and again at one size (the live preview) keeps one of
// these and installs it on its thread for each call (KeptMemory::Use); the
// engine's large per-call buffers (WorkBuffer) requested on that thread
// then reuse the blocks of the previous call, memory already mapped,
// instead of fresh pages that every thread touching them faults in and
// that are unmapped again at the end of the call. Without one installed, a
// WorkBuffer is an ordinary allocation.
//
// A block is lent to one WorkBuffer at a time. Blocks given back while the
// kept total is above the limit are freed at once, so a call at a much
// larger size (a full-size render) does not stay in memory.
class KeptMemory {
  public:
    explicit KeptMemory(size_t limitBytes);
    ~KeptMemory();
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // Frees every block not lent out.
    void release();
    // Threads that may clear a block lent out cleared (1 by default): the
    // caller's thread count for its calls.
    void setThreads(int threads) { threads_ = threads < 1 ? 1 : threads; }
    // Bytes of every block, lent out or not.
    size_t keptBytes() const;

    // Installs `memory` on the calling thread until the end of the scope
    // (the previous one, if any, is put back then).
    class Use {
      public:
        explicit Use(KeptMemory& memory);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        KeptMemory* previous_;
    };

  private:
    friend class WorkBuffer;
    struct Block {
        void* p;
        size_t bytes;
        bool lent;
    };
    void* lend(size_t bytes);
    // Frees every block not lent out; the caller holds mutex_.
    void dropFreeBlocksLocked();
    void giveBack(void* p);

    const size_t limit_;
    int threads_ = 1;
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};

// A working buffer for one call: a block of the thread's kept memory when
// one is installed, else a fresh allocation. Contents are undefined unless
// cleared; data() is null when the memory cannot be had.
class WorkBuffer {
  public:
    WorkBuffer() = default;
    explicit WorkBuffer(size_t bytes, bool cleared = false) { allocate(bytes, cleared); }
    ~WorkBuffer() { reset(); }
    WorkBuffer(WorkBuffer&& other) noexcept;
    WorkBuffer& operator=(WorkBuffer&& other) noexcept;
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;

    // Replaces the buffer; false (and data() null) when out of memory.
    bool allocate(size_t bytes, bool cleared = false);
    void reset();
    void* data() const { return p_; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p_);
    }

  private:
    void* p_ = nullptr;
    KeptMemory* from_ = nullptr;
};

}  // namespace tv
