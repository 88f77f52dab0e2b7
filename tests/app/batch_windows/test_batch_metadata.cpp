// A result whose metadata cannot be copied, through the program's two batch
// windows: Batch Processing (a set of three brackets) and Batch Convert (one
// photograph). The result is still a result, under its final name, without
// the tags only exiftool copies; the report names that file and the cause in words, and the
// final line counts a warning instead of a success. The causes: a limit on
// descriptors reached when exiftool is to start, an exiftool killed while
// it writes (a stand-in that leaves a half-written copy as a killed exiftool
// does), and a folder without room for exiftool's rewritten copy (a small
// tmpfs, given by the ctest entry that mounts it in a namespace of its own),
// and an exiftool that stops answering (stopped by SIGSTOP, as a stalled
// share stops it), ended at its bound. A window closed during the copy
// lets a working exiftool finish; one that stopped answering is ended after
// the copy's grace, and its result is not kept.
#include "AppPaths.h"
#include "BatchCore.h"
#include "ConvertController.h"
#include "PrivateFolders.h"
#include "batch_window_fixture.h"
#include "stopping_tools.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace {

enum class Failure { DescriptorLimit, KilledMidWrite, FullFolder, StopsAnswering, Busy };

class BatchMetadataTest : public BatchWindowTest {
  protected:
    void SetUp() override {
        BatchWindowTest::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"exiftool", "identify"})
            if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        TV_REQUIRE_TESTDATA();
        // The program's resources, with the metadata tool of the test's
        // choosing.
        const QString real = AppPaths::resourcesFolder();
        ASSERT_FALSE(real.isEmpty());
        for (const QString& name : QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (name != "metadata")
                fs::create_symlink((fs::path(real.toStdString()) / name.toStdString()),
                                   resources / name.toStdString());
        fs::create_directories(resources / "metadata");
        AppPaths::setResourcesFolder(q(resources.path()));
    }
    void TearDown() override {
        qunsetenv("TV_TOOL_WAIT_MS");
        qunsetenv("TV_CLOSE_GRACE_MS");
        tvbatch::PendingResult::setCheckHook({});
        AppPaths::setResourcesFolder(QString());
        BatchWindowTest::TearDown();
    }

    // The metadata tool: the system's exiftool, or a stand-in that leaves a
    // half-written copy beside the file and then is killed (as an exiftool
    // killed while it writes) or stops (as one stopped while it writes).
    void useTool(Failure f) {
        const fs::path tool = resources / "metadata" / "exiftool";
        fs::remove(tool);
        std::string exiftool = tvtest::run_tool({"sh", "-c", "command -v exiftool"}).out;
        exiftool.erase(exiftool.find_last_not_of('\n') + 1);
        if (f == Failure::Busy) {
            // Working for longer than the quiet time before it copies.
            tvtest::write_busy_tool(tool, exiftool, 3);
            return;
        }
        if (f != Failure::KilledMidWrite && f != Failure::StopsAnswering) {
            fs::create_symlink(exiftool, tool);
            return;
        }
        std::ofstream(tool) << "#!/bin/sh\nfor last; do :; done\n"
                               "printf 'half a copy' > \"${last}_exiftool_tmp\"\n"
                            << (f == Failure::KilledMidWrite ? "kill -KILL $$\n"
                                                             : "kill -STOP $$\n");
        fs::permissions(tool, fs::perms::owner_all);
    }

    // Runs `around` just before the metadata copy into each result (a JPEG)
    // and `after` once the copy is done (when the result takes its name).
    void aroundTheCopy(std::function<void()> around, std::function<void()> after) {
        tvbatch::PendingResult::setCheckHook(
            [around, after, seen = std::make_shared<std::set<const void*>>(),
             lock = std::make_shared<std::mutex>()](const tvbatch::PendingResult& p) {
                if (!p.hiddenPath().endsWith(".jpg")) return;
                const std::lock_guard<std::mutex> hold(*lock);
                if (seen->insert(&p).second) {
                    around();
                } else {
                    seen->erase(&p);
                    after();
                }
            });
    }

    void prepare(Failure f, const fs::path& folder) {
        useTool(f);
        if (f == Failure::DescriptorLimit) {
            // No descriptor left for this process: the lowest free one is
            // the limit.
            aroundTheCopy(
                [this] {
                    ::getrlimit(RLIMIT_NOFILE, &saved_);
                    const int lowest = ::dup(0);
                    ::close(lowest);
                    struct rlimit none = saved_;
                    none.rlim_cur = rlim_t(lowest);
                    ::setrlimit(RLIMIT_NOFILE, &none);
                },
                [this] { ::setrlimit(RLIMIT_NOFILE, &saved_); });
        } else if (f == Failure::FullFolder) {
            // The results' file system filled to the last block.
            const std::string filler = (folder / "filler").string();
            aroundTheCopy(
                [filler] {
                    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    off_t at = 0;
                    for (off_t chunk = off_t(1) << 26; fd >= 0 && chunk >= 512;)
                        if (::posix_fallocate(fd, at, chunk) == 0)
                            at += chunk;
                        else
                            chunk /= 2;
                    if (fd >= 0) ::close(fd);
                },
                [filler] { ::unlink(filler.c_str()); });
        }
    }

    // Batch Processing on three brackets: the report; the result goes to
    // `folder`/TonvantaraResults1.
    // `whileCopying`, when given, is run on the GUI thread once the copy
    // into the result has begun.
    QString runBrackets(const fs::path& folder,
                        const std::function<void(QWidget*)>& whileCopying = {}) {
        for (const char* name : {"DSC08191.JPG", "DSC08192.JPG", "DSC08193.JPG"})
            fs::copy_file(tvtest::shared_testdata() / "brackets" / "sony_rx100m6_sequence" / name,
                          folder / name);
        BatchController c;
        prepareRun(c, folder, 2);  // one set of 3
        c.stuurOK();
        if (whileCopying) duringTheCopy(c.window(), whileCopying);
        EXPECT_TRUE(waitFor([&] { return !c.isRunning(); }));
        c.window()->grab().save(screensDir() + "/batch_metadata_" + QString::fromStdString(shot_) +
                                ".png");
        return c.reportText();
    }

    // Batch Convert on one photograph: the report; the result goes to
    // `folder`/TonvantaraConversion1.
    QString runConvert(const fs::path& folder,
                       const std::function<void(QWidget*)>& whileCopying = {}) {
        fs::copy_file(tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg", folder / "c.jpg");
        ConvertController c;
        c.showWindow();
        c.chooseSource(q(folder));
        c.optProcessCustomSettings->setChecked(true);
        c.cmbCustomSettings->setCurrentText("Zizudir Evoziviz");
        c.stuurOK();
        if (whileCopying) duringTheCopy(c.window(), whileCopying);
        EXPECT_TRUE(waitFor([&] { return !c.isRunning(); }));
        c.window()->grab().save(screensDir() + "/convert_metadata_" +
                                QString::fromStdString(shot_) + ".png");
        return c.reportText();
    }

    // Runs `action` once the copy has begun (and its tool had a moment to
    // start), on the GUI thread.
    void duringTheCopy(QWidget* window, const std::function<void(QWidget*)>& action) {
        ASSERT_TRUE(waitFor([this] { return copying_.load(); })) << "no copy began";
        QTest::qWait(500);
        action(window);
    }

    // Each window through the failure `f`, in `base`; `whileCopying` as for
    // runBrackets.
    void expectWarnedThroughBothWindows(Failure f, const fs::path& base, const QString& cause,
                                        const std::function<void(QWidget*)>& whileCopying = {}) {
        for (const bool convert : {false, true}) {
            SCOPED_TRACE(convert ? "Batch Convert" : "Batch Processing");
            const fs::path folder = base / (convert ? "singles" : "brackets");
            fs::create_directories(folder);
            prepare(f, folder);
            copying_ = false;
            if (whileCopying) aroundTheCopy([this] { copying_ = true; }, [] {});
            QElapsedTimer clock;
            clock.start();
            const QString report =
                convert ? runConvert(folder, whileCopying) : runBrackets(folder, whileCopying);
            took_ = clock.elapsed();
            tvbatch::PendingResult::setCheckHook({});
            const QString results =
                q(folder / (convert ? "TonvantaraConversion1" : "TonvantaraResults1"));
            const QStringList files = QDir(results).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
            // Only the result, which the user finds under its final name.
            ASSERT_EQ(files.size(), 1) << files.join(" ").toStdString() << "\n"
                                       << report.toStdString();
            const QString result = results + "/" + files[0];
            const QString line = "## Metadata not copied into " + result + ": ";
            const qsizetype at = report.indexOf(line);
            ASSERT_GE(at, 0) << report.toStdString();
            // On a line of its own.
            EXPECT_TRUE(at == 0 || report.mid(at - 2, 2) == "\r\n") << report.toStdString();
            const QString said = report.mid(at + line.size()).section("\r\n", 0, 0);
            EXPECT_TRUE(said.startsWith(cause)) << said.toStdString();
            EXPECT_FALSE(said.contains("/proc/")) << said.toStdString();
            EXPECT_FALSE(report.contains("successfully completed")) << report.toStdString();
            // A window that closed stopped its run, which then gives no count.
            if (!whileCopying) {
                EXPECT_TRUE(report.contains("*** Batch completed - 0 error(s)  1 warning(s)\r\n"))
                    << report.toStdString();
            }
            // A whole JPEG.
            EXPECT_EQ(tvtest::run_tool({"identify", result.toStdString()}).exitCode, 0);
            // Nothing else is left beside the photographs.
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        }
    }

    // What a run whose window was closed during the metadata copy left.
    struct ClosedRun {
        QString report;     // the whole report
        QString results;    // the results folder
        QStringList files;  // all it holds, hidden ones too
        qint64 took = 0;    // milliseconds
    };
    // One window (Batch Processing on three brackets, Batch Convert on one
    // photograph) with the metadata tool of `f`, closed as its window
    // manager closes it once the copy into its result has begun.
    ClosedRun closeDuringTheCopy(Failure f, bool convert) {
        const fs::path folder = home / "photos" / (convert ? "singles" : "brackets");
        fs::create_directories(folder);
        prepare(f, folder);
        copying_ = false;
        aroundTheCopy([this] { copying_ = true; }, [] {});
        alerts.clear();
        const auto close = [this, convert](QWidget* window) {
            window->windowHandle()->close();
            EXPECT_TRUE(window->isVisible()) << "closed before its run ended";
            window->grab().save(screensDir() + (convert ? "/convert_" : "/batch_") + "closing_" +
                                QString::fromStdString(shot_) + ".png");
            const auto* view = window->findChild<QTextBrowser*>("tvwReport");
            EXPECT_TRUE(view->toPlainText().contains(
                "*** Closing: the batch stops once the step under way has finished"))
                << view->toPlainText().toStdString();
            EXPECT_TRUE(waitFor([window] { return !window->isVisible(); }, 120000));
        };
        ClosedRun run;
        QElapsedTimer clock;
        clock.start();
        run.report = convert ? runConvert(folder, close) : runBrackets(folder, close);
        run.took = clock.elapsed();
        tvbatch::PendingResult::setCheckHook({});
        run.results = q(folder / (convert ? "TonvantaraConversion1" : "TonvantaraResults1"));
        run.files =
            QDir(run.results)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        // Nothing else is left beside the photographs.
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        return run;
    }

    tvtest::TempDir resources;
    std::string shot_ = "warning";
    std::atomic<bool> copying_{false};
    qint64 took_ = 0;  // the last run's, in milliseconds
    struct rlimit saved_ {};
};

}  // namespace

