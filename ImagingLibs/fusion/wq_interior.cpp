// The Interior local pass: highlight recovery, weight maps, pyramids, class
// pyramids, level processing and collapse.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "wq_deghost.h"
#include "wq_interior.h"
#include "wq_lab.h"
#include "wq_memory.h"
#include "wq_parallel_rows.h"
#include "wq_preview.h"
#include "wq_pyramid.h"
#include "wq_workdiv.h"

namespace {

// Working memory that is either a slice of the caller's scratch or owned here.
struct Buffers {
    std::vector<tv::FreshBuffer> owned;
    void* alloc(uint64_t bytes) {
        tv::FreshBuffer b;
        if (!b.allocate((size_t)bytes, true)) return nullptr;
        try {
            owned.push_back(std::move(b));
        } catch (...) {
            return nullptr;
        }
        return owned.back().data();
    }
};

// From this size a buffer is mapped (eight huge pages).
constexpr size_t kMapFrom = size_t(16) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

// memcpy in bands over the threads: the large copies of the pass would
// otherwise be one thread's work (and its page faults) while the rest wait.
void copy_bytes(int threads, void* dst, const void* src, uint64_t bytes) {
    tv::parallel_rows(bytes >= kMapFrom ? threads : 1, 0, (int64_t)bytes,
                      [&](int64_t i0, int64_t i1) {
                          std::memcpy(static_cast<uint8_t*>(dst) + i0,
                                      static_cast<const uint8_t*>(src) + i0, (size_t)(i1 - i0));
                      });
}

int first_bin_reaching(const uint64_t hist[256], uint64_t threshold) {
    uint64_t run = 0;
    for (int i = 0; i < 256; ++i) {
        run += hist[i];
        if (run >= threshold) return i;
    }
    return 255;
}

void make_weight_tables(const float* param, float F[256], float D[256]) {
    const float h1 = param[1];
    const double third = 0.33333334f;
    const float m2 = (float)(h1 * -0.025 + 0.3333333333333333);
    for (int i = 0; i < 256; ++i) {
        const float t = (float)(i - 128) * 0.0078125f;
        const double t2 = (double)t * (double)t;
        if (param[17] > 0) {
            if (t < 0) {
                F[i] = (float)std::exp(-t2 / 0.5);
            } else if (h1 > 0) {
                F[i] = (float)std::exp(-t2 / third);
            } else {
                const float m = (float)(h1 / 3.0 + 0.3333333333333333);
                F[i] = (float)std::exp(-t2 / (double)m);
            }
            D[i] = t > 0 ? (float)std::exp(-t2 / (double)m2) : (float)std::exp(-t2 / third);
        } else {
            if (h1 < 0) {
                const float m3 = (float)(h1 * 0.05 * 0.7 + 0.5);
                F[i] = t > 0 ? (float)std::exp(-t2 / (double)m3) : (float)std::exp(-t2 / 0.5);
            } else {
                F[i] = (float)std::exp(t2 * -2.0);
            }
            if (h1 > 0 && t > 0) {
                float v = (float)std::exp(-t2 / (double)m2);
                if (h1 >= 1) {
                    v *=
                        (float)(1.0 / (std::exp(((double)t - (1.0 - 0.1 * h1)) * 128.0 * 0.1 * h1) +
                                       1.0));
                }
                D[i] = v;
            } else {
                D[i] = (float)std::exp(-t2 / third);
            }
        }
    }
}

// The darkest photograph's weight is pulled down where both weights are
// already strong or it is weak, more so for dark fused images (black factor k).
float correct_w1(float w0, float w1, float k, float slot14) {
    if (!(slot14 < 14000 || w0 > 0.94f || w1 < 0.12f)) return w1;
    float X = w0 * w1;
    if ((double)X < 0.01) X = X * X;
    if (slot14 < 14000) {
        const double f = (double)(float)(1.6365 * std::log((double)slot14) - 6.3322);
        w1 = (float)((double)w1 - (double)(k * X) * (f / -10.0 + 1.0));
    }
    if ((double)w1 <= 0.12 || (double)w0 >= 0.94) {
        float g = 0, Y = 0;
        if ((double)w1 <= 0.12) {
            g = (float)std::min(1.0, ((double)w1 - 0.06) / -0.06 + 1.0);
            Y = w1;
        }
        if ((double)w0 >= 0.94) {
            g = (float)std::max((double)g, std::min(1.0, ((double)w0 - 0.94) / 0.03));
            Y = 1 - w0;
        }
        w1 = w1 - (g * k) * std::min(Y, w1 * w0);
    }
    if (w1 < 0) {
        w1 = 0;
    } else if (k > 0.25f && w1 < 0.05f) {
        w1 = (w1 * 20) * w1;
    }
    return w1;
}

int to_weight(float w) {
    if (!(w > 0)) return 0;  // also NaN from degenerate tables
    const int v = (int)std::min(w * 32767.0f, 32767.0f);
    return v;
}

// Exact mode, detail level l: each image's own Laplacian coefficients,
// weighted by its weight pyramid, added into the accumulator level (the
// 16-bit sums wrap, as the coefficients' sum is recomputed where it matters).
bool weighted_detail_sum(int32_t n, int32_t wl, int32_t hl, int32_t spp, int32_t panorama,
                         const uint8_t* pyramids, uint64_t P, uint64_t off, const uint16_t* weights,
                         int16_t* acc) {
    const uint64_t uspp = (uint64_t)spp;
    const uint64_t count = uspp * (uint64_t)wl * (uint64_t)hl;
    const int32_t cw = wl / 2 + wl % 2, ch = hl / 2 + hl % 2;
    std::vector<int16_t> plane;
    try {
        plane.resize((size_t)(count * (uint64_t)n));
    } catch (...) {
        return false;
    }
    const int pos[3] = {0, (spp - 1) / 2, spp - 1};
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* lev = pyramids + (uint64_t)k * uspp * P + off * uspp;
        const uint8_t* next = lev + count;
        int16_t* d = plane.data() + (uint64_t)k * count;
        for (uint64_t i = 0; i < count; ++i) d[i] = (int16_t)(128 * lev[i]);
        wq_uchar_diff(wl, hl, cw, ch, spp, panorama, next, d);
        const uint16_t* wk = weights + (uint64_t)k * P + off;
        for (uint64_t p = 0; p < (uint64_t)wl * (uint64_t)hl; ++p)
            for (int c : pos) {
                int32_t t = ((int32_t)d[p * uspp + c] * (int32_t)wk[p]) >> 15;
                if (t >= 32768) t = 32767;
                int16_t& a = acc[(off + p) * uspp + c];
                a = (int16_t)(uint16_t)((uint32_t)(uint16_t)a + (uint32_t)(uint16_t)t);
            }
    }
    return true;
}

