// batchrunner started as a program on start-up cases: exit status (as the
// shell sees it, modulo 256) and the standard-error text.
#include <fstream>

#include "test_support.h"

namespace {

struct Case {
    std::vector<std::string> args;  // "@" stands for the temporary folder
    int status;                     // as the shell sees it
    const char* err;                // expected standard error (exact), or null
};

TEST(BatchrunnerExit, StartUpCases) {
    tvtest::TempDir dir;
    std::ofstream(dir / "a.tif") << "x";
    std::filesystem::create_directories(dir / "d");
    const std::string at = dir.path().string();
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
        if (c.err != nullptr && *c.err != '\0') {
            // Only the start-up message comes before the exit; log lines are
            // prefixed with the program's name.
            std::string plain;
            size_t pos = 0;
            while (pos < r.err.size()) {
                size_t end = r.err.find('\n', pos);
                end = end == std::string::npos ? r.err.size() : end + 1;
                const std::string line = r.err.substr(pos, end - pos);
                if (line.rfind("batchrunner: ", 0) != 0) plain += line;
                pos = end;
            }
            EXPECT_EQ(plain, c.err) << shown;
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

}  // namespace
