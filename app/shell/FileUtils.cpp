/*
 * Sorts files into type codes and groups by extension, orders file names, repacks loaded pixels
 * and turns embedded thumbnails and PSD files into bitmaps. The type code comes from a group's
 * position in one shared constant table, while the named groups keep a list of their own. The
 * image loaders take the size from a header step first and the pixels in a second step, and give
 * null as soon as a check fails. Apart from that table nothing is kept between calls.
 */
#include "FileUtils.h"

#include "Manip.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_psd.h"
#include "wq_rotate.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The groups in code order: TIFF, JPEG, PSD, then the thirteen raw families.
const std::vector<QStringList>& codeGroups() {
    // The position of a group is its type code in disguise, so a group inserted or moved here
    // renumbers those after it. Spellings are matched exactly: "Tif" is in no group.
    static const std::vector<QStringList> groups = {
        {"tif", "tiff", "TIF", "TIFF"},
        {"jpg", "jpe", "JPG", "JPE", "jpeg", "JPEG"},
        {"psd", "PSD"},
        {"crw", "CRW", "cr2", "CR2", "cr3", "CR3"},
        {"nef", "NEF", "nrw", "NRW"},
        {"raf", "RAF"},
        {"orf", "ORF"},
        {"pef", "PEF"},
        {"srf", "SRF", "sr2", "SR2", "arw", "ARW", "srw", "SRW"},
        {"raw", "RAW", "rw2", "RW2", "RWL", "rwl"},
        {"mrw", "MRW"},
        {"dcr", "DCR", "kdc", "KDC"},
        {"dng", "DNG"},
        {"mos", "MOS"},
        {"x3f", "X3F"},
        {"fff", "FFF", "3fr", "3FR"},
    };
    return groups;
}

// A thumbnail is a few hundred kilobytes at most; anything beyond this is
// not one and is refused before it is read.
constexpr int64_t kMaxThumbnailBytes = 16 << 20;

}  // namespace

int FileUtils::fileTypeForExtension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf('.');
    // Refuses a name without a dot (-1), one whose only dot leads it (".tif") and one that ends in
    // a dot.
    if (dot <= 0 || dot == name.size() - 1) return 0;
    const QString ext = name.mid(dot + 1);
    const auto& groups = codeGroups();
    // Positions 0 to 2 give codes 1 to 3 and positions 3 to 15 give 11 to 23: "dng" at position 12
    // gives 20.
    for (size_t i = 0; i < groups.size(); ++i)
        if (groups[i].contains(ext)) return int(i) + (i < 3 ? 1 : 8);
    if (ext == "hdr" || ext == "HDR") return 100;
    if (ext == "exr" || ext == "EXR") return 101;
    return 0;
}

QList<QPair<QString, QStringList>> FileUtils::supportedFileTypesDico() {
    // These extensions repeat those of codeGroups(), so a new one belongs in both lists, or one
    // lookup knows it and the other does not.
    return {
        {"TIF", {"tif", "tiff", "TIF", "TIFF"}},
        {"JPG", {"jpg", "jpe", "JPG", "JPE", "jpeg", "JPEG"}},
        {"PSD", {"psd", "PSD"}},
        {"RAW", {"crw", "CRW", "cr2", "CR2", "cr3", "CR3", "nef", "NEF", "nrw", "NRW", "raf", "RAF",
                 "orf", "ORF", "pef", "PEF", "srf", "SRF", "sr2", "SR2", "arw", "ARW", "srw", "SRW",
                 "raw", "RAW", "rw2", "RW2", "rwl", "RWL", "mrw", "MRW", "dcr", "DCR", "kdc", "KDC",
                 "dng", "DNG", "x3f", "X3F", "fff", "FFF", "3fr", "3FR", "mos", "MOS"}},
        {"HDR", {"hdr", "HDR", "exr", "EXR"}},
    };
}

QString FileUtils::getFileTypeForExtension(const QString& extension) {
    if (extension.isEmpty()) return QString();
    for (const auto& group : supportedFileTypesDico())
        if (group.second.contains(extension)) return group.first;
    return QString();
}

