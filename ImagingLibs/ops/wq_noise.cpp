// Noise reduction of 8- and 16-bit photographs: settings, tile pass over a
// four-level edge-aware pyramid, and the final luma/chroma mix.
#include "wq_noise.h"
#include "wq_vector_state.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Index of the coarsest level, not the number of levels: arrays over levels need kLevels + 1
// entries, while loops over pairs of neighbouring levels run kLevels times.
constexpr int kLevels = 3;  // levels 0 to 3
// Slot 0 of the defaults, and the base that denoise2 multiplies by the caller's strength when no
// profile could be measured.
constexpr float kDefaultNoiseScale = 46.4801f;

struct TileGeometry {
    // nx, ny count the tiles and tw, th are the step from one core to the next. lastW, lastH bound
    // the padded size of every tile, so the working memory is sized from them and not from tw, th.
    int32_t nx, ny, tw, th, lastW, lastH, paddedW, paddedH;
};

// The one rule for tiles, shared by denoise2, mem4denoise and
// getDenoiseTileInfo. The caller has checked that the sizes are positive
// and that width + 2 pad and height + 2 pad fit an int32.
TileGeometry tile_geometry(int32_t width, int32_t height, int32_t tileSize, int32_t threads,
                           int32_t pad, int32_t overlap) {
    // Example with width 1000, tile size 256, pad 8, overlap 32. One thread: paddedW 1016, nx 3,
    // tw 256, lastW 528. Four threads: the remainder 1000 - 3 x 256 = 232 exceeds 64, so nx
    // becomes 4, tw 1016 / 4 = 254 and lastW 318.
    TileGeometry g;
    g.paddedW = width + 2 * pad;
    g.paddedH = height + 2 * pad;
    g.tw = std::min(tileSize, g.paddedW);
    g.th = std::min(tileSize, g.paddedH);
    g.nx = g.paddedW / g.tw;
    g.ny = g.paddedH / g.th;
    // Only the step from one thread to two matters here; the actual count never enters the
    // geometry. That keeps the result equal for all counts of 2 or more.
    if (threads >= 2) {
        // A remainder of more than a quarter tile is worth a tile of its own
        // when there are threads to run it.
        if (g.nx >= 2 && double(int64_t(width) - int64_t(g.nx) * g.tw) > 0.25 * g.tw) {
            ++g.nx;
            g.tw = g.paddedW / g.nx;
        }
        if (g.ny >= 2 && double(int64_t(height) - int64_t(g.ny) * g.th) > 0.25 * g.th) {
            ++g.ny;
            g.th = g.paddedH / g.ny;
        }
    }
    auto last = [&](int32_t size, int32_t padded, int32_t n, int32_t t) -> int32_t {
        // A single tile takes the whole padded axis, which can be longer than the tile size: width
        // 400 with tile size 256 gives one tile of 416.
        if (n == 1) return padded;
        // The larger of the last tile (overlap before, pad after, plus the remainder) and an inner
        // tile with overlap on both sides. In the example above that is max(528, 320) = 528 for
        // one thread and max(278, 318) = 318 for four.
        return int32_t(std::max(float(int64_t(size) + pad + overlap - int64_t(n - 1) * t),
                                float(int64_t(t) + 2 * overlap)));
    };
    g.lastW = last(width, g.paddedW, g.nx, g.tw);
    g.lastH = last(height, g.paddedH, g.ny, g.th);
    return g;
}

