#include "FinishingPipeline.h"
#include "WindowPlace.h"

#include "wq_finishing.h"
#include "wq_memory.h"
#include "wq_parallel_rows.h"
#include "wq_resample.h"
#include "wq_straighten.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace finishing {

namespace {

using Bytes = std::vector<uint8_t>;

// Full-size buffers ask for huge pages before they are first written: with
// 4 KiB pages, zeroing a fresh 24 MP image costs a page fault every 4 KiB,
// which took longer than the whole tone stage. The vector reserves its
// memory (untouched), the hint goes on it, then it is zeroed as usual.
// Smaller buffers (the 1.5 MP straightening preview) are left alone: the C
// library serves them again from memory it keeps, already mapped, and
// huge pages there only cost the kernel's zeroing and compaction.
constexpr size_t kHugeFrom = size_t(32) << 20;
void reserveHuge(Bytes& v, size_t size) {
    v.reserve(size);
    tv::advise_huge_pages(v.data(), size, kHugeFrom);
    v.resize(size);
}

// Allocation failures stop a rendering quietly: the document keeps its
// image.
std::shared_ptr<Bytes> allocate(int64_t size) {
    if (size <= 0) return nullptr;
    try {
        auto b = std::make_shared<Bytes>();
        reserveHuge(*b, size_t(size));
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// WQBitmap::make with its pixels reserved as above.
std::shared_ptr<WQBitmap> makeBitmap(int width, int height, int spp, int bps, bool alpha,
                                     const QString& colorSpaceName) {
    if (width < 1 || height < 1 || spp < 1 || (bps != 8 && bps != 16)) return nullptr;
    const int64_t rowBytes = int64_t(width) * spp * (bps / 8);
    // At most 16 GiB, checked before the product can overflow.
    if (rowBytes > (int64_t(1) << 34) / height) return nullptr;
    try {
        auto b = std::make_shared<WQBitmap>();
        b->width = width;
        b->height = height;
        b->samplesPerPixel = spp;
        b->bitsPerSample = bps;
        b->hasAlpha = alpha;
        b->rowBytes = rowBytes;
        b->colorSpaceName = colorSpaceName;
        reserveHuge(b->pixels, size_t(rowBytes * height));
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Copies `rows` rows of `rowBytes` bytes, split over the rendering's
// threads (each thread writes only its own rows).
void copyRows(int threads, int64_t rows, const uint8_t* src, int64_t srcStride, uint8_t* dst,
              int64_t dstStride, int64_t rowBytes) {
    if (rows < 1 || rowBytes < 1) return;
    if (srcStride == rowBytes && dstStride == rowBytes) {
        // Packed rows: one block, cut anywhere.
        const int64_t total = rows * rowBytes, chunk = int64_t(1) << 20;
        tv::parallel_rows(threads, 0, (total + chunk - 1) / chunk, [&](int64_t a, int64_t b) {
            const int64_t from = a * chunk, to = std::min(total, b * chunk);
            std::memcpy(dst + from, src + from, size_t(to - from));
        });
        return;
    }
    tv::parallel_rows(threads, 0, rows, [&](int64_t a, int64_t b) {
        for (int64_t y = a; y < b; ++y)
            std::memcpy(dst + y * dstStride, src + y * srcStride, size_t(rowBytes));
    });
}

// An image being rendered: its bytes and geometry (row length in samples).
struct Work {
    std::shared_ptr<Bytes> bytes;
    int w = 0, h = 0, rowSamples = 0, bits = 8;
    int64_t byteSize() const { return int64_t(h) * rowSamples * (bits / 8); }
};

Work copyOf(const Plane8& p, int spp, int threads) {
    Work out;
    out.bytes = allocate(int64_t(p.w) * p.h * spp);
    if (!out.bytes) return out;
    const int64_t row = int64_t(p.w) * spp;
    copyRows(threads, p.h, p.pixels->data(), row, out.bytes->data(), row, row);
    out.w = p.w;
    out.h = p.h;
    out.rowSamples = p.w * spp;
    return out;
}

Plane8 planeOf(const Work& w) {
    return {w.bytes, w.w, w.h};
}

// Tone stage in place: the curve for every colour sample and the
// sharpening of the lightness. `map` is the HSL map of the image, or null:
// post_adj then makes its own before it changes the image.
bool applyTone(Work& img, const RenderRequest& rq, const uint16_t* curve,
               const uint8_t* map = nullptr) {
    // A factor of 1 changes no lightness, but post_adj would still rebuild
    // every pixel with detail from the 8-bit HSL map, which quantizes a
    // 16-bit image and shifts 8-bit ones by a level: it is passed as off.
    const bool on = rq.sharpening.factor != 1.0f;
    const float sharp[3] = {on ? rq.sharpening.factor : 0.0f, on ? rq.sharpening.radius : 0.0f,
                            on ? rq.sharpening.threshold : 0.0f};
    return post_adj(rq.threads, img.w, img.h, rq.spp, 0, img.rowSamples, img.bits, curve, sharp,
                    map, img.bytes->data()) > 0;
}

// Straightening into a new image; the input itself when it fails.
Work straighten(const Work& in, const RenderRequest& rq, QString& log) {
    Work out;
    out.bytes = allocate(int64_t(in.w) * in.h * rq.spp * (in.bits / 8));
    if (!out.bytes) return in;
    int crop[2] = {0, 0};
    const int r = straightenImage(rq.threads, in.w, in.h, in.rowSamples, rq.spp, in.bits,
                                  float(rq.perspective) / 1000.0f, float(rq.perspectiveH) / 1000.0f,
                                  -float(rq.rotation), crop, in.bytes->data(), out.bytes->data());
    if (r <= 0 || crop[0] < 1 || crop[1] < 1) {
        log += QString("straightenImage failed (%1); ").arg(r);
        return in;
    }
    out.w = crop[0];
    out.h = crop[1];
    out.rowSamples = out.w * rq.spp;
    out.bits = in.bits;
    return out;
}

// Straightening into the result bitmap, for a rendering that crops nothing
// afterwards: the bitmap is sized for the input, as the engine wants its
// destination, receives the straightened frame's packed rows and then takes
// that frame's size. Null when the bitmap cannot be had or the straightening
// fails (logged); the caller then goes on with the input, as `straighten`
// does.
std::shared_ptr<WQBitmap> straightenToBitmap(const Work& in, const RenderRequest& rq,
                                             QString& log) {
    auto out = makeBitmap(in.w, in.h, rq.spp, in.bits, rq.hasAlpha, rq.colorSpaceName);
    if (!out) return nullptr;
    int crop[2] = {0, 0};
    const int r = straightenImage(rq.threads, in.w, in.h, in.rowSamples, rq.spp, in.bits,
                                  float(rq.perspective) / 1000.0f, float(rq.perspectiveH) / 1000.0f,
                                  -float(rq.rotation), crop, in.bytes->data(), out->pixels.data());
    if (r <= 0 || crop[0] < 1 || crop[1] < 1) {
        log += QString("straightenImage failed (%1); ").arg(r);
        return nullptr;
    }
    out->width = crop[0];
    out->height = crop[1];
    out->rowBytes = int64_t(crop[0]) * rq.spp * (in.bits / 8);
    out->pixels.resize(size_t(out->rowBytes * out->height));
    out->icc = rq.icc;
    return out;
}

// The straightening input: a copy of the working copy carrying the tone
// stage, reduced to about 1.5 million pixels.
Work reducedToned(const RenderRequest& rq, const uint16_t* curve) {
    Work c = copyOf(rq.work, rq.spp, rq.threads);
    if (!c.bytes) return c;
    if (rq.hasContrast || rq.hasSharpening) applyTone(c, rq, curve);
    const QSize s = straighteningInputSize(c.w, c.h);
    if (s.width() == c.w && s.height() == c.h) return c;
    Work r;
    r.bytes = allocate(int64_t(s.width()) * s.height() * rq.spp);
    if (!r.bytes) return c;
    if (wq_downsample(c.w, c.h, c.rowSamples, s.width(), s.height(), s.width() * rq.spp, rq.spp,
                      WQ_SAMPLES_U8, c.bytes->data(), r.bytes->data()) <= 0)
        return c;
    r.w = s.width();
    r.h = s.height();
    r.rowSamples = r.w * rq.spp;
    return r;
}

}  // namespace

QSize straighteningInputSize(int w, int h) {
    const int64_t n = int64_t(w) * h;
    if (n <= kStraighteningPreviewPixels) return {w, h};
    const double k = 1224.744871391589 / std::sqrt(double(n));
    return {std::max(2, int(w * k)), std::max(2, int(h * k))};
}

Sharpening sharpeningFor(float amountSlider, float radiusSlider, float thresholdSlider) {
    const float factor = amountSlider / 100.0f + 1.0f;
    if (int(factor) < 1) return {};
    return {factor, radiusSlider, thresholdSlider};
}

std::vector<uint16_t> identityCurve() {
    std::vector<uint16_t> c(65537, 0);
    for (int i = 0; i < 65536; ++i) c[size_t(i)] = uint16_t(i);
    return c;
}

int cropAreaCode(const QRectF& b, QPointF p) {
    const float bx = float(b.x()), by = float(b.y()), bw = float(b.width()), bh = float(b.height());
    const QRectF inner(bx + 5, by + 5, bw - 8, bh - 8);
    const QRectF outer(std::max(0.0f, bx - 4), std::max(0.0f, by - 4), bw + 8, bh + 8);
    // The platform's point-in-rectangle test: the minimum edges are inside,
    // the maximum edges are not.
    auto inside = [&p](const QRectF& r) {
        return p.x() >= r.x() && p.x() < r.x() + r.width() && p.y() >= r.y() &&
               p.y() < r.y() + r.height();
    };
    if (inside(inner)) return 20;
    if (!inside(outer)) return 0;
    const double x = p.x(), y = p.y();
    const double ix = inner.x(), iy = inner.y(), iw = inner.width(), ih = inner.height();
    const double ox = outer.x(), oy = outer.y(), ow = outer.width(), oh = outer.height();
    const bool left = ox < x && x <= ix;
    const bool right = ix + iw < x && x <= ox + ow;
    const bool lower = oy < y && y <= iy;
    const bool upper = iy + ih < y && y <= oy + oh;
    if (left) return upper ? 11 : lower ? 14 : 18;
    if (right) return upper ? 12 : lower ? 13 : 16;
    return upper ? 15 : lower ? 17 : 10;
}

PixelRect cropRectInPixels(const QRectF& b, double viewHeight, double viewWidth, int imageW,
                           int imageH) {
    PixelRect r;
    if (b.isNull() || imageW < 1 || imageH < 1 || viewWidth <= 0) return r;
    const float m = float(viewWidth) / float(imageW);
    const double top = viewHeight - (b.y() + b.height());
    double cw, ch;
    if (b.width() > b.height()) {
        cw = b.width() / m;
        ch = b.height() * cw / b.width();
    } else {
        ch = b.height() / m;
        cw = b.width() * ch / b.height();
    }
    const double x = std::max(0.0, b.x() / m);
    const double y = std::max(0.0, top / m);
    if (!(x + cw < imageW)) cw = imageW - x - 1;
    if (!(y + ch < imageH)) ch = imageH - y - 1;
    auto round = [](double v) { return double(int64_t(v + 0.5)); };
    r.x = round(x);
    r.y = round(y);
    r.w = round(cw);
    r.h = round(ch);
    r.ok = true;
    return r;
}

bool isCropApplicable(const PixelRect& r) {
    return r.ok && r.w > 5 && r.h > 5;
}

QRectF composeCrop(const QRectF& applied, const PixelRect& r, int shownW, int shownH) {
    if (!isCropApplicable(r) || shownW < 1 || shownH < 1) return applied;
    const QRectF base = applied.isNull() ? QRectF(0, 0, 1, 1) : applied;
    return {base.x() + r.x / shownW * base.width(), base.y() + r.y / shownH * base.height(),
            r.w / shownW * base.width(), r.h / shownH * base.height()};
}

QRect cropPixels(const QRectF& f, int w, int h) {
    if (f.isNull() || w < 1 || h < 1) return {};
    const int x = std::clamp(int(std::floor(f.x() * w + 0.5)), 0, w - 1);
    const int y = std::clamp(int(std::floor(f.y() * h + 0.5)), 0, h - 1);
    const int cw = std::clamp(int(std::floor(f.width() * w + 0.5)), 0, w - x);
    const int ch = std::clamp(int(std::floor(f.height() * h + 0.5)), 0, h - y);
    return {x, y, cw, ch};
}

QStringList cropRatioTitles(bool landscape, bool mls) {
    QStringList t = {QCoreApplication::translate("FinalTouchController", "Free"),
                     QCoreApplication::translate("FinalTouchController", "Constrain to original"),
                     QCoreApplication::translate("FinalTouchController", "1 x 1 (Square)")};
    if (landscape)
        t << "3 x 2" << (mls ? "4 x 3 (MLS)" : "4 x 3") << "16 x 9";
    else
        t << "2 x 3"
          << "3 x 4"
          << "9 x 16";
    return t;
}

float cropRatioForIndex(int index, bool landscape, int wInit, int hInit) {
    switch (index) {
        case 1:
            return hInit > 0 ? float(wInit) / float(hInit) : 0.0f;
        case 2:
            return 1.0f;
        case 3:
            return landscape ? 3.0f / 2.0f : 2.0f / 3.0f;
        case 4:
            return landscape ? 4.0f / 3.0f : 3.0f / 4.0f;
        case 5:
            return landscape ? 16.0f / 9.0f : 9.0f / 16.0f;
        default:
            return 0.0f;
    }
}

bool isMlsMode(const QString& defaultFilter, bool portrait, const QString& firstLanguage) {
    if (defaultFilter != "RealEstate") return false;
    if (portrait || firstLanguage.size() < 2) return true;
    const QString two = firstLanguage.left(2).toLower();
    return two != "ja" && two != "fr" && two != "de";
}

QPoint windowPlacement(const QRect& d, const QRect& s, QSize size, const QVariant& saved) {
    // Stored offsets are measured with y upwards: dy is the window's top
    // above the document's top.
    const int right = d.x() + d.width();
    // Beside the document window, right then left, where the screen has
    // the room: the picture it finishes stays in sight. Else over the
    // document window's right edge, 20 points out, 10 below its top.
    QPoint p(right - size.width() + 20, d.y() + 10);
    if (s.x() + s.width() - right >= size.width() + 10)
        p = QPoint(right + 10, d.y());
    else if (d.x() - s.x() >= size.width() + 10)
        p = QPoint(d.x() - size.width() - 10, d.y());
    const QVariantList list = saved.toList();
    if (list.size() >= 2) {
        bool okX = false, okY = false;
        const double dx = list[0].toDouble(&okX), dy = list[1].toDouble(&okY);
        if (okX && okY && std::isfinite(dx) && std::isfinite(dy)) {
            const QPoint q(int(std::lround(right + dx)), int(std::lround(d.y() - dy)));
            if (q.x() > s.x() && q.y() > s.y()) p = q;
        }
    }
    // Whole on the screen, whatever the document window's place.
    return WindowPlace::wholeOn(QRect(p, size), s).topLeft();
}

QVariantList relativeWindowPosition(const QRect& d, const QRect& w) {
    return {double(w.x() - (d.x() + d.width())), double(d.y() - w.y())};
}

Plane8 workingCopyOf(const WQBitmap& b, int spp) {
    Plane8 out;
    if ((b.bitsPerSample != 8 && b.bitsPerSample != 16) || b.width < 1 || b.height < 1 || spp < 1 ||
        spp > b.samplesPerPixel)
        return out;
    auto bytes = allocate(int64_t(b.width) * b.height * spp);
    if (!bytes) return out;
    uint8_t* dst = bytes->data();
    for (int y = 0; y < b.height; ++y) {
        const uint8_t* row = b.row(y);
        for (int x = 0; x < b.width; ++x)
            for (int c = 0; c < spp; ++c) {
                const int64_t i = int64_t(x) * b.samplesPerPixel + c;
                if (b.bitsPerSample == 8) {
                    *dst++ = row[i];
                } else {
                    uint16_t v;
                    std::memcpy(&v, row + 2 * i, 2);
                    *dst++ = uint8_t(v >> 8);
                }
            }
    }
    out.pixels = std::move(bytes);
    out.w = b.width;
    out.h = b.height;
    return out;
}

RenderResult renderFinishing(const RenderRequest& rq) {
    RenderResult res;
    const QString t = rq.process;
    const bool tonePreview = t == kContrast || t == kSharpening;
    const bool straightPreview = t == kStraightening;
    const bool full = t == kCrop || t == kUndoCrop || t == kFinal;
    if (!tonePreview && !straightPreview && !full) {
        res.log = "unknown rendering " + t;
        return res;
    }
    const bool toneValues = rq.hasContrast || rq.hasSharpening;
    const bool doTone = tonePreview || (full && toneValues);
    const bool doStraighten = straightPreview || (full && rq.hasStraightening);

    std::vector<uint16_t> identity;
    const uint16_t* curve = nullptr;
    if (rq.curve.size() >= 65536) {
        curve = rq.curve.data();
    } else {
        identity = identityCurve();
        curve = identity.data();
    }

    // The crop on a frame of fw x fh: the whole frame when none applies.
    auto cropOn = [&](int fw, int fh) {
        if (t != kUndoCrop && !rq.crop.isNull()) {
            const QRect c = cropPixels(rq.crop, fw, fh);
            if (c.width() > 5 && c.height() > 5) return c;
        }
        return QRect(0, 0, fw, fh);
    };
    // When neither straightening nor crop changes the frame, the rendering
    // works in the result bitmap itself: no work image and no last copy.
    std::shared_ptr<WQBitmap> direct;
    auto renderInPlace = [&](int fw, int fh, int bits) {
        if (doStraighten || cropOn(fw, fh) != QRect(0, 0, fw, fh)) return false;
        direct = makeBitmap(fw, fh, rq.spp, bits, rq.hasAlpha, rq.colorSpaceName);
        return bool(direct);
    };
    Work img;
    // The source, as a work image of its own, and the kept plane it copies.
    const Plane8* source = nullptr;
    if (t == kFinal) {
        const WQBitmap* s = rq.source.get();
        if (!s || (s->bitsPerSample != 8 && s->bitsPerSample != 16) ||
            s->samplesPerPixel != rq.spp) {
            res.log = "no 8- or 16-bit image to finish";
            return res;
        }
        img.bits = s->bitsPerSample;
        img.w = s->width;
        img.h = s->height;
        img.rowSamples = int(s->rowBytes / (img.bits / 8));
        if (int64_t(img.rowSamples) < int64_t(img.w) * rq.spp) {
            // Rows shorter than their pixels: reading them would run past
            // the buffer.
            res.log =
                QString("rows of %1 samples hold no %2 pixels").arg(img.rowSamples).arg(img.w);
            return res;
        }
        if (int64_t(s->pixels.size()) < img.byteSize()) {
            res.log = QString("input data has length %1 but should be %2")
                          .arg(s->pixels.size())
                          .arg(img.byteSize());
            return res;
        }
        const int64_t row = int64_t(img.rowSamples) * (img.bits / 8);
        if (renderInPlace(img.w, img.h, img.bits)) {
            // Packed rows: the row padding of the source is not copied.
            img.bytes = std::shared_ptr<Bytes>(direct, &direct->pixels);
            img.rowSamples = img.w * rq.spp;
            copyRows(rq.threads, img.h, s->pixels.data(), row, img.bytes->data(), direct->rowBytes,
                     direct->rowBytes);
        } else {
            img.bytes = allocate(img.byteSize());
            if (!img.bytes) return res;
            copyRows(rq.threads, img.h, s->pixels.data(), row, img.bytes->data(), row, row);
        }
    } else if (straightPreview) {
        if (rq.work.isNull()) return res;
        // The straightening only reads its input, so the kept input is used
        // as it is (this rendering has no tone stage to write into it).
        if (!rq.reducedToned.isNull()) {
            res.reducedToned = rq.reducedToned;
        } else {
            const Work made = reducedToned(rq, curve);
            if (!made.bytes) return res;
            res.reducedToned = planeOf(made);
        }
        img.bytes = std::const_pointer_cast<Bytes>(res.reducedToned.pixels);
        img.w = res.reducedToned.w;
        img.h = res.reducedToned.h;
        img.rowSamples = img.w * rq.spp;
    } else if (tonePreview && rq.hasStraightening) {
        source = &res.straightenedWork;
        if (rq.work.isNull()) return res;
        if (!rq.straightenedWork.isNull()) {
            res.straightenedWork = rq.straightenedWork;
        } else {
            Work w = copyOf(rq.work, rq.spp, rq.threads);
            if (!w.bytes) return res;
            res.straightenedWork = planeOf(straighten(w, rq, res.log));
        }
        const Plane8& sw = res.straightenedWork;
        if (sw.isNull()) return res;
        if (renderInPlace(sw.w, sw.h, 8)) {
            img.bytes = std::shared_ptr<Bytes>(direct, &direct->pixels);
            img.w = sw.w;
            img.h = sw.h;
            img.rowSamples = img.w * rq.spp;
            const int64_t row = int64_t(img.rowSamples);
            copyRows(rq.threads, img.h, sw.pixels->data(), row, img.bytes->data(), row, row);
        } else {
            img = copyOf(sw, rq.spp, rq.threads);
        }
    } else {
        if (rq.work.isNull()) return res;
        source = &rq.work;
        if (renderInPlace(rq.work.w, rq.work.h, 8)) {
            img.bytes = std::shared_ptr<Bytes>(direct, &direct->pixels);
            img.w = rq.work.w;
            img.h = rq.work.h;
            img.rowSamples = img.w * rq.spp;
            const int64_t row = int64_t(img.rowSamples);
            copyRows(rq.threads, img.h, rq.work.pixels->data(), row, img.bytes->data(), row, row);
        } else {
            img = copyOf(rq.work, rq.spp, rq.threads);
        }
    }
    if (!img.bytes) return res;

    if (doTone) {
        // The map of a kept plane is made once and handed back for the
        // next renderings of the same plane.
        std::shared_ptr<const std::vector<uint8_t>> map;
        if (source && !source->isNull()) {
            if (rq.hsl && rq.hslPlane.pixels == source->pixels) {
                map = rq.hsl;
            } else if (auto m = allocate(int64_t(source->w) * source->h * 3);
                       m && get_hsl(rq.threads, source->w, source->h, rq.spp, 0, source->w * rq.spp,
                                    8, source->pixels->data(), m->data()) > 0) {
                map = m;
                res.hsl = m;
                res.hslPlane = *source;
            }
        }
        applyTone(img, rq, curve, map ? map->data() : nullptr);
    }
    if (doStraighten && (rq.crop.isNull() || t == kUndoCrop)) {
        if (auto out = straightenToBitmap(img, rq, res.log)) {
            res.frame = QSize(out->width, out->height);
            res.image = std::move(out);
            return res;
        }
    } else if (doStraighten) {
        img = straighten(img, rq, res.log);
    }
    res.frame = QSize(img.w, img.h);
    if (direct) {
        direct->icc = rq.icc;
        res.image = std::move(direct);
        return res;
    }

    // The crop, last, on the frame the user saw when drawing it.
    const QRect c = cropOn(img.w, img.h);
    const int left = c.x(), top = c.y(), w = c.width(), h = c.height();
    auto out = makeBitmap(w, h, rq.spp, img.bits, rq.hasAlpha, rq.colorSpaceName);
    if (!out) return res;
    out->icc = rq.icc;
    const int64_t bpp = int64_t(rq.spp) * (img.bits / 8);
    const int64_t stride = int64_t(img.rowSamples) * (img.bits / 8);
    copyRows(rq.threads, h, img.bytes->data() + top * stride + left * bpp, stride,
             out->pixels.data(), out->rowBytes, w * bpp);
    res.image = std::move(out);
    return res;
}

}  // namespace finishing
