#include "FinalRendering.h"

#include "AppPaths.h"
#include "MergeToHDR.h"
#include "RenderingFailures.h"
#include "wq_blend.h"
#include "wq_memory.h"
#include "wq_ca.h"
#include "wq_evoziviz.h"
#include "wq_hdr_process.h"
#include "wq_settings.h"
#include "wq_workdiv.h"
#include "wq_xmp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace adj {

namespace {

constexpr int kBlockFloats = 60;
constexpr int kBlockBytes = kBlockFloats * int(sizeof(float));

QString tr(const char* text) {
    return QCoreApplication::translate("SettingsAdjustments", text);
}

bool isRenderedHere(int method) {
    return (method >= 1 && method <= 4) || method == 10 || method == 11 ||
           (method >= 13 && method <= 15);
}

constexpr size_t kHugeFrom = size_t(32) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

// A zeroed vector of `size` bytes whose pages are readied first.
void freshZeroed(std::vector<uint8_t>& v, size_t size) {
    std::vector<uint8_t> fresh;
    fresh.reserve(size);
    prepareFreshBuffer(fresh.data(), size);
    fresh.resize(size);
    v.swap(fresh);
}

// `size` zeroed bytes: the readied block when there is one of that size,
// else a fresh one.
void resultPixels(ReadyPixels* ready, std::vector<uint8_t>& v, size_t size) {
    if (ready) {
        std::vector<uint8_t> taken = ready->take(size);
        if (taken.size() == size) {
            v.swap(taken);
            return;
        }
    }
    freshZeroed(v, size);
}

// WQBitmap::make with its pixels readied as above; `withPixels` false
// leaves them to the rendering.
std::unique_ptr<WQBitmap> makeResultBitmap(int width, int height, int spp, const QString& space,
                                           bool withPixels, ReadyPixels* ready) {
    if (width < 1 || height < 1 || spp < 1) return nullptr;
    const int64_t rowBytes = int64_t(width) * spp * 2;
    // At most 16 GiB, checked before the product can overflow.
    if (rowBytes > (int64_t(1) << 34) / height) return nullptr;
    auto b = std::make_unique<WQBitmap>();
    b->width = width;
    b->height = height;
    b->samplesPerPixel = spp;
    b->bitsPerSample = 16;
    b->hasAlpha = false;
    b->rowBytes = rowBytes;
    b->colorSpaceName = space;
    if (withPixels) resultPixels(ready, b->pixels, size_t(rowBytes * height));
    return b;
}

struct ReadJob {
    WorkSlice slice;
    int fd;
    char* data;
    int64_t size, chunk;
    std::atomic<bool>* failed;
};

void* readBand(void* arg) {
    const auto* job = static_cast<const ReadJob*>(arg);
    int64_t at = int64_t(job->slice.firstRow) * job->chunk;
    const int64_t end = std::min(job->size, int64_t(job->slice.endRow) * job->chunk);
    while (at < end) {
        const ssize_t n = ::pread(job->fd, job->data + at, size_t(end - at), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *job->failed = true;
            break;
        }
        at += n;
    }
    return nullptr;
}

struct MapJob {
    WorkSlice slice;
    uintptr_t from, to, chunk;
    std::atomic<bool>* failed;
};

void* mapBand(void* arg) {
    const auto* job = static_cast<const MapJob*>(arg);
#ifdef MADV_POPULATE_READ
    const uintptr_t a = job->from + uintptr_t(job->slice.firstRow) * job->chunk;
    const uintptr_t b = std::min(job->to, job->from + uintptr_t(job->slice.endRow) * job->chunk);
    // EFAULT: a page past the end of the file (it shrank after its size
    // was checked). Other errors leave the pages to come at first read.
    if (b > a && madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ) != 0 &&
        errno == EFAULT)
        *job->failed = true;
#else
    (void)job;
#endif
    return nullptr;
}

