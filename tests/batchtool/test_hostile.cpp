// batchrunner given broken or hostile input: every case ends with a failing
// exit status and a report line that names the file and the cause, before
// anything is loaded where the cause allows it, and never with a success or
// a result file. The photographs are made by the engine's own JPEG writer.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <zlib.h>
#include <vector>

#include "crafted_jpeg.h"
#include "jpeg_decode.h"
#include "wq_tiffwrite.h"
#include "scratch_mount.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFailed = 256 - 6;  // runBatch's -6 as an exit status

// The processes whose environment holds `entry` ("TMPDIR=/tmp/x"): those of
// one run, whose caller gave it that environment, and the tools it started.
std::vector<pid_t> processesWith(const std::string& entry) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(in, var, '\0'))
            if (var == entry) {
                found.push_back(pid_t(std::stol(name)));
                break;
            }
    }
    return found;
}

// Waits until no process holds `entry` (see processesWith), up to a deadline
// that a loaded machine keeps; the ones still there.
std::vector<pid_t> awaitNoProcessWith(const std::string& entry) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<pid_t> left = processesWith(entry);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = processesWith(entry);
    }
    return left;
}

// A process's command line, its arguments joined by spaces.
std::string commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all, arg;
    while (std::getline(in, arg, '\0')) all += arg + " ";
    return all;
}

class HostileRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, (dir_ / "zode.xmp").string(), "2"}).exitCode,
                  0);
        ASSERT_EQ(
            tvtest::run_tool({TV_MAKE_PRESET, (dir_ / "evoziviz.xmp").string(), "1"}).exitCode, 0);
        for (int k = 0; k < 3; ++k)
            ASSERT_GT(tvtest::write_test_jpeg(good(k), 160, 120, 0.5f + 0.5f * k), 0);
        full_ = tvtest::read_file(good(1));
    }
    fs::path good(int k) const { return dir_ / ("good" + std::to_string(k) + ".jpg"); }
    fs::path write(const std::string& name, const std::vector<unsigned char>& bytes) const {
        tvtest::write_file(dir_ / name, bytes);
        return dir_ / name;
    }
    // batchrunner on the photographs with a preset, the result as `out`.
    tvtest::ToolResult run(const std::vector<fs::path>& photos, const fs::path& out,
                           const std::string& preset = "zode.xmp",
                           const std::string& type = "jpg") const {
        std::vector<std::string> argv = {TV_BATCHRUNNER, "-i" + std::to_string(photos.size())};
        for (const fs::path& p : photos) argv.push_back(p.string());
        for (const std::string& a : {std::string("-x"), (dir_ / preset).string(), std::string("-o"),
                                     out.string(), std::string("-s"), type})
            argv.push_back(a);
        return tvtest::run_tool(argv);
    }
    static void expectRefused(const tvtest::ToolResult& r, const std::string& line) {
        EXPECT_EQ(r.exitCode, kFailed) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << "wanted: " << line << "\n" << r.err;
        EXPECT_EQ(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
    }
    tvtest::TempDir dir_;
    std::vector<unsigned char> full_;
};

