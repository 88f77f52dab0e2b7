// batchrunner with the folders a host and a user make: the host's
// photographs go after the run, and the export folder with them when
// nothing else is left, but never a user's folder bound inside it, a
// user's file, nor a result of this run or an earlier one; and paths whose names are not valid
// UTF-8, which a run refuses before anything is read or written, never
// taking another path for them.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crafted_jpeg.h"
#include "private_mounts.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(folder)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

class HostPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, preset(), "2"}).exitCode, 0);
        for (int k = 0; k < 3; ++k)
            ASSERT_GT(tvtest::write_test_jpeg(dir_ / photo(k), 96, 64, 0.5f + 0.5f * k), 0);
    }
    static std::string photo(int k) { return "IMG_" + std::to_string(k) + ".jpg"; }
    std::string preset() const { return (dir_ / "zode.xmp").string(); }
    // Copies of the three photographs in `folder`, which is made (the host
    // exporting them again replaces its own).
    void photosIn(const fs::path& folder) const {
        fs::create_directories(folder);
        for (int k = 0; k < 3; ++k)
            fs::copy_file(dir_ / photo(k), folder / photo(k), fs::copy_options::overwrite_existing);
    }
    // The three photographs of `folder` rendered into `out` as JPEG.
    std::vector<std::string> args(const fs::path& folder, const fs::path& out) const {
        std::vector<std::string> a = {TV_BATCHRUNNER, "-i3"};
        for (int k = 0; k < 3; ++k) a.push_back((folder / photo(k)).string());
        for (const std::string& s : {std::string("-x"), preset(), std::string("-o"), out.string(),
                                     std::string("-s"), std::string("jpg")})
            a.push_back(s);
        return a;
    }
    tvtest::TempDir dir_;
};

constexpr char kHost[] = "temp_lrexport2tonvantara_0123456789";

// A user's folder bound inside the host's export folder (in a mount
// namespace of the test's own), with the run's result and a user's file
// beside it: the run removes the host's photographs only, leaves the
// user's folder whole, the result and the file, and its log says what kept
// the folder.
TEST_F(HostPaths, TheExportFolderLosesOnlyThePhotographsBesideAFolderMountedInIt) {
    const fs::path host = dir_ / kHost, user = dir_ / "my photographs";
    photosIn(host);
    fs::create_directories(user / "album");
    tvtest::write_file(user / "keep.jpg", "pixels", 6);
    tvtest::write_file(user / "album" / "keep2.jpg", "more", 4);
    tvtest::write_file(host / "notes.txt", "mine", 4);
    const std::string why = tvtest::with_private_mounts([&]() -> std::string {
        if (std::string e = tvtest::bind_folder(user, host / "mine"); !e.empty()) return e;
        const tvtest::ToolResult r = tvtest::run_tool(args(host, host / "r.jpg"));
        return "=" + std::to_string(r.exitCode) + "\n" + r.err;
    });
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why.rfind("=0\n", 0), 0u) << why;
    EXPECT_EQ(tvtest::read_file(user / "keep.jpg"),
              (std::vector<unsigned char>{'p', 'i', 'x', 'e', 'l', 's'}));
    EXPECT_EQ(tvtest::read_file(user / "album" / "keep2.jpg"),
              (std::vector<unsigned char>{'m', 'o', 'r', 'e'}));
    EXPECT_EQ(names(host), (std::vector<std::string>{"mine", "notes.txt", "r.jpg"}));
    EXPECT_NE(why.find("Kept temporary Lightroom export folder: " + host.string() +
                       " (it holds mine (a mount point, never entered), notes.txt and "
                       "r.jpg, which the host did not put there; the host's photographs in it "
                       "were removed)"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("Tried but failed"), std::string::npos) << why;
}

// The results written into the host's folder stay, with the folder, while
// the photographs go, and the log says what kept the folder; results
// elsewhere leave nothing in the host's folder, which goes.
TEST_F(HostPaths, ResultsWrittenInTheExportFolderStayWithIt) {
    struct Case {
        const char* out;   // the -o path, from the temporary folder
        const char* kept;  // what keeps the host's folder; null: the folder goes
    };
    const Case cases[] = {
        {"elsewhere/r.jpg", nullptr},
        {"temp_lrexport2tonvantara_0123456789/r.jpg", "r.jpg"},
        {"temp_lrexport2tonvantara_0123456789/out/r.jpg", "out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const fs::path host = dir_ / kHost, out = dir_ / c.out;
        photosIn(host);
        fs::create_directories(out.parent_path());
        const tvtest::ToolResult r = tvtest::run_tool(args(host, out));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(out));
        if (c.kept == nullptr) {
            EXPECT_FALSE(fs::exists(host));
            EXPECT_NE(r.err.find("Removed temporary Lightroom export folder: " + host.string()),
                      std::string::npos)
                << r.err;
            continue;
        }
        EXPECT_EQ(names(host), std::vector<std::string>{c.kept});
        EXPECT_NE(r.err.find("Kept temporary Lightroom export folder: " + host.string() +
                             " (it holds " + c.kept +
                             ", which the host did not put there; the host's photographs in "
                             "it were removed)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Removed temporary"), std::string::npos) << r.err;
        fs::remove_all(host);
    }
}

