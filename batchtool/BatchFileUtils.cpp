#include "BatchFileUtils.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "AppPaths.h"
#include "BatchCore.h"
#include "FileUtils.h"
#include "ResultMetadata.h"
#include "Keys.h"
#include "UserDefaults.h"
#include "exr_pool.h"
#include "wq_parallel_rows.h"
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"

namespace batchtool {
namespace {

QString gToolFolder;
constexpr float kFloatMax = std::numeric_limits<float>::max();

}  // namespace

bool rgbeLuminanceRange(int width, int height, const uint8_t* rgbe, int threads, float* lo,
                        float* hi) {
    if (!rgbe || !lo || !hi || width < 1 || height < 1) return false;
    float table[256];
    exp_lut(table, 0);
    const int64_t w = width;
    // A minimum and a maximum do not depend on the order they are taken in,
    // so the bands reduce to the same two values on any thread count.
    const int bands = std::clamp(threads, 1, 64);
    std::vector<float> lows(size_t(bands), 1e11f), highs(size_t(bands), 0.0f);
    tv::parallel_rows(bands, 0, bands, [&](int64_t from, int64_t to) {
        for (int64_t b = from; b < to; ++b) {
            const int64_t y0 = height * b / bands, y1 = height * (b + 1) / bands;
            float mn = 1e11f, mx = 0.0f;
            for (int64_t y = y0; y < y1; ++y) {
                const uint8_t* row = rgbe + 4 * w * y;
                for (int64_t x = 0; x < w; ++x) {
                    const int e = row[3 * w + x];
                    if (e < 51 || e > 199) continue;
                    const int weighted =
                        (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) >> 8;
                    const float l = static_cast<float>(weighted) * table[e];
                    if (l > 1e-7f && l < mn) mn = l;
                    if (l > mx) mx = l;
                }
            }
            lows[size_t(b)] = mn;
            highs[size_t(b)] = mx;
        }
    });
    *lo = *std::min_element(lows.begin(), lows.end());
    *hi = *std::max_element(highs.begin(), highs.end());
    return *hi > *lo;
}

void rgbeRowsToUnit(int width, const uint8_t* rgbe, int64_t firstRow, int64_t endRow, float lo,
                    float hi, int threads, float* out) {
    float table[256];
    exp_lut(table, 0);
    const int64_t w = width;
    const float inv = 1.0f / (hi - lo);
    tv::parallel_rows(threads, firstRow, endRow, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            const uint8_t* row = rgbe + 4 * w * y;
            float* o = out + 3 * w * (y - firstRow);
            for (int64_t x = 0; x < w; ++x, o += 3) {
                const uint8_t e = row[3 * w + x];
                for (int k = 0; k < 3; ++k) {
                    float v = 0.0f;
                    // Highlights above the normalised white keep their
                    // values (an OpenEXR file holds them); light below the
                    // darkest pixel's is none, and nothing is left that a
                    // reader cannot take as a number.
                    if (e != 0) {
                        v = (row[k * w + x] * table[e] - lo) * inv;
                        if (!(v > 0.0f)) v = 0.0f;  // NaN too
                        if (v > kFloatMax) v = kFloatMax;
                    }
                    o[k] = v;
                }
            }
        }
    });
}

void useToolDefaults() {
    UserDefaults::setStandardDomain(QStringLiteral("batchrunner"));
}

QString toolFolder() {
    return gToolFolder.isEmpty() ? AppPaths::executableFolder() : gToolFolder;
}

void setToolFolder(const QString& folder) {
    gToolFolder = folder;
}

QString flatPictureReason() {
    return tvbatch::flatPictureWords() + QStringLiteral(" to 0..1");
}

int saveAsExr(const QByteArray& rgbe, int width, int height, const QString& outputPath, int threads,
              QString* why) {
    if (width < 1 || height < 1 || rgbe.size() != qint64(4) * width * height ||
        outputPath.isEmpty())
        return -1;
    if (!exrViaConverter()) return writeExrFile(rgbe, width, height, outputPath, threads, why);
    // The converter's own words (why it did not start, did not answer, or
    // why what it wrote was refused) name the cause best.
    QString said;
    const int status = FileUtils::saveExrViaIlm(rgbe, outputPath, width, height, &said);
    if (why && status != 0 && !said.isEmpty() && status != -5) {
        *why = said;
    } else if (why && status != 0) {
        const QString tool = QStringLiteral("the OpenEXR converter wq_exr2");
        switch (status) {
            case -1:
                *why = QStringLiteral("the picture's size is outside what %1 takes").arg(tool);
                break;
            case -3:
                *why = QStringLiteral("the exchange file for %1 could not be written").arg(tool);
                break;
            case -5:
                *why = tool + QStringLiteral(" is missing");
                break;
            case -6:
                *why = tool + QStringLiteral(" could not be started, or did not answer");
                break;
            default:
                *why = QStringLiteral("%1 failed with exit status %2 (its words are in the log)")
                           .arg(tool)
                           .arg(status);
        }
    }
    return status;
}

bool exrViaConverter() {
    return UserDefaults::standard().isNo(DefaultsKey::kWriteExrViaMacAPI);
}

