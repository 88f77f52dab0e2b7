#include "wq_xmp.h"

extern "C" {

int32_t embed_xmp(int32_t, int32_t, const float*, int32_t, const char*, char*) { return -1; }
int32_t get_settings_from_xmp(int32_t, int32_t, const char*, char*, float*) { return -3; }
int32_t searchForTag(int32_t, const char*, int32_t, const char*, int32_t, int32_t, int32_t*, float*) {
    return -1;
}
int32_t parse_xmp(const char*, int32_t, float*) { return -1; }
int32_t write_xmp(const char*, int32_t, const float*) { return -1; }
int32_t wqsettings_occurences_in_xmp(int32_t, const char*) { return -3; }
int32_t insert_xmp(int32_t, int32_t, const float*, int32_t, int32_t, char*) { return -1; }
int32_t extract_xmp(const char*, int32_t, int32_t, char*) { return -1; }

}  // extern "C"
