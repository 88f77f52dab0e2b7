// The Batch Processing window on a real X server (Xvfb, 1600 x 1000, with the
// openbox window manager): it opens whole inside the screen, title bar and
// lower frame edge included. The window is shown by this same test program
// run once more on the X server (the disabled test below); the screen is
// saved to build/screens/batchwindow_xserver.png.
#include "BatchController.h"
#include "test_support.h"
#include "xserver_session.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QLayout>
#include <QMenuBar>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1600, kScreenH = 1000;

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

class BatchWindowXServer : public ::testing::Test {
  protected:
    void TearDown() override { xs_.stop(); }

    tvtest::XSession xs_;
};

TEST_F(BatchWindowXServer, BatchProcessingWindowFitsTheScreen) {
    const std::string error = xs_.start(kScreenW, kScreenH);
    if (IsSkipped()) return;
    ASSERT_TRUE(error.empty()) << error;

    // The window, shown by this program on the X server until told to end.
    const fs::path done = xs_.home() / "done";
    QProcessEnvironment env = xs_.env();
    env.insert("TV_BATCH_XSERVER_DONE", q(done));
    xs_.program().setProcessEnvironment(env);
    xs_.program().setProcessChannelMode(QProcess::ForwardedChannels);
    xs_.program().start(QCoreApplication::applicationFilePath(),
                        {"--gtest_filter=BatchWindowOnXServer.DISABLED_ShowBatchWindow",
                         "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(xs_.program().waitForStarted(10000));
    QString id;
    ASSERT_TRUE(xs_.waitFor([&] {
        const auto r =
            xs_.x({"xdotool", "search", "--onlyvisible", "--name", "^Batch Processing$"});
        id = QString::fromStdString(r.out).section('\n', 0, 0).trimmed();
        return !id.isEmpty();
    })) << "the window did not show";
    // The window manager has framed it once the frame extents are set.
    std::string extents;
    ASSERT_TRUE(xs_.waitFor([&] {
        extents = xs_.x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}).out;
        return extents.find('=') != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    extents = xs_.x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}).out;
    const tvtest::Geometry g = xs_.geometry(id);
    ASSERT_TRUE(g.framed) << extents;
    const int left = g.left, right = g.right, top = g.top, bottom = g.bottom;
    const int wx = g.x, wy = g.y, w = g.w, h = g.h;
    xs_.screenshot("batchwindow_xserver");
    SCOPED_TRACE(extents);
    // The frame, title bar and lower edge included, lies inside the screen.
    EXPECT_GE(wx - left, 0);
    EXPECT_GE(wy - top, 0) << "title bar above the screen";
    EXPECT_LE(wx + w + right, kScreenW);
    EXPECT_LE(wy + h + bottom, kScreenH) << "lower edge below the screen";
    // It still uses the room it has: the whole width it asks for.
    EXPECT_GE(w, 1000);
    std::ofstream(done.string()) << "1";
    EXPECT_TRUE(xs_.program().waitForFinished(15000));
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
