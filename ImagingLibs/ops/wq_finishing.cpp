#include "wq_finishing.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "wq_bands.h"
#include "wq_colormodel.h"
#include "wq_memory.h"
#include "wq_resample.h"
#include "wq_vector_state.h"

namespace {

constexpr int32_t kMaxBands = 256;
constexpr float kInv255 = 0.003921569f;

bool bad_layout(int32_t width, int32_t spp, int32_t rowLength) {
    return width < 1 || spp < 1 || int64_t(rowLength) < int64_t(width) * spp;
}

struct Channels {
    int64_t r, g, b;
};

Channels channels(int32_t spp, int32_t blueFirst) {
    const int64_t last = spp - 1;
    return blueFirst ? Channels{last, last / 2, 0} : Channels{0, last / 2, last};
}

// Scratch for a full-size map. Huge pages are asked for where the system
// gives them only on request: filling 4 KiB pages costs a page fault each,
// which dominates a pass over tens of megabytes.
std::unique_ptr<uint8_t[]> big_bytes(int64_t size) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size_t(size)]);
    // Below 32 MiB the C library may hand back memory it keeps mapped.
    if (p) tv::advise_huge_pages(p.get(), size_t(size), size_t(32) << 20);
    return p;
}

inline uint8_t unit_byte(float v) {
    const float p = v * 255.0f;
    return p > 0.0f ? (p < 255.0f ? uint8_t(p) : 255) : 0;
}

template <class Sample>
void map_rows(int64_t w, int64_t rows, int32_t spp, int32_t blueFirst, int64_t rowLength,
              const Sample* image, uint8_t* map, float scale,
              int32_t (*convert)(const float*, float*)) {
    const Channels ch = channels(spp, blueFirst);
    for (int64_t y = 0; y < rows; ++y) {
        const Sample* row = image + y * rowLength;
        uint8_t* out = map + y * 3 * w;
        for (int64_t x = 0; x < w; ++x) {
            const Sample* px = row + x * spp;
            const float rgb[3] = {float(px[ch.r]) * scale, float(px[ch.g]) * scale,
                                  float(px[ch.b]) * scale};
            float m[3];
            convert(rgb, m);
            out[3 * x] = unit_byte(m[0]);
            out[3 * x + 1] = unit_byte(m[1]);
            out[3 * x + 2] = unit_byte(m[2]);
        }
    }
}

int32_t map_band(int32_t width, int32_t rows, int32_t spp, int32_t blueFirst, int32_t rowLength,
                 int32_t bits, const void* image, uint8_t* map,
                 int32_t (*convert)(const float*, float*)) {
    if (!image || !map || bad_layout(width, spp, rowLength)) return -1;
    if ((bits != 8 && bits != 16) || rows < 1) return 0;
    if (bits == 16)
        map_rows(width, rows, spp, blueFirst, rowLength, static_cast<const uint16_t*>(image), map,
                 1.0f / 65535.0f, convert);
    else
        map_rows(width, rows, spp, blueFirst, rowLength, static_cast<const uint8_t*>(image), map,
                 1.0f / 255.0f, convert);
    return rows;
}

// Computes the band's rows from the record and runs the conversion on them.
void map_band_record(MapBandRecord* a, int32_t (*convert)(const float*, float*)) {
    const int64_t per = a->height / a->bandCount;
    const int64_t first = per * a->band;
    const int64_t end = a->band == a->bandCount - 1 ? a->height : first + per;
    const int64_t bytesPerSample = a->bits / 8;
    const auto* image =
        static_cast<const uint8_t*>(a->image) + first * a->rowLength * bytesPerSample;
    a->result = map_band(a->width, int32_t(end - first), a->samplesPerPixel, a->blueFirst,
                         a->rowLength, a->bits, image, a->map + first * 3 * a->width, convert);
}