TEST_F(HostileRun, RefusedBeforeAnyPhotographIsLoaded) {
    std::ofstream(dir_ / "file") << "x";
    std::ofstream(dir_ / "first.psd") << "8BPS";
    ASSERT_EQ(mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<fs::path> photos;
        fs::path out;
        std::string line;
    } cases[] = {
        {"missing folder",
         {good(0)},
         dir_ / "missing" / "r.jpg",
         "## The results folder " + (dir_ / "missing").string() +
             " cannot be used: it does not exist - Batch stopped"},
        {"a file for a folder",
         {good(0)},
         dir_ / "file" / "r.jpg",
         "## The results folder " + (dir_ / "file").string() +
             " cannot be used: it is not a folder - Batch stopped"},
        // A FIFO would block the readers for ever: it is never opened.
        {"a FIFO called .jpg",
         {dir_ / "fifo.jpg"},
         dir_ / "r.jpg",
         "## " + (dir_ / "fifo.jpg").string() + " is not a regular file"},
        {"a first photograph of another type",
         {dir_ / "first.psd", good(0)},
         dir_ / "r.jpg",
         "## " + (dir_ / "first.psd").string() + " is not a TIFF or JPEG photograph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.photos, c.out);
        expectRefused(r, c.line);
        EXPECT_EQ(r.err.find("> Loading"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
    }
}

TEST_F(HostileRun, ReadOnlyResultsFolderIsRefusedWithItsCause) {
    const fs::path ro = dir_ / "ro";
    std::string cause;
    std::unique_ptr<tvtest::ScratchMount> mount;
    if (geteuid() != 0) {
        fs::create_directories(ro);
        ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
        cause = "Permission denied";
    } else {
        // The owner of every file writes anyway: a read-only file system
        // stops even root.
        mount = std::make_unique<tvtest::ScratchMount>(ro, 65536, true);
        if (!mount->mounted()) GTEST_SKIP() << mount->why();
        cause = "Read-only file system";
    }
    const auto r = run({good(0)}, ro / "r.jpg");
    expectRefused(r, "## The results folder " + ro.string() + " cannot be used: " + cause +
                         " - Batch stopped");
    EXPECT_EQ(r.err.find("> Loading"), std::string::npos) << r.err;
    if (geteuid() != 0) chmod(ro.c_str(), 0755);
}

TEST_F(HostileRun, BrokenJpegsAreRefusedWithTheirNames) {
    std::vector<unsigned char> half(full_.begin(), full_.begin() + full_.size() / 2);
    // The first half of the scan closed with an end marker, in both codings,
    // and an arithmetic-coded empty scan under a frame of 8000 x 8000.
    std::vector<uint8_t> px(160 * 120 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 480 * 3) & 0xFF);
    auto closedHalf = [&](bool arithmetic) {
        auto f = tvtest::encode_jpeg(px, 160, 120, arithmetic, false);
        const size_t head = tvtest::jpeg_up_to_scan(f).size();
        f.resize(head + (f.size() - head) / 2);
        f.insert(f.end(), {0xFF, 0xD9});
        return f;
    };
    auto emptyScan = tvtest::with_frame_size(
        tvtest::jpeg_up_to_scan(tvtest::encode_jpeg(px, 160, 120, true, false)), 8000, 8000);
    emptyScan.insert(emptyScan.end(), {0xFF, 0xD9});
    // A progressive file cut after its first (DC) scan and closed: libjpeg
    // gives flat blocks without a warning.
    auto dcOnly = tvtest::encode_jpeg(px, 160, 120, false, true);
    dcOnly.resize(tvtest::scan_ends(dcOnly)[0]);
    dcOnly.insert(dcOnly.end(), {0xFF, 0xD9});
    struct Case {
        const char* name;
        fs::path photo;
        std::string reason;
    } cases[] = {
        // libjpeg pads a cut file with grey and only warns: refused.
        {"first half of a baseline JPEG", write("half.jpg", half),
         "truncated JPEG data: the file ends before the image does"},
        // Beyond the pixel limit: refused before anything is reserved.
        {"frame of 30000 x 30000", write("huge.jpg", tvtest::with_frame_size(full_, 30000, 30000)),
         "the image is larger than the system takes or than the file can hold"},
        // Within the limit but far beyond what the data can hold.
        {"frame of 10000 x 10000", write("bomb.jpg", tvtest::with_frame_size(full_, 10000, 10000)),
         "the image is larger than the system takes or than the file can hold"},
        {"half a Huffman-coded scan and an end marker", write("closed.jpg", closedHalf(false)),
         "truncated JPEG data: the file ends before the image does"},
        {"empty arithmetic-coded scan of 8000 x 8000", write("arith_bomb.jpg", emptyScan),
         "the image is larger than the system takes or than the file can hold"},
        {"progressive file cut after its DC scan", write("dc_only.jpg", dcOnly),
         "incomplete JPEG data: its scans do not cover the frame"},
        {"501 scans", write("scans.jpg", tvtest::many_scan_jpeg(501)),
         "too many JPEG scans (more than 500)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run({c.photo}, dir_ / "r.jpg");
        expectRefused(r, "## Error found when loading " + c.photo.string() + " - " + c.reason);
        EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
    }
}

// Padded bombs of 8192 and 16384 pixels square in every coding: each run
// refuses its photograph by name and ends (the bound only tells a run that
// never ends from one on a busy machine: the slowest bomb takes about 25 s
// alone and more beside other tests), no run grows past 300 MB, and
// an arithmetic scan that ends early (half a scan and an end marker, which a
// valid file's left-out trailing zeros cannot be told from) is read.
TEST_F(HostileRun, PaddedJpegBombsAreRefusedAndEarlyArithmeticScansRead) {
    for (const tvtest::PaddedJpeg& bomb : tvtest::all_padded_jpegs()) {
        SCOPED_TRACE(bomb.name);
        const fs::path photo = write("bomb.jpg", bomb.bytes);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run({photo}, dir_ / "r.jpg");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(180));
        expectRefused(r, "## Error found when loading " + photo.string() + " - ");
        EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
    }
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 300L * 1024) << "kB at most in one run";

    std::vector<uint8_t> px(160 * 120 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 480 * 3) & 0xFF);
    auto f = tvtest::encode_jpeg(px, 160, 120, true, false);
    const size_t head = tvtest::jpeg_up_to_scan(f).size();
    f.resize(head + (f.size() - head) / 2);
    f.insert(f.end(), {0xFF, 0xD9});
    const auto r = run({write("arith.jpg", f), good(0), good(2)}, dir_ / "r.jpg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "r.jpg"));
}

// Runs started side by side with the same result name each keep their own
// file: the free name is reserved when it is chosen.
TEST_F(HostileRun, RunsSideBySideKeepEveryResult) {
    const fs::path out = dir_ / "side";
    fs::create_directories(out);
    const int rounds = 4, runs = 3;
    for (int round = 0; round < rounds; ++round) {
        std::vector<tvtest::ToolResult> results(runs);
        std::vector<std::thread> threads;
        for (int k = 0; k < runs; ++k)
            threads.emplace_back([&, k] { results[size_t(k)] = run({good(1)}, out / "r.jpg"); });
        for (std::thread& t : threads) t.join();
        for (const auto& r : results) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos);
        }
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        ++files;
        EXPECT_GT(fs::file_size(e.path()), 1000u) << e.path();
        EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary was left";
    }
    EXPECT_EQ(files, rounds * runs);
}