// The source photographs of a fusion. The dump is the program's own file
// (made exclusively, mode 0600, in its temporary folder, removed only with
// its document), so it is mapped rather than read: the rendering reads the
// cached pages themselves, with no copy and no fresh memory for the kernel
// to clear (for a 24 MP bracket of three, 216 MB of each). The mapping is
// private, so a write by the engine would change its own copy of a page,
// never the file. Where the file cannot be mapped it is read, the parts
// side by side over the threads.
class SourceDump {
  public:
    SourceDump() = default;
    SourceDump(const SourceDump&) = delete;
    SourceDump& operator=(const SourceDump&) = delete;
    ~SourceDump() { release(); }

    // -5 without a path, -6 when the file cannot be read or does not hold
    // exactly the photographs the document announces.
    int open(const FinalRenderInput& in, int depth) {
        release();
        if (in.sourceDumpPath.isEmpty()) return -5;
        QFile f(in.sourceDumpPath);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -6;
        const qint64 expected = qint64(in.imagesCount) * in.w * in.h * in.spp * (depth / 8);
        if (in.imagesCount < 1 || f.size() != expected) return -6;
        const int threads = std::clamp(in.nbProc, 1, 16);
        std::atomic<bool> failed{false};
        void* m =
            mmap(nullptr, size_t(expected), PROT_READ | PROT_WRITE, MAP_PRIVATE, f.handle(), 0);
        if (m != MAP_FAILED) {
            map_ = m;
            size_ = size_t(expected);
            const uintptr_t chunk =
                (uintptr_t(expected) / uintptr_t(threads) + 4095) & ~uintptr_t(4095);
            MapJob job{{0, 0, 0, 0},
                       reinterpret_cast<uintptr_t>(m),
                       reinterpret_cast<uintptr_t>(m) + uintptr_t(expected),
                       std::max<uintptr_t>(chunk, 4096),
                       &failed};
            DivideWork(0, threads, threads, mapBand, &job, sizeof job);
            if (failed) {
                release();
                return -6;
            }
            bytes_ = QByteArray::fromRawData(static_cast<const char*>(m), qsizetype(expected));
            return 0;
        }
        QByteArray data(expected, Qt::Uninitialized);
        prepareFreshBuffer(data.data(), size_t(expected));
        const int64_t chunk = (expected + threads - 1) / threads;
        ReadJob job{{0, 0, 0, 0}, f.handle(), data.data(), expected, std::max<int64_t>(chunk, 1),
                    &failed};
        DivideWork(0, threads, threads, readBand, &job, sizeof job);
        if (failed) return -6;
        bytes_ = std::move(data);
        return 0;
    }

    // The photographs; a view of the mapping, valid while this lives.
    const QByteArray& bytes() const { return bytes_; }

    void release() {
        bytes_ = QByteArray();
        if (map_) munmap(map_, size_);
        map_ = nullptr;
        size_ = 0;
    }

  private:
    void* map_ = nullptr;
    size_t size_ = 0;
    QByteArray bytes_;
};

