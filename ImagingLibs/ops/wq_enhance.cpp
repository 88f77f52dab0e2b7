// Enhancement, exposure and levels of RGB photographs.
#include "wq_enhance.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wq_colormodel.h"
#include "wq_lab.h"
#include "wq_vector_state.h"

namespace {

bool valid_bits(int32_t bits) {
    return bits == 8 || bits == 16;
}

// Keeps the hue of an over-range colour: half of a channel's excess goes to
// each of the other two, channel by channel in the order red, green, blue.
void spill(float& r, float& g, float& b, float m) {
    // Red's excess goes to green and blue uncapped, because both are still to be tested. With m =
    // 255, (305, 250, 100) becomes (255, 275, 125) here.
    if (r > m) {
        const float e = (r - m) * 0.5f;
        g += e;
        b += e;
        r = m;
    } else if (r < 0.0f) {
        r = 0.0f;
    }
    if (g > m) {
        const float e = (g - m) * 0.5f;
        // Red has already been tested, so its share is capped at once, while blue is checked next.
        // The example continues from (255, 275, 125) to (255, 255, 135).
        r = std::fmin(m, r + e);
        b += e;
        g = m;
    } else if (g < 0.0f) {
        g = 0.0f;
    }
    if (b > m) {
        const float e = (b - m) * 0.5f;
        r = std::fmin(m, r + e);
        g = std::fmin(m, g + e);
        b = m;
    } else if (b < 0.0f) {
        b = 0.0f;
    }
}

// Float to code with the limits taken in float, so that a NaN or an
// out-of-range value never reaches the integer conversion.
inline int32_t to_code(float v, float m) {
    // Truncates rather than rounds; a caller that wants rounding adds 0.5 first, as the
    // enhancement tile does. The negated test sends NaN to 0.
    if (!(v >= 0.0f)) return 0;
    if (v > m) v = m;
    return int32_t(v);
}

// The index counts samples, not bytes or pixels.
inline int32_t read_sample(const void* base, int32_t bits, int64_t index) {
    return bits == 8 ? int32_t(static_cast<const uint8_t*>(base)[index])
                     : int32_t(static_cast<const uint16_t*>(base)[index]);
}

// Expects v to be within the range of the depth already; the casts would keep only the low bits.
inline void write_sample(void* base, int32_t bits, int64_t index, int32_t v) {
    if (bits == 8)
        static_cast<uint8_t*>(base)[index] = uint8_t(v);
    else
        static_cast<uint16_t*>(base)[index] = uint16_t(v);
}

// Argument block for one enhancement run. The entry function leaves `slice` zeroed and hands the
// block with its size to DivideWork; the worker takes its rows from `slice`. `curve` points into a
// vector local to the entry, so all rows must be finished before that function returns.
struct EnhanceArgs {
    WorkSlice slice;
    int32_t width;
    int32_t bits;
    void* pixels;
    const float* curve;
};

// Argument block of adjustImageExposure, used only with more than one thread. Row lengths count
// samples, so they can include padding after the pixels. `table` is borrowed from the entry
// function.
struct ExposureArgs {
    WorkSlice slice;
    int32_t width;
    int32_t inBlueFirst;
    int32_t outBlueFirst;
    int32_t inRowLength;
    float gain;
    int32_t outRowLength;
    int32_t inBits;
    int32_t outBits;
    const float* table;
    const void* in;
    void* out;
};

// As ExposureArgs, but the table holds integer codes on the input scale; tableSize also tells the
// tile the highest code.
struct LevelsArgs {
    WorkSlice slice;
    int32_t width;
    int32_t inBlueFirst;
    int32_t outBlueFirst;
    int32_t inRowLength;
    float saturationPercent;
    int32_t outRowLength;
    int32_t inBits;
    int32_t outBits;
    const int32_t* table;
    int32_t tableSize;
    const void* in;
    void* out;
};

// For gammas, which are used as divisors: zero, negative, infinite and NaN values are refused.
bool finite_positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

}  // namespace

