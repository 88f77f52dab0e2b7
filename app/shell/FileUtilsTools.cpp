// The outside programs of FileUtils: the OpenEXR converter wq_exr2 and
// exiftool. Both run through QProcess with an argument list; paths are
// handed over absolute so that a file name starting with "-" can never be
// read as an option.
#include "FileUtils.h"

#include "AppPaths.h"
#include "ChildProcesses.h"
#include "Keys.h"
#include "PrivateFolders.h"
#include "TempFiles.h"
#include "ThreadStart.h"
#include "UserDefaults.h"
#include "wq_rgbe.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace {

const char kExchangeName[] = "com.kelvory.tonvantara.exr.temp";
// exiftool writes a changed file as "<name>_exiftool_tmp" and renames it
// over the file.
const char kExifToolLeftover[] = "_exiftool_tmp";

struct RunResult {
    int status = -6;  // exit status; -6 when it could not start, crashed or did not answer
    QByteArray out;
    QByteArray err;
    QString unanswered;  // why, when it was quiet past its bound and was ended
    // Why it did not run to an exit otherwise: it could not start, it
    // crashed, or it was ended as the caller asked.
    QString failure;
};

QString startFailure(const QProcess& p);

// Runs `program` (named `name` in what is said of it) and waits for it
// while it makes progress; it is ended once `endAsked` (when given) holds.
RunResult runTool(const QString& program, const QString& name, const QStringList& args,
                  const std::function<bool()>& endAsked) {
    RunResult r;
    QProcess p;
    ChildProcesses::prepare(p);
    p.setProgram(program);
    p.setArguments(args);
    const ChildProcesses::WaitLimit limit(ChildProcesses::quietBound(), endAsked);
    p.start(QIODevice::ReadOnly);
    ChildProcesses::Waited waited = ChildProcesses::wait(p, ChildProcesses::Until::Started, limit);
    if (waited == ChildProcesses::Waited::NotRunning) {
        const QString cause = startFailure(p);
        r.failure = QStringLiteral("could not be started: %1").arg(cause);
        AppPaths::logLine(QStringLiteral("could not start %1: %2").arg(program, cause));
        return r;
    }
    if (waited == ChildProcesses::Waited::Reached) {
        p.closeWriteChannel();
        waited = ChildProcesses::wait(p, ChildProcesses::Until::Finished, limit);
    }
    // The wait has said in the log that it ended the tool.
    if (waited == ChildProcesses::Waited::TimedOut) {
        r.unanswered = ChildProcesses::unansweredText(name, limit.boundMs());
        return r;
    }
    if (waited == ChildProcesses::Waited::EndAsked) {
        r.failure = QStringLiteral("was ended before it finished, as asked");
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    if (p.exitStatus() != QProcess::NormalExit) {
        r.failure = QStringLiteral("did not exit normally");
        AppPaths::logLine(QStringLiteral("%1 did not exit normally").arg(program));
        return r;
    }
    r.status = p.exitCode();
    return r;
}

QString absolute(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// Why `p` could not start. Qt names a failure of the child (a program that
// cannot be run) by that failure's own reason, but a failure of the calls
// it makes first in this process (the pipes to the child) by whatever errno
// the warning it prints then left behind. Those calls are made again here:
// the first that fails names the cause; when none does, the failure was the
// child's and Qt's text stands.
QString startFailure(const QProcess& p) {
    constexpr int kPipes = 4;  // standard input, output and error, the start report
    int fds[kPipes][2];
    int made = 0, cause = 0;
    for (; made < kPipes; ++made)
        if (::pipe2(fds[made], O_CLOEXEC) != 0) {
            cause = errno;
            break;
        }
    for (int k = 0; k < made; ++k) {
        ::close(fds[k][0]);
        ::close(fds[k][1]);
    }
    if (cause == 0) return p.errorString();
    return QString::fromStdString(std::generic_category().message(cause));
}

void removeExchange(const QString& path) {
    if (QFile::exists(path) && !QFile::remove(path))
        AppPaths::logLine(
            QStringLiteral("Tried but failed to remove temporary file: %1").arg(path));
}

// The exchange file of one converter run, made in a folder that goes when
// the program goes, also by SIGKILL: the instance's private folder, whose
// removal the next start sees to. A program without one (batchrunner)
// makes a private folder of its own for it in the system temporary folder,
// removed with the run, by the signal's clean-up, and after a kill by the
// next batchrunner start (removeStaleExchangeFolders) or the next private
// folder made there. A 24-megapixel picture leaves 96 MB otherwise.
class ExchangeFile {
  public:
    ExchangeFile() {
        const QString own = PrivateFolders::instanceFolder();
        if (!own.isEmpty()) {
            path_ = TempFiles::createNamed(own, kExchangeName);
            return;
        }
        const QString parent = TempFiles::systemFolder();
        parentFd_ =
            ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd_ < 0) return;
        if (const int failure = folder_.make(parentFd_, kExchangeName); failure != 0) {
            errno = failure;
            return;
        }
        path_ = TempFiles::createNamed(
            QDir(parent).filePath(QFile::decodeName(folder_.name().c_str())), kExchangeName);
    }
    ~ExchangeFile() {
        if (!path_.isEmpty()) removeExchange(path_);
        folder_.drop();
        if (parentFd_ >= 0) ::close(parentFd_);
    }
    ExchangeFile(const ExchangeFile&) = delete;
    ExchangeFile& operator=(const ExchangeFile&) = delete;
    // Empty, errno set, when none could be made.
    const QString& path() const { return path_; }

  private:
    int parentFd_ = -1;
    tv::PrivateFolder folder_;
    QString path_;
};

// Little-endian numbers of an OpenEXR file, as the format stores them.
uint32_t le32(const uchar* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uchar* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

// Why the file at `path` is no whole OpenEXR picture of `width` x
// `height` pixels, in words that follow "the converter ..."; empty when it
// is one. The program links no OpenEXR library: the file's own layout is
// read, the header's attributes up to their end, the data window, and the
// offset table, every block of which must lie whole inside the file (a
// file cut short has blocks past its end, or none written).
QString exrProblem(const QString& path, qint64 width, qint64 height) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("left no file to read back (%1)").arg(f.errorString());
    const qint64 size = f.size();
    if (size == 0) return QStringLiteral("wrote nothing");
    const uchar* data = f.map(0, size);
    if (data == nullptr)
        return QStringLiteral("left a file that could not be read back (%1)").arg(f.errorString());
    const QString cut = QStringLiteral("wrote a file cut short (%1 bytes)").arg(size);
    const uint64_t end = uint64_t(size);
    if (end < 8 || le32(data) != 20000630u) return QStringLiteral("wrote no OpenEXR file");
    const uint32_t version = le32(data + 4);
    const bool tiled = version & 0x200, longNames = version & 0x400;
    if ((version & 0xff) != 2 || (version & 0x1800) != 0)
        return QStringLiteral("wrote an OpenEXR file that is no single-part picture");
    // The header: attributes (name, type, size, value) until an empty name.
    uint64_t at = 8;
    const auto word = [&](std::string* out) {
        const uint64_t limit = longNames ? 256 : 32;
        for (uint64_t k = 0; k < limit && at + k < end; ++k)
            if (data[at + k] == 0) {
                out->assign(reinterpret_cast<const char*>(data + at), size_t(k));
                at += k + 1;
                return true;
            }
        return false;
    };
    bool haveWindow = false;
    int64_t xMin = 0, yMin = 0, xMax = -1, yMax = -1;
    int compression = -1;
    uint32_t tileW = 0, tileH = 0;
    int levelMode = -1;
    for (;;) {
        std::string name, type;
        if (!word(&name)) return cut;
        if (name.empty()) break;
        if (!word(&type) || at + 4 > end) return cut;
        const uint64_t length = le32(data + at);
        at += 4;
        if (length > end - at) return cut;
        const uchar* v = data + at;
        if (name == "dataWindow" && type == "box2i" && length == 16) {
            haveWindow = true;
            xMin = int32_t(le32(v));
            yMin = int32_t(le32(v + 4));
            xMax = int32_t(le32(v + 8));
            yMax = int32_t(le32(v + 12));
        } else if (name == "compression" && type == "compression" && length == 1) {
            compression = v[0];
        } else if (name == "tiles" && type == "tiledesc" && length == 9) {
            tileW = le32(v);
            tileH = le32(v + 4);
            levelMode = v[8] & 0x0f;
        }
        at += length;
    }
    if (!haveWindow) return QStringLiteral("wrote an OpenEXR file without a data window");
    if (xMax - xMin + 1 != width || yMax - yMin + 1 != height)
        return QStringLiteral("wrote a picture of %1 x %2 pixels, not the %3 x %4 given")
            .arg(xMax - xMin + 1)
            .arg(yMax - yMin + 1)
            .arg(width)
            .arg(height);
    // The blocks of the offset table, as the layout counts them; one the
    // count cannot be taken for (a tiled picture with levels, a compression
    // unknown here) is checked as far as the header.
    static const int kLinesPerBlock[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    uint64_t blocks = 0;
    uint64_t blockHead = 8;  // the block's row and its data's size
    if (!tiled && compression >= 0 && compression < 10) {
        const int lines = kLinesPerBlock[compression];
        blocks = uint64_t((height + lines - 1) / lines);
    } else if (tiled && levelMode == 0 && tileW > 0 && tileH > 0) {
        blocks = uint64_t((width + tileW - 1) / tileW) * uint64_t((height + tileH - 1) / tileH);
        blockHead = 20;  // the tile's place and level, and its data's size
    }
    if (blocks > (end - at) / 8) return cut;
    const uint64_t tableEnd = at + 8 * blocks;
    if (blocks == 0 && tableEnd >= end) return cut;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t offset = le64(data + at + 8 * k);
        if (offset < tableEnd || offset > end || end - offset < blockHead) return cut;
        const uint64_t length = le32(data + offset + blockHead - 4);
        if (length > end - offset - blockHead) return cut;
    }
    return QString();
}

}  // namespace

