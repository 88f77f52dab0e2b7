/*
 * Writes a little-endian TIFF holding one image strip with its metadata, and finds tags or
 * replaces the profile in such files. buf2tif checks its arguments, gathers the ICC, XMP, IPTC,
 * Exif and GPS parts, and lays them out with DirectoryBuilder before the output is opened; then it
 * writes header, pixels and directory block in file order. Positions are fixed in advance: the
 * pixel size places the directory, and the number of entries places the data area, so both must be
 * known before the first offset is handed out. update_tif_profile uses get_tif_tag to find the
 * entry it changes.
 */
#include "wq_tiffwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "wq_replace.h"
#include "wq_walk_guard.h"
#include "wq_xmp.h"
#include "wq_source_file.h"
#include "wq_log.h"

namespace {

enum : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    UNDEFINED = 7,
    SRATIONAL = 10
};

// Types not listed count as one byte, which fits BYTE, ASCII and UNDEFINED. A wider type needs its
// own case here, or data would copy too little and relocate_dir could take its offset for an
// inline value.
int type_size(uint16_t type) {
    switch (type) {
        case SHORT:
            return 2;
        case LONG:
            return 4;
        case RATIONAL:
        case SRATIONAL:
            return 8;
        default:
            return 1;
    }
}

// Stores little-endian bytes whatever the host's order and drops the upper 16 bits of v.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get16(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // inline value or offset
};

// Collects the directory: entries plus the data area they point into, laid
// out in the order the items are added.
class DirectoryBuilder {
  public:
    // areaStart is the absolute file position of the first data byte, so the offsets stored in
    // entries are final as soon as they are added.
    explicit DirectoryBuilder(uint64_t areaStart) : areaStart_(areaStart) {}

    void value(uint16_t tag, uint16_t type, uint32_t count, uint32_t v) {
        entries_.push_back({tag, type, count, v});
    }

    // An item whose bytes fit in the value field (4 bytes or fewer) stays
    // there, as TIFF readers expect; larger items go to the data area, on a
    // word boundary as TIFF requires of value offsets.
    void data(uint16_t tag, uint16_t type, uint32_t count, const void* bytes) {
        const size_t n = size_t(count) * type_size(type);
        if (n <= 4) {
            uint8_t v[4] = {0, 0, 0, 0};
            memcpy(v, bytes, n);
            // Read back as little-endian so that put32 in block restores the very same bytes.
            entries_.push_back({tag, type, count, get32(v)});
            return;
        }
        align();
        entries_.push_back({tag, type, count, uint32_t(offset())});
        append(bytes, n);
    }
    void align() {
        if (offset() & 1) append_zeros(1);
    }

    uint64_t offset() const { return areaStart_ + area_.size(); }
    void append(const void* bytes, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        area_.insert(area_.end(), p, p + n);
    }
    void append_zeros(size_t n) { area_.insert(area_.end(), n, 0); }
    void append16(uint32_t v) {
        uint8_t b[2];
        put16(b, v);
        append(b, 2);
    }
    void append32(uint32_t v) {
        uint8_t b[4];
        put32(b, v);
        append(b, 4);
    }

    size_t entryCount() const { return entries_.size(); }
    uint64_t areaEnd() const { return offset(); }

    // Count, entries sorted by tag, next-directory 0, data area.
    std::vector<uint8_t> block() {
        // TIFF wants entries in ascending tag order. Sorting this late changes no offset, as
        // entries hold file positions and not indexes into the area.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // 14 entries take 2 + 168 + 4 = 174 bytes; the last four stay zero, which marks the end of
        // the chain.
        std::vector<uint8_t> out(2 + 12 * entries_.size() + 4, 0);
        put16(out.data(), uint32_t(entries_.size()));
        for (size_t i = 0; i < entries_.size(); ++i) {
            uint8_t* e = out.data() + 2 + 12 * i;
            put16(e, entries_[i].tag);
            put16(e + 2, entries_[i].type);
            put32(e + 4, entries_[i].count);
            put32(e + 8, entries_[i].value);
        }
        out.insert(out.end(), area_.begin(), area_.end());
        return out;
    }

