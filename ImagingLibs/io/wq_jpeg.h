// JPEG reading and writing over libjpeg (interface version 62).
//
// Conventions:
//  - Every function makes and destroys its own libjpeg object, file handle
//    and memory source; a fatal libjpeg error jumps back into the function
//    that called libjpeg (through a jump buffer kept per call), which cleans
//    up, writes one line to standard error and returns -3. Warnings are
//    printed by libjpeg and decoding goes on, except those that say the
//    data is damaged (wq_jpeg_scan.h: all but bytes skipped before the end
//    marker): they end the call as a fatal error does, since libjpeg would
//    pad the rest of the image with grey. The functions share no state, so
//    calls may run on several threads at once.
//  - A frame header is checked before anything is sized from it
//    (tv::jpeg_frame_check): its size must be within the system's limits
//    and within what the entropy-coded data can hold (comments and other
//    marker segments padding a file are not data), and a decoder counts the
//    bytes it skips against the frame as it goes (tv::jpeg_probe_data
//    before the image is sized, tv::jpeg_data_skipped while it decodes).
//    tv::jpeg_probe_data also refuses a file of more than
//    tv::kJpegMaxScans scans and one closed after scans that do not cover
//    its frame (wq_jpeg_scan.h).
//  - ICC profiles travel in APP2 "ICC_PROFILE" chunks of at most 65519
//    bytes (byte 12 the chunk's sequence number from 1, byte 13 the count).
//  - The writer builds the file under a temporary name in the destination's
//    folder and renames it into place when complete; a failure leaves the
//    destination as it was.
//  - Pixels are interleaved, top row first; the caller owns every buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wq_metadata.h"
#include "wq_settings.h"
#include "wq_tiffwrite.h"  // ImageInfoRecord

extern "C" {

// Reads the header of the JPEG file `path`: width, height, output
// components (samplesPerPixel), bitsPerSample 8, the JFIF densities as
// stored (xResolution, yResolution; 1 and 1 without JFIF), and iccLength
// when the file holds a complete, consistent ICC profile (left as it was
// otherwise). Other fields are not touched.
// Returns 8; -1 when the file cannot be opened (or a null argument); -3 when
// libjpeg fails ("jpeglib call from infojpg returned an error\n"); -4 when
// the frame fails tv::jpeg_frame_check for the file's size (the fields are
// filled all the same).
int32_t infojpg(const char* path, ImageInfoRecord* info);

// Copies the ICC profile of `path`, its chunks put in sequence order, into
// `profile` (at least the iccLength infojpg reported). Returns its length;
// 0 when the file holds no complete, consistent profile (mixed chunk
// counts, a zero, out-of-range or repeated sequence number, a missing
// chunk); -1 when the file cannot be opened (or a null argument); -3 when
// libjpeg fails.
int32_t jpg_profile(const char* path, uint8_t* profile);

// Writes `pixels` as the baseline JPEG `path` at libjpeg quality `quality`
// (1..100) with, in this order, the JFIF APP0 (densities from xResolution
// and yResolution, dots per inch), an APP1 Exif block from metadata and gps
// (write_exif_block for a JPEG: orientation from info->orientation, the
// resolution, pixel size and components of the image, ColorSpace sRGB
// without a profile, uncalibrated with one), an APP13 IPTC block
// (iptcLength > 0), an APP1 XMP packet between xpacket lines with the
// settings of `method` and the lens of metadata (method > 0 or a lens
// text), and the ICC profile in APP2 chunks
// (info->iccLength > 0 and iccProfile not null).
//  info: width, height, samplesPerPixel 1 (grey) or 3 (RGB), from16Bits 0
//    (8-bit samples; rowLength is the distance between rows in bytes) or 1
//    (16-bit samples, their high bytes written; rowLength is the distance
//    between rows in 16-bit samples, at least one row's).
//  metadata, gps: read only; null reads as empty blocks.
//  settings: the TmParam of method (may be null when method is 0).
// Returns the height on success; -1 when the file cannot be created ("can't
// open %s\n") or a pointer argument is null; -3 when libjpeg fails, the
// file cannot be completed, or the description is outside the above.
int32_t WQwritejpg(const char* path, int32_t quality, const ImageInfoRecord* info,
                   int32_t rowLength, const uint8_t* iccProfile, const MetadataBuf* metadata,
                   const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc, int32_t method,
                   const TmParam* settings, const void* pixels);

// Rows handed to the writer while they are being made: before it codes row
// y the writer calls wait(context, y + 1), which returns once at least that
// many rows from the top are in place, with the number of rows now in place
// (so that the writer asks again only past them), or 0 when they will never
// be: the file is then abandoned (-3, nothing left behind).
struct JpegRowGate {
    int32_t (*wait)(void* context, int32_t rows);
    void* context;
};

// WQwritejpg over pixels that are still being made (gate may be null).
int32_t WQwritejpg_gated(const char* path, int32_t quality, const ImageInfoRecord* info,
                         int32_t rowLength, const uint8_t* iccProfile, const MetadataBuf* metadata,
                         const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc, int32_t method,
                         const TmParam* settings, const void* pixels, const JpegRowGate* gate);

// Decodes a JPEG held in memory (an EXIF thumbnail, or a whole file read
// into memory).
//  mode 1: reads the header only: writes width, height and components
//    (3 colour, 1 grey) and returns the height; out is not touched.
//  mode 2: decodes into out and trims dark bands at the top and bottom
//    (rows whose pixels all sum to at most 30 over their first, middle and
//    last components) when together they are fewer than a quarter of the
//    height: height then receives the remaining rows, which start at out.
//    Callers set height to the full height beforehand.
//  other modes: decodes into out and writes height.
//  rowLength: optional; when given and positive, output rows are
//    max(width x components, *rowLength) bytes apart and the first and last
//    components of every pixel are exchanged (RGB becomes BGR); otherwise
//    rows are width x components bytes apart in the decoder's order.
//  out: at least height x row bytes.
// Returns the bytes written when decoding (rows x row bytes, not reduced by
// a trim); -1 a null pointer; -3 when libjpeg fails, including data that
// ends before the image does ("jpeglib call from wqread_jpg_thumbnail
// returned an error\n"), and for too many scans, scans that do not cover
// the frame (mode 1 included) or a 12-bit, lossless or hierarchical file
// (each logged as "wqread_jpg_thumbnail: <reason>\n"); -4 when the row
// buffer cannot be allocated, the image would pass 2 GiB, or the frame fails
// tv::jpeg_frame_check for `length` or the data its decoder reads cannot
// hold it (tv::jpeg_probe_data; mode 1 included).
int32_t wqread_jpg_thumbnail(const uint8_t* data, int32_t length, int32_t mode, int32_t* width,
                             int32_t* height, int32_t* components, int32_t* rowLength,
                             uint8_t* out);

}  // extern "C"

