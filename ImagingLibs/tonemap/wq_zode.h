// "Zode Zidezivava" (method 2): a pixel-by-pixel photoreceptor curve
// V = I / (I + sigma) whose semi-saturation follows a mix of the pixel's
// luminance and the image's median, stretched between black and white points
// taken from the image statistics, then the method's colour settings
// (saturation, colour temperature, individual colours) and the selections'
// own brightness and colour settings blended by their mask strength.
//
// Settings read, block 0: 0 Brightness, 1 Compression, 2 Contrast,
// 3 WhiteClip, 4 BlackClip, 12 ColorTemperature, 13 Saturation, the
// individual colours, 55 selection count, 56 / 57 column range. Each
// selection block: 0, 12, 13 and its individual colours. Nothing is written
// into the settings.
//
// A full-strength selection (strength 255) whose own temperature is 0 renders
// the unshifted source colours (the base's temperature shift is not applied).
// Planar output (DimParam element 9 = 3) is written interleaved and then
// rewritten as colour planes, whatever the thread count.
#pragma once

#include "wq_tonemap.h"

// A picture whose largest luminance is at most this many times its smallest
// is flat: the method stretches the range between them to the whole output,
// and a range this narrow is rounding, not brightness. An RgbeImage keeps a
// pixel's brightest channel as an 8-bit mantissa of 128 to 255, so one
// rounding step is at most one part in 128: two pixels of one brightness
// can differ by that much and no more (merging identical photographs gives
// such pictures), while the smallest step of an 8-bit grey photograph,
// linearised (two neighbouring codes, to the power 2.2), is more.
// Stretched, a range within rounding renders as black, or as one pure
// colour where the channels of a coloured picture fall either side of the
// stretch.
inline constexpr double kZodeFlatRatio = 1.0 + 1.0 / 128.0;

extern "C" {

// Renders an RgbeImage (or, with DimParam inputLayout 10, interleaved float
// samples) into 8- or 16-bit output.
//  settings: 1 + nSel blocks (nSel = slot 55 when map is not null).
//  map: selection map at the image's size, or null.
//  stats: LogLumStats (logMinMaxMoy): [0] min, [1] max, [3] median,
//    [4] 99.5 % point of the natural log luminance.
//  expTable: 256 floats, entry E = 2^(E - 136).
//  dim: width, height, samplesPerPixel, outBits 8/16, outRowLength (samples),
//    blueFirst, planarOutput, inputLayout.
//  threads: worker threads (below 2: the calling thread).
// Only columns x0 .. x1 - 1 are written: x0 = slot 56 when 0 < slot 56 <
// width - 1, else 0; x1 = min(slot 57, width) when slot 57 > 0, else width.
// Returns the row count of the last band (the height with one thread);
// -1 for a null pointer or a bad geometry (size below 1, outBits other than
// 8/16, samples below 1, a short output row); -3 when stats[0], [1], [3] or
// [4] is not finite; -5 for a flat picture: stats[0] not below stats[1], or
// the source's lit pixels all within kZodeFlatRatio of each other in
// luminance; -4 out of memory; -2 when a worker thread cannot be started
// (the started ones are joined). Nothing is written on -1, -3, -4 and -5.
int32_t tm_simple(const float* settings, const uint8_t* map, const float* stats,
                  const float* expTable, const void* src, void* dst, DimParam dim, int32_t threads);

// tm_simple for part of a larger picture (a band of its rows, a crop)
// rendered with that picture's statistics: the picture was judged when it
// was rendered whole with them, and the part is judged by the statistics
// alone, -5 only when stats[0] is not below stats[1]. Its pixels are not
// asked: a band of clipped sky or of black night in a picture with a range
// is no flat picture. Arguments and other results as tm_simple's.
int32_t tm_simple_part(const float* settings, const uint8_t* map, const float* stats,
                       const float* expTable, const void* src, void* dst, DimParam dim,
                       int32_t threads);

// tm_simple with its rows handed on as they are made: the rows are rendered
// in bands taken in order from the top by the threads, and rowsDone(context,
// first, end) is called on the thread that rendered rows first .. end - 1 as
// soon as they are written (bands finish in no fixed order). Interleaved
// output only (planarOutput other than 3, else -1). The pixels are those of
// tm_simple for every thread count; a band whose thread cannot be started
// runs on the calling thread. Results as tm_simple's, without -2.
int32_t tm_simple_rows(const float* settings, const uint8_t* map, const float* stats,
                       const float* expTable, const void* src, void* dst, DimParam dim,
                       int32_t threads, void (*rowsDone)(void* context, int32_t first, int32_t end),
                       void* context);

// Body over one band of rows (dim.height rows, pointers at the band's first
// row). flags: tables built per block; brightFlags: brightness table in use
// per block; hueTables: 4096 x 3 floats per block; brightTables: 4096 floats
// per block. Returns the number of rows processed.
int32_t tm_simple_orig(const float* settings, const uint8_t* map, const float* stats,
                       const float* expTable, const int32_t* flags, const int32_t* brightFlags,
                       DimParam dim, const float* hueTables, const float* brightTables,
                       const void* src, void* dst);

// Argument record of one band of tm_simple.
struct TmSimpleArgs {
    const float* settings;
    const uint8_t* map;
    const float* stats;
    const float* expTable;
    const int32_t* flags;
    const int32_t* brightFlags;
    DimParam dim;
    const float* hueTables;
    const float* brightTables;
    const void* src;
    void* dst;
    int32_t result;
};

// Thread entry: runs tm_simple_orig on the record and stores its result.
void* tm_simple_threaded(void* args);

}  // extern "C"
