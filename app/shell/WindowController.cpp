#include "WindowController.h"

#include "Document.h"
#include "FocusStyle.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "WindowPlace.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QDialog>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace {
// Front first. Only touched on the GUI thread.
std::vector<WindowController*>& orderedList() {
    static std::vector<WindowController*> list;
    return list;
}
std::vector<WindowController*>& liveList() {
    static std::vector<WindowController*> list;
    return list;
}
WindowController::WindowDecorator& decorator() {
    static WindowController::WindowDecorator d;
    return d;
}
void eraseFrom(std::vector<WindowController*>& list, WindowController* c) {
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
}
}  // namespace

WindowController::WindowController(const QString& nibName, QObject* parent)
    : QObject(parent), nibName_(nibName) {
    liveList().push_back(this);
}

WindowController::~WindowController() {
    eraseFrom(liveList(), this);
    eraseFrom(orderedList(), this);
    if (modalLoop_) modalLoop_->exit(modalCode_);
    if (window_) {
        window_->removeEventFilter(this);
        delete window_;
        window_ = nullptr;
    }
}

QWidget* WindowController::window() {
    if (!window_) {
        FocusStyle::install();
        window_ = loadWindow();
        if (!window_) window_ = new QWidget;
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_->installEventFilter(this);
        windowDidLoad();
        if (decorator()) decorator()(*this);
        keyboardRules(window_);
    }
    return window_;
}

// The Tab chain of a window, as in a dialog:
//  - A list or a table is one stop: Tab leaves it for the next control
//    instead of moving its current row, which in our windows stands for a
//    choice (the base photograph, the frame shown) that the focus passing by
//    must not change. The arrows still move the row.
//  - A tab view whose tabs are hidden (its pages are chosen by buttons of
//    our own) takes no focus itself: its focus would go to the hidden tab
//    bar, where Qt's Tab finds no way on, and the pages' controls were never
//    reached.
//  - A radio group is one stop, on its ticked button.
//  - Every stop shows the focus: one whose style draws none gets a ring.
void WindowController::keyboardRules(QWidget* root) {
    if (!root) return;
    for (QAbstractItemView* v : root->findChildren<QAbstractItemView*>())
        v->setTabKeyNavigation(false);
    for (QTabWidget* t : root->findChildren<QTabWidget*>())
        if (t->tabBar()->isHidden()) t->setFocusPolicy(Qt::NoFocus);
    for (QWidget* w : root->findChildren<QWidget*>()) FocusStyle::focusRules(w);
}

void WindowController::showFocusRing(QWidget* control) {
    FocusStyle::showFocusRing(control);
}

void WindowController::setWindowDecorator(WindowDecorator d) {
    decorator() = std::move(d);
}

QWidget* WindowController::loadWindow() {
    return new QWidget;
}