extern "C" {

// Reworks rows firstRow up to but not including endRow in place, changing only the lightness in
// Lab. Rows are packed without padding, and separate row ranges touch separate pixels.
void enhanceRawConvertedImage_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t bits,
                                   void* pixels, const float* curve) {
    // Codes are divided by 256 or 65536 and multiplied by the same number afterwards, so a colour
    // that comes back unchanged returns to its own code; m is the highest code that may be stored.
    const float n = bits == 8 ? 256.0f : 65536.0f;
    const float m = n - 1.0f;
    const int64_t row = int64_t(width) * 3;
    for (int32_t y = firstRow; y < endRow; ++y) {
        for (int64_t i = y * row, e = i + row; i < e; i += 3) {
            float rgb[3] = {float(read_sample(pixels, bits, i)) / n,
                            float(read_sample(pixels, bits, i + 1)) / n,
                            float(read_sample(pixels, bits, i + 2)) / n};
            float lab[3];
            rgb2Lab(1, rgb, nullptr, nullptr, lab);
            // The limits keep a lightness a hair outside 0..100 inside the
            // curve.
            double kd = double(lab[0]) / 100.0 * 65535.0;
            // The negated test also turns NaN into 0, so the index stays within the 65536 curve
            // entries. A lightness of 50 gives 32767.5 and reads entry 32767.
            if (!(kd >= 0.0)) kd = 0.0;
            if (kd > 65535.0) kd = 65535.0;
            lab[0] = 100.0f * curve[int32_t(kd)];
            Lab2rgb(1, lab, rgb, 0, nullptr, nullptr);
            float r = rgb[0] * n, g = rgb[1] * n, b = rgb[2] * n;
            // Must come before the rounding: it brings the channels into 0..m with the excess
            // shared out, and to_code then cuts the half added to a full channel, 255.5 becoming
            // 255.
            spill(r, g, b, m);
            write_sample(pixels, bits, i, to_code(r + 0.5f, m));
            write_sample(pixels, bits, i + 1, to_code(g + 0.5f, m));
            write_sample(pixels, bits, i + 2, to_code(b + 0.5f, m));
        }
    }
}

// Adapts the tile function to the void* signature that DivideWork takes; results go straight to
// the pixels, so there is nothing to return.
void* enhanceRawConvertedImage_tile_threaded(void* p) {
    const EnhanceArgs* a = static_cast<const EnhanceArgs*>(p);
    enhanceRawConvertedImage_tile(a->slice.firstRow, a->slice.endRow, a->width, a->bits, a->pixels,
                                  a->curve);
    return nullptr;
}

// Builds a lightness curve from `strength` and applies it to packed RGB in place. A strength of 1
// leaves lightness as it is, larger values brighten and values between 0 and 1 darken. Success
// returns 3 * width, unlike the other two entries, which return the height; -1 marks bad
// arguments, -2 an unsupported depth and -4 lack of memory.
int32_t enhanceRawConvertedImage(int32_t threads, int32_t width, int32_t height, int32_t bits,
                                 void* pixels, float /*reserved*/, float strength) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (pixels == nullptr) return -1;
    if (width <= 0 || height <= 0) return -1;
    if (!valid_bits(bits)) return -2;
    std::vector<float> curve;
    try {
        curve.resize(65536);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int32_t i = 0; i < 65536; ++i) {
        const float x = float(i) / 65535.0f;
        // The divisor e grows linearly from 1 at black to `strength` at 0.7 and stays there, so
        // deep shadows change less and the curve has no jump. With strength 2, x = 0.35 gives e =
        // 1.5 and 0.35^(1/1.5), about 0.497.
        const double e = x >= 0.7f ? double(strength) : double(strength - 1.0f) * x / 0.7 + 1.0;
        curve[size_t(i)] = float(std::pow(double(x), 1.0 / e));
    }
    EnhanceArgs args{};
    args.width = width;
    args.bits = bits;
    args.pixels = pixels;
    args.curve = curve.data();
    // The calling code may pass zero or a negative thread count; it is raised to 1 here, and even
    // a single thread goes through DivideWork.
    DivideWork(0, height, threads < 1 ? 1 : threads, enhanceRawConvertedImage_tile_threaded, &args,
               sizeof args);
    return 3 * width;
}

