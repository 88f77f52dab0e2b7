// The real program: started offscreen with a JPEG on its command line it
// shows the photograph in a document window, serves the plug-in socket,
// and the host's quit command ends it cleanly.
#include "host_client.h"
#include "test_support.h"

#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(Program, OpensTheJpegFromItsCommandLineAndQuitsOnTheHostsCommand) {
    tvtest::TempDir runtime, home;
    chmod(runtime.path().c_str(), 0700);
    const fs::path screens = tvtest::build_dir() / "screens";
    fs::create_directories(screens);
    const QString shot = QString::fromStdString((screens / "tonvantara_standin.png").string());
    QFile::remove(shot);
    const QString jpeg =
        QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string());
    const QString port = QString("tv.test.program.%1").arg(getpid());

    QProcess program;
    struct Reaper {
        QProcess& p;
        ~Reaper() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    } reaper{program};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    env.insert("TONVANTARA_SCREENSHOT", shot);
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    program.setProcessEnvironment(env);
    program.start(TV_PROGRAM, {"-port", port, jpeg});
    ASSERT_TRUE(program.waitForStarted(10000));

    const QString socket = QString::fromStdString((runtime / port.toStdString()).string());
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = QFileInfo::exists(shot) && QFileInfo::exists(socket);
        if (!up) program.waitForFinished(50);
    }
    ASSERT_TRUE(up) << program.readAllStandardError().toStdString();
    struct stat st {};
    ASSERT_EQ(stat(socket.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 480);
    EXPECT_GE(image.height(), 360);
    // The photograph is in the window, not an empty grey window.
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    const QColor corner = image.pixelColor(2, 2);
    EXPECT_NE(centre, corner);

    EXPECT_FALSE(hostclient::send(socket, 0xDEAD, {}, 5000).has_value());
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const std::string err = program.readAllStandardError().toStdString();
    EXPECT_NE(err.find("document window shown: exif_canon_s40_mm.jpg"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(socket));
}
