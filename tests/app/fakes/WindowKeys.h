// Walking a window by keyboard alone, as the window tests do: the window
// shown and active, Tab (or Shift+Tab) pressed on whatever has the focus,
// and the focus followed until it comes back where it started.
#pragma once

#include "window_waits.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace windowkeys {

// Turns the event loop until `done` holds or `ms` passed.
template <class Done>
bool waitFor(Done done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Shows `w`, makes it the active window and waits until it is.
inline bool activate(QWidget* w) {
    w->show();
    w->raise();
    w->activateWindow();
    return waitFor([w] { return QApplication::activeWindow() == w; }, tvtest::kWindowWaitMs);
}

// What the focus visited, in order, from `start` until it came back there
// (cameRound) or `limit` presses went by.
struct Walk {
    std::vector<QWidget*> visited;
    bool cameRound = false;
    // The stops whose picture showed no focus mark round the control that
    // the picture of the stop before did not (see showsFocusMark).
    std::vector<QWidget*> unmarked;
    // Every stop as the user saw it: the control and its surroundings,
    // framed in red, one cell each, in the order visited.
    QImage sheet;
    bool contains(const QWidget* w) const {
        for (const QWidget* v : visited)
            if (v == w) return true;
        return false;
    }
    // The visited controls by their text or class, for a failure message.
    std::string describe() const {
        std::string s;
        for (const QWidget* v : visited) {
            QString name = v->objectName();
            if (const auto* b = qobject_cast<const QAbstractButton*>(v)) name = b->text();
            if (name.isEmpty()) name = v->metaObject()->className();
            s += name.toStdString() + " > ";
        }
        s += cameRound ? "(round)" : "(stuck)";
        return s;
    }
};

// The contrast ratio of two colours as the accessibility guidelines
// define it (1 to 21).
inline double contrastRatio(QRgb a, QRgb b) {
    const auto channel = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const auto luminance = [&](QRgb p) {
        return 0.2126 * channel(qRed(p)) + 0.7152 * channel(qGreen(p)) + 0.0722 * channel(qBlue(p));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Whether `after` shows a focus mark round `area` that `before` does not:
// the pixels that changed there form a frame or a ring all round something
// (each side of what changed carries the change along at least half its
// length) or fill it, not a line along one edge or a text cursor. Given the
// window's picture without any focus (`bare`), a pixel that merely went
// back to it (the mark of the control before, where the two overlap) is no
// part of the mark. With `minContrast`, a pixel counts as changed only when
// the two pictures differ there by at least that contrast ratio.
inline bool showsFocusMark(const QImage& before, const QImage& after, QRect area,
                           const QImage& bare = QImage(), double minContrast = 0) {
    const QImage a = before.convertToFormat(QImage::Format_RGB32);
    const QImage b = after.convertToFormat(QImage::Format_RGB32);
    const QImage n = bare.isNull() ? a : bare.convertToFormat(QImage::Format_RGB32);
    area &= a.rect() & b.rect() & n.rect();
    if (area.isEmpty()) return false;
    const auto differ = [minContrast](QRgb p, QRgb q) {
        if (minContrast > 0) return contrastRatio(p, q) >= minContrast;
        return std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q)) >
               40;
    };
    const auto changed = [&](int x, int y) {
        return differ(a.pixel(x, y), b.pixel(x, y)) && differ(n.pixel(x, y), b.pixel(x, y));
    };
    // Each connected patch of change on its own: the mark is one of them,
    // beside specks of a neighbour's edge or a control that moved.
    const int w = area.width(), h = area.height();
    std::vector<int> patch(size_t(w) * h, -1);
    std::vector<QRect> boxes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (patch[size_t(y) * w + x] != -1 || !changed(area.left() + x, area.top() + y))
                continue;
            const int id = int(boxes.size());
            QRect box(x, y, 1, 1);
            std::vector<QPoint> todo{QPoint(x, y)};
            patch[size_t(y) * w + x] = id;
            while (!todo.empty()) {
                const QPoint p = todo.back();
                todo.pop_back();
                box |= QRect(p, QSize(1, 1));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = p.x() + dx, ny = p.y() + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        if (patch[size_t(ny) * w + nx] != -1 ||
                            !changed(area.left() + nx, area.top() + ny))
                            continue;
                        patch[size_t(ny) * w + nx] = id;
                        todo.push_back(QPoint(nx, ny));
                    }
            }
            boxes.push_back(box);
        }
    // A patch is a mark when it is larger than a letter (or half the
    // control, for a small one) and each side of it carries it along at
    // least half its length.
    constexpr int band = 3;
    const int minWidth = std::min(16, w / 2), minHeight = std::min(10, h / 2);
    for (int id = 0; id < int(boxes.size()); ++id) {
        const QRect b = boxes[size_t(id)];
        if (b.width() < minWidth || b.height() < minHeight) continue;
        const auto inMark = [&](int x, int y) { return patch[size_t(y) * w + x] == id; };
        const auto sideCovered = [&](bool horizontal, int from) {
            const int length = horizontal ? b.width() : b.height();
            int covered = 0;
            for (int i = 0; i < length; ++i) {
                bool any = false;
                for (int d = 0; d < band && !any; ++d) {
                    const int x = horizontal ? b.left() + i : from + d;
                    const int y = horizontal ? from + d : b.top() + i;
                    if (b.contains(x, y)) any = inMark(x, y);
                }
                covered += any;
            }
            return 2 * covered >= length;
        };
        if (sideCovered(true, b.top()) && sideCovered(true, b.bottom() - band + 1) &&
            sideCovered(false, b.left()) && sideCovered(false, b.right() - band + 1))
            return true;
    }
    return false;
}