// Runs ended at random moments by a signal leave no file under a final name
// but whole ones: results and HDR files are written in hidden folders and
// take their final names once complete. A run ended by any signal whose
// default ends a process leaves nothing else either, in the results folder
// or in TMPDIR (the metadata tool's folder): it removes its unfinished
// results, the writers' temporary files and its temporary folders as it
// ends. What a SIGKILL leaves, in either, the next run removes; and the next
// run still gets the plain name.
TEST_F(HostileRun, KilledRunsLeaveOnlyWholeFilesUnderFinalNames) {
    if (!tvtest::have_tool("timeout") || !tvtest::have_tool("identify") ||
        !tvtest::have_tool("exrheader") || !tvtest::have_tool("env"))
        GTEST_SKIP() << "timeout, identify, exrheader or env missing";
    // SIGQUIT and SIGXCPU dump a core by default: none is written here.
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    const rlimit noCore = {0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &noCore);
    struct RestoreCore {
        rlimit saved;
        ~RestoreCore() { setrlimit(RLIMIT_CORE, &saved); }
    } restoreCore{core};
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    std::vector<fs::path> photos;
    for (int k = 0; k < 3; ++k) {
        photos.push_back(dir_ / ("large" + std::to_string(k) + ".jpg"));
        ASSERT_GT(tvtest::write_test_jpeg(photos.back(), 1600, 1200, 0.5f + 0.5f * k), 0);
    }
    const fs::path out = dir_ / "killed";
    fs::create_directories(out);
    struct Output {
        std::string type, hdr;
    };
    const std::vector<Output> outputs = {
        {"jpg", "hdr"}, {"tif", "exr"}, {"jpg", "tif16"}, {"tif", "tif32"}};
    const auto argv = [&](const std::string& signal, const std::string& at, const Output& o) {
        std::vector<std::string> a = {"env", "TMPDIR=" + tmp.string()};
        // SIGKILL goes to batchrunner alone, as a memory limit's kill does;
        // the other signals to its process group, as a terminal's do.
        if (signal == "KILL")
            a.insert(a.end(), {"timeout", "--foreground", "-s", signal, at});
        else if (!signal.empty())
            a.insert(a.end(), {"timeout", "-s", signal, at});
        a.push_back(TV_BATCHRUNNER);
        a.push_back("-i3");
        for (const fs::path& p : photos) a.push_back(p.string());
        for (const std::string& s : {std::string("-x"), (dir_ / "zode.xmp").string(),
                                     std::string("-o"), (out / ("r." + o.type)).string(),
                                     std::string("-s"), o.type, std::string("-h"), o.hdr})
            a.push_back(s);
        return a;
    };
    // Whole files only under visible names; hidden entries only where
    // allowed, and then anything in TMPDIR too.
    const auto checkFolder = [&](bool hiddenAllowed) {
        if (!hiddenAllowed)
            for (const auto& e : fs::directory_iterator(tmp))
                ADD_FAILURE() << e.path() << " was left in TMPDIR";
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            SCOPED_TRACE(name);
            if (name[0] == '.') {
                EXPECT_TRUE(hiddenAllowed) << "left behind";
                continue;
            }
            EXPECT_EQ(name.find("tmp"), std::string::npos) << "a temporary file is visible";
            EXPECT_GT(fs::file_size(e.path()), 1000u) << "not a whole file";
            const bool exr = e.path().extension() == ".exr";
            EXPECT_EQ(
                tvtest::run_tool({exr ? "exrheader" : "identify", e.path().string()}).exitCode, 0);
        }
    };
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.05, 0.95);
    for (const Output& o : outputs) {
        SCOPED_TRACE("-s " + o.type + " -h " + o.hdr);
        // How long a whole run takes here; the signals fall across it.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(tvtest::run_tool(argv("", "", o)).exitCode, 0);
        const double whole =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
        for (const std::string signal : {"TERM", "INT", "HUP", "QUIT", "USR1", "USR2", "ALRM",
                                         "VTALRM", "PROF", "XCPU", "KILL"}) {
            for (int kill = 0; kill < 2; ++kill) {
                const std::string at = std::to_string(whole * moment(random));
                SCOPED_TRACE("SIG" + signal + " after " + at + " s");
                tvtest::run_tool(argv(signal, at, o));
                // No tool the run started outlives it, killed or not (an
                // orphaned exiftool would hold its memory for ever).
                for (const pid_t left : awaitNoProcessWith("TMPDIR=" + tmp.string())) {
                    ADD_FAILURE() << "still running: " << left << " " << commandLine(left);
                    ::kill(left, SIGKILL);
                }
                checkFolder(signal == "KILL");
            }
        }
        // Whatever the kills left, a whole run writes its own files and
        // removes what the killed runs left hidden.
        const bool finished = fs::exists(out / ("r." + o.type));
        ASSERT_EQ(tvtest::run_tool(argv("", "", o)).exitCode, 0);
        checkFolder(false);
        if (!finished) {
            EXPECT_TRUE(fs::exists(out / ("r." + o.type)));
        }
        for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
    }
}

