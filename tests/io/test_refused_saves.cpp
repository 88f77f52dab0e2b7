// The engine's writers, as the program's saves run them, on file systems
// that refuse calls without the file being wrong (no file modes on FAT and
// shares through FUSE): each writer still replaces the chosen file whole
// and leaves nothing else. The refusals come from the tests' library of
// refusals linked into this program (tests/common/refuse_calls.c, driven by
// TV_REFUSE), and from a real FAT image mounted through FUSE. Then the
// replacing write's own rows through every writer (a size limit, a full
// folder, a link), and the destinations it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fat_mount.h"
#include "quarnel.h"
#include "replacing_rows.h"
#include "test_support.h"
#include "wq_jpeg.h"
#include "wq_radiance.h"
#include "wq_replace.h"
#include "wq_settings.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 40, kH = 30;

struct Writer {
    const char* name;
    const char* ext;
    const char* reader;                     // the outside tool that reads the file back
    const char* wanted;                     // in its answer
    std::function<int(const char*)> write;  // the height on success
};

ImageInfoRecord info(int depth) {
    ImageInfoRecord i{};
    i.width = kW;
    i.height = kH;
    i.samplesPerPixel = 3;
    i.bitsPerSample = depth;
    i.xResolution = i.yResolution = 300;
    i.orientation = 1;
    return i;
}

std::vector<Writer> writers() {
    static std::vector<uint8_t> px8(size_t(kW) * kH * 3);
    static std::vector<uint16_t> px16(px8.size());
    static std::vector<float> pxf(px8.size());
    static std::vector<uint8_t> rgbe(size_t(kW) * kH * 4);
    for (size_t i = 0; i < px8.size(); ++i) {
        px8[i] = uint8_t(i * 7);
        px16[i] = uint16_t(i * 501);
        pxf[i] = float(i % 97) / 40.0f;
    }
    for (size_t i = 0; i < rgbe.size(); ++i) rgbe[i] = i % 4 == 3 ? 128 : uint8_t(i * 3);
    static const ImageInfoRecord i8 = info(8), i16 = info(16), i32 = info(32);
    static TmParam settings{};
    def_param(2, settings.slot);
    return {
        {"settings", "xmp", "xmllint", "wqtm",
         [](const char* p) { return write_xmp(p, 2, settings.slot) == 1 ? kH : -1; }},
        {"JPEG", "jpg", "identify", "JPEG",
         [](const char* p) {
             return WQwritejpg(p, 90, &i8, kW * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                               nullptr, px8.data());
         }},
        {"TIFF 8", "tif", "tiffinfo", "Bits/Sample: 8",
         [](const char* p) {
             return buf2tif(px8.data(), &i8, kW * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"TIFF 16", "tif", "tiffinfo", "Bits/Sample: 16",
         [](const char* p) {
             return buf2tif(px16.data(), &i16, kW * 6, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"TIFF 32", "tif", "tiffinfo", "Bits/Sample: 32",
         [](const char* p) {
             return buf2tif(pxf.data(), &i32, kW * 12, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"Radiance", "hdr", "identify", "HDR",
         [](const char* p) { return wq_io_rgbe_write(p, kW, kH, nullptr, "", rgbe.data()); }},
        {"DNG 8", "dng", "tiffinfo", "Bits/Sample: 8",
         [](const char* p) { return wq_write_int8_dng(p, kW, kH, 3, kW * 3, 0, px8.data()); }},
        {"DNG float", "dng", "tiffinfo", "Bits/Sample: 32",
         [](const char* p) { return wq_write_float_dng(p, kW, kH, 3, 32, kW * 3, 0, pxf.data()); }},
    };
}

// Writes each writer's file over an older file at `folder`/out.<ext> (the
// program's save replaces the file the user chose): the new file is there
// whole, read back by an outside tool, and nothing else is left.
void expectEveryWriterReplaces(const fs::path& folder) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path out = folder / (std::string("out.") + w.ext);
        fs::remove(out);
        tvtest::write_file(out, std::vector<unsigned char>{'o', 'l', 'd'});
        ASSERT_EQ(w.write(out.c_str()), kH) << std::strerror(errno);
        const tvtest::ToolResult r = std::string(w.reader) == "xmllint"
                                         ? tvtest::run_tool({w.reader, "--format", out.string()})
                                         : tvtest::run_tool({w.reader, out.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(w.wanted), std::string::npos) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path(), out) << "left behind";
        fs::remove(out);
    }
}

class RefusedSaves : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"identify", "tiffinfo", "xmllint"})
            if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    void TearDown() override { unsetenv("TV_REFUSE"); }
    tvtest::TempDir dir_;
};

TEST_F(RefusedSaves, EveryWriterReplacesItsFileWhereFileModesAreRefused) {
    for (const char* call : {"fchmod", "chmod", "fchmodat"})
        for (const char* code : {"ENOSYS", "EPERM", "EOPNOTSUPP"}) {
            const std::string refuse = std::string(call) + "=" + code;
            SCOPED_TRACE(refuse);
            setenv("TV_REFUSE", refuse.c_str(), 1);
            const fs::path folder = dir_ / "out";
            fs::create_directories(folder);
            expectEveryWriterReplaces(folder);
            fs::remove_all(folder);
        }
}

TEST_F(RefusedSaves, EveryWriterReplacesItsFileOnAFatFolder) {
    const fs::path folder = dir_ / "fat";
    tvtest::FatMount fat(dir_.path(), folder, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    expectEveryWriterReplaces(folder);
}

// Every writer through the replacing write's rows: a size limit and a full
// folder keep the old file the link leads to whole and the link a link; a
// link is written through; the old file's permissions and owner are kept,
// a file the saver may not write is refused, another user's folder link in
// a sticky folder is not followed.
TEST_F(RefusedSaves, EveryWriterKeepsTheOldFileOnAFailureAndWritesThroughALink) {
    for (const Writer& w : writers()) {
        // A writer's reason is errno, as its caller reads it.
        std::string said;
        tvtest::expectReplacingRows(dir_ / w.name, {w.name, std::string("photo.") + w.ext,
                                                    [&](const fs::path& dest) {
                                                        errno = 0;
                                                        const bool ok = w.write(dest.c_str()) == kH;
                                                        said = std::strerror(errno);
                                                        return ok ? tvtest::Saved::kYes
                                                                  : tvtest::Saved::kNo;
                                                    },
                                                    [&] { return said; }});
    }
}

// A file the saver may not write (read-only, the saver's own, in the
// saver's own folder) is refused by every writer with the system's reason,
// as a write into it would be, and stays as it was. Run as a user without
// privileges (a child process of a user id of the test's own when the test
// runs as the superuser, who may write any file).
TEST_F(RefusedSaves, AReadOnlyFileIsRefusedByEveryWriter) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? uid_t(61000 + ::getpid() % 4000) : ::geteuid();
    const fs::path folder = dir_ / "mine";
    fs::create_directories(folder);
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), user, gid_t(user)), 0);
    }
    const std::string old = "the user's read-only file";
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path file = folder / (std::string("locked.") + w.ext);
        tvtest::write_file(file, old.data(), old.size());
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        if (root) {
            ASSERT_EQ(::chown(file.c_str(), user, gid_t(user)), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Reached from inside: the test's folders need not be open to
            // that user.
            if (::chdir(folder.c_str()) != 0) ::_exit(10);
            if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                         ::setresuid(user, user, user) != 0))
                ::_exit(11);
            tv::ReplacingFile refused(file.filename().c_str());
            if (refused.ok() || refused.error() != EACCES ||
                refused.reason() != std::strerror(EACCES))
                ::_exit(12);
            errno = 0;
            const int written = w.write(file.filename().c_str());
            ::_exit(written == kH ? 0 : errno == EACCES ? 1 : 13);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << "0: written; 12: the replacing write took it";
        const std::vector<unsigned char> now = tvtest::read_file(file);
        EXPECT_EQ(std::string(now.begin(), now.end()), old);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

