/*
 * Turns and crops pictures in two memory layouts, loads Photoshop files into bitmaps, counts a
 * logarithmic luminance histogram and fetches ICC profiles from the application's resources. The
 * LDR routines work on interleaved 8- or 16-bit samples, drop alpha and carry the ICC data over.
 * The HDR ones expect RGBE rows stored as four consecutive planes of w bytes, so a sample lies at
 * row * 4 * w + plane * w + column. Sources are left untouched, results come back in new memory,
 * and a refused request gives null or an empty array. No state is kept between calls.
 */
#include "Manip.h"

#include "AppPaths.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "wq_parallel_rows.h"
#include "wq_vector_state.h"
#include <cstring>
#include <new>

namespace {

// Two samples become 1 and four become 3; other counts pass unchanged.
int droppedAlpha(int spp) {
    return spp == 2 ? 1 : spp == 4 ? 3 : spp;
}

// The sides are tested before the size, because two negative sides would give a positive product.
// A buffer longer than needed is accepted.
bool rgbeHolds(const QByteArray& rgbe, int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && int64_t(rgbe.size()) >= 4 * w * h;
}

// Copies the first min(d, 3) samples of one pixel; 16-bit samples as pairs.
inline void copyPixel(const uint8_t* s, uint8_t* d, int samples, int bytesPerSample) {
    std::memcpy(d, s, size_t(samples) * bytesPerSample);
}

}  // namespace

QString Manip::csNameFromSpp(int spp) {
    return spp == 1 ? QStringLiteral("NSCalibratedWhiteColorSpace")
                    : QStringLiteral("NSCalibratedRGBColorSpace");
}

// Quarter turns only: other angles, 0 and 180 included, give null. The loops walk the destination
// and look up the source pixel for each place.
std::unique_ptr<WQBitmap> Manip::ldrRotate(const WQBitmap& src, int angle) {
    if ((angle != 90 && angle != 270) || src.width < 1 || src.height < 1 ||
        src.pixels.size() < size_t(src.rowBytes) * src.height)
        return nullptr;
    const int w = src.width, h = src.height;
    const int d = droppedAlpha(src.samplesPerPixel);
    const int bs = src.bitsPerSample / 8;
    auto out = WQBitmap::make(h, w, d, src.bitsPerSample, false, csNameFromSpp(d));
    if (!out) return nullptr;
    const int copy = std::min(d, 3);
    for (int r = 0; r < w; ++r) {
        uint8_t* drow = out->row(r);
        for (int c = 0; c < h; ++c) {
            // With a 3 x 2 source, output pixel (0, 0) comes from source (0, 1), the bottom left,
            // at 90 (clockwise), and from (2, 0), the top right, at 270.
            const int sx = angle == 90 ? r : w - 1 - r;
            const int sy = angle == 90 ? h - 1 - c : c;
            const uint8_t* s = src.row(sy) + int64_t(sx) * src.samplesPerPixel * bs;
            copyPixel(s, drow + int64_t(c) * d * bs, copy, bs);
        }
    }
    // Samples are moved, not converted, so the source's profile still describes them.
    out->icc = src.icc;
    return out;
}

// Same sense of turning as ldrRotate, but driven from the source. Each source pixel has its own
// output place, so the uninitialized buffer ends up completely filled.
QByteArray Manip::hdrRotate(const QByteArray& rgbe, int w, int h, int angle) {
    if ((angle != 90 && angle != 270) || !rgbeHolds(rgbe, w, h)) return QByteArray();
    QByteArray out(qsizetype(4) * w * h, Qt::Uninitialized);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(rgbe.constData());
    uint8_t* d = reinterpret_cast<uint8_t*>(out.data());
    const int64_t ow = h;  // output width
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* srow = s + y * 4 * w;
        for (int64_t x = 0; x < w; ++x) {
            const int64_t oc = angle == 270 ? y : h - 1 - y;
            const int64_t orow = angle == 270 ? w - 1 - x : x;
            uint8_t* drow = d + orow * 4 * ow;
            // The plane step changes from w in the source to ow in the output, since a row's
            // planes are as long as the picture is wide.
            for (int p = 0; p < 4; ++p) drow[p * ow + oc] = srow[p * w + x];
        }
    }
    return out;
}