QByteArray FileUtils::loadExr(const QString& path, int* width, int* height, QString* why,
                              const std::function<bool()>& endAsked) {
    if (why != nullptr) why->clear();
    const auto failed = [why](const QString& cause) {
        if (why) *why = cause;
        return QByteArray();
    };
    const QString tool = AppPaths::toolPath("wq_exr2");
    if (tool.isEmpty()) {
        AppPaths::logLine("Could not find wq_exr2 program.");
        return failed(QStringLiteral("the OpenEXR converter (wq_exr2) is missing"));
    }
    if (path.isEmpty()) return QByteArray();
    errno = 0;
    const ExchangeFile exchangeFile;
    const QString& exchange = exchangeFile.path();
    if (exchange.isEmpty()) {
        const int cause = errno;
        return failed(
            QStringLiteral("no temporary file could be made for the OpenEXR "
                           "converter in %1%2")
                .arg(TempFiles::systemFolder(),
                     cause != 0 ? ": " + QString::fromLocal8Bit(std::strerror(cause)) : QString()));
    }
    if (!QFile::exists(path)) AppPaths::logLine("input EXR file does NOT exist");
    const RunResult r = runTool(tool, QStringLiteral("the OpenEXR converter wq_exr2"),
                                {"-i", absolute(path), "-o", exchange, "load"}, endAsked);
    AppPaths::logLine(QStringLiteral("wq_exr returned: %1").arg(r.status));
    if (!r.unanswered.isEmpty() && why)
        *why = r.unanswered;
    else if (!r.failure.isEmpty() && why)
        *why = QStringLiteral("the OpenEXR converter (wq_exr2) %1").arg(r.failure);
    QByteArray data;
    if (r.status == 0) {
        // The converter prints the size it wrote; the exchange file must hold
        // exactly that many pixels.
        const QList<QByteArray> words = r.out.simplified().split(' ');
        bool okW = false, okH = false;
        const qint64 w = words.size() == 2 ? words[0].toLongLong(&okW) : 0;
        const qint64 h = words.size() == 2 ? words[1].toLongLong(&okH) : 0;
        QFile f(exchange);
        if (okW && okH && w > 0 && h > 0 && f.open(QIODevice::ReadOnly) && f.size() == 4 * w * h) {
            data = f.readAll();
            if (data.size() != 4 * w * h) {
                data.clear();
            } else {
                if (width) *width = int(w);
                if (height) *height = int(h);
            }
        } else {
            AppPaths::logLine("wq_exr2 gave no usable image");
        }
    }
    return data;
}