// Maps input codes through the table to 0..1, scales the Lab lightness and writes codes of the
// output depth, so depth and channel order may differ between input and output.
void adjustImageExposure_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t inBlueFirst,
                              int32_t outBlueFirst, int32_t inRowLength, float gain,
                              int32_t outRowLength, int32_t inBits, int32_t outBits,
                              const float* table, const void* in, void* out) {
    const float m = outBits == 8 ? 255.0f : 65535.0f;
    // Red sits at offset 0 or 2 and blue at the opposite one; green stays at 1 in both orders.
    const int ir = inBlueFirst ? 2 : 0, ib = 2 - ir;
    const int orr = outBlueFirst ? 2 : 0, ob = 2 - orr;
    for (int32_t y = firstRow; y < endRow; ++y) {
        // Widened to 64 bits before multiplying, since row times row length can exceed 32 bits in
        // large images.
        const int64_t ii = int64_t(y) * inRowLength, oi = int64_t(y) * outRowLength;
        for (int64_t x = 0; x < width; ++x) {
            const int64_t s = ii + 3 * x, d = oi + 3 * x;
            float rgb[3] = {table[read_sample(in, inBits, s + ir)],
                            table[read_sample(in, inBits, s + 1)],
                            table[read_sample(in, inBits, s + ib)]};
            float lab[3];
            rgb2Lab(1, rgb, nullptr, nullptr, lab);
            // The gain acts on lightness, not on linear light: at +1 EV a lightness of 30 becomes
            // 60, and 60 is capped at 100. The two colour components stay as they were.
            lab[0] = std::fmin(100.0f, float(lab[0] * gain));
            Lab2rgb(1, lab, rgb, 0, nullptr, nullptr);
            float r = rgb[0] * m, g = rgb[1] * m, b = rgb[2] * m;
            spill(r, g, b, m);
            // No half is added here, so 254.9 is stored as 254.
            write_sample(out, outBits, d + orr, to_code(r, m));
            write_sample(out, outBits, d + 1, to_code(g, m));
            write_sample(out, outBits, d + ob, to_code(b, m));
        }
    }
}

// Unpacks the argument block for adjustImageExposure_tile; only `slice` decides which rows this
// call handles.
void* adjustImageExposure_tile_threaded(void* p) {
    const ExposureArgs* a = static_cast<const ExposureArgs*>(p);
    adjustImageExposure_tile(a->slice.firstRow, a->slice.endRow, a->width, a->inBlueFirst,
                             a->outBlueFirst, a->inRowLength, a->gain, a->outRowLength, a->inBits,
                             a->outBits, a->table, a->in, a->out);
    return nullptr;
}