// Halves rounding up, exactly as denoise_tile lays out its levels; the two must stay in step or
// the regions become too small. A 5 x 5 tile with levels 0 to 3 gives 25 + 9 + 4 + 1 = 39.
int64_t pyramid_pixels(int32_t levels, int64_t w, int64_t h) {
    int64_t sum = 0;
    for (int32_t k = 0; k <= levels; ++k) {
        sum += w * h;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return sum;
}

// The upper limits keep width + 2 pad and height + 2 pad within int32, which tile_geometry relies
// on because it adds them in 32 bits.
bool sizes_ok(int32_t width, int32_t height, int32_t tileSize, int32_t threads) {
    return width >= 1 && height >= 1 && threads >= 1 && tileSize >= kDenoiseMinTileSize &&
           width <= INT32_MAX - 2 * kDenoisePad && height <= INT32_MAX - 2 * kDenoisePad;
}

// Working memory in bytes, in 64-bit arithmetic.
int64_t working_bytes(const TileGeometry& g, int32_t threads, int64_t* P, int64_t* T) {
    *P = pyramid_pixels(kLevels, g.lastW, g.lastH);
    *T = int64_t(g.lastW) * g.lastH;
    // Regions A and B take 3 P floats each, C and D 3 T floats each: (6 P + 6 T) x 4 bytes = 24 (P
    // + T) per thread. denoise2_tile cuts its slice by the same sizes.
    return int64_t(threads) * 24 * (*P + *T);
}

// Truncation toward zero, clamped; NaN (only from unusable settings) gives 0.
uint8_t store8(float v) {
    // The test is negated so that NaN, for which every comparison is false, also ends here. Both
    // bounds come before the cast because converting an out-of-range float to an integer is
    // undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(v);
}
uint16_t store16(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return uint16_t(v);
}

// Processes tiles firstTile to endTile - 1, numbered row by row. Each tile is copied with its
// surroundings into region A, filtered there in place, and only its core is written back.
// Neighbouring cores meet without overlapping, so bands never write the same sample.
void denoise2_tile(const DenoiseTileJob& j, int32_t firstTile, int32_t endTile) {
    // The band number selects this band's own share of the working memory, so bands running at
    // once share no scratch.
    unsigned char* slice = j.workMem + int64_t(j.slice.band) * j.bytesPerThread;
    memset(slice, 0, size_t(j.bytesPerThread));
    const int64_t T = int64_t(j.lastW) * j.lastH;
    float* A = reinterpret_cast<float*>(slice);
    float* B = A + 3 * j.P;
    float* C = B + 3 * j.P;
    float* D = C + 3 * T;

    for (int32_t k = firstTile; k < endTile; ++k) {
        const int32_t ty = k / j.nx, tx = k % j.nx;
        // Source span of one tile along an axis, its zero borders and its core.
        struct Span {
            // first and end are image coordinates, before and after the widths of the zero
            // borders. coreFirst is counted inside the tile, dst is the same position in the
            // image.
            int32_t first, end, before, after, coreFirst, coreSize, dst;
        };
        auto span = [&](int32_t t, int32_t n, int32_t size, int32_t ts) {
            Span s;
            if (n == 1) {
                s.first = 0;
                s.end = size;
            } else if (t == 0) {
                s.first = 0;
                s.end = ts + j.overlap;
            } else {
                s.first = t * ts - j.overlap;
                // An inner tile reaches one overlap past its core on both sides. For ts 254 and t
                // 1 it spans 222 to 540 around the core 254 to 508. With at least two tiles ts is
                // 85 or more, which keeps this end inside the image.
                s.end = t == n - 1 ? size : s.first + ts + 2 * j.overlap;
            }
            s.before = t == 0 ? j.pad : 0;
            s.after = t == n - 1 ? j.pad : 0;
            s.coreFirst = (t > 0 ? j.overlap : 0) + s.before;
            // The last tile's core takes all that is left, so the cores cover the axis whatever
            // the division dropped: width 1000 with three tiles of 256 ends with a core of 488.
            s.coreSize = t == n - 1 ? size - t * ts : ts;
            s.dst = t * ts;
            return s;
        };
        const Span sx = span(tx, j.nx, j.width, j.tw);
        const Span sy = span(ty, j.ny, j.height, j.th);
        // The actual size of this tile, at most lastW x lastH. Rows in A are packed to tileW, so
        // the row stride differs between tiles.
        const int32_t tileW = sx.end - sx.first + sx.before + sx.after;
        const int32_t tileH = sy.end - sy.first + sy.before + sy.after;

        // The previous tile of this band left its result in A. Without clearing, the borders at
        // the image edge, which the copy below does not fill, would hold old pixels.
        memset(A, 0, size_t(3 * j.P) * sizeof(float));
        for (int32_t y = sy.first; y < sy.end; ++y) {
            float* row = A + (int64_t(y - sy.first + sy.before) * tileW + sx.before) * 3;
            // rowLength counts samples, not bytes, so one index serves both sample sizes.
            const int64_t s0 = int64_t(y) * j.rowLength + int64_t(sx.first) * 3;
            const int64_t n = int64_t(sx.end - sx.first) * 3;
            if (j.bits == 8) {
                for (int64_t i = 0; i < n; ++i) row[i] = float(j.src8[s0 + i]);
            } else {
                // Brings 16-bit samples to the 8-bit scale (65535 becomes about 255.996), so the
                // same noise levels and thresholds fit both depths. The write-back multiplies by
                // 256 again.
                for (int64_t i = 0; i < n; ++i) row[i] = float(j.src16[s0 + i]) * j.inputScale;
            }
        }
        // Order is x start, x end, y start, y end, with the ends exclusive, as noiseReduce_set
        // expects when it splits the rows.
        const int32_t core[4] = {sx.coreFirst, sx.coreFirst + sx.coreSize, sy.coreFirst,
                                 sy.coreFirst + sy.coreSize};
        // One thread here, since the tiles themselves are already spread over the threads. The
        // regions go in as B, C, D, A, with the tile last.
        denoise_tile(tileW, tileH, core, 3, 0, 1, 0, B, C, D, A, j.tuning);

        for (int32_t y = 0; y < sy.coreSize; ++y) {
            const float* row = A + (int64_t(y + sy.coreFirst) * tileW + sx.coreFirst) * 3;
            const int64_t d0 = int64_t(y + sy.dst) * j.rowLength + int64_t(sx.dst) * 3;
            const int64_t n = int64_t(sx.coreSize) * 3;
            if (j.bits == 8) {
                for (int64_t i = 0; i < n; ++i) j.dst8[d0 + i] = store8(row[i]);
            } else {
                for (int64_t i = 0; i < n; ++i) j.dst16[d0 + i] = store16(double(row[i]) * 256.0);
            }
        }
    }
}

// Mixes the filtered picture in the destination with the source, luma and chroma separately, and
// writes it back in place. A pixel needs only its own source and destination samples, so rows may
// run in any order, but each must be mixed exactly once.
template <typename S>
void denoise2_chroma_tile(const DenoiseMixJob& j, int32_t firstRow, int32_t endRow) {
    const NrTuning& t = *j.tuning;
    const S* src = static_cast<const S*>(j.source);
    S* dst = static_cast<S*>(j.destination);
    // The highlight thresholds are on the 8-bit scale, so only the luma compared with them is
    // scaled; the mix itself stays in the sample's own range.
    const float yScale = sizeof(S) == 1 ? 1.0f : 1.0f / 256.0f;
    const int32_t width = j.paddedW - 2 * j.pad;
    for (int32_t r = firstRow; r < endRow; ++r) {
        // The rows handed out are counted in the padded image; subtracting the pad gives the image
        // row.
        const int64_t row = int64_t(r - j.pad) * j.rowLength;
        for (int32_t x = 0; x < width; ++x) {
            const S* s = src + row + int64_t(x) * 3;
            S* d = dst + row + int64_t(x) * 3;
            const float Sr = s[0], Sg = s[1], Sb = s[2];
            const float Dr = d[0], Dg = d[1], Db = d[2];
            const float Ys = 0.299f * Sr + 0.587f * Sg + 0.114f * Sb;
            const float Yd = 0.299f * Dr + 0.587f * Dg + 0.114f * Db;
            const float Cbs = Sb - Ys, Crs = Sr - Ys, Cbd = Db - Yd, Crd = Dr - Yd;
            // Highlights keep the source's luma: noise is least visible there
            // and the filter would flatten their detail.
            const float yd = Yd * yScale;
            // Share of the filtered luma, falling from 1 to 0 between the thresholds. With slots
            // 17 and 18 at 100 and 137.96, a luma of 150 gives 1 - 50 / 137.96, about 0.64; times
            // a lumaMix of 0.7 the filtered luma weighs about 0.45.
            float factor;
            if (yd <= t.highlightNRlowThreshold)
                factor = t.highlightNRbelowThreshold;
            else if (yd >= t.highlightNRhighThreshold)
                factor = t.highlightNRaboveThreshold;
            else
                factor = yd * t.highlightNRslope + t.highlightNRintercept;
            const double m = double(factor * t.lumaMix);
            const float Y = float(double(Ys) * (1.0 - m) + double(Yd) * m);
            // chromaMix may exceed 1: the default slot 7 of -0.204229 gives 1.204229, which
            // carries the chroma past the filtered value, away from the source.
            const float Cb = Cbs * (1.0f - t.chromaMix) + Cbd * t.chromaMix;
            const float Cr = Crs * (1.0f - t.chromaMix) + Crd * t.chromaMix;
            const float R = Cr + Y, B = Cb + Y;
            // Solves Y = 0.299 R + 0.587 G + 0.114 B for G; 1.7035775 is 1 / 0.587. The pixel thus
            // keeps the mixed luma Y until the clamping below.
            const float G = (Y - 0.299f * R - 0.114f * B) * 1.7035775f;
            if constexpr (sizeof(S) == 1) {
                d[0] = store8(R);
                d[1] = store8(G);
                d[2] = store8(B);
            } else {
                d[0] = store16(R);
                d[1] = store16(G);
                d[2] = store16(B);
            }
        }
    }
}

// One step of noiseReduce_set's band split: starts a thread per band; the
// bands whose threads could not be started run on the calling thread, then
// every started thread is joined.
constexpr int kMaxLevelThreads = 64;

// n must not exceed kMaxLevelThreads, the size of ids. Joining before the return is required: the
// band records live on the caller's stack, and the next step reads what this one wrote.
void run_bands(NrBandArgs* bands, int n, void* (*body)(void*)) {
    pthread_t ids[kMaxLevelThreads];
    int started = 0;
    for (; started < n; ++started)
        if (tv::start_thread(&ids[started], nullptr, body, &bands[started]) != 0) break;
    for (int b = started; b < n; ++b) body(&bands[b]);
    for (int b = 0; b < started; ++b) pthread_join(ids[b], nullptr);
}

}  // namespace