// Exact mode, top level: the images' low-pass samples weighted into the
// accumulator's top level.
void weighted_lowpass_sum(int32_t n, int32_t wl, int32_t hl, int32_t spp, const uint8_t* levelBuf,
                          uint64_t P, uint64_t off, const uint16_t* weights, int16_t* acc) {
    const uint64_t uspp = (uint64_t)spp;
    const uint64_t npix = (uint64_t)wl * (uint64_t)hl;
    const int pos[3] = {0, (spp - 1) / 2, spp - 1};
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* lev = levelBuf + (uint64_t)k * uspp * npix;
        const uint16_t* wk = weights + (uint64_t)k * P + off;
        for (uint64_t p = 0; p < npix; ++p)
            for (int c : pos) {
                const int64_t prod = (int64_t)wk[p] * lev[p * uspp + c];
                const int32_t t = prod > 0x7FFFFF ? 32767 : (int32_t)(prod >> 8);
                int16_t& a = acc[(off + p) * uspp + c];
                a = (int16_t)(uint16_t)((uint32_t)(uint16_t)a + (uint32_t)(uint16_t)t);
            }
    }
}

}  // namespace

namespace tv {

FreshBuffer::FreshBuffer(FreshBuffer&& other) noexcept
    : p_(other.p_), mapped_(other.mapped_), small_(std::move(other.small_)) {
    other.p_ = nullptr;
    other.mapped_ = 0;
}

FreshBuffer& FreshBuffer::operator=(FreshBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        p_ = other.p_;
        mapped_ = other.mapped_;
        small_ = std::move(other.small_);
        other.p_ = nullptr;
        other.mapped_ = 0;
    }
    return *this;
}

