// "Fusion/Intensive" (method 11) and the tiled histogram smoothing behind it.
//
// Conventions:
//  - Photographs (`src`): n photographs one after another, each h rows of w
//    pixels of spp interleaved unsigned samples (8- or 16-bit, `inBits`),
//    rows not padded; photograph k starts at sample k x w x h x spp. Of a
//    pixel, sample 0 is the first (red), sample (spp - 1) / 2 the middle
//    (green) and sample spp - 1 the last (blue).
//  - Output: h rows of `outRowLength` samples (DimParam), spp samples a
//    pixel, 8- or 16-bit by `outBits`. Only the first, middle and last
//    samples of a pixel are written; with `blueFirst` set the first and last
//    values are exchanged. 16-bit photographs need 16-bit output.
//  - The caller allocates, fills and frees every buffer; nothing is kept
//    between calls. All sizes and offsets are computed in 64 bits.
//  - Threads: only the tiled smoothing starts threads (tv::start_thread):
//    at most `nbProc` - 1 beside the calling thread, which take the tiles of
//    every plane in turn; all are joined before the call returns. Tiles
//    whose thread cannot be started run on the threads that did start (the
//    calling thread at least). The result never depends on the thread count.
//  - Settings read (TmParam): slot 0 Strength, slot 2 Radius (as int), slot
//    19 (exactly 1.0: reuse the cached rendering); the colour slots through
//    wq_adjust_colors.
#pragma once

#include <cstdint>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Renders "Fusion/Intensive": every photograph's luminance is smoothed with
// wq_smoothing (spatial radius slot 2, range radius 150), each photograph is
// weighted per pixel by exp(-s (v / 255 - 0.5)^2), s = slot 0 x 0.8 + 10, v
// its smoothed luminance, the photographs are averaged with these weights,
// and the colour settings of method 11 are applied.
// cacheBuf (or null): at least max(n x w x h, h x outRowLength) bytes; holds
// the smoothed planes during the call and, after it, the rendering before
// colour adjustment in 8 bits at either output depth (h x outRowLength
// bytes; wq_core_to_cache). With slot 19 exactly 1.0 and a cacheBuf, that
// rendering is copied to `out` at its depth and only the colour adjustment
// runs. The luminance planes (n x w x h bytes) are
// allocated by the call.
// Returns h on success, h - 1 when the cached rendering was reused; -1 for a
// null param, src or out, n below 1, a size or spp below 1, or a row
// shorter than w x spp; -2 for depths other than 8 or 16 or 16-bit
// photographs with 8-bit output; -4 when memory cannot be allocated.
int32_t wq_combi_intensive(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap,
                           int32_t n, uint8_t* cacheBuf, const void* src, DimParam dim, void* out);

// Edge-preserving smoothing of an 8-bit plane (w x h bytes, rows packed):
// every pixel becomes the range-weighted mean (bin k counted as k + 1) of the
// grey levels in the (2r + 1)-square window around it, weights
// K[|k - value|] over the bins value - R .. value + R - 1 (K holds R + 1
// floats). With several threads the plane is cut into square tiles (side by
// area and radius), or up to a few megapixels into full-width strips, that
// the threads take in turn; the bytes are the same for any cut. src and dst
// must not overlap.
// Returns the rows of the last square tile (positive); -4 when tile
// buffers cannot be allocated; -1 for a null pointer, a size below 1, r
// below 0 or R outside 1..255.
int32_t wq_smoothing(int32_t nbThreads, int32_t r, int32_t R, int32_t w, int32_t h, const float* K,
                     const uint8_t* src, uint8_t* dst);

// Core rectangle of a tile, in the tile's own coordinates (end exclusive).
struct WQTileCore {
    int32_t x0, x1, y0, y1;
};

// Where a tile lies in the full plane.
struct WQTileRecord {
    int32_t fullWidth, fullHeight;
    int32_t tileX, tileY;  // top-left of the tile's source rectangle
    int32_t coreX, coreY;  // top-left of the core in the full plane
};

// Smooths the core of one tile. When the tile is smaller than the plane its
// source rectangle is copied into tileSrc first and its core is copied from
// tileDst back into fullDst afterwards; otherwise fullSrc and fullDst are
// used directly. The window of a pixel is clipped to the tile.
// Returns the number of core rows written.
int32_t wq_smooth_tile(int32_t r, int32_t R, WQTileCore core, WQTileRecord tile, int32_t tileW,
                       int32_t tileH, const float* K, const uint8_t* fullSrc, uint8_t* fullDst,
                       uint8_t* tileSrc, uint8_t* tileDst);

// Rectangle [x0, x1) x [y0, y1) of tile (col, row) of a plane cut into
// across x down tiles of tileW x tileH with an overlap o: one tile across
// spans the full width; else the first tile is [0, tileW + o), a middle one
// [i tileW - o, (i + 1) tileW + o), the last [i tileW - o, fullW); rows
// likewise. Null output pointers are skipped.
void get_tile_coordinates(int32_t fullW, int32_t fullH, int32_t tileW, int32_t tileH,
                          int32_t across, int32_t down, int32_t o, int32_t col, int32_t row,
                          int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1);

// Prints four tables of Gaussian values (sigma 10, 5, 2.5, 1.25; i = 0, 4,
// .., 128: exp(-(i / 128)^2 / sigma^2)) to standard error. Returns 129.
int32_t test_gauss(void);

}  // extern "C"

namespace tv {

// The widest vector unit the row-by-row smoothing may use: 0 plain, 1
// 256-bit, 2 512-bit (each only where the processor has it; 2 by default).
// Every copy gives the same bytes; tests compare them through this cap.
// Returns the previous cap.
int set_smoothing_vector_cap(int cap);

}  // namespace tv
