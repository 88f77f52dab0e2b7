// TIFF header reader and ICC profile helpers.
//
// Conventions:
//  - `getTiffInfo` walks the whole directory chain; the first directory
//    that carries a tag decides its element (an element that stays 0 means
//    the tag was absent). Each directory is read once: the walk ends at a
//    directory that overlaps the header or one already read, and after an
//    entry budget of one entry per 12 bytes of the file (wq_walk_guard.h),
//    keeping what it read before.
//  - TIFF numbers are read in the file's byte order; ICC numbers are always
//    big-endian.
//  - The byte order of the last getTiffInfo or tif_profile call is kept for
//    arr_from_tiffOffset, so those three must not run on two threads at once.
//  - A value whose position lies outside the file skips that tag; the
//    other tags are still read. Every function closes its file on every path.
//  - Messages ("can't open %s", "fread failed for row: %d") go to stderr.
#pragma once

#include <cstdint>

extern "C" {

enum TiffInfoIndex {
    TI_WIDTH = 0,              // 256 ImageWidth
    TI_HEIGHT = 1,             // 257 ImageLength
    TI_BITS_PER_SAMPLE = 2,    // 258, the first value
    TI_SAMPLES_PER_PIXEL = 3,  // 277
    TI_X_RESOLUTION = 4,       // 282, numerator / denominator truncated
    TI_STRIP_OFFSET = 5,       // 273, the only strip's offset or the offset of the array
    TI_ICC_LENGTH = 6,         // 34675, the profile's length in bytes
    TI_ROWS_PER_STRIP = 7,     // 278
    TI_STRIP_BYTE_COUNT = 8,   // 279, the only strip's byte count or the offset of the array
    TI_PLANAR_CONFIG = 9,      // 284
    TI_ORIENTATION = 10,       // 274
    TI_COMPRESSION = 11,       // 259
    TI_SAMPLE_FORMAT = 12,     // 339, 3 for floating point
    TI_ELEMENTS = 13
};

struct TiffInfo {
    int32_t v[TI_ELEMENTS];
};
static_assert(sizeof(TiffInfo) == 52, "TiffInfo is 13 int32");

// Fills info (cleared by the caller) from the file's directories.
// Returns 1 for a big-endian ("MM") file, 2 for a little-endian ("II") one;
// -1 when the file cannot be opened (or an argument is null); -2 when it
// does not start with a byte-order mark; -3 when the number after the mark
// is not 42 (BigTIFF among them); -4 when the width or height is beyond the
// system's limits (wq_limits.h: a side above tv::kMaxImageSide, or more
// pixels than tv::kMaxImagePixels), so that no caller sizes a buffer from
// it (info is filled all the same).
int getTiffInfo(const char* path, TiffInfo* info);

// Copies the file's ICC profile (the first tag 34675 of the chain, the
// length getTiffInfo gives in element 6) into buffer. Returns its length;
// 0 when the file has none, is not a TIFF, or the profile does not lie
// inside the file; -1 when it cannot be opened; -3 when the number after
// the mark is not 42.
int tif_profile(const char* path, uint8_t* buffer);

// Fills values with count 32-bit numbers read at offset in the byte order
// of the last getTiffInfo/tif_profile call and returns count; for a count
// of 0 or 1 stores offset itself and returns 1. -1 when the file cannot be
// opened ("can't open %s"), the values do not lie inside the file, or an
// argument is invalid.
int arr_from_tiffOffset(const char* path, int32_t count, int32_t offset, int32_t* values);

// Reads up to `rows` rows of the band that starts at row band x bandRows of
// an uncompressed chunky TIFF into out (rows x width x samplesPerPixel
// samples of bitsPerSample / 8 bytes). stripOffsets holds the strip offsets
// (ceil(height / rowsPerStrip) of them); byteOrder is 1 (big-endian) or
// 2 (little-endian) as getTiffInfo returned it. 8-bit rows are copied,
// 16-bit samples assembled, 32-bit samples not read.
// Returns the number of rows read from the last strip visited; 0 when there
// is nothing to read; -1 when the file cannot be opened ("can't open %s") or
// an argument is invalid; minus the rows read before a short row
// ("fread failed for row: %d").
int read_strip_tif(const char* path, int32_t band, int32_t bandRows, int32_t width, int32_t rows,
                   int32_t samplesPerPixel, int32_t bitsPerSample, int32_t rowsPerStrip,
                   int32_t height, const int32_t* stripOffsets, int32_t byteOrder, void* out);

// Gamma of the profile's tone curves (rTRC, gTRC or bTRC, the first found):
// a one-entry curve gives its u8Fixed8 gamma, any other curve 2.2.
// Returns the position of the tag signature found plus 1; length - 12 when
// no tone-curve tag exists (gamma 2.2); 0 for a profile shorter than 13
// bytes (gamma 2.2); -1 when the profile's size field differs from length
// or an argument is null (gamma untouched). A tag whose data lies outside
// the profile gives 2.2.
int trc_from_profile(const uint8_t* profile, int32_t length, float* gamma);

// Clears the 32-byte name and fills it from the profile's text description
// ("desc" of type textDescriptionType). Returns 4 "sRGB", 9 "Adobe RGB",
// 12 "ProPhoto RGB", 32 any other description (its first 32 bytes);
// -1 when the profile is shorter than 49 bytes, has no text description or
// an argument is null.
int get_profile_name(int32_t length, const uint8_t* profile, char* name);

}  // extern "C"
