#include "BatchWidgets.h"
#include "OwnerWindow.h"

#include "DesktopOpen.h"
#include "FilePanels.h"
#include "MiscUtils.h"
#include "ShellControllers.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#include <QLineEdit>
#include <QUrl>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>
#include <QTableView>

#include <algorithm>
#include <memory>
#include <vector>

namespace batchui {

QString tr_(const char* text) {
    return QCoreApplication::translate("BatchController", text);
}

QComboBox* combo(const char* name, const QStringList& items, int selected) {
    auto* c = named(new QComboBox, name);
    for (const QString& item : items) {
        if (item.isEmpty())
            c->insertSeparator(c->count());
        else
            c->addItem(item);
    }
    c->setCurrentIndex(selected);
    return c;
}

QStringList whiteBalanceTitles(bool withCustom) {
    QStringList t{tr_("As Shot"), tr_("Auto"),     tr_("Daylight"),   tr_("Cloudy"),
                  tr_("Shade"),   tr_("Tungsten"), tr_("Fluorescent")};
    if (withCustom) t << tr_("Custom");
    return t;
}

QStringList contrastPresetTitles() {
    return {tr_("None"),
            QString(),
            tr_("Very Mild Contrast"),
            tr_("Mild Contrast"),
            tr_("Medium Contrast"),
            tr_("Strong Contrast"),
            tr_("Extreme Contrast")};
}

QStringList sharpenPresetTitles() {
    return {tr_("None"), QString(), tr_("Mild Sharpening"), tr_("Medium Sharpening"),
            tr_("Strong Sharpening")};
}

QString chooseFolder(QWidget* parent, const QString& title, const QString& start,
                     bool allowCreate) {
    QFileDialog dialog(parent, title);
    FilePanels::prepare(dialog, {start});
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::ReadOnly, !allowCreate);
    dialog.setLabelText(QFileDialog::Accept, tr_("Select"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
}

QStringList chooseFiles(QWidget* parent, const QString& title, const QString& start) {
    QFileDialog dialog(parent, title);
    FilePanels::prepare(dialog, {start});
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

void changeDestination(QAbstractButton* optCustom, QLineEdit* txtDestPath,
                       QAbstractButton* btnChooseDest, const QString& sourcePath,
                       const QString& destPath) {
    const bool custom = optCustom->isChecked();
    txtDestPath->setText(custom ? destPath : sourcePath);
    btnChooseDest->setEnabled(custom);
    txtDestPath->setEnabled(custom && !destPath.isEmpty());
    optCustom->setEnabled(!sourcePath.isEmpty());
}

void darkPathField(QLineEdit* field, const MiscUtils& scheme) {
    QPalette p = field->palette();
    p.setColor(QPalette::Base, scheme.backButtonDark());
    field->setPalette(p);
}

QString displayText(QString text) {
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    return text;
}

void openAtFirstControl(QDialog* sheet) {
    if (!sheet) return;
    for (QWidget* w = sheet->nextInFocusChain(); w && w != sheet; w = w->nextInFocusChain()) {
        if (w->window() != sheet || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() ||
            !w->isVisibleTo(sheet))
            continue;
        // A radio group is entered at its chosen button, as Tab enters it.
        if (auto* r = qobject_cast<QRadioButton*>(w);
            r && r->group() && r->group()->checkedButton() && r->group()->checkedButton() != r)
            continue;
        w->setFocus(Qt::TabFocusReason);
        break;
    }
    sheet->open();
}

void darkListColours(QAbstractScrollArea* view, const MiscUtils& scheme) {
    std::vector<QWidget*> parts{view, view->viewport()};
    if (auto* table = qobject_cast<QTableView*>(view)) {
        parts.push_back(table->horizontalHeader());
        parts.push_back(table->horizontalHeader()->viewport());
    }
    for (QWidget* w : parts) {
        QPalette v = w->palette();
        v.setColor(QPalette::Base, scheme.backListDark());
        v.setColor(QPalette::Window, scheme.backListDark());
        v.setColor(QPalette::Button, scheme.backListDark());
        v.setColor(QPalette::Text, scheme.frontLightColor());
        v.setColor(QPalette::ButtonText, scheme.frontLightColor());
        v.setColor(QPalette::Link, QColor(120, 180, 255));
        w->setPalette(v);
    }
}

void followScheme(QWidget* window, QList<QLineEdit*> pathFields, QList<QAbstractScrollArea*> lists,
                  std::function<void()> after) {
    MiscUtils::followColorScheme(window, [=] {
        MiscUtils scheme;
        scheme.setColorSchemeForWindows({window});
        const bool dark = scheme.isDark();
        for (QLineEdit* field : pathFields) {
            if (!field) continue;
            if (dark)
                darkPathField(field, scheme);
            else
                field->setPalette(QPalette());
        }
        for (QAbstractScrollArea* view : lists) {
            if (!view) continue;
            if (dark) {
                darkListColours(view, scheme);
                continue;
            }
            // The light scheme's skinning gave the list its colours; what the
            // dark one added on its parts goes.
            view->viewport()->setPalette(QPalette());
            if (auto* table = qobject_cast<QTableView*>(view)) {
                table->horizontalHeader()->setPalette(QPalette());
                table->horizontalHeader()->viewport()->setPalette(QPalette());
            }
        }
        if (after) after();
    });
}

QString reportHtml(const QString& report, const QString& resPath, const QString& linkColour) {
    QString html = displayText(report).toHtmlEscaped();
    if (!resPath.isEmpty()) {
        const QString shown = resPath.toHtmlEscaped();
        const qsizetype at = html.lastIndexOf(shown);
        if (at >= 0)
            html.replace(
                at, shown.size(),
                QString("<a href=\"%1\" style=\"color: %3\">%2</a>")
                    .arg(QUrl::fromLocalFile(resPath).toString(QUrl::FullyEncoded).toHtmlEscaped(),
                         shown, linkColour));
    }
    return "<pre>" + html + "</pre>";
}

namespace {

FolderOpener& folderOpener() {
    static FolderOpener opener;
    return opener;
}

}  // namespace

void setFolderOpener(FolderOpener opener) {
    folderOpener() = std::move(opener);
}

void openFolder(const QString& path) {
    if (folderOpener())
        folderOpener()(path);
    else
        DesktopOpen::openOrTell(QUrl::fromLocalFile(path));
}

bool settingsPanelAvailable() {
    return bool(ShellControllers::shared().settingsAdjustments);
}

int runSettingsPanel(const QVariantMap& dico, const QVariantList& evList, QVariantMap& answer) {
    const auto& maker = ShellControllers::shared().settingsAdjustments;
    std::unique_ptr<ISettingsAdjustments> panel = maker ? maker(2) : nullptr;
    if (!panel) return 0;
    panel->setCurrentCustomSettingsDico(dico);
    if (!evList.isEmpty()) panel->setDisplayedEvList(evList);
    const int code = panel->runModal();
    answer = panel->currentCustomSettingsDico();
    return code;
}

namespace {

Asker& asker() {
    static Asker a;
    return a;
}

}  // namespace

void setAsker(Asker a) {
    asker() = std::move(a);
}

int ask(const QString& title, const QString& message, const QStringList& buttons) {
    if (asker()) return asker()(title, message, buttons);
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(message.trimmed());
    std::vector<QAbstractButton*> made;
    for (const QString& b : buttons)
        made.push_back(
            box.addButton(b, made.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!made.empty()) box.setDefaultButton(qobject_cast<QPushButton*>(made.front()));
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return int(i);
    return int(made.size()) - 1;
}

namespace {

// The window manager's frame around `w`, once it has one: null before, and
// while a reparenting window reads negative margins for a moment.
QMargins frameOf(const QWidget* w) {
    const QWindow* handle = w->windowHandle();
    const QMargins m = handle ? handle->frameMargins() : QMargins();
    if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) return QMargins();
    return m;
}

// The frame a window will get: that of a window of the program the window
// manager has framed already, else a title bar and borders as wide as the
// style draws them.
QMargins expectedFrame(const QWidget* w) {
    for (QWindow* other : QGuiApplication::topLevelWindows()) {
        if (!other->isVisible() || other == w->windowHandle()) continue;
        const QMargins m = other->frameMargins();
        if (m.top() > 0 && m.left() >= 0 && m.right() >= 0 && m.bottom() >= 0) return m;
    }
    const int titleBar = w->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 10;
    return QMargins(6, titleBar, 6, 10);
}

// The frame of `size` with `frame` around it, moved onto `area` where it
// reaches past an edge; the top-left corner of the frame.
QPoint frameOnArea(QPoint frameTopLeft, QSize size, const QMargins& frame, const QRect& area) {
    QRect f(frameTopLeft, size.grownBy(frame));
    if (f.right() > area.right()) f.moveRight(area.right());
    if (f.bottom() > area.bottom()) f.moveBottom(area.bottom());
    if (f.left() < area.left()) f.moveLeft(area.left());
    if (f.top() < area.top()) f.moveTop(area.top());
    return f.topLeft();
}

// Calls `then` with the window and its frame once the window manager has
// framed it (looked for every 50 ms for three seconds); not at all when the
// window went or was hidden meanwhile.
void whenFramed(QWidget* w, std::function<void(QWidget*, const QMargins&)> then) {
    QPointer<QWidget> guard(w);
    auto* look = new QTimer(w);
    look->setInterval(50);
    auto tries = std::make_shared<int>(60);
    QObject::connect(look, &QTimer::timeout, w, [guard, look, tries, then] {
        const QMargins m = guard ? frameOf(guard) : QMargins();
        if (--*tries > 0 && m.isNull()) return;
        look->stop();
        look->deleteLater();
        if (guard && !m.isNull() && guard->isVisible()) then(guard, m);
    });
    look->start();
}

}  // namespace

bool placeWholeOnScreen(QWidget* w, const QWidget* after) {
    if (!w || !w->isWindow() || w->isVisible()) return false;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return false;
    const QRect area = screen->availableGeometry();
    const QMargins frame = expectedFrame(w);
    const QSize room = area.marginsRemoved(frame).size();
    const QSize size = w->size().boundedTo(room).expandedTo(w->minimumSize());
    if (size != w->size()) w->resize(size);
    // Centred; a window's position is that of its frame.
    QRect f(QPoint(), size.grownBy(frame));
    f.moveCenter(area.center());
    QSize placed = size;
    if (after && after->isVisible()) {
        // Below and to the right of the other window by a title bar's
        // height, so that both title bars show: smaller where the screen
        // has no room for the step (a window as large as the screen), back
        // to the area's corner once the steps reach its edge.
        const int step = std::max(frame.top(), 20);
        f.moveTopLeft(OwnerWindow::frameNow(after).topLeft() + QPoint(step, step));
        const QSize room(area.right() - f.left() + 1 - frame.left() - frame.right(),
                         area.bottom() - f.top() + 1 - frame.top() - frame.bottom());
        const QSize fits = size.boundedTo(room).expandedTo(w->minimumSize());
        if (fits.width() <= room.width() && fits.height() <= room.height()) {
            placed = fits;
        } else {
            f.moveTopLeft(area.topLeft());
        }
        if (placed != w->size()) w->resize(placed);
    }
    w->move(frameOnArea(f.topLeft(), placed, frame, area));
    // The window manager frames the window some time after it is mapped:
    // a frame that then reaches past the area (one larger than the one
    // expected) is brought onto it.
    whenFramed(w, [area](QWidget* shown, const QMargins& m) {
        const QRect now = OwnerWindow::frameNow(shown);
        if (area.contains(now)) return;
        const QSize fit = shown->size().boundedTo(area.marginsRemoved(m).size());
        if (fit != shown->size()) shown->resize(fit);
        shown->move(frameOnArea(now.topLeft(), shown->size(), m, area));
    });
    return true;
}

}  // namespace batchui
