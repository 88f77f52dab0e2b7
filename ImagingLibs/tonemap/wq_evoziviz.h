// "Zizudir Evoziviz": gradient-domain tone mapping.
//
// The operator compresses the log-luminance gradients of an HDR image and
// integrates the attenuated field back by a Poisson solve, then rebuilds the
// colours around the new luminance. Stages, in the order the driver runs
// them:
//   1. luminance and gradient (calc_tm1): natural-log luminance, a pyramid of
//      it, per-level attenuation factors and the divergence of the
//      attenuated gradient field (one field, or one per level);
//   2. solver: calc_tm2new2 (SmoothingMode 1, conjugate gradients level by
//      level over a pyramid) or calc_tm2old (SmoothingMode 0, multigrid
//      V-cycles with red-black relaxation sweeps), both leaving exp(u);
//   3. colour reconstruction (calc_tm3): black and white points of the new
//      luminance, then every pixel's colour.
//
// Conventions:
//  - Buffers belong to the caller. The driver works inside one caller
//    buffer sized by mem4evoziviz and leaves the result at its start.
//  - Scratch-disk mode (optimParam.scratchDisk non-zero) keeps the large
//    intermediates in the temporary files whose paths the caller gives
//    (uncompFileIn, tempPath1 .. tempPath5): raw float32 values in the
//    machine's byte order, element e at byte 4e, no header. The operator
//    opens only those paths, closes every file it opened before it returns
//    (failures included) and deletes none of them: making them (exclusively,
//    mode 0600) and removing them is the caller's part.
//  - Threads: stages split rows or element ranges over `nbProc` joinable
//    threads (at most 32) and join them before returning; the conjugate-
//    gradient solve of a level and the sweeps of one call keep one team of
//    threads for all their short passes. A thread that cannot be started
//    leaves its share to the calling thread (the colour stage returns -2
//    instead). Results do not depend on the thread count, nor on memory or
//    streamed mode: the solver's dot products are reduced row by row (eight
//    fixed lanes a row, rows in order).
//  - Progress: the callback (or null) is told fractions 0..1; the operator
//    never stops on the cancel flag. The solvers keep the two process-wide
//    fractions _progressInit and _progressIncrement (only calls with a
//    callback write them).
//  - Diagnostics go to standard output, one line each.
//  - Results: >= 0 success (see each entry point); negative codes:
//      -1 bad size / a file cannot be opened or positioned; -2 short read or
//      write, too few levels, or a colour-stage thread cannot be started;
//      -3 scratch-disk luminance of a non-RGBE image; -4 out of memory;
//      -5 black point not below white point; -10 neither source nor
//      sourceFile; -11 sourceFile not a ".hdr"/".HDR" file; -12 work buffer
//      too small for a file read; -20/-21/-22 solver file open or seek /
//      read / write; -101, -104, -300.. reader code minus 100; -150/-151
//      tempPath1 open/write before the multigrid solve; -201/-202 tempPath1
//      open/read before the colour stage; -304/-305 luminance copy / cache
//      store cannot be allocated; -312 a source row cannot be read;
//      -400 null work buffer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wq_settings.h"
#include "wq_types.h"