namespace {
// The frame the window manager has put round a window of the program
// already; none while it has framed none. A reparenting window reads
// negative margins for a moment.
QMargins knownFrame(const QWidget* w) {
    for (QWindow* other : QGuiApplication::topLevelWindows()) {
        if (!other->isVisible() || other == w->windowHandle()) continue;
        const QMargins m = other->frameMargins();
        if (m.top() > 0 && m.left() >= 0 && m.right() >= 0 && m.bottom() >= 0) return m;
    }
    return {};
}

bool onRealScreen() {
    // Offscreen (the window tests) there is no window manager and no real
    // screen to fit.
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

// A window opens whole on its screen: no larger than the free area, and
// when the program placed it (a stored place among them, which may come
// from a screen of another size), moved onto it. The frame counts as far as
// it is known before the window shows; `fitOnceFramed` finishes the work.
void keepOnScreen(QWidget* w) {
    if (!w->isWindow() || w->isVisible() || !onRealScreen()) return;
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry().marginsRemoved(knownFrame(w));
    QRect g = w->geometry();
    g.setSize(g.size().boundedTo(room.size()));
    if (w->testAttribute(Qt::WA_Moved)) g = WindowPlace::wholeOn(g, room);
    // The window's own rectangle, which the window manager keeps where it
    // is asked and frames round it (a move would place the frame there).
    if (g != w->geometry()) w->setGeometry(g);
}
}  // namespace

void WindowController::showWindow() {
    QWidget* w = window();
    const bool opening = !w->isVisible();
    keepOnScreen(w);
    w->show();
    w->raise();
    orderFront();
    if (opening) {
        placed_ = w->geometry();
        fitOnceFramed();
    }
}

void WindowController::makeKeyAndOrderFront() {
    QWidget* w = window();
    // Raised while minimised, a window stays in the task bar: a save panel
    // over it would open out of sight.
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    showWindow();
    w->activateWindow();
}

void WindowController::fitOnceFramed() {
    if (!onRealScreen() || !window_) return;
    // The window manager frames a window some time after it is mapped: the
    // frame is looked for every 50 ms for three seconds.
    QPointer<QWidget> w(window_);
    auto* look = new QTimer(this);
    look->setInterval(50);
    auto tries = std::make_shared<int>(60);
    connect(look, &QTimer::timeout, this, [this, w, look, tries] {
        const QWindow* handle = w ? w->windowHandle() : nullptr;
        QMargins m = handle ? handle->frameMargins() : QMargins();
        if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) m = QMargins();
        if (--*tries > 0 && m.isNull() && w) return;
        look->stop();
        look->deleteLater();
        // Left alone once the user has moved or resized it.
        if (!w || !w->isVisible() || m.isNull() || w->geometry() != placed_) return;
        QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = screen->availableGeometry();
        const QRect frame = w->geometry().marginsAdded(m);
        if (area.contains(frame)) return;
        w->setGeometry(WindowPlace::wholeOn(frame, area).marginsRemoved(m));
        placed_ = w->geometry();
    });
    look->start();
}

bool WindowController::isVisible() const {
    return window_ && window_->isVisible();
}

void WindowController::orderFront() {
    eraseFrom(orderedList(), this);
    orderedList().insert(orderedList().begin(), this);
    if (window_ && window_->isVisible()) window_->raise();
}

void WindowController::orderWindowBelow(WindowController* other) {
    if (!other || other == this) return;
    auto& list = orderedList();
    eraseFrom(list, this);
    auto it = std::find(list.begin(), list.end(), other);
    if (it == list.end()) {
        list.push_back(this);
    } else {
        list.insert(it + 1, this);
    }
    if (window_ && other->window_ && window_->isVisible()) window_->stackUnder(other->window_);
}

bool WindowController::isMainWindowNib(const QString& nibName) {
    static const QStringList kMain = {"MyDocument", "Overview", "PreviewAndAdjust",
                                      "FinalTouch", "Batch",    "BatchConvert"};
    return kMain.contains(nibName);
}

bool WindowController::isShownMainWindow() const {
    return isVisible() && !window_->isMinimized() && isMainWindowNib(nibName_);
}

std::vector<WindowController*> WindowController::orderedControllers() {
    return orderedList();
}

std::vector<WindowController*> WindowController::allControllers() {
    return liveList();
}

void WindowController::titleWithDocumentName(
    std::function<QString(const QString& displayName)> title) {
    Document* doc = document();
    if (!doc || !title) return;
    window()->setWindowTitle(title(doc->displayName()));
    connect(doc, &Document::fileNameChanged, this, [this, doc, title = std::move(title)] {
        if (document() == doc && isWindowLoaded())
            window()->setWindowTitle(title(doc->displayName()));
    });
}

void WindowController::close() {
    if (closing_) return;
    if (window_ && window_->isVisible()) {
        window_->close();  // the event filter asks and finishes the work
        return;
    }
    if (windowShouldClose()) windowClosed();
}

