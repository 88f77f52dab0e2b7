/*
 * Computes what a preview of a ghost-free merge needs. The photographs are first reduced to one
 * packed 8-bit buffer, which feeds both the choice of a photograph for a marked region and the
 * reduced merge. The merge yields an RGBE picture with its extremes; displayScale derives a scale
 * from them, brightnessScale adjusts it and rendering makes the 8-bit picture. No state is kept
 * between calls, so the caller carries size, buffer and extremes from one step to the next.
 */
#include "DeghostingPreview.h"

#include "AppPaths.h"
#include "Manip.h"
#include "wq_preview.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace DeghostingPreview {

namespace {

QString trDg(const char* text) {
    return QCoreApplication::translate("DeghostingController", text);
}

}  // namespace

// 6000 x 4000 gives r = 1.5 and so 1200 x 800; a square 5000 x 5000 takes the second path and
// gives 800 x 800. Fractions are cut, so an extremely long strip can get a side of 0, which
// downsizeSourcePhotos refuses with -1.
QSize basePreviewSize(int w, int h) {
    if (w < 1 || h < 1) return {};
    const float r = float(w) / float(h);
    if (w > h) {
        const int bw = std::min(w, 1200);
        return {bw, int(float(bw) / r)};
    }
    const int bh = std::min(h, 800);
    return {int(r * float(bh)), bh};
}

int downsizeSourcePhotos(const QByteArray& photos, int count, int w, int h, int spp, int bps,
                         QSize base, QByteArray& out) {
    if (w < 1 || h < 1 || spp < 1 || bps < 8 || count < 1) return -1;
    if (bps != 8 && bps != 16) return -1;
    const int pw = std::min(base.width(), w), ph = std::min(base.height(), h);
    if (pw < 1 || ph < 1) return -1;
    // 64-bit from the first factor on: a set of large 16-bit photographs can pass 2 GB, which an
    // int could not hold.
    const int64_t photoBytes = int64_t(w) * h * spp * (bps / 8);
    if (photos.size() < photoBytes * count) return -1;
    const int64_t slot = int64_t(pw) * ph * 3;
    QByteArray buf;
    try {
        buf = QByteArray(qsizetype(slot * count), '\0');
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // The strides count samples, not bytes, so w * spp serves 8-bit and 16-bit sources alike.
    for (int i = 0; i < count; ++i)
        downsample_decimate(w, h, pw, ph, spp, 3, bps, 8, w * spp, 3 * pw,
                            photos.constData() + i * photoBytes, buf.data() + i * slot);
    // Assigned last, so `out` keeps its former content on -1 and -4.
    out = buf;
    return count;
}

// Works on the magnitude of log2(t) and puts the sign back at the end. The fraction goes to the
// nearest of 0, 1/3, 1/2, 2/3 and 1: 1/100 s gives 6.644, whose .644 lies above .583, the middle
// of 1/2 and 2/3, hence -6.667. A time of 0 gives minus infinity.
float roundedEV(float t) {
    const float x = float(std::log(double(t)) / std::log(2.0));
    const float a = std::fabs(x);
    const float n = std::trunc(a);
    const float f = a - n;
    const float third = 1.0f / 3.0f, twoThirds = 2.0f / 3.0f;
    auto mid = [](double lo, double hi) { return (lo + hi) / 2.0; };
    float v;
    if (f >= 0 && f < third)
        v = double(f) < mid(0, third) ? n : n + third;
    else if (f >= third && f < 0.5f)
        v = double(f) < mid(third, 0.5) ? n + third : n + 0.5f;
    else if (f >= 0.5f && f < twoThirds)
        v = double(f) < mid(0.5, twoThirds) ? n + 0.5f : n + twoThirds;
    else if (f >= twoThirds && f < 1.0f)
        v = double(f) < mid(twoThirds, 1.0) ? n + twoThirds : n + 1.0f;
    else
        v = n + 1.0f;
    return x < 0 ? -v : v;
}

QString exposureText(const QByteArray& m) {
    if (m.size() < 24) return {};
    int32_t s[6];
    // Of the six integers, s[0] / s[1] is the time and s[2] / s[3] the F-number, while s[5] is
    // printed as it is; a part whose values are not positive is left out.
    std::memcpy(s, m.constData(), sizeof s);
    QString text;
    if (s[2] >= 1 && s[3] >= 1) {
        const double fn = double(s[2]) / double(s[3]);
        const double frac = fn - std::trunc(fn);
        const QString num = QString::asprintf(frac > 0.1 && frac < 0.9 ? "%1.1f" : "%1.0f", fn);
        text += "F/" + num + ", ";
    }
    if (s[5] > 0) text += QString::asprintf("%d", s[5]) + ", ";
    if (s[0] > 0 && s[1] > 0) {
        QString time;
        if (s[0] < s[1]) {
            time = "1/" + QString::asprintf("%1.0f", double(s[1]) / double(s[0]));
        } else {
            const double t = double(s[0]) / double(s[1]);
            if (t != std::trunc(t)) {
                time = QString::asprintf("%1.2f", t);
                if (time.endsWith('0')) time = QString::asprintf("%1.1f", t);
            } else {
                time = QString::asprintf("%1.0f", t);
            }
        }
        text += time + trDg("s.");
    }
    return text;
}

// Three falling lines that nearly meet: 24 gives 102, 25 gives 100, 49 gives 71, 50 gives 70 and
// 100 gives 45.
int previewThreshold(int s) {
    const double d = s;
    if (s <= 24) return int(160.0 - 2.4 * d);
    if (s <= 49) return int(130.0 - 1.2 * d);
    return int(95.0 - 0.5 * d);
}

QString strengthWord(int s) {
    if (s < 1) return trDg("None ");
    if (s < 20) return trDg("Very Mild");
    if (s < 40) return trDg("Mild");
    if (s < 60) return trDg("Medium");
    if (s < 80) return trDg("Strong");
    return trDg("Very Strong");
}

int bestExposure(const QByteArray& previews, int count, int W, int H, const float box[4]) {
    if (W < 1 || H < 1 || count < 1) return 0;
    if (previews.size() < int64_t(W) * H * 3 * count) return 0;
    const int c0 = std::clamp(int(box[0]), 0, W - 1);
    const int c1 = std::clamp(int(box[2]), 0, W - 1);
    // The box counts y upwards, rows count downwards: with H = 100, a box from y = 90 down to 40
    // covers rows 10 to 59.
    const int r0 = std::max(0, H - std::max(int(box[1]), 1));
    const int r1 = std::max(0, H - std::max(int(box[3]), 1));
    const auto* px = reinterpret_cast<const uint8_t*>(previews.constData());
    int best = 0;
    int64_t bestCount = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = px + int64_t(i) * W * H * 3;
        int64_t n = 0;
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                const uint8_t* q = p + (int64_t(r) * W + c) * 3;
                // The weights add up to 256, so L is 256 times the luma; the limits keep what lies
                // strictly between 15 (3840) and 235 (60160).
                const int L = 54 * q[0] + 183 * q[1] + 19 * q[2];
                if (L >= 3841 && L <= 60159) ++n;
            }
        if (n > bestCount) {
            bestCount = n;
            best = i;
        }
    }
    return best;
}