// A user without privileges may give its file only a group it belongs to:
// a replaced file of the user's own keeps such a group, and where its group
// is one the user is not in, the new file's group (the user's own) gets no
// more than all other users had on the old file. Run as a user id of the
// test's own with one extra group, which only the superuser can set up.
TEST_F(RefusedSaves, AUsersFileKeepsItsGroupWhereTheUserMayGiveIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a user an extra group needs the superuser";
    const uid_t user = uid_t(61000 + ::getpid() % 4000);
    const gid_t member = gid_t(user) + 1, other = gid_t(user) + 2;
    const fs::path folder = dir_ / "groups";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), user, gid_t(user)), 0);
    const struct {
        const char* what;
        gid_t group;
        mode_t mode, wanted;
        gid_t wantedGroup;
    } cases[] = {
        {"a group the user is in", member, 0640, 0640, member},
        {"a group the user is not in", other, 0640, 0600, gid_t(user)},
        {"a group the user is not in, all others may read", other, 0664, 0644, gid_t(user)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder / "preset.xmp";
        tvtest::write_file(file, "old", 3);
        ASSERT_EQ(::chown(file.c_str(), user, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(10);
            const gid_t groups[] = {member};
            if (::setgroups(1, groups) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(11);
            static TmParam p{};
            def_param(2, p.slot);
            ::_exit(write_xmp("preset.xmp", 2, p.slot) == 1 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 3);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_gid, c.wantedGroup);
        EXPECT_EQ(st.st_mode & 07777, c.wanted);
    }
}

// A link in a folder every user may write to, with the sticky bit (as
// /tmp), is followed only when it is the saving user's or the folder
// owner's, as the kernel's fs.protected_symlinks rule has it (whatever that
// setting is here): another user's link planted there never chooses the
// file a save writes, whether it stands at the file's name, for a folder on
// the way, or at the end of a chain of the user's own links. A folder open
// to all without the sticky bit, or a sticky folder not open to all,
// follows every link. The saving user's own links are written through.
TEST_F(RefusedSaves, ALinkInAStickyFolderOpenToAllIsFollowedOnlyWhenTheUsersOrTheOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs the superuser";
    const uid_t me = ::geteuid(), owner = 4321, stranger = 5432;
    // Where the link stands: at the file's name (shared/preset.xmp leads
    // to the file), for a folder (shared/dlnk leads to the file's folder,
    // the save names shared/dlnk/victim.xmp), or at the end of a chain (the
    // save names mine/victim.xmp, mine being the user's own link, outside
    // the shared folder, to shared/dlnk).
    enum Shape { kAtName, kFolder, kChain };
    const struct {
        const char* what;
        Shape shape;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool followed;
    } cases[] = {
        {"a stranger's link in a sticky folder open to all", kAtName, 01777, me, stranger, false},
        {"a stranger's link in another user's sticky folder", kAtName, 01777, owner, stranger,
         false},
        {"the folder owner's link", kAtName, 01777, owner, owner, true},
        {"the saving user's own link", kAtName, 01777, owner, me, true},
        {"a stranger's link without the sticky bit", kAtName, 0777, me, stranger, true},
        {"a stranger's link in a sticky folder not open to all", kAtName, 01775, me, stranger,
         true},
        {"a stranger's link to a folder", kFolder, 01777, me, stranger, false},
        {"a chain ending in a stranger's link to a folder", kChain, 01777, me, stranger, false},
        {"the saving user's own link to a folder", kFolder, 01777, owner, me, true},
        {"a chain ending in the folder owner's link to a folder", kChain, 01777, owner, owner,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::TempDir dir;
        const fs::path shared = dir / "shared", victim = dir / "victim.xmp";
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        tvtest::write_file(victim, "the user's own file", 19);
        fs::path planted, dest;
        if (c.shape == kAtName) {
            planted = dest = shared / "preset.xmp";
            fs::create_symlink(victim, planted);
        } else {
            planted = shared / "dlnk";
            fs::create_symlink(dir.path(), planted);
            dest = planted / "victim.xmp";
            if (c.shape == kChain) {
                fs::create_symlink(planted, dir / "mine");
                dest = dir / "mine" / "victim.xmp";
            }
        }
        ASSERT_EQ(::lchown(planted.c_str(), c.linkOwner, 0), 0);

        tv::ReplacingFile file(dest.c_str());
        EXPECT_EQ(file.ok(), c.followed) << file.reason();
        if (!c.followed) {
            EXPECT_EQ(file.error(), EACCES);
            const fs::path named = fs::canonical(planted.parent_path()) / planted.filename();
            EXPECT_NE(
                file.reason().find("belongs to another user is not followed: " + named.string()),
                std::string::npos)
                << file.reason();
            // Nor does the settings writer, the same write, take it.
            static TmParam p{};
            def_param(2, p.slot);
            errno = 0;
            EXPECT_EQ(write_xmp(dest.c_str(), 2, p.slot), -1);
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(tvtest::read_file(victim).size(), 19u);
        } else {
            EXPECT_EQ(file.target(), fs::canonical(victim).string());
            std::fputs("new", file.stream());
            EXPECT_TRUE(file.commit()) << std::strerror(errno);
            EXPECT_EQ(tvtest::read_file(victim).size(), 3u);
        }
        EXPECT_TRUE(fs::is_symlink(planted));
        // Nothing left in the shared folder nor beside the file.
        for (const fs::path& folder : {shared, dir.path()})
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        ::chmod(shared.c_str(), 0755);
    }
}

// A name that leads to no file to replace: a folder, a device or a FIFO
// (by itself or through a link) is refused before anything is written, in
// words; the device and the FIFO stay what they were, and no save waits on
// a FIFO without a reader.
TEST_F(RefusedSaves, AFolderADeviceOrAFifoIsRefusedInWords) {
    const fs::path fifo = dir_ / "pipe.xmp", folder = dir_ / "folder.xmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    fs::create_symlink("/dev/null", dir_ / "to-device.xmp");
    fs::create_symlink(fifo, dir_ / "to-fifo.xmp");
    const struct {
        fs::path dest;
        int error;
        const char* words;
    } cases[] = {
        {dir_ / "to-device.xmp", EINVAL, "it is a device, not a file"},
        {fifo, EINVAL, "it is a FIFO (a named pipe), not a file"},
        {dir_ / "to-fifo.xmp", EINVAL, "it is a FIFO (a named pipe), not a file"},
        {folder, EISDIR, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest.string());
        tv::ReplacingFile file(c.dest.c_str());
        EXPECT_FALSE(file.ok());
        EXPECT_EQ(file.error(), c.error);
        EXPECT_EQ(file.reason(), c.words);
        EXPECT_FALSE(file.commit());
        for (const Writer& w : writers()) {
            SCOPED_TRACE(w.name);
            EXPECT_LE(w.write(c.dest.c_str()), 0);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

}  // namespace