namespace {
bool isReturn(const QKeyEvent* k) {
    return (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
           (k->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}
}  // namespace

bool WindowController::returnTakenByFocus(QEvent* event) {
    const auto* k = static_cast<QKeyEvent*>(event);
    if (!isReturn(k) || !window_) return false;
    QWidget* focus = window_->focusWidget();
    if (!focus || focus->window() != window_) return false;
    // A push button outside a dialog leaves Return to its window: the
    // button the user moved the focus to is the one meant.
    if (auto* b = qobject_cast<QPushButton*>(focus)) {
        if (b->isEnabled() && b->isVisible()) b->click();
        return true;
    }
    // A field has applied its value on Return (as Tab does) and keeps the
    // focus, so that the user sees the result before confirming it. The line
    // edit of a spin box or of an editable pop-up counts as its field.
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus);
}

// Windows are plain widgets, not dialogs, so a default button does not take
// Return by itself: a Return or Enter that the focused control leaves to the
// window presses the one visible, enabled default button, as in a dialog.
// A dialog does this itself, and a window showing more than one default
// button (panels side by side) has no single one to press.
bool WindowController::pressDefaultButton(QEvent* event) {
    const auto* k = static_cast<QKeyEvent*>(event);
    if (!isReturn(k)) return false;
    if (!window_ || qobject_cast<QDialog*>(window_)) return false;
    if (returnTakenByFocus(event)) return true;
    QPushButton* found = nullptr;
    for (QPushButton* b : window_->findChildren<QPushButton*>()) {
        if (!b->isDefault() || !b->isVisibleTo(window_) || b->window() != window_) continue;
        if (found) return false;
        found = b;
    }
    if (!found || !found->isEnabled()) return false;
    found->click();
    return true;
}

bool WindowController::escapePressed() {
    if (!cancelButton_) {
        if (!closesOnEscape_) return false;
        close();
        return true;
    }
    if (!cancelButton_->isVisible() || !cancelButton_->isEnabled()) return false;
    cancelButton_->click();
    return true;
}

bool WindowController::closeKeys(QEvent* event) {
    const auto* k = static_cast<QKeyEvent*>(event);
    // The Close command's key in a window without the menu bar that carries
    // it (a panel; a menu bar takes it as a shortcut before it arrives here)
    // closes the window as its title-bar button does.
    if (k->matches(QKeySequence::Close) && window_ && !qobject_cast<QDialog*>(window_)) {
        close();
        return true;
    }
    if (k->key() != Qt::Key_Escape || k->modifiers() != Qt::NoModifier) return false;
    if (!window_ || qobject_cast<QDialog*>(window_)) return false;
    return escapePressed();
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::WindowActivate) {
        // A click on a window makes it the one the menus act on; the window
        // system has raised it already.
        eraseFrom(orderedList(), this);
        orderedList().insert(orderedList().begin(), this);
    }
    if (watched == window_ && isMainWindowNib(nibName_)) {
        switch (event->type()) {
            case QEvent::WindowActivate:
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
                NotificationCenter::defaultCenter().post(kMainWindowsChanged, this);
                break;
            default:
                break;
        }
    }
    // Lists a window made after it was built (a panel, a page) follow the
    // same rule once the window shows.
    if (watched == window_ && event->type() == QEvent::Show) keyboardRules(window_);
    if (watched == window_ && event->type() == QEvent::KeyPress &&
        (pressDefaultButton(event) || closeKeys(event)))
        return true;
    if (watched == window_ && event->type() == QEvent::Close) {
        if (!windowShouldClose()) {
            event->ignore();
            return true;
        }
        windowClosed();
    }
    return QObject::eventFilter(watched, event);
}

void WindowController::windowClosed() {
    if (closing_) return;
    closing_ = true;
    eraseFrom(orderedList(), this);
    if (modalLoop_) modalLoop_->exit(modalCode_);
    windowClosing();
    emit windowWillClose();
    closing_ = false;
    if (document_) document_->windowControllerDidClose(this);  // may release this
}

int WindowController::runModal() {
    return ModalRunner::run(*this);
}

void WindowController::stopModalWithCode(int code) {
    modalCode_ = code;
    if (modalLoop_) modalLoop_->exit(code);
}
