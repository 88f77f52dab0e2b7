// Private folders of a running process: folders of mode 0700 that only this
// process adds to, locked with flock() while it lives, removed when it ends
// (a signal handler can remove them: system calls only), and removed by a
// later process when a SIGKILL ended this one (the lock is then free).
//
// Two kinds here, besides the primitives the batch shares:
//  - the instance folder: one per running windowed program in the system's
//    temporary folder ("tv-instance-XXXXXX"), where every temporary file of
//    the instance goes (TempFiles::systemFolder() names it once made);
//  - a Replacement: a folder beside a file about to be saved
//    (".<name>-XXXXXX.tvpart", the name the batch's unfinished results use,
//    so that either program removes what the other left), where the new file
//    is written whole before it is renamed over the destination.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "wq_replace.h"

namespace PrivateFolders {

// The primitives are the engine's (wq_replace.h), one copy for the engine's
// writers, the program's saves and the batch's results; named here as the
// program's code has always called them.

// The signals whose default action ends the process and that a program
// catches to remove what it leaves (besides the faults).
const std::vector<int>& endingSignals();
// Empties the folder open as `dirFd` of its plain files and removes it when
// `name` in `parentFd` still leads to it; system calls only, for a signal
// handler.
void removeFolderAfterSignal(int parentFd, const char* name, int dirFd);
// Removes the folders in `parentFd` that processes which were killed left
// (see tv::for_each_stale_folder). A user's own folder of a like name
// keeps what it holds.
void removeStaleFolders(int parentFd, const char* prefix, const char* suffix);
// Takes the lock on a folder this process made and marks it as this
// program's (tv::lock_folder).
bool lockFolder(int dirFd);
// The name of that mark in the folder.
inline constexpr const char* kOwnMark = tv::kOwnMark;

// A step a signal's clean-up must not cut (tv::UnsignalledStep).
using UnsignalledStep = tv::UnsignalledStep;
// Begins the end by a signal (tv::end_steps). Signal-safe.
void endSteps();

// ---- the instance folder ----

// The name every instance folder starts with.
inline constexpr char kInstancePrefix[] = "tv-instance-";

// Removes the instance folders in `parent` (the system temporary folder when
// empty) of instances that no longer run, whole (with the folders their
// tools made in them), and the private folders they noted beside the
// user's files (unfinished saves and batch results), then makes and locks
// this instance's folder there. Its path, or empty when none could be
// made (the temporary files then go to the temporary folder itself).
QString makeInstanceFolder(const QString& parent = QString());
// This instance's folder; empty before makeInstanceFolder() or after
// removeInstanceFolder().
QString instanceFolder();
// Removes the instance folder with all in it, its folders too (the
// program's end).
void removeInstanceFolder();

// Removes the instance folder and every living private folder (of a
// Replacement, an engine's replacing write or a batch result); only calls
// that are safe in a signal handler. The handlers of the ending signals of
// the program and of batchrunner call it before the signal ends them; a
// second call, maybe on another thread, waits for the first one's removal.
void removeAllAfterSignal();

// ---- a host's export folder ----

// How the end of a host's export folder went.
enum class HostFolderEnd {
    Removed,  // the host's photographs and the folder went
    Kept,     // the folder stays on purpose: it holds what the host did not put there, or
              // is a link, a mount point or another folder than the photographs' own
    Gone,     // the folder was gone already: nothing to do, no failure
    Failed,   // a removal failed
    InUse,    // a document still uses photographs of the folder: nothing was removed
    NotUsed,  // no use of a host's export folder was ended
};

// Removes from `folder`, the folder a host exported photographs into (its
// identity `folderId`), the photographs it exported, `photographs` by
// their identity, then the folder once it is empty (tv::remove_host_files):
// never through a link, never into a folder mounted inside it, never a
// file the host did not put there (a result, a user's file, another file
// at a photograph's name). `log` receives one line: the removal, what kept
// the folder and why, or the failure with its reason; none for a folder
// that was gone already.
HostFolderEnd removeHostExportFolder(const QString& folder, const tv::FileIdentity& folderId,
                                     const std::vector<tv::FileIdentity>& photographs,
                                     const std::function<void(const QString&)>& log);

// ---- replacing a file ----

// A new file for `dest`, written into a private folder beside it and
// renamed over `dest` by commit(), so that `dest` only ever holds the old
// file whole or the new one whole: the engine's replacing write
// (tv::ReplacingFile, whose rules it keeps: links written through, another
// user's link in a sticky folder open to all refused, a folder, device,
// FIFO or socket refused, a file the saver may not write refused, the old
// file's permissions and owner kept), for writers that make the file
// themselves. The folder goes with the object, with removeAllAfterSignal()
// when a signal ends the program, and else with the next instance or batch
// run that saves into that folder or (for an instance killed by SIGKILL)
// the next start.
class Replacement {
  public:
    explicit Replacement(const QString& dest);
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // False, with error() the system's reason and reason() its words, when
    // the destination is refused or the folder could not be made.
    bool ok() const { return file_.ok(); }
    int error() const { return file_.error(); }
    QString reason() const;
    // Where the writer puts the new file: in the private folder, under the
    // destination's own name (tools that choose a format by the extension
    // see it).
    const QString& path() const { return path_; }
    // The file that commit() replaces: `dest`, or the file its links lead
    // to. What changes the saved file afterwards changes it here, so that a
    // link stays a link.
    const QString& target() const { return target_; }
    // Gives the written file what the user set on the file it replaces
    // (its permissions and access list, and its owner and group where the
    // saver may) and
    // renames it over the destination. A file system that keeps no file
    // modes refuses them: that is no failure. False, with error() set, when
    // the written file is missing, the destination is no longer writable to
    // the saver or the rename fails: the destination is then as it was.
    bool commit();

  private:
    tv::ReplacingFile file_;
    QString path_, target_;
};

// The system's reason why a file in `folder` could not be written: `seen`
// (errno after the failed write) when it is a reason a file system gives,
// else what the folder's file system says now (full: ENOSPC, mounted
// read-only: EROFS), else 0 (unknown: a writer's own failure, or a tool's).
int savingCause(int seen, const QString& folder);

}  // namespace PrivateFolders
