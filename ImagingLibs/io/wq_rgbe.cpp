#include "wq_rgbe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "wq_limits.h"
#include "wq_parallel_rows.h"
#include "wq_source_file.h"
#include "wq_vector_state.h"

namespace {

constexpr float kRgbeMinimum = 1e-32f;

// Mantissa byte of channel x scale. The scale is an exact power of two, so
// the product of the largest channel stays below 256; the clamp only turns
// negative, NaN or out-of-range channels into valid bytes instead of
// undefined conversions.
inline uint8_t mantissa_byte(float product) {
    if (!(product > 0.0f)) return 0;
    if (product >= 255.0f) return 255;
    return static_cast<uint8_t>(product);
}

// A channel as the encoder and the statistics take it once +inf has been
// replaced: NaN, -inf and negative samples carry no light the picture can
// show and count as 0 (a NaN would make every sum NaN); an infinity left
// (a channel with no finite value to stand for it) is 0 as well. Exponent
// bytes stop at 2^127, so larger finite values are held at 1e38.
inline float finite_or_zero(float c) {
    if (!(c > 0.0f) || c == std::numeric_limits<float>::infinity()) return 0.0f;
    return c > 1e38f ? 1e38f : c;
}

// One pixel by the encoding rule into the planes at the given positions.
inline void encode_pixel(float r, float g, float b, uint8_t* red, uint8_t* green, uint8_t* blue,
                         uint8_t* exponent) {
    r = finite_or_zero(r);
    g = finite_or_zero(g);
    b = finite_or_zero(b);
    float v = r;
    if (g > v) v = g;
    if (b > v) v = b;
    if (!(static_cast<double>(v) > 1e-32)) {
        *red = *green = *blue = *exponent = 0;
        return;
    }
    int e = 0;
    const double f = std::frexp(static_cast<double>(v), &e);
    const float s = static_cast<float>(f * 256.0 / static_cast<double>(v));
    *red = mantissa_byte(r * s);
    *green = mantissa_byte(g * s);
    *blue = mantissa_byte(b * s);
    const int eb = e + 128;
    *exponent = static_cast<uint8_t>(eb > 255 ? 255 : (eb < 0 ? 0 : eb));
}

// Red, green and blue sample positions inside a pixel of spp samples.
struct SampleMap {
    int r, g, b;
};
inline SampleMap sample_map(int spp) {
    const int n = (spp == 2 || spp == 4) ? spp - 1 : spp;
    return {0, (n - 1) / 2, n - 1};
}

// Running luminance statistics of the float encoders.
struct FloatStats {
    float minimum;
    float maximum = 0.0f;
    double sum = 0.0;
    void add(float r, float g, float b) {
        r = finite_or_zero(r);
        g = finite_or_zero(g);
        b = finite_or_zero(b);
        const float l = static_cast<float>(0.3 * r + 0.6 * g + 0.1 * b);
        if (l > 0.0f && l < minimum) minimum = l;
        if (l > maximum) maximum = l;
        sum += l;
    }
};

// Half bits of the sign and exponent for float exponent fields 113..142,
// indexed by the float's top nine bits (sign and exponent); other entries
// are unused.
constexpr std::array<uint16_t, 512> make_half_base() {
    std::array<uint16_t, 512> t{};
    for (int i = 0; i < 256; ++i) {
        if (i >= 113 && i <= 142) {
            const uint16_t v = static_cast<uint16_t>((i - 112) << 10);
            t[i] = v;
            t[i | 0x100] = static_cast<uint16_t>(v | 0x8000);
        }
    }
    return t;
}
constexpr std::array<uint16_t, 512> kHalfBase = make_half_base();

// Collects log luminances for logMinMaxMoy.
struct LogAccumulator {
    float minimum = 1e11f;
    float maximum = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    int64_t step;
    std::vector<float>& samples;
    LogAccumulator(int64_t pixels, std::vector<float>& s) : step(pixels / 40000 + 1), samples(s) {}
    void add(float lum, int64_t index) {
        if (!(lum > 0.0f)) return;
        const float lg = static_cast<float>(std::log(static_cast<double>(lum)));
        if (lg < minimum) minimum = lg;
        if (lg > maximum) maximum = lg;
        sum += lg;
        ++count;
        if (index % step == 0 && samples.size() < 40000) samples.push_back(lg);
    }
};

inline float lum_2125(double r, double g, double b) {
    return static_cast<float>(0.2125 * r + 0.7154 * g + 0.0721 * b);
}

}  // namespace