// "Zizudir Evoziviz" at full size: the final rendering calls the operator
// itself (with the pre-pass of requestType 1, which the dispatcher's preview
// renderings leave out), on its own work buffer, with no copy of the source
// in a cache, and takes the 16-bit rows from its start as the result's
// pixels (`result` comes without).
int renderEvoziviz(const FinalRenderInput& in, float* block, const uint8_t* map, float* stats,
                   const void* source, WQBitmap& result, StepTimes& times,
                   WQProgressCallback progress) {
    const int kind = in.docType;
    const int s = kind == 0 ? 1 : kind == 1 ? 65536 : 256;
    std::vector<float> gamma(size_t(s), 0.0f);
    for (int i = 1; i < s; ++i)
        gamma[size_t(i)] = float((s - 1) * std::pow(double(i) / double(s - 1), 2.2));
    float expTable[256];
    for (int e = 0; e < 256; ++e) expTable[e] = std::ldexp(1.0f, e - 136);
    const int inBits = kind == 0 ? 32 : kind == 1 ? 16 : 8;
    const int rowOut = in.spp * in.w;
    DimParam dim =
        make_dim_param(in.w, in.h, in.spp, inBits, 16, kind == 0 ? in.w * in.spp : rowOut, rowOut);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = in.nbProc;
    opt.requestType = 1;
    TmParam* settings = reinterpret_cast<TmParam*>(block);
    int64_t sizes[2] = {0, 0}, total = 0;
    if (hdr_mem4evoziviz(kind, settings, sizes, &total, dim) < 0 || total <= 0) return -4;
    const int64_t resultBytes = int64_t(in.h) * rowOut * 2;
    if (total < resultBytes) return -4;
    // A fresh anonymous mapping is zero already: the operator's threads take
    // its first touch, instead of one thread readying and clearing it here.
    const size_t mapped = (size_t(total) + kHugePage - 1) & ~(kHugePage - 1);
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -4;
    const std::unique_ptr<void, std::function<void(void*)>> unmap(
        m, [mapped](void* p) { munmap(p, mapped); });
#ifdef MADV_HUGEPAGE
    madvise(m, mapped, MADV_HUGEPAGE);
#endif
    uint8_t* work = static_cast<uint8_t*>(m);
    times.mark("work buffer");
    const int r = hdr_tm_evoziviz(kind, settings, map, stats, expTable, gamma.data(), dim, opt,
                                  progress, source, work);
    if (r >= 0) {
        // The result is the start of the buffer.
        std::vector<uint8_t> pixels =
            in.readyPixels ? in.readyPixels->take(size_t(resultBytes)) : std::vector<uint8_t>();
        if (pixels.size() == size_t(resultBytes)) {
            std::memcpy(pixels.data(), work, size_t(resultBytes));
        } else {
            pixels = std::vector<uint8_t>();
            pixels.reserve(size_t(resultBytes));
            prepareFreshBuffer(pixels.data(), size_t(resultBytes));
            pixels.insert(pixels.end(), work, work + resultBytes);
        }
        result.pixels.swap(pixels);
    }
    return r;
}

struct ScreenJob {
    WorkSlice slice;
    const WQBitmap* b;
    uint8_t* bits;
    qsizetype bytesPerLine;
};

void* screenBand(void* arg) {
    const auto* job = static_cast<const ScreenJob*>(arg);
    job->b->screenRows(job->slice.firstRow, job->slice.endRow, job->bits, job->bytesPerLine);
    return nullptr;
}

}  // namespace

void prepareFreshBuffer(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (!data || size < kHugeFrom) return;
    const uintptr_t page = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (to <= from) return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // One call on one thread: faults taken side by side on several threads
    // were slower here than this (they contend for the same page tables).
    // A kernel without it answers EINVAL; the pages then come at first
    // touch, still huge.
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
#else
    (void)data, (void)size;
#endif
}

ReadyPixels::~ReadyPixels() {
    join();
}

void ReadyPixels::join() {
    StartedThread maker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maker = std::move(maker_);
    }
    maker.join();
}

void ReadyPixels::start(size_t bytes) {
    if (bytes == 0) return;
    // The rendering needs several times the result's size besides it.
    const int64_t available = tv::available_memory_bytes();
    if (available >= 0 && uint64_t(available) / 8 < bytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (wanted_ != 0) return;
    wanted_ = bytes;
    const bool started = maker_.start([this, bytes] {
        std::vector<uint8_t> pixels;
        try {
            freshZeroed(pixels, bytes);
        } catch (const std::bad_alloc&) {
            pixels = std::vector<uint8_t>();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pixels_.swap(pixels);
        if (pixels_.size() != bytes) wanted_ = 0;
    });
    if (!started) wanted_ = 0;  // no thread to spare: Process makes its own
}

std::vector<uint8_t> ReadyPixels::take(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wanted_ != bytes || bytes == 0) return {};
    }
    join();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> pixels;
    if (pixels_.size() == bytes) pixels.swap(pixels_);
    pixels_ = std::vector<uint8_t>();
    wanted_ = 0;
    return pixels;
}

size_t ReadyPixels::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_;
}

void resultScreenRows(const WQBitmap& b, uint8_t* bits, qsizetype bytesPerLine, int threads) {
    if (!bits || b.width < 1 || b.height < 1 || b.pixels.empty()) return;
    ScreenJob job{{0, 0, 0, 0}, &b, bits, bytesPerLine};
    DivideWork(0, b.height, std::clamp(threads, 1, 64), screenBand, &job, sizeof job);
}

