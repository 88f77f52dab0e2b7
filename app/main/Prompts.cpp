#include "Prompts.h"

#include "AppPaths.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace {
void skin(QWidget* window) {
    MiscUtils().setColorSchemeForWindows({window});
}

// A window a question can sit over: a window or panel the user works in
// (Finishing Touch is a panel; no menu, tip or splash), shown at a real
// size (Qt keeps helper windows of a few pixels) and on one of the screens.
bool canOwn(const QWidget* w, const QWidget* question) {
    if (!w || w == question || !w->isWindow() || !w->isVisible() || w->isMinimized()) return false;
    const Qt::WindowType type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
    const QRect frame = w->frameGeometry();
    constexpr int kSmallest = 16;
    if (frame.width() < kSmallest || frame.height() < kSmallest) return false;
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* s) { return s->geometry().intersects(frame); });
}

// The window a question is about: the active one. Files handed over from
// another program come while that program is active, and the activation
// the program asks for arrives later: then the modal window in front (an
// alert), else the window the user brought to the front last (Qt's list
// of top-level widgets keeps no order). With none, the question sits over
// the screen's centre.
QWidget* ownerWindow(const QWidget* question) {
    if (QWidget* a = QApplication::activeWindow(); canOwn(a, question)) return a;
    if (QWidget* m = QApplication::activeModalWidget(); canOwn(m, question)) return m;
    for (WindowController* c : WindowController::orderedControllers())
        if (c->isWindowLoaded() && canOwn(c->window(), question)) return c->window();
    return nullptr;
}

// Centres a question over the window it belongs to (over the screen when
// there is none), kept inside that screen's visible area.
void centreOverOwner(QWidget* question) {
    question->adjustSize();
    const QWidget* owner = ownerWindow(question);
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QRect over = owner ? owner->frameGeometry() : area;
    if (!over.isValid()) return;
    // A window's position is that of its frame, which the window manager
    // adds once it is shown: the question's frame is taken to be its
    // owner's (both carry a title bar), so that the frame is what is
    // centred, not the window inside it half a title bar lower.
    QMargins frame;
    if (const QWindow* h = owner ? owner->windowHandle() : nullptr) {
        const QMargins m = h->frameMargins();
        if (m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0) frame = m;
    }
    QRect r(QPoint(0, 0), question->size().grownBy(frame));
    r.moveCenter(over.center());
    if (area.isValid()) {
        r.moveLeft(
            std::clamp(r.left(), area.left(), std::max(area.left(), area.right() - r.width())));
        r.moveTop(
            std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() - r.height())));
    }
    question->move(r.topLeft());
}
}  // namespace

// ---- MultipleDragMessage ----

MultipleDragMessage::MultipleDragMessage(QObject* parent)
    : WindowController("MultipleDragMessage", parent) {}

QWidget* MultipleDragMessage::loadWindow() {
    auto* w = new QWidget;
    w->setWindowTitle(tr("Several files"));
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(new QLabel(tr("You have selected several files. What do you want to do?")));
    mtrProcess = new QButtonGroup(w);
    const QString titles[2] = {tr("Merge them to one HDR image"), tr("Open each file on its own")};
    for (int i = 0; i < 2; ++i) {
        auto* r = new QRadioButton(titles[i]);
        mtrProcess->addButton(r, i);
        layout->addWidget(r);
    }
    mtrProcess->button(0)->setChecked(true);
    auto* row = new QHBoxLayout;
    auto* cancel = new QPushButton(tr("Cancel"));
    auto* ok = new QPushButton(tr("OK"));
    ok->setDefault(true);
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(ok);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &MultipleDragMessage::clickOK);
    connect(cancel, &QPushButton::clicked, this, &MultipleDragMessage::clickCancel);
    setCancelButton(cancel);
    return w;
}

void MultipleDragMessage::windowDidLoad() {
    skin(window());
    centreOverOwner(window());
    if (UserDefaults::standard().integerForKey(DefaultsKey::kMultipleDrag) == 1)
        mtrProcess->button(1)->setChecked(true);
}

void MultipleDragMessage::clickOK() {
    window();
    const int tag = mtrProcess->checkedId() < 0 ? 0 : mtrProcess->checkedId();
    UserDefaults::standard().setObject(DefaultsKey::kMultipleDrag, tag);
    UserDefaults::standard().synchronize();
    selectedProcess_ = tag;
    stopModalWithCode(1);
}

void MultipleDragMessage::clickCancel() {
    stopModalWithCode(0);
}

// ---- UpdateListWindow ----

UpdateListWindow::UpdateListWindow(WindowController* controller)
    : QWidget(nullptr, Qt::Dialog), controller_(controller) {}

bool UpdateListWindow::windowShouldClose() {
    if (controller_ && controller_->isRunningModal()) controller_->stopModalWithCode(0);
    return true;
}

// ---- UpdateListController ----

float UpdateListController::heightV60 = 0;
float UpdateListController::heightV50 = 0;

UpdateListController::UpdateListController(QObject* parent)
    : WindowController("UpdateList", parent) {}

