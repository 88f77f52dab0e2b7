// Small image files the tests exchange with outside tools: PFM for float
// RGB (pfstools, ImageMagick), binary PPM/PGM for 8-bit samples, and PNG
// copies under build/visual for looking at after a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvtest {

struct FloatImage {
    int w = 0, h = 0;
    std::vector<float> rgb;  // top row first
};

// Reads a colour PFM (rows stored bottom to top; a negative scale means
// little-endian; "#" comment lines may follow the magic). False when the
// file is not one or ends early.
bool read_pfm(const std::filesystem::path& p, FloatImage& out);
// Writes a little-endian colour PFM.
void write_pfm(const std::filesystem::path& p, const FloatImage& img);

struct Image8 {
    int width = 0, height = 0, spp = 0;
    std::vector<uint8_t> px;
};

// Reads a binary PPM (P6) or PGM (P5) with maxval 255; empty on failure.
Image8 read_pnm(const std::filesystem::path& p);
// Writes 8-bit samples as PPM (spp 3) or PGM (spp 1).
void write_pnm(const std::filesystem::path& p, int width, int height, int spp, const uint8_t* px);

// A picture of any depth read by ImageMagick as 16-bit RGB (an 8-bit sample
// v as 257 v), three samples a pixel, top row first; empty (w and h 0) when
// it cannot be read.
struct Rgb16 {
    int w = 0, h = 0;
    std::vector<uint16_t> px;
};
Rgb16 read_rgb16(const std::filesystem::path& p, const TempDir& tmp);

// The rows of `p` that are black in every sample: how many, and the first
// (-1 when none).
struct RowFind {
    int count = 0, first = -1;
};
RowFind black_rows(const Rgb16& p);
// The row where two pictures of one size are furthest apart, as the mean
// difference of its samples on the 8-bit scale (row -1 for pictures of no
// rows).
struct RowApart {
    double mean = 0;
    int row = -1;
};
RowApart worst_row_apart(const Rgb16& a, const Rgb16& b);

// Folder for images worth looking at after a run (created on demand).
std::filesystem::path visual_dir();
// Writes px as build/visual/<name>.png through a temporary PNM and
// ImageMagick; returns the PNG path, empty when the conversion failed.
std::filesystem::path save_png(const std::string& name, int width, int height, int spp,
                               const uint8_t* px, const TempDir& tmp);

}  // namespace tvtest