// Checks the arguments, turns gamma into a lookup table with one entry per input code and runs the
// tile over all rows. Success returns the height; the error codes are those of
// enhanceRawConvertedImage.
int32_t adjustImageExposure(int32_t threads, int32_t width, int32_t height, int32_t inBlueFirst,
                            int32_t outBlueFirst, int32_t inRowLength, float exposureEV,
                            float gamma, int32_t outRowLength, int32_t inBits, int32_t outBits,
                            const void* in, void* out) {
    if (in == nullptr || out == nullptr) return -1;
    if (width <= 0 || height <= 0) return -1;
    // Row lengths count samples, so a row needs at least 3 * width. The product is formed in 64
    // bits because a large width would overflow 32.
    if (int64_t(inRowLength) < 3 * int64_t(width) || int64_t(outRowLength) < 3 * int64_t(width))
        return -1;
    if (!std::isfinite(exposureEV) || !finite_positive(gamma)) return -1;
    if (!valid_bits(inBits) || !valid_bits(outBits)) return -2;

    const float gain = float(std::exp2(double(exposureEV)));
    const int32_t count = inBits == 8 ? 256 : 65536;
    std::vector<float> table;
    try {
        table.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // The reciprocal is taken in float and only then widened, which fixes its rounding. With gamma
    // 2, the 8-bit code 64 gives (64 / 256)^0.5 = 0.5. Dividing by the count keeps the base of the
    // power below 1.
    const double invGamma = double(1.0f / gamma);
    for (int32_t i = 0; i < count; ++i)
        table[size_t(i)] = std::fmin(1.0f, float(std::pow(double(i) / double(count), invGamma)));

    // One thread or fewer runs in the calling thread, without an argument block or DivideWork.
    if (threads <= 1) {
        adjustImageExposure_tile(0, height, width, inBlueFirst, outBlueFirst, inRowLength, gain,
                                 outRowLength, inBits, outBits, table.data(), in, out);
        return height;
    }
    ExposureArgs args{};
    args.width = width;
    args.inBlueFirst = inBlueFirst;
    args.outBlueFirst = outBlueFirst;
    args.inRowLength = inRowLength;
    args.gain = gain;
    args.outRowLength = outRowLength;
    args.inBits = inBits;
    args.outBits = outBits;
    args.table = table.data();
    args.in = in;
    args.out = out;
    // `args` and `table` belong to this call, so the workers' rows must be complete when
    // DivideWork returns.
    DivideWork(0, height, threads, adjustImageExposure_tile_threaded, &args, sizeof args);
    return height;
}

// Sends each channel through the level table and, if requested, changes the saturation in HSL
// before storing the codes.
void adjustImageLevels_tile(int32_t firstRow, int32_t endRow, int32_t width, int32_t inBlueFirst,
                            int32_t outBlueFirst, int32_t inRowLength, float saturationPercent,
                            int32_t outRowLength, int32_t inBits, int32_t outBits,
                            const int32_t* table, int32_t tableSize, const void* in, void* out) {
    const int32_t top = tableSize - 1;
    const float ftop = float(top);
    // At exactly 100 the HSL round trip is skipped, so the table entries are not altered by its
    // rounding.
    const bool saturate = saturationPercent != 100.0f;
    // Going from 16 to 8 bits drops the low byte: 65535 becomes 255.
    const int shift = (outBits == 8 && inBits == 16) ? 8 : 0;
    const int ir = inBlueFirst ? 2 : 0, ib = 2 - ir;
    const int orr = outBlueFirst ? 2 : 0, ob = 2 - orr;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const int64_t ii = int64_t(y) * inRowLength, oi = int64_t(y) * outRowLength;
        for (int64_t x = 0; x < width; ++x) {
            const int64_t s = ii + 3 * x, d = oi + 3 * x;
            int32_t v[3] = {table[read_sample(in, inBits, s + ir)],
                            table[read_sample(in, inBits, s + 1)],
                            table[read_sample(in, inBits, s + ib)]};
            if (saturate) {
                const float r = float(v[0]) / ftop, g = float(v[1]) / ftop, b = float(v[2]) / ftop;
                const float mx = std::fmax(r, std::fmax(g, b));
                const float mn = std::fmin(r, std::fmin(g, b));
                const float l = (mx + mn) * 0.5f;
                const float dd = mx - mn;
                float h = 0.0f, sat = 0.0f;
                if (dd != 0.0f) {
                    // Same split at 0.5 as in rgb2hsl_norm, with the small addition only in the
                    // upper half. Greys skip the block, which avoids dividing by zero.
                    sat = l < 0.5f ? float(double(dd) / (double(mx) + double(mn)))
                                   : float(double(dd) / (2.0 - mx - mn + 0.00001));
                    if (r == mx)
                        h = (g - b) / dd;
                    else if (g == mx)
                        h = (b - r) / dd + 2.0f;
                    else
                        h = (r - g) / dd + 4.0f;
                    h /= 6.0f;
                    if (h < 0.0f) h += 1.0f;
                    if (h > 1.0f) h -= 1.0f;
                }
                // The scaled saturation is not limited to 1. At lightness 0.5, a saturation of 1.2
                // gives channel levels 1.1 and -0.1, which to_code then brings back to the top
                // code and 0. At 0 percent the colour becomes a grey of its own lightness.
                const float hsl[3] = {h, float(double(sat) * saturationPercent * 0.01), l};
                float rgb[3];
                hsl2rgb(hsl, rgb, ftop);
                for (int c = 0; c < 3; ++c) v[c] = to_code(rgb[c], ftop);
            }
            write_sample(out, outBits, d + orr, v[0] >> shift);
            write_sample(out, outBits, d + 1, v[1] >> shift);
            write_sample(out, outBits, d + ob, v[2] >> shift);
        }
    }
}

