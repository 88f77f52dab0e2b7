// Replacing a file the user named, and the private folders it is written in:
// the one replacing write of the project. The engine's writers (TIFF, JPEG,
// Radiance, DNG, settings files) and the application's saves (through
// PrivateFolders::Replacement) and the batch's unfinished results all go
// through here. System calls only, no toolkit.
//
// A new file for a destination is written into a private folder beside the
// file it replaces (".<name>-XXXXXX.tvpart", mode 0700, locked and marked
// as this program's) and renamed over it once whole, so that the
// destination only ever holds the old file whole or the new one whole:
//  - a destination that is a symbolic link stays one: the file at the end of
//    its links is replaced. A link that leads nowhere is refused (ENOENT), as
//    is one that leads round in a loop (ELOOP), and a link in a folder every
//    user may write to and whose sticky bit is set (/tmp) is followed only
//    when it belongs to the saving user or to the folder's owner (EACCES
//    otherwise), the rule of the kernel's fs.protected_symlinks: another
//    user's link there never chooses what a save writes, whether it stands
//    at the file's name or for a folder anywhere on the path;
//  - a destination that is a folder, a device, a FIFO or a socket is refused
//    before anything is written;
//  - the new file keeps what the user set on the file it replaces: its
//    permissions (not set-id bits), its access list (POSIX ACL), and its
//    owner and group where the saver may set them (the superuser any owner,
//    another user a group it belongs to; a group not kept gets no more than
//    all other users had). A list the new file cannot take (a file system
//    without lists, a saver who may not set one) leaves the owning group
//    the rights of the list's group entry, never the mask's: no one reads
//    the new file who could not read the old one. They are set while the
//    new file is still in the private folder. A file the saver may not
//    write (as the system decides it for the saver's effective ids: a
//    read-only file of the user's own is refused, the superuser may write
//    one) is refused (EACCES) before anything is written, as a write into
//    it would be. A new file gets the mode a new file gets (0666 less the
//    umask). Another name of the old file (a hard link) keeps the old
//    content: the new file is a new file;
//  - the folder goes with the object; when a signal ends the program, its
//    handler removes every living folder (remove_live_folders_after_signal);
//    after a SIGKILL, the next private folder made in the same folder does
//    (remove_stale_folders), and the windowed program's next start, which
//    noted the folder (set_private_folder_note).
//
// Errors are errno values; reason() gives the words a log line or an alert
// shows (the system's, or the program's own for its own refusals).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tv {

// ---- steps a signal's clean-up must not cut ----

// The signals whose default action ends the process and that a program
// catches to remove what it leaves (besides the faults): its steps that
// must not be cut block them, and its handler blocks them while it runs.
const std::vector<int>& ending_signals();

// A step that makes a folder a signal's clean-up removes, or forgets one
// before it is removed (or starts or ends a tool the clean-up stops), would
// be missed by a clean-up that ran in its middle. Such a step runs as long
// as an object of this class lives: with the ending signals blocked on its
// thread, and the clean-up, on another thread, waits for it (end_steps()).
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
// very thread be inside one after a fault). Calls after the first waited-out
// one return at once. Signal-safe.
void end_steps();

// ---- private folders ----

// The mark lock_folder() leaves in a folder of this program's.
inline constexpr char kOwnMark[] = ".tonvantara";
// How the private folders beside saved files end.
inline constexpr char kPartSuffix[] = ".tvpart";

// Empties the folder open as `dirFd` of its plain files and removes it when
// `name` in `parentFd` still leads to it; system calls only, for a signal
// handler.
void remove_folder_after_signal(int parentFd, const char* name, int dirFd);
// As remove_folder_after_signal, for a folder of the program's own that
// may hold folders (an instance folder, where tools make theirs): all it
// holds goes, its folders with all they hold (never through a link, nor
// into a mount point of any kind: another file system, or a folder bound
// there from elsewhere, which stays with the folders that hold it), and its
// mark (kOwnMark) last, once nothing else is left, so that a removal cut
// short or refused leaves it marked, for the next start to take again.
// System calls only, for a signal handler.
void remove_tree_after_signal(int parentFd, const char* name, int dirFd);
// Calls `remove(name, fd)` for every folder in `parentFd` that a killed
// process of this program left, open and locked: named exactly as this
// program names them (`prefix`, anything, "-" and six letters or digits,
// `suffix`), belonging to this user, carrying the mark lock_folder() leaves
// and with a lock no living process holds. This process's own living
// private folders are passed over without asking for their locks. Such a
// folder without the mark, left by a maker killed before it marked it, is
// removed only while empty (a user's own folder of a like name keeps what
// it holds) and only once its change time is five minutes old, far longer
// than a living maker takes to mark its folder (see make_locked_folder).
void for_each_stale_folder(int parentFd, const char* prefix, const char* suffix,
                           const std::function<void(const char* name, int fd)>& remove);
// Removes those folders with all their plain files.
void remove_stale_folders(int parentFd, const char* prefix, const char* suffix);
// Takes the lock on a folder this process made, open as `dirFd`, for as
// long as it stays open, and marks the folder as this program's. True also
// where the file system keeps no locks; false, errno set, when the mark
// cannot be made.
bool lock_folder(int dirFd);

// A folder as plain values for a signal handler. 0 free, 1 live, 2 being
// removed by the handler, 3 reserved.
struct FolderSlot {
    std::atomic<int> state{0};
    int parentFd = -1, dirFd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    char name[NAME_MAX + 1] = {};
};