bool FreshBuffer::allocate(size_t bytes, bool cleared) {
    reset();
    if (bytes >= kMapFrom) {
        const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        void* p =
            mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            tv::advise_huge_pages(p, rounded);
            p_ = p;
            mapped_ = rounded;
            return true;
        }
    }
    if (!small_.allocate(bytes, cleared)) return false;
    p_ = small_.data();
    return true;
}

void FreshBuffer::reset() {
    if (mapped_) munmap(p_, mapped_);
    small_.reset();
    p_ = nullptr;
    mapped_ = 0;
}

}  // namespace tv

extern "C" int32_t wq_fusion_local(int32_t n, WQProgressCallback progressFn, const float* param,
                                   int32_t panorama, uint8_t* src, DimParam dim, optimParam opt,
                                   const uint8_t* ghostMasks, int16_t* accumulator,
                                   uint64_t scratchBytes, uint8_t* scratch, uint8_t* out) {
    if (!param || !src || !out || (scratchBytes > 0 && !scratch)) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (w < 1 || h < 1 || spp < 1) return -1;
    if ((int64_t)dim.outRowLength < (int64_t)spp * w) return -1;
    if (!(param[18] >= 0 && param[18] < (float)n)) return -1;
    if (param[10] < 0 && tv::interpolation_interval()) return -1;
    if (n != 2 || spp != 3 || (dim.outBits != 8 && dim.outBits != 16)) return -2;
    const bool ghostPath = param[16] == 1.0f;
    if (ghostPath && !ghostMasks) return -1;

    const uint64_t npix = (uint64_t)w * (uint64_t)h;
    const uint64_t P = pyram_len2(w, h);
    const uint64_t uspp = (uint64_t)spp;
    const int R = dim.blueFirst ? spp - 1 : 0;
    const int G = (spp - 1) / 2;
    const int B = dim.blueFirst ? 0 : spp - 1;
    uint8_t* img0 = src;
    uint8_t* img1 = src + uspp * npix;
    auto bin = [&](const uint8_t* p) { return (51 * p[R] + 179 * p[G] + 25 * p[B]) >> 8; };

    // 1-2. Span and luma statistics.
    const float s = tv::interpolation_interval() ? 0.3f : 0.05f;
    // Pixel steps run in bands over the caller's threads; every pixel's
    // result is its own, so the bytes do not depend on the count.
    const int threads = opt.scratchDisk == 0 ? std::max(1, opt.nbProc) : 1;
    uint64_t H0[256] = {0}, H1[256] = {0};
    std::mutex histMutex;
    tv::parallel_rows(threads, 0, (int64_t)npix, [&](int64_t i0, int64_t i1) {
        uint64_t h0[256] = {0}, h1[256] = {0};
        for (uint64_t i = (uint64_t)i0; i < (uint64_t)i1; ++i) {
            ++h0[bin(img0 + i * uspp)];
            ++h1[bin(img1 + i * uspp)];
        }
        const std::lock_guard<std::mutex> lock(histMutex);
        for (int b = 0; b < 256; ++b) {
            H0[b] += h0[b];
            H1[b] += h1[b];
        }
    });
    const uint64_t t2 = (2 * npix) / 100, t95 = (95 * npix) / 100, t98 = (98 * npix) / 100;
    const int b2 = first_bin_reaching(H0, t2);
    const int bHi = first_bin_reaching(H0, t98);
    const int c95 = first_bin_reaching(H1, t95);
    float k;
    if (b2 < 25)
        k = 1.0f;
    else if (b2 >= 35)
        k = 0.0f;
    else
        k = (float)((double)(float)(b2 - 25) / -10.0 + 1.0);

    // 3. Negative highlights darken the bright parts of the darkest photograph.
    // A fused image whose 98 % level is at or below bin 20 would give an
    // infinite or negative scale; such nearly black images are left alone.
    if (param[1] < 0 && c95 > bHi && bHi > 20) {
        const double e = std::exp2((double)param[1] / 10.0 * 3.0 + 4.0);
        const float ratio = (float)c95 / (float)(bHi - 20);
        const float span = (float)(c95 - bHi + 20);
        tv::parallel_rows(threads, 0, (int64_t)npix, [&](int64_t i0, int64_t i1) {
            for (uint64_t i = (uint64_t)i0; i < (uint64_t)i1; ++i) {
                uint8_t* p = img1 + i * uspp;
                const int b = bin(p);
                // Left to right: grouping the two factors first rounds differently
                // and moves some samples by one.
                const float d = ((float)std::pow((double)(float)(b / 255.0), e) * ratio) * span;
                for (int c = 0; c < 3; ++c) {
                    const int v = (int)((float)p[c] - d);
                    p[c] = (uint8_t)(v > 0 ? v : 0);
                }
            }
        });
    }

    // 4. Positive highlights lift the lightness of the fused image in Lab.
    // bHi 0 (an all-black fused image) would make the boost infinite: skipped.
    if (param[1] > 0 && bHi > 0) {
        const float xp = (float)((double)(bHi - 140) * 4.0 / 115.0 + 3.0);
        float Fg[256];
        int32_t Ig[256];
        for (int i = 0; i < 256; ++i) {
            const float v = (float)i / 255.0f;
            Fg[i] = (float)std::pow((double)v, 2.2);
            Ig[i] = (int32_t)(std::pow((double)v, 0.45454545454545453) * 255.0);
        }
        const float K = (float)std::max(30, 255 - bHi);
        const double e2 = std::exp2((double)xp + ((double)xp - 1.0) * ((double)param[1] / -10.0));
        tv::parallel_rows(threads, 0, (int64_t)npix, [&](int64_t i0, int64_t i1) {
            for (uint64_t i = (uint64_t)i0; i < (uint64_t)i1; ++i) {
                uint8_t* p = img0 + i * uspp;
                const int y = (19 * p[R] + 183 * p[G] + 54 * p[B]) >> 8;
                const float boost =
                    (float)std::pow((double)((float)y / 255.0f), e2) * (255.0f / (float)bHi) * K;
                const int32_t codes[3] = {p[R], p[G], p[B]};
                float lab[3];
                rgb2Lab(0, nullptr, Fg, codes, lab);
                lab[0] = (float)((double)boost * 0.3 + (double)lab[0]);
                int32_t rgb[3];
                Lab2rgb(0, lab, nullptr, 255, Ig, rgb);
                p[R] = (uint8_t)rgb[0];
                p[G] = (uint8_t)rgb[1];
                p[B] = (uint8_t)rgb[2];
            }
        });
    }

    // 5. Weight tables.
    std::vector<float> tables;
    try {
        tables.assign(512, 0.0f);
    } catch (...) {
        return -4;
    }
    float* F = tables.data();
    float* Dt = tables.data() + 256;
    make_weight_tables(param, F, Dt);

    // 6. Working buffers: caller scratch first, in order, when they fit.
    Buffers mem;
    const uint64_t weightBytes = (uint64_t)n * P * 2;
    // The interpolating levels read the guide image in place and the
    // collapse expands into the weight planes, spent by then (when they hold
    // a whole level): the level buffer then only takes the last level that
    // the class statistics examine. The ghost masks' smoothing and the exact
    // levels need whole levels.
    const int32_t D = tv::interior_level_count(w, h);
    const bool wholeLevels =
        ghostPath || !tv::interpolation_interval() || D < 3 || (uint64_t)n * P < uspp * npix;
    const uint64_t levelBytes = wholeLevels ? (uint64_t)n * uspp * npix
                                            : uspp * (tv::interior_level_offset(w, h, D - 1) -
                                                      tv::interior_level_offset(w, h, D - 2));
    uint64_t used = 0;
    uint16_t* weights;
    uint8_t* levelBuf;
    const bool weightsInScratch = weightBytes <= scratchBytes;
    if (weightsInScratch) {
        weights = reinterpret_cast<uint16_t*>(scratch);
        std::memset(scratch, 0, weightBytes);
        used = weightBytes;
    } else {
        weights = static_cast<uint16_t*>(mem.alloc(weightBytes));
        if (!weights) return -4;
    }
    if (weightsInScratch && used + levelBytes <= scratchBytes) {
        levelBuf = scratch + used;
        std::memset(levelBuf, 0, levelBytes);
        used += levelBytes;
    } else {
        levelBuf = static_cast<uint8_t*>(mem.alloc(levelBytes));
        if (!levelBuf) return -4;
    }
    int16_t* acc = accumulator;
    if (!acc) {
        acc = static_cast<int16_t*>(mem.alloc(uspp * P * 2));
        if (!acc) return -4;
    }

    // 7. Weight maps: from the ghost masks (image 0 where its plane is set,
    // smoothed; image 1 takes the rest), or from the brightness tables.
    const float slot14 = param[14];
    if (ghostPath) {
        // The 8-bit planes are built at the start of `out`, which the image
        // pyramids take over only afterwards; the level buffer, not yet in
        // use, is the smoothing's scratch plane.
        adj1_32(w, h, 8, n - 1, ghostMasks, out);
        for (int32_t kimg = 0; kimg < n - 1; ++kimg)
            smooth_nosubsample(10, w, h, 8, 0, levelBuf, out + (uint64_t)kimg * npix);
        final_poids32(w, h, 8, n, out);
        for (int32_t kimg = 0; kimg < n; ++kimg)
            for (uint64_t i = 0; i < npix; ++i)
                weights[(uint64_t)kimg * P + i] = (uint16_t)(out[(uint64_t)kimg * npix + i] * 128);
        std::memset(levelBuf, 0, levelBytes);
    }
    tv::parallel_rows(threads, 0, ghostPath ? 0 : (int64_t)npix, [&](int64_t i0, int64_t i1) {
        for (uint64_t i = (uint64_t)i0; i < (uint64_t)i1; ++i) {
            const uint8_t* p0 = img0 + i * uspp;
            const uint8_t* p1 = img1 + i * uspp;
            float w0 = (float)(0.2 * F[p0[R]] + 0.7 * F[p0[G]] + 0.1 * F[p0[B]]);
            float w1 = (float)(0.2 * Dt[p1[R]] + 0.7 * Dt[p1[G]] + 0.1 * Dt[p1[B]]);
            if (slot14 > 70) w1 = correct_w1(w0, w1, k, slot14);
            const float sum = w0 + w1;
            if (sum > 0) {
                w0 /= sum;
                w1 /= sum;
            }
            weights[i] = (uint16_t)to_weight(w0);
            weights[P + i] = (uint16_t)to_weight(w1);
        }
    });
    tables.clear();

    // 8. Weight and image pyramids (the image pyramids live in `out`).
    for (int32_t kimg = 0; kimg < n; ++kimg) {
        uint8_t* pyr = out + (uint64_t)kimg * uspp * P;
        copy_bytes(threads, pyr, src + (uint64_t)kimg * uspp * npix, uspp * npix);
        int16_t* wp = reinterpret_cast<int16_t*>(weights + (uint64_t)kimg * P);
        int64_t wl = w, hl = h;
        uint64_t off = 0;
        for (int32_t l = 0; l + 1 < D; ++l) {
            const int64_t wn = wl / 2 + wl % 2, hn = hl / 2 + hl % 2;
            const uint64_t next = off + (uint64_t)(wl * hl);
            tv::short_downsample((int32_t)wl, (int32_t)hl, (int32_t)wn, (int32_t)hn, 1, panorama,
                                 (int64_t)off, (int64_t)next, wp, threads);
            tv::uchar_downsample((int32_t)wl, (int32_t)hl, (int32_t)wn, (int32_t)hn, spp, panorama,
                                 (int64_t)(off * uspp), (int64_t)(next * uspp), pyr, threads);
            off = next;
            wl = wn;
            hl = hn;
        }
    }

    // 9. Class statistics and class pyramids.
    int32_t classLevels[4] = {0, 0, 0, 0};
    int16_t a1[4], a0[4];
    uint64_t classOffsets[4] = {0, 0, 0, 0};
    int16_t* classPyr = nullptr;
    const int32_t workers = opt.scratchDisk == 0 ? opt.nbProc : 0;
    if (param[10] < 0) {
        progress(progressFn, 0.4f + s);
    } else {
        const int32_t C = tv::class_stats(D - 1, w, h, spp, levelBuf, weights, out, 0, classLevels,
                                          a1, a0, classOffsets, threads);
        if (C <= 0) return 1;
        const uint64_t classBytes = (uint64_t)C * uspp * P * 2;
        if (weightsInScratch && used + classBytes <= scratchBytes) {
            classPyr = reinterpret_cast<int16_t*>(scratch + used);
            std::memset(classPyr, 0, classBytes);
            used += classBytes;
        } else {
            classPyr = static_cast<int16_t*>(mem.alloc(classBytes));
            if (!classPyr) return -4;
        }
        if (workers >= 2) {
            // The classes of a wave are built together: their level 0 in
            // one pass over the pixels, their smaller levels side by side,
            // the workers shared among them. The progress still steps as
            // when each worker took one class.
            const int32_t waves = (4 + workers - 1) / workers;
            int32_t done = 0;
            for (int32_t wave = 0; wave < waves; ++wave) {
                const int32_t take = std::min(workers, 4 - done);
                int32_t levelsOf[4], a1Of[4], a0Of[4];
                int16_t* dstOf[4];
                int32_t count = 0;
                for (int32_t j = done; j < done + take; ++j) {
                    if (a1[j] < 0 || a0[j] < 0) continue;
                    levelsOf[count] = classLevels[j];
                    a1Of[count] = a1[j];
                    a0Of[count] = a0[j];
                    dstOf[count] = classPyr + classOffsets[j];
                    ++count;
                }
                tv::class_pyramids(D - 1, panorama, weights, src, dim, count, levelsOf, a1Of, a0Of,
                                   dstOf, workers);
                done += take;
                progress(progressFn, 0.4f + s * (float)(wave + 1) / (float)waves);
            }
        } else {
            for (int32_t j = 0; j < 4; ++j) {
                if (a1[j] < 0 || a0[j] < 0) continue;
                fusion_precalculate(D - 1, 0, panorama, weights, src, classLevels[j], dim, a1[j],
                                    a0[j], classPyr + classOffsets[j]);
                progress(progressFn, 0.4f + s * 0.25f * (float)(j + 1));
            }
        }
    }

    // 10-12. Level tables, then every level of the accumulator.
    std::vector<int32_t> levelW, levelH;
    try {
        levelW.assign((size_t)(D - 1), 0);
        levelH.assign((size_t)(D - 1), 0);
    } catch (...) {
        return -4;
    }
    const double q = (double)(float)(s + 0.4f);
    int64_t wl = w, hl = h;
    uint64_t off = 0;
    for (int32_t l = 0; l < D; ++l) {
        const uint64_t bytes = uspp * (uint64_t)(wl * hl);
        // A pass that sized its level buffer for the interpolating levels
        // keeps to them, whatever the process-wide flag reads by now.
        if (!wholeLevels || tv::interpolation_interval()) {
            // This level reads only the guide image's level, in place in its
            // pyramid: the pointer it is given puts image gi's level there.
            const uint64_t gi = (uint64_t)param[18];
            const uint8_t* guide = out + gi * uspp * P + off * uspp;
            fusion_process_sampled_level((int32_t)wl, (int32_t)hl, l, param, off * uspp,
                                         guide - gi * bytes, dim, opt, classLevels, classOffsets,
                                         classPyr, acc);
        } else {
            for (int32_t kimg = 0; kimg < n; ++kimg)
                copy_bytes(threads, levelBuf + (uint64_t)kimg * bytes,
                           out + (uint64_t)kimg * uspp * P + off * uspp, bytes);
            const int32_t top = l + 1 == D ? 1 : 0;
            if (!top) {
                if (!weighted_detail_sum(n, (int32_t)wl, (int32_t)hl, spp, panorama, out, P, off,
                                         weights, acc))
                    return -4;
            } else {
                weighted_lowpass_sum(n, (int32_t)wl, (int32_t)hl, spp, levelBuf, P, off, weights,
                                     acc);
            }
            if (fusion_process_level(n, (int32_t)wl, (int32_t)hl, l, top, param, dim, panorama, off,
                                     weights, src, levelBuf, 0, classLevels, classOffsets, classPyr,
                                     acc) < 0)
                return -4;
        }
        if (l + 1 < D) {
            levelW[(size_t)l] = (int32_t)wl;
            levelH[(size_t)l] = (int32_t)hl;
            progress(progressFn, (float)((double)(float)l * (0.98 - q) / (double)(float)D + q));
            off += (uint64_t)(wl * hl);
            wl = wl / 2 + wl % 2;
            hl = hl / 2 + hl % 2;
        }
    }
    progress(progressFn, 0.98f);

    // 13. Collapse, the level buffer (or the spent weights) serving as the
    // expansion plane.
    int16_t* expand =
        wholeLevels ? reinterpret_cast<int16_t*>(levelBuf) : reinterpret_cast<int16_t*>(weights);
    int32_t result = 0;
    for (int32_t l = D - 2; l >= 0; --l) {
        const uint64_t offL = tv::interior_level_offset(w, h, l) * uspp;
        const uint64_t offN =
            offL + uspp * (uint64_t)levelW[(size_t)l] * (uint64_t)levelH[(size_t)l];
        const int32_t fw = levelW[(size_t)l], fh = levelH[(size_t)l];
        const int32_t cw = fw / 2 + fw % 2, ch = fh / 2 + fh % 2;
        result = tv::short_upsample(fw, fh, cw, ch, spp, panorama, acc + offN, expand, threads);
        const uint64_t count = uspp * (uint64_t)fw * (uint64_t)fh;
        int16_t* a = acc + offL;
        if (l >= 1) {
            tv::parallel_rows(threads, 0, (int64_t)count, [&](int64_t i0, int64_t i1) {
                for (int64_t i = i0; i < i1; ++i) {
                    const int32_t sum = (int32_t)a[i] + (int32_t)expand[i];
                    a[i] = (int16_t)std::min(sum, 32767);
                }
            });
        } else {
            const uint64_t stride = (uint64_t)dim.outRowLength;
            uint16_t* out16 = reinterpret_cast<uint16_t*>(out);
            const int pos[3] = {R, G, B};
            tv::parallel_rows(threads, 0, fh, [&](int64_t y0, int64_t y1) {
                for (uint64_t y = (uint64_t)y0; y < (uint64_t)y1; ++y) {
                    for (uint64_t x = 0; x < (uint64_t)fw; ++x) {
                        const uint64_t si = (y * (uint64_t)fw + x) * uspp;
                        const uint64_t di = y * stride + x * uspp;
                        const int ch3[3] = {0, (spp - 1) / 2, spp - 1};
                        for (int c = 0; c < 3; ++c) {
                            int32_t v = (int32_t)a[si + ch3[c]] + (int32_t)expand[si + ch3[c]];
                            v = std::clamp(v, 0, 32767);
                            if (dim.outBits == 16)
                                out16[di + pos[c]] = (uint16_t)(2 * v);
                            else
                                out[di + pos[c]] = (uint8_t)(v >> 7);
                        }
                    }
                }
            });
        }
    }
    return result;
}