// Two runs on one export folder, the host exporting the photographs again
// for the second: the first run's result, written into the folder, stays
// after the second, whose result goes elsewhere. Before, the second run took
// the folder with the first one's result.
TEST_F(HostPaths, ASecondRunKeepsTheFirstRunsResult) {
    const fs::path host = dir_ / kHost, out = dir_ / "elsewhere";
    fs::create_directories(out);
    photosIn(host);
    const tvtest::ToolResult first = tvtest::run_tool(args(host, host / "r1.jpg"));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(names(host), std::vector<std::string>{"r1.jpg"}) << first.err;
    const std::vector<unsigned char> result = tvtest::read_file(host / "r1.jpg");
    photosIn(host);
    const tvtest::ToolResult second = tvtest::run_tool(args(host, out / "r2.jpg"));
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(fs::exists(out / "r2.jpg"));
    ASSERT_TRUE(fs::exists(host)) << second.err;
    EXPECT_EQ(names(host), std::vector<std::string>{"r1.jpg"}) << second.err;
    EXPECT_EQ(tvtest::read_file(host / "r1.jpg"), result);
    EXPECT_NE(second.err.find("Kept temporary Lightroom export folder: " + host.string() +
                              " (it holds r1.jpg, which the host did not put there"),
              std::string::npos)
        << second.err;
    for (const std::string& err : {first.err, second.err})
        EXPECT_EQ(err.find("Tried but failed"), std::string::npos) << err;
}

// Names whose bytes are not valid UTF-8, each beside a sibling named with
// U+FFFD in their place (what such a name becomes as text): the run is
// refused before anything is read or written, in words that say why, and
// the sibling is never used in its place.
TEST_F(HostPaths, NamesThatAreNotUtf8AreRefusedAndNeverTakenForAnother) {
    const std::string fffd = "\xEF\xBF\xBD";
    const fs::path results = dir_ / "a b\xff\xfe d",
                   resultsTwin = dir_ / ("a b" + fffd + fffd + " d");
    const fs::path src = dir_ / "src\xe9", srcTwin = dir_ / ("src" + fffd);
    const fs::path set = dir_ / "set", out = dir_ / "out";
    fs::create_directories(results);
    fs::create_directories(resultsTwin);
    photosIn(src);
    photosIn(srcTwin);
    photosIn(set);
    fs::copy_file(dir_ / photo(0), set / "p\xe9.jpg");
    fs::copy_file(dir_ / photo(0), set / ("p" + fffd + ".jpg"));
    fs::create_directories(out);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string words;
    };
    const std::string ok = (dir_ / "out" / "r.jpg").string();
    std::vector<std::string> intoResults = args(dir_.path(), results / "r.jpg");
    std::vector<std::string> fromSrc = args(src, out / "r.jpg");
    const Case cases[] = {
        {"a results folder (-o)", intoResults, 1,
         "Argument 8, \"" + dir_.path().string() +
             "/a b\\xff\\xfe d/r.jpg\", is not valid UTF-8: batchrunner keeps paths as UTF-8 "
             "text and cannot use a path whose name is not valid UTF-8 - rename it."},
        {"photographs (-i3)", fromSrc, 1,
         "Argument 2, \"" + dir_.path().string() + "/src\\xe9/IMG_0.jpg\", is not valid UTF-8"},
        {"a source folder (-f)",
         {TV_BATCHRUNNER, "-f", src.string(), "-x", preset(), "-o", ok, "-s", "jpg"},
         1,
         "Argument 2, \"" + dir_.path().string() + "/src\\xe9\", is not valid UTF-8"},
        {"a photograph in the source folder",
         {TV_BATCHRUNNER, "-f", set.string(), "-x", preset(), "-o", ok, "-s", "jpg"},
         254,
         "The photograph \"" + set.string() +
             "/p\\xe9.jpg\" in the source folder (-f) has a name that is not valid UTF-8: "
             "batchrunner cannot use it - rename it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tvtest::ToolResult r = tvtest::run_tool(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        for (const char* wrong : {"cannot be used: it does not exist", "does not exist: left out",
                                  "No source folder", "Batch successfully"})
            EXPECT_EQ(r.err.find(wrong), std::string::npos) << wrong << "\n" << r.err;
        EXPECT_EQ(names(results), std::vector<std::string>{});
        EXPECT_EQ(names(resultsTwin), std::vector<std::string>{});
        EXPECT_EQ(names(out), std::vector<std::string>{});
    }
}

