// The adjustments window of the real program on a real X server (Xvfb with
// the openbox window manager) at two screen sizes, opened from the Edit
// menu as a user opens it: the window and its frame fit the screen, so the
// title bar and the Undo / Redo / Next: Finish row are on it, and the
// histogram panel leaves the settings column alone. Screenshots of the
// screen go to build/screens/adjustments_xserver_*.png.
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;                // the client area, in root coordinates
    int left = 0, right = 0, top = 0, bottom = 0;  // the window manager's frame
    QRect frame() const { return QRect(x - left, y - top, w + left + right, h + top + bottom); }
};

struct Screen {
    int w, h;
};

class AdjustmentsXServer : public ::testing::TestWithParam<Screen> {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import"})
            if (!tvtest::have_tool(tool))
                GTEST_SKIP() << tool << " missing: scripts/install-deps.sh installs it";
        const Screen s = GetParam();
        // A display of our own: Xvfb picks a free number and writes it.
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                             QString("%1x%2x24").arg(s.w).arg(s.h), "-nolisten", "tcp"});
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
    // The visible windows of the program with `name` (a pattern) in their
    // title.
    QStringList windows(const std::string& name) const {
        const auto r = x({"xdotool", "search", "--all", "--onlyvisible", "--name", name});
        QStringList ours;
        for (const QString& w : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
            const auto pid = x({"xdotool", "getwindowpid", w.toStdString()});
            if (QString::fromStdString(pid.out).trimmed().toLongLong() == program_.processId())
                ours << w;
        }
        return ours;
    }
    // The largest of them, waiting for one to show.
    QString firstWindow(const std::string& name, int ms = 15000) const {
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
        const auto f = x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"});
        const QRegularExpression re("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)");
        const auto m = re.match(QString::fromStdString(f.out));
        if (m.hasMatch()) {
            g.left = m.captured(1).toInt();
            g.right = m.captured(2).toInt();
            g.top = m.captured(3).toInt();
            g.bottom = m.captured(4).toInt();
        }
        return g;
    }
    void screenshot(const std::string& name) const {
        x({"import", "-window", "root",
           (screens_ / ("adjustments_xserver_" + name + ".png")).string()});
    }
    void key(const std::string& keys) const {
        x({"xdotool", "key", "--clearmodifiers", keys});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    tvtest::TempDir home_, runtime_, files_;
    QProcess xvfb_, wm_, program_;
    QString display_;
    QProcessEnvironment env_;
    fs::path screens_;
};

}  // namespace

TEST_P(AdjustmentsXServer, WindowFitsTheScreenAndThePanelLeavesTheColumn) {
    const Screen s = GetParam();
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const fs::path hdr = files_ / "cylinder.hdr";
    fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
    program_.setProcessEnvironment(env_);
    program_.start(TV_PROGRAM, {q(hdr)});
    ASSERT_TRUE(program_.waitForStarted(10000));
    const QString doc = firstWindow("cylinder");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));

    // Edit > Adjust HDR Image…: the first menu opened by a click, then two
    // menus to the right.
    x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    const Geometry g = geometry(doc);
    x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("Right");
    key("Right");
    // Moving to a menu by key marks its first item that can be chosen.
    key("Return");
    const QString adjust = firstWindow("Adjust & Preview");
    if (adjust.isEmpty()) screenshot(size + "_no_window");
    ASSERT_FALSE(adjust.isEmpty()) << "the adjustments window did not open";
    // The preview renders, then the histogram panel shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    screenshot(size);

    const QRect screen(0, 0, s.w, s.h);
    const Geometry a = geometry(adjust);
    EXPECT_GT(a.top, 0) << "framed by the window manager";
    EXPECT_TRUE(screen.contains(a.frame()))
        << "frame " << a.frame().x() << "," << a.frame().y() << " " << a.frame().width() << "x"
        << a.frame().height();
    // It uses the screen: the opening frame is the available area less a
    // margin of 30 on the left and 1 at the top.
    EXPECT_GE(a.frame().width(), s.w - 30 - 2);
    EXPECT_GE(a.frame().height(), s.h - 1 - 2);

    // The histogram panel: right of the settings column (400 px and its
    // margins), on the screen, in the window's bottom right corner.
    // It has no title of its own: the program's window of its size
    // (300 x 190 and its tabs).
    QString histo;
    waitFor(
        [&] {
            const auto r = x({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                              std::to_string(program_.processId())});
            for (const QString& w : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
                const Geometry g = geometry(w);
                if (g.w >= 250 && g.w <= 420 && g.h >= 150 && g.h <= 320) histo = w;
            }
            return !histo.isEmpty();
        },
        5000);
    if (histo.isEmpty()) {
        ADD_FAILURE() << "no histogram panel";
    } else {
        const Geometry h = geometry(histo);
        EXPECT_TRUE(screen.contains(h.frame()));
        EXPECT_GE(h.frame().left(), a.x + 410) << "over the settings column";
        EXPECT_GE(h.frame().right(), a.x + a.w - 30);
        EXPECT_GE(h.frame().top(), a.y + a.h / 2);
    }
    x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
    key("ctrl+q");
    program_.waitForFinished(10000);
}

INSTANTIATE_TEST_SUITE_P(Screens, AdjustmentsXServer,
                         ::testing::Values(Screen{1600, 1000}, Screen{1280, 800}),
                         [](const ::testing::TestParamInfo<Screen>& i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });
