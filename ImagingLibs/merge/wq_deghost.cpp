#include "wq_deghost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "wq_deghost_pyramid.h"
#include "wq_parallel_rows.h"
#include "wq_rgbe.h"
#include "wq_side_by_side.h"
#include "wq_workdiv.h"
#include "wq_log.h"
#include "wq_memory.h"
#include "wq_vector_state.h"

namespace {

template <typename T>
int adj1_impl(int64_t npix, int planes, const unsigned char* mask, T* weights, int64_t first,
              int64_t end) {
    const T full = static_cast<T>((1u << (sizeof(T) * 8)) - 1);
    for (int64_t i = first; i < end; ++i) {
        bool taken = false;
        for (int k = 0; k < planes; ++k) {
            const int64_t bit = int64_t(k) * npix + i;
            const bool set = !taken && (mask[bit >> 3] & (0x80 >> (bit & 7)));
            weights[int64_t(k) * npix + i] = set ? full : T(0);
            taken = taken || set;
        }
    }
    return 0;
}

template <typename T>
void smooth_impl(int threads, int r, int w, int h, T* scratch, T* plane) {
    const float f = 1.0f / static_cast<float>(2 * r + 1);
    tv::parallel_rows(threads, r, h - r, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            const T* row = plane + y * w;
            int64_t sum = 0;
            for (int x = 0; x < 2 * r + 1; ++x) sum += row[x];
            for (int x = r; x < w - r; ++x) {
                if (x > r) sum += int64_t(row[x + r]) - row[x - r - 1];
                scratch[y * w + x] = static_cast<T>(static_cast<float>(sum) * f);
            }
        }
    });
    // Rows of the border band were not produced by the horizontal pass and
    // count as 0.
    auto sc = [&](int64_t y, int64_t x) -> int64_t {
        return (y < r || y >= h - r) ? 0 : scratch[y * w + x];
    };
    // The vertical sums are exact integers, so a band that runs its own
    // column sums down its rows gets the values of one pass down each column.
    tv::parallel_rows(threads, r, h - r, [&](int64_t y0, int64_t y1) {
        std::unique_ptr<int64_t[]> sums(new (std::nothrow) int64_t[size_t(w)]);
        if (!sums) {
            for (int x = r; x < w - r; ++x) {
                int64_t sum = 0;
                for (int64_t y = y0 - r; y <= y0 + r; ++y) sum += sc(y, x);
                for (int64_t y = y0; y < y1; ++y) {
                    if (y > y0) sum += sc(y + r, x) - sc(y - r - 1, x);
                    plane[y * w + x] = static_cast<T>(static_cast<float>(sum) * f);
                }
            }
            return;
        }
        for (int x = r; x < w - r; ++x) sums[x] = 0;
        for (int64_t y = y0 - r; y <= y0 + r; ++y)
            for (int x = r; x < w - r; ++x) sums[x] += sc(y, x);
        for (int64_t y = y0; y < y1; ++y) {
            if (y > y0)
                for (int x = r; x < w - r; ++x) sums[x] += sc(y + r, x) - sc(y - r - 1, x);
            T* out = plane + y * w;
            for (int x = r; x < w - r; ++x)
                out[x] = static_cast<T>(static_cast<float>(sums[x]) * f);
        }
    });
}

template <typename T>
void final_impl(int64_t npix, int n, T* weights, int64_t first, int64_t end) {
    const int64_t full = (int64_t(1) << (sizeof(T) * 8)) - 1;
    T* last = weights + int64_t(n - 1) * npix;
    for (int64_t i = first; i < end; ++i) {
        int64_t sum = 0;
        for (int k = 0; k + 1 < n; ++k) sum += weights[int64_t(k) * npix + i];
        last[i] = static_cast<T>(sum <= full ? full - sum : 0);
    }
}

// The three spill files. They are created here, so they are removed here on
// every way out of the blend.
struct SpillFiles {
    FILE* f[3] = {nullptr, nullptr, nullptr};
    std::string path[3];

