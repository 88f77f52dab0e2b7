/*
 * Turns image, view and box dimensions into preview sizes and zoom levels by plain arithmetic,
 * with no shared state. levelLimits bounds the levels, previewDimForSizeLevel goes from a level to
 * a size, and sizeLevelForPreviewDim goes back, clamping its answer to such bounds. Both
 * directions start at the same fitted scale and walk it one ratio step at a time, so their
 * rounding agrees. The other functions derive base sizes and the shown size, truncated to whole
 * pixels.
 */
#include "PreviewSizes.h"

#include <QSize>

#include <algorithm>
#include <cmath>
#include <vector>

namespace PreviewSizes {

namespace {

float up(float v) {
    return float(double(v) * kLevelRatio);
}
float down(float v) {
    return float(double(v) / kLevelRatio);
}

}  // namespace

LevelLimits levelLimits(int wOrig, int hOrig, QSizeF viewSize) {
    const bool landscape = wOrig > hOrig;
    const float t = landscape ? float(wOrig) : float(hOrig) * 0.75f;
    const float d0 = landscape ? float(viewSize.width()) : float(viewSize.height());
    const float cap = landscape ? 3000.0f : 2250.0f;
    const float floor = landscape ? 500.0f : 375.0f;

    // The count starts one step off, so the limit is the level before the one that stops the loop.
    // A view 1000 wide on an image 1500 wide passes 1200, 1440 and 1728, which gives 2; on an
    // image 800 wide it passes 833 and 694, which gives -1.
    LevelLimits limits;
    float d = d0;
    int level = 0;
    if (t > d0) {
        level = -1;
        if (cap > d0) {
            do {
                d = up(d);
                ++level;
            } while (!(d >= t || d >= cap));
        }
    } else {
        level = 1;
        if (d0 > t && d0 > floor) {
            do {
                d = down(d);
                --level;
            } while (!(d <= t || d <= floor));
        }
    }
    limits.maxLevel = level;

    // The same 1000 wide view passes 833, 694, 579 and 482, which gives -3: 579 is the last size
    // above 500.
    level = 1;
    d = d0;
    while (d > floor) {
        d = down(d);
        --level;
    }
    limits.minLevel = level;
    return limits;
}

QSizeF previewDimForSizeLevel(int level, QSizeF orig, double viewWidth) {
    const float w = float(orig.width()), h = float(orig.height());
    float f = std::min(1.0f, float(viewWidth) / std::max(w, h));
    for (int i = 0; i < std::abs(level); ++i) f = level > 0 ? up(f) : down(f);
    return {double(w * f), double(h * f)};
}

int sizeLevelForPreviewDim(QSizeF preview, QSizeF orig, double viewWidth, LevelLimits limits) {
    const float w = float(orig.width()), h = float(orig.height());
    const float s = h < w ? float(preview.width()) : float(preview.height());
    const float longSide = std::max(w, h);
    const float r = s / longSide;
    float g = std::min(1.0f, float(viewWidth) / longSide);
    int level = 0;
    float previous = s, current = s;
    // Equal scales skip the loop and stay at level 0. With a long side of 3000, a view of 1000 and
    // a preview of 1250, the walk passes 1200 and 1440, then steps back to level 1 because 50 is
    // less than 190.
    if (r >= g) {
        while (g < r) {
            previous = current;
            g = up(g);
            ++level;
            current = g * longSide;
        }
        if (s - previous < current - s) --level;
    } else {
        while (g > r) {
            previous = current;
            g = down(g);
            --level;
            current = g * longSide;
        }
        if (previous - s < s - current) ++level;
    }
    // The upper limit is applied last and wins when the two cross: an image 450 wide in a view 400
    // wide has minimum 1 and maximum 0, so the level is 0.
    level = std::max(limits.minLevel, level);
    return std::min(limits.maxLevel, level);
}

QSizeF tm3BasePreviewSize(QSizeF base, QSizeF orig) {
    const int w = int(orig.width()), h = int(orig.height());
    const int bw = int(base.width()), bh = int(base.height());
    if (w < 1 || h < 1 || bw < 1 || bh < 1) return base;
    const bool portrait = w < h;
    const int bShort = portrait ? bw : bh;
    const int bLong = portrait ? bh : bw;
    // The chain has as many sizes as the short side has binary digits: 666 gives 10.
    const int m = int(std::log2(double(std::min(w, h))) + 1);
    const int k = int(std::log2(double(bShort)) + 1);
    if (m < 2 || k < 2) return base;

    std::vector<long long> a(static_cast<size_t>(m)), b(static_cast<size_t>(k));
    a[0] = std::max(w, h);
    for (int i = 1; i < m; ++i) a[size_t(i)] = (a[size_t(i - 1)] + 1) / 2;
    b[0] = bLong;
    for (int j = 1; j < k; ++j) b[size_t(j)] = (b[size_t(j - 1)] + 1) / 2;
    if (a[size_t(m - 1)] == b[size_t(k - 1)] && a[size_t(m - 2)] == b[size_t(k - 2)]) return base;

    // 2b - 1 is the smallest size whose rounded-up half is b. For 6000 x 4000 and a base of 1000 x
    // 666 the chains end in 6, 3 and 4, 2; climbing from 6 through 11 and 21 reaches 1281, so the
    // result is 1281 x 854.
    b[size_t(k - 2)] = a[size_t(m - 2)];
    for (int j = k - 2; j >= 1; --j) b[size_t(j - 1)] = 2 * b[size_t(j)] - 1;
    if (b[0] < bLong) b[0] = 2 * b[0] - 1;

    const long long longSide = b[0];
    const int shortSide = int(float(std::min(w, h)) * float(longSide) / float(std::max(w, h)));
    return portrait ? QSizeF(shortSide, double(longSide)) : QSizeF(double(longSide), shortSide);
}

QSize fitBasePreviewSize(QSizeF box, int wOrig, int hOrig) {
    const float bw = float(box.width()), bh = float(box.height());
    const float w = float(wOrig), hh = float(hOrig);
    if (wOrig > hOrig) {
        int baseW = int(bw);
        const float h = bw * hh / w;
        int baseH = int(h);
        // A 3000 x 2000 image in a 1000 x 600 box would be 666 high, so the height decides and the
        // size becomes 900 x 600.
        if (bh < h) {
            baseH = int(bh);
            baseW = int(bh * w / hh);
        }
        return {baseW, baseH};
    }
    // Square images take this branch too, and the width is not checked against the box.
    return {int(bh * w / hh), int(bh)};
}

QSize shownSize(int baseW, int baseH, float zoom, int wOrig, int hOrig) {
    if (wOrig > hOrig) {
        const int pw = std::min(int(float(baseW) * zoom), wOrig);
        return {pw, int(float(hOrig) * float(pw) / float(wOrig))};
    }
    const int ph = std::min(int(float(baseH) * zoom), hOrig);
    return {int(float(wOrig) * float(ph) / float(hOrig)), ph};
}

}  // namespace PreviewSizes