extern "C" {

// Process-wide progress fractions of the solvers (see above).
extern float _progressInit;
extern float _progressIncrement;

// ---- Luminance and gradient stage ----------------------------------------

// Log-luminance of an image into out (outW x outH floats); the last row and
// column repeat when the output is larger than the image.
//  type: 0 RgbeImage (rows of 4 x width bytes: red, green, blue mantissas,
//  exponents), 1 interleaved 16-bit, 2 interleaved 8-bit, negative: nothing.
//  rowLength: samples from one input row to the next (types 1, 2).
//  stats: floats 0 (geometric mean), 1 (max / float 0), 2 (min) written.
// Returns height; 1 for a negative type; -1 for width or height below 10 or
// a null pointer.
int32_t calc_tm0(int32_t type, int32_t spp, int32_t width, int32_t rowLength, int32_t width2,
                 int32_t height, int32_t outW, int32_t outH, float* stats, const float* expTable,
                 const float* camTable, const void* input, float* out);

// Scratch-disk twin of calc_tm0 for type 0: reads sourceFile into out,
// copies the raw rows to uncompFileIn and computes the luminance from there.
// out must hold 4 x width x height bytes. Returns height; -1 (size below 10,
// a file that cannot be opened, a reader failure), -3 (type above 0), -2
// (short write or read), -4 (no memory).
int32_t calc_tm0s(int32_t type, int32_t width, int32_t height, float* stats, const float* expTable,
                  const char* sourceFile, const char* uncompFileIn, float* out);

// v <- ((v + b) / alpha)^exponent for v > 1e-5, else 0, over rowCount rows of
// rowLength floats starting at element `offset` of buf.
void tm1b(int32_t rowLength, int32_t rowCount, int64_t offset, float* buf, float alpha,
          float exponent, float b);

// One band of tm1b (a worker record).
struct Tm1bJob {
    int32_t rowLength, totalRows;
    int64_t first;
    float* buf;
    float alpha, exponent, b;
    int32_t index, count;
};
void* tm1b_threaded(void* job);

// The percentile search of the statistics: starting at `start`, the fraction
// whose histogram bin lies between a quarter and 90 % of the bins.
float adjust_percentile(uint64_t total, int32_t bins, const int32_t* histo, float start);

// Luminance statistics, attenuated gradient and divergence. SmoothingMode
// (slot 16) 0: one W x H divergence in out; 1: the right-hand-side pyramid of
// `levels` levels (levels 0 .. max(levels - 2, 0) written). In memory mode
// `in` holds the image and receives the log-luminance pyramid; out must hold
// the whole pyramid. In scratch-disk mode only type 0 is accepted, the image
// is read from sourceFile and the pyramid kept in tempPath2.
// Returns >= 0 on success; -1, -2, -3, -4 or the luminance step's code.
int32_t calc_tm1(int32_t type, TmParam* param, int32_t levels, float* stats, const float* expTable,
                 const float* camTable, DimParam dim, optimParam opt, WQProgressCallback cb,
                 void* in, float* out);
int32_t calc_tm1old(int32_t type, TmParam* param, float* stats, const float* expTable,
                    const float* camTable, DimParam dim, optimParam opt, WQProgressCallback cb,
                    void* in, float* out);
int32_t calc_tm1new(int32_t type, TmParam* param, int32_t levels, float* stats,
                    const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                    WQProgressCallback cb, void* in, float* out);

// ---- Pyramid conjugate-gradient solver (SmoothingMode 1) -----------------

// Solves every level of the right-hand-side pyramid in `work` (levels, level
// 0 of dim's size; levels halve rounding up while both sides are at least
// 4), coarsest first, and leaves exp(u) of level 0 in the first W x H floats
// (scratch-disk mode with more than two levels: also in tempPath1).
// Returns 1; -1/-2 (tempPath1 open/write), -4, or tm20's negative result.
int32_t calc_tm2new2(int32_t levels, TmParam* param, WQProgressCallback cb, float* work,
                     DimParam dim, optimParam opt);

// Conjugate gradients on A u = b for one w x h level. storage 0: in memory
// (b overwritten, x guess and result). 1 (two strips) or 2 (one strip):
// vectors streamed through the files In (pathIn, read at element `offset`),
// solution, P, R, T; x (2 x ceil(w h / strips) floats) is guess, scratch
// and result. Returns completed iterations; -4, -20 (open or seek), -21
// (read), -22 (write).
int32_t tm20(int32_t w, int32_t h, int32_t maxIter, int32_t pano, int32_t workers, int32_t storage,
             float tolerance, WQProgressCallback cb, const char* pathIn, const char* pathSol,
             const char* pathP, const char* pathR, const char* pathT, int64_t offset, float* b,
             float* x);

// out = A v (v unchanged). The interior rows through tm20mi.
void tm20m(int32_t workers, int32_t w, int32_t h, int32_t pano, const float* v, float* out);
void tm20mi(int32_t workers, int32_t w, int32_t h, int32_t pano, const float* v, float* out);
// out[i] = a[i] + s b[i] (out may be a or b).
void tm20a(int32_t workers, int64_t n, const float* a, const float* b, float* out, float s);
// *result = sum a[i] b[i], reduced in fixed blocks (thread-count independent).
void tm20d(int32_t workers, int64_t n, const float* a, const float* b, float* result);
// v <- A v in place with a three-row window. Returns h; -4 (v unchanged).
int32_t tm20m_streaming(int32_t w, int32_t h, int32_t pano, float* v);
// Transfers `count` floats at element `offset`. Return 4; -20 (seek), -22
// (short write) / -21 (short read).
int32_t write_strip(FILE* f, int64_t offset, int64_t count, const float* data);
int32_t read_strip(FILE* f, int64_t offset, int64_t count, float* data);

// ---- Relaxation sweeps and multigrid solver (SmoothingMode 0) ------------

// n red-black Gauss-Seidel sweeps of A u = t f on a w x h level at element
// `offset` of u and f. blur2: interior rows over `workers` threads; blur1:
// the calling thread, f read row by row from `file` when `streamed` (f
// ignored). blur1 returns >= 0; -1 (seek), -2 (short read), -4.
int32_t blur2(int32_t workers, int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb,
              float t, int64_t offset, float* u, const float* f);
int32_t blur1(int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb, int64_t offset,
              float t, float* u, int32_t streamed, FILE* file, const float* f);
int32_t blur0(int32_t workers, int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb,
              float t, int64_t offset, float* u, int32_t streamed, FILE* file, const float* f);
// One colour of the interior rows 1 .. rows - 2 of the window at `offset`.
void blur2i(int32_t workers, int32_t colour, int32_t w, int32_t rows, int32_t pano, int64_t offset,
            float t, float* u, const float* f);
void blur2i_orig(int32_t colour, int32_t w, int32_t rows, int32_t pano, int64_t offset, float* u,
                 float t, const float* f);

// Multigrid V-cycles on the divergence field. Memory mode: requestType 1 or
// 100 takes the guess in buf and the field at byte split of buf, and leaves
// exp(u) at byte split; other request types take the field at buf and
// leave exp(u) there. Scratch-disk mode: the field is in rhsFile (tempPath1,
// open read-write; this call closes it), the result goes to buf and to
// tempPath1. A failing sweep stops the solve with its code.
// Returns H; -1, -2 (level count below 1, short transfer), -4.
int32_t calc_tm2old(int32_t coarseW, int32_t coarseH, int64_t total, int64_t split, int32_t levels,
                    TmParam* param, DimParam dim, optimParam opt, FILE* rhsFile,
                    WQProgressCallback cb, float* buf);

// ---- Colour reconstruction -----------------------------------------------

// Cubic p(x) = a x^3 + b x^2 + c x + d with p(x0) = y0, p'(x0) = 0,
// p(x1) = y1, p''(x1) = 0 (all 0 when degenerate).
void coeffPoly3(float* a, float* b, float* c, float* d, float x0, float y0, float x1, float y1);

// Normalises w x h luminance values between the black and white points.
// Returns h; -4; -5 (black not below white).
int32_t tm30(const TmParam* param, float* lum, DimParam dim);

// One worker of the colour stage: renders its slab of rows (a Tm3Job record
// made by calc_tm3) and stores the row count or error in the record.
struct Tm3Job;
void* tm3_threaded(void* job);

// Renders the output pixels. kind: 0 RgbeImage, 1 16-bit, 2 8-bit, 10
// float. Returns the rendered rows; -1, -2, -4, -5, -312.
int32_t calc_tm3(int32_t kind, TmParam* param, const uint8_t* map, const float* stats,
                 const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                 WQProgressCallback cb, int32_t storeCache, float* cache, const void* source,
                 float* lum, void* out);

// ---- Driver --------------------------------------------------------------

// Sizes of the work buffer: sizes[0] = split offset S, sizes[1] = solver
// sample count B, *total = the whole buffer (either pointer may be null).
// With a cache mode in slot 19 (1 or 2) S is also at least the output
// bytes, so that the rendering at the start and the luminance at S lie
// apart at 16 bits too.
// Returns the level count.
int32_t mem4evoziviz(int32_t kind, const TmParam* param, int64_t* sizes, int64_t* total,
                     DimParam dim);

// Expands a coarse level into the finer one. Returns fineH.
int32_t tm1_init(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH, int32_t pano,
                 const float* coarse, float* fine);

// Renders one image (see the conventions above). kind 0 RgbeImage, 1 16-bit,
// 2 8-bit; source null: read opt.sourceFile. Returns the colour stage's
// result (rows) or, with requestType 9, the pre-pass level count.
int32_t wq_tm_evoziviz(int32_t kind, TmParam* param, const uint8_t* map, float* stats,
                       const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                       WQProgressCallback cb, const void* source, uint8_t* work);

}  // extern "C"
