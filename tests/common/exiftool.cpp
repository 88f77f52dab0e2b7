/*
 * Runs outside readers on an image file and turns what they print into test results. Tool output
 * comes back as a ToolResult, and the functions here cut its text into lines or tag values by
 * hand. reading_remarks gathers the complaints of the tools that are installed, and
 * expect_reads_cleanly sets them against the caller's list of accepted substrings. Expectations
 * fail the running test but do not stop the function, so later tools and lines are still looked
 * at.
 */
#include "exiftool.h"

#include <cctype>

namespace tvtest {

// Relies on the layout of the listing: one tag per line, indented by two spaces. The line `
// "EXIF:Make": "Abc",` gives the raw value `"Abc",`, which loses first its comma and then its
// quotes. Escapes inside a string stay as printed, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_exiftool_json(const std::string& s) {
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while ((pos = s.find("\n  \"", pos)) != std::string::npos) {
        const size_t k0 = pos + 4, k1 = s.find('"', k0);
        const size_t v0 = s.find(": ", k1) + 2, v1 = s.find('\n', v0);
        std::string v = s.substr(v0, v1 - v0);
        if (!v.empty() && v.back() == ',') v.pop_back();
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        m[s.substr(k0, k1 - k0)] = v;
        // Stops on the newline itself, since the next search pattern begins with it.
        pos = v1;
    }
    return m;
}

std::vector<unsigned char> exiftool_icc_profile(const std::filesystem::path& file) {
    const ToolResult r = run_tool({"exiftool", "-icc_profile", "-b", file.string()});
    return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

void expect_exiftool_valid(const std::filesystem::path& file,
                           std::initializer_list<const char*> allowed) {
    // With -a exiftool also prints repeated tags; without it several warnings would shrink to one.
    const ToolResult r =
        run_tool({"exiftool", "-validate", "-warning", "-error", "-a", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string& out = r.out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    size_t pos = 0;
    // The two spaces match the padding after the tag name, so a summary such as "2 Warnings" is
    // not taken for a warning line.
    while ((pos = out.find("Warning  ", pos)) != std::string::npos) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        pos = end;
        bool known = false;
        for (const char* a : allowed) known = known || line.find(a) != std::string::npos;
        EXPECT_TRUE(known) << file << ": " << line;
    }
}

// A non-zero exit status fails the test in here, whatever the caller accepts; only the printed
// lines are returned for judging.
std::vector<std::string> reading_remarks(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool tiff = ext == ".tif" || ext == ".tiff", dng = ext == ".dng", exr = ext == ".exr";
    std::vector<std::string> remarks;
    // Every line a tool printed where only results belong.
    auto collect = [&](const char* tool, const std::string& text) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty()) remarks.push_back(std::string(tool) + ": " + line);
        }
    };
    if ((tiff || dng) && have_tool("tiffinfo")) {
        // -D makes tiffinfo read the image data as well, so damage beyond the tags shows too.
        const ToolResult r = run_tool({"tiffinfo", "-D", file.string()});
        EXPECT_EQ(r.exitCode, 0) << file << ": tiffinfo: " << r.err;
        collect("tiffinfo", r.err);
    }
    if (!exr && have_tool("identify")) {
        const ToolResult r = run_tool({"identify", (dng ? "TIFF:" : "") + file.string()});
        EXPECT_EQ(r.exitCode, 0) << file << ": identify: " << r.err;
        collect("identify", r.err);
    }
    if (exr && have_tool("exrheader")) {
        const ToolResult r = run_tool({"exrheader", file.string()});
        EXPECT_EQ(r.exitCode, 0) << file << ": exrheader: " << r.err;
        collect("exrheader", r.err);
    }
    if (have_tool("exiftool")) {
        const ToolResult r =
            run_tool({"exiftool", "-validate", "-warning", "-error", "-a", "-s", file.string()});
        EXPECT_EQ(r.exitCode, 0) << file << ": exiftool: " << r.err;
        collect("exiftool", r.err);
        // -s: "Validate : OK" or "Validate : 2 Warnings", then one
        // "Warning : ..." or "Error : ..." line each.
        size_t pos = 0;
        const std::string& out = r.out;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            // rfind with position 0 tests only the start of the line, which leaves out the
            // "Validate" summary.
            if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0)
                remarks.push_back("exiftool: " + line);
        }
    }
    return remarks;
}

void expect_reads_cleanly(const std::filesystem::path& file,
                          const std::vector<std::string>& unavoidable) {
    for (const std::string& line : reading_remarks(file)) {
        bool named = false;
        for (const std::string& u : unavoidable) named = named || line.find(u) != std::string::npos;
        if (!named) ADD_FAILURE() << file << ": " << line;
    }
}

void expect_reads_cleanly(const std::filesystem::path& file,
                          std::initializer_list<const char*> unavoidable) {
    // Building the vector explicitly picks the other overload instead of calling this one again.
    expect_reads_cleanly(file, std::vector<std::string>(unavoidable.begin(), unavoidable.end()));
}

// Order does not matter, and every missing string is reported.
void expect_all_found(const std::string& text, std::initializer_list<const char*> wants) {
    for (const char* want : wants)
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace tvtest
