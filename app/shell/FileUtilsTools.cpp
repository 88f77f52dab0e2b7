// The outside programs of FileUtils: the OpenEXR converter wq_exr2 and
// exiftool. Both run through QProcess with an argument list; paths are
// handed over absolute so that a file name starting with "-" can never be
// read as an option.
#include "FileUtils.h"

#include "AppPaths.h"
#include "ChildProcesses.h"
#include "Keys.h"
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
    const QString exchange = TempFiles::createNamed(TempFiles::systemFolder(), kExchangeName);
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
    removeExchange(exchange);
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
    const QString exchange = TempFiles::createNamed(TempFiles::systemFolder(), kExchangeName);
    if (exchange.isEmpty()) return -3;
    {
        // Written unbuffered in one piece: the pixels go to the file as they
        // lie in memory, with no copy through a buffer of Qt's.
        QFile f(exchange);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) ||
            f.write(rgbe.constData(), 4 * w * h) != 4 * w * h) {
            f.close();
            removeExchange(exchange);
            return -3;
        }
    }
    if (statistics) statistics->finish();
    const RunResult r = runTool(tool, QStringLiteral("the OpenEXR converter wq_exr2"),
                                {"-i", exchange, "-o", absolute(outputPath), "-w",
                                 QString::number(w), "-h", QString::number(h), "save"},
                                endAsked);
    removeExchange(exchange);
    if (why != nullptr && !r.unanswered.isEmpty())
        *why = r.unanswered;
    else if (why != nullptr && !r.failure.isEmpty())
        *why = QStringLiteral("the OpenEXR converter (wq_exr2) %1").arg(r.failure);
    if (r.status != 0)
        AppPaths::logLine(QStringLiteral("wq_exr2 failed (%1): %2")
                              .arg(r.status)
                              .arg(QString::fromLocal8Bit(r.err.trimmed())));
    return r.status;
}

}  // namespace

int FileUtils::saveExrViaIlm(const QByteArray& rgbe, const QString& outputPath, double width,
                             double height, QString* why, const std::function<bool()>& endAsked) {
    return saveThroughConverter(rgbe, outputPath, width, height, false, why, endAsked);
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
