// batchrunner saving onto file systems that refuse some calls without the
// file being wrong: no file modes (FAT, shares through FUSE), no hard links,
// no exclusive renames, no locks, no flushing of a folder. Every writer's
// file still takes its name whole, never over another file, and nothing
// else is left. The refusals come from a preloaded library of the tests'
// own (tests/common/refuse_calls.c), and from a real FAT image mounted
// through FUSE. And every result's mode is a new file's, whatever the umask,
// and in a folder with a default access list its list is a new file's too.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "crafted_jpeg.h"
#include "fat_mount.h"
#include "replacing_rows.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// One run's result type and HDR type, each writer once: JPEG, TIFF and DNG
// results (8 bits); Radiance, OpenEXR, TIFF 16 and 32 bits, DNG HDR files.
// The extensions differ within a run.
struct Writers {
    std::string type, hdr, hdrExt;
};
const std::vector<Writers> kWriters = {{"jpg", "hdr", "hdr"},
                                       {"tif", "exr", "exr"},
                                       {"dng", "tif16", "tif"},
                                       {"jpg", "tif32", "tif"},
                                       {"tif", "dng32", "dng"}};

class RefusingFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"identify", "exrheader", "tiffinfo"})
            if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, (dir_ / "zode.xmp").string(), "2"}).exitCode,
                  0);
        for (int k = 0; k < 3; ++k) {
            photos_.push_back(dir_ / ("p" + std::to_string(k) + ".jpg"));
            ASSERT_GT(tvtest::write_test_jpeg(photos_.back(), 160, 120, 0.5f + 0.5f * k), 0);
        }
    }

    // batchrunner into `out` with `w`'s writers; the calls in `refuse`
    // (TV_REFUSE's form) are refused through the preloaded library.
    tvtest::ToolResult run(const fs::path& out, const Writers& w,
                           const std::string& refuse = "") const {
        std::vector<std::string> a;
        if (!refuse.empty()) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            a = {"env", std::string("LD_PRELOAD=") + TV_REFUSE_CALLS, "TV_REFUSE=" + refuse,
                 // The library comes before a sanitizer's run-time library.
                 std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
        }
        appendRun(a, out, w);
        return tvtest::run_tool(a);
    }

    // batchrunner and its arguments for a run into `out` with `w`'s writers.
    void appendRun(std::vector<std::string>& a, const fs::path& out, const Writers& w) const {
        a.push_back(TV_BATCHRUNNER);
        a.push_back("-i3");
        for (const fs::path& p : photos_) a.push_back(p.string());
        for (const std::string& s : {std::string("-x"), (dir_ / "zode.xmp").string(),
                                     std::string("-o"), (out / ("r." + w.type)).string(),
                                     std::string("-s"), w.type, std::string("-h"), w.hdr})
            a.push_back(s);
    }

    // `lead` (the batchrunner and what runs it) on the three photographs,
    // writing out/r.jpg.
    std::vector<std::string> jpegRun(std::vector<std::string> lead, const fs::path& out) const {
        lead.push_back("-i3");
        for (const fs::path& p : photos_) lead.push_back(p.string());
        for (const std::string& x :
             {std::string("-x"), (dir_ / "zode.xmp").string(), std::string("-o"),
              (out / "r.jpg").string(), std::string("-s"), std::string("jpg")})
            lead.push_back(x);
        return lead;
    }

    static std::string umaskText(mode_t mask) {
        char text[8];
        std::snprintf(text, sizeof text, "%03o", unsigned(mask));
        return std::string("umask ") + text;
    }

    // batchrunner under umask `mask` with `w`'s writers into `out`, run
    // through `lead` (env and its settings, or nothing).
    tvtest::ToolResult runUnderUmask(const fs::path& out, const Writers& w, mode_t mask,
                                     const std::vector<std::string>& lead) const {
        std::vector<std::string> a = {"sh", "-c", umaskText(mask) + R"( && exec "$@")", "sh"};
        a.insert(a.end(), lead.begin(), lead.end());
        appendRun(a, out, w);
        return tvtest::run_tool(a);
    }

    // The metadata copy of a jpegRun into `out`: made (the sources' Artist is
    // in the picture) when `cause` is empty, else given up with a warning
    // that names the whole cause after the result's name. Either way the
    // picture is whole and only it is left.
    static void expectTheCopy(const tvtest::ToolResult& r, const fs::path& out, const char* cause) {
        const std::string artist =
            tvtest::run_tool({"exiftool", "-s3", "-Artist", (out / "r.jpg").string()}).out;
        if (*cause == '\0') {
            EXPECT_EQ(r.err.find("## Metadata"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos)
                << r.err;
            EXPECT_EQ(artist, "Tonvantara tests\n");
        } else {
            const std::string line =
                "## Metadata not copied into " + (out / "r.jpg").string() + ": " + cause;
            const size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << r.err;
            // The whole cause.
            EXPECT_NE(std::string("\r\n").find(r.err[at + line.size()]), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("*** Batch completed - 0 error(s)  1 warning(s)"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(artist, "");
        }
        EXPECT_EQ(tvtest::run_tool({"identify", (out / "r.jpg").string()}).exitCode, 0);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"r.jpg"});
    }

    // Runs `w`'s writers into `out`, where files of the plain names are
    // already: they stay as they are, and the run's two files take the
    // next names, whole, as their readers show; nothing else is left.
    void expectSavedBeside(const fs::path& out, const Writers& w, const std::string& refuse = "") {
        const std::vector<unsigned char> planted = {'m', 'i', 'n', 'e'};
        std::map<std::string, bool> before;
        for (const std::string& ext : {w.type, w.hdrExt}) {
            // Made afresh: fusefat does not cut a file opened with O_TRUNC.
            fs::remove(out / ("r." + ext));
            tvtest::write_file(out / ("r." + ext), planted);
            before["r." + ext] = true;
        }
        const tvtest::ToolResult r = run(out, w, refuse);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            if (before.count(name)) {
                EXPECT_EQ(tvtest::read_file(e.path()), planted) << name << " was replaced";
                continue;
            }
            EXPECT_NE(name[0], '.') << name << " was left behind";
            made.push_back(name);
        }
        const std::string hdrName = "r_1." + w.hdrExt;
        EXPECT_EQ(made.size(), 2u);
        for (const auto& [name, reader, wanted] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"r_1." + w.type, w.type == "jpg" ? "identify" : "tiffinfo",
                  w.type == "jpg" ? "JPEG" : "Bits/Sample: 8"},
                 {hdrName,
                  w.hdr == "exr"   ? "exrheader"
                  : w.hdr == "hdr" ? "identify"
                                   : "tiffinfo",
                  w.hdr == "exr"     ? "compression"
                  : w.hdr == "hdr"   ? "HDR"
                  : w.hdr == "tif16" ? "Bits/Sample: 16"
                                     : "Bits/Sample: 32"}}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(out / name)) << r.err;
            const tvtest::ToolResult check = tvtest::run_tool({reader, (out / name).string()});
            EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
            EXPECT_NE((check.out + check.err).find(wanted), std::string::npos)
                << check.out << check.err;
        }
    }

    tvtest::TempDir dir_;
    std::vector<fs::path> photos_;
};

