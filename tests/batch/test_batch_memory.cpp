// batchrunner under an address-space limit (ulimit -v), on the full-size
// Venice bracket rendered with the Zizudir Evoziviz: at every limit the run
// ends through its own report and exit status, never by a signal; and
// where the rendering in memory runs out, the pass with temporary files
// renders the result with what is left, and leaves no temporary file; a
// limit above one that rendered renders too.
#include "BracketedRun.h"
#include "SinglePhotoRun.h"
#include "UserDefaults.h"
#include "test_support.h"
#include "wq_settings.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// batchrunner on the full-size Venice bracket under `ulimit -v limit`
// (KiB), with its home and temporary folder in `dir`, then `options`.
tvtest::ToolResult runUnderLimit(const fs::path& dir, int limit,
                                 const std::vector<std::string>& options,
                                 const std::string& debug = "TONVANTARA_DEBUG=0") {
    const fs::path venice = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const fs::path home = dir / "home";
    std::vector<std::string> argv = {"env",
                                     "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "TMPDIR=" + (dir / "tmp").string(),
                                     debug,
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
        const tvtest::ToolResult r = runUnderLimit(
            dir.path(), limit, {"-x", preset.string(), "-o", result.string(), "-s", "tif"});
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
                dir.path(), limit,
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

namespace {

// The report lines of a run that tell a failure: every "## " line but the
// warnings, the notes and the closing line that only says a result is
// missing.
std::vector<std::string> failureLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("## ");
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at);
        if (text.rfind("## Warning", 0) == 0 || text.rfind("## Note", 0) == 0 ||
            text.rfind("## The run ended without the result", 0) == 0)
            continue;
        lines.push_back(text);
    }
    return lines;
}

bool namesMemory(std::string line) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return contains(line, "memory") || contains(line, "too large for this machine (needs ");
}

}  // namespace

