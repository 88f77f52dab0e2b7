#include "DecodeAhead.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace tv {

DecodeAhead::DecodeAhead(int count, int threads, int window, Decoder decode)
    : count_(std::max(0, count)),
      window_(std::max(1, window)),
      decode_(std::move(decode)),
      bitmaps_(size_t(count_)),
      whys_(size_t(count_)),
      done_(size_t(count_), 0) {
    threads_.reserve(size_t(std::max(0, threads)));
    for (int t = 0; t < threads; ++t) {
        StartedThread thread;
        if (!thread.start([this] { work(); })) break;  // the caller decodes what no thread takes
        threads_.push_back(std::move(thread));
    }
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (StartedThread& t : threads_) t.join();
}

// The next photograph to decode, -1 when there is none or the run stops;
// waits while the window is full.
int DecodeAhead::claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || next_ >= count_ || next_ < taken_ + window_; });
    if (stop_ || next_ >= count_) return -1;
    return next_++;
}

// A photograph whose decoding runs out of memory (or fails in any other way
// that throws) is handed over as a failure with its reason: nothing may
// leave a thread, which would end the program.
std::unique_ptr<WQBitmap> DecodeAhead::decodeOne(int j, QString* why) {
    // The reasons are literals: they take no memory, which may have run out.
    try {
        return decode_(j, why);
    } catch (const std::bad_alloc&) {
        if (why) *why = QStringLiteral("out of memory");
    } catch (...) {
        if (why) *why = QStringLiteral("the photograph could not be decoded");
    }
    return nullptr;
}

void DecodeAhead::work() {
    for (int j; (j = claim()) >= 0;) {
        QString why;
        std::unique_ptr<WQBitmap> bmp = decodeOne(j, &why);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bitmaps_[size_t(j)] = std::move(bmp);
            whys_[size_t(j)] = why;
            done_[size_t(j)] = 1;
        }
        changed_.notify_all();
    }
}

std::unique_ptr<WQBitmap> DecodeAhead::take(int j, QString* why) {
    if (j < 0 || j >= count_) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<WQBitmap> bmp;
    if (next_ <= j) {
        // No thread has it: decoded here, in order.
        next_ = j + 1;
        lock.unlock();
        QString own;
        bmp = decodeOne(j, &own);
        if (why) *why = own;
        lock.lock();
    } else {
        changed_.wait(lock, [&] { return done_[size_t(j)] != 0; });
        bmp = std::move(bitmaps_[size_t(j)]);
        if (why) *why = whys_[size_t(j)];
    }
    taken_ = std::max(taken_, j + 1);
    lock.unlock();
    changed_.notify_all();
    return bmp;
}

}  // namespace tv
