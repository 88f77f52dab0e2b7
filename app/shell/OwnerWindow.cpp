#include "OwnerWindow.h"

#include "WindowController.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// The margins of the window manager's frame around `w` as the window
// system reports them now; null while unknown. QWidget::frameGeometry is
// no guide: it keeps the margins known at the window's last move or
// resize, and a window manager that frames the window only after that (a
// busy machine sees it) leaves it at the bare window for good, half a
// title bar low. The window's platform side reads the frame anew whenever
// the window manager changes it.
std::optional<QMargins> frameOf(const QWidget* w) {
    const QWindow* h = w ? w->windowHandle() : nullptr;
    if (!h || !h->handle()) return std::nullopt;
    const QMargins m = h->frameMargins();
    // Before the frame is made, some window managers' half-built frames
    // give odd (negative) margins.
    if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) return std::nullopt;
    return m;
}

// A window a question can sit over: a window or panel the user works in
// (Finishing Touch is a panel; no menu, tip or splash), shown at a real
// size (Qt keeps helper windows of a few pixels) and on one of the screens.
bool canOwn(const QWidget* w, const QWidget* asking) {
    if (!w || w == asking || !w->isWindow() || !w->isVisible() || w->isMinimized()) return false;
    const Qt::WindowType type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
    const QRect frame = OwnerWindow::frameNow(w);
    constexpr int kSmallest = 16;
    if (frame.width() < kSmallest || frame.height() < kSmallest) return false;
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* s) { return s->geometry().intersects(frame); });
}

// Whether the modal window `modal` keeps the user from `w`, as Qt decides
// it: an application-modal window every window but those it is a parent of,
// a window-modal one the windows of its parents.
bool blocks(const QWidget* modal, const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p == modal) return false;
    if (modal->windowModality() == Qt::ApplicationModal) return true;
    for (const QWidget* p = modal->parentWidget(); p; p = p->parentWidget())
        if (p->window() == w) return true;
    return false;
}

// The modal window in front, other than `asking`: shown, `asking` is itself
// the newest modal window, and the one it comes over is the one in front of
// the others (Qt keeps its stack of them to itself).
QWidget* frontModal(const QWidget* asking) {
    if (QWidget* m = QApplication::activeModalWidget(); canOwn(m, asking)) return m;
    std::vector<QWidget*> modals;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isModal() && canOwn(w, asking)) modals.push_back(w);
    for (QWidget* m : modals)
        if (std::none_of(modals.begin(), modals.end(),
                         [&](const QWidget* other) { return other != m && blocks(other, m); }))
            return m;
    return modals.empty() ? nullptr : modals.front();
}

}  // namespace

namespace OwnerWindow {

QRect frameNow(const QWidget* w) {
    const std::optional<QMargins> m = frameOf(w);
    return m ? w->geometry().marginsAdded(*m) : w->geometry();
}

// Files handed over from another program come while that program is
// active, and the activation the program asks for arrives later: then the
// modal window in front, else the window the user brought to the front
// last (Qt's list of top-level widgets keeps no order). The window system
// tells a new window's activation late, too: a window a modal one has just
// come over is still reported active until the window manager got round to
// the new one, which takes seconds on a busy machine; a window a modal one
// keeps the user from is never the one a question belongs to.
QWidget* of(const QWidget* asking) {
    QWidget* const modal = frontModal(asking);
    if (QWidget* a = QApplication::activeWindow();
        canOwn(a, asking) && (!modal || modal == a || !blocks(modal, a)))
        return a;
    if (modal) return modal;
    for (WindowController* c : WindowController::orderedControllers())
        if (c->isWindowLoaded() && canOwn(c->window(), asking)) return c->window();
    return nullptr;
}

void centreOver(QWidget* asking) {
    centreOver(asking, of(asking));
}

void centreOver(QWidget* asking, const QWidget* owner) {
    asking->adjustSize();
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const std::optional<QMargins> ownerFrame = frameOf(owner);
    const QRect over = owner ? frameNow(owner) : area;
    if (!over.isValid()) return;
    // A window's position is that of its frame, which the window manager
    // adds once it is shown: the question's frame is taken to be its
    // owner's (both carry a title bar), so that the frame is what is
    // centred, not the window inside it half a title bar lower.
    const QMargins frame = ownerFrame.value_or(QMargins());
    QRect r(QPoint(0, 0), asking->size().grownBy(frame));
    r.moveCenter(over.center());
    if (area.isValid()) {
        r.moveLeft(
            std::clamp(r.left(), area.left(), std::max(area.left(), area.right() - r.width())));
        r.moveTop(
            std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() - r.height())));
    }
    // Before its window exists, a window's position is taken as its
    // frame's. Once it exists (an alert placed as it shows), Qt moves the
    // window itself, inside the frame, by the margins the widget last
    // learnt, which may be none or a half-built frame's: the window is
    // put where it belongs inside the frame, and Qt's margins taken out.
    if (asking->testAttribute(Qt::WA_WState_Created)) {
        const QPoint inside = r.topLeft() + QPoint(frame.left(), frame.top());
        asking->move(inside - (asking->geometry().topLeft() - asking->pos()));
    } else {
        asking->move(r.topLeft());
    }
}

void activateAgain(QWidget* window) {
    // The window manager gives the focus to a window of its own choice when
    // a question closes (the document rather than a panel over it): asked
    // after the question went, this comes last and wins.
    if (!window || !window->isVisible() || window->isMinimized()) return;
    window->raise();
    window->activateWindow();
}

void floatOver(QWidget* panel, QWidget* over) {
    panel->winId();
    over->winId();
    QWindow* own = panel->windowHandle();
    if (!own || !over->windowHandle() || own->transientParent() == over->windowHandle()) return;
    const bool shown = panel->isVisible();
    if (shown) panel->hide();
    own->setTransientParent(over->windowHandle());
    if (shown) panel->show();
}

}  // namespace OwnerWindow
