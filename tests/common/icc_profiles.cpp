/*
 * Turns lcms2 profiles into bytes in two calls, the first with no buffer just to learn the size.
 */
#include "icc_profiles.h"

namespace tvtest {

std::vector<uint8_t> save_profile(cmsHPROFILE h) {
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(h, nullptr, &n);
    std::vector<uint8_t> b(n);
    cmsSaveProfileToMem(h, b.data(), &n);
    cmsCloseProfile(h);
    return b;
}

std::vector<uint8_t> srgb_profile() {
    return save_profile(cmsCreate_sRGBProfile());
}

}  // namespace tvtest
