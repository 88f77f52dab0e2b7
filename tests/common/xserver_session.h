#pragma once
// A real X server for a test of its own: Xvfb on a free display with the
// openbox window manager, a private HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR and no session bus, and the tools (xdotool, xwininfo,
// xprop, import) run on that display. Never the user's display or settings.
#include "test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

// A window on the screen: its client area in root coordinates and the
// window manager's frame around it.
struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool framed = false;  // the window manager has set the frame extents
    QRect frame() const { return QRect(x - left, y - top, w + left + right, h + top + bottom); }
    // Top edge of the title bar; far above the screen while not framed.
    int frameTop() const { return framed ? y - top : -99999; }
};

class XSession {
  public:
    // Screenshots are named <screenshotPrefix><name>.png.
    explicit XSession(std::string screenshotPrefix = {})
        : screenshotPrefix_(std::move(screenshotPrefix)) {}
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession() { stop(); }

    // Starts the server with a screen of width x height and the window
    // manager. Empty when both are up, otherwise what went wrong; with a
    // tool missing the test is marked skipped (see IsSkipped()) instead.
    std::string start(int width, int height);
    // Ends the program, the window manager and the server, in that order.
    void stop();

    // Polls `done` every 100 ms until it holds (true) or `ms` have passed:
    // by default the bound of every wait on a window.
    static bool waitFor(const std::function<bool()>& done, int ms = kWindowWaitMs);
    // Runs a tool on this display.
    ToolResult x(std::vector<std::string> argv) const;
    // Starts `path` as the program under test in this session's environment.
    bool startProgram(const QString& path, const QStringList& args);

    // The visible windows of the program with `name` (a pattern) in their
    // title.
    QStringList windows(const std::string& name) const;
    // The largest of them (Qt keeps small helper windows with the same
    // title), waiting up to `ms` for one to show; empty if none did.
    QString firstWindow(const std::string& name, int ms = kWindowWaitMs) const;
    Geometry geometry(const QString& id) const;
    // The window once the window manager has framed it and nothing moves it
    // any more (the same rectangle twice, half a second apart); a loaded
    // machine gets a generous deadline.
    Geometry settled(const QString& id) const;
    // The whole screen to build/screens/<prefix><name>.png.
    void screenshot(const std::string& name) const;
    // Types `keys` (xdotool's names, "ctrl+q"), to `window` if given.
    void key(const std::string& keys, const QString& window = QString()) const;

    QProcess& program() { return program_; }
    const QProcess& program() const { return program_; }
    const QProcessEnvironment& env() const { return env_; }
    const std::filesystem::path& home() const { return home_.path(); }

  private:
    std::string screenshotPrefix_;
    TempDir home_, runtime_;
    QProcess xvfb_, wm_, program_;
    QString display_;
    QProcessEnvironment env_;
    std::filesystem::path screens_;
};

}  // namespace tvtest
