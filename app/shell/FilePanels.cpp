#include "FilePanels.h"

#include "MiscUtilsPresets.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>

namespace FilePanels {

QString startFolder(const QStringList& places) {
    for (const QString& place : places) {
        if (place.isEmpty() || QDir::isRelativePath(place)) continue;
        const QFileInfo info(place);
        if (info.isDir()) return info.absoluteFilePath();
        const QFileInfo folder(info.absolutePath());
        // A file that has gone still names its folder.
        if (folder.isDir()) return folder.absoluteFilePath();
    }
    return QDir::homePath();
}

QString presetsFolder() {
    const QString folder = MiscUtilsPresets::userPresetFolder();
    if (!QFileInfo(folder).isDir()) QDir().mkpath(folder);
    return folder;
}

void prepare(QFileDialog& panel, const QStringList& places) {
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    panel.setDirectory(startFolder(places));
}

void followNameField(QFileDialog& panel) {
    auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
    auto* list = panel.findChild<QAbstractItemView*>("listView");
    if (!name || !list || !list->selectionModel()) return;
    // Connected after the toolkit's own handler, which selects a file the
    // field names but lets go of the old one only while the field has the
    // keys (the user typing).
    QObject::connect(name, &QLineEdit::textChanged, &panel, [name, list] {
        QItemSelectionModel* selection = list->selectionModel();
        if (!selection) return;
        const QString named = name->text();
        for (const QModelIndex& row : selection->selectedRows()) {
            // A selected folder is where Save goes into, whatever the name.
            if (QFileInfo(row.data(QFileSystemModel::FilePathRole).toString()).isDir()) continue;
            if (row.data(QFileSystemModel::FileNameRole).toString() != named)
                selection->select(row, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        }
    });
}

}  // namespace FilePanels