    bool open(const char* const paths[3]) {
        for (int i = 0; i < 3; ++i) {
            const int fd = ::open(paths[i], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                close_all();
                return false;
            }
            path[i] = paths[i];
            f[i] = fdopen(fd, "w+b");
            if (!f[i]) {
                ::close(fd);
                close_all();
                return false;
            }
        }
        return true;
    }
    void close_all() {
        for (int i = 0; i < 3; ++i) {
            if (f[i]) fclose(f[i]);
            if (!path[i].empty()) unlink(path[i].c_str());
            f[i] = nullptr;
            path[i].clear();
        }
    }
    ~SpillFiles() { close_all(); }
};

struct Geometry {
    int L;
    std::vector<int> lw, lh;
};

int level_count(int w, int h, const float* params, int bpsOut) {
    const int lg = static_cast<int>(static_cast<float>(std::log2(double(std::min(w, h)))));
    int L = lg - 1;
    if (params[1] > 0) --L;
    if (lg >= 7 && bpsOut == 32) --L;
    return L;
}

inline uint16_t encode15(double x) {
    const int v = static_cast<int>(x + 0.5);
    return static_cast<uint16_t>(std::min(v, 32767));
}

int adj1_threads(int threads, int w, int h, int bits, int planes, const unsigned char* mask,
                 void* weights) {
    if (w < 0 || h < 0 || planes < 0 || ((!mask || !weights) && planes > 0)) return -1;
    if (bits != 8 && bits != 16) return -2;
    const int64_t npix = int64_t(w) * h;
    tv::parallel_rows(threads, 0, npix, [&](int64_t i0, int64_t i1) {
        if (bits == 8)
            adj1_impl(npix, planes, mask, static_cast<uint8_t*>(weights), i0, i1);
        else
            adj1_impl(npix, planes, mask, static_cast<uint16_t*>(weights), i0, i1);
    });
    return h;
}

int smooth_threads(int threads, int r, int w, int h, int bits, void* scratch, void* plane) {
    if (!scratch || !plane || r < 0 || w < 0 || h < 0) return -1;
    if (bits != 8 && bits != 16) return -2;
    if (r >= h - r || r >= w - r) return h;
    if (bits == 8)
        smooth_impl(threads, r, w, h, static_cast<uint8_t*>(scratch), static_cast<uint8_t*>(plane));
    else
        smooth_impl(threads, r, w, h, static_cast<uint16_t*>(scratch),
                    static_cast<uint16_t*>(plane));
    return h;
}

int final_threads(int threads, int w, int h, int bits, int n, void* weights) {
    if (!weights || n < 1 || w < 0 || h < 0) return -1;
    if (bits != 8 && bits != 16) return -2;
    const int64_t npix = int64_t(w) * h;
    tv::parallel_rows(threads, 0, npix, [&](int64_t i0, int64_t i1) {
        if (bits == 8)
            final_impl(npix, n, static_cast<uint8_t*>(weights), i0, i1);
        else
            final_impl(npix, n, static_cast<uint16_t*>(weights), i0, i1);
    });
    return static_cast<int>(npix);
}

// Uninitialised memory (every byte is written before it is read), null
// when there is none. A large block asks for huge pages: its first writes
// then fault once every 2 MiB instead of every 4 KiB.
template <typename T>
std::unique_ptr<T[]> uninitialised(int64_t count) {
    if (count < 0 || uint64_t(count) > SIZE_MAX / sizeof(T)) return nullptr;
    std::unique_ptr<T[]> p(new (std::nothrow) T[size_t(count)]);
    if (p) tv::advise_huge_pages(p.get(), size_t(count) * sizeof(T), size_t(32) << 20);
    return p;
}

tv::ThreadSetting g_threads;

}  // namespace

