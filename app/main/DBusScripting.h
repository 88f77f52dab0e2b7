// Scripting over the D-Bus session bus: the object /Tonvantara with the
// interface "com.kelvory.Tonvantara.Scripting" on the service
// "com.kelvory.Tonvantara":
//   property "method" (read and write): the scriptable key of the
//     application delegate;
//   open(paths) -> int: opens the files as the system's open request does
//     (one file as a document, several through the usual routing), and
//     brings the program's windows to the front. Only absolute paths of
//     existing files are taken. A caller on the bus is answered once the
//     opening has decided: 1 when a single file opened as a document, 0
//     when it was refused (or no path named a file: only the windows come
//     front; with no path at all, the program started again without files,
//     the workflow shortcuts window comes back in front, see
//     AppDelegate::reopenApplication), the number of files when the routing
//     took several, 0 when it
//     did not. A raw photograph is answered when its conversion, which runs in
//     the background, has ended (1 converted, 0 refused); a file that waits
//     for a modal window to close is answered 1 at once. When the opening asks
//     the user something first (the "Several files" question, a dialog), the
//     caller is answered just before that question shows, with the number of
//     files handed to the opening: the caller never waits on the user. The
//     notices the opening gives (why a file is refused) are shown after the
//     answer, so the caller never waits on a notice either. Called in-process,
//     it answers at once with the number of files it will open.
//     A second start of the program hands its files over this way, and ends:
//     with an error when the running program gave no answer in time, never as
//     a second program beside it. A caller that waited for its answer and is
//     no longer on the bus when the program gets to the request (it gave up: a
//     second start that said the files were not opened) is not served: its
//     files are not opened, so that the user who starts again does not get
//     them twice.
//   save(path) -> int: saves the current document's image at `path` (the
//     document whose window is in front, as for the menus and the workflow
//     shortcuts: DocumentController::currentDocument; with every document
//     window minimised, the first document, whose window then comes back
//     to the front before anything is written), in
//     the format its extension names (any case) among those the Save panel
//     offers for the document: "tif" or "jpg" for an 8- or 16-bit image,
//     "hdr" (Radiance), "exr" (OpenEXR) or "tif" (32-bit floating point)
//     for an HDR image.
//     A file already at `path` is replaced whole (never half-written) and
//     keeps its permission bits, and its owner and group where the caller
//     may set them; one the caller may not write is left alone, as every
//     save of the program decides it (the superuser may write a file
//     without write bits). The caller's rights are this program's (the
//     session bus is the user's own); a folder without any write permission
//     bit counts as read-only even for the superuser. Answers (each refusal
//     is also logged):
//       > 0  written (the image's height in pixels);
//        -1  the file at `path` is read-only or is not a regular file, or
//            memory ran out;
//        -2  the TIFF header cannot be written;
//        -3  a TIFF row cannot be written, or the JPEG cannot be encoded or
//            completed;
//       -12  the TIFF directory cannot be written or the file cannot be
//            completed (for instance the disk is full);
//       -13  the Radiance file cannot be written;
//       -14  the OpenEXR file cannot be written (the converter failed);
//       -20  nothing to save: no current document, or it has no image;
//       -21  the path is empty or relative;
//       -22  the extension is not one of the document's formats above;
//       -23  the folder does not exist;
//       -24  the folder's path is not a folder;
//       -25  the folder is read-only.
//     A refusal's log line names the system's reason where there is one
//     ("No space left on device", "Read-only file system", "Permission
//     denied" for a read-only file or folder). A `path` that is a symbolic
//     link stays one: the file it leads to is replaced; a link that leads
//     nowhere or round in a loop answers -1.
//     The new file is written in a private folder beside the old one
//     (".<name>-XXXXXX.tvpart"), which goes with the save whatever its end,
//     and with the next start when a kill ended the program meanwhile. A
//     file system without file modes (FAT) keeps the modes it gives.
#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class AppDelegate;
class Document;

class DBusScripting : public QObject, protected QDBusContext {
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
    // When the program already runs on the session bus, hands it `files`
    // (absolute paths) through its open call: Taken when it answered,
    // NoAnswer when it runs but gave no answer within `timeoutMs`,
    // NoneRunning when no program holds the service. It waits `timeoutMs`
    // at most in all, needs no display (nor an application object beyond
    // QCoreApplication) and talks over a connection of its own, which it
    // leaves on return: a program that gets to the request after that
    // finds its caller gone and opens nothing.
    enum class HandOver { NoneRunning, Taken, NoAnswer };
    static HandOver handOverToRunningInstance(const QStringList& files,
                                              int timeoutMs = kHandOverTimeoutMs);
    static constexpr int kHandOverTimeoutMs = 60 * 1000;

    QString method() const;
    void setMethod(const QString& m);

    // What saves a document for the save command (the document subsystem
    // installs its own; the default writes the document's 8/16-bit image).
    void setSaveCommand(std::function<int(Document*, const QString&)> save) {
        save_ = std::move(save);
    }

    // The answers of save (see above).
    static constexpr int kCannotWrite = -1;
    static constexpr int kRadianceFailed = -13;
    static constexpr int kExrFailed = -14;
    static constexpr int kNothingToSave = -20;
    static constexpr int kNotAbsolute = -21;
    static constexpr int kWrongExtension = -22;
    static constexpr int kNoFolder = -23;
    static constexpr int kNotAFolder = -24;
    static constexpr int kFolderReadOnly = -25;

  public slots:
    int open(const QStringList& paths);
    int save(const QString& path);

  private:
    int saveAnswer(const QString& path);
    // Why the last save was refused (an errno value), 0 when unknown.
    int cause_ = 0;
    // The program's own words for a refusal (else the system's for cause_).
    QString reason_;

    AppDelegate* delegate_;
    std::function<int(Document*, const QString&)> save_;
};