extern "C" {

int32_t exp_lut(float table[256], int32_t bias) {
    if (!table) return 0;
    for (int e = 0; e < 256; ++e) table[e] = std::ldexp(1.0f, e - 128 + bias);
    return 256;
}

void rgbe2float(const uint8_t* row, const float table[256], int32_t greenOffset, int32_t blueOffset,
                int32_t exponentOffset, int32_t index, float rgb[3]) {
    if (!row || !table || !rgb) return;
    const uint8_t e = row[int64_t(exponentOffset) + index];
    if (e == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0.0f;
        return;
    }
    const float f = table[e];
    rgb[0] = row[index] * f;
    rgb[1] = row[int64_t(greenOffset) + index] * f;
    rgb[2] = row[int64_t(blueOffset) + index] * f;
}

int32_t fbuf2rgbe(int32_t width, int32_t height, int32_t samplesPerPixel, float* minimum,
                  float* maximum, float* mean, const float* source, uint8_t* rgbe) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!minimum || !maximum || !mean || !source || !rgbe) return 0;
    if (width < 0 || height < 0 || samplesPerPixel < 1) return 0;
    constexpr float kEmptyMinimum = 1e8f;
    if (width < 1 || height < 1) {
        *minimum = kEmptyMinimum * 256.0f;
        *maximum = 0.0f;
        return height < 1 ? 0 : height;
    }
    const SampleMap m = sample_map(samplesPerPixel);
    const int64_t w = width;
    const auto row = [&](int64_t y, tv::FloatRow& r) {
        const float* src = source + y * w * samplesPerPixel;
        r = {src + m.r, src + m.g, src + m.b, samplesPerPixel};
        return true;
    };
    tv::encode_float_rows(w, height, row, rgbe, kEmptyMinimum, minimum, maximum, mean);
    return height;
}

