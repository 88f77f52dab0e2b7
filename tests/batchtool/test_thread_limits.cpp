// The libraries' thread pools under a limit on processes, as a user
// without privileges meets it (prlimit --nproc): OpenEXR's in batchrunner
// with an OpenEXR HDR file and in the OpenEXR converter wq_exr2, which the
// program runs to open and to save OpenEXR files; LibRaw's OpenMP team in
// the raw conversion. Under every limit from 1 to 32 each run gives the
// files of the run without a limit, byte for byte, or says that a thread
// could not be started; none ends by a signal or by the library's own exit.
//
// A process limit holds only for a user without privileges: the programs
// run under user ids of the test's own (setpriv), a fresh one for each run
// so that nothing else counts against its limit; so only root can run the
// test. The programs, their resources and the inputs are copied into a
// folder every user can enter: the checkout's own folders may be closed to
// the test's users.
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    return fs::exists(a) && fs::exists(b) && tvtest::read_file(a) == tvtest::read_file(b);
}

class ThreadLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0)
            GTEST_SKIP() << "a limit on processes holds only for a user without privileges: "
                            "this test runs the programs under user ids of its own, as root";
        for (const char* tool : {"prlimit", "setpriv"})
            if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        std::string tmpl = "/tmp/tv-nproc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        // The programs with what batchrunner finds beside itself (the
        // metadata tool's link, the linear profiles), and the resources.
        const fs::path bin = fs::path(TV_BATCHRUNNER).parent_path();
        fs::create_directories(dir_ / "bin");
        for (const char* program : {TV_BATCHRUNNER, TV_WQ_EXR2, TV_RAW_CONVERT})
            fs::copy_file(program, dir_ / "bin" / fs::path(program).filename());
        for (const auto& e : fs::directory_iterator(bin))
            if (e.path().extension() == ".icc" || e.path().filename() == "metadata")
                fs::copy(e.path(), dir_ / "bin" / e.path().filename(),
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(tvtest::build_dir() / "resources", dir_ / "resources",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path samples = tvtest::fixtures() / ".." / ".." / "samples";
        fs::create_directories(dir_ / "in");
        for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
            fs::copy_file(samples / "venice" / n, dir_ / "in" / n);
        fs::copy_file(samples / "presets" / "Zode Zidezivava.xmp", dir_ / "in" / "zode.xmp");
        // Readable and enterable by all, whatever the umask.
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (!e.is_symlink())
                fs::permissions(e.path(), e.is_directory() ||
                                                  e.path().filename() == "batchrunner" ||
                                                  e.path().filename() == "wq_exr2" ||
                                                  e.path().filename() == "tv_raw_convert_tool"
                                              ? fs::perms(0755)
                                              : fs::perms(0644));
        base_ = 62000 + int(getpid() % 1000) * 40;
    }

    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Runs `program` (in the test's bin folder) with `args` as user
    // base_ + `slot`, in a folder of that user's own made afresh, under a
    // limit of `limit` processes (0: as the test runs); `$` in an argument
    // stands for that folder.
    tvtest::ToolResult run(int slot, int limit, const std::string& program,
                           const std::vector<std::string>& args) {
        const int uid = base_ + slot;
        const fs::path own = dir_ / ("u" + std::to_string(slot));
        fs::remove_all(own);
        for (const char* sub : {"", "home", "home/config", "tmp", "out"}) {
            fs::create_directories(own / sub);
            EXPECT_EQ(::chown((own / sub).c_str(), uid_t(uid), gid_t(uid)), 0);
        }
        std::vector<std::string> argv = {"env",
                                         "-i",
                                         "PATH=/usr/bin:/bin",
                                         "LANG=C.UTF-8",
                                         "HOME=" + (own / "home").string(),
                                         "XDG_CONFIG_HOME=" + (own / "home/config").string(),
                                         "TMPDIR=" + (own / "tmp").string(),
                                         "setpriv",
                                         "--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(uid),
                                         "--clear-groups"};
        if (limit > 0)
            for (const std::string& a :
                 {std::string("prlimit"), "--nproc=" + std::to_string(limit), std::string("--")})
                argv.push_back(a);
        argv.push_back((dir_ / "bin" / program).string());
        for (std::string a : args) {
            if (const size_t at = a.find('$'); at != std::string::npos)
                a.replace(at, 1, own.string());
            argv.push_back(a);
        }
        return tvtest::run_tool(argv);
    }

    fs::path own(int slot) const { return dir_ / ("u" + std::to_string(slot)); }

    fs::path dir_;
    int base_ = 0;
};

// A run under a limit: the files of the run without one, or a refusal that
// says a thread could not be started; never a signal.
void expectPictureOrRefusal(const tvtest::ToolResult& r, int limit, bool same,
                            const std::string& what) {
    SCOPED_TRACE(what + " under --nproc=" + std::to_string(limit));
    EXPECT_LT(r.exitCode, 128) << "ended by a signal\n" << r.err;
    EXPECT_GE(r.exitCode, 0) << r.err;
    if (r.exitCode == 0)
        EXPECT_TRUE(same) << "a picture other than the one without a limit\n" << r.err;
    else
        EXPECT_TRUE(contains(r.err, "could not start a thread")) << r.exitCode << "\n" << r.err;
}

}  // namespace