QWidget* UpdateListController::loadWindow() {
    // Absolute placement, top-down: button, its list below it, the next
    // button, its list, the check box and OK.
    auto* w = new UpdateListWindow(this);
    w->setWindowTitle(tr("What's new in Tonvantara Pro"));
    dsclV60 = new QToolButton(w);
    dsclV60->setCheckable(true);
    dsclV60->setChecked(true);
    dsclV60->setArrowType(Qt::DownArrow);
    dsclV60->setGeometry(10, 10, 24, 24);
    btnV60 = new QToolButton(w);
    btnV60->setText(tr("Version 6"));
    btnV60->setCheckable(true);
    btnV60->setChecked(true);
    btnV60->setGeometry(38, 10, 200, 24);
    wbvV60 = new QTextBrowser(w);
    wbvV60->setGeometry(10, 40, 460, 220);
    dsclV50 = new QToolButton(w);
    dsclV50->setCheckable(true);
    dsclV50->setArrowType(Qt::RightArrow);
    dsclV50->setGeometry(10, 266, 24, 24);
    btnV50 = new QToolButton(w);
    btnV50->setText(tr("Version 5"));
    btnV50->setCheckable(true);
    btnV50->setGeometry(38, 266, 200, 24);
    wbvV50 = new QTextBrowser(w);
    wbvV50->setGeometry(10, 296, 460, 160);
    wbvV50->setHtml(tr("<p>Version 5 brought the batch windows and the finishing panel.</p>"));
    chkNotAgain = new QCheckBox(tr("Do not show this again"), w);
    btnOK = new QPushButton(tr("OK"), w);
    w->resize(480, 540);
    wbvV50->hide();
    // The folded version 5 list takes no room: the window starts without it.
    w->resize(480, 540 - (wbvV50->height() + 6));
    connect(btnV60, &QToolButton::clicked, this, [this](bool on) { showUpdateList(on, 60); });
    connect(btnV50, &QToolButton::clicked, this, [this](bool on) { showUpdateList(on, 50); });
    connect(dsclV60, &QToolButton::clicked, this, [this](bool on) { showUpdateList(on, 60); });
    connect(dsclV50, &QToolButton::clicked, this, [this](bool on) { showUpdateList(on, 50); });
    connect(btnOK, &QPushButton::clicked, this, &UpdateListController::clickOK);
    // OK is the window's default button: Return and Enter press it wherever
    // the focus is (the window is no dialog, which would do it by itself).
    btnOK->setDefault(true);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* press = new QShortcut(QKeySequence(key), w);
        press->setContext(Qt::WindowShortcut);
        connect(press, &QShortcut::activated, btnOK, [this] { btnOK->animateClick(); });
    }
    for (QTextBrowser* b : {wbvV60, wbvV50}) {
        b->setOpenLinks(false);
        connect(b, &QTextBrowser::anchorClicked, b, [](const QUrl& url) {
            if (opensInBrowser(url)) QDesktopServices::openUrl(url);
        });
    }
    return w;
}

void UpdateListController::place(QTextBrowser*, QToolButton*, bool) {
    // The bottom controls follow the window's height.
    if (!isWindowLoaded()) return;
    const int h = window()->height();
    if (chkNotAgain) chkNotAgain->setGeometry(10, h - 40, 300, 24);
    if (btnOK) btnOK->setGeometry(380, h - 44, 90, 30);
}

void UpdateListController::windowDidLoad() {
    skin(window());
    const bool dark =
        UserDefaults::standard().stringForKey(DefaultsKey::kColorScheme) == ColorSchemeName::kDark;
    const QString page = AppPaths::resourcePath(
        QString("update_lists/%1.html").arg(dark ? "update6.1-dark" : "update6.1"));
    QFile f(page);
    if (!page.isEmpty() && f.open(QIODevice::ReadOnly))
        wbvV60->setHtml(QString::fromUtf8(f.readAll()));
    // The list heights: from the list's top to its button's bottom edge in
    // the window's flipped coordinates (button y - view y in bottom-up ones).
    heightV60 = float(wbvV60->height() + (wbvV60->y() - btnV60->y() - btnV60->height()));
    heightV50 = float(wbvV50->height() + (wbvV50->y() - btnV50->y() - btnV50->height()));
    place(nullptr, nullptr, true);
}

void UpdateListController::showUpdateList(bool show, int version) {
    QWidget* w = window();
    QTextBrowser* view = version == 50 ? wbvV50 : wbvV60;
    QToolButton* button = version == 50 ? btnV50 : btnV60;
    QToolButton* disclosure = version == 50 ? dsclV50 : dsclV60;
    const int height = int(version == 50 ? heightV50 : heightV60);
    button->setChecked(show);
    disclosure->setChecked(show);
    disclosure->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    if (show == view->isVisibleTo(w)) return;
    // Everything below the list moves with the list's height; the top
    // edge of the window stays where it is.
    const int delta = show ? height : -height;
    const int below = button->geometry().bottom();
    for (QWidget* child : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child != view && child->y() > below) child->move(child->x(), child->y() + delta);
    view->setVisible(show);
    QRect frame = w->geometry();
    frame.setHeight(frame.height() + delta);
    w->setGeometry(frame);
    place(nullptr, nullptr, true);
    w->update();
}

bool UpdateListController::windowShouldClose() {
    return static_cast<UpdateListWindow*>(window())->windowShouldClose();
}

void UpdateListController::clickOK() {
    setShowAgainPref();
    stopModalWithCode(1);
}

void UpdateListController::setShowAgainPref() {
    window();
    const QString value = chkNotAgain->isChecked() ? "NO" : "YES";
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::kShowV60UpdateList, value);
    d.setObject(DefaultsKey::kShowV61UpdateList, value);
    if (value == "YES")
        d.setObject(DefaultsKey::kUpdateListSettings,
                    QVariantMap{{"UpdateListV6_0State", int(btnV60->isChecked())}});
    d.synchronize();
}

bool UpdateListController::opensInBrowser(const QUrl& url) {
    // The view shows only the page it was given: a web address, ours or
    // another site's, goes to the desktop's browser; anything else (a file,
    // a script) is not followed.
    const QString scheme = url.scheme().toLower();
    return (scheme == "https" || scheme == "http") && !url.host().isEmpty();
}
