// The EXIF block the JPEG and TIFF writers embed: the capture metadata of
// a MetadataBuf and GpsBuf as IFD0, Exif and GPS directories, with what
// EXIF 2.3 asks of every file besides (versions, colour space, and for a
// JPEG its resolution, chroma siting, components and pixel size), every
// value longer than four bytes on a word boundary as TIFF requires.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "wq_metadata.h"

namespace {

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool pair_present(const int32_t* p) {
    return p[0] > 0 && p[1] > 0;
}
bool ref_present(char c) {
    return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 127;
}

struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> bytes;  // the value, little-endian
    int pointsTo = -1;           // index of a directory whose offset is the value
};

// One directory: entries kept in ascending tag order as TIFF requires.
struct Ifd {
    std::vector<Entry> entries;

    void add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> bytes) {
        entries.push_back({tag, type, count, std::move(bytes)});
    }
    void shorts(uint16_t tag, std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b(v.size() * 2);
        size_t i = 0;
        for (uint32_t x : v) put16(&b[2 * i++], x);
        add(tag, kShort, uint32_t(v.size()), std::move(b));
    }
    void longs(uint16_t tag, uint32_t v) {
        std::vector<uint8_t> b(4);
        put32(b.data(), v);
        add(tag, kLong, 1, std::move(b));
    }
    void rationals(uint16_t tag, const int32_t* pairs, uint32_t count) {
        std::vector<uint8_t> b(8 * size_t(count));
        for (uint32_t k = 0; k < 2 * count; ++k) put32(&b[4 * k], uint32_t(pairs[k]));
        add(tag, kRational, count, std::move(b));
    }
    // NUL-terminated text of `chars` characters at most.
    void ascii(uint16_t tag, const char* s, size_t chars) {
        const size_t n = strnlen(s, chars);
        std::vector<uint8_t> b(s, s + n);
        b.push_back(0);
        const uint32_t count = uint32_t(b.size());
        add(tag, kAscii, count, std::move(b));
    }
    void undefined(uint16_t tag, const char (&v)[5]) {
        add(tag, kUndefined, 4, std::vector<uint8_t>(v, v + 4));
    }
    void pointer(uint16_t tag, int dir) {
        add(tag, kLong, 1, std::vector<uint8_t>(4, 0));
        entries.back().pointsTo = dir;
    }

    // Directory bytes (count, entries, next 0) plus its data area, each
    // value that does not fit the entry on an even offset.
    uint64_t size() const {
        uint64_t n = 2 + 12 * uint64_t(entries.size()) + 4;
        for (const Entry& e : entries)
            if (e.bytes.size() > 4) n += (e.bytes.size() + 1) & ~uint64_t(1);
        return n;
    }
};

// Lays out the directories one after another from offset 8, each starting
// on a word boundary (every size above is even).
std::vector<uint8_t> lay_out(std::vector<Ifd>& dirs) {
    for (Ifd& d : dirs)
        std::stable_sort(d.entries.begin(), d.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<uint64_t> at(dirs.size());
    uint64_t total = 8;
    for (size_t i = 0; i < dirs.size(); ++i) {
        at[i] = total;
        total += dirs[i].size();
    }
    std::vector<uint8_t> out(size_t(total), 0);
    out[0] = 'I';
    out[1] = 'I';
    put16(&out[2], 42);
    put32(&out[4], 8);
    for (size_t i = 0; i < dirs.size(); ++i) {
        uint8_t* d = &out[size_t(at[i])];
        put16(d, uint32_t(dirs[i].entries.size()));
        uint64_t data = at[i] + 2 + 12 * uint64_t(dirs[i].entries.size()) + 4;
        for (size_t k = 0; k < dirs[i].entries.size(); ++k) {
            Entry& e = dirs[i].entries[k];
            if (e.pointsTo >= 0) put32(e.bytes.data(), uint32_t(at[size_t(e.pointsTo)]));
            uint8_t* p = d + 2 + 12 * k;
            put16(p, e.tag);
            put16(p + 2, e.type);
            put32(p + 4, e.count);
            if (e.bytes.size() <= 4) {
                std::memcpy(p + 8, e.bytes.data(), e.bytes.size());
            } else {
                put32(p + 8, uint32_t(data));
                std::memcpy(&out[size_t(data)], e.bytes.data(), e.bytes.size());
                data += (e.bytes.size() + 1) & ~uint64_t(1);
            }
        }
    }
    return out;
}

}  // namespace

