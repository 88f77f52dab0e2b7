#include "wq_metadata.h"

extern "C" {
int metadataBufFromExifInfo(const ExifInfo*, MetadataBuf*, GpsBuf*) { return 1; }
int bufFromExifInfo(const ExifInfo*, MetadataBuf*) { return 1; }
int relativeEVfromExifBuf(const MetadataBuf*, float*) { return 0; }
int get_exif_count(const MetadataBuf*, int32_t*, int32_t*, const GpsBuf*, int32_t*, int32_t*, int32_t*,
                   int32_t*, int32_t*, int32_t*, int32_t*, char*) { return 0; }
int exif_buf_size(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return -1; }
int write_exif_buf(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                   const MetadataBuf*, const GpsBuf*, const char*, uint8_t*) { return -1; }
int add_iptc_keyword(int32_t, const uint8_t*, int32_t, const uint8_t*, uint8_t*) { return -1; }
}
