// batchrunner started as a program on start-up cases: exit status (as the
// shell sees it, modulo 256) and the standard-error text.
#include <fstream>
#include <iterator>

#include "BatchCommandLine.h"
#include "test_support.h"

namespace {

// One run of the program and what it must leave behind. Negative statuses appear modulo 256, so -2
// is written as 254 and -3 as 253. The expected text leaves out log lines, which the test filters
// before comparing; an empty err therefore means that only the usage is left.
struct Case {
    std::vector<std::string> args;  // "@" stands for the temporary folder
    int status;                     // as the shell sees it
    std::string err;                // standard error before the usage ("@" as above); a
                                    // refusal of status 1 is followed by an empty line
};

TEST(BatchrunnerExit, StartUpCases) {
    tvtest::TempDir dir;
    // a.tif and the empty folder d are the only things on disk; the other paths under "@" must
    // stay absent, since many rows rely on their being reported as missing.
    std::ofstream(dir / "a.tif") << "x";
    std::filesystem::create_directories(dir / "d");
    const std::string at = dir.path().string();
    // The expected usage comes from the function itself, so rewording it does not break the table;
    // only the reasons before it are spelled out here.
    const std::string usage = batchtool::usageText().toStdString();
    // A row is run once, and its text must match in full. Status 1 stands for a command line that
    // is refused, 254 for no photographs left, 253 for no usable preset, and 255 for a run refused
    // after the options were accepted.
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
        {{"-i1", "@/missing.tif", "-x", "p.xmp"}, 254, "@/missing.tif does not exist: left out\n"},
        {{"-i1", "@/a.tif", "-o", "@/r.tif"}, 253, ""},
        {{"-i1", "@/a.tif", "-x", "p.txt", "-o", "@/r.tif"}, 253, ""},
        // Preset accepted, but no -o: the run refuses it (-1).
        {{"-i1", "@/a.tif", "-h", "exr"}, 255, ""},
        // Values refused before anything is read: the option, the value and
        // what the option takes.
        {{"-i1", "@/a.tif", "-h", "png", "-o", "@/r.tif"},
         1,
         "Option \"-h\" takes hdr, exr, tif16, tif32, dng16 or dng32, not \"png\".\n"},
        {{"-am", "abc", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-am\" takes a whole number from 1 to 100, not \"abc\".\n"},
        {{"-am", "500", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-am\" takes a whole number from 1 to 100, not \"500\".\n"},
        {{"-ch", "abc", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-ch\" takes a whole number from 0 to 100, not \"abc\".\n"},
        {{"-cs", "50", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-cs\" takes a whole number from -100 to 0, not \"50\".\n"},
        {{"-sa", "-5", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-sa\" takes a whole number from 0 to 300, not \"-5\".\n"},
        {{"-st", "2.5", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-st\" takes a whole number from 0 to 255, not \"2.5\".\n"},
        {{"-sr", "11", "-i1", "@/a.tif", "-x", "p.xmp"},
         1,
         "Option \"-sr\" takes a number from 0 to 10, not \"11\".\n"},
        // A folder as the output path would give a hidden ".tif" file.
        {{"-i1", "@/a.tif", "-x", "p.xmp", "-o", "@/d/"},
         1,
         "Option \"-o\" takes the path of the result file, such as out/result.jpg; \"@/d/\" "
         "names a folder.\n"},
        {{"-i1", "@/a.tif", "-x", "p.xmp", "-o", "@/d"},
         1,
         "Option \"-o\" takes the path of the result file, such as out/result.jpg; \"@/d\" "
         "names a folder.\n"},
        {{"-i1", "@/a.tif", "-x", "p.xmp", "-o", "@/d/.jpg"},
         1,
         "Option \"-o\" takes the path of the result file, such as out/result.jpg; \"@/d/.jpg\" "
         "has no name before its extension.\n"},
        // Options read as photographs are named with how they became one;
        // what the photographs keep from being read is named too.
        {{"-i3", "@/a.tif", "@/nosuch.jpg", "-x", "p.xmp", "-o", "@/r.tif"},
         253,
         "@/nosuch.jpg does not exist: left out\n"
         "-x does not exist: left out (-i3 takes the 3 arguments after it as photographs)\n"
         "Not read: p.xmp -o @/r.tif (after -i3 and its photographs the options end at "
         "\"p.xmp\")\n"},
        {{"-i10", "@/a.tif", "@/a.tif", "@/a.tif", "-x", "@/p.xmp", "-o", "@/r.tif"},
         253,
         "-x does not exist: left out (-i10 takes the 10 arguments after it as photographs)\n"
         "@/p.xmp does not exist: left out\n"
         "-o does not exist: left out (-i10 takes the 10 arguments after it as photographs)\n"
         "@/r.tif does not exist: left out\n"},
        {{"-i2", "@/a.tif", "@/a.tif", "@/a.tif", "-x", "@/p.xmp", "-o", "@/r.tif"},
         253,
         "Not read: @/a.tif -x @/p.xmp -o @/r.tif (after -i2 and its photographs the options "
         "end at \"@/a.tif\")\n"},
    };
    // Takes its text by value, so the table rows stay unchanged and the same row can be expanded
    // for the arguments and again for the expected message.
    const auto expand = [&at](std::string s) {
        // The search goes on behind the inserted path, not at its start. With a folder "/tmp/q",
        // "@/d" becomes "/tmp/q/d" and the search resumes at 6; an @ inside the folder's own name
        // is thus never expanded again, which would otherwise loop without end.
        for (size_t k = s.find('@'); k != std::string::npos; k = s.find('@', k + at.size()))
            s.replace(k, 1, at);
        return s;
    };
    for (const Case& c : cases) {
        // The program's path comes first, as argv[0]; the build supplies it through
        // TV_BATCHRUNNER.
        std::vector<std::string> argv{TV_BATCHRUNNER};
        std::string shown;
        for (const std::string& a : c.args) {
            argv.push_back(expand(a));
            // Collects the arguments as run, to tell in a failure message which row it was.
            shown += argv.back() + " ";
        }
        const tvtest::ToolResult r = tvtest::run_tool(argv);
        // EXPECT rather than ASSERT, so one failing row does not keep the later rows from running.
        EXPECT_EQ(r.exitCode, c.status) << shown << "\n" << r.err;
        {
            // The start-up message and the usage come before the exit; log
            // lines are prefixed with the program's name.
            std::string plain;
            size_t pos = 0;
            // Goes through standard error line by line, keeping each newline with its line so that
            // the pieces join up again exactly. For "ab\ncd" the first piece ends at 3; the second
            // has no newline, so its end is the text's size, 5, and the loop stops.
            while (pos < r.err.size()) {
                size_t end = r.err.find('\n', pos);
                end = end == std::string::npos ? r.err.size() : end + 1;
                const std::string line = r.err.substr(pos, end - pos);
                // rfind with position 0 can only match at the very start, so a line that mentions
                // the program's name further on is kept.
                if (line.rfind("batchrunner: ", 0) != 0) plain += line;
                pos = end;
            }
            std::string reason = expand(c.err);
            // A refusal is set apart from the usage by an empty line: the reason for -k ends in
            // one newline and gets a second here. With 253 and 254 the "left out" lines run
            // straight into the usage.
            if (c.status == 1 && !reason.empty()) reason += "\n";
            // Full equality, so an additional unprefixed line fails the row just as a missing one
            // does.
            EXPECT_EQ(plain, reason + usage) << shown;
            // Even the usage belongs on standard error in these cases; standard output is kept for
            // --help.
            EXPECT_TRUE(r.out.empty()) << shown;
        }
    }
}

// Covers the prefixed log lines that StartUpCases filters out. It searches for the message inside
// standard error, since the usage and other lines surround it.
TEST(BatchrunnerExit, LogLinesForPresetErrors) {
    tvtest::TempDir dir;
    std::ofstream(dir / "a.tif") << "x";
    const std::string a = (dir / "a.tif").string();
    auto r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", a, "-o", (dir / "r.tif").string()});
    EXPECT_NE(r.err.find("No preset file - use option -x to pass the xmp or XMP preset file"),
              std::string::npos)
        << r.err;
    // The message gives both the path and the extension found, txt, so the two are checked
    // together.
    r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", a, "-x", "p.txt"});
    EXPECT_NE(r.err.find("Invalid preset file: p.txt (txt) - file passed with -x option needs to "
                         "have XMP extension"),
              std::string::npos)
        << r.err;
    // The one photograph is missing and gets dropped, which leaves the count of 0 in the message,
    // although p.xmp would have passed as a preset name.
    r = tvtest::run_tool({TV_BATCHRUNNER, "-i1", (dir / "none.tif").string(), "-x", "p.xmp"});
    EXPECT_NE(r.err.find("No input files received - 0"), std::string::npos) << r.err;
}

TEST(BatchrunnerExit, HelpPrintsTheUsageOnStandardOutput) {
    const auto r = tvtest::run_tool({TV_BATCHRUNNER, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, batchtool::usageText().toStdString());
    // Standard error is not filtered here, so even a log line with the program's prefix would fail
    // this check.
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// The README shows the usage the program prints.
TEST(BatchrunnerExit, ReadmeShowsTheUsage) {
    // The README is reached from the fixtures folder, two levels up, so the test depends on where
    // the sources lie and not on the folder it is started from.
    std::ifstream in(tvtest::fixtures() / ".." / ".." / "README.md");
    ASSERT_TRUE(in) << "README.md not found beside the sources";
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The heading, the empty line and the opening fence must stand in the README exactly like
    // this; a language name after the fence, for example, would make the search fail.
    const std::string open = "## batchrunner\n\n```\n";
    const size_t from = text.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t start = from + open.size();
    // The search starts behind the opening fence, which would otherwise be found as the closing
    // one. The text between is compared character by character, including its line ends.
    const size_t end = text.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(start, end - start), batchtool::usageText().toStdString());
}

// make_preset takes the method's number; a name, an unwritten code or a
// setting that is not slot=number is refused with words that say what it
// takes (a name was once read as method 0 and reported as a write error).
TEST(MakePresetArguments, TakesTheMethodsNumberAndSaysSo) {
    tvtest::TempDir dir;
    const std::string out = (dir / "p.xmp").string();
    // The words are compared without their newline, because only the first line of standard error
    // is cut out; the usage that follows is checked separately.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string words;  // the first line on standard error
    } cases[] = {
        {{"Average"}, 1, "make_preset: the method is given by its number, not \"Average\""},
        {{"0"}, 1, "make_preset: the method is given by its number, not \"0\""},
        {{"12"}, 1, "make_preset: the method is given by its number, not \"12\""},
        {{"7"}, 1, "make_preset: the method is given by its number, not \"7\""},
        {{"1x"}, 1, "make_preset: the method is given by its number, not \"1x\""},
        {{"14", "x=1"},
         1,
         "make_preset: bad setting \"x=1\": give slot=value, slot 0 to 59 and value a finite "
         "number"},
        {{"14", "60=1"},
         1,
         "make_preset: bad setting \"60=1\": give slot=value, slot 0 to 59 and value a finite "
         "number"},
        {{"14", "6=bright"},
         1,
         "make_preset: bad setting \"6=bright\": give slot=value, slot 0 to 59 and value a "
         "finite number"},
        {{"14", "6="},
         1,
         "make_preset: bad setting \"6=\": give slot=value, slot 0 to 59 and value a finite "
         "number"},
        {{"14", "5=nan"},
         1,
         "make_preset: slot 5 takes a finite number from -3.4e38 to 3.4e38, not \"nan\""},
        {{"14", "5=inf"},
         1,
         "make_preset: slot 5 takes a finite number from -3.4e38 to 3.4e38, not \"inf\""},
        {{"14", "5=-INFINITY"},
         1,
         "make_preset: slot 5 takes a finite number from -3.4e38 to 3.4e38, not \"-INFINITY\""},
        {{"14", "5=1e40"},
         1,
         "make_preset: slot 5 takes a finite number from -3.4e38 to 3.4e38, not \"1e40\""},
        {{"14", "5=-1e39"},
         1,
         "make_preset: slot 5 takes a finite number from -3.4e38 to 3.4e38, not \"-1e39\""},
        {{"14", "5=3e38"}, 0, ""},
        {{"14", "6=0.5"}, 0, ""},
        {{"2", "1=42"}, 0, ""},
    };
    for (const auto& c : cases) {
        // Each row has a method, so args[0] is there; the setting is optional and added only when
        // present.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The same path serves all rows, so the file of an earlier accepted row must go first, or
        // a later refusal would seem to have written it. Removing a file that is not there is no
        // error.
        std::filesystem::remove(out);
        // The order is fixed: program, output path, method number, then the settings.
        std::vector<std::string> argv{TV_MAKE_PRESET, out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = tvtest::run_tool(argv);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        // On success standard error is empty, find returns npos and substr gives the whole empty
        // text, which equals the empty words of those rows.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.words);
        if (c.status == 0) {
            EXPECT_TRUE(std::filesystem::exists(out));
        } else {
            // A refused call must leave no file at all, not even a partly written preset.
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_NE(r.err.find("usage: make_preset <path.xmp> <method number> [slot=value ...]"),
                      std::string::npos)
                << r.err;
            // The usage also lists the methods by number and name, so someone who typed "Average"
            // can see that 14 is what to give.
            EXPECT_NE(r.err.find("14 Average"), std::string::npos) << r.err;
        }
    }
    // What was written is the method asked for, read back by an outside tool.
    std::filesystem::remove(out);
    // Written again without settings, so the method number alone must be enough. ASSERT, because
    // there would be nothing to read back if this failed.
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, out, "14"}).exitCode, 0);
    // The test needs exiftool on the machine. -s3 prints bare values without tag names, so
    // "Average" has to come from a value in the file.
    const auto read = tvtest::run_tool({"exiftool", "-s3", "-XMP:all", out});
    EXPECT_NE(read.out.find("Average"), std::string::npos) << read.out << read.err;
}

}  // namespace
