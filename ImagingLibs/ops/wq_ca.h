// Chromatic-aberration correction: lateral colour fringes removed by lining
// up the edges of red and of blue with those of green through a smooth
// radial displacement field per channel, then resampling red and blue.
//
// Conventions:
//  - Images: 8- and 16-bit interleaved RGB (three samples a pixel, rows
//    `stride` bytes apart), or an RgbeImage (bits 32; rows of 4 x w bytes:
//    w red mantissas, w green, w blue, w exponents; the stride is ignored).
//  - Float planes are w x h float32, row-major, without padding.
//  - The cell grid: cw = (w - 1) / 9, ch = (h - 1) / 9; cell (cx, cy),
//    0..9 each way, starts at pixel (cx x cw, cy x ch); grid node (i, j),
//    0..9, sits at pixel (i x cw, j x ch). Cell 9 holds the remainder up to
//    the right and bottom edges.
//  - A displacement field is 200 float32: for node n = 10 j + i, element 2n
//    is the horizontal and 2n + 1 the vertical displacement in pixels. The
//    output pixel p of a channel takes the channel's value at p + field(p).
//  - Feature points are five parallel arrays with room for kCaMaxPoints
//    entries: value (float), cell column and row (uint8), x and y offset
//    inside the cell (int16). Point pixel = (cx cw + xoff, cy ch + yoff).
//  - Return codes: 1 (or a count) on success, -1 bad argument, -2 filter
//    size below 4, -4 out of memory.
//  - Everything runs on the calling thread, keeps no state between calls
//    and uses no process-wide state: several corrections may run at once on
//    different images. No progress is reported; nothing can be cancelled.
#pragma once

#include <cstdint>