namespace {

// The library's pool, started once (see exr_pool.h); its choice goes to the
// diagnostic lines.
bool exrPoolStarted() {
    static const bool started = [] {
        std::string note;
        const int threads = tv::start_exr_pool(&note);
        if (!note.empty()) AppPaths::debugLine(QString::fromStdString(note));
        return threads > 0;
    }();
    return started;
}

// A new, empty file beside `dest`, named "." + its name + six random
// characters, so that no one can foresee the name and plant something there.
// Made exclusively with mode 0666, as every new file is: the umask, or in a
// folder with a default access list that list, gives it its rights as it
// gives every other result theirs. Nothing widens them afterwards: a chmod
// cannot give back the list's mask that a narrower create mode cut. Returns
// the path, empty on failure (errno set).
QString createPrivateFile(const QFileInfo& dest) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const QString head = dest.absolutePath() + QStringLiteral("/.") + dest.fileName();
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = head;
        for (int k = 0; k < 6; ++k)
            name +=
                QLatin1Char(kChars[QRandomGenerator::system()->bounded(int(sizeof kChars - 1))]);
        const int fd = ::open(QFile::encodeName(name).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST) return QString();
    }
    return QString();
}

}  // namespace

int writeExrFile(const QByteArray& rgbe, int width, int height, const QString& outputPath,
                 int threads, QString* why) {
    if (width < 1 || height < 1 || rgbe.size() != qint64(4) * width * height ||
        outputPath.isEmpty())
        return -1;
    threads = std::clamp(threads, 1, 64);
    const auto* pixels = reinterpret_cast<const uint8_t*>(rgbe.constData());
    float lo = 0.0f, hi = 0.0f;
    if (!rgbeLuminanceRange(width, height, pixels, threads, &lo, &hi)) {
        if (why) *why = flatPictureReason();
        return -1;
    }
    // The floats are made and written a band of rows at a time: a whole
    // image of floats would take 12 bytes a pixel beside the rendering.
    const int64_t bandRows = std::min<int64_t>(height, 512);
    std::unique_ptr<float[]> band(new (std::nothrow) float[size_t(3 * bandRows) * size_t(width)]);
    if (!band) return -4;

    // Written under a private name beside the destination, renamed when whole.
    const QFileInfo dest(outputPath);
    const QString tmp = createPrivateFile(dest);
    if (tmp.isEmpty()) {
        AppPaths::logLine(QStringLiteral("imageDestination null"));
        return -2;
    }
    try {
        Imf::Header header(width, height);
        header.channels().insert("R", Imf::Channel(Imf::FLOAT));
        header.channels().insert("G", Imf::Channel(Imf::FLOAT));
        header.channels().insert("B", Imf::Channel(Imf::FLOAT));
        // Line blocks are compressed on the library's pool and written in
        // order: the file's bytes do not depend on the thread count, and
        // `threads` bounds the blocks in flight. Without a pool every block
        // is compressed on this thread.
        Imf::OutputFile file(QFile::encodeName(tmp).constData(), header,
                             exrPoolStarted() ? threads : 0);
        const size_t xs = 3 * sizeof(float), ys = xs * size_t(width);
        for (int64_t y0 = 0; y0 < height; y0 += bandRows) {
            const int64_t y1 = std::min<int64_t>(height, y0 + bandRows);
            rgbeRowsToUnit(width, pixels, y0, y1, lo, hi, threads, band.get());
            // The slices address the band as if it held the whole image.
            char* base = reinterpret_cast<char*>(band.get()) - ptrdiff_t(y0) * ptrdiff_t(ys);
            Imf::FrameBuffer fb;
            fb.insert("R", Imf::Slice(Imf::FLOAT, base, xs, ys));
            fb.insert("G", Imf::Slice(Imf::FLOAT, base + sizeof(float), xs, ys));
            fb.insert("B", Imf::Slice(Imf::FLOAT, base + 2 * sizeof(float), xs, ys));
            file.setFrameBuffer(fb);
            file.writePixels(int(y1 - y0));
        }
    } catch (const std::exception& e) {
        // errno still holds the failed write's cause for the caller's message.
        const int failure = errno;
        // The library names the file it wrote: the temporary one, whose name
        // the user never gave.
        const QString words = QString::fromLocal8Bit(e.what()).replace(tmp, outputPath).trimmed();
        if (why)
            *why = words;
        else
            AppPaths::logLine(QStringLiteral("Could not save as OpenEXR - %1").arg(words));
        QFile::remove(tmp);
        errno = failure;
        return -2;
    }
    // Replaces the destination in one step (it may be the name reserved for
    // this file, which must never be free meanwhile).
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(outputPath).constData()) !=
        0) {
        const int failure = errno;
        AppPaths::logLine(QStringLiteral("Could not save as OpenEXR - @"));
        QFile::remove(tmp);
        errno = failure;
        return -2;
    }
    return height;
}

