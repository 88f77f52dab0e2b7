#include "BatchWidgets.h"

#include "MiscUtils.h"
#include "ShellControllers.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QUrl>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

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
    QFileDialog dialog(parent, title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::ReadOnly, !allowCreate);
    dialog.setLabelText(QFileDialog::Accept, tr_("Select"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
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
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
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

}  // namespace batchui
