// Radiance RGBE (.hdr) files: size and capture metadata of a file, readers
// into an RgbeImage (full size or sampled), the writer and the strip writer.
//
// Conventions:
//  - Callers learn the size with rgbe_dim, allocate 4 x width x height bytes
//    for the RgbeImage (row-planar rows, see wq_rgbe.h) and then read.
//  - Header lines end with a newline byte; a line is read whole however
//    long it is. The header ends at a line that is empty or holds only
//    blanks and tabs after a leading blank or tab (rgbe_end_of_header); the
//    next line is the resolution line "-Y <height> +X <width>", the only
//    orientation accepted (rows from the top, pixels from the left). A
//    width or height beyond tv::kMaxImageSide, or more pixels than
//    tv::kMaxImagePixels, makes the line unusable; readers size their row
//    buffers only from a resolution line they have read and checked.
//  - Scanlines: widths 8..32767 are written in the run-length form (scanline
//    header 2, 2, width >> 8, width & 255, then the red, green, blue and
//    exponent components each as run and dump packets); other widths are
//    written flat (red, green, blue, exponent per pixel). Readers take a
//    file whose first scanline starts 2, 2 and a byte below 128 as
//    run-length, except that for widths below 8 only the exact scanline
//    header 2, 2, 0, width counts; everything else is flat.
//  - Numbers in headers are written and read independently of the locale.
//  - The writers never leave a partly written file under the destination
//    name: wq_io_rgbe_write and strip 0 write a temporary file in the same
//    folder and rename it into place; a later strip that fails is cut off
//    again.
//  - Codes: -1 open, seek, read or header-write failure, no end of header,
//    an invalid argument; -2 a row or scanline header cannot be read
//    (preview reader), a flat row cannot be written (writers), no end of
//    header (rgbe_dim); -3 no usable resolution line (rgbe_dim); -4 out of
//    memory or a scanline whose width is not the image width; -5 end of file
//    inside a run-length scanline (preview reader); -200 the file's size is
//    not the size the caller expects; -201 a scanline header with a third
//    byte of 128 or more in a run-length file; -202 a packet that would pass
//    the end of its component, or a dump of 0 bytes. After a negative code
//    the destination may be partly written. Every function closes its file
//    on every path. All functions are re-entrant; a file must not be read
//    while another thread writes it.
//  - Diagnostics go to standard error (those of the preview reader and of a
//    failed flat row to standard output), one line starting with the
//    function's name; a failed flat row is reported as
//    "wq_io_rgbe_write uncompressed failed on line <row>" by both writers.
#pragma once

#include <cstdint>

#include "wq_metadata.h"

extern "C" {

// Size of a Radiance file: out[0] width, out[1] height, out[2] the file size
// in bytes (at most INT32_MAX). Returns the number of header lines before
// the resolution line; -1 when the file cannot be opened or measured (or an
// argument is null); -2 when the header does not end; -3 when the
// resolution line does not give a positive width and height within the
// system's limits (wq_limits.h); -4 when the bytes after it cannot hold
// that many pixels in any scanline form (4 bytes a pixel flat; a run-length
// scanline at least 4 + 8 x ceil(width / 127) bytes), so that no buffer is
// sized from a size the file cannot back. out is written only on success.
int32_t rgbe_dim(const char* path, int32_t out[3]);

// Capture metadata of the header into a MetadataBuf the caller has cleared:
// "CAMERA=" (model text, at most 64 bytes, NUL-padded), "CAPDATE=" (capture
// time, at most 20 bytes), "ICC_PROFILE=" (element 7: 0 "sRGB...",
// 1 "Adobe RGB...", 2 "ProPhoto RGB...", else unchanged; -1 when absent),
// "SHUTTER=", "APERTURE=", "FOCAL_LENGTH=" (rationals with denominator
// 100000) and "ISO=". Returns the number of header lines before the
// resolution line, or -1 when the file cannot be opened, has no end of
// header, or an argument is null.
int32_t extract_rgbe_exif(const char* path, MetadataBuf* meta);

// 1 when the line ends the header: its first byte is NUL or a newline, or
// it begins with a blank or a tab and every byte up to the first NUL within
// bufferLength is a blank, a tab or a newline. Else 0 (also for a null line
// or a length below 1).
int32_t rgbe_end_of_header(const char* line, int32_t bufferLength);

// Reads the whole image into rgbe (4 x width x height bytes). Returns the
// height when every row was read (0 for a height below 1); -1, -4, -200,
// -201, -202 as in the conventions (-1 also for an end of file anywhere in
// the pixel data).
int32_t wq_io_read_rgbe(int32_t width, int32_t height, const char* path, uint8_t* rgbe);

// Reads a smaller image by sampling: preview row i is source row
// floor(i x height / previewHeight), preview column k source column
// floor(k x width / previewWidth) (float32 steps). The preview size must be
// at least 1 and not exceed the image size. Returns the preview height on
// success; -1 (cannot open, no end of header, invalid argument), -2, -4, -5,
// -200, -201, -202 as in the conventions.
int32_t wq_io_read_preview_rgbe(int32_t width, int32_t height, int32_t previewWidth,
                                int32_t previewHeight, const char* path, uint8_t* rgbe);

// Writes an RgbeImage with the header "#?RADIANCE", the capture lines
// "CAMERA=", "CAPDATE=", "ICC_PROFILE=" (profileName, at most 32 characters,
// when it begins with a non-zero ASCII byte), "SHUTTER=", "APERTURE=",
// "ISO=", "FOCAL_LENGTH=", "35MM_EQUIV=", "FOCAL_PLANE_XRESOLUTION=",
// "FOCAL_PLANE_RESOLUTIONUNIT=" for the values present in meta (which may be
// null), "Generated with Tonvantara Pro 6.2 for Linux",
// "FORMAT=32-bit_rle_rgbe", an empty line and "-Y <height> +X <width>".
// Text values end at their first NUL or newline. Returns the height when
// every row was written; -1 (invalid argument, create or header-write
// failure, or a failed run-length row), -2 (a flat row could not be
// written), -4 (out of memory).
int32_t wq_io_rgbe_write(const char* path, int32_t width, int32_t height, const MetadataBuf* meta,
                         const char* profileName, const uint8_t* rgbe);

// Writes strip number stripIndex of an image cut into bands of stripHeight
// rows (the last band holds what remains): strip 0 creates the file with a
// short header and the resolution line of the whole image, later strips
// are appended. strip holds the band's rows as an RgbeImage. Returns the
// number of rows written; the codes of wq_io_rgbe_write otherwise (-1 also
// when the strip lies outside the image).
int32_t wq_write_strip_rgbe(const char* path, int32_t stripIndex, int32_t stripHeight,
                            int32_t width, int32_t height, int32_t unused, const uint8_t* strip);

}  // extern "C"
