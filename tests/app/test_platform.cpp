// The platform layer: user defaults, notification centre, main queue,
// temporary files, the private folders of a running program and the paths
// the system hands over as bytes.
#include "AppPaths.h"
#include "MainQueue.h"
#include "NotificationCenter.h"
#include "PathBytes.h"
#include "PrivateFolders.h"
#include "TempFiles.h"
#include "UserDefaults.h"
#include "scratch_mount.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// A test points the defaults at a file in a folder of its own and removes
// the folder when it ends, with changes perhaps still pending: neither the
// event loop's saving nor the instance's end makes that folder again.
TEST(UserDefaults, ATestsFileWhoseFolderHasGoneIsNotMadeAgain) {
    tvtest::TempDir keep;
    const QString kept = q(keep / "defaults.ini");
    for (const bool eventLoopRuns : {true, false}) {
        SCOPED_TRACE(eventLoopRuns ? "saved by the event loop" : "saved at the end");
        QString folder;
        {
            tvtest::TempDir dir;
            folder = q(dir.path());
            UserDefaults::useFileForTesting(q(dir / "defaults.ini"));
            UserDefaults::standard().setObject("TifAsRaw", "NO");
            UserDefaults::standard().synchronize();
            ASSERT_TRUE(QFileInfo::exists(folder + "/defaults.ini"));
            // Written after the last save: pending when the folder goes.
            UserDefaults::standard().setObject("MaxNumberOfCores", 3);
        }
        if (eventLoopRuns) QCoreApplication::processEvents();
        EXPECT_FALSE(QFileInfo::exists(folder));
        UserDefaults::useFileForTesting(kept);
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    }
    // A file whose folder is there still gets what is pending.
    UserDefaults::standard().setObject("TifAsRaw", "YES");
    UserDefaults::useFileForTesting(q(keep / "other.ini"));
    EXPECT_TRUE(UserDefaults(kept).isYes("TifAsRaw"));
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

namespace {

// The names in `folder`, sorted.
std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string text(const std::filesystem::path& p) {
    const std::vector<unsigned char> bytes = tvtest::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// A folder locked as a living process holds it, for as long as it lives.
struct HeldFolder {
    explicit HeldFolder(const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldFolder() { ::close(fd); }
    int fd = -1;
};

// Leaves the mark the program leaves in a folder it makes.
void markAsOwn(const std::filesystem::path& folder) {
    tvtest::write_file((folder / PrivateFolders::kOwnMark).string(), "", 0);
}

// Leaves in `folder` what a save killed there leaves (its private folder,
// marked, with the file half written); its path.
std::filesystem::path leaveKilledSave(const std::filesystem::path& folder) {
    const auto left = folder / ".old.tif-abc123.tvpart";
    std::filesystem::create_directories(left);
    markAsOwn(left);
    tvtest::write_file((left / "old.tif").string(), "half", 4);
    return left;
}

// The program, run in a child of this process until it is killed by
// SIGKILL: it makes its instance folder in `tmp`, then begins a save in
// each of `folders` in turn (calling `before` with its index first) and
// writes half the file there. False when it ended before every save began.
bool killedWhileSaving(const std::filesystem::path& tmp,
                       const std::vector<std::filesystem::path>& folders,
                       const std::function<void(size_t)>& before = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(ready[0]);
        if (PrivateFolders::makeInstanceFolder(q(tmp)).isEmpty()) ::_exit(1);
        std::vector<std::unique_ptr<PrivateFolders::Replacement>> saves;
        for (size_t k = 0; k < folders.size(); ++k) {
            if (before) before(k);
            saves.push_back(
                std::make_unique<PrivateFolders::Replacement>(q(folders[k] / "photo.tif")));
            if (!saves.back()->ok()) ::_exit(2);
            tvtest::write_file(saves.back()->path().toStdString(), "half", 4);
        }
        if (::write(ready[1], "+", 1) != 1) ::_exit(3);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char began = 0;
    if (program > 0 && ::read(ready[0], &began, 1) != 1) began = 0;
    ::close(ready[0]);
    if (program < 0) return false;
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    return began == '+';
}

// Bytes that are UTF-8 and bytes that only look like it: the forms a
// decoder without checks would take (overlong, surrogates, past U+10FFFF,
// cut short) are refused, and a leading U+FEFF stays part of the name.
TEST(PathBytes, ValidUtf8IsRfc3629sAndKeepsEveryCharacter) {
    const struct {
        const char* bytes;
        bool valid;
        const char* shown;
    } cases[] = {
        {"IMG_0001.jpg", true, "IMG_0001.jpg"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"\xef\xbb\xbfname.jpg", true, "\xef\xbb\xbfname.jpg"},  // U+FEFF first
        {"\xe2\x82\xac \xf0\x9f\x93\xb7", true, "\xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        {"\xed\x9f\xbf", true, "\xed\x9f\xbf"},          // U+D7FF, below the surrogates
        {"caf\xe9", false, "caf\\xe9"},                  // Latin-1
        {"\xc0\xaf", false, "\\xc0\\xaf"},               // overlong "/"
        {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},
        {"\xf0\x80\x80\xaf", false, "\\xf0\\x80\\x80\\xaf"},
        {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false, "\\xf5\\x80\\x80\\x80"},
        {"a\x80", false, "a\\x80"},         // a lone continuation byte
        {"\xe2\x82", false, "\\xe2\\x82"},  // cut short
        {"\xe2\x82.jpg", false, "\\xe2\\x82.jpg"},
        {"\xff\xfe", false, "\\xff\\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PathBytes::shown(c.bytes).toStdString());
        const QByteArray bytes(c.bytes);
        EXPECT_EQ(PathBytes::isUtf8(bytes), c.valid);
        // As bytes: QString::fromUtf8 would drop the leading U+FEFF.
        EXPECT_EQ(PathBytes::shown(bytes).toUtf8(), QByteArray(c.shown));
        QString text = "before";
        EXPECT_EQ(PathBytes::toText(bytes, &text), c.valid);
        if (c.valid)
            EXPECT_EQ(text.toUtf8(), bytes);  // the same bytes back, U+FEFF included
        else
            EXPECT_EQ(text, "before");
    }
}

// The working folder and a folder's names, read as bytes: a name that is
// not UTF-8 comes back as itself (never as its U+FFFD look-alike, which is
// listed apart), and a relative path is refused, naming the working
// folder, when that folder's name is not UTF-8.
TEST(PathBytes, FoldersAndTheWorkingFolderAreReadAsBytes) {
    tvtest::TempDir dir;
    const std::string fffd = "\xef\xbf\xbd";
    const std::filesystem::path bad = dir / "caf\xe9", twin = dir / ("caf" + fffd);
    std::filesystem::create_directories(bad / "sub");
    std::filesystem::create_directories(twin);
    tvtest::write_file(bad / "p\xe9.jpg", "x", 1);
    tvtest::write_file(bad / "\xef\xbb\xbfq.jpg", "x", 1);
    std::filesystem::create_symlink("p\xe9.jpg", bad / "link.jpg");

    std::vector<PathBytes::Entry> entries;
    ASSERT_TRUE(PathBytes::listFolder(q(dir.path()), &entries));
    QStringList seen;
    for (const PathBytes::Entry& e : entries)
        seen << (e.named ? e.text : "refused " + PathBytes::shown(e.name)) + " " +
                    QString::number(e.kind);
    seen.sort();
    EXPECT_EQ(seen, QStringList({"caf\xef\xbf\xbd 1", "refused caf\\xe9 1"}));

    const int back = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(back, 0);
    ASSERT_EQ(::chdir(bad.c_str()), 0);
    entries.clear();
    const bool listed = PathBytes::listFolder(".", &entries);
    QString folder, absolute, problem;
    const bool working = PathBytes::workingFolder(&folder, &problem);
    const bool relative = PathBytes::absolutePath("sub", &absolute, &problem);
    QString whole;
    const bool fromRoot = PathBytes::absolutePath("/tmp/x.jpg", &whole, &problem);
    QString argument, argumentProblem;
    const bool argumentOk =
        PathBytes::fromArgument("\xef\xbb\xbfq.jpg", &argument, &argumentProblem);
    ASSERT_EQ(::fchdir(back), 0);
    ::close(back);

    ASSERT_TRUE(listed);
    seen.clear();
    for (const PathBytes::Entry& e : entries)
        seen << (e.named ? e.text : "refused " + PathBytes::shown(e.name)) + " " +
                    QString::number(e.kind);
    seen.sort();
    EXPECT_EQ(seen, QStringList({"link.jpg 2", "refused p\\xe9.jpg 0", "sub 1",
                                 QChar(0xfeff) + QString("q.jpg 0")}));
    EXPECT_FALSE(working);
    EXPECT_FALSE(relative);
    EXPECT_EQ(problem, "the working folder \"" + q(dir.path()) +
                           "/caf\\xe9\" has a name that is not valid UTF-8");
    EXPECT_TRUE(fromRoot);
    EXPECT_EQ(whole, "/tmp/x.jpg");
    EXPECT_FALSE(argumentOk);
    EXPECT_EQ(argumentProblem,
              QString::fromUtf8("\"\xef\xbb\xbfq.jpg\" is a relative path, and ") + problem);

    // From a working folder whose name is UTF-8, a name that begins with
    // U+FEFF keeps it.
    const int again = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const bool named = PathBytes::fromArgument("\xef\xbb\xbfq.jpg", &argument, &argumentProblem);
    const bool notUtf8 = PathBytes::fromArgument("p\xe9.jpg", &absolute, &problem);
    ASSERT_EQ(::fchdir(again), 0);
    ::close(again);
    EXPECT_TRUE(named) << argumentProblem.toStdString();
    EXPECT_EQ(argument, q(dir.path()) + QString::fromUtf8("/\xef\xbb\xbfq.jpg"));
    EXPECT_FALSE(notUtf8);
    EXPECT_EQ(problem, "\"p\\xe9.jpg\" is not valid UTF-8");
}

}  // namespace

TEST(PrivateFolders, AStartRemovesWhatEndedInstancesLeftAndNeverALivingOnes) {
    tvtest::TempDir dir;
    const auto tmp = dir / "tmp";
    const auto photos = dir / "photos";
    std::filesystem::create_directories(tmp / "tv-instance-dead01");
    std::filesystem::create_directories(photos / ".kept.tif-stale1.tvpart");
    tvtest::write_file((tmp / "tv-instance-dead01" / "com.kelvory.tonvantara.source.temp").string(),
                       "pixels", 6);
    // The killed instance noted where it was saving; what its save left
    // there goes, a living save's folder there stays.
    const std::string journal = photos.string() + "\n" + photos.string() + "\n";
    tvtest::write_file((tmp / "tv-instance-dead01" / "replacing").string(), journal.data(),
                       journal.size());
    tvtest::write_file((photos / ".kept.tif-stale1.tvpart" / "kept.tif").string(), "half", 4);
    markAsOwn(tmp / "tv-instance-dead01");
    // A tool's folder in it (the metadata copy's links), with links to a
    // user's file and folder, which stay as they are.
    const auto tool = tmp / "tv-instance-dead01" / "tv-exif-abc123";
    std::filesystem::create_directories(tool / "deeper");
    tvtest::write_file((photos / "user.jpg").string(), "user", 4);
    std::filesystem::create_directories(photos / "album");
    tvtest::write_file((photos / "album" / "a.jpg").string(), "a", 1);
    std::filesystem::create_symlink(photos / "user.jpg", tool / "source.jpg");
    std::filesystem::create_directory_symlink(photos / "album", tool / "deeper" / "album");
    ::chmod(tool.c_str(), 0500);
    markAsOwn(photos / ".kept.tif-stale1.tvpart");
    HeldFolder livingSave(photos / ".other.tif-live01.tvpart");
    markAsOwn(photos / ".other.tif-live01.tvpart");
    HeldFolder livingInstance(tmp / "tv-instance-live01");
    markAsOwn(tmp / "tv-instance-live01");
    std::filesystem::create_directories(tmp / "someone-elses");
    // Named as an instance's, but without the mark: a user's.
    std::filesystem::create_directories(tmp / "tv-instance-mine01");
    tvtest::write_file((tmp / "tv-instance-mine01" / "notes.txt").string(), "mine", 4);
    // The plug-in socket's folder when no runtime folder is set: not an instance's.
    std::filesystem::create_directories(tmp / "tonvantara-1000");

    const QString own = PrivateFolders::makeInstanceFolder(q(tmp));
    ASSERT_FALSE(own.isEmpty());
    EXPECT_TRUE(own.startsWith(q(tmp / "tv-instance-"))) << own.toStdString();
    EXPECT_EQ(PrivateFolders::instanceFolder(), own);
    EXPECT_EQ(names(photos),
              (std::vector<std::string>{".other.tif-live01.tvpart", "album", "user.jpg"}));
    EXPECT_EQ(text(photos / "user.jpg"), "user");
    EXPECT_EQ(text(photos / "album" / "a.jpg"), "a");
    std::vector<std::string> kept = {QFileInfo(own).fileName().toStdString(), "someone-elses",
                                     "tonvantara-1000", "tv-instance-live01", "tv-instance-mine01"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(tmp), kept);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held while the instance lives: another start leaves it alone.
    {
        const int other = ::open(QFile::encodeName(own).constData(), O_RDONLY | O_DIRECTORY);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }

    // The instance's temporary files go there, and with it at the end.
    EXPECT_EQ(TempFiles::systemFolder(), own);
    const QString dump = TempFiles::createNamed(TempFiles::systemFolder(), "dump");
    EXPECT_EQ(QFileInfo(dump).absolutePath(), own);
    // A tool's folder in it goes with it.
    ASSERT_TRUE(QDir(own).mkpath("tv-exif-def456/inner"));
    std::filesystem::create_symlink(photos / "user.jpg",
                                    own.toStdString() + "/tv-exif-def456/source.jpg");
    PrivateFolders::removeInstanceFolder();
    EXPECT_EQ(text(photos / "user.jpg"), "user");
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_TRUE(PrivateFolders::instanceFolder().isEmpty());
    EXPECT_EQ(TempFiles::systemFolder(), QDir::tempPath());
}

// The program killed while it saves into a results folder whose path holds
// a newline and into one whose path holds a space: its next start clears
// what the saves left there, and nothing in the folders that the newline
// path's two lines name on their own, where nothing was saved.
TEST(PrivateFolders, AStartClearsWhereAKilledProgramSavedWhateverBytesThePathHolds) {
    namespace fs = std::filesystem;
    tvtest::TempDir dir;
    const fs::path root = fs::canonical(dir.path()), tmp = root / "tmp";
    fs::create_directories(tmp);
    // Read a line at a time, this path names root/a and root/b.
    const std::vector<fs::path> saved = {root.string() + "/a\n" + root.string() + "/b",
                                         root / "my results"};
    for (const fs::path& folder : saved) {
        fs::create_directories(folder);
        tvtest::write_file((folder / "user.jpg").string(), "user", 4);
    }
    const std::vector<fs::path> elsewhere = {leaveKilledSave(root / "a"),
                                             leaveKilledSave(root / "b")};

    ASSERT_TRUE(killedWhileSaving(tmp, saved));
    for (const fs::path& folder : saved) {
        SCOPED_TRACE(folder.string());
        const std::vector<std::string> left = names(folder);
        ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
        EXPECT_TRUE(left[0].starts_with(".photo.tif-")) << left[0];
    }

    ASSERT_TRUE(PrivateFolders::instanceFolder().isEmpty());
    ASSERT_FALSE(PrivateFolders::makeInstanceFolder(q(tmp)).isEmpty());
    PrivateFolders::removeInstanceFolder();
    EXPECT_EQ(names(tmp), std::vector<std::string>{});
    for (const fs::path& folder : saved)
        EXPECT_EQ(names(folder), std::vector<std::string>{"user.jpg"}) << folder;
    for (const fs::path& left : elsewhere) EXPECT_EQ(text(left / "old.tif"), "half") << left;
}

// A full disk cuts a note of the journal short: the next note is read
// whole, not as the end of the cut one. The disk is full at a length of
// the journal (a file size limit) during the second save's note, and has
// room again for the third's.
TEST(PrivateFolders, ANoteCutShortByAFullDiskLeavesTheNextOneWhole) {
    namespace fs = std::filesystem;
    tvtest::TempDir dir;
    const fs::path root = fs::canonical(dir.path()), tmp = root / "tmp";
    fs::create_directories(tmp);
    const std::vector<fs::path> saved = {root / "first", root / "second-with-a-longer-name",
                                         root / "third"};
    for (const fs::path& folder : saved) fs::create_directories(folder);

    ASSERT_TRUE(killedWhileSaving(tmp, saved, [&](size_t k) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        if (k == 1) {
            // The limit answers a write past it with SIGXFSZ, which would
            // end the program: a full disk answers with an error only.
            std::signal(SIGXFSZ, SIG_IGN);
            limit.rlim_cur = rlim_t(saved[0].string().size() + 12);
        } else {
            limit.rlim_cur = limit.rlim_max;
        }
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }));
    // The second save's note was lost, not its folder.
    for (const fs::path& folder : saved) ASSERT_EQ(names(folder).size(), 1u) << folder;

    ASSERT_FALSE(PrivateFolders::makeInstanceFolder(q(tmp)).isEmpty());
    PrivateFolders::removeInstanceFolder();
    EXPECT_EQ(names(saved[0]), std::vector<std::string>{}) << "a whole note before the cut one";
    EXPECT_EQ(names(saved[1]).size(), 1u) << "the cut note named its folder";
    EXPECT_EQ(names(saved[2]), std::vector<std::string>{}) << "a whole note after the cut one";
}

// A journal is read back a whole entry at a time, in its form (a NUL, then
// each path followed by a NUL) or in the form before it (a path a line); an
// entry without its end (the disk was full, or the journal longer than a
// start reads) names no folder, even where the bytes it holds name one.
TEST(PrivateFolders, AStartReadsOnlyWholeEntriesOfAJournalInEitherForm) {
    namespace fs = std::filesystem;
    const std::string nul(1, '\0');
    const struct {
        const char* form;
        // The journal of a folder that holds "done" and "pho" (a path
        // cut short) in `root`.
        std::function<std::string(const std::string& root)> journal;
        bool doneCleared;
    } cases[] = {
        {"lines, the last cut short",
         [](const std::string& r) { return r + "/done\n" + r + "/pho"; }, true},
        {"entries, the last cut short",
         [&](const std::string& r) { return nul + r + "/done" + nul + r + "/pho"; }, true},
        {"entries, the only one cut short after a newline",
         [&](const std::string& r) { return nul + r + "/pho\n" + r + "/done"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        tvtest::TempDir dir;
        const fs::path root = fs::canonical(dir.path()), dead = root / "tmp" / "tv-instance-dead01";
        fs::create_directories(dead);
        markAsOwn(dead);
        const std::string journal = c.journal(root.string());
        tvtest::write_file((dead / "replacing").string(), journal.data(), journal.size());
        const fs::path done = leaveKilledSave(root / "done"), cut = leaveKilledSave(root / "pho");

        ASSERT_FALSE(PrivateFolders::makeInstanceFolder(q(root / "tmp")).isEmpty());
        PrivateFolders::removeInstanceFolder();
        EXPECT_EQ(names(root / "tmp"), std::vector<std::string>{});
        EXPECT_EQ(fs::exists(done), !c.doneCleared);
        EXPECT_EQ(text(cut / "old.tif"), "half");
    }
}

// A file system that refuses calls without the file being wrong (FAT and
// shares through FUSE: no file modes, no locks) still gets the whole new
// file; a real failure keeps the old file whole. Nothing is left beside it.
TEST(PrivateFolders, AReplacementPutsTheWholeFileInPlaceOrKeepsTheOldOneWhole) {
    struct Case {
        const char* refuse;
        bool replaced;
        bool modeKept;
    };
    const Case cases[] = {
        {"", true, true},
        {"fchmod=ENOSYS", true, false},
        {"fchmod=EPERM", true, false},
        {"fchmod=EOPNOTSUPP", true, false},
        {"flock=ENOLCK", true, true},
        {"flock=EOPNOTSUPP,fchmod=ENOSYS", true, false},
        {"fchmod=EIO", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse);
        tvtest::TempDir dir;
        const auto dest = dir / "photo.tif";
        tvtest::write_file(dest.string(), "old file", 8);
        ::chmod(dest.c_str(), 0640);
        ::setenv("TV_REFUSE", c.refuse, 1);
        unsigned written = 0;
        {
            PrivateFolders::Replacement replacement(q(dest));
            ASSERT_TRUE(replacement.ok()) << std::strerror(replacement.error());
            EXPECT_EQ(QFileInfo(replacement.path()).fileName(), "photo.tif");
            tvtest::write_file(replacement.path().toStdString(), "the new file", 12);
            EXPECT_EQ(names(dir.path()).size(), 2u);  // the old file and the save's folder
            struct stat before {};
            ASSERT_EQ(stat(QFile::encodeName(replacement.path()).constData(), &before), 0);
            written = before.st_mode & 0777;
            EXPECT_EQ(replacement.commit(), c.replaced);
            if (!c.replaced) {
                EXPECT_EQ(replacement.error(), EIO);
            }
        }
        ::unsetenv("TV_REFUSE");
        EXPECT_EQ(text(dest), c.replaced ? "the new file" : "old file");
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"photo.tif"});
        struct stat st {};
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_EQ(st.st_mode & 0777, c.modeKept ? 0640u : written);
        }
    }
}

TEST(PrivateFolders, AReplacementThatIsNotCommittedOrCannotBeRenamedLeavesTheOldAlone) {
    tvtest::TempDir dir;
    const auto dest = dir / "photo.jpg";
    tvtest::write_file(dest.string(), "old", 3);
    {
        PrivateFolders::Replacement abandoned(q(dest));
        tvtest::write_file(abandoned.path().toStdString(), "half", 4);
    }
    EXPECT_EQ(text(dest), "old");
    // A folder sits at the name: refused before anything is written.
    const auto taken = dir / "taken.jpg";
    std::filesystem::create_directories(taken / "inside");
    {
        PrivateFolders::Replacement refused(q(taken));
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), EISDIR);
        EXPECT_FALSE(refused.commit());
        // Nothing written at all: no file to put in place.
        PrivateFolders::Replacement empty(q(dest));
        EXPECT_FALSE(empty.commit());
    }
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"photo.jpg", "taken.jpg"}));
    EXPECT_EQ(text(dest), "old");
    // A folder that does not exist cannot take one.
    PrivateFolders::Replacement nowhere(q(dir / "missing" / "x.tif"));
    EXPECT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), ENOENT);
}

