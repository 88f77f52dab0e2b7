#include "DesktopOpen.h"

#include "Alerts.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace DesktopOpen {

namespace {
QString tr(const char* text) {
    return QCoreApplication::translate("DesktopOpen", text);
}
}  // namespace

bool openOrTell(const QUrl& address) {
    if (QDesktopServices::openUrl(address)) return true;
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

}  // namespace DesktopOpen
