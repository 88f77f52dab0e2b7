/*
 * Hands an address or a file to another program and, if that fails, shows an alert saying what to
 * open by hand. One function leaves the choice of program to the desktop; the other starts a given
 * application, either through its desktop entry or directly as an executable. Both return false
 * only after the alert has been shown.
 */
#include "DesktopOpen.h"

#include "Alerts.h"
#include "DesktopEntries.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <optional>

namespace DesktopOpen {

namespace {
// Free functions have no QObject::tr, so the translation context is named here.
QString tr(const char* text) {
    return QCoreApplication::translate("DesktopOpen", text);
}
}  // namespace

bool openOrTell(const QUrl& address) {
    if (QDesktopServices::openUrl(address)) return true;
    // The address kind picks the wording: not local means a web page, then a folder, and whatever
    // is left, even a path that does not exist, counts as a file.
    if (!address.isLocalFile())
        Alerts::show(tr("The page could not be opened"),
                     tr("No web browser was found. Open this address in a web browser by "
                        "hand:\n\n%1")
                         .arg(address.toString()),
                     tr("OK"));
    else if (QFileInfo(address.toLocalFile()).isDir())
        Alerts::show(tr("The folder could not be opened"),
                     tr("No file manager was found. Open this folder by hand:\n\n%1")
                         .arg(address.toLocalFile()),
                     tr("OK"));
    else
        Alerts::show(tr("The file could not be opened"),
                     tr("No program to show it was found. Open this file by hand:\n\n%1")
                         .arg(address.toLocalFile()),
                     tr("OK"));
    return false;
}

bool startWithOrTell(const QString& application, const QString& filePath) {
    const std::optional<DesktopEntry> entry = application.endsWith(QLatin1String(".desktop"))
                                                  ? DesktopEntries::read(application)
                                                  : std::nullopt;
    bool started = false;
    // isFile matters in the direct case below too, as folders usually carry the executable
    // permission.
    if (entry && QFileInfo(application).isFile())
        started = DesktopEntries::startWith(application, filePath);
    else if (!entry && QFileInfo(application).isFile() && QFileInfo(application).isExecutable())
        started = QProcess::startDetached(application, {filePath});
    if (started) return true;
    const QString name =
        entry && !entry->name.isEmpty() ? entry->name : QFileInfo(application).completeBaseName();
    // Both paths go into one arg() call, which fills the places in a single pass, so a "%2" inside
    // the first path is not replaced.
    Alerts::show(
        tr("“%1” could not be started").arg(name),
        tr("The saved image was not opened with %1. Open this file with it by hand:"
           "\n\n%2")
            .arg(QDir::toNativeSeparators(application), QDir::toNativeSeparators(filePath)),
        tr("OK"));
    return false;
}

}  // namespace DesktopOpen
