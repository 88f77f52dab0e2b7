// PSD and PSB reader: header, image resources, ICC profile and the merged
// composite image. Layers are never read.
//
// Conventions:
//  - All numbers in these files are big-endian. Whether a file is PSD or the
//    large-document PSB variant is taken from the version field of its header
//    (1 PSD, 2 PSB), whatever its name.
//  - The caller clears a `PsdInfo`, fills it with `getPsdInfo` and hands it
//    to `load_psd`; the caller allocates every output buffer.
//  - Composite images: 8- or 16-bit RGB, raw or PackBits, are delivered as
//    interleaved RGB samples in native byte order; 32-bit float RGB (raw
//    only) is delivered as an `RgbeImage` (rows of width red, width green,
//    width blue and width exponent bytes). Channels after the third (alpha,
//    spot colours) are ignored.
//  - Each call opens and closes its own file; nothing is kept between calls.
//    Diagnostics go to standard error only.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// What getPsdInfo reads from the header and the image resources.
struct PsdInfo {
    int32_t width;            // 0
    int32_t height;           // 1
    int32_t bitsPerChannel;   // 2: 8, 16 or 32
    int32_t channels;         // 3
    int32_t xResolution;      // 4: integer part, pixels per inch (resource 1005)
    int32_t yResolution;      // 5: integer part (resource 1005)
    int32_t iccLength;        // 6: ICC profile length (the first resource 1039), 0 for none
    int32_t layerSectionPos;  // 7: file position of the layer and mask section
    int32_t exifPos;          // 8: file position of the EXIF resource's data (1058), 0 for none
    int32_t reserved;         // 9
    int32_t psbHint;  // 10: written by callers from the extension; not read (the header decides)
};
static_assert(sizeof(PsdInfo) == 44, "PsdInfo is eleven int32");

// Reads the header and walks the image resources of `path` into `info`.
// Returns the position of the layer and mask section (info->layerSectionPos,
// positive) on success;
//  -1 null argument, the file cannot be opened, or its header cannot be read;
//  -2 the signature is not "8BPS";
//  -3 fewer than 3 channels, not RGB, or a width or height that is not positive;
//  -4 a size beyond the system's limits (wq_limits.h), or a file too short for
//     the composite image its header describes (the three colour planes: raw
//     at full size, PackBits at its row table and one 2-byte packet per 128
//     bytes of a row, other compressions at 1032 to 1), so that no buffer is
//     sized from a header the file cannot back.
int32_t getPsdInfo(const char* path, PsdInfo* info);

// Copies the ICC profile (resource 1039) of `path` into `buffer`, which holds
// at least info.iccLength bytes as getPsdInfo reported it. Returns the length
// copied; 0 when there is none; -1, -2, -3 as getPsdInfo (-1 also when the
// profile bytes cannot be read); -4 for a size beyond the system's limits.
int32_t psd_profile(const char* path, uint8_t* buffer);

// Reads the merged composite image of `path` described by `info` (from
// getPsdInfo on the same file).
//  order: 1 or more stores planes as R, G, B; 0 or less as B, G, R.
//  rowSamples: output row length in samples; 0 or anything up to 3 x width
//    means 3 x width (8/16-bit only); padding samples are left as they were.
//  out: 8/16-bit files: height rows of rowSamples samples of 1 or 2 bytes;
//    32-bit files: width x height x 4 bytes of RgbeImage.
// Returns the height on success;
//  -1 null argument, unsupported bit depth, open, seek, size or read failure;
//  -2 compression other than raw or PackBits (ZIP variants), or a 32-bit file
//     that is not raw;
//  -3 the PackBits data cannot be read (also when the file ends inside the
//     table of row lengths);
//  -4 out of memory.
// Truncated PackBits data decodes as far as it goes; the rest of the planes
// stays 0. 32-bit samples are read as every float reader reads them
// (wq_rgbe.h): +inf as the largest finite value of the picture over its
// channels (1.0 without one), NaN, -inf and negatives as 0.
int32_t load_psd(int32_t order, const char* path, const PsdInfo* info, int32_t rowSamples,
                 void* out);

// The next 16-, 32- and 64-bit big-endian number of `stream`. Past the end of
// the stream the missing bytes count as 0 and the stream's EOF flag is set.
uint32_t fget2m(FILE* stream);
uint32_t fget4m(FILE* stream);
uint64_t fget8m(FILE* stream);

// Narrows `rows` rows of 16-bit native (little-endian) samples in place to 8
// bits by keeping each sample's high byte. An input row is rowBytes rounded up
// to even, an output row rowBytes / 2 rounded up; output rows follow each
// other from the buffer's start. Returns rows (0 when rows < 1, buffer is
// null or rowBytes is negative).
int32_t from16to8(int32_t rows, int32_t rowBytes, uint8_t* buffer);

}  // extern "C"
