// Waits of the window tests on a window being shown, exposed or activated,
// or on a condition of a window, bounded by tvtest::kWindowWaitMs.
#pragma once

#include "test_support.h"

#include <QTest>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace tvtest {

inline bool waitExposed(QWidget* w, int ms = kWindowWaitMs) {
    return QTest::qWaitForWindowExposed(w, ms);
}
inline bool waitExposed(QWindow* w, int ms = kWindowWaitMs) {
    return QTest::qWaitForWindowExposed(w, ms);
}
inline bool waitActive(QWidget* w, int ms = kWindowWaitMs) {
    return QTest::qWaitForWindowActive(w, ms);
}
inline bool waitActive(QWindow* w, int ms = kWindowWaitMs) {
    return QTest::qWaitForWindowActive(w, ms);
}
// Turns the event loop until `done` holds (true) or the bound has passed.
template <class Condition>
bool waitWindow(Condition&& done, int ms = kWindowWaitMs) {
    return QTest::qWaitFor(std::forward<Condition>(done), ms);
}

}  // namespace tvtest
