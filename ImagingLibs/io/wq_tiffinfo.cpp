/*
 * Reads facts, profiles and pixel rows out of TIFF files, and gamma and name out of ICC profile
 * bytes. The file functions each open the path anew through File, which carries the byte order and
 * a read-error flag; read_header sets the order and finds the first directory, and
 * walk_directories feeds the entries to a lambda that picks its tags. Pixel reading needs the
 * strip offsets and byte order handed in by the caller, so getTiffInfo comes first. One
 * process-wide value, the last byte order, links a header read to a later arr_from_tiffOffset.
 */
#include "wq_tiffinfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wq_limits.h"
#include "wq_walk_guard.h"
#include "wq_source_file.h"
#include "wq_log.h"

namespace {

constexpr int kBigEndian = 1;
constexpr int kLittleEndian = 2;

// Byte order of the last header read, for arr_from_tiffOffset, which has no
// byte-order argument of its own. The walks themselves keep theirs per call.
std::atomic<int> g_lastByteOrder{kLittleEndian};

// Owns the stream and closes it when it goes out of scope. The number readers do not return
// errors: a read past the end sets bad, which stays set until seek or the caller clears it, so one
// check after several reads is enough.
struct File {
    FILE* f = nullptr;
    int64_t size = 0;
    int order = kLittleEndian;
    bool bad = false;

    explicit File(const char* path) : f(tv::open_source(path)) {
        struct stat st;
        if (f && fstat(fileno(f), &st) == 0) size = st.st_size;
    }
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int byte() {
        const int c = std::fgetc(f);
        if (c == EOF) bad = true;
        // EOF comes out as 0xFF here, so a result means nothing until bad has been checked.
        return c & 0xFF;
    }
    uint32_t u16() {
        // The two declarators run left to right, so a is the earlier byte: 01 00 gives 1 in
        // little-endian order and 256 in big-endian.
        const uint32_t a = byte(), b = byte();
        return order == kLittleEndian ? (a | (b << 8)) : ((a << 8) | b);
    }
    uint32_t u32() {
        const uint32_t a = u16(), b = u16();
        return order == kLittleEndian ? (a | (b << 16)) : ((a << 16) | b);
    }
    bool seek(int64_t pos) {
        if (pos < 0 || pos > INT32_MAX) return false;
        std::clearerr(f);
        bad = false;
        return fseeko(f, pos, SEEK_SET) == 0;
    }
};

struct Entry {
    uint32_t tag, type, count, value;
};

// Reads the header; returns the byte order (1 or 2) or the error code.
int read_header(File& file, uint32_t& firstDirectory) {
    uint8_t mark[2] = {0, 0};
    if (std::fread(mark, 1, 2, file.f) != 2) return -2;
    if (mark[0] == 'I' && mark[1] == 'I')
        file.order = kLittleEndian;
    else if (mark[0] == 'M' && mark[1] == 'M')
        file.order = kBigEndian;
    else
        return -2;
    // Stored before the 42 is checked, so a file refused with -3 still changes the order that
    // arr_from_tiffOffset uses.
    g_lastByteOrder = file.order;
    file.bad = false;
    if (file.u16() != 42 || file.bad) return -3;
    firstDirectory = file.u32();
    // A file that ends inside the offset counts as one with no directories: the walk has nothing
    // to do and the header still reads as valid.
    if (file.bad) firstDirectory = 0;
    return file.order;
}

// Calls handle(entry) for every entry of the chain whose value, taken as a
// position, can be reached; a handler that reads data seeks there itself, so
// the entries it ignores cost no seek. Stops when handle returns false. The
// walk reads each directory once: it ends at a directory that overlaps the
// header or one already read, and when the file's entry budget is spent.
template <class Handler>
void walk_directories(File& file, uint32_t first, Handler&& handle) {
    tv::MetadataWalk walk(file.size, 0, 8);
    for (uint32_t dir = first; dir != 0;) {
        if (!file.seek(dir)) return;
        file.bad = false;
        const uint32_t count = file.u16();
        if (file.bad || !walk.enter_directory(dir, count)) return;
        for (uint32_t k = 0; k < count; ++k) {
            if (!walk.take_entry()) return;
            // The handler may have moved the stream, so each entry is sought afresh: in a
            // directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
            if (!file.seek(int64_t(dir) + 2 + 12 * int64_t(k))) return;
            file.bad = false;
            Entry e;
            e.tag = file.u16();
            e.type = file.u16();
            e.count = file.u32();
            // One or two SHORTs sit at the start of the 4-byte field. Reading 32 bits at once
            // would, in a big-endian file, turn a single value 3 into 196608, so the first SHORT
            // is read alone and the other two bytes are skipped.
            if (e.type == 3 && e.count <= 2) {
                e.value = file.u16();
                file.u16();
            } else {
                e.value = file.u32();
            }
            if (file.bad) return;
            // Skipped because it would turn negative in an int32 slot and seek would refuse it as
            // a position.
            if (e.value > uint32_t(INT32_MAX)) continue;
            if (!handle(e)) return;
        }
        if (!file.seek(int64_t(dir) + 2 + 12 * int64_t(count))) return;
        file.bad = false;
        dir = file.u32();
        if (file.bad) return;
    }
}

int32_t be32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                (uint32_t(p[2]) << 8) | p[3]);
}

}  // namespace

