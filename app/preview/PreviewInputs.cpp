/*
 * Turns a document's full-size data into the small buffers a PreviewRenderer works from, and
 * derives display data from such buffers. rebuildPreviewInputs is the entry point: it checks the
 * image against the renderer's geometry, has the photograph judged, then stores reduced images,
 * photographs and ghost masks in the renderer. The original size, sample format and both target
 * sizes must therefore be set in the renderer beforehand. The other public functions only read
 * their arguments and return new arrays, with lengths deciding which size a buffer has.
 */
#include "PreviewInputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "AppPaths.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace {

// `count` images of sw x sh (rows of sw x spp bytes) one after another,
// reduced (or copied when the sizes agree) to dw x dh; empty on failure.
QByteArray reducePhotos(const QByteArray& photos, int count, int sw, int sh, int spp, int dw,
                        int dh) {
    // The casts come first so that the products are computed in 64 bits; a large photograph set
    // would overflow int.
    const qint64 srcBytes = qint64(sw) * sh * spp, dstBytes = qint64(dw) * dh * spp;
    QByteArray out;
    try {
        out = QByteArray(dstBytes * count, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (int k = 0; k < count; ++k) {
        const char* src = photos.constData() + srcBytes * k;
        char* dst = out.data() + dstBytes * k;
        if (sw == dw && sh == dh) {
            std::memcpy(dst, src, size_t(srcBytes));
        } else if (wq_downsample(sw, sh, sw * spp, dw, dh, dw * spp, spp, WQ_SAMPLES_U8, src,
                                 dst) <= 0) {
            return {};
        }
    }
    return out;
}

// The document's image reduced to w x h in its own format; the result code
// of the reduction in *rc.
QByteArray reduceImage(const PreviewRenderer& r, const QByteArray& image, int w, int h, int* rc) {
    // Type 0 takes four bytes per pixel whatever spp is. Otherwise 100 x 50 pixels with 3 samples
    // of 16 bits take 30000 bytes.
    const qint64 bytes = r.iDocType == 0 ? qint64(4) * w * h : qint64(w) * h * r.spp * r.bpsIn / 8;
    QByteArray out;
    try {
        out = QByteArray(bytes, '\0');
    } catch (const std::bad_alloc&) {
        *rc = -4;
        return {};
    }
    const int code =
        r.iDocType == 0 ? WQ_SAMPLES_RGBE : (r.bpsIn == 16 ? WQ_SAMPLES_U16 : WQ_SAMPLES_U8);
    // The strides passed here count samples, not bytes, so the tightly packed output has w * spp.
    const int res = wq_downsample(r.wOrig, r.hOrig, r.rowStrideOrig, w, h, w * r.spp, r.spp, code,
                                  image.constData(), out.data());
    *rc = res > 0 ? res : (res == -4 ? -4 : -1);
    // After a failed reduction the array still has its full length, so callers must judge success
    // by *rc, not by emptiness.
    return out;
}

}  // namespace

int middlePhotograph(int kMax, const QByteArray& orderedPhotosArr) {
    if (kMax < 2) return 0;
    // Entries are four bytes wide: with kMax 5 the middle is entry 2, at byte 8, and the list
    // needs at least 12 bytes.
    const qint64 at = qint64(kMax / 2) * 4;
    if (orderedPhotosArr.size() < at + 4) return 0;
    int32_t v = 0;
    std::memcpy(&v, orderedPhotosArr.constData() + at, 4);
    return v >= 0 && v < kMax ? v : 0;
}

QByteArray tm3ColourReference(const QByteArray& tm3Photos, const QByteArray& basePhotos, int count,
                              int index, int w, int h, int baseW, int baseH, int spp) {
    if (w < 1 || h < 1 || spp < 1 || index < 0) return {};
    count = std::max(count, 1);
    const qint64 n = qint64(w) * h * spp;
    // The length must match exactly: with photographs of another size, the offset n * index would
    // cut across two of them.
    if (index < count && tm3Photos.size() == n * count) return tm3Photos.mid(n * index, n);
    if (index < count && w == baseW && h == baseH && basePhotos.size() == n * count)
        return basePhotos.mid(n * index, n);
    return QByteArray(n, '\0');
}

int rebuildPreviewInputs(PreviewRenderer& r, const PreviewDocumentData& doc, bool* tm3Rebuilt) {
    *tm3Rebuilt = false;
    if (doc.image.isEmpty()) return -1;
    // The image must hold what its geometry says, or the reduction would
    // read past it.
    const qint64 imageBytes = r.iDocType == 0
                                  ? qint64(4) * r.wOrig * r.hOrig
                                  : qint64(r.rowStrideOrig) * (r.hOrig - 1) * r.bpsIn / 8 +
                                        qint64(r.wOrig) * r.spp * r.bpsIn / 8;
    // The last row counts only its pixels, not its padding: 100 RGB pixels in 8 bits, a stride of
    // 304 and 50 rows need 304 * 49 + 300 = 15196 bytes.
    if (r.wOrig < 1 || r.hOrig < 1 || doc.image.size() < imageBytes) return -1;
    // Whether a photograph renders is judged on it whole, once, where the
    // full-size image is at hand: every reduction renders by that verdict
    // (PreviewRenderer::wholePhotograph).
    r.judgeWholePhotograph(doc.image);

    int rc = 0;
    r.basePreviewHdrInput = reduceImage(r, doc.image, r.basePreviewW, r.basePreviewH, &rc);
    // Running out of memory ends the rebuild at once, leaving the inputs below as they were; other
    // failures let it go on.
    if (rc == -4) return -4;
    int last = rc;

    const qint64 tm3Bytes =
        r.iDocType == 0 ? qint64(4) * r.tm3BasePreviewW * r.tm3BasePreviewH
                        : qint64(r.tm3BasePreviewW) * r.tm3BasePreviewH * r.spp * r.bpsIn / 8;
    // Only the length is compared, so different image content of the same size is taken up only if
    // this field was cleared first.
    if (r.basePreviewTm3HdrInput.isEmpty() || r.basePreviewTm3HdrInput.size() != tm3Bytes) {
        r.basePreviewTm3HdrInput =
            reduceImage(r, doc.image, r.tm3BasePreviewW, r.tm3BasePreviewH, &rc);
        if (rc == -4) return -4;
        last = rc;
        *tm3Rebuilt = true;
    }

    if (r.kMax > 1 && !doc.lowResSourceImages.isEmpty()) {
        int lw = 0, lh = 0;
        // The photographs carry no dimensions, so their size is computed again from the original
        // one and then checked against the data length.
        levelForTargetDim(1024, r.wOrig, r.hOrig, &lw, &lh);
        const qint64 expected = qint64(lw) * lh * r.spp * r.kMax;
        if (doc.lowResSourceImages.size() == expected) {
            r.basePreviewSourcePhotos = reducePhotos(doc.lowResSourceImages, r.kMax, lw, lh, r.spp,
                                                     r.basePreviewW, r.basePreviewH);
            if (*tm3Rebuilt)
                r.basePreviewTm3SourcePhotos =
                    reducePhotos(doc.lowResSourceImages, r.kMax, lw, lh, r.spp, r.tm3BasePreviewW,
                                 r.tm3BasePreviewH);
        } else {
            AppPaths::logLine(QString::asprintf(
                "** Inconsistent dimensions - calculated: %lld   dataLength: %lld",
                static_cast<long long>(expected),
                static_cast<long long>(doc.lowResSourceImages.size())));
            // A mismatch drops the base photographs but does not change the returned code.
            r.basePreviewSourcePhotos.clear();
        }
    }

    if (!r.ghostMask.isEmpty() && !r.indexFixedExpo.isEmpty()) {
        const int w = r.basePreviewW, h = r.basePreviewH;
        bool failed = false;
        const QByteArray planes = resizedGhostMaskPlanes(
            r, w, h,
            [&](const QByteArray& plane) {
                // A plane holds one bit per pixel, rounded up to whole bytes: 10 x 5 pixels need
                // 7.
                QByteArray small((qint64(w) * h + 7) / 8, '\0');
                const int res = downsample_decimate(r.wOrig, r.hOrig, w, h, 1, 1, 1, 0, 0, 0,
                                                    plane.constData(), small.data());
                return res > 0 ? small : QByteArray();
            },
            &failed);
        if (failed) last = -1;
        // When no plane comes back, the previous mask stays in place.
        if (!planes.isEmpty()) r.basePreviewGhostMask = planes;
    }
    return last;
}

QByteArray originalFromSingleImageInput(const PreviewRenderer& r, const QByteArray& data) {
    if (data.isEmpty()) return {};
    const int pixelBytes = r.iDocType == 0 ? 4 : r.spp * r.bpsIn / 8;
    int w = r.basePreviewW, h = r.basePreviewH;
    // The length alone tells which of the two sizes the data has; anything else is read as the
    // base size.
    if (data.size() == qint64(r.tm3BasePreviewW) * r.tm3BasePreviewH * pixelBytes)
        w = r.tm3BasePreviewW, h = r.tm3BasePreviewH;
    const qint64 n = qint64(w) * h;
    if (n < 1 || data.size() < n * pixelBytes) return {};
    QByteArray out(n * r.spp, '\0');
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    const auto* src = reinterpret_cast<const uint8_t*>(data.constData());
    if (r.iDocType == 0) {
        // The default exposure brings pixMoy to 128: a mean of 64 gives a scale of 2.
        float scale = r.pixMoy > 0 ? 128.0f / r.pixMoy : 1.0f;
        // The float read below ends at byte 16, hence the length test.
        if (r.curMethod == 1 && r.baseHdrRenderingParamData.size() >= 16) {
            float whiteClip = 0;
            std::memcpy(&whiteClip, r.baseHdrRenderingParamData.constData() + 12, 4);
            // percentileWhitePoint is a natural logarithm, so exp makes it linear. With whiteClip
            // 10 and a logarithm of 0 the scale is 0.9.
            scale = ((100.0f - whiteClip) / 100.0f) / std::exp(r.percentileWhitePoint);
        }
        // RgbeImage rows are row-planar: w red mantissas, w green, w blue,
        // then w exponents.
        const int spp = r.spp;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = src + qint64(4) * w * y;
            for (int x = 0; x < w; ++x) {
                const uint8_t e = row[3 * qint64(w) + x];
                // A zero exponent means black in RGBE, and the output is already zero.
                if (e == 0) continue;
                // 136 is the exponent bias 128 plus 8 for the mantissa's bits. With exponent 129,
                // mantissa 64 and scale 1, the value is 0.5, which the 0.45 power below turns into
                // 187.
                const float f = std::ldexp(1.0f, int(e) - 136) * scale;
                const qint64 p = qint64(w) * y + x;
                for (int c = 0; c < 3 && c < spp; ++c) {
                    const float v = std::pow(float(row[c * qint64(w) + x]) * f, 0.45f) * 256.0f;
                    // Clamping must precede the cast, since converting an out-of-range float to
                    // uint8_t is undefined.
                    dst[p * spp + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
                }
            }
        }
    } else if (r.bpsIn == 16) {
        const qint64 samples = n * r.spp;
        for (qint64 i = 0; i < samples; ++i) {
            uint16_t v = 0;
            std::memcpy(&v, src + 2 * i, 2);
            // Keeping the high byte maps 0x80FF to 0x80, without rounding.
            dst[i] = uint8_t(v >> 8);
        }
    } else {
        std::memcpy(dst, src, size_t(n * r.spp));
    }
    return out;
}

QByteArray previewHistogram(const QByteArray& bitmap, int w, int h, int spp) {
    // histo4preview is given no length, so a bitmap shorter than its dimensions claim must be
    // turned away here.
    if (bitmap.isEmpty() || w < 1 || h < 1 || bitmap.size() < qint64(w) * h * spp) return {};
    QByteArray histo(4096, '\0');
    histo4preview(w, h, spp, reinterpret_cast<const uint8_t*>(bitmap.constData()),
                  reinterpret_cast<int32_t*>(histo.data()));
    return histo;
}
