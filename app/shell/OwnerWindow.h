// The window a question or an alert of the program belongs to, and its
// place over that window. Every question and alert finds its window through
// `of`, so that each sits over the window the user works in, also when the
// files it is about came from another program (which is active then).
#pragma once

class QRect;
class QWidget;

namespace OwnerWindow {

// The window `asking` belongs to: the active one; else the modal window in
// front (a question, Deghosting); else the window the user brought to the
// front last. Only a window or panel the user works in, shown at a real
// size on one of the screens, and never `asking` itself; null when none.
QWidget* of(const QWidget* asking);

// Centres `asking`'s frame over the frame of its window (over the screen's
// centre when there is none), kept whole inside that screen's visible area.
void centreOver(QWidget* asking);
// The same over `owner`, found earlier by `of` (null: the screen's centre).
void centreOver(QWidget* asking, const QWidget* owner);

// The frame of `w` on the screen as the window system reports it now: its
// window grown by the margins reported now, else the bare window. Every
// placement reads a window's frame through it, never through
// QWidget::frameGeometry, which keeps the margins learnt at the window's
// last move or resize: a window taken in while the window manager was
// still building its frame (a busy machine sees it) keeps a frame of a
// pixel, or none, for good.
QRect frameNow(const QWidget* w);

// Brings `window` back to the front and makes it active again: the window
// the user was in before a question, once the question closed. Nothing for
// a window that is gone or no longer shown.
void activateAgain(QWidget* window);

// Makes `panel` float over `over`, as a tool panel over its window: `over`
// becomes its transient parent, so that a click in `over` does not bury it.
// The window system takes a transient parent only when a window is shown:
// best called before `panel` is first shown. A panel already on the screen
// is hidden and shown again for it, which a busy window manager can miss.
void floatOver(QWidget* panel, QWidget* over);

}  // namespace OwnerWindow
