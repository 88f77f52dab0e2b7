#include "wq_fusion_intensive.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "wq_adjust.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

int64_t max64(int64_t a, int64_t b) {
    return a > b ? a : b;
}
int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// Side of a square tile: large images get few large tiles; small ones get
// tiles of at least the window's width so that the context stays modest.
int32_t tile_side(int64_t area, int32_t r) {
    if (area > 4227136) return 1024;
    if (area > 1048576) return 512;
    if (area > 262144) return 256;
    const int64_t g = 2 * int64_t(r);
    if (area <= 65536) return (area <= 16384 || g < 63) ? 64 : int32_t(g);
    return g < 127 ? 128 : int32_t(g);
}

struct TileJob {
    int32_t r, R;
    WQTileCore core;
    WQTileRecord tile;
    int32_t tileW, tileH;
    const float* K;
    const uint8_t* src;
    uint8_t* dst;
    uint8_t* tileSrc;
    uint8_t* tileDst;
    int32_t result;
};

void* wq_smooth_tile_threaded(void* arg) {
    TileJob* j = static_cast<TileJob*>(arg);
    j->result = wq_smooth_tile(j->r, j->R, j->core, j->tile, j->tileW, j->tileH, j->K, j->src,
                               j->dst, j->tileSrc, j->tileDst);
    return nullptr;
}

}  // namespace

