#include "wq_psd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "wq_limits.h"
#include "wq_rgbe.h"
#include "wq_source_file.h"
#include "wq_log.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool read_be(FILE* f, int bytes, uint64_t* value) {
    unsigned char b[8];
    if (fread(b, 1, size_t(bytes), f) != size_t(bytes)) return false;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[i];
    *value = v;
    return true;
}

// Header fields that the readers need besides what PsdInfo keeps.
struct PsdHeader {
    bool psb = false;
    int64_t resourcesStart = 0;  // first byte of the resources (after their length)
    int64_t resourcesEnd = 0;    // the layer and mask section
};

// Reads the header up to the start of the image resources, filling the
// geometry elements of info when it is given. Returns 0 or the getPsdInfo code.
int read_header(FILE* f, PsdInfo* info, PsdHeader* h) {
    char sig[4];
    if (fread(sig, 1, 4, f) != 4) return -1;
    if (memcmp(sig, "8BPS", 4) != 0) return -2;
    uint64_t version, channels, height, width, bits, mode, modeLen, resLen;
    if (!read_be(f, 2, &version) || fseeko(f, 6, SEEK_CUR) != 0 || !read_be(f, 2, &channels))
        return -1;
    if (channels < 3) return -3;
    if (!read_be(f, 4, &height) || !read_be(f, 4, &width) || !read_be(f, 2, &bits)) return -1;
    if (height == 0 || width == 0) return -3;
    // A size beyond the system's limits is refused here, before any caller
    // sizes a buffer from it.
    if (!tv::image_size_ok(int64_t(width), int64_t(height))) return -4;
    if (info) {
        info->height = int32_t(height);
        info->width = int32_t(width);
        info->bitsPerChannel = int32_t(bits);
        info->channels = int32_t(channels);
    }
    if (!read_be(f, 2, &mode)) return -1;
    if (mode != 3) return -3;
    if (!read_be(f, 4, &modeLen) || fseeko(f, off_t(modeLen), SEEK_CUR) != 0) return -1;
    if (!read_be(f, 4, &resLen)) return -1;
    h->psb = version == 2;
    h->resourcesStart = ftello(f);
    if (h->resourcesStart < 0) return -1;
    h->resourcesEnd = h->resourcesStart + int64_t(resLen);
    if (h->resourcesEnd > INT32_MAX) return -1;
    return 0;
}

// True when the bytes after the layer and mask section (which starts at
// `section`) can hold the composite image of `info`: raw planes take their
// full size; PackBits rows their table entry and a 2-byte packet per 128
// bytes; deflate (and anything else) no more than its best ratio, 1032 to 1.
// Only the three colour planes are counted.
bool composite_fits(FILE* f, const PsdInfo& info, bool psb, int64_t section) {
    uint64_t sectionLen = 0, compression = 0;
    if (fseeko(f, off_t(section), SEEK_SET) != 0 || !read_be(f, psb ? 8 : 4, &sectionLen))
        return false;
    if (sectionLen > uint64_t(INT64_MAX / 2)) return false;
    const int64_t dataStart = section + (psb ? 8 : 4) + int64_t(sectionLen) + 2;
    if (fseeko(f, off_t(dataStart - 2), SEEK_SET) != 0 || !read_be(f, 2, &compression))
        return false;
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const int64_t available = int64_t(ftello(f)) - dataStart;
    const int64_t bytes = info.bitsPerChannel > 8 ? info.bitsPerChannel / 8 : 1;
    const int64_t rowBytes = tv::checked_product({info.width, bytes});
    const int64_t planes = tv::checked_product({3, rowBytes, info.height});
    if (rowBytes < 0 || planes < 0 || available < 0) return false;
    int64_t need;
    if (compression == 0) {
        need = planes;
    } else if (compression == 1) {
        const int64_t table = tv::checked_product({info.height, info.channels, psb ? 4 : 2});
        const int64_t rows = tv::checked_product({3, info.height, 2 * ((rowBytes + 127) / 128)});
        if (table < 0 || rows < 0) return false;
        need = table + rows;
    } else {
        need = planes / 1032;
    }
    return available >= need;
}