float morder2float(const uint8_t bytes[4]) {
    if (!bytes) return 0.0f;
    const uint32_t u = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                       (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
    return std::bit_cast<float>(u);
}

float readfloat(int32_t byteOrder, FILE* file) {
    if (!file) return 0.0f;
    uint8_t b[4];
    if (fread(b, 1, 4, file) != 4) return 0.0f;
    if (byteOrder == 0x4949) {
        const uint8_t be[4] = {b[3], b[2], b[1], b[0]};
        return morder2float(be);
    }
    return morder2float(b);
}

int32_t fp2rgbe(const char* path, const TiffInfo* info, float* minimum, float* maximum, float* mean,
                uint8_t* rgbe) {
    if (!path || !info || !minimum || !maximum || !mean || !rgbe) return -1;
    const int32_t width = info->v[TI_WIDTH];
    const int32_t height = info->v[TI_HEIGHT];
    const int32_t spp = info->v[TI_SAMPLES_PER_PIXEL];
    const int32_t offset = info->v[TI_STRIP_OFFSET];
    if (width < 0 || height < 0 || spp < 1 || offset < 0) return -1;

    FILE* f = tv::open_source(path);
    if (!f) return -1;
    uint8_t mark[2];
    int32_t order = 0;
    if (fread(mark, 1, 2, f) == 2 && mark[0] == mark[1] && (mark[0] == 'I' || mark[0] == 'M'))
        order = mark[0] == 'I' ? 0x4949 : 0x4D4D;
    // An unknown byte order would decode garbage; refuse it instead of
    // reporting an empty image as a success.
    if (order == 0) {
        fclose(f);
        return -1;
    }
    FloatStats st{1e11f};
    if (width < 1 || height < 1) {
        fclose(f);
        *minimum = st.minimum * 256.0f;
        *maximum = 0.0f;
        return 1;
    }
    // A file shorter than its header announces is an error, not an image
    // padded with whatever the buffer held; checked before any allocation.
    const int64_t w = width;
    struct stat fileStat;
    // Checked: a hostile width x height x samples would overflow 64 bits.
    const int64_t samples = tv::checked_product({w, height, spp, 4});
    if (samples < 0 || fstat(fileno(f), &fileStat) != 0 ||
        int64_t(fileStat.st_size) - offset < samples || fseek(f, offset, SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    std::vector<uint8_t> raw;
    try {
        raw.resize(static_cast<size_t>(w * spp * 4));
    } catch (const std::bad_alloc&) {
        fclose(f);
        return -4;
    }
    const SampleMap m = sample_map(spp);
    const bool little = order == 0x4949;
    std::vector<float> values(raw.size() / 4);
    // Rows are read in turn; a picture holding +inf is read a second time.
    int64_t nextRow = 0;
    const auto row = [&](int64_t y, tv::FloatRow& r) {
        if (y != nextRow && fseek(f, long(offset + y * int64_t(raw.size())), SEEK_SET) != 0)
            return false;
        nextRow = y + 1;
        if (fread(raw.data(), 1, raw.size(), f) != raw.size()) return false;
        for (size_t k = 0; k < values.size(); ++k) {
            const uint8_t* p = raw.data() + 4 * k;
            const uint8_t be[4] = {little ? p[3] : p[0], little ? p[2] : p[1], little ? p[1] : p[2],
                                   little ? p[0] : p[3]};
            values[k] = morder2float(be);
        }
        r = {values.data() + m.r, values.data() + m.g, values.data() + m.b, spp};
        return true;
    };
    const bool read = tv::encode_float_rows(w, height, row, rgbe, 1e11f, minimum, maximum, mean);
    fclose(f);
    return read ? 1 : -1;
}

uint16_t floatToHalf(float value) {
    const uint32_t u = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000);
    const uint32_t ef = (u >> 23) & 0xFF;
    const uint32_t m = u & 0x7FFFFF;
    if (ef >= 113 && ef <= 141) {
        // Normal half; a rounding carry moves into the exponent, which at
        // field 141 can only reach the largest finite exponent 30.
        const uint32_t rounded = (m + 0xFFF + ((m >> 13) & 1)) >> 13;
        return static_cast<uint16_t>(kHalfBase[u >> 23] + rounded);
    }
    if (ef == 142) {
        const uint32_t rounded = (m + 0xFFF + ((m >> 13) & 1)) >> 13;
        if (rounded > 0x3FF) return static_cast<uint16_t>(sign | 0x7C00);
        return static_cast<uint16_t>(sign | (30 << 10) | rounded);
    }
    if (ef >= 102 && ef <= 112) {
        const uint32_t M = m + 0x800000;
        const uint32_t s = 126 - ef;
        return static_cast<uint16_t>(sign | ((M + (1u << (s - 1)) - 1 + ((M >> s) & 1)) >> s));
    }
    if (ef < 102) return sign;
    if (ef == 255) {
        if (m == 0) return static_cast<uint16_t>(sign | 0x7C00);
        uint32_t top = m >> 13;
        if (top == 0) top = 1;
        return static_cast<uint16_t>(sign | 0x7C00 | top);
    }
    return static_cast<uint16_t>(sign | 0x7C00);  // 143..254: overflow
}

int32_t rgbe2fp(int32_t width, int32_t height, int32_t stride, int32_t range, int32_t halfFlag,
                const uint8_t* rgbe, void* destination) {
    if (!rgbe || !destination || width < 0 || height < 1) return 0;
    if (int64_t(stride) < 3 * int64_t(width)) return 0;
    float table[256];
    exp_lut(table, -8);
    bool normalise = false;
    float lo = 0.0f, span = 1.0f;
    if (range > 0) {
        float stats[10] = {};
        const int32_t rc = logMinMaxMoy(width, height, table, rgbe, stats);
        if (rc < 0) return rc;
        lo = static_cast<float>(std::exp(static_cast<double>(stats[0])));
        const float hi = static_cast<float>(std::exp(static_cast<double>(stats[4])));
        if (hi - lo > 0.0f) {
            normalise = true;
            span = hi - lo;
        }
    }
    const int64_t w = width;
    float* outF = static_cast<float*>(destination);
    uint16_t* outH = static_cast<uint16_t*>(destination);
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = rgbe + 4 * w * y;
        const int64_t base = y * int64_t(stride);
        for (int64_t x = 0; x < w; ++x) {
            float c[3] = {0.0f, 0.0f, 0.0f};
            const uint8_t e = row[3 * w + x];
            if (e != 0) {
                for (int k = 0; k < 3; ++k) {
                    c[k] = row[k * w + x] * table[e];
                    if (normalise)
                        c[k] = std::fmax(0.0f, (c[k] - lo) * static_cast<float>(range) / span);
                }
            }
            for (int k = 0; k < 3; ++k) {
                if (halfFlag)
                    outH[base + 3 * x + k] = floatToHalf(c[k]);
                else
                    outF[base + 3 * x + k] = c[k];
            }
        }
    }
    return height;
}

void hdrMinMax(int32_t width, int32_t height, uint8_t* rgbe, float* minimum, float* maximum,
               float* mean) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!minimum || !maximum || !mean) return;
    const bool normaliseAsked = *maximum == 1.0f;
    if (!rgbe || width < 1 || height < 1) {
        *minimum = 1e11f;
        *maximum = 0.0f;
        *mean = 0.0f;
        return;
    }
    float table[256];
    exp_lut(table, 0);
    const int64_t w = width, n = w * height;
    float mn = 1e11f, mx = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = rgbe + 4 * w * y;
        for (int64_t x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0) continue;
            const int weighted = (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) >> 8;
            const float l = static_cast<float>(weighted) * table[e];
            sum += l;
            ++count;
            if (e >= 51 && e <= 199) {
                if (l > 1e-7f && l < mn) mn = l;
                if (l > mx) mx = l;
            }
        }
    }
    *minimum = mn;
    *maximum = mx;
    *mean = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    if (!normaliseAsked || !(mx > 0.0f)) return;

    for (int64_t i = 0; i < n; ++i) {
        const int64_t y = i / w, x = i % w;
        uint8_t* row = rgbe + 4 * w * y;
        const int e = row[3 * w + x];
        float c[3];
        for (int k = 0; k < 3; ++k) c[k] = row[k * w + x] * table[e] / mx;
        float v = c[0];
        if (c[1] > v) v = c[1];
        if (c[2] > v) v = c[2];
        if (e == 0 || !(static_cast<double>(v) > 1e-32)) {
            row[x] = row[w + x] = row[2 * w + x] = row[3 * w + x] = 0;
        } else if (v >= 999999999.0f) {
            row[x] = row[w + x] = row[2 * w + x] = row[3 * w + x] = 255;
        } else {
            encode_pixel(c[0], c[1], c[2], row + x, row + w + x, row + 2 * w + x, row + 3 * w + x);
        }
    }
}