float displayScale(const QByteArray& rgbe, int W, int H, float imMin, float imMax) {
    const QByteArray histo = Manip::getHisto32(rgbe, W, H, imMin, imMax);
    int b = 65536;
    if (histo.size() < 65536 * 4) {
        AppPaths::logLine("histo32Data nil");
        b = 62259;
    } else {
        const auto* counts = reinterpret_cast<const int32_t*>(histo.constData());
        const int64_t N = int64_t(double(W) * double(H) * 99.5 / 100.0);
        int64_t sum = 0;
        for (int i = 0; i < 65536; ++i) {
            sum += counts[i];
            if (sum > N) {
                b = i;
                break;
            }
        }
    }
    const double lmin = std::log(double(imMin)), lmax = std::log(double(imMax));
    // Bins are taken as even steps of the logarithm: between 0.01 and 100, bin 32768 is level 1.
    // Equal extremes or a minimum of 0 give no usable level, and the scale is then 1.
    const double v = std::exp(lmin + double(b) * (lmax - lmin) / 65536.0);
    if (std::isfinite(v) && v > double(imMin)) return float(1.0 / (v - double(imMin)));
    return 1.0f;
}

// A value of 30 doubles the scale, -55 halves it.
float brightnessScale(float k0, float v) {
    return int(v) > 0 ? k0 * (1.0f + v / 30.0f) : k0 * (1.0f + v / 110.0f);
}

QByteArray rendering(const QByteArray& rgbe, int W, int H, float k) {
    if (W < 1 || H < 1 || rgbe.size() < int64_t(W) * H * 4) return {};
    float pow2[256];
    for (int e = 0; e < 256; ++e) pow2[e] = std::ldexp(1.0f, e - 128);
    QByteArray out(qsizetype(W) * H * 3, '\0');
    const auto* src = reinterpret_cast<const uint8_t*>(rgbe.constData());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    const float g = 0.45454547f;
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = src + int64_t(y) * W * 4;
        uint8_t* o = dst + int64_t(y) * W * 3;
        for (int x = 0; x < W; ++x) {
            const int E = row[3 * W + x];
            if (E == 0) continue;
            for (int c = 0; c < 3; ++c) {
                const float m = row[c * W + x];
                const float v = 256.0f * std::pow(m * pow2[E] * k, g);
                o[3 * x + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

QByteArray mergePreview(const QByteArray& previews, int count, QSize base,
                        const std::vector<float>& deltaT, const QByteArray& camCurve,
                        const GhostRequest& request, int indexBasePhoto,
                        const QList<QByteArray>& masks, const QList<int>& photos, float* imMin,
                        float* imMax) {
    MergeToHDR m;
    m.setImageDims(base.width(), base.height(), 3, 8);
    m.setImageCount(count);
    m.setCamCurve(camCurve);
    m.setDeltaT(deltaT);
    if (request.mode == 2) {
        m.setIndexBasePhoto(indexBasePhoto);
    } else {
        m.setGhostedMasks(masks);
        m.setPhotoAssignedGhostedRects(photos);
    }
    const QByteArray r =
        m.mergeImagesToHDR(1, previews.constData(), size_t(previews.size()), 1, 0.0f, &request);
    // Read only once the merge has run.
    if (imMin) *imMin = m.imMin();
    if (imMax) *imMax = m.imMax();
    return r;
}

}  // namespace DeghostingPreview