namespace {

// The statistics saveAsExr logs, taken on a second thread while the
// exchange file is written: both only read the pixels.
class StatisticsBeside {
  public:
    StatisticsBeside(const QByteArray& rgbe, int width, int height) {
        // Asked with a maximum other than 1, hdrMinMax only reads the
        // pixels: the document's bytes are used in place, not copied.
        auto* pixels = reinterpret_cast<uint8_t*>(const_cast<char*>(rgbe.constData()));
        const auto work = [this, pixels, width, height] {
            hdrMinMax(width, height, pixels, &mn_, &mx_, &mean_);
        };
        if (!worker_.start(work)) work();  // no thread to be had: taken here
    }
    ~StatisticsBeside() { finish(); }
    StatisticsBeside(const StatisticsBeside&) = delete;
    StatisticsBeside& operator=(const StatisticsBeside&) = delete;
    // Waits for the statistics and logs them, once.
    void finish() {
        if (logged_) return;
        worker_.join();
        logged_ = true;
        AppPaths::logLine(
            QString::asprintf("hdrMinMax:  [%1.2f - %1.2f]  ave: %1.2f", mn_, mx_, mean_));
    }

  private:
    StartedThread worker_;
    float mn_ = 0, mx_ = 0, mean_ = 0;
    bool logged_ = false;
};

// saveExrViaIlm, with the statistics of saveAsExr (when `stats`) taken
// beside the exchange file's writing and logged before the converter runs.
int saveThroughConverter(const QByteArray& rgbe, const QString& outputPath, double width,
                         double height, bool stats, QString* why,
                         const std::function<bool()>& endAsked) {
    if (why != nullptr) why->clear();
    std::optional<StatisticsBeside> statistics;
    if (stats) statistics.emplace(rgbe, int(width), int(height));
    const QString tool = AppPaths::toolPath("wq_exr2");
    if (tool.isEmpty()) {
        if (statistics) statistics->finish();
        AppPaths::logLine("Could not find wq_exr2 program.");
        if (why != nullptr) *why = QStringLiteral("the OpenEXR converter (wq_exr2) is missing");
        return -5;
    }
    const qint64 w = qint64(width), h = qint64(height);
    if (outputPath.isEmpty() || w < 1 || h < 1 || w > (1 << 20) || h > (1 << 20) ||
        rgbe.size() < 4 * w * h)
        return -1;
    const ExchangeFile exchangeFile;
    const QString& exchange = exchangeFile.path();
    if (exchange.isEmpty()) return -3;
    {
        // Written unbuffered in one piece: the pixels go to the file as they
        // lie in memory, with no copy through a buffer of Qt's.
        QFile f(exchange);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) ||
            f.write(rgbe.constData(), 4 * w * h) != 4 * w * h)
            return -3;
    }
    if (statistics) statistics->finish();
    // The converter's exit status is its word only: what it wrote goes under
    // a private name beside the destination and replaces the destination
    // once it is read back as a whole OpenEXR picture of this size.
    const QFileInfo dest(absolute(outputPath));
    const QString written =
        TempFiles::createUnique(dest.absolutePath(), QStringLiteral(".") + dest.fileName() + "-");
    // A folder that takes no file is the converter's to report, as before.
    const QString target = written.isEmpty() ? dest.absoluteFilePath() : written;
    const RunResult r = runTool(
        tool, QStringLiteral("the OpenEXR converter wq_exr2"),
        {"-i", exchange, "-o", target, "-w", QString::number(w), "-h", QString::number(h), "save"},
        endAsked);
    if (why != nullptr && !r.unanswered.isEmpty())
        *why = r.unanswered;
    else if (why != nullptr && !r.failure.isEmpty())
        *why = QStringLiteral("the OpenEXR converter (wq_exr2) %1").arg(r.failure);
    if (r.status != 0)
        AppPaths::logLine(QStringLiteral("wq_exr2 failed (%1): %2")
                              .arg(r.status)
                              .arg(QString::fromLocal8Bit(r.err.trimmed())));
    if (written.isEmpty()) return r.status;
    const QByteArray file = QFile::encodeName(written);
    if (r.status != 0) {
        ::unlink(file.constData());
        return r.status;
    }
    if (const QString problem = exrProblem(written, w, h); !problem.isEmpty()) {
        ::unlink(file.constData());
        const QString words =
            QStringLiteral("the OpenEXR converter wq_exr2 exited as if it had saved, but %1")
                .arg(problem);
        AppPaths::logLine(words + QStringLiteral(": ") + dest.absoluteFilePath());
        if (why != nullptr) *why = words;
        return -7;
    }
    if (::rename(file.constData(), QFile::encodeName(dest.absoluteFilePath()).constData()) != 0) {
        const int failure = errno;
        ::unlink(file.constData());
        const QString words = QStringLiteral(
                                  "the file of the OpenEXR converter wq_exr2 could not be put in "
                                  "place: %1")
                                  .arg(QString::fromLocal8Bit(std::strerror(failure)));
        AppPaths::logLine(words + QStringLiteral(": ") + dest.absoluteFilePath());
        if (why != nullptr) *why = words;
        errno = failure;
        return -3;
    }
    return r.status;
}

}  // namespace