// A save, and the batch's clean-up of its metadata tool's folders, take
// only folders named exactly as the program names them and marked as its
// own, whose lock no living process holds: a user's folder of a like name
// keeps what it holds. An empty one of the form without the mark is what a
// kill between making a folder and marking it leaves, or a living maker's
// not marked yet: it stays while it is young (the engine's tests show it
// taken once old).
TEST(PrivateFolders, OnlyFoldersTheProgramMadeAndMarkedAreTakenAsLeftByAKill) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        bool marked, held, empty, removed;
    } cases[] = {
        {".x.tvpart", true, false, false, false},  // not the form: no "-" and six characters
        {".notes.tvpart", false, false, false, false},
        {".photo.tif-abc12.tvpart", true, false, false, false},
        {".photo.tif-abc.12.tvpart", true, false, false, false},
        {".photo.tif-abc123.tvpart", false, false, false, false},  // the form without the mark
        {".photo.tif-def456.tvpart", true, true, false, false},    // a living save's
        {".photo.tif-ghi789.tvpart", true, false, false, true},    // a killed save's
        {".-jkl012.tvpart", true, false, false, true},             // a killed save of ".jpg"
        {".photo.tif-mno345.tvpart", false, false, true, false},   // killed before its mark
        {".photo.tif-pqr678.tvpart", false, true, true, false},    // a living save's, unmarked yet
        {".notes.tvpart.d", false, false, true, false},
        {"tv-batch-exif-mine", true, false, false, false},
        {"tv-batch-exif-AbCdEf", false, false, false, false},
        {"tv-batch-exif-GhIjKl", true, false, false, true},
        {"tv-batch-exif-MnOpQr", false, false, true, false},
        {"tv-batch-exif-empty", false, false, true, false},
    };
    tvtest::TempDir dir;
    std::vector<std::unique_ptr<HeldFolder>> living;
    for (const auto& c : cases) {
        const fs::path folder = dir / c.name;
        if (c.held) living.push_back(std::make_unique<HeldFolder>(folder));
        fs::create_directories(folder);
        if (!c.empty) tvtest::write_file((folder / "todo.txt").string(), "mine", 4);
        if (c.marked) markAsOwn(folder);
    }
    {
        // A save into the folder clears what killed saves left there.
        PrivateFolders::Replacement save(q(dir / "photo.tif"));
        ASSERT_TRUE(save.ok()) << std::strerror(save.error());
    }
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    PrivateFolders::removeStaleFolders(fd, "tv-batch-exif-", "");
    ::close(fd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
        if (!c.removed && !c.empty) {
            EXPECT_EQ(text(dir / c.name / "todo.txt"), "mine");
        }
    }
}