// Each call refused with each answer a file system gives for it, and
// together as on FAT through FUSE.
TEST_F(RefusingFolders, EveryWriterSavesWhereACallIsRefused) {
    std::vector<std::string> refusals;
    for (const char* call : {"fchmod", "chmod", "fchmodat"})
        for (const char* code : {"ENOSYS", "EPERM", "EOPNOTSUPP"})
            refusals.push_back(std::string(call) + "=" + code);
    // Without hard links a rename that refuses to replace takes the name;
    // without those either, the name is reserved first.
    for (const char* code : {"EPERM", "ENOSYS", "EOPNOTSUPP"})
        refusals.push_back(std::string("linkat=") + code + ",link=" + code);
    for (const char* code : {"EINVAL", "ENOSYS", "EOPNOTSUPP"})
        refusals.push_back(std::string("linkat=EPERM,link=EPERM,renameat2=") + code);
    for (const char* code : {"ENOLCK", "EOPNOTSUPP", "ENOSYS", "EINVAL"})
        refusals.push_back(std::string("flock=") + code);
    refusals.push_back("fsync=EINVAL");
    refusals.push_back(
        "fchmod=ENOSYS,chmod=ENOSYS,fchmodat=ENOSYS,linkat=EPERM,link=EPERM,renameat2=EINVAL,"
        "flock=ENOLCK,fsync=EINVAL");
    for (const std::string& refuse : refusals) {
        for (const Writers& w : kWriters) {
            SCOPED_TRACE(refuse + ": -s " + w.type + " -h " + w.hdr);
            const fs::path out = dir_ / "out";
            fs::create_directories(out);
            expectSavedBeside(out, w, refuse);
            fs::remove_all(out);
        }
    }
}

