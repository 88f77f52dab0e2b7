// The batch windows on a real X server (Xvfb with the openbox window
// manager): Batch Processing at 1600 x 1000 and Batch Convert at 1600 x 1000
// and 1280 x 800 open whole inside the screen, title bar and lower frame
// edge included, below another window of the program; during a Batch
// Convert run one Stop shows. The windows are shown by this same test
// program run once more on the X server (the disabled tests below); the
// screens are saved to build/screens/ (batchwindow_xserver.png,
// convertwindow_xserver_<size>_{idle,running}.png).
#include "BatchController.h"
#include "ConvertController.h"
#include "test_support.h"
#include "xserver_session.h"
#include "window_waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QWidget>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <iterator>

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
    ASSERT_TRUE(xs_.program().waitForStarted(tvtest::kWindowWaitMs));
    QString id;
    ASSERT_TRUE(xs_.waitFor([&] {
        const auto r =
            xs_.x({"xdotool", "search", "--onlyvisible", "--name", "^Batch Processing$"});
        id = QString::fromStdString(r.out).section('\n', 0, 0).trimmed();
        return !id.isEmpty();
    })) << "the window did not show";
    // Where the window manager has framed and placed it.
    const tvtest::Geometry g = xs_.settled(id);
    const std::string extents = xs_.x({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}).out;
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
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs));
}

// What the program around a batch window does before it shows: another
// window of the program along the top of the screen (the window manager
// places new windows beside what is open, here below it), and a menu bar of
// their own for its main windows, which makes them taller.
void openAsTheProgramDoes(QWidget& start, int startHeight = 180) {
    start.setWindowTitle("Start");
    start.setGeometry(0, 0, 1560, startHeight);
    start.show();
    // The window manager places the next window beside this one once it
    // has framed it.
    const bool framed = tvtest::waitWindow(
        [&] { return start.windowHandle() && start.windowHandle()->frameMargins().top() > 0; });
    ASSERT_TRUE(framed) << "the window manager did not frame the first window";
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
}

// Batch Convert at the screen sizes of the table, below another window:
// framed whole inside the screen; then a run, during which one Stop shows.
class ConvertWindowXServer : public ::testing::TestWithParam<QSize> {
  protected:
    void TearDown() override { xs_.stop(); }

    tvtest::XSession xs_;
};

TEST_P(ConvertWindowXServer, FitsTheScreenAndShowsOneStopDuringARun) {
    TV_REQUIRE_TESTDATA();
    const QSize screen = GetParam();
    const std::string error = xs_.start(screen.width(), screen.height());
    if (IsSkipped()) return;
    ASSERT_TRUE(error.empty()) << error;
    const std::string tag = std::to_string(screen.width()) + "x" + std::to_string(screen.height());

    // Photographs enough for a run that lasts while the screen is taken.
    const fs::path source = xs_.home() / "photos";
    fs::create_directories(source);
    for (int i = 1; i <= 8; ++i)
        fs::copy_file(tvtest::shared_testdata() / "jpeg/landscape_6.jpg",
                      source / ("p" + std::to_string(i) + ".jpg"));
    const fs::path talk = xs_.home() / "talk";
    fs::create_directories(talk);
    QProcessEnvironment env = xs_.env();
    env.insert("TV_CONVERT_XSERVER_TALK", q(talk));
    env.insert("TV_CONVERT_XSERVER_SOURCE", q(source));
    xs_.program().setProcessEnvironment(env);
    xs_.program().setProcessChannelMode(QProcess::ForwardedChannels);
    xs_.program().start(QCoreApplication::applicationFilePath(),
                        {"--gtest_filter=ConvertWindowOnXServer.DISABLED_ShowConvertWindow",
                         "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(xs_.program().waitForStarted(tvtest::kWindowWaitMs));
    const QString id = xs_.firstWindow("^Batch Convert$");
    ASSERT_FALSE(id.isEmpty()) << "the window did not show";
    // Where the window manager has framed and placed it, however long that
    // takes on a busy machine.
    const tvtest::Geometry g = xs_.settled(id);
    ASSERT_TRUE(g.framed) << "the window manager did not frame the window";
    xs_.screenshot("convertwindow_xserver_" + tag + "_idle");
    const QRect frame = g.frame();
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << " x " << frame.height()
        << " on " << tag;
    // It keeps the size it asks for where the screen has the room.
    if (screen.height() >= 1000) {
        EXPECT_GE(g.w, 960);
        EXPECT_GE(g.h, 760);
    }

    // A run: the program says how many Stop buttons show, and which.
    std::ofstream((talk / "run").string()) << "1";
    const fs::path running = talk / "running";
    ASSERT_TRUE(xs_.waitFor([&] { return fs::exists(running); }, tvtest::kWindowWaitMs))
        << "no run";
    xs_.screenshot("convertwindow_xserver_" + tag + "_running");
    // The window keeps its frame, title bar included, where it was.
    const QString during = xs_.firstWindow("^Batch Convert$");
    ASSERT_FALSE(during.isEmpty());
    const tvtest::Geometry r = xs_.settled(during);
    EXPECT_TRUE(r.framed);
    EXPECT_GT(r.top, 0) << "a title bar";
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(r.frame()))
        << r.frame().x() << "," << r.frame().y() << " " << r.frame().width() << " x "
        << r.frame().height();
    EXPECT_EQ(r.frame(), frame) << "the frame stays in place";
    // The window manager is told the window cannot be closed from its frame
    // (its functions, present, without MWM_FUNC_CLOSE).
    const auto closable = [&] {
        const auto m =
            QRegularExpression("=\\s*(0x[0-9a-f]+),\\s*(0x[0-9a-f]+)")
                .match(QString::fromStdString(
                    xs_.x({"xprop", "-id", during.toStdString(), "_MOTIF_WM_HINTS"}).out));
        return !m.hasMatch() || !(m.captured(1).toUInt(nullptr, 16) & 0x1) ||
               (m.captured(2).toUInt(nullptr, 16) & 0x20);
    };
    EXPECT_TRUE(xs_.waitFor([&] { return !closable(); })) << "a close button while running";
    std::ifstream in(running.string());
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "visible Stop buttons: 1, enabled: 1; Run shown: 0, Close shown: 0");
    std::ofstream((talk / "done").string()) << "1";
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Screens, ConvertWindowXServer,
                         ::testing::Values(QSize(1600, 1000), QSize(1280, 800)),
                         [](const ::testing::TestParamInfo<QSize>& p) {
                             return std::to_string(p.param.width()) + "x" +
                                    std::to_string(p.param.height());
                         });

