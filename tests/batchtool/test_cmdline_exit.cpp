// batchrunner started as a program on start-up cases: exit status (as the
// shell sees it, modulo 256) and the standard-error text.
#include <fstream>
#include <iterator>

#include "BatchCommandLine.h"
#include "test_support.h"

namespace {

struct Case {
    std::vector<std::string> args;  // "@" stands for the temporary folder
    int status;                     // as the shell sees it
    const char* err;                // the reason on standard error, before the usage
};

TEST(BatchrunnerExit, StartUpCases) {
    tvtest::TempDir dir;
    std::ofstream(dir / "a.tif") << "x";
    std::filesystem::create_directories(dir / "d");
    const std::string at = dir.path().string();
    const std::string usage = batchtool::usageText().toStdString();
    const Case cases[] = {
        {{}, 1, "No source folder provided\n"},
        {{"-x", "p.xmp", "-o", "out.tif", "shoot", "a.tif"}, 1, "No source folder provided\n"},
        {{"-f", "@/d", "-x", "p.xmp", "-o", "@/r.tif", "go"},
         1,
         "At least one input file must be specified.\n"},
        {{"-k"}, 1, "Unknown option \"-k\".\n"},
        {{"-z"}, 1, "Unknown option \"-z\".\n"},
        {{"-A1"}, 1, "Unknown option \"-A1\".\n"},
        {{"-a4"}, 1, "Unknown option \"-a4\".\n"},
        {{"-bx", "8"}, 1, "Unknown option \"-bx\".\n"},
        {{"-cq", "1"}, 1, "Unknown option \"-cq\".\n"},
        {{"-nx"}, 1, "Unknown option \"-nx\".\n"},
        {{"-"}, 1, "Unknown option \"-\".\n"},
        {{"-bi", "12", "-i1", "@/a.tif"}, 1, "Option \"-bi\" accepts only 8 or 16, not \"12\".\n"},
        {{"-i1", "@/a.tif", "-ch"}, 1, "Option \"-ch\" needs a numeric value.\n"},
        {{"-i1", "@/a.tif", "-sr"}, 1, "Option \"-sr\" needs a numeric value.\n"},
        {{"-f", "@/missing", "-x", "p.xmp"}, 254, ""},
        {{"-i1", "@/missing.tif", "-x", "p.xmp"}, 254, ""},
        {{"-i1", "@/a.tif", "-o", "@/r.tif"}, 253, ""},
        {{"-i1", "@/a.tif", "-x", "p.txt", "-o", "@/r.tif"}, 253, ""},
        // Preset accepted, but no -o: the run refuses it (-1).
        {{"-i1", "@/a.tif", "-h", "exr"}, 255, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{TV_BATCHRUNNER};
        std::string shown;
        for (std::string a : c.args) {
            if (a.rfind("@", 0) == 0) a = at + a.substr(1);
            argv.push_back(a);
            shown += a + " ";
        }
        const tvtest::ToolResult r = tvtest::run_tool(argv);
        EXPECT_EQ(r.exitCode, c.status) << shown << "\n" << r.err;
        {
            // The start-up message and the usage come before the exit; log
            // lines are prefixed with the program's name.
            std::string plain;
            size_t pos = 0;
            while (pos < r.err.size()) {
                size_t end = r.err.find('\n', pos);
                end = end == std::string::npos ? r.err.size() : end + 1;
                const std::string line = r.err.substr(pos, end - pos);
                if (line.rfind("batchrunner: ", 0) != 0) plain += line;
                pos = end;
            }
            const std::string reason = *c.err != '\0' ? std::string(c.err) + "\n" : "";
            EXPECT_EQ(plain, reason + usage) << shown;
            EXPECT_TRUE(r.out.empty()) << shown;
        }
    }
}

TEST(BatchrunnerExit, LogLinesForPresetErrors) {
    tvtest::TempDir dir;
    std::ofstream(dir / "a.tif") << "x";
    const std::string a = (dir / "a.tif").string();
    auto r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", a, "-o", (dir / "r.tif").string()});
    EXPECT_NE(r.err.find("No preset file - use option -x to pass the xmp or XMP preset file"),
              std::string::npos)
        << r.err;
    r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", a, "-x", "p.txt"});
    EXPECT_NE(r.err.find("Invalid preset file: p.txt (txt) - file passed with -x option needs to "
                         "have XMP extension"),
              std::string::npos)
        << r.err;
    r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", (dir / "none.tif").string(), "-x", "p.xmp"});
    EXPECT_NE(r.err.find("No input files received - 0"), std::string::npos) << r.err;
}

TEST(BatchrunnerExit, HelpPrintsTheUsageOnStandardOutput) {
    const auto r = tvtest::run_tool({TV_BATCHRUNNER, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, batchtool::usageText().toStdString());
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// The README shows the usage the program prints.
TEST(BatchrunnerExit, ReadmeShowsTheUsage) {
    std::ifstream in(tvtest::fixtures() / ".." / ".." / "README.md");
    ASSERT_TRUE(in) << "README.md not found beside the sources";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open = "## batchrunner\n\n```\n";
    const size_t from = text.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t start = from + open.size();
    const size_t end = text.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(start, end - start), batchtool::usageText().toStdString());
}

}  // namespace
