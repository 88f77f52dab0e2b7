#include "wq_fusion_driver.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "wq_adjust.h"
#include "wq_fusion_pyramid.h"
#include "wq_fusion_weights.h"
#include "wq_interior.h"
#include "wq_parallel_rows.h"
#include "wq_preview.h"
#include "wq_workdiv.h"
#include "wq_log.h"
#include "wq_vector_state.h"

namespace {

// The three spill files of one run. Each is created exclusively by the run
// and removed by it, whatever the outcome.
struct SpillFiles {
    FILE* f[3] = {nullptr, nullptr, nullptr};
    char path[3][PATH_MAX] = {};

    // Creates the files at the folders and name roots of the given paths;
    // false (nothing left behind) when one cannot be created.
    bool open(const char* const given[3]) {
        for (int i = 0; i < 3; ++i) {
            const std::string p(given[i]);
            const size_t slash = p.rfind('/');
            // A bare name root goes to the system temporary folder.
            const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
            const std::string root = slash == std::string::npos ? p : p.substr(slash + 1);
            if (root.empty()) {
                close();
                return false;
            }
            f[i] = fusion_temp_create(dir.c_str(), root.c_str(), path[i], sizeof path[i]);
            if (!f[i]) {
                close();
                return false;
            }
        }
        return true;
    }
    bool active() const { return f[0] != nullptr; }
    void close() {
        for (int i = 0; i < 3; ++i) {
            if (f[i]) {
                std::fclose(f[i]);
                unlink(path[i]);
                f[i] = nullptr;
            }
        }
    }
    ~SpillFiles() { close(); }
};

// Memory the driver allocated itself; carved memory is not freed.
struct Owned {
    void* p = nullptr;
    ~Owned() { std::free(p); }
};

// One photograph as 15-bit working samples at level 0 of the work buffer.
void to_working(const void* photo, int32_t inBits, int64_t count, uint16_t* dst,
                int32_t threads = 1) {
    tv::parallel_rows(threads, 0, count, [&](int64_t i0, int64_t i1) {
        if (inBits == 8) {
            const uint8_t* s = static_cast<const uint8_t*>(photo);
            for (int64_t i = i0; i < i1; ++i) dst[i] = uint16_t(s[i] << 7);
        } else {
            const uint16_t* s = static_cast<const uint16_t*>(photo);
            for (int64_t i = i0; i < i1; ++i) dst[i] = uint16_t(s[i] >> 1);
        }
    });
}

// Reads photograph k from the source file row by row into working samples.
int32_t read_photo_rows(FILE* f, int32_t k, int32_t w, int32_t h, int32_t spp, int32_t inBits,
                        void* rowBuffer, uint16_t* dst) {
    const int64_t rowSamples = int64_t(w) * spp;
    const int64_t bytes = inBits / 8;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t at = ((int64_t(k) * h + y) * rowSamples) * bytes;
        if (fseeko(f, off_t(at), SEEK_SET) != 0) return -3;
        // 16-bit rows are read as two halves, 8-bit rows as one block.
        const size_t asked = inBits == 8 ? 1 : 2;
        const size_t got = std::fread(rowBuffer, size_t(rowSamples), asked, f);
        if (got != asked) {
            wq_log("could not read fpSource - returned %d instead of %d  at  %d\n", int(got),
                   int(asked), int(y));
            return -3;
        }
        to_working(rowBuffer, inBits, rowSamples, dst + y * rowSamples);
    }
    return h;
}

