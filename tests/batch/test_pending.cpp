// Results on their way to their names: what another user of the results
// folder can do to an unfinished result, what killed runs leave for the next
// one, and names near the file system's limit of bytes.
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>

#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "BatchCore.h"
#include "BracketedRun.h"
#include "fat_mount.h"
#include "test_support.h"

using namespace tvbatch;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

std::vector<std::string> hiddenEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename());
    return names;
}

// A small picture saved the way the batch saves its results, JPEG (type 1)
// or TIFF (type 0); the size written, or the failure.
int saveSmall(BracketedRun& c, const QString& path, int type, QString* written) {
    c.iMax = 16;
    c.jMax = 8;
    c.spp = 3;
    c.options.saveAs = 1;
    c.options.nbProc = 1;
    std::vector<uint8_t> image(16 * 8 * 3);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    return c.saveResultImage(path, type, 2, QByteArray(240, '\0'), 72, 1, 0, nullptr, nullptr,
                             nullptr, 0, nullptr, 8, image, written);
}

struct HookReset {
    ~HookReset() {
        PendingResult::setCheckHook(nullptr);
        PendingResult::setReservationHook(nullptr);
    }
};

}  // namespace

// Another user who can write into the results folder swaps the unfinished
// result's name between the write and the publication: whatever now stands
// under it, the save ends with a reason and publishes nothing, neither the
// planted file nor anything under a final name.
TEST(PendingFiles, SwappedNamesEndTheSaveWithAReason) {
    struct Swap {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& file, const fs::path& dir)> make;
    };
    const auto plant = [](const fs::path& p) { tvtest::write_file(p, "planted", 7); };
    const std::vector<Swap> swaps = {
        {"folder replaced by a link to another folder",
         [&](const fs::path& folder, const fs::path& file, const fs::path& dir) {
             fs::rename(folder, dir / "moved");
             fs::create_directory(dir / "elsewhere");
             plant(dir / "elsewhere" / file.filename());
             fs::create_directory_symlink(dir / "elsewhere", folder);
         }},
        {"folder replaced by another folder",
         [&](const fs::path& folder, const fs::path& file, const fs::path& dir) {
             fs::rename(folder, dir / "moved");
             fs::create_directory(folder);
             plant(folder / file.filename());
         }},
        {"folder replaced by a file",
         [&](const fs::path& folder, const fs::path&, const fs::path& dir) {
             fs::rename(folder, dir / "moved");
             plant(folder);
         }},
        {"folder moved away", [&](const fs::path& folder, const fs::path&,
                                  const fs::path& dir) { fs::rename(folder, dir / "moved"); }},
        {"folder removed",
         [&](const fs::path& folder, const fs::path&, const fs::path&) { fs::remove_all(folder); }},
        {"file replaced by a link",
         [&](const fs::path& folder, const fs::path& file, const fs::path& dir) {
             plant(dir / "other");
             fs::remove(folder / file.filename());
             fs::create_symlink(dir / "other", folder / file.filename());
         }},
        {"file removed", [&](const fs::path& folder, const fs::path& file,
                             const fs::path&) { fs::remove(folder / file.filename()); }},
    };
    const HookReset reset;
    for (const int type : {1, 0}) {
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(std::string(swap.what) + (type == 1 ? ", JPEG" : ", TIFF"));
            tvtest::TempDir dir;
            bool swapped = false;
            PendingResult::setCheckHook([&](const PendingResult& p) {
                if (swapped) return;
                swapped = true;
                swap.make(p.folderPath().toStdString(), p.hiddenPath().toStdString(), dir.path());
            });
            BracketedRun c;
            QString written;
            const fs::path wanted = dir / (type == 1 ? "r.jpg" : "r.tif");
            EXPECT_LT(saveSmall(c, q(wanted), type, &written), 0);
            EXPECT_TRUE(swapped);
            EXPECT_NE(c.saveError.indexOf("replaced or removed"), -1) << c.saveError.toStdString();
            EXPECT_TRUE(written.isEmpty());
            for (const auto& e : fs::directory_iterator(dir.path())) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name.rfind("r.", 0) != 0 && name.rfind("r_", 0) != 0)
                    << "published: " << name;
            }
            PendingResult::setCheckHook(nullptr);
        }
    }
    // Untouched, the same save publishes.
    tvtest::TempDir dir;
    BracketedRun c;
    QString written;
    EXPECT_GT(saveSmall(c, q(dir / "r.jpg"), 1, &written), 0);
    EXPECT_EQ(written, q(dir / "r.jpg"));
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());
}

