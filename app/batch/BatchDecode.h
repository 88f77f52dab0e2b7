// Decoding of whole photographs for the batch runs: TIFF (any compression
// libtiff reads, 8, 16 or 32-bit float samples, chunky or planar) and JPEG.
// Internal to tv_batch_core.
#pragma once

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "WQBitmap.h"

namespace tvbatch {

// The decoded photograph with packed rows (8 or 16-bit integer samples, or
// 32-bit floats), alpha kept as the last sample. For a depth other than 8,
// 16 or 32 the bitmap carries the header's size and depth but no pixels.
// Null when the file cannot be read; `why`, when given, then receives a
// one-line reason. A size beyond the engine's limits, or uncompressed
// samples the file cannot hold, is refused before the image is reserved.
std::unique_ptr<WQBitmap> decodeTiff(const QString& path, QString* why = nullptr);
// The windowed program's JPEG decoder (ImageDecode::readJpeg): a truncated
// file is refused, with the reason.
std::unique_ptr<WQBitmap> decodeJpeg(const QString& path, QString* why = nullptr);
// By type code: 1 TIFF, 2 JPEG, 3 PSD (FileUtils); null for others.
std::unique_ptr<WQBitmap> decodeBitmap(const QString& path, int typeCode, QString* why = nullptr);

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
    std::vector<std::thread> threads_;
};

}  // namespace tvbatch