// The metadata tool a run keeps starts as its own program: no signal
// blocked or ignored that the run blocks or ignores (a TERM sent to it ends
// it), and no descriptor of the run's beyond its pipes. Ended that way
// mid-run, the copy is made by a new exiftool and the run succeeds.
TEST_F(HostileRun, TheMetadataToolStartsCleanAndTermEndsIt) {
    for (const char* tool : {"exiftool", "identify"}) TV_REQUIRE_TOOL(tool);
    const fs::path tmp = dir_ / "tmp-living", out = dir_ / "living";
    fs::create_directories(tmp);
    fs::create_directories(out);
    std::vector<fs::path> photos;
    for (int k = 0; k < 3; ++k) {
        photos.push_back(dir_ / ("living" + std::to_string(k) + ".jpg"));
        ASSERT_GT(tvtest::write_test_jpeg(photos.back(), 1600, 1200, 0.5f + 0.5f * k), 0);
        ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-Make=Kamera",
                                    photos.back().string()})
                      .exitCode,
                  0);
    }
    std::vector<std::string> args = {TV_BATCHRUNNER, "-i3"};
    for (const fs::path& p : photos) args.push_back(p.string());
    for (const std::string& a : {std::string("-x"), (dir_ / "zode.xmp").string(), std::string("-o"),
                                 (out / "r.jpg").string(), std::string("-s"), std::string("jpg")})
        args.push_back(a);
    const std::string mark = "TMPDIR=" + tmp.string();
    const std::string log = (dir_ / "living.log").string();
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        if (!std::freopen(log.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout))
            ::_exit(127);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The run's exiftool, once it is there.
    pid_t tool = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tool == 0 && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t pid : processesWith(mark))
            if (pid != run && commandLine(pid).find("-stay_open") != std::string::npos) tool = pid;
        if (tool == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(tool, 0) << "the run's exiftool was not seen";
    const std::string proc = "/proc/" + std::to_string(tool);
    // Its signal masks: none blocked; SIGPIPE and SIGXFSZ (which the run
    // ignores) at their defaults.
    std::ifstream status(proc + "/status");
    std::map<std::string, unsigned long long> masks;
    for (std::string line; std::getline(status, line);)
        for (const char* field : {"SigBlk:", "SigIgn:"})
            if (line.rfind(field, 0) == 0)
                masks[field] = std::stoull(line.substr(std::strlen(field)), nullptr, 16);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks["SigBlk:"], 0u);
    for (const int sig : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP})
        EXPECT_EQ(masks["SigIgn:"] & (1ull << (sig - 1)), 0u) << "signal " << sig << " ignored";
    // Beyond its pipes on 0, 1 and 2 only the files it opens itself (its
    // script and modules): no pipe, socket, device or event of the run's.
    for (const auto& e : fs::directory_iterator(proc + "/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (fd <= 2 || ec) continue;
        EXPECT_TRUE(target.rfind("/usr/", 0) == 0 || target.find("exiftool") != std::string::npos)
            << "descriptor " << fd << " -> " << target;
    }
    ASSERT_EQ(::kill(tool, SIGTERM), 0);
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(proc) && commandLine(tool).find("-stay_open") != std::string::npos &&
           std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(commandLine(tool).find("-stay_open"), std::string::npos) << "TERM did not end it";
    int st = 0;
    ASSERT_EQ(::waitpid(run, &st, 0), run);
    std::ifstream in(log);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
    EXPECT_NE(err.find("*** Batch successfully completed ***"), std::string::npos) << err;
    const auto make = tvtest::run_tool({"exiftool", "-s3", "-Make", (out / "r.jpg").string()});
    EXPECT_EQ(make.out, "Kamera\n");
    EXPECT_TRUE(awaitNoProcessWith(mark).empty());
}

