// HSL maps of finished images and the finishing touch: a contrast curve and
// an edge sharpening of the lightness, applied in place.
//
// Conventions:
//  - Images are interleaved 8- or 16-bit samples (16-bit in host byte order),
//    samplesPerPixel samples a pixel, rows rowLength samples apart. Red is
//    sample 0 and blue sample samplesPerPixel - 1, or the other way round
//    with a non-zero channel-order flag; green is sample
//    (samplesPerPixel - 1) / 2. Other samples are never written.
//  - An HSL map is width x height x 3 bytes without row padding: hue,
//    saturation and lightness of each pixel, each the 0..1 value times 255,
//    truncated. An HSV map has value in place of lightness.
//  - The tone curve has 65536 uint16 entries indexed by a 16-bit sample; an
//    8-bit image uses the byte table whose entry k is the high byte of curve
//    entry 256 k.
//  - Sharpening is three floats: amount (0 or below: off), radius in pixels
//    (the lightness is blurred with wq_downtower at trunc(2 x radius)) and
//    threshold in lightness levels 0..255 (truncated).
//  - The drivers split rows into bands on threads started through
//    tv::start_thread (at most 256). A band whose thread cannot be started
//    runs on the calling thread, so an image is never left half done and
//    the result never depends on the thread count.
//  - Result -1: a null pointer, a width or samples per pixel below 1, or a
//    row length shorter than width x samplesPerPixel.
#pragma once

#include <cstdint>

extern "C" {

// Writes the HSL map of the image. Returns the row count of the last band
// (the height with one band); 0 when bits is not 8 or 16 or height is below
// 1 (map untouched); -1 as above.
int32_t get_hsl(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                int32_t blueFirst, int32_t rowLength, int32_t bits, const void* image,
                uint8_t* hsl);
// The same for an HSV map.
int32_t get_hsv(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                int32_t blueFirst, int32_t rowLength, int32_t bits, const void* image,
                uint8_t* hsv);

// One band: `rows` rows from the band's first image row and first map row.
// Returns rows; 0 when bits is not 8 or 16 or rows is below 1; -1 as above.
int32_t get_hsl_orig(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t blueFirst,
                     int32_t rowLength, int32_t bits, const void* image, uint8_t* hsl);
int32_t get_hsv_orig(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t blueFirst,
                     int32_t rowLength, int32_t bits, const void* image, uint8_t* hsv);

// Argument record of the map bands: the driver's arguments, the band number
// and the band count; the entry computes its rows and stores its result.
struct MapBandRecord {
    int32_t width, height, samplesPerPixel, blueFirst, rowLength, bits;
    const void* image;
    uint8_t* map;
    int32_t band, bandCount;
    int32_t result;
};
void* get_hsl_threaded(void* record);
void* get_hsv_threaded(void* record);

// Applies the tone curve and, when sharpening[0] > 0, the sharpening to the
// image in place. `hsl` is the map of the image from get_hsl; when it is
// null the map is computed from the image before it changes (by the one
// band, or for all bands before they start).
// Returns the end row of the last band within its buffer (the height when
// one band ran; above 0 in any case) on success; 0 when bits
// is not 8 or 16 or height is below 1 (image untouched); -4 when scratch
// memory cannot be had; the blur's negative code; -1 as above or when
// sharpening is on with a radius that is negative, not finite or above
// 1e9. A failing band leaves its own rows untouched and its code is the
// result even when later bands succeed.
int32_t post_adj(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                 int32_t blueFirst, int32_t rowLength, int32_t bits, const uint16_t* toneCurve,
                 const float* sharpening, const uint8_t* hsl, void* image);

// One band: image and map pointers at the buffer's first row; bufferRows
// rows form the blur's neighbourhood and rows firstRow..endRow-1 of the
// buffer are processed. Returns endRow; firstRow when firstRow is not below
// endRow; 0 for other bit depths (firstRow when hsl is null); -4, the blur's
// code or -1 as post_adj.
int32_t post_adj_orig(int32_t width, int32_t bufferRows, int32_t firstRow, int32_t endRow,
                      int32_t samplesPerPixel, int32_t blueFirst, int32_t rowLength, int32_t bits,
                      const uint16_t* toneCurve, const float* sharpening, const uint8_t* hsl,
                      void* image);

// Argument record of the finishing bands: the band's own buffer and rows.
struct PostAdjRecord {
    int32_t width, bufferRows, firstRow, endRow, samplesPerPixel, blueFirst, rowLength, bits;
    const uint16_t* toneCurve;
    const float* sharpening;
    const uint8_t* hsl;
    void* image;
    int32_t result;
};
void* post_adj_threaded(void* record);

}  // extern "C"
