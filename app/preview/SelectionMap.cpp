/*
 * Keeps a map of two bytes per pixel, a strength and the index of the selection that owns the
 * pixel, together with a history that can take strokes back. Brush steps and lassos first save the
 * piece of map under their rectangle as a history entry, then paint through write; undo sends
 * those pieces back through the same write, newest first. History entries number selections from 1
 * while the map counts from 0. An entry can be undone only at the map size it was recorded at. The
 * revision counter rises at the start of an edit, so it may rise although nothing changed.
 */
#include "SelectionMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "wq_selection.h"

namespace selection {

namespace {

// Inclusive column and row bounds inside the map; a rectangle wholly outside ends up with a start
// past its end, which empty() reports.
struct Clamped {
    int c0, c1, r0, r1;
    bool empty() const { return c0 > c1 || r0 > r1; }
    qint64 rowBytes() const { return qint64(c1 - c0 + 1) * 2; }
};

Clamped clampTo(const Rect& r, int w, int h) {
    return {std::max(0, r[0]), std::min(w - 1, r[1]), std::max(0, r[2]), std::min(h - 1, r[3])};
}

}  // namespace

// The radius bound also keeps the int arithmetic of the stamp index in write from overflowing: the
// largest side is 32769, and its square is about 1.07 billion.
bool BrushSettings::stampUsable() const {
    if (radius < 0 || radius > 16384) return false;
    const qint64 side = 2 * qint64(radius) + 1;
    return stamp.size() == side * side;
}

// A distance of zero or less leaves the strength alone; beyond that it falls along a Gaussian
// whose spread grows as softness shrinks. Softness 1 gives spread 1, so strength 200 at distance 2
// drops to 27; softness 0.5 gives spread 20001, and 200 at distance 100 only drops to 155.
int edgeFallOff(int v, float distance, float softness) {
    if (distance <= 0) return v;
    const float spread = (100.0f / softness - 100.0f) * 200.0f + 1.0f;
    const float k = float(std::exp(-(0.5 / double(spread)) * double(distance) * double(distance)));
    return std::min(255, int(float(v) * k));
}

bool SelectionMap::ensureMap() {
    if (hasValidMap()) return true;
    if (w_ < 1 || h_ < 1) return false;
    QByteArray fresh;
    try {
        fresh = QByteArray(2 * qint64(w_) * h_, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* p = fresh.data();
    // Strength is already 0 everywhere; the odd bytes need the marker because index 0 is a real
    // selection.
    for (qint64 i = 1; i < fresh.size(); i += 2) p[i] = char(kNoSelection);
    map_ = fresh;
    ++revision_;
    return true;
}

// Rows are packed without gaps after clamping. Putting the piece back repeats the same clamping,
// so it fits only while the map size is unchanged. Empty when there is no map, no overlap or no
// memory.
QByteArray SelectionMap::savedPiece(const Rect& rect) const {
    if (!hasValidMap()) return {};
    const Clamped c = clampTo(rect, w_, h_);
    if (c.empty()) return {};
    QByteArray out;
    try {
        out = QByteArray(c.rowBytes() * (c.r1 - c.r0 + 1), '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (int y = c.r0; y <= c.r1; ++y)
        std::memcpy(out.data() + (y - c.r0) * c.rowBytes(),
                    map_.constData() + (qint64(y) * w_ + c.c0) * 2, size_t(c.rowBytes()));
    return out;
}

void SelectionMap::write(const Rect& rect, const WriteRequest& q, int count,
                         const BrushSettings& brush, const ColourReference& reference) {
    ++revision_;
    if (!hasValidMap()) return;
    const Clamped c = clampTo(rect, w_, h_);
    if (c.empty()) return;
    // A clicked index outside the list falls back to the newest selection.
    const int a = q.clickedIndex >= 0 && q.clickedIndex < count ? q.clickedIndex : count - 1;
    // All painting goes into a copy that replaces the map at the end, so an early return leaves
    // the map as it was.
    QByteArray copy = map_;
    auto* m = reinterpret_cast<quint8*>(copy.data());

    // A saved piece is copied byte for byte with the owners it recorded, so it comes before the
    // check of the active index and bypasses the painting rule.
    if (q.kind == WriteRequest::SavedMap) {
        if (q.data.size() < c.rowBytes() * (c.r1 - c.r0 + 1)) return;
        for (int y = c.r0; y <= c.r1; ++y)
            std::memcpy(m + (qint64(y) * w_ + c.c0) * 2,
                        q.data.constData() + (y - c.r0) * c.rowBytes(), size_t(c.rowBytes()));
        map_ = copy;
        return;
    }
    if (a < 0 || a >= int(kNoSelection)) return;
    auto paint = [&](int x, int y, int v) {
        if (v == 0) return;
        quint8* px = m + (qint64(y) * w_ + x) * 2;
        // Within one selection the strongest value stays, so overlapping strokes do not add up;
        // another selection takes the pixel over even with a weaker value. On a pixel of strength
        // 200 owned by 1, painting 50 changes nothing for 1 but gives (50, 2) for 2.
        if (px[0] < v || px[1] != a) px[0] = quint8(v), px[1] = quint8(a);
    };

    if (q.kind == WriteRequest::LassoMask) {
        if (q.data.size() < qint64(w_) * h_) return;
        const auto* mask = reinterpret_cast<const quint8*>(q.data.constData());
        // The mask covers the whole map with one byte per pixel, and only its part inside the
        // rectangle is read.
        for (int y = c.r0; y <= c.r1; ++y)
            for (int x = c.c0; x <= c.c1; ++x) paint(x, y, mask[qint64(y) * w_ + x]);
        map_ = copy;
        return;
    }

    if (!brush.stampUsable()) return;
    const int r = brush.radius, side = 2 * r + 1;
    const auto* stamp = reinterpret_cast<const quint8*>(brush.stamp.constData());
    const bool edges = brush.detectEdges && reference.pixels && reference.spp >= 1 && q.cx >= 0 &&
                       q.cx < w_ && q.cy >= 0 && q.cy < h_;
    // First, middle and last sample stand for the colour: 0, 1, 2 of three samples, while a single
    // sample is counted three times.
    const int spp = reference.spp, mid = (spp - 1) / 2, last = spp - 1;
    const quint8* centre = edges ? reference.pixels + (qint64(q.cy) * w_ + q.cx) * spp : nullptr;
    for (int y = c.r0; y <= c.r1; ++y) {
        // The stamp's middle (r, r) lies on the brush centre, so a stroke over the map's edge uses
        // only the part of the stamp that is inside.
        const int sy = y - q.cy + r;
        if (sy < 0 || sy >= side) continue;
        for (int x = c.c0; x <= c.c1; ++x) {
            const int sx = x - q.cx + r;
            if (sx < 0 || sx >= side) continue;
            int v = stamp[sy * side + sx];
            if (v != 0 && edges) {
                const quint8* p = reference.pixels + (qint64(y) * w_ + x) * spp;
                const float d0 = float(p[0]) - float(centre[0]);
                const float d1 = float(p[mid]) - float(centre[mid]);
                const float d2 = float(p[last]) - float(centre[last]);
                // Colours within the sensitivity of the centre pixel give a distance of zero or
                // less and keep the full stamp strength.
                const float d = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) - brush.sensitivity;
                v = edgeFallOff(v, d, brush.softness);
            }
            paint(x, y, v);
        }
    }
    map_ = copy;
}

bool SelectionMap::brushStep(int cx, int cy, bool press, int count, int adjustmentType,
                             const BrushSettings& brush, const ColourReference& reference) {
    ++revision_;
    // A radius that arrived without its stamp would read past the stamp.
    if (!brush.stampUsable() || cx < 0 || cx >= w_ || cy < 0 || cy >= h_) return false;
    if (!ensureMap()) return false;
    const int r = brush.radius;
    const Rect rect{cx - r, cx + r, cy - r, cy + r};
    HistoryEntry e;
    e.mouseDown = press;
    e.rect = rect;
    e.adjustmentType = adjustmentType;
    e.selectionNumber = count;
    e.w = w_, e.h = h_;
    // The piece must be saved before write paints over it, or undo would restore the stroke
    // itself.
    e.mapData = savedPiece(rect);
    history_.push_back(e);
    WriteRequest q;
    q.kind = WriteRequest::BrushMask;
    q.cx = cx, q.cy = cy;
    write(rect, q, count, brush, reference);
    return true;
}

bool SelectionMap::lasso(const Rect& rect, const QByteArray& mask, int count, int adjustmentType) {
    ++revision_;
    if (!ensureMap() || mask.size() < qint64(w_) * h_) return false;
    const QByteArray saved = savedPiece(rect);
    if (saved.isEmpty()) return false;
    HistoryEntry e;
    // A lasso is a whole stroke in one entry, so a single undo stops right after it.
    e.mouseDown = true;
    e.rect = rect;
    e.adjustmentType = adjustmentType;
    e.selectionNumber = count;
    e.w = w_, e.h = h_;
    e.mapData = saved;
    e.lassoMask = mask;
    history_.push_back(e);
    WriteRequest q;
    q.kind = WriteRequest::LassoMask;
    q.data = mask;
    write(rect, q, count, {});
    return true;
}

bool SelectionMap::usable(const HistoryEntry& e) const {
    return e.w == w_ && e.h == h_ && e.selectionNumber > 0;
}

QString SelectionMap::undo(const UndoRequest& q, int count) {
    ++revision_;
    const int s = q.clickedIndex >= 0 && q.clickedIndex < count ? q.clickedIndex : count - 1;
    const int n = s + 1;
    int i = int(history_.size()) - 1;
    // For an older selection the walk starts at its newest matching entry instead of the end of
    // the history, where later selections lie.
    if (s < count - 1) {
        for (int k = i; k >= 0; --k) {
            const HistoryEntry& e = history_[size_t(k)];
            if (e.selectionNumber == n &&
                (e.selectionType.isEmpty() || e.selectionType == q.selectionType)) {
                i = k;
                break;
            }
        }
    }
    // Every pass moves i down by one, so each entry is examined once and
    // the walk always ends.
    while (i >= 0 && i < int(history_.size())) {
        // This is a copy because the entry is erased before its mouseDown is read.
        const HistoryEntry e = history_[size_t(i)];
        const bool oneStroke = !q.wholeSelection;
        // Entries of another map size are passed over and stay in the history, but one that began
        // a stroke still ends a single-stroke undo.
        if (!usable(e)) {
            if (oneStroke && e.mouseDown) break;
            --i;
            continue;
        }
        // The walk ends at the first usable entry of another selection.
        if (e.selectionNumber != n) break;
        WriteRequest w;
        w.kind = WriteRequest::SavedMap;
        w.data = e.mapData;
        w.clickedIndex = s;
        write(e.rect, w, count, {});
        history_.erase(history_.begin() + i);
        --i;
        if (oneStroke && e.mouseDown) break;
    }
    // By now i is at the entry before the undone ones. With press, drag, press, drag in one
    // selection, undoing one stroke leaves i at 1, a drag of the same selection, so more remains
    // to undo.
    if (q.selectionType == "LassoSelection") return "ReachedEndOfClickedSelection";
    return hasBrushStrokeInSelection(s, i) ? "IsNotLastInSelection"
                                           : "ReachedEndOfClickedSelection";
}

bool SelectionMap::hasBrushStrokeInSelection(int s, std::optional<int> index) const {
    if (history_.empty()) return false;
    const int j = index ? *index : int(history_.size()) - 1;
    if (j < 0 || j >= int(history_.size())) return false;
    const HistoryEntry& e = history_[size_t(j)];
    if (e.selectionNumber != s + 1) return false;
    // An entry with no recorded size counts as a stroke at any map size.
    if (e.w == 0 || e.h == 0) return true;
    return e.w == w_ && e.h == h_;
}

// Finds the newest entry of the selection before the last and then requires its whole unbroken run
// to fit the map size. With count 3 and entries numbered 1, 2, 2, 3, both 2s are checked and the 1
// ends the run with true.
bool SelectionMap::hasReversiblePreviousSelection(int count, int adjustmentType) const {
    if (count < 2 || history_.size() < 2) return false;
    int found = -1;
    for (int k = int(history_.size()) - 1; k >= 0; --k) {
        const int number = history_[size_t(k)].selectionNumber;
        if (number <= 0) return false;
        if (number == count - 1) {
            found = k;
            break;
        }
    }
    if (found < 0 || history_[size_t(found)].adjustmentType != adjustmentType) return false;
    for (int k = found; k >= 0; --k) {
        const HistoryEntry& e = history_[size_t(k)];
        if (e.selectionNumber <= 0) return false;
        if (e.selectionNumber != count - 1) return true;
        if (e.w != 0 && e.h != 0 && (e.w != w_ || e.h != h_)) return false;
    }
    return true;
}

// Gives the map index of the newest entry's selection, -1 for an empty history and 0 for an entry
// without a positive number.
int SelectionMap::lastStrokeSelection() const {
    if (history_.empty()) return -1;
    const int number = history_.back().selectionNumber;
    return number > 0 ? number - 1 : 0;
}

// With d = -1 and from = 2, map index 3 becomes 2 and history number 4 becomes 3. Saved pieces are
// shifted as well, otherwise a later undo would bring back old indices. Pixels of strength 0 are
// skipped, which keeps the no-selection marker intact on untouched pixels.
void SelectionMap::renumber(int d, int from) {
    ++revision_;
    auto shift = [d, from](QByteArray& pairs) {
        auto* p = reinterpret_cast<quint8*>(pairs.data());
        for (qint64 i = 0; i + 1 < pairs.size(); i += 2)
            if (p[i] != 0 && p[i + 1] >= from) p[i + 1] = quint8(p[i + 1] + d);
    };
    if (hasValidMap()) {
        QByteArray copy = map_;
        shift(copy);
        map_ = copy;
    }
    for (int k = int(history_.size()) - 1; k >= 0; --k) {
        HistoryEntry& e = history_[size_t(k)];
        if (e.selectionNumber <= 0) continue;
        // Going from newest to oldest, the first entry at or below the boundary ends the
        // renumbering.
        if (e.selectionNumber <= from + 1) break;
        e.selectionNumber -= 1;
        if (e.w <= w_ && e.h <= h_) shift(e.mapData);
    }
}

// Only enlarges: a target smaller on either side gives an empty array, as does a failed rescale.
QByteArray SelectionMap::atSize(int w, int h) const {
    if (!hasValidMap() || w < w_ || h < h_) return {};
    if (w == w_ && h == h_) return map_;
    QByteArray out;
    try {
        out = QByteArray(2 * qint64(w) * h, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const int rc =
        rescale_adjustment_map(w_, h_, w, h, 0, reinterpret_cast<const uint8_t*>(map_.constData()),
                               reinterpret_cast<uint8_t*>(out.data()));
    return rc >= 0 ? out : QByteArray();
}

int SelectionMap::rescale(int fromW, int fromH, int w, int h) {
    ++revision_;
    // The old length is checked against the size passed in, since w_ and h_ are about to change.
    // The new size is kept even when nothing is rescaled (0) or memory runs out (-4). History
    // entries keep their old size, so undo passes over them until the map returns to it.
    const bool fits = fromW > 0 && fromH > 0 && map_.size() == 2 * qint64(fromW) * fromH;
    w_ = w, h_ = h;
    if (!fits || w < 1 || h < 1) return 0;
    QByteArray out;
    try {
        out = QByteArray(2 * qint64(w) * h, '\0');
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int rc = rescale_adjustment_map(fromW, fromH, w, h, 0,
                                          reinterpret_cast<const uint8_t*>(map_.constData()),
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (rc > 0) map_ = out;
    return rc;
}

// Points outside the map are read at the nearest edge pixel; -2 means there is no map and -1 that
// no selection owns the pixel.
int SelectionMap::indexAt(int column, int row) const {
    if (!hasValidMap()) return -2;
    column = std::clamp(column, 0, w_ - 1);
    row = std::clamp(row, 0, h_ - 1);
    const int index = quint8(map_.at((qint64(row) * w_ + column) * 2 + 1));
    return index == kNoSelection ? -1 : index;
}

// The size stays, so the next stroke can build an empty map, and the revision goes on counting
// instead of restarting.
void SelectionMap::reset() {
    ++revision_;
    map_.clear();
    history_.clear();
}

}  // namespace selection