int FileUtils::saveExrViaIlm(const QByteArray& rgbe, const QString& outputPath, double width,
                             double height, QString* why, const std::function<bool()>& endAsked) {
    return saveThroughConverter(rgbe, outputPath, width, height, false, why, endAsked);
}

void FileUtils::removeStaleExchangeFolders() {
    const int fd =
        ::open(QFile::encodeName(QDir::tempPath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    tv::remove_stale_folders(fd, (std::string(".") + kExchangeName).c_str(), tv::kPartSuffix);
    ::close(fd);
}

int FileUtils::saveAsExr(const QByteArray& rgbe, int width, int height, const QString& outputPath,
                         QString* why, const std::function<bool()>& endAsked) {
    const bool stats = !UserDefaults::standard().isNo(DefaultsKey::kWriteExrViaMacAPI) &&
                       width > 0 && height > 0 && rgbe.size() >= qint64(4) * width * height;
    return saveThroughConverter(rgbe, outputPath, width, height, stats, why, endAsked);
}

QString FileUtils::softwareTagArgument() {
    QString name, version;
    if (QCoreApplication::instance()) {
        name = QCoreApplication::applicationName();
        version = QCoreApplication::applicationVersion();
    }
    if (name.isEmpty() || version.isEmpty()) return QStringLiteral("-Software=Tonvantara Pro 6");
    return QStringLiteral("-Software=%1 %2").arg(name, version);
}

int FileUtils::copyMetadataFrom(const QString& sourcePath, const QString& destPath) {
    return copyMetadataFrom(sourcePath, destPath, nullptr);
}

int FileUtils::copyMetadataFrom(const QString& sourcePath, const QString& destPath,
                                ExifToolAnswer* answer, const std::function<bool()>& endAsked) {
    AppPaths::logLine(QStringLiteral("copyMetadataFrom:  %1  to  %2").arg(sourcePath, destPath));
    if (sourcePath.isEmpty() || destPath.isEmpty()) return -1;
    if (!QFileInfo(sourcePath).isFile()) {
        AppPaths::logLine(QStringLiteral("*** copyMetadataFrom: sourcePhotoPath does not exist %1")
                              .arg(sourcePath));
        return -1;
    }
    if (!QFileInfo(destPath).isFile()) {
        AppPaths::logLine(
            QStringLiteral("*** copyMetadataFrom: destPath does not exist %1").arg(destPath));
        return -1;
    }
    const QString software = softwareTagArgument();
    const QString tool = AppPaths::resourcePath("metadata/exiftool");
    if (tool.isEmpty() || !QFileInfo(tool).isFile()) {
        AppPaths::logLine(QStringLiteral("Could not find ExifTool program at  %1").arg(tool));
        return -5;
    }
    AppPaths::logLine(QStringLiteral("about to call copy_metadata with ExifTool at %1:").arg(tool));
    // The saved image keeps what describes it rather than the source: its
    // orientation, resolution with its unit, pixel size (the source's is
    // stale after a crop or resize, and EXIF allows it in no TIFF) and the
    // make-up of its compressed data. The camera's print-matching data fits
    // its own rendering only (and libtiff does not know the tag).
    const ExifToolAnswer r = runExifToolCopy(
        tool, sourcePath,
        {"-exif:all", "--exif:orientation", "--exif:XResolution", "--exif:YResolution",
         "--exif:ResolutionUnit", "--exif:ExifImageWidth", "--exif:ExifImageHeight",
         "--exif:ComponentsConfiguration", "--exif:CompressedBitsPerPixel", "--exif:PrintIM",
         "-GPS:all", "-xmp:all", "--xmp-crs:AlreadyApplied", software},
        destPath, endAsked);
    if (answer != nullptr) *answer = r;
    if (r.outcome == ExifToolAnswer::LinkFailed) return -1;
    if (r.outcome == ExifToolAnswer::NotStarted)
        AppPaths::logLine(QStringLiteral("could not start %1: %2").arg(tool, r.startError));
    if (r.outcome == ExifToolAnswer::Crashed)
        AppPaths::logLine(QStringLiteral("%1 did not exit normally").arg(tool));
    // A tool that was ended (quiet too long, or asked to end) is named in
    // the log by the wait that ended it.
    AppPaths::logLine(QStringLiteral("ExifTool returned: %1").arg(r.status));
    if (r.status != 0) {
        if (!r.err.isEmpty()) AppPaths::logLine(QString::fromLocal8Bit(r.err.trimmed()));
        return r.status;
    }
    if (!r.copied()) {
        AppPaths::logLine(QStringLiteral("ExifTool changed no file: %1")
                              .arg(QString::fromLocal8Bit(r.out.trimmed())));
        return -7;
    }
    return 0;
}

bool FileUtils::ExifToolAnswer::copied() const {
    return (out.contains("1 image files updated") || out.contains("1 image files unchanged")) &&
           !err.contains("Error opening file");
}

FileUtils::ExifToolAnswer FileUtils::runExifToolCopy(const QString& tool, const QString& sourcePath,
                                                     const QStringList& tagArguments,
                                                     const QString& destPath,
                                                     const std::function<bool()>& endAsked) {
    ExifToolAnswer a;
    QString source = absolute(sourcePath);
    QTemporaryDir linkDir(QDir(TempFiles::systemFolder()).filePath("tv-exif-XXXXXX"));
    if (source.contains('%')) {
        const QString link = linkDir.filePath("source." + QFileInfo(source).suffix().remove('%'));
        if (!linkDir.isValid() || !QFile::link(source, link)) {
            a.outcome = ExifToolAnswer::LinkFailed;
            a.status = -1;
            return a;
        }
        source = link;
    }
    // A leftover that was there before is not this copy's to remove.
    struct stat st {};
    const bool leftoverBefore =
        ::lstat(QFile::encodeName(absolute(destPath) + kExifToolLeftover).constData(), &st) == 0;
    QProcess p;
    ChildProcesses::prepare(p);
    p.setProgram(tool);
    p.setArguments(QStringList{"-overwrite_original", "-tagsfromfile", source} + tagArguments +
                   QStringList{absolute(destPath)});
    const ChildProcesses::WaitLimit limit(ChildProcesses::quietBound(), endAsked);
    p.start(QIODevice::ReadOnly);
    ChildProcesses::Waited waited = ChildProcesses::wait(p, ChildProcesses::Until::Started, limit);
    if (waited == ChildProcesses::Waited::NotRunning) {
        a.startError = startFailure(p);
        return a;
    }
    if (waited == ChildProcesses::Waited::Reached) {
        p.closeWriteChannel();
        waited = ChildProcesses::wait(p, ChildProcesses::Until::Finished, limit);
    }
    if (waited == ChildProcesses::Waited::TimedOut || waited == ChildProcesses::Waited::EndAsked) {
        a.outcome = waited == ChildProcesses::Waited::TimedOut ? ExifToolAnswer::Unanswered
                                                               : ExifToolAnswer::EndAsked;
        a.boundMs = limit.boundMs();
        a.err = p.readAllStandardError();
        if (!leftoverBefore) removeExifToolLeftover(destPath);
        return a;
    }
    a.out = p.readAllStandardOutput();
    a.err = p.readAllStandardError();
    if (p.exitStatus() != QProcess::NormalExit) {
        a.outcome = ExifToolAnswer::Crashed;
        // After a crash QProcess keeps the signal as the exit code.
        a.signal = p.exitCode();
        if (!leftoverBefore) removeExifToolLeftover(destPath);
        return a;
    }
    a.outcome = ExifToolAnswer::Exited;
    a.status = p.exitCode();
    return a;
}

void FileUtils::removeExifToolLeftover(const QString& destPath) {
    const QByteArray leftover = QFile::encodeName(absolute(destPath) + kExifToolLeftover);
    struct stat st {};
    if (::lstat(leftover.constData(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(leftover.constData());
}
