// A JPEG decoded in the test itself with libjpeg, for tests that need a real
// photograph's pixels without an outside program. Linked through
// tv_test_jpeg, only by the tests that use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "image_files.h"

namespace tvtest {

// Decodes a JPEG to 8-bit RGB (out.spp is 3), reduced by `denom` (1, 2, 4
// or 8) in the decoder. False on a missing file or any decoder error.
bool decode_jpeg(const std::filesystem::path& path, Image8& out, int denom = 1);

// Encodes w x h RGB samples (3 a pixel) as a JPEG held in memory, with
// arithmetic or Huffman coding, sequential or progressive: files of codings
// the engine's writer never makes, for the readers' tests.
std::vector<unsigned char> encode_jpeg(const std::vector<uint8_t>& rgb, int w, int h,
                                       bool arithmetic, bool progressive, int quality = 90);

// The bytes of a JPEG up to the end of its first scan header (SOS), or empty
// when it has none: a file cut there holds tables and frame but no data.
std::vector<unsigned char> jpeg_up_to_scan(const std::vector<unsigned char>& jpeg);

// Decodes the photographs of a bracket in `dir` with `denom` as above and
// lays them end to end in `src` (3 samples a pixel); `w` and `h` get their
// size. Returns "" when every photograph decodes to the size of the first,
// else the name of the first that does not and why, for the failure message.
std::string decode_bracket(const std::filesystem::path& dir,
                           std::initializer_list<const char*> files, int denom,
                           std::vector<uint8_t>& src, int& w, int& h);

}  // namespace tvtest
