// A JPEG decoded in the test itself with libjpeg, for tests that need a real
// photograph's pixels without an outside program. Linked through
// tv_test_jpeg, only by the tests that use it.
#pragma once

#include <filesystem>

#include "image_files.h"

namespace tvtest {

// Decodes a JPEG to 8-bit RGB (out.spp is 3), reduced by `denom` (1, 2, 4
// or 8) in the decoder. False on a missing file or any decoder error.
bool decode_jpeg(const std::filesystem::path& path, Image8& out, int denom = 1);

}  // namespace tvtest