TEST_F(BatchMetadataTest, ADescriptorLimitIsNamedByTheCallThatMetIt) {
    shot_ = "descriptors";
    expectWarnedThroughBothWindows(Failure::DescriptorLimit, home / "photos",
                                   "exiftool could not be started (Too many open files)");
}

TEST_F(BatchMetadataTest, AToolKilledMidWriteIsNamedAndLeavesNothing) {
    shot_ = "killed";
    useScheme("dark");
    expectWarnedThroughBothWindows(Failure::KilledMidWrite, home / "photos",
                                   "exiftool was ended by signal 9 (Killed)");
}

// Run by the ctest entry that mounts a small tmpfs in a namespace of its
// own and names it in TV_SMALL_FOLDER.
TEST_F(BatchMetadataTest, AFullFolderIsNamed) {
    const char* small = std::getenv("TV_SMALL_FOLDER");
    if (small == nullptr || *small == '\0')
        GTEST_SKIP() << "no small folder of its own (TV_SMALL_FOLDER): the ctest entry "
                        "test_batch_metadata_full_folder mounts one where namespaces allow";
    shot_ = "full";
    expectWarnedThroughBothWindows(Failure::FullFolder, small,
                                   "No space left on device (exiftool: Error");
}

// A stopped exiftool is ended at its bound (made small through
// TV_TOOL_WAIT_MS) and named; the run goes on as after a failed copy.
TEST_F(BatchMetadataTest, AToolThatStopsAnsweringIsEndedAtItsBoundAndNamed) {
    shot_ = "stopped";
    qputenv("TV_TOOL_WAIT_MS", "1000");
    expectWarnedThroughBothWindows(Failure::StopsAnswering, home / "photos",
                                   "exiftool did not answer within 1 s and was ended");
}

