// Small helpers of the geometry tests: a real photograph decoded through
// ImageMagick, a deterministic noise source and concurrent runs; the PNM and
// PNG files come from the shared image_files.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_files.h"
#include "test_support.h"

namespace geomtest {

using tvtest::Image8;
using tvtest::read_pnm;
using tvtest::save_png;
using tvtest::visual_dir;

// A photograph of the shared test data (jpeg/<name>) as 8-bit RGB, decoded
// by ImageMagick into a temporary PPM. Empty when the tool fails.
inline Image8 decode_photo(const std::string& name, const tvtest::TempDir& tmp) {
    const auto jpeg = tvtest::shared_testdata() / "jpeg" / name;
    const auto ppm = tmp / "photo.ppm";
    const auto r = tvtest::run_tool({"convert", jpeg.string(), "-depth", "8", ppm.string()});
    if (r.exitCode != 0) return {};
    return read_pnm(ppm);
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
