// Metadata buffers, the EXIF block writer and IPTC keywords.
//
// Conventions:
//  - `MetadataBuf` is 60 int32 (240 bytes) and `GpsBuf` 96 bytes; documents
//    keep them as data blobs of exactly that size. Producers fill a zeroed
//    block.
//  - A rational is two int32, numerator then denominator, present only when
//    both are above 0. Converters build rationals by truncation: for a float
//    value v and denominator D, v >= 1 gives (v x D, D), 0 < v < 1 gives
//    (D, D / v); anything else leaves both elements as they are. D is 100 for
//    values read from EXIF and 100000 for values from a raw file or a
//    Radiance header.
//  - Text occupies consecutive elements as bytes in memory order.
//  - The EXIF block is always little-endian ("II"); offsets in it count from
//    its first byte.
//  - Call order of a writer: get_exif_count, allocate a zeroed buffer of
//    the size the counts give, then write_exif_buf with the same blocks.
#pragma once

#include <cstdint>

#include "wq_exif.h"

extern "C" {

// Element indices of MetadataBuf.
enum MetadataBufIndex {
    MB_EXPOSURE_NUM = 0,  // exposure time, seconds
    MB_EXPOSURE_DEN = 1,
    MB_FNUMBER_NUM = 2,
    MB_FNUMBER_DEN = 3,
    MB_USER_EV = 4,  // exposure value x 1000 entered by the user; only when 0 and 1 are 0
    MB_ISO = 5,
    MB_RESERVED = 6,     // the reserved value of ExifInfo, always 0
    MB_COLOR_SPACE = 7,  // Radiance header's profile: -1 none, 0 sRGB, 1 Adobe RGB, 2 ProPhoto
    MB_UNUSED_8 = 8,
    MB_UNUSED_9 = 9,
    MB_FOCAL_NUM = 10,  // millimetres
    MB_FOCAL_DEN = 11,
    MB_FOCAL_35MM = 12,
    MB_FPXRES_NUM = 13,  // focal-plane X resolution
    MB_FPXRES_DEN = 14,
    MB_FPRES_UNIT = 15,
    MB_THUMB_OFFSET = 16,  // absolute file position of the embedded JPEG thumbnail
    MB_THUMB_LENGTH = 17,
    MB_IPTC_OFFSET = 18,
    MB_IPTC_LENGTH = 19,
    MB_ORIENTATION = 20,  // EXIF orientation 1..8, 0 none
    MB_XMP_OFFSET = 21,
    MB_XMP_LENGTH = 22,
    MB_MODEL = 23,         // elements 23-38: 64 bytes of NUL-terminated text
    MB_CAPTURE_TIME = 39,  // elements 39-43: 20 bytes, "YYYY:MM:DD hh:mm:ss" and NUL
    MB_LENS = 44,          // elements 44-59: 64 bytes of NUL-terminated text
    MB_ELEMENTS = 60
};

enum { MB_MODEL_BYTES = 64, MB_CAPTURE_TIME_BYTES = 20, MB_LENS_BYTES = 64 };

struct MetadataBuf {
    int32_t v[MB_ELEMENTS];
};
static_assert(sizeof(MetadataBuf) == 240, "MetadataBuf is 60 int32");

// GPS position, 96 bytes. A rational triple is present when its first
// numerator and first denominator are above 0; a reference is present when
// its byte is a character from 1 to 127.
struct GpsBuf {
    int32_t latitude[6];   // elements 0-5: degrees, minutes, seconds as num/den pairs
    int32_t longitude[6];  // elements 6-11
    int32_t altitude[2];   // elements 12, 13: metres
    int32_t timeStamp[6];  // elements 14-19: hours, minutes, seconds
    char latitudeRef;      // byte 80: 'N' or 'S'
    char longitudeRef;     // byte 81: 'E' or 'W'
    uint8_t altitudeRef;   // byte 82: 0 above, 1 below sea level
    uint8_t spare0;        // byte 83
    char date[11];         // bytes 84-94: "YYYY:MM:DD" and NUL
    uint8_t spare1;        // byte 95
};
static_assert(sizeof(GpsBuf) == 96, "GpsBuf is 96 bytes");

// Fills meta (elements 0-3, 5, 6, 10-59; D = 100) and gps from info. Both
// must be zeroed by the caller. Returns 1 (-1 for a null argument).
int metadataBufFromExifInfo(const ExifInfo* info, MetadataBuf* meta, GpsBuf* gps);

// Numeric fields with D = 100000, model and capture time only. Returns 1
// (-1 for a null argument).
int bufFromExifInfo(const ExifInfo* info, MetadataBuf* meta);

// Relative exposure t x ISO / N^2 (the exposure time alone without f-number
// or ISO). Writes it to `relative`; returns 1 when it is above 0, else 0.
int relativeEVfromExifBuf(const MetadataBuf* meta, float* relative);

// Sizes of the EXIF block: entry counts and data bytes of the Exif and GPS
// directories, the text lengths with their NUL (0 for an empty text) and the
// camera make derived from the model (`make`: a 64-byte caller buffer).
// Returns exifCount + gpsCount (-1 for a null argument).
int get_exif_count(const MetadataBuf* meta, int32_t* exifCount, int32_t* exifDataSize,
                   const GpsBuf* gps, int32_t* gpsCount, int32_t* gpsDataSize, int32_t* modelLength,
                   int32_t* makeLength, int32_t* dateLength, int32_t* gpsDateLength,
                   int32_t* lensLength, char* make);

// Size in bytes of the block write_exif_buf writes for these counts, or -1
// when it would hold nothing but the orientation.
int exif_buf_size(int32_t exifCount, int32_t exifDataSize, int32_t gpsCount, int32_t gpsDataSize,
                  int32_t modelLength, int32_t makeLength);

// Writes the little-endian EXIF block (TIFF header, IFD0 with Make, Model,
// Orientation and the Exif and GPS pointers, then the Exif and GPS
// directories) into `out`, a zeroed caller buffer of at least the size the
// counts give. GPSAltitudeRef is written as a BYTE (1 below sea level).
// The first eight values must be those get_exif_count gave for
// the same meta and gps; orientation outside 1..8 is written as 1.
// Returns the block's size; -1 when it would hold nothing but the
// orientation, when an argument is null, or when the counts do not match
// the blocks (nothing is written then).
int write_exif_buf(int32_t exifCount, int32_t exifDataSize, int32_t gpsCount, int32_t gpsDataSize,
                   int32_t modelLength, int32_t makeLength, int32_t dateLength,
                   int32_t gpsDateLength, int32_t orientation, const MetadataBuf* meta,
                   const GpsBuf* gps, const char* make, uint8_t* out);

// What the file around an EXIF block tells it.
struct ExifBlockFrame {
    int32_t jpeg;   // 1: the APP1 block of a JPEG; 0: directories for a TIFF
    int32_t width;  // pixel size (a JPEG's PixelXDimension and PixelYDimension)
    int32_t height;
    int32_t xResolution;  // dots per inch (a JPEG's IFD0 resolution; 0 or less: 72)
    int32_t yResolution;
    int32_t components;   // 1 grey, 3 colour (a JPEG's ComponentsConfiguration)
    int32_t colorSpace;   // ColorSpace: 1 sRGB, anything else uncalibrated (65535)
    int32_t orientation;  // 1..8; anything else is written as 1
};

// The EXIF block the JPEG and TIFF writers embed: a little-endian TIFF
// structure (offsets from its first byte) holding what write_exif_buf
// holds, plus what EXIF 2.3 and TIFF readers ask of every file:
//  - every value longer than four bytes on an even offset, directories in
//    ascending tag order;
//  - in the Exif directory ExifVersion "0230", FlashpixVersion "0100" and
//    ColorSpace; for a JPEG also ComponentsConfiguration and
//    PixelXDimension / PixelYDimension as LONG (a TIFF says its size in its
//    own directory, where EXIF does not allow them);
//  - for a JPEG, IFD0 XResolution, YResolution, ResolutionUnit (inch) and
//    YCbCrPositioning (centred);
//  - an Exif directory even without capture data.
// out: null measures; otherwise outSize bytes of room. Returns the block's
// size; -1 when there is nothing to record (no make, model, Exif or GPS
// data), for a null meta, gps or frame, or when out is too small; -4 out of
// memory.
int32_t write_exif_block(const MetadataBuf* meta, const GpsBuf* gps, const ExifBlockFrame* frame,
                         uint8_t* out, int32_t outSize);

// Inserts an IPTC Keywords dataset (record 2, dataset 25) into a block.
// iptc holds iptcLength bytes (0: no block; a new block then starts with the
// record-version dataset). keyword holds keywordLength bytes of UTF-8
// without NUL (at most 65535). out must hold iptcLength + keywordLength + 5
// bytes, plus 7 when iptcLength is 0. Returns the position of the inserted
// dataset; -1 when the existing block is malformed there (a dataset length
// points beyond its end) or an argument is invalid; out is then unwritten.
int add_iptc_keyword(int32_t iptcLength, const uint8_t* iptc, int32_t keywordLength,
                     const uint8_t* keyword, uint8_t* out);

}  // extern "C"

// Text views of a MetadataBuf (not NUL-terminated when the text fills its room).
inline char* mb_model(MetadataBuf* m) {
    return reinterpret_cast<char*>(&m->v[MB_MODEL]);
}
inline const char* mb_model(const MetadataBuf* m) {
    return reinterpret_cast<const char*>(&m->v[MB_MODEL]);
}
inline char* mb_capture_time(MetadataBuf* m) {
    return reinterpret_cast<char*>(&m->v[MB_CAPTURE_TIME]);
}
inline const char* mb_capture_time(const MetadataBuf* m) {
    return reinterpret_cast<const char*>(&m->v[MB_CAPTURE_TIME]);
}
inline char* mb_lens(MetadataBuf* m) {
    return reinterpret_cast<char*>(&m->v[MB_LENS]);
}
inline const char* mb_lens(const MetadataBuf* m) {
    return reinterpret_cast<const char*>(&m->v[MB_LENS]);
}