void StepTimes::mark(const char* step) {
    const qint64 now = clock_.nsecsElapsed();
    steps_.append({step, now - last_});
    last_ = now;
}

QString StepTimes::text() const {
    QStringList parts;
    for (const auto& [step, ns] : steps_)
        parts << QString("%1 %2 ms").arg(QLatin1String(step)).arg(double(ns) / 1e6, 0, 'f', 1);
    return parts.join(", ");
}

QByteArray rgbeToBlendPicture(const QByteArray& rgbe, int w, int h, int spp, float f) {
    if (w < 1 || h < 1 || spp < 1 || rgbe.size() < qint64(4) * w * h) return QByteArray();
    QByteArray out(qint64(w) * h * spp, '\0');
    const auto* src = reinterpret_cast<const uint8_t*>(rgbe.constData());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    for (int y = 0; y < h; ++y) {
        // One row: the red, green and blue mantissa planes, then the exponents.
        const uint8_t* row = src + qint64(4) * w * y;
        uint8_t* o = dst + qint64(w) * spp * y;
        for (int x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0) continue;
            const float scale = std::ldexp(1.0f, e - 136) * f;
            for (int c = 0; c < spp; ++c) {
                const float v = 256.0f * std::pow(row[std::min(c, 2) * w + x] * scale, 0.45f);
                // A NaN (from a scale that is not finite) is black.
                o[x * spp + c] = uint8_t(v >= 0 ? std::min(v, 255.0f) : 0.0f);
            }
        }
    }
    return out;
}

int blendWithSources(const FinalRenderInput& in, const float* block, int selections,
                     const uint8_t* map, float whitePoint, QByteArray dump, WQBitmap& result) {
    bool wanted = block[51] > 0;
    for (int k = 1; k <= selections && !wanted; ++k) wanted = block[k * kBlockFloats + 51] > 0;
    if (!wanted) return 0;
    const int n = in.imagesCount;
    const int m = (n >= 1 && !in.exposuresFromSingleRaw) ? n : 1;
    const void* source = nullptr;
    int bits = 8;
    int64_t row = int64_t(in.spp) * in.w;
    QByteArray picture;
    SourceDump own;
    if (m >= 2) {
        bits = in.bpsSourcePhotos == 16 ? 16 : 8;
        const qint64 expected = qint64(n) * in.w * in.h * in.spp * (bits / 8);
        if (dump.size() != expected) {
            if (own.open(in, bits) < 0) {
                AppPaths::logLine("Blending skipped: the source photographs cannot be read");
                return 0;
            }
            dump = own.bytes();
        }
        source = dump.constData();
    } else if (in.docType == 0) {
        float f = in.pixMoy > 0 ? 128.0f / in.pixMoy : 1.0f;
        if (in.method == 1) f = ((100.0f - block[3]) / 100.0f) / std::exp(whitePoint);
        picture = rgbeToBlendPicture(in.imageHDR, in.w, in.h, in.spp, f);
        if (picture.isEmpty()) return 0;
        source = picture.constData();
    } else {
        const WQBitmap* b = in.imageLDR.get();
        bits = in.docType == 1 ? 16 : 8;
        if (!b || b->width != in.w || b->height != in.h || b->samplesPerPixel != in.spp ||
            b->bitsPerSample != bits || b->rowBytes < row * bits / 8 ||
            int64_t(b->pixels.size()) < b->rowBytes * in.h)
            return 0;
        source = b->pixels.data();
        row = b->rowBytes / (bits / 8);
    }
    // One exposure value per source; a shorter list is never read past.
    std::vector<float> evs;
    if (in.evPerPhoto.size() >= qint64(m) * 4) {
        evs.resize(size_t(m));
        std::memcpy(evs.data(), in.evPerPhoto.constData(), size_t(m) * 4);
    } else if (m >= 2) {
        AppPaths::logLine(QString("Blending skipped: %1 exposure values for %2 photographs")
                              .arg(in.evPerPhoto.size() / 4)
                              .arg(m));
        return 0;
    }
    const DimParam d = make_dim_param(in.w, in.h, in.spp, bits, 16, int32_t(row),
                                      int32_t(result.rowBytes * 8 / 16));
    return wq_blend(in.nbProc, m, reinterpret_cast<const TmParam*>(block),
                    evs.empty() ? nullptr : evs.data(), map, source, d, result.pixels.data());
}

