// "Fusion/Interior" local pass: the fused image (image 0) is blended again
// with the darkest photograph (image 1) through a multi-resolution blend whose
// detail is chosen per pixel by the brightness of a guide image, using a few
// intensity classes computed once (class statistics and class pyramids) and
// interpolated pixel by pixel (level processing).
//
// Conventions:
//  - Images are 8-bit, interleaved, rows without padding (spp x w bytes); the
//    two images lie one after the other, image k at byte k x spp x w x h.
//  - Pyramids: P = pyram_len2(w, h) samples hold one plane's pyramid; level
//    l + 1 is (w_l / 2 + w_l mod 2) x (h_l / 2 + h_l mod 2) and starts right
//    after level l. The level count is D = trunc(log2(min(w, h))) (float);
//    levels 0 .. D - 2 hold detail, level D - 1 the low-pass image.
//  - Weight planes: two pyramids of 16-bit weights 0 .. 32767, plane k at
//    sample k x P. Image pyramids: 8-bit, spp interleaved channels, image k
//    at byte k x spp x P. Class pyramids: signed 16-bit, spp channels, on the
//    scale where an 8-bit sample v stands as 128 v.
//  - In the class helpers and the level processing red is sample 0, green
//    (spp - 1) / 2 and blue spp - 1; only the pass itself honours the
//    channel-order flag of DimParam.
//  - Class levels: four int32 T0 < T1 < T2 < T3 on the luma scale 0 .. 255.
//    Class weights a1 (image 1) and a0 (image 0) per class, -1 = unusable.
//    Class offsets: sample offsets of each class's pyramid; an unusable class
//    shares the offset of the class before it (0 for class 0).
//  - Threads are started through tv::start_thread and joined before a call
//    returns; a thread that cannot be started has its work done on the
//    calling thread. Results do not depend on the thread count.
//  - Sizes and offsets are computed in 64 bits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wq_types.h"
#include "wq_workdiv.h"