// The same onto a real FAT image mounted through FUSE, where the plain
// names are free too.
TEST_F(RefusingFolders, EveryWriterSavesOntoAFatFolder) {
    const fs::path out = dir_ / "fat";
    tvtest::FatMount fat(dir_.path(), out);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    for (const Writers& w : kWriters) {
        SCOPED_TRACE("-s " + w.type + " -h " + w.hdr);
        const fs::path folder = out / w.hdr;
        fs::create_directories(folder);
        const tvtest::ToolResult r = run(folder, w);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::exists(folder / ("r." + w.type))) << r.err;
        expectSavedBeside(folder, w);
    }
}

// Every result takes the mode every new file takes, 0666 less the umask:
// under umask 077 each is its owner's alone, under 027 its group's to read
// too, whatever its kind (JPEG, TIFF and DNG renderings; Radiance,
// OpenEXR, 16- and 32-bit TIFF and DNG HDR files).
TEST_F(RefusingFolders, EveryResultTakesTheModeOfANewFile) {
    std::vector<Writers> kinds = kWriters;
    kinds.push_back({"jpg", "dng16", "dng"});
    for (const mode_t mask : {mode_t(077), mode_t(027)}) {
        for (const Writers& w : kinds) {
            SCOPED_TRACE(umaskText(mask) + ": -s " + w.type + " -h " + w.hdr);
            const fs::path out = dir_ / "modes";
            fs::create_directories(out);
            const tvtest::ToolResult r = runUnderUmask(out, w, mask, {});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            std::vector<std::string> made;
            for (const auto& e : fs::directory_iterator(out)) {
                made.push_back(e.path().filename().string());
                struct stat st {};
                ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << made.back();
            }
            EXPECT_EQ(made.size(), 2u) << r.err;
            fs::remove_all(out);
        }
    }
}