  private:
    uint64_t areaStart_;
    std::vector<Entry> entries_;
    std::vector<uint8_t> area_;
};

// The Exif and GPS directories of the EXIF block (offsets relative to the
// block), moved to an absolute file position.
struct ExifDirs {
    bool ok = false;
    std::vector<uint8_t> bytes;            // Exif directory and data, then GPS directory and data
    uint32_t exifStart = 0, gpsStart = 0;  // within the block; 0 when absent
};

ExifDirs extract_exif_dirs(const std::vector<uint8_t>& blk, uint32_t blkLen) {
    ExifDirs d;
    if (blkLen < 14) return d;
    const uint32_t n = get16(&blk[8]);
    if (10 + 12 * uint64_t(n) > blkLen) return d;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = &blk[10 + 12 * i];
        if (get16(e) == 34665) d.exifStart = get32(e + 8);
        if (get16(e) == 34853) d.gpsStart = get32(e + 8);
    }
    // One range is copied, from the first directory to the end of the block, so that a single
    // shift corrects the offsets of both; the Exif directory has to come before the GPS one for
    // this.
    const uint32_t start = d.exifStart ? d.exifStart : d.gpsStart;
    if (start == 0 || start >= blkLen) return d;
    d.bytes.assign(blk.begin() + start, blk.begin() + blkLen);
    d.ok = true;
    return d;
}

// Adds delta to every offset of the directory at dirPos (within bytes).
bool relocate_dir(std::vector<uint8_t>& bytes, size_t dirPos, int64_t delta) {
    if (dirPos + 2 > bytes.size()) return false;
    const uint32_t n = get16(&bytes[dirPos]);
    if (dirPos + 2 + 12 * uint64_t(n) > bytes.size()) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = &bytes[dirPos + 2 + 12 * i];
        const uint64_t size = uint64_t(get32(e + 4)) * type_size(uint16_t(get16(e + 2)));
        // Values of up to 4 bytes sit in the entry and must not change: one RATIONAL (8 bytes) is
        // shifted, one SHORT (2 bytes) is left alone.
        if (size > 4) put32(e + 8, uint32_t(int64_t(get32(e + 8)) + delta));
    }
    return true;
}

bool is_settings_method(int m) {
    // Codes 12 to 14 are left out, so a packet naming one of them does not count as carrying
    // settings.
    return (m >= 1 && m <= 4) || m == 10 || m == 11 || m == 15;
}

const char kSoftware[31] = "Tonvantara Merge To 32-bit HDR";
// This text has 29 characters and ends in two zeros, so that both texts can be written with the
// same count of 31.
const char kSoftwareLinear[31] = "Tonvantara Pro 5 Merge To HDR";

