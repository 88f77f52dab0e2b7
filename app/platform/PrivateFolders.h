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

#include <signal.h>

#include <vector>

namespace PrivateFolders {

// The signals whose default action ends the process and that a program
// catches to remove what it leaves (besides the faults): its steps that
// must not be cut block them, and its handler blocks them while it runs.
const std::vector<int>& endingSignals();
// Empties the folder open as `dirFd` of its plain files and removes it when
// `name` in `parentFd` still leads to it; system calls only, for a signal
// handler.
void removeFolderAfterSignal(int parentFd, const char* name, int dirFd);
// Removes the folders in `parentFd` that processes which were killed left:
// those named exactly as this program names them (`prefix`, anything, "-"
// and six letters or digits, `suffix`), that belong to this user, carry the
// mark lockFolder() leaves in them and whose lock no living process holds.
// A user's own folder of a like name is never touched.
void removeStaleFolders(int parentFd, const char* prefix, const char* suffix);
// Takes the lock on a folder this process made, open as `dirFd`, for as
// long as it stays open, and marks the folder as this program's (an empty
// file of its own in it): removeStaleFolders() takes no folder without the
// mark. True also where the file system keeps no locks (the folder then
// goes unlocked, and removeStaleFolders() never takes it); false, errno
// set, when the mark cannot be made.
bool lockFolder(int dirFd);
// The name of that mark in the folder.
inline constexpr char kOwnMark[] = ".tonvantara";

// A step that makes a folder a signal's clean-up removes, or forgets one
// before it is removed (or starts or ends a tool the clean-up stops), would
// be missed by a clean-up that ran in its middle. Such a step runs as long
// as an object of this class lives: with the ending signals blocked on its
// thread, and the clean-up, on another thread, waits for it (endSteps()).
// Once the end has begun no step begins: the thread that would begin one
// only waits for the signal to end the process.
class UnsignalledStep {
  public:
    UnsignalledStep();
    ~UnsignalledStep();
    UnsignalledStep(const UnsignalledStep&) = delete;
    UnsignalledStep& operator=(const UnsignalledStep&) = delete;

  private:
    sigset_t old_;
};

// Begins the end by a signal: no step begins any more, and the steps under
// way on other threads are waited for (at most five seconds, should this
// very thread be inside one after a fault). Every clean-up of a signal
// handler calls it before it looks at what there is to remove; calls after
// the first waited-out one return at once. Signal-safe.
void endSteps();

// ---- the instance folder ----

// The name every instance folder starts with.
inline constexpr char kInstancePrefix[] = "tv-instance-";

// Removes the instance folders in `parent` (the system temporary folder when
// empty) of instances that no longer run, with the unfinished saves they
// noted (Replacement folders beside their destinations), then makes and
// locks this instance's folder there. Its path, or empty when none could be
// made (the temporary files then go to the temporary folder itself).
QString makeInstanceFolder(const QString& parent = QString());
// This instance's folder; empty before makeInstanceFolder() or after
// removeInstanceFolder().
QString instanceFolder();
// Removes the instance folder with all in it (the program's end).
void removeInstanceFolder();

// Removes the instance folder and every living Replacement folder; only
// calls that are safe in a signal handler. The program's handler of the
// ending signals calls it before the signal ends the program.
void removeAllAfterSignal();

// ---- replacing a file ----

// A new file for `dest`, written into a private folder beside it and
// renamed over `dest` by commit(), so that `dest` only ever holds the old
// file whole or the new one whole. The folder goes with the object, with
// removeAllAfterSignal() when a signal ends the program, and else with the
// next instance or batch run that saves into that folder or (for an
// instance killed by SIGKILL) the next start.
//
// A `dest` that is a symbolic link stays one: the file at the end of its
// links is the one replaced (as QSaveFile does). A link that leads nowhere
// is refused (ENOENT), as is one that leads round in a loop (ELOOP).
class Replacement {
  public:
    explicit Replacement(const QString& dest);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // False, with error() the system's reason, when the folder could not be
    // made.
    bool ok() const { return dirFd_ >= 0; }
    int error() const { return error_; }
    // Where the writer puts the new file: in the private folder, under the
    // destination's own name (tools that choose a format by the extension
    // see it).
    const QString& path() const { return path_; }
    // The file that commit() replaces: `dest`, or the file its links lead
    // to. What changes the saved file afterwards changes it here, so that a
    // link stays a link.
    const QString& target() const { return target_; }
    // Gives the written file `mode` (unless it is negative) and renames it
    // over the destination. A file system that keeps no file modes (FAT,
    // shares through FUSE) refuses the mode: that is no failure, the file
    // keeps the mode the file system gives. False, with error() set, when
    // the written file is missing or the rename fails: the destination is
    // then as it was.
    bool commit(int mode = -1);

  private:
    void drop();
    QString dest_, target_, path_;
    QByteArray dirName_, fileName_, destName_;
    int parentFd_ = -1, dirFd_ = -1, slot_ = -1;
    int error_ = 0;
};

// The system's reason why a file in `folder` could not be written: `seen`
// (errno after the failed write) when it is a reason a file system gives,
// else what the folder's file system says now (full: ENOSPC, mounted
// read-only: EROFS), else 0 (unknown: a writer's own failure, or a tool's).
int savingCause(int seen, const QString& folder);

}  // namespace PrivateFolders