int32_t logMinMaxMoy(int32_t width, int32_t height, const float table[256], const void* pixels,
                     float stats[10]) {
    return logMinMaxMoy_threads(1, width, height, table, pixels, stats);
}

int32_t logMinMaxMoy_threads(int32_t threads, int32_t width, int32_t height, const float table[256],
                             const void* pixels, float stats[10]) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!stats || !pixels) return -1;
    int floatSamples = 0;
    if (stats[0] == 32.0f && (stats[1] == 1.0f || stats[1] == 3.0f))
        floatSamples = static_cast<int>(stats[1]);
    if (!floatSamples && !table) return -1;
    const int64_t w = width < 0 ? 0 : width;
    const int64_t h = height < 0 ? 0 : height;

    std::vector<float> samples;
    try {
        samples.reserve(40000);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    LogAccumulator acc(w * h, samples);
    // The logarithms (the costly part) are taken on the threads, a group of
    // rows at a time, each row's counted values packed at its start; the sum,
    // the sample list and the extremes are then gathered on this thread in
    // pixel order, so every thread count gives the same statistics to the bit.
    auto luminance = [&](int64_t y, int64_t x) -> float {
        if (floatSamples == 0) {
            const uint8_t* row = static_cast<const uint8_t*>(pixels) + 4 * w * y;
            const uint8_t e = row[3 * w + x];
            if (e == 0) return 0.0f;
            return lum_2125(row[x], row[w + x], row[2 * w + x]) * table[e];
        }
        if (floatSamples == 1) {
            const float* row = static_cast<const float*>(pixels) + w * y;
            return lum_2125(row[x], row[x], row[x]);
        }
        const float* row = static_cast<const float*>(pixels) + 3 * w * y;
        return lum_2125(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    };
    threads = tv::clamp_threads(threads);
    if (threads == 1 || w == 0) {
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) acc.add(luminance(y, x), y * w + x);
    } else {
        // About 8 MB of logarithms a group; beside them each row's samples
        // (the counted pixels whose index is a multiple of the step). Two
        // sets of buffers: while this thread gathers one group, the threads
        // take the logarithms of the next.
        const int64_t step = acc.step;
        const int64_t slot = std::min<int64_t>(w, w / step + 2);
        const int64_t groupRows = std::clamp<int64_t>((int64_t(1) << 21) / w, 1, h);
        struct Group {
            std::vector<float> logs, picked;
            std::vector<int32_t> counted, pickedCount;
        } groups[2];
        try {
            for (Group& g : groups) {
                g.logs.resize(size_t(groupRows * w));
                g.picked.resize(size_t(groupRows * slot));
                g.counted.resize(size_t(groupRows));
                g.pickedCount.resize(size_t(groupRows));
            }
        } catch (const std::bad_alloc&) {
            return -4;
        }
        auto compute = [&](Group& g, int64_t g0) {
            const int64_t g1 = std::min(h, g0 + groupRows);
            tv::parallel_rows(threads, g0, g1, [&](int64_t y0, int64_t y1) {
                for (int64_t y = y0; y < y1; ++y) {
                    float* out = g.logs.data() + (y - g0) * w;
                    float* pick = g.picked.data() + (y - g0) * slot;
                    int32_t n = 0, m = 0;
                    int64_t next = (y * w + step - 1) / step * step;  // next sampled index
                    for (int64_t x = 0; x < w; ++x) {
                        const float lum = luminance(y, x);
                        if (y * w + x > next) next += step;
                        if (!(lum > 0.0f)) continue;
                        const float lg = static_cast<float>(std::log(static_cast<double>(lum)));
                        out[n++] = lg;
                        if (y * w + x == next) pick[m++] = lg;
                    }
                    g.counted[size_t(y - g0)] = n;
                    g.pickedCount[size_t(y - g0)] = m;
                }
            });
        };
        auto gather = [&](const Group& g, int64_t g0) {
            const int64_t g1 = std::min(h, g0 + groupRows);
            for (int64_t y = g0; y < g1; ++y) {
                const float* in = g.logs.data() + (y - g0) * w;
                const int32_t n = g.counted[size_t(y - g0)];
                for (int32_t i = 0; i < n; ++i) {
                    const float lg = in[i];
                    if (lg < acc.minimum) acc.minimum = lg;
                    if (lg > acc.maximum) acc.maximum = lg;
                    acc.sum += lg;
                }
                acc.count += n;
                const float* pick = g.picked.data() + (y - g0) * slot;
                const int32_t m = g.pickedCount[size_t(y - g0)];
                for (int32_t i = 0; i < m && samples.size() < 40000; ++i)
                    samples.push_back(pick[i]);
            }
        };
        compute(groups[0], 0);
        int current = 0;
        for (int64_t g0 = 0; g0 < h; g0 += groupRows, current ^= 1) {
            const int64_t next = g0 + groupRows;
            std::thread ahead;
            if (next < h) {
                try {
                    // Started clear of this thread's vector state, as every
                    // engine thread (wq_vector_state.h).
                    ahead = std::thread([&compute, &g = groups[current ^ 1], next] {
                        tv::clear_upper_vector_state();
                        compute(g, next);
                    });
                } catch (const std::system_error&) {
                    // no thread: the next group waits for this one
                }
            }
            gather(groups[current], g0);
            if (ahead.joinable())
                ahead.join();
            else if (next < h)
                compute(groups[current ^ 1], next);
        }
    }

    const float meanLog =
        acc.count > 0 ? static_cast<float>(acc.sum / static_cast<double>(acc.count)) : 0.0f;
    stats[0] = acc.minimum;
    stats[1] = acc.maximum;
    stats[2] = meanLog;
    stats[3] = meanLog;
    stats[4] = acc.maximum;
    if (acc.maximum > acc.minimum) {
        std::vector<int32_t> hist;
        try {
            hist.assign(65536, 0);
        } catch (const std::bad_alloc&) {
            return static_cast<int32_t>(h);
        }
        const float rangeLog = acc.maximum - acc.minimum;
        const float binScale = 65535.0f / rangeLog;
        for (float s : samples) {
            const float pos = (s - acc.minimum) * binScale;
            int64_t bin = pos >= 0.0f ? static_cast<int64_t>(pos) : 0;
            if (bin > 65535) bin = 65535;
            ++hist[static_cast<size_t>(bin)];
        }
        const float count = static_cast<float>(samples.size());
        auto quantile = [&](float p) {
            const int64_t t = static_cast<int64_t>(p * count);
            int64_t running = 0;
            int k = 65536;
            for (int i = 0; i < 65536; ++i) {
                running += hist[i];
                if (running > t) {
                    k = i;
                    break;
                }
            }
            const float kr = static_cast<float>(k) * rangeLog;
            return static_cast<float>(static_cast<double>(acc.minimum) +
                                      static_cast<double>(kr) / 65536.0);
        };
        stats[3] = quantile(0.5f);
        stats[4] = quantile(0.995f);
        stats[5] = quantile(0.33333334f);
    }
    return static_cast<int32_t>(h);
}

