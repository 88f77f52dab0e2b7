// Tone mapping: turns one HDR image (an RgbeImage, or an 8- or 16-bit
// photograph) into a displayable 8- or 16-bit image. This header holds the
// conventions every operator of the library shares and the small input
// helpers that prepare images for the operators; each operator has its own
// header beside this one.
//
// Conventions:
//  - Geometry travels as a `DimParam` and the run options as an `optimParam`
//    (wq_types.h), both by value: an operator may change its copy (the Ravu
//    Radedovo driver switches its requestType between passes) without the
//    caller seeing it. Path texts stay the caller's.
//  - The caller owns every buffer (source, work buffer, cache, destination)
//    and every temporary file. Nothing is kept between calls.
//  - An RgbeImage is row-planar, 4 x width bytes a row: width red mantissas,
//    width green, width blue, width exponents. A channel is mantissa x
//    table[E] with the exponent table of exp_lut(table, -8), entry E =
//    2^(E - 136); a pixel whose exponent byte is 0 is black.
//  - Interleaved photographs: red at sample 0, green at (spp - 1) / 2, blue
//    at spp - 1; a non-zero blueFirst (DimParam element 7) swaps red and
//    blue, for input and output.
//  - Settings: a pointer to 1 + (slot 55) TmParam blocks of 60 floats. Block
//    0 holds the method's settings; block j + 1 the settings of selection j
//    of the selection map. Some operators write working values into block 0
//    (each operator's header says which), so two calls never share a block
//    at the same time. Non-finite settings are clamped before any integer
//    conversion or table index.
//  - Selection map (`localAdjustmentMap`): two bytes a pixel, strength
//    0..255 then the selection index (255 none), rows of 2 x width bytes, or
//    null.
//  - Threads: an operator that splits its work starts nbProc joinable
//    threads (through tv::start_thread), thread i takes the rows from
//    i x (height / nbProc) to the next band, the last thread the rest; all
//    threads are joined before the call returns. Below 2 the work runs on
//    the calling thread. Results never depend on the thread count.
//  - Progress: a WQProgressCallback (or null) reported through progress()
//    (wq_workdiv.h) with fractions 0..1; the operators do not stop when the
//    callback sets the flag.
//  - Results: int, 0 or more is success. The row count (height) for the
//    Zode Zidezivava, convert_to_rgbe and rgb_interleaved2color_planes; 1
//    for the Ravu Radedovo driver, 9 after its statistics-only request;
//    -1 the Ravu Radedovo engine reported an error, or a null pointer or
//    impossible size given to a helper; -2 a worker thread cannot be started
//    (Zode Zidezivava) or unsupported bit depth; -4 memory exhausted;
//    -5 log minimum of the statistics not below the log maximum (Zode
//    Zidezivava); -6 to -11 a photograph that has a range of brightness
//    but is flat as convert_to_rgbe gives it to the Zode Zidezivava (the
//    kZode...TonesMerged codes below, from hdr_process and
//    converted_flat_code).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"
#include "wq_workdiv.h"

// The refusals of a Zode Zidezivava rendering of an 8- or 16-bit
// photograph that has a range of brightness of its own, but whose
// conversion (convert_to_rgbe) read its dark tones (luma 4 or less: grey
// samples below 5 of 255, or below 1280 of 65535) as one, the darkest
// mid-tone, or its saturated ones (luma 254 or more: from 254 of 255, or
// from 65024 of 65535) as one, the brightest mid-tone, and whose mid-tones
// have no range: the picture the operator is given is flat although the
// photograph is not. Each code names the tones read as one and the
// photograph's depth, which says where they lie; a photograph flat itself
// keeps -5.
inline constexpr int32_t kZodeDarkTonesMerged16 = -6;
inline constexpr int32_t kZodeSaturatedTonesMerged16 = -7;
inline constexpr int32_t kZodeDarkAndSaturatedTonesMerged16 = -8;
inline constexpr int32_t kZodeDarkTonesMerged8 = -9;
inline constexpr int32_t kZodeSaturatedTonesMerged8 = -10;
inline constexpr int32_t kZodeDarkAndSaturatedTonesMerged8 = -11;

