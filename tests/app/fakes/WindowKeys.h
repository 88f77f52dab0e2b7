// Walking a window by keyboard alone, as the window tests do: the window
// shown and active, Tab (or Shift+Tab) pressed on whatever has the focus,
// and the focus followed until it comes back where it started.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QWidget>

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
    return waitFor([w] { return QApplication::activeWindow() == w; });
}

// What the focus visited, in order, from `start` until it came back there
// (cameRound) or `limit` presses went by.
struct Walk {
    std::vector<QWidget*> visited;
    bool cameRound = false;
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
        return s + (cameRound ? "(round)" : "(stuck)");
    }
};

inline Walk walkTabs(QWidget* window, QWidget* start, bool backwards = false, int limit = 80) {
    Walk walk;
    start->setFocus(Qt::TabFocusReason);
    waitFor([&] { return window->focusWidget() == start; }, 2000);
    walk.visited.push_back(start);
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
        walk.visited.push_back(now);
    }
    return walk;
}

}  // namespace windowkeys