QByteArray Manip::hdrCrop(const QByteArray& rgbe, int w, const CropRect& rect) {
    if (w < 1) return QByteArray();
    // The height is not passed in but follows from the buffer size; an incomplete last row is not
    // counted. An empty buffer gives 0 rows, so the test below refuses any crop.
    const int64_t h = rgbe.size() / (int64_t(4) * w);
    const int64_t x = int64_t(rect.x), y = int64_t(rect.y);
    const int64_t cw = int64_t(rect.width), ch = int64_t(rect.height);
    if (x < 0 || y < 0 || cw < 1 || ch < 1 || x + cw > w || y + ch > h) return QByteArray();
    QByteArray out(qsizetype(4) * cw * ch, Qt::Uninitialized);
    const char* s = rgbe.constData();
    char* d = out.data();
    for (int64_t i = 0; i < ch; ++i) {
        // Points at column x of the first plane; adding p * w reaches the same column in the next
        // ones. With w = 10, x = 3 and cw = 4, plane 1 is read from bytes 13 to 16 of the row and
        // written to bytes 4 to 7.
        const char* srow = s + (y + i) * 4 * w + x;
        char* drow = d + i * 4 * cw;
        for (int p = 0; p < 4; ++p) std::memcpy(drow + p * cw, srow + p * w, size_t(cw));
    }
    return out;
}

std::unique_ptr<WQBitmap> Manip::ldrCrop(const WQBitmap& src, const CropRect& rect) {
    const int x = int(rect.x), y = int(rect.y), cw = int(rect.width), ch = int(rect.height);
    // The sums are made in 64 bits so that a huge offset plus size cannot wrap and pass the test.
    if (x < 0 || y < 0 || cw < 1 || ch < 1 || int64_t(x) + cw > src.width ||
        int64_t(y) + ch > src.height || src.pixels.size() < size_t(src.rowBytes) * src.height)
        return nullptr;
    const int d = droppedAlpha(src.samplesPerPixel);
    const int bs = src.bitsPerSample / 8;
    auto out = WQBitmap::make(cw, ch, d, src.bitsPerSample, false, csNameFromSpp(d));
    if (!out) return nullptr;
    const int copy = std::min(d, 3);
    for (int i = 0; i < ch; ++i)
        for (int j = 0; j < cw; ++j)
            copyPixel(src.row(y + i) + int64_t(x + j) * src.samplesPerPixel * bs,
                      out->row(i) + int64_t(j) * d * bs, copy, bs);
    out->icc = src.icc;
    return out;
}

std::unique_ptr<WQBitmap> Manip::readPSD(const QString& path, const PsdInfo& infoIn) {
    PsdInfo info = infoIn;
    const int depth = info.bitsPerChannel;
    if (depth != 8 && depth != 16) return nullptr;
    auto bmp = WQBitmap::make(info.width, info.height, 3, depth, false,
                              QStringLiteral("NSCalibratedRGBColorSpace"));
    if (!bmp) return nullptr;
    const QString ext = QFileInfo(path).suffix();
    // Set on the local copy, so the caller's record keeps its own hint.
    info.psbHint = (ext == "PSB" || ext == "psb") ? 64 : 32;
    if (load_psd(1, QFile::encodeName(path).constData(), &info, 0, bmp->pixels.data()) < 0)
        return nullptr;
    return bmp;
}