// A save onto a symbolic link replaces the file at the end of its links,
// which the folders of the links and "..", taken after a linked folder as
// the system takes it, lead to; the links stay as they were. A link that
// leads nowhere or round in a loop is refused with the system's reason.
TEST(PrivateFolders, AReplacementOfALinkReplacesTheFileItLeadsToAndRefusesADeadOne) {
    namespace fs = std::filesystem;
    tvtest::TempDir scratch;
    // Another file system for the file a link leads to, where one can be mounted.
    tvtest::ScratchMount other(scratch / "other", 64 * 1024);
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> links;  // in the test's folder
        const char* target;  // the file replaced, or nullptr when refused
        int error;
    } cases[] = {
        {"a file beside it", {{"a/l.tif", "t.tif"}}, "a/t.tif", 0},
        {"a file in another folder", {{"a/l.tif", "../b/t.tif"}}, "b/t.tif", 0},
        {"two links", {{"a/l.tif", "m.tif"}, {"a/m.tif", "../b/t.tif"}}, "b/t.tif", 0},
        {"through a linked folder",
         {{"a/c", "../b/deep"}, {"a/l.tif", "c/../t.tif"}},
         "b/t.tif",
         0},
        {"another file system", {{"a/l.tif", "OTHER/t.tif"}}, "OTHER/t.tif", 0},
        {"nothing", {{"a/l.tif", "../b/none.tif"}}, nullptr, ENOENT},
        {"an empty folder's file", {{"a/l.tif", "../b/deep/none/t.tif"}}, nullptr, ENOENT},
        {"itself", {{"a/l.tif", "l.tif"}}, nullptr, ELOOP},
        {"a loop of two", {{"a/l.tif", "m.tif"}, {"a/m.tif", "l.tif"}}, nullptr, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::TempDir dir;
        const std::string otherFolder = (scratch / "other" / "x").string();
        const auto expand = [&](std::string path) {
            if (path.rfind("OTHER/", 0) == 0) path = otherFolder + path.substr(5);
            return path;
        };
        if (std::string(c.what) == "another file system" && !other.mounted()) {
            std::cout << "[ SKIPPED  ] the row on another file system: " << other.why() << "\n";
            continue;
        }
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b" / "deep");
        for (const char* t : {"a/t.tif", "b/t.tif"}) tvtest::write_file(dir / t, "old", 3);
        if (other.mounted()) {
            fs::remove_all(otherFolder);
            fs::create_directories(otherFolder);
            tvtest::write_file(otherFolder + "/t.tif", "old", 3);
        }
        for (const auto& [link, to] : c.links) fs::create_symlink(expand(to), dir / link);

        PrivateFolders::Replacement replacement(q(dir / "a" / "l.tif"));
        const std::string target =
            c.target ? fs::canonical(expand(c.target)[0] == '/' ? fs::path(expand(c.target))
                                                                : dir / c.target)
                           .string()
                     : std::string();
        if (!c.target) {
            EXPECT_FALSE(replacement.ok());
            EXPECT_EQ(replacement.error(), c.error) << std::strerror(replacement.error());
        } else {
            ASSERT_TRUE(replacement.ok()) << std::strerror(replacement.error());
            EXPECT_EQ(replacement.target().toStdString(), target);
            tvtest::write_file(replacement.path().toStdString(), "new", 3);
            EXPECT_TRUE(replacement.commit()) << std::strerror(replacement.error());
            EXPECT_EQ(text(target), "new");
        }
        // The links are as they were, every other file too, and nothing is
        // left beside them.
        for (const auto& [link, to] : c.links) {
            ASSERT_TRUE(fs::is_symlink(dir / link)) << link;
            EXPECT_EQ(fs::read_symlink(dir / link).string(), expand(to));
        }
        for (const fs::path& t :
             {dir / "a/t.tif", dir / "b/t.tif", fs::path(otherFolder) / "t.tif"}) {
            if (fs::exists(t) && fs::canonical(t).string() != target) {
                EXPECT_EQ(text(t), "old") << t;
            }
        }
        for (const fs::path& folder : {dir / "a", dir / "b", fs::path(otherFolder)}) {
            if (!fs::exists(folder)) continue;
            for (const std::string& name : names(folder)) {
                EXPECT_NE(name[0], '.') << folder / name << " was left";
            }
        }
    }
}

TEST(PrivateFolders, ASavesCauseIsTheSystemsReasonOrWhatTheFolderSays) {
    tvtest::TempDir dir;
    EXPECT_EQ(PrivateFolders::savingCause(ENOSPC, q(dir.path())), ENOSPC);
    EXPECT_EQ(PrivateFolders::savingCause(EROFS, q(dir.path())), EROFS);
    // errno left by something else says nothing about the folder.
    EXPECT_EQ(PrivateFolders::savingCause(EAGAIN, q(dir.path())), 0);
    EXPECT_EQ(PrivateFolders::savingCause(0, q(dir.path())), 0);
    tvtest::ScratchMount readOnly(dir / "ro", 65536, true);
    if (!readOnly.mounted()) GTEST_SKIP() << readOnly.why();
    EXPECT_EQ(PrivateFolders::savingCause(0, q(dir / "ro")), EROFS);
    tvtest::ScratchMount full(dir / "full", 4096);
    ASSERT_TRUE(full.mounted());
    std::string block(4096, 'x');
    tvtest::write_file((dir / "full" / "fill").string(), block.data(), block.size());
    EXPECT_EQ(PrivateFolders::savingCause(EAGAIN, q(dir / "full")), ENOSPC);
}