namespace {

QString exifToolPath() {
    return toolFolder() + QStringLiteral("/metadata/exiftool");
}

// As the application's copy: the written file keeps its own resolution
// unit, pixel size and the make-up of its compressed data, and the
// camera's print-matching data stays behind.
QStringList metadataCopyArguments() {
    return {QStringLiteral("-m"),
            QStringLiteral("-exif:all"),
            QStringLiteral("--exif:orientation"),
            QStringLiteral("--exif:XResolution"),
            QStringLiteral("--exif:YResolution"),
            QStringLiteral("--exif:ResolutionUnit"),
            QStringLiteral("--exif:ExifImageWidth"),
            QStringLiteral("--exif:ExifImageHeight"),
            QStringLiteral("--exif:ComponentsConfiguration"),
            QStringLiteral("--exif:CompressedBitsPerPixel"),
            QStringLiteral("--exif:PrintIM"),
            QStringLiteral("-GPS:all"),
            QStringLiteral("-Software=%1").arg(QStringLiteral("Tonvantara Batch Plugin"))};
}

}  // namespace

bool startMetadataCopy(ExifToolSession& session, const QString& source,
                       const std::function<bool(const QString&)>& writeWarmTarget) {
    if (source.isEmpty() || !QFileInfo::exists(source)) return false;
    const QString tool = exifToolPath();
    if (!QFileInfo(tool).isFile()) return false;
    return session.start(tool, source, metadataCopyArguments(), writeWarmTarget);
}

int copyMetadataFrom(const QString& source, const QString& dest, QString* problem,
                     ExifToolSession* session, QString* ended) {
    const auto say = [problem](const QString& why) {
        if (problem != nullptr) *problem = why;
    };
    if (ended != nullptr) ended->clear();
    if (source.isEmpty() || dest.isEmpty()) return -1;
    if (!QFileInfo::exists(source)) {
        AppPaths::logLine(
            QStringLiteral("*** copyMetadataFrom: sourcePhotoPath does not exist %1").arg(source));
        say(QStringLiteral("the photograph %1 it is copied from no longer exists").arg(source));
        return -1;
    }
    if (!QFileInfo::exists(dest)) {
        AppPaths::logLine(
            QStringLiteral("*** copyMetadataFrom: destPath does not exist %1").arg(dest));
        say(QStringLiteral("the written file no longer exists"));
        return -1;
    }
    const QString tool = exifToolPath();
    if (!QFileInfo(tool).isFile()) {
        AppPaths::logLine(QStringLiteral("Could not find ExifTool program at  %1").arg(tool));
        say(QStringLiteral("exiftool was not found at %1").arg(tool));
        return -5;
    }
    std::optional<FileUtils::ExifToolAnswer> kept;
    FileUtils::ExifToolAnswer lost;
    if (session != nullptr) kept = session->copy(source, metadataCopyArguments(), dest, &lost);
    // A kept exiftool that ended while it copied (or was killed when it did
    // not answer in time) may have left its
    // unfinished copy beside the file, which a new exiftool refuses to
    // overwrite: it goes before the copy is made again.
    const bool died = !kept && (lost.outcome == FileUtils::ExifToolAnswer::Crashed ||
                                lost.outcome == FileUtils::ExifToolAnswer::Unanswered);
    if (died) FileUtils::removeExifToolLeftover(dest);
    const FileUtils::ExifToolAnswer a =
        kept ? *kept : FileUtils::runExifToolCopy(tool, source, metadataCopyArguments(), dest);
    // With -m exiftool keeps its minor warnings (the source's maker notes,
    // ...) to itself; what it still says is an error, handed to the caller
    // for the report and kept in the system log. Its summary is not shown.
    const QString said = QString::fromLocal8Bit(a.err).trimmed();
    if (!said.isEmpty()) AppPaths::debugLine(said);
    QString why = tvbatch::metadataCopyProblem(a, dest);
    if (died) {
        // The first cause is the one to name; the second copy's follows.
        const QString first = tvbatch::metadataCopyProblem(lost, dest);
        AppPaths::debugLine(first);
        if (a.status != 0)
            why = why.isEmpty() || why == first
                      ? first
                      : QStringLiteral("%1 (made again: %2)").arg(first, why);
        // A tool this run ended is said even when the new one copied.
        else if (ended != nullptr && lost.outcome == FileUtils::ExifToolAnswer::Unanswered)
            *ended = first;
    }
    say(why);
    return a.status;
}

int colorProfileEnumFromProfileData(int32_t length, const uint8_t* profile) {
    if (length <= 0 || profile == nullptr) return 0;
    char name[33] = {};
    const int code = get_profile_name(length, profile, name);
    if (code == 12) return 2;
    if (code == 9) return 1;
    return 0;
}

QByteArray linearProfileFor(int code) {
    const char* name = code == 4    ? "sRGBLinear"
                       : code == 9  ? "AdobeRGBLinear"
                       : code == 12 ? "ProPhotoRGBLinear"
                                    : nullptr;
    if (name == nullptr) return QByteArray();
    QFile f(toolFolder() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".icc"));
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    const qint64 size = f.size();
    if (size < 101 || size > (4 << 20)) return QByteArray();
    const QByteArray bytes = f.readAll();
    if (bytes.size() != size) return QByteArray();
    return bytes;
}

}  // namespace batchtool