// A preset value no control gives (too large for a float, or not a number)
// refuses the preset with its name and the setting's before any photograph
// is loaded, instead of reaching the operators.
TEST_F(HostileRun, PresetValuesOutsideTheirRangesAreRefused) {
    std::ifstream in(dir_ / "zode.xmp");
    const std::string zode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* value : {"1e308", "-1e30", "nan", "250"}) {
        SCOPED_TRACE(value);
        std::string bad = zode;
        const std::string tag = "<wqtm:Contrast>0.0</wqtm:Contrast>";
        ASSERT_NE(bad.find(tag), std::string::npos) << zode;
        bad.replace(bad.find(tag), tag.size(),
                    std::string("<wqtm:Contrast>") + value + "</wqtm:Contrast>");
        std::ofstream(dir_ / "extreme.xmp") << bad;
        const auto r = run({good(0)}, dir_ / "r.jpg", "extreme.xmp");
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("Error: The preset extreme cannot be used: its setting Contrast"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("> Loading"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
    }
}

// A Deflate TIFF of 16384 x 16384 16-bit RGB samples (1.6 GB decoded) in
// 200 KB: every strip is the same compressed row of zeros.
std::vector<unsigned char> deflate_bomb_tiff() {
    const uint32_t w = 16384, h = 16384;
    std::vector<unsigned char> row(size_t(w) * 3 * 2, 0);
    std::vector<unsigned char> z(compressBound(uLong(row.size())));
    uLongf zlen = uLongf(z.size());
    compress(z.data(), &zlen, row.data(), uLong(row.size()));
    z.resize(zlen);
    std::vector<unsigned char> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&f](uint32_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const uint32_t entries = 11, ifdEnd = 8 + 2 + entries * 12 + 4;
    const uint32_t bpsAt = ifdEnd, offsetsAt = bpsAt + 8, countsAt = offsetsAt + 4 * h,
                   dataAt = countsAt + 4 * h;
    u16(entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag), u16(type), u32(count), u32(value);
    };
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bpsAt);
    entry(259, 3, 1, 8);  // Deflate
    entry(262, 3, 1, 2);  // RGB
    entry(273, 4, h, offsetsAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, 1);
    entry(279, 4, h, countsAt);
    entry(284, 3, 1, 1);
    entry(339, 3, 1, 1);
    u32(0);
    u16(16), u16(16), u16(16), u16(0);
    for (uint32_t y = 0; y < h; ++y) u32(dataAt);
    for (uint32_t y = 0; y < h; ++y) u32(uint32_t(z.size()));
    f.insert(f.end(), z.begin(), z.end());
    return f;
}

// A file whose decoded image cannot fit in the memory left to the process
// is refused with the size it needs before the image is reserved.
TEST_F(HostileRun, ImagesBeyondTheMachinesMemoryAreRefused) {
    const fs::path bomb = write("bomb.tif", deflate_bomb_tiff());
    // tiffinfo reads it as the photograph it claims to be.
    const auto info = tvtest::run_tool({"tiffinfo", bomb.string()});
    ASSERT_NE(info.out.find("Image Width: 16384 Image Length: 16384"), std::string::npos)
        << info.out << info.err;
    std::vector<std::string> argv = {"prlimit",
                                     "--as=1200000000",
                                     TV_BATCHRUNNER,
                                     "-i1",
                                     bomb.string(),
                                     "-x",
                                     (dir_ / "zode.xmp").string(),
                                     "-o",
                                     (dir_ / "r.jpg").string()};
    const auto r = tvtest::run_tool(argv);
    expectRefused(r, "## Error found when loading " + bomb.string() +
                         " - too large for the memory limit of 1.20 GB (needs 1.6 GB)");
    EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
}

TEST_F(HostileRun, BadFirstPhotographIsNamedNotTheGoodOnes) {
    std::vector<unsigned char> half(full_.begin(), full_.begin() + full_.size() / 2);
    const fs::path bad = write("a_cut.jpg", half);
    // The header of a cut file still reads; a file that is no JPEG at all
    // fails there already. Either way only the bad one is named.
    const fs::path junk = write("a_junk.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    for (const fs::path& first : {bad, junk}) {
        SCOPED_TRACE(first.filename().string());
        const auto r = run({first, good(1), good(2)}, dir_ / "r.jpg");
        expectRefused(r, "## Error found when loading " + first.string());
        EXPECT_EQ(r.err.find("Inconsistent image information"), std::string::npos) << r.err;
        for (int k = 1; k <= 2; ++k)
            EXPECT_EQ(r.err.find("## Error found when loading " + good(k).string()),
                      std::string::npos)
                << r.err;
    }
}