// Level of the Interior tone table: the bin where the luma histogram of the
// darkest photograph passes 99.99 % of the pixels.
// sampleAt(i) gives the photograph's i-th sample as 8 bits.
template <typename SampleAt>
int32_t level_9999(const SampleAt& sampleAt, int32_t w, int32_t h, int32_t spp, int32_t threads) {
    uint64_t hist[256] = {};
    const int64_t count = int64_t(w) * h;
    const int32_t g = (spp - 1) / 2, b = spp - 1;
    std::mutex histMutex;
    tv::parallel_rows(threads, 0, count, [&](int64_t p0, int64_t p1) {
        uint64_t part[256] = {};
        for (int64_t p = p0; p < p1; ++p) {
            const int64_t i = p * spp;
            ++part[(51 * sampleAt(i) + 179 * sampleAt(i + g) + 25 * sampleAt(i + b)) >> 8];
        }
        const std::lock_guard<std::mutex> lock(histMutex);
        for (int v = 0; v < 256; ++v) hist[v] += part[v];
    });
    const uint64_t limit = uint64_t(double(float(w) * float(h)) * 0.9999);
    uint64_t sum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        sum += hist[i];
        if (sum > limit) return i;
    }
    return 256;
}

}  // namespace

extern "C" {

int32_t mem4fusion(int32_t type, int32_t n, int32_t weightBits, int32_t pyrBits, uint64_t* size,
                   DimParam dim) {
    if ((type != 1 && type != 2) || !size) return -1;
    const uint64_t P = pyram_len2(dim.width, dim.height);
    const uint64_t spp = uint64_t(dim.samplesPerPixel < 0 ? 0 : dim.samplesPerPixel);
    const uint64_t wh =
        uint64_t(dim.width < 0 ? 0 : dim.width) * uint64_t(dim.height < 0 ? 0 : dim.height);
    const uint64_t others = n > 1 ? uint64_t(n - 1) : 0;
    const uint64_t A = spp * uint64_t(pyrBits / 8) * P;
    const uint64_t S1 = A + (P + wh * others) * uint64_t(weightBits / 8);
    if (type == 1) {
        *size = S1;
    } else {
        const uint64_t S2 = A + 4 * P + 2 * spp * (wh + 4 * P);
        *size = S1 > S2 ? S1 : S2;
    }
    return 1;
}

int32_t wq_fusion5(WQProgressCallback progressFn, TmParam* param, const uint8_t* localAdjustmentMap,
                   int32_t n, int32_t weightBits, int32_t pyrBits, optimParam opt, DimParam dim,
                   int32_t panorama, uint8_t* cacheBuf, void* src, const int32_t* fixedExpo,
                   const uint8_t* ghostMasks, uint64_t scratchBytes, void* work) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!param || !src || !fixedExpo || !work) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    const bool interior = param->slot[9] == 1.0f;
    if (n < 2 || w < 4 || h < 4 || spp < 1) return -1;
    if (interior && spp != 3) return -1;
    if (dim.inBits == 32 && !(pyrBits == 32 && dim.outBits == 32)) return -2;
    if (dim.inBits != 8 && dim.inBits != 16) return -2;
    if (dim.outBits != 8 && dim.outBits != 16) return -2;
    if (weightBits != 8 && weightBits != 16) return -2;
    if (pyrBits != 16) return -2;

    const int64_t plane = int64_t(w) * h;
    const int64_t P = int64_t(pyram_len2(w, h));
    const int64_t workSamples = P * spp;  // uint16 samples of `work` before the scratch
    const int64_t outBytes = int64_t(dim.outBits / 8);
    if (int64_t(dim.outRowLength) < int64_t(w) * spp) return -1;
    // The result lands at the start of `work`; a stride that would run it
    // past the work buffer is refused rather than written out of bounds.
    if ((int64_t(h - 1) * dim.outRowLength + int64_t(w) * spp) * outBytes > workSamples * 2)
        return -1;
    const int32_t L = fusion_levels(w, h, dim.outBits);
    if (L < 1) return -1;
    const int64_t lowOffset = fusion_level_offset(w, h, spp, L);
    int64_t wL = w, hL = h;
    for (int32_t l = 0; l < L; ++l) {
        wL = wL / 2 + wL % 2;
        hL = hL / 2 + hL % 2;
    }
    if (fusion_level_offset(w, h, 1, L) + wL * hL > P) return -1;  // pyramid must fit its budget

    const int64_t frameBytes = plane * spp;  // one 8-bit image
    const bool reuse = param->slot[19] == 1.0f && cacheBuf != nullptr;
    const float entrySlot1 = param->slot[1];
    uint8_t* const out8 = static_cast<uint8_t*>(work);

    float F = 1.0f;
    int32_t darkest = n - 1;
    tv::FreshBuffer ownAcc, ownWeights;
    uint16_t* acc = nullptr;
    uint8_t* freeScratch = out8 + workSamples * 2;  // first byte of `work` not yet used
    uint64_t freeBytes = scratchBytes;

    if (reuse) {
        wq_core_from_cache(dim.outBits, frameBytes, cacheBuf, work);
    } else {
        if (interior) {
            param->slot[1] = param->slot[2] * (param->slot[2] > 0.0f ? 0.4f : 0.8f);
            param->slot[2] = 0.0f;
            param->slot[10] = 5.625f;
            tv::set_interpolation_interval(1);
            F = max(0.5f, param->slot[0] / (param->slot[0] > 0.0f ? 10.0f : 20.0f) + 1.2f);
            param->slot[0] = 0.0f;
            param->slot[18] = 1.0f;
        }
        float B = 0.3f, E = 0.2f, T = 1.0f;
        if (interior) {
            B *= 0.4f;
            E = 0.08f;
            T = 0.4f;
        }

        const int64_t accBytes = P * spp * (pyrBits / 8);
        const int64_t weightSamples = (int64_t(n) - 1) * plane + P;
        const int64_t weightBytes = weightSamples * (weightBits / 8);
        const int64_t srcBytes = int64_t(n) * plane * spp * (dim.inBits / 8);

        // The files hold what memory would: the photographs, then the weights
        // and the accumulator in `src`, which must be able to take them.
        SpillFiles files;
        Owned rowBuffer;
        const bool wantFiles = !interior && opt.scratchDisk && opt.sourceFile && opt.tempPath1 &&
                               opt.tempPath2 && !(n < 3 && dim.inBits < 16) &&
                               srcBytes >= accBytes &&
                               srcBytes >= int64_t(n) * plane * (weightBits / 8);
        if (wantFiles) {
            const char* const given[3] = {opt.sourceFile, opt.tempPath1, opt.tempPath2};
            if (files.open(given)) {
                rowBuffer.p = std::malloc(size_t(int64_t(n) * w * spp * (dim.inBits / 8)));
                if (!rowBuffer.p) return -4;
                if (std::fwrite(src, size_t(srcBytes), 1, files.f[0]) != 1) files.close();
            }
        }
        const bool fileMode = files.active();
        // The pyramids and blends run on nbProc threads in memory and on the
        // calling thread alone in the temporary-file mode.
        const int32_t threads = fileMode ? 1 : std::max(1, opt.nbProc);
        void* weights = nullptr;
        if (fileMode) {
            weights = src;
        } else {
            // The accumulator is filled with its start values below. The
            // weights are not cleared: the weights step writes every sample
            // of the n planes and the pyramid levels are reduced from them.
            if (int64_t(scratchBytes) < accBytes) {
                if (!ownAcc.allocate(size_t(accBytes), false)) return -4;
                acc = ownAcc.as<uint16_t>();
            } else {
                acc = reinterpret_cast<uint16_t*>(freeScratch);
                freeScratch += accBytes;
                freeBytes -= uint64_t(accBytes);
            }
            if (int64_t(freeBytes) >= weightBytes && acc != ownAcc.data()) {
                weights = freeScratch;
                freeScratch += weightBytes;
                freeBytes -= uint64_t(weightBytes);
            } else {
                if (!ownWeights.allocate(size_t(weightBytes), false)) return -4;
                weights = ownWeights.data();
            }
        }

        const int32_t rw =
            fusion1(fileMode ? 0 : opt.nbProc, param->slot, n, w, h, spp, dim.inBits, weightBits,
                    dim.outBits == 32, fileMode ? 1 : 0, fileMode ? files.f[0] : nullptr,
                    rowBuffer.p, src, fixedExpo, ghostMasks, &darkest, weights);
        if (rw < 0) return rw;
        progress(progressFn, B);

        if (fileMode) {
            const int64_t wb = int64_t(n) * plane * (weightBits / 8);
            if (std::fseek(files.f[1], 0, SEEK_SET) != 0) return -3;
            if (std::fwrite(weights, size_t(wb), 1, files.f[1]) != 1) return -2;
            acc = static_cast<uint16_t*>(src);
        }
        // Detail levels start at 32767 ("no detail"), the low pass at 0.
        tv::parallel_rows(threads, 0, accBytes / 2, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) acc[i] = i < lowOffset ? 32767 : 0;
        });

        uint16_t* image = static_cast<uint16_t*>(work);
        const int64_t wbytes = weightBits / 8;
        for (int32_t k = n - 1; k >= 0; --k) {
            void* room;
            if (fileMode) {
                room = work;
                const int64_t at = int64_t(k) * plane * wbytes;
                if (fseeko(files.f[1], off_t(at), SEEK_SET) != 0) return -3;
                const size_t got = std::fread(room, size_t(wbytes), size_t(plane), files.f[1]);
                if (got != size_t(plane)) {
                    wq_log("could not read fpPoids - returned %d instead of %d\n", int(got),
                           int(plane));
                    return -3;
                }
            } else {
                room = static_cast<uint8_t*>(weights) + (int64_t(n) - 1) * plane * wbytes;
                if (k != n - 1)
                    std::memcpy(room, static_cast<uint8_t*>(weights) + int64_t(k) * plane * wbytes,
                                size_t(plane * wbytes));
            }
            if (tv::fusion_gauss(threads, L, w, h, weightBits, panorama, room) < 0) return -1;
            if (fileMode) {
                if (std::fseek(files.f[2], 0, SEEK_SET) != 0) return -3;
                if (std::fwrite(room, size_t(wbytes), size_t(P), files.f[2]) != size_t(P))
                    return -2;
                std::fflush(files.f[2]);
                const int32_t rr =
                    read_photo_rows(files.f[0], k, w, h, spp, dim.inBits, rowBuffer.p, image);
                if (rr < 0) return rr;
            } else {
                const int64_t at = int64_t(k) * plane * spp;
                if (dim.inBits == 8)
                    to_working(static_cast<const uint8_t*>(src) + at, 8, plane * spp, image,
                               threads);
                else
                    to_working(static_cast<const uint16_t*>(src) + at, 16, plane * spp, image,
                               threads);
            }
            const int32_t rb = tv::fusion_blend(
                threads, L, w, h, spp, pyrBits, weightBits, panorama, fileMode ? nullptr : room,
                fileMode ? files.f[2] : nullptr, rowBuffer.p, image, acc);
            if (rb < 0) return rb;
            progress(progressFn, B + float(n - k) * (T - E - B) / float(n));
        }
        files.close();
        ownWeights.reset();

        const int32_t stride = interior ? spp * w : dim.outRowLength;
        const int32_t swap = interior ? 0 : dim.blueFirst;
        const int32_t rc = tv::fusion_collapse(threads, param->slot, L, w, h, spp, dim.outBits,
                                               pyrBits, stride, swap, panorama, acc, work);
        if (rc < 0) return rc;
    }

    if (!interior) {
        if (cacheBuf && !reuse) wq_core_to_cache(dim.outBits, frameBytes, work, cacheBuf);
        wq_adjust_colors(opt.nbProc, 0, 10, param, localAdjustmentMap, work, dim);
        progress(progressFn, 1.0f);
        return 1;
    }

    if (!reuse) {
        param->slot[1] = entrySlot1;
        param->slot[2] = 0.0f;
        uint8_t* s8 = static_cast<uint8_t*>(src);
        // Each step below is a byte-by-byte copy or table lookup, done in
        // bands over the render's threads.
        const int32_t threads = std::max(1, opt.nbProc);
        const auto bands = [&](int64_t count, const auto& body) {
            tv::parallel_rows(threads, 0, count, [&](int64_t i0, int64_t i1) { body(i0, i1); });
        };
        if (cacheBuf)
            bands(2 * frameBytes, [&](int64_t i0, int64_t i1) {
                std::memcpy(cacheBuf + i0, s8 + i0, size_t(i1 - i0));
            });

        // The darkest photograph, 8-bit, toned so that its 99.99 % level
        // reaches white, in the accumulator's memory.
        uint8_t* dark = reinterpret_cast<uint8_t*>(acc);
        const uint8_t* dark8 = s8 + int64_t(darkest) * frameBytes;
        const uint16_t* dark16 = static_cast<const uint16_t*>(src) + int64_t(darkest) * frameBytes;
        const auto darkAt = [&](int64_t i) {
            return dim.inBits == 8 ? dark8[i] : uint8_t(dark16[i] >> 8);
        };
        int32_t level = level_9999(darkAt, w, h, spp, threads);
        if (level < 1) level = 1;  // a black photograph: no stretch beyond 255
        const float scale = 255.0f / float(level < 255 ? level : 255);
        uint8_t table[256];
        for (int i = 0; i < 256; ++i) {
            const float x = float(i) * scale / 255.0f;
            const float t = float(std::pow(double(x), double(F)) * 255.0) + 0.5f;
            // An exponent no control gives may make it infinite or NaN.
            const int v = t >= 255.0f ? 255 : (t >= 0.0f ? int(t) : 0);
            table[i] = uint8_t(v);
        }
        bands(frameBytes, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) dark[i] = table[darkAt(i)];
        });

        bands(frameBytes, [&](int64_t i0, int64_t i1) {
            if (dim.outBits == 16) {
                const uint16_t* r = static_cast<const uint16_t*>(work);
                for (int64_t i = i0; i < i1; ++i) s8[i] = uint8_t(r[i] >> 8);
            } else {
                std::memcpy(s8 + i0, out8 + i0, size_t(i1 - i0));
            }
            std::memcpy(s8 + frameBytes + i0, dark + i0, size_t(i1 - i0));
        });
        tv::clear_bytes(acc, size_t(P * spp * 2), threads);

        DimParam d2 = make_dim_param(w, h, spp, 8, dim.outBits, 0, dim.outRowLength);
        d2.blueFirst = dim.blueFirst;
        const int32_t rl = wq_fusion_local(2, progressFn, param->slot, panorama, s8, d2, opt,
                                           ghostMasks, reinterpret_cast<int16_t*>(acc), freeBytes,
                                           freeBytes ? freeScratch : nullptr, out8);
        if (rl < 0) {
            if (cacheBuf) std::memcpy(s8, cacheBuf, size_t(2 * frameBytes));
            return rl;
        }
        if (rl == 1) {
            // No usable intensity class: the fused image itself, which the
            // local pass has left as image 0, is the result.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t* p = s8 + (int64_t(y) * w + x) * spp;
                    const int64_t o = int64_t(y) * dim.outRowLength + int64_t(x) * spp;
                    const uint8_t v[3] = {p[dim.blueFirst ? 2 : 0], p[1], p[dim.blueFirst ? 0 : 2]};
                    for (int c = 0; c < 3; ++c) {
                        if (dim.outBits == 8)
                            out8[o + c] = v[c];
                        else
                            static_cast<uint16_t*>(work)[o + c] = uint16_t(v[c] * 257);
                    }
                }
        }
        if (cacheBuf) {
            std::memcpy(s8, cacheBuf, size_t(2 * frameBytes));
            wq_core_to_cache(dim.outBits, frameBytes, work, cacheBuf);
        }
    }
    wq_adjust_colors(opt.nbProc, 0, 15, param, localAdjustmentMap, work, dim);
    progress(progressFn, 1.0f);
    return 1;
}

}  // extern "C"
