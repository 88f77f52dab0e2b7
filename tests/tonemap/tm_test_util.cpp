/*
 * Computes a repeatable test image from pixel coordinates alone, and writes 8-bit RGB buffers as
 * PNG, with save_look choosing the path and save_png doing the work.
 */
#include "tm_test_util.h"

#include "image_files.h"

#include <cmath>

namespace tmtest {

std::vector<uint8_t> scene(int w, int h) {
    std::vector<uint8_t> img(size_t(4) * w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float t = float(x) / float(std::max(1, w - 1));
            // As t goes from 0 to 1, L climbs from 2^-6 (about 0.016) to 2^6 = 64.
            float L = std::exp2(12.0f * t - 6.0f);
            L *= 1.0f + 0.3f * std::sin(float(x + 2 * y) * 0.7f);
            const float dx = float(x) - 0.7f * w, dy = float(y) - 0.4f * h;
            if (dx * dx + dy * dy < 0.02f * w * h) L *= 20.0f;
            // With h = 100, rows 25 to 49 give band 1; band 0 matches no case below and stays
            // grey.
            const int band = (y * 4) / std::max(1, h);
            float r = L, g = L, b = L;
            if (band == 1) r *= 1.6f, b *= 0.5f;
            if (band == 2) g *= 1.4f, r *= 0.6f;
            if (band == 3) b *= 1.8f, g *= 0.7f;
            put_pixel(img, w, x, y, r, g, b);
        }
    return img;
}

std::filesystem::path save_png(const std::filesystem::path& png, int w, int h, const uint8_t* rgb) {
    std::filesystem::create_directories(png.parent_path());
    tvtest::TempDir tmp;
    const std::filesystem::path ppm = tmp / "look.ppm";
    tvtest::write_pnm(ppm, w, h, 3, rgb);
    const tvtest::ToolResult r = tvtest::run_tool({"convert", ppm.string(), png.string()});
    // Success rests on the tool's exit code alone; the PNG itself is not checked.
    return r.exitCode == 0 ? png : std::filesystem::path();
}

std::filesystem::path save_look(const std::string& name, int w, int h, const uint8_t* rgb) {
    return save_png(tvtest::build_dir() / "looks" / "tonemap" / (name + ".png"), w, h, rgb);
}

}  // namespace tmtest
