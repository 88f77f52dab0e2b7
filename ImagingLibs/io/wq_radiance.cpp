#include "wq_radiance.h"

extern "C" {

int32_t rgbe_dim(const char*, int32_t*) { return -1; }
int32_t extract_rgbe_exif(const char*, MetadataBuf*) { return -1; }
int32_t rgbe_end_of_header(const char*, int32_t) { return 0; }
int32_t wq_io_read_rgbe(int32_t, int32_t, const char*, uint8_t*) { return -1; }
int32_t wq_io_read_preview_rgbe(int32_t, int32_t, int32_t, int32_t, const char*, uint8_t*) { return -1; }
int32_t wq_io_rgbe_write(const char*, int32_t, int32_t, const MetadataBuf*, const char*, const uint8_t*) {
    return -1;
}
int32_t wq_write_strip_rgbe(const char*, int32_t, int32_t, int32_t, int32_t, int32_t, const uint8_t*) {
    return -1;
}

}  // extern "C"