int32_t map_driver(int32_t threads, int32_t width, int32_t height, int32_t spp, int32_t blueFirst,
                   int32_t rowLength, int32_t bits, const void* image, uint8_t* map,
                   void* (*entry)(void*)) {
    if (!image || !map || bad_layout(width, spp, rowLength)) return -1;
    if ((bits != 8 && bits != 16) || height < 1) return 0;
    const int32_t n = threads < 2 ? 1 : (threads > kMaxBands ? kMaxBands : threads);
    std::vector<MapBandRecord> records;
    try {
        records.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int32_t i = 0; i < n; ++i)
        records[size_t(i)] = {width, height, spp, blueFirst, rowLength, bits, image, map, i, n, 0};
    tv::ops::run_bands(n, entry, records.data(), sizeof(MapBandRecord));
    return records.back().result;
}

// A byte of the blur: the weighted sum over the weights that fell inside
// the plane, truncated into 0..255.
inline uint8_t blur_byte(float acc, float wsum) {
    if (!(wsum > 0.0f)) return 0;
    const float q = acc / wsum;
    return q > 0.0f ? (q < 255.0f ? uint8_t(q) : 255) : 0;
}

// blur_byte over a row whose pixels share wsum, written without branches so
// the loop vectorizes: the same truncation of the same quotient.
template <class Out>
void blur_bytes(const float* __restrict acc, float wsum, int64_t from, int64_t to,
                Out* __restrict out) {
    if (!(wsum > 0.0f)) {
        for (int64_t x = from; x < to; ++x) out[x] = Out(0);
        return;
    }
    for (int64_t x = from; x < to; ++x) {
        const float q = acc[x] / wsum;
        const float c = q > 0.0f ? (q < 255.0f ? q : 255.0f) : 0.0f;
        out[x] = Out(int32_t(c));
    }
}