QString processProgressText(int method) {
    switch (method) {
        case 1:
            return tr("Tone Mapping with Zizudir Evoziviz") + "...";
        case 2:
            return tr("Tone Mapping with Zode Zidezivava") + "...";
        case 3:
            return tr("Tone Mapping with Devareze Rivudorid") + "...";
        case 4:
            return tr("Tone Mapping with Ravu Radedovo") + "...";
        case 14:
            return tr("Averaging images...");
        default:
            return tr("Fusing images...");
    }
}

namespace {

// The report the engine's callbacks go through during a rendering: the
// operators' steps may overshoot 1 or report a step again, the bar only
// rises and ends full. One rendering reports at a time.
std::atomic<WQProgressCallback> g_reportTo{nullptr};
std::atomic<float> g_reported{0.0f};

void risingReport(int32_t* stop, float fraction) {
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    float before = g_reported.load();
    do {
        if (fraction <= before && before > 0.0f) return;
    } while (!g_reported.compare_exchange_weak(before, fraction));
    if (WQProgressCallback to = g_reportTo.load()) to(stop, fraction);
}

}  // namespace

WQProgressCallback processProgressCallback(int method) {
    switch (method) {
        case 1:
            return UpdateProgressZizudirEvozivizProc;
        case 3:
            return UpdateProgressDevarezeRivudoridProc;
        case 10:
        case 15:
            return UpdateProgressFusionProc;
        default:
            return nullptr;
    }
}

QString processFailureMessage(int method, int code, int64_t need) {
    if (code == -4 && need > 0)
        return tr("Not enough memory for processing (%1). \r\n\r\n")
            .arg(QString::fromStdString(tv::memory_need(need)));
    if (code == -4) return tr("Not enough memory for processing. \r\n\r\n");
    // A refusal that says what is wrong with the picture is told in the
    // words the batches give for it; a bare code would leave the user
    // guessing.
    if (const QString words = tv::pictureRefusalWords(method, code); !words.isEmpty())
        return tr("Could not process the image - %1").arg(words);
    return tr("Could not process the image - Error code %1").arg(code);
}

QString resultFilePath(const QString& fileName, int method, const QString& presetName,
                       bool suffixWanted, int kind, const QString& userSuffix) {
    if (fileName.isEmpty()) return QString();
    const QFileInfo info(fileName);
    const QString root = info.completeBaseName();
    QString suffix;
    if (suffixWanted) {
        if (kind == 2) {
            suffix = userSuffix;
        } else if (!presetName.isEmpty()) {
            suffix = "_" + presetName;
        } else if (kind == 0) {
            suffix = method < 10 ? tr("_hdr") : tr("_fused");
        } else {
            QString name;
            switch (method) {
                case 1:
                    name = tr("Evoziviz");
                    break;
                case 2:
                    name = tr("Zidezivava");
                    break;
                case 3:
                    name = tr("Rivudorid");
                    break;
                case 4:
                    name = tr("Radedovo");
                    break;
                case 10:
                    name = tr("Fusion-Natural");
                    break;
                case 11:
                    name = tr("Fusion-Intensive");
                    break;
                case 13:
                    name = tr("Fusion-2images");
                    break;
                case 14:
                    name = tr("Average");
                    break;
                case 15:
                    name = tr("Fusion-Interior");
                    break;
                default:
                    break;
            }
            suffix = "_" + name;
        }
    }
    // One path component: a suffix cannot move the file to another folder.
    QString name = root + suffix;
    name.remove('/');
    return QDir(info.path()).filePath(name);
}

