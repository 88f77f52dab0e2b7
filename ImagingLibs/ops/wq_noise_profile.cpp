// Noise profile of an 8-bit RGB photograph.
#include "wq_noise_profile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kBlock = 32;
constexpr double kBrightnessDamping = 0.79999999701976776;

// Keep this at 16 bytes: auto_profile_scratch_size reserves 64 bytes a block for four tables of
// these records.
struct BlockRec {
    float noise;
    int32_t brightness;
    int64_t offset;  // 64-bit: the analysis copy of a large photograph passes 2 GB
};

bool clipped(int v) {
    return v == 0 || v == 255;
}

// Brighter blocks show less noise in 8-bit samples (the camera curve
// compresses highlights), so their measure is scaled up before comparing.
double brightness_factor(int32_t brightness) {
    // Runs from 1 at brightness 0 to 0.2 at 255, so it can be divided by at each 8-bit brightness;
    // 51 gives 0.84.
    return 1.0 - kBrightnessDamping * brightness / 255.0;
}

// A coarse measure from 16 pixels on a grid 8 apart, each compared with its right and lower
// neighbour, so no read passes column or row 25.
BlockRec block_statistics(const uint8_t* image, int32_t rowLength, int64_t offset) {
    int sum[3] = {0, 0, 0};
    int valueSum[3] = {0, 0, 0};
    int skips = 0;
    for (int b = 0; b < 4; ++b) {
        for (int a = 0; a < 4; ++a) {
            const uint8_t* p = image + offset + int64_t(8 * b) * rowLength + 8 * a * 3;
            for (int c = 0; c < 3; ++c) {
                const int v = p[c];
                valueSum[c] += v;
                if (clipped(v)) {
                    skips += 2;
                    continue;
                }
                const int right = p[c + 3];
                const int below = p[rowLength + c];
                if (clipped(right))
                    ++skips;
                else
                    sum[c] += std::abs(v - right);
                if (clipped(below))
                    ++skips;
                else
                    sum[c] += std::abs(v - below);
            }
        }
    }
    // At most 96 pairs can be skipped (48 samples, two each), so valid stays at 192 or above and
    // never becomes a zero divisor.
    const float valid = float(288 - skips);
    int noise = 0;
    for (int c = 0; c < 3; ++c) noise += int(float(sum[c]) * 288.0f / valid);
    BlockRec r;
    r.noise = float(noise);
    // A block without measured noise reports brightness 0, which makes auto_profile discard it in
    // its test for 4 to 251.
    r.brightness = noise == 0 ? 0 : (valueSum[0] / 16 + valueSum[1] / 16 + valueSum[2] / 16) / 3;
    r.offset = offset;
    return r;
}

// Byte-aligned carving of the caller's scratch into typed tables.
template <typename T>
T* carve(unsigned char*& cursor, size_t count) {
    uintptr_t p = reinterpret_cast<uintptr_t>(cursor);
    // Rounds up to the type's alignment, 1005 to 1008 for 8 bytes. No end is checked, so the
    // scratch size must cover the tables.
    p = (p + alignof(T) - 1) & ~(uintptr_t(alignof(T)) - 1);
    T* out = reinterpret_cast<T*>(p);
    cursor = reinterpret_cast<unsigned char*>(out + count);
    return out;
}

struct Record {
    float noise;
    int32_t index;
};

}  // namespace

extern "C" {

int64_t auto_profile_scratch_size(int32_t width, int32_t height) {
    if (width < 0 || height < 0) return 0;
    // The 2048 bytes also hold the 64 floats of the measured table. A 100 x 70 image has 3 * 2
    // blocks and needs 384 + 2048 = 2432.
    return int64_t(width / kBlock) * (height / kBlock) * 64 + 2048;
}

}  // extern "C"

