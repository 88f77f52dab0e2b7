/*
 * Fills the renderer's loupe inputs and has them rendered. A click becomes a crop origin in
 * full-size pixels; methods up to 9 then crop the document's image, and methods from 10 crop the
 * source photographs, which stay in the renderer after the first read. render() takes its pixels
 * from the loupe fields, so these must be filled before it is called.
 */
#include "PreviewLoupe.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "wq_preview.h"
#include "wq_rgbe.h"

namespace {

// Must equal kLoupeSide in PreviewRenderer.cpp, the size render() assumes for a loupe. A multiple
// of 8 also keeps the rows of the one-bit ghost crops on whole bytes.
constexpr int kSide = 400;

// Reads the whole dump; false when it cannot be read or has another length
// than kMax photographs of the full size (the crop would read past it).
bool readSourcePhotos(PreviewRenderer& r, const QString& path) {
    QFile f(path);
    // The leading qint64 keeps the product in 64 bits: 6000 x 4000 x 3 samples x 3 photographs x
    // 16 bits is 3,456,000,000, past a 32-bit int, before the division gives 432,000,000 bytes.
    const qint64 expected = qint64(r.wOrig) * r.hOrig * r.spp * r.kMax * r.bpsSourcePhotos / 8;
    if (!f.open(QIODevice::ReadOnly) || f.size() != expected) return false;
    try {
        r.sourcePhotosBuf = f.readAll();
    } catch (const std::bad_alloc&) {
        r.sourcePhotosBuf.clear();
        return false;
    }
    return r.sourcePhotosBuf.size() == expected;
}

// kMax 400 x 400 crops of the photographs at 8 bits.
QByteArray cropPhotos(const PreviewRenderer& r, QPoint o) {
    const int bytes = r.bpsSourcePhotos / 8;
    QByteArray crop(qint64(kSide) * kSide * r.spp * r.kMax * bytes, '\0');
    if (extract_crop(r.kMax, r.wOrig, r.hOrig, r.spp, r.spp * r.wOrig, r.bpsSourcePhotos, kSide,
                     kSide, o.x(), o.y(), r.sourcePhotosBuf.constData(), crop.data()) < 1)
        return {};
    if (bytes == 1) return crop;
    // 16-bit photographs: the renders take their high bytes.
    QByteArray eight(crop.size() / 2, '\0');
    for (qint64 i = 0; i < eight.size(); ++i) {
        uint16_t v = 0;
        std::memcpy(&v, crop.constData() + 2 * i, 2);
        // For example 51200 (0xC800) becomes 200 (0xC8).
        eight[i] = char(v >> 8);
    }
    return eight;
}

}  // namespace

QPoint loupeCropOrigin(const PreviewRenderer& r, const LoupeRequest& q) {
    const float pw = float(q.previewW), ph = float(q.previewH);
    const int cx = int(float(q.px) * float(r.wOrig) / pw);
    // The click's y runs upwards and the image's rows downwards, hence ph - py. The width's ratio
    // scales both axes.
    const int cy = int((ph - float(q.py)) * float(r.wOrig) / pw);
    // With 4000 columns shown at 1000, a click at 500 gives cx 2000 and x0 1800; one at 990 gives
    // cx 3960, and x0 is held at 3599.
    const int x0 = std::max(0, std::min(cx - 200, r.wOrig - 401));
    const int y0 = std::max(0, std::min(cy - 200, r.hOrig - 401));
    return {x0, y0};
}

PreviewRenderResult calculateLoupeImage(PreviewRenderer& r, const LoupeRequest& q) {
    const int method = r.curMethod;
    // Crops of an earlier position or method are never used again.
    r.loupeGhostMask.clear();
    if (q.largeFile || (method >= 10 && r.allocSourceBufFailed) || r.wOrig <= kSide ||
        r.hOrig <= kSide || q.previewW < 1 || q.previewH < 1)
        return {};
    const QPoint o = loupeCropOrigin(r, q);
    // Only iDocType 0 needs separate photographs to blend: for the other types render() blends
    // from the crop in loupeHdrInput.
    const bool blend = method <= 9 && r.iDocType == 0 && q.blendingOpacity > 0;

    if ((method >= 10 || blend) && r.sourcePhotosBuf.isEmpty()) {
        // A missing path does not set the failure flag, so a later request that brings one can
        // still load the dump.
        if (q.sourceImagesDumpPath.isEmpty()) return {};
        if (!readSourcePhotos(r, q.sourceImagesDumpPath)) {
            r.allocSourceBufFailed = true;
            return {};
        }
    }
    if (method >= 10 && r.allocSourceBufFailed) return {};

    QByteArray main;
    if (method <= 9) {
        const qint64 bytes = r.iDocType == 0 ? qint64(4) * kSide * kSide
                                             : qint64(kSide) * kSide * r.spp * r.bpsIn / 8;
        const qint64 needed = r.iDocType == 0 ? qint64(4) * r.wOrig * r.hOrig
                                              : qint64(r.rowStrideOrig) * r.hOrig * r.bpsIn / 8;
        if (q.image.size() < needed) return {};
        // Must precede render(), which looks up the verdict to refuse a flat photograph or to
        // render the crop with the whole picture's figures.
        r.judgeWholePhotograph(q.image);
        main = QByteArray(bytes, '\0');
        if (extract_crop(1, r.wOrig, r.hOrig, r.spp, r.rowStrideOrig, r.bpsIn, kSide, kSide, o.x(),
                         o.y(), q.image.constData(), main.data()) < 1)
            return {};
    } else {
        main = cropPhotos(r, o);
        if (main.isEmpty()) return {};
    }

    if (blend) {
        if (r.kMax == 1) {
            QByteArray ldr(qint64(kSide) * kSide * 3, '\0');
            // Brings a level of pixMoy to 128: a pixMoy of 64 gives a scale of 2.
            const float scale = r.pixMoy > 0 ? 128.0f / r.pixMoy : 1.0f;
            convert_hdr_to_ldr8(kSide, kSide, 3, reinterpret_cast<const uint8_t*>(main.constData()),
                                reinterpret_cast<uint8_t*>(ldr.data()), scale);
            r.loupeSourcePhotos = ldr;
        } else {
            // If this crop fails the field is empty, and render() skips the blend but still
            // returns the picture.
            r.loupeSourcePhotos = cropPhotos(r, o);
        }
    }

    // Ghost crops of the planes, for "Fusion/Natural".
    if (method == 10 && !r.ghostMask.isEmpty() && !r.indexFixedExpo.isEmpty()) {
        bool failed = false;
        // One failed crop makes the whole result empty; loupeGhostMask then stays cleared and
        // render() works without ghost masks.
        const QByteArray planes = resizedGhostMaskPlanes(
            r, kSide, kSide,
            [&](const QByteArray& plane) {
                QByteArray crop(kSide * kSide / 8, '\0');
                const bool ok = extract_crop(1, r.wOrig, r.hOrig, 1, r.wOrig, 1, kSide, kSide,
                                             o.x(), o.y(), plane.constData(), crop.data()) >= 1;
                return ok ? crop : QByteArray();
            },
            &failed);
        if (!planes.isEmpty()) r.loupeGhostMask = planes;
    }

    r.loupeHdrInput = main;
    PreviewRenderEvent event;
    event.kind = PreviewRenderEvent::Loupe;
    // When set, render() ignores the loupe picture and core map it kept, which belong to the
    // former position.
    event.cropUpdate = q.cropUpdate;
    return r.render(event);
}
