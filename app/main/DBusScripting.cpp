#include "DBusScripting.h"

#include "AppDelegate.h"
#include "Document.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"

#include <QDBusConnection>
#include <QFileInfo>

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

int DBusScripting::save(const QString& path) {
    // Only a full path: a relative one would land wherever the program
    // happened to start.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) return 0;
    Document* doc = DocumentController::sharedDocumentController().currentDocument();
    if (!doc || !save_) return 0;
    return save_(doc, path);
}