namespace {

// Compares samples across three vertical and three horizontal lines; for n = 32 these lie between
// positions 7 and 8, 15 and 16, 23 and 24.
float deviations(int32_t rowLength, int32_t n, int64_t offset, const uint8_t* image) {
    const int q[3] = {n / 4, n / 2, 3 * n / 4};
    float f = 0.0f;
    int skips = 0;
    auto pair = [&](int a, int b) {
        if (a >= 2 && a <= 253 && b >= 2 && b <= 253)
            f += float(std::abs(a - b));
        else
            ++skips;
    };
    for (int y = 0; y < n; ++y) {
        const uint8_t* row = image + offset + int64_t(y) * rowLength;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) pair(row[(q[k] - 1) * 3 + c], row[q[k] * 3 + c]);
    }
    for (int x = 0; x < n; ++x) {
        const uint8_t* col = image + offset + x * 3;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                pair(col[int64_t(q[k] - 1) * rowLength + c], col[int64_t(q[k]) * rowLength + c]);
    }
    const float d = float(18 * n);
    if (float(skips) >= d) return 0.0f;  // no valid pair: nothing measured
    // d cancels out, leaving f / (d - skips), the mean of the valid pairs, times a factor that
    // auto_profile divides out again.
    return d / (d - float(skips)) * f / d * float(n - 1) * float(n - 1) * 6.0f;
}

}  // namespace

