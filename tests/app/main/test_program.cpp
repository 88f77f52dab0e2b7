// The real program: started offscreen with a photograph on its command line
// it opens it through the document path and shows it in the document
// window (JPEG and Radiance files), serves the plug-in socket, and the
// host's quit command ends it cleanly; its temporary files go with it
// whatever ends it. Screenshots go to build/screens/.
#include "PluginServer.h"
#include "host_client.h"
#include "test_support.h"

#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// The program started offscreen in private folders with `file` on its
// command line and TONVANTARA_SCREENSHOT set; killed at the end of the test
// when still running.
class Program {
  public:
    // `tmp`: the TMPDIR it runs with, when not empty; no file when `file`
    // is empty. `launcher`: a program and its arguments that start it (a
    // limit's prlimit), when not empty.
    Program(const fs::path& file, const std::string& shotName, const fs::path& tmp = {},
            const QStringList& launcher = {})
        : port_(QString("tv.test.program.%1.%2").arg(getpid()).arg(++count_)) {
        chmod(runtime_.path().c_str(), 0700);
        const fs::path screens = tvtest::build_dir() / "screens";
        fs::create_directories(screens);
        shot_ = q(screens / shotName);
        QFile::remove(shot_);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", q(runtime_.path()));
        env.insert("HOME", q(home_.path()));
        env.insert("XDG_CONFIG_HOME", q(home_ / "config"));
        env.insert("TONVANTARA_SCREENSHOT", shot_);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        if (!tmp.empty()) env.insert("TMPDIR", q(tmp));
        process_.setProcessEnvironment(env);
        QStringList arguments = {"-port", port_};
        if (!file.empty()) arguments << q(file);
        if (launcher.isEmpty()) {
            process_.start(TV_PROGRAM, arguments);
        } else {
            QStringList all = launcher.mid(1);
            all << TV_PROGRAM << arguments;
            process_.start(launcher.first(), all);
        }
    }
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess& process() { return process_; }
    const QString& shot() const { return shot_; }
    QString socket() const { return q(runtime_ / port_.toStdString()); }
    // Waits until the document window's screenshot and the socket exist.
    bool waitForWindowAndSocket() {
        for (int i = 0; i < 200; ++i) {
            if (QFileInfo::exists(shot_) && QFileInfo::exists(socket())) return true;
            process_.waitForFinished(50);
        }
        return false;
    }
    bool waitForSocket() {
        for (int i = 0; i < 400 && !QFileInfo::exists(socket()); ++i) process_.waitForFinished(50);
        return QFileInfo::exists(socket());
    }
    // Waits until `done` holds, reading standard error into err() meanwhile.
    bool waitUntil(const std::function<bool()>& done, int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            err_ += process_.readAllStandardError().toStdString();
            if (done()) return true;
            if (process_.state() == QProcess::NotRunning) return done();
            process_.waitForReadyRead(10);
        }
        return false;
    }
    const std::string& err() const { return err_; }
    // Sends the host's quit command and waits for a clean end; standard
    // error of the whole run.
    std::string quit() {
        EXPECT_FALSE(hostclient::send(socket(), 0xDEAD, {}, 5000).has_value());
        EXPECT_TRUE(process_.waitForFinished(tvtest::kWindowWaitMs));
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process_.exitCode(), 0);
        return process_.readAllStandardError().toStdString();
    }

  private:
    static inline int count_ = 0;
    tvtest::TempDir runtime_, home_;
    QString port_, shot_;
    QProcess process_;
    std::string err_;
};

// Mean colour of the `size` x `size` square at the centre of `img`.
QColor centreMean(const QImage& img, int size) {
    double r = 0, g = 0, b = 0;
    const int x0 = img.width() / 2 - size / 2, y0 = img.height() / 2 - size / 2;
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x) {
            const QRgb p = img.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
        }
    const double n = double(size) * size;
    return QColor(int(r / n + 0.5), int(g / n + 0.5), int(b / n + 0.5));
}

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