// An exiftool that keeps working for longer than the quiet time (made small
// through TV_TOOL_WAIT_MS) is never ended: each window's result gets the
// photograph's tags, and the run completes without a warning.
TEST_F(BatchMetadataTest, ABusyToolIsNeverEnded) {
    shot_ = "busy";
    qputenv("TV_TOOL_WAIT_MS", "1000");
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "Batch Convert" : "Batch Processing");
        const fs::path folder = home / "photos" / (convert ? "singles" : "brackets");
        fs::create_directories(folder);
        prepare(Failure::Busy, folder);
        const QString report = convert ? runConvert(folder) : runBrackets(folder);
        const QString results =
            q(folder / (convert ? "TonvantaraConversion1" : "TonvantaraResults1"));
        const QStringList files = QDir(results).entryList(QDir::Files, QDir::Name);
        ASSERT_EQ(files.size(), 1) << report.toStdString();
        EXPECT_FALSE(report.contains("## Metadata")) << report.toStdString();
        EXPECT_TRUE(report.contains("*** Batch successfully completed ***"))
            << report.toStdString();
        const std::string make =
            tvtest::run_tool({"exiftool", "-s3", "-Make", (results + "/" + files[0]).toStdString()})
                .out;
        EXPECT_EQ(make, convert ? "Canon\n" : "SONY\n");
    }
}

