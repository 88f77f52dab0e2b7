// Temporary files, always created exclusively (O_CREAT | O_EXCL, mode 0600)
// so that no other user can plant or read them, and never at a name that
// already exists. Whoever creates a temporary file deletes it.
#pragma once

#include <QString>

namespace TempFiles {

// The folder for working files: the folder named by the user default
// "FolderTemporaryFiles" when it exists, else systemFolder().
QString workFolder();
// The running instance's private folder in the system temporary folder
// (PrivateFolders::makeInstanceFolder(): removed when the program ends, or
// by the next start after a kill), else the system temporary folder itself.
// Ignores "FolderTemporaryFiles".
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
