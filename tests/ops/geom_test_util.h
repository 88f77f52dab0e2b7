// Small helpers of the geometry tests: a real photograph decoded through
// ImageMagick, PPM/PGM output turned into PNG for looking at, and a
// deterministic noise source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace geomtest {

struct Image8 {
    int width = 0, height = 0, spp = 0;
    std::vector<uint8_t> px;
};

// Reads a binary PPM (P6) or PGM (P5) with maxval 255.
inline Image8 read_pnm(const std::filesystem::path& p) {
    Image8 im;
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> im.width >> im.height >> maxval;
    in.get();
    if (!in || maxval != 255 || (magic != "P6" && magic != "P5")) return {};
    im.spp = magic == "P6" ? 3 : 1;
    im.px.resize(size_t(im.width) * size_t(im.height) * size_t(im.spp));
    in.read(reinterpret_cast<char*>(im.px.data()), std::streamsize(im.px.size()));
    if (!in) return {};
    return im;
}

inline void write_pnm(const std::filesystem::path& p, int width, int height, int spp,
                      const uint8_t* px) {
    std::ofstream out(p, std::ios::binary);
    out << (spp == 3 ? "P6" : "P5") << "\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(px), std::streamsize(size_t(width) * height * spp));
}

// A test photograph as 8-bit RGB, decoded by ImageMagick into a temporary
// PPM. Empty when the tool fails.
inline Image8 decode_photo(const std::filesystem::path& jpeg, const tvtest::TempDir& tmp) {
    const auto ppm = tmp / "photo.ppm";
    const auto r = tvtest::run_tool({"convert", jpeg.string(), "-depth", "8", ppm.string()});
    if (r.exitCode != 0) return {};
    return read_pnm(ppm);
}

// Folder for images worth looking at after a run.
inline std::filesystem::path visual_dir() {
    const auto d = tvtest::build_dir() / "visual";
    std::filesystem::create_directories(d);
    return d;
}

// Writes px as build/visual/<name>.png through a temporary PNM; returns the
// PNG path (empty when the conversion failed).
inline std::filesystem::path save_png(const std::string& name, int width, int height, int spp,
                                      const uint8_t* px, const tvtest::TempDir& tmp) {
    const auto pnm = tmp / (name + (spp == 3 ? ".ppm" : ".pgm"));
    write_pnm(pnm, width, height, spp, px);
    const auto png = visual_dir() / (name + ".png");
    const auto r = tvtest::run_tool({"convert", pnm.string(), png.string()});
    return r.exitCode == 0 ? png : std::filesystem::path();
}

// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
inline std::vector<uint8_t> noise_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t s = seed ? seed : 1;
    for (auto& b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = uint8_t(s >> 24);
    }
    return v;
}

// Runs `call` on `threads` threads at once, each writing its own output,
// and returns the outputs (for checking that concurrent calls agree).
inline std::vector<std::vector<uint8_t>> run_concurrently(
    int threads, size_t outBytes, const std::function<void(uint8_t*)>& call) {
    std::vector<std::vector<uint8_t>> outs(size_t(threads), std::vector<uint8_t>(outBytes, 0));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { call(outs[size_t(t)].data()); });
    for (auto& th : pool) th.join();
    return outs;
}

}  // namespace geomtest
