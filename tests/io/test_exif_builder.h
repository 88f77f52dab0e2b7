// Byte-level builders of small TIFF, JPEG and PSD files for the metadata
// reader tests: directories of entries in either byte order, with the data
// of entries longer than four bytes laid out after each directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"

namespace tvtest {

namespace tiff_types {
enum : uint16_t {
    T_BYTE = 1,
    T_ASCII = 2,
    T_SHORT = 3,
    T_LONG = 4,
    T_RATIONAL = 5,
    T_UNDEF = 7,
    T_SRATIONAL = 10
};
}  // namespace tiff_types
using namespace tiff_types;

struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    Bytes data;             // encoded in the file's order; up to 4 bytes stay inline
    int subDirectory = -1;  // >= 0: the value is the offset of that sub-directory
    bool rawValue = false;  // true: the value field is `value` as is
    uint32_t value = 0;
};

class TiffBuilder {
  public:
    explicit TiffBuilder(bool bigEndian = false) : be_(bigEndian) {}

    bool bigEndian() const { return be_; }

    Bytes u16(uint32_t v) const {
        return be_ ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
    }
    Bytes u32(uint32_t v) const {
        Bytes hi = u16(v >> 16), lo = u16(v & 0xFFFF);
        Bytes r = be_ ? hi : lo;
        const Bytes& b = be_ ? lo : hi;
        r.insert(r.end(), b.begin(), b.end());
        return r;
    }
    Bytes rationals(std::initializer_list<int32_t> numDen) const {
        Bytes r;
        for (int32_t v : numDen) {
            Bytes b = u32(static_cast<uint32_t>(v));
            r.insert(r.end(), b.begin(), b.end());
        }
        return r;
    }

    TiffEntry shortEntry(uint16_t tag, uint32_t v) const { return {tag, T_SHORT, 1, u16(v)}; }
    TiffEntry longEntry(uint16_t tag, uint32_t v) const { return {tag, T_LONG, 1, u32(v)}; }
    TiffEntry rational(uint16_t tag, int32_t num, int32_t den) const {
        return {tag, T_RATIONAL, 1, rationals({num, den})};
    }
    TiffEntry ascii(uint16_t tag, const std::string& s, bool nul = true) const {
        Bytes b(s.begin(), s.end());
        if (nul) b.push_back(0);
        return {tag, T_ASCII, static_cast<uint32_t>(b.size()), b};
    }
    TiffEntry raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) const {
        TiffEntry e{tag, type, count, {}};
        e.rawValue = true;
        e.value = value;
        return e;
    }
    TiffEntry pointer(uint16_t tag, int subDirectory) const {
        TiffEntry e{tag, T_LONG, 1, {}};
        e.subDirectory = subDirectory;
        return e;
    }

    // Directories of the chain, linked in the order added.
    std::vector<std::vector<TiffEntry>> chain;
    // Directories reached only through pointer entries (Exif, GPS).
    std::vector<std::vector<TiffEntry>> subs;
    // >= 0: the last directory of the chain links back to this one.
    int loopTo = -1;
    // Counts written in place of the real entry count (-1: the real one).
    std::vector<int> countOverride;

    Bytes build() const {
        struct Placed {
            const std::vector<TiffEntry>* dir;
            uint32_t at;
        };
        std::vector<Placed> placed;
        uint32_t at = 8;
        auto place = [&](const std::vector<TiffEntry>& d) {
            placed.push_back({&d, at});
            at += 2 + 12 * static_cast<uint32_t>(d.size()) + 4;
            for (const TiffEntry& e : d)
                if (!e.rawValue && e.subDirectory < 0 && e.data.size() > 4)
                    at += static_cast<uint32_t>(e.data.size());
        };
        for (const auto& d : chain) place(d);
        for (const auto& d : subs) place(d);
        Bytes out(at, 0);
        auto put = [&](uint32_t pos, const Bytes& b) {
            std::memcpy(&out[pos], b.data(), b.size());
        };
        out[0] = out[1] = be_ ? 'M' : 'I';
        put(2, u16(42));
        put(4, u32(chain.empty() ? 0 : placed[0].at));
        for (size_t i = 0; i < placed.size(); ++i) {
            const auto& d = *placed[i].dir;
            uint32_t pos = placed[i].at;
            const int count = i < countOverride.size() && countOverride[i] >= 0
                                  ? countOverride[i]
                                  : static_cast<int>(d.size());
            put(pos, u16(count));
            uint32_t data = pos + 2 + 12 * static_cast<uint32_t>(d.size()) + 4;
            for (size_t k = 0; k < d.size(); ++k) {
                const TiffEntry& e = d[k];
                const uint32_t ep = pos + 2 + 12 * static_cast<uint32_t>(k);
                put(ep, u16(e.tag));
                put(ep + 2, u16(e.type));
                put(ep + 4, u32(e.count));
                if (e.rawValue) {
                    put(ep + 8, u32(e.value));
                } else if (e.subDirectory >= 0) {
                    put(ep + 8, u32(placed[chain.size() + e.subDirectory].at));
                } else if (e.data.size() <= 4) {
                    put(ep + 8, e.data);
                } else {
                    put(ep + 8, u32(data));
                    put(data, e.data);
                    data += static_cast<uint32_t>(e.data.size());
                }
            }
            uint32_t next = 0;
            if (i + 1 < chain.size())
                next = placed[i + 1].at;
            else if (i + 1 == chain.size() && loopTo >= 0)
                next = placed[loopTo].at;
            put(pos + 2 + 12 * static_cast<uint32_t>(d.size()), u32(next));
        }
        return out;
    }

  private:
    bool be_;
};

