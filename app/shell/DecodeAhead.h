// Whole photographs of a set decoded ahead on threads of their own while the
// caller places them, shared by batchrunner and the windowed program's merge.
#pragma once

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ThreadStart.h"
#include "WQBitmap.h"

namespace tv {

// The photographs of a set decoded ahead on threads of their own while the
// caller works: take(j) hands them over in the set's order, photograph j
// decoded by the caller itself when no thread has started on it. At most
// `window` photographs are decoded and not yet taken at any time, so the
// memory held stays bounded. Decoding draws nothing at random and keeps no
// shared state, so what take() returns does not depend on the threads.
class DecodeAhead {
  public:
    // decode(j, why) decodes photograph j; it runs on any of the threads.
    using Decoder = std::function<std::unique_ptr<WQBitmap>(int j, QString* why)>;
    DecodeAhead(int count, int threads, int window, Decoder decode);
    // Stops the threads at their next photograph and joins them.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Photograph j (0 <= j < count, each once, in increasing order) with the
    // reason of a failure.
    std::unique_ptr<WQBitmap> take(int j, QString* why);

  private:
    int claim();
    void work();
    std::unique_ptr<WQBitmap> decodeOne(int j, QString* why);

    const int count_, window_;
    Decoder decode_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int next_ = 0, taken_ = 0;
    bool stop_ = false;
    std::vector<std::unique_ptr<WQBitmap>> bitmaps_;
    std::vector<QString> whys_;
    std::vector<char> done_;
    std::vector<StartedThread> threads_;
};

}  // namespace tv
