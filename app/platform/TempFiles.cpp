/*
 * Picks the folder for working files and creates empty files in it, returning a path whose
 * descriptor is already closed. A folder chosen in the user defaults comes first, then the
 * instance's private folder, then the system's temporary one. Both creators leave it to the kernel
 * to refuse a taken name, so no check and creation can come apart.
 */
#include "TempFiles.h"

#include "Keys.h"
#include "PrivateFolders.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace TempFiles {

QString systemFolder() {
    const QString own = PrivateFolders::instanceFolder();
    return own.isEmpty() ? QDir::tempPath() : own;
}

QString workFolder() {
    const QString chosen =
        UserDefaults::standard().stringForKey(DefaultsKey::kFolderTemporaryFiles);
    if (!chosen.isEmpty() && QFileInfo(chosen).isDir()) return chosen;
    return systemFolder();
}

QString createUnique(const QString& folder, const QString& root) {
    QByteArray templ = QFile::encodeName(QDir(folder).filePath(root + QStringLiteral("XXXXXX")));
    const int fd = mkstemp(templ.data());  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) return QString();
    ::close(fd);
    return QFile::decodeName(templ);
}

QString createNamed(const QString& folder, const QString& baseName) {
    const QString base = QDir(folder).filePath(baseName);
    QString candidate = base;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QByteArray path = QFile::encodeName(candidate);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name is worth another draw; a missing folder would fail the same way 1000
        // times.
        if (errno != EEXIST) return QString();
        candidate = base + QString::number(QRandomGenerator::global()->bounded(0x7fffffff));
    }
    return QString();
}

}  // namespace TempFiles