// Returns 65536 int32 counters as raw bytes, spaced evenly in log luminance from min to max.
QByteArray Manip::getHisto32(const QByteArray& rgbe, int w, int h, float min, float max,
                             int threads) {
    // Counted on the caller's thread when one band does: a window's thread
    // may have left the upper vector state in use (wq_vector_state.h).
    tv::clear_upper_vector_state();
    if (!rgbeHolds(rgbe, w, h)) return QByteArray();
    const float a = float(std::log(double(min)));
    const float c = float(std::log(double(max)));
    // Refuses a max of 1 or less, written so that NaN fails too, and equal limits, which would
    // divide by zero below.
    if (!(c > 0.0f) || a == c) return QByteArray();
    const float scale = 65535.0f / (c - a);
    QByteArray out(65536 * 4, '\0');
    int32_t* bins = reinterpret_cast<int32_t*>(out.data());
    const uint8_t* s = reinterpret_cast<const uint8_t*>(rgbe.constData());
    const auto count = [&](int64_t y0, int64_t y1, int32_t* into) {
        for (int64_t y = y0; y < y1; ++y) {
            const uint8_t* row = s + y * 4 * w;
            for (int64_t x = 0; x < w; ++x) {
                const int e = row[3 * w + x];
                // Exponent 0 is RGBE's black; such pixels are left out, so the counters can add up
                // to less than w * h.
                if (e == 0) continue;
                // The weights add up to 256, so the shift brings the sum back to 0..255. Bytes
                // 128, 128, 128 with e = 129 give sum 128 and L = 256.
                const int sum = (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) >> 8;
                const float L = float(sum) * std::ldexp(1.0f, e - 128);
                const double b = std::trunc((std::log(double(L)) - a) * double(scale));
                int64_t bin;
                // Out-of-range values are counted in the end bins. The limits are tested on the
                // double, before the cast, which is undefined for infinities. With min 1 and max
                // 256, L = 16 falls near bin 32767.
                if (!(b >= 0.0))  // also L = 0 (log gives -inf)
                    bin = 0;
                else if (b >= 65536.0)
                    bin = 65535;
                else
                    bin = int64_t(b);
                ++into[bin];
            }
        }
    };
    // One band of rows a thread, each counted into its own bins, then added:
    // integer sums, so the order of the bands changes nothing.
    const int bands = int(std::clamp<int64_t>(threads, 1, std::max(1, h / 64)));
    // A band has at least 64 rows unless it is the only one: 1000 rows allow 15 bands however many
    // threads are offered, and under 128 rows one band does it all.
    if (bands == 1) {
        count(0, h, bins);
        return out;
    }
    std::mutex lock;
    tv::parallel_rows(bands, 0, bands, [&](int64_t b0, int64_t b1) {
        std::vector<int32_t> own(65536, 0);
        // Neighbouring bands share a limit, so no row is missed or counted twice: 1000 rows in 15
        // bands start with rows 0 to 65, then 66 to 132.
        for (int64_t b = b0; b < b1; ++b) count(b * h / bands, (b + 1) * h / bands, own.data());
        // Only the adding is locked; the counting runs in parallel.
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < 65536; ++i) bins[i] += own[size_t(i)];
    });
    return out;
}

// The bare name is tried before the "profiles/" folder; the result is empty for an unknown index
// or when neither is a file.
QString Manip::profilePath(int index) {
    static const char* const names[] = {"sRGB Profile.icc", "AdobeRGB1998.icc", "ProPhoto.icm"};
    if (index < 0 || index > 2) return QString();
    for (const QString& rel : {QString::fromLatin1(names[index]),
                               QStringLiteral("profiles/") + QString::fromLatin1(names[index])}) {
        const QString p = AppPaths::resourcePath(rel);
        if (!p.isEmpty() && QFileInfo(p).isFile()) return p;
    }
    return QString();
}

QByteArray Manip::profileData(int index) {
    const QString p = profilePath(index);
    if (p.isEmpty()) return QByteArray();
    QFile f(p);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    // Profiles are small; a file of more than 4 MiB is not one of ours.
    if (f.size() < 132 || f.size() > (4 << 20)) return QByteArray();
    const QByteArray all = f.readAll();
    // The profile's own length is the big-endian size of its header: a
    // file that does not hold that many bytes is cut short, and whatever
    // follows that length is not part of the profile.
    const auto* b = reinterpret_cast<const uint8_t*>(all.constData());
    // The first byte is widened before its shift, as 128 or more would not fit an int. Bytes 00 00
    // 0C 48 give 3144.
    const qint64 declared = (qint64(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (all.size() != f.size() || declared < 132 || declared > all.size() ||
        all.mid(36, 4) != "acsp")
        return QByteArray();
    return all.left(declared);
}

// Copies the first `length` bytes of the profile file as they are, without profileData's header
// checks, and returns `length`. Failures are negative: index 3 gives -13, a negative index or a
// file not found or opened -2, a file under 4 bytes -3, a bad buffer or a short read -5.
int Manip::extract_profile(int index, int length, uint8_t* buffer) {
    if (index > 2) return -index - 10;
    if (index < 0) return -2;
    const QString p = profilePath(index);
    if (p.isEmpty()) return -2;
    QFile f(p);
    if (!f.open(QIODevice::ReadOnly)) return -2;
    if (f.size() < 4) return -3;
    if (length < 0 || !buffer) return -5;
    const qint64 n = f.read(reinterpret_cast<char*>(buffer), length);
    return n == length ? length : -5;
}
