// Scripting over the D-Bus session bus: the object /Tonvantara with the
// interface "com.kelvory.Tonvantara.Scripting" on the service
// "com.kelvory.Tonvantara":
//   property "method" (read and write): the scriptable key of the
//     application delegate;
//   save(path) -> int: saves the current document's image at `path`, a
//     TIFF or a JPEG by the name's extension ("tif" or "jpg", any case).
//     A file already at `path` is replaced whole (never half-written) and
//     keeps its permission bits; one the caller may not write is left
//     alone. The caller's rights are this program's (the session bus is
//     the user's own); a file or folder without any write permission bit
//     counts as read-only even for the superuser. Answers:
//       > 0  written (the image's height in pixels);
//         0  nothing to save (no current document, or it has no 8- or
//            16-bit image), an empty or relative path, or an extension
//            other than "tif" and "jpg";
//        -1  the file cannot be written there: the folder is missing or
//            read-only, the file at `path` is read-only or is not a
//            regular file, or memory ran out;
//        -2  the TIFF header cannot be written;
//        -3  a TIFF row cannot be written, or the JPEG cannot be encoded or
//            completed;
//       -12  the TIFF directory cannot be written or the file cannot be
//            completed (for instance the disk is full).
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

    // The answer for a path that cannot be written (see save).
    static constexpr int kCannotWrite = -1;

  public slots:
    int save(const QString& path);

  private:
    AppDelegate* delegate_;
    std::function<int(Document*, const QString&)> save_;
};
