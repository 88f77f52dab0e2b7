#include "ResultMetadata.h"

#include <QFileInfo>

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

}  // namespace tvbatch
