// quarnel: the DNG writer of batchrunner.
//
// Three writers make a linear DNG (PhotometricInterpretation LinearRaw, one
// uncompressed strip, little-endian) from an RGB image:
//  - wq_write_float_dng: the merged HDR image, 16-bit half or 32-bit float
//    samples (DNG 1.4 floating point), scene-referred values as given;
//  - wq_write_int16_dng, wq_write_int8_dng: a finished, display-referred
//    result. Its samples carry the colour space's transfer curve, which a
//    LinearizationTable undoes for the reader, so a raw converter shows the
//    image as it was saved.
// The colour space code (0 sRGB or unknown, 1 Adobe RGB (1998), 2 ProPhoto
// RGB) chooses ColorMatrix1 (XYZ to the space's primaries, adapted to D65,
// the calibration illuminant). Grey images (1 or 2 samples) become
// one-plane LinearRaw files; an alpha sample (2 or 4 samples) is dropped.
//
// Files are written to a temporary file beside the destination and renamed
// into place when complete: a failure leaves an earlier file untouched.
// Results: the image height (above 0) on success;
//  -1 invalid argument (null pointer, size, sample count, bits, row length
//     shorter than a row, colour space code outside 0..2, width or height
//     above 65535, a file that would pass 4 GiB);
//  -2 the file cannot be created;
//  -3 a write fails;
//  -4 out of memory.
#pragma once

#include <cstdint>

extern "C" {

// width x height pixels of 3 floats; valuesPerRow floats between two rows;
// bits 16 (half) or 32 (float). NaN and negative values are written as 0.
int32_t wq_write_float_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                           int32_t bits, int32_t valuesPerRow, int32_t colorSpace,
                           const float* pixels);

// width x height pixels of `samples` 16-bit values (1 to 4); valuesPerRow
// values between two rows.
int32_t wq_write_int16_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                           int32_t valuesPerRow, int32_t colorSpace, const uint16_t* pixels);

// As wq_write_int16_dng with 8-bit values.
int32_t wq_write_int8_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                          int32_t valuesPerRow, int32_t colorSpace, const uint8_t* pixels);

}  // extern "C"
