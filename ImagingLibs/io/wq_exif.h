// Capture metadata reader: EXIF, GPS, IPTC and XMP places of JPEG, TIFF and
// PSD/PSB files.
//
// Conventions:
//  - `getExifData` fills a caller-owned `ExifInfo`. The record is cleared
//    before anything is read, so after any result it holds at least zeros
//    (or the fields read before a failure). Callers may use it whatever the
//    result is.
//  - TIFF and EXIF numbers are read in the file's own byte order (0x4949
//    "II" little-endian, 0x4D4D "MM" big-endian); PSD and JPEG marker numbers
//    are big-endian.
//  - Every file position stored in the record is absolute (from the start of
//    the file). Positions that do not fit an int32 are treated as
//    unreachable, and their tags are skipped.
//  - Each call opens its own stream, keeps nothing between calls and closes
//    the file on every path, so several threads may read files at once.
//  - Bad input is expected: truncated files, offsets or counts past the end,
//    walks that would not move forward end with the codes below; nothing is
//    read outside the file and no allocation exceeds the file's size.
//  - Each directory, sub-directory (Exif, GPS) and Photoshop block is read
//    at most once: one that overlaps the TIFF header or something already
//    read is skipped (a main directory ends the walk), and the entries read
//    are bounded by a budget of one per 12 bytes of the file
//    (wq_walk_guard.h). Whatever was read before such a stop is kept, so
//    reading time grows linearly with the file.
//  - Diagnostics ("too many padding bytes", "invalid marker") go to stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {

// Capture metadata of one photograph, in this field order.
struct ExifInfo {
    int32_t reserved0;          // no reader fills it; copied to MetadataBuf element 6
    float exposureTime;         // seconds; 0 when absent
    float fNumber;              // 0 when absent
    int32_t iso;                // 0 when absent
    int32_t reserved1;          // always 0
    float focalLength;          // millimetres
    int32_t focalLength35mm;    // millimetres, as the file gives it
    float focalPlaneXRes;       // pixels per resolution unit
    int32_t focalPlaneResUnit;  // EXIF unit code (2 inch, 3 centimetre)
    char model[65];             // NUL-terminated, at most 63 characters read
    char captureTime[21];       // "YYYY:MM:DD hh:mm:ss", at most 19 characters read
    char lens[64];              // NUL-terminated text of the XMP property aux:Lens
    int32_t thumbWidth;         // the three thumbnail sizes come only from a
    int32_t thumbHeight;        // Photoshop thumbnail resource
    int32_t thumbRowBytes;
    int32_t thumbLength;  // bytes of the embedded JPEG thumbnail
    int32_t thumbOffset;  // absolute file position of that thumbnail
    int32_t orientation;  // EXIF orientation 1..8; 0 when absent
    int32_t iptcLength;   // bytes of the IPTC block
    int32_t iptcOffset;   // absolute file position of the IPTC block
    int32_t xmpLength;    // bytes of the XMP packet
    int32_t xmpOffset;    // absolute file position of the XMP packet
    int32_t colorSpace;   // EXIF ColorSpace: 1 sRGB, 2 Adobe RGB (1998); 0 otherwise
    char latitudeRef;     // 'N' or 'S'
    int32_t latitude[6];  // degrees, minutes, seconds as num/den pairs, as stored
    char longitudeRef;    // 'E' or 'W'
    int32_t longitude[6];
    char altitudeRef;         // 0 above, 1 below sea level
    int32_t altitude[2];      // metres, num/den
    int32_t gpsTimeStamp[6];  // hours, minutes, seconds as num/den pairs
    char gpsDate[11];         // "YYYY:MM:DD"
};

// Kinds accepted by getExifData (the batch code passes its file type minus one).
enum { EXIF_KIND_TIFF = 0, EXIF_KIND_JPEG = 1, EXIF_KIND_PSD = 2 };

// Reads the capture metadata of a file into `info`.
// kind: 0 TIFF, 1 JPEG, 2 PSD or PSB; any other value is read as TIFF.
// Returns 1 read (also when the file holds none of the tags);
//   -1 open, read or structure failure (also a null argument, a JPEG that
//      ends before any APP1, SOS or EOI marker, a PSD without EXIF resource);
//   -2 not the expected format or no Exif data;
//   -3 unsupported PSD (fewer than 3 channels or not RGB) or a TIFF header
//      without 42;
//   -10 a JPEG marker was expected and not found in the IPTC scan.
// In a JPEG, the first XMP packet after the Exif segment (within ten
// segments) gives the lens (aux:Lens); its place is kept in xmpLength and
// xmpOffset only when the packet holds a settings block of a method with
// settings. xmpLength is the packet's own length.
// The IPTC block of a JPEG (APP13 Photoshop resources) is looked for also
// when the file has no Exif data or a TIFF header that gives -2 or -3: the
// result is then that code, with the IPTC place filled in.
int getExifData(const char* path, int kind, ExifInfo* info);

// Exif and GPS directories. The stream stands at the directory; byteOrder is
// 0x4949 or 0x4D4D; base is the file position of the TIFF header, to which
// every offset in the directory is relative. Both return 1 (-1 for a null
// argument).
int parse_exif_data(FILE* file, int byteOrder, int64_t base, ExifInfo* info);
int parse_gps_data(FILE* file, int byteOrder, int64_t base, ExifInfo* info);

// Photoshop image-resource block of `length` bytes at the stream's position
// (only the part that lies inside the file is read). Fills the thumbnail
// and IPTC places. Returns the thumbnail length of the last thumbnail
// resource found, else 1; -4 when the block cannot be buffered; -1 for a
// null argument.
int parse_photoshop_data(FILE* file, int64_t length, ExifInfo* info);

// Copies the IPTC block of `length` bytes at the absolute `offset` of the
// file into `buffer` (at least length bytes). Returns length; 0 when the
// block does not lie inside the file (or length/offset is negative); -1 when
// the file cannot be opened or sized, or the read is short; -2 when the
// block does not begin with the IPTC tag marker 0x1C.
int read_iptc(const char* path, int32_t length, int32_t offset, uint8_t* buffer);

// Capture time "Y:M:D h:m:s" read as local time; writes reference minus
// capture time in seconds. Returns 1; -1 when the text does not give six
// numbers (or is null); -2 when the date cannot be converted.
int time_from_datetime(const char* text, time_t reference, double* seconds);

// Clears the whole record (what getExifData does first).
void init_exifInfo(ExifInfo* info);
// Clears only the nine leading numeric fields.
void initExifInfo(ExifInfo* info);

// Byte-order readers: 16- and 32-bit values in the order of the mark
// (0x4949 little-endian, anything else big-endian), or big-endian. At the
// end of the file the missing bytes read as 0xFF.
uint16_t fgetmi2(FILE* file, int byteOrder);
uint32_t fgetmi4(FILE* file, int byteOrder);
uint16_t fgetm2(FILE* file);
uint32_t fgetm4(FILE* file);

}  // extern "C"
