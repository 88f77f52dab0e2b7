/*
 * Turns decoded EXIF values into fixed-size metadata and GPS buffers, and those buffers into a
 * little-endian EXIF block; it also computes a relative exposure and splices keywords into IPTC
 * data. Converters reduce floats to integer pairs, and a pair that is not positive counts as
 * absent from then on. Sizing and writing share one counting pass: the caller gets the counts,
 * sizes and zeroes a buffer, and the writer counts again and refuses a mismatch. The presence
 * tests of the counting pass and of the writer must therefore stay in step.
 */
#include "wq_metadata.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Truncating rational of a float32 value. Values whose numerator or
// denominator would not fit an int32 are left absent rather than wrapped.
void rational_from(float value, int32_t den, int32_t* numOut, int32_t* denOut) {
    const double v = value;
    // Written as !(v > 0) so that NaN is refused along with zero and negatives; the outputs then
    // keep what they held.
    if (!(v > 0) || !std::isfinite(v)) return;
    // Small values scale the denominator instead, which keeps their precision: with den 100, 0.5
    // gives 100/200. The casts truncate, so 2.8, which a float holds as slightly less, gives
    // 279/100.
    if (v >= 1) {
        const double n = v * den;
        // The bound is 2^31, the first value past int32; casting a double that large to int32_t
        // would be undefined.
        if (n >= 2147483648.0) return;
        *numOut = static_cast<int32_t>(n);
        *denOut = den;
    } else {
        const double d = den / v;
        if (d >= 2147483648.0) return;
        *numOut = den;
        *denOut = static_cast<int32_t>(d);
    }
}

// Looks at p[0] and p[1] only, so for a GPS triple the first pair decides for all three.
bool pair_present(const int32_t* p) {
    return p[0] > 0 && p[1] > 0;
}
// The cast makes the result the same whether char is signed or not; NUL stands for no reference.
bool ref_present(char c) {
    return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 127;
}

// Stores the low 16 bits byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters: 0x0112 becomes 12 01.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// One 12-byte directory entry at p; the value field is written by the caller
// when it is not a plain 32-bit number.
void put_entry(uint8_t* p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(p, tag);
    put16(p + 2, type);
    put32(p + 4, count);
    // Holds the value itself when it fits in four bytes, otherwise its offset from the start of
    // the block.
    put32(p + 8, value);
}

