/*
 * Turns a row-padded pixel array into a one-directory TIFF/DNG file in memory order header,
 * directory, data area, pixels. The writers check their arguments, collect tags in a Directory,
 * then hand write_file a callback that converts one row at a time, so only the header and a single
 * output row are held besides the caller's pixels. The integer writers share a template and add a
 * linearization table; the float writer clamps samples and stores their bits. The strip size given
 * to the tags and the bytes the callback fills must agree, because the directory is final before
 * the first row is written.
 */
#include "quarnel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "wq_replace.h"
#include "wq_rgbe.h"
#include "wq_tiffwrite.h"
#include "wq_log.h"

namespace {

// TIFF field type codes as stored in the file. One value takes 1, 1, 2, 4, 8 and 8 bytes in this
// order.
enum Type : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };

// Stores the low 16 bits, low byte first, whatever the host's byte order: 0x0102 becomes 02 01.
// Higher bits are dropped.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// `count` is the number of values, not of bytes: nine rationals have count 9 and 72 bytes.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> bytes;  // the value, little-endian
};

// One little-endian directory with its data area, laid out once every entry
// is known: header, directory, data area (word aligned), then the strip.
class Directory {
  public:
    void add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> bytes) {
        entries_.push_back({tag, type, count, std::move(bytes)});
    }
    void shorts(uint16_t tag, const std::vector<uint32_t>& v) {
        std::vector<uint8_t> b(v.size() * 2);
        for (size_t i = 0; i < v.size(); ++i) put16(&b[2 * i], v[i]);
        add(tag, SHORT, uint32_t(v.size()), std::move(b));
    }
    void longs(uint16_t tag, const std::vector<uint32_t>& v) {
        std::vector<uint8_t> b(v.size() * 4);
        for (size_t i = 0; i < v.size(); ++i) put32(&b[4 * i], v[i]);
        add(tag, LONG, uint32_t(v.size()), std::move(b));
    }
    void bytes(uint16_t tag, const std::vector<uint8_t>& v) {
        add(tag, BYTE, uint32_t(v.size()), v);
    }
    void ascii(uint16_t tag, const char* s) {
        // The terminating zero belongs to an ASCII value and is counted.
        const uint32_t n = uint32_t(strlen(s) + 1);
        add(tag, ASCII, n, std::vector<uint8_t>(s, s + n));
    }
    // Rationals as numerator/denominator pairs over a fixed denominator.
    void rationals(uint16_t tag, uint16_t type, const std::vector<double>& v) {
        constexpr int32_t den = 1000000;
        std::vector<uint8_t> b(v.size() * 8);
        for (size_t i = 0; i < v.size(); ++i) {
            // Six decimals survive: -0.9692660 is stored as -969266 over 1000000. The cast through
            // int32_t keeps the two's complement bits that SRATIONAL needs; a magnitude above
            // about 2147 would not fit the numerator.
            put32(&b[8 * i], uint32_t(int32_t(std::lround(v[i] * den))));
            put32(&b[8 * i + 4], uint32_t(den));
        }
        add(tag, type, uint32_t(v.size()), std::move(b));
    }

    // The bytes from the file's start to the strip; stripOffsetTag's value is
    // patched to the strip's position. False when the file would pass 4 GiB.
    bool build(uint64_t stripBytes, std::vector<uint8_t>& out) {
        // TIFF wants the directory in ascending tag order, so callers may add tags in any order.
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // Entry count (2 bytes), 12 bytes per entry, and the 4-byte offset of the next directory.
        const uint64_t dirBytes = 2 + 12 * uint64_t(entries_.size()) + 4;
        // First pass: only sizes, since the strip's position must be known before any entry is
        // written. A three-plane float file has 20 entries, so dirBytes is 246 and the area starts
        // at 254; its long values add 132 bytes, giving 386, and the strip starts at 392.
        uint64_t area = 8 + dirBytes;
        for (const Entry& e : entries_)
            if (e.bytes.size() > 4) area += (e.bytes.size() + 1) & ~uint64_t(1);
        const uint64_t strip = (area + 7) & ~uint64_t(7);
        // Offsets are 32-bit. This refusal also covers the strip length that common_tags has
        // already narrowed to 32 bits.
        if (strip + stripBytes > 0xFFFFFFFFull) return false;
        // Must come before the entries are copied out below. The value has to be a single LONG,
        // four bytes, as common_tags adds it.
        for (Entry& e : entries_)
            if (e.tag == 273) put32(e.bytes.data(), uint32_t(strip));
        // The zero fill supplies the padding bytes, the unused part of short values and the
        // next-directory offset, where 0 means that no directory follows.
        out.assign(size_t(strip), 0);
        out[0] = 'I';
        out[1] = 'I';
        out[2] = 42;
        put32(&out[4], 8);
        uint8_t* d = &out[8];
        put16(d, uint32_t(entries_.size()));
        // Second pass: `data` must advance by the same rounding as `area` did above, or values
        // would run into the strip.
        uint64_t data = 8 + dirBytes;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            uint8_t* p = d + 2 + 12 * i;
            put16(p, e.tag);
            put16(p + 2, e.type);
            put32(p + 4, e.count);
            // A value of up to four bytes sits in the entry itself, left-justified: a SHORT 1
            // becomes 01 00 00 00. A longer one is replaced by its offset in the data area.
            if (e.bytes.size() <= 4) {
                memcpy(p + 8, e.bytes.data(), e.bytes.size());
            } else {
                put32(p + 8, uint32_t(data));
                memcpy(&out[size_t(data)], e.bytes.data(), e.bytes.size());
                data += (e.bytes.size() + 1) & ~uint64_t(1);
            }
        }
        return true;
    }

  private:
    std::vector<Entry> entries_;
};

