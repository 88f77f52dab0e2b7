#include "wq_tiffinfo.h"

extern "C" {
int getTiffInfo(const char*, TiffInfo*) { return -1; }
int tif_profile(const char*, uint8_t*) { return -1; }
int arr_from_tiffOffset(const char*, int32_t, int32_t, int32_t*) { return -1; }
int read_strip_tif(const char*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                   const int32_t*, int32_t, void*) { return -1; }
int trc_from_profile(const uint8_t*, int32_t, float*) { return -1; }
int get_profile_name(int32_t, const uint8_t*, char*) { return -1; }
}