// TIFF field type codes, stored as they are in an entry. A kRational is two 32-bit numbers, hence
// 8 data bytes for each value.
enum { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

// Result of the counting pass. The data sizes cover only what lies outside the 12-byte entries,
// and the text lengths include the NUL. lensLength is reported but adds to no count or size.
struct Counts {
    int32_t exifCount = 0, exifDataSize = 0, gpsCount = 0, gpsDataSize = 0;
    int32_t modelLength = 0, makeLength = 0, dateLength = 0, gpsDateLength = 0, lensLength = 0;
    char make[64] = {};
};

// The prefix is compared with the start of the model. The make must stay under 64 characters,
// since strcpy puts it into Counts::make.
struct MakePrefix {
    const char* prefix;
    const char* make;
};
// The first match wins and case matters, so a new prefix that begins with another one must stand
// before it.
const MakePrefix kMakes[] = {
    {"Canon", "Canon"},       {"NIKON", "NIKON CORPORATION"},
    {"SONY", "SONY"},         {"SLT-A", "SONY"},
    {"NEX-", "SONY"},         {"DSLR-A", "SONY"},
    {"DMC-", "Panasonic"},    {"Panasonic", "Panasonic"},
    {"X10", "FUJIFILM"},      {"FinePix", "FUJIFILM"},
    {"FUJIFILM", "FUJIFILM"}, {"PENTAX", "PENTAX"},
    {"E-1", "OLYMPUS"},       {"E-2", "OLYMPUS"},
    {"E-3", "OLYMPUS"},       {"E-4", "OLYMPUS"},
    {"E-5", "OLYMPUS"},       {"E-6", "OLYMPUS"},
    {"E-7", "OLYMPUS"},       {"E-P", "OLYMPUS"},
    {"E-M", "OLYMPUS"},       {"SP3", "OLYMPUS"},
    {"SP5", "OLYMPUS"},       {"OLYMPUS", "OLYMPUS"},
};

// Texts are bounded by their room in the block, so a text that fills its
// room without a NUL is cut rather than read past.
int32_t text_length(const char* text, size_t maxChars) {
    const size_t n = strnlen(text, maxChars);
    return n ? static_cast<int32_t>(n + 1) : 0;
}

Counts count_blocks(const MetadataBuf* meta, const GpsBuf* gps) {
    Counts c;
    const int32_t* m = meta->v;
    if (pair_present(m + MB_EXPOSURE_NUM)) {
        c.exifCount++;
        c.exifDataSize += 8;
    }
    if (pair_present(m + MB_FNUMBER_NUM)) {
        c.exifCount++;
        c.exifDataSize += 8;
    }
    // The ISO number is a SHORT held in the entry itself, so it adds no data bytes.
    if (m[MB_ISO] > 0) c.exifCount++;
    c.dateLength = text_length(mb_capture_time(meta), MB_CAPTURE_TIME_BYTES);
    if (c.dateLength > 0) {
        c.exifCount++;
        c.exifDataSize += c.dateLength;
    }
    if (pair_present(m + MB_FOCAL_NUM)) {
        c.exifCount++;
        c.exifDataSize += 8;
    }

    // One byte less than the room: a model that fills all 64 bytes is cut to 63 characters, which
    // with the NUL gives a length of 64.
    c.modelLength = text_length(mb_model(meta), MB_MODEL_BYTES - 1);
    c.lensLength = text_length(mb_lens(meta), MB_LENS_BYTES - 1);
    if (c.modelLength > 0) {
        const char* model = mb_model(meta);
        for (const MakePrefix& mp : kMakes) {
            const size_t n = std::strlen(mp.prefix);
            if (std::strncmp(model, mp.prefix, n) == 0) {
                std::strcpy(c.make, mp.make);
                c.makeLength = static_cast<int32_t>(std::strlen(mp.make) + 1);
                break;
            }
        }
    }

    // References fit inside their entries and cost no data; a triple is three rationals, 24 bytes.
    if (gps) {
        if (ref_present(gps->latitudeRef)) c.gpsCount++;
        if (pair_present(gps->latitude)) {
            c.gpsCount++;
            c.gpsDataSize += 24;
        }
        if (ref_present(gps->longitudeRef)) c.gpsCount++;
        if (pair_present(gps->longitude)) {
            c.gpsCount++;
            c.gpsDataSize += 24;
        }
        if (gps->altitudeRef >= 1 && gps->altitudeRef <= 127) c.gpsCount++;
        if (pair_present(gps->altitude)) {
            c.gpsCount++;
            c.gpsDataSize += 8;
        }
        if (pair_present(gps->timeStamp)) {
            c.gpsCount++;
            c.gpsDataSize += 24;
        }
        if (gps->date[0] != 0) {
            c.gpsCount++;
            // The length is fixed at ten characters and a NUL, whatever the date text holds after
            // its first byte.
            c.gpsDateLength = 11;
            c.gpsDataSize += 11;
        }
        // The version entry goes along with other GPS data but never calls for a directory by
        // itself; its four bytes sit in the entry.
        if (c.gpsCount > 0) c.gpsCount++;  // GPSVersionID
    }
    return c;
}

// IFD0 needs an 8-byte header, a 2-byte count, 12 bytes an entry and a 4-byte next link, hence 12
// * n0 + 14; the other directories have no header, hence + 6. With a make of 6, a model of 8 and
// only an ISO number, n0 is 4, d0 is 62 and e is 18, in all 94 bytes.
int64_t block_size(int64_t exifCount, int64_t exifDataSize, int64_t gpsCount, int64_t gpsDataSize,
                   int64_t modelLength, int64_t makeLength) {
    // The leading 1 is the Orientation entry, which is always written; alone it is not worth a
    // block.
    const int64_t n0 = 1 + (makeLength > 0) + (modelLength > 0) + (exifCount > 0) + (gpsCount > 0);
    if (n0 == 1) return -1;
    const int64_t d0 = 12 * n0 + 14;
    const int64_t e = exifCount > 0 ? exifDataSize + 12 * exifCount + 6 : 0;
    const int64_t g = gpsCount > 0 ? gpsDataSize + 12 * gpsCount + 6 : 0;
    return d0 + std::max<int64_t>(makeLength, 0) + std::max<int64_t>(modelLength, 0) + e + g;
}

}  // namespace