// Under an address-space limit the run can fail wherever memory is had:
// loading and decoding, the set buffer, the merge, each rendering method and
// each HDR writer. Whatever step ran out, the line that reports it says that
// memory ran out and how much the step needs, never only that a step failed
// or that a photograph could not be decoded; and no alert waits in the
// middle of the run. The sweep covers the
// renderings of both kinds (the Zizudir Evoziviz with its disk pass, the
// Zode Zidezivava with and without the writer beside it), alignment,
// deghosting, noise reduction, and the HDR file types.
TEST(BatchMemory, EveryFailureUnderALimitNamesMemory) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir dir;
    const fs::path presets = dir / "presets";
    fs::create_directories(presets);
    for (const char* method : {"1", "2"})
        ASSERT_EQ(
            tvtest::run_tool(
                {TV_MAKE_PRESET, (presets / (std::string("m") + method + ".xmp")).string(), method})
                .exitCode,
            0);
    // The limits step by `stepMiB`: the deghosting merges the set once more
    // for its own input, and the band where that merge alone runs short is
    // only a few MiB wide.
    const struct {
        const char* preset;
        std::vector<std::string> options;
        int stepMiB = 6;
    } runs[] = {
        {"m1", {"-s", "tif"}},
        {"m2", {"-s", "jpg", "-h", "exr"}},
        {"m1", {"-s", "tif", "-h", "tif32"}},
        {"m2", {"-s", "dng"}},
        {"m1", {"-s", "jpg", "-a1", "-g"}},
        {"m2", {"-s", "tif", "-bi", "16", "-h", "hdr"}},
        {"m2", {"-s", "tif", "-h", "tif16", "-g"}, 2},
        {"m1", {"-s", "tif", "-a2", "-no"}},
    };
    struct Outcome {
        int exitCode = 0;
        std::string err;
    };
    for (const auto& run : runs) {
        std::string label = run.preset;
        for (const std::string& o : run.options) label += " " + o;
        SCOPED_TRACE(label);
        // Three runs at a time, each in a folder of its own.
        std::vector<int> limits;
        for (int limit = 64 * 1024; limit <= 224 * 1024; limit += run.stepMiB * 1024)
            limits.push_back(limit);
        std::vector<Outcome> outcomes(limits.size());
        for (size_t first = 0; first < limits.size(); first += 3) {
            std::vector<std::future<void>> going;
            for (size_t i = first; i < std::min(limits.size(), first + 3); ++i)
                going.push_back(std::async(std::launch::async, [&, i] {
                    const fs::path own = dir / ("run" + std::to_string(i));
                    fs::remove_all(own);
                    for (const char* sub : {"home", "tmp", "out"})
                        fs::create_directories(own / sub);
                    std::vector<std::string> options = {
                        "-x", (presets / (std::string(run.preset) + ".xmp")).string(), "-o",
                        (own / "out" / "r.tif").string()};
                    options.insert(options.end(), run.options.begin(), run.options.end());
                    const tvtest::ToolResult r = runUnderLimit(own, limits[i], options);
                    outcomes[i] = {r.exitCode, r.err};
                }));
            for (auto& f : going) f.get();
        }
        int failed = 0, rendered = 0;
        std::map<std::string, std::set<std::string>> needs;  // line -> the needs it stated
        for (size_t i = 0; i < limits.size(); ++i) {
            const Outcome& o = outcomes[i];
            if (o.exitCode == 0) ++rendered;
            const std::vector<std::string> lines = failureLines(o.err);
            if (o.exitCode != 0) {
                ++failed;
                EXPECT_FALSE(lines.empty()) << "ulimit -v " << limits[i] << ": no reason\n"
                                            << o.err;
            }
            // The run is unattended: no alert waits in the middle of it.
            EXPECT_FALSE(contains(o.err, "Insufficient memory to merge to HDR with deghosting"))
                << "ulimit -v " << limits[i] << "\n"
                << o.err;
            for (const std::string& line : lines) {
                EXPECT_TRUE(namesMemory(line)) << "ulimit -v " << limits[i] << ": " << line;
                // The run's one set is set 1, as the batch window counts.
                EXPECT_EQ(line.find("set # 0"), std::string::npos) << line;
                // Every memory line tells how much the step that failed needs.
                const size_t at = line.find("needs ");
                EXPECT_NE(at, std::string::npos) << "ulimit -v " << limits[i] << ": " << line;
                if (at != std::string::npos) needs[line.substr(0, at)].insert(line.substr(at));
            }
        }
        // The need of the merge and of the noise reduction is the step's,
        // not the buffer that ran short: one figure under every limit. (A
        // TIFF HDR file's writer reports its own need with the merge's words.)
        for (const auto& [line, stated] : needs)
            if (contains(line, "reducing noise") ||
                (contains(line, "processing HDR merge") && !contains(label, "-h tif"))) {
                EXPECT_EQ(stated.size(), size_t(1))
                    << line << "... " << *stated.begin() << " and " << *stated.rbegin();
            }
        // The sweep reaches both sides: limits the run fails under and
        // limits it renders under.
        EXPECT_GE(failed, 1);
        EXPECT_GE(rendered, 1);
    }
}

// The OpenEXR file is compressed on the library's pool wherever the limit
// leaves room for the pool's threads, a limit of 16 GiB as well as none, and
// without it where the limit is tight; the file reads back either way.
TEST(BatchMemory, OpenExrPoolRunsWhereTheLimitLeavesRoom) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("exrheader")) GTEST_SKIP() << "exrheader missing";
    tvtest::TempDir dir;
    for (const char* sub : {"home", "tmp", "out"}) fs::create_directories(dir / sub);
    const fs::path preset = dir / "zode.xmp";
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, preset.string(), "2"}).exitCode, 0);
    const struct {
        int limit;  // KiB
        bool pool;
    } cases[] = {{16 * 1024 * 1024, true}, {64 * 1024 * 1024, true}, {240 * 1024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("ulimit -v " + std::to_string(c.limit));
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
        const tvtest::ToolResult r =
            runUnderLimit(dir.path(), c.limit,
                          {"-x", preset.string(), "-o", (dir / "out" / "r.jpg").string(), "-s",
                           "jpg", "-h", "exr"},
                          "TONVANTARA_DEBUG=1");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(contains(r.err, "OpenEXR pool of "), c.pool) << r.err;
        EXPECT_EQ(contains(r.err, "OpenEXR blocks compressed without the pool"), !c.pool) << r.err;
        EXPECT_EQ(tvtest::run_tool({"exrheader", (dir / "out" / "r.exr").string()}).exitCode, 0);
    }
}