extern "C" {

int32_t wq_smooth_tile(int32_t r, int32_t R, WQTileCore core, WQTileRecord tile, int32_t tileW,
                       int32_t tileH, const float* K, const uint8_t* fullSrc, uint8_t* fullDst,
                       uint8_t* tileSrc, uint8_t* tileDst) {
    const int64_t fw = tile.fullWidth;
    const bool whole = tileW == tile.fullWidth && tileH == tile.fullHeight;
    const uint8_t* s = fullSrc;
    uint8_t* d = fullDst;
    if (!whole) {
        for (int32_t y = 0; y < tileH; ++y)
            std::memcpy(tileSrc + int64_t(y) * tileW,
                        fullSrc + (int64_t(tile.tileY) + y) * fw + tile.tileX, size_t(tileW));
        s = tileSrc;
        d = tileDst;
    }
    const int64_t tw = tileW;
    int32_t hist[256];
    for (int32_t x = core.x0; x < core.x1; ++x) {
        const int32_t wx0 = x - r < 0 ? 0 : x - r;
        const int32_t wx1 = x + r > tileW - 1 ? tileW - 1 : x + r;
        std::memset(hist, 0, sizeof hist);
        const int32_t wy0 = core.y0 - r < 0 ? 0 : core.y0 - r;
        const int32_t wy1 = core.y0 + r > tileH - 1 ? tileH - 1 : core.y0 + r;
        for (int32_t yy = wy0; yy <= wy1; ++yy)
            for (int32_t xx = wx0; xx <= wx1; ++xx) ++hist[s[yy * tw + xx]];
        for (int32_t y = core.y0; y < core.y1; ++y) {
            if (y > core.y0) {
                // Slide the window one row down: the row entering at the
                // bottom and the row leaving at the top, when inside the tile.
                const int32_t in = y + r, out = y - r - 1;
                if (in <= tileH - 1)
                    for (int32_t xx = wx0; xx <= wx1; ++xx) ++hist[s[int64_t(in) * tw + xx]];
                if (out >= 0)
                    for (int32_t xx = wx0; xx <= wx1; ++xx) --hist[s[int64_t(out) * tw + xx]];
            }
            const int32_t c = s[int64_t(y) * tw + x];
            const int32_t k0 = c - R < 0 ? 0 : c - R;
            const int32_t k1 = c + R - 1 > 255 ? 255 : c + R - 1;
            float num = 0.0f, den = 0.0f;
            for (int32_t k = k0; k <= k1; ++k) {
                if (hist[k] == 0) continue;
                const float u = float(hist[k]) * K[k > c ? k - c : c - k];
                num += float(k + 1) * u;
                den += u;
            }
            int32_t v = c;
            if (den > 0.0f) {
                const float q = num / den;
                v = q >= 255.0f ? 255 : (q <= 0.0f ? 0 : int32_t(q));
            }
            d[int64_t(y) * tw + x] = uint8_t(v);
        }
    }
    if (!whole) {
        const int32_t cw = core.x1 - core.x0;
        if (cw > 0)
            for (int32_t y = core.y0; y < core.y1; ++y)
                std::memcpy(fullDst + (int64_t(tile.coreY) + (y - core.y0)) * fw + tile.coreX,
                            tileDst + int64_t(y) * tw + core.x0, size_t(cw));
    }
    return core.y1 - core.y0;
}

int32_t wq_smoothing(int32_t nbThreads, int32_t r, int32_t R, int32_t w, int32_t h, const float* K,
                     const uint8_t* src, uint8_t* dst) {
    if (!K || !src || !dst) return -1;
    if (w < 1 || h < 1 || r < 0 || R < 1 || R > 255) return -1;
    // A radius beyond the plane gives the same windows as one that just
    // covers it; the clamp keeps 2r and the tile buffers within bounds.
    const int32_t longSide = w > h ? w : h;
    if (r > longSide) r = longSide;
    const int64_t area = int64_t(w) * h;
    const int32_t side = tile_side(area, r);
    int32_t tw = w < side ? w : side, th = h < side ? h : side;
    int32_t nx = w / tw, ny = h / th;
    if (nbThreads >= 2) {
        if (nx > 1 && float(w % tw) > 0.25f * float(tw)) {
            ++nx;
            tw = w / nx;
        }
        if (ny > 1 && float(h % th) > 0.25f * float(th)) {
            ++ny;
            th = h / ny;
        }
    }
    if (nbThreads < 2 || (nx == 1 && ny == 1)) {
        const WQTileCore core{0, w, 0, h};
        const WQTileRecord rec{w, h, 0, 0, 0, 0};
        return wq_smooth_tile(r, R, core, rec, w, h, K, src, dst, nullptr, nullptr);
    }

    const int32_t tiles = nx * ny;
    const int32_t workers = nbThreads < tiles ? nbThreads : tiles;
    const int64_t bw =
        min64(w, max64(int64_t(tw) + 2 * r, int64_t(r) + w - int64_t(tw) * (nx - 1)));
    const int64_t bh =
        min64(h, max64(int64_t(th) + 2 * r, int64_t(r) + h - int64_t(th) * (ny - 1)));
    std::vector<uint8_t> buffers;
    std::vector<TileJob> jobs;
    std::vector<pthread_t> threads;
    try {
        buffers.resize(size_t(workers) * 2 * size_t(bw * bh));
        jobs.resize(size_t(workers));
        threads.resize(size_t(workers));
    } catch (const std::bad_alloc&) {
        return -4;
    }

    int32_t result = 0;
    for (int32_t first = 0; first < tiles; first += workers) {
        const int32_t batch = tiles - first < workers ? tiles - first : workers;
        for (int32_t j = 0; j < batch; ++j) {
            const int32_t t = first + j, i = t % nx, row = t / nx;
            const int32_t cx0 = i * tw, cx1 = i == nx - 1 ? w : (i + 1) * tw;
            const int32_t cy0 = row * th, cy1 = row == ny - 1 ? h : (row + 1) * th;
            // The context stops at the plane's edge: a radius wider than a
            // tile would otherwise start the copy before the plane.
            const int32_t sx0 = i == 0 || cx0 < r ? 0 : cx0 - r, sx1 = i == nx - 1 ? w : cx1 + r;
            const int32_t sy0 = row == 0 || cy0 < r ? 0 : cy0 - r,
                          sy1 = row == ny - 1 ? h : cy1 + r;
            TileJob& job = jobs[size_t(j)];
            job.r = r;
            job.R = R;
            job.core = WQTileCore{cx0 - sx0, cx1 - sx0, cy0 - sy0, cy1 - sy0};
            job.tile = WQTileRecord{w, h, sx0, sy0, cx0, cy0};
            job.tileW = (sx1 < w ? sx1 : w) - sx0;
            job.tileH = (sy1 < h ? sy1 : h) - sy0;
            job.K = K;
            job.src = src;
            job.dst = dst;
            job.tileSrc = buffers.data() + size_t(j) * 2 * size_t(bw * bh);
            job.tileDst = job.tileSrc + size_t(bw * bh);
            job.result = 0;
        }
        int32_t started = 0;
        for (; started < batch; ++started)
            if (tv::start_thread(&threads[size_t(started)], nullptr, wq_smooth_tile_threaded,
                                 &jobs[size_t(started)]) != 0)
                break;
        for (int32_t j = started; j < batch; ++j) wq_smooth_tile_threaded(&jobs[size_t(j)]);
        for (int32_t j = 0; j < started; ++j) pthread_join(threads[size_t(j)], nullptr);
        result = jobs[size_t(batch - 1)].result;
    }
    return result;
}

void get_tile_coordinates(int32_t fullW, int32_t fullH, int32_t tileW, int32_t tileH,
                          int32_t across, int32_t down, int32_t o, int32_t col, int32_t row,
                          int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) {
    int32_t a, b, c, d;
    if (across <= 1) {
        a = 0;
        b = fullW;
    } else if (col == 0) {
        a = 0;
        b = tileW + o;
    } else if (col < across - 1) {
        a = col * tileW - o;
        b = (col + 1) * tileW + o;
    } else {
        a = col * tileW - o;
        b = fullW;
    }
    if (down <= 1) {
        c = 0;
        d = fullH;
    } else if (row == 0) {
        c = 0;
        d = tileH + o;
    } else if (row < down - 1) {
        c = row * tileH - o;
        d = (row + 1) * tileH + o;
    } else {
        c = row * tileH - o;
        d = fullH;
    }
    if (x0) *x0 = a;
    if (x1) *x1 = b;
    if (y0) *y0 = c;
    if (y1) *y1 = d;
}

int32_t test_gauss(void) {
    const double sigmas[4] = {10.0, 5.0, 2.5, 1.25};
    for (double sigma : sigmas) {
        wq_log("------------ sigma: %1.2f\n", sigma);
        for (int i = 0; i <= 128; i += 4) {
            const double t = i / 128.0;
            wq_log("  %d:  %1.2f\n", i, std::exp(-(t * t) / (sigma * sigma)));
        }
    }
    return 129;
}

int32_t wq_combi_intensive(int32_t nbProc, const TmParam* param, const uint8_t* localAdjustmentMap,
                           int32_t n, uint8_t* cacheBuf, const void* src, DimParam dim, void* out) {
    if (!param || !src || !out) return -1;
    const int32_t w = dim.width, h = dim.height, spp = dim.samplesPerPixel;
    if (n < 1 || w < 1 || h < 1 || spp < 1) return -1;
    if (int64_t(dim.outRowLength) < int64_t(w) * spp) return -1;
    if ((dim.inBits != 8 && dim.inBits != 16) || (dim.outBits != 8 && dim.outBits != 16)) return -2;
    if (dim.inBits == 16 && dim.outBits == 8) return -2;

    const int64_t stride = dim.outRowLength;
    const int64_t outBytes = int64_t(h) * stride;  // what the cache exchanges
    const int64_t plane = int64_t(w) * h;
    const int32_t first = 0, mid = (spp - 1) / 2, last = spp - 1;
    const int32_t outFirst = dim.blueFirst ? last : first, outLast = dim.blueFirst ? first : last;

    // Reusing the cache needs a cache; without one the rendering is done anew.
    if (param->slot[19] == 1.0f && cacheBuf) {
        std::memcpy(out, cacheBuf, size_t(outBytes));
        wq_adjust_colors(nbProc, 0, 11, param, localAdjustmentMap, out, dim);
        return h - 1;
    }

    float K[151], W[256];
    for (int i = 0; i <= 150; ++i) {
        const float t = float(i) / 150.0f;
        K[i] = std::exp(-3.0f * t * t);
    }
    const float s = param->slot[0] * 0.8f + 10.0f;
    for (int v = 0; v < 256; ++v) {
        const float t = float(v) / 255.0f - 0.5f;
        W[v] = std::exp(-s * t * t);
    }

    std::vector<uint8_t> own;
    uint8_t* smoothed = cacheBuf;
    if (!smoothed) {
        try {
            own.resize(size_t(n) * size_t(plane));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        smoothed = own.data();
    }

    // Radius: a NaN or negative slot smooths nothing, a huge one is clamped
    // by the smoothing itself.
    const float rf = param->slot[2];
    const int32_t r = !(rf >= 0.0f) ? 0 : (rf >= 1e6f ? 1000000 : int32_t(rf));
    uint8_t* lum = static_cast<uint8_t*>(out);
    for (int32_t i = 0; i < n; ++i) {
        if (dim.inBits == 8) {
            const uint8_t* p = static_cast<const uint8_t*>(src) + size_t(i) * size_t(plane) * spp;
            for (int64_t j = 0; j < plane; ++j, p += spp)
                lum[j] = uint8_t((54 * p[first] + 183 * p[mid] + 19 * p[last]) >> 8);
        } else {
            const uint16_t* p = static_cast<const uint16_t*>(src) + size_t(i) * size_t(plane) * spp;
            for (int64_t j = 0; j < plane; ++j, p += spp) {
                const uint32_t L = 54u * p[first] + 183u * p[mid] + 19u * p[last];
                lum[j] = L >= 0xFF0000u ? 255 : uint8_t(L >> 16);
            }
        }
        const int32_t rc =
            wq_smoothing(nbProc, r, 150, w, h, K, lum, smoothed + size_t(i) * size_t(plane));
        if (rc < 0) return rc;
    }

    const float top = dim.outBits == 8 ? 255.0f : 65535.0f;
    const float scale = (dim.inBits == 8 && dim.outBits == 16) ? 256.0f : 1.0f;
    const int32_t roles[3] = {first, mid, last};
    const int32_t outRoles[3] = {outFirst, mid, outLast};
    std::vector<float> q;
    try {
        q.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int64_t pix = int64_t(y) * w + x;
            float qs = 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                q[size_t(i)] = W[smoothed[size_t(i) * size_t(plane) + size_t(pix)]];
                qs += q[size_t(i)];
            }
            int32_t values[3];
            for (int c = 0; c < 3; ++c) {
                float v = 0.0f;
                if (qs > 0.0f) {
                    float acc = 0.0f;
                    for (int32_t i = 0; i < n; ++i) {
                        const int64_t at = (int64_t(i) * plane + pix) * spp + roles[c];
                        const float sample =
                            dim.inBits == 8 ? float(static_cast<const uint8_t*>(src)[at]) * scale
                                            : float(static_cast<const uint16_t*>(src)[at]);
                        acc += q[size_t(i)] * sample;
                    }
                    v = acc / qs;
                }
                values[c] = v >= top ? int32_t(top) : (v <= 0.0f ? 0 : int32_t(v));
            }
            const int64_t o = int64_t(y) * stride + int64_t(x) * spp;
            for (int c = 0; c < 3; ++c) {
                if (dim.outBits == 8)
                    static_cast<uint8_t*>(out)[o + outRoles[c]] = uint8_t(values[c]);
                else
                    static_cast<uint16_t*>(out)[o + outRoles[c]] = uint16_t(values[c]);
            }
        }
    }
    if (cacheBuf && dim.outBits == 8) std::memcpy(cacheBuf, out, size_t(outBytes));
    wq_adjust_colors(nbProc, 0, 11, param, localAdjustmentMap, out, dim);
    return h;
}

}  // extern "C"