// Where a control's focus mark may be drawn in its window's picture: its
// own frame and a few pixels round it (a ring drawn outside it), or `grow`
// pixels more or less.
inline QRect markArea(QWidget* window, QWidget* control, qreal ratio, int grow = 3) {
    const QRect r(control->mapTo(window, QPoint(0, 0)), control->size());
    const QRect grown = r.adjusted(-grow, -grow, grow, grow);
    return QRect(grown.topLeft() * ratio, grown.size() * ratio);
}

// The window once what a focus change set off has been drawn: a mark
// drawn by a widget of its own follows the focus a few events later, so
// the picture is taken again until two in a row agree (a window that
// never settles, a running progress bar, gives its last picture).
inline QImage windowPicture(QWidget* window) {
    QCoreApplication::processEvents();
    QImage last = window->grab().toImage();
    for (int i = 0; i < 10; ++i) {
        QTest::qWait(20);
        QImage now = window->grab().toImage();
        if (now == last) break;
        last = std::move(now);
    }
    return last;
}

// One cell of a walk's sheet: the stop's surroundings, the stop in red.
inline void addToSheet(QImage& sheet, int index, const QImage& picture, QRect area) {
    constexpr int cellW = 260, cellH = 90, columns = 4;
    const int row = index / columns, column = index % columns;
    const int rows = row + 1;
    if (sheet.isNull() || sheet.height() < rows * cellH) {
        QImage grown(cellW * columns, rows * cellH, QImage::Format_RGB32);
        grown.fill(Qt::white);
        if (!sheet.isNull()) QPainter(&grown).drawImage(0, 0, sheet);
        sheet = grown;
    }
    const QRect around = area.adjusted(-20, -12, 20, 12) & picture.rect();
    QImage cell = picture.copy(around);
    {
        QPainter p(&cell);
        p.setPen(QPen(Qt::red, 1, Qt::DotLine));
        p.drawRect(area.translated(-around.topLeft()).adjusted(0, 0, -1, -1));
    }
    cell = cell.scaled(cellW - 4, cellH - 4, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter(&sheet).drawImage(column * cellW + 2, row * cellH + 2, cell);
}

// Tells `window` that the keyboard is in use there, as a user's first Tab
// does: the focus is shown from then on (a click alone shows none). The
// Tab is pressed with no control focused, so that no control acts on it;
// the focus is then on the window's first stop.
inline void useKeyboard(QWidget* window) {
    if (window->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    if (QWidget* focus = window->focusWidget()) focus->clearFocus();
    QTest::keyClick(window, Qt::Key_Tab);
    QCoreApplication::processEvents();
}

inline Walk walkTabs(QWidget* window, QWidget* start, bool backwards = false, int limit = 80) {
    Walk walk;
    useKeyboard(window);
    // The start's mark is what its taking the focus changed: a window
    // with one stop has no stop before it.
    if (QWidget* focus = QApplication::focusWidget(); focus && focus->window() == window)
        focus->clearFocus();
    const QImage bare = windowPicture(window);
    start->setFocus(Qt::TabFocusReason);
    waitFor([&] { return window->focusWidget() == start; }, 2000);
    walk.visited.push_back(start);
    const qreal ratio = window->devicePixelRatioF();
    QImage before = windowPicture(window);
    if (!showsFocusMark(bare, before, markArea(window, start, ratio)))
        walk.unmarked.push_back(start);
    addToSheet(walk.sheet, 0, before, markArea(window, start, ratio));
    for (int i = 0; i < limit; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) focus = window;
        if (backwards)
            QTest::keyClick(focus, Qt::Key_Backtab, Qt::ShiftModifier);
        else
            QTest::keyClick(focus, Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* now = QApplication::focusWidget();
        if (!now || now->window() != window) break;
        if (now == start) {
            walk.cameRound = true;
            break;
        }
        const QImage picture = windowPicture(window);
        const QRect area = markArea(window, now, ratio);
        if (!showsFocusMark(before, picture, area, bare)) walk.unmarked.push_back(now);
        before = picture;
        addToSheet(walk.sheet, int(walk.visited.size()), picture, area);
        walk.visited.push_back(now);
    }
    return walk;
}

// The controls of `window` the user can act on (buttons, pop-ups, sliders,
// fields, lists, tabs) that are shown and enabled but that `walk` never
// reached: every one of them should be a stop. Left out: scroll bars, the
// fields inside a spin box or pop-up, the boxes inside a list's rows (the
// list is their stop) and the unticked buttons of a radio group (its ticked
// one is).
inline std::vector<QWidget*> missedControls(QWidget* window, const Walk& walk) {
    std::vector<QWidget*> missed;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || w->window() != window) continue;
        const bool control =
            qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
            (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w)) ||
            qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractItemView*>(w) ||
            qobject_cast<QTabBar*>(w) ||
            (qobject_cast<QLineEdit*>(w) && !static_cast<QLineEdit*>(w)->isReadOnly());
        if (!control || walk.contains(w) || (w->focusProxy() && walk.contains(w->focusProxy())))
            continue;
        bool inside = false;
        for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
            if (qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QComboBox*>(p) ||
                qobject_cast<QAbstractItemView*>(p) || qobject_cast<QTabBar*>(p))
                inside = true;
        if (inside) continue;
        if (w->inherits("QRadioButton") && w->focusPolicy() == Qt::ClickFocus) continue;
        missed.push_back(w);
    }
    return missed;
}

