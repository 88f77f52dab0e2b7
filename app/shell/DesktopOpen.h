// Handing an address to the desktop: a web page to the browser, a file to
// its viewer, a folder to the file manager. GUI thread.
#pragma once

class QString;
class QUrl;

namespace DesktopOpen {

// Opens `address` with the desktop's program for it. Where the desktop has
// none (no web browser, no PDF viewer; the toolkit says so on standard
// error only), an alert names the address, or the file or folder, so that
// the user can open it by hand. Returns whether it was handed over.
bool openOrTell(const QUrl& address);

// Opens the file `filePath` with `application`, the user's choice: a
// .desktop entry (its Exec line) or a program, started detached with the
// path as one argument, never through a shell. When it cannot start (gone,
// not a program, refused by the system), an alert names the application
// and the file, so that the user can open it by hand. Returns whether it
// started.
bool startWithOrTell(const QString& application, const QString& filePath);

}  // namespace DesktopOpen
