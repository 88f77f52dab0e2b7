// The user manual typeset at build time: a PDF that poppler's tools read,
// with our text in it, and make_manual's failures leave no file behind.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

// A missing PDF fails before the tool probe, so a machine without poppler still notices it; only
// the content checks are skipped there.
TEST(Manual, TheBuiltPdfReadsBackWithOurText) {
    const fs::path pdf = TV_MANUAL_PDF;
    ASSERT_TRUE(fs::exists(pdf)) << pdf;
    if (!tvtest::have_tool("pdfinfo")) GTEST_SKIP() << "pdfinfo (poppler-utils) not installed";
    const auto info = tvtest::run_tool({"pdfinfo", pdf.string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::smatch m;
    // The match keeps iterators into info.out, so that string must outlive m. For "Pages:   2"
    // group 1 is "2"; the assertion stops the test before stoi could throw on an empty group.
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) << info.out;
    const int pages = std::stoi(m[1]);
    EXPECT_GE(pages, 1);
    EXPECT_LE(pages, 3);  // a short manual
    EXPECT_NE(info.out.find("Tonvantara Pro Manual"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("A4"), std::string::npos) << info.out;

    // The "-" sends the extracted text to standard output, which is how it lands in text.out.
    const auto text = tvtest::run_tool({"pdftotext", pdf.string(), "-"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const char* heading : {"Loading your photographs", "Merging", "Tone mapping",
                                "Finishing and saving", "batchrunner"})
        EXPECT_NE(text.out.find(heading), std::string::npos) << heading;

    // The first page as a picture to look at.
    const fs::path screens = tvtest::build_dir() / "screens";
    fs::create_directories(screens);
    // With -singlefile, pdftoppm adds no page number and only appends ".png" to the root it is
    // given, hence the name checked below.
    const auto png =
        tvtest::run_tool({"pdftoppm", "-png", "-r", "80", "-f", "1", "-l", "1", "-singlefile",
                          pdf.string(), (screens / "manual_page1").string()});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    EXPECT_GT(fs::file_size(screens / "manual_page1.png"), 10000u);
}

// Exit codes tell the failures apart: 1 without arguments, 2 for an absent input, 3 for an output
// whose folder does not exist. Each must also print to stderr.
TEST(Manual, MakeManualFailsCleanly) {
    tvtest::TempDir tmp;
    const std::string html = (tmp / "m.html").string();
    tvtest::write_file(html, "<h1>x</h1>", 10);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Empty when the case names no output, which skips the check.
        fs::path leftOver;  // must not exist afterwards
    } cases[] = {
        {{}, 1, {}},
        {{(tmp / "absent.html").string(), (tmp / "a.pdf").string()}, 2, tmp / "a.pdf"},
        {{html, (tmp / "no" / "such" / "b.pdf").string()}, 3, tmp / "no" / "such" / "b.pdf"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{TV_MAKE_MANUAL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = tvtest::run_tool(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_FALSE(r.err.empty());
        if (!c.leftOver.empty()) {
            EXPECT_FALSE(fs::exists(c.leftOver));
        }
    }
    // The same HTML now converts, so code 3 above came from the output path and not from the
    // input.
    const auto ok = tvtest::run_tool({TV_MAKE_MANUAL, html, (tmp / "ok.pdf").string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_GT(fs::file_size(tmp / "ok.pdf"), 0u);
}

}  // namespace
