#include "DBusScripting.h"

#include "AppDelegate.h"
#include "Document.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"

#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

DBusScripting::DBusScripting(AppDelegate* delegate, QObject* parent)
    : QObject(parent), delegate_(delegate) {
    save_ = [](Document* document, const QString& path) {
        auto* doc = qobject_cast<MyDocument*>(document);
        if (!doc || !doc->imageDataLDR()) return 0;
        return FileUtilsHandBack::saveProcessedImage(*doc->imageDataLDR(), path, doc,
                                                     QVariantMap());
    };
}

bool DBusScripting::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(kPath, this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties))
        return false;
    return bus.registerService(kService);
}

QString DBusScripting::method() const {
    return delegate_->method();
}

void DBusScripting::setMethod(const QString& m) {
    delegate_->setMethod(m);
}

namespace {

// Whether this program may change `path` whose status is `st`: the system
// says so, and at least somebody has a write permission bit (a file or
// folder without any is read-only, also for the superuser).
bool writable(const QByteArray& path, const struct stat& st) {
    return access(path.constData(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

}  // namespace

int DBusScripting::save(const QString& path) {
    // Only a full path: a relative one would land wherever the program
    // happened to start.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) return 0;
    Document* doc = DocumentController::sharedDocumentController().currentDocument();
    if (!doc || !save_) return 0;

    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    struct stat st {};
    if (stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || !writable(folder, st))
        return kCannotWrite;
    const QByteArray target = QFile::encodeName(path);
    if (stat(target.constData(), &st) != 0) return save_(doc, path);
    if (!S_ISREG(st.st_mode) || !writable(target, st)) return kCannotWrite;

    // The writers give a new file the default mode. Write under a hidden
    // name beside the file, give it the old file's permissions, and only
    // then put it in the old one's place: the file never shows other
    // permissions, nor half an image.
    const QByteArray suffix =
        info.suffix().isEmpty() ? QByteArray() : "." + QFile::encodeName(info.suffix());
    QByteArray temp =
        folder + "/." + QFile::encodeName(info.completeBaseName()).left(200) + ".XXXXXX" + suffix;
    const int fd = mkstemps(temp.data(), int(suffix.size()));
    if (fd < 0) return kCannotWrite;
    ::close(fd);
    const int result = save_(doc, QFile::decodeName(temp));
    if (result <= 0) {
        unlink(temp.constData());
        return result;
    }
    if (chmod(temp.constData(), st.st_mode & 0777) != 0 ||
        rename(temp.constData(), target.constData()) != 0) {
        unlink(temp.constData());
        return kCannotWrite;
    }
    return result;
}
