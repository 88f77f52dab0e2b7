// The real program on a real X server (Xvfb with the openbox window manager),
// driven with xdotool as a user would: the start window opens whole on the
// screen with its menus unfolded, the What's New window ends without
// leaving the program locked, the keys and the menus act afterwards, and a
// document window shows its whole photograph. Screenshots of the screen
// go to build/screens/xserver_*.png.
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;  // the client area, in root coordinates
    int frameTop = 0;                // top edge of the window manager's frame
};

class XServer : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import"})
            if (!tvtest::have_tool(tool))
                GTEST_SKIP() << tool << " missing: scripts/install-deps.sh installs it";
        // A display of our own: Xvfb picks a free number and writes it.
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb_.waitForStarted(10000));
        QElapsedTimer t;
        t.start();
        QByteArray number;
        while (!number.contains('\n') && t.elapsed() < 15000) {
            xvfb_.waitForReadyRead(200);
            number += xvfb_.readAllStandardOutput();
        }
        ASSERT_TRUE(number.contains('\n')) << "Xvfb gave no display number";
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
        wm_.setProcessEnvironment(env_);
        wm_.start("openbox", {});
        ASSERT_TRUE(wm_.waitForStarted(10000));
        // The window manager is up once it announces itself on the root
        // window.
        ASSERT_TRUE(waitFor([&] {
            const auto r = x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return r.out.find("window id") != std::string::npos;
        })) << "openbox did not come up";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screens_ = tvtest::build_dir() / "screens";
        fs::create_directories(screens_);
    }
    void TearDown() override {
        for (QProcess* p : {&program_, &wm_, &xvfb_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
            p->waitForFinished(2000);
        }
    }

    static bool waitFor(const std::function<bool()>& done, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    tvtest::ToolResult x(std::vector<std::string> argv) const {
        std::vector<std::string> all = {"env", "DISPLAY=" + display_.toStdString()};
        all.insert(all.end(), argv.begin(), argv.end());
        return tvtest::run_tool(all);
    }
    // The visible windows of the program with `name` in their title.
    QStringList windows(const std::string& name) const {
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
    // The largest of them (Qt keeps small helper windows with the same
    // title), waiting for one to show.
    QString firstWindow(const std::string& name) const {
        QString id;
        waitFor([&] {
            int area = 0;
            for (const QString& w : windows(name)) {
                const Geometry g = geometry(w);
                if (g.w * g.h > area) {
                    area = g.w * g.h;
                    id = w;
                }
            }
            return !id.isEmpty();
        });
        return id;
    }
    Geometry geometry(const QString& id) const {
        Geometry g;
        const auto r = x({"xwininfo", "-id", id.toStdString()});
        const QString out = QString::fromStdString(r.out);
        auto field = [&](const char* name) {
            const QRegularExpression re(QString(name) + ":\\s+(-?\\d+)");
            const auto m = re.match(out);
            return m.hasMatch() ? m.captured(1).toInt() : -99999;
        };
        g.x = field("Absolute upper-left X");
        g.y = field("Absolute upper-left Y");
        g.w = field("Width");
        g.h = field("Height");
        // The window manager's frame around it: left, right, top, bottom.
        const auto f = x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"});
        const QRegularExpression re("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)");
        const auto m = re.match(QString::fromStdString(f.out));
        g.frameTop = m.hasMatch() ? g.y - m.captured(3).toInt() : -99999;
        return g;
    }
    void expectOnScreen(const QString& id, const char* what) const {
        const Geometry g = geometry(id);
        SCOPED_TRACE(what);
        EXPECT_GE(g.frameTop, 0) << "title bar above the screen";
        EXPECT_GE(g.x, 0);
        EXPECT_LE(g.x + g.w, 1280);
        EXPECT_LE(g.y + g.h, 800);
    }
    void screenshot(const std::string& name) const {
        x({"import", "-window", "root", (screens_ / ("xserver_" + name + ".png")).string()});
    }
    void key(const std::string& keys, const QString& window = QString()) const {
        if (window.isEmpty())
            x({"xdotool", "key", "--clearmodifiers", keys});
        else
            x({"xdotool", "key", "--clearmodifiers", "--window", window.toStdString(), keys});
        // A key that ends the program leaves xdotool failing on a window that
        // is gone, with the keys still held on the server: the next program
        // started on this display would take them as its own Ctrl+Q.
        x({"xdotool", "keyup", keys});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void startProgram(const QStringList& args) {
        program_.setProcessEnvironment(env_);
        program_.start(TV_PROGRAM, args);
        ASSERT_TRUE(program_.waitForStarted(10000));
    }

    tvtest::TempDir home_, runtime_, files_;
    QProcess xvfb_, wm_, program_;
    QString display_;
    QProcessEnvironment env_;
    fs::path screens_;
};

}  // namespace

TEST_F(XServer, StartWindowWhatsNewAndTheMenusAfterIt) {
    startProgram({});
    // The shortcuts window, in guided mode on a fresh home: titled with the
    // program's name and version (the window manager's search does not see
    // the display name Qt adds after a dash).
    const QString start = firstWindow("Tonvantara");
    ASSERT_FALSE(start.isEmpty()) << "no start window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    screenshot("start");
    expectOnScreen(start, "start window");
    // Wide enough for the menu titles (seven menus do not fit in 300 px).
    EXPECT_GE(geometry(start).w, 300);

    // Tonvantara Pro > What's New…: the first menu's second item.
    x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    const Geometry g = geometry(start);
    x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("Down");
    key("Down");
    key("Return");
    const QString whatsNew = firstWindow("What's new");
    ASSERT_FALSE(whatsNew.isEmpty()) << "What's New did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot("whats_new");
    expectOnScreen(whatsNew, "What's New");
    // Its OK button: 90 x 30 at 10 px from the right and 14 px from the
    // bottom edge.
    const Geometry n = geometry(whatsNew);
    x({"xdotool", "mousemove", std::to_string(n.x + n.w - 55), std::to_string(n.y + n.h - 29),
       "click", "1"});
    ASSERT_TRUE(waitFor([&] { return windows("What's new").isEmpty(); }, 5000))
        << "What's New stayed open";

    // The program is not locked: Ctrl+L opens the load panel, Escape closes
    // it, Ctrl+Q ends the program.
    x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    key("ctrl+l", start);
    const QString panel = firstWindow("Load photos");
    EXPECT_FALSE(panel.isEmpty()) << "Ctrl+L did nothing after What's New";
    screenshot("load_panel");
    if (!panel.isEmpty()) {
        expectOnScreen(panel, "load panel");
        key("Escape", panel);
        EXPECT_TRUE(waitFor([&] { return windows("Load photos").isEmpty(); }, 5000));
    }
    x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    key("ctrl+q", start);
    EXPECT_TRUE(program_.waitForFinished(10000)) << "Ctrl+Q did not end the program";
}

TEST_F(XServer, DocumentWindowShowsTheWholePhotograph) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    const QString doc = firstWindow("venice");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    screenshot("document");
    expectOnScreen(doc, "document window");
    // The 480 x 360 photograph fits the screen: the window shows all of it.
    const Geometry g = geometry(doc);
    // The photograph, its frame and the menu bar (at least 15 px) above it.
    EXPECT_GE(g.w, 480 + 2);
    EXPECT_GE(g.h, 360 + 2 + 15);
    x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    key("ctrl+q", doc);
    EXPECT_TRUE(program_.waitForFinished(10000));
}

// Quit asks the edited document first: Cancel closes nothing and leaves the
// program able to quit again; the second Quit, answered "Don't Save", ends it.
TEST_F(XServer, QuitThenCancelClosesNothingAndQuitsLater) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    const QString doc = firstWindow("venice");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    const QString start = firstWindow("Tonvantara");
    ASSERT_FALSE(start.isEmpty()) << "no shortcuts window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // An unsaved change: Edit > Rotate 90° Clockwise, from the document
    // window's menu bar (the first menu, then two to the right).
    x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    const Geometry g = geometry(doc);
    x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("Right");
    key("Right");
    key("Down");
    key("Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    screenshot("quit_edited");

    const int before = int(windows("Tonvantara").size());
    key("ctrl+q", doc);
    // The question comes up while everything is still open.
    ASSERT_TRUE(waitFor([&] { return int(windows("Tonvantara").size()) > before; }, 5000))
        << "no question on Quit";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot("quit_question");
    EXPECT_FALSE(windows("venice").isEmpty());
    EXPECT_FALSE(windows("Tonvantara").isEmpty());
    // "Cancel": the second button (Save, Cancel, Don't Save).
    key("Tab");
    key("space");
    ASSERT_TRUE(waitFor([&] { return int(windows("Tonvantara").size()) == before; }, 5000))
        << "the question stayed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot("quit_cancelled");
    EXPECT_EQ(program_.state(), QProcess::Running) << "Cancel ended the program";
    EXPECT_FALSE(windows("venice").isEmpty()) << "the document window closed";
    EXPECT_EQ(windows("Tonvantara").size(), before) << "the shortcuts window closed";

    // Quit again: asked again; "Don't Save" (the third button) ends it.
    x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    key("ctrl+q", doc);
    ASSERT_TRUE(waitFor([&] { return int(windows("Tonvantara").size()) > before; }, 5000))
        << "the second Quit asked nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("Tab");
    key("Tab");
    key("space");
    EXPECT_TRUE(program_.waitForFinished(10000)) << "the second Quit did not end the program";
}

// The shortcuts window opens where it was at the previous start: three
// starts in a row give the same rectangle.
TEST_F(XServer, ShortcutsWindowKeepsItsPlaceOverThreeStarts) {
    std::vector<Geometry> seen;
    QStringList stored;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        startProgram({});
        ASSERT_FALSE(firstWindow("Tonvantara").isEmpty()) << "no start window";
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        // Found again once settled: Qt may have made its window anew.
        const QString start = firstWindow("Tonvantara");
        if (start.isEmpty()) screenshot("shortcuts_gone" + std::to_string(run + 1));
        ASSERT_FALSE(start.isEmpty()) << "the start window went";
        seen.push_back(geometry(start));
        screenshot("shortcuts_start" + std::to_string(run + 1));
        // On a busy machine the window may take the focus late: the key
        // goes once it has it.
        x({"xdotool", "windowactivate", "--sync", start.toStdString()});
        waitFor([&] {
            return QString::fromStdString(x({"xdotool", "getactivewindow"}).out).trimmed() == start;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        key("ctrl+q", start);
        ASSERT_TRUE(program_.waitForFinished(15000)) << "Ctrl+Q did not end the program";
        const auto ini = tvtest::read_file(home_ / "config" / "kelvory" / "Tonvantara.ini");
        for (const QString& line :
             QString::fromUtf8(
                 QByteArray(reinterpret_cast<const char*>(ini.data()), qsizetype(ini.size())))
                 .split('\n'))
            if (line.startsWith("InterfaceGuidedModeWinRect")) stored << line;
    }
    SCOPED_TRACE(stored.join(" | ").toStdString());
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].x, seen[0].x) << "start " << i + 1;
        EXPECT_EQ(seen[i].y, seen[0].y) << "start " << i + 1;
        EXPECT_EQ(seen[i].w, seen[0].w) << "start " << i + 1;
        EXPECT_EQ(seen[i].h, seen[0].h) << "start " << i + 1;
    }
    EXPECT_GE(seen[0].frameTop, 0) << "title bar above the screen";
}
