#include "wq_exif.h"

#include <cstring>

extern "C" {
void init_exifInfo(ExifInfo* info) { if (info) std::memset(info, 0, sizeof *info); }
void initExifInfo(ExifInfo* info) { (void)info; }
int getExifData(const char*, int, ExifInfo* info) { init_exifInfo(info); return -1; }
int parse_exif_data(FILE*, int, int64_t, ExifInfo*) { return 1; }
int parse_gps_data(FILE*, int, int64_t, ExifInfo*) { return 1; }
int parse_photoshop_data(FILE*, int64_t, ExifInfo*) { return 1; }
int read_iptc(const char*, int32_t, int32_t, uint8_t*) { return -1; }
int time_from_datetime(const char*, time_t, double*) { return -1; }
uint16_t fgetmi2(FILE*, int) { return 0; }
uint32_t fgetmi4(FILE*, int) { return 0; }
uint16_t fgetm2(FILE*) { return 0; }
uint32_t fgetm4(FILE*) { return 0; }
}