// Photographs the set's reader cannot take are named with the reason, and
// the good ones around them are not.
TEST_F(HostileRun, UnreadablePhotographsSayWhy) {
    // A real TIFF, written by the engine's TIFF writer.
    std::vector<uint8_t> px(160 * 120 * 3, 100);
    ImageInfoRecord info{160, 120, 3, 8, 72, 72, 0, 0, 0, 0, 1, 0, 0};
    const fs::path tif = dir_ / "t.tif";
    ASSERT_GE(buf2tif(px.data(), &info, 160 * 3, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                      0, nullptr, tif.c_str()),
              0);
    const fs::path tifAsJpeg = write("named.jpg", tvtest::read_file(tif));
    const fs::path text = write("text.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    const fs::path empty = write("empty.jpg", {});
    std::vector<unsigned char> head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    head.resize(64, 'x');
    const fs::path badHeader = write("header.jpg", head);
    struct Case {
        std::vector<fs::path> photos;
        fs::path named;
        std::string reason;
    } cases[] = {
        {{good(0), tif},
         tif,
         "a TIFF photograph in a set of JPEG photographs: the first photograph gives the set its "
         "type, and all must share it"},
        {{good(0), good(1), tifAsJpeg},
         tifAsJpeg,
         "its content is TIFF, not JPEG as its name says"},
        {{good(0), text}, text, "it holds no JPEG image (its first bytes are 6E 6F 74 20)"},
        {{empty, good(1)}, empty, "the file is empty"},
        // The header's own reader says nothing more; the decoder does.
        {{good(0), badHeader},
         badHeader,
         "truncated JPEG data: the file ends before the image does"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.filename().string());
        const auto r = run(c.photos, dir_ / "r.jpg");
        expectRefused(r, "## Error found when loading " + c.named.string() + " - " + c.reason);
        for (const fs::path& p : c.photos) {
            if (p == c.named) continue;
            EXPECT_EQ(r.err.find("## Error found when loading " + p.string()), std::string::npos)
                << r.err;
        }
        EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
    }
}

// Stray bytes between the start-of-image marker and the next marker, which
// djpeg reads past with its warning of extraneous bytes, are no reason to
// refuse a photograph: the check of a photograph's kind takes it by its
// start-of-image marker as the readers do, and the Exif reader finds the
// exposures behind them. In six codings, with the stray bytes in every
// photograph of the set (the first gives the set its type), the run
// succeeds and its result has the pixels of the run without them. (exiftool
// itself refuses such a file as a source of metadata: that is named as a
// warning.)
TEST_F(HostileRun, StrayBytesAfterTheStartOfImageReadInEveryCoding) {
    TV_REQUIRE_TOOL("jpegtran");
    TV_REQUIRE_TOOL("exiftool");
    const std::vector<std::pair<const char*, std::vector<std::string>>> codings = {
        {"baseline", {}},
        {"optimised", {"-optimize"}},
        {"progressive", {"-progressive"}},
        {"restarts", {"-restart", "1B"}},
        {"arithmetic", {"-arithmetic"}},
        {"arithmetic progressive", {"-arithmetic", "-progressive"}},
    };
    // Exposures a stop apart, which the merge reads from the Exif data (one
    // exiftool run for the three).
    std::vector<std::string> tag = {"exiftool", "-q", "-overwrite_original"};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) tag.push_back("-execute");
        for (const std::string& a :
             {"-ExposureTime=1/" + std::to_string(400 >> k), std::string("-FNumber=8"),
              std::string("-ISO=100"), good(k).string()})
            tag.push_back(a);
    }
    ASSERT_EQ(tvtest::run_tool(tag).exitCode, 0);
    for (const auto& [coding, flags] : codings) {
        SCOPED_TRACE(coding);
        std::vector<fs::path> clean, stray;
        for (int k = 0; k < 3; ++k) {
            const fs::path c = dir_ / ("c" + std::to_string(k) + ".jpg");
            std::vector<std::string> argv = {"jpegtran", "-copy", "all"};
            argv.insert(argv.end(), flags.begin(), flags.end());
            argv.insert(argv.end(), {"-outfile", c.string(), good(k).string()});
            ASSERT_EQ(tvtest::run_tool(argv).exitCode, 0);
            std::vector<unsigned char> bytes = tvtest::read_file(c);
            bytes.insert(bytes.begin() + 2, {0x00, 0x5A});  // FF D8 00 5A FF ..
            clean.push_back(c);
            stray.push_back(write("s" + std::to_string(k) + ".jpg", bytes));
        }
        const auto a = run(clean, dir_ / "clean.jpg");
        ASSERT_EQ(a.exitCode, 0) << a.err;
        EXPECT_NE(a.err.find("*** Batch successfully completed ***"), std::string::npos) << a.err;
        EXPECT_EQ(a.err.find("Could not find EXIF data"), std::string::npos) << a.err;
        const auto b = run(stray, dir_ / "stray.jpg");
        ASSERT_EQ(b.exitCode, 0) << b.err;
        EXPECT_EQ(b.err.find("Could not find EXIF data"), std::string::npos) << b.err;
        EXPECT_EQ(b.err.find("## Error"), std::string::npos) << b.err;
        tvtest::Image8 want, got;
        ASSERT_TRUE(tvtest::decode_jpeg(dir_ / "clean.jpg", want));
        ASSERT_TRUE(tvtest::decode_jpeg(dir_ / "stray.jpg", got));
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.px == want.px);
        for (const char* name : {"clean.jpg", "stray.jpg"}) fs::remove(dir_ / name);
    }
}

// A photograph that does not exist is left out as before, but named on
// standard error, and the report says how many of those given were used
// and names the others.
TEST_F(HostileRun, MissingPhotographsAreNamedAndCounted) {
    const fs::path nosuch = dir_ / "nosuch.jpg";
    auto r = run({good(0), good(1), nosuch}, dir_ / "m.jpg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(nosuch.string() + " does not exist: left out\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("## Note: 2 of the 3 photographs given were merged; 1 did not exist: " +
                         nosuch.string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "m.jpg"));
    // One left: nothing to merge, the one photograph is rendered.
    r = run({nosuch, good(1), dir_ / "gone.jpg"}, dir_ / "one.jpg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(nosuch.string() + " does not exist: left out\n" +
                         (dir_ / "gone.jpg").string() + " does not exist: left out\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("## Note: 1 of the 3 photographs given was used; 2 did not exist: " +
                         nosuch.string() + ", " + (dir_ / "gone.jpg").string() + "\n"),
              std::string::npos)
        << r.err;
    // All given photographs there: no note.
    r = run({good(0), good(1)}, dir_ / "two.jpg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("photographs given"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
}

