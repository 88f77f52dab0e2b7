// ICC profiles made with lcms2 for the tests that embed or read them.
// Linked through tv_test_icc, only by the tests that use it.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace tvtest {

// The profile's bytes; closes `h`.
std::vector<uint8_t> save_profile(cmsHPROFILE h);
// lcms2's built-in sRGB profile.
std::vector<uint8_t> srgb_profile();

}  // namespace tvtest