inline void append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

// A JPEG segment: FF code, big-endian length (payload + 2), payload.
inline Bytes segment(uint8_t code, const Bytes& payload) {
    const size_t len = payload.size() + 2;
    Bytes s{0xFF, code, uint8_t(len >> 8), uint8_t(len)};
    append(s, payload);
    return s;
}

inline Bytes exif_payload(const Bytes& tiff) {
    Bytes p{'E', 'x', 'i', 'f', 0, 0};
    append(p, tiff);
    return p;
}

inline Bytes xmp_payload(const std::string& packet) {
    const char id[] = "http://ns.adobe.com/xap/1.0/";
    Bytes p(id, id + sizeof id);  // with its NUL
    p.insert(p.end(), packet.begin(), packet.end());
    return p;
}

inline Bytes photoshop_payload(const Bytes& resources) {
    const char id[] = "Photoshop 3.0";
    Bytes p(id, id + sizeof id);
    append(p, resources);
    return p;
}

// An image resource: 8BIM, id, empty name, size, data padded to even.
inline Bytes resource(uint16_t id, const Bytes& data) {
    Bytes r{'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), 0, 0};
    const uint32_t n = static_cast<uint32_t>(data.size());
    append(r, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    append(r, data);
    if (n & 1) r.push_back(0);
    return r;
}

// SOI, the segments, a start of scan and an end of image.
inline Bytes jpeg(const std::vector<Bytes>& segments) {
    Bytes j{0xFF, 0xD8};
    for (const Bytes& s : segments) append(j, s);
    append(j, {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
    return j;
}

// A PSD header with the given channels and colour mode, an empty colour-mode
// section and the resources.
inline Bytes psd(uint16_t channels, uint16_t mode, const Bytes& resources) {
    Bytes p{'8',
            'B',
            'P',
            'S',
            0,
            1,
            0,
            0,
            0,
            0,
            0,
            0,
            uint8_t(channels >> 8),
            uint8_t(channels),
            0,
            0,
            0,
            4,
            0,
            0,
            0,
            4,
            0,
            8,
            uint8_t(mode >> 8),
            uint8_t(mode)};
    append(p, {0, 0, 0, 0});
    const uint32_t n = static_cast<uint32_t>(resources.size());
    append(p, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    append(p, resources);
    append(p, {0, 0, 0, 0, 0, 0});
    return p;
}

}  // namespace tvtest