TEST_F(HostileRun, PhotographsTooSmallToProcessSaySo) {
    ASSERT_GT(tvtest::write_test_jpeg(dir_ / "one.jpg", 1, 1), 0);
    ASSERT_GT(tvtest::write_test_jpeg(dir_ / "eight.jpg", 8, 8), 0);
    auto r = run({dir_ / "one.jpg"}, dir_ / "r.jpg");
    expectRefused(r,
                  "## The photographs are too small to process with zode: 1 x 1 pixels (at "
                  "least 2 pixels needed)");
    r = run({dir_ / "eight.jpg"}, dir_ / "r.jpg", "evoziviz.xmp");
    expectRefused(r,
                  "## The photographs are too small to process with evoziviz: 8 x 8 pixels (at "
                  "least 10 x 10 needed)");
    EXPECT_FALSE(fs::exists(dir_ / "r.jpg"));
}

// A result that does not fit names the system's cause, as the OpenEXR
// writer's message does, and leaves no file behind.
TEST_F(HostileRun, FullDiskNamesTheCause) {
    const fs::path full = dir_ / "full";
    tvtest::ScratchMount mount(full, 16384);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    ASSERT_GT(tvtest::write_test_jpeg(dir_ / "large.jpg", 640, 480), 0);
    for (const char* type : {"jpg", "tif"}) {
        SCOPED_TRACE(type);
        const auto r = run({dir_ / "large.jpg"}, full / "r.jpg", "zode.xmp", type);
        expectRefused(r, "No space left on device");
        EXPECT_NE(r.err.find("## Error when saving result " + (full / "r.").string() + type),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(full)) << "a partly written file was left";
    }
    // The merged image as OpenEXR, by the library and by the converter: the
    // line names the result, never the private name it is written under,
    // and a converter that failed is never a success.
    std::vector<std::string> bracket;
    for (int k = 0; k < 3; ++k) {
        bracket.push_back((dir_ / ("b" + std::to_string(k) + ".jpg")).string());
        ASSERT_GT(tvtest::write_test_jpeg(bracket.back(), 640, 480, 0.5f + 0.5f * k), 0);
    }
    const fs::path config = dir_ / "config";
    fs::create_directories(config / "kelvory");
    for (const auto& [converter, line] :
         {std::pair<bool, std::string>{false,
                                       "## Error when saving OpenEXR image: No space left "
                                       "on device (writing " +
                                           (full / "x.exr").string() + ")"},
          {true,
           "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 failed with "
           "exit status 1"}}) {
        SCOPED_TRACE(converter ? "converter" : "library");
        std::ofstream(config / "kelvory" / "batchrunner.ini")
            << "[General]\nWriteExrViaMacAPI=" << (converter ? "NO" : "YES") << "\n";
        std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + config.string(),
                                         TV_BATCHRUNNER, "-i3"};
        argv.insert(argv.end(), bracket.begin(), bracket.end());
        for (const std::string& a :
             {std::string("-h"), std::string("exr"), std::string("-o"), (full / "x.jpg").string()})
            argv.push_back(a);
        const auto r = tvtest::run_tool(argv);
        expectRefused(r, line);
        // The converter's own words, in the log only, name the file it was
        // given.
        if (!converter) {
            EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(fs::is_empty(full)) << "a partly written file was left";
    }
}