extern "C" {

// Non-zero selects the interpolating level processing, the class spacing of
// 85 (else 40) and the progress span 0.3 (else 0.05). Zero at start; the
// fusion driver sets it to 1 before the local pass, which only reads it.
extern uint8_t InterpolationInterval;

// ---- Class statistics and class pyramids ----------------------------------

// Chooses the four class levels from image 1's luma histograms
// b = (51 r + 179 g + 25 b) >> 8 over levels 0 .. levels - 1 of the image
// pyramids, and measures per class (pixels with Tj - 10 < b < Tj + 10) the
// mean weights of both images. Usability is decided at refLevel (at least
// two pixels); the weights are the means over the other levels. When no
// other level measured a usable class, its refLevel means are kept.
// levelBuf receives a copy of image 1's level while it is examined (at least
// spp x w x h bytes). Returns the number of usable classes (0 .. 4); 0 when
// levels < 1 or an argument is invalid (null pointer, size below 1); -4 when
// memory runs out.
int32_t fusion_stats(int32_t levels, int32_t w, int32_t h, int32_t spp, uint8_t* levelBuf,
                     const uint16_t* weights, const uint8_t* imagePyr, int32_t refLevel,
                     int32_t classLevels[4], int16_t a1[4], int16_t a0[4],
                     uint64_t classOffsets[4]);

// Builds the class pyramid of one class (level T, weights a1, a0) into dst
// (spp x P samples): level 0 blends src's two images with (a0, a1) where
// image 1's three samples lie within a total distance of 306 from T and with
// each pixel's own level-0 weights elsewhere; then `levels` reduce and
// difference steps (wrap when panorama is non-zero). dim gives w, h, spp;
// spp must be 3. Returns levels when levels >= 1, else 0 (level 0 only).
// Returns -1 (nothing written) for a null pointer, a size below 1 or
// spp other than 3.
int32_t fusion_precalculate(int32_t levels, int32_t unused, int32_t panorama,
                            const uint16_t* weights, const uint8_t* src, int32_t classLevel,
                            DimParam dim, int32_t a1, int32_t a0, int16_t* dst);

// Worker record of fusion_precalculate_threaded.
struct FusionPrecalcJob {
    DimParam dim;
    int32_t levels;
    const float* param;
    int32_t panorama;
    const uint16_t* weights;
    const uint8_t* src;
    int32_t classLevel;
    int32_t a1;
    int32_t a0;
    int16_t* dst;
    int32_t result;
};

// Thread body: runs fusion_precalculate on the record and stores its result.
void* fusion_precalculate_threaded(void* job);

// ---- Level processing ------------------------------------------------------

// Fills level l of the accumulator pyramid acc (w_l x h_l pixels, spp
// channels, starting at acc[levelOffset], the level's sample offset in acc as
// in every class pyramid) by interpolating, for each pixel, the class pyramids
// whose class levels bracket the pixel's guide luma
// Y = (6528 r + 22912 g + 3200 b) >> 15. The guide is image
// trunc(param[18]) of levelBuf (image k at byte k x spp x w_l x h_l); the
// caller guarantees that index names an image in levelBuf. Rows are split
// into bands of at least 100 rows over opt.nbProc threads (none when
// opt.scratchDisk is set). Returns h_l; -1 (nothing written) for a null
// pointer, a negative size or spp other than 3.
int32_t fusion_process_sampled_level(int32_t wl, int32_t hl, int32_t level, const float* param,
                                     uint64_t levelOffset, const uint8_t* levelBuf, DimParam dim,
                                     optimParam opt, const int32_t classLevels[4],
                                     const uint64_t classOffsets[4], const int16_t* classPyr,
                                     int16_t* acc);

// Rows firstRow .. endRow - 1 of the above on the calling thread; returns
// endRow.
int32_t fusion_process_sampled_level_orig(int32_t wl, int32_t hl, int32_t firstRow, int32_t endRow,
                                          int32_t unused, const float* param, DimParam dim,
                                          uint64_t levelOffset, const uint8_t* levelBuf,
                                          const int32_t classLevels[4],
                                          const uint64_t classOffsets[4], const int16_t* classPyr,
                                          int16_t* acc);

// Worker record of fusion_process_sampled_threaded: band i of t covers rows
// i x (h_l / t) .. (i + 1) x (h_l / t), the last band up to h_l.
struct FusionSampledJob {
    int32_t wl;
    int32_t hl;
    int32_t level;
    const float* param;
    uint64_t levelOffset;
    const uint8_t* levelBuf;
    DimParam dim;
    const int32_t* classLevels;
    const uint64_t* classOffsets;
    const int16_t* classPyr;
    int16_t* acc;
    int32_t band;
    int32_t bands;
    int32_t result;
};

// Thread body: processes one band of the record and stores the end row.
void* fusion_process_sampled_threaded(void* job);

// Exact mode: recomputes the coefficients of level l (top non-zero: the
// low-pass top level) of the accumulator pyramid acc, which the caller has
// filled with the weighted sum of the images' own coefficients. A
// coefficient whose guide luma lies within T0 .. T3 (when param[10] >= 0
// and level >= minLevel) takes the class interpolation; any other is rebuilt
// from its full-resolution neighbourhood in src (at most 6 x 2^l on a side):
// pixels whose guide colour lies within a total distance of 306 of the
// coefficient's guide pixel blend with the coefficient's weights, the others
// with their own level-0 weights; a neighbourhood without such other pixels
// leaves the coefficient as it is. levelOffset is the level's pixel offset
// in a one-channel pyramid of dim's w x h (spp 3); the guide is image
// trunc(param[18]) of levelBuf and of src, which the caller guarantees
// exists. Returns h_l; -1 for a null pointer (class data only when used),
// a bad size or spp other than 3; -4 when the neighbourhood buffers cannot
// be allocated (nothing written).
int32_t fusion_process_level(int32_t n, int32_t wl, int32_t hl, int32_t level, int32_t top,
                             const float* param, DimParam dim, int32_t panorama,
                             uint64_t levelOffset, const uint16_t* weights, const uint8_t* src,
                             const uint8_t* levelBuf, int32_t minLevel,
                             const int32_t classLevels[4], const uint64_t classOffsets[4],
                             const int16_t* classPyr, int16_t* acc);

// ---- The local pass --------------------------------------------------------

// Refines the fused image src[0] against the darkest photograph src[1]:
// highlight recovery by the Highlights setting (param[1]: negative darkens
// image 1's bright parts, positive lifts image 0's lightness in Lab), weight
// maps from brightness tables, class statistics and class pyramids, the
// level processing guided by image trunc(param[18]) (interpolating when
// InterpolationInterval is set, else exact, with or without the classes by
// the sign of param[10]), and the collapse into `out`.
//  n: 2. src: the two images, changed in place. dim: width, height, spp (3),
//  outBits (8 or 16), outRowLength (samples, at least spp x w), blueFirst.
//  opt: nbProc and scratchDisk (non-zero: no threads). ghostMasks: read only
//  when param[16] is exactly 1.0: n - 1 mask planes of w x h bits; a set
//  bit gives its image the full weight (smoothed over a radius of 10), the
//  last image takes what remains, in place of the brightness weights.
//  accumulator: spp x P zeroed int16 samples of caller memory, or null to
//  have one allocated. scratch / scratchBytes: caller memory that takes the
//  weight planes, the level buffer and the class pyramids when they fit.
//  out: n x spp x P bytes of working store that also receives the result
//  (h rows of outRowLength samples of outBits).
// Returns h after a full run; 1 when no usable intensity class is found
// (images below 4 pixels on a side included) or the statistics run out of
// memory, and then `out` holds no result; -1 for a null pointer (src,
// param, out; scratch when scratchBytes > 0; ghostMasks when read), a size
// below 1, an output row shorter than spp x w, a guide index param[18]
// outside 0 .. n - 1, or param[10] < 0 with InterpolationInterval set (the
// interpolating processing needs the class pyramids); -2 for n other than
// 2, spp other than 3, or outBits other than 8 or 16; -4 when a working
// buffer cannot be allocated. Every failure is reported before src or out
// is changed, except -4 and 1.
int32_t wq_fusion_local(int32_t n, WQProgressCallback progressFn, const float* param,
                        int32_t panorama, uint8_t* src, DimParam dim, optimParam opt,
                        const uint8_t* ghostMasks, int16_t* accumulator, uint64_t scratchBytes,
                        uint8_t* scratch, uint8_t* out);

}  // extern "C"

