/*
 * Works on raw pixel buffers and packed selection masks: it enlarges a mask, makes small copies of
 * a set of photographs, and puts regions of source photographs into a rendered image. Each
 * operation takes its sizes from the caller, checks them against the buffers' lengths before
 * touching a pixel, and answers with an empty array when something does not fit. Masks hold one
 * bit per pixel, with rows following each other without padding, so a pixel's bit number is row *
 * width + column. Nothing is kept between calls.
 */
#include "ProcessUtils.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "ShellInternal.h"
#include "wq_deghost.h"
#include "wq_parallel_rows.h"
#include "wq_preview.h"
#include "wq_resample.h"
#include "wq_types.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("ProcessUtils", text);
}

// The highest bit of a byte is its leftmost pixel: pixel 10 is in byte 1 under 0x80 >> 2 = 0x20.
inline bool bitSet(const uint8_t* m, int64_t p) {
    return m[p >> 3] & (0x80 >> (p & 7));
}
inline void setBit(uint8_t* m, int64_t p) {
    m[p >> 3] |= uint8_t(0x80 >> (p & 7));
}

// Rounds up over the whole image, not per row: 10 x 3 pixels are 30 bits, so 4 bytes.
int64_t maskBytesFor(int64_t w, int64_t h) {
    return (w * h + 7) / 8;
}

// False when the key is missing or its value is no number. `out` may be left unset then, so
// callers must give up before reading it.
bool intKey(const QVariantMap& m, const char* key, int& out) {
    if (!m.contains(key)) return false;
    bool ok = false;
    out = m.value(key).toInt(&ok);
    return ok;
}

// Images beyond 2^31 pixels are not photographs of this program.
bool sane(int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && w * h <= (int64_t(1) << 31);
}

}  // namespace

QByteArray ProcessUtils::resizedImageDataFromBitmap(const WQBitmap&, QSizeF) {
    return {};
}

// Walks the pixels of the larger mask and looks up the nearest earlier pixel of the small one,
// within the bounds of `path`. Without a path the bounds are empty and the mask comes back with no
// bit set.
QByteArray ProcessUtils::upscalePreviewMask(const QByteArray& mask, QSizeF from, QSizeF to,
                                            const BezierPath* path) {
    const int64_t fw = int64_t(from.width()), fh = int64_t(from.height());
    const int64_t tw = int64_t(to.width()), th = int64_t(to.height());
    if (!sane(fw, fh) || !sane(tw, th) || mask.size() < maskBytesFor(fw, fh)) return {};
    // Small pixels per large pixel, taken from the widths and used for rows too: both sizes are
    // expected to have the same proportions. From 100 to 400 wide it is 0.25, so column 43 reads
    // column 10.
    const float s = float(from.width() / to.width());
    const QRectF b = path ? path->bounds() : QRectF();
    auto clampi = [](double v, int64_t hi) { return std::clamp<int64_t>(int64_t(v), 0, hi); };
    const int64_t x0 = clampi(b.x(), fw - 1), x1 = clampi(b.x() + b.width(), fw - 1);
    // The path counts y from the bottom edge, the mask its rows from the top: at height 100, a
    // path at y 20 and 30 high covers rows 50 to 80.
    const int64_t top = clampi(double(fh) - b.y() - b.height(), fh - 1);
    const int64_t bottom = clampi(double(fh) - b.y(), fh - 1);
    const int64_t c0 = std::min(int64_t(x0 / s), tw - 1), c1 = std::min(int64_t(x1 / s), tw - 1);
    const int64_t r0 = std::min(int64_t(top / s), th - 1),
                  r1 = std::min(int64_t(bottom / s), th - 1);
    // Starts all zero because the loop below sets bits and never clears one.
    QByteArray out(qsizetype((tw * th >> 3) + 1), '\0');
    const uint8_t* src = reinterpret_cast<const uint8_t*>(mask.constData());
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t sr = std::min(int64_t(float(r) * s), fh - 1);
        for (int64_t c = c0; c < c1; ++c) {
            const int64_t sc = std::min(int64_t(float(c) * s), fw - 1);
            if (bitSet(src, sr * fw + sc)) setBit(dst, r * tw + c);
        }
    }
    return out;
}