namespace {

// The number of pixels in which two pictures differ, as ImageMagick counts
// them; -1 when they could not be compared (another size, a missing file).
long differingPixels(const fs::path& a, const fs::path& b) {
    const tvtest::ToolResult r =
        tvtest::run_tool({"compare", "-metric", "AE", a.string(), b.string(), "null:"});
    if (r.exitCode != 0 && r.exitCode != 1) return -1;
    try {
        return std::stol(r.err);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

// A step of the merge that runs out of memory (ghost detection, deghosting,
// the merge, alignment, noise reduction) ends the set: under every limit the
// run either gives the very picture it gives without a limit, or ends
// without any result and with a line saying memory ran out. A picture made
// of what the failed step left (the set's first photograph rendered alone,
// photographs merged unaligned or with a mask that was never smoothed)
// fails the comparison even though a file was written.
TEST(BatchMemory, EverySuccessUnderALimitIsTheUnlimitedPicture) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("compare");
    tvtest::TempDir dir;
    const fs::path presets = dir / "presets";
    fs::create_directories(presets);
    // The Zode Zidezivava tone-maps the merged image; the Zizudir Evoziviz
    // has a pass of its own for low memory that renders the same pixels.
    for (const char* method : {"1", "2"})
        ASSERT_EQ(
            tvtest::run_tool(
                {TV_MAKE_PRESET, (presets / (std::string("m") + method + ".xmp")).string(), method})
                .exitCode,
            0);
    const struct {
        const char* preset;
        std::vector<std::string> options;
    } runs[] = {
        {"m2", {"-s", "tif", "-g"}},
        {"m2", {"-s", "tif", "-g", "-h", "exr"}},
        {"m2", {"-s", "tif", "-a1"}},
        {"m2", {"-s", "tif", "-no", "-g"}},
    };
    // From where the photographs no longer load to where every run renders,
    // in steps of 8 MiB: the bands where the merge, the alignment or the
    // noise reduction alone runs short are a few steps wide.
    std::vector<int> limits;
    for (int limit = 96 * 1024; limit <= 176 * 1024; limit += 8 * 1024) limits.push_back(limit);
    limits.push_back(0);  // no limit: the picture every success must equal
    struct Outcome {
        int exitCode = 0;
        std::string err;
        std::vector<fs::path> files;
    };
    for (const auto& run : runs) {
        std::string label = run.preset;
        for (const std::string& o : run.options) label += " " + o;
        SCOPED_TRACE(label);
        std::vector<Outcome> outcomes(limits.size());
        for (size_t first = 0; first < limits.size(); first += 3) {
            std::vector<std::future<void>> going;
            for (size_t i = first; i < std::min(limits.size(), first + 3); ++i)
                going.push_back(std::async(std::launch::async, [&, i] {
                    const fs::path own = dir / ("run" + std::to_string(i));
                    fs::remove_all(own);
                    for (const char* sub : {"home", "tmp", "out"})
                        fs::create_directories(own / sub);
                    std::vector<std::string> options = {
                        "-x", (presets / (std::string(run.preset) + ".xmp")).string(), "-o",
                        (own / "out" / "r.tif").string()};
                    options.insert(options.end(), run.options.begin(), run.options.end());
                    // 16 GiB stands for no limit.
                    const tvtest::ToolResult r =
                        runUnderLimit(own, limits[i] > 0 ? limits[i] : 16 * 1024 * 1024, options);
                    Outcome o{r.exitCode, r.err, {}};
                    for (const auto& e : fs::directory_iterator(own / "out"))
                        o.files.push_back(e.path());
                    outcomes[i] = std::move(o);
                }));
            for (auto& f : going) f.get();
        }
        const Outcome& unlimited = outcomes.back();
        ASSERT_EQ(unlimited.exitCode, 0) << unlimited.err;
        const fs::path reference =
            dir / ("run" + std::to_string(limits.size() - 1)) / "out" / "r.tif";
        ASSERT_TRUE(fs::exists(reference)) << unlimited.err;
        int failed = 0, rendered = 0;
        for (size_t i = 0; i + 1 < limits.size(); ++i) {
            const Outcome& o = outcomes[i];
            SCOPED_TRACE("ulimit -v " + std::to_string(limits[i]));
            ASSERT_TRUE(o.exitCode == 0 || o.exitCode == 250) << o.exitCode << "\n" << o.err;
            const fs::path result = dir / ("run" + std::to_string(i)) / "out" / "r.tif";
            if (o.exitCode == 0) {
                ++rendered;
                EXPECT_TRUE(failureLines(o.err).empty()) << o.err;
                EXPECT_EQ(differingPixels(result, reference), 0) << o.err;
                continue;
            }
            ++failed;
            const std::vector<std::string> lines = failureLines(o.err);
            EXPECT_FALSE(lines.empty()) << o.err;
            for (const std::string& line : lines) EXPECT_TRUE(namesMemory(line)) << line;
            // A failed step of the merge leaves nothing behind: neither the
            // rendering nor the HDR file.
            if (contains(o.err, "when processing HDR merge") ||
                contains(o.err, "when aligning images") || contains(o.err, "when reducing noise")) {
                EXPECT_TRUE(o.files.empty()) << o.files.front() << "\n" << o.err;
            }
            // A picture that does exist is the unlimited one all the same.
            if (fs::exists(result)) {
                EXPECT_EQ(differingPixels(result, reference), 0) << o.err;
            }
        }
        EXPECT_GE(failed, 1);
        EXPECT_GE(rendered, 1);
    }
}

namespace {

// One reduction step of the program's batch windows under a limit.
struct ReductionCase {
    const char* label;
    bool bracketed;  // the bracketed-set window, else Batch Convert
    bool reduceCA, reduceNoise;
};

// The run's report and answer, written by the child that ran it.
struct ReductionOutcome {
    std::string report;
    std::vector<fs::path> results;
};

// The memory lines of a report: those that say memory ran out.
std::vector<std::string> memoryLines(const std::string& report) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line, '\n');) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("## ", 0) == 0 && namesMemory(line)) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// The program's batch windows run unattended under a limit on the address
// space (children of this test, one per limit): a chromatic-aberration
// reduction of a merged set, and Batch Convert's noise and chromatic-
// aberration reductions of a photograph, that run out of memory end that
// set or file with a memory line stating the step's need, the same under
// every limit, and leave no result behind; every result written is the
// very picture of the run without a limit. A reduction left out for memory
// would publish the unreduced picture as a success.
TEST(BatchMemory, ReductionsThatRunShortEndTheSetOrFileWithTheirNeed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("compare");
    tvtest::TempDir dir;
    const fs::path venice = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const fs::path set = dir / "set", photo = dir / "photo";
    for (const fs::path& p : {set, photo}) fs::create_directories(p);
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        fs::copy_file(venice / n, set / n);
    fs::copy_file(venice / "IMG_4210.jpg", photo / "IMG_4210.jpg");
    UserDefaults::useFileForTesting(QString::fromStdString((dir / "defaults.ini").string()));
    QByteArray zode(240, '\0');
    def_param(2, reinterpret_cast<float*>(zode.data()));

    const ReductionCase cases[] = {
        {"bracketed set, chromatic aberrations", true, true, false},
        {"Batch Convert, noise", false, false, true},
        {"Batch Convert, chromatic aberrations", false, true, false},
    };
    // One run in a child whose address space may grow by `room` (0: no
    // limit), its results in `out` and its report beside them.
    const auto runAt = [&](const ReductionCase& c, int64_t room, const fs::path& out) {
        fs::remove_all(out);
        fs::create_directories(out);
        const auto body = [&] {
            QString report;
            if (c.bracketed) {
                tvbatch::BracketedRun b;
                b.options.sourcePath = QString::fromStdString(set.string());
                b.options.destPath = QString::fromStdString(out.string());
                b.options.bracketsIndex = 2;
                b.options.saveAs = 1;
                b.options.namingOption = 2;
                b.options.nbProc = 1;
                b.options.reduceCA = c.reduceCA;
                // The limit, not the reserve kept for the rest of the system,
                // is what runs short.
                b.limits.bufferFloorBytes = 0;
                b.options.renderings = {
                    {2, "Zode Zidezivava Custom Settings 1", "Custom Settings", zode}};
                b.endBatch(b.runBatch());
                report = b.report.text();
            } else {
                tvbatch::SinglePhotoRun s;
                s.options.sourcePath = QString::fromStdString(photo.string());
                s.options.destinationCreateInSourceFolder = false;
                s.options.destinationCustom = true;
                s.options.destPath = QString::fromStdString(out.string());
                s.options.customSettingsTitle = "Zode Zidezivava";
                s.options.tmParam[1] = zode;
                s.options.saveLDR = 1;
                s.options.nbProc = 1;
                s.options.reduceCA = c.reduceCA;
                s.options.noiseReduction = c.reduceNoise;
                s.runBatch();
                report = s.report.text();
            }
            // The run's buffers are given back by now: there is room for the
            // report.
            const QByteArray bytes = report.toUtf8();
            std::ofstream f(out / "report.txt", std::ios::binary);
            f.write(bytes.constData(), bytes.size());
            return f ? 0 : 1;
        };
        const int answer = room > 0 ? tvtest::run_with_room(room, body)
                                    : tvtest::run_with_room(int64_t(1) << 40, body);
        ReductionOutcome o;
        if (answer != 0) return o;
        const std::vector<unsigned char> r = tvtest::read_file(out / "report.txt");
        o.report.assign(r.begin(), r.end());
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().extension() == ".tif")
                o.results.push_back(e.path());
        std::sort(o.results.begin(), o.results.end());
        return o;
    };
    for (const ReductionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path reference = dir / "unlimited";
        const ReductionOutcome unlimited = runAt(c, 0, reference);
        ASSERT_EQ(unlimited.results.size(), size_t(1)) << unlimited.report;
        ASSERT_TRUE(memoryLines(unlimited.report).empty()) << unlimited.report;
        int failed = 0, rendered = 0, renderedInARow = 0;
        std::map<std::string, std::set<std::string>> needs;  // line -> the needs it stated
        // From where the photographs still load to past the reduction's
        // need, in steps small against it.
        for (int64_t room = int64_t(8) << 20; room <= int64_t(128) << 20 && renderedInARow < 3;
             room += int64_t(6) << 20) {
            SCOPED_TRACE("room " + std::to_string(room >> 20) + " MiB");
            const ReductionOutcome o = runAt(c, room, dir / "limited");
            if (o.report.empty()) continue;  // ended before a report could be kept
            const std::vector<std::string> lines = memoryLines(o.report);
            renderedInARow = o.results.empty() ? 0 : renderedInARow + 1;
            if (!o.results.empty()) {
                ++rendered;
                EXPECT_TRUE(lines.empty()) << o.report;
                EXPECT_EQ(differingPixels(o.results.front(), unlimited.results.front()), 0)
                    << o.report;
                continue;
            }
            ++failed;
            EXPECT_FALSE(lines.empty()) << o.report;
            for (const std::string& line : lines) {
                const size_t at = line.find("(needs ");
                ASSERT_NE(at, std::string::npos) << line;
                needs[line.substr(0, at)].insert(line.substr(at));
            }
        }
        // Each step's line states one need, whichever buffer ran short.
        for (const auto& [line, stated] : needs)
            EXPECT_EQ(stated.size(), size_t(1))
                << line << "... " << *stated.begin() << " and " << *stated.rbegin();
        EXPECT_GE(failed, 1);
        EXPECT_GE(rendered, 1);
    }
}