extern "C" {

enum { kCaMaxPoints = 500000 };

// Statistics of the green load of an RgbeImage; the minimum and the scale
// drive the tone transform of all three channels of a 32-bit correction.
struct CaStats {
    float minimum;  // smallest loaded green value
    float maximum;  // largest loaded green value
    float scale;    // 65536 / (maximum - minimum), 1 when maximum <= minimum
};

// Removes lateral chromatic aberration from src into dst. Green is copied
// unchanged (for 32 bits the green mantissas and every exponent); red and
// blue are each resampled through a field fitted against green, but only
// when that lines the channel up better with green: around the strongest
// feature point of each ninth of a cell, the shift of a 32 x 32 patch of the
// channel against green (normalised cross-correlation, to a fraction of a
// pixel) is measured before and after the resampling, and a channel whose
// mean shift does not fall by more than 0.02 px is copied unchanged. The
// fit's own score, a correlation of gradient magnitudes, can be misled by
// the edges of dark, noisy channels; the measurement is not.
//   w, h    image size in pixels.
//   stride  row distance in bytes (8 bits: at least 3 w; 16 bits: at least
//           6 w, the sample stride being stride / 2); ignored for 32 bits.
//   bits    8, 16 or 32 (RgbeImage).
//   work    null, or a work area of at least 17 x w x h bytes (three float
//           planes, a scratch plane and one flag byte a pixel); when null the
//           call allocates what it needs.
//   src     the image; never written.
//   mode    1: diagnostic: after the red pass dst becomes a white 16-bit RGB
//           image of w x h pixels (rows of exactly 3 w samples) in which each
//           feature point's pixel is 65535 - min(65535, 2 x value); dst must
//           then hold 6 x w x h bytes. Any other value corrects.
//   dst     separate from src. It is used as w x h float32 scratch before it
//           receives the result, so it must be float-aligned and hold at
//           least 4 x w x h bytes at every bit depth, and also the whole
//           output image ((h - 1) x stride + 3 x w x bytes-a-sample bytes for
//           8 and 16 bits, 4 x w x h for 32). Samples other than the three
//           of each pixel (row padding) are left holding scratch values.
// Images narrower or lower than 10 pixels have no cell grid to fit: they are
// copied to dst unchanged (mode 1: the white picture without points); below
// 42 pixels no patch fits for the measurement, so red and blue stay as they
// are too.
// Returns 1; -1 when src or dst is null, dst is not float-aligned, w or h is
// below 1 or above 294912 (cell offsets must fit int16), bits is not 8, 16
// or 32, or the stride is too short; -4 when memory runs out. On -4 dst
// holds scratch values; src is intact.
int32_t ca_correct(int32_t w, int32_t h, int32_t stride, int32_t bits, float* work, const void* src,
                   int32_t mode, void* dst);

// Estimates the field of one channel (0 red, 2 blue) against green. The
// planes green and plane are loaded channels; D is w x h float scratch;
// work2 is null or three w x h planes' worth of scratch followed by w x h
// flag bytes (P2, P3, flags). With channel 0 the feature points are built
// from green's response into the five arrays, *pointCount is written and
// energies[0] receives green's response energy; the values are normalised
// once, in that pass. With channel 2 the points and energies[0] are reused.
// energies[1] receives the matched channel's energy. The field is cleared
// on entry. Returns 1; -1 for a null argument, a channel other than 0 or 2,
// or a size below 10; -4 when memory runs out.
int32_t ch_match(int32_t channel, int32_t w, int32_t h, int32_t bits, const CaStats* stats,
                 const float* green, const float* plane, float* D, float* work2, float* values,
                 int16_t* xoff, int16_t* yoff, uint8_t* cellCol, uint8_t* cellRow,
                 float energies[2], int32_t* pointCount, float field[200]);

// Loads channel 0, 1 or 2 into a float plane: 8 and 16 bits the sample
// (sampleStride samples from one row to the next); 32 bits mantissa x
// 2^(E - 128 + bias) of the pixel's exponent byte E (exp_lut). For 32 bits
// and channel 1 minmax receives the smallest (from 1e10) and largest (from
// 0) loaded value. Returns h; 0 for another bit depth (nothing loaded);
// -1 for a null argument or a negative size.
int32_t load_channel(int32_t channel, int32_t w, int32_t h, int32_t sampleStride, int32_t bits,
                     int32_t bias, const void* src, float minmax[2], float* out);

// Writes a float plane into channel 0 or 2 of dst: 8 bits trunc(v + 0.5)
// limited to 0..255, 16 bits to 0..65535; 32 bits t = 2^(E - 128 + bias) of
// the exponent byte already in dst, 0 when t <= 0, else trunc(v / t + 0.5)
// limited to 0..255. Other samples are not touched; nothing is done for a
// null argument or another bit depth.
void save_channel(int32_t channel, int32_t w, int32_t h, int32_t sampleStride, int32_t bits,
                  int32_t bias, const float* in, void* dst);

// Smoothing by three box passes (lengths from size: 4 gives 3, 3, 3), each
// a clamped horizontal then vertical running sum plus a small offset u.
// scratch holds w + w x h floats or is null. Returns 1; -1 for a null
// argument or a width or height below 1; -2 when size < 4 (0 and negative
// sizes included); -4 when memory runs out.
int32_t FilterImage(const float* src, float* dst, float* scratch, int32_t w, int32_t h,
                    int32_t size);

// Sobel gradient magnitude where all eight neighbours exceed 6.0, else 0;
// the outer frame of dst is 0.
void AbsGradient(const float* src, float* dst, int32_t w, int32_t h);

// Multiplies every pixel by f(dx) f(dy), d the distance to the nearest edge,
// f(d) = d / n below n, else 1.
void WindowImage(float* plane, int32_t w, int32_t h, int32_t n);

// Selects the feature points from a response plane: per cell of the 9 x 9
// grid the strongest pixels up to a quota (or an even sampling of a sparse
// cell), each with its four neighbours, no pixel twice, at most
// min(w x h, kCaMaxPoints) in all. scratch holds w x h floats followed by
// w x h bytes, or is null. Returns the number of points (0 when w or h is
// below 10); -1 for a null argument; -4 when memory runs out.
int32_t constructMask(int32_t w, int32_t h, const float* response, float* scratch, float* values,
                      uint8_t* cellCol, uint8_t* cellRow, int16_t* xoff, int16_t* yoff);

// Histogram helpers of the point selection: bin trunc(ln(1 + |x|) 64 + 0.5)
// AND 2047. ThrFromHist walks down from bin 2047 until the running count
// exceeds target and returns exp((k + 1) / 64) - 1 for the bin k where it
// stopped, writing the count above k to *above when not null.
void InitHist(int32_t hist[2048]);
void UpdateHist(int32_t hist[2048], float x);
float ThrFromHist(const uint32_t hist[2048], uint32_t target, int32_t* above);

// ----------------------------------------------------------- model fit

// The model search: two coarse-to-fine stages of 39 candidates of the
// radial model rho^e x A towards node (5, 5); the lowest cost (lowest index
// among equals) wins; the winner of stage 1 is written to field. With no
// point (or only zero values) the field is amplitude -7.2, exponent 0.625.
// Returns 1; -1 for a null argument or a size below 10; -4 out of memory.
int32_t optimElastic(int32_t w, int32_t h, float field[200], const float* response,
                     const float* values, const uint8_t* cellCol, const uint8_t* cellRow,
                     const int16_t* xoff, const int16_t* yoff, int32_t pointCount);

// costs[k] = - sum over points of value x bicubic sample of response at the
// point displaced by field k (fields: fieldCount x 200 floats); points whose
// displaced stencil does not fit contribute nothing. Returns 1; -1 for a
// null argument or a size below 10; -4 out of memory.
int32_t BicubDiffer(float costs[], const float* response, const float* values, const float* fields,
                    int32_t w, int32_t h, const uint8_t* cellCol, const uint8_t* cellRow,
                    const int16_t* xoff, const int16_t* yoff, int32_t pointCount,
                    int32_t fieldCount);

// Resamples src into dst through a field: bicubic inside, the source pixel
// in the one-pixel frame, and outside the mean of the border ring nearest
// the position. Returns 1; -1 for a null argument or a size below 10; -4
// out of memory.
int32_t BicubMatcher(const float* src, float* dst, const float field[200], int32_t w, int32_t h);

// The resampling loop of BicubMatcher over a padded grid; ring is the ring
// mean (2w + 2h floats).
void BicubMatchInner(const float* ring, const float* src, float* dst, const float* paddedGrid,
                     int32_t w, int32_t h);

// Pads an nx x ny field (nx, ny <= 18) into 21 rows of 42 floats: node (i, j)
// at row j + 1, column i + 1, one extrapolated node before and two after in
// each direction.
void PadDeltas(const float field[], float* paddedGrid, int32_t nx, int32_t ny);

// Bicubic (Catmull-Rom) sample at fractions (fx, fy) from the designated
// pixel; reads one row and column before and two after.
float pixelBicubInterp(float fx, float fy, const float* pixel, int32_t stride);

// The Catmull-Rom cubic through b (t = 0) and c (t = 1) with neighbours a, d.
float hermite4(float t, float a, float b, float c, float d);

}  // extern "C"