namespace tv {

// The flag above, read and set as a relaxed atomic: the live preview and the
// preset thumbnails may run "Fusion/Interior" at the same time, and both set
// it to 1 while the other's local pass reads it.
inline uint8_t interpolation_interval() {
    return std::atomic_ref<uint8_t>(InterpolationInterval).load(std::memory_order_relaxed);
}
inline void set_interpolation_interval(uint8_t value) {
    std::atomic_ref<uint8_t>(InterpolationInterval).store(value, std::memory_order_relaxed);
}

// fusion_stats with the histograms and the class sums spread over up to
// `threads` threads of the engine's team (the same results for any count).
int32_t class_stats(int32_t levels, int32_t w, int32_t h, int32_t spp, uint8_t* levelBuf,
                    const uint16_t* weights, const uint8_t* imagePyr, int32_t refLevel,
                    int32_t classLevels[4], int16_t a1[4], int16_t a0[4], uint64_t classOffsets[4],
                    int threads);

// fusion_precalculate with each step's rows split over up to `threads`
// threads of the engine's team (the same samples for any count).
int32_t class_pyramid(int32_t levels, int32_t panorama, const uint16_t* weights, const uint8_t* src,
                      int32_t classLevel, DimParam dim, int32_t a1, int32_t a0, int16_t* dst,
                      int threads);

// The class pyramids of `count` classes (at most 4; levels, weights a1 and
// a0 per class, all usable: a1, a0 >= 0) into dst[j], each as
// class_pyramid builds it, over up to `threads` threads of the engine's team
// (the same samples for any count). Returns as class_pyramid; -1 for a null
// pointer, a size below 1, spp other than 3 or a count outside 0 .. 4.
int32_t class_pyramids(int32_t levels, int32_t panorama, const uint16_t* weights,
                       const uint8_t* src, DimParam dim, int32_t count, const int32_t* classLevels,
                       const int32_t* a1, const int32_t* a0, int16_t* const* dst, int threads);

// Level count D of the local pass for a w x h image (0 for sizes below 1).
int32_t interior_level_count(int32_t w, int32_t h);

// Sample offset of level `level` in a one-channel pyramid of w x h.
uint64_t interior_level_offset(int32_t w, int32_t h, int32_t level);

// A working buffer of the fusion. Large ones are fresh pages of the kernel
// (zero without a pass over them), backed by transparent huge pages where
// the system offers them: written once right after they are made, they
// would otherwise cost one page fault every 4 KiB, which on some virtual
// machines costs more than the work done in them. Small ones come from
// tv::WorkBuffer. data() is null when the memory cannot be had.
class FreshBuffer {
  public:
    FreshBuffer() = default;
    ~FreshBuffer() { reset(); }
    FreshBuffer(FreshBuffer&& other) noexcept;
    FreshBuffer& operator=(FreshBuffer&& other) noexcept;
    FreshBuffer(const FreshBuffer&) = delete;
    FreshBuffer& operator=(const FreshBuffer&) = delete;

    // Replaces the buffer, zeroed when `cleared` (a large one always is);
    // false (and data() null) when out of memory.
    bool allocate(size_t bytes, bool cleared);
    void reset();
    void* data() const { return p_; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p_);
    }

  private:
    void* p_ = nullptr;
    size_t mapped_ = 0;  // bytes mapped, 0 when the memory is small's
    WorkBuffer small_;
};

}  // namespace tv
