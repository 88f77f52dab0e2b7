#pragma once
// Real input for a window test running on an X server with a window manager
// (under_xserver.sh): xdotool presses keys and clicks through the server, so
// the window manager decides which window gets them, as it does for a user.
// Offscreen there is no server: onXServer() is false and the test skips.
#include "test_support.h"

#include <QGuiApplication>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

namespace tvtest {

inline bool onXServer() {
    return QGuiApplication::platformName() == "xcb" && have_tool("xdotool");
}

// The X id of the window the server gives the keyboard to.
inline unsigned long activeXWindow() {
    const ToolResult r = run_tool({"xdotool", "getactivewindow"});
    return std::stoul("0" + r.out.substr(0, r.out.find('\n')));
}

// A left click at the middle of `w`, on the screen.
inline void clickOn(const QWidget* w) {
    const QPoint p = w->mapToGlobal(w->rect().center());
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()),
              "click", "1"});
}

// Bottom-to-top place of the top-level window `w` among the window
// manager's clients as it stacks them (_NET_CLIENT_LIST_STACKING), or -1
// when the window manager does not list it.
inline int stackingPlace(const QWidget* w) {
    const ToolResult r = run_tool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    const QString ids = QString::fromStdString(r.out).section('#', 1);
    const QStringList list = ids.split(',', Qt::SkipEmptyParts);
    for (int i = 0; i < list.size(); ++i)
        if (list[i].trimmed().toULongLong(nullptr, 16) == quint64(w->winId())) return i;
    return -1;
}

// Keys (xdotool's names: "ctrl+a", "alt+F4") to whatever window has the
// keyboard.
inline void pressKeys(const std::string& keys) {
    run_tool({"xdotool", "key", "--clearmodifiers", keys});
}

inline void typeText(const std::string& text) {
    run_tool({"xdotool", "type", "--delay", "30", text});
}

}  // namespace tvtest
