// Colour adjustments driven by a settings block (TmParam): global saturation,
// colour temperature and brightness, and per-colour saturation, hue shift and
// brightness for eight hue sectors, optionally per selection.
//
// Conventions:
//  - Images are interleaved 8- or 16-bit RGB, changed in place. Red is sample
//    0 (the last sample when the channel-order flag, DimParam element 7, is
//    non-zero, blue then being sample 0); green is sample (spp - 1) / 2. Other
//    samples of a pixel are never touched. Rows advance by DimParam element 6
//    samples (also for 16-bit images).
//  - Settings: `params` points to 1 + count blocks: the global block, then one
//    per selection. count is slot 55 of the global block (truncated, at most
//    255) when a selection map is given and that slot is above 0, else 0.
//  - Selection map (`localAdjustmentMap`) at the image's size: two bytes per
//    pixel, rows packed; byte 0 the strength, byte 1 the selection index (255
//    none; an index at or above count means the last selection). A pixel of
//    strength s > 0 takes the selection's result with weight (s + 1) / 256.
//  - Sectors are centred on the hues 0, 30, 60, 120, 180, 240, 270 and 330
//    degrees; slots 21..28 saturation, 31..38 hue shift ("temperature"),
//    41..48 brightness, 0 neutral, -10..+10 the slider range.
//  - Tables are indexed by hue position k / (N - 1), N = 4096.
//  - Threads: `wq_adjust_colors` splits rows into bands on its own joinable
//    threads (started through tv::start_thread) and joins them before it
//    returns; a band whose thread cannot be started runs on the calling
//    thread. Results never depend on the thread count. No state survives a
//    call.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Applies the colour settings of `params` to `image` in place.
// nbProc: threads (bands of at least 3 rows each; otherwise one band inline).
// colorSpace: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB (transfer exponent
// and matrices of the temperature step). method: the ProcessingMethod whose
// slot layout the blocks follow. Of `geometry` it reads width, height,
// samplesPerPixel, outBits (8 or 16), outRowLength and blueFirst.
// For methods 10 and 15 WhiteClip (slot 4) and BlackClip (slot 5) of the
// global block stretch the levels first.
// Returns 1 when nothing needs changing (image untouched); otherwise the row
// count of the last band (the height when one band ran); -1 for a null
// pointer, a size below 1, samples per pixel below 1, a row shorter than
// width x samples per pixel, bits other than 8 or 16 or a colour space other
// than 0..2 (image untouched); -4 when a table cannot be allocated (image
// untouched when it happens before the bands run; a band whose own small
// allocation fails leaves its rows as they were, the others complete).
int32_t wq_adjust_colors(int32_t nbProc, int32_t colorSpace, int32_t method, const TmParam* params,
                         const uint8_t* selectionMap, void* image, DimParam geometry);

// The core rendering that a preview cache keeps ahead of the colour
// adjustments (of the "Ravu Radedovo" and the fusions) is 8-bit at every
// output depth, so that a cache sized for 8 bits serves a 16-bit rendering
// too. wq_core_to_cache stores `samples` samples of an 8- or 16-bit
// rendering (a 16-bit sample as the nearest 8-bit level);
// wq_core_from_cache gives them back at `bits` (an 8-bit level v as v x 257).
void wq_core_to_cache(int32_t bits, int64_t samples, const void* rendering, uint8_t* cache);
void wq_core_from_cache(int32_t bits, int64_t samples, const uint8_t* cache, void* rendering);

// Builds the hue table (N x 3 float, the colour pattern that replaces a
// pixel's chroma: lo + pattern x (hi - lo)) and, when a sector brightness
// slot is set, the brightness curve (N float) of one block; writes the global
// saturation s, temperature t and brightness b. sectors must be 8.
// Returns 1 when the brightness curve was written, 0 when it was not (left
// untouched), -4 when a scratch table cannot be allocated, -1 for a null
// pointer, N below 2 or sectors other than 8.
int32_t getColorAdjustmentLUTs(int32_t method, const TmParam* param, int32_t N, int32_t sectors,
                               float* saturation, float* temperature, float* brightness,
                               float* hueTable, float* brightnessCurve);

