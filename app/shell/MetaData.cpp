/*
 * Turns EXIF data into fixed 240-byte records and draws conclusions from them. getMetaData locates
 * the TIFF header in a block and checks its byte order. An ExifWalker then goes through the
 * directories and collects values in its fields, which are copied into the numbered slots that
 * getEV and scanExif read. The passes share those fields, so a tag in a later directory can
 * replace one found earlier. Separate helpers decode the lens database's answer, sort it into
 * exact and compatible lenses, and round exposure differences.
 */
#include "MetaData.h"

#include "AppPaths.h"
#include "wq_metadata.h"

#include <cmath>
#include <cstring>

namespace {

MetadataBuf recordOf(const QByteArray& d) {
    MetadataBuf m;
    std::memset(&m, 0, sizeof m);
    if (d.size() >= qsizetype(sizeof m)) std::memcpy(&m, d.constData(), sizeof m);
    return m;
}

// Bytes per element, indexed by the TIFF field type 1 to 12; index 0 is no type. Type 5, a
// rational, takes 8 bytes: two 32-bit terms.
const int kUnitSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

}  // namespace

std::vector<float> MetaData::getEV(const QList<QByteArray>& records) {
    std::vector<float> out;
    out.reserve(size_t(records.size()));
    for (const QByteArray& r : records) {
        const MetadataBuf m = recordOf(r);
        const int32_t* v = m.v;
        // A nonzero denominator is enough to enter this branch, so a zero numerator yields 0 here.
        // A missing aperture counts as f/8 and a missing ISO as 100. For 1/100 s, f/8 and ISO 100
        // the result is 0.01 * 100 * 20.64516 / 64, about 0.323.
        if (v[1] != 0) {
            const float t = float(v[0]) / float(v[1]);
            const float N = (v[2] > 0 && v[3] > 0) ? float(v[2]) / float(v[3]) : 8.0f;
            const float S = v[5] > 0 ? float(v[5]) : 100.0f;
            out.push_back(t * S * 20.64516f / (N * N));
        } else if (v[0] == 0) {
            // Slot 4 holds thousandths of a stop: 2000 gives 2^2 = 4. getMetaData leaves the slot
            // at 0, so its record of a block without exposure data gives 1.
            out.push_back(float(std::pow(2.0, double(v[4]) * 0.001)));
        } else {
            out.push_back(0.0f);
        }
    }
    return out;
}

int MetaData::scanExif(const QByteArray& record) {
    const MetadataBuf m = recordOf(record);
    if (m.v[0] == 0 || m.v[1] == 0) return 0;
    return m.v[6] == 2 ? 2 : 1;
}

// Reads outside the block give 0, the same as a missing value, so callers can follow offsets from
// the data without testing them first.
uint32_t ExifWalker::u16(int64_t pos, int be) const {
    if (!inside(pos, 2)) return 0;
    const uint8_t* p = block_ + pos;
    return be ? uint32_t(p[0] << 8 | p[1]) : uint32_t(p[1] << 8 | p[0]);
}