extern "C" {

// Overwrites all 21 slots, including the strength in slot 0, so a caller that still needs the
// strength must save it first, as denoise2 does.
int32_t nr_def(NoiseReductionParams* params) {
    if (!params) return 0;
    static const float kDefaults[21] = {kDefaultNoiseScale,
                                        0.2f,
                                        1,
                                        1,
                                        1,
                                        1,
                                        0.3f,
                                        -0.204229f,
                                        1,
                                        1,
                                        1,
                                        1,
                                        0.2f,
                                        1,
                                        1,
                                        1,
                                        1,
                                        100,
                                        137.96f,
                                        0.2f,
                                        1};
    memcpy(params->slot, kDefaults, sizeof kDefaults);
    return 1;
}

void calcParams(const NoiseReductionParams* params, NrTuning* t) {
    if (!params || !t) return;
    const float* p = params->slot;
    t->highnoiseLevelReduce = std::min(std::max(1.0f - p[1], 0.0f), 0.99f);
    t->highlightNRlowThreshold = p[17];
    t->highlightNRhighThreshold = p[17] + p[18];
    // The ramp gives 1 at the low threshold and 0 at the high one. When slot 18 is 0 the division
    // has no finite result, but the thresholds then coincide and the mix pass takes one of its two
    // fixed factors for every luma.
    t->highlightNRslope = -1.0f / (t->highlightNRhighThreshold - t->highlightNRlowThreshold);
    t->highlightNRintercept = 1.0f - t->highlightNRslope * t->highlightNRlowThreshold;
    t->highlightNRbelowThreshold = 1.0f;
    t->highlightNRaboveThreshold = 0.0f;
    t->lumaMix = 1.0f - p[6];
    t->chromaMix = 1.0f - p[7];
    // The lower bound keeps the scale above zero when slot 0 is zero or negative. With the
    // defaults r is about 69.72, so the noise levels are about 69.72, 34.86, 17.43 and 8.72.
    const float r = std::max(p[0], 0.00001f) * 1.5f;  // MINIMUM_ROLLOFF
    const float s = p[12] * 0.125f;
    static const float kScale[4] = {1.0f, 0.5f, 0.25f, 0.125f};
    for (int n = 0; n < 4; ++n) {
        t->levelNR[n] = p[8 + n];
        t->levelNoiseLevel[n] = p[2 + n] * kScale[n] * r;
    }
    t->levelSharpAmount[0] = s * p[13];
    // Coarser levels sharpen at twice the base amount: the defaults give 0.2 / 8 = 0.025 for level
    // 0 and 0.05 for levels 1 to 3.
    for (int n = 1; n < 4; ++n) t->levelSharpAmount[n] = float(2.0 * double(s) * double(p[13 + n]));
    t->chromaSharpeningAmount = p[19] * 0.125f;
}

int32_t len_pyram(int32_t levels, int32_t width, int32_t height) {
    const int64_t n = pyramid_pixels(levels, width, height);
    return n > INT32_MAX ? -1 : int32_t(n);
}

int32_t getDenoiseTileInfo(int32_t width, int32_t height, int32_t tileSize, int32_t threads,
                           int32_t pad, int32_t overlap, int32_t* nx, int32_t* ny, int32_t* tw,
                           int32_t* th, int32_t* lastW, int32_t* lastH, int32_t* paddedW,
                           int32_t* paddedH) {
    if (!nx || !ny || !tw || !th || !lastW || !lastH || !paddedW || !paddedH) return -1;
    // tile_geometry divides by the tile size and checks nothing itself, so everything is refused
    // here, before any output is written. The thread count needs no check, as values below 2 only
    // switch off the extra tile.
    if (width < 1 || height < 1 || tileSize < 1 || pad < 0 || overlap < 0) return -1;
    if (int64_t(width) + 2 * int64_t(pad) > INT32_MAX ||
        int64_t(height) + 2 * int64_t(pad) > INT32_MAX)
        return -1;
    const TileGeometry g = tile_geometry(width, height, tileSize, threads, pad, overlap);
    *nx = g.nx;
    *ny = g.ny;
    *tw = g.tw;
    *th = g.th;
    *lastW = g.lastW;
    *lastH = g.lastH;
    *paddedW = g.paddedW;
    *paddedH = g.paddedH;
    return 1;
}

// Uses the same geometry, pad and overlap as denoise2, so the size fits that call only with
// identical arguments. For 1000 x 1000, tile size 256 and one thread, P is 370260 and T 278784,
// giving 15577056 bytes.
int32_t mem4denoise(int32_t width, int32_t height, int32_t tileSize, int32_t threads) {
    if (!sizes_ok(width, height, tileSize, threads)) return -1;
    const TileGeometry g =
        tile_geometry(width, height, tileSize, threads, kDenoisePad, kDenoiseOverlap);
    int64_t P, T;
    const int64_t bytes = working_bytes(g, threads, &P, &T);
    return bytes > INT32_MAX ? -1 : int32_t(bytes);
}

// Filter step for one band: `image` and `ycc` go in, `out` takes the filtered rows.
void* nr_threaded(void* args) {
    NrBandArgs* a = static_cast<NrBandArgs*>(args);
    a->result = noiseReduce_orig(a->level, a->width, 0, a->rect, 3, 0, a->image, a->ycc,
                                 a->workspace, a->out, a->tuning);
    return nullptr;
}

// Sharpening step for one band, with the buffers in opposite roles: it starts from `out` and
// leaves the level's result in `image`.
void* sharpen_threaded(void* args) {
    NrBandArgs* a = static_cast<NrBandArgs*>(args);
    a->result =
        sharpen_orig(a->level, a->width, 0, a->rect, 3, a->out, a->workspace, a->image, a->tuning);
    return nullptr;
}

int32_t noiseReduce_set(int32_t level, int32_t width, int32_t height, const int32_t rect[4],
                        int32_t, int32_t threads, int32_t, float* workspace, float* out, float* ycc,
                        float* image, const NrTuning* tuning) {
    if (!rect || !workspace || !out || !ycc || !image || !tuning) return -1;
    // The whole level is converted, not just the rectangle, so pixels around the rectangle have
    // valid YCbCr values too.
    const int64_t n = int64_t(width) * height;
    for (int64_t i = 0; i < n; ++i) {
        const float* p = image + 3 * i;
        RGBtoYCbCr(&ycc[3 * i], &ycc[3 * i + 1], &ycc[3 * i + 2], p[0], p[1], p[2]);
    }
    // `out` starts as a full copy, so pixels the filter leaves alone hold the unfiltered image
    // rather than scratch from another level or tile.
    memcpy(out, image, size_t(n) * 3 * sizeof(float));
    if (threads < 2) {
        noiseReduce_orig(level, width, 0, rect, 3, 0, image, ycc, workspace, out, tuning);
        return sharpen_orig(level, width, 0, rect, 3, out, workspace, image, tuning);
    }
    // Every pixel's result depends only on inputs that neither kernel of the
    // same step writes, so bands may run at once and give the same result.
    const int bands = std::min(threads, kMaxLevelThreads);
    // The last band takes the remainder: 10 rows in 4 bands give 2, 2, 2 and 4. With fewer rows
    // than bands `per` is 0, the other bands are empty and the last one does all the work.
    const int32_t per = (rect[3] - rect[2]) / bands;
    NrBandArgs args[kMaxLevelThreads];
    for (int b = 0; b < bands; ++b) {
        NrBandArgs& a = args[b];
        a.level = level;
        a.width = width;
        a.rect[0] = rect[0];
        a.rect[1] = rect[1];
        a.rect[2] = rect[2] + b * per;
        a.rect[3] = b == bands - 1 ? rect[3] : a.rect[2] + per;
        a.tuning = tuning;
        a.workspace = workspace;
        a.out = out;
        a.ycc = ycc;
        a.image = image;
        a.result = 0;
    }
    // All filter bands are joined before sharpening starts, so `out` is complete also for the rows
    // just beyond a band's edge.
    run_bands(args, bands, nr_threaded);
    run_bands(args, bands, sharpen_threaded);
    return args[bands - 1].result;
}

// Going down, each level is filtered, then lifted to the next, and its difference from the
// reconstruction is kept in B. Going up, the reconstruction from the now filtered coarser level is
// added to that difference, which brings the coarse noise reduction into the finer level.
int32_t denoise_tile(int32_t tileW, int32_t tileH, const int32_t core[4], int32_t, int32_t,
                     int32_t threads, int32_t, float* regionB, float* regionC, float* regionD,
                     float* regionA, const NrTuning* tuning) {
    if (!core || !regionA || !regionB || !regionC || !regionD || !tuning) return -1;
    int32_t w[kLevels + 1], h[kLevels + 1];
    int64_t offset[kLevels + 1];
    w[0] = tileW;
    h[0] = tileH;
    offset[0] = 0;
    for (int k = 1; k <= kLevels; ++k) {
        w[k] = (w[k - 1] + 1) / 2;
        h[k] = (h[k - 1] + 1) / 2;
        // Offsets count floats, three per pixel. The total stays within 3 P because no tile is
        // larger than the lastW x lastH that P was computed from.
        offset[k] = offset[k - 1] + 3 * int64_t(w[k - 1]) * h[k - 1];
    }
    auto A = [&](int k) { return regionA + offset[k]; };
    auto B = [&](int k) { return regionB + offset[k]; };

    // Each level's part of B first serves as filter workspace and only later receives its
    // difference, so this call must come before the differencePass of the same level.
    noiseReduce_set(0, w[0], h[0], core, 3, threads, 1, B(0), regionC, regionD, A(0), tuning);
    for (int k = 0; k < kLevels; ++k) {
        similarityLift(w[k], 0, w[k + 1], h[k + 1], A(k), A(k + 1));
        similarityReconstruct(w[k], h[k], 0, A(k + 1), A(k), regionD);
        // Must run before the next noiseReduce_set, which reuses regionD for its YCbCr values. The
        // reconstruction also has to come from A(k + 1) while that level is still unfiltered;
        // otherwise the way up would find no change to pass on.
        differencePass(w[k], h[k], A(k), regionD, B(k));
        const int32_t rect[4] = {2, w[k + 1] - 2, 2, h[k + 1] - 2};
        // Only level 1 gets the caller's threads; levels 2 and 3 pass 0 and run on the calling
        // thread.
        noiseReduce_set(k + 1, w[k + 1], h[k + 1], rect, 3, k == 0 ? threads : 0, 0, B(k + 1),
                        regionC, regionD, A(k + 1), tuning);
    }
    // The coarser levels' reduction reaches the finer ones as the difference
    // of two edge-aware reconstructions.
    for (int k = kLevels - 1; k >= 0; --k) {
        similarityReconstruct(w[k], h[k], 0, A(k + 1), A(k), regionD);
        unDifferencePass(w[k], h[k], regionD, B(k), A(k));
    }
    return 1;
}

// In this pass firstRow and endRow of the slice hold tile numbers, not rows.
void* denoise2_tile_threaded(void* job) {
    const DenoiseTileJob* j = static_cast<const DenoiseTileJob*>(job);
    denoise2_tile(*j, j->slice.firstRow, j->slice.endRow);
    return nullptr;
}

void* denoise2_chroma_tile_threaded(void* job) {
    const DenoiseMixJob* j = static_cast<const DenoiseMixJob*>(job);
    // Any depth other than 8 is read as 16-bit here, which holds because denoise2 refuses all
    // others beforehand.
    if (j->bits == 8)
        denoise2_chroma_tile<uint8_t>(*j, j->slice.firstRow, j->slice.endRow);
    else
        denoise2_chroma_tile<uint16_t>(*j, j->slice.firstRow, j->slice.endRow);
    return nullptr;
}

int32_t denoise2(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t rowLength,
                 int32_t bitsPerSample, int32_t tileSize, int32_t threads,
                 NoiseReductionParams* params, void* workMem, const void* source,
                 void* destination) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!params || !source || !destination) return -1;
    threads = std::max(threads, 1);
    if (!sizes_ok(width, height, tileSize, threads) || int64_t(rowLength) < int64_t(width) * 3)
        return -1;
    // An unsupported depth counts as one byte for the overlap test and is answered with -2 further
    // down, so bad sizes and overlapping buffers are reported first.
    const int64_t bytesPerSample = bitsPerSample == 16 ? 2 : 1;
    const int64_t imageBytes = int64_t(rowLength) * height * bytesPerSample;
    {
        const auto* s = static_cast<const unsigned char*>(source);
        const auto* d = static_cast<const unsigned char*>(destination);
        // The destination serves as scratch before the tiles read the
        // source, so the two must not share a byte.
        if (s < d + imageBytes && d < s + imageBytes) return -1;
    }
    if (samplesPerPixel != 3 || (bitsPerSample != 8 && bitsPerSample != 16)) return -2;

    const TileGeometry g =
        tile_geometry(width, height, tileSize, threads, kDenoisePad, kDenoiseOverlap);
    const int64_t tiles = int64_t(g.nx) * g.ny;
    // DivideWork is given the tile numbers as int32.
    if (tiles > INT32_MAX) return -1;
    int64_t P, T;
    const int64_t memBytes = working_bytes(g, threads, &P, &T);

    // The 8-bit analysis copy: the high byte of 16-bit samples.
    const int64_t copyBytes = int64_t(rowLength) * height;
    std::unique_ptr<uint8_t[]> ownCopy;
    uint8_t* copy = static_cast<uint8_t*>(workMem);
    // The caller's memory can hold the copy because the profile is finished before the tiles clear
    // and use that memory. memBytes is the size the caller has promised, so it decides whether the
    // copy fits.
    if (!copy || memBytes < copyBytes) {
        ownCopy.reset(new (std::nothrow) uint8_t[size_t(copyBytes)]);
        if (!ownCopy) return -4;
        copy = ownCopy.get();
    }
    if (bitsPerSample == 8) {
        memcpy(copy, source, size_t(copyBytes));
    } else {
        const uint16_t* s = static_cast<const uint16_t*>(source);
        for (int64_t i = 0; i < copyBytes; ++i) copy[i] = uint8_t(s[i] >> 8);
    }
    // Read now, because auto_profile replaces slot 0 and nr_def resets it.
    const float strength = params->slot[0];
    if (auto_profile(width, height, rowLength, params, destination, copy) < 0) {
        nr_def(params);
        // Without a measured profile the default scale is multiplied by the strength: 1.2 gives
        // about 55.78. A strength outside 0.5 to 1.5 leaves the default 46.4801, the same as
        // strength 1.
        if (strength >= 0.5f && strength <= 1.5f) params->slot[0] = kDefaultNoiseScale * strength;
    }
    NrTuning tuning;
    calcParams(params, &tuning);
    // Frees the analysis copy before the tile memory is allocated, so the two are not held at the
    // same time.
    ownCopy.reset();

    std::unique_ptr<unsigned char[]> ownMem;
    unsigned char* mem = static_cast<unsigned char*>(workMem);
    if (!mem) {
        ownMem.reset(new (std::nothrow) unsigned char[size_t(memBytes)]);
        if (!ownMem) return -4;
        mem = ownMem.get();
    }

    DenoiseTileJob job{};
    job.workMem = mem;
    // Divides without remainder, since working_bytes multiplied by the same thread count. Each
    // share is 24 (P + T) bytes.
    job.bytesPerThread = memBytes / threads;
    job.P = P;
    job.lastW = g.lastW;
    job.lastH = g.lastH;
    job.nx = g.nx;
    job.ny = g.ny;
    job.tw = g.tw;
    job.th = g.th;
    job.rowLength = rowLength;
    job.samplesPerPixel = 3;
    job.bits = bitsPerSample;
    // Both pointer pairs view the same buffers; the tile pass uses only the pair that matches
    // `bits`.
    job.src8 = static_cast<const uint8_t*>(source);
    job.src16 = static_cast<const uint16_t*>(source);
    job.dst8 = static_cast<uint8_t*>(destination);
    job.dst16 = static_cast<uint16_t*>(destination);
    job.width = width;
    job.height = height;
    job.overlap = kDenoiseOverlap;
    job.pad = kDenoisePad;
    job.inputScale = 1.0f / 256.0f;
    // Points to a local of this call, as the working memory may too, so all bands must have
    // finished before denoise2 returns.
    job.tuning = &tuning;
    DivideWork(0, int32_t(tiles), threads, denoise2_tile_threaded, &job, sizeof job);

    DenoiseMixJob mix{};
    mix.pad = kDenoisePad;
    mix.paddedW = g.paddedW;
    mix.paddedH = g.paddedH;
    mix.rowLength = rowLength;
    mix.bits = bitsPerSample;
    mix.source = source;
    mix.destination = destination;
    mix.tuning = &tuning;
    // Must follow the whole tile pass, because it reads the filtered pixels from the destination
    // and overwrites them. The range 8 to height + 8 is in padded rows, which the work function
    // shifts back by the pad.
    DivideWork(kDenoisePad, g.paddedH - kDenoisePad, threads, denoise2_chroma_tile_threaded, &mix,
               sizeof mix);
    return 1;
}

}  // extern "C"