// The converter's exit status is not taken as a written file: what it
// wrote is read back as OpenEXR and its size checked before it becomes the
// result. A converter that cannot start is named with the system's cause.
// Its exchange file lies in a private folder, not loose in the temporary
// folder, and one that a kill left is removed by the next start.
TEST_F(HostileRun, TheConvertersWordIsChecked) {
    const fs::path bin = dir_ / "bin", out = dir_ / "out", tmp = dir_ / "tmp",
                   config = dir_ / "config";
    for (const fs::path& p : {bin, out, tmp, config / "kelvory"}) fs::create_directories(p);
    fs::copy_file(TV_BATCHRUNNER, bin / "batchrunner");
    std::ofstream(config / "kelvory" / "batchrunner.ini") << "[General]\nWriteExrViaMacAPI=NO\n";
    const std::string real = (fs::path(TV_BATCHRUNNER).parent_path() / "wq_exr2").string();
    const fs::path seen = dir_ / "exchange.txt";
    const auto runWith = [&](const std::string& script) {
        std::ofstream(bin / "wq_exr2") << script;
        fs::permissions(bin / "wq_exr2", fs::perms::owner_all);
        std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + config.string(),
                                         "TMPDIR=" + tmp.string(), (bin / "batchrunner").string(),
                                         "-i3"};
        for (int k = 0; k < 3; ++k) argv.push_back(good(k).string());
        for (const std::string& a :
             {std::string("-h"), std::string("exr"), std::string("-o"), (out / "r.jpg").string()})
            argv.push_back(a);
        return tvtest::run_tool(argv);
    };
    // The converter's arguments: -i exchange -o file -w width -h height save.
    const struct {
        const char* name;
        std::string script;
        std::string line;
    } cases[] = {
        {"exits 0 without writing", "#!/bin/sh\nexit 0\n",
         "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 exited as if it had "
         "saved, but wrote nothing"},
        {"exits 0 with a cut file",
         "#!/bin/sh\n'" + real + "' \"$@\" || exit 1\nhead -c 100 \"$4\" > \"$4.cut\"\n" +
             "mv \"$4.cut\" \"$4\"\n",
         "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 exited as if it had "
         "saved, but wrote a file cut short (100 bytes)"},
        {"exits 0 with a picture of another size",
         "#!/bin/sh\nhead -c 64 \"$2\" > \"$2.small\"\n'" + real +
             "' -i \"$2.small\" -o \"$4\" -w 4 -h 4 save\n",
         "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 exited as if it had "
         "saved, but wrote a picture of 4 x 4 pixels, not the 160 x 120 given"},
        {"cannot be started", "#!/nonexistent/interpreter\n",
         "## Error when saving OpenEXR image: the OpenEXR converter (wq_exr2) could not be "
         "started: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runWith(c.script);
        expectRefused(r, c.line);
        EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out / "r.exr"));
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    // The real converter, as a control: its file is the result.
    auto r =
        runWith("#!/bin/sh\necho \"$2\" > '" + seen.string() + "'\nexec '" + real + "' \"$@\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(tvtest::run_tool({"exrheader", (out / "r.exr").string()}).exitCode, 0);
    std::string exchange;
    std::getline(std::ifstream(seen), exchange);
    EXPECT_NE(fs::path(exchange).parent_path(), tmp) << exchange;
    EXPECT_EQ(fs::path(exchange).parent_path().parent_path(), tmp) << exchange;
    EXPECT_TRUE(fs::is_empty(tmp));
    // Killed during the save: the exchange file is left in its private
    // folder, which the next start removes.
    fs::remove(out / "r.exr");
    r = runWith("#!/bin/sh\necho \"$2\" > '" + seen.string() + "'\nkill -KILL $PPID\n");
    EXPECT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
    std::getline(std::ifstream(seen), exchange);
    EXPECT_TRUE(fs::exists(exchange)) << exchange;
    EXPECT_NE(fs::path(exchange).parent_path(), tmp) << exchange;
    r = tvtest::run_tool({"env", "TMPDIR=" + tmp.string(), (bin / "batchrunner").string()});
    EXPECT_TRUE(fs::is_empty(tmp)) << "the next start left " << exchange;
}

// Under a file-size limit (the signal at its default action, as under a
// user's shell) every writer reports the system's cause and leaves nothing
// behind, the merged HDR files as well as the results.
TEST_F(HostileRun, FileSizeLimitNamesTheCause) {
    ASSERT_GT(tvtest::write_test_jpeg(dir_ / "large.jpg", 640, 480), 0);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    for (const char* type : {"jpg", "tif", "dng"}) {
        SCOPED_TRACE(type);
        tvtest::ToolResult r;
        {
            tvtest::FileSizeLimit limit(16384, false);
            r = run({dir_ / "large.jpg"}, out / "r.jpg", "zode.xmp", type);
        }
        expectRefused(r, "File too large");
        EXPECT_TRUE(fs::is_empty(out)) << "a partly written file was left";
    }
    // The merged image alone is written first: its failure names the cause.
    std::vector<fs::path> bracket;
    for (int k = 0; k < 3; ++k) {
        bracket.push_back(dir_ / ("b" + std::to_string(k) + ".jpg"));
        ASSERT_GT(tvtest::write_test_jpeg(bracket.back(), 640, 480, 0.5f + 0.5f * k), 0);
    }
    for (const auto& [hdr, line] :
         {std::pair<std::string, std::string>{"hdr", "## Error when processing HDR merge: "},
          {"exr", "## Error when saving OpenEXR image: "},
          {"tif32", "## Error when saving TIFF image: "},
          {"dng32", "## Error when saving DNG image: "}}) {
        SCOPED_TRACE(hdr);
        tvtest::ToolResult r;
        {
            tvtest::FileSizeLimit limit(16384, false);
            std::vector<std::string> argv = {TV_BATCHRUNNER, "-i3"};
            for (const fs::path& p : bracket) argv.push_back(p.string());
            for (const std::string& a :
                 {std::string("-x"), (dir_ / "zode.xmp").string(), std::string("-o"),
                  (out / "r.jpg").string(), std::string("-s"), std::string("jpg"),
                  std::string("-h"), hdr})
                argv.push_back(a);
            r = tvtest::run_tool(argv);
        }
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.exitCode, 128 + SIGXFSZ) << r.err;
        EXPECT_NE(r.err.find(line + "File too large"), std::string::npos) << r.err;
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
        fs::remove_all(out);
        fs::create_directories(out);
    }
}

}  // namespace