TEST_F(ThreadLimits, OpenExrWritersGiveThePictureOrSayWhyUnderEveryProcessLimit) {
    const std::string in = (dir_ / "in").string() + "/";
    const std::vector<std::string> args = {"-i3",
                                           in + "IMG_4209.jpg",
                                           in + "IMG_4210.jpg",
                                           in + "IMG_4211.jpg",
                                           "-x",
                                           in + "zode.xmp",
                                           "-s",
                                           "jpg",
                                           "-h",
                                           "exr",
                                           "-o",
                                           "$/out/r.jpg"};

    // Without a limit: the pictures every limited run is held to.
    const fs::path ref = dir_ / "ref";
    fs::create_directories(ref);
    const tvtest::ToolResult first = run(0, 0, "batchrunner", args);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    fs::copy_file(own(0) / "out" / "r.exr", ref / "r.exr");
    fs::permissions(ref / "r.exr", fs::perms(0644));
    const tvtest::ToolResult load =
        run(0, 0, "wq_exr2", {"-i", (ref / "r.exr").string(), "-o", "$/out/x.rgbe", "load"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    fs::copy_file(own(0) / "out" / "x.rgbe", ref / "x.rgbe");
    fs::permissions(ref / "x.rgbe", fs::perms(0644));
    int w = 0, h = 0;
    std::istringstream(load.out) >> w >> h;
    ASSERT_GT(w * h, 0) << load.out;
    const std::vector<std::string> save = {
        "-i", (ref / "x.rgbe").string(), "-o",  "$/out/s.exr", "-w", std::to_string(w),
        "-h", std::to_string(h),         "save"};
    const tvtest::ToolResult saved = run(0, 0, "wq_exr2", save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    fs::copy_file(own(0) / "out" / "s.exr", ref / "s.exr");

    int batchRendered = 0;
    for (int limit = 1; limit <= 32; ++limit) {
        const tvtest::ToolResult b = run(limit, limit, "batchrunner", args);
        expectPictureOrRefusal(b, limit, sameBytes(own(limit) / "out" / "r.exr", ref / "r.exr"),
                               "batchrunner -h exr");
        if (b.exitCode == 0) ++batchRendered;
        // The converter needs no thread of its own: it always gives the
        // picture, on fewer threads or on one.
        const tvtest::ToolResult l =
            run(limit, limit, "wq_exr2",
                {"-i", (ref / "r.exr").string(), "-o", "$/out/x.rgbe", "load"});
        EXPECT_EQ(l.exitCode, 0) << "wq_exr2 load under --nproc=" << limit << "\n" << l.err;
        EXPECT_TRUE(sameBytes(own(limit) / "out" / "x.rgbe", ref / "x.rgbe")) << limit;
        const tvtest::ToolResult s = run(limit, limit, "wq_exr2", save);
        EXPECT_EQ(s.exitCode, 0) << "wq_exr2 save under --nproc=" << limit << "\n" << s.err;
        EXPECT_TRUE(sameBytes(own(limit) / "out" / "s.exr", ref / "s.exr")) << limit;
        fs::remove_all(own(limit));
    }
    // The sweep reaches limits the run renders under.
    EXPECT_GE(batchRendered, 1);
}

// The raw conversion sizes LibRaw's OpenMP team, whose runtime ends the
// process when a thread of the team is refused, from the threads the system
// gives: under every limit the picture of the conversion without one.
TEST_F(ThreadLimits, RawConversionGivesItsPictureUnderEveryProcessLimit) {
    TV_REQUIRE_TESTDATA();
    const fs::path raw = dir_ / "in" / "dc50.kdc";
    fs::copy_file(tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC", raw);
    fs::permissions(raw, fs::perms(0644));
    const tvtest::ToolResult first = run(0, 0, "tv_raw_convert_tool", {raw.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(first.out.rfind("512 ", 0), 0u) << first.out;
    for (int limit = 1; limit <= 32; ++limit) {
        const tvtest::ToolResult r = run(limit, limit, "tv_raw_convert_tool", {raw.string()});
        EXPECT_EQ(r.exitCode, 0) << "--nproc=" << limit << "\n" << r.err;
        EXPECT_EQ(r.out, first.out) << "--nproc=" << limit;
        fs::remove_all(own(limit));
    }
}