QString batchPresetPath(const QString& outputPath, const QString& name) {
    if (outputPath.isEmpty()) return QString();
    const QFileInfo out(outputPath);
    const QString folder = out.suffix().isEmpty() ? outputPath : out.path();
    // The name stays inside the folder and is no hidden file.
    QString n = name;
    n.remove('/');
    while (n.startsWith('.')) n.remove(0, 1);
    if (n.isEmpty()) n = "Untitled HDR preset";
    const qsizetype dot = n.lastIndexOf('.');
    const QString ext = dot < 0 ? QString() : n.mid(dot + 1);
    if (dot < 0)
        n += ".xmp";
    else if (ext != "xmp" && ext != "XMP")
        n = n.left(dot + 1) + "xmp";
    return QDir(folder).filePath(n);
}

bool finalSettingsXmp(int method, const QByteArray& settings, const QByteArray& xmpOrig,
                      QByteArray* xmp, int* length) {
    if (!method_has_settings(method) || settings.size() < kBlockBytes) return false;
    const float* s = reinterpret_cast<const float*>(settings.constData());
    if (!xmpOrig.isEmpty()) {
        // The packet as text: its length without a closing NUL.
        QByteArray packet = xmpOrig;
        while (!packet.isEmpty() && packet.back() == '\0') packet.chop(1);
        const int32_t len = int32_t(packet.size());
        const int32_t grow = insert_xmp(0, method, s, len, 0, nullptr);
        if (len > 0 && grow > 0) {
            QByteArray buffer(qsizetype(len) + grow + 1, '\0');
            std::memcpy(buffer.data(), packet.constData(), size_t(len));
            const int32_t c = wqsettings_occurences_in_xmp(len + 1, buffer.constData());
            const int32_t block = (c >= 1 && c <= 19) ? c + 1 : 1;
            if (insert_xmp(block, method, s, len, grow, buffer.data()) > 0) {
                buffer.truncate(qsizetype(len) + grow);
                *xmp = buffer;
                *length = len + grow;
                return true;
            }
        }
    }
    const int32_t m = embed_xmp(0, method, s, 0, nullptr, nullptr);
    if (m <= 0) return false;
    QByteArray buffer(qsizetype(m) + 1, '\0');
    if (embed_xmp(1, method, s, 0, nullptr, buffer.data()) <= 0) return false;
    // Inside its xpacket wrapper, as readers expect it in a file, and so
    // that a later rendering of this result can add its block to it.
    QByteArray packet = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n";
    packet += buffer.left(m);
    packet += "<?xpacket end='w'?>";
    *length = int(packet.size());
    packet.append('\0');
    *xmp = packet;
    return true;
}

namespace {

// What a rendering of `in` holds at its height: its input (the document's
// image or the source photographs), the 16-bit result and, for the Zizudir
// Evoziviz, the operator's work buffer, which holds the result.
int64_t renderNeed(const FinalRenderInput& in) {
    const int64_t npix = int64_t(in.w) * in.h;
    const int64_t result = npix * in.spp * 2;
    int64_t input = 0;
    if (in.method >= 10)
        input = npix * in.spp * std::max(in.imagesCount, 1) * (in.bpsSourcePhotos == 16 ? 2 : 1);
    else
        input = in.docType == 0 ? npix * 4 : npix * in.spp * (in.docType == 1 ? 2 : 1);
    int64_t work = result;
    if (in.method == 1 && in.settings.size() >= kBlockBytes) {
        const int inBits = in.docType == 0 ? 32 : in.docType == 1 ? 16 : 8;
        const int rowOut = in.spp * in.w;
        const DimParam dim = make_dim_param(in.w, in.h, in.spp, inBits, 16, rowOut, rowOut);
        std::vector<float> block(kBlockFloats, 0.0f);
        std::memcpy(block.data(), in.settings.constData(), kBlockBytes);
        int64_t sizes[2] = {0, 0}, total = 0;
        if (hdr_mem4evoziviz(in.docType, reinterpret_cast<TmParam*>(block.data()), sizes, &total,
                             dim) >= 0 &&
            total > work)
            work = total;
    }
    return input + work;
}

FinalRenderResult renderSteps(const FinalRenderInput& in, const ProgressPost& progress);

}  // namespace