// A run killed with its result unfinished leaves it hidden; the next run
// that publishes into the folder removes it, and never the unfinished
// result of a run still going, which then publishes as usual.
TEST(PendingFiles, KilledRunsLeftoversGoWithTheNextRunLivingOnesStay) {
    tvtest::TempDir dir;
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t living = ::fork();
    ASSERT_GE(living, 0);
    if (living == 0) {
        PendingResult p(q(dir / "living.jpg"));
        tvtest::write_file(fs::path(p.hiddenPath().toStdString()), "whole", 5);
        char b = 1;
        if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) ::_exit(2);
        ::_exit(p.publish() == q(dir / "living.jpg") ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Killed after the living run began: that one's clean-up has passed.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        PendingResult p(q(dir / "killed.jpg"));
        tvtest::write_file(fs::path(p.hiddenPath().toStdString()), "half", 4);
        // A writer's own temporary file beside it.
        tvtest::write_file(fs::path(p.hiddenPath().toStdString() + ".XXtemp"), "half", 4);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(hiddenEntries(dir.path()).size(), 2u);
    {
        PendingResult next(q(dir / "next.jpg"));
        ASSERT_TRUE(next.ok());
        // The living run's and this one's.
        EXPECT_EQ(hiddenEntries(dir.path()).size(), 2u);
        ASSERT_EQ(::write(go[1], &c, 1), 1);
        ASSERT_EQ(::waitpid(living, &status, 0), living);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());
    EXPECT_EQ(tvtest::read_file(dir / "living.jpg").size(), 5u);
    EXPECT_FALSE(fs::exists(dir / "killed.jpg"));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A results folder named through a link in a folder every user may write to
// with the sticky bit (/tmp): another user's link there never chooses where a
// result goes, at the folder's own name or in a chain; the saving user's own
// link is followed.
TEST(PendingFiles, AnotherUsersFolderLinkInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    const uid_t me = ::geteuid(), stranger = 61235;
    struct Row {
        const char* name;
        bool chain;   // a link of the saving user's leads to the stranger's one
        uid_t owner;  // of the link that names the folder
        bool followed;
    };
    const Row rows[] = {
        {"a stranger's link to a folder", false, stranger, false},
        {"a chain ending in a stranger's link to a folder", true, stranger, false},
        {"the saving user's own link to a folder", false, me, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tvtest::TempDir dir;
        const fs::path shared = dir / "shared", target = dir / "target";
        fs::create_directory(shared);
        fs::create_directory(target);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const fs::path link = shared / "dlnk";
        fs::create_directory_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), r.owner, r.owner), 0);
        fs::path named = link;
        if (r.chain) {
            named = dir / "mine";
            fs::create_directory_symlink(link, named);
        }
        PendingResult p(q(named / "r.jpg"));
        EXPECT_EQ(p.ok(), r.followed) << p.reason().toStdString();
        if (r.followed) {
            tvtest::write_file(fs::path(p.hiddenPath().toStdString()), "whole", 5);
            EXPECT_EQ(p.publish(), q(named / "r.jpg"));
            EXPECT_TRUE(fs::exists(target / "r.jpg"));
        } else {
            EXPECT_EQ(p.error(), EACCES);
            EXPECT_NE(p.reason().indexOf(QString::fromStdString(link.string())), -1)
                << p.reason().toStdString();
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
}

// Names of about 250 bytes of characters of two, three and four bytes, the
// most a folder takes with the extension: the result keeps its name, saved
// by the JPEG and TIFF writers with their own temporary files.
TEST(PendingFiles, LongNamesOfWideCharactersArePublished) {
    for (const char* ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (const int type : {1, 0}) {
            const std::string ext = type == 1 ? ".jpg" : ".tif";
            std::string name;
            while (name.size() + std::strlen(ch) + ext.size() <= 255) name += ch;
            name += ext;
            SCOPED_TRACE(std::to_string(std::strlen(ch)) + "-byte characters, " +
                         std::to_string(name.size()) + " bytes, " + ext);
            tvtest::TempDir dir;
            BracketedRun c;
            QString written;
            const QString path = QString::fromUtf8(dir.path().string() + "/" + name);
            EXPECT_GT(saveSmall(c, path, type, &written), 0) << c.saveError.toStdString();
            EXPECT_EQ(written, path);
            EXPECT_GT(fs::file_size(dir / name), 100u);
            EXPECT_TRUE(hiddenEntries(dir.path()).empty());
        }
    }
    // The cut never splits a character.
    const QByteArray euros = QString(40, QChar(0x20AC)).toUtf8();
    for (int max = 0; max <= 12; ++max) {
        const QByteArray cut = cutUtf8(euros, max);
        EXPECT_EQ(cut.size(), max / 3 * 3);
        EXPECT_EQ(QString::fromUtf8(cut).toUtf8(), cut);
    }
}

// On a file system with neither hard links nor exclusive renames (FAT) a
// name is reserved empty, then the whole file renamed over it. When another
// user removes or replaces that reservation first, the name is theirs: the
// result takes the next number, and what they put there is left as it is.
TEST(PendingFiles, AReservationTakenAwayOnFatLeavesTheNameToItsTaker) {
    tvtest::TempDir dir;
    const fs::path out = dir / "fat";
    tvtest::FatMount fat(dir.path(), out, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    struct Change {
        const char* what;
        const char* left;  // what stays under the plain name; nullptr: nothing
    };
    const std::vector<Change> changes = {{"reservation removed", nullptr},
                                         {"reservation replaced by a file", "planted"}};
    const HookReset reset;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const fs::path folder = out / (change.left ? "replaced" : "removed");
        fs::create_directories(folder);
        bool changed = false;
        PendingResult::setReservationHook([&](const QString& reserved) {
            if (changed) return;
            changed = true;
            const fs::path p = reserved.toStdString();
            EXPECT_EQ(p, folder / "r.jpg");
            EXPECT_EQ(fs::file_size(p), 0u);
            fs::remove(p);
            if (change.left) tvtest::write_file(p, change.left, std::strlen(change.left));
        });
        BracketedRun c;
        QString written;
        EXPECT_GT(saveSmall(c, q(folder / "r.jpg"), 1, &written), 0) << c.saveError.toStdString();
        EXPECT_TRUE(changed);
        EXPECT_EQ(written.toStdString(), (folder / "r_1.jpg").string());
        ASSERT_TRUE(fs::exists(folder / "r_1.jpg"));
        EXPECT_GT(fs::file_size(folder / "r_1.jpg"), 100u);
        if (change.left)
            EXPECT_EQ(tvtest::read_file(folder / "r.jpg").size(), std::strlen(change.left));
        else
            EXPECT_FALSE(fs::exists(folder / "r.jpg"));
        EXPECT_TRUE(hiddenEntries(folder).empty());
        PendingResult::setReservationHook(nullptr);
    }
}