// Closing a window as its window manager does (the title bar's button,
// Alt+F4) while the result's metadata is copied: the window stays, saying
// why, until the run has ended. An exiftool that works on (a stand-in that
// keeps the processor busy, then copies) finishes the copy: the result is
// kept with the photograph's tags, and the report and an alert once the
// window has gone say that the run was stopped and name the result.
TEST_F(BatchMetadataTest, ClosingTheWindowDuringTheCopyKeepsTheResultWithItsMetadata) {
    shot_ = "closed_kept";
    // The stand-in's work takes what the machine gives it: on a busy one
    // more than the grace, which would end it as one that stopped answering.
    qputenv("TV_CLOSE_GRACE_MS", "600000");
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "Batch Convert" : "Batch Processing");
        const ClosedRun run = closeDuringTheCopy(Failure::Busy, convert);
        ASSERT_EQ(run.files.size(), 1) << run.files.join(" ").toStdString() << "\n"
                                       << run.report.toStdString();
        const QString& name = run.files[0];
        const std::string make =
            tvtest::run_tool({"exiftool", "-s3", "-Make", (run.results + "/" + name).toStdString()})
                .out;
        EXPECT_EQ(make, convert ? "Canon\n" : "SONY\n");
        EXPECT_FALSE(run.report.contains("## Metadata")) << run.report.toStdString();
        EXPECT_FALSE(run.report.contains("## Could not")) << run.report.toStdString();
        const QString said = "The batch was stopped as its window closed\r\nWritten in " +
                             run.results + ":\r\n  " + name + "\r\n";
        EXPECT_TRUE(run.report.endsWith("*** Batch stopped by user\r\n*** " + said))
            << run.report.toStdString();
        EXPECT_EQ(alerts,
                  QStringList("Batch Stopped|" + QString(said).replace("\r\n", "\n").trimmed()));
    }
}

