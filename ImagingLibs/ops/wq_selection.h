// Selection maps of selective adjustments, and mean levels of photographs.
//
// Selection map (`localAdjustmentMap`): width x height pixels of two bytes,
// rows packed without padding; byte 0 the mask strength 0..255 (0: not
// selected), byte 1 the index of the selection whose settings apply (255:
// none). Rescaling never blends across selections: a strength is averaged
// only with neighbours of the same index (a foreign neighbour counts as the
// centre), and every output pixel carries the index of one input pixel.
//
// Buffers belong to the caller. No state, no locks: any thread may call.
#pragma once

#include <cstdint>

extern "C" {

// Brings a map from srcW x srcH to dstW x dstH. Large factors go in octaves
// (exact halvings or doublings with a 3 x 3 kernel); one bilinear step covers
// the remaining fraction of an octave. wrapX joins the left and right edges in
// the doubling steps (360-degree panoramas). dst holds dstW x dstH x 2 bytes
// and should arrive zeroed: when the enlargement ends on an exact doubling
// whose height is below dstH, the rows beyond it keep what they held.
// Nothing is ever written past dstW x dstH x 2 bytes, whatever the sizes.
// Returns the height of the last map written (dstH whenever a reduction or a
// resampling step ends the call); 0 when the destination is neither larger
// in both dimensions nor smaller in both (nothing written); -1 for a null
// map or a size below 1; -4 when a scratch map cannot be allocated (dst is
// then untouched).
int32_t rescale_adjustment_map(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                               int32_t wrapX, const uint8_t* src, uint8_t* dst);

// One reduction step. mode != 0: halving with the 3 x 3 kernel (dst is half
// of src, rounding down); mode 0: bilinear resampling to any smaller size,
// the strength truncated after every weighted term. Returns dstH (0 when
// dstH is 0, nothing written); -1 for null maps or negative sizes.
int32_t downsample_map_one_level(int32_t mode, int32_t srcW, int32_t srcH, int32_t dstW,
                                 int32_t dstH, const uint8_t* src, uint8_t* dst);

// One enlargement step. mode != 0: doubling with the 3 x 3 expand weights
// (dst twice src), wrapX as above; mode 0: bilinear resampling to any larger
// size, the strength summed, limited to 255 and truncated once. Returns dstH
// (0 when dstH is 0); -1 for null maps or negative sizes.
int32_t upsample_map_one_level(int32_t mode, int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                               int32_t wrapX, const uint8_t* src, uint8_t* dst);

// Mean luminance of each of `count` images in 1/256 of a level, rounded:
// 25600 for a uniform 8-bit grey of 100, 65280 for 16-bit white. Pixel
// luminance is (54 R + 183 G + 19 B) >> 8 on 8-bit values (16-bit samples
// shifted right by 8 first). Images are interleaved 8- or 16-bit samples,
// `rowLength` samples a row; image i starts i x rowLength x height samples
// after the first. One sample a pixel is grey; 3 is red, green, blue; 2 and 4
// carry an alpha sample last, which is skipped. Writes 0 for every image when
// the bits are neither 8 nor 16, the image is empty, the samples per pixel
// are not 1..4 or a row is shorter than width x samples per pixel.
void average_images(int32_t count, int32_t width, int32_t height, int32_t rowLength,
                    int32_t samplesPerPixel, int32_t bitsPerSample, const void* images,
                    int32_t* results);

}  // extern "C"
