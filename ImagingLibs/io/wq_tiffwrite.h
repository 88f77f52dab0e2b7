// TIFF writer: every TIFF the system produces (8- and 16-bit results, the
// 32-bit float and 16-bit half-float HDR image, and the linear-raw variant
// with DNG tags), plus the in-place replacement of a written file's ICC
// profile.
//
// Conventions:
//  - Files are little-endian ("II"): one uncompressed strip at offset 8,
//    then a single directory whose data area carries the resolutions, the
//    ICC profile, the XMP packet (between xpacket lines), the IPTC block
//    and the Exif and GPS directories (built from MetadataBuf and GpsBuf by
//    write_exif_block for a TIFF, with absolute offsets). Directory entries
//    are in ascending tag order and the directory and every value longer
//    than four bytes start on a word boundary, as TIFF requires (an odd
//    strip is followed by one zero byte).
//  - Width and height are stored as SHORT: at most 65535 pixels a side; the
//    whole file must stay below 4 GiB (32-bit offsets).
//  - A file is written to a temporary file beside the destination (created
//    exclusively, mode 0600, then given the usual mode) and renamed over the
//    destination only when complete: a failed write leaves the destination
//    as it was.
//  - The caller owns every buffer; nothing is kept after a call. Messages go
//    to standard error only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "wq_metadata.h"
#include "wq_settings.h"

extern "C" {

// The image description that the TIFF and JPEG readers fill and the writers
// read (13 int32 carried as data).
struct ImageInfoRecord {
    int32_t width;            // 0
    int32_t height;           // 1
    int32_t samplesPerPixel;  // 2
    int32_t bitsPerSample;    // 3: 8, 16, 32, or 3216 for 16-bit half floats (TIFF writer)
    int32_t xResolution;      // 4: dots per inch
    int32_t yResolution;      // 5
    int32_t iccLength;        // 6: ICC profile bytes, 0 for none
    int32_t from16Bits;       // 7: 1 when the pixels handed to a writer are 16-bit, written as 8
    int32_t reserved8;        // 8
    int32_t linearRaw;        // 9: TIFF writer: non-zero adds the DNG linear-raw tags
    int32_t orientation;      // 10: EXIF orientation 1..8
    int32_t reserved11;       // 11
    int32_t reserved12;       // 12
};
static_assert(sizeof(ImageInfoRecord) == 52, "ImageInfoRecord is 13 int32");

// Writes the TIFF file `path`.
//  pixels: interleaved samples, rows top to bottom: 8-bit, 16-bit, 32-bit
//    float or 16-bit half float by info->bitsPerSample; 16-bit when
//    info->from16Bits is 1 (bitsPerSample then says 8: each sample's high
//    byte is written).
//  info: width, height (1..65535), samplesPerPixel 1..4 (the last sample of
//    a 2- or 4-sample pixel, its alpha, is dropped), bitsPerSample 8, 16, 32
//    or 3216, xResolution (written for both axes), iccLength, from16Bits,
//    linearRaw, orientation (outside 1..8 written as 1).
//  stride: distance between two input rows in bytes (with from16Bits: in
//    16-bit samples); at least one row's length.
//  icc: iccLength bytes, or null for none. A profile of more than 20 bytes
//    whose colour space is not "RGB " is not written.
//  meta, gps: the capture metadata; null reads as empty blocks.
//  iptcLength, iptc: the IPTC block (0 or less for none).
//  method, settings: the ProcessingMethod whose settings block is embedded
//    as XMP (0 for none; settings may then be null).
//  xmpLength, xmp: an XMP packet the caller already has (0 or less for none); it is
//    written unchanged when it holds a settings block of a method that has
//    settings, or when method is 0 or less; otherwise a new packet is built
//    from method, settings and the lens of meta.
// Returns the height on success;
//  -1 invalid argument (null pointer, size or format outside the above),
//     the file cannot be created ("Could not open for writing file:  %s\n"),
//     or no memory for the directory block;
//  -2 the header cannot be written;
//  -3 an image row cannot be written;
//  -12 the directory block cannot be written or the file cannot be completed.
int32_t buf2tif(const void* pixels, const ImageInfoRecord* info, int32_t stride, const uint8_t* icc,
                const MetadataBuf* meta, const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc,
                int32_t method, const TmParam* settings, int32_t xmpLength, const uint8_t* xmp,
                const char* path);

// Replaces the ICC profile of an existing little-endian TIFF: the new profile
// is appended to the file (after one zero byte when the file has an odd
// length, so that it starts on a word boundary) and then the ICC entry is
// pointed at it (the old bytes stay, unreferenced). Returns length; 0 when
// the file has no ICC entry; -1 when it cannot be opened ("Can not open
// input file for reading\n", "... for update\n", "... for appending\n"),
// the entry moved, or an argument is invalid; -2 when a write fails or the
// file would pass 4 GiB.
int32_t update_tif_profile(int32_t length, const uint8_t* profile, const char* path);

// Finds the entry `tag` in the directories of a little-endian TIFF read from
// `stream`. Returns the file position of the entry, with its count and value
// (the first SHORT of the value field for a SHORT entry of count 1 or 2,
// else the 32-bit field) in the outputs; -1 when no directory holds the tag
// (the walk reads each directory once and ends at one that overlaps the
// header or one already read, or when the entry budget of the file's size
// is spent, as the metadata walks do: wq_walk_guard.h); -2 when the file is
// not a little-endian TIFF or a directory is empty; -3 when a seek or read
// fails.
int64_t get_tif_tag(FILE* stream, int32_t tag, int32_t* count, int32_t* value);

}  // extern "C"
