// "Zizudir Evoziviz" driver: work-buffer layout, the reduced pre-pass that
// seeds the full-size solve, scratch-disk hand-over, cache reuse.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_radiance.h"
#include "wq_resample.h"
#include "wq_workdiv.h"
#include "wq_log.h"
#include "wq_memory.h"
#include "wq_vector_state.h"

namespace {

// Tone-maps an image inside one work buffer supplied by the caller. mem4evoziviz computes a split
// offset S and a level count; wq_tm_evoziviz then runs gradient stage, solve and final rendering,
// reusing both sides of S for image, divergence, luminance and output, so the order of the copies
// matters. For larger images a reduced solve can run first, and tm1_init enlarges its result step
// by step into the starting guess. With the scratch disk, divergence and luminance can pass
// through tempPath1, and a cached luminance skips straight to the rendering. The driver reports
// failures as negative codes.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Adding 0.5 before the cast rounds to nearest for sides of 32 and up: 1000 gives log2(31.25) =
// 4.97, hence 5. Below that the cast truncates toward zero, so 10 gives -1.
int32_t rounded_log2_over_32(int32_t x) {
    return static_cast<int32_t>(std::log2(double(x) / 32.0) + 0.5);
}

// Truncates the logarithm, so 1000 (9.97) gives 9. x must be at least 1; mem4evoziviz rejects
// smaller sides before it gets here.
int32_t floor_log2(int32_t x) {
    return static_cast<int32_t>(std::log(double(x)) / std::log(2.0));
}

// Sum of w x h over `count` sizes from (W, H), halving rounding up while both
// sides are at least `minSide` (a size that cannot be halved counts again).
int64_t pyramid_sum(int32_t W, int32_t H, int32_t count, int32_t minSide, int32_t* lastW,
                    int32_t* lastH) {
    int64_t s = 0;
    int32_t w = W, h = H;
    for (int32_t k = 0; k < count; ++k) {
        s += int64_t(w) * h;
        if (lastW) *lastW = w, *lastH = h;
        if (k + 1 < count && w >= minSide && h >= minSide) w = (w + 1) / 2, h = (h + 1) / 2;
    }
    return s;
}

// Kind 0 is counted as 4 packed bytes per pixel and ignores inRowLength, except in layout 10.
// Otherwise the row length is in samples and inBits gives the sample size.
int64_t input_bytes(int32_t kind, const DimParam& d) {
    if (kind == 0 && d.inputLayout != 10) return int64_t(4) * d.width * d.height;
    return int64_t(d.height) * d.inRowLength * (d.inBits / 8);
}

// Shifts the reader's negative codes down by 100, so its -1 reaches the caller as -101 and does
// not collide with the driver's own -1.
int32_t read_rgbe_file(const char* path, int32_t W, int32_t H, uint8_t* dst) {
    const int32_t r = wq_io_read_rgbe(W, H, path, dst);
    return r < 0 ? r - 100 : r;
}

// memcpy of separate buffers in bands over the render's threads: the
// whole-image copies of the driver (and the page faults of a fresh
// destination) would otherwise be the calling thread's alone.
void copy_banded(int32_t threads, void* dst, const void* src, int64_t bytes) {
    // Below 4 MiB the copy stays in a single band. The bands run in parallel with memcpy, so
    // source and destination must not overlap.
    const int32_t t = bytes >= (int64_t(4) << 20) ? tv_evz::workers_of(threads) : 1;
    tv::parallel_rows(t, 0, bytes, [&](int64_t i0, int64_t i1) {
        std::memcpy(static_cast<uint8_t*>(dst) + i0, static_cast<const uint8_t*>(src) + i0,
                    size_t(i1 - i0));
    });
}

// The luminance plane of the colour stage: a private mapping of the kernel's
// fresh pages, backed by transparent huge pages where the system offers them
// (written once right after it is made, it would otherwise take a page fault
// every 4 KiB, which on some virtual machines costs more than the copy);
// plain memory where mapping fails.
class LumPlane {
  public:
    explicit LumPlane(int64_t n) {
        const size_t bytes = size_t(n) * sizeof(float);
        constexpr size_t kHuge = size_t(2) << 20;
        // Mapping starts at 16 MiB, which is 4,194,304 floats or a 2048 x 2048 plane; smaller
        // planes use the heap.
        if (bytes >= 8 * kHuge) {
            // Rounds up to a multiple of 2 MiB, so 17 MiB becomes 18. The rounded length is kept
            // in mapped_ because munmap needs it again.
            const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
            void* p =
                mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                tv::advise_huge_pages(p, rounded);
                p_ = static_cast<float*>(p);
                mapped_ = rounded;
                return;
            }
        }
        // A failed allocation throws nothing and leaves p_ null, so users must test get() before
        // writing.
        owned_.reset(new (std::nothrow) float[size_t(n)]);
        p_ = owned_.get();
    }
    ~LumPlane() {
        // mapped_ is non-zero only after a successful mmap; otherwise owned_ frees the memory and
        // p_ merely points into it.
        if (mapped_) munmap(p_, mapped_);
    }
    // A copy would unmap the same pages a second time.
    LumPlane(const LumPlane&) = delete;
    LumPlane& operator=(const LumPlane&) = delete;
    float* get() const { return p_; }