extern "C" {

int32_t write_exif_block(const MetadataBuf* meta, const GpsBuf* gps, const ExifBlockFrame* frame,
                         uint8_t* out, int32_t outSize) {
    if (!meta || !gps || !frame) return -1;
    int32_t exifCount = 0, exifData = 0, gpsCount = 0, gpsData = 0, modelLen = 0, makeLen = 0,
            dateLen = 0, gpsDateLen = 0, lensLen = 0;
    char make[64] = {};
    get_exif_count(meta, &exifCount, &exifData, gps, &gpsCount, &gpsData, &modelLen, &makeLen,
                   &dateLen, &gpsDateLen, &lensLen, make);
    // Nothing to record but what the file says itself: no block.
    if (exifCount + gpsCount == 0 && modelLen == 0 && makeLen == 0) return -1;
    const bool jpeg = frame->jpeg != 0;
    std::vector<uint8_t> block;
    try {
        // Directory 0 is IFD0, then the Exif directory, then the GPS one.
        std::vector<Ifd> dirs(1);
        Ifd& ifd0 = dirs[0];  // used only until the next directory is added
        if (makeLen > 0) ifd0.ascii(271, make, 63);
        if (modelLen > 0) ifd0.ascii(272, mb_model(meta), MB_MODEL_BYTES - 1);
        ifd0.shorts(
            274, {frame->orientation >= 1 && frame->orientation <= 8 ? uint32_t(frame->orientation)
                                                                     : 1u});
        if (jpeg) {
            // The JFIF marker gives the same density; EXIF readers look here.
            const int32_t xres[2] = {frame->xResolution > 0 ? frame->xResolution : 72, 1};
            const int32_t yres[2] = {frame->yResolution > 0 ? frame->yResolution : 72, 1};
            ifd0.rationals(282, xres, 1);
            ifd0.rationals(283, yres, 1);
            ifd0.shorts(296, {2});  // inch
            ifd0.shorts(531, {1});  // chroma samples centred, as libjpeg subsamples
        }
        // The Exif directory is always there, for the tags EXIF asks of every
        // file (a tool that later adds capture data to a file without one
        // makes it up with the tags of a JPEG, which a TIFF may not carry).
        {
            dirs.emplace_back();
            Ifd& ex = dirs.back();
            const int32_t* m = meta->v;
            if (pair_present(m + MB_EXPOSURE_NUM)) ex.rationals(33434, m + MB_EXPOSURE_NUM, 1);
            if (pair_present(m + MB_FNUMBER_NUM)) ex.rationals(33437, m + MB_FNUMBER_NUM, 1);
            if (m[MB_ISO] > 0) ex.shorts(34855, {uint32_t(m[MB_ISO]) & 0xFFFF});
            ex.undefined(36864, "0230");
            if (dateLen > 0) ex.ascii(36867, mb_capture_time(meta), MB_CAPTURE_TIME_BYTES - 1);
            if (jpeg) {
                const char ycc[5] = {1, 2, 3, 0, 0}, grey[5] = {1, 0, 0, 0, 0};
                ex.undefined(37121, frame->components == 1 ? grey : ycc);
            }
            if (pair_present(m + MB_FOCAL_NUM)) ex.rationals(37386, m + MB_FOCAL_NUM, 1);
            ex.undefined(40960, "0100");
            ex.shorts(40961, {frame->colorSpace == 1 ? 1u : 0xFFFFu});
            if (jpeg) {
                ex.longs(40962, uint32_t(std::max(frame->width, 0)));
                ex.longs(40963, uint32_t(std::max(frame->height, 0)));
            }
            dirs[0].pointer(34665, int(dirs.size() - 1));
        }
        if (gpsCount > 0) {
            dirs.emplace_back();
            Ifd& g = dirs.back();
            g.add(0, kByte, 4, {2, 2, 0, 0});
            if (ref_present(gps->latitudeRef)) g.add(1, kAscii, 2, {uint8_t(gps->latitudeRef), 0});
            if (pair_present(gps->latitude)) g.rationals(2, gps->latitude, 3);
            if (ref_present(gps->longitudeRef))
                g.add(3, kAscii, 2, {uint8_t(gps->longitudeRef), 0});
            if (pair_present(gps->longitude)) g.rationals(4, gps->longitude, 3);
            if (gps->altitudeRef >= 1 && gps->altitudeRef <= 127)
                g.add(5, kByte, 1, {gps->altitudeRef});
            if (pair_present(gps->altitude)) g.rationals(6, gps->altitude, 1);
            if (pair_present(gps->timeStamp)) g.rationals(7, gps->timeStamp, 3);
            if (gps->date[0] != 0) g.ascii(29, gps->date, 10);
            dirs[0].pointer(34853, int(dirs.size() - 1));
        }
        block = lay_out(dirs);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    if (block.size() > size_t(INT32_MAX)) return -1;
    if (out) {
        if (outSize < int32_t(block.size())) return -1;
        std::memcpy(out, block.data(), block.size());
    }
    return int32_t(block.size());
}

}  // extern "C"
