// The real program under limits on processes and descriptors, as a user
// without privileges meets them (prlimit --nproc, --nofile): started with
// an OpenEXR file, a TIFF and a raw photograph on its command line, it
// starts or says why it cannot, and each open ends in the picture or in an
// alert naming the limit; it never ends by a signal nor stays silent. Under
// descriptor limits the OpenEXR file, whose converter must start.
//
// A process limit holds only for a user without privileges, so the program
// runs as a user of the test's own (foreign_user.h): a copy of it, with its
// converter and resources, from a folder that user can enter wherever the
// checkout lives.
#include "foreign_user.h"
#include "test_support.h"

#include <QProcess>
#include <QString>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// What one start under a limit gave.
struct Outcome {
    bool picture = false;  // the document window showed the file
    bool waits = false;    // the file waits for an alert that came first
    bool ended = false;    // the program ended by itself
    bool crashed = false;  // ... by a signal
    int exitCode = 0;
    std::string err;  // its standard error
};

class LimitedProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tvtest::have_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
        if (!user_.unavailable().empty()) GTEST_SKIP() << user_.unavailable();
        // Its folders, and the files it opens, belong to that user.
        for (const char* sub : {"home", "home/config", "tmp"}) user_.folder(sub);
        user_.folder("runtime", 0700);
        program_ = user_.install(TV_PROGRAM, {TV_EXR_CONVERTER});
        ASSERT_FALSE(program_.empty());
    }

    // A copy of `source` in the program's folder, its own.
    fs::path file(const fs::path& source) { return user_.give(source); }

    // Starts the program with `opened` under `limit` (prlimit's option)
    // and waits until the file's window shows, the open's failure is
    // logged, or the program ends; then ends it.
    Outcome run(const std::string& limit, const fs::path& opened) {
        const fs::path& dir = user_.root();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", q(dir / "home"));
        env.insert("XDG_CONFIG_HOME", q(dir / "home/config"));
        env.insert("XDG_RUNTIME_DIR", q(dir / "runtime"));
        env.insert("TMPDIR", q(dir / "tmp"));
        env.insert("TONVANTARA_SCREENSHOT", q(dir / "tmp/shot.png"));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        for (const auto& [name, value] : user_.environment())
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        QStringList args;
        for (const std::string& a :
             user_.command({"prlimit", limit, "--", program_.string(), "-port",
                            "tv.test.limits." + std::to_string(getpid()), opened.string()}))
            args << QString::fromStdString(a);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(args.takeFirst());
        p.setArguments(args);
        p.start();
        Outcome o;
        if (!p.waitForStarted(tvtest::kWindowWaitMs)) {
            ADD_FAILURE() << "the runner did not start: " << p.errorString().toStdString();
            return o;
        }
        const std::string shown = "document window shown: " + opened.filename().string();
        const std::string refused = "Could not open " + opened.string() + ": ";
        // An alert at start (a limit that refused the plug-in server's
        // thread) is a modal window: what was handed over waits until the user
        // closes it, which a program run offscreen cannot be shown doing.
        const std::string waits = "file(s) wait until no modal window is up";
        // Bounded only to tell a hang from an end.
        for (int i = 0; i < 6000; ++i) {
            o.err += p.readAllStandardError().toStdString();
            o.picture = o.err.find(shown) != std::string::npos;
            o.waits = o.err.find(waits) != std::string::npos;
            if (o.picture || o.waits || o.err.find(refused) != std::string::npos) break;
            if (p.state() == QProcess::NotRunning) {
                o.ended = true;
                break;
            }
            p.waitForReadyRead(10);
        }
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
        } else {
            o.ended = true;
            o.crashed = p.exitStatus() == QProcess::CrashExit;
            o.exitCode = p.exitCode();
        }
        o.err += p.readAllStandardError().toStdString();
        return o;
    }

    tvtest::ForeignUser user_;
    fs::path program_;  // its copy, run by that user
};

}  // namespace

TEST_F(LimitedProgram, EachOpenEndsInThePictureOrAnAlertNamingTheLimit) {
    TV_REQUIRE_TESTDATA();
    const fs::path data = tvtest::shared_testdata();
    const fs::path files[] = {file(data / "exr/GammaChart.exr"),
                              file(data / "tiff/flower-rgb-contig-16.tif"),
                              file(data / "raw/RAW_KODAK_DC50.KDC")};
    struct Limit {
        std::string option;
        std::string cause;  // what a refusal says
    };
    const Limit limits[] = {
        {"--nproc=2:2", "Resource temporarily unavailable"},
        {"--nproc=4:4", "Resource temporarily unavailable"},
        {"--nproc=8:8", "Resource temporarily unavailable"},
        {"--nofile=16:16", "Too many open files"},
        {"--nofile=20:20", "Too many open files"},
        {"--nproc=64:64", ""},  // a limit that leaves room: every file opens
    };
    int pictures = 0, refusals = 0;
    for (const Limit& l : limits) {
        for (const fs::path& f : files) {
            SCOPED_TRACE(l.option + " " + f.filename().string());
            const Outcome o = run(l.option, f);
            EXPECT_FALSE(o.crashed) << o.err;
            if (o.picture) {
                ++pictures;
                continue;
            }
            ASSERT_FALSE(l.cause.empty()) << "no picture with room to spare: " << o.err;
            if (o.ended) {
                // It could not start: it says why, in the limit's words.
                EXPECT_NE(o.exitCode, 0) << o.err;
                EXPECT_NE(o.err.find(l.cause), std::string::npos) << o.err;
                continue;
            }
            ++refusals;
            if (o.waits) {
                // The alert in front names the limit.
                EXPECT_NE(o.err.find("could not start a thread: " + l.cause), std::string::npos)
                    << o.err;
                continue;
            }
            const std::string head = "Could not open " + f.string() + ": ";
            const size_t at = o.err.find(head);
            ASSERT_NE(at, std::string::npos) << o.err;
            const std::string why = o.err.substr(at + head.size(), o.err.find('\n', at) - at);
            EXPECT_NE(why.find(l.cause), std::string::npos) << why;
            // A tool that could not start is named, never the file.
            EXPECT_EQ(why.find("could not read it"), std::string::npos) << why;
        }
    }
    std::cerr << pictures << " pictures, " << refusals << " refusals\n";
}