// One image resource as the walk sees it.
struct Resource {
    uint32_t id;
    int64_t dataPos;
    uint32_t size;
};

// Walks the image resources from the current position, calling visit for
// each until it returns false. The walk ends at the section end, at a
// resource that does not begin with "8BIM" or does not fit in the section,
// or when a read or seek fails. The name field is taken to be the empty,
// padded name (two bytes), as every writer we meet stores it.
template <class Visit>
void walk_resources(FILE* f, const PsdHeader& h, Visit visit) {
    int64_t pos = h.resourcesStart;
    while (pos < h.resourcesEnd) {
        if (fseeko(f, off_t(pos), SEEK_SET) != 0) return;
        char sig[4];
        uint64_t id, name, size;
        if (fread(sig, 1, 4, f) != 4 || memcmp(sig, "8BIM", 4) != 0) return;
        if (!read_be(f, 2, &id) || !read_be(f, 2, &name) || !read_be(f, 4, &size)) return;
        const int64_t dataPos = pos + 12;
        if (dataPos + int64_t(size) > h.resourcesEnd) return;
        if (!visit(Resource{uint32_t(id), dataPos, uint32_t(size)})) return;
        pos = dataPos + int64_t(size) + int64_t(size & 1);
    }
}

// Big-endian float32 from 4 bytes.
float be_float(const unsigned char* p) {
    uint32_t u = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    float v;
    memcpy(&v, &u, 4);
    return v;
}

// Decodes PackBits from src into a plane of planeBytes, cutting runs at the
// plane's end and stopping at the end of the source. Returns the source
// position after the plane.
size_t unpackbits(const unsigned char* src, size_t srcLen, size_t pos, unsigned char* plane,
                  size_t planeBytes) {
    size_t o = 0;
    while (o < planeBytes && pos < srcLen) {
        const int n = (signed char)src[pos++];
        if (n >= 0) {
            const size_t literal = size_t(n) + 1;
            const size_t avail = literal < srcLen - pos ? literal : srcLen - pos;
            const size_t count = avail < planeBytes - o ? avail : planeBytes - o;
            memcpy(plane + o, src + pos, count);
            o += count;
            pos += avail;
        } else if (n != -128) {
            if (pos >= srcLen) break;
            size_t count = size_t(1 - n);
            if (count > planeBytes - o) count = planeBytes - o;
            memset(plane + o, src[pos++], count);
            o += count;
        }
    }
    return pos;
}

// Spreads one decoded plane into channel ch of the interleaved output.
void scatter_plane(const unsigned char* plane, int64_t width, int64_t height, int bytes, int ch,
                   int64_t rowSamples, void* out) {
    if (bytes == 1) {
        auto* o = static_cast<unsigned char*>(out);
        for (int64_t y = 0; y < height; ++y) {
            const unsigned char* s = plane + y * width;
            unsigned char* d = o + y * rowSamples + ch;
            for (int64_t x = 0; x < width; ++x) d[3 * x] = s[x];
        }
    } else {
        auto* o = static_cast<uint16_t*>(out);
        for (int64_t y = 0; y < height; ++y) {
            const unsigned char* s = plane + 2 * y * width;
            uint16_t* d = o + y * rowSamples + ch;
            for (int64_t x = 0; x < width; ++x)
                d[3 * x] = uint16_t((uint16_t(s[2 * x]) << 8) | s[2 * x + 1]);
        }
    }
}