extern "C" {

int metadataBufFromExifInfo(const ExifInfo* info, MetadataBuf* meta, GpsBuf* gps) {
    if (!info || !meta || !gps) return -1;
    int32_t* m = meta->v;
    // An absent value leaves its pair untouched, so a buffer that was not zeroed would keep an old
    // pair here.
    rational_from(info->exposureTime, 100, &m[MB_EXPOSURE_NUM], &m[MB_EXPOSURE_DEN]);
    rational_from(info->fNumber, 100, &m[MB_FNUMBER_NUM], &m[MB_FNUMBER_DEN]);
    m[MB_ISO] = info->iso;
    m[MB_RESERVED] = info->reserved0;
    rational_from(info->focalLength, 100, &m[MB_FOCAL_NUM], &m[MB_FOCAL_DEN]);
    m[MB_FOCAL_35MM] = info->focalLength35mm;
    rational_from(info->focalPlaneXRes, 100, &m[MB_FPXRES_NUM], &m[MB_FPXRES_DEN]);
    m[MB_FPRES_UNIT] = info->focalPlaneResUnit;
    m[MB_THUMB_OFFSET] = info->thumbOffset;
    m[MB_THUMB_LENGTH] = info->thumbLength;
    m[MB_IPTC_OFFSET] = info->iptcOffset;
    m[MB_IPTC_LENGTH] = info->iptcLength;
    m[MB_ORIENTATION] = info->orientation;
    m[MB_XMP_OFFSET] = info->xmpOffset;
    m[MB_XMP_LENGTH] = info->xmpLength;
    std::memcpy(mb_model(meta), info->model, MB_MODEL_BYTES);
    std::memcpy(mb_capture_time(meta), info->captureTime, MB_CAPTURE_TIME_BYTES);
    std::memcpy(mb_lens(meta), info->lens, MB_LENS_BYTES);

    std::memcpy(gps->latitude, info->latitude, sizeof gps->latitude);
    std::memcpy(gps->longitude, info->longitude, sizeof gps->longitude);
    std::memcpy(gps->altitude, info->altitude, sizeof gps->altitude);
    std::memcpy(gps->timeStamp, info->gpsTimeStamp, sizeof gps->timeStamp);
    gps->latitudeRef = info->latitudeRef;
    gps->longitudeRef = info->longitudeRef;
    gps->altitudeRef = static_cast<uint8_t>(info->altitudeRef);
    std::memcpy(gps->date, info->gpsDate, sizeof gps->date);
    return 1;
}

// The finer denominator keeps more digits but narrows the range: 0.5 becomes 100000/200000, while
// a value of about 21475 or more no longer fits an int32 and stays absent.
int bufFromExifInfo(const ExifInfo* info, MetadataBuf* meta) {
    if (!info || !meta) return -1;
    int32_t* m = meta->v;
    rational_from(info->exposureTime, 100000, &m[MB_EXPOSURE_NUM], &m[MB_EXPOSURE_DEN]);
    rational_from(info->fNumber, 100000, &m[MB_FNUMBER_NUM], &m[MB_FNUMBER_DEN]);
    m[MB_ISO] = info->iso;
    m[MB_RESERVED] = info->reserved0;
    rational_from(info->focalLength, 100000, &m[MB_FOCAL_NUM], &m[MB_FOCAL_DEN]);
    m[MB_FOCAL_35MM] = info->focalLength35mm;
    rational_from(info->focalPlaneXRes, 100000, &m[MB_FPXRES_NUM], &m[MB_FPXRES_DEN]);
    m[MB_FPRES_UNIT] = info->focalPlaneResUnit;
    std::memcpy(mb_model(meta), info->model, MB_MODEL_BYTES);
    std::memcpy(mb_capture_time(meta), info->captureTime, MB_CAPTURE_TIME_BYTES);
    return 1;
}

// For 0.5 s at f/2 and ISO 100 the result is 0.5 * 100 / (2 * 2) = 12.5. Without an exposure time
// 0 is still stored, and the return value is 0.
int relativeEVfromExifBuf(const MetadataBuf* meta, float* relative) {
    if (!meta || !relative) return 0;
    const int32_t* m = meta->v;
    float x = 0.0f;
    if (m[MB_EXPOSURE_DEN] != 0)
        x = static_cast<float>(m[MB_EXPOSURE_NUM]) / static_cast<float>(m[MB_EXPOSURE_DEN]);
    if (m[MB_FNUMBER_NUM] > 0 && m[MB_FNUMBER_DEN] > 0 && m[MB_ISO] > 0) {
        const float n =
            static_cast<float>(m[MB_FNUMBER_NUM]) / static_cast<float>(m[MB_FNUMBER_DEN]);
        x = (x * static_cast<float>(m[MB_ISO])) / (n * n);
    }
    *relative = x;
    return x > 0.0f ? 1 : 0;
}

int get_exif_count(const MetadataBuf* meta, int32_t* exifCount, int32_t* exifDataSize,
                   const GpsBuf* gps, int32_t* gpsCount, int32_t* gpsDataSize, int32_t* modelLength,
                   int32_t* makeLength, int32_t* dateLength, int32_t* gpsDateLength,
                   int32_t* lensLength, char* make) {
    if (!meta || !gps || !exifCount || !exifDataSize || !gpsCount || !gpsDataSize || !modelLength ||
        !makeLength || !dateLength || !gpsDateLength || !lensLength || !make)
        return -1;
    const Counts c = count_blocks(meta, gps);
    *exifCount = c.exifCount;
    *exifDataSize = c.exifDataSize;
    *gpsCount = c.gpsCount;
    *gpsDataSize = c.gpsDataSize;
    *modelLength = c.modelLength;
    *makeLength = c.makeLength;
    *dateLength = c.dateLength;
    *gpsDateLength = c.gpsDateLength;
    *lensLength = c.lensLength;
    // Copies all 64 bytes, so the caller's buffer is NUL-terminated even when no make was found.
    std::memcpy(make, c.make, sizeof c.make);
    return c.exifCount + c.gpsCount;
}

int exif_buf_size(int32_t exifCount, int32_t exifDataSize, int32_t gpsCount, int32_t gpsDataSize,
                  int32_t modelLength, int32_t makeLength) {
    // The sum is formed in 64 bits, so large counts cannot wrap before the range test.
    const int64_t n =
        block_size(exifCount, exifDataSize, gpsCount, gpsDataSize, modelLength, makeLength);
    return (n < 0 || n > INT32_MAX) ? -1 : static_cast<int>(n);
}

int write_exif_buf(int32_t exifCount, int32_t exifDataSize, int32_t gpsCount, int32_t gpsDataSize,
                   int32_t modelLength, int32_t makeLength, int32_t dateLength,
                   int32_t gpsDateLength, int32_t orientation, const MetadataBuf* meta,
                   const GpsBuf* gps, const char* make, uint8_t* out) {
    if (!meta || !gps || !make || !out) return -1;
    // The caller sized `out` from these counts; counts that do not describe
    // these blocks would make the writer run past that buffer.
    const Counts c = count_blocks(meta, gps);
    if (c.exifCount != exifCount || c.exifDataSize != exifDataSize || c.gpsCount != gpsCount ||
        c.gpsDataSize != gpsDataSize || c.modelLength != modelLength ||
        c.makeLength != makeLength || c.dateLength != dateLength ||
        c.gpsDateLength != gpsDateLength ||
        (makeLength > 0 && std::strncmp(make, c.make, sizeof c.make) != 0))
        return -1;
    const int64_t total =
        block_size(exifCount, exifDataSize, gpsCount, gpsDataSize, modelLength, makeLength);
    // Counts that passed the comparison describe a block of less than 500 bytes, so the 32-bit
    // offsets below cannot wrap.
    if (total < 0) return -1;

    const int32_t* m = meta->v;
    // The block is laid out as header and IFD0, make, model, Exif directory with its data, GPS
    // directory with its data. These sums repeat those of block_size and must change together with
    // them.
    const uint32_t n0 = 1 + (makeLength > 0) + (modelLength > 0) + (exifCount > 0) + (gpsCount > 0);
    const uint32_t d0 = 12 * n0 + 14;
    const uint32_t e = exifCount > 0 ? exifDataSize + 12 * exifCount + 6 : 0;
    const uint32_t exifAt = d0 + makeLength + modelLength;
    const uint32_t gpsAt = exifAt + e;

    // TIFF header: the byte-order mark, the number 42 and the offset of IFD0, which follows
    // directly at byte 8.
    out[0] = 'I';
    out[1] = 'I';
    put16(out + 2, 42);
    put32(out + 4, 8);
    put16(out + 8, n0);
    uint8_t* p = out + 10;
    if (makeLength > 0) {
        put_entry(p, 271, kAscii, makeLength, d0);
        p += 12;
    }
    if (modelLength > 0) {
        put_entry(p, 272, kAscii, modelLength, d0 + makeLength);
        p += 12;
    }
    put_entry(p, 274, kShort, 1, 0);
    // A SHORT takes the first two bytes of the value field; the other two stay 0 from put_entry.
    put16(p + 8, (orientation >= 1 && orientation <= 8) ? orientation : 1);
    p += 12;
    if (exifCount > 0) {
        put_entry(p, 34665, kLong, 1, exifAt);
        p += 12;
    }
    if (gpsCount > 0) {
        put_entry(p, 34853, kLong, 1, gpsAt);
        p += 12;
    }
    // A next link of 0 ends the chain of directories.
    put32(p, 0);
    // One byte less than the length is copied: the NUL is the zero already in the caller's buffer.
    if (makeLength > 0) std::memcpy(out + d0, c.make, makeLength - 1);
    if (modelLength > 0) std::memcpy(out + d0 + makeLength, mb_model(meta), modelLength - 1);

    if (exifCount > 0) {
        uint8_t* dir = out + exifAt;
        put16(dir, exifCount);
        uint8_t* ent = dir + 2;
        // The data area begins past the entry count, the entries and the next link. It is kept as
        // an offset from the block's start because that is what the entries store.
        uint32_t data = exifAt + 2 + 12 * exifCount + 4;
        put32(ent + 12 * exifCount, 0);
        // Writes an entry together with its 8 data bytes and moves both cursors, so the next entry
        // and its data follow directly.
        auto rational_entry = [&](uint16_t tag, int32_t num, int32_t den) {
            put_entry(ent, tag, kRational, 1, data);
            put32(out + data, num);
            put32(out + data + 4, den);
            ent += 12;
            data += 8;
        };
        // The tests match count_blocks and run in ascending tag order, as TIFF asks. An entry
        // written here but not counted there would overwrite the next link and the data behind it.
        if (pair_present(m + MB_EXPOSURE_NUM))
            rational_entry(33434, m[MB_EXPOSURE_NUM], m[MB_EXPOSURE_DEN]);
        if (pair_present(m + MB_FNUMBER_NUM))
            rational_entry(33437, m[MB_FNUMBER_NUM], m[MB_FNUMBER_DEN]);
        if (m[MB_ISO] > 0) {
            put_entry(ent, 34855, kShort, 1, 0);
            put16(ent + 8, static_cast<uint32_t>(m[MB_ISO]) & 0xFFFF);
            ent += 12;
        }
        if (dateLength > 0) {
            put_entry(ent, 36867, kAscii, dateLength, data);
            std::memcpy(out + data, mb_capture_time(meta), dateLength - 1);
            ent += 12;
            data += dateLength;
        }
        if (pair_present(m + MB_FOCAL_NUM)) rational_entry(37386, m[MB_FOCAL_NUM], m[MB_FOCAL_DEN]);
    }

    if (gpsCount > 0) {
        uint8_t* dir = out + gpsAt;
        put16(dir, gpsCount);
        uint8_t* ent = dir + 2;
        uint32_t data = gpsAt + 2 + 12 * gpsCount + 4;
        put32(ent + 12 * gpsCount, 0);
        // For values of at most four bytes, which stand in the entry in place of an offset.
        auto inline_entry = [&](uint16_t tag, uint16_t type, uint32_t count,
                                const uint8_t(&bytes)[4]) {
            put_entry(ent, tag, type, count, 0);
            std::memcpy(ent + 8, bytes, 4);
            ent += 12;
        };
        auto rationals_entry = [&](uint16_t tag, const int32_t* values, uint32_t count) {
            put_entry(ent, tag, kRational, count, data);
            // Each rational is two int32, numerator first, so a count of 3 writes six numbers in
            // 24 bytes.
            for (uint32_t k = 0; k < 2 * count; ++k) put32(out + data + 4 * k, values[k]);
            ent += 12;
            data += 8 * count;
        };
        // Counted last in count_blocks but written first, because tag 0 is the lowest.
        inline_entry(0, kByte, 4, {2, 2, 0, 0});
        if (ref_present(gps->latitudeRef))
            inline_entry(1, kAscii, 2, {static_cast<uint8_t>(gps->latitudeRef), 0, 0, 0});
        if (pair_present(gps->latitude)) rationals_entry(2, gps->latitude, 3);
        if (ref_present(gps->longitudeRef))
            inline_entry(3, kAscii, 2, {static_cast<uint8_t>(gps->longitudeRef), 0, 0, 0});
        if (pair_present(gps->longitude)) rationals_entry(4, gps->longitude, 3);
        // GPSAltitudeRef is a BYTE in EXIF; written as text, readers take
        // the byte 1 for an unknown value and the altitude for one above sea
        // level.
        if (gps->altitudeRef >= 1 && gps->altitudeRef <= 127)
            inline_entry(5, kByte, 1, {gps->altitudeRef, 0, 0, 0});
        if (pair_present(gps->altitude)) rationals_entry(6, gps->altitude, 1);
        if (pair_present(gps->timeStamp)) rationals_entry(7, gps->timeStamp, 3);
        if (gps->date[0] != 0) {
            put_entry(ent, 29, kAscii, 11, data);
            std::memcpy(out + data, gps->date, 10);
            ent += 12;
            data += 11;
        }
    }
    return static_cast<int>(total);
}

int add_iptc_keyword(int32_t iptcLength, const uint8_t* iptc, int32_t keywordLength,
                     const uint8_t* keyword, uint8_t* out) {
    if (!out || iptcLength < 0 || keywordLength < 0 || keywordLength > 0xFFFF) return -1;
    if ((iptcLength > 0 && !iptc) || (keywordLength > 0 && !keyword)) return -1;
    // The dataset length is stored high byte first, unlike the numbers of the EXIF block: 300
    // becomes 01 2C.
    const uint8_t head[5] = {0x1C, 0x02, 25, static_cast<uint8_t>(keywordLength >> 8),
                             static_cast<uint8_t>(keywordLength & 0xFF)};
    // The new block is 7 bytes of record version, 5 of dataset header and the keyword: a 5-byte
    // keyword makes 17 bytes. The result 7 is where the keyword's dataset begins.
    if (iptcLength == 0) {
        const uint8_t version[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
        std::memcpy(out, version, 7);
        std::memcpy(out + 7, head, 5);
        if (keywordLength > 0) std::memcpy(out + 12, keyword, keywordLength);
        return 7;
    }
    int64_t lastRecord = -1, lastKeywords = -1;
    for (int64_t i = 0; i + 6 <= iptcLength; ++i) {
        if (iptc[i] == 0x1C && iptc[i + 1] == 0x02) {
            lastRecord = i;
            if (iptc[i + 2] == 25) lastKeywords = i;
        }
    }
    // A Keywords dataset found past offset 0 is preferred, then the last match for record 2. With
    // no match, the bytes at offset 0 are read as a dataset header.
    const int64_t start = lastKeywords > 0 ? lastKeywords : (lastRecord >= 0 ? lastRecord : 0);
    // The dataset's own length field must lie inside the block.
    if (start + 5 > iptcLength) return -1;
    // First position after the chosen dataset: a start of 7 and a length of 3 give 7 + 5 + 3 = 15.
    const int64_t insert = start + 5 + ((iptc[start + 3] << 8) | iptc[start + 4]);
    if (insert > iptcLength) return -1;
    // The refusals all come before this first write, so out is untouched when -1 is returned. The
    // rest of the old block moves behind the new dataset.
    std::memcpy(out, iptc, insert);
    std::memcpy(out + insert, head, 5);
    if (keywordLength > 0) std::memcpy(out + insert + 5, keyword, keywordLength);
    std::memcpy(out + insert + 5 + keywordLength, iptc + insert, iptcLength - insert);
    return static_cast<int>(insert);
}

}  // extern "C"
