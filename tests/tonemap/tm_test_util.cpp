#include "tm_test_util.h"

#include "image_files.h"

namespace tmtest {

std::filesystem::path save_look(const std::string& name, int w, int h, const uint8_t* rgb) {
    const std::filesystem::path dir = tvtest::build_dir() / "looks" / "tonemap";
    std::filesystem::create_directories(dir);
    tvtest::TempDir tmp;
    const std::filesystem::path ppm = tmp / "look.ppm";
    tvtest::write_pnm(ppm, w, h, 3, rgb);
    const std::filesystem::path png = dir / (name + ".png");
    const tvtest::ToolResult r = tvtest::run_tool({"convert", ppm.string(), png.string()});
    return r.exitCode == 0 ? png : std::filesystem::path();
}

}  // namespace tmtest
