#include "JpegScreen.h"

#include "ImageDecode.h"
#include "ThreadStart.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace JpegScreen {

namespace {

Verdict verdictOf(const QString& path) {
    Verdict v;
    // A worker must hand back a verdict whatever happens: an exception left
    // to leave the thread would end the program.
    try {
        QString why;
        std::unique_ptr<WQBitmap> reduced =
            ImageDecode::readJpegReduced(path, 8, kThumbnailSide, &why);
        if (reduced)
            v.reduced = std::move(reduced);
        else
            v.problem = why.isEmpty() ? QStringLiteral("truncated or corrupt JPEG data") : why;
    } catch (const std::bad_alloc&) {
        v.reduced.reset();
        v.problem = QStringLiteral("image too large or out of memory");
    } catch (const std::exception& e) {
        v.reduced.reset();
        v.problem = QString::fromLocal8Bit(e.what());
    }
    return v;
}

}  // namespace

std::vector<Verdict> screen(const QStringList& paths, int threads) {
    std::vector<Verdict> verdicts(size_t(paths.size()));
    const int workers = std::clamp(threads, 1, int(std::max<qsizetype>(paths.size(), 1)));
    // The files are taken in turn, so a large one does not hold back the
    // others behind it.
    std::atomic<qsizetype> next{0};
    const auto work = [&] {
        for (qsizetype i; (i = next.fetch_add(1)) < paths.size();)
            verdicts[size_t(i)] = verdictOf(paths[i]);
    };
    std::vector<StartedThread> pool;
    pool.reserve(size_t(workers));
    // Without a thread to be had, the files the started workers leave are
    // read here.
    for (int t = 1; t < workers; ++t) {
        StartedThread thread;
        if (!thread.start(work)) break;
        pool.push_back(std::move(thread));
    }
    work();
    for (StartedThread& t : pool) t.join();
    return verdicts;
}

QString problemOfFile(const QString& path) {
    return verdictOf(path).problem;
}

}  // namespace JpegScreen
