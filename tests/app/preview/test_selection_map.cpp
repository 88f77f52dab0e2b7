// The selection map and its history on small maps: the write rule, the
// edge-aware fall-off, brush steps and lassos, undo, renumbering after a
// removal, and a random sequence checked against a replay of what remains.
#include <gtest/gtest.h>

#include <random>

#include "SelectionMap.h"

using namespace selection;

namespace {

// A flat round stamp of radius r with strength v.
BrushSettings flatBrush(int r, int v) {
    BrushSettings b;
    b.radius = r;
    const int side = 2 * r + 1;
    b.stamp = QByteArray(side * side, '\0');
    for (int i = -r; i <= r; ++i)
        for (int k = -r; k <= r; ++k)
            if (i * i + k * k <= r * r) b.stamp[(i + r) * side + (k + r)] = char(v);
    return b;
}

int strength(const SelectionMap& m, int x, int y) {
    return quint8(m.map().at((y * m.width() + x) * 2));
}
int index(const SelectionMap& m, int x, int y) {
    return quint8(m.map().at((y * m.width() + x) * 2 + 1));
}

// A lasso mask of W x H with `v` inside [x0, x1] x [y0, y1].
QByteArray boxMask(int w, int h, Rect r, int v) {
    QByteArray mask(w * h, '\0');
    for (int y = r[2]; y <= r[3]; ++y)
        for (int x = r[0]; x <= r[1]; ++x) mask[y * w + x] = char(v);
    return mask;
}

// The adjustments window's removal of selection f: whole-selection undos
// until the selection is empty, renumbering when it was not the last.
void removeSelection(SelectionMap& m, int f, int& count) {
    for (int guard = 0; guard < 1000; ++guard) {
        SelectionMap::UndoRequest q;
        q.clickedIndex = f;
        q.wholeSelection = true;
        if (m.undo(q, count) == "ReachedEndOfClickedSelection") break;
    }
    if (f < count - 1) m.renumber(-1, f);
    --count;
}

}  // namespace

TEST(SelectionMapWrite, ASelectionStrengthensItsOwnPixelsAndTakesOthers) {
    SelectionMap m;
    m.setSize(40, 30);
    ASSERT_TRUE(m.ensureMap());
    EXPECT_EQ(strength(m, 0, 0), 0);
    EXPECT_EQ(index(m, 0, 0), 255);
    int count = 1;
    ASSERT_TRUE(m.brushStep(10, 10, true, count, 1, flatBrush(3, 200)));
    EXPECT_EQ(strength(m, 10, 10), 200);
    EXPECT_EQ(index(m, 10, 10), 0);
    // A weaker stroke of the same selection leaves the stronger pixel.
    m.brushStep(10, 10, true, count, 1, flatBrush(3, 90));
    EXPECT_EQ(strength(m, 10, 10), 200);
    m.brushStep(10, 10, true, count, 1, flatBrush(3, 230));
    EXPECT_EQ(strength(m, 10, 10), 230);
    // Another selection takes the pixel even with a weaker value.
    count = 2;
    m.brushStep(11, 10, true, count, 1, flatBrush(3, 50));
    EXPECT_EQ(strength(m, 10, 10), 50);
    EXPECT_EQ(index(m, 10, 10), 1);
    // Outside both strokes nothing changed.
    EXPECT_EQ(strength(m, 30, 20), 0);
    EXPECT_EQ(index(m, 30, 20), 255);
}

TEST(SelectionMapWrite, AStrokeBeyondTheEdgeWritesOnlyInsideAndKeepsItsRectangle) {
    SelectionMap m;
    m.setSize(20, 10);
    ASSERT_TRUE(m.brushStep(0, 9, true, 1, 1, flatBrush(4, 255)));
    ASSERT_EQ(m.history().size(), 1u);
    const Rect expected{-4, 4, 5, 13};
    EXPECT_EQ(m.history()[0].rect, expected);
    // The saved piece is the clamped part: columns 0..4, rows 5..9.
    EXPECT_EQ(m.history()[0].mapData.size(), 5 * 5 * 2);
    EXPECT_EQ(m.map().size(), 20 * 10 * 2);
    EXPECT_EQ(strength(m, 0, 9), 255);
    EXPECT_EQ(strength(m, 4, 9), 255);
}

TEST(SelectionMapWrite, StepsThatCannotPaintAreIgnored) {
    SelectionMap m;
    m.setSize(20, 10);
    // A radius that arrived without its stamp: the stamp is for radius 2.
    BrushSettings b = flatBrush(2, 255);
    b.radius = 6;
    EXPECT_FALSE(m.brushStep(10, 5, true, 1, 1, b));
    EXPECT_FALSE(m.brushStep(10, 5, true, 1, 1, BrushSettings{}));
    // Centres outside the map.
    const BrushSettings ok = flatBrush(2, 255);
    for (auto [x, y] : {std::pair{-1, 5}, {20, 5}, {5, -1}, {5, 10}})
        EXPECT_FALSE(m.brushStep(x, y, true, 1, 1, ok)) << x << "," << y;
    EXPECT_TRUE(m.history().empty());
    // A lasso mask smaller than the map is dropped.
    EXPECT_FALSE(m.lasso({0, 5, 0, 5}, QByteArray(10, '\x7f'), 1, 1));
    EXPECT_TRUE(m.history().empty());
    // A map of another size is replaced by an empty one at the next step.
    m.setMap(QByteArray(12, '\x01'));
    EXPECT_TRUE(m.brushStep(10, 5, true, 1, 1, ok));
    EXPECT_EQ(m.map().size(), 20 * 10 * 2);
    EXPECT_EQ(strength(m, 0, 0), 0);
    EXPECT_EQ(index(m, 0, 0), 255);
}