// In a folder with a default access list the system leaves the umask aside:
// a new file takes the folder's list, its mask cut to the mode it is
// created with (0666). Under umask 077, a folder list that lets user 65534
// read gives every result the same list and mask r-- (mode 0640), so that
// user reads each; an OpenEXR file made owner-only and widened afterwards
// would keep the mask --- (mode 0600). The OpenEXR file is written by
// batchrunner itself and, with "WriteExrViaMacAPI" "NO", by the converter
// wq_exr2. Skipped with the reason where the file system keeps no lists.
TEST_F(RefusingFolders, EveryResultTakesTheFoldersDefaultList) {
    namespace acl = tvtest::replacing_detail;
    const std::vector<unsigned char> folderList = acl::aclBytes({{acl::kUserObj, 7, acl::kNoId},
                                                                 {acl::kUser, 5, 65534},
                                                                 {acl::kGroupObj, 5, acl::kNoId},
                                                                 {acl::kMask, 5, acl::kNoId},
                                                                 {acl::kOther, 0, acl::kNoId}});
    // The owner's and the mask's rights cut to rw- by the create mode; the
    // named user's and the group's stay as the folder gives them.
    const std::vector<unsigned char> fileList = acl::aclBytes({{acl::kUserObj, 6, acl::kNoId},
                                                               {acl::kUser, 5, 65534},
                                                               {acl::kGroupObj, 5, acl::kNoId},
                                                               {acl::kMask, 4, acl::kNoId},
                                                               {acl::kOther, 0, acl::kNoId}});
    {
        const fs::path probe = dir_ / "acl-probe";
        fs::create_directories(probe);
        const int set =
            ::setxattr(probe.c_str(), acl::kDefaultList, folderList.data(), folderList.size(), 0);
        const int failure = errno;
        fs::remove_all(probe);
        if (set != 0 && (failure == EOPNOTSUPP || failure == ENOSYS))
            GTEST_SKIP() << "the file system of " << dir_.path() << " keeps no access lists ("
                         << std::strerror(failure) << ")";
        ASSERT_EQ(set, 0) << std::strerror(failure);
    }
    const fs::path config = dir_ / "config";
    fs::create_directories(config / "kelvory");
    struct Row {
        Writers w;
        bool converter;
    };
    std::vector<Row> rows = {{{"jpg", "exr", "exr"}, true}};
    for (const Writers& w : kWriters) rows.push_back({w, false});
    rows.push_back({{"jpg", "dng16", "dng"}, false});
    for (const Row& row : rows) {
        SCOPED_TRACE("-s " + row.w.type + " -h " + row.w.hdr +
                     (row.converter ? " through wq_exr2" : ""));
        std::ofstream(config / "kelvory" / "batchrunner.ini")
            << "[General]\nWriteExrViaMacAPI=" << (row.converter ? "NO" : "YES") << "\n";
        const fs::path out = dir_ / "listed";
        fs::create_directories(out);
        ASSERT_EQ(
            ::setxattr(out.c_str(), acl::kDefaultList, folderList.data(), folderList.size(), 0), 0)
            << std::strerror(errno);
        const tvtest::ToolResult r =
            runUnderUmask(out, row.w, 077, {"env", "XDG_CONFIG_HOME=" + config.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(out)) {
            made.push_back(e.path().filename().string());
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << made.back();
            EXPECT_EQ(acl::aclOf(e.path()), fileList) << made.back();
        }
        std::vector<std::string> wanted = {"r." + row.w.hdrExt, "r." + row.w.type};
        std::sort(made.begin(), made.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(made, wanted) << r.err;
        fs::remove_all(out);
    }
}

// A result whose metadata cannot be copied is still a result: the report
// line names it by its final name (never the unfinished one the tool was
// given) and the cause in words, and the run ends with a warning counted
// instead of a success; the exit status is the results' own. Two causes:
// a folder with room for the result but not for exiftool's rewritten copy,
// and limits on descriptors (which of them leave exiftool alone without
// one depends on the run's threads, so a band is tried).
TEST_F(RefusingFolders, MetadataFailuresNameTheCauseAndTheResult) {
    for (const char* tool : {"prlimit", "exiftool"})
        if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Tags for exiftool to copy.
    for (const fs::path& p : photos_)
        ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-Make=Kamera",
                                    "-Artist=Tonvantara tests", p.string()})
                      .exitCode,
                  0);
    // batchrunner with a JPEG result only, into `out`, under `limit`
    // (prlimit's arguments).
    const auto runInto = [&](const fs::path& out, const std::vector<std::string>& limit) {
        std::vector<std::string> a = limit;
        a.push_back(TV_BATCHRUNNER);
        return tvtest::run_tool(jpegRun(a, out));
    };
    // The result's size with its metadata, from a plain run.
    const fs::path plain = dir_ / "plain";
    fs::create_directories(plain);
    const tvtest::ToolResult whole = runInto(plain, {});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    ASSERT_NE(whole.err.find("*** Batch successfully completed ***"), std::string::npos)
        << whole.err;
    const auto size = fs::file_size(plain / "r.jpg");
    // True when the report has the metadata line, which then says `cause`.
    const auto check = [&](const fs::path& out, const std::vector<std::string>& limit,
                           const std::string& cause) {
        const tvtest::ToolResult r = runInto(out, limit);
        const std::string line = "## Metadata not copied into " + (out / "r.jpg").string() + ": ";
        const size_t at = r.err.find(line);
        if (at == std::string::npos) {
            EXPECT_EQ(r.err.find("## Metadata"), std::string::npos) << r.err;
            return false;
        }
        const std::string said = r.err.substr(at + line.size(), r.err.find('\n', at) - at);
        EXPECT_NE(said.find(cause), std::string::npos) << said;
        // Named by the call that met the limit, never by an errno left over.
        EXPECT_EQ(said.find("No such file or directory"), std::string::npos) << said;
        EXPECT_EQ(said.find("/proc/"), std::string::npos) << said;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("*** Batch completed - 0 error(s)  1 warning(s)"), std::string::npos)
            << r.err;
        EXPECT_EQ(tvtest::run_tool({"identify", (out / "r.jpg").string()}).exitCode, 0);
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path() << " was left behind";
        return true;
    };
    int named = 0;
    for (int limit = 11; limit <= 17; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const fs::path out = dir_ / ("nofile" + std::to_string(limit));
        fs::create_directories(out);
        const std::string n = std::to_string(limit);
        named += check(out, {"prlimit", "--nofile=" + n + ":" + n}, "Too many open files");
    }
    EXPECT_GE(named, 1) << "no descriptor limit left the metadata copy alone without one";

    // The result fits in the folder, exiftool's rewritten copy does not: a
    // tmpfs of the result's size and two pages, mounted in a namespace of
    // the run's own (no privilege needed where user namespaces are open).
    if (!tvtest::have_tool("unshare")) GTEST_SKIP() << "unshare is not installed";
    const fs::path out = dir_ / "full";
    fs::create_directories(out);
    const uint64_t kib = (size + 4095) / 4096 * 4 + 8;
    std::vector<std::string> inside = {
        "unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "sh",
        "-c",
        "mount -t tmpfs -o size=" + std::to_string(kib) +
            "k tmpfs \"$0\" || exit 99; \"$@\" 2>&1; s=$?; ls -A \"$0\"; "
            "identify \"$0/r.jpg\" >/dev/null || s=98; exit $s",
        out.string()};
    const tvtest::ToolResult mounted =
        tvtest::run_tool({"unshare", "--user", "--map-root-user", "--mount", "true"});
    if (mounted.exitCode != 0) GTEST_SKIP() << "no mount namespace here: " << mounted.err;
    inside.push_back(TV_BATCHRUNNER);
    const tvtest::ToolResult r = tvtest::run_tool(jpegRun(inside, out));
    SCOPED_TRACE("a full folder");
    ASSERT_NE(r.exitCode, 99) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string line = "## Metadata not copied into " + (out / "r.jpg").string() +
                             ": No space left on device (exiftool: Error";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, r.out.find('\n', at) - at).find("/proc/"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("*** Batch completed - 0 error(s)  1 warning(s)"), std::string::npos)
        << r.out;
    // Only the result is left in the folder.
    EXPECT_EQ(r.out.substr(r.out.find_last_of('\n', r.out.size() - 2) + 1), "r.jpg\n") << r.out;
}