// The raw float planes through the encoder every float reader shares, so
// that infinities, NaN and negatives read as in every other float format.
int load_32bit(FILE* f, const PsdInfo& info, unsigned char* out) {
    const int64_t w = info.width, h = info.height;
    const off_t dataStart = ftello(f);
    if (dataStart < 0) return -1;
    const int64_t rowBytes = 4 * w;
    std::unique_ptr<unsigned char[]> rows(new (std::nothrow) unsigned char[size_t(3 * rowBytes)]);
    std::unique_ptr<float[]> values(new (std::nothrow) float[size_t(3 * w)]);
    if (!rows || !values) return -1;
    const auto row = [&](int64_t y, tv::FloatRow& r) {
        for (int k = 0; k < 3; ++k) {
            const int64_t pos = int64_t(dataStart) + k * w * h * 4 + y * rowBytes;
            if (fseeko(f, off_t(pos), SEEK_SET) != 0) return false;
            if (fread(rows.get() + k * rowBytes, 1, size_t(rowBytes), f) != size_t(rowBytes))
                return false;
        }
        for (int64_t i = 0; i < 3 * w; ++i) values[size_t(i)] = be_float(rows.get() + 4 * i);
        r = {values.get(), values.get() + w, values.get() + 2 * w, 1};
        return true;
    };
    if (!tv::encode_float_rows(w, h, row, out, 0.0f, nullptr, nullptr, nullptr)) return -1;
    return int(h);
}

}  // namespace

