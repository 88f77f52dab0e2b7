// Helpers of the "Zizudir Evoziviz" and dispatcher tests: geometry blocks,
// real HDR files downsized for speed, and PNG copies under build/looks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "wq_types.h"

namespace evztest {

// An RGB geometry of w x h, 32-bit input, 8-bit output, packed rows.
DimParam geometry(int w, int h, int inBits = 32, int outBits = 8);

struct HdrImage {
    int w = 0, h = 0;
    std::vector<uint8_t> rgbe;  // RgbeImage rows
};

// Reads ../shared/testdata/hdr/<name> and, when it is wider than maxWidth,
// resamples it to that width (keeping the aspect). Fails the test (and
// returns an empty image) when the file cannot be read.
HdrImage load_hdr(const std::string& name, int maxWidth);

// Writes 8-bit RGB rows as build/looks/<name>.png (ImageMagick); returns the
// path, empty when the conversion failed.
std::filesystem::path save_look(const std::string& name, int w, int h, const uint8_t* rgb);

}  // namespace evztest