extern "C" {

int adj1_32(int w, int h, int bits, int planes, const unsigned char* mask, void* weights) {
    return adj1_threads(1, w, h, bits, planes, mask, weights);
}

int smooth_nosubsample(int r, int w, int h, int bits, int /*unused*/, void* scratch, void* plane) {
    return smooth_threads(1, r, w, h, bits, scratch, plane);
}

int final_poids32(int w, int h, int bits, int n, void* weights) {
    return final_threads(1, w, h, bits, n, weights);
}

int wq_deghost_set_threads(int threads) {
    return g_threads.set(threads);
}

int wq_deghost(WQProgressCallback progressFn, const float* params, int n, int w, int h,
               int outRowSamples, optimParam opt, int outChannelOrder, int spp, int bpsIn,
               int bpsOut, int weightBits, int pyrBits, int64_t pyrSize, int wrap,
               const float* exposures, void* data, const int* /*unused*/, const unsigned char* mask,
               HdrMergeStats* stats, void* out) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    // Null pointers, then sizes, then depths.
    if (!params || !data || !out || (n > 1 && !mask)) return -1;
    if ((bpsIn == 32 || bpsOut == 32) && !stats) return -1;
    if (bpsIn == 32 && n > 1 && !exposures) return -1;
    if (n < 1 || w < 1 || h < 1 || spp < 1 || pyrSize < 0) return -1;
    const int64_t npix = int64_t(w) * h;
    if (npix * spp > INT_MAX / 4 || int64_t(n) * npix * spp > (int64_t(1) << 46)) return -1;
    const bool okIn = bpsIn == 8 || bpsIn == 16 || bpsIn == 32;
    const bool okOut = bpsOut == 8 || bpsOut == 16 || bpsOut == 32;
    if (!okIn || !okOut || (bpsIn == 16 && bpsOut == 8)) {
        wq_log("bpsIn=%d  and bpsOut=%d is not a supported case\n", bpsIn, bpsOut);
        return -5;
    }
    if (weightBits != 8 && weightBits != 16) return -5;
    if (bpsIn == 32) {
        if (bpsOut != 32 || pyrBits != 32 || spp != 3) return -2;
        for (int k = 0; k + 1 < n; ++k)
            if (!(std::isfinite(exposures[k]) && exposures[k] > 0.0f)) return -1;
    } else if (pyrBits != 16) {
        return -5;
    }
    if (bpsOut != 32 && int64_t(outRowSamples) < int64_t(w) * spp) return -1;

    const int L = level_count(w, h, params, bpsOut);
    if (L < 1) return 0;
    const int64_t need = tv::deghost_pyramid_pixels(w, h, L);
    if (pyrSize < need) return -1;

    const int64_t wb = weightBits / 8;
    const int64_t inBytes = bpsIn == 16 ? 2 : 1;
    const int64_t imageBytes = npix * spp * inBytes;  // photographs (8-bit with HDR input)
    auto* bytes = static_cast<unsigned char*>(data);
    auto* out16 = static_cast<uint16_t*>(out);

    // HDR input: the base's luminance range sets the common scale of the
    // working images.
    float table[256];
    float mn = 0, mx = 0, mean = 0, s = 1.0f;
    unsigned char* base = bytes + int64_t(n - 1) * imageBytes;
    // The base's range, or false when the base has none to normalise to
    // (it is then the result as it is).
    auto takeRange = [&]() {
        *stats = {mn, mx, mean};
        if (!(mx > mn)) {
            std::memcpy(out, base, size_t(4 * npix));
            return false;
        }
        s = 1.0f / (mx - mn);
        return true;
    };
    if (bpsIn == 32) exp_lut(table, 0);

    // Storage mode.
    SpillFiles files;
    bool spill = false;
    std::vector<unsigned char> rowBuf;
    const int64_t dataBytes = int64_t(n) * imageBytes;
    if (opt.scratchDisk && opt.sourceFile && opt.tempPath1 && opt.tempPath2 && bpsIn != 32 &&
        (n >= 3 || bpsIn >= 16) && int64_t(n) * npix * wb <= dataBytes &&
        pyrSize * spp * 2 <= dataBytes) {
        const char* const paths[3] = {opt.sourceFile, opt.tempPath1, opt.tempPath2};
        if (files.open(paths)) {
            try {
                rowBuf.resize(size_t(int64_t(n) * w * spp * inBytes));
            } catch (const std::bad_alloc&) {
                return -4;
            }
            if (fwrite(data, 1, size_t(dataBytes), files.f[0]) == size_t(dataBytes))
                spill = true;
            else
                files.close_all();
        }
    }

    const int threads = g_threads.get();
    // The weight planes and their pyramid are written whole before they are
    // read (the masks set every plane, the last plane takes the rest, the
    // pyramid levels are reduced from it), so their memory is not cleared.
    std::unique_ptr<unsigned char[]> weightStore;
    unsigned char* weights;
    if (spill) {
        weights = bytes;
    } else {
        weightStore = uninitialised<unsigned char>((pyrSize + int64_t(n - 1) * npix) * wb);
        if (!weightStore) {
            // A base without a range needs no weights.
            if (bpsIn == 32) {
                hdrMinMax(w, h, base, &mn, &mx, &mean);
                if (!takeRange()) return static_cast<int>(spp * npix);
            }
            return -4;
        }
        weights = weightStore.get();
    }

    // Weight planes: hard masks softened by a box mean so that the seams
    // fade over the radius; the base takes what the photographs leave.
    auto weightPlanes = [&]() {
        if (n >= 2) {
            adj1_threads(threads, w, h, weightBits, n - 1, mask, weights);
            const int radius = params[0] > 0 ? 30 : 10;
            for (int k = 0; k + 1 < n; ++k)
                smooth_threads(threads, radius, w, h, weightBits, out,
                               weights + int64_t(k) * npix * wb);
        }
        final_threads(threads, w, h, weightBits, n, weights);
    };
    if (bpsIn == 32) {
        // The range scan of the base reads the base alone, the weights the
        // masks (with the output as scratch), so they run side by side; the
        // base is copied to the output only after both.
        tv::side_by_side([&] { hdrMinMax(w, h, base, &mn, &mx, &mean); }, weightPlanes);
        if (!takeRange()) return static_cast<int>(spp * npix);
    } else {
        weightPlanes();
    }

    const float p0 = pyrBits == 32 ? 0.1f : 0.3f;
    progress(progressFn, p0);
    if (spill) {
        const size_t count = size_t(int64_t(n) * npix * wb);
        if (fwrite(weights, 1, count, files.f[1]) != count) return -2;
    }

    // HDR input: a sample of the base is coded from its mantissa and
    // exponent bytes alone, so a large image takes it from a table of all
    // 65536 pairs; a photograph's from a table of its 256 values.
    auto encode = [&](int mantissa, int e) -> uint16_t {
        const float cv = e == 0 ? 0.0f : mantissa * table[e];
        const float v = (cv - mn) * s;
        if (!(v > 0)) return 0;
        return encode15(static_cast<float>(std::pow(double(v), 0.4545454680919647) * 32768.0));
    };
    std::unique_ptr<uint16_t[]> codes;
    if (bpsIn == 32 && npix * 3 > 4 * 65536) codes = uninitialised<uint16_t>(65536);
    if (codes)
        tv::parallel_rows(threads, 0, 256, [&](int64_t e0, int64_t e1) {
            for (int64_t e = e0; e < e1; ++e)
                for (int m = 0; m < 256; ++m) codes[size_t(e * 256 + m)] = encode(m, int(e));
        });
    auto baseRow = [&](int y, uint16_t* dst) {
        const unsigned char* row = base + 4 * int64_t(w) * y;
        for (int x = 0; x < w; ++x) {
            const int e = row[3 * int64_t(w) + x];
            for (int c = 0; c < 3; ++c) {
                const int m = row[int64_t(c) * w + x];
                dst[int64_t(x) * 3 + c] = codes ? codes[size_t(e * 256 + m)] : encode(m, e);
            }
        }
    };
    // Photograph k brought to the base's radiance scale and encoded like
    // the base. The base's minimum comes off here as it does for the base,
    // since the collapse adds it back to every pixel; without it the
    // photograph would come out brighter by that minimum.
    auto photoCodes = [&](int k, uint16_t* lut) {
        for (int i = 0; i < 256; ++i) {
            const float a = static_cast<float>(std::pow(i / 256.0, double(2.2f)));
            const float v = (a / exposures[k] * 256.0f - mn) * s;
            const float e =
                v > 0 ? static_cast<float>(std::pow(double(v), 0.4545454680919647) * 32768.0)
                      : 0.0f;
            lut[i] = encode15(e);
        }
    };

    // Result pyramid: Laplacian levels start at "no detail".
    // The top level sums from 0. Samples past level L are never read.
    // With HDR input in memory and a tall enough image, level 0 of the
    // image pyramid is not kept but made row by row, levels 1 .. L of the
    // image pyramid take the start of `out` and level 0 of the result its
    // end: memory the caller has already touched, where the largest level
    // would otherwise cost fresh pages. The output's rows are written over
    // the start of `out` block by block and stay below the result's rows
    // still to read (see kDeghostOutputBlockRows).
    const int64_t tail = (pyrSize - npix) * spp;
    const bool streamed =
        !spill && bpsIn == 32 && int64_t(4) * w * tv::kDeghostOutputBlockRows <= tail * 2;
    std::unique_ptr<uint16_t[]> resStore;
    uint16_t* res;
    uint16_t* res0 = nullptr;
    if (spill) {
        res = reinterpret_cast<uint16_t*>(bytes);
    } else {
        resStore = uninitialised<uint16_t>((streamed ? need - npix : pyrSize) * spp);
        if (!resStore) return -4;
        res = resStore.get();
    }
    const int64_t detailSamples = tv::deghost_pyramid_pixels(w, h, L - 1) * spp;
    if (streamed) {
        // Level 0 starts as the first image reaches each of its rows.
        res0 = out16 + tail;
        tv::parallel_rows(threads, npix * spp, need * spp, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i)
                res[i - npix * spp] = i < detailSamples ? uint16_t(32767) : 0;
        });
    } else {
        tv::parallel_rows(threads, 0, need * spp, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) res[i] = i < detailSamples ? uint16_t(32767) : 0;
        });
    }

    // The base goes first: in memory its weight plane is already level 0 of
    // the weight pyramid region that follows the photographs' planes.
    unsigned char* wpyr =
        spill ? static_cast<unsigned char*>(out) : weights + int64_t(n - 1) * npix * wb;
    for (int k = n - 1; k >= 0; --k) {
        if (spill) {
            if (fseeko(files.f[1], off_t(int64_t(k) * npix * wb), SEEK_SET) != 0) return -3;
            const size_t got = fread(wpyr, size_t(wb), size_t(npix), files.f[1]);
            if (got != size_t(npix)) {
                wq_log("could not read fpPoids - returned %d instead of %d\n", int(got), int(npix));
                return -3;
            }
        } else if (k != n - 1) {
            const unsigned char* from = weights + int64_t(k) * npix * wb;
            const int64_t planeBytes = npix * wb;
            tv::parallel_rows(threads, 0, (planeBytes + 65535) / 65536,
                              [&](int64_t b0, int64_t b1) {
                                  const int64_t first = b0 * 65536;
                                  const int64_t end = std::min(planeBytes, b1 * 65536);
                                  std::memcpy(wpyr + first, from + first, size_t(end - first));
                              });
        }
        tv::deghost_gauss(threads, L, w, h, weightBits, wrap, wpyr);
        if (spill) {
            if (fseeko(files.f[2], 0, SEEK_SET) != 0) return -3;
            if (fwrite(wpyr, size_t(wb), size_t(need), files.f[2]) != size_t(need)) return -2;
        }

        if (streamed) {
            uint16_t lut[256];
            if (k != n - 1) photoCodes(k, lut);
            const unsigned char* img = bytes + int64_t(k) * imageBytes;
            const tv::DeghostLevelRows rows =
                k == n - 1 ? tv::DeghostLevelRows(baseRow) : [&](int y, uint16_t* dst) {
                    const unsigned char* from = img + int64_t(y) * w * 3;
                    for (int64_t i = 0; i < int64_t(w) * 3; ++i) dst[i] = lut[from[i]];
                };
            const int r = tv::deghost_accumulate_rows(threads, L, w, h, spp, weightBits, wrap, wpyr,
                                                      rows, out16, res0, res, k == n - 1);
            if (r < 0) return r;
            progress(progressFn, p0 + float(n - k) * (1.0f - (p0 + 0.2f)) / float(n));
            continue;
        }

        // Working image into level 0 of the image pyramid.
        if (bpsIn == 32 && k == n - 1) {
            tv::parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
                for (int64_t y = y0; y < y1; ++y) baseRow(int(y), out16 + y * w * 3);
            });
        } else if (bpsIn == 32) {
            uint16_t lut[256];
            photoCodes(k, lut);
            const unsigned char* img = bytes + int64_t(k) * imageBytes;
            tv::parallel_rows(threads, 0, npix * 3, [&](int64_t i0, int64_t i1) {
                for (int64_t i = i0; i < i1; ++i) out16[i] = lut[img[i]];
            });
        } else if (!spill) {
            const int64_t rowSamples = int64_t(w) * spp;
            tv::parallel_rows(threads, 0, h, [&](int64_t y0, int64_t y1) {
                for (int64_t y = y0; y < y1; ++y) {
                    const unsigned char* row =
                        bytes + (int64_t(k) * npix * spp + y * rowSamples) * inBytes;
                    uint16_t* dst = out16 + y * rowSamples;
                    if (bpsIn == 8) {
                        for (int64_t i = 0; i < rowSamples; ++i)
                            dst[i] = static_cast<uint16_t>(row[i] * 128);
                    } else {
                        const auto* src = reinterpret_cast<const uint16_t*>(row);
                        for (int64_t i = 0; i < rowSamples; ++i)
                            dst[i] = static_cast<uint16_t>(src[i] >> 1);
                    }
                }
            });
        } else {
            const int64_t rowSamples = int64_t(w) * spp;
            for (int y = 0; y < h; ++y) {
                const void* row;
                if (spill) {
                    const int64_t at = (int64_t(k) * npix * spp + y * rowSamples) * inBytes;
                    if (fseeko(files.f[0], off_t(at), SEEK_SET) != 0) return -3;
                    const size_t got =
                        fread(rowBuf.data(), size_t(rowSamples * inBytes), 1, files.f[0]);
                    if (got != 1) {
                        wq_log("could not read fpSource - returned %d instead of %d  at  %d\n",
                               int(got), 1, y);
                        return -3;
                    }
                    row = rowBuf.data();
                } else {
                    row = bytes + (int64_t(k) * npix * spp + y * rowSamples) * inBytes;
                }
                uint16_t* dst = out16 + y * rowSamples;
                if (bpsIn == 8) {
                    const auto* src = static_cast<const uint8_t*>(row);
                    for (int64_t i = 0; i < rowSamples; ++i)
                        dst[i] = static_cast<uint16_t>(src[i] * 128);
                } else {
                    const auto* src = static_cast<const uint16_t*>(row);
                    for (int64_t i = 0; i < rowSamples; ++i)
                        dst[i] = static_cast<uint16_t>(src[i] >> 1);
                }
            }
        }

        const int r = tv::deghost_accumulate(threads, L, w, h, spp, 16, weightBits, wrap,
                                             spill ? nullptr : wpyr, spill ? files.f[2] : nullptr,
                                             rowBuf.data(), out16, res);
        if (r < 0) return r;
        progress(progressFn, p0 + float(n - k) * (1.0f - (p0 + 0.2f)) / float(n));
    }

    files.close_all();
    weightStore.reset();
    rowBuf = std::vector<unsigned char>();
    const int r =
        streamed ? tv::deghost_collapse_rows(threads, params, L, w, h, spp, bpsOut, outRowSamples,
                                             outChannelOrder, res0, res, stats, out, wrap)
                 : tv::deghost_collapse(threads, params, L, w, h, spp, bpsOut, 16, outRowSamples,
                                        outChannelOrder, res, stats, out, wrap);
    progress(progressFn, 0.95f);
    return r;
}

}  // extern "C"