// An exiftool killed while it writes the copy leaves its half-written copy
// beside the file ("<name>_exiftool_tmp", which a new exiftool refuses to
// overwrite). The kept exiftool of a run killed so: its leftover goes, and
// the copy is made again by a new exiftool; when that one fails too, the
// line names the first cause (the kill) before the second. A stand-in plays
// the kept exiftool (it answers the warm-up, then dies while it writes the
// real copy); the one made again is the real exiftool, or one that fails.
TEST_F(RefusingFolders, AnExifToolKilledMidWriteIsMadeAgainOrNamed) {
    TV_REQUIRE_TOOL("exiftool");
    for (const fs::path& p : photos_)
        ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original",
                                    "-Artist=Tonvantara tests", p.string()})
                      .exitCode,
                  0);
    // batchrunner looks for exiftool beside itself: a copy of it, beside
    // the stand-in.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin / "metadata");
    fs::copy_file(TV_BATCHRUNNER, bin / "batchrunner");
    std::string exiftool = tvtest::run_tool({"sh", "-c", "command -v exiftool"}).out;
    exiftool.erase(exiftool.find_last_not_of('\n') + 1);
    const fs::path tool = bin / "metadata" / "exiftool";
    std::ofstream(tool)
        << "#!/bin/sh\n"
           "if [ \"$1\" = -stay_open ]; then\n"
           "  n=0; prev=; dest=\n"
           "  while IFS= read -r line; do\n"
           "    case \"$line\" in\n"
           "      -echo4) dest=$prev ;;\n"
           "      -execute*) n=$((n+1)); id=${line#-execute}\n"
           "        if [ $n -ge 2 ]; then\n"
           "          printf 'half a copy' > \"${dest}_exiftool_tmp\"; kill -KILL $$\n"
           "        fi\n"
           "        echo \"{tv-done $id 0}\" >&2; echo \"{ready$id}\" ;;\n"
           "      False) exit 0 ;;\n"
           "    esac\n"
           "    prev=$line\n"
           "  done\n"
           "  exit 0\n"
           "fi\n"
           "[ \"$TV_AGAIN\" = fails ] && { echo 'Error: the second copy fails' >&2; exit 1; }\n"
           "exec '"
        << exiftool << "' \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    struct Case {
        const char* again;
        const char* line;  // the cause after the result's name; empty: copied
    };
    const Case cases[] = {
        {"real", ""},
        {"fails",
         "exiftool was ended by signal 9 (Killed) (made again: Error: the second copy fails)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("made again by: ") + c.again);
        const fs::path out = dir_ / (std::string("out-") + c.again);
        fs::create_directories(out);
        const tvtest::ToolResult r = tvtest::run_tool(jpegRun(
            {"env", std::string("TV_AGAIN=") + c.again, (bin / "batchrunner").string()}, out));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_NO_FATAL_FAILURE(expectTheCopy(r, out, c.line));
    }
}