extern "C" {

// Camera table of n entries that linearises raw samples: exponent p = 1.0
// when kind > 0, else 2.2; table[i] = (i x (1 / (n - 1)))^p x (n - 1) for
// i = 1 .. n - 1 (the quotient in single precision, the power and product in
// double, stored as float), table[0] = table[1]. Returns n; 1 (nothing
// written) when n is below 2; -1 when table is null.
int32_t camcurve(int32_t kind, int32_t n, float* table);

// Converts an interleaved 8- or 16-bit photograph into an RgbeImage of
// width x height. Each pixel's luma v = (54 R + 183 G + 19 B) >> 8 (16-bit
// samples shifted right by 8 first) classifies it: v <= 4 dark, v >= 254
// saturated, otherwise it is linearised through `table` (256 or 65536
// entries) and encoded. Dark pixels then become a grey of the smallest
// positive luminance Y = 0.3 r + 0.6 g + 0.1 b of the mid-tone pixels,
// saturated ones a grey of the largest.
// An image with no mid-tone pixel has no such greys: then every pixel,
// dark and saturated ones too, is linearised and encoded as a mid-tone
// pixel is. A pixel the table gives no positive value still becomes a grey:
// of the smallest positive Y, or without any, of table[5 << (bits - 8)]
// (a non-positive table value there gives black pixels).
// rowLength: samples from one source row to the next (at least width x spp).
// Returns height; 0 for height 0; -1 for a null pointer, width below 1 with
// rows to convert, spp below 1, a negative height or a short row; -2 for
// bits other than 8 or 16.
int32_t convert_to_rgbe(int32_t bits, int32_t width, int32_t height, int32_t samplesPerPixel,
                        int32_t rowLength, int32_t blueFirst, const float* table, const void* src,
                        uint8_t* dst);

// The figures of a photograph that convert_to_rgbe gives its dark and
// saturated pixels. They are the whole photograph's: a part of it (a crop, a
// band of rows) converted by itself would give a clipped sky the brightest
// mid-tone of the part, not of the picture, and read a sky beside a grey
// band, or black beside a dark grey, as one grey. A part converted with the
// whole picture's figures has, at its place, the whole conversion's pixels.
struct RgbeConversionFigures {
    // 1: the photograph has mid-tone pixels, and its dark and saturated ones
    // become the greys below; 0: it has none, and every pixel is encoded as a
    // mid-tone pixel is (the greys then serve only pixels without a mantissa).
    int32_t midTones;
    // The largest luminance Y of the pixels encoded, the grey of saturated
    // pixels (and of pixels too bright for an exponent byte).
    float brightest;
    // The smallest positive Y of the pixels encoded, the grey of dark pixels
    // (and of pixels the table gives no positive value).
    float darkest;
};

// convert_to_rgbe with the figures given or handed back. given null: the
// figures are measured on this image, as convert_to_rgbe measures them (the
// result is convert_to_rgbe's, byte for byte). given not null: the image is
// part of a photograph whose figures these are, and its pixels are
// classified and encoded as convert_to_rgbe does but take the given greys,
// so that each row equals the whole photograph's conversion at that place.
// used (or null) receives the figures applied. Results as convert_to_rgbe's;
// -1 also for given figures whose midTones is not 0 or 1 or whose greys are
// not finite.
int32_t convert_to_rgbe_figures(int32_t bits, int32_t width, int32_t height,
                                int32_t samplesPerPixel, int32_t rowLength, int32_t blueFirst,
                                const float* table, const RgbeConversionFigures* given,
                                const void* src, uint8_t* dst, RgbeConversionFigures* used);

// Why the Zode Zidezivava refused as flat (-5) what convert_to_rgbe made of
// a photograph (the same arguments, without the destination): -5 when the
// flatness is the photograph's own, that is when its pixels' luminances Y
// through `table` (lit pixels only) lie within kZodeFlatRatio of each other,
// when it has no mid-tone pixel (the conversion then keeps every pixel's
// value) or no dark and no saturated one (it then reads no pixel as
// another); otherwise the kZode...TonesMerged code of the tones the
// conversion read as one at this depth. -5 for height 0; -1 and -2 for the
// arguments convert_to_rgbe refuses with them. Reads the photograph once.
int32_t converted_flat_code(int32_t bits, int32_t width, int32_t height, int32_t samplesPerPixel,
                            int32_t rowLength, int32_t blueFirst, const float* table,
                            const void* src);

// Rewrites an interleaved 8- or 16-bit image (outBits of dim) in place as
// three colour planes: red at sample 0, green at width x height, blue at
// 2 x width x height (rows without gaps; a fourth sample is dropped).
// scratch must hold width x height x spp x (outBits / 8) bytes; the image is
// copied there first. For other output depths only the copy is made.
// Returns the height; 0 when the height is 0 or less; -1 for a null pointer,
// width or spp below 1.
int32_t rgb_interleaved2color_planes(void* scratch, void* image, DimParam dim);

// Reads a Radiance file into an RgbeImage of size[0] x size[1]: returns what
// wq_io_read_rgbe(size[0], size[1], path, dst) returns; -1 when size is null.
int32_t decomp_rle(const char* path, const int32_t* size, uint8_t* dst);

// Log luminance of an image: kind 0 floats, 1 16-bit samples through table,
// 2 8-bit samples through table; pixels pixelStep samples apart, rows
// rowStep samples apart; L = 0.2126 R + 0.7152 G + 0.0722 B with R the
// first, G the (pixelStep - 1) / 2 and B the last sample of a pixel.
// logs (width x height floats) receives ln L, or the smallest logarithm of
// the image for pixels whose L is not positive. result[0] = exp(mean of the
// logarithms), result[1] = exp(largest) / result[0], result[2] =
// exp(smallest); all three are left unchanged when no pixel is positive.
// Returns the number of pixels of positive luminance; -1 for a null pointer
// (table only for kinds 1 and 2), a size or step below 1, or a kind outside
// 0..2.
int32_t get_log_lum(int32_t kind, int32_t width, int32_t height, int32_t pixelStep, int32_t rowStep,
                    float* result, const float* table, const void* image, float* logs);

// Slider position to parameter: v = (position / 100)^exponent x 200000.
int32_t slider2param(int32_t position, double exponent);
// Parameter to slider position: v = (value / 10)^exponent x 100.
// Both return the integer part of v plus 1 when the fraction is above 0.5
// (exactly 0.5 rounds down); a non-finite v gives 0, and v is limited to the
// int32 range.
int32_t paramf2slider(float value, double exponent);

}  // extern "C"
