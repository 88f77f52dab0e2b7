#include "wq_exif.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wq_walk_guard.h"
#include "wq_xmp.h"
#include "wq_source_file.h"
#include "wq_log.h"

namespace {

constexpr int kII = 0x4949;
constexpr int kMM = 0x4D4D;

// A read-only stream that knows the file's size and remembers whether a read
// ran out of data, so a handler can drop a value it could not read whole.
struct Src {
    FILE* f = nullptr;
    int64_t size = 0;
    int order = kII;
    bool bad = false;

    explicit Src(FILE* file, int byteOrder = kII) : f(file), order(byteOrder) {
        struct stat st;
        if (fstat(fileno(f), &st) == 0) size = st.st_size;
    }

    int byte() {
        const int c = std::fgetc(f);
        if (c == EOF) bad = true;
        return c;
    }
    uint32_t be16() {
        const uint32_t a = byte() & 0xFF, b = byte() & 0xFF;
        return (a << 8) | b;
    }
    uint32_t be32() {
        const uint32_t hi = be16();
        return (hi << 16) | be16();
    }
    uint32_t u16() {
        const uint32_t a = byte() & 0xFF, b = byte() & 0xFF;
        return order == kII ? (a | (b << 8)) : ((a << 8) | b);
    }
    uint32_t u32() {
        const uint32_t a = u16(), b = u16();
        return order == kII ? (a | (b << 16)) : ((a << 16) | b);
    }
    // Positions are kept as int32 in the records; anything beyond that range
    // cannot be reached.
    bool seek(int64_t pos) {
        if (pos < 0 || pos > INT32_MAX) return false;
        std::clearerr(f);
        bad = false;
        return fseeko(f, pos, SEEK_SET) == 0;
    }
    bool skip(int64_t n) { return seek(tell() + n); }
    int64_t tell() { return ftello(f); }
    bool read(void* dst, size_t n) {
        const size_t got = std::fread(dst, 1, n, f);
        if (got != n) bad = true;
        return got == n;
    }
    // Text up to `maxChars` characters, ending after a newline or at the end
    // of the file; dst holds maxChars + 1 bytes.
    void text(char* dst, int maxChars) {
        int n = 0;
        while (n < maxChars) {
            const int c = std::fgetc(f);
            if (c == EOF) break;
            dst[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        dst[n] = 0;
    }
};

struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

struct Entry {
    uint32_t tag, type, count, value;
    uint8_t raw[4];  // the value field in file order
};

// Reads the 12-byte entry at the stream's position.
bool read_entry(Src& s, Entry& e) {
    s.bad = false;
    e.tag = s.u16();
    e.type = s.u16();
    e.count = s.u32();
    if (!s.read(e.raw, 4) || s.bad) return false;
    if (e.type == 3 && e.count <= 2) {
        e.value = s.order == kII ? (e.raw[0] | (e.raw[1] << 8)) : ((e.raw[0] << 8) | e.raw[1]);
    } else {
        const uint32_t b0 = e.raw[0], b1 = e.raw[1], b2 = e.raw[2], b3 = e.raw[3];
        e.value = s.order == kII ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24))
                                 : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
    }
    return true;
}

// Signed rational at the stream's position; false when it ran out of data.
bool read_rational(Src& s, int32_t& num, int32_t& den) {
    s.bad = false;
    num = static_cast<int32_t>(s.u32());
    den = static_cast<int32_t>(s.u32());
    return !s.bad;
}

int type_size(uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// The sub-directory walks below read a directory only when the walk can
// claim it, so many pointers to one sub-directory read it once.
void parse_exif(Src& s, int64_t base, ExifInfo* info, tv::MetadataWalk& walk) {
    const int64_t dir = s.tell();
    s.bad = false;
    const uint32_t count = s.u16();
    if (s.bad || count == 0 || !walk.enter_directory(dir, count)) return;
    double candidate = 0.0;
    for (uint32_t k = 0; k < count; ++k) {
        Entry e;
        if (!walk.take_entry()) break;
        if (!s.seek(dir + 2 + 12 * int64_t(k)) || !read_entry(s, e)) break;
        if (!s.seek(base + e.value)) continue;
        int32_t num = 0, den = 0;
        switch (e.tag) {
            case 33434:
                if (read_rational(s, num, den) && den > 0)
                    info->exposureTime = float(num) / float(den);
                break;
            case 33437:
                if (read_rational(s, num, den) && den > 0) info->fNumber = float(num) / float(den);
                break;
            case 34855:
                info->iso = static_cast<int32_t>(e.value);
                break;
            case 36867:
                s.text(info->captureTime, 19);
                break;
            case 37377:
                if (read_rational(s, num, den)) {
                    const double v = den != 0 ? double(float(num) / float(den)) : double(num);
                    candidate = v != 0.0 ? 1.0 / std::exp(v * std::log(2.0)) : 0.0;
                }
                break;
            case 37378:
            case 37381:
                if (info->fNumber == 0.0f && read_rational(s, num, den) && den > 0)
                    info->fNumber =
                        static_cast<float>(std::pow(2.0, double(float(num) / float(den)) / 2.0));
                break;
            case 37386:
                if (read_rational(s, num, den) && den > 0)
                    info->focalLength = float(num) / float(den);
                break;
            case 41486:
                if (read_rational(s, num, den) && den > 0)
                    info->focalPlaneXRes = float(num) / float(den);
                break;
            case 41488:
                info->focalPlaneResUnit = static_cast<int32_t>(e.value);
                break;
            case 41493:
                if (info->iso == 0 && read_rational(s, num, den))
                    info->iso = den > 0 ? num / den : num;
                break;
            case 40961:
                // 1 sRGB; 2 is what some cameras write for Adobe RGB (1998).
                // Uncalibrated (65535) leaves the field at 0.
                if (e.value == 1 || e.value == 2) info->colorSpace = static_cast<int32_t>(e.value);
                break;
            case 41989:
                info->focalLength35mm = static_cast<int32_t>(e.value);
                break;
            default:
                break;
        }
    }
    if (candidate > 0.0 && info->exposureTime == 0.0f)
        info->exposureTime = static_cast<float>(candidate);
}

// Up to three rationals into dst (num, den pairs); each is stored only when
// it was read whole.
void read_rationals(Src& s, uint32_t count, int32_t* dst) {
    const uint32_t n = count < 3 ? count : 3;
    for (uint32_t k = 0; k < n; ++k) {
        int32_t num, den;
        if (!read_rational(s, num, den)) return;
        dst[2 * k] = num;
        dst[2 * k + 1] = den;
    }
}

void parse_gps(Src& s, int64_t base, ExifInfo* info, tv::MetadataWalk& walk) {
    const int64_t dir = s.tell();
    s.bad = false;
    const uint32_t count = s.u16();
    if (s.bad || !walk.enter_directory(dir, count)) return;
    for (uint32_t k = 0; k < count; ++k) {
        Entry e;
        if (!walk.take_entry()) break;
        if (!s.seek(dir + 2 + 12 * int64_t(k)) || !read_entry(s, e)) break;
        const uint32_t offset =
            (s.order == kII)
                ? (e.raw[0] | (e.raw[1] << 8) | (e.raw[2] << 16) | (uint32_t(e.raw[3]) << 24))
                : ((uint32_t(e.raw[0]) << 24) | (e.raw[1] << 16) | (e.raw[2] << 8) | e.raw[3]);
        switch (e.tag) {
            case 1:
                info->latitudeRef = static_cast<char>(e.raw[0]);
                continue;
            case 3:
                info->longitudeRef = static_cast<char>(e.raw[0]);
                continue;
            case 5:
                info->altitudeRef = static_cast<char>(e.raw[0]);
                continue;
            default:
                break;
        }
        if (!s.seek(base + offset)) continue;
        switch (e.tag) {
            case 2:
                read_rationals(s, e.count, info->latitude);
                break;
            case 4:
                read_rationals(s, e.count, info->longitude);
                break;
            case 6: {
                int32_t num, den;
                if (read_rational(s, num, den)) {
                    info->altitude[0] = num;
                    info->altitude[1] = den;
                }
                break;
            }
            case 7:
                read_rationals(s, e.count, info->gpsTimeStamp);
                break;
            case 29:
                if (e.count >= 6) s.text(info->gpsDate, (e.count <= 10 ? int(e.count) : 11) - 1);
                break;
            default:
                break;
        }
    }
}

// A block that overlaps one already scanned (or a directory) is skipped, so
// many entries pointing into one block scan it once.
int parse_photoshop(Src& s, int64_t length, ExifInfo* info, tv::MetadataWalk& walk) {
    const int64_t start = s.tell();
    // Only the part of the block that lies inside the file is buffered, so a
    // hostile length cannot make us allocate more than the file holds.
    int64_t avail = s.size - start;
    if (avail < 0) avail = 0;
    const int64_t n = length < avail ? (length > 0 ? length : 0) : avail;
    if (n > 0 && !walk.claim(start, n)) return 1;
    std::vector<uint8_t> buf;
    try {
        buf.assign(static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    if (n > 0) std::fread(buf.data(), 1, static_cast<size_t>(n), s.f);
    int result = 1;
    for (int64_t i = 0; i + 8 <= n; ++i) {
        if (std::memcmp(&buf[i], "8BIM", 4) != 0) continue;
        const uint32_t id = (buf[i + 4] << 8) | buf[i + 5];
        if (id == 0x040C) {
            if (!s.seek(start + i + 16)) continue;
            s.bad = false;
            const uint32_t w = s.be32(), h = s.be32(), rowBytes = s.be32();
            s.be32();  // total size
            const uint32_t compressed = s.be32();
            s.be32();  // bits per pixel and planes
            if (s.bad || compressed > INT32_MAX) continue;
            info->thumbWidth = static_cast<int32_t>(w);
            info->thumbHeight = static_cast<int32_t>(h);
            info->thumbRowBytes = static_cast<int32_t>(rowBytes);
            info->thumbLength = static_cast<int32_t>(compressed);
            info->thumbOffset = static_cast<int32_t>(s.tell());
            result = info->thumbLength;
        } else if (id == 0x0404 && buf[i + 6] == 0 && buf[i + 7] == 0) {
            if (!s.seek(start + i + 8)) continue;
            s.bad = false;
            const uint32_t size = s.be32();
            if (s.bad || size > INT32_MAX) continue;
            info->iptcLength = static_cast<int32_t>(size);
            info->iptcOffset = static_cast<int32_t>(s.tell());
        }
    }
    return result;
}

// Reads the next JPEG marker code between segments: stray bytes before its
// 0xFF are skipped as libjpeg skips them (djpeg reads such a file with its
// warning of extraneous bytes, and so do the system's decoders), and so is a
// stuffed FF 00, which marks nothing; then up to five 0xFF bytes and the
// code. Returns the code, -1 at the end of the file, -2 after five 0xFF
// bytes.
int read_marker(Src& s) {
    for (;;) {
        int c = s.byte();
        while (c != EOF && c != 0xFF) c = s.byte();
        int fill = 0;
        while (c == 0xFF) {
            if (++fill == 5) return -2;
            c = s.byte();
        }
        if (c == EOF) return -1;
        if (c != 0x00) return c;
    }
}

bool method_has_settings_block(int32_t m) {
    return m == 1 || m == 2 || m == 3 || m == 4 || m == 10 || m == 11 || m == 15;
}

const char kXmpId[29] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and the NUL

// The XMP packet (if any) in the APP1 segment that follows the Exif segment.
// Returns 1, or -1 for an invalid segment length.
int find_jpeg_xmp(Src& s, ExifInfo* info) {
    for (int segment = 0; segment < 10; ++segment) {
        const int code = read_marker(s);
        if (code < 0 || code == 0xD9 || code == 0xDA) return 1;
        s.bad = false;
        const uint32_t len = s.be16();
        if (s.bad) return 1;
        if (code != 0xE1) {
            if (len < 2) {
                wq_log("%s", "invalid marker\n");
                return -1;
            }
            if (!s.skip(int64_t(len) - 2)) return 1;
            continue;
        }
        char id[29];
        // The segment length counts its two length bytes and the 29-byte
        // identifier; only what follows is the packet.
        if (len < 2 + 29 + 1 || !s.read(id, 29) || std::memcmp(id, kXmpId, 29) != 0) return 1;
        const int32_t packetLength = static_cast<int32_t>(len) - 31;
        const int64_t packetOffset = s.tell();
        std::vector<char> packet(static_cast<size_t>(packetLength) + 1, 0);
        const bool whole = s.read(packet.data(), static_cast<size_t>(packetLength));
        int32_t method = 0;
        if (whole) {
            get_settings_from_xmp(100, packetLength + 1, packet.data(), info->lens, nullptr);
            method = get_settings_from_xmp(-1, packetLength + 1, packet.data(), nullptr, nullptr);
        }
        if (whole && method_has_settings_block(method) && packetOffset <= INT32_MAX) {
            info->xmpLength = packetLength;
            info->xmpOffset = static_cast<int32_t>(packetOffset);
        } else {
            info->xmpLength = 0;
            info->xmpOffset = 0;
        }
        return 1;
    }
    return 1;
}

// First scan of a JPEG: finds the Exif segment and the TIFF header in it.
// Returns 1 with `base` set, or the negative result of getExifData.
int find_jpeg_exif(Src& s, ExifInfo* info, int64_t& base) {
    if (s.byte() != 0xFF || s.byte() != 0xD8) return -1;
    for (;;) {
        const int code = read_marker(s);
        if (code == -2) {
            wq_log("%s", "too many padding bytes\n");
            return -1;
        }
        if (code < 0) return -1;  // the file ended before any APP1, SOS or EOI
        if (code == 0xD9 || code == 0xDA) return -2;
        s.bad = false;
        const uint32_t len = s.be16();
        if (s.bad) return -1;
        if (len < 2) {
            wq_log("%s", "invalid marker\n");
            return -1;
        }
        if (code != 0xE1) {
            if (!s.skip(int64_t(len) - 2)) return -1;
            continue;
        }
        const int64_t segmentEnd = s.tell() + len - 2;
        uint8_t head[6];
        if (!s.read(head, 6) || std::memcmp(head, "Exif\0\0", 6) != 0) return -2;
        base = s.tell();
        if (!s.seek(segmentEnd)) return 1;
        const int r = find_jpeg_xmp(s, info);
        return r < 0 ? r : 1;
    }
}

// PSD or PSB: finds the EXIF resource (1058), whose data is the TIFF header.
int find_psd_exif(Src& s, int64_t& base) {
    uint8_t head[26];
    if (!s.read(head, 4)) return -1;
    if (std::memcmp(head, "8BPS", 4) != 0) return -2;
    if (!s.read(head + 4, 22)) return -1;
    const int channels = (head[12] << 8) | head[13];
    const int mode = (head[24] << 8) | head[25];
    if (channels < 3 || mode != 3) return -3;
    s.bad = false;
    const uint32_t colorModeLength = s.be32();
    if (s.bad || !s.skip(colorModeLength)) return -1;
    s.bad = false;
    const uint32_t sectionLength = s.be32();
    if (s.bad || sectionLength == 0) return -1;
    const int64_t sectionStart = s.tell();
    // Every step moves at least 12 bytes, and a step past the end of the file
    // fails on its signature, so the walk always ends.
    for (int64_t walked = 0; walked < sectionLength;) {
        uint8_t sig[4];
        if (!s.seek(sectionStart + walked) || !s.read(sig, 4) || std::memcmp(sig, "8BIM", 4) != 0)
            return -1;
        s.bad = false;
        const uint32_t id = s.be16();
        s.be16();  // name, taken to be empty
        const uint32_t size = s.be32();
        if (s.bad) return -1;
        if (id == 1058) {
            base = sectionStart + walked + 12;
            return 1;
        }
        walked += 12 + int64_t(size) + (size & 1);
    }
    return -1;
}

// Walks at most three directories from the TIFF header at `base`, each read
// once: a directory that overlaps the header or one already read ends the
// walk, keeping what was read.
int read_tiff_directories(Src& s, int64_t base, int kind, ExifInfo* info) {
    tv::MetadataWalk walk(s.size, base, base + 8);
    uint8_t mark[2];
    if (!s.seek(base) || !s.read(mark, 2)) return -2;
    if (mark[0] == 'I' && mark[1] == 'I')
        s.order = kII;
    else if (mark[0] == 'M' && mark[1] == 'M')
        s.order = kMM;
    else
        return -2;
    s.bad = false;
    const uint32_t magic = s.u16();
    if (s.bad || magic != 42) return -3;
    uint32_t next = s.u32();
    if (s.bad) return -1;
    for (int d = 0; d < 3 && next != 0; ++d) {
        const int64_t dir = base + next;
        if (!s.seek(dir)) break;
        s.bad = false;
        const uint32_t count = s.u16();
        if (s.bad || !walk.enter_directory(dir, count)) break;
        for (uint32_t k = 0; k < count; ++k) {
            Entry e;
            if (!walk.take_entry()) return 1;
            if (!s.seek(dir + 2 + 12 * int64_t(k)) || !read_entry(s, e)) break;
            // Only the tags that read data seek to it, so ignored entries cost
            // no seek; a sub-directory or block starting inside something
            // already read is refused before any seek.
            const int64_t target = base + e.value;
            if (target < 0 || target > INT32_MAX) continue;
            const bool pointer = e.tag == 34665 || e.tag == 34853 || e.tag == 34377;
            if (pointer && walk.inside_claim(target)) continue;
            if ((pointer || e.tag == 272) && !s.seek(target)) continue;
            switch (e.tag) {
                case 272: {
                    const int64_t size = int64_t(e.count) * type_size(e.type);
                    if (size <= 4) {
                        std::memcpy(info->model, e.raw, 4);
                        if (e.count == 3) info->model[2] = info->model[3] = ' ';
                        if (e.count == 4) info->model[3] = ' ';
                        info->model[4] = 0;
                    } else if (e.count >= 3) {
                        s.text(info->model, int(e.count < 64 ? e.count : 64) - 1);
                    }
                    break;
                }
                case 274:
                    if (e.type == 3 && info->orientation == 0)
                        info->orientation = static_cast<int32_t>(e.value);
                    break;
                case 513:
                    if (d > 0) info->thumbOffset = static_cast<int32_t>(target);
                    break;
                case 514:
                    if (d > 0 && e.value <= INT32_MAX)
                        info->thumbLength = static_cast<int32_t>(e.value);
                    break;
                case 700:
                    if (e.count <= INT32_MAX) {
                        info->xmpLength = static_cast<int32_t>(e.count);
                        info->xmpOffset = static_cast<int32_t>(target);
                    }
                    break;
                case 33723: {
                    info->iptcOffset = static_cast<int32_t>(target);
                    const int64_t len = e.type == 7   ? int64_t(e.count)
                                        : e.type == 4 ? 4 * int64_t(e.count)
                                                      : -1;
                    if (len >= 0 && len <= INT32_MAX) info->iptcLength = static_cast<int32_t>(len);
                    break;
                }
                case 34377:
                    if (kind == EXIF_KIND_TIFF) parse_photoshop(s, e.count, info, walk);
                    break;
                case 34665:
                    parse_exif(s, base, info, walk);
                    break;
                case 34853:
                    parse_gps(s, base, info, walk);
                    break;
                default:
                    break;
            }
        }
        if (count == 255) break;
        s.bad = false;
        if (!s.seek(dir + 2 + 12 * int64_t(count))) break;
        next = s.u32();
        if (s.bad) break;
    }
    return 1;
}

// IPTC scan of a JPEG: the Photoshop resources of the first APP13 segment.
int scan_jpeg_iptc(Src& s, ExifInfo* info) {
    if (!s.seek(0) || s.byte() != 0xFF || s.byte() != 0xD8) return -1;
    for (;;) {
        if (s.byte() != 0xFF) return -10;
        const int code = s.byte();
        if (code == EOF) return -10;
        if (code == 0xD9 || code == 0xDA) return 1;
        s.bad = false;
        const uint32_t len = s.be16();
        if (s.bad) return -1;
        if (len < 2) {
            wq_log("%s", "invalid marker\n");
            return -1;
        }
        if (code == 0xED) {
            char id[14];
            if (len >= 16 && s.read(id, 14) && std::memcmp(id, "Photoshop 3.0", 14) == 0) {
                // Only the resources inside this segment: its length also
                // counts the two length bytes and the 14-byte identifier.
                tv::MetadataWalk walk(s.size, 0, 0);
                parse_photoshop(s, int64_t(len) - 16, info, walk);
            }
            return 1;
        }
        if (!s.skip(int64_t(len) - 2)) return -1;
    }
}

}  // namespace

extern "C" {

void init_exifInfo(ExifInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
}

void initExifInfo(ExifInfo* info) {
    if (!info) return;
    info->reserved0 = 0;
    info->exposureTime = 0;
    info->fNumber = 0;
    info->iso = 0;
    info->reserved1 = 0;
    info->focalLength = 0;
    info->focalLength35mm = 0;
    info->focalPlaneXRes = 0;
    info->focalPlaneResUnit = 0;
}

int getExifData(const char* path, int kind, ExifInfo* info) {
    if (!info) return -1;
    init_exifInfo(info);
    if (!path) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    FileCloser closer{f};
    Src s(f);
    int64_t base = 0;
    if (kind == EXIF_KIND_JPEG) {
        // The IPTC block lives in its own APP13 segment: a photograph without
        // Exif data (or with a TIFF header we cannot read) may still carry
        // it, so it is looked for whenever the marker structure held; the
        // result keeps telling what became of the Exif data.
        const int r = find_jpeg_exif(s, info, base);
        if (r == -2) {
            scan_jpeg_iptc(s, info);
            return r;
        }
        if (r < 0) return r;
    } else if (kind == EXIF_KIND_PSD) {
        const int r = find_psd_exif(s, base);
        if (r < 0) return r;
    } else {
        kind = EXIF_KIND_TIFF;
    }
    const int r = read_tiff_directories(s, base, kind, info);
    if (kind == EXIF_KIND_JPEG) {
        if (r == -2 || r == -3) {
            scan_jpeg_iptc(s, info);
            return r;
        }
        if (r < 0) return r;
        return scan_jpeg_iptc(s, info);
    }
    if (r < 0) return r;
    return 1;
}

int parse_exif_data(FILE* file, int byteOrder, int64_t base, ExifInfo* info) {
    if (!file || !info) return -1;
    Src s(file, byteOrder == kII ? kII : kMM);
    tv::MetadataWalk walk(s.size, base, base + 8);
    parse_exif(s, base, info, walk);
    return 1;
}

int parse_gps_data(FILE* file, int byteOrder, int64_t base, ExifInfo* info) {
    if (!file || !info) return -1;
    Src s(file, byteOrder == kII ? kII : kMM);
    tv::MetadataWalk walk(s.size, base, base + 8);
    parse_gps(s, base, info, walk);
    return 1;
}

int parse_photoshop_data(FILE* file, int64_t length, ExifInfo* info) {
    if (!file || !info) return -1;
    Src s(file);
    tv::MetadataWalk walk(s.size, 0, 0);
    return parse_photoshop(s, length, info, walk);
}

int read_iptc(const char* path, int32_t length, int32_t offset, uint8_t* buffer) {
    if (!path || !buffer) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    FileCloser closer{f};
    Src s(f);
    if (s.size <= 0) return -1;
    if (length <= 0 || offset < 0 || int64_t(offset) + length >= s.size) return 0;
    if (!s.seek(offset)) return 0;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), f);
    if (got == 0) return -1;
    if (buffer[0] != 0x1C) return -2;
    return got == static_cast<size_t>(length) ? length : -1;
}

int time_from_datetime(const char* text, time_t reference, double* seconds) {
    if (!text || !seconds) return -1;
    int y, mo, d, h, mi, sec;
    if (std::sscanf(text, "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return -1;
    // The text comes from files; a year or month at the edge of int would
    // overflow the calendar fields.
    if (y < INT_MIN + 1900 || mo < INT_MIN + 1) return -2;
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    const time_t capture = std::mktime(&t);
    if (capture <= 0) return -2;
    *seconds = std::difftime(reference, capture);
    return 1;
}

uint16_t fgetmi2(FILE* file, int byteOrder) {
    if (!file) return 0;
    Src s(file, byteOrder == kII ? kII : kMM);
    return static_cast<uint16_t>(s.u16());
}

uint32_t fgetmi4(FILE* file, int byteOrder) {
    if (!file) return 0;
    Src s(file, byteOrder == kII ? kII : kMM);
    return s.u32();
}

uint16_t fgetm2(FILE* file) {
    if (!file) return 0;
    Src s(file, kMM);
    return static_cast<uint16_t>(s.be16());
}

uint32_t fgetm4(FILE* file) {
    if (!file) return 0;
    Src s(file, kMM);
    return s.be32();
}

}  // extern "C"