// An exiftool that stops answering (its bound ten minutes here) does not hold
// a closing window: it is ended once the copy has had its grace, and the
// result it was copying into is not kept, neither under its name nor as a
// hidden file. The report's line names it with the cause, and the report
// and the alert say that nothing was written and which result was not kept.
TEST_F(BatchMetadataTest, ClosingTheWindowEndsAToolThatStopsAnsweringAndKeepsNoHalfResult) {
    shot_ = "closed_not_kept";
    qputenv("TV_TOOL_WAIT_MS", "600000");
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "Batch Convert" : "Batch Processing");
        const ClosedRun run = closeDuringTheCopy(Failure::StopsAnswering, convert);
        EXPECT_LT(run.took, 120000);
        EXPECT_TRUE(run.files.isEmpty()) << run.files.join(" ").toStdString();
        const QString notKept = "Not kept, unfinished when the window closed: ";
        const qsizetype at = run.report.indexOf(notKept);
        ASSERT_GE(at, 0) << run.report.toStdString();
        const QString name = run.report.mid(at + notKept.size()).section("\r\n", 0, 0);
        if (convert) {
            EXPECT_EQ(name, "c.jpg");
        }
        const QString cause =
            "exiftool had not finished copying its metadata 10 s after the window closed, so it "
            "was not kept";
        const QString line = convert ? "## Could not write " + run.results + "/" + name + ": "
                                     : "## Could not save " + name + ": ";
        EXPECT_TRUE(run.report.contains(line + cause)) << run.report.toStdString();
        const QString said =
            "The batch was stopped as its window closed\r\nNo result was "
            "written.\r\n" +
            notKept + name + "\r\n";
        EXPECT_TRUE(run.report.endsWith("*** " + said)) << run.report.toStdString();
        EXPECT_EQ(alerts,
                  QStringList("Batch Stopped|" + QString(said).replace("\r\n", "\n").trimmed()));
    }
}

// Closing a batch window ends its own OpenEXR converter at once, as it ends
// the metadata copy: Batch Processing's OpenEXR save of the merged picture
// and Batch Convert's open of an OpenEXR file, each with a converter that
// stops answering (a bound of ten minutes here). The window closes once
// the run has ended, the log names the converter that was ended, and the
// alert after the window names the file it was making as not kept.
TEST_F(BatchMetadataTest, ClosingTheWindowEndsItsOpenExrConverter) {
    qputenv("TV_TOOL_WAIT_MS", "600000");
    tvtest::TempDir tools;
    const fs::path started = tools / "started";
    std::ofstream(tools / "wq_exr2")
        << "#!/bin/sh\n: > '" << started.string() << "'\nkill -STOP $$\n";
    fs::permissions(tools / "wq_exr2", fs::perms::owner_all);
    AppPaths::setToolsFolder(q(tools.path()));
    useTool(Failure::DescriptorLimit);  // the system's exiftool
    const auto closeWhenStarted = [&](QWidget* window) {
        ASSERT_TRUE(waitFor([&] { return fs::exists(started); }, 60000))
            << "the converter was not started";
        window->close();
        EXPECT_TRUE(window->isVisible()) << "closed before its run ended";
        EXPECT_TRUE(waitFor([window] { return !window->isVisible(); }, 60000));
    };
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "Batch Convert, open" : "Batch Processing, save");
        fs::remove(started);
        alerts.clear();
        const fs::path folder = home / (convert ? "exr-singles" : "exr-brackets");
        fs::create_directories(folder);
        testing::internal::CaptureStderr();
        QElapsedTimer clock;
        clock.start();
        if (convert) {
            fs::copy_file(tvtest::shared_testdata() / "exr" / "GammaChart.exr", folder / "c.exr");
            ConvertController c;
            c.showWindow();
            c.chooseSource(q(folder));
            c.optProcessCustomSettings->setChecked(true);
            c.cmbCustomSettings->setCurrentText("Zizudir Evoziviz");
            c.stuurOK();
            closeWhenStarted(c.window());
            EXPECT_FALSE(c.isRunning());
        } else {
            for (const char* name : {"DSC08191.JPG", "DSC08192.JPG", "DSC08193.JPG"})
                fs::copy_file(
                    tvtest::shared_testdata() / "brackets" / "sony_rx100m6_sequence" / name,
                    folder / name);
            BatchController c;
            prepareRun(c, folder, 2);
            c.chkGenerateHDR->setChecked(true);
            c.selSaveHDR->setCurrentIndex(1);  // OpenEXR
            c.stuurOK();
            closeWhenStarted(c.window());
            EXPECT_FALSE(c.isRunning());
        }
        const qint64 took = clock.elapsed();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LT(took, 120000) << "the converter was waited for";
        EXPECT_NE(log.find("wq_exr2 was ended before it finished, as asked"), std::string::npos)
            << log;
        // The alert after the window: nothing written; the OpenEXR file
        // asked for, cut short, is not kept.
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].startsWith(
            "Batch Stopped|The batch was stopped as its window closed\nNo result was written."))
            << alerts[0].toStdString();
        EXPECT_EQ(alerts[0].contains(QRegularExpression(
                      "\nNot kept, unfinished when the window closed: [^\n]+\\.exr$")),
                  !convert)
            << alerts[0].toStdString();
    }
    AppPaths::setToolsFolder(QString());
}

