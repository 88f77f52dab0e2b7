/*
 * Builds two small modal windows, the question about several files and the what's-new window, and
 * turns their buttons into a modal result and stored preferences. In both, loadWindow() creates
 * the controls and windowDidLoad() then applies the colour scheme and the stored preferences, so
 * the control pointers are null until loadWindow() has run. The OK handlers write to UserDefaults
 * before they stop the modal run with 1; cancelling or closing stops it with 0 and writes nothing.
 * The what's-new window is laid out by hand: showUpdateList() moves controls by the list heights
 * that windowDidLoad() measured, and place() pins the bottom row.
 */
#include "Prompts.h"

#include "AppPaths.h"
#include "DesktopOpen.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "OwnerWindow.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {
void skin(QWidget* window) {
    MiscUtils().setColorSchemeForWindows({window});
}

}  // namespace

// ---- MultipleDragMessage ----

MultipleDragMessage::MultipleDragMessage(QObject* parent)
    : WindowController("MultipleDragMessage", parent) {}

// The button ids are the answer itself: clickOK() stores the checked id and hands it on through
// selectedProcess(). Reordering the titles would therefore give an already stored kMultipleDrag
// the other meaning.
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
    lblWaiting = new QLabel;
    lblWaiting->setObjectName("lblWaiting");
    lblWaiting->setWordWrap(true);
    // As wide as the choices above it: the note wraps instead of widening
    // the question.
    lblWaiting->setMaximumWidth(std::max(360, mtrProcess->button(0)->sizeHint().width() + 40));
    lblWaiting->setVisible(!waitingFor_.isEmpty());
    lblWaiting->setText(waitingFor_);
    layout->addWidget(lblWaiting);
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

// Works before and after the window is loaded. The note is kept first, because without a label
// there is nothing to update yet and loadWindow() reads waitingFor_ later. An existing label is
// changed in place, and the window is resized because showing, hiding or rewrapping the note
// changes the height it needs.
void MultipleDragMessage::setWaitingFor(const QString& note) {
    waitingFor_ = note;
    if (!lblWaiting) return;
    lblWaiting->setText(note);
    lblWaiting->setVisible(!note.isEmpty());
    window()->adjustSize();
}

void MultipleDragMessage::windowDidLoad() {
    skin(window());
    OwnerWindow::centreOver(window());
    // Only a stored 1 changes anything; any other number leaves button 0 checked, as loadWindow()
    // set it. The group is exclusive, so checking one button unchecks the other.
    if (UserDefaults::standard().integerForKey(DefaultsKey::kMultipleDrag) == 1)
        mtrProcess->button(1)->setChecked(true);
}

void MultipleDragMessage::clickOK() {
    window();
    // checkedId() is -1 when no button is checked; that counts as 0, the merge.
    const int tag = mtrProcess->checkedId() < 0 ? 0 : mtrProcess->checkedId();
    UserDefaults::standard().setObject(DefaultsKey::kMultipleDrag, tag);
    UserDefaults::standard().synchronize();
    selectedProcess_ = tag;
    stopModalWithCode(1);
}

// Leaves selectedProcess_ and the stored choice as they were, so a caller has to look at the modal
// result before it uses selectedProcess().
void MultipleDragMessage::clickCancel() {
    stopModalWithCode(0);
}

// ---- UpdateListWindow ----

UpdateListWindow::UpdateListWindow(WindowController* controller)
    : QWidget(nullptr, Qt::Dialog), controller_(controller) {}

// A window shown without a modal run simply closes. controller_ is a QPointer, so it turns null if
// the controller is destroyed first.
bool UpdateListWindow::windowShouldClose() {
    if (controller_ && controller_->isRunningModal()) controller_->stopModalWithCode(0);
    return true;
}

// ---- UpdateListController ----

float UpdateListController::heightV60 = 0;
// Both heights are 0 until windowDidLoad() measures them; being static, they are shared by all
// controllers.
float UpdateListController::heightV50 = 0;

UpdateListController::UpdateListController(QObject* parent)
    : WindowController("UpdateList", parent) {}