// Run by the test above on its X server: Batch Convert opened as the
// program opens it; on "run" a run starts, and "running" says what the
// buttons show while it goes on; "done" ends it.
TEST(ConvertWindowOnXServer, DISABLED_ShowConvertWindow) {
    const QString talk = qEnvironmentVariable("TV_CONVERT_XSERVER_TALK");
    ASSERT_FALSE(talk.isEmpty());
    // A window above it as high as the one the window manager placed Batch
    // Convert below, off the screen's bottom.
    QWidget start;
    openAsTheProgramDoes(start, 215);
    ConvertController c;
    c.showWindow();
    QElapsedTimer t;
    t.start();
    const auto waitForFile = [&](const QString& name) {
        while (!QFileInfo::exists(talk + "/" + name) && t.elapsed() < 90000) QTest::qWait(100);
        return QFileInfo::exists(talk + "/" + name);
    };
    ASSERT_TRUE(waitForFile("run"));
    c.chooseSource(qEnvironmentVariable("TV_CONVERT_XSERVER_SOURCE"));
    c.optProcessCustomSettings->setChecked(true);
    c.stuurOK();
    while (!c.reportText().contains("Tone Mapping with") && t.elapsed() < 60000) QTest::qWait(50);
    QTest::qWait(300);
    int shown = 0, enabled = 0;
    for (QPushButton* b : c.window()->findChildren<QPushButton*>())
        if (b->text() == "Stop" && b->isVisible()) {
            ++shown;
            enabled += b->isEnabled() ? 1 : 0;
        }
    {
        QFile f(talk + "/running.part");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("visible Stop buttons: %1, enabled: %2; Run shown: %3, Close shown: %4")
                    .arg(shown)
                    .arg(enabled)
                    .arg(c.btnOK->isVisible() ? 1 : 0)
                    .arg(c.btnCancel->isVisible() ? 1 : 0)
                    .toUtf8());
    }
    QFile::rename(talk + "/running.part", talk + "/running");
    waitForFile("done");
    c.stopBatch();
    while (c.isRunning() && t.elapsed() < 120000) QTest::qWait(50);
}

// Run by the first test on its X server: the window shown as the program
// shows it, until the test has looked at it.
TEST(BatchWindowOnXServer, DISABLED_ShowBatchWindow) {
    const QString done = qEnvironmentVariable("TV_BATCH_XSERVER_DONE");
    ASSERT_FALSE(done.isEmpty());
    QWidget start;
    openAsTheProgramDoes(start);
    BatchController c;
    c.showWindow();
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(done) && t.elapsed() < 60000) QTest::qWait(100);
}

}  // namespace