int32_t convert_hdr_to_ldr8(int32_t width, int32_t height, int32_t step, const uint8_t* rgbe,
                            uint8_t* out, float exposure) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!rgbe || !out || width < 0 || height < 1) return 0;
    float table[256];
    for (int e = 0; e < 256; ++e) table[e] = std::ldexp(1.0f, e - 136) * exposure;
    const int64_t w = width;
    auto tone = [](float c) {
        float v = static_cast<float>(256.0 * std::pow(static_cast<double>(c), 0.44999998807907104));
        if (!(v > 0.0f)) v = 0.0f;
        if (v > 255.0f) v = 255.0f;
        return v;
    };
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = rgbe + 4 * w * y;
        for (int64_t x = 0; x < w; ++x) {
            const int64_t i = y * w + x;
            const uint8_t e = row[3 * w + x];
            float c[3] = {0.0f, 0.0f, 0.0f};
            if (e != 0)
                for (int k = 0; k < 3; ++k) c[k] = tone(row[k * w + x] * table[e]);
            if (step == 3) {
                for (int k = 0; k < 3; ++k) out[3 * i + k] = static_cast<uint8_t>(c[k]);
            } else {
                const double grey = 0.2 * c[0] + 0.7 * c[1] + 0.1 * c[2];
                out[int64_t(step) * i] =
                    e == 0 ? 0 : static_cast<uint8_t>(grey > 255.0 ? 255.0 : grey);
            }
        }
    }
    return height;
}