FinalRenderResult renderFinal(const FinalRenderInput& in, const ProgressPost& progress) {
    FinalRenderResult out = renderSteps(in, progress);
    if (out.code == -4) {
        try {
            out.need = renderNeed(in);
        } catch (const std::bad_alloc&) {
        }
    }
    return out;
}

namespace {

FinalRenderResult renderSteps(const FinalRenderInput& in, const ProgressPost& progress) {
    FinalRenderResult out;
    const int method = in.method;
    AppPaths::logLine(QString("hdrProcessedRep - docType: %1   %2 x %3   spp: %4  method: %5")
                          .arg(in.docType)
                          .arg(in.w)
                          .arg(in.h)
                          .arg(in.spp)
                          .arg(method));
    if (in.settings.size() < kBlockBytes) {
        out.code = 0;
        return out;
    }
    // Methods this window does not offer would come back blank.
    if (!isRenderedHere(method) || in.w < 1 || in.h < 1 || in.spp < 1 || in.spp > 4 ||
        qint64(in.w) * in.h > (qint64(1) << 31) / 8) {
        out.code = -1;
        return out;
    }
    const qint64 npix = qint64(in.w) * in.h;
    StepTimes& times = out.times;
    try {
        // The settings block: the method's settings, then each selection's.
        std::vector<float> block(kBlockFloats, 0.0f);
        std::memcpy(block.data(), in.settings.constData(), kBlockBytes);
        int k = 0;
        for (const QByteArray& sel : in.selections) {
            if (sel.size() < kBlockBytes) continue;
            block.resize(block.size() + kBlockFloats);
            std::memcpy(block.data() + block.size() - kBlockFloats, sel.constData(), kBlockBytes);
            ++k;
        }
        if (method == 15) block[14] = in.estimatedDynamicRange;
        const uint8_t* map = nullptr;
        if (k > 0 && in.selectionMap.size() == npix * 2) {
            map = reinterpret_cast<const uint8_t*>(in.selectionMap.constData());
            block[55] = float(k);
            std::fill(block.begin() + 56, block.begin() + 60, 0.0f);
        }
        int useStoredBlackWhite = 0;
        if (method == 4) {
            if (in.scalingInfo.contains("FloorForScaling") &&
                in.scalingInfo.contains("CeilForScaling")) {
                block[17] = in.scalingInfo.value("FloorForScaling").toFloat();
                block[18] = in.scalingInfo.value("CeilForScaling").toFloat();
                useStoredBlackWhite = 1;
            } else {
                block[17] = block[18] = 0;
            }
        }

        times.mark("settings block");

        // The input: the document's image, or the source photographs.
        const void* source = nullptr;
        int inputBits = 0;
        SourceDump dumpFile;
        QByteArray dump;
        std::vector<uint8_t> packed;
        std::vector<int32_t> fixed;
        uint8_t* ghosts = nullptr;
        QByteArray ghostCopy;
        int photoCount = 1;
        if (method < 10) {
            if (in.docType == 0) {
                if (in.imageHDR.size() < npix * 4) {
                    out.code = -1;
                    return out;
                }
                source = in.imageHDR.constData();
                inputBits = 32;
            } else {
                const WQBitmap* b = in.imageLDR.get();
                const int bits = in.docType == 1 ? 16 : 8;
                if (!b || b->width != in.w || b->height != in.h || b->samplesPerPixel != in.spp ||
                    b->bitsPerSample != bits) {
                    out.code = -1;
                    return out;
                }
                const int64_t packedRow = int64_t(in.spp) * in.w * bits / 8;
                if (b->rowBytes == packedRow) {
                    source = b->pixels.data();
                } else {
                    packed.resize(size_t(packedRow * in.h));
                    for (int y = 0; y < in.h; ++y)
                        std::memcpy(packed.data() + y * packedRow, b->row(y), size_t(packedRow));
                    source = packed.data();
                }
                inputBits = bits;
            }
        } else {
            const int depth = in.bpsSourcePhotos == 16 ? 16 : 8;
            const int r = dumpFile.open(in, depth);
            if (r < 0) {
                out.code = r;
                return out;
            }
            dump = dumpFile.bytes();
            source = dump.constData();
            inputBits = depth;
            photoCount = in.imagesCount;
            fixed.assign(size_t(photoCount), -1);
            // The mask holds one plane per entry up to the last that names
            // a photograph (a single one after automatic deghosting).
            qint64 planes = 0;
            for (qsizetype m = 0; m < in.fixedPhotoList.size(); ++m)
                if (in.fixedPhotoList[m] >= 0 && in.fixedPhotoList[m] < photoCount) planes = m + 1;
            if (in.fixedPhotoList.size() == photoCount &&
                in.ghostMasks.size() >= (planes * npix + 7) / 8) {
                std::copy(in.fixedPhotoList.begin(), in.fixedPhotoList.end(), fixed.begin());
                ghostCopy = in.ghostMasks;
                ghosts = reinterpret_cast<uint8_t*>(ghostCopy.data());
            }
        }

        times.mark("input");

        QString space = in.spp == 1 ? "NSCalibratedWhiteColorSpace" : "NSCalibratedRGBColorSpace";
        std::unique_ptr<WQBitmap> result =
            makeResultBitmap(in.w, in.h, in.spp, space, method != 1, in.readyPixels.get());
        if (!result) {
            out.code = -4;
            return out;
        }
        result->icc = in.icc;
        times.mark("result bitmap");
        // Joined on every way out of the rendering. Without a thread to
        // spare, or when it fails, the caller finds its work undone.
        StartedThread beside;
        if (in.besideRendering) beside.start(in.besideRendering);
        if (progress)
            progress(processProgressText(method), method == 1                    ? 5
                                                  : method == 3                  ? 1
                                                  : method == 10 || method == 15 ? 2
                                                                                 : -1);
        float stats[10] = {0};
        TmParam* settings = reinterpret_cast<TmParam*>(block.data());
        // The progress window follows the operators that report their
        // progress; the others leave its bar running without a value.
        const WQProgressCallback target = progress ? processProgressCallback(method) : nullptr;
        g_reportTo = target;
        g_reported = 0.0f;
        const WQProgressCallback report = target ? risingReport : nullptr;
        int code =
            method == 1
                ? renderEvoziviz(in, block.data(), map, stats, source, *result, times, report)
                : hdr_process_progress(report, in.nbProc, photoCount, in.w, in.h, in.spp,
                                       in.spp * in.w, inputBits, 16, method, settings, map, stats,
                                       0, 0, 0, useStoredBlackWhite, nullptr,
                                       fixed.empty() ? nullptr : fixed.data(), ghosts,
                                       const_cast<void*>(source), result->pixels.data());
        beside.join();
        times.mark("render");
        if (code < 0) {
            out.code = code;
            return out;
        }
        // Not every operator reports its last step: the bar ends full.
        if (report) {
            int32_t stop = 0;
            report(&stop, 1.0f);
        }
        // Blending with a source photograph, or with the document's image.
        const int blended = blendWithSources(in, block.data(), k, map, stats[6], dump, *result);
        dump = QByteArray();
        dumpFile.release();
        times.mark("blend");
        if (blended != 0) code = blended;
        if (code < 0) {
            out.code = code;
            return out;
        }
        // The chromatic aberrations a fusion leaves when the merge asked for it.
        if (method >= 10 && in.reduceChromaticAberrations && in.spp == 3) {
            std::vector<uint8_t> fixedPixels;
            freshZeroed(fixedPixels, result->pixels.size());
            if (progress) progress(tr("Reducing chromatic aberrations..."), -1);
            code = ca_correct(in.w, in.h, 6 * in.w, 16, nullptr, result->pixels.data(), 0,
                              fixedPixels.data());
            if (code >= 0) result->pixels.swap(fixedPixels);
            times.mark("chromatic aberrations");
            if (code < 0) {
                out.code = code;
                return out;
            }
        }
        out.code = code;
        out.bitmap = std::move(result);
        out.hasXmp = finalSettingsXmp(method, in.settings, in.xmpOrig, &out.xmp, &out.xmpLength);
        times.mark("xmp");
        return out;
    } catch (const std::bad_alloc&) {
        out.code = -4;
        out.bitmap.reset();
        return out;
    }
}

}  // namespace

}  // namespace adj