TEST(Program, OpensTheJpegFromItsCommandLineAndQuitsOnTheHostsCommand) {
    const fs::path jpeg = tvtest::fixtures() / "exif_canon_s40_mm.jpg";
    Program program(jpeg, "tonvantara_standin.png");
    ASSERT_TRUE(program.process().waitForStarted(tvtest::kWindowWaitMs));
    ASSERT_TRUE(program.waitForWindowAndSocket())
        << program.process().readAllStandardError().toStdString();
    struct stat st {};
    ASSERT_EQ(stat(program.socket().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QImage image(program.shot());
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 480);
    EXPECT_GE(image.height(), 360);
    // The photograph is in the window, not an empty grey window: its middle
    // shows the middle of the photograph (shown at full size).
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    const QColor corner = image.pixelColor(2, 2);
    EXPECT_NE(centre, corner);
    const QImage photo(q(jpeg));
    // The window fits the photograph under the menu bar: its bottom rows
    // are the photograph's.
    const QImage shown =
        image.height() > photo.height()
            ? image.copy(0, image.height() - photo.height(), image.width(), photo.height())
            : image;
    EXPECT_TRUE(near(centreMean(shown, 120), centreMean(photo, 120), 6))
        << centreMean(shown, 120).name().toStdString() << " vs "
        << centreMean(photo, 120).name().toStdString();

    const QString socket = program.socket();
    const std::string err = program.quit();
    EXPECT_NE(err.find("document window shown: exif_canon_s40_mm.jpg"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// Paths whose bytes, or whose working folder's name, are not valid UTF-8,
// most beside a look-alike named with U+FFFD in their place that is a real
// photograph. The start names the path it cannot open and ends with 1
// (nothing to open), never opening the look-alike nor calling an existing
// file missing; a Qt option before the path (read once Qt has taken its
// own) changes nothing.
TEST(Program, APathThatIsNotUtf8IsNamedAndNeverTakenForItsLookAlike) {
    tvtest::TempDir dir, home, runtime;
    chmod(runtime.path().c_str(), 0700);
    const std::string fffd = "\xEF\xBF\xBD";
    const fs::path jpeg = tvtest::fixtures() / "exif_canon_s40_mm.jpg";
    const fs::path work = dir / "work\xe9", workTwin = dir / ("work" + fffd);
    for (const fs::path& f : {work, workTwin}) {
        fs::create_directories(f);
        fs::copy_file(jpeg, f / "r.jpg");
    }
    for (const std::string& name :
         {std::string("p\xe9.jpg"), "p" + fffd + ".jpg", std::string("q\xe9.jpg")})
        fs::copy_file(jpeg, dir / name);
    const std::string bad = (dir / "p\xe9.jpg").string(), alone = (dir / "q\xe9.jpg").string();
    const std::string shown = dir.path().string() + "/p\\xe9.jpg";
    struct Case {
        const char* what;
        fs::path cwd;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {"beside a look-alike", {}, {bad}, "\"" + shown + "\" is not valid UTF-8 - rename it"},
        {"with no look-alike",
         {},
         {alone},
         "\"" + dir.path().string() + "/q\\xe9.jpg\" is not valid UTF-8 - rename it"},
        {"after a Qt option",
         {},
         {"-platform", "offscreen", bad},
         "\"" + shown + "\" is not valid UTF-8 - rename it"},
        {"a relative path from a working folder beside a look-alike",
         work,
         {"r.jpg"},
         "\"r.jpg\" is a relative path, and the working folder \"" + dir.path().string() +
             "/work\\xe9\" has a name that is not valid UTF-8 - rename it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "QT_QPA_PLATFORM=offscreen",
                                         "HOME=" + home.path().string(),
                                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                                         "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                         "timeout",
                                         "30",
                                         TV_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const tvtest::ToolResult r = tvtest::run_tool(argv, c.cwd);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("tonvantara: not opened: " + c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no such file"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("document window shown"), std::string::npos) << r.err;
    }
}

TEST(Program, OpensARadianceFileFromItsCommandLineInTheDocumentWindow) {
    const struct {
        fs::path file;
        QSize shown;  // the image at the zoom that fits the offscreen screen
    } cases[] = {
        {tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", QSize(128, 26)},
        {tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", QSize(534, 352)},
    };
    for (const auto& c : cases) {
        if (!fs::exists(c.file)) continue;  // the shared photographs are absent
        SCOPED_TRACE(c.file.string());
        Program program(c.file, "tonvantara_" + c.file.stem().string() + ".png");
        ASSERT_TRUE(program.process().waitForStarted(tvtest::kWindowWaitMs));
        ASSERT_TRUE(program.waitForWindowAndSocket())
            << program.process().readAllStandardError().toStdString();
        const QImage image(program.shot());
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), c.shown.width());
        EXPECT_GE(image.height(), c.shown.height());
        // A lit picture in the middle, not the grey of an empty view.
        const QColor centre = centreMean(image, std::min(20, c.shown.height() / 2));
        EXPECT_FALSE(near(centre, image.pixelColor(image.width() / 2, 1), 2));
        // The screen image maps the mean to 128 without a tone curve, so a
        // dark render stays dark, yet not black.
        EXPECT_GT(centre.lightness(), 5);
        const std::string err = program.quit();
        EXPECT_NE(err.find("document window shown: " + c.file.filename().string()),
                  std::string::npos)
            << err;
    }
}

// Started with fewer descriptors than it needs (a shell's `ulimit -n`), the
// program raises its own limit to the hard one and works; when the hard
// limit is too low as well it says so where it was started and ends, rather
// than showing windows it cannot draw.
TEST(Program, RaisesItsDescriptorLimitOrSaysItCannotStart) {
    if (!tvtest::have_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    struct rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 256)
        GTEST_SKIP() << "the test's own hard limit on open files is only " << own.rlim_max;
    const std::string hard =
        own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
    const fs::path jpeg = tvtest::fixtures() / "exif_canon_s40_mm.jpg";
    const struct {
        std::string limit;  // prlimit's --nofile=soft:hard
        bool starts;
    } rows[] = {
        {"9:9", false},       // the limit of the report: nothing can be drawn
        {"63:63", false},     // just below what a start needs
        {"9:" + hard, true},  // a low soft limit under a high hard one
        {"64:64", true},      // just enough
        {"16:64", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        Program program(jpeg, "tonvantara_nofile.png", {},
                        {"prlimit", QString::fromStdString("--nofile=" + row.limit), "--"});
        ASSERT_TRUE(program.process().waitForStarted(tvtest::kWindowWaitMs));
        if (!row.starts) {
            ASSERT_TRUE(program.process().waitForFinished(tvtest::kWindowWaitMs));
            const std::string err = program.process().readAllStandardError().toStdString();
            EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << err;
            EXPECT_EQ(program.process().exitCode(), 1) << err;
            EXPECT_NE(err.find("tonvantara: the program cannot start: Too many open files: the "
                               "system lets it have "),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("it needs at least 64"), std::string::npos) << err;
            EXPECT_FALSE(QFileInfo::exists(program.shot())) << "a window was shown";
            continue;
        }
        ASSERT_TRUE(program.waitForWindowAndSocket())
            << program.process().readAllStandardError().toStdString();
        EXPECT_FALSE(QImage(program.shot()).isNull());
        const std::string err = program.quit();
        EXPECT_NE(err.find("document window shown: exif_canon_s40_mm.jpg"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("cannot start"), std::string::npos) << err;
    }
}

namespace {

// The names in `folder` and, one level down, in its folders.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

bool holdsDump(const fs::path& tmp) {
    for (const std::string& name : tree(tmp))
        if (name.find("com.kelvory.tonvantara.source.temp") != std::string::npos) return true;
    return false;
}

}  // namespace

// A desktop's logout (TERM), a closed terminal (HUP), an interrupt (INT) or
// a kill (KILL), in the middle of a merge or after it: nothing of the
// program stays in the temporary folder, at the latest once it starts again.
TEST(Program, WhateverEndsItItsTemporaryFilesGoAtTheLatestWithTheNextStart) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir photos;
    for (const char* name : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        fs::copy_file(tvtest::shared_testdata() / "brackets/venice_handheld_aeb" / name,
                      photos / name);
    const struct {
        int sig;
        bool duringMerge;
    } cases[] = {{SIGTERM, true},  {SIGHUP, true},  {SIGINT, true},  {SIGKILL, true},
                 {SIGTERM, false}, {SIGHUP, false}, {SIGINT, false}, {SIGKILL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.duringMerge ? " during" : " after") +
                     " the merge");
        tvtest::TempDir tmp;
        {
            Program program({}, "unused.png", tmp.path());
            ASSERT_TRUE(program.waitForSocket());
            const QByteArray request = PluginPort::encodeRequest(
                {{"----", q(photos.path())}, {"processType", QString("ToneMap")}});
            ASSERT_EQ(hostclient::send(program.socket(), 1, request, 20000), "1");
            // The merge writes the photographs' file first; the tone
            // mapping window comes once it has ended.
            ASSERT_TRUE(program.waitUntil([&] { return holdsDump(tmp.path()); }, 60))
                << program.err();
            if (!c.duringMerge) {
                ASSERT_TRUE(program.waitUntil(
                    [&] { return program.err().find("default line spacing") != std::string::npos; },
                    120))
                    << program.err();
            }
            ::kill(pid_t(program.process().processId()), c.sig);
            ASSERT_TRUE(program.process().waitForFinished(tvtest::kWindowWaitMs));
            EXPECT_EQ(program.process().exitStatus(), QProcess::CrashExit);
            if (c.sig != SIGKILL) {
                EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
            }
        }
        // The next start removes what a kill left, and its own folder goes
        // when it quits.
        Program next({}, "unused.png", tmp.path());
        ASSERT_TRUE(next.waitForSocket());
        // Only its own folder (with the mark that says it is the program's).
        std::vector<std::string> running;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            running.push_back(e.path().filename().string());
        ASSERT_EQ(running.size(), 1u) << running.size();
        EXPECT_EQ(running.front().rfind("tv-instance-", 0), 0u) << running.front();
        next.quit();
        EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
    }
}
