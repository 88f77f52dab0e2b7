// The built-in ICC profiles, generated at build time (zd_make_icc) into a
// source file of the build tree. Private to the library.
#pragma once

#include <cstdint>

namespace ZiDezavo::icc {

extern const uint8_t kSRGB[];
extern const uint32_t kSRGBSize;
extern const uint8_t kAdobeRGB98[];
extern const uint32_t kAdobeRGB98Size;
extern const uint8_t kProPhotoRGB[];
extern const uint32_t kProPhotoRGBSize;

}  // namespace ZiDezavo::icc
