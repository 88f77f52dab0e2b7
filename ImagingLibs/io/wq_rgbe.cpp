#include "wq_rgbe.h"

extern "C" {

int32_t exp_lut(float*, int32_t) { return 256; }
void rgbe2float(const uint8_t*, const float*, int32_t, int32_t, int32_t, int32_t, float* rgb) {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
}
int32_t fbuf2rgbe(int32_t, int32_t, int32_t, float*, float*, float*, const float*, uint8_t*) { return 0; }
int32_t fp2rgbe(const char*, const TiffInfo*, float*, float*, float*, uint8_t*) { return -1; }
float readfloat(int32_t, FILE*) { return 0.0f; }
float morder2float(const uint8_t*) { return 0.0f; }
int32_t rgbe2fp(int32_t, int32_t, int32_t, int32_t, int32_t, const uint8_t*, void*) { return 0; }
uint16_t floatToHalf(float) { return 0; }
void hdrMinMax(int32_t, int32_t, uint8_t*, float*, float*, float*) {}
int32_t logMinMaxMoy(int32_t, int32_t, const float*, const void*, float*) { return -1; }
int32_t convert_hdr_to_ldr8(int32_t, int32_t, int32_t, const uint8_t*, uint8_t*, float) { return 0; }
int32_t hdr2cgbuf(int32_t, int32_t, uint8_t*, float*) { return -1; }

}  // extern "C"