// Relative paths read from a working folder whose name is not valid UTF-8,
// beside a sibling named with U+FFFD in its place: as text, the working
// folder would be the sibling. The run is refused before anything is read
// or written, naming the working folder; nothing lands in, is read from or
// is removed with the sibling.
TEST_F(HostPaths, RelativePathsFromAWorkingFolderThatIsNotUtf8AreRefused) {
    const std::string fffd = "\xEF\xBF\xBD";
    const fs::path work = dir_ / "work\xe9", workTwin = dir_ / ("work" + fffd);
    const fs::path solo = dir_ / "solo\xe9";  // no sibling
    const std::string hostName = "temp_lrexport2tonvantara_ABCDEFGHI";
    const fs::path host = dir_ / (hostName + "\xe9"), hostTwin = dir_ / (hostName + fffd);
    const fs::path out = dir_ / "out";
    for (const fs::path& f : {work, workTwin, solo, host, hostTwin}) {
        photosIn(f);
        fs::create_directories(f / "out");
    }
    tvtest::write_file(hostTwin / "mine.txt", "mine", 4);
    fs::create_directories(out);
    const std::vector<std::string> before = names(hostTwin);

    const std::vector<std::string> relativePhotos = {TV_BATCHRUNNER, "-i3", photo(0), photo(1),
                                                     photo(2)};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string preset = this->preset(), ok = (out / "r.jpg").string();
    struct Case {
        const char* what;
        fs::path cwd;
        std::vector<std::string> args;
        std::string named;  // the path the refusal names, with its option
    };
    const Case cases[] = {
        {"the results (-o)", work, with(args(dir_.path(), "out/r.jpg"), {}), "\"out/r.jpg\" (-o)"},
        {"the photographs (-i3)", work, with(relativePhotos, {"-x", preset, "-o", ok, "-s", "jpg"}),
         "\"IMG_0.jpg\" (-i3)"},
        {"the source folder (-f) with no sibling",
         solo,
         {TV_BATCHRUNNER, "-f", ".", "-x", preset, "-o", "out/r.jpg", "-s", "jpg"},
         "\".\" (-f)"},
        {"the photographs in an export folder", host,
         with(relativePhotos, {"-x", preset, "-o", ok, "-s", "jpg"}), "\"IMG_0.jpg\" (-i3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tvtest::ToolResult r = tvtest::run_tool(c.args, c.cwd);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The working folder as the refusal shows it: its last byte escaped.
        std::string shown = c.cwd.string();
        shown.replace(shown.size() - 1, 1, "\\xe9");
        EXPECT_NE(r.err.find("The path " + c.named + " is relative, and the working folder \"" +
                             shown + "\" has a name that is not valid UTF-8"),
                  std::string::npos)
            << r.err;
        for (const fs::path& f : {work, workTwin, solo, host, hostTwin})
            EXPECT_EQ(names(f / "out"), std::vector<std::string>{}) << f;
        EXPECT_EQ(names(out), std::vector<std::string>{});
        ASSERT_TRUE(fs::exists(host / photo(0)));
        EXPECT_EQ(names(hostTwin), before);
    }
}

// Names that begin with U+FEFF are valid UTF-8 and name their own files:
// a relative photograph named so, from a working folder whose name is
// UTF-8, and such a photograph in a -f folder, are merged as the others.
TEST_F(HostPaths, NamesThatBeginWithAByteOrderMarkAreTheirOwn) {
    const std::string bom = "\xEF\xBB\xBF";
    const fs::path plain = dir_ / "plain", set = dir_ / "set";
    for (const fs::path& f : {plain, set}) {
        fs::create_directories(f / "out");
        fs::copy_file(dir_ / photo(0), f / (bom + photo(0)));
        for (int k = 1; k < 3; ++k) fs::copy_file(dir_ / photo(k), f / photo(k));
    }
    struct Case {
        const char* what;
        fs::path cwd;
        std::vector<std::string> args;
        fs::path result;
    };
    const Case cases[] = {
        {"a relative photograph (-i3)",
         plain,
         {TV_BATCHRUNNER, "-i3", bom + photo(0), photo(1), photo(2), "-x", preset(), "-o",
          "out/r.jpg", "-s", "jpg"},
         plain / "out" / "r.jpg"},
        {"a photograph in the source folder (-f)",
         {},
         {TV_BATCHRUNNER, "-f", set.string(), "-x", preset(), "-o",
          (set / "out" / "r.jpg").string(), "-s", "jpg"},
         set / "out" / "r.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tvtest::ToolResult r = tvtest::run_tool(c.args, c.cwd);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(c.result));
        EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
    }
}

}  // namespace