TEST(SelectionMapWrite, EdgeAwareFallOff) {
    struct Case {
        float distance, softness;
        int expected;
    };
    // Softness 1: a colour 3 beyond the tolerance keeps about 1 %; 2/3 keeps
    // nearly all; within the tolerance the value stays.
    const Case cases[] = {{3.0f, 1.0f, 2},
                          {3.0f, 2.0f / 3.0f, 254},
                          {0.0f, 1.0f, 255},
                          {-5.0f, 1.0f, 255},
                          {1.0f, 1.0f, 154}};
    for (const Case& c : cases)
        EXPECT_EQ(edgeFallOff(255, c.distance, c.softness), c.expected)
            << c.distance << " " << c.softness;

    // On the map: the right half of the reference differs in colour, so the
    // brush centred on the left keeps it off the right half.
    SelectionMap m;
    m.setSize(20, 10);
    std::vector<quint8> ref(20 * 10 * 3, 100);
    for (int y = 0; y < 10; ++y)
        for (int x = 10; x < 20; ++x) ref[size_t((y * 20 + x) * 3)] = 200;
    BrushSettings b = flatBrush(4, 255);
    b.detectEdges = true;
    b.sensitivity = 10;
    ASSERT_TRUE(m.brushStep(8, 5, true, 1, 1, b, {ref.data(), 3}));
    EXPECT_EQ(strength(m, 8, 5), 255);
    EXPECT_EQ(strength(m, 9, 5), 255);
    EXPECT_EQ(strength(m, 10, 5), 0);
}

TEST(SelectionMapHistory, UndoingAStrokeRestoresTheMapByteForByte) {
    SelectionMap m;
    m.setSize(60, 40);
    const BrushSettings b = flatBrush(5, 180);
    int count = 1;
    m.brushStep(20, 20, true, count, 1, b);
    const QByteArray before = m.map();
    m.brushStep(30, 20, true, count, 1, b);
    for (int i = 1; i <= 5; ++i) m.brushStep(30 + 2 * i, 20 + i, false, count, 1, b);
    ASSERT_EQ(m.history().size(), 7u);
    EXPECT_EQ(m.undo({}, count), "IsNotLastInSelection");
    EXPECT_EQ(m.history().size(), 1u);
    EXPECT_TRUE(m.map() == before);
    // Undoing the only stroke left empties the selection.
    EXPECT_EQ(m.undo({}, count), "ReachedEndOfClickedSelection");
    EXPECT_TRUE(m.history().empty());
    EXPECT_EQ(strength(m, 20, 20), 0);
    EXPECT_EQ(m.lastStrokeSelection(), -1);
}

TEST(SelectionMapHistory, TheOnlyStrokeOfANewSelectionAndALasso) {
    SelectionMap m;
    m.setSize(60, 40);
    int count = 1;
    m.brushStep(10, 10, true, count, 1, flatBrush(3, 255));
    count = 2;
    const QByteArray mask = boxMask(60, 40, {30, 40, 5, 15}, 200);
    ASSERT_TRUE(m.lasso({30, 40, 5, 15}, mask, count, 1));
    m.brushStep(50, 30, true, count, 1, flatBrush(3, 255));
    EXPECT_EQ(m.lastStrokeSelection(), 1);
    EXPECT_TRUE(m.hasReversiblePreviousSelection(count, 1));
    EXPECT_FALSE(m.hasReversiblePreviousSelection(count, 2));
    // One undo removes the stroke, the next the lasso as one entry.
    EXPECT_EQ(m.undo({}, count), "IsNotLastInSelection");
    SelectionMap::UndoRequest lassoUndo;
    lassoUndo.selectionType = "LassoSelection";
    EXPECT_EQ(m.undo(lassoUndo, count), "ReachedEndOfClickedSelection");
    ASSERT_EQ(m.history().size(), 1u);
    EXPECT_EQ(strength(m, 35, 10), 0);
    // The emptied selection is dropped; the next stroke paints the first.
    count = 1;
    m.brushStep(12, 10, true, count, 1, flatBrush(3, 255));
    EXPECT_EQ(index(m, 12, 10), 0);
    EXPECT_EQ(m.history().back().selectionNumber, 1);
    // A first selection of a single entry answers like any other.
    SelectionMap one;
    one.setSize(60, 40);
    one.brushStep(10, 10, true, 1, 1, flatBrush(3, 255));
    one.brushStep(40, 10, true, 2, 1, flatBrush(3, 255));
    EXPECT_TRUE(one.hasReversiblePreviousSelection(2, 1));
    EXPECT_TRUE(one.hasBrushStrokeInSelection(0, 0));
    EXPECT_FALSE(one.hasBrushStrokeInSelection(0, std::nullopt));
    // Recorded at another size: neither usable nor reversible.
    one.setSize(30, 20);
    EXPECT_FALSE(one.hasReversiblePreviousSelection(2, 1));
    EXPECT_FALSE(one.hasBrushStrokeInSelection(1, std::nullopt));
}

