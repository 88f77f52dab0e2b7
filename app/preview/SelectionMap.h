// SelectionMap: where each selective adjustment lies on the base preview,
// and the history of the brush steps and lassos that put it there.
//
// The map holds two bytes a pixel at the method base size W x H, rows from
// the top: the strength (0 = in no selection), then the index of the
// selection that last painted the pixel (255 = none). Every step saves the
// piece of map it is about to change, so undo puts the pieces back newest
// first. Plain data on the GUI thread; a render gets a copy.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace selection {

inline constexpr quint8 kNoSelection = 255;

// [x0, x1, y0, y1]: first and last column, first and last row.
using Rect = std::array<int, 4>;

struct HistoryEntry {
    bool mouseDown = true;  // the press that begins a stroke (every lasso)
    Rect rect{};            // unclamped for the brush, clamped for a lasso
    int adjustmentType = 0;
    int selectionNumber = 0;  // the selection's position plus 1
    int w = 0, h = 0;         // the map size it was recorded at
    QByteArray mapData;       // the clamped piece as it was before the step
    QByteArray lassoMask;     // lassos only: W x H strengths
    QString selectionType;    // empty unless the entry names its kind
};

// The source of the values written by `write`.
struct WriteRequest {
    enum Kind { BrushMask, LassoMask, SavedMap };
    Kind kind = BrushMask;
    int cx = 0, cy = 0;     // BrushMask: the centre pixel
    QByteArray data;        // LassoMask: W x H strengths; SavedMap: the piece
    int clickedIndex = -1;  // the selection to paint with, when valid
};

// The smoothed photograph that holds the brush at colour edges: W x H x spp
// bytes, or null when not ready.
struct ColourReference {
    const quint8* pixels = nullptr;
    int spp = 3;
};

struct BrushSettings {
    QByteArray stamp;  // (2r + 1)^2 strengths, row-major
    int radius = 0;
    float softness = 1.0f;     // accepted in (0.5, 1]
    float sensitivity = 0.0f;  // accepted in (0, 255)
    bool detectEdges = false;
    // A stamp that matches the radius; anything else paints nothing.
    bool stampUsable() const;
};

class SelectionMap {
  public:
    void setSize(int w, int h) {
        if (w != w_ || h != h_) ++revision_;
        w_ = w, h_ = h;
    }
    int width() const { return w_; }
    int height() const { return h_; }
    const QByteArray& map() const { return map_; }
    void setMap(const QByteArray& map) {
        map_ = map;
        ++revision_;
    }
    // Changes with every change of the map, its size or its history (a copy
    // carries the figure of what it copied): one who kept the figure can
    // tell whether anything changed since.
    quint64 revision() const { return revision_; }
    const std::vector<HistoryEntry>& history() const { return history_; }
    bool hasValidMap() const { return map_.size() == 2 * qint64(w_) * h_ && w_ > 0 && h_ > 0; }
    // Replaces a missing map or one of another size by an empty one.
    bool ensureMap();

    // The clamped rows of `rect`, two bytes a pixel; empty without a map.
    QByteArray savedPiece(const Rect& rect) const;
    // Writes into the map; `count` is the number of selections.
    void write(const Rect& rect, const WriteRequest& request, int count, const BrushSettings& brush,
               const ColourReference& reference = {});

    // One brush step centred on map column cx, row cy (from the top). False
    // when ignored (no usable stamp, centre outside the map).
    bool brushStep(int cx, int cy, bool press, int count, int adjustmentType,
                   const BrushSettings& brush, const ColourReference& reference = {});
    // A lasso whose mask covers `rect` (already clamped); false when dropped.
    bool lasso(const Rect& rect, const QByteArray& mask, int count, int adjustmentType);

    struct UndoRequest {
        int clickedIndex = -1;
        QString selectionType;
        bool wholeSelection = false;
    };
    // "IsNotLastInSelection" or "ReachedEndOfClickedSelection".
    QString undo(const UndoRequest& request, int count);
    bool hasBrushStrokeInSelection(int s, std::optional<int> index) const;
    bool hasReversiblePreviousSelection(int count, int adjustmentType) const;
    int lastStrokeSelection() const;
    // Shifts the indices of selection `from` and above by d (8-bit).
    void renumber(int d, int from);
    // The map at w x h (not smaller than the map); empty when impossible.
    QByteArray atSize(int w, int h) const;
    // After a change of the base size: a map of fromW x fromH is brought to
    // w x h and becomes the map when the result is positive (the size
    // becomes w x h whatever the result). Returns the rescale's result (0
    // when the sizes are not both larger or both smaller, -4 without
    // memory), or 0 without a map of fromW x fromH.
    int rescale(int fromW, int fromH, int w, int h);
    // The selection index at map pixel (column, row), clamped; -1 for none.
    int indexAt(int column, int row) const;
    void reset();

  private:
    bool usable(const HistoryEntry& e) const;
    int w_ = 0, h_ = 0;
    QByteArray map_;
    std::vector<HistoryEntry> history_;
    quint64 revision_ = 0;
};

// The edge-aware fall-off of one stamp value: v kept where the colour
// distance d (after the tolerance) is 0 or less.
int edgeFallOff(int v, float distance, float softness);

}  // namespace selection