extern "C" {

uint32_t fget2m(FILE* stream) {
    uint64_t v = 0;
    unsigned char b[2] = {0, 0};
    size_t n = fread(b, 1, 2, stream);
    (void)n;
    v = (uint64_t(b[0]) << 8) | b[1];
    return uint32_t(v);
}

uint32_t fget4m(FILE* stream) {
    unsigned char b[4] = {0, 0, 0, 0};
    size_t n = fread(b, 1, 4, stream);
    (void)n;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t fget8m(FILE* stream) {
    const uint64_t hi = fget4m(stream);
    return (hi << 32) | fget4m(stream);
}

int32_t getPsdInfo(const char* path, PsdInfo* info) {
    if (!path || !info) return -1;
    FilePtr f(tv::open_source(path));
    if (!f) return -1;
    PsdHeader h;
    if (int rc = read_header(f.get(), info, &h)) return rc;
    info->layerSectionPos = int32_t(h.resourcesEnd);
    bool sawProfile = false;
    walk_resources(f.get(), h, [&](const Resource& r) {
        if (r.id == 1058) {
            info->exifPos = int32_t(r.dataPos);
        } else if (r.id == 1039 && !sawProfile) {
            // psd_profile copies the first profile resource into a buffer
            // sized from this length; a later, smaller duplicate must not
            // set it.
            sawProfile = true;
            info->iccLength = int32_t(r.size);
        } else if (r.id == 1005 && r.size >= 10) {
            uint64_t hres, skip, vres;
            if (read_be(f.get(), 2, &hres) && read_be(f.get(), 2, &skip) &&
                read_be(f.get(), 2, &skip) && read_be(f.get(), 2, &skip) &&
                read_be(f.get(), 2, &vres)) {
                info->xResolution = int32_t(hres);
                info->yResolution = int32_t(vres);
            }
        }
        return true;
    });
    if (!composite_fits(f.get(), *info, h.psb, h.resourcesEnd)) return -4;
    return info->layerSectionPos;
}

int32_t psd_profile(const char* path, uint8_t* buffer) {
    if (!path || !buffer) return -1;
    FilePtr f(tv::open_source(path));
    if (!f) return -1;
    PsdHeader h;
    if (int rc = read_header(f.get(), nullptr, &h)) return rc;
    int32_t result = 0;
    walk_resources(f.get(), h, [&](const Resource& r) {
        if (r.id != 1039) return true;
        if (r.size >= 1)
            result = fread(buffer, 1, r.size, f.get()) == r.size ? int32_t(r.size) : -1;
        return false;
    });
    return result;
}

int32_t load_psd(int32_t order, const char* path, const PsdInfo* info, int32_t rowSamples,
                 void* out) {
    if (!path || !info || !out) return -1;
    const int bits = info->bitsPerChannel;
    if (bits != 8 && bits != 16 && bits != 32) return -1;
    if (info->width < 1 || info->height < 1 || info->channels < 3 || info->layerSectionPos < 1)
        return -1;
    const int64_t w = info->width, h = info->height;

    FilePtr f(tv::open_source(path));
    if (!f) return -1;
    uint64_t version;
    if (fseeko(f.get(), 4, SEEK_SET) != 0 || !read_be(f.get(), 2, &version)) return -1;
    const bool psb = version == 2;

    if (fseeko(f.get(), info->layerSectionPos, SEEK_SET) != 0) {
        wq_log("load_psd fseek %d failed \n", info->layerSectionPos);
        return -1;
    }
    uint64_t sectionLen, compression;
    if (!read_be(f.get(), psb ? 8 : 4, &sectionLen)) return -1;
    if (sectionLen > uint64_t(INT64_MAX) - uint64_t(info->layerSectionPos)) return -1;
    if (fseeko(f.get(), off_t(sectionLen), SEEK_CUR) != 0) return -1;
    if (!read_be(f.get(), 2, &compression)) return -1;

    if (bits == 32) {
        if (compression != 0) {
            wq_log("load_psd rle %d not supported for 32-bit PSD\n", int(compression));
            return -2;
        }
        return load_32bit(f.get(), *info, static_cast<unsigned char*>(out));
    }
    if (compression > 1) {
        wq_log("load_psd compression %d not supported\n", int(compression));
        return -2;
    }

    const int bytes = bits / 8;
    const int64_t planeBytes64 = w * h * bytes;  // w, h < 2^31: no overflow in 64 bits
    if (uint64_t(planeBytes64) > SIZE_MAX) return -4;
    const size_t planeBytes = size_t(planeBytes64);
    const int64_t stride = int64_t(rowSamples) > 3 * w ? int64_t(rowSamples) : 3 * w;
    std::unique_ptr<unsigned char[]> plane(new (std::nothrow) unsigned char[planeBytes]);
    if (!plane) return -4;

    if (compression == 1) {
        const int64_t tableBytes = h * int64_t(info->channels) * (psb ? 4 : 2);
        if (fseeko(f.get(), off_t(tableBytes), SEEK_CUR) != 0) return -1;
        const off_t start = ftello(f.get());
        if (start < 0 || fseeko(f.get(), 0, SEEK_END) != 0) return -1;
        const off_t end = ftello(f.get());
        if (end < 0 || fseeko(f.get(), start, SEEK_SET) != 0) return -1;
        if (end < start) return -3;  // the row-length table already runs past the end
        const size_t dataLen = size_t(end - start);
        std::unique_ptr<unsigned char[]> data(
            new (std::nothrow) unsigned char[dataLen ? dataLen : 1]);
        if (!data) return -4;
        if (fread(data.get(), 1, dataLen, f.get()) != dataLen) return -3;
        size_t pos = 0;
        for (int k = 0; k < 3; ++k) {
            memset(plane.get(), 0, planeBytes);
            pos = unpackbits(data.get(), dataLen, pos, plane.get(), planeBytes);
            scatter_plane(plane.get(), w, h, bytes, order >= 1 ? k : 2 - k, stride, out);
        }
    } else {
        for (int k = 0; k < 3; ++k) {
            if (fread(plane.get(), 1, planeBytes, f.get()) != planeBytes) return -1;
            scatter_plane(plane.get(), w, h, bytes, order >= 1 ? k : 2 - k, stride, out);
        }
    }
    return int32_t(h);
}

int32_t from16to8(int32_t rows, int32_t rowBytes, uint8_t* buffer) {
    if (rows < 1 || !buffer || rowBytes < 0) return 0;
    const int64_t inRow = (int64_t(rowBytes) + 1) & ~int64_t(1);
    const int64_t outRow = (int64_t(rowBytes) + 1) / 2;
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < outRow; ++j) buffer[i * outRow + j] = buffer[i * inRow + 2 * j + 1];
    return rows;
}

}  // extern "C"
