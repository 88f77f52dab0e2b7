#include "ResultMetadata.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <memory>

namespace tvbatch {

QString publishWithMetadata(PendingResult& pending, const QString& source,
                            const MetadataCopier& copy,
                            const std::function<void(const QString&)>& append, int& warnings,
                            QString* reason) {
    const auto fail = [&pending, reason] {
        if (reason != nullptr) *reason = pending.reason();
        return QString();
    };
    MetadataCopy copied;
    if (!source.isEmpty()) {
        if (!pending.check()) return fail();
        copied = copy(source, pending.hiddenPath());
    }
    // Half a result (the picture without its metadata) is not left behind
    // by a window that closed.
    if (copied.endAsked) {
        if (reason != nullptr)
            *reason = QStringLiteral(
                          "exiftool had not finished copying its metadata %1 s after the window "
                          "closed, so it was not kept")
                          .arg(copyGraceOnCloseMs() / 1000);
        return QString();
    }
    const QString written = pending.publish();
    if (written.isEmpty()) return fail();
    if (copied.status == 0) {
        if (!copied.ended.isEmpty()) {
            append(QStringLiteral("## Metadata copied into %1 by a new exiftool: %2")
                       .arg(written, copied.ended));
            ++warnings;
        }
        return written;
    }
    // The tool knew the file by its unfinished name (through /proc, or in
    // the hidden folder): the line names the file the user finds.
    QString problem = copied.problem;
    const QString hidden = pending.hiddenPath();
    for (const QString& as : {hidden, QFileInfo(hidden).absoluteFilePath()})
        if (!as.isEmpty()) problem.replace(as, written);
    problem.replace(pending.folderPath(), QFileInfo(written).path());
    if (problem.isEmpty()) problem = QStringLiteral("exiftool gave no reason");
    append(QStringLiteral("## Metadata not copied into %1: %2").arg(written, problem));
    ++warnings;
    return written;
}

int copyGraceOnCloseMs() {
    bool ok = false;
    const int set = qEnvironmentVariableIntValue("TV_CLOSE_GRACE_MS", &ok);
    return ok && set > 0 ? set : kCopyGraceOnCloseMs;
}

std::function<bool()> copyEndOnClose(const StopFlag& stop) {
    // The grace counts from the first look that finds the window closing,
    // whether it closed before this copy began or during it.
    auto since = std::make_shared<QElapsedTimer>();
    const int grace = copyGraceOnCloseMs();
    return [&stop, since, grace] {
        if (stop.load() != kStopClosing) return false;
        if (!since->isValid()) since->start();
        return since->elapsed() >= grace;
    };
}

}  // namespace tvbatch
