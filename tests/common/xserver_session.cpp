#include "xserver_session.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace tvtest {

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Records a skip on the running test (GTEST_SKIP only returns from a
// function that returns nothing).
void skipFor(const char* tool) {
    GTEST_SKIP() << tool << " missing: scripts/install-deps.sh installs it";
}

}  // namespace

std::string XSession::start(int width, int height) {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import"})
        if (!have_tool(tool)) {
            skipFor(tool);
            return std::string(tool) + " missing";
        }
    // A display of our own: Xvfb picks a free number and writes it. What the
    // server and the window manager say goes to files in the private home:
    // a pipe nobody reads would stop them once full.
    xvfb_.setStandardErrorFile(q(home_ / "xvfb.log"));
    xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                         QString("%1x%2x24").arg(width).arg(height), "-nolisten", "tcp"});
    if (!xvfb_.waitForStarted(tvtest::kWindowWaitMs)) return "Xvfb did not start";
    QElapsedTimer t;
    t.start();
    QByteArray number;
    while (!number.contains('\n') && t.elapsed() < 15000) {
        xvfb_.waitForReadyRead(200);
        number += xvfb_.readAllStandardOutput();
    }
    if (!number.contains('\n')) return "Xvfb gave no display number";
    display_ = ":" + QString::fromLatin1(number.trimmed());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("DISPLAY", display_);
    env_.insert("QT_QPA_PLATFORM", "xcb");
    env_.insert("HOME", q(home_.path()));
    env_.insert("XDG_CONFIG_HOME", q(home_ / "config"));
    env_.insert("XDG_RUNTIME_DIR", q(runtime_.path()));
    // No session bus: a program running elsewhere must not take the files.
    env_.remove("DBUS_SESSION_BUS_ADDRESS");
    chmod(runtime_.path().c_str(), 0700);
    // The window manager is up once it announces itself on the root window.
    // On a loaded machine it may take long, or end before it does (it then
    // gets another start): what it said is in the message when it never
    // came up.
    const QString wmLog = q(home_ / "openbox.log");
    wm_.setProcessEnvironment(env_);
    wm_.setStandardOutputFile(wmLog);
    wm_.setStandardErrorFile(wmLog, QIODevice::Append);
    const auto announced = [&] {
        return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
               std::string::npos;
    };
    // Without an event loop the process's end is noticed by a wait.
    const auto ended = [&] {
        return wm_.state() == QProcess::NotRunning || wm_.waitForFinished(0);
    };
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        if (!ended()) {
            // Running without ever coming up: one that may.
            wm_.kill();
            wm_.waitForFinished(5000);
        }
        wm_.start("openbox", {});
        if (!wm_.waitForStarted(30000)) continue;
        // Ended without coming up: started again by the next round.
        up = waitFor([&] { return announced() || ended(); }, 90000) && announced();
    }
    if (!up) {
        const auto log = read_file(home_ / "openbox.log");
        return "openbox did not come up: " + std::string(log.begin(), log.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screens_ = build_dir() / "screens";
    fs::create_directories(screens_);
    return {};
}

void XSession::stop() {
    for (QProcess* p : {&program_, &wm_, &xvfb_}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) p->kill();
        p->waitForFinished(2000);
    }
}

bool XSession::waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

ToolResult XSession::x(std::vector<std::string> argv) const {
    std::vector<std::string> all = {"env", "DISPLAY=" + display_.toStdString()};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_tool(all);
}

bool XSession::startProgram(const QString& path, const QStringList& args) {
    program_.setProcessEnvironment(env_);
    program_.start(path, args);
    return program_.waitForStarted(tvtest::kWindowWaitMs);
}

QStringList XSession::windows(const std::string& name) const {
    // Searching by name and pid together misses windows that carry both
    // (xdotool 3), so the pid is checked on each window found by name.
    const auto r = x({"xdotool", "search", "--all", "--onlyvisible", "--name", name});
    QStringList ours;
    for (const QString& id : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
        const auto pid = x({"xdotool", "getwindowpid", id.toStdString()});
        if (QString::fromStdString(pid.out).trimmed().toLongLong() == program_.processId())
            ours << id;
    }
    return ours;
}

QString XSession::firstWindow(const std::string& name, int ms) const {
    QString id;
    waitFor(
        [&] {
            int area = 0;
            for (const QString& w : windows(name)) {
                const Geometry g = geometry(w);
                if (g.w * g.h > area) {
                    area = g.w * g.h;
                    id = w;
                }
            }
            return !id.isEmpty();
        },
        ms);
    return id;
}

Geometry XSession::settled(const QString& id) const {
    Geometry last = geometry(id);
    waitFor(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Geometry now = geometry(id);
            const bool same = now.framed && last.framed && now.x == last.x && now.y == last.y &&
                              now.w == last.w && now.h == last.h;
            last = now;
            return same;
        },
        kWindowWaitMs);
    return last;
}

Geometry XSession::geometry(const QString& id) const {
    Geometry g;
    const QString out = QString::fromStdString(x({"xwininfo", "-id", id.toStdString()}).out);
    auto field = [&](const char* name) {
        const auto m = QRegularExpression(QString(name) + ":\\s+(-?\\d+)").match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -99999;
    };
    g.x = field("Absolute upper-left X");
    g.y = field("Absolute upper-left Y");
    g.w = field("Width");
    g.h = field("Height");
    // The window manager's frame around it: left, right, top, bottom.
    const auto f = x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"});
    const auto m = QRegularExpression("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)")
                       .match(QString::fromStdString(f.out));
    if (m.hasMatch()) {
        g.framed = true;
        g.left = m.captured(1).toInt();
        g.right = m.captured(2).toInt();
        g.top = m.captured(3).toInt();
        g.bottom = m.captured(4).toInt();
    }
    return g;
}

void XSession::screenshot(const std::string& name) const {
    x({"import", "-window", "root", (screens_ / (screenshotPrefix_ + name + ".png")).string()});
}

void XSession::key(const std::string& keys, const QString& window) const {
    if (window.isEmpty())
        x({"xdotool", "key", "--clearmodifiers", keys});
    else
        x({"xdotool", "key", "--clearmodifiers", "--window", window.toStdString(), keys});
    // A key that ends the program leaves xdotool failing on a window that is
    // gone, with the keys still held on the server: the next program started
    // on this display would take them as its own.
    x({"xdotool", "keyup", keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace tvtest
