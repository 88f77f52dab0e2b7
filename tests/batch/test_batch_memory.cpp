// batchrunner under an address-space limit (ulimit -v), on the full-size
// Venice bracket rendered with the Zizudir Evoziviz: at every limit the run
// ends through its own report and exit status, never by a signal; and
// where the rendering in memory runs out, the pass with temporary files
// renders the result with what is left, and leaves no temporary file; a
// limit above one that rendered renders too.
#include "test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// batchrunner on the full-size Venice bracket under `ulimit -v limit`
// (KiB), with its home and temporary folder in `dir`, then `options`.
tvtest::ToolResult runUnderLimit(const tvtest::TempDir& dir, int limit,
                                 const std::vector<std::string>& options) {
    const fs::path venice = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const fs::path home = dir / "home";
    std::vector<std::string> argv = {"env",
                                     "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "TMPDIR=" + (dir / "tmp").string(),
                                     "sh",
                                     "-c",
                                     "ulimit -v \"$1\" || exit 99; shift; exec \"$@\"",
                                     "batchrunner",
                                     std::to_string(limit),
                                     TV_BATCHRUNNER,
                                     "-i3"};
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        argv.push_back((venice / n).string());
    argv.insert(argv.end(), options.begin(), options.end());
    return tvtest::run_tool(argv);
}

TEST(BatchMemory, EveryLimitEndsInTheReportAndTheDiskPassRenders) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir dir;
    const fs::path home = dir / "home", tmp = dir / "tmp", out = dir / "out";
    for (const fs::path& p : {home, tmp, out}) fs::create_directories(p);
    const fs::path preset = dir / "evoziviz.xmp";
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, preset.string(), "1"}).exitCode, 0);

    int diskPassRendered = 0;
    // The lowest limit at which the rendering fitted in memory.
    int firstInMemory = 0;
    // The lowest limit at which the run wrote its result, by either pass.
    int firstRendered = 0;
    const auto runAt = [&](int limit) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limit));
        const fs::path result = out / ("r" + std::to_string(limit) + ".tif");
        const tvtest::ToolResult r =
            runUnderLimit(dir, limit, {"-x", preset.string(), "-o", result.string(), "-s", "tif"});
        // 0: the run took place; 250 (-6): it ended without its result,
        // with a line saying why. A signal would give 134 or 139.
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 250) << r.exitCode << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "*** Batch could not proceed") ||
                    contains(r.err, "*** Batch successfully completed ***") ||
                    contains(r.err, "*** Batch completed - "))
            << r.err;
        EXPECT_EQ(r.exitCode == 0, fs::exists(result)) << r.err;
        const bool diskPass =
            contains(r.err, "## Warning: Insufficient memory to run Zizudir Evoziviz in RAM");
        if (diskPass && r.exitCode == 0) {
            ++diskPassRendered;
            const auto id = tvtest::run_tool({"identify", "-format", "%w %h %z", result.string()});
            EXPECT_EQ(id.out, "720 1080 8") << id.err;
        }
        if (!diskPass && r.exitCode == 0 && firstInMemory == 0) firstInMemory = limit;
        // More memory never takes a result away: the pass with temporary
        // files must not fail for what the first pass still holds.
        if (firstRendered > 0 && limit > firstRendered) {
            EXPECT_EQ(r.exitCode, 0) << "rendered at " << firstRendered << " KiB\n" << r.err;
        }
        if (r.exitCode == 0 && (firstRendered == 0 || limit < firstRendered)) firstRendered = limit;
        // Whatever the pass, its temporary files are gone.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::begin(fs::directory_iterator(tmp))->path();
        for (const auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
    };
    // From where the program still starts to where the rendering fits in
    // memory, in steps of 8 MiB.
    for (int limit = 72 * 1024; limit <= 208 * 1024; limit += 8 * 1024) runAt(limit);
    // The band where only the pass with temporary files fits is a few MiB
    // wide, and where it lies moves with the program's threads and buffers:
    // look for it in steps of 1 MiB below the first limit that fitted.
    if (diskPassRendered == 0 && firstInMemory > 0)
        for (int limit = firstInMemory - 7 * 1024; limit < firstInMemory; limit += 1024)
            runAt(limit);
    EXPECT_GE(diskPassRendered, 1)
        << "no limit where the rendering in memory failed and the pass with temporary files "
           "rendered the result";
}

}  // namespace

// The merged image written as OpenEXR under the same limits: however little
// memory is left, the run ends through its report and exit status (never by
// a signal, which the writer's threads gave), its temporary folders are
// gone, and an OpenEXR file it wrote reads back whole.
TEST(BatchMemory, OpenExrUnderEveryLimitEndsWithoutASignal) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("exrheader")) GTEST_SKIP() << "exrheader missing";
    tvtest::TempDir dir;
    const fs::path home = dir / "home", tmp = dir / "tmp", out = dir / "out";
    for (const fs::path& p : {home, tmp, out}) fs::create_directories(p);
    const fs::path preset = dir / "zode.xmp";
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, preset.string(), "2"}).exitCode, 0);
    int written = 0;
    for (int limit = 136 * 1024; limit <= 216 * 1024; limit += 8 * 1024) {
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE("ulimit -v " + std::to_string(limit));
            for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
            const fs::path result = out / "r.jpg";
            const tvtest::ToolResult r = runUnderLimit(
                dir, limit,
                {"-x", preset.string(), "-o", result.string(), "-s", "jpg", "-h", "exr"});
            ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 250) << r.exitCode << "\n" << r.err;
            EXPECT_TRUE(fs::is_empty(tmp)) << fs::begin(fs::directory_iterator(tmp))->path();
            for (const auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
            if (fs::exists(out / "r.exr")) {
                ++written;
                EXPECT_EQ(tvtest::run_tool({"exrheader", (out / "r.exr").string()}).exitCode, 0);
            }
        }
    }
    EXPECT_GE(written, 1) << "no limit where the OpenEXR file was written";
}