extern "C" {

float recalcDeviations(int32_t, int32_t, int32_t rowLength, int32_t n, int32_t offset,
                       const uint8_t* image) {
    if (!image || n < 2) return 0.0f;
    return deviations(rowLength, n, offset, image);
}

int int_cmp(const void* a, const void* b) {
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int float_cmp(const void* a, const void* b) {
    float x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    if (x < y) return -1;
    if (x == y) return 0;
    return 1;
}

int32_t iclassement2(int32_t n, const int32_t* values, int32_t* order) {
    if (n < 1 || !values || !order) return 0;
    std::unique_ptr<int32_t[]> idx(new (std::nothrow) int32_t[size_t(n)]);
    if (!idx) return -4;
    for (int32_t i = 0; i < n; ++i) idx[size_t(i)] = i;
    // Only indices move, and stability keeps equal values in index order: 7, 3, 7 gives 1, 0, 2.
    std::stable_sort(idx.get(), idx.get() + n,
                     [&](int32_t a, int32_t b) { return values[a] < values[b]; });
    for (int32_t i = 0; i < n; ++i) order[i] = idx[size_t(i)];
    return n;
}

float fClassementCroissant2(int32_t n, const float* values, int32_t* order) {
    if (n < 1 || !values || !order) return 0.0f;
    std::unique_ptr<int32_t[]> idx(new (std::nothrow) int32_t[size_t(n)]);
    if (!idx) return -4.0f;
    for (int32_t i = 0; i < n; ++i) idx[size_t(i)] = i;
    // NaN would make the comparison inconsistent, which sorting must never
    // see: NaN values are ordered after every number.
    std::stable_sort(idx.get(), idx.get() + n, [&](int32_t a, int32_t b) {
        const float x = values[a], y = values[b];
        // Testing x first makes two NaN values equal, which keeps the ordering consistent and
        // leaves them in index order.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x < y;
    });
    for (int32_t i = 0; i < n; ++i) order[i] = idx[size_t(i)];
    return float(n);
}

// Measures the blocks coarsely, splits the usable ones at the median brightness, then measures the
// quietest of each half closely. params is written only after the last failure return, so a failed
// call leaves it as it was.
int32_t auto_profile(int32_t width, int32_t height, int32_t rowLength, NoiseReductionParams* params,
                     void* scratch, const uint8_t* image) {
    if (!params || !image) return -1;
    if (width < 0 || height < 0 || int64_t(rowLength) < int64_t(width) * 3) return -1;
    const int32_t bx = width / kBlock, by = height / kBlock;
    const int64_t blocks = int64_t(bx) * by;
    if (blocks == 0) return -2;

    std::unique_ptr<unsigned char[]> own;
    unsigned char* cursor = static_cast<unsigned char*>(scratch);
    if (!cursor) {
        own.reset(
            new (std::nothrow) unsigned char[size_t(auto_profile_scratch_size(width, height))]);
        if (!own) return -4;
        cursor = own.get();
    }
    // Four tables of 16 bytes a block: all, usable, dark, bright.
    BlockRec* all = carve<BlockRec>(cursor, size_t(blocks));
    BlockRec* usable = carve<BlockRec>(cursor, size_t(blocks));
    BlockRec* dark = carve<BlockRec>(cursor, size_t(blocks));
    BlockRec* bright = carve<BlockRec>(cursor, size_t(blocks));
    float* measured = carve<float>(cursor, 64);

    for (int32_t j = 0; j < by; ++j)
        for (int32_t i = 0; i < bx; ++i)
            all[int64_t(j) * bx + i] = block_statistics(
                image, rowLength, (int64_t(i) * 3 + int64_t(j) * rowLength) * kBlock);

    int64_t n = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        BlockRec r = all[b];
        // From here on noise is corrected for brightness: 84 at brightness 51 becomes 84 / 0.84 =
        // 100.
        r.noise = float(r.noise / brightness_factor(r.brightness));
        if (r.brightness >= 4 && r.brightness <= 251) usable[n++] = r;
    }
    if (n == 0) return -2;

    // Median brightness, by a sort of (brightness, index) records.
    std::unique_ptr<int32_t[]> order(new (std::nothrow) int32_t[size_t(n)]);
    std::unique_ptr<int32_t[]> values(new (std::nothrow) int32_t[size_t(n)]);
    if (!order || !values) return -4;
    for (int64_t b = 0; b < n; ++b) values[size_t(b)] = usable[b].brightness;
    if (iclassement2(int32_t(n), values.get(), order.get()) < 0) return -4;
    const int32_t median = usable[order[size_t(n / 2)]].brightness;

    int64_t nd = 0, nb = 0;
    for (int64_t b = 0; b < n; ++b) {
        // Blocks at the median go to the bright half, so it cannot be empty; dark is empty when no
        // block lies below the median.
        if (usable[b].brightness < median)
            dark[nd++] = usable[b];
        else
            bright[nb++] = usable[b];
    }
    if (nd == 0 || nb == 0) return -3;
    // One k for both halves represents them equally, and the cap of 32 makes the results fit the
    // 64 floats of measured.
    const int64_t k = std::min<int64_t>(std::min(nd, nb), 32);

    // The quietest k blocks of each half, measured again more closely.
    std::unique_ptr<float[]> noises(new (std::nothrow) float[size_t(std::max(nd, nb))]);
    if (!noises) return -4;
    int32_t m = 0;
    for (int half = 0; half < 2; ++half) {
        const BlockRec* set = half == 0 ? dark : bright;
        const int64_t count = half == 0 ? nd : nb;
        for (int64_t b = 0; b < count; ++b) noises[size_t(b)] = set[b].noise;
        if (fClassementCroissant2(int32_t(count), noises.get(), order.get()) < 0) return -4;
        for (int64_t s = 0; s < k; ++s) {
            const BlockRec& r = set[order[size_t(s)]];
            const double v = deviations(rowLength, kBlock, r.offset, image);
            // 5766 is 31 * 31 * 6, the factor deviations applies for n = 32, so v becomes a
            // brightness-corrected mean difference between adjacent samples.
            measured[m++] = float(v / brightness_factor(r.brightness) / 5766.0);
        }
    }
    std::sort(measured, measured + m);
    // k is at least 1, so m is at least 2 and used is never 0. Taking the smallest results keeps
    // textured blocks from raising the estimate.
    const int32_t used = std::min(m, 4);
    double sum = 0;
    for (int32_t i = 0; i < used; ++i) sum += measured[i];
    const float s = float(sum / used);

    // s = 1 gives 20 and s = 2 gives 55; below about 0.86 the floor of 15 applies.
    float R = float(std::max(35.0 * s - 15.0, 15.0));
    const float f = params->slot[0];
    // The strength factor must be read before slot 0 is overwritten: 0.5 halves R, 1 keeps it, 1.5
    // doubles it, others are ignored. Set it anew before each call, as slot 0 then holds R.
    if (f >= 0.5f && f <= 1.5f) R = float(R * std::pow(2.0, 2.0 * (double(f) - 1.0)));
    params->slot[0] = R;
    // More noise pushes this down until R = 150 reaches the limit of -0.5.
    params->slot[7] = float(std::min(std::max(R * (-1.0 / 350.0) - 1.0 / 14.0, -0.5), 0.0));
    params->slot[17] = 100.0f;
    // R = 20 gives 85, and the cap of 155 is reached at R = 55.
    params->slot[18] = float(std::min(std::max(2.0 * R + 45.0, 0.0), 155.0));
    return int32_t(R);
}

}  // extern "C"
