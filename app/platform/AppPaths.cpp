/*
 * Locates the program's resources, tools and data folder, and writes its log lines. Folders set by
 * the caller come before the searched ones and share one mutex; searches are repeated on each
 * call, so a changed setting takes effect at once. Tool lookup falls back on the resource lookup,
 * and both start from the executable's folder.
 */
#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <syslog.h>

#include <cstdio>

namespace AppPaths {

namespace {
QMutex gLock;
QString gResources;
QString gTools;

bool isExecutableFile(const QString& p) {
    QFileInfo fi(p);
    // Folders usually carry the execute bit too, hence the test for a regular file.
    return fi.exists() && fi.isFile() && fi.isExecutable();
}
}  // namespace

QString executableFolder() {
    // Qt needs an application object for this path; before one exists, the link in /proc is read
    // instead.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

void setResourcesFolder(const QString& folder) {
    QMutexLocker l(&gLock);
    gResources = folder;
}

void setToolsFolder(const QString& folder) {
    QMutexLocker l(&gLock);
    gTools = folder;
}

QString resourcesFolder() {
    {
        QMutexLocker l(&gLock);
        if (!gResources.isEmpty()) return gResources;
    }
    const QString exe = executableFolder();
    const QString candidates[] = {
        exe + "/resources", exe + "/../resources", exe + "/../share/tonvantara/resources",
        QStringLiteral(TV_BUILD_RESOURCES_DIR), QStringLiteral(TV_SOURCE_RESOURCES_DIR)};
    // The first existing folder wins, and cleaning turns /opt/x/bin/../resources into
    // /opt/x/resources.
    for (const QString& c : candidates)
        if (QFileInfo(c).isDir()) return QDir::cleanPath(c);
    return QString();
}

QString resourcePath(const QString& relative) {
    const QString r = resourcesFolder();
    // Empty means no resource folder was found; the file itself is not checked for existence.
    return r.isEmpty() ? QString() : QDir(r).filePath(relative);
}

QString toolPath(const QString& name) {
    QString first;
    {
        // The lock must end before resourcesFolder is called below, which takes the same
        // non-recursive mutex.
        QMutexLocker l(&gLock);
        first = gTools;
    }
    QStringList folders;
    if (!first.isEmpty()) folders << first;
    folders << executableFolder() << QStringLiteral(TV_BUILD_TOOLS_DIR);
    const QString res = resourcesFolder();
    if (!res.isEmpty()) folders << res;
    for (const QString& f : folders) {
        const QString p = QDir(f).filePath(name);
        // A file of that name without execute permission is passed over, and the search goes on to
        // the next folder.
        if (isExecutableFile(p)) return p;
    }
    return QString();
}

QString applicationSupportFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath() + "/.local/share";
    const QString folder = base + "/Tonvantara";
    // Creates missing parents as well and does no harm when the folder already exists.
    QDir().mkpath(folder);
    return folder;
}

namespace {
QString programName() {
    QString prog = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    if (prog.isEmpty()) prog = QStringLiteral("tonvantara");
    return prog;
}

void toSystemLog(const QString& line) {
    // syslog names the program itself; the line goes as data, never as a
    // format.
    syslog(LOG_USER | LOG_INFO, "%s", line.toLocal8Bit().constData());
}

void toStandardError(const QString& line) {
    const QByteArray text = (programName() + ": " + line).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
}
}  // namespace

bool debugging() {
    // Read once, at the first call; only the exact value 1 turns it on.
    static const bool on = qgetenv("TONVANTARA_DEBUG") == "1";
    return on;
}

void logLine(const QString& line) {
    toSystemLog(line);
    toStandardError(line);
}

void debugLine(const QString& line) {
    toSystemLog(line);
    if (debugging()) toStandardError(line);
}

}  // namespace AppPaths