inline std::string names(const std::vector<QWidget*>& widgets);

// What `walk` found against the keyboard class of `window`: the stops that
// showed no focus mark and the controls never reached; empty when none.
inline std::string classFaults(QWidget* window, const Walk& walk) {
    std::string faults;
    if (!walk.unmarked.empty()) faults += "no focus shown on: " + names(walk.unmarked) + "; ";
    const std::vector<QWidget*> missed = missedControls(window, walk);
    if (!missed.empty()) faults += "never reached: " + names(missed) + "; ";
    return faults;
}

// The keyboard class of a window, checked by walking it with Tab and with
// Shift+Tab from `start`: the focus comes round, every stop shows a focus
// mark the stop before did not, and every control the user can act on is a
// stop. The stops seen going forwards are saved as a sheet to `sheet`.
inline void expectEveryStopShown(QWidget* window, QWidget* start, const QString& sheet,
                                 int limit = 80) {
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        const Walk walk = walkTabs(window, start, backwards, limit);
        EXPECT_TRUE(walk.cameRound) << walk.describe();
        EXPECT_EQ(classFaults(window, walk), "") << walk.describe();
        if (!backwards && !sheet.isEmpty()) walk.sheet.save(sheet);
    }
}

// What the states and the focus of `window`'s controls lack against the
// contrast of 3:1 the accessibility guidelines ask of the parts of an
// interface, read from pictures of each control as the user sees it:
//  - a check box's or radio button's box stands out from the ground round
//    it (each side of the box carries edge pixels at 3:1 along at least
//    half its length), ticked or not;
//  - its tick differs from its unticked box at 3:1 over a tenth of the box;
//  - every stop's picture with the focus (once the keyboard is in use)
//    differs from the one without it at 3:1 by a frame or ring all round.
// The ticks are put back as they were. Empty when nothing lacks.
inline std::string contrastFaults(QWidget* window) {
    std::string faults;
    const auto name = [](QWidget* w) { return names({w}); };
    const auto picture = [](QWidget* w) {
        QCoreApplication::processEvents();
        return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    // The ground: the colour most of the picture's top and bottom rows have.
    const auto ground = [](const QImage& img) {
        std::vector<std::pair<QRgb, int>> counts;
        for (int y : {0, img.height() - 1})
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                auto it = std::find_if(counts.begin(), counts.end(),
                                       [p](const auto& c) { return c.first == p; });
                if (it == counts.end())
                    counts.push_back({p, 1});
                else
                    ++it->second;
            }
        return std::max_element(counts.begin(), counts.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    };
    std::vector<std::pair<QAbstractButton*, bool>> ticks;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (b->isCheckable()) ticks.push_back({b, b->isChecked()});
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        const bool radio = b->inherits("QRadioButton");
        if (!(radio || b->inherits("QCheckBox")) || !b->isVisible() || !b->isEnabled() ||
            b->window() != window)
            continue;
        const bool was = b->isChecked();
        QStyleOptionButton o;
        o.initFrom(b);
        o.text = b->text();
        QRect box = b->style()->subElementRect(
            radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &o, b);
        box &= b->rect();
        if (box.width() < 6 || box.height() < 6) continue;
        std::vector<std::pair<bool, QImage>> looks;
        for (bool ticked : {false, true}) {
            if (radio && !ticked && was) continue;  // a ticked radio button stays so
            b->setChecked(ticked);
            looks.push_back({ticked, picture(b)});
        }
        for (const auto& [t, on] : ticks)
            if (on) t->setChecked(true);
        for (const auto& [t, on] : ticks)
            if (!on) t->setChecked(false);
        for (const auto& [ticked, img] : looks) {
            const QRgb g = ground(img);
            const auto standsOut = [&](int x, int y) {
                return contrastRatio(img.pixel(x, y), g) >= 3.0;
            };
            bool sides = true;
            for (int side = 0; side < 4; ++side) {
                const bool horizontal = side < 2;
                const int length = horizontal ? box.width() : box.height();
                int covered = 0;
                for (int i = 0; i < length; ++i) {
                    bool any = false;
                    for (int d = 0; d < 3 && !any; ++d) {
                        const int x = horizontal ? box.left() + i
                                                 : (side == 2 ? box.left() + d : box.right() - d);
                        const int y = horizontal ? (side == 0 ? box.top() + d : box.bottom() - d)
                                                 : box.top() + i;
                        any = standsOut(x, y);
                    }
                    covered += any;
                }
                sides = sides && 2 * covered >= length;
            }
            if (!sides)
                faults += name(b) + (ticked ? " (ticked)" : " (unticked)") +
                          ": its box is lost against the ground; ";
        }
        if (looks.size() == 2) {
            int changed = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    changed += contrastRatio(looks[0].second.pixel(x, y),
                                             looks[1].second.pixel(x, y)) >= 3.0;
            if (changed * 10 < box.width() * box.height())
                faults += name(b) + ": its tick is hard to see; ";
        }
    }
    // The focus, once the keyboard is in use in the window.
    useKeyboard(window);
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
            w->focusProxy() || w->window() != window || w->inherits("QScrollBar"))
            continue;
        bool inside = false;
        for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
            inside = inside || p->inherits("QAbstractSpinBox") || p->inherits("QComboBox");
        if (inside) continue;
        if (QWidget* f = window->focusWidget()) f->clearFocus();
        const QImage without = windowPicture(window);
        w->setFocus(Qt::TabFocusReason);
        const QImage with = windowPicture(window);
        if (!showsFocusMark(without, with, markArea(window, w, window->devicePixelRatioF()), {},
                            3.0))
            faults += name(w) + ": its focus differs by less than 3:1; ";
    }
    return faults;
}

inline std::string names(const std::vector<QWidget*>& widgets) {
    std::string s;
    for (const QWidget* v : widgets) {
        QString name = v->objectName();
        if (const auto* b = qobject_cast<const QAbstractButton*>(v)) name = b->text();
        if (name.isEmpty()) name = v->metaObject()->className();
        s += (s.empty() ? "" : ", ") + name.toStdString();
    }
    return s;
}

}  // namespace windowkeys