int32_t hdr2cgbuf(int32_t width, int32_t height, uint8_t* rgbe, float* out) {
    if (!rgbe || !out) return -1;
    float mn = 0.0f, mx = 0.0f, mean = 0.0f;
    hdrMinMax(width, height, rgbe, &mn, &mx, &mean);
    if (!(mx > mn)) return -1;
    float table[256];
    exp_lut(table, 0);
    const float inv = 1.0f / (mx - mn);
    const int64_t w = width;
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = rgbe + 4 * w * y;
        for (int64_t x = 0; x < w; ++x) {
            float* o = out + 4 * (y * w + x);
            const uint8_t e = row[3 * w + x];
            for (int k = 0; k < 3; ++k) {
                float v = 0.0f;
                if (e != 0) {
                    v = (row[k * w + x] * table[e] - mn) * inv;
                    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                }
                o[k] = v;
            }
        }
    }
    return height;
}

}  // extern "C"

namespace tv {

bool encode_float_rows(int64_t width, int64_t height,
                       const std::function<bool(int64_t, FloatRow&)>& row, uint8_t* rgbe,
                       float emptyMinimum, float* minimum, float* maximum, float* mean) {
    const int64_t w = width;
    // The first pass encodes as if no channel held +inf and finds the
    // largest finite value of the picture over its three channels; only a
    // picture that does hold +inf takes the second, which encodes it as that
    // value in every channel: a sun that overflowed stays neutral at the
    // picture's brightest level, whatever colour its other highlights have.
    float peak = 0.0f;
    bool infinite = false;
    const auto pass = [&](bool second) {
        // A picture without a finite positive value has no level of its
        // own: +inf reads as 1.0 there.
        const float standIn = peak > 0.0f ? peak : 1.0f;
        FloatStats st{emptyMinimum};
        FloatRow r;
        for (int64_t y = 0; y < height; ++y) {
            if (!row(y, r)) return false;
            uint8_t* out = rgbe + 4 * w * y;
            for (int64_t x = 0; x < w; ++x) {
                float c[3] = {r.red[x * r.step], r.green[x * r.step], r.blue[x * r.step]};
                for (int k = 0; k < 3; ++k) {
                    if (c[k] == std::numeric_limits<float>::infinity()) {
                        infinite = true;
                        if (second) c[k] = standIn;
                    } else if (!second && c[k] > peak) {
                        peak = c[k];
                    }
                }
                encode_pixel(c[0], c[1], c[2], out + x, out + w + x, out + 2 * w + x,
                             out + 3 * w + x);
                st.add(c[0], c[1], c[2]);
            }
        }
        if (minimum) *minimum = st.minimum * 256.0f;
        if (maximum) *maximum = st.maximum * 256.0f;
        if (mean && w > 0 && height > 0)
            *mean = static_cast<float>(st.sum / (static_cast<double>(w) * height)) * 256.0f;
        return true;
    };
    if (!pass(false)) return false;
    return !infinite || pass(true);
}

}  // namespace tv
