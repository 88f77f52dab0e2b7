#include "exiftool.h"

namespace tvtest {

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
    const ToolResult r =
        run_tool({"exiftool", "-validate", "-warning", "-error", "-a", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string& out = r.out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    size_t pos = 0;
    while ((pos = out.find("Warning  ", pos)) != std::string::npos) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        pos = end;
        bool known = false;
        for (const char* a : allowed) known = known || line.find(a) != std::string::npos;
        EXPECT_TRUE(known) << file << ": " << line;
    }
}

void expect_all_found(const std::string& text, std::initializer_list<const char*> wants) {
    for (const char* want : wants)
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace tvtest
