// Camera raw files: identification (this header), the raw processor
// `WQLibRaw` (wq_libraw.h) and the conversion to RGB (wq_rawconv.h).
//
// Conventions:
//  - The records are plain arrays of int32 or float32 that the caller owns;
//    `RawInfo` travels between objects as a 288-byte blob.
//  - Every call works on a libraw processor of its own, so identifications
//    and conversions of different files may run at the same time.
//  - Diagnostic lines go to standard error and carry no contract.
#pragma once

#include <cstdint>

extern "C" {

// What `get_raw_info` learns about a raw file (72 int32):
//   0, 1   output width and height (after the pixel-aspect stretch, the
//          45-degree Fuji geometry and, for orientation codes with bit 2,
//          exchanged); a conversion writes the size it really produced
//   2, 3   3 samples and 16 bits of the conversion output; for a preview the
//          caller puts the wanted preview width and height here
//   4, 5   identified (decoder) width and height
//   6      32
//   7      exposure time in s x 100000      8   f-number x 100000
//   9      ISO speed                        10  1 camera matrix found, else 0;
//                                               45 for some Canon/Phase One
//   11     focal length in mm x 100000      12  35-mm equivalent focal length
//   13     focal-plane X resolution x 100000 14 focal-plane resolution unit
//   15     compression << 16 | bits << 8 | samples of the raw data
//   16, 17 thumbnail offset and length in the file
//   18     orientation code 0, 3, 5, 6 (1, 2, 4, 7 mirrored)
//   19     highlight statistic of the conversion (wq_rawconv.h)
//   35-50  "make model" (64 bytes)   51-55 "YYYY:MM:DD hh:mm:ss" and a zero
//   56-71  lens model (64 bytes, zero bytes when none)
struct RawInfo {
    int32_t v[72];
};

// Colour space of a conversion (12 float32): on entry v[0] selects the space
// (0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB, 3 camera-native colours); on
// return v[0..8] hold its RGB-to-XYZ matrix row by row and v[9..11] the XYZ
// of its white point.
struct ColorSpaceInfo {
    float v[12];
};

enum {
    kRawIdentified = 16,
    kRawCannotOpen = -1,
    kRawNotRaw = -2,
};

// Identifies the file at path.
//   16  identified raw file: both records filled
//   -1  path null or the file cannot be opened for reading: records untouched
//   -2  not a raw file that the decoder recognises: only info->v[15] written
//       (info or colorSpace null: nothing written)
int32_t get_raw_info(const char* path, ColorSpaceInfo* colorSpace, RawInfo* info);

// Fills a ColorSpaceInfo from the selector in cs->v[0] (the step that
// get_raw_info ends with; exposed for the callers that only need the matrix).
void raw_fill_color_space(ColorSpaceInfo* cs);

// Writes the XYZ (Y = 1) of the daylight illuminant of kelvin degrees; xyz is
// left unchanged when the chromaticity y comes out as 0.
void dclib_kelvin2XYZ(int32_t kelvin, float xyz[3]);

}  // extern "C"

namespace tv {
// Orientation code from the decoder's flip value: codes given in degrees
// (90, 180, 270, also negative or beyond 360) become 6, 3 and 5; small codes
// stay as they are.
int32_t raw_orientation_code(int32_t flip);
// The EXIF date text "YYYY:MM:DD hh:mm:ss" of a time in local time.
void raw_exif_date(int64_t seconds, char out[20]);
}  // namespace tv
