// The applications installed for the user: the `.desktop` entries of the
// XDG application folders, as far as the save panel needs them (which
// applications open a saved image kind, and how to start one with a file).
//
// Conventions:
//  - Only the [Desktop Entry] group is read; keys with a locale suffix
//    ("Name[de]") are ignored, so names are the untranslated ones.
//  - Starting an entry never goes through a shell: its Exec line is split
//    into an argument list as the Desktop Entry rules quote it, and the
//    file path is one argument whatever characters it holds.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct DesktopEntry {
    QString path;  // the .desktop file
    QString name;  // Name
    QString exec;  // Exec
    QStringList mimeTypes;
    bool hidden = false;
};

namespace DesktopEntries {

// The entry of a `.desktop` file; nothing when it cannot be read or has no
// [Desktop Entry] group.
std::optional<DesktopEntry> read(const QString& path);
// The XDG application folders, the user's first ($XDG_DATA_HOME, else
// ~/.local/share, then each of $XDG_DATA_DIRS, else /usr/local/share and
// /usr/share, each followed by "/applications").
QStringList applicationFolders();
// The entries directly in `folders` that have an Exec line, are not Hidden
// and whose MimeType holds one of `mimeTypes`, in folder order and by file
// name inside a folder; an entry name met twice is taken from the first
// folder (as the XDG rules shadow it).
QList<DesktopEntry> entriesFor(const QStringList& mimeTypes, const QStringList& folders);
// The program and arguments that open `filePath` with the entry: the Exec
// line split into arguments, %f %F %u %U replaced by the path as one
// argument, %% by %, every other field code dropped; the path is appended
// when the line names no file code. Empty when the line holds no program.
QStringList commandFor(const DesktopEntry& entry, const QString& filePath);
// Starts `filePath` with the entry detached from this process; true when
// the program started.
bool startWith(const QString& desktopFile, const QString& filePath);

}  // namespace DesktopEntries