// Writes G of each pixel's spp samples, S bytes apiece, and leaves out row padding. stride counts
// 16-bit samples when from16Bits is set and bytes otherwise, which follows from the pointer type
// it is added to.
int write_rows(FILE* f, const void* pixels, const ImageInfoRecord& info, int64_t stride, int G,
               int S) {
    const int64_t w = info.width, spp = info.samplesPerPixel;
    const size_t outRow = size_t(w * G * S);
    if (info.from16Bits == 0 && G == spp) {
        for (int64_t y = 0; y < info.height; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(pixels) + y * stride;
            if (fwrite(row, 1, outRow, f) != outRow) return -3;
        }
        return 0;
    }
    std::vector<uint8_t> buf;
    try {
        buf.resize(outRow);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    for (int64_t y = 0; y < info.height; ++y) {
        if (info.from16Bits) {
            // Only the high byte of each sample is kept: 0xABCD becomes 0xAB.
            const uint16_t* row = static_cast<const uint16_t*>(pixels) + y * stride;
            for (int64_t x = 0; x < w; ++x)
                for (int c = 0; c < G; ++c) buf[size_t(x * G + c)] = uint8_t(row[x * spp + c] >> 8);
        } else {
            const uint8_t* row = static_cast<const uint8_t*>(pixels) + y * stride;
            for (int64_t x = 0; x < w; ++x)
                memcpy(&buf[size_t(x * G * S)], row + x * spp * S, size_t(G * S));
        }
        if (fwrite(buf.data(), 1, outRow, f) != outRow) return -3;
    }
    return 0;
}

int32_t buf2tif_impl(const void* pixels, const ImageInfoRecord* info, int32_t stride,
                     const uint8_t* icc, const MetadataBuf* metaIn, const GpsBuf* gpsIn,
                     int32_t iptcLength, const uint8_t* iptc, int32_t method,
                     const TmParam* settings, int32_t xmpLength, const uint8_t* xmp,
                     const char* path) {
    // Arguments: pointers, sizes, formats.
    if (!pixels || !info || !path || !*path) return -1;
    // Both sides are stored as SHORT below, so 65535 is the most they can hold.
    if (info->width < 1 || info->width > 65535 || info->height < 1 || info->height > 65535)
        return -1;
    if (info->iccLength < 0) return -1;
    const int spp = info->samplesPerPixel, depth = info->bitsPerSample;
    if (spp < 1 || spp > 4) return -1;
    if (depth != 8 && depth != 16 && depth != 32 && depth != 3216) return -1;
    if (info->from16Bits != 0 && (info->from16Bits != 1 || depth != 8)) return -1;
    if (method > 0 && !settings) return -1;

    // The last sample of 4- and 2-sample pixels is not written: 4 become 3, and 2 become 1.
    const int G = spp == 4 ? 3 : spp == 2 ? 1 : spp;
    // 3216 asks for 16-bit floating-point output: 2 bytes per sample, with sample format 3 like
    // depth 32.
    const int S = depth == 3216 ? 2 : depth / 8;
    const int bits = depth == 3216 ? 16 : depth;
    const bool floatOut = depth == 32 || depth == 3216;
    const bool linear = info->linearRaw != 0;
    // In the unit write_rows expects: 100 four-sample pixels need 400 when from16Bits is set, and
    // 1600 for 32-bit samples.
    const int64_t minStride = int64_t(info->width) * spp * (info->from16Bits ? 1 : S);
    if (stride < minStride) return -1;
    const uint64_t D = uint64_t(info->width) * info->height * G * S;
    // The directory starts on a word boundary as TIFF requires: an odd strip
    // is followed by one zero byte.
    const uint64_t P = 8 + D + (D & 1);

    MetadataBuf meta{};
    GpsBuf gps{};
    if (metaIn) meta = *metaIn;
    if (gpsIn) gps = *gpsIn;

    int32_t exifCount = 0, exifData = 0, gpsCount = 0, gpsData = 0, modelLen = 0, makeLen = 0,
            dateLen = 0, gpsDateLen = 0, lensLen = 0;
    char make[64] = {};
    get_exif_count(&meta, &exifCount, &exifData, &gps, &gpsCount, &gpsData, &modelLen, &makeLen,
                   &dateLen, &gpsDateLen, &lensLen, make);
    modelLen = std::clamp(modelLen, 0, 64);
    makeLen = std::clamp(makeLen, 0, 64);

    // Only RGB profiles are written: a CMYK or Lab source's profile would
    // misdescribe the pixels written here.
    bool writeIcc = icc && info->iccLength > 0;
    // Bytes 16 to 18 of an ICC header begin the colour space signature. A profile of 20 bytes or
    // fewer is not tested and stays in.
    if (writeIcc && info->iccLength > 20 && memcmp(icc + 16, "RGB", 3) != 0) writeIcc = false;

    // XMP packet.
    std::vector<uint8_t> packet;
    bool writeXmp = false;
    const bool callerPacket = xmp && xmpLength > 0;
    // Without a caller's packet, a lens name alone is reason enough to build one.
    bool buildXmp = method > 0 || (!callerPacket && lensLen > 0);
    if (callerPacket) {
        std::vector<char> text(xmp, xmp + xmpLength);
        if (text.back() != 0) text.push_back(0);
        const int32_t m =
            get_settings_from_xmp(-1, int32_t(text.size()), text.data(), nullptr, nullptr);
        // The caller's packet is written when it names a method with settings or when no method
        // was passed; otherwise a packet built from method and settings takes its place.
        if (is_settings_method(m) || method <= 0) {
            packet.assign(text.begin(), text.end() - 1);
            writeXmp = !packet.empty();
            buildXmp = false;
        }
    }
    if (buildXmp) {
        char lens[65] = {};
        memcpy(lens, mb_lens(&meta), 64);
        const int32_t lensArg = std::min(lensLen, 64);
        const float* slots = settings ? settings->slot : nullptr;
        // The first call gives the length, the second fills the buffer. A result longer than
        // announced is not used; the bytes left over, with the spare one, become spaces so that no
        // zeros trail the text.
        const int32_t n = embed_xmp(0, method, slots, lensArg, lens, nullptr);
        if (n > 0) {
            packet.assign(size_t(n) + 1, 0);
            const int32_t w =
                embed_xmp(1, method, slots, lensArg, lens, reinterpret_cast<char*>(packet.data()));
            if (w > 0 && w <= n) {
                std::fill(packet.begin() + w, packet.end(), uint8_t(' '));
                writeXmp = true;
            }
        }
    }

    // EXIF and GPS directories, taken from the EXIF block built for a TIFF
    // (versions and colour space added, values word-aligned). Integer pixels
    // without a profile are sRGB; float pixels are scene values, and a
    // profile says itself what the pixels are.
    ExifDirs dirs;
    if (exifCount > 0 || gpsCount > 0 || modelLen > 0 || makeLen > 0) {
        const ExifBlockFrame frame = {0,
                                      info->width,
                                      info->height,
                                      info->xResolution,
                                      info->xResolution,
                                      G,
                                      writeIcc || floatOut ? 65535 : 1,
                                      info->orientation};
        // Built in two calls, first for the length and then for the bytes; a differing second
        // length leaves dirs empty, and the image is then written without Exif and GPS.
        const int32_t L = write_exif_block(&meta, &gps, &frame, nullptr, 0);
        std::vector<uint8_t> blk(size_t(std::max(L, 0)));
        if (L > 0 && write_exif_block(&meta, &gps, &frame, blk.data(), L) == L)
            dirs = extract_exif_dirs(blk, uint32_t(L));
        if (!dirs.ok) wq_log("buf2tif: EXIF block could not be built; Exif and GPS left out\n");
    }
    const bool hasExif = dirs.ok && dirs.exifStart != 0;
    const bool hasGps = dirs.ok && dirs.gpsStart != 0;

    // The fourteen are 256 to 259, 262, 273, 274, 277 to 279, 282 to 284 and 296. A tag added or
    // made conditional below must be counted here as well.
    const int N = 14 + (floatOut ? 2 : 0) + (linear ? 7 : 0) + (makeLen > 0) + (modelLen > 0) +
                  writeIcc + writeXmp + (iptcLength > 0 && iptc) + hasExif + hasGps;
    DirectoryBuilder dir(P + 2 + 12 * uint64_t(N) + 4);

    // Data area in its fixed order; entries are sorted when the block is made.
    if (linear) dir.value(254, LONG, 1, 0);
    dir.value(256, SHORT, 1, uint32_t(info->width));
    dir.value(257, SHORT, 1, uint32_t(info->height));
    if (G == 3) {
        uint8_t b[6];
        for (int i = 0; i < 3; ++i) put16(b + 2 * i, uint32_t(bits));
        dir.data(258, SHORT, 3, b);
    } else {
        dir.value(258, SHORT, 1, uint32_t(bits));
    }
    dir.value(259, SHORT, 1, 1);
    // Grey stays 1 (black is zero) even for linear data; 34892 marks linear raw colour and 2 RGB.
    dir.value(262, SHORT, 1, G == 1 ? 1 : linear ? 34892 : 2);
    if (makeLen > 0) {
        // The last counted byte is forced to zero because ASCII values must end in one; a 64-byte
        // text without one loses its last character.
        make[makeLen - 1] = 0;
        dir.data(271, ASCII, uint32_t(makeLen), make);
    }
    if (modelLen > 0) {
        char model[64];
        memcpy(model, mb_model(&meta), size_t(modelLen));
        model[modelLen - 1] = 0;
        dir.data(272, ASCII, uint32_t(modelLen), model);
    }
    // The pixels form one strip straight after the 8-byte header, which is why rows per strip
    // equals the height and the byte count is D.
    dir.value(273, LONG, 1, 8);
    dir.value(274, SHORT, 1,
              info->orientation >= 1 && info->orientation <= 8 ? uint32_t(info->orientation) : 1);
    dir.value(277, SHORT, 1, uint32_t(G));
    dir.value(278, SHORT, 1, uint32_t(info->height));
    dir.value(279, LONG, 1, uint32_t(D));
    dir.value(284, SHORT, 1, 1);
    {
        uint8_t r[8];
        // Stored as a fraction over 1000: 300 becomes 300000 / 1000, in dots per inch through tag
        // 296.
        put32(r, uint32_t(info->xResolution) * 1000u);
        put32(r + 4, 1000);
        dir.data(282, RATIONAL, 1, r);
        dir.data(283, RATIONAL, 1, r);
    }
    dir.value(296, SHORT, 1, 2);
    if (floatOut) {
        dir.data(305, ASCII, 31, linear ? kSoftwareLinear : kSoftware);
        const uint8_t fmt[6] = {3, 0, 3, 0, 3, 0};
        dir.data(339, SHORT, 3, fmt);
    }
    if (writeIcc) dir.data(34675, UNDEFINED, uint32_t(info->iccLength), icc);
    if (writeXmp) {
        // Embedded between its xpacket lines, as XMP readers expect of a file.
        const std::string wrapped =
            tv::xpacket_wrapped(reinterpret_cast<const char*>(packet.data()), packet.size());
        dir.data(700, BYTE, uint32_t(wrapped.size()), wrapped.data());
    }
    if (iptcLength > 0 && iptc) {
        // IPTC goes out as LONGs, so its length is rounded up and padded with zeros: 10 bytes make
        // 3 words.
        const uint32_t words = (uint32_t(iptcLength) + 3) / 4;
        std::vector<uint8_t> padded(size_t(words) * 4, 0);
        memcpy(padded.data(), iptc, size_t(iptcLength));
        dir.data(33723, LONG, words, padded.data());
    }
    if (dirs.ok) {
        dir.align();  // the block's offsets are even: an even shift keeps them so
        const uint32_t start = hasExif ? dirs.exifStart : dirs.gpsStart;
        // Where the bytes land less where they lay in the block: a directory moved from 200 to
        // 5000 gives 4800, and an offset of 260 becomes 5060. Nothing may be added to the data
        // area between this line and the append below, or the offsets would miss their data.
        const int64_t delta = int64_t(dir.offset()) - int64_t(start);
        bool ok = true;
        if (hasExif) ok = relocate_dir(dirs.bytes, 0, delta) && ok;
        // dirs.bytes begins at start, so the GPS directory's index in it is the difference; with
        // GPS alone it is 0.
        if (hasGps) ok = relocate_dir(dirs.bytes, dirs.gpsStart - start, delta) && ok;
        if (!ok) return -1;
        if (hasExif) dir.value(34665, LONG, 1, uint32_t(dirs.exifStart + delta));
        if (hasGps) dir.value(34853, LONG, 1, uint32_t(dirs.gpsStart + delta));
        dir.append(dirs.bytes.data(), dirs.bytes.size());
    }
    if (linear) {
        dir.value(50706, BYTE, 4, 0x00000401u);  // bytes 1, 4, 0, 0
        dir.data(50708, ASCII, 5, "JPEG");
        const uint8_t black[24] = {};
        dir.data(50714, RATIONAL, 3, black);
        uint8_t white[12];
        for (int i = 0; i < 3; ++i) {
            if (floatOut)
                put32(white + 4 * i, 32768);
            else
                put16(white + 2 * i, 65535);
        }
        dir.data(50717, floatOut ? LONG : SHORT, 3, white);
        const int32_t matrix[9] = {2041, -565, -344, -969, 1875, 41, 13, -118, 1015};
        uint8_t m[72];
        for (int i = 0; i < 9; ++i) {
            // Thousandths as signed fractions: 2041 / 1000 is 2.041, and the cast keeps a negative
            // numerator in two's complement.
            put32(m + 8 * i, uint32_t(matrix[i]));
            put32(m + 8 * i + 4, 1000);
        }
        dir.data(50721, SRATIONAL, 9, m);
        uint8_t xy[16];
        put32(xy, 312);
        put32(xy + 4, 1000);
        put32(xy + 8, 328);
        put32(xy + 12, 1000);
        dir.data(50729, RATIONAL, 2, xy);
    }
    // Each entry too many or too few would put the data area 12 bytes off, and the stored offsets
    // with it.
    if (int(dir.entryCount()) != N) return -1;  // the count above and the entries must agree
    // TIFF offsets have 32 bits, and sizes and positions were cast to that above, so an overflow
    // is caught here, before the output is opened.
    if (dir.areaEnd() > 0xFFFFFFFFull) {
        wq_log("buf2tif: %s would pass 4 GiB\n", path);
        return -1;
    }
    std::vector<uint8_t> block = dir.block();

    tv::ReplacingFile file(path);
    FILE* f = file.stream();
    if (!f) {
        const int failure = errno;
        wq_log("Could not open for writing file:  %s\n", path);
        errno = failure;
        return -1;
    }
    // A failed write names its cause ("No space left on device") and leaves
    // errno as the write set it.
    auto failed = [&](int code) {
        const int failure = errno;
        wq_log("buf2tif: could not write %s: %s\n", path, strerror(failure));
        errno = failure;
        return code;
    };
    uint8_t header[8] = {'I', 'I', 42, 0};
    put32(header + 4, uint32_t(P));
    if (fwrite(header, 1, 8, f) != 8) return failed(-2);
    if (int rc = write_rows(f, pixels, *info, stride, G, S)) return failed(rc);
    // Matches the padding counted in P: a 5 x 1 RGB image of 8 bits has D = 15, so the directory
    // starts at 8 + 15 + 1 = 24.
    if ((D & 1) && fputc(0, f) == EOF) return failed(-3);
    if (fwrite(block.data(), 1, block.size(), f) != block.size()) return failed(-12);
    if (!file.commit()) return failed(-12);
    return info->height;
}

}  // namespace

