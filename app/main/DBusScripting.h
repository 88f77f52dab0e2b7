// Scripting over the D-Bus session bus: the object /Tonvantara with the
// interface "com.kelvory.Tonvantara.Scripting" on the service
// "com.kelvory.Tonvantara":
//   property "method" (read and write): the scriptable key of the
//     application delegate;
//   save(path) -> int: saves the current document at `path` (the save
//     command of the document; its result, positive on success, 0 when
//     there is no document or the path is not absolute).
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class AppDelegate;
class Document;

class DBusScripting : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.kelvory.Tonvantara.Scripting")
    Q_PROPERTY(QString method READ method WRITE setMethod)
  public:
    static constexpr const char* kService = "com.kelvory.Tonvantara";
    static constexpr const char* kPath = "/Tonvantara";

    explicit DBusScripting(AppDelegate* delegate, QObject* parent = nullptr);
    // Registers the object and the service on the session bus; false when
    // there is no bus or the service name is taken.
    bool registerOnSessionBus();

    QString method() const;
    void setMethod(const QString& m);

    // What saves a document for the save command (the document subsystem
    // installs its own; the default writes the document's 8/16-bit image).
    void setSaveCommand(std::function<int(Document*, const QString&)> save) {
        save_ = std::move(save);
    }

  public slots:
    int save(const QString& path);

  private:
    AppDelegate* delegate_;
    std::function<int(Document*, const QString&)> save_;
};