int FileUtils::numericFileSort(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    const qsizetype na = a.size(), nb = b.size();
    while (i < na && j < nb) {
        const QChar ca = a.at(i), cb = b.at(j);
        // isDigit() also accepts digits of other scripts, but the run loops below take only '0' to
        // '9'. Without the limit to 128, two such digits would give empty runs and the loop would
        // never advance.
        if (ca.isDigit() && cb.isDigit() && ca.unicode() < 128 && cb.unicode() < 128) {
            qsizetype ei = i, ej = j;
            while (ei < na && a.at(ei).unicode() >= '0' && a.at(ei).unicode() <= '9') ++ei;
            while (ej < nb && b.at(ej).unicode() >= '0' && b.at(ej).unicode() <= '9') ++ej;
            // Compare the values: leading zeros aside, the longer run is larger.
            qsizetype si = i, sj = j;
            while (si < ei - 1 && a.at(si) == '0') ++si;
            while (sj < ej - 1 && b.at(sj) == '0') ++sj;
            // The zero skipping stops before the last digit, so "000" still counts as "0". "007"
            // against "12" leaves lengths 1 and 2, hence -1. No number is built, so long runs
            // cannot overflow.
            const qsizetype la = ei - si, lb = ej - sj;
            if (la != lb) return la < lb ? -1 : 1;
            for (qsizetype k = 0; k < la; ++k)
                if (a.at(si + k) != b.at(sj + k)) return a.at(si + k) < b.at(sj + k) ? -1 : 1;
            // Equal values go on behind both runs, whatever their zeros: "x01" and "x1" end up as
            // 0 although the names differ.
            i = ei;
            j = ej;
            continue;
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One text ran out with no difference found; the one with characters left sorts later, "a"
    // before "a1".
    if (i < na) return 1;
    if (j < nb) return -1;
    return 0;
}

int FileUtils::literalFileSort(const QString& a, const QString& b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

extern "C" int read_loaded_nsbir(int /*tag*/, int width, int height, int inBits, int colorSamples,
                                 int inBitsPerPixel, int inBytesPerRow, int firstSampleOffset,
                                 int outBits, int outSpp, int outOffset, const void* input,
                                 void* output) {
    if (inBits < 1) return -1;
    if (!input || !output) return -1;
    if ((inBits != 8 && inBits != 16) || height < 1) return 0;
    // An empty width or output pixel counts as done: the height is returned and nothing is
    // written.
    if (width < 1 || outSpp < 1) return height;
    // Samples in one input pixel, alpha or filler included: 64 bits at 16 per sample give 4.
    // rowSamples also counts any padding at the row's end.
    const int s = inBitsPerPixel / inBits;
    const int64_t rowSamples = inBytesPerRow / (inBits / 8);
    const int first = s > colorSamples ? firstSampleOffset : 0;
    // The colour samples a pixel really holds after the first: a caller
    // that counts more than the pixel has must not send the copy into the
    // next pixel, or past the last row.
    const int colour = std::min(colorSamples, s - first);
    if (first < 0 || colour < 1 || int64_t(width) * s > rowSamples) return 0;
    // A pixel of one colour sample is grey (with two, the second can only
    // be alpha): its grey goes to every output position, as a colour photo
    // of the same scene would give it.
    const int pos[3] = {0, (outSpp - 1) / 2, outSpp - 1};
    int from[3];
    // The clamp keeps the read inside the pixel when the output is wider than the input's colour.
    // With more than three output samples, the positions not in pos keep what the buffer held.
    for (int k = 0; k < 3; ++k) from[k] = colour < 3 ? 0 : std::min(pos[k], colour - 1);
    // Strides and offsets count samples, not bytes, because the pointers are already typed;
    // outOffset likewise counts output samples. Output rows follow each other without padding.
    const auto copy = [&]<typename In, typename Out>(const In* in, Out* out, int shift) {
        for (int64_t y = 0; y < height; ++y) {
            const In* r = in + y * rowSamples + first;
            Out* o = out + y * int64_t(width) * outSpp;
            for (int64_t x = 0; x < width; ++x)
                for (int k = 0; k < 3; ++k)
                    o[x * outSpp + pos[k]] = Out(r[x * s + from[k]] >> shift);
        }
    };
    // 8-bit input is written as bytes whatever outBits says. For 16-bit input, the shift by 8
    // turns 0xABCD into 0xAB.
    if (inBits == 8)
        copy(static_cast<const uint8_t*>(input), static_cast<uint8_t*>(output) + outOffset, 0);
    else if (outBits == 8)
        copy(static_cast<const uint16_t*>(input), static_cast<uint8_t*>(output) + outOffset, 8);
    else
        copy(static_cast<const uint16_t*>(input), static_cast<uint16_t*>(output) + outOffset, 0);
    return height;
}

std::unique_ptr<WQBitmap> FileUtils::getThumbnailBitmapFor(const QString& path,
                                                           const QByteArray& metadata, int flip) {
    if (metadata.size() < int(sizeof(MetadataBuf))) return nullptr;
    MetadataBuf mb;
    std::memcpy(&mb, metadata.constData(), sizeof mb);
    const int64_t offset = mb.v[16], length = mb.v[17];
    // The lower bound on the length also keeps the marker reads at both ends of the data within
    // range.
    if (offset <= 0 || length <= 32) return nullptr;

    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    // The recorded length must lie inside the file before it is allocated.
    if (length > kMaxThumbnailBytes || offset > f.size() || length > f.size() - offset)
        return nullptr;
    if (!f.seek(offset)) return nullptr;
    const QByteArray data = f.read(length);
    if (data.size() != length) return nullptr;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.constData());
    if (d[0] != 0xFF || d[1] != 0xD8) return nullptr;
    // A JPEG normally ends with the marker FF D9. When other bytes follow it, the marker is
    // accepted anywhere from byte 100 on, but the decoder still gets the full length.
    if (!(d[length - 2] == 0xFF && d[length - 1] == 0xD9)) {
        if (length <= 100) return nullptr;
        bool found = false;
        for (int64_t i = 100; i + 1 < length && !found; ++i)
            found = d[i] == 0xFF && d[i + 1] == 0xD9;
        if (!found) return nullptr;
    }
    int32_t w = 0, h = 0, c = 3;
    // The first call, without a pixel buffer, supplies the size and sample count that the buffer
    // for the second call is allocated from.
    if (wqread_jpg_thumbnail(d, int32_t(length), 1, &w, &h, &c, nullptr, nullptr) < 1 || w < 2 ||
        h < 2 || c < 1 || c > 4)
        return nullptr;
    std::vector<uint8_t> px;
    try {
        px.assign(size_t(w) * h * c, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The second call gets its own row count, so h still tells how many rows the buffer has room
    // for; afterwards h can only shrink.
    int32_t rows = h;
    if (wqread_jpg_thumbnail(d, int32_t(length), 2, &w, &rows, &c, nullptr, px.data()) < 1)
        return nullptr;
    if (rows < h) h = rows;
    if (h < 1) return nullptr;

    // A thumbnail already taller than wide is taken as upright and not turned again. Turning 160 x
    // 120 gives 120 x 160, hence the swap; if wq_rotate reports no success, pixels and size stay
    // as decoded.
    if ((flip == 4 || flip == 5 || flip == 6 || flip == 8) && w > h) {
        const int angle = flip == 6 ? 90 : flip == 4 ? -90 : 270;
        std::vector<uint8_t> turned(size_t(w) * h * c, 0);
        if (wq_rotate(angle, w, h, c, 8, px.data(), turned.data()) > 0) {
            px.swap(turned);
            std::swap(w, h);
        }
    }
    auto bmp = WQBitmap::make(w, h, c, 8, false, Manip::csNameFromSpp(c));
    if (!bmp) return nullptr;
    std::memcpy(bmp->pixels.data(), px.data(), size_t(w) * h * c);
    return bmp;
}

std::unique_ptr<WQBitmap> FileUtils::getBitmapFromPSD(const QString& path) {
    PsdInfo info;
    std::memset(&info, 0, sizeof info);
    // The header must be read first, since readPSD works from the info filled here.
    if (getPsdInfo(QFile::encodeName(path).constData(), &info) <= 0) return nullptr;
    return Manip::readPSD(path, info);
}