// A kept exiftool that stops answering mid-copy (stopped, as by SIGSTOP or a
// share that stalls) is ended once quiet for the bound: its leftover goes
// and the copy is made again by a new exiftool, and the report says the
// first was ended also when the new one copied; when that one stops too, it
// is ended as well and the line names exiftool as the tool that did not
// answer. A kept exiftool that is busy (here spinning for longer than the
// bound before each copy) is never ended: the copy is its own. The bound is
// made small through TV_TOOL_WAIT_MS; the run is given a minute before it
// counts as one that never ends.
TEST_F(RefusingFolders, AnExifToolThatStopsAnsweringIsEndedAndNamedABusyOneIsNot) {
    TV_REQUIRE_TOOL("exiftool");
    for (const fs::path& p : photos_)
        ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original",
                                    "-Artist=Tonvantara tests", p.string()})
                      .exitCode,
                  0);
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin / "metadata");
    fs::copy_file(TV_BATCHRUNNER, bin / "batchrunner");
    std::string exiftool = tvtest::run_tool({"sh", "-c", "command -v exiftool"}).out;
    exiftool.erase(exiftool.find_last_not_of('\n') + 1);
    const fs::path tool = bin / "metadata" / "exiftool";
    // The kept tool makes each copy with the real exiftool, from the
    // arguments of its command; at its second command (the result's copy)
    // it stops (TV_KEPT=stops) or spins for five seconds first (busy).
    std::ofstream(tool)
        << "#!/bin/sh\n"
           "if [ \"$1\" = -stay_open ]; then\n"
           "  n=0; skip=; args=\"$TV_ARGS\"; : > \"$args\"\n"
           "  while IFS= read -r line; do\n"
           "    case \"$line\" in\n"
           "      -echo4) skip=1 ;;\n"
           "      -execute*) n=$((n+1)); id=${line#-execute}\n"
           "        if [ $n -ge 2 ] && [ \"$TV_KEPT\" = stops ]; then\n"
           "          printf 'half a copy' > \"${prev}_exiftool_tmp\"; kill -STOP $$\n"
           "        fi\n"
           "        if [ $n -ge 2 ] && [ \"$TV_KEPT\" = busy ]; then\n"
           "          timeout 5 sh -c 'while :; do :; done'\n"
           "        fi\n"
           "        '"
        << exiftool
        << "' -@ \"$args\" >/dev/null 2>&1; status=$?; : > \"$args\"\n"
           "        echo \"{tv-done $id $status}\" >&2; echo \"{ready$id}\" ;;\n"
           "      False) exit 0 ;;\n"
           "      *) if [ -n \"$skip\" ]; then skip=; else\n"
           "           printf '%s\\n' \"$line\" >> \"$args\"; prev=$line; fi ;;\n"
           "    esac\n"
           "  done\n"
           "  exit 0\n"
           "fi\n"
           "if [ \"$TV_AGAIN\" = stops ]; then\n"
           "  for last; do :; done\n"
           "  printf 'half a copy' > \"${last}_exiftool_tmp\"; kill -STOP $$\n"
           "fi\n"
           "exec '"
        << exiftool << "' \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    struct Case {
        const char* kept;
        const char* again;
        const char* line;  // the line after the result's name; empty: copied, nothing said
        bool copied;
    };
    const Case cases[] = {
        {"stops", "real", "by a new exiftool: exiftool did not answer within 3 s and was ended",
         true},
        {"stops", "stops", "not copied: exiftool did not answer within 3 s and was ended", false},
        {"busy", "stops", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("kept: ") + c.kept + ", made again by: " + c.again);
        const fs::path out = dir_ / (std::string("stopped-") + c.kept + "-" + c.again);
        fs::create_directories(out);
        const tvtest::ToolResult r = tvtest::run_tool(
            jpegRun({"timeout", "-s", "KILL", "60", "env", std::string("TV_KEPT=") + c.kept,
                     std::string("TV_AGAIN=") + c.again, "TV_ARGS=" + (dir_ / "args").string(),
                     "TV_TOOL_WAIT_MS=3000", (bin / "batchrunner").string()},
                    out));
        ASSERT_EQ(r.exitCode, 0) << "the run did not end by itself\n" << r.err;
        if (*c.line == '\0' || !c.copied) {
            ASSERT_NO_FATAL_FAILURE(
                expectTheCopy(r, out, *c.line == '\0' ? "" : c.line + std::strlen("not copied: ")));
            continue;
        }
        // Copied by the new exiftool, and the end of the first said.
        const std::string line =
            "## Metadata copied into " + (out / "r.jpg").string() + " " + c.line;
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(std::string("\r\n").find(r.err[at + line.size()]), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("*** Batch completed - 0 error(s)  1 warning(s)"), std::string::npos)
            << r.err;
        EXPECT_EQ(tvtest::run_tool({"exiftool", "-s3", "-Artist", (out / "r.jpg").string()}).out,
                  "Tonvantara tests\n");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"r.jpg"});
    }
}