  private:
    float* p_ = nullptr;
    size_t mapped_ = 0;
    std::unique_ptr<float[]> owned_;
};

// Looks only at what follows the last dot and accepts just the two spellings below; "Hdr" is
// refused.
bool is_radiance_name(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || std::strlen(dot + 1) != 3) return false;
    return std::strcmp(dot + 1, "hdr") == 0 || std::strcmp(dot + 1, "HDR") == 0;
}

}  // namespace

extern "C" {

// Returns the smoothing level count (at least 1), or -1 for a null param or an empty image.
// sizes[0] receives the split offset S in bytes, sizes[1] a pyramid size in elements, and total
// the bytes the whole buffer needs; each output pointer may be null. The driver calls it for the
// full image and again for the reduced one, so both use the same layout rules.
int32_t mem4evoziviz(int32_t kind, const TmParam* param, int64_t* sizes, int64_t* total,
                     DimParam dim) {
    if (!param || dim.width < 1 || dim.height < 1) return -1;
    const int32_t W = dim.width, H = dim.height;
    const float s16 = param->slot[16];
    // The cast drops the fraction, so a slot value of 0.5 still counts as no slider.
    const bool slider = static_cast<int32_t>(s16) != 0;
    // Mean of both sides' logarithms: 4000 x 3000 gives (7 + 7) / 2 = 7. Without the slider and
    // with slot[5] at 0 this becomes 9; with slot[5] at 2 it is 7 again.
    int32_t L0 = (rounded_log2_over_32(W) + rounded_log2_over_32(H)) / 2;
    if (!slider) {
        // A non-finite value counts as 0, and the clamp to +/-100 keeps the float-to-int cast in
        // range.
        const float s5 = std::isfinite(param->slot[5]) ? param->slot[5] : 0.f;
        L0 += 2 - static_cast<int32_t>(std::max(-100.f, std::min(100.f, s5)));
    }
    L0 = std::max(L0, 1);
    const int32_t n = slider ? L0 + 3 : 4;
    // Two pyramids with different depths and smallest sides have to fit, so the larger sum
    // decides. Both use L0 before it is limited below, which can only make the buffer larger than
    // the returned level count needs.
    const int64_t A = pyramid_sum(W, H, n + 1, 6, nullptr, nullptr);
    const int64_t B = pyramid_sum(W, H, L0 + 1, 10, nullptr, nullptr);
    const int64_t P = std::max(A, B);
    int64_t inBytes;
    if (kind == 0 && dim.inputLayout == 10)
        inBytes = int64_t(H) * dim.inRowLength * 4;
    else if (kind == 0)
        inBytes = int64_t(4) * W * H;
    else if (kind == 1)
        inBytes = int64_t(H) * dim.inRowLength * 2;
    else
        inBytes = int64_t(H) * dim.inRowLength;
    // The output is written at the split offset and must fit behind it, also
    // when its rows are longer than the input's.
    const int64_t outBytes =
        int64_t(std::max(dim.inRowLength, dim.outRowLength)) * H * (dim.outBits / 8);
    // The front part has to hold either the input image or a float pyramid at 4 bytes per element,
    // whichever is longer.
    int64_t S = std::max(inBytes, 4 * P);
    // A call with a cache holds a rendering at the start of the buffer (the
    // result; the previous image of a partial re-render) beside the
    // luminance at S (stored, or placed there to reuse): S lies behind the
    // rendering, which at 16 bits may be longer than the pyramid.
    if (param->slot[19] == 1.0f || param->slot[19] == 2.0f)
        S = std::max(S, int64_t(dim.outRowLength) * H * (dim.outBits / 8));
    if (sizes) sizes[0] = S, sizes[1] = B;
    // Behind S the same space serves first the divergence with its pyramid and later the output
    // rows.
    if (total) *total = S + std::max(4 * P, outBytes);
    int32_t L = L0;
    // Keeps the level count below the floor of log2 of each side. For 100 x 100 and slot[5] = -3,
    // L0 is 7 while the floor is 6, so L becomes 5.
    if (L >= floor_log2(W)) L = floor_log2(W) - 1;
    if (L >= floor_log2(H)) L = floor_log2(H) - 1;
    return std::max(L, 1);
}

// Doubles a coarse plane into a fine one, taking each fine pixel from the coarse pixel at half its
// coordinates and that pixel's neighbours. In each case the weights add up to 1, so a constant
// plane stays constant. Outside the image the edge value repeats, except that columns wrap around
// when pano is set. Returns fineH, or 0 if nothing could be done; the two planes must not overlap.
int32_t tm1_init(int32_t fineW, int32_t fineH, int32_t coarseW, int32_t coarseH, int32_t pano,
                 const float* coarse, float* fine) {
    if (fineH <= 0) return 0;
    if (!coarse || !fine || fineW < 1 || coarseW < 1 || coarseH < 1) return 0;
    const bool p = pano != 0;
    auto C = [&](int32_t r, int32_t c) { return coarse[int64_t(r) * coarseW + c]; };
    for (int32_t i = 0; i < fineH; ++i) {
        // The clamp keeps the index valid when the fine plane has more than twice the coarse rows;
        // the columns below do the same.
        const int32_t a = std::min(i / 2, coarseH - 1);
        const bool top = a == 0, bottom = a == coarseH - 1;
        for (int32_t j = 0; j < fineW; ++j) {
            const int32_t e = std::min(j / 2, coarseW - 1);
            const bool first = e == 0, last = e == coarseW - 1;
            const float c = C(a, e);
            const int32_t ru = top ? a : a - 1, rd = bottom ? a : a + 1;
            // Columns of the left and right neighbours (wrapping for panoramas).
            const int32_t cl = first ? (p ? coarseW - 1 : -1) : e - 1;
            const int32_t cr = last ? (p ? 0 : -1) : e + 1;
            const float up = C(ru, e), down = C(rd, e);
            const float left = cl < 0 ? c : C(a, cl);
            const float right = cr < 0 ? c : C(a, cr);
            float ul, ur, dl, dr;
            // In the first row the row above is the row itself, so the upper diagonals are simply
            // the left and right neighbours. The last row mirrors this for the lower ones.
            if (top)
                ul = left, ur = right;
            else
                ul = cl < 0 ? up : C(ru, cl), ur = cr < 0 ? up : C(ru, cr);
            if (bottom)
                dl = left, dr = right;
            else
                dl = cl < 0 ? down : C(rd, cl), dr = cr < 0 ? down : C(rd, cr);
            // Odd coordinates lie halfway between coarse pixels, towards the right or lower
            // neighbour. With 4 and 8 side by side and identical rows, an odd column gives 0.375 *
            // 12 + 0.0625 * 24 = 6.
            const bool oi = i & 1, oj = j & 1;
            double v;
            if (!oi && !oj)
                v = 0.5626 * c + 0.09375 * static_cast<float>(left + right + up + down) +
                    0.0156 * static_cast<float>(ul + ur + dl + dr);
            else if (!oi)
                v = 0.375 * static_cast<float>(c + right) +
                    0.0625 * static_cast<float>(up + ur + down + dr);
            else if (!oj)
                v = 0.375 * static_cast<float>(c + down) +
                    0.0625 * static_cast<float>(left + right + dl + dr);
            else
                v = 0.25 * static_cast<float>(c + right + down + dr);
            fine[int64_t(i) * fineW + j] = static_cast<float>(v);
        }
    }
    return fineH;
}

// Stages run in a fixed order: argument checks, optional pre-pass, gradient, solve, rendering. The
// rendering ends up at the start of work, which must be as large as mem4evoziviz reports. param,
// opt and the buffer steer the stages; opt is a copy, so changes to it here do not reach the
// caller.
int32_t wq_tm_evoziviz(int32_t kind, TmParam* param, const uint8_t* map, float* stats,
                       const float* expTable, const float* camTable, DimParam dim, optimParam opt,
                       WQProgressCallback cb, const void* source, uint8_t* work) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    try {
        if (!param || !stats) return -1;
        const int32_t W = dim.width, H = dim.height;
        if (W < 10 || H < 10) return -1;
        if (kind < 0 || kind > 2) return -1;
        const int64_t N = int64_t(W) * H;
        const bool disk = opt.scratchDisk != 0;
        const int32_t cacheMode = static_cast<int32_t>(param->slot[19]);
        const float s56 = param->slot[56], s57 = param->slot[57];
        // Both limits are compared with the width, so they act as columns. For W = 1000, the pair
        // 0 and 1000 is a full rendering, while 200 and 1000 is a partial one.
        const bool partial =
            cacheMode == 1 && ((0 < s56 && s56 < float(W - 1)) || (0 < s57 && s57 < float(W)));
        // 1. / 2.
        if (!source || disk) {
            if (!opt.sourceFile) {
                wq_log("Input buffer is null and optimParam.sourceFile null as well\n");
                return -10;
            }
            if (!is_radiance_name(opt.sourceFile)) {
                wq_log("optimParam.sourceFile is not a Radiance (.hdr) file\n");
                return -11;
            }
        }
        const bool slider = static_cast<int32_t>(param->slot[16]) != 0;
        // Request types 1 and 9 are both cancelled here, so this slider value gets neither the
        // pre-pass nor the size query.
        if (param->slot[16] == 1.0f) opt.requestType = 0;
        int64_t sizes[2] = {0, 0}, total = 0;
        const int32_t L = mem4evoziviz(kind, param, sizes, &total, dim);
        if (L < 0) return -1;
        const int64_t S = sizes[0];
        if (disk) total = S;
        if (!work) return -400;
        if (disk && (kind != 0 || dim.inputLayout == 10)) return -1;
        const int64_t inBytes = input_bytes(kind, dim);
        const int64_t outBytes = int64_t(dim.outRowLength) * H * (dim.outBits / 8);
        const bool pano = static_cast<int32_t>(param->slot[15]) != 0;

        std::unique_ptr<uint8_t[]> previous;
        // The earlier rendering sits at the start of work, which the image is about to overwrite,
        // so it is set aside first.
        if (partial) {
            previous.reset(new (std::nothrow) uint8_t[size_t(outBytes)]);
            if (previous) std::memcpy(previous.get(), work, size_t(outBytes));
        }
        int32_t rt = opt.requestType;
        const uint8_t* fileImage = nullptr;
        // The pyramid solver streams (and leaves its result in tempPath1) only
        // with more than two levels; otherwise its result stays at the start of
        // the buffer.
        bool resultInFile = true;
        // With cache mode 1 the luminance is taken as already lying at S, so gradient stage and
        // solve are skipped.
        if (cacheMode != 1) {
            // 7. A final rendering from a file reads it now, for the pre-pass.
            if (!source && rt == 1) {
                uint8_t* dst = work;
                if (!disk) {
                    // The image is parked behind the first inBytes and copied to the front in step
                    // 10, so the buffer must hold it twice.
                    if (total < 2 * inBytes) {
                        wq_log(
                            "work has %zu bytes allocated, which is less than twice the size of "
                            "the "
                            "input image %zu\n",
                            size_t(total), size_t(inBytes));
                        return -12;
                    }
                    dst = work + inBytes;
                }
                const int32_t r = read_rgbe_file(opt.sourceFile, W, H, dst);
                if (r < 0) return r;
                fileImage = dst;
            }
            // Comparable width: a portrait image counts as three quarters of its height, so 1000 x
            // 2000 gives 1500. Up to 512 the pre-pass is dropped.
            const int32_t E = W > H ? W : 3 * H / 4;
            if (E <= 512 && rt == 1) rt = 0;
            // 9. Pre-pass at a reduced size.
            std::vector<int32_t> tw, th;
            std::unique_ptr<float[]> reduced;
            int64_t redSplit = 0;
            int32_t prepassLevels = 0;
            if (rt == 1 || rt == 9) {
                // Upper bound for k: the floor of log2 of the mean side, 12 for 6000 x 4000.
                const int32_t m = static_cast<int32_t>(std::log(float(W + H) / 2) / std::log(2.0));
                int32_t k = 0;
                if (!(E < 1025 || m <= 0)) {
                    int32_t w = W, h = H;
                    // k counts the halvings that still leave a comparable width of 1025 or more.
                    // From 6000 x 4000 the widths are 3000, 1500 and 750, so k ends at 2.
                    while (true) {
                        if (w >= 4 && h >= 4) w = (w + 1) / 2, h = (h + 1) / 2;
                        const int32_t eff = W > H ? w : 3 * h / 4;
                        if (eff < 1025) break;
                        ++k;
                        if (k >= m) break;
                    }
                }
                // Number of sizes including the full one. With k = 2 and slot[16] at 0 there are
                // four, ending at 750 x 500; a positive slot[16] gives three, ending at 1500 x
                // 1000.
                const int32_t count = param->slot[16] <= 0 ? k + 2 : k + 1;
                tw.push_back(W), th.push_back(H);
                for (int32_t i = 1; i < count; ++i)
                    tw.push_back((tw.back() + 1) / 2), th.push_back((th.back() + 1) / 2);
                const int32_t rw = tw.back(), rh = th.back();
                // Size query: the reduced width and height go into the first 8 bytes of work as
                // two int32 values, and the return value is the number of sizes. Nothing is
                // rendered.
                if (rt == 9) {
                    std::memcpy(work, &rw, 4);
                    std::memcpy(work + 4, &rh, 4);
                    return count;
                }
                const DimParam rd =
                    make_dim_param(rw, rh, dim.samplesPerPixel, 8, 8, 0, rw * dim.samplesPerPixel);
                // Starts zeroed and takes over only the thread count, so the reduced run has no
                // scratch disk, file names or request type.
                optimParam ro{};
                ro.nbProc = opt.nbProc;
                int64_t rs[2] = {0, 0}, rtotal = 0;
                const int32_t Lr = mem4evoziviz(kind, param, rs, &rtotal, rd);
                // Rounds the byte count up to whole floats: 10 bytes need 3.
                reduced.reset(new (std::nothrow) float[size_t((rtotal + 3) / 4)]());
                if (!reduced) return -4;
                redSplit = rs[0];
                const void* img = fileImage ? static_cast<const void*>(fileImage) : source;
                const int32_t rowLen = kind != 0 ? dim.inRowLength : dim.samplesPerPixel * W;
                // Layout 10 holds float samples, which the downsampling turns into RGBE; other
                // layouts pass their bit depth.
                const int32_t code = dim.inputLayout == 10 ? WQ_SAMPLES_F32_TO_RGBE : dim.inBits;
                auto* rb = reinterpret_cast<uint8_t*>(reduced.get());
                bool ok = Lr >= 1 && img &&
                          wq_downsample(W, H, rowLen, rw, rh, rw * dim.samplesPerPixel,
                                        dim.samplesPerPixel, code, img, rb) > 0;
                float* rdiv = reinterpret_cast<float*>(rb + redSplit);
                // Same split as the full run: image at the start, divergence at redSplit, where
                // the solve below also leaves its result.
                if (ok)
                    ok = calc_tm1(kind, param, Lr, stats, expTable, camTable, rd, ro, nullptr, rb,
                                  rdiv) >= 0;
                if (ok) {
                    if (slider) {
                        calc_tm2new2(std::max(Lr - 1, 1), param, nullptr, rdiv, rd, ro);
                    } else {
                        int32_t cw = 0, ch = 0;
                        const int64_t t = pyramid_sum(rw, rh, Lr + 1, 10, &cw, &ch);
                        calc_tm2old(cw, ch, t, 0, Lr, param, rd, ro, nullptr, nullptr, rdiv);
                    }
                    prepassLevels = param->slot[16] <= 0 ? k + 3 : k + 1;
                } else {
                    // A failed pre-pass is not an error; the full-size solve carries on without a
                    // guess.
                    reduced.reset();
                    rt = 0;
                }
            }
            // 10. The gradient stage reads the image from the start of the buffer.
            if (!disk && dim.inputLayout != 10) {
                if (fileImage)
                    std::memcpy(work, fileImage, size_t(inBytes));
                else if (source)
                    copy_banded(opt.nbProc, work, source, inBytes);
                else {
                    const int32_t r = read_rgbe_file(opt.sourceFile, W, H, work);
                    if (r < 0) return r;
                }
            }
            // 11. Gradient stage.
            float* D = reinterpret_cast<float*>(disk ? work : work + S);
            int32_t r = calc_tm1(dim.inputLayout <= 0 ? kind : -1, param, L, stats, expTable,
                                 camTable, dim, opt, cb, work, D);
            if (r < 0) return r;
            // 12. The multigrid solver streams its right-hand side from tempPath1.
            File rhs;
            // The divergence has to be on disk before step 13, since the guess is built at the
            // start of work and would overwrite it there.
            if (disk && !slider) {
                rhs.reset(opt.tempPath1 ? std::fopen(opt.tempPath1, "wb+") : nullptr);
                if (!rhs) {
                    wq_log("can not open temporary file iofpTempPath1\n");
                    return -150;
                }
                if (std::fwrite(D, 4, size_t(N), rhs.get()) != size_t(N) ||
                    std::fflush(rhs.get()) != 0) {
                    wq_log("could not write to temporary file iofpTempPath1\n");
                    return -151;
                }
            }
            if (cb) progress(cb, 0.4f);
            // 13. Solve.
            int32_t levels = L;
            float* solverBuf = D;
            // The level stack of the guess must end before the divergence at
            // the split offset (memory mode); a pyramid allowance smaller than
            // the stack (few smoothing levels) renders without the guess.
            const int32_t count = int32_t(tw.size());
            // Float offsets of the sizes, full size first. For 6000 x 4000 halved three times they
            // are 0, 24,000,000, 30,000,000 and 31,500,000.
            std::vector<int64_t> off(size_t(count), 0);
            for (int32_t i = 1; i < count; ++i)
                off[i] = off[i - 1] + int64_t(tw[i - 1]) * th[i - 1];
            if (rt == 1 && reduced && count > 0 && !disk &&
                4 * (off[count - 1] + int64_t(tw.back()) * th.back()) > S) {
                reduced.reset();
                rt = 0;
            }
            if (rt == 1 && reduced) {
                // Starting from a guess, the solve gets by with fewer levels: 5 for k = 2 without
                // the slider, where L may be 9.
                levels = std::min(prepassLevels, L);
                auto* stack = reinterpret_cast<float*>(work);
                const float* rsol = reinterpret_cast<const float*>(
                    reinterpret_cast<uint8_t*>(reduced.get()) + redSplit);
                // The reduced result goes into the last slot of the stack. The loop then enlarges
                // it slot by slot until the full size lies at offset 0, and since the slots are
                // disjoint no step overwrites its own source.
                std::memcpy(stack + off[count - 1], rsol,
                            sizeof(float) * size_t(tw.back()) * th.back());
                reduced.reset();
                for (int32_t i = count - 1; i >= 1; --i)
                    tm1_init(tw[i - 1], th[i - 1], tw[i], th[i], pano, stack + off[i],
                             stack + off[i - 1]);
                // The solver starts from logarithms, while the reduced result holds plain values;
                // 1 becomes 0.
                for (int64_t i = 0; i < N; ++i) stack[i] = std::log(stack[i]);
                solverBuf = stack;
            }
            // rt may have dropped to 0 since the call began, and the solver must not expect a
            // guess that was never built.
            opt.requestType = rt;
            if (!slider) {
                int32_t cw = 0, ch = 0;
                // Recomputed for the possibly smaller level count; cw and ch receive the coarsest
                // size, t the elements of all sizes together.
                const int64_t t = pyramid_sum(W, H, levels + 1, 10, &cw, &ch);
                // release() gives up the file handle, so this function no longer closes it once
                // the solver has been called.
                r = calc_tm2old(cw, ch, t, S, levels, param, dim, opt, rhs.release(), cb,
                                solverBuf);
            } else {
                // A single level still gets solved (a level count of 0 would
                // return the exponential of the divergence).
                r = calc_tm2new2(std::max(levels - 1, 1), param, cb, solverBuf, dim, opt);
                resultInFile = levels - 1 > 2;
            }
            if (r < 0) return r;
            if (cb) progress(cb, 0.8f);
        }
        int32_t result;
        if (disk) {
            // 14. The luminance comes back from tempPath1 behind the output rows.
            float* lum = reinterpret_cast<float*>(work + 2 * N);
            if (!resultInFile) {
                // Source and target overlap, as 4N bytes move up by only 2N, so memmove is
                // required.
                std::memmove(lum, work, sizeof(float) * size_t(N));
            } else {
                File f(opt.tempPath1 ? std::fopen(opt.tempPath1, "rb") : nullptr);
                if (!f) return -201;
                if (std::fread(lum, 4, size_t(N), f.get()) != size_t(N)) {
                    wq_log("could not read from temporary file before calc_tm3\n");
                    return -202;
                }
            }
            result = calc_tm3(kind, param, map, stats, expTable, camTable, dim, opt,
                              dim.inputLayout == 0 ? cb : nullptr, 0, nullptr, work, lum, work);
        } else {
            // 15.
            const void* src = work;
            if (dim.inputLayout == 10) {
                src = source;
            } else if (source) {
                // The front of the buffer may by now hold the solver's guess or an earlier
                // rendering, so the image is loaded again for the final stage.
                copy_banded(opt.nbProc, work, source, inBytes);
            } else {
                const int32_t r = read_rgbe_file(opt.sourceFile, W, H, work);
                if (r < 0) return r;
            }
            const LumPlane lum(N);
            if (!lum.get()) return -304;
            // calc_tm3 writes its output at S, exactly where the luminance lies, so the luminance
            // must move out first.
            copy_banded(opt.nbProc, lum.get(), work + S, int64_t(sizeof(float)) * N);
            std::unique_ptr<float[]> store;
            if (cacheMode == 2) {
                store.reset(new (std::nothrow) float[size_t(N)]());
                if (!store) return -305;
            }
            // Puts the earlier rendering under the new output, so columns that calc_tm3 leaves
            // alone keep their old pixels. This has to follow the luminance copy above, which
            // reads the same place.
            if (partial && previous) std::memcpy(work + S, previous.get(), size_t(outBytes));
            result = calc_tm3(dim.inputLayout == 10 ? 10 : kind, param, map, stats, expTable,
                              camTable, dim, opt, dim.inputLayout == 0 ? cb : nullptr,
                              cacheMode == 2, store.get(), src, lum.get(), work + S);
            if (result >= 0) {
                // Apart (the usual case), the two ranges are copied in bands.
                if (S >= outBytes)
                    copy_banded(opt.nbProc, work, work + S, outBytes);
                else
                    std::memmove(work, work + S, size_t(outBytes));
                // Only now is the space at S free, as the rendering has been copied to the front.
                // The luminance left here is what a later call with cache mode 1 reads.
                if (cacheMode == 2 && source)
                    std::memcpy(work + S, store.get(), sizeof(float) * size_t(N));
            }
        }
        if (cb) progress(cb, 1.0f);
        return result;
    } catch (const std::bad_alloc&) {
        // The vectors of the pre-pass can throw; catching it here keeps the exception from
        // crossing the C interface and gives the same code as a failed reduced buffer.
        return -4;
    }
}

}  // extern "C"