// The colour values of one block for a method: s = saturation slot / 10
// (for method 4 (slot 13 x (1.2 if > 0 else 0.8) - 2) / 10), t = slot 12,
// b = the brightness slot, and the three groups of eight sector values.
// Saturation / brightness slots: method 1: 2 / 8; 2: 13 / 0; 3 and 4: 13 / 8;
// 10 and 15: 3 / 6; 11: 1 / 6; any other code: 13 / 6. Returns 9.
int32_t get_color_param(int32_t method, const TmParam* param, float* s, float* t, float* b,
                        float* sectorSat, float* sectorTemp, float* sectorBright);

// Smooth curve over the hue circle through the eight sector values
// (value v -> (v / 10 + 1) / 2 at the sector centre; 0 gives the neutral 0.5).
// Writes N floats. Returns 0, or -4 when scratch memory cannot be allocated
// (curve untouched), -1 for a null pointer or N below 1.
int32_t getColorAdjustmentCurve(const float* values, int32_t N, float* curve);

// Band body of wq_adjust_colors over `rows` rows starting at `map` / `image`.
// The per-set arrays hold count + 1 sets; hue tables and brightness curves
// hold tableSize entries per set. Returns rows (0 when below 1) or -4.
int32_t adjust_colors_orig(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t blueFirst,
                           int32_t rowLength, int32_t bits, float clipGain, float clipOffset,
                           int32_t colorSpace, const float* linearTable, const void* encodeTable,
                           int32_t tableSize, int32_t count, const float* extraGains,
                           const float* brightnesses, const float* temperatures,
                           const float* hueTables, const int32_t* curveFlags,
                           const float* brightnessCurves, const uint8_t* selectionMap, void* image);

// Argument record of one band of wq_adjust_colors.
struct AdjustColorsArgs {
    int32_t band;
    int32_t bandCount;
    int32_t width;
    int32_t height;  // of the whole image; the band computes its rows
    int32_t samplesPerPixel;
    int32_t blueFirst;
    int32_t rowLength;
    int32_t bits;
    float clipGain;
    float clipOffset;
    int32_t colorSpace;
    const float* linearTable;
    const void* encodeTable;
    int32_t tableSize;
    int32_t count;
    const float* extraGains;
    const float* brightnesses;
    const float* temperatures;
    const float* hueTables;
    const int32_t* curveFlags;
    const float* brightnessCurves;
    const uint8_t* selectionMap;  // at row 0, or null
    void* image;                  // at row 0
    int32_t result;               // written by the band
};

// Thread entry: computes the band's rows and pointers, runs
// adjust_colors_orig and stores its result in the record. Returns null.
void* adjust_colors_threaded(void* args);

// One set's brightness-by-colour, chroma, brightness and code steps for a
// pixel of maximum hi and minimum lo (0..1) at hue index k (which includes
// the set's offset of tableSize x set). Writes codes 0..maxv. Returns 1.
int32_t rgb_color_adjust(int32_t curveFlag, int32_t k, const float* brightnessCurves,
                         const float* hueTables, float lo, float hi, double power, float extraGain,
                         float maxv, int32_t* red, int32_t* green, int32_t* blue);

// The temperature step on codes (0..maxv, out-of-range codes are limited):
// linear values through linearTable, to XYZ, X scaled by kx and Z by kz, back
// to RGB, limited to 0..1 and encoded through encodeTable (uint8 entries for
// 8 bits, uint16 otherwise). The outputs may alias the inputs. Returns 1.
int32_t rgb_temperature_adjust(int32_t red, int32_t green, int32_t blue, int32_t bits,
                               const float* linearTable, const void* encodeTable, float kx,
                               float kz, const float* toXYZ, const float* fromXYZ, int32_t* redOut,
                               int32_t* greenOut, int32_t* blueOut);

}  // extern "C"