void* adjustImageLevels_tile_threaded(void* p) {
    const LevelsArgs* a = static_cast<const LevelsArgs*>(p);
    adjustImageLevels_tile(a->slice.firstRow, a->slice.endRow, a->width, a->inBlueFirst,
                           a->outBlueFirst, a->inRowLength, a->saturationPercent, a->outRowLength,
                           a->inBits, a->outBits, a->table, a->tableSize, a->in, a->out);
    return nullptr;
}

// Folds input gamma, black and white points and output gamma into one table per input code, so the
// tile does only lookups and the optional saturation step. Returns the height on success, with the
// error codes of the other entries.
int32_t adjustImageLevels(int32_t threads, int32_t width, int32_t height, int32_t inBlueFirst,
                          int32_t outBlueFirst, int32_t inRowLength, float inputGamma,
                          float blackPercent, float whitePercent, float outputGamma,
                          float saturationPercent, int32_t outRowLength, int32_t inBits,
                          int32_t outBits, const void* in, void* out) {
    if (in == nullptr || out == nullptr) return -1;
    if (width <= 0 || height <= 0) return -1;
    if (int64_t(inRowLength) < 3 * int64_t(width) || int64_t(outRowLength) < 3 * int64_t(width))
        return -1;
    if (!finite_positive(inputGamma) || !finite_positive(outputGamma) ||
        !std::isfinite(blackPercent) || !std::isfinite(whitePercent) ||
        !std::isfinite(saturationPercent))
        return -1;
    if (!valid_bits(inBits) || !valid_bits(outBits)) return -2;

    const int32_t count = inBits == 8 ? 256 : 65536;
    const int32_t top = count - 1;
    const double dcount = double(count);
    // The percentages refer to the top input code: 20 and 80 percent of 255 give a black point of
    // 51 and a white point of 204.
    const float black = float(double(top) * 0.01 * blackPercent);
    const float white = float(double(top) * 0.01 * whitePercent);
    // With limits of 0 and 100 percent the stretch stays off and k is 1; otherwise it would be 256
    // / 255 and shift codes. Equal points also use 1, which avoids a division by zero.
    const bool active = white < float(top) || black > 0.0f;
    const double k = (active && white != black) ? dcount / (double(white) - double(black)) : 1.0;
    std::vector<int32_t> table;
    try {
        table.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int32_t i = 0; i < count; ++i) {
        // A gamma of 1 bypasses pow, so the code enters the level step exactly.
        const double x = inputGamma == 1.0f
                             ? double(i)
                             : dcount * std::pow(double(i) / dcount, 1.0 / double(inputGamma));
        int32_t entry;
        if (x < black) {
            entry = 0;
        } else if (x > white) {
            entry = top;
        } else {
            // With points 51 and 204, k is 256 / 153, about 1.673: code 102 becomes 85.3 and is
            // stored as 85. Code 204 reaches 256, which the limit below turns into 255.
            double y = (x - black) * k;
            if (outputGamma != 1.0f) y = dcount * std::pow(y / dcount, 1.0 / double(outputGamma));
            // The negated comparison catches NaN as well as negative values, so the conversion to
            // integer only sees values from 0 to below the count.
            if (!(y >= 0.0))
                entry = 0;
            else if (y >= dcount)
                entry = top;
            else
                entry = int32_t(y);
        }
        table[size_t(i)] = entry;
    }

    if (threads <= 1) {
        adjustImageLevels_tile(0, height, width, inBlueFirst, outBlueFirst, inRowLength,
                               saturationPercent, outRowLength, inBits, outBits, table.data(),
                               count, in, out);
        return height;
    }
    LevelsArgs args{};
    args.width = width;
    args.inBlueFirst = inBlueFirst;
    args.outBlueFirst = outBlueFirst;
    args.inRowLength = inRowLength;
    args.saturationPercent = saturationPercent;
    args.outRowLength = outRowLength;
    args.inBits = inBits;
    args.outBits = outBits;
    args.table = table.data();
    // The tile needs the size to find the highest code, the scale of its saturation step.
    args.tableSize = count;
    args.in = in;
    args.out = out;
    DivideWork(0, height, threads, adjustImageLevels_tile_threaded, &args, sizeof args);
    return height;
}

}  // extern "C"