uint32_t ExifWalker::u32(int64_t pos, int be) const {
    if (!inside(pos, 4)) return 0;
    const uint8_t* p = block_ + pos;
    return be ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
              : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

void ExifWalker::rational(int64_t pos, int be, int32_t& num, int32_t& den) const {
    // The record holds signed 32-bit terms; a term beyond that range is a
    // broken value, kept as absent rather than turned negative.
    const uint32_t n = u32(pos, be), d = u32(pos + 4, be);
    if (n > 0x7fffffffu || d > 0x7fffffffu) {
        num = den = 0;
        return;
    }
    num = int32_t(n);
    den = int32_t(d);
}

uint32_t ExifWalker::getExifTags(uint32_t dirOffset, int64_t base, int count, int be) {
    uint32_t exifIfd = 0;
    for (int i = 0; i < count; ++i) {
        // An entry is 12 bytes: tag at 0, type at 2, element count at 4, value or offset at 8. The
        // 2 added to the directory offset skips the entry count.
        const int64_t e = base + int64_t(dirOffset) + 2 + 12 * int64_t(i);
        if (!inside(e, 12)) break;
        const uint32_t tag = u16(e, be);
        const uint32_t type = u16(e + 2, be);
        const uint32_t n = u32(e + 4, be);
        const int unit = type >= 1 && type <= 12 ? kUnitSize[type] : 0;
        // Taken in 64 bits because a large count times 8 could wrap in 32 and pass for a small
        // inline value. Two shorts, 4 bytes, still sit in the entry; one rational, 8 bytes, is
        // reached through its offset.
        const uint64_t bytes = uint64_t(n) * unit;
        // The value lies in the entry when it fits in 4 bytes, else at an
        // offset from the TIFF header.
        const int64_t valuePos = bytes <= 4 ? e + 8 : base + int64_t(u32(e + 8, be));
        // Types above 8 are passed over, except the signed rational (10) of tag 0x9201, the
        // shutter speed.
        const bool skipType = type > 8 && !(tag == 0x9201 && type == 10);
        if (skipType) continue;
        switch (tag) {
            case 0x0110:  // Model
                if (type == 2) {
                    // At most 64 bytes are copied. A name that long can fill the array without a
                    // terminating zero, so readers must limit themselves to 64 bytes.
                    const int64_t len = n > 63 ? 64 : int64_t(n);
                    if (inside(valuePos, len)) {
                        std::memset(model, 0, sizeof model);
                        std::memcpy(model, block_ + valuePos, size_t(len));
                    }
                }
                break;
            case 0x0201:
                thumbOffset = u32(e + 8, be);
                break;
            case 0x0202:
                thumbLength = u32(e + 8, be);
                break;
            case 0x829A:
                if (type == 5) {
                    rational(valuePos, be, expNum, expDen);
                }
                break;
            case 0x829D:
                if (type == 5) {
                    rational(valuePos, be, fNum, fDen);
                }
                break;
            case 0x8769:
                exifIfd = u32(e + 8, be);
                break;
            case 0x8827:
                if (type == 3) iso = int32_t(u16(valuePos, be));
                break;
            case 0x9003:
                if (type == 2 && inside(valuePos, 20)) std::memcpy(date, block_ + valuePos, 20);
                break;
            case 0x9201:
                if (type == 10) {
                    const int32_t num = int32_t(u32(valuePos, be));
                    const int32_t den = int32_t(u32(valuePos + 4, be));
                    // The shutter speed is stored as a base-2 logarithm: 7/1 means 2^-7 = 1/128 s.
                    // getMetaData turns to it when no usable exposure time was found.
                    if (den != 0) shutter = std::pow(2.0, -(double(num) / double(den)));
                }
                break;
            case 0x920A:
                if (type == 5) {
                    rational(valuePos, be, focalNum, focalDen);
                }
                break;
            case 0xA20E:
                if (type == 5) {
                    rational(valuePos, be, fpxNum, fpxDen);
                }
                break;
            case 0xA210:
                if (type == 3) fpUnit = int32_t(u16(valuePos, be));
                break;
            case 0xA215:
                // The exposure index stands in for the ISO speed only while none is known; an ISO
                // tag met later still overwrites it.
                if (type == 5 && iso == 0) {
                    const uint32_t num = u32(valuePos, be), den = u32(valuePos + 4, be);
                    iso = int32_t(den == 0 ? num : num / den);
                }
                break;
            case 0xA405:
                if (type == 3) focal35 = int32_t(u16(valuePos, be));
                break;
            default:
                break;
        }
    }
    return exifIfd;
}

QByteArray MetaData::getMetaData(const QByteArray& exifBlock) {
    MetadataBuf m;
    std::memset(&m, 0, sizeof m);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(exifBlock.constData());
    const int64_t len = exifBlock.size();
    ExifWalker w(b, len);

    int64_t base = -1;
    if (len >= 2 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) {
        base = 0;
    } else {
        // The search goes byte by byte and ends at 0xDA, start of scan, or 0xD9, end of image, so
        // it does not run on into the picture data behind them.
        for (int64_t i = 0; i < len; ++i) {
            if (b[i] == 0xDA || b[i] == 0xD9) break;
            if (b[i] == 0xE1) {
                if (i + 9 > len || std::memcmp(b + i + 3, "Exif\0\0", 6) != 0)
                    AppPaths::logLine("Incorrect Exif header");
                // Skips the marker byte, 2 length bytes and the 6 bytes of the "Exif" signature.
                // In a stream starting FF D8 FF E1, i is 3 and base becomes 12.
                base = i + 9;
                break;
            }
        }
    }
    if (base >= 0 && base + 8 <= len) {
        const int be = b[base] == 'M' ? 1 : 0;
        const bool order =
            (b[base] == 'I' && b[base + 1] == 'I') || (b[base] == 'M' && b[base + 1] == 'M');
        const uint32_t magic = be ? uint32_t(b[base + 2] << 8 | b[base + 3])
                                  : uint32_t(b[base + 3] << 8 | b[base + 2]);
        if (order && magic == 42) {
            auto rd16 = [&](int64_t p) -> uint32_t {
                if (p < 0 || p + 2 > len) return 0;
                return be ? uint32_t(b[p] << 8 | b[p + 1]) : uint32_t(b[p + 1] << 8 | b[p]);
            };
            auto rd32 = [&](int64_t p) -> uint32_t {
                if (p < 0 || p + 4 > len) return 0;
                return be ? (uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 |
                             uint32_t(b[p + 2]) << 8 | b[p + 3])
                          : (uint32_t(b[p + 3]) << 24 | uint32_t(b[p + 2]) << 16 |
                             uint32_t(b[p + 1]) << 8 | b[p]);
            };
            // Directories must end 16 bytes before the block does. The 4-byte link behind a
            // directory that passes this test therefore lies in the block too.
            const int64_t bound = len - 16;
            // A directory is walked only when it and all its entries lie in
            // the block.
            auto walkable = [&](uint32_t off, uint32_t& count) {
                const int64_t pos = base + int64_t(off);
                if (off == 0 || pos + 2 > bound) return false;
                count = rd16(pos);
                return pos + 2 + 12 * int64_t(count) <= bound;
            };
            const uint32_t first = rd32(base + 4);
            uint32_t count = 0;
            if (walkable(first, count)) {
                const uint32_t exif = w.getExifTags(first, base, int(count), be);
                uint32_t exifCount = 0;
                if (exif && walkable(exif, exifCount))
                    w.getExifTags(exif, base, int(exifCount), be);
                // The chain of next directories (IFD1 holds the thumbnail);
                // a chain that loops stops after a few steps.
                uint32_t off = first, n = count;
                for (int step = 0; step < 16; ++step) {
                    const uint32_t next = rd32(base + int64_t(off) + 2 + 12 * int64_t(n));
                    uint32_t nc = 0;
                    if (!walkable(next, nc)) break;
                    w.getExifTags(next, base, int(nc), be);
                    off = next;
                    n = nc;
                }
            }
        }
    }
    // Fallback for blocks that give a shutter speed but no usable exposure time. Below one second
    // the numerator is 1, so 0.0078125 becomes 1/128; from one second up the time is rounded to
    // whole seconds over 1.
    if ((w.expNum == 0 || w.expDen == 0) && w.shutter > 0.0) {
        if (w.shutter < 1.0) {
            w.expNum = 1;
            w.expDen = int32_t(std::lround(1.0 / w.shutter));
        } else {
            w.expNum = int32_t(std::lround(w.shutter));
            w.expDen = 1;
        }
    }
    m.v[0] = w.expNum;
    m.v[1] = w.expDen;
    m.v[2] = w.fNum;
    m.v[3] = w.fDen;
    m.v[5] = w.iso;
    m.v[6] = 0;
    m.v[10] = w.focalNum;
    m.v[11] = w.focalDen;
    m.v[12] = w.focal35;
    m.v[13] = w.fpxNum;
    m.v[14] = w.fpxDen;
    m.v[15] = w.fpUnit;
    // The walker's offset counts from the TIFF header; adding base makes it count from the start
    // of the block. Offset 500 with base 12 is stored as 512.
    if (w.thumbLength > 0 && base >= 0) {
        m.v[16] = int32_t(int64_t(w.thumbOffset) + base);
        m.v[17] = int32_t(w.thumbLength);
    }
    std::memcpy(reinterpret_cast<char*>(m.v) + 92, w.model, 64);
    std::memcpy(reinterpret_cast<char*>(m.v) + 156, w.date, 20);
    return QByteArray(reinterpret_cast<const char*>(&m), sizeof m);
}

QStringList MetaData::decodeLensOutput(const char* buffer, int size) {
    QStringList texts;
    int i = 0;
    // Each round decodes one text. The bytes "4142", 0, "2D", 0, 0 give "AB" and "-"; the empty
    // text at the end stops the loop.
    while (i < size) {
        QByteArray text;
        while (i + 1 < size && buffer[i] != 0) {
            const QByteArray pair(buffer + i, 2);
            bool ok = false;
            const int c = pair.toInt(&ok, 16);
            if (!ok) break;
            text.append(char(c));
            i += 2;
        }
        while (i < size && buffer[i] != 0) ++i;  // a stray odd digit
        ++i;                                     // the zero byte
        if (text.isEmpty()) break;
        // The database writes lens names in UTF-8.
        texts << QString::fromUtf8(text);
    }
    return texts;
}

// Text 0 is the status, and a "-" splits the names after it into exact and compatible ones. "OK",
// "Lens A", "-", "Lens B" is a unique exact match with Lens B as compatible, because the dash
// follows a single name.
QVariantMap MetaData::lensResultFromTexts(const QStringList& t) {
    if (t.size() < 2) return QVariantMap();
    QString status;
    if (t.size() == 2)
        status = t[1] == "-" ? "NoMatchNoCompatible" : "MultipleMatchesOrCompatible";
    else if (t[0].startsWith("OK") && t[2] == "-")
        status = "UniqueExactMatch";
    else
        status = "MultipleMatchesOrCompatible";
    QStringList exact, compatible;
    bool afterDash = false;
    for (qsizetype i = 1; i < t.size(); ++i) {
        if (!afterDash && t[i] == "-") {
            afterDash = true;
            continue;
        }
        if (t[i] == "-") continue;
        (afterDash ? compatible : exact) << t[i];
    }
    QVariantMap r;
    r["LensesFoundStatus"] = status;
    if (!exact.isEmpty()) r["ExactMatchLenses"] = exact;
    if (!compatible.isEmpty()) r["CompatibleLenses"] = compatible;
    return r;
}

float MetaData::snapEvToThirds(float stops) {
    const float a = std::fabs(stops);
    const float whole = std::trunc(a);
    const float f = a - whole;
    float step = 1.0f;
    if (f < 0.3f)
        step = 0.0f;
    else if (f < 0.41f)
        step = 1.0f / 3;
    else if (f < 0.58f)
        step = 0.5f;
    else if (f < 0.7f)
        step = 2.0f / 3;
    return std::copysign(whole + step, stops);
}