// The lightness of a band's map blurred exactly as wq_downtower blurs a
// plane of it (Gaussian of standard deviation radius / 2, a horizontal pass
// truncated to bytes, then a vertical pass, taps outside the band's buffer
// dropped and the weights that remain summed in tap order), but a row at a
// time: horizontally blurred rows live in a ring of 2 x radius + 1 rows, so
// a band never allocates (and faults in) full-size planes, and the vertical
// pass runs along rows instead of down columns.
class LightnessBlur {
  public:
    bool init(int32_t radius, int32_t width, int32_t rows, const uint8_t* hsl) {
        r_ = radius;
        w_ = width;
        h_ = rows;
        hsl_ = hsl;
        try {
            out_.resize(size_t(w_));
            if (r_ <= 0) return true;
            const int64_t longer = w_ > h_ ? w_ : h_;
            // Taps farther than the buffer's longer side never fall inside it.
            reach_ = r_ < longer - 1 ? r_ : longer - 1;
            kernel_.resize(size_t(2 * reach_ + 1));
            const double inv = 1.0 / double(r_);
            for (int64_t d = -reach_; d <= reach_; ++d) {
                const double t = double(d) * inv;
                const double t2 = t * t;
                kernel_[size_t(d + reach_)] = float(std::exp(-2.0 * t2));
            }
            // Interior pixels see every tap (only possible when reach == radius).
            interiorSum_ = 0.0f;
            for (float k : kernel_) interiorSum_ += k;
            ringRows_ = 2 * r_ + 1 < h_ ? 2 * r_ + 1 : h_;
            ring_.resize(size_t(ringRows_ * w_));
            light_.resize(size_t(w_));
            acc_.resize(size_t(w_));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // The blurred lightness of buffer row y; rows are asked in increasing
    // order.
    const uint8_t* row(int64_t y) {
        uint8_t* __restrict out = out_.data();
        if (r_ <= 0) {
            const uint8_t* m = hsl_ + y * 3 * w_ + 2;
            for (int64_t x = 0; x < w_; ++x) out[x] = m[3 * x];
            return out;
        }
        const int64_t first = y - r_ < 0 ? 0 : y - r_;
        const int64_t last = y + r_ > h_ - 1 ? h_ - 1 : y + r_;
        if (next_ < first) next_ = first;
        for (; next_ <= last; ++next_) horizontal(next_, ring_.data() + (next_ % ringRows_) * w_);
        // Every pixel of the row sums its taps in the same order, so the
        // loops run along the row.
        float* __restrict acc = acc_.data();
        for (int64_t x = 0; x < w_; ++x) acc[x] = 0.0f;
        float wsum = 0.0f;
        for (int64_t p = first; p <= last; ++p) {
            const float wk = kernel_[size_t(p - y + reach_)];
            const float* __restrict in = ring_.data() + (p % ringRows_) * w_;
            for (int64_t x = 0; x < w_; ++x) acc[x] += wk * in[x];
            wsum += wk;
        }
        blur_bytes(acc, wsum, 0, w_, out);
        return out;
    }

  private:
    // One horizontally blurred row, its bytes kept as floats (exact) for the
    // vertical pass.
    void horizontal(int64_t y, float* __restrict out) {
        float* __restrict li = light_.data();
        const uint8_t* m = hsl_ + y * 3 * w_ + 2;
        for (int64_t x = 0; x < w_; ++x) li[x] = float(m[3 * x]);
        const float* k = kernel_.data();
        // Interior pixels, j - r >= 0 and j + r < w, see every tap.
        const int64_t from = r_, to = w_ - r_;
        if (to > from) {
            float* __restrict acc = acc_.data();
            for (int64_t j = from; j < to; ++j) acc[j] = 0.0f;
            for (int64_t t = 0; t <= 2 * r_; ++t) {
                const float kt = k[t];
                const float* __restrict src = li + t - r_;
                for (int64_t j = from; j < to; ++j) acc[j] += kt * src[j];
            }
            blur_bytes(acc, interiorSum_, from, to, out);
        }
        for (int64_t j = 0; j < w_; ++j) {
            if (j == from && to > from) j = to;
            if (j >= w_) break;
            const int64_t first = j - r_ < 0 ? 0 : j - r_;
            const int64_t last = j + r_ > w_ - 1 ? w_ - 1 : j + r_;
            float acc = 0.0f, wsum = 0.0f;
            for (int64_t p = first; p <= last; ++p) {
                const float wk = k[p - j + reach_];
                acc += wk * li[p];
                wsum += wk;
            }
            out[j] = float(blur_byte(acc, wsum));
        }
    }

    int64_t r_ = 0, reach_ = 0, w_ = 0, h_ = 0, ringRows_ = 0, next_ = 0;
    const uint8_t* hsl_ = nullptr;
    std::vector<float> kernel_, acc_, ring_, light_;
    float interiorSum_ = 0.0f;
    std::vector<uint8_t> out_;
};

template <class Sample>
void finish_rows(const PostAdjRecord& a, const uint8_t* map, LightnessBlur* blurred,
                 const Sample* table, float maxv) {
    const float* sharp = a.sharpening;
    const bool sharpen = sharp[0] > 0.0f && blurred;
    const float amount = sharp[0];
    const float threshold = std::trunc(sharp[2]);
    const Channels ch = channels(a.samplesPerPixel, a.blueFirst);
    const int64_t w = a.width;
    for (int64_t y = a.firstRow; y < a.endRow; ++y) {
        Sample* row = static_cast<Sample*>(a.image) + y * a.rowLength;
        const uint8_t* hsl = map + y * 3 * w;
        const uint8_t* blur = sharpen ? blurred->row(y) : nullptr;
        for (int64_t x = 0; x < w; ++x) {
            Sample* px = row + x * a.samplesPerPixel;
            uint32_t code[3] = {px[ch.r], px[ch.g], px[ch.b]};
            if (sharpen) {
                const int32_t d = int32_t(hsl[3 * x + 2]) - int32_t(blur[x]);
                if (float(d < 0 ? -d : d) > threshold) {
                    float l = float(d) * amount + float(blur[x]);
                    l = l > 0.0f ? (l < 255.0f ? l : 255.0f) : 0.0f;
                    const float in[3] = {float(hsl[3 * x]) * kInv255,
                                         float(hsl[3 * x + 1]) * kInv255, l / 255.0f};
                    float rgb[3];
                    hsl2rgb_norm(in, rgb);
                    for (int c = 0; c < 3; ++c) {
                        const float v = rgb[c] * maxv;
                        code[c] = v > 0.0f ? uint32_t(v < maxv ? v : maxv) : 0u;
                    }
                }
            }
            px[ch.r] = table[code[0]];
            px[ch.g] = table[code[1]];
            px[ch.b] = table[code[2]];
        }
    }
}

}  // namespace

extern "C" {

int32_t get_hsl_orig(int32_t width, int32_t rows, int32_t spp, int32_t blueFirst, int32_t rowLength,
                     int32_t bits, const void* image, uint8_t* hsl) {
    return map_band(width, rows, spp, blueFirst, rowLength, bits, image, hsl, rgb2hsl_norm);
}

int32_t get_hsv_orig(int32_t width, int32_t rows, int32_t spp, int32_t blueFirst, int32_t rowLength,
                     int32_t bits, const void* image, uint8_t* hsv) {
    return map_band(width, rows, spp, blueFirst, rowLength, bits, image, hsv, rgb2hsv_norm);
}

void* get_hsl_threaded(void* record) {
    map_band_record(static_cast<MapBandRecord*>(record), rgb2hsl_norm);
    return nullptr;
}

void* get_hsv_threaded(void* record) {
    map_band_record(static_cast<MapBandRecord*>(record), rgb2hsv_norm);
    return nullptr;
}

int32_t get_hsl(int32_t threads, int32_t width, int32_t height, int32_t spp, int32_t blueFirst,
                int32_t rowLength, int32_t bits, const void* image, uint8_t* hsl) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    return map_driver(threads, width, height, spp, blueFirst, rowLength, bits, image, hsl,
                      get_hsl_threaded);
}

int32_t get_hsv(int32_t threads, int32_t width, int32_t height, int32_t spp, int32_t blueFirst,
                int32_t rowLength, int32_t bits, const void* image, uint8_t* hsv) {
    return map_driver(threads, width, height, spp, blueFirst, rowLength, bits, image, hsv,
                      get_hsv_threaded);
}

int32_t post_adj_orig(int32_t width, int32_t bufferRows, int32_t firstRow, int32_t endRow,
                      int32_t spp, int32_t blueFirst, int32_t rowLength, int32_t bits,
                      const uint16_t* toneCurve, const float* sharpening, const uint8_t* hsl,
                      void* image) {
    if (!toneCurve || !sharpening || !image || bad_layout(width, spp, rowLength)) return -1;
    if (firstRow >= endRow) return firstRow;
    if (firstRow < 0 || endRow > bufferRows) return -1;
    const float amount = sharpening[0];
    const double radius = sharpening[1];
    if (amount > 0.0f && !(radius >= 0.0 && radius <= 1e9)) return -1;
    if (bits != 8 && bits != 16) return hsl ? 0 : firstRow;

    const int64_t plane = int64_t(width) * bufferRows;
    // The map of the whole buffer, not only the processed rows: the blur
    // reads the overlap rows too. (post_adj makes the map itself when it
    // runs several bands, so these rows are never a neighbour's output.)
    std::unique_ptr<uint8_t[]> ownMap;
    if (!hsl) {
        ownMap = big_bytes(plane * 3);
        if (!ownMap) return -4;
        get_hsl_orig(width, bufferRows, spp, blueFirst, rowLength, bits, image, ownMap.get());
        hsl = ownMap.get();
    }
    const PostAdjRecord a{width, bufferRows, firstRow,   endRow, spp,   blueFirst, rowLength,
                          bits,  toneCurve,  sharpening, hsl,    image, 0};
    std::unique_ptr<LightnessBlur> blur;
    if (amount > 0.0f) {
        blur.reset(new (std::nothrow) LightnessBlur);
        if (!blur || !blur->init(int32_t(std::trunc(2.0 * radius)), width, bufferRows, hsl))
            return -4;
    }
    if (bits == 16) {
        finish_rows<uint16_t>(a, hsl, blur.get(), toneCurve, 65535.0f);
    } else {
        uint8_t table[256];
        for (int k = 0; k < 256; ++k) table[k] = uint8_t(toneCurve[256 * k] >> 8);
        finish_rows<uint8_t>(a, hsl, blur.get(), table, 255.0f);
    }
    return endRow;
}

void* post_adj_threaded(void* record) {
    auto* a = static_cast<PostAdjRecord*>(record);
    a->result = post_adj_orig(a->width, a->bufferRows, a->firstRow, a->endRow, a->samplesPerPixel,
                              a->blueFirst, a->rowLength, a->bits, a->toneCurve, a->sharpening,
                              a->hsl, a->image);
    return nullptr;
}

int32_t post_adj(int32_t threads, int32_t width, int32_t height, int32_t spp, int32_t blueFirst,
                 int32_t rowLength, int32_t bits, const uint16_t* toneCurve,
                 const float* sharpening, const uint8_t* hsl, void* image) {
    if (!toneCurve || !sharpening || !image || bad_layout(width, spp, rowLength)) return -1;
    const float amount = sharpening[0];
    const double radius = sharpening[1];
    if (amount > 0.0f && !(radius >= 0.0 && radius <= 1e9)) return -1;
    if ((bits != 8 && bits != 16) || height < 1) return 0;

    int32_t n = threads > kMaxBands ? kMaxBands : threads;
    if (n < 2 || height / n < 3) n = 1;
    const int64_t per = height / n;
    // Rows of overlap give every processed row its whole blur neighbourhood.
    // They also set each band's rows within its buffer, and so the result,
    // with sharpening off too; only then can the radius be unusable (not
    // finite, or so negative that no row overlaps), and nothing reads a
    // neighbour.
    int64_t overlap = 0;
    if (radius >= -1e9 && radius <= 1e9)
        overlap = std::max<int64_t>(0, int64_t(std::trunc(radius * 2.0)) + 1);
    if (overlap > height) overlap = height;
    std::vector<PostAdjRecord> records;
    try {
        records.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // Bands read their neighbours' overlap rows, which those neighbours
    // overwrite: with several bands the map must come from the untouched
    // image before any band starts.
    std::unique_ptr<uint8_t[]> ownMap;
    if (!hsl && n > 1) {
        ownMap = big_bytes(int64_t(width) * height * 3);
        if (!ownMap) return -4;
        get_hsl(n, width, height, spp, blueFirst, rowLength, bits, image, ownMap.get());
        hsl = ownMap.get();
    }
    const int64_t bytesPerRow = int64_t(rowLength) * (bits / 8);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t first = per * i, end = i == n - 1 ? height : first + per;
        // The buffer stops at the image's edges.
        const int64_t bufStart = first - overlap > 0 ? first - overlap : 0;
        const int64_t bufEnd = end + overlap < height ? end + overlap : height;
        records[size_t(i)] = {width,
                              int32_t(bufEnd - bufStart),
                              int32_t(first - bufStart),
                              int32_t(end - bufStart),
                              spp,
                              blueFirst,
                              rowLength,
                              bits,
                              toneCurve,
                              sharpening,
                              hsl ? hsl + bufStart * 3 * width : nullptr,
                              static_cast<uint8_t*>(image) + bufStart * bytesPerRow,
                              0};
    }
    tv::ops::run_bands(n, post_adj_threaded, records.data(), sizeof(PostAdjRecord));
    // A band that failed left its rows untouched: report it even when a later
    // band succeeded.
    for (const PostAdjRecord& r : records)
        if (r.result < 0) return r.result;
    return records.back().result;
}

}  // extern "C"