extern "C" {

int getTiffInfo(const char* path, TiffInfo* info) {
    if (!path || !info) return -1;
    File file(path);
    if (!file.f) return -1;
    uint32_t first = 0;
    const int order = read_header(file, first);
    if (order < 0) return order;
    int32_t* v = info->v;
    // Writes only into a slot that is still 0, which makes the first non-zero value in the chain
    // win; this is why info must arrive zeroed.
    auto set = [](int32_t& slot, uint32_t value) {
        if (slot == 0) slot = static_cast<int32_t>(value);
    };
    walk_directories(file, first, [&](const Entry& e) {
        // Values of a SHORT array of one or two lie in the entry itself; only
        // longer arrays are read at the value's position.
        const bool inlineShorts = e.type == 3 && e.count <= 2;
        switch (e.tag) {
            case 256:
                set(v[TI_WIDTH], e.value);
                break;
            case 257:
                set(v[TI_HEIGHT], e.value);
                break;
            case 258:
                if (v[TI_BITS_PER_SAMPLE] == 0) {
                    // Three SHORTs of 16 do not fit in the entry, so value is their position and
                    // the first of them is read there; a failed seek gives 0, which leaves the
                    // slot open for a later directory.
                    if ((e.count == 1 && (e.value == 8 || e.value == 16 || e.value == 32)) ||
                        inlineShorts) {
                        set(v[TI_BITS_PER_SAMPLE], e.value);
                    } else {
                        const uint32_t head = file.seek(e.value) ? file.u16() : 0;
                        if (!file.bad) set(v[TI_BITS_PER_SAMPLE], head);
                    }
                }
                break;
            case 277:
                set(v[TI_SAMPLES_PER_PIXEL], e.value);
                break;
            case 282:
                if (v[TI_X_RESOLUTION] == 0 && file.seek(e.value)) {
                    const uint32_t num = file.u32(), den = file.u32();
                    if (!file.bad && den > 0) {
                        const float r = static_cast<float>(num) / static_cast<float>(den);
                        // The bound is the largest float below 2^31, since converting a float
                        // beyond the int32_t range is undefined; 300000 / 1000 is stored as 300.
                        if (r < 2147483520.0f) v[TI_X_RESOLUTION] = static_cast<int32_t>(r);
                    }
                }
                break;
            case 273:
                set(v[TI_STRIP_OFFSET], e.value);
                break;
            case 34675:
                if (e.count <= INT32_MAX) set(v[TI_ICC_LENGTH], e.count);
                break;
            case 278:
                set(v[TI_ROWS_PER_STRIP], e.value);
                break;
            case 279:
                set(v[TI_STRIP_BYTE_COUNT], e.value);
                break;
            case 284:
                set(v[TI_PLANAR_CONFIG], e.value);
                break;
            case 274:
                set(v[TI_ORIENTATION], e.value);
                break;
            case 259:
                set(v[TI_COMPRESSION], e.value);
                break;
            case 339:
                if (v[TI_SAMPLE_FORMAT] == 0) {
                    if (e.count == 1 || inlineShorts) {
                        set(v[TI_SAMPLE_FORMAT], e.value);
                    } else {
                        const uint32_t head = file.seek(e.value) ? file.u16() : 0;
                        if (!file.bad) set(v[TI_SAMPLE_FORMAT], head);
                    }
                }
                break;
            default:
                break;
        }
        return true;
    });
    // Callers size buffers from these: a size the system never takes on is
    // refused here rather than by each of them.
    const int64_t w = uint32_t(v[TI_WIDTH]), h = uint32_t(v[TI_HEIGHT]);
    // With a side missing (0) the pixel limit is not tested, so the call can succeed with zeros
    // that the caller must handle.
    if (w > tv::kMaxImageSide || h > tv::kMaxImageSide ||
        (w > 0 && h > 0 && !tv::image_size_ok(w, h)))
        return -4;
    return order;
}

int tif_profile(const char* path, uint8_t* buffer) {
    if (!path || !buffer) return -1;
    File file(path);
    if (!file.f) return -1;
    uint32_t first = 0;
    const int order = read_header(file, first);
    if (order == -3) return -3;
    if (order < 0) return 0;
    int result = 0;
    walk_directories(file, first, [&](const Entry& e) {
        if (e.tag != 34675) return true;
        // The profile must lie wholly inside the file; the caller's buffer
        // was sized from the same count.
        if (e.count > 0 && int64_t(e.value) + e.count <= file.size && file.seek(e.value) &&
            std::fread(buffer, 1, e.count, file.f) == e.count)
            result = static_cast<int>(e.count);
        // Ends the walk at the first profile tag even when its data could not be read, so a later
        // directory is not tried and the result stays 0.
        return false;
    });
    return result;
}

int arr_from_tiffOffset(const char* path, int32_t count, int32_t offset, int32_t* values) {
    if (!path || !values || count < 0) return -1;
    File file(path);
    if (!file.f) {
        wq_log("can't open %s\n", path);
        return -1;
    }
    // TIFF keeps a single 32-bit value in the entry itself, so offset is already the number. A
    // count of 0 also writes values[0], so the array needs room for one.
    if (count <= 1) {
        values[0] = offset;
        return 1;
    }
    file.order = g_lastByteOrder;
    if (offset < 0 || int64_t(offset) + 4 * int64_t(count) > file.size || !file.seek(offset))
        return -1;
    file.bad = false;
    for (int32_t k = 0; k < count; ++k) values[k] = static_cast<int32_t>(file.u32());
    return file.bad ? -1 : count;
}

int read_strip_tif(const char* path, int32_t band, int32_t bandRows, int32_t width, int32_t rows,
                   int32_t samplesPerPixel, int32_t bitsPerSample, int32_t rowsPerStrip,
                   int32_t height, const int32_t* stripOffsets, int32_t byteOrder, void* out) {
    if (!path || !stripOffsets || !out) return -1;
    if (band < 0 || bandRows < 0 || width <= 0 || rows < 0 || samplesPerPixel <= 0 ||
        rowsPerStrip <= 0 || height <= 0 ||
        (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32))
        return -1;
    File file(path);
    if (!file.f) {
        wq_log("can't open %s\n", path);
        return -1;
    }
    const int64_t firstRow = int64_t(band) * bandRows;
    if (rows == 0 || firstRow >= height || bitsPerSample == 32) return 0;
    const int64_t rowBytes = int64_t(width) * samplesPerPixel * bitsPerSample / 8;
    // Rounded up: 1000 rows in strips of 64 make 16 strips, the last with 40 rows.
    const int64_t stripCount = (int64_t(height) + rowsPerStrip - 1) / rowsPerStrip;
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    uint8_t* dst = static_cast<uint8_t*>(out);

    // Reads n rows from the strip at `start` bytes into it; returns the rows
    // read, or minus the rows read before a short row.
    auto read_rows = [&](int64_t strip, int64_t start, int64_t n) -> int64_t {
        if (strip >= stripCount || stripOffsets[strip] < 0 ||
            !file.seek(int64_t(stripOffsets[strip]) + start))
            return 0;
        for (int64_t r = 0; r < n; ++r) {
            if (std::fread(row.data(), 1, row.size(), file.f) != row.size()) {
                wq_log("fread failed for row: %d\n", static_cast<int>(r));
                // A short first row gives 0, the same result as nothing to read.
                return -r;
            }
            if (bitsPerSample == 8) {
                std::memcpy(dst, row.data(), row.size());
            } else {
                uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
                for (int64_t k = 0; k + 1 < rowBytes; k += 2)
                    d16[k / 2] = byteOrder == kBigEndian ? uint16_t((row[k] << 8) | row[k + 1])
                                                         : uint16_t(row[k] | (row[k + 1] << 8));
            }
            // dst moves on across calls, so rows of successive strips follow each other in out.
            dst += rowBytes;
        }
        return n;
    };

    const int64_t left = int64_t(height) - firstRow;
    if (rowsPerStrip == height) {
        return static_cast<int>(read_rows(0, firstRow * rowBytes, std::min<int64_t>(rows, left)));
    }
    if (bandRows < rowsPerStrip) {
        // Bands smaller than a strip can start inside one: with strips of 64 and bands of 16, band
        // 5 starts at row 80, which is row 16 of strip 1. The read is cut at that strip's end.
        const int64_t inStrip = firstRow % rowsPerStrip;
        const int64_t n = std::min<int64_t>({int64_t(rows), rowsPerStrip - inStrip, left});
        return static_cast<int>(read_rows(firstRow / rowsPerStrip, inStrip * rowBytes, n));
    }
    const int64_t strips = (int64_t(rows) + rowsPerStrip - 1) / rowsPerStrip;
    // A band with fewer rows than bandRows must still be placed by the full band size: with bands
    // of 128 and strips of 64, band 3 with 40 rows needs one strip but starts at strip 3 * 2 = 6.
    const int64_t firstStrip =
        rows < bandRows ? int64_t(band) * (bandRows / rowsPerStrip) : int64_t(band) * strips;
    int64_t remaining = rows;
    int64_t last = 0;
    for (int64_t s = 0; s < strips && remaining > 0; ++s) {
        const int64_t strip = firstStrip + s;
        const int64_t imageLeft = int64_t(height) - strip * rowsPerStrip;
        if (imageLeft <= 0) break;
        const int64_t n = std::min<int64_t>({int64_t(rowsPerStrip), remaining, imageLeft});
        // Only the last strip's count is kept: 128 rows in strips of 64 return 64.
        last = read_rows(strip, 0, n);
        if (last <= 0) break;
        remaining -= n;
    }
    return static_cast<int>(last);
}

int trc_from_profile(const uint8_t* profile, int32_t length, float* gamma) {
    if (!profile || !gamma || length < 0) return -1;
    if (length >= 4 && be32(profile) != length) return -1;
    if (length < 13) {
        *gamma = 2.2f;
        return 0;
    }
    // Scans byte by byte for a signature instead of walking the tag table; the 13-byte window
    // keeps the signature and the offset after it inside the profile.
    for (int64_t i = 0; i + 13 <= length; ++i) {
        const uint8_t* p = profile + i;
        if ((p[0] != 'r' && p[0] != 'g' && p[0] != 'b') || std::memcmp(p + 1, "TRC", 3) != 0)
            continue;
        const int64_t o = static_cast<uint32_t>(be32(p + 4));
        // A curve whose data lies outside the profile is read as the default.
        *gamma = 2.2f;
        // The length test comes before the count at o + 8 is read. With a count of 1 the two bytes
        // at o + 12 are the gamma: 2 and 51 give 2 + 51 / 256, about 2.199.
        if (o + 12 <= length && be32(profile + o + 8) == 1 && o + 14 <= length)
            *gamma = float(profile[o + 12]) + float(profile[o + 13]) / 256.0f;
        return static_cast<int>(i + 1);
    }
    *gamma = 2.2f;
    return length - 12;
}

int get_profile_name(int32_t length, const uint8_t* profile, char* name) {
    if (!profile || !name) return -1;
    std::memset(name, 0, 32);
    // 49 is the shortest length for which the loop below runs once: p = 32 and 49 - 17 = 32.
    if (length < 49) return -1;
    // Four reserved zero bytes and the three upper bytes of the big-endian text length. They tell
    // the description itself from the tag table's entry, where an offset and a size follow the
    // same four letters, and limit the text to 255 bytes.
    static const uint8_t kZeros[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int64_t p = 32; p <= int64_t(length) - 17; ++p) {
        if (std::memcmp(profile + p, "desc", 4) != 0 ||
            std::memcmp(profile + p + 4, kZeros, 7) != 0)
            continue;
        const int64_t textLength = profile[p + 11];
        const int64_t text = p + 12;
        const int64_t available = int64_t(length) - text;
        if (textLength == 0) {
            std::memcpy(name, profile + text,
                        static_cast<size_t>(std::min<int64_t>(32, available)));
            return 32;
        }
        const int64_t end = text + std::min(textLength, available);
        auto at = [&](int64_t j, const char* s) {
            const int64_t n = static_cast<int64_t>(std::strlen(s));
            return j + n <= end && std::memcmp(profile + j, s, static_cast<size_t>(n)) == 0;
        };
        for (int64_t j = text; j < end; ++j) {
            if (at(j, "sRGB")) {
                std::strcpy(name, "sRGB");
                return 4;
            }
            if (at(j, "Adobe RGB")) {
                std::strcpy(name, "Adobe RGB");
                return 9;
            }
            if (at(j, "ProPhoto RGB")) {
                std::strcpy(name, "ProPhoto RGB");
                return 12;
            }
        }
        // All 32 bytes may be filled, which leaves no terminating zero: name is then a fixed-size
        // field and not a C string.
        std::memcpy(name, profile + text, static_cast<size_t>(std::min<int64_t>(32, available)));
        return 32;
    }
    return -1;
}

}  // extern "C"
