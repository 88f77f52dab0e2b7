// Features of the alignment: brightness order of a bracketed set, grey
// conversion of a tile, a fast-Hessian blob detector and its upright
// 64-value descriptor.
//
// Images are interleaved unsigned samples of 8 or 16 bits, rows unpadded.
// Luma of a pixel: (54 s0 + 183 sm + 19 sl) >> 8 with s0 the first sample, sm
// sample (spp - 1) / 2 and sl the last one; 16-bit samples are divided by 256
// first. Grey regions are w x h bytes. Feature lists are parallel arrays: x,
// y (ints, pixels in the region), a scale value (octave x 100 + scale offset
// x 100, signed by the Laplacian) and 64 floats of descriptor per feature.
// Everything here runs on the calling thread and keeps nothing between
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {

// Mean luma (0..255) of each photograph in bright[] and the photograph
// indexes by descending luma sum in order[] (order[0] the brightest). The n
// photographs lie one after another in buf. Returns n; 0 when n < 1 or a
// pointer is null or w, h, spp are not positive (nothing written). With bps
// other than 8 and 16 every sum is 0.
int classementImages(int n, int w, int h, int spp, int bps, const void* buf, float* bright,
                     int* order);

}  // extern "C"

namespace tv::align {
// classementImages with the sums taken over `threads` threads (integer sums:
// the same result for any count).
int classement_images(int threads, int n, int w, int h, int spp, int bps, const void* buf,
                      float* bright, int* order);

// Working memory of the detector, kept by a caller that detects many regions
// one after another (a thread of the alignment) so that each region does not
// have fresh memory to fault in.
// Storage that grows on demand and is not cleared: every entry the
// detector reads it has written first.
template <typename T>
class ScratchArray {
  public:
    // At least n entries; throws std::bad_alloc when memory runs out.
    T* reserve(size_t n) {
        if (n > size_) p_.reset(new T[n]), size_ = n;
        return p_.get();
    }
    T* data() const { return p_.get(); }

  private:
    std::unique_ptr<T[]> p_;
    size_t size_ = 0;
};

struct DetectScratch {
    ScratchArray<int> integral;
    ScratchArray<float> ring;
    ScratchArray<int> dxx, dyy, dxy;
};

// wqdetect with the caller's scratch (grown as needed); the same results.
int detect(DetectScratch& scratch, int octaves, int w, int h, int maxFeatures, int xOffset,
           int yOffset, const unsigned char* grey, int* x, int* y, int* scale, float* descriptors);
}  // namespace tv::align

extern "C" {

// Comparator of unsigned 64-bit luma sums, descending: -1 when the first is
// larger, 1 when smaller, 0 when equal.
int classementCompareSums(const void* a, const void* b);

// The luma of every pixel of a w x h block starting at sample firstSample,
// rows of w x spp samples, into out[w x h]. Returns h; 0 (nothing written)
// when bps is not 8 or 16, a pointer is null or a size is not positive.
int greyscale(int w, int h, int spp, int bps, int firstSample, const void* samples,
              unsigned char* out);

// Sum of an integral image over the inclusive pixel rectangle x0..x1, y0..y1
// (clipped to the image's rows of `stride` entries; `offset` is added to every
// index).
int wqsubcalc(const int* integral, int stride, int offset, int x0, int y0, int x1, int y1);

// Detects blob features in a w x h grey region (filters 9, 15 and 21 pixels,
// 20-pixel margin) and describes them. Only the first octave is computed:
// octaves above 1 are taken as 1. The arrays need maxFeatures + 1 entries
// (descriptors 64 floats each). Coordinates are pixels of the region plus
// xOffset, yOffset. `unused` is not read.
// Returns the number of features (at most maxFeatures + 1); 0 when the
// region is 42 pixels or less on a side; -4 when memory runs out; -2 when a
// pointer is null or octaves, w, h or maxFeatures is not positive.
int wqdetect(int octaves, int w, int h, int maxFeatures, int xOffset, int yOffset,
             const unsigned char* grey, const void* unused, int* x, int* y, int* scale,
             float* descriptors);

// Upright descriptors of count features of an image whose integral image has
// rows of `stride` entries: 4 x 4 sub-squares of 8 x 8 pixels around each
// feature, each giving the sums of dx, |dx|, dy, |dy| of 4 x 4 Haar
// wavelets, normalised to unit length. The scale value takes the sign of the
// Laplacian. Returns count (0 when a pointer is null or count < 1).
// The integral image must cover the 32 x 32 window plus one pixel above and
// left of each feature (the detector's margin guarantees it); outside it the
// sums are clipped to the image.
int wqdescriptor(int count, int stride, const int* x, const int* y, int* scale, const int* integral,
                 float* descriptors);

}  // extern "C"
