// The application's folders and bundled programs.
//
// Resources (presets, ICC profiles, help pages, the exiftool link) live in a
// folder "resources" found beside the executable (or one level up, or in
// share/tonvantara of an installation); a build tree's own resources folder
// is the last resort. Bundled programs (wq_exr2) lie beside the executable,
// in the build tree's bin folder, or in the resources folder.
#pragma once

#include <QString>

namespace AppPaths {

// Folder of the running executable.
QString executableFolder();
// The resources folder; empty when none is found.
QString resourcesFolder();
// Overrides the resources folder (tests, or a packaging that knows better);
// an empty text restores the search.
void setResourcesFolder(const QString& folder);
// Path of a resource inside the resources folder (it may not exist).
QString resourcePath(const QString& relative);
// Path of a bundled program, or empty when none is found.
QString toolPath(const QString& name);
// Overrides the folder searched first for bundled programs.
void setToolsFolder(const QString& folder);
// ~/.local/share/Tonvantara (created on demand).
QString applicationSupportFolder();
// A line the user reads: to the system log (syslog, hence the journal) and
// to standard error, prefixed with the program's name.
void logLine(const QString& line);
// A diagnostic line: to the system log only; standard error shows it too when
// debugging() holds.
void debugLine(const QString& line);
// True when the environment variable TONVANTARA_DEBUG is "1".
bool debugging();

}  // namespace AppPaths