// The check box and OK get no position here: place() derives it from the window's height once
// windowDidLoad() runs.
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
    // Hidden explicitly, so that isVisibleTo() in showUpdateList() reports this list as folded.
    // The window then starts at 540 - (160 + 6) = 374, where 6 is the gap between the button's
    // lower edge at 290 and the list's top at 296.
    wbvV50->hide();
    // The folded version 5 list takes no room: the window starts without it.
    w->resize(480, 540 - (wbvV50->height() + 6));
    // clicked carries the new checked state. The triangle and the version button both lead to
    // showUpdateList(), which brings the other one in line; its setChecked() calls do not emit
    // clicked, so no second call follows.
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
        // With link opening off, the view does not leave its page by itself but still emits
        // anchorClicked, where opensInBrowser() decides.
        b->setOpenLinks(false);
        connect(b, &QTextBrowser::anchorClicked, b, [](const QUrl& url) {
            if (opensInBrowser(url)) DesktopOpen::openOrTell(url);
        });
    }
    return w;
}

// The parameters are ignored; only the window's height counts, so this has to run after each
// change of it.
void UpdateListController::place(QTextBrowser*, QToolButton*, bool) {
    // The bottom controls follow the window's height.
    if (!isWindowLoaded()) return;
    const int h = window()->height();
    // At the starting height of 374 the check box lands at y 334 and OK at y 330.
    if (chkNotAgain) chkNotAgain->setGeometry(10, h - 40, 300, 24);
    if (btnOK) btnOK->setGeometry(380, h - 44, 90, 30);
}

// The dark page is taken only when the stored scheme is kDark. If the path is empty or the file
// does not open, the version 6 list stays blank and the rest of the window is set up as usual.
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
    // The gap between button and list counts as part of the height: version 6 gives 220 + (40 - 10
    // - 24) = 226, version 5 gives 160 + (296 - 266 - 24) = 166. A hidden list keeps its geometry,
    // so it can be measured while folded.
    heightV50 = float(wbvV50->height() + (wbvV50->y() - btnV50->y() - btnV50->height()));
    place(nullptr, nullptr, true);
}

// From the starting layout, unfolding version 5 adds 166: the check box moves from y 334 to 500,
// OK from 330 to 496, and the window grows from 374 to 540. Folding version 6 takes away 226 and
// pulls up the version 5 controls, including a hidden list, so that it is in place when shown
// later.
void UpdateListController::showUpdateList(bool show, int version) {
    QWidget* w = window();
    QTextBrowser* view = version == 50 ? wbvV50 : wbvV60;
    QToolButton* button = version == 50 ? btnV50 : btnV60;
    QToolButton* disclosure = version == 50 ? dsclV50 : dsclV60;
    const int height = int(version == 50 ? heightV50 : heightV60);
    button->setChecked(show);
    disclosure->setChecked(show);
    disclosure->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    // isVisibleTo() tells whether the list would show along with its window, so it is right even
    // before the window is on screen. Without this return a repeated call would shift the controls
    // a second time.
    if (show == view->isVisibleTo(w)) return;
    // Everything below the list moves with the list's height; the top
    // edge of the window stays where it is.
    const int delta = show ? height : -height;
    // bottom() is the button's last pixel row, 10 + 24 - 1 = 33 for version 6, so the triangle
    // beside it at y 10 stays put. The list itself is skipped because its place under the button
    // does not change.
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

// The cast holds because loadWindow() creates an UpdateListWindow.
bool UpdateListController::windowShouldClose() {
    return static_cast<UpdateListWindow*>(window())->windowShouldClose();
}

// The check box takes effect only through OK; closing the window discards it.
void UpdateListController::clickOK() {
    setShowAgainPref();
    stopModalWithCode(1);
}

void UpdateListController::setShowAgainPref() {
    window();
    // The stored value is the reverse of the check box: checked gives "NO" under both keys. The
    // fold state of version 6 is written only with "YES"; otherwise its earlier entry stays.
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
