// Temporary files, always created exclusively (O_CREAT | O_EXCL, mode 0600)
// so that no other user can plant or read them, and never at a name that
// already exists. Whoever creates a temporary file deletes it.
#pragma once

#include <QString>

namespace TempFiles {

// The folder for working files: the folder named by the user default
// "FolderTemporaryFiles" when it exists, else the system temporary folder.
QString workFolder();
// The system temporary folder (ignores "FolderTemporaryFiles").
QString systemFolder();

// A created, empty file in `folder` whose name starts with `root` followed
// by six random characters (as mkstemp makes them). Returns its path, empty
// on failure.
QString createUnique(const QString& folder, const QString& root);

// A created, empty file in `folder` named `baseName`, or, when that name is
// taken, `baseName` followed by a random non-negative number (no
// separator), drawn again until a free name is found. Returns its path,
// empty on failure.
QString createNamed(const QString& folder, const QString& baseName);

}  // namespace TempFiles