extern "C" {

int32_t buf2tif(const void* pixels, const ImageInfoRecord* info, int32_t stride, const uint8_t* icc,
                const MetadataBuf* meta, const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc,
                int32_t method, const TmParam* settings, int32_t xmpLength, const uint8_t* xmp,
                const char* path) {
    // Keeps an allocation failure from leaving through the C interface as an exception.
    try {
        return buf2tif_impl(pixels, info, stride, icc, meta, gps, iptcLength, iptc, method,
                            settings, xmpLength, xmp, path);
    } catch (const std::bad_alloc&) {
        wq_log("buf2tif: out of memory\n");
        return -1;
    }
}

// Returns the file position of the first entry with the tag; -1 when the walk ends without it, -2
// for null arguments, a header that is not little-endian TIFF or an empty directory, -3 when a
// seek or read fails. count and value are written only on success, and the stream is not moved
// back.
int64_t get_tif_tag(FILE* stream, int32_t tag, int32_t* count, int32_t* value) {
    if (!stream || !count || !value) return -2;
    uint8_t h[8];
    if (fseeko(stream, 0, SEEK_SET) != 0) return -3;
    if (fread(h, 1, 8, stream) != 8 || h[0] != 'I' || h[1] != 'I' || get16(h + 2) != 42) return -2;
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) return -3;
    // The walk of the metadata readers' guard: each directory is read once
    // (a chain that loops or overlaps ends at its first repeat) and the
    // entries read stay within the budget the file's size gives.
    tv::MetadataWalk walk(st.st_size, 0, 8);
    uint32_t next = get32(h + 4);
    for (;;) {
        if (next == 0) return -1;
        uint8_t b[4];
        if (fseeko(stream, off_t(next), SEEK_SET) != 0) return -3;
        if (fread(b, 1, 2, stream) != 2) return -3;
        const uint32_t n = get16(b);
        if (n == 0) return -2;
        if (!walk.enter_directory(next, n)) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            if (!walk.take_entry()) return -1;
            const off_t pos = ftello(stream);
            uint8_t e[12];
            if (pos < 0 || fread(e, 1, 12, stream) != 12) return -3;
            // The cast lets a tag that was passed as a negative 16-bit number match: -30861 is
            // 34675.
            if (get16(e) != uint32_t(uint16_t(tag))) continue;
            const uint32_t type = get16(e + 2), c = get32(e + 4);
            *count = int32_t(c);
            *value = int32_t(type == SHORT && c <= 2 ? get16(e + 8) : get32(e + 8));
            return int64_t(pos);
        }
        if (fread(b, 1, 4, stream) != 4) return -3;
        next = get32(b);
    }
}

