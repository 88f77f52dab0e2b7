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
#include <sys/stat.h>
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
// link is written through.
TEST_F(RefusedSaves, EveryWriterKeepsTheOldFileOnAFailureAndWritesThroughALink) {
    for (const Writer& w : writers())
        tvtest::expectReplacingRows(
            dir_ / w.name, {w.name, std::string("photo.") + w.ext, [&](const fs::path& dest) {
                                errno = 0;
                                return w.write(dest.c_str()) == kH ? tvtest::Saved::kYes
                                                                   : tvtest::Saved::kNo;
                            }});
}

// A link in a folder every user may write to, with the sticky bit (as
// /tmp), is followed only when it is the saving user's or the folder
// owner's, as the kernel's fs.protected_symlinks rule has it (whatever that
// setting is here): another user's link planted there never chooses the
// file a save writes. A folder open to all without the sticky bit, or a
// sticky folder not open to all, follows every link. The saving user's own
// links elsewhere are written through.
TEST_F(RefusedSaves, ALinkInAStickyFolderOpenToAllIsFollowedOnlyWhenTheUsersOrTheOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs the superuser";
    const uid_t me = ::geteuid(), owner = 4321, stranger = 5432;
    const struct {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool followed;
    } cases[] = {
        {"a stranger's link in a sticky folder open to all", 01777, me, stranger, false},
        {"a stranger's link in another user's sticky folder", 01777, owner, stranger, false},
        {"the folder owner's link", 01777, owner, owner, true},
        {"the saving user's own link", 01777, owner, me, true},
        {"a stranger's link without the sticky bit", 0777, me, stranger, true},
        {"a stranger's link in a sticky folder not open to all", 01775, me, stranger, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::TempDir dir;
        const fs::path shared = dir / "shared", victim = dir / "victim.xmp";
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        tvtest::write_file(victim, "the user's own file", 19);
        const fs::path link = shared / "preset.xmp";
        fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, 0), 0);

        tv::ReplacingFile file(link.c_str());
        EXPECT_EQ(file.ok(), c.followed) << file.reason();
        if (!c.followed) {
            EXPECT_EQ(file.error(), EACCES);
            EXPECT_NE(file.reason().find("belongs to another user"), std::string::npos)
                << file.reason();
            // Nor does the settings writer, the same write, take it.
            static TmParam p{};
            def_param(2, p.slot);
            errno = 0;
            EXPECT_EQ(write_xmp(link.c_str(), 2, p.slot), -1);
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(tvtest::read_file(victim).size(), 19u);
        } else {
            EXPECT_EQ(file.target(), fs::canonical(victim).string());
            std::fputs("new", file.stream());
            EXPECT_TRUE(file.commit()) << std::strerror(errno);
            EXPECT_EQ(tvtest::read_file(victim).size(), 3u);
        }
        EXPECT_TRUE(fs::is_symlink(link));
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
