// The Batch Processing window on a real X server (Xvfb, 1600 x 1000, with the
// openbox window manager): it opens whole inside the screen, title bar and
// lower frame edge included. The window is shown by this same test program
// run once more on the X server (the disabled test below); the screen is
// saved to build/screens/batchwindow_xserver.png.
#include "BatchController.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QLayout>
#include <QMenuBar>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1600, kScreenH = 1000;

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

bool waitFor(const std::function<bool()>& done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class BatchWindowXServer : public ::testing::Test {
  protected:
    void TearDown() override {
        for (QProcess* p : {&program_, &wm_, &xvfb_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
            p->waitForFinished(2000);
        }
    }
    tvtest::ToolResult x(std::vector<std::string> argv) const {
        std::vector<std::string> all = {"env", "DISPLAY=" + display_.toStdString()};
        all.insert(all.end(), argv.begin(), argv.end());
        return tvtest::run_tool(all);
    }
    int number(const std::string& text, const char* name) const {
        const auto m =
            QRegularExpression(QString(name) + ":\\s+(-?\\d+)").match(QString::fromStdString(text));
        return m.hasMatch() ? m.captured(1).toInt() : -99999;
    }

    QProcess xvfb_, wm_, program_;
    QString display_;
    tvtest::TempDir home_, runtime_;
};

TEST_F(BatchWindowXServer, BatchProcessingWindowFitsTheScreen) {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import"})
        if (!tvtest::have_tool(tool))
            GTEST_SKIP() << tool << " missing: scripts/install-deps.sh installs it";
    // A display of our own: Xvfb picks a free number and writes it.
    xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                         QString("%1x%2x24").arg(kScreenW).arg(kScreenH), "-nolisten", "tcp"});
    ASSERT_TRUE(xvfb_.waitForStarted(10000));
    QElapsedTimer t;
    t.start();
    QByteArray displayNumber;
    while (!displayNumber.contains('\n') && t.elapsed() < 15000) {
        xvfb_.waitForReadyRead(200);
        displayNumber += xvfb_.readAllStandardOutput();
    }
    ASSERT_TRUE(displayNumber.contains('\n')) << "Xvfb gave no display number";
    display_ = ":" + QString::fromLatin1(displayNumber.trimmed());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", q(home_.path()));
    env.insert("XDG_CONFIG_HOME", q(home_ / "config"));
    env.insert("XDG_RUNTIME_DIR", q(runtime_.path()));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    chmod(runtime_.path().c_str(), 0700);
    wm_.setProcessEnvironment(env);
    wm_.start("openbox", {});
    ASSERT_TRUE(wm_.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] {
        return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
               std::string::npos;
    })) << "openbox did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The window, shown by this program on the X server until told to end.
    const fs::path done = home_ / "done";
    env.insert("TV_BATCH_XSERVER_DONE", q(done));
    program_.setProcessEnvironment(env);
    program_.setProcessChannelMode(QProcess::ForwardedChannels);
    program_.start(QCoreApplication::applicationFilePath(),
                   {"--gtest_filter=BatchWindowOnXServer.DISABLED_ShowBatchWindow",
                    "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(program_.waitForStarted(10000));
    QString id;
    ASSERT_TRUE(waitFor([&] {
        const auto r = x({"xdotool", "search", "--onlyvisible", "--name", "^Batch Processing$"});
        id = QString::fromStdString(r.out).section('\n', 0, 0).trimmed();
        return !id.isEmpty();
    })) << "the window did not show";
    // The window manager has framed it once the frame extents are set.
    std::string extents;
    ASSERT_TRUE(waitFor([&] {
        extents = x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}).out;
        return extents.find('=') != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    extents = x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}).out;
    const auto m = QRegularExpression("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)")
                       .match(QString::fromStdString(extents));
    ASSERT_TRUE(m.hasMatch()) << extents;
    const int left = m.captured(1).toInt(), right = m.captured(2).toInt(),
              top = m.captured(3).toInt(), bottom = m.captured(4).toInt();
    const std::string info = x({"xwininfo", "-id", id.toStdString()}).out;
    const int wx = number(info, "Absolute upper-left X"),
              wy = number(info, "Absolute upper-left Y"), w = number(info, "Width"),
              h = number(info, "Height");
    const fs::path screens = tvtest::build_dir() / "screens";
    fs::create_directories(screens);
    x({"import", "-window", "root", (screens / "batchwindow_xserver.png").string()});
    SCOPED_TRACE(info + extents);
    // The frame, title bar and lower edge included, lies inside the screen.
    EXPECT_GE(wx - left, 0);
    EXPECT_GE(wy - top, 0) << "title bar above the screen";
    EXPECT_LE(wx + w + right, kScreenW);
    EXPECT_LE(wy + h + bottom, kScreenH) << "lower edge below the screen";
    // It still uses the room it has: the whole width it asks for.
    EXPECT_GE(w, 1000);
    std::ofstream(done.string()) << "1";
    EXPECT_TRUE(program_.waitForFinished(15000));
}

// Run by the test above on its X server: the window shown as the program
// shows it, until the test has looked at it.
TEST(BatchWindowOnXServer, DISABLED_ShowBatchWindow) {
    const QString done = qEnvironmentVariable("TV_BATCH_XSERVER_DONE");
    ASSERT_FALSE(done.isEmpty());
    // Another window of the program along the top of the screen: the window
    // manager places new windows beside what is open, here below it.
    QWidget start;
    start.setWindowTitle("Start");
    start.setGeometry(0, 0, 1560, 180);
    start.show();
    QTest::qWait(500);
    // The program gives its main windows a menu bar of their own, which
    // makes them taller.
    WindowController::setWindowDecorator([](WindowController& controller) {
        QWidget* w = controller.window();
        auto* bar = new QMenuBar(w);
        bar->setNativeMenuBar(false);
        for (const char* title : {"File", "Edit", "Workflow", "Window", "Help"})
            bar->addMenu(title);
        const QSize size = w->size();
        w->layout()->setMenuBar(bar);
        w->resize(size.width(), size.height() + bar->sizeHint().height());
    });
    BatchController c;
    c.showWindow();
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(done) && t.elapsed() < 60000) QTest::qWait(100);
}

}  // namespace