int32_t update_tif_profile(int32_t length, const uint8_t* profile, const char* path) {
    if (length < 1 || !profile || !path) return -1;
    int32_t count = 0, value = 0;
    int64_t entry;
    off_t size;
    {
        FILE* f = tv::open_source(path);
        if (!f) {
            wq_log("Can not open input file for reading\n");
            return -1;
        }
        entry = get_tif_tag(f, 34675, &count, &value);
        const bool sized = fseeko(f, 0, SEEK_END) == 0;
        size = sized ? ftello(f) : -1;
        fclose(f);
        // A failed search, whether the tag is missing or the file could not be read as TIFF, gives
        // 0 and leaves the file unchanged.
        if (entry < 0) return 0;
        if (size < 0) return -1;
    }
    // The extra 1 is room for the padding byte; the profile's position and end must fit in 32
    // bits.
    if (uint64_t(size) + 1 + uint64_t(length) > 0xFFFFFFFFull) return -2;

    // The new profile goes in first and the entry is changed last, so a
    // failure on the way leaves the file pointing at a complete profile.
    FILE* a = fopen(path, "ab");
    if (!a) {
        wq_log("Can not open input file for appending\n");
        return -1;
    }
    // The profile starts on a word boundary, as TIFF requires of values.
    const bool padded = (size & 1) == 0 || fputc(0, a) != EOF;
    // size now is the profile's position: a file of 1001 bytes gets one zero byte and the profile
    // at 1002.
    if (size & 1) ++size;
    const bool appended = padded && fwrite(profile, 1, size_t(length), a) == size_t(length);
    // fclose flushes buffered bytes, so its result decides too whether the append succeeded.
    if (fclose(a) != 0 || !appended) return -2;

    FILE* u = fopen(path, "r+b");
    if (!u) {
        wq_log("Can not open input file for update\n");
        return -1;
    }
    uint8_t t[2];
    // The tag is read again to make sure the entry is still at that position before it is
    // overwritten.
    if (fseeko(u, off_t(entry), SEEK_SET) != 0 || fread(t, 1, 2, u) != 2 || get16(t) != 34675) {
        fclose(u);
        return -1;
    }
    uint8_t fields[8];
    // Only count and value, 4 bytes into the entry, are replaced; tag and type stay, and the old
    // profile's bytes remain in the file.
    put32(fields, uint32_t(length));
    put32(fields + 4, uint32_t(size));
    const bool ok = fseeko(u, off_t(entry + 4), SEEK_SET) == 0 && fwrite(fields, 1, 8, u) == 8;
    if (fclose(u) != 0 || !ok) return -2;
    return length;
}

}  // extern "C"