// XYZ (D65) to each space's linear primaries. ProPhoto RGB is a D50 space:
// its matrix includes the Bradford adaptation from D65, so that the
// white-balanced data's neutral (1, 1, 1) is D65 white for every space and
// readers that skip the illuminant's adaptation still show greys as grey.
const double kXyzToRgb[3][9] = {
    {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259,
     1.0572252},
    {2.0413690, -0.5649464, -0.3446944, -0.9692660, 1.8760108, 0.0415560, 0.0134474, -0.1183897,
     1.0154096},
    {1.4032152, -0.2231401, -0.1015530, -0.5262716, 1.4816611, 0.0170313, -0.0111905, 0.0182300,
     0.9114427},
};
// The EXIF light source code for D65.
constexpr uint32_t kD65 = 21;

// The space's transfer curve, encoded value in 0..1 to linear.
double to_linear(int space, double v) {
    // The ProPhoto branches meet at 1/32, where both give 1/512. In the sRGB curve an encoded
    // 128/255 gives about 0.216.
    switch (space) {
        case 1:
            return std::pow(v, 563.0 / 256.0);
        case 2:
            return v < 1.0 / 32.0 ? v / 16.0 : std::pow(v, 1.8);
        default:
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
}

struct Layout {
    int planes;     // 1 or 3 samples written per pixel
    int inSamples;  // samples per input pixel
};

// Must succeed before `l` is read; on failure it stays unset. Four samples give planes 3 and
// inSamples 4, two give 1 and 2, so the alpha is stepped over.
bool layout_for(int32_t samples, Layout& l) {
    if (samples < 1 || samples > 4) return false;
    l.inSamples = samples;
    l.planes = samples <= 2 ? 1 : 3;
    return true;
}

// Adds the tags common to integer and float files. `colorSpace` indexes the matrix table
// unchecked, so sizes_ok has to run first.
void common_tags(Directory& dir, int32_t width, int32_t height, int planes, int bits,
                 uint64_t stripBytes, int colorSpace, bool floating) {
    dir.longs(254, {0});
    dir.longs(256, {uint32_t(width)});
    dir.longs(257, {uint32_t(height)});
    // One bit depth per plane, as TIFF requires.
    dir.shorts(258, std::vector<uint32_t>(size_t(planes), uint32_t(bits)));
    dir.shorts(259, {1});
    dir.shorts(262, {34892});  // LinearRaw
    dir.longs(273, {0});       // patched to the strip's position
    dir.shorts(274, {1});
    dir.shorts(277, {uint32_t(planes)});
    dir.longs(278, {uint32_t(height)});
    // Rows per strip equals the height above, so this one length covers the whole image.
    dir.longs(279, {uint32_t(stripBytes)});
    dir.shorts(284, {1});
    dir.ascii(305, "Tonvantara");
    // Sample format 3 is IEEE floating point. Integer files leave the tag out, as unsigned integer
    // is TIFF's default.
    if (floating) dir.shorts(339, std::vector<uint32_t>(size_t(planes), 3));
    dir.bytes(50706, {1, 4, 0, 0});
    // The oldest DNG version a reader must support: 1.4 for floating point samples, 1.1 for
    // integers.
    dir.bytes(50707, {1, uint8_t(floating ? 4 : 1), 0, 0});
    dir.ascii(50708, "Tonvantara");
    // The matrix has one row per plane. A grey file gets the single row (0, 1, 0), which takes Y
    // alone, whatever the colour space.
    const double* m = kXyzToRgb[colorSpace];
    if (planes == 3)
        dir.rationals(50721, SRATIONAL, std::vector<double>(m, m + 9));
    else
        dir.rationals(50721, SRATIONAL, {0.0, 1.0, 0.0});
    // Equal neutral values tell the reader that the data is already white balanced.
    dir.rationals(50728, RATIONAL, std::vector<double>(size_t(planes), 1.0));
    dir.shorts(50778, {kD65});
}

// Writes the header block then each row as `row(y, buffer)` fills it.
template <typename RowFn>
int32_t write_file(const char* path, Directory& dir, int32_t height, size_t rowBytes, RowFn row) {
    const uint64_t stripBytes = uint64_t(rowBytes) * uint64_t(height);
    std::vector<uint8_t> head;
    std::vector<uint8_t> buf;
    // The header and row buffer are allocated before the file is opened, so running out of memory
    // here creates no file.
    try {
        if (!dir.build(stripBytes, head)) {
            wq_log("quarnel: %s would pass 4 GiB\n", path);
            return -1;
        }
        buf.resize(rowBytes);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    tv::ReplacingFile file(path);
    FILE* f = file.stream();
    if (!f) {
        wq_log("quarnel: could not create %s\n", path);
        return -2;
    }
    // An early return from here on skips commit, so the destination is not replaced.
    if (fwrite(head.data(), 1, head.size(), f) != head.size()) return -3;
    for (int32_t y = 0; y < height; ++y) {
        // `row` must fill all rowBytes: the buffer is reused and would otherwise repeat the
        // previous row's bytes.
        row(y, buf.data());
        if (fwrite(buf.data(), 1, rowBytes, f) != rowBytes) return -3;
    }
    if (!file.commit()) return -3;
    return height;
}

bool sizes_ok(const char* path, const void* pixels, int32_t width, int32_t height,
              int32_t valuesPerRow, int32_t samples, int32_t colorSpace) {
    if (!path || !*path || !pixels) return false;
    if (width < 1 || height < 1 || width > 65535 || height > 65535) return false;
    if (colorSpace < 0 || colorSpace > 2) return false;
    // Row length counts values, not bytes or pixels: 100 RGBA pixels need at least 400. Equality
    // means rows without padding.
    return int64_t(valuesPerRow) >= int64_t(width) * samples;
}

template <typename T>
int32_t write_int(const char* path, int32_t width, int32_t height, int32_t samples,
                  int32_t valuesPerRow, int32_t colorSpace, const T* pixels) {
    Layout l;
    if (!layout_for(samples, l)) return -1;
    if (!sizes_ok(path, pixels, width, height, valuesPerRow, samples, colorSpace)) return -1;
    constexpr int bits = int(sizeof(T)) * 8;
    // 256 or 65536 levels. The table below is scaled by levels - 1, so the highest code maps to
    // 1.0 before rounding to 16 bits.
    constexpr uint32_t levels = 1u << bits;
    const size_t rowBytes = size_t(width) * size_t(l.planes) * sizeof(T);
    Directory dir;
    try {
        common_tags(dir, width, height, l.planes, bits, uint64_t(rowBytes) * uint64_t(height),
                    colorSpace, false);
        // TIFF readers take at most 65535 values in a SHORT table (libtiff
        // counts them in 16 bits); a stored value past the table's end reads
        // as its last entry, so the last entry is white: a 16-bit 65534 then
        // reads as white too, about 2 levels in 65535 above its value.
        const uint32_t entries = std::min<uint32_t>(levels, 65535);
        std::vector<uint32_t> table(entries);
        for (uint32_t i = 0; i < entries; ++i)
            table[i] =
                uint32_t(std::lround(65535.0 * to_linear(colorSpace, i / double(levels - 1))));
        table.back() = 65535;
        dir.shorts(50712, table);
        // White is given on the table's output scale, so it is 65535 for 8-bit samples too.
        dir.longs(50717, std::vector<uint32_t>(size_t(l.planes), 65535));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return write_file(path, dir, height, rowBytes, [&](int32_t y, uint8_t* out) {
        const T* in = pixels + int64_t(y) * valuesPerRow;
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < l.planes; ++c) {
                // The input steps by inSamples, the output by planes. For 16-bit RGBA, the green
                // of pixel 2 is read at index 9 and written at byte 14.
                const T v = in[int64_t(x) * l.inSamples + c];
                uint8_t* o = out + (size_t(x) * l.planes + c) * sizeof(T);
                if constexpr (sizeof(T) == 1)
                    *o = v;
                else
                    put16(o, v);
            }
    });
}

}  // namespace

extern "C" {

int32_t wq_write_float_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                           int32_t bits, int32_t valuesPerRow, int32_t colorSpace,
                           const float* pixels) {
    // sizes_ok does not check the sample count or bits, so both are settled here.
    if (samples != 3 || (bits != 16 && bits != 32)) return -1;
    if (!sizes_ok(path, pixels, width, height, valuesPerRow, samples, colorSpace)) return -1;
    const size_t rowBytes = size_t(width) * 3 * size_t(bits / 8);
    Directory dir;
    try {
        common_tags(dir, width, height, 3, bits, uint64_t(rowBytes) * uint64_t(height), colorSpace,
                    true);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return write_file(path, dir, height, rowBytes, [&](int32_t y, uint8_t* out) {
        const float* in = pixels + int64_t(y) * valuesPerRow;
        for (int32_t i = 0; i < width * 3; ++i) {
            float v = in[i];
            // Written as a negated comparison because every comparison with NaN is false; `v <= 0`
            // would let NaN through.
            if (!(v > 0.0f)) v = 0.0f;  // negatives and NaN
            // Infinities and values past the format's range keep its largest.
            v = std::min(v, bits == 16 ? 65504.0f : std::numeric_limits<float>::max());
            if (bits == 16) {
                // The clamp has to come first: 65504 is the largest finite half. A value of 1.0 is
                // stored as 00 3C.
                put16(out + 2 * size_t(i), floatToHalf(v));
            } else {
                uint32_t u;
                // Copies the float's bit pattern, not its numeric value: 1.0 becomes 0x3F800000,
                // stored as 00 00 80 3F.
                memcpy(&u, &v, 4);
                put32(out + 4 * size_t(i), u);
            }
        }
    });
}

int32_t wq_write_int16_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                           int32_t valuesPerRow, int32_t colorSpace, const uint16_t* pixels) {
    return write_int(path, width, height, samples, valuesPerRow, colorSpace, pixels);
}

int32_t wq_write_int8_dng(const char* path, int32_t width, int32_t height, int32_t samples,
                          int32_t valuesPerRow, int32_t colorSpace, const uint8_t* pixels) {
    return write_int(path, width, height, samples, valuesPerRow, colorSpace, pixels);
}

}  // extern "C"