// Makes, opens and locks a new folder `head` + 6 letters or digits + `tail`
// in `parentFd` and notes it in `slot` (live). No lock but the new folder's
// own is taken, so a folder held locked by this very process (a tool's
// folder, an instance folder) takes private folders without a wait. A
// clean-up leaves the folder alone until it is marked, unless its maker is
// held for minutes first: a folder taken so is no failure, another is
// made. Its descriptor (and name in *made), or -1 with errno set.
int make_locked_folder(int parentFd, const std::string& head, const std::string& tail,
                       std::string* made, FolderSlot* slot);

// A private folder beside the files of the folder open as `parentFd`
// (".<root>-XXXXXX.tvpart"), noted for the signal's clean-up while it lives.
// `parentFd` stays the caller's; it must outlive the folder.
class PrivateFolder {
  public:
    PrivateFolder() = default;
    ~PrivateFolder() { drop(); }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // First removes what killed processes left in `parentFd`, then makes the
    // folder. 0, or the system's reason. `root` is cut to 100 bytes, never
    // inside a character.
    int make(int parentFd, const std::string& root);
    // The folder's descriptor (-1 when none), its name in the parent.
    int fd() const { return dirFd_; }
    const std::string& name() const { return name_; }
    // Empties and removes the folder (what a rename took out stays out).
    void drop();

  private:
    int parentFd_ = -1, dirFd_ = -1, slot_ = -1;
    std::string name_;
};

// Empties and removes every living PrivateFolder; only calls that are safe
// in a signal handler. Callers run end_steps() first.
void remove_live_folders_after_signal();

// Called, when set, with the folder (its real path) a PrivateFolder is
// about to be made in, before it is, whatever makes it (a replacing write, a
// batch result): the windowed program notes it, so that its next start
// finds what a SIGKILL left there. Called on the maker's thread.
void set_private_folder_note(void (*note)(const char* folder));

// ---- a host's export folder ----

// A file as the system knows it, whatever names lead to it: its device and
// inode, and its birth time, since a file system gives a removed file's
// inode to the next file made (0 where the file system keeps none).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t bornSec = 0;
    uint32_t bornNsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` leads to (its links followed); false,
// errno set, when there is none.
bool file_identity(const std::string& path, FileIdentity* id);

// What a host's folder still holds after remove_host_files.
struct HeldEntry {
    std::string name;
    bool mountPoint = false;  // something mounted there, never entered
};

// Removes from the folder `path`, one a host made (an export folder), the
// files of `files`, those the host put there, then the folder itself once
// it is empty. Only the folder's own entries are looked at, none is ever
// entered: an entry goes when it is a regular file (never a link, so a
// link's target stays), is one of `files` by its identity (a name that
// now leads to another file stays) and is no mount point. The folder must
// still be `folder`: a link of that name, a folder mounted at it or
// another folder put in its place is left as it is. 0 when the folder is
// gone; else why not, with *removed the files that went:
//  - ENOENT: the folder was gone already; nothing was done;
//  - ELOOP: `path` is a symbolic link; nothing was removed;
//  - EBUSY: the folder is a mount point; nothing was removed;
//  - ESTALE: `path` leads to another folder (or file); nothing was removed;
//  - ENOTEMPTY: the folder stays with what else it holds (*held: mount
//    points first, then by name);
//  - the system's reason otherwise, *held naming the file whose removal
//    failed (empty: the folder's own removal).
int remove_host_files(const std::string& path, const FileIdentity& folder,
                      const std::vector<FileIdentity>& files, std::vector<HeldEntry>* held,
                      int* removed);

// ---- replacing a file ----

// The file a save onto `path` replaces: `path` itself, or the file at the
// end of its symbolic links, walked one name at a time so that every link
// on the way (at the file's name or a folder's, in a chain or alone) is
// checked by the rule above before it is followed. 0 with *folderFd (open
// with O_PATH, the caller's to close) the folder that holds it and *name
// its name there (".", ".." or empty when `path` names a folder); or the
// reason (ENOENT, ENOTDIR, ELOOP, EACCES, ENAMETOOLONG); *why then holds the
// program's own words for a refusal of its own (else it is cleared).
int final_target(const std::string& path, int* folderFd, std::string* name, std::string* why);

// Words for a file that is there but is no regular file ("a device, not a
// file"); null for a regular file or a folder.
const char* not_a_file(mode_t mode);

class ReplacingFile {
  public:
    enum Open { kStream, kNoStream };
    // `dest` as the caller named it. With kStream the new file is created
    // and opened (stream()); with kNoStream the writer creates path() itself.
    explicit ReplacingFile(const char* dest, Open open = kStream);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False, with error() and reason(), when nothing can be written: the
    // destination is refused or its folder takes no private folder.
    bool ok() const { return ok_; }
    int error() const { return error_; }
    std::string reason() const;
    // The open stream (kStream); null when !ok().
    FILE* stream() const { return stream_; }
    // Where the new file is written: in the private folder, under the
    // destination's own name (tools that choose a format by the extension
    // see it).
    const std::string& path() const { return path_; }
    // The file commit() replaces: the destination, or the file its links
    // lead to, from the folder's real path.
    const std::string& target() const { return target_; }
    // Closes the stream, gives the new file what the user set on the file
    // it replaces (see above) and renames it over the target. A file system
    // that keeps no file modes or owners refuses them: that is no failure.
    // False, with error() and errno set to the first failing step's
    // reason, when the stream cannot be flushed or closed, the written file
    // is missing, the target is no longer writable to the saver or the
    // rename fails: the target is then as it was.
    bool commit();

  private:
    void prepare(const char* dest, Open open);
    bool ok_ = false;
    int error_ = 0;
    std::string why_;
    std::string target_, path_, destName_;
    int parentFd_ = -1;
    bool inPlace_ = false;
    PrivateFolder folder_;
    FILE* stream_ = nullptr;
};

}  // namespace tv