// Gives the reduced photographs one after another, in their given order, at one byte per sample
// whatever the depth of the sources.
QByteArray ProcessUtils::createLowResSourceImagesFrom(const QByteArray& sources,
                                                      const QVariantMap& dims, int threads) {
    int w, h, spp, bps, count;
    if (!intKey(dims, "wImage", w) || !intKey(dims, "hImage", h) ||
        !intKey(dims, "sppImage", spp) || !intKey(dims, "bpsImage", bps) ||
        !intKey(dims, "imagesCount", count))
        return {};
    const int flip = dims.value("Flip").toInt();
    // These values exchange the sides, so the size checks and the reduction below use the
    // exchanged ones.
    if (flip == 4 || flip == 5 || flip == 6) std::swap(w, h);
    if (!sane(w, h) || spp < 1 || spp > 4 || (bps != 8 && bps != 16) || count < 1) return {};
    const int64_t photoBytes = int64_t(w) * h * spp * (bps / 8);
    // Divided rather than multiplied, so that a huge count cannot overflow the comparison.
    if (sources.size() / count < photoBytes) return {};
    int32_t w2 = 0, h2 = 0;
    if (levelForTargetDim(1024, w, h, &w2, &h2) < 0 || w2 < 1 || h2 < 1) return {};
    QByteArray out;
    try {
        out = QByteArray(qsizetype(spp) * w2 * h2 * count, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    // With nothing to reduce, input and output have the same layout. Photographs of 16 bits go on
    // even at equal size, since their samples must become bytes.
    if (bps == 8 && w2 == w && h2 == h) {
        std::memcpy(out.data(), sources.constData(), size_t(photoBytes) * count);
        return out;
    }
    char* dst = out.data();
    // The work is split by photograph, and each writes to its own slice of `dst`, so the threads
    // need no lock; more threads than photographs would be idle.
    tv::parallel_rows(std::min(threads, count), 0, count, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k)
            extract_basepreview(bps, w, h, spp, spp * w, w2, h2, 1,
                                sources.constData() + k * photoBytes, nullptr,
                                dst + k * spp * w2 * h2);
    });
    return out;
}

