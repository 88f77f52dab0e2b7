// An exiftool kept running for one run's metadata copy. Starting exiftool
// and compiling its modules for a copy takes most of a second of one core,
// which a run otherwise spends after its result is written, with nothing
// else left to do. The session starts exiftool while the photographs are
// still being processed, has it copy the same source's tags onto a small
// JPEG of its own (which loads what the real copy needs), and then makes
// the real copy with the same arguments: the written file gets the same
// bytes as from a fresh exiftool.
//
// exiftool reads its commands one argument a line. An argument it would
// read differently there (a line break in it, leading white space, a
// leading '#', or empty) is never sent: such a copy is not taken (`copy`
// answers nothing) and the caller runs exiftool the ordinary way.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

#include "ChildProcesses.h"
#include "FileUtils.h"

namespace batchtool {

class ExifToolSession {
  public:
    ExifToolSession() = default;
    ~ExifToolSession();
    ExifToolSession(const ExifToolSession&) = delete;
    ExifToolSession& operator=(const ExifToolSession&) = delete;

    // Has `writeWarmTarget` write a small JPEG in a private temporary
    // folder, starts `tool` and sends it the warm-up copy from `source`
    // onto that file. False, with nothing running, when the file cannot be
    // written, the tool cannot be started, an argument cannot be sent (a
    // source name with '%' included) or the tool takes nothing for the
    // quiet time. A tool that started and ended at once gives true however
    // soon it ended: the first copy finds it gone.
    bool start(const QString& tool, const QString& source, const QStringList& tagArguments,
               const std::function<bool(const QString&)>& writeWarmTarget);
    bool running() const { return process_ != nullptr; }

    // The copy "-overwrite_original -tagsfromfile <source> <tagArguments>
    // <dest>" as FileUtils::runExifToolCopy makes it, and its answer (the
    // status is the one exiftool would exit with). Nothing when the
    // session is not running, an argument cannot be sent, or exiftool
    // stopped before answering (the session is then closed): the caller
    // makes the copy the ordinary way. When exiftool ended while it made
    // this copy or finished its warm-up, `ended` (when given) receives how
    // (Crashed with the signal that ended it; Unanswered when it was quiet
    // past ChildProcesses::quietBound() and was killed): its unfinished
    // copy may still lie beside `dest`.
    std::optional<FileUtils::ExifToolAnswer> copy(const QString& source,
                                                  const QStringList& tagArguments,
                                                  const QString& dest,
                                                  FileUtils::ExifToolAnswer* ended = nullptr);

    // Lets exiftool finish and exit; also done by the destructor.
    void close();

    // Removes the running session's folder and the files it may hold, with
    // calls that are safe in a signal handler: a run ended by a signal
    // leaves no folder behind.
    static void removeFolderAfterSignal();
    // Removes the folders that sessions of runs ended by SIGKILL left in
    // the system's temporary folder (those no living session holds).
    static void removeStaleFolders();

    // True when exiftool reads `argument` on a line of its own unchanged.
    static bool sendable(const QString& argument);

  private:
    // Sends one command (of sendable arguments) within `limit`: Reached
    // once the pipe took it, NotRunning when the tool is gone, else how the
    // wait ended it.
    ChildProcesses::Waited send(const QStringList& arguments,
                                const ChildProcesses::WaitLimit& limit);
    // Reads to the end of command `id`'s answer within `limit`; false when
    // exiftool stopped first or did not answer in time (`*unanswered` is
    // then set; exiftool was killed).
    bool answer(int id, FileUtils::ExifToolAnswer* a, const ChildProcesses::WaitLimit& limit,
                bool* unanswered);
    // Lets the signal handler and the lock go.
    static void forgetFolder();

    std::unique_ptr<QProcess> process_;
    std::unique_ptr<QTemporaryDir> dir_;  // the warm-up's file
    int nextId_ = 1;
    bool warmPending_ = false;
};

}  // namespace batchtool
