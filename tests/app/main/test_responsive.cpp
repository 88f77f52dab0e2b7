// The real program on a private session bus (run by dbus-run-session) keeps
// answering scripting within a second while local clients misbehave: its
// plug-in port held by idle and slow clients and by a waiting request whose
// client hangs up, and a host's memory dump whose sender never starts the
// transfer opened from its command line.
#include "PluginServer.h"
#include "host_client.h"
#include "test_support.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// One scripting call that must be answered within a second.
bool answersWithinASecond(std::string* output) {
    const tvtest::ToolResult r = tvtest::run_tool(
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=1000",
         "--dest=com.kelvory.Tonvantara", "/Tonvantara", "org.freedesktop.DBus.Properties.Get",
         "string:com.kelvory.Tonvantara.Scripting", "string:method"});
    *output = r.out + r.err;
    return r.exitCode == 0 && r.out.find("\"Average\"") != std::string::npos;
}

// The semaphores of a host's block, made and never posted.
struct SilentSender {
    explicit SilentSender(const QString& block) {
        for (int which : {1, 2}) {
            names.push_back("/" + block.toUtf8() + QByteArray::number(which));
            sem_t* s = sem_open(names.back().constData(), O_CREAT | O_EXCL, 0600, 0);
            if (s != SEM_FAILED) sem_close(s);
        }
    }
    ~SilentSender() {
        for (const QByteArray& n : names) sem_unlink(n.constData());
    }
    std::vector<QByteArray> names;
};

}  // namespace

TEST(ResponsiveProgram, ScriptingIsAnsweredWhileClientsAndHostsMisbehave) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_responsive_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    tvtest::TempDir runtime, home, files;
    chmod(runtime.path().c_str(), 0700);

    // A dump named after this (live) process, whose transfer never starts.
    const QString block = QString("tvresponsive%1-%2").arg(getpid()).arg(getpid());
    SilentSender sender(block);
    const fs::path dump = files / (block.toStdString() + ",8,8,3,8,0,silent.tif.wqdump");
    tvtest::write_file(dump, "", 0);

    const QString port = QString("tv.test.responsive.%1").arg(getpid());
    const QString socket = q(runtime / port.toStdString());
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", q(runtime.path()));
    env.insert("HOME", q(home.path()));
    env.insert("XDG_CONFIG_HOME", q(home / "config"));
    program.setProcessEnvironment(env);
    program.start(TV_PROGRAM, {"-port", port, q(dump)});
    ASSERT_TRUE(program.waitForStarted(tvtest::kWindowWaitMs));

    std::string out;
    QElapsedTimer t;
    t.start();
    while (!(QFileInfo::exists(socket) && answersWithinASecond(&out)) && t.elapsed() < 20000)
        program.waitForFinished(100);
    ASSERT_TRUE(answersWithinASecond(&out)) << out;

    // The port: ten silent clients, one that drips its frame, one waiting
    // request whose client goes away once it is being served.
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(hostclient::connectTo(socket));
    const int drip = hostclient::connectTo(socket);
    const QByteArray dripFrame = hostclient::frame(1, QByteArray(100, 'x'));
    if (drip >= 0) (void)::send(drip, dripFrame.constData(), 8, MSG_NOSIGNAL);
    const fs::path photos = files / "photos";
    fs::create_directories(photos);
    tvtest::write_file(photos / "a.jpg", "not a photograph", 16);
    const QByteArray waiting =
        hostclient::frame(1, PluginPort::encodeRequest({{"----", q(photos)}, {"waitAction", 1}}));
    int vanishing = hostclient::connectTo(socket);
    ASSERT_GE(vanishing, 0);
    ASSERT_EQ(::send(vanishing, waiting.constData(), size_t(waiting.size()), MSG_NOSIGNAL),
              waiting.size());

    // For longer than the dump's wait lasts, every call is answered in time.
    int calls = 0;
    t.restart();
    while (t.elapsed() < 8000) {
        if (drip >= 0) (void)::send(drip, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        EXPECT_TRUE(answersWithinASecond(&out)) << "after " << t.elapsed() << " ms: " << out;
        ++calls;
        if (vanishing >= 0 && t.elapsed() > 1000) {
            close(vanishing);
            vanishing = -1;
        }
        program.waitForFinished(200);
    }
    EXPECT_GE(calls, 5);
    EXPECT_EQ(program.state(), QProcess::Running);

    // The port still serves, and quits the program (also from behind the
    // alert about the dump).
    EXPECT_FALSE(hostclient::send(socket, 0xDEAD, {}, 5000).has_value());
    EXPECT_TRUE(program.waitForFinished(tvtest::kWindowWaitMs));
    for (int fd : held)
        if (fd >= 0) close(fd);
    if (drip >= 0) close(drip);
    const std::string err = program.readAllStandardError().toStdString();
    std::cerr << err;  // TMP
    // The dump was refused for the silent sender, with its reason; the
    // waiting run was dropped when its client went away.
    EXPECT_NE(err.find("did not hand over the image within"), std::string::npos) << err;
    EXPECT_NE(err.find("the plug-in client hung up"), std::string::npos) << err;
}

// A second start with a file hands it to the running program over D-Bus and
// ends with status 0; the running program opens the file in a window.
TEST(ResponsiveProgram, SecondStartHandsItsFileToTheRunningProgram) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_responsive_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    tvtest::TempDir runtime, home, files;
    chmod(runtime.path().c_str(), 0700);
    const fs::path jpeg = files / "second.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    const QString shot = q(files / "first_window.png");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", q(runtime.path()));
    env.insert("HOME", q(home.path()));
    env.insert("XDG_CONFIG_HOME", q(home / "config"));
    QProcess first;
    QProcessEnvironment firstEnv = env;
    firstEnv.insert("TONVANTARA_SCREENSHOT", shot);
    first.setProcessEnvironment(firstEnv);
    first.start(TV_PROGRAM, {});
    ASSERT_TRUE(first.waitForStarted(tvtest::kWindowWaitMs));
    // Wait until the first program serves its name.
    QElapsedTimer t;
    t.start();
    bool serving = false;
    while (!serving && t.elapsed() < 20000) {
        const auto r = tvtest::run_tool({"dbus-send", "--session", "--print-reply",
                                         "--reply-timeout=1000", "--dest=com.kelvory.Tonvantara",
                                         "/Tonvantara", "org.freedesktop.DBus.Peer.Ping"});
        serving = r.exitCode == 0;
        if (!serving) usleep(100000);
    }
    ASSERT_TRUE(serving);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(TV_PROGRAM, {q(jpeg)});
    const bool ended = second.waitForFinished(20000);
    if (!ended) second.kill();
    EXPECT_TRUE(ended) << "the second start kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    t.restart();
    while (!QFileInfo::exists(shot) && t.elapsed() < 20000) {
        first.waitForFinished(100);
    }
    EXPECT_TRUE(QFileInfo::exists(shot)) << "the running program showed no document window";
    first.terminate();
    if (!first.waitForFinished(10000)) first.kill();
}
