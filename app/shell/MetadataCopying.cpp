/*
 * Copies metadata from a photograph into a written file through FileUtils::copyMetadataFrom and
 * puts a failure into words. copyProgramMetadata runs the copy and explains the failures it can
 * tell from the returned status; the others go to metadataCopyProblem, which reads the outcome,
 * exit status and error text in the ExifToolAnswer. When that text reports a write failure, a
 * probe file beside the destination is used to find the system's reason.
 */
#include "MetadataCopying.h"

#include "AppPaths.h"
#include "ChildProcesses.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace MetadataCopying {
namespace {

QString errorText(int code) {
    return code == 0 ? QString() : QString::fromLocal8Bit(std::strerror(code));
}

// exiftool says that it could not write, create or rename a file, but never
// why. The reason is found by doing what it did: a new file beside `dest`
// as large as the copy would be. 0 when that succeeds.
int writeFailure(const QString& dest) {
    const QFileInfo fi(dest);
    QByteArray name = QFile::encodeName(fi.absolutePath()) + "/.tv-metadata-probe-XXXXXX";
    // mkostemp writes the unique suffix over the X's, so it needs the modifiable buffer, and the
    // unlink below then uses the finished name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // The tool writes the whole file again, with the copied tags.
    const int r = ::posix_fallocate(fd, 0, off_t(fi.size()) + (off_t(1) << 16));
    ::close(fd);
    ::unlink(name.constData());
    // posix_fallocate returns its error instead of setting errno. EINVAL and EOPNOTSUPP can mean
    // that the file system does not support the call, which says nothing about why the tool
    // failed, so they count as no reason found.
    return r == EINVAL || r == EOPNOTSUPP ? 0 : r;
}

bool saysWriteFailed(const QString& said) {
    // Matches the tool's English wording, case included; other messages are passed on as they are,
    // without a probe.
    for (const char* what : {"Error writing", "Error creating", "Error renaming", "Error opening"})
        if (said.contains(QLatin1String(what))) return true;
    return false;
}

}  // namespace

QString metadataCopyProblem(const FileUtils::ExifToolAnswer& a, const QString& dest) {
    const QString said = QString::fromLocal8Bit(a.err).trimmed();
    const QString lines = said.split(QLatin1Char('\n')).join(QStringLiteral("; "));
    switch (a.outcome) {
        case FileUtils::ExifToolAnswer::LinkFailed:
            return QStringLiteral(
                "the photograph's name holds '%', and no link to it could be made in the "
                "temporary folder for exiftool");
        case FileUtils::ExifToolAnswer::NotStarted:
            // The text of EAGAIN stands in when no start error was recorded.
            return QStringLiteral("exiftool could not be started (%1)")
                .arg(a.startError.isEmpty() ? errorText(EAGAIN) : a.startError);
        case FileUtils::ExifToolAnswer::Crashed:
            return (a.signal > 0 && a.signal < NSIG
                        ? QStringLiteral("exiftool was ended by signal %1 (%2)")
                              .arg(a.signal)
                              .arg(QString::fromLocal8Bit(::strsignal(a.signal)))
                        : QStringLiteral("exiftool ended abnormally")) +
                   (lines.isEmpty() ? QString() : QStringLiteral(": ") + lines);
        case FileUtils::ExifToolAnswer::Unanswered:
            return ChildProcesses::unansweredText(QStringLiteral("exiftool"), a.boundMs);
        case FileUtils::ExifToolAnswer::EndAsked:
            return QStringLiteral("exiftool was ended as the window closed");
        case FileUtils::ExifToolAnswer::Exited:
            break;
    }
    // A copy that succeeded may still have said something (kept for the
    // log; the report shows nothing then).
    if (a.status == 0) return lines;
    if (said.isEmpty())
        return QStringLiteral("exiftool ended with status %1 without saying why").arg(a.status);
    if (saysWriteFailed(said))
        if (const int e = writeFailure(dest); e != 0)
            return QStringLiteral("%1 (exiftool: %2)").arg(errorText(e), lines);
    return lines;
}

MetadataCopy copyProgramMetadata(const QString& source, const QString& dest,
                                 const std::function<bool()>& endAsked) {
    FileUtils::ExifToolAnswer a;
    MetadataCopy c;
    c.status = FileUtils::copyMetadataFrom(source, dest, &a, endAsked);
    if (c.status == 0) return c;
    c.endAsked = a.outcome == FileUtils::ExifToolAnswer::EndAsked;
    // These two codes get their own wording here. For -1 the source is tested: if it is still
    // there, the written file is named as the missing one. A failed link is left to
    // metadataCopyProblem, which has its own text for it.
    if (c.status == -5)
        c.problem = QStringLiteral("exiftool was not found at %1")
                        .arg(AppPaths::resourcePath(QStringLiteral("metadata/exiftool")));
    else if (c.status == -1 && a.outcome != FileUtils::ExifToolAnswer::LinkFailed)
        c.problem = QFileInfo(source).isFile()
                        ? QStringLiteral("the written file no longer exists")
                        : QStringLiteral("the photograph %1 it is copied from no longer exists")
                              .arg(source);
    else
        c.problem = metadataCopyProblem(a, dest);
    // exiftool exited with 0 but changed nothing.
    if (c.problem.isEmpty()) c.problem = QStringLiteral("exiftool changed no file");
    return c;
}

}  // namespace MetadataCopying