TEST(SelectionMapHistory, RemovingSelectionsRenumbersMapAndHistory) {
    // Three selections side by side, two strokes each.
    auto three = [] {
        SelectionMap m;
        m.setSize(90, 20);
        for (int s = 0; s < 3; ++s) {
            m.brushStep(15 + 30 * s, 10, true, s + 1, 1, flatBrush(4, 200));
            m.brushStep(17 + 30 * s, 10, false, s + 1, 1, flatBrush(4, 200));
        }
        return m;
    };
    SelectionMap m = three();
    int count = 3;
    removeSelection(m, 1, count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(strength(m, 45, 10), 0);
    EXPECT_EQ(index(m, 45, 10), 255);
    EXPECT_EQ(index(m, 15, 10), 0);
    EXPECT_EQ(index(m, 75, 10), 1);
    ASSERT_EQ(m.history().size(), 4u);
    EXPECT_EQ(m.history()[2].selectionNumber, 2);
    EXPECT_EQ(m.history()[3].selectionNumber, 2);
    // The saved pieces already use the new numbering: a new stroke of the
    // third selection over the second's area and its undo.
    const QByteArray beforeStroke = m.map();
    m.brushStep(70, 10, true, count, 1, flatBrush(6, 100));
    EXPECT_EQ(m.undo({}, count), "IsNotLastInSelection");
    EXPECT_TRUE(m.map() == beforeStroke);
    EXPECT_EQ(m.indexAt(75, 10), 1);

    // Removing the first turns its remaining pixels into none.
    SelectionMap first = three();
    first.renumber(-1, 0);
    EXPECT_EQ(index(first, 15, 10), 255);
    EXPECT_EQ(index(first, 45, 10), 0);
    EXPECT_EQ(first.indexAt(15, 10), -1);
}

TEST(SelectionMapHistory, ARandomSequenceAlwaysEndsAndMatchesAReplay) {
    // Strokes, lassos, new selections, undos and removals of the newest
    // selection; the steps are logged so what remains can be replayed.
    struct Step {
        bool lasso;
        int cx, cy, r, v, selection;
        Rect rect;
        QByteArray mask;
    };
    std::mt19937 rng(12345);
    const int w = 48, h = 32;
    for (int round = 0; round < 20; ++round) {
        SelectionMap m;
        m.setSize(w, h);
        int count = 1;
        std::vector<Step> log;
        for (int step = 0; step < 80; ++step) {
            const int action = int(rng() % 10);
            if (action < 5) {
                Step s{false,
                       int(rng() % w),
                       int(rng() % h),
                       1 + int(rng() % 5),
                       1 + int(rng() % 255),
                       count - 1,
                       {},
                       {}};
                if (m.brushStep(s.cx, s.cy, rng() % 3 == 0, count, 1, flatBrush(s.r, s.v)))
                    log.push_back(s);
            } else if (action == 5) {
                const int x0 = int(rng() % w), y0 = int(rng() % h);
                const Rect r{x0, std::min(w - 1, x0 + 8), y0, std::min(h - 1, y0 + 6)};
                Step s{true, 0, 0, 0, 0, count - 1, r, boxMask(w, h, r, 1 + int(rng() % 255))};
                if (m.lasso(r, s.mask, count, 1)) log.push_back(s);
            } else if (action == 6) {
                if (count < 8) ++count;
            } else if (action < 9) {
                if (m.undo({}, count) == "ReachedEndOfClickedSelection" && count > 1) --count;
            } else if (count > 1) {
                removeSelection(m, count - 1, count);
            }
            // Undo and removal of the newest selection only ever drop the
            // newest entries.
            ASSERT_LE(m.history().size(), log.size());
            log.resize(m.history().size());
        }
        SelectionMap replay;
        replay.setSize(w, h);
        ASSERT_TRUE(replay.ensureMap());
        for (const Step& s : log) {
            if (s.lasso) {
                replay.lasso(s.rect, s.mask, s.selection + 1, 1);
            } else {
                replay.brushStep(s.cx, s.cy, true, s.selection + 1, 1, flatBrush(s.r, s.v));
            }
        }
        ASSERT_TRUE(replay.map() == m.map()) << "round " << round;
        // Undoing everything empties the history and the map.
        for (int guard = 0; guard < 1000 && count > 0; ++guard)
            if (m.undo({}, count) == "ReachedEndOfClickedSelection") --count;
        EXPECT_TRUE(m.history().empty());
        for (int i = 0; i < w * h; ++i) ASSERT_EQ(quint8(m.map().at(2 * i)), 0);
    }
}