namespace tv {

// True when `head` (the first `n` bytes of a file) starts a JPEG: the
// start-of-image marker, all that libjpeg asks of the first bytes. What
// follows is judged as the decoders meet it, stray bytes before the next
// marker included, which they skip as djpeg does
// (tv::jpeg_warning_before_first_scan, wq_jpeg_scan.h): every check of a
// file's kind takes a JPEG by this, so that none refuses a file the readers
// take.
inline bool jpeg_starts_image(const uint8_t* head, size_t n) {
    return head && n >= 2 && head[0] == 0xFF && head[1] == 0xD8;
}

// Pixels a byte of Huffman-coded JPEG data can stand for at most, with a
// margin of two: every 8 x 8 block of a full-resolution component costs at
// least one bit (a DC code, or a refinement bit), 512 pixels a byte.
inline constexpr int64_t kJpegPixelsPerByte = 1024;

// The entropy-coded bytes among the `length` bytes that follow a scan
// header: those of every scan, each from its header to the next marker that
// is not a restart marker. Marker segments (comments, application data,
// tables, further scan headers) are not counted, nor anything after the
// end-of-image marker. In arithmetic-coded data the zero bytes just before
// a marker (a restart marker included) are not counted either: the decoder
// supplies zeros once it meets a marker, so they say nothing. Counting stops
// once `enough` is reached.
int64_t jpeg_entropy_bytes(const uint8_t* data, size_t length, bool arithmeticCoding,
                           int64_t enough = INT64_MAX);

// Whether a JPEG frame of width x height can be taken on when dataBytes of
// entropy-coded data (jpeg_entropy_bytes, less what the decoder skips) follow
// its first scan header.
// Returns 0 when it can; -4 when the size is beyond the system's limits
// (wq_limits.h) or the pixels exceed dataBytes x kJpegPixelsPerByte: the
// claim is far beyond what the data can hold, and decoding it would only pad
// grey. The bound holds for arithmetic coding too: it can spend less than a
// bit on a flat block, but a photograph never comes near a byte for 1024
// pixels, and only a crafted file claims a huge image in a few bytes.
// Comments or application data padding a file do not count as data.
int32_t jpeg_frame_check(int64_t width, int64_t height, bool arithmeticCoding, int64_t dataBytes);

// The same for a file held in memory: `data` and `length` are what follows
// the first scan header (after jpeg_read_header, the source's next input
// byte and bytes in buffer).
int32_t jpeg_frame_check(int64_t width, int64_t height, bool arithmeticCoding, const uint8_t* data,
                         size_t length);

}  // namespace tv