// The program killed (SIGKILL, which it cannot catch) during a Batch
// Processing run, while the metadata tool copies into a result: its
// private folder is left in the results folder (the result without its
// metadata) and its instance folder in the temporary folder (with the
// metadata copy's own folder inside). Its next start removes them all;
// the results it had finished stay. The program is this test run again in a process of
// its own (its batch window, its instance folder made as the program's
// start makes it), with a stand-in for the metadata tool that says when it
// has started and then waits.
TEST_F(BatchMetadataTest, AProgramKilledDuringTheCopyLeavesNothingOnceStartedAgain) {
    if (const QByteArray tmp = qgetenv("TV_KILLED_RUN_TMP"); !tmp.isEmpty()) {
        // The program, until it is killed.
        qputenv("TMPDIR", tmp);
        ASSERT_FALSE(PrivateFolders::makeInstanceFolder().isEmpty());
        const fs::path started = qgetenv("TV_KILLED_RUN_FLAG").toStdString();
        std::ofstream(resources / "metadata" / "exiftool")
            << "#!/bin/sh\n: > '" << started.string() << "'\nkill -STOP $$\n";
        fs::permissions(resources / "metadata" / "exiftool", fs::perms::owner_all);
        const fs::path folder = qgetenv("TV_KILLED_RUN_PHOTOS").toStdString();
        for (const char* name : {"DSC08191.JPG", "DSC08192.JPG", "DSC08193.JPG"})
            fs::copy_file(tvtest::shared_testdata() / "brackets" / "sony_rx100m6_sequence" / name,
                          folder / name);
        BatchController c;
        prepareRun(c, folder, 2);
        c.chkGenerateHDR->setChecked(true);
        c.stuurOK();
        waitFor([&] { return !c.isRunning(); }, 600000);
        ADD_FAILURE() << "not killed";
        return;
    }
    tvtest::TempDir tmp, scratch;
    const fs::path photos = home / "photos" / "killed", started = scratch / "started";
    fs::create_directories(photos);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child's own test folders go to `scratch`; the program's to `tmp`.
    env.insert("TMPDIR", q(scratch.path()));
    env.insert("TV_KILLED_RUN_TMP", q(tmp.path()));
    env.insert("TV_KILLED_RUN_PHOTOS", q(photos));
    env.insert("TV_KILLED_RUN_FLAG", q(started));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    program.start(QCoreApplication::applicationFilePath(),
                  {QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return fs::exists(started); }, 300000)) << "no copy began";
    const fs::path results = photos / "TonvantaraResults1";
    const auto everything = [](const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            out.push_back(fs::relative(e.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    ::kill(pid_t(program.processId()), SIGKILL);
    ASSERT_TRUE(program.waitForFinished(tvtest::kWindowWaitMs));
    // What the kill left, for the failure's message.
    const std::vector<std::string> leftInResults = everything(results),
                                   leftInTmp = everything(tmp.path());
    EXPECT_TRUE(std::any_of(leftInResults.begin(), leftInResults.end(),
                            [](const std::string& name) { return name[0] == '.'; }))
        << "killed with no result under way: " << ::testing::PrintToString(leftInResults);
    EXPECT_FALSE(leftInTmp.empty()) << "killed without an instance folder";

    // The next start (this process has no instance folder of its own yet).
    ASSERT_TRUE(PrivateFolders::instanceFolder().isEmpty());
    const QString own = PrivateFolders::makeInstanceFolder(q(tmp.path()));
    ASSERT_FALSE(own.isEmpty());
    // Only its own folder, with the mark that says it is the program's.
    const std::string ownName = QFileInfo(own).fileName().toStdString();
    EXPECT_EQ(everything(tmp.path()),
              (std::vector<std::string>{ownName, ownName + "/" + PrivateFolders::kOwnMark}))
        << "left by the kill: " << ::testing::PrintToString(leftInTmp);
    PrivateFolders::removeInstanceFolder();
    EXPECT_EQ(everything(tmp.path()), std::vector<std::string>{});
    // Only the results it had finished (its merged HDR file).
    std::vector<std::string> finished;
    for (const std::string& name : leftInResults)
        if (name[0] != '.') finished.push_back(name);
    EXPECT_EQ(everything(results), finished)
        << "left by the kill: " << ::testing::PrintToString(leftInResults);
    // The photographs only, beside the results folder.
    for (const auto& e : fs::directory_iterator(photos))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}
