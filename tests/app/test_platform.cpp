// The platform layer: user defaults, notification centre, main queue and
// temporary files.
#include "AppPaths.h"
#include "MainQueue.h"
#include "NotificationCenter.h"
#include "TempFiles.h"
#include "UserDefaults.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

TEST(UserDefaults, YesNoStringsAndNumbersRoundTripThroughTheIniFile) {
    tvtest::TempDir dir;
    const QString ini = q(dir / "kelvory" / "Tonvantara.ini");
    {
        UserDefaults d(ini);
        d.setObject("TifAsRaw", "NO");
        d.setBool("BypassLoadDialog", true);
        d.setObject("MaxNumberOfCores", 12);
        d.synchronize();
    }
    UserDefaults d(ini);
    EXPECT_TRUE(d.isNo("TifAsRaw"));
    EXPECT_FALSE(d.isYes("TifAsRaw"));
    EXPECT_TRUE(d.isYes("BypassLoadDialog"));
    EXPECT_EQ(d.stringForKey("BypassLoadDialog"), "YES");
    EXPECT_EQ(d.integerForKey("MaxNumberOfCores"), 12);
    EXPECT_EQ(d.integerForKey("Absent", -3), -3);
    EXPECT_FALSE(d.hasKey("Absent"));
    EXPECT_FALSE(d.isNo("Absent"));  // an absent key is neither YES nor NO
    d.removeObject("TifAsRaw");
    EXPECT_FALSE(d.hasKey("TifAsRaw"));
    // The file is a plain INI file with the strings as written.
    const auto text = tvtest::read_file(ini.toStdString());
    const std::string s(text.begin(), text.end());
    EXPECT_NE(s.find("BypassLoadDialog=YES"), std::string::npos) << s;
}

TEST(NotificationCenter, DeliversSynchronouslyInOrderWithSenderFilterAndRemoval) {
    NotificationCenter c;
    std::vector<std::string> seen;
    int senderA = 0, senderB = 0;
    const auto t1 = c.addObserver("progressReportUpdated", [&](const Notification& n) {
        seen.push_back("any:" + n.userInfo.value("progressText").toString().toStdString());
    });
    c.addObserver(
        "progressReportUpdated", [&](const Notification&) { seen.push_back("onlyA"); }, &senderA);
    c.addObserver("other", [&](const Notification&) { seen.push_back("other"); });
    c.post("progressReportUpdated", &senderA, {{"progressText", "x"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"any:x", "onlyA"}));  // delivered before post returns
    seen.clear();
    c.post("progressReportUpdated", &senderB, {{"progressText", "y"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"any:y"}));
    seen.clear();
    c.removeObserver(t1);
    c.post("progressReportUpdated", &senderA);
    EXPECT_EQ(seen, (std::vector<std::string>{"onlyA"}));
}

TEST(NotificationCenter, AnObserverMayRemoveItselfAndPostAgainDuringDelivery) {
    NotificationCenter c;
    int count = 0;
    NotificationCenter::Token self = 0;
    self = c.addObserver("n", [&](const Notification&) {
        ++count;
        c.removeObserver(self);
        c.post("n");  // no longer observed: no recursion
    });
    c.post("n");
    c.post("n");
    EXPECT_EQ(count, 1);
}

TEST(MainQueue, WorkerBlocksUntilTheMainThreadRanTheBlockAndTheMainThreadRunsItAtOnce) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // On the main thread: at once, no deadlock.
    bool ranHere = false;
    runOnMainQueueWithoutDeadlocking([&] { ranHere = MainQueue::isMainThread(); });
    EXPECT_TRUE(ranHere);

    std::atomic<bool> done{false};
    bool onMain = false;
    int orderCheck = 0;
    std::thread worker([&] {
        runOnMainQueueWithoutDeadlocking([&] {
            onMain = MainQueue::isMainThread();
            orderCheck = 1;
        });
        EXPECT_EQ(orderCheck, 1);  // the worker went on only after the block ran
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(onMain);
}

TEST(TempFiles, CreatedExclusivelyOwnerOnlyInTheChosenFolderWithTheirNameRoots) {
    tvtest::TempDir dir;
    UserDefaults::useFileForTesting(q(dir / "defaults.ini"));
    const QString chosen = q(dir / "scratch");
    QDir().mkpath(chosen);

    // Without the default (and with a folder that does not exist) the system folder serves.
    EXPECT_EQ(TempFiles::workFolder(), QDir::tempPath());
    UserDefaults::standard().setObject("FolderTemporaryFiles", q(dir / "missing"));
    EXPECT_EQ(TempFiles::workFolder(), QDir::tempPath());
    UserDefaults::standard().setObject("FolderTemporaryFiles", chosen);
    EXPECT_EQ(TempFiles::workFolder(), chosen);

    const QString a =
        TempFiles::createUnique(TempFiles::workFolder(), "com.kelvory.tonvantara.tm10.temp");
    const QString b =
        TempFiles::createUnique(TempFiles::workFolder(), "com.kelvory.tonvantara.tm10.temp");
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).fileName().startsWith("com.kelvory.tonvantara.tm10.temp"));
    EXPECT_EQ(QFileInfo(a).absolutePath(), chosen);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(a).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A taken name gets a number appended; the existing file is left alone.
    const QString first = TempFiles::createNamed(chosen, "com.kelvory.tonvantara.exr.temp");
    EXPECT_EQ(QFileInfo(first).fileName(), "com.kelvory.tonvantara.exr.temp");
    tvtest::write_file(first.toStdString(), "keep", 4);
    const QString second = TempFiles::createNamed(chosen, "com.kelvory.tonvantara.exr.temp");
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    const QString suffix =
        QFileInfo(second).fileName().mid(QString("com.kelvory.tonvantara.exr.temp").size());
    bool numeric = false;
    EXPECT_GE(suffix.toLongLong(&numeric), 0);
    EXPECT_TRUE(numeric) << suffix.toStdString();
    EXPECT_EQ(tvtest::read_file(first.toStdString()).size(), 4u);
    // A symbolic link planted at the name is never followed.
    const QString planted = q(dir / "planted");
    QFile::link(q(dir / "target"), planted);
    const QString third = TempFiles::createNamed(q(dir.path()), "planted");
    EXPECT_NE(third, planted);
    EXPECT_FALSE(QFileInfo::exists(q(dir / "target")));
    UserDefaults::useFileForTesting(q(dir / "other.ini"));
}

TEST(AppPaths, ResourcesAndToolsAreFoundThroughTheOverride) {
    tvtest::TempDir dir;
    AppPaths::setResourcesFolder(q(dir.path()));
    EXPECT_EQ(AppPaths::resourcesFolder(), q(dir.path()));
    EXPECT_EQ(AppPaths::resourcePath("metadata/exiftool"), q(dir / "metadata" / "exiftool"));
    tvtest::write_file(dir / "faketool", "#!/bin/sh\n", 10);
    EXPECT_TRUE(AppPaths::toolPath("faketool").isEmpty());  // not executable
    ::chmod((dir / "faketool").c_str(), 0700);
    EXPECT_EQ(AppPaths::toolPath("faketool"), q(dir / "faketool"));
    AppPaths::setResourcesFolder(QString());
}

}  // namespace