// make_preset through the replacing write's rows: a size limit and a full
// folder keep the old preset a link leads to whole, a link is written
// through, the old preset's permissions and owner are kept, a read-only
// preset and another user's folder link in a sticky folder are refused.
// Every failure exits 2 and says on standard error which file could not be
// written and why; then a link that leads nowhere, a loop and a name under
// a file, each in its own words.
TEST(MakePreset, ReplacesAsEveryWriterAndSaysWhyItFails) {
    tvtest::TempDir dir;
    std::string said;
    auto make = [&](const fs::path& dest) {
        std::vector<std::string> a;
        // The rows' refused calls, refused in make_preset.
        if (const char* refuse = std::getenv("TV_REFUSE")) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            a = {"env", std::string("LD_PRELOAD=") + TV_REFUSE_CALLS,
                 std::string("TV_REFUSE=") + refuse,
                 std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
        }
        for (const std::string& s :
             {std::string(TV_MAKE_PRESET), dest.string(), std::string("2"), std::string("1=42")})
            a.push_back(s);
        const tvtest::ToolResult r = tvtest::run_tool(a);
        said = r.err;
        if (r.exitCode == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_EQ(r.err.rfind("make_preset: could not write " + dest.string() + ": ", 0), 0u)
                << r.err;
        }
        return r.exitCode == 0 ? tvtest::Saved::kYes : tvtest::Saved::kNo;
    };
    tvtest::expectReplacingRows(dir / "rows",
                                {"make_preset", "preset.xmp", make, [&] { return said; }, true});

    const fs::path odd = dir / "odd";
    fs::create_directories(odd);
    fs::create_symlink(odd / "missing.xmp", odd / "dead.xmp");
    fs::create_symlink("loop-b.xmp", odd / "loop-a.xmp");
    fs::create_symlink("loop-a.xmp", odd / "loop-b.xmp");
    tvtest::write_file(odd / "file", "f", 1);
    const struct {
        fs::path dest;
        const char* words;
    } cases[] = {
        {odd / "dead.xmp", "No such file or directory"},
        {odd / "loop-a.xmp", "Too many levels of symbolic links"},
        {odd / "file" / "p.xmp", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest.string());
        EXPECT_EQ(make(c.dest), tvtest::Saved::kNo);
        EXPECT_EQ(said, "make_preset: could not write " + c.dest.string() + ": " + c.words + "\n");
    }
    EXPECT_FALSE(fs::exists(odd / "missing.xmp"));
}

}  // namespace