// Gathers the photographs the regions name, followed by the rendered image, in one block, with a
// mask plane per photograph, then blends them by one of two ways. The result has the size and
// depth of the rendered image.
QByteArray ProcessUtils::replaceSelectedRegions(const QList<SelectionRegion>& regions,
                                                const QByteArray& imageData, const WQBitmap* bitmap,
                                                const QVariantMap& info) {
    if (info.isEmpty() || !info.contains("imageDims")) return {};
    const QVariantMap dims = info.value("imageDims").toMap();
    int w, h, spp, bpsTM, bpsSource, count;
    if (!intKey(dims, "wImage", w) || !intKey(dims, "hImage", h) ||
        !intKey(dims, "sppImage", spp) || !intKey(dims, "bpsTM", bpsTM) ||
        !intKey(dims, "bpsSource", bpsSource) || !intKey(dims, "imagesCount", count))
        return {};
    // Staying at zero without blending information, it leads to wq_deghost below.
    float opacity = 0.0f;
    if (info.contains("blendingInfo")) {
        opacity = info.value("blendingInfo").toMap().value("BlendingOpacity").toFloat();
        AppPaths::logLine(QString::asprintf("blending opacity: %1.2f", opacity));
    }
    if (!sane(w, h) || spp < 1 || spp > 4 || (bpsTM != 8 && bpsTM != 16) ||
        (bpsSource != 8 && bpsSource != 16) || count < 1)
        return {};
    const int64_t P = pyramidPixels(w, h);
    std::vector<float> settings(60, 0.0f);
    settings[1] = 1.0f;
    optimParam opt;
    init_optim_param(&opt);

    // Each photograph once, in order of first mention; its position here is also its place in
    // `set` and its plane number. Regions naming photographs 4, 2, 4 give {4, 2}.
    std::vector<int> list;
    for (const SelectionRegion& r : regions) {
        if (!r.indexPhoto || *r.indexPhoto < 0) continue;
        if (*r.indexPhoto >= count) return {};  // a photograph the set does not hold
        if (std::find(list.begin(), list.end(), *r.indexPhoto) == list.end())
            list.push_back(*r.indexPhoto);
    }
    if (list.empty()) return {};
    const int n = int(list.size());

    const int64_t tmBytes = int64_t(w) * h * spp * (bpsTM / 8);
    const int64_t photoBytes = int64_t(w) * h * spp * (bpsSource / 8);
    const char* rendered = nullptr;
    QByteArray photosFromFile;
    const char* photos = nullptr;
    int64_t photosSize = 0;
    if (!imageData.isEmpty()) {
        if (imageData.size() < tmBytes) return {};
        rendered = imageData.constData();
    } else if (bitmap) {
        if (bitmap->rowBytes != int64_t(w) * spp * (bpsTM / 8) ||
            int64_t(bitmap->pixels.size()) < tmBytes)
            return {};
        rendered = reinterpret_cast<const char*>(bitmap->pixels.data());
    } else {
        return {};
    }
    // In this case sourcePhotosData is the path of a file; otherwise it is the photographs' bytes
    // themselves.
    if (imageData.isEmpty() && count >= 2) {
        QFile f(QString::fromLatin1(info.value("sourcePhotosData").toByteArray()));
        // The photographs' file must hold every photograph, no more than it
        // announces is read.
        if (!f.open(QIODevice::ReadOnly) || f.size() < photoBytes * count) return {};
        photosFromFile = f.read(photoBytes * count);
        if (photosFromFile.size() != photoBytes * count) return {};
        photos = photosFromFile.constData();
        photosSize = photosFromFile.size();
    } else {
        const QByteArray bytes = info.value("sourcePhotosData").toByteArray();
        photosFromFile = bytes;
        photos = photosFromFile.constData();
        photosSize = photosFromFile.size();
    }
    for (int p : list)
        if (photosSize < (int64_t(p) + 1) * photoBytes) return {};  // a short photographs block

    const int64_t pixels = int64_t(w) * h;
    std::vector<uint8_t> planes;
    std::vector<uint16_t> out;
    std::vector<uint8_t> set;
    try {
        // The planes follow each other bit by bit, without starting on a new byte: at 10 x 3
        // pixels, plane 1 begins at bit 30, inside byte 3.
        planes.assign(size_t(maskBytesFor(pixels * n, 1)) + 1, 0);
        out.assign(size_t(std::max(3, spp) * P), 0);
        set.assign(size_t(n * photoBytes + tmBytes), 0);
    } catch (const std::bad_alloc&) {
        return {};
    }
    // Bits are added to the plane, so several regions of one photograph unite.
    for (const SelectionRegion& r : regions) {
        if (!r.indexPhoto || *r.indexPhoto < 0 || !r.selectionMask) continue;
        const QByteArray& m = *r.selectionMask;
        if (m.size() < maskBytesFor(w, h)) return {};
        const int pos = int(std::find(list.begin(), list.end(), *r.indexPhoto) - list.begin());
        const uint8_t* mb = reinterpret_cast<const uint8_t*>(m.constData());
        for (int64_t q = 0; q < pixels; ++q)
            if (bitSet(mb, q)) setBit(planes.data(), int64_t(pos) * pixels + q);
    }
    for (int k = 0; k < n; ++k)
        std::memcpy(set.data() + k * photoBytes, photos + list[size_t(k)] * photoBytes,
                    size_t(photoBytes));
    std::memcpy(set.data() + n * photoBytes, rendered, size_t(tmBytes));
    // Frees the copy before the heavy work; `photos` points into it and must not be read from here
    // on.
    photosFromFile.clear();

    int status;
    if (bpsTM == 8 && bpsSource == 8 && opacity > 0.0f) {
        // An opacity of 5 gives radius 3; below 1 it gives 0.
        const int r = int(std::trunc(opacity * 0.5f + 0.5f));
        AppPaths::logLine(QStringLiteral("smoothing mask with spatialRadius: %1").arg(r));
        std::vector<uint8_t> grey(size_t(pixels), 0);
        for (int64_t q = 0; q < pixels; ++q) grey[size_t(q)] = bitSet(planes.data(), q) ? 255 : 0;
        status = wq_downtower(2 * r, w, h, 1, 8, nullptr, grey.data(), grey.data());
        uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
        const uint8_t* S = set.data();
        const uint8_t* T = set.data() + n * photoBytes;
        const int pos[3] = {0, (spp - 1) / 2, spp - 1};
        for (int64_t q = 0; q < pixels; ++q) {
            const int Y = grey[size_t(q)];
            for (int p : pos) {
                const int64_t i = q * spp + p;
                // The ends are copied exactly because the shift by 8 would darken them: a sample
                // of 200 at Y 255 would become 199. Between them, 200 over 100 at Y 128 gives
                // 38300 >> 8 = 149.
                o[i] = Y == 255 ? S[i]
                       : Y == 0 ? T[i]
                                : uint8_t((S[i] * Y + T[i] * (255 - Y)) >> 8);
            }
        }
    } else {
        status = wq_deghost(nullptr, settings.data(), n + 1, w, h, w * spp, opt, 0, spp, bpsSource,
                            bpsTM, 16, 16, P, 0, nullptr, set.data(), nullptr, planes.data(),
                            nullptr, out.data());
    }
    // Both ways of blending report here. Unlike the silent returns above, a failure at this point
    // is also shown to the user.
    if (status < 0) {
        const QString message =
            status == -4
                ? tr("Insufficient memory to merge to HDR with deghosting. \r\n\r\n")
                : tr("Error when merging to HDR with deghosting - error code is: %1").arg(status);
        Alerts::show(tr("Error"), message, tr("OK"));
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(tmBytes));
}
